#include "libs/alg/aes.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_cpu.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define II_AES_X86 1
#endif

using namespace ii_alg;

namespace {

constexpr uint8_t Xtime(uint8_t x) {
    return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) {
            r ^= a;
        }
        a = Xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint32_t Rol(uint32_t x, unsigned n) {
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// Round tables built at compile time from the field arithmetic of FIPS-197,
// so no constant is transcribed. Words hold the four bytes of a column
// little-endian (row 0 in the low byte), matching how blocks are loaded.
struct Tables {
    uint8_t sbox[256];
    uint8_t inv[256];
    uint32_t te[4][256];  // SubBytes + MixColumns contribution of row r
    uint32_t td[4][256];  // InvSubBytes + InvMixColumns contribution of row r

    constexpr Tables() : sbox(), inv(), te(), td() {
        // Powers of the generator 3 give logarithms, hence inverses.
        uint8_t exp[256] = {};
        uint8_t log[256] = {};
        uint8_t x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = x;
            log[x] = (uint8_t)i;
            x = (uint8_t)(x ^ Xtime(x));
        }
        for (int v = 0; v < 256; ++v) {
            uint8_t b = v == 0 ? 0 : exp[(255 - log[v]) % 255];
            uint8_t s = b;
            for (int k = 1; k <= 4; ++k) {
                s ^= (uint8_t)((b << k) | (b >> (8 - k)));
            }
            s ^= 0x63;
            sbox[v] = s;
            inv[s] = (uint8_t)v;
        }
        for (int v = 0; v < 256; ++v) {
            uint8_t s = sbox[v];
            uint32_t e = (uint32_t)GfMul(s, 2) | (uint32_t)s << 8 | (uint32_t)s << 16 | (uint32_t)GfMul(s, 3) << 24;
            uint8_t t = inv[v];
            uint32_t d = (uint32_t)GfMul(t, 14) | (uint32_t)GfMul(t, 9) << 8 | (uint32_t)GfMul(t, 13) << 16 |
                         (uint32_t)GfMul(t, 11) << 24;
            for (int r = 0; r < 4; ++r) {
                te[r][v] = Rol(e, 8 * r);
                td[r][v] = Rol(d, 8 * r);
            }
        }
    }
};
constexpr Tables kTab;

struct AesContext {
    uint32_t nk;
    uint32_t nr;
    uint32_t mode;
    uint32_t ek[60];
    uint32_t dk[60];
    uint8_t chain[16];
};

uint32_t SubWord(uint32_t w) {
    return (uint32_t)kTab.sbox[w & 0xff] | (uint32_t)kTab.sbox[(w >> 8) & 0xff] << 8 |
           (uint32_t)kTab.sbox[(w >> 16) & 0xff] << 16 | (uint32_t)kTab.sbox[w >> 24] << 24;
}

uint32_t InvMixColumn(uint32_t w) {
    return kTab.td[0][kTab.sbox[w & 0xff]] ^ kTab.td[1][kTab.sbox[(w >> 8) & 0xff]] ^
           kTab.td[2][kTab.sbox[(w >> 16) & 0xff]] ^ kTab.td[3][kTab.sbox[w >> 24]];
}

void AesSetKey(AesContext* ctx, const uint8_t* key, uint32_t keyBytes, bool withDecrypt) {
    uint32_t nk = keyBytes / 4;
    uint32_t nr = nk + 6;
    ctx->nk = nk;
    ctx->nr = nr;
    uint32_t total = 4 * (nr + 1);
    for (uint32_t i = 0; i < nk; ++i) {
        ctx->ek[i] = LoadLe32(key + 4 * i);
    }
    uint8_t rcon = 1;
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t t = ctx->ek[i - 1];
        if (i % nk == 0) {
            t = SubWord(Rotr32(t, 8)) ^ rcon;
            rcon = Xtime(rcon);
        } else if (nk == 8 && i % 8 == 4) {
            t = SubWord(t);
        }
        ctx->ek[i] = ctx->ek[i - nk] ^ t;
    }
    if (!withDecrypt) {
        return;
    }
    // Equivalent inverse cipher: round keys in reverse round order with
    // InvMixColumns on all but the outer two.
    for (uint32_t r = 0; r <= nr; ++r) {
        for (uint32_t c = 0; c < 4; ++c) {
            uint32_t w = ctx->ek[4 * (nr - r) + c];
            ctx->dk[4 * r + c] = (r == 0 || r == nr) ? w : InvMixColumn(w);
        }
    }
}

