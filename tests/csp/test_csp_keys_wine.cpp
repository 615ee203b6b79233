// Session keys, key blobs and the ciphers of the II provider through Wine's
// advapi32, on the run's profile-C fixture with the unit "Units" (the PIN
// given as a provider parameter is cached, so private-key steps need no
// dialog). OpenSSL (the mingw libcrypto linked here) and Wine's own RSA
// provider are the oracles; nothing of the provider's code is used to check
// its results.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ii/csp/csp_entry.h"
#include "tests/csp/csp_key_blob_util.h"
#include "tests/csp/csp_log_records.h"
#include "tests/csp/csp_test_util.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using csptest::RegisterProvider;

using csptest::CommandsSince;
using csptest::LastLogLine;
using csptest::Env;

Bytes Rev(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

Bytes Random(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(rand() * 7 + i * 13);
    return b;
}

DWORD Err(BOOL ok) { return ok ? 0 : GetLastError(); }

// The fixture alone on a token of its own; the others come back after.
class FixtureToken {
public:
    bool Set(const std::string& fixture) {
        csptest::UnplugTokens(&unplugged_);
        token_ = atoi(Ctl("add C").c_str());
        return token_ > 0 && Ctl("unplug " + std::to_string(token_)) == "ok" &&
               Ctl("load " + std::to_string(token_) + " " + fixture) == "ok" &&
               Ctl("plug " + std::to_string(token_)) == "ok";
    }
    int Slot() const { return token_; }
    ~FixtureToken() {
        if (token_ > 0) Ctl("unplug " + std::to_string(token_));
        for (int s : unplugged_) Ctl("plug " + std::to_string(s));
    }

private:
    int token_ = 0;
    std::vector<int> unplugged_;
};

// ---- OpenSSL side ----

EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// An RSA public key from a PUBLICKEYBLOB.
EVP_PKEY* RsaFromBlob(const Bytes& blob) {
    uint32_t bits = 0, e = 0;
    memcpy(&bits, blob.data() + 12, 4);
    memcpy(&e, blob.data() + 16, 4);
    Bytes n = Rev(Bytes(blob.begin() + 20, blob.begin() + 20 + bits / 8));
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_new();
    BN_set_word(be, e);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    EVP_PKEY* key = FromParams("RSA", bld, EVP_PKEY_PUBLIC_KEY);
    BN_free(bn);
    BN_free(be);
    return key;
}

// The PUBLICKEYBLOB of an OpenSSL RSA key.
Bytes RsaBlob(EVP_PKEY* key, ALG_ID alg) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    const int len = BN_num_bytes(n);
    Bytes blob(20 + len);
    blob[0] = PUBLICKEYBLOB;
    blob[1] = 2;
    memcpy(&blob[4], &alg, 4);
    memcpy(&blob[8], "RSA1", 4);
    uint32_t bits = static_cast<uint32_t>(len * 8), ev = static_cast<uint32_t>(BN_get_word(e));
    memcpy(&blob[12], &bits, 4);
    memcpy(&blob[16], &ev, 4);
    Bytes nb(len);
    BN_bn2bin(n, nb.data());
    nb = Rev(nb);
    memcpy(&blob[20], nb.data(), len);
    BN_free(n);
    BN_free(e);
    return blob;
}

// SM2 public key from big-endian x || y, and the 140-byte blob of a key.
EVP_PKEY* Sm2FromPoint(const Bytes& xy) {
    Bytes pub(1, 0x04);
    pub.insert(pub.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    return FromParams("SM2", bld, EVP_PKEY_PUBLIC_KEY);
}

Bytes Sm2Point(EVP_PKEY* key) {
    uint8_t pub[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
    return len == 65 ? Bytes(pub + 1, pub + 65) : Bytes();
}

Bytes Sm2Blob(const Bytes& xy, ALG_ID alg) {
    Bytes blob(140, 0);
    blob[0] = PUBLICKEYBLOB;
    blob[1] = 2;
    memcpy(&blob[4], &alg, 4);
    uint32_t bits = 256;
    memcpy(&blob[8], &bits, 4);
    Bytes x = Rev(Bytes(xy.begin(), xy.begin() + 32)), y = Rev(Bytes(xy.begin() + 32, xy.end()));
    memcpy(&blob[12], x.data(), 32);
    memcpy(&blob[76], y.data(), 32);
    return blob;
}

Bytes PkeyEncrypt(EVP_PKEY* key, const Bytes& in, int padding) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    Bytes out;
    if (EVP_PKEY_encrypt_init(ctx) == 1 && (padding < 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1) &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, in.data(), in.size()) == 1) {
        out.resize(len);
        if (EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size()) == 1) out.resize(len);
        else out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

Bytes PkeyDecrypt(EVP_PKEY* key, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    Bytes out;
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &len, in.data(), in.size()) == 1) {
        out.resize(len);
        if (EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()) == 1) out.resize(len);
        else out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// OpenSSL's SM2 ciphertext is DER {INTEGER x, INTEGER y, OCTET STRING
// C3, OCTET STRING C2}; the provider's is C1 (x || y) || C2 || C3.
void DerLen(Bytes& out, size_t n) {
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
}
void DerItem(Bytes& out, uint8_t tag, const Bytes& v) {
    out.push_back(tag);
    DerLen(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}
Bytes DerInt(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i + 1 < n && p[i] == 0) ++i;
    Bytes v(p + i, p + n);
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return v;
}
Bytes Sm2RawToDer(const Bytes& raw) {
    Bytes body;
    DerItem(body, 0x02, DerInt(raw.data(), 32));
    DerItem(body, 0x02, DerInt(raw.data() + 32, 32));
    DerItem(body, 0x04, Bytes(raw.end() - 32, raw.end()));
    DerItem(body, 0x04, Bytes(raw.begin() + 64, raw.end() - 32));
    Bytes out;
    DerItem(out, 0x30, body);
    return out;
}
// Reads one DER item at *at; its content.
Bytes DerRead(const Bytes& d, size_t* at) {
    size_t i = *at + 1, n = d[i++];
    if (n & 0x80) {
        size_t k = n & 0x7F;
        n = 0;
        while (k--) n = (n << 8) | d[i++];
    }
    *at = i + n;
    return Bytes(d.begin() + i, d.begin() + i + n);
}
Bytes Sm2DerToRaw(const Bytes& der) {
    size_t at = 0;
    Bytes seq = DerRead(der, &at);
    at = 0;
    Bytes x = DerRead(seq, &at), y = DerRead(seq, &at), c3 = DerRead(seq, &at), c2 = DerRead(seq, &at);
    auto pad32 = [](Bytes v) {
        while (v.size() > 32) v.erase(v.begin());
        while (v.size() < 32) v.insert(v.begin(), 0);
        return v;
    };
    Bytes raw = pad32(x), yy = pad32(y);
    raw.insert(raw.end(), yy.begin(), yy.end());
    raw.insert(raw.end(), c2.begin(), c2.end());
    raw.insert(raw.end(), c3.begin(), c3.end());
    return raw;
}

