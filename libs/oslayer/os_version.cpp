/*
 * Works out which Windows release is running and whether the machine is 64-bit. GetOsVersionCode
 * reads platform, version and product type from GetVersionExW. It lets ntdll's
 * RtlGetNtVersionNumbers replace the major and minor numbers when ntdll reports 10, then maps the
 * result through OsVersionCodeFrom. The ntdll and kernel32 functions are looked up at run time
 * through ResolveFrom. A missing export therefore gives an error code or 0 instead of a call
 * through null.
 */
#include "libs/oslayer/os_version.h"

#include <windows.h>

#include "libs/oslayer/system_library.h"

namespace {

constexpr uint32_t kPlatformWin9x = 1;  // VER_PLATFORM_WIN32_WINDOWS
constexpr uint32_t kPlatformNt = 2;     // VER_PLATFORM_WIN32_NT
constexpr uint32_t kWorkstation = 1;    // VER_NT_WORKSTATION

template <typename Fn>
Fn ResolveFrom(const char* module, const char* name) {
    Fn fn = nullptr;
    HvResolve(GetModuleHandleA(module), name, &fn);  // ntdll and kernel32 are always mapped
    return fn;
}

}  // namespace

HvErrorCode GetNtVersionNumbers(uint32_t* major, uint32_t* minor, uint32_t* build) {
    using Fn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
    Fn fn = ResolveFrom<Fn>("ntdll.dll", "RtlGetNtVersionNumbers");
    if (fn == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    DWORD ma = 0, mi = 0, b = 0;
    fn(&ma, &mi, &b);
    if (major != nullptr) {
        *major = ma;
    }
    if (minor != nullptr) {
        *minor = mi;
    }
    // Only the low 16 bits are kept: a raw value of 0xF0004A61 comes out as 0x4A61.
    if (build != nullptr) {
        *build = b & 0xFFFFu;
    }
    return HV_OK;
}

int32_t OsVersionCodeFrom(uint32_t platformId, uint32_t major, uint32_t minor, uint32_t productType) {
    // The 9x family is keyed by version alone: only 4.0 and 4.10 are known, and product type is
    // ignored.
    if (platformId == kPlatformWin9x) {
        if (major == 4 && minor == 0) {
            return OS_CODE_WIN95;
        }
        if (major == 4 && minor == 10) {
            return OS_CODE_WIN98;
        }
        return OS_CODE_UNKNOWN;
    }
    if (platformId != kPlatformNt) {
        return OS_CODE_UNKNOWN;
    }
    // Product type only splits pairs that client and server releases share: 6.1 gives WIN7 for
    // type 1 and SERVER_2008 for any other type.
    const bool workstation = productType == kWorkstation;
    if (major == 10 && minor == 0) {
        return OS_CODE_WIN10;
    }
    if (major == 6) {
        switch (minor) {
            case 3: return OS_CODE_WIN81;
            case 2: return OS_CODE_WIN8;
            case 1: return workstation ? OS_CODE_WIN7 : OS_CODE_SERVER_2008;
            case 0: return workstation ? OS_CODE_VISTA : OS_CODE_SERVER_2008;
            default: return OS_CODE_UNKNOWN;
        }
    }
    if (major == 5) {
        switch (minor) {
            case 2: return workstation ? OS_CODE_XP : OS_CODE_SERVER_2003;
            case 1: return OS_CODE_XP;
            case 0: return OS_CODE_WIN2000;
            default: return OS_CODE_UNKNOWN;
        }
    }
    if (major == 4 && minor == 0) {
        return OS_CODE_NT4;
    }
    return OS_CODE_UNKNOWN;
}

int32_t GetOsVersionCode() {
    OSVERSIONINFOEXW vi = {};
    vi.dwOSVersionInfoSize = sizeof(vi);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&vi))) {
        return OS_CODE_UNKNOWN;
    }
#pragma GCC diagnostic pop
    uint32_t major = 0, minor = 0;
    // For example, GetVersionExW may report 6.2 while ntdll reports 10.0; the result is then
    // WIN10. If ntdll fails or reports below 10, GetVersionExW's numbers stand.
    if (GetNtVersionNumbers(&major, &minor, nullptr) == HV_OK && major == 10) {
        vi.dwMajorVersion = major;
        vi.dwMinorVersion = minor;
    }
    return OsVersionCodeFrom(vi.dwPlatformId, vi.dwMajorVersion, vi.dwMinorVersion, vi.wProductType);
}

int IsNativeOs64Bit() {
    using Fn = void(WINAPI*)(SYSTEM_INFO*);
    Fn fn = ResolveFrom<Fn>("kernel32.dll", "GetNativeSystemInfo");
    // A missing export also gives 0, so it cannot be told apart from a 32-bit machine.
    if (fn == nullptr) {
        return 0;
    }
    SYSTEM_INFO si = {};
    fn(&si);
    return (si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
            si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64) ? 1 : 0;
}
