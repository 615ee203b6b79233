// The plug-ins' text and DER helpers, with OpenSSL as the oracle: base64 of
// every length up to 300 under each flag, DER length octets and TLV headers
// as ASN1_put_object writes them, and SM2 signatures that OpenSSL reads and
// writes back byte for byte (canonical DER).
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "plugins/framework/plugin_text.h"

namespace {

using Bytes = std::vector<uint8_t>;
using WText = std::basic_string<PluginWChar>;

// Keeps the low 8 bits of each generator output. The fixed seeds in the tests make every failing
// length reproducible.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

// n starts at 12345, so the strlen check proves the call sets it and terminates the text. A null
// result returns "<null>", which fails the caller's comparison instead of crashing it.
std::string Encode(const Bytes& in, uint32_t flags) {
    char* out = nullptr;
    uint32_t n = 12345;
    EXPECT_EQ(Base64EncodeEx(&out, in.data(), static_cast<uint32_t>(in.size()), &n, flags), S_OK);
    if (out == nullptr) {
        return "<null>";
    }
    EXPECT_EQ(strlen(out), n);
    std::string s(out, n);
    delete[] out;
    return s;
}

// OpenSSL's single-line padded text, reshaped by the plug-ins' rule: every
// complete line of 76 characters of the whole groups ends in CR LF (also
// the last, when it is complete), then the 1 or 2 leftover bytes' group.
std::string ExpectedBase64(const Bytes& in, uint32_t flags) {
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating zero. For 4
    // bytes that is 4*2+1 = 9 bytes. The resize to the returned count drops the zero.
    std::string block(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&block[0]), in.data(), static_cast<int>(in.size()));
    block.resize(static_cast<size_t>(n));
    // Characters from complete 3-byte groups. For 58 bytes that is 19 groups, or 76 characters,
    // and the tail "pQ==" encodes the leftover byte.
    const size_t whole = in.size() / 3 * 4;
    std::string groups = block.substr(0, whole);
    std::string tail = block.substr(whole);
    // Padding can only appear in the tail, so removing '=' there is enough.
    if ((flags & kBase64NoPadding) != 0) {
        tail.erase(std::remove(tail.begin(), tail.end(), '='), tail.end());
    }
    if ((flags & kBase64NoLineBreaks) == 0) {
        std::string lined;
        // The text is cut into 76-character lines, and CR LF follows only a complete line, even
        // the last one. For 114 bytes, 152 characters form two full lines, each ending in CR LF.
        // The tail is appended after the breaks with none of its own.
        for (size_t i = 0; i < groups.size(); i += 76) {
            lined += groups.substr(i, 76);
            if (i + 76 <= groups.size()) {
                lined += "\r\n";
            }
        }
        groups = lined;
    }
    return groups + tail;
}

// Decodes and checks the buffer's promise: length bytes, zero beyond the
// decoded ones.
HRESULT Decode(const char* text, int32_t length, Bytes* out) {
    // Sentinels, so a failure must visibly clear both outputs.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
    uint32_t n = 12345;
    HRESULT hr = Base64DecodeEx(length, text, &bytes, &n);
    out->clear();
    if (FAILED(hr)) {
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(n, 0u);
        return hr;
    }
    // The decoder's buffer holds at least length bytes: decoded bytes never outnumber text
    // characters, and everything past n up to length must read as zero.
    EXPECT_LE(n, static_cast<uint32_t>(length));
    out->assign(bytes, bytes + n);
    for (int32_t i = static_cast<int32_t>(n); i < length; i++) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
    delete[] bytes;
    return hr;
}

