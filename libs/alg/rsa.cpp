/*
 * Generates RSA keys as little-endian blobs, splits such blobs back into big-endian numbers, and
 * runs the raw public and CRT private operations. FindPrime draws each prime through a sieve over
 * the small primes that SmallPrimes builds on first use. RsaGenerateKey pairs two of them, derives
 * the private values and lays them out after a 20-byte header, and RsaBlobToComponents reverses
 * that layout byte for byte. Big numbers live in BigPtr holders, and every failed step returns the
 * function's error value.
 */
#include "libs/alg/rsa.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/big_ptr.h"

using ii_alg::BigPtr;
using ii_alg::NewBigs;

namespace {

// Odd primes below 2^14, for sieving prime candidates.
enum : uint32_t { kSieveLimit = 1 << 14, kSieveSpan = 4096 };

// Uses the sieve of Eratosthenes over odd numbers only. The static composite table starts all
// false, and crossing out starts at i*i in steps of 2i, so only odd multiples are marked. p has
// room for 2000 entries, more than the odd primes below 2^14.
struct SmallPrimes {
    uint32_t count = 0;
    uint16_t p[2000];
    SmallPrimes() {
        static bool composite[kSieveLimit];
        for (uint32_t i = 3; i < kSieveLimit; i += 2) {
            if (composite[i]) {
                continue;
            }
            p[count++] = (uint16_t)i;
            for (uint32_t j = i * i; j < kSieveLimit; j += 2 * i) {
                composite[j] = true;
            }
        }
    }
};
static_assert(kSieveLimit < 65536, "primes fit 16 bits");

// Built on the first call, under the rules for static locals, and shared by every later FindPrime.
const SmallPrimes& Primes() {
    static const SmallPrimes primes;
    return primes;
}

// A probable prime of exactly `bits` bits with p - 1 prime to 65537: random
// odd starting points from the operating system's generator, a sieve over
// the next kSieveSpan odd numbers, then Miller-Rabin on the survivors.
bool FindPrime(uint32_t bits, BigNumber* p) {
    const SmallPrimes& sp = Primes();
    BigPtr cand;
    if (!NewBigs(cand)) {
        return false;
    }
    // rem[i] is the start's remainder by the ith small prime. Start + delta is divisible by that
    // prime exactly when (rem[i] + delta) % p == 0, so no big-number division is needed per step.
    uint32_t rem[2000];
    for (int attempt = 0; attempt < 1000; attempt++) {
        if (BigRandDigits((int32_t)bits, 2, cand.get()) < 0) {
            return false;
        }
        // Forcing the start odd and stepping delta by 2 keeps every candidate odd.
        if (cand->w[0] % 2 == 0) {
            BigIncr(cand.get(), 1, cand.get());
        }
        for (uint32_t i = 0; i < sp.count; i++) {
            int32_t r = 0;
            BigRemInt(cand.get(), sp.p[i], &r);
            rem[i] = (uint32_t)r;
        }
        int32_t r65537 = 0;
        BigRemInt(cand.get(), (int32_t)kRsaPublicExponent, &r65537);
        uint32_t delta = 0;
        for (uint32_t step = 0; step < kSieveSpan; step++, delta += 2) {
            // A candidate that is 1 mod 65537 would have p - 1 divisible by e. For example, r65537
            // = 65536 and delta = 2 give 65538 % 65537 == 1, so that candidate is skipped.
            bool skip = (uint32_t)(r65537 + delta) % kRsaPublicExponent == 1;
            for (uint32_t i = 0; i < sp.count && !skip; i++) {
                skip = (rem[i] + delta) % sp.p[i] == 0;
            }
            if (skip) {
                continue;
            }
            // Each survivor gets its own holder, so cand keeps the start that rem and r65537
            // describe.
            BigPtr c;
            if (!NewBigs(c) || BigIncr(cand.get(), (int32_t)delta, c.get()) < 0) {
                return false;
            }
            if (BigBits(c.get()) != bits) {
                break;  // ran past the top: start again
            }
            // Each test adds rounds with new bases; four of them make a
            // composite's survival far below the chance of a hardware fault.
            bool prime = true;
            for (int round = 0; round < 4 && prime; round++) {
                prime = BigIsPrime(c.get()) == 1;
            }
            if (prime) {
                return BigCopy(c.get(), p) >= 0;
            }
        }
    }
    // After 1000 starts without a prime the caller gets false.
    return false;
}

// Writes x little-endian into a field of len bytes.
bool PutLe(const BigNumber* x, uint8_t* field, uint32_t len) {
    // BigToBytes with flag 1 writes x big-endian, zero-filled on the left to len bytes. Reversing
    // in place makes it little-endian: 0x0102 in 4 bytes goes from 00 00 01 02 to 02 01 00 00.
    if (BigToBytes(len, x, field, 1) < 0) {
        return false;
    }
    for (uint32_t i = 0, j = len; i + 1 < j; i++, j--) {
        uint8_t t = field[i];
        field[i] = field[j - 1];
        field[j - 1] = t;
    }
    return true;
}

// The sign bit is masked off len, so a zero-length value counts as even before w[0] is read.
bool IsOdd(const BigNumber* x) {
    return (x->len & ~kBigSignBit) != 0 && (x->w[0] & 1) != 0;
}

}  // namespace

