// The block the provider signs for a hash: OpenSSL's DER DigestInfo of the
// value for MD2, MD5 and SHA-1, the bare value under CRYPT_NOHASHOID and
// for SSL3_SHAMD5, and the refusals, as a table.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <string.h>

#include <string>
#include <vector>

#include "libs/alg/md2.h"
#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_digest_info.h"

namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL's encoding: algorithm identifier with NULL parameters, then the
// value as an octet string.
Bytes OpenSslDigestInfo(int nid, const Bytes& value) {
    // Builds the expected encoding through an X509_SIG, whose algorithm and digest members
    // X509_SIG_getm hands back to be filled in place; V_ASN1_NULL with a null value gives the NULL
    // parameters.
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(sig, &alg, &digest);
    EXPECT_EQ(1, X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr));
    EXPECT_EQ(1, ASN1_OCTET_STRING_set(digest, value.data(), static_cast<int>(value.size())));
    unsigned char* der = nullptr;
    // i2d_X509_SIG allocates der itself when it starts as null; a failure (n at or below 0) gives
    // an empty result, which the ASSERT_FALSE in the table loop reports.
    const int n = i2d_X509_SIG(sig, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_SIG_free(sig);
    return out;
}

Bytes OpenSslDigest(const char* name, const std::string& text) {
    // The buffer starts at the largest digest size OpenSSL knows and is cut to the length
    // EVP_Digest reports, e.g. 16 for MD5 and 20 for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_NE(nullptr, md);
    EXPECT_EQ(1, EVP_Digest(text.data(), text.size(), out.data(), &n, md, nullptr));
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

TEST(ProvBuildDigestInfo, AgainstOpenSsl) {
    const std::string text = "The quick brown fox";
    // The MD2 value comes from the library's own Md2 routines, not from OpenSSL; only its
    // DigestInfo encoding is OpenSSL's.
    Bytes md2(kMd2DigestBytes);
    Md2Ctx ctx;
    Md2Init(&ctx);
    Md2Update(&ctx, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    Md2Final(&ctx, md2.data());
    const Bytes md5 = OpenSslDigest("MD5", text), sha1 = OpenSslDigest("SHA1", text);
    // The SSL3_SHAMD5 value is the MD5 value followed by the SHA-1 value: inserting md5 at the
    // front of a copy of sha1 gives 16 + 20 = 36 bytes.
    Bytes shaMd5 = sha1;
    shaMd5.insert(shaMd5.begin(), md5.begin(), md5.end());
    struct Case {
        const char* name;
        uint32_t alg;
        Bytes value;
        uint32_t flags;
        Bytes want;
    };
    // With flags 0 the three named hashes expect OpenSSL's DigestInfo; with kProvCryptNoHashOid,
    // and for SSL3_SHAMD5 either way, the expected block is the value itself. The 0x10 row shows
    // that a flag bit other than kProvCryptNoHashOid keeps the prefix.
    const Case cases[] = {
        {"MD2", kProvAlgMd2, md2, 0, OpenSslDigestInfo(NID_md2, md2)},
        {"MD5", kProvAlgMd5, md5, 0, OpenSslDigestInfo(NID_md5, md5)},
        {"SHA-1", kProvAlgSha1, sha1, 0, OpenSslDigestInfo(NID_sha1, sha1)},
        {"MD2 bare", kProvAlgMd2, md2, kProvCryptNoHashOid, md2},
        {"MD5 bare", kProvAlgMd5, md5, kProvCryptNoHashOid, md5},
        {"SHA-1 bare", kProvAlgSha1, sha1, kProvCryptNoHashOid, sha1},
        {"SHA-1, other flag bits", kProvAlgSha1, sha1, 0x10, OpenSslDigestInfo(NID_sha1, sha1)},
        {"SSL3_SHAMD5", kProvAlgSsl3ShaMd5, shaMd5, 0, shaMd5},
        {"SSL3_SHAMD5 bare", kProvAlgSsl3ShaMd5, shaMd5, kProvCryptNoHashOid, shaMd5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.want.empty());
        // Every expected block must fit in kProvDigestInfoMax, the size callers can reserve up
        // front.
        EXPECT_LE(c.want.size(), kProvDigestInfoMax);
        // The first call passes a null output, which asks only for the length: it must return
        // kProvOk and set len to the full size.
        uint32_t len = 0;
        ASSERT_EQ(kProvOk, ProvBuildDigestInfo(c.alg, c.value.data(), static_cast<uint32_t>(c.value.size()), c.flags,
                                               nullptr, &len));
        EXPECT_EQ(c.want.size(), len);
        // A buffer one byte short, e.g. 33 bytes for MD5's 34-byte DigestInfo, must give
        // kProvErrorMoreData and set len back to the full size.
        Bytes out(len - 1);
        len -= 1;
        EXPECT_EQ(kProvErrorMoreData, ProvBuildDigestInfo(c.alg, c.value.data(), static_cast<uint32_t>(c.value.size()),
                                                          c.flags, out.data(), &len));
        EXPECT_EQ(c.want.size(), len);
        // The buffer is zeroed at the exact size, so the comparison below sees only what the
        // builder wrote.
        out.assign(len, 0);
        ASSERT_EQ(kProvOk, ProvBuildDigestInfo(c.alg, c.value.data(), static_cast<uint32_t>(c.value.size()), c.flags,
                                               out.data(), &len));
        EXPECT_EQ(c.want, out);
        // ProvHashValueBytes must agree with the value lengths used above: 16 for MD5, 20 for
        // SHA-1 and 36 for SSL3_SHAMD5.
        EXPECT_EQ(c.value.size(), ProvHashValueBytes(c.alg));
    }
    // The two totals fix the prefix lengths: 34 - 16 leaves 18 bytes before an MD5 value, and 35 -
    // 20 leaves 15 bytes before a SHA-1 value.
    EXPECT_EQ(34u, OpenSslDigestInfo(NID_md5, md5).size());
    EXPECT_EQ(35u, OpenSslDigestInfo(NID_sha1, sha1).size());
}

TEST(ProvBuildDigestInfo, Refusals) {
    // 64 bytes so that every valueLen in the table reads inside the buffer.
    const Bytes value(64, 0xAB);
    struct Case {
        const char* name;
        uint32_t alg, valueLen, flags, rc;
    };
    // Unknown algorithms (SHA-256, 0) are refused as bad algorithm ids even with
    // kProvCryptNoHashOid. A known algorithm with a value of the wrong length fails instead: MD5
    // with 20, SHA-1 with 16, SSL3_SHAMD5 with 35 instead of 36, MD2 with 0.
    const Case cases[] = {
        {"SHA-256", 0x800C, 32, 0, kProvNteBadAlgid},
        {"SHA-256 bare", 0x800C, 32, kProvCryptNoHashOid, kProvNteBadAlgid},
        {"no algorithm", 0, 16, 0, kProvNteBadAlgid},
        {"MD5 of 20 bytes", kProvAlgMd5, 20, 0, kProvNteFail},
        {"SHA-1 of 16 bytes", kProvAlgSha1, 16, kProvCryptNoHashOid, kProvNteFail},
        {"SSL3_SHAMD5 of 35 bytes", kProvAlgSsl3ShaMd5, 35, 0, kProvNteFail},
        {"MD2 of 0 bytes", kProvAlgMd2, 0, 0, kProvNteFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // len starts at 99, and staying 99 shows that a refusal writes no length.
        uint32_t len = 99;
        EXPECT_EQ(c.rc, ProvBuildDigestInfo(c.alg, value.data(), c.valueLen, c.flags, nullptr, &len));
        EXPECT_EQ(99u, len);
    }
    uint32_t len = 0;
    // A null value or a null length pointer is an invalid parameter, checked before the output
    // pointer is used.
    EXPECT_EQ(kProvErrorInvalidParameter, ProvBuildDigestInfo(kProvAlgMd5, nullptr, 16, 0, nullptr, &len));
    EXPECT_EQ(kProvErrorInvalidParameter, ProvBuildDigestInfo(kProvAlgMd5, value.data(), 16, 0, nullptr, nullptr));
    // An algorithm the builder does not know has a value length of 0.
    EXPECT_EQ(0u, ProvHashValueBytes(0x800C));
}

}  // namespace
