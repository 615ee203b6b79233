// The enrolment plug-in's installer hook and the chain code, under 32-bit
// Wine in the lane's own prefix, over the test PKI's chains (pki\chains,
// pki\ca): the hook through the test host (which initialises COM) on the
// test flavours of the plug-in; the chain check before and after, also in a
// copy of this program that Wine runs as Windows 2000 (no SHA-256); and
// chain documents built here from the PKI's pieces for the bad-input codes
// and the reading rules. Wine's registry and crypt32 are the oracles: the
// registry values against the PKI's Blob files, the stores by SHA-1.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/framework/cert_chain.h"
#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_trace_win.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/pki/ca_manifest.h"
#include "tests/plugins/windows_version_child.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const HRESULT kXmlParseFailed = static_cast<HRESULT>(PluginError(kMsgXmlParseFailed));
const wchar_t kRootPath[] = CERT_CHAIN_ROOT_STORE_PATH;
const char kChildVariable[] = "BRIMLOW_CHAIN_CHECK_DOCUMENT";

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string PkiDir() { return wintest::ExeDir() + "pki\\"; }
std::string ChainPath(const std::string& file) { return PkiDir() + "chains\\" + file; }

// A copy of this program started by ChildCheck: the chain check of the
// document named by the variable, its HRESULT as the exit code.
int CheckChainWhenChild() {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA(kChildVariable, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return 0;
    }
    HRESULT com = CoInitialize(nullptr);
    Bytes doc = ReadBytes(path);
    HRESULT hr = CheckCertChainfromBlobData(doc.data(), static_cast<DWORD>(doc.size()));
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    ExitProcess(static_cast<UINT>(hr));
}
const int kCheckedAsChild = CheckChainWhenChild();

using camanifest::Blob;
using camanifest::CaCert;
using camanifest::Der;
using camanifest::Manifest;
using camanifest::Named;

std::vector<CaCert> WithRole(const std::string& role) {
    std::vector<CaCert> out;
    for (const CaCert& c : Manifest()) {
        if (c.role == role) {
            out.push_back(c);
        }
    }
    return out;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string Sha1Hex(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD n = sizeof(hash);
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &n)) {
        return "";
    }
    char hex[41];
    for (int i = 0; i < 20; ++i) {
        snprintf(hex + 2 * i, 3, "%02X", hash[i]);
    }
    return hex;
}

// How many certificates with this thumbprint the system store shows.
int CountInStore(DWORD location, const wchar_t* name, const std::string& thumbprint) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     location | CERT_STORE_READONLY_FLAG, name);
    if (store == nullptr) {
        return -1;
    }
    int count = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        count += Sha1Hex(cert) == thumbprint ? 1 : 0;
    }
    CertCloseStore(store, 0);
    return count;
}

int InMachineCa(const CaCert& c) { return CountInStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA", c.thumbprint); }

int MachineCaSize() {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"CA");
    int count = 0;
    PCCERT_CONTEXT cert = nullptr;
    while (store != nullptr && (cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        ++count;
    }
    CertCloseStore(store, 0);
    return count;
}

// The "Blob" value of the root's key; absent: false.
bool RootValue(const std::string& thumbprint, Bytes* value) {
    std::wstring key = std::wstring(kRootPath) + L"\\" + Wide(thumbprint);
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Blob", RRF_RT_REG_BINARY, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    value->assign(size, 0);
    return RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Blob", RRF_RT_REG_BINARY, nullptr, value->data(),
                        &size) == ERROR_SUCCESS;
}

bool RootKeyExists(const std::string& thumbprint) {
    std::wstring key = std::wstring(kRootPath) + L"\\" + Wide(thumbprint);
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(k);
    return true;
}

void WriteRootValue(const std::string& thumbprint, const Bytes& blob) {
    std::wstring key = std::wstring(kRootPath) + L"\\" + Wide(thumbprint);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, L"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(k);
}

