// SM3 (GB/T 32905) with export and import of the intermediate chaining value.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t { kSm3BlockBytes = 64, kSm3StateBytes = 32, kSm3DigestBytes = 32 };

// Lives inside a hash context; the caller owns it. Fields are private to sm3.cpp.
struct Sm3Ctx {
    uint32_t v[8];
    uint64_t blocks;  // whole blocks compressed; the length field is 64 bits wide
    uint32_t fill;    // bytes waiting in buf
    uint8_t buf[64];
};
static_assert(sizeof(Sm3Ctx) <= kHashStateCapacity, "SM3 context must fit a hash context");

// Sets the standard initial value and clears the counters.
void Sm3Init(Sm3Ctx* ctx);

// Absorbs len bytes of data; null data absorbs nothing.
void Sm3Update(Sm3Ctx* ctx, const uint8_t* data, uint32_t len);

// Pads (with the 64-bit message length of the standard) and writes the
// 32-byte digest. The context keeps the final chaining value and counts; it
// must be initialised or imported again before further use.
void Sm3Final(Sm3Ctx* ctx, uint8_t digest[kSm3DigestBytes]);

// Writes the chaining value (V0..V7, each big-endian) and, when count is not
// null, the bytes of the whole blocks compressed so far (64 bits). Bytes
// waiting in an incomplete block are dropped from the context, so export at
// block boundaries to continue unchanged.
void Sm3Export(Sm3Ctx* ctx, uint8_t state[kSm3StateBytes], uint64_t* count);

// Starts from an exported chaining value after count bytes; a count that is
// not a multiple of 64 is rounded down to whole blocks.
void Sm3Import(Sm3Ctx* ctx, const uint8_t state[kSm3StateBytes], uint64_t count);

// The compression function over whole 64-byte blocks, for callers that keep
// their own framing.
void Sm3Compress(uint32_t v[8], const uint8_t* blocks, uint32_t count);
