// A provider library put under the II provider's file name in a test's
// install folder, in front of the real one (the II provider's test
// flavour, copied beside it as "<file name without .dll>_inner.dll"): its
// GetSlotFunctionList fills the caller's table from the real library's,
// then changes what the environment of the process that loaded it asks,
// read at each call:
//   SLOT_INTERPOSER_LIST_RC=<code>     SlotList answers code (C notation)
//                                      and lists nothing;
//   SLOT_INTERPOSER_NO_CERT_LENGTH=<container>:<key spec>
//                                      ContainerEnum reports that pair's
//                                      certificate length as 0, its
//                                      certificate flag kept.
// Without them every entry is the real library's own. Test-only: it stands
// for a key or a library that answers what the real ones never do here.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "ii/slot/slot_api.h"

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
HMODULE g_inner = nullptr;
PFN_SlotList g_innerList = nullptr;
PFN_ContainerEnum g_innerEnum = nullptr;

// The real library beside this one, loaded once; null when missing.
HMODULE Inner() {
    AcquireSRWLockExclusive(&g_lock);
    if (g_inner == nullptr) {
        HMODULE self = nullptr;
        wchar_t path[MAX_PATH + 16];
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(&Inner), &self)) {
            const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
            wchar_t* dot = n > 4 && n < MAX_PATH ? wcsrchr(path, L'.') : nullptr;
            if (dot != nullptr) {
                wcscpy(dot, L"_inner.dll");
                g_inner = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            }
        }
    }
    HMODULE inner = g_inner;
    ReleaseSRWLockExclusive(&g_lock);
    return inner;
}

bool Setting(const char* name, char* value, DWORD size) {
    const DWORD n = GetEnvironmentVariableA(name, value, size);
    return n > 0 && n < size;
}

uint32_t SLOT_CALL List(uint32_t* ids, uint32_t* count) {
    char value[32];
    if (Setting("SLOT_INTERPOSER_LIST_RC", value, sizeof value)) {
        if (count != nullptr) {
            *count = 0;
        }
        return static_cast<uint32_t>(strtoul(value, nullptr, 0));
    }
    return g_innerList(ids, count);
}

uint32_t SLOT_CALL Enum(uint32_t slot, ContainerInfo* rows, uint32_t* count) {
    const uint32_t rc = g_innerEnum(slot, rows, count);
    char value[96];
    char* colon = nullptr;
    if (rc != 0 || rows == nullptr || count == nullptr ||
        !Setting("SLOT_INTERPOSER_NO_CERT_LENGTH", value, sizeof value) || (colon = strrchr(value, ':')) == nullptr) {
        return rc;
    }
    *colon = 0;
    const unsigned long spec = strtoul(colon + 1, nullptr, 10);
    for (uint32_t i = 0; i < *count && i < 16; ++i) {
        if (strncmp(rows[i].name, value, sizeof rows[i].name) != 0) {
            continue;
        }
        if (spec == 1) {
            rows[i].exch_cert_len = 0;
        } else if (spec == 2) {
            rows[i].sig_cert_len = 0;
        }
    }
    return rc;
}

}  // namespace

extern "C" __declspec(dllexport) uint32_t SLOT_CALL GetSlotFunctionList(SlotFunctionList* table) {
    HMODULE inner = Inner();
    auto get = inner == nullptr ? nullptr
                                : reinterpret_cast<PFN_GetSlotFunctionList>(
                                      reinterpret_cast<void*>(GetProcAddress(inner, "GetSlotFunctionList")));
    if (get == nullptr) {
        return 1114;
    }
    const uint32_t rc = get(table);
    if (rc != 0 || table == nullptr) {
        return rc;
    }
    AcquireSRWLockExclusive(&g_lock);
    g_innerList = table->SlotList;
    g_innerEnum = table->ContainerEnum;
    ReleaseSRWLockExclusive(&g_lock);
    table->SlotList = List;
    table->ContainerEnum = Enum;
    return 0;
}

extern "C" __declspec(dllexport) uint32_t SLOT_CALL ReleaseSlotFunctionList(void) {
    HMODULE inner = Inner();
    auto release = inner == nullptr ? nullptr
                                    : reinterpret_cast<PFN_ReleaseSlotFunctionList>(
                                          reinterpret_cast<void*>(GetProcAddress(inner, "ReleaseSlotFunctionList")));
    return release != nullptr ? release() : 0;
}
