#include "libs/alg/sm3.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_cpu.h"
#include "libs/alg/hash_block.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace ii_alg;

namespace {

const uint32_t kInit[8] = {0x7380166fu, 0x4914b2b9u, 0x172442d7u, 0xda8a0600u,
                           0xa96f30bcu, 0x163138aau, 0xe38dee4du, 0xb0fb0e4eu};

// T_j rotated left by j mod 32, precomputed so each round adds a constant.
struct RoundConstants {
    uint32_t t[64];
    constexpr RoundConstants() : t() {
        for (int j = 0; j < 64; ++j) {
            uint32_t base = j < 16 ? 0x79cc4519u : 0x7a879d8au;
            unsigned r = (unsigned)j % 32;
            t[j] = r == 0 ? base : (base << r) | (base >> (32 - r));
        }
    }
};
constexpr RoundConstants kT;

#define SM3_P0(x) ((x) ^ Rotl32((x), 9) ^ Rotl32((x), 17))
#define SM3_P1(x) ((x) ^ Rotl32((x), 15) ^ Rotl32((x), 23))
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// W[j] from the sixteen words before it; slot j & 15 holds W[j - 16].
#define SM3_EXPAND(j)                                                                                   \
    w[(j) & 15] = SM3_P1(w[(j) & 15] ^ w[((j) + 7) & 15] ^ Rotl32(w[((j) + 13) & 15], 15)) ^            \
                  Rotl32(w[((j) + 3) & 15], 7) ^ w[((j) + 10) & 15];

// One round, renaming the working variables instead of moving them: the
// new A lands in D and the new E in H. The sums are grouped so that the
// values made in the previous round (A, E, then SS1) come in last, which
// keeps the round's dependency chain short.
#define SM3_ROUND(j, A, B, C, D, E, F, G, H, FF, GG)                                   \
    {                                                                                  \
        uint32_t a12 = Rotl32(A, 12);                                                  \
        uint32_t ss1 = Rotl32((a12 + kT.t[j]) + E, 7);                                 \
        uint32_t wj = w[(j) & 15];                                                     \
        uint32_t tt1 = (FF(A, B, C) + D + (wj ^ w[((j) + 4) & 15])) + (ss1 ^ a12);     \
        uint32_t tt2 = (GG(E, F, G) + H + wj) + ss1;                                   \
        B = Rotl32(B, 9);                                                              \
        F = Rotl32(F, 19);                                                             \
        D = tt1;                                                                       \
        H = SM3_P0(tt2);                                                               \
    }

// Rounds j..j+3; the expansion runs four words ahead of the rounds.
#define SM3_ROUNDS4(j, FF, GG, EXP)                                 \
    EXP(j + 4) SM3_ROUND(j, a, b, c, d, e, f, g, h, FF, GG)         \
    EXP(j + 5) SM3_ROUND(j + 1, d, a, b, c, h, e, f, g, FF, GG)     \
    EXP(j + 6) SM3_ROUND(j + 2, c, d, a, b, g, h, e, f, FF, GG)     \
    EXP(j + 7) SM3_ROUND(j + 3, b, c, d, a, f, g, h, e, FF, GG)

// The first twelve rounds use only the sixteen loaded words.
#define SM3_NO_EXPAND(j)

// The compression loop over count blocks, the body of each code path
// below, so that the compiler may use the instructions each path is
// allowed. (A macro: an always-inline function compiled for the baseline
// and inlined into the BMI path came out measurably slower.) The chaining
// value stays in locals from block to block: written back to v after every
// block and read again, it would make a round trip through memory on the
// only chain that matters here.
#define SM3_COMPRESS_BLOCKS                                                                             \
    uint32_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3], v4 = v[4], v5 = v[5], v6 = v[6], v7 = v[7];    \
    while (count--) {                                                                                   \
        uint32_t w[16];                                                                                 \
        for (int i = 0; i < 16; ++i) {                                                                  \
            w[i] = LoadBe32(p + 4 * i);                                                                 \
        }                                                                                               \
        uint32_t a = v0, b = v1, c = v2, d = v3, e = v4, f = v5, g = v6, h = v7;                        \
        SM3_ROUNDS4(0, SM3_FF0, SM3_GG0, SM3_NO_EXPAND)                                                 \
        SM3_ROUNDS4(4, SM3_FF0, SM3_GG0, SM3_NO_EXPAND)                                                 \
        SM3_ROUNDS4(8, SM3_FF0, SM3_GG0, SM3_NO_EXPAND)                                                 \
        SM3_ROUNDS4(12, SM3_FF0, SM3_GG0, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(16, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(20, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(24, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(28, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(32, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(36, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(40, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(44, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(48, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(52, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(56, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        SM3_ROUNDS4(60, SM3_FF1, SM3_GG1, SM3_EXPAND)                                                   \
        v0 ^= a;                                                                                        \
        v1 ^= b;                                                                                        \
        v2 ^= c;                                                                                        \
        v3 ^= d;                                                                                        \
        v4 ^= e;                                                                                        \
        v5 ^= f;                                                                                        \
        v6 ^= g;                                                                                        \
        v7 ^= h;                                                                                        \
        p += 64;                                                                                        \
    }                                                                                                   \
    v[0] = v0;                                                                                          \
    v[1] = v1;                                                                                          \
    v[2] = v2;                                                                                          \
    v[3] = v3;                                                                                          \
    v[4] = v4;                                                                                          \
    v[5] = v5;                                                                                          \
    v[6] = v6;                                                                                          \
    v[7] = v7;

void CompressPortable(uint32_t v[8], const uint8_t* p, uint32_t count) {
    SM3_COMPRESS_BLOCKS
}

#if defined(__i386__) || defined(__x86_64__)
// The same rounds with BMI1 and BMI2: RORX (a rotate into another
// register) and ANDN save the register copies that a rotate in place and a
// NOT cost. The message expansion stays in integer registers: without the
// vector rotations and three-way exclusive ors of AVX-512 (see below) it
// measured slower in the vector unit.
__attribute__((target("bmi,bmi2"))) void CompressBmi(uint32_t v[8], const uint8_t* p, uint32_t count) {
    SM3_COMPRESS_BLOCKS
}

#if defined(__x86_64__)
// Hides a value's origin from the optimiser. The rounds below add
// a12 + T_j to E, the value the round before made last; left alone, the
// compiler folds the three into one three-operand address computation,
// which here measured clearly slower than a plain addition of the
// precomputed a12 + T_j on the chain that sets the speed of the function.
#define SM3_OPAQUE(x) __asm__("" : "+r"(x))

// The rounds of the vector path: W[j] and W[j] ^ W[j + 4] come ready from
// the block's table w that the vector unit filled, at j and at 68 + j.
#define SM3_ROUND_TABLE(j, A, B, C, D, E, F, G, H, FF, GG)            \
    {                                                                 \
        uint32_t a12 = Rotl32(A, 12);                                 \
        uint32_t k = a12 + kT.t[j];                                   \
        SM3_OPAQUE(k);                                                \
        uint32_t ss1 = Rotl32(k + E, 7);                              \
        uint32_t tt1 = (FF(A, B, C) + D + w[68 + (j)]) + (ss1 ^ a12); \
        uint32_t tt2 = (GG(E, F, G) + H + w[j]) + ss1;                \
        B = Rotl32(B, 9);                                             \
        F = Rotl32(F, 19);                                            \
        D = tt1;                                                      \
        H = SM3_P0(tt2);                                              \
    }

#define SM3_ROUNDS4_TABLE(j, FF, GG)                       \
    SM3_ROUND_TABLE(j, a, b, c, d, e, f, g, h, FF, GG)     \
    SM3_ROUND_TABLE(j + 1, d, a, b, c, h, e, f, g, FF, GG) \
    SM3_ROUND_TABLE(j + 2, c, d, a, b, g, h, e, f, FF, GG) \
    SM3_ROUND_TABLE(j + 3, b, c, d, a, f, g, h, e, FF, GG)

// The AVX-512 path (on 128-bit registers only; 64-bit builds, where it
// was measured: a 32-bit build, short of integer registers, spills in the
// rounds either way and keeps the path above): the message expansion runs
// in the vector unit, four words at a time with the rotations and three-way
// exclusive ors that it has there, into a small table per block; the
// integer unit is left with the rounds, which read their words straight
// from the tables. The expansion of the next block is spread among the
// rounds of this one: it depends on the message only, so it fills the
// vector unit while the integer unit works, and its table is long written
// when the rounds of the next block read it.
#define SM3_VROL(x, n) _mm_rol_epi32((x), (n))
#define SM3_XOR3(x, y, z) _mm_ternarylogic_epi32((x), (y), (z), 0x96)

// x0..x3 from the block at src; the first sixteen words into tw, the
// first twelve sums W[j] ^ W[j + 4] into twp.
#define SM3_VLOAD(src, tw, twp)                                                 \
    x0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)((src) + 0)), swap);  \
    x1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)((src) + 16)), swap); \
    x2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)((src) + 32)), swap); \
    x3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)((src) + 48)), swap); \
    _mm_store_si128((__m128i*)((tw) + 0), x0);                                  \
    _mm_store_si128((__m128i*)((tw) + 4), x1);                                  \
    _mm_store_si128((__m128i*)((tw) + 8), x2);                                  \
    _mm_store_si128((__m128i*)((tw) + 12), x3);                                 \
    _mm_store_si128((__m128i*)((twp) + 0), _mm_xor_si128(x0, x1));              \
    _mm_store_si128((__m128i*)((twp) + 4), _mm_xor_si128(x1, x2));              \
    _mm_store_si128((__m128i*)((twp) + 8), _mm_xor_si128(x2, x3));

