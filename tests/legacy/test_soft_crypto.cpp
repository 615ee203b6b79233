// Software crypto contexts: known answers (FIPS 81, SP 800-67, FIPS 180,
// RFC 1321, RFC 2202), OpenSSL and the algorithm library as oracles, RSA
// against OpenSSL, and the padding schemes as one table.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <string.h>

#include <string>
#include <vector>

#include "libs/alg/des.h"
#include "legacy/p11/soft_crypto.h"
#include "tests/alg/alg_test_util.h"

using algtest::Bytes;
using algtest::FromHex;
using algtest::Hex;

namespace {

// Owns one context for a scope. Creation is expected to succeed, and the destructor frees the
// context even after a failed assertion.
struct Ctx {
    SoftCryptoContext* c = nullptr;
    Ctx() { EXPECT_EQ(kSoftOk, SoftCryptoCreate(&c)); }
    ~Ctx() { SoftCryptoFree(c); }
};

// One-shot cipher without padding. The IV length is always passed as 8, and an empty iv becomes
// nullptr, as the ECB vectors need. n is both the input length and the output capacity, both
// in.size(). out keeps that size even if n changes.
Bytes Raw(bool encrypt, uint32_t alg, uint32_t mode, const Bytes& key, const Bytes& iv, const Bytes& in) {
    Ctx x;
    EXPECT_EQ(kSoftOk, SoftCryptoInit(x.c, alg, mode, 0, 0));
    EXPECT_EQ(kSoftOk, SoftCryptoSetKey(x.c, key.data(), static_cast<uint32_t>(key.size())));
    EXPECT_EQ(kSoftOk, SoftCryptoSetIv(x.c, iv.empty() ? nullptr : iv.data(), 8));
    Bytes out(in.size());
    uint32_t n = static_cast<uint32_t>(out.size());
    uint32_t rv = encrypt ? SoftCryptoRawEncrypt(x.c, out.data(), &n, in.data(), n)
                          : SoftCryptoRawDecrypt(x.c, out.data(), &n, in.data(), n);
    EXPECT_EQ(kSoftOk, rv);
    return out;
}

// All fields are hex text. An empty iv marks an ECB vector.
struct CipherVector {
    const char* name;
    uint32_t alg, mode;
    const char *key, *iv, *plain, *cipher;
};

// Three 8-byte blocks of plaintext, shared by the three FIPS 81 vectors.
const char kNowIs[] = "4e6f77206973207468652074696d6520666f7220616c6c20";

TEST(SoftCrypto, DesAndTripleDesKnownAnswers) {
    const CipherVector v[] = {
        {"FIPS 81 ECB", kSoftAlgDes, kSoftModeEcb, "0123456789abcdef", "", kNowIs,
         "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
        {"FIPS 81 CBC", kSoftAlgDes, kSoftModeCbc, "0123456789abcdef", "1234567890abcdef", kNowIs,
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        {"FIPS 81 OFB", kSoftAlgDes, kSoftModeOfb, "0123456789abcdef", "1234567890abcdef", kNowIs,
         "f3096249c7f46e5135f24a242eeb3d3f3d6d5be3255af8c3"},
        {"SP 800-67 ECB", kSoftAlgDes3, kSoftModeEcb, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
         "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    };
    for (const CipherVector& c : v) {
        SCOPED_TRACE(c.name);
        Bytes key = FromHex(c.key), iv = FromHex(c.iv), plain = FromHex(c.plain);
        // Putting the expected hex through FromHex and Hex brings it into Hex's letter case, so
        // both sides compare as the same text.
        EXPECT_EQ(Hex(FromHex(c.cipher)), Hex(Raw(true, c.alg, c.mode, key, iv, plain)));
        // The round trip deciphers the known ciphertext back to the plaintext.
        EXPECT_EQ(plain, Raw(false, c.alg, c.mode, key, iv, FromHex(c.cipher)));
    }
}

// Every key length and mode against OpenSSL's default provider and, for ECB
// and CBC, the algorithm library's DES.
TEST(SoftCrypto, DesFamilyAgainstOpenSslAndAlgorithmLibrary) {
    // A 24-byte key; each case uses its first keyLength bytes: 8 for single DES, 16 for two-key,
    // 24 for three-key.
    Bytes key = FromHex("0123456789abcdeffedcba987654321089abcdef01234567");
    Bytes iv = FromHex("1122334455667788");
    // 40 bytes is five whole blocks, so the raw calls need no padding.
    Bytes plain(40);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // The first two rows show that kSoftAlgDes with a 16-byte key must match OpenSSL's two-key
    // EDE. The key length, not only the algorithm, selects the variant.
    struct Case {
        uint32_t alg, mode, keyLength;
        const EVP_CIPHER* ossl;
        uint32_t kind;  // algorithm library kind, 0 = none
    } cases[] = {
        {kSoftAlgDes, kSoftModeEcb, 16, EVP_des_ede_ecb(), kKindDes3Two},
        {kSoftAlgDes, kSoftModeCbc, 16, EVP_des_ede_cbc(), kKindDes3Two},
        {kSoftAlgDes3, kSoftModeEcb, 16, EVP_des_ede_ecb(), kKindDes3Two},
        {kSoftAlgDes3, kSoftModeEcb, 24, EVP_des_ede3_ecb(), kKindDes3Three},
        {kSoftAlgDes3, kSoftModeCbc, 24, EVP_des_ede3_cbc(), kKindDes3Three},
        {kSoftAlgDes3, kSoftModeOfb, 24, EVP_des_ede3_ofb(), 0},
        {kSoftAlgDes, kSoftModeEcb, 8, nullptr, kKindDes},
        {kSoftAlgDes, kSoftModeCbc, 8, nullptr, kKindDes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.alg << "/" << c.mode << "/" << c.keyLength);
        Bytes k(key.begin(), key.begin() + c.keyLength);
        Bytes got = Raw(true, c.alg, c.mode, k, iv, plain);
        if (c.ossl != nullptr) {
            // One spare block of room. With padding off, OpenSSL writes exactly 40 bytes, and n
            // trims ref to that.
            Bytes ref(plain.size() + 8);
            EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
            int n = 0;
            EVP_EncryptInit_ex(x, c.ossl, nullptr, k.data(), iv.data());
            EVP_CIPHER_CTX_set_padding(x, 0);
            EVP_EncryptUpdate(x, ref.data(), &n, plain.data(), static_cast<int>(plain.size()));
            EVP_CIPHER_CTX_free(x);
            ref.resize(static_cast<size_t>(n));
            EXPECT_EQ(Hex(ref), Hex(got));
        }
        if (c.kind != 0) {
            Bytes ref(plain.size());
            uint32_t n = 0;
            // The second-to-last argument is 1 for CBC and 0 otherwise. DesCipher must return 1.
            ASSERT_EQ(1u, DesCipher(k.data(), c.kind, iv.data(), plain.data(), static_cast<uint32_t>(plain.size()),
                                    ref.data(), &n, c.mode == kSoftModeCbc ? 1 : 0, 0));
            EXPECT_EQ(Hex(ref), Hex(got));
        }
    }
    // Multi-part encipher with the final PKCS#5 block, then decipher.
    Ctx e;
    ASSERT_EQ(kSoftOk, SoftCryptoInit(e.c, kSoftAlgDes3, kSoftModeCbc, 0, 0));
    ASSERT_EQ(kSoftOk, SoftCryptoSetKey(e.c, key.data(), 24));
    ASSERT_EQ(kSoftOk, SoftCryptoSetIv(e.c, iv.data(), 8));
    Bytes ct(64);
    uint32_t a = 64, b = 0;
    // The first part is 13 bytes with kSoftMoreData. a comes back as the bytes produced so far,
    // and the final part gets the remaining 27 bytes and what is left of the buffer. Since 40 is a
    // multiple of 8, PKCS#5 adds a whole block: 40 + 8 = 48.
    ASSERT_EQ(kSoftOk, SoftCryptoEncrypt(e.c, ct.data(), &a, plain.data(), 13, kSoftMoreData));
    b = static_cast<uint32_t>(ct.size()) - a;
    ASSERT_EQ(kSoftOk, SoftCryptoEncrypt(e.c, ct.data() + a, &b, plain.data() + 13, 27, 0));
    ct.resize(a + b);
    EXPECT_EQ(48u, ct.size());
    // Init, key and IV are set again so the context starts deciphering from the same IV.
    ASSERT_EQ(kSoftOk, SoftCryptoInit(e.c, kSoftAlgDes3, kSoftModeCbc, 0, 0));
    ASSERT_EQ(kSoftOk, SoftCryptoSetKey(e.c, key.data(), 24));
    ASSERT_EQ(kSoftOk, SoftCryptoSetIv(e.c, iv.data(), 8));
    uint32_t n = 0;
    // A null output asks only for the size. It reports 48, the input length. The real decipher
    // then sets n to the length after the padding is removed, which is 40.
    ASSERT_EQ(kSoftOk, SoftCryptoDecrypt(e.c, nullptr, &n, ct.data(), 48, 0));
    EXPECT_EQ(48u, n);
    Bytes pt(48);
    ASSERT_EQ(kSoftOk, SoftCryptoDecrypt(e.c, pt.data(), &n, ct.data(), 48, 0));
    EXPECT_EQ(plain, Bytes(pt.begin(), pt.begin() + n));
    // A corrupted last block fails the padding check instead of decrypting.
    ct[47] ^= 0x01;
    n = 48;
    EXPECT_EQ(kSoftPaddingCheck, SoftCryptoDecrypt(e.c, pt.data(), &n, ct.data(), 48, 0));
}

TEST(SoftCrypto, InitAndKeyRefusals) {
    Ctx x;
    uint8_t key[24] = {};
    // SetKey before any Init is refused. Init then rejects a bad mode in either of its second and
    // third arguments, padding 9 for DES, algorithm 17, and MD2.
    EXPECT_EQ(kSoftNotInitialised, SoftCryptoSetKey(x.c, key, 8));
    EXPECT_EQ(kSoftBadMode, SoftCryptoInit(x.c, kSoftAlgDes, 1, 0, 0));
    EXPECT_EQ(kSoftBadMode, SoftCryptoInit(x.c, kSoftAlgDes, 0, 1, 0));
    EXPECT_EQ(kSoftPaddingRefused, SoftCryptoInit(x.c, kSoftAlgDes, 0, 0, 9));
    EXPECT_EQ(kSoftBadAlgorithm, SoftCryptoInit(x.c, 17, 0, 0, 0));
    EXPECT_EQ(kSoftBadAlgorithm, SoftCryptoInit(x.c, kSoftAlgMd2, 0, 0, 0));
    ASSERT_EQ(kSoftOk, SoftCryptoInit(x.c, kSoftAlgDes, kSoftModeEcb, 0, 0));
    // Once initialised for DES ECB, the context refuses a null key, a 12-byte key, a 7-byte IV,
    // and enciphering before a key is set.
    EXPECT_EQ(kSoftBadPadding, SoftCryptoSetKey(x.c, nullptr, 8));
    EXPECT_EQ(kSoftBadKeyLength, SoftCryptoSetKey(x.c, key, 12));
    EXPECT_EQ(kSoftBadIv, SoftCryptoSetIv(x.c, key, 7));
    uint32_t n = 8;
    EXPECT_EQ(kSoftNoKey, SoftCryptoEncrypt(x.c, key, &n, key, 8, 0));
    // kSoftAlgKeyOnly accepts a 16-byte key but not a 24-byte one, and refuses raw enciphering.
    // Freeing a null context reports kSoftNoContext.
    ASSERT_EQ(kSoftOk, SoftCryptoInit(x.c, kSoftAlgKeyOnly, 0, 0, 0));
    EXPECT_EQ(kSoftBadKeyLength, SoftCryptoSetKey(x.c, key, 24));
    ASSERT_EQ(kSoftOk, SoftCryptoSetKey(x.c, key, 16));
    EXPECT_EQ(kSoftBadAlgorithm, SoftCryptoRawEncrypt(x.c, key, &n, key, 8));
    EXPECT_EQ(kSoftNoContext, SoftCryptoFree(nullptr));
}

// alg picks the digest or HMAC. For HMAC, mode names the inner hash, and key is used only for
// HMAC.
struct DigestVector {
    uint32_t alg, mode;
    std::string key, data;
    const char* digest;
};

TEST(SoftCrypto, DigestsAndHmacKnownAnswers) {
    const std::string longKey(80, '\xaa');
    // The RFC 2202 HMAC-MD5 vector runs with mode 0, so mode 0 must give HMAC-MD5.
    const DigestVector v[] = {
        {kSoftAlgSha1, 0, "", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {kSoftAlgMd5, 0, "", "abc", "900150983CD24FB0D6963F7D28E17F72"},
        {kSoftAlgMd5, 0, "", "", "D41D8CD98F00B204E9800998ECF8427E"},
        {kSoftAlgHmac, kSoftAlgSha1, std::string(20, '\x0b'), "Hi There", "B617318655057264E28BC0B6FB378C8EF146BE00"},
        {kSoftAlgHmac, 0, std::string(16, '\x0b'), "Hi There", "9294727A3638BB1C13F48EF8158BFC9D"},
        {kSoftAlgHmac, kSoftAlgMd5, "Jefe", "what do ya want for nothing?", "750C783E6AB0B503EAA86E310A5DB738"},
        {kSoftAlgHmac, kSoftAlgSha1, longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
         "AA4AE5E15272D00E95705637CE8A3B55ED402112"},
        {kSoftAlgHmac, kSoftAlgMd5, longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
         "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD"},
    };
    for (const DigestVector& d : v) {
        SCOPED_TRACE(d.digest);
        Ctx x;
        ASSERT_EQ(kSoftOk, SoftCryptoInit(x.c, d.alg, d.mode, 0, 0));
        if (d.alg == kSoftAlgHmac) {
            ASSERT_EQ(kSoftOk, SoftCryptoSetKey(x.c, reinterpret_cast<const uint8_t*>(d.key.data()),
                                                static_cast<uint32_t>(d.key.size())));
        }
        uint32_t n = 0;
        // A null output only reports the digest length: 20 for SHA-1 and 16 for MD5, which is half
        // the hex text.
        ASSERT_EQ(kSoftOk, SoftCryptoDigest(x.c, nullptr, &n, nullptr, 0, 0));
        EXPECT_EQ(strlen(d.digest) / 2, n);
        // Twice, in two parts, to see the restart after a last part.
        for (int round = 0; round < 2; ++round) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(d.data.data());
            // half rounds down; for "abc" the parts are 1 and 2 bytes, and for empty data both
            // parts are 0.
            uint32_t half = static_cast<uint32_t>(d.data.size() / 2);
            Bytes out(32);
            uint32_t m = 32;
            ASSERT_EQ(kSoftOk, SoftCryptoDigest(x.c, out.data(), &m, p, half, kSoftMoreData));
            // m is reset to the full capacity before the last part, since the first call may have
            // changed it.
            m = 32;
            ASSERT_EQ(kSoftOk, SoftCryptoDigest(x.c, out.data(), &m, p + half,
                                                static_cast<uint32_t>(d.data.size()) - half, 0));
            out.resize(m);
            EXPECT_EQ(d.digest, Hex(out));
        }
        Bytes small(4);
        n = 4;
        // Four bytes is smaller than any digest here, so the context must report
        // kSoftOutputTooSmall.
        EXPECT_EQ(kSoftOutputTooSmall, SoftCryptoDigest(x.c, small.data(), &n, nullptr, 0, 0));
    }
    // A key far beyond any fixed key area, against OpenSSL's HMAC.
    Bytes big(5000);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i);
    }
    Ctx x;
    ASSERT_EQ(kSoftOk, SoftCryptoInit(x.c, kSoftAlgHmac, kSoftAlgSha1, 0, 0));
    ASSERT_EQ(kSoftOk, SoftCryptoSetKey(x.c, big.data(), static_cast<uint32_t>(big.size())));
    Bytes out(20);
    uint32_t n = 20;
    ASSERT_EQ(kSoftOk, SoftCryptoDigest(x.c, out.data(), &n, big.data(), 100, 0));
    Bytes ref(20);
    unsigned int rn = 0;
    HMAC(EVP_sha1(), big.data(), static_cast<int>(big.size()), big.data(), 100, ref.data(), &rn);
    EXPECT_EQ(Hex(ref), Hex(out));
}

// Builds the two blobs SoftCryptoSetKey and RsaFrom*Blob read. The public blob has fixed leading
// bytes, k in little-endian, e in 3 bytes, then n in k bytes; for 1024 bits, k = 128 is stored as
// 0x80, 0x00. The private blob has a two-byte header, five little-endian half lengths, then p, q,
// dp, dq and qinv, each padded to half bytes.
struct RsaFixture {
    EVP_PKEY* key = nullptr;
    Bytes pub, priv;
    uint32_t k = 0;
    explicit RsaFixture(int bits) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
        k = static_cast<uint32_t>(bits / 8);
        uint32_t half = k / 2;
        // BN_bn2binpad left-pads each value with zeros to the given width. Three bytes holds
        // OpenSSL's default exponent, 65537.
        auto get = [&](const char* name, uint32_t width) {
            BIGNUM* b = nullptr;
            EVP_PKEY_get_bn_param(key, name, &b);
            Bytes v(width);
            BN_bn2binpad(b, v.data(), static_cast<int>(width));
            BN_free(b);
            return v;
        };
        Bytes n = get("n", k), e = get("e", 3);
        pub = {0xC0, 0x82, 3, 0, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)};
        pub.insert(pub.end(), e.begin(), e.end());
        pub.insert(pub.end(), n.begin(), n.end());
        priv = {0xC0, 0x05};
        for (int i = 0; i < 5; ++i) {
            priv.push_back(static_cast<uint8_t>(half));
            priv.push_back(static_cast<uint8_t>(half >> 8));
        }
        for (const char* name : {"rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"}) {
            Bytes part = get(name, half);
            priv.insert(priv.end(), part.begin(), part.end());
        }
    }
    ~RsaFixture() { EVP_PKEY_free(key); }
    // OpenSSL's raw operation (no padding).
    Bytes Ossl(bool encrypt, const Bytes& in) {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
        size_t n = k;
        Bytes out(k);
        if (encrypt) {
            EVP_PKEY_encrypt_init(c);
            EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
            EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size());
        } else {
            EVP_PKEY_decrypt_init(c);
            EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
            EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size());
        }
        EVP_PKEY_CTX_free(c);
        return out;
    }
};

