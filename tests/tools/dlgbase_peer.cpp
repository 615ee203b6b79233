// A second process for the dialog layer's test: finds the test's window by
// the marker in its GWLP_USERDATA, sends it a registered message once per
// wParam given, and writes what it found and each answer (signed) to a
// file, one line each.
//
//   dlgbase_peer <pid> <marker, hex> <message name> <output file> <wParam>...
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

struct Search {
    DWORD pid;
    LONG_PTR marker;
    HWND found;
};

BOOL CALLBACK FindByMarker(HWND hwnd, LPARAM lp) {
    Search* s = reinterpret_cast<Search*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == s->pid && GetWindowLongPtrW(hwnd, GWLP_USERDATA) == s->marker) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        return 2;
    }
    Search s = {static_cast<DWORD>(strtoul(argv[1], nullptr, 10)),
                static_cast<LONG_PTR>(strtoul(argv[2], nullptr, 16)), nullptr};
    UINT message = RegisterWindowMessageA(argv[3]);
    FILE* out = fopen(argv[4], "wb");
    if (out == nullptr) {
        return 3;
    }
    EnumWindows(&FindByMarker, reinterpret_cast<LPARAM>(&s));
    if (s.found == nullptr) {
        fprintf(out, "not found\n");
        fclose(out);
        return 4;
    }
    fprintf(out, "found\n");
    for (int i = 5; i < argc; i++) {
        DWORD_PTR answer = 0;
        WPARAM wp = static_cast<WPARAM>(strtoul(argv[i], nullptr, 16));
        if (SendMessageTimeoutW(s.found, message, wp, GetCurrentProcessId(), SMTO_NORMAL, 10000, &answer) == 0) {
            fprintf(out, "timeout\n");
        } else {
            fprintf(out, "%lld\n", static_cast<long long>(static_cast<LRESULT>(answer)));
        }
    }
    fclose(out);
    return 0;
}
