// Operating-system version tests.
#pragma once

#include <stdint.h>

#include "libs/oslayer/hv_status.h"

// Version codes returned by GetOsVersionCode.
enum : int32_t {
    OS_CODE_WIN10 = 4096,
    OS_CODE_WIN81 = 1539,
    OS_CODE_WIN8 = 1032,
    OS_CODE_WIN7 = 1031,
    OS_CODE_VISTA = 549,
    OS_CODE_SERVER_2008 = 296,
    OS_CODE_SERVER_2003 = 291,
    OS_CODE_XP = 289,
    OS_CODE_WIN2000 = 288,
    OS_CODE_NT4 = 260,
    OS_CODE_WIN95 = 149,
    OS_CODE_WIN98 = 152,
    OS_CODE_UNKNOWN = -1,
};

// Major, minor and the low 16 bits of the build number from ntdll's
// RtlGetNtVersionNumbers, which unlike GetVersionEx is not shimmed for the
// calling program. Each output is optional. Returns 0, or
// HV_E_INVALID_PARAMETER when ntdll or the function is missing.
HvErrorCode GetNtVersionNumbers(uint32_t* major, uint32_t* minor, uint32_t* build);

// The code of the table above for this machine. Windows 10 reported by
// ntdll wins over an older version reported by GetVersionExW.
int32_t GetOsVersionCode();

// The table itself: platformId, major, minor and productType as in
// OSVERSIONINFOEXW (productType 1 = workstation).
int32_t OsVersionCodeFrom(uint32_t platformId, uint32_t major, uint32_t minor, uint32_t productType);

// 1 when the machine's native processor architecture is AMD64 or IA64
// (also for a 32-bit process under WOW64), else 0.
int IsNativeOs64Bit();