void AddToMachineCa(const Bytes& der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
}

void RemoveFromMachineCa(const std::string& thumbprint) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA");
    if (store == nullptr) {
        return;
    }
    std::vector<PCCERT_CONTEXT> doomed;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (Sha1Hex(cert) == thumbprint) {
            doomed.push_back(CertDuplicateCertificateContext(cert));
        }
    }
    for (PCCERT_CONTEXT c : doomed) {
        CertDeleteCertificateFromStore(c);
    }
    // Wine writes deletions only on a commit (it keeps a reference on the
    // store after them).
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
}

// No certificate of the test PKI's chains in the machine's stores.
void Reset() {
    for (const CaCert& c : Manifest()) {
        RemoveFromMachineCa(c.thumbprint);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kRootPath) + L"\\" + Wide(c.thumbprint)).c_str());
    }
}

// The machine as an older installation left it: retired intermediates and
// the decoys in "CA", retired roots in the registry and in "CA".
void Preload() {
    for (const CaCert& c : Manifest()) {
        if (c.role == "retired-intermediate" || c.role.compare(0, 6, "decoy-") == 0) {
            AddToMachineCa(Der(c));
        } else if (c.role == "retired-root") {
            WriteRootValue(c.thumbprint, Blob(c));
            AddToMachineCa(Der(c));
        }
    }
}

class ComScope {
public:
    ComScope() : hr_(CoInitialize(nullptr)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) {
            CoUninitialize();
        }
    }

private:
    HRESULT hr_;
};

HRESULT CheckChain(const std::string& file) {
    Bytes doc = ReadBytes(ChainPath(file));
    return CheckCertChainfromBlobData(doc.data(), static_cast<DWORD>(doc.size()));
}

// The test host loads the plug-in and runs its installer hook (COM
// initialised around it), then more script lines when given.
void HostInstall(const std::string& dll, const std::string& more = "") {
    nphost::Host host;
    std::string folder = wintest::ExeDir();
    host.Define("PLUGIN_DIR", folder.substr(0, folder.size() - 1));
    bool ok = host.RunText("load ${PLUGIN_DIR}\\" + dll + " -> ok\n" + more + "install -> 0\n", dll);
    ok = host.Finish() && ok;
    EXPECT_TRUE(ok) << host.FailureText();
}

const char* const kChainFiles[] = {"rsa-production.xml", "sm2-production.xml", "rsa-test.xml", "sm2-test.xml"};

// Every chain's roots as registry values byte-equal to the PKI's Blobs and
// in the "Root" view, its intermediates once in the machine's "CA" store,
// no root there.
void ExpectChainsInstalled() {
    for (const CaCert& c : WithRole("root")) {
        Bytes value;
        EXPECT_TRUE(RootValue(c.thumbprint, &value) && value == Blob(c)) << c.name;
        EXPECT_EQ(CountInStore(CERT_SYSTEM_STORE_CURRENT_USER, L"Root", c.thumbprint), 1) << c.name;
        EXPECT_EQ(InMachineCa(c), 0) << c.name << ": self-signed, never added to CA";
    }
    for (const CaCert& c : WithRole("intermediate")) {
        EXPECT_EQ(InMachineCa(c), 1) << c.name;
    }
}

void ExpectNoChainInstalled() {
    for (const CaCert& c : WithRole("root")) {
        EXPECT_FALSE(RootKeyExists(c.thumbprint)) << c.name;
    }
    for (const CaCert& c : WithRole("intermediate")) {
        EXPECT_EQ(InMachineCa(c), 0) << c.name;
    }
}

