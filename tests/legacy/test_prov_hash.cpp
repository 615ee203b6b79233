// The older tokens' provider "Dalvern CSP for RVLT v1.0": its hashes,
// signatures and data ciphers, reached through Wine's advapi32 (and
// crypt32) by the registered name over the stand-in token. Wine's rsaenh
// and OpenSSL are the oracles.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include <string>
#include <vector>

#include "libs/oslayer/provider_vtable.h"
#include "tests/legacy/prov_test_util.h"

namespace {

using namespace provtest;
using Bytes = std::vector<uint8_t>;

// Each test gets one token, an empty dialog script, a verify context of our provider in prov_, and
// a verify context of rsaenh's enhanced provider in enh_, which serves as the oracle.
class ProvHash : public ProvFixture {
protected:
    static void SetUpTestSuite() { Start("prov_hash"); }

    void SetUp() override {
        ProvFixture::SetUp();
        Tokens(1);
        Script("");
        // A verify context has no container, so prov_ holds no key pairs; SignHashRows relies on
        // this for NTE_NO_KEY, and CRYPT_SILENT keeps any dialog away.
        Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
        ASSERT_TRUE(a.ok) << std::hex << a.error;
        prov_ = a.prov;
        ASSERT_TRUE(CryptAcquireContextA(&enh_, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
    }
    // Each context is released only if it was acquired. A test that releases prov_ itself sets it
    // to 0 so that it is not released twice here.
    void TearDown() override {
        if (prov_ != 0) {
            CryptReleaseContext(prov_, 0);
        }
        if (enh_ != 0) {
            CryptReleaseContext(enh_, 0);
        }
    }

    HCRYPTPROV prov_ = 0;
    HCRYPTPROV enh_ = 0;
};

// Two lower-case digits per byte, high nibble first: 0xA5 gives "a5", the form of the MD2 rows.
std::string Hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// The value of a hash over data fed in pieces of at most piece bytes;
// empty with the last error on a failure.
Bytes HashOf(HCRYPTPROV prov, ALG_ID alg, const std::string& data, size_t piece = 1 << 20) {
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(prov, alg, 0, 0, &h)) {
        return Bytes();
    }
    // Feeds data in pieces of at most piece bytes, the last one shorter: 20 bytes at piece 7 go in
    // as 7, 7 and 6. Empty data makes no CryptHashData call at all, so the value is the hash of
    // nothing.
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        if (!CryptHashData(h, reinterpret_cast<const BYTE*>(data.data() + at), static_cast<DWORD>(n), 0)) {
            CryptDestroyHash(h);
            return Bytes();
        }
    }
    // 64 bytes cover every value read here, the largest being the 36 of SSL3_SHAMD5; HP_HASHVAL
    // sets size to the real length, and the vector is cut to it.
    Bytes value(64);
    DWORD size = static_cast<DWORD>(value.size());
    const BOOL ok = CryptGetHashParam(h, HP_HASHVAL, value.data(), &size, 0);
    CryptDestroyHash(h);
    if (!ok) {
        return Bytes();
    }
    value.resize(size);
    return value;
}

Bytes OpenSslDigest(const EVP_MD* md, const std::string& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr));
    out.resize(n);
    return out;
}

// ---- Digests ----

TEST_F(ProvHash, Md2AgainstRfc1319AndRsaenh) {
    struct Row {
        const char* data;
        const char* md2;
    } rows[] = {
        {"", "8350e5a3e24c153df2275c9f80692773"},
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "d5976f79d83d3a0dc9806c3c66f3efd8"},
    };
    for (const Row& row : rows) {
        // Each row is hashed three ways: by our provider in one call, by ours in 7-byte pieces so
        // that the state carries across MD2's 16-byte blocks, and by rsaenh.
        EXPECT_EQ(row.md2, Hex(HashOf(prov_, CALG_MD2, row.data))) << row.data << std::hex << " " << GetLastError();
        EXPECT_EQ(row.md2, Hex(HashOf(prov_, CALG_MD2, row.data, 7))) << row.data;
        EXPECT_EQ(row.md2, Hex(HashOf(enh_, CALG_MD2, row.data))) << "rsaenh " << row.data;
    }
}

TEST_F(ProvHash, Md5AndSha1EqualRsaenhAndOpenSsl) {
    // 300 deterministic bytes (i * 7 + 3 wraps in a char) span several 64-byte blocks.
    std::string longer;
    for (int i = 0; i < 300; ++i) {
        longer += static_cast<char>(i * 7 + 3);
    }
    // 55 bytes is the longest message whose padding and length fit in one 64-byte block (55 + 1 +
    // 8 = 64), and 64 bytes is exactly one block: both sit at the padding edges of MD5 and SHA-1.
    const std::string inputs[] = {"", "abc", std::string(55, 'x'), std::string(64, 'y'), longer};
    for (const std::string& data : inputs) {
        // Pieces of 1 << 20 feed every input in one call; pieces of 13 cut across block
        // boundaries.
        for (size_t piece : {size_t(1) << 20, size_t(13)}) {
            const std::string what = std::to_string(data.size()) + " bytes, pieces " + std::to_string(piece);
            const Bytes md5 = HashOf(prov_, CALG_MD5, data, piece);
            const Bytes sha1 = HashOf(prov_, CALG_SHA1, data, piece);
            // Only our provider's values are fed in pieces; OpenSSL and rsaenh hash each input
            // whole.
            EXPECT_EQ(OpenSslDigest(EVP_md5(), data), md5) << what;
            EXPECT_EQ(OpenSslDigest(EVP_sha1(), data), sha1) << what;
            EXPECT_EQ(HashOf(enh_, CALG_MD5, data), md5) << what;
            EXPECT_EQ(HashOf(enh_, CALG_SHA1, data), sha1) << what;
        }
    }
}

// ---- CPCreateHash, CPHashData ----

TEST_F(ProvHash, CreateHashAlgorithms) {
    // The four hashes the provider supports are created; SHA-256, MAC, DES and 0 fail with
    // NTE_BAD_ALGID.
    struct Row {
        ALG_ID alg;
        DWORD error;
    } rows[] = {
        {CALG_MD2, 0}, {CALG_MD5, 0}, {CALG_SHA1, 0}, {CALG_SSL3_SHAMD5, 0},
        {CALG_SHA_256, 0x80090008u}, {CALG_MAC, 0x80090008u}, {CALG_DES, 0x80090008u}, {0, 0x80090008u},
    };
    for (const Row& row : rows) {
        HCRYPTHASH h = 0xDEAD;
        SetLastError(0);
        const BOOL ok = CryptCreateHash(prov_, row.alg, 0, 0, &h);
        // ok must be TRUE exactly when the row expects no error; on a failure the last error is
        // compared as well.
        EXPECT_EQ(row.error == 0, ok != FALSE) << std::hex << row.alg;
        if (ok) {
            EXPECT_TRUE(CryptDestroyHash(h));
        } else {
            EXPECT_EQ(row.error, GetLastError()) << std::hex << row.alg;
        }
    }
}

TEST_F(ProvHash, HashDataRows) {
    const BYTE data[] = "data";
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h));
    HCRYPTHASH ssl3 = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SSL3_SHAMD5, 0, 0, &ssl3));
    // error 0 means TRUE. Length 0 succeeds even with null data, since nothing is read, but null
    // data with length 4 is bad data. CRYPT_USERDATA and any other flag bit are refused with their
    // own codes, and SSL3_SHAMD5, which has no digest of its own, refuses data with NTE_BAD_HASH.
    struct Row {
        const char* what;
        HCRYPTHASH* hash;
        const BYTE* data;
        DWORD length;
        DWORD flags;
        DWORD error;  // 0: TRUE
    } before[] = {
        {"length 0", &h, data, 0, 0, 0},
        {"length 0, null data", &h, nullptr, 0, 0, 0},
        {"null data", &h, nullptr, 4, 0, 0x80090005u},
        {"CRYPT_USERDATA", &h, data, 4, CRYPT_USERDATA, 0x80090004u},
        {"flags 2", &h, data, 4, 2, 0x80090009u},
        {"data", &h, data, 4, 0, 0},
        {"SSL3_SHAMD5 has no digest", &ssl3, data, 4, 0, 0x80090002u},
    };
    // Last error is cleared first, so the code compared on a failure is the one this call set.
    auto run = [](const Row& row) {
        SetLastError(0);
        const BOOL ok = CryptHashData(*row.hash, row.data, row.length, row.flags);
        EXPECT_EQ(row.error == 0, ok != FALSE) << row.what;
        if (!ok) {
            EXPECT_EQ(row.error, GetLastError()) << row.what;
        }
    };
    for (const Row& row : before) {
        run(row);
    }
    // The value read finishes the hash.
    BYTE value[20];
    DWORD size = sizeof(value);
    // Reading HP_HASHVAL finishes h; its value must be SHA-1 of the one "data" call, because the
    // two length-0 rows and the refused rows added nothing.
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
    EXPECT_EQ(OpenSslDigest(EVP_sha1(), "data"), Bytes(value, value + 20));
    // After the read, more data is refused with NTE_BAD_HASH_STATE, yet a length-0 call still
    // succeeds.
    const Row after[] = {
        {"finished", &h, data, 4, 0, 0x8009000Cu},
        {"finished, length 0", &h, data, 0, 0, 0},
    };
    for (const Row& row : after) {
        run(row);
    }
    EXPECT_TRUE(CryptDestroyHash(h));
    EXPECT_TRUE(CryptDestroyHash(ssl3));
}