void EncryptBlock(const AesContext* ctx, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = ctx->ek;
    uint32_t s0 = LoadLe32(in) ^ rk[0];
    uint32_t s1 = LoadLe32(in + 4) ^ rk[1];
    uint32_t s2 = LoadLe32(in + 8) ^ rk[2];
    uint32_t s3 = LoadLe32(in + 12) ^ rk[3];
    const auto& T = kTab.te;
    for (uint32_t r = 1; r < ctx->nr; ++r) {
        rk += 4;
        uint32_t t0 = T[0][s0 & 0xff] ^ T[1][(s1 >> 8) & 0xff] ^ T[2][(s2 >> 16) & 0xff] ^ T[3][s3 >> 24] ^ rk[0];
        uint32_t t1 = T[0][s1 & 0xff] ^ T[1][(s2 >> 8) & 0xff] ^ T[2][(s3 >> 16) & 0xff] ^ T[3][s0 >> 24] ^ rk[1];
        uint32_t t2 = T[0][s2 & 0xff] ^ T[1][(s3 >> 8) & 0xff] ^ T[2][(s0 >> 16) & 0xff] ^ T[3][s1 >> 24] ^ rk[2];
        uint32_t t3 = T[0][s3 & 0xff] ^ T[1][(s0 >> 8) & 0xff] ^ T[2][(s1 >> 16) & 0xff] ^ T[3][s2 >> 24] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* S = kTab.sbox;
    uint32_t o0 = ((uint32_t)S[s0 & 0xff] | (uint32_t)S[(s1 >> 8) & 0xff] << 8 |
                   (uint32_t)S[(s2 >> 16) & 0xff] << 16 | (uint32_t)S[s3 >> 24] << 24) ^ rk[0];
    uint32_t o1 = ((uint32_t)S[s1 & 0xff] | (uint32_t)S[(s2 >> 8) & 0xff] << 8 |
                   (uint32_t)S[(s3 >> 16) & 0xff] << 16 | (uint32_t)S[s0 >> 24] << 24) ^ rk[1];
    uint32_t o2 = ((uint32_t)S[s2 & 0xff] | (uint32_t)S[(s3 >> 8) & 0xff] << 8 |
                   (uint32_t)S[(s0 >> 16) & 0xff] << 16 | (uint32_t)S[s1 >> 24] << 24) ^ rk[2];
    uint32_t o3 = ((uint32_t)S[s3 & 0xff] | (uint32_t)S[(s0 >> 8) & 0xff] << 8 |
                   (uint32_t)S[(s1 >> 16) & 0xff] << 16 | (uint32_t)S[s2 >> 24] << 24) ^ rk[3];
    StoreLe32(out, o0);
    StoreLe32(out + 4, o1);
    StoreLe32(out + 8, o2);
    StoreLe32(out + 12, o3);
}

void DecryptBlock(const AesContext* ctx, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = ctx->dk;
    uint32_t s0 = LoadLe32(in) ^ rk[0];
    uint32_t s1 = LoadLe32(in + 4) ^ rk[1];
    uint32_t s2 = LoadLe32(in + 8) ^ rk[2];
    uint32_t s3 = LoadLe32(in + 12) ^ rk[3];
    const auto& T = kTab.td;
    for (uint32_t r = 1; r < ctx->nr; ++r) {
        rk += 4;
        uint32_t t0 = T[0][s0 & 0xff] ^ T[1][(s3 >> 8) & 0xff] ^ T[2][(s2 >> 16) & 0xff] ^ T[3][s1 >> 24] ^ rk[0];
        uint32_t t1 = T[0][s1 & 0xff] ^ T[1][(s0 >> 8) & 0xff] ^ T[2][(s3 >> 16) & 0xff] ^ T[3][s2 >> 24] ^ rk[1];
        uint32_t t2 = T[0][s2 & 0xff] ^ T[1][(s1 >> 8) & 0xff] ^ T[2][(s0 >> 16) & 0xff] ^ T[3][s3 >> 24] ^ rk[2];
        uint32_t t3 = T[0][s3 & 0xff] ^ T[1][(s2 >> 8) & 0xff] ^ T[2][(s1 >> 16) & 0xff] ^ T[3][s0 >> 24] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* S = kTab.inv;
    uint32_t o0 = ((uint32_t)S[s0 & 0xff] | (uint32_t)S[(s3 >> 8) & 0xff] << 8 |
                   (uint32_t)S[(s2 >> 16) & 0xff] << 16 | (uint32_t)S[s1 >> 24] << 24) ^ rk[0];
    uint32_t o1 = ((uint32_t)S[s1 & 0xff] | (uint32_t)S[(s0 >> 8) & 0xff] << 8 |
                   (uint32_t)S[(s3 >> 16) & 0xff] << 16 | (uint32_t)S[s2 >> 24] << 24) ^ rk[1];
    uint32_t o2 = ((uint32_t)S[s2 & 0xff] | (uint32_t)S[(s1 >> 8) & 0xff] << 8 |
                   (uint32_t)S[(s0 >> 16) & 0xff] << 16 | (uint32_t)S[s3 >> 24] << 24) ^ rk[2];
    uint32_t o3 = ((uint32_t)S[s3 & 0xff] | (uint32_t)S[(s2 >> 8) & 0xff] << 8 |
                   (uint32_t)S[(s1 >> 16) & 0xff] << 16 | (uint32_t)S[s0 >> 24] << 24) ^ rk[3];
    StoreLe32(out, o0);
    StoreLe32(out + 4, o1);
    StoreLe32(out + 8, o2);
    StoreLe32(out + 12, o3);
}

void Xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 16; ++i) {
        dst[i] = a[i] ^ b[i];
    }
}

