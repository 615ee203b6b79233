// The registrar's registration passes in this process, over the stand-ins:
// V1.0 tokens of the token API stand-in through Quessar (linked, as the
// registrar links it), V2.0 keys of the V2.0 stand-in (its store laid out
// directly). Every row is checked by reading the current user's "MY" store
// back through crypt32, and by the hooks the passes call.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "legacy/p11/pkcs11.h"
#include "tests/dvcsp/dvcsp_store.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/legacy/quessar_test_util.h"
#include "tests/pki/test_pki.h"
#include "tests/tools/store_entries.h"
#include "tools/common/cert_registration.h"
#include "tools/common/dvcsp_api.h"
#include "tools/seltra/passes.h"

extern "C" {
#define SELTRA_TEST_LINKED(name, args) CK_RV CK_CALL name args;
CK_EACH_FUNCTION(SELTRA_TEST_LINKED)
#undef SELTRA_TEST_LINKED
}

namespace {

using storetest::StoreEntry;

const char kV1[] = SELTRA_V1_PROVIDER_NAME;
const char kV2[] = DVCSP_PROVIDER_NAME;
const char kSerial0[] = "SELTRAV1TOKEN000";
const char kSerial1[] = "SELTRAV1TOKEN001";

// What the passes told, one line a call: "more V1.0 c1 e0", "fewer V2.0".
class Recorder : public PassHooks {
public:
    void MoreKeys(RegistrarGeneration g, uint32_t customers, uint32_t enterprises) override {
        calls.push_back("more " + Name(g) + " c" + std::to_string(customers) + " e" + std::to_string(enterprises));
    }
    void FewerKeys(RegistrarGeneration g) override { calls.push_back("fewer " + Name(g)); }
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    std::vector<std::string> calls;

private:
    static std::string Name(RegistrarGeneration g) { return g == kRegV1 ? "V1.0" : g == kRegV2 ? "V2.0" : "II"; }
};

std::vector<StoreEntry> Entries(const char* provider) {
    std::vector<StoreEntry> all;
    EXPECT_TRUE(storetest::ReadMyStore(&all));
    return storetest::EntriesOf(all, provider);
}

std::vector<std::string> Lines(const std::vector<StoreEntry>& entries) { return storetest::EntryLines(entries); }

std::vector<uint8_t> Cert(const char* file) {
    std::vector<uint8_t> der = testpki::ReadFile(file);
    EXPECT_FALSE(der.empty()) << file;
    return der;
}

std::vector<uint8_t> SubjectDer(const std::vector<uint8_t>& der) {
    std::vector<uint8_t> out;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    unsigned char* name = nullptr;
    const int n = x != nullptr ? i2d_X509_NAME(X509_get_subject_name(x), &name) : 0;
    if (n > 0) {
        out.assign(name, name + n);
    }
    OPENSSL_free(name);
    X509_free(x);
    return out;
}

// A certificate of the intermediate CA larger than the V1.0 pass reads
// (a long comment extension), yet one the store would take.
std::vector<uint8_t> Oversized() {
    std::vector<uint8_t> out;
    EVP_PKEY* key = testpki::LoadKey("issuing.key");
    X509* ca = testpki::LoadCert("issuing.pem");
    X509* x = X509_new();
    X509_NAME* name = X509_NAME_new();
    const std::string comment(RegistrarPasses::kV1CertBuffer + 500, 'x');
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
    if (key != nullptr && ca != nullptr && x != nullptr && name != nullptr && ext != nullptr) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Oversized User"),
                                   -1, -1, 0);
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 0x5E17);
        X509_set_subject_name(x, name);
        X509_set_issuer_name(x, X509_get_subject_name(ca));
        X509_gmtime_adj(X509_getm_notBefore(x), -86400);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_add_ext(x, ext, -1);
        if (X509_sign(x, key, EVP_sha256()) > 0) {
            out = testpki::Der(x);
        }
    }
    X509_EXTENSION_free(ext);
    X509_NAME_free(name);
    X509_free(x);
    X509_free(ca);
    EVP_PKEY_free(key);
    return out;
}

