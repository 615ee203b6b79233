// The provider's session keys and ciphers: key generation and derivation,
// key parameters, key import, encryption and decryption, and hashing of a
// session key. Key pairs on the token are made and imported by csp_keygen.
#include "ii/csp/csp_internal.h"
#include "ii/csp/csp_keypair.h"

using namespace csp;

extern "C" {

BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    CspEntry e("X_CPGenKey");
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (phKey == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (CspIsPairGenAlg(Algid)) {
        return GenKeyPair(e, p, Algid, dwFlags, phKey);
    }
    return e.Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) {
    return NotYet("X_CPDeriveKey", hProv);
}
BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    CspEntry e("X_CPSetKeyParam");
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (pbData == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    KeyObject* k = FindKey(p, hKey);
    if (k == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_KEY));
    }
    if (dwParam == KP_CERTIFICATE) {
        return SetKeyCertificate(e, p, k, pbData);
    }
    return e.Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                        HCRYPTKEY* phKey) {
    CspEntry e("X_CPImportKey");
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (phKey == nullptr || pbData == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwDataLen >= 8 && pbData[0] == PRIVATEKEYBLOB) {
        if (hPubKey != 0) {
            return e.Fail(ERROR_INVALID_PARAMETER);
        }
        return ImportPrivateKeyBlob(e, p, pbData, dwDataLen, dwFlags, phKey);
    }
    return e.Fail(ERROR_CALL_NOT_IMPLEMENTED);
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