// removed: the rows ran. The decoys with another serial, the low-order
// bytes of a retired serial or more bytes in front stay; the one whose DN
// merely contains a retired DN (same issuer and serial) goes with it, by
// the substring rule of the DN match.
void ExpectRetired(bool removed) {
    for (const CaCert& c : Manifest()) {
        if (c.role == "retired-intermediate" || c.role == "decoy-removed") {
            EXPECT_EQ(InMachineCa(c), removed ? 0 : 1) << c.name;
        } else if (c.role == "retired-root") {
            EXPECT_EQ(InMachineCa(c), removed ? 0 : 1) << c.name;
            EXPECT_EQ(RootKeyExists(c.thumbprint), !removed) << c.name;
        } else if (c.role == "decoy-kept") {
            EXPECT_EQ(InMachineCa(c), 1) << c.name;
        }
    }
}

// The roots looked up by a 64-bit process (the runner names the 64-bit
// build in II_PEER_DIR; without it the program beside this one answers).
void ExpectRootsFoundByPeer() {
    std::string args;
    for (const CaCert& c : WithRole("root")) {
        args += " " + c.thumbprint;
    }
    wintest::Process peer;
    ASSERT_TRUE(peer.Start("chain_root_lookup.exe", args));
    EXPECT_EQ(peer.Wait(60000), 0) << "roots absent in the peer's Root view";
}

TEST(BrimlowInstall, InstallsTheChainsRemovesRetiredCasAndChangesNothingTheSecondTime) {
    ComScope com;
    Reset();
    Preload();
    for (const char* file : kChainFiles) {
        EXPECT_EQ(CheckChain(file), CRYPT_E_NOT_FOUND) << file << " before the hook";
    }

    HostInstall("brimlow_testchains.dll");
    ExpectChainsInstalled();
    ExpectRetired(true);
    ExpectRootsFoundByPeer();

    // The resources are the chain folder's documents, and the check passes
    // on them now.
    HMODULE module = LoadLibraryExW((Wide(wintest::ExeDir()) + L"brimlow_testchains.dll").c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    for (UINT id = 208; id <= 211; ++id) {
        uint8_t* data = nullptr;
        DWORD size = 0;
        ASSERT_EQ(LoadModuleResource(module, id, &data, &size), S_OK) << id;
        EXPECT_EQ(Bytes(data, data + size), ReadBytes(ChainPath(kChainFiles[id - 208]))) << id;
        EXPECT_EQ(CheckCertChainfromBlobData(data, size), S_OK) << id << " after the hook";
        delete[] data;
    }
    FreeLibrary(module);

    // A second run: the same values, no duplicate.
    std::map<std::string, Bytes> values;
    for (const CaCert& c : WithRole("root")) {
        RootValue(c.thumbprint, &values[c.thumbprint]);
    }
    int caSize = MachineCaSize();
    HostInstall("brimlow_testchains.dll");
    ExpectChainsInstalled();
    for (const CaCert& c : WithRole("root")) {
        Bytes value;
        EXPECT_TRUE(RootValue(c.thumbprint, &value) && value == values[c.thumbprint]) << c.name;
    }
    EXPECT_EQ(MachineCaSize(), caSize);
}

TEST(BrimlowInstall, FailingDeletionsStillLetTheImportsRun) {
    Reset();
    Preload();
    HostInstall("brimlow_failrows.dll");
    ExpectRetired(false);
    ExpectChainsInstalled();
}

TEST(BrimlowInstall, WithoutComTheDeletionsRunAndTheImportsFailQuietly) {
    Reset();
    Preload();
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    HMODULE module = LoadLibraryW((Wide(wintest::ExeDir()) + L"brimlow_testchains.dll").c_str());
    ASSERT_NE(module, nullptr);
    typedef HRESULT(WINAPI * InstallFunc)();
    InstallFunc install = reinterpret_cast<InstallFunc>(GetProcAddress(module, "NP_Install"));
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install(), S_OK);
    FreeLibrary(module);
    ExpectRetired(true);
    ExpectNoChainInstalled();
}

