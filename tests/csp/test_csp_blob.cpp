// The provider's key blobs: OpenSSL's own CryptoAPI blobs parse, ours parse
// in OpenSSL, wrapped keys cross in both directions, and every malformed
// blob of the bad-input table gets its code without a read past its end
// (the sanitizers watch).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "libs/alg/alg_lib.h"
#include "libs/alg/der.h"
#include "ii/csp/csp_blob.h"
#include "tests/csp/csp_pure_test_util.h"

namespace {

using csptest::Bytes;
using csptest::Cat;
using csptest::Hex;
using csptest::OsslRsa;
using csptest::Reversed;

// Each test runs between AlgLibInit, which must return 0 or the test stops with a fatal failure,
// and AlgLibFinal, so the blob functions always find the algorithm library initialised.
class CspBlob : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0u, AlgLibInit()); }
    void TearDown() override { AlgLibFinal(); }
};

// Little-endian, the byte order of every multi-byte field in these blobs: 0x00401000 gives 00 10
// 40 00.
Bytes Le32(uint32_t v) {
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

// The eight-byte blob header: type, version 2, the 16-bit reserved word low byte first, then the
// algorithm id. The bad-input table edits it in place: the version at offset 1, the reserved word
// at offset 2, the algorithm at offset 4.
Bytes Header(uint8_t type, uint32_t alg, uint16_t reserved = 0) {
    return Cat({type, 2, (uint8_t)reserved, (uint8_t)(reserved >> 8)}, Le32(alg));
}

// Works on a copy and leaves the caller's blob unchanged; off + 4 must lie within b, since
// std::copy writes there without a bounds check. Set32(pub, 12, 1023), for example, rewrites the
// bit length of an RSA public blob.
Bytes Set32(Bytes b, size_t off, uint32_t v) {
    Bytes le = Le32(v);
    std::copy(le.begin(), le.end(), b.begin() + off);
    return b;
}

// A copy with one byte replaced; off must be inside b.
Bytes SetByte(Bytes b, size_t off, uint8_t v) {
    b[off] = v;
    return b;
}

// A copy without its last n bytes; n must not exceed the size, or the size_t subtraction wraps
// around before the resize.
Bytes Cut(Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}

// A copy with n zero bytes appended, for cases of a blob longer than its fields claim.
Bytes Grow(Bytes b, size_t n) {
    b.resize(b.size() + n, 0);
    return b;
}

// An SM2 key of OpenSSL's: x and y big-endian.
struct OsslSm2Point {
    Bytes x, y;
    // OpenSSL's public key octet string is 65 bytes, 04 || x || y, so x is bytes 1 to 32 and y is
    // bytes 33 to 64. Each object holds the point of a freshly generated key, and the key itself
    // is freed at once.
    OsslSm2Point() {
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        uint8_t pub[65];
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &len);
        x.assign(pub + 1, pub + 33);
        y.assign(pub + 33, pub + 65);
        EVP_PKEY_free(k);
    }
};

// The 140-byte SM2 public blob the provider is expected to build: the header (8), the bit length
// 256 (4), then x and y each reversed into little-endian and padded with 32 zero bytes to 64. That
// gives 8 + 4 + 64 + 64 = 140, with x's least significant byte at offset 12.
Bytes Sm2Blob(const Bytes& x, const Bytes& y, uint32_t alg = kAlgSm2Sign) {
    Bytes fx = Cat(Reversed(x), Bytes(32, 0));
    Bytes fy = Cat(Reversed(y), Bytes(32, 0));
    return Cat(Cat(Cat(Header(6, alg), Le32(256)), fx), fy);
}

// DER tag-length-value through the library's DerEncode, into a buffer 8 bytes larger than the
// value for the tag and length, cut to the length it returns. Der(2, {1}) is three bytes, which
// the "version 2" package case relies on when it drops the first three bytes of body.
Bytes Der(uint8_t tag, const Bytes& v) {
    Bytes out(v.size() + 8);
    uint32_t n = DerEncode(tag, v.data(), (uint32_t)v.size(), out.data(), (uint32_t)out.size());
    out.resize(n);
    return out;
}

// The key package CspParseRsaKeyPackage accepts: a SEQUENCE of INTEGER 1, two tag-6 elements
// holding csptest::Text of the two dotted strings, and two OCTET STRINGs, the wrapped key followed
// by the wrapped private key.
Bytes Package(const Bytes& wrappedKey, const Bytes& wrappedPriv) {
    Bytes body = Cat(Cat(Cat(Der(2, {1}), Der(6, csptest::Text("1.2.840.113549.1.1.1"))),
                         Der(6, csptest::Text("1.3.6.1.4.1.4929.1.7"))),
                     Cat(Der(4, wrappedKey), Der(4, wrappedPriv)));
    return Der(0x30, body);
}

