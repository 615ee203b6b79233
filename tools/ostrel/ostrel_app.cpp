// The token manager's process: the program object, the crash filter with
// its restart cap, the single-instance mapping and the activation of a
// running instance, and the start of the token maker's registration
// program.
#include "tools/ostrel/ostrel_app.h"

#include <commctrl.h>
#include <shellapi.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "legacy/pklib/auth_users.h"
#include "tools/common/registry_value.h"
#include "tools/common/restart_switch.h"
#include "tools/common/test_marker.h"
#include "tools/dlgbase/skin.h"
#include "tools/ostrel/main_dialog.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/tray.h"
#include "tools/ostrel/ui_texts.h"

namespace {

OstrelInstance g_instance;
RestartRecord g_restart;  // what this process was started with
volatile HWND g_crash_tray_owner = nullptr;
volatile UINT g_crash_tray_id = 0;
bool g_registration_started = false;

const int kInstanceChecks = 51;
const DWORD kInstanceRetryMs = 100;

#ifdef OSTREL_TEST_BUILD
void TestMarker(const char* what) { OstrelTestMarker(what); }

// The test build's crash: with OSTREL_TEST_CRASH set, a thread waits for
// the main dialog's window and then faults.
void StartTestCrash(CProgram* program) {
    char value[8];
    if (GetEnvironmentVariableA("OSTREL_TEST_CRASH", value, sizeof(value)) == 0) {
        return;
    }
    static CWorkerThread crash;
    crash.Start([program]() -> unsigned {
        for (int i = 0; i < 1000; ++i) {
            CDialog* main = program->MainWindow();
            if (main != nullptr && main->Handle() != nullptr) {
                break;
            }
            Sleep(10);
        }
        RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
        return 0;
    });
    crash.Detach();
}
#else
inline void TestMarker(const char*) {}
#endif

// The program's own path; empty when it cannot be had.
std::string ModulePath() {
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return std::string();
    }
    return std::string(path, n);
}

// "DVReg_rvlt.exe" from the tool's own folder, hidden, not waited for.
void RunRegistrationHelper() {
    char dir[MAX_PATH + 1];
    if (!GetModuleDir(dir, sizeof(dir))) {
        return;
    }
    std::string path = std::string(dir) + "\\DVReg_rvlt.exe";
    ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_HIDE);
}

// Once per process, whichever way the single-instance check went.
void RunRegistrationHelperOnce() {
    if (!g_registration_started) {
        g_registration_started = true;
        RunRegistrationHelper();
    }
}

// Asks the running instance to show itself: the request byte, then the
// show command to the window titled with the caption. The caption is
// looked up as UTF-16 decoded from the table's code page, which the
// running instance computed the same way, so the match does not depend on
// the system's ANSI code page.
void ActivateRunningInstance(HANDLE mapping) {
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 8);
    if (view != nullptr) {
        static_cast<volatile uint8_t*>(view)[0] = 1;
        UnmapViewOfFile(view);
    } else {
        SkinMessageBox(L"Init Error", UiText(kTextMessageCaption).c_str(), MB_ICONINFORMATION);
    }
    HWND running = FindWindowW(nullptr, UiText(kTextCaption).c_str());
    if (running != nullptr) {
        // The about box carries the caption too and stands in front of the
        // main window while it is open: the request goes to its owner.
        HWND owner = GetAncestor(running, GA_ROOTOWNER);
        if (owner != nullptr) {
            running = owner;
        }
        SetActiveWindow(running);
        PostMessageA(running, WM_COMMAND, ID_OSTREL_SHOW, 0);
        SetForegroundWindow(running);
        ShowWindow(running, SW_SHOWNORMAL);
    }
}

// True when this process is the first instance: it then holds the mapping,
// its view and the key-tree mutex. CreateFileMappingA decides in one step
// (two starts at the same moment cannot both win), the handle is not
// inherited by the programs the tool starts, and the mapping's DACL grants
// Authenticated Users alone.
bool CheckSingleInstance() {
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};
    bool secured = InitAuthUsersSecurityDescriptor(&descriptor) != FALSE;
    if (secured) {
        attributes.lpSecurityDescriptor = &descriptor;
    }
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 8, OSTREL_MAPPING_NAME);
    DWORD error = GetLastError();
    if (secured) {
        FreeAuthUsersSecurityDescriptor(&descriptor);
    }
    if (mapping == nullptr) {
        // Made by someone whose DACL keeps us from creating it again: open
        // it as far as it lets us. One that opens for reading only cannot
        // take the request ("Init Error"), but its window is still asked.
        mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, OSTREL_MAPPING_NAME);
        if (mapping == nullptr) {
            mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, OSTREL_MAPPING_NAME);
        }
        error = ERROR_ALREADY_EXISTS;
    }
    if (mapping != nullptr && error == ERROR_ALREADY_EXISTS) {
        ActivateRunningInstance(mapping);
        CloseHandle(mapping);
        return false;
    }
    if (mapping == nullptr) {
        return false;
    }
    g_instance.mapping = mapping;
    g_instance.view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 8));
    return true;
}

