// The provider's pure algorithm helpers against OpenSSL: the session-key
// set-up table, CryptDeriveKey's ipad/opad expansion, DigestInfo blocks and
// PKCS#1 v1.5 verification and encryption in software, and the byte
// orders between the card and CryptoAPI.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "libs/alg/alg_lib.h"
#include "ii/csp/csp_keysetup.h"
#include "tests/csp/csp_pure_test_util.h"

namespace {

using csptest::Bytes;
using csptest::OsslRsa;

class CspAlg : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0u, AlgLibInit()); }
    void TearDown() override { AlgLibFinal(); }
};

// Each expected row is compared field by field with the record CspFindSessionKeySetup returns. For
// example, 3DES has 192 key bits, so it takes exactly 24 bytes. RC4 has no block and no IV, so
// both are 0, and it accepts anywhere from 5 to 16 key bytes. The SSF33 alias must carry the same
// values as kAlgSsf33.
TEST(CspKeySetup, TableRows) {
    struct Row {
        uint32_t alg;
        uint32_t keyBits, blockBits, ivBits, mode, padding, minBytes, maxBytes;
    } rows[] = {
        {kAlgDes, 64, 64, 64, kCspModeCbc, kCspPaddingPkcs5, 8, 8},
        {kAlg3Des, 192, 64, 64, kCspModeCbc, kCspPaddingPkcs5, 24, 24},
        {kAlg3Des112, 128, 64, 64, kCspModeCbc, kCspPaddingPkcs5, 16, 16},
        {kAlgSsf33, 128, 128, 128, kCspModeCbc, kCspPaddingPkcs5, 16, 16},
        {kAlgSsf33Alias, 128, 128, 128, kCspModeCbc, kCspPaddingPkcs5, 16, 16},
        {kAlgSm4, 256, 128, 128, kCspModeCbc, kCspPaddingPkcs5, 32, 32},
        {kAlgRc4, 128, 0, 0, kCspModeNone, kCspPaddingNone, 5, 16},
    };
    // ASSERT_NE ends the test at the first algorithm with no row, so the field checks below never
    // dereference a null record.
    for (const Row& r : rows) {
        const CspKeySetup* s = CspFindSessionKeySetup(r.alg);
        ASSERT_NE(nullptr, s) << std::hex << r.alg;
        EXPECT_EQ(r.keyBits, s->keyBits) << std::hex << r.alg;
        EXPECT_EQ(r.blockBits, s->blockBits) << std::hex << r.alg;
        EXPECT_EQ(r.ivBits, s->ivBits) << std::hex << r.alg;
        EXPECT_EQ(r.mode, s->mode) << std::hex << r.alg;
        EXPECT_EQ(r.padding, s->padding) << std::hex << r.alg;
        EXPECT_EQ(r.minBytes, s->minKeyBytes) << std::hex << r.alg;
        EXPECT_EQ(r.maxBytes, s->maxKeyBytes) << std::hex << r.alg;
        // Every row's maximum must fit kCspMaxSessionKeyBytes, so a buffer of that size holds the
        // key of any session algorithm in the table.
        EXPECT_LE(s->maxKeyBytes, (uint32_t)kCspMaxSessionKeyBytes);
    }
    // RC2, AES, the pair algorithms and hashes are no session keys here.
    const uint32_t others[] = {0x6602u, 0x660Eu, 0x6610u, kAlgRsaKeyx, kAlgRsaSign, kAlgSm2Sign, kAlgSm2Keyx,
                               kAlgSha1, 0u, 1u, 2u};
    // None of these values, 0 included, may find a row; the lookup answers null for them.
    for (uint32_t alg : others) {
        EXPECT_EQ(nullptr, CspFindSessionKeySetup(alg)) << std::hex << alg;
    }
}

