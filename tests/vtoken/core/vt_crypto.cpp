// The SHA-256 state import of the older confirmed-signing path needs the
// low-level SHA256_CTX, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tests/vtoken/core/vt_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace vtoken {
namespace {

// Deleters let unique_ptr free OpenSSL objects on every return path. BnFree clears each number
// first, since some hold private scalars.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;

Bn NewBn() { return Bn(BN_new()); }
// An empty b reads as zero.
Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
// Left-pads with zeros to exactly len bytes and throws when the value needs more, so nothing is
// truncated silently.
Bytes FromBn(const BIGNUM* b, size_t len) {
    Bytes out(len);
    if (BN_bn2binpad(b, out.data(), static_cast<int>(len)) < 0) {
        throw std::runtime_error("number too long");
    }
    return out;
}

// The group is created on first use and shared by every helper here.
const EC_GROUP* Sm2Group() {
    static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    return g;
}

// Accepts only a 64-byte X||Y that lies on the curve and is not infinity. Callers treat the null
// result as a bad key.
Point PointFromPub(const Bytes& pub) {
    if (pub.size() != 64) {
        return nullptr;
    }
    Point p(EC_POINT_new(Sm2Group()));
    Bn x = ToBn(Bytes(pub.begin(), pub.begin() + 32));
    Bn y = ToBn(Bytes(pub.begin() + 32, pub.end()));
    BnCtx ctx(BN_CTX_new());
    if (EC_POINT_set_affine_coordinates(Sm2Group(), p.get(), x.get(), y.get(), ctx.get()) != 1 ||
        EC_POINT_is_on_curve(Sm2Group(), p.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(Sm2Group(), p.get())) {
        return nullptr;
    }
    return p;
}

Bytes PubFromPoint(const EC_POINT* p) {
    Bn x = NewBn(), y = NewBn();
    BnCtx ctx(BN_CTX_new());
    EC_POINT_get_affine_coordinates(Sm2Group(), p, x.get(), y.get(), ctx.get());
    Bytes out = FromBn(x.get(), 32);
    Bytes yb = FromBn(y.get(), 32);
    out.insert(out.end(), yb.begin(), yb.end());
    return out;
}

// Random k in [1, n-1].
Bn RandomScalar() {
    const BIGNUM* order = EC_GROUP_get0_order(Sm2Group());
    Bn k = NewBn();
    do {
        BN_priv_rand_range(k.get(), order);
    } while (BN_is_zero(k.get()));
    return k;
}

// Computes k*G when base is null and k*base otherwise, into a fresh point. A result at infinity
// also counts as failure.
bool Multiply(const EC_POINT* base, const BIGNUM* k, Point* out) {
    BnCtx ctx(BN_CTX_new());
    out->reset(EC_POINT_new(Sm2Group()));
    int ok = base == nullptr ? EC_POINT_mul(Sm2Group(), out->get(), k, nullptr, nullptr, ctx.get())
                             : EC_POINT_mul(Sm2Group(), out->get(), nullptr, base, k, ctx.get());
    return ok == 1 && !EC_POINT_is_at_infinity(Sm2Group(), out->get());
}

}  // namespace

void RandomBytes(uint8_t* out, size_t n) {
    if (n != 0 && RAND_bytes(out, static_cast<int>(n)) != 1) {
        throw std::runtime_error("random generator failed");
    }
}

Bytes RandomBytes(size_t n) {
    Bytes b(n);
    RandomBytes(b.data(), n);
    return b;
}

// Each zero byte is redrawn one byte at a time, so every byte is uniform over 1..255.
Bytes RandomNonZero(size_t n) {
    Bytes b = RandomBytes(n);
    for (auto& c : b) {
        while (c == 0) {
            RandomBytes(&c, 1);
        }
    }
    return b;
}

Bytes Digest(const char* name, const uint8_t* data, size_t n) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        throw std::runtime_error("digest unavailable");
    }
    // The fetched digest fixes the buffer size; the buffer is then trimmed to the length
    // EVP_Digest reports.
    Bytes out(EVP_MD_get_size(md));
    unsigned len = 0;
    EVP_Digest(data, n, out.data(), &len, md, nullptr);
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

