// The device monitor: a hidden window on a thread of its own that hears of
// token insertions and removals (WM_DEVICECHANGE) and reconciles the device
// table; and the broadcast that tells other programs the set of tokens
// changed.
#include <windows.h>
#include <dbt.h>
#include <process.h>
#include <stdio.h>
#include <string.h>

#include "libs/config/settings.h"
#include "legacy/pklib/pklib.h"
#include "legacy/pklib/pklib_config.h"
#include "legacy/pklib/pklib_internal.h"
#include "legacy/pklib/pklib_trace.h"

namespace {

// The three device-interface classes the monitor window registers for in DeviceMonitorThreadProc;
// a broadcast from any of them still has to pass IsTokenDevicePath before it counts.
const GUID kUsbDeviceGuid = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kHidGuid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
const GUID kDiskGuid = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// g_state moves from running to stopping only by compare-exchange (window close or
// StopEventMonitorThread), and to stopped only when the thread leaves. StartEventMonitorThread
// sets running before the thread exists, so the loop does not end on its first test.
enum : LONG { kMonitorRunning = 0, kMonitorStopping = 1, kMonitorStopped = 2 };

// A non-null g_thread makes a second StartEventMonitorThread return 0 without starting another
// thread; StopEventMonitorThread clears it again.
HANDLE g_thread = nullptr;
DWORD g_threadId = 0;
volatile LONG g_state = kMonitorStopped;
// Published by the thread before it signals g_ready, null on failure, so the starter can tell a
// failed start from a good one after its wait.
HWND volatile g_window = nullptr;
// Manual-reset event that exists only while StartEventMonitorThread waits for the thread's window.
HANDLE g_ready = nullptr;

// The accepted USB ids: written by PklibLoadUsbIds before the monitor's
// thread starts, read by its window procedure.
TokenUsbId g_usbIds[kTokenUsbIdMax] = {{kTokenUsbVendorId, kTokenUsbProductId}};
// Dropped to 0 while PklibLoadUsbIds copies new ids, so a concurrent IsTokenDevicePath loops over
// no pairs rather than a half-copied one.
volatile LONG g_usbIdCount = 1;

// Formats value as four lowercase hex digits and compares case-insensitively; e.g. 0x0A1B matches
// both "0a1b" and "0A1B" in a device path.
bool HexAt(const char* p, uint16_t value) {
    char want[5];
    snprintf(want, sizeof(want), "%04x", value);
    return _strnicmp(p, want, 4) == 0;
}

// Close, destroy and quit only move the state to stopping and return 0 without DefWindowProc, so
// the thread's loop ends on its next test and does the teardown itself.
LRESULT CALLBACK MonitorWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY || msg == WM_CLOSE || msg == WM_QUIT) {
        InterlockedCompareExchange(&g_state, kMonitorStopping, kMonitorRunning);
        return 0;
    }
    // Only arrivals and completed removals of a matching path trigger a reconciliation, and only
    // while running, so no pass starts once stopping has begun. The null argument means the caller
    // ignores whether the table changed.
    if (msg == WM_DEVICECHANGE && (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE) &&
        IsTokenDevicePath(reinterpret_cast<const DEV_BROADCAST_HDR*>(lp)) && g_state == kMonitorRunning) {
        PklibNoteDeviceChange();
        PklibEventDetect(nullptr);
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

unsigned __stdcall DeviceMonitorThreadProc(void*) {
    // Keep this module loaded while the thread runs.
    HMODULE self = nullptr;
    // Without the unchanged-refcount flag this adds a module reference, dropped by
    // FreeLibraryAndExitThread at the end, so the module stays loaded while the thread runs even
    // if its last other reference is freed.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&MonitorWndProc), &self);
    DWORD tid = GetCurrentThreadId();
    char className[64];
    char title[64];
    // The thread id in the class name and title keeps them distinct per thread, so FindWindowA
    // below only finds a window with this same thread's names.
    snprintf(className, sizeof(className), "DV_MONITORWNDCLASS_QEV_%08x", static_cast<unsigned>(tid));
    snprintf(title, sizeof(title), "8757E631-0DD1-43f7-A301-%08x", static_cast<unsigned>(tid));
    HINSTANCE instance = self != nullptr ? self : GetModuleHandleA(nullptr);
    WNDCLASSA wc = {};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = MonitorWndProc;
    wc.hInstance = instance;
    wc.lpszClassName = className;
    DWORD error = 0;
    // A class already registered is accepted; any other registration error is kept and skips
    // window creation.
    if (RegisterClassA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        error = GetLastError();
    }
    HWND hwnd = nullptr;
    if (error == 0) {
        hwnd = FindWindowA(className, title);
        if (hwnd == nullptr) {
            hwnd = CreateWindowExA(0, className, title, 0, 0, 0, 100, 100, nullptr, nullptr, instance, nullptr);
        }
        if (hwnd == nullptr) {
            // Falls back to a fixed error code so a failed creation is never reported as 0.
            error = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_WINDOW_HANDLE;
            UnregisterClassA(className, instance);
        }
    }
    // Slots whose registration fails stay null and are skipped at teardown.
    HDEVNOTIFY notes[3] = {};
    if (hwnd != nullptr) {
        ShowWindow(hwnd, SW_HIDE);
        UpdateWindow(hwnd);
        const GUID* guids[3] = {&kUsbDeviceGuid, &kHidGuid, &kDiskGuid};
        for (int i = 0; i < 3; ++i) {
            DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
            filter.dbcc_size = sizeof(filter);
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = *guids[i];
            notes[i] = RegisterDeviceNotificationA(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        }
    }
    // Published even when null, so the starter's wait ends either way and it sees the failure.
    g_window = hwnd;
    SetEvent(g_ready);
    // Polling with a 10 ms wait instead of GetMessage lets a state change made by another thread
    // end the loop within about 10 ms, even when no message arrives.
    while (hwnd != nullptr && g_state == kMonitorRunning) {
        MSG m;
        bool quit = false;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            // WM_QUIT, posted by StopEventMonitorThread, is never dispatched; it ends the loop
            // directly.
            if (m.message == WM_QUIT) {
                quit = true;
                break;
            }
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        if (quit) {
            break;
        }
        // Wakes for a message or after 10 ms.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    for (HDEVNOTIFY n : notes) {
        if (n != nullptr) {
            UnregisterDeviceNotification(n);
        }
    }
    // Cleared before the window is destroyed, so PklibMonitorWindow no longer hands out a window
    // that is going away.
    g_window = nullptr;
    if (hwnd != nullptr) {
        DestroyWindow(hwnd);
        UnregisterClassA(className, instance);
    }
    // Stopped is set only after notifications, window and class are gone.
    InterlockedExchange(&g_state, kMonitorStopped);
    if (self != nullptr) {
        // Drops the module reference taken at the start and ends the thread in one call, so no
        // code of this module runs after that; the return below is reached only when no reference
        // was taken.
        FreeLibraryAndExitThread(self, error);
    }
    return error;
}

}  // namespace

int IsTokenDevicePath(const DEV_BROADCAST_HDR* header) {
    // Needs the fixed header plus 25 name characters, since the product id starts at character 21
    // and ends at 24.
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + 25) {
        return 0;
    }
    const auto* di = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header);
    // strnlen stays inside the bytes the broadcast declares, so a name without its terminator is
    // not read past the broadcast's size.
    size_t room = header->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    const char* path = di->dbcc_name;
    if (strnlen(path, room) < 25) {
        return 0;
    }
    if (_strnicmp(path + 4, "hid", 3) != 0) {
        return 0;
    }
    for (LONG i = 0; i < g_usbIdCount; ++i) {
        if (HexAt(path + 12, g_usbIds[i].vendor) && HexAt(path + 21, g_usbIds[i].product)) {
            return 1;
        }
    }
    return 0;
}

