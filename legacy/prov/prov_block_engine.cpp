/*
 * Runs a block cipher over data in place for the provider, keeping across calls the partial block
 * that waits for more input and, in chaining modes, the last cipher block as the next IV.
 * ProvCipherStart fills the context after wiping it. ProvCipherEncrypt and ProvCipherDecrypt then
 * take successive chunks, passing whole blocks to the caller-supplied block function, and a final
 * call adds or strips the padding and wipes the context. ProvSoftDesBlock is one such block
 * function and hands the blocks to SoftDesCrypt. A failure in the block function also ends the
 * context, which must then be started again.
 */
#include "legacy/prov/prov_block_engine.h"

#include <string.h>

#include "libs/base/bytes.h"
#include "legacy/prov/prov_codes.h"
#include "legacy/xc/xc_shared.h"

using ii_base::Wipe;

namespace {

// Any mode other than ECB is treated as chaining, so the IV is loaded and carried forward for it.
bool IsCbc(const ProvCipherContext& ctx) {
    return ctx.mode != kProvModeEcb;
}

// Builds the stream the block function runs over, in place: the waiting
// tail, then the first length - rest input bytes. The last rest input bytes
// are saved in keep first (they are the next tail or the padded block).
void Gather(ProvCipherContext* ctx, uint8_t* data, uint32_t length, uint32_t rest, uint8_t* keep) {
    // keep is filled first because the memmove below can overwrite the input's last bytes.
    // Example: with tail 3, length 10 and block 8, rest is 5. The last 5 input bytes go to keep,
    // the first 5 move up to offset 3, and the tail fills offsets 0 to 2, giving one 8-byte block.
    memcpy(keep, data + length - rest, rest);
    memmove(data + ctx->tailBytes, data, length - rest);
    memcpy(data, ctx->tail, ctx->tailBytes);
}

}  // namespace

uint32_t ProvCipherCheck(uint32_t algId, uint32_t mode) {
    switch (algId) {
        case kProvAlgDes:
        case kProvAlg3Des:
        case kProvAlg3Des112:
        case kProvAlgSsf33:
        case kProvAlgSsf33Alias:
        case kProvAlgToken2:
            break;
        default:
            return kProvNteBadAlgid;
    }
    // Only the listed algorithms pass, and OFB and CFB are refused; every other mode value is
    // accepted.
    return mode == kProvModeOfb || mode == kProvModeCfb ? kProvNteBadAlgid : kProvOk;
}

uint32_t ProvCipherStart(ProvCipherContext* ctx, uint32_t algId, uint32_t mode, const uint8_t* key,
                         uint32_t keyBytes, uint32_t blockBytes, const uint8_t* iv, uint32_t ivBytes,
                         ProvBlockFunction run, void* user) {
    if (ctx == nullptr) {
        return kProvErrorInvalidParameter;
    }
    // The context is wiped before any check, so a failed start leaves it closed and holding no
    // earlier key.
    ProvCipherEnd(ctx);
    if (run == nullptr || (key == nullptr && keyBytes != 0) || (iv == nullptr && ivBytes != 0)) {
        return kProvErrorInvalidParameter;
    }
    const uint32_t rc = ProvCipherCheck(algId, mode);
    if (rc != kProvOk) {
        return rc;
    }
    if (keyBytes > kProvCipherBlockMax || blockBytes == 0 || blockBytes > kProvCipherBlockMax) {
        return kProvNteFail;
    }
    ctx->algId = algId;
    ctx->mode = mode;
    if (keyBytes != 0) {
        memcpy(ctx->key, key, keyBytes);
    }
    ctx->keyBytes = keyBytes;
    ctx->blockBytes = blockBytes;
    // The IV is taken only in chaining modes and only when it is exactly one block long; otherwise
    // the IV left by the wipe stays.
    if (IsCbc(*ctx) && ivBytes == blockBytes) {
        memcpy(ctx->iv, iv, blockBytes);
    }
    ctx->run = run;
    ctx->user = user;
    ctx->open = true;
    return kProvOk;
}

void ProvCipherEnd(ProvCipherContext* ctx) {
    Wipe(ctx, sizeof(*ctx));
}

uint32_t ProvEncryptOutputBytes(uint32_t blockBytes, uint32_t tailBytes, uint32_t length, bool final) {
    if (blockBytes == 0) {
        return 0;
    }
    const uint64_t all = static_cast<uint64_t>(tailBytes) + length;
    // Whole blocks of tail plus input, plus one padding block on a final call. Example: block 8,
    // tail 3 and input 10 give 8, or 16 when final. 64-bit arithmetic avoids overflow, and the
    // result saturates at 0xFFFFFFFF.
    const uint64_t out = all - all % blockBytes + (final ? blockBytes : 0);
    return out > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(out);
}

