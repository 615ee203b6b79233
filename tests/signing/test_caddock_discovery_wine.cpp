// Certificate discovery of the signing plug-in under 32-bit Wine: the
// provider list rules (splitting, the platform's own providers never
// opened, seen through a provider image that marks its loading), the
// container records, and the search of the II provider's containers over
// a profile-C virtual token with an SM2 certificate of the test PKI written
// to a new SM2 signature pair, then the SM2 choice through a host script.
// Oracles: Wine's advapi32 (which images it loads), crypt32, the token's
// certificates read back through the provider, OpenSSL (the test PKI).
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/signing/cert_discovery.h"
#include "plugins/signing/signed_data.h"
#include "tests/enrollment/container_keys.h"
#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"
#include "tests/csp/csp_test_util.h"
#include "tests/csp/csp_token_fixture.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/signing/caddock_page.h"
#include "tests/signing/guarded_block.h"
#include "tests/signing/probe_provider.h"
#include "tests/signing/signature_check.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using caddocktest::Bytes;
using caddocktest::Page;
using caddocktest::Wide;

const wchar_t kProvider[] = L"" VANTREL_PROV_NAME;
const wchar_t kContainer[] = L"CADDOCK-SM2";

TEST(CaddockDiscovery, SplitStringsStopsAtTheFirstEmptyPiece) {
    const struct {
        const wchar_t* text;
        std::vector<std::wstring> pieces;
    } rows[] = {
        {L"A||B||", {L"A", L"B"}},
        {L"A||||B", {L"A"}},
        {L"||A", {}},
        {L"", {}},
        {L"One Provider", {L"One Provider"}},
        {L"A|B||C", {L"A|B", L"C"}},
        {L"A|||B", {L"A", L"|B"}},
    };
    for (const auto& r : rows) {
        std::vector<std::wstring> pieces;
        SplitStrings(r.text, &pieces);
        EXPECT_EQ(pieces, r.pieces) << std::string(r.text, r.text + wcslen(r.text));
    }
}

TEST(CaddockDiscovery, HexTextRecordNamesAndQueries) {
    const uint8_t bytes[] = {0x01, 0x02, 0xAB};
    const struct {
        int order;
        const wchar_t* text;
    } rows[] = {{1, L"ab0201"}, {0, L"0102ab"}, {2, L"0102ab"}, {-1, L"0102ab"}};
    for (const auto& r : rows) {
        wchar_t* text = nullptr;
        ASSERT_EQ(ConvertBinaryDataToString(sizeof bytes, bytes, r.order, &text), S_OK);
        EXPECT_STREQ(text, r.text) << r.order;
        delete[] text;
    }

    // Names of up to 259 characters are kept whole; 260 or more, or empty,
    // are refused.
    testpki::CertSpec wanted;
    wanted.subject = "/C=CN/O=Caddock Bank/CN=Caddock Record";
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    const Bytes der = testpki::IssueCertFor(key, wanted);
    EVP_PKEY_free(key);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    const std::wstring longest(259, L'p');
    const std::wstring tooLong(260, L'p');
    const struct {
        const wchar_t* container;
        const wchar_t* provider;
        HRESULT expected;
    } names[] = {
        {longest.c_str(), longest.c_str(), S_OK},
        {tooLong.c_str(), L"P", E_INVALIDARG},
        {L"C", tooLong.c_str(), E_INVALIDARG},
        {L"", L"P", E_INVALIDARG},
        {L"C", L"", E_INVALIDARG},
        {L"C", nullptr, E_INVALIDARG},
    };
    for (const auto& n : names) {
        PUNREGISTERED_CERT_CONTEXT record = nullptr;
        EXPECT_EQ(CertCreateUnregisteredCertContext(n.container, cert, n.provider, AT_SIGNATURE, &record), n.expected);
        if (n.expected == S_OK) {
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(std::wstring(record->wszContainerName), longest);
            EXPECT_EQ(std::wstring(record->wszCSPName), longest);
            PUNREGISTERED_CERT_CONTEXT copy = nullptr;
            ASSERT_EQ(CertDuplicateUnregisteredCertContext(record, &copy), S_OK);
            EXPECT_EQ(copy->pCertContext->cbCertEncoded, der.size());
            EXPECT_EQ(copy->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
            CertFreeUnregisteredCertContext(record);
            CertFreeUnregisteredCertContext(copy);
        } else {
            EXPECT_EQ(record, nullptr);
        }
    }
    PUNREGISTERED_CERT_CONTEXT none = nullptr;
    EXPECT_EQ(CertCreateUnregisteredCertContext(L"C", nullptr, L"P", AT_SIGNATURE, &none), E_INVALIDARG);
    EXPECT_EQ(CertDuplicateUnregisteredCertContext(nullptr, &none), E_INVALIDARG);

    // Query 11 is the display name crypt32 gives; 12 and 0 are unknown.
    DWORD size = 0;
    uint8_t* data = nullptr;
    ASSERT_EQ(QueryCertContextInfoEx(&size, &data, cert, QUERYID_CERTCN), S_OK);
    EXPECT_STREQ(reinterpret_cast<wchar_t*>(data), L"Caddock Record");
    EXPECT_EQ(size, 15u);
    delete[] reinterpret_cast<wchar_t*>(data);
    EXPECT_EQ(QueryCertContextInfoEx(&size, &data, cert, 12), static_cast<HRESULT>(0xA0071003));
    EXPECT_EQ(QueryCertContextInfoEx(&size, &data, cert, 0), static_cast<HRESULT>(0xA0071003));
    CertFreeCertificateContext(cert);
}

using probetest::ProbeProvider;

bool ProbeLoaded() {
    wchar_t value[8] = {0};
    return GetEnvironmentVariableW(L"CADDOCK_PROBE_LOADED", value, 8) > 0;
}

TEST(CaddockDiscovery, PlatformProvidersAreNeverOpened) {
    ProbeProvider vendor("Microsoft Caddock Probe");
    ProbeProvider lower("Caddock microsoft Probe");
    CertificateFilter filter = {};
    UnregisteredCertList list;
    SetEnvironmentVariableW(L"CADDOCK_PROBE_LOADED", nullptr);
    // Every name holding "Microsoft" is skipped; the search still answers
    // S_OK, and an empty piece ends the list before the last name.
    EXPECT_EQ(FilterUnregisteredCertificatesfromCSP(L"Microsoft Caddock Probe||Microsoft Enhanced Cryptographic "
                                                    L"Provider v1.0||||Caddock microsoft Probe",
                                                    &filter, &list),
              S_OK);
    EXPECT_FALSE(ProbeLoaded());
    EXPECT_TRUE(list.empty());
    // The oracle sees a name compared case-sensitively: it is opened.
    EXPECT_EQ(FilterUnregisteredCertificatesfromCSP(L"Caddock microsoft Probe", &filter, &list), S_OK);
    EXPECT_TRUE(ProbeLoaded());
    EXPECT_TRUE(list.empty());
    // The same provider searched alone reports the acquire's failure.
    SetEnvironmentVariableW(L"CADDOCK_PROBE_LOADED", nullptr);
    EXPECT_TRUE(FAILED(FilterUnregisteredCertificatesfromSpecifiedCSP(L"Caddock microsoft Probe", &filter, &list)));
    EXPECT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(L"", &filter, &list), E_INVALIDARG);
    RemoveAllUnregisteredCertificates(&list);
}

