// Kindel, the registry-configured provider shell: registered under a real
// provider's name, it finds that provider's library under the name's own
// provider key (value "CSPName", an absolute path), loads it for each
// context and hands every call to the library's X_CP* twins with the inner
// provider's handle in place of its own.
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include "shells/shell_entry.h"

namespace {

constexpr char kProviderKeyPrefix[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
// A registry key name is at most 255 characters.
constexpr size_t kKeyNameChars = sizeof kProviderKeyPrefix - 1 + 255 + 1;
// The inner library's path, terminator included, before and after the
// environment strings are expanded.
constexpr DWORD kPathChars = 256;
constexpr char kVersionMessage[] = "pVTable->Version must be at least 3";

// One context: the inner library's entry points, the reference this
// context holds on the library, and the inner provider's handle. Live
// contexts are kept in a list; a handle is used only when it is found
// there.
struct ShellProvContext {
    ShellEntryTable inner;
    HMODULE module;
    HCRYPTPROV innerProv;
    ShellProvContext* next;
};

SRWLOCK g_liveLock = SRWLOCK_INIT;
ShellProvContext* g_live = nullptr;

class SharedLock {
public:
    SharedLock() { AcquireSRWLockShared(&g_liveLock); }
    ~SharedLock() { ReleaseSRWLockShared(&g_liveLock); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;
};

class ExclusiveLock {
public:
    ExclusiveLock() { AcquireSRWLockExclusive(&g_liveLock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&g_liveLock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
};

void AddLive(ShellProvContext* ctx) {
    ExclusiveLock lock;
    ctx->next = g_live;
    g_live = ctx;
}

// Takes ctx out of the live list; false when it is not there.
bool RemoveLive(const ShellProvContext* ctx) {
    ExclusiveLock lock;
    for (ShellProvContext** at = &g_live; *at != nullptr; at = &(*at)->next) {
        if (*at == ctx) {
            *at = ctx->next;
            return true;
        }
    }
    return false;
}

// The live context a handle names, or null (nothing at the handle's
// address is read before it is found in the list).
ShellProvContext* FindLive(HCRYPTPROV handle) {
    SharedLock lock;
    for (ShellProvContext* c = g_live; c != nullptr; c = c->next) {
        if (reinterpret_cast<HCRYPTPROV>(c) == handle) {
            return c;
        }
    }
    return nullptr;
}

// Drops a context that is not (or no longer) live: its library reference,
// then its memory. The thread's last error is kept.
void FreeContext(ShellProvContext* ctx) {
    const DWORD err = GetLastError();
    if (ctx->module != nullptr) {
        FreeLibrary(ctx->module);
    }
    SecureZeroMemory(ctx, sizeof *ctx);
    HeapFree(GetProcessHeap(), 0, ctx);
    SetLastError(err);
}

// A path the loader takes as it stands: a drive letter, a colon and a
// backslash, or two backslashes (a UNC or device path).
bool IsAbsolutePath(const wchar_t* path) {
    const wchar_t c = path[0];
    const bool drive = ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) && path[1] == L':' && path[2] == L'\\';
    const bool unc = path[0] == L'\\' && path[1] == L'\\' && path[2] != 0;
    return drive || unc;
}

// Reads the inner library's path from the provider key of provName into
// path (kPathChars). 0 on success, else the acquire's last error:
// NTE_PROV_TYPE_ENTRY_BAD when the key or the value is missing, the
// registry's own error when it cannot be read, NTE_PROVIDER_DLL_FAIL for a
// value that is not a string, does not fit or is not an absolute path.
DWORD ReadInnerPath(const char* provName, wchar_t* path) {
    char keyName[kKeyNameChars];
    const int n = snprintf(keyName, sizeof keyName, "%s%s", kProviderKeyPrefix, provName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof keyName) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        return rc == ERROR_FILE_NOT_FOUND ? static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD) : static_cast<DWORD>(rc);
    }
    // One character more than a fitting value needs, so that a value that
    // fills the buffer without its terminator is seen.
    wchar_t raw[kPathChars + 1] = {};
    DWORD type = 0;
    DWORD bytes = sizeof raw - sizeof raw[0];
    rc = RegQueryValueExW(key, L"CSPName", nullptr, &type, reinterpret_cast<BYTE*>(raw), &bytes);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD);
    }
    if (rc == ERROR_MORE_DATA) {
        return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    }
    if (rc != ERROR_SUCCESS) {
        return static_cast<DWORD>(rc);
    }
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || bytes % sizeof(wchar_t) != 0) {
        return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    }
    const size_t chars = bytes / sizeof(wchar_t);
    const size_t len = wcsnlen(raw, chars);
    if (len == 0 || len >= kPathChars) {
        return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    }
    raw[len] = 0;
    // Expanded like the provider's own image path.
    const DWORD needed = ExpandEnvironmentStringsW(raw, path, kPathChars);
    if (needed == 0 || needed > kPathChars || !IsAbsolutePath(path)) {
        path[0] = 0;
        return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    }
    return 0;
}

}  // namespace

