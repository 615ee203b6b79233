// What the token manager reads of certificates, under Wine: the texts of a
// certificate through crypt32 against OpenSSL's reading of the same bytes,
// the enterprise classification by the subject's first unit, the per-key
// classification table, and a V1.0 certificate object read through Quessar
// over the stand-in token. The certificates are the tests' hierarchy's
// (tests/pki), and a few its intermediate CA issues here for subjects it
// does not hold.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tests/dvtoken/dv_control.h"
#include "tests/legacy/quessar_test_util.h"
#include "tests/pki/test_pki.h"
#include "tools/ostrel/cert_info.h"
#include "tools/ostrel/key_tree_model.h"
#include "tools/ostrel/quessar_linked.h"

namespace {

using Name = std::vector<std::pair<const char*, const char*>>;

// A certificate of the intermediate CA for the subject name given (in its
// order), valid between the two times (seconds since 1970, UTC). The
// subject's key is the CA's own: only the names and dates matter here.
std::vector<uint8_t> Issue(const Name& subject, time_t not_before = time(nullptr) - 86400,
                           time_t not_after = time(nullptr) + 365 * 86400) {
    // Stays empty when a key or certificate fails to load, an allocation fails or signing fails;
    // callers assert it is non-empty, so any of these stops the test. The frees below run on every
    // path.
    std::vector<uint8_t> out;
    EVP_PKEY* key = testpki::LoadKey("issuing.key");
    X509* ca = testpki::LoadCert("issuing.pem");
    X509* x = X509_new();
    X509_NAME* name = X509_NAME_new();
    if (key != nullptr && ca != nullptr && x != nullptr && name != nullptr) {
        for (const auto& entry : subject) {
            // A length of -1 takes the text up to its terminator, and a position of -1 with set 0
            // appends each entry as its own RDN, so the subject keeps the order given. The "Units
            // first" and "Units second" rows depend on that order.
            X509_NAME_add_entry_by_txt(name, entry.first, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(entry.second), -1, -1, 0);
        }
        // X.509 versions count from zero, so 2 makes a version 3 certificate.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 0x3701);
        X509_set_subject_name(x, name);
        // The issuer is the intermediate's own subject, so the issuer text compared in the first
        // test is the intermediate's common name.
        X509_set_issuer_name(x, X509_get_subject_name(ca));
        ASN1_TIME_set(X509_getm_notBefore(x), not_before);
        ASN1_TIME_set(X509_getm_notAfter(x), not_after);
        X509_set_pubkey(x, key);
        // X509_sign returns the signature's size on success and 0 or less on failure, so only a
        // signed certificate is encoded.
        if (X509_sign(x, key, EVP_sha256()) > 0) {
            out = testpki::Der(x);
        }
    }
    X509_NAME_free(name);
    X509_free(x);
    X509_free(ca);
    EVP_PKEY_free(key);
    return out;
}

// With unit "Enterprises" the subject is C=CN, O=XC Test Bank, OU=Enterprises, CN=Ostrel Test
// User; a null unit leaves out the OU entry, so the name has no unit at all.
std::vector<uint8_t> User(const char* unit, const char* cn = "Ostrel Test User") {
    Name n = {{"C", "CN"}, {"O", "XC Test Bank"}};
    if (unit != nullptr) {
        n.push_back({"OU", unit});
    }
    n.push_back({"CN", cn});
    return Issue(n);
}

// The common name as crypt32's narrow functions give it: in the process's
// ANSI code page.
std::string CommonName(X509_NAME* name) {
    // The buffers start zeroed, so a name with no common name yields "". The text goes UTF-8 to
    // UTF-16 to the ANSI code page. The 512-byte result leaves room for two bytes per character in
    // a double-byte code page.
    char utf8[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, utf8, sizeof(utf8));
    wchar_t wide[256] = {};
    char text[512] = {};
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 256);
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof(text), nullptr, nullptr);
    return text;
}

