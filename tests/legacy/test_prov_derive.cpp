// The session keys' salt and derivation as tables: the salt taken from the
// random bytes a key was drawn from (DES and 3DES included), KP_SALT_EX's
// bounds on keys of every length, and CPDeriveKey's key bytes against the
// expansion computed with OpenSSL's digests. Buffers are heap blocks of
// exactly their size, so that ASan sees any access outside them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "libs/alg/md2.h"
#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_derive.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is start + i, wrapping at 256 through the cast, so Counting(3, 0xFE) gives FE FF 00; each
// case gets distinct, recognisable bytes.
Bytes Counting(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(start + i);
    }
    return b;
}

// The expected offsets say where the salt comes from. When the key is at least a salt long, the
// salt is the key's own last bytes: a 24-byte key gives random[13, 24). When the key is shorter,
// the salt is the bytes right after the key: an 8-byte key gives random[8, 19).
TEST(ProvSaltFromRandom, Table) {
    const Bytes random = Counting(kProvKeyRandomBytes, 0x40);
    struct Case {
        const char* name;
        uint32_t keyBytes;
        uint32_t rc;
        uint32_t from;  // where the salt starts in the random bytes
    };
    const Case cases[] = {
        {"3DES: the last 11 key bytes", 24, kProvOk, 13},
        {"RC2: the last 11 key bytes", 16, kProvOk, 5},
        {"11 bytes: the whole key", 11, kProvOk, 0},
        {"DES: the 11 bytes after the key", 8, kProvOk, 8},
        {"5 bytes", 5, kProvOk, 5},
        {"1 byte", 1, kProvOk, 1},
        {"64 bytes", 64, kProvOk, 53},
        {"no key", 0, kProvNteBadLen, 0},
        {"65 bytes", 65, kProvNteBadLen, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh copy, so the function reads from a heap block of exactly
        // kProvKeyRandomBytes.
        Bytes exact(random);
        // The 0xEE fill shows which bytes were left alone. On an error return the salt must still
        // be all 0xEE, so a rejected length writes nothing.
        Bytes salt(kProvSaltBytes, 0xEE);
        EXPECT_EQ(c.rc, ProvSaltFromRandom(exact.data(), c.keyBytes, salt.data()));
        if (c.rc == kProvOk) {
            EXPECT_EQ(Bytes(random.begin() + c.from, random.begin() + c.from + kProvSaltBytes), salt);
        } else {
            EXPECT_EQ(Bytes(kProvSaltBytes, 0xEE), salt);
        }
    }
}

// toSalt is dataLen capped at the salt size, so 20 bytes put 11 into the salt. toKey is what fits
// in the key from kProvSaltExKeyOffset on, capped at toSalt. For example, 11 bytes into an 8-byte
// key put 3 into the key, and a key of 5 bytes or fewer takes none.
TEST(ProvApplySaltEx, Table) {
    struct Case {
        uint32_t dataLen, keyBytes, toSalt, toKey;
    };
    const Case cases[] = {
        {11, 24, 11, 11}, {20, 24, 11, 11}, {5, 24, 5, 5}, {11, 16, 11, 11}, {11, 8, 11, 3},
        {3, 8, 3, 3},     {11, 6, 11, 1},   {11, 5, 11, 0}, {11, 1, 11, 0},  {0, 8, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dataLen) + " into a key of " + std::to_string(c.keyBytes));
        const Bytes data = Counting(c.dataLen, 0x80);
        Bytes key(c.keyBytes, 0x11), salt(kProvSaltBytes, 0x22);
        // The 99 sentinels make the check fail if either count is never written.
        uint32_t toSalt = 99, toKey = 99;
        // Empty data gets a non-null pointer to a literal, because data() of an empty vector may
        // be null.
        ProvApplySaltEx(data.empty() ? reinterpret_cast<const uint8_t*>("") : data.data(), c.dataLen, salt.data(),
                        key.empty() ? nullptr : key.data(), c.keyBytes, &toSalt, &toKey);
        EXPECT_EQ(c.toSalt, toSalt);
        EXPECT_EQ(c.toKey, toKey);
        Bytes wantSalt(kProvSaltBytes, 0x22), wantKey(c.keyBytes, 0x11);
        // Both expected buffers take the leading bytes of data. The salt gets them at its start
        // and the key at kProvSaltExKeyOffset, and every byte outside those ranges keeps its fill.
        if (c.toSalt != 0) {
            memcpy(wantSalt.data(), data.data(), c.toSalt);
        }
        if (c.toKey != 0) {
            memcpy(wantKey.data() + kProvSaltExKeyOffset, data.data(), c.toKey);
        }
        EXPECT_EQ(wantSalt, salt);
        EXPECT_EQ(wantKey, key);
    }
}

