// The PKCS#11 module's pure object model: token object records, template
// copying and matching, the readability of secret parts, the RSA key-pair
// templates in generate mode, PKCS#1 type 1 padding and the mechanism
// table.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "legacy/p11/p11_mechanisms.h"
#include "legacy/p11/p11_object_model.h"

namespace {

// Builds one record entry: type, then length, as 4-byte little-endian words, then the value. A
// length other than UINT32_MAX is claimed without changing the bytes appended. For example,
// Entry(3, {'a', 'b'}) gives 03 00 00 00 02 00 00 00 61 62.
std::vector<uint8_t> Entry(uint32_t type, std::vector<uint8_t> value, uint32_t length = UINT32_MAX) {
    std::vector<uint8_t> out;
    uint32_t n = length == UINT32_MAX ? static_cast<uint32_t>(value.size()) : length;
    for (uint32_t v : {type, n}) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A record parses only if every 8-byte header and its value fit and no bytes trail. An empty
// record is valid with no entries, and a type seen twice leaves one entry.
TEST(P11ObjectModel, ParsesRecordsWithinTheirBounds) {
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        bool ok;
        // The entry count is checked only for records that parse.
        size_t entries;
    } cases[] = {
        {"empty", {}, true, 0},
        {"two entries", Cat({Entry(0, {3, 0, 0, 0}), Entry(3, {'a', 'b'})}), true, 2},
        {"empty value", Entry(0x102, {}), true, 1},
        {"same type twice keeps one", Cat({Entry(3, {'a'}), Entry(3, {'b', 'c'})}), true, 1},
        {"short header", {1, 0, 0, 0, 2, 0, 0}, false, 0},
        {"value past the end", Entry(0x120, {1, 2, 3}, 4), false, 0},
        {"huge length", Entry(0x120, {1}, 0xFFFFFFFEu), false, 0},
        {"trailing bytes", Cat({Entry(3, {'a'}), {0, 0}}), false, 0},
    };
    // The short header has 7 of the 8 bytes, and the value-past-the-end entry claims 4 bytes but
    // carries 3. The huge length 0xFFFFFFFE must be refused like any other overrun.
    for (const Case& c : cases) {
        P11Object o;
        EXPECT_EQ(c.ok, ParseObjectRecord(c.record.data(), c.record.size(), &o)) << c.what;
        if (c.ok) {
            EXPECT_EQ(c.entries, o.entries().size()) << c.what;
        }
    }
    P11Object o;
    std::vector<uint8_t> record = Cat({Entry(0, {1, 0, 0, 0}), Entry(1, {1})});
    ASSERT_TRUE(ParseObjectRecord(record.data(), record.size(), &o));
    // ObjectRecord writes this record back byte for byte. Size counts 12 bytes per attribute
    // rather than the record's 8, so it gives 29 while the record is 8 + 4 + 8 + 1 = 21 bytes.
    EXPECT_EQ(record, ObjectRecord(o));
    EXPECT_EQ(29u, o.Size());  // CKA_CLASS and CKA_TOKEN: (4 + 12) + (1 + 12)
}

TEST(P11ObjectModel, CopiesTemplatesWithValueChecks) {
    uint32_t four = 2;
    uint8_t one = 1;
    uint8_t bytes[8] = {};
    struct Case {
        const char* what;
        CK_ATTRIBUTE a;
        CK_RV want;
    } cases[] = {
        {"class of 4 bytes", {CKA_CLASS, &four, 4}, CKR_OK},
        {"class of 8 bytes", {CKA_CLASS, bytes, 8}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"bits of 2 bytes", {CKA_MODULUS_BITS, bytes, 2}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"boolean of 1 byte", {CKA_TOKEN, &one, 1}, CKR_OK},
        {"boolean of 4 bytes", {CKA_SIGN, bytes, 4}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"null value with a length", {CKA_LABEL, nullptr, 3}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"null value without one", {CKA_LABEL, nullptr, 0}, CKR_OK},
        {"unknown type", {0x200, bytes, 1}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"vendor type", {0x86380001, bytes, 3}, CKR_OK},
        {"value len of 4 bytes", {CKA_VALUE_LEN, &four, 4}, CKR_OK},
    };
    // CKA_CLASS and CKA_VALUE_LEN must be 4 bytes, CKA_MODULUS_BITS is refused at 2, and booleans
    // must be 1 byte. A null value is accepted only with length 0. A type unknown to the model is
    // refused, while 0x86380001 passes.
    for (const Case& c : cases) {
        P11Object o;
        EXPECT_EQ(c.want, CopyTemplate(&c.a, 1, &o)) << c.what;
    }
    P11Object o;
    // A null template is an error only when its count is nonzero, so an empty template needs no
    // array.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CopyTemplate(nullptr, 1, &o));
    EXPECT_EQ(CKR_OK, CopyTemplate(nullptr, 0, &o));
}

TEST(P11ObjectModel, MatchesSerialNumbersByPrefixWithinTheValue) {
    P11Object o;
    uint8_t serial[] = {1, 2, 3};
    o.Set(CKA_SERIAL_NUMBER, serial, 3);
    o.Set(CKA_LABEL, "ab", 2);
    uint8_t prefix[] = {1, 2}, longer[] = {1, 2, 3, 4}, other[] = {1, 3};
    struct Case {
        CK_ATTRIBUTE a;
        bool match;
    } cases[] = {
        {{CKA_SERIAL_NUMBER, prefix, 2}, true},   {{CKA_SERIAL_NUMBER, serial, 3}, true},
        {{CKA_SERIAL_NUMBER, longer, 4}, false},  {{CKA_SERIAL_NUMBER, other, 2}, false},
        {{CKA_LABEL, const_cast<char*>("a"), 1}, false}, {{CKA_LABEL, const_cast<char*>("ab"), 2}, true},
        {{CKA_ID, nullptr, 0}, false},
    };
    // CKA_SERIAL_NUMBER matches when the template value is a prefix of the stored one: {1, 2} and
    // {1, 2, 3} match, while {1, 2, 3, 4} and {1, 3} do not. CKA_LABEL needs the whole value. An
    // attribute the object lacks never matches, even with an empty value.
    for (const Case& c : cases) {
        EXPECT_EQ(c.match, MatchesTemplate(o, &c.a, 1)) << std::hex << c.a.type << " " << c.a.ulValueLen;
    }
    // An empty template matches any object.
    EXPECT_TRUE(MatchesTemplate(o, nullptr, 0));
}

TEST(P11ObjectModel, HidesTheSecretPartsOfKeys) {
    struct Case {
        uint32_t cls, keyType;
        int sensitive;  // -1 absent
        CK_ATTRIBUTE_TYPE type;
        bool hidden;
    } cases[] = {
        {CKO_DATA, 0, -1, CKA_VALUE, false},
        {CKO_PUBLIC_KEY, CKK_RSA, 1, CKA_MODULUS, false},
        {CKO_PRIVATE_KEY, CKK_RSA, -1, CKA_LABEL, true},
        {CKO_PRIVATE_KEY, CKK_RSA, 0, CKA_PRIVATE_EXPONENT, false},
        {CKO_PRIVATE_KEY, CKK_RSA, 1, CKA_PRIVATE_EXPONENT, true},
        {CKO_PRIVATE_KEY, CKK_RSA, 1, CKA_COEFFICIENT, true},
        {CKO_PRIVATE_KEY, CKK_RSA, 1, CKA_MODULUS, false},
        {CKO_PRIVATE_KEY, CKK_DSA, 1, CKA_VALUE, true},
        {CKO_SECRET_KEY, CKK_DES3, 1, CKA_VALUE, true},
        {CKO_SECRET_KEY, CKK_DES3, 1, CKA_VALUE_LEN, false},
        {CKO_SECRET_KEY, CKK_DES3, -1, CKA_CLASS, true},
    };
    // Nothing listed is hidden for data objects and public keys. A private or secret key without
    // CKA_SENSITIVE hides even CKA_LABEL and CKA_CLASS. With CKA_SENSITIVE false the private
    // exponent is readable. With it true the private exponent, coefficient and key values are
    // hidden, while CKA_MODULUS and CKA_VALUE_LEN stay visible.
    for (const Case& c : cases) {
        P11Object o;
        o.SetUlong(CKA_CLASS, c.cls);
        o.SetUlong(CKA_KEY_TYPE, c.keyType);
        if (c.sensitive >= 0) {
            o.SetBool(CKA_SENSITIVE, c.sensitive != 0);
        }
        EXPECT_EQ(c.hidden, AttributeHidden(o, c.type)) << c.cls << " " << std::hex << c.type;
    }
}

TEST(P11ObjectModel, BuildsRsaKeyPairsInGenerateMode) {
    P11Object pubT, priT;
    pubT.SetUlong(CKA_MODULUS_BITS, 1024);
    uint8_t e[] = {1, 0, 1};
    pubT.Set(CKA_PUBLIC_EXPONENT, e, 3);
    priT.SetBool(CKA_SENSITIVE, false);
    priT.SetBool(CKA_EXTRACTABLE, true);
    P11Object pub, pri;
    // The private template asks for not sensitive and extractable, yet the built private key is
    // sensitive and not extractable. The public key gets class, token, local and verify, and the
    // label argument becomes the 5-byte CKA_LABEL.
    ASSERT_EQ(CKR_OK, BuildRsaKeyPairObjects(pubT, priT, "label", &pub, &pri));
    uint32_t v = 0;
    EXPECT_TRUE(pub.Ulong(CKA_CLASS, &v) && v == CKO_PUBLIC_KEY);
    EXPECT_TRUE(pub.Ulong(CKA_MODULUS_BITS, &v) && v == 1024);
    EXPECT_TRUE(pub.IsTrue(CKA_TOKEN));
    EXPECT_TRUE(pub.IsTrue(CKA_LOCAL));
    EXPECT_TRUE(pub.IsTrue(CKA_VERIFY));
    EXPECT_TRUE(pri.Ulong(CKA_CLASS, &v) && v == CKO_PRIVATE_KEY);
    // The token's keys are always private, sensitive and not extractable.
    EXPECT_TRUE(pri.IsTrue(CKA_PRIVATE));
    EXPECT_TRUE(pri.IsTrue(CKA_SENSITIVE));
    EXPECT_FALSE(pri.IsTrue(CKA_EXTRACTABLE));
    EXPECT_TRUE(pri.IsTrue(CKA_SIGN));
    ASSERT_NE(nullptr, pri.Find(CKA_LABEL));
    EXPECT_EQ(5u, pri.Find(CKA_LABEL)->value.size());

    struct Case {
        const char* what;
        bool toPublic;
        CK_ATTRIBUTE_TYPE type;
        uint32_t value;
        size_t length;
        CK_RV want;
    } cases[] = {
        {"bits 1028", true, CKA_MODULUS_BITS, 1028, 4, CKR_ATTRIBUTE_VALUE_INVALID},
        {"bits 4096", true, CKA_MODULUS_BITS, 4096, 4, CKR_ATTRIBUTE_VALUE_INVALID},
        {"bits 512", true, CKA_MODULUS_BITS, 512, 4, CKR_OK},
        {"local", true, CKA_LOCAL, 1, 1, CKR_ATTRIBUTE_READ_ONLY},
        {"sign on a public key", true, CKA_SIGN, 1, 1, CKR_TEMPLATE_INCONSISTENT},
        {"bits on a private key", false, CKA_MODULUS_BITS, 1024, 4, CKR_TEMPLATE_INCONSISTENT},
        {"private exponent", false, CKA_PRIVATE_EXPONENT, 1, 1, CKR_ATTRIBUTE_READ_ONLY},
        {"never extractable", false, CKA_NEVER_EXTRACTABLE, 1, 1, CKR_ATTRIBUTE_READ_ONLY},
        {"vendor attribute", false, 0x86380001, 7, 4, CKR_OK},
    };
    // Each case adds one attribute to copies of the working templates. Modulus bits of 1028 and
    // 4096 are refused while 512 passes. Local, private exponent and never extractable are
    // read-only. An attribute of the other key, such as sign on the public key or modulus bits on
    // the private key, is inconsistent. The vendor attribute passes.
    for (const Case& c : cases) {
        // Fresh copies keep one case's attribute out of the next case.
        P11Object p = pubT, q = priT;
        // The value goes in as little-endian bytes cut to c.length, so a boolean case sets the
        // single byte 1 and a bits case sets the 4-byte word.
        uint8_t bytes[4] = {static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.value >> 8),
                            static_cast<uint8_t>(c.value >> 16), static_cast<uint8_t>(c.value >> 24)};
        (c.toPublic ? p : q).Set(c.type, bytes, c.length);
        EXPECT_EQ(c.want, BuildRsaKeyPairObjects(p, q, "x", &pub, &pri)) << c.what;
    }
    P11Object noExponent;
    noExponent.SetUlong(CKA_MODULUS_BITS, 1024);
    // Without CKA_PUBLIC_EXPONENT the pair cannot be built, even with valid bits and a valid
    // private template.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, BuildRsaKeyPairObjects(noExponent, priT, "x", &pub, &pri));
}

