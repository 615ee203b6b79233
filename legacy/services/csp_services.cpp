/*
 * Opens and closes private object namespaces through kernel32 functions looked up at run time, and
 * names the PIN cache's per-user mutex and file mapping. A replaceable resolver fills a
 * NamespaceApi table; OpenPrivateNamespace uses it to build a boundary holding the Authenticated
 * Users SID, then opens or creates the namespace, and ClosePrivateNamespaceRecord undoes both. The
 * PIN cache prefix is settled once per process: the namespace's name when it opens on NT 6 or
 * later, else "Global". PinCacheRemove clears one token's entry in the shared mapping under its
 * mutex.
 */
#include "legacy/services/csp_services.h"

#include <stdio.h>
#include <string.h>

#include <sddl.h>

#include "libs/oslayer/object_security.h"
#include "libs/oslayer/system_library.h"

namespace {

void ResolveSystem(HMODULE kernel32, NamespaceApi* api) {
    HvResolve(kernel32, "CreateBoundaryDescriptorA", &api->CreateBoundaryDescriptorA);
    HvResolve(kernel32, "DeleteBoundaryDescriptor", &api->DeleteBoundaryDescriptor);
    HvResolve(kernel32, "AddSIDToBoundaryDescriptor", &api->AddSIDToBoundaryDescriptor);
    HvResolve(kernel32, "CreatePrivateNamespaceA", &api->CreatePrivateNamespaceA);
    HvResolve(kernel32, "OpenPrivateNamespaceA", &api->OpenPrivateNamespaceA);
    HvResolve(kernel32, "ClosePrivateNamespace", &api->ClosePrivateNamespace);
}

// Open and close both resolve through this pointer, so a resolver set by
// SetPrivateNamespaceResolver governs both.
void (*g_resolver)(HMODULE, NamespaceApi*) = ResolveSystem;

// A failure that sets no last error still answers the nonzero fallback.
DWORD LastErrorOr(DWORD fallback) {
    DWORD e = GetLastError();
    return e != 0 ? e : fallback;
}

}  // namespace

int IsVistaOrLater() {
    OSVERSIONINFOA v = {};
    v.dwOSVersionInfoSize = sizeof(v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExA(&v)) {
        return 0;
    }
#pragma GCC diagnostic pop
    // NT with major version 6 or above: 6.1 gives 1, 5.1 gives 0, and a failed query 0.
    return v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion > 5 ? 1 : 0;
}

void SetPrivateNamespaceResolver(void (*resolver)(HMODULE, NamespaceApi*)) {
    g_resolver = resolver != nullptr ? resolver : ResolveSystem;
}

DWORD OpenPrivateNamespace(PrivateNamespaceRecord* record) {
    if (record == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (record->boundary != nullptr && record->privateNamespace != nullptr) {
        return 0;
    }
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    NamespaceApi api = {};
    if (kernel32 != nullptr) {
        g_resolver(kernel32, &api);
    }
    // The cleanup functions are optional; without them cleanup is skipped.
    if (api.CreateBoundaryDescriptorA == nullptr || api.AddSIDToBoundaryDescriptor == nullptr ||
        api.CreatePrivateNamespaceA == nullptr || api.OpenPrivateNamespaceA == nullptr) {
        return ERROR_PROC_NOT_FOUND;
    }
    record->library = kernel32;
    SetLastError(0);
    HANDLE boundary = api.CreateBoundaryDescriptorA(record->boundaryName, 0);
    if (boundary == nullptr) {
        return LastErrorOr(ERROR_NOT_SUPPORTED);
    }
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    // AddSIDToBoundaryDescriptor takes the boundary by address; on either failure the SID and
    // boundary are both released.
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &users) ||
        !api.AddSIDToBoundaryDescriptor(&boundary, users)) {
        DWORD e = LastErrorOr(ERROR_INVALID_SID);
        if (users != nullptr) {
            FreeSid(users);
        }
        if (api.DeleteBoundaryDescriptor != nullptr) {
            api.DeleteBoundaryDescriptor(boundary);
        }
        return e;
    }
    // An existing namespace under this boundary and name is opened first; only when none opens is
    // one created.
    HANDLE ns = api.OpenPrivateNamespaceA(boundary, record->namespaceName);
    DWORD e = 0;
    if (ns == nullptr) {
        // Authenticated Users, GENERIC_ALL, nothing else.
        DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(users);
        PACL acl = static_cast<PACL>(LocalAlloc(LPTR, size));
        SECURITY_DESCRIPTOR sd;
        SECURITY_ATTRIBUTES sa = {sizeof(sa), &sd, FALSE};
        if (acl != nullptr && InitializeAcl(acl, size, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, users) &&
            InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) {
            SetLastError(0);
            ns = api.CreatePrivateNamespaceA(&sa, boundary, record->namespaceName);
        }
        // With no code set, including after a failed ACL setup that set none, the answer is
        // ERROR_ACCESS_DENIED.
        e = ns == nullptr ? LastErrorOr(ERROR_ACCESS_DENIED) : 0;
        if (acl != nullptr) {
            LocalFree(acl);
        }
    }
    FreeSid(users);
    if (ns == nullptr) {
        if (api.DeleteBoundaryDescriptor != nullptr) {
            api.DeleteBoundaryDescriptor(boundary);
        }
        return e;
    }
    record->boundary = boundary;
    record->privateNamespace = ns;
    record->opened = 1;
    return 0;
}