// The trace switched on for this user while the object lives.
class TraceSettings {
public:
    explicit TraceSettings(const std::string& file) {
        RegDeleteTreeW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY);
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
        DWORD flags = kTraceAll;
        RegSetValueExW(key, PLUGIN_TRACE_FLAGS_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags),
                       sizeof(flags));
        RegSetValueExA(key, "TraceFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                       static_cast<DWORD>(file.size() + 1));
        RegCloseKey(key);
    }
    ~TraceSettings() { RegDeleteTreeW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY); }
};

TEST(BrimlowInstall, TheLibraryBuiltWithoutAChainFolderCarriesNoChainData) {
    std::string file = wintest::TempPath("brimlow_trace.txt");
    DeleteFileA(file.c_str());
    Reset();
    Preload();
    {
        TraceSettings trace(file);
        HostInstall("Brimlow.dll",
                    "verinfo MIMEType -> any \"application/Brimlow.x86\"\n"
                    "verinfo FileExtents -> any \"*\"\n"
                    "verinfo FileOpenName -> any \"Brimlow.dll\"\n"
                    "mimedescription -> any \"application/npSorrelbox:*:npSorrelbox certificate utilities\"\n");
    }
    ExpectRetired(false);
    ExpectNoChainInstalled();
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("carries no chain data"), std::string::npos) << text;
    DeleteFileA(file.c_str());

    HMODULE module =
        LoadLibraryExW((Wide(wintest::ExeDir()) + L"Brimlow.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    uint8_t* data = nullptr;
    DWORD size = 0;
    EXPECT_EQ(LoadModuleResource(module, 208, &data, &size), HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(data, nullptr);
    FreeLibrary(module);
}

// This program's copy run with the Windows version Wine reports for it set
// to version: the exit code of its chain check of the document.
DWORD ChildCheck(const wchar_t* version, const std::string& document) {
    return wintest::RunCopyUnderWindowsVersion(L"chaincheck", version, Wide(kChildVariable).c_str(),
                                               Wide(document).c_str(), 120000);
}

TEST(ChainCheck, ASha256IntermediateIsNotAskedForWithoutSha256Support) {
    ComScope com;
    Reset();
    HostInstall("brimlow_testchains.dll");
    const CaCert& sha256 = Named("rsa-prod-int-sha256");
    ASSERT_EQ(sha256.sigalg, "sha256WithRSAEncryption");
    RemoveFromMachineCa(sha256.thumbprint);
    // The only certificate of the bag missing is the sha256WithRSA one.
    EXPECT_EQ(CheckChain("rsa-production.xml"), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(ChildCheck(L"win2k", ChainPath("rsa-production.xml")), 0u);
    // Another missing intermediate is still missing there.
    RemoveFromMachineCa(Named("rsa-prod-int-a").thumbprint);
    EXPECT_EQ(ChildCheck(L"win2k", ChainPath("rsa-production.xml")), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    Reset();
}

// ---- Chain documents built from the PKI's pieces ----

std::string Base64(const Bytes& bytes) {
    DWORD n = 0;
    CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                         nullptr, &n);
    std::string text(n, '\0');
    CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                         &text[0], &n);
    text.resize(n);
    return text;
}

// The base64 text of the bag of a chain document of the PKI.
std::string BagText(const std::string& file) {
    Bytes doc = ReadBytes(ChainPath(file));
    std::string text(doc.begin(), doc.end());
    size_t begin = text.find("<P7bContent>");
    size_t end = text.find("</P7bContent>");
    if (begin == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "no P7bContent in " << file;
        return "";
    }
    begin += strlen("<P7bContent>");
    return text.substr(begin, end - begin);
}

const char kImportPath[] = "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";

std::string Certificate(const std::string& path, const std::string& entry, const std::string& content,
                        const char* names = "ImportPath EntryPoint Content") {
    std::stringstream s(names);
    std::string n[3];
    s >> n[0] >> n[1] >> n[2];
    return "<Certificate SerialNum=\"01\"><" + n[0] + ">" + path + "</" + n[0] + "><" + n[1] + ">" + entry + "</" +
           n[1] + "><" + n[2] + ">" + content + "</" + n[2] + "></Certificate>";
}

std::string Document(const std::string& roots, const std::string& rest) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a comment before root -->\n<root>\n  "
           "<RootCACertificate>" +
           roots + "</RootCACertificate>\n  " + rest + "\n</root>\n";
}

TEST(ChainDocument, ReadingRulesAndBadInput) {
    ComScope com;
    const CaCert& a = Named("rsa-test-root");
    const CaCert& b = Named("sm2-test-root");
    const CaCert& intermediate = Named("rsa-test-int");
    const std::string blobA = Base64(Blob(a));
    const std::string blobB = Base64(Blob(b));
    const std::string bag = "<P7bContent>" + BagText("rsa-test.xml") + "</P7bContent>";
    const std::string rootA = Certificate(kImportPath, a.thumbprint, blobA);
    const std::string rootB = Certificate(kImportPath, b.thumbprint, blobB);

    // Blobs that fail the walk: a record longer than the value, and a
    // property 32 that is not a certificate.
    Bytes longer = Blob(a);
    longer.pop_back();
    Bytes notCert = {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0xCD, 32, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0x30, 1, 0};
    const HRESULT kAnyFailure = static_cast<HRESULT>(0x80000000u);

    struct Case {
        const char* what;
        std::string document;
        HRESULT expected;
        bool writesA, writesB, addsIntermediate;
    };
    const Case cases[] = {
        {"a document with a comment before root", Document(rootA, bag), S_OK, true, false, true},
        {"a child named with a suffix of P7bContent",
         Document(rootA, "<P7bContentV2>" + BagText("rsa-test.xml") + "</P7bContentV2>"), S_OK, true, false, true},
        {"children named the other way round: position decides, the values land right",
         Document(Certificate(kImportPath, a.thumbprint, blobA, "Content EntryPoint ImportPath"), bag), S_OK, true,
         false, true},
        {"values in another order: position decides, the path is taken as the thumbprint and refused",
         Document(Certificate(a.thumbprint, kImportPath, blobA), bag), kXmlParseFailed, false, false, false},
        {"a document that does not parse", "<root><RootCACertificate>", kXmlParseFailed, false, false, false},
        {"no RootCACertificate", "<root>" + bag + "</root>", kXmlParseFailed, false, false, false},
        {"no P7bContent: the roots written stay", Document(rootB + rootA, ""), kXmlParseFailed, true, true, false},
        {"a Certificate with two children",
         Document("<Certificate><ImportPath>x</ImportPath><EntryPoint>y</EntryPoint></Certificate>", bag),
         kXmlParseFailed, false, false, false},
        {"a Blob record beyond the value: nothing of that root, the one before stays",
         Document(rootB + Certificate(kImportPath, a.thumbprint, Base64(longer)), bag), kXmlParseFailed, false, true,
         false},
        {"a Blob of another certificate than its EntryPoint",
         Document(Certificate(kImportPath, b.thumbprint, blobA), bag), kXmlParseFailed, false, false, false},
        {"a property 32 that is not a certificate", Document(Certificate(kImportPath, a.thumbprint, Base64(notCert)), bag),
         kXmlParseFailed, false, false, false},
        {"an empty PKCS#7 bag: the roots written stay", Document(rootA, "<P7bContent></P7bContent>"), E_INVALIDARG,
         true, false, false},
        {"a bag that is not PKCS#7: the roots written stay", Document(rootA, "<P7bContent>MAMCAQA=</P7bContent>"),
         kAnyFailure, true, false, false},
    };
    for (const Case& c : cases) {
        Reset();
        HRESULT hr = ImportCertificateChainfromBlobData(reinterpret_cast<const uint8_t*>(c.document.data()),
                                                        static_cast<DWORD>(c.document.size()));
        if (c.expected == kAnyFailure) {
            EXPECT_LT(hr, 0) << c.what;
        } else {
            EXPECT_EQ(hr, c.expected) << c.what;
        }
        Bytes value;
        EXPECT_EQ(RootValue(a.thumbprint, &value) && value == Blob(a), c.writesA) << c.what;
        EXPECT_EQ(RootKeyExists(a.thumbprint), c.writesA) << c.what;
        EXPECT_EQ(RootValue(b.thumbprint, &value) && value == Blob(b), c.writesB) << c.what;
        EXPECT_EQ(RootKeyExists(b.thumbprint), c.writesB) << c.what;
        EXPECT_EQ(InMachineCa(intermediate), c.addsIntermediate ? 1 : 0) << c.what;
    }
    Reset();
    EXPECT_EQ(LoadXMLDom(nullptr, 0, nullptr), E_INVALIDARG);

    // A root whose ImportPath names another key under HKLM: refused, and
    // nothing lands under that key; the root store's path in other letter
    // case is the same key.
    const wchar_t kOtherPath[] = L"SOFTWARE\\QEV\\ChainDocumentTest";
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOtherPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr),
              ERROR_SUCCESS);
    const struct {
        std::string path;
        HRESULT expected;
    } paths[] = {
        {"SOFTWARE\\QEV\\ChainDocumentTest", kXmlParseFailed},
        {"SOFTWARE\\Microsoft\\SystemCertificates\\CA\\Certificates", kXmlParseFailed},
        {"software\\microsoft\\systemcertificates\\root\\certificates", S_OK},
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p.path);
        Reset();
        const std::string document = Document(Certificate(p.path, a.thumbprint, blobA), bag);
        EXPECT_EQ(ImportCertificateChainfromBlobData(reinterpret_cast<const uint8_t*>(document.data()),
                                                     static_cast<DWORD>(document.size())),
                  p.expected);
        EXPECT_EQ(RootKeyExists(a.thumbprint), p.expected == S_OK);
        DWORD subkeys = 1, values = 1;
        EXPECT_EQ(RegQueryInfoKeyW(other, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                   nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(subkeys + values, 0u) << "something written under the other key";
    }
    RegCloseKey(other);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kOtherPath);
    Reset();
}

