// The signing and verification engines of the PKCS#11 module without the
// module: mechanism parameters, RSA blocks, recovery, the public-key
// record, HMAC (RFC 2202) and the SSL 3.0 MAC (from OpenSSL digests), and
// the rules by which an operation state ends. Tables.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "legacy/p11/p11_sign_engine.h"
#include "tests/alg/alg_test_util.h"

using algtest::Bytes;
using algtest::FromHex;

namespace {

// Renders bytes as hex text in lowercase, the form every expected string below is written in, so
// two results can be compared and printed on failure.
std::string H(const Bytes& b) {
    return algtest::Hex(b, true);
}

// Each mechanism must map to its engine, its hash algorithm and that hash's length in bytes, and a
// flag for the _GENERAL HMAC variants. A plain digest, a cipher and SHA-256 with RSA all map to
// kNone, with zero hash fields.
TEST(P11SignEngine, ClassifiesTheMechanisms) {
    struct Row {
        CK_MECHANISM_TYPE m;
        P11SignEngine engine;
        uint32_t hash, hashLength;
        // True only for the HMAC _GENERAL mechanisms, the only ones here whose MAC length comes
        // from the mechanism parameter.
        bool general;
    } rows[] = {
        {CKM_RSA_PKCS, P11SignEngine::kRsa, 0, 0, false},
        {CKM_RSA_X_509, P11SignEngine::kRsa, 0, 0, false},
        {CKM_MD2_RSA_PKCS, P11SignEngine::kDigestRsa, kSoftAlgMd2, 16, false},
        {CKM_MD5_RSA_PKCS, P11SignEngine::kDigestRsa, kSoftAlgMd5, 16, false},
        {CKM_SHA1_RSA_PKCS, P11SignEngine::kDigestRsa, kSoftAlgSha1, 20, false},
        {CKM_MD2_HMAC, P11SignEngine::kHmac, kSoftAlgMd2, 16, false},
        {CKM_MD2_HMAC_GENERAL, P11SignEngine::kHmac, kSoftAlgMd2, 16, true},
        {CKM_MD5_HMAC, P11SignEngine::kHmac, kSoftAlgMd5, 16, false},
        {CKM_MD5_HMAC_GENERAL, P11SignEngine::kHmac, kSoftAlgMd5, 16, true},
        {CKM_SHA_1_HMAC, P11SignEngine::kHmac, kSoftAlgSha1, 20, false},
        {CKM_SHA_1_HMAC_GENERAL, P11SignEngine::kHmac, kSoftAlgSha1, 20, true},
        {CKM_SSL3_MD5_MAC, P11SignEngine::kSsl3Mac, kSoftAlgMd5, 16, false},
        {CKM_SSL3_SHA1_MAC, P11SignEngine::kSsl3Mac, kSoftAlgSha1, 20, false},
        {CKM_SHA_1, P11SignEngine::kNone, 0, 0, false},
        {CKM_DES_ECB, P11SignEngine::kNone, 0, 0, false},
        {CKM_SHA256_RSA_PKCS, P11SignEngine::kNone, 0, 0, false},
    };
    for (const Row& r : rows) {
        P11SignMechanism s = ClassifySignMechanism(r.m);
        // Streaming the mechanism number after each check names the failing row.
        EXPECT_EQ(r.engine, s.engine) << r.m;
        EXPECT_EQ(r.hash, s.hash) << r.m;
        EXPECT_EQ(r.hashLength, s.hashLength) << r.m;
        EXPECT_EQ(r.general, s.general) << r.m;
    }
}

// Only the _GENERAL HMAC and SSL3 MAC mechanisms take a parameter: a 4-byte value from 1 to the
// hash length for HMAC, and from 4 to it for SSL3. Any other mechanism is refused if it is given
// one. For example, 17 is refused for MD5 (16), 21 for SHA-1 (20), 3 for SSL3 MD5, and a valid 16
// given with length 2 or 8 is refused too.
TEST(P11SignEngine, ChecksTheParameterOfEachEngine) {
    // The parameter is a 4-byte length (a CK_ULONG on Windows).
    uint32_t values[] = {0, 1, 3, 4, 16, 17, 20, 21};
    struct Row {
        CK_MECHANISM_TYPE m;
        // A negative index passes a null parameter pointer, standing for a mechanism given no
        // parameter.
        int value;  // index into values, -1: no parameter
        CK_ULONG length;
        CK_RV want;
        // Expected MAC length written back: the full hash length for plain HMAC, the parameter for
        // accepted ones, and 0 for RSA and for every refusal.
        CK_ULONG macLength;
    } rows[] = {
        {CKM_RSA_PKCS, -1, 0, CKR_OK, 0},
        {CKM_RSA_PKCS, 1, 4, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_SHA1_RSA_PKCS, -1, 0, CKR_OK, 0},
        {CKM_SHA1_RSA_PKCS, 1, 4, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_MD5_HMAC, -1, 0, CKR_OK, 16},
        {CKM_SHA_1_HMAC, -1, 0, CKR_OK, 20},
        {CKM_SHA_1_HMAC, 4, 4, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_MD5_HMAC_GENERAL, 1, 4, CKR_OK, 1},
        {CKM_MD5_HMAC_GENERAL, 4, 4, CKR_OK, 16},
        {CKM_MD5_HMAC_GENERAL, 0, 4, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_MD5_HMAC_GENERAL, 5, 4, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_MD5_HMAC_GENERAL, -1, 0, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_MD5_HMAC_GENERAL, 4, 2, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_MD5_HMAC_GENERAL, 4, 8, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_SHA_1_HMAC_GENERAL, 6, 4, CKR_OK, 20},
        {CKM_SHA_1_HMAC_GENERAL, 7, 4, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_SSL3_MD5_MAC, 2, 4, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_SSL3_MD5_MAC, 3, 4, CKR_OK, 4},
        {CKM_SSL3_MD5_MAC, 4, 4, CKR_OK, 16},
        {CKM_SSL3_MD5_MAC, 5, 4, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_SSL3_MD5_MAC, -1, 0, CKR_MECHANISM_PARAM_INVALID, 0},
        {CKM_SSL3_SHA1_MAC, 3, 4, CKR_OK, 4},
        {CKM_SSL3_SHA1_MAC, 6, 4, CKR_OK, 20},
        {CKM_SSL3_SHA1_MAC, 7, 4, CKR_MECHANISM_PARAM_INVALID, 0},
    };
    for (const Row& r : rows) {
        // Starting from 99 shows that the check writes macLength on every path, since each row
        // expects 0 or a real length.
        CK_ULONG macLength = 99;
        const void* p = r.value < 0 ? nullptr : &values[r.value];
        EXPECT_EQ(r.want, CheckSignParameter(ClassifySignMechanism(r.m), p, r.length, &macLength))
            << r.m << " " << r.value;
        EXPECT_EQ(r.macLength, macLength) << r.m << " " << r.value;
    }
}

// Three bytes raw in an 8-byte block give five zero bytes and then the data. With k = 128, PKCS#1
// takes at most 117 bytes, leaving 00 01, eight FF bytes and the 00 separator (128 - 117 - 3 = 8
// FF).
TEST(P11SignEngine, FormsTheSignedBlocks) {
    Bytes data(118, 0xAB);
    Bytes block;
    // Raw blocks are right-aligned in zeros; longer than k is refused.
    ASSERT_EQ(CKR_OK, RsaSignatureBlock(CKM_RSA_X_509, data.data(), 3, 8, &block));
    EXPECT_EQ("0000000000ababab", H(block));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, RsaSignatureBlock(CKM_RSA_X_509, data.data(), 9, 8, &block));
    // PKCS#1 type 1 leaves room for 11 bytes of padding.
    ASSERT_EQ(CKR_OK, RsaSignatureBlock(CKM_RSA_PKCS, data.data(), 117, 128, &block));
    EXPECT_EQ("0001ffffffffffffffff00ab", H(Bytes(block.begin(), block.begin() + 12)));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, RsaSignatureBlock(CKM_RSA_PKCS, data.data(), 118, 128, &block));
    // With no data the whole block is padding, so its last byte is the 00 separator.
    ASSERT_EQ(CKR_OK, RsaSignatureBlock(CKM_RSA_PKCS, nullptr, 0, 64, &block));
    EXPECT_EQ(64u, block.size());
    EXPECT_EQ(0x00, block[63]);
    // Digest with RSA: the DigestInfo of the hash with its algorithm.
    Bytes md5(16, 0x11);
    // The last 35 bytes are the separator, the 18-byte DigestInfo prefix for MD5 and the 16 hash
    // bytes (1 + 18 + 16).
    ASSERT_EQ(CKR_OK, RsaSignatureBlock(CKM_MD5_RSA_PKCS, md5.data(), 16, 64, &block));
    EXPECT_EQ("003020300c06082a864886f70d020505000410" + std::string(32, '1'),
              H(Bytes(block.end() - 35, block.end())));
    Bytes sha1(20, 0x22);
    ASSERT_EQ(CKR_OK, RsaSignatureBlock(CKM_SHA1_RSA_PKCS, sha1.data(), 20, 64, &block));
    // For SHA-1 it is 1 + 15 + 20 = 36 bytes.
    EXPECT_EQ("003021300906052b0e03021a05000414" + std::string(40, '2'),
              H(Bytes(block.end() - 36, block.end())));
    // MD2 with RSA cannot be formed into a block and fails as a general error, not a length error.
    EXPECT_EQ(CKR_GENERAL_ERROR, RsaSignatureBlock(CKM_MD2_RSA_PKCS, md5.data(), 16, 64, &block));
    // The 35-byte SHA-1 DigestInfo plus 11 bytes of padding needs k ≥ 46, so 45 is too short.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, RsaSignatureBlock(CKM_SHA1_RSA_PKCS, sha1.data(), 20, 45, &block));
}

