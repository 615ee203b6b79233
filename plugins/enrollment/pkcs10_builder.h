// The PKCS#10 request builder of the enrolment plug-in (Windows): the
// request record of a key pair in a provider becomes a signed
// certification request in DER and then the base64 text the page sends to
// the certification authority.
//
// The request, as the authority reads it:
//   30 { 30 CertificationRequestInfo { 02 01 00,
//                                      Name (RDNs in the reverse order of the DN text, one attribute a SET),
//                                      SubjectPublicKeyInfo,
//                                      [A0 attributes: double requests only] },
//        30 { 06 signature OID, 05 00 },   (the NULL for SM2 too)
//        03 signature }
// RSA: SPKI { 1.2.840.113549.1.1.1, NULL } with the RSAPublicKey; the
// signature big-endian. SM2: SPKI { 1.2.840.10045.2.1, 1.2.156.10197.1.301 }
// with the 65-byte point 04 X Y; the signature DER SEQUENCE { r, s }.
// The attributes of a double request are in the authority's short form
// (no SET of values, not RFC 2986): 30 { 1.2.840.113549.1.9.7,
// PrintableString <challenge password> } and 30 { 1.2.840.113549.1.9.63,
// OCTET STRING { 30 { 02 01 01, 04 exchange public key } } }, where the
// exchange key is the RSAPublicKey DER or the 136-byte Sm2CaPublicKey.
//
// Every function returns 0 or the failure passed up unchanged, and hands
// out new[] buffers the caller frees with delete[] (null and 0 on
// failure); every intermediate buffer is freed on every path.
#ifndef PLUGINS_ENROLLMENT_PKCS10_BUILDER_H
#define PLUGINS_ENROLLMENT_PKCS10_BUILDER_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "plugins/enrollment/request_text.h"

// The request record, filled by the request flow (key_pairs.h).
struct Pkcs10RequestParams {
    DWORD keySpec;                 // of the request key: 1, 2, or for SM2 what the flow passes
    HCRYPTPROV provider;           // the provider that holds the keys
    const wchar_t* subjectDN;      // as the page gave it
    const char* publicKeyOID;      // "1.2.840.113549.1.1.1" or "1.2.840.10045.2.1"
    const char* parametersOID;     // "" for RSA, "1.2.156.10197.1.301" for SM2
    const uint8_t* publicKey;      // RSA: the RSAPublicKey DER; SM2: the 140-byte blob
    DWORD publicKeyLength;
    DWORD exchangeKeyLength;       // 0 for a single request
    ALG_ID hashAlgorithm;          // 0x8004, 0x8003 or 0x800F
    const char* signatureOID;      // "1.2.840.113549.1.1.5", "...1.4" or "1.2.156.10197.1.501"
    char* requestText;             // out: the base64 text (new[]), lines of 64, no final CR LF
    DWORD requestTextLength;       // out: its characters
    DWORD attributeForm;           // always 0: the short attribute form
    DWORD isSM2;                   // 1 for SM2, 0 for RSA
};

// The whole request of params, with exchangePublicKey (null for a single
// request; RSA: the RSAPublicKey DER, SM2: the 140-byte blob) of
// params->exchangeKeyLength bytes. Writes requestText and its length.
// An SM2 blob other than 140 bytes with the SM2 header: NTE_BAD_DATA; an
// SM2 signature other than 64 bytes: 0x8007000D (invalid data); a
// provider that reports more signature bytes than the buffer it was given:
// NTE_BAD_LEN.
HRESULT PKCS10RequestBase64(Pkcs10RequestParams* params, const uint8_t* exchangePublicKey);

// The pieces, for the tests.

HRESULT ComposeSubject(const wchar_t* subjectDN, uint8_t** out, DWORD* outLength);
HRESULT ComposeSignPublicKeyData(const char* keyAlgorithmOID, const char* parametersOID, const uint8_t* publicKey,
                                 DWORD publicKeyLength, bool isSM2, uint8_t** out, DWORD* outLength);
// The A0 attributes of a double request (exchangeKey: RSAPublicKey DER or
// Sm2CaPublicKey).
HRESULT ComposeAttributes(const uint8_t* exchangeKey, DWORD exchangeKeyLength, uint8_t** out, DWORD* outLength);
HRESULT ComposeCertRequestInfo(const wchar_t* subjectDN, const char* keyAlgorithmOID, const char* parametersOID,
                               const uint8_t* publicKey, DWORD publicKeyLength, const uint8_t* exchangeKey,
                               DWORD exchangeKeyLength, DWORD attributeForm, bool isSM2, uint8_t** out,
                               DWORD* outLength);
// Short form 30 { 06 OID, value } of a PKCS attribute (value null: 05 00).
HRESULT ComposeSpecialAttribute(const char* oid, const uint8_t* value, DWORD valueLength, uint8_t** out,
                                DWORD* outLength);
// A DER string through X509_ANY_STRING: valueType 4 PrintableString, 7
// IA5String, 13 UTF8String (value: UTF-16), 2 OCTET STRING.
HRESULT ComposeAnyString(DWORD length, DWORD valueType, const void* value, uint8_t** out, DWORD* outLength);
HRESULT ComposeBITString(DWORD length, const uint8_t* bytes, uint8_t** out, DWORD* outLength);
// The raw signature (RSA big-endian; SM2 r || s, each big-endian) of
// data with the provider's key of keySpec.
HRESULT PKCS10CalculateHashandSign(HCRYPTPROV provider, const char* keyAlgorithmOID, const uint8_t* data,
                                   DWORD dataLength, ALG_ID hashAlgorithm, DWORD keySpec, uint8_t** signature,
                                   DWORD* signatureLength);
// The challenge password of double requests: the plug-in's setting
// CaChallengePassword (REG_SZ, HKLM SOFTWARE\HalvoQEV) when it is 1 to 64
// PrintableString characters, else "408215". A protocol constant of the
// authority, not a secret: it authenticates nothing.
std::string RequestChallengePassword();

#endif
