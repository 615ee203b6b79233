// The enrolment plug-in's script object and agent as a bank's page drives
// them: host scripts (tests/nphost) on the test flavour with the test PKI's
// chains, under 32-bit Wine in the lane's own prefix, on Wine's rsaenh
// providers. Oracles: Wine's CryptoAPI (provider list, container lists,
// the containers' public keys, the system's message texts), the registry
// (a provider name of our own over rsaenh), and OpenSSL through the
// tests' request reader.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/enrollment/pkcs10_builder.h"
#include "plugins/framework/cert_chain.h"
#include "plugins/framework/cert_query.h"
#include "plugins/framework/plugin_trace_win.h"
#include "tests/csp/csp_token_fixture.h"
#include "tests/enrollment/brimlow_page.h"
#include "tests/enrollment/container_keys.h"
#include "tests/enrollment/pkcs10_check.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

const char kBase[] = "Microsoft Base Cryptographic Provider v1.0";
const char kEnhanced[] = "Microsoft Enhanced Cryptographic Provider v1.0";
const wchar_t kEnhancedW[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
// A provider name of the test's own, registered over rsaenh: an "&" inside
// and no "Microsoft" in it.
const char kAliasProvider[] = "Brimlow Test & Co Provider";

std::string Narrow(const wchar_t* s) {
    std::string out;
    for (; *s != 0; ++s) {
        out += static_cast<char>(*s);
    }
    return out;
}

using brimlowtest::OutDir;
using brimlowtest::Out;
using brimlowtest::Page;
using brimlowtest::ReadFile;
using brimlowtest::Wide;

typedef std::vector<uint8_t> Bytes;

// The system's message for code, as a plug-in's last-error text starts.
std::string SystemText(DWORD code) {
    char buffer[512] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                   sizeof(buffer), nullptr);
    return buffer;
}

// Names of the containers of a provider (PP_ENUMCONTAINERS).
std::set<std::string> Containers(const char* provider) {
    std::set<std::string> names;
    if (!enrolltest::ListContainers(Wide(provider).c_str(), &names)) {
        ADD_FAILURE() << "no context of " << provider;
    }
    return names;
}

void DeleteContainer(const std::string& container, const char* provider) {
    enrolltest::DeleteContainer(Wide(container).c_str(), Wide(provider).c_str());
}

// The public key (RSAPublicKey) of a container's key pair.
std::vector<uint8_t> ContainerKey(const std::string& container, DWORD keySpec) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, container.c_str(), kEnhanced, PROV_RSA_FULL, 0)) {
        ADD_FAILURE() << "container " << container << " does not open: " << GetLastError();
        return {};
    }
    std::vector<uint8_t> key = enrolltest::RsaKeyOf(prov, keySpec);
    CryptReleaseContext(prov, 0);
    return key;
}

// ---- The script object ----

TEST(BrimlowScript, MethodTableArgumentRulesAndErrorTexts) {
    Page page;
    std::string lines;
    for (const char* name :
         {"TARQ_CheckCertificateChain", "TARQ_GetCSPInfo", "TARQ_SetCSPInfo", "TARQ_SetKeyAlgorithm",
          "TARQ_GetTempPublickey", "TARQ_ImportEncryptCert", "TARQ_GetContainer", "TARQ_ImportSignCert",
          "TARQ_PKCS10CertRequisition", "TARQ_GetAllCertInfo", "TARQ_HavePermissiontoGenerateKeyPair",
          "TARQ_PKCS10CertRequisitionwithMD5", "TARQ_GetVersion", "GetLastErrorDesc"}) {
        lines += std::string("hasmethod b ") + name + " -> true\n";
    }
    page.Run(lines +
             // A name that differs in case only: unknown, the result untouched.
             "hasmethod b tarq_GetVersion -> false\n"
             "invoke b tarq_GetVersion -> false void\n"
             "hasproperty b TARQ_GetVersion -> false\n"
             // A fresh object: the version, and the text of result 0.
             "invoke b TARQ_GetVersion -> true \"3.2.0.1\"\n"
             "invoke b GetLastErrorDesc -> true string any > '${OUT}\\fresh.txt'\n"
             // Refused argument lists never reach the agent: its last
             // result stays 0.
             "invoke b TARQ_SetKeyAlgorithm 5 -> false false\n"
             "invoke b TARQ_SetKeyAlgorithm -> false false\n"
             "invoke b TARQ_SetKeyAlgorithm \"RSA\" \"RSA\" -> false false\n"
             "invoke b TARQ_SetCSPInfo \"1024\" \"" + kBase + "\" -> false false\n"
             "invoke b TARQ_SetCSPInfo 1024 null -> false false\n"
             "invoke b TARQ_SetCSPInfo true \"" + kBase + "\" -> false false\n"
             "invoke b TARQ_PKCS10CertRequisition \"CN=a\" true 0 -> false null\n"
             "invoke b TARQ_PKCS10CertRequisition \"CN=a\" null 0 -> false null\n"
             "invoke b TARQ_ImportSignCert 1 \"x\" -> false false\n"
             "invoke b TARQ_GetContainer 1 -> false null\n"
             "invoke b TARQ_GetVersion 1 -> false null\n"
             "invoke b TARQ_CheckCertificateChain \"x\" -> false false\n"
             "invoke b GetLastErrorDesc -> true string any > '${OUT}\\after_refusals.txt'\n"
             // An unknown algorithm reaches the agent and is described.
             "invoke b TARQ_SetKeyAlgorithm \"DSA\" -> false false\n"
             "invoke b GetLastErrorDesc -> true \"Invalid key algorithm.\\n(0xa0072401)\"\n"
             "invoke b TARQ_GetVersion -> true \"3.2.0.1\"\n"
             "invoke b TARQ_SetKeyAlgorithm true -> false false\n"
             "invoke b GetLastErrorDesc -> true \"Invalid key algorithm.\\n(0xa0072401)\"\n"
             // A Double key length is truncated: 1024.7 passes the base
             // provider's rule as 1024; 2048.0 does not.
             "invoke b TARQ_SetCSPInfo 1024.7 \"" + kBase + "\" -> true true\n"
             "invoke b TARQ_SetCSPInfo 2048.0 \"" + kBase + "\" -> false false\n"
             "invoke b GetLastErrorDesc -> true \"Key length is not supported.\\n(0xa0072400)\"\n");
    const std::string fresh = SystemText(0) + "\n(0x00000000)";
    EXPECT_EQ(Out("fresh.txt"), fresh);
    EXPECT_EQ(Out("after_refusals.txt"), fresh);
}

