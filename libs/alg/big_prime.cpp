// Random numbers for secrets and the probable-prime tests.
#include "libs/alg/big_internal.h"
#include "libs/alg/os_random.h"

using namespace ii_big;

namespace {

// Miller-Rabin on x > 2^20 with no small factor (the instance's rounds,
// bases from the test-base generator). x is odd.
bool MillerRabin(const Word* x, uint32_t xn) {
    if (SystemPrepare(x, xn) != kBigOk) {
        return false;
    }
    const MontContext* m = SystemMont();
    uint32_t k = m->k;
    Word d[kBigMaxWords];
    // Clearing bit 0 turns odd x into x - 1. s then counts its trailing zero bits; for example, x
    // - 1 ending in binary 1000 gives s = 3.
    memcpy(d, x, k * sizeof(Word));
    d[0] &= ~(Word)1;  // x - 1 (x is odd)
    uint32_t s = 0;
    while (((d[s / 32] >> (s % 32)) & 1) == 0) {
        s++;
    }
    // d = (x - 1) / 2^s
    uint32_t ws = s / 32;
    uint32_t bs = s % 32;
    // This shifts d right by s bits in place, as ws whole words plus bs bits. Ascending i is safe
    // because d[i] reads only d[i + ws] and d[i + ws + 1], which are not yet overwritten. When bs
    // is 0 the high part is skipped, so there is no shift by 32.
    for (uint32_t i = 0; i < k; i++) {
        Word lo = i + ws < k ? d[i + ws] >> bs : 0;
        Word hi = (bs && i + ws + 1 < k) ? d[i + ws + 1] << (32 - bs) : 0;
        d[i] = lo | hi;
    }
    Word minusOne[kBigMaxWords];
    // n - one is x - 1 in Montgomery form, which is -1 mod x. Each base's result is compared
    // against it.
    Sub(minusOne, m->n, k, m->one, k);  // -1 in Montgomery form
    // The bit length of x: for example, 8 words with top word 0x80000000 give 224 + 32 = 256.
    uint32_t bits = 32 * (xn - 1);
    for (Word top = x[xn - 1]; top != 0; top >>= 1) {
        bits++;
    }
    int rounds = SystemRounds();
    if (rounds > 100) {
        rounds = 100;
    }
    // Above 220 bits the round count shrinks with size. With 6 rounds, 256 bits gives 2 + 60/46 =
    // 3 and 512 bits gives 2 + 60/302 = 2.
    if (bits > 220) {
        rounds = 2 + (10 * rounds) / (int)(bits - 210);
    }
    // For a one-word x below 2^30 the base is reduced mod x. Otherwise a 30-bit base is already
    // below x. Bases 0 and 1 are redrawn.
    bool small = xn == 1 && x[0] < (1u << 30);
    for (int round = 0; round < rounds; round++) {
        Word r;
        do {
            r = BigRandWord() & 0x3FFFFFFFu;
            if (small) {
                r %= x[0];
            }
        } while (r < 2);
        Word y[kBigMaxWords];
        ToMontK(y, &r, 1, m);
        MontPowK(y, y, d, k, m);
        // A base that gives 1 or -1 after raising to d passes this round.
        if (CmpK(y, m->one, k) == 0 || CmpK(y, minusOne, k) == 0) {
            continue;
        }
        bool pass = false;
        // This does at most s - 1 squarings. Reaching -1 passes the base, while reaching 1 first,
        // or never reaching -1, makes x composite.
        for (uint32_t i = 1; i < s; i++) {
            MontSqrK(y, y, m);
            if (CmpK(y, minusOne, k) == 0) {
                pass = true;
                break;
            }
            if (CmpK(y, m->one, k) == 0) {
                break;
            }
        }
        if (!pass) {
            return false;
        }
    }
    return true;
}

}  // namespace

int BigRandBelow(const BigNumber* w, BigNumber* x) {
    int rc = CheckIn({w, x});
    if (rc != kBigOk) {
        return rc;
    }
    uint32_t wn = Len(w);
    if (Neg(w) || wn == 0 || wn > kBigMaxWords) {
        return kBigErrRange;
    }
    // Two extra words make the bias of the final reduction below 2^-64.
    Word t[kBigMaxWords + 2];
    uint32_t tn = wn + 2;
    if (OsRandomBytes(reinterpret_cast<uint8_t*>(t), tn * sizeof(Word)) != kHvOk) {
        return kBigErrRandom;
    }
    Word r[kBigMaxWords];
    // The random value has wn + 2 words and is reduced mod w, so the result fits in wn words and
    // is stored non-negative.
    Mod(r, t, tn, w->w, wn);
    rc = Store(x, r, wn, false);
    // t and r held the secret value, so both are wiped on every path that reaches here.
    Wipe(t, sizeof(t));
    Wipe(r, sizeof(r));
    return rc;
}

int BigRandDigits(int32_t count, int32_t base, BigNumber* x) {
    if (CheckIn({x}) != kBigOk || base < 2 || base > 256 || count < 1) {
        return kBigErrParam;
    }
    Wide hi;
    Wide lo;
    int rc = BigPowInt(base, count, &hi.n);
    if (rc != kBigOk) {
        return kBigErrRange;
    }
    // base^count - 1 is the largest value and must fit x.
    BigDecr(&hi.n, 1, &lo.n);
    if (Len(&lo.n) > x->cap) {
        return kBigErrRange;
    }
    // For example, base 2 and count 3 give lo = 4, hi = 8 and span = 4, so x is drawn from 4 to 7.
    BigPowInt(base, count - 1, &lo.n);
    Wide span;
    Wide r;
    BigSub(&hi.n, &lo.n, &span.n);
    if ((rc = BigRandBelow(&span.n, &r.n)) != kBigOk) {
        return rc;
    }
    BigAdd(&r.n, &lo.n, &r.n);
    return BigCopy(&r.n, x);
}

