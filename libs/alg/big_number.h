// Signed multi-precision integers and the process-wide arithmetic instance
// under the library's RSA and SM2 operations.
//
// Numbers are sign-magnitude on 32-bit words with 64-bit intermediates on
// every target, so i686, x86_64 and native builds have one capacity and one
// behaviour. Nothing here is re-entrant: the instance (generator state,
// prepared Montgomery modulus, prime table) is shared by the process and
// callers hold the algorithm library's lock while they use it.
//
// Results: every operation that can fail returns an int; negative values
// are the BigStatus codes below, zero or positive values are success (some
// operations return a count or a truth value there, as stated). Operations
// check their inputs and the destination's capacity first and leave the
// destination unchanged when they refuse. No input can end the process: the
// fatal routine is kept for broken internal invariants only.
//
// Unless stated otherwise an output may be the same object as an input.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum BigStatus : int {
    kBigOk = 0,
    kBigErrParam = -101,     // null argument, forbidden aliasing, bad base or count
    kBigErrRange = -102,     // a value does not fit the destination or is out of range
    kBigErrDivZero = -103,   // division or reduction by zero
    kBigErrNoInverse = -104, // the value has no inverse for this modulus
    kBigErrNoMemory = -105,
    kBigErrNoSystem = -106,  // no active instance (BigSystemInit not called)
    kBigErrRandom = -107,    // the operating system's generator failed
};

// Words of every number BigNew makes with the library's set-up (512 digits of
// base 256 give 128 words, plus one): 4,128 bits.
enum : uint32_t { kBigMaxWords = 129 };

// A signed integer. len: bit 31 is the sign (1 = negative), bits 0-30 the
// words in use, least significant first, never with a leading zero word;
// zero has len 0 and is never negative. cap is the number of words w holds.
typedef struct BigNumber {
    uint32_t len;
    uint32_t cap;
    uint32_t* w;
} BigNumber;

enum : uint32_t { kBigSignBit = 0x80000000u };

// ---- Instance and allocation ----

// Creates the process-wide instance for numbers of `digits` digits of `base`
// (the library passes 512 and 256: 128 words, capacity 129). The base must
// be a power of two whose exponent divides 32 (2, 4, 16, 256, 65536);
// kBigErrParam otherwise, or when the word count would pass 128. A second
// call while active is a no-op returning kBigOk. The Miller-Rabin round
// count is 6 and the test-base generator starts from its fixed state.
int BigSystemInit(int32_t digits, int32_t base);

// Wipes the generator state and the prepared modulus, frees the prime table
// and deactivates the instance. Numbers stay valid memory (callers free
// them) but BigNew refuses until the next BigSystemInit.
void BigSystemExit(void);

// True while an instance is active.
int BigSystemActive(void);

// New zero-filled number of the instance's capacity holding `initial`;
// nullptr when no instance is active or memory runs out. Free with BigFree.
BigNumber* BigNew(int32_t initial);

// Zeroes the words and frees the number; nullptr is ignored.
void BigFree(BigNumber* x);

// ---- Conversion and comparison ----

// x = the unsigned big-endian integer bytes[0..length); leading zero bytes
// are skipped; length 0 gives 0. kBigErrRange when it needs more words than
// x holds; kBigErrParam for null x or null bytes with length > 0.
int BigFromBytes(uint32_t length, const uint8_t* bytes, BigNumber* x);

// Writes |x| big-endian to out. justify != 0: exactly `length` bytes,
// zero-filled on the left, returns length. justify == 0: the minimal byte
// string (nothing for zero), returns its length. kBigErrRange when |x| needs
// more than `length` bytes (nothing written); kBigErrParam for null x/out.
int BigToBytes(uint32_t length, const BigNumber* x, uint8_t* out, int justify);

// x = n (sign kept). kBigErrParam for null x.
int BigFromInt(int32_t n, BigNumber* x);
int BigZero(BigNumber* x);
// y = x; y = -x. kBigErrRange when x does not fit y.
int BigCopy(const BigNumber* x, BigNumber* y);
int BigNegate(const BigNumber* x, BigNumber* y);

// -1, 0 or 1 by signed value (a null argument counts as zero).
int BigCompare(const BigNumber* x, const BigNumber* y);
// x as an int when |x| < 2^30, else +2^30 or -2^30 by sign; null gives 0.
int32_t BigSize(const BigNumber* x);
// -1 for negative, else 1.
int BigSign(const BigNumber* x);
// Bits of |x| (0 for zero or null).
uint32_t BigBits(const BigNumber* x);

// ---- Arithmetic (signed; results must fit the destination: kBigErrRange) ----

int BigAdd(const BigNumber* x, const BigNumber* y, BigNumber* z);  // z = x + y
int BigSub(const BigNumber* x, const BigNumber* y, BigNumber* z);  // z = x - y
int BigIncr(const BigNumber* x, int32_t n, BigNumber* z);          // z = x + n
int BigDecr(const BigNumber* x, int32_t n, BigNumber* z);          // z = x - n
int BigMul(const BigNumber* x, const BigNumber* y, BigNumber* z);  // z = x * y