// PKCS#1 recovery strips the padding back to the signed data, or to nothing for an empty block.
// X.509 recovery returns the whole block unchanged.
TEST(P11SignEngine, RecoversTheDataOfAVerifiedBlock) {
    Bytes data = FromHex("0102030405");
    Bytes block;
    ASSERT_EQ(CKR_OK, RsaSignatureBlock(CKM_RSA_PKCS, data.data(), data.size(), 64, &block));
    Bytes back;
    ASSERT_EQ(CKR_OK, RsaRecoveredData(CKM_RSA_PKCS, block.data(), 64, &back));
    EXPECT_EQ(data, back);
    ASSERT_EQ(CKR_OK, RsaRecoveredData(CKM_RSA_X_509, block.data(), 64, &back));
    EXPECT_EQ(block, back);
    ASSERT_EQ(CKR_OK, RsaSignatureBlock(CKM_RSA_PKCS, nullptr, 0, 64, &block));
    ASSERT_EQ(CKR_OK, RsaRecoveredData(CKM_RSA_PKCS, block.data(), 64, &back));
    EXPECT_TRUE(back.empty());
    // Each row changes one byte of a valid 64-byte block around 5 data bytes, whose separator sits
    // at 64 - 5 - 1 = 58. A 00 at 9 ends the padding after only seven FF bytes (2 to 8), fewer
    // than the eight needed.
    struct Row {
        const char* what;
        size_t at;
        uint8_t value;
    } broken[] = {
        {"first byte", 0, 0x01}, {"block type 2", 1, 0x02}, {"padding byte", 5, 0xFE},
        {"no separator", 58, 0xFF}, {"short padding", 9, 0x00},
    };
    for (const Row& r : broken) {
        Bytes b;
        // The block is rebuilt for each row so that only that row's byte differs from a valid one.
        ASSERT_EQ(CKR_OK, RsaSignatureBlock(CKM_RSA_PKCS, data.data(), data.size(), 64, &b));
        b[r.at] = r.value;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, RsaRecoveredData(CKM_RSA_PKCS, b.data(), 64, &back)) << r.what;
    }
}