// For both sizes, OpenSSL's public blob must parse into an RSA key exchange key with exponent
// 65537 and the same modulus bytes. Our rebuilt blob must equal OpenSSL's byte for byte and read
// back in OpenSSL as the same key.
TEST_F(CspBlob, RsaPublicBlobsOfOpenSslParseAndOursParseInOpenSsl) {
    for (int bits : {1024, 2048}) {
        OsslRsa rsa(bits);
        Bytes theirs = rsa.MsBlob(false);
        // 8 header bytes, 12 for the magic, bit length and exponent, then the modulus: 148 bytes
        // at 1024 bits, 276 at 2048.
        ASSERT_EQ(20u + bits / 8, theirs.size());
        CspPublicKey key;
        ASSERT_EQ(kCspOk, CspParsePublicKeyBlob(theirs.data(), (uint32_t)theirs.size(), &key)) << bits;
        EXPECT_EQ(0, key.sm2);
        EXPECT_EQ(kAlgRsaKeyx, key.algId);
        EXPECT_EQ(65537u, key.rsa.exponent);
        EXPECT_EQ(Hex(Bytes(rsa.pub.modulus, rsa.pub.modulus + bits / 8)),
                  Hex(Bytes(key.rsa.modulus, key.rsa.modulus + key.rsa.modulusBytes)));
        // The two-call convention: a null buffer only reports the length, and the second call
        // fills a buffer of that length.
        uint32_t len = 0;
        ASSERT_EQ(kCspOk, CspBuildRsaPublicBlob(kAlgRsaKeyx, &key.rsa, nullptr, &len));
        Bytes ours(len);
        ASSERT_EQ(kCspOk, CspBuildRsaPublicBlob(kAlgRsaKeyx, &key.rsa, ours.data(), &len));
        EXPECT_EQ(Hex(theirs), Hex(ours));
        const unsigned char* p = ours.data();
        EVP_PKEY* back = b2i_PublicKey(&p, (long)ours.size());
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(1, EVP_PKEY_eq(back, rsa.pkey));
        EVP_PKEY_free(back);
        // A buffer one byte short must give kCspErrorMoreData and write the size it needs back to
        // len, which the next check compares with the full blob.
        len = (uint32_t)ours.size() - 1;
        EXPECT_EQ(kCspErrorMoreData, CspBuildRsaPublicBlob(kAlgRsaSign, &key.rsa, ours.data(), &len));
        EXPECT_EQ(ours.size(), len);
        // An SM2 id with an RSA key is refused as kNteBadKey, even with a buffer large enough.
        EXPECT_EQ(kNteBadKey, CspBuildRsaPublicBlob(kAlgSm2Sign, &key.rsa, ours.data(), &len));
    }
}

// The built SM2 blob must have Sm2Blob's layout, and parsing must give back x and y in big-endian
// and flag the key as SM2. An RSA id with an SM2 point is refused.
TEST_F(CspBlob, Sm2PublicBlobKeepsBothCoordinates) {
    OsslSm2Point pt;
    uint32_t len = 0;
    ASSERT_EQ(kCspOk, CspBuildSm2PublicBlob(kAlgSm2Keyx, pt.x.data(), pt.y.data(), nullptr, &len));
    // 8 + 4 + 64 + 64, the sum worked out at Sm2Blob.
    ASSERT_EQ(140u, len);
    Bytes blob(len);
    ASSERT_EQ(kCspOk, CspBuildSm2PublicBlob(kAlgSm2Keyx, pt.x.data(), pt.y.data(), blob.data(), &len));
    EXPECT_EQ(Hex(Sm2Blob(pt.x, pt.y, kAlgSm2Keyx)), Hex(blob));
    CspPublicKey key;
    ASSERT_EQ(kCspOk, CspParsePublicKeyBlob(blob.data(), len, &key));
    EXPECT_EQ(1, key.sm2);
    EXPECT_EQ(kAlgSm2Keyx, key.algId);
    EXPECT_EQ(Hex(pt.x), Hex(Bytes(key.x, key.x + 32)));
    EXPECT_EQ(Hex(pt.y), Hex(Bytes(key.y, key.y + 32)));
    EXPECT_EQ(kNteBadKey, CspBuildSm2PublicBlob(kAlgRsaKeyx, pt.x.data(), pt.y.data(), blob.data(), &len));
}

// OpenSSL's private blob must parse into the same n, d, factors, exponents and coefficient, and
// our PKCS#1 encoding of the parsed key must be OpenSSL's own.
TEST_F(CspBlob, RsaPrivateBlobsOfOpenSslParseIntoTheirKey) {
    for (int bits : {1024, 2048}) {
        OsslRsa rsa(bits);
        Bytes blob = rsa.MsBlob(true);
        // With k = bits / 8, the blob holds n and d of k bytes each and five values of k / 2: 20 +
        // 4.5k, which is 596 bytes at 1024 bits.
        ASSERT_EQ(20u + 9 * bits / 16, blob.size());
        CspRsaPrivateKey key;
        ASSERT_EQ(kCspOk, CspParseRsaPrivateKeyBlob(blob.data(), (uint32_t)blob.size(), &key)) << bits;
        EXPECT_EQ((uint32_t)bits, key.bits);
        // Each part is compared with OpenSSL's value, padded big-endian to the length the blob
        // gives it, so a leading zero byte of a factor still has to match.
        uint32_t k = bits / 8;
        struct Part {
            const char* name;
            const uint8_t* v;
            uint32_t len;
        } parts[] = {
            {OSSL_PKEY_PARAM_RSA_N, key.n, k},
            {OSSL_PKEY_PARAM_RSA_D, key.d, k},
            {OSSL_PKEY_PARAM_RSA_FACTOR1, key.p, k / 2},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, key.q, k / 2},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, key.dp, k / 2},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, key.dq, k / 2},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.qinv, k / 2},
        };
        // The part's parameter name is printed with any mismatch, so a failing comparison shows
        // which value differs.
        for (const Part& p : parts) {
            EXPECT_EQ(Hex(csptest::BnBytes(rsa.pkey, p.name, p.len)), Hex(Bytes(p.v, p.v + p.len))) << p.name;
        }
        // Our PKCS#1 DER is OpenSSL's.
        uint32_t len = 0;
        // The same two-call sizing as the blob builders, here for the DER of the private key.
        ASSERT_EQ(kCspOk, CspEncodeRsaPrivateKeyDer(&key, nullptr, &len));
        Bytes der(len);
        ASSERT_EQ(kCspOk, CspEncodeRsaPrivateKeyDer(&key, der.data(), &len));
        unsigned char* theirs = nullptr;
        int tl = i2d_PrivateKey(rsa.pkey, &theirs);
        ASSERT_GT(tl, 0);
        EXPECT_EQ(Hex(Bytes(theirs, theirs + tl)), Hex(der));
        OPENSSL_free(theirs);
        // An upper bound on the DER length, checked for both key sizes.
        EXPECT_LE(len, 1300u);
    }
}

