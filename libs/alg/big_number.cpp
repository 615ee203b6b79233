// Signed numbers: allocation, conversion, arithmetic, gcd, Jacobi symbol and
// modular exponentiation. Every operation computes into stack buffers of
// double capacity and stores the result only when it fits, so a refused
// operation leaves its destination as it was.
#include <new>

#include "libs/alg/big_internal.h"

using namespace ii_big;

namespace {

// A one-word number for the operations that take an int.
struct Small {
    // Holds the magnitude in its own word and points n at it, so an int can be passed wherever a
    // BigNumber is expected without allocating.
    Word word;
    BigNumber n;
    explicit Small(int32_t v) {
        // The magnitude is formed in unsigned arithmetic, so INT32_MIN works: (Word)0 -
        // (Word)(-2^31) gives 2^31. For v = -5, word = 5.
        word = v < 0 ? (Word)0 - (Word)v : (Word)v;
        n.cap = 1;
        n.w = &word;
        // The length field carries the word count with kBigSignBit or'ed in for negatives; zero
        // gets length 0 and never carries a sign.
        n.len = word == 0 ? 0 : (1 | (v < 0 ? (uint32_t)kBigSignBit : 0u));
    }
};

bool IsZero(const BigNumber* x) { return Len(x) == 0; }

// z = (sx)|a| + (sy)|b|: the sign-magnitude addition both BigAdd and BigSub use.
int AddSigned(const BigNumber* x, const BigNumber* y, bool negateY, BigNumber* z) {
    int rc = CheckIn({x, y, z});
    if (rc != kBigOk) {
        return rc;
    }
    uint32_t xn = Len(x);
    uint32_t yn = Len(y);
    bool xs = Neg(x);
    // ys is y's effective sign after the optional negation, and a zero y always counts as
    // positive.
    bool ys = Neg(y) != negateY && yn > 0;
    Word t[kWide];
    bool neg;
    uint32_t n;
    // Same signs: add the magnitudes with the longer one first, as Add takes them. The final carry
    // is written to t[an], so the sum has an + 1 words; 0xFFFFFFFF + 1 gives t = {0, 1}.
    if (xs == ys) {
        const BigNumber* a = xn >= yn ? x : y;
        const BigNumber* b = xn >= yn ? y : x;
        uint32_t an = Len(a);
        t[an] = Add(t, a->w, an, b->w, Len(b));
        n = an + 1;
        neg = xs;
    } else {
        int c = Cmp(x->w, xn, y->w, yn);
        if (c >= 0) {
            Sub(t, x->w, xn, y->w, yn);
            n = xn;
            neg = xs;
        } else {
            Sub(t, y->w, yn, x->w, xn);
            n = yn;
            neg = ys;
        }
    }
    return Store(z, t, n, neg);
}

}  // namespace

// ---- Allocation ----

BigNumber* BigNew(int32_t initial) {
    uint32_t cap = SystemCapacity();
    if (cap == 0) {
        return nullptr;
    }
    // Header and words in one zero-filled block, with one spare word.
    size_t bytes = sizeof(BigNumber) + (size_t)(cap + 1) * sizeof(Word);
    // The trailing () zero-fills the block, spare word included.
    uint8_t* block = new (std::nothrow) uint8_t[bytes]();
    if (block == nullptr) {
        return nullptr;
    }
    BigNumber* x = reinterpret_cast<BigNumber*>(block);
    x->cap = cap;
    // The words start right after the header inside the same block, so one delete[] in BigFree
    // releases both.
    x->w = reinterpret_cast<Word*>(block + sizeof(BigNumber));
    x->len = 0;
    // cap is set first because BigFromInt refuses a number with zero capacity.
    BigFromInt(initial, x);
    return x;
}

void BigFree(BigNumber* x) {
    if (x == nullptr) {
        return;
    }
    // All cap + 1 words, spare included, are wiped before the block is released.
    Wipe(x->w, (size_t)(x->cap + 1) * sizeof(Word));
    x->len = 0;
    delete[] reinterpret_cast<uint8_t*>(x);
}

