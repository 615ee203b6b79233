// MD5 (RFC 1321) with export and import of the intermediate chaining value.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t { kMd5BlockBytes = 64, kMd5StateBytes = 16, kMd5DigestBytes = 16 };

// Lives inside a hash context; the caller owns it. Fields are private to md5.cpp.
struct Md5Ctx {
    uint32_t h[4];
    uint64_t bytes;  // all bytes absorbed, including those waiting in buf
    uint32_t fill;   // bytes waiting in buf
    uint8_t buf[64];
};
static_assert(sizeof(Md5Ctx) <= kHashStateCapacity, "MD5 context must fit a hash context");

// Sets the standard initial value and clears the counters.
void Md5Init(Md5Ctx* ctx);

// Absorbs len bytes of data; null data absorbs nothing.
void Md5Update(Md5Ctx* ctx, const uint8_t* data, uint32_t len);

// Pads, writes the 16-byte digest, then zeroes the whole context: a further
// update needs Md5Init or Md5Import first.
void Md5Final(Md5Ctx* ctx, uint8_t digest[kMd5DigestBytes]);

// Writes the chaining value (A, B, C, D, each little-endian) and, when count is
// not null, the bytes absorbed so far, waiting bytes included (64 bits, so no
// wrap above 4 GiB: a caller that hands it on in 32 bits must refuse a larger
// count rather than truncate it). Waiting bytes are not part of the state: they
// are dropped from the context, which goes on as after Md5Import of what was
// exported. Export at block boundaries to continue unchanged.
void Md5Export(Md5Ctx* ctx, uint8_t state[kMd5StateBytes], uint64_t* count);

// Starts from an exported chaining value that has absorbed count bytes
// (the count enters the final length field); the block buffer is empty.
void Md5Import(Md5Ctx* ctx, const uint8_t state[kMd5StateBytes], uint64_t count);
