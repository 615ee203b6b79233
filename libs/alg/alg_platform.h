// The algorithm library's only platform seam (library-internal): the
// library lock, the services started with the library and logging.
// Windows: an unnamed mutex of the OS layer, its namespace record and
// logger. Native builds: a process mutex and no logger. (Settings come
// from libs/config.)
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

// Creates the library lock (a no-op when it exists). kHvOk or the system's
// error.
HvErrorCode AlgPlatformLockCreate();
// Destroys the lock; callers make sure nobody holds or waits for it.
void AlgPlatformLockDestroy();
// Waits for the lock without time-out. kHvOk when held; kHvWaitFailed when
// there is no lock (library not initialised) or the wait failed.
HvErrorCode AlgPlatformLock();
void AlgPlatformUnlock();

// Start and stop the services the library brings up (Windows: the object
// namespace record and the logger).
void AlgPlatformServicesStart();
void AlgPlatformServicesStop();

// printf-style log line at level (nothing natively or without a logger).
// Never pass key material.
void AlgPlatformLog(uint32_t level, const char* file, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
