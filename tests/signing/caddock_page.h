// A bank's page in the test host (tests/nphost) for the signing tests:
// bin/Caddock.dll loaded, one instance and its script object as variable
// c, every trace class of the plug-in written to a file whose end is shown
// when a script line fails; and the "MY" certificates the tests make over
// Wine's rsaenh keys (key provider information set), removed with their
// containers afterwards. Header-only, Windows tests.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/framework/plugin_trace_win.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/pki/test_pki.h"

namespace caddocktest {

typedef std::vector<uint8_t> Bytes;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The captures' folder of this test program (the lane's temporary folder).
inline std::string OutDir() {
    static std::string dir;
    if (dir.empty()) {
        char path[MAX_PATH];
        const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::string name(path, n);
        name = name.substr(name.find_last_of("\\/") + 1);
        name = name.substr(0, name.find('.'));
        dir = wintest::TempPath(name);
        CreateDirectoryA(dir.c_str(), nullptr);
    }
    return dir;
}

inline std::string Out(const std::string& file) { return ReadFile(OutDir() + "\\" + file); }

// The system's message for code followed by the plug-ins' code tail, as
// the last-error text of a system code reads.
inline std::string SystemErrorText(DWORD code) {
    char buffer[512] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                   sizeof(buffer), nullptr);
    char tail[16];
    snprintf(tail, sizeof(tail), "\n(0x%08x)", static_cast<unsigned>(code));
    return std::string(buffer) + tail;
}

class Page {
public:
    Page() {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            const DWORD flags = 0xF;
            const std::wstring file = Wide(TracePath());
            DeleteFileW(file.c_str());
            RegSetValueExW(key, PLUGIN_TRACE_FLAGS_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags),
                           sizeof(flags));
            RegSetValueExW(key, PLUGIN_TRACE_FILE_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                           static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
        }
        host_.Define("PLUGIN", wintest::ExeDir() + "Caddock.dll");
        host_.Define("OUT", OutDir());
        Run("load ${PLUGIN} -> ok\n"
            "entrypoints -> 0\n"
            "initialize -> 0\n"
            "new application/npSorrelbox.QEV.x86 -> 0\n"
            "getvalue 15 object -> 0 object as c\n");
    }
    ~Page() {
        EXPECT_TRUE(host_.Finish()) << host_.FailureText();
        if (!host_.Failures().empty()) {
            const std::string trace = ReadFile(TracePath());
            ADD_FAILURE() << "trace:\n" << trace.substr(trace.size() > 6000 ? trace.size() - 6000 : 0);
        }
        RegDeleteKeyValueW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, PLUGIN_TRACE_FLAGS_VALUE);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, PLUGIN_TRACE_FILE_VALUE);
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    static std::string TracePath() { return OutDir() + "\\trace.txt"; }
    void Define(const std::string& name, const std::string& value) { host_.Define(name, value); }
    bool Run(const std::string& lines) {
        const size_t before = host_.Failures().size();
        host_.RunText(lines, "page");
        EXPECT_EQ(host_.Failures().size(), before) << host_.FailureText();
        return host_.Failures().size() == before;
    }
    nphost::Host& Host() { return host_; }

private:
    nphost::Host host_;
};

// Certificates the test places in the current user's "MY" store, each
// over a new rsaenh key pair with its key provider information (or
// without, when asked); all removed, with their containers, at the end.
class MyCertificates {
public:
    // The provider with SHA-256.
    static constexpr const wchar_t* kProvider = MS_ENH_RSA_AES_PROV_W;

    ~MyCertificates() {
        HCERTSTORE store = OpenMy();
        for (const Bytes& der : added_) {
            PCCERT_CONTEXT c = store == nullptr ? nullptr
                                                : CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                                             CERT_FIND_EXISTING,
                                                                             Context(der), nullptr);
            if (c != nullptr) CertDeleteCertificateFromStore(c);
        }
        for (PCCERT_CONTEXT c : contexts_) CertFreeCertificateContext(c);
        if (store != nullptr) CertCloseStore(store, 0);
        for (const std::wstring& container : containers_) {
            HCRYPTPROV prov = 0;
            CryptAcquireContextW(&prov, container.c_str(), kProvider, PROV_RSA_AES, CRYPT_DELETEKEYSET);
        }
    }

    // A certificate for a new key pair of keySpec in container, as what
    // says; its DER, empty on failure.
    Bytes Add(const std::wstring& container, DWORD keySpec, const testpki::CertSpec& what, bool keyInfo = true) {
        HCRYPTPROV prov = 0;
        CryptAcquireContextW(&prov, container.c_str(), kProvider, PROV_RSA_AES, CRYPT_DELETEKEYSET);
        if (!CryptAcquireContextW(&prov, container.c_str(), kProvider, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
            ADD_FAILURE() << "new container: " << std::hex << GetLastError();
            return {};
        }
        containers_.push_back(container);
        HCRYPTKEY key = 0;
        Bytes der;
        DWORD n = 0;
        if (CryptGenKey(prov, keySpec, (1024u << 16) | CRYPT_EXPORTABLE, &key) &&
            CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, nullptr, &n)) {
            Bytes info(n);
            if (CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()), &n)) {
                const auto* pk = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
                EVP_PKEY* pub = testpki::RsaPublicKey(Bytes(pk->PublicKey.pbData,
                                                            pk->PublicKey.pbData + pk->PublicKey.cbData));
                der = testpki::IssueCertFor(pub, what);
                EVP_PKEY_free(pub);
            }
        }
        if (key != 0) CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
        if (der.empty()) {
            ADD_FAILURE() << "no certificate for " << what.subject;
            return der;
        }
        HCERTSTORE store = OpenMy();
        PCCERT_CONTEXT added = nullptr;
        const bool stored = store != nullptr &&
                            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                             static_cast<DWORD>(der.size()),
                                                             CERT_STORE_ADD_REPLACE_EXISTING, &added);
        if (stored && keyInfo) {
            CRYPT_KEY_PROV_INFO info = {};
            info.pwszContainerName = const_cast<wchar_t*>(container.c_str());
            info.pwszProvName = const_cast<wchar_t*>(kProvider);
            info.dwProvType = PROV_RSA_AES;
            info.dwKeySpec = keySpec;
            CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        }
        if (added != nullptr) CertFreeCertificateContext(added);
        if (store != nullptr) CertCloseStore(store, 0);
        EXPECT_TRUE(stored) << std::hex << GetLastError();
        added_.push_back(der);
        return der;
    }

private:
    static HCERTSTORE OpenMy() {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    }
    PCCERT_CONTEXT Context(const Bytes& der) {
        PCCERT_CONTEXT c =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        if (c != nullptr) contexts_.push_back(c);
        return c;
    }

    std::vector<Bytes> added_;
    std::vector<std::wstring> containers_;
    std::vector<PCCERT_CONTEXT> contexts_;
};

}  // namespace caddocktest
