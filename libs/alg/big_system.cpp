// The process-wide arithmetic instance: capacity, the test-base generator,
// the prepared Montgomery modulus and the small-prime table.
#include <new>

#include "libs/alg/big_internal.h"

using namespace ii_big;

namespace {

constexpr uint32_t kRandWords = 37;

// Lives behind g_sys from BigSystemInit to BigSystemExit; each function below checks g_sys first
// and does nothing, returns 0 or reports no system while it is null.
struct BigSystemState {
    uint32_t capacity;
    int rounds;
    // Lagged subtractive generator: 37 words, lag 24, a borrow bit.
    uint32_t rand[kRandWords];
    uint32_t randPos;
    uint32_t randBorrow;
    MontContext mont;
    // Set only after MontInit succeeds; SystemMont hands out mont only while it holds.
    bool montValid;
    uint32_t* primes;  // ascending, ended by 0
};

BigSystemState* g_sys = nullptr;

// Start state used until BigRandSeed runs; randPos at kRandWords makes the first BigRandWord
// regenerate all 37 words before returning one.
void RandInitialState(BigSystemState* s) {
    s->rand[0] = 0x55555555u;
    s->rand[1] = 305419896u;
    for (uint32_t i = 2; i < kRandWords; i++) {
        s->rand[i] = s->rand[i - 1] + s->rand[i - 2] + 0x1379BDF1u;
    }
    s->randPos = kRandWords;
    s->randBorrow = 0;
}

void FreePrimes() {
    if (g_sys != nullptr && g_sys->primes != nullptr) {
        delete[] g_sys->primes;
        g_sys->primes = nullptr;
    }
}

}  // namespace

int BigSystemInit(int32_t digits, int32_t base) {
    // A second call while an instance exists returns kBigOk and keeps the first call's parameters.
    if (g_sys != nullptr) {
        return kBigOk;
    }
    if (digits < 1 || base < 2 || (base & (base - 1)) != 0) {
        return kBigErrParam;
    }
    int exp = 0;
    while ((1 << exp) < base) {
        exp++;
    }
    // The base's bit count must divide 32 and be at most 16: digits 100 with base 16 gives exp 4,
    // 8 digits per word, 13 words and a capacity of 14.
    if (32 % exp != 0 || exp > 16) {
        return kBigErrParam;
    }
    uint32_t perWord = 32 / (uint32_t)exp;
    uint32_t words = ((uint32_t)digits - 1) / perWord + 1;
    if (words + 1 > kBigMaxWords) {
        return kBigErrParam;
    }
    BigSystemState* s = new (std::nothrow) BigSystemState();
    if (s == nullptr) {
        return kBigErrNoMemory;
    }
    s->capacity = words + 1;
    s->rounds = 6;
    RandInitialState(s);
    s->montValid = false;
    s->primes = nullptr;
    g_sys = s;
    return kBigOk;
}

void BigSystemExit(void) {
    if (g_sys == nullptr) {
        return;
    }
    FreePrimes();
    Wipe(g_sys, sizeof(*g_sys));
    delete g_sys;
    g_sys = nullptr;
}

int BigSystemActive(void) { return g_sys != nullptr ? 1 : 0; }

void BigRandSeed(uint32_t seed) {
    if (g_sys == nullptr) {
        return;
    }
    BigSystemState* s = g_sys;
    s->randBorrow = 0;
    s->randPos = 0;
    s->rand[0] = seed;
    uint32_t m = 1;
    for (uint32_t i = 1; i < kRandWords; i++) {
        // Since 14 and 37 share no factor, (14 * i) % 37 for i = 1..36 reaches each index 1..36
        // once, so every word but rand[0] takes one value of this sequence.
        s->rand[(14 * i) % kRandWords] = m;
        uint32_t next = seed - m;
        seed = m;
        m = next;
    }
    // Discarding 1000 draws runs the recurrence over the whole state before a caller sees any
    // output.
    for (int i = 0; i < 1000; i++) {
        BigRandWord();
    }
}

