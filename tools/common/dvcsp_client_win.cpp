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

// A text field up to its first NUL, or the whole field when it has none.
std::string FieldText(const uint8_t* field, size_t size) {
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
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
    // Filled aside, with room for a table longer than the one kept: the
    // caller's table is written only once it is whole.
    DvcspFunctionBlock block;
    memset(&block, 0, sizeof block);
    const uint32_t rc = get(&block);
    if (rc != 0) {
        FreeLibrary(module);
        return rc;
    }
    memcpy(table, &block, sizeof *table);
    return 0;
}

uint32_t ReadDvcspTokenFields(const DvcspFunctionList& table, uint32_t slot, DvcspTokenFields* fields) {
    if (fields == nullptr) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    if (table.GetTokenInfo == nullptr) {
        return DVCSP_RC_NOT_SUPPORTED;
    }
    uint8_t record[DVCSP_TOKEN_RECORD_ROOM];
    memset(record, 0, sizeof record);
    const uint32_t rc = table.GetTokenInfo(slot, record);
    if (rc != 0) {
        return rc;
    }
    fields->label = FieldText(record + DVCSP_TOKEN_LABEL_AT, DVCSP_TOKEN_LABEL_BYTES);
    fields->serial = FieldText(record + DVCSP_TOKEN_SERIAL_AT, DVCSP_TOKEN_SERIAL_BYTES);
    memcpy(&fields->flags, record + DVCSP_TOKEN_FLAGS_AT, sizeof fields->flags);
    return 0;
}
