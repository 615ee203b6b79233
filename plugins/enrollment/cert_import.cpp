// Certificate installation: not there yet.
#include "plugins/enrollment/cert_import.h"

#include "plugins/framework/plugin_trace.h"

bool IsMicrosoftProvider(const wchar_t* providerName) {
    return providerName != nullptr && wcsstr(providerName, L"Microsoft") != nullptr;
}

HRESULT ImportSignCert(const wchar_t*, const wchar_t*, DWORD, const wchar_t*, const wchar_t*) {
    TraceHelper trace("ImportSignCert");
    return E_NOTIMPL;
}

HRESULT AddCertificateToSystemStore(const wchar_t*, const wchar_t*, HCRYPTPROV, const BYTE*, DWORD, DWORD) {
    TraceHelper trace("AddCertificateToSystemStore");
    return E_NOTIMPL;
}