// ---- V1.0 ----

// The session of the token with serial, logged in as the user; 0 when not
// found.
class UserSession {
public:
    explicit UserSession(const std::string& serial) {
        CK_SLOT_ID slots[16];
        CK_ULONG n = 16;
        if (C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) {
            return;
        }
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO info;
            if (C_GetTokenInfo(slots[i], &info) == CKR_OK &&
                std::string(reinterpret_cast<char*>(info.serialNumber), 16) == serial &&
                C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK) {
                EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, qtest::Pin(qtest::kUserPin), qtest::kPinLength));
                return;
            }
        }
    }
    ~UserSession() {
        if (h != 0) {
            C_Logout(h);
            C_CloseSession(h);
        }
    }
    CK_SESSION_HANDLE h = 0;
};

// Writes a certificate object (label = container) on the token, and, when
// exchange_key is 1 or 0, an RSA public key object of its modulus with
// CKA_ENCRYPT TRUE or FALSE; the certificate object's handle.
CK_OBJECT_HANDLE WriteV1(const std::string& serial, const std::string& label, const std::vector<uint8_t>& der,
                         int exchange_key = -1, const std::vector<uint8_t>& modulus_of = {}) {
    UserSession s(serial);
    EXPECT_NE(0u, s.h) << serial;
    if (s.h == 0) {
        return 0;
    }
    std::string id = label + "2";
    qtest::Tmpl t = {{CKA_CLASS, qtest::U32(CKO_CERTIFICATE)},
                     {CKA_CERTIFICATE_TYPE, qtest::U32(CKC_X_509)},
                     {CKA_TOKEN, {CK_TRUE}},
                     {CKA_LABEL, std::vector<uint8_t>(label.begin(), label.end())},
                     {CKA_ID, std::vector<uint8_t>(id.begin(), id.end())},
                     {CKA_SUBJECT, SubjectDer(der)},
                     {CKA_VALUE, der}};
    CK_OBJECT_HANDLE cert = 0;
    EXPECT_EQ(CKR_OK, C_CreateObject(s.h, t.data(), t.count(), &cert)) << label;
    if (exchange_key >= 0) {
        qtest::Tmpl k = {{CKA_CLASS, qtest::U32(CKO_PUBLIC_KEY)},
                         {CKA_KEY_TYPE, qtest::U32(CKK_RSA)},
                         {CKA_TOKEN, {CK_TRUE}},
                         {CKA_LABEL, std::vector<uint8_t>(label.begin(), label.end())},
                         {CKA_MODULUS, testpki::RsaModulus(modulus_of.empty() ? der : modulus_of)},
                         {CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01}},
                         {CKA_ENCRYPT, {static_cast<uint8_t>(exchange_key)}}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(s.h, k.data(), k.count(), &key)) << label;
    }
    return cert;
}

void DestroyV1(const std::string& serial, CK_OBJECT_HANDLE object) {
    UserSession s(serial);
    ASSERT_NE(0u, s.h);
    EXPECT_EQ(CKR_OK, C_DestroyObject(s.h, object));
}

// Waits (bounded) until Quessar lists n present tokens.
bool V1Present(CK_ULONG n) {
    const DWORD start = GetTickCount();
    for (;;) {
        CK_ULONG count = 0;
        if (C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count == n) {
            return true;
        }
        if (GetTickCount() - start > 10000) {
            return false;
        }
        Sleep(20);
    }
}