TEST(PluginBase64, EveryLengthAndFlagAgreesWithOpenSsl) {
    std::mt19937 rng(41);
    for (size_t len = 0; len <= 300; len++) {
        Bytes in = RandomBytes(rng, len);
        // Each of the values 0 to 3 in turn. ExpectedBase64 reads them through the two named flag
        // bits, so every combination of padding and line breaks is covered.
        for (uint32_t flags : {0u, 1u, 2u, 3u}) {
            std::string text = Encode(in, flags);
            ASSERT_EQ(text, ExpectedBase64(in, flags)) << "length " << len << " flags " << flags;
            // Empty input is not decoded back, because a length of 0 is refused with E_FAIL.
            if (len > 0) {
                Bytes back;
                ASSERT_EQ(Decode(text.c_str(), static_cast<int32_t>(text.size()), &back), S_OK);
                ASSERT_EQ(back, in) << "length " << len << " flags " << flags;
            }
        }
    }
}

TEST(PluginBase64, LineShapes) {
    struct Row {
        Bytes in;
        uint32_t flags;
        std::string text;
    };
    // 57 bytes are exactly 19 groups, so the text is one complete 76-character line with no
    // padding.
    const std::string line57 = Encode(Bytes(57, 0xA5), kBase64NoLineBreaks);
    ASSERT_EQ(line57.size(), 76u);
    // 58 bytes give one full line, CR LF, then "pQ==". 60 bytes give 80 characters: a full line,
    // CR LF, and the last 4 characters with no break after them, because that line is incomplete.
    const Row rows[] = {
        {{'a', 'b', 'c'}, 0, "YWJj"},
        {{0xFF}, 0, "/w=="},
        {{0xFF}, kBase64NoPadding, "/w"},
        {{}, 0, ""},
        {Bytes(57, 0xA5), 0, line57 + "\r\n"},
        {Bytes(58, 0xA5), 0, line57 + "\r\npQ=="},
        {Bytes(58, 0xA5), kBase64NoPadding, line57 + "\r\npQ"},
        {Bytes(60, 0xA5), 0, line57 + "\r\npaWl"},
        {Bytes(114, 0xA5), 0, line57 + "\r\n" + line57 + "\r\n"},
        {Bytes(114, 0xA5), kBase64NoLineBreaks, line57 + line57},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Encode(r.in, r.flags), r.text) << r.in.size() << " bytes, flags " << r.flags;
    }
}

TEST(PluginBase64, DecodingSkipsWhatIsNotBase64) {
    // A marker meaning "use strlen". Since it is INT32_MAX, it cannot collide with the real
    // lengths in these rows.
    const int32_t kOwn = INT32_MAX;
    struct Row {
        const char* text;
        int32_t length;  // kOwn: the text's own length
        HRESULT hr;
        std::string bytes;
    };
    // The decoder skips blanks, tabs, CR LF, '=' anywhere, and non-ASCII bytes. It stops at
    // length, even past an embedded NUL. Two or three leftover characters give one or two bytes,
    // while a single leftover character gives none, as "ZGVmZ" shows. Lengths of zero or below are
    // refused.
    const Row rows[] = {
        {"YW Jj\r\n", kOwn, S_OK, "abc"},
        {"Y\tW=J j", kOwn, S_OK, "abc"},
        {"YWJjZA", 4, S_OK, "abc"},
        {"YWJj\0ZGVm", 9, S_OK, "abc"},
        {"ZGVmZw", kOwn, S_OK, "defg"},
        {"ZGVmZ2g", kOwn, S_OK, "defgh"},
        {"ZGVmZ", kOwn, S_OK, "def"},
        {"/w", kOwn, S_OK, "\xff"},
        {"====\r\n", kOwn, S_OK, ""},
        {"\xc3\xa9\x80YWJj", kOwn, S_OK, "abc"},
        {"YWJj", 0, E_FAIL, ""},
        {"YWJj", -4, E_FAIL, ""},
        {"YWJj", INT32_MIN, E_FAIL, ""},
    };
    for (const Row& r : rows) {
        int32_t length = r.length != kOwn ? r.length : static_cast<int32_t>(strlen(r.text));
        Bytes out;
        EXPECT_EQ(Decode(r.text, length, &out), r.hr) << r.text;
        EXPECT_EQ(std::string(out.begin(), out.end()), r.bytes) << r.text;
    }
}