// The record is 6 header bytes, then e and then n, so e = 010001 and a 128-byte n give 137 bytes.
// An empty e or n gives an empty record.
TEST(P11SignEngine, WritesThePublicKeyRecord) {
    Bytes e = FromHex("010001");
    Bytes n(128, 0xC5);
    Bytes r = RsaPublicKeyRecord(e, n);
    ASSERT_EQ(6u + 3u + 128u, r.size());
    EXPECT_EQ("c08203008000010001c5", H(Bytes(r.begin(), r.begin() + 10)));
    EXPECT_TRUE(RsaPublicKeyRecord(Bytes(), n).empty());
    EXPECT_TRUE(RsaPublicKeyRecord(e, Bytes()).empty());
    // The software context takes it.
    SoftCryptoContext* ctx = nullptr;
    ASSERT_EQ(kSoftOk, SoftCryptoCreate(&ctx));
    ASSERT_EQ(kSoftOk, SoftCryptoInit(ctx, kSoftAlgRsa, 3, 0, 8));
    EXPECT_EQ(kSoftOk, SoftCryptoSetKey(ctx, r.data(), static_cast<uint32_t>(r.size())));
    // The same record form with a 96-byte modulus is refused by size, not by format.
    Bytes odd = RsaPublicKeyRecord(e, Bytes(96, 0xC5));
    EXPECT_EQ(kSoftKeySizeUnsupported, SoftCryptoSetKey(ctx, odd.data(), static_cast<uint32_t>(odd.size())));
    SoftCryptoFree(ctx);
}