int BigTrialDivision(const BigNumber* x, BigNumber* y) {
    int rc = CheckIn({x, y});
    if (rc != kBigOk) {
        return rc;
    }
    if (y != x && y->cap < Len(x)) {
        return kBigErrRange;
    }
    // Negative values, 0 and 1 are decided as 0 before the prime table is needed.
    if (Neg(x) || Len(x) == 0 || (Len(x) == 1 && x->w[0] < 2)) {
        return 0;
    }
    const uint32_t* primes = SystemPrimes();
    if (primes == nullptr) {
        // Without a table, a zero capacity is reported as no instance and anything else as out of
        // memory.
        return SystemCapacity() == 0 ? kBigErrNoSystem : kBigErrNoMemory;
    }
    bool same = y == x;
    Wide cur;
    BigCopy(x, &cur.n);
    int result = 2;
    for (const uint32_t* p = primes; *p != 0 && result == 2; p++) {
        uint32_t n = Len(&cur.n);
        bool isP = n == 1 && cur.words[0] == *p;
        // When y is x nothing is divided out, so the first dividing prime decides: 1 if the value
        // equals it, 0 otherwise.
        while (Rem1(cur.words, n, *p) == 0) {
            if (same || isP) {
                result = isP ? 1 : 0;
                break;
            }
            Div1(cur.words, cur.words, n, *p);
            n = Norm(cur.words, n);
            cur.n.len = n;
            isP = n == 1 && cur.words[0] == *p;
        }
        if (result != 2) {
            break;
        }
        // No factor up to the square root of what is left: it is prime.
        // Table primes stay below 2^30, so three words are always above p^2.
        if (n <= 2) {
            // For example, 53 survives 2, 3 and 5; at p = 7, 53 / 7 = 7 <= 7 gives 1.
            DWord left = n == 2 ? ((DWord)cur.words[1] << 32 | cur.words[0]) : cur.words[0];
            if (left / *p <= *p) {
                result = 1;
            }
        }
    }
    // y receives the cofactor left after division only when it is a separate object.
    if (!same) {
        BigCopy(&cur.n, y);
    }
    return result;
}

int BigIsPrime(const BigNumber* x) {
    int rc = CheckIn({x});
    if (rc != kBigOk) {
        return rc;
    }
    if (Neg(x) || Len(x) == 0 || (Len(x) == 1 && x->w[0] <= 1)) {
        return 0;
    }
    // Passing x as y selects the mode that never writes y, so x stays unchanged.
    int t = BigTrialDivision(x, const_cast<BigNumber*>(x));
    if (t != 2) {
        return t;  // 0, 1 or an error
    }
    return MillerRabin(x->w, Len(x)) ? 1 : 0;
}

int BigNextPrime(const BigNumber* w, BigNumber* x) {
    int check = CheckIn({w, x});
    if (check != kBigOk) {
        return check;
    }
    if (Neg(w) || Len(w) == 0 || (Len(w) == 1 && w->w[0] < 2)) {
        int rc = BigFromInt(2, x);
        return rc < 0 ? rc : 1;
    }
    const uint32_t* primes = SystemPrimes();
    if (primes == nullptr) {
        return SystemCapacity() == 0 ? kBigErrNoSystem : kBigErrNoMemory;
    }
    Wide cand;
    // The first candidate is the next odd number above w: 10 gives 11, 11 gives 13.
    BigIncr(w, (w->w[0] & 1) ? 2 : 1, &cand.n);
    if (Len(&cand.n) > x->cap) {
        return kBigErrRange;
    }
    // Above 2^32 no candidate can equal a table prime, so one residue per
    // table prime decides every candidate's trial division at once.
    bool large = Len(&cand.n) > 1;
    uint32_t residues[256];
    uint32_t nres = 0;
    if (large) {
        // One residue is taken per table prime, up to 256 of them, for the first candidate only.
        for (const uint32_t* p = primes; *p != 0 && nres < 256; p++) {
            residues[nres++] = Rem1(cand.words, Len(&cand.n), *p);
        }
    }
    int found = 0;
    for (uint32_t i = 0; i < 51; i++) {
        if (i > 0) {
            BigIncr(&cand.n, 2, &cand.n);
        }
        if (!large) {
            int rc = BigIsPrime(&cand.n);
            if (rc < 0) {
                return rc;
            }
            found = rc;
        } else {
            bool divisible = false;
            for (uint32_t j = 0; j < nres && !divisible; j++) {
                // Candidate i is the first candidate plus 2i, so its residue is residues[j] + 2i
                // mod p. With p below 2^30 and 2i at most 100, the sum cannot overflow.
                divisible = (residues[j] + 2 * i) % primes[j] == 0;
            }
            if (!divisible) {
                // A table of more than 256 primes still trial-divides the rest.
                int t = nres == 256 ? BigTrialDivision(&cand.n, &cand.n) : 2;
                found = t == 2 ? (MillerRabin(cand.words, Len(&cand.n)) ? 1 : 0) : t;
                if (found < 0) {
                    return found;
                }
            }
        }
        if (found) {
            break;
        }
    }
    // x receives the last candidate even when none of them was found prime.
    int rc = BigCopy(&cand.n, x);
    return rc < 0 ? rc : found;
}