bool Cipher(const char* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* out) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
    if (c == nullptr) {
        throw std::runtime_error("cipher unavailable");
    }
    // Lengths are checked before any work. Only an unknown cipher name throws; a 16-byte key for
    // DES-EDE3-ECB just returns false.
    bool ok = static_cast<int>(key.size()) == EVP_CIPHER_get_key_length(c) &&
              in.size() % EVP_CIPHER_get_block_size(c) == 0 &&
              (EVP_CIPHER_get_iv_length(c) == 0 || static_cast<int>(iv.size()) == EVP_CIPHER_get_iv_length(c));
    if (ok) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes buf(in.size() + 32);
        int l1 = 0, l2 = 0;
        ok = EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
             EVP_CipherUpdate(ctx, buf.data(), &l1, in.data(), static_cast<int>(in.size())) == 1 &&
             EVP_CipherFinal_ex(ctx, buf.data() + l1, &l2) == 1;
        EVP_CIPHER_CTX_free(ctx);
        // Padding is off, so l1 + l2 equals the input length. *out is untouched on failure.
        if (ok) {
            buf.resize(static_cast<size_t>(l1 + l2));
            *out = std::move(buf);
        }
    }
    EVP_CIPHER_free(c);
    return ok;
}

Bytes RetailMac4(const Bytes& key16, const Bytes& iv8, const Bytes& data) {
    // Single DES as two-key 3DES with both halves equal (single DES lives in
    // OpenSSL's legacy provider).
    Bytes k1(key16.begin(), key16.begin() + 8);
    Bytes single = k1;
    single.insert(single.end(), k1.begin(), k1.end());
    Bytes c = iv8.empty() ? Bytes(8, 0) : iv8;
    Bytes padded = data;
    // Padding is always added: 5 bytes of data become 8, and 8 bytes become 16.
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) {
        padded.push_back(0);
    }
    // Each block is XORed into c and encrypted in place. Only the final block uses the full
    // two-key 3DES.
    for (size_t off = 0; off < padded.size(); off += 8) {
        for (size_t i = 0; i < 8; ++i) {
            c[i] ^= padded[off + i];
        }
        bool last = off + 8 == padded.size();
        Cipher("DES-EDE-ECB", true, last ? key16 : single, {}, c, &c);
    }
    // The MAC is the first 4 bytes of the last chained block.
    c.resize(4);
    return c;
}

// The same CBC-MAC scheme with 16-byte SM4 blocks throughout; an empty iv means zeros.
Bytes Sm4Mac8(const Bytes& key16, const Bytes& iv16, const Bytes& data) {
    Bytes c = iv16.empty() ? Bytes(16, 0) : iv16;
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % 16 != 0) {
        padded.push_back(0);
    }
    for (size_t off = 0; off < padded.size(); off += 16) {
        for (size_t i = 0; i < 16; ++i) {
            c[i] ^= padded[off + i];
        }
        Cipher("SM4-ECB", true, key16, {}, c, &c);
    }
    c.resize(8);
    return c;
}

// Unlike the MACs, aligned data gets nothing: 13 bytes at block 8 gain 80 00 00 and return 3,
// while 16 bytes return 0.
size_t PadIso(Bytes* data, size_t block) {
    size_t rem = data->size() % block;
    if (rem == 0) {
        return 0;
    }
    size_t p = block - rem;
    data->push_back(0x80);
    data->resize(data->size() + p - 1, 0);
    return p;
}

// p comes from the caller rather than from a scan. On a mismatch data stays unchanged.
bool UnpadIso(Bytes* data, size_t p) {
    if (p == 0) {
        return true;
    }
    if (p > data->size()) {
        return false;
    }
    size_t start = data->size() - p;
    if ((*data)[start] != 0x80) {
        return false;
    }
    for (size_t i = start + 1; i < data->size(); ++i) {
        if ((*data)[i] != 0) {
            return false;
        }
    }
    data->resize(start);
    return true;
}

RsaKey RsaGenerate(unsigned bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) != 1 ||
        EVP_PKEY_generate(ctx, &pkey) != 1) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("RSA generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    // Components get fixed widths: n and d bits/8 bytes, e 4 bytes, the CRT parts half the
    // modulus. For 2048 bits that is 256 and 128 bytes, so bits should be a multiple of 16.
    size_t mod = bits / 8;
    auto get = [&](const char* name, size_t len) {
        BIGNUM* b = nullptr;
        EVP_PKEY_get_bn_param(pkey, name, &b);
        Bytes out = FromBn(b, len);
        BN_clear_free(b);
        return out;
    };
    RsaKey k;
    k.n = get(OSSL_PKEY_PARAM_RSA_N, mod);
    k.e = get(OSSL_PKEY_PARAM_RSA_E, 4);
    k.d = get(OSSL_PKEY_PARAM_RSA_D, mod);
    k.p = get(OSSL_PKEY_PARAM_RSA_FACTOR1, mod / 2);
    k.q = get(OSSL_PKEY_PARAM_RSA_FACTOR2, mod / 2);
    k.dp = get(OSSL_PKEY_PARAM_RSA_EXPONENT1, mod / 2);
    k.dq = get(OSSL_PKEY_PARAM_RSA_EXPONENT2, mod / 2);
    k.qinv = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, mod / 2);
    EVP_PKEY_free(pkey);
    return k;
}