// A text the browser cannot take (its NPN_MemAlloc answers null) makes a
// String method answer false with Null, as the signing plug-in does; the
// next call, with memory, gives the text.
TEST(BrimlowScript, StringMethodsAnswerFalseWhenTheBrowserHasNoMemory) {
    Page page;
    page.Run("noalloc\n"
             "invoke b TARQ_GetCSPInfo -> false null\n"
             "invoke b TARQ_GetCSPInfo -> true string any\n"
             "noalloc\n"
             "invoke b GetLastErrorDesc -> false null\n"
             "noalloc\n"
             "invoke b TARQ_GetVersion -> false null\n"
             "invoke b TARQ_GetVersion -> true \"3.2.0.1\"\n");
}

// ---- Operations on rsaenh ----

// Registers kAliasProvider as another name of rsaenh.
class AliasProvider {
public:
    AliasProvider() {
        HKEY key = nullptr;
        const std::string path = std::string("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") + kAliasProvider;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            const char image[] = "rsaenh.dll";
            DWORD type = PROV_RSA_FULL;
            RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image), sizeof(image));
            RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof(type));
            RegCloseKey(key);
        }
        path_ = path;
    }
    ~AliasProvider() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_.c_str()); }

private:
    std::string path_;
};

TEST(BrimlowScript, ProviderChoiceAlgorithmAndContainerOnRsaenh) {
    // The provider list as CryptoAPI enumerates it.
    std::string expected;
    wchar_t name[512];
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, size = sizeof(name);
        if (!CryptEnumProvidersW(i, nullptr, 0, &type, name, &size)) {
            break;
        }
        expected += (i == 0 ? "" : "||") + Narrow(name);
    }
    ASSERT_NE(expected.find(kBase), std::string::npos);
    ASSERT_NE(expected.find(kEnhanced), std::string::npos);

    struct Row {
        const char* length;
        std::string provider;
        bool accepted;
        const char* text;
    };
    const Row rows[] = {
        {"2048", kBase, false, "Key length is not supported.\\n(0xa0072400)"},
        {"512", kBase, true, nullptr},
        {"4096", kEnhanced, true, nullptr},
        {"2048", kEnhanced, true, nullptr},
        {"1000", kEnhanced, false, "Key length is not supported.\\n(0xa0072400)"},
        {"3000", "Some Token Provider", true, nullptr},
        {"-5", "Some Token Provider", true, nullptr},
        {"1024", "   ", false, nullptr},
        {"1024", "", false, nullptr},
    };
    std::string lines = "invoke b TARQ_GetCSPInfo -> true string any > '${OUT}\\providers.txt'\n"
                        "invoke b TARQ_GetContainer -> true \"\"\n";
    for (const Row& r : rows) {
        lines += std::string("invoke b TARQ_SetCSPInfo ") + r.length + " \"" + r.provider + "\" -> " +
                 (r.accepted ? "true true\n" : "false false\n");
        if (r.text != nullptr) {
            lines += std::string("invoke b GetLastErrorDesc -> true \"") + r.text + "\"\n";
        } else if (!r.accepted) {
            lines += "invoke b GetLastErrorDesc -> true string ~ '\\n\\(0x80070057\\)$'\n";
        }
    }
    // The algorithm: either case, trimmed; spaces only or another name are
    // refused; SM2 refuses the MD5 request but a SHA-1 request takes the
    // SM2 path, which rsaenh refuses with its own code.
    lines += "invoke b TARQ_SetKeyAlgorithm \"   \" -> false false\n"
             "invoke b GetLastErrorDesc -> true string ~ '\\(0xa0072401\\)$'\n"
             "invoke b TARQ_SetKeyAlgorithm \"\" -> false false\n"
             "invoke b GetLastErrorDesc -> true string ~ '\\(0x80070057\\)$'\n"
             "invoke b TARQ_GetTempPublickey -> false null\n"
             "invoke b GetLastErrorDesc -> true string ~ '\\(0xa0072401\\)$'\n"
             "invoke b TARQ_SetCSPInfo 1024 \"" + std::string(kEnhanced) + "\" -> true true\n"
             "invoke b TARQ_SetKeyAlgorithm \" sm2 \" -> true true\n"
             "invoke b TARQ_PKCS10CertRequisitionwithMD5 \"CN=a\" 1 0 -> false null\n"
             "invoke b GetLastErrorDesc -> true string ~ '\\(0xa0072401\\)$'\n"
             "invoke b TARQ_PKCS10CertRequisition \"CN=a\" 1 0 -> false null\n"
             "invoke b GetLastErrorDesc -> true string ~ '\\n\\(0x(?!a0072401)[0-9a-f]{8}\\)$'\n"
             "invoke b TARQ_GetContainer -> true \"\"\n"
             "invoke b TARQ_SetKeyAlgorithm \"rSa\" -> true true\n"
             "invoke b TARQ_PKCS10CertRequisition \"CN=a\" 3 0 -> false null\n"
             "invoke b GetLastErrorDesc -> true string ~ '\\(0x80070057\\)$'\n"
             "invoke b TARQ_PKCS10CertRequisition \"\" 1 0 -> false null\n"
             "invoke b GetLastErrorDesc -> true string ~ '\\(0x80070057\\)$'\n";
    const std::set<std::string> before = Containers(kEnhanced);
    Page page;
    page.Run(lines);
    EXPECT_EQ(Out("providers.txt"), expected);
    EXPECT_EQ(Containers(kEnhanced), before) << "a refused request left a container";

    // Trimming and the first "&amp;": the stored name reaches CryptoAPI as
    // the registered one, so a temporary key is made under it.
    AliasProvider alias;
    const std::set<std::string> aliasBefore = Containers(kAliasProvider);
    page.Run(std::string("invoke b TARQ_SetCSPInfo 3000 \" Brimlow Test &amp; Co Provider \" -> true true\n") +
             "invoke b TARQ_SetKeyAlgorithm \"RSA\" -> true true\n"
             "invoke b TARQ_GetTempPublickey -> true string ~ '^[A-Za-z0-9+/=]+$' as TEMP\n"
             "invoke b TARQ_GetContainer -> true string ~ '^\\{[0-9A-F-]{36}\\}$' as TEMPBOX\n"
             "invoke b TARQ_SetCSPInfo 1024 \"Brimlow Test &amp;amp; Co Provider\" -> true true\n"
             "invoke b TARQ_GetTempPublickey -> false null\n"
             "invoke b TARQ_GetContainer -> true \"${TEMPBOX}\"\n"
             // A double request whose signing key rsaenh refuses (far above
             // its longest key): its container goes with the failure.
             "invoke b TARQ_SetCSPInfo 100000 \"Brimlow Test &amp; Co Provider\" -> true true\n"
             "invoke b TARQ_PKCS10CertRequisition \"CN=a\" 2 0 -> false null\n"
             "invoke b GetLastErrorDesc -> true string ~ '\\n\\(0x8009[0-9a-f]{4}\\)$'\n"
             "invoke b TARQ_GetContainer -> true \"${TEMPBOX}\"\n");
    std::set<std::string> aliasAfter = Containers(kAliasProvider);
    EXPECT_EQ(aliasAfter.size(), aliasBefore.size() + 1);
    for (const std::string& c : aliasAfter) {
        if (aliasBefore.count(c) == 0) {
            DeleteContainer(c, kAliasProvider);
        }
    }
}

