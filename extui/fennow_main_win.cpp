// The library's entry: process attach and detach, the UI function table,
// the trivial entries, the modal run shared by every dialog, its common
// messages, and the input-protection hook.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

#include "extui/fennow_internal.h"
#include "extui/hook_filter.h"

// Set at process attach; it is the module both the dialog templates of DialogBoxParamW and the
// debug hook's procedure are taken from.
HINSTANCE g_fennowModule = nullptr;

namespace {

// Registered at attach under the same name the client registers, so both get the same message id
// within the session.
UINT g_getPinStatusMessage = 0;
// At most one hook at a time, installed on g_hookThread only.
HHOOK g_hook = nullptr;
DWORD g_hookThread = 0;

// Its own timer id, so the dialogs' other timers fall through to their procedures.
enum : UINT_PTR { kOwnerWatchTimer = 0x7E01 };

LRESULT CALLBACK ForeignHookFilterProc(int code, WPARAM wp, LPARAM lp) {
    const DEBUGHOOKINFO* info = reinterpret_cast<const DEBUGHOOKINFO*>(lp);
    // A debug notice without its DEBUGHOOKINFO cannot be judged, so it is passed along the chain.
    if (code == HC_ACTION && info == nullptr) {
        return CallNextHookEx(g_hook, code, wp, lp);
    }
    switch (ForeignHookFilterDecide(code, static_cast<uint32_t>(wp), info != nullptr ? info->idThreadInstaller : 0,
                                    info != nullptr ? info->idThread : 0)) {
    // A non-zero return from a WH_DEBUG hook keeps the system from calling the hook being watched.
    case kHookBlock:
        return 1;
    // Zero without CallNextHookEx: the watched hook runs, but later debug hooks are not told.
    case kHookIgnore:
        return 0;
    default:
        return CallNextHookEx(g_hook, code, wp, lp);
    }
}

struct FirstWindowSearch {
    DWORD pid;
    HWND found;
};

// Stops the enumeration at the first top-level window of s->pid; found stays null when the process
// has none.
BOOL CALLBACK FirstProcessWindow(HWND hwnd, LPARAM lp) {
    FirstWindowSearch* s = reinterpret_cast<FirstWindowSearch*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == s->pid) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

const WCHAR* UiTextW(uint8_t language, uint32_t id) {
    static_assert(sizeof(WCHAR) == sizeof(char16_t), "UTF-16 units");
    // GetUiText's UTF-16 text is handed out as WCHAR, which the assert shows has the same size; a
    // null becomes "".
    const char16_t* t = GetUiText(language, id);
    return t != nullptr ? reinterpret_cast<const WCHAR*>(t) : L"";
}

void FennowTrace(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    // Longer traces are cut to 255 characters.
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    OutputDebugStringA(text);
}

bool SetForeignHookFilter(bool on) {
    // Any earlier hook is removed first, so turning it on twice never leaves two installed.
    if (g_hook != nullptr) {
        UnhookWindowsHookEx(g_hook);
        g_hook = nullptr;
    }
    if (!on) {
        // Off succeeds even when no hook was installed.
        return true;
    }
    g_hookThread = GetCurrentThreadId();
    g_hook = SetWindowsHookExW(WH_DEBUG, ForeignHookFilterProc, g_fennowModule, g_hookThread);
    return g_hook != nullptr;
}

bool ForeignHookFilterInstalled() {
    return g_hook != nullptr;
}

// ---- Modal run and the common messages ----

void DlgEnd(DlgBase* st, uint32_t result) {
    // The first end keeps its result; EndDialog is still called each time. The int32_t cast
    // sign-extends, so 0xFFFFFFFF ends as -1 on 64-bit.
    if (!st->ended) {
        st->ended = true;
        st->result = result;
    }
    EndDialog(st->hwnd, static_cast<INT_PTR>(static_cast<int32_t>(result)));
}

void DlgTraceCallerCancel(DlgBase* st, uint32_t result) {
    FennowTrace("Receive Message 0x301, EndDialog 0x%08x with 0x%08x \n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(st->hwnd)), result);
    if (!st->ended) {
        st->ended = true;
        st->result = result;
    }
    if (!EndDialog(st->hwnd, static_cast<INT_PTR>(static_cast<int32_t>(result)))) {
        FennowTrace("EndDialog 0x%08x fail,err:0x%08x \n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(st->hwnd)),
                    static_cast<unsigned>(GetLastError()));
    }
}

// Up to three tries: the caller's owner, the process's first top-level window (searched only when
// the first try created nothing), then no owner. DialogBoxParamW's return value is ignored:
// DlgCommonInit's created flag tells a try that made a window, and ended tells whether the dialog
// ended itself or was destroyed otherwise.
uint32_t RunDialog(DlgBase* st, HWND owner, DLGPROC proc) {
    FirstWindowSearch search = {GetCurrentProcessId(), nullptr};
    HWND owners[3] = {owner, nullptr, nullptr};
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt == 1) {
            EnumWindows(FirstProcessWindow, reinterpret_cast<LPARAM>(&search));
            owners[1] = search.found;
        }
        st->usedOwner = owners[attempt];
        // Reset on every try so a failed one leaves no stale flags.
        st->created = false;
        st->ended = false;
        DialogBoxParamW(g_fennowModule, MAKEINTRESOURCEW(st->dialogId), owners[attempt], proc,
                        reinterpret_cast<LPARAM>(st));
        if (st->created) {
            return st->ended ? st->result : st->goneResult;
        }
    }
    return kExtUiDialogFailed;
}