// A MAC through the engine, fed in parts of `step` bytes (0: one part).
Bytes EngineMac(CK_MECHANISM_TYPE m, const Bytes& key, const Bytes& data, CK_ULONG macLength, size_t step) {
    // EXPECT rather than ASSERT is used in this helper because gtest's ASSERT needs a function
    // returning void.
    P11SignMechanism s = ClassifySignMechanism(m);
    SoftCryptoContext* ctx = nullptr;
    EXPECT_EQ(CKR_OK, SignContextStart(s, key.data(), key.size(), &ctx));
    // A failed start leaves no context, so an empty result makes the caller's comparison fail
    // instead of using a null context.
    if (ctx == nullptr) {
        return {};
    }
    size_t fed = 0;
    // Parts are fed while more than step bytes remain, so the final call gets 1 to step bytes.
    // Eight bytes with step 7, for example, go as one update of 7 and a final of 1.
    while (step != 0 && data.size() - fed > step) {
        EXPECT_EQ(CKR_OK, SignContextUpdate(ctx, data.data() + fed, step));
        fed += step;
    }
    // 20 bytes hold the longest hash here, SHA-1.
    uint8_t out[20];
    // The final call is given the key again along with the last part of the data.
    EXPECT_EQ(CKR_OK, SignContextMac(s, ctx, key.data(), key.size(), data.data() + fed, data.size() - fed, macLength,
                                     out));
    SoftCryptoFree(ctx);
    // Only the first macLength bytes are kept, which is how the truncated rows compare.
    return Bytes(out, out + macLength);
}

