// The block the older tokens' provider signs for a hash (and expects back
// when it verifies): the DER DigestInfo of the hash value, whose algorithm
// identifier is the digest's object identifier with NULL parameters, or
// the bare value for CRYPT_NOHASHOID and for a hash without a digest
// (CALG_SSL3_SHAMD5, whose 36 bytes are signed as they are). Pure code.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kProvDigestInfoMax = 53,  // the longest block: a bare SSL3_SHAMD5 value is 36, SHA-1's DigestInfo 35
    kProvCryptNoHashOid = 1,
};

// Hash value length of the provider's hash algorithms: MD2 16, MD5 16,
// SHA-1 20, SSL3_SHAMD5 36; 0 for any other id.
uint32_t ProvHashValueBytes(uint32_t hashAlg);

// The signed block of a valueLen-byte hash value of hashAlg: DigestInfo
// for MD2, MD5 and SHA-1 (34, 34 and 35 bytes) unless flags has
// kProvCryptNoHashOid; else the value itself. Output rule of prov_codes.h.
// kProvNteBadAlgid for another algorithm; kProvNteFail when valueLen is
// not the algorithm's; kProvErrorInvalidParameter for null value or outLen.
uint32_t ProvBuildDigestInfo(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, uint32_t flags,
                             uint8_t* out, uint32_t* outLen);