// Words j..j+3 from x0..x3 = W[j-16..j-1]. The last of them needs W[j],
// made in the same step: it is first computed without that term, which P1
// being linear lets us add afterwards as
// P1(W[j] <<< 15) = (W[j] <<< 15) ^ (W[j] <<< 30) ^ (W[j] <<< 6).
#define SM3_VSTEP(j, tw, twp)                                             \
    {                                                                     \
        __m128i w9 = _mm_alignr_epi8(x2, x1, 12);                         \
        __m128i w3 = _mm_srli_si128(x3, 4);                               \
        __m128i w13 = _mm_alignr_epi8(x1, x0, 12);                        \
        __m128i w6 = _mm_alignr_epi8(x3, x2, 8);                          \
        __m128i t = SM3_XOR3(x0, w9, SM3_VROL(w3, 15));                   \
        t = SM3_XOR3(t, SM3_VROL(t, 15), SM3_VROL(t, 23));                \
        t = SM3_XOR3(t, SM3_VROL(w13, 7), w6);                            \
        __m128i u = _mm_slli_si128(t, 12);                                \
        t = SM3_XOR3(t, SM3_VROL(u, 15), SM3_VROL(u, 30));                \
        t = _mm_xor_si128(t, SM3_VROL(u, 6));                             \
        _mm_store_si128((__m128i*)((tw) + (j)), t);                       \
        _mm_store_si128((__m128i*)((twp) + (j)-4), _mm_xor_si128(x3, t)); \
        x0 = x1;                                                          \
        x1 = x2;                                                          \
        x2 = x3;                                                          \
        x3 = t;                                                           \
    }