// ---- CPGetHashParam, CPSetHashParam ----

TEST_F(ProvHash, HashParams) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_MD5, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("ab"), 2, 0));
    DWORD word = 0;
    DWORD size = sizeof(word);
    // HP_ALGID returns a DWORD, and size is set to 4.
    EXPECT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&word), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(CALG_MD5), word);
    EXPECT_EQ(4u, size);
    size = sizeof(word);
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&word), &size, 0));
    EXPECT_EQ(16u, word);
    // A size query of HP_HASHSIZE reports the 4 bytes of the DWORD, not the 16 of the MD5 value.
    size = 0;
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, nullptr, &size, 0));
    EXPECT_EQ(4u, size);
    // A 3-byte buffer gets ERROR_MORE_DATA and size corrected to 4.
    size = 3;
    SetLastError(0);
    EXPECT_FALSE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&word), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(4u, size);
    SetLastError(0);
    size = sizeof(word);
    // Parameter number 3 is not one the provider reads.
    EXPECT_FALSE(CryptGetHashParam(h, 3, reinterpret_cast<BYTE*>(&word), &size, 0));
    EXPECT_EQ(0x8009000Au, GetLastError());  // NTE_BAD_TYPE
    SetLastError(0);
    size = sizeof(word);
    // Any nonzero flags value is refused.
    EXPECT_FALSE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&word), &size, 1));
    EXPECT_EQ(0x80090009u, GetLastError());  // NTE_BAD_FLAGS
    // Neither the size query nor a short buffer finishes the hash.
    size = 0;
    // Neither this size query nor the 15-byte read below finishes the hash: "c" is still accepted
    // afterwards, and the value then equals MD5 of "ab" + "c".
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &size, 0));
    EXPECT_EQ(16u, size);
    BYTE value[16];
    size = 15;
    SetLastError(0);
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(16u, size);
    EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("c"), 1, 0));
    size = sizeof(value);
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
    EXPECT_EQ(OpenSslDigest(EVP_md5(), "abc"), Bytes(value, value + 16));
    // A value read twice stays the same.
    BYTE again[16];
    size = sizeof(again);
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, again, &size, 0));
    EXPECT_EQ(0, memcmp(value, again, 16));
    EXPECT_TRUE(CryptDestroyHash(h));

    // HP_HASHVAL set: the hash is finished with that value.
    BYTE set[36];
    for (int i = 0; i < 36; ++i) {
        set[i] = static_cast<BYTE>(i + 1);
    }
    // For both algorithms HP_ALGID cannot be set (NTE_BAD_TYPE) but HP_HASHVAL can. Reading it
    // back gives the first n bytes of what was set, 20 for SHA-1 and all 36 for SSL3_SHAMD5, and
    // further data is refused because the set value finished the hash.
    for (ALG_ID alg : {CALG_SHA1, CALG_SSL3_SHAMD5}) {
        ASSERT_TRUE(CryptCreateHash(prov_, alg, 0, 0, &h));
        if (alg == CALG_SSL3_SHAMD5) {
            // Without a digest there is no value to read before one is set.
            BYTE early[36];
            size = sizeof(early);
            SetLastError(0);
            EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, early, &size, 0));
            EXPECT_EQ(0x8009000Cu, GetLastError());  // NTE_BAD_HASH_STATE
        }
        SetLastError(0);
        EXPECT_FALSE(CryptSetHashParam(h, HP_ALGID, set, 0));
        EXPECT_EQ(0x8009000Au, GetLastError());
        EXPECT_TRUE(CryptSetHashParam(h, HP_HASHVAL, set, 0)) << std::hex << GetLastError();
        BYTE out[40] = {};
        size = sizeof(out);
        EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, out, &size, 0));
        const DWORD n = alg == CALG_SHA1 ? 20 : 36;
        EXPECT_EQ(n, size);
        EXPECT_EQ(0, memcmp(set, out, n));
        SetLastError(0);
        EXPECT_FALSE(CryptHashData(h, set, 4, 0));
        EXPECT_EQ(0x8009000Cu, GetLastError());
        EXPECT_TRUE(CryptDestroyHash(h));
    }
}

// ---- Handles ----

