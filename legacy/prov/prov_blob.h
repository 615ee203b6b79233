// The key blobs of the older tokens' provider: the lengths each blob type
// must have, and the parsers and builders of their layouts. A blob starts
// with a BLOBHEADER {u8 type, u8 version 2, u16 0, u32 algorithm id}; RSA
// blobs follow with an RSAPUBKEY {u32 magic, u32 bit length, u32 public
// exponent} and their numbers little-endian, which the parsers turn into
// the big-endian integers of the XC API's RSA blobs (xc_rsa_blob.h) and
// the builders back.
// Every parser checks the exact length a blob must have before it reads a
// byte of its body; any other length is kProvNteBadData. The lengths:
//   PLAINTEXTKEYBLOB  12 + key bytes        (header, u32 key bytes, key)
//   OPAQUEKEYBLOB      8 + key bytes        (header, key)
//   PUBLICKEYBLOB     20 + bits / 8         (header, RSAPUBKEY, modulus)
//   PRIVATEKEYBLOB    20 + 9 x bits / 16    (modulus, p, q, dP, dQ, qInv, d)
//   SIMPLEBLOB        12 + modulus bytes    (header, u32 0xA400, enciphered key)
// Builders follow the output-buffer rule of prov_codes.h. Pure code.
#pragma once

#include <stdint.h>

#include <vector>

#include "legacy/xc/xc_rsa_blob.h"

enum : uint32_t {
    kProvSimpleBlob = 1,
    kProvPublicKeyBlob = 6,
    kProvPrivateKeyBlob = 7,
    kProvPlaintextKeyBlob = 8,
    kProvOpaqueKeyBlob = 9,
    kProvBlobVersion = 2,
    kProvBlobHeaderBytes = 8,
    kProvRsaBlobHead = 20,           // header and RSAPUBKEY
    kProvSimpleBlobHead = 12,        // header and the exchange algorithm
    kProvPlaintextBlobHead = 12,     // header and the key length
    kProvRsa1Magic = 0x31415352u,    // "RSA1"
    kProvRsa2Magic = 0x32415352u,    // "RSA2"
    kProvRsaMinBits = 512,
    kProvRsaMaxBits = kXcRsaPartMax * 8,
    kProvSessionKeyMax = 64,         // longest session key, in bytes
};

struct ProvBlobHeader {
    uint8_t type;
    uint8_t version;
    uint16_t reserved;
    uint32_t algId;
};
static_assert(sizeof(ProvBlobHeader) == kProvBlobHeaderBytes, "BLOBHEADER is 8 bytes");

// The length a blob of blobType must have. size is the key bytes
// (PLAINTEXTKEYBLOB, OPAQUEKEYBLOB: 1 to kProvSessionKeyMax), the bit length
// (PUBLICKEYBLOB: a multiple of 8, PRIVATEKEYBLOB: of 16, kProvRsaMinBits
// to kProvRsaMaxBits) or the modulus bytes (SIMPLEBLOB: the same range / 8).
// kProvOk and *length; kProvNteBadData for a size outside its range;
// kProvNteBadType for another blob type; kProvErrorInvalidParameter for a
// null length.
uint32_t ProvKeyBlobLength(uint32_t blobType, uint32_t size, uint32_t* length);

// Reads the header of a blob of len bytes. kProvOk; kProvNteBadData under
// 8 bytes (nothing read); kProvNteBadVer for a version other than 2 (*out
// is filled whenever 8 bytes were there); kProvErrorInvalidParameter for
// null pointers. The type is the caller's to judge.
uint32_t ProvParseBlobHeader(const uint8_t* blob, uint32_t len, ProvBlobHeader* out);

// An RSA key blob's header fields and its numbers.
struct ProvRsaPublicBlob {
    uint32_t algId;  // kProvAlgRsaKeyx or kProvAlgRsaSign
    uint32_t bits;
    XcRsaPublicKey key;
};
struct ProvRsaPrivateBlob {
    uint32_t algId;
    uint32_t bits;
    XcRsaPrivateKey key;  // key material: XcWipeRsaPrivateKey when done
};

// Parses a PUBLICKEYBLOB. Checks in order: at least 20 bytes, version 2
// (kProvNteBadVer), type PUBLICKEYBLOB (kProvNteBadType), an RSA algorithm
// (kProvNteBadAlgid), the "RSA1" magic, a bit length ProvKeyBlobLength
// takes, len exactly 20 + bits / 8, then a modulus and an exponent other
// than zero: each failure but those named is kProvNteBadData. On failure
// *out is zeroed.
uint32_t ProvParsePublicKeyBlob(const uint8_t* blob, uint32_t len, ProvRsaPublicBlob* out);

