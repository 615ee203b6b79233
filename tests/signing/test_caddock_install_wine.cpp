// The signing plug-in's installer hook and its location-aware removal of
// retired CA certificates, under 32-bit Wine in the lane's own prefix, over
// the test PKI's chains and retired tables (pki\chains, pki\ca): the hook
// through the test host on the test flavour caddock_testchains.dll, and the
// deletions called directly with the store opener replaced. The oracle is
// Wine's registry, where the registry-backed system stores keep each
// certificate as a key named by its SHA-1 (HKLM for the machine's stores,
// HKCU for the user's own), so that a copy in one location is told from
// one in the other (the user's view of "CA" also shows the machine's).
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/framework/cert_chain.h"
#include "plugins/signing/retired_delete.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/pki/ca_manifest.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const DWORD kMachine = CERT_SYSTEM_STORE_LOCAL_MACHINE;
const DWORD kUser = CERT_SYSTEM_STORE_CURRENT_USER;

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string PkiDir() { return wintest::ExeDir() + "pki\\"; }
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

using camanifest::Blob;
using camanifest::CaCert;
using camanifest::Der;
using camanifest::Manifest;
using camanifest::Named;

HKEY Hive(DWORD location) { return location == kMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The key of a certificate in a registry-backed system store.
std::wstring StoreKey(const wchar_t* store, const CaCert& c) {
    return std::wstring(L"SOFTWARE\\Microsoft\\SystemCertificates\\") + store + L"\\Certificates\\" +
           Wide(c.thumbprint);
}

bool KeyExists(HKEY hive, const std::wstring& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(k);
    return true;
}

bool InCa(DWORD location, const CaCert& c) { return KeyExists(Hive(location), StoreKey(L"CA", c)); }
bool RootKey(DWORD location, const CaCert& c) { return KeyExists(Hive(location), StoreKey(L"ROOT", c)); }

// The "Blob" value of the root's key in the machine's root store.
Bytes RootValue(const CaCert& c) {
    std::wstring key = StoreKey(L"ROOT", c);
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Blob", RRF_RT_REG_BINARY, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
        return Bytes();
    }
    Bytes value(size, 0);
    RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Blob", RRF_RT_REG_BINARY, nullptr, value.data(), &size);
    return value;
}

void WriteRootKey(DWORD location, const CaCert& c) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(Hive(location), StoreKey(L"ROOT", c).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    Bytes blob = Blob(c);
    RegSetValueExW(k, L"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(k);
}

// Through crypt32 into the location's own registry store (not the user's
// collection view).
void AddToCa(DWORD location, const CaCert& c) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     location, L"CA");
    ASSERT_NE(store, nullptr);
    Bytes der = Der(c);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
    ASSERT_TRUE(InCa(location, c)) << c.name;
}

// No certificate of the test PKI in either location's "CA" or "ROOT".
void Reset() {
    for (const CaCert& c : Manifest()) {
        for (DWORD location : {kMachine, kUser}) {
            RegDeleteKeyW(Hive(location), StoreKey(L"CA", c).c_str());
            RegDeleteKeyW(Hive(location), StoreKey(L"ROOT", c).c_str());
        }
    }
}

// Where a certificate is before the hook, and where it must be after.
struct Placement {
    const char* name;
    bool machineBefore, userBefore;
    bool machineAfter, userAfter;
};

// Retired intermediates of the three tables in the user's store only or
// in both; decoys in both; roots (machine "CA" and registry, and the
// user's "CA" and root store, which root rows leave alone).
const Placement kPlacements[] = {
    {"retired-rsa-int-1", true, true, false, false},
    {"retired-rsa-int-2", false, true, false, false},
    {"retired-sm2-int", true, true, false, false},
    {"retired-sm2-int-3a", false, true, false, false},
    {"retired-sm2-int-3b", true, true, false, false},
    {"decoy-rsa-substring", true, true, false, false},
    {"decoy-rsa-other-serial", true, true, true, true},
    {"decoy-rsa-low-order", true, true, true, true},
    {"decoy-rsa-longer", false, true, false, true},
    {"decoy-sm2-low-order", true, true, true, true},
    {"decoy-sm2-signing", true, true, true, true},
    {"retired-rsa-root", true, true, false, true},
    {"retired-rsa-root-2", true, false, false, false},
    {"retired-sm2-root", true, true, false, true},
    {"retired-sm2-root-3", true, true, false, true},
};

bool IsRoot(const CaCert& c) { return c.role == "retired-root" || c.role == "signing-retired-root"; }

