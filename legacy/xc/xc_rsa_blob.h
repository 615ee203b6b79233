// The DER forms the XC API's RSA calls take and give, and the rules that
// size them: PKCS#1 RSAPublicKey and RSAPrivateKey blobs, the parts of an
// X.509 certificate the token objects carry, the container handle and the
// RSA length rules. Pure code over OpenSSL libcrypto; every input length
// is bounded before OpenSSL sees it.
#pragma once

#include <stdint.h>

#include "legacy/xc/xc_api.h"
#include "legacy/p11/pkcs11.h"

enum : uint32_t {
    kXcRsaPartMax = 512,       // longest integer of a blob (4096 bits: refused later with 58)
    kXcRsaBlobMax = 4096,      // longest key blob accepted
    kXcCertMax = 8192,         // longest certificate read or written
    kXcCertNameMax = 1024,     // longest issuer or subject name
    kXcCertSerialMax = 64,     // longest serial number (DER INTEGER)
    kXcContainerNameMax = 63,  // longest container name
};

// A non-negative integer, big-endian, without leading zero bytes (zero is
// length 0).
struct XcRsaInteger {
    uint8_t bytes[kXcRsaPartMax];
    uint32_t length;
};

struct XcRsaPublicKey {
    XcRsaInteger modulus;
    XcRsaInteger exponent;
};

// RSAPrivateKey's integers after the version, in their order. Holds key
// material: XcWipeRsaPrivateKey when done.
struct XcRsaPrivateKey {
    XcRsaInteger modulus;
    XcRsaInteger publicExponent;
    XcRsaInteger privateExponent;
    XcRsaInteger prime1;
    XcRsaInteger prime2;
    XcRsaInteger exponent1;
    XcRsaInteger exponent2;
    XcRsaInteger coefficient;
};

// Decodes a DER RSAPublicKey (SEQUENCE of modulus and public exponent)
// that fills exactly length bytes. 1 on success; 0 for a null argument, a
// length of 0 or above kXcRsaBlobMax, a truncated or over-long encoding,
// another element count or type, a negative integer, or an integer longer
// than kXcRsaPartMax. On failure *out is zeroed.
int XcDecodeRsaPublicBlob(const uint8_t* der, uint32_t length, XcRsaPublicKey* out);

// Decodes a DER RSAPrivateKey (SEQUENCE of a version that is a one-byte
// INTEGER, then the eight key integers) that fills exactly length bytes.
// 1 on success; 0 as for the public blob, and for a version whose content
// is not exactly one byte. On failure *out is wiped.
int XcDecodeRsaPrivateBlob(const uint8_t* der, uint32_t length, XcRsaPrivateKey* out);

// Wipes the key material of a decoded private key.
void XcWipeRsaPrivateKey(XcRsaPrivateKey* key);

// Encodes modulus and exponent (big-endian; leading zeros are dropped) as
// a DER RSAPublicKey. out null: *outLength = the length, 0. *outLength
// below the length: kXcBufferTooSmall (14) and *outLength = the length.
// kXcBadArgument (6) for a null modulus, exponent or outLength or an empty
// or over-long integer; kXcFailed (1) when the encoder fails.
uint32_t XcEncodeRsaPublicBlob(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                               uint32_t exponentLength, uint8_t* out, uint32_t* outLength);

// Copies an integer right-aligned into a field of width bytes, zeros in
// front. 1; 0 (field untouched) when it does not fit or an argument is null.
int XcRightAlign(const XcRsaInteger& value, uint8_t* field, uint32_t width);

// The import rule of a key: its modulus 128 (1024 bits) or 256 bytes (2048
// bits) long, else kXcKeySizeRange (58); its public exponent 1 to 3 bytes,
// else kXcFailed (1). 0 when both hold.
uint32_t XcRsaImportRule(const XcRsaInteger& modulus, const XcRsaInteger& exponent);

// A key's size from the length of its modulus when the token gives no
// CKA_MODULUS_BITS: 8 x length, except 81 to 127 bytes count as 1024 bits
// and 129 to 255 bytes as 2048 bits.
uint32_t XcRsaBitsOfModulusLength(uint32_t length);

// The mechanism of an RSA operation's flags (low byte: key spec): below
// 256 CKM_RSA_PKCS, 256 to 511 CKM_RSA_X_509. 1 and *mechanism set; 0 for
// 512 and above.
int XcRsaMechanismOfFlags(uint32_t flags, CK_MECHANISM_TYPE* mechanism);

// The data-length rule of signing, verifying and encrypting with a key of
// bits: raw RSA takes exactly bits / 8 bytes, PKCS#1 v1.5 at most bits / 8
// - 11. 0, or kXcBadDataLength (9); a key under 96 bits gives 9 too.
uint32_t XcRsaDataRule(uint32_t bits, CK_MECHANISM_TYPE mechanism, uint32_t length);

// Container handles: ((position + 1) << 16) | (slot + 1), position 0 to 7,
// slot 0 to 31.
XcContainerHandle XcMakeContainerHandle(uint32_t position, uint32_t slot);
// Splits a handle into position and slot. 0; kXcNotConnected (5), with
// nothing written, unless the key part is 1 to 8, the slot part 1 to 32
// and no other bit is set.
uint32_t XcSplitContainerHandle(XcContainerHandle handle, uint32_t* position, uint32_t* slot);

// Whether a name read from the token (a record's CKA_VALUE, a
// certificate's label) may enter the container table: 1 to 63 bytes and
// no zero byte. A longer name is skipped, never cut, so every entry keeps
// its terminator.
int XcContainerNameFits(const uint8_t* name, uint32_t length);

// What the token objects of a certificate carry.
struct XcCertInfo {
    uint8_t serial[kXcCertSerialMax];  // DER INTEGER
    uint32_t serialLength;
    uint8_t issuer[kXcCertNameMax];  // DER Name
    uint32_t issuerLength;
    uint8_t subject[kXcCertNameMax];  // DER Name
    uint32_t subjectLength;
    int selfNamed;                          // subject and issuer have equal simple display names
    XcRsaInteger modulus;                   // of an RSA subject key; length 0 for another key type
    uint8_t publicKey[kXcRsaPartMax + 64];  // the subject key's bits (an RSAPublicKey for RSA)
    uint32_t publicKeyLength;
};

// Parses a DER X.509 certificate that fills exactly length bytes (1 to
// kXcCertMax). 1 on success; 0 for a certificate OpenSSL refuses, trailing
// bytes, or a serial, name or key longer than its field.
int XcParseCertificate(const uint8_t* der, uint32_t length, XcCertInfo* out);