uint32_t PklibLoadUsbIds() {
    char text[256];
    TokenUsbId ids[kTokenUsbIdMax];
    uint32_t n = 0;
    // When the setting is absent or ConfigReadText does not return 1, n stays 0 and the built-in
    // pair below is used.
    if (ConfigReadText(TOKEN_USB_IDS_SETTING, text, sizeof text) == 1 && !ParseTokenUsbIds(text, ids, &n)) {
        PklibTrace("%s not understood, built-in ids kept", TOKEN_USB_IDS_SETTING);
    }
    if (n == 0) {
        ids[0] = {kTokenUsbVendorId, kTokenUsbProductId};
        n = 1;
    }
    // Count to 0, copy, then publish the new count: readers of g_usbIdCount never look past the
    // ids already copied.
    InterlockedExchange(&g_usbIdCount, 0);
    memcpy(g_usbIds, ids, n * sizeof(TokenUsbId));
    InterlockedExchange(&g_usbIdCount, static_cast<LONG>(n));
    return n;
}

void SendRegisterCertMessage() {
    DEV_BROADCAST_HDR header = {};
    header.dbch_size = sizeof(header);
    DWORD_PTR result = 0;
    // Goes to every top-level window with a 1 ms timeout per window, so one hung window cannot
    // hold up the sender; the result is ignored.
    SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, 0xFFFF, reinterpret_cast<LPARAM>(&header), SMTO_NORMAL, 1,
                        &result);
}

void PklibSendBroadcast() {
    SendRegisterCertMessage();
}

uint32_t StartEventMonitorThread() {
    if (g_thread != nullptr) {
        return 0;
    }
    // Ids are loaded before the thread starts, because the window procedure reads them without a
    // lock.
    PklibLoadUsbIds();
    g_ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_ready == nullptr) {
        return kPklibFailed;
    }
    InterlockedExchange(&g_state, kMonitorRunning);
    unsigned tid = 0;
    g_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, DeviceMonitorThreadProc, nullptr, 0, &tid));
    if (g_thread == nullptr) {
        CloseHandle(g_ready);
        g_ready = nullptr;
        InterlockedExchange(&g_state, kMonitorStopped);
        return kPklibFailed;
    }
    g_threadId = tid;
    // Waits at most 10 s for the thread to publish its window; on a timeout g_window is still null
    // and the start fails below.
    WaitForSingleObject(g_ready, 10000);
    CloseHandle(g_ready);
    g_ready = nullptr;
    if (g_window == nullptr) {
        // Stopping clears g_thread, so a later StartEventMonitorThread can try again.
        StopEventMonitorThread();
        return kPklibFailed;
    }
    return 0;
}

void StopEventMonitorThread() {
    if (g_thread == nullptr) {
        return;
    }
    // The compare-exchange leaves a thread that has already stopped in its stopped state.
    InterlockedCompareExchange(&g_state, kMonitorStopping, kMonitorRunning);
    PostThreadMessageA(g_threadId, WM_QUIT, 0, 0);
    // A thread still reconciling (it may hold the event or a device lock) is
    // left to finish; its module reference keeps the code loaded.
    WaitForSingleObject(g_thread, 5000);
    // The handle is closed and cleared even when the wait timed out; such a thread runs on and
    // ends itself.
    CloseHandle(g_thread);
    g_thread = nullptr;
    g_threadId = 0;
}

HWND PklibMonitorWindow() {
    return g_window;
}
