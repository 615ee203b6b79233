// The older tokens' provider "Dalvern CSP for RVLT v1.0": its hashes,
// signatures and data ciphers, reached through Wine's advapi32 (and
// crypt32) by the registered name over the stand-in token. Wine's rsaenh
// and OpenSSL are the oracles.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ii/oslayer/provider_vtable.h"
#include "tests/legacy/prov_test_util.h"

namespace {

using namespace provtest;
using Bytes = std::vector<uint8_t>;

class ProvHash : public ProvFixture {
protected:
    static void SetUpTestSuite() { Start("prov_hash"); }

    void SetUp() override {
        ProvFixture::SetUp();
        Tokens(1);
        Script("");
        Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
        ASSERT_TRUE(a.ok) << std::hex << a.error;
        prov_ = a.prov;
        ASSERT_TRUE(CryptAcquireContextA(&enh_, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
    }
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
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        if (!CryptHashData(h, reinterpret_cast<const BYTE*>(data.data() + at), static_cast<DWORD>(n), 0)) {
            CryptDestroyHash(h);
            return Bytes();
        }
    }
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
        EXPECT_EQ(row.md2, Hex(HashOf(prov_, CALG_MD2, row.data))) << row.data << std::hex << " " << GetLastError();
        EXPECT_EQ(row.md2, Hex(HashOf(prov_, CALG_MD2, row.data, 7))) << row.data;
        EXPECT_EQ(row.md2, Hex(HashOf(enh_, CALG_MD2, row.data))) << "rsaenh " << row.data;
    }
}

TEST_F(ProvHash, Md5AndSha1EqualRsaenhAndOpenSsl) {
    std::string longer;
    for (int i = 0; i < 300; ++i) {
        longer += static_cast<char>(i * 7 + 3);
    }
    const std::string inputs[] = {"", "abc", std::string(55, 'x'), std::string(64, 'y'), longer};
    for (const std::string& data : inputs) {
        for (size_t piece : {size_t(1) << 20, size_t(13)}) {
            const std::string what = std::to_string(data.size()) + " bytes, pieces " + std::to_string(piece);
            const Bytes md5 = HashOf(prov_, CALG_MD5, data, piece);
            const Bytes sha1 = HashOf(prov_, CALG_SHA1, data, piece);
            EXPECT_EQ(OpenSslDigest(EVP_md5(), data), md5) << what;
            EXPECT_EQ(OpenSslDigest(EVP_sha1(), data), sha1) << what;
            EXPECT_EQ(HashOf(enh_, CALG_MD5, data), md5) << what;
            EXPECT_EQ(HashOf(enh_, CALG_SHA1, data), sha1) << what;
        }
    }
}

// ---- CPCreateHash, CPHashData ----

TEST_F(ProvHash, CreateHashAlgorithms) {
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
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
    EXPECT_EQ(OpenSslDigest(EVP_sha1(), "data"), Bytes(value, value + 20));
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
    EXPECT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&word), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(CALG_MD5), word);
    EXPECT_EQ(4u, size);
    size = sizeof(word);
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&word), &size, 0));
    EXPECT_EQ(16u, word);
    size = 0;
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, nullptr, &size, 0));
    EXPECT_EQ(4u, size);
    size = 3;
    SetLastError(0);
    EXPECT_FALSE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&word), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(4u, size);
    SetLastError(0);
    size = sizeof(word);
    EXPECT_FALSE(CryptGetHashParam(h, 3, reinterpret_cast<BYTE*>(&word), &size, 0));
    EXPECT_EQ(0x8009000Au, GetLastError());  // NTE_BAD_TYPE
    // Neither the size query nor a short buffer finishes the hash.
    size = 0;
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
    for (ALG_ID alg : {CALG_SHA1, CALG_SSL3_SHAMD5}) {
        ASSERT_TRUE(CryptCreateHash(prov_, alg, 0, 0, &h));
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
    typedef BOOL(WINAPI * Acquire_)(HCRYPTPROV*, LPSTR, DWORD, ProviderVTable*);
    typedef BOOL(WINAPI * Release)(HCRYPTPROV, DWORD);
    typedef BOOL(WINAPI * Create)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
    typedef BOOL(WINAPI * HashData)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD);
    typedef BOOL(WINAPI * GetHash)(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD);
    typedef BOOL(WINAPI * SetHash)(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD);
    typedef BOOL(WINAPI * Destroy)(HCRYPTPROV, HCRYPTHASH);
    typedef BOOL(WINAPI * Sign)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*);
    typedef BOOL(WINAPI * Verify)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD);
    auto acquire = Q().Proc<Acquire_>("X_CPAcquireContext");
    auto release = Q().Proc<Release>("X_CPReleaseContext");
    auto create = Q().Proc<Create>("X_CPCreateHash");
    auto hashData = Q().Proc<HashData>("X_CPHashData");
    auto getHash = Q().Proc<GetHash>("X_CPGetHashParam");
    auto setHash = Q().Proc<SetHash>("X_CPSetHashParam");
    auto destroy = Q().Proc<Destroy>("X_CPDestroyHash");
    auto sign = Q().Proc<Sign>("X_CPSignHash");
    auto verify = Q().Proc<Verify>("X_CPVerifySignature");
    ASSERT_TRUE(acquire && release && create && hashData && getHash && setHash && destroy && sign && verify);
    ProviderVTable vt = {};
    vt.Version = 3;
    vt.dwProvType = PROV_RSA_FULL;
    vt.pszProvName = const_cast<char*>(kProvName);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, &vt)) << std::hex << GetLastError();
    HCRYPTHASH destroyed = 0;
    ASSERT_TRUE(create(prov, CALG_SHA1, 0, 0, &destroyed));
    ASSERT_TRUE(destroy(prov, destroyed));
    uint32_t forged[32] = {};
    forged[0] = 0x48484344u;  // even the object's tag does not make a handle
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
        EXPECT_FALSE(destroy(prov, h));
        EXPECT_EQ(0x80090002u, GetLastError());
    }
    // A failed creation leaves no handle.
    HCRYPTHASH h = 0x1234;
    EXPECT_FALSE(create(prov, CALG_SHA_256, 0, 0, &h));
    EXPECT_EQ(0u, h);
    h = 0x1234;
    EXPECT_FALSE(create(prov, CALG_SHA1, 0, 1, &h));
    EXPECT_EQ(0x80090009u, GetLastError());
    EXPECT_EQ(0u, h);
    EXPECT_TRUE(release(prov, 0));
}

// ---- The token pulled ----

TEST_F(ProvHash, UnpluggedTokenFailsHashData) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("a"), 1, 0));
    ASSERT_TRUE(Q().Ctl("unplug 0"));
    SetLastError(0);
    EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>("b"), 1, 0));
    EXPECT_EQ(0x80090020u, GetLastError());  // NTE_FAIL
    EXPECT_TRUE(CryptDestroyHash(h));
    CryptReleaseContext(prov_, 0);
    prov_ = 0;
    Tokens(1);
}

}  // namespace