// advapi32 checks its own wrappers before a call reaches the provider, so
// forged and destroyed hash handles are tried on the X_ exports, with a
// provider context acquired there too.
TEST_F(ProvHash, ForgedOrDestroyedHashRefused) {
    // These signatures mirror the provider entry points, with the provider handle first, as
    // advapi32 calls them.
    typedef BOOL(WINAPI * Acquire_)(HCRYPTPROV*, LPSTR, DWORD, ProviderVTable*);
    typedef BOOL(WINAPI * Release)(HCRYPTPROV, DWORD);
    typedef BOOL(WINAPI * Create)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
    typedef BOOL(WINAPI * HashData)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD);
    typedef BOOL(WINAPI * GetHash)(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD);
    typedef BOOL(WINAPI * SetHash)(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD);
    typedef BOOL(WINAPI * Destroy)(HCRYPTPROV, HCRYPTHASH);
    typedef BOOL(WINAPI * Sign)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*);
    typedef BOOL(WINAPI * Verify)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD);
    typedef BOOL(WINAPI * HashKey)(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD);
    typedef BOOL(WINAPI * Encrypt_)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD);
    typedef BOOL(WINAPI * Decrypt_)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*);
    auto acquire = Q().Proc<Acquire_>("X_CPAcquireContext");
    auto release = Q().Proc<Release>("X_CPReleaseContext");
    auto create = Q().Proc<Create>("X_CPCreateHash");
    auto hashData = Q().Proc<HashData>("X_CPHashData");
    auto getHash = Q().Proc<GetHash>("X_CPGetHashParam");
    auto setHash = Q().Proc<SetHash>("X_CPSetHashParam");
    auto destroy = Q().Proc<Destroy>("X_CPDestroyHash");
    auto sign = Q().Proc<Sign>("X_CPSignHash");
    auto verify = Q().Proc<Verify>("X_CPVerifySignature");
    auto hashKey = Q().Proc<HashKey>("X_CPHashSessionKey");
    auto encrypt = Q().Proc<Encrypt_>("X_CPEncrypt");
    auto decrypt = Q().Proc<Decrypt_>("X_CPDecrypt");
    // Every export must be found before any of them is called through its pointer.
    ASSERT_TRUE(acquire && release && create && hashData && getHash && setHash && destroy && sign && verify &&
                hashKey && encrypt && decrypt);
    // A minimal vtable: version 3, the provider type and our name are what the acquire is given
    // here.
    ProviderVTable vt = {};
    vt.Version = 3;
    vt.dwProvType = PROV_RSA_FULL;
    vt.pszProvName = const_cast<char*>(kProvName);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, &vt)) << std::hex << GetLastError();
    // A real handle is created and destroyed, so its value is stale rather than made up.
    HCRYPTHASH destroyed = 0;
    ASSERT_TRUE(create(prov, CALG_SHA1, 0, 0, &destroyed));
    ASSERT_TRUE(destroy(prov, destroyed));
    uint32_t forged[32] = {};
    forged[0] = 0x48484344u;  // even the object's tag does not make a handle
    // Three bad handles: a pointer to zeroed memory with only its first word set, the destroyed
    // handle, and all bits set. Every hash call below must refuse each of them with NTE_BAD_HASH.
    const HCRYPTHASH bad[] = {reinterpret_cast<HCRYPTHASH>(forged), destroyed, static_cast<HCRYPTHASH>(-1)};
    BYTE buf[64] = {};
    for (HCRYPTHASH h : bad) {
        DWORD size = sizeof(buf);
        SetLastError(0);
        EXPECT_FALSE(hashData(prov, h, buf, 4, 0));
        EXPECT_EQ(0x80090002u, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(getHash(prov, h, HP_HASHVAL, buf, &size, 0));
        EXPECT_EQ(0x80090002u, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(setHash(prov, h, HP_HASHVAL, buf, 0));
        EXPECT_EQ(0x80090002u, GetLastError());
        SetLastError(0);
        size = sizeof(buf);
        EXPECT_FALSE(sign(prov, h, AT_SIGNATURE, nullptr, 0, buf, &size));
        EXPECT_EQ(0x80090002u, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(verify(prov, h, buf, 128, 0, nullptr, 0));
        EXPECT_EQ(0x80090002u, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(hashKey(prov, h, 0, 0));
        EXPECT_EQ(0x80090002u, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(destroy(prov, h));
        EXPECT_EQ(0x80090002u, GetLastError());
        // The same handles as keys of the cipher calls.
        const HCRYPTKEY k = static_cast<HCRYPTKEY>(h);
        size = 8;
        SetLastError(0);
        EXPECT_FALSE(encrypt(prov, k, 0, TRUE, 0, buf, &size, sizeof(buf)));
        EXPECT_EQ(0x80090003u, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(decrypt(prov, k, 0, TRUE, 0, buf, &size));
        EXPECT_EQ(0x80090003u, GetLastError());
    }
    // A failed creation leaves no handle.
    HCRYPTHASH h = 0x1234;
    EXPECT_FALSE(create(prov, CALG_SHA_256, 0, 0, &h));
    EXPECT_EQ(0u, h);
    h = 0x1234;
    EXPECT_FALSE(create(prov, CALG_SHA1, 0, 1, &h));
    EXPECT_EQ(0x80090009u, GetLastError());
    EXPECT_EQ(0u, h);
    // The flags are checked before the output pointer.
    SetLastError(0);
    EXPECT_FALSE(create(prov, CALG_SHA1, 0, 1, nullptr));
    EXPECT_EQ(0x80090009u, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(create(prov, CALG_SHA1, 0, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(release(prov, 0));
}

// ---- Keys for the signature and cipher rows ----

Bytes Reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// The usual two calls: the first learns the size, the second writes. Empty on any failure.
Bytes ExportBlob(HCRYPTKEY key, DWORD type) {
    DWORD size = 0;
    if (!CryptExportKey(key, 0, type, 0, nullptr, &size)) {
        return Bytes();
    }
    Bytes blob(size);
    if (!CryptExportKey(key, 0, type, 0, blob.data(), &size)) {
        return Bytes();
    }
    blob.resize(size);
    return blob;
}

// OpenSSL's public key of a PUBLICKEYBLOB (little-endian modulus after the
// 20 bytes of header), or null.
EVP_PKEY* PublicKeyOfBlob(const Bytes& blob) {
    // As read here, bytes 12..15 of a PUBLICKEYBLOB hold the bit length and bytes 16..19 the
    // public exponent, and the modulus follows. The total must be exactly 20 + bits / 8, e.g. 148
    // bytes for 1024 bits, or null is returned.
    if (blob.size() < 20) {
        return nullptr;
    }
    uint32_t bits = 0;
    uint32_t exponent = 0;
    memcpy(&bits, blob.data() + 12, 4);
    memcpy(&exponent, blob.data() + 16, 4);
    if (blob.size() != 20 + bits / 8) {
        return nullptr;
    }
    // Only the modulus is reversed; the exponent is read as a little-endian DWORD and fits a
    // machine word.
    const Bytes modulus = Reversed(Bytes(blob.begin() + 20, blob.end()));
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    // The key is built from the parameters n and e as a public key only; on any failure pkey is
    // set to null.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        pkey = nullptr;
    }
    // Every intermediate object is freed once the key exists; the caller owns and frees the
    // returned key.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return pkey;
}

// The block a PKCS#1 type 1 signature carries, recovered by OpenSSL from
// the provider's little-endian signature; empty when it does not verify.
Bytes Recover(EVP_PKEY* pkey, const Bytes& signature) {
    // The signature is reversed to big-endian first. 512 bytes of output exceed the 256 of the
    // 2048-bit pair, and recovery with PKCS#1 padding strips the type 1 padding, leaving only the
    // signed block.
    const Bytes be = Reversed(signature);
    Bytes out(512);
    size_t n = out.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_verify_recover_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_verify_recover(ctx, out.data(), &n, be.data(), be.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // Empty on a failure, so the comparison with the expected block fails visibly.
    out.resize(ok ? n : 0);
    return out;
}

// The DER DigestInfo of an MD2, MD5 or SHA-1 value, written out here so
// that the provider's encoder is not its own oracle.
Bytes DigestInfo(ALG_ID alg, const Bytes& value) {
    Bytes out;
    if (alg == CALG_SHA1) {
        out = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    } else {
        out = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
               0x86, 0xF7, 0x0D, 0x02, static_cast<uint8_t>(alg == CALG_MD2 ? 2 : 5), 0x05, 0x00, 0x04, 0x10};
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Reading the value finishes the hash; the 64-byte buffer is cut to the returned size.
Bytes HashValue(HCRYPTHASH h) {
    Bytes value(64);
    DWORD size = static_cast<DWORD>(value.size());
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value.data(), &size, 0)) << std::hex << GetLastError();
    value.resize(size);
    return value;
}

// Empty data makes no CryptHashData call. The caller destroys the hash.
HCRYPTHASH NewHash(HCRYPTPROV prov, ALG_ID alg, const std::string& data) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h)) << std::hex << GetLastError();
    if (!data.empty()) {
        EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0))
            << std::hex << GetLastError();
    }
    return h;
}

// A failure keeps its last error and an empty signature; on success the signature is trimmed to
// the size written.
struct Signed {
    BOOL ok;
    DWORD error;
    Bytes signature;
};

// The 512-byte buffer fits either key pair. Last error is cleared first and captured right after
// the call, before anything else can change it.
Signed Sign(HCRYPTHASH h, DWORD spec, DWORD flags) {
    Signed s{FALSE, 0, Bytes(512)};
    DWORD size = static_cast<DWORD>(s.signature.size());
    SetLastError(0);
    s.ok = CryptSignHashA(h, spec, nullptr, flags, s.signature.data(), &size);
    s.error = s.ok ? 0 : GetLastError();
    s.signature.resize(s.ok ? size : 0);
    return s;
}

// The container "phash" on token 0, its exchange key pair of 1024 bits and
// its signature key pair of 2048 bits, made once (the stand-in's pool holds
// pairs ready) and kept while the token stays.
HCRYPTPROV g_login = 0;
HCRYPTPROV g_keys = 0;

// A signature key still reachable through g_keys means the container is reused. Otherwise, for
// example after the token was replaced, both contexts are released and everything is built again.
HCRYPTPROV KeyContainer() {
    if (g_keys != 0) {
        HCRYPTKEY k = 0;
        if (CryptGetUserKey(g_keys, AT_SIGNATURE, &k)) {
            CryptDestroyKey(k);
            return g_keys;
        }
        CryptReleaseContext(g_keys, 0);
        CryptReleaseContext(g_login, 0);
        g_keys = 0;
    }
    // One pair of each size is made ready in advance, so the generations below are quick.
    EXPECT_TRUE(Q().Ctl("pool 1024 1"));
    EXPECT_TRUE(Q().Ctl("pool 2048 1"));
    g_login = LoggedIn();
    Acquired a = Acquire("phash", CRYPT_SILENT);
    // The container is opened if it exists and created otherwise.
    if (!a.ok) {
        a = Acquire("phash", CRYPT_NEWKEYSET | CRYPT_SILENT);
    }
    EXPECT_TRUE(a.ok) << std::hex << a.error;
    g_keys = a.prov;
    const struct {
        DWORD spec;
        DWORD bits;
    } pairs[] = {{AT_KEYEXCHANGE, 1024}, {AT_SIGNATURE, 2048}};
    // Only a missing pair is generated. The bit length goes in the upper 16 bits of CryptGenKey's
    // flags: 1024 << 16 asks for a 1024-bit modulus.
    for (const auto& pair : pairs) {
        HCRYPTKEY k = 0;
        if (!CryptGetUserKey(g_keys, pair.spec, &k)) {
            EXPECT_TRUE(CryptGenKey(g_keys, pair.spec, pair.bits << 16, &k)) << std::hex << GetLastError();
        }
        CryptDestroyKey(k);
    }
    return g_keys;
}

// The caller destroys the returned key handle.
HCRYPTKEY UserKey(DWORD spec) {
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptGetUserKey(KeyContainer(), spec, &k)) << std::hex << GetLastError();
    return k;
}

// ---- CPSignHash, CPVerifySignature ----

// Both key pairs, MD2, MD5 and SHA-1, with and without the DigestInfo: the
// signature verifies in rsaenh (our PUBLICKEYBLOB imported there), in
// OpenSSL (the recovered block) and in our own verification.
TEST_F(ProvHash, SignHashVerifiedByRsaenhOpenSslAndOurs) {
    const std::string message = "the message signed on the token";
    const struct {
        DWORD spec;
        DWORD bytes;
    } pairs[] = {{AT_KEYEXCHANGE, 128}, {AT_SIGNATURE, 256}};
    for (const auto& pair : pairs) {
        HCRYPTKEY user = UserKey(pair.spec);
        const Bytes blob = ExportBlob(user, PUBLICKEYBLOB);
        ASSERT_EQ(20 + pair.bytes, blob.size());
        EVP_PKEY* pkey = PublicKeyOfBlob(blob);
        ASSERT_NE(nullptr, pkey);
        HCRYPTKEY enhKey = 0;
        ASSERT_TRUE(CryptImportKey(enh_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &enhKey))
            << std::hex << GetLastError();
        for (ALG_ID alg : {CALG_MD2, CALG_MD5, CALG_SHA1}) {
            // Flags 0 sign the DigestInfo, and CRYPT_NOHASHOID signs the bare value.
            for (DWORD flags : {0ul, static_cast<unsigned long>(CRYPT_NOHASHOID)}) {
                const std::string what = "spec " + std::to_string(pair.spec) + " alg " + std::to_string(alg) +
                                         " flags " + std::to_string(flags);
                HCRYPTHASH h = NewHash(KeyContainer(), alg, message);
                // A size query with a null buffer reports the modulus length.
                DWORD size = 0;
                EXPECT_TRUE(CryptSignHashA(h, pair.spec, nullptr, flags, nullptr, &size)) << what;
                EXPECT_EQ(pair.bytes, size) << what;
                const Signed s = Sign(h, pair.spec, flags);
                ASSERT_TRUE(s.ok) << what << std::hex << " " << s.error;
                ASSERT_EQ(pair.bytes, s.signature.size()) << what;
                // The block OpenSSL recovers must be DigestInfo(alg, value) with flags 0 and the
                // bare value with CRYPT_NOHASHOID.
                const Bytes value = HashValue(h);
                EXPECT_EQ(flags != 0 ? value : DigestInfo(alg, value), Recover(pkey, s.signature)) << what;
                // rsaenh hashes the same message on its own and must accept our signature with the
                // same flags.
                HCRYPTHASH he = NewHash(enh_, alg, message);
                EXPECT_TRUE(CryptVerifySignatureA(he, s.signature.data(), static_cast<DWORD>(s.signature.size()),
                                                  enhKey, nullptr, flags))
                    << what << std::hex << " " << GetLastError();
                CryptDestroyHash(he);
                // 0xDEAD is preset, so the check below shows that a successful verification sets
                // last error to 0.
                SetLastError(0xDEAD);
                EXPECT_TRUE(CryptVerifySignatureA(h, s.signature.data(), static_cast<DWORD>(s.signature.size()), user,
                                                  nullptr, flags))
                    << what << std::hex << " " << GetLastError();
                EXPECT_EQ(0u, GetLastError()) << what;
                CryptDestroyHash(h);
            }
        }
        CryptDestroyKey(enhKey);
        EVP_PKEY_free(pkey);
        CryptDestroyKey(user);
    }
}

TEST_F(ProvHash, SignHashRows) {
    HCRYPTPROV keys = KeyContainer();
    HCRYPTHASH h = NewHash(keys, CALG_SHA1, "abc");
    // Key specs: the two CALG_RSA ids name the pairs too.
    EXPECT_EQ(static_cast<DWORD>(0x80090008u), Sign(h, 3, 0).error);  // NTE_BAD_ALGID
    EXPECT_EQ(256u, Sign(h, CALG_RSA_SIGN, 0).signature.size());
    EXPECT_EQ(128u, Sign(h, CALG_RSA_KEYX, 0).signature.size());
    // A short buffer gets the size.
    BYTE small[127];
    DWORD size = sizeof(small);
    SetLastError(0);
    EXPECT_FALSE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, small, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(128u, size);
    CryptDestroyHash(h);
    // A verify context has no key pair.
    h = NewHash(prov_, CALG_SHA1, "abc");
    EXPECT_EQ(0x8009000Du, Sign(h, AT_SIGNATURE, 0).error);  // NTE_NO_KEY
    CryptDestroyHash(h);
    // SSL3_SHAMD5: no value set, no signature; with its 36 bytes set they
    // are signed as they are.
    h = NewHash(keys, CALG_SSL3_SHAMD5, "");
    EXPECT_EQ(0x8009000Cu, Sign(h, AT_KEYEXCHANGE, 0).error);  // NTE_BAD_HASH_STATE
    Bytes value(36);
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<uint8_t>(0xA0 + i);
    }
    ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, value.data(), 0));
    const Signed s = Sign(h, AT_KEYEXCHANGE, 0);
    ASSERT_TRUE(s.ok) << std::hex << s.error;
    HCRYPTKEY user = UserKey(AT_KEYEXCHANGE);
    EVP_PKEY* pkey = PublicKeyOfBlob(ExportBlob(user, PUBLICKEYBLOB));
    ASSERT_NE(nullptr, pkey);
    EXPECT_EQ(value, Recover(pkey, s.signature));
    SetLastError(0xDEAD);
    EXPECT_TRUE(CryptVerifySignatureA(h, s.signature.data(), static_cast<DWORD>(s.signature.size()), user, nullptr, 0));
    EXPECT_EQ(0u, GetLastError());
    EVP_PKEY_free(pkey);
    CryptDestroyKey(user);
    CryptDestroyHash(h);
}

