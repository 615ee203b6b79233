// A peer process for the dialog library's tests: shows a window, writes its
// handle (decimal) and a newline to standard output, and runs until that
// window is destroyed (a WM_CLOSE from the test) or 30 s have passed.
#include <windows.h>

#include <stdio.h>

namespace {

LRESULT CALLBACK PeerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PeerProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ExtUiOwnerPeer";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"owner peer", WS_POPUP | WS_VISIBLE, 20, 20, 200, 100, nullptr,
                                nullptr, wc.hInstance, nullptr);
    if (hwnd == nullptr) {
        return 1;
    }
    printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
    fflush(stdout);
    SetTimer(nullptr, 0, 30000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == nullptr) {
            break;
        }
        DispatchMessageW(&msg);
    }
    return 0;
}