TEST(BrimlowScript, PermissionProbeLeavesNoTrialContainer) {
    const std::set<std::string> before = Containers(kBase);
    {
        Page page;
        page.Run("invoke b TARQ_HavePermissiontoGenerateKeyPair -> true true\n"
                 "invoke b GetLastErrorDesc -> true string ~ '\\(0x00000000\\)$'\n"
                 "invoke b TARQ_GetContainer -> true \"\"\n");
    }
    EXPECT_EQ(Containers(kBase), before);
}

// A self-signed certificate in the user's MY store whose key sits in an
// rsaenh container; removed again with its container.
class MyCertificate {
public:
    MyCertificate() {
        HCRYPTPROV prov = 0;
        DeleteContainer(kContainer, kEnhanced);
        if (!CryptAcquireContextA(&prov, kContainer, kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            ADD_FAILURE() << "container: " << GetLastError();
            return;
        }
        HCRYPTKEY key = 0;
        if (CryptGenKey(prov, AT_SIGNATURE, 1024 << 16, &key)) {
            CryptDestroyKey(key);
        }
        BYTE nameDer[256];
        DWORD nameSize = sizeof(nameDer);
        CertStrToNameA(X509_ASN_ENCODING, "CN=Brimlow Agent Test", CERT_X500_NAME_STR, nullptr, nameDer, &nameSize,
                       nullptr);
        CERT_NAME_BLOB subject = {nameSize, nameDer};
        CRYPT_KEY_PROV_INFO info = {};
        std::wstring container = Wide(kContainer);
        info.pwszContainerName = &container[0];
        info.pwszProvName = const_cast<wchar_t*>(kEnhancedW);
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = AT_SIGNATURE;
        cert_ = CertCreateSelfSignCertificate(prov, &subject, 0, &info, nullptr, nullptr, nullptr, nullptr);
        CryptReleaseContext(prov, 0);
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        if (cert_ == nullptr || my == nullptr ||
            !CertAddCertificateContextToStore(my, cert_, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            ADD_FAILURE() << "certificate not placed: " << GetLastError();
        }
        CertCloseStore(my, 0);
    }
    ~MyCertificate() {
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        PCCERT_CONTEXT found = my != nullptr && cert_ != nullptr
                                   ? CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert_,
                                                                nullptr)
                                   : nullptr;
        if (found != nullptr) {
            CertDeleteCertificateFromStore(found);
        }
        if (my != nullptr) {
            CertControlStore(my, 0, CERT_STORE_CTRL_COMMIT, nullptr);
            CertCloseStore(my, 0);
        }
        if (cert_ != nullptr) {
            CertFreeCertificateContext(cert_);
        }
        DeleteContainer(kContainer, kEnhanced);
    }
    // The serial number, most significant byte first, lower-case hex.
    std::string SerialHex() const {
        std::string hex;
        const CRYPT_INTEGER_BLOB& s = cert_->pCertInfo->SerialNumber;
        for (DWORD i = s.cbData; i > 0; --i) {
            char two[3];
            snprintf(two, sizeof(two), "%02x", s.pbData[i - 1]);
            hex += two;
        }
        return hex;
    }

    static constexpr char kContainer[] = "brimlow-script-test-my";

private:
    PCCERT_CONTEXT cert_ = nullptr;
};

TEST(BrimlowScript, CertificateListHoldsThePlacedCertificate) {
    MyCertificate placed;
    Page page;
    page.Run("invoke b TARQ_GetAllCertInfo -> true string any > '${OUT}\\certs.txt'\n");
    const std::string text = Out("certs.txt");

    // The framework's records of the same store.
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    wchar_t* records = nullptr;
    ASSERT_EQ(GetAllCertificatesInfoinStore(&records, my), S_OK);
    CertCloseStore(my, 0);
    EXPECT_EQ(text, Narrow(records));
    delete[] records;

    bool seen = false;
    std::stringstream all(text);
    std::string record;
    while (std::getline(all, record, '|')) {
        if (record.find("Brimlow Agent Test") != std::string::npos) {
            seen = true;
            EXPECT_NE(record.find(";" + placed.SerialHex() + ";"), std::string::npos) << record;
            EXPECT_EQ(record.substr(record.size() - strlen(kEnhanced)), kEnhanced) << record;
        }
    }
    EXPECT_TRUE(seen) << text;
}

// ---- The chain check around the installer hook ----

// The test PKI's CA certificates out of the machine's stores (pki\ca).
// The machine's root certificate key stays, as Windows always has it
// (a fresh Wine prefix lacks it until crypt32 first writes a root).
void ResetMachineChains() {
    HKEY roots = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, CERT_CHAIN_ROOT_STORE_PATH, 0, nullptr, 0, KEY_READ, nullptr, &roots,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(roots);
    std::ifstream in(wintest::ExeDir() + "pki\\ca\\manifest.txt");
    std::string line;
    HCERTSTORE ca = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                  CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA");
    ASSERT_NE(ca, nullptr);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream s(line);
        std::string field;
        while (std::getline(s, field, '|')) {
            f.push_back(field);
        }
        if (f.size() < 4) {
            continue;
        }
        const std::string thumbprint = f[3];
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(CERT_CHAIN_ROOT_STORE_PATH) + L"\\" + Wide(thumbprint)).c_str());
        std::vector<PCCERT_CONTEXT> doomed;
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(ca, cert)) != nullptr) {
            BYTE hash[20];
            DWORD n = sizeof(hash);
            char hex[41] = {0};
            if (CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &n)) {
                for (int i = 0; i < 20; ++i) {
                    snprintf(hex + 2 * i, 3, "%02X", hash[i]);
                }
            }
            if (thumbprint == hex) {
                doomed.push_back(CertDuplicateCertificateContext(cert));
            }
        }
        for (PCCERT_CONTEXT c : doomed) {
            CertDeleteCertificateFromStore(c);
        }
    }
    // Wine writes deletions only on a commit.
    CertControlStore(ca, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(ca, 0);
}