TEST(P11ObjectModel, PadsPkcs1Type1AndKnowsTheDigestInfos) {
    std::vector<uint8_t> block;
    uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(PadPkcs1Type1(data, 3, 16, &block));
    // For 3 bytes in a 16-byte block the layout is 0, 1, then 16 - 3 - 3 = 10 bytes of 0xFF, the 0
    // separator, and the data.
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xAA, 0xBB,
                                    0xCC}),
              block);
    uint8_t five[5] = {};
    // Five data bytes leave eight 0xFF bytes and fit; six would leave seven and are refused.
    EXPECT_TRUE(PadPkcs1Type1(five, 5, 16, &block));
    std::vector<uint8_t> big(6);
    EXPECT_FALSE(PadPkcs1Type1(big.data(), 6, 16, &block));
    const uint8_t* prefix = nullptr;
    size_t n = 0;
    // Each prefix ends with the digest length byte, so prefix plus digest is 18 + 16 = 34 bytes
    // for MD5 and 15 + 20 = 35 bytes for SHA-1. MD2 has no entry.
    ASSERT_TRUE(DigestInfoPrefix(CKM_MD5_RSA_PKCS, &prefix, &n));
    EXPECT_EQ(18u, n);
    EXPECT_EQ(0x10, prefix[n - 1]);  // 16-byte digest follows
    ASSERT_TRUE(DigestInfoPrefix(CKM_SHA1_RSA_PKCS, &prefix, &n));
    EXPECT_EQ(15u, n);
    EXPECT_EQ(0x14, prefix[n - 1]);
    EXPECT_FALSE(DigestInfoPrefix(CKM_MD2_RSA_PKCS, &prefix, &n));
}