int RsaGenerateKey(uint32_t bits, uint8_t* blob, uint32_t blobCap) {
    // bits a multiple of 16 makes bits/2 a whole number of bytes for p, q and the CRT fields.
    // blobCap is checked against the full blob before anything is written.
    if (blob == nullptr || bits % 16 != 0 || bits < kRsaMinBits || bits > kRsaMaxBits || blobCap < RsaBlobBytes(bits)) {
        return 0;
    }
    BigPtr p, q, n, e, phi, pm1, qm1, d, dp, dq, qinv, t;
    if (!NewBigs(p, q, n, e, phi, pm1, qm1, d, dp, dq, qinv, t)) {
        return 0;
    }
    BigFromInt((int32_t)kRsaPublicExponent, e.get());
    bool ok = false;
    for (int attempt = 0; attempt < 100 && !ok; attempt++) {
        // A FindPrime failure ends the call at once. Equal primes, a product one bit short, or a
        // missing inverse only start another try, up to 100 tries.
        if (!FindPrime(bits / 2, p.get()) || !FindPrime(bits / 2, q.get())) {
            return 0;
        }
        if (BigCompare(p.get(), q.get()) == 0) {
            continue;
        }
        BigMul(p.get(), q.get(), n.get());
        if (BigBits(n.get()) != bits) {
            continue;
        }
        BigDecr(p.get(), 1, pm1.get());
        BigDecr(q.get(), 1, qm1.get());
        BigMul(pm1.get(), qm1.get(), phi.get());
        // Needs d = e^-1 mod (p-1)(q-1) and qInv = q^-1 mod p; if either inverse is missing, the
        // pair is dropped.
        if (BigInvMod(e.get(), phi.get(), d.get()) != 1 || BigInvMod(q.get(), p.get(), qinv.get()) != 1) {
            continue;
        }
        // dP and dQ are copies of d reduced by p - 1 and q - 1. The quotient is not wanted, hence
        // the null.
        BigCopy(d.get(), dp.get());
        BigDivide(dp.get(), pm1.get(), nullptr);
        BigCopy(d.get(), dq.get());
        BigDivide(dq.get(), qm1.get(), nullptr);
        ok = true;
    }
    if (!ok) {
        return 0;
    }
    // For bits 1024, nb = 128 and hb = 64, so the blob is 20 + 2*128 + 5*64 = 596 bytes.
    uint32_t nb = bits / 8;
    uint32_t hb = bits / 16;
    RsaKeyBlob h;
    h.type = 7;
    h.version = 2;
    h.reserved = 0;
    h.algId = 0;
    h.magic = 0;
    h.bits = 0;
    h.pubExp = 0;
    uint8_t* hp = reinterpret_cast<uint8_t*>(&h);
    // The 32-bit header fields go through byte offsets with StoreLe32, so the blob's bytes do not
    // depend on the host's byte order.
    ii_alg::StoreLe32(hp + 4, 0x1234);
    memcpy(hp + 8, "RSA2", 4);
    ii_alg::StoreLe32(hp + 12, bits);
    ii_alg::StoreLe32(hp + 16, kRsaPublicExponent);
    memcpy(blob, &h, sizeof(h));
    uint8_t* f = blob + sizeof(h);
    // fields and sizes follow the blob order n, p, q, dP, dQ, qInv, d. On a failed write the blob
    // is wiped over its full size before 0 is returned.
    const BigNumber* fields[7] = {n.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get(), d.get()};
    const uint32_t sizes[7] = {nb, hb, hb, hb, hb, hb, nb};
    for (int i = 0; i < 7; i++) {
        if (!PutLe(fields[i], f, sizes[i])) {
            ii_alg::Wipe(blob, RsaBlobBytes(bits));
            return 0;
        }
        f += sizes[i];
    }
    return 1;
}

