// Certificate installation of the enrolment plug-in (Windows): the signing
// certificate into the user's store with its key's container, and the
// encryption certificate with its private key from the authority's
// envelope.
#ifndef PLUGINS_ENROLLMENT_CERT_IMPORT_H
#define PLUGINS_ENROLLMENT_CERT_IMPORT_H

#include <windows.h>

// The signing certificate (base64 text) for the key of keySpec (1 or 2)
// in containerName of providerName.
HRESULT ImportSignCert(const wchar_t* providerName, const wchar_t* keyAlgorithm, DWORD keySpec,
                       const wchar_t* certText, const wchar_t* containerName);

// The encryption certificate with its private key from envelopeText.
HRESULT ImportEncryptCertEx(const wchar_t* certText, const wchar_t* providerName, const wchar_t* envelopeText,
                            const wchar_t* containerName, const wchar_t* keyAlgorithm, long keyLength,
                            long importFlags);

#endif