bool RsaPublic(const Bytes& n, const Bytes& e, const Bytes& in, Bytes* out) {
    Bn bn = ToBn(n), be = ToBn(e), bx = ToBn(in), r = NewBn();
    BnCtx ctx(BN_CTX_new());
    // A zero modulus and any input at or above n are rejected. The result is padded to the byte
    // length of n.
    if (BN_is_zero(bn.get()) || BN_cmp(bx.get(), bn.get()) >= 0) {
        return false;
    }
    BN_mod_exp(r.get(), bx.get(), be.get(), bn.get(), ctx.get());
    *out = FromBn(r.get(), n.size());
    return true;
}

bool RsaPrivateCrt(const Bytes& p, const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv,
                   const Bytes& in, Bytes* out) {
    BnCtx ctx(BN_CTX_new());
    Bn bp = ToBn(p), bq = ToBn(q), bdp = ToBn(dp), bdq = ToBn(dq), bqi = ToBn(qinv), x = ToBn(in);
    Bn n = NewBn(), m1 = NewBn(), m2 = NewBn(), h = NewBn(), r = NewBn();
    BN_set_flags(bdp.get(), BN_FLG_CONSTTIME);
    BN_set_flags(bdq.get(), BN_FLG_CONSTTIME);
    // n = p*q serves only to range-check the input.
    BN_mul(n.get(), bp.get(), bq.get(), ctx.get());
    if (BN_is_zero(bp.get()) || BN_is_zero(bq.get()) || BN_cmp(x.get(), n.get()) >= 0) {
        return false;
    }
    // Garner recombination gives x^d mod pq without d or n: m1 = x^dp mod p, m2 = x^dq mod q, h =
    // qinv(m1 - m2) mod p, and the result is m2 + h*q.
    BN_mod_exp(m1.get(), x.get(), bdp.get(), bp.get(), ctx.get());
    BN_mod_exp(m2.get(), x.get(), bdq.get(), bq.get(), ctx.get());
    BN_mod_sub(h.get(), m1.get(), m2.get(), bp.get(), ctx.get());
    BN_mod_mul(h.get(), h.get(), bqi.get(), bp.get(), ctx.get());
    BN_mul(r.get(), h.get(), bq.get(), ctx.get());
    BN_add(r.get(), r.get(), m2.get());
    *out = FromBn(r.get(), p.size() + q.size());
    return true;
}

Sm2Key Sm2Generate() {
    Sm2Key k;
    Bn d = NewBn();
    Bn limit(BN_dup(EC_GROUP_get0_order(Sm2Group())));
    // Excluding n-1 keeps 1 + d invertible mod n, which signing needs.
    BN_sub_word(limit.get(), 1);  // d in [1, n-2]
    do {
        BN_priv_rand_range(d.get(), limit.get());
    } while (BN_is_zero(d.get()));
    k.d = FromBn(d.get(), 32);
    Sm2PublicFromPrivate(k.d, &k.pub);
    return k;
}

bool Sm2PublicFromPrivate(const Bytes& d, Bytes* pub) {
    Bn bd = ToBn(d);
    Point p;
    // Rejects a wrong length, zero, and any scalar whose multiple of G is infinity.
    if (d.size() != 32 || BN_is_zero(bd.get()) || !Multiply(nullptr, bd.get(), &p)) {
        return false;
    }
    *pub = PubFromPoint(p.get());
    return true;
}

bool Sm2OnCurve(const Bytes& pub) { return PointFromPub(pub) != nullptr; }

