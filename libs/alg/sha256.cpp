/*
 * Computes SHA-256 over data fed in pieces. Update counts bytes and passes whole 64-byte blocks to
 * Compress. Final pads with the bit length and writes eight big-endian words. Export and Import
 * move the chaining value without the waiting bytes. Compress chooses at run time between the
 * SHA-extension routine, which keeps the state in two four-word registers, and a portable 64-round
 * loop over a rolling 16-word schedule; both must update st identically.
 */
#include "libs/alg/sha256.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_cpu.h"
#include "libs/alg/hash_block.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define II_SHA256_X86 1
#endif

using namespace ii_alg;

namespace {

// First 32 bits of the fractional parts of the cube roots of the first 64 primes.
const uint32_t kK[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

const uint32_t kInit[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                           0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// One round with the working variables renamed instead of moved.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                      \
    {                                                                                                \
        uint32_t t1 = h + (Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25)) + (g ^ (e & (f ^ g))) + kK[i] + \
                      w[(i) & 15];                                                                   \
        uint32_t t2 = (Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22)) + ((a & b) | (c & (a | b)));     \
        d += t1;                                                                                     \
        h = t1 + t2;                                                                                 \
    }

// Computes W[i] in place. Slots (i+1)&15, (i+14)&15 and (i+9)&15 hold W[i-15], W[i-2] and W[i-7],
// and slot i&15 holds W[i-16], which the sum replaces. For example, i = 16 reads w[1], w[14] and
// w[9] and updates w[0].
inline uint32_t Schedule(uint32_t* w, int i) {
    uint32_t s0 = w[(i + 1) & 15], s1 = w[(i + 14) & 15];
    s0 = Rotr32(s0, 7) ^ Rotr32(s0, 18) ^ (s0 >> 3);
    s1 = Rotr32(s1, 17) ^ Rotr32(s1, 19) ^ (s1 >> 10);
    return w[i & 15] += s0 + s1 + w[(i + 9) & 15];
}

void CompressPortable(uint32_t st[8], const uint8_t* p, size_t blocks) {
    while (blocks--) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBe32(p + 4 * i);
        }
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        // Rounds go in eights so the renaming in the macro calls returns a..h to their starting
        // roles after each eight. For i >= 16, the eight schedule words these rounds read are made
        // first.
        for (int i = 0; i < 64; i += 8) {
            if (i >= 16) {
                for (int k = 0; k < 8; ++k) {
                    Schedule(w, i + k);
                }
            }
            // Each call leaves the new a in its h argument and the new e in its d argument. The
            // next call names that h as a, so no values are moved.
            SHA256_ROUND(a, b, c, d, e, f, g, h, i)
            SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1)
            SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2)
            SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3)
            SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4)
            SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5)
            SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6)
            SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7)
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
        p += 64;
    }
}

#ifdef II_SHA256_X86
// Four rounds with the SHA extensions: k is the index of the first round.
// The two halves of the state travel as ABEF and CDGH, the order the
// round instruction wants them in.
#define SHA256_NI_ROUNDS(w, k)                                                       \
    {                                                                                \
        __m128i wk = _mm_add_epi32(w, _mm_loadu_si128((const __m128i*)(kK + (k)))); \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));       \
    }

// Words 4i..4i+3 of the schedule from the sixteen before them; w0 holds
// W[4i-16..4i-13] and receives the new words.
#define SHA256_NI_SCHEDULE(w0, w1, w2, w3)                                                       \
    w0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3);

