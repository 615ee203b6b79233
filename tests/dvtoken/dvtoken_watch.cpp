// A second process with the module's kind of hidden device monitor window:
// records every arrival and removal it is sent, and the module's 0xFFFF
// broadcast, one line each
// ("<event hex> <device type> <path>"), into the file named first, and
// ends after the milliseconds given second.
//   dvtoken_watch OUTFILE MS
#include <windows.h>
#include <dbt.h>
#include <stdio.h>
#include <stdlib.h>

static const char* g_out = nullptr;

static LRESULT CALLBACK WatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DEVICECHANGE && (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE || wp == 0xFFFF) &&
        lp != 0) {
        auto* hdr = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
        const char* path = "";
        if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            path = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(lp)->dbcc_name;
        }
        FILE* f = fopen(g_out, "ab");
        if (f != nullptr) {
            fprintf(f, "%04x %lu %s\n", static_cast<unsigned>(wp), static_cast<unsigned long>(hdr->dbch_devicetype),
                    path);
            fclose(f);
        }
        return TRUE;
    }
    if (msg == WM_TIMER || msg == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    g_out = argv[1];
    char cls[64], title[64];
    snprintf(cls, sizeof(cls), "DV_MONITORWNDCLASS_QEV_%08lx", static_cast<unsigned long>(GetCurrentThreadId()));
    snprintf(title, sizeof(title), "8757E631-0DD1-43f7-A301-%08lx", static_cast<unsigned long>(GetCurrentThreadId()));
    WNDCLASSA wc = {};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WatchProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = cls;
    if (RegisterClassA(&wc) == 0) {
        return 1;
    }
    HWND w = CreateWindowExA(0, cls, title, 0, 0, 0, 100, 100, nullptr, nullptr, wc.hInstance, nullptr);
    if (w == nullptr) {
        return 1;
    }
    ShowWindow(w, SW_HIDE);
    SetTimer(w, 1, static_cast<UINT>(atoi(argv[2])), nullptr);
    char ready[MAX_PATH];
    snprintf(ready, sizeof(ready), "%s.ready", g_out);
    FILE* f = fopen(ready, "wb");
    if (f != nullptr) {
        fclose(f);
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    DestroyWindow(w);
    return 0;
}