#ifdef II_AES_X86
// The AES instructions: no table, no secret-dependent memory access. The
// key is expanded with AESKEYGENASSIST one word at a time (the same walk as
// AesSetKey, for every key size); decryption uses the equivalent inverse
// cipher with AESIMC applied to the middle round keys.
#define II_AES_TARGET __attribute__((target("aes,sse4.1,ssse3")))

struct AesNiKeys {
    __m128i ek[15];
    __m128i dk[15];
};

// The 192-bit schedule: the next six words from lo (four) and hi (two, in
// its low half); hiPrev keeps the two words before for the round key that
// joins them with the next four.
II_AES_TARGET inline void Expand192(__m128i* lo, __m128i* hi, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0x55);
    __m128i t = _mm_slli_si128(*lo, 4);
    *lo = _mm_xor_si128(*lo, t);
    t = _mm_slli_si128(t, 4);
    *lo = _mm_xor_si128(*lo, t);
    t = _mm_slli_si128(t, 4);
    *lo = _mm_xor_si128(*lo, t);
    *lo = _mm_xor_si128(*lo, assist);
    __m128i last = _mm_shuffle_epi32(*lo, 0xff);
    *hi = _mm_xor_si128(*hi, _mm_slli_si128(*hi, 4));
    *hi = _mm_xor_si128(*hi, last);
}

// Low half of a, low half of b; high half of a, low half of b.
II_AES_TARGET inline __m128i Join(__m128i a, __m128i b) {
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 0));
}
II_AES_TARGET inline __m128i Split(__m128i a, __m128i b) {
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
}

#define II_AES192_STEP(rcon, lo, hi)                                   \
    hiPrev = hi;                                                       \
    Expand192(&lo, &hi, _mm_aeskeygenassist_si128(hi, rcon));

// One step of the 128- and 256-bit schedules: each word of key XORed with
// all words before it, then with the word that AESKEYGENASSIST made (lane
// 3 after RotWord, lane 2 without).
template <int Lane>
II_AES_TARGET inline __m128i ExpandStep(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, Lane == 3 ? 0xff : 0xaa);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

#define II_AES128_STEP(r, rcon) \
    k->ek[r] = ExpandStep<3>(k->ek[(r) - 1], _mm_aeskeygenassist_si128(k->ek[(r) - 1], rcon));
#define II_AES256_STEP(r, rcon)                                                                \
    k->ek[r] = ExpandStep<3>(k->ek[(r) - 2], _mm_aeskeygenassist_si128(k->ek[(r) - 1], rcon)); \
    if ((r) < 14) {                                                                            \
        k->ek[(r) + 1] = ExpandStep<2>(k->ek[(r) - 1], _mm_aeskeygenassist_si128(k->ek[r], 0)); \
    }

