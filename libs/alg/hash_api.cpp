/*
 * Dispatches hashing by a numeric id to the MD5, SHA-1, SHA-256, SHA-384/512 and SM3 modules, each
 * HashCtx pairing the id with a union of their contexts. HashCreate zeroes the context and then
 * initialises it or imports a state. HashUpdate and HashFinal route calls to the module, and
 * HashFinal restarts it afterwards. HashExportState reads the chaining value and imports it back,
 * so the context continues from a block-aligned count. The update, final and one-shot paths refuse
 * kHashMd5Sha1 and kHashRaw through CanHash.
 */
#include "libs/alg/hash_api.h"

#include <new>
#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/md5.h"
#include "libs/alg/sha1.h"
#include "libs/alg/sha256.h"
#include "libs/alg/sha512.h"
#include "libs/alg/sm3.h"

// The id decides which union member is live; SHA-384 and SHA-512 share the Sha512Ctx member.
struct HashCtx {
    uint32_t id;
    union {
        Md5Ctx md5;
        Sha1Ctx sha1;
        Sha256Ctx sha256;
        Sha512Ctx sha512;
        Sm3Ctx sm3;
        // The kHashRaw layout: n is the number of meaningful bytes in value. Nothing in this file
        // writes it, so after HashCreate's memset it is 0.
        struct {
            uint32_t n;
            uint8_t value[kHashStateCapacity - 4];
        } raw;
        uint8_t bytes[kHashStateCapacity];
    } u;
};

namespace {

struct Sizes {
    uint32_t block, state, digest;
};

// Gives block, state and digest sizes in bytes; false for an id outside the table, which
// HashGetSizes reports as unsupported. MD5+SHA-1 reports 36 = 16 + 20.
bool SizesOf(const HashCtx* c, Sizes* s) {
    switch (c->id) {
    case kHashMd5: *s = {64, 16, 16}; return true;
    case kHashSha1: *s = {64, 20, 20}; return true;
    case kHashSha256: *s = {64, 32, 32}; return true;
    // SHA-384 exports all eight 64-bit words as state, 64 bytes, while its digest is 48.
    case kHashSha384: *s = {128, 64, 48}; return true;
    case kHashSha512: *s = {128, 64, 64}; return true;
    case kHashSm3: *s = {64, 32, 32}; return true;
    case kHashMd5Sha1: *s = {64, 36, 36}; return true;
    case kHashRaw: {
        // An n larger than value can hold is reported as 0, so HashExportState's memcpy stays
        // inside value.
        uint32_t n = c->u.raw.n <= sizeof(c->u.raw.value) ? c->u.raw.n : 0;
        *s = {64, n, n};
        return true;
    }
    default: return false;
    }
}

// A range test over the numeric ids from kHashMd5 through kHashMd5Sha1, plus kHashRaw; an id
// outside that range must be listed here to be accepted.
bool KnownId(uint32_t id) {
    return (id >= kHashMd5 && id <= kHashMd5Sha1) || id == kHashRaw;
}

bool CanHash(uint32_t id) {
    return id >= kHashMd5 && id <= kHashSm3;
}

void InitCtx(HashCtx* c) {
    switch (c->id) {
    case kHashMd5: Md5Init(&c->u.md5); break;
    case kHashSha1: Sha1Init(&c->u.sha1); break;
    case kHashSha256: Sha256Init(&c->u.sha256); break;
    case kHashSha384: Sha384Init(&c->u.sha512); break;
    case kHashSha512: Sha512Init(&c->u.sha512); break;
    case kHashSm3: Sm3Init(&c->u.sm3); break;
    default: break;
    }
}

void ImportCtx(HashCtx* c, const uint8_t* state, uint64_t count) {
    switch (c->id) {
    case kHashMd5: Md5Import(&c->u.md5, state, count); break;
    case kHashSha1: Sha1Import(&c->u.sha1, state, count); break;
    case kHashSha256: Sha256Import(&c->u.sha256, state, count); break;
    case kHashSha384: Sha384Import(&c->u.sha512, state, count); break;
    case kHashSha512: Sha512Import(&c->u.sha512, state, count); break;
    case kHashSm3: Sm3Import(&c->u.sm3, state, count); break;
    default: break;
    }
}

}  // namespace

int32_t HashCreate(HashCtx** out, const uint8_t* state, uint32_t id) {
    // The id is checked before out, so an unknown id with a null out reports -2.
    if (!KnownId(id)) {
        return kHashErrUnsupported;
    }
    if (out == nullptr) {
        return kHashErrArg;
    }
    if (state != nullptr && id == kHashMd5Sha1) {
        return kHashErrUnsupported;
    }
    HashCtx* c = new (std::nothrow) HashCtx;
    if (c == nullptr) {
        return kHashErrArg;
    }
    // Zeroing covers the ids InitCtx skips, so a kHashMd5Sha1 or kHashRaw context starts all zero.
    memset(c, 0, sizeof(*c));
    c->id = id;
    if (state == nullptr) {
        InitCtx(c);
    } else {
        InitCtx(c);
        // The import replaces the initial value just set, with a count of 0, so the final length
        // field counts only bytes fed afterwards.
        ImportCtx(c, state, 0);
    }
    *out = c;
    return kHashOk;
}