uint32_t BigRandWord(void) {
    if (g_sys == nullptr) {
        return 0;
    }
    BigSystemState* s = g_sys;
    // randPos names the word last handed out; when all 37 are used the array is regenerated in
    // place and rand[0] returned.
    s->randPos++;
    if (s->randPos < kRandWords) {
        return s->rand[s->randPos];
    }
    s->randPos = 0;
    for (uint32_t i = 0; i < kRandWords; i++) {
        uint32_t k = (i + 13) % kRandWords;
        uint32_t t = s->rand[k];
        uint32_t d = t - s->rand[i] - s->randBorrow;
        // t - rand[i] - borrow wraps exactly when d > t; d == t means 0 or 2^32 was subtracted, so
        // the borrow keeps its value.
        if (d < t) {
            s->randBorrow = 0;
        } else if (d > t) {
            s->randBorrow = 1;
        }
        s->rand[i] = d;
    }
    return s->rand[0];
}

int BigSmallPrimes(int32_t max) {
    if (g_sys == nullptr) {
        return kBigErrNoSystem;
    }
    if (max >= (1 << 30)) {
        return kBigErrParam;
    }
    // The old table goes first, so a max of 0 or less, or a failed rebuild, leaves none, and
    // SystemPrimes builds the default one for 1000 on next use.
    FreePrimes();
    if (max <= 0) {
        return kBigOk;
    }
    uint32_t limit = max < 1000 ? 1000u : (uint32_t)max;
    uint32_t c = (limit + 1) / 2;  // odd numbers 3, 5, ..., 2c + 1
    uint8_t* composite = new (std::nothrow) uint8_t[c]();
    if (composite == nullptr) {
        return kBigErrNoMemory;
    }
    // count starts at 1 for the prime 2, which the odd-only sieve does not hold; the table gets
    // one more slot for the closing 0.
    uint32_t count = 1;
    for (uint32_t i = 0; i < c; i++) {
        if (composite[i]) {
            continue;
        }
        count++;
        uint64_t p = 2 * (uint64_t)i + 3;
        // Marking starts at p * p, index (p * p - 3) / 2, e.g. index 3 (the value 9) for p = 3;
        // 64-bit arithmetic keeps p * p from overflowing.
        for (uint64_t j = (p * p - 3) / 2; j < c; j += p) {
            composite[j] = 1;
        }
    }
    uint32_t* table = new (std::nothrow) uint32_t[count + 1];
    if (table == nullptr) {
        delete[] composite;
        return kBigErrNoMemory;
    }
    uint32_t n = 0;
    table[n++] = 2;
    for (uint32_t i = 0; i < c; i++) {
        if (!composite[i]) {
            table[n++] = 2 * i + 3;
        }
    }
    table[n] = 0;
    delete[] composite;
    g_sys->primes = table;
    return kBigOk;
}

namespace ii_big {

uint32_t SystemCapacity() { return g_sys != nullptr ? g_sys->capacity : 0; }

int SystemRounds() { return g_sys != nullptr ? g_sys->rounds : 0; }

const uint32_t* SystemPrimes() {
    if (g_sys == nullptr) {
        return nullptr;
    }
    if (g_sys->primes == nullptr && BigSmallPrimes(1000) != kBigOk) {
        return nullptr;
    }
    return g_sys->primes;
}

MontContext* SystemMont() {
    if (g_sys == nullptr || !g_sys->montValid) {
        return nullptr;
    }
    return &g_sys->mont;
}

int SystemPrepare(const Word* n, uint32_t k) {
    if (g_sys == nullptr) {
        return kBigErrNoSystem;
    }
    // An identical modulus is reused; montValid is cleared before MontInit so a failed preparation
    // never exposes the previous context.
    if (g_sys->montValid && g_sys->mont.k == k && CmpK(g_sys->mont.n, n, k) == 0) {
        return kBigOk;
    }
    g_sys->montValid = false;
    int rc = MontInit(&g_sys->mont, n, k);
    if (rc == kBigOk) {
        g_sys->montValid = true;
    }
    return rc;
}

}  // namespace ii_big