II_AES_TARGET void AesNiSetKey(AesNiKeys* k, const uint8_t* key, uint32_t nk, bool withDecrypt) {
    uint32_t nr = nk + 6;
    __m128i hiPrev;
    if (nk == 4) {
        k->ek[0] = _mm_loadu_si128((const __m128i*)key);
        II_AES128_STEP(1, 0x01)
        II_AES128_STEP(2, 0x02)
        II_AES128_STEP(3, 0x04)
        II_AES128_STEP(4, 0x08)
        II_AES128_STEP(5, 0x10)
        II_AES128_STEP(6, 0x20)
        II_AES128_STEP(7, 0x40)
        II_AES128_STEP(8, 0x80)
        II_AES128_STEP(9, 0x1b)
        II_AES128_STEP(10, 0x36)
    } else if (nk == 8) {
        k->ek[0] = _mm_loadu_si128((const __m128i*)key);
        k->ek[1] = _mm_loadu_si128((const __m128i*)(key + 16));
        II_AES256_STEP(2, 0x01)
        II_AES256_STEP(4, 0x02)
        II_AES256_STEP(6, 0x04)
        II_AES256_STEP(8, 0x08)
        II_AES256_STEP(10, 0x10)
        II_AES256_STEP(12, 0x20)
        II_AES256_STEP(14, 0x40)
    } else {
        // 192-bit keys: six words per step straddle the 16-byte round keys.
        // lo holds words 6i..6i+3, hi words 6i+4 and 6i+5 in its low half.
        __m128i lo = _mm_loadu_si128((const __m128i*)key);
        __m128i hi = _mm_loadl_epi64((const __m128i*)(key + 16));
        k->ek[0] = lo;
        II_AES192_STEP(0x01, lo, hi)
        k->ek[1] = Join(hiPrev, lo);
        k->ek[2] = Split(lo, hi);
        II_AES192_STEP(0x02, lo, hi)
        k->ek[3] = lo;
        II_AES192_STEP(0x04, lo, hi)
        k->ek[4] = Join(hiPrev, lo);
        k->ek[5] = Split(lo, hi);
        II_AES192_STEP(0x08, lo, hi)
        k->ek[6] = lo;
        II_AES192_STEP(0x10, lo, hi)
        k->ek[7] = Join(hiPrev, lo);
        k->ek[8] = Split(lo, hi);
        II_AES192_STEP(0x20, lo, hi)
        k->ek[9] = lo;
        II_AES192_STEP(0x40, lo, hi)
        k->ek[10] = Join(hiPrev, lo);
        k->ek[11] = Split(lo, hi);
        II_AES192_STEP(0x80, lo, hi)
        k->ek[12] = lo;
    }
    if (withDecrypt) {
        k->dk[0] = k->ek[nr];
        for (uint32_t r = 1; r < nr; ++r) {
            k->dk[r] = _mm_aesimc_si128(k->ek[nr - r]);
        }
        k->dk[nr] = k->ek[0];
    }
}

// Blocks in flight to hide the latency of the round instruction. Four keep
// the AES units busy on the processors measured, and fit the eight vector
// registers of 32-bit x86 without spilling; more made CBC decryption slower.
constexpr uint32_t kLanes = 4;
template <uint32_t NR>
II_AES_TARGET inline __m128i EncryptOne(const __m128i* rk, __m128i b) {
    b = _mm_xor_si128(b, rk[0]);
    #pragma GCC unroll 16
    for (uint32_t r = 1; r < NR; ++r) {
        b = _mm_aesenc_si128(b, rk[r]);
    }
    return _mm_aesenclast_si128(b, rk[NR]);
}

template <uint32_t NR>
II_AES_TARGET inline __m128i DecryptOne(const __m128i* rk, __m128i b) {
    b = _mm_xor_si128(b, rk[0]);
    #pragma GCC unroll 16
    for (uint32_t r = 1; r < NR; ++r) {
        b = _mm_aesdec_si128(b, rk[r]);
    }
    return _mm_aesdeclast_si128(b, rk[NR]);
}

