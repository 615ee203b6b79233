// MD2: the RFC 1319 test suite, the same digest however the message is cut
// into updates, and (under Wine) the digests of Wine's rsaenh, since
// neither OpenSSL build carries MD2.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "libs/alg/md2.h"
#include "tests/alg/alg_test_util.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace {

// Runs one Init, Update and Final pass and returns the digest as hex via algtest::Hex. The
// expected digests are written in the same form, and the cut tests compare against this one-call
// result.
std::string Md2Hex(const uint8_t* data, uint32_t len) {
    Md2Ctx ctx;
    Md2Init(&ctx);
    Md2Update(&ctx, data, len);
    uint8_t digest[kMd2DigestBytes];
    Md2Final(&ctx, digest);
    return algtest::Hex(digest, sizeof(digest), true);
}

// Passes the string's bytes without any terminator, so "" hashes zero bytes. The size is narrowed
// to uint32_t, which holds for these short test strings.
std::string Md2Hex(const std::string& text) {
    return Md2Hex(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

TEST(Md2, TestSuiteOfRfc1319) {
    struct Vector {
        const char* text;
        const char* digest;
    };
    const Vector v[] = {
        {"", "8350e5a3e24c153df2275c9f80692773"},
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "d5976f79d83d3a0dc9806c3c66f3efd8"},
    };
    // SCOPED_TRACE attaches the input text to any failure, so a mismatch names the vector that
    // broke.
    for (const Vector& c : v) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.digest, Md2Hex(c.text));
    }
}

// Every cut of an 80-byte message into two updates (and byte-wise updates)
// gives the one-call digest; a null pointer or length 0 adds nothing.
TEST(Md2, AnyCutGivesTheSameDigest) {
    // The bytes are i*37+5 mod 256. Because 37 is odd, all 80 bytes differ, so a byte dropped or
    // repeated at a cut changes the input.
    std::vector<uint8_t> msg(80);
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>(i * 37 + 5);
    }
    // MD2 works on 16-byte blocks. 15, 16, 17, 32 and 80 put the end just before, on and just
    // after a block boundary, and across several blocks.
    for (uint32_t total : {15u, 16u, 17u, 32u, 80u}) {
        const std::string whole = Md2Hex(msg.data(), total);
        // cut runs up to total inclusive, so the first update can be empty or can cover the whole
        // message.
        for (uint32_t cut = 0; cut <= total; ++cut) {
            SCOPED_TRACE(std::to_string(total) + " cut " + std::to_string(cut));
            Md2Ctx ctx;
            Md2Init(&ctx);
            Md2Update(&ctx, msg.data(), cut);
            // These sit between the two halves, so a partial block buffered by the first update
            // must pass through them unchanged.
            Md2Update(&ctx, nullptr, 5);
            Md2Update(&ctx, msg.data() + cut, 0);
            Md2Update(&ctx, msg.data() + cut, total - cut);
            uint8_t digest[kMd2DigestBytes];
            Md2Final(&ctx, digest);
            EXPECT_EQ(whole, algtest::Hex(digest, sizeof(digest), true));
        }
        Md2Ctx ctx;
        Md2Init(&ctx);
        // One byte per update sends every byte through the context's partial-block buffer.
        for (uint32_t i = 0; i < total; ++i) {
            Md2Update(&ctx, msg.data() + i, 1);
        }
        uint8_t digest[kMd2DigestBytes];
        Md2Final(&ctx, digest);
        EXPECT_EQ(whole, algtest::Hex(digest, sizeof(digest), true));
    }
}

// The final call leaves nothing of the message in the context.
TEST(Md2, FinalWipesTheContext) {
    Md2Ctx ctx;
    Md2Init(&ctx);
    const uint8_t secret[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    Md2Update(&ctx, secret, sizeof(secret));
    uint8_t digest[kMd2DigestBytes];
    Md2Final(&ctx, digest);
    const Md2Ctx zero = {};
    // Compares the raw bytes of the whole context, so any buffered byte, checksum or state left
    // behind fails.
    EXPECT_EQ(0, memcmp(&zero, &ctx, sizeof(ctx)));
}

#ifdef _WIN32
// Every length from 0 to 80 bytes against the platform's own provider.
TEST(Md2, SameAsTheEnhancedProvider) {
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT gives a context without a key container, which is all that hashing
    // needs.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << GetLastError();
    std::vector<uint8_t> msg(80);
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>(i * 91 + 13);
    }
    // n runs to msg.size() inclusive, which gives 81 lengths, including empty.
    for (uint32_t n = 0; n <= msg.size(); ++n) {
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov, CALG_MD2, 0, 0, &hash)) << GetLastError();
        ASSERT_TRUE(CryptHashData(hash, msg.data(), n, 0));
        uint8_t value[kMd2DigestBytes];
        DWORD len = sizeof(value);
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &len, 0));
        // The provider must report a digest of the same size before the bytes are compared.
        ASSERT_EQ(kMd2DigestBytes, len);
        EXPECT_EQ(algtest::Hex(value, len, true), Md2Hex(msg.data(), n)) << n;
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(prov, 0);
}
#endif

}  // namespace