// Truncated division: z = x / y and x becomes the remainder (sign of x).
// When y and z are the same object only the remainder is computed (y is left
// alone). z may be null (remainder only). kBigErrParam when x and y are the
// same object; kBigErrDivZero when y = 0.
int BigDivide(BigNumber* x, const BigNumber* y, BigNumber* z);

// q = (x*y + z) / w and r = (x*y + z) mod w (truncated, remainder with the
// sign of the dividend), computed in double capacity. z is added only when it
// is a different object from x and from y (it may also be null). When w and
// q are the same object only r is computed; when q and r are the same object
// it receives the quotient. kBigErrParam when w and r are the same object;
// kBigErrDivZero when w = 0; kBigErrRange when a result does not fit.
int BigMulAddDiv(const BigNumber* x, const BigNumber* y, const BigNumber* z,
                 BigNumber* w, BigNumber* q, BigNumber* r);

int BigMulInt(const BigNumber* x, int32_t n, BigNumber* z);  // z = x * n
// z = x / n truncated; *rem (optional) = the remainder with the sign of x.
// kBigErrDivZero for n = 0.
int BigDivInt(const BigNumber* x, int32_t n, BigNumber* z, int32_t* rem);
// *rem = x mod n (sign of x) without changing x. kBigErrDivZero for n = 0.
int BigRemInt(const BigNumber* x, int32_t n, int32_t* rem);
// z = x * 2^(32n); n < 0 shifts right, dropping words.
int BigShiftWords(const BigNumber* x, int32_t n, BigNumber* z);
// x = 2^n (kBigErrParam for n < 0); x = b^n (n >= 0).
int BigPow2(int32_t n, BigNumber* x);
int BigPowInt(int32_t b, int32_t n, BigNumber* x);

// z = gcd(|x|, |y|) with x*xd + y*yd = z. xd and yd may be null. When xd, yd
// and z are the same object it receives x^-1 mod y in [0, |y|) instead (0
// when the gcd is not 1). Returns the gcd as BigSize gives it (>= 0).
int BigXgcd(const BigNumber* x, const BigNumber* y, BigNumber* xd, BigNumber* yd, BigNumber* z);

// z = x^-1 mod y in [0, |y|). Returns 1 when the inverse exists, otherwise
// the gcd as BigSize gives it, with z = 0. kBigErrDivZero for y = 0.
int BigInvMod(const BigNumber* x, const BigNumber* y, BigNumber* z);

// *symbol = the Jacobi symbol (a/n): -1, 0 or 1. kBigErrParam unless n is
// odd and positive.
int BigJacobi(const BigNumber* a, const BigNumber* n, int* symbol);

// w = x^e mod n, in [0, n). x may be negative or larger than n. e = 0 gives
// 1, x = 0 gives 0 for e > 0. Odd n uses the instance's Montgomery cache.
// kBigErrParam for e < 0, n <= 0, or an even n that is the same object as
// w; kBigErrNoSystem without an instance.
int BigPowMod(const BigNumber* x, const BigNumber* e, const BigNumber* n, BigNumber* w);
// w = x^e mod n for a small base x.
int BigPowModInt(int32_t x, const BigNumber* e, const BigNumber* n, BigNumber* w);

// ---- Random numbers and primes ----

// Reseeds the instance's test-base generator (lagged subtractive, 37 words,
// lag 24; 1,000 words discarded after seeding). This generator only chooses
// Miller-Rabin bases; it is never a source of secrets.
void BigRandSeed(uint32_t seed);
// Next word of the test-base generator (0 without an instance).
uint32_t BigRandWord(void);

// x = a uniformly random value in [0, w) from the operating system's
// generator (suitable for private keys and nonces). kBigErrRange for w <= 0;
// kBigErrRandom when the generator fails.
int BigRandBelow(const BigNumber* w, BigNumber* x);

// x = a random number of exactly `count` digits of `base` (2 to 256) from the
// operating system's generator: base^(count-1) <= x < base^count; base 2 gives
// a count-bit number with its top bit set. kBigErrParam for a bad base or
// count < 1; kBigErrRange when base^count does not fit x.
int BigRandDigits(int32_t count, int32_t base, BigNumber* x);

// Builds the table of primes up to max(max, 1000); max <= 0 frees it.
// kBigErrParam for max >= 2^30; kBigErrNoMemory.
int BigSmallPrimes(int32_t max);

// Trial division of x by the table's primes, dividing out factors from y,
// which starts as x (y may be the same object as x, which is then left
// unchanged). Returns 0 when x < 2 or x has a small prime factor, 1 when x
// is prime (all of it was divided out or no factor up to its square root
// exists), 2 when the table ended without a decision.
int BigTrialDivision(const BigNumber* x, BigNumber* y);

// Probable-prime test: trial division, then Miller-Rabin with bases from the
// test-base generator (6 rounds; 3 for 256-bit and 2 for 512 to 1024-bit
// numbers). Returns 1 (probable prime) or 0.
int BigIsPrime(const BigNumber* x);

// x = the first probable prime above w among at most 51 odd candidates
// (w + 1 or w + 2, then steps of 2); returns 1, or 0 when none of them is
// prime (x then holds the last candidate). w < 2 gives x = 2 and 1.
int BigNextPrime(const BigNumber* w, BigNumber* x);
