#include "ii/csp/csp_keysetup.h"

#include <string.h>

#include "ii/alg/alg_bytes.h"
#include "ii/alg/alg_lib.h"
#include "ii/alg/digest_ctx.h"
#include "ii/alg/padding.h"

#ifdef _WIN32
#include <windows.h>
static_assert(kNteBadHash == (uint32_t)NTE_BAD_HASH && kNteBadKey == (uint32_t)NTE_BAD_KEY &&
                  kNteBadLen == (uint32_t)NTE_BAD_LEN && kNteBadData == (uint32_t)NTE_BAD_DATA &&
                  kNteBadSignature == (uint32_t)NTE_BAD_SIGNATURE && kNteBadVer == (uint32_t)NTE_BAD_VER &&
                  kNteBadAlgid == (uint32_t)NTE_BAD_ALGID && kNteBadFlags == (uint32_t)NTE_BAD_FLAGS &&
                  kNteBadType == (uint32_t)NTE_BAD_TYPE && kNteBadKeyState == (uint32_t)NTE_BAD_KEY_STATE &&
                  kNteNoMemory == (uint32_t)NTE_NO_MEMORY && kNteFail == (uint32_t)NTE_FAIL &&
                  kCspErrorMoreData == ERROR_MORE_DATA && kCspErrorInvalidParameter == ERROR_INVALID_PARAMETER,
              "result codes match the platform's");
#endif

namespace {

const CspKeySetup kSessionKeys[] = {
    // alg           key  block iv   mode         padding           modeBits min max
    {kAlgDes, 64, 64, 64, kCspModeCbc, kCspPaddingPkcs5, 64, 8, 8},
    {kAlg3Des, 192, 64, 64, kCspModeCbc, kCspPaddingPkcs5, 64, 24, 24},
    {kAlg3Des112, 128, 64, 64, kCspModeCbc, kCspPaddingPkcs5, 64, 16, 16},
    {kAlgSsf33, 128, 128, 128, kCspModeCbc, kCspPaddingPkcs5, 128, 16, 16},
    {kAlgSsf33Alias, 128, 128, 128, kCspModeCbc, kCspPaddingPkcs5, 128, 16, 16},
    {kAlgSm4, 256, 128, 128, kCspModeCbc, kCspPaddingPkcs5, 128, 32, 32},
    {kAlgRc4, 128, 0, 0, kCspModeNone, kCspPaddingNone, 0, 5, 16},
};

struct DigestInfoPrefix {
    uint32_t alg;
    uint8_t len;
    uint8_t bytes[19];
};

const DigestInfoPrefix kPrefixes[] = {
    {kAlgMd5, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00,
                   0x04, 0x10}},
    {kAlgSha1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {kAlgSha256, 19, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                      0x05, 0x00, 0x04, 0x20}},
    {kAlgSha384, 19, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
                      0x05, 0x00, 0x04, 0x30}},
    {kAlgSha512, 19, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
                      0x05, 0x00, 0x04, 0x40}},
};

enum : uint32_t { kDeriveBlockBytes = 64 };

// One digest of hashAlg over data into out (*outLen: capacity, then the
// digest length). true on success.
bool DigestOnce(uint32_t hashAlg, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen) {
    DigestCtx ctx;
    memset(&ctx, 0, sizeof(ctx));
    if (DigestInit(&ctx, hashAlg) != 0) {
        return false;
    }
    bool ok = DigestUpdate(&ctx, data, len) == 0 && DigestFinal(&ctx, out, outLen) == 0;
    HashFree(ctx.hashCtx);
    ii_alg::Wipe(&ctx, sizeof(ctx));
    return ok;
}

}  // namespace

const CspKeySetup* CspFindSessionKeySetup(uint32_t algId) {
    for (const CspKeySetup& s : kSessionKeys) {
        if (s.algId == algId) {
            return &s;
        }
    }
    return nullptr;
}

uint32_t CspCheckSessionKeyLength(uint32_t algId, uint32_t keyBytes) {
    const CspKeySetup* s = CspFindSessionKeySetup(algId);
    if (s == nullptr) {
        return kNteBadAlgid;
    }
    if (keyBytes < s->minKeyBytes || keyBytes > s->maxKeyBytes) {
        return kNteBadData;
    }
    return kCspOk;
}