LONG WINAPI RestartOnCrash(EXCEPTION_POINTERS*) {
    RestartRecord next;
    bool restart = NextRestart(g_restart, static_cast<uint64_t>(time(nullptr)), &next);
    TestMarker(restart ? "crash restart=1" : "crash restart=0");
    if (restart) {
        std::string path = ModulePath();
        std::wstring wide = RestartParameters(next);
        std::string parameters(wide.begin(), wide.end());  // digits and "/Restart" only
        if (!path.empty()) {
            ShellRunAndWait(path.c_str(), parameters.c_str(), false, false);
        }
    }
    HWND owner = g_crash_tray_owner;
    if (owner != nullptr) {
        CTrayIcon(owner, WM_OSTREL_TRAY).Delete(g_crash_tray_id);
    }
    return EXCEPTION_EXECUTE_HANDLER;
}

class CTokenManagerApp : public CProgram {
public:
    bool InitInstance() override;
    int ExitInstance(int code) override;
};

bool CTokenManagerApp::InitInstance() {
    SetUnhandledExceptionFilter(&RestartOnCrash);
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    LogSettings log;
    const uint32_t log_rc = LogInit(&log);
    LoadUiTexts();
#ifdef OSTREL_TEST_BUILD
    {
        char line[64];
        snprintf(line, sizeof line, "log level=%u rc=%u", static_cast<unsigned>(log.level),
                 static_cast<unsigned>(log_rc));
        TestMarker(line);
    }
#else
    (void)log_rc;
#endif

    bool restart = false;
    g_restart = ProcessRestartRecord(&restart);
    TestMarker("start");

    for (int check = 1;; ++check) {
        if (CheckSingleInstance()) {
            break;
        }
        if (!restart) {
            RunRegistrationHelperOnce();
            return false;
        }
        if (check >= kInstanceChecks) {
            break;  // the old instance is still there: run without the mapping
        }
        Sleep(kInstanceRetryMs);
    }
    // The instance forced on after the last check has no mapping, but it
    // needs the key-tree mutex as much as the first one does.
    if (g_instance.tree_mutex == nullptr) {
        g_instance.tree_mutex = CreateMutexA(nullptr, FALSE, OSTREL_TREE_MUTEX_NAME);
    }
    RunRegistrationHelperOnce();

    CTokenManagerDlg dialog;
    SetMainWindow(&dialog);
#ifdef OSTREL_TEST_BUILD
    StartTestCrash(this);
#endif
    dialog.DoModal();
    SetMainWindow(nullptr);
    return false;
}

int CTokenManagerApp::ExitInstance(int code) {
    ReleaseInstanceMapping();
    if (g_instance.tree_mutex != nullptr) {
        CloseHandle(g_instance.tree_mutex);
        g_instance.tree_mutex = nullptr;
    }
    if (g_instance.log_mutex != nullptr) {
        CloseHandle(g_instance.log_mutex);
        g_instance.log_mutex = nullptr;
    }
    return code;
}

}  // namespace

#ifdef OSTREL_TEST_BUILD
void OstrelTestMarker(const char* what) { AppendTestMarker("OSTREL_TEST_MARKER", what); }
#endif

OstrelInstance& Instance() { return g_instance; }

void ReleaseInstanceMapping() {
    if (g_instance.view != nullptr) {
        UnmapViewOfFile(g_instance.view);
        g_instance.view = nullptr;
    }
    if (g_instance.mapping != nullptr) {
        CloseHandle(g_instance.mapping);
        g_instance.mapping = nullptr;
    }
}

void SetCrashTrayIcon(HWND owner, UINT id) {
    g_crash_tray_id = id;
    g_crash_tray_owner = owner;
}

bool GetModuleDir(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    std::string path = ModulePath();
    size_t slash = path.find_last_of('\\');
    // Nothing before the backslash: no folder remains.
    if (slash == std::string::npos || slash == 0 || slash + 1 > size) {
        buffer[0] = '\0';
        return false;
    }
    memcpy(buffer, path.data(), slash);
    buffer[slash] = '\0';
    return true;
}

bool ShellRunAndWait(const char* file, const char* parameters, bool wait, bool remove) {
    if (file == nullptr) {
        return false;
    }
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpFile = file;
    info.lpParameters = parameters != nullptr ? parameters : "";
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExA(&info)) {
        return false;
    }
    if (info.hProcess != nullptr) {
        if (wait) {
            WaitForSingleObject(info.hProcess, INFINITE);
        }
        CloseHandle(info.hProcess);
    }
    if (wait && remove) {
        SetFileAttributesA(file, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(file);
    }
    return true;
}

uint32_t LogInit(LogSettings* settings) {
    if (settings == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *settings = LogSettings();
    RegistryQuery query = {HKEY_LOCAL_MACHINE, "SOFTWARE\\QEVDerIdo\\", "LogLevel", 0};
    uint8_t level[8] = {};
    uint32_t length = sizeof(level);
    if (ReadRegistryValue(&query, level, &length) == 0) {
        settings->level = level[0];
    }
    query.value_name = "LogPath";
    uint8_t path[sizeof(settings->path)] = {};
    length = sizeof(path);
    uint32_t result = ReadRegistryValue(&query, path, &length);
    if (result == 0) {
        memcpy(settings->path, path, sizeof(settings->path) - 1);
    }
    if (g_instance.log_mutex == nullptr) {
        g_instance.log_mutex = CreateMutexA(nullptr, FALSE, OSTREL_LOG_MUTEX_NAME);
        if (g_instance.log_mutex == nullptr) {
            return GetLastError();
        }
    }
    return result;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int) {
    CTokenManagerApp app;
    return RunProgram(app, instance, command_line);
}
