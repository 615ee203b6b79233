/*
 * Binds a token serial to its shared block on Windows. Names are built from the serial under a
 * private namespace or Global. OpenSharedCache opens or creates the mutex and mapping, zeroes a
 * mapping it newly created and checks the view is large enough. Each accessor holds the mutex
 * through an Access guard for one call and hands the view to the byte functions.
 * ReadTokenFileCached puts the cache in front of token file reads for public objects. The
 * namespace record and prefix are process globals, filled on first use.
 */
#include <aclapi.h>
#include <stdio.h>
#include <string.h>

#include "libs/oslayer/object_security.h"
#include "legacy/services/csp_services.h"
#include "legacy/pklib/token_cache.h"

#define FILE_NAMESPACE_NAME "DV_File_Namespace_rvlt"
#define FILE_BOUNDARY_NAME "DV_File_Boundary_rvlt"

namespace {

// Filled by the first CachePrefix call and closed by CloseTokenCacheNamespace, which also empties
// g_prefix so the next call opens the namespace again.
PrivateNamespaceRecord g_namespace;
char g_prefix[64] = "";

// The prefix of the cache's names: the private namespace on systems that
// have one, else "Global" (traced once).
const char* CachePrefix() {
    PrivateNamespaceRecord& record = g_namespace;
    char* prefix = g_prefix;
    if (prefix[0] == '\0') {
        const char* p = "Global";
        if (IsVistaOrLater()) {
            snprintf(record.boundaryName, sizeof(record.boundaryName), "%s", FILE_BOUNDARY_NAME);
            snprintf(record.namespaceName, sizeof(record.namespaceName), "%s", FILE_NAMESPACE_NAME);
            // Any failure falls back to Global names; it is written to debugger output once,
            // because the prefix then stays set.
            DWORD e = OpenPrivateNamespace(&record);
            if (e == 0) {
                p = FILE_NAMESPACE_NAME;
            } else {
                char line[128];
                snprintf(line, sizeof(line), "token cache: no private namespace (error %lu), names under Global\n",
                         static_cast<unsigned long>(e));
                OutputDebugStringA(line);
            }
        }
        snprintf(prefix, sizeof(g_prefix), "%s", p);
    }
    return prefix;
}

// Accepts 1 to 31 characters from [0-9A-Za-z_-]. The n >= 31 test fails on the 32nd character, so
// a 31-character serial passes and a 32-character one does not. An empty serial fails.
bool SerialUsable(const char* serial) {
    size_t n = 0;
    for (; serial[n] != '\0'; ++n) {
        char c = serial[n];
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
        if (!ok || n >= 31) {
            return false;
        }
    }
    return n > 0;
}

// WAIT_ABANDONED still grants ownership: the previous holder ended without releasing.
bool Wait(HANDLE mutex) {
    DWORD w = WaitForSingleObject(mutex, INFINITE);
    return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

// Holds the cache mutex for one access.
class Access {
public:
    // Checks in order: null binding, then unbound view or mutex, then the wait. The destructor
    // releases only after a successful wait, so every accessor leaves the mutex's hold count as it
    // found it.
    explicit Access(TokenCacheBinding* b) : b_(b) {
        if (b_ == nullptr) {
            rv_ = kCacheBadArgument;
        } else if (b_->view == nullptr || b_->mutex == nullptr) {
            rv_ = kCacheUnbound;
        } else if (!Wait(b_->mutex)) {
            rv_ = kCacheLockFailed;
        } else {
            locked_ = true;
        }
    }
    ~Access() {
        if (locked_) {
            ReleaseMutex(b_->mutex);
        }
    }
    uint32_t rv() const { return rv_; }
    uint8_t* view() const { return b_->view; }

private:
    TokenCacheBinding* b_;
    uint32_t rv_ = 0;
    bool locked_ = false;
};

}  // namespace

void CloseTokenCacheNamespace() {
    ClosePrivateNamespaceRecord(&g_namespace);
    g_prefix[0] = '\0';
}

int TokenCacheNames(const char* serial, char* mutexName, char* mappingName, size_t size) {
    if (serial == nullptr || mutexName == nullptr || mappingName == nullptr || !SerialUsable(serial)) {
        return 0;
    }
    const char* prefix = CachePrefix();
    // snprintf returns the untruncated length, so a result of size or more means the name was cut.
    // For example, prefix Global and serial AB12 give Global\AB12Shmfile and Global\AB12Mutex.
    return snprintf(mappingName, size, "%s\\%sShmfile", prefix, serial) < static_cast<int>(size) &&
           snprintf(mutexName, size, "%s\\%sMutex", prefix, serial) < static_cast<int>(size);
}

int OpenSharedCache(TokenCacheBinding* binding, uint32_t size, const char* mutexName, const char* mappingName) {
    if (binding == nullptr || size == 0 || mutexName == nullptr || mappingName == nullptr) {
        return 0;
    }
    HvOwnerSecurity security;
    // An existing mutex is opened first. Only when none exists is one created, initially owned,
    // with the owner security.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName);
    bool owned = false;
    if (mutex == nullptr) {
        if (security.attributes() == nullptr) {
            return 0;
        }
        mutex = CreateMutexA(security.attributes(), TRUE, mutexName);
        if (mutex == nullptr) {
            return 0;
        }
        // An existing mutex (a race with another process) is not ours yet.
        owned = GetLastError() != ERROR_ALREADY_EXISTS || Wait(mutex);
    } else {
        owned = Wait(mutex);
    }
    // From here the mutex is held, so creating, checking and zeroing the mapping happen in one
    // process at a time.
    if (!owned) {
        CloseHandle(mutex);
        return 0;
    }
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, mappingName);
    bool created = false;
    // Creation is tried only when opening fails. ERROR_ALREADY_EXISTS after create means another
    // process made it first, so that mapping is neither labelled nor zeroed.
    if (mapping == nullptr && security.attributes() != nullptr) {
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, security.attributes(), PAGE_READWRITE, 0, size, mappingName);
        created = mapping != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
        if (created) {
            HvSetLowIntegrityLabel(mapping);
        }
    }
    uint8_t* view = mapping != nullptr
                        ? static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size))
                        : nullptr;
    MEMORY_BASIC_INFORMATION info = {};
    if (view != nullptr && (VirtualQuery(view, &info, sizeof(info)) == 0 || info.RegionSize < size)) {
        UnmapViewOfFile(view);  // a smaller object of that name is not ours
        view = nullptr;
    }
    // Every failure after the mutex is held releases and closes it and leaves the binding
    // unchanged.
    if (view == nullptr) {
        if (mapping != nullptr) {
            CloseHandle(mapping);
        }
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return 0;
    }
    // Only a newly created mapping is zeroed, and it is zeroed before the mutex is released, so no
    // accessor sees it half cleared.
    if (created) {
        memset(view, 0, size);
    }
    // The binding is written only on success; the mutex is released here, but its handle is kept
    // for later locks.
    binding->view = view;
    binding->mutex = mutex;
    binding->mapping = mapping;
    ReleaseMutex(mutex);
    return 1;
}

