// The token plug-in's rules as tables: method names, page arguments, the
// bounded UTF-8 and UTF-16 conversions and what the operations leave in
// their buffers. Natively under the sanitizers and in both Windows builds.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "plugins/dovrin/dovrin_rules.h"

namespace {

using namespace dovrin;

// These builders make NPVariant arguments of each kind with the NPAPI macros, for use in the
// tables below.
NPVariant Int(int32_t v) {
    NPVariant x;
    INT32_TO_NPVARIANT(v, x);
    return x;
}
NPVariant Dbl(double v) {
    NPVariant x;
    DOUBLE_TO_NPVARIANT(v, x);
    return x;
}
// The variant points at the text: literals, or strings that outlive it.
NPVariant StrN(const char* s, size_t n) {
    NPVariant x;
    STRINGN_TO_NPVARIANT(s, n, x);
    return x;
}
// Str uses strlen, so it cannot carry a zero byte; rows that need one use StrN.
NPVariant Str(const char* s) { return StrN(s, strlen(s)); }
NPVariant Str(const std::string& s) { return StrN(s.data(), s.size()); }
// Deleted for temporaries, because the variant would point into a string that is destroyed at the
// end of the full expression.
NPVariant Str(std::string&&) = delete;
NPVariant Bool(bool b) {
    NPVariant x;
    BOOLEAN_TO_NPVARIANT(b, x);
    return x;
}
NPVariant Null() {
    NPVariant x;
    NULL_TO_NPVARIANT(x);
    return x;
}

// Looking a method up by name and by its number must give the same spec. DN and DNEx share
// operation 4, and GetKeyVersion and GetKeyVersionEx share 6. GetSN and GetSNEx share operation 10
// and differ only in sources, 3 against 4.
TEST(DovrinRules, MethodNamesAreExactAndMapToTheirOperations) {
    const struct {
        const char* name;
        int32_t method;
        int32_t operation;
        uint32_t argCount;
        Shape shape;
        int32_t sources;
    } rows[] = {
        {"QEVGetVersion", 1, 1, 0, Shape::kIntOut, 0},
        {"DelCertificate", 2, 2, 1, Shape::kIntCode, 0},
        {"DelCertificateEx", 3, 3, 2, Shape::kIntCode, 0},
        {"GetCertificateDN", 4, 4, 0, Shape::kNames, 0},
        {"GetCertificateDNEx", 5, 4, 0, Shape::kNames, 0},
        {"GetCertificateDNByKeyVersion", 6, 5, 1, Shape::kNames, 0},
        {"GetKeyVersion", 7, 6, 0, Shape::kIntOut, 0},
        {"GetKeyVersionEx", 8, 6, 0, Shape::kIntOut, 0},
        {"SetPinDialogStyle", 9, 7, 2, Shape::kIntCode, 0},
        {"Get2GKeyNum", 10, 8, 0, Shape::kIntOut, 0},
        {"IsKeySupportSmAlg", 11, 9, 0, Shape::kIntOut, 0},
        {"GetSN", 12, 10, 0, Shape::kSerial, 3},
        {"GetSNEx", 13, 10, 0, Shape::kSerial, 4},
    };
    for (const auto& r : rows) {
        const MethodSpec* spec = FindMethod(r.name, strlen(r.name));
        ASSERT_NE(spec, nullptr) << r.name;
        EXPECT_EQ(spec->method, r.method) << r.name;
        EXPECT_EQ(spec->operation, r.operation) << r.name;
        EXPECT_EQ(spec->argCount, r.argCount) << r.name;
        EXPECT_EQ(spec->shape, r.shape) << r.name;
        EXPECT_EQ(spec->sources, r.sources) << r.name;
        EXPECT_EQ(MethodByNumber(r.method), spec) << r.name;
    }
    // Rows differing by case, a trailing blank, a missing or extra suffix, or a zero byte counted
    // in the length must all fail, so a match is exact over the given byte count.
    const std::string unknown[] = {"", "getsn", "GetSN ", "GetS", "GetSNEx2", std::string("QEVGetVersion\0", 14), "X"};
    for (const std::string& name : unknown) {
        EXPECT_EQ(FindMethod(name.data(), name.size()), nullptr) << name;
    }
    // A name is its bytes, not a C string: a zero inside ends nothing.
    EXPECT_EQ(FindMethod("GetSN\0x", 7), nullptr);
    // Only the first five bytes are read, so "GetSNEx" with length 5 finds GetSN.
    EXPECT_NE(FindMethod("GetSNEx", 5), nullptr);  // "GetSN"
    EXPECT_EQ(FindMethod(nullptr, 0), nullptr);
    // Method numbers run from 1 to 13, so 0 and 14 are outside the range.
    EXPECT_EQ(MethodByNumber(0), nullptr);
    EXPECT_EQ(MethodByNumber(14), nullptr);
}

// An accepted number lies in 0 through INT32_MAX. Doubles are truncated toward zero, so 2.9 gives
// 2 and -0.5 gives 0, but -1.0, 2^31 and above, NaN and infinity are refused. A string is accepted
// only as a single ASCII digit, and every refusal returns 7.
TEST(DovrinRules, NumberArguments) {
    const struct {
        const char* what;
        NPVariant arg;
        int32_t rc;
        int32_t value;
    } rows[] = {
        {"int 4", Int(4), 0, 4},
        {"int 0", Int(0), 0, 0},
        {"int max", Int(2147483647), 0, 2147483647},
        {"int -1", Int(-1), 7, 0},
        {"double 2.9", Dbl(2.9), 0, 2},
        {"double 0.99", Dbl(0.99), 0, 0},
        {"double -0.5", Dbl(-0.5), 0, 0},
        {"double -1.0", Dbl(-1.0), 7, 0},
        {"double int max", Dbl(2147483647.9), 0, 2147483647},
        {"double 2^31", Dbl(2147483648.0), 7, 0},
        {"double 1e300", Dbl(1e300), 7, 0},
        {"double nan", Dbl(__builtin_nan("")), 7, 0},
        {"double inf", Dbl(__builtin_inf()), 7, 0},
        {"string 4", Str("4"), 0, 4},
        {"string 0", Str("0"), 0, 0},
        {"string 9", Str("9"), 0, 9},
        {"string 12", Str("12"), 7, 0},
        {"string empty", Str(""), 7, 0},
        {"string a", Str("a"), 7, 0},
        {"string -", Str("-"), 7, 0},
        {"string blank 4", Str(" 4"), 7, 0},
        {"string 4 zero", StrN("4\0", 2), 7, 0},
        {"string fullwidth 4", Str("\xEF\xBC\x94"), 7, 0},
        {"bool", Bool(true), 7, 0},
        {"null", Null(), 7, 0},
    };
    for (const auto& r : rows) {
        int32_t value = -77;
        EXPECT_EQ(ReadNumber(r.arg, &value), r.rc) << r.what;
        // The sentinel -77 survives every failure, which shows ReadNumber writes its output only
        // on success.
        EXPECT_EQ(value, r.rc == 0 ? r.value : -77) << r.what;
    }
}

// A name becomes at most kNameUnits UTF-16 units, terminator included. Empty text, an inner zero
// byte, malformed, overlong or truncated UTF-8, encoded surrogates, code points above U+10FFFF and
// non-string arguments all give 7.
TEST(DovrinRules, NameArgumentsAreBoundedUtf16) {
    // kNameUnits - 1 characters plus the terminator fill the buffer exactly, so one character more
    // is too long.
    const std::string longest(kNameUnits - 1, 'n');
    const std::string tooLong(kNameUnits, 'n');
    // Two units per character: 639 of them and one more unit fill the
    // buffer, one more character does not fit.
    std::string pairs;
    for (size_t i = 0; i < (kNameUnits - 1) / 2; i++) {
        pairs += "\xF0\x9F\x98\x80";
    }
    pairs += "n";
    // The "pairs fill" row expects an empty name, so the check below compares only its length with
    // kNameUnits - 1.
    const std::string pairsOver = pairs + "\xF0\x9F\x98\x80";
    const struct {
        const char* what;
        NPVariant arg;
        int32_t rc;
        std::u16string name;
    } rows[] = {
        {"ascii", Str("Zhang San"), 0, u"Zhang San"},
        {"chinese", Str("\xE5\xBC\xA0\xE4\xB8\x89-\xE6\xB5\x8B\xE8\xAF\x95"), 0, u"\u5F20\u4E09-\u6D4B\u8BD5"},
        {"astral", Str("\xF0\x9F\x98\x80"), 0, u"\U0001F600"},
        {"longest", Str(longest), 0, std::u16string(kNameUnits - 1, u'n')},
        {"too long", Str(tooLong), 7, u""},
        {"pairs fill", Str(pairs), 0, std::u16string()},
        {"pairs over", Str(pairsOver), 7, u""},
        {"empty", Str(""), 7, u""},
        {"zero inside", StrN("a\0b", 3), 7, u""},
        {"lone continuation", Str("\x80"), 7, u""},
        {"bad continuation", Str("\xC3\x28"), 7, u""},
        {"overlong slash", Str("\xC0\xAF"), 7, u""},
        {"overlong three", Str("\xE0\x80\xAF"), 7, u""},
        {"surrogate", Str("\xED\xA0\x80"), 7, u""},
        {"above U+10FFFF", Str("\xF4\x90\x80\x80"), 7, u""},
        {"cut short", Str("abc\xE5\xBC"), 7, u""},
        {"FF byte", Str("\xFF"), 7, u""},
        {"number", Int(5), 7, u""},
        {"null", Null(), 7, u""},
    };
    for (const auto& r : rows) {
        // Eight guard units filled with '#' follow the kNameUnits that ReadName may use, so any
        // write past the buffer shows up in the loop at the end.
        std::vector<char16_t> out(kNameUnits + 8, u'#');
        EXPECT_EQ(ReadName(r.arg, out.data(), kNameUnits), r.rc) << r.what;
        if (r.rc == 0) {
            const std::u16string got(out.data());
            if (!r.name.empty()) {
                EXPECT_EQ(got, r.name) << r.what;
            } else {
                EXPECT_EQ(got.size(), kNameUnits - 1) << r.what;
            }
        } else {
            // A failed read must leave even the first unit untouched.
            EXPECT_EQ(out[0], u'#') << r.what << ": written on failure";
        }
        for (size_t i = kNameUnits; i < out.size(); i++) {
            EXPECT_EQ(out[i], u'#') << r.what << ": past the buffer";
        }
    }
}

// ReadArguments requires exactly the spec's argument count and the right kind for each argument. A
// name goes to args.name and numbers to args.numbers in order, so DelCertificateEx reads 2.9 as 2
// into numbers[0].
TEST(DovrinRules, ArgumentCountAndKinds) {
    const MethodSpec* style = FindMethod("SetPinDialogStyle", 17);
    const MethodSpec* delEx = FindMethod("DelCertificateEx", 16);
    const MethodSpec* version = FindMethod("QEVGetVersion", 13);
    ASSERT_TRUE(style && delEx && version);
    // "4" is a one-digit string and 1.5 a double, so SetPinDialogStyle reads 4 and then 1.
    const NPVariant four_one[] = {Str("4"), Dbl(1.5)};
    const NPVariant name_two[] = {Str("x"), Dbl(2.9)};
    const NPVariant two_names[] = {Str("x"), Str("y")};
    const NPVariant number_first[] = {Int(4), Int(4)};
    const struct {
        const char* what;
        const MethodSpec* spec;
        const NPVariant* args;
        uint32_t count;
        int32_t rc;
        int32_t first;
        int32_t second;
    } rows[] = {
        {"style 4 1", style, four_one, 2, 0, 4, 1},
        {"style one argument", style, four_one, 1, 7, 0, 0},
        {"style three arguments", style, four_one, 3, 7, 0, 0},
        {"style null arguments", style, nullptr, 2, 7, 0, 0},
        {"delEx name 2.9", delEx, name_two, 2, 0, 2, 0},
        {"delEx two names", delEx, two_names, 2, 7, 0, 0},
        {"delEx number as name", delEx, number_first, 2, 7, 0, 0},
        {"version none", version, nullptr, 0, 0, 0, 0},
        {"version one", version, four_one, 1, 7, 0, 0},
    };
    for (const auto& r : rows) {
        Arguments args;
        EXPECT_EQ(ReadArguments(*r.spec, r.args, r.count, &args), r.rc) << r.what;
        if (r.rc == 0 && r.spec->argCount > 0) {
            const bool named = r.spec->args[0] == Arg::kName;
            if (named) {
                EXPECT_EQ(std::u16string(args.name), u"x") << r.what;
                EXPECT_EQ(args.numbers[0], r.first) << r.what;
            } else {
                EXPECT_EQ(args.numbers[0], r.first) << r.what;
                EXPECT_EQ(args.numbers[1], r.second) << r.what;
            }
        }
    }
}

// The needed length is reported whether or not the text fits. A null buffer with capacity 0 is a
// size query, and a capacity with no room for the terminator fails with kUtfTooLong and leaves the
// buffer untouched.
TEST(DovrinRules, ConversionsMeasureFirstAndNeverWritePastTheirBuffer) {
    const std::u16string chinese = u"\u5F20\u4E09-\u6D4B\u8BD5";
    const std::string chineseUtf8 = "\xE5\xBC\xA0\xE4\xB8\x89-\xE6\xB5\x8B\xE8\xAF\x95";  // 13 bytes
    const struct {
        const char* what;
        size_t capacity;
        UtfResult result;
    } rows[] = {
        {"size query", 0, kUtfOk}, {"exact", 14, kUtfOk}, {"no room for the terminator", 13, kUtfTooLong},
        {"one byte", 1, kUtfTooLong}, {"ample", 40, kUtfOk},
    };
    for (const auto& r : rows) {
        std::vector<char> out(r.capacity + 4, '#');
        size_t length = 99;
        EXPECT_EQ(Utf16ToUtf8(chinese.data(), chinese.size(), r.capacity == 0 ? nullptr : out.data(), r.capacity,
                              &length),
                  r.result)
            << r.what;
        // The length is 13 in every row, failures included, so a caller can size a second call
        // from the first.
        EXPECT_EQ(length, chineseUtf8.size()) << r.what;
        if (r.result == kUtfOk && r.capacity > 0) {
            EXPECT_EQ(std::string(out.data()), chineseUtf8) << r.what;
        } else {
            EXPECT_EQ(out[0], '#') << r.what;
        }
        // Every byte from the capacity onward must still be '#'.
        for (size_t i = r.capacity; i < out.size(); i++) {
            EXPECT_EQ(out[i], '#') << r.what;
        }
    }
    // Back again, with the same bounds in units.
    std::vector<char16_t> units(8, u'#');
    size_t n = 0;
    EXPECT_EQ(Utf8ToUtf16(chineseUtf8.data(), chineseUtf8.size(), nullptr, 0, &n), kUtfOk);
    // Five characters give five units. A capacity of 5 leaves no room for the terminator, while 6
    // fits exactly and leaves units[6] untouched.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(Utf8ToUtf16(chineseUtf8.data(), chineseUtf8.size(), units.data(), 5, &n), kUtfTooLong);
    EXPECT_EQ(units[0], u'#');
    EXPECT_EQ(Utf8ToUtf16(chineseUtf8.data(), chineseUtf8.size(), units.data(), 6, &n), kUtfOk);
    EXPECT_EQ(std::u16string(units.data()), chinese);
    EXPECT_EQ(units[6], u'#');
    // A null buffer with room claimed is not a size query.
    EXPECT_EQ(Utf8ToUtf16("a", 1, nullptr, 4, &n), kUtfTooLong);
    EXPECT_EQ(Utf16ToUtf8(u"a", 1, nullptr, 4, &n), kUtfTooLong);

    // Unpaired surrogates in UTF-16.
    const std::u16string bad[] = {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                                  u"a" + std::u16string(1, char16_t(0xD83D)) + u"b",
                                  std::u16string(1, char16_t(0xDE00)) + std::u16string(1, char16_t(0xD83D))};
    // An unpaired high or low surrogate anywhere, including a low surrogate before a high one,
    // gives kUtfMalformed.
    for (const std::u16string& text : bad) {
        char out[16];
        EXPECT_EQ(Utf16ToUtf8(text.data(), text.size(), out, sizeof out, &n), kUtfMalformed);
    }
    // Every length class of UTF-8 both ways.
    const std::u16string all = u"A\u00E9\u4E2D\U0010FFFF\U0001F600";
    char out[32];
    // Counts without the terminator: the five characters take 1, 2, 3, 4 and 4 bytes, so n is 14
    // here and 7 units after the way back.
    ASSERT_EQ(Utf16ToUtf8(all.data(), all.size(), out, sizeof out, &n), kUtfOk);
    EXPECT_EQ(std::string(out, n), "A\xC3\xA9\xE4\xB8\xAD\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80");
    char16_t back[16];
    ASSERT_EQ(Utf8ToUtf16(out, n, back, 16, &n), kUtfOk);
    EXPECT_EQ(std::u16string(back, n), all);
}

// MeasureNames checks a names buffer as an operation leaves it. An all-zero buffer gives 4. A
// buffer with no terminator, or with an unpaired surrogate, gives 7.
TEST(DovrinRules, WhatTheOperationsLeaveInTheirBuffers) {
    std::vector<char16_t> names(kNameUnits, 0);
    size_t length = 0;
    EXPECT_EQ(MeasureNames(names.data(), kNameUnits, &length), 4);
    const std::u16string text = u"\u5F20\u4E09;V2a";
    std::copy(text.begin(), text.end(), names.begin());
    EXPECT_EQ(MeasureNames(names.data(), kNameUnits, &length), 0);
    // The length is counted in UTF-8 bytes, not in units: two three-byte characters and four ASCII
    // units make 10.
    EXPECT_EQ(length, 10u);
    std::fill(names.begin(), names.end(), u'A');
    EXPECT_EQ(MeasureNames(names.data(), kNameUnits, &length), 7) << "no terminator";
    names.back() = 0;
    EXPECT_EQ(MeasureNames(names.data(), kNameUnits, &length), 0);
    EXPECT_EQ(length, kNameUnits - 1);
    names[3] = 0xDC00;
    EXPECT_EQ(MeasureNames(names.data(), kNameUnits, &length), 7) << "unpaired surrogate";

    // MeasureSerial reads kSerialBytes bytes. All zeros give 3, and text before a terminator gives
    // its byte length. A buffer with no terminator, or with bytes that are not UTF-8, gives 7,
    // while "SN" and a two-byte character measure 4.
    const struct {
        const char* what;
        std::string serial;  // the 64 bytes
        int32_t rc;
        size_t length;
    } rows[] = {
        {"empty", std::string(kSerialBytes, '\0'), 3, 0},
        {"ascii", "SN0123456789ABCDEF" + std::string(kSerialBytes - 18, '\0'), 0, 18},
        {"63 bytes", std::string(63, 'S') + '\0', 0, 63},
        {"no terminator", std::string(kSerialBytes, 'S'), 7, 0},
        {"latin-1 byte", "SN\xE9" + std::string(kSerialBytes - 3, '\0'), 7, 0},
        {"utf-8", "SN\xC3\xA9" + std::string(kSerialBytes - 4, '\0'), 0, 4},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(r.serial.size(), kSerialBytes) << r.what;
        size_t n = 99;
        EXPECT_EQ(MeasureSerial(r.serial.data(), kSerialBytes, &n), r.rc) << r.what;
        if (r.rc == 0) {
            EXPECT_EQ(n, r.length) << r.what;
        }
    }
}

// The code is written in decimal with its sign. Even INT32_MIN takes only 12 characters with the
// terminator, within the 16-character buffer.
TEST(DovrinRules, CodeTextIsDecimal) {
    const struct {
        int32_t code;
        const char* text;
    } rows[] = {{7, "7"}, {8, "8"}, {1114, "1114"}, {-10, "-10"}, {-2147483647 - 1, "-2147483648"}};
    for (const auto& r : rows) {
        char text[16];
        CodeText(r.code, text);
        EXPECT_STREQ(text, r.text);
    }
}

}  // namespace