// ECB in either direction, several blocks at a time.
template <uint32_t NR, bool Dec>
II_AES_TARGET void EcbNi(const __m128i* keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    const __m128i* rk = keys;  // read in place: no copy of the schedule to wipe
    while (blocks >= kLanes) {
        __m128i b[kLanes];
        #pragma GCC unroll 16
        for (uint32_t j = 0; j < kLanes; ++j) {
            b[j] = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + 16 * j)), rk[0]);
        }
        #pragma GCC unroll 16
        for (uint32_t r = 1; r < NR; ++r) {
            #pragma GCC unroll 16
            for (uint32_t j = 0; j < kLanes; ++j) {
                b[j] = Dec ? _mm_aesdec_si128(b[j], rk[r]) : _mm_aesenc_si128(b[j], rk[r]);
            }
        }
        #pragma GCC unroll 16
        for (uint32_t j = 0; j < kLanes; ++j) {
            b[j] = Dec ? _mm_aesdeclast_si128(b[j], rk[NR]) : _mm_aesenclast_si128(b[j], rk[NR]);
            _mm_storeu_si128((__m128i*)(out + 16 * j), b[j]);
        }
        in += 16 * kLanes;
        out += 16 * kLanes;
        blocks -= kLanes;
    }
    while (blocks--) {
        __m128i b = _mm_loadu_si128((const __m128i*)in);
        b = Dec ? DecryptOne<NR>(rk, b) : EncryptOne<NR>(rk, b);
        _mm_storeu_si128((__m128i*)out, b);
        in += 16;
        out += 16;
    }
}

// CBC encryption is serial: each block waits for the one before.
template <uint32_t NR>
II_AES_TARGET void CbcEncryptNi(const __m128i* keys, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                size_t blocks) {
    const __m128i* rk = keys;  // read in place: no copy of the schedule to wipe
    __m128i chain = _mm_loadu_si128((const __m128i*)iv);
    while (blocks--) {
        // The first round key goes into the plaintext off the chain's path.
        __m128i b = _mm_xor_si128(chain, _mm_xor_si128(_mm_loadu_si128((const __m128i*)in), rk[0]));
        #pragma GCC unroll 16
        for (uint32_t r = 1; r < NR; ++r) {
            b = _mm_aesenc_si128(b, rk[r]);
        }
        chain = _mm_aesenclast_si128(b, rk[NR]);
        _mm_storeu_si128((__m128i*)out, chain);
        in += 16;
        out += 16;
    }
}

// CBC decryption runs blocks side by side. The ciphertext that each block
// is XORed with is read again from the input; the outputs are stored from
// the last block of a group back to the first, so in and out may be the
// same buffer (out[j] overwrites in[j] only after in[j] was last read).
template <uint32_t NR>
II_AES_TARGET void CbcDecryptNi(const __m128i* keys, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                size_t blocks) {
    const __m128i* rk = keys;  // read in place: no copy of the schedule to wipe
    __m128i chain = _mm_loadu_si128((const __m128i*)iv);
    while (blocks >= kLanes) {
        __m128i b[kLanes];
        #pragma GCC unroll 16
        for (uint32_t j = 0; j < kLanes; ++j) {
            b[j] = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + 16 * j)), rk[0]);
        }
        #pragma GCC unroll 16
        for (uint32_t r = 1; r < NR; ++r) {
            #pragma GCC unroll 16
            for (uint32_t j = 0; j < kLanes; ++j) {
                b[j] = _mm_aesdec_si128(b[j], rk[r]);
            }
        }
        __m128i next = _mm_loadu_si128((const __m128i*)(in + 16 * (kLanes - 1)));
        #pragma GCC unroll 16
        for (uint32_t j = kLanes - 1; j > 0; --j) {
            __m128i prev = _mm_loadu_si128((const __m128i*)(in + 16 * (j - 1)));
            _mm_storeu_si128((__m128i*)(out + 16 * j), _mm_xor_si128(_mm_aesdeclast_si128(b[j], rk[NR]), prev));
        }
        _mm_storeu_si128((__m128i*)out, _mm_aesdeclast_si128(b[0], _mm_xor_si128(rk[NR], chain)));
        chain = next;
        in += 16 * kLanes;
        out += 16 * kLanes;
        blocks -= kLanes;
    }
    while (blocks--) {
        __m128i c = _mm_loadu_si128((const __m128i*)in);
        _mm_storeu_si128((__m128i*)out, _mm_xor_si128(DecryptOne<NR>(rk, c), chain));
        chain = c;
        in += 16;
        out += 16;
    }
}

