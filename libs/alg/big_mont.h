// Montgomery arithmetic modulo an odd number, and the instance's prepared
// modulus that the Mont* operations below work with.
//
// A value in Montgomery form is a*R mod n with R = 2^(32k), k the word count
// of n. The instance keeps one prepared modulus (MontPrepare); preparing the
// same modulus again costs a comparison. Code that needs its own modulus
// beside the instance's (the curve code does) keeps a MontContext.
#pragma once

#include <stdint.h>

#include "libs/alg/big_number.h"

// A prepared odd modulus n >= 3: k words, ndash = -n^-1 mod 2^32, and the
// constants R, R^2 and R^3 mod n. Plain data; copy and wipe freely.
typedef struct MontContext {
    uint32_t k;
    uint32_t ndash;
    uint32_t n[kBigMaxWords];
    uint32_t one[kBigMaxWords];  // R mod n: 1 in Montgomery form
    uint32_t rr[kBigMaxWords];   // R^2 mod n: converts into the form
    uint32_t r3[kBigMaxWords];   // R^3 mod n: fixes up inverses
    uint32_t reserved;
    uint64_t ndash2;             // -n^-1 mod 2^64, for hosts that multiply word pairs
} MontContext;

// Prepares ctx for the modulus n. kBigErrParam for null arguments, an even or
// non-positive n, or n < 3; kBigErrRange when n has more than kBigMaxWords
// words.
int MontContextInit(MontContext* ctx, const BigNumber* n);

// Makes n the instance's active modulus (free when it already is) and, when
// ndash is not null, stores -n^-1 mod 2^32 there. Errors as MontContextInit,
// and kBigErrNoSystem without an instance.
int MontPrepare(const BigNumber* n, uint32_t* ndash);

// The operations below use the active modulus n (kBigErrNoSystem when none
// is prepared). Inputs in Montgomery form must lie in [0, n): kBigErrRange
// otherwise. Outputs are in [0, n).

// y = x*R mod n; x may be any value, negative or larger than n.
int MontToForm(const BigNumber* x, BigNumber* y);
// y = x*R^-1 mod n (leaves the form).
int MontFromForm(const BigNumber* x, BigNumber* y);
// z = x*y*R^-1 mod n.
int MontMul(const BigNumber* x, const BigNumber* y, BigNumber* z);
// z = x + y mod n; z = x - y mod n.
int MontAdd(const BigNumber* x, const BigNumber* y, BigNumber* z);
int MontSub(const BigNumber* x, const BigNumber* y, BigNumber* z);
// z = x / y mod n. Returns the gcd of y and n as BigSize gives it: 1 when
// the inverse exists (z set), otherwise z = 0.
int MontDiv(const BigNumber* x, const BigNumber* y, BigNumber* z);
// w = x^e in Montgomery form (x in the form, e >= 0 a plain number);
// kBigErrParam for e < 0.
int MontPowMod(const BigNumber* x, const BigNumber* e, BigNumber* w);
// w = x^e in Montgomery form for a small plain base x.
int MontPowModInt(int32_t x, const BigNumber* e, BigNumber* w);
// inverses[i] = values[i]^-1 in Montgomery form for i < count, with a single
// inversion. The arrays must not share objects. kBigErrNoInverse when some
// value has no inverse (outputs then undefined); kBigErrParam for count 0 or
// null entries.
int MontMultiInverse(uint32_t count, BigNumber* const* values, BigNumber* const* inverses);
