// The registrar's marked window as other programs find it: the top-level
// window whose user data holds the registrar's marker.
#pragma once

#include <windows.h>

#include <stdint.h>

namespace registrartest {

const uint32_t kRegistrarMarker = 0x4B9DEF83u;

namespace detail {

struct Found {
    DWORD pid;  // 0: any process
    HWND window;
};

inline BOOL CALLBACK FindMarked(HWND hwnd, LPARAM param) {
    Found* found = reinterpret_cast<Found*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (static_cast<uint32_t>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)) == kRegistrarMarker &&
        (found->pid == 0 || found->pid == pid)) {
        found->window = hwnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace detail

// The marked window of process pid (any process with pid 0), polled every
// 5 ms for up to waitMs; null when none came.
inline HWND MarkedWindow(DWORD pid, DWORD waitMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        detail::Found found = {pid, nullptr};
        EnumWindows(&detail::FindMarked, reinterpret_cast<LPARAM>(&found));
        if (found.window != nullptr || GetTickCount() - start >= waitMs) {
            return found.window;
        }
        Sleep(5);
    }
}

}  // namespace registrartest
