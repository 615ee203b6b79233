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

TEST(P11ObjectModel, MechanismTableHasItsRowsOnce) {
    for (uint32_t i = 0; i < kP11MechanismCount; ++i) {
        EXPECT_EQ(&kP11Mechanisms[i], FindP11Mechanism(kP11Mechanisms[i].type)) << i;
    }
    EXPECT_EQ(nullptr, FindP11Mechanism(CKM_SHA256_RSA_PKCS));
    EXPECT_EQ(nullptr, FindP11Mechanism(CKM_CDMF_ECB));
}

}  // namespace
