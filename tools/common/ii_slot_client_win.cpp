/*
 * Keeps one process-wide slot function table, filled from the provider library and called through
 * one wrapper per entry. A load is tried by full path beside this module, then in the system
 * folder. The export fills a copy of the current table, and the copy replaces g_table under the
 * exclusive lock only when the export returns 0. Each wrapper reads its entry pointer under the
 * shared lock, then calls it after releasing the lock. A module is freed only when it lacks the
 * export, so pointers from any earlier fill stay valid.
 */
#include "tools/common/ii_slot_client.h"

#include "tools/common/module_folder.h"

#include <windows.h>

#include <string.h>
#include <wchar.h>

namespace {

#ifdef _WIN64
const wchar_t kLibraryName[] = L"Vantrel_64.dll";
#else
const wchar_t kLibraryName[] = L"Vantrel.dll";
#endif

// The table is refilled while other threads may call through it: a fill
// writes under the lock, a call reads its entry under it.
SRWLOCK g_lock = SRWLOCK_INIT;
SlotFunctionList g_table;

// Copies one field through a pointer to member under the shared lock, so a reader never sees a
// pointer half-written by a refill; the call is made after release, so a long entry never holds up
// a load.
template <typename Fn>
Fn Entry(Fn SlotFunctionList::*field) {
    AcquireSRWLockShared(&g_lock);
    Fn fn = g_table.*field;
    ReleaseSRWLockShared(&g_lock);
    return fn;
}

}  // namespace

SlotFunctionList* IISlotFunctionTable() { return &g_table; }

uint32_t LoadSlotFunctionListFrom(const wchar_t* path) {
    // A bare or relative name is refused before LoadLibraryExW, so the library is never found
    // through the search path.
    if (!IsFullLibraryPath(path)) {
        return kIISlotLibraryMissing;
    }
    // The library's own dependencies come from its folder, never from the
    // current directory.
    HMODULE lib = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (lib == nullptr) {
        return kIISlotLibraryMissing;
    }
    PFN_GetSlotFunctionList get = reinterpret_cast<PFN_GetSlotFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(lib, "GetSlotFunctionList")));
    if (get == nullptr) {
        // Only this path frees the module; after the export is found the module stays loaded even
        // when the export fails.
        FreeLibrary(lib);
        return kIISlotLibraryMissing;
    }
    // Filled aside, copied under the lock: a caller between the two sees
    // the previous (equal) pointers, never a half-written table.
    SlotFunctionList fresh;
    // The fill starts from the present table, so entries the export leaves untouched keep their
    // current pointers; the version is set afterwards so the export is always asked for
    // SLOT_TABLE_VERSION.
    AcquireSRWLockShared(&g_lock);
    fresh = g_table;
    ReleaseSRWLockShared(&g_lock);
    fresh.version = SLOT_TABLE_VERSION;
    const uint32_t rc = get(&fresh);
    // A non-zero result leaves g_table exactly as it was.
    if (rc == 0) {
        AcquireSRWLockExclusive(&g_lock);
        g_table = fresh;
        ReleaseSRWLockExclusive(&g_lock);
    }
    // The module stays loaded: the table points into it.
    return rc;
}

uint32_t LoadSlotFunctionList() {
    wchar_t path[MAX_PATH + 32];
    uint32_t rc = kIISlotLibraryMissing;
    if (PathBesideThisModule(kLibraryName, path, sizeof path / sizeof path[0])) {
        rc = LoadSlotFunctionListFrom(path);
    }
    // Only a 1114 falls through to the system folder: a path that could not be built or a missing
    // library or export beside the module. Any other result of the first candidate, such as an
    // export error of 7, is returned as is.
    if (rc == kIISlotLibraryMissing && PathInSystemFolder(kLibraryName, path, sizeof path / sizeof path[0])) {
        rc = LoadSlotFunctionListFrom(path);
    }
    return rc;
}

// The body of every wrapper: the entry, or 1 when it is null.
#define II_CALL(field, ...)                                \
    const auto fn = Entry(&SlotFunctionList::field);       \
    return fn == nullptr ? static_cast<uint32_t>(kIISlotEntryMissing) : fn(__VA_ARGS__)

uint32_t IIGetSlotList(uint32_t* ids, uint32_t* count) { II_CALL(SlotList, ids, count); }

uint32_t IIConnect(uint32_t slot, uint16_t code) { II_CALL(SlotConnect, slot, code); }

uint32_t IIGetSlotInfo(uint32_t slot, SlotInfo* out) {
    // The entry takes raw bytes, so the SlotInfo is handed over as its address cast to uint8_t*.
    II_CALL(SlotGetInfo, slot, reinterpret_cast<uint8_t*>(out));
}

uint32_t IILock(uint32_t slot) { II_CALL(SlotLock, slot); }

uint32_t IIUnlock(uint32_t slot) { II_CALL(SlotUnlock, slot); }

uint32_t IIChangePin(uint32_t slot, int32_t kind, const uint8_t* old_pin, uint32_t old_len, const uint8_t* new_pin,
                     uint32_t new_len) {
    II_CALL(SlotChangePin, slot, kind, old_pin, old_len, new_pin, new_len);
}

uint32_t IIGetCurrentCharset(uint32_t slot, uint8_t* charset, uint8_t* language) {
    II_CALL(SlotGetCurrentCharset, slot, charset, language);
}

uint32_t IISetLanguage(uint32_t slot, const char* language) { II_CALL(SlotSetLanguage, slot, language); }

uint32_t IIGetTokenInfo(uint32_t slot, TokenInfo* out) { II_CALL(SlotGetTokenInfo, slot, out); }

uint32_t IIEnumContainers(uint32_t slot, ContainerInfo* rows, uint32_t* count) {
    II_CALL(ContainerEnum, slot, rows, count);
}

uint32_t IIReadCert(uint32_t slot, uint8_t container, uint32_t key_spec, uint8_t* buffer, uint32_t* length) {
    II_CALL(ContainerReadCert, slot, container, key_spec, buffer, length);
}

// This entry takes no slot: the changed slots come back through changed, infos and count.
uint32_t IIWaitSlotEvent(uint8_t block, uint8_t listener, uint8_t* changed, SlotInfo* infos, uint32_t* count) {
    II_CALL(SlotWaitEvent, block, listener, changed, infos, count);
}

uint32_t IIGetCachedPin(uint32_t slot, uint8_t* pin, uint32_t* length) { II_CALL(SlotGetCachedPin, slot, pin, length); }

uint32_t IIFindContainer(uint32_t slot, const char* name, uint8_t* index) { II_CALL(ContainerFind, slot, name, index); }

uint32_t IIDeleteContainer(uint32_t slot, uint8_t container, uint32_t flags) {
    II_CALL(ContainerDelete, slot, container, flags);
}

uint32_t IIUIVerifyUserPin(uint32_t slot) { II_CALL(SlotUIVerifyUserPin, slot); }

uint32_t IITransmit(uint32_t slot, const uint8_t* command, uint32_t length, uint8_t* response, uint32_t* response_len,
                    uint32_t flag) {
    II_CALL(SlotTransmit, slot, command, length, response, response_len, flag);
}

uint32_t IIGetUserPinChangeState(uint32_t slot, uint8_t* state) { II_CALL(SlotGetUserPinChangeState, slot, state); }