// CspCheckSessionKeyLength answers kCspOk inside a row's [minKeyBytes, maxKeyBytes], kNteBadData
// outside it and kNteBadAlgid when no row exists. RC4's range of 5 to 16 refuses 0, 4 and 17. DES,
// 3DES and 3DES-112 each take one length only, so 16 and 24 do not cross between the two 3DES
// forms.
TEST(CspKeySetup, KeyLengths) {
    struct Case {
        uint32_t alg, bytes, rc;
    } cases[] = {
        {kAlgDes, 8, kCspOk},        {kAlgDes, 7, kNteBadData},     {kAlgDes, 16, kNteBadData},
        {kAlg3Des, 24, kCspOk},      {kAlg3Des, 16, kNteBadData},   {kAlg3Des112, 16, kCspOk},
        {kAlg3Des112, 24, kNteBadData}, {kAlgSsf33, 16, kCspOk},    {kAlgSm4, 32, kCspOk},
        {kAlgSm4, 16, kNteBadData},  {kAlgRc4, 4, kNteBadData},     {kAlgRc4, 5, kCspOk},
        {kAlgRc4, 16, kCspOk},       {kAlgRc4, 17, kNteBadData},    {kAlgRc4, 0, kNteBadData},
        {0x6602, 16, kNteBadAlgid},  {kAlgRsaKeyx, 128, kNteBadAlgid}, {0xFFFFFFFF, 8, kNteBadAlgid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, CspCheckSessionKeyLength(c.alg, c.bytes)) << std::hex << c.alg << " " << std::dec << c.bytes;
    }
    // The four RSA and SM2 signature and exchange ids count as pair algorithms, while a session
    // algorithm and the plain values 1 and 2 do not; CspIsSm2Alg then separates the SM2 pair ids
    // from the RSA ones.
    EXPECT_TRUE(CspIsPairAlg(kAlgRsaSign) && CspIsPairAlg(kAlgRsaKeyx) && CspIsPairAlg(kAlgSm2Sign) &&
                CspIsPairAlg(kAlgSm2Keyx));
    EXPECT_FALSE(CspIsPairAlg(kAlgDes) || CspIsPairAlg(1) || CspIsPairAlg(2));
    EXPECT_TRUE(CspIsSm2Alg(kAlgSm2Sign) && CspIsSm2Alg(kAlgSm2Keyx) && !CspIsSm2Alg(kAlgRsaKeyx));
}

// The expansion computed with OpenSSL's digests.
Bytes OsslDerive(const EVP_MD* md, const Bytes& value, uint32_t keyBytes) {
    // When the hash value is at least as long as the key, the key is simply its leading bytes. For
    // example, a 32-byte SHA-256 value gives a DES key from its first 8 bytes.
    if (keyBytes <= value.size()) {
        return Bytes(value.begin(), value.begin() + keyBytes);
    }
    Bytes out;
    // Otherwise the value is XORed into two 64-byte buffers of 0x36 and 0x5C, each buffer is
    // hashed, and the two digests are joined ipad first. Every digest used here is at most 64
    // bytes, so the XOR stays inside the buffer.
    for (uint8_t fill : {0x36, 0x5C}) {
        Bytes pad(64, fill);
        for (size_t i = 0; i < value.size(); i++) {
            pad[i] ^= value[i];
        }
        Bytes h = csptest::Digest(md, pad);
        out.insert(out.end(), h.begin(), h.end());
    }
    // This cuts the joined digests down to the key length. For example, MD5 with 3DES gives 16 +
    // 16 = 32 bytes, of which 24 are kept.
    out.resize(keyBytes);
    return out;
}

