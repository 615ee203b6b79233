// Word-level magnitude arithmetic: the loops everything else is built on.
#include <stdio.h>
#include <stdlib.h>

#include "libs/alg/big_internal.h"

namespace ii_big {

void Fatal() {
    // Only a broken invariant of this code gets here; input never does. The
    // status is non-zero so that nothing mistakes the exit for success.
    fputs("MIRACL error\n", stdout);
    fflush(stdout);
    _Exit(3);
}

// Orders by word count first, so the result is magnitude order only when neither count includes
// zero top words; Mod normalizes a for this.
int Cmp(const Word* a, uint32_t an, const Word* b, uint32_t bn) {
    if (an != bn) {
        return an > bn ? 1 : -1;
    }
    return CmpK(a, b, an);
}

int CmpK(const Word* a, const Word* b, uint32_t k) {
    // Scans from the most significant word down and returns at the first difference.
    for (uint32_t i = k; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] > b[i] ? 1 : -1;
        }
    }
    return 0;
}

// an must be at least bn; r takes an words and the last carry is returned. r may be a or b itself,
// since each slot is written after its inputs are read.
Word Add(Word* r, const Word* a, uint32_t an, const Word* b, uint32_t bn) {
    DWord c = 0;
    uint32_t i = 0;
    for (; i < bn; i++) {
        c += (DWord)a[i] + b[i];
        r[i] = (Word)c;
        c >>= 32;
    }
    for (; i < an; i++) {
        c += a[i];
        r[i] = (Word)c;
        c >>= 32;
    }
    return (Word)c;
}

Word Sub(Word* r, const Word* a, uint32_t an, const Word* b, uint32_t bn) {
    Word borrow = 0;
    uint32_t i = 0;
    for (; i < bn; i++) {
        DWord d = (DWord)a[i] - b[i] - borrow;
        r[i] = (Word)d;
        // A negative difference wraps d and sets its bit 63, which becomes the borrow: 0 minus 1
        // stores 0xFFFFFFFF with borrow 1.
        borrow = (Word)(d >> 63);
    }
    for (; i < an; i++) {
        DWord d = (DWord)a[i] - borrow;
        r[i] = (Word)d;
        borrow = (Word)(d >> 63);
    }
    return borrow;
}

Word Mul1(Word* r, const Word* a, uint32_t n, Word m) {
    DWord c = 0;
    for (uint32_t i = 0; i < n; i++) {
        c += (DWord)a[i] * m;
        r[i] = (Word)c;
        c >>= 32;
    }
    return (Word)c;
}

// r needs an + bn words apart from a and b; Mul1 stores the first row, so r needs no clearing, and
// each later row adds into it with a carry that stays below 2^64.
void Mul(Word* r, const Word* a, uint32_t an, const Word* b, uint32_t bn) {
    if (an == 0 || bn == 0) {
        memset(r, 0, (size_t)(an + bn) * sizeof(Word));
        return;
    }
    r[bn] = Mul1(r, b, bn, a[0]);
    for (uint32_t i = 1; i < an; i++) {
        DWord c = 0;
        Word ai = a[i];
        Word* ri = r + i;
        for (uint32_t j = 0; j < bn; j++) {
            c += (DWord)ai * b[j] + ri[j];
            ri[j] = (Word)c;
            c >>= 32;
        }
        ri[bn] = (Word)c;
    }
}

void Sqr(Word* r, const Word* a, uint32_t an) {
    uint32_t n2 = 2 * an;
    memset(r, 0, (size_t)n2 * sizeof(Word));
    // Cross products once, doubled afterwards, then the squares on the diagonal.
    for (uint32_t i = 0; i + 1 < an; i++) {
        DWord c = 0;
        Word ai = a[i];
        for (uint32_t j = i + 1; j < an; j++) {
            c += (DWord)ai * a[j] + r[i + j];
            r[i + j] = (Word)c;
            c >>= 32;
        }
        r[i + an] = (Word)c;
    }
    Word top = 0;
    // Doubling the cross products is one left shift across the array, each word's top bit carried
    // into the next.
    for (uint32_t i = 0; i < n2; i++) {
        Word v = r[i];
        r[i] = (v << 1) | top;
        top = v >> 31;
    }
    DWord c = 0;
    // Each a[i]^2 is added at words 2i and 2i + 1, the carry running upward.
    for (uint32_t i = 0; i < an; i++) {
        DWord sq = (DWord)a[i] * a[i];
        c += (DWord)r[2 * i] + (Word)sq;
        r[2 * i] = (Word)c;
        c >>= 32;
        c += (DWord)r[2 * i + 1] + (sq >> 32);
        r[2 * i + 1] = (Word)c;
        c >>= 32;
    }
}

// d must be non-zero; rem stays below d, so cur / d fits one word. Returns the remainder.
Word Div1(Word* q, const Word* a, uint32_t n, Word d) {
    DWord rem = 0;
    for (uint32_t i = n; i-- > 0;) {
        DWord cur = (rem << 32) | a[i];
        q[i] = (Word)(cur / d);
        rem = cur % d;
    }
    return (Word)rem;
}

