// OpenSSL at hand for the tests of the provider's pure modules: digests,
// an RSA key with its operations, and the CryptoAPI blobs OpenSSL itself
// writes (its "MSBLOB" encoder), as the independent oracle.
#ifndef TESTS_CSP_CSP_PURE_TEST_UTIL_H
#define TESTS_CSP_CSP_PURE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string.h>

#include <string>
#include <vector>

#include "ii/csp/csp_keysetup.h"

namespace csptest {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Writes two uppercase hex digits per byte, high nibble first, so {0x0A, 0xF0} gives "0AF0".
inline std::string Hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

inline Bytes Reversed(Bytes b) {
    return Bytes(b.rbegin(), b.rend());
}

// The buffer starts at the largest digest size and is cut to the length EVP_Digest reports; if
// EVP_Digest fails, len stays 0 and the result is empty.
inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

// Writes the named parameter big-endian, left-padded with zeros to exactly len bytes, so exponent
// 65537 with len 4 gives 00 01 00 01; if the parameter cannot be read, the result is len zero
// bytes.
inline Bytes BnBytes(EVP_PKEY* pkey, const char* name, size_t len) {
    BIGNUM* bn = nullptr;
    Bytes out(len);
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) == 1) {
        BN_bn2binpad(bn, out.data(), (int)len);
    }
    BN_clear_free(bn);
    return out;
}

// An OpenSSL RSA key, its public half in our record, and its operations.
struct OsslRsa {
    EVP_PKEY* pkey = nullptr;
    CspRsaPublicKey pub;
    explicit OsslRsa(int bits) {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)bits);
        // Zeroing the whole record first leaves every byte past modulusBytes at zero.
        memset(&pub, 0, sizeof(pub));
        // A 1024-bit key gives modulusBytes 128, which is also the length the modulus is padded
        // to.
        pub.modulusBytes = (uint32_t)bits / 8;
        Bytes n = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_N, pub.modulusBytes);
        memcpy(pub.modulus, n.data(), n.size());
        Bytes e = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_E, 4);
        // Rebuilds the exponent from its four big-endian bytes: 00 01 00 01 becomes 65537.
        pub.exponent = (uint32_t)e[0] << 24 | (uint32_t)e[1] << 16 | (uint32_t)e[2] << 8 | e[3];
    }
    ~OsslRsa() { EVP_PKEY_free(pkey); }
    OsslRsa(const OsslRsa&) = delete;
    OsslRsa& operator=(const OsslRsa&) = delete;

    // The steps short-circuit, so a failed init, padding or digest setting skips the operation;
    // any failure returns an empty vector. The output buffer is modulus-sized, which bounds every
    // RSA result here.
    Bytes Run(int (*init)(EVP_PKEY_CTX*), int (*op)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*,
                                                     size_t),
              int padding, const EVP_MD* md, const Bytes& in) const {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
        Bytes out(pub.modulusBytes);
        size_t len = out.size();
        bool ok = init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, padding) == 1 &&
                  (md == nullptr || EVP_PKEY_CTX_set_signature_md(c, md) == 1) &&
                  op(c, out.data(), &len, in.data(), in.size()) == 1;
        EVP_PKEY_CTX_free(c);
        out.resize(ok ? len : 0);
        return out;
    }
    Bytes SignRaw(const Bytes& block) const {
        // With no digest set, PKCS#1 padding is applied to the block as given, with no DigestInfo
        // added.
        return Run(EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PADDING, nullptr, block);
    }
    Bytes SignDigest(const EVP_MD* md, const Bytes& value) const {
        // With the digest set, OpenSSL wraps value in that digest's DigestInfo, so value must have
        // the digest's length.
        return Run(EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PADDING, md, value);
    }
    Bytes PrivateRaw(const Bytes& block) const {
        // No padding makes this the raw private-key operation, so the block must be exactly
        // modulus-sized.
        return Run(EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, RSA_NO_PADDING, nullptr, block);
    }
    Bytes DecryptPkcs1(const Bytes& ct) const {
        return Run(EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, RSA_PKCS1_PADDING, nullptr, ct);
    }
    Bytes EncryptPkcs1(const Bytes& msg) const {
        return Run(EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, RSA_PKCS1_PADDING, nullptr, msg);
    }
    bool VerifyDigest(const EVP_MD* md, const Bytes& value, const Bytes& sig) const {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
        // Returns true only when every setup step succeeds and the signature matches.
        bool ok = EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(c, md) == 1 &&
                  EVP_PKEY_verify(c, sig.data(), sig.size(), value.data(), value.size()) == 1;
        EVP_PKEY_CTX_free(c);
        return ok;
    }
    // OpenSSL's own CryptoAPI blobs of this key (aiKeyAlg 0xA400).
    Bytes MsBlob(bool priv) const {
        BIO* b = BIO_new(BIO_s_mem());
        int ok = priv ? i2b_PrivateKey_bio(b, pkey) : i2b_PublicKey_bio(b, pkey);
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        // The bytes are copied out before BIO_free because p points into the BIO's own buffer.
        Bytes out = ok > 0 ? Bytes(p, p + n) : Bytes();
        BIO_free(b);
        return out;
    }
};

}  // namespace csptest

#endif
