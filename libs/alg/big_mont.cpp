// Montgomery multiplication, exponentiation and inversion, and the Mont*
// operations on the instance's prepared modulus.
#include "libs/alg/alg_cpu.h"
#include "libs/alg/big_internal.h"

using namespace ii_big;

namespace {

// Coarsely integrated operand scanning: one word of b per outer step, the
// reduction folded into the same pass. Fixed word counts let the compiler
// unroll the inner loops for the sizes that matter (curves, RSA halves).
template <uint32_t K>
void MontMulFixed(Word* r, const Word* a, const Word* b, const Word* n, Word nd) {
    // Coarsely integrated operand scanning needs a, b < n and ndash = -n^-1 mod 2^32. Each outer
    // step adds a*b[i] to t, then adds m*n so that the low word becomes zero, and shifts t down by
    // one word. After K steps t is a*b*R^-1 mod n, below 2n, held in K words plus the top word
    // t[K]. t has two spare words for the carries of one step.
    Word t[K + 2] = {};
    for (uint32_t i = 0; i < K; i++) {
        DWord c = 0;
        Word bi = b[i];
        for (uint32_t j = 0; j < K; j++) {
            c += (DWord)a[j] * bi + t[j];
            t[j] = (Word)c;
            c >>= 32;
        }
        c += t[K];
        t[K] = (Word)c;
        t[K + 1] = (Word)(c >> 32);
        // Because ndash is -n[0]^-1, m = t[0]*ndash makes t[0] + m*n[0] zero modulo 2^32. That low
        // word is dropped and only its carry is kept.
        Word m = t[0] * nd;
        c = ((DWord)m * n[0] + t[0]) >> 32;
        for (uint32_t j = 1; j < K; j++) {
            c += (DWord)m * n[j] + t[j];
            // Writing to t[j - 1] performs the one-word right shift in the same pass as the
            // addition of m*n.
            t[j - 1] = (Word)c;
            c >>= 32;
        }
        c += t[K];
        t[K - 1] = (Word)c;
        t[K] = t[K + 1] + (Word)(c >> 32);
    }
    // Since t < 2n, one subtraction of n brings it into [0, n). A non-zero t[K] means t exceeds
    // every K-word n, so the subtraction wraps to the right value.
    if (t[K] != 0 || CmpK(t, n, K) >= 0) {
        Sub(r, t, K, n, K);
    } else {
        memcpy(r, t, K * sizeof(Word));
    }
}

void MontMulAny(Word* r, const Word* a, const Word* b, const Word* n, Word nd, uint32_t k) {
    // This is the same loop as MontMulFixed with a run-time k. t is sized for the largest k,
    // kBigMaxWords, plus the two carry words.
    Word t[kBigMaxWords + 2] = {};
    for (uint32_t i = 0; i < k; i++) {
        DWord c = 0;
        Word bi = b[i];
        for (uint32_t j = 0; j < k; j++) {
            c += (DWord)a[j] * bi + t[j];
            t[j] = (Word)c;
            c >>= 32;
        }
        c += t[k];
        t[k] = (Word)c;
        t[k + 1] = (Word)(c >> 32);
        Word m = t[0] * nd;
        c = ((DWord)m * n[0] + t[0]) >> 32;
        for (uint32_t j = 1; j < k; j++) {
            c += (DWord)m * n[j] + t[j];
            t[j - 1] = (Word)c;
            c >>= 32;
        }
        c += t[k];
        t[k - 1] = (Word)c;
        t[k] = t[k + 1] + (Word)(c >> 32);
    }
    if (t[k] != 0 || CmpK(t, n, k) >= 0) {
        Sub(r, t, k, n, k);
    } else {
        memcpy(r, t, k * sizeof(Word));
    }
}

// Word-by-word reduction of a 2k-word t: r = t * R^-1 mod n.
template <uint32_t K>
void RedcFixed(Word* r, Word* t, const Word* n, Word nd) {
    // t is consumed. Step i adds m*n at word i, which turns t[i] into zero, and adds the row's
    // carry into t[i + K]. top carries the bit that spills out of t[i + K] on to the next step's
    // t[i + K + 1]. The upper K words then hold t*R^-1 mod n, below 2n.
    Word top = 0;
    for (uint32_t i = 0; i < K; i++) {
        Word m = t[i] * nd;
        DWord c = 0;
        for (uint32_t j = 0; j < K; j++) {
            c += (DWord)m * n[j] + t[i + j];
            t[i + j] = (Word)c;
            c >>= 32;
        }
        DWord s = (DWord)t[i + K] + c + top;
        t[i + K] = (Word)s;
        top = (Word)(s >> 32);
    }
    if (top != 0 || CmpK(t + K, n, K) >= 0) {
        Sub(r, t + K, K, n, K);
    } else {
        memcpy(r, t + K, K * sizeof(Word));
    }
}

void RedcAny(Word* r, Word* t, const Word* n, Word nd, uint32_t k) {
    Word top = 0;
    for (uint32_t i = 0; i < k; i++) {
        Word m = t[i] * nd;
        DWord c = 0;
        for (uint32_t j = 0; j < k; j++) {
            c += (DWord)m * n[j] + t[i + j];
            t[i + j] = (Word)c;
            c >>= 32;
        }
        DWord s = (DWord)t[i + k] + c + top;
        t[i + k] = (Word)s;
        top = (Word)(s >> 32);
    }
    if (top != 0 || CmpK(t + k, n, k) >= 0) {
        Sub(r, t + k, k, n, k);
    } else {
        memcpy(r, t + k, k * sizeof(Word));
    }
}

template <uint32_t K>
void SqrFixed(Word* r, const Word* a) {
    // Squares in two passes. The first pass adds the cross products a[i]*a[j], i < j, once each.
    // The second doubles them with a one-bit shift and adds the squares a[i]^2. Example with K =
    // 2: t gets a0*a1 at word 1, and r = a0^2 + 2*a0*a1*2^32 + a1^2*2^64.
    Word t[2 * K];
    for (uint32_t i = 0; i < 2 * K; i++) {
        t[i] = 0;
    }
    for (uint32_t i = 0; i + 1 < K; i++) {
        DWord c = 0;
        Word ai = a[i];
        for (uint32_t j = i + 1; j < K; j++) {
            c += (DWord)ai * a[j] + t[i + j];
            t[i + j] = (Word)c;
            c >>= 32;
        }
        // No earlier row writes above word i + K - 1, so t[i + K] is still zero and the carry can
        // be stored rather than added.
        t[i + K] = (Word)c;
    }
    Word top = 0;
    DWord c = 0;
    for (uint32_t i = 0; i < K; i++) {
        Word lo = t[2 * i];
        Word hi = t[2 * i + 1];
        // top brings in the bit shifted out of the previous hi word, so dlo and dhi are twice the
        // two-word chunk t[2i], t[2i + 1].
        Word dlo = (lo << 1) | top;
        Word dhi = (hi << 1) | (lo >> 31);
        top = hi >> 31;
        DWord sq = (DWord)a[i] * a[i];
        c += (DWord)dlo + (Word)sq;
        r[2 * i] = (Word)c;
        c >>= 32;
        c += (DWord)dhi + (sq >> 32);
        r[2 * i + 1] = (Word)c;
        c >>= 32;
    }
}


#if defined(__SIZEOF_INT128__) && !defined(II_BIG_SINGLE_WORDS)
// On 64-bit hosts the same arithmetic runs on pairs of words: the numbers,
// their capacity, R = 2^(32k) and every result are those of the one-word
// code (the word count must be even for R to stay the same), but each
// 64x64-bit product does the work of four 32x32-bit ones. Defining
// II_BIG_SINGLE_WORDS keeps every host on the one-word loops.
#define II_BIG_PAIRS 1
using Pair = uint64_t;
using Quad = unsigned __int128;

inline Pair LoadPair(const Word* p, uint32_t i) {
    Pair v;
    memcpy(&v, p + 2 * i, sizeof(v));
    return v;
}
inline void StorePair(Word* p, uint32_t i, Pair v) { memcpy(p + 2 * i, &v, sizeof(v)); }

// Compares and subtracts L-pair values.
template <uint32_t L>
bool GeqPairs(const Pair* t, const Word* n) {
    // Scans from the top pair down. Equal values count as greater or equal, so t = n is reduced to
    // 0.
    for (uint32_t i = L; i-- > 0;) {
        Pair nv = LoadPair(n, i);
        if (t[i] != nv) {
            return t[i] > nv;
        }
    }
    return true;
}

template <uint32_t L>
void FinalPairs(Word* r, const Pair* t, Pair top, const Word* n) {
    if (top != 0 || GeqPairs<L>(t, n)) {
        Pair borrow = 0;
        for (uint32_t i = 0; i < L; i++) {
            Pair nv = LoadPair(n, i);
            Pair d = t[i] - nv - borrow;
            // Sets the borrow out of t - n - borrow: when t is below n, or when it equals n and a
            // borrow comes in.
            borrow = (t[i] < nv || (t[i] == nv && borrow)) ? 1 : 0;
            StorePair(r, i, d);
        }
    } else {
        for (uint32_t i = 0; i < L; i++) {
            StorePair(r, i, t[i]);
        }
    }
}

template <uint32_t L>
void MontMulPairs(Word* r, const Word* a, const Word* b, const Word* n, Pair nd) {
    Pair av[L], nv[L];
    Pair t[L + 2] = {};
    for (uint32_t j = 0; j < L; j++) {
        av[j] = LoadPair(a, j);
        nv[j] = LoadPair(n, j);
    }
    for (uint32_t i = 0; i < L; i++) {
        Quad c = 0;
        Pair bi = LoadPair(b, i);
        for (uint32_t j = 0; j < L; j++) {
            c += (Quad)av[j] * bi + t[j];
            t[j] = (Pair)c;
            c >>= 64;
        }
        c += t[L];
        t[L] = (Pair)c;
        t[L + 1] = (Pair)(c >> 64);
        Pair m = t[0] * nd;
        c = ((Quad)m * nv[0] + t[0]) >> 64;
        for (uint32_t j = 1; j < L; j++) {
            c += (Quad)m * nv[j] + t[j];
            t[j - 1] = (Pair)c;
            c >>= 64;
        }
        c += t[L];
        t[L - 1] = (Pair)c;
        t[L] = t[L + 1] + (Pair)(c >> 64);
    }
    FinalPairs<L>(r, t, t[L], n);
}

template <uint32_t L>
void MontSqrPairs(Word* r, const Word* a, const Word* n, Pair nd) {
    Pair av[L];
    Pair t[2 * L + 1] = {};
    for (uint32_t j = 0; j < L; j++) {
        av[j] = LoadPair(a, j);
    }
    for (uint32_t i = 0; i + 1 < L; i++) {
        Quad c = 0;
        for (uint32_t j = i + 1; j < L; j++) {
            c += (Quad)av[i] * av[j] + t[i + j];
            t[i + j] = (Pair)c;
            c >>= 64;
        }
        t[i + L] = (Pair)c;
    }
    Pair top = 0;
    Quad c = 0;
    for (uint32_t i = 0; i < L; i++) {
        Pair lo = t[2 * i];
        Pair hi = t[2 * i + 1];
        Pair dlo = (lo << 1) | top;
        Pair dhi = (hi << 1) | (lo >> 63);
        top = hi >> 63;
        Quad sq = (Quad)av[i] * av[i];
        c += (Quad)dlo + (Pair)sq;
        t[2 * i] = (Pair)c;
        c >>= 64;
        c += (Quad)dhi + (Pair)(sq >> 64);
        t[2 * i + 1] = (Pair)c;
        c >>= 64;
    }
    Pair carry = 0;
    for (uint32_t i = 0; i < L; i++) {
        Pair m = t[i] * nd;
        Quad d = 0;
        for (uint32_t j = 0; j < L; j++) {
            d += (Quad)m * LoadPair(n, j) + t[i + j];
            t[i + j] = (Pair)d;
            d >>= 64;
        }
        // The row's last carry fits in 64 bits, so truncating d to a Pair loses nothing. carry
        // then takes what overflows t[i + L] to the next step.
        Quad s2 = (Quad)t[i + L] + (Pair)d + carry;
        t[i + L] = (Pair)s2;
        carry = (Pair)(s2 >> 64);
    }
    FinalPairs<L>(r, t + L, carry, n);
}

// Runtime pair count for the even word counts without a fixed kernel.
void MontMulPairsAny(Word* r, const Word* a, const Word* b, const Word* n, Pair nd, uint32_t l) {
    // l is the pair count k/2, which a caller only passes for even k. t has room for the largest l
    // plus its carry pairs.
    Pair t[kBigMaxWords / 2 + 3] = {};
    for (uint32_t i = 0; i < l; i++) {
        Quad c = 0;
        Pair bi = LoadPair(b, i);
        for (uint32_t j = 0; j < l; j++) {
            c += (Quad)LoadPair(a, j) * bi + t[j];
            t[j] = (Pair)c;
            c >>= 64;
        }
        c += t[l];
        t[l] = (Pair)c;
        t[l + 1] = (Pair)(c >> 64);
        Pair m = t[0] * nd;
        c = ((Quad)m * LoadPair(n, 0) + t[0]) >> 64;
        for (uint32_t j = 1; j < l; j++) {
            c += (Quad)m * LoadPair(n, j) + t[j];
            t[j - 1] = (Pair)c;
            c >>= 64;
        }
        c += t[l];
        t[l - 1] = (Pair)c;
        t[l] = t[l + 1] + (Pair)(c >> 64);
    }
    // First decides whether t >= n, as GeqPairs does. The subtraction loop always runs, with zero
    // in place of n when t is smaller, so the same loop also copies t out.
    bool geq = t[l] != 0;
    if (!geq) {
        geq = true;
        for (uint32_t i = l; i-- > 0;) {
            Pair nv = LoadPair(n, i);
            if (t[i] != nv) {
                geq = t[i] > nv;
                break;
            }
        }
    }
    Pair borrow = 0;
    for (uint32_t i = 0; i < l; i++) {
        Pair nv = geq ? LoadPair(n, i) : 0;
        Pair d = t[i] - nv - borrow;
        borrow = (t[i] < nv || (t[i] == nv && borrow)) ? 1 : 0;
        StorePair(r, i, d);
    }
}

#if defined(__x86_64__)
// With MULX, ADCX and ADOX a row of products runs two carry chains side by
// side (the low halves into the accumulator on CF, the high halves of the
// previous product on OF), which compilers do not emit. Same numbers, same
// results as the loops above; chosen at run time.
#define II_BIG_ADX 1

// t[0..n) += a[0..n) * b; returns the pair that carries out of t[n - 1]
// (t + a*b < 2^(64(n+1)), so it fits). n >= 1. a may be unaligned.
inline Pair AddMulRow(Pair* t, const Word* a, size_t n, Pair b) {
    // mulx takes its multiplier from rdx, which is why b is bound there, and jrcxz tests rcx,
    // which is why n is bound there. lea changes pointers and the counter without touching CF or
    // OF, so the two carry chains survive across the twice-unrolled loop. At the end, both pending
    // carries go into prev, the high half of the last product.
    Pair lo, hi, prev;
    __asm__ volatile(
        "xorl %k[prev], %k[prev]\n\t"  // clears CF and OF as well
        "1:\n\t"
        "mulxq (%[a]), %[lo], %[hi]\n\t"
        "adcxq (%[t]), %[lo]\n\t"
        "adoxq %[prev], %[lo]\n\t"
        "movq %[lo], (%[t])\n\t"
        "movq %[hi], %[prev]\n\t"
        "leaq 8(%[a]), %[a]\n\t"
        "leaq 8(%[t]), %[t]\n\t"
        "leaq -1(%[n]), %[n]\n\t"
        "jrcxz 2f\n\t"
        "mulxq (%[a]), %[lo], %[hi]\n\t"
        "adcxq (%[t]), %[lo]\n\t"
        "adoxq %[prev], %[lo]\n\t"
        "movq %[lo], (%[t])\n\t"
        "movq %[hi], %[prev]\n\t"
        "leaq 8(%[a]), %[a]\n\t"
        "leaq 8(%[t]), %[t]\n\t"
        "leaq -1(%[n]), %[n]\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n"
        "2:\n\t"
        "movl $0, %k[lo]\n\t"  // mov leaves the flags alone
        "adcxq %[lo], %[prev]\n\t"
        "adoxq %[lo], %[prev]\n\t"
        : [t] "+r"(t), [a] "+r"(a), [n] "+c"(n), [lo] "=&r"(lo), [hi] "=&r"(hi), [prev] "=&r"(prev)
        : "d"(b)
        : "cc", "memory");
    return prev;
}

// The same row fully unrolled for the RSA sizes (moduli of 512, 1024 and
// 2048 bits) and for the shorter rows of their squares: no loop counter, and the
// high halves alternate between two registers instead of being moved.
#define II_ROW_STEP(j, hiNew, hiOld)                    \
    "mulxq 8*" #j "(%[a]), %[lo], %[" #hiNew "]\n\t"   \
    "adcxq 8*" #j "(%[t]), %[lo]\n\t"                  \
    "adoxq %[" #hiOld "], %[lo]\n\t"                   \
    "movq %[lo], 8*" #j "(%[t])\n\t"
// Each step writes one of h0 and h1 while adox reads the other, so the previous high half stays in
// a register. II_ROW_n is n steps that begin by reading h1, which the xor in II_ROW_ASM has
// zeroed.
#define II_ROW_1 II_ROW_STEP(0, h0, h1)
#define II_ROW_2 II_ROW_1 II_ROW_STEP(1, h1, h0)
#define II_ROW_3 II_ROW_2 II_ROW_STEP(2, h0, h1)
#define II_ROW_4 II_ROW_3 II_ROW_STEP(3, h1, h0)
#define II_ROW_5 II_ROW_4 II_ROW_STEP(4, h0, h1)
#define II_ROW_6 II_ROW_5 II_ROW_STEP(5, h1, h0)
#define II_ROW_7 II_ROW_6 II_ROW_STEP(6, h0, h1)
#define II_ROW_8 II_ROW_7 II_ROW_STEP(7, h1, h0)
#define II_ROW_9 II_ROW_8 II_ROW_STEP(8, h0, h1)
#define II_ROW_10 II_ROW_9 II_ROW_STEP(9, h1, h0)
#define II_ROW_11 II_ROW_10 II_ROW_STEP(10, h0, h1)
#define II_ROW_12 II_ROW_11 II_ROW_STEP(11, h1, h0)
#define II_ROW_13 II_ROW_12 II_ROW_STEP(12, h0, h1)
#define II_ROW_14 II_ROW_13 II_ROW_STEP(13, h1, h0)
#define II_ROW_15 II_ROW_14 II_ROW_STEP(14, h0, h1)
#define II_ROW_16 II_ROW_15 II_ROW_STEP(15, h1, h0)
#define II_ROW_17 II_ROW_16 II_ROW_STEP(16, h0, h1)
#define II_ROW_18 II_ROW_17 II_ROW_STEP(17, h1, h0)
#define II_ROW_19 II_ROW_18 II_ROW_STEP(18, h0, h1)
#define II_ROW_20 II_ROW_19 II_ROW_STEP(19, h1, h0)
#define II_ROW_21 II_ROW_20 II_ROW_STEP(20, h0, h1)
#define II_ROW_22 II_ROW_21 II_ROW_STEP(21, h1, h0)
#define II_ROW_23 II_ROW_22 II_ROW_STEP(22, h0, h1)
#define II_ROW_24 II_ROW_23 II_ROW_STEP(23, h1, h0)
#define II_ROW_25 II_ROW_24 II_ROW_STEP(24, h0, h1)
#define II_ROW_26 II_ROW_25 II_ROW_STEP(25, h1, h0)
#define II_ROW_27 II_ROW_26 II_ROW_STEP(26, h0, h1)
#define II_ROW_28 II_ROW_27 II_ROW_STEP(27, h1, h0)
#define II_ROW_29 II_ROW_28 II_ROW_STEP(28, h0, h1)
#define II_ROW_30 II_ROW_29 II_ROW_STEP(29, h1, h0)
#define II_ROW_31 II_ROW_30 II_ROW_STEP(30, h0, h1)
#define II_ROW_32 II_ROW_31 II_ROW_STEP(31, h1, h0)
// An odd row leaves its last high half in h0, an even one in h1.
#define II_ROW_ASM(steps, last)                                                                    \
    __asm__ volatile("xorl %k[h1], %k[h1]\n\t" steps                                              \
                     "movl $0, %k[lo]\n\t"                                                        \
                     "adcxq %[lo], %[" #last "]\n\t"                                              \
                     "adoxq %[lo], %[" #last "]\n\t"                                              \
                     : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1)                             \
                     : [t] "r"(t), [a] "r"(a), "d"(b)                                              \
                     : "cc", "memory")