// A symmetric cipher run by OpenSSL with PKCS#5 padding (ECB: no IV).
Bytes OpenSslEnc(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int n1 = 0, n2 = 0;
    bool ok = c != nullptr && EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? n1 + n2 : 0);
    return out;
}

// ---- the provider side ----

class KeysWine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveServer() || Env("VTOKEN_FIXTURE_UNITS").empty()) {
            printf("note: needs the server and the Units fixture\n");
            skip_ = true;
            return;
        }
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        ASSERT_TRUE(RegisterProvider());
        ASSERT_TRUE(token_.Set(Env("VTOKEN_FIXTURE_UNITS")));
        ASSERT_TRUE(CryptAcquireContextA(&prov_, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
        ASSERT_TRUE(CryptSetProvParam(prov_, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
        ASSERT_TRUE(CryptAcquireContextA(&verify_, nullptr, VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        ASSERT_TRUE(CryptAcquireContextA(&wine_, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    }
    void TearDown() override {
        if (wine_ != 0) CryptReleaseContext(wine_, 0);
        if (verify_ != 0) CryptReleaseContext(verify_, 0);
        if (prov_ != 0) CryptReleaseContext(prov_, 0);
    }
    Bytes Export(HCRYPTKEY key, HCRYPTKEY wrap, DWORD type) {
        DWORD len = 0;
        if (!CryptExportKey(key, wrap, type, 0, nullptr, &len)) return Bytes();
        Bytes out(len);
        if (!CryptExportKey(key, wrap, type, 0, out.data(), &len)) return Bytes();
        out.resize(len);
        return out;
    }
    // Encrypts data with Final; the ciphertext, or empty.
    static Bytes Encrypt(HCRYPTKEY key, const Bytes& data) {
        Bytes buf(data);
        buf.resize(data.size() + 512);
        DWORD len = static_cast<DWORD>(data.size());
        if (!CryptEncrypt(key, 0, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size()))) return Bytes();
        buf.resize(len);
        return buf;
    }
    static Bytes Decrypt(HCRYPTKEY key, const Bytes& data) {
        Bytes buf(data);
        DWORD len = static_cast<DWORD>(buf.size());
        if (!CryptDecrypt(key, 0, TRUE, 0, buf.data(), &len)) return Bytes();
        buf.resize(len);
        return buf;
    }
    static void SetMode(HCRYPTKEY key, DWORD mode, const Bytes& iv) {
        if (mode != 0) {
            ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
        }
        if (!iv.empty()) {
            ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
        }
    }

    bool skip_ = false;
    FixtureToken token_;
    HCRYPTPROV prov_ = 0, verify_ = 0, wine_ = 0;
};

#define NEED_RUN() \
    if (skip_) return

struct CipherRow {
    ALG_ID alg;
    DWORD mode;  // 0: the key's own (CBC, or none for RC4)
    const char* name;
    DWORD key_bits;
    DWORD block_bits;
};
const CipherRow kCiphers[] = {
    {CALG_DES, 0, "DES-CBC", 64, 64},           {CALG_DES, CRYPT_MODE_ECB, "DES-ECB", 64, 64},
    {CALG_3DES, 0, "DES-EDE3-CBC", 192, 64},    {CALG_3DES, CRYPT_MODE_ECB, "DES-EDE3-ECB", 192, 64},
    {CALG_3DES_112, 0, "DES-EDE-CBC", 128, 64}, {CALG_3DES_112, CRYPT_MODE_ECB, "DES-EDE-ECB", 128, 64},
    {CALG_RC4, 0, "RC4", 128, 0},
};

// Session keys from the OS generator, exported as PLAINTEXTKEYBLOB: the
// provider's ciphertext equals OpenSSL's and Wine's RSA provider's with the
// same key and IV, decrypts back, and has the padded lengths.
TEST_F(KeysWine, SessionCiphersAgreeWithOpenSslAndWine) {
    NEED_RUN();
    const Bytes data = Random(20);
    for (const CipherRow& r : kCiphers) {
        SCOPED_TRACE(r.name);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(prov_, r.alg, CRYPT_EXPORTABLE, &key));
        DWORD v = 0, n = sizeof v;
        ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&v), &n, 0));
        EXPECT_EQ(v, r.key_bits);
        ASSERT_TRUE(CryptGetKeyParam(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&v), &n, 0));
        EXPECT_EQ(v, r.block_bits);
        const bool block = r.block_bits != 0;
        Bytes iv = block && r.mode != CRYPT_MODE_ECB ? Random(8) : Bytes();
        SetMode(key, r.mode, iv);
        Bytes blob = Export(key, 0, PLAINTEXTKEYBLOB);
        ASSERT_EQ(blob.size(), 12 + r.key_bits / 8);
        Bytes raw(blob.begin() + 12, blob.end());

        // Size query: 16 bytes with Final ask for 24; 20 bytes give 24.
        DWORD len = 16;
        ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, nullptr, &len, 0));
        EXPECT_EQ(len, block ? 24u : 16u);
        Bytes ours = Encrypt(key, data);
        EXPECT_EQ(ours.size(), block ? 24u : 20u);

        // OpenSSL: single DES as three-key DES with the key thrice.
        Bytes okey = raw;
        std::string name = r.name;
        if (r.alg == CALG_DES) {
            okey.insert(okey.end(), raw.begin(), raw.end());
            okey.insert(okey.end(), raw.begin(), raw.end());
            name = r.mode == CRYPT_MODE_ECB ? "DES-EDE3-ECB" : "DES-EDE3-CBC";
        }
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(ours, OpenSslEnc(c, okey, iv, data));
        EVP_CIPHER_free(c);

        // Wine's RSA provider with the same blob, mode and IV.
        HCRYPTKEY wk = 0;
        ASSERT_TRUE(CryptImportKey(wine_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &wk));
        SetMode(wk, r.mode, iv);
        EXPECT_EQ(ours, Encrypt(wk, data));
        CryptDestroyKey(wk);

        // Back again, also split over two calls.
        EXPECT_EQ(Decrypt(key, ours), data);
        if (block) {
            Bytes part(ours.begin(), ours.begin() + 16), rest(ours.begin() + 16, ours.end());
            DWORD l1 = 16, l2 = static_cast<DWORD>(rest.size());
            ASSERT_TRUE(CryptDecrypt(key, 0, FALSE, 0, part.data(), &l1));
            ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, rest.data(), &l2));
            part.resize(l1);
            part.insert(part.end(), rest.begin(), rest.begin() + l2);
            EXPECT_EQ(part, data);
        }
        CryptDestroyKey(key);
    }
}

