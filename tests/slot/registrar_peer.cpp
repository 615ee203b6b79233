// A stand-in for the certificate registrar's window, in a process of its
// own: a hidden top-level window whose user data is the registrar's marker.
// It answers the registered message "WM_MESSAGE_GETPIN_STATUS": a query
// (wParam the key version) with its flag, a set (wParam 0x10000000 | key
// version) by taking lParam as the new flag. The test steers it with
// private messages: kSetFlag (wParam the flag), kSetHang (wParam the time
// a query takes before its answer, in ms), and reads what it saw with
// kQueries, kLastPid, kLastVersion, kSets and kLastSet (the last set's
// wParam). It also counts the posts of "WM_MESSAGE_DEFAULT_PIN_CHANGED"
// (the token manager's notice after a first PIN change), read with
// kNotices, kLastNoticeW and kLastNoticeL (the last one's wParam and
// lParam).
//
// Usage: registrar_peer [flag]. Writes its window handle (decimal) and a
// newline to standard output, and runs until the window is closed or 60 s
// have passed.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

enum : UINT {
    kSetFlag = WM_APP + 1,
    kSetHang = WM_APP + 2,
    kQueries = WM_APP + 3,
    kLastPid = WM_APP + 4,
    kLastVersion = WM_APP + 5,
    kSets = WM_APP + 6,
    kLastSet = WM_APP + 7,
    kNotices = WM_APP + 8,
    kLastNoticeW = WM_APP + 9,
    kLastNoticeL = WM_APP + 10,
};

UINT g_status = 0;
UINT g_pinChanged = 0;
LRESULT g_notices = 0, g_lastNoticeW = 0, g_lastNoticeL = 0;
LRESULT g_flag = 0;
DWORD g_hangMs = 0;
LRESULT g_queries = 0, g_sets = 0, g_lastPid = 0, g_lastVersion = 0, g_lastSet = 0;

LRESULT CALLBACK PeerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == g_status && g_status != 0) {
        if ((wp & 0x10000000u) != 0) {
            g_flag = lp;
            g_lastSet = static_cast<LRESULT>(wp);
            ++g_sets;
            return 0;
        }
        ++g_queries;
        g_lastPid = lp;
        g_lastVersion = static_cast<LRESULT>(wp);
        if (g_hangMs != 0) Sleep(g_hangMs);
        return g_flag;
    }
    if (msg == g_pinChanged && g_pinChanged != 0) {
        ++g_notices;
        g_lastNoticeW = static_cast<LRESULT>(wp);
        g_lastNoticeL = lp;
        return 0;
    }
    switch (msg) {
    case kSetFlag:
        g_flag = static_cast<LRESULT>(wp);
        return 0;
    case kSetHang:
        g_hangMs = static_cast<DWORD>(wp);
        return 0;
    case kQueries:
        return g_queries;
    case kLastPid:
        return g_lastPid;
    case kLastVersion:
        return g_lastVersion;
    case kSets:
        return g_sets;
    case kLastSet:
        return g_lastSet;
    case kNotices:
        return g_notices;
    case kLastNoticeW:
        return g_lastNoticeW;
    case kLastNoticeL:
        return g_lastNoticeL;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_flag = argc > 1 ? atoi(argv[1]) : 1;
    g_status = RegisterWindowMessageA("WM_MESSAGE_GETPIN_STATUS");
    g_pinChanged = RegisterWindowMessageA("WM_MESSAGE_DEFAULT_PIN_CHANGED");
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PeerProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"RegistrarStandIn";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"registrar stand-in", WS_POPUP, 0, 0, 10, 10, nullptr,
                                nullptr, wc.hInstance, nullptr);
    if (hwnd == nullptr) {
        return 1;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(0x4B9DEF83));
    printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
    fflush(stdout);
    SetTimer(nullptr, 0, 60000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == nullptr) {
            break;
        }
        DispatchMessageW(&msg);
    }
    return 0;
}