// Each hash value is the digest of the same data. For every session algorithm, its table key
// length is derived by the provider and must equal OsslDerive in hex. For example, MD5 (16 bytes)
// for SM4 (32 bytes) needs both expansion digests in full.
TEST_F(CspAlg, DerivationMatchesOpenSsl) {
    struct Hash {
        uint32_t alg;
        const EVP_MD* md;
    } hashes[] = {{kAlgMd5, EVP_md5()},       {kAlgSha1, EVP_sha1()},     {kAlgSha256, EVP_sha256()},
                  {kAlgSha384, EVP_sha384()}, {kAlgSha512, EVP_sha512()}, {kAlgSm3, EVP_sm3()}};
    Bytes data = csptest::Text("the base data of a derived key");
    for (const Hash& h : hashes) {
        Bytes value = csptest::Digest(h.md, data);
        for (uint32_t alg : {kAlgDes, kAlg3Des, kAlg3Des112, kAlgSsf33, kAlgSm4, kAlgRc4}) {
            // keyBits / 8 takes the table's full length, for example 16 for RC4, not its 5-byte
            // minimum.
            uint32_t keyBytes = CspFindSessionKeySetup(alg)->keyBits / 8;
            Bytes key(keyBytes);
            ASSERT_EQ(kCspOk, CspDeriveKeyBytes(h.alg, value.data(), (uint32_t)value.size(), keyBytes, key.data()))
                << std::hex << h.alg << " " << alg;
            EXPECT_EQ(csptest::Hex(OsslDerive(h.md, value, keyBytes)), csptest::Hex(key))
                << std::hex << h.alg << " " << alg;
        }
    }
    // A value that needs no expansion, one the digest cannot fill, and
    // values of the wrong length or of a hash with no digest here.
    Bytes md5 = csptest::Digest(EVP_md5(), data);
    Bytes key(64);
    // Two MD5 digests give at most 32 bytes, so 33 is kNteBadLen. A 15-byte value does not match
    // MD5's length and is refused even for an 8-byte key.
    EXPECT_EQ(kCspOk, CspDeriveKeyBytes(kAlgMd5, md5.data(), 16, 32, key.data()));
    EXPECT_EQ(kNteBadLen, CspDeriveKeyBytes(kAlgMd5, md5.data(), 16, 33, key.data()));
    EXPECT_EQ(kNteBadLen, CspDeriveKeyBytes(kAlgMd5, md5.data(), 15, 8, key.data()));
    Bytes shamd5(36, 0x5A);
    // A 32-byte key is cut straight from the 36-byte value, but 40 bytes would need expansion,
    // which this hash cannot give, so the answer is kNteBadAlgid.
    EXPECT_EQ(kCspOk, CspDeriveKeyBytes(kAlgSsl3ShaMd5, shamd5.data(), 36, 32, key.data()));
    EXPECT_EQ(kNteBadAlgid, CspDeriveKeyBytes(kAlgSsl3ShaMd5, shamd5.data(), 36, 40, key.data()));
    EXPECT_EQ(kNteBadAlgid, CspDeriveKeyBytes(kAlgDes, md5.data(), 16, 8, key.data()));
    EXPECT_EQ(kCspErrorInvalidParameter, CspDeriveKeyBytes(kAlgMd5, nullptr, 16, 8, key.data()));
}

TEST_F(CspAlg, DigestInfoSignaturesVerifyInOpenSsl) {
    OsslRsa rsa(1024);
    struct Hash {
        uint32_t alg;
        const EVP_MD* md;  // null: a value signed bare
    } hashes[] = {{kAlgMd5, EVP_md5()},       {kAlgSha1, EVP_sha1()},     {kAlgSha256, EVP_sha256()},
                  {kAlgSha384, EVP_sha384()}, {kAlgSha512, EVP_sha512()}, {kAlgSsl3ShaMd5, nullptr}};
    Bytes data = csptest::Text("signed data");
    for (const Hash& h : hashes) {
        Bytes value = h.md != nullptr ? csptest::Digest(h.md, data) : Bytes(36, 0x77);
        // Our block, signed raw by OpenSSL, verifies under OpenSSL's digest check.
        uint32_t len = 0;
        // The first call passes a null buffer and only learns the block length in len; the second
        // call fills a buffer of exactly that size.
        ASSERT_EQ(kCspOk, CspBuildDigestInfo(h.alg, value.data(), (uint32_t)value.size(), 0, nullptr, &len));
        Bytes block(len);
        ASSERT_EQ(kCspOk, CspBuildDigestInfo(h.alg, value.data(), (uint32_t)value.size(), 0, block.data(), &len));
        Bytes sig = rsa.SignRaw(block);
        if (h.md != nullptr) {
            // OpenSSL's digest check accepting our raw-signed block shows that the block is the
            // DigestInfo encoding OpenSSL builds itself.
            EXPECT_TRUE(rsa.VerifyDigest(h.md, value, sig)) << std::hex << h.alg;
            // OpenSSL's signature verifies with ours.
            Bytes theirs = rsa.SignDigest(h.md, value);
            EXPECT_EQ(kCspOk, CspRsaVerifyPkcs1(&rsa.pub, h.alg, value.data(), (uint32_t)value.size(), 0,
                                                theirs.data(), (uint32_t)theirs.size()))
                << std::hex << h.alg;
            // Identical signatures from both routes prove that the padded blocks are identical
            // byte for byte.
            EXPECT_EQ(csptest::Hex(theirs), csptest::Hex(sig)) << std::hex << h.alg;  // type 1 is deterministic
        } else {
            // The SSL3 value gets no DigestInfo prefix: the block is just its 36 bytes.
            EXPECT_EQ(36u, block.size());
        }
        EXPECT_EQ(kCspOk, CspRsaVerifyPkcs1(&rsa.pub, h.alg, value.data(), (uint32_t)value.size(), 0, sig.data(),
                                            (uint32_t)sig.size()))
            << std::hex << h.alg;
    }
    // CRYPT_NOHASHOID: the bare value.
    Bytes sha1 = csptest::Digest(EVP_sha1(), data);
    Bytes bare = rsa.SignRaw(sha1);
    // With flag 1 the recovered block is compared as the bare 20-byte value. With flag 0 a
    // DigestInfo of another length is expected, so the same signature gives kNteBadLen.
    EXPECT_EQ(kCspOk, CspRsaVerifyPkcs1(&rsa.pub, kAlgSha1, sha1.data(), 20, 1, bare.data(), (uint32_t)bare.size()));
    EXPECT_EQ(kNteBadLen,
              CspRsaVerifyPkcs1(&rsa.pub, kAlgSha1, sha1.data(), 20, 0, bare.data(), (uint32_t)bare.size()));
}

