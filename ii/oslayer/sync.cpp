/*
 * Wraps Win32 mutexes, events and threads in calls that return a status. Names go through
 * MakeMutexName or MakeEventName. Named objects are created with HvObjectSecurity's inheritable
 * attributes and get the low-integrity label only when this call created them, so an object that
 * already exists keeps its security. A thread is tracked by a heap record that is passed to the
 * thread procedure. HvThreadStop sets the record's state field, which the thread is expected to
 * poll before returning.
 */
#include "ii/oslayer/sync.h"

#include <string.h>

#include "ii/oslayer/object_namespace.h"
#include "ii/oslayer/object_security.h"

namespace {

// Turns a zero last error into fallback, so a failed call that left no error code still returns a
// non-zero status.
HvErrorCode LastErrorOr(HvErrorCode fallback) {
    DWORD e = GetLastError();
    return e != 0 ? e : fallback;
}

}  // namespace

HvErrorCode HvMutexCreate(const char* name, HANDLE* out) {
    if (out == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    *out = nullptr;
    // An unnamed mutex cannot be shared by name, so it gets default security and no label.
    if (name == nullptr) {
        HANDLE h = CreateMutexA(nullptr, FALSE, nullptr);
        if (h == nullptr) {
            return LastErrorOr(HV_E_NO_MEMORY);
        }
        *out = h;
        return HV_OK;
    }
    char full[260];
    HvErrorCode st = MakeMutexName(name, full, sizeof(full));
    if (st != HV_OK) {
        return st;
    }
    HvObjectSecurity security(TRUE);
    if (security.attributes() == nullptr) {
        return HV_E_NO_MEMORY;
    }
    // Clears the last error so that the ERROR_ALREADY_EXISTS test below reflects only this
    // CreateMutexA call.
    SetLastError(0);
    HANDLE h = CreateMutexA(security.attributes(), FALSE, full);
    if (h == nullptr) {
        return LastErrorOr(HV_E_NO_MEMORY);
    }
    // Only a mutex this call created is labelled; an existing one keeps the label its creator set.
    // A failed label is ignored.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        HvSetLowIntegrityLabel(h);
    }
    *out = h;
    return HV_OK;
}

HvErrorCode HvMutexOpen(const char* name, HANDLE* out) {
    if (name == nullptr || out == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    *out = nullptr;
    char full[260];
    HvErrorCode st = MakeMutexName(name, full, sizeof(full));
    if (st != HV_OK) {
        return st;
    }
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, full);
    if (h == nullptr) {
        return LastErrorOr(ERROR_FILE_NOT_FOUND);
    }
    *out = h;
    return HV_OK;
}

