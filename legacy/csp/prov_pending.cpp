// The provider's key, hash, signature and data-cipher entry points while
// their objects are not built: every call fails cleanly with NTE_FAIL, and
// an output handle the caller gave is left null.
#include <windows.h>
#include <wincrypt.h>

#include "legacy/csp/prov_codes.h"
#include "legacy/csp/prov_entry.h"
#include "legacy/csp/prov_objects.h"

namespace {

// Clears a handle output before failing, so a caller that ignores FALSE holds no stale handle.
// Null and (pointer)-1, the two values ProvBadOut also refuses, are not written through.
template <typename Handle>
BOOL NotBuilt(Handle* out) {
    if (out != nullptr && out != reinterpret_cast<Handle*>(-1)) {
        *out = 0;
    }
    SetLastError(kProvNteFail);
    return FALSE;
}

// For entry points without a handle output: buffers and lengths stay as the caller gave them.
BOOL NotBuilt() {
    SetLastError(kProvNteFail);
    return FALSE;
}

}  // namespace

// Finishes nothing. It answers kProvOk only for a non-null hash already marked finished, and
// kProvNteBadHashState otherwise.
uint32_t ProvFinishHash(ProvHash* hash) {
    return hash != nullptr && hash->finished ? kProvOk : kProvNteBadHashState;
}

// Only the digest pointer is set to null; a null hash is ignored.
void ProvDropDigest(ProvHash* hash) {
    if (hash != nullptr) {
        hash->digest = nullptr;
    }
}

extern "C" {

// Every entry point here ignores its arguments. Those with a handle output clear it first: the
// hash, derived, generated, user and imported key handles.
BOOL WINAPI CPCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH* phHash) {
    return NotBuilt(phHash);
}
// The data-cipher, export, parameter and signature entry points change no output and only set
// NTE_FAIL.
BOOL WINAPI CPDecrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) {
    return NotBuilt();
}
BOOL WINAPI CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY* phKey) {
    return NotBuilt(phKey);
}
BOOL WINAPI CPDestroyHash(HCRYPTPROV, HCRYPTHASH) {
    return NotBuilt();
}
BOOL WINAPI CPDestroyKey(HCRYPTPROV, HCRYPTKEY) {
    return NotBuilt();
}
BOOL WINAPI CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) {
    return NotBuilt();
}
BOOL WINAPI CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY* phKey) {
    return NotBuilt(phKey);
}
BOOL WINAPI CPGetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPGetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPGetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY* phUserKey) {
    return NotBuilt(phUserKey);
}
BOOL WINAPI CPHashData(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY* phKey) {
    return NotBuilt(phKey);
}
BOOL WINAPI CPSetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPSignHash(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) {
    return NotBuilt();
}
BOOL WINAPI CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
    return NotBuilt();
}

}  // extern "C"
