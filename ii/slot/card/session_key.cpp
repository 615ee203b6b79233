/*
 * Runs the session-key contexts declared in session_key.h. SymKeyInit checks and fills a
 * caller-owned context and, for a card key, installs that key at once. The update calls gather
 * input into whole blocks; RunBlocks hands each batch to ctx->cipher, which SymKeyInit sets to
 * SymKeyTransform. After a successful batch it moves the partial block forward and, in CBC, the
 * IV. SymKeyTransform picks the engine for each batch: the card under the context's card key slot,
 * host software for DES and 3DES, or the card under SYMKEY_HOST_SLOT after reloading the key
 * there. The final calls add or strip PKCS#5 padding.
 */
#include "ii/slot/card/session_key.h"

#include <string.h>

#include "libs/alg/sym_helpers.h"
#include "ii/slot/card/card_build.h"
#include "ii/slot/card/card_sym.h"
#include "ii/slot/card/hvk_apdu.h"

using namespace ii_slot;

namespace {

// The algorithms the host enciphers itself; a host key of any other ALG_ID is run by the card.
bool HostCipher(uint32_t alg_id) { return alg_id == kCalgDes || alg_id == kCalgDes3Two || alg_id == kCalgDes3; }

// Full key length of each host algorithm, which SymKeyInit demands of a host key of that
// algorithm.
uint32_t HostKeyBytes(uint32_t alg_id) {
    switch (alg_id) {
        case kCalgDes: return 8;
        case kCalgDes3Two: return 16;
        case kCalgDes3: return 24;
        default: return 0;
    }
}

// The context's CryptoAPI mode is translated into the card's mode first, so an unknown mode fails
// with CardCipherMode's code before any command is sent; the card call takes a decrypt flag, hence
// the inverted encrypt.
uint32_t CardRun(SymKeyContext* ctx, uint8_t key_id, const uint8_t* in, uint32_t length, uint8_t* out,
                 uint32_t* out_len, uint32_t encrypt) {
    uint8_t card_mode = 0;
    uint32_t rc = CardCipherMode(ctx->mode, &card_mode);
    if (rc != SLOT_OK) {
        return rc;
    }
    return HvkSymCipher(ctx->slot, key_id, card_mode, ctx->iv, ctx->iv_len, in, length, out, out_len,
                        encrypt != 0 ? 0u : 1u);
}

}  // namespace

extern "C" uint8_t SymKeyCardType(uint32_t alg_id) {
    switch (alg_id) {
        case 0x6609: return 0;
        case 0x6601: return 1;
        case 0x6621:
        case 0x6651: return 2;
        default: return 0xFF;
    }
}

extern "C" uint32_t SymKeyInit(uint32_t slot, int32_t card_key_id, SymKeyContext* ctx, void* ignored,
                               uint32_t alg_id, uint32_t mode, uint32_t block_size, const uint8_t* key,
                               uint32_t key_len, uint32_t padding) {
    (void)ignored;
    // All argument checks come before Wipe, so a refused call leaves an existing context
    // untouched.
    if (ctx == nullptr || key == nullptr || slot > 12 || card_key_id < 0 || card_key_id > 0xFF) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // A key held by the host needs its bytes (all of them for DES and
    // 3DES); a card key of length 0 is the one already in its card key slot.
    const bool host_key = card_key_id == 0;
    if (key_len > SYMKEY_FIELD_MAX || (block_size != 8 && block_size != 16) || (host_key && key_len == 0) ||
        (host_key && HostCipher(alg_id) && key_len < HostKeyBytes(alg_id))) {
        return SYMKEY_NTE_BAD_LEN;
    }
    // Wiping also zeroes the IV and the buffered count, so CBC starts from block_size zero bytes
    // until SymKeySetIv is called.
    Wipe(ctx, sizeof *ctx);
    ctx->alg_id = alg_id;
    ctx->mode = mode;
    if (key_len > 0) {
        memcpy(ctx->key, key, key_len);
    }
    ctx->key_len = key_len;
    ctx->block_size = block_size;
    ctx->iv_len = block_size;
    // Every batch of the update and final calls goes through this pointer; ContextOk refuses a
    // context where it is null, as in a zeroed context.
    ctx->cipher = SymKeyTransform;
    ctx->slot = slot;
    ctx->card_key_id = static_cast<uint32_t>(card_key_id);
    ctx->padding = padding;
    // A host key is not sent here; SymKeyTransform loads it before each batch that the card must
    // run.
    return card_key_id != 0 ? SymKeyLoadToToken(ctx) : SLOT_OK;
}