TEST(SoftCrypto, RsaAgainstOpenSsl) {
    for (int bits : {512, 1024, 2048}) {
        SCOPED_TRACE(bits);
        RsaFixture f(bits);
        Bytes msg = {'s', 'o', 'f', 't'};
        // Public encipher with type-2 padding, private decipher.
        Ctx pub, priv;
        // Init with mode 3 and padding 10 enciphers with the public key; mode 0 with padding 10
        // deciphers with the private key. The null-output query must report k.
        ASSERT_EQ(kSoftOk, SoftCryptoInit(pub.c, kSoftAlgRsa, 3, 0, 10));
        ASSERT_EQ(kSoftOk, SoftCryptoSetKey(pub.c, f.pub.data(), static_cast<uint32_t>(f.pub.size())));
        ASSERT_EQ(kSoftOk, SoftCryptoInit(priv.c, kSoftAlgRsa, 0, 0, 10));
        ASSERT_EQ(kSoftOk, SoftCryptoSetKey(priv.c, f.priv.data(), static_cast<uint32_t>(f.priv.size())));
        uint32_t n = 0;
        ASSERT_EQ(kSoftOk, SoftCryptoEncrypt(pub.c, nullptr, &n, msg.data(), 4, 0));
        EXPECT_EQ(f.k, n);
        Bytes ct(f.k);
        ASSERT_EQ(kSoftOk, SoftCryptoEncrypt(pub.c, ct.data(), &n, msg.data(), 4, 0));
        // Deciphering with OpenSSL's raw private operation exposes the padded block, which must
        // begin 00 02.
        Bytes block = f.Ossl(false, ct);  // OpenSSL's private operation
        EXPECT_EQ(0x00, block[0]);
        EXPECT_EQ(0x02, block[1]);
        Bytes pt(f.k);
        n = f.k;
        ASSERT_EQ(kSoftOk, SoftCryptoDecrypt(priv.c, pt.data(), &n, ct.data(), f.k, 0));
        EXPECT_EQ(msg, Bytes(pt.begin(), pt.begin() + n));
        // Raw private (CRT without e) and public operations equal OpenSSL's.
        Bytes x(f.k, 0x33);
        // A leading zero byte keeps x below the modulus, so the raw operations on it are well
        // defined.
        x[0] = 0;
        SoftRsaKey* sk = nullptr;
        ASSERT_EQ(kSoftOk, RsaFromPrivateBlob(f.priv.data(), static_cast<uint32_t>(f.priv.size()), &sk));
        Bytes y(f.k);
        ASSERT_EQ(kSoftOk, SoftRsaRaw(sk, x.data(), f.k, y.data()));
        EXPECT_EQ(Hex(f.Ossl(false, x)), Hex(y));
        SoftRsaFree(sk);
        // Verify needs signature and data of the modulus length.
        ASSERT_EQ(kSoftOk, SoftCryptoInit(pub.c, kSoftAlgRsa, 4, 0, 0));
        ASSERT_EQ(kSoftOk, SoftCryptoSetKey(pub.c, f.pub.data(), static_cast<uint32_t>(f.pub.size())));
        EXPECT_EQ(kSoftOk, SoftCryptoVerify(pub.c, y.data(), f.k, x.data(), f.k, 0));
        EXPECT_EQ(kSoftBadInputLength, SoftCryptoVerify(pub.c, y.data(), f.k - 1, x.data(), f.k, 0));
        EXPECT_EQ(kSoftBadInputLength, SoftCryptoVerify(pub.c, y.data(), f.k, x.data() + 1, f.k - 1, 0));
        x[f.k - 1] ^= 1;
        EXPECT_EQ(kSoftSignatureMismatch, SoftCryptoVerify(pub.c, y.data(), f.k, x.data(), f.k, 0));
    }
    // Record refusals.
    RsaFixture f(512);
    SoftRsaKey* k = nullptr;
    Bytes bad = f.priv;
    // Blob refusals: a changed header byte, a private blob one byte short, a public length byte of
    // 100, and a public blob cut to 40 bytes. After that, mode 6 rejects the public key as an
    // argument, and mode 1 rejects its header.
    bad[1] = 0x82;
    EXPECT_EQ(kSoftBadKeyHeader, RsaFromPrivateBlob(bad.data(), static_cast<uint32_t>(bad.size()), &k));
    EXPECT_EQ(kSoftBadKeyLength, RsaFromPrivateBlob(f.priv.data(), static_cast<uint32_t>(f.priv.size()) - 1, &k));
    bad = f.pub;
    bad[4] = 100;
    EXPECT_EQ(kSoftKeySizeUnsupported, RsaFromPublicBlob(bad.data(), static_cast<uint32_t>(bad.size()), &k));
    EXPECT_EQ(kSoftBadKeyLength, RsaFromPublicBlob(f.pub.data(), 40, &k));
    Ctx x;
    ASSERT_EQ(kSoftOk, SoftCryptoInit(x.c, kSoftAlgRsa, 6, 0, 0));
    EXPECT_EQ(kSoftBadArgument, SoftCryptoSetKey(x.c, f.pub.data(), static_cast<uint32_t>(f.pub.size())));
    ASSERT_EQ(kSoftOk, SoftCryptoInit(x.c, kSoftAlgRsa, 1, 0, 0));
    EXPECT_EQ(kSoftBadKeyHeader, SoftCryptoSetKey(x.c, f.pub.data(), static_cast<uint32_t>(f.pub.size())));
}