// A template entry holding its own value bytes.
struct T {
    CK_ATTRIBUTE_TYPE type;
    std::vector<uint8_t> value;
};
// Little-endian 4-byte form for class, key type, bits and value length; for example, U32(512) is
// 00 02 00 00.
std::vector<uint8_t> U32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
// Booleans are one byte, the only length the attribute checks accept for them.
const std::vector<uint8_t> kTrue = {1};
const std::vector<uint8_t> kFalse = {0};

P11Object Template(const std::vector<T>& entries) {
    P11Object o;
    for (const T& e : entries) {
        o.Set(e.type, e.value.data(), e.value.size());
    }
    return o;
}

TEST(P11ObjectModel, BuildsObjectsInCreateMode) {
    // Forty filler bytes, accepted here as certificate subject and value.
    const std::vector<uint8_t> der(40, 0x30);
    // n has no leading zero byte, so it must be stored unchanged.
    const std::vector<uint8_t> n(64, 0xC5), e = {1, 0, 1};
    struct Case {
        const char* what;
        std::vector<T> tmpl;
        CK_RV rv;
    } cases[] = {
        {"data object", {{CKA_CLASS, U32(CKO_DATA)}, {CKA_VALUE, {1, 2}}, {CKA_APPLICATION, {'a'}}}, CKR_OK},
        {"data without class", {{CKA_VALUE, {1}}}, CKR_TEMPLATE_INCOMPLETE},
        {"data with a key attribute", {{CKA_CLASS, U32(CKO_DATA)}, {CKA_SIGN, kTrue}}, CKR_TEMPLATE_INCONSISTENT},
        {"certificate",
         {{CKA_CLASS, U32(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U32(CKC_X_509)}, {CKA_SUBJECT, der},
          {CKA_VALUE, der}, {CKA_ID, {1}}, {CKA_TOKEN, kTrue}},
         CKR_OK},
        {"certificate without subject",
         {{CKA_CLASS, U32(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U32(CKC_X_509)}, {CKA_VALUE, der}},
         CKR_TEMPLATE_INCOMPLETE},
        {"certificate of type 3",
         {{CKA_CLASS, U32(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U32(3)}, {CKA_VALUE, der}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA public key", {{CKA_CLASS, U32(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, U32(CKK_RSA)}, {CKA_MODULUS, n},
                            {CKA_PUBLIC_EXPONENT, e}}, CKR_OK},
        {"RSA public key with its size", {{CKA_CLASS, U32(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, U32(CKK_RSA)},
                                          {CKA_MODULUS, n}, {CKA_PUBLIC_EXPONENT, e}, {CKA_MODULUS_BITS, U32(512)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"RSA public key without modulus", {{CKA_CLASS, U32(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, U32(CKK_RSA)},
                                            {CKA_PUBLIC_EXPONENT, e}}, CKR_TEMPLATE_INCOMPLETE},
        {"public key marked local", {{CKA_CLASS, U32(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, U32(CKK_RSA)},
                                     {CKA_MODULUS, n}, {CKA_PUBLIC_EXPONENT, e}, {CKA_LOCAL, kTrue}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"DSA key without its parts", {{CKA_CLASS, U32(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, U32(CKK_DSA)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"RSA private key without its parts", {{CKA_CLASS, U32(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, U32(CKK_RSA)},
                                               {CKA_MODULUS, n}}, CKR_TEMPLATE_INCOMPLETE},
        {"DES key", {{CKA_CLASS, U32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U32(CKK_DES)}, {CKA_VALUE, std::vector<uint8_t>(8, 1)}},
         CKR_OK},
        {"DES key of 7 bytes", {{CKA_CLASS, U32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U32(CKK_DES)},
                                {CKA_VALUE, std::vector<uint8_t>(7, 1)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES3 key without value", {{CKA_CLASS, U32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U32(CKK_DES3)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"generic secret with its length", {{CKA_CLASS, U32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U32(CKK_GENERIC_SECRET)},
                                            {CKA_VALUE, {1, 2, 3}}, {CKA_VALUE_LEN, U32(3)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"vendor key B", {{CKA_CLASS, U32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U32(0x80000002u)},
                          {CKA_VALUE, std::vector<uint8_t>(32, 9)}}, CKR_OK},
        {"secret key never extractable", {{CKA_CLASS, U32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U32(CKK_DES)},
                                          {CKA_VALUE, std::vector<uint8_t>(8, 1)}, {CKA_NEVER_EXTRACTABLE, kTrue}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"hardware feature", {{CKA_CLASS, U32(CKO_HW_FEATURE)}}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    // BuildObject is called without a mode argument. Each accepted case must keep every template
    // attribute unchanged, store the label argument as CKA_LABEL, and add CKA_MODIFIABLE.
    for (const Case& c : cases) {
        P11Object o;
        // CKA_MODULUS_BITS next to a modulus and CKA_VALUE_LEN on a generic secret are read-only
        // here. A DES value must be 8 bytes, a vendor key type passes, and the hardware feature
        // class is refused.
        EXPECT_EQ(c.rv, BuildObject(Template(c.tmpl), "label", &o)) << c.what;
        if (c.rv == CKR_OK) {
            for (const T& t : c.tmpl) {
                const P11Attribute* a = o.Find(t.type);
                ASSERT_NE(nullptr, a) << c.what;
                // The comparison uses the template's own bytes, so changing any of these values on
                // the way in would fail here.
                EXPECT_EQ(t.value, a->value) << c.what;
            }
            const P11Attribute* label = o.Find(CKA_LABEL);
            ASSERT_NE(nullptr, label);
            EXPECT_EQ(std::vector<uint8_t>({'l', 'a', 'b', 'e', 'l'}), label->value);
            EXPECT_NE(nullptr, o.Find(CKA_MODIFIABLE)) << c.what;
        }
    }
    // Defaults of a secret key, and big integers without leading zeros.
    P11Object key;
    ASSERT_EQ(CKR_OK, BuildObject(Template({{CKA_CLASS, U32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U32(CKK_DES2)},
                                            {CKA_VALUE, std::vector<uint8_t>(16, 2)}}),
                                  "l", &key));
    EXPECT_TRUE(key.IsTrue(CKA_ENCRYPT));
    EXPECT_TRUE(key.IsTrue(CKA_EXTRACTABLE));
    EXPECT_FALSE(key.IsTrue(CKA_SENSITIVE));
    EXPECT_FALSE(key.IsTrue(CKA_TOKEN));
    std::vector<uint8_t> padded = {0, 0, 0xC5, 1};
    P11Object pub;
    ASSERT_EQ(CKR_OK, BuildObject(Template({{CKA_CLASS, U32(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, U32(CKK_RSA)},
                                            {CKA_MODULUS, padded}, {CKA_PUBLIC_EXPONENT, e}}),
                                  "l", &pub));
    // Both leading zero bytes are dropped from the modulus.
    EXPECT_EQ(std::vector<uint8_t>({0xC5, 1}), pub.Find(CKA_MODULUS)->value);
    EXPECT_TRUE(pub.IsTrue(CKA_VERIFY));
}

// Key types of the templates that have no mechanism in the module.
enum : uint32_t {
    kEcdsa = 3, kKea = 5, kRc2 = 0x11, kRc4 = 0x12, kCast = 0x16, kCast3 = 0x17, kCast128 = 0x18, kRc5 = 0x19,
    kIdea = 0x1A, kSkipjack = 0x1B, kBaton = 0x1C, kJuniper = 0x1D, kAes = 0x1F,
};
// Raw attribute numbers for the EC parameters and point, used as template types like any other.
const CK_ATTRIBUTE_TYPE kEcdsaParams = 0x180, kEcPoint = 0x181;

// Filler of n bytes; only the length matters to the rules below.
std::vector<uint8_t> Bytes(size_t n, uint8_t v = 0xA5) {
    return std::vector<uint8_t>(n, v);
}

// The template of a key: class, key type, then the entries given.
std::vector<T> Key(uint32_t cls, uint32_t type, std::vector<T> more) {
    std::vector<T> t = {{CKA_CLASS, U32(cls)}, {CKA_KEY_TYPE, U32(type)}};
    t.insert(t.end(), more.begin(), more.end());
    return t;
}

TEST(P11ObjectModel, BuildsTheOtherKeyTypesByModeWithTheirRules) {
    // In G a DSA public value, an EC point or a generic secret value is refused as read-only,
    // though a DH private value is accepted. In C the DSA and EC public values are required.
    const int C = kModeCreate, G = kModeGenerate;
    // p64 and q20 are the prime and subprime lengths the DSA rule accepts. Primes of 72 and 128
    // bytes pass while 100 and 136 fail, consistent with 64 to 128 in steps of 8.
    const std::vector<uint8_t> p64 = Bytes(64), q20 = Bytes(20), g = {2}, y = Bytes(64), x = Bytes(20);
    // The EC parameters are passed through as given, and the accepted cases store them unchanged.
    const std::vector<uint8_t> params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const uint32_t pub = CKO_PUBLIC_KEY, pri = CKO_PRIVATE_KEY, sec = CKO_SECRET_KEY;
    struct Case {
        const char* what;
        int mode;
        std::vector<T> tmpl;
        CK_RV rv;
    } cases[] = {
        // DSA: prime 64 to 128 bytes in steps of 8, subprime 20 bytes.
        {"DSA public", C, Key(pub, CKK_DSA, {{CKA_PRIME, p64}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}, {CKA_VALUE, y}}),
         CKR_OK},
        {"DSA public without value", C, Key(pub, CKK_DSA, {{CKA_PRIME, p64}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}}),
         CKR_TEMPLATE_INCOMPLETE},
        {"DSA public, generate", G, Key(pub, CKK_DSA, {{CKA_PRIME, Bytes(72)}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}}),
         CKR_OK},
        {"DSA public, generate, no base", G, Key(pub, CKK_DSA, {{CKA_PRIME, p64}, {CKA_SUBPRIME, q20}}),
         CKR_TEMPLATE_INCOMPLETE},
        {"DSA public, generate, value", G,
         Key(pub, CKK_DSA, {{CKA_PRIME, p64}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}, {CKA_VALUE, y}}),
         CKR_ATTRIBUTE_READ_ONLY},
        {"DSA prime of 100 bytes", G, Key(pub, CKK_DSA, {{CKA_PRIME, Bytes(100)}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"DSA prime of 136 bytes", C, Key(pub, CKK_DSA, {{CKA_PRIME, Bytes(136)}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"DSA prime of 128 bytes", G, Key(pub, CKK_DSA, {{CKA_PRIME, Bytes(128)}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}}),
         CKR_OK},
        {"DSA subprime of 21 bytes", C, Key(pub, CKK_DSA, {{CKA_SUBPRIME, Bytes(21)}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"DSA private", C,
         Key(pri, CKK_DSA, {{CKA_PRIME, p64}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}, {CKA_VALUE, x}, {CKA_PRIVATE, kTrue}}),
         CKR_OK},
        {"DSA private, generate, prime", G, Key(pri, CKK_DSA, {{CKA_PRIME, p64}}), CKR_ATTRIBUTE_READ_ONLY},
        {"DSA private with a modulus", C, Key(pri, CKK_DSA, {{CKA_MODULUS, p64}}), CKR_TEMPLATE_INCONSISTENT},
        {"DSA private without subprime", C, Key(pri, CKK_DSA, {{CKA_PRIME, p64}, {CKA_BASE, g}, {CKA_VALUE, x}}),
         CKR_TEMPLATE_INCOMPLETE},
        // KEA: the DSA rule without length checks.
        {"KEA public, generate, prime of 100 bytes", G,
         Key(pub, kKea, {{CKA_PRIME, Bytes(100)}, {CKA_SUBPRIME, Bytes(3)}, {CKA_BASE, g}}), CKR_OK},
        {"KEA public, generate, no subprime", G, Key(pub, kKea, {{CKA_PRIME, p64}, {CKA_BASE, g}}),
         CKR_TEMPLATE_INCOMPLETE},
        {"KEA private", C, Key(pri, kKea, {{CKA_PRIME, p64}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}, {CKA_VALUE, x}}),
         CKR_OK},
        // DH: a private key never takes CKA_VALUE_BITS.
        {"DH public", C, Key(pub, CKK_DH, {{CKA_PRIME, p64}, {CKA_BASE, g}, {CKA_VALUE, y}}), CKR_OK},
        {"DH public, generate", G, Key(pub, CKK_DH, {{CKA_PRIME, p64}, {CKA_BASE, g}}), CKR_OK},
        {"DH public with a subprime", C, Key(pub, CKK_DH, {{CKA_SUBPRIME, q20}}), CKR_TEMPLATE_INCONSISTENT},
        {"DH private", C, Key(pri, CKK_DH, {{CKA_PRIME, p64}, {CKA_BASE, g}, {CKA_VALUE, x}}), CKR_OK},
        {"DH private with value bits", C,
         Key(pri, CKK_DH, {{CKA_PRIME, p64}, {CKA_BASE, g}, {CKA_VALUE, x}, {CKA_VALUE_BITS, U32(160)}}),
         CKR_ATTRIBUTE_READ_ONLY},
        {"DH private, generate, value", G, Key(pri, CKK_DH, {{CKA_PRIME, p64}, {CKA_BASE, g}, {CKA_VALUE, x}}),
         CKR_OK},
        {"DH private without base", C, Key(pri, CKK_DH, {{CKA_PRIME, p64}, {CKA_VALUE, x}}), CKR_TEMPLATE_INCOMPLETE},
        // ECDSA.
        {"ECDSA private", C, Key(pri, kEcdsa, {{kEcdsaParams, params}, {CKA_VALUE, x}}), CKR_OK},
        {"ECDSA private with a point", C, Key(pri, kEcdsa, {{kEcdsaParams, params}, {CKA_VALUE, x}, {kEcPoint, y}}),
         CKR_TEMPLATE_INCONSISTENT},
        {"ECDSA private without value", C, Key(pri, kEcdsa, {{kEcdsaParams, params}}), CKR_TEMPLATE_INCOMPLETE},
        {"ECDSA public", C, Key(pub, kEcdsa, {{kEcdsaParams, params}, {kEcPoint, y}}), CKR_OK},
        {"ECDSA public, generate", G, Key(pub, kEcdsa, {{kEcdsaParams, params}}), CKR_OK},
        {"ECDSA public, generate, point", G, Key(pub, kEcdsa, {{kEcdsaParams, params}, {kEcPoint, y}}),
         CKR_ATTRIBUTE_READ_ONLY},
        {"ECDSA public without point", C, Key(pub, kEcdsa, {{kEcdsaParams, params}}), CKR_TEMPLATE_INCOMPLETE},
        {"key type 4", C, Key(pub, 4, {{CKA_VALUE, y}}), CKR_ATTRIBUTE_VALUE_INVALID},
        // Secret key types by their value lengths and CKA_VALUE_LEN.
        {"RC2 value of 128 bytes", C, Key(sec, kRc2, {{CKA_VALUE, Bytes(128)}}), CKR_OK},
        {"RC2 value of 129 bytes", C, Key(sec, kRc2, {{CKA_VALUE, Bytes(129)}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"RC2 value length in create mode", C, Key(sec, kRc2, {{CKA_VALUE, Bytes(16)}, {CKA_VALUE_LEN, U32(16)}}),
         CKR_ATTRIBUTE_READ_ONLY},
        {"RC2 value length 128, generate", G, Key(sec, kRc2, {{CKA_VALUE_LEN, U32(128)}}), CKR_OK},
        {"RC2 value length 129, generate", G, Key(sec, kRc2, {{CKA_VALUE_LEN, U32(129)}}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RC2 without value length, generate", G, Key(sec, kRc2, {}), CKR_TEMPLATE_INCOMPLETE},
        {"RC4 value of 256 bytes", C, Key(sec, kRc4, {{CKA_VALUE, Bytes(256)}}), CKR_OK},
        {"RC4 value length 256, generate", G, Key(sec, kRc4, {{CKA_VALUE_LEN, U32(256)}}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RC5 value of 256 bytes", C, Key(sec, kRc5, {{CKA_VALUE, Bytes(256)}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"CAST value of 8 bytes", C, Key(sec, kCast, {{CKA_VALUE, Bytes(8)}}), CKR_OK},
        {"CAST value of 9 bytes", C, Key(sec, kCast, {{CKA_VALUE, Bytes(9)}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"CAST value of 0 bytes", C, Key(sec, kCast, {{CKA_VALUE, {}}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"CAST3 value length 0, generate", G, Key(sec, kCast3, {{CKA_VALUE_LEN, U32(0)}}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"CAST128 value of 1 byte", C, Key(sec, kCast128, {{CKA_VALUE, Bytes(1)}}), CKR_OK},
        {"CAST128 value of 16 bytes", C, Key(sec, kCast128, {{CKA_VALUE, Bytes(16)}}), CKR_OK},
        {"CAST128 value of 17 bytes", C, Key(sec, kCast128, {{CKA_VALUE, Bytes(17)}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES value length 8, create", C, Key(sec, CKK_DES, {{CKA_VALUE, Bytes(8)}, {CKA_VALUE_LEN, U32(8)}}),
         CKR_OK},
        {"DES value length 16", C, Key(sec, CKK_DES, {{CKA_VALUE, Bytes(8)}, {CKA_VALUE_LEN, U32(16)}}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES2 value length 16", C, Key(sec, CKK_DES2, {{CKA_VALUE, Bytes(16)}, {CKA_VALUE_LEN, U32(16)}}), CKR_OK},
        {"DES2 value length 8", C, Key(sec, CKK_DES2, {{CKA_VALUE, Bytes(16)}, {CKA_VALUE_LEN, U32(8)}}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES3 value length 5", C, Key(sec, CKK_DES3, {{CKA_VALUE, Bytes(24)}, {CKA_VALUE_LEN, U32(5)}}), CKR_OK},
        {"CDMF", C, Key(sec, CKK_CDMF, {{CKA_VALUE, Bytes(8)}}), CKR_OK},
        {"CDMF of 16 bytes", C, Key(sec, CKK_CDMF, {{CKA_VALUE, Bytes(16)}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"IDEA", C, Key(sec, kIdea, {{CKA_VALUE, Bytes(16)}}), CKR_OK},
        {"IDEA value length", C, Key(sec, kIdea, {{CKA_VALUE, Bytes(16)}, {CKA_VALUE_LEN, U32(16)}}),
         CKR_TEMPLATE_INCONSISTENT},
        {"SKIPJACK of 20 bytes", C, Key(sec, kSkipjack, {{CKA_VALUE, Bytes(20)}}), CKR_OK},
        {"SKIPJACK of 16 bytes", C, Key(sec, kSkipjack, {{CKA_VALUE, Bytes(16)}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"BATON of 40 bytes", C, Key(sec, kBaton, {{CKA_VALUE, Bytes(40)}}), CKR_OK},
        {"JUNIPER value length, generate", G, Key(sec, kJuniper, {{CKA_VALUE_LEN, U32(40)}}),
         CKR_TEMPLATE_INCONSISTENT},
        {"AES of 24 bytes", C, Key(sec, kAes, {{CKA_VALUE, Bytes(24)}}), CKR_OK},
        {"AES of 20 bytes", C, Key(sec, kAes, {{CKA_VALUE, Bytes(20)}}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"AES value length 20", C, Key(sec, kAes, {{CKA_VALUE, Bytes(16)}, {CKA_VALUE_LEN, U32(20)}}),
         CKR_TEMPLATE_INCONSISTENT},
        {"AES value length 32, generate", G, Key(sec, kAes, {{CKA_VALUE_LEN, U32(32)}}), CKR_OK},
        {"generic value length 0, generate", G, Key(sec, CKK_GENERIC_SECRET, {{CKA_VALUE_LEN, U32(0)}}), CKR_OK},
        {"generic value, generate", G, Key(sec, CKK_GENERIC_SECRET, {{CKA_VALUE, Bytes(4)}}),
         CKR_ATTRIBUTE_READ_ONLY},
        // Certificates of other types and the classes that cannot be made.
        {"vendor certificate type", C,
         {{CKA_CLASS, U32(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U32(0x80000001u)}, {CKA_VALUE, Bytes(4)}}, CKR_OK},
        {"attribute certificate", C,
         {{CKA_CLASS, U32(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U32(1)}, {CKA_VALUE, Bytes(4)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"domain parameters", C, {{CKA_CLASS, U32(CKO_DOMAIN_PARAMETERS)}, {CKA_PRIME, p64}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"vendor class", C, {{CKA_CLASS, U32(CKO_VENDOR_DEFINED)}}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    // A wrong length is reported even when required parts are missing, as with the lone 136-byte
    // prime. KEA takes a 100-byte prime. RC4 accepts a 256-byte value but not a generate length of
    // 256. DES3 accepts CKA_VALUE_LEN 5, while DES and DES2 need 8 and 16. CKA_VALUE_LEN is
    // inconsistent on IDEA and AES in create and on JUNIPER in generate, but read-only on RC2 in
    // create.
    for (const Case& c : cases) {
        P11Object o;
        EXPECT_EQ(c.rv, BuildObject(Template(c.tmpl), "label", &o, c.mode)) << c.what;
        // None of these inputs has leading zero bytes, so accepted cases keep every value exactly.
        if (c.rv == CKR_OK) {
            for (const T& t : c.tmpl) {
                const P11Attribute* a = o.Find(t.type);
                ASSERT_NE(nullptr, a) << c.what;
                EXPECT_EQ(t.value, a->value) << c.what;
            }
        }
    }
}

TEST(P11ObjectModel, GivesTheOtherKeyTypesTheirDefaults) {
    const std::vector<uint8_t> p64 = Bytes(64), g = {2}, x = Bytes(20);
    struct Case {
        const char* what;
        int mode;
        std::vector<T> tmpl;
        std::vector<T> defaults;  // entries the object then has
        // Types that must not be added: CKA_SUBPRIME on DH keys, CKA_VALUE on the EC public key,
        // and CKA_MODULUS_BITS when the RSA key is created from a modulus.
        std::vector<CK_ATTRIBUTE_TYPE> absent;
    } cases[] = {
        {"DH private", kModeCreate, Key(CKO_PRIVATE_KEY, CKK_DH, {{CKA_PRIME, p64}, {CKA_BASE, g}, {CKA_VALUE, x}}),
         {{CKA_VALUE_BITS, U32(0)}, {CKA_KEY_TYPE, U32(CKK_DH)}, {CKA_SIGN, kTrue}, {CKA_PRIVATE, kFalse},
          {CKA_SENSITIVE, kFalse}, {CKA_EXTRACTABLE, kTrue}, {CKA_LOCAL, kFalse}, {CKA_SUBJECT, {}}},
         {CKA_SUBPRIME}},
        {"DH public", kModeCreate, Key(CKO_PUBLIC_KEY, CKK_DH, {{CKA_PRIME, p64}, {CKA_BASE, g}, {CKA_VALUE, x}}),
         {{CKA_VERIFY, kTrue}, {CKA_ENCRYPT, kFalse}, {CKA_WRAP, kTrue}},
         {CKA_VALUE_BITS, CKA_SUBPRIME}},
        {"DSA public, generate", kModeGenerate,
         Key(CKO_PUBLIC_KEY, CKK_DSA, {{CKA_PRIME, p64}, {CKA_SUBPRIME, x}, {CKA_BASE, g}}),
         {{CKA_VALUE, {}}, {CKA_KEY_TYPE, U32(CKK_DSA)}}, {}},
        {"ECDSA public, generate", kModeGenerate, Key(CKO_PUBLIC_KEY, kEcdsa, {{kEcdsaParams, {6, 1, 1}}}),
         {{kEcPoint, {}}, {CKA_KEY_TYPE, U32(kEcdsa)}}, {CKA_VALUE}},
        {"KEA private", kModeCreate,
         Key(CKO_PRIVATE_KEY, kKea, {{CKA_PRIME, p64}, {CKA_SUBPRIME, x}, {CKA_BASE, g}, {CKA_VALUE, x}}),
         {{CKA_KEY_TYPE, U32(kKea)}, {CKA_NEVER_EXTRACTABLE, kFalse}}, {CKA_MODULUS}},
        {"RSA public, generate", kModeGenerate,
         Key(CKO_PUBLIC_KEY, CKK_RSA, {{CKA_PUBLIC_EXPONENT, {1, 0, 1}}, {CKA_MODULUS_BITS, U32(1024)}}),
         {{CKA_MODULUS, {}}}, {}},
        {"RSA public, create", kModeCreate,
         Key(CKO_PUBLIC_KEY, CKK_RSA, {{CKA_PUBLIC_EXPONENT, {1, 0, 1}}, {CKA_MODULUS, {0xC5}}}), {},
         {CKA_MODULUS_BITS}},
        {"RC4", kModeCreate, Key(CKO_SECRET_KEY, kRc4, {{CKA_VALUE, Bytes(5)}}),
         {{CKA_VALUE_LEN, U32(0)}, {CKA_DECRYPT, kTrue}}, {}},
        {"CAST128, generate", kModeGenerate, Key(CKO_SECRET_KEY, kCast128, {{CKA_VALUE_LEN, U32(16)}}),
         {{CKA_VALUE, {}}}, {}},
        {"SKIPJACK", kModeCreate, Key(CKO_SECRET_KEY, kSkipjack, {{CKA_VALUE, Bytes(20)}}), {},
         {CKA_VALUE_LEN}},
        {"attribute-less vendor certificate", kModeCreate,
         {{CKA_CLASS, U32(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U32(0x80000000u)}}, {{CKA_TOKEN, kFalse}},
         {CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER}},
    };
    // Each case is built in its own mode; defaults lists entries that must then exist with exactly
    // those bytes.
    for (const Case& c : cases) {
        P11Object o;
        ASSERT_EQ(CKR_OK, BuildObject(Template(c.tmpl), "label", &o, c.mode)) << c.what;
        // In generate mode an empty entry appears for the DSA value, the EC point, the RSA modulus
        // and the CAST128 value. In create mode RC4 gets CKA_VALUE_LEN 0 despite a 5-byte value,
        // and the DH private key gets CKA_VALUE_BITS 0 with CKA_SIGN true.
        for (const T& d : c.defaults) {
            const P11Attribute* a = o.Find(d.type);
            ASSERT_NE(nullptr, a) << c.what << " " << std::hex << d.type;
            EXPECT_EQ(d.value, a->value) << c.what << " " << std::hex << d.type;
        }
        for (CK_ATTRIBUTE_TYPE t : c.absent) {
            EXPECT_EQ(nullptr, o.Find(t)) << c.what << " " << std::hex << t;
        }
    }
    // Domain parameters and the values of asymmetric keys lose their
    // leading zero bytes; a secret key's value keeps them.
    P11Object dsa, des;
    std::vector<uint8_t> prime = Bytes(64), value = {0, 0, 7, 8};
    // Only the first byte is zeroed, so the 64-byte prime passes the length rule and is stored as
    // 63 bytes.
    prime[0] = 0;
    ASSERT_EQ(CKR_OK, BuildObject(Template(Key(CKO_PRIVATE_KEY, CKK_DSA, {{CKA_PRIME, prime}, {CKA_SUBPRIME, x},
                                                                          {CKA_BASE, {0, 2}}, {CKA_VALUE, value}})),
                                  "l", &dsa));
    EXPECT_EQ(63u, dsa.Find(CKA_PRIME)->value.size());
    EXPECT_EQ(std::vector<uint8_t>({2}), dsa.Find(CKA_BASE)->value);
    EXPECT_EQ(std::vector<uint8_t>({7, 8}), dsa.Find(CKA_VALUE)->value);
    std::vector<uint8_t> key = {0, 0, 1, 2, 3, 4, 5, 6};
    // The same zeros at the front of a DES value stay, so the 8-byte key keeps its length.
    ASSERT_EQ(CKR_OK, BuildObject(Template(Key(CKO_SECRET_KEY, CKK_DES, {{CKA_VALUE, key}})), "l", &des));
    EXPECT_EQ(key, des.Find(CKA_VALUE)->value);
}

TEST(P11ObjectModel, ChecksAttributesInSetAndCopyMode) {
    P11Object key;
    ASSERT_EQ(CKR_OK, BuildObject(Template({{CKA_CLASS, U32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U32(CKK_DES)},
                                            {CKA_VALUE, std::vector<uint8_t>(8, 1)}}),
                                  "l", &key));
    P11Object data;
    // A data object built from its class alone, used for the label, class, token and
    // foreign-attribute cases.
    ASSERT_EQ(CKR_OK, BuildObject(Template({{CKA_CLASS, U32(CKO_DATA)}}), "l", &data));
    struct Case {
        const char* what;
        const P11Object* object;
        T entry;
        int mode;
        CK_RV rv;
    } cases[] = {
        {"label", &data, {CKA_LABEL, {'x'}}, kModeSet, CKR_OK},
        {"class", &data, {CKA_CLASS, U32(CKO_DATA)}, kModeSet, CKR_ATTRIBUTE_READ_ONLY},
        {"token flag in set mode", &data, {CKA_TOKEN, kTrue}, kModeSet, CKR_ATTRIBUTE_READ_ONLY},
        {"token flag in copy mode", &data, {CKA_TOKEN, kTrue}, kModeCopy, CKR_OK},
        {"key value", &key, {CKA_VALUE, std::vector<uint8_t>(8, 2)}, kModeSet, CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive on", &key, {CKA_SENSITIVE, kTrue}, kModeSet, CKR_OK},
        {"sensitive off", &key, {CKA_SENSITIVE, kFalse}, kModeSet, CKR_ATTRIBUTE_READ_ONLY},
        {"extractable off", &key, {CKA_EXTRACTABLE, kFalse}, kModeSet, CKR_OK},
        {"extractable on", &key, {CKA_EXTRACTABLE, kTrue}, kModeCopy, CKR_ATTRIBUTE_READ_ONLY},
        {"key usage", &key, {CKA_ENCRYPT, kFalse}, kModeSet, CKR_OK},
        {"key type", &key, {CKA_KEY_TYPE, U32(CKK_DES)}, kModeSet, CKR_ATTRIBUTE_READ_ONLY},
        {"unknown to the class", &data, {CKA_MODULUS, {1}}, kModeSet, CKR_TEMPLATE_INCONSISTENT},
        {"vendor attribute", &data, {0x86380001u, {1}}, kModeSet, CKR_OK},
    };
    // Set mode refuses changes to class, key type, key value and CKA_TOKEN, while copy mode allows
    // CKA_TOKEN. CKA_SENSITIVE may only be turned on, and CKA_EXTRACTABLE only off, in copy mode
    // too. Usage flags and labels may change, an attribute foreign to the class is inconsistent,
    // and a vendor attribute passes.
    for (const Case& c : cases) {
        P11Attribute a{c.entry.type, c.entry.value};
        EXPECT_EQ(c.rv, CheckAttribute(*c.object, a, c.mode)) << c.what;
    }
}

TEST(P11ObjectModel, MechanismTableHasItsRowsOnce) {
    for (uint32_t i = 0; i < kP11MechanismCount; ++i) {
        // Looking up each row's type must return that very row, so a type listed twice fails for
        // at least one of its rows.
        EXPECT_EQ(&kP11Mechanisms[i], FindP11Mechanism(kP11Mechanisms[i].type)) << i;
    }
    EXPECT_EQ(nullptr, FindP11Mechanism(CKM_SHA256_RSA_PKCS));
    EXPECT_EQ(nullptr, FindP11Mechanism(CKM_CDMF_ECB));
}

}  // namespace
