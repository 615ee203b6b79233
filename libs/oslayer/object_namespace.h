// Kernel-object naming: every named object of the library lives in one
// private namespace bounded by Authenticated Users (Vista and later), or
// under "Global" on older systems and where private namespaces are
// unavailable.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "libs/oslayer/hv_status.h"

#define HV_BOUNDARY_NAME "BOUNDARY_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5"
#define HV_NAMESPACE_ALIAS "NAMESPACE_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5"

// The per-process record of the namespace, kept at the start of a
// 1024-byte page-file mapping "Local\Oskavel_MapFile_<pid>" guarded by the
// mutex "Local\Oskavel_Mutex_<pid>".
#pragma pack(push, 4)
struct NamespaceRecord {
    uint64_t kernel32;       // module the namespace functions came from
    uint64_t boundary;       // boundary descriptor handle
    uint64_t privateNamespace;  // 0 = not opened yet
    char boundaryName[260];
    char namespaceAlias[260];
};
#pragma pack(pop)
static_assert(sizeof(NamespaceRecord) == 544, "NamespaceRecord layout");
static_assert(offsetof(NamespaceRecord, boundaryName) == 24, "NamespaceRecord layout");
static_assert(offsetof(NamespaceRecord, namespaceAlias) == 284, "NamespaceRecord layout");

// The private-namespace functions, resolved at run time because older
// systems (and Wine) lack them. Tests substitute fakes.
struct NamespaceApi {
    HANDLE(WINAPI* CreateBoundaryDescriptorA)(LPCSTR name, ULONG flags);
    VOID(WINAPI* DeleteBoundaryDescriptor)(HANDLE boundary);
    BOOL(WINAPI* AddSIDToBoundaryDescriptor)(HANDLE* boundary, PSID sid);
    HANDLE(WINAPI* CreatePrivateNamespaceA)(LPSECURITY_ATTRIBUTES sa, LPVOID boundary, LPCSTR alias);
    HANDLE(WINAPI* OpenPrivateNamespaceA)(LPVOID boundary, LPCSTR alias);
    BOOLEAN(WINAPI* ClosePrivateNamespace)(HANDLE ns, ULONG flags);
};

// Replaces the resolver (null restores the real one) and forgets any
// earlier "unavailable" verdict. For tests; not thread-safe.
void HvSetNamespaceApiResolver(int (*resolver)(HMODULE kernel32, NamespaceApi* api));

// Opens (creating on first use) this process's namespace record and the
// private namespace it describes. Copies the record out when asked.
// Returns 0 or a Win32 error.
HvErrorCode OpenNamespaceRecord(NamespaceRecord* out);

// Creates or opens the private namespace for a record holding the names.
// Returns 1 on success, 0 on failure (the last error tells why).
int CreateObjectNamespace(NamespaceRecord* record);

// Closes the private namespace and deletes the boundary descriptor.
// Returns 0 or the Win32 error of reaching the record.
HvErrorCode CloseObjectNamespace();

// The same for a record of the caller's own (one that CreateObjectNamespace
// filled); its handles are cleared. Null or an empty record does nothing.
void CloseObjectNamespaceOf(NamespaceRecord* record);

// 1 when named objects fell back to "Global" naming although the system
// would use a private namespace (the namespace functions are missing or
// failed), else 0.
int HvNamespaceFallbackActive();

// out = prefix + kind + name, cut to outSize - 1 characters. The prefix is
// "Global" before Vista or when private namespaces are unavailable, else
// the namespace alias. Returns 0 or the error of opening the record.
HvErrorCode MakeObjectName(const char* kind, const char* name, char* out, size_t outSize);
HvErrorCode MakeShareMemName(const char* name, char* out, size_t outSize);
HvErrorCode MakeEventName(const char* name, char* out, size_t outSize);
HvErrorCode MakeMutexName(const char* name, char* out, size_t outSize);