// CryptDeriveKey from the same SHA-1 hash gives the key Wine's provider
// derives (same ciphertext), for lengths within and beyond the hash value.
TEST_F(KeysWine, DerivedKeysAgreeWithWine) {
    NEED_RUN();
    const Bytes secret = {'a', ' ', 'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    const Bytes data = Random(32);
    for (const CipherRow& r : kCiphers) {
        if (r.mode != 0) continue;
        SCOPED_TRACE(r.name);
        HCRYPTHASH h1 = 0, h2 = 0;
        ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h1));
        ASSERT_TRUE(CryptHashData(h1, secret.data(), static_cast<DWORD>(secret.size()), 0));
        ASSERT_TRUE(CryptCreateHash(wine_, CALG_SHA1, 0, 0, &h2));
        ASSERT_TRUE(CryptHashData(h2, secret.data(), static_cast<DWORD>(secret.size()), 0));
        HCRYPTKEY k1 = 0, k2 = 0;
        ASSERT_TRUE(CryptDeriveKey(prov_, r.alg, h1, 0, &k1));
        ASSERT_TRUE(CryptDeriveKey(wine_, r.alg, h2, 0, &k2));
        Bytes c1 = Encrypt(k1, data);
        EXPECT_FALSE(c1.empty());
        EXPECT_EQ(c1, Encrypt(k2, data));
        // The key derived here cannot leave in clear.
        DWORD len = 0;
        EXPECT_EQ(Err(CryptExportKey(k1, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len)),
                  static_cast<DWORD>(NTE_BAD_KEY_STATE));
        CryptDestroyKey(k1);
        CryptDestroyKey(k2);
        CryptDestroyHash(h1);
        CryptDestroyHash(h2);
    }
}

// CryptHashSessionKey hashes the key bytes as they are stored (as the
// PLAINTEXTKEYBLOB shows them), whatever the flags say: the value is
// OpenSSL's digest of those bytes. Wine's provider, which reverses them
// unless asked for CRYPT_LITTLE_ENDIAN, agrees in that form. A pair key is
// refused.
TEST_F(KeysWine, HashSessionKeyHashesTheStoredBytes) {
    NEED_RUN();
    for (ALG_ID alg : {ALG_ID(CALG_DES), ALG_ID(CALG_3DES), ALG_ID(CALG_RC4)}) {
        SCOPED_TRACE(alg);
        HCRYPTKEY key = 0, wk = 0;
        ASSERT_TRUE(CryptGenKey(prov_, alg, CRYPT_EXPORTABLE, &key));
        Bytes blob = Export(key, 0, PLAINTEXTKEYBLOB);
        ASSERT_GT(blob.size(), 12u);
        const Bytes raw(blob.begin() + 12, blob.end());
        ASSERT_TRUE(CryptImportKey(wine_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &wk));
        struct Digest {
            ALG_ID alg;
            const EVP_MD* md;
        } digests[] = {{CALG_SHA1, EVP_sha1()}, {CALG_MD5, EVP_md5()}};
        for (const Digest& d : digests) {
            Bytes want(EVP_MAX_MD_SIZE);
            unsigned n = 0;
            ASSERT_EQ(1, EVP_Digest(raw.data(), raw.size(), want.data(), &n, d.md, nullptr));
            want.resize(n);
            for (DWORD flags : {DWORD(0), DWORD(CRYPT_LITTLE_ENDIAN), DWORD(0xFFFFFFFF)}) {
                SCOPED_TRACE(flags);
                HCRYPTHASH h = 0;
                ASSERT_TRUE(CryptCreateHash(prov_, d.alg, 0, 0, &h));
                EXPECT_TRUE(CryptHashSessionKey(h, key, flags)) << std::hex << GetLastError();
                Bytes got(n);
                DWORD len = n;
                EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, got.data(), &len, 0));
                EXPECT_EQ(got, want);
                CryptDestroyHash(h);
                if (flags != CRYPT_LITTLE_ENDIAN) continue;
                HCRYPTHASH w = 0;
                ASSERT_TRUE(CryptCreateHash(wine_, d.alg, 0, 0, &w));
                ASSERT_TRUE(CryptHashSessionKey(w, wk, flags));
                Bytes wine(n);
                len = n;
                ASSERT_TRUE(CryptGetHashParam(w, HP_HASHVAL, wine.data(), &len, 0));
                EXPECT_EQ(wine, want);
                CryptDestroyHash(w);
            }
        }
        CryptDestroyKey(wk);
        CryptDestroyKey(key);
    }
    HCRYPTKEY pair = 0;
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptGetUserKey(prov_, AT_SIGNATURE, &pair));
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h));
    EXPECT_EQ(Err(CryptHashSessionKey(h, pair, 0)), static_cast<DWORD>(NTE_BAD_KEY));
    CryptDestroyHash(h);
    CryptDestroyKey(pair);
}

// A session key's bytes come from the card's random numbers (GET
// CHALLENGE, 8 bytes each): a DES key's 64 bits take one, a three-key
// 3DES key three. A verification context on the token takes them from the
// card too; one without a token has none to give (NTE_FAIL).
TEST_F(KeysWine, SessionKeysTakeTheCardsRandomNumbers) {
    NEED_RUN();
    struct Row {
        const char* what;
        bool verify;
        ALG_ID alg;
        DWORD flags;
        DWORD bits;
        int challenges;
    } rows[] = {
        {"DES", false, CALG_DES, 0, 64, 1},
        {"two-key 3DES", false, CALG_3DES_112, 0, 128, 2},
        {"3DES", false, CALG_3DES, 0, 192, 3},
        {"RC4", false, CALG_RC4, 0, 128, 2},
        {"RC4 of 40 bits", false, CALG_RC4, 0x00280000, 40, 1},
        {"SSF33", false, CALG_SSF33, 0, 128, 2},
        {"DES, verification context", true, CALG_DES, 0, 64, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string mark = LastLogLine();
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(r.verify ? verify_ : prov_, r.alg, r.flags, &key)) << std::hex << GetLastError();
        EXPECT_EQ(r.challenges, CommandsSince(mark, token_.Slot(), "84"));
        DWORD bits = 0, n = sizeof bits;
        EXPECT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0));
        EXPECT_EQ(r.bits, bits);
        CryptDestroyKey(key);
    }
    // No token at all: the context lies in the no-token entry (once the
    // provider has seen the token go, the probe of a token no longer
    // there failing until then).
    ASSERT_EQ(Ctl("unplug " + std::to_string(token_.Slot())), "ok");
    HCRYPTPROV none = 0;
    for (int i = 0; i < 50 && none == 0; ++i) {
        if (!CryptAcquireContextA(&none, nullptr, VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
            Sleep(100);
        }
    }
    ASSERT_NE(none, 0u);
    HCRYPTKEY key = 0;
    EXPECT_EQ(Err(CryptGenKey(none, CALG_DES, 0, &key)), static_cast<DWORD>(NTE_FAIL));
    CryptReleaseContext(none, 0);
}

