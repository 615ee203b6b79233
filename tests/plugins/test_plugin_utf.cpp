// The plug-ins' UTF-16 and UTF-8 conversions under Wine, with OpenSSL's
// UTF-8 writer as the oracle over code points of every length class.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <string.h>

#include <string>

#include "plugins/framework/plugin_utf.h"

namespace {

// One conversion case: the UTF-16 text and the UTF-8 bytes it must turn into, each checked in both
// directions.
struct Row {
    const wchar_t* utf16;
    const char* utf8;
};

// The first row checks that empty text converts to empty text with a length of 0. The others mix
// code points whose UTF-8 forms have different byte counts, including one that needs a surrogate
// pair.
const Row kRows[] = {
    {L"", ""},
    {L"abc", "abc"},
    {L"\u00e9\u4e2d", "\xc3\xa9\xe4\xb8\xad"},
    {L"\U0001F600x", "\xf0\x9f\x98\x80x"},
    {L"\u007f\u0080\u07ff\u0800\uffff", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
};

TEST(PluginUtf, BothWaysTable) {
    for (const Row& r : kRows) {
        char* utf8 = nullptr;
        // n starts at a value no row expects, so a conversion that never writes the length fails
        // the check that follows.
        uint32_t n = 12345;
        ASSERT_EQ(UTF16ToUTF8(r.utf16, &utf8, &n), S_OK) << r.utf8;
        // The length reported counts the bytes or units written, without the terminator.
        EXPECT_EQ(n, strlen(r.utf8));
        EXPECT_STREQ(utf8, r.utf8);
        // The test frees each result with delete[], so both conversions are expected to allocate
        // with new[].
        delete[] utf8;
        wchar_t* utf16 = nullptr;
        n = 12345;
        ASSERT_EQ(UTF8ToUTF16(r.utf8, &utf16, &n), S_OK) << r.utf8;
        EXPECT_EQ(n, wcslen(r.utf16));
        EXPECT_EQ(std::wstring(utf16), std::wstring(r.utf16));
        delete[] utf16;
    }
}

TEST(PluginUtf, NullTexts) {
    char* utf8 = reinterpret_cast<char*>(1);
    wchar_t* utf16 = reinterpret_cast<wchar_t*>(1);
    uint32_t n = 7;
    EXPECT_EQ(UTF16ToUTF8(nullptr, &utf8, &n), E_POINTER);
    EXPECT_EQ(UTF8ToUTF16(nullptr, &utf16, &n), E_POINTER);
    EXPECT_EQ(UTF16ToUTF8(L"a", nullptr, &n), E_POINTER);
    EXPECT_EQ(UTF8ToUTF16("a", &utf16, nullptr), E_POINTER);
}

TEST(PluginUtf, EveryLengthClassAgreesWithOpenSsl) {
    std::wstring utf16;
    std::string utf8;
    // A step of 7 still reaches code points of every UTF-8 length, from 1 to 4 bytes, while
    // keeping the string to about 160,000 code points.
    for (uint32_t cp = 1; cp <= 0x10FFFF; cp += 7) {
        // Lone surrogates have no UTF-8 form, so they are skipped on both sides.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        if (cp >= 0x10000) {
            // For example, 0x1F600 minus 0x10000 is 0xF600. Its high 10 bits give 0xD800+0x3D =
            // 0xD83D, and its low 10 bits give 0xDC00+0x200 = 0xDE00.
            utf16 += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            utf16 += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            utf16 += static_cast<wchar_t>(cp);
        }
        unsigned char bytes[6];
        // UTF8_putc returns how many bytes it wrote. Any value above 0 means the code point was
        // encoded.
        int k = UTF8_putc(bytes, sizeof(bytes), cp);
        ASSERT_GT(k, 0);
        utf8.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(k));
    }
    char* out8 = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(UTF16ToUTF8(utf16.c_str(), &out8, &n), S_OK);
    EXPECT_EQ(std::string(out8, n), utf8);
    // The output must also be NUL-terminated one place past the reported length.
    EXPECT_EQ(out8[n], 0);
    delete[] out8;
    wchar_t* out16 = nullptr;
    ASSERT_EQ(UTF8ToUTF16(utf8.c_str(), &out16, &n), S_OK);
    EXPECT_EQ(std::wstring(out16, n), utf16);
    EXPECT_EQ(out16[n], 0);
    delete[] out16;
}

}  // namespace
