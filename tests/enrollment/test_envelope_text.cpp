// The authority's certificate text and key envelope readers over one table
// of envelopes built here (zero-padded numbers, DER SEQUENCE {INTEGER,
// OCTET STRING} fields in base64 with commas, OpenSSL writing the base64).
// Each envelope is handed over in a heap block of exactly its size, so the
// sanitizers of the native build see any read past its end.
#include <gtest/gtest.h>
#include <locale.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/enrollment/envelope_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

const HRESULT kFormat = kEnvelopeFormatError;

// UTF-8 (one to three bytes a character) to UTF-16 units.
PluginWString W(const std::string& s) {
    // Decodes UTF-8 one character at a time: a lead byte of 0xE0 or more takes its low four bits
    // and six bits from each of the next two bytes, so E3 80 80 gives (3 << 12) | 0 | 0 = 0x3000.
    // A lead byte of 0xC0 or more takes two bytes instead. A lead byte without enough bytes after
    // it is copied as a unit of its own value.
    PluginWString w;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xE0 && i + 2 < s.size()) {
            w.push_back(static_cast<PluginWChar>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
            i += 2;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            w.push_back(static_cast<PluginWChar>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
            i += 1;
        } else {
            w.push_back(static_cast<PluginWChar>(c));
        }
    }
    return w;
}

// The text in a block of exactly its units and terminator.
std::unique_ptr<PluginWChar[]> Exact(const PluginWString& text) {
    // The block has no room beyond the terminator, and ParseEncryptCertPrivateKeyData gets only
    // the pointer, so the terminator is the only end the readers can find.
    std::unique_ptr<PluginWChar[]> p(new PluginWChar[text.size() + 1]);
    std::copy(text.begin(), text.end(), p.get());
    p[text.size()] = 0;
    return p;
}

std::string Num(long n) {
    char buf[32];
    // Always 16 characters, zero-padded after any sign: Num(306) is "0000000000000306" and Num(-1)
    // is "-000000000000001". This is the width of each header number and length prefix.
    snprintf(buf, sizeof buf, "%016ld", n);
    return buf;
}