// ---- Conversion and comparison ----

int BigFromBytes(uint32_t length, const uint8_t* bytes, BigNumber* x) {
    if (x == nullptr || x->w == nullptr || (bytes == nullptr && length > 0)) {
        return kBigErrParam;
    }
    // Leading zero bytes don't count toward the size, so an empty or all-zero input gives sig = 0,
    // zero words and the value zero.
    uint32_t skip = 0;
    while (skip < length && bytes[skip] == 0) {
        skip++;
    }
    uint32_t sig = length - skip;
    // Rounds up to whole words: 5 significant bytes need 2 words.
    uint32_t words = (sig + 3) / 4;
    if (words > x->cap) {
        return kBigErrRange;
    }
    // All capacity is cleared first because the loop only ORs bytes in.
    memset(x->w, 0, (size_t)x->cap * sizeof(Word));
    for (uint32_t i = 0; i < sig; i++) {
        // Big-endian input: the last byte is the least significant. For {01 02 03 04 05}, byte 01
        // goes to w[1] and 05 to the low byte of w[0]. The result is never negative.
        uint32_t pos = sig - 1 - i;  // byte significance
        x->w[pos / 4] |= (Word)bytes[skip + i] << (8 * (pos % 4));
    }
    x->len = words;
    return kBigOk;
}

int BigToBytes(uint32_t length, const BigNumber* x, uint8_t* out, int justify) {
    int rc = CheckIn({x});
    if (rc != kBigOk) {
        return rc;
    }
    if (out == nullptr && length > 0) {
        return kBigErrParam;
    }
    // Only the magnitude is written; the sign is dropped. Zero needs 0 bytes.
    uint32_t bits = BigBits(x);
    uint32_t need = (bits + 7) / 8;
    if (need > length) {
        return kBigErrRange;
    }
    // With justify the output is left-padded with zeros to length; otherwise exactly need bytes
    // are written. For x = 0x1234 and length 4 the result is 00 00 12 34 (returns 4), or 12 34
    // (returns 2) without justify.
    uint32_t total = justify ? length : need;
    uint32_t pad = total - need;
    if (pad > 0) {
        memset(out, 0, pad);
    }
    for (uint32_t i = 0; i < need; i++) {
        uint32_t pos = need - 1 - i;
        out[pad + i] = (uint8_t)(x->w[pos / 4] >> (8 * (pos % 4)));
    }
    return (int)total;
}

int BigFromInt(int32_t n, BigNumber* x) {
    if (x == nullptr || x->w == nullptr || x->cap == 0) {
        return kBigErrParam;
    }
    Small s(n);
    return Store(x, &s.word, 1, n < 0);
}

int BigZero(BigNumber* x) {
    if (x == nullptr || x->w == nullptr) {
        return kBigErrParam;
    }
    return Store(x, nullptr, 0, false);
}

int BigCopy(const BigNumber* x, BigNumber* y) {
    int rc = CheckIn({x, y});
    if (rc != kBigOk) {
        return rc;
    }
    // Copying a number onto itself changes nothing.
    if (x == y) {
        return kBigOk;
    }
    return Store(y, x->w, Len(x), Neg(x));
}

int BigNegate(const BigNumber* x, BigNumber* y) {
    int rc = CheckIn({x, y});
    if (rc != kBigOk) {
        return rc;
    }
    return Store(y, x->w, Len(x), !Neg(x));
}

int BigCompare(const BigNumber* x, const BigNumber* y) {
    Small zero(0);
    // An argument that fails CheckIn compares as zero, so BigCompare(x, nullptr) gives the sign of
    // x; BigXgcd relies on this.
    if (CheckIn({x}) != kBigOk) {
        x = &zero.n;
    }
    if (CheckIn({y}) != kBigOk) {
        y = &zero.n;
    }
    bool xs = Neg(x);
    bool ys = Neg(y);
    if (xs != ys) {
        return xs ? -1 : 1;
    }
    int c = Cmp(x->w, Len(x), y->w, Len(y));
    // Between two negatives the larger magnitude is the smaller value: for -5 against -3, c = 1
    // and the result is -1.
    return xs ? -c : c;
}