// The subject's DER form, used as CKA_SUBJECT of the token objects; empty when the bytes do not
// parse. With a null output pointer, i2d allocates the encoding, and it is released with
// OPENSSL_free.
std::vector<uint8_t> SubjectDer(const std::vector<uint8_t>& der) {
    std::vector<uint8_t> out;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    unsigned char* name = nullptr;
    int n = x != nullptr ? i2d_X509_NAME(X509_get_subject_name(x), &name) : 0;
    if (n > 0) {
        out.assign(name, name + n);
    }
    OPENSSL_free(name);
    X509_free(x);
    return out;
}

// A fixed short byte sequence that the tests below expect every reader to refuse.
std::vector<uint8_t> Garbage() {
    return {0x30, 0x82, 0x01, 0x00, 0x02, 0x01, 0x01};
}

// The zone's bias is printed so that a date mismatch can be read against the zone the run used.
TEST(OstrelCertInfo, CertificateTextsAgreeWithOpenSsl) {
    TIME_ZONE_INFORMATION zone;
    GetTimeZoneInformation(&zone);
    printf("local time: %ld minutes behind UTC\n", static_cast<long>(zone.Bias));
    // Times half an hour from midnight UTC: any zone but UTC moves one of
    // the two dates to another day.
    const time_t jan1_0030 = 1577838600;   // 2020-01-01 00:30:00 UTC
    const time_t jun30_2330 = 1909092600;  // 2030-06-30 23:30:00 UTC
    struct Row {
        const char* what;
        std::vector<uint8_t> der;
    } rows[] = {
        {"user", User("Enterprises", "Ostrel Texts User")},
        {"edge times", Issue({{"O", "XC Test Bank"}, {"CN", "Midnight User"}}, jan1_0030, jun30_2330)},
        {"expired user of the hierarchy", testpki::ReadFile("user-expired.der")},
        {"two units", testpki::ReadFile("user-enterprise.der")},
        {"Chinese name", testpki::ReadFile("user-personal-zh.der")},
        {"customer", testpki::ReadFile("user-customers.der")},
        {"root", testpki::Der(testpki::LoadCert("root.pem"))},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(r.der.empty());
        const unsigned char* p = r.der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(r.der.size()));
        ASSERT_NE(nullptr, x);
        CertTextRecord t;
        // Filling the record with 0x5A means a field left unwritten or unterminated shows up as a
        // wrong text instead of passing on a lucky zero.
        memset(&t, 0x5A, sizeof(t));
        ASSERT_TRUE(GetCertificateText(r.der.data(), static_cast<uint32_t>(r.der.size()), &t));
        EXPECT_EQ(CommonName(X509_get_subject_name(x)), t.subject);
        EXPECT_EQ(CommonName(X509_get_issuer_name(x)), t.issuer);
        // Both validity dates are compared as local dates, which is why the edge-times row, half
        // an hour from a day boundary, matters.
        EXPECT_EQ(testpki::LocalDate(X509_get0_notBefore(x)), t.valid_from);
        EXPECT_EQ(testpki::LocalDate(X509_get0_notAfter(x)), t.valid_to);
        X509_free(x);
    }
}

