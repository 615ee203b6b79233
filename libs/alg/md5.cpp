/*
 * Computes MD5 over 64-byte blocks with a 64-bit byte count. Update buffers partial blocks through
 * AbsorbBlocks, and Final pads with the bit length and writes a little-endian digest. Export and
 * Import move the four-word chaining value out and in. Final wipes the context, so Md5Init or
 * Md5Import must come before further use.
 */
#include "libs/alg/md5.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/hash_block.h"

using namespace ii_alg;

namespace {

// floor(|sin(i + 1)| * 2^32), RFC 1321 section 3.4.
const uint32_t kT[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

const uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Expands to two statements without braces, so it must stand where two statements may; each use is
// complete without a trailing semicolon.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);         \
    a = Rotl32(a, s) + b;

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// h is updated in place for each block: words load little-endian, four rounds of 16 steps rotate
// the roles of a, b, c and d, and the results are added back into h.
void Compress(uint32_t h[4], const uint8_t* p, size_t blocks) {
    while (blocks--) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = LoadLe32(p + 4 * i);
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(MD5_F, a, b, c, d, x[i], kT[i], 7)
            MD5_STEP(MD5_F, d, a, b, c, x[i + 1], kT[i + 1], 12)
            MD5_STEP(MD5_F, c, d, a, b, x[i + 2], kT[i + 2], 17)
            MD5_STEP(MD5_F, b, c, d, a, x[i + 3], kT[i + 3], 22)
        }
        for (int i = 0; i < 16; i += 4) {
            // At step j, round two reads word (5j + 1) mod 16, so step 4 reads x[21 & 15] = x[5].
            // Rounds three and four use (3j + 5) and 7j in the same way.
            MD5_STEP(MD5_G, a, b, c, d, x[(5 * i + 1) & 15], kT[16 + i], 5)
            MD5_STEP(MD5_G, d, a, b, c, x[(5 * i + 6) & 15], kT[17 + i], 9)
            MD5_STEP(MD5_G, c, d, a, b, x[(5 * i + 11) & 15], kT[18 + i], 14)
            MD5_STEP(MD5_G, b, c, d, a, x[(5 * i + 16) & 15], kT[19 + i], 20)
        }
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(MD5_H, a, b, c, d, x[(3 * i + 5) & 15], kT[32 + i], 4)
            MD5_STEP(MD5_H, d, a, b, c, x[(3 * i + 8) & 15], kT[33 + i], 11)
            MD5_STEP(MD5_H, c, d, a, b, x[(3 * i + 11) & 15], kT[34 + i], 16)
            MD5_STEP(MD5_H, b, c, d, a, x[(3 * i + 14) & 15], kT[35 + i], 23)
        }
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(MD5_I, a, b, c, d, x[(7 * i) & 15], kT[48 + i], 6)
            MD5_STEP(MD5_I, d, a, b, c, x[(7 * i + 7) & 15], kT[49 + i], 10)
            MD5_STEP(MD5_I, c, d, a, b, x[(7 * i + 14) & 15], kT[50 + i], 15)
            MD5_STEP(MD5_I, b, c, d, a, x[(7 * i + 21) & 15], kT[51 + i], 21)
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        p += 64;
    }
}

}  // namespace

void Md5Init(Md5Ctx* ctx) {
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->h, kInit, sizeof(kInit));
}

void Md5Update(Md5Ctx* ctx, const uint8_t* data, uint32_t len) {
    if (len == 0 || data == nullptr) {
        return;
    }
    // Counted before absorbing, so the count includes bytes left waiting in buf, which Final needs
    // for the length field.
    ctx->bytes += len;
    AbsorbBlocks<64>(ctx->buf, &ctx->fill, data, len, [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); });
}

void Md5Final(Md5Ctx* ctx, uint8_t digest[kMd5DigestBytes]) {
    auto compress = [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); };
    // The bit length wraps modulo 2^64, the width of the 8-byte field.
    uint64_t bits = ctx->bytes * 8;
    // Worked: "abc" leaves fill 3, so 0x80 goes to byte 3 and zeros run to byte 55. A fill of 56
    // or more pushes the 0x80 past byte 55 and costs an extra block.
    PadBlock<64>(ctx->buf, ctx->fill, 8, compress);
    // Low 32 bits and then high 32 bits, each little-endian, in the last 8 bytes.
    StoreLe32(ctx->buf + 56, (uint32_t)bits);
    StoreLe32(ctx->buf + 60, (uint32_t)(bits >> 32));
    compress(ctx->buf, 1);
    for (int i = 0; i < 4; ++i) {
        StoreLe32(digest + 4 * i, ctx->h[i]);
    }
    Wipe(ctx, sizeof(*ctx));
}

void Md5Export(Md5Ctx* ctx, uint8_t state[kMd5StateBytes], uint64_t* count) {
    for (int i = 0; i < 4; ++i) {
        StoreLe32(state + 4 * i, ctx->h[i]);
    }
    if (count != nullptr) {
        *count = ctx->bytes;
    }
    // The waiting bytes are discarded, but bytes keeps its value, so the reported count still
    // includes them.
    Wipe(ctx->buf, sizeof(ctx->buf));
    ctx->fill = 0;
}

void Md5Import(Md5Ctx* ctx, const uint8_t state[kMd5StateBytes], uint64_t count) {
    memset(ctx, 0, sizeof(*ctx));
    for (int i = 0; i < 4; ++i) {
        ctx->h[i] = LoadLe32(state + 4 * i);
    }
    ctx->bytes = count;
}
