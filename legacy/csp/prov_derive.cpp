/*
 * Turns random bytes and hash values into salt and key material for the older tokens' provider.
 * ProvSaltFromRandom cuts a salt out of a random buffer. ProvApplySaltEx copies caller data into a
 * salt and, from a fixed offset, into a key. ProvDeriveKeyBytes stretches one digest value into up
 * to twice its length of key bytes. The local helpers keep the algorithms in step: DigestBytes
 * gives the length a value must have, and Digest computes one digest of a padded block with the
 * matching algorithm.
 */
#include "legacy/csp/prov_derive.h"

#include <string.h>

#include "ii/alg/md2.h"
#include "ii/alg/md5.h"
#include "ii/alg/sha1.h"
#include "ii/base/bytes.h"
#include "legacy/csp/prov_codes.h"

using ii_base::Wipe;

namespace {

// kPadBytes is the block each half is hashed over. kDigestMax is the largest digest here (SHA-1's
// 20 bytes), so both halves of a derivation fit in 40 bytes.
enum : uint32_t { kPadBytes = 64, kDigestMax = 20 };

// One digest of hashAlg over 64 bytes; false for an algorithm without one.
bool Digest(uint32_t hashAlg, const uint8_t* data, uint32_t len, uint8_t* out) {
    if (hashAlg == kProvAlgMd2) {
        Md2Ctx ctx;
        Md2Init(&ctx);
        Md2Update(&ctx, data, len);
        Md2Final(&ctx, out);
        return true;
    }
    if (hashAlg == kProvAlgMd5) {
        Md5Ctx ctx;
        Md5Init(&ctx);
        Md5Update(&ctx, data, len);
        Md5Final(&ctx, out);
        return true;
    }
    if (hashAlg == kProvAlgSha1) {
        Sha1Ctx ctx;
        Sha1Init(&ctx);
        Sha1Update(&ctx, data, len);
        Sha1Final(&ctx, out);
        Wipe(&ctx, sizeof(ctx));
        return true;
    }
    return false;
}

// A nonzero answer only for the three algorithms Digest handles, so once ProvDeriveKeyBytes has
// passed this check, Digest cannot return false. 0 marks the algorithm as refused.
uint32_t DigestBytes(uint32_t hashAlg) {
    switch (hashAlg) {
        case kProvAlgMd2:
        case kProvAlgMd5:
            return 16;
        case kProvAlgSha1:
            return 20;
        default:
            return 0;
    }
}

}  // namespace

uint32_t ProvSaltFromRandom(const uint8_t* random, uint32_t keyBytes, uint8_t salt[kProvSaltBytes]) {
    if (random == nullptr || salt == nullptr) {
        return kProvErrorInvalidParameter;
    }
    // keyBytes runs from 1 to kProvKeyRandomBytes.
    if (keyBytes == 0 || keyBytes > kProvKeyRandomBytes) {
        return kProvNteBadLen;
    }
    // When the key is at least a salt long, the salt is the last kProvSaltBytes bytes of the key's
    // random bytes. Otherwise it starts right after them. random must hold from + kProvSaltBytes
    // bytes.
    const uint32_t from = keyBytes >= kProvSaltBytes ? keyBytes - kProvSaltBytes : keyBytes;
    memcpy(salt, random + from, kProvSaltBytes);
    return kProvOk;
}

// Copies up to kProvSaltBytes of data into salt, and the same bytes again into key at
// kProvSaltExKeyOffset, cut to the room left. Nothing is copied when data or salt is null.
void ProvApplySaltEx(const uint8_t* data, uint32_t dataLen, uint8_t salt[kProvSaltBytes], uint8_t* key,
                     uint32_t keyBytes, uint32_t* saltCopied, uint32_t* keyCopied) {
    uint32_t toSalt = 0, toKey = 0;
    if (data != nullptr && salt != nullptr) {
        toSalt = dataLen < kProvSaltBytes ? dataLen : kProvSaltBytes;
        memcpy(salt, data, toSalt);
        // The key gets bytes only when it is longer than the offset. A key that ends at or before
        // the offset gets none and counts 0.
        if (key != nullptr && keyBytes > kProvSaltExKeyOffset) {
            const uint32_t room = keyBytes - kProvSaltExKeyOffset;
            toKey = toSalt < room ? toSalt : room;
            memcpy(key + kProvSaltExKeyOffset, data, toKey);
        }
    }
    // The counts are written on every call, as 0 when nothing was copied.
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
    const uint32_t digestBytes = DigestBytes(hashAlg);
    if (digestBytes == 0) {
        return kProvNteBadHash;
    }
    // The value must be exactly one digest, and the key may be up to two digests long: up to 32
    // bytes for MD2 or MD5, and up to 40 for SHA-1.
    if (valueLen != digestBytes || keyBytes == 0 || keyBytes > 2 * digestBytes) {
        return kProvNteFail;
    }
    // A key no longer than the value is just its leading bytes; no hashing is done.
    if (keyBytes <= valueLen) {
        memcpy(key, value, keyBytes);
        return kProvOk;
    }
    uint8_t pad[kPadBytes];
    uint8_t both[2 * kDigestMax];
    const uint8_t fill[2] = {0x36, 0x5C};
    // Each half is the value XORed into a 64-byte block filled with 0x36 (first half) or 0x5C
    // (second half), then hashed. For SHA-1 with keyBytes 24, both[0..19] holds the first digest
    // and both[20..39] the second.
    for (uint32_t half = 0; half < 2; ++half) {
        memset(pad, fill[half], sizeof(pad));
        for (uint32_t i = 0; i < valueLen; ++i) {
            pad[i] = static_cast<uint8_t>(pad[i] ^ value[i]);
        }
        Digest(hashAlg, pad, sizeof(pad), both + half * digestBytes);
    }
    // The key is the first keyBytes of the two digests joined. In the example above, that is all
    // 20 bytes of the first digest and 4 of the second.
    memcpy(key, both, keyBytes);
    Wipe(pad, sizeof(pad));
    Wipe(both, sizeof(both));
    return kProvOk;
}