class SeltraPasses : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_v1_store = wintest::TempPath("seltra_v1_" + std::to_string(GetCurrentProcessId()));
        s_v2_store = wintest::TempPath("seltra_v2_" + std::to_string(GetCurrentProcessId()));
        SetEnvironmentVariableA("DVSIM_STORE", s_v1_store.c_str());
        SetEnvironmentVariableA(DVCSP_STORE_ENV, s_v2_store.c_str());
        ASSERT_TRUE(dvsim::CreateStore(s_v1_store));
        ASSERT_TRUE(dvcsp::CreateStore(s_v2_store));
        char dir[MAX_PATH];
        UINT n = GetSystemDirectoryA(dir, MAX_PATH);
        ASSERT_TRUE(n > 0 && n < MAX_PATH);
        s_config = std::string(dir) + "\\dvpkcs11_rvlt.cfg";
        ASSERT_TRUE(cfgtest::PlaceConfigFile(s_config, cfgtest::EncodeConfig(qtest::Config())));
        ASSERT_TRUE(dvsim::InitToken(s_v1_store, 0, "pkcs", kSerial0));
        ASSERT_TRUE(dvsim::InitToken(s_v1_store, 1, "pkcs", kSerial1));
        for (uint32_t port = 2; port < 10; ++port) {
            dvsim::Unplug(s_v1_store, port);
        }
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    }
    static void TearDownTestSuite() {
        C_Finalize(nullptr);
        DeleteFileA(s_config.c_str());
        RemoveRegistrarRegistrations();
    }
    // Both V1.0 tokens laid out anew (no objects), token 1 unplugged; no
    // V2.0 key; no registration of the three providers.
    void SetUp() override {
        ASSERT_EQ(0u, RemoveRegistrarRegistrations());
        // Quessar sees each token leave before it is laid out again, so
        // that it reads the new one afresh.
        ASSERT_TRUE(dvsim::Unplug(s_v1_store, 0));
        ASSERT_TRUE(dvsim::Unplug(s_v1_store, 1));
        ASSERT_TRUE(V1Present(0));
        ASSERT_TRUE(dvsim::InitToken(s_v1_store, 1, "pkcs", kSerial1));
        ASSERT_TRUE(dvsim::Unplug(s_v1_store, 1));
        ASSERT_TRUE(dvsim::InitToken(s_v1_store, 0, "pkcs", kSerial0));
        ASSERT_TRUE(V1Present(1));
        for (uint32_t slot = 1; slot <= DVCSP_SLOT_COUNT; ++slot) {
            dvcsp::Unplug(s_v2_store, slot);
        }
        ASSERT_TRUE(dvcsp::SetExtraReaders(s_v2_store, 0));
    }
    // The token's user PIN marked issued or changed while it is out, as
    // Quessar reads the token's header when the token arrives.
    static bool Replug(uint32_t port, bool pin_issued) {
        return dvsim::Unplug(s_v1_store, port) && V1Present(0) &&
               dvsim::SetHeaderLabel(s_v1_store, port, "Seltra", pin_issued) && dvsim::Plug(s_v1_store, port) &&
               V1Present(1);
    }
    static std::string s_v1_store, s_v2_store, s_config;
};
std::string SeltraPasses::s_v1_store;
std::string SeltraPasses::s_v2_store;
std::string SeltraPasses::s_config;

TEST_F(SeltraPasses, V1KeyOnItsIssuedPinGetsNothingUntilTheFirstChange) {
    WriteV1(kSerial0, "seltra-issued", Cert("user-enterprise.der"));
    ASSERT_TRUE(Replug(0, true));
    Recorder hooks;
    RegistrarPasses passes(&hooks);
    ASSERT_EQ(0u, passes.RunV1Pass());
    EXPECT_TRUE(Entries(kV1).empty());
    EXPECT_EQ(1u, passes.Count(kRegV1).keys);
    // Counted, but nothing registered: no flag.
    EXPECT_EQ(std::vector<std::string>{"more V1.0 c0 e0"}, hooks.Take());

    ASSERT_TRUE(Replug(0, false));
    ASSERT_EQ(0u, passes.RunV1Pass());
    EXPECT_EQ(std::vector<std::string>{"seltra-issued 2 Enterprise User"}, Lines(Entries(kV1)));
    EXPECT_EQ(1u, passes.Count(kRegV1).enterprises);  // kept until the count changes
    EXPECT_TRUE(hooks.Take().empty());
}