TEST_F(ProvHash, VerifySignatureRows) {
    HCRYPTPROV keys = KeyContainer();
    HCRYPTKEY user = UserKey(AT_KEYEXCHANGE);
    HCRYPTHASH h = NewHash(keys, CALG_SHA1, "signed");
    // Both signatures come from the same hash: signing does not finish it for a second signature.
    // right carries the DigestInfo, and bare does not.
    const Bytes right = Sign(h, AT_KEYEXCHANGE, 0).signature;
    const Bytes bare = Sign(h, AT_KEYEXCHANGE, CRYPT_NOHASHOID).signature;
    ASSERT_EQ(128u, right.size());
    ASSERT_EQ(128u, bare.size());
    Bytes flipped = right;
    // One bit of byte 5 is flipped.
    flipped[5] ^= 1;
    HCRYPTHASH other = NewHash(keys, CALG_SHA1, "another text");
    HCRYPTKEY des = 0;
    // A DES session key for the row that must refuse a key which is not a pair.
    ASSERT_TRUE(CryptGenKey(keys, CALG_DES, 0, &des)) << std::hex << GetLastError();
    // error 0 means TRUE and last error 0. The bare signature checked without CRYPT_NOHASHOID
    // fails because its block lacks the DigestInfo. CRYPT_NOHASHOID | 4 shows that other flag bits
    // are ignored. A DES key gives NTE_BAD_KEY, and every other mismatch gives the same signature
    // error.
    struct Row {
        const char* what;
        HCRYPTHASH hash;
        Bytes signature;
        HCRYPTKEY key;
        DWORD flags;
        DWORD error;  // 0: TRUE, last error 0
    } rows[] = {
        {"right", h, right, user, 0, 0},
        {"right, no OID", h, bare, user, CRYPT_NOHASHOID, 0},
        {"right, no OID among other flags", h, bare, user, CRYPT_NOHASHOID | 4, 0},
        {"empty", h, Bytes(), user, 0, 0x80090006u},
        {"another hash", other, right, user, 0, 0x80090006u},
        {"recovered block short of the DigestInfo", h, bare, user, 0, 0x80090006u},
        {"one bit changed", h, flipped, user, 0, 0x80090006u},
        {"one byte short", h, Bytes(right.begin() + 1, right.end()), user, 0, 0x80090006u},
        {"not a key pair", h, right, des, 0, 0x80090003u},
    };
    for (const Row& row : rows) {
        // 0xDEAD is preset so that each row's last error, 0 included, is the one the call left.
        SetLastError(0xDEAD);
        const BOOL ok = CryptVerifySignatureA(row.hash, row.signature.data(), static_cast<DWORD>(row.signature.size()),
                                              row.key, nullptr, row.flags);
        EXPECT_EQ(row.error == 0, ok != FALSE) << row.what;
        EXPECT_EQ(row.error, GetLastError()) << row.what;
    }
    CryptDestroyKey(des);
    CryptDestroyKey(user);
    CryptDestroyHash(other);
    CryptDestroyHash(h);
}

// ---- CryptSignMessage ----

