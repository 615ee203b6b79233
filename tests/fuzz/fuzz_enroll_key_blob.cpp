// The enrolment plug-in's key import without a provider: the private key
// it deciphered from the authority's envelope (a PKCS#1 RSAPrivateKey, from
// the page) made into a PRIVATEKEYBLOB, against OpenSSL's reading of the
// same key; and the SM2 ciphertext's part orders, by a round trip. Byte 0:
// bit 0 picks the reordering (the rest is the ciphertext). Key blob: bytes
// 1-2 the key length in bits (signed, big-endian), the rest the DER. Where
// OpenSSL reads the DER as an RSA key of its own encoding (DER, not the BER
// the plug-in's reader also takes) and the numbers fit the key length, the
// blob is made and holds OpenSSL's numbers little-endian, each in its
// place; a blob made of anything else has numbers OpenSSL agrees with too.
#include <string.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "plugins/enrollment/key_blob.h"
#include "plugins/framework/asn1_engine.h"
#include "tests/fuzz/fuzz_bytes.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL's numbers in blob order (n, p, q, dP, dQ, qInv, d), big-endian
// without leading zeros; false unless the DER is OpenSSL's own encoding of
// an RSA key with positive numbers.
bool OpenSslKey(const Bytes& der, Bytes parts[7]) {
    static const char* const kNames[7] = {"n",           "rsa-factor1",   "rsa-factor2",     "rsa-exponent1",
                                          "rsa-exponent2", "rsa-coefficient1", "d"};
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    unsigned char* again = nullptr;
    int n = key != nullptr ? i2d_PrivateKey(key, &again) : 0;
    bool ok = n > 0 && static_cast<size_t>(n) <= der.size() && memcmp(again, der.data(), static_cast<size_t>(n)) == 0;
    for (int i = 0; ok && i < 7; ++i) {
        BIGNUM* bn = nullptr;
        ok = EVP_PKEY_get_bn_param(key, kNames[i], &bn) == 1 && !BN_is_negative(bn) && !BN_is_zero(bn);
        if (ok) {
            parts[i].resize(static_cast<size_t>(BN_num_bytes(bn)));
            BN_bn2bin(bn, parts[i].data());
        }
        BN_free(bn);
    }
    OPENSSL_free(again);
    EVP_PKEY_free(key);
    return ok;
}

void KeyBlob(long bits, const Bytes& der) {
    KeyBytes blob;
    const HRESULT hr = getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(der.data(), der.size(), bits, &blob);
    // A refusal gives no blob; it is negative but for the reader's code of
    // a first header that cannot be read.
    if (hr != S_OK && (!blob.empty() || (SUCCEEDED(hr) && static_cast<uint32_t>(hr) != kAsn1FirstHeaderFailed))) {
        __builtin_trap();
    }
    Bytes parts[7];
    const bool theirs = OpenSslKey(der, parts);
    const bool length_ok = bits > 0 && bits % 16 == 0 && bits <= 16384;
    const size_t half = length_ok ? static_cast<size_t>(bits) / 16 : 0;
    const size_t room[7] = {2 * half, half, half, half, half, half, 2 * half};
    bool fits = theirs && length_ok && parts[0].size() == room[0];
    for (int i = 1; fits && i < 7; ++i) {
        fits = parts[i].size() <= room[i];
    }
    if (fits && hr != S_OK) {
        __builtin_trap();
    }
    if (hr != S_OK) {
        return;
    }
    // BLOBHEADER {7, 2, 0, CALG_RSA_KEYX}, "RSA2", the bit length, 65537.
    static const uint8_t kHead[16] = {7, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '2'};
    const uint8_t e[4] = {0x01, 0x00, 0x01, 0x00};
    if (!length_ok || blob.size() != 20 + 9 * half || memcmp(blob.data(), kHead, 12) != 0 ||
        blob.data()[12] != static_cast<uint8_t>(bits) || blob.data()[13] != static_cast<uint8_t>(bits >> 8) ||
        blob.data()[14] != 0 || blob.data()[15] != 0 || memcmp(blob.data() + 16, e, 4) != 0) {
        __builtin_trap();
    }
    if (!theirs) {
        return;
    }
    size_t at = 20;
    for (int i = 0; i < 7; ++i) {
        Bytes want(room[i], 0);
        for (size_t k = 0; k < parts[i].size(); ++k) {
            want[k] = parts[i][parts[i].size() - 1 - k];
        }
        if (memcmp(blob.data() + at, want.data(), room[i]) != 0) {
            __builtin_trap();
        }
        at += room[i];
    }
}

void Reorder(const Bytes& c) {
    Bytes c1c2c3, back;
    const HRESULT hr = ConvertC1C3C2ToC1C2C3(c.data(), c.size(), &c1c2c3);
    if (c.size() < kSm2CipherMinimum) {
        if (hr != E_INVALIDARG || ConvertC1C2C3ToC1C3C2(c.data(), c.size(), &back) != E_INVALIDARG) {
            __builtin_trap();
        }
        return;
    }
    // C1, then C2 (all after C1 and C3), then C3: the target's own model.
    const Bytes want = ii_fuzz::ToC1C2C3(c);
    if (hr != S_OK || c1c2c3 != want || ConvertC1C2C3ToC1C3C2(c1c2c3.data(), c1c2c3.size(), &back) != S_OK ||
        back != c) {
        __builtin_trap();
    }
}

}  // namespace

II_FUZZ_TARGET(enroll_key_blob) {
    if (size < 1) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        Reorder(Bytes(data + 1, data + size));
    } else if (size >= 3) {
        KeyBlob(static_cast<int16_t>(data[1] << 8 | data[2]), Bytes(data + 3, data + size));
    }
    return 0;
}