TEST_F(SeltraPasses, V1KeySpecComesFromAPublicKeyOfTheModulusThatMayEncrypt) {
    // One container with an exchange and a signature certificate, and
    // certificates whose public key objects do not make them exchange ones.
    WriteV1(kSerial0, "seltra-pair", Cert("user-enterprise.der"), 1);
    WriteV1(kSerial0, "seltra-pair", Cert("user-customers.der"));
    WriteV1(kSerial0, "seltra-no-encrypt", Cert("user-units.der"), 0);
    WriteV1(kSerial0, "seltra-other-modulus", Cert("user-other-ou.der"), 1, Cert("user-personal.der"));
    // Values that are no certificate to register: one longer than the
    // pass reads, and one that is no certificate at all.
    const std::vector<uint8_t> oversized = Oversized();
    ASSERT_GT(oversized.size(), RegistrarPasses::kV1CertBuffer);
    ASSERT_TRUE(IsWholeCertificate(oversized.data(), static_cast<uint32_t>(oversized.size())));
    WriteV1(kSerial0, "seltra-oversized", oversized);
    WriteV1(kSerial0, "seltra-malformed", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02});
    Recorder hooks;
    RegistrarPasses passes(&hooks);
    ASSERT_EQ(0u, passes.RunV1Pass());
    const std::vector<std::string> expected = {
        "seltra-no-encrypt 2 Units User",
        "seltra-other-modulus 2 Other Unit User",
        "seltra-pair 1 Enterprise User",
        "seltra-pair 2 Customer User",
    };
    EXPECT_EQ(expected, Lines(Entries(kV1)));
    EXPECT_EQ(std::vector<std::string>{"more V1.0 c1 e1"}, hooks.Take());
    // The flags go with the change of count.
    EXPECT_EQ(0u, passes.Count(kRegV1).customers);
    EXPECT_EQ(0u, passes.LastStoreError(kRegV1));

    // Nothing new: the store is left as it is.
    ASSERT_EQ(0u, passes.RunV1Pass());
    EXPECT_EQ(expected, Lines(Entries(kV1)));
    EXPECT_TRUE(hooks.Take().empty());
}

TEST_F(SeltraPasses, V1CertificateRenewedIntoItsContainerIsRegisteredAgain) {
    const std::vector<uint8_t> old_cert = Cert("user-units.der");
    CK_OBJECT_HANDLE old_object = WriteV1(kSerial0, "seltra-renewed", old_cert);
    RegistrarPasses passes(nullptr);
    ASSERT_EQ(0u, passes.RunV1Pass());
    EXPECT_EQ(std::vector<std::string>{"seltra-renewed 2 Units User"}, Lines(Entries(kV1)));

    DestroyV1(kSerial0, old_object);
    WriteV1(kSerial0, "seltra-renewed", Cert("user-other-ou.der"));
    ASSERT_EQ(0u, passes.RunV1Pass());
    EXPECT_EQ(std::vector<std::string>{"seltra-renewed 2 Other Unit User"}, Lines(Entries(kV1)));
}