TEST(OstrelCertInfo, BytesThatAreNoCertificateGiveNoTexts) {
    std::vector<uint8_t> good = testpki::ReadFile("user-units.der");
    // The first half of a valid certificate, so its outer length claims more bytes than are given.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    std::vector<uint8_t> flipped = good;
    // In DER, 0x30 is the SEQUENCE tag and 0x31 the SET tag, so only the outer tag is wrong.
    flipped[0] = 0x31;
    struct Row {
        const char* what;
        std::vector<uint8_t> der;
    } rows[] = {
        {"empty", {}},
        {"garbage", Garbage()},
        {"cut in half", cut},
        {"not a sequence", flipped},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
    };
    for (const Row& r : rows) {
        CertTextRecord t;
        memset(&t, 0x5A, sizeof(t));
        // A refused input must leave every byte of the record as it was, and this copy is compared
        // after the call.
        CertTextRecord before = t;
        // For the empty row, a null pointer with size 0 is passed, so the reader is checked with
        // no data at all.
        const uint8_t* der = r.der.empty() ? nullptr : r.der.data();
        EXPECT_FALSE(GetCertificateText(der, static_cast<uint32_t>(r.der.size()), &t)) << r.what;
        EXPECT_EQ(0, memcmp(&before, &t, sizeof(t))) << r.what;
        EXPECT_FALSE(IsEnterprisesCert(r.der.data(), static_cast<uint32_t>(r.der.size()))) << r.what;
    }
    // A null record is refused even for a valid certificate.
    EXPECT_FALSE(GetCertificateText(good.data(), static_cast<uint32_t>(good.size()), nullptr));
}

// Only the first unit counts, and only an exact, case-sensitive match of "Enterprises" or "Units":
// lowercase, uppercase, a trailing blank, a second unit or the common name all fail.
TEST(OstrelCertInfo, AnEnterpriseCertificateHasEnterprisesOrUnitsAsItsFirstUnit) {
    struct Row {
        const char* what;
        std::vector<uint8_t> der;
        bool enterprise;
    } rows[] = {
        {"Enterprises, then another unit", testpki::ReadFile("user-enterprise.der"), true},
        {"Units", testpki::ReadFile("user-units.der"), true},
        {"units", testpki::ReadFile("user-units-lower.der"), false},
        {"Users", testpki::ReadFile("user-other-ou.der"), false},
        {"Customers", testpki::ReadFile("user-customers.der"), false},
        {"no unit", testpki::ReadFile("user-personal.der"), false},
        {"ENTERPRISES", User("ENTERPRISES"), false},
        {"Enterprises with a blank", User("Enterprises "), false},
        {"Units second", Issue({{"O", "XC Test Bank"}, {"OU", "Users"}, {"OU", "Units"}, {"CN", "Two"}}), false},
        {"Units first", Issue({{"O", "XC Test Bank"}, {"OU", "Units"}, {"OU", "Users"}, {"CN", "Two"}}), true},
        {"Enterprises as the name", User("Users", "Enterprises"), false},
        {"garbage", Garbage(), false},
    };
    for (const Row& r : rows) {
        // Asserting non-empty makes a failed Issue or a missing file stop the test instead of
        // passing as "not enterprise".
        ASSERT_FALSE(r.der.empty()) << r.what;
        EXPECT_EQ(r.enterprise, IsEnterprisesCert(r.der.data(), static_cast<uint32_t>(r.der.size()))) << r.what;
    }
}

