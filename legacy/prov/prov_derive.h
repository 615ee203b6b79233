// The arithmetic of the older tokens' provider's session keys that needs
// no token: the salt CRYPT_CREATE_SALT takes from the random bytes a key
// was drawn from, what KP_SALT_EX writes into the salt and the key, and
// the key bytes CPDeriveKey makes of a hash value. None of them reads or
// writes outside the buffers it is given. Pure code.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kProvSaltBytes = 11,
    kProvKeyRandomBytes = 64,     // the random bytes a session key is drawn from
    kProvSaltedKeyBits = 40,      // a salted key's KP_KEYLEN
    kProvSaltExKeyOffset = 5,     // KP_SALT_EX writes the key from its sixth byte
    kProvDeriveMaxKeyBytes = 64,
};

// The salt of a key of keyBytes drawn from random (kProvKeyRandomBytes
// bytes, the key its first keyBytes): the last 11 key bytes when the key
// has at least 11, else the 11 bytes that follow the key. kProvOk;
// kProvNteBadLen for a keyBytes of 0 or above kProvKeyRandomBytes;
// kProvErrorInvalidParameter for null pointers.
uint32_t ProvSaltFromRandom(const uint8_t* random, uint32_t keyBytes, uint8_t salt[kProvSaltBytes]);

// KP_SALT_EX on a key that has a salt: min(dataLen, 11) bytes of data go
// into the salt, and as many of them as fit, at most keyBytes - 5, into
// the key from its sixth byte (none for keys of 5 bytes or fewer).
// *saltCopied and *keyCopied (either may be null) give the counts.
void ProvApplySaltEx(const uint8_t* data, uint32_t dataLen, uint8_t salt[kProvSaltBytes], uint8_t* key,
                     uint32_t keyBytes, uint32_t* saltCopied, uint32_t* keyCopied);

// CPDeriveKey's keyBytes of key from a hash value of hashAlg (MD2, MD5 or
// SHA-1, valueLen its length): the first keyBytes of the value when they
// fit in it; a longer key takes 64 bytes of 0x36 and 64 bytes of 0x5C,
// each XOR-ed with the value and hashed with hashAlg, and the first
// keyBytes of the two digests side by side. kProvOk; kProvNteBadHash for
// an algorithm without a digest here (SSL3_SHAMD5, other ids);
// kProvNteFail for a valueLen that is not the algorithm's or a keyBytes
// above twice the value (or 0); kProvErrorInvalidParameter for null
// pointers. Intermediate buffers are wiped.
uint32_t ProvDeriveKeyBytes(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, uint32_t keyBytes,
                            uint8_t* key);
