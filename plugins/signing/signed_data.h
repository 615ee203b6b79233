// PKCS#7 signed data of the signing plug-in: RSA signatures through the
// certificate's own provider (PKCS#7 SignedData, RFC 2315) and SM2
// signatures through a token provider's container (the same shape under
// the SM2 object identifiers), each returned as base64 without line
// breaks. Windows, 32-bit (the plug-in's).
//
// The signed data carries one signer, its certificate, no attributes and
// no CRLs; the content goes in only when asked for (else the signature is
// detached). Failures are HRESULTs (a failing Windows call by the
// plug-ins' rule, short memory E_OUTOFMEMORY); nothing partial is
// returned. Buffers handed out come from new[] (free with delete[]); texts
// are BSTRs (free with SysFreeString).
#ifndef PLUGINS_SIGNING_SIGNED_DATA_H
#define PLUGINS_SIGNING_SIGNED_DATA_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>
#include <oleauto.h>

#include "plugins/signing/cert_discovery.h"

// The token providers' SM3 hash algorithm id.
enum : ALG_ID { kCalgSm3 = 0x800F };

// Object identifiers of the signed data.
#define SIGNED_DATA_OID_PKCS7_DATA "1.2.840.113549.1.7.1"
#define SIGNED_DATA_OID_PKCS7_SIGNED "1.2.840.113549.1.7.2"
#define SIGNED_DATA_OID_SM2_DATA "1.2.156.10197.6.1.4.2.1"
#define SIGNED_DATA_OID_SM2_SIGNED "1.2.156.10197.6.1.4.2.2"
#define SIGNED_DATA_OID_SM3 "1.2.156.10197.1.401"
#define SIGNED_DATA_OID_SM2_SIGN "1.2.156.10197.1.301.1"

// The digest and signer-info signature OIDs of a hash algorithm id: MD5,
// SHA-1 (signer info rsaEncryption), SHA-256, SHA-384, SHA-512 and SM3.
// False for any other id.
bool GetAlgorithmIdentifiers(ALG_ID hashAlg, const char** digestOid, const char** signatureOid);

// ---- RSA ----

// Hashes data in one call with the certificate's private key's provider
// and signs; the signature most significant byte first. A provider that
// reports more signature bytes than its size query gave: NTE_BAD_LEN.
HRESULT CalculateHashandSign(PCCERT_CONTEXT cert, const uint8_t* data, DWORD length, ALG_ID hashAlg,
                             uint8_t** signature, DWORD* signatureLength);
// ContentInfo(signedData) over the pieces, base64 with base64Flags
// (kBase64NoLineBreaks from plugin_text.h for the plug-in's answers).
HRESULT EncapsulatePKCS7(PCCERT_CONTEXT cert, const char* digestOid, const char* signatureOid, const uint8_t* data,
                         DWORD dataLength, const uint8_t* signature, DWORD signatureLength, bool withContent,
                         uint32_t base64Flags, BSTR* text, DWORD* chars);
// Both steps; a hash id without OIDs: NTE_BAD_ALGID.
HRESULT SignBinaryData(const uint8_t* data, DWORD length, PCCERT_CONTEXT cert, ALG_ID hashAlg, bool withContent,
                       BSTR* text);

// ---- SM2 ----

// The token provider hashes data (algorithm kCalgSm3, pieces of at most
// 16384 bytes) and signs with the container's key: the 64-byte r || s,
// each half most significant byte first. Another length: 0x8007000D. A
// provider that reports more bytes of the hash value or the signature than
// its size query gave: NTE_BAD_LEN.
HRESULT SM2CalculateHashandSignbyUnregisteredCert(PCUNREGISTERED_CERT_CONTEXT record, const uint8_t* data,
                                                  DWORD length, uint8_t** signature, DWORD* signatureLength);
// DER SEQUENCE { OBJECT IDENTIFIER oid, NULL }.
HRESULT SM2EncodeOID(const char* oid, uint8_t** der, DWORD* length);
// DER SignerInfo: version 1, issuerAndSerialNumber (issuer Name bytes as
// given, the serial reversed from CryptoAPI's order), the two algorithm
// identifiers, the encrypted digest bytes as given.
HRESULT SM2EncodeSignerInfo(const uint8_t* issuer, DWORD issuerLength, const uint8_t* serial, DWORD serialLength,
                            const char* digestOid, const char* signatureOid, const uint8_t* encryptedDigest,
                            DWORD encryptedDigestLength, uint8_t** der, DWORD* length);
HRESULT SM2EncapsulatePKCS7(PCCERT_CONTEXT cert, const char* digestOid, const char* signatureOid,
                            const uint8_t* data, DWORD dataLength, const uint8_t* encryptedDigest,
                            DWORD encryptedDigestLength, bool withContent, uint32_t base64Flags, BSTR* text,
                            DWORD* chars);
HRESULT SM2SignBinaryDatabyUnregisteredCert(PCUNREGISTERED_CERT_CONTEXT record, const uint8_t* data, DWORD length,
                                            bool withContent, const char* signatureOid, BSTR* text);

#endif
