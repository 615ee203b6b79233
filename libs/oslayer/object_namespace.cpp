/*
 * Builds kernel-object names for the library, placing them in a private namespace when the system
 * gives one and under "Global" otherwise. Each process keeps the namespace's names and handles in
 * a small record in a page-file mapping named after its pid, reached through RecordAccess, which
 * holds the record's named mutex for one operation. OpenRecord fills that record on first use
 * through CreateObjectNamespace, MakeObjectName reads the alias from it, and CloseObjectNamespace
 * releases the handles stored there. The namespace functions come through the replaceable
 * g_resolver, and one failure to get a namespace switches the whole process to "Global" names
 * through g_fallback.
 */
#include "libs/oslayer/object_namespace.h"

#include <stdio.h>
#include <string.h>

#include "libs/oslayer/object_security.h"
#include "libs/oslayer/os_version.h"
#include "libs/oslayer/system_library.h"

namespace {

constexpr DWORD kRecordMappingSize = 1024;

int ResolveRealApi(HMODULE kernel32, NamespaceApi* api) {
    // ClosePrivateNamespace is needed only at close; the other five decide
    // whether the system has private namespaces at all.
    HvResolve(kernel32, "ClosePrivateNamespace", &api->ClosePrivateNamespace);
    return HvResolve(kernel32, "CreateBoundaryDescriptorA", &api->CreateBoundaryDescriptorA) &&
           HvResolve(kernel32, "DeleteBoundaryDescriptor", &api->DeleteBoundaryDescriptor) &&
           HvResolve(kernel32, "AddSIDToBoundaryDescriptor", &api->AddSIDToBoundaryDescriptor) &&
           HvResolve(kernel32, "CreatePrivateNamespaceA", &api->CreatePrivateNamespaceA) &&
           HvResolve(kernel32, "OpenPrivateNamespaceA", &api->OpenPrivateNamespaceA);
}

// Every resolution goes through this pointer, so a resolver set by HvSetNamespaceApiResolver also
// decides what the close functions find to call.
int (*g_resolver)(HMODULE, NamespaceApi*) = ResolveRealApi;

// Set once the system has shown it cannot give us a namespace; names then
// use "Global" for the rest of the process, as on systems before Vista.
volatile LONG g_fallback = 0;

void FormatRecordNames(char* mapping, char* mutex) {
    DWORD pid = GetCurrentProcessId();
    snprintf(mapping, 128, "Local\\Oskavel_MapFile_%lu", static_cast<unsigned long>(pid));
    snprintf(mutex, 128, "Local\\Oskavel_Mutex_%lu", static_cast<unsigned long>(pid));
}

// snprintf cuts the joined text to outSize - 1 characters and always ends it with a NUL: with
// outSize 8, "Global", "\Event" and "X" give "Global\".
void CopyTruncated(char* out, size_t outSize, const char* a, const char* b, const char* c) {
    snprintf(out, outSize, "%s%s%s", a, b, c);
}

// The record as this process wrote it. Anything else (a record another
// process planted under our pid) is reset, so no one can redirect names.
bool RecordNamesValid(const NamespaceRecord* r) {
    // Bounded by the field size, so a planted record with no terminator within its 260 bytes is
    // still compared without reading past the field.
    return strncmp(r->boundaryName, HV_BOUNDARY_NAME, sizeof(r->boundaryName)) == 0 &&
           strncmp(r->namespaceAlias, HV_NAMESPACE_ALIAS, sizeof(r->namespaceAlias)) == 0;
}

// Holds the record's mutex and view for one operation. Objects this
// process created stay open for its lifetime, keeping the record alive.
class RecordAccess {
public:
    // createIfMissing false is the close path: nothing is created, and a missing mutex or mapping
    // leaves error_ set with mapping_ null.
    RecordAccess(bool createIfMissing) {
        char mappingName[128], mutexName[128];
        FormatRecordNames(mappingName, mutexName);
        mutex_ = OpenMutexA(SYNCHRONIZE, FALSE, mutexName);
        if (mutex_ == nullptr) {
            if (!createIfMissing) {
                error_ = GetLastError();
                return;
            }
            mutex_ = CreateMutexA(nullptr, FALSE, mutexName);
            if (mutex_ == nullptr) {
                error_ = GetLastError();
                return;
            }
            createdMutex_ = true;
        }
        // The mapping is opened or created only while the mutex is held, so two threads cannot
        // both create the record. WAIT_ABANDONED still grants the mutex when an earlier holder
        // ended without releasing it.
        DWORD w = WaitForSingleObject(mutex_, INFINITE);
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
            error_ = GetLastError();
            return;
        }
        locked_ = true;
        mapping_ = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, mappingName);
        if (mapping_ == nullptr) {
            if (!createIfMissing) {
                error_ = GetLastError();
                return;
            }
            mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRecordMappingSize,
                                          mappingName);
            if (mapping_ == nullptr) {
                error_ = GetLastError();
                return;
            }
            createdMapping_ = true;
        }
        view_ = MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kRecordMappingSize);
        if (view_ == nullptr) {
            error_ = GetLastError();
        }
    }

    ~RecordAccess() {
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
        }
        if (mapping_ != nullptr && !createdMapping_) {
            CloseHandle(mapping_);
        }
        if (locked_) {
            ReleaseMutex(mutex_);
        }
        if (mutex_ != nullptr && !createdMutex_) {
            CloseHandle(mutex_);
        }
    }

    NamespaceRecord* record() { return static_cast<NamespaceRecord*>(view_); }
    DWORD error() const { return error_; }
    bool mappingMissing() const { return mapping_ == nullptr; }