uint32_t OpenTokenSharedCache(TokenCacheBinding* binding, const char* serial) {
    if (binding == nullptr) {
        return kCacheBadArgument;
    }
    char mutexName[128], mappingName[128];
    if (!TokenCacheNames(serial, mutexName, mappingName, sizeof(mutexName)) ||
        !OpenSharedCache(binding, kCacheSize, mutexName, mappingName)) {
        return kCacheOpenFailed;
    }
    return 0;
}

// Each handle is closed only if set, and all three are reset to null, so a second close does
// nothing.
void CloseSharedCache(TokenCacheBinding* binding) {
    if (binding == nullptr) {
        return;
    }
    if (binding->view != nullptr) {
        UnmapViewOfFile(binding->view);
    }
    if (binding->mutex != nullptr) {
        CloseHandle(binding->mutex);
    }
    if (binding->mapping != nullptr) {
        CloseHandle(binding->mapping);
    }
    binding->view = nullptr;
    binding->mutex = nullptr;
    binding->mapping = nullptr;
}

uint32_t LockTokenCache(TokenCacheBinding* binding) {
    if (binding == nullptr) {
        return kCacheBadArgument;
    }
    // The mutex is re-entrant, so a caller holding it here can still call the accessors, whose
    // Access guards wait and release inside that hold.
    return binding->mutex != nullptr && Wait(binding->mutex) ? 0u : static_cast<uint32_t>(kCacheLockFailed);
}

uint32_t UnlockTokenCache(TokenCacheBinding* binding) {
    if (binding == nullptr) {
        return kCacheBadArgument;
    }
    return binding->mutex != nullptr && ReleaseMutex(binding->mutex) ? 0u : static_cast<uint32_t>(kCacheUnlockFailed);
}

uint32_t ClearTokenCache(TokenCacheBinding* binding) {
    Access a(binding);
    if (a.rv() == 0) {
        memset(a.view(), 0, kCacheSize);
    }
    return a.rv();
}

uint32_t GetCacheWord(TokenCacheBinding* binding, uint32_t offset, uint32_t* value) {
    Access a(binding);
    return a.rv() != 0 ? a.rv() : TokenCacheGetWord(a.view(), offset, value);
}

uint32_t SetCacheWord(TokenCacheBinding* binding, uint32_t offset, uint32_t value) {
    Access a(binding);
    return a.rv() != 0 ? a.rv() : TokenCacheSetWord(a.view(), offset, value);
}

uint32_t GetLoginSeen(TokenCacheBinding* binding, uint8_t* seen) {
    if (seen == nullptr) {
        return kCacheBadArgument;
    }
    Access a(binding);
    if (a.rv() == 0) {
        *seen = a.view()[kCacheLoginSeen];
    }
    return a.rv();
}

uint32_t SetLoginSeen(TokenCacheBinding* binding, uint8_t seen) {
    Access a(binding);
    if (a.rv() == 0) {
        a.view()[kCacheLoginSeen] = seen != 0 ? 1 : 0;
    }
    return a.rv();
}

