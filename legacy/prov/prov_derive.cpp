/*
 * Works out session-key bytes without a token: it picks a salt out of a key's random bytes, copies
 * KP_SALT_EX data into both salt and key, and checks the arguments before CalgDeriveKeyBytes
 * expands a hash value into key bytes.
 */
#include "legacy/prov/prov_derive.h"

#include <string.h>

#include "libs/alg/calg_hash.h"
#include "legacy/prov/prov_codes.h"

namespace {

// The algorithms CryptDeriveKey expands here: the provider's hashes that
// have a digest.
bool HasDigest(uint32_t hashAlg) {
    return hashAlg == kProvAlgMd2 || hashAlg == kProvAlgMd5 || hashAlg == kProvAlgSha1;
}

}  // namespace

uint32_t ProvSaltFromRandom(const uint8_t* random, uint32_t keyBytes, uint8_t salt[kProvSaltBytes]) {
    if (random == nullptr || salt == nullptr) {
        return kProvErrorInvalidParameter;
    }
    if (keyBytes == 0 || keyBytes > kProvKeyRandomBytes) {
        return kProvNteBadLen;
    }
    // For example, keyBytes 16 gives from 5, so the salt is key bytes 5..15, and keyBytes 5 also
    // gives from 5, bytes lying just past the key; the 64 cap keeps every read inside the random
    // bytes.
    const uint32_t from = keyBytes >= kProvSaltBytes ? keyBytes - kProvSaltBytes : keyBytes;
    memcpy(salt, random + from, kProvSaltBytes);
    return kProvOk;
}

void ProvApplySaltEx(const uint8_t* data, uint32_t dataLen, uint8_t salt[kProvSaltBytes], uint8_t* key,
                     uint32_t keyBytes, uint32_t* saltCopied, uint32_t* keyCopied) {
    uint32_t toSalt = 0, toKey = 0;
    if (data != nullptr && salt != nullptr) {
        toSalt = dataLen < kProvSaltBytes ? dataLen : kProvSaltBytes;
        memcpy(salt, data, toSalt);
        // With keyBytes 10, room is 5, so only 5 of up to 11 salt bytes reach the key.
        if (key != nullptr && keyBytes > kProvSaltExKeyOffset) {
            const uint32_t room = keyBytes - kProvSaltExKeyOffset;
            toKey = toSalt < room ? toSalt : room;
            memcpy(key + kProvSaltExKeyOffset, data, toKey);
        }
    }
    // Counts are written even for null data or salt, then reporting 0.
    if (saltCopied != nullptr) {
        *saltCopied = toSalt;
    }
    if (keyCopied != nullptr) {
        *keyCopied = toKey;
    }
}

uint32_t ProvDeriveKeyBytes(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, uint32_t keyBytes,
                            uint8_t* key) {
    if (value == nullptr || key == nullptr) {
        return kProvErrorInvalidParameter;
    }
    if (!HasDigest(hashAlg)) {
        return kProvNteBadHash;
    }
    const uint32_t digestBytes = CalgHashValueBytes(hashAlg);
    // The value must be exactly one digest and the key at most two: 40 bytes for SHA-1, 32 for MD2
    // or MD5.
    if (valueLen != digestBytes || keyBytes == 0 || keyBytes > 2 * digestBytes) {
        return kProvNteFail;
    }
    return CalgDeriveKeyBytes(hashAlg, value, valueLen, keyBytes, key) ? kProvOk : kProvNteFail;
}
