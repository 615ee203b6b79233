/*
 * Computes SHA-1 in steps. Sha1Update counts bytes and lets AbsorbBlocks pass whole 64-byte blocks
 * to Compress, keeping any remainder in ctx->buf. Sha1Final pads the data, appends the bit length,
 * writes the five words big-endian, then wipes and reinitialises the context so it can be reused.
 * Sha1Export and Sha1Import move the five chaining words and the byte count out of and into a
 * context.
 */
#include "ii/alg/sha1.h"

#include <string.h>

#include "ii/alg/alg_bytes.h"
#include "ii/alg/hash_block.h"

using namespace ii_alg;

namespace {

const uint32_t kInit[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};

void Compress(uint32_t h[5], const uint8_t* p, size_t blocks) {
    while (blocks--) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBe32(p + 4 * i);
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t x;
            if (t < 16) {
                x = w[t];
            } else {
                // The schedule lives in a 16-word ring. Indices t+13, t+8, t+2 and t, each mod 16,
                // hold words t-3, t-8, t-14 and t-16, and the new word overwrites word t-16.
                x = Rotl32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
                w[t & 15] = x;
            }
            uint32_t f;
            if (t < 20) {
                f = (d ^ (b & (c ^ d))) + 0x5a827999u;
            } else if (t < 40) {
                f = (b ^ c ^ d) + 0x6ed9eba1u;
            } else if (t < 60) {
                f = ((b & c) | (d & (b | c))) + 0x8f1bbcdcu;
            } else {
                f = (b ^ c ^ d) + 0xca62c1d6u;
            }
            uint32_t tmp = Rotl32(a, 5) + f + e + x;
            e = d;
            d = c;
            c = Rotl32(b, 30);
            b = a;
            a = tmp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        p += 64;
    }
}

}  // namespace

void Sha1Init(Sha1Ctx* ctx) {
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->h, kInit, sizeof(kInit));
}

void Sha1Update(Sha1Ctx* ctx, const uint8_t* data, uint32_t len) {
    // A zero length or null data changes nothing, not even the byte count.
    if (len == 0 || data == nullptr) {
        return;
    }
    ctx->bytes += len;
    AbsorbBlocks<64>(ctx->buf, &ctx->fill, data, len, [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); });
}

void Sha1Final(Sha1Ctx* ctx, uint8_t digest[kSha1DigestBytes]) {
    auto compress = [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); };
    PadBlock<64>(ctx->buf, ctx->fill, 8, compress);
    // The message length in bits goes big-endian into the last 8 bytes; "abc" stores 24.
    StoreBe64(ctx->buf + 56, ctx->bytes * 8);
    compress(ctx->buf, 1);
    for (int i = 0; i < 5; ++i) {
        StoreBe32(digest + 4 * i, ctx->h[i]);
    }
    Wipe(ctx, sizeof(*ctx));
    Sha1Init(ctx);
}

void Sha1Export(Sha1Ctx* ctx, uint8_t state[kSha1StateBytes], uint64_t* count) {
    for (int i = 0; i < 5; ++i) {
        StoreBe32(state + 4 * i, ctx->h[i]);
    }
    if (count != nullptr) {
        *count = ctx->bytes;
    }
    // The partial-block buffer is cleared and fill reset; count is ctx->bytes as it stands.
    Wipe(ctx->buf, sizeof(ctx->buf));
    ctx->fill = 0;
}

void Sha1Import(Sha1Ctx* ctx, const uint8_t state[kSha1StateBytes], uint64_t count) {
    // Starts from an empty buffer and takes count as the number of bytes already absorbed.
    memset(ctx, 0, sizeof(*ctx));
    for (int i = 0; i < 5; ++i) {
        ctx->h[i] = LoadBe32(state + 4 * i);
    }
    ctx->bytes = count;
}