// Four rounds of this block, then a step of the next block's expansion.
#define SM3_ROUNDS4_NEXT(j, FF, GG, STEP) \
    SM3_ROUNDS4_TABLE(j, FF, GG)          \
    STEP

__attribute__((target("avx512f,avx512vl,bmi,bmi2"))) void CompressAvx512(uint32_t v[8], const uint8_t* p,
                                                                          uint32_t count) {
    if (count == 0) {
        return;
    }
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    alignas(16) uint32_t tables[2][68 + 64];
    uint32_t* w = tables[0];
    uint32_t* nw = tables[1];
    __m128i x0, x1, x2, x3;
    SM3_VLOAD(p, w, w + 68)
    for (int j = 16; j < 68; j += 4) {
        SM3_VSTEP(j, w, w + 68)
    }
    uint32_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3], v4 = v[4], v5 = v[5], v6 = v[6], v7 = v[7];
    while (count--) {
        // The last block expands itself once more instead of reading past
        // the end.
        const uint8_t* next = count != 0 ? p + 64 : p;
        SM3_VLOAD(next, nw, nw + 68)
        uint32_t a = v0, b = v1, c = v2, d = v3, e = v4, f = v5, g = v6, h = v7;
        SM3_ROUNDS4_NEXT(0, SM3_FF0, SM3_GG0, SM3_VSTEP(16, nw, nw + 68))
        SM3_ROUNDS4_NEXT(4, SM3_FF0, SM3_GG0, SM3_VSTEP(20, nw, nw + 68))
        SM3_ROUNDS4_NEXT(8, SM3_FF0, SM3_GG0, SM3_VSTEP(24, nw, nw + 68))
        SM3_ROUNDS4_NEXT(12, SM3_FF0, SM3_GG0, SM3_VSTEP(28, nw, nw + 68))
        SM3_ROUNDS4_NEXT(16, SM3_FF1, SM3_GG1, SM3_VSTEP(32, nw, nw + 68))
        SM3_ROUNDS4_NEXT(20, SM3_FF1, SM3_GG1, SM3_VSTEP(36, nw, nw + 68))
        SM3_ROUNDS4_NEXT(24, SM3_FF1, SM3_GG1, SM3_VSTEP(40, nw, nw + 68))
        SM3_ROUNDS4_NEXT(28, SM3_FF1, SM3_GG1, SM3_VSTEP(44, nw, nw + 68))
        SM3_ROUNDS4_NEXT(32, SM3_FF1, SM3_GG1, SM3_VSTEP(48, nw, nw + 68))
        SM3_ROUNDS4_NEXT(36, SM3_FF1, SM3_GG1, SM3_VSTEP(52, nw, nw + 68))
        SM3_ROUNDS4_NEXT(40, SM3_FF1, SM3_GG1, SM3_VSTEP(56, nw, nw + 68))
        SM3_ROUNDS4_NEXT(44, SM3_FF1, SM3_GG1, SM3_VSTEP(60, nw, nw + 68))
        SM3_ROUNDS4_NEXT(48, SM3_FF1, SM3_GG1, SM3_VSTEP(64, nw, nw + 68))
        SM3_ROUNDS4_TABLE(52, SM3_FF1, SM3_GG1)
        SM3_ROUNDS4_TABLE(56, SM3_FF1, SM3_GG1)
        SM3_ROUNDS4_TABLE(60, SM3_FF1, SM3_GG1)
        v0 ^= a;
        v1 ^= b;
        v2 ^= c;
        v3 ^= d;
        v4 ^= e;
        v5 ^= f;
        v6 ^= g;
        v7 ^= h;
        p += 64;
        uint32_t* t = w;
        w = nw;
        nw = t;
    }
    v[0] = v0;
    v[1] = v1;
    v[2] = v2;
    v[3] = v3;
    v[4] = v4;
    v[5] = v5;
    v[6] = v6;
    v[7] = v7;
    // The tables hold message words (PIN-derived keys are hashed here):
    // cleared with whole-register stores, which the empty statement that
    // claims to read them keeps from being dropped.
    for (size_t i = 0; i < sizeof(tables) / 16; ++i) {
        _mm_store_si128((__m128i*)tables + i, _mm_setzero_si128());
    }
    __asm__ volatile("" : : "r"(tables) : "memory");
}
#endif  // __x86_64__
#endif

}  // namespace