int32_t BigSize(const BigNumber* x) {
    if (CheckIn({x}) != kBigOk) {
        return 0;
    }
    // Clamps the result to ±2^30. Any value with two or more words, or one word of at least 2^30,
    // reports the limit; 7 gives 7 and -2^31 gives -2^30.
    const int32_t limit = 1 << 30;
    uint32_t n = Len(x);
    int32_t v = (n > 1 || (n == 1 && x->w[0] >= (Word)limit)) ? limit : (n == 1 ? (int32_t)x->w[0] : 0);
    return Neg(x) ? -v : v;
}

// Zero and null both report +1.
int BigSign(const BigNumber* x) { return (x != nullptr && Neg(x)) ? -1 : 1; }

uint32_t BigBits(const BigNumber* x) {
    if (CheckIn({x}) != kBigOk) {
        return 0;
    }
    uint32_t n = Len(x);
    if (n == 0) {
        return 0;
    }
    // Counts 32 bits for each lower word plus the position of the top word's highest set bit: two
    // words with a top word of 5 give 32 + 3 = 35.
    Word top = x->w[n - 1];
    uint32_t bits = 32 * (n - 1);
    while (top != 0) {
        bits++;
        top >>= 1;
    }
    return bits;
}

// ---- Arithmetic ----

int BigAdd(const BigNumber* x, const BigNumber* y, BigNumber* z) { return AddSigned(x, y, false, z); }

int BigSub(const BigNumber* x, const BigNumber* y, BigNumber* z) { return AddSigned(x, y, true, z); }

int BigIncr(const BigNumber* x, int32_t n, BigNumber* z) {
    // The int becomes a one-word number, so AddSigned deals with its sign; INT32_MIN works because
    // the magnitude is unsigned.
    Small s(n);
    return AddSigned(x, &s.n, false, z);
}

int BigDecr(const BigNumber* x, int32_t n, BigNumber* z) {
    Small s(n);
    return AddSigned(x, &s.n, true, z);
}

int BigMul(const BigNumber* x, const BigNumber* y, BigNumber* z) {
    int rc = CheckIn({x, y, z});
    if (rc != kBigOk) {
        return rc;
    }
    uint32_t xn = Len(x);
    uint32_t yn = Len(y);
    // The buffer needs xn + yn words. The limit is cap + 1 because the actual product may be one
    // word shorter and still fit.
    if (xn + yn > z->cap + 1 || xn + yn > kWide) {
        return kBigErrRange;  // the product has at least xn + yn - 1 words
    }
    Word t[kWide];
    // Squaring is used when both operands are the same object.
    if (x == y) {
        Sqr(t, x->w, xn);
    } else {
        Mul(t, x->w, xn, y->w, yn);
    }
    rc = Store(z, t, xn + yn, Neg(x) != Neg(y));
    // The temporary product is wiped from the stack.
    Wipe(t, sizeof(t));
    return rc;
}

// Truncated division of magnitudes with signs: q = a / b, r = a - q*b.
static void DivideSigned(const BigNumber* a, const BigNumber* b, Wide& q, Wide& r) {
    uint32_t an = Len(a);
    uint32_t bn = Len(b);
    // When |a| < |b|, the quotient is zero and the remainder is a itself, and DivMod is skipped.
    if (Cmp(a->w, an, b->w, bn) < 0) {
        q.n.len = 0;
        Store(&r.n, a->w, an, Neg(a));
        return;
    }
    DivMod(q.words, r.words, a->w, an, b->w, bn);
    // Truncated signs: the quotient is negative when the signs differ, and the remainder keeps a's
    // sign. -7 / 2 gives q = -3 and r = -1.
    Store(&q.n, q.words, an - bn + 1, Neg(a) != Neg(b));
    Store(&r.n, r.words, bn, Neg(a));
}

