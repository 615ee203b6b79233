// Fuzz target of the PKCS#11 module's deciphered wrapped keys (outside
// data: any caller's wrapped bytes under a key it chose), against OpenSSL
// and by round trips: a PKCS#8 RSA key that OpenSSL reads is read here as
// RSA with OpenSSL's eight numbers; an RSA key read here and written again
// is read back the same; the padding checks the unwrapping runs first
// agree with OpenSSL's PKCS#1 type 2 check and with the PKCS#5 rule.
#define OPENSSL_SUPPRESS_DEPRECATED  // the PKCS#1 padding check has no EVP form
#include <stddef.h>
#include <stdint.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "legacy/p11/p11_cipher_util.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

const CK_ATTRIBUTE_TYPE kParts[8] = {CKA_MODULUS,   CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                     CKA_PRIME_2,   CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
const char* const kNames[8] = {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2",
                               "rsa-coefficient1"};

// OpenSSL's eight numbers of a PKCS#8 RSA key (positive ones, big-endian
// without leading zeros), or false.
bool OpenSslRsa(const Bytes& in, Bytes parts[8]) {
    const unsigned char* p = in.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(in.size()));
    EVP_PKEY* key = p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
    bool ok = key != nullptr && EVP_PKEY_is_a(key, "RSA");
    for (int i = 0; ok && i < 8; ++i) {
        BIGNUM* bn = nullptr;
        ok = EVP_PKEY_get_bn_param(key, kNames[i], &bn) == 1 && !BN_is_negative(bn) && !BN_is_zero(bn);
        if (ok) {
            parts[i].resize(static_cast<size_t>(BN_num_bytes(bn)));
            BN_bn2bin(bn, parts[i].data());
        }
        BN_free(bn);
    }
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return ok;
}

bool SameParts(const P11Object& a, const P11Object& b) {
    for (CK_ATTRIBUTE_TYPE t : kParts) {
        const P11Attribute* x = a.Find(t);
        const P11Attribute* y = b.Find(t);
        if (x == nullptr || y == nullptr || x->value != y->value) {
            return false;
        }
    }
    return true;
}

}  // namespace

II_FUZZ_TARGET(wrapped_key) {
    const Bytes in(data, data + size);
    P11Object o;
    const int kind = DecodePrivateKeyInfo(in.data(), in.size(), &o);
    Bytes theirs[8];
    if (OpenSslRsa(in, theirs)) {
        if (kind != kWrappedKeyRsa) {
            __builtin_trap();
        }
        for (int i = 0; i < 8; ++i) {
            const P11Attribute* a = o.Find(kParts[i]);
            if (a == nullptr || a->value != theirs[i]) {
                __builtin_trap();
            }
        }
    }
    if (kind == kWrappedKeyRsa) {
        Bytes again;
        P11Object back;
        const bool whole = EncodeRsaPrivateKeyInfo(o, &again);
        if (whole &&
            (DecodePrivateKeyInfo(again.data(), again.size(), &back) != kWrappedKeyRsa || !SameParts(o, back))) {
            __builtin_trap();
        }
    }
    // PKCS#5 over 8-byte blocks: 1 to 8 bytes of their own count.
    size_t n = 0;
    bool pkcs5 = !in.empty() && in.size() % 8 == 0 && in.back() >= 1 && in.back() <= 8;
    for (size_t i = 0; pkcs5 && i < in.back(); ++i) {
        pkcs5 = in[in.size() - 1 - i] == in.back();
    }
    if (Pkcs5UnpaddedLength(in.data(), in.size(), 8, &n) != pkcs5 || (pkcs5 && n != in.size() - in.back())) {
        __builtin_trap();
    }
    // PKCS#1 type 2: OpenSSL's check on a block of the same length.
    Bytes out(in.size());
    const int len = in.size() < 11 ? -1
                                   : RSA_padding_check_PKCS1_type_2(out.data(), static_cast<int>(out.size()),
                                                                    in.data(), static_cast<int>(in.size()),
                                                                    static_cast<int>(in.size()));
    const bool type2 = Pkcs1Type2DataOffset(in.data(), in.size(), &n);
    if (type2 != (len >= 0) || (type2 && n != in.size() - static_cast<size_t>(len))) {
        __builtin_trap();
    }
    return 0;
}