// A PKCS#7 signed message made by crypt32 with our provider (the signer
// certificate, issued by the test CA over our public key, names our
// container through its key-provider property), verified by OpenSSL's CMS
// verification against the test CA.
TEST_F(ProvHash, SignMessageVerifiedByOpenSslCms) {
    HCRYPTPROV keys = KeyContainer();
    (void)keys;
    HCRYPTKEY user = UserKey(AT_SIGNATURE);
    EVP_PKEY* pkey = PublicKeyOfBlob(ExportBlob(user, PUBLICKEYBLOB));
    CryptDestroyKey(user);
    ASSERT_NE(nullptr, pkey);
    // i2d_PublicKey runs twice, once for the length and once to write; w advances, so
    // rsaPublic.data() keeps the start.
    Bytes rsaPublic(i2d_PublicKey(pkey, nullptr));
    unsigned char* w = rsaPublic.data();
    i2d_PublicKey(pkey, &w);
    EVP_PKEY_free(pkey);
    const Bytes der = testpki::IssueUserCert(rsaPublic);
    ASSERT_FALSE(der.empty());
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(nullptr, cert);
    // The name is widened one byte per character, which is enough for its plain ASCII characters.
    std::wstring provName(kProvName, kProvName + strlen(kProvName));
    CRYPT_KEY_PROV_INFO info = {};
    // crypt32 uses this property to open our provider, with the named container and AT_SIGNATURE
    // as key spec, when it signs the message.
    info.pwszContainerName = const_cast<wchar_t*>(L"phash-SIG");
    info.pwszProvName = const_cast<wchar_t*>(provName.c_str());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CRYPT_SIGN_MESSAGE_PARA para = {};
    para.cbSize = sizeof(para);
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = cert;
    para.HashAlgorithm.pszObjId = const_cast<char*>(szOID_OIWSEC_sha1);
    para.cMsgCert = 1;
    para.rgpMsgCert = &cert;
    const std::string message = "A message signed through crypt32 on the older token.";
    const BYTE* parts[] = {reinterpret_cast<const BYTE*>(message.data())};
    DWORD sizes[] = {static_cast<DWORD>(message.size())};
    DWORD size = 0;
    // The first call learns the size and the second signs; the provider's call log is added if
    // signing fails.
    ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, sizes, nullptr, &size)) << std::hex << GetLastError();
    Bytes signedMessage(size);
    ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, sizes, signedMessage.data(), &size))
        << std::hex << GetLastError() << "\n" << CallsLog();
    signedMessage.resize(size);
    CertFreeCertificateContext(cert);

    const unsigned char* p = signedMessage.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signedMessage.size()));
    ASSERT_NE(nullptr, cms);
    X509_STORE* store = X509_STORE_new();
    X509* root = testpki::LoadCert("root.pem");
    X509* issuing = testpki::LoadCert("issuing.pem");
    ASSERT_TRUE(root != nullptr && issuing != nullptr);
    X509_STORE_add_cert(store, root);
    // The message carries the signer's certificate only: the test CA's
    // two certificates are the trusted ones.
    X509_STORE_add_cert(store, issuing);
    // The content BIO collects what the message signed, which must be the message itself.
    BIO* content = BIO_new(BIO_s_mem());
    EXPECT_EQ(1, CMS_verify(cms, nullptr, store, nullptr, content, 0));
    char* data = nullptr;
    const long n = BIO_get_mem_data(content, &data);
    EXPECT_EQ(message, std::string(data, static_cast<size_t>(n)));
    BIO_free(content);
    X509_free(issuing);
    X509_free(root);
    X509_STORE_free(store);
    CMS_ContentInfo_free(cms);
}

// ---- CPEncrypt, CPDecrypt ----

Bytes PlainBlob(ALG_ID alg, const Bytes& key) {
    // The PLAINTEXTKEYBLOB is built by hand: type, version, two zero reserved bytes, the 4-byte
    // algorithm id, the 4-byte key length, then the key. A 24-byte 3DES key gives 36 bytes.
    Bytes b(12 + key.size());
    b[0] = PLAINTEXTKEYBLOB;
    b[1] = CUR_BLOB_VERSION;
    memcpy(&b[4], &alg, 4);
    const DWORD n = static_cast<DWORD>(key.size());
    memcpy(&b[8], &n, 4);
    memcpy(&b[12], key.data(), key.size());
    return b;
}

// A session key of alg with these bytes, mode and IV (none when empty).
HCRYPTKEY ImportKey(HCRYPTPROV prov, ALG_ID alg, const Bytes& key, DWORD mode, const Bytes& iv) {
    // The mode is set after import; an IV is set only when one is given, as the ECB rows pass
    // none.
    const Bytes blob = PlainBlob(alg, key);
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k))
        << std::hex << alg << " " << GetLastError();
    if (k != 0) {
        EXPECT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0)) << std::hex << GetLastError();
        if (!iv.empty()) {
            EXPECT_TRUE(CryptSetKeyParam(k, KP_IV, iv.data(), 0)) << std::hex << GetLastError();
        }
    }
    return k;
}

// length is in and out: on success the bytes produced, on ERROR_MORE_DATA the size needed. data is
// emptied on any failure.
struct Crypted {
    BOOL ok;
    DWORD error;
    DWORD length;
    Bytes data;
};

// The buffer always holds the input plus 64 bytes, but a nonzero room is passed as dwBufLen, so a
// short room tests the reported size without overrunning the vector.
Crypted Encrypt(HCRYPTKEY k, const Bytes& in, BOOL final, DWORD room = 0) {
    Crypted c{FALSE, 0, static_cast<DWORD>(in.size()), in};
    c.data.resize(std::max<size_t>(in.size() + 64, room));
    SetLastError(0);
    c.ok = CryptEncrypt(k, 0, final, 0, c.data.data(), &c.length, room != 0 ? room : static_cast<DWORD>(c.data.size()));
    c.error = c.ok ? 0 : GetLastError();
    c.data.resize(c.ok ? c.length : 0);
    return c;
}

// Decryption runs in place in a buffer one byte larger than the input.
Crypted Decrypt(HCRYPTKEY k, const Bytes& in, BOOL final) {
    Crypted c{FALSE, 0, static_cast<DWORD>(in.size()), in};
    c.data.resize(in.size() + 1);
    SetLastError(0);
    c.ok = CryptDecrypt(k, 0, final, 0, c.data.data(), &c.length);
    c.error = c.ok ? 0 : GetLastError();
    c.data.resize(c.ok ? c.length : 0);
    return c;
}

// 64 spare bytes hold any padding block. pad chooses PKCS padding, and an empty iv passes null, as
// ECB needs.
Bytes OpenSslCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
                    bool pad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 64);
    int n = 0;
    int m = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &m));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Byte i is seed + 13 * i, wrapped to 8 bits: Pattern(4, 3) gives 3, 16, 29, 42.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + 13 * i);
    }
    return b;
}

