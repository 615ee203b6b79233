// Linked into every Windows test program: the program leaves the system
// certificate stores of the current user and of the machine as it found
// them. The programs of one lane share a Wine prefix, and with it these
// stores; a certificate one program leaves behind (a registration, an
// imported or installed certificate) would meet the next programs' lookups
// and listings. The stores' certificates are noted, by thumbprint, before
// the first test; after the last one every certificate that came since is
// deleted, with a line naming it. One that cannot be deleted fails the
// program.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct Location {
    DWORD flag;
    HKEY hive;
    const char* name;
};
const Location kLocations[] = {
    {CERT_SYSTEM_STORE_CURRENT_USER, HKEY_CURRENT_USER, "CurrentUser"},
    {CERT_SYSTEM_STORE_LOCAL_MACHINE, HKEY_LOCAL_MACHINE, "LocalMachine"},
};

// The names of a location's registry stores ("MY", "Root", "CA", ...):
// the keys crypt32 keeps them under.
std::vector<std::string> StoreNames(const Location& l) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(l.hive, "Software\\Microsoft\\SystemCertificates", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD n = sizeof(name);
        if (RegEnumKeyExA(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        names.push_back(std::string(name, n));
    }
    RegCloseKey(key);
    return names;
}

// The registry store alone (not the collection a system store is, which
// would list the machine's certificates under the user's too).
HCERTSTORE OpenRegistryStore(const Location& l, const std::string& name, DWORD extra) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_A, 0, 0, l.flag | CERT_STORE_OPEN_EXISTING_FLAG | extra,
                         name.c_str());
}

std::string Thumbprint(PCCERT_CONTEXT c) {
    BYTE hash[20];
    DWORD n = sizeof(hash);
    std::string out;
    if (CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n)) {
        char hex[3];
        for (DWORD i = 0; i < n; ++i) {
            snprintf(hex, sizeof(hex), "%02X", hash[i]);
            out += hex;
        }
    }
    return out;
}

// "<location>\<store> <thumbprint>" of every certificate.
std::set<std::string> Certificates() {
    std::set<std::string> out;
    for (const Location& l : kLocations) {
        for (const std::string& name : StoreNames(l)) {
            HCERTSTORE store = OpenRegistryStore(l, name, CERT_STORE_READONLY_FLAG);
            if (store == nullptr) {
                continue;
            }
            const std::string prefix = std::string(l.name) + "\\" + name + " ";
            PCCERT_CONTEXT c = nullptr;
            while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
                out.insert(prefix + Thumbprint(c));
            }
            CertCloseStore(store, 0);
        }
    }
    return out;
}

class StoreGuard : public ::testing::Environment {
public:
    void SetUp() override { m_before = Certificates(); }

    void TearDown() override {
        for (const Location& l : kLocations) {
            for (const std::string& name : StoreNames(l)) {
                RemoveAdded(l, name);
            }
        }
    }

private:
    void RemoveAdded(const Location& l, const std::string& name) {
        HCERTSTORE store = OpenRegistryStore(l, name, 0);
        if (store == nullptr) {
            return;
        }
        const std::string prefix = std::string(l.name) + "\\" + name + " ";
        std::vector<PCCERT_CONTEXT> added;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
            if (m_before.count(prefix + Thumbprint(c)) == 0) {
                added.push_back(CertDuplicateCertificateContext(c));
            }
        }
        for (PCCERT_CONTEXT a : added) {
            char subject[256] = "";
            CertGetNameStringA(a, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subject, sizeof(subject));
            const std::string what = prefix + Thumbprint(a) + " \"" + subject + "\"";
            if (CertDeleteCertificateFromStore(a)) {  // frees a
                printf("[store guard] removed what this program left: %s\n", what.c_str());
            } else {
                const DWORD error = GetLastError();
                ADD_FAILURE() << "[store guard] could not remove " << what << ": error 0x" << std::hex << error;
            }
        }
        // Written out now, for the lane's next program.
        CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        CertCloseStore(store, 0);
    }

    std::set<std::string> m_before;
};

[[maybe_unused]] ::testing::Environment* const g_storeGuard = ::testing::AddGlobalTestEnvironment(new StoreGuard);

}  // namespace