int RsaBlobToComponents(const uint8_t* blob, uint32_t blobLen, uint32_t* modulusBytes, uint8_t* n, uint8_t* d,
                        uint8_t* p, uint8_t* q, uint8_t* dP, uint8_t* dQ, uint8_t* qInv) {
    if (blob == nullptr || modulusBytes == nullptr || n == nullptr || d == nullptr || p == nullptr || q == nullptr ||
        dP == nullptr || dQ == nullptr || qInv == nullptr || blobLen < kRsaBlobHeaderBytes) {
        return -1;
    }
    // bits is used only after the header checks. blobLen is compared with RsaBlobBytes(bits) once
    // bits is known to be in range, so the field reads below stay inside blob.
    uint32_t bits = ii_alg::LoadLe32(blob + 12);
    if (blob[0] != 7 || blob[1] != 2 || ii_alg::LoadLe32(blob + 4) != 0x1234 || memcmp(blob + 8, "RSA2", 4) != 0 ||
        bits % 16 != 0 || bits < kRsaMinBits || bits > kRsaMaxBits || blobLen < RsaBlobBytes(bits)) {
        return -1;
    }
    uint32_t nb = bits / 8;
    uint32_t hb = bits / 16;
    const uint8_t* f = blob + kRsaBlobHeaderBytes;
    // outs maps blob order to the caller's parameters. Each field is copied reversed, turning
    // little-endian back into big-endian: the inverse of PutLe.
    uint8_t* outs[7] = {n, p, q, dP, dQ, qInv, d};
    const uint32_t sizes[7] = {nb, hb, hb, hb, hb, hb, nb};
    for (int i = 0; i < 7; i++) {
        for (uint32_t k = 0; k < sizes[i]; k++) {
            outs[i][k] = f[sizes[i] - 1 - k];
        }
        f += sizes[i];
    }
    *modulusBytes = nb;
    return 0;
}

int RsaPublicCore(uint32_t e, const uint8_t* n, uint32_t modulusBytes, const uint8_t* in, uint8_t* out) {
    if (n == nullptr || in == nullptr || out == nullptr || modulusBytes == 0 || modulusBytes > kRsaMaxModulusBytes ||
        e < 3 || e % 2 == 0) {
        return -1;
    }
    BigPtr bn, bx, be, br;
    if (!NewBigs(bn, bx, be, br)) {
        return -1;
    }
    // n must be odd with at least 2 bits, that is at least 3, and in must be strictly below n.
    if (BigFromBytes(modulusBytes, n, bn.get()) < 0 || BigFromBytes(modulusBytes, in, bx.get()) < 0 ||
        !IsOdd(bn.get()) || BigBits(bn.get()) < 2 || BigCompare(bx.get(), bn.get()) >= 0) {
        return -1;
    }
    // e up to 2^32 - 1 does not fit a signed int: build it from two halves.
    BigFromInt((int32_t)(e >> 16), be.get());
    // For e = 65537: e >> 16 = 1, times 65536 gives 65536, plus e & 0xFFFF = 1 gives 65537. The
    // high half is at most 65535, so each cast stays non-negative.
    BigMulInt(be.get(), 65536, be.get());
    BigIncr(be.get(), (int32_t)(e & 0xFFFF), be.get());
    if (BigPowMod(bx.get(), be.get(), bn.get(), br.get()) < 0 || BigToBytes(modulusBytes, br.get(), out, 1) < 0) {
        return -1;
    }
    return 0;
}

