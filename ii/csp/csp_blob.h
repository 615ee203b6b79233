// The key blobs of the provider: parsers of the blobs a caller hands to
// CryptImportKey and builders of the blobs CryptExportKey gives back. Every
// parser checks a length before it reads a byte past it; a short, oversized
// or inconsistent blob gives kNteBadData (kNteBadVer for the version,
// kNteBadType for an unknown blob type, kNteBadAlgid for an algorithm the
// provider does not have). Parsers return views into the caller's blob or
// copies in the records below; they keep nothing.
// Pure code (codes and ids in csp_keysetup.h); blobs are little-endian.
#ifndef II_CSP_CSP_BLOB_H
#define II_CSP_CSP_BLOB_H

#include <stdint.h>

#include "ii/csp/csp_keysetup.h"

enum : uint32_t {
    kCspBlobHeaderBytes = 8,
    kCspSimpleBlob = 1,
    kCspPublicKeyBlob = 6,
    kCspPrivateKeyBlob = 7,
    kCspPlaintextKeyBlob = 8,
    kCspBlobVersion = 2,
    kCspRsaPubMagic = 0x31415352u,   // "RSA1"
    kCspRsaPrivMagic = 0x32415352u,  // "RSA2"
    kCspRsaPublicBlobHead = 20,      // header and RSAPUBKEY
    kCspRsaMinBits = 512,
    kCspRsaMaxBits = 4096,
    // The largest RSA public blob an imported key carries (4096 bits).
    kCspMaxRsaPublicBlobBytes = kCspRsaPublicBlobHead + kCspRsaMaxBits / 8,
    kCspSm2PublicBlobBytes = 140,
    kCspSm2BlobFieldBytes = 64,
    kCspSimpleBlobHead = 12,
    kCspPlaintextBlobHead = 12,
    // The enciphered private-key blob of the enrolment plug-in.
    kCspEncKeyBlobRsaBytes = 24,
    kCspEncKeyBlobSm2Bytes = 20,
    kCspEncKeyPackageMaxBytes = 8192,
    kCspEncKeySm2MinBytes = 97,
    kCspEncKeySm2MaxBytes = 1024,
};

// BLOBHEADER.
struct CspBlobHeader {
    uint8_t type;
    uint8_t version;
    uint16_t reserved;
    uint32_t algId;
};

// Reads the header of a blob of len bytes: kCspOk; kNteBadData for fewer
// than 8 bytes (nothing read); kNteBadVer for a version other than 2;
// kNteBadType for a type other than SIMPLEBLOB, PUBLICKEYBLOB,
// PRIVATEKEYBLOB and PLAINTEXTKEYBLOB. *out is filled whenever 8 bytes
// were there. kCspErrorInvalidParameter for null pointers.
uint32_t CspParseBlobHeader(const uint8_t* blob, uint32_t len, CspBlobHeader* out);

// A public key from a PUBLICKEYBLOB: RSA (modulus big-endian) or SM2
// (coordinates big-endian).
struct CspPublicKey {
    uint32_t algId;  // the blob's: 0x2400, 0xA400, 0x3E00 or 0xBE00
    int sm2;         // 1 for an SM2 key
    CspRsaPublicKey rsa;
    uint8_t x[32];
    uint8_t y[32];
};

// Parses a PUBLICKEYBLOB:
// - RSA (0x2400, 0xA400): magic "RSA1", a bit length that is a multiple of
//   8 in 512..4096, len == 20 + bitlen / 8, an odd modulus whose top byte
//   is not zero, a public exponent that is odd and at least 3;
// - SM2 (0x3E00, 0xBE00): len == 140, bit length 256, x and y each in the
//   first 32 bytes of their 64-byte field, a point of the curve (the
//   algorithm library must be started; otherwise kNteFail).
// kNteBadAlgid for another algorithm; kNteBadType for another blob type;
// kNteBadData for every check above; the header's codes.
uint32_t CspParsePublicKeyBlob(const uint8_t* blob, uint32_t len, CspPublicKey* out);

// Builds the RSA PUBLICKEYBLOB of a key (algId 0x2400 or 0xA400; modulus
// big-endian, 1..512 bytes with a non-zero top byte; exponent as a
// number): 20 + modulusBytes bytes. The SM2 public blob of (x, y) (algId
// 0x3E00 or 0xBE00; big-endian coordinates): 140 bytes.
// Output rule: out null answers *outLen = needed, kCspOk; a smaller *outLen
// gives kCspErrorMoreData and the needed length; else written.
// kNteBadKey for an algId of the other kind; kNteBadData for a bad modulus;
// kCspErrorInvalidParameter for null pointers.
uint32_t CspBuildRsaPublicBlob(uint32_t algId, const CspRsaPublicKey* key, uint8_t* out, uint32_t* outLen);
uint32_t CspBuildSm2PublicBlob(uint32_t algId, const uint8_t x[32], const uint8_t y[32], uint8_t* out,
                               uint32_t* outLen);