TEST(PluginBase64, RefusedArguments) {
    char* text = nullptr;
    uint32_t n = 0;
    uint8_t byte = 0;
    // Four thirds of 4 GiB do not fit a 32-bit length: refused before the
    // input is read.
    EXPECT_EQ(Base64EncodeEx(&text, &byte, 0xFFFFFFFFu, &n, 0), E_OUTOFMEMORY);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(Base64EncodeEx(&text, nullptr, 1, &n, 0), E_POINTER);
    EXPECT_EQ(Base64EncodeEx(nullptr, &byte, 1, &n, 0), E_POINTER);
    uint8_t* bytes = nullptr;
    EXPECT_EQ(Base64DecodeEx(4, nullptr, &bytes, &n), E_POINTER);
    EXPECT_EQ(Base64DecodeEx(4, "YWJj", &bytes, nullptr), E_POINTER);
}

WText Hex(const Bytes& b) {
    PluginWChar* text = nullptr;
    EXPECT_EQ(ConvertBinaryDataToString(&text, static_cast<uint32_t>(b.size()), b.data()), S_OK);
    if (text == nullptr) {
        return PLUGIN_WTEXT("<null>");
    }
    WText s(text);
    delete[] text;
    return s;
}

TEST(PluginHex, BytesToTextLastByteFirst) {
    std::mt19937 rng(7);
    // Lowercase, two digits per byte, last byte first: 01 02 AB reads "ab0201".
    EXPECT_EQ(Hex({0x01, 0x02, 0xAB}), PLUGIN_WTEXT("ab0201"));
    EXPECT_EQ(Hex({}), PLUGIN_WTEXT(""));
    for (size_t len = 0; len <= 40; len++) {
        Bytes b = RandomBytes(rng, len);
        WText expected;
        // The expected text is built from the last byte down with printf's %02x, which makes it an
        // independent check of the order and the case.
        for (size_t i = len; i > 0; i--) {
            char two[3];
            snprintf(two, sizeof(two), "%02x", b[i - 1]);
            expected += static_cast<PluginWChar>(two[0]);
            expected += static_cast<PluginWChar>(two[1]);
        }
        ASSERT_EQ(Hex(b), expected);
        // And back: the text reads as the same bytes.
        uint32_t n = 0;
        uint8_t* back = nullptr;
        // Decoding the text must restore the original byte order, so each of the two conversions
        // reverses what the other does.
        ASSERT_EQ(ConvertStringToBinaryData(&n, expected.c_str(), &back), S_OK);
        EXPECT_EQ(Bytes(back, back + n), b);
        delete[] back;
    }
    PluginWChar* text = nullptr;
    uint8_t byte = 0;
    // 0xFFFFFFFF bytes would need twice as many characters, so the call is refused with
    // E_OUTOFMEMORY before it reads the one-byte buffer.
    EXPECT_EQ(ConvertBinaryDataToString(&text, 0xFFFFFFFFu, &byte), E_OUTOFMEMORY);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(ConvertBinaryDataToString(&text, 1, nullptr), E_POINTER);
}

