// Certificate installation of the enrolment plug-in (Windows): the signing
// certificate into the user's store with its key's container, and the
// encryption certificate with its private key from the authority's
// envelope (encrypt_import.cpp).
//
// A provider whose name contains "Microsoft" (case-sensitive) keeps its
// certificates in the user's "MY" store with key provider information;
// any other provider (a token's) takes the certificate on the key itself
// (KP_CERTIFICATE) and checks it against the key on its own.
#ifndef PLUGINS_ENROLLMENT_CERT_IMPORT_H
#define PLUGINS_ENROLLMENT_CERT_IMPORT_H

#include <windows.h>
#include <wincrypt.h>

#include <stddef.h>
#include <stdint.h>

// True when providerName contains "Microsoft" (case-sensitive).
bool IsMicrosoftProvider(const wchar_t* providerName);

// S_OK when der[0..length) is one X.509 certificate of exactly that length:
// it parses (CertCreateCertificateContext) and its outer DER element ends
// at the last byte. KP_CERTIFICATE carries no length, so a provider takes
// it from the DER header: bytes that announce more than they hold, or
// hold more than they announce, never reach one. Otherwise the parse's
// code (CRYPT_E_ASN1_CORRUPT for bytes after the certificate).
HRESULT CheckCertificateBytes(const uint8_t* der, size_t length);

// The signing certificate (base64 text) for the key of keySpec (1 or 2)
// in containerName of providerName; the text must decode to one whole
// certificate (CheckCertificateBytes) before a provider is opened. The
// certificate is written to a ".TARQ" temporary file for the trace; the
// file is deleted again before returning unless the information records
// are on.
HRESULT ImportSignCert(const wchar_t* providerName, const wchar_t* keyAlgorithm, DWORD keySpec,
                       const wchar_t* certText, const wchar_t* containerName);

// The user's "MY" entry for the certificate der[0..length), bound to the
// key of keySpec in containerName (provider type PROV_RSA_FULL), an entry
// of the same encoding replaced. The key of keySpec in prov must be the
// certificate's key, else NTE_BAD_PUBLIC_KEY and nothing is written.
HRESULT AddCertificateToSystemStore(const wchar_t* containerName, const wchar_t* providerName, HCRYPTPROV prov,
                                    const BYTE* der, DWORD length, DWORD keySpec);

// The encryption certificate with its private key from envelopeText.
HRESULT ImportEncryptCertEx(const wchar_t* certText, const wchar_t* providerName, const wchar_t* envelopeText,
                            const wchar_t* containerName, const wchar_t* keyAlgorithm, long keyLength,
                            long importFlags);

#endif