uint32_t GetCachedHeader(TokenCacheBinding* binding, uint8_t header[64]) {
    if (header == nullptr) {
        return kCacheBadArgument;
    }
    Access a(binding);
    if (a.rv() == 0) {
        memcpy(header, a.view() + kCacheHeader, kCacheHeaderSize);
    }
    return a.rv();
}

uint32_t PutCachedHeader(TokenCacheBinding* binding, const uint8_t header[64]) {
    if (header == nullptr) {
        return kCacheBadArgument;
    }
    Access a(binding);
    if (a.rv() == 0) {
        memcpy(a.view() + kCacheHeader, header, kCacheHeaderSize);
    }
    return a.rv();
}

uint32_t GetCachedEntry(TokenCacheBinding* binding, uint32_t index, uint8_t entry[18]) {
    Access a(binding);
    return a.rv() != 0 ? a.rv() : TokenCacheGetEntry(a.view(), index, entry);
}

uint32_t PutCachedEntry(TokenCacheBinding* binding, uint32_t index, const uint8_t entry[18]) {
    Access a(binding);
    return a.rv() != 0 ? a.rv() : TokenCachePutEntry(a.view(), index, entry);
}

uint32_t StoreCachedValue(TokenCacheBinding* binding, uint16_t id, const uint8_t* data, uint32_t length) {
    Access a(binding);
    return a.rv() != 0 ? a.rv() : TokenCacheStore(a.view(), id, data, length);
}

uint32_t ReadCachedValue(TokenCacheBinding* binding, uint16_t id, uint8_t* buffer, uint32_t* length) {
    Access a(binding);
    return a.rv() != 0 ? a.rv() : TokenCacheRead(a.view(), id, buffer, length);
}

uint32_t DropCachedValue(TokenCacheBinding* binding, uint16_t id) {
    Access a(binding);
    return a.rv() != 0 ? a.rv() : TokenCacheDrop(a.view(), id);
}

int SetLowIntegrityLabel(HANDLE object) {
    return HvSetLowIntegrityLabel(object);
}

BOOL InitAuthUsersSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor) {
    if (descriptor == nullptr) {
        return FALSE;
    }
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &users)) {
        return FALSE;
    }
    // Sizes the ACL for one ACCESS_ALLOWED_ACE: the ACE struct already counts the first DWORD of
    // its SID, hence minus sizeof(DWORD) plus the full SID length.
    DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(users);
    PACL acl = static_cast<PACL>(LocalAlloc(LPTR, size));
    // The DACL grants GENERIC_ALL to Authenticated Users only. On success the descriptor points at
    // the LocalAlloc'd ACL until FreeAuthUsersSecurityDescriptor; on failure it is freed below.
    BOOL ok = acl != nullptr && InitializeAcl(acl, size, ACL_REVISION2) &&
              AddAccessAllowedAce(acl, ACL_REVISION2, GENERIC_ALL, users) &&
              InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE);
    FreeSid(users);
    if (!ok && acl != nullptr) {
        LocalFree(acl);
    }
    return ok;
}

void FreeAuthUsersSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    // Detaches the DACL before freeing it, so the descriptor no longer points at freed memory.
    if (descriptor != nullptr && GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && present &&
        acl != nullptr) {
        SetSecurityDescriptorDacl(descriptor, FALSE, nullptr, FALSE);
        LocalFree(acl);
    }
}

uint32_t ReadTokenFileCached(TokenCacheBinding* binding, TokenApiHandle device, uint16_t fileId, uint8_t accessA,
                             uint8_t* buffer, uint32_t length, int* fromCache) {
    // fileId 0 is refused because the cache treats id 0 as no value.
    if (buffer == nullptr || length == 0 || fileId == 0) {
        return kCacheBadArgument;
    }
    if (fromCache != nullptr) {
        *fromCache = 0;
    }
    bool bound = binding != nullptr && binding->view != nullptr;
    // Only public objects are looked up, and a cached value of another length is ignored in favour
    // of the token.
    if (bound && accessA == 0) {
        uint32_t n = length;
        if (ReadCachedValue(binding, fileId, buffer, &n) == 0 && n == length) {
            if (fromCache != nullptr) {
                *fromCache = 1;
            }
            return 0;
        }
    }
    // Selects the file by id and reads length bytes from offset 0; the first nonzero result is
    // returned.
    uint32_t rv = TokenApiSelectFile(device, 0, fileId);
    if (rv == 0) {
        rv = TokenApiReadBinary(device, buffer, 0, length);
    }
    if (rv != 0 || !bound) {
        return rv;
    }
    // Replace whatever the block held for the id (a stale or planted
    // record included); private contents are never put there.
    if (LockTokenCache(binding) == 0) {
        while (DropCachedValue(binding, fileId) == 0) {
        }
        if (accessA == 0) {
            StoreCachedValue(binding, fileId, buffer, length);
        }
        UnlockTokenCache(binding);
    }
    return 0;
}
