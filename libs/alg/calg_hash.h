// What the CryptoAPI providers compute from a finished hash value, keyed
// by CryptoAPI algorithm ids: the value's length, the DER DigestInfo that
// a PKCS#1 v1.5 signature carries, and the key bytes of CryptDeriveKey.
// One implementation for both providers; each keeps its own set of
// accepted algorithms and its own result codes in front of it (MD2 here
// serves the older tokens' provider only). Pure code.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kCalgMd2 = 0x8001,
    kCalgSsl3ShaMd5 = 0x8008,  // MD5 || SHA-1, 36 bytes, no digest of its own
    kCalgDeriveMaxValueBytes = 64,
};

// The value length of a hash algorithm: MD2 and MD5 16, SHA-1 20,
// SSL3_SHAMD5 36, SHA-256 and SM3 32, SHA-384 48, SHA-512 64; 0 for any
// other id.
uint32_t CalgHashValueBytes(uint32_t calg);

// The DER of SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING } up to the
// value, for MD2, MD5, SHA-1, SHA-256, SHA-384 and SHA-512: its length,
// *prefix pointing at it; 0 and a null *prefix for any other id.
uint32_t CalgDigestInfoPrefix(uint32_t calg, const uint8_t** prefix);

// prefix || value into out under CryptoAPI's size rule: out null answers
// *outLen = prefixLen + valueLen and true; a smaller *outLen gets the
// needed length and false (nothing written); else the bytes are written,
// *outLen the length, true.
bool CalgPutDigestInfo(const uint8_t* prefix, uint32_t prefixLen, const uint8_t* value, uint32_t valueLen,
                       uint8_t* out, uint32_t* outLen);

// CryptDeriveKey's keyBytes of key from the valueLen-byte hash value of
// calg (valueLen at most 64, keyBytes at most twice valueLen): the first
// keyBytes of the value when they fit in it; a longer key takes 64 bytes
// of 0x36 and 64 bytes of 0x5C, each XOR-ed with the value and hashed with
// calg, and the first keyBytes of the two digests side by side. false,
// nothing written, when the sizes are out of range, the longer key's
// algorithm has no digest here (SSL3_SHAMD5) or a digest fails.
// Intermediate buffers are wiped.
bool CalgDeriveKeyBytes(uint32_t calg, const uint8_t* value, uint32_t valueLen, uint32_t keyBytes, uint8_t* key);