int BigDivide(BigNumber* x, const BigNumber* y, BigNumber* z) {
    int rc = CheckIn({x, y});
    if (rc == kBigOk && z != nullptr) {
        rc = CheckIn({z});
    }
    if (rc != kBigOk) {
        return rc;
    }
    // x == y is refused because x receives the remainder while y is the divisor.
    if (x == y) {
        return kBigErrParam;
    }
    if (IsZero(y)) {
        return kBigErrDivZero;
    }
    Wide q;
    Wide r;
    DivideSigned(x, y, q, r);
    // A null z, or a z that is the divisor itself, gets no quotient.
    bool wantQ = z != nullptr && z != y;
    if (wantQ && Len(&q.n) > z->cap) {
        return kBigErrRange;
    }
    if (wantQ && z == x) {
        // The quotient wins when the caller names one object for both.
        return BigCopy(&q.n, z);
    }
    // x receives the remainder: with x = 17 and y = 5, x becomes 2 and z becomes 3.
    rc = BigCopy(&r.n, x);
    if (rc == kBigOk && wantQ) {
        rc = BigCopy(&q.n, z);
    }
    return rc;
}

int BigMulAddDiv(const BigNumber* x, const BigNumber* y, const BigNumber* z, BigNumber* w, BigNumber* q,
                 BigNumber* r) {
    // w is the divisor and r receives the remainder; both are required, while the addend z and the
    // quotient q may be null.
    int rc = CheckIn({x, y, w, r});
    if (rc == kBigOk && z != nullptr) {
        rc = CheckIn({z});
    }
    if (rc == kBigOk && q != nullptr) {
        rc = CheckIn({q});
    }
    if (rc != kBigOk) {
        return rc;
    }
    if (w == r) {
        return kBigErrParam;
    }
    if (IsZero(w)) {
        return kBigErrDivZero;
    }
    Wide t;
    uint32_t xn = Len(x);
    uint32_t yn = Len(y);
    // The product must fit the wide buffer with a word to spare.
    if (xn + yn >= kWide) {
        return kBigErrRange;
    }
    if (x == y) {
        Sqr(t.words, x->w, xn);
    } else {
        Mul(t.words, x->w, xn, y->w, yn);
    }
    Store(&t.n, t.words, xn + yn, Neg(x) != Neg(y));
    // The addend is added only when it is a separate object from both factors.
    if (z != nullptr && z != x && z != y) {
        if (Len(z) >= kWide - 1 || Len(&t.n) >= kWide - 1) {
            return kBigErrRange;
        }
        // AddSigned adds z into t in place.
        AddSigned(&t.n, z, false, &t.n);
    }
    Wide qq;
    Wide rr;
    DivideSigned(&t.n, w, qq, rr);
    bool wantQ = q != nullptr && q != w;
    // When q and r are the same object it receives only the quotient.
    if (wantQ && q == r) {
        return BigCopy(&qq.n, q);
    }
    // All capacities are checked before anything is written, so a refusal leaves both q and r as
    // they were.
    if ((wantQ && Len(&qq.n) > q->cap) || Len(&rr.n) > r->cap) {
        return kBigErrRange;
    }
    if (wantQ) {
        BigCopy(&qq.n, q);
    }
    return BigCopy(&rr.n, r);
}

int BigMulInt(const BigNumber* x, int32_t n, BigNumber* z) {
    Small s(n);
    return BigMul(x, &s.n, z);
}