TEST_F(SeltraPasses, V1KeyRemovedTakesItsEntriesAndAllRemovedLeaveNone) {
    ASSERT_TRUE(dvsim::Plug(s_v1_store, 1));
    ASSERT_TRUE(V1Present(2));
    WriteV1(kSerial0, "seltra-key0", Cert("user-units.der"));
    WriteV1(kSerial1, "seltra-key1", Cert("user-customers.der"), 1);
    Recorder hooks;
    RegistrarPasses passes(&hooks);
    ASSERT_EQ(0u, passes.RunV1Pass());
    EXPECT_EQ((std::vector<std::string>{"seltra-key0 2 Units User", "seltra-key1 1 Customer User"}),
              Lines(Entries(kV1)));
    // "Units" is an enterprise's unit, "Customers" a bank customer's.
    EXPECT_EQ(std::vector<std::string>{"more V1.0 c1 e1"}, hooks.Take());

    struct Row {
        uint32_t port;
        CK_ULONG left;
        std::vector<std::string> entries;
    } rows[] = {
        {1, 1, {"seltra-key0 2 Units User"}},
        {0, 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.port);
        ASSERT_TRUE(dvsim::Unplug(s_v1_store, r.port));
        ASSERT_TRUE(V1Present(r.left));
        ASSERT_EQ(0u, passes.RunV1Pass());
        EXPECT_EQ(r.entries, Lines(Entries(kV1)));
        EXPECT_EQ(r.left, passes.Count(kRegV1).keys);
        EXPECT_EQ(std::vector<std::string>{"fewer V1.0"}, hooks.Take());
    }
}

TEST_F(SeltraPasses, V1SameLabelOnTwoKeysIsRegisteredForBothAndKeptForTheOneLeft) {
    ASSERT_TRUE(dvsim::Plug(s_v1_store, 1));
    ASSERT_TRUE(V1Present(2));
    WriteV1(kSerial0, "seltra-same", Cert("user-units.der"));
    WriteV1(kSerial1, "seltra-same", Cert("user-other-ou.der"));
    RegistrarPasses passes(nullptr);
    ASSERT_EQ(0u, passes.RunV1Pass());
    EXPECT_EQ((std::vector<std::string>{"seltra-same 2 Other Unit User", "seltra-same 2 Units User"}),
              Lines(Entries(kV1)));
    // The store can only delete a label's entries together: the key left
    // has its certificate registered again.
    ASSERT_TRUE(dvsim::Unplug(s_v1_store, 1));
    ASSERT_TRUE(V1Present(1));
    ASSERT_EQ(0u, passes.RunV1Pass());
    EXPECT_EQ(std::vector<std::string>{"seltra-same 2 Units User"}, Lines(Entries(kV1)));
}

// ---- V2.0 ----

TEST_F(SeltraPasses, V2KeysAreCountedAndOnlyInitialisedOnesRegistered) {
    struct Key {
        uint32_t slot;
        uint32_t flags;
        const char* container;
        const char* exchange;
        const char* signature;
    } keys[] = {
        {1, DVCSP_TOKEN_INITIALIZED, "seltra-v2-both", "user-enterprise.der", "user-customers.der"},
        {2, 0, "seltra-v2-blank", "user-units.der", "user-units.der"},
        {3, DVCSP_TOKEN_INITIALIZED | DVCSP_TOKEN_PIN_TO_BE_CHANGED, "seltra-v2-issued", "", "user-units.der"},
        {4, DVCSP_TOKEN_INITIALIZED, "seltra-v2-sig", "", "user-other-ou.der"},
    };
    for (const Key& k : keys) {
        ASSERT_TRUE(dvcsp::SetKey(s_v2_store, k.slot, "SELTRAV2KEY" + std::to_string(k.slot), "V2", k.flags));
        ASSERT_TRUE(dvcsp::SetContainer(s_v2_store, k.slot, 0, k.container,
                                        k.exchange[0] != 0 ? Cert(k.exchange) : std::vector<uint8_t>(),
                                        k.signature[0] != 0 ? Cert(k.signature) : std::vector<uint8_t>()));
    }
    // The last position of a key too: each container's certificates are
    // read at the record's place in the array (the library's byte 64 is
    // another number), so each is registered under its own name.
    ASSERT_TRUE(dvcsp::SetContainer(s_v2_store, 4, 7, "seltra-v2-last", Cert("user-personal.der"), {}));
    Recorder hooks;
    RegistrarPasses passes(&hooks);
    ASSERT_EQ(0u, passes.RunV2Pass());
    const std::vector<std::string> expected = {
        "seltra-v2-both 1 Enterprise User",
        "seltra-v2-both 2 Customer User",
        "seltra-v2-last 1 Personal User",
        "seltra-v2-sig 2 Other Unit User",
    };
    EXPECT_EQ(expected, Lines(Entries(kV2)));
    EXPECT_EQ(4u, passes.Count(kRegV2).keys);
    // Each new container is classified by its first certificate: the
    // enterprise one of "seltra-v2-both" sets the flag, and the containers
    // after it take nothing back.
    EXPECT_EQ(std::vector<std::string>{"more V2.0 c0 e1"}, hooks.Take());
    EXPECT_EQ(0u, passes.Count(kRegV2).enterprises) << "cleared at the end of the pass";

    // A failing call ends the pass: its result, the count kept.
    ASSERT_TRUE(dvcsp::SetFault(s_v2_store, 4, 8, DVCSP_RC_NO_KEY));
    ASSERT_TRUE(dvcsp::Unplug(s_v2_store, 1));
    EXPECT_EQ(DVCSP_RC_NO_KEY, passes.RunV2Pass());
    EXPECT_EQ(4u, passes.Count(kRegV2).keys);
    EXPECT_TRUE(hooks.Take().empty());

    // The next pass counts the key gone and drops its entries.
    ASSERT_EQ(0u, passes.RunV2Pass());
    EXPECT_EQ((std::vector<std::string>{"seltra-v2-last 1 Personal User", "seltra-v2-sig 2 Other Unit User"}),
              Lines(Entries(kV2)));
    EXPECT_EQ(3u, passes.Count(kRegV2).keys);
    EXPECT_EQ(std::vector<std::string>{"fewer V2.0"}, hooks.Take());
}

