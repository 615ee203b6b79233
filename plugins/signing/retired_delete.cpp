// Removal of retired CA certificates by the signing plug-in, over the
// framework's filter and store walk (plugins/framework/cert_chain_delete.cpp):
// the same exact-serial rows, but intermediates are removed from both the
// machine's and the current user's "CA" stores.
#include "plugins/signing/retired_delete.h"

#include <initializer_list>

#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_trace.h"

namespace {

const char kTraceSource[] = "CaddockRetiredDelete";

}  // namespace

namespace caddock {

StoreOpener g_openStore = CertOpenStore;

HRESULT DeleteCertificateFromStore(DWORD location, const CertificateFilter* filter) {
    TraceHelper trace("DeleteCertificateFromStore");
    if (location != CERT_SYSTEM_STORE_LOCAL_MACHINE && location != CERT_SYSTEM_STORE_CURRENT_USER) {
        PLUGIN_TRACE_FAILURE("check parameter.", "dwStoreLocation", E_INVALIDARG);
        return E_INVALIDARG;
    }
    HCERTSTORE store =
        g_openStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, location, L"CA");
    if (store == nullptr) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE(location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? "CertOpenStore(LocalMachine\\CA)"
                                                                          : "CertOpenStore(CurrentUser\\CA)",
                             "hCertStore == NULL", hr);
        return hr;
    }
    HRESULT hr = DeleteFilteredCertificates(store, filter);
    CertCloseStore(store, 0);
    return hr;
}

namespace {

// The row's filter, then its deletion from the "CA" store of each location
// in order; the first location that cannot be cleared ends the row (the
// next is not tried), so its failure shows in the trace as the row's.
HRESULT DeleteRowFromLocations(const wchar_t* issuer, const wchar_t* serialHex, const wchar_t* subject,
                               std::initializer_list<DWORD> locations) {
    uint8_t* serial = nullptr;
    CertificateFilter filter;
    HRESULT hr = RetiredRowFilter(issuer, serialHex, subject, &serial, &filter);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ConvertStringToBinaryData", "FAILED(hResult)", hr);
        return hr;
    }
    for (DWORD location : locations) {
        hr = caddock::DeleteCertificateFromStore(location, &filter);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE(location == CERT_SYSTEM_STORE_LOCAL_MACHINE
                                     ? "DeleteCertificateFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE)"
                                     : "DeleteCertificateFromStore(CERT_SYSTEM_STORE_CURRENT_USER)",
                                 "FAILED(hResult)", hr);
            break;
        }
    }
    delete[] serial;
    return hr;
}

}  // namespace

HRESULT DeleteIntermediateCert(const wchar_t* issuer, const wchar_t* serialHex, const wchar_t* subject) {
    TraceHelper trace("DeleteIntermediateCert");
    return DeleteRowFromLocations(issuer, serialHex, subject,
                                  {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER});
}

HRESULT DeleteTrustedRootCert(const wchar_t* issuer, const wchar_t* thumbprint, const wchar_t* serialHex,
                              const wchar_t* subject) {
    TraceHelper trace("DeleteTrustedRootCert");
    // A root's copies in the machine's "CA" store, then its key; the user's
    // stores stay as they are.
    HRESULT hr = DeleteRowFromLocations(issuer, serialHex, subject, {CERT_SYSTEM_STORE_LOCAL_MACHINE});
    if (FAILED(hr)) {
        return hr;
    }
    hr = DeleteRegistryKey(thumbprint);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("DeleteRegistryKey", "FAILED(hResult)", hr);
    }
    return hr;
}

HRESULT DeleteRetiredTable(const char* table, const RetiredCertRow* rows, size_t count) {
    const RetiredCertDeleters deleters = {caddock::DeleteIntermediateCert, caddock::DeleteTrustedRootCert};
    return DeleteRetiredCertificates(table, rows, count, deleters);
}

}  // namespace caddock