extern "C" {

BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, ShellVTableProvStruc* pVTable) {
    if (phProv == nullptr || pVTable == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phProv = 0;
    // A table below version 3 ends before the provider name.
    if (pVTable->Version < 3) {
        if ((dwFlags & CRYPT_SILENT) == 0) {
            MessageBoxA(nullptr, kVersionMessage, nullptr, MB_OK);
        }
        SetLastError(static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
        return FALSE;
    }
    if (pVTable->pszProvName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    wchar_t path[kPathChars] = {};
    const DWORD err = ReadInnerPath(pVTable->pszProvName, path);
    if (err != 0) {
        SetLastError(err);
        return FALSE;
    }
    auto* ctx = static_cast<ShellProvContext*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ShellProvContext)));
    if (ctx == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The inner library's own imports come from its folder.
    ctx->module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (ctx->module == nullptr) {
        FreeContext(ctx);
        SetLastError(ERROR_FILE_INVALID);
        return FALSE;
    }
    if (!ShellBindEntryPoints(ctx->module, "X_CP", &ctx->inner)) {
        FreeContext(ctx);
        SetLastError(static_cast<DWORD>(TYPE_E_DLLFUNCTIONNOTFOUND));
        return FALSE;
    }
    if (!ctx->inner.AcquireContext(&ctx->innerProv, szContainer, dwFlags, pVTable)) {
        FreeContext(ctx);
        return FALSE;
    }
    // A deleted key set leaves no context behind: advapi32 never releases
    // the handle of a deletion.
    if ((dwFlags & CRYPT_DELETEKEYSET) != 0) {
        FreeContext(ctx);
        return TRUE;
    }
    AddLive(ctx);
    *phProv = reinterpret_cast<HCRYPTPROV>(ctx);
    return TRUE;
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    ShellProvContext* ctx = FindLive(hProv);
    if (ctx == nullptr) {
        SetLastError(static_cast<DWORD>(NTE_BAD_UID));
        return FALSE;
    }
    // A failed inner release keeps the context and its library reference:
    // the II provider keeps its own context on a flags failure, so the
    // handle stays good for a second release. Behind an inner provider that
    // frees its context even then (the older-token provider fails a
    // release with flags after freeing it), this context holds a dead
    // inner handle and the library until the process ends.
    if (!ctx->inner.ReleaseContext(ctx->innerProv, dwFlags)) {
        return FALSE;
    }
    if (RemoveLive(ctx)) {
        FreeContext(ctx);
    }
    return TRUE;
}

// The other entry points: the inner provider's handle in place of ours,
// every other argument, the result and the last error as they are.
#define KINDEL_FORWARD(name, params, args)                          \
    BOOL WINAPI CP##name(HCRYPTPROV hProv, SHELL_LIST params) {     \
        const ShellProvContext* ctx = FindLive(hProv);              \
        if (ctx == nullptr) {                                       \
            SetLastError(static_cast<DWORD>(NTE_BAD_UID));          \
            return FALSE;                                           \
        }                                                           \
        return ctx->inner.name(ctx->innerProv, SHELL_LIST args);    \
    }
SHELL_CP_ENTRY_POINTS(KINDEL_FORWARD)
#undef KINDEL_FORWARD

// Answers 0 and does nothing else.
DWORD WINAPI Test() {
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

}  // extern "C"
