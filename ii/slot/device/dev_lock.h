// The machine-wide device lock (DeviceShareMutex) that serialises every
// token operation of every process, and its process-wide hold counter.
// Windows only.
#ifndef II_SLOT_DEV_LOCK_H
#define II_SLOT_DEV_LOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The mutex is "Global\HlavoringQEVDevShareMutex" on every Windows version
// (II_DEV_SHARE_MUTEX_FULL_NAME in slot_names.h), so every process of every
// session and every build meets the same one. It is created with the
// explicit security of the library's shared objects, never a null DACL.

// Opens the mutex with SYNCHRONIZE (or creates it, not owned). 0 when it is
// open, else the Windows error. Called at library attach.
uint32_t OpenDevShareMutex(void);

// Closes the handle (library detach). Holds of this process are dropped.
void CloseDevShareMutex(void);

// Takes the lock, waiting without limit (slot table entry 4). An abandoned
// mutex (its holder died) counts as taken. 0, or the Windows error (traced
// as "qntDevLock error"); 6 (invalid handle) when the mutex is not open.
uint32_t qntDevLock(void);

// As qntDevLock, giving up after timeout_ms with 258 (WAIT_TIMEOUT), for
// callers that can report a time-out rather than freeze.
uint32_t qntDevLockTimeout(uint32_t timeout_ms);

// Releases one hold (slot table entry 5). With no hold counted the counter
// is set to 0, "devunlock" traced and 0 returned without releasing. A
// failing release restores the counter and returns the Windows error.
uint32_t qntDevUnlock(void);

// The process-wide hold counter (for tests and diagnostics).
int32_t qntDevHoldCount(void);

#ifdef __cplusplus
}
#endif

#endif
