// Binding a signing certificate to its key: in the user's "MY" store with
// key provider information for Microsoft providers, on the key itself
// (KP_CERTIFICATE) for any other provider.
#include "plugins/enrollment/cert_import.h"

#include <wchar.h>

#include <vector>

#include "plugins/enrollment/envelope_text.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_utf.h"

namespace {

// Checks and installs a signing certificate for an existing key container. ImportSignCert decodes
// the certificate text and has CheckCertificateBytes confirm that the bytes form exactly one
// certificate. It then opens the provider on the container and either hands the DER bytes to the
// key through KP_CERTIFICATE or, for a provider named Microsoft, calls
// AddCertificateToSystemStore. That function first compares the container key with the
// certificate's public key through CheckCertificateKey, and only then writes the certificate and
// its key provider information into the current user's MY store. Failing Windows calls are traced
// through IMPORT_FAILURE, which also stores the last error in hr.
static const char kTraceSource[] = "ImportEncryptCert";

// The failed Windows call's HRESULT, traced with its step.
#define IMPORT_FAILURE(step) (hr = PluginLastErrorResult(), PLUGIN_TRACE_FAILURE(step, "!bResult", hr), hr)

// Traces where the temporary copy was written. A null path or a failed conversion only skips the
// trace line, and because text starts null the delete[] is correct on both paths.
void TracePath(const wchar_t* path) {
    char* text = nullptr;
    uint32_t length = 0;
    if (path != nullptr && SUCCEEDED(UTF16ToUTF8(path, &text, &length))) {
        TraceText(kTraceInfo, "ImportSignCert: certificate written to %s", text);
    }
    delete[] text;
}

// The container key's public key against the certificate's.
HRESULT CheckCertificateKey(HCRYPTPROV prov, DWORD keySpec, PCCERT_CONTEXT cert) {
    HRESULT hr = S_OK;
    DWORD size = 0;
    // The first call passes a null buffer so the provider reports the size the encoded key info
    // needs, and the second call fills a buffer of exactly that size.
    if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, nullptr, &size)) {
        return IMPORT_FAILURE("CryptExportPublicKeyInfo");
    }
    std::vector<BYTE> buffer(size);
    CERT_PUBLIC_KEY_INFO* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
    if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, info, &size)) {
        return IMPORT_FAILURE("CryptExportPublicKeyInfo");
    }
    // The exported key is compared with the certificate's subject key. A mismatch is not a failed
    // call, so it gets its own code, NTE_BAD_PUBLIC_KEY, instead of the last error.
    if (!CertComparePublicKeyInfo(X509_ASN_ENCODING, info, &cert->pCertInfo->SubjectPublicKeyInfo)) {
        PLUGIN_TRACE_FAILURE("CertComparePublicKeyInfo", "another key's certificate", NTE_BAD_PUBLIC_KEY);
        return NTE_BAD_PUBLIC_KEY;
    }
    return S_OK;
}

}  // namespace

// Case-sensitive substring test: a name containing "Microsoft" anywhere matches, while a name
// spelled "microsoft" or a null name does not.
bool IsMicrosoftProvider(const wchar_t* providerName) {
    return providerName != nullptr && wcsstr(providerName, L"Microsoft") != nullptr;
}

HRESULT CheckCertificateBytes(const uint8_t* der, size_t length) {
    static const BYTE kNothing[1] = {0};
    // The length is later cast to DWORD, and anything above 32 bits would wrap (0x100000010 bytes
    // would be parsed as 16), so such a length is refused first.
    if (length > 0xFFFFFFFFu) {
        PLUGIN_TRACE_FAILURE("CertCreateCertificateContext", "length", CRYPT_E_ASN1_LARGE);
        return CRYPT_E_ASN1_LARGE;
    }
    // With length 0 a one-byte static buffer is passed instead of der, so the parser gets a
    // non-null pointer even when der is null, and the parse's own result decides.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       length != 0 ? der : kNothing, static_cast<DWORD>(length));
    if (cert == nullptr) {
        const HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertCreateCertificateContext", "pCertContext == NULL", hr);
        return hr;
    }
    // The parsed certificate's encoded size must equal the whole input. It is read here because
    // the context is freed on the next line.
    const bool whole = cert->cbCertEncoded == length;
    CertFreeCertificateContext(cert);
    // The outer element's own length, from its header.
    const uint64_t total = CertificateOuterLength(der, length);
    // Both tests must pass. For example, 1204 bytes whose header announces a 1200-byte element
    // give total 1200 and are rejected as corrupt, even though parsing succeeded.
    if (!whole || total != length) {
        PLUGIN_TRACE_FAILURE("CertCreateCertificateContext", "bytes after the certificate", CRYPT_E_ASN1_CORRUPT);
        return CRYPT_E_ASN1_CORRUPT;
    }
    return S_OK;
}

