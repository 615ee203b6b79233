// Mutex, event and thread wrappers. Every function checks its pointer and
// handle arguments first (HV_E_INVALID_PARAMETER) and passes system
// failures back as the Win32 error. None of them logs.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "libs/oslayer/hv_status.h"

// Creates a mutex, not owned. Unnamed: default security. Named: the name
// goes through MakeMutexName and the mutex gets the same explicit security
// as the other shared objects (Authenticated Users and Low Mandatory Level,
// low-integrity label) with an inheritable handle. Opens an existing one of
// that name. HV_E_NO_MEMORY when the security cannot be built: a named
// mutex is never created nameless, which would silently lose exclusion.
HvErrorCode HvMutexCreate(const char* name, HANDLE* out);

// Opens a named mutex with SYNCHRONIZE; 0 or the Win32 error.
HvErrorCode HvMutexOpen(const char* name, HANDLE* out);

// 0 when the mutex was acquired (an abandoned one counts as acquired),
// HV_E_WAIT_FAILED on time-out or failure.
HvErrorCode HvMutexWait(HANDLE mutex, uint32_t milliseconds);
HvErrorCode HvMutexRelease(HANDLE mutex);
HvErrorCode HvMutexDestroy(HANDLE mutex);

// Creates (or opens) a manual-reset, initially clear event with the shared
// objects' security and label; the name goes through MakeEventName. The
// handle is what callers test: the status is the thread's last error after
// the calls and can be non-zero beside a valid handle (ERROR_ALREADY_EXISTS).
HvErrorCode HvEventCreate(const char* name, HANDLE* out);

// Opens a named event with EVENT_MODIFY_STATE | SYNCHRONIZE.
HvErrorCode HvEventOpen(const char* name, HANDLE* out);

// The raw wait result: 0 signalled, 258 (WAIT_TIMEOUT) timed out.
uint32_t HvEventWait(HANDLE event, uint32_t milliseconds);
HvErrorCode HvEventSet(HANDLE event);
HvErrorCode HvEventReset(HANDLE event);
HvErrorCode HvHandleClose(HANDLE handle);

// A thread of the library. It holds its own reference on the module that
// holds its code (taken before it starts) and ends through
// FreeLibraryAndExitThread, so the module stays mapped until the thread's
// last instruction of ours, whoever unloads it meanwhile. It is asked to
// end through `stop` and never terminated: one that does not end keeps the
// module loaded, which is safe, where killing it could leave a lock taken.
// The record lives until both the owner (HvThreadStop) and the thread are
// done with it.
struct HvThread {
    HANDLE handle;
    HANDLE stop;                 // manual-reset: set when the thread is asked to end
    HANDLE done;                 // manual-reset: set once proc has returned
    void* context;               // for the starter's use
    volatile LONG state;         // HV_THREAD_*
    volatile LONG refs;          // owner and thread
    HMODULE module;              // the thread's own reference
    DWORD(WINAPI* proc)(void*);
};

enum : LONG {
    HV_THREAD_RUNNING = 0,
    HV_THREAD_STOP_REQUESTED = 2,
    HV_THREAD_STOPPED = 3,
};

// Starts `proc(record)` on a new thread (proc finds its context in the
// record and watches `stop` or `state`). Null when the record, its events,
// the module reference or the thread cannot be had. Never call it under
// the loader lock (DllMain).
HvThread* HvThreadStart(DWORD(WINAPI* proc)(void*), void* context);

// Asks the thread to end (state 2, `stop` set); waits for nothing, so it
// may run anywhere. HV_E_INVALID_PARAMETER for a null record.
HvErrorCode HvThreadAsk(HvThread* thread);

// 1 once the thread has been asked to end.
int HvThreadStopRequested(const HvThread* thread);

// Asks the thread to end, waits up to waitMs until its proc has returned,
// and gives up the owner's part of the record (its handle closed; the
// record is freed by whichever of owner and thread comes last). HV_OK when
// proc has returned, HV_E_WAIT_FAILED when it still runs (it ends by itself
// later). The wait is for `done`, which the thread sets before it touches
// the loader, so a wait under the loader lock cannot deadlock; DllMain
// still passes 0. HV_E_INVALID_PARAMETER for a null record.
HvErrorCode HvThreadStop(HvThread* thread, uint32_t waitMs);

// HvThreadStop, and then, within the same bound, a wait until the thread
// has exited, its reference on the module given back. The caller's own
// reference is then the last one, so the module's unload runs on the
// caller's thread and never on one of the library's threads (a thread
// that unloads the module holding the runtime it runs on leaves that
// runtime's records of itself behind: an event per unload). Outside the
// loader lock only: an exiting thread needs it. A thread stopping its own
// record is not waited for. HV_OK once the thread has exited,
// HV_E_WAIT_FAILED when it has not within waitMs.
HvErrorCode HvThreadStopAndJoin(HvThread* thread, uint32_t waitMs);

// RAII holder of a kernel handle.
class HvHandle {
public:
    HvHandle() = default;
    explicit HvHandle(HANDLE h) : h_(h) {}
    ~HvHandle() { reset(); }
    HvHandle(const HvHandle&) = delete;
    HvHandle& operator=(const HvHandle&) = delete;
    HvHandle(HvHandle&& o) noexcept : h_(o.release()) {}
    HvHandle& operator=(HvHandle&& o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }

    HANDLE get() const { return h_; }
    HANDLE* put() { reset(); return &h_; }
    HANDLE release() { HANDLE h = h_; h_ = nullptr; return h; }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
        h_ = h;
    }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_ = nullptr;
};