bool Sm2Sign(const Bytes& d, const Bytes& e, Bytes* rs) {
    if (d.size() != 32 || e.size() != 32) {
        return false;
    }
    BnCtx ctx(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(Sm2Group());
    Bn bd = ToBn(d), be = ToBn(e), x1 = NewBn(), r = NewBn(), s = NewBn(), t = NewBn(), inv = NewBn();
    // Each round uses a fresh k. The signature is redrawn when r is zero, when r + k equals n (t
    // holds the unreduced sum), or when s ends up zero.
    for (;;) {
        Bn k = RandomScalar();
        Point kg;
        Multiply(nullptr, k.get(), &kg);
        EC_POINT_get_affine_coordinates(Sm2Group(), kg.get(), x1.get(), nullptr, ctx.get());
        BN_mod_add(r.get(), be.get(), x1.get(), n, ctx.get());
        BN_add(t.get(), r.get(), k.get());
        if (BN_is_zero(r.get()) || BN_cmp(t.get(), n) == 0) {
            continue;
        }
        // s = (1 + d)^-1 (k - r d) mod n
        BN_copy(t.get(), bd.get());
        BN_add_word(t.get(), 1);
        BN_mod_inverse(inv.get(), t.get(), n, ctx.get());
        BN_mod_mul(t.get(), r.get(), bd.get(), n, ctx.get());
        BN_mod_sub(t.get(), k.get(), t.get(), n, ctx.get());
        BN_mod_mul(s.get(), inv.get(), t.get(), n, ctx.get());
        if (!BN_is_zero(s.get())) {
            break;
        }
    }
    *rs = FromBn(r.get(), 32);
    Bytes sb = FromBn(s.get(), 32);
    rs->insert(rs->end(), sb.begin(), sb.end());
    return true;
}

bool Sm2Verify(const Bytes& pub, const Bytes& e, const Bytes& rs) {
    Point pa = PointFromPub(pub);
    if (!pa || e.size() != 32 || rs.size() != 64) {
        return false;
    }
    BnCtx ctx(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(Sm2Group());
    Bn r = ToBn(Bytes(rs.begin(), rs.begin() + 32)), s = ToBn(Bytes(rs.begin() + 32, rs.end()));
    // r and s must both lie in [1, n-1].
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 || BN_cmp(s.get(), n) >= 0) {
        return false;
    }
    Bn t = NewBn(), x1 = NewBn(), be = ToBn(e), v = NewBn();
    // The check passes when (e + x1) mod n equals r, where x1 comes from s*G + t*PA and t = (r +
    // s) mod n must be nonzero.
    BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get());
    if (BN_is_zero(t.get())) {
        return false;
    }
    Point pt(EC_POINT_new(Sm2Group()));
    EC_POINT_mul(Sm2Group(), pt.get(), s.get(), pa.get(), t.get(), ctx.get());
    if (EC_POINT_is_at_infinity(Sm2Group(), pt.get())) {
        return false;
    }
    EC_POINT_get_affine_coordinates(Sm2Group(), pt.get(), x1.get(), nullptr, ctx.get());
    BN_mod_add(v.get(), be.get(), x1.get(), n, ctx.get());
    return BN_cmp(v.get(), r.get()) == 0;
}

// Joins SM3(z || ct) for a big-endian 32-bit counter starting at 1, then cuts to length. 40 bytes
// use counters 1 and 2 and keep 8 bytes of the second hash.
Bytes Sm3Kdf(const Bytes& z, size_t length) {
    Bytes out;
    uint32_t ct = 1;
    while (out.size() < length) {
        Bytes in = z;
        in.push_back(static_cast<uint8_t>(ct >> 24));
        in.push_back(static_cast<uint8_t>(ct >> 16));
        in.push_back(static_cast<uint8_t>(ct >> 8));
        in.push_back(static_cast<uint8_t>(ct));
        Bytes h = Digest("SM3", in);
        out.insert(out.end(), h.begin(), h.end());
        ++ct;
    }
    out.resize(length);
    return out;
}

// One k multiplies both G and the recipient point, giving C1 and the shared x2||y2, each 64 bytes.
bool Sm2EphemeralPublic(const Bytes& pub, Bytes* c1, Bytes* x2y2) {
    Point pb = PointFromPub(pub);
    if (!pb) {
        return false;
    }
    Bn k = RandomScalar();
    Point kg, kp;
    if (!Multiply(nullptr, k.get(), &kg) || !Multiply(pb.get(), k.get(), &kp)) {
        return false;
    }
    *c1 = PubFromPoint(kg.get());
    *x2y2 = PubFromPoint(kp.get());
    return true;
}

// d*C1 equals k*d*G, the same point the sender derived.
bool Sm2SharedFromC1(const Bytes& d, const Bytes& c1, Bytes* x2y2) {
    Point p1 = PointFromPub(c1);
    Bn bd = ToBn(d);
    Point s;
    if (!p1 || d.size() != 32 || !Multiply(p1.get(), bd.get(), &s)) {
        return false;
    }
    *x2y2 = PubFromPoint(s.get());
    return true;
}