private:
    HANDLE mutex_ = nullptr;
    HANDLE mapping_ = nullptr;
    void* view_ = nullptr;
    bool createdMutex_ = false;
    bool createdMapping_ = false;
    bool locked_ = false;
    DWORD error_ = 0;
};

// Like OpenNamespaceRecord, but tells a failure to reach the record apart
// from a namespace the system could not give.
HvErrorCode OpenRecord(NamespaceRecord* out, bool* namespaceFailed) {
    *namespaceFailed = false;
    // A freshly created page-file mapping starts zeroed, so its privateNamespace is 0 and the
    // namespace is built below.
    RecordAccess access(true);
    if (access.error() != 0) {
        return access.error();
    }
    NamespaceRecord* r = access.record();
    // Wiping a record with foreign names also clears its handle, so the code below builds a
    // namespace from this library's own names.
    if (r->privateNamespace != 0 && !RecordNamesValid(r)) {
        memset(r, 0, sizeof(*r));
    }
    // First call on a fresh record with g_fallback 0: the names are written and
    // CreateObjectNamespace runs; if it fails, g_fallback becomes 1 and every later call takes the
    // second branch and returns ERROR_NOT_SUPPORTED without trying again.
    if (r->privateNamespace == 0 && g_fallback == 0) {
        snprintf(r->boundaryName, sizeof(r->boundaryName), "%s", HV_BOUNDARY_NAME);
        snprintf(r->namespaceAlias, sizeof(r->namespaceAlias), "%s", HV_NAMESPACE_ALIAS);
        if (!CreateObjectNamespace(r)) {
            DWORD e = GetLastError();
            InterlockedExchange(&g_fallback, 1);
            *namespaceFailed = true;
            return e != 0 ? e : ERROR_NOT_SUPPORTED;
        }
    } else if (r->privateNamespace == 0) {
        *namespaceFailed = true;
        return ERROR_NOT_SUPPORTED;
    }
    if (out != nullptr) {
        *out = *r;
    }
    return HV_OK;
}

}  // namespace

void HvSetNamespaceApiResolver(int (*resolver)(HMODULE, NamespaceApi*)) {
    g_resolver = resolver != nullptr ? resolver : ResolveRealApi;
    InterlockedExchange(&g_fallback, 0);
}

int HvNamespaceFallbackActive() {
    return g_fallback != 0 ? 1 : 0;
}