int CspIsPairAlg(uint32_t algId) {
    return algId == kAlgRsaSign || algId == kAlgRsaKeyx || CspIsSm2Alg(algId) ? 1 : 0;
}

int CspIsSm2Alg(uint32_t algId) {
    return algId == kAlgSm2Sign || algId == kAlgSm2Keyx ? 1 : 0;
}

uint32_t CspHashValueBytes(uint32_t hashAlg) {
    switch (hashAlg) {
        case kAlgMd5:
            return 16;
        case kAlgSha1:
            return 20;
        case kAlgSsl3ShaMd5:
            return 36;
        case kAlgSha256:
        case kAlgSm3:
            return 32;
        case kAlgSha384:
            return 48;
        case kAlgSha512:
            return 64;
        default:
            return 0;
    }
}

uint32_t CspDeriveKeyBytes(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, uint32_t keyBytes,
                           uint8_t* out) {
    if (value == nullptr || out == nullptr) {
        return kCspErrorInvalidParameter;
    }
    uint32_t expected = CspHashValueBytes(hashAlg);
    if (expected == 0) {
        return kNteBadAlgid;
    }
    if (valueLen != expected || valueLen > kDeriveBlockBytes) {
        return kNteBadLen;
    }
    if (keyBytes <= valueLen) {
        memcpy(out, value, keyBytes);
        return kCspOk;
    }
    if (hashAlg == kAlgSsl3ShaMd5) {
        return kNteBadAlgid;  // a value without a digest to expand it with
    }
    if (keyBytes > 2 * valueLen) {
        return kNteBadLen;
    }
    uint8_t pad[kDeriveBlockBytes];
    uint8_t halves[2 * kDeriveBlockBytes];
    uint32_t filled = 0;
    uint32_t rc = kCspOk;
    const uint8_t kFill[2] = {0x36, 0x5C};
    for (int i = 0; i < 2 && rc == kCspOk; i++) {
        memset(pad, kFill[i], sizeof(pad));
        for (uint32_t j = 0; j < valueLen; j++) {
            pad[j] ^= value[j];
        }
        uint32_t len = kDeriveBlockBytes;
        if (!DigestOnce(hashAlg, pad, sizeof(pad), halves + filled, &len)) {
            rc = kNteFail;
        }
        filled += len;
    }
    if (rc == kCspOk) {
        memcpy(out, halves, keyBytes);
    }
    ii_alg::Wipe(pad, sizeof(pad));
    ii_alg::Wipe(halves, sizeof(halves));
    return rc;
}

uint32_t CspBuildDigestInfo(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, int noHashOid, uint8_t* out,
                            uint32_t* outLen) {
    if (value == nullptr || outLen == nullptr) {
        return kCspErrorInvalidParameter;
    }
    const DigestInfoPrefix* prefix = nullptr;
    if (!noHashOid && hashAlg != kAlgSsl3ShaMd5) {
        for (const DigestInfoPrefix& p : kPrefixes) {
            if (p.alg == hashAlg) {
                prefix = &p;
            }
        }
        if (prefix == nullptr) {
            return kNteBadAlgid;
        }
    }
    uint32_t expected = CspHashValueBytes(hashAlg);
    if (expected == 0 && !noHashOid) {
        return kNteBadAlgid;
    }
    if (expected != 0 && valueLen != expected) {
        return kNteBadLen;
    }
    uint32_t prefixLen = prefix != nullptr ? prefix->len : 0;
    uint32_t needed = prefixLen + valueLen;
    if (out == nullptr) {
        *outLen = needed;
        return kCspOk;
    }
    if (*outLen < needed) {
        *outLen = needed;
        return kCspErrorMoreData;
    }
    if (prefix != nullptr) {
        memcpy(out, prefix->bytes, prefixLen);
    }
    memcpy(out + prefixLen, value, valueLen);
    *outLen = needed;
    return kCspOk;
}

