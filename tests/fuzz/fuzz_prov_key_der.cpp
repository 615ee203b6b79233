// The older tokens' provider's imported RSA key blobs on their way to the
// token, against OpenSSL: a PRIVATEKEYBLOB (or, with byte 0 odd, a
// PUBLICKEYBLOB) from the caller, parsed, then encoded as the DER the
// token takes (RSAPrivateKey, and RSAPublicKey for the public half). Every
// encoding OpenSSL reads as its own (DER) with the blob's numbers, and the
// XC API's own reader gives them back too.
#include <string.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "legacy/prov/prov_blob.h"
#include "legacy/prov/prov_codes.h"
#include "legacy/xc/xc_rsa_blob.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Stripped(const XcRsaInteger& v) {
    uint32_t at = 0;
    while (at < v.length && v.bytes[at] == 0) {
        ++at;
    }
    return Bytes(v.bytes + at, v.bytes + v.length);
}

bool SameNumber(const XcRsaInteger& a, const XcRsaInteger& b) { return Stripped(a) == Stripped(b); }

// OpenSSL's key of the DER (private or public), which must be OpenSSL's
// own encoding of it, and its numbers by name.
bool OpenSslNumbers(const Bytes& der, bool is_private, const char* const* names, const XcRsaInteger* const* want,
                    int count) {
    const unsigned char* p = der.data();
    EVP_PKEY* key = is_private ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()))
                               : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    unsigned char* again = nullptr;
    const int n = key == nullptr ? 0 : is_private ? i2d_PrivateKey(key, &again) : i2d_PublicKey(key, &again);
    bool ok = n > 0 && static_cast<size_t>(n) == der.size() && memcmp(again, der.data(), der.size()) == 0;
    for (int i = 0; ok && i < count; ++i) {
        BIGNUM* bn = nullptr;
        ok = EVP_PKEY_get_bn_param(key, names[i], &bn) == 1;
        if (ok) {
            Bytes v(static_cast<size_t>(BN_num_bytes(bn)));
            BN_bn2bin(bn, v.data());
            ok = v == Stripped(*want[i]);
        }
        BN_free(bn);
    }
    OPENSSL_free(again);
    EVP_PKEY_free(key);
    return ok;
}

void Public(const XcRsaInteger& n, const XcRsaInteger& e) {
    uint32_t length = 0;
    if (XcEncodeRsaPublicBlob(n.bytes, n.length, e.bytes, e.length, nullptr, &length) != 0 || length == 0) {
        __builtin_trap();  // a parsed blob's numbers always encode
    }
    Bytes der(length);
    if (XcEncodeRsaPublicBlob(n.bytes, n.length, e.bytes, e.length, der.data(), &length) != 0) {
        __builtin_trap();
    }
    der.resize(length);
    static const char* const kNames[2] = {"n", "e"};
    const XcRsaInteger* want[2] = {&n, &e};
    XcRsaPublicKey back;
    if (!OpenSslNumbers(der, false, kNames, want, 2) ||
        XcDecodeRsaPublicBlob(der.data(), static_cast<uint32_t>(der.size()), &back) != 1 ||
        !SameNumber(back.modulus, n) || !SameNumber(back.exponent, e)) {
        __builtin_trap();
    }
}

}  // namespace

II_FUZZ_TARGET(prov_key_der) {
    if (size < 1) {
        return 0;
    }
    const Bytes blob(data + 1, data + size);
    if ((data[0] & 1) != 0) {
        ProvRsaPublicBlob pub;
        if (ProvParsePublicKeyBlob(blob.data(), static_cast<uint32_t>(blob.size()), &pub) == kProvOk) {
            Public(pub.key.modulus, pub.key.exponent);
        }
        return 0;
    }
    ProvRsaPrivateBlob parsed;
    if (ProvParsePrivateKeyBlob(blob.data(), static_cast<uint32_t>(blob.size()), &parsed) != kProvOk) {
        return 0;
    }
    const XcRsaPrivateKey& k = parsed.key;
    Bytes der;
    ProvEncodePrivateKeyDer(k, &der);
    static const char* const kNames[8] = {"n",           "e",           "d",             "rsa-factor1",
                                          "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
    const XcRsaInteger* want[8] = {&k.modulus, &k.publicExponent, &k.privateExponent, &k.prime1,
                                   &k.prime2,  &k.exponent1,      &k.exponent2,       &k.coefficient};
    XcRsaPrivateKey back;
    const bool decoded = XcDecodeRsaPrivateBlob(der.data(), static_cast<uint32_t>(der.size()), &back) == 1;
    const XcRsaInteger* got[8] = {&back.modulus, &back.publicExponent, &back.privateExponent, &back.prime1,
                                  &back.prime2,  &back.exponent1,      &back.exponent2,       &back.coefficient};
    bool same = decoded;
    for (int i = 0; same && i < 8; ++i) {
        same = SameNumber(*got[i], *want[i]);
    }
    if (!OpenSslNumbers(der, true, kNames, want, 8) || !same) {
        __builtin_trap();
    }
    Public(k.modulus, k.publicExponent);
    XcWipeRsaPrivateKey(&back);
    XcWipeRsaPrivateKey(&parsed.key);
    return 0;
}