// The private key leaves under a 3DES key wrapped by a second RSA key, temp. OpenSSL must recover
// the 3DES key with temp and decipher the key's PKCS#1 DER, exactly as OpenSSL encodes it.
TEST_F(CspBlob, PrivateKeyEnvelopeOpensWithOpenSsl) {
    OsslRsa temp(1024);
    for (int bits : {1024, 2048}) {
        OsslRsa rsa(bits);
        Bytes blob = rsa.MsBlob(true);
        CspRsaPrivateKey key;
        ASSERT_EQ(kCspOk, CspParseRsaPrivateKeyBlob(blob.data(), (uint32_t)blob.size(), &key));
        uint32_t wl = 0, cl = 0;
        // Null outputs only report sizes, as kCspErrorMoreData: the wrapped 3DES key takes one
        // block of temp's 1024-bit modulus (128 bytes), and the ciphertext is whole 8-byte 3DES
        // blocks.
        ASSERT_EQ(kCspErrorMoreData, CspEnvelopePrivateKey(&key, &temp.pub, nullptr, &wl, nullptr, &cl));
        EXPECT_EQ(128u, wl);
        EXPECT_EQ(0u, cl % 8);
        Bytes wrapped(wl), cipher(cl);
        ASSERT_EQ(kCspOk, CspEnvelopePrivateKey(&key, &temp.pub, wrapped.data(), &wl, cipher.data(), &cl));
        // OpenSSL unwraps the 3DES key and deciphers (its padding check is
        // the n bytes of value n).
        Bytes desKey = temp.DecryptPkcs1(wrapped);
        // A three-key 3DES key of 24 bytes, each of which the test requires to be nonzero.
        ASSERT_EQ(24u, desKey.size());
        for (uint8_t b : desKey) {
            EXPECT_NE(0, b);
        }
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        // Room for what EVP_DecryptUpdate may write plus one more block for EVP_DecryptFinal_ex,
        // which then strips the padding.
        Bytes plain(cipher.size() + 8);
        int n1 = 0, n2 = 0;
        ASSERT_EQ(1, EVP_DecryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, desKey.data(), nullptr));
        ASSERT_EQ(1, EVP_DecryptUpdate(c, plain.data(), &n1, cipher.data(), (int)cipher.size()));
        ASSERT_EQ(1, EVP_DecryptFinal_ex(c, plain.data() + n1, &n2));
        EVP_CIPHER_CTX_free(c);
        plain.resize(n1 + n2);
        unsigned char* theirs = nullptr;
        int tl = i2d_PrivateKey(rsa.pkey, &theirs);
        EXPECT_EQ(Hex(Bytes(theirs, theirs + tl)), Hex(plain)) << bits;
        OPENSSL_free(theirs);
        // A wrapped-key buffer of 127 bytes, one short of temp's block, must again be answered
        // with kCspErrorMoreData.
        wl = 127;
        EXPECT_EQ(kCspErrorMoreData, CspEnvelopePrivateKey(&key, &temp.pub, wrapped.data(), &wl, cipher.data(), &cl));
    }
}

// Key bytes 0x10 to 0x27 cross a 1024-bit key in both directions. OpenSSL wraps and we unwrap, we
// wrap and OpenSSL unwraps, and the card's route is padding here and enciphering elsewhere.
TEST_F(CspBlob, SimpleBlobsCrossWithOpenSsl) {
    OsslRsa rsa(1024);
    Bytes key3des(24);
    for (int i = 0; i < 24; i++) {
        key3des[i] = (uint8_t)(0x10 + i);
    }
    // OpenSSL wraps; bytes reversed into the blob; we parse and unwrap the
    // block the card would give back (OpenSSL's raw private operation here).
    Bytes wrapped = rsa.EncryptPkcs1(key3des);
    // A SIMPLEBLOB is the header of type 1, the wrapping key's id and the RSA ciphertext reversed
    // into little-endian, 12 + 128 bytes here.
    Bytes blob = Cat(Cat(Header(1, kAlg3Des), Le32(kAlgRsaKeyx)), Reversed(wrapped));
    CspSimpleBlob sb;
    ASSERT_EQ(kCspOk, CspParseSimpleBlob(blob.data(), (uint32_t)blob.size(), &sb));
    EXPECT_EQ(kAlg3Des, sb.keyAlg);
    EXPECT_EQ(kAlgRsaKeyx, sb.wrapAlg);
    // 128 is the block size of the 1024-bit key the blob is checked against.
    EXPECT_EQ(kCspOk, CspCheckSimpleBlobForKey(&sb, kAlgRsaKeyx, 128));
    // The wrapped bytes reversed back to big-endian go through the raw private operation, giving
    // the padded block, which CspUnwrapSimpleBlobKey then strips down to the key.
    Bytes block = rsa.PrivateRaw(Reversed(Bytes(sb.wrapped, sb.wrapped + sb.wrappedLen)));
    uint8_t key[kCspMaxSessionKeyBytes];
    uint32_t keyLen = 0;
    ASSERT_EQ(kCspOk, CspUnwrapSimpleBlobKey(block.data(), (uint32_t)block.size(), kAlg3Des, key, &keyLen));
    EXPECT_EQ(Hex(key3des), Hex(Bytes(key, key + keyLen)));

    // We wrap in software; OpenSSL unwraps.
    uint32_t len = 0;
    // Built in software with the public half, sized by a first call with a null buffer.
    ASSERT_EQ(kCspOk, CspBuildSimpleBlob(kAlg3Des, kAlgRsaKeyx, key3des.data(), 24, &rsa.pub, nullptr, &len));
    // 12 bytes of header and wrapping id, then the 128-byte ciphertext.
    ASSERT_EQ(140u, len);
    Bytes ours(len);
    ASSERT_EQ(kCspOk, CspBuildSimpleBlob(kAlg3Des, kAlgRsaKeyx, key3des.data(), 24, &rsa.pub, ours.data(), &len));
    // The first 12 bytes are fixed, and the rest, reversed, must decrypt in OpenSSL to the
    // original key.
    EXPECT_EQ(Hex(Cat(Header(1, kAlg3Des), Le32(kAlgRsaKeyx))), Hex(Bytes(ours.begin(), ours.begin() + 12)));
    EXPECT_EQ(Hex(key3des), Hex(rsa.DecryptPkcs1(Reversed(Bytes(ours.begin() + 12, ours.end())))));

    // The card's way: pad, encipher elsewhere, assemble.
    Bytes padded(128);
    // The padded block: 00 02, nonzero filler, a 00 separator, then the key in the last 24 bytes.
    // For 128 bytes that puts the separator at index 103.
    ASSERT_EQ(kCspOk, CspSimpleBlobPadKey(key3des.data(), 24, 128, padded.data()));
    EXPECT_EQ(0, padded[0]);
    EXPECT_EQ(2, padded[1]);
    for (int i = 2; i < 128 - 25; i++) {
        EXPECT_NE(0, padded[i]) << i;
    }
    EXPECT_EQ(0, padded[128 - 25]);
    // 34 bytes leave the key its 24 and the framing its three bytes but only 7 for filler, and
    // that is refused as kCspErrorMoreData. An empty key is kNteBadData instead.
    EXPECT_EQ(kCspErrorMoreData, CspSimpleBlobPadKey(key3des.data(), 24, 34, padded.data()));
    EXPECT_EQ(kNteBadData, CspSimpleBlobPadKey(key3des.data(), 0, 128, padded.data()));
}

