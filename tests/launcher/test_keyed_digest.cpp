// The description's keyed digest against OpenSSL's SHA-1 with its chaining
// words replaced, and the installer's SHA-1 over files at the edges of the
// 16 MiB reading pieces.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA_CTX carries the replaced chaining words

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/launcher/keyed_sha1_oracle.h"
#include "tests/launcher/launcher_test_files.h"
#include "tools/launcher/update_config.h"

namespace {

// Bytes that differ from block to block, so that a piece read twice or
// skipped changes the digest.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 0x12345678u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

std::string Keyed(const std::string& text, const uint32_t* words = nullptr) {
    char hex[41];
    memset(hex, 'x', sizeof(hex));
    if (!KeyedSha1Hex(text.c_str(), hex, words)) {
        return "(false)";
    }
    return std::string(hex, strnlen(hex, sizeof(hex)));
}

TEST(KeyedDigest, EqualsOpenSslWithReplacedChainingWords) {
    // Printable text (the digest takes a C string) across the padding's
    // edges: 55 bytes still fit the length in the block, 56 do not.
    const uint32_t other[5] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xf0e1d2c3};
    for (size_t n : {1, 55, 56, 63, 64, 65, 1000}) {
        std::string text = Pattern(n);
        for (char& c : text) {
            c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 95);
        }
        SCOPED_TRACE(n);
        // The built-in words when none are given.
        EXPECT_EQ(Keyed(text), keyed_oracle::KeyedSha1Hex(text));
        EXPECT_EQ(Keyed(text, kDefaultDescriptionKey), keyed_oracle::KeyedSha1Hex(text));
        // A deployment's words give their own digest.
        EXPECT_EQ(Keyed(text, other), keyed_oracle::KeyedSha1Hex(text, other));
        EXPECT_NE(Keyed(text, other), Keyed(text));
        // Neither is the plain SHA-1.
        EXPECT_NE(Keyed(text), keyed_oracle::Sha1Hex(text));
    }
}

TEST(KeyedDigest, RefusesEmptyOrMissingText) {
    char hex[41] = "unchanged";
    EXPECT_FALSE(KeyedSha1Hex("", hex));
    EXPECT_FALSE(KeyedSha1Hex(nullptr, hex));
    EXPECT_FALSE(KeyedSha1Hex("text", nullptr));
    EXPECT_STREQ(hex, "unchanged");
}

TEST(KeyedDigest, HexIsUpperCase) {
    const uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
    char hex[9];
    HexEncodeUpper(bytes, sizeof(bytes), hex);
    EXPECT_STREQ(hex, "009FA0FF");
}

TEST(InstallerDigest, EqualsOpenSslAcrossThePieces) {
    const size_t kPiece = 16u * 1024 * 1024;
    const std::string data = Pattern(kPiece + 1);
    for (size_t n : {size_t{1}, kPiece - 1, kPiece, kPiece + 1}) {
        SCOPED_TRACE(n);
        const std::string path = launcher_test::UniquePath(".bin");
        const std::string bytes = data.substr(0, n);
        ASSERT_TRUE(launcher_test::WriteBytes(path, bytes));
        char hex[41] = {};
        EXPECT_TRUE(Sha1OfFile(path.c_str(), hex));
        EXPECT_EQ(std::string(hex), keyed_oracle::Sha1Hex(bytes));
        remove(path.c_str());
    }
}

TEST(InstallerDigest, EmptyOrMissingFileFails) {
    const std::string path = launcher_test::UniquePath(".bin");
    ASSERT_TRUE(launcher_test::WriteBytes(path, ""));
    char hex[41] = {};
    EXPECT_FALSE(Sha1OfFile(path.c_str(), hex));
    remove(path.c_str());
    EXPECT_FALSE(Sha1OfFile(path.c_str(), hex));
    EXPECT_FALSE(Sha1OfFile(nullptr, hex));
}

#ifdef _WIN32
// The worker hashes the installer through the handle it holds against
// writers: read from the start wherever the handle stands, and the file
// stays locked against writing.
TEST(InstallerDigest, HandleReadFromItsStart) {
    const std::string path = launcher_test::UniquePath(".exe");
    const std::string bytes = Pattern(100000);
    ASSERT_TRUE(launcher_test::WriteBytes(path, bytes));
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char head[10];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, head, sizeof(head), &got, nullptr));
    char hex[41] = {};
    EXPECT_TRUE(Sha1OfHandle(file, hex));
    EXPECT_EQ(std::string(hex), keyed_oracle::Sha1Hex(bytes));
    // Shared reading only: Sha1OfFile still opens it, a writer does not.
    char again[41] = {};
    EXPECT_TRUE(Sha1OfFile(path.c_str(), again));
    EXPECT_STREQ(again, hex);
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(file);
    EXPECT_FALSE(Sha1OfHandle(INVALID_HANDLE_VALUE, hex));
    DeleteFileA(path.c_str());
}
#endif

}  // namespace
