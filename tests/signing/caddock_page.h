// A bank's page in the test host (tests/nphost) for the signing tests:
// bin/Caddock.dll loaded, one instance and its script object as variable
// c (see tests/nphost/host_page.h); and the "MY" certificates the tests
// make over Wine's rsaenh keys (key provider information set), removed
// with their containers afterwards. Header-only, Windows tests.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "tests/nphost/host_page.h"
#include "tests/pki/test_pki.h"

namespace caddocktest {

typedef std::vector<uint8_t> Bytes;

using hostpage::Out;
using hostpage::OutDir;
using hostpage::ReadFile;
using hostpage::Wide;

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

class Page : public hostpage::Page {
public:
    Page() : hostpage::Page("Caddock.dll", "application/npSorrelbox.QEV.x86", "c") {}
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