// In the rows, an enterprise certificate sets 2 and any other parsable one sets 1. Unparsable
// bytes add nothing. So v2 with both kinds gives 3, ii with personal plus bad gives 1, and ii_bad
// with bad alone gives 0.
TEST(OstrelCertInfo, TheClassTableKeepsBothKindsPerKeyAndGeneration) {
    std::vector<uint8_t> enterprise = testpki::ReadFile("user-enterprise.der");
    std::vector<uint8_t> personal = testpki::ReadFile("user-personal.der");
    std::vector<uint8_t> bad = Garbage();
    auto add = [](CertClassTable& t, uint32_t key, const std::vector<uint8_t>& der) {
        t.Add(key, der.data(), static_cast<uint32_t>(der.size()));
    };
    // The item data combines a generation with a number. v2 and the unadded KeyItemData(kGenII, 1)
    // share number 1, yet the latter reads 0, so keys are told apart by generation as well.
    const uint32_t v1 = KeyItemData(kGenV1, 0x700);
    const uint32_t v2 = KeyItemData(kGenV2, 1);
    const uint32_t ii = KeyItemData(kGenII, 2);
    const uint32_t ii_bad = KeyItemData(kGenII, 9);
    CertClassTable t;
    add(t, v2, enterprise);
    add(t, v2, personal);
    add(t, ii, personal);
    add(t, ii, bad);
    add(t, v1, enterprise);
    add(t, ii_bad, bad);
    struct Row {
        uint32_t key, flags;
    } rows[] = {{v1, 2}, {v2, 3}, {ii, 1}, {ii_bad, 0}, {KeyItemData(kGenII, 1), 0}};
    for (const Row& r : rows) {
        // HasEnterprise must agree with bit 2 of the flags for every row, including keys never
        // added.
        EXPECT_EQ(r.flags, t.Flags(r.key)) << std::hex << r.key;
        EXPECT_EQ((r.flags & 2) != 0, t.HasEnterprise(r.key)) << std::hex << r.key;
    }

    // 256 keys a generation: the V1.0 table takes 255 more, not a 257th;
    // the other generations' tables are their own.
    for (uint32_t slot = 1; slot <= 256; ++slot) {
        // v1 already holds 0x700, so slots 0x701 to 0x7FF bring the V1.0 table to 256. The last
        // pass, at 0x800, finds no room, so its flags stay 0.
        add(t, KeyItemData(kGenV1, 0x700 + slot), enterprise);
    }
    EXPECT_TRUE(t.HasEnterprise(KeyItemData(kGenV1, 0x700 + 255)));
    EXPECT_EQ(0u, t.Flags(KeyItemData(kGenV1, 0x700 + 256)));
    add(t, v1, personal);  // a recorded key still takes a new kind
    EXPECT_EQ(3u, t.Flags(v1));
    // The II table still has room after the V1.0 table fills, because each generation has its own.
    add(t, KeyItemData(kGenII, 3), enterprise);
    EXPECT_TRUE(t.HasEnterprise(KeyItemData(kGenII, 3)));

    // Clear takes generation constants as a bit mask. The first row empties only V2.0, and the
    // second empties V1.0 and II together.
    struct ClearRow {
        uint32_t mask;
        bool v1_kept, v2_kept, ii_kept;
    } clears[] = {{kGenV2, true, false, true}, {kGenV1 | kGenII, false, false, false}};
    for (const ClearRow& c : clears) {
        t.Clear(c.mask);
        EXPECT_EQ(c.v1_kept, t.Flags(v1) != 0) << c.mask;
        EXPECT_EQ(c.v2_kept, t.Flags(v2) != 0) << c.mask;
        EXPECT_EQ(c.ii_kept, t.Flags(ii) != 0) << c.mask;
    }
    add(t, KeyItemData(kGenV1, 0x700 + 256), personal);  // room again after clearing
    EXPECT_EQ(1u, t.Flags(KeyItemData(kGenV1, 0x700 + 256)));
}

