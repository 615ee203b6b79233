// Placing the recording program (standin_recorder.exe, built beside the
// test programs) under an outside program's name where the program under
// test looks for it (also in place of the browser), and reading what it
// recorded.
#pragma once

#include <windows.h>
#include <shlobj.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/oslayer/win_test_util.h"

namespace standin {

// Copies the recording program of this build to `target` (a full path).
// An existing file is removed first and a new one written: the lanes'
// prefixes are hard links into the cached one, and writing through a link
// would change every lane's copy.
inline bool Place(const std::string& target) {
    std::string source = wintest::ExeDir() + "standin_recorder.exe";
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(target.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    return CopyFileA(source.c_str(), target.c_str(), TRUE) != FALSE;
}

// One recorded start.
struct Start {
    std::string file;
    unsigned long pid = 0;
    std::string time;
    std::string cmd;
};

// The lines of the log, parsed; a malformed line gives an empty file name.
inline std::vector<Start> ReadLog(const std::string& log) {
    std::vector<Start> out;
    for (std::string line : wintest::ReadLines(log)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        Start s;
        size_t f = line.find("file="), p = line.find(" pid="), t = line.find(" time="), c = line.find(" cmd=");
        if (f == 0 && p != std::string::npos && t != std::string::npos && c != std::string::npos && p < t && t < c) {
            s.file = line.substr(5, p - 5);
            s.pid = strtoul(line.substr(p + 5, t - p - 5).c_str(), nullptr, 10);
            s.time = line.substr(t + 6, c - t - 6);
            s.cmd = line.substr(c + 5);
        }
        out.push_back(s);
    }
    return out;
}

// A command line split into its program (quotes taken off) and the rest.
inline void SplitCommand(const std::string& cmd, std::string* program, std::string* rest) {
    size_t end;
    if (!cmd.empty() && cmd[0] == '"') {
        const size_t close = std::min(cmd.find('"', 1), cmd.size());
        *program = cmd.substr(1, close - 1);
        end = std::min(close + 1, cmd.size());
    } else {
        end = std::min(cmd.find(' '), cmd.size());
        *program = cmd.substr(0, end);
    }
    const size_t first = cmd.find_first_not_of(' ', end);
    *rest = first == std::string::npos ? std::string() : cmd.substr(first);
}

// Whether two paths name one file (their long forms, without regard to
// case).
inline bool SamePath(const std::string& a, const std::string& b) {
    char la[MAX_PATH] = {}, lb[MAX_PATH] = {};
    if (GetLongPathNameA(a.c_str(), la, MAX_PATH) == 0 || GetLongPathNameA(b.c_str(), lb, MAX_PATH) == 0) {
        return _stricmp(a.c_str(), b.c_str()) == 0;
    }
    return _stricmp(la, lb) == 0;
}

// The browser of the Program Files folder of this process's bitness
// ("Internet Explorer\IEXPLORE.EXE") replaced by the recorder for a
// scope (programs that use it link shell32). Wine's file in a lane's
// prefix is a hard link into the cached prefix: it is moved aside (its
// name kept), never written, and the recorder copied to its place; the end
// removes the copy and puts the file back.
class BrowserStandIn {
public:
    BrowserStandIn() {
        char folder[MAX_PATH] = {};
        if (!SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE)) {
            m_error = "no Program Files folder";
            return;
        }
        const std::string dir = std::string(folder) + "\\Internet Explorer";
        CreateDirectoryA(dir.c_str(), nullptr);
        m_path = dir + "\\IEXPLORE.EXE";
        WIN32_FIND_DATAA found;
        HANDLE find = FindFirstFileA(m_path.c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            FindClose(find);
            m_original = dir + "\\" + found.cFileName;  // the name as it is written
            m_aside = dir + "\\test-aside-" + std::to_string(GetCurrentProcessId());
            if (!MoveFileA(m_original.c_str(), m_aside.c_str())) {
                m_error = "cannot move " + m_original + " aside, error " + std::to_string(GetLastError());
                m_aside.clear();
                return;
            }
        }
        // The runner's peer build (the 64-bit one in a 32-bit run): the
        // browser's bitness is nothing its callers see, and a start that
        // costs little keeps the delays the tests measure the caller's own.
        if (!CopyFileA((wintest::PeerDir() + "standin_recorder.exe").c_str(), m_path.c_str(), TRUE)) {
            m_error = "cannot copy the recorder to " + m_path + ", error " + std::to_string(GetLastError());
            return;
        }
        m_copied = true;
    }
    ~BrowserStandIn() {
        if (m_copied) {
            DeleteFileA(m_path.c_str());
        }
        if (!m_aside.empty()) {
            MoveFileA(m_aside.c_str(), m_original.c_str());
        }
    }
    BrowserStandIn(const BrowserStandIn&) = delete;
    BrowserStandIn& operator=(const BrowserStandIn&) = delete;

    bool Ok() const { return m_copied; }
    const std::string& Error() const { return m_error; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path, m_original, m_aside, m_error;
    bool m_copied = false;
};

}  // namespace standin
