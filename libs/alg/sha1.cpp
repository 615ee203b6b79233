/*
 * Computes SHA-1 over data fed in pieces, with the chaining value exportable and importable
 * between pieces. Update counts bytes and hands whole 64-byte blocks to Compress. Compress takes
 * the SHA-extension path when the processor reports it and the portable loop otherwise. Both
 * update h in place, so they must give identical results. Final pads the last block with the bit
 * length, writes h big-endian and resets the context.
 */
#include "libs/alg/sha1.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_cpu.h"
#include "libs/alg/hash_block.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define II_SHA1_X86 1
#endif

using namespace ii_alg;

namespace {

const uint32_t kInit[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};

void CompressPortable(uint32_t h[5], const uint8_t* p, size_t blocks) {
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
                // Rolling schedule: at step t, slots (t+13)&15, (t+8)&15, (t+2)&15 and t&15 hold
                // W[t-3], W[t-8], W[t-14] and W[t-16]. The new W[t] overwrites W[t-16], which is
                // not needed again.
                x = Rotl32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
                w[t & 15] = x;
            }
            uint32_t f;
            // d ^ (b & (c ^ d)) takes c where b is 1 and d where b is 0. The form for steps 40..59
            // equals (b&c)|(b&d)|(c&d) with one operation fewer.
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

#ifdef II_SHA1_X86
// Four rounds with the SHA extensions, function f (0..3): e carries the
// fifth word for the rounds (the schedule words added in), prev the state
// before them, from which the next group's e is made.
#define SHA1_NI_ROUNDS(e, w, f)                   \
    e = _mm_sha1nexte_epu32(prev, w);            \
    prev = abcd;                                 \
    abcd = _mm_sha1rnds4_epu32(abcd, e, f);

// Words 4i..4i+3 of the schedule from the sixteen before them; w0 holds
// W[4i-16..4i-13] and receives the new words.
#define SHA1_NI_SCHEDULE(w0, w1, w2, w3) \
    w0 = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w0, w1), w2), w3);

#define SHA1_NI_GROUP(w0, w1, w2, w3, f)   \
    SHA1_NI_SCHEDULE(w0, w1, w2, w3)       \
    SHA1_NI_ROUNDS(e, w0, f)

// Keeps A..D in one register with A in the top lane, since the 0x1b shuffle reverses word order,
// and E in e0's top lane. swap reverses all 16 bytes of each load, byte-swapping the big-endian
// words and putting W0 in the top lane.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaNi(uint32_t h[5], const uint8_t* p, size_t blocks) {
    const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)h), 0x1b);
    __m128i e0 = _mm_set_epi32((int)h[4], 0, 0, 0);
    while (blocks--) {
        __m128i abcdSaved = abcd, e0Saved = e0;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)p), swap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16)), swap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 32)), swap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 48)), swap);
        // The first four rounds add E to the words directly. sha1nexte is needed only from then
        // on, to derive each next E from the A saved in prev.
        __m128i e = _mm_add_epi32(e0, w0);
        __m128i prev = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
        SHA1_NI_ROUNDS(e, w1, 0)
        SHA1_NI_ROUNDS(e, w2, 0)
        SHA1_NI_ROUNDS(e, w3, 0)
        SHA1_NI_GROUP(w0, w1, w2, w3, 0)
        SHA1_NI_GROUP(w1, w2, w3, w0, 1)
        SHA1_NI_GROUP(w2, w3, w0, w1, 1)
        SHA1_NI_GROUP(w3, w0, w1, w2, 1)
        SHA1_NI_GROUP(w0, w1, w2, w3, 1)
        SHA1_NI_GROUP(w1, w2, w3, w0, 1)
        SHA1_NI_GROUP(w2, w3, w0, w1, 2)
        SHA1_NI_GROUP(w3, w0, w1, w2, 2)
        SHA1_NI_GROUP(w0, w1, w2, w3, 2)
        SHA1_NI_GROUP(w1, w2, w3, w0, 2)
        SHA1_NI_GROUP(w2, w3, w0, w1, 2)
        SHA1_NI_GROUP(w3, w0, w1, w2, 3)
        SHA1_NI_GROUP(w0, w1, w2, w3, 3)
        SHA1_NI_GROUP(w1, w2, w3, w0, 3)
        SHA1_NI_GROUP(w2, w3, w0, w1, 3)
        SHA1_NI_GROUP(w3, w0, w1, w2, 3)
        e0 = _mm_sha1nexte_epu32(prev, e0Saved);
        // With e0 already rebuilt from prev and the saved E, adding the saved A..D completes this
        // block's feed-forward.
        abcd = _mm_add_epi32(abcd, abcdSaved);
        p += 64;
    }
    // The shuffle undoes the word reversal to store h[0..3]; h[4] comes from e0's top lane.
    _mm_storeu_si128((__m128i*)h, _mm_shuffle_epi32(abcd, 0x1b));
    h[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}
#endif

void Compress(uint32_t h[5], const uint8_t* p, size_t blocks) {
#ifdef II_SHA1_X86
    // The target attribute compiles CompressShaNi with the extensions, but it may only run on
    // processors that report them; the others take the portable loop.
    if (AlgCpuHas(kCpuPathSha)) {
        CompressShaNi(h, p, blocks);
        return;
    }
#endif
    CompressPortable(h, p, blocks);
}

}  // namespace

void Sha1Init(Sha1Ctx* ctx) {
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->h, kInit, sizeof(kInit));
}

void Sha1Update(Sha1Ctx* ctx, const uint8_t* data, uint32_t len) {
    if (len == 0 || data == nullptr) {
        return;
    }
    ctx->bytes += len;
    // bytes grows before absorbing, so it includes bytes still waiting in buf. Zero len or null
    // data leaves the context unchanged.
    AbsorbBlocks<64>(ctx->buf, &ctx->fill, data, len, [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); });
}

void Sha1Final(Sha1Ctx* ctx, uint8_t digest[kSha1DigestBytes]) {
    auto compress = [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); };
    // The last 8 bytes of the final block carry the message length in bits, big-endian: 3 bytes
    // absorbed give 24.
    PadBlock<64>(ctx->buf, ctx->fill, 8, compress);
    StoreBe64(ctx->buf + 56, ctx->bytes * 8);
    compress(ctx->buf, 1);
    for (int i = 0; i < 5; ++i) {
        StoreBe32(digest + 4 * i, ctx->h[i]);
    }
    // The whole context, chaining value included, is wiped and then re-initialised, so the same
    // context can hash a new message.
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
    // Only buf and fill are cleared. h and bytes stay, so bytes still counts the dropped waiting
    // bytes.
    Wipe(ctx->buf, sizeof(ctx->buf));
    ctx->fill = 0;
}

void Sha1Import(Sha1Ctx* ctx, const uint8_t state[kSha1StateBytes], uint64_t count) {
    // Starts from a zeroed context: fill 0 and an empty buffer. bytes comes from count, so Final's
    // length field covers everything absorbed before the export.
    memset(ctx, 0, sizeof(*ctx));
    for (int i = 0; i < 5; ++i) {
        ctx->h[i] = LoadBe32(state + 4 * i);
    }
    ctx->bytes = count;
}
