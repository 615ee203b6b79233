/*
 * Independent checks of the card's cryptography, written directly on OpenSSL's EVP and OSSL_PARAM
 * calls: SM2 signature verification, SM2 decryption, RSA PKCS#1 v1.5 verification, and an RSA key
 * that decrypts without padding. Inputs arrive in the card's layout, with 64-byte X||Y public
 * keys, 64-byte r||s signatures and flat SM2 ciphertexts. They are rebuilt into the forms OpenSSL
 * reads: an uncompressed point, a DER ECDSA-Sig and a DER SM2 ciphertext sequence. EvpSm2Key is
 * the shared key builder, and DerLength and DerInteger do the DER encoding.
 */
#include "tests/vtoken/oracle.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace vtoken {
namespace {

// Builds an SM2 EVP_PKEY from a 64-byte X||Y point, a big-endian private scalar, or both. It makes
// a key pair when d is given and a public-only key otherwise. It returns null when OpenSSL rejects
// the data, and the caller frees a non-null key with EVP_PKEY_free.
EVP_PKEY* EvpSm2Key(const Bytes* pub, const Bytes* d) {
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    Bytes point;
    BIGNUM* priv = nullptr;
    if (pub != nullptr) {
        // OpenSSL takes the public key as an uncompressed point, so the 0x04 prefix goes in front
        // of the 64 coordinate bytes, giving 65 bytes in all.
        point.push_back(0x04);
        point.insert(point.end(), pub->begin(), pub->end());
        OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    if (d != nullptr) {
        priv = BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(priv);
    return key;
}

// Appends a DER length. Below 128 it is one byte, below 256 it is 0x81 plus one byte, and above
// that it is 0x82 plus two big-endian bytes; for example 300 gives 82 01 2C. The encoding covers
// lengths up to 65535.
void DerLength(Bytes* out, size_t n) {
    if (n < 128) {
        out->push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out->insert(out->end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out->insert(out->end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
}
// Appends a DER INTEGER from an unsigned big-endian value. Leading zero bytes are dropped, keeping
// at least one byte, and a 0x00 is put back when the top bit is set so the value stays positive.
// For example, 00 00 9A 01 becomes 02 03 00 9A 01.
void DerInteger(Bytes* out, const Bytes& be) {
    size_t i = 0;
    while (i + 1 < be.size() && be[i] == 0) {
        ++i;
    }
    Bytes v(be.begin() + static_cast<long>(i), be.end());
    if (v[0] & 0x80) {
        v.insert(v.begin(), 0);
    }
    out->push_back(0x02);
    DerLength(out, v.size());
    out->insert(out->end(), v.begin(), v.end());
}

}  // namespace

// Verifies an SM2 signature r||s (32 bytes each) with a 64-byte public key. e goes to
// EVP_PKEY_verify as the already-digested input, so it must be the value that was signed and not
// the message. Any other size, or a key OpenSSL rejects, gives false.
bool OracleSm2Verify(const Bytes& pub, const Bytes& e, const Bytes& rs) {
    if (pub.size() != 64 || rs.size() != 64) {
        return false;
    }
    EVP_PKEY* key = EvpSm2Key(&pub, nullptr);
    if (key == nullptr) {
        return false;
    }
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 hands both BIGNUMs to sig, so ECDSA_SIG_free releases them. The DER form that
    // follows is what EVP_PKEY_verify expects for SM2.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_len), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
}

// Decrypts a flat SM2 ciphertext with private scalar d. Bytes 0-31 are x, 32-63 are y, 64-95 are
// the 32-byte hash, and the rest is the encrypted message. Requiring at least 97 bytes keeps the
// message part non-empty. The parts are rewrapped as the SEQUENCE of two INTEGERs and two OCTET
// STRINGs that OpenSSL's SM2 decryption reads.
bool OracleSm2Decrypt(const Bytes& d, const Bytes& c, Bytes* msg) {
    if (c.size() < 97) {
        return false;
    }
    Bytes body;
    DerInteger(&body, Bytes(c.begin(), c.begin() + 32));
    DerInteger(&body, Bytes(c.begin() + 32, c.begin() + 64));
    body.push_back(0x04);
    DerLength(&body, 32);
    body.insert(body.end(), c.begin() + 64, c.begin() + 96);
    body.push_back(0x04);
    DerLength(&body, c.size() - 96);
    body.insert(body.end(), c.begin() + 96, c.end());
    Bytes der{0x30};
    DerLength(&der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    Bytes pub;
    // The public point is derived from d so that EvpSm2Key can build a full key pair.
    Sm2PublicFromPrivate(d, &pub);
    EVP_PKEY* key = EvpSm2Key(&pub, &d);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    // The first call, with a null output buffer, only reports the maximum plaintext size. The
    // second call decrypts, and the final resize trims msg to the bytes actually written.
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &len, der.data(), der.size()) == 1;
    if (ok) {
        msg->resize(len);
        ok = EVP_PKEY_decrypt(ctx, msg->data(), &len, der.data(), der.size()) == 1;
        msg->resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Verifies a PKCS#1 v1.5 RSA signature, with the modulus and exponent given as big-endian bytes.
// When md names a digest, hash is taken as a digest of that algorithm and must match the
// DigestInfo inside the signature. When md is null, the signature's recovered content is compared
// with hash as it stands.
bool OracleRsaVerify(const Bytes& n, const Bytes& e, const char* md, const Bytes& hash, const Bytes& sig) {
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(fctx);
    EVP_PKEY_fromdata(fctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    EVP_MD* m = nullptr;
    if (ok && md != nullptr) {
        m = EVP_MD_fetch(nullptr, md, nullptr);
        ok = m != nullptr && EVP_PKEY_CTX_set_signature_md(ctx, m) == 1;
    }
    ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
    EVP_MD_free(m);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_CTX_free(fctx);
    EVP_PKEY_free(key);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    BN_free(be);
    return ok;
}

// Generates a fresh 1024-bit key on each construction and keeps its modulus as exactly 128
// big-endian bytes, left-padded with zeros. pkey holds the EVP_PKEY until the destructor frees it.
OracleRsa::OracleRsa() {
    EVP_PKEY* k = EVP_RSA_gen(1024);
    pkey = k;
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &bn);
    n.resize(128);
    BN_bn2binpad(bn, n.data(), 128);
    BN_free(bn);
}

OracleRsa::~OracleRsa() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey)); }

// Applies the private key with no padding. out is sized to 128 bytes for the call and then trimmed
// to the length OpenSSL reports; on failure its contents are whatever the call left there.
bool OracleRsa::DecryptRaw(const Bytes& in, Bytes* out) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pkey), nullptr);
    size_t len = 128;
    out->resize(len);
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out->data(), &len, in.data(), in.size()) == 1;
    out->resize(len);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace vtoken