// OpenSSL wraps a 3DES key under the token's exchange key; the SIMPLEBLOB
// unwraps on the card and decrypts OpenSSL's ciphertext with KP_IV. Broken
// padding and a wrong length give NTE_BAD_DATA. A key exported under the
// token's key comes back; one exported under an imported OpenSSL key is
// unwrapped by OpenSSL.
TEST_F(KeysWine, WrappedKeysTravelBothWays) {
    NEED_RUN();
    HCRYPTKEY exch = 0;
    ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &exch));
    Bytes pub = Export(exch, 0, PUBLICKEYBLOB);
    ASSERT_EQ(pub.size(), 20u + 256u);
    EVP_PKEY* token_pub = RsaFromBlob(pub);
    ASSERT_NE(token_pub, nullptr);

    const Bytes key3 = Random(24), iv = Random(8), data = Random(40);
    auto simple = [&](const Bytes& wrapped_be) {
        Bytes blob = {SIMPLEBLOB, 2, 0, 0};
        ALG_ID a = CALG_3DES, w = CALG_RSA_KEYX;
        blob.insert(blob.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
        blob.insert(blob.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4);
        Bytes le = Rev(wrapped_be);
        blob.insert(blob.end(), le.begin(), le.end());
        return blob;
    };
    Bytes blob = simple(PkeyEncrypt(token_pub, key3, RSA_PKCS1_PADDING));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), exch, 0, &k));
    SetMode(k, 0, iv);
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    EXPECT_EQ(Decrypt(k, OpenSslEnc(c, key3, iv, data)), data);
    EVP_CIPHER_free(c);
    CryptDestroyKey(k);

    // A block without type-2 padding, and a blob one byte short.
    Bytes bad(256, 0x5A);
    bad[0] = 0;
    bad[1] = 1;
    Bytes bad_blob = simple(PkeyEncrypt(token_pub, bad, RSA_NO_PADDING));
    EXPECT_EQ(Err(CryptImportKey(prov_, bad_blob.data(), static_cast<DWORD>(bad_blob.size()), exch, 0, &k)),
              static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(Err(CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size() - 1), exch, 0, &k)),
              static_cast<DWORD>(NTE_BAD_DATA));

    // Export under the token's own key and back.
    HCRYPTKEY s = 0;
    ASSERT_TRUE(CryptGenKey(prov_, CALG_3DES, CRYPT_EXPORTABLE, &s));
    Bytes out = Export(s, exch, SIMPLEBLOB);
    ASSERT_EQ(out.size(), 12u + 256u);
    ASSERT_TRUE(CryptImportKey(prov_, out.data(), static_cast<DWORD>(out.size()), exch, 0, &k));
    EXPECT_EQ(Decrypt(k, Encrypt(s, data)), data);
    CryptDestroyKey(k);

    // Export under an imported OpenSSL key, in a verification context too.
    EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    ASSERT_NE(mine, nullptr);
    Bytes mine_blob = RsaBlob(mine, CALG_RSA_KEYX);
    Bytes plain = Export(s, 0, PLAINTEXTKEYBLOB);
    HCRYPTKEY imp = 0;
    ASSERT_TRUE(CryptImportKey(prov_, mine_blob.data(), static_cast<DWORD>(mine_blob.size()), 0, 0, &imp));
    Bytes wrapped = Export(s, imp, SIMPLEBLOB);
    ASSERT_EQ(wrapped.size(), 12u + 128u);
    EXPECT_EQ(PkeyDecrypt(mine, Rev(Bytes(wrapped.begin() + 12, wrapped.end()))), Bytes(plain.begin() + 12, plain.end()));
    CryptDestroyKey(imp);

    HCRYPTKEY vs = 0;
    ASSERT_TRUE(CryptImportKey(verify_, plain.data(), static_cast<DWORD>(plain.size()), 0, CRYPT_EXPORTABLE, &vs));
    ASSERT_TRUE(CryptImportKey(verify_, mine_blob.data(), static_cast<DWORD>(mine_blob.size()), 0, 0, &imp));
    wrapped = Export(vs, imp, SIMPLEBLOB);
    ASSERT_EQ(wrapped.size(), 12u + 128u);
    EXPECT_EQ(PkeyDecrypt(mine, Rev(Bytes(wrapped.begin() + 12, wrapped.end()))), Bytes(plain.begin() + 12, plain.end()));
    CryptDestroyKey(imp);
    CryptDestroyKey(vs);

    CryptDestroyKey(s);
    CryptDestroyKey(exch);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(token_pub);
}