void Sm3Compress(uint32_t v[8], const uint8_t* p, uint32_t count) {
#if defined(__i386__) || defined(__x86_64__)
    // The vector path expands its first block before the rounds can start;
    // a block or two are done sooner without it.
#if defined(__x86_64__)
    if (count >= 4 && AlgCpuHas(kCpuPathSm3Vector)) {
        CompressAvx512(v, p, count);
        return;
    }
#endif
    if (AlgCpuHas(kCpuPathSm3)) {
        CompressBmi(v, p, count);
        return;
    }
#endif
    CompressPortable(v, p, count);
}

void Sm3Init(Sm3Ctx* ctx) {
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->v, kInit, sizeof(kInit));
}

void Sm3Update(Sm3Ctx* ctx, const uint8_t* data, uint32_t len) {
    if (len == 0 || data == nullptr) {
        return;
    }
    AbsorbBlocks<64>(ctx->buf, &ctx->fill, data, len, [ctx](const uint8_t* p, size_t n) {
        Sm3Compress(ctx->v, p, (uint32_t)n);
        ctx->blocks += n;
    });
}

void Sm3Final(Sm3Ctx* ctx, uint8_t digest[kSm3DigestBytes]) {
    // The standard's length field: the bit count as a 64-bit number.
    uint64_t bits = (ctx->blocks * 64 + ctx->fill) * 8;
    auto compress = [ctx](const uint8_t* p, size_t n) {
        Sm3Compress(ctx->v, p, (uint32_t)n);
        ctx->blocks += n;
    };
    PadBlock<64>(ctx->buf, ctx->fill, 8, compress);
    StoreBe64(ctx->buf + 56, bits);
    compress(ctx->buf, 1);
    ctx->fill = 0;
    for (int i = 0; i < 8; ++i) {
        StoreBe32(digest + 4 * i, ctx->v[i]);
    }
    // The block may have held secret input (PIN-derived keys are hashed here).
    Wipe(ctx->buf, sizeof(ctx->buf));
}

void Sm3Export(Sm3Ctx* ctx, uint8_t state[kSm3StateBytes], uint64_t* count) {
    for (int i = 0; i < 8; ++i) {
        StoreBe32(state + 4 * i, ctx->v[i]);
    }
    if (count != nullptr) {
        *count = ctx->blocks * 64;
    }
    Wipe(ctx->buf, sizeof(ctx->buf));
    ctx->fill = 0;
}

void Sm3Import(Sm3Ctx* ctx, const uint8_t state[kSm3StateBytes], uint64_t count) {
    memset(ctx, 0, sizeof(*ctx));
    for (int i = 0; i < 8; ++i) {
        ctx->v[i] = LoadBe32(state + 4 * i);
    }
    ctx->blocks = count / 64;
}
