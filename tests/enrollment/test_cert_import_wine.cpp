// The signing certificate import on Wine's rsaenh, 32- and 64-bit: a
// certificate that the test PKI's issuing CA signs (libcrypto) for the
// container key's public key lands in the user's "MY" store bound to that
// key; Wine's crypt32 reads the entry and its key provider information
// back. Certificates of another key, token-named providers and texts that
// do not decode change nothing in "MY".
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "plugins/enrollment/cert_import.h"
#include "plugins/framework/plugin_trace.h"
#include "tests/enrollment/container_keys.h"
#include "tests/pki/test_pki.h"

namespace {

using Bytes = std::vector<uint8_t>;

const wchar_t kEnhanced[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const wchar_t kEnhancedLower[] = L"microsoft enhanced cryptographic provider v1.0";
#ifdef _WIN64
const wchar_t kContainer[] = L"ii-cert-import-test-64";
#else
const wchar_t kContainer[] = L"ii-cert-import-test-32";
#endif

// The authority's text: base64 with "," between groups and at the end.
std::wstring CertText(const Bytes& der) {
    std::string b(4 * ((der.size() + 2) / 3) + 1, '\0');
    b.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b[0]), der.data(),
                                                 static_cast<int>(der.size()))));
    std::wstring out;
    for (size_t i = 0; i < b.size(); ++i) {
        out += static_cast<wchar_t>(b[i]);
        if (i % 64 == 63) out += L',';
    }
    return L"," + out + L",";
}

struct MyEntries {
    int total = 0;
    int same = 0;  // entries of the given encoding
    CRYPT_KEY_PROV_INFO* info = nullptr;
    Bytes infoBytes;
};

// What "MY" holds, read through a store of its own.
MyEntries ReadMy(const Bytes& der) {
    MyEntries e;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
    if (store == nullptr) return e;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        ++e.total;
        if (c->cbCertEncoded != der.size() || memcmp(c->pbCertEncoded, der.data(), der.size()) != 0) continue;
        ++e.same;
        DWORD n = 0;
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
            e.infoBytes.resize(n);
            if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, e.infoBytes.data(), &n)) {
                e.info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(e.infoBytes.data());
            }
        }
    }
    CertCloseStore(store, 0);
    return e;
}

void RemoveFromMy(const Bytes& der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) return;
    for (;;) {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
            if (c->cbCertEncoded == der.size() && memcmp(c->pbCertEncoded, der.data(), der.size()) == 0) break;
        }
        if (c == nullptr) break;
        CertDeleteCertificateFromStore(c);  // frees c
    }
    CertCloseStore(store, 0);
}

class CertImport : public ::testing::Test {
protected:
    void SetUp() override {
        enrolltest::DeleteContainer(kContainer, kEnhanced);
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextW(&prov, kContainer, kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET));
        HCRYPTKEY key = 0;
        for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
            ASSERT_TRUE(CryptGenKey(prov, spec, 1024u << 16, &key));
            CryptDestroyKey(key);
        }
        const Bytes sign = enrolltest::RsaKeyOf(prov, AT_SIGNATURE);
        const Bytes exchange = enrolltest::RsaKeyOf(prov, AT_KEYEXCHANGE);
        CryptReleaseContext(prov, 0);
        testpki::UserCert what;
        what.commonName = "Cert Import Test";
        signCert_ = testpki::IssueUserCert(sign, what);
        exchangeCert_ = testpki::IssueUserCert(exchange, what);
        ASSERT_FALSE(signCert_.empty());
        ASSERT_FALSE(exchangeCert_.empty());
    }
    void TearDown() override {
        RemoveFromMy(signCert_);
        RemoveFromMy(exchangeCert_);
        EXPECT_TRUE(enrolltest::DeleteContainer(kContainer, kEnhanced));
    }
    Bytes signCert_, exchangeCert_;
};

