// A copy of the running test program run under another Windows version.
// Wine reports to a program the version set for its file name under
// HKCU\Software\Wine\AppDefaults\<name> "Version" ("win2k", "winxp", ...),
// so the copy gets a file name of its own in the temporary folder. The
// variable named is set in the copy's environment (and only there), which
// tells the program it runs as the child. Header-only, Windows.
#pragma once

#include <windows.h>

#include <string>

namespace wintest {

// The copy's exit code; 0xFFFFFFFF when it could not be run, 0xFFFFFFFE
// when it did not end within timeoutMs (it is then ended).
inline DWORD RunCopyUnderWindowsVersion(const wchar_t* prefix, const wchar_t* version, const wchar_t* variable,
                                        const wchar_t* value, DWORD timeoutMs) {
    static LONG counter = 0;
    wchar_t self[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    wchar_t temp[MAX_PATH + 1] = {};
    DWORD t = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH || t == 0 || t > MAX_PATH) {
        return 0xFFFFFFFFu;
    }
    const std::wstring name = std::wstring(prefix) + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(InterlockedIncrement(&counter)) + L".exe";
    const std::wstring copy = std::wstring(temp) + name;
    const std::wstring key = L"Software\\Wine\\AppDefaults\\" + name;
    DWORD result = 0xFFFFFFFFu;
    HKEY k = nullptr;
    if (CopyFileW(self, copy.c_str(), FALSE) &&
        RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) ==
            ERROR_SUCCESS) {
        RegSetValueExW(k, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                       static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
        SetEnvironmentVariableW(variable, value);
        std::wstring command = L"\"" + copy + L"\"";
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (CreateProcessW(copy.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) {
                GetExitCodeProcess(pi.hProcess, &result);
            } else {
                TerminateProcess(pi.hProcess, 0xFFFFFFFEu);
                WaitForSingleObject(pi.hProcess, 5000);
                result = 0xFFFFFFFEu;
            }
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        SetEnvironmentVariableW(variable, nullptr);
        RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    }
    DeleteFileW(copy.c_str());
    return result;
}

}  // namespace wintest