// The container counts the library gives are bound by the room of the
// buffer the library is told: a key whose count grew from 4 at the query
// to 70 with the array has its first 4 records read (a container at a
// later position is not registered); the buffer then grows for a key of 8
// records and for one of 9.
TEST_F(SeltraPasses, V2ContainerCountsAreBoundByTheRoomTheLibraryIsTold) {
    struct Key {
        uint32_t slot;
        uint32_t listed, filled;  // entry 9's counts (0: the default)
        uint32_t index;
        const char* container;
        const char* exchange;
    } keys[] = {
        {1, 4, 70, 1, "seltra-rows-grew", "user-units.der"},
        {2, 0, 0, 7, "seltra-rows-8", "user-personal.der"},
        {3, 9, 9, 6, "seltra-rows-9", "user-customers.der"},
    };
    for (const Key& k : keys) {
        ASSERT_TRUE(dvcsp::SetKey(s_v2_store, k.slot, "SELTRAROWS" + std::to_string(k.slot), "V2",
                                  DVCSP_TOKEN_INITIALIZED));
        ASSERT_TRUE(dvcsp::SetContainer(s_v2_store, k.slot, k.index, k.container, Cert(k.exchange), {}));
        ASSERT_TRUE(dvcsp::SetRows(s_v2_store, k.slot, k.listed, k.filled));
    }
    ASSERT_TRUE(dvcsp::SetContainer(s_v2_store, 1, 5, "seltra-rows-beyond", Cert("user-other-ou.der"), {}));
    RegistrarPasses passes(nullptr);
    ASSERT_EQ(0u, passes.RunV2Pass());
    EXPECT_EQ((std::vector<std::string>{"seltra-rows-8 1 Personal User", "seltra-rows-9 1 Customer User",
                                        "seltra-rows-grew 1 Units User"}),
              Lines(Entries(kV2)));
    EXPECT_EQ(3u, passes.Count(kRegV2).keys);
}