uint32_t ProvCipherEncrypt(ProvCipherContext* ctx, bool final, uint8_t* data, uint32_t* dataLen,
                           uint32_t bufLen) {
    if (ctx == nullptr || !ctx->open || dataLen == nullptr || (data == nullptr && *dataLen != 0)) {
        return kProvErrorInvalidParameter;
    }
    const uint32_t b = ctx->blockBytes;
    const uint32_t length = *dataLen;
    const uint32_t needed = ProvEncryptOutputBytes(b, ctx->tailBytes, length, final);
    // needed saturates: an output of 4 GiB or more never fits.
    if (needed > bufLen || needed == 0xFFFFFFFFu) {
        *dataLen = needed;
        // *dataLen reports the size needed so the caller can retry with a larger buffer; the
        // context is left as it was.
        return kProvErrorMoreData;
    }
    if (data == nullptr && needed != 0) {
        return kProvErrorInvalidParameter;  // a final call needs a buffer for its block
    }
    const uint64_t all = static_cast<uint64_t>(ctx->tailBytes) + length;
    const uint32_t rest = static_cast<uint32_t>(all % b);
    const uint32_t whole = static_cast<uint32_t>(all - rest);
    uint8_t keep[kProvCipherBlockMax];
    if (whole == 0) {
        // Not a block yet: everything waits (rest == tail + input).
        memcpy(keep, ctx->tail, ctx->tailBytes);
        if (length != 0) {
            memcpy(keep + ctx->tailBytes, data, length);
        }
    } else {
        Gather(ctx, data, length, rest, keep);
    }
    uint32_t produced = whole;
    if (final) {
        // A full block of padding is added when rest is 0, so the pad value is always 1 to b, and
        // each pad byte holds the count. Example: with rest 5 and b 8, three bytes of 3 follow the
        // kept bytes.
        const uint8_t pad = static_cast<uint8_t>(b - rest);
        memcpy(data + whole, keep, rest);
        memset(data + whole + rest, pad, pad);
        produced += b;
    }
    if (produced != 0) {
        // A non-zero return from the block function ends the context and reports no output.
        if (ctx->run(ctx->user, *ctx, data, produced, true) != 0) {
            Wipe(keep, sizeof(keep));
            ProvCipherEnd(ctx);
            *dataLen = 0;
            return kProvNteFail;
        }
        // The last ciphertext block becomes the IV, so the next call continues the chain.
        if (IsCbc(*ctx)) {
            memcpy(ctx->iv, data + produced - b, b);
        }
    }
    *dataLen = produced;
    if (final) {
        ProvCipherEnd(ctx);
    } else {
        // A non-final call keeps the unconsumed bytes as the tail, always fewer than a block.
        memcpy(ctx->tail, keep, rest);
        ctx->tailBytes = rest;
    }
    Wipe(keep, sizeof(keep));
    return kProvOk;
}

uint32_t ProvCipherDecrypt(ProvCipherContext* ctx, bool final, uint8_t* data, uint32_t* dataLen) {
    if (ctx == nullptr || !ctx->open || dataLen == nullptr || (data == nullptr && *dataLen != 0)) {
        return kProvErrorInvalidParameter;
    }
    const uint32_t b = ctx->blockBytes;
    const uint32_t length = *dataLen;
    // Decryption takes only whole blocks; a partial block is kProvNteBadData and leaves the
    // context untouched.
    if (length % b != 0) {
        return kProvNteBadData;
    }
    // Whole blocks in: a tail (left by an encryption on the same key) is
    // shorter than a block, so the output is exactly length bytes.
    const uint32_t rest = ctx->tailBytes;
    const uint32_t whole = length;
    // A final call with no data has no padding block to strip, so it fails and ends the context.
    if (whole == 0) {
        *dataLen = 0;
        if (final) {
            ProvCipherEnd(ctx);
            return kProvNteBadData;
        }
        return kProvOk;
    }
    uint8_t keep[kProvCipherBlockMax];
    Gather(ctx, data, length, rest, keep);
    uint8_t chain[kProvCipherBlockMax];
    // The last ciphertext block is saved before the in-place run overwrites it; in chaining modes
    // it becomes the next IV.
    memcpy(chain, data + whole - b, b);
    if (ctx->run(ctx->user, *ctx, data, whole, false) != 0) {
        Wipe(keep, sizeof(keep));
        ProvCipherEnd(ctx);
        *dataLen = 0;
        return kProvNteFail;
    }
    if (IsCbc(*ctx)) {
        memcpy(ctx->iv, chain, b);
    }
    memcpy(ctx->tail, keep, rest);
    Wipe(keep, sizeof(keep));
    uint32_t produced = whole;
    if (final) {
        // The last plaintext byte gives the padding count, which is removed from the output; a
        // count larger than a block is kProvNteFail. The context ends on a final call either way.
        const uint32_t pad = data[whole - 1];
        ProvCipherEnd(ctx);
        if (pad > b) {
            *dataLen = 0;
            return kProvNteFail;
        }
        produced -= pad;
    }
    *dataLen = produced;
    return kProvOk;
}

uint32_t ProvSoftDesBlock(void* /*user*/, const ProvCipherContext& ctx, uint8_t* data, uint32_t length,
                          bool encrypt) {
    // Only 8-byte blocks are handled; a non-zero return counts as failure to the engine, which
    // then ends the context.
    if (ctx.blockBytes != 8) {
        return 1;
    }
    uint32_t outLen = 0;
    // ECB maps to SoftDesCrypt's ECB constant, and every other mode is passed as kProvModeCbc. The
    // data is processed in place with the context's key and IV.
    const uint32_t mode = ctx.mode == kProvModeEcb ? static_cast<uint32_t>(kXcDesModeEcb) : kProvModeCbc;
    return SoftDesCrypt(ctx.key, ctx.algId, ctx.iv, data, length, data, &outLen, mode, encrypt ? 1 : 0);
}
