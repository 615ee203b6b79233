#include "ii/slot/dialogs/pin_notice.h"

#include <windows.h>

#include <string.h>
#include <wchar.h>

#include "extui/ext_ui.h"
#include "ii/slot/device/hid_exchange.h"
#include "ii/slot/dialogs/pin_dialog.h"
#include "ii/slot/dialogs/pin_ui.h"
#include "ii/slot/dialogs/slot_sign_ex.h"
#include "libs/oslayer/slot_trace.h"

namespace ii_slot {
namespace {

// One notice: shown by the dialog library on a thread of its own, which
// reports the window into hwnd. Every window operation on it happens on
// that thread, from a thread timer its modal loop dispatches: closing sets
// the flag, the timer posts WM_CLOSE to its own window, so a close works
// whether or not the window exists yet and never reaches another window.
struct Notice {
    volatile LONG refs;
    volatile LONG closed;
    HWND hwnd;
    MsgBoxParam param;
};

void Release(Notice* n) {
    if (InterlockedDecrement(&n->refs) == 0) {
        HeapFree(GetProcessHeap(), 0, n);
    }
}

// The notice of the thread that shows it, for its timer callback, which is
// given nothing else. A TLS slot of our own, taken with the hook and given
// back at detach, not a thread_local: the static runtime's thread-local
// data takes a key (and with it two semaphores) in every load that uses
// it and a record of each thread that touches it, none of which an unload
// gives back.
DWORD g_noticeSlot = TLS_OUT_OF_INDEXES;

void CALLBACK NoticeTick(HWND, UINT, UINT_PTR, DWORD) {
    Notice* n = static_cast<Notice*>(TlsGetValue(g_noticeSlot));
    if (n != nullptr && n->hwnd != nullptr && InterlockedCompareExchange(&n->closed, 0, 0) != 0) {
        PostMessageW(n->hwnd, WM_CLOSE, 0, 0);
        n->hwnd = nullptr;  // once
    }
}

DWORD WINAPI NoticeThread(void* arg) {
    Notice* n = static_cast<Notice*>(arg);
    const ExtUiFunctionTable* t = BoundExtUiTable();
    if (t != nullptr && InterlockedCompareExchange(&n->closed, 0, 0) == 0) {
        TlsSetValue(g_noticeSlot, n);
        const UINT_PTR timer = SetTimer(nullptr, 0, 20, NoticeTick);
        n->param.m_phWnd = &n->hwnd;
        t->checkInfo(&n->param);
        if (timer != 0) KillTimer(nullptr, timer);
        TlsSetValue(g_noticeSlot, nullptr);
    }
    Release(n);
    return 0;
}

SRWLOCK g_lock = SRWLOCK_INIT;
Notice* g_open = nullptr;    // the current notice
HANDLE g_thread = nullptr;   // its thread

const DWORD kCloseWaitMs = 3000;

// Closes the current notice and waits (bounded) for its thread, handling
// messages sent to this thread meanwhile (the notice may be owned by one
// of its windows).
void CloseCurrent() {
    AcquireSRWLockExclusive(&g_lock);
    Notice* n = g_open;
    HANDLE th = g_thread;
    g_open = nullptr;
    g_thread = nullptr;
    ReleaseSRWLockExclusive(&g_lock);
    if (n == nullptr) return;
    InterlockedExchange(&n->closed, 1);
    if (th != nullptr) {
        const ULONGLONG end = GetTickCount64() + kCloseWaitMs;
        for (;;) {
            const ULONGLONG now = GetTickCount64();
            const DWORD w = MsgWaitForMultipleObjects(1, &th, FALSE, now >= end ? 0 : static_cast<DWORD>(end - now),
                                                      QS_SENDMESSAGE);
            if (w != WAIT_OBJECT_0 + 1) break;
            MSG m;
            PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
        CloseHandle(th);
    }
    Release(n);
}

// Handles the messages sent to this thread until the notice's window is up
// (bounded, or until its thread ends). Used when the notice is owned by a
// window of this thread: the dialog disables its owner before it shows,
// and that waits for this thread, which would otherwise go back to polling
// the key and show the notice only once the exchange ended.
void WaitShown(Notice* n, HANDLE th) {
    const ULONGLONG end = GetTickCount64() + kCloseWaitMs;
    for (;;) {
        HWND hwnd = static_cast<HWND>(InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&n->hwnd),
                                                                          nullptr, nullptr));
        const ULONGLONG now = GetTickCount64();
        if ((hwnd != nullptr && IsWindowVisible(hwnd)) || now >= end) return;
        const DWORD w = MsgWaitForMultipleObjects(1, &th, FALSE, 10, QS_SENDMESSAGE);
        if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) return;
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

// The text of a prompt code, or false when the code shows nothing here.
bool NoticeText(uint8_t code, wchar_t* out, size_t cap) {
    const uint8_t lang = GetDefaultLanguage();
    uint32_t id = 0;
    int count = -1;
    if (code == 130) {
        id = 11;
    } else if (code == 131) {
        id = 10;
    } else if (code == 133) {
        id = 12;
    } else if ((code & 0xF0) == 0x90) {
        id = 3;
        const int errors = 6 - (code & 15);
        count = errors < 0 ? 0 : errors;
    } else {
        return false;
    }
    const wchar_t* text = GetMessageText(id, lang);
    if (text == nullptr || text[0] == 0) return false;
    if (count >= 0) {
        swprintf(out, cap, text, count);
    } else {
        wcsncpy(out, text, cap - 1);
        out[cap - 1] = 0;
    }
    return true;
}

void OpenHook(uint8_t code) { CardWaitNotice(code); }
void CloseHook() { CloseCardWaitNotice(); }

INIT_ONCE g_installed = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK Install(PINIT_ONCE, PVOID, PVOID*) {
    g_noticeSlot = TlsAlloc();  // without one, no notice is shown
    const HidWaitNotice hook = {OpenHook, CloseHook};
    HidSetWaitNotice(&hook);
    return TRUE;
}

}  // namespace

void InstallCardWaitNotice() { InitOnceExecuteOnce(&g_installed, Install, nullptr, nullptr); }

void CardWaitNotice(uint8_t code) {
    if (SignConfirmKeyWaitCode(code)) {
        return;  // the signing's countdown
    }
    CloseCurrent();  // a new code replaces the old notice
    wchar_t text[513] = {};
    if (g_noticeSlot == TLS_OUT_OF_INDEXES || !NoticeText(code, text, 513) || LoadExtUiLibrary() != 0) {
        return;
    }
    Notice* n = static_cast<Notice*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Notice)));
    if (n == nullptr) return;
    n->refs = 2;  // this side and the thread
    wcsncpy(n->param.text, text, 512);
    n->param.language = static_cast<uint8_t>(GetDefaultLanguage() + 1);
    // Taken here, on the thread whose exchange waits for the key: the
    // notice thread has no active window of its own.
    n->param.owner = FindOwnerWindow(1);
    n->param.style = 0;
    HANDLE th = CreateThread(nullptr, 0, NoticeThread, n, 0, nullptr);
    if (th == nullptr) {
        HeapFree(GetProcessHeap(), 0, n);
        return;
    }
    AcquireSRWLockExclusive(&g_lock);
    g_open = n;
    g_thread = th;
    ReleaseSRWLockExclusive(&g_lock);
    if (n->param.owner != nullptr && GetWindowThreadProcessId(n->param.owner, nullptr) == GetCurrentThreadId()) {
        WaitShown(n, th);
    }
}

void CloseCardWaitNotice() { CloseCurrent(); }

void CardWaitNoticeDetach() {
    if (g_noticeSlot != TLS_OUT_OF_INDEXES) {
        TlsFree(g_noticeSlot);
        g_noticeSlot = TLS_OUT_OF_INDEXES;
    }
}

}  // namespace ii_slot