// Each session algorithm's key, at the length its setup gives, must build into header type 8, the
// key length and the key, then parse back to the same id and bytes.
TEST_F(CspBlob, PlaintextBlobsRoundTrip) {
    for (uint32_t alg : {kAlgDes, kAlg3Des, kAlg3Des112, kAlgSsf33, kAlgSm4, kAlgRc4}) {
        const CspKeySetup* s = CspFindSessionKeySetup(alg);
        // s is used without a null check, so each algorithm listed here needs a setup.
        Bytes key(s->keyBits / 8, 0x5A);
        uint32_t len = 0;
        ASSERT_EQ(kCspOk, CspBuildPlaintextKeyBlob(alg, key.data(), (uint32_t)key.size(), nullptr, &len));
        Bytes blob(len);
        ASSERT_EQ(kCspOk, CspBuildPlaintextKeyBlob(alg, key.data(), (uint32_t)key.size(), blob.data(), &len));
        // The expected blob for a 24-byte 3DES key is 8 + 4 + 24 = 36 bytes.
        EXPECT_EQ(Hex(Cat(Cat(Header(8, alg), Le32((uint32_t)key.size())), key)), Hex(blob));
        CspPlaintextKey pk;
        ASSERT_EQ(kCspOk, CspParsePlaintextKeyBlob(blob.data(), len, &pk)) << std::hex << alg;
        EXPECT_EQ(alg, pk.algId);
        EXPECT_EQ(Hex(key), Hex(Bytes(pk.key, pk.key + pk.keyLen)));
    }
    Bytes key(33, 1), out(64);
    uint32_t len = (uint32_t)out.size();
    // RC4 keys of 33 bytes and of 0 bytes are refused as kNteBadData, even with a 64-byte buffer.
    // The table puts RC4's accepted range at 5 to 16 bytes.
    EXPECT_EQ(kNteBadData, CspBuildPlaintextKeyBlob(kAlgRc4, key.data(), 33, out.data(), &len));
    EXPECT_EQ(kNteBadData, CspBuildPlaintextKeyBlob(kAlgRc4, key.data(), 0, out.data(), &len));
}

// Enciphered key blobs are PRIVATEKEYBLOBs with the reserved word 1. The RSA form is header,
// record id, key bits, package bits and address, 24 bytes. The SM2 form has no key bits field, 20
// bytes.
TEST_F(CspBlob, EncryptedKeyBlobsAndTheirPackage) {
    // The package size is given in bits: 600 * 8 must parse to dataLen 600.
    Bytes rsa = Cat(Cat(Header(7, kAlgRsaKeyx, 1), Le32(kAlgRsaKeyx)),
                    Cat(Cat(Le32(2048), Le32(600 * 8)), Le32(0x00401000)));
    CspEncryptedKeyBlob eb;
    ASSERT_EQ(kCspOk, CspParseEncryptedKeyBlob(rsa.data(), (uint32_t)rsa.size(), &eb));
    EXPECT_EQ(kAlgRsaKeyx, eb.algId);
    EXPECT_EQ(2048u, eb.keyBits);
    EXPECT_EQ(600u, eb.dataLen);
    EXPECT_EQ(0x00401000u, eb.address);
    // The SM2 record's data bits 140 * 8 become dataLen 140, and its address follows straight
    // after.
    Bytes sm2 = Cat(Cat(Header(7, kAlgSm2Keyx, 1), Le32(kAlgSm2Keyx)), Cat(Le32(140 * 8), Le32(0x12345678)));
    ASSERT_EQ(kCspOk, CspParseEncryptedKeyBlob(sm2.data(), (uint32_t)sm2.size(), &eb));
    EXPECT_EQ(kAlgSm2Keyx, eb.algId);
    EXPECT_EQ(140u, eb.dataLen);
    EXPECT_EQ(0x12345678u, eb.address);

    // Fillers of a wrapped key (128 bytes) and a wrapped private key (700 bytes), which the parser
    // must return as pointers and lengths into the package.
    Bytes wk(128, 0xAB), wp(700, 0xCD);
    Bytes pkg = Package(wk, wp);
    CspRsaKeyPackage kp;
    ASSERT_EQ(kCspOk, CspParseRsaKeyPackage(pkg.data(), (uint32_t)pkg.size(), &kp));
    EXPECT_EQ(Hex(wk), Hex(Bytes(kp.wrappedKey, kp.wrappedKey + kp.wrappedKeyLen)));
    EXPECT_EQ(Hex(wp), Hex(Bytes(kp.wrappedPrivateKey, kp.wrappedPrivateKey + kp.wrappedPrivateKeyLen)));

    // The first three elements on their own, for building packages with too few, too many or wrong
    // elements. "an inner length past the end" claims 4096 bytes (04 82 10 00) with one present,
    // and "over 8 KiB" wraps 8200 bytes.
    Bytes body = Cat(Cat(Der(2, {1}), Der(6, csptest::Text("1.2.840.113549.1.1.1"))),
                     Der(6, csptest::Text("1.3.6.1.4.1.4929.1.7")));
    struct Case {
        const char* what;
        Bytes der;
    } bad[] = {
        {"empty", Bytes()},
        {"a trailing byte", Cat(pkg, Bytes(1, 0))},
        {"cut short", Cut(pkg, 1)},
        {"not a sequence", SetByte(pkg, 0, 0x31)},
        {"version 2", Der(0x30, Cat(Cat(Der(2, {2}), Bytes(body.begin() + 3, body.end())),
                                    Cat(Der(4, wk), Der(4, wp))))},
        {"four elements", Der(0x30, Cat(body, Der(4, wk)))},
        {"six elements", Der(0x30, Cat(Cat(body, Der(4, wk)), Cat(Der(4, wp), Der(4, wp))))},
        {"an empty wrapped key", Der(0x30, Cat(Cat(body, Der(4, {})), Der(4, wp)))},
        {"another algorithm",
         Der(0x30, Cat(Cat(Cat(Der(2, {1}), Der(6, csptest::Text("1.2.840.113549.1.1.5"))),
                           Der(6, csptest::Text("1.3.6.1.4.1.4929.1.7"))),
                       Cat(Der(4, wk), Der(4, wp))))},
        {"a bit string for the key", Der(0x30, Cat(Cat(body, Der(3, wk)), Der(4, wp)))},
        {"an inner length past the end", Der(0x30, Cat(Cat(body, Der(4, wk)), Bytes{0x04, 0x82, 0x10, 0x00, 0x01}))},
        {"a length field of five bytes", Bytes{0x30, 0x85, 0, 0, 0, 0, 1, 0}},
        {"over 8 KiB", Package(wk, Bytes(8200, 1))},
    };
    // Every malformed package gets the same code, kNteBadData, with what naming the failing case.
    for (const Case& c : bad) {
        EXPECT_EQ(kNteBadData, CspParseRsaKeyPackage(c.der.data(), (uint32_t)c.der.size(), &kp)) << c.what;
    }
}

