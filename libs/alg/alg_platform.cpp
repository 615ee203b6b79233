/*
 * Backs the library lock, the start-up services and logging for two builds. On Windows the lock is
 * an OS-layer mutex created once into g_lock. On native builds it is a process std::mutex that is
 * never destroyed, and an atomic flag switched by create and destroy makes AlgPlatformLock fail
 * with kHvWaitFailed while the library is stopped. Callers create the lock before locking, and
 * unlock only after a successful AlgPlatformLock.
 */
#include "libs/alg/alg_platform.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>

#include "libs/oslayer/logger.h"
#include "libs/oslayer/object_namespace.h"
#include "libs/oslayer/sync.h"

namespace {
HANDLE g_lock = nullptr;
}

HvErrorCode AlgPlatformLockCreate() {
    if (g_lock != nullptr) {
        return kHvOk;
    }
    HANDLE h = nullptr;
    HvErrorCode rc = HvMutexCreate(nullptr, &h);
    if (rc != kHvOk || h == nullptr) {
        // A success code that came with no handle is reported as kHvOutOfMemory, so callers never
        // see kHvOk without a lock.
        return rc != kHvOk ? rc : kHvOutOfMemory;
    }
    g_lock = h;
    return kHvOk;
}

void AlgPlatformLockDestroy() {
    if (g_lock != nullptr) {
        HvMutexDestroy(g_lock);
        g_lock = nullptr;
    }
}

HvErrorCode AlgPlatformLock() {
    HANDLE h = g_lock;
    if (h == nullptr) {
        return kHvWaitFailed;
    }
    return HvMutexWait(h, INFINITE);
}

void AlgPlatformUnlock() {
    if (g_lock != nullptr) {
        HvMutexRelease(g_lock);
    }
}

void AlgPlatformServicesStart() {
    OpenNamespaceRecord(nullptr);
    LoggerCreate();
}

void AlgPlatformServicesStop() {
    LoggerDestroy();
    CloseObjectNamespace();
}

void AlgPlatformLog(uint32_t level, const char* file, uint32_t line, const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 511 characters. Handing the text on through "%s" keeps a percent
    // sign inside it from being read as a format a second time.
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    LogPrintf(level, file, line, "%s", text);
}

#else  // native builds: pure code, tests and benchmarks

#include <atomic>
#include <mutex>

namespace {
// Never destroyed: a thread still waiting when the library stops must not
// find the mutex gone. "Exists" is what create and destroy switch.
std::mutex g_lock;
std::atomic<bool> g_exists{false};
}

HvErrorCode AlgPlatformLockCreate() {
    g_exists.store(true);
    return kHvOk;
}

void AlgPlatformLockDestroy() {
    g_exists.store(false);
}

HvErrorCode AlgPlatformLock() {
    if (!g_exists.load()) {
        return kHvWaitFailed;
    }
    g_lock.lock();
    return kHvOk;
}

void AlgPlatformUnlock() {
    g_lock.unlock();
}

void AlgPlatformServicesStart() {}
void AlgPlatformServicesStop() {}

void AlgPlatformLog(uint32_t, const char*, uint32_t, const char*, ...) {}

#endif
