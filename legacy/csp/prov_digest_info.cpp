/*
 * Builds the DigestInfo bytes for a hash value: the fixed DER prefix of its algorithm followed by
 * the value itself. kHashes ties each algorithm to the length its value must have and to its
 * prefix. FindHash serves both ProvHashValueBytes, which reports that length, and
 * ProvBuildDigestInfo, which checks the value and writes prefix plus value. ProvOutputRule decides
 * whether the output is written at all.
 */
#include "legacy/csp/prov_digest_info.h"

#include <string.h>

#include "legacy/csp/prov_codes.h"

namespace {

// DER of SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING (value length) },
// up to the value.
const uint8_t kMd2Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                              0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                              0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// One algorithm: valueBytes is the only value length ProvBuildDigestInfo takes for it.
struct HashRow {
    uint32_t alg;
    uint32_t valueBytes;
    const uint8_t* prefix;  // null: no digest, no object identifier
    uint32_t prefixBytes;
};

// The SSL3 SHA-MD5 row has no prefix, so its 36-byte value is always written bare, whatever the
// flags say.
const HashRow kHashes[] = {
    {kProvAlgMd2, 16, kMd2Prefix, sizeof(kMd2Prefix)},
    {kProvAlgMd5, 16, kMd5Prefix, sizeof(kMd5Prefix)},
    {kProvAlgSha1, 20, kSha1Prefix, sizeof(kSha1Prefix)},
    {kProvAlgSsl3ShaMd5, 36, nullptr, 0},
};

// Linear lookup. An unlisted algorithm gives null, which the callers turn into length 0 or
// kProvNteBadAlgid.
const HashRow* FindHash(uint32_t alg) {
    for (const HashRow& row : kHashes) {
        if (row.alg == alg) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

uint32_t ProvHashValueBytes(uint32_t hashAlg) {
    const HashRow* row = FindHash(hashAlg);
    return row == nullptr ? 0 : row->valueBytes;
}

uint32_t ProvBuildDigestInfo(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, uint32_t flags,
                             uint8_t* out, uint32_t* outLen) {
    if (value == nullptr || outLen == nullptr) {
        return kProvErrorInvalidParameter;
    }
    const HashRow* row = FindHash(hashAlg);
    if (row == nullptr) {
        return kProvNteBadAlgid;
    }
    // A value of any other length is refused, for example 16 bytes offered as SHA-1.
    if (valueLen != row->valueBytes) {
        return kProvNteFail;
    }
    // kProvCryptNoHashOid drops the prefix, leaving only the value.
    const bool withOid = row->prefix != nullptr && (flags & kProvCryptNoHashOid) == 0;
    const uint32_t prefixBytes = withOid ? row->prefixBytes : 0;
    bool write = false;
    // The size asked for is prefix plus value: 15 + 20 = 35 for SHA-1, 18 + 16 = 34 for MD2 and
    // MD5, and 20 for SHA-1 with the flag.
    const uint32_t rc = ProvOutputRule(out, outLen, prefixBytes + valueLen, &write);
    // When ProvOutputRule says not to write, its code is the answer, and nothing is copied.
    if (!write) {
        return rc;
    }
    if (withOid) {
        memcpy(out, row->prefix, prefixBytes);
    }
    memcpy(out + prefixBytes, value, valueLen);
    return kProvOk;
}