// DES and triple DES in CBC and ECB: the output sizes of the block engine
// (a final call always adds a block of padding), the ciphertext equal to
// rsaenh's and OpenSSL's for the same key, and the way back.
TEST_F(ProvHash, DesBlockEngineAgainstRsaenhAndOpenSsl) {
    HCRYPTPROV keys = KeyContainer();
    const Bytes key24 = Pattern(24, 0x31);
    const Bytes iv = Pattern(8, 0x77);
    struct Row {
        ALG_ID alg;
        DWORD mode;
        size_t length;
        // A final call pads with 1 to 8 bytes, so the sizes are 16 -> 24, 15 -> 16, 0 -> 8, 17 ->
        // 24, 20 -> 24 and 8 -> 16.
        DWORD size;  // the final encryption's output
    } rows[] = {
        {CALG_3DES, CRYPT_MODE_CBC, 16, 24}, {CALG_3DES, CRYPT_MODE_CBC, 15, 16}, {CALG_3DES, CRYPT_MODE_CBC, 0, 8},
        {CALG_3DES, CRYPT_MODE_ECB, 17, 24}, {CALG_DES, CRYPT_MODE_CBC, 20, 24},  {CALG_DES, CRYPT_MODE_ECB, 8, 16},
    };
    for (const Row& row : rows) {
        const std::string what = std::to_string(row.alg) + " mode " + std::to_string(row.mode) + " length " +
                                 std::to_string(row.length);
        // DES takes the first 8 bytes of the 24; 3DES takes all of them.
        const Bytes key(key24.begin(), key24.begin() + (row.alg == CALG_DES ? 8 : 24));
        const bool cbc = row.mode == CRYPT_MODE_CBC;
        HCRYPTKEY ours = ImportKey(keys, row.alg, key, row.mode, cbc ? iv : Bytes());
        HCRYPTKEY theirs = ImportKey(enh_, row.alg, key, row.mode, cbc ? iv : Bytes());
        ASSERT_TRUE(ours != 0 && theirs != 0) << what;
        const Bytes plain = Pattern(row.length, 3);
        DWORD size = static_cast<DWORD>(row.length);
        // A size query with a null buffer announces the final output size.
        EXPECT_TRUE(CryptEncrypt(ours, 0, TRUE, 0, nullptr, &size, 0)) << what;
        EXPECT_EQ(row.size, size) << what;
        // A buffer one byte short gets the size, and nothing is lost: the
        // next call starts from the key's IV as before.
        const Crypted tight = Encrypt(ours, plain, TRUE, row.size - 1);
        EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), tight.error) << what;
        EXPECT_EQ(row.size, tight.length) << what;
        const Crypted c = Encrypt(ours, plain, TRUE);
        ASSERT_TRUE(c.ok) << what << std::hex << " " << c.error;
        EXPECT_EQ(row.size, c.data.size()) << what;
        EXPECT_EQ(Encrypt(theirs, plain, TRUE).data, c.data) << what;
        // Single DES is triple DES with one key three times (OpenSSL 3 keeps
        // DES itself in its legacy provider).
        Bytes key3 = key;
        // The 8-byte DES key is repeated to 24 bytes; a 3DES key is already 24 and is left as it
        // is.
        while (key3.size() < 24) {
            key3.insert(key3.end(), key.begin(), key.end());
        }
        const EVP_CIPHER* cipher = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
        EXPECT_EQ(OpenSslCipher(cipher, key3, cbc ? iv : Bytes(), plain, true, true), c.data) << what;
        // A final call starts again from the key's IV: the same again.
        EXPECT_EQ(c.data, Encrypt(ours, plain, TRUE).data) << what;
        const Crypted back = Decrypt(ours, c.data, TRUE);
        ASSERT_TRUE(back.ok) << what << std::hex << " " << back.error;
        EXPECT_EQ(plain, back.data) << what;
        // In pieces: the non-final calls hand out whole blocks only.
        if (row.length >= 12) {
            Bytes joined;
            const Crypted first = Encrypt(ours, Bytes(plain.begin(), plain.begin() + 5), FALSE);
            EXPECT_EQ(0u, first.data.size()) << what;
            const Crypted second = Encrypt(ours, Bytes(plain.begin() + 5, plain.begin() + 12), FALSE);
            EXPECT_EQ(8u, second.data.size()) << what;
            const Crypted last = Encrypt(ours, Bytes(plain.begin() + 12, plain.end()), TRUE);
            joined.insert(joined.end(), second.data.begin(), second.data.end());
            joined.insert(joined.end(), last.data.begin(), last.data.end());
            EXPECT_EQ(c.data, joined) << what;
        }
        CryptDestroyKey(ours);
        CryptDestroyKey(theirs);
    }
}

// The padding of a final decryption: a last byte above the block size
// fails, a last byte 0 removes nothing; partial blocks are refused.
TEST_F(ProvHash, DecryptPaddingAndPartialBlocks) {
    HCRYPTPROV keys = KeyContainer();
    const Bytes key = Pattern(24, 0x51);
    const Bytes iv = Pattern(8, 0x19);
    // Both blocks are enciphered by OpenSSL without padding, so the provider sees the raw last
    // byte. 9 exceeds DES's 8-byte block and fails with NTE_FAIL; 0 removes nothing and all 16
    // bytes are returned.
    Bytes nine = Pattern(16, 1);
    nine[15] = 9;
    Bytes zero = Pattern(16, 1);
    zero[15] = 0;
    struct Row {
        const char* what;
        Bytes cipher;
        BOOL final;
        DWORD error;
        size_t length;  // the plaintext length on success
    } rows[] = {
        {"last byte 9", OpenSslCipher(EVP_des_ede3_cbc(), key, iv, nine, true, false), TRUE, 0x80090020u, 0},
        {"last byte 0", OpenSslCipher(EVP_des_ede3_cbc(), key, iv, zero, true, false), TRUE, 0, 16},
        {"7 bytes", Bytes(7, 1), FALSE, 0x80090005u, 0},
        {"15 bytes, final", Bytes(15, 1), TRUE, 0x80090005u, 0},
        {"nothing, final", Bytes(), TRUE, 0x80090005u, 0},
    };
    for (const Row& row : rows) {
        // A fresh key for each row, so no chaining state carries over from an earlier row.
        HCRYPTKEY k = ImportKey(keys, CALG_3DES, key, CRYPT_MODE_CBC, iv);
        const Crypted c = Decrypt(k, row.cipher, row.final);
        EXPECT_EQ(row.error == 0, c.ok != FALSE) << row.what;
        EXPECT_EQ(row.error, c.error) << row.what;
        if (c.ok) {
            EXPECT_EQ(row.length, c.data.size()) << row.what;
            // The only row that succeeds is "last byte 0", whose plaintext is zero.
            EXPECT_EQ(zero, c.data) << row.what;
        }
        CryptDestroyKey(k);
    }
}

// The token's ciphers (AES-128 and AES-256 on the stand-in) in ECB and CBC
// against OpenSSL, in one call and in two.
TEST_F(ProvHash, TokenCiphersAgainstOpenSsl) {
    HCRYPTPROV keys = KeyContainer();
    const Bytes iv = Pattern(16, 0x44);
    struct Row {
        ALG_ID alg;
        size_t keyBytes;
        DWORD mode;
        // 40 bytes with 16-byte blocks give 48 after padding. Split 20 + 20: the first, non-final
        // call returns one 16-byte block and keeps 4 bytes; the final call enciphers 24 bytes plus
        // padding into 32.
        const EVP_CIPHER* cipher;
    } rows[] = {
        {0x6621, 16, CRYPT_MODE_ECB, EVP_aes_128_ecb()}, {0x6621, 16, CRYPT_MODE_CBC, EVP_aes_128_cbc()},
        {0x6651, 16, CRYPT_MODE_ECB, EVP_aes_128_ecb()}, {0x6652, 32, CRYPT_MODE_ECB, EVP_aes_256_ecb()},
        {0x6652, 32, CRYPT_MODE_CBC, EVP_aes_256_cbc()},
    };
    const Bytes plain = Pattern(40, 9);
    for (const Row& row : rows) {
        const std::string what = std::to_string(row.alg) + " mode " + std::to_string(row.mode);
        // The alg id is truncated to 8 bits to seed the key pattern, giving each row a different
        // key.
        const Bytes key = Pattern(row.keyBytes, static_cast<uint8_t>(row.alg));
        const bool cbc = row.mode == CRYPT_MODE_CBC;
        HCRYPTKEY k = ImportKey(keys, row.alg, key, row.mode, cbc ? iv : Bytes());
        ASSERT_NE(0u, k) << what;
        const Bytes expected = OpenSslCipher(row.cipher, key, cbc ? iv : Bytes(), plain, true, true);
        ASSERT_EQ(48u, expected.size());
        const Crypted c = Encrypt(k, plain, TRUE);
        ASSERT_TRUE(c.ok) << what << std::hex << " " << c.error;
        EXPECT_EQ(expected, c.data) << what;
        const Crypted first = Encrypt(k, Bytes(plain.begin(), plain.begin() + 20), FALSE);
        const Crypted last = Encrypt(k, Bytes(plain.begin() + 20, plain.end()), TRUE);
        EXPECT_EQ(16u, first.data.size()) << what;
        Bytes joined = first.data;
        joined.insert(joined.end(), last.data.begin(), last.data.end());
        EXPECT_EQ(expected, joined) << what;
        const Crypted back = Decrypt(k, expected, TRUE);
        ASSERT_TRUE(back.ok) << what << std::hex << " " << back.error;
        EXPECT_EQ(plain, back.data) << what;
        CryptDestroyKey(k);
    }
}

