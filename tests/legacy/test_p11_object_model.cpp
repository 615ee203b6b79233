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

TEST(P11ObjectModel, ParsesRecordsWithinTheirBounds) {
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        bool ok;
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
    for (const Case& c : cases) {
        P11Object o;
        EXPECT_EQ(c.want, CopyTemplate(&c.a, 1, &o)) << c.what;
    }
    P11Object o;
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
    for (const Case& c : cases) {
        EXPECT_EQ(c.match, MatchesTemplate(o, &c.a, 1)) << std::hex << c.a.type << " " << c.a.ulValueLen;
    }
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
    for (const Case& c : cases) {
        P11Object p = pubT, q = priT;
        uint8_t bytes[4] = {static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.value >> 8),
                            static_cast<uint8_t>(c.value >> 16), static_cast<uint8_t>(c.value >> 24)};
        (c.toPublic ? p : q).Set(c.type, bytes, c.length);
        EXPECT_EQ(c.want, BuildRsaKeyPairObjects(p, q, "x", &pub, &pri)) << c.what;
    }
    P11Object noExponent;
    noExponent.SetUlong(CKA_MODULUS_BITS, 1024);
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, BuildRsaKeyPairObjects(noExponent, priT, "x", &pub, &pri));
}

TEST(P11ObjectModel, PadsPkcs1Type1AndKnowsTheDigestInfos) {
    std::vector<uint8_t> block;
    uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(PadPkcs1Type1(data, 3, 16, &block));
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xAA, 0xBB,
                                    0xCC}),
              block);
    uint8_t five[5] = {};
    EXPECT_TRUE(PadPkcs1Type1(five, 5, 16, &block));
    std::vector<uint8_t> big(6);
    EXPECT_FALSE(PadPkcs1Type1(big.data(), 6, 16, &block));
    const uint8_t* prefix = nullptr;
    size_t n = 0;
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
std::vector<uint8_t> U32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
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
    const std::vector<uint8_t> der(40, 0x30);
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
        {"DSA key", {{CKA_CLASS, U32(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, U32(CKK_DSA)}}, CKR_ATTRIBUTE_VALUE_INVALID},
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
    for (const Case& c : cases) {
        P11Object o;
        EXPECT_EQ(c.rv, BuildObject(Template(c.tmpl), "label", &o)) << c.what;
        if (c.rv == CKR_OK) {
            for (const T& t : c.tmpl) {
                const P11Attribute* a = o.Find(t.type);
                ASSERT_NE(nullptr, a) << c.what;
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
    EXPECT_EQ(std::vector<uint8_t>({0xC5, 1}), pub.Find(CKA_MODULUS)->value);
    EXPECT_TRUE(pub.IsTrue(CKA_VERIFY));
}

TEST(P11ObjectModel, ChecksAttributesInSetAndCopyMode) {
    P11Object key;
    ASSERT_EQ(CKR_OK, BuildObject(Template({{CKA_CLASS, U32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U32(CKK_DES)},
                                            {CKA_VALUE, std::vector<uint8_t>(8, 1)}}),
                                  "l", &key));
    P11Object data;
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
    for (const Case& c : cases) {
        P11Attribute a{c.entry.type, c.entry.value};
        EXPECT_EQ(c.rv, CheckAttribute(*c.object, a, c.mode)) << c.what;
    }
}

TEST(P11ObjectModel, MechanismTableHasItsRowsOnce) {
    for (uint32_t i = 0; i < kP11MechanismCount; ++i) {
        EXPECT_EQ(&kP11Mechanisms[i], FindP11Mechanism(kP11Mechanisms[i].type)) << i;
    }
    EXPECT_EQ(nullptr, FindP11Mechanism(CKM_SHA256_RSA_PKCS));
    EXPECT_EQ(nullptr, FindP11Mechanism(CKM_CDMF_ECB));
}

}  // namespace
