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

// True when providerName contains "Microsoft" (case-sensitive).
bool IsMicrosoftProvider(const wchar_t* providerName);

// The signing certificate (base64 text) for the key of keySpec (1 or 2)
// in containerName of providerName.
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
