/*
 * Sizes the provider's hash values and builds the block to sign, checking algorithm and length
 * before CalgPutDigestInfo writes the DigestInfo prefix with the value, or the bare value.
 */
#include "legacy/prov/prov_digest_info.h"

#include "libs/alg/calg_hash.h"
#include "legacy/prov/prov_codes.h"

uint32_t ProvHashValueBytes(uint32_t hashAlg) {
    switch (hashAlg) {
        case kProvAlgMd2:
        case kProvAlgMd5:
        case kProvAlgSha1:
        case kProvAlgSsl3ShaMd5:
            return CalgHashValueBytes(hashAlg);
        default:
            return 0;
    }
}

uint32_t ProvBuildDigestInfo(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, uint32_t flags,
                             uint8_t* out, uint32_t* outLen) {
    if (value == nullptr || outLen == nullptr) {
        return kProvErrorInvalidParameter;
    }
    const uint32_t valueBytes = ProvHashValueBytes(hashAlg);
    if (valueBytes == 0) {
        return kProvNteBadAlgid;
    }
    // Checked after the algorithm, so an unknown id gives NTE_BAD_ALGID whatever its length.
    if (valueLen != valueBytes) {
        return kProvNteFail;
    }
    // SSL3_SHAMD5 has no object identifier: its value is signed bare.
    const uint8_t* prefix = nullptr;
    // CRYPT_NOHASHOID leaves prefixBytes 0, so only the value is written.
    const uint32_t prefixBytes = (flags & kProvCryptNoHashOid) == 0 ? CalgDigestInfoPrefix(hashAlg, &prefix) : 0;
    return CalgPutDigestInfo(prefix, prefixBytes, value, valueLen, out, outLen) ? kProvOk : kProvErrorMoreData;
}