TEST(BrimlowScript, ChainCheckIsTrueOnlyAfterTheInstallerHook) {
    ResetMachineChains();
    {
        Page page;
        page.Run("invoke b TARQ_CheckCertificateChain -> false false\n"
                 "invoke b GetLastErrorDesc -> true string ~ '\\n\\(0x(?!00000000)[0-9a-f]{8}\\)$'\n"
                 "install -> 0\n"
                 "invoke b TARQ_CheckCertificateChain -> true true\n"
                 "invoke b GetLastErrorDesc -> true string ~ '\\(0x00000000\\)$'\n");
    }
    ResetMachineChains();
}

// ---- RSA requests on the Enhanced provider ----

TEST(BrimlowScript, RsaRequestsVerifyAndCarryTheContainersKeys) {
    const std::set<std::string> before = Containers(kEnhanced);
    const std::string dn = "CN=Brimlow Script,OU=Enrolment,O=Test Bank,C=CN";
    // With a 512-bit key this one makes a request of 300 DER bytes: 400
    // base64 characters, six lines of 64 and one of 16.
    const std::string dn300 = "CN=Brimlow Script,OU=Enrolment " + std::string(33, 'x') + ",O=Test Bank,C=CN";
    {
        Page page;
        page.Run("invoke b TARQ_SetCSPInfo 1024 \"" + std::string(kEnhanced) + "\" -> true true\n"
                 "invoke b TARQ_SetKeyAlgorithm \"RSA\" -> true true\n"
                 "invoke b TARQ_PKCS10CertRequisition \"" + dn + "\" 1 0 -> true string any > '${OUT}\\sha1.b64'\n"
                 "invoke b TARQ_GetContainer -> true string any > '${OUT}\\sha1.box'\n"
                 "invoke b TARQ_PKCS10CertRequisitionwithMD5 \"" + dn + "\" 1 0 -> true string any > '${OUT}\\md5.b64'\n"
                 "invoke b TARQ_GetContainer -> true string any > '${OUT}\\md5.box'\n"
                 "invoke b TARQ_PKCS10CertRequisition \"" + dn + "\" 2 0 -> true string any > '${OUT}\\double.b64'\n"
                 "invoke b TARQ_GetContainer -> true string any > '${OUT}\\double.box'\n"
                 "invoke b TARQ_SetCSPInfo 512 \"" + std::string(kEnhanced) + "\" -> true true\n"
                 "invoke b TARQ_PKCS10CertRequisition \"" + dn300 + "\" 1 0 -> true string any > '${OUT}\\short.b64'\n"
                 "invoke b TARQ_GetContainer -> true string any > '${OUT}\\short.box'\n"
                 "invoke b TARQ_GetTempPublickey -> true string any > '${OUT}\\temp.b64'\n"
                 "invoke b TARQ_GetContainer -> true string any > '${OUT}\\temp.box'\n"
                 "invoke b GetLastErrorDesc -> true string ~ '\\(0x00000000\\)$'\n");
    }
    // The temporary key: base64 of the RSAPublicKey of the new container's
    // exchange key (Wine's base64 decoder).
    const std::string temp = Out("temp.b64");
    DWORD size = 0;
    ASSERT_TRUE(CryptStringToBinaryA(temp.c_str(), static_cast<DWORD>(temp.size()), CRYPT_STRING_BASE64, nullptr,
                                     &size, nullptr, nullptr));
    std::vector<uint8_t> tempKey(size);
    ASSERT_TRUE(CryptStringToBinaryA(temp.c_str(), static_cast<DWORD>(temp.size()), CRYPT_STRING_BASE64,
                                     tempKey.data(), &size, nullptr, nullptr));
    EXPECT_EQ(temp.find('\n'), std::string::npos);
    EXPECT_EQ(tempKey, ContainerKey(Out("temp.box"), AT_KEYEXCHANGE));
    DeleteContainer(Out("temp.box"), kEnhanced);

    // The trace tells of every step but holds no key or request text.
    const std::string trace = ReadFile(Page::TracePath());
    EXPECT_NE(trace.find("TARQ_PKCS10CertRequisition"), std::string::npos);
    EXPECT_EQ(trace.find(temp.substr(0, 40)), std::string::npos);
    for (const char* name : {"sha1.b64", "md5.b64", "double.b64", "short.b64"}) {
        const std::string text = Out(name);
        for (size_t at = 0; at + 40 <= text.size(); at += 66) {
            EXPECT_EQ(trace.find(text.substr(at, 40)), std::string::npos) << name;
        }
    }
    struct Case {
        const char* name;
        const char* signatureOid;
        bool isDouble;
    };
    const Case cases[] = {
        {"sha1", "1.2.840.113549.1.1.5", false},
        {"md5", "1.2.840.113549.1.1.4", false},
        {"double", "1.2.840.113549.1.1.5", true},
        {"short", "1.2.840.113549.1.1.5", false},
    };
    std::vector<std::string> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string container = Out(std::string(c.name) + ".box");
        EXPECT_EQ(container.size(), 38u);
        made.push_back(container);
        p10check::Bytes der;
        std::string why;
        std::vector<size_t> lines;
        ASSERT_TRUE(p10check::DecodeRequestText(Out(std::string(c.name) + ".b64"), &der, &lines, &why)) << why;
        if (std::string(c.name) == "short") {
            EXPECT_EQ(der.size(), 300u);
            EXPECT_EQ(lines, std::vector<size_t>({64, 64, 64, 64, 64, 64, 16}));
        }
        p10check::Request r;
        ASSERT_TRUE(p10check::ParseRequest(der, &r, &why)) << why;
        EXPECT_TRUE(p10check::VerifyRequestSignature(r, &why)) << why;
        EXPECT_EQ(r.signatureOid, c.signatureOid);
        if (!c.isDouble) {
            EXPECT_TRUE(p10check::OpenSslVerifiesRequest(der, &why)) << why;
            EXPECT_EQ(r.publicKey, ContainerKey(container, AT_KEYEXCHANGE));
        } else {
            EXPECT_EQ(r.publicKey, ContainerKey(container, AT_SIGNATURE));
            EXPECT_EQ(r.challengePassword, "408215");
            EXPECT_EQ(r.exchangeKey, ContainerKey(container, AT_KEYEXCHANGE));
            EXPECT_FALSE(r.exchangeKey.empty());
        }
        ASSERT_EQ(r.subject.size(), 4u);
        EXPECT_EQ(r.subject[0].value, "CN");
        EXPECT_EQ(r.subject[0].tag, 0x13);
        EXPECT_EQ(r.subject[3].value, "Brimlow Script");
    }
    std::set<std::string> after = Containers(kEnhanced);
    EXPECT_EQ(after.size(), before.size() + 4);
    for (const std::string& c : made) {
        EXPECT_EQ(after.count(c), 1u) << c;
        DeleteContainer(c, kEnhanced);
    }
}

