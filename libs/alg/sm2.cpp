/*
 * Implements SM2 curve arithmetic, key generation, signature verification, public-key encryption
 * and decryption, and the Z identity hash over one process-wide curve held in g_curve.
 * Sm2LoadCurve or Sm2EnsureCurve must succeed first; until then the curve operations return -1.
 * Coordinates, scalars and hashes cross the interface as 32-byte big-endian strings. They are
 * converted to BigNumber and CurvePoint values, which BigPtr and PointPtr free on return. Most
 * calls return 0 on success, -1 on failure or bad arguments, and -2 when a given point is off the
 * curve. Encryption and decryption return -3, with the needed size in *outLen, when the output
 * buffer is too small.
 */
#include "libs/alg/sm2.h"

#include <new>
#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/big_ptr.h"
#include "libs/alg/sm3.h"

using ii_alg::BigPtr;
using ii_alg::NewBigs;
using ii_alg::PointPtr;

// Six 32-byte big-endian fields in the order p, a, b, Gx, Gy, n: the layout that Sm2LoadCurve
// parses and Param indexes. Sm2EnsureCurve loads it, and a byte match with it marks a loaded curve
// as builtin.
const uint8_t kSm2RecommendedCurve[kSm2CurveParamBytes] = {
    // p
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    // a
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    // b
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    // Gx
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    // Gy
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
    // n
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23,
};