// The size an encryption announces and the room it needs (3DES-CBC): a
// non-final call announces its input rounded up to whole blocks but needs
// room only for the blocks it hands out; a final call counts the bytes
// left waiting by the calls before it.
TEST_F(ProvHash, EncryptSizeQueryAndRoom) {
    HCRYPTPROV keys = KeyContainer();
    const Bytes key = Pattern(24, 0x71);
    const Bytes iv = Pattern(8, 0x72);
    struct Row {
        const char* what;
        size_t waiting;  // bytes given to a non-final call first
        size_t length;
        BOOL final;
        DWORD announced;
        DWORD room;  // dwBufLen of the call
        DWORD error;
        // The 15-byte call announces 16 but needs room only for the 8 bytes it hands out, keeping
        // 7. With 5 waiting, 2 more make no block (room 2, output 0), while 3 more make one.
        // Finally 5 + 12 = 17 bytes need 24, so a room of 23 learns 24; 5 + 3 = 8 bytes plus a
        // full padding block give 16.
        DWORD produced;  // or the size a short buffer learns
    } rows[] = {
        {"15, not final", 0, 15, FALSE, 16, 15, 0, 8},
        {"16, not final", 0, 16, FALSE, 16, 16, 0, 16},
        {"2 after 5, not final", 5, 2, FALSE, 8, 2, 0, 0},
        {"3 after 5, not final", 5, 3, FALSE, 8, 8, 0, 8},
        {"12 after 5, final, short", 5, 12, TRUE, 24, 23, ERROR_MORE_DATA, 24},
        {"12 after 5, final", 5, 12, TRUE, 24, 24, 0, 24},
        {"3 after 5, final", 5, 3, TRUE, 16, 16, 0, 16},
    };
    for (const Row& row : rows) {
        HCRYPTKEY k = ImportKey(keys, CALG_3DES, key, CRYPT_MODE_CBC, iv);
        ASSERT_NE(0u, k) << row.what;
        const Bytes first = Pattern(row.waiting, 0x10);
        // The waiting bytes are less than a block, so that call hands out nothing.
        if (row.waiting != 0) {
            const Crypted c = Encrypt(k, first, FALSE);
            ASSERT_TRUE(c.ok) << row.what;
            EXPECT_EQ(0u, c.data.size()) << row.what;
        }
        DWORD size = static_cast<DWORD>(row.length);
        EXPECT_TRUE(CryptEncrypt(k, 0, row.final, 0, nullptr, &size, 0)) << row.what;
        EXPECT_EQ(row.announced, size) << row.what;
        const Bytes plain = Pattern(row.length, 0x20);
        const Crypted c = Encrypt(k, plain, row.final, row.room);
        EXPECT_EQ(row.error, c.error) << row.what;
        // The output length on success; otherwise the size the short buffer learned.
        EXPECT_EQ(row.produced, c.ok ? static_cast<DWORD>(c.data.size()) : c.length) << row.what;
        // The earlier call produced nothing, so a final call's output is the whole ciphertext of
        // the waiting bytes plus plain.
        if (c.ok && row.final) {
            Bytes all = first;
            all.insert(all.end(), plain.begin(), plain.end());
            EXPECT_EQ(OpenSslCipher(EVP_des_ede3_cbc(), key, iv, all, true, true), c.data) << row.what;
        }
        CryptDestroyKey(k);
    }
}

// RC2, RC4, OFB and CFB have no engine: refused with nothing written.
TEST_F(ProvHash, CiphersWithoutEngineRefused) {
    HCRYPTPROV keys = KeyContainer();
    struct Row {
        const char* what;
        ALG_ID alg;
        // Generation succeeds for these keys, but encryption and decryption are refused with
        // NTE_BAD_ALGID, leaving length and the first 16 bytes unchanged; mode 0 keeps the key's
        // own mode.
        DWORD mode;  // 0: the key's own
    } rows[] = {
        {"RC2", CALG_RC2, 0}, {"RC4", CALG_RC4, 0}, {"DES OFB", CALG_DES, CRYPT_MODE_OFB},
        {"DES CFB", CALG_DES, CRYPT_MODE_CFB}, {"3DES CFB", CALG_3DES, CRYPT_MODE_CFB},
    };
    const Bytes plain = Pattern(16, 5);
    for (const Row& row : rows) {
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptGenKey(keys, row.alg, 0, &k)) << row.what << std::hex << " " << GetLastError();
        if (row.mode != 0) {
            ASSERT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&row.mode), 0)) << row.what;
        }
        for (BOOL encrypt : {TRUE, FALSE}) {
            Bytes data = plain;
            data.resize(64);
            DWORD length = 16;
            SetLastError(0);
            const BOOL ok = encrypt ? CryptEncrypt(k, 0, TRUE, 0, data.data(), &length, 64)
                                    : CryptDecrypt(k, 0, TRUE, 0, data.data(), &length);
            EXPECT_FALSE(ok) << row.what;
            EXPECT_EQ(0x80090008u, GetLastError()) << row.what;
            EXPECT_EQ(16u, length) << row.what;
            EXPECT_EQ(plain, Bytes(data.begin(), data.begin() + 16)) << row.what;
        }
        CryptDestroyKey(k);
    }
}

// RSA: PKCS#1 type 2 encryption with the stored public key (at most 117
// bytes at 1024 bits), decryption on the token; rsaenh encrypts with our
// exported public key and we decrypt.
TEST_F(ProvHash, RsaEncryptAndDecrypt) {
    HCRYPTKEY user = UserKey(AT_KEYEXCHANGE);
    // 117 = 128 - 11, the most PKCS#1 type 2 padding leaves at 1024 bits; 118 bytes are bad data.
    DWORD size = 117;
    EXPECT_TRUE(CryptEncrypt(user, 0, TRUE, 0, nullptr, &size, 0));
    EXPECT_EQ(128u, size);
    const Bytes plain = Pattern(117, 0x21);
    const Crypted c = Encrypt(user, plain, TRUE);
    ASSERT_TRUE(c.ok) << std::hex << c.error;
    EXPECT_EQ(128u, c.data.size());
    const Crypted back = Decrypt(user, c.data, TRUE);
    ASSERT_TRUE(back.ok) << std::hex << back.error;
    EXPECT_EQ(plain, back.data);
    EXPECT_EQ(0x80090005u, Encrypt(user, Pattern(118, 1), TRUE).error);  // NTE_BAD_DATA
    // A room of 127 learns the 128-byte size; a 127-byte ciphertext cannot be deciphered.
    const Crypted small = Encrypt(user, Pattern(20, 1), TRUE, 127);
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), small.error);
    EXPECT_EQ(128u, small.length);
    EXPECT_EQ(0x80090005u, Decrypt(user, Bytes(127, 1), TRUE).error);

    const Bytes blob = ExportBlob(user, PUBLICKEYBLOB);
    HCRYPTKEY enhKey = 0;
    ASSERT_TRUE(CryptImportKey(enh_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &enhKey));
    // rsaenh enciphers a 24-byte secret with our exported public key (room 256), and we decipher
    // it on the token.
    const Bytes secret = Pattern(24, 0x99);
    const Crypted theirs = Encrypt(enhKey, secret, TRUE, 256);
    ASSERT_TRUE(theirs.ok) << std::hex << theirs.error;
    const Crypted ours = Decrypt(user, theirs.data, TRUE);
    ASSERT_TRUE(ours.ok) << std::hex << ours.error;
    EXPECT_EQ(secret, ours.data);
    CryptDestroyKey(enhKey);
    CryptDestroyKey(user);
}

// ---- Hashes fed by keys and ciphers ----

// CPHashSessionKey adds the key's bytes as they are: rsaenh agrees with
// CRYPT_LITTLE_ENDIAN (its default reverses them), OpenSSL over the bytes.
TEST_F(ProvHash, HashSessionKeyRows) {
    HCRYPTPROV keys = KeyContainer();
    const Bytes key = Pattern(24, 0x61);
    HCRYPTKEY ours = ImportKey(keys, CALG_3DES, key, CRYPT_MODE_CBC, Bytes());
    HCRYPTKEY theirs = ImportKey(enh_, CALG_3DES, key, CRYPT_MODE_CBC, Bytes());
    ASSERT_TRUE(ours != 0 && theirs != 0);
    // An empty SHA-1 hash takes the 24 raw key bytes. OpenSSL's SHA-1 of those bytes, and rsaenh's
    // with CRYPT_LITTLE_ENDIAN, must give the same value.
    HCRYPTHASH h = NewHash(keys, CALG_SHA1, "");
    ASSERT_TRUE(CryptHashSessionKey(h, ours, 0)) << std::hex << GetLastError();
    HCRYPTHASH he = NewHash(enh_, CALG_SHA1, "");
    ASSERT_TRUE(CryptHashSessionKey(he, theirs, CRYPT_LITTLE_ENDIAN)) << std::hex << GetLastError();
    // Reading the value finishes h, which the "finished" row below relies on.
    const Bytes value = HashValue(h);
    EXPECT_EQ(OpenSslDigest(EVP_sha1(), std::string(key.begin(), key.end())), value);
    EXPECT_EQ(HashValue(he), value);
    HCRYPTHASH ssl3 = NewHash(keys, CALG_SSL3_SHAMD5, "");
    HCRYPTHASH fresh = NewHash(keys, CALG_MD5, "");
    HCRYPTKEY pair = UserKey(AT_KEYEXCHANGE);
    // A finished hash gives NTE_BAD_HASH_STATE, SSL3_SHAMD5 without a digest gives NTE_BAD_ALGID,
    // and a key pair in place of a session key gives NTE_BAD_KEY.
    struct Row {
        const char* what;
        HCRYPTHASH hash;
        HCRYPTKEY key;
        DWORD error;
    } rows[] = {
        {"finished", h, ours, 0x8009000Cu},
        {"no digest", ssl3, ours, 0x80090008u},
        {"a key pair", fresh, pair, 0x80090003u},
    };
    for (const Row& row : rows) {
        SetLastError(0);
        EXPECT_FALSE(CryptHashSessionKey(row.hash, row.key, 0)) << row.what;
        EXPECT_EQ(row.error, GetLastError()) << row.what;
    }
    CryptDestroyKey(pair);
    CryptDestroyHash(fresh);
    CryptDestroyHash(ssl3);
    CryptDestroyHash(he);
    CryptDestroyHash(h);
    CryptDestroyKey(theirs);
    CryptDestroyKey(ours);
}