// ---- What reaches a provider ----

// A provider name of the test's own over the recording provider
// (ShellRecorderCsp.dll beside the test program, tests/shells/RECORDER.md):
// every call the plug-in makes of it lands in its log, and every call
// succeeds.
const char kRecorderProvider[] = "Brimlow Recording Provider";

class RecorderProvider {
public:
    RecorderProvider() : path_(std::string("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") +
                               kRecorderProvider),
                         log_(OutDir() + "\\recorder.log") {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            const std::string image = wintest::ExeDir() + "ShellRecorderCsp.dll";
            DWORD type = PROV_RSA_FULL;
            RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                           static_cast<DWORD>(image.size() + 1));
            RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof(type));
            RegCloseKey(key);
        }
        SetEnvironmentVariableA("SHELL_RECORDER_LOG", log_.c_str());
        Clear();
    }
    ~RecorderProvider() {
        SetEnvironmentVariableA("SHELL_RECORDER_LOG", nullptr);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_.c_str());
    }
    void Clear() { DeleteFileA(log_.c_str()); }
    // The log lines that begin with entry and contain every one of parts.
    int Count(const std::string& entry, const std::vector<std::string>& parts = {}) const {
        std::istringstream lines(ReadFile(log_));
        int n = 0;
        for (std::string line; std::getline(lines, line);) {
            bool all = line.compare(0, entry.size(), entry) == 0;
            for (const std::string& part : parts) {
                all = all && line.find(part) != std::string::npos;
            }
            n += all ? 1 : 0;
        }
        return n;
    }