// A retired root row whose thumbprint is empty or a path names no single
// key of the root store: the row fails with E_INVALIDARG and the store's
// keys stay as they were (an empty name would be the store's own key).
TEST(RetiredRoots, RowsWithoutOneThumbprintAreRefused) {
    ComScope com;
    Reset();
    Preload();
    const CaCert root = WithRole("retired-root").at(0);
    auto keys = []() {
        std::vector<std::wstring> names;
        HKEY store = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRootPath, 0, KEY_READ, &store) != ERROR_SUCCESS) {
            return names;
        }
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD n = 256;
            if (RegEnumKeyExW(store, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                break;
            }
            names.push_back(name);
        }
        RegCloseKey(store);
        return names;
    };
    const std::vector<std::wstring> before = keys();
    ASSERT_FALSE(before.empty());
    // A row of no CA in the stores: only its thumbprint can reach a key.
    const wchar_t kIssuer[] = L"CN=QEV No Such Retired Root, O=QEV, C=CN";
    const std::wstring thumbprints[] = {L"", Wide(root.thumbprint) + L"\\Sub", L"Other\\" + Wide(root.thumbprint)};
    for (const std::wstring& thumbprint : thumbprints) {
        SCOPED_TRACE(std::string(thumbprint.begin(), thumbprint.end()));
        EXPECT_EQ(DeleteTrustedRootCert(kIssuer, thumbprint.c_str(), L"0123", kIssuer), E_INVALIDARG);
        EXPECT_EQ(keys(), before);
        EXPECT_TRUE(RootKeyExists(root.thumbprint));
    }
    Reset();
}

}  // namespace