// A key listing more containers than the registrar's room (70, which the
// library will not write into less) is counted and its containers left
// out, and the key after it is registered. The same with more slots listed
// than the registrar follows (40 readers without a key after the plugged
// slots): the plugged keys are registered.
TEST_F(SeltraPasses, V2KeyOrSlotListBeyondTheRoomLeavesTheOtherKeysRegistered) {
    ASSERT_TRUE(dvcsp::SetKey(s_v2_store, 1, "SELTRAOVER1", "V2", DVCSP_TOKEN_INITIALIZED));
    ASSERT_TRUE(dvcsp::SetContainer(s_v2_store, 1, 0, "seltra-over-70", Cert("user-units.der"), {}));
    ASSERT_TRUE(dvcsp::SetRows(s_v2_store, 1, 70, 70));
    ASSERT_TRUE(dvcsp::SetKey(s_v2_store, 2, "SELTRAOVER2", "V2", DVCSP_TOKEN_INITIALIZED));
    ASSERT_TRUE(dvcsp::SetContainer(s_v2_store, 2, 0, "seltra-over-next", Cert("user-personal.der"), {}));
    const std::vector<std::string> expected = {"seltra-over-next 1 Personal User"};
    RegistrarPasses passes(nullptr);
    EXPECT_EQ(0u, passes.RunV2Pass());
    EXPECT_EQ(expected, Lines(Entries(kV2)));
    EXPECT_EQ(2u, passes.Count(kRegV2).keys);

    ASSERT_TRUE(dvcsp::SetExtraReaders(s_v2_store, 40));
    EXPECT_EQ(0u, passes.RunV2Pass());
    EXPECT_EQ(expected, Lines(Entries(kV2)));
    EXPECT_EQ(2u, passes.Count(kRegV2).keys);
}

// A certificate whose length the library gives and whose read then gives
// 0 bytes is left out as one of length 0, with no store error; the other
// pair of its container is registered.
TEST_F(SeltraPasses, V2CertificateReadAsNoBytesIsLeftOut) {
    ASSERT_TRUE(dvcsp::SetKey(s_v2_store, 1, "SELTRAEMPTY", "V2", DVCSP_TOKEN_INITIALIZED));
    ASSERT_TRUE(
        dvcsp::SetContainer(s_v2_store, 1, 0, "seltra-empty", Cert("user-units.der"), Cert("user-personal.der")));
    ASSERT_TRUE(dvcsp::SetEmptyRead(s_v2_store, 1));
    RegistrarPasses passes(nullptr);
    EXPECT_EQ(0u, passes.RunV2Pass());
    EXPECT_EQ(std::vector<std::string>{"seltra-empty 2 Personal User"}, Lines(Entries(kV2)));
    EXPECT_EQ(0u, passes.LastStoreError(kRegV2));
}

// ---- Threads ----

// Counts the hooks' calls from any thread.
class CountingHooks : public PassHooks {
public:
    void MoreKeys(RegistrarGeneration g, uint32_t, uint32_t) override { InterlockedIncrement(&more[g]); }
    void FewerKeys(RegistrarGeneration g) override { InterlockedIncrement(&fewer[g]); }
    volatile LONG more[kRegGenerations] = {};
    volatile LONG fewer[kRegGenerations] = {};
};

struct PassThread {
    RegistrarPasses* passes;
    RegistrarGeneration generation;
    uint32_t failures;
};

DWORD WINAPI RunPasses(LPVOID arg) {
    PassThread* t = static_cast<PassThread*>(arg);
    for (int i = 0; i < 5; ++i) {
        const uint32_t rc = t->generation == kRegV1 ? t->passes->RunV1Pass() : t->passes->RunV2Pass();
        if (rc != 0) {
            ++t->failures;
        }
    }
    return 0;
}

