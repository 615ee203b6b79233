// Removal of the certification authority's retired CA certificates as the
// signing plug-in does it: a retired intermediate goes from the local
// machine's and from the current user's "CA" stores; a retired root from the
// machine's "CA" store and from the registry backing of the machine's root
// store (the user's stores are left alone for roots).
//
// The names live in namespace caddock: the framework's functions of the same
// names (plugins/framework/cert_chain.h) remove from the machine's store only.
#ifndef PLUGINS_SIGNING_RETIRED_DELETE_H
#define PLUGINS_SIGNING_RETIRED_DELETE_H

#include <stddef.h>
#include <windows.h>
#include <wincrypt.h>

#include "plugins/framework/cert_chain.h"

namespace caddock {

// Every certificate of the "CA" system store of location
// (CERT_SYSTEM_STORE_LOCAL_MACHINE or CERT_SYSTEM_STORE_CURRENT_USER, else
// E_INVALIDARG) that passes the filter is deleted. A store that cannot be
// opened for writing gives the HRESULT of the last error; a certificate that
// cannot be deleted is traced, stays, and the result is still S_OK.
HRESULT DeleteCertificateFromStore(DWORD location, const CertificateFilter* filter);

// The certificates with exactly that serial (hex, most significant byte
// first) whose subject and issuer contain the texts (in any case): from the
// machine's "CA" store, then, when that succeeded, from the user's.
HRESULT DeleteIntermediateCert(const wchar_t* issuer, const wchar_t* serialHex, const wchar_t* subject);

// The same certificates from the machine's "CA" store, then, when that
// succeeded, the key thumbprint under the registry backing of the machine's
// root store.
HRESULT DeleteTrustedRootCert(const wchar_t* issuer, const wchar_t* thumbprint, const wchar_t* serialHex,
                              const wchar_t* subject);

// Every row of a table through the two functions above, in order; each
// row's result is only traced. Returns S_OK.
HRESULT DeleteRetiredTable(const char* table, const RetiredCertRow* rows, size_t count);

// How the deletion opens a system store. CertOpenStore unless a test of
// this library puts another function here (a store that cannot be opened,
// for instance); nothing outside the library's own tests changes it.
typedef HCERTSTORE(WINAPI* StoreOpener)(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY provHandle, DWORD flags,
                                        const void* parameter);
extern StoreOpener g_openStore;

}  // namespace caddock

#endif