// Public-key operations: encryption with imported RSA and SM2 keys is
// decrypted by OpenSSL; OpenSSL's ciphertexts for the token's keys decrypt
// through CryptDecrypt; OpenSSL's signatures verify with imported keys in a
// verification context and altered ones do not.
TEST_F(KeysWine, PublicKeyOperationsAgreeWithOpenSsl) {
    NEED_RUN();
    const Bytes msg = Random(37);
    // Encryption with an imported RSA key.
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    Bytes rsa_blob = RsaBlob(rsa, CALG_RSA_KEYX);
    HCRYPTKEY imp = 0;
    ASSERT_TRUE(CryptImportKey(verify_, rsa_blob.data(), static_cast<DWORD>(rsa_blob.size()), 0, 0, &imp));
    Bytes c = Encrypt(imp, msg);
    ASSERT_EQ(c.size(), 128u);
    EXPECT_EQ(PkeyDecrypt(rsa, Rev(c)), msg);
    DWORD clen = static_cast<DWORD>(c.size());
    EXPECT_EQ(Err(CryptDecrypt(imp, 0, TRUE, 0, c.data(), &clen)), static_cast<DWORD>(NTE_BAD_KEY));
    // Its signatures, with SHA-1.
    for (bool alter : {false, true}) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t sl = 128;
        Bytes sig(128);
        ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, rsa), 1);
        ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sl, msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(md);
        if (alter) sig[5] ^= 1;
        Bytes le = Rev(sig);
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(verify_, CALG_SHA1, 0, 0, &h));
        ASSERT_TRUE(CryptHashData(h, msg.data(), static_cast<DWORD>(msg.size()), 0));
        // An altered signature no longer has its padding.
        EXPECT_EQ(Err(CryptVerifySignatureA(h, le.data(), 128, imp, nullptr, 0)),
                  alter ? static_cast<DWORD>(NTE_BAD_DATA) : 0u);
        CryptDestroyHash(h);
        // A sound signature of other data.
        ASSERT_TRUE(CryptCreateHash(verify_, CALG_SHA1, 0, 0, &h));
        ASSERT_TRUE(CryptHashData(h, msg.data(), static_cast<DWORD>(msg.size() - 1), 0));
        if (!alter) {
            EXPECT_EQ(Err(CryptVerifySignatureA(h, le.data(), 128, imp, nullptr, 0)),
                      static_cast<DWORD>(NTE_BAD_SIGNATURE));
        }
        CryptDestroyHash(h);
    }
    CryptDestroyKey(imp);
    EVP_PKEY_free(rsa);

    // SM2: encryption with an imported key, and a signature of a value.
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(sm2, nullptr);
    Bytes sm2_blob = Sm2Blob(Sm2Point(sm2), CALG_SM2_KEYX);
    ASSERT_TRUE(CryptImportKey(verify_, sm2_blob.data(), 140, 0, 0, &imp));
    EXPECT_EQ(Export(imp, 0, PUBLICKEYBLOB), sm2_blob);
    c = Encrypt(imp, msg);
    ASSERT_EQ(c.size(), msg.size() + 96);
    EXPECT_EQ(PkeyDecrypt(sm2, Sm2RawToDer(c)), msg);
    const Bytes e = Random(32);
    for (bool alter : {false, true}) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(sm2, nullptr);
        Bytes der(80);
        size_t dl = der.size();
        ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_sign(ctx, der.data(), &dl, e.data(), e.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        der.resize(dl);
        size_t at = 0;
        Bytes seq = DerRead(der, &at);
        at = 0;
        Bytes r = DerRead(seq, &at), s = DerRead(seq, &at);
        while (r.size() > 32) r.erase(r.begin());
        while (r.size() < 32) r.insert(r.begin(), 0);
        while (s.size() > 32) s.erase(s.begin());
        while (s.size() < 32) s.insert(s.begin(), 0);
        Bytes sig = Rev(r);
        Bytes rs = Rev(s);
        sig.insert(sig.end(), rs.begin(), rs.end());
        if (alter) sig[40] ^= 1;
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(verify_, CALG_SM3, 0, 0, &h));
        ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, e.data(), 0));
        EXPECT_EQ(Err(CryptVerifySignatureA(h, sig.data(), 64, imp, nullptr, 0)),
                  alter ? static_cast<DWORD>(NTE_BAD_SIGNATURE) : 0u);
        EXPECT_EQ(Err(CryptVerifySignatureA(h, sig.data(), 63, imp, nullptr, 0)),
                  static_cast<DWORD>(NTE_BAD_SIGNATURE));
        CryptDestroyHash(h);
    }
    CryptDestroyKey(imp);
    EVP_PKEY_free(sm2);

    // The token's RSA exchange key decrypts OpenSSL's ciphertext; other
    // lengths give NTE_BAD_LEN.
    HCRYPTKEY exch = 0;
    ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &exch));
    EVP_PKEY* token_pub = RsaFromBlob(Export(exch, 0, PUBLICKEYBLOB));
    Bytes ct = Rev(PkeyEncrypt(token_pub, msg, RSA_PKCS1_PADDING));
    ASSERT_EQ(ct.size(), 256u);
    EXPECT_EQ(Decrypt(exch, ct), msg);
    for (size_t n : {size_t(255), size_t(257)}) {
        Bytes b(ct);
        b.resize(n);
        DWORD len = static_cast<DWORD>(n);
        EXPECT_EQ(Err(CryptDecrypt(exch, 0, TRUE, 0, b.data(), &len)), static_cast<DWORD>(NTE_BAD_LEN)) << n;
    }
    // Encryption with the token's public key, and the pair's own check.
    Bytes back = Encrypt(exch, msg);
    ASSERT_EQ(back.size(), 256u);
    EXPECT_EQ(Decrypt(exch, back), msg);
    EVP_PKEY_free(token_pub);
    CryptDestroyKey(exch);

    // The token's SM2 key decrypts OpenSSL's C1 || C2 || C3.
    HCRYPTPROV sm2prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&sm2prov, "VT-SM2", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
    HCRYPTKEY sk = 0;
    ASSERT_TRUE(CryptGetUserKey(sm2prov, AT_SIGNATURE, &sk));
    Bytes sblob = Export(sk, 0, PUBLICKEYBLOB);
    ASSERT_EQ(sblob.size(), 140u);
    Bytes xy = Rev(Bytes(sblob.begin() + 12, sblob.begin() + 44));
    Bytes y = Rev(Bytes(sblob.begin() + 76, sblob.begin() + 108));
    xy.insert(xy.end(), y.begin(), y.end());
    EVP_PKEY* card_sm2 = Sm2FromPoint(xy);
    ASSERT_NE(card_sm2, nullptr);
    Bytes sct = Sm2DerToRaw(PkeyEncrypt(card_sm2, msg, -1));
    ASSERT_EQ(sct.size(), msg.size() + 96);
    EXPECT_EQ(Decrypt(sk, sct), msg);
    Bytes shortc(sct.begin(), sct.begin() + 96);
    DWORD sl = 96;
    EXPECT_EQ(Err(CryptDecrypt(sk, 0, TRUE, 0, shortc.data(), &sl)), static_cast<DWORD>(NTE_BAD_LEN));
    EVP_PKEY_free(card_sm2);
    CryptDestroyKey(sk);
    CryptReleaseContext(sm2prov, 0);
}

