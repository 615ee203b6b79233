// Runs one test case of this program in a copy of the program: for cases
// that depend on the program's own file name or folder (what sits beside
// it, what it is called).
#pragma once

#include <windows.h>

#include <stdio.h>

#include <string>

namespace testcopy {

// This program's folder, ending in a backslash; empty when unknown.
inline std::wstring SelfFolder() {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::wstring();
    std::wstring path(self, n);
    return path.substr(0, path.rfind(L'\\') + 1);
}

// Copies this program into folder as name and runs its test case test there,
// with variable set to value and this program's folder first on the copy's
// PATH. The copy's report goes to a file (its lines would count as this
// program's) and is printed when it failed. Its exit code: 0 only when it
// passed and printed ranMarker; 1000 and above when it could not run, hung
// (ended after two minutes) or did not run its checks. The copy and its
// report are deleted.
inline DWORD RunTestInCopy(const std::wstring& folder, const wchar_t* name, const std::wstring& test,
                           const wchar_t* variable, const wchar_t* value, const char* ranMarker) {
    wchar_t self[MAX_PATH + 1];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    if (len == 0 || len > MAX_PATH) return 1000;
    const std::wstring exe = folder + name;
    if (!CopyFileW(self, exe.c_str(), FALSE)) return 1001;
    SetEnvironmentVariableW(variable, value);
    std::wstring oldPath(32768, L'\0');
    oldPath.resize(GetEnvironmentVariableW(L"PATH", &oldPath[0], 32768));
    SetEnvironmentVariableW(L"PATH", (SelfFolder() + L";" + oldPath).c_str());
    const std::wstring logPath = folder + L"child.log";
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE log = CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = log;
    si.hStdError = log;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = L"\"" + exe + L"\" --gtest_filter=" + test;
    const BOOL started =
        CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &si, &pi);
    if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
    SetEnvironmentVariableW(variable, nullptr);
    SetEnvironmentVariableW(L"PATH", oldPath.c_str());
    DWORD code = 1002;
    if (started) {
        code = 1003;
        if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
            GetExitCodeProcess(pi.hProcess, &code);
        } else {
            TerminateProcess(pi.hProcess, 1);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    DeleteFileW(exe.c_str());
    std::string report;
    FILE* f = _wfopen(logPath.c_str(), L"r");
    char line[512];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) report += line;
    if (f != nullptr) fclose(f);
    if (code == 0 && report.find(ranMarker) == std::string::npos) code = 1004;
    if (code != 0) {
        size_t at = 0;
        while (at < report.size()) {
            size_t end = report.find('\n', at);
            if (end == std::string::npos) end = report.size();
            printf("copy %ls: %s\n", name, report.substr(at, end - at).c_str());
            at = end + 1;
        }
    }
    DeleteFileW(logPath.c_str());
    return code;
}

}  // namespace testcopy
