// OpenSSL RSA keys as the provider's callers hand them over: the
// PRIVATEKEYBLOB of a key, and the key's secret parts for tests that look
// for them where they must not be.
#ifndef II_TESTS_CSP_CSP_KEY_BLOB_UTIL_H
#define II_TESTS_CSP_CSP_KEY_BLOB_UTIL_H

#include <stdint.h>
#include <string.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

namespace csptest {

// The secret parts in the order of the blob, after the modulus, with their
// lengths in a key of `bits`: primes, CRT exponents, coefficient, private
// exponent.
struct RsaPart {
    const char* name;
    uint32_t len;
};

inline std::vector<RsaPart> RsaSecretPartsOfBlob(uint32_t bits) {
    const uint32_t b8 = bits / 8, b16 = bits / 16;
    return {{OSSL_PKEY_PARAM_RSA_FACTOR1, b16},   {OSSL_PKEY_PARAM_RSA_FACTOR2, b16},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, b16}, {OSSL_PKEY_PARAM_RSA_EXPONENT2, b16},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b16}, {OSSL_PKEY_PARAM_RSA_D, b8}};
}

// A part of the key, little-endian, padded to len bytes.
inline std::vector<uint8_t> RsaPartLe(EVP_PKEY* key, const char* name, uint32_t len) {
    std::vector<uint8_t> out(len);
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        BN_bn2lebinpad(bn, out.data(), static_cast<int>(len));
    }
    BN_clear_free(bn);
    return out;
}

// The PRIVATEKEYBLOB of an OpenSSL RSA key (little-endian parts).
inline std::vector<uint8_t> PrivateBlob(EVP_PKEY* key, uint32_t bits) {
    std::vector<uint8_t> blob(20);
    blob[0] = PRIVATEKEYBLOB;
    blob[1] = CUR_BLOB_VERSION;
    uint32_t alg = CALG_RSA_KEYX, magic = 0x32415352, e = 65537;
    memcpy(&blob[4], &alg, 4);
    memcpy(&blob[8], &magic, 4);
    memcpy(&blob[12], &bits, 4);
    memcpy(&blob[16], &e, 4);
    std::vector<uint8_t> n = RsaPartLe(key, OSSL_PKEY_PARAM_RSA_N, bits / 8);
    blob.insert(blob.end(), n.begin(), n.end());
    for (const RsaPart& p : RsaSecretPartsOfBlob(bits)) {
        std::vector<uint8_t> part = RsaPartLe(key, p.name, p.len);
        blob.insert(blob.end(), part.begin(), part.end());
    }
    return blob;
}

}  // namespace csptest

#endif
