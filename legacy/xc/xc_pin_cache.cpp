/*
 * Shares a table of protected PIN blocks between the user's processes through a named mapping
 * guarded by a named mutex. OpenPinCache must succeed first: it resolves the protection functions
 * through g_resolver, accepts existing objects only when they are the user's own, and keeps both
 * handles in g_cache. PinCacheStore and PinCacheLoad each take the mutex and a fresh view through
 * View for one access. Blocks are protected before the lock is taken and unprotected after it is
 * released, so only the protected form sits in the mapping.
 */
#include "legacy/xc/xc_pin_cache.h"

#include <string.h>

#include <initializer_list>

#include "libs/oslayer/object_security.h"
#include "libs/oslayer/system_library.h"
#include "legacy/services/csp_services.h"

#ifndef CRYPTPROTECTMEMORY_SAME_LOGON
#define CRYPTPROTECTMEMORY_SAME_LOGON 0x02
#endif

namespace {

// Entry offsets: an in-use word, a length word (32 with a block, else 0), the 16-byte token id and
// the block. 24 + 32 gives the 56-byte entry.
enum : uint32_t { kEntryInUse = 0, kEntryLength = 4, kEntryTokenId = 8, kEntryBlock = 24 };
static_assert(kEntryBlock + kPinBlockSize == kPinCacheEntrySize, "PIN cache entry layout");
static_assert(kPinCacheEntries * kPinCacheEntrySize == kPinCacheSize, "PIN cache layout");

void ResolveSystem(HMODULE crypt32, PinProtectApi* api) {
    HvResolve(crypt32, "CryptProtectMemory", &api->CryptProtectMemory);
    HvResolve(crypt32, "CryptUnprotectMemory", &api->CryptUnprotectMemory);
}

// OpenPinCache calls this with crypt32's module handle, which may be null. SetPinProtectResolver
// swaps it for tests.
void (*g_resolver)(HMODULE, PinProtectApi*) = ResolveSystem;

// ClosePinCache resets tried and refused but not probed, so the probe runs once per process.
struct CacheState {
    HANDLE mutex;
    HANDLE mapping;
    PinProtectApi api;
    bool tried;     // OpenPinCache ran since the last ClosePinCache
    bool refused;   // traced already
    bool probed;    // the platform's protection was looked at
};
CacheState g_cache = {};

void Trace(const char* line) {
    OutputDebugStringA(line);
}

// Once per process: a platform whose protection changes nothing (Wine)
// leaves the entries protected by the objects' DACL alone.
void ProbeProtection() {
    if (g_cache.probed) {
        return;
    }
    g_cache.probed = true;
    uint8_t probe[kPinBlockSize], before[kPinBlockSize];
    for (uint32_t i = 0; i < kPinBlockSize; ++i) {
        probe[i] = static_cast<uint8_t>(0xA5 ^ i);
    }
    memcpy(before, probe, sizeof(probe));
    // Only a successful call that leaves the bytes unchanged is traced. The result changes no
    // later behaviour.
    if (g_cache.api.CryptProtectMemory(probe, sizeof(probe), CRYPTPROTECTMEMORY_SAME_LOGON) &&
        memcmp(probe, before, sizeof(probe)) == 0) {
        Trace("PIN cache: the platform's memory protection leaves blocks unchanged; entries rely on the DACL only\n");
    }
}

void Refuse(const char* why) {
    if (!g_cache.refused) {
        g_cache.refused = true;
        Trace(why);
    }
}

bool Wait(HANDLE mutex) {
    DWORD w = WaitForSingleObject(mutex, INFINITE);
    // An abandoned mutex is owned all the same, so a process that died holding it does not lock
    // the others out.
    return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

// Holds the mutex and a view of the table for one access.
class View {
public:
    // A failed wait leaves get() null and nothing to release. A failed map after the wait still
    // releases the mutex in the destructor.
    View() {
        if (g_cache.mutex == nullptr || g_cache.mapping == nullptr || !Wait(g_cache.mutex)) {
            return;
        }
        locked_ = true;
        view_ = static_cast<uint8_t*>(
            MapViewOfFile(g_cache.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kPinCacheSize));
    }
    ~View() {
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
        }
        if (locked_) {
            ReleaseMutex(g_cache.mutex);
        }
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    uint8_t* get() const { return view_; }

private:
    bool locked_ = false;
    uint8_t* view_ = nullptr;
};

uint32_t Word(const uint8_t* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

void PutWord(uint8_t* p, uint32_t w) {
    memcpy(p, &w, 4);
}

// The first entry in use for the id, or null.
uint8_t* FindEntry(uint8_t* view, const uint8_t tokenId[16]) {
    for (uint32_t i = 0; i < kPinCacheEntries; ++i) {
        uint8_t* e = view + i * kPinCacheEntrySize;
        // An entry counts only while its in-use word is nonzero, so the zeroed entries of a new
        // mapping never match.
        if (Word(e + kEntryInUse) != 0 && memcmp(e + kEntryTokenId, tokenId, 16) == 0) {
            return e;
        }
    }
    return nullptr;
}

// Example: 4..8 passes, while 8..4 and 0..21 fail. A minimum of 0 is allowed, and the nonzero
// check is left to PinCacheStore and PinBlockDecode.
bool LengthRuleValid(uint32_t minLength, uint32_t maxLength) {
    return maxLength <= kPinBlockMaxPin && minLength <= maxLength;
}

}  // namespace

void SetPinProtectResolver(void (*resolver)(HMODULE, PinProtectApi*)) {
    g_resolver = resolver != nullptr ? resolver : ResolveSystem;
}

int OpenPinCache() {
    // Repeat calls after a success or a failure return at once. Only ClosePinCache lets a failed
    // open try again.
    if (g_cache.mapping != nullptr) {
        return 1;
    }
    if (g_cache.tried) {
        return 0;
    }
    g_cache.tried = true;
    g_cache.api = {};
    HMODULE crypt32 = GetModuleHandleA("crypt32.dll");
    if (crypt32 == nullptr) {
        crypt32 = HvLoadSystemLibrary("crypt32.dll");
    }
    g_resolver(crypt32, &g_cache.api);
    if (g_cache.api.CryptProtectMemory == nullptr || g_cache.api.CryptUnprotectMemory == nullptr) {
        Refuse("PIN cache: no memory protection functions, working without the cache\n");
        return 0;
    }
    ProbeProtection();
    HvOwnerSecurity security;
    char mutexName[256], mappingName[256];
    if (security.attributes() == nullptr || !PinCacheObjectNames(mutexName, mappingName, sizeof(mutexName))) {
        Refuse("PIN cache: no security descriptor for the user, working without the cache\n");
        return 0;
    }
    HANDLE mutex = CreateMutexA(security.attributes(), FALSE, mutexName);
    // GetLastError is read straight after CreateMutexA. An existing mutex is kept only when
    // IsOwnObject accepts it.
    if (mutex == nullptr || (GetLastError() == ERROR_ALREADY_EXISTS && !security.IsOwnObject(mutex))) {
        if (mutex != nullptr) {
            CloseHandle(mutex);
        }
        Refuse("PIN cache: the mutex is not the user's own, working without the cache\n");
        return 0;
    }
    // The mutex is held while the mapping is created, checked and zeroed, so no other process's
    // View reaches it before the creator has cleared and labelled it.
    if (!Wait(mutex)) {
        CloseHandle(mutex);
        Refuse("PIN cache: the mutex cannot be taken, working without the cache\n");
        return 0;
    }
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, security.attributes(), PAGE_READWRITE, 0, kPinCacheSize, mappingName);
    bool created = mapping != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    bool usable = mapping != nullptr && (created || security.IsOwnObject(mapping));
    uint8_t* view = usable ? static_cast<uint8_t*>(
                                 MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kPinCacheSize))
                           : nullptr;
    MEMORY_BASIC_INFORMATION info = {};
    if (view != nullptr && (VirtualQuery(view, &info, sizeof(info)) == 0 || info.RegionSize < kPinCacheSize)) {
        usable = false;  // a smaller object of that name is not ours
    }
    // Only the creator zeroes and labels the mapping. An existing table keeps its entries.
    if (view != nullptr && usable && created) {
        HvSetLowIntegrityLabel(mapping);
        SecureZeroMemory(view, kPinCacheSize);
    }
    if (view != nullptr) {
        UnmapViewOfFile(view);
    }
    ReleaseMutex(mutex);
    if (view == nullptr || !usable) {
        if (mapping != nullptr) {
            CloseHandle(mapping);
        }
        CloseHandle(mutex);
        Refuse("PIN cache: the mapping is not the user's own, working without the cache\n");
        return 0;
    }
    g_cache.mutex = mutex;
    g_cache.mapping = mapping;
    return 1;
}

