// Helpers for Windows tests that run a second process: start it from the
// directory of the test program, wait for files it writes, stop it by its
// own handle.
#pragma once

#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

namespace wintest {

inline std::string ExeDir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

// A file path unique to this process in the temporary directory.
inline std::string TempPath(const std::string& name) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + "iitest_" + std::to_string(GetCurrentProcessId()) + "_" + name;
}

// Where peer programs are taken from: II_PEER_DIR when set (the runner
// points 32-bit tests at the 64-bit peers, which start far faster where
// 32-bit code is emulated), else beside the test program.
inline std::string PeerDir() {
    char dir[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("II_PEER_DIR", dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return ExeDir();
    }
    std::string s(dir, n);
    if (s.back() != '\\' && s.back() != '/') {
        s += '\\';
    }
    return s;
}

class Process {
public:
    Process() = default;
    // Starts `program` (a peer program, see PeerDir; or beside the test
    // program when `ownBuild`) with `args`.
    bool Start(const std::string& program, const std::string& args, bool ownBuild = false) {
        std::string cmd = "\"" + (ownBuild ? ExeDir() : PeerDir()) + program + "\" " + args;
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        std::vector<char> buf(cmd.begin(), cmd.end());
        buf.push_back('\0');
        // Wine's process creation now and then fails on a busy machine with
        // ERROR_INTERNAL_ERROR, no process made: tried once more then.
        auto create = [&] {
            return CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
        };
        if (!create() && (GetLastError() != ERROR_INTERNAL_ERROR || !create())) {
            return false;
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        return true;
    }
    // Exit code, or -1 when it did not end within `ms`.
    long Wait(DWORD ms) {
        if (process_ == nullptr || WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return static_cast<long>(code);
    }
    void Stop() {
        if (process_ != nullptr) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 5000);
            CloseHandle(process_);
            process_ = nullptr;
        }
    }
    ~Process() { Stop(); }

private:
    HANDLE process_ = nullptr;
};

inline bool FileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline bool WaitForFile(const std::string& path, DWORD ms) {
    DWORD start = GetTickCount();
    while (!FileExists(path)) {
        if (GetTickCount() - start > ms) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return lines;
    }
    std::string cur;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    fclose(f);
    return lines;
}

// Waits until `path` holds at least `n` lines; returns them.
inline std::vector<std::string> WaitForLines(const std::string& path, size_t n, DWORD ms) {
    DWORD start = GetTickCount();
    std::vector<std::string> lines = ReadLines(path);
    while (lines.size() < n && GetTickCount() - start < ms) {
        Sleep(10);
        lines = ReadLines(path);
    }
    return lines;
}

// The value of "key=" in a log server line ("" when absent).
inline std::string Field(const std::string& line, const std::string& key) {
    std::string k = " " + key + "=";
    size_t p = line.find(k);
    if (p == std::string::npos) {
        if (line.compare(0, key.size() + 1, key + "=") != 0) {
            return "";
        }
        p = 0;
    } else {
        p += 1;
    }
    p += key.size() + 1;
    if (key == "text") {
        return line.substr(p);
    }
    size_t e = line.find(' ', p);
    return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace wintest
