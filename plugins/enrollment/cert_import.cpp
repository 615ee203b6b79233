// Certificate installation: not there yet; both imports answer E_NOTIMPL.
#include "plugins/enrollment/cert_import.h"

#include "plugins/framework/plugin_trace.h"

HRESULT ImportSignCert(const wchar_t*, const wchar_t*, DWORD, const wchar_t*, const wchar_t*) {
    TraceHelper trace("ImportSignCert");
    return E_NOTIMPL;
}

HRESULT ImportEncryptCertEx(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, long,
                            long) {
    TraceHelper trace("ImportEncryptCertEx");
    return E_NOTIMPL;
}
