// OpenSSL's side of SM2 keys on the token: e = SM3(Z || message) with the
// default distinguishing id, the check of the token's r and s, the SM2
// ciphertext of a key's d for a token pair (C1 || C3 || C2, C1 without its
// 04 byte), and the signature of a nonce by a token pair checked by
// OpenSSL.
#ifndef II_TESTS_CSP_CSP_SM2_CHECK_H
#define II_TESTS_CSP_CSP_SM2_CHECK_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <vector>

#include "ii/csp/csp_entry.h"

namespace csptest {

// e = SM3(Z || message) for an SM2 public point (65 bytes, 04 x y) with the
// default distinguishing id, computed with OpenSSL's SM3 and curve.
inline std::vector<uint8_t> Sm2Digest(EVP_PKEY* key, const std::vector<uint8_t>& message) {
    uint8_t point[65];
    size_t point_len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) != 1 ||
        point_len != 65) {
        return {};
    }
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    std::vector<uint8_t> z_input = {0x00, 0x80};
    const char id[] = "1234567812345678";
    z_input.insert(z_input.end(), id, id + 16);
    bool ok = group != nullptr && EC_GROUP_get_curve(group, p, a, b, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr) == 1;
    for (BIGNUM* v : {a, b, gx, gy}) {
        uint8_t buf[32];
        ok = ok && BN_bn2binpad(v, buf, 32) == 32;
        z_input.insert(z_input.end(), buf, buf + 32);
    }
    z_input.insert(z_input.end(), point + 1, point + 65);
    for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
    EC_GROUP_free(group);
    if (!ok) return {};
    uint8_t z[32];
    unsigned n = 0;
    EVP_Digest(z_input.data(), z_input.size(), z, &n, EVP_sm3(), nullptr);
    std::vector<uint8_t> e_input(z, z + 32);
    e_input.insert(e_input.end(), message.begin(), message.end());
    std::vector<uint8_t> e(32);
    EVP_Digest(e_input.data(), e_input.size(), e.data(), &n, EVP_sm3(), nullptr);
    return e;
}

// OpenSSL's SM2 check (SM3, default id) of r and s (big-endian, 32 bytes
// each) over message.
inline bool OpenSslSm2Verify(EVP_PKEY* key, const std::vector<uint8_t>& message, const uint8_t* r, const uint8_t* s) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(s, 32, nullptr));
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    bool ok = der_len > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

// The private scalar d of an SM2 key, 32 bytes big-endian (empty when the
// key has none).
inline std::vector<uint8_t> Sm2PrivateScalar(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    std::vector<uint8_t> out(32);
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1 || BN_bn2binpad(d, out.data(), 32) != 32) {
        out.clear();
    }
    BN_clear_free(d);
    return out;
}

// OpenSSL's SM2 encryption (SM3) of message for key, as the raw
// C1 || C3 || C2 (C1 = x || y, 64 bytes): OpenSSL's DER SEQUENCE {x, y, C3,
// C2} taken apart. Empty on failure.
inline std::vector<uint8_t> Sm2CipherC1C3C2(EVP_PKEY* key, const std::vector<uint8_t>& message) {
    std::vector<uint8_t> der;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, message.data(), message.size()) == 1) {
        der.resize(len);
        if (EVP_PKEY_encrypt(ctx, der.data(), &len, message.data(), message.size()) == 1) {
            der.resize(len);
        } else {
            der.clear();
        }
    }
    EVP_PKEY_CTX_free(ctx);
    std::vector<uint8_t> out;
    const unsigned char* p = der.data();
    ASN1_SEQUENCE_ANY* seq = der.empty() ? nullptr : d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    if (seq != nullptr && sk_ASN1_TYPE_num(seq) == 4) {
        ASN1_TYPE* t[4];
        for (int i = 0; i < 4; ++i) t[i] = sk_ASN1_TYPE_value(seq, i);
        bool shape = t[0]->type == V_ASN1_INTEGER && t[1]->type == V_ASN1_INTEGER &&
                     t[2]->type == V_ASN1_OCTET_STRING && t[3]->type == V_ASN1_OCTET_STRING &&
                     t[2]->value.octet_string->length == 32;
        if (shape) {
            out.resize(64);
            for (int i = 0; i < 2 && shape; ++i) {
                BIGNUM* v = ASN1_INTEGER_to_BN(t[i]->value.integer, nullptr);
                shape = v != nullptr && BN_bn2binpad(v, out.data() + 32 * i, 32) == 32;
                BN_free(v);
            }
            for (int i = 2; i < 4 && shape; ++i) {
                const ASN1_OCTET_STRING* o = t[i]->value.octet_string;
                out.insert(out.end(), o->data, o->data + o->length);
            }
            if (!shape) out.clear();
        }
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// C1 || C3 || C2 into C1 || C2 || C3 (C3 32 bytes).
inline std::vector<uint8_t> Sm2C1C2C3(const std::vector<uint8_t>& c1c3c2) {
    if (c1c3c2.size() < 96) return {};
    std::vector<uint8_t> out(c1c3c2.begin(), c1c3c2.begin() + 64);
    out.insert(out.end(), c1c3c2.begin() + 96, c1c3c2.end());
    out.insert(out.end(), c1c3c2.begin() + 64, c1c3c2.begin() + 96);
    return out;
}

// The token pair spec of prov signs the value e of nonce for pub (given
// with HP_HASHVAL, so no confirmation on the key); OpenSSL checks the
// signature over nonce with SM3 and the default id.
inline bool TokenSm2SignatureVerifies(HCRYPTPROV prov, DWORD spec, EVP_PKEY* pub, const std::vector<uint8_t>& nonce) {
    std::vector<uint8_t> e = Sm2Digest(pub, nonce);
    HCRYPTHASH hash = 0;
    uint8_t sig[64];
    DWORD len = sizeof sig;
    bool ok = e.size() == 32 && CryptCreateHash(prov, CALG_SM3, 0, 0, &hash) &&
              CryptSetHashParam(hash, HP_HASHVAL, e.data(), 0) && CryptSignHashA(hash, spec, nullptr, 0, sig, &len) &&
              len == 64;
    if (hash != 0) CryptDestroyHash(hash);
    if (!ok) return false;
    uint8_t r[32], s[32];
    std::reverse_copy(sig, sig + 32, r);
    std::reverse_copy(sig + 32, sig + 64, s);
    return OpenSslSm2Verify(pub, nonce, r, s);
}

}  // namespace csptest

#endif