int RsaPrivateCore(uint32_t modulusBytes, const uint8_t* p, const uint8_t* q, const uint8_t* dP, const uint8_t* dQ,
                   const uint8_t* qInv, const uint8_t* in, uint8_t* out) {
    if (p == nullptr || q == nullptr || dP == nullptr || dQ == nullptr || qInv == nullptr || in == nullptr ||
        out == nullptr || modulusBytes < 2 || modulusBytes > kRsaMaxModulusBytes || modulusBytes % 2 != 0) {
        return -1;
    }
    // p, q and the CRT values each take half the modulus bytes, which is why modulusBytes must be
    // even.
    uint32_t half = modulusBytes / 2;
    BigPtr bp, bq, bdp, bdq, bqi, c, n, m1, m2, h;
    if (!NewBigs(bp, bq, bdp, bdq, bqi, c, n, m1, m2, h)) {
        return -1;
    }
    if (BigFromBytes(half, p, bp.get()) < 0 || BigFromBytes(half, q, bq.get()) < 0 ||
        BigFromBytes(half, dP, bdp.get()) < 0 || BigFromBytes(half, dQ, bdq.get()) < 0 ||
        BigFromBytes(half, qInv, bqi.get()) < 0 || BigFromBytes(modulusBytes, in, c.get()) < 0) {
        return -1;
    }
    if (!IsOdd(bp.get()) || BigBits(bp.get()) < 2 || !IsOdd(bq.get()) || BigBits(bq.get()) < 2 ||
        BigBits(bdp.get()) == 0 || BigBits(bdq.get()) == 0 || BigBits(bqi.get()) == 0 ||
        BigCompare(bqi.get(), bp.get()) >= 0) {
        return -1;
    }
    // c is compared with the product p*q, so the recombined result, which lies below p*q, is c^d
    // mod pq.
    if (BigMul(bp.get(), bq.get(), n.get()) < 0 || BigCompare(c.get(), n.get()) >= 0) {
        return -1;
    }
    int rc = 0;
    // rc carries the first failure forward; each later step is skipped once rc is -1.
    if (BigPowMod(c.get(), bdp.get(), bp.get(), m1.get()) < 0 || BigPowMod(c.get(), bdq.get(), bq.get(), m2.get()) < 0) {
        rc = -1;
    }
    // h = (m1 - m2) * qInv mod p, non-negative; m = m2 + h * q.
    if (rc == 0 && (BigSub(m1.get(), m2.get(), h.get()) < 0 || BigMulAddDiv(h.get(), bqi.get(), nullptr, bp.get(),
                                                                          bp.get(), h.get()) < 0)) {
        rc = -1;
    }
    // When m1 < m2 the reduced h can be negative, and adding p once brings it into 0..p-1. For p =
    // 5, q = 3, qInv = 2, m = 11: m1 = 1, m2 = 2, h = -2 becomes 3, and m = 2 + 3*3 = 11.
    if (rc == 0 && BigSign(h.get()) < 0) {
        BigAdd(h.get(), bp.get(), h.get());
    }
    if (rc == 0 && (BigMul(h.get(), bq.get(), h.get()) < 0 || BigAdd(h.get(), m2.get(), h.get()) < 0 ||
                    BigToBytes(modulusBytes, h.get(), out, 1) < 0)) {
        rc = -1;
    }
    return rc;
}