int CreateObjectNamespace(NamespaceRecord* record) {
    // Stored even when resolution fails, so the close functions later resolve their functions from
    // the same module.
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    record->kernel32 = reinterpret_cast<uintptr_t>(kernel32);
    NamespaceApi api = {};
    if (kernel32 == nullptr || !g_resolver(kernel32, &api)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    HANDLE boundary = api.CreateBoundaryDescriptorA(record->boundaryName, 0);
    if (boundary == nullptr) {
        if (GetLastError() == 0) {
            SetLastError(ERROR_NOT_SUPPORTED);
        }
        return 0;
    }
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID authenticated = nullptr;
    // AddSIDToBoundaryDescriptor takes the handle's address because it may replace the descriptor,
    // which is why boundary is read only after this call.
    BOOL added = AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0,
                                          &authenticated) &&
                 api.AddSIDToBoundaryDescriptor(&boundary, authenticated);
    if (authenticated != nullptr) {
        FreeSid(authenticated);
    }
    if (!added) {
        DWORD e = GetLastError();
        api.DeleteBoundaryDescriptor(boundary);
        SetLastError(e);
        return 0;
    }
    record->boundary = reinterpret_cast<uintptr_t>(boundary);
    // An existing namespace with this boundary and alias is reused; only when opening fails is one
    // created, granting Authenticated Users and the Low level everything, with a handle that is
    // not inheritable.
    HANDLE ns = api.OpenPrivateNamespaceA(boundary, record->namespaceAlias);
    if (ns == nullptr) {
        HvObjectSecurity security(FALSE);
        if (security.attributes() != nullptr) {
            ns = api.CreatePrivateNamespaceA(security.attributes(), boundary, record->namespaceAlias);
        } else {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    if (ns == nullptr) {
        DWORD e = GetLastError();
        api.DeleteBoundaryDescriptor(boundary);
        record->boundary = 0;
        SetLastError(e != 0 ? e : ERROR_NOT_SUPPORTED);
        return 0;
    }
    record->privateNamespace = reinterpret_cast<uintptr_t>(ns);
    // The label's result is ignored: a namespace without it still counts as success.
    HvSetLowIntegrityLabel(ns);
    return 1;
}

HvErrorCode OpenNamespaceRecord(NamespaceRecord* out) {
    bool namespaceFailed = false;
    return OpenRecord(out, &namespaceFailed);
}

HvErrorCode CloseObjectNamespace() {
    RecordAccess access(false);
    if (access.error() != 0) {
        // ERROR_FILE_NOT_FOUND with no mapping means this process never made a record, so there is
        // nothing to close and HV_OK is returned; a missing mutex counts too, since the mapping is
        // then never tried.
        return access.mappingMissing() && access.error() == ERROR_FILE_NOT_FOUND ? HvErrorCode{HV_OK} : access.error();
    }
    NamespaceRecord* r = access.record();
    NamespaceApi api = {};
    HMODULE kernel32 = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(r->kernel32));
    if (kernel32 != nullptr) {
        g_resolver(kernel32, &api);
    }
    if (r->privateNamespace != 0 && api.ClosePrivateNamespace != nullptr) {
        api.ClosePrivateNamespace(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r->privateNamespace)), 0);
    }
    if (r->boundary != 0 && api.DeleteBoundaryDescriptor != nullptr) {
        api.DeleteBoundaryDescriptor(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r->boundary)));
    }
    // Zeroed so the next OpenRecord sees privateNamespace 0 and builds a new namespace from the
    // names still in the record.
    r->privateNamespace = 0;
    r->boundary = 0;
    return HV_OK;
}

void CloseObjectNamespaceOf(NamespaceRecord* r) {
    if (r == nullptr) {
        return;
    }
    NamespaceApi api = {};
    HMODULE kernel32 = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(r->kernel32));
    if (kernel32 != nullptr) {
        g_resolver(kernel32, &api);
    }
    if (r->privateNamespace != 0 && api.ClosePrivateNamespace != nullptr) {
        api.ClosePrivateNamespace(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r->privateNamespace)), 0);
    }
    if (r->boundary != 0 && api.DeleteBoundaryDescriptor != nullptr) {
        api.DeleteBoundaryDescriptor(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r->boundary)));
    }
    r->privateNamespace = 0;
    r->boundary = 0;
}

HvErrorCode MakeObjectName(const char* kind, const char* name, char* out, size_t outSize) {
    if (kind == nullptr || name == nullptr || out == nullptr || outSize == 0) {
        return HV_E_INVALID_PARAMETER;
    }
    // Compared unsigned, so an unrecognised version (-1) counts as new.
    if (static_cast<uint32_t>(GetOsVersionCode()) < static_cast<uint32_t>(OS_CODE_VISTA)) {
        CopyTruncated(out, outSize, "Global", kind, name);
        return HV_OK;
    }
    NamespaceRecord record;
    bool namespaceFailed = false;
    // Failing to reach the mutex or mapping is returned as the error; failing to get a namespace
    // (namespaceFailed) still yields a "Global" name with HV_OK.
    HvErrorCode st = OpenRecord(&record, &namespaceFailed);
    if (st != HV_OK) {
        if (!namespaceFailed) {
            return st;
        }
        CopyTruncated(out, outSize, "Global", kind, name);
        return HV_OK;
    }
    // MakeEventName("X") gives the alias, then "\Event", then "X".
    CopyTruncated(out, outSize, record.namespaceAlias, kind, name);
    return HV_OK;
}

HvErrorCode MakeShareMemName(const char* name, char* out, size_t outSize) {
    return MakeObjectName("\\SHARE_MEMORY_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5", name, out, outSize);
}

HvErrorCode MakeEventName(const char* name, char* out, size_t outSize) {
    return MakeObjectName("\\Event", name, out, outSize);
}

HvErrorCode MakeMutexName(const char* name, char* out, size_t outSize) {
    return MakeObjectName("\\Mutex", name, out, outSize);
}
