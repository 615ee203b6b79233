// The token manager's process: start-up (crash filter, log settings,
// texts, single instance, the registration program), the objects the
// winning instance owns, and the start of other programs.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "tools/dlgbase/dialog.h"

// The single-instance mapping and the key-tree mutex's names.
#define OSTREL_MAPPING_NAME "DVKeyTool_ShemName_RVLT_v4"
#define OSTREL_TREE_MUTEX_NAME "g_hDevTreeLock lock~~"
#define OSTREL_LOG_MUTEX_NAME "log lock~~"

// What the running instance holds from the single-instance check until its
// main dialog ends. mapping/view are null for an instance forced on after
// the last "/Restart" check; the tree mutex exists on every path.
struct OstrelInstance {
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;  // 8 bytes; byte 0 is the activation request
    HANDLE tree_mutex = nullptr;
    HANDLE log_mutex = nullptr;
};
OstrelInstance& Instance();

// Unmaps the view and closes the mapping (the main dialog's destruction).
void ReleaseInstanceMapping();

// The tray icon's owner and id, for the crash filter to take the icon away.
void SetCrashTrayIcon(HWND owner, UINT id);

// The program's own folder, without the trailing backslash; false when the
// module path has no backslash or nothing before it.
bool GetModuleDir(char* buffer, size_t size);

// ShellExecuteExA of file with parameters (null: none), SW_SHOWNORMAL;
// false when it cannot start. With wait it waits for the process to end;
// with remove it then deletes the file.
bool ShellRunAndWait(const char* file, const char* parameters, bool wait, bool remove);

// The log settings (HKLM "SOFTWARE\QEVDerIdo\" LogLevel and LogPath); the
// tool writes no log.
struct LogSettings {
    uint8_t level = 0;
    char path[261] = {};
};
uint32_t LogInit(LogSettings* settings);

#ifdef OSTREL_TEST_BUILD
// The test build's reports, one line each ("pid=<id> <what> cmd=<command
// line>") appended to the file named by OSTREL_TEST_MARKER: its starts, its
// crashes and the texts of the menus it shows.
void OstrelTestMarker(const char* what);
#endif
