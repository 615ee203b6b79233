// SHA-1 (FIPS 180-4) with export and import of the intermediate chaining value.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t { kSha1BlockBytes = 64, kSha1StateBytes = 20, kSha1DigestBytes = 20 };

// Lives inside a hash context; the caller owns it. Fields are private to sha1.cpp.
struct Sha1Ctx {
    uint32_t h[5];
    uint32_t fill;   // bytes waiting in buf
    uint64_t bytes;  // all bytes absorbed, including those waiting in buf
    uint8_t buf[64];
};
static_assert(sizeof(Sha1Ctx) <= kHashStateCapacity, "SHA-1 context must fit a hash context");

// Sets the standard initial value and clears the counters.
void Sha1Init(Sha1Ctx* ctx);

// Absorbs len bytes of data; null data absorbs nothing.
void Sha1Update(Sha1Ctx* ctx, const uint8_t* data, uint32_t len);

// Pads, writes the 20-byte digest and initialises the context again.
void Sha1Final(Sha1Ctx* ctx, uint8_t digest[kSha1DigestBytes]);

// Writes the chaining value (H0..H4, each big-endian) and, when count is not
// null, the bytes absorbed so far, waiting bytes included (64 bits, so no wrap
// above 4 GiB: a caller that hands it on in 32 bits must refuse a larger count
// rather than truncate it). Waiting bytes are not part of the state: they are
// dropped from the context, which goes on as after Sha1Import of what was
// exported. Export at block boundaries to continue unchanged.
void Sha1Export(Sha1Ctx* ctx, uint8_t state[kSha1StateBytes], uint64_t* count);

// Starts from an exported chaining value that has absorbed count bytes.
void Sha1Import(Sha1Ctx* ctx, const uint8_t state[kSha1StateBytes], uint64_t count);
