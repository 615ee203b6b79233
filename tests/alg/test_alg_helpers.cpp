// Digest contexts by CryptoAPI id (standard initial values, size protocol)
// and the fixed-shape cipher helpers: bit-array DES against the library DES
// and the FIPS 46 key-schedule example, the PKCS#5 triple-DES pair, the DES
// MACs of ISO/IEC 9797-1 composed from OpenSSL, SM4-ECB against the
// GB/T 32907 vector and the SM4 CBC-MAC as the last block of OpenSSL's
// SM4-CBC, and SM4 helpers on several threads.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <functional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "libs/alg/des.h"
#include "libs/alg/digest_ctx.h"
#include "libs/alg/sym_helpers.h"

#include "tests/alg/alg_test_util.h"

namespace {

using algtest::Bytes;
using algtest::FromHex;
using algtest::Hex;
using algtest::RunThreads;

// Each row pairs a CryptoAPI id with its hash id and the hex of its initial chaining value. The
// value is read twice: once through DigestGetInitialState and once from a freshly initialised
// context through DigestGetState. Both calls follow the same two-step size protocol.
TEST(DigestCtxTable, InitialStatesAreTheStandardValues) {
    const struct {
        uint32_t calg;
        uint32_t hashId;
        const char* iv;
    } rows[] = {
        {kCalgMd5, kHashMd5, "0123456789ABCDEFFEDCBA9876543210"},
        {kCalgSha1, kHashSha1, "67452301EFCDAB8998BADCFE10325476C3D2E1F0"},
        {kCalgSha256, kHashSha256, "6A09E667BB67AE853C6EF372A54FF53A510E527F9B05688C1F83D9AB5BE0CD19"},
        {kCalgSha384, kHashSha384,
         "CBBB9D5DC1059ED8629A292A367CD5079159015A3070DD17152FECD8F70E593967332667FFC00B318EB44A8768581511"
         "DB0C2E0D64F98FA747B5481DBEFA4FA4"},
        {kCalgSha512, kHashSha512,
         "6A09E667F3BCC908BB67AE8584CAA73B3C6EF372FE94F82BA54FF53A5F1D36F1510E527FADE682D19B05688C2B3E6C1F"
         "1F83D9ABFB41BD6B5BE0CD19137E2179"},
        {kCalgSm3, kHashSm3, "7380166F4914B2B9172442D7DA8A0600A96F30BC163138AAE38DEE4DB0FB0E4E"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.hashId, CalgToHashAlgId(r.calg));
        uint32_t len = 0;
        // A null buffer with len 0 is a size query: the call succeeds and writes the state size
        // into len. For SHA-384 that is 64 bytes, all eight 64-bit words, although its digest has
        // only 48.
        ASSERT_EQ(kHvOk, DigestGetInitialState(r.calg, nullptr, &len));
        Bytes iv(len);
        ASSERT_EQ(kHvOk, DigestGetInitialState(r.calg, iv.data(), &len));
        EXPECT_EQ(r.iv, Hex(iv));
        // Right after init the exported state is the initial value.
        DigestCtx ctx;
        ASSERT_EQ(0, DigestInit(&ctx, r.calg));
        uint32_t sl = 0;
        ASSERT_EQ(0, DigestGetState(&ctx, nullptr, &sl));
        Bytes st(sl);
        ASSERT_EQ(0, DigestGetState(&ctx, st.data(), &sl));
        EXPECT_EQ(r.iv, Hex(st));
        // The context is reused by the next row, so the hash object DigestInit left in hashCtx is
        // released here.
        HashFree(ctx.hashCtx);
    }
    // 48 bytes, the SHA-384 digest length, is short of its 64-byte state. The call refuses with
    // kHvBufferTooSmall and writes the needed 64 back into len.
    uint8_t buf[64];
    uint32_t len = 48;
    EXPECT_EQ(kHvBufferTooSmall, DigestGetInitialState(kCalgSha384, buf, &len));
    EXPECT_EQ(64u, len);
    len = 64;
    // An id outside the table is a parameter error for the state query. CalgToHashAlgId maps the
    // same id to 0xFFFFFFFF rather than failing.
    EXPECT_EQ(kHvInvalidParameter, DigestGetInitialState(0x8008, buf, &len));
    EXPECT_EQ(kHvInvalidParameter, DigestGetInitialState(kCalgSha1, buf, nullptr));
    EXPECT_EQ(0xFFFFFFFFu, CalgToHashAlgId(0x8008));
}

TEST(DigestCtxTable, SizeProtocolAndDigests) {
    DigestCtx ctx;
    // The 0x77 fill lets the next two lines prove that a refused DigestInit writes nothing into
    // the context: algId still holds the fill pattern.
    memset(&ctx, 0x77, sizeof(ctx));
    EXPECT_EQ(-2, DigestInit(&ctx, 0x8008));  // CALG_SSL3_SHAMD5 is not served here
    EXPECT_EQ(0x77777777u, ctx.algId);
    // A null context gives -1, while an unserved algorithm gives -2, so callers can tell the two
    // apart.
    EXPECT_EQ(-1, DigestUpdate(nullptr, nullptr, 0));
    ASSERT_EQ(0, DigestInit(&ctx, kCalgSm3));
    ASSERT_EQ(0, DigestUpdate(&ctx, reinterpret_cast<const uint8_t*>("abc"), 3));
    uint32_t len = 0;
    // With a null output, DigestFinal only reports the SM3 digest size, 32, and leaves the hash
    // open.
    ASSERT_EQ(0, DigestFinal(&ctx, nullptr, &len));
    EXPECT_EQ(32u, len);
    uint8_t out[32];
    // One byte short: the call returns -1, puts the needed 32 into len and does not finish the
    // hash.
    len = 31;
    EXPECT_EQ(-1, DigestFinal(&ctx, out, &len));
    EXPECT_EQ(32u, len);
    // The hash went on unfinished: the digest is still that of "abc".
    ASSERT_EQ(0, DigestFinal(&ctx, out, &len));
    EXPECT_EQ("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0", Hex(Bytes(out, out + 32)));
    // DigestFinal also keeps a copy of the digest in ctx.digest.
    EXPECT_EQ(Hex(Bytes(out, out + 32)), Hex(Bytes(ctx.digest, ctx.digest + 32)));
    HashFree(ctx.hashCtx);
    ASSERT_EQ(0, DigestInit(&ctx, kCalgMd5));
    ASSERT_EQ(0, DigestUpdate(&ctx, reinterpret_cast<const uint8_t*>("abc"), 3));
    len = 16;
    ASSERT_EQ(0, DigestFinal(&ctx, out, &len));
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", Hex(Bytes(out, out + 16)));
    HashFree(ctx.hashCtx);
    uint8_t sha[20];
    // The one-shot helpers take the output buffer first and return 0 on success.
    ASSERT_EQ(0, Sha1Digest(sha, reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Hex(Bytes(sha, sha + 20)));
    ASSERT_EQ(0, Md5Digest(out, reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", Hex(Bytes(out, out + 16)));
}

TEST(SymHelperDes, BitArrayDesAgreesWithTheLibraryDes) {
    // FIPS 46 key-schedule example: key 133457799BBCDFF1.
    Bytes key = FromHex("133457799BBCDFF1");
    // Each of the 16 round keys is held as 48 entries of one bit each, valued 0 or 1. Adding '0'
    // to each entry therefore prints K1 and K16 as the bit strings of the FIPS 46 worked example.
    uint8_t rk[16][48];
    BitDesRoundKeys(key.data(), rk);
    std::string k1, k16;
    for (int i = 0; i < 48; i++) {
        k1 += (char)('0' + rk[0][i]);
        k16 += (char)('0' + rk[15][i]);
    }
    EXPECT_EQ("000110110000001011101111111111000111000001110010", k1);
    EXPECT_EQ("110010110011110110001011000011100001011111110101", k16);
    Bytes pt = FromHex("0123456789ABCDEF0123456789ABCDEF");
    Bytes out(16), lib(16), back(16);
    // The plaintext is the same 8-byte block twice, and the ciphertext halves are equal too: each
    // block is enciphered on its own, as in ECB.
    ASSERT_EQ(16u, BitDesEncrypt(key.data(), 8, pt.data(), 16, out.data()));
    EXPECT_EQ("85E813540F0AB40585E813540F0AB405", Hex(out));
    uint32_t len = 0;
    // Unlike the bit-array helpers, DesCipher reports success as 1 and returns the length through
    // len.
    ASSERT_EQ(1u, DesCipher(key.data(), kKindDes, nullptr, pt.data(), 16, lib.data(), &len, 0, 0));
    EXPECT_EQ(lib, out);
    ASSERT_EQ(16u, BitDesDecrypt(key.data(), 8, out.data(), 16, back.data()));
    EXPECT_EQ(pt, back);
    // A short key is filled with zero bytes; a partial block with zero bytes.
    Bytes k5 = FromHex("0102030405");
    Bytes k8 = FromHex("0102030405000000");
    Bytes a(16), b(16);
    // Worked case: a 5-byte key becomes 0102030405000000. The 11 data bytes get five zero bytes to
    // fill the second block, so 16 bytes come out, the same as enciphering the padded 16 bytes
    // with the 8-byte key.
    ASSERT_EQ(16u, BitDesEncrypt(k5.data(), 5, pt.data(), 11, a.data()));
    Bytes padded(pt.begin(), pt.begin() + 11);
    padded.resize(16, 0);
    ASSERT_EQ(16u, BitDesEncrypt(k8.data(), 8, padded.data(), 16, b.data()));
    EXPECT_EQ(a, b);
    // Zero input length yields zero output bytes.
    EXPECT_EQ(0u, BitDesEncrypt(key.data(), 8, pt.data(), 0, a.data()));
    // No fixed frame buffer: 9000 bytes are fine.
    Bytes big(9000, 0x3C), bigOut(9000);
    EXPECT_EQ(9000u, BitDesEncrypt(key.data(), 8, big.data(), 9000, bigOut.data()));
    uint8_t bits[16];
    // Bits are taken most significant first: 0xA5 is 10100101, so bits[0] is 1 and bits[1] is 0.
    // Packing the 16 bits back gives A5C3 again.
    BitDesBytesToBits(FromHex("A5C3").data(), 2, bits);
    uint8_t packed[2];
    BitDesBitsToBytes(bits, 2, packed);
    EXPECT_EQ("A5C3", Hex(Bytes(packed, packed + 2)));
    EXPECT_EQ(1, bits[0]);
    EXPECT_EQ(0, bits[1]);
}

// Reference cipher through OpenSSL with padding switched off, so the caller passes input that is
// already padded. When the named cipher cannot be fetched, for example single DES without the
// legacy provider, the result is empty, and the MAC test uses that to skip.
Bytes OsslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, int enc) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr) {
        return {};
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An empty iv is passed as null, which is what the ECB modes expect.
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // With padding off the output never exceeds the input length, so 32 spare bytes are ample. The
    // final resize keeps only the l1 + l2 bytes actually written.
    Bytes out(in.size() + 32);
    int l1 = 0, l2 = 0;
    EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), (int)in.size());
    EVP_CipherFinal_ex(ctx, out.data() + l1, &l2);
    out.resize(l1 + l2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

TEST(SymHelperDes, TripleDesPairWithPkcs5) {
    Bytes key = FromHex("5E21B7C4A90F3D68C1724E9B0A5F83D2");
    for (uint32_t len : {1u, 7u, 8u, 9u, 16u, 33u}) {
        Bytes data(len);
        for (uint32_t i = 0; i < len; i++) {
            data[i] = (uint8_t)(i + 0x30);
        }
        Bytes out(len + 8);
        // The output length is always the next multiple of 8 strictly above len. For example, 7
        // gives 8, 8 gives 16 (a full block of 0x08 bytes) and 9 gives 16.
        uint32_t n = Des3EcbEncryptPad(key.data(), 16, data.data(), len, out.data());
        ASSERT_EQ((len / 8 + 1) * 8, n);
        out.resize(n);
        Bytes padded = data;
        // PKCS#5 by hand: every pad byte equals the pad count n - len. The padded data is then
        // enciphered with OpenSSL's two-key EDE ECB as the reference.
        padded.resize(n, (uint8_t)(n - len));
        EXPECT_EQ(Hex(OsslCipher("DES-EDE-ECB", key, {}, padded, 1)), Hex(out)) << len;
        Bytes back(n);
        ASSERT_EQ(len, Des3EcbDecryptUnpad(key.data(), 16, out.data(), n, back.data()));
        EXPECT_EQ(data, Bytes(back.begin(), back.begin() + len));
    }
    Bytes out(16);
    // Refused cases return 0: empty data, an 8-byte key where the two-key form needs 16, and a
    // 12-byte ciphertext that is not a whole number of blocks.
    EXPECT_EQ(0u, Des3EcbEncryptPad(key.data(), 16, key.data(), 0, out.data()));
    EXPECT_EQ(0u, Des3EcbEncryptPad(key.data(), 8, key.data(), 8, out.data()));
    EXPECT_EQ(0u, Des3EcbDecryptUnpad(key.data(), 16, out.data(), 12, out.data()));
    // Last plaintext byte 9, 0, or pad bytes that differ: refused.
    for (const char* plain : {"0102030405060709", "0102030405060700", "0102030404040403"}) {
        // Each plaintext is enciphered without padding, so after deciphering, its last byte is
        // read as the pad count: 9 is more than a block, 0 is no count, and 03 follows bytes that
        // are 04 rather than 03.
        Bytes ct = OsslCipher("DES-EDE-ECB", key, {}, FromHex(plain), 1);
        Bytes back(8, 0x55);
        EXPECT_EQ(0u, Des3EcbDecryptUnpad(key.data(), 16, ct.data(), 8, back.data())) << plain;
        // On refusal the 0x55 fill is replaced by zeros, so the output holds neither the fill nor
        // any deciphered bytes.
        EXPECT_EQ(Bytes(8, 0), back) << plain;  // no deciphered bytes left behind
    }
}

// ISO/IEC 9797-1 MAC algorithm 3 (retail) and 1 with padding method 2, built
// from OpenSSL's DES-CBC and two-key triple DES.
TEST(SymHelperDes, DesMacMatchesIso9797ComposedFromOpenSsl) {
    // OpenSSL stops loading the default provider implicitly once any provider is loaded
    // explicitly. Loading both keeps the default algorithms next to single DES from the legacy
    // provider.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    Bytes key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    Bytes k1(key.begin(), key.begin() + 8);
    Bytes iv = FromHex("1122334400000000");
    for (uint32_t len : {0u, 5u, 8u, 13u, 16u, 29u}) {
        Bytes data(len);
        for (uint32_t i = 0; i < len; i++) {
            data[i] = (uint8_t)(i * 17 + 1);
        }
        // Padding method 2: one 0x80 byte, then zeros up to a multiple of 8. Thus 0 data bytes
        // become 8 bytes and 8 data bytes become 16.
        Bytes padded = data;
        padded.push_back(0x80);
        while (padded.size() % 8 != 0) {
            padded.push_back(0);
        }
        Bytes cbc = OsslCipher("DES-CBC", k1, iv, padded, 1);
        if (cbc.empty()) {
            GTEST_SKIP() << "no single DES in this OpenSSL";
        }
        Bytes last(cbc.end() - 8, cbc.end());
        // Algorithm 1: the last CBC block. Algorithm 3: then D(K2), E(K1).
        Bytes k2(key.begin() + 8, key.end());
        // The 16-byte key splits into K1 (first 8 bytes) and K2 (last 8). The last CBC block is
        // deciphered with K2 and then enciphered with K1.
        Bytes retail = OsslCipher("DES-ECB", k1, {}, OsslCipher("DES-ECB", k2, {}, last, 0), 1);
        uint8_t mac[8];
        DesMac(mac, data.data(), (uint16_t)len, iv.data(), key.data(), kMacKeyRetail | kMacFullLength);
        EXPECT_EQ(Hex(retail), Hex(Bytes(mac, mac + 8))) << len;
        // Without kMacFullLength only 4 MAC bytes are produced. They must equal the first 8 hex
        // digits of the full retail MAC.
        DesMac(mac, data.data(), (uint16_t)len, iv.data(), key.data(), kMacKeyRetail);
        EXPECT_EQ(Hex(retail).substr(0, 8), Hex(Bytes(mac, mac + 4))) << len;
        // With the flag value 8 in place of kMacKeyRetail, the MAC equals the plain last CBC block
        // under K1, which is algorithm 1.
        DesMac(mac, data.data(), (uint16_t)len, iv.data(), key.data(), 8 | kMacFullLength);
        EXPECT_EQ(Hex(last), Hex(Bytes(mac, mac + 8))) << len;
    }
    uint8_t mac[8];
    // Null data with a non-zero length is refused before any cipher runs.
    EXPECT_EQ(kSymCipherRefused, DesMac(mac, nullptr, 4, nullptr, key.data(), 16));
    if (legacy != nullptr) {
        OSSL_PROVIDER_unload(legacy);
    }
    if (deflt != nullptr) {
        OSSL_PROVIDER_unload(deflt);
    }
}

TEST(SymHelperDes, SymCipherSelector) {
    // One 24-byte key and a 16-byte IV serve every row. Two-key triple DES reads the first 16 key
    // bytes and 8 IV bytes, three-key DES reads all 24 key bytes, and SM4 reads 16 key bytes and
    // all 16 IV bytes. The OpenSSL calls are given matching slices.
    Bytes key(24), iv(16, 0x0F), pt(32);
    for (int i = 0; i < 32; i++) {
        if (i < 24) {
            key[i] = (uint8_t)(i * 5 + 1);
        }
        pt[i] = (uint8_t)i;
    }
    Bytes out(32), back(32);
    uint32_t len = 0;
    // SymCipher returns 0 on success; its last argument is 1 to encipher and 0 to decipher.
    ASSERT_EQ(0u, SymCipher(key.data(), kCalgDes3Two, iv.data(), pt.data(), 32, out.data(), &len, kCryptModeCbc, 1));
    EXPECT_EQ(Hex(OsslCipher("DES-EDE-CBC", Bytes(key.begin(), key.begin() + 16), Bytes(iv.begin(), iv.begin() + 8),
                             pt, 1)),
              Hex(out));
    ASSERT_EQ(0u, SymCipher(key.data(), kCalgDes3Two, iv.data(), out.data(), 32, back.data(), &len, kCryptModeCbc, 0));
    EXPECT_EQ(pt, back);
    ASSERT_EQ(0u, SymCipher(key.data(), kCalgDes3, nullptr, pt.data(), 32, out.data(), &len, kCryptModeEcb, 1));
    EXPECT_EQ(Hex(OsslCipher("DES-EDE3-ECB", key, {}, pt, 1)), Hex(out));
    ASSERT_EQ(0u, SymCipher(key.data(), kCalgSm4, iv.data(), pt.data(), 32, out.data(), &len, kCryptModeCbc, 1));
    EXPECT_EQ(Hex(OsslCipher("SM4-CBC", Bytes(key.begin(), key.begin() + 16), iv, pt, 1)), Hex(out));
    // An unknown algorithm id and an unknown mode value (3) are both refused with
    // kSymCipherRefused.
    EXPECT_EQ(kSymCipherRefused, SymCipher(key.data(), 0x6610, nullptr, pt.data(), 32, out.data(), &len, kCryptModeEcb, 1));
    EXPECT_EQ(kSymCipherRefused, SymCipher(key.data(), kCalgDes, nullptr, pt.data(), 32, out.data(), &len, 3, 1));
    // A 20-byte input is not a whole number of 16-byte SM4 blocks. This is reported as a parameter
    // error, not as a refusal.
    EXPECT_EQ(kHvInvalidParameter,
              SymCipher(key.data(), kCalgSm4, nullptr, pt.data(), 20, out.data(), &len, kCryptModeEcb, 1));
}

TEST(SymHelperSm4, EcbKnownAnswerAndMac) {
    Bytes key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    Bytes pt = key;
    Bytes out(16);
    uint32_t len = 0;
    // Sm4EcbEncrypt returns 1 on success and 0 on any refusal, and it stores the output length in
    // len.
    ASSERT_EQ(1, Sm4EcbEncrypt(key.data(), 16, pt.data(), 16, out.data(), &len));
    EXPECT_EQ("681EDF34D206965E86B3E94F536E4246", Hex(out));
    EXPECT_EQ(16u, len);
    len = 0;
    // A null output is a size query: 32 input bytes report 32.
    EXPECT_EQ(1, Sm4EcbEncrypt(key.data(), 16, pt.data(), 32, nullptr, &len));
    EXPECT_EQ(32u, len);
    // Each of these is refused with 0: zero length, 20 bytes that are not a multiple of 16, and a
    // key length of 8 where SM4 needs 16.
    EXPECT_EQ(0, Sm4EcbEncrypt(key.data(), 16, pt.data(), 0, out.data(), &len));
    EXPECT_EQ(0, Sm4EcbEncrypt(key.data(), 16, pt.data(), 20, out.data(), &len));
    EXPECT_EQ(0, Sm4EcbEncrypt(key.data(), 8, pt.data(), 16, out.data(), &len));
    Bytes inPlace = pt;
    // Input and output may be the same buffer.
    ASSERT_EQ(1, Sm4EcbEncrypt(key.data(), 16, inPlace.data(), 16, inPlace.data(), &len));
    EXPECT_EQ("681EDF34D206965E86B3E94F536E4246", Hex(inPlace));

    Bytes iv = FromHex("000102030405060708090A0B0C0D0E0F");
    // Lengths on both sides of the block boundary. Padding with 0x80 and zeros always adds at
    // least one byte: 15 becomes 16, 16 becomes 32, and 45 becomes 48.
    for (uint32_t n : {1u, 15u, 16u, 17u, 32u, 45u}) {
        Bytes data(n);
        for (uint32_t i = 0; i < n; i++) {
            data[i] = (uint8_t)(0xF0 - i);
        }
        Bytes padded = data;
        padded.push_back(0x80);
        while (padded.size() % 16 != 0) {
            padded.push_back(0);
        }
        EXPECT_EQ((n / 16 + 1) * 16, padded.size());
        for (int withIv = 0; withIv < 2; withIv++) {
            // A null IV for Sm4Mac must behave like a zero IV, so the reference uses 16 zero bytes
            // in that case.
            Bytes cbc = OsslCipher("SM4-CBC", key, withIv ? iv : Bytes(16, 0), padded, 1);
            uint8_t mac[8];
            ASSERT_EQ(1, Sm4Mac(key.data(), 16, data.data(), n, mac, withIv ? iv.data() : nullptr));
            // The MAC is the first 8 bytes of the last 16-byte CBC block.
            EXPECT_EQ(Hex(Bytes(cbc.end() - 16, cbc.end() - 8)), Hex(Bytes(mac, mac + 8))) << n;
        }
    }
    uint8_t mac[8];
    // Empty data and a 15-byte key are refused with 0.
    EXPECT_EQ(0, Sm4Mac(key.data(), 16, pt.data(), 0, mac, nullptr));
    EXPECT_EQ(0, Sm4Mac(key.data(), 15, pt.data(), 4, mac, nullptr));
}

// Each thread its own key: with a shared key store the results would mix.
TEST(SymHelperSm4, ThreadsWithDifferentKeysDoNotMix) {
    const int kThreads = 8, kRounds = 2000;
    std::vector<int> bad(kThreads, 0);
    RunThreads(kThreads, [&](int t) {
        // The key and data bytes are derived from t, so every thread has its own inputs. A
        // reference MAC and ciphertext are taken once, and each of the 2000 rounds must reproduce
        // them.
        Bytes key(16, (uint8_t)(t + 1));
        Bytes data(32, (uint8_t)(t * 3));
        uint8_t first[8];
        Sm4Mac(key.data(), 16, data.data(), 32, first, nullptr);
        Bytes ct(32);
        uint32_t len = 0;
        Sm4EcbEncrypt(key.data(), 16, data.data(), 32, ct.data(), &len);
        for (int i = 0; i < kRounds; i++) {
            uint8_t mac[8];
            Bytes again(32);
            if (Sm4Mac(key.data(), 16, data.data(), 32, mac, nullptr) != 1 || memcmp(mac, first, 8) != 0 ||
                Sm4EcbEncrypt(key.data(), 16, data.data(), 32, again.data(), &len) != 1 || again != ct) {
                // Only thread t writes bad[t], so the counters need no lock. They are read only
                // after RunThreads has returned.
                bad[t]++;
            }
        }
    });
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(0, bad[t]) << t;
    }
    Sm4KeyCtx ctx;
    ASSERT_EQ(1, Sm4SetKey(&ctx, FromHex("0123456789ABCDEFFEDCBA9876543210").data(), 16));
    uint8_t block[16];
    Bytes pt = FromHex("0123456789ABCDEFFEDCBA9876543210");
    // The last argument selects the direction: 0 enciphers, giving the GB/T 32907 vector, and 1
    // deciphers in place, giving back the plaintext.
    Sm4CryptBlock(&ctx, block, pt.data(), 0);
    EXPECT_EQ("681EDF34D206965E86B3E94F536E4246", Hex(Bytes(block, block + 16)));
    Sm4CryptBlock(&ctx, block, block, 1);
    EXPECT_EQ(Hex(pt), Hex(Bytes(block, block + 16)));
    // Sm4ClearKey zeroes the key bytes stored in the context.
    Sm4ClearKey(&ctx);
    EXPECT_EQ(Bytes(16, 0), Bytes(ctx.key, ctx.key + 16));
}

}  // namespace
