// Word-level routines shared by the multi-precision and curve modules (not
// part of the library's interface). Magnitudes are little-endian arrays of
// 32-bit words with explicit lengths; callers guarantee sizes and aliasing as
// each routine states.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "libs/alg/big_mont.h"
#include "libs/base/bytes.h"
#include "libs/alg/big_number.h"

namespace ii_big {

using Word = uint32_t;
using DWord = uint64_t;

// Room for a full product of two numbers of capacity, plus spare words for
// the normalising shift and carries.
constexpr uint32_t kWide = 2 * kBigMaxWords + 2;

inline uint32_t Len(const BigNumber* x) { return x->len & ~kBigSignBit; }
inline bool Neg(const BigNumber* x) { return (x->len & kBigSignBit) != 0; }

// Longest input any operation takes: numbers from BigNew hold at most
// kBigMaxWords words, the double-capacity intermediates a little more.
constexpr uint32_t kInputWords = kWide - 2;

// Checks the inputs of an operation before any buffer is sized from them:
// kBigErrParam for a null number, kBigErrRange for a length word claiming
// more words than the number holds or than any operation takes.
inline int CheckIn(std::initializer_list<const BigNumber*> xs) {
    for (const BigNumber* x : xs) {
        if (x == nullptr || x->w == nullptr) {
            return kBigErrParam;
        }
        uint32_t n = Len(x);
        if (n > kInputWords || n > x->cap) {
            return kBigErrRange;
        }
    }
    return kBigOk;
}

// Ends the process for a broken internal invariant. No input reaches it.
[[noreturn]] void Fatal();

// Length of a without leading zero words.
inline uint32_t Norm(const Word* a, uint32_t n) {
    while (n > 0 && a[n - 1] == 0) {
        n--;
    }
    return n;
}

// Compares normalised magnitudes.
int Cmp(const Word* a, uint32_t an, const Word* b, uint32_t bn);
// Compares two k-word arrays (leading zeros allowed).
int CmpK(const Word* a, const Word* b, uint32_t k);

// r[0..an) = a + b with an >= bn; returns the carry. r may alias a or b.
Word Add(Word* r, const Word* a, uint32_t an, const Word* b, uint32_t bn);
// r[0..an) = a - b with a >= b as numbers (an >= bn); returns the borrow.
Word Sub(Word* r, const Word* a, uint32_t an, const Word* b, uint32_t bn);
// r[0..an+bn) = a * b; r must not alias a or b.
void Mul(Word* r, const Word* a, uint32_t an, const Word* b, uint32_t bn);
// r[0..2an) = a^2; r must not alias a.
void Sqr(Word* r, const Word* a, uint32_t an);
// r[0..n) = a * m, returns the top word. r may alias a.
Word Mul1(Word* r, const Word* a, uint32_t n, Word m);
// q[0..n) = a / d, returns the remainder. q may alias a; d != 0.
Word Div1(Word* q, const Word* a, uint32_t n, Word d);
// a mod d without changing a.
Word Rem1(const Word* a, uint32_t n, Word d);
// Long division of normalised a (an words) by normalised b (bn >= 1 words,
// an >= bn): q[0..an-bn+1) and r[0..bn). q may be null. No aliasing.
void DivMod(Word* q, Word* r, const Word* a, uint32_t an, const Word* b, uint32_t bn);
// r = a mod m for any a; r has mn words (zero-extended).
void Mod(Word* r, const Word* a, uint32_t an, const Word* m, uint32_t mn);

// Stores a magnitude with a sign into z, normalising; kBigErrRange (z
// unchanged) when it does not fit.
int Store(BigNumber* z, const Word* mag, uint32_t n, bool neg);

// ---- Montgomery kernels on k-word arrays (values in [0, n)) ----

int MontInit(MontContext* m, const Word* n, uint32_t k);
// r = a*b*R^-1 mod n. r may alias a or b.
void MontMulK(Word* r, const Word* a, const Word* b, const MontContext* m);
// r = a^2*R^-1 mod n.
void MontSqrK(Word* r, const Word* a, const MontContext* m);
// r = a + b mod n; r = a - b mod n.
void ModAddK(Word* r, const Word* a, const Word* b, const MontContext* m);
void ModSubK(Word* r, const Word* a, const Word* b, const MontContext* m);
// r = a*R mod n for a[0..an) of any size (an <= kWide - 1).
void ToMontK(Word* r, const Word* a, uint32_t an, const MontContext* m);
// r = a*R^-1 mod n.
void FromMontK(Word* r, const Word* a, const MontContext* m);
// r = base^e in Montgomery form; base in the form, e plain (en words).
void MontPowK(Word* r, const Word* base, const Word* e, uint32_t en, const MontContext* m);
// r = a^-1 in Montgomery form; false (r = 0) when a has no inverse.
bool MontInvK(Word* r, const Word* a, const MontContext* m);

// Word capacity of new numbers; 0 without an instance.
uint32_t SystemCapacity();
// The small-prime table (ascending, ended by 0), built on first use; null
// without an instance or memory.
const uint32_t* SystemPrimes();
// Miller-Rabin rounds of the instance.
int SystemRounds();

// The instance's prepared modulus, or null without an instance.
MontContext* SystemMont();
// Prepares the instance's modulus from a magnitude (odd, >= 3).
int SystemPrepare(const Word* n, uint32_t k);

using ii_base::Wipe;

// A number on the stack with room for double-capacity intermediates,
// wiped when it goes out of scope.
struct Wide {
    Word words[kWide];
    BigNumber n;
    Wide() {
        n.len = 0;
        n.cap = kWide;
        n.w = words;
    }
    ~Wide() { Wipe(words, sizeof(words)); }
    Wide(const Wide&) = delete;
    Wide& operator=(const Wide&) = delete;
};

}  // namespace ii_big
