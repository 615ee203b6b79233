// The provider's session keys and ciphers: key generation and derivation,
// key parameters, key import, encryption and decryption, and hashing of a
// session key. Key pairs on the token are made and imported by csp_keygen.
#include "ii/csp/csp_internal.h"

using namespace csp;

extern "C" {

BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID, DWORD, HCRYPTKEY*) { return NotYet("X_CPGenKey", hProv); }
BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) {
    return NotYet("X_CPDeriveKey", hProv);
}
BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY, DWORD, const BYTE*, DWORD) {
    return NotYet("X_CPSetKeyParam", hProv);
}
BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
    return NotYet("X_CPImportKey", hProv);
}
BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
    return NotYet("X_CPEncrypt", hProv);
}
BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) {
    return NotYet("X_CPDecrypt", hProv);
}
BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH, HCRYPTKEY, DWORD) {
    return NotYet("X_CPHashSessionKey", hProv);
}

}  // extern "C"