// ---- The II provider over a profile-C virtual token ----

Bytes PublicBlob(HCRYPTPROV prov, DWORD keySpec) {
    Bytes blob;
    HCRYPTKEY key = 0;
    DWORD n = 0;
    if (CryptGetUserKey(prov, keySpec, &key) && CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n)) {
        blob.resize(n);
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &n)) blob.clear();
    }
    if (key != 0) CryptDestroyKey(key);
    return blob;
}

Bytes PairCertificate(HCRYPTPROV prov, DWORD keySpec) {
    Bytes der;
    HCRYPTKEY key = 0;
    DWORD n = 0;
    if (CryptGetUserKey(prov, keySpec, &key) && CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0)) {
        der.resize(n);
        if (!CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &n, 0)) der.clear();
        der.resize(n);
    }
    if (key != 0) CryptDestroyKey(key);
    return der;
}

bool SetPairCertificate(HCRYPTPROV prov, DWORD keySpec, const Bytes& der) {
    HCRYPTKEY key = 0;
    const bool ok = CryptGetUserKey(prov, keySpec, &key) && CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0);
    const DWORD error = GetLastError();
    if (key != 0) CryptDestroyKey(key);
    SetLastError(error);
    return ok;
}

// Registers der in the current user's "MY" store with the provider
// information of a token key (container, key spec); false on failure.
// Wine's registry store writes its entries when it is closed.
bool RegisterInMy(const Bytes& der, const wchar_t* container, DWORD keySpec, const wchar_t* provider = kProvider) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (my == nullptr) return false;
    PCCERT_CONTEXT added = nullptr;
    bool ok = CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added) != FALSE;
    if (ok) {
        CRYPT_KEY_PROV_INFO info = {};
        info.pwszContainerName = const_cast<wchar_t*>(container);
        info.pwszProvName = const_cast<wchar_t*>(provider);
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = keySpec;
        ok = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
        CertFreeCertificateContext(added);
    }
    CertCloseStore(my, 0);
    return ok;
}

