#include "plugins/dovrin/dovrin_control_win.h"

#include <string.h>

#include <string>

namespace dovrin {

namespace {

const wchar_t kControlFile[] = L"Velmo.dll";

HMODULE g_plugin = nullptr;
// Never freed: the operations' addresses stay valid for the process, as
// with the reference the control keeps by its first load.
HMODULE g_control = nullptr;

// The folder of module with its trailing backslash, "" when unknown.
std::wstring ModuleFolder(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) {
            return L"";
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) {
            return L"";
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

std::wstring SystemFolder() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return L"";
    }
    std::wstring folder(dir, n);
    if (folder.back() != L'\\') {
        folder += L'\\';
    }
    return folder;
}

// A full path only: a bare name would let the browser's folder or the
// current folder supply the library.
HMODULE LoadFrom(const std::wstring& folder) {
    if (folder.size() < 3) {
        return nullptr;
    }
    const std::wstring path = folder + kControlFile;
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE Control() {
    if (g_control == nullptr && g_plugin != nullptr) {
        g_control = LoadFrom(ModuleFolder(g_plugin));
        if (g_control == nullptr) {
            g_control = LoadFrom(SystemFolder());
        }
    }
    return g_control;
}

}  // namespace

void SetPluginModule(HMODULE module) { g_plugin = module; }

bool LoadOcxFunctionTable(OcxTable* table) {
    if (table == nullptr) {
        return false;
    }
    memset(table, 0, sizeof *table);
    HMODULE control = Control();
    if (control == nullptr) {
        return false;
    }
    const auto getFunction =
        reinterpret_cast<OcxGetFunctionFn>(reinterpret_cast<void*>(GetProcAddress(control, "OcxGetFunction")));
    if (getFunction == nullptr) {
        return false;
    }
    for (int index = kOcxQEVGetVersion; index <= kOcxGetSN; index++) {
        void* entry = nullptr;
        if (getFunction(index, &entry) != 0 || entry == nullptr) {
            memset(table, 0, sizeof *table);
            return false;
        }
        table->entries[index - 1] = entry;
    }
    return true;
}

}  // namespace dovrin