// Every row of the bad-input table.
using Parser = uint32_t (*)(const Bytes&);

// Each wrapper gives one parser the common Parser signature, with its output on the stack, so that
// one table can drive them all and only the return code is compared.
uint32_t ParseHeader(const Bytes& b) {
    CspBlobHeader h;
    return CspParseBlobHeader(b.data(), (uint32_t)b.size(), &h);
}
uint32_t ParsePublic(const Bytes& b) {
    CspPublicKey k;
    return CspParsePublicKeyBlob(b.data(), (uint32_t)b.size(), &k);
}
uint32_t ParseSimple(const Bytes& b) {
    CspSimpleBlob s;
    return CspParseSimpleBlob(b.data(), (uint32_t)b.size(), &s);
}
uint32_t ParsePlain(const Bytes& b) {
    CspPlaintextKey k;
    return CspParsePlaintextKeyBlob(b.data(), (uint32_t)b.size(), &k);
}
uint32_t ParsePrivate(const Bytes& b) {
    CspRsaPrivateKey k;
    return CspParseRsaPrivateKeyBlob(b.data(), (uint32_t)b.size(), &k);
}
uint32_t ParseEncrypted(const Bytes& b) {
    CspEncryptedKeyBlob e;
    return CspParseEncryptedKeyBlob(b.data(), (uint32_t)b.size(), &e);
}

