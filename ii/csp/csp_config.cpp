#include "ii/csp/csp_config.h"

#include <string.h>

#include "libs/config/settings.h"
#include "libs/oslayer/logger.h"
#include "libs/oslayer/sync.h"

namespace csp {

namespace {

CspConfig g_config = {0, {0}, 20, 6, 0};
HANDLE g_mutex = nullptr;
volatile LONG g_holds = 0;

bool NativeOs64Bit() {
    SYSTEM_INFO si;
    GetNativeSystemInfo(&si);
    return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

}  // namespace

REGSAM CspAccessMask(bool all_access, bool view64) {
    REGSAM sam = all_access ? KEY_ALL_ACCESS : KEY_READ;
    if (NativeOs64Bit()) {
        sam |= view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    }
    return sam;
}

void CspReadConfig(CspConfig* out) {
    if (out == nullptr) {
        return;
    }
    memset(out, 0, sizeof *out);
    out->max_pin_len = 20;
    out->min_pin_len = 6;
    uint32_t v = 0;
    if (ConfigReadDword("LogLevel", &v) == 1) {
        out->log_level = v;
    }
    ConfigReadTextCut("LogPath", out->log_path, sizeof out->log_path);
    // The bank's value lives in the 32-bit view on a 64-bit system, whatever
    // the bitness of the process reading it.
    REGSAM view = CspAccessMask(false, false) & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    v = 0;
    if (ConfigReadDwordAt(CSP_CONFIG_BANK_KEY, static_cast<uint32_t>(view), "VTM", &v) == 1) {
        out->vtm = v;
    }
}

const CspConfig& CspConfigRecord() {
    return g_config;
}

DWORD CspModuleAttach() {
    CspReadConfig(&g_config);
    if (g_mutex != nullptr) {
        return 0;
    }
    // Unnamed: the lock serialises this process's entry points only.
    HANDLE m = nullptr;
    HvErrorCode rc = HvMutexCreate(nullptr, &m);
    if (rc != 0 || m == nullptr) {
        return rc != 0 ? static_cast<DWORD>(rc) : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    g_mutex = m;
    g_holds = 0;
    return 0;
}

void CspModuleDetach() {
    if (g_mutex != nullptr) {
        CloseHandle(g_mutex);
        g_mutex = nullptr;
    }
    g_holds = 0;
}

DWORD CspLock() {
    if (g_mutex == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    DWORD w = WaitForSingleObject(g_mutex, INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        DWORD err = GetLastError();
        return err != 0 ? err : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    LONG holds;
    if (w == WAIT_ABANDONED) {
        // Its holder ended without giving it back: the system released every
        // hold of that thread, so this is now the only one.
        InterlockedExchange(&g_holds, 1);
        holds = 1;
    } else {
        holds = InterlockedIncrement(&g_holds);
    }
    LogPrintf(LOG_LEVEL_TRACE, __FILE__, __LINE__, "csplock %ld", static_cast<long>(holds));
    return 0;
}

void CspUnlock() {
    // Nothing to give back at a count of 0, and a thread that does not own
    // the mutex (its release fails) changes nothing either.
    if (g_mutex == nullptr || g_holds <= 0 || !ReleaseMutex(g_mutex)) {
        return;
    }
    LONG holds = InterlockedDecrement(&g_holds);
    LogPrintf(LOG_LEVEL_TRACE, __FILE__, __LINE__, "cspunlock %ld", static_cast<long>(holds));
}

uint32_t CspLockHolds() {
    return static_cast<uint32_t>(g_holds);
}

}  // namespace csp
