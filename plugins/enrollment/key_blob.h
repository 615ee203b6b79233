// The enrolment plug-in's key forms that need no provider: the
// PRIVATEKEYBLOB made of the private key the plug-in deciphered from the
// authority's envelope, and the two part orders of an SM2 ciphertext.
// Pure code, built for every target (natively for sanitizers and fuzzing).
#ifndef PLUGINS_ENROLLMENT_KEY_BLOB_H
#define PLUGINS_ENROLLMENT_KEY_BLOB_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "plugins/enrollment/envelope_text.h"
#include "plugins/framework/plugin_types.h"

enum : uint32_t {
    kSm2CipherMinimum = 96,  // C1 (64) + C3 (32)
};

// A CryptoAPI BLOBHEADER at p: {type, CUR_BLOB_VERSION, reserved, algorithm},
// little-endian.
void PutBlobHeader(uint8_t* p, uint8_t type, uint16_t reserved, uint32_t algorithm);

// The PRIVATEKEYBLOB (CALG_RSA_KEYX, exponent 65537) of a PKCS#1
// RSAPrivateKey for a key of keyLength bits: 20 + 9 * keyLength / 16 bytes.
// A modulus of another length than keyLength / 8 bytes, or a number longer
// than its place (or empty): kEnvelopeFormatError; a shorter number (the
// private exponent, an exponent, the coefficient with a zero top byte) is
// zero-extended. DecodePrivateKey's failure code is returned as it is.
HRESULT getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(const uint8_t* der, size_t length, long keyLength, KeyBytes* blob);

// The SM2 ciphertext orders (C1 64 bytes, C3 32 bytes, C2 the rest); n
// under 96: E_INVALIDARG.
HRESULT ConvertC1C3C2ToC1C2C3(const uint8_t* cipher, size_t n, std::vector<uint8_t>* out);
HRESULT ConvertC1C2C3ToC1C3C2(const uint8_t* cipher, size_t n, std::vector<uint8_t>* out);

#endif