std::string Base64(const Bytes& b) {
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes (700 bytes need 4 * 234 + 1). The resize to the returned count drops
    // that NUL.
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), b.data(), static_cast<int>(b.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The authority's field: base64 with a "," after every 7 characters and
// a final one.
std::string Field(const Bytes& der) {
    std::string b = Base64(der), out;
    // Adds a comma after every seventh character and one more at the end, so "ABCDEFGHIJ" becomes
    // "ABCDEFG,HIJ,". A length that is a multiple of seven ends in ",,".
    for (size_t i = 0; i < b.size(); ++i) {
        out += b[i];
        if (i % 7 == 6) out += ',';
    }
    return out + ',';
}

Bytes Tlv(uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    // Lengths under 128 use the short form. Anything longer always takes the two-byte long form
    // 0x82, so a value must stay under 65536. The 640-byte key gets 04 82 02 80.
    if (value.size() < 128) {
        out.push_back(static_cast<uint8_t>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(value.size() >> 8));
        out.push_back(static_cast<uint8_t>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SEQUENCE { INTEGER 1, OCTET STRING key }. For kPrivate the content is 3 + 644 = 647 bytes, so
// the element starts 30 82 02 87 and is 651 bytes long.
Bytes Wrapped(const Bytes& key) { return Tlv(0x30, Cat(Tlv(0x02, {1}), Tlv(0x04, key))); }

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // The byte index is scaled by 37, which is odd, so any 256 consecutive bytes are all
    // different. The data is fixed, so every run sees the same envelopes.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i);
    return b;
}

// Both keys are longer than 127 bytes, so their OCTET STRINGs and SEQUENCEs go through the
// long-form branch of Tlv.
const Bytes kSession = Pattern(128, 1);
const Bytes kPrivate = Pattern(640, 2);

// A 16-digit decimal length followed by the field: "A,B," becomes "0000000000000004A,B,".
std::string Prefixed(const std::string& field) { return Num(static_cast<long>(field.size())) + field; }

// The header is three 16-unit numbers: device type, encrypt type, session key type. Widths are
// counted in UTF-16 units, so two U+3000 characters (six UTF-8 bytes) plus fourteen digits still
// count as 16. A wrong width is reported, but the text is still built.
std::string Header(const std::string& device, const std::string& encrypt, const std::string& session) {
    if (W(device).size() != 16 || W(encrypt).size() != 16 || W(session).size() != 16) {
        ADD_FAILURE() << "header of other widths";
    }
    return device + encrypt + session;
}

// Device type 2, encrypt type 1 and a session key type that defaults to 306. Good(Num(0)) is the
// variant without a session key type.
std::string Good(const std::string& session = Num(306)) {
    return Header(Num(2), Num(1), session) + Prefixed(Field(Wrapped(kSession))) + Prefixed(Field(Wrapped(kPrivate)));
}

// Device 0 and encrypt 2, with a valid field A and any DER as field B. This lets the rows vary
// only field B's structure.
std::string WithFieldB(const Bytes& der) {
    return Header(Num(0), Num(2), Num(306)) + Prefixed(Field(Wrapped(kSession))) + Prefixed(Field(der));
}

struct Row {
    const char* name;
    std::string envelope;
    HRESULT reader1;
    HRESULT reader2;
    // Only checked when the reader returns S_OK. It tells whether the session key and its
    // algorithm must be filled or left empty.
    bool hasSession;  // on success in reader 2: field A decoded
};

std::vector<Row> Rows() {
    const std::string good = Good();
    const std::string fieldA = Field(Wrapped(kSession));
    const std::string fieldB = Field(Wrapped(kPrivate));
    const std::string rest = Prefixed(fieldA) + Prefixed(fieldB);
    // Base64 without commas, which the table expects to be a format error because field B has no
    // final comma.
    std::string noComma = Base64(Wrapped(kPrivate));
    std::string commasEverywhere = ",";
    // A leading comma and two after every character. The table expects this to decode like the
    // plain field, so commas are dropped wherever they stand.
    for (char c : Base64(Wrapped(kPrivate))) commasEverywhere += std::string(1, c) + ",,";
    // A third child (an empty NULL) after the two children that are expected.
    const Bytes three = Tlv(0x30, Cat(Cat(Tlv(0x02, {1}), Tlv(0x04, kPrivate)), Tlv(0x05, {})));
    const Bytes one = Tlv(0x30, Tlv(0x04, kPrivate));
    Bytes truncated = Wrapped(kPrivate);
    truncated.resize(truncated.size() - 1);
    Bytes pastEnd = Wrapped(kPrivate);
    // In the 651-byte Wrapped(kPrivate), index 651 - 640 - 1 = 10 is the low length byte of the
    // OCTET STRING header 04 82 02 80. Raising it to 0x81 claims 641 bytes where only 640 follow.
    pastEnd[pastEnd.size() - kPrivate.size() - 1] += 1;  // the OCTET STRING's length, one past the end
    // Indefinite-length SEQUENCE 30 80 closed by the end-of-contents bytes 00 00. The table
    // accepts it, while indefiniteOpen, which lacks the closing bytes, is refused.
    const Bytes indefinite = Cat(Cat({0x30, 0x80}, Cat(Tlv(0x02, {1}), Tlv(0x04, kPrivate))), {0, 0});
    const Bytes indefiniteOpen = Cat({0x30, 0x80}, Cat(Tlv(0x02, {1}), Tlv(0x04, kPrivate)));
    const Bytes emptyKey = Tlv(0x30, Cat(Tlv(0x02, {1}), Tlv(0x04, {})));
    const std::string h = Header(Num(1), Num(1), Num(306));
    const std::string h0 = Header(Num(1), Num(1), Num(0));
    // reader1 is ParseEncryptCertPrivateKeyData and reader2 is ParseEncryptCertPrivateKeyDataEx.
    // They differ only on session key type 0, which reader 2 accepts without a session key, but
    // only while field B is sound.
    return {
        {"good", good, S_OK, S_OK, true},
        {"anything after field B", good + "trailing,text", S_OK, S_OK, true},
        {"commas anywhere in field B", h + Prefixed(fieldA) + Prefixed(commasEverywhere), S_OK, S_OK, true},
        {"device type blanks then 2", Header("  \t\n\v\f\r       +2", Num(1), Num(306)) + rest, S_OK, S_OK, true},
        // U+3000 (ideographic space) is white space too.
        {"encrypt type wide blanks then 2",
         Header(Num(0), "\xE3\x80\x80\xE3\x80\x80" "00000000000002", Num(306)) + rest, S_OK, S_OK, true},
        {"device type letters read 0", Header("abcdefghijklmnop", Num(1), Num(306)) + rest, S_OK, S_OK, true},
        {"device type digits then letters", Header("000000000000001x", Num(2), Num(306)) + rest, S_OK, S_OK, true},
        {"device type 3", Header(Num(3), Num(1), Num(306)) + rest, kEnvelopeDeviceType, kEnvelopeDeviceType, false},
        {"device type -1", Header("-000000000000001", Num(1), Num(306)) + rest, kEnvelopeDeviceType,
         kEnvelopeDeviceType, false},
        {"device type past 32 bits", Header("0004294967296000", Num(1), Num(306)) + rest, kEnvelopeDeviceType,
         kEnvelopeDeviceType, false},
        {"encrypt type 0", Header(Num(0), Num(0), Num(306)) + rest, kEnvelopeEncryptType, kEnvelopeEncryptType, false},
        {"encrypt type 3", Header(Num(0), Num(3), Num(306)) + rest, kEnvelopeEncryptType, kEnvelopeEncryptType, false},
        {"session key type 307", Header(Num(0), Num(1), Num(307)) + rest, kEnvelopeSessionKeyType,
         kEnvelopeSessionKeyType, false},
        {"session key type 0", h0 + rest, kEnvelopeSessionKeyType, S_OK, false},
        {"type 0, field A empty", h0 + Num(0) + Prefixed(fieldB), kEnvelopeSessionKeyType, S_OK, false},
        {"type 0, field A not base64", h0 + Prefixed("!!,") + Prefixed(fieldB), kEnvelopeSessionKeyType, S_OK, false},
        {"type 306, field A empty", h + Num(0) + Prefixed(fieldB), E_FAIL, E_FAIL, false},
        {"type 0, field A not ending in \",\"", h0 + Prefixed("QUJD") + Prefixed(fieldB), kEnvelopeSessionKeyType,
         kFormat, false},
        {"device before encrypt before session", Header(Num(9), Num(9), Num(9)), kEnvelopeDeviceType,
         kEnvelopeDeviceType, false},
        {"encrypt before session", Header(Num(0), Num(9), Num(9)) + rest, kEnvelopeEncryptType, kEnvelopeEncryptType,
         false},
        {"session type before fields", Header(Num(0), Num(1), Num(9)) + Num(999) + "x", kEnvelopeSessionKeyType,
         kEnvelopeSessionKeyType, false},
        {"47 units", good.substr(0, 47), kFormat, kFormat, false},
        {"47 units, bad device type", Header(Num(7), Num(1), Num(306)).substr(0, 47), kFormat, kFormat, false},
        {"empty", "", kFormat, kFormat, false},
        {"header only", h, kFormat, kFormat, false},
        {"length of A cut short", h + "000000000000", kFormat, kFormat, false},
        {"field A longer than the rest", h + Num(static_cast<long>(rest.size() - 15)) + rest.substr(16), kFormat,
         kFormat, false},
        {"field B one past the end", h + Prefixed(fieldA) + Num(static_cast<long>(fieldB.size() + 1)) + fieldB,
         kFormat, kFormat, false},
        {"field B length clamps", h + Prefixed(fieldA) + "9999999999999999" + fieldB, kFormat, kFormat, false},
        {"field B length negative", h + Prefixed(fieldA) + "-000000000000001" + fieldB, kFormat, kFormat, false},
        {"field B length clamps low", h + Prefixed(fieldA) + "-999999999999999" + fieldB, kFormat, kFormat, false},
        {"no field B", h + Prefixed(fieldA), kFormat, kFormat, false},
        {"field B without final \",\"", h + Prefixed(fieldA) + Prefixed(noComma), kFormat, kFormat, false},
        {"field B of three children", WithFieldB(three), kFormat, kFormat, false},
        {"field B of one child", WithFieldB(one), kFormat, kFormat, false},
        {"field B truncated DER", WithFieldB(truncated), kFormat, kFormat, false},
        {"field B length past the DER", WithFieldB(pastEnd), kFormat, kFormat, false},
        {"field B indefinite, ended", WithFieldB(indefinite), S_OK, S_OK, true},
        {"field B indefinite, never ended", WithFieldB(indefiniteOpen), kFormat, kFormat, false},
        {"field B empty key", WithFieldB(emptyKey), kFormat, kFormat, false},
        {"field B not DER", WithFieldB({0x01}), kFormat, kFormat, false},
    };
}

// Any failure must clear every output, including the three stale bytes the loop writes before each
// call.
void ExpectEmpty(const EnvelopeKeys& keys) {
    EXPECT_TRUE(keys.sessionKey.empty());
    EXPECT_TRUE(keys.privateKey.empty());
    EXPECT_EQ(keys.sessionKeyAlgorithm, 0u);
}

Bytes Of(const KeyBytes& k) { return Bytes(k.data(), k.data() + k.size()); }

TEST(EnvelopeText, ReadersOverTheTable) {
#ifndef _WIN32
    // The Windows C library classifies every Unicode character whatever the
    // locale; glibc's "C" locale knows ASCII only.
    const char* const locale = setlocale(LC_CTYPE, "C.UTF-8");
    ASSERT_NE(locale, nullptr);
#endif
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // The text is built once per row, and both readers read the same block.
        auto text = Exact(W(row.envelope));
        for (int reader = 1; reader <= 2; ++reader) {
            SCOPED_TRACE(reader);
            EnvelopeKeys keys;
            keys.sessionKey.Assign(kPrivate.data(), 3);  // stale content goes on any result
            HRESULT hr = reader == 1 ? ParseEncryptCertPrivateKeyData(text.get(), &keys)
                                     : ParseEncryptCertPrivateKeyDataEx(text.get(), &keys);
            const HRESULT want = reader == 1 ? row.reader1 : row.reader2;
            // Both sides are cast to uint32_t, so a mismatch prints each HRESULT as its unsigned
            // bit pattern.
            EXPECT_EQ(static_cast<uint32_t>(hr), static_cast<uint32_t>(want));
            if (want != S_OK) {
                ExpectEmpty(keys);
                continue;
            }
            EXPECT_EQ(Of(keys.privateKey), kPrivate);
            // Rows with hasSession false and S_OK are the session-key-type-0 rows under reader 2.
            // They must come back with an empty session key and algorithm 0.
            if (row.hasSession) {
                EXPECT_EQ(Of(keys.sessionKey), kSession);
                EXPECT_EQ(keys.sessionKeyAlgorithm, static_cast<uint32_t>(kCalg3Des));
            } else {
                EXPECT_TRUE(keys.sessionKey.empty());
                EXPECT_EQ(keys.sessionKeyAlgorithm, 0u);
            }
        }
    }
}

// The readers without the second children: the fields' DER as written.
TEST(EnvelopeText, ReadersGiveTheFieldsDer) {
    auto text = Exact(W(Good()));
    KeyBytes session, key;
    uint32_t algorithm = 0;
    // These readers stop before unwrapping: they return each field's whole SEQUENCE DER, not the
    // OCTET STRING inside it.
    ASSERT_EQ(GetSessionKeyandPrivateKeyASN1Obj(text.get(), &session, &algorithm, &key), S_OK);
    EXPECT_EQ(Of(session), Wrapped(kSession));
    EXPECT_EQ(Of(key), Wrapped(kPrivate));
    EXPECT_EQ(algorithm, static_cast<uint32_t>(kCalg3Des));
    auto none = Exact(W(Good(Num(0))));
    // The Ex reader accepts session key type 0 and gives an empty session key and algorithm 0. It
    // still returns field B's DER.
    ASSERT_EQ(GetSessionKeyandPrivateKeyASN1ObjEx(none.get(), &session, &algorithm, &key), S_OK);
    EXPECT_TRUE(session.empty());
    EXPECT_EQ(algorithm, 0u);
    EXPECT_EQ(Of(key), Wrapped(kPrivate));
    EXPECT_EQ(static_cast<uint32_t>(GetSessionKeyandPrivateKeyASN1Obj(none.get(), &session, &algorithm, &key)),
              static_cast<uint32_t>(kEnvelopeSessionKeyType));
    // The outputs still held data from the earlier successful calls, so this shows that a refusal
    // clears both.
    EXPECT_TRUE(session.empty() && key.empty());
}

// A field is read from its position; a failure leaves position and field
// as they were.
TEST(EnvelopeText, LengthPrefixedField) {
    // Layout: "xx" (2 units), then 16 digits and "A,B," ending at 22, then 16 digits and "QUJD,"
    // ending at 43, which is the text's size.
    const PluginWString text = W("xx" + Num(4) + "A,B," + Num(5) + "QUJD,");
    size_t position = 2;
    PluginWString field = W("old");
    ASSERT_EQ(GetBase64KeyFromEncryptedData(text.c_str(), text.size(), &position, &field), S_OK);
    // The four-unit field "A,B," comes back as "AB", with its commas dropped.
    EXPECT_EQ(field, W("AB"));
    EXPECT_EQ(position, 22u);
    // The next field runs one unit past a cut text.
    auto cut = Exact(text.substr(0, text.size() - 1));
    // The cut text has 42 units, but the second field needs 22 + 16 + 5 = 43.
    EXPECT_EQ(GetBase64KeyFromEncryptedData(cut.get(), text.size() - 1, &position, &field), kFormat);
    EXPECT_EQ(position, 22u);
    EXPECT_EQ(field, W("AB"));
    ASSERT_EQ(GetBase64KeyFromEncryptedData(text.c_str(), text.size(), &position, &field), S_OK);
    EXPECT_EQ(field, W("QUJD"));
    EXPECT_EQ(position, text.size());
    // At the end of the text there is no length prefix left to read.
    EXPECT_EQ(GetBase64KeyFromEncryptedData(text.c_str(), text.size(), &position, &field), kFormat);
    size_t past = text.size() + 1;
    // A position beyond the text's size is refused rather than read from.
    EXPECT_EQ(GetBase64KeyFromEncryptedData(text.c_str(), text.size(), &past, &field), kFormat);
}

// The certificate text: commas anywhere, units beyond ASCII skipped as the
// decoder skips any byte outside its alphabet, empty and null refused.
TEST(EnvelopeText, CertificateText) {
    // Not a real certificate. The test expects the decoded bytes back unchanged, so this reader
    // does no DER check of its own.
    const Bytes cert = Pattern(700, 9);
    const std::string b64 = Base64(cert);
    struct {
        const char* name;
        PluginWString text;
        HRESULT hr;
    } rows[] = {
        {"plain", W(b64), S_OK},
        {"commas between groups", W(Field(cert)), S_OK},
        {"commas everywhere", W("," + b64.substr(0, 1) + ",,," + b64.substr(1, 5) + "," + b64.substr(6) + ","), S_OK},
        {"unit beyond ASCII", W(b64.substr(0, 10)) + PluginWString(1, 0x00E9) + PluginWString(1, 0xFF0C) +
                                  W(b64.substr(10)),
         S_OK},
        {"empty", W(""), E_FAIL},
        {"commas only", W(",,,"), E_FAIL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto text = Exact(row.text);
        // Prefilled, so the check that follows shows the output replaced on success and cleared on
        // failure.
        std::vector<uint8_t> der{1, 2, 3};
        EXPECT_EQ(ParseEncryptCertPublicKeyCert(text.get(), &der), row.hr);
        EXPECT_EQ(der, row.hr == S_OK ? cert : Bytes());
    }
    std::vector<uint8_t> der{1};
    // A null text is refused the same way as an empty one, and the output is cleared.
    EXPECT_EQ(ParseEncryptCertPublicKeyCert(nullptr, &der), E_FAIL);
    EXPECT_TRUE(der.empty());
}

// The certificate's outer length as its header announces it, each row's
// bytes in a block of exactly their size; 0 where no header is read.
TEST(EnvelopeText, CertificateOuterLength) {
    // The total is the header size plus the announced length and is not compared with the bytes
    // given. {0x30, 0x05, 0x02, 0x01} gives 2 + 5 = 7. Long forms of one to four length bytes are
    // read, and 0x80 and 0x85 give 0.
    struct {
        const char* name;
        Bytes der;
        uint64_t total;
    } rows[] = {
        {"short form", {0x30, 0x03, 0x02, 0x01, 0x05}, 5},
        {"short form, nothing inside", {0x30, 0x00}, 2},
        {"81", {0x30, 0x81, 0x80}, 3 + 0x80},
        {"82", {0x30, 0x82, 0x04, 0xD2, 0x30}, 4 + 0x04D2},
        {"83", {0x30, 0x83, 0x01, 0x00, 0x00}, 5 + 0x010000},
        {"84", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 6 + 0xFFFFFFFFull},
        {"84 with leading zeros", {0x30, 0x84, 0x00, 0x00, 0x00, 0x01, 0x00}, 7},
        {"indefinite", {0x30, 0x80, 0x00, 0x00}, 0},
        {"85", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0},
        {"one byte", {0x30}, 0},
        {"no bytes", {}, 0},
        {"long form cut short", {0x30, 0x82, 0x01}, 0},
        {"length beyond the bytes", {0x30, 0x05, 0x02, 0x01}, 7},
        {"tag not looked at", {0x04, 0x01, 0x00}, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty row still gets a one-byte block, so a non-null pointer is passed with size 0.
        std::unique_ptr<uint8_t[]> block(new uint8_t[row.der.size() + (row.der.empty() ? 1 : 0)]);
        std::copy(row.der.begin(), row.der.end(), block.get());
        EXPECT_EQ(CertificateOuterLength(block.get(), row.der.size()), row.total);
    }
    // A null pointer with size 0 reads no header and gives 0.
    EXPECT_EQ(CertificateOuterLength(nullptr, 0), 0u);
}

}  // namespace