extern "C" uint32_t SymKeyLoadToToken(SymKeyContext* ctx) {
    if (ctx == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (ctx->key_len == 0) {
        return SLOT_OK;
    }
    uint8_t type = SymKeyCardType(ctx->alg_id);
    if (type == 0xFF) {
        return SYMKEY_NTE_BAD_ALGID;
    }
    // All host keys share the single slot SYMKEY_HOST_SLOT; a card key uses its own id, which
    // SymKeyInit limited to one byte.
    uint8_t id = ctx->card_key_id != 0 ? static_cast<uint8_t>(ctx->card_key_id) : static_cast<uint8_t>(SYMKEY_HOST_SLOT);
    return HvkLoadSessionKey(ctx->slot, type, id, ctx->key, ctx->key_len);
}

extern "C" uint32_t SymKeyTransform(SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                                    uint32_t* out_len, uint32_t encrypt) {
    if (ctx == nullptr || in == nullptr || out == nullptr || out_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (ctx->card_key_id != 0) {
        return CardRun(ctx, static_cast<uint8_t>(ctx->card_key_id), in, length, out, out_len, encrypt);
    }
    // Software path: the IV is passed only in CBC and ECB gets null; each batch is whole blocks,
    // so on success the output length equals the input length.
    if (HostCipher(ctx->alg_id)) {
        uint32_t n = *out_len;
        uint32_t rc = SymCipher(ctx->key, ctx->alg_id, ctx->mode == SYMKEY_MODE_CBC ? ctx->iv : nullptr, in, length,
                                out, &n, static_cast<uint8_t>(ctx->mode), encrypt);
        if (rc != 0) {
            // kSymCipherRefused becomes the bad-argument code; any other failure passes through
            // unchanged.
            return rc == kSymCipherRefused ? static_cast<uint32_t>(SLOT_E_BAD_ARGUMENT) : rc;
        }
        *out_len = length;
        return SLOT_OK;
    }
    // The host key is loaded into the shared slot before every card batch, so the card runs this
    // batch under this context's key.
    uint32_t rc = SymKeyLoadToToken(ctx);
    if (rc != SLOT_OK) {
        return rc;
    }
    return CardRun(ctx, static_cast<uint8_t>(SYMKEY_HOST_SLOT), in, length, out, out_len, encrypt);
}

extern "C" uint32_t SymKeySetMode(SymKeyContext* ctx, uint32_t mode) {
    if (ctx == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ctx->mode = mode;
    return SLOT_OK;
}

extern "C" uint32_t SymKeySetIv(SymKeyContext* ctx, const uint8_t* iv, uint32_t length) {
    if (ctx == nullptr || iv == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (length != ctx->block_size || length > SYMKEY_FIELD_MAX) {
        return SYMKEY_NTE_BAD_LEN;
    }
    memcpy(ctx->iv, iv, length);
    ctx->iv_len = length;
    return SLOT_OK;
}

namespace {

// The invariant buffered < block_size keeps partial inside its field and, together with the update
// calls' length guard, keeps buffered + length within 32 bits.
bool ContextOk(const SymKeyContext* ctx) {
    return ctx != nullptr && (ctx->block_size == 8 || ctx->block_size == 16) && ctx->buffered < ctx->block_size &&
           ctx->cipher != nullptr;
}

// Runs the whole blocks of partial || in[0 .. n - buffered) into out and
// keeps the last r input bytes as the next partial block.
uint32_t RunBlocks(SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint32_t n, uint32_t r, uint8_t* out,
                   uint32_t* out_len, uint32_t encrypt) {
    const uint32_t bs = ctx->block_size;
    // work joins the buffered bytes with the first n - buffered input bytes. Example: block 8,
    // buffered 3, length 14 gives total 17, n 16 and r 1, so work is 3 + 13 bytes and in[13] is
    // kept.
    WipedBytes work(n);
    memcpy(work.data(), ctx->partial, ctx->buffered);
    memcpy(work.data() + ctx->buffered, in, n - ctx->buffered);
    uint8_t keep[SYMKEY_FIELD_MAX];
    // The tail is saved before the cipher runs because out may be the same buffer as in, and
    // writing the output would overwrite it.
    memcpy(keep, in + length - r, r);
    uint8_t next_iv[SYMKEY_FIELD_MAX];
    // In CBC decryption the next IV is the batch's last cipher block, taken from work; in
    // encryption it is the last output block.
    if (encrypt == 0) {
        memcpy(next_iv, work.data() + n - bs, bs);
    }
    uint32_t done = n;
    uint32_t rc = ctx->cipher(ctx, work.data(), n, out, &done, encrypt);
    // The partial block, the buffered count and the IV change only on success, so a failed batch
    // consumes no input.
    if (rc == SLOT_OK) {
        Wipe(ctx->partial, sizeof ctx->partial);
        memcpy(ctx->partial, keep, r);
        ctx->buffered = r;
        if (ctx->mode == SYMKEY_MODE_CBC) {
            memcpy(ctx->iv, encrypt != 0 ? out + n - bs : next_iv, bs);
        }
        *out_len = n;
    }
    Wipe(keep, sizeof keep);
    return rc;
}

}  // namespace

extern "C" uint32_t SymKeyEncryptUpdate(SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                                        uint32_t* out_len) {
    if (!ContextOk(ctx) || out_len == nullptr || (in == nullptr && length > 0) ||
        length > 0xFFFFFFFFu - ctx->block_size) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const uint32_t total = ctx->buffered + length, r = total % ctx->block_size, n = total - r;
    // Size query or short buffer: n is reported before anything is buffered or written; a null out
    // returns 0, a short one 234.
    if (out == nullptr || *out_len < n) {
        *out_len = n;
        return out != nullptr ? static_cast<uint32_t>(SYMKEY_ERROR_MORE_DATA) : SLOT_OK;
    }
    // Less than a block in all: the input is only appended to partial, which has room since total
    // < block_size.
    if (n == 0) {
        if (length > 0) {
            memcpy(ctx->partial + ctx->buffered, in, length);
        }
        ctx->buffered += length;
        *out_len = 0;
        return SLOT_OK;
    }
    return RunBlocks(ctx, in, length, n, r, out, out_len, 1);
}

extern "C" uint32_t SymKeyEncryptFinal(SymKeyContext* ctx, uint8_t* out, uint32_t* out_len) {
    if (!ContextOk(ctx) || out_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const uint32_t bs = ctx->block_size;
    if (out == nullptr || *out_len < bs) {
        *out_len = bs;
        return out != nullptr ? static_cast<uint32_t>(SYMKEY_ERROR_MORE_DATA) : SLOT_OK;
    }
    // Without padding nothing is written, and leftover bytes mean the input was not whole blocks;
    // the size query above still asks for a block.
    if (ctx->padding != 1) {
        if (ctx->buffered != 0) {
            return SYMKEY_NTE_BAD_LEN;
        }
        *out_len = 0;
        return SLOT_OK;
    }
    // PKCS#5: the pad value is the number of pad bytes, 1..block size. With block 8 and 5 bytes
    // buffered, three 0x03 bytes are appended; with none buffered, a whole block of 0x08.
    const uint8_t pad = static_cast<uint8_t>(bs - ctx->buffered);
    memset(ctx->partial + ctx->buffered, pad, pad);
    uint32_t done = bs;
    uint32_t rc = ctx->cipher(ctx, ctx->partial, bs, out, &done, 1);
    if (rc == SLOT_OK) {
        if (ctx->mode == SYMKEY_MODE_CBC) {
            memcpy(ctx->iv, out, bs);
        }
        Wipe(ctx->partial, sizeof ctx->partial);
        ctx->buffered = 0;
        *out_len = bs;
    } else {
        // On failure the pad bytes are zeroed again, leaving partial as it was so the call can be
        // repeated.
        memset(ctx->partial + ctx->buffered, 0, pad);
    }
    return rc;
}

extern "C" uint32_t SymKeyDecryptUpdate(SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                                        uint32_t* out_len) {
    if (!ContextOk(ctx) || out_len == nullptr || (in == nullptr && length > 0) ||
        length > 0xFFFFFFFFu - ctx->block_size) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const uint32_t total = ctx->buffered + length, r = total % ctx->block_size, n = total - r;
    // Under a block nothing is deciphered; the input is kept only when out is non-null, so a size
    // query with null out consumes nothing.
    if (total < ctx->block_size) {
        *out_len = 0;
        if (out != nullptr && length > 0) {
            memcpy(ctx->partial + ctx->buffered, in, length);
            ctx->buffered += length;
        }
        return SLOT_OK;
    }
    if (out == nullptr) {
        *out_len = n;
        return SLOT_OK;
    }
    if (*out_len < n) {
        *out_len = n;
        return SYMKEY_ERROR_MORE_DATA;
    }
    // Every whole block is deciphered, the last one included (r is 0 when total is a multiple of
    // the block), so the padding lands in the caller's output and DecryptFinal strips it from the
    // data handed back.
    return RunBlocks(ctx, in, length, n, r, out, out_len, 0);
}

extern "C" uint32_t SymKeyDecryptFinal(SymKeyContext* ctx, uint8_t* data, uint32_t* length) {
    if (!ContextOk(ctx) || length == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const uint32_t bs = ctx->block_size;
    if (ctx->padding != 1) {
        if (ctx->buffered != 0) {
            return SYMKEY_NTE_BAD_LEN;
        }
        *length = 0;
        return SLOT_OK;
    }
    if (data == nullptr) {
        *length = bs;
        return SLOT_OK;
    }
    if (*length < bs) {
        *length = bs;
        return SYMKEY_ERROR_MORE_DATA;
    }
    if (ctx->buffered != 0) {
        return SYMKEY_NTE_BAD_LEN;
    }
    // The last byte gives the pad length. Example: block 8 and 16 bytes ending 04 04 04 04 leave
    // length 12. *length is at least the block size here, so every index the loop reads lies
    // inside data.
    const uint8_t p = data[*length - 1];
    if (p == 0 || p > bs) {
        return SYMKEY_NTE_BAD_DATA;
    }
    for (uint32_t i = 1; i <= p; ++i) {
        if (data[*length - i] != p) {
            return SYMKEY_NTE_BAD_DATA;
        }
    }
    *length -= p;
    return SLOT_OK;
}