// The codes tell the failure stages apart. A length other than the 128-byte modulus, or a value
// equal to the modulus, is kNteBadSignature. A result without type-1 padding is kNteBadData. A
// padded block of unexpected length, including one made for another hash, is kNteBadLen. A
// well-formed block whose value differs is kNteBadSignature.
TEST_F(CspAlg, VerificationRefusesBadSignatures) {
    OsslRsa rsa(1024);
    Bytes value = csptest::Digest(EVP_sha1(), csptest::Text("x"));
    Bytes sig = rsa.SignDigest(EVP_sha1(), value);
    Bytes altered = sig;
    altered[60] ^= 1;
    // 128 - 11 = 117 is the longest content type-1 padding allows in 128 bytes, far longer than a
    // SHA-1 DigestInfo.
    Bytes notPadded = rsa.SignRaw(Bytes(128 - 11, 0x33));  // type 1, wrong contents
    Bytes rawBlock(128, 0x44);
    // A leading zero keeps the number below the modulus, and the 0x44 bytes after it carry no
    // padding header.
    rawBlock[0] = 0;
    Bytes noType1 = rsa.PrivateRaw(rawBlock);  // no padding at all
    Bytes modulus(rsa.pub.modulus, rsa.pub.modulus + 128);
    Bytes md5 = csptest::Digest(EVP_md5(), csptest::Text("x"));
    struct Case {
        const char* what;
        uint32_t alg;
        Bytes value;
        Bytes sig;
        uint32_t rc;
    } cases[] = {
        {"valid", kAlgSha1, value, sig, kCspOk},
        // An altered signature leaves no type-1 block; an altered value
        // leaves the block and differs from it.
        {"altered byte", kAlgSha1, value, altered, kNteBadData},
        {"one byte short", kAlgSha1, value, Bytes(sig.begin(), sig.end() - 1), kNteBadSignature},
        {"one byte long", kAlgSha1, value, csptest::Cat(sig, Bytes(1, 0)), kNteBadSignature},
        {"empty", kAlgSha1, value, Bytes(), kNteBadSignature},
        {"the modulus itself", kAlgSha1, value, modulus, kNteBadSignature},
        {"other hash value", kAlgSha1, csptest::Digest(EVP_sha1(), csptest::Text("y")), sig, kNteBadSignature},
        {"longer signed block", kAlgSha1, value, notPadded, kNteBadLen},
        {"no type-1 padding", kAlgSha1, value, noType1, kNteBadData},
        {"SM3 has no DigestInfo", kAlgSm3, Bytes(32, 1), sig, kNteBadAlgid},
        {"unknown hash", 0x8099, Bytes(20, 1), sig, kNteBadAlgid},
        {"value of another length", kAlgSha1, md5, sig, kNteBadLen},
        {"MD5 over a SHA-1 signature", kAlgMd5, md5, sig, kNteBadLen},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, CspRsaVerifyPkcs1(&rsa.pub, c.alg, c.value.data(), (uint32_t)c.value.size(), 0,
                                          c.sig.data(), (uint32_t)c.sig.size()))
            << c.what;
    }
}