// Does nothing without an open namespace; flag 0 closes the handle without destroying the
// namespace.
void ClosePrivateNamespaceRecord(PrivateNamespaceRecord* record) {
    if (record == nullptr || record->privateNamespace == nullptr) {
        return;
    }
    NamespaceApi api = {};
    if (record->library != nullptr) {
        g_resolver(record->library, &api);
    }
    if (api.ClosePrivateNamespace != nullptr) {
        api.ClosePrivateNamespace(record->privateNamespace, 0);
    }
    if (record->boundary != nullptr && api.DeleteBoundaryDescriptor != nullptr) {
        api.DeleteBoundaryDescriptor(record->boundary);
    }
    record->privateNamespace = nullptr;
    record->boundary = nullptr;
    record->opened = 0;
}

namespace {

PrivateNamespaceRecord g_pinNamespace;
char g_pinPrefix[64] = "";
INIT_ONCE g_pinPrefixOnce = INIT_ONCE_STATIC_INIT;

// Answers TRUE even when the namespace fails to open, so the "Global" fallback holds for the
// process and the open is not retried.
BOOL CALLBACK SetUpPinCachePrefix(PINIT_ONCE, PVOID, PVOID*) {
    const char* p = "Global";
    if (IsVistaOrLater()) {
        snprintf(g_pinNamespace.boundaryName, sizeof(g_pinNamespace.boundaryName), "%s", PIN_BOUNDARY_NAME);
        snprintf(g_pinNamespace.namespaceName, sizeof(g_pinNamespace.namespaceName), "%s", PIN_NAMESPACE_NAME);
        if (OpenPrivateNamespace(&g_pinNamespace) == 0) {
            p = PIN_NAMESPACE_NAME;
        }
    }
    snprintf(g_pinPrefix, sizeof(g_pinPrefix), "%s", p);
    return TRUE;
}

}  // namespace

// Set up once per process: the module's device-watcher thread and the XC
// callers reach it at the same time, and two first users would each open
// the namespace (one handle lost) and write the prefix together.
const char* PinCachePrefix() {
    // Later callers wait for the first setup to finish, then all read the same prefix.
    InitOnceExecuteOnce(&g_pinPrefixOnce, SetUpPinCachePrefix, nullptr, nullptr);
    return g_pinPrefix;
}

// Names are prefix\name_SID with the string of the SID that HvOwnerSecurity gives, one mutex and
// mapping per user; 0 when the SID cannot be read or either name is truncated.
int PinCacheObjectNames(char* mutexName, char* mappingName, size_t size) {
    if (mutexName == nullptr || mappingName == nullptr || size == 0) {
        return 0;
    }
    HvOwnerSecurity security;
    char* sid = nullptr;
    if (security.user() == nullptr || !ConvertSidToStringSidA(security.user(), &sid)) {
        return 0;
    }
    const char* prefix = PinCachePrefix();
    int n1 = snprintf(mutexName, size, "%s\\%s_%s", prefix, PIN_CACHE_MUTEX_NAME, sid);
    int n2 = snprintf(mappingName, size, "%s\\%s_%s", prefix, PIN_CACHE_MAPPING_NAME, sid);
    LocalFree(sid);
    return n1 > 0 && n2 > 0 && static_cast<size_t>(n1) < size && static_cast<size_t>(n2) < size ? 1 : 0;
}

int PinCacheRemove(const uint8_t tokenId[16]) {
    char mutexName[256], mappingName[256];
    if (tokenId == nullptr || !PinCacheObjectNames(mutexName, mappingName, sizeof(mutexName))) {
        return 0;
    }
    // Only existing objects are opened, never created, and they are used only when IsOwnObject
    // accepts both.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE, mutexName);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, mappingName);
    HvOwnerSecurity security;
    int result = 0;
    if (mutex != nullptr && mapping != nullptr && security.IsOwnObject(mutex) && security.IsOwnObject(mapping)) {
        DWORD w = WaitForSingleObject(mutex, INFINITE);
        // WAIT_ABANDONED also grants ownership, so a holder that exited without releasing does not
        // block the cache.
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
            uint8_t* view = static_cast<uint8_t*>(
                MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kPinCacheSize));
            if (view != nullptr) {
                // Entries are kPinCacheEntrySize apart; each has a 4-byte in-use word at 0 and the
                // 16-byte token id at 8.
                for (uint32_t i = 0; i < kPinCacheEntries; ++i) {
                    uint8_t* e = view + i * kPinCacheEntrySize;
                    uint32_t inUse;
                    memcpy(&inUse, e, 4);
                    if (inUse != 0 && memcmp(e + 8, tokenId, 16) == 0) {
                        // The first 8 bytes and 32 bytes from offset 24 are wiped; only the first
                        // matching entry is cleared.
                        SecureZeroMemory(e, 8);
                        SecureZeroMemory(e + 24, 32);
                        break;
                    }
                }
                UnmapViewOfFile(view);
                result = 1;
            }
            ReleaseMutex(mutex);
        }
    }
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    if (mapping != nullptr) {
        CloseHandle(mapping);
    }
    return result;
}