HvErrorCode HvMutexWait(HANDLE mutex, uint32_t milliseconds) {
    if (mutex == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    DWORD w = WaitForSingleObject(mutex, milliseconds);
    return (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ? HV_OK : HV_E_WAIT_FAILED;
}

HvErrorCode HvMutexRelease(HANDLE mutex) {
    if (mutex == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    return ReleaseMutex(mutex) ? HV_OK : LastErrorOr(HV_E_WAIT_FAILED);
}

HvErrorCode HvMutexDestroy(HANDLE mutex) {
    return HvHandleClose(mutex);
}

HvErrorCode HvEventCreate(const char* name, HANDLE* out) {
    if (out == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    *out = nullptr;
    // Event names use a 256-byte buffer and mutex names a 260-byte one; each Make*Name call is
    // given the size of its own buffer.
    char full[256];
    if (name != nullptr) {
        HvErrorCode st = MakeEventName(name, full, sizeof(full));
        if (st != HV_OK) {
            return st;
        }
    }
    HvObjectSecurity security(TRUE);
    // For an unnamed event the security is still built. If building it fails, the null attributes
    // fall back to default security instead of returning an error.
    if (name != nullptr && security.attributes() == nullptr) {
        return HV_E_NO_MEMORY;
    }
    SetLastError(0);
    HANDLE h = CreateEventA(security.attributes(), TRUE, FALSE, name != nullptr ? full : nullptr);
    // Read immediately after the call: 0 for a new event, ERROR_ALREADY_EXISTS for an opened one.
    // This value is what a successful call returns.
    DWORD created = GetLastError();
    if (h != nullptr && created != ERROR_ALREADY_EXISTS) {
        HvSetLowIntegrityLabel(h);
    }
    *out = h;
    // The caller tests the handle; ERROR_ALREADY_EXISTS beside it is normal.
    return h != nullptr ? created : LastErrorOr(HV_E_NO_MEMORY);
}

HvErrorCode HvEventOpen(const char* name, HANDLE* out) {
    if (name == nullptr || out == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    *out = nullptr;
    char full[256];
    HvErrorCode st = MakeEventName(name, full, sizeof(full));
    if (st != HV_OK) {
        return st;
    }
    // The handle is opened as inheritable, unlike the one from HvMutexOpen.
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, TRUE, full);
    if (h == nullptr) {
        return LastErrorOr(ERROR_FILE_NOT_FOUND);
    }
    *out = h;
    return HV_OK;
}

uint32_t HvEventWait(HANDLE event, uint32_t milliseconds) {
    if (event == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    // A null handle returns HV_E_INVALID_PARAMETER through the same value as the raw wait codes,
    // so callers compare against 0 (signalled) rather than testing for non-zero.
    return WaitForSingleObject(event, milliseconds);
}

HvErrorCode HvEventSet(HANDLE event) {
    if (event == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    return SetEvent(event) ? HV_OK : LastErrorOr(HV_E_INVALID_PARAMETER);
}

HvErrorCode HvEventReset(HANDLE event) {
    if (event == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    return ResetEvent(event) ? HV_OK : LastErrorOr(HV_E_INVALID_PARAMETER);
}

HvErrorCode HvHandleClose(HANDLE handle) {
    if (handle == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    return CloseHandle(handle) ? HV_OK : LastErrorOr(HV_E_INVALID_PARAMETER);
}

HvThread* HvThreadStart(DWORD(WINAPI* proc)(void*), void* context) {
    if (proc == nullptr) {
        return nullptr;
    }
    auto* t = static_cast<HvThread*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(HvThread)));
    if (t == nullptr) {
        return nullptr;
    }
    t->context = context;
    // The state is set before the thread exists, so the thread never sees an unset state.
    t->state = HV_THREAD_RUNNING;
    // The thread receives the record itself, not context, and reads context and state through it.
    t->handle = CreateThread(nullptr, 0, proc, t, 0, nullptr);
    if (t->handle == nullptr) {
        HeapFree(GetProcessHeap(), 0, t);
        return nullptr;
    }
    return t;
}

HvErrorCode HvThreadStop(HvThread* thread) {
    if (thread == nullptr || thread->handle == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    InterlockedExchange(&thread->state, HV_THREAD_STOP_REQUESTED);
    bool ended = false;
    // Checks at most five times with 50 ms sleeps, about 250 ms in all, before forcing the thread.
    for (int i = 0; i < 5 && !ended; ++i) {
        DWORD code = 0;
        if (GetExitCodeThread(thread->handle, &code) && code != STILL_ACTIVE) {
            ended = true;
        } else {
            Sleep(50);
        }
    }
    if (!ended) {
        DWORD code = 0;
        // One last check catches a thread that ended during the final sleep, so only a thread
        // still active is terminated.
        if (!(GetExitCodeThread(thread->handle, &code) && code != STILL_ACTIVE)) {
            TerminateThread(thread->handle, 22);
        }
    }
    InterlockedExchange(&thread->state, HV_THREAD_STOPPED);
    CloseHandle(thread->handle);
    // The record is zeroed and freed here, so neither the caller nor a finished thread may touch
    // it afterwards.
    memset(thread, 0, sizeof(*thread));
    HeapFree(GetProcessHeap(), 0, thread);
    return HV_OK;
}