uint32_t CspRsaVerifyPkcs1(const CspRsaPublicKey* key, uint32_t hashAlg, const uint8_t* value, uint32_t valueLen,
                           int noHashOid, const uint8_t* sig, uint32_t sigLen) {
    if (key == nullptr || (sig == nullptr && sigLen > 0) || key->modulusBytes == 0 ||
        key->modulusBytes > sizeof(key->modulus)) {
        return kCspErrorInvalidParameter;
    }
    uint8_t expect[19 + 64];
    uint32_t expectLen = sizeof(expect);
    uint32_t rc = CspBuildDigestInfo(hashAlg, value, valueLen, noHashOid, expect, &expectLen);
    if (rc != kCspOk) {
        return rc;
    }
    uint32_t k = key->modulusBytes;
    if (sigLen != k || memcmp(sig, key->modulus, k) >= 0) {
        return kNteBadSignature;
    }
    uint8_t block[512];
    uint8_t e[4];
    ii_alg::StoreBe32(e, key->exponent);
    if (RsaPublicOp((uint16_t)k, key->modulus, e, 4, sig, block) != 0) {
        return kNteFail;
    }
    uint8_t data[512];
    uint32_t dataLen = sizeof(data);
    if (RemovePadding(block, k, kPadPkcs1Type1, k, data, &dataLen) != kHvOk) {
        return kNteBadData;
    }
    if (dataLen != expectLen) {
        return kNteBadLen;
    }
    return memcmp(data, expect, expectLen) == 0 ? kCspOk : kNteBadSignature;
}

uint32_t CspRsaEncryptPkcs1(const CspRsaPublicKey* key, const uint8_t* data, uint32_t dataLen, uint8_t* out,
                            uint32_t* outLen) {
    if (key == nullptr || outLen == nullptr || (data == nullptr && dataLen > 0) || key->modulusBytes < 11 + 8 ||
        key->modulusBytes > sizeof(key->modulus)) {
        return kCspErrorInvalidParameter;
    }
    uint32_t k = key->modulusBytes;
    if (dataLen == 0) {
        return kNteBadData;
    }
    if (dataLen > k - 11) {
        return kCspErrorMoreData;
    }
    if (out == nullptr) {
        *outLen = k;
        return kCspOk;
    }
    if (*outLen < k) {
        *outLen = k;
        return kCspErrorMoreData;
    }
    uint8_t block[512];
    uint32_t blockLen = k;
    uint32_t rc = kCspOk;
    uint8_t e[4];
    ii_alg::StoreBe32(e, key->exponent);
    if (AddPadding(data, dataLen, kPadPkcs1Type2, k, block, &blockLen) != kHvOk || blockLen != k ||
        RsaPublicOp((uint16_t)k, key->modulus, e, 4, block, out) != 0) {
        rc = kNteFail;
    } else {
        *outLen = k;
    }
    ii_alg::Wipe(block, sizeof(block));
    return rc;
}

void CspReverseCopy(uint8_t* dst, const uint8_t* src, size_t len) {
    if (dst == src) {
        for (size_t i = 0; i < len / 2; i++) {
            uint8_t t = dst[i];
            dst[i] = dst[len - 1 - i];
            dst[len - 1 - i] = t;
        }
        return;
    }
    for (size_t i = 0; i < len; i++) {
        dst[i] = src[len - 1 - i];
    }
}

void CspSm2SignatureSwapOrder(uint8_t sig[64]) {
    CspReverseCopy(sig, sig, 32);
    CspReverseCopy(sig + 32, sig + 32, 32);
}

uint32_t CspSm2CipherReorder(const uint8_t* in, uint32_t len, int toC1C3C2, uint8_t* out) {
    enum : uint32_t { kC1 = 64, kC3 = 32 };
    if (in == nullptr || out == nullptr) {
        return kCspErrorInvalidParameter;
    }
    if (len < kC1 + kC3 + 1) {
        return kNteBadLen;
    }
    uint32_t c2Len = len - kC1 - kC3;
    memcpy(out, in, kC1);
    if (toC1C3C2) {
        memcpy(out + kC1, in + kC1 + c2Len, kC3);
        memcpy(out + kC1 + kC3, in + kC1, c2Len);
    } else {
        memcpy(out + kC1, in + kC1 + kC3, c2Len);
        memcpy(out + kC1 + c2Len, in + kC1, kC3);
    }
    return kCspOk;
}
