// The tools' registry reader (the installed version's text, among others):
// one value of one key, read for querying only, in the registry view the
// caller names.
#ifndef TOOLS_COMMON_REGISTRY_VALUE_H
#define TOOLS_COMMON_REGISTRY_VALUE_H

#include <windows.h>

#include <stdint.h>

// Results of ReadRegistryValue besides 0 and the registry's own errors.
enum : uint32_t {
    kRegistryValueTooSmall = 0xE0600005u,  // the caller's buffer is shorter than the reported length
    kRegistryValueBadQuery = 0xE0600007u,  // no query, no or an empty value name, no length
};

struct RegistryQuery {
    HKEY root;
    const char* subkey;
    const char* value_name;
    uint32_t view64;  // non-zero: the 64-bit registry view; else the 32-bit one
};

// Reads the value (at most 8192 bytes) with KEY_QUERY_VALUE and, on a
// 64-bit system, the view flag of the query. With n the byte count the
// registry returned, the reported length is n + 1, or 0 when n is 0. A
// null buffer stores that length and returns 0; a buffer shorter than it
// stores it and returns 0xE0600005; otherwise the reported length is
// zero-filled in the buffer, the n bytes copied and 0 returned. A failing
// open or query returns the registry's error (the key is closed on every
// path).
uint32_t ReadRegistryValue(const RegistryQuery* query, uint8_t* buffer, uint32_t* length);

// The registry calls the reader makes, so that a test can see the access
// mask it asks for. Null restores the system's.
struct RegistryCalls {
    LONG(WINAPI* open)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
    LONG(WINAPI* query)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
    LONG(WINAPI* close)(HKEY);
};
void SetRegistryCalls(const RegistryCalls* calls);

#endif