private:
    std::string path_;
    std::string log_;
};

// The DER of a PEM certificate of the test PKI.
Bytes PemDer(const std::string& file) {
    const std::string pem = ReadFile(wintest::ExeDir() + "pki\\" + file);
    DWORD size = 0;
    Bytes der;
    if (CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                             nullptr, nullptr)) {
        der.resize(size);
        CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                             &size, nullptr, nullptr);
        der.resize(size);
    }
    return der;
}

std::string Base64Of(const Bytes& bytes) {
    DWORD n = 0;
    CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                         nullptr, &n);
    std::string text(n, '\0');
    CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                         &text[0], &n);
    text.resize(n);
    return text;
}

// Base64 as the authority sends it: a "," after every 64 characters and at
// the end.
std::string AuthorityText(const Bytes& bytes) {
    const std::string b = Base64Of(bytes);
    std::string out;
    for (size_t i = 0; i < b.size(); i += 64) {
        out += b.substr(i, 64) + ",";
    }
    return out;
}

// An envelope of the provider's way for SM2 (session key type 0, field A
// empty), whose field B holds fieldB as the authority wraps it.
std::string Sm2Envelope(const Bytes& fieldB) {
    char number[17];
    auto num = [&number](size_t n) {
        snprintf(number, sizeof number, "%016u", static_cast<unsigned>(n));
        return std::string(number);
    };
    const std::string b = AuthorityText(fieldB);
    return num(0) + num(1) + num(0) + num(0) + num(b.size()) + b;
}

// SEQUENCE { INTEGER 1, OCTET STRING value } for values under 256 bytes.
Bytes WrappedKey(const Bytes& value) {
    Bytes octets = {0x04, 0x81, static_cast<uint8_t>(value.size())};
    octets.insert(octets.end(), value.begin(), value.end());
    Bytes der = {0x30, 0x81, static_cast<uint8_t>(3 + octets.size()), 0x02, 0x01, 0x01};
    der.insert(der.end(), octets.begin(), octets.end());
    return der;
}