// Removes der's entry from "MY" again; false when there was none.
bool UnregisterFromMy(const Bytes& der) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (my == nullptr) return false;
    PCCERT_CONTEXT probe = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT entry = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, probe, nullptr);
    const bool found = entry != nullptr;
    if (found) CertDeleteCertificateFromStore(entry);
    CertFreeCertificateContext(probe);
    CertCloseStore(my, 0);
    return found;
}

// ---- The probe provider's answers (PROBE.md) ----

const char kProbeName[] = "Caddock Probe Provider";
const wchar_t kProbeNameW[] = L"Caddock Probe Provider";

// The probe registered, its script, certificate file and log for the
// test's duration.
class ScriptedProbe {
public:
    ScriptedProbe(const std::string& script, const Bytes& certificate)
        : provider_(kProbeName), cert_(wintest::TempPath("caddock_probe.der")),
          log_(wintest::TempPath("caddock_probe.log")) {
        FILE* f = fopen(cert_.c_str(), "wb");
        if (f != nullptr) {
            fwrite(certificate.data(), 1, certificate.size(), f);
            fclose(f);
        }
        DeleteFileA(log_.c_str());
        SetEnvironmentVariableA("CADDOCK_PROBE_SCRIPT", script.c_str());
        SetEnvironmentVariableA("CADDOCK_PROBE_CERT", cert_.c_str());
        SetEnvironmentVariableA("CADDOCK_PROBE_LOG", log_.c_str());
    }
    ~ScriptedProbe() {
        SetEnvironmentVariableA("CADDOCK_PROBE_SCRIPT", nullptr);
        SetEnvironmentVariableA("CADDOCK_PROBE_CERT", nullptr);
        SetEnvironmentVariableA("CADDOCK_PROBE_LOG", nullptr);
        DeleteFileA(cert_.c_str());
        DeleteFileA(log_.c_str());
    }
    void Script(const std::string& script) { SetEnvironmentVariableA("CADDOCK_PROBE_SCRIPT", script.c_str()); }
    void ClearLog() const { DeleteFileA(log_.c_str()); }
    std::vector<std::string> Log() const { return wintest::ReadLines(log_); }

private:
    ProbeProvider provider_;
    std::string cert_;
    std::string log_;
};

// A certificate for a fresh key: SM2 of the SM2 test CA, or RSA of the
// RSA issuing CA; digital signature allowed.
Bytes FreshCertificate(bool sm2, const std::string& cn, const std::string& serial) {
    EVP_PKEY* key = sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    testpki::CertSpec wanted;
    wanted.subject = "/C=CN/O=Caddock Bank/CN=" + cn;
    wanted.serialHex = serial;
    wanted.sm2Issuer = sm2;
    const Bytes der = testpki::IssueCertFor(key, wanted);
    EVP_PKEY_free(key);
    return der;
}

// Sizes a provider announces beyond any certificate (1 MiB) or container
// name (64 KiB) are refused before anything is allocated for them; the
// same provider with sizes as announced gives its certificate.
TEST(CaddockDiscovery, ProviderSizesBeyondTheCapsAreRefused) {
    const Bytes der = FreshCertificate(true, "Caddock Probe Sizes", "6A01");
    ASSERT_FALSE(der.empty());
    ScriptedProbe probe("open,huge-sizes", der);
    CertificateFilter filter = {};
    UnregisteredCertList list;
    EXPECT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(kProbeNameW, &filter, &list), NTE_BAD_LEN);
    EXPECT_TRUE(list.empty());
    PUNREGISTERED_CERT_CONTEXT record = nullptr;
    for (DWORD spec : {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
        EXPECT_EQ(GetUnregisteredCertfromContainer(kProbeNameW, L"ProbeBox", spec, &record), NTE_BAD_LEN);
        EXPECT_EQ(record, nullptr);
    }
    probe.Script("open");
    ASSERT_EQ(GetUnregisteredCertfromContainer(kProbeNameW, L"ProbeBox", AT_SIGNATURE, &record), S_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(Bytes(record->pCertContext->pbCertEncoded,
                      record->pCertContext->pbCertEncoded + record->pCertContext->cbCertEncoded) == der);
    CertFreeUnregisteredCertContext(record);
    ASSERT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(kProbeNameW, &filter, &list), S_OK);
    EXPECT_EQ(list.size(), 2u) << "one record for each pair";
    RemoveAllUnregisteredCertificates(&list);
}