int BigDivInt(const BigNumber* x, int32_t n, BigNumber* z, int32_t* rem) {
    int rc = CheckIn({x});
    if (rc == kBigOk && z != nullptr) {
        rc = CheckIn({z});
    }
    if (rc != kBigOk) {
        return rc;
    }
    if (n == 0) {
        return kBigErrDivZero;
    }
    // Taking the magnitude in unsigned arithmetic lets n = INT32_MIN divide.
    Word d = n < 0 ? (Word)0 - (Word)n : (Word)n;
    Word q[kWide];
    uint32_t xn = Len(x);
    // Div1 writes the magnitude quotient into q and returns the remainder.
    Word r = Div1(q, x->w, xn, d);
    if (rem != nullptr) {
        *rem = Neg(x) ? -(int32_t)r : (int32_t)r;  // r < |n| <= 2^31 fits
    }
    if (z == nullptr) {
        return kBigOk;
    }
    // The quotient is negative when exactly one of x and n is negative.
    return Store(z, q, xn, Neg(x) != (n < 0));
}

int BigRemInt(const BigNumber* x, int32_t n, int32_t* rem) {
    int rc = CheckIn({x});
    if (rc != kBigOk) {
        return rc;
    }
    if (rem == nullptr) {
        return kBigErrParam;
    }
    if (n == 0) {
        return kBigErrDivZero;
    }
    Word d = n < 0 ? (Word)0 - (Word)n : (Word)n;
    // The remainder keeps the sign of x: -7 with n = 3 gives -1.
    Word r = Rem1(x->w, Len(x), d);
    *rem = Neg(x) ? -(int32_t)r : (int32_t)r;
    return kBigOk;
}

int BigShiftWords(const BigNumber* x, int32_t n, BigNumber* z) {
    int rc = CheckIn({x, z});
    if (rc != kBigOk) {
        return rc;
    }
    uint32_t xn = Len(x);
    Word t[kWide] = {};
    // A positive n shifts up by whole words, multiplying by 2^(32n). A negative n drops the low
    // words, truncating the magnitude while keeping the sign.
    if (n >= 0) {
        // The sum is formed in 64 bits so a huge n can't wrap past the capacity test. Zero passes
        // for any n and stays zero.
        if (xn > 0 && ((uint64_t)xn + (uint32_t)n > z->cap || (uint64_t)xn + (uint32_t)n > kWide)) {
            return kBigErrRange;
        }
        if (xn == 0) {
            return BigZero(z);
        }
        memcpy(t + n, x->w, (size_t)xn * sizeof(Word));
        return Store(z, t, xn + (uint32_t)n, Neg(x));
    }
    // Negation in 64 bits lets n = INT32_MIN become 2^31.
    uint32_t drop = (uint32_t)(-(int64_t)n);
    // Dropping every word leaves zero.
    if (drop >= xn) {
        return BigZero(z);
    }
    memcpy(t, x->w + drop, (size_t)(xn - drop) * sizeof(Word));
    return Store(z, t, xn - drop, Neg(x));
}

int BigPow2(int32_t n, BigNumber* x) {
    if (x == nullptr || n < 0) {
        return kBigErrParam;
    }
    // Bit n falls in word n / 32: n = 33 gives 2 words with t[1] = 2.
    uint32_t words = (uint32_t)n / 32 + 1;
    if (words > x->cap || words > kWide) {
        return kBigErrRange;
    }
    Word t[kWide] = {};
    t[n / 32] = (Word)1 << (n % 32);
    return Store(x, t, words, false);
}

int BigPowInt(int32_t b, int32_t n, BigNumber* x) {
    if (x == nullptr || n < 0) {
        return kBigErrParam;
    }
    Wide acc;
    Wide base;
    // acc starts at 1 and base at b, in wide buffers. For b = 3 and n = 5 (binary 101): acc = 3,
    // base = 9, then base = 81, then acc = 243.
    BigFromInt(1, &acc.n);
    BigFromInt(b, &base.n);
    uint32_t e = (uint32_t)n;
    // Square-and-multiply with a capacity check at every step, so a huge
    // exponent is refused quickly instead of overflowing the buffers.
    while (e != 0) {
        if (e & 1) {
            // A result beyond x's capacity is refused even though the wide buffer could hold it.
            if (Len(&acc.n) + Len(&base.n) > x->cap + 1 || BigMul(&acc.n, &base.n, &acc.n) != kBigOk ||
                Len(&acc.n) > x->cap) {
                return kBigErrRange;
            }
        }
        e >>= 1;
        // The last squaring is skipped because its value would never be used.
        if (e != 0) {
            if (2 * Len(&base.n) > x->cap + 1 || BigMul(&base.n, &base.n, &base.n) != kBigOk) {
                return kBigErrRange;
            }
        }
    }
    return BigCopy(&acc.n, x);
}

