// Removal of retired CA certificates: from a "CA" system store by filter,
// and roots also from the registry backing of the machine's root store.
//
// A row names a certificate by its issuer and subject texts, which the
// filter matches as substrings in any case (so a CA whose name contains a
// retired name goes too), and by its serial number, which must be exactly
// the row's: a shorter or longer serial, or one that only shares its
// low-order bytes, is another certificate and stays.
#include <string.h>

#include "plugins/framework/cert_chain.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_utf.h"

namespace {

const char kTraceSource[] = "CertificateChainDelete";

}  // namespace

HRESULT RetiredRowFilter(const wchar_t* issuer, const wchar_t* serialHex, const wchar_t* subject, uint8_t** serial,
                  CertificateFilter* filter) {
    uint32_t length = 0;
    HRESULT hr = ConvertStringToBinaryData(&length, serialHex, serial);
    if (FAILED(hr)) {
        return hr;
    }
    if (length == 0) {
        delete[] *serial;
        *serial = nullptr;
        return E_INVALIDARG;  // no serial would match every certificate
    }
    memset(filter, 0, sizeof(*filter));
    filter->subject = subject;
    filter->issuer = issuer;
    filter->serialNumber = *serial;
    filter->serialNumberLength = length;
    return S_OK;
}

HRESULT DeleteCertificateFromStore(DWORD location, const CertificateFilter* filter) {
    TraceHelper trace("DeleteCertificateFromStore");
    if (location != CERT_SYSTEM_STORE_LOCAL_MACHINE && location != CERT_SYSTEM_STORE_CURRENT_USER) {
        PLUGIN_TRACE_FAILURE("check parameter.", "dwStoreLocation", E_INVALIDARG);
        return E_INVALIDARG;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     location, L"CA");
    if (store == nullptr) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertOpenStore(CA)", "hCertStore == NULL", hr);
        return hr;
    }
    HRESULT hr = DeleteFilteredCertificates(store, filter);
    CertCloseStore(store, 0);
    return hr;
}

HRESULT DeleteFilteredCertificates(HCERTSTORE store, const CertificateFilter* filter) {
    CertContextList all;
    CertContextList passed;
    HRESULT hr = ExtractCertificatesFromStore(store, &all);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ExtractCertificatesFromStore", "FAILED(hResult)", hr);
    } else {
        hr = FilterCertificates(filter, &passed, all);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("FilterCertificates", "FAILED(hResult)", hr);
        }
    }
    if (SUCCEEDED(hr)) {
        for (PCCERT_CONTEXT cert : passed) {
            // The delete frees the context it is given: a reference of its
            // own, so that the list's stays for FreeCertContextList.
            PCCERT_CONTEXT own = CertDuplicateCertificateContext(cert);
            if (own == nullptr) {
                PLUGIN_TRACE_FAILURE("CertDuplicateCertificateContext", "pCertContext == NULL", PluginLastErrorResult());
                continue;
            }
            if (!CertDeleteCertificateFromStore(own)) {
                PLUGIN_TRACE_FAILURE("CertDeleteCertificateFromStore", "FALSE", PluginLastErrorResult());
                continue;
            }
            TraceStep("DeleteCertificateFromStore", "CertDeleteCertificateFromStore");
        }
        // Wine keeps a reference on the system store after a deletion
        // through it, so the store never reaches the last close that
        // writes its changes: the deletions are committed here (Windows
        // has written them already).
        if (!passed.empty() && !CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
            PLUGIN_TRACE_FAILURE("CertControlStore(CERT_STORE_CTRL_COMMIT)", "FALSE", PluginLastErrorResult());
        }
    }
    FreeCertContextList(&passed);
    FreeCertContextList(&all);
    return hr;
}

HRESULT DeleteIntermediateCert(const wchar_t* issuer, const wchar_t* serialHex, const wchar_t* subject) {
    TraceHelper trace("DeleteIntermediateCert");
    uint8_t* serial = nullptr;
    CertificateFilter filter;
    HRESULT hr = RetiredRowFilter(issuer, serialHex, subject, &serial, &filter);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ConvertStringToBinaryData", "FAILED(hResult)", hr);
        return hr;
    }
    // This plug-in removes retired intermediates from the machine's store
    // only.
    hr = DeleteCertificateFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, &filter);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("DeleteCertificateFromStore", "FAILED(hResult)", hr);
    }
    delete[] serial;
    return hr;
}

HRESULT DeleteTrustedRootCert(const wchar_t* issuer, const wchar_t* thumbprint, const wchar_t* serialHex,
                              const wchar_t* subject) {
    TraceHelper trace("DeleteTrustedRootCert");
    // The root's copies in the machine's "CA" store go as an intermediate's
    // would, then its key in the registry backing of the root store.
    HRESULT hr = DeleteIntermediateCert(issuer, serialHex, subject);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("DeleteIntermediateCert", "FAILED(hResult)", hr);
        return hr;
    }
    hr = DeleteRegistryKey(thumbprint);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("DeleteRegistryKey", "FAILED(hResult)", hr);
    }
    return hr;
}

HRESULT DeleteRetiredCertificates(const char* table, const RetiredCertRow* rows, size_t count) {
    const RetiredCertDeleters deleters = {DeleteIntermediateCert, DeleteTrustedRootCert};
    return DeleteRetiredCertificates(table, rows, count, deleters);
}

HRESULT DeleteRetiredCertificates(const char* table, const RetiredCertRow* rows, size_t count,
                                  const RetiredCertDeleters& deleters) {
    TraceHelper trace(table != nullptr ? table : "DeleteRetiredCertificates");
    for (size_t i = 0; rows != nullptr && i < count; ++i) {
        const RetiredCertRow& row = rows[i];
        wchar_t* issuer = nullptr;
        wchar_t* serial = nullptr;
        wchar_t* subject = nullptr;
        wchar_t* thumbprint = nullptr;
        uint32_t length = 0;
        HRESULT hr = UTF8ToUTF16(row.issuer, &issuer, &length);
        if (SUCCEEDED(hr)) {
            hr = UTF8ToUTF16(row.serialHex, &serial, &length);
        }
        if (SUCCEEDED(hr)) {
            hr = UTF8ToUTF16(row.subject, &subject, &length);
        }
        if (SUCCEEDED(hr) && row.kind == kRetiredRoot) {
            hr = UTF8ToUTF16(row.thumbprint, &thumbprint, &length);
        }
        if (SUCCEEDED(hr)) {
            hr = row.kind == kRetiredRoot ? deleters.root(issuer, thumbprint, serial, subject)
                                          : deleters.intermediate(issuer, serial, subject);
        }
        TraceText(hr < 0 ? kTraceError : kTraceInfo, "%s row %u (%s): 0x%08lx", table != nullptr ? table : "",
                  static_cast<unsigned>(i + 1), row.kind == kRetiredRoot ? "root" : "intermediate",
                  static_cast<unsigned long>(hr));
        delete[] issuer;
        delete[] serial;
        delete[] subject;
        delete[] thumbprint;
    }
    return S_OK;
}
