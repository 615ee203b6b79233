/*
 * Appends one marker line per call to the file named by an environment variable, retrying while
 * another process holds that file.
 */
#include "tools/common/test_marker.h"

#include <windows.h>

#include <stdio.h>

void AppendTestMarker(const char* variable, const char* what) {
    char path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA(variable, path, sizeof(path));
    // A result of sizeof(path) or more means the path did not fit, so an overlong path writes
    // nothing.
    if (n == 0 || n >= sizeof(path)) {
        return;
    }
    char line[512];
    int len = snprintf(line, sizeof(line), "pid=%lu %s cmd=%s\n", static_cast<unsigned long>(GetCurrentProcessId()),
                       what, GetCommandLineA());
    if (len <= 0) {
        return;
    }
    // snprintf returns the untruncated length, so an overlong line is cut to the 511 bytes held
    // and loses its newline.
    if (len >= static_cast<int>(sizeof(line))) {
        len = static_cast<int>(sizeof(line)) - 1;
    }
    // A writer that holds the file is waited for a short while.
    for (int attempt = 0; attempt < 200; ++attempt) {
        HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(f, line, static_cast<DWORD>(len), &written, nullptr);
            CloseHandle(f);
            return;
        }
        // Only a sharing violation is retried, up to 200 times with 5 ms pauses (about one
        // second); any other failure gives up.
        if (GetLastError() != ERROR_SHARING_VIOLATION) {
            return;
        }
        Sleep(5);
    }
}
