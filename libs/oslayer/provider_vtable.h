// The table advapi32 passes to a cryptographic service provider's
// CPAcquireContext (Windows), shared by every provider and shell of the
// system. Version 3 and later carry the provider name; a version 2 table
// ends before it.
#pragma once

#include <stddef.h>
#include <windows.h>

struct ProviderVTable {
    DWORD Version;
    FARPROC FuncVerifyImage;
    FARPROC FuncReturnhWnd;
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    LPSTR pszProvName;
};
#ifdef _WIN64
static_assert(sizeof(ProviderVTable) == 56, "provider table size");
static_assert(offsetof(ProviderVTable, dwProvType) == 24, "provider table layout");
static_assert(offsetof(ProviderVTable, pszProvName) == 48, "provider table layout");
#else
static_assert(sizeof(ProviderVTable) == 28, "provider table size");
static_assert(offsetof(ProviderVTable, dwProvType) == 12, "provider table layout");
static_assert(offsetof(ProviderVTable, pszProvName) == 24, "provider table layout");
#endif
