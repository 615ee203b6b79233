// Digest dispatch by HashAlgId over the library's MD5, SHA-1, SHA-2 and SM3.
// Contexts are heap objects owned by the caller; nothing here is shared
// between contexts, so different contexts may be used on different threads.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

// Opaque: the algorithm id and its state.
struct HashCtx;

enum : int32_t {
    kHashOk = 0,
    kHashErrArg = -1,          // null argument, no memory, or a count beyond 32 bits
    kHashErrUnsupported = -2,  // unknown id, or an operation the id does not have
};

// Allocates a zeroed context for id into *out. state null: the algorithm's
// initial value (kHashMd5Sha1 and kHashRaw get none). state given: imported
// as the chaining value with 0 bytes processed (kHashRaw accepts and ignores
// it; kHashMd5Sha1 refuses it with -2). -2 for an unknown id, -1 for a null
// out or no memory; *out untouched on failure.
int32_t HashCreate(HashCtx** out, const uint8_t* state, uint32_t id);

// Absorbs len bytes. -1 for a null ctx or null data with len > 0; -2 for the
// sizes-only ids.
int32_t HashUpdate(HashCtx* ctx, const uint8_t* data, uint32_t len);

// Writes the digest (length as HashGetSizes reports) and starts the context
// afresh with the algorithm's initial value. Errors as HashUpdate.
int32_t HashFinal(HashCtx* ctx, uint8_t* digest);

// Writes the chaining value (HashGetSizes' state bytes) and, when count is
// not null, the bytes processed; the context goes on from that value (bytes
// of an incomplete block are dropped: export at block boundaries). kHashRaw
// copies its stored bytes and reports their number (the library never fills
// them, so 0). -1 for null arguments or more than 2^32 - 1 bytes processed,
// -2 for kHashMd5Sha1.
int32_t HashExportState(HashCtx* ctx, uint8_t* state, uint32_t* count);

// Block, state and digest sizes in bytes; each output optional. -1 for a
// null ctx, -2 for an unknown id.
int32_t HashGetSizes(const HashCtx* ctx, uint32_t* block, uint32_t* state, uint32_t* digest);

// The context's HashAlgId, or 0 for null.
uint32_t HashGetAlgId(const HashCtx* ctx);

// Wipes and frees ctx. 0, or -1 for null.
int32_t HashFree(HashCtx* ctx);

// Digest of len bytes of data into out; returns the digest length, 0 for an
// unknown or sizes-only id or null arguments (nothing written).
uint32_t HashOneShot(uint32_t id, const uint8_t* data, uint32_t len, uint8_t* out);
