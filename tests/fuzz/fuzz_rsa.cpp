// The RSA public and CRT private operations with hostile keys and blocks,
// against OpenSSL's BIGNUM arithmetic: byte 0 picks the operation (bit 0)
// and the public exponent's length, byte 1 the modulus size (8 to 520
// bytes, so sizes beyond the limit are tried too), the rest fills key and
// block (zero-filled when short). Where the interface says an operation
// refuses (before any arithmetic), it must refuse; otherwise its result is
// in^e mod n, or the Garner recombination of in^dP mod p and in^dQ mod q
// that OpenSSL computes from the same numbers.
#include <string.h>

#include <openssl/bn.h>

#include <vector>

#include "libs/alg/alg_lib.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

struct Bn {
    BIGNUM* v;
    Bn() : v(BN_new()) {}
    Bn(const uint8_t* p, size_t n) : v(BN_bin2bn(p, static_cast<int>(n), nullptr)) {}
    ~Bn() { BN_free(v); }
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
};

BN_CTX* Ctx() {
    static BN_CTX* ctx = BN_CTX_new();
    return ctx;
}

// The big-endian bytes of v in exactly n bytes.
std::vector<uint8_t> Out(const BIGNUM* v, size_t n) {
    std::vector<uint8_t> out(n);
    if (BN_bn2binpad(v, out.data(), static_cast<int>(n)) < 0) {
        __builtin_trap();
    }
    return out;
}

void Public(uint16_t mb, const uint8_t* n, const uint8_t* e, uint32_t e_len, const uint8_t* in) {
    std::vector<uint8_t> out(mb, 0xEE);
    const int rc = RsaPublicOp(mb, n, e, e_len, in, out.data());
    Bn bn(n, mb), be(e, e_len), bin(in, mb);
    // The documented refusals: a modulus above 512 bytes, even or below 3;
    // an exponent that is even, below 3, or beyond its last four bytes;
    // in >= n.
    bool high = false;
    for (uint32_t i = 0; i + 4 < e_len; ++i) {
        high = high || e[i] != 0;
    }
    const bool refuse = mb > 512 || !BN_is_odd(bn.v) || BN_is_one(bn.v) || !BN_is_odd(be.v) || BN_is_one(be.v) ||
                        high || BN_cmp(bin.v, bn.v) >= 0;
    if ((rc != 0) != refuse) {
        __builtin_trap();
    }
    if (rc != 0) {
        return;
    }
    Bn r;
    if (BN_mod_exp(r.v, bin.v, be.v, bn.v, Ctx()) != 1 || Out(r.v, mb) != out) {
        __builtin_trap();
    }
}

void Private(uint16_t mb, const uint8_t* key, const uint8_t* in) {
    const uint16_t h = static_cast<uint16_t>(mb / 2);
    std::vector<uint8_t> out(mb, 0xEE);
    const uint8_t* p = key;
    const int rc = RsaPrivateOp(mb, p, p + h, p + 2 * h, p + 3 * h, p + 4 * h, in, out.data());
    Bn bp(p, h), bq(p + h, h), bdp(p + 2 * h, h), bdq(p + 3 * h, h), bqi(p + 4 * h, h), bc(in, mb), pq;
    BN_mul(pq.v, bp.v, bq.v, Ctx());
    // The documented refusals: p or q even or below 3, dP or dQ zero, qInv
    // zero or not below p, c >= p x q (and sizes beyond 512 bytes).
    auto small_or_even = [](const BIGNUM* v) { return !BN_is_odd(v) || BN_is_one(v); };
    const bool refuse = mb > 512 || small_or_even(bp.v) || small_or_even(bq.v) || BN_is_zero(bdp.v) ||
                        BN_is_zero(bdq.v) || BN_is_zero(bqi.v) || BN_cmp(bqi.v, bp.v) >= 0 ||
                        BN_cmp(bc.v, pq.v) >= 0;
    if ((rc != 0) != refuse) {
        __builtin_trap();
    }
    if (rc != 0) {
        return;
    }
    // Garner: m1 = c^dP mod p, m2 = c^dQ mod q, t = qInv (m1 - m2) mod p,
    // m = m2 + t q.
    Bn m1, m2, t, m;
    bool ok = BN_mod_exp(m1.v, bc.v, bdp.v, bp.v, Ctx()) == 1 && BN_mod_exp(m2.v, bc.v, bdq.v, bq.v, Ctx()) == 1 &&
              BN_mod_sub(t.v, m1.v, m2.v, bp.v, Ctx()) == 1 && BN_mod_mul(t.v, t.v, bqi.v, bp.v, Ctx()) == 1 &&
              BN_mul(m.v, t.v, bq.v, Ctx()) == 1 && BN_add(m.v, m.v, m2.v) == 1;
    if (!ok || Out(m.v, mb) != out) {
        __builtin_trap();
    }
}

}  // namespace

II_FUZZ_TARGET(rsa) {
    static const bool started = AlgLibInit() == 0;
    if (!started || size < 2) {
        return 0;
    }
    const uint16_t mb = static_cast<uint16_t>(8u * (1u + data[1] % 65u));
    std::vector<uint8_t> v(4u * mb + 8u, 0);
    memcpy(v.data(), data + 2, size - 2 < v.size() ? size - 2 : v.size());
    if ((data[0] & 1) != 0) {
        const uint32_t e_len = 1u + (data[0] >> 1) % 8u;
        Public(mb, v.data(), v.data() + 2 * mb, e_len, v.data() + mb);
    } else {
        Private(mb, v.data(), v.data() + 3 * mb);
    }
    return 0;
}