// A certificate reaches the provider (KP_CERTIFICATE, and in the provider's
// way of the encryption import the key record before it) only when the
// page's text is one whole certificate: a text announcing 16 KiB in 4
// bytes, a text of no base64 and a certificate with bytes after it are
// refused before the provider is opened, so the temporary key stays.
TEST(BrimlowScript, OnlyAWholeCertificateReachesTheProvider) {
    RecorderProvider recorder;
    const Bytes cert = PemDer("root.pem");
    ASSERT_GT(cert.size(), 100u);
    Bytes longer = cert;
    longer.insert(longer.end(), {0x05, 0x00, 0x05, 0x00});
    Bytes cipher(160);
    for (size_t i = 0; i < cipher.size(); ++i) {
        cipher[i] = static_cast<uint8_t>(3 * i + 7);
    }
    const std::string envelope = Sm2Envelope(WrappedKey(cipher));
    const std::string asn1 = "string ~ '\\(0x800931[0-9a-f]{2}\\)$'";
    const struct {
        const char* name;
        std::string text;
        bool whole;
        std::string signCode, encryptCode;  // GetLastErrorDesc after a refusal
    } rows[] = {
        {"16 KiB announced in 4 bytes", "MII/8A==", false, asn1, asn1},
        {"no base64 at all", "!!!!", false, asn1, "string ~ '\\(0xa0071403\\)$'"},
        {"a certificate with bytes after it", AuthorityText(longer), false, asn1, asn1},
        {"a whole certificate", AuthorityText(cert), true, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Page page;
        page.Define("CERT", row.text);
        page.Define("ENVELOPE", envelope);
        page.Run(std::string("invoke b TARQ_SetCSPInfo 1024 \"") + kRecorderProvider + "\" -> true true\n"
                 "invoke b TARQ_SetKeyAlgorithm \"SM2\" -> true true\n");
        recorder.Clear();
        page.Run(std::string("invoke b TARQ_ImportSignCert 2 \"${CERT}\" \"QEV-Box\" -> ") +
                 (row.whole ? "true true\n" : "false false\ninvoke b GetLastErrorDesc -> true " + row.signCode + "\n"));
        EXPECT_EQ(recorder.Count("X_CPSetKeyParam", {"param=1a"}), row.whole ? 1 : 0);
        EXPECT_EQ(recorder.Count("X_CPAcquireContext"), row.whole ? 1 : 0);
        recorder.Clear();
        page.Run(std::string("invoke b TARQ_ImportEncryptCert \"${ENVELOPE}\" \"${CERT}\" \"QEV-Box\" 0 -> ") +
                 (row.whole ? "true true\n"
                            : "false false\ninvoke b GetLastErrorDesc -> true " + row.encryptCode + "\n"));
        EXPECT_EQ(recorder.Count("X_CPImportKey"), row.whole ? 1 : 0) << "the temporary key replaced";
        EXPECT_EQ(recorder.Count("X_CPSetKeyParam", {"param=1a"}), row.whole ? 1 : 0);
    }
    // The certificate type chooses the key: 1 the exchange key, any other
    // the signature key.
    for (const auto& type : {std::make_pair(1, "spec=1"), std::make_pair(2, "spec=2"), std::make_pair(5, "spec=2"),
                             std::make_pair(0, "spec=2")}) {
        SCOPED_TRACE(type.first);
        Page page;
        page.Define("CERT", AuthorityText(cert));
        page.Run(std::string("invoke b TARQ_SetCSPInfo 1024 \"") + kRecorderProvider + "\" -> true true\n"
                 "invoke b TARQ_SetKeyAlgorithm \"RSA\" -> true true\n");
        recorder.Clear();
        page.Run("invoke b TARQ_ImportSignCert " + std::to_string(type.first) +
                 " \"${CERT}\" \"QEV-Box\" -> true true\n");
        EXPECT_EQ(recorder.Count("X_CPGetUserKey"), 1);
        EXPECT_EQ(recorder.Count("X_CPGetUserKey", {type.second}), 1);
    }
}

// A failing step's trace record names its source: the request builder,
// the requisition, the encryption import and the DER reader under the
// names the trace's readers know.
TEST(BrimlowScript, FailingStepsAreTracedUnderTheirSourceNames) {
    const std::set<std::string> before = Containers(kEnhanced);
    const Bytes cert = PemDer("root.pem");
    // Field A holds one byte: no DER header fits in it.
    char header[80];
    snprintf(header, sizeof header, "%016d%016d%016d%016d", 0, 1, 306, 5);
    const std::string envelope = std::string(header) + "MA==," + "0000000000000005" + "MA==,";
    {
        Page page;
        page.Define("CERT", AuthorityText(cert));
        page.Define("ENVELOPE", envelope);
        page.Run("invoke b TARQ_SetCSPInfo 1024 \"" + std::string(kEnhanced) + "\" -> true true\n"
                 "invoke b TARQ_SetKeyAlgorithm \"RSA\" -> true true\n"
                 "invoke b TARQ_PKCS10CertRequisition \"CN=\" 1 0 -> false null\n"
                 "invoke b TARQ_PKCS10CertRequisition \"CN=Brimlow,Script\" 1 0 -> false null\n"
                 "invoke b TARQ_ImportEncryptCert \"${ENVELOPE}\" \"${CERT}\" \"Brimlow-No-Box\" 0 -> false false\n");
    }
    std::istringstream lines(ReadFile(Page::TracePath()));
    std::set<std::string> sources;
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find('(');
        if (line.compare(0, 1, "[") == 0 && open != std::string::npos) {
            sources.insert(line.substr(1, open - 1));
        }
    }
    for (const char* name : {"PKCS10Request", "CertificateRequisition", "ImportEncryptCert", "ASN1Engine"}) {
        EXPECT_EQ(sources.count(name), 1u) << name;
    }
    for (const std::string& c : Containers(kEnhanced)) {
        if (before.count(c) == 0) {
            DeleteContainer(c, kEnhanced);
        }
    }
}

// ---- SM2 on the II provider over a profile-C virtual token ----

// The exported public key blob of a container's pair of keySpec.
Bytes BlobOf(const std::string& container, DWORD keySpec) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, container.c_str(), VANTREL_PROV_NAME, PROV_RSA_FULL, 0)) {
        ADD_FAILURE() << "container " << container << " does not open: " << std::hex << GetLastError();
        return {};
    }
    Bytes blob = enrolltest::BlobOf(prov, keySpec);
    CryptReleaseContext(prov, 0);
    return blob;
}

// X and Y of a 140-byte blob, big-endian (the blob holds each least
// significant byte first in its 64-byte field).
Bytes PointOf(const Bytes& blob) {
    Bytes point;
    if (blob.size() != kSm2PublicBlobLength) {
        return point;
    }
    for (size_t offset : {kSm2BlobXOffset, kSm2BlobYOffset}) {
        for (size_t i = 32; i > 0; --i) {
            point.push_back(blob[offset + i - 1]);
        }
    }
    return point;
}

class BrimlowSm2 : public csptest::UnitsTokenTest {
protected:
    // The token library's PIN cache for the process, kept open during the
    // script.
    void CachePin() { pin_.Open(); }

    // The request the script wrote to NAME.b64, its container in NAME.box.
    void CheckSm2Request(const std::string& name, bool isDouble) {
        SCOPED_TRACE(name);
        const std::string container = Out(name + ".box");
        Bytes der;
        std::string why;
        ASSERT_TRUE(p10check::DecodeRequestText(Out(name + ".b64"), &der, nullptr, &why)) << why;
        p10check::Request r;
        ASSERT_TRUE(p10check::ParseRequest(der, &r, &why)) << why;
        EXPECT_TRUE(p10check::VerifyRequestSignature(r, &why)) << why;
        if (!isDouble) {
            EXPECT_TRUE(p10check::OpenSslVerifiesRequest(der, &why)) << why;
        }
        EXPECT_EQ(r.signatureOid, "1.2.156.10197.1.501");
        EXPECT_TRUE(r.signatureAlgorithmHasNull);
        EXPECT_FALSE(r.keyAlgorithmHasNull);
        ASSERT_EQ(r.publicKey.size(), 65u);
        EXPECT_EQ(Bytes(r.publicKey.begin() + 1, r.publicKey.end()),
                  PointOf(BlobOf(container, isDouble ? AT_SIGNATURE : AT_KEYEXCHANGE)));
        if (isDouble) {
            const Bytes exchange = BlobOf(container, AT_KEYEXCHANGE);
            ASSERT_EQ(exchange.size(), kSm2PublicBlobLength) << "both pairs in one container";
            ASSERT_EQ(r.exchangeKey.size(), 136u);
            Bytes attributePoint(r.exchangeKey.begin() + 8, r.exchangeKey.begin() + 40);
            attributePoint.insert(attributePoint.end(), r.exchangeKey.begin() + 72, r.exchangeKey.begin() + 104);
            EXPECT_EQ(attributePoint, PointOf(exchange));
            EXPECT_EQ(r.challengePassword, "408215");
        }
    }
};

