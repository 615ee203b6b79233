/*
 * Keeps one process-wide handle to the named device mutex and a count of this process's holds.
 * OpenDevShareMutex must succeed first. The lock calls wait through Take and raise the count.
 * qntDevUnlock lowers the count before releasing, and CloseDevShareMutex drops both the handle and
 * the count.
 */
#include "ii/slot/device/dev_lock.h"

#include <windows.h>

#include "libs/oslayer/object_security.h"
#include "ii/slot/device/slot_names.h"
#include "libs/oslayer/slot_trace.h"

namespace {
HANDLE volatile g_mutex = nullptr;
volatile LONG g_holds = 0;

// WAIT_ABANDONED still leaves this thread owning the mutex, so it counts as taken. A time-out
// returns 258 itself, since only a failed wait sets GetLastError.
uint32_t Take(DWORD timeout) {
    HANDLE m = g_mutex;
    if (m == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    DWORD w = WaitForSingleObject(m, timeout);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
        InterlockedIncrement(&g_holds);
        return 0;
    }
    uint32_t err = w == WAIT_TIMEOUT ? static_cast<uint32_t>(WAIT_TIMEOUT) : GetLastError();
    SLOT_TRACE("qntDevLock error: 0x%08x", err);
    return err;
}
}  // namespace

extern "C" uint32_t OpenDevShareMutex(void) {
    if (g_mutex != nullptr) {
        return 0;
    }
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, II_DEV_SHARE_MUTEX_FULL_NAME);
    if (h == nullptr) {
        HvObjectSecurity security(TRUE);
        if (security.attributes() == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        // Cleared so the ERROR_ALREADY_EXISTS test reads this call's result, and so a failure with
        // no code maps to 6.
        SetLastError(0);
        h = CreateMutexA(security.attributes(), FALSE, II_DEV_SHARE_MUTEX_FULL_NAME);
        if (h == nullptr) {
            DWORD st = GetLastError();
            SLOT_TRACE("OpenDevShareMutex failed: 0x%08x", static_cast<unsigned>(st));
            return st != 0 ? st : static_cast<uint32_t>(ERROR_INVALID_HANDLE);
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            HvSetLowIntegrityLabel(h);
        }
    }
    // A handle that another thread published first wins; this one is closed and 0 is still
    // returned.
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_mutex), h, nullptr) != nullptr) {
        CloseHandle(h);
    }
    return 0;
}

extern "C" void CloseDevShareMutex(void) {
    HANDLE h = reinterpret_cast<HANDLE>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_mutex), nullptr));
    if (h != nullptr) {
        CloseHandle(h);
    }
    InterlockedExchange(&g_holds, 0);
}

extern "C" uint32_t qntDevLock(void) { return Take(INFINITE); }

extern "C" uint32_t qntDevLockTimeout(uint32_t timeout_ms) { return Take(timeout_ms); }

extern "C" uint32_t qntDevUnlock(void) {
    // Going from 0 to -1 means no hold was counted, so the count goes back to 0 and nothing is
    // released.
    if (InterlockedDecrement(&g_holds) < 0) {
        InterlockedExchange(&g_holds, 0);
        SLOT_TRACE("devunlock");
        return 0;
    }
    if (!ReleaseMutex(g_mutex)) {
        uint32_t err = GetLastError();
        // The release failed, so the hold still stands and is counted again.
        InterlockedIncrement(&g_holds);
        SLOT_TRACE("qntDevUnlock error: 0x%08x", err);
        return err;
    }
    return 0;
}

extern "C" int32_t qntDevHoldCount(void) { return g_holds; }