// For each modulus of k bytes, three message lengths are tried: 1, 24 and the largest, k - 11 (117
// bytes for 1024 bits, 245 for 2048). A null output only reports k. OpenSSL must decrypt the
// ciphertext back to the message, and a second encryption must differ because the padding is
// random.
TEST_F(CspAlg, PublicEncryptionDecryptsInOpenSsl) {
    for (int bits : {1024, 2048}) {
        OsslRsa rsa(bits);
        uint32_t k = (uint32_t)bits / 8;
        for (uint32_t len : {1u, 24u, k - 11}) {
            Bytes msg(len);
            for (uint32_t i = 0; i < len; i++) {
                msg[i] = (uint8_t)(i * 13 + 1);
            }
            uint32_t outLen = 0;
            ASSERT_EQ(kCspOk, CspRsaEncryptPkcs1(&rsa.pub, msg.data(), len, nullptr, &outLen));
            ASSERT_EQ(k, outLen);
            Bytes ct(k);
            ASSERT_EQ(kCspOk, CspRsaEncryptPkcs1(&rsa.pub, msg.data(), len, ct.data(), &outLen));
            EXPECT_EQ(csptest::Hex(msg), csptest::Hex(rsa.DecryptPkcs1(ct))) << bits << " " << len;
            Bytes again(k);
            ASSERT_EQ(kCspOk, CspRsaEncryptPkcs1(&rsa.pub, msg.data(), len, again.data(), &outLen));
            EXPECT_NE(csptest::Hex(ct), csptest::Hex(again));  // fresh random padding
        }
        // k - 10 is one byte over the limit; it is refused with kCspErrorMoreData, and outLen is
        // still set to k.
        Bytes big(k - 10, 1), out(k);
        uint32_t outLen = k;
        EXPECT_EQ(kCspErrorMoreData, CspRsaEncryptPkcs1(&rsa.pub, big.data(), k - 10, out.data(), &outLen));
        EXPECT_EQ(k, outLen);
        // A buffer one byte short also returns kCspErrorMoreData and reports the k bytes it needs,
        // even for a 5-byte message.
        outLen = k - 1;
        EXPECT_EQ(kCspErrorMoreData, CspRsaEncryptPkcs1(&rsa.pub, big.data(), 5, out.data(), &outLen));
        EXPECT_EQ(k, outLen);
        // An empty message is refused as kNteBadData.
        EXPECT_EQ(kNteBadData, CspRsaEncryptPkcs1(&rsa.pub, big.data(), 0, out.data(), &outLen));
    }
}

// CspReverseCopy may work in place for odd and even lengths and accepts zero bytes with null
// pointers. The SM2 swap reverses each 32-byte half of a 64-byte signature without exchanging the
// halves, so applying it twice restores the input.
TEST(CspByteOrder, ReversalsAndSm2Orders) {
    Bytes a = {1, 2, 3, 4, 5};
    Bytes b(5);
    CspReverseCopy(b.data(), a.data(), 5);
    EXPECT_EQ((Bytes{5, 4, 3, 2, 1}), b);
    CspReverseCopy(b.data(), b.data(), 5);
    EXPECT_EQ(a, b);
    Bytes even = {1, 2, 3, 4};
    CspReverseCopy(even.data(), even.data(), 4);
    EXPECT_EQ((Bytes{4, 3, 2, 1}), even);
    CspReverseCopy(nullptr, nullptr, 0);

    Bytes sig(64);
    for (int i = 0; i < 64; i++) {
        sig[i] = (uint8_t)i;
    }
    Bytes swapped = sig;
    CspSm2SignatureSwapOrder(swapped.data());
    EXPECT_EQ(31, swapped[0]);   // r first, reversed
    EXPECT_EQ(0, swapped[31]);
    EXPECT_EQ(63, swapped[32]);  // then s, reversed
    EXPECT_EQ(32, swapped[63]);
    CspSm2SignatureSwapOrder(swapped.data());
    EXPECT_EQ(sig, swapped);

    // C1 (64) || C2 (3) || C3 (32) and back.
    Bytes c1(64, 0xC1), c2 = {0xA, 0xB, 0xC}, c3(32, 0xC3);
    Bytes c123 = csptest::Cat(csptest::Cat(c1, c2), c3);
    Bytes c132 = csptest::Cat(csptest::Cat(c1, c3), c2);
    Bytes out(c123.size());
    // Direction 1 turns C1||C2||C3 into C1||C3||C2 and direction 0 turns it back. With C1 at 64
    // bytes and C3 at 32, a total of 96 leaves an empty C2 and is refused with kNteBadLen.
    ASSERT_EQ(kCspOk, CspSm2CipherReorder(c123.data(), (uint32_t)c123.size(), 1, out.data()));
    EXPECT_EQ(c132, out);
    ASSERT_EQ(kCspOk, CspSm2CipherReorder(c132.data(), (uint32_t)c132.size(), 0, out.data()));
    EXPECT_EQ(c123, out);
    EXPECT_EQ(kNteBadLen, CspSm2CipherReorder(c123.data(), 96, 1, out.data()));
    EXPECT_EQ(kCspErrorInvalidParameter, CspSm2CipherReorder(nullptr, 99, 1, out.data()));
}

}  // namespace