template <uint32_t NR>
II_AES_TARGET void RunNi(const AesNiKeys* k, uint32_t mode, uint32_t decrypt, const uint8_t* iv, const uint8_t* in,
                         uint8_t* out, size_t blocks) {
    if (mode != 1) {
        if (decrypt != 0) {
            EcbNi<NR, true>(k->dk, in, out, blocks);
        } else {
            EcbNi<NR, false>(k->ek, in, out, blocks);
        }
    } else if (decrypt != 0) {
        CbcDecryptNi<NR>(k->dk, iv, in, out, blocks);
    } else {
        CbcEncryptNi<NR>(k->ek, iv, in, out, blocks);
    }
}

II_AES_TARGET void AesCipherNi(const uint8_t* key, uint32_t keyBytes, const uint8_t* iv, const uint8_t* in,
                               uint32_t inLen, uint8_t* out, uint32_t mode, uint32_t decrypt) {
    AesNiKeys keys;
    uint32_t nk = keyBytes / 4;
    AesNiSetKey(&keys, key, nk, decrypt != 0);
    uint8_t chain[16] = {};
    if (mode == 1 && iv != nullptr) {
        memcpy(chain, iv, 16);
    }
    size_t blocks = inLen / 16;
    if (nk == 4) {
        RunNi<10>(&keys, mode, decrypt, chain, in, out, blocks);
    } else if (nk == 6) {
        RunNi<12>(&keys, mode, decrypt, chain, in, out, blocks);
    } else {
        RunNi<14>(&keys, mode, decrypt, chain, in, out, blocks);
    }
    Wipe(&keys, sizeof(keys));
    Wipe(chain, sizeof(chain));
}
#endif

}  // namespace

uint32_t AesCipher(const uint8_t* key, uint32_t kind, const uint8_t* iv, const uint8_t* in, uint32_t inLen,
                   uint8_t* out, uint32_t* outLen, uint32_t mode, uint32_t decrypt) {
    uint32_t keyBytes;
    if (kind == kKindAes128) {
        keyBytes = 16;
    } else if (kind == kKindAes192) {
        keyBytes = 24;
    } else if (kind == kKindAes256) {
        keyBytes = 32;
    } else {
        return 0;
    }
    if (key == nullptr || outLen == nullptr || inLen % kAesBlockBytes != 0) {
        return 0;
    }
    if ((in == nullptr || out == nullptr) && inLen != 0) {
        return 0;
    }
#ifdef II_AES_X86
    if (AlgCpuHas(kCpuPathAes)) {
        AesCipherNi(key, keyBytes, iv, in, inLen, out, mode, decrypt);
        *outLen = inLen;
        return 1;
    }
#endif
    AesContext ctx;
    AesSetKey(&ctx, key, keyBytes, decrypt != 0);
    ctx.mode = mode == 1 ? 1 : 0;
    memset(ctx.chain, 0, sizeof(ctx.chain));
    if (ctx.mode == 1 && iv != nullptr) {
        memcpy(ctx.chain, iv, 16);
    }
    uint8_t block[16];
    for (uint32_t off = 0; off < inLen; off += 16) {
        if (decrypt == 0) {
            if (ctx.mode == 1) {
                Xor16(block, in + off, ctx.chain);
                EncryptBlock(&ctx, block, out + off);
                memcpy(ctx.chain, out + off, 16);
            } else {
                EncryptBlock(&ctx, in + off, out + off);
            }
        } else {
            if (ctx.mode == 1) {
                memcpy(block, in + off, 16);  // next chaining value; out may be in
                DecryptBlock(&ctx, block, out + off);
                Xor16(out + off, out + off, ctx.chain);
                memcpy(ctx.chain, block, 16);
            } else {
                DecryptBlock(&ctx, in + off, out + off);
            }
        }
    }
    *outLen = inLen;
    Wipe(&ctx, sizeof(ctx));
    Wipe(block, sizeof(block));
    return 1;
}
