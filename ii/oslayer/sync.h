// Mutex, event and thread wrappers. Every function checks its pointer and
// handle arguments first (HV_E_INVALID_PARAMETER) and passes system
// failures back as the Win32 error. None of them logs.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "ii/oslayer/hv_status.h"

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

// A thread started by its owner that polls `state` and ends itself when
// asked to stop.
struct HvThread {
    HANDLE handle;
    void* context;               // for the starter's use
    volatile LONG state;         // HV_THREAD_STOP_REQUESTED, HV_THREAD_STOPPED
};

enum : LONG {
    HV_THREAD_RUNNING = 0,
    HV_THREAD_STOP_REQUESTED = 2,
    HV_THREAD_STOPPED = 3,
};

// Starts `proc(context)` on a new thread; the record is heap-allocated and
// freed by HvThreadStop. Null on failure.
HvThread* HvThreadStart(DWORD(WINAPI* proc)(void*), void* context);

// Asks the thread to stop (state 2), checks up to 5 times at 50 ms whether
// it ended, and only then terminates it with exit code 22 (a thread that
// ignores its state is a bug). Either way: state 3, the handle closed, the
// record zeroed and freed. HV_E_INVALID_PARAMETER for a null record or
// handle.
HvErrorCode HvThreadStop(HvThread* thread);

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