// The chosen certificate's provider name as the provider gives it, also
// without a terminating NUL: converted by its length. A name of no bytes
// fails as a failed call without an error does (E_FAIL). A block of the
// name's size that the plug-in allocates while it asks for the name ends
// at a guard page, so a read past the name faults (the heap's slack would
// hold zeros and hide it).
TEST(CaddockDiscovery, ProviderNameWithoutTerminator) {
    const Bytes der = FreshCertificate(false, "Caddock Probe Signer", "6A02");
    ASSERT_FALSE(der.empty());
    ScriptedProbe probe("open", der);
    ASSERT_TRUE(RegisterInMy(der, L"ProbeBox", AT_SIGNATURE, kProbeNameW));
    const struct {
        const char* script;
        size_t nameBytes;    // the size PP_NAME gives
        const char* answer;  // the page's lines after the name is asked
    } rows[] = {
        {"open,unterminated-name", 13, "invoke c TARQ_GetCertCSPName -> true \"Caddock Probe\"\n"},
        {"open", 14, "invoke c TARQ_GetCertCSPName -> true \"Caddock Probe\"\n"},
        {"open,empty-name", 0, "invoke c TARQ_GetCertCSPName -> false null\n"
                               "invoke c TARQ_GetLastErrorDesc -> true string ~ '\\(0x80004005\\)$'\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        probe.Script(row.script);
        Page page;
        page.Run("invoke c TARQ_InitCertAppContext true \"Caddock Probe Signer\" -> true true\n"
                 "invoke c TARQ_SelectUserCerts true -> true void\n"
                 "invoke c TARQ_GetCertAlgorithm -> true \"RSA\"\n");
        if (row.nameBytes == 0) {
            page.Run(row.answer);
            continue;
        }
        guardedblock::GuardedBlock guard(GetModuleHandleA("Caddock.dll"), row.nameBytes);
        ASSERT_TRUE(guard.Armed()) << "no C runtime malloc and free among Caddock.dll's imports";
        page.Run(row.answer);
    }
    EXPECT_TRUE(UnregisterFromMy(der));
}

// The guard itself, on this program's own imports of malloc and free: a
// block still held when its holder ends keeps the guarded free until it
// is freed, and no holder arms meanwhile; afterwards a holder arms again,
// and every other free reaches the C runtime's own (a free entry taken for
// the real one would call itself).
TEST(CaddockDiscovery, GuardedBlockHeldPastItsHolder) {
    const HMODULE self = GetModuleHandleA(nullptr);
    const size_t size = 4093;
    auto keep = [](void* p) { asm volatile("" : : "g"(p) : "memory"); };
    void* held = nullptr;
    {
        guardedblock::GuardedBlock guard(self, size);
        ASSERT_TRUE(guard.Armed()) << "no C runtime malloc and free among this program's imports";
        held = malloc(size);
        keep(held);
        ASSERT_TRUE(guard.Placed());
    }
    {
        guardedblock::GuardedBlock guard(self, size);
        EXPECT_FALSE(guard.Armed()) << "armed while an earlier block is held";
    }
    free(held);
    {
        guardedblock::GuardedBlock guard(self, size);
        ASSERT_TRUE(guard.Armed());
        void* other = malloc(100);
        keep(other);
        free(other);
        void* placed = malloc(size);
        keep(placed);
        EXPECT_TRUE(guard.Placed());
        free(placed);
    }
    void* after = malloc(100);
    keep(after);
    free(after);
}

// SM2 signatures of the provider: only 64 bytes make a signature
// (0x8007000D otherwise); the same certificate on both pairs of the
// container is offered as one row, and the choice signs with the exchange
// pair, whose record comes first.
TEST(CaddockDiscovery, Sm2SignatureLengthAndTheRecordOfTwoPairs) {
    const Bytes der = FreshCertificate(true, "Caddock Probe Pair", "6A03");
    ASSERT_FALSE(der.empty());
    ScriptedProbe probe("open", der);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    PUNREGISTERED_CERT_CONTEXT record = nullptr;
    ASSERT_EQ(CertCreateUnregisteredCertContext(L"ProbeBox", cert, kProbeNameW, AT_SIGNATURE, &record), S_OK);
    CertFreeCertificateContext(cert);
    const uint8_t data[] = {'a', 'b'};
    const struct {
        const char* script;
        HRESULT expected;
    } lengths[] = {{"open,signature=63", static_cast<HRESULT>(0x8007000D)},
                   {"open,signature=65", static_cast<HRESULT>(0x8007000D)},
                   {"open,signature=64", S_OK}};
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.script);
        probe.Script(l.script);
        BSTR text = nullptr;
        EXPECT_EQ(SM2SignBinaryDatabyUnregisteredCert(record, data, sizeof data, true, SIGNED_DATA_OID_SM2_SIGN,
                                                      &text),
                  l.expected);
        EXPECT_EQ(text != nullptr, l.expected == S_OK);
        SysFreeString(text);
    }
    CertFreeUnregisteredCertContext(record);

    probe.Script("open");
    probe.ClearLog();
    int rows = 0;
    auto robot = std::make_shared<uirobot::Robot>();
    auto dlg = std::make_shared<HWND>(nullptr);
    robot->WaitDialog(1001, dlg.get());
    robot->Do("take the row", [dlg, &rows]() {
        rows = static_cast<int>(SendDlgItemMessageW(*dlg, 1001, LB_GETCOUNT, 0, 0));
        uirobot::PressButton(*dlg, IDOK);
    });
    {
        Page page;
        page.Define("PROBE", kProbeName);
        page.Host().RegisterRobot("ok", robot);
        page.Run("invoke c TARQ_SetSM2CSPName \"${PROBE}\" -> true true\n"
                 "invoke c TARQ_InitCertAppContext true \"Caddock Probe Pair\" -> true true\n"
                 "robot ok\n"
                 "invoke c TARQ_SelectUserCerts true -> true void\n"
                 "invoke c TARQ_GetCertAlgorithm -> true \"SM2\"\n"
                 "invoke c TARQ_GetCertCSPName -> true \"${PROBE}\"\n"
                 "invoke c TARQ_SignDataSM2 \"ab\" -> true string any\n");
    }
    EXPECT_EQ(rows, 1);
    std::vector<std::string> signatures;
    for (const std::string& line : probe.Log()) {
        if (line.compare(0, 10, "CPSignHash") == 0) {
            signatures.push_back(line);
        }
    }
    EXPECT_EQ(signatures, std::vector<std::string>{"CPSignHash spec=1"});
}