Word Rem1(const Word* a, uint32_t n, Word d) {
    DWord rem = 0;
    for (uint32_t i = n; i-- > 0;) {
        rem = ((rem << 32) | a[i]) % d;
    }
    return (Word)rem;
}

// v must be non-zero: the loop ends only at a set bit.
static int Clz(Word v) {
    int n = 0;
    while ((v & 0x80000000u) == 0) {
        v <<= 1;
        n++;
    }
    return n;
}

void DivMod(Word* q, Word* r, const Word* a, uint32_t an, const Word* b, uint32_t bn) {
    // q takes an - bn + 1 words and r takes bn; a null q puts the quotient in a local buffer for
    // callers wanting only the remainder. a and b must fit kWide words.
    if (bn == 0 || an < bn || b[bn - 1] == 0) {
        Fatal();
    }
    Word qbuf[kWide];
    if (q == nullptr) {
        q = qbuf;
    }
    if (bn == 1) {
        r[0] = Div1(q, a, an, b[0]);
        return;
    }
    // Knuth's algorithm D: shift so the divisor's top bit is set, which keeps
    // each estimated quotient word at most two too large.
    int s = Clz(b[bn - 1]);
    Word bs[kWide];
    Word as[kWide + 1];
    for (uint32_t i = bn - 1; i > 0; i--) {
        bs[i] = s ? (b[i] << s) | (b[i - 1] >> (32 - s)) : b[i];
    }
    bs[0] = b[0] << s;
    // as carries one word more than a for the bits shifted out of its top.
    as[an] = s ? a[an - 1] >> (32 - s) : 0;
    for (uint32_t i = an - 1; i > 0; i--) {
        as[i] = s ? (a[i] << s) | (a[i - 1] >> (32 - s)) : a[i];
    }
    as[0] = a[0] << s;

    const DWord base = (DWord)1 << 32;
    Word btop = bs[bn - 1];
    Word bnext = bs[bn - 2];
    // Each pass estimates quotient word j from the top two words of the window as[j..j+bn] against
    // the divisor's top word.
    for (uint32_t j = an - bn + 1; j-- > 0;) {
        DWord num = ((DWord)as[j + bn] << 32) | as[j + bn - 1];
        DWord qhat = num / btop;
        DWord rhat = num % btop;
        // The second divisor word lowers qhat until it is at most one too large; once rhat reaches
        // 2^32 the test cannot hold, so the loop stops.
        while (qhat >= base || qhat * bnext > ((rhat << 32) | as[j + bn - 2])) {
            qhat--;
            rhat += btop;
            if (rhat >= base) {
                break;
            }
        }
        // Multiply and subtract qhat * b from the current window.
        DWord borrow = 0;
        DWord carry = 0;
        for (uint32_t i = 0; i < bn; i++) {
            carry += qhat * bs[i];
            DWord d = (DWord)as[i + j] - (Word)carry - borrow;
            as[i + j] = (Word)d;
            borrow = d >> 63;
            carry >>= 32;
        }
        DWord d = (DWord)as[j + bn] - carry - borrow;
        as[j + bn] = (Word)d;
        if ((d >> 63) != 0) {
            // Estimated one too high: add the divisor back.
            qhat--;
            DWord c = 0;
            for (uint32_t i = 0; i < bn; i++) {
                c += (DWord)as[i + j] + bs[i];
                as[i + j] = (Word)c;
                c >>= 32;
            }
            as[j + bn] += (Word)c;
        }
        q[j] = (Word)qhat;
    }
    // Shifting back right by s turns the normalized remainder into a mod b.
    for (uint32_t i = 0; i < bn; i++) {
        r[i] = s ? (as[i] >> s) | (as[i + 1] << (32 - s)) : as[i];
    }
    Wipe(as, sizeof(as));
}

void Mod(Word* r, const Word* a, uint32_t an, const Word* m, uint32_t mn) {
    an = Norm(a, an);
    // r takes mn words: a zero-padded copy of a when it is already smaller than m, else DivMod's
    // remainder.
    if (Cmp(a, an, m, mn) < 0) {
        memset(r, 0, (size_t)mn * sizeof(Word));
        memcpy(r, a, (size_t)an * sizeof(Word));
        return;
    }
    Word tmp[kWide];
    DivMod(nullptr, tmp, a, an, m, mn);
    memcpy(r, tmp, (size_t)mn * sizeof(Word));
}

int Store(BigNumber* z, const Word* mag, uint32_t n, bool neg) {
    // Fails with kBigErrRange, z untouched, when the normalized words exceed z's capacity. memmove
    // lets mag lie inside z->w; old words above n are cleared, and zero never carries the sign
    // bit.
    n = Norm(mag, n);
    if (n > z->cap) {
        return kBigErrRange;
    }
    uint32_t old = Len(z);
    if (n > 0) {
        memmove(z->w, mag, (size_t)n * sizeof(Word));
    }
    if (old > n) {
        memset(z->w + n, 0, (size_t)(old - n) * sizeof(Word));
    }
    z->len = n | ((neg && n > 0) ? (uint32_t)kBigSignBit : 0u);
    return kBigOk;
}

}  // namespace ii_big
