// Runs the test certification authority (bin/pki/test-ca.sh, a bash script
// on the openssl command) from a Windows test program under Wine: the
// script and the files it reads and writes by their Unix paths, started as
// a Unix program through /bin/sh with CreateProcessA. Wine's handle of a
// Unix child cannot be waited on, so the shell appends "exit N" to the
// output file and the test polls the file for it, at most about 60 s.
#ifndef TESTS_ENROLLMENT_TEST_CA_RUN_H
#define TESTS_ENROLLMENT_TEST_CA_RUN_H

#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/oslayer/win_test_util.h"

namespace testca {

// The Unix path of a Windows path: Wine's own mapping when kernel32 has it,
// else the Z: drive's ("Z:\tmp\x" is "/tmp/x"); "" when neither applies.
inline std::string UnixPath(const std::string& windowsPath) {
    typedef char*(CDECL * ToUnix)(LPCWSTR);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    ToUnix toUnix =
        kernel ? reinterpret_cast<ToUnix>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")))
               : nullptr;
    if (toUnix != nullptr) {
        std::wstring wide(windowsPath.begin(), windowsPath.end());
        char* unixName = toUnix(wide.c_str());
        if (unixName != nullptr) {
            std::string out(unixName);
            HeapFree(GetProcessHeap(), 0, unixName);
            return out;
        }
    }
    if (windowsPath.size() >= 3 && (windowsPath[0] == 'Z' || windowsPath[0] == 'z') && windowsPath[1] == ':') {
        std::string out = windowsPath.substr(2);
        for (char& c : out) {
            if (c == '\\') c = '/';
        }
        return out;
    }
    return "";
}

// The folder of the test PKI beside the program, Windows form with a final
// backslash.
inline std::string PkiDir() {
    return wintest::ExeDir() + "pki\\";
}

struct Result {
    int exitCode = -1;   // -1: it did not end in time, or did not start
    std::string output;  // stdout and stderr, the exit line removed
};

// Runs `bash test-ca.sh ARGS...` with each argument single-quoted (the
// arguments are Unix paths and words without quotes). outputFile: a
// Windows path for the captured output.
inline Result Run(const std::vector<std::string>& args, const std::string& outputFile) {
    Result r;
    const std::string script = UnixPath(PkiDir() + "test-ca.sh");
    const std::string out = UnixPath(outputFile);
    if (script.empty() || out.empty()) {
        r.output = "no Unix path for the script or the output file";
        return r;
    }
    DeleteFileA(outputFile.c_str());
    std::string command = "bash '" + script + "'";
    for (const std::string& a : args) {
        command += " '" + a + "'";
    }
    command += " >'" + out + "' 2>&1; echo exit $? >>'" + out + "'";
    const std::string line = "/bin/sh -c \"" + command + "\"";
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        r.output = "CreateProcessA failed: " + std::to_string(GetLastError());
        return r;
    }
    // Wine starts a Unix program without a process handle and may leave
    // an unrelated value in the thread handle: closing it could close one
    // of this process's handles.
    if (pi.hProcess != nullptr) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(100)) {
        std::string text;
        FILE* f = fopen(outputFile.c_str(), "rb");
        if (f == nullptr) continue;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
            text.append(chunk, n);
        }
        fclose(f);
        size_t at = text.rfind("exit ");
        if (at == std::string::npos || (at != 0 && text[at - 1] != '\n') || text.back() != '\n') continue;
        r.exitCode = atoi(text.c_str() + at + 5);
        r.output = text.substr(0, at);
        return r;
    }
    r.output = "test-ca.sh did not end within 60 s";
    return r;
}

// `test-ca.sh issue|fixtures ALG BITS REQUEST TEMPKEY OUTDIR` with Windows
// paths (TEMPKEY "-" passed as it is); the output goes to "<OUTDIR>.log".
inline Result Issue(const std::string& command, const std::string& alg, int bits, const std::string& requestFile,
                    const std::string& tempKeyFile, const std::string& outDir) {
    CreateDirectoryA(outDir.c_str(), nullptr);
    return Run({command, alg, std::to_string(bits), UnixPath(requestFile),
                tempKeyFile == "-" ? tempKeyFile : UnixPath(tempKeyFile), UnixPath(outDir)},
               outDir + ".log");
}

}  // namespace testca

#endif