// Each row feeds a whole blob to one parser and expects one code. The RSA public fields sit at
// offset 8 (magic), 12 (bit length), 16 (exponent) and 20 (modulus), and the plaintext key length
// sits at offset 8.
TEST_F(CspBlob, BadInputTable) {
    OsslRsa rsa(1024);
    Bytes pub = rsa.MsBlob(false);
    Bytes priv = rsa.MsBlob(true);
    OsslSm2Point pt;
    Bytes sm2 = Sm2Blob(pt.x, pt.y);
    // Flipping the low bit of byte 12, x's least significant byte, moves the point off the curve,
    // which the parser must refuse.
    Bytes offCurve = SetByte(sm2, 12, sm2[12] ^ 1);
    // The 128 bytes after the header and wrap id are filler, and the parse still succeeds, so
    // SIMPLEBLOB parsing checks the layout and the ids, not the ciphertext.
    Bytes simple = Cat(Cat(Header(1, kAlg3Des), Le32(kAlgRsaKeyx)), Bytes(128, 0x11));
    Bytes plain = Cat(Cat(Header(8, kAlg3Des), Le32(24)), Bytes(24, 0x22));
    // Key bits 1024 at offset 12, package bits 4000 at 16, address at 20: 24 bytes in all. The
    // table accepts up to 8192 * 8 package bits and refuses 8193 * 8.
    Bytes encRsa = Cat(Cat(Header(7, kAlgRsaKeyx, 1), Le32(kAlgRsaKeyx)),
                       Cat(Cat(Le32(1024), Le32(500 * 8)), Le32(0x00401000)));
    // Data bits at 12 and address at 16: 20 bytes. The table accepts 97 to 1024 bytes and refuses
    // 96 and 1025.
    Bytes encSm2 = Cat(Cat(Header(7, kAlgSm2Keyx, 1), Le32(kAlgSm2Keyx)), Cat(Le32(200 * 8), Le32(0x00401000)));
    // A 1024-bit public blob that claims 1032 bits and holds them.
    Bytes pub1032 = Grow(Set32(pub, 12, 1032), 1);
    pub1032.back() = 0x80;
    // The largest key an imported blob may hold, and one byte more.
    Bytes modulus4096(512, 0x5B);
    modulus4096[0] = 0x01;
    modulus4096[511] = 0x80;
    // A hand-built 4096-bit public blob, 8 + 12 + 512 bytes, with exponent 3. This is the largest
    // size the table accepts.
    Bytes pub4096 = Cat(Cat(Cat(Header(6, kAlgRsaSign), Le32(kCspRsaPubMagic)), Cat(Le32(4096), Le32(3))),
                        modulus4096);
    // 513 modulus bytes claiming 4104 bits: one byte past the largest size, and refused.
    Bytes pub4104 = Grow(Set32(pub4096, 12, 4104), 1);
    pub4104.back() = 0x80;

    // what names the row in a failure message, parse picks the entry point, and rc is the code it
    // must return.
    struct Case {
        const char* what;
        Parser parse;
        Bytes blob;
        uint32_t rc;
    } cases[] = {
        // any blob
        {"empty", ParseHeader, Bytes(), kNteBadData},
        {"seven bytes", ParseHeader, Bytes(pub.begin(), pub.begin() + 7), kNteBadData},
        {"version 1", ParseHeader, SetByte(pub, 1, 1), kNteBadVer},
        {"version 3", ParsePublic, SetByte(pub, 1, 3), kNteBadVer},
        {"type 5", ParseHeader, SetByte(pub, 0, 5), kNteBadType},
        {"type 0", ParseHeader, SetByte(pub, 0, 0), kNteBadType},
        {"public blob as plaintext", ParsePlain, pub, kNteBadType},
        {"header only", ParsePublic, Bytes(pub.begin(), pub.begin() + 8), kNteBadData},
        // RSA PUBLICKEYBLOB
        {"valid RSA public", ParsePublic, pub, kCspOk},
        {"valid 1032-bit RSA public", ParsePublic, pub1032, kCspOk},
        {"valid 4096-bit RSA public", ParsePublic, pub4096, kCspOk},
        {"4104-bit RSA public", ParsePublic, pub4104, kNteBadData},
        {"magic RSA2", ParsePublic, Set32(pub, 8, kCspRsaPrivMagic), kNteBadData},
        {"bitlen not a multiple of 8", ParsePublic, Set32(pub, 12, 1023), kNteBadData},
        {"bitlen above 4096", ParsePublic, Set32(Grow(pub, 4), 12, 4128), kNteBadData},
        {"bitlen 0", ParsePublic, Set32(Cut(pub, 128), 12, 0), kNteBadData},
        {"bitlen larger than the blob", ParsePublic, Set32(pub, 12, 2048), kNteBadData},
        {"bitlen huge", ParsePublic, Set32(pub, 12, 0xFFFFFFF8u), kNteBadData},
        {"one byte short", ParsePublic, Cut(pub, 1), kNteBadData},
        {"one byte over", ParsePublic, Grow(pub, 1), kNteBadData},
        {"RSAPUBKEY cut", ParsePublic, Bytes(pub.begin(), pub.begin() + 19), kNteBadData},
        {"exponent 0", ParsePublic, Set32(pub, 16, 0), kNteBadData},
        {"exponent 1", ParsePublic, Set32(pub, 16, 1), kNteBadData},
        {"even exponent", ParsePublic, Set32(pub, 16, 65536), kNteBadData},
        {"even modulus", ParsePublic, SetByte(pub, 20, pub[20] & 0xFE), kNteBadData},
        {"modulus top byte 0", ParsePublic, SetByte(pub, pub.size() - 1, 0), kNteBadData},
        {"session algorithm", ParsePublic, Set32(pub, 4, kAlg3Des), kNteBadAlgid},
        {"algorithm 1", ParsePublic, Set32(pub, 4, 1), kNteBadAlgid},
        // SM2 PUBLICKEYBLOB
        {"valid SM2 public", ParsePublic, sm2, kCspOk},
        {"SM2 139 bytes", ParsePublic, Cut(sm2, 1), kNteBadData},
        {"SM2 141 bytes", ParsePublic, Grow(sm2, 1), kNteBadData},
        {"SM2 first 76 bytes", ParsePublic, Bytes(sm2.begin(), sm2.begin() + 76), kNteBadData},
        {"SM2 bit length 255", ParsePublic, Set32(sm2, 8, 255), kNteBadData},
        {"SM2 bit length 512", ParsePublic, Set32(sm2, 8, 512), kNteBadData},
        {"SM2 point off the curve", ParsePublic, offCurve, kNteBadData},
        {"SM2 all zero", ParsePublic, Cat(Cat(Header(6, kAlgSm2Sign), Le32(256)), Bytes(128, 0)), kNteBadData},
        {"SM2 point in the RSA layout", ParsePublic, Set32(sm2, 4, kAlgRsaKeyx), kNteBadData},
        // SIMPLEBLOB (the key checks are CheckSimpleBlobForKey's, below)
        {"valid simple", ParseSimple, simple, kCspOk},
        {"simple without the enciphered key", ParseSimple, Bytes(simple.begin(), simple.begin() + 12), kNteBadData},
        {"simple cut in its wrapping id", ParseSimple, Bytes(simple.begin(), simple.begin() + 10), kNteBadData},
        {"simple of RC2", ParseSimple, Set32(simple, 4, 0x6602), kNteBadAlgid},
        {"simple of an RSA key", ParseSimple, Set32(simple, 4, kAlgRsaKeyx), kNteBadAlgid},
        // PLAINTEXTKEYBLOB
        {"valid plaintext", ParsePlain, plain, kCspOk},
        {"plaintext 11 bytes", ParsePlain, Bytes(plain.begin(), plain.begin() + 11), kNteBadData},
        {"plaintext length over", ParsePlain, Set32(plain, 8, 25), kNteBadData},
        {"plaintext length under", ParsePlain, Set32(plain, 8, 23), kNteBadData},
        {"plaintext length huge", ParsePlain, Set32(plain, 8, 0xFFFFFFF4u), kNteBadData},
        {"plaintext one byte short", ParsePlain, Cut(plain, 1), kNteBadData},
        {"plaintext of RC2", ParsePlain, Set32(plain, 4, 0x6602), kNteBadAlgid},
        {"plaintext of AES", ParsePlain, Set32(plain, 4, 0x660E), kNteBadAlgid},
        {"3DES key of 16 bytes", ParsePlain, Cat(Cat(Header(8, kAlg3Des), Le32(16)), Bytes(16, 1)), kNteBadData},
        {"DES key of 7 bytes", ParsePlain, Cat(Cat(Header(8, kAlgDes), Le32(7)), Bytes(7, 1)), kNteBadData},
        {"RC4 key of 4 bytes", ParsePlain, Cat(Cat(Header(8, kAlgRc4), Le32(4)), Bytes(4, 1)), kNteBadData},
        {"RC4 key of 5 bytes", ParsePlain, Cat(Cat(Header(8, kAlgRc4), Le32(5)), Bytes(5, 1)), kCspOk},
        {"RC4 key of 17 bytes", ParsePlain, Cat(Cat(Header(8, kAlgRc4), Le32(17)), Bytes(17, 1)), kNteBadData},
        {"empty key", ParsePlain, Cat(Header(8, kAlgRc4), Le32(0)), kNteBadData},
        {"key of 300 bytes", ParsePlain, Cat(Cat(Header(8, kAlgRc4), Le32(300)), Bytes(300, 1)), kNteBadData},
        // PRIVATEKEYBLOB, reserved 0
        {"valid private", ParsePrivate, priv, kCspOk},
        {"private magic RSA1", ParsePrivate, Set32(priv, 8, kCspRsaPubMagic), kNteBadData},
        {"private bitlen 512", ParsePrivate, Set32(Cut(priv, 288), 12, 512), kNteBadData},
        {"private bitlen 1536", ParsePrivate, Set32(priv, 12, 1536), kNteBadData},
        {"private bitlen 2048 in a 1024 blob", ParsePrivate, Set32(priv, 12, 2048), kNteBadData},
        {"private one byte short", ParsePrivate, Cut(priv, 1), kNteBadData},
        {"private one byte over", ParsePrivate, Grow(priv, 1), kNteBadData},
        {"private header only", ParsePrivate, Bytes(priv.begin(), priv.begin() + 8), kNteBadData},
        {"private RSAPUBKEY cut", ParsePrivate, Bytes(priv.begin(), priv.begin() + 19), kNteBadData},
        {"private even exponent", ParsePrivate, Set32(priv, 16, 4), kNteBadData},
        {"private SM2 id", ParsePrivate, Set32(priv, 4, kAlgSm2Keyx), kNteBadData},
        {"private session id", ParsePrivate, Set32(priv, 4, kAlgDes), kNteBadAlgid},
        {"private with reserved 1", ParsePrivate, SetByte(priv, 2, 1), kNteBadData},
        {"private as public", ParsePrivate, pub, kNteBadType},
        // PRIVATEKEYBLOB, reserved not 0
        {"valid enciphered RSA", ParseEncrypted, encRsa, kCspOk},
        {"valid enciphered SM2", ParseEncrypted, encSm2, kCspOk},
        {"enciphered with reserved 0", ParseEncrypted, SetByte(encRsa, 2, 0), kNteBadData},
        {"enciphered RSA 23 bytes", ParseEncrypted, Cut(encRsa, 1), kNteBadData},
        {"enciphered RSA 25 bytes", ParseEncrypted, Grow(encRsa, 1), kNteBadData},
        {"enciphered RSA as 20 bytes", ParseEncrypted, Cut(encRsa, 4), kNteBadData},
        {"enciphered RSA 64-bit address", ParseEncrypted, Grow(encRsa, 4), kNteBadData},
        {"enciphered SM2 19 bytes", ParseEncrypted, Cut(encSm2, 1), kNteBadData},
        {"enciphered SM2 21 bytes", ParseEncrypted, Grow(encSm2, 1), kNteBadData},
        {"enciphered SM2 in the RSA size", ParseEncrypted, Grow(encSm2, 4), kNteBadData},
        {"enciphered RSA record id", ParseEncrypted, Set32(encRsa, 8, kAlgRsaSign), kNteBadData},
        {"enciphered SM2 record id", ParseEncrypted, Set32(encSm2, 8, kAlgRsaKeyx), kNteBadData},
        {"enciphered RSA key bits 1000", ParseEncrypted, Set32(encRsa, 12, 1000), kNteBadData},
        {"enciphered package bits 0", ParseEncrypted, Set32(encRsa, 16, 0), kNteBadData},
        {"enciphered package bits odd", ParseEncrypted, Set32(encRsa, 16, 4001), kNteBadData},
        {"enciphered package 8 KiB", ParseEncrypted, Set32(encRsa, 16, 8192 * 8), kCspOk},
        {"enciphered package over 8 KiB", ParseEncrypted, Set32(encRsa, 16, 8193 * 8), kNteBadData},
        {"enciphered package bits huge", ParseEncrypted, Set32(encRsa, 16, 0xFFFFFFF8u), kNteBadData},
        {"enciphered RSA address 0", ParseEncrypted, Set32(encRsa, 20, 0), kNteBadData},
        {"enciphered SM2 96 bytes", ParseEncrypted, Set32(encSm2, 12, 96 * 8), kNteBadData},
        {"enciphered SM2 97 bytes", ParseEncrypted, Set32(encSm2, 12, 97 * 8), kCspOk},
        {"enciphered SM2 1 KiB", ParseEncrypted, Set32(encSm2, 12, 1024 * 8), kCspOk},
        {"enciphered SM2 over 1 KiB", ParseEncrypted, Set32(encSm2, 12, 1025 * 8), kNteBadData},
        {"enciphered SM2 bits odd", ParseEncrypted, Set32(encSm2, 12, 200 * 8 + 1), kNteBadData},
        {"enciphered SM2 address 0", ParseEncrypted, Set32(encSm2, 16, 0), kNteBadData},
        {"enciphered session id", ParseEncrypted, Set32(encRsa, 4, kAlg3Des), kNteBadAlgid},
        {"enciphered header only", ParseEncrypted, Bytes(encRsa.begin(), encRsa.begin() + 8), kNteBadData},
    };
    // Rows run in order and independently: a failing row is reported by its what and does not stop
    // the rows after it.
    for (const Case& c : cases) {
        // An exact-size heap copy, so that a read past the end is caught.
        std::vector<uint8_t> exact(c.blob.begin(), c.blob.end());
        EXPECT_EQ(c.rc, c.parse(exact)) << c.what;
    }
}

