// Encryption certificate import: not there yet.
#include "plugins/enrollment/cert_import.h"

#include "plugins/framework/plugin_trace.h"

HRESULT ImportEncryptCertEx(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, long,
                            long) {
    TraceHelper trace("ImportEncryptCertEx");
    return E_NOTIMPL;
}
