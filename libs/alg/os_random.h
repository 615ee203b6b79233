// Bytes from the operating system's cryptographic generator. Every secret
// the library makes (private keys, prime search starts, nonces) comes from
// here; nothing in the library seeds a generator of its own for secrets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libs/alg/alg_types.h"

// Returned when the operating system's generator fails. It is the code a
// failing CryptoAPI provider reports, so callers can pass it on unchanged.
enum : uint32_t { kOsRandomFailed = 0x80090020u };

// Fills buf[0..len) with cryptographically strong random bytes (Windows:
// BCryptGenRandom with the system-preferred generator; Linux: getrandom,
// retried on interruption, never the non-blocking pool before it is seeded).
// len may be 0 (nothing done). Returns kHvOk, kHvInvalidParameter for a null
// buf with len > 0, or kOsRandomFailed; on failure buf is zero-filled so a
// caller that ignores the result never uses stale memory as a secret.
// Thread-safe; keeps no state.
HvErrorCode OsRandomBytes(uint8_t* buf, size_t len);
