/*
 * Fills a buffer from the operating system's generator, in pieces where the call's count is
 * limited, and zeroes the whole buffer if any piece fails.
 */
#include "libs/alg/os_random.h"

#include <string.h>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <errno.h>
#include <sys/random.h>
#endif

HvErrorCode OsRandomBytes(uint8_t* buf, size_t len) {
    // Checked before buf, so a null buf with len 0 succeeds.
    if (len == 0) {
        return kHvOk;
    }
    if (buf == nullptr) {
        return kHvInvalidParameter;
    }
    size_t done = 0;
#ifdef _WIN32
    while (done < len) {
        // The API takes a ULONG count; large requests go in pieces.
        size_t left = len - done;
        ULONG chunk = left > 0x40000000u ? 0x40000000u : (ULONG)left;
        NTSTATUS st = BCryptGenRandom(nullptr, buf + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (st < 0) {
            memset(buf, 0, len);
            return kOsRandomFailed;
        }
        done += chunk;
    }
#else
    while (done < len) {
        // getrandom may return fewer bytes than asked; the loop resumes at done.
        ssize_t got = getrandom(buf + done, len - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            memset(buf, 0, len);
            return kOsRandomFailed;
        }
        done += (size_t)got;
    }
#endif
    return kHvOk;
}
