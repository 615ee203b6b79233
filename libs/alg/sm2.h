// SM2 (GB/T 32918) on a 256-bit prime curve: key generation, signature
// verification, decryption, the key derivation function and the user hash
// Z. The curve is a parameter (the built-in recommended curve by default, any
// other for the standard's worked examples). These cores use the
// process-wide arithmetic instance and loaded curve: callers hold the
// library lock (the locked wrappers of alg_lib.h do).
// Numbers and coordinates are 32-byte big-endian strings.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t {
    kSm2CoordBytes = 32,
    kSm2CurveParamBytes = 6 * 32,  // p, a, b, Gx, Gy, n
    kSm2C1Bytes = 64,
    kSm2C3Bytes = 32,
    kSm2CipherOverhead = 96,  // C1 and C3
};

enum : int {
    kSm2Ok = 0,
    kSm2Invalid = -1,        // bad signature, failed check, bad argument, no curve
    kSm2OffCurve = -2,       // a point (public key, C1) is not on the curve
    kSm2BufferTooSmall = -3, // decryption output does not fit (needed length reported)
};

// Fixed layouts of the values these functions take as byte strings.
struct Sm2Curve {
    uint8_t p[32], a[32], b[32], gx[32], gy[32], n[32];
};
struct Sm2PublicKey {
    uint8_t x[32], y[32];
};
struct Sm2Signature {
    uint8_t r[32], s[32];
};
// A ciphertext is C1 (x1 || y1, 64 bytes) then C3 (32) and C2 (as long as the
// message), or C1, C2, C3; this is its fixed head.
struct Sm2CiphertextHead {
    uint8_t x1[32], y1[32];
};
static_assert(sizeof(Sm2Curve) == kSm2CurveParamBytes, "Sm2Curve layout");
static_assert(sizeof(Sm2PublicKey) == 64 && sizeof(Sm2Signature) == 64, "SM2 value layouts");
static_assert(sizeof(Sm2CiphertextHead) == kSm2C1Bytes, "C1 layout");

// The recommended curve (GB/T 32918.5) as p, a, b, Gx, Gy, n (an Sm2Curve).
extern const uint8_t kSm2RecommendedCurve[kSm2CurveParamBytes];

// Loads the curve params (p, a, b, Gx, Gy, n, each coordinateLength bytes;
// only 32 is supported) in place of the loaded one, with a fixed-base table
// for G. Returns 0, or -1 for a malformed curve (G not on it, p even) or no
// arithmetic instance (nothing is then loaded).
int Sm2LoadCurve(const uint8_t* params, uint16_t coordinateLength);

// Frees the loaded curve (no-op without one).
void Sm2FreeCurve(void);

// which 0: makes the built-in curve the loaded one (it stays loaded between
// calls; loading it again would give the same values). Returns 0, or -1 for
// another `which` or when loading fails.
int Sm2EnsureCurve(uint8_t which);

// 0 when (x, y) lies on the loaded curve, -1 without a curve, -2 otherwise.
int Sm2CheckPoint(const uint8_t* x, const uint8_t* y);

// out = P1 + P2 and out = [k]P on the loaded curve. 0, -1 without a curve or
// for null arguments, -2 when an input is off the curve, -3 when the result
// is the point at infinity (it has no affine coordinates).
int Sm2PointAdd(uint8_t* outX, uint8_t* outY, const uint8_t* x1, const uint8_t* y1, const uint8_t* x2,
                const uint8_t* y2);
int Sm2PointMul(uint8_t* outX, uint8_t* outY, const uint8_t* k, const uint8_t* x, const uint8_t* y);

// d uniform in [1, n - 2] from the operating system's generator and P = [d]G.
// 0; -1 when P cannot be set (also: no curve, generator failure), -2 when P
// is infinity, -3 when P fails the curve check, -4 when [n]P is not infinity.
// Nothing useful is in the outputs on failure (d is zeroed).
int Sm2GenerateKeyCore(uint8_t* d, uint8_t* Px, uint8_t* Py);

// Verifies (r, s) over e (the caller's SM3(Z || M)). 0 valid; -2 public key
// not on the curve; -1 otherwise (r or s outside [1, n - 1], r + s = n, no
// match, null argument, no curve).
int Sm2VerifyCore(const uint8_t* Px, const uint8_t* Py, const uint8_t* e, const uint8_t* r, const uint8_t* s);

// KDF of GB/T 32918.4 with SM3: out = the first kLen bytes of
// SM3(z || ct) || SM3(z || ct + 1) || ..., ct a 32-bit big-endian counter
// from firstCounter. 0, or -1 for null arguments (with kLen > 0).
int Sm2Kdf(const uint8_t* z, uint32_t zLen, uint32_t firstCounter, uint32_t kLen, uint8_t* out);

// Decrypts a ciphertext C1 || C3 || C2 (tried first) or C1 || C2 || C3, C1
// being x1 || y1 without the 04 prefix. *outLen on entry is out's capacity;
// it receives len - 96. The message is written only on success.
// 0; -1 for len < 97, a d outside [1, n - 2], a failed check (both orders),
// an all-zero key stream, null arguments or no curve; -2 when C1 is not on
// the curve; -3 when out is null or too small (nothing else done).
int Sm2DecryptCore(uint8_t* out, uint32_t* outLen, const uint8_t* d, const uint8_t* ciphertext, uint32_t len);

// Encrypts len bytes of msg to the public key P as C1 || C2 || C3 (C1 the
// point [k]G as x1 || y1 without the 04 prefix, C3 = SM3(x2 || M || y2)),
// the order the card's engine writes. k comes from the operating system's
// generator, uniform in [1, n - 1]; a k whose key stream is all zero is
// drawn again. *outLen on entry is out's capacity; it receives len + 96.
// 0; -1 for len 0, a length whose result overflows 32 bits, null
// arguments, a generator failure or no curve; -2 when P is not on the
// curve; -3 when out is null or too small (nothing else done).
int Sm2EncryptCore(uint8_t* out, uint32_t* outLen, const uint8_t* Px, const uint8_t* Py, const uint8_t* msg,
                   uint32_t len);

// The same with the caller's k (32 bytes, in [1, n - 1]), for the
// standard's worked examples; -1 also for a k outside that range or one
// whose key stream is all zero.
int Sm2EncryptWithK(uint8_t* out, uint32_t* outLen, const uint8_t* Px, const uint8_t* Py, const uint8_t* k,
                    const uint8_t* msg, uint32_t len);

// Z = SM3(ENTL || id || a || b || Gx || Gy || Px || Py), ENTL = 8 x strlen(id)
// as 2 bytes big-endian. 0; -2 when P is not on the curve; -1 for null
// arguments, an id of 8192 characters or more (ENTL would wrap), no curve.
int Sm2ComputeZCore(uint8_t* z, const char* id, const uint8_t* Px, const uint8_t* Py);

// 0 when every one of len bytes equals value, else 1.
int IsAllBytes(const uint8_t* buf, uint8_t value, uint32_t len);

// dst[i] ^= src[i] for len bytes.
void XorKeyStream(uint8_t* dst, const uint8_t* src, uint32_t len);
