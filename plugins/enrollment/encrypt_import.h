// The encryption certificate's import (Windows): the private key that the
// authority made and enciphered for the plug-in's temporary key reaches the
// provider in one of two ways, chosen by ImportEncryptCertEx (cert_import.h):
//
// - the plug-in deciphers it (ImportEncryptCert): the 3DES session key with
//   the temporary exchange key, the private key with the session key (which
//   goes in through an exponent-of-one key in "SGKEYCONTAINER" of the
//   Microsoft Enhanced provider), then a PRIVATEKEYBLOB into the container;
// - the provider deciphers it (ImportEncryptCertByEncryptedFormat): a
//   PRIVATEKEYBLOB header with reserved 1 followed by the length and the
//   32-bit address of the enciphered data in the plug-in's memory. That
//   form exists only in the 32-bit build: a 64-bit build answers E_NOTIMPL.
//
// Internal declarations, for the tests. Every buffer that may hold key
// material is a KeyBytes (wiped before it is freed); nothing of it is
// traced.
#ifndef PLUGINS_ENROLLMENT_ENCRYPT_IMPORT_H
#define PLUGINS_ENROLLMENT_ENCRYPT_IMPORT_H

#include <windows.h>
#include <wincrypt.h>

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "plugins/enrollment/envelope_text.h"
#include "plugins/enrollment/key_blob.h"

// The container and provider of the exponent-of-one key (left in place).
extern const wchar_t kExponentOneContainer[];  // "SGKEYCONTAINER"
extern const wchar_t kExponentOneProvider[];   // "Microsoft Enhanced Cryptographic Provider v1.0"

enum : uint32_t {
    kProviderBlobRsaLength = 24,  // the provider-deciphered RSA record
    kProviderBlobSm2Length = 20,  // the provider-deciphered SM2 record
    kSm2AlgId = 0xBE00,
};

// The two ways; arguments as ImportEncryptCertEx.
HRESULT ImportEncryptCert(const wchar_t* certText, const wchar_t* providerName, const wchar_t* envelopeText,
                          const wchar_t* containerName, const wchar_t* keyAlgorithm, long keyLength, long importFlags);
HRESULT ImportEncryptCertByEncryptedFormat(const wchar_t* certText, const wchar_t* providerName,
                                           const wchar_t* envelopeText, const wchar_t* containerName,
                                           const wchar_t* keyAlgorithm, long keyLength, long importFlags);

// Opens containerName of providerName (PROV_RSA_FULL) into *prov (left open
// for the caller, also on failure after the open) and deciphers the
// big-endian encryptedKey with the container's exchange key (PKCS#1 v1.5 in
// the provider). A 32-byte result is cut to its first 24 bytes.
HRESULT DecryptSessionKeywithTempKey(const wchar_t* providerName, const wchar_t* containerName,
                                     const wchar_t* keyAlgorithm, const KeyBytes& encryptedKey, HCRYPTPROV* prov,
                                     KeyBytes* sessionKey);

// 3DES-ECB (PKCS#5 padding) decipherment of encryptedPrivateKey under the
// session key bytes of algorithm: the PKCS#1 RSAPrivateKey DER. The session
// key or its carrier failing: kEnvelopeFormatError.
HRESULT DecryptPrivateKeywithSessionKey(const KeyBytes& encryptedPrivateKey, ALG_ID algorithm,
                                        const KeyBytes& sessionKey, KeyBytes* privateKey);

// The exponent-of-one exchange key in "SGKEYCONTAINER": *prov and *key
// for the caller to destroy and release; false (nothing left open) on any
// failure.
bool CreatePrivateExponentOneKey(HCRYPTPROV* prov, HCRYPTKEY* key);

// keyBytes[0..n) as a session key of algorithm, through a SIMPLEBLOB for the
// exponent-of-one key (a PKCS#1 type 2 block, little-endian).
bool ImportPlainSessionBlob(HCRYPTPROV prov, HCRYPTKEY exponentOneKey, ALG_ID algorithm, const uint8_t* keyBytes,
                            DWORD n, HCRYPTKEY* sessionKey);

// NTE_BAD_PUBLIC_KEY unless the certificate's RSA public key has the
// modulus and the public exponent of the PRIVATEKEYBLOB blob[0..length).
HRESULT CheckPrivateKeyBlobMatchesCertificate(const uint8_t* certDer, DWORD certLength, const KeyBytes& blob);

// The deciphered key into the open context: the PRIVATEKEYBLOB (checked
// against the certificate first) imported with importFlags, then the
// certificate bound (KP_CERTIFICATE; a Microsoft provider: the "MY" store).
HRESULT ImportEncryptCert_RSA(const wchar_t* containerName, const uint8_t* certDer, DWORD certLength,
                              const wchar_t* providerName, HCRYPTPROV prov, long keyLength,
                              const KeyBytes& privateKeyDer, long importFlags);

// The container of the temporary key: RSA opened with flags 0, any other
// algorithm with CRYPT_VERIFYCONTEXT.
HRESULT GetCSPHandleofTempPublickey(const wchar_t* containerName, const wchar_t* providerName,
                                    const wchar_t* keyAlgorithm, HCRYPTPROV* prov);

HRESULT ImportEncryptCertEx_RSA(const uint8_t* certDer, DWORD certLength, const KeyBytes& encryptedSessionKey,
                                HCRYPTPROV prov, long keyLength, const KeyBytes& encryptedPrivateKey,
                                long importFlags);
// *keyImported (when given) tells whether CryptImportKey took the key: a
// failure after that is the certificate step's.
HRESULT ImportEncryptCertEx_SM2(const uint8_t* certDer, DWORD certLength, const uint8_t* cipher, size_t n,
                                HCRYPTPROV prov, long importFlags, bool* keyImported = nullptr);

// DER SEQUENCE { INTEGER 1, OID 1.2.840.113549.1.1.1, OID
// 1.3.6.1.4.1.4929.1.7, OCTET STRING session key, OCTET STRING private key }.
HRESULT ComposeRSAEVPPrivateKey(const KeyBytes& encryptedPrivateKey, const KeyBytes& encryptedSessionKey,
                                std::vector<uint8_t>* package);
// The DER OBJECT IDENTIFIER element of a dotted identifier.
HRESULT ComposeObjectIdentifier(const char* oid, std::vector<uint8_t>* der);

#endif