// k is the block length the padding works to.
struct PadCase {
    uint32_t mode, k;
    const char *in, *padded;   // padded "" = the add is refused with addRv
    uint32_t addRv;
};

TEST(SoftCrypto, PaddingTable) {
    // Examples from the rows: mode 6 pads "0102" with six 06 bytes and adds a full block of 08 to
    // a full block. Mode 2 adds 80 then zeros, with an extra block for full input; mode 5 adds
    // none. Mode 8 pads zeros on the left. Mode 15 only accepts whole blocks. Mode 9 refuses 6
    // bytes in 16, because 10 bytes are not enough room for its 00 01, at least eight FF and the
    // 00.
    const PadCase cases[] = {
        {1, 8, "0102", "0102000000000000", 0},
        {1, 8, "0102030405060708", "0102030405060708", 0},
        {2, 8, "0102", "0102800000000000", 0},
        {2, 8, "0102030405060708", "01020304050607088000000000000000", 0},
        {5, 8, "0102", "0102800000000000", 0},
        {5, 8, "0102030405060708", "0102030405060708", 0},
        {6, 8, "0102", "0102060606060606", 0},
        {6, 8, "01020304050607080102030405060708", "010203040506070801020304050607080808080808080808", 0},
        {8, 8, "0102", "0000000000000102", 0},
        {8, 4, "0102030405", "", kSoftDataTooLong},
        {9, 16, "0102", "0001ffffffffffffffffffffff000102", 0},
        {9, 16, "010203040506", "", kSoftDataTooLong},
        {15, 8, "0102030405060708", "0102030405060708", 0},
        {15, 8, "0102", "", kSoftBadInputLength},
        {3, 8, "0102", "", kSoftBadPadding},
        {4, 8, "0102", "", kSoftBadPadding},
        {7, 8, "0102", "", kSoftBadPadding},
        {6, 3, "0102", "", kSoftBadPadding},
    };
    for (const PadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " in " << c.in);
        Bytes in = FromHex(c.in);
        uint32_t n = 0;
        // With a null output, the call returns the padded length in n, or the refusal code the row
        // expects.
        uint32_t rv = Pkcs1PadAdd(nullptr, nullptr, &n, in.data(), static_cast<uint32_t>(in.size()), c.k, c.mode);
        EXPECT_EQ(c.addRv, rv);
        if (rv != kSoftOk) {
            continue;
        }
        Bytes out(n);
        ASSERT_EQ(kSoftOk, Pkcs1PadAdd(nullptr, out.data(), &n, in.data(), static_cast<uint32_t>(in.size()), c.k,
                                       c.mode));
        // Lowered to match the table's lower-case hex.
        std::string h = Hex(out);
        for (char& ch : h) {
            ch = static_cast<char>(tolower(ch));
        }
        EXPECT_EQ(c.padded, h);
        Bytes back(out.size());
        uint32_t m = static_cast<uint32_t>(back.size());
        ASSERT_EQ(kSoftOk, Pkcs1PadCheck(back.data(), &m, out.data(), n, c.k, c.mode));
        // For mode 8, the check hands back the whole padded block unchanged; for every other mode,
        // it hands back the original input.
        Bytes expect = c.mode == 8 ? out : in;
        EXPECT_EQ(Hex(expect), Hex(Bytes(back.begin(), back.begin() + m)));
        if (m > 0) {
            // A capacity one byte short must be refused, and small must then hold the length
            // actually needed.
            uint32_t small = m - 1;
            EXPECT_EQ(kSoftOutputTooSmall, Pkcs1PadCheck(back.data(), &small, out.data(), n, c.k, c.mode));
            EXPECT_EQ(m, small);
        }
    }
    // Type 2: random bytes never zero, separator after at least 8.
    for (int round = 0; round < 50; ++round) {
        Bytes in(5, 0x42), out(64);
        uint32_t n = 64;
        ASSERT_EQ(kSoftOk, Pkcs1PadAdd(nullptr, out.data(), &n, in.data(), 5, 64, 10));
        EXPECT_EQ(0, out[0]);
        EXPECT_EQ(2, out[1]);
        for (int i = 2; i < 64 - 6; ++i) {
            ASSERT_NE(0, out[i]) << i;
        }
        EXPECT_EQ(0, out[64 - 6]);
    }
    // Check refusals.
    const struct {
        uint32_t mode, k;
        const char* in;
    } refused[] = {
        {6, 8, "0102030405060700"}, {6, 8, "0102030405060709"}, {6, 8, "0102030405060203"}, {6, 8, ""},
        {2, 8, "0102030405060708"}, {6, 8, "010203"},           {9, 16, "0002ffffffffffffffffffffff000102"},
        {9, 16, "0001ffffffffffffffffffffffff0102"}, {10, 16, "0002010203000405060708090a0b0c0d"},
        {8, 8, "01020304050607080102030405060708"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.in);
        // The output gets one byte more than the input, so each refusal comes from the padding
        // check and not from a lack of room.
        Bytes in = FromHex(r.in), out(in.size() + 1);
        uint32_t n = static_cast<uint32_t>(out.size());
        EXPECT_EQ(kSoftPaddingCheck, Pkcs1PadCheck(out.data(), &n, in.data(), static_cast<uint32_t>(in.size()), r.k,
                                                   r.mode));
    }
}

}  // namespace