Bytes Repeat(uint8_t b, size_t n) {
    return Bytes(n, b);
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Each row is run once whole and once in 7-byte parts and must give the same MAC. The 80-byte keys
// are longer than the 64-byte hash block, and the _GENERAL rows ask for 12 bytes.
TEST(P11SignEngine, HmacKnownAnswers) {
    // RFC 2202, test cases 1, 2, 3, 5 (truncated to 96 bits) and 6.
    struct Row {
        CK_MECHANISM_TYPE m;
        Bytes key, data;
        CK_ULONG length;
        const char* mac;
    } rows[] = {
        {CKM_MD5_HMAC, Repeat(0x0b, 16), Text("Hi There"), 16, "9294727a3638bb1c13f48ef8158bfc9d"},
        {CKM_MD5_HMAC, Text("Jefe"), Text("what do ya want for nothing?"), 16, "750c783e6ab0b503eaa86e310a5db738"},
        {CKM_MD5_HMAC, Repeat(0xaa, 16), Repeat(0xdd, 50), 16, "56be34521d144c88dbb8c733f0e8b3f6"},
        {CKM_MD5_HMAC_GENERAL, Repeat(0x0c, 16), Text("Test With Truncation"), 12, "56461ef2342edc00f9bab995"},
        {CKM_MD5_HMAC, Repeat(0xaa, 80), Text("Test Using Larger Than Block-Size Key - Hash Key First"), 16,
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {CKM_SHA_1_HMAC, Repeat(0x0b, 20), Text("Hi There"), 20, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CKM_SHA_1_HMAC, Text("Jefe"), Text("what do ya want for nothing?"), 20,
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CKM_SHA_1_HMAC, Repeat(0xaa, 20), Repeat(0xdd, 50), 20, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {CKM_SHA_1_HMAC_GENERAL, Repeat(0x0c, 20), Text("Test With Truncation"), 12, "4c1a03424b55e07fe7f27be1"},
        {CKM_SHA_1_HMAC, Repeat(0xaa, 80), Text("Test Using Larger Than Block-Size Key - Hash Key First"), 20,
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.mac, H(EngineMac(r.m, r.key, r.data, r.length, 0))) << r.mac;
        EXPECT_EQ(r.mac, H(EngineMac(r.m, r.key, r.data, r.length, 7))) << r.mac;
    }
}

// The SSL 3.0 MAC from OpenSSL's digests: H(K || pad2 || H(K || pad1 || data)).
Bytes Ssl3Mac(const EVP_MD* md, size_t pad, const Bytes& key, const Bytes& data, size_t length) {
    // The inner hash covers the key, pad bytes of 0x36 and the data. The outer hash covers the
    // key, pad bytes of 0x5C and the inner digest. The pad count is 48 for MD5 and 40 for SHA-1,
    // as the rows pass it.
    Bytes inner = key;
    inner.insert(inner.end(), pad, 0x36);
    inner.insert(inner.end(), data.begin(), data.end());
    uint8_t h[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // EVP_Digest writes the digest length to n, which the outer input then uses.
    EVP_Digest(inner.data(), inner.size(), h, &n, md, nullptr);
    Bytes outer = key;
    outer.insert(outer.end(), pad, 0x5C);
    outer.insert(outer.end(), h, h + n);
    EVP_Digest(outer.data(), outer.size(), h, &n, md, nullptr);
    return Bytes(h, h + length);
}

// Lengths of 4, 9 and the full hash cover the range the parameter check allows. Each row also
// checks 5-byte parts and empty data.
TEST(P11SignEngine, Ssl3MacMatchesOpenSslDigests) {
    Bytes key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes data = Text("The quick brown fox jumps over the lazy dog, again and again.");
    struct Row {
        CK_MECHANISM_TYPE m;
        const EVP_MD* md;
        size_t pad;
        CK_ULONG length;
    } rows[] = {
        {CKM_SSL3_MD5_MAC, EVP_md5(), 48, 4},   {CKM_SSL3_MD5_MAC, EVP_md5(), 48, 16},
        {CKM_SSL3_SHA1_MAC, EVP_sha1(), 40, 4}, {CKM_SSL3_SHA1_MAC, EVP_sha1(), 40, 20},
        {CKM_SSL3_SHA1_MAC, EVP_sha1(), 40, 9},
    };
    for (const Row& r : rows) {
        Bytes want = Ssl3Mac(r.md, r.pad, key, data, r.length);
        EXPECT_EQ(H(want), H(EngineMac(r.m, key, data, r.length, 0))) << r.m << " " << r.length;
        EXPECT_EQ(H(want), H(EngineMac(r.m, key, data, r.length, 5))) << r.m << " " << r.length;
        EXPECT_EQ(H(Ssl3Mac(r.md, r.pad, key, Bytes(), r.length)), H(EngineMac(r.m, key, Bytes(), r.length, 0)));
    }
}

// MD2 is refused when the context is started, for RSA and for HMAC, and the failed start leaves
// ctx null.
TEST(P11SignEngine, DigestsAndRefusesMd2) {
    SoftCryptoContext* ctx = nullptr;
    EXPECT_EQ(CKR_GENERAL_ERROR, SignContextStart(ClassifySignMechanism(CKM_MD2_RSA_PKCS), nullptr, 0, &ctx));
    EXPECT_EQ(nullptr, ctx);
    Bytes key(16, 1);
    EXPECT_EQ(CKR_GENERAL_ERROR, SignContextStart(ClassifySignMechanism(CKM_MD2_HMAC), key.data(), 16, &ctx));
    // Digest-with-RSA needs no key. The SHA-1 of "abc" fed as "ab", an empty update and a final
    // "c" must match the one-part digest.
    ASSERT_EQ(CKR_OK, SignContextStart(ClassifySignMechanism(CKM_SHA1_RSA_PKCS), nullptr, 0, &ctx));
    ASSERT_EQ(CKR_OK, SignContextUpdate(ctx, reinterpret_cast<const uint8_t*>("ab"), 2));
    ASSERT_EQ(CKR_OK, SignContextUpdate(ctx, nullptr, 0));
    uint8_t out[20];
    ASSERT_EQ(CKR_OK, SignContextDigest(ctx, reinterpret_cast<const uint8_t*>("c"), 1, out));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", H(Bytes(out, out + 20)));
    SoftCryptoFree(ctx);
}

// Only the first n bytes count: the arrays differ in their fourth byte, so 3 and 0 bytes compare
// equal.
TEST(P11SignEngine, ComparesBytes) {
    Bytes a = FromHex("00112233"), b = FromHex("00112234");
    EXPECT_TRUE(SameBytes(a.data(), a.data(), 4));
    EXPECT_FALSE(SameBytes(a.data(), b.data(), 4));
    EXPECT_TRUE(SameBytes(a.data(), b.data(), 3));
    EXPECT_TRUE(SameBytes(a.data(), b.data(), 0));
}

// A single call ends on OK unless it is a size query, stays on BUFFER_TOO_SMALL, and ends on other
// errors even in a size query. An update stays on OK or BUFFER_TOO_SMALL. A final size query stays
// only while output remains (20, not 0). Every verify row ends.
TEST(P11SignEngine, EndsStatesByTheRules) {
    using C = P11OperationCall;
    struct Row {
        C call;
        CK_RV rv;
        bool sizeQuery;
        // Bytes of output still to return. The final rows show it decides whether a size query
        // keeps the state.
        CK_ULONG remaining;
        bool stays;
    } rows[] = {
        {C::kSingle, CKR_OK, false, 1, false},
        {C::kSingle, CKR_OK, true, 1, true},
        {C::kSingle, CKR_BUFFER_TOO_SMALL, false, 1, true},
        {C::kSingle, CKR_DATA_LEN_RANGE, false, 1, false},
        {C::kSingle, CKR_OBJECT_HANDLE_INVALID, true, 1, false},
        {C::kUpdate, CKR_OK, false, 0, true},
        {C::kUpdate, CKR_BUFFER_TOO_SMALL, false, 0, true},
        {C::kUpdate, CKR_MECHANISM_INVALID, false, 0, false},
        {C::kFinal, CKR_OK, false, 1, false},
        {C::kFinal, CKR_OK, true, 20, true},
        {C::kFinal, CKR_OK, true, 0, false},
        {C::kFinal, CKR_BUFFER_TOO_SMALL, false, 20, true},
        {C::kFinal, CKR_FUNCTION_FAILED, false, 20, false},
        {C::kVerify, CKR_OK, false, 0, false},
        {C::kVerify, CKR_SIGNATURE_INVALID, false, 0, false},
        {C::kVerify, CKR_BUFFER_TOO_SMALL, true, 1, false},
    };
    for (const Row& r : rows) {
        // The enum is cast to int so it can be streamed into the failure message.
        EXPECT_EQ(r.stays, P11StateStays(r.call, r.rv, r.sizeQuery, r.remaining))
            << static_cast<int>(r.call) << " " << r.rv;
    }
}

}  // namespace