// Regroups st's a..h into ABEF and CDGH, the grouping the round instruction needs. swap byte-swaps
// each 32-bit word and keeps the lane order.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaNi(uint32_t st[8], const uint8_t* p, size_t blocks) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128((const __m128i*)st);
    __m128i hgfe = _mm_loadu_si128((const __m128i*)(st + 4));
    __m128i badc = _mm_shuffle_epi32(dcba, 0xb1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(badc, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, badc, 0xf0);
    while (blocks--) {
        __m128i abefSaved = abef, cdghSaved = cdgh;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)p), swap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16)), swap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 32)), swap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 48)), swap);
        // Each macro runs four rounds. sha256rnds2 does two rounds with the low words of wk, and
        // the 0x0e shuffle brings the high two down. The two state registers trade roles between
        // the halves, so after four rounds abef and cdgh hold their own halves again.
        SHA256_NI_ROUNDS(w0, 0)
        SHA256_NI_ROUNDS(w1, 4)
        SHA256_NI_ROUNDS(w2, 8)
        SHA256_NI_ROUNDS(w3, 12)
        for (int k = 16; k < 64; k += 16) {
            // k takes 16, 32 and 48, which with the first 16 rounds gives 64. Each schedule step
            // combines msg1's W[t-16] + s0(W[t-15]), the alignr's W[t-7..t-4] taken from w2 and
            // w3, and msg2's s1 over w3.
            SHA256_NI_SCHEDULE(w0, w1, w2, w3)
            SHA256_NI_ROUNDS(w0, k)
            SHA256_NI_SCHEDULE(w1, w2, w3, w0)
            SHA256_NI_ROUNDS(w1, k + 4)
            SHA256_NI_SCHEDULE(w2, w3, w0, w1)
            SHA256_NI_ROUNDS(w2, k + 8)
            SHA256_NI_SCHEDULE(w3, w0, w1, w2)
            SHA256_NI_ROUNDS(w3, k + 12)
        }
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
        p += 64;
    }
    // Reverses the entry shuffles so st gets a..d and e..h back in order.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128((__m128i*)st, _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128((__m128i*)(st + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

void Compress(uint32_t st[8], const uint8_t* p, size_t blocks) {
#ifdef II_SHA256_X86
    // CompressShaNi is compiled for the extensions but may only run on processors that report
    // them.
    if (AlgCpuHas(kCpuPathSha)) {
        CompressShaNi(st, p, blocks);
        return;
    }
#endif
    CompressPortable(st, p, blocks);
}

}  // namespace

void Sha256Init(Sha256Ctx* ctx) {
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->h, kInit, sizeof(kInit));
}

void Sha256Update(Sha256Ctx* ctx, const uint8_t* data, uint32_t len) {
    if (len == 0 || data == nullptr) {
        return;
    }
    // bytes grows before absorbing, so it includes bytes still waiting in buf. Zero len or null
    // data changes nothing.
    ctx->bytes += len;
    AbsorbBlocks<64>(ctx->buf, &ctx->fill, data, len, [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); });
}

void Sha256Final(Sha256Ctx* ctx, uint8_t digest[kSha256DigestBytes]) {
    auto compress = [ctx](const uint8_t* p, size_t n) { Compress(ctx->h, p, n); };
    // The final block ends with the length in bits, big-endian: 3 bytes absorbed give 24.
    PadBlock<64>(ctx->buf, ctx->fill, 8, compress);
    StoreBe64(ctx->buf + 56, ctx->bytes * 8);
    compress(ctx->buf, 1);
    for (int i = 0; i < 8; ++i) {
        StoreBe32(digest + 4 * i, ctx->h[i]);
    }
    // The whole context is wiped and re-initialised, so the same context can hash a new message.
    Wipe(ctx, sizeof(*ctx));
    Sha256Init(ctx);
}

void Sha256Export(Sha256Ctx* ctx, uint8_t state[kSha256StateBytes], uint64_t* count) {
    for (int i = 0; i < 8; ++i) {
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

void Sha256Import(Sha256Ctx* ctx, const uint8_t state[kSha256StateBytes], uint64_t count) {
    // Starts zeroed with an empty buffer. bytes comes from count, so Final's length covers
    // everything absorbed before the export.
    memset(ctx, 0, sizeof(*ctx));
    for (int i = 0; i < 8; ++i) {
        ctx->h[i] = LoadBe32(state + 4 * i);
    }
    ctx->bytes = count;
}
