// The provider's key entry points while the key objects are not built:
// every call fails cleanly with NTE_FAIL, and an output handle the caller
// gave is left null.
#include <windows.h>
#include <wincrypt.h>

#include "legacy/csp/prov_codes.h"
#include "legacy/csp/prov_entry.h"
#include "legacy/csp/prov_objects.h"

namespace {

template <typename Handle>
BOOL NotBuilt(Handle* out) {
    if (out != nullptr && out != reinterpret_cast<Handle*>(-1)) {
        *out = 0;
    }
    SetLastError(kProvNteFail);
    return FALSE;
}

BOOL NotBuilt() {
    SetLastError(kProvNteFail);
    return FALSE;
}

}  // namespace


extern "C" {

BOOL WINAPI CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY* phKey) {
    return NotBuilt(phKey);
}
BOOL WINAPI CPDestroyKey(HCRYPTPROV, HCRYPTKEY) {
    return NotBuilt();
}
BOOL WINAPI CPExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) {
    return NotBuilt();
}
BOOL WINAPI CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY* phKey) {
    return NotBuilt(phKey);
}
BOOL WINAPI CPGetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) {
    return NotBuilt();
}
BOOL WINAPI CPGetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY* phUserKey) {
    return NotBuilt(phUserKey);
}
BOOL WINAPI CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY* phKey) {
    return NotBuilt(phKey);
}
BOOL WINAPI CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) {
    return NotBuilt();
}

}  // extern "C"
