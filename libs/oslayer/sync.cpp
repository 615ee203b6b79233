/*
 * Wraps Win32 mutexes, events and threads. Named objects get their full names from MakeMutexName
 * or MakeEventName, and a low-integrity label only when this call created them. Threads live in a
 * heap record that owner and thread share through a reference count. HvThreadStart sets the count
 * to 2, ThreadEntry drops the thread's reference once proc returns, and StopThread drops the
 * owner's; whichever comes last frees the record.
 */
#include "libs/oslayer/sync.h"

#include <string.h>

#include "libs/oslayer/object_namespace.h"
#include "libs/oslayer/object_security.h"

namespace {

// The fallback covers a failing call that recorded no error, so a failure never comes back as 0.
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
    if (name == nullptr) {
        // An unnamed mutex gets default security and no label, since nothing else can open it.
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
    // A named mutex is refused when the security cannot be built, rather than created with default
    // access.
    if (security.attributes() == nullptr) {
        return HV_E_NO_MEMORY;
    }
    // CreateMutexA does not clear the last error on a fresh create, so it is cleared here to make
    // the check below see only this call's ERROR_ALREADY_EXISTS.
    SetLastError(0);
    HANDLE h = CreateMutexA(security.attributes(), FALSE, full);
    if (h == nullptr) {
        return LastErrorOr(HV_E_NO_MEMORY);
    }
    // An existing mutex is left as its creator made it; only one created here is labelled.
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
        // A failed open that recorded no error still reads as not found.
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
    // An abandoned mutex passes ownership to the caller, so it counts as acquired.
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
    char full[256];
    if (name != nullptr) {
        HvErrorCode st = MakeEventName(name, full, sizeof(full));
        if (st != HV_OK) {
            return st;
        }
    }
    HvObjectSecurity security(TRUE);
    // Only a named event needs the built security; an unnamed one goes ahead with whatever
    // attributes() gives.
    if (name != nullptr && security.attributes() == nullptr) {
        return HV_E_NO_MEMORY;
    }
    SetLastError(0);
    HANDLE h = CreateEventA(security.attributes(), TRUE, FALSE, name != nullptr ? full : nullptr);
    // This is read before labelling can touch the last error. Because the error was cleared above,
    // 0 here means this call created the event.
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
    // EVENT_MODIFY_STATE lets the opener set and reset the event, and SYNCHRONIZE lets it wait.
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
    // The raw result is returned so callers compare it with 0 or 258; HV_E_INVALID_PARAMETER for a
    // null handle shares that range.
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

namespace {

void ThreadRecordRelease(HvThread* t) {
    if (InterlockedDecrement(&t->refs) != 0) {
        return;
    }
    if (t->stop != nullptr) {
        CloseHandle(t->stop);
    }
    if (t->done != nullptr) {
        CloseHandle(t->done);
    }
    // Reached only by the last reference holder: its events are closed, then it is zeroed and
    // given back to the process heap.
    memset(t, 0, sizeof(*t));
    HeapFree(GetProcessHeap(), 0, t);
}

// Every thread of the library starts here. Once proc has returned, nothing
// of the owner's is touched again; the record is on the process heap and
// the module reference is given back by a function of the system, so no
// instruction of this module runs after it may be unmapped.
DWORD WINAPI ThreadEntry(void* param) {
    auto* t = static_cast<HvThread*>(param);
    DWORD code = t->proc(t);
    // The module is read before the release, because the release frees the record when the owner
    // has already let go.
    HMODULE module = t->module;
    InterlockedExchange(&t->state, HV_THREAD_STOPPED);
    // StopThread waits for `done`, and it is set only after the state reads stopped.
    SetEvent(t->done);
    ThreadRecordRelease(t);
    // This drops the module reference and exits in one system call, so no code of this module runs
    // after an unload.
    FreeLibraryAndExitThread(module, code);
    return code;  // not reached
}

}  // namespace

HvThread* HvThreadStart(DWORD(WINAPI* proc)(void*), void* context) {
    if (proc == nullptr) {
        return nullptr;
    }
    // Zeroed memory means the events and module start null, so a release on a failure path closes
    // only what was made.
    auto* t = static_cast<HvThread*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(HvThread)));
    if (t == nullptr) {
        return nullptr;
    }
    t->context = context;
    t->proc = proc;
    t->state = HV_THREAD_RUNNING;
    t->refs = 1;
    t->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The reference is taken on the module holding ThreadEntry, the code the
    // thread runs last.
    if (t->stop == nullptr || t->done == nullptr ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ThreadEntry),
                            &t->module)) {
        ThreadRecordRelease(t);
        return nullptr;
    }
    // The count is 2 before the thread exists, since the thread may run and drop its reference
    // before CreateThread returns.
    t->refs = 2;
    t->handle = CreateThread(nullptr, 0, ThreadEntry, t, 0, nullptr);
    if (t->handle == nullptr) {
        // The thread never ran, so its module reference is given back here and the count set to 1,
        // letting the release free the record.
        FreeLibrary(t->module);  // the caller's own code keeps the module mapped
        t->refs = 1;
        ThreadRecordRelease(t);
        return nullptr;
    }
    return t;
}

HvErrorCode HvThreadAsk(HvThread* thread) {
    if (thread == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    // Only RUNNING moves to STOP_REQUESTED, so a STOPPED state is never overwritten and repeated
    // asks change nothing.
    InterlockedCompareExchange(&thread->state, HV_THREAD_STOP_REQUESTED, HV_THREAD_RUNNING);
    SetEvent(thread->stop);
    return HV_OK;
}

int HvThreadStopRequested(const HvThread* thread) {
    return thread != nullptr && thread->state != HV_THREAD_RUNNING ? 1 : 0;
}

namespace {

HvErrorCode StopThread(HvThread* thread, uint32_t waitMs, bool join) {
    if (thread == nullptr || thread->handle == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    HvThreadAsk(thread);
    const DWORD start = GetTickCount();
    bool ended = WaitForSingleObject(thread->done, waitMs) == WAIT_OBJECT_0;
    // A thread stopping its own record is not joined, because waiting on its own handle could
    // never end.
    if (ended && join && GetThreadId(thread->handle) != GetCurrentThreadId()) {
        const DWORD used = GetTickCount() - start;
        // The join gets what is left of the bound: waitMs 1000 with `done` after 300 leaves 700.
        // INFINITE stays INFINITE, and the unsigned tick difference survives a wrap.
        const DWORD rest = waitMs == INFINITE ? INFINITE : used < waitMs ? waitMs - used : 0;
        ended = WaitForSingleObject(thread->handle, rest) == WAIT_OBJECT_0;
    }
    // The owner's part is given up whether or not the thread ended; a thread still running frees
    // the record itself.
    CloseHandle(thread->handle);
    thread->handle = nullptr;
    ThreadRecordRelease(thread);
    return ended ? HV_OK : HV_E_WAIT_FAILED;
}

}  // namespace

HvErrorCode HvThreadStop(HvThread* thread, uint32_t waitMs) {
    return StopThread(thread, waitMs, false);
}

HvErrorCode HvThreadStopAndJoin(HvThread* thread, uint32_t waitMs) {
    return StopThread(thread, waitMs, true);
}