TEST(PluginHex, TextToBytesLastPairFirst) {
    struct Row {
        const PluginWChar* text;
        HRESULT hr;
        Bytes bytes;
    };
    // Pairs are read from the front and the bytes come out last pair first: "0A0B0C" gives 0C 0B
    // 0A. An odd final character is dropped, but only if it is itself hex, so "0a0B0" works while
    // "0A0BG" fails. Either case is accepted. Blanks, a "0x" prefix and non-ASCII digit characters
    // are refused, and so is null text.
    const Row rows[] = {
        {PLUGIN_WTEXT("0A0B0C"), S_OK, {0x0C, 0x0B, 0x0A}},
        {PLUGIN_WTEXT("ffEe01"), S_OK, {0x01, 0xEE, 0xFF}},
        {PLUGIN_WTEXT("0a0B0"), S_OK, {0x0B, 0x0A}},
        {PLUGIN_WTEXT("7"), S_OK, {}},
        {PLUGIN_WTEXT(""), S_OK, {}},
        {PLUGIN_WTEXT("G"), E_INVALIDARG, {}},
        {PLUGIN_WTEXT("0A0G"), E_INVALIDARG, {}},
        {PLUGIN_WTEXT("0A0BG"), E_INVALIDARG, {}},
        {PLUGIN_WTEXT("0A 0B"), E_INVALIDARG, {}},
        {PLUGIN_WTEXT("0x0A"), E_INVALIDARG, {}},
        {PLUGIN_WTEXT("\u0660\u0661"), E_INVALIDARG, {}},
        {PLUGIN_WTEXT("\uff10\uff11"), E_INVALIDARG, {}},
        {nullptr, E_INVALIDARG, {}},
    };
    for (const Row& r : rows) {
        uint32_t n = 12345;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
        EXPECT_EQ(ConvertStringToBinaryData(&n, r.text, &bytes), r.hr) << &r - rows;
        if (r.hr != S_OK) {
            EXPECT_EQ(bytes, nullptr);
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(Bytes(bytes, bytes + n), r.bytes) << &r - rows;
        // Four zero bytes follow the converted ones.
        EXPECT_EQ(Bytes(bytes + n, bytes + n + 4), Bytes(4, 0)) << &r - rows;
        delete[] bytes;
    }
}

TEST(PluginHex, SwapByteOrder) {
    struct Row {
        Bytes in;
        Bytes out;
    };
    const Row rows[] = {
        {{}, {}},
        {{1}, {1}},
        {{1, 2}, {2, 1}},
        {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
    };
    for (const Row& r : rows) {
        Bytes b = r.in;
        SwapByteOrder(b.data(), static_cast<uint32_t>(b.size()));
        EXPECT_EQ(b, r.out);
    }
    // A null buffer with a nonzero length must return without a crash.
    SwapByteOrder(nullptr, 4);
}

// Tag and length octets as OpenSSL writes them for a tag byte of the
// universal or context class.
Bytes OpenSslHeader(uint8_t tag, uint32_t length) {
    // Bit 0x20 selects constructed, the low 5 bits give the tag number, and the top two bits give
    // the class. ASN1_put_object takes the length as an int, so lengths above 0x7FFFFFFF cannot be
    // compared against it.
    const int constructed = (tag & 0x20) != 0 ? V_ASN1_CONSTRUCTED : 0;
    unsigned char header[16];
    unsigned char* p = header;
    ASN1_put_object(&p, constructed, static_cast<int>(length), tag & 0x1F, tag & 0xC0);
    return Bytes(header, p);
}

TEST(PluginDer, LengthOctetsAgreeWithOpenSsl) {
    struct Row {
        uint32_t length;
        Bytes octets;
    };
    const Row rows[] = {
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x81, 0x80}},
        {200, {0x81, 0xC8}},
        {255, {0x81, 0xFF}},
        {256, {0x82, 0x01, 0x00}},
        {65535, {0x82, 0xFF, 0xFF}},
        {65536, {0x83, 0x01, 0x00, 0x00}},
        {0x01000000, {0x84, 0x01, 0x00, 0x00, 0x00}},
        {0x7FFFFFFF, {0x84, 0x7F, 0xFF, 0xFF, 0xFF}},
        {0xFFFFFFFF, {0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Row& r : rows) {
        uint8_t* out = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(CalculateASNValueLength(r.length, &out, &n), S_OK) << r.length;
        Bytes octets(out, out + n);
        delete[] out;
        EXPECT_EQ(octets, r.octets) << r.length;
        if (r.length <= 0x7FFFFFFF) {
            Bytes header = OpenSslHeader(0x04, r.length);
            // Skips the tag byte and keeps only the length octets.
            EXPECT_EQ(octets, Bytes(header.begin() + 1, header.end())) << r.length;
        }
    }
    uint8_t* out = nullptr;
    uint32_t n = 7;
    // A zero length is refused, and both outputs are cleared.
    EXPECT_EQ(CalculateASNValueLength(0, &out, &n), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(PluginDer, EncodeWritesOnlyItsTags) {
    // Every other one of the 256 possible tag bytes must be refused with a null output.
    const uint8_t kAccepted[] = {0x02, 0x04, 0x06, 0x0C, 0x13, 0x16, 0x1E, 0x30, 0x31, 0x80, 0xA0};
    std::mt19937 rng(3);
    // The lengths 1, 127, 128, 300 and 70000 reach the short form and the 0x81, 0x82 and 0x83 long
    // forms.
    const Bytes values[] = {RandomBytes(rng, 1), RandomBytes(rng, 127), RandomBytes(rng, 128),
                            RandomBytes(rng, 300), RandomBytes(rng, 70000)};
    for (uint32_t tag = 0; tag <= 0xFF; tag++) {
        const bool accepted = memchr(kAccepted, static_cast<int>(tag), sizeof(kAccepted)) != nullptr;
        for (const Bytes& value : values) {
            const size_t len = value.size();
            uint8_t* out = reinterpret_cast<uint8_t*>(1);
            uint32_t n = 12345;
            HRESULT hr = ASN1Encode(static_cast<uint8_t>(tag), value.data(), static_cast<uint32_t>(len), &out, &n);
            if (!accepted) {
                ASSERT_EQ(hr, E_FAIL) << tag;
                ASSERT_EQ(out, nullptr);
                continue;
            }
            ASSERT_EQ(hr, S_OK) << tag;
            Bytes expected = OpenSslHeader(static_cast<uint8_t>(tag), static_cast<uint32_t>(len));
            expected.insert(expected.end(), value.begin(), value.end());
            ASSERT_EQ(Bytes(out, out + n), expected) << tag << " " << len;
            delete[] out;
        }
    }
    uint8_t byte = 0;
    uint8_t* out = nullptr;
    uint32_t n = 0;
    // An empty value is refused even under an accepted tag.
    EXPECT_EQ(ASN1Encode(0x04, &byte, 0, &out, &n), E_FAIL);
    EXPECT_EQ(ASN1Encode(0x05, &byte, 1, &out, &n), E_FAIL);
    // 4 GiB and a header do not fit a 32-bit length: refused unread.
    EXPECT_EQ(ASN1Encode(0x04, &byte, 0xFFFFFFFFu, &out, &n), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
}

Bytes Sm2Der(const Bytes& raw) {
    uint8_t* out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(SM2EncodeRawSignature(&n, raw.data(), static_cast<uint32_t>(raw.size()), &out), S_OK);
    Bytes der(out, out + n);
    delete[] out;
    return der;
}

// OpenSSL reads the DER, finds r and s, and writes exactly the same bytes.
void ExpectCanonical(const Bytes& raw, const Bytes& der) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // r and s are the two 32-byte halves, read as unsigned big-endian numbers.
    BIGNUM* r0 = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s0 = BN_bin2bn(raw.data() + 32, 32, nullptr);
    EXPECT_EQ(BN_cmp(r, r0), 0);
    EXPECT_EQ(BN_cmp(s, s0), 0);
    unsigned char* again = nullptr;
    int n = i2d_ECDSA_SIG(sig, &again);
    ASSERT_GT(n, 0);
    // A byte-for-byte match after OpenSSL re-encodes r and s proves the minimal INTEGER form.
    EXPECT_EQ(Bytes(again, again + n), der);
    OPENSSL_free(again);
    BN_free(r0);
    BN_free(s0);
    ECDSA_SIG_free(sig);
}

TEST(PluginSm2Signature, MinimalIntegersAsOpenSslWritesThem) {
    struct Row {
        const char* what;
        Bytes r;  // leading bytes; the rest of the half is 0x5A
        Bytes s;
    };
    // DER INTEGERs are signed. A top bit set needs one 0x00 in front, leading zero bytes are
    // stripped except one that protects a top bit, and zero becomes the single byte 00.
    const Row rows[] = {
        {"top bits set", {0x80}, {0xFF}},
        {"one leading zero", {0x00, 0x7F}, {0x00, 0x01}},
        {"two leading zeros", {0x00, 0x00, 0x45}, {0x00, 0x00, 0x80}},
        {"zero before a top bit", {0x00, 0x80}, {0x12}},
        {"all zero r", Bytes(32, 0), {0x01}},
        {"all zero both", Bytes(32, 0), Bytes(32, 0)},
        {"r is one", [] { Bytes b(32, 0); b[31] = 1; return b; }(), Bytes(31, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes raw(64, 0x5A);
        std::copy(row.r.begin(), row.r.end(), raw.begin());
        std::copy(row.s.begin(), row.s.end(), raw.begin() + 32);
        ExpectCanonical(raw, Sm2Der(raw));
    }
    // Zero is the one-byte INTEGER 0.
    Bytes zero = Sm2Der(Bytes(64, 0));
    // Two 3-byte INTEGERs make the SEQUENCE's content length 6.
    EXPECT_EQ(zero, (Bytes{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}));
}

TEST(PluginSm2Signature, TopBitOfROnly) {
    Bytes raw(64, 0x33);
    raw[0] = 0x80;
    raw[32] = 0x12;
    Bytes der = Sm2Der(raw);
    // r starts with 0x80 and so takes 33 bytes after a 0x00, which with its header is 35. s starts
    // with 0x12 and takes 2 + 32 = 34. The content is 69, or 0x45, and the whole SEQUENCE is 71
    // bytes.
    ASSERT_EQ(der.size(), 2u + 0x45u);
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 5), (Bytes{0x30, 0x45, 0x02, 0x21, 0x00}));
    EXPECT_EQ(Bytes(der.begin() + 5, der.begin() + 37), Bytes(raw.begin(), raw.begin() + 32));
    EXPECT_EQ(Bytes(der.begin() + 37, der.begin() + 39), (Bytes{0x02, 0x20}));
    EXPECT_EQ(Bytes(der.begin() + 39, der.end()), Bytes(raw.begin() + 32, raw.end()));
}

TEST(PluginSm2Signature, RandomHalvesWithLeadingZeros) {
    std::mt19937 rng(256);
    for (int i = 0; i < 2000; i++) {
        Bytes raw = RandomBytes(rng, 64);
        // Up to 33 zero bytes at the front of r, of s, or across into s.
        std::fill(raw.begin(), raw.begin() + rng() % 34, 0);
        std::fill(raw.begin() + 32, raw.begin() + 32 + rng() % 33, 0);
        ExpectCanonical(raw, Sm2Der(raw));
        // Stops at the first bad case and names it, instead of repeating the failure up to 2000
        // times.
        if (HasFatalFailure() || HasNonfatalFailure()) {
            FAIL() << "case " << i;
        }
    }
}

TEST(PluginSm2Signature, OnlySixtyFourBytes) {
    Bytes raw(65, 1);
    // Only 64 bytes are accepted. 65 is refused even though 65 bytes are readable.
    for (uint32_t len : {0u, 32u, 63u, 65u}) {
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        uint32_t n = 12345;
        EXPECT_EQ(SM2EncodeRawSignature(&n, raw.data(), len, &out), PLUGIN_E_INVALID_DATA) << len;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(n, 0u);
    }
}

}  // namespace
