// Digest contexts keyed by CryptoAPI algorithm ids (ALG_ID), over the hash
// dispatch of hash_api.h, with CryptoAPI-style size queries and the
// standard initial chaining values.
#pragma once

#include <stdint.h>

#include "libs/alg/hash_api.h"

enum : uint32_t {
    kCalgMd5 = 0x8003,
    kCalgSha1 = 0x8004,
    kCalgSha256 = 0x800C,
    kCalgSha384 = 0x800D,
    kCalgSha512 = 0x800E,
    kCalgSm3 = 0x800F,  // this system's id for SM3
};

// One per hash object; owned by its caller. No release function: the owner
// frees hashCtx with HashFree.
struct DigestCtx {
    uint32_t algId;
    uint8_t digest[256];  // the last finished digest
    uint32_t digestLen;
    uint32_t stateLen;
    uint32_t initialised;  // 1 after a successful DigestInit
    HashCtx* hashCtx;
};

// The HashAlgId of a CryptoAPI id, or 0xFFFFFFFF (-1) for any other id.
uint32_t CalgToHashAlgId(uint32_t algId);

// Creates the hash context for algId and fills ctx. 0; -2 for an id outside
// the table, -1 for a null ctx or no memory (ctx unchanged on failure).
int32_t DigestInit(DigestCtx* ctx, uint32_t algId);

// HashUpdate on the held context; -1 for a null or uninitialised ctx.
int32_t DigestUpdate(DigestCtx* ctx, const uint8_t* data, uint32_t len);

// out null: *len = digest length, 0. *len below it: *len = digest length,
// -1, and the hash goes on unfinished. Else the digest goes to out (and the
// ctx's buffer), *len = digest length, 0; the hash starts afresh.
// -1 for a null or uninitialised ctx or null len.
int32_t DigestFinal(DigestCtx* ctx, uint8_t* out, uint32_t* len);

// The same size protocol with the state length; writes the current chaining
// value (export at block boundaries). -1 as DigestFinal.
int32_t DigestGetState(DigestCtx* ctx, uint8_t* out, uint32_t* len);

// The standard initial chaining value of algId in the export layout (MD5
// little-endian words, the others big-endian; SHA-384 all eight words).
// Output-buffer rule: out null sets *len, 0; *len too small: *len = the size,
// kHvBufferTooSmall, nothing written; else the value, *len = the size, 0.
// kHvInvalidParameter for a null len or an id outside the table (nothing
// written).
HvErrorCode DigestGetInitialState(uint32_t algId, uint8_t* out, uint32_t* len);