TEST_F(SeltraPasses, PassesFromSeveralThreadsAtOnceLeaveTheStoreInStep) {
    WriteV1(kSerial0, "seltra-threads-v1", Cert("user-units.der"), 1);
    ASSERT_TRUE(dvcsp::SetKey(s_v2_store, 1, "SELTRAV2KEY1", "V2", DVCSP_TOKEN_INITIALIZED));
    ASSERT_TRUE(dvcsp::SetContainer(s_v2_store, 1, 0, "seltra-threads-v2", {}, Cert("user-customers.der")));
    CountingHooks hooks;
    RegistrarPasses passes(&hooks);
    // Two threads a generation: the passes of one generation take turns,
    // those of the two generations run side by side.
    PassThread work[] = {{&passes, kRegV1, 0}, {&passes, kRegV2, 0}, {&passes, kRegV1, 0}, {&passes, kRegV2, 0}};
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i) {
        threads[i] = CreateThread(nullptr, 0, RunPasses, &work[i], 0, nullptr);
        ASSERT_NE(nullptr, threads[i]);
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 60000));
    for (HANDLE h : threads) {
        CloseHandle(h);
    }
    for (const PassThread& w : work) {
        EXPECT_EQ(0u, w.failures) << w.generation;
    }
    EXPECT_EQ(std::vector<std::string>{"seltra-threads-v1 1 Units User"}, Lines(Entries(kV1)));
    EXPECT_EQ(std::vector<std::string>{"seltra-threads-v2 2 Customer User"}, Lines(Entries(kV2)));
    // Each generation went from no key to one, once.
    EXPECT_EQ(1, hooks.more[kRegV1]);
    EXPECT_EQ(1, hooks.more[kRegV2]);
    EXPECT_EQ(0, hooks.fewer[kRegV1]);
    EXPECT_EQ(0, hooks.fewer[kRegV2]);
}

// ---- Entries of other software ----

TEST_F(SeltraPasses, EntriesOfOtherSoftwareSurviveStartPassesAndExit) {
    const std::vector<uint8_t> other = Cert("user-personal.der");
    const std::vector<uint8_t> nameless = Cert("user-units-lower.der");
    ASSERT_TRUE(storetest::AddForeignEntry(other, L"Microsoft Base Cryptographic Provider v1.0", L"seltra-shared"));
    ASSERT_TRUE(storetest::AddForeignEntry(nameless, nullptr, L"seltra-shared"));
    WriteV1(kSerial0, "seltra-shared", Cert("user-units.der"));
    ASSERT_TRUE(dvcsp::SetKey(s_v2_store, 1, "SELTRAV2KEY1", "V2", DVCSP_TOKEN_INITIALIZED));
    ASSERT_TRUE(dvcsp::SetContainer(s_v2_store, 1, 0, "seltra-shared", {}, Cert("user-customers.der")));

    EXPECT_EQ(0u, RemoveRegistrarRegistrations());
    {
        RegistrarPasses passes(nullptr);
        ASSERT_EQ(0u, passes.RunV1Pass());
        ASSERT_EQ(0u, passes.RunV2Pass());
        EXPECT_EQ(1u, Entries(kV1).size());
        EXPECT_EQ(1u, Entries(kV2).size());
        // The V1.0 key leaves: every V1.0 entry goes, no other.
        ASSERT_TRUE(dvsim::Unplug(s_v1_store, 0));
        ASSERT_TRUE(V1Present(0));
        ASSERT_EQ(0u, passes.RunV1Pass());
        EXPECT_TRUE(Entries(kV1).empty());
    }
    EXPECT_EQ(0u, RemoveRegistrarRegistrations());
    EXPECT_TRUE(Entries(kV2).empty());

    std::vector<StoreEntry> all;
    ASSERT_TRUE(storetest::ReadMyStore(&all));
    int found = 0;
    for (const StoreEntry& e : all) {
        if (e.der == other) {
            EXPECT_EQ("Microsoft Base Cryptographic Provider v1.0", e.provider);
            ++found;
        }
        if (e.der == nameless) {
            EXPECT_EQ("", e.provider);
            EXPECT_EQ("seltra-shared", e.container);
            ++found;
        }
    }
    EXPECT_EQ(2, found);
    EXPECT_TRUE(storetest::DeleteEntry(other));
    EXPECT_TRUE(storetest::DeleteEntry(nameless));
}

}  // namespace