void ClosePinCache() {
    for (HANDLE h : {g_cache.mutex, g_cache.mapping}) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    g_cache.mutex = nullptr;
    g_cache.mapping = nullptr;
    // Clearing tried and refused lets the next OpenPinCache resolve, check and trace again.
    g_cache.api = {};
    g_cache.tried = false;
    g_cache.refused = false;
}

int PinCacheStore(const uint8_t tokenId[16], const uint8_t* pin, uint32_t length, uint32_t minLength,
                  uint32_t maxLength) {
    // A null pin with length 0 is allowed and stores an entry without a block. A pin with length 0
    // fails the test below.
    if (tokenId == nullptr || (pin == nullptr && length != 0) || !LengthRuleValid(minLength, maxLength)) {
        return 0;
    }
    bool withPin = pin != nullptr || length != 0;
    if (withPin && (length < minLength || length > maxLength || length == 0)) {
        return 0;
    }
    if (g_cache.mapping == nullptr) {
        return 0;
    }
    uint8_t block[kPinBlockSize] = {};
    // Protection runs before the mutex is taken, so the lock is never held across the crypto call.
    if (withPin && (!PinBlockEncode(tokenId, pin, length, block) ||
                    !g_cache.api.CryptProtectMemory(block, kPinBlockSize, CRYPTPROTECTMEMORY_SAME_LOGON))) {
        SecureZeroMemory(block, sizeof(block));
        return 0;
    }
    View v;
    uint8_t* view = v.get();
    if (view == nullptr) {
        SecureZeroMemory(block, sizeof(block));
        return 0;
    }
    // Slot choice: the entry already holding this id, else the highest-numbered free entry, else
    // entry 0, which is overwritten. Example: with entries 2 and 5 free, entry 5 is taken.
    uint8_t* e = FindEntry(view, tokenId);
    if (e == nullptr) {
        e = view;
        for (uint32_t i = 0; i < kPinCacheEntries; ++i) {
            if (Word(view + i * kPinCacheEntrySize + kEntryInUse) == 0) {
                e = view + i * kPinCacheEntrySize;
            }
        }
    }
    SecureZeroMemory(e, kPinCacheEntrySize);
    PutWord(e + kEntryInUse, 1);
    memcpy(e + kEntryTokenId, tokenId, 16);
    if (withPin) {
        PutWord(e + kEntryLength, kPinBlockSize);
        memcpy(e + kEntryBlock, block, kPinBlockSize);
    }
    SecureZeroMemory(block, sizeof(block));
    return 1;
}