HRESULT AddCertificateToSystemStore(const wchar_t* containerName, const wchar_t* providerName, HCRYPTPROV prov,
                                    const BYTE* der, DWORD length, DWORD keySpec) {
    TraceHelper trace("AddCertificateToSystemStore");
    TraceText(kTraceInfo, "AddCertificateToSystemStore: certificate of %lu bytes, key spec %lu",
              static_cast<unsigned long>(length), static_cast<unsigned long>(keySpec));
    HRESULT hr = S_OK;
    // Decoded apart from any store first: nothing is written for a
    // certificate of another key.
    PCCERT_CONTEXT parsed = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, length);
    if (parsed == nullptr) {
        // IMPORT_FAILURE assigns hr from the last error and yields it as the return value.
        return IMPORT_FAILURE("CertCreateCertificateContext");
    }
    hr = CheckCertificateKey(prov, keySpec, parsed);
    // The parsed context is only needed for the key comparison and is freed before the result is
    // examined, so neither path keeps it.
    CertFreeCertificateContext(parsed);
    if (FAILED(hr)) {
        return hr;
    }
    // CERT_STORE_NO_CRYPT_RELEASE_FLAG keeps CertCloseStore from releasing prov, which the caller
    // still uses and releases itself.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, prov,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_NO_CRYPT_RELEASE_FLAG, L"MY");
    if (store == nullptr) {
        return IMPORT_FAILURE("CertOpenStore");
    }
    PCCERT_CONTEXT added = nullptr;
    // CERT_STORE_ADD_REPLACE_EXISTING replaces a matching entry instead of failing on a duplicate.
    // The added variable receives the store's own context, which is the one the property is set
    // on.
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, length,
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        // The macro's value is discarded, but it still assigns hr, so the store is closed and the
        // failure is returned below.
        IMPORT_FAILURE("CertAddEncodedCertificateToStore");
    } else {
        // The key provider information links the store entry to containerName, providerName and
        // keySpec with type PROV_RSA_FULL, the same type ImportSignCert acquires with. The
        // const_casts only satisfy the structure's non-const pointer fields.
        CRYPT_KEY_PROV_INFO info = {};
        info.pwszContainerName = const_cast<wchar_t*>(containerName);
        info.pwszProvName = const_cast<wchar_t*>(providerName);
        info.dwProvType = PROV_RSA_FULL;
        info.dwFlags = 0;
        info.dwKeySpec = keySpec;
        if (!CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            IMPORT_FAILURE("CertSetCertificateContextProperty");
        }
        CertFreeCertificateContext(added);
    }
    // The store is closed on success and failure alike, after the added context has been freed.
    CertCloseStore(store, 0);
    if (SUCCEEDED(hr)) {
        TraceStep(trace.Function(), "certificate in MY");
    }
    return hr;
}

HRESULT ImportSignCert(const wchar_t* providerName, const wchar_t* keyAlgorithm, DWORD keySpec,
                       const wchar_t* certText, const wchar_t* containerName) {
    TraceHelper trace("ImportSignCert");
    TraceText(kTraceInfo, "ImportSignCert: key spec %lu, certificate text of %u units",
              static_cast<unsigned long>(keySpec), certText != nullptr ? static_cast<unsigned>(wcslen(certText)) : 0u);
    std::vector<uint8_t> der;
    HRESULT hr = ParseEncryptCertPublicKeyCert(certText, &der);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ParseEncryptCertPublicKeyCert", "FAILED(hResult)", hr);
        return hr;
    }
    // This check runs before any provider is opened, so bytes whose DER header disagrees with
    // their real length never reach KP_CERTIFICATE, which is given no length.
    hr = CheckCertificateBytes(der.data(), der.size());
    if (FAILED(hr)) {
        return hr;
    }
    wchar_t* path = nullptr;
    // The dump's result is not checked, so path may stay null, which both TracePath and the guard
    // below receive as is.
    DumpDatatoTempFile(&path, der.data(), static_cast<uint32_t>(der.size()));
    TracePath(path);
    // The guard is declared after the dump, so every return from here on, including the failure
    // returns below, calls DiscardTempFile on path.
    struct TempFile {
        wchar_t* path;
        ~TempFile() { DiscardTempFile(path); }
    } dumped{path};

    // Only an RSA algorithm (in any case) acquires the named container normally; every other
    // value, including a null one, uses CRYPT_VERIFYCONTEXT.
    const bool rsa = keyAlgorithm != nullptr && _wcsicmp(keyAlgorithm, L"RSA") == 0;
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, containerName, providerName, PROV_RSA_FULL, rsa ? 0 : CRYPT_VERIFYCONTEXT)) {
        return IMPORT_FAILURE("CryptAcquireContextW");
    }
    HCRYPTKEY key = 0;
    // hr still holds S_OK from the checks above, so each branch below either leaves it unchanged
    // or overwrites it with its own failure.
    if (!CryptGetUserKey(prov, keySpec, &key)) {
        IMPORT_FAILURE("CryptGetUserKey");
    } else if (!IsMicrosoftProvider(providerName)) {
        // KP_CERTIFICATE receives only the pointer, which is why the byte check must already have
        // tied the DER header to the buffer's size.
        if (!CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0)) {
            IMPORT_FAILURE("CryptSetKeyParam(KP_CERTIFICATE)");
        }
    } else {
        hr = AddCertificateToSystemStore(containerName, providerName, prov, der.data(),
                                         static_cast<DWORD>(der.size()), keySpec);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("AddCertificateToSystemStore", "FAILED(hResult)", hr);
        }
    }
    // The key handle is destroyed before its context is released, and the context is released on
    // every path after a successful acquire.
    if (key != 0) {
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    if (SUCCEEDED(hr)) {
        TraceStep(trace.Function(), "certificate bound to its key");
    }
    return hr;
}
