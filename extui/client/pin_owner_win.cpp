// The owner window of the library's dialogs, the Office check, and the
// certificate registrar's answer about the PIN dialog's style.
#include <string.h>

#include "extui/client/pin_owner.h"
#include "libs/oslayer/slot_trace.h"

namespace ii_slot {
namespace {

// The process's PIN-dialog style flag: written with atomic exchanges only.
volatile LONG g_styleFlag = 0;

// The registrar's window as last found (null: none found yet).
PVOID volatile g_registrar = nullptr;

INIT_ONCE g_messageOnce = INIT_ONCE_STATIC_INIT;
UINT g_statusMessage = 0;

BOOL CALLBACK RegisterStatusMessage(PINIT_ONCE, PVOID, PVOID*) {
    g_statusMessage = RegisterWindowMessageA("WM_MESSAGE_GETPIN_STATUS");
    return TRUE;
}

UINT StatusMessage() {
    InitOnceExecuteOnce(&g_messageOnce, RegisterStatusMessage, nullptr, nullptr);
    return g_statusMessage;
}

INIT_ONCE g_officeOnce = INIT_ONCE_STATIC_INIT;
bool g_office = false;

BOOL CALLBACK ReadOfficeProcess(PINIT_ONCE, PVOID, PVOID*) {
    wchar_t path[1024];
    const DWORD n = GetModuleFileNameW(nullptr, path, 1024);
    if (n != 0 && n < 1024) {
        path[n] = 0;
        g_office = IsOfficeHostPath(path);
    }
    return TRUE;
}

const OwnerWindowApi kSystemWindows = {GetGUIThreadInfo, GetActiveWindow, GetLastActivePopup, IsWindowVisible,
                                       GetForegroundWindow};
const OwnerWindowApi* g_windows = &kSystemWindows;

HWND VisibleOrNull(HWND hwnd) { return hwnd != nullptr && g_windows->isWindowVisible(hwnd) ? hwnd : nullptr; }

// The active window of a thread's GUI information (0: the foreground
// thread), or null.
HWND ActiveOfThread(DWORD thread) {
    GUITHREADINFO info;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    return g_windows->getGuiThreadInfo(thread, &info) ? info.hwndActive : nullptr;
}

BOOL CALLBACK FirstOfProcess(HWND hwnd, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == GetCurrentProcessId()) {
        *reinterpret_cast<HWND*>(lp) = hwnd;
        return FALSE;
    }
    return TRUE;
}

bool IsMarked(HWND hwnd) {
    // The marker is a 32-bit value, whatever the bitness of the window's
    // process.
    return static_cast<ULONG_PTR>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) == kRegistrarWindowMarker;
}

BOOL CALLBACK FirstMarked(HWND hwnd, LPARAM lp) {
    if (IsMarked(hwnd)) {
        *reinterpret_cast<HWND*>(lp) = hwnd;
        return FALSE;
    }
    return TRUE;
}

// The registrar's answer, or 0 when it has none within the bound.
LRESULT SendToRegistrar(HWND hwnd, WPARAM wp, LPARAM lp, bool* answered) {
    DWORD_PTR answer = 0;
    const LRESULT ok = SendMessageTimeoutA(hwnd, StatusMessage(), wp, lp, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                                           kRegistrarWaitMs, &answer);
    *answered = ok != 0;
    return ok != 0 ? static_cast<LRESULT>(answer) : 0;
}

}  // namespace

void SetOwnerWindowApi(const OwnerWindowApi* api) { g_windows = api != nullptr ? api : &kSystemWindows; }

HWND FindOwnerWindow(int mode) {
    if (mode == kOwnerFirstOfProcess) {
        HWND found = nullptr;
        EnumWindows(FirstOfProcess, reinterpret_cast<LPARAM>(&found));
        return found;
    }
    HWND found = ActiveOfThread(GetCurrentThreadId());
    if (found == nullptr) {
        found = ActiveOfThread(0);
    }
    if (found != nullptr) {
        return found;
    }
    const HWND active = g_windows->getActiveWindow();
    if (mode == kOwnerXc) {
        return active != nullptr ? g_windows->getLastActivePopup(active) : nullptr;
    }
    if (VisibleOrNull(active) != nullptr) return active;
    if (active != nullptr) {
        const HWND popup = VisibleOrNull(g_windows->getLastActivePopup(active));
        if (popup != nullptr) return popup;
    }
    return g_windows->getForegroundWindow();
}

bool IsOfficeProcess() {
    // The main module is the process's for its life: its name is read once.
    InitOnceExecuteOnce(&g_officeOnce, ReadOfficeProcess, nullptr, nullptr);
    return g_office;
}

HWND FindRegistrarWindow() {
    // The window found last is checked with one call, so that a query does
    // not walk every top-level window of the desktop (a round of calls to
    // the window server for each window of another process) while the
    // registrar lives; a window gone or no longer marked is walked for
    // again.
    HWND known = static_cast<HWND>(InterlockedCompareExchangePointer(&g_registrar, nullptr, nullptr));
    if (known != nullptr && IsMarked(known)) {
        return known;
    }
    HWND found = nullptr;
    EnumWindows(FirstMarked, reinterpret_cast<LPARAM>(&found));
    InterlockedExchangePointer(&g_registrar, found);
    return found;
}

uint32_t QueryPinDialogStyle(uint32_t keyVersion) {
    InterlockedExchange(&g_styleFlag, 0);
    const HWND registrar = FindRegistrarWindow();
    if (registrar == nullptr) return 0;
    bool answered = false;
    const LRESULT answer =
        SendToRegistrar(registrar, keyVersion, static_cast<LPARAM>(GetCurrentProcessId()), &answered);
    if (!answered) SLOT_TRACE("registrar did not answer within %u ms", static_cast<unsigned>(kRegistrarWaitMs));
    const LONG flag = answer != 0 ? 1 : 0;
    InterlockedExchange(&g_styleFlag, flag);
    return static_cast<uint32_t>(flag);
}

uint32_t PinDialogStyleFlag() { return static_cast<uint32_t>(InterlockedCompareExchange(&g_styleFlag, 0, 0)); }

void ResetPinDialogStyle(uint32_t keyVersion) {
    InterlockedExchange(&g_styleFlag, 0);
    const HWND registrar = FindRegistrarWindow();
    if (registrar == nullptr) return;
    bool answered = false;
    SendToRegistrar(registrar, kRegistrarClear | keyVersion, 0, &answered);
    if (!answered) SLOT_TRACE("registrar did not take the clear within %u ms", static_cast<unsigned>(kRegistrarWaitMs));
}

}  // namespace ii_slot