// A hash given to CPEncrypt takes the plaintext and a final call finishes
// it; CPDecrypt hashes what it produced; a finished hash is refused.
TEST_F(ProvHash, CipherCallsFeedTheirHash) {
    HCRYPTPROV keys = KeyContainer();
    HCRYPTKEY k = ImportKey(keys, CALG_DES, Pattern(8, 0x23), CRYPT_MODE_CBC, Pattern(8, 0x24));
    ASSERT_NE(0u, k);
    const Bytes plain = Pattern(21, 0x35);
    const std::string text(plain.begin(), plain.end());
    HCRYPTHASH h = NewHash(keys, CALG_SHA1, "");
    Bytes data = plain;
    data.resize(64);
    DWORD length = static_cast<DWORD>(plain.size());
    // 21 bytes of DES-CBC with final padding give 24. h takes the 21 plaintext bytes and is
    // finished by the final call, so the same hash is refused the next time.
    ASSERT_TRUE(CryptEncrypt(k, h, TRUE, 0, data.data(), &length, 64)) << std::hex << GetLastError();
    ASSERT_EQ(24u, length);
    data.resize(length);
    EXPECT_EQ(OpenSslDigest(EVP_sha1(), text), HashValue(h));
    Bytes again = plain;
    again.resize(64);
    length = static_cast<DWORD>(plain.size());
    SetLastError(0);
    EXPECT_FALSE(CryptEncrypt(k, h, TRUE, 0, again.data(), &length, 64));
    EXPECT_EQ(0x8009000Cu, GetLastError());  // NTE_BAD_HASH_STATE
    HCRYPTHASH back = NewHash(keys, CALG_MD5, "");
    length = static_cast<DWORD>(data.size());
    // Decryption feeds the MD5 hash with the plaintext it recovers, 21 bytes once the padding is
    // removed.
    ASSERT_TRUE(CryptDecrypt(k, back, TRUE, 0, data.data(), &length)) << std::hex << GetLastError();
    EXPECT_EQ(plain, Bytes(data.begin(), data.begin() + length));
    EXPECT_EQ(OpenSslDigest(EVP_md5(), text), HashValue(back));
    CryptDestroyHash(back);
    CryptDestroyHash(h);
    CryptDestroyKey(k);
}

// ---- The token pulled ----

TEST_F(ProvHash, UnpluggedTokenFailsHashEncryptDecrypt) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("a"), 1, 0));
    HCRYPTKEY k = ImportKey(prov_, CALG_DES, Pattern(8, 1), CRYPT_MODE_CBC, Pattern(8, 2));
    ASSERT_NE(0u, k);
    const Crypted before = Encrypt(k, Pattern(16, 3), TRUE);
    ASSERT_TRUE(before.ok) << std::hex << before.error;
    // After the token is unplugged, hashing, encryption and decryption fail with NTE_FAIL, but
    // destroying the key and the hash still succeeds.
    ASSERT_TRUE(Q().Ctl("unplug 0"));
    SetLastError(0);
    EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>("b"), 1, 0));
    EXPECT_EQ(0x80090020u, GetLastError());  // NTE_FAIL
    EXPECT_EQ(0x80090020u, Encrypt(k, Pattern(16, 3), TRUE).error);
    EXPECT_EQ(0x80090020u, Decrypt(k, before.data, TRUE).error);
    EXPECT_TRUE(CryptDestroyKey(k));
    EXPECT_TRUE(CryptDestroyHash(h));
    // prov_ is released and zeroed here so that TearDown skips it; Tokens(1) then restores a token
    // for the tests after this one.
    CryptReleaseContext(prov_, 0);
    prov_ = 0;
    Tokens(1);
}

// A hash outlives its context's hold on the token: once the token was
// replaced by one that does not connect, and the context's key record is
// disconnected, the hash is still destroyed, and a second destroy finds
// it gone. Another live context cannot destroy it, before or after the
// swap, and the hash stays its own context's. The X_ exports are called
// as a provider shell calls them.
TEST_F(ProvHash, AHashIsDestroyedAfterItsContextLostItsToken) {
    typedef BOOL(WINAPI * Acquire_)(HCRYPTPROV*, LPSTR, DWORD, ProviderVTable*);
    typedef BOOL(WINAPI * Release)(HCRYPTPROV, DWORD);
    typedef BOOL(WINAPI * Create)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
    typedef BOOL(WINAPI * HashData)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD);
    typedef BOOL(WINAPI * Destroy)(HCRYPTPROV, HCRYPTHASH);
    typedef BOOL(WINAPI * GenRandom)(HCRYPTPROV, DWORD, BYTE*);
    auto acquire = Q().Proc<Acquire_>("X_CPAcquireContext");
    auto release = Q().Proc<Release>("X_CPReleaseContext");
    auto create = Q().Proc<Create>("X_CPCreateHash");
    auto hashData = Q().Proc<HashData>("X_CPHashData");
    auto destroy = Q().Proc<Destroy>("X_CPDestroyHash");
    auto genRandom = Q().Proc<GenRandom>("X_CPGenRandom");
    ASSERT_TRUE(acquire && release && create && hashData && destroy && genRandom);
    Tokens(1);
    ProviderVTable vt = {};
    vt.Version = 3;
    vt.dwProvType = PROV_RSA_FULL;
    vt.pszProvName = const_cast<char*>(kProvName);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, &vt)) << std::hex << GetLastError();
    HCRYPTPROV stranger = 0;
    // A second live context, used to show that a hash can be destroyed only through the context
    // that created it.
    ASSERT_TRUE(acquire(&stranger, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, &vt)) << std::hex << GetLastError();
    HCRYPTHASH h = 0;
    ASSERT_TRUE(create(prov, CALG_SHA1, 0, 0, &h));
    SetLastError(0);
    EXPECT_FALSE(destroy(stranger, h)) << "another context's hash";
    EXPECT_EQ(0x80090002u, GetLastError());  // NTE_BAD_HASH
    EXPECT_TRUE(hashData(prov, h, reinterpret_cast<const BYTE*>("a"), 1, 0)) << std::hex << GetLastError();
    // Another token in port 0, of a format the module cannot read: the next
    // acquire connects the position anew, fails, and leaves it disconnected.
    ASSERT_TRUE(dvsim::Unplug(Q().store, 0));
    ASSERT_TRUE(dvsim::InitToken(Q().store, 0, "v4", "DVTK100444444444"));
    HCRYPTPROV other = 0;
    // This acquire fails and leaves the port disconnected, which the NTE code 0x80090001 from
    // genRandom on prov then confirms.
    EXPECT_FALSE(acquire(&other, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, &vt));
    BYTE random[8];
    SetLastError(0);
    EXPECT_FALSE(genRandom(prov, sizeof(random), random));
    ASSERT_EQ(0x80090001u, GetLastError()) << "the context's key record is disconnected";
    SetLastError(0);
    EXPECT_FALSE(destroy(stranger, h)) << "another context's hash";
    EXPECT_EQ(0x80090002u, GetLastError());  // NTE_BAD_HASH
    SetLastError(0);
    // The hash is still destroyed through its own context; a second destroy finds the handle gone.
    EXPECT_TRUE(destroy(prov, h)) << std::hex << GetLastError();
    SetLastError(0);
    EXPECT_FALSE(destroy(prov, h));
    EXPECT_EQ(0x80090002u, GetLastError());  // NTE_BAD_HASH
    EXPECT_TRUE(release(stranger, 0));
    EXPECT_TRUE(release(prov, 0));
    // The port is reset and a fresh token put in, so that later tests start from a readable token.
    Q().Fresh(0);
    Tokens(1);
}

}  // namespace