// ---- GCD, inverse, Jacobi ----

int BigXgcd(const BigNumber* x, const BigNumber* y, BigNumber* xd, BigNumber* yd, BigNumber* z) {
    int rc = CheckIn({x, y, z});
    if (rc == kBigOk && xd != nullptr) {
        rc = CheckIn({xd});
    }
    if (rc == kBigOk && yd != nullptr) {
        rc = CheckIn({yd});
    }
    if (rc != kBigOk) {
        return rc;
    }
    // Extended Euclid on |x|, |y|: r0 = |x|*s0 + |y|*t0 throughout; only s is
    // tracked and t is recovered by one exact division at the end.
    Wide r0, r1, s0, s1, q, tmp;
    // The loop works on magnitudes; signs are applied afterwards.
    Store(&r0.n, x->w, Len(x), false);
    Store(&r1.n, y->w, Len(y), false);
    BigFromInt(1, &s0.n);
    BigZero(&s1.n);
    while (!IsZero(&r1.n)) {
        BigCopy(&r0.n, &tmp.n);
        // BigDivide leaves r0 mod r1 in tmp and the quotient in q.
        BigDivide(&tmp.n, &r1.n, &q.n);  // tmp = r0 mod r1, q = r0 / r1
        BigCopy(&r1.n, &r0.n);
        BigCopy(&tmp.n, &r1.n);
        // Forms the next coefficient s0 - q*s1. For x = 3 and y = 7 the loop ends with r0 = 1 and
        // s0 = -2, since 3*(-2) = -6 ≡ 1 mod 7.
        BigMul(&q.n, &s1.n, &tmp.n);
        BigSub(&s0.n, &tmp.n, &tmp.n);
        BigCopy(&s1.n, &s0.n);
        BigCopy(&tmp.n, &s1.n);
    }
    // r0 = gcd, s0 its coefficient for |x|.
    Wide sx, ty;
    BigCopy(&s0.n, &sx.n);
    // Since |x|*s = x*(-s), a negative x flips its coefficient.
    if (Neg(x)) {
        BigNegate(&sx.n, &sx.n);
    }
    // Recovers t = (g - x*sx) / y, signs included. For the example above, (1 + 6) / 7 = 1. With y
    // = 0, t is zero.
    if (!IsZero(y)) {
        BigMul(x, &sx.n, &tmp.n);
        BigSub(&r0.n, &tmp.n, &ty.n);
        BigDivide(&ty.n, y, &ty.n);  // exact: the remainder is zero
    } else {
        BigZero(&ty.n);
    }
    // The returned gcd is clamped by BigSize to ±2^30.
    int32_t g = BigSize(&r0.n);
    // When all three outputs are one object, as BigInvMod passes them, the caller asks for the
    // inverse.
    if (xd != nullptr && xd == yd && xd == z) {
        // The caller asks for the inverse of x modulo y.
        if (BigCompare(&r0.n, nullptr) == 0 || Len(&r0.n) != 1 || r0.words[0] != 1) {
            BigZero(z);
            return g;
        }
        Store(&tmp.n, y->w, Len(y), false);
        // Reduces the coefficient modulo |y| in place, keeping only the remainder.
        BigDivide(&sx.n, &tmp.n, nullptr);
        if (Neg(&sx.n)) {
            // A negative remainder is lifted into [0, |y|): -2 mod 7 becomes 5.
            BigAdd(&sx.n, &tmp.n, &sx.n);
        }
        rc = BigCopy(&sx.n, z);
        return rc < 0 ? rc : g;
    }
    // Every capacity is checked before any output is written.
    if ((xd != nullptr && Len(&sx.n) > xd->cap) || (yd != nullptr && Len(&ty.n) > yd->cap) ||
        Len(&r0.n) > z->cap) {
        return kBigErrRange;
    }
    if (xd != nullptr) {
        BigCopy(&sx.n, xd);
    }
    if (yd != nullptr) {
        BigCopy(&ty.n, yd);
    }
    BigCopy(&r0.n, z);
    return g;
}