// A provider whose data call reports more bytes than the buffer it was
// given (its size query's answer) is refused with NTE_BAD_LEN at each
// such call, before anything reads or swaps the bytes by that length: the
// RSA and the SM2 signature, and the SM2 hash value.
TEST(CaddockDiscovery, DataCallsReportingMoreThanTheBufferAreRefused) {
    const Bytes rsaDer = FreshCertificate(false, "Caddock Probe Long", "6A04");
    const Bytes sm2Der = FreshCertificate(true, "Caddock Probe Long SM2", "6A05");
    ASSERT_FALSE(rsaDer.empty());
    ASSERT_FALSE(sm2Der.empty());
    ScriptedProbe probe("open", sm2Der);
    PCCERT_CONTEXT rsa =
        CertCreateCertificateContext(X509_ASN_ENCODING, rsaDer.data(), static_cast<DWORD>(rsaDer.size()));
    ASSERT_NE(rsa, nullptr);
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<wchar_t*>(L"ProbeBox");
    info.pwszProvName = const_cast<wchar_t*>(kProbeNameW);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(rsa, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    PCCERT_CONTEXT sm2 =
        CertCreateCertificateContext(X509_ASN_ENCODING, sm2Der.data(), static_cast<DWORD>(sm2Der.size()));
    ASSERT_NE(sm2, nullptr);
    PUNREGISTERED_CERT_CONTEXT record = nullptr;
    ASSERT_EQ(CertCreateUnregisteredCertContext(L"ProbeBox", sm2, kProbeNameW, AT_SIGNATURE, &record), S_OK);
    CertFreeCertificateContext(sm2);
    const uint8_t data[] = {'a', 'b'};
    const struct {
        const char* script;
        HRESULT rsa;
        HRESULT sm2;
    } rows[] = {
        {"open,long-signature", NTE_BAD_LEN, NTE_BAD_LEN},
        {"open,long-hash", S_OK, NTE_BAD_LEN},
        {"open", S_OK, S_OK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        probe.Script(row.script);
        uint8_t* signature = nullptr;
        DWORD length = 0;
        EXPECT_EQ(CalculateHashandSign(rsa, data, sizeof data, CALG_SHA1, &signature, &length), row.rsa);
        EXPECT_EQ(length, row.rsa == S_OK ? 64u : 0u);
        delete[] signature;
        signature = nullptr;
        length = 0;
        EXPECT_EQ(SM2CalculateHashandSignbyUnregisteredCert(record, data, sizeof data, &signature, &length), row.sm2);
        EXPECT_EQ(length, row.sm2 == S_OK ? 64u : 0u);
        delete[] signature;
    }
    CertFreeUnregisteredCertContext(record);
    CertFreeCertificateContext(rsa);
}

class CaddockToken : public csptest::UnitsTokenTest {
protected:
    void SetUp() override {
        UnitsTokenTest::SetUp();
        if (!Ready()) return;
        // The token library's PIN cache for the process.
        ASSERT_NO_FATAL_FAILURE(pin_.Open());
        // The card keeps the first certificate of a pair: the SM2 pair
        // of the test's certificate is a new one, in a container of its
        // own (the fixture's "VT-SM2" pair already carries the fixture
        // CA's certificate).
        HCRYPTPROV old = 0;
        CryptAcquireContextW(&old, kContainer, kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        ASSERT_TRUE(CryptAcquireContextW(&sm2_, kContainer, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET))
            << std::hex << GetLastError();
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(sm2_, CALG_SM2_SIGN, 0, &key)) << std::hex << GetLastError();
        CryptDestroyKey(key);
    }
    void TearDown() override {
        if (sm2_ != 0) {
            CryptReleaseContext(sm2_, 0);
            HCRYPTPROV gone = 0;
            EXPECT_TRUE(CryptAcquireContextW(&gone, kContainer, kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
                << "the token restored: " << std::hex << GetLastError();
        }
    }
    // A certificate of the test PKI's SM2 CA for the new signature pair's
    // key, written to the pair.
    Bytes WriteSm2Certificate(const std::string& cn, const std::string& serial) {
        const Bytes blob = PublicBlob(sm2_, AT_SIGNATURE);
        if (blob.size() != 140) {
            ADD_FAILURE() << "not an SM2 public key blob: " << blob.size();
            return {};
        }
        uint8_t x[32], y[32];
        for (int i = 0; i < 32; ++i) {
            x[i] = blob[12 + 31 - i];
            y[i] = blob[76 + 31 - i];
        }
        EVP_PKEY* key = testpki::Sm2PublicKey(x, y);
        testpki::CertSpec wanted;
        // The unit Units keeps the token library's PIN cache working.
        wanted.subject = "/C=CN/O=Caddock Bank/OU=Units/CN=" + cn;
        wanted.serialHex = serial;
        wanted.sm2Issuer = true;
        const Bytes der = testpki::IssueCertFor(key, wanted);
        EVP_PKEY_free(key);
        EXPECT_FALSE(der.empty());
        EXPECT_TRUE(SetPairCertificate(sm2_, AT_SIGNATURE, der)) << std::hex << GetLastError();
        EXPECT_TRUE(PairCertificate(sm2_, AT_SIGNATURE) == der);
        return der;
    }

    HCRYPTPROV sm2_ = 0;
};

TEST_F(CaddockToken, ContainerSearchAndTheSm2Choice) {
    const Bytes der = WriteSm2Certificate("Caddock Token SM2", "5A01");
    ASSERT_FALSE(der.empty());

    // The provider's containers: only the SM2 PKI certificate passes the
    // SM2 prefix (the fixture's own certificates are signed with RSA).
    CertificateFilter filter = {};
    filter.keyUsage = CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    filter.signatureAlgorithm = "1.2.156.10197";
    UnregisteredCertList list;
    ASSERT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(kProvider, &filter, &list), S_OK);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0]->wszCSPName, kProvider);
    EXPECT_STREQ(list[0]->wszContainerName, kContainer);
    EXPECT_EQ(list[0]->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
    EXPECT_TRUE(Bytes(list[0]->pCertContext->pbCertEncoded,
                      list[0]->pCertContext->pbCertEncoded + list[0]->pCertContext->cbCertEncoded) == der);
    RemoveAllUnregisteredCertificates(&list);
    // The SM2 choice through the page.
    {
        Page page;
        page.Define("PROVIDER", VANTREL_PROV_NAME);
        page.Run(
            // Without provider names only "MY" is searched: nothing here.
            "invoke c TARQ_InitCertAppContext true \"Caddock Token SM2\" -> true true\n"
            "invoke c TARQ_SelectUserCerts true -> false null\n"
            "invoke c TARQ_GetLastErrorDesc -> true \"There is no available certificate in store.\\n(0xa0071001)\"\n"
            // Named: the container certificate is the single candidate;
            // a filter naming another CN leaves none.
            "invoke c TARQ_SetSM2CSPName \"Microsoft Enhanced Cryptographic Provider v1.0||${PROVIDER}\""
            " -> true true\n"
            "invoke c TARQ_InitCertAppContext true \"Caddock Token Other\" -> true true\n"
            "invoke c TARQ_SelectUserCerts true -> false null\n"
            "invoke c TARQ_GetLastErrorDesc -> true \"There is no available certificate in store.\\n(0xa0071001)\"\n"
            "invoke c TARQ_InitCertAppContext true \"Caddock Token SM2\" -> true true\n"
            "invoke c TARQ_SelectUserCerts true -> true void\n"
            "invoke c TARQ_GetCertAlgorithm -> true \"SM2\"\n"
            "invoke c TARQ_GetCertCN -> true \"Caddock Token SM2\"\n"
            "invoke c TARQ_GetCertCSPName -> true \"${PROVIDER}\"\n"
            // The RSA operations see no store choice first.
            "invoke c TARQ_SignData \"abc\" -> false null\n"
            "invoke c TARQ_GetLastErrorDesc -> true \"Certificate is not ready.\\n(0xa0072001)\"\n"
            // Empty source text on the SM2 choice.
            "invoke c TARQ_SignDataSM2 \"\" -> false null\n"
            "invoke c TARQ_GetLastErrorDesc -> true string ~ '\\(0x80070057\\)$'\n"
            // The SM2 signatures: UTF-16LE text, U2 UTF-8.
            "invoke c TARQ_SignDataSM2 \"ab\" -> true string any > '${OUT}\\sm2_attached.b64'\n"
            "invoke c TARQ_SignDataDetachedSM2 \"ab\" -> true string any > '${OUT}\\sm2_detached.b64'\n"
            "invoke c TARQ_U2_SignDataDetachedSM2 \"ab\" -> true string any > '${OUT}\\sm2_u2.b64'\n"
            // The filter call keeps the container choice, which still signs.
            "invoke c TARQ_InitCertAppContext true \"anything\" -> true true\n"
            "invoke c TARQ_GetCertAlgorithm -> true \"SM2\"\n"
            "invoke c TARQ_GetCertCN -> true \"Caddock Token SM2\"\n"
            "invoke c TARQ_U2_SignDataDetachedSM2 \"ab\" -> true string any > '${OUT}\\sm2_kept.b64'\n"
            // An empty list clears the providers again.
            "invoke c TARQ_SetSM2CSPName \"\" -> true true\n"
            "invoke c TARQ_InitCertAppContext true \"Caddock Token SM2\" -> true true\n"
            "invoke c TARQ_SelectUserCerts true -> false null\n"
            "invoke c TARQ_GetCertAlgorithm -> false null\n");
    }

    const Bytes utf16 = {0x61, 0x00, 0x62, 0x00};
    const Bytes utf8 = {0x61, 0x62};
    const struct {
        const char* file;
        const Bytes* detached;  // null: attached, over utf16
    } signatures[] = {
        {"sm2_attached", nullptr},
        {"sm2_detached", &utf16},
        {"sm2_u2", &utf8},
        {"sm2_kept", &utf8},
    };
    for (const auto& sig : signatures) {
        SCOPED_TRACE(sig.file);
        const Bytes signedData = sigcheck::FromBase64(caddocktest::Out(std::string(sig.file) + ".b64"));
        ASSERT_FALSE(signedData.empty());
        sigcheck::Sm2Reading parts;
        EXPECT_EQ(sigcheck::Sm2SignedDataCheck(signedData, sig.detached, &parts), "");
        EXPECT_EQ(parts.attached, sig.detached == nullptr);
        if (sig.detached == nullptr) {
            EXPECT_TRUE(parts.content == utf16);
        }
    }

    // Registered: the same certificate in "MY" with the key's provider
    // information. The container no longer offers it, and as a store
    // certificate it fails the RSA prefix: no candidate at all.
    ASSERT_TRUE(RegisterInMy(der, kContainer, AT_SIGNATURE));
    PUNREGISTERED_CERT_CONTEXT record = nullptr;
    const HRESULT registered = GetUnregisteredCertfromContainer(kProvider, kContainer, AT_SIGNATURE, &record);
    CertFreeUnregisteredCertContext(record);
    {
        Page page;
        page.Define("PROVIDER", VANTREL_PROV_NAME);
        page.Run("invoke c TARQ_SetSM2CSPName \"${PROVIDER}\" -> true true\n"
                 "invoke c TARQ_InitCertAppContext true \"Caddock Token SM2\" -> true true\n"
                 "invoke c TARQ_SelectUserCerts true -> false null\n"
                 "invoke c TARQ_GetLastErrorDesc -> true"
                 " \"There is no available certificate in store.\\n(0xa0071001)\"\n");
    }
    EXPECT_TRUE(UnregisterFromMy(der));
    EXPECT_EQ(registered, static_cast<HRESULT>(kCertAlreadyRegistered));
}

// The page with a token of both kinds: an RSA certificate registered in
// "MY" for the token's "VT-RSA" signature key (the hardware row) and the
// SM2 certificate of a container. The dialog lists the token's registered
// certificate first although its name sorts last; the robot takes each row
// in turn and the page signs with it.
TEST_F(CaddockToken, DialogListsTheTokenCertificateFirstAndBothChoicesSign) {
    const Bytes sm2 = WriteSm2Certificate("Caddock Token SM2", "5A02");
    ASSERT_FALSE(sm2.empty());
    HCRYPTPROV rsa = 0;
    ASSERT_TRUE(CryptAcquireContextW(&rsa, L"VT-RSA", kProvider, PROV_RSA_FULL, 0)) << std::hex << GetLastError();
    EVP_PKEY* key = testpki::RsaPublicKey(enrolltest::RsaKeyOf(rsa, AT_SIGNATURE));
    CryptReleaseContext(rsa, 0);
    ASSERT_NE(key, nullptr);
    testpki::CertSpec wanted;
    wanted.subject = "/C=CN/O=Caddock Bank/OU=Units/CN=Zulu Token Signer";
    wanted.serialHex = "5A03";
    const Bytes registered = testpki::IssueCertFor(key, wanted);
    EVP_PKEY_free(key);
    ASSERT_FALSE(registered.empty());
    ASSERT_TRUE(RegisterInMy(registered, L"VT-RSA", AT_SIGNATURE));

    // Takes row of the dialog; the first robot also keeps a screenshot
    // and the picture colours of the two rows.
    int rows[2] = {0, 0};
    uint32_t pictures[2] = {0, 0};
    auto chooser = [&rows, &pictures](int row) {
        auto robot = std::make_shared<uirobot::Robot>();
        auto dlg = std::make_shared<HWND>(nullptr);
        robot->WaitDialog(1001, dlg.get());
        robot->Step("rows listed", [dlg, &rows, row]() {
            rows[row] = static_cast<int>(SendDlgItemMessageW(*dlg, 1001, LB_GETCOUNT, 0, 0));
            return rows[row] > 0;
        });
        robot->Do("choose", [dlg, &pictures, row]() {
            HWND list = GetDlgItem(*dlg, 1001);
            SendMessageW(list, LB_SETCURSEL, row, 0);
            RedrawWindow(*dlg, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
            uishot::Image image;
            if (row == 0 && uishot::Capture(*dlg, &image)) {
                uishot::SaveBmp(image, uishot::ScreenshotFolder() + L"caddock_page_token.bmp");
                RECT w;
                GetWindowRect(*dlg, &w);
                for (int i = 0; i < 2; ++i) {
                    RECT r = {};
                    SendMessageW(list, LB_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r));
                    MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&r), 2);
                    const int x = r.left - w.left + 38;
                    const int y = r.top - w.top + 44;
                    if (x >= 0 && y >= 0 && x < image.width && y < image.height) pictures[i] = image.At(x, y);
                }
            }
            uirobot::PressButton(*dlg, IDOK);
        });
        return robot;
    };
    {
        Page page;
        page.Define("PROVIDER", VANTREL_PROV_NAME);
        page.Host().RegisterRobot("first", chooser(0));
        page.Host().RegisterRobot("second", chooser(1));
        page.Run("invoke c TARQ_SetSM2CSPName \"${PROVIDER}\" -> true true\n"
                 "invoke c TARQ_InitCertAppContext true \"Caddock Token SM2#Zulu Token Signer\" -> true true\n"
                 "robot first\n"
                 "invoke c TARQ_SelectUserCerts true -> true void\n"
                 "invoke c TARQ_GetCertCN -> true \"Zulu Token Signer\"\n"
                 "invoke c TARQ_GetCertAlgorithm -> true \"RSA\"\n"
                 "invoke c TARQ_GetCertCSPName -> true \"${PROVIDER}\"\n"
                 "invoke c TARQ_SignData \"abc\" -> true string any > '${OUT}\\token_rsa.b64'\n"
                 "robot second\n"
                 "invoke c TARQ_SelectUserCerts true -> true void\n"
                 "invoke c TARQ_GetCertCN -> true \"Caddock Token SM2\"\n"
                 "invoke c TARQ_GetCertAlgorithm -> true \"SM2\"\n"
                 "invoke c TARQ_SignDataSM2 \"ab\" -> true string any > '${OUT}\\token_sm2.b64'\n"
                 "invoke c TARQ_SignDataDetachedSM2 \"ab\" -> true string any > '${OUT}\\token_sm2_detached.b64'\n");
    }
    EXPECT_TRUE(UnregisterFromMy(registered));

    EXPECT_EQ(rows[0], 2);
    EXPECT_EQ(rows[1], 2);
    // The device picture (green band) on the token's row, the certificate
    // picture (blue band) on the container's.
    EXPECT_GT((pictures[0] >> 8) & 0xFF, pictures[0] & 0xFF) << std::hex << pictures[0];
    EXPECT_GT(pictures[1] & 0xFF, (pictures[1] >> 8) & 0xFF) << std::hex << pictures[1];
    const Bytes rsaSigned = sigcheck::FromBase64(caddocktest::Out("token_rsa.b64"));
    EXPECT_EQ(sigcheck::CryptoApiVerify(rsaSigned, nullptr), "");
    EXPECT_EQ(sigcheck::OpenSslCmsVerify(rsaSigned, nullptr, "token_rsa"), "");
    const Bytes utf16 = {0x61, 0x00, 0x62, 0x00};
    for (const char* file : {"token_sm2", "token_sm2_detached"}) {
        SCOPED_TRACE(file);
        const bool detached = strstr(file, "detached") != nullptr;
        sigcheck::Sm2Reading parts;
        EXPECT_EQ(sigcheck::Sm2SignedDataCheck(sigcheck::FromBase64(caddocktest::Out(std::string(file) + ".b64")),
                                               detached ? &utf16 : nullptr, &parts),
                  "");
    }
}

}  // namespace