TEST_F(BrimlowSm2, TemporaryKeyAndRequestsVerify) {
    CachePin();
    const std::set<std::string> before = Containers(VANTREL_PROV_NAME);
    const std::string dn = "CN=SM2 Script User,O=Test Bank,C=CN";
    Page page;
    page.Run(std::string("invoke b TARQ_SetCSPInfo 256 \"") + VANTREL_PROV_NAME + "\" -> true true\n"
             "invoke b TARQ_SetKeyAlgorithm \"SM2\" -> true true\n"
             "invoke b TARQ_GetTempPublickey -> true string any > '${OUT}\\sm2temp.b64'\n"
             "invoke b TARQ_GetContainer -> true string any > '${OUT}\\sm2temp.box'\n"
             "invoke b TARQ_PKCS10CertRequisition \"" + dn + "\" 1 0 -> true string any > '${OUT}\\sm2single.b64'\n"
             "invoke b TARQ_GetContainer -> true string any > '${OUT}\\sm2single.box'\n");

    // The temporary key in the authority's form: 184 characters, 136 bytes.
    const std::string temp = Out("sm2temp.b64");
    EXPECT_EQ(temp.size(), 184u);
    Bytes ca(200);
    DWORD size = static_cast<DWORD>(ca.size());
    ASSERT_TRUE(CryptStringToBinaryA(temp.c_str(), static_cast<DWORD>(temp.size()), CRYPT_STRING_BASE64, ca.data(),
                                     &size, nullptr, nullptr));
    ca.resize(size);
    ASSERT_EQ(ca.size(), 136u);
    EXPECT_EQ(Bytes(ca.begin(), ca.begin() + 8), Bytes({0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
    Bytes caPoint(ca.begin() + 8, ca.begin() + 40);
    caPoint.insert(caPoint.end(), ca.begin() + 72, ca.begin() + 104);
    EXPECT_EQ(caPoint, PointOf(BlobOf(Out("sm2temp.box"), AT_KEYEXCHANGE)));

    // The card has few containers: the first two go before the double
    // request.
    CheckSm2Request("sm2single", false);
    DeleteContainer(Out("sm2temp.box"), VANTREL_PROV_NAME);
    DeleteContainer(Out("sm2single.box"), VANTREL_PROV_NAME);
    EXPECT_EQ(Containers(VANTREL_PROV_NAME), before);

    page.Run("invoke b TARQ_PKCS10CertRequisition \"" + dn + "\" 2 0 -> true string any > '${OUT}\\sm2double.b64'\n"
             "invoke b TARQ_GetContainer -> true string any > '${OUT}\\sm2double.box'\n"
             "invoke b TARQ_GetContainer -> true string any as sm2box\n"
             "invoke b TARQ_PKCS10CertRequisitionwithMD5 \"" + dn + "\" 1 0 -> false null\n"
             "invoke b GetLastErrorDesc -> true \"Invalid key algorithm.\\n(0xa0072401)\"\n"
             // A request that fails after its keys were made (a DN part
             // without "=") leaves no container; the last name stays.
             "invoke b TARQ_PKCS10CertRequisition \"CN\" 2 0 -> false null\n"
             "invoke b TARQ_GetContainer -> true \"${sm2box}\"\n");
    CheckSm2Request("sm2double", true);
    std::set<std::string> expected = before;
    expected.insert(Out("sm2double.box"));
    EXPECT_EQ(Containers(VANTREL_PROV_NAME), expected);
    DeleteContainer(Out("sm2double.box"), VANTREL_PROV_NAME);
}

// The PIN typed by the UI robot into the provider's PIN dialog when the
// request's keys are made and signed (nothing before the script may ask
// for the PIN: a dialog without the robot would wait for ever).
TEST_F(BrimlowSm2, PinTypedIntoThePinDialog) {
    Page page;
    page.Run(std::string("invoke b TARQ_SetCSPInfo 256 \"") + VANTREL_PROV_NAME + "\" -> true true\n"
             "invoke b TARQ_SetKeyAlgorithm \"sm2\" -> true true\n"
             "robot deadline 20000\n"
             "robot wait 1037\n"
             "robot type 1037 \"12345678\"\n"
             "robot press 1031\n"
             "invoke b TARQ_PKCS10CertRequisition \"CN=SM2 Robot User,C=CN\" 1 0 -> true string any > '${OUT}\\sm2pin.b64'\n"
             "invoke b TARQ_GetContainer -> true string any > '${OUT}\\sm2pin.box'\n");
    Bytes der;
    std::string why;
    EXPECT_TRUE(p10check::DecodeRequestText(Out("sm2pin.b64"), &der, nullptr, &why) &&
                p10check::OpenSslVerifiesRequest(der, &why))
        << why;
    // Clean-up without another dialog: the PIN cached for the process.
    CachePin();
    DeleteContainer(Out("sm2pin.box"), VANTREL_PROV_NAME);
}

}  // namespace
