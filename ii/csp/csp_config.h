// The provider's process-wide services below the entry points: the
// configuration record read at load, and the provider lock that every
// entry point and the polling thread take first (before the device lock).
#ifndef II_CSP_CSP_CONFIG_H
#define II_CSP_CSP_CONFIG_H

#include <windows.h>

#include <stdint.h>

namespace csp {

// HKLM subkeys and values of the record.
#define CSP_CONFIG_KEY "SOFTWARE\\HalvoQEV"
#define CSP_CONFIG_BANK_KEY "SOFTWARE\\QEVebank(Man)"

struct CspConfig {
    uint32_t log_level;      // "LogLevel", 0 when missing
    char log_path[100];      // "LogPath", always terminated, "" when missing
    uint32_t max_pin_len;    // fixed: 20
    uint32_t min_pin_len;    // fixed: 6
    uint32_t vtm;            // "VTM" in the 32-bit view, 0 when missing
};

// The registry access for a key: KEY_ALL_ACCESS or KEY_READ, and on a
// 64-bit system also the view bit (the 64-bit view when view64, else the
// 32-bit view).
REGSAM CspAccessMask(bool all_access, bool view64);

// Fills the record with its defaults and then with what the registry holds.
void CspReadConfig(CspConfig* out);

// The record read at load (defaults before CspModuleAttach).
const CspConfig& CspConfigRecord();

// Load: reads the record and creates the provider lock (a second call
// keeps the lock it has). 0, or the system's error (the load then fails).
DWORD CspModuleAttach();
// Unload: closes the provider lock. Nobody may hold or wait for it.
void CspModuleDetach();

// Takes the provider lock, waiting as long as it takes; a lock left by a
// thread that ended while holding it counts as taken. 0 or the error.
// The lock is recursive per thread; the hold count is process-wide.
DWORD CspLock();
// Gives the lock back; with a hold count of 0 nothing is released.
void CspUnlock();
// The process-wide hold count (for the tests).
uint32_t CspLockHolds();

}  // namespace csp

#endif