// Quessar over a stand-in token in port 0 (slot 0x700) with two
// certificate objects; the module is linked, as the tool links it.
class ReadCertV1Test : public ::testing::Test {
protected:
    // The store variable is set before the store is created and before C_Initialize, so the linked
    // module finds it. The config file sits in the system directory. Ports 1 to 9 are unplugged so
    // that only port 0's token is present when the module starts.
    static void SetUpTestSuite() {
        s_store = wintest::TempPath("ostrelstore");
        SetEnvironmentVariableA("DVSIM_STORE", s_store.c_str());
        ASSERT_TRUE(dvsim::CreateStore(s_store));
        char dir[MAX_PATH];
        UINT n = GetSystemDirectoryA(dir, MAX_PATH);
        ASSERT_TRUE(n > 0 && n < MAX_PATH);
        s_config = std::string(dir) + "\\dvpkcs11_rvlt.cfg";
        ASSERT_TRUE(cfgtest::PlaceConfigFile(s_config, cfgtest::EncodeConfig(qtest::Config())));
        ASSERT_TRUE(dvsim::InitToken(s_store, 0, "pkcs", ""));
        for (uint32_t port = 1; port < 10; ++port) {
            dvsim::Unplug(s_store, port);
        }
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    }
    static void TearDownTestSuite() {
        // The module is finalized before its config file is deleted.
        C_Finalize(nullptr);
        DeleteFileA(s_config.c_str());
    }
    // Each certificate is created in its own session, logged in as the user, and the session is
    // closed again, so ReadCertV1 works with no session left open. The result is 0 when creation
    // fails, which the test asserts against.
    static CK_OBJECT_HANDLE CreateCert(const char* label, const std::string& id, const std::vector<uint8_t>& der) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, qtest::Pin(qtest::kUserPin), qtest::kPinLength));
        qtest::Tmpl t = {{CKA_CLASS, qtest::U32(CKO_CERTIFICATE)},
                         {CKA_CERTIFICATE_TYPE, qtest::U32(CKC_X_509)},
                         {CKA_TOKEN, {CK_TRUE}},
                         {CKA_LABEL, std::vector<uint8_t>(label, label + strlen(label))},
                         {CKA_ID, std::vector<uint8_t>(id.begin(), id.end())},
                         {CKA_SUBJECT, SubjectDer(der)},
                         {CKA_VALUE, der}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t.data(), t.count(), &o));
        EXPECT_EQ(CKR_OK, C_CloseSession(h));
        return o;
    }
    static constexpr CK_SLOT_ID kSlot = 0x700;
    static std::string s_store;
    static std::string s_config;
};
std::string ReadCertV1Test::s_store;
std::string ReadCertV1Test::s_config;

