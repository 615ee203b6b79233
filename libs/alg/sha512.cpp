/*
 * Implements SHA-384 and SHA-512 over one context. Update adds the length to a 128-bit byte count,
 * hands whole 128-byte blocks to Compress through AbsorbBlocks and keeps the remainder in buf.
 * Final pads the buffer, appends the bit length, writes six or eight state words, then wipes the
 * context and sets it up again with the initial value chosen by the stored is384 flag. Export
 * writes the eight state words and the low count word and drops the waiting bytes; Import rebuilds
 * a context from such a state and count. A context must be set up by an Init or Import call first,
 * because the other calls read its fields unchecked.
 */
#include "libs/alg/sha512.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/hash_block.h"

using namespace ii_alg;

namespace {

// First 64 bits of the fractional parts of the cube roots of the first 80 primes.
const uint64_t kK[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

// Square roots of the first eight primes (SHA-512) and of the ninth to
// sixteenth (SHA-384).
const uint64_t kInit512[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};
const uint64_t kInit384[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull,
};

// One round with the working variables passed in rotated order, so the eight values are never
// shuffled: each call updates only d and h, and the next call names the new h as its a. t1 adds
// Sigma1(e), the choice function written as g ^ (e & (f ^ g)), the round constant and the schedule
// word from the 16-slot ring w. t2 adds Sigma0(a) and the majority function written as (a & b) |
// (c & (a | b)).
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                                          \
    {                                                                                                    \
        uint64_t t1 = h + (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)) + (g ^ (e & (f ^ g))) + kK[i] + \
                      w[(i) & 15];                                                                       \
        uint64_t t2 = (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((a & b) | (c & (a | b)));        \
        d += t1;                                                                                         \
        h = t1 + t2;                                                                                     \
    }

// Computes message word i in place over the 16-word ring, which holds only the last sixteen words.
// Slot i & 15 holds W[i-16], slot (i+1) & 15 holds W[i-15], slot (i+9) & 15 holds W[i-7] and slot
// (i+14) & 15 holds W[i-2]. Example: i = 16 reads slots 1, 14 and 9 and overwrites slot 0.
inline void Schedule(uint64_t* w, int i) {
    uint64_t s0 = w[(i + 1) & 15], s1 = w[(i + 14) & 15];
    s0 = Rotr64(s0, 1) ^ Rotr64(s0, 8) ^ (s0 >> 7);
    s1 = Rotr64(s1, 19) ^ Rotr64(s1, 61) ^ (s1 >> 6);
    w[i & 15] += s0 + s1 + w[(i + 9) & 15];
}

// Processes blocks consecutive 128-byte blocks from p into st. Each block's sixteen words are
// loaded big-endian, and the rounds run in groups of eight so that the rotated round calls line up
// with a to h again after every group. From round 16 on, the eight schedule words a group needs
// are computed before its rounds read them.
void Compress(uint64_t st[8], const uint8_t* p, size_t blocks) {
    while (blocks--) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBe64(p + 8 * i);
        }
        uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        for (int i = 0; i < 80; i += 8) {
            if (i >= 16) {
                for (int k = 0; k < 8; ++k) {
                    Schedule(w, i + k);
                }
            }
            SHA512_ROUND(a, b, c, d, e, f, g, h, i)
            SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1)
            SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2)
            SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3)
            SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4)
            SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5)
            SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6)
            SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7)
        }
        // Feed-forward: the working variables are added back into the chaining value before the
        // next block starts from it.
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
        p += 128;
    }
}

// Clears the counters, fill and buffer before copying the eight initial words. is384 is stored so
// that Final can restart the same algorithm.
void InitWith(Sha512Ctx* ctx, const uint64_t* iv, uint32_t is384) {
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->h, iv, sizeof(ctx->h));
    ctx->is384 = is384;
}

// PadBlock<128> is given 16 reserved bytes; after it, the bit length goes into the last 16 bytes
// of buf and that block is compressed.
void FinalInto(Sha512Ctx* ctx, uint8_t* digest, int words) {
    auto compress = [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); };
    PadBlock<128>(ctx->buf, ctx->fill, 16, compress);
    // The bit count is the 128-bit byte count shifted left by 3, so the top three bits of bytesLo
    // move into the high word. Example: bytesHi = 0 and bytesLo = 2^61 give a high word of 1 and a
    // low word of 0.
    StoreBe64(ctx->buf + 112, ctx->bytesHi << 3 | ctx->bytesLo >> 61);
    StoreBe64(ctx->buf + 120, ctx->bytesLo << 3);
    compress(ctx->buf, 1);
    for (int i = 0; i < words; ++i) {
        StoreBe64(digest + 8 * i, ctx->h[i]);
    }
    // is384 is read before Wipe clears the context, so the restart uses the matching initial
    // value.
    uint32_t is384 = ctx->is384;
    Wipe(ctx, sizeof(*ctx));
    InitWith(ctx, is384 ? kInit384 : kInit512, is384);
}

// Only the low count word is set. bytesHi, fill and buf stay zero from the memset, so nothing is
// waiting and the next Update starts a fresh block.
void ImportWith(Sha512Ctx* ctx, const uint8_t* state, uint64_t count, uint32_t is384) {
    memset(ctx, 0, sizeof(*ctx));
    for (int i = 0; i < 8; ++i) {
        ctx->h[i] = LoadBe64(state + 8 * i);
    }
    ctx->bytesLo = count;
    ctx->is384 = is384;
}

}  // namespace

void Sha384Init(Sha512Ctx* ctx) {
    InitWith(ctx, kInit384, 1);
}

void Sha512Init(Sha512Ctx* ctx) {
    InitWith(ctx, kInit512, 0);
}

void Sha512Update(Sha512Ctx* ctx, const uint8_t* data, uint32_t len) {
    // The early return also leaves the count unchanged when data is null and len is nonzero.
    if (len == 0 || data == nullptr) {
        return;
    }
    // Carry into bytesHi: after an unsigned wrap, the new low word is smaller than len. Example:
    // bytesLo = 2^64 - 10 and len = 20 give bytesLo = 10, which is below 20, so bytesHi grows by
    // one.
    ctx->bytesLo += len;
    if (ctx->bytesLo < len) {
        ctx->bytesHi++;
    }
    AbsorbBlocks<128>(ctx->buf, &ctx->fill, data, len, [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); });
}

void Sha384Final(Sha512Ctx* ctx, uint8_t digest[kSha384DigestBytes]) {
    FinalInto(ctx, digest, 6);
}

void Sha512Final(Sha512Ctx* ctx, uint8_t digest[kSha512DigestBytes]) {
    FinalInto(ctx, digest, 8);
}

// Writes the low count word. buf is wiped and fill is cleared, but bytesLo still counts the
// dropped bytes.
void Sha512Export(Sha512Ctx* ctx, uint8_t state[kSha512StateBytes], uint64_t* count) {
    for (int i = 0; i < 8; ++i) {
        StoreBe64(state + 8 * i, ctx->h[i]);
    }
    if (count != nullptr) {
        *count = ctx->bytesLo;
    }
    Wipe(ctx->buf, sizeof(ctx->buf));
    ctx->fill = 0;
}

// Sets is384 so that the next Final writes 48 bytes and restarts with the SHA-384 initial value.
void Sha384Import(Sha512Ctx* ctx, const uint8_t state[kSha512StateBytes], uint64_t count) {
    ImportWith(ctx, state, count, 1);
}

void Sha512Import(Sha512Ctx* ctx, const uint8_t state[kSha512StateBytes], uint64_t count) {
    ImportWith(ctx, state, count, 0);
}
