// Starts a program for the token manager's test harness where the program
// is to run in another locale. Wine gives a Windows program the Unix
// environment of the Windows program that starts it, and takes the locale
// from there; the harness therefore starts this launcher through Wine's
// loader as a Unix program (which gets the test's Windows environment,
// LC_ALL included), and the launcher starts the program as its own child.
//
//   ostrel_launch TESTPID OUTFILE COMMANDLINE...
//
// The child starts suspended; its process handle is duplicated into the
// test's process, "<pid> <handle>" and a newline are written to OUTFILE
// (through a temporary file, so that a reader sees the whole line), and the
// child is resumed. Exit code 0, or 1 when any step failed (the child, if
// started, is then ended).
#include <windows.h>

#include <shellapi.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 4) {
        return 1;
    }
    DWORD testPid = wcstoul(argv[1], nullptr, 10);
    std::wstring out = argv[2];
    // The child's command line: the launcher's own from its fourth word on.
    const wchar_t* rest = GetCommandLineW();
    for (int word = 0; word < 3; word++) {
        bool quoted = false;
        while (*rest == L' ') {
            rest++;
        }
        while (*rest != 0 && (quoted || *rest != L' ')) {
            quoted = *rest == L'"' ? !quoted : quoted;
            rest++;
        }
    }
    while (*rest == L' ') {
        rest++;
    }
    std::wstring line = rest;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
        return 1;
    }
    HANDLE test = OpenProcess(PROCESS_DUP_HANDLE, FALSE, testPid);
    HANDLE inTest = nullptr;
    bool ok = test != nullptr &&
              DuplicateHandle(GetCurrentProcess(), pi.hProcess, test, &inTest, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (ok) {
        std::wstring tmp = out + L".tmp";
        FILE* f = _wfopen(tmp.c_str(), L"wb");
        ok = f != nullptr;
        if (ok) {
            fprintf(f, "%lu %llu\n", pi.dwProcessId,
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(inTest)));
            ok = fclose(f) == 0 && MoveFileExW(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    if (test != nullptr) {
        CloseHandle(test);
    }
    if (ok) {
        ResumeThread(pi.hThread);
    } else {
        TerminateProcess(pi.hProcess, 1);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ok ? 0 : 1;
}