void DlgCommonInit(DlgBase* st, HWND hwnd) {
    st->hwnd = hwnd;
    st->created = true;
    if (st->phWnd != nullptr) {
        *st->phWnd = hwnd;
    }
    // The owner is polled each second, and only when there is one; a null owner is never watched.
    if (st->usedOwner != nullptr) {
        SetTimer(hwnd, kOwnerWatchTimer, 1000, nullptr);
    }
    SetRoundRegion(hwnd);
}

bool DlgCommonMessage(DlgBase* st, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, INT_PTR* ret) {
    *ret = 0;
    switch (msg) {
    case WM_ERASEBKGND:
        SkinPaintBackground(hwnd, reinterpret_cast<HDC>(wp));
        *ret = TRUE;
        return true;
    case WM_PAINT: {
        SetRoundRegion(hwnd);
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        POINT pt;
        GetCursorPos(&pt);
        ScreenToClient(hwnd, &pt);
        st->closeRect = SkinPaintTitle(hwnd, dc, st->titleImage, pt, st->noCloseBox);
        EndPaint(hwnd, &ps);
        return true;
    }
    case WM_SIZE:
        SetRoundRegion(hwnd);
        return true;
    case WM_CTLCOLORSTATIC:
        SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
        SetTextColor(reinterpret_cast<HDC>(wp), RGB(0, 0, 0));
        *ret = reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
        return true;
    case WM_LBUTTONDOWN: {
        // The short casts keep negative coordinates negative.
        POINT pt = {static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
        RECT box = SkinCloseBoxRect(hwnd);
        if (!st->noCloseBox && PtInRect(&box, pt)) {
            // The marker pair lets a dialog tell its close box from other WM_CLOSE messages.
            PostMessageW(hwnd, WM_CLOSE, kCloseBoxMarkerW, kCloseBoxMarkerL);
        } else {
            ReleaseCapture();
            // Any other click drags the window as if on a caption.
            SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        }
        return true;
    }
    case WM_MOUSEMOVE:
        if (!st->noCloseBox) {
            POINT pt = {static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
            RECT box = SkinCloseBoxRect(hwnd);
            HDC dc = GetDC(hwnd);
            SkinPaintCloseBox(hwnd, dc, pt, box);
            ReleaseDC(hwnd, dc);
        }
        return true;
    case WM_HELP:
        *ret = TRUE;
        return true;
    case WM_TIMER:
        if (wp == kOwnerWatchTimer) {
            // An owner destroyed while the dialog runs ends it with goneResult.
            if (st->usedOwner != nullptr && !IsWindow(st->usedOwner)) {
                KillTimer(hwnd, kOwnerWatchTimer);
                DlgEnd(st, st->goneResult);
            }
            return true;
        }
        return false;
    case WM_DESTROY:
        KillTimer(hwnd, kOwnerWatchTimer);
        // False so the dialog's own procedure still sees WM_DESTROY.
        return false;
    case WM_NCDESTROY:
        // Cleared only when the caller's slot still holds this window, so a handle written there
        // since is kept.
        if (st->phWnd != nullptr && *st->phWnd == hwnd) {
            *st->phWnd = nullptr;
        }
        return false;
    default:
        return false;
    }
}

// ---- Table ----

uint32_t WINAPI ExtUiNotSupported() {
    return kExtUiNotSupported;
}

uint32_t WINAPI ExtUiNoOp() {
    return kExtUiOk;
}

extern "C" uint32_t WINAPI GetExtUIFunList(ExtUiFunctionTable* table) {
    if (table == nullptr) {
        return kExtUiBadParameter;
    }
    // Read before the table is written; versions 0 and 1 get entries 0-5 only, and their entries
    // 6-9 are left as the caller set them.
    const uint32_t version = table->version;
    table->notSupported = ExtUiNotSupported;
    table->selectKey = ExtUiSelectKey;
    table->getPin = ExtUiGetPin;
    table->changePin = ExtUiChangePin;
    table->changePinFirstUse = ExtUiChangePinFirstUse;
    table->messageBox = ExtUiMessageBox;
    if (version > 1) {
        table->signConfirm = ExtUiSignConfirm;
        table->checkInfo = ExtUiCheckInfo;
        table->noOp8 = ExtUiNoOp;
        table->noOp9 = ExtUiNoOp;
    }
    table->version = kExtUiVersion;
    return kExtUiOk;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_fennowModule = instance;
        DisableThreadLibraryCalls(instance);
        g_getPinStatusMessage = RegisterWindowMessageW(L"WM_MESSAGE_GETPIN_STATUS");
    } else if (reason == DLL_PROCESS_DETACH) {
        // Freeing a library under the loader lock is safe only when this
        // library itself is being unloaded, not during process exit.
        if (reserved == nullptr) {
            SecureInputUnloadAll();
        }
    }
    return TRUE;
}
