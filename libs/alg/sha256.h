// SHA-256 (FIPS 180-4) with export and import of the intermediate chaining value.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t { kSha256BlockBytes = 64, kSha256StateBytes = 32, kSha256DigestBytes = 32 };

// Lives inside a hash context; the caller owns it. Fields are private to sha256.cpp.
struct Sha256Ctx {
    uint32_t h[8];
    uint64_t bytes;  // all bytes absorbed, including those waiting in buf
    uint32_t fill;   // bytes waiting in buf
    uint8_t buf[64];
};
static_assert(sizeof(Sha256Ctx) <= kHashStateCapacity, "SHA-256 context must fit a hash context");

// Sets the standard initial value and clears the counters.
void Sha256Init(Sha256Ctx* ctx);

// Absorbs len bytes of data; null data absorbs nothing.
void Sha256Update(Sha256Ctx* ctx, const uint8_t* data, uint32_t len);

// Pads, writes the 32-byte digest and initialises the context again.
void Sha256Final(Sha256Ctx* ctx, uint8_t digest[kSha256DigestBytes]);

// Writes the chaining value (H0..H7, each big-endian) and, when count is not
// null, the bytes absorbed so far, waiting bytes included (64 bits, so no wrap
// above 4 GiB: a caller that hands it on in 32 bits must refuse a larger count
// rather than truncate it). Waiting bytes are not part of the state: they are
// dropped from the context, which goes on as after Sha256Import of what was
// exported. Export at block boundaries to continue unchanged.
void Sha256Export(Sha256Ctx* ctx, uint8_t state[kSha256StateBytes], uint64_t* count);

// Starts from an exported chaining value that has absorbed count bytes.
void Sha256Import(Sha256Ctx* ctx, const uint8_t state[kSha256StateBytes], uint64_t count);