TEST_F(ReadCertV1Test, ReadsValueContainerAndKeySpecWithinTheCallersBuffer) {
    std::vector<uint8_t> sig = testpki::ReadFile("user-enterprise.der");
    std::vector<uint8_t> exch = testpki::ReadFile("user-other-ou.der");
    ASSERT_FALSE(sig.empty());
    ASSERT_FALSE(exch.empty());
    // In the rows, an id ending in '2' gives key spec 2 and any other ending gives 1.
    CK_OBJECT_HANDLE sig_obj = CreateCert("Ostrel-Container-S", "container-id-2", sig);
    CK_OBJECT_HANDLE exch_obj = CreateCert("Ostrel-Container-E", "container-id-1", exch);
    // An empty id ends in no '2': an exchange pair's. No key spec can be
    // told from an id longer than the 100 bytes read of it.
    CK_OBJECT_HANDLE no_id_obj = CreateCert("Ostrel-Container-N", "", sig);
    CK_OBJECT_HANDLE long_id_obj = CreateCert("Ostrel-Container-L", std::string(100, 'x') + "2", sig);
    ASSERT_NE(0u, sig_obj);
    ASSERT_NE(0u, exch_obj);
    ASSERT_NE(0u, no_id_obj);
    ASSERT_NE(0u, long_id_obj);

    // Bytes past the declared capacity, and past the name size, are filled with 0xA5 and 'Z'. Any
    // write beyond what the caller declared changes them.
    const uint32_t kGuard = 64;
    struct Row {
        const char* what;
        CK_SLOT_ID slot;
        CK_OBJECT_HANDLE object;
        const std::vector<uint8_t>* value;
        uint32_t capacity;  // 0: the value's size, 1: one byte short of it
        // 65 bytes hold the 18-character labels. With 8 the read still succeeds with key spec 2,
        // but the name comes back as "".
        uint32_t name_size;
        CK_RV rv;
        const char* name;
        uint32_t key_spec;
    } rows[] = {
        {"signature", kSlot, sig_obj, &sig, 5120, 65, CKR_OK, "Ostrel-Container-S", 2},
        {"exchange", kSlot, exch_obj, &exch, 5120, 65, CKR_OK, "Ostrel-Container-E", 1},
        {"buffer just large enough", kSlot, exch_obj, &exch, 0, 65, CKR_OK, "Ostrel-Container-E", 1},
        {"name too long for its buffer", kSlot, sig_obj, &sig, 5120, 8, CKR_OK, "", 2},
        {"buffer one byte short", kSlot, sig_obj, &sig, 1, 65, CKR_BUFFER_TOO_SMALL, "", 0},
        {"empty id", kSlot, no_id_obj, &sig, 5120, 65, CKR_OK, "Ostrel-Container-N", 1},
        {"id longer than read", kSlot, long_id_obj, &sig, 5120, 65, CKR_BUFFER_TOO_SMALL, "", 0},
        {"no such object", kSlot, 0x80000077u, &sig, 5120, 65, CKR_OBJECT_HANDLE_INVALID, "", 0},
        {"no such slot", 0x7FF, sig_obj, &sig, 5120, 65, CKR_SLOT_ID_INVALID, "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // For "buffer one byte short", capacity is the value's size minus 1, which gives
        // CKR_BUFFER_TOO_SMALL.
        uint32_t capacity = r.capacity == 0 ? static_cast<uint32_t>(r.value->size())
                            : r.capacity == 1 ? static_cast<uint32_t>(r.value->size()) - 1
                                              : r.capacity;
        std::vector<uint8_t> buffer(capacity + kGuard, 0xA5);
        std::vector<char> name(r.name_size + kGuard, 'Z');
        uint32_t length = capacity;
        uint32_t key_spec = 0;
        EXPECT_EQ(r.rv, ReadCertV1(r.slot, r.object, buffer.data(), &length, name.data(), r.name_size, &key_spec));
        // An expected name of "" requires a terminator in the first byte, so each failing call
        // must empty the name, not leave the 'Z' filler.
        EXPECT_STREQ(r.name, name.data());
        EXPECT_EQ(r.key_spec, key_spec);
        for (uint32_t i = capacity; i < buffer.size(); ++i) {
            ASSERT_EQ(0xA5, buffer[i]) << "byte " << i;
        }
        for (uint32_t i = r.name_size; i < name.size(); ++i) {
            ASSERT_EQ('Z', name[i]) << "name byte " << i;
        }
        if (r.rv == CKR_OK) {
            ASSERT_EQ(r.value->size(), length);
            EXPECT_TRUE(std::equal(r.value->begin(), r.value->end(), buffer.begin()));
        } else {
            // Every failing call sets the length to 0.
            EXPECT_EQ(0u, length);
        }
    }

    // The key spec is optional; bad arguments are refused before the token.
    std::vector<uint8_t> buffer(5120);
    char name[65];
    uint32_t length = 5120;
    // A null key-spec pointer is accepted, and the length still comes back as the certificate's
    // size.
    EXPECT_EQ(CKR_OK, ReadCertV1(kSlot, sig_obj, buffer.data(), &length, name, sizeof(name), nullptr));
    EXPECT_EQ(sig.size(), length);
    // Each null pointer or zero name size is refused with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, ReadCertV1(kSlot, sig_obj, nullptr, &length, name, sizeof(name), nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, ReadCertV1(kSlot, sig_obj, buffer.data(), nullptr, name, sizeof(name), nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, ReadCertV1(kSlot, sig_obj, buffer.data(), &length, nullptr, 65, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, ReadCertV1(kSlot, sig_obj, buffer.data(), &length, name, 0, nullptr));

    // What was read is the certificate the tree shows.
    length = 5120;
    ASSERT_EQ(CKR_OK, ReadCertV1(kSlot, sig_obj, buffer.data(), &length, name, sizeof(name), nullptr));
    CertTextRecord t;
    ASSERT_TRUE(GetCertificateText(buffer.data(), length, &t));
    // "Enterprise User" is the common name of user-enterprise.der, the bytes stored as sig_obj.
    EXPECT_STREQ("Enterprise User", t.subject);
    EXPECT_TRUE(IsEnterprisesCert(buffer.data(), length));
}

}  // namespace