// Bad input gets its listed code.
TEST_F(KeysWine, BadInputGetsItsCode) {
    NEED_RUN();
    auto blob = [](uint8_t type, uint8_t ver, ALG_ID alg, std::initializer_list<uint8_t> tail) {
        Bytes b = {type, ver, 0, 0};
        b.insert(b.end(), reinterpret_cast<uint8_t*>(&alg), reinterpret_cast<uint8_t*>(&alg) + 4);
        b.insert(b.end(), tail);
        return b;
    };
    Bytes rsa_short = blob(PUBLICKEYBLOB, 2, CALG_RSA_KEYX, {'R', 'S', 'A', '1', 0, 4, 0, 0, 1, 0, 1, 0});
    Bytes sm2_short = Sm2Blob(Bytes(64, 1), CALG_SM2_KEYX);
    sm2_short.pop_back();
    struct Row {
        const char* what;
        Bytes b;
        DWORD code;
    } rows[] = {
        {"7 bytes", Bytes(7, 2), static_cast<DWORD>(NTE_BAD_DATA)},
        {"version 3", blob(PLAINTEXTKEYBLOB, 3, CALG_DES, {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
         static_cast<DWORD>(NTE_BAD_VER)},
        {"type 9", blob(9, 2, CALG_DES, {8, 0, 0, 0}), static_cast<DWORD>(NTE_BAD_TYPE)},
        {"plain key short", blob(PLAINTEXTKEYBLOB, 2, CALG_DES, {8, 0, 0, 0, 1, 2, 3}),
         static_cast<DWORD>(NTE_BAD_DATA)},
        {"plain DES of 7", blob(PLAINTEXTKEYBLOB, 2, CALG_DES, {7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}),
         static_cast<DWORD>(NTE_BAD_DATA)},
        {"plain RC4 of 4", blob(PLAINTEXTKEYBLOB, 2, CALG_RC4, {4, 0, 0, 0, 1, 2, 3, 4}),
         static_cast<DWORD>(NTE_BAD_DATA)},
        {"plain unknown", blob(PLAINTEXTKEYBLOB, 2, 0x6602, {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
         static_cast<DWORD>(NTE_BAD_ALGID)},
        {"RSA bitlen beyond", rsa_short, static_cast<DWORD>(NTE_BAD_DATA)},
        {"SM2 139", sm2_short, static_cast<DWORD>(NTE_BAD_DATA)},
        {"SM2 off the curve", Sm2Blob(Bytes(64, 1), CALG_SM2_KEYX), static_cast<DWORD>(NTE_BAD_DATA)},
        {"simple short", blob(SIMPLEBLOB, 2, CALG_3DES, {0, 0xA4, 0, 0}), static_cast<DWORD>(NTE_BAD_DATA)},
    };
    for (const Row& r : rows) {
        HCRYPTKEY k = 0;
        EXPECT_EQ(Err(CryptImportKey(verify_, r.b.data(), static_cast<DWORD>(r.b.size()), 0, 0, &k)), r.code)
            << r.what;
    }
    // A key made without CRYPT_EXPORTABLE stays inside.
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(verify_, CALG_3DES, 0, &key));
    DWORD len = 0, perm = CRYPT_EXPORT;
    EXPECT_EQ(Err(CryptExportKey(key, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len)), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EXPECT_EQ(Err(CryptSetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perm), 0)),
              static_cast<DWORD>(NTE_BAD_FLAGS));
    DWORD mode = 99;
    EXPECT_EQ(Err(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0)), static_cast<DWORD>(NTE_FAIL));
    // CFB is kept but not run: never a wrong ciphertext.
    mode = CRYPT_MODE_CFB;
    ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0));
    DWORD v = 0, n = sizeof v;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&v), &n, 0));
    EXPECT_EQ(v, 8u);
    Bytes d = Random(16);
    d.resize(64);
    len = 16;
    EXPECT_EQ(Err(CryptEncrypt(key, 0, TRUE, 0, d.data(), &len, 64)), static_cast<DWORD>(NTE_BAD_ALGID));
    // A bad final block on decryption.
    HCRYPTKEY k2 = 0;
    ASSERT_TRUE(CryptGenKey(verify_, CALG_DES, 0, &k2));
    Bytes junk = Random(16);
    len = 12;
    EXPECT_EQ(Err(CryptDecrypt(k2, 0, TRUE, 0, junk.data(), &len)), static_cast<DWORD>(NTE_BAD_DATA));
    ASSERT_TRUE(CryptDestroyKey(k2));
    ASSERT_TRUE(CryptDestroyKey(key));
    // A session key of an algorithm the provider does not have.
    EXPECT_EQ(Err(CryptGenKey(verify_, 0x6602, 0, &key)), static_cast<DWORD>(NTE_BAD_ALGID));
    EXPECT_EQ(Err(CryptGenKey(verify_, CALG_DES, 0x00280000, &key)), static_cast<DWORD>(NTE_BAD_FLAGS));
}

// The token's own block ciphers run on the card: the 128-bit ones round
// trip in both modes (no public oracle); the card refuses the 256-bit key,
// which then gives an error and never a ciphertext.
TEST_F(KeysWine, CardCiphersRoundTrip) {
    NEED_RUN();
    const Bytes data = Random(37);
    for (ALG_ID alg : {ALG_ID(CALG_SSF33), ALG_ID(CALG_SSF33_ALIAS)}) {
        for (DWORD mode : {DWORD(CRYPT_MODE_CBC), DWORD(CRYPT_MODE_ECB)}) {
            SCOPED_TRACE(std::to_string(alg) + " mode " + std::to_string(mode));
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGenKey(prov_, alg, 0, &key));
            SetMode(key, mode, mode == CRYPT_MODE_CBC ? Random(16) : Bytes());
            Bytes c = Encrypt(key, data);
            ASSERT_EQ(c.size(), 48u);
            EXPECT_NE(Bytes(c.begin(), c.begin() + 16), Bytes(data.begin(), data.begin() + 16));
            EXPECT_EQ(Decrypt(key, c), data);
            CryptDestroyKey(key);
        }
    }
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov_, CALG_SM4, 0, &key));
    Bytes buf(data);
    buf.resize(64);
    DWORD len = static_cast<DWORD>(data.size());
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, buf.data(), &len, 64));
    printf("note: the card answers the 256-bit key with 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    CryptDestroyKey(key);
}

