// The update launcher's process: the texts, the mode, the single instance,
// the quiet end in autorun mode, and the window.
//
// Autorun mode (started at log-on without "/NoAutorun") ends without a
// window when a manager edition is installed or the installed version is
// above 4999; on demand (the token manager starts "Varrow.exe /NoAutorun")
// the window always shows.
#include <windows.h>

#include <shellapi.h>
#include <wchar.h>

#include "tools/launcher/launcher_dlg.h"
#include "tools/launcher/launcher_system.h"
#include "tools/launcher/launcher_texts.h"
#include "tools/launcher/update_worker.h"

#ifdef VARROW_TEST_BUILD
#include <stdio.h>

#include <string>
#endif

namespace {

const char kMutexName[] = "293597E5-201A-4946-9B55-FDBCBAD041BD";

// True when an argument after the program's name holds "/NoAutorun"
// (case-sensitive substring).
bool HasNoAutorunSwitch() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr) {
        return false;
    }
    bool found = false;
    for (int i = 1; i < count && !found; ++i) {
        found = wcsstr(args[i], L"/NoAutorun") != nullptr;
    }
    LocalFree(args);
    return found;
}

#ifdef VARROW_TEST_BUILD
// The test build's probe between the installer's check and its start: the
// file must open neither for writing nor for a rename while the launcher
// holds it. One line to the file named by VARROW_TEST_PROBE:
// "write=<error> rename=<error>" (0 when the attempt succeeded).
void ProbeLockedInstaller(const char* path) {
    char log[MAX_PATH] = {};
    if (GetEnvironmentVariableA("VARROW_TEST_PROBE", log, sizeof(log)) == 0) {
        return;
    }
    DWORD writeError = 0, renameError = 0;
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        writeError = GetLastError();
    } else {
        CloseHandle(h);
    }
    std::string moved = std::string(path) + ".moved";
    if (MoveFileA(path, moved.c_str())) {
        MoveFileA(moved.c_str(), path);
    } else {
        renameError = GetLastError();
    }
    FILE* f = fopen(log, "ab");
    if (f != nullptr) {
        fprintf(f, "write=%lu rename=%lu\n", writeError, renameError);
        fclose(f);
    }
}
#endif

class CVarrowProgram : public CProgram {
public:
    bool InitInstance() override {
        InitLauncherTexts();
        const bool autorun = !HasNoAutorunSwitch();
#ifdef VARROW_TEST_BUILD
        SetInstallerCheckedHook(&ProbeLockedInstaller);
#endif
        HANDLE mutex = CreateMutexA(nullptr, FALSE, kMutexName);
        if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(mutex);
            return false;
        }
        if (autorun && (IsManagerEditionInstalled() || ReadInstalledVersion() > 4999)) {
            if (mutex != nullptr) {
                CloseHandle(mutex);
            }
            return false;
        }
        {
            CUpdateLauncherDlg dialog(autorun);
            dialog.DoModal();
            dialog.JoinWorker();
        }
        if (mutex != nullptr) {
            CloseHandle(mutex);
        }
        return false;
    }
};

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
    CVarrowProgram program;
    return RunProgram(program, instance, commandLine);
}