int PinCacheLoad(const uint8_t tokenId[16], uint8_t* pin, uint32_t* length, uint32_t minLength, uint32_t maxLength) {
    if (length != nullptr) {
        *length = 0;
    }
    if (tokenId == nullptr || pin == nullptr || length == nullptr || !LengthRuleValid(minLength, maxLength) ||
        g_cache.mapping == nullptr) {
        return 0;
    }
    uint8_t block[kPinBlockSize];
    bool found = false;
    {
        View v;
        if (v.get() == nullptr) {
            return 0;
        }
        const uint8_t* e = FindEntry(v.get(), tokenId);
        // Only a length word of exactly 32 marks a block. An entry stored without a PIN, or one
        // with any other word, counts as none.
        if (e != nullptr && Word(e + kEntryLength) == kPinBlockSize) {
            memcpy(block, e + kEntryBlock, kPinBlockSize);
            found = true;
        }
    }
    // The block was copied out under the lock and is unprotected only after the view and the mutex
    // are released.
    if (found && g_cache.api.CryptUnprotectMemory(block, kPinBlockSize, CRYPTPROTECTMEMORY_SAME_LOGON)) {
        // Decode's result is ignored. A block that fails leaves *length 0, and the call still
        // returns 1 because the table was read.
        PinBlockDecode(block, tokenId, minLength, maxLength, pin, length);
    }
    SecureZeroMemory(block, sizeof(block));
    return 1;
}
