// MD2 (RFC 1319). Kept for the older tokens' provider, whose callers may
// still ask for it; no other part of the system should pick it.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t { kMd2BlockBytes = 16, kMd2DigestBytes = 16 };

// Lives inside a hash context; the caller owns it. Fields are private to md2.cpp.
struct Md2Ctx {
    uint8_t state[16];
    uint8_t checksum[16];
    uint8_t buf[16];
    uint32_t fill;  // bytes waiting in buf
};
static_assert(sizeof(Md2Ctx) <= kHashStateCapacity, "MD2 context must fit a hash context");

// Clears the state, the checksum and the block buffer.
void Md2Init(Md2Ctx* ctx);

// Absorbs len bytes of data; null data absorbs nothing.
void Md2Update(Md2Ctx* ctx, const uint8_t* data, uint32_t len);

// Pads, appends the checksum block, writes the 16-byte digest, then zeroes
// the whole context: a further update needs Md2Init first.
void Md2Final(Md2Ctx* ctx, uint8_t digest[kMd2DigestBytes]);