template <typename F>
F Entry(HMODULE lib, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

// Through the library's own exports (advapi32 would stop a stale handle of
// its own before the provider sees it): a destroyed key, a neighbour of a
// live one and a key of another entry are refused with the key codes, and
// the live key still works.
TEST(KeysWineExports, StaleAndForeignKeyHandlesAreRefused) {
    HMODULE lib = LoadLibraryA((csptest::BinDir() + csptest::kShimName).c_str());
    ASSERT_NE(lib, nullptr);
    using Acquire = BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, DWORD, CspVTableProvStruc*);
    using Release = BOOL(WINAPI*)(HCRYPTPROV, DWORD);
    using GenKey = BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*);
    using DestroyKey = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY);
    using Encrypt = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD);
    using Export = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*);
    using SetParam = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD);
    using Import = BOOL(WINAPI*)(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*);
    auto acquire = Entry<Acquire>(lib, "CPAcquireContext");
    auto release = Entry<Release>(lib, "CPReleaseContext");
    auto gen = Entry<GenKey>(lib, "CPGenKey");
    auto destroy = Entry<DestroyKey>(lib, "CPDestroyKey");
    auto encrypt = Entry<Encrypt>(lib, "CPEncrypt");
    auto export_key = Entry<Export>(lib, "CPExportKey");
    auto set = Entry<SetParam>(lib, "CPSetKeyParam");
    auto import = Entry<Import>(lib, "CPImportKey");
    ASSERT_TRUE(acquire && release && gen && destroy && encrypt && export_key && set && import);
    char name[] = VANTREL_PROV_NAME;
    CspVTableProvStruc vt = {};
    vt.Version = 3;
    vt.dwProvType = PROV_RSA_FULL;
    vt.pszProvName = name;
    HCRYPTPROV h = 0;
    ASSERT_TRUE(acquire(&h, nullptr, CRYPT_VERIFYCONTEXT, &vt));
    HCRYPTKEY live = 0, gone = 0;
    ASSERT_TRUE(gen(h, CALG_3DES, 0, &live));
    ASSERT_TRUE(gen(h, CALG_DES, 0, &gone));
    ASSERT_TRUE(destroy(h, gone));
    const HCRYPTKEY bad[] = {gone, live + 1, live + 0x01000000, live ^ 0xFF000000, 0};
    BYTE buf[64] = {};
    for (HCRYPTKEY k : bad) {
        DWORD len = 8;
        EXPECT_FALSE(encrypt(h, k, 0, TRUE, 0, buf, &len, sizeof buf));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY)) << k;
        DWORD mode = CRYPT_MODE_ECB;
        EXPECT_FALSE(set(h, k, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY)) << k;
        EXPECT_FALSE(destroy(h, k));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY)) << k;
        // A SIMPLEBLOB's unwrapping key that is not there.
        BYTE simple[12 + 128] = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
        HCRYPTKEY out = 0;
        EXPECT_FALSE(import(h, simple, sizeof simple, k, 0, &out));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY)) << k;
    }
    DWORD len = 0;
    EXPECT_FALSE(export_key(h, gone, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL));
    len = 20;
    EXPECT_TRUE(encrypt(h, live, 0, TRUE, 0, buf, &len, sizeof buf));
    EXPECT_EQ(len, 24u);
    EXPECT_TRUE(destroy(h, live));
    EXPECT_TRUE(release(h, 0));
    FreeLibrary(lib);
}

// Mutated blobs of every type through CryptImportKey in a verification
// context: each gets a key or one of the listed codes, never a crash.
TEST_F(KeysWine, MutatedBlobsGetOnlyListedCodes) {
    NEED_RUN();
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(rsa, nullptr);
    ASSERT_NE(sm2, nullptr);
    std::vector<Bytes> seeds = {RsaBlob(rsa, CALG_RSA_KEYX), RsaBlob(rsa, CALG_RSA_SIGN),
                                Sm2Blob(Sm2Point(sm2), CALG_SM2_SIGN)};
    for (ALG_ID alg : {CALG_DES, CALG_3DES, CALG_3DES_112, CALG_RC4}) {
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptGenKey(verify_, alg, CRYPT_EXPORTABLE, &k));
        seeds.push_back(Export(k, 0, PLAINTEXTKEYBLOB));
        CryptDestroyKey(k);
    }
    Bytes simple = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
    Bytes body = Random(128);
    simple.insert(simple.end(), body.begin(), body.end());
    seeds.push_back(simple);
    const std::set<DWORD> listed = {
        static_cast<DWORD>(NTE_BAD_DATA), static_cast<DWORD>(NTE_BAD_VER),   static_cast<DWORD>(NTE_BAD_TYPE),
        static_cast<DWORD>(NTE_BAD_ALGID), static_cast<DWORD>(NTE_BAD_KEY),  static_cast<DWORD>(NTE_PERM),
        static_cast<DWORD>(NTE_FAIL),     static_cast<DWORD>(ERROR_INVALID_PARAMETER)};
    srand(1234);
    int imported = 0;
    for (int i = 0; i < 3000; ++i) {
        Bytes b = seeds[i % seeds.size()];
        switch (rand() % 4) {
            case 0:  // a few changed bytes
                for (int n = 1 + rand() % 3; n > 0; --n) b[rand() % b.size()] ^= static_cast<uint8_t>(1 + rand() % 255);
                break;
            case 1:  // cut short
                b.resize(rand() % b.size());
                break;
            case 2:  // longer
                b.resize(b.size() + 1 + rand() % 40, static_cast<uint8_t>(rand()));
                break;
            default:  // a changed header field
                b[rand() % 8] = static_cast<uint8_t>(rand());
                break;
        }
        if (b.empty()) b.push_back(0);
        HCRYPTKEY k = 0;
        if (CryptImportKey(verify_, b.data(), static_cast<DWORD>(b.size()), 0, 0, &k)) {
            ++imported;
            CryptDestroyKey(k);
            continue;
        }
        DWORD err = GetLastError();
        EXPECT_EQ(listed.count(err), 1u) << std::hex << err << " at " << std::dec << i;
    }
    printf("note: %d of 3000 mutated blobs still imported\n", imported);
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(sm2);
}

