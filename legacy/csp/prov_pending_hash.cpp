// The provider's hash, signature and data-cipher entry points while they
// are not built: every call fails cleanly with NTE_FAIL, and an output
// handle the caller gave is left null.
#include <windows.h>
#include <wincrypt.h>

#include "legacy/csp/prov_codes.h"
#include "legacy/csp/prov_entry.h"
#include "legacy/csp/prov_objects.h"

namespace {

// Clears a handle output before failing, so a caller that ignores FALSE holds no stale handle.
// Null and (pointer)-1 are not written through.
template <typename Handle>
BOOL NotBuilt(Handle* out) {
    if (out != nullptr && out != reinterpret_cast<Handle*>(-1)) {
        *out = 0;
    }
    SetLastError(kProvNteFail);
    return FALSE;
}

// For entry points without a handle output: their buffers and lengths are left as given.
BOOL NotBuilt() {
    SetLastError(kProvNteFail);
    return FALSE;
}

}  // namespace

// Only tests the flag: kProvOk for a non-null, finished hash, else kProvNteBadHashState.
uint32_t ProvFinishHash(ProvHash* hash) {
    return hash != nullptr && hash->finished ? kProvOk : kProvNteBadHashState;
}

// Sets the digest pointer to null and nothing more; a null hash is ignored.
void ProvDropDigest(ProvHash* hash) {
    if (hash != nullptr) {
        hash->digest = nullptr;
    }
}

extern "C" {

// CPCreateHash is the only entry point here with a handle output; every other one only sets
// NTE_FAIL.
BOOL WINAPI CPCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH* phHash) {
    return NotBuilt(phHash);
}
BOOL WINAPI CPDecrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) {
    return NotBuilt();
}
BOOL WINAPI CPDestroyHash(HCRYPTPROV, HCRYPTHASH) {
    return NotBuilt();
}
BOOL WINAPI CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPGetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPHashData(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPSetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPSignHash(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) {
    return NotBuilt();
}
BOOL WINAPI CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
    return NotBuilt();
}

}  // extern "C"
