/*
 * Wraps the hash engine behind a DigestCtx selected by CALG identifiers. kTable maps each
 * supported identifier to a hash id, a state length and initial state bytes. DigestInit creates
 * the engine context and records its sizes. DigestUpdate, DigestFinal and DigestGetState then act
 * on that context only while Usable accepts it. The final and state calls share one size-query
 * scheme: a null out returns the needed length, and a short buffer returns that length with
 * kHashErrArg.
 */
#include "libs/alg/digest_ctx.h"

#include <string.h>

#include "libs/alg/alg_util.h"

namespace {

// calg is the caller's identifier, hashId the engine's, and stateLen the number of iv bytes that
// DigestGetInitialState hands out.
struct CalgEntry {
    uint32_t calg;
    uint32_t hashId;
    uint32_t stateLen;
    const uint8_t* iv;
};

const uint8_t kMd5Iv[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                            0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kSha1Iv[20] = {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89, 0x98, 0xBA,
                             0xDC, 0xFE, 0x10, 0x32, 0x54, 0x76, 0xC3, 0xD2, 0xE1, 0xF0};
const uint8_t kSha256Iv[32] = {0x6a, 0x09, 0xe6, 0x67, 0xbb, 0x67, 0xae, 0x85, 0x3c, 0x6e, 0xf3,
                               0x72, 0xa5, 0x4f, 0xf5, 0x3a, 0x51, 0x0e, 0x52, 0x7f, 0x9b, 0x05,
                               0x68, 0x8c, 0x1f, 0x83, 0xd9, 0xab, 0x5b, 0xe0, 0xcd, 0x19};
const uint8_t kSha384Iv[64] = {
    0xcb, 0xbb, 0x9d, 0x5d, 0xc1, 0x05, 0x9e, 0xd8, 0x62, 0x9a, 0x29, 0x2a, 0x36, 0x7c, 0xd5, 0x07,
    0x91, 0x59, 0x01, 0x5a, 0x30, 0x70, 0xdd, 0x17, 0x15, 0x2f, 0xec, 0xd8, 0xf7, 0x0e, 0x59, 0x39,
    0x67, 0x33, 0x26, 0x67, 0xff, 0xc0, 0x0b, 0x31, 0x8e, 0xb4, 0x4a, 0x87, 0x68, 0x58, 0x15, 0x11,
    0xdb, 0x0c, 0x2e, 0x0d, 0x64, 0xf9, 0x8f, 0xa7, 0x47, 0xb5, 0x48, 0x1d, 0xbe, 0xfa, 0x4f, 0xa4};
const uint8_t kSha512Iv[64] = {
    0x6a, 0x09, 0xe6, 0x67, 0xf3, 0xbc, 0xc9, 0x08, 0xbb, 0x67, 0xae, 0x85, 0x84, 0xca, 0xa7, 0x3b,
    0x3c, 0x6e, 0xf3, 0x72, 0xfe, 0x94, 0xf8, 0x2b, 0xa5, 0x4f, 0xf5, 0x3a, 0x5f, 0x1d, 0x36, 0xf1,
    0x51, 0x0e, 0x52, 0x7f, 0xad, 0xe6, 0x82, 0xd1, 0x9b, 0x05, 0x68, 0x8c, 0x2b, 0x3e, 0x6c, 0x1f,
    0x1f, 0x83, 0xd9, 0xab, 0xfb, 0x41, 0xbd, 0x6b, 0x5b, 0xe0, 0xcd, 0x19, 0x13, 0x7e, 0x21, 0x79};
const uint8_t kSm3Iv[32] = {0x73, 0x80, 0x16, 0x6f, 0x49, 0x14, 0xb2, 0xb9, 0x17, 0x24, 0x42,
                            0xd7, 0xda, 0x8a, 0x06, 0x00, 0xa9, 0x6f, 0x30, 0xbc, 0x16, 0x31,
                            0x38, 0xaa, 0xe3, 0x8d, 0xee, 0x4d, 0xb0, 0xfb, 0x0e, 0x4e};

const CalgEntry kTable[] = {
    {kCalgMd5, kHashMd5, 16, kMd5Iv},          {kCalgSha1, kHashSha1, 20, kSha1Iv},
    {kCalgSha256, kHashSha256, 32, kSha256Iv}, {kCalgSha384, kHashSha384, 64, kSha384Iv},
    {kCalgSha512, kHashSha512, 64, kSha512Iv}, {kCalgSm3, kHashSm3, 32, kSm3Iv},
};

// Linear search over kTable; the first match wins, and an unknown identifier gives nullptr.
const CalgEntry* FindCalg(uint32_t calg) {
    for (const CalgEntry& e : kTable) {
        if (e.calg == calg) {
            return &e;
        }
    }
    return nullptr;
}

// Only a successful DigestInit sets initialised to 1 together with hashCtx.
bool Usable(const DigestCtx* ctx) {
    return ctx != nullptr && ctx->initialised == 1 && ctx->hashCtx != nullptr;
}

}  // namespace

uint32_t CalgToHashAlgId(uint32_t algId) {
    const CalgEntry* e = FindCalg(algId);
    // An unknown identifier maps to 0xFFFFFFFF and is passed on as it is; DigestInit then returns
    // whatever HashCreate reports.
    return e == nullptr ? 0xFFFFFFFFu : e->hashId;
}

int32_t DigestInit(DigestCtx* ctx, uint32_t algId) {
    if (ctx == nullptr) {
        return kHashErrArg;
    }
    HashCtx* h = nullptr;
    int32_t rc = HashCreate(&h, nullptr, CalgToHashAlgId(algId));
    if (rc != kHashOk) {
        return rc;
    }
    uint32_t digestLen = 0;
    uint32_t stateLen = 0;
    // Sizes are read before any field of ctx is written, so a failure frees h and leaves ctx as it
    // was.
    rc = HashGetSizes(h, nullptr, &stateLen, &digestLen);
    if (rc != kHashOk) {
        HashFree(h);
        return rc;
    }
    ctx->algId = algId;
    // The digest buffer starts zeroed; DigestFinal fills it.
    memset(ctx->digest, 0, sizeof(ctx->digest));
    ctx->digestLen = digestLen;
    ctx->stateLen = stateLen;
    ctx->hashCtx = h;
    ctx->initialised = 1;
    return kHashOk;
}

int32_t DigestUpdate(DigestCtx* ctx, const uint8_t* data, uint32_t len) {
    if (!Usable(ctx)) {
        return kHashErrArg;
    }
    return HashUpdate(ctx->hashCtx, data, len);
}

int32_t DigestFinal(DigestCtx* ctx, uint8_t* out, uint32_t* len) {
    if (!Usable(ctx) || len == nullptr) {
        return kHashErrArg;
    }
    if (out == nullptr) {
        *len = ctx->digestLen;
        return kHashOk;
    }
    // A short buffer gets the needed size and an error without finalising the hash, so the call
    // can be repeated with a larger buffer.
    if (*len < ctx->digestLen) {
        *len = ctx->digestLen;
        return kHashErrArg;
    }
    // The engine writes into ctx->digest first; only digestLen bytes are then copied to out.
    int32_t rc = HashFinal(ctx->hashCtx, ctx->digest);
    if (rc != kHashOk) {
        return rc;
    }
    memcpy(out, ctx->digest, ctx->digestLen);
    *len = ctx->digestLen;
    return kHashOk;
}

int32_t DigestGetState(DigestCtx* ctx, uint8_t* out, uint32_t* len) {
    if (!Usable(ctx) || len == nullptr) {
        return kHashErrArg;
    }
    if (out == nullptr) {
        *len = ctx->stateLen;
        return kHashOk;
    }
    if (*len < ctx->stateLen) {
        *len = ctx->stateLen;
        return kHashErrArg;
    }
    // The state is exported straight into out; *len changes only on success.
    int32_t rc = HashExportState(ctx->hashCtx, out, nullptr);
    if (rc == kHashOk) {
        *len = ctx->stateLen;
    }
    return rc;
}

HvErrorCode DigestGetInitialState(uint32_t algId, uint8_t* out, uint32_t* len) {
    const CalgEntry* e = FindCalg(algId);
    if (e == nullptr || len == nullptr) {
        return kHvInvalidParameter;
    }
    // The bytes come from kTable rather than from the engine, so no DigestCtx is needed; CopyOut
    // receives out and len.
    return CopyOut(e->iv, e->stateLen, out, len);
}
