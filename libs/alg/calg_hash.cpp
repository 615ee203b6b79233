/*
 * Maps CryptoAPI hash ids to value lengths and DigestInfo prefixes, joins a prefix and a value
 * under the null-buffer size query, and derives key bytes from a finished hash value. Key
 * derivation either truncates the value or, for keys longer than it, hashes two 64-byte pads built
 * from the value through DigestOnce, which computes MD2 through the Md2 functions and other ids
 * through a DigestCtx.
 */
#include "libs/alg/calg_hash.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/digest_ctx.h"
#include "libs/alg/md2.h"

namespace {

struct DigestInfoPrefix {
    uint32_t calg;
    uint8_t len;
    uint8_t bytes[19];
};

const DigestInfoPrefix kPrefixes[] = {
    {kCalgMd2, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00,
                    0x04, 0x10}},
    {kCalgMd5, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00,
                    0x04, 0x10}},
    {kCalgSha1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {kCalgSha256, 19, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                       0x05, 0x00, 0x04, 0x20}},
    {kCalgSha384, 19, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
                       0x05, 0x00, 0x04, 0x30}},
    {kCalgSha512, 19, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
                       0x05, 0x00, 0x04, 0x40}},
};

// Size of each pad and the room DigestOnce may fill per digest; halves holds two such digests.
enum : uint32_t { kDeriveBlockBytes = 64 };

// One digest of calg over data into out (room for 64 bytes); its length,
// or 0 for an algorithm without a digest here or a failure.
uint32_t DigestOnce(uint32_t calg, const uint8_t* data, uint32_t len, uint8_t* out) {
    if (calg == kCalgMd2) {
        Md2Ctx md2;
        Md2Init(&md2);
        Md2Update(&md2, data, len);
        Md2Final(&md2, out);
        return kMd2DigestBytes;
    }
    DigestCtx ctx;
    memset(&ctx, 0, sizeof(ctx));
    if (DigestInit(&ctx, calg) != 0) {
        return 0;
    }
    // outLen goes in as the room in out and comes back as the digest length.
    uint32_t outLen = kDeriveBlockBytes;
    const bool ok = DigestUpdate(&ctx, data, len) == 0 && DigestFinal(&ctx, out, &outLen) == 0;
    // Runs whether update and final succeeded or not, so the hash context is released on both
    // outcomes; the wipe clears what is left in ctx.
    HashFree(ctx.hashCtx);
    ii_alg::Wipe(&ctx, sizeof(ctx));
    return ok ? outLen : 0;
}

}  // namespace

uint32_t CalgHashValueBytes(uint32_t calg) {
    switch (calg) {
        case kCalgMd2:
        case kCalgMd5:
            return 16;
        case kCalgSha1:
            return 20;
        case kCalgSsl3ShaMd5:
            return 36;
        case kCalgSha256:
        case kCalgSm3:
            return 32;
        case kCalgSha384:
            return 48;
        case kCalgSha512:
            return 64;
        default:
            return 0;
    }
}

uint32_t CalgDigestInfoPrefix(uint32_t calg, const uint8_t** prefix) {
    for (const DigestInfoPrefix& p : kPrefixes) {
        if (p.calg == calg) {
            if (prefix != nullptr) {
                *prefix = p.bytes;
            }
            return p.len;
        }
    }
    if (prefix != nullptr) {
        *prefix = nullptr;
    }
    return 0;
}

bool CalgPutDigestInfo(const uint8_t* prefix, uint32_t prefixLen, const uint8_t* value, uint32_t valueLen,
                       uint8_t* out, uint32_t* outLen) {
    const uint32_t needed = prefixLen + valueLen;
    const uint32_t have = *outLen;
    *outLen = needed;
    if (out == nullptr) {
        return true;
    }
    if (have < needed) {
        return false;
    }
    if (prefixLen > 0) {
        memcpy(out, prefix, prefixLen);
    }
    memcpy(out + prefixLen, value, valueLen);
    return true;
}

bool CalgDeriveKeyBytes(uint32_t calg, const uint8_t* value, uint32_t valueLen, uint32_t keyBytes, uint8_t* key) {
    if (value == nullptr || key == nullptr || valueLen == 0 || valueLen > kCalgDeriveMaxValueBytes ||
        keyBytes > 2 * valueLen) {
        return false;
    }
    // A key no longer than the value is its leading bytes, e.g. 16 bytes of a 20-byte SHA-1 value.
    if (keyBytes <= valueLen) {
        memcpy(key, value, keyBytes);
        return true;
    }
    uint8_t pad[kDeriveBlockBytes];
    uint8_t halves[2 * kDeriveBlockBytes];
    uint32_t filled = 0;
    bool ok = true;
    const uint8_t kFill[2] = {0x36, 0x5C};
    // Pass i fills pad with kFill[i] and XORs the value over its first valueLen bytes; the digests
    // are placed side by side. For SHA-1 with a 20-byte value and keyBytes 24, the passes give 20
    // + 20 = 40 bytes, of which the first 24 become the key.
    for (int i = 0; i < 2 && ok; i++) {
        memset(pad, kFill[i], sizeof(pad));
        for (uint32_t j = 0; j < valueLen; j++) {
            pad[j] ^= value[j];
        }
        const uint32_t len = DigestOnce(calg, pad, sizeof(pad), halves + filled);
        ok = len != 0;
        filled += len;
    }
    // A digest can be shorter than the value it came from: MD5 over a 36-byte value with keyBytes
    // 40 yields only 32 bytes, so this fails.
    ok = ok && filled >= keyBytes;
    if (ok) {
        memcpy(key, halves, keyBytes);
    }
    ii_alg::Wipe(pad, sizeof(pad));
    ii_alg::Wipe(halves, sizeof(halves));
    return ok;
}