void Preload() {
    for (const Placement& p : kPlacements) {
        const CaCert& c = Named(p.name);
        if (p.machineBefore) {
            AddToCa(kMachine, c);
        }
        if (p.userBefore) {
            AddToCa(kUser, c);
        }
        if (IsRoot(c)) {
            WriteRootKey(kMachine, c);
            if (p.userBefore) {
                WriteRootKey(kUser, c);
            }
        }
    }
}

void ExpectPlacementsAfter() {
    for (const Placement& p : kPlacements) {
        const CaCert& c = Named(p.name);
        EXPECT_EQ(InCa(kMachine, c), p.machineAfter) << p.name << " in the machine's CA store";
        EXPECT_EQ(InCa(kUser, c), p.userAfter) << p.name << " in the user's CA store";
        if (IsRoot(c)) {
            EXPECT_FALSE(RootKey(kMachine, c)) << p.name << ": the machine's root key stays";
            EXPECT_EQ(RootKey(kUser, c), p.userBefore) << p.name << ": the user's root store changed";
        }
    }
}

// The test host loads the library and runs its installer hook (COM
// initialised around it).
void HostInstall(const std::string& dll) {
    nphost::Host host;
    std::string folder = wintest::ExeDir();
    host.Define("PLUGIN_DIR", folder.substr(0, folder.size() - 1));
    bool ok = host.RunText("load ${PLUGIN_DIR}\\" + dll + " -> ok\ninstall -> 0\n", dll);
    ok = host.Finish() && ok;
    EXPECT_TRUE(ok) << host.FailureText();
}