// Parses a PRIVATEKEYBLOB: as the public blob with the "RSA2" magic, a bit
// length that is a multiple of 16, len exactly 20 + 9 x bits / 16, and a
// modulus, public exponent, primes and private exponent other than zero.
// On failure *out is wiped.
uint32_t ProvParsePrivateKeyBlob(const uint8_t* blob, uint32_t len, ProvRsaPrivateBlob* out);

// Builds the PUBLICKEYBLOB of an RSA key of bits (algId kProvAlgRsaKeyx or
// kProvAlgRsaSign, else kProvNteBadAlgid). kProvNteFail when the modulus
// (big-endian, leading zeros ignored) is not exactly bits / 8 bytes long,
// or the exponent is zero or longer than 4 bytes; kProvNteBadData for a
// bit length outside the range; kProvErrorInvalidParameter for null
// pointers.
uint32_t ProvEncodePublicKeyBlob(uint32_t algId, uint32_t bits, const XcRsaPublicKey& key, uint8_t* out,
                                 uint32_t* outLen);

// Builds the PRIVATEKEYBLOB of a key of bits (a multiple of 16): every
// number must fit its field (modulus exactly bits / 8 bytes), else
// kProvNteFail. The provider never exports one (its key pairs stay on the
// token); the tests and the fuzz target build them.
uint32_t ProvEncodePrivateKeyBlob(uint32_t algId, uint32_t bits, const XcRsaPrivateKey& key, uint8_t* out,
                                  uint32_t* outLen);

// The DER RSAPrivateKey { version 0, n, e, d, p, q, dP, dQ, qInv } of a
// private key blob's numbers (leading zero bytes dropped, a 0x00 in front
// of a number whose top bit is set), as the token takes an imported key.
// Key material: the caller wipes *out.
void ProvEncodePrivateKeyDer(const XcRsaPrivateKey& key, std::vector<uint8_t>* out);

// The exchange algorithm a SIMPLEBLOB names (its u32 at offset 8), for an
// import that has no exchange key of its own: kProvOk; kProvNteBadData
// under 12 bytes; the header's codes.
uint32_t ProvSimpleBlobExchangeAlg(const uint8_t* blob, uint32_t len, uint32_t* exchangeAlg);

// Parses a SIMPLEBLOB for an exchange key of modulusBytes: len must be
// exactly modulusBytes + 12 (kProvNteBadData, nothing read), then the
// header (version, type SIMPLEBLOB). encrypted receives the enciphered key
// big-endian (modulusBytes bytes, the token's order) and *sessionAlg the
// header's algorithm.
uint32_t ProvParseSimpleBlob(const uint8_t* blob, uint32_t len, uint32_t modulusBytes, uint32_t* sessionAlg,
                             uint8_t* encrypted);

// Builds a SIMPLEBLOB of a session key of sessionAlg enciphered under an
// exchange key of modulusBytes (encrypted is big-endian, modulusBytes long).
uint32_t ProvEncodeSimpleBlob(uint32_t sessionAlg, const uint8_t* encrypted, uint32_t modulusBytes, uint8_t* out,
                              uint32_t* outLen);

// PLAINTEXTKEYBLOB of a key of keyBytes: len exactly 12 + keyBytes, the
// header, and the u32 at offset 8 equal to keyBytes, else kProvNteBadData.
// key receives keyBytes; *algId the header's algorithm.
uint32_t ProvParsePlaintextKeyBlob(const uint8_t* blob, uint32_t len, uint32_t keyBytes, uint32_t* algId,
                                   uint8_t* key);
uint32_t ProvEncodePlaintextKeyBlob(uint32_t algId, const uint8_t* key, uint32_t keyBytes, uint8_t* out,
                                    uint32_t* outLen);

// OPAQUEKEYBLOB of a key of keyBytes: len exactly 8 + keyBytes.
uint32_t ProvParseOpaqueKeyBlob(const uint8_t* blob, uint32_t len, uint32_t keyBytes, uint32_t* algId,
                                uint8_t* key);
uint32_t ProvEncodeOpaqueKeyBlob(uint32_t algId, const uint8_t* key, uint32_t keyBytes, uint8_t* out,
                                 uint32_t* outLen);

// dst gets src[0..len) in reverse order: the turn between CryptoAPI's
// little-endian RSA data and the token's big-endian. dst may equal src;
// other overlaps are not allowed.
void ProvReverseCopy(uint8_t* dst, const uint8_t* src, uint32_t len);