template <uint32_t N>
inline Pair AddMulRowFixed(Pair* t, const Word* a, Pair b) {
    // Exactly one if constexpr branch matches N, so each instantiation is a single straight asm
    // block. For example, N = 8 ends on step 7, which writes h1, and h1 is returned.
    static_assert(N >= 1 && N <= 32, "rows of 1 to 32 pairs");
    Pair lo, h0, h1;
#define II_ROW_CASE_ODD(n)     \
    if constexpr (N == n) {    \
        II_ROW_ASM(II_ROW_##n, h0); \
        return h0;             \
    }
#define II_ROW_CASE_EVEN(n)    \
    if constexpr (N == n) {    \
        II_ROW_ASM(II_ROW_##n, h1); \
        return h1;             \
    }
    II_ROW_CASE_ODD(1)
    II_ROW_CASE_EVEN(2)
    II_ROW_CASE_ODD(3)
    II_ROW_CASE_EVEN(4)
    II_ROW_CASE_ODD(5)
    II_ROW_CASE_EVEN(6)
    II_ROW_CASE_ODD(7)
    II_ROW_CASE_EVEN(8)
    II_ROW_CASE_ODD(9)
    II_ROW_CASE_EVEN(10)
    II_ROW_CASE_ODD(11)
    II_ROW_CASE_EVEN(12)
    II_ROW_CASE_ODD(13)
    II_ROW_CASE_EVEN(14)
    II_ROW_CASE_ODD(15)
    II_ROW_CASE_EVEN(16)
    II_ROW_CASE_ODD(17)
    II_ROW_CASE_EVEN(18)
    II_ROW_CASE_ODD(19)
    II_ROW_CASE_EVEN(20)
    II_ROW_CASE_ODD(21)
    II_ROW_CASE_EVEN(22)
    II_ROW_CASE_ODD(23)
    II_ROW_CASE_EVEN(24)
    II_ROW_CASE_ODD(25)
    II_ROW_CASE_EVEN(26)
    II_ROW_CASE_ODD(27)
    II_ROW_CASE_EVEN(28)
    II_ROW_CASE_ODD(29)
    II_ROW_CASE_EVEN(30)
    II_ROW_CASE_ODD(31)
    II_ROW_CASE_EVEN(32)
#undef II_ROW_CASE_ODD
#undef II_ROW_CASE_EVEN
}

// The cross products a[i]*a[j], i < j, of a square: row i adds a[i+1..L)
// times a[i] at t[2i+1] and leaves its carry in t[i+L], still untouched.
template <uint32_t L, uint32_t I = 0>
inline void SquareRows(Pair* t, const Word* a) {
    if constexpr (I + 1 < L) {
        t[I + L] = AddMulRowFixed<L - I - 1>(t + 2 * I + 1, a + 2 * (I + 1), LoadPair(a, I));
        SquareRows<L, I + 1>(t, a);
    }
}

// r = a*b*R^-1 mod n (r = a^2*R^-1 when square) on l pairs: the product
// (the squaring with each cross product once), then the reduction one pair
// at a time, then one conditional subtraction.
template <uint32_t FixedL>
void MontMulAdx(Word* r, const Word* a, const Word* b, const Word* n, Pair nd, uint32_t l, bool square) {
    // row takes the unrolled kernel when FixedL is non-zero, and then len is not read and equals
    // FixedL. Otherwise it takes the looping AddMulRow.
    auto row = [](Pair* t, const Word* x, uint32_t len, Pair y) {
        if constexpr (FixedL != 0) {
            return AddMulRowFixed<FixedL>(t, x, y);
        }
        return AddMulRow(t, x, len, y);
    };
    Pair t[kBigMaxWords + 2];
    // Only the 2l + 1 pairs that the product and its top carry use are cleared.
    memset(t, 0, (2 * l + 1) * sizeof(Pair));
    if (square) {
        if constexpr (FixedL != 0) {
            SquareRows<FixedL>(t, a);
        } else {
            for (uint32_t i = 0; i + 1 < l; i++) {
                t[i + l] = AddMulRow(t + 2 * i + 1, a + 2 * (i + 1), l - i - 1, LoadPair(a, i));
            }
        }
        Pair top = 0;
        Quad c = 0;
        for (uint32_t i = 0; i < l; i++) {
            Pair lo = t[2 * i];
            Pair hi = t[2 * i + 1];
            Pair dlo = (lo << 1) | top;
            Pair dhi = (hi << 1) | (lo >> 63);
            top = hi >> 63;
            Pair ai = LoadPair(a, i);
            Quad sq = (Quad)ai * ai;
            c += (Quad)dlo + (Pair)sq;
            t[2 * i] = (Pair)c;
            c >>= 64;
            c += (Quad)dhi + (Pair)(sq >> 64);
            t[2 * i + 1] = (Pair)c;
            c >>= 64;
        }
    } else {
        for (uint32_t i = 0; i < l; i++) {
            // Row i starts at pair i. Row i - 1 stopped at pair i + l - 2 and left its carry in
            // t[i + l - 1], so t[i + l] is still zero and the carry-out can be stored there.
            t[i + l] = row(t + i, a, l, LoadPair(b, i));
        }
    }
    Pair carry = 0;
    for (uint32_t i = 0; i < l; i++) {
        // m = t[i]*nd makes pair i zero. The row's carry-out and the carry of the previous step
        // are added into t[i + l], and what overflows moves on in carry.
        Pair c = row(t + i, n, l, t[i] * nd);
        Quad s = (Quad)t[i + l] + c + carry;
        t[i + l] = (Pair)s;
        carry = (Pair)(s >> 64);
    }
    // The result v (plus carry * 2^(64l)) is below 2n: subtract n once and
    // keep the difference unless that borrowed without a carry to absorb it.
    const Pair* v = t + l;
    Pair diff[kBigMaxWords / 2 + 1];
    Pair borrow = 0;
    for (uint32_t i = 0; i < l; i++) {
        Quad d = (Quad)v[i] - LoadPair(n, i) - borrow;
        diff[i] = (Pair)d;
        borrow = (Pair)(d >> 64) & 1;
    }
    // A borrow with carry 1 means v is really above 2^(64l), and the wrapped difference is then
    // the right result. Without a carry, a borrow means v < n, and v is kept.
    const Pair* out = (carry != 0 || borrow == 0) ? diff : v;
    for (uint32_t i = 0; i < l; i++) {
        StorePair(r, i, out[i]);
    }
}

// Worth it from 512-bit moduli up; below, the unrolled loops win.
inline bool UseAdx(uint32_t k) {
    // k >= 16 words is a modulus of at least 512 bits, and an even k keeps the pairs whole.
    // AlgCpuHas makes the choice at run time.
    return (k & 1) == 0 && k >= 16 && AlgCpuHas(kCpuPathMulx);
}

inline void MontMulAdxAny(Word* r, const Word* a, const Word* b, const MontContext* m, bool square) {
    // 16, 32 and 64 words (512-, 1024- and 2048-bit moduli) get the unrolled rows of 8, 16 or 32
    // pairs. Other even counts use the looping row with l = k/2.
    if (m->k == 16) {
        MontMulAdx<8>(r, a, b, m->n, m->ndash2, 8, square);
    } else if (m->k == 32) {
        MontMulAdx<16>(r, a, b, m->n, m->ndash2, 16, square);
    } else if (m->k == 64) {
        MontMulAdx<32>(r, a, b, m->n, m->ndash2, 32, square);
    } else {
        MontMulAdx<0>(r, a, b, m->n, m->ndash2, m->k / 2, square);
    }
}
#endif
#endif

}  // namespace

namespace ii_big {

// Tries the ADX kernel first, then the 64-bit pair kernels for even k, then the 32-bit word
// kernels, which take every odd k. Each path computes a*b*R^-1 mod n with R = 2^(32k).
void MontMulK(Word* r, const Word* a, const Word* b, const MontContext* m) {
#ifdef II_BIG_ADX
    if (UseAdx(m->k)) {
        MontMulAdxAny(r, a, b, m, false);
        return;
    }
#endif
#ifdef II_BIG_PAIRS
    switch (m->k) {
    case 8:
        MontMulPairs<4>(r, a, b, m->n, m->ndash2);
        return;
    case 16:
        MontMulPairs<8>(r, a, b, m->n, m->ndash2);
        return;
    case 32:
        MontMulPairs<16>(r, a, b, m->n, m->ndash2);
        return;
    case 64:
        MontMulPairs<32>(r, a, b, m->n, m->ndash2);
        return;
    default:
        // An odd k cannot be split into pairs without changing R, so it breaks out to the word
        // kernels below.
        if ((m->k & 1) == 0) {
            MontMulPairsAny(r, a, b, m->n, m->ndash2, m->k / 2);
            return;
        }
        break;
    }
#endif
    switch (m->k) {
    case 8:
        MontMulFixed<8>(r, a, b, m->n, m->ndash);
        break;
    case 16:
        MontMulFixed<16>(r, a, b, m->n, m->ndash);
        break;
    case 32:
        MontMulFixed<32>(r, a, b, m->n, m->ndash);
        break;
    case 64:
        MontMulFixed<64>(r, a, b, m->n, m->ndash);
        break;
    default:
        MontMulAny(r, a, b, m->n, m->ndash, m->k);
        break;
    }
}

// The same dispatch as MontMulK. Even counts without a fixed kernel square through
// MontMulPairsAny, and odd counts square with Sqr and RedcAny.
void MontSqrK(Word* r, const Word* a, const MontContext* m) {
#ifdef II_BIG_ADX
    if (UseAdx(m->k)) {
        MontMulAdxAny(r, a, a, m, true);
        return;
    }
#endif
#ifdef II_BIG_PAIRS
    switch (m->k) {
    case 8:
        MontSqrPairs<4>(r, a, m->n, m->ndash2);
        return;
    case 16:
        MontSqrPairs<8>(r, a, m->n, m->ndash2);
        return;
    case 32:
        MontSqrPairs<16>(r, a, m->n, m->ndash2);
        return;
    case 64:
        MontSqrPairs<32>(r, a, m->n, m->ndash2);
        return;
    default:
        if ((m->k & 1) == 0) {
            MontMulPairsAny(r, a, a, m->n, m->ndash2, m->k / 2);
            return;
        }
        break;
    }
#endif
    // t holds the full 2k-word square, which the Redc routines then reduce and overwrite.
    Word t[2 * kBigMaxWords + 1];
    switch (m->k) {
    case 8:
        SqrFixed<8>(t, a);
        RedcFixed<8>(r, t, m->n, m->ndash);
        break;
    case 16:
        SqrFixed<16>(t, a);
        RedcFixed<16>(r, t, m->n, m->ndash);
        break;
    case 32:
        SqrFixed<32>(t, a);
        RedcFixed<32>(r, t, m->n, m->ndash);
        break;
    case 64:
        SqrFixed<64>(t, a);
        RedcFixed<64>(r, t, m->n, m->ndash);
        break;
    default:
        Sqr(t, a, m->k);
        RedcAny(r, t, m->n, m->ndash, m->k);
        break;
    }
}

// With a, b < n the sum is below 2n, so one subtraction is enough. A carry out of k words means
// the sum is certainly at least n, and the wrapped subtraction then gives the right value.
void ModAddK(Word* r, const Word* a, const Word* b, const MontContext* m) {
    Word c = Add(r, a, m->k, b, m->k);
    if (c != 0 || CmpK(r, m->n, m->k) >= 0) {
        Sub(r, r, m->k, m->n, m->k);
    }
}

// A borrow means a < b. Adding n then wraps past 2^(32k) and lands on a - b + n.
void ModSubK(Word* r, const Word* a, const Word* b, const MontContext* m) {
    if (Sub(r, a, m->k, b, m->k) != 0) {
        Add(r, r, m->k, m->n, m->k);
    }
}

int MontInit(MontContext* m, const Word* n, uint32_t k) {
    // Rejects k outside 1..kBigMaxWords, a zero top word, an even n and n below 3. An odd n is
    // what makes n[0] invertible modulo 2^32.
    if (k == 0 || k > kBigMaxWords || n[k - 1] == 0 || (n[0] & 1) == 0 || (k == 1 && n[0] < 3)) {
        return kBigErrParam;
    }
    memset(m, 0, sizeof(*m));
    m->k = k;
    memcpy(m->n, n, k * sizeof(Word));
    // Newton's iteration doubles the correct low bits of n0^-1 each step.
    Word inv = n[0];
    // Starting at inv = n[0] is correct to 3 bits, since an odd x has x*x = 1 mod 8. Five steps
    // give 6, 12, 24 and 48 bits, which is at least 32.
    for (int i = 0; i < 5; i++) {
        inv *= 2 - n[0] * inv;
    }
    m->ndash = (Word)0 - inv;
    uint64_t n01 = n[0] | (k > 1 ? (uint64_t)n[1] << 32 : 0);
    uint64_t inv2 = n01;
    // n01 is the two low words of n. Six steps reach 96 bits, at least 64, for the ndash2 of the
    // pair kernels. For k = 1, n01 is n[0] alone.
    for (int i = 0; i < 6; i++) {
        inv2 *= 2 - n01 * inv2;
    }
    m->ndash2 = (uint64_t)0 - inv2;
    Word t[kWide] = {};
    t[k] = 1;
    // t is 2^(32k) = R, so one = R mod n, the Montgomery form of 1.
    Mod(m->one, t, k + 1, n, k);
    t[k] = 0;
    t[2 * k] = 1;
    // t is now 2^(64k) = R^2. rr = R^2 mod n is the factor by which ToMontK converts into the
    // form.
    Mod(m->rr, t, 2 * k + 1, n, k);
    // k, n, ndash and ndash2 are already set, so MontMulK can run here. R^2 * R^2 * R^-1 gives r3
    // = R^3 mod n, which MontInvK needs.
    MontMulK(m->r3, m->rr, m->rr, m);
    return kBigOk;
}

void ToMontK(Word* r, const Word* a, uint32_t an, const MontContext* m) {
    // Reducing a first lets it have any length up to kWide - 1. The product with rr is a*R^2*R^-1
    // = a*R.
    Word t[kBigMaxWords];
    Mod(t, a, an, m->n, m->k);
    MontMulK(r, t, m->rr, m);
}

void FromMontK(Word* r, const Word* a, const MontContext* m) {
    // A product with a plain 1 applies one factor R^-1, leaving a outside the form.
    Word one[kBigMaxWords] = {};
    one[0] = 1;
    MontMulK(r, a, one, m);
}

void MontPowK(Word* r, const Word* base, const Word* e, uint32_t en, const MontContext* m) {
    uint32_t k = m->k;
    en = Norm(e, en);
    // A zero exponent gives one, the form of 1, whatever the base.
    if (en == 0) {
        memcpy(r, m->one, k * sizeof(Word));
        return;
    }
    uint32_t bits = 32 * (en - 1);
    for (Word top = e[en - 1]; top != 0; top >>= 1) {
        bits++;
    }
    // Left-to-right sliding windows over the odd powers x, x^3, ..., x^(2^w - 1);
    // short exponents (the public exponent) get small windows.
    uint32_t w = bits > 240 ? 5 : bits > 80 ? 4 : bits > 24 ? 3 : 1;
    Word table[16][kBigMaxWords];
    // table[i] holds base^(2i + 1). Only the 2^(w - 1) entries the window size needs are built.
    memcpy(table[0], base, k * sizeof(Word));
    if (w > 1) {
        Word x2[kBigMaxWords];
        MontSqrK(x2, base, m);
        for (uint32_t i = 1; i < (1u << (w - 1)); i++) {
            MontMulK(table[i], table[i - 1], x2, m);
        }
    }
    Word acc[kBigMaxWords];
    bool started = false;
    int32_t i = (int32_t)bits - 1;
    auto bit = [&](int32_t b) { return (e[b / 32] >> (b % 32)) & 1; };
    // Each window starts at a set bit i and ends at the lowest set bit j within w bits, so val is
    // odd and table[val >> 1] is base^val. Example: bits 1011 with w = 3 give the window 101 (val
    // 5, table[2]), then the window 1.
    while (i >= 0) {
        if (!bit(i)) {
            // The top bit, bits - 1, is set, so the first window always comes before any zero bit.
            // acc is therefore set before it is squared.
            MontSqrK(acc, acc, m);
            i--;
            continue;
        }
        int32_t j = i - (int32_t)w + 1;
        if (j < 0) {
            j = 0;
        }
        while (!bit(j)) {
            j++;
        }
        uint32_t val = 0;
        for (int32_t b = i; b >= j; b--) {
            val = (val << 1) | bit(b);
        }
        if (started) {
            // Shifts acc left by the window's i - j + 1 bits before multiplying in the window's
            // odd power.
            for (int32_t b = i; b >= j; b--) {
                MontSqrK(acc, acc, m);
            }
            MontMulK(acc, acc, table[val >> 1], m);
        } else {
            memcpy(acc, table[val >> 1], k * sizeof(Word));
            started = true;
        }
        i = j - 1;
    }
    memcpy(r, acc, k * sizeof(Word));
    Wipe(table, sizeof(table));
    Wipe(acc, sizeof(acc));
}

// Halves x modulo the odd n: x/2 when x is even, (x + n)/2 otherwise.
static void HalveMod(Word* x, const Word* n, uint32_t k) {
    Word carry = 0;
    // Adding the odd n to an odd x makes it even without changing it modulo n. carry is bit 32k of
    // the sum and is shifted into the top word. Example: with n = 7 and x = 3, the result is (3 +
    // 7)/2 = 5, and 2*5 = 10 = 3 mod 7.
    if (x[0] & 1) {
        carry = Add(x, x, k, n, k);
    }
    for (uint32_t i = 0; i < k; i++) {
        Word next = i + 1 < k ? x[i + 1] : carry;
        x[i] = (x[i] >> 1) | (next << 31);
    }
}

static bool IsOneK(const Word* a, uint32_t k) {
    if (a[0] != 1) {
        return false;
    }
    for (uint32_t i = 1; i < k; i++) {
        if (a[i] != 0) {
            return false;
        }
    }
    return true;
}

static bool IsZeroK(const Word* a, uint32_t k) { return Norm(a, k) == 0; }

bool MontInvK(Word* r, const Word* a, const MontContext* m) {
    // a is a Montgomery form aR, so the x that reaches u = 1 or v = 1 is (aR)^-1 mod n. Each
    // halving of u or v halves x1 or x2 modulo n, and each subtraction subtracts them, which keeps
    // the loop's relation. Reaching 0 first means a and n share a factor.
    uint32_t k = m->k;
    // Binary extended Euclid: u = x1*a and v = x2*a modulo n throughout.
    Word u[kBigMaxWords];
    Word v[kBigMaxWords];
    Word x1[kBigMaxWords] = {};
    Word x2[kBigMaxWords] = {};
    memcpy(u, a, k * sizeof(Word));
    memcpy(v, m->n, k * sizeof(Word));
    x1[0] = 1;
    const Word* found = nullptr;
    for (;;) {
        if (IsOneK(u, k)) {
            found = x1;
            break;
        }
        if (IsOneK(v, k)) {
            found = x2;
            break;
        }
        // An input of zero leaves at once without an inverse. After the halvings u and v are both
        // odd, so their difference is even and the next round shifts it again.
        if (IsZeroK(u, k) || IsZeroK(v, k)) {
            break;
        }
        while ((u[0] & 1) == 0) {
            for (uint32_t i = 0; i < k; i++) {
                u[i] = (u[i] >> 1) | (i + 1 < k ? u[i + 1] << 31 : 0);
            }
            HalveMod(x1, m->n, k);
        }
        while ((v[0] & 1) == 0) {
            for (uint32_t i = 0; i < k; i++) {
                v[i] = (v[i] >> 1) | (i + 1 < k ? v[i + 1] << 31 : 0);
            }
            HalveMod(x2, m->n, k);
        }
        if (CmpK(u, v, k) >= 0) {
            Sub(u, u, k, v, k);
            ModSubK(x1, x1, x2, m);
        } else {
            Sub(v, v, k, u, k);
            ModSubK(x2, x2, x1, m);
        }
    }
    if (found == nullptr) {
        memset(r, 0, k * sizeof(Word));
        return false;
    }
    // found = (aR)^-1; one more product with R^3 gives a^-1 * R.
    MontMulK(r, found, m->r3, m);
    return true;
}

}  // namespace ii_big

// ---- Operations on the instance's prepared modulus ----

int MontContextInit(MontContext* ctx, const BigNumber* n) {
    int rc = CheckIn({n});
    if (rc != kBigOk) {
        return rc;
    }
    // Builds ctx from n's own words, independent of the instance's modulus. MontInit then checks
    // parity and size.
    if (ctx == nullptr || Neg(n)) {
        return kBigErrParam;
    }
    if (Len(n) > kBigMaxWords) {
        return kBigErrRange;
    }
    return MontInit(ctx, n->w, Len(n));
}

int MontPrepare(const BigNumber* n, uint32_t* ndash) {
    int check = CheckIn({n});
    if (check != kBigOk) {
        return check;
    }
    if (Neg(n) || Len(n) == 0) {
        return kBigErrParam;
    }
    if (Len(n) > kBigMaxWords) {
        return kBigErrRange;
    }
    // Sets the instance's modulus, which every Mont* operation below reads. ndash, when asked for,
    // is -n^-1 mod 2^32.
    int rc = SystemPrepare(n->w, Len(n));
    if (rc == kBigOk && ndash != nullptr) {
        *ndash = SystemMont()->ndash;
    }
    return rc;
}

namespace {

// Checks a Montgomery-form input against the active modulus and widens it
// to k words.
int Load(const BigNumber* x, const MontContext* m, Word* out) {
    int rc = CheckIn({x});
    if (rc != kBigOk) {
        return rc;
    }
    uint32_t xn = Len(x);
    // Inputs must already be reduced to 0 <= x < n, because the kernels rely on that range for
    // their single final subtraction.
    if (Neg(x) || Cmp(x->w, xn, m->n, m->k) >= 0) {
        return kBigErrRange;
    }
    memset(out, 0, m->k * sizeof(Word));
    memcpy(out, x->w, xn * sizeof(Word));
    return kBigOk;
}

int Active(const MontContext** m) {
    *m = SystemMont();
    return *m != nullptr ? kBigOk : kBigErrNoSystem;
}

// The common shape of the binary Mont* operations.
template <typename Op>
int Binary(const BigNumber* x, const BigNumber* y, BigNumber* z, Op op) {
    // Checks the instance, then z, then x, then y, stopping at the first error. The three work
    // buffers are wiped on every path, including errors.
    const MontContext* m;
    Word a[kBigMaxWords];
    Word b[kBigMaxWords];
    Word r[kBigMaxWords];
    int rc = Active(&m);
    if (rc == kBigOk && z == nullptr) {
        rc = kBigErrParam;
    }
    if (rc == kBigOk) {
        rc = Load(x, m, a);
    }
    if (rc == kBigOk) {
        rc = Load(y, m, b);
    }
    if (rc == kBigOk) {
        op(r, a, b, m);
        rc = Store(z, r, m->k, false);
    }
    Wipe(a, sizeof(a));
    Wipe(b, sizeof(b));
    Wipe(r, sizeof(r));
    return rc;
}

}  // namespace

// x may be negative and of any length up to the input limit. Its magnitude is converted and then
// replaced by n - r unless r is 0. Example: x = -1 gives n - (R mod n), the form of n - 1.
int MontToForm(const BigNumber* x, BigNumber* y) {
    const MontContext* m;
    int rc = Active(&m);
    if (rc != kBigOk) {
        return rc;
    }
    rc = CheckIn({x, y});
    if (rc != kBigOk) {
        return rc;
    }
    Word r[kBigMaxWords];
    ToMontK(r, x->w, Len(x), m);
    if (Neg(x) && Norm(r, m->k) > 0) {
        Sub(r, m->n, m->k, r, m->k);
    }
    return Store(y, r, m->k, false);
}

int MontFromForm(const BigNumber* x, BigNumber* y) {
    const MontContext* m;
    int rc = Active(&m);
    if (rc != kBigOk) {
        return rc;
    }
    Word a[kBigMaxWords];
    rc = Load(x, m, a);
    if (rc != kBigOk || y == nullptr) {
        return rc != kBigOk ? rc : kBigErrParam;
    }
    FromMontK(a, a, m);
    return Store(y, a, m->k, false);
}

int MontMul(const BigNumber* x, const BigNumber* y, BigNumber* z) {
    return Binary(x, y, z, [](Word* r, const Word* a, const Word* b, const MontContext* m) {
        if (a == b) {
            MontSqrK(r, a, m);
        } else {
            MontMulK(r, a, b, m);
        }
    });
}

int MontAdd(const BigNumber* x, const BigNumber* y, BigNumber* z) { return Binary(x, y, z, ModAddK); }

int MontSub(const BigNumber* x, const BigNumber* y, BigNumber* z) { return Binary(x, y, z, ModSubK); }

// Returns 1 on success. For a y without an inverse, z is zeroed and the size of the common factor
// g that BigXgcd computes from y and n is returned.
int MontDiv(const BigNumber* x, const BigNumber* y, BigNumber* z) {
    const MontContext* m;
    int rc = Active(&m);
    if (rc != kBigOk) {
        return rc;
    }
    Word a[kBigMaxWords];
    Word b[kBigMaxWords];
    if (z == nullptr) {
        return kBigErrParam;
    }
    if ((rc = Load(x, m, a)) != kBigOk || (rc = Load(y, m, b)) != kBigOk) {
        return rc;
    }
    Word inv[kBigMaxWords];
    if (!MontInvK(inv, b, m)) {
        // Report the common factor, as the caller may want to know it.
        BigNumber yb = {Norm(b, m->k), m->k, b};
        BigNumber nb = {m->k, m->k, const_cast<Word*>(m->n)};
        Word gw[kWide];
        BigNumber g = {0, kWide, gw};
        BigXgcd(&yb, &nb, nullptr, nullptr, &g);
        BigZero(z);
        return BigSize(&g);
    }
    // inv is y^-1*R, so the product (x*R)(y^-1*R)R^-1 = x*y^-1*R is the form of x/y.
    MontMulK(inv, a, inv, m);
    rc = Store(z, inv, m->k, false);
    return rc < 0 ? rc : 1;
}

// The base must be a reduced Montgomery form. e is a plain non-negative number whose words go to
// MontPowK unchanged.
int MontPowMod(const BigNumber* x, const BigNumber* e, BigNumber* w) {
    const MontContext* m;
    int rc = Active(&m);
    if (rc != kBigOk) {
        return rc;
    }
    rc = CheckIn({e, w});
    if (rc != kBigOk) {
        return rc;
    }
    if (Neg(e)) {
        return kBigErrParam;
    }
    Word a[kBigMaxWords];
    if ((rc = Load(x, m, a)) != kBigOk) {
        return rc;
    }
    Word r[kBigMaxWords];
    MontPowK(r, a, e->w, Len(e), m);
    rc = Store(w, r, m->k, false);
    Wipe(a, sizeof(a));
    Wipe(r, sizeof(r));
    return rc;
}

int MontPowModInt(int32_t x, const BigNumber* e, BigNumber* w) {
    const MontContext* m;
    int rc = Active(&m);
    if (rc != kBigOk) {
        return rc;
    }
    // Taking the magnitude in unsigned arithmetic copes with INT32_MIN, whose negation overflows
    // int32_t but gives 2^31 here. The sign is then applied as n - r, as in MontToForm.
    Word mag = x < 0 ? (Word)0 - (Word)x : (Word)x;
    Word xb[kBigMaxWords];
    ToMontK(xb, &mag, 1, m);
    if (x < 0 && Norm(xb, m->k) > 0) {
        Sub(xb, m->n, m->k, xb, m->k);
    }
    BigNumber xn = {Norm(xb, m->k), m->k, xb};
    return MontPowMod(&xn, e, w);
}

int MontMultiInverse(uint32_t count, BigNumber* const* values, BigNumber* const* inverses) {
    const MontContext* m;
    int rc = Active(&m);
    if (rc != kBigOk) {
        return rc;
    }
    if (count == 0 || values == nullptr || inverses == nullptr) {
        return kBigErrParam;
    }
    // Every entry is checked before any output is written, so a bad entry leaves all inverses
    // untouched.
    for (uint32_t i = 0; i < count; i++) {
        if (values[i] == nullptr || inverses[i] == nullptr || inverses[i]->cap < m->k) {
            return kBigErrParam;
        }
        Word tmp[kBigMaxWords];
        if ((rc = Load(values[i], m, tmp)) != kBigOk) {
            return rc;
        }
    }
    uint32_t k = m->k;
    // Prefix products in the outputs, one inversion, then unwind backwards.
    Word acc[kBigMaxWords];
    Word v[kBigMaxWords];
    memcpy(acc, m->one, k * sizeof(Word));
    // inverses[i] receives the product of values[0..i), and acc ends as the product of all of
    // them. One MontInvK then inverts that product, and the loop below unwinds it.
    for (uint32_t i = 0; i < count; i++) {
        Store(inverses[i], acc, k, false);
        Load(values[i], m, v);
        MontMulK(acc, acc, v, m);
    }
    Word inv[kBigMaxWords];
    if (!MontInvK(inv, acc, m)) {
        // A single value without an inverse makes the product non-invertible, so the call fails
        // and the outputs keep their prefix products.
        return kBigErrNoInverse;
    }
    for (uint32_t i = count; i-- > 0;) {
        Word prefix[kBigMaxWords] = {};
        // Example with a, b and c: inv = (abc)^-1, so c^-1 = inv*ab and inv becomes (ab)^-1. Then
        // b^-1 = inv*a, and a^-1 = inv times the form of 1. The prefix is zero-extended because
        // Store may have shortened it.
        memcpy(prefix, inverses[i]->w, Len(inverses[i]) * sizeof(Word));
        Load(values[i], m, v);
        Word out[kBigMaxWords];
        MontMulK(out, inv, prefix, m);
        MontMulK(inv, inv, v, m);
        Store(inverses[i], out, k, false);
    }
    return kBigOk;
}
