// Services of the older tokens' CryptoAPI provider library that its token
// library calls: the Windows version test, the private namespace helper,
// removal of a token's PIN-cache entry and the PKCS application select.
// Windows only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "libs/oslayer/object_namespace.h"
#include "legacy/services/token_api.h"

// 1 when GetVersionExA reports the NT platform with a major version above 5.
int IsVistaOrLater();

// A private namespace and the boundary it was opened through. The caller
// fills the two names; the handles stay 0 until the namespace is open.
struct PrivateNamespaceRecord {
    HANDLE boundary;
    HANDLE privateNamespace;
    HMODULE library;       // where the namespace functions came from
    uint8_t opened;
    char boundaryName[1000];
    char namespaceName[1000];
};

// Opens the namespace named in the record, creating it (with a DACL that
// grants GENERIC_ALL to Authenticated Users only) when it does not exist;
// the boundary holds the Authenticated Users SID. 0 (also when the record
// is open already), ERROR_INVALID_PARAMETER for a null record,
// ERROR_PROC_NOT_FOUND when the system lacks one of the functions (Wine),
// else the system's error. Callers then name their objects under "Global".
DWORD OpenPrivateNamespace(PrivateNamespaceRecord* record);

// Closes the namespace of a record that OpenPrivateNamespace opened and
// deletes its boundary (ClosePrivateNamespace and DeleteBoundaryDescriptor
// of the library the namespace came from); the handles are cleared. A null
// or unopened record does nothing.
void ClosePrivateNamespaceRecord(PrivateNamespaceRecord* record);

// Replaces the resolver of the namespace functions (null restores the
// system's). For tests.
void SetPrivateNamespaceResolver(void (*resolver)(HMODULE kernel32, NamespaceApi* api));

// The PIN cache shared by the provider's processes of one user: 8 entries
// of 56 bytes {u32 in use, u32 length, 16-byte token id, 32-byte protected
// block} (legacy/xc/xc_pin_cache.h).
enum : uint32_t { kPinCacheEntries = 8, kPinCacheEntrySize = 56, kPinCacheSize = 448 };
#define PIN_CACHE_MAPPING_NAME "B8C541FB-F418-4954-900E-CD9084B0461E_PIN_rvlt"
#define PIN_CACHE_MUTEX_NAME "B8C541FB-F418-4954-900E-CD9084B0461E_MUTEX_rvlt"
#define PIN_NAMESPACE_NAME "DV_PIN_Namespace_rvlt"
#define PIN_BOUNDARY_NAME "DV_PIN_Boundary_rvlt"

// The prefix of the PIN cache's names in this process: the private
// namespace, or "Global" where there is none.
const char* PinCachePrefix();

// The names of the PIN cache's mutex and mapping for this process's user:
// prefix + "\\" + the base name + "_" + the text of the user's SID. 1 when
// both fit in size bytes, 0 otherwise or when the user's SID cannot be read.
int PinCacheObjectNames(char* mutexName, char* mappingName, size_t size);

// Under the PIN cache's mutex clears the in-use word, the length and the
// PIN bytes of the first entry in use for the 16-byte token id (the id
// stays). 1 when the cache exists (matched or not), 0 when it does not,
// cannot be mapped or is not the user's own (owner and DACL read back).
int PinCacheRemove(const uint8_t tokenId[16]);

// Selects the PKCS application "DalvernPKCSV3"; the token API's result.
uint32_t SelectPkcsApplication(TokenApiHandle device);