// The expansion computed here with OpenSSL (MD2 with ours: OpenSSL has none).
Bytes Expand(uint32_t alg, const Bytes& value, uint32_t keyBytes) {
    Bytes both;
    // For the 0x36 pass and then the 0x5C pass, value is XORed into a 64-byte block and that block
    // is hashed. The two digests are joined inner first, so value must be at most 64 bytes.
    for (uint8_t fill : {0x36, 0x5C}) {
        Bytes pad(64, fill);
        for (size_t i = 0; i < value.size(); ++i) {
            pad[i] ^= value[i];
        }
        Bytes d(EVP_MAX_MD_SIZE);
        if (alg == kProvAlgMd2) {
            Md2Ctx ctx;
            Md2Init(&ctx);
            Md2Update(&ctx, pad.data(), 64);
            Md2Final(&ctx, d.data());
            // MD2 gives a 16-byte digest, the same length as MD5, so MD2 expands to at most 32
            // bytes.
            d.resize(16);
        } else {
            unsigned int n = 0;
            const EVP_MD* md = alg == kProvAlgMd5 ? EVP_md5() : EVP_sha1();
            EXPECT_EQ(1, EVP_Digest(pad.data(), 64, d.data(), &n, md, nullptr));
            d.resize(n);
        }
        both.insert(both.end(), d.begin(), d.end());
    }
    // SHA-1 gives 20 + 20 = 40 bytes, and a 24-byte 3DES key keeps the first 24.
    both.resize(keyBytes);
    return both;
}

