// Placeholder until the signed data lands.
#include "plugins/signing/signed_data.h"

bool GetAlgorithmIdentifiers(ALG_ID, const char**, const char**) { return false; }
HRESULT CalculateHashandSign(PCCERT_CONTEXT, const uint8_t*, DWORD, ALG_ID, uint8_t**, DWORD*) { return E_NOTIMPL; }
HRESULT EncapsulatePKCS7(PCCERT_CONTEXT, const char*, const char*, const uint8_t*, DWORD, const uint8_t*, DWORD, bool,
                         uint32_t, BSTR*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT SignBinaryData(const uint8_t*, DWORD, PCCERT_CONTEXT, ALG_ID, bool, BSTR*) { return E_NOTIMPL; }
HRESULT SM2CalculateHashandSignbyUnregisteredCert(PCUNREGISTERED_CERT_CONTEXT, const uint8_t*, DWORD, uint8_t**,
                                                  DWORD*) {
    return E_NOTIMPL;
}
HRESULT SM2EncodeOID(const char*, uint8_t**, DWORD*) { return E_NOTIMPL; }
HRESULT SM2EncodeSignerInfo(const uint8_t*, DWORD, const uint8_t*, DWORD, const char*, const char*, const uint8_t*,
                            DWORD, uint8_t**, DWORD*) {
    return E_NOTIMPL;
}
HRESULT SM2EncapsulatePKCS7(PCCERT_CONTEXT, const char*, const char*, const uint8_t*, DWORD, const uint8_t*, DWORD,
                            bool, uint32_t, BSTR*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT SM2SignBinaryDatabyUnregisteredCert(PCUNREGISTERED_CERT_CONTEXT, const uint8_t*, DWORD, bool, const char*,
                                            BSTR*) {
    return E_NOTIMPL;
}