// CspCheckSimpleBlobForKey compares the blob with the key offered to unwrap it, and
// CspUnwrapSimpleBlobKey takes apart the block that key's private operation returns.
TEST_F(CspBlob, SimpleBlobKeyChecksAndUnwrapping) {
    Bytes simple = Cat(Cat(Header(1, kAlg3Des), Le32(kAlgRsaKeyx)), Bytes(128, 0x11));
    CspSimpleBlob sb;
    ASSERT_EQ(kCspOk, CspParseSimpleBlob(simple.data(), (uint32_t)simple.size(), &sb));
    struct KeyCase {
        const char* what;
        uint32_t keyAlg, blockBytes, rc;
    } keyCases[] = {
        {"its key", kAlgRsaKeyx, 128, kCspOk},
        {"another wrapping id", kAlgRsaSign, 128, kNteBadKey},
        {"a 2048-bit key", kAlgRsaKeyx, 256, kNteBadData},
        {"a session key", kAlg3Des, 128, kNteBadKey},
    };
    // The blob was wrapped for a 128-byte RSA key exchange key: another id or a session key gives
    // kNteBadKey, and a 256-byte block gives kNteBadData.
    for (const KeyCase& c : keyCases) {
        EXPECT_EQ(c.rc, CspCheckSimpleBlobForKey(&sb, c.keyAlg, c.blockBytes)) << c.what;
    }
    // Deciphered blocks: type-2 padding and the exact key length.
    auto block = [](uint8_t type, uint32_t keyLen, uint32_t padLen) {
        Bytes b = {0, type};
        b.insert(b.end(), padLen, 0x99);
        b.push_back(0);
        b.insert(b.end(), keyLen, 0x42);
        return b;
    };
    // Each block must have type 2 padding, a leading zero and a separator, at least 8 filler bytes
    // (7 are refused), and the exact key length of alg. An algorithm without a setup is
    // kNteBadAlgid.
    struct UnwrapCase {
        const char* what;
        Bytes block;
        uint32_t alg, rc;
    } cases[] = {
        {"3DES key", block(2, 24, 128 - 27), kAlg3Des, kCspOk},
        {"two-key 3DES key", block(2, 16, 128 - 19), kAlg3Des112, kCspOk},
        {"RC4 of 5 bytes", block(2, 5, 128 - 8), kAlgRc4, kCspOk},
        {"type-1 padding", block(1, 24, 128 - 27), kAlg3Des, kNteBadData},
        {"no separator", Bytes(128, 0x42), kAlg3Des, kNteBadData},
        {"first byte not 0", SetByte(block(2, 24, 128 - 27), 0, 1), kAlg3Des, kNteBadData},
        {"16 bytes for 3DES", block(2, 16, 128 - 19), kAlg3Des, kNteBadData},
        {"24 bytes for DES", block(2, 24, 128 - 27), kAlgDes, kNteBadData},
        {"RC4 of 17 bytes", block(2, 17, 128 - 20), kAlgRc4, kNteBadData},
        {"empty key", block(2, 0, 128 - 3), kAlgRc4, kNteBadData},
        {"seven padding bytes", block(2, 24, 7), kAlg3Des, kNteBadData},
        {"RC2", block(2, 16, 128 - 19), 0x6602, kNteBadAlgid},
        {"ten bytes", Bytes(10, 0), kAlg3Des, kNteBadData},
    };
    for (const UnwrapCase& c : cases) {
        uint8_t key[kCspMaxSessionKeyBytes];
        uint32_t keyLen = 0;
        std::vector<uint8_t> exact(c.block.begin(), c.block.end());
        EXPECT_EQ(c.rc, CspUnwrapSimpleBlobKey(exact.data(), (uint32_t)exact.size(), c.alg, key, &keyLen)) << c.what;
    }
}