// A key no longer than the hash value is the value's prefix. A longer key takes the expansion, up
// to twice the digest length: 40 bytes for SHA-1 and 32 for MD5. A longer key, a zero length or a
// value whose length doesn't match the algorithm's digest gives kProvNteFail. A hash the function
// doesn't take gives kProvNteBadHash.
TEST(ProvDeriveKeyBytes, Table) {
    const Bytes v16 = Counting(16, 0x10), v20 = Counting(20, 0x90), v36 = Counting(36, 1);
    struct Case {
        const char* name;
        uint32_t alg;
        Bytes value;
        uint32_t keyBytes;
        uint32_t rc;
        bool expanded;
    };
    const Case cases[] = {
        {"DES from SHA-1", kProvAlgSha1, v20, 8, kProvOk, false},
        {"20 bytes from SHA-1", kProvAlgSha1, v20, 20, kProvOk, false},
        {"3DES from SHA-1", kProvAlgSha1, v20, 24, kProvOk, true},
        {"0x6652 from SHA-1", kProvAlgSha1, v20, 32, kProvOk, true},
        {"40 bytes from SHA-1", kProvAlgSha1, v20, 40, kProvOk, true},
        {"DES from MD5", kProvAlgMd5, v16, 8, kProvOk, false},
        {"3DES_112 from MD5", kProvAlgMd5, v16, 16, kProvOk, false},
        {"3DES from MD5", kProvAlgMd5, v16, 24, kProvOk, true},
        {"0x6652 from MD5", kProvAlgMd5, v16, 32, kProvOk, true},
        {"3DES from MD2", kProvAlgMd2, v16, 24, kProvOk, true},
        {"41 bytes from SHA-1", kProvAlgSha1, v20, 41, kProvNteFail, false},
        {"33 bytes from MD5", kProvAlgMd5, v16, 33, kProvNteFail, false},
        {"no key", kProvAlgSha1, v20, 0, kProvNteFail, false},
        {"SHA-1 value of 16 bytes", kProvAlgSha1, v16, 8, kProvNteFail, false},
        {"SSL3_SHAMD5", kProvAlgSsl3ShaMd5, v36, 8, kProvNteBadHash, false},
        {"SHA-256", 0x800C, v20, 8, kProvNteBadHash, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes value(c.value);
        // The key is at least one byte, so data() points into a real block even for the
        // zero-length case. Its 0xEE fill must survive every failure.
        Bytes key(c.keyBytes == 0 ? 1 : c.keyBytes, 0xEE);
        EXPECT_EQ(c.rc, ProvDeriveKeyBytes(c.alg, value.data(), static_cast<uint32_t>(value.size()), c.keyBytes,
                                           key.data()));
        if (c.rc != kProvOk) {
            EXPECT_EQ(Bytes(key.size(), 0xEE), key);
            continue;
        }
        const Bytes want = c.expanded ? Expand(c.alg, c.value, c.keyBytes)
                                      : Bytes(c.value.begin(), c.value.begin() + c.keyBytes);
        EXPECT_EQ(want, key);
    }
}

#ifdef _WIN32
// The platform's own provider derives the same key bytes from the same
// hash (its PLAINTEXTKEYBLOB gives them back).
TEST(ProvDeriveKeyBytes, SameAsTheEnhancedProvider) {
    // CRYPT_VERIFYCONTEXT opens the provider without a key container, because only session keys
    // and hashes are needed here.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << GetLastError();
    const Bytes data = Counting(29, 0x61);
    struct Case {
        const char* name;
        ALG_ID hash, key;
        uint32_t keyBytes;
    };
    const Case cases[] = {
        {"DES from SHA-1", CALG_SHA1, CALG_DES, 8},       {"3DES_112 from SHA-1", CALG_SHA1, CALG_3DES_112, 16},
        {"3DES from SHA-1", CALG_SHA1, CALG_3DES, 24},    {"DES from MD5", CALG_MD5, CALG_DES, 8},
        {"3DES_112 from MD5", CALG_MD5, CALG_3DES_112, 16}, {"3DES from MD5", CALG_MD5, CALG_3DES, 24},
        {"3DES from MD2", CALG_MD2, CALG_3DES, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov, c.hash, 0, 0, &hash)) << GetLastError();
        ASSERT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptDeriveKey(prov, c.key, hash, CRYPT_EXPORTABLE, &key)) << GetLastError();
        // After CryptDeriveKey the hash is finished, so HP_HASHVAL reads back the exact value the
        // provider derived the key from.
        Bytes value(64);
        DWORD valueLen = static_cast<DWORD>(value.size());
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &valueLen, 0));
        // A PLAINTEXTKEYBLOB is a 12-byte header followed by the raw key bytes, and 64 bytes
        // leaves room for any key in the table.
        Bytes blob(12 + 64);
        DWORD blobLen = static_cast<DWORD>(blob.size());
        ASSERT_TRUE(CryptExportKey(key, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &blobLen)) << GetLastError();
        // The blob's length pins the provider's key length to keyBytes before the bytes are
        // compared.
        ASSERT_EQ(12 + c.keyBytes, blobLen);
        Bytes ours(c.keyBytes);
        // Our derivation gets the provider's hash value and its length, not the 29 input bytes, so
        // only the key expansion is compared.
        ASSERT_EQ(kProvOk, ProvDeriveKeyBytes(c.hash, value.data(), valueLen, c.keyBytes, ours.data()));
        EXPECT_EQ(Bytes(blob.begin() + 12, blob.begin() + 12 + c.keyBytes), ours);
        CryptDestroyKey(key);
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(prov, 0);
}
#endif

}  // namespace