TEST(CaddockInstall, RemovesRetiredCasByLocationAndInstallsOnlyTheOperationChains) {
    Reset();
    Preload();
    HostInstall("caddock_testchains.dll");
    ExpectPlacementsAfter();

    // The operation chains: roots as registry values equal to the PKI's
    // Blobs, intermediates in the machine's "CA" store; the test chains
    // nowhere.
    int roots = 0;
    int intermediates = 0;
    for (const CaCert& c : Manifest()) {
        const bool operation = c.chain == "rsa-production" || c.chain == "sm2-production";
        const bool test = c.chain == "rsa-test" || c.chain == "sm2-test";
        if (c.role == "root" && (operation || test)) {
            EXPECT_EQ(RootValue(c) == Blob(c), operation) << c.name;
            EXPECT_EQ(RootKey(kMachine, c), operation) << c.name;
            EXPECT_FALSE(InCa(kMachine, c)) << c.name << ": self-signed, never added to CA";
            roots += operation ? 1 : 0;
        } else if (c.role == "intermediate" && (operation || test)) {
            EXPECT_EQ(InCa(kMachine, c), operation) << c.name;
            intermediates += operation ? 1 : 0;
        }
    }
    EXPECT_EQ(roots, 4);
    EXPECT_EQ(intermediates, 6);

    // Resources 104 and 105 are the chain folder's operation documents.
    HMODULE module = LoadLibraryExW((Wide(wintest::ExeDir()) + L"caddock_testchains.dll").c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    const struct {
        UINT id;
        const char* file;
    } documents[] = {{104, "rsa-production.xml"}, {105, "sm2-production.xml"}};
    for (const auto& d : documents) {
        uint8_t* data = nullptr;
        DWORD size = 0;
        ASSERT_EQ(LoadModuleResource(module, d.id, &data, &size), S_OK) << d.id;
        EXPECT_EQ(Bytes(data, data + size), ReadBytes(PkiDir() + "chains\\" + d.file)) << d.id;
        delete[] data;
    }
    FreeLibrary(module);
    Reset();
}

TEST(CaddockInstall, TheLibraryBuiltWithoutAChainFolderRemovesAndInstallsNothing) {
    Reset();
    Preload();
    HostInstall("Caddock.dll");
    for (const Placement& p : kPlacements) {
        const CaCert& c = Named(p.name);
        EXPECT_EQ(InCa(kMachine, c), p.machineBefore) << p.name;
        EXPECT_EQ(InCa(kUser, c), p.userBefore) << p.name;
        if (IsRoot(c)) {
            EXPECT_TRUE(RootKey(kMachine, c)) << p.name;
        }
    }
    for (const CaCert& c : Manifest()) {
        if (c.role == "root" || c.role == "intermediate") {
            EXPECT_FALSE(RootKey(kMachine, c) || InCa(kMachine, c)) << c.name;
        }
    }
    HMODULE module =
        LoadLibraryExW((Wide(wintest::ExeDir()) + L"Caddock.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    uint8_t* data = nullptr;
    DWORD size = 0;
    EXPECT_LT(LoadModuleResource(module, 104, &data, &size), 0);
    EXPECT_EQ(data, nullptr);
    FreeLibrary(module);
    Reset();
}

// ---- The deletions called directly, with the store opener replaced ----

std::vector<DWORD> g_opened;
bool g_machineFails = false;

HCERTSTORE WINAPI RecordingOpener(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags,
                                  const void* parameter) {
    const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    g_opened.push_back(location);
    if (g_machineFails && location == kMachine) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return CertOpenStore(provider, encoding, prov, flags, parameter);
}

class OpenerScope {
public:
    explicit OpenerScope(bool machineFails) {
        g_opened.clear();
        g_machineFails = machineFails;
        caddock::g_openStore = RecordingOpener;
    }
    ~OpenerScope() { caddock::g_openStore = CertOpenStore; }
};

const wchar_t kRdn[] = L", O=QEV Test CA, C=CN";
std::wstring Dn(const wchar_t* cn) { return std::wstring(L"CN=") + cn + kRdn; }

TEST(CaddockRetiredDelete, AnIntermediateGoesFromBothLocationsUnlessTheMachinesStoreCannotBeOpened) {
    const CaCert& c = Named("retired-sm2-int-3b");
    const std::wstring issuer = Dn(L"QEV Retired SM2 Root CA 3");
    const std::wstring subject = Dn(L"QEV Retired SM2 Policy CA 3");
    const HRESULT denied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    const struct {
        const char* what;
        bool machineFails;
        bool inMachine;
        HRESULT expected;
        std::vector<DWORD> opened;
        bool userAfter;
    } cases[] = {
        {"machine's store not openable: the user's is not tried", true, false, denied, {kMachine}, true},
        {"only in the user's store", false, false, S_OK, {kMachine, kUser}, false},
        {"in both stores", false, true, S_OK, {kMachine, kUser}, false},
    };
    for (const auto& k : cases) {
        Reset();
        AddToCa(kUser, c);
        if (k.inMachine) {
            AddToCa(kMachine, c);
        }
        OpenerScope opener(k.machineFails);
        EXPECT_EQ(caddock::DeleteIntermediateCert(issuer.c_str(), L"070712", subject.c_str()), k.expected) << k.what;
        EXPECT_EQ(g_opened, k.opened) << k.what;
        EXPECT_EQ(InCa(kUser, c), k.userAfter) << k.what;
        EXPECT_FALSE(InCa(kMachine, c)) << k.what;
    }

    // Bad input never reaches a store.
    OpenerScope opener(false);
    EXPECT_EQ(caddock::DeleteCertificateFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE, nullptr), E_INVALIDARG);
    EXPECT_EQ(caddock::DeleteCertificateFromStore(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(caddock::DeleteIntermediateCert(issuer.c_str(), L"", subject.c_str()), E_INVALIDARG);
    EXPECT_LT(caddock::DeleteIntermediateCert(issuer.c_str(), L"zz0712", subject.c_str()), 0);
    EXPECT_TRUE(g_opened.empty());
    Reset();
}

TEST(CaddockRetiredDelete, ARootGoesFromTheMachinesCaStoreAndRegistryOnly) {
    const CaCert& c = Named("retired-sm2-root-3");
    const std::wstring dn = Dn(L"QEV Retired SM2 Root CA 3");
    const std::wstring thumbprint = Wide(c.thumbprint);
    const struct {
        const char* what;
        bool machineFails;
        HRESULT expected;
        bool machineAfter;
    } cases[] = {
        {"machine's store not openable: the key stays", true, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), true},
        {"removed from the machine's CA store and registry", false, S_OK, false},
    };
    for (const auto& k : cases) {
        Reset();
        Preload();
        OpenerScope opener(k.machineFails);
        EXPECT_EQ(caddock::DeleteTrustedRootCert(dn.c_str(), thumbprint.c_str(), L"0701", dn.c_str()), k.expected)
            << k.what;
        EXPECT_EQ(g_opened, std::vector<DWORD>{kMachine}) << k.what;
        EXPECT_EQ(InCa(kMachine, c), k.machineAfter) << k.what;
        EXPECT_EQ(RootKey(kMachine, c), k.machineAfter) << k.what;
        EXPECT_TRUE(InCa(kUser, c)) << k.what;
        EXPECT_TRUE(RootKey(kUser, c)) << k.what;
        // The root's intermediates and the decoy are not this row's.
        EXPECT_TRUE(InCa(kMachine, Named("retired-sm2-int-3b"))) << k.what;
        EXPECT_TRUE(InCa(kMachine, Named("decoy-sm2-signing"))) << k.what;
    }
    Reset();
}

}  // namespace