// A SIMPLEBLOB's parts: the session key's algorithm (from the header), the
// wrapping key's algorithm and the enciphered key (little-endian, a view
// into the blob).
struct CspSimpleBlob {
    uint32_t keyAlg;
    uint32_t wrapAlg;
    const uint8_t* wrapped;
    uint32_t wrappedLen;
};

// Parses a SIMPLEBLOB: kNteBadType for another type, kNteBadData for fewer
// than 12 + 1 bytes, kNteBadAlgid for a session algorithm outside the
// set-up table; the header's codes.
uint32_t CspParseSimpleBlob(const uint8_t* blob, uint32_t len, CspSimpleBlob* out);

// The checks of a parsed SIMPLEBLOB against the key that unwraps it: its
// wrapping algorithm must be that key's and a pair algorithm (kNteBadKey),
// and the enciphered key exactly the key's block length in bytes
// (kNteBadData).
uint32_t CspCheckSimpleBlobForKey(const CspSimpleBlob* blob, uint32_t unwrapKeyAlg, uint32_t unwrapBlockBytes);

// The session key inside a deciphered SIMPLEBLOB block (big-endian, len
// bytes, the modulus length): the block must carry PKCS#1 v1.5 type-2
// padding and exactly a key length of keyAlg (RC4 5..16 bytes), else
// kNteBadData; kNteBadAlgid for an algorithm outside the set-up table.
// key (kCspMaxSessionKeyBytes bytes) gets the key and *keyLen its length.
uint32_t CspUnwrapSimpleBlobKey(const uint8_t* block, uint32_t len, uint32_t keyAlg, uint8_t* key,
                                uint32_t* keyLen);

// The PKCS#1 v1.5 type-2 block (modulusBytes bytes, non-zero random bytes
// from the operating system's generator) that wraps a session key for a
// SIMPLEBLOB: kCspErrorMoreData when the key is longer than the modulus
// less 11 bytes; kNteBadData for an empty key; kNteFail when the generator
// fails. The caller enciphers the block (the card, or CspRsaEncryptPkcs1's
// operation) and hands the big-endian result to CspAssembleSimpleBlob.
uint32_t CspSimpleBlobPadKey(const uint8_t* key, uint32_t keyLen, uint32_t modulusBytes, uint8_t* block);

// Writes the SIMPLEBLOB {1, 2, 0, keyAlg}, wrapAlg, the enciphered block
// (big-endian, cipherLen bytes) reversed: 12 + cipherLen bytes, with the
// output rule of CspBuildRsaPublicBlob.
uint32_t CspAssembleSimpleBlob(uint32_t keyAlg, uint32_t wrapAlg, const uint8_t* cipher, uint32_t cipherLen,
                               uint8_t* out, uint32_t* outLen);

// A whole SIMPLEBLOB wrapped in software under an RSA public key (an
// imported one): the padding, the public operation and the assembly
// above. Output rule as above (12 + the modulus length).
uint32_t CspBuildSimpleBlob(uint32_t keyAlg, uint32_t wrapAlg, const uint8_t* key, uint32_t keyLen,
                            const CspRsaPublicKey* wrapKey, uint8_t* out, uint32_t* outLen);

// A PLAINTEXTKEYBLOB's key: algorithm, length and a view of the bytes.
struct CspPlaintextKey {
    uint32_t algId;
    uint32_t keyLen;
    const uint8_t* key;
};

// Parses a PLAINTEXTKEYBLOB: kNteBadData for fewer than 12 bytes or a
// length field other than len - 12; kNteBadAlgid for an algorithm outside
// the set-up table; kNteBadData for a key length that algorithm does not
// take; kNteBadType for another type; the header's codes.
uint32_t CspParsePlaintextKeyBlob(const uint8_t* blob, uint32_t len, CspPlaintextKey* out);

// Builds {8, 2, 0, algId}, the key length and the key: 12 + keyLen bytes,
// output rule as above. kNteBadData for a key length of 0 or above
// kCspMaxSessionKeyBytes.
uint32_t CspBuildPlaintextKeyBlob(uint32_t algId, const uint8_t* key, uint32_t keyLen, uint8_t* out,
                                  uint32_t* outLen);

// An RSA private key from a PRIVATEKEYBLOB with reserved 0, big-endian,
// split into the CRT parts (half is modulusBytes / 2). Wiped when it goes.
struct CspRsaPrivateKey {
    CspRsaPrivateKey() = default;
    CspRsaPrivateKey(const CspRsaPrivateKey&) = delete;
    CspRsaPrivateKey& operator=(const CspRsaPrivateKey&) = delete;
    ~CspRsaPrivateKey();
    uint32_t algId;
    uint32_t bits;
    uint32_t modulusBytes;
    uint32_t exponent;
    uint8_t n[256], d[256];
    uint8_t p[128], q[128], dp[128], dq[128], qinv[128];
};