// The canary: a distinctive PIN, a PLAINTEXTKEYBLOB key, an OpenSSL RSA
// key imported onto the card as a PRIVATEKEYBLOB and deciphered data go
// through the provider while our log server receives every trace record;
// none of them appears there, as text, as hex or raw, in either byte order.
TEST(KeysWineCanary, NoSecretReachesTheLog) {
    if (!HaveServer() || Env("VTOKEN_FIXTURE_UNITS").empty()) {
        printf("note: needs the server and the Units fixture\n");
        return;
    }
    csptest::LogWitness log;
    ASSERT_TRUE(log.Start("keys_canary")) << "log server did not start";
    ASSERT_TRUE(RegisterProvider());
    FixtureToken token;
    ASSERT_TRUE(token.Set(Env("VTOKEN_FIXTURE_UNITS")));
    const std::string pin = "73915286";
    ASSERT_EQ(Ctl("pin " + std::to_string(token.Slot()) + " 1 " + pin + " changed"), "ok");
    const Bytes key = {0xC4, 0x7A, 0x11, 0x5E, 0x93, 0x0B, 0xD2, 0x68, 0x3F, 0xA5, 0x17, 0xE9,
                       0x44, 0x8C, 0x26, 0xB1, 0x7D, 0x50, 0xEE, 0x09, 0x62, 0xCB, 0x35, 0x9F};
    const std::string secret_text = "canary-plaintext-5417-quartz";
    const Bytes secret(secret_text.begin(), secret_text.end());
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
    // The acquire's few records arrive by themselves, the provider quiet.
    ASSERT_TRUE(log.WaitFor("X_CPAcquireContext", 10000)) << "the provider's records do not arrive";
    ASSERT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0));
    Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 24, 0, 0, 0};
    blob.insert(blob.end(), key.begin(), key.end());
    HCRYPTKEY k = 0, exch = 0;
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
    Bytes buf(secret);
    buf.resize(64);
    DWORD len = static_cast<DWORD>(secret.size());
    ASSERT_TRUE(CryptEncrypt(k, 0, TRUE, 0, buf.data(), &len, 64));
    ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, buf.data(), &len));
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &exch));
    DWORD pub_len = 0;
    ASSERT_TRUE(CryptExportKey(exch, 0, PUBLICKEYBLOB, 0, nullptr, &pub_len));
    Bytes pub(pub_len);
    ASSERT_TRUE(CryptExportKey(exch, 0, PUBLICKEYBLOB, 0, pub.data(), &pub_len));
    EVP_PKEY* token_pub = RsaFromBlob(pub);
    Bytes ct = Rev(PkeyEncrypt(token_pub, secret, RSA_PKCS1_PADDING));
    EVP_PKEY_free(token_pub);
    len = static_cast<DWORD>(ct.size());
    ASSERT_TRUE(CryptDecrypt(exch, 0, TRUE, 0, ct.data(), &len));
    EXPECT_EQ(Bytes(ct.begin(), ct.begin() + len), secret);
    CryptDestroyKey(exch);
    CryptDestroyKey(k);
    // A private key onto the card, in a key set of its own (the fixture's
    // pairs have certificates and are not replaced), deleted after.
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    ASSERT_NE(rsa, nullptr);
    Bytes priv = csptest::PrivateBlob(rsa, 1024);
    HCRYPTPROV imp = 0;
    ASSERT_TRUE(CryptAcquireContextA(&imp, "KC-Canary", VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    EXPECT_TRUE(CryptImportKey(imp, priv.data(), static_cast<DWORD>(priv.size()), 0, 0, &k)) << std::hex
                                                                                              << GetLastError();
    CryptDestroyKey(k);
    CryptReleaseContext(imp, 0);
    HCRYPTPROV gone = 0;
    EXPECT_TRUE(CryptAcquireContextA(&gone, "KC-Canary", VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
        << std::hex << GetLastError();
    ASSERT_TRUE(log.MarkAndWait(prov, 30000));
    CryptReleaseContext(prov, 0);
    log.Stop();
    const std::string text = log.Text();
    EXPECT_NE(text.find("X_CPDecrypt"), std::string::npos);
    EXPECT_NE(text.find("X_CPImportKey"), std::string::npos);
    std::vector<std::string> needles = csptest::PinForms(pin);
    for (const Bytes& value : {key, secret}) {
        for (const std::string& f : csptest::SecretForms(value)) needles.push_back(f);
    }
    needles.push_back(secret_text);
    for (const csptest::RsaPart& part : csptest::RsaSecretPartsOfBlob(1024)) {
        for (const std::string& f : csptest::SecretForms(csptest::RsaPartLe(rsa, part.name, part.len))) {
            needles.push_back(f);
        }
    }
    EXPECT_EQ(csptest::Found(text, needles), "");
    EVP_PKEY_free(rsa);
}

BOOL CALLBACK CountOwnWindow(HWND w, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId() && IsWindowVisible(w)) ++*reinterpret_cast<int*>(lp);
    return TRUE;
}

// Visible top-level windows of this process.
int OwnWindows() {
    int n = 0;
    EnumWindows(CountOwnWindow, reinterpret_cast<LPARAM>(&n));
    return n;
}

// A cached PIN that the card no longer takes (changed on the card behind
// the cache): in a silent context the PIN step of a SIMPLEBLOB import
// fails with NTE_PERM and opens no dialog. (Decryption refuses a silent
// context before its PIN step.)
TEST(KeysWineSilent, ACachedPinTheCardRejectsGivesPermAndNoDialog) {
    if (!HaveServer() || Env("VTOKEN_FIXTURE_UNITS").empty()) {
        printf("note: needs the server and the Units fixture\n");
        return;
    }
    ASSERT_TRUE(RegisterProvider());
    FixtureToken token;
    ASSERT_TRUE(token.Set(Env("VTOKEN_FIXTURE_UNITS")));
    HCRYPTPROV prov = 0, silent = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    ASSERT_TRUE(CryptAcquireContextA(&silent, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_SILENT));
    HCRYPTKEY exch = 0, k = 0;
    ASSERT_TRUE(CryptGetUserKey(silent, AT_KEYEXCHANGE, &exch));
    DWORD bits = 0, n = sizeof bits;
    ASSERT_TRUE(CryptGetKeyParam(exch, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0));
    Bytes ct(bits / 8, 0x5B);
    DWORD len = static_cast<DWORD>(ct.size());
    EXPECT_FALSE(CryptDecrypt(exch, 0, TRUE, 0, ct.data(), &len));
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), GetLastError());
    Bytes simple = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
    simple.insert(simple.end(), ct.begin(), ct.end());
    // With the cache valid the PIN step passes and the unwrapping fails.
    EXPECT_FALSE(CryptImportKey(silent, simple.data(), static_cast<DWORD>(simple.size()), exch, 0, &k));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    ASSERT_EQ(Ctl("pin " + std::to_string(token.Slot()) + " 1 24681357 changed"), "ok");
    EXPECT_FALSE(CryptImportKey(silent, simple.data(), static_cast<DWORD>(simple.size()), exch, 0, &k));
    EXPECT_EQ(static_cast<DWORD>(NTE_PERM), GetLastError());
    EXPECT_EQ(0, OwnWindows());
    CryptDestroyKey(exch);
    CryptReleaseContext(silent, 0);
    CryptReleaseContext(prov, 0);
}

}  // namespace