int32_t HashUpdate(HashCtx* ctx, const uint8_t* data, uint32_t len) {
    if (ctx == nullptr || (data == nullptr && len > 0)) {
        return kHashErrArg;
    }
    if (!CanHash(ctx->id)) {
        return kHashErrUnsupported;
    }
    // CanHash has already narrowed the id to six values, so the default case is only SM3.
    switch (ctx->id) {
    case kHashMd5: Md5Update(&ctx->u.md5, data, len); break;
    case kHashSha1: Sha1Update(&ctx->u.sha1, data, len); break;
    case kHashSha256: Sha256Update(&ctx->u.sha256, data, len); break;
    case kHashSha384:
    case kHashSha512: Sha512Update(&ctx->u.sha512, data, len); break;
    default: Sm3Update(&ctx->u.sm3, data, len); break;
    }
    return kHashOk;
}

int32_t HashFinal(HashCtx* ctx, uint8_t* digest) {
    if (ctx == nullptr || digest == nullptr) {
        return kHashErrArg;
    }
    if (!CanHash(ctx->id)) {
        return kHashErrUnsupported;
    }
    switch (ctx->id) {
    case kHashMd5: Md5Final(&ctx->u.md5, digest); break;
    case kHashSha1: Sha1Final(&ctx->u.sha1, digest); break;
    case kHashSha256: Sha256Final(&ctx->u.sha256, digest); break;
    case kHashSha384: Sha384Final(&ctx->u.sha512, digest); break;
    case kHashSha512: Sha512Final(&ctx->u.sha512, digest); break;
    default: Sm3Final(&ctx->u.sm3, digest); break;
    }
    // Every algorithm starts afresh, so a finished context is never fed on
    // from a zeroed or spent state.
    InitCtx(ctx);
    return kHashOk;
}

int32_t HashExportState(HashCtx* ctx, uint8_t* state, uint32_t* count) {
    if (ctx == nullptr || state == nullptr) {
        return kHashErrArg;
    }
    if (ctx->id == kHashRaw) {
        Sizes s;
        SizesOf(ctx, &s);
        memcpy(state, ctx->u.raw.value, s.state);
        if (count != nullptr) {
            *count = s.state;
        }
        return kHashOk;
    }
    if (!CanHash(ctx->id)) {
        return kHashErrUnsupported;
    }
    // 64 bytes, the largest state (SHA-384/512).
    uint8_t value[64];
    uint64_t n = 0;
    switch (ctx->id) {
    case kHashMd5: Md5Export(&ctx->u.md5, value, &n); break;
    case kHashSha1: Sha1Export(&ctx->u.sha1, value, &n); break;
    case kHashSha256: Sha256Export(&ctx->u.sha256, value, &n); break;
    case kHashSha384:
    case kHashSha512: Sha512Export(&ctx->u.sha512, value, &n); break;
    default: Sm3Export(&ctx->u.sm3, value, &n); break;
    }
    // The partial block was dropped by the export: count only whole blocks.
    Sizes s;
    SizesOf(ctx, &s);
    // Worked: SHA-256 after 100 bytes exports n = 100. With a 64-byte block n becomes 64, and the
    // re-import continues from 64 bytes counted, with the 36 waiting bytes gone.
    n -= n % s.block;
    ImportCtx(ctx, value, n);
    // The re-import has already happened when this fails, so the context still continues from the
    // exported value.
    if (n > UINT32_MAX) {
        ii_alg::Wipe(value, sizeof(value));
        return kHashErrArg;
    }
    memcpy(state, value, s.state);
    ii_alg::Wipe(value, sizeof(value));
    if (count != nullptr) {
        *count = (uint32_t)n;
    }
    return kHashOk;
}

int32_t HashGetSizes(const HashCtx* ctx, uint32_t* block, uint32_t* state, uint32_t* digest) {
    if (ctx == nullptr) {
        return kHashErrArg;
    }
    Sizes s;
    if (!SizesOf(ctx, &s)) {
        return kHashErrUnsupported;
    }
    if (block != nullptr) {
        *block = s.block;
    }
    if (state != nullptr) {
        *state = s.state;
    }
    if (digest != nullptr) {
        *digest = s.digest;
    }
    return kHashOk;
}

uint32_t HashGetAlgId(const HashCtx* ctx) {
    return ctx == nullptr ? 0 : ctx->id;
}

int32_t HashFree(HashCtx* ctx) {
    if (ctx == nullptr) {
        return kHashErrArg;
    }
    // Wiping before delete keeps chaining values out of freed memory.
    ii_alg::Wipe(ctx, sizeof(*ctx));
    delete ctx;
    return kHashOk;
}

uint32_t HashOneShot(uint32_t id, const uint8_t* data, uint32_t len, uint8_t* out) {
    if (!CanHash(id) || out == nullptr || (data == nullptr && len > 0)) {
        return 0;
    }
    HashCtx* c = nullptr;
    if (HashCreate(&c, nullptr, id) != kHashOk) {
        return 0;
    }
    uint32_t digest = 0;
    // The length comes from the context before hashing. The update and final results go unchecked
    // because the arguments were checked at the top.
    HashGetSizes(c, nullptr, nullptr, &digest);
    HashUpdate(c, data, len);
    HashFinal(c, out);
    HashFree(c);
    return digest;
}