bool Sm2Encrypt(const Bytes& pub, const Bytes& msg, Bytes* c1c3c2) {
    Bytes c1, x2y2, t;
    for (;;) {
        if (!Sm2EphemeralPublic(pub, &c1, &x2y2)) {
            return false;
        }
        t = Sm3Kdf(x2y2, msg.size());
        // An all-zero key stream forces a new k. For an empty message allZero starts false, so no
        // retry happens.
        bool allZero = !msg.empty();
        for (uint8_t b : t) {
            allZero = allZero && b == 0;
        }
        if (!allZero) {
            break;
        }
    }
    // C3 = SM3(x2 || msg || y2); C2 is msg XORed with the key stream.
    Bytes h(x2y2.begin(), x2y2.begin() + 32);
    h.insert(h.end(), msg.begin(), msg.end());
    h.insert(h.end(), x2y2.begin() + 32, x2y2.end());
    Bytes c3 = Digest("SM3", h);
    *c1c3c2 = c1;
    c1c3c2->insert(c1c3c2->end(), c3.begin(), c3.end());
    for (size_t i = 0; i < msg.size(); ++i) {
        c1c3c2->push_back(msg[i] ^ t[i]);
    }
    return true;
}

bool Sm2Decrypt(const Bytes& d, const Bytes& c, Bytes* msg) {
    if (c.size() < 96) {
        return false;
    }
    // C2 may have any length, including zero; a 100-byte input carries a 4-byte message.
    Bytes c1(c.begin(), c.begin() + 64), c3(c.begin() + 64, c.begin() + 96), c2(c.begin() + 96, c.end());
    Bytes x2y2;
    if (!Sm2SharedFromC1(d, c1, &x2y2)) {
        return false;
    }
    Bytes t = Sm3Kdf(x2y2, c2.size());
    Bytes m(c2.size());
    for (size_t i = 0; i < c2.size(); ++i) {
        m[i] = c2[i] ^ t[i];
    }
    Bytes h(x2y2.begin(), x2y2.begin() + 32);
    h.insert(h.end(), m.begin(), m.end());
    h.insert(h.end(), x2y2.begin() + 32, x2y2.end());
    // *msg is set only after the hash matches.
    if (Digest("SM3", h) != c3) {
        return false;
    }
    *msg = std::move(m);
    return true;
}

Bytes Sm2Z(const Bytes& pub, const std::string& id) {
    BnCtx ctx(BN_CTX_new());
    Bn p = NewBn(), a = NewBn(), b = NewBn();
    EC_GROUP_get_curve(Sm2Group(), p.get(), a.get(), b.get(), ctx.get());
    Bytes in;
    // ENTL is the id length in bits as two big-endian bytes, so a 16-character id gives 00 80.
    size_t entl = id.size() * 8;
    in.push_back(static_cast<uint8_t>(entl >> 8));
    in.push_back(static_cast<uint8_t>(entl));
    in.insert(in.end(), id.begin(), id.end());
    Bytes ab = FromBn(a.get(), 32), bb = FromBn(b.get(), 32);
    in.insert(in.end(), ab.begin(), ab.end());
    in.insert(in.end(), bb.begin(), bb.end());
    Bytes g = PubFromPoint(EC_GROUP_get0_generator(Sm2Group()));
    in.insert(in.end(), g.begin(), g.end());
    in.insert(in.end(), pub.begin(), pub.end());
    return Digest("SM3", in);
}

bool Sha256Resume(const Bytes& state, uint64_t processed, const Bytes& data, Bytes* out) {
    if (state.size() != 32 || processed % 64 != 0) {
        return false;
    }
    SHA256_CTX ctx;
    // The fresh context's chaining values are overwritten with the imported state. The bit counter
    // is set to processed*8 (128 bytes give Nl = 1024), so SHA256_Final pads as if the earlier
    // bytes had passed through here.
    SHA256_Init(&ctx);
    for (int i = 0; i < 8; ++i) {
        ctx.h[i] = static_cast<SHA_LONG>(state[4 * i]) << 24 | static_cast<SHA_LONG>(state[4 * i + 1]) << 16 |
                   static_cast<SHA_LONG>(state[4 * i + 2]) << 8 | state[4 * i + 3];
    }
    uint64_t bits = processed * 8;
    ctx.Nl = static_cast<SHA_LONG>(bits);
    ctx.Nh = static_cast<SHA_LONG>(bits >> 32);
    SHA256_Update(&ctx, data.data(), data.size());
    out->resize(32);
    SHA256_Final(out->data(), &ctx);
    return true;
}

}  // namespace vtoken
