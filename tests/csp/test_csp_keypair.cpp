// The key-pair rules of the provider: the pair and key length that key
// generation's ALG_ID and flags ask for, and the match of a certificate's
// public key (RSA modulus, SM2 point) with a pair's, against keys OpenSSL
// encodes.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "ii/csp/csp_keypair.h"
#include "tests/csp/csp_pure_test_util.h"

namespace {

using csptest::Bytes;
using csptest::OsslRsa;

// Each row's upper 16 flag bits carry the key length, so 0x08000000 asks for 2048 bits and
// 0x04010000 for 1025. Zero flags give 1024 for RSA and 256 for SM2.
TEST(CspKeyPair, RequestTable) {
    struct Row {
        const char* what;
        uint32_t alg, flags;
        uint32_t rc, algId, spec, bits;
        int sm2;
    } rows[] = {
        {"AT_SIGNATURE default", 2, 0, kCspOk, kAlgRsaSign, 2, 1024, 0},
        {"AT_KEYEXCHANGE default", 1, 0, kCspOk, kAlgRsaKeyx, 1, 1024, 0},
        {"RSA sign 1024", kAlgRsaSign, 0x04000000, kCspOk, kAlgRsaSign, 2, 1024, 0},
        {"AT_SIGNATURE 2048", 2, 0x08000000, kCspOk, kAlgRsaSign, 2, 2048, 0},
        {"RSA keyx 2048, exportable", kAlgRsaKeyx, 0x08000001, kCspOk, kAlgRsaKeyx, 1, 2048, 0},
        {"1025 bits pass to the card", 2, 0x04010000, kCspOk, kAlgRsaSign, 2, 1025, 0},
        {"3072 bits", 2, 0x0C000000, kCspErrorInvalidParameter, 0, 0, 0, 0},
        {"1023 bits", 2, 0x03FF0000, kCspErrorInvalidParameter, 0, 0, 0, 0},
        {"2049 bits", 1, 0x08010000, kCspErrorInvalidParameter, 0, 0, 0, 0},
        {"SM2 sign default", kAlgSm2Sign, 0, kCspOk, kAlgSm2Sign, 2, 256, 1},
        {"SM2 keyx 256", kAlgSm2Keyx, 0x01000000, kCspOk, kAlgSm2Keyx, 1, 256, 1},
        {"SM2 1024", kAlgSm2Keyx, 0x04000000, kCspErrorInvalidParameter, 0, 0, 0, 0},
        {"a session key", kAlgDes, 0, kNteBadAlgid, 0, 0, 0, 0},
        {"a hash", kAlgSha1, 0, kNteBadAlgid, 0, 0, 0, 0},
        {"zero", 0, 0, kNteBadAlgid, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        CspPairRequest req;
        EXPECT_EQ(r.rc, CspPairRequestFor(r.alg, r.flags, &req)) << r.what;
        // Every row not refused with kNteBadAlgid counts as a pair algorithm, including "SM2 1024"
        // and "3072 bits". Those rows fail on their length, not on their ALG_ID.
        EXPECT_EQ(r.rc != kNteBadAlgid ? 1 : 0, CspIsPairGenAlg(r.alg)) << r.what;
        // A failing call's request is left unchecked, so only successful rows compare its fields.
        if (r.rc != kCspOk) {
            continue;
        }
        EXPECT_EQ(r.algId, req.algId) << r.what;
        EXPECT_EQ(r.spec, req.spec) << r.what;
        EXPECT_EQ(r.bits, req.bits) << r.what;
        EXPECT_EQ(r.sm2, req.sm2) << r.what;
    }
    // A null output pointer must give a parameter error rather than be written through.
    EXPECT_EQ(kCspErrorInvalidParameter, CspPairRequestFor(2, 0, nullptr));
}

// The RSAPublicKey DER of an OpenSSL key: what a certificate's BIT STRING holds.
Bytes RsaKeyBits(EVP_PKEY* pkey) {
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(pkey, &der);
    // i2d_PublicKey returns a negative length on failure. Clamping it to 0 yields an empty vector
    // instead of a range whose end lies before its begin.
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

TEST(CspKeyPair, RsaModulusMatch) {
    for (int bits : {1024, 2048}) {
        OsslRsa key(bits);
        OsslRsa other(bits);
        Bytes der = RsaKeyBits(key.pkey);
        const uint8_t* n = key.pub.modulus;
        uint32_t len = key.pub.modulusBytes;
        EXPECT_EQ(1, CspCertKeyIsRsaModulus(der.data(), (uint32_t)der.size(), n, len)) << bits;
        // A second key of the same size shares the DER layout but not the modulus, so only the
        // modulus comparison can reject it.
        EXPECT_EQ(0, CspCertKeyIsRsaModulus(der.data(), (uint32_t)der.size(), other.pub.modulus, len)) << bits;
        // A shorter modulus claim, a changed byte, and every truncation fail.
        EXPECT_EQ(0, CspCertKeyIsRsaModulus(der.data(), (uint32_t)der.size(), n + 1, len - 1)) << bits;
        Bytes changed = der;
        // The middle byte of the DER lies inside the modulus for both 1024- and 2048-bit keys.
        // Flipping its low bit makes the parsed value differ from n.
        changed[der.size() / 2] ^= 1;
        EXPECT_EQ(0, CspCertKeyIsRsaModulus(changed.data(), (uint32_t)changed.size(), n, len)) << bits;
        // Every strict prefix must fail, down to the empty input at cut 0. ASSERT stops at the
        // first one that passes.
        for (size_t cut = 0; cut < der.size(); ++cut) {
            Bytes part(der.begin(), der.begin() + cut);
            ASSERT_EQ(0, CspCertKeyIsRsaModulus(part.data(), (uint32_t)part.size(), n, len)) << cut;
        }
        // Trailing bytes after the sequence are not the key.
        Bytes longer = der;
        longer.push_back(0);
        EXPECT_EQ(0, CspCertKeyIsRsaModulus(longer.data(), (uint32_t)longer.size(), n, len)) << bits;
    }
    // A SEQUENCE whose long-form length claims far more bytes than the nine given must be refused,
    // not read past its end.
    const uint8_t lying[] = {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x02, 0x01, 0x01};
    const uint8_t one = 1;
    EXPECT_EQ(0, CspCertKeyIsRsaModulus(lying, sizeof lying, &one, 1));
    // A null buffer of length zero is refused the same way.
    EXPECT_EQ(0, CspCertKeyIsRsaModulus(nullptr, 0, &one, 1));
}

TEST(CspKeyPair, Sm2PointMatch) {
    // Each run generates a fresh SM2 key, so the match is tested against a point this code did not
    // choose.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(key, nullptr);
    // 65 bytes hold an uncompressed point: a 0x04 prefix, then 32 bytes of x and 32 of y, at
    // offsets 1 and 33.
    Bytes point(65);
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                                 point.size(), &len));
    ASSERT_EQ(65u, len);
    const uint8_t* x = point.data() + 1;
    const uint8_t* y = point.data() + 33;
    EXPECT_EQ(1, CspCertKeyIsSm2Point(point.data(), 65, x, y));
    Bytes y2(y, y + 32);
    y2[31] ^= 1;
    EXPECT_EQ(0, CspCertKeyIsSm2Point(point.data(), 65, x, y2.data())) << "y counts as well as x";
    // Length 64 drops y's last byte and is refused.
    EXPECT_EQ(0, CspCertKeyIsSm2Point(point.data(), 64, x, y));
    Bytes compressed = point;
    // With the prefix set to 0x02, the encoding no longer marks an uncompressed point. It is
    // refused even though x and y are unchanged.
    compressed[0] = 0x02;
    EXPECT_EQ(0, CspCertKeyIsSm2Point(compressed.data(), 65, x, y));
    EVP_PKEY_free(key);
}

}  // namespace