int BigInvMod(const BigNumber* x, const BigNumber* y, BigNumber* z) {
    int rc = CheckIn({x, y, z});
    if (rc != kBigOk) {
        return rc;
    }
    if (IsZero(y)) {
        return kBigErrDivZero;
    }
    Wide inv;
    // One object is passed for all three outputs, which sends BigXgcd down its inverse path.
    int g = BigXgcd(x, y, &inv.n, &inv.n, &inv.n);
    if (g < 0) {
        return g;
    }
    // With no inverse, z is zeroed and the gcd is returned: x = 4, y = 6 gives 2.
    if (g != 1) {
        BigZero(z);
        return g;
    }
    rc = BigCopy(&inv.n, z);
    return rc < 0 ? rc : 1;
}

int BigJacobi(const BigNumber* a, const BigNumber* n, int* symbol) {
    int rc = CheckIn({a, n});
    if (rc != kBigOk) {
        return rc;
    }
    // n must be positive and odd.
    if (symbol == nullptr || Neg(n) || Len(n) == 0 || (n->w[0] & 1) == 0) {
        return kBigErrParam;
    }
    Word u[kWide] = {};
    Word v[kWide] = {};
    Word t[kWide];
    uint32_t vn = Len(n);
    memcpy(v, n->w, (size_t)vn * sizeof(Word));
    // u = |a| mod n; the sign of a is handled separately just below.
    Mod(u, a->w, Len(a), v, vn);
    uint32_t un = Norm(u, vn);
    int s = 1;
    if (Neg(a) && un > 0) {
        // (-a/n) = (-1/n)(a/n), and (-1/n) = -1 exactly when n = 3 mod 4.
        if ((v[0] & 3) == 3) {
            s = -s;
        }
    }
    while (un > 0) {
        // Strip factors of two: (2/n) = -1 when n = 3 or 5 mod 8.
        uint32_t tz = 0;
        // u is nonzero here, so the search for its lowest set bit ends.
        while (u[tz / 32] == 0) {
            tz += 32;
        }
        while (((u[tz / 32] >> (tz % 32)) & 1) == 0) {
            tz++;
        }
        if (tz > 0) {
            // Only an odd count of twos can change the sign.
            if ((tz & 1) && ((v[0] & 7) == 3 || (v[0] & 7) == 5)) {
                s = -s;
            }
            uint32_t ws = tz / 32;
            uint32_t bs = tz % 32;
            // Shifts u right by tz bits across words, pulling the high bits down from the next
            // word.
            for (uint32_t i = 0; i + ws < un; i++) {
                Word lo = u[i + ws] >> bs;
                Word hi = (bs && i + ws + 1 < un) ? u[i + ws + 1] << (32 - bs) : 0;
                u[i] = lo | hi;
            }
            for (uint32_t i = un - ws; i < un; i++) {
                u[i] = 0;
            }
            un = Norm(u, un);
        }
        // Reciprocity, then reduce the larger by the smaller.
        if ((u[0] & 3) == 3 && (v[0] & 3) == 3) {
            s = -s;
        }
        // Swaps the pair: v takes u, and u becomes the old v mod u.
        memcpy(t, v, (size_t)vn * sizeof(Word));
        uint32_t tn = vn;
        memcpy(v, u, (size_t)un * sizeof(Word));
        vn = un;
        Mod(u, t, tn, v, vn);
        un = Norm(u, vn);
    }
    *symbol = (vn == 1 && v[0] == 1) ? s : 0;
    return kBigOk;
}

