// SHA-384 and SHA-512 (FIPS 180-4) with export and import of the
// intermediate chaining value. Both share one context; only the initial
// value and the digest length differ.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t {
    kSha512BlockBytes = 128,
    kSha512StateBytes = 64,  // SHA-384 exports all eight words as well
    kSha384DigestBytes = 48,
    kSha512DigestBytes = 64,
};

// Lives inside a hash context; the caller owns it. Fields are private to sha512.cpp.
struct Sha512Ctx {
    uint64_t h[8];
    uint64_t bytesLo;  // all bytes absorbed (128-bit count), including buf
    uint64_t bytesHi;
    uint32_t fill;     // bytes waiting in buf
    uint32_t is384;
    uint8_t buf[128];
};
static_assert(sizeof(Sha512Ctx) <= kHashStateCapacity, "SHA-512 context must fit a hash context");

// Set the standard initial value of SHA-384 or SHA-512 and clear the counters.
void Sha384Init(Sha512Ctx* ctx);
void Sha512Init(Sha512Ctx* ctx);

// Absorbs len bytes of data; null data absorbs nothing.
void Sha512Update(Sha512Ctx* ctx, const uint8_t* data, uint32_t len);

// Pad, write the digest (48 or 64 bytes: the first six or all eight words)
// and initialise the context again for the same algorithm.
void Sha384Final(Sha512Ctx* ctx, uint8_t digest[kSha384DigestBytes]);
void Sha512Final(Sha512Ctx* ctx, uint8_t digest[kSha512DigestBytes]);

// Writes the chaining value (all eight words, big-endian) and, when count is
// not null, the bytes absorbed so far, waiting bytes included (64 bits, so no
// wrap above 4 GiB: a caller that hands it on in 32 bits must refuse a larger
// count rather than truncate it). Waiting bytes are not part of the state: they
// are dropped from the context, which goes on as after an import of what was
// exported. Export at block boundaries to continue unchanged.
void Sha512Export(Sha512Ctx* ctx, uint8_t state[kSha512StateBytes], uint64_t* count);

// Start from an exported chaining value that has absorbed count bytes.
void Sha384Import(Sha512Ctx* ctx, const uint8_t state[kSha512StateBytes], uint64_t count);
void Sha512Import(Sha512Ctx* ctx, const uint8_t state[kSha512StateBytes], uint64_t count);
