// Stands where a running token manager would: holds the single-instance
// mapping and a top-level window titled with the caption given as the
// first argument. Each WM_COMMAND it gets appends a line to the file named
// by the second argument: "command=<id> request=<byte 0 of the mapping>",
// and byte 0 is cleared again. "ready" is appended once the mapping and
// window exist; WM_CLOSE ends the holder (and the mapping with it). A third
// argument "readonly" gives the mapping a DACL that lets others open it
// for reading only, so that they cannot map it for writing.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

namespace {

std::wstring g_log;
volatile BYTE* g_view = nullptr;

void Append(const char* line) {
    HANDLE f = CreateFileW(g_log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(f, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
        CloseHandle(f);
    }
}

LRESULT CALLBACK HolderProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_COMMAND: {
        char line[64];
        snprintf(line, sizeof(line), "command=%u request=%u\n", static_cast<unsigned>(LOWORD(wp)),
                 static_cast<unsigned>(g_view[0]));
        g_view[0] = 0;
        Append(line);
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

}  // namespace

int main() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3) {
        return 2;
    }
    g_log = argv[2];
    const bool read_only = argc > 3 && wcscmp(argv[3], L"readonly") == 0;
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};
    // Everyone: the standard rights, query and map-read.
    if (read_only && !ConvertStringSecurityDescriptorToSecurityDescriptorA(
                         "D:(A;;0x000F0005;;;WD)", SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr)) {
        return 3;
    }
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 8, "DVKeyTool_ShemName_RVLT_v4");
    if (mapping == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        return 3;
    }
    g_view = static_cast<volatile BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 8));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = HolderProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"OstrelHolder";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowW(L"OstrelHolder", argv[1], WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                              instance, nullptr);
    if (g_view == nullptr || hwnd == nullptr) {
        return 4;
    }
    Append("ready\n");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    UnmapViewOfFile(const_cast<BYTE*>(g_view));
    CloseHandle(mapping);
    LocalFree(argv);
    return 0;
}
