// Points of an elliptic curve y^2 = x^3 + ax + b over GF(p), p an odd prime,
// in Jacobian coordinates with Montgomery-form coordinates.
//
// The curve is a parameter of every operation (a caller-owned Curve), so
// several curves can be used side by side and nothing here changes the
// instance's prepared Montgomery modulus. Points belong to one curve: mixing
// points of different curves gives meaningless (but memory-safe) results.
// Point operations only read the Curve, so a prepared curve may be shared;
// CurveInit, CurveSetBase and CurveFree change it and must not overlap any
// use. Like the rest of the arithmetic this code is variable-time, and
// PointNew draws on the instance (BigNew), so callers hold the library lock.
//
// Results follow big_number.h: negative values are BigStatus codes, zero or
// positive values are success as each operation states.
#pragma once

#include <stdint.h>

#include "libs/alg/big_mont.h"
#include "libs/alg/big_number.h"

// Largest field: 544 bits (P-521 fits).
enum : uint32_t { kCurveMaxWords = 17 };

// CurvePoint.marker values.
enum : uint32_t {
    kPointGeneral = 0,   // Jacobian (X, Y, Z), affine (X/Z^2, Y/Z^3)
    kPointNormal = 1,    // Z = 1: X, Y are the affine coordinates
    kPointInfinity = 2,
};

// A point: marker and X, Y, Z as numbers in [0, p) in Montgomery form.
typedef struct CurvePoint {
    uint32_t marker;
    BigNumber* X;
    BigNumber* Y;
    BigNumber* Z;
} CurvePoint;

// A prepared curve. Plain data apart from the optional fixed-base table,
// which CurveFree releases. Treat the fields as private.
typedef struct Curve {
    MontContext mont;             // p
    uint32_t k;                   // words of p
    uint32_t a[kCurveMaxWords];   // a and b in Montgomery form
    uint32_t b[kCurveMaxWords];
    int32_t aSmall;               // a when |a| < 2^30, -(p - a) when p - a < 2^30
    int32_t aIsLarge;             // 1 when neither holds
    int32_t type;
    uint32_t baseWindows;         // 4-bit windows the table covers (0: no table)
    uint32_t* baseTable;          // affine multiples j * 16^i * G, Montgomery form
    uint32_t baseX[kCurveMaxWords];
    uint32_t baseY[kCurveMaxWords];
} Curve;

// Prepares c for (a, b, p). p must be odd, at least 5 and at most
// kCurveMaxWords words (its primality is the caller's business: a composite
// p makes PointNormalize fail); a and b may be any values, they are reduced
// mod p. type 0 (projective) and 2 (best choice, taken as projective) are
// accepted. c is overwritten completely: CurveFree a curve with a base table
// before preparing it again. kBigErrParam or kBigErrRange otherwise.
int CurveInit(Curve* c, const BigNumber* a, const BigNumber* b, const BigNumber* p, int32_t type);

// Releases the fixed-base table and wipes c. Null is ignored.
void CurveFree(Curve* c);

// Precomputes the multiples of G (a finite curve point) that PointMulBase
// uses; about a thousand additions for a 256-bit curve, so do it once per
// curve. Replaces an earlier table. kBigErrParam when G is infinity or of
// order below 16; kBigErrNoMemory.
int CurveSetBase(Curve* c, const CurvePoint* G);

// New point at infinity (its numbers come from BigNew); nullptr without an
// instance or memory. PointFree clears and frees it; null is ignored.
CurvePoint* PointNew(void);
void PointFree(CurvePoint* P);

// 1 when x^3 + ax + b is 0 or a quadratic residue mod p, 0 when it is not or
// x is outside [0, p).
int PointIsValidX(const Curve* c, const BigNumber* x);

// With x and y given: P = (x, y) normalised and 1 when x, y lie in [0, p)
// and y^2 = x^3 + ax + b; 0 otherwise (P unchanged). With x or y null: P =
// infinity and 1. cb is accepted for the callers' convenience and unused.
int PointSet(const Curve* c, const BigNumber* x, const BigNumber* y, int cb, CurvePoint* P);

// Normalises P, then x, y (either may be null) = its affine coordinates.
// Returns y mod 2; infinity gives x = y = 0 and 0.
int PointGet(const Curve* c, CurvePoint* P, BigNumber* x, BigNumber* y);

// Brings P to Z = 1 (infinity stays). kBigErrNoInverse (P set to infinity)
// when Z has no inverse, which only a composite p allows.
int PointNormalize(const Curve* c, CurvePoint* P);

// Q = Q + P. Returns 0 when the sum is infinity, 1 after an addition, 2 after
// a doubling (P and Q equal). kBigErrRange for a malformed point (marker
// unknown, coordinates outside [0, p)).
int PointAdd(const Curve* c, const CurvePoint* P, CurvePoint* Q);
// Q = Q - P, with PointAdd's results.
int PointSub(const Curve* c, const CurvePoint* P, CurvePoint* Q);

// R = e * P (e of any sign up to capacity; 0 gives infinity). Uses the
// fixed-base table when P is the normalised base point.
int PointMul(const Curve* c, const BigNumber* e, const CurvePoint* P, CurvePoint* R);

// R = e * G with the table of CurveSetBase; kBigErrParam without a table.
int PointMulBase(const Curve* c, const BigNumber* e, CurvePoint* R);

// R = e1 * G + e2 * P (G the table's base point), the shape of signature
// verification. kBigErrParam without a table.
int PointMul2(const Curve* c, const BigNumber* e1, const BigNumber* e2, const CurvePoint* P, CurvePoint* R);

// 1 for the point at infinity, else 0.
int PointIsInfinity(const CurvePoint* P);

// Q = P; P = -P.
int PointCopy(const CurvePoint* P, CurvePoint* Q);
int PointNegate(const Curve* c, CurvePoint* P);
