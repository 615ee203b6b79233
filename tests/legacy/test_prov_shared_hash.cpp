// The hash-value routines the two CryptoAPI providers share (libs/alg's
// calg_hash), through each provider's own door: for the algorithms both
// take, the same DigestInfo and the same derived key bytes; MD2 only
// through the older tokens' provider, the II provider refusing it as
// before.
#include <gtest/gtest.h>

#include <vector>

#include "ii/csp/csp_keysetup.h"
#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_derive.h"
#include "legacy/prov/prov_digest_info.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Counting(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(start + i);
    }
    return b;
}

TEST(SharedHashRoutines, BothProvidersAgreeWhereBothHash) {
    struct Case {
        uint32_t alg;
        uint32_t valueBytes;
    } const cases[] = {{kAlgMd5, 16}, {kAlgSha1, 20}, {kAlgSsl3ShaMd5, 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        EXPECT_EQ(c.valueBytes, ProvHashValueBytes(c.alg));
        EXPECT_EQ(c.valueBytes, CspHashValueBytes(c.alg));
        const Bytes value = Counting(c.valueBytes, 0x21);
        for (int noOid = 0; noOid < 2; ++noOid) {
            uint8_t prov[64] = {}, csp[64] = {};
            uint32_t provLen = sizeof(prov), cspLen = sizeof(csp);
            ASSERT_EQ(kProvOk, ProvBuildDigestInfo(c.alg, value.data(), c.valueBytes,
                                                   noOid ? uint32_t{kProvCryptNoHashOid} : 0u, prov, &provLen));
            ASSERT_EQ(kCspOk, CspBuildDigestInfo(c.alg, value.data(), c.valueBytes, noOid, csp, &cspLen));
            EXPECT_EQ(Bytes(csp, csp + cspLen), Bytes(prov, prov + provLen));
        }
        if (c.alg == kAlgSsl3ShaMd5) {
            continue;  // no digest: the older provider does not derive from it
        }
        for (uint32_t keyBytes : {8u, c.valueBytes, c.valueBytes + 1, 24u, 2 * c.valueBytes}) {
            SCOPED_TRACE(keyBytes);
            Bytes prov(keyBytes), csp(keyBytes);
            ASSERT_EQ(kProvOk, ProvDeriveKeyBytes(c.alg, value.data(), c.valueBytes, keyBytes, prov.data()));
            ASSERT_EQ(kCspOk, CspDeriveKeyBytes(c.alg, value.data(), c.valueBytes, keyBytes, csp.data()));
            EXPECT_EQ(csp, prov);
        }
    }
}

TEST(SharedHashRoutines, Md2ForTheOlderProviderOnly) {
    const uint32_t kMd2 = 0x8001;
    const Bytes value = Counting(16, 0x05);
    uint8_t out[64];
    uint32_t outLen = sizeof(out);
    EXPECT_EQ(16u, ProvHashValueBytes(kMd2));
    EXPECT_EQ(kProvOk, ProvBuildDigestInfo(kMd2, value.data(), 16, 0, out, &outLen));
    EXPECT_EQ(34u, outLen);
    Bytes key(24);
    EXPECT_EQ(kProvOk, ProvDeriveKeyBytes(kMd2, value.data(), 16, 24, key.data()));

    EXPECT_EQ(0u, CspHashValueBytes(kMd2));
    outLen = sizeof(out);
    EXPECT_EQ(kNteBadAlgid, CspBuildDigestInfo(kMd2, value.data(), 16, 0, out, &outLen));
    EXPECT_EQ(kNteBadAlgid, CspDeriveKeyBytes(kMd2, value.data(), 16, 24, key.data()));
}

}  // namespace
