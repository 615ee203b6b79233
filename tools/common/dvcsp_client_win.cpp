#include "tools/common/dvcsp_client.h"

#include <windows.h>

#include <string.h>

#include "tools/common/module_folder.h"

namespace {

// The library at one full path and its export; null (nothing kept loaded)
// when either is missing.
HMODULE BindFrom(const wchar_t* path, DvcspGetFunctionListFn* get) {
    // The library's own dependencies come from its folder, never from the
    // current directory.
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return nullptr;
    }
    *get = reinterpret_cast<DvcspGetFunctionListFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "GetSlotFunctionList")));
    if (*get == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    return module;
}

}  // namespace

uint32_t LoadDvcspFunctionList(DvcspFunctionList* table) {
    if (table == nullptr) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    const wchar_t kFile[] = L"" DVCSP_LIBRARY_NAME;
    wchar_t path[MAX_PATH + 32];
    DvcspGetFunctionListFn get = nullptr;
    HMODULE module = nullptr;
    if (PathBesideThisModule(kFile, path, sizeof path / sizeof path[0])) {
        module = BindFrom(path, &get);
    }
    if (module == nullptr && PathInSystemFolder(kFile, path, sizeof path / sizeof path[0])) {
        module = BindFrom(path, &get);
    }
    if (module == nullptr) {
        return kDvcspLibraryMissing;
    }
    // Filled aside: the caller's table is written only once it is whole.
    DvcspFunctionList fresh;
    memset(&fresh, 0, sizeof fresh);
    const uint32_t rc = get(&fresh);
    if (rc != 0) {
        FreeLibrary(module);
        return rc;
    }
    *table = fresh;
    return 0;
}