// CspCertificateLength takes a certificate's whole length from its DER header, the header plus the
// contents. 30 05 gives 2 + 5 = 7, 30 81 80 gives 3 + 128 = 131, and 30 82 01 00 gives 4 + 256 =
// 260.
TEST(CspCertificate, LengthFromTheDerHeader) {
    struct Case {
        const char* what;
        Bytes head;
        uint32_t cap, rc, total;
    } cases[] = {
        {"short form", {0x30, 0x05}, 100, kCspOk, 7},
        {"one length byte", {0x30, 0x81, 0x80}, 200, kCspOk, 131},
        {"two length bytes", {0x30, 0x82, 0x01, 0x00}, 4096, kCspOk, 260},
        {"four length bytes", {0x30, 0x84, 0x00, 0x00, 0x01, 0x00}, 4096, kCspOk, 262},
        {"exactly the cap", {0x30, 0x82, 0x01, 0x00}, 260, kCspOk, 260},
        {"one over the cap", {0x30, 0x82, 0x01, 0x00}, 259, kNteBadData, 0},
        {"another tag", {0x31, 0x05}, 100, kNteBadData, 0},
        {"empty contents", {0x30, 0x00}, 100, kNteBadData, 0},
        {"indefinite length", {0x30, 0x80}, 100, kNteBadData, 0},
        {"five length bytes", {0x30, 0x85, 0, 0, 0, 1, 0}, 100, kNteBadData, 0},
        {"largest four-byte length", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu, kNteBadData, 0},
        {"length field past the cap", {0x30, 0x82, 0x01}, 3, kNteBadData, 0},
        {"one byte", {0x30}, 1, kNteBadData, 0},
    };
    // Only the header is copied, with nothing after it, so the length must come from the header
    // bytes alone while cap bounds both the total and how far the header may reach. With cap 3 the
    // two-byte length field of 30 82 01 already runs past it.
    for (const Case& c : cases) {
        std::vector<uint8_t> exact(c.head.begin(), c.head.end());
        uint32_t total = 0;
        // On each failure total must stay 0. The largest four-byte length plus its six header
        // bytes would not fit in 32 bits, and it is refused.
        EXPECT_EQ(c.rc, CspCertificateLength(exact.data(), c.cap, &total)) << c.what;
        EXPECT_EQ(c.total, total) << c.what;
    }
}

}  // namespace
