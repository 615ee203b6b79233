/*
 * Answers the provider's algorithm questions that need no token. Session-key set-ups come from a
 * fixed table looked up by ALG_ID, and the length check builds on that lookup. Key derivation,
 * DigestInfo building and the RSA verify and encrypt paths check ids and lengths here before
 * handing the arithmetic to the algorithm library. Verification builds its expected block through
 * CspBuildDigestInfo and compares it with the unpadded result of the public-key operation. The
 * byte-order helpers move SM2 signatures and ciphertexts between the card's layout and
 * CryptoAPI's.
 */
#include "ii/csp/csp_keysetup.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_lib.h"
#include "libs/alg/calg_hash.h"
#include "libs/alg/padding.h"

#ifdef _WIN32
#include <windows.h>
// On Windows the build fails as soon as any code here differs from the platform header's value.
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

// One row per session-key algorithm. For a block cipher the minimum and maximum key bytes both
// equal keyBits / 8: 3DES's 192 bits gives exactly 24 bytes. RC4 has no block and no IV and
// accepts 5 to 16 bytes.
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

}  // namespace

// This is a linear search that returns the first row with a matching id. The pointer is into the
// static table, so it stays valid for the program's life and is never freed.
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
    // Both bounds are inclusive: SM4 takes exactly 32 bytes, so 16 gives kNteBadData.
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

// The callers below take a 0 from here as an id this provider does not hash.
uint32_t CspHashValueBytes(uint32_t hashAlg) {
    // MD2 is the older tokens' provider's alone.
    return hashAlg == kCalgMd2 ? 0 : CalgHashValueBytes(hashAlg);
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
    // The length must be the algorithm's exact one, e.g. only 20 bytes for SHA-1. It is also
    // bounded by the library's largest derive value.
    if (valueLen != expected || valueLen > kCalgDeriveMaxValueBytes) {
        return kNteBadLen;
    }
    // A value of at least keyBytes needs no expansion. A longer key is limited to twice the value
    // length: SHA-1 allows up to 40 key bytes.
    if (keyBytes > valueLen) {
        if (hashAlg == kAlgSsl3ShaMd5) {
            return kNteBadAlgid;  // a value without a digest to expand it with
        }
        if (keyBytes > 2 * valueLen) {
            return kNteBadLen;
        }
    }
    return CalgDeriveKeyBytes(hashAlg, value, valueLen, keyBytes, out) ? kCspOk : kNteFail;
}

uint32_t CspBuildDigestInfo(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, int noHashOid, uint8_t* out,
                            uint32_t* outLen) {
    if (value == nullptr || outLen == nullptr) {
        return kCspErrorInvalidParameter;
    }
    const uint8_t* prefix = nullptr;
    uint32_t prefixLen = 0;
    // With noHashOid or SSL3_SHAMD5 no prefix is looked up, and the block is the bare value.
    if (!noHashOid && hashAlg != kAlgSsl3ShaMd5) {
        prefixLen = CalgDigestInfoPrefix(hashAlg, &prefix);
        if (prefixLen == 0) {
            return kNteBadAlgid;
        }
    }
    // An algorithm this provider does not hash (MD2 among them) has no
    // value length here: refused unless the caller signs a bare value.
    uint32_t expected = CspHashValueBytes(hashAlg);
    // With noHashOid an unknown id passes with any valueLen, since only the bare value is written.
    if (expected == 0 && !noHashOid) {
        return kNteBadAlgid;
    }
    if (expected != 0 && valueLen != expected) {
        return kNteBadLen;
    }
    // Any failure to place the block is reported as kCspErrorMoreData, the short-buffer answer.
    return CalgPutDigestInfo(prefix, prefixLen, value, valueLen, out, outLen) ? kCspOk : kCspErrorMoreData;
}

uint32_t CspRsaVerifyPkcs1(const CspRsaPublicKey* key, uint32_t hashAlg, const uint8_t* value, uint32_t valueLen,
                           int noHashOid, const uint8_t* sig, uint32_t sigLen) {
    if (key == nullptr || (sig == nullptr && sigLen > 0) || key->modulusBytes == 0 ||
        key->modulusBytes > sizeof(key->modulus)) {
        return kCspErrorInvalidParameter;
    }
    // This leaves room for a 19-byte DigestInfo prefix and a 64-byte value, the longest of the
    // listed hashes.
    uint8_t expect[19 + 64];
    uint32_t expectLen = sizeof(expect);
    uint32_t rc = CspBuildDigestInfo(hashAlg, value, valueLen, noHashOid, expect, &expectLen);
    if (rc != kCspOk) {
        return rc;
    }
    uint32_t k = key->modulusBytes;
    // The signature must have exactly the modulus length. Because both are big-endian and of equal
    // length, memcmp orders them as numbers, so the signature must be below the modulus.
    if (sigLen != k || memcmp(sig, key->modulus, k) >= 0) {
        return kNteBadSignature;
    }
    uint8_t block[512];
    uint8_t e[4];
    // The exponent goes to the library as 4 big-endian bytes.
    ii_alg::StoreBe32(e, key->exponent);
    if (RsaPublicOp((uint16_t)k, key->modulus, e, 4, sig, block) != 0) {
        return kNteFail;
    }
    uint8_t data[512];
    uint32_t dataLen = sizeof(data);
    // Type-1 padding is stripped first. The remaining block is then checked for length, which
    // gives kNteBadLen, before its bytes are compared.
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
    // The modulus must leave room for the 11 bytes of padding overhead plus 8 more.
    if (key == nullptr || outLen == nullptr || (data == nullptr && dataLen > 0) || key->modulusBytes < 11 + 8 ||
        key->modulusBytes > sizeof(key->modulus)) {
        return kCspErrorInvalidParameter;
    }
    uint32_t k = key->modulusBytes;
    if (dataLen == 0) {
        return kNteBadData;
    }
    // A 128-byte modulus takes at most 117 data bytes. More gives kCspErrorMoreData, with *outLen
    // untouched.
    if (dataLen > k - 11) {
        return kCspErrorMoreData;
    }
    // A null out only reports the ciphertext length; no padding or random bytes are produced.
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
    // The padded block must come back exactly k bytes long, because the public operation reads k
    // bytes.
    if (AddPadding(data, dataLen, kPadPkcs1Type2, k, block, &blockLen) != kHvOk || blockLen != k ||
        RsaPublicOp((uint16_t)k, key->modulus, e, 4, block, out) != 0) {
        rc = kNteFail;
    } else {
        *outLen = k;
    }
    // The padded block contains the plaintext, so it is wiped on success and on failure alike.
    ii_alg::Wipe(block, sizeof(block));
    return rc;
}

void CspReverseCopy(uint8_t* dst, const uint8_t* src, size_t len) {
    // In place, the ends are swapped toward the middle, because the forward copy below would
    // overwrite bytes before reading them. With len 5 the pairs (0,4) and (1,3) swap and byte 2
    // stays.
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
    // C1 is the 64-byte point and C3 the 32-byte hash; C2 is whatever lies between or after them.
    enum : uint32_t { kC1 = 64, kC3 = 32 };
    if (in == nullptr || out == nullptr) {
        return kCspErrorInvalidParameter;
    }
    // C2 must have at least one byte, giving the minimum of 64 + 32 + 1 = 97.
    if (len < kC1 + kC3 + 1) {
        return kNteBadLen;
    }
    // With len 100, c2Len is 4. Toward C1C3C2, the last 32 bytes (from offset 68) go to offset 64,
    // and the 4 bytes of C2 from offset 64 follow at 96.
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
