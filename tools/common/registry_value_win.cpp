/*
 * Reads one registry value into a caller's buffer. Every read goes through the calls g_calls
 * points at; SetRegistryCalls swaps them, and null resets them to the system's. ReadRegistryValue
 * opens the key with a query-only mask, adding a view flag on 64-bit systems. It copies the value
 * into an 8192-byte local buffer, closes the key, and reports the length with one extra zero byte.
 */
#include "tools/common/registry_value.h"

#include <string.h>

#include <vector>

namespace {

const DWORD kLocalBuffer = 8192;

const RegistryCalls kSystemCalls = {RegOpenKeyExA, RegQueryValueExA, RegCloseKey};
const RegistryCalls* g_calls = &kSystemCalls;

// Whether the system itself is 64-bit (a 32-bit process on a 64-bit
// system included); GetNativeSystemInfo is looked up, as older systems
// lack it.
bool NativeSystemIs64Bit() {
    typedef void(WINAPI * GetNativeSystemInfoFn)(LPSYSTEM_INFO);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    GetNativeSystemInfoFn fn = kernel == nullptr ? nullptr
                                                 : reinterpret_cast<GetNativeSystemInfoFn>(reinterpret_cast<void*>(
                                                       GetProcAddress(kernel, "GetNativeSystemInfo")));
    // Without the function, the system is taken as 32-bit and no view flag is added.
    if (fn == nullptr) {
        return false;
    }
    SYSTEM_INFO si;
    memset(&si, 0, sizeof si);
    fn(&si);
    return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

}  // namespace

void SetRegistryCalls(const RegistryCalls* calls) { g_calls = calls != nullptr ? calls : &kSystemCalls; }

uint32_t ReadRegistryValue(const RegistryQuery* query, uint8_t* buffer, uint32_t* length) {
    if (query == nullptr || query->value_name == nullptr || query->value_name[0] == 0 || length == nullptr) {
        return kRegistryValueBadQuery;
    }
    // Querying is all the reader does: a standard user may not ask for more
    // under HKEY_LOCAL_MACHINE.
    REGSAM access = KEY_QUERY_VALUE;
    // The view flags are only added on a 64-bit system.
    if (NativeSystemIs64Bit()) {
        access |= query->view64 != 0 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    }
    HKEY key = nullptr;
    LONG rc = g_calls->open(query->root, query->subkey, 0, access, &key);
    if (rc != ERROR_SUCCESS) {
        return static_cast<uint32_t>(rc);
    }
    std::vector<uint8_t> local(kLocalBuffer, 0);
    DWORD type = REG_SZ;
    DWORD n = kLocalBuffer;
    rc = g_calls->query(key, query->value_name, nullptr, &type, local.data(), &n);
    // The key is closed before the result is checked, so a failing query still releases it.
    g_calls->close(key);
    if (rc != ERROR_SUCCESS) {
        return static_cast<uint32_t>(rc);
    }
    if (n > kLocalBuffer) {
        return ERROR_MORE_DATA;
    }
    // The extra byte is a terminating zero: a 4-byte value reports 5, gets its 4 bytes and then a
    // zero.
    const uint32_t reported = n > 0 ? n + 1 : 0;
    if (buffer == nullptr) {
        *length = reported;
        return 0;
    }
    if (*length < reported) {
        *length = reported;
        return kRegistryValueTooSmall;
    }
    memset(buffer, 0, reported);
    memcpy(buffer, local.data(), n);
    *length = reported;
    return 0;
}
