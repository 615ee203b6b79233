// Placing the recording program (standin_recorder.exe, built beside the
// test programs) under an outside program's name where the program under
// test looks for it, and reading what it recorded.
#pragma once

#include <windows.h>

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

}  // namespace standin