namespace {

// The loaded curve: process-wide, used under the library lock.
struct LoadedCurve {
    // Set only after every step of a load has succeeded; each operation tests it first.
    bool loaded = false;
    // True when the loaded parameters equal kSm2RecommendedCurve byte for byte, which lets
    // Sm2EnsureCurve skip a reload.
    bool builtin = false;
    Curve c;
    // Copy of the loaded parameter block, read through Param for the Z hash.
    uint8_t params[kSm2CurveParamBytes];
    // n and G are owned here and freed by Sm2FreeCurve.
    BigNumber* n = nullptr;
    CurvePoint* G = nullptr;
};
LoadedCurve g_curve;

// Field i of the loaded parameter block: 0 p, 1 a, 2 b, 3 Gx, 4 Gy, 5 n.
const uint8_t* Param(int i) {
    return g_curve.params + i * kSm2CoordBytes;
}

// P = (x, y) when it lies on the loaded curve.
bool SetPoint(const uint8_t* x, const uint8_t* y, CurvePoint* P) {
    BigPtr bx, by;
    if (!NewBigs(bx, by) || BigFromBytes(kSm2CoordBytes, x, bx.get()) < 0 ||
        BigFromBytes(kSm2CoordBytes, y, by.get()) < 0) {
        return false;
    }
    // Only a PointSet result of exactly 1 counts as on the curve; any other value, errors
    // included, rejects the point.
    return PointSet(&g_curve.c, bx.get(), by.get(), 0, P) == 1;
}

// Affine coordinates of a finite point as 32-byte strings (either optional).
bool GetPoint(CurvePoint* P, uint8_t* x, uint8_t* y) {
    BigPtr bx, by;
    // The point at infinity has no affine coordinates, so it is reported as failure, and each
    // caller maps that to its own code.
    if (!NewBigs(bx, by) || PointIsInfinity(P) || PointGet(&g_curve.c, P, bx.get(), by.get()) < 0) {
        return false;
    }
    return (x == nullptr || BigToBytes(kSm2CoordBytes, bx.get(), x, 1) >= 0) &&
           (y == nullptr || BigToBytes(kSm2CoordBytes, by.get(), y, 1) >= 0);
}

// 1 <= v <= n - 1 - slack.
bool InRange(const BigNumber* v, int32_t slack) {
    // slack lowers the top of the range: slack 0 allows up to n - 1 and slack 1 up to n - 2.
    // BigBits != 0 excludes zero, and BigSign > 0 excludes negatives.
    BigPtr top;
    if (!NewBigs(top) || BigDecr(g_curve.n, 1 + slack, top.get()) < 0) {
        return false;
    }
    return BigBits(v) != 0 && BigSign(v) > 0 && BigCompare(v, top.get()) <= 0;
}

// ORs together the XOR of every byte pair, so the running time does not depend on where the first
// difference lies; len 0 compares equal.
bool EqualCt(const uint8_t* a, const uint8_t* b, uint32_t len) {
    uint8_t diff = 0;
    for (uint32_t i = 0; i < len; i++) {
        diff |= (uint8_t)(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

// Releases the point, the order and the curve and clears the flags. It does nothing when no curve
// is loaded, so Sm2LoadCurve can call it unconditionally. params keeps the old bytes but is read
// only while loaded is true.
void Sm2FreeCurve(void) {
    if (!g_curve.loaded) {
        return;
    }
    PointFree(g_curve.G);
    BigFree(g_curve.n);
    CurveFree(&g_curve.c);
    g_curve.G = nullptr;
    g_curve.n = nullptr;
    g_curve.loaded = false;
    g_curve.builtin = false;
}

int Sm2LoadCurve(const uint8_t* params, uint16_t coordinateLength) {
    if (params == nullptr || coordinateLength != kSm2CoordBytes) {
        return -1;
    }
    // The earlier curve is freed first, so a failed load leaves no curve loaded rather than the
    // previous one.
    Sm2FreeCurve();
    BigPtr p, a, b, gx, gy, n;
    if (!NewBigs(p, a, b, gx, gy, n)) {
        return -1;
    }
    // Parses the six fields in the layout of kSm2RecommendedCurve.
    BigNumber* v[6] = {p.get(), a.get(), b.get(), gx.get(), gy.get(), n.get()};
    for (int i = 0; i < 6; i++) {
        if (BigFromBytes(kSm2CoordBytes, params + i * kSm2CoordBytes, v[i]) < 0) {
            return -1;
        }
    }
    // An order with fewer than two bits, that is 0 or 1, is refused before the curve is built.
    if (BigBits(n.get()) < 2 || CurveInit(&g_curve.c, a.get(), b.get(), p.get(), 0) < 0) {
        return -1;
    }
    PointPtr G(PointNew());
    // The base point must lie on the new curve. On failure the curve is freed here, because loaded
    // stays false and Sm2FreeCurve would skip it.
    if (G == nullptr || PointSet(&g_curve.c, gx.get(), gy.get(), 0, G.get()) != 1 ||
        CurveSetBase(&g_curve.c, G.get()) < 0) {
        CurveFree(&g_curve.c);
        return -1;
    }
    memcpy(g_curve.params, params, kSm2CurveParamBytes);
    // Ownership of n and G passes from the smart pointers to g_curve only after every check has
    // passed; on the earlier returns, BigPtr and PointPtr free them.
    g_curve.n = n.release();
    g_curve.G = G.release();
    g_curve.loaded = true;
    g_curve.builtin = memcmp(params, kSm2RecommendedCurve, kSm2CurveParamBytes) == 0;
    return 0;
}

int Sm2EnsureCurve(uint8_t which) {
    // which selects a built-in curve, and only 0, the recommended curve, is accepted.
    if (which != 0) {
        return -1;
    }
    // Reloading the same values would only rebuild the fixed-base table.
    if (g_curve.loaded && g_curve.builtin) {
        return 0;
    }
    return Sm2LoadCurve(kSm2RecommendedCurve, kSm2CoordBytes);
}

// Returns -1 when no curve is loaded or allocation fails, and -2 for a missing coordinate or a
// point off the curve.
int Sm2CheckPoint(const uint8_t* x, const uint8_t* y) {
    if (!g_curve.loaded) {
        return -1;
    }
    if (x == nullptr || y == nullptr) {
        return -2;
    }
    PointPtr P(PointNew());
    if (P == nullptr) {
        return -1;
    }
    return SetPoint(x, y, P.get()) ? 0 : -2;
}

int Sm2PointAdd(uint8_t* outX, uint8_t* outY, const uint8_t* x1, const uint8_t* y1, const uint8_t* x2,
                const uint8_t* y2) {
    if (!g_curve.loaded || outX == nullptr || outY == nullptr || x1 == nullptr || y1 == nullptr || x2 == nullptr ||
        y2 == nullptr) {
        return -1;
    }
    PointPtr P(PointNew()), Q(PointNew());
    if (P == nullptr || Q == nullptr) {
        return -1;
    }
    if (!SetPoint(x1, y1, P.get()) || !SetPoint(x2, y2, Q.get())) {
        return -2;
    }
    // PointAdd leaves the sum in Q. A sum at infinity, such as P plus its negation, makes GetPoint
    // fail and the call return -3.
    if (PointAdd(&g_curve.c, P.get(), Q.get()) < 0) {
        return -1;
    }
    return GetPoint(Q.get(), outX, outY) ? 0 : -3;
}

int Sm2PointMul(uint8_t* outX, uint8_t* outY, const uint8_t* k, const uint8_t* x, const uint8_t* y) {
    if (!g_curve.loaded || outX == nullptr || outY == nullptr || k == nullptr || x == nullptr || y == nullptr) {
        return -1;
    }
    PointPtr P(PointNew()), R(PointNew());
    BigPtr bk;
    // k is read as a 32-byte unsigned value with no range check; a product at infinity is reported
    // as -3.
    if (P == nullptr || R == nullptr || !NewBigs(bk) || BigFromBytes(kSm2CoordBytes, k, bk.get()) < 0) {
        return -1;
    }
    if (!SetPoint(x, y, P.get())) {
        return -2;
    }
    if (PointMul(&g_curve.c, bk.get(), P.get(), R.get()) < 0) {
        return -1;
    }
    return GetPoint(R.get(), outX, outY) ? 0 : -3;
}

int Sm2GenerateKeyCore(uint8_t* d, uint8_t* Px, uint8_t* Py) {
    if (!g_curve.loaded || d == nullptr || Px == nullptr || Py == nullptr) {
        return -1;
    }
    BigPtr bd, bound;
    PointPtr P(PointNew()), T(PointNew());
    if (!NewBigs(bd, bound) || P == nullptr || T == nullptr) {
        return -1;
    }
    // d = 1 + (uniform below n - 2): 1 <= d <= n - 2.
    if (BigDecr(g_curve.n, 2, bound.get()) < 0 || BigRandBelow(bound.get(), bd.get()) < 0 ||
        BigIncr(bd.get(), 1, bd.get()) < 0 || BigToBytes(kSm2CoordBytes, bd.get(), d, 1) < 0) {
        // d is cleared so that no partial key is left behind on failure.
        memset(d, 0, kSm2CoordBytes);
        return -1;
    }
    // After P = d·G, the key is checked three ways: P is finite and converts to bytes, P passes
    // the on-curve test, and n·P is infinity. Any failure wipes d and returns -2, -3 or -4.
    int rc = 0;
    if (PointMulBase(&g_curve.c, bd.get(), P.get()) < 0) {
        rc = -1;
    } else if (PointIsInfinity(P.get()) || !GetPoint(P.get(), Px, Py)) {
        rc = -2;
    } else if (Sm2CheckPoint(Px, Py) != 0) {
        rc = -3;
    } else if (PointMul(&g_curve.c, g_curve.n, P.get(), T.get()) < 0 || !PointIsInfinity(T.get())) {
        rc = -4;
    }
    if (rc != 0) {
        ii_alg::Wipe(d, kSm2CoordBytes);
    }
    return rc;
}

int Sm2VerifyCore(const uint8_t* Px, const uint8_t* Py, const uint8_t* e, const uint8_t* r, const uint8_t* s) {
    if (!g_curve.loaded || e == nullptr || r == nullptr || s == nullptr) {
        return -1;
    }
    PointPtr P(PointNew()), R(PointNew());
    BigPtr br, bs, bt, be, x1;
    if (P == nullptr || R == nullptr || !NewBigs(br, bs, bt, be, x1)) {
        return -1;
    }
    // A missing or off-curve public key gives -2; every other failure, a signature mismatch
    // included, gives -1.
    if (Px == nullptr || Py == nullptr || !SetPoint(Px, Py, P.get())) {
        return -2;
    }
    BigFromBytes(kSm2CoordBytes, r, br.get());
    BigFromBytes(kSm2CoordBytes, s, bs.get());
    BigFromBytes(kSm2CoordBytes, e, be.get());
    // r and s must each lie in [1, n - 1].
    if (!InRange(br.get(), 0) || !InRange(bs.get(), 0)) {
        return -1;
    }
    // t = (r + s) mod n by one conditional subtraction, which is enough because r and s are both
    // below n; t = 0 is rejected.
    BigAdd(br.get(), bs.get(), bt.get());
    if (BigCompare(bt.get(), g_curve.n) >= 0) {
        BigSub(bt.get(), g_curve.n, bt.get());
    }
    if (BigBits(bt.get()) == 0) {
        return -1;
    }
    // PointMul2 yields R from s, t and P. R at infinity is rejected, and only its x coordinate is
    // read.
    if (PointMul2(&g_curve.c, bs.get(), bt.get(), P.get(), R.get()) < 0 || PointIsInfinity(R.get()) ||
        PointGet(&g_curve.c, R.get(), x1.get(), nullptr) < 0) {
        return -1;
    }
    // Reduces e + x1 modulo n in be and accepts only when the result equals r.
    BigAdd(be.get(), x1.get(), be.get());
    if (BigDivide(be.get(), g_curve.n, nullptr) < 0) {
        return -1;
    }
    return BigCompare(be.get(), br.get()) == 0 ? 0 : -1;
}

// Concatenates SM3(z || ct) for ct = firstCounter, firstCounter + 1 and so on, with ct as 4
// big-endian bytes, and truncates the last block. Example: kLen = 70 takes 32, 32 and 6 bytes from
// three hashes.
int Sm2Kdf(const uint8_t* z, uint32_t zLen, uint32_t firstCounter, uint32_t kLen, uint8_t* out) {
    // kLen 0 writes nothing and succeeds even when out is null.
    if (kLen == 0) {
        return 0;
    }
    if ((z == nullptr && zLen > 0) || out == nullptr) {
        return -1;
    }
    uint32_t ct = firstCounter;
    uint8_t block[kSm3DigestBytes];
    for (uint32_t done = 0; done < kLen; ct++) {
        Sm3Ctx h;
        uint8_t ctBytes[4];
        ii_alg::StoreBe32(ctBytes, ct);
        Sm3Init(&h);
        Sm3Update(&h, z, zLen);
        Sm3Update(&h, ctBytes, 4);
        Sm3Final(&h, block);
        uint32_t take = kLen - done < kSm3DigestBytes ? kLen - done : kSm3DigestBytes;
        memcpy(out + done, block, take);
        done += take;
        ii_alg::Wipe(&h, sizeof(h));
    }
    ii_alg::Wipe(block, sizeof(block));
    return 0;
}

int Sm2DecryptCore(uint8_t* out, uint32_t* outLen, const uint8_t* d, const uint8_t* ciphertext, uint32_t len) {
    if (outLen == nullptr || d == nullptr || ciphertext == nullptr || len <= kSm2CipherOverhead ||
        !g_curve.loaded) {
        return -1;
    }
    // L is the message length: whatever follows the fixed C1 and C3 parts.
    uint32_t L = len - kSm2CipherOverhead;
    // -3 reports the needed size in *outLen; the length check above already refuses an empty
    // message.
    if (out == nullptr || *outLen < L) {
        *outLen = L;
        return -3;
    }
    BigPtr bd;
    PointPtr C1(PointNew()), S(PointNew());
    // d must lie in [1, n - 2].
    if (!NewBigs(bd) || C1 == nullptr || S == nullptr || BigFromBytes(kSm2CoordBytes, d, bd.get()) < 0 ||
        !InRange(bd.get(), 1)) {
        return -1;
    }
    // C1 is the two leading coordinates; a point off the curve gives -2.
    if (!SetPoint(ciphertext, ciphertext + kSm2CoordBytes, C1.get())) {
        return -2;
    }
    uint8_t xy[2 * kSm2CoordBytes];
    // S = d·C1. Its coordinates x2 || y2 seed the key stream and frame the check hash.
    if (PointMul(&g_curve.c, bd.get(), C1.get(), S.get()) < 0 || !GetPoint(S.get(), xy, xy + kSm2CoordBytes)) {
        return -1;
    }
    // t (key stream) and M (candidate message) on the heap: L is the caller's.
    uint8_t* t = new (std::nothrow) uint8_t[2 * (size_t)L];
    if (t == nullptr) {
        ii_alg::Wipe(xy, sizeof(xy));
        return -1;
    }
    uint8_t* m = t + L;
    int rc = -1;
    // An all-zero key stream rejects the ciphertext, just as EncryptWith refuses to produce one.
    if (Sm2Kdf(xy, sizeof(xy), 1, L, t) == 0 && IsAllBytes(t, 0, L) != 0) {
        // C1 || C3 || C2 first, then C1 || C2 || C3.
        const uint8_t* c2[2] = {ciphertext + kSm2C1Bytes + kSm2C3Bytes, ciphertext + kSm2C1Bytes};
        const uint8_t* c3[2] = {ciphertext + kSm2C1Bytes, ciphertext + kSm2C1Bytes + L};
        // The layouts are tried in turn until one whose SM3(x2 || M || y2) matches its C3; out is
        // written only on a match.
        for (int order = 0; order < 2 && rc != 0; order++) {
            memcpy(m, c2[order], L);
            XorKeyStream(m, t, L);
            Sm3Ctx h;
            uint8_t u[kSm3DigestBytes];
            Sm3Init(&h);
            Sm3Update(&h, xy, kSm2CoordBytes);
            Sm3Update(&h, m, L);
            Sm3Update(&h, xy + kSm2CoordBytes, kSm2CoordBytes);
            Sm3Final(&h, u);
            if (EqualCt(u, c3[order], kSm3DigestBytes)) {
                memcpy(out, m, L);
                *outLen = L;
                rc = 0;
            }
            ii_alg::Wipe(&h, sizeof(h));
        }
    }
    // The key stream and the candidate message are wiped whether or not decryption succeeded.
    ii_alg::Wipe(t, 2 * (size_t)L);
    delete[] t;
    ii_alg::Wipe(xy, sizeof(xy));
    return rc;
}

namespace {

// Internal code, distinct from the public results, that tells Sm2EncryptCore to retry with a new
// k.
enum : int { kZeroKeyStream = -4 };

// One encryption with k (a number in [1, n - 1]) to P (on the curve): writes
// C1 || C2 || C3 to out (len + 96 bytes). 0, -1, or kZeroKeyStream (nothing
// useful written; the caller draws another k).
int EncryptWith(const BigNumber* k, const CurvePoint* P, const uint8_t* msg, uint32_t len, uint8_t* out) {
    // C1 = k·G is written straight to out, and S = k·P supplies x2 || y2 for the key stream and
    // the hash.
    PointPtr C1(PointNew()), S(PointNew());
    if (C1 == nullptr || S == nullptr || PointMulBase(&g_curve.c, k, C1.get()) < 0 ||
        !GetPoint(C1.get(), out, out + kSm2CoordBytes) || PointMul(&g_curve.c, k, P, S.get()) < 0) {
        return -1;
    }
    uint8_t xy[2 * kSm2CoordBytes];
    if (!GetPoint(S.get(), xy, xy + kSm2CoordBytes)) {
        return -1;
    }
    uint8_t* c2 = out + kSm2C1Bytes;
    int rc = -1;
    // The key stream is written into the C2 area first and then XORed with msg in place, so no
    // separate key buffer is needed.
    if (Sm2Kdf(xy, sizeof(xy), 1, len, c2) == 0) {
        if (IsAllBytes(c2, 0, len) == 0) {
            rc = kZeroKeyStream;
        } else {
            XorKeyStream(c2, msg, len);
            Sm3Ctx h;
            Sm3Init(&h);
            Sm3Update(&h, xy, kSm2CoordBytes);
            Sm3Update(&h, msg, len);
            Sm3Update(&h, xy + kSm2CoordBytes, kSm2CoordBytes);
            // C3 = SM3(x2 || msg || y2) follows C2, giving the layout C1 || C2 || C3.
            Sm3Final(&h, c2 + len);
            ii_alg::Wipe(&h, sizeof(h));
            rc = 0;
        }
    }
    ii_alg::Wipe(xy, sizeof(xy));
    return rc;
}

// Checks the common arguments; 0 to go on, else the result to return.
int EncryptPrecheck(uint8_t* out, uint32_t* outLen, const uint8_t* Px, const uint8_t* Py, const uint8_t* msg,
                    uint32_t len, CurvePoint* P) {
    // The upper bound keeps len + kSm2CipherOverhead from wrapping in 32 bits.
    if (outLen == nullptr || msg == nullptr || len == 0 || len > 0xFFFFFFFFu - kSm2CipherOverhead ||
        !g_curve.loaded) {
        return -1;
    }
    if (out == nullptr || *outLen < len + kSm2CipherOverhead) {
        *outLen = len + kSm2CipherOverhead;
        return -3;
    }
    if (Px == nullptr || Py == nullptr || !SetPoint(Px, Py, P)) {
        return -2;
    }
    return 0;
}

}  // namespace

int Sm2EncryptCore(uint8_t* out, uint32_t* outLen, const uint8_t* Px, const uint8_t* Py, const uint8_t* msg,
                   uint32_t len) {
    PointPtr P(PointNew());
    if (P == nullptr) {
        return -1;
    }
    int rc = EncryptPrecheck(out, outLen, Px, Py, msg, len, P.get());
    if (rc != 0) {
        return rc;
    }
    BigPtr k, bound;
    if (!NewBigs(k, bound) || BigDecr(g_curve.n, 1, bound.get()) < 0) {
        return -1;
    }
    // An all-zero key stream has odds of 2^-256 per try; a bounded retry
    // still never loops on a broken generator.
    for (int tries = 0; tries < 8; tries++) {
        // k = 1 + (uniform below n - 1): 1 <= k <= n - 1.
        if (BigRandBelow(bound.get(), k.get()) < 0 || BigIncr(k.get(), 1, k.get()) < 0) {
            rc = -1;
            break;
        }
        rc = EncryptWith(k.get(), P.get(), msg, len, out);
        if (rc != kZeroKeyStream) {
            break;
        }
    }
    // k is zeroed on every path after the loop. On failure out is wiped so that no partial
    // ciphertext remains, and the result is -1 whatever the inner code was, eight zero key streams
    // included.
    BigZero(k.get());
    if (rc != 0) {
        ii_alg::Wipe(out, len + kSm2CipherOverhead);
        return -1;
    }
    *outLen = len + kSm2CipherOverhead;
    return 0;
}

int Sm2EncryptWithK(uint8_t* out, uint32_t* outLen, const uint8_t* Px, const uint8_t* Py, const uint8_t* k,
                    const uint8_t* msg, uint32_t len) {
    PointPtr P(PointNew());
    if (P == nullptr) {
        return -1;
    }
    int rc = EncryptPrecheck(out, outLen, Px, Py, msg, len, P.get());
    if (rc != 0) {
        return rc;
    }
    BigPtr bk;
    // The caller's k must lie in [1, n - 1]. Unlike in Sm2EncryptCore, a zero key stream is not
    // retried here and fails with -1.
    if (k == nullptr || !NewBigs(bk) || BigFromBytes(kSm2CoordBytes, k, bk.get()) < 0 || !InRange(bk.get(), 0)) {
        return -1;
    }
    rc = EncryptWith(bk.get(), P.get(), msg, len, out);
    BigZero(bk.get());
    if (rc != 0) {
        ii_alg::Wipe(out, len + kSm2CipherOverhead);
        return -1;
    }
    *outLen = len + kSm2CipherOverhead;
    return 0;
}

int Sm2ComputeZCore(uint8_t* z, const char* id, const uint8_t* Px, const uint8_t* Py) {
    if (!g_curve.loaded || z == nullptr || id == nullptr) {
        return -1;
    }
    size_t idLen = strlen(id);
    // The limit keeps the bit length idLen * 8 within the two-byte ENTL field: 8191 bytes give
    // 65528 bits.
    if (idLen >= 8192) {
        return -1;
    }
    if (Px == nullptr || Py == nullptr || Sm2CheckPoint(Px, Py) != 0) {
        return -2;
    }
    uint8_t entl[2] = {(uint8_t)((idLen * 8) >> 8), (uint8_t)(idLen * 8)};
    // Z = SM3(ENTL || id || a || b || Gx || Gy || Px || Py), with the curve fields taken from the
    // loaded parameter block.
    Sm3Ctx h;
    Sm3Init(&h);
    Sm3Update(&h, entl, 2);
    Sm3Update(&h, reinterpret_cast<const uint8_t*>(id), (uint32_t)idLen);
    for (int i = 1; i <= 4; i++) {  // a, b, Gx, Gy
        Sm3Update(&h, Param(i), kSm2CoordBytes);
    }
    Sm3Update(&h, Px, kSm2CoordBytes);
    Sm3Update(&h, Py, kSm2CoordBytes);
    Sm3Final(&h, z);
    return 0;
}

// Returns 0 when all len bytes equal value, len 0 included, and 1 otherwise, the reverse of a
// boolean test; the scan always reads every byte.
int IsAllBytes(const uint8_t* buf, uint8_t value, uint32_t len) {
    uint8_t diff = 0;
    for (uint32_t i = 0; i < len; i++) {
        diff |= (uint8_t)(buf[i] ^ value);
    }
    return diff == 0 ? 0 : 1;
}

// XORs src into dst in place; both must span len bytes.
void XorKeyStream(uint8_t* dst, const uint8_t* src, uint32_t len) {
    for (uint32_t i = 0; i < len; i++) {
        dst[i] ^= src[i];
    }
}