// Parses a PRIVATEKEYBLOB whose reserved field is 0: algId 0x2400 or
// 0xA400 (the SM2 ids and others: kNteBadData, as this form holds only RSA
// keys; ids that are no pair algorithm: kNteBadAlgid), magic "RSA2", bit
// length 1024 or 2048, len == 20 + 9 x bitlen / 16, an odd exponent of at
// least 3; else kNteBadData. kNteBadType for another type, kNteBadData for
// reserved not 0; the header's codes. On failure *out holds nothing.
uint32_t CspParseRsaPrivateKeyBlob(const uint8_t* blob, uint32_t len, CspRsaPrivateKey* out);

// The PKCS#1 RSAPrivateKey DER of a key (version 0, n, e, d, p, q, dP, dQ,
// qInv), output rule as above (a buffer of 1300 bytes holds a 2048-bit key).
uint32_t CspEncodeRsaPrivateKeyDer(const CspRsaPrivateKey* key, uint8_t* out, uint32_t* outLen);

// The envelope in which a plain private key goes to the card's import:
// the key's PKCS#1 DER, padded with n bytes of value n to a multiple of 8
// (n 1..8), enciphered with three-key 3DES in ECB under a fresh 24-byte key
// of non-zero bytes from the operating system's generator; that key,
// PKCS#1 v1.5 type-2 padded, enciphered with wrapKey (the card's temporary
// public key) in software. wrappedKey gets wrapKey's modulus length
// (big-endian) and cipher the enciphered DER; *wrappedKeyLen and
// *cipherLen are capacities on entry and lengths on return (1304 bytes
// hold the DER of a 2048-bit key). kCspOk; kCspErrorMoreData with both
// needed lengths (also for null outputs); kNteFail when the generator or
// a cipher fails; kCspErrorInvalidParameter for null pointers or a wrapKey
// shorter than 35 bytes. The 3DES key and the plain DER are wiped.
uint32_t CspEnvelopePrivateKey(const CspRsaPrivateKey* key, const CspRsaPublicKey* wrapKey, uint8_t* wrappedKey,
                               uint32_t* wrappedKeyLen, uint8_t* cipher, uint32_t* cipherLen);

// The enciphered private-key blob (PRIVATEKEYBLOB with reserved not 0)
// that the enrolment plug-in builds: RSA, 24 bytes {0xA400, key bits,
// package bits, address}; SM2, 20 bytes {0xBE00, ciphertext bits,
// address}. Only the record is read here: the address is a value in the
// producer's (32-bit) memory, which the caller checks before it reads the
// dataLen bytes there, and which a 64-bit build must refuse.
struct CspEncryptedKeyBlob {
    uint32_t algId;    // 0xA400 or 0xBE00
    uint32_t keyBits;  // RSA: 1024 or 2048; SM2: 256
    uint32_t dataLen;  // bytes at the address: the package or the ciphertext
    uint32_t address;
};

// Parses that record: the header's algorithm must be a pair algorithm
// (kNteBadAlgid); RSA ids take the RSA layout, SM2 ids the SM2 one; len
// exactly 24 or 20, the record's own id equal to 0xA400 or 0xBE00, RSA key
// bits 1024 or 2048, bit lengths multiples of 8, the package 1..8192
// bytes, the SM2 ciphertext 97..1024 bytes, a non-zero address; else
// kNteBadData. kNteBadType for another type, kNteBadData for reserved 0;
// the header's codes.
uint32_t CspParseEncryptedKeyBlob(const uint8_t* blob, uint32_t len, CspEncryptedKeyBlob* out);

// The two enciphered parts of the RSA key package (DER SEQUENCE { INTEGER 1,
// OID rsaEncryption, OID 1.3.6.1.4.1.4929.1.7, OCTET STRING wrapped key,
// OCTET STRING wrapped private key }), views into the package.
struct CspRsaKeyPackage {
    const uint8_t* wrappedKey;
    uint32_t wrappedKeyLen;
    const uint8_t* wrappedPrivateKey;
    uint32_t wrappedPrivateKeyLen;
};

// Parses the package of len bytes (at most 8192): the SEQUENCE must span
// exactly len bytes and hold exactly those five elements with those tags
// and values, both octet strings non-empty; else kNteBadData. Never reads
// past len.
uint32_t CspParseRsaKeyPackage(const uint8_t* der, uint32_t len, CspRsaKeyPackage* out);

// The whole length of the DER certificate a caller hands to KP_CERTIFICATE
// (which carries no length of its own): tag 0x30, then a length field of
// the short form or 81..84 with 1..4 bytes. Reads the tag and the length
// field only (at most 6 bytes, and no byte past cap). *total = tag, length
// field and contents. kCspOk; kNteBadData for another tag, an indefinite
// or longer length field, empty contents, or a total above cap (the
// largest certificate the token stores); kCspErrorInvalidParameter for
// null pointers.
uint32_t CspCertificateLength(const uint8_t* cert, uint32_t cap, uint32_t* total);

#endif