// ---- Modular exponentiation ----

int BigPowMod(const BigNumber* x, const BigNumber* e, const BigNumber* n, BigNumber* w) {
    int check = CheckIn({x, e, n, w});
    if (check != kBigOk) {
        return check;
    }
    if (Neg(e) || Neg(n) || IsZero(n)) {
        return kBigErrParam;
    }
    // The instance must be active, since the odd-modulus path prepares its Montgomery modulus
    // there.
    if (!BigSystemActive()) {
        return kBigErrNoSystem;
    }
    uint32_t k = Len(n);
    bool odd = (n->w[0] & 1) != 0;
    if (!odd && w == n) {
        return kBigErrParam;
    }
    // w may have fewer words than n and still hold this particular result, so the reduced base is
    // measured first.
    if (k > w->cap) {
        // The result is below n, but it may still need all of n's words.
        Word probe[kWide];
        Mod(probe, x->w, Len(x), n->w, k);
        if (Norm(probe, k) > w->cap) {
            return kBigErrRange;
        }
    }
    if (IsZero(e)) {
        Word one = 1;
        // x^0 is 1, except modulo 1, where everything is 0.
        Word r = (k == 1 && n->w[0] == 1) ? 0 : one;
        return Store(w, &r, 1, false);
    }
    Word base[kWide];
    Mod(base, x->w, Len(x), n->w, k);
    // A negative x maps to n - (|x| mod n): x = -3 and n = 7 give 4.
    if (Neg(x) && Norm(base, k) > 0) {
        Sub(base, n->w, k, base, k);
    }
    Word r[kWide] = {};
    // The Montgomery path needs an odd n of at least 3, as MontContextInit requires. n = 1 is
    // handled next, and even moduli, 2 included, use the last branch.
    if (odd && (k > 1 || n->w[0] > 2)) {
        int rc = SystemPrepare(n->w, k);
        if (rc != kBigOk) {
            return rc;
        }
        const MontContext* m = SystemMont();
        Word bm[kBigMaxWords];
        // The base goes into Montgomery form, is raised to e there, and is brought back out before
        // storing.
        ToMontK(bm, base, k, m);
        MontPowK(r, bm, e->w, Len(e), m);
        FromMontK(r, r, m);
        Wipe(bm, sizeof(bm));
    } else if (k == 1 && n->w[0] == 1) {
        r[0] = 0;
    } else {
        // Even modulus: right-to-left square and multiply with full reductions.
        Word acc[kWide] = {};
        Word sq[kWide];
        Word prod[kWide];
        acc[0] = 1;
        memcpy(sq, base, (size_t)k * sizeof(Word));
        uint32_t bits = BigBits(e);
        for (uint32_t i = 0; i < bits; i++) {
            // Scans e from its low bit up; sq holds base^(2^i). For e = 5 (binary 101), acc gets
            // base at i = 0 and base^5 at i = 2.
            if ((e->w[i / 32] >> (i % 32)) & 1) {
                Mul(prod, acc, k, sq, k);
                Mod(acc, prod, 2 * k, n->w, k);
            }
            // The final squaring is skipped because its result would never be used.
            if (i + 1 < bits) {
                Sqr(prod, sq, k);
                Mod(sq, prod, 2 * k, n->w, k);
            }
        }
        memcpy(r, acc, (size_t)k * sizeof(Word));
        Wipe(acc, sizeof(acc));
        Wipe(sq, sizeof(sq));
        Wipe(prod, sizeof(prod));
    }
    int rc = Store(w, r, k, false);
    Wipe(r, sizeof(r));
    Wipe(base, sizeof(base));
    return rc;
}

int BigPowModInt(int32_t x, const BigNumber* e, const BigNumber* n, BigNumber* w) {
    // The small base is wrapped in a one-word number, so BigPowMod treats it like any other,
    // negative values included.
    Small s(x);
    return BigPowMod(&s.n, e, n, w);
}