TEST_F(CertImport, LandsInMyBoundToItsKeyAndReplaces) {
    const int before = ReadMy(signCert_).total;
    const std::wstring text = CertText(signCert_);
    for (const wchar_t* algorithm : {L"RSA", L"rsa"}) {  // the second import replaces the first
        ASSERT_EQ(ImportSignCert(kEnhanced, algorithm, AT_SIGNATURE, text.c_str(), kContainer), S_OK);
        MyEntries my = ReadMy(signCert_);
        EXPECT_EQ(my.same, 1);
        EXPECT_EQ(my.total, before + 1);
        ASSERT_NE(my.info, nullptr);
        EXPECT_STREQ(my.info->pwszContainerName, kContainer);
        EXPECT_STREQ(my.info->pwszProvName, kEnhanced);
        EXPECT_EQ(my.info->dwProvType, static_cast<DWORD>(PROV_RSA_FULL));
        EXPECT_EQ(my.info->dwFlags, 0u);
        EXPECT_EQ(my.info->cProvParam, 0u);
        EXPECT_EQ(my.info->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
    }
    // The exchange key's certificate under its own key spec (AT_KEYEXCHANGE).
    ASSERT_EQ(ImportSignCert(kEnhanced, L"RSA", AT_KEYEXCHANGE, CertText(exchangeCert_).c_str(), kContainer), S_OK);
    MyEntries my = ReadMy(exchangeCert_);
    ASSERT_NE(my.info, nullptr);
    EXPECT_EQ(my.info->dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    EXPECT_EQ(my.total, before + 2);
}

// The ".TARQ" files of the temporary folder.
std::set<std::wstring> TarqFiles() {
    wchar_t folder[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, folder);
    std::set<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((std::wstring(folder) + L"*.TARQ").c_str(), &entry);
    for (bool more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileW(find, &entry) != FALSE) {
        names.insert(std::wstring(folder) + entry.cFileName);
    }
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
    }
    return names;
}

void CollectNothing(uint32_t, const char*, size_t) {}

// The certificate's temporary file: written only for a text that is a
// certificate, and kept only while the information records are on (they
// carry its path); a page calling in a loop leaves nothing behind.
TEST_F(CertImport, TemporaryFileOnlyForACertificateAndKeptOnlyWhileTracing) {
    const std::wstring text = CertText(signCert_);
    for (const bool tracing : {false, true}) {
        SCOPED_TRACE(tracing ? "tracing" : "not tracing");
        SetTraceSink(tracing ? static_cast<uint32_t>(kTraceAll) : 0u, tracing ? CollectNothing : nullptr);
        const std::set<std::wstring> before = TarqFiles();
        EXPECT_TRUE(FAILED(ImportSignCert(kEnhanced, L"RSA", AT_SIGNATURE, L"MII/8A==", kContainer)));
        EXPECT_EQ(TarqFiles(), before) << "a file for a text that is no certificate";
        ASSERT_EQ(ImportSignCert(kEnhanced, L"RSA", AT_SIGNATURE, text.c_str(), kContainer), S_OK);
        std::vector<std::wstring> made;
        for (const std::wstring& name : TarqFiles()) {
            if (before.count(name) == 0) {
                made.push_back(name);
            }
        }
        SetTraceSink(0, nullptr);
        ASSERT_EQ(made.size(), tracing ? 1u : 0u);
        if (tracing) {
            HANDLE file =
                CreateFileW(made[0].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            Bytes content(signCert_.size() + 1);
            DWORD got = 0;
            ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
            CloseHandle(file);
            content.resize(got);
            EXPECT_TRUE(content == signCert_) << "the file holds the certificate";
            DeleteFileW(made[0].c_str());
        }
    }
}

TEST_F(CertImport, RefusalsChangeNothing) {
    const std::wstring exchangeText = CertText(exchangeCert_);
    const std::wstring signText = CertText(signCert_);
    struct {
        const char* name;
        const wchar_t* provider;
        const wchar_t* algorithm;
        const std::wstring text;
        HRESULT hr;
    } rows[] = {
        {"another key's certificate", kEnhanced, L"RSA", exchangeText, NTE_BAD_PUBLIC_KEY},
        // Not "Microsoft" as written: the key itself is given the
        // certificate, which rsaenh does not take.
        {"microsoft in other case", kEnhancedLower, L"RSA", signText, NTE_BAD_TYPE},
        // Anything but RSA asks for a verify context with the container's
        // name, which rsaenh refuses.
        {"SM2 on rsaenh", kEnhanced, L"SM2", signText, NTE_BAD_FLAGS},
        {"empty text", kEnhanced, L"RSA", L"", E_FAIL},
        {"commas only", kEnhanced, L"RSA", L",,,", E_FAIL},
        {"base64 of no certificate", kEnhanced, L"RSA", L"QUJD,REVG,", CRYPT_E_ASN1_BADTAG},
        {"no container", kEnhanced, L"RSA", signText, NTE_BAD_KEYSET},
    };
    const int before = ReadMy(signCert_).total;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const wchar_t* container = strcmp(row.name, "no container") == 0 ? L"ii-cert-import-none" : kContainer;
        HRESULT hr = ImportSignCert(row.provider, row.algorithm, AT_SIGNATURE, row.text.c_str(), container);
        EXPECT_EQ(static_cast<uint32_t>(hr), static_cast<uint32_t>(row.hr));
        EXPECT_EQ(ReadMy(signCert_).total, before);
        EXPECT_EQ(ReadMy(signCert_).same + ReadMy(exchangeCert_).same, 0);
    }
}

}  // namespace
