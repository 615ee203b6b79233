// The older tokens' provider "Dalvern CSP for RVLT v1.0": its key objects,
// key pairs and key blobs, reached through Wine's advapi32 by the
// registered name over the stand-in token, with Wine's rsaenh and OpenSSL
// as the independent oracles.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
// OpenSSL after wincrypt.h, which its headers expect to undo.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/oslayer/provider_vtable.h"
#include "tests/legacy/prov_test_util.h"

namespace {

using namespace provtest;

typedef std::vector<uint8_t> Bytes;

constexpr DWORD kNteBadKey = 0x80090003u;
constexpr DWORD kNteBadData = 0x80090005u;
constexpr DWORD kNteBadAlgid = 0x80090008u;
constexpr DWORD kNteBadFlags = 0x80090009u;
constexpr DWORD kNteBadType = 0x8009000Au;
constexpr DWORD kNteBadKeyState = 0x8009000Bu;
constexpr DWORD kNteFail = 0x80090020u;
constexpr ALG_ID kAlgSsf33 = 0x6621;
constexpr ALG_ID kAlgToken2 = 0x6652;

class ProvKeys : public ProvFixture {
protected:
    static void SetUpTestSuite() {
        Start("prov_keys");
        if (Q().dll != nullptr) {
            // Key pairs waiting in the stand-in, so that generation is quick.
            Q().Ctl("pool 1024 8");
            Q().Ctl("pool 2048 2");
        }
    }
};

// A new key set on a fresh token, opened silently after the user PIN was
// given through a verify context (kept open beside it).
struct Keyset {
    HCRYPTPROV login = 0;
    HCRYPTPROV prov = 0;

    explicit Keyset(const char* name) {
        Q().Tokens(1);
        Q().Fresh(0);
        Script("");
        login = LoggedIn();
        Acquired a = Acquire(name, CRYPT_NEWKEYSET | CRYPT_SILENT);
        EXPECT_TRUE(a.ok) << std::hex << a.error;
        prov = a.prov;
    }
    ~Keyset() {
        if (prov != 0) {
            CryptReleaseContext(prov, 0);
        }
        if (login != 0) {
            CryptReleaseContext(login, 0);
        }
    }
};

DWORD KeyU32(HCRYPTKEY key, DWORD param) {
    DWORD v = 0xFFFFFFFFu;
    DWORD size = sizeof(v);
    if (!CryptGetKeyParam(key, param, reinterpret_cast<BYTE*>(&v), &size, 0) || size != 4) {
        return 0xFFFFFFFFu;
    }
    return v;
}

Bytes KeyParam(HCRYPTKEY key, DWORD param, DWORD* error = nullptr) {
    DWORD size = 0;
    Bytes out;
    SetLastError(0);
    if (!CryptGetKeyParam(key, param, nullptr, &size, 0)) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        return out;
    }
    out.resize(size);
    if (!CryptGetKeyParam(key, param, out.data(), &size, 0)) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        out.clear();
        return out;
    }
    out.resize(size);
    if (error != nullptr) {
        *error = 0;
    }
    return out;
}

// An export with its size query; empty with *error on failure.
Bytes Export(HCRYPTKEY key, HCRYPTKEY pub, DWORD type, DWORD* error = nullptr) {
    DWORD size = 0;
    Bytes out;
    SetLastError(0);
    if (!CryptExportKey(key, pub, type, 0, nullptr, &size)) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        return out;
    }
    out.resize(size);
    if (!CryptExportKey(key, pub, type, 0, out.data(), &size)) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        out.clear();
        return out;
    }
    out.resize(size);
    if (error != nullptr) {
        *error = 0;
    }
    return out;
}

struct Result {
    BOOL ok;
    DWORD error;
    HCRYPTKEY key;
};

Result Import(HCRYPTPROV prov, const Bytes& blob, DWORD length, HCRYPTKEY pub = 0, DWORD flags = 0) {
    Result r{FALSE, 0, 0};
    SetLastError(0);
    r.ok = CryptImportKey(prov, blob.data(), length, pub, flags, &r.key);
    r.error = r.ok ? 0 : GetLastError();
    return r;
}

Result Gen(HCRYPTPROV prov, ALG_ID alg, DWORD flags) {
    Result r{FALSE, 0, 0};
    SetLastError(0);
    r.ok = CryptGenKey(prov, alg, flags, &r.key);
    r.error = r.ok ? 0 : GetLastError();
    return r;
}

// The DER length of an RSAPublicKey with this big-endian modulus and
// exponent (leading zeros dropped).
size_t DerIntegerLength(const uint8_t* p, size_t n) {
    while (n > 0 && p[0] == 0) {
        ++p;
        --n;
    }
    const size_t content = n + ((n == 0 || (p[0] & 0x80) != 0) ? 1 : 0);
    return 1 + (content < 0x80 ? 1 : content < 0x100 ? 2 : 3) + content;
}
size_t RsaPublicDerLength(const Bytes& blob) {
    // PUBLICKEYBLOB: header 8, magic, bits, exponent (u32 little-endian),
    // then the modulus little-endian.
    uint32_t bits = 0, exponent = 0;
    memcpy(&bits, blob.data() + 12, 4);
    memcpy(&exponent, blob.data() + 16, 4);
    Bytes n(blob.begin() + 20, blob.begin() + 20 + bits / 8);
    std::reverse(n.begin(), n.end());
    uint8_t e[4] = {static_cast<uint8_t>(exponent >> 24), static_cast<uint8_t>(exponent >> 16),
                    static_cast<uint8_t>(exponent >> 8), static_cast<uint8_t>(exponent)};
    const size_t content = DerIntegerLength(n.data(), n.size()) + DerIntegerLength(e, 4);
    return 1 + (content < 0x80 ? 1 : content < 0x100 ? 2 : 3) + content;
}

// A PRIVATEKEYBLOB of an OpenSSL RSA key: the header, "RSA2", the bit
// length and the exponent, then n, p, q, dP, dQ, qInv and d little-endian.
Bytes PrivateBlobOf(EVP_PKEY* key, ALG_ID alg) {
    const int bits = EVP_PKEY_get_bits(key);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_D};
    const int widths[] = {bits / 8, bits / 16, bits / 16, bits / 16, bits / 16, bits / 16, bits / 8};
    Bytes blob(20, 0);
    blob[0] = PRIVATEKEYBLOB;
    blob[1] = 2;
    memcpy(&blob[4], &alg, 4);
    memcpy(&blob[8], "RSA2", 4);
    memcpy(&blob[12], &bits, 4);
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    const uint32_t exponent = static_cast<uint32_t>(BN_get_word(e));
    memcpy(&blob[16], &exponent, 4);
    BN_free(e);
    for (int i = 0; i < 7; ++i) {
        BIGNUM* v = nullptr;
        EVP_PKEY_get_bn_param(key, names[i], &v);
        Bytes field(widths[i]);
        BN_bn2lebinpad(v, field.data(), widths[i]);
        BN_clear_free(v);
        blob.insert(blob.end(), field.begin(), field.end());
    }
    return blob;
}

// The modulus of an OpenSSL key, little-endian as a PUBLICKEYBLOB holds it.
Bytes ModulusLe(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes out(BN_num_bytes(n));
    BN_bn2lebinpad(n, out.data(), static_cast<int>(out.size()));
    BN_free(n);
    return out;
}

// The DER RSAPublicKey of a PUBLICKEYBLOB.
void DerAppendLength(Bytes* out, size_t n) {
    if (n < 0x80) {
        out->push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out->push_back(0x81);
        out->push_back(static_cast<uint8_t>(n));
    } else {
        out->push_back(0x82);
        out->push_back(static_cast<uint8_t>(n >> 8));
        out->push_back(static_cast<uint8_t>(n));
    }
}
void DerAppendInteger(Bytes* out, Bytes value) {
    while (!value.empty() && value[0] == 0) {
        value.erase(value.begin());
    }
    if (value.empty() || (value[0] & 0x80) != 0) {
        value.insert(value.begin(), 0);
    }
    out->push_back(0x02);
    DerAppendLength(out, value.size());
    out->insert(out->end(), value.begin(), value.end());
}
Bytes DerOfPublicBlob(const Bytes& blob) {
    uint32_t bits = 0, exponent = 0;
    memcpy(&bits, blob.data() + 12, 4);
    memcpy(&exponent, blob.data() + 16, 4);
    Bytes n(blob.begin() + 20, blob.begin() + 20 + bits / 8);
    std::reverse(n.begin(), n.end());
    Bytes e = {static_cast<uint8_t>(exponent >> 24), static_cast<uint8_t>(exponent >> 16),
               static_cast<uint8_t>(exponent >> 8), static_cast<uint8_t>(exponent)};
    Bytes body;
    DerAppendInteger(&body, n);
    DerAppendInteger(&body, e);
    Bytes out = {0x30};
    DerAppendLength(&out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A hidden top-level window of the test's thread that counts the
// WM_DEVICECHANGE 0xFFFF broadcasts it is sent.
LONG g_deviceChanges = 0;
LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DEVICECHANGE && wp == 0xFFFF) {
        InterlockedIncrement(&g_deviceChanges);
        return TRUE;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}
HWND CountingWindow() {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = CountingProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "ProvKeysBroadcastCounter";
    RegisterClassA(&wc);
    return CreateWindowExA(0, wc.lpszClassName, "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                           nullptr);
}

// ---- Key pairs ----

// CPGenKey's sizes: only the token's two exist; the size from the upper
// 16 bits of the flags, exactly 2048 gives 2048, other accepted sizes
// 1024. KP_KEYLEN of a key pair is its DER public key's length, the
// PUBLICKEYBLOB its bits / 8 + 20 bytes, and CryptGetUserKey finds the
// same pair.
TEST_F(ProvKeys, GenKeyPairSizes) {
    struct Row {
        ALG_ID alg;
        DWORD bits;
        DWORD wantBits;
        DWORD error;
    } rows[] = {
        {AT_SIGNATURE, 4096, 0, ERROR_INVALID_PARAMETER},
        {AT_SIGNATURE, 512, 0, ERROR_INVALID_PARAMETER},
        {AT_SIGNATURE, 1536, 1024, 0},
        {AT_KEYEXCHANGE, 2048, 2048, 0},
    };
    Keyset set("Sizes");
    ASSERT_NE(0u, set.prov);
    for (const Row& row : rows) {
        Result r = Gen(set.prov, row.alg, row.bits << 16);
        if (row.error != 0) {
            EXPECT_FALSE(r.ok) << row.bits;
            EXPECT_EQ(row.error, r.error) << row.bits;
            EXPECT_EQ(0u, r.key);
            continue;
        }
        ASSERT_TRUE(r.ok) << row.bits << std::hex << " " << r.error;
        EXPECT_EQ(row.wantBits, KeyU32(r.key, KP_BLOCKLEN));
        EXPECT_EQ(row.alg == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, KeyU32(r.key, KP_ALGID));
        EXPECT_EQ(3u, KeyU32(r.key, KP_PERMISSIONS));
        // Public blobs leave without CRYPT_EXPORT; private ones never.
        Bytes blob = Export(r.key, 0, PUBLICKEYBLOB);
        ASSERT_EQ(row.wantBits / 8 + 20, blob.size());
        EXPECT_EQ(RsaPublicDerLength(blob), KeyU32(r.key, KP_KEYLEN));
        DWORD error = 0;
        EXPECT_TRUE(Export(r.key, 0, PRIVATEKEYBLOB, &error).empty());
        EXPECT_EQ(kNteBadKeyState, error);

        HCRYPTKEY user = 0;
        ASSERT_TRUE(CryptGetUserKey(set.prov, row.alg, &user)) << std::hex << GetLastError();
        EXPECT_EQ(blob, Export(user, 0, PUBLICKEYBLOB));
        EXPECT_EQ(row.wantBits, KeyU32(user, KP_BLOCKLEN));
        EXPECT_TRUE(CryptDestroyKey(user));

        // rsaenh takes our public key as it is.
        HCRYPTPROV enh = 0;
        ASSERT_TRUE(CryptAcquireContextA(&enh, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        HCRYPTKEY theirs = 0;
        EXPECT_TRUE(CryptImportKey(enh, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &theirs))
            << std::hex << GetLastError();
        EXPECT_EQ(row.wantBits, KeyU32(theirs, KP_KEYLEN));
        CryptDestroyKey(theirs);
        CryptReleaseContext(enh, 0);
        EXPECT_TRUE(CryptDestroyKey(r.key));
    }
    // The four key-pair values name the pairs; any other is NTE_BAD_KEY.
    for (DWORD spec : {static_cast<DWORD>(CALG_RSA_KEYX), static_cast<DWORD>(CALG_RSA_SIGN)}) {
        HCRYPTKEY user = 0;
        EXPECT_TRUE(CryptGetUserKey(set.prov, spec, &user)) << std::hex << spec << " " << GetLastError();
        EXPECT_EQ(spec, KeyU32(user, KP_ALGID));
        CryptDestroyKey(user);
    }
    for (DWORD spec : {DWORD{3}, DWORD{0}, DWORD{CALG_DES}}) {
        HCRYPTKEY user = 0;
        SetLastError(0);
        EXPECT_FALSE(CryptGetUserKey(set.prov, spec, &user));
        EXPECT_EQ(kNteBadKey, GetLastError()) << std::hex << spec;
    }
    // A pair that is not there.
    Keyset other("NoPairs");
    HCRYPTKEY none = 1;
    SetLastError(0);
    EXPECT_FALSE(CryptGetUserKey(other.prov, AT_KEYEXCHANGE, &none));
    EXPECT_EQ(0x8009000Du, GetLastError());  // NTE_NO_KEY
}

// ---- Session keys ----

// The defaults per algorithm, seen through the key parameters.
TEST_F(ProvKeys, SessionKeyDefaults) {
    struct Row {
        ALG_ID alg;
        DWORD keyBits;
        DWORD blockBits;
        DWORD mode;
        size_t ivBytes;
        DWORD effective;  // 0: none answered
    } rows[] = {
        {CALG_DES, 64, 64, CRYPT_MODE_CBC, 8, 0},    {CALG_3DES, 192, 64, CRYPT_MODE_CBC, 8, 0},
        {CALG_RC2, 128, 64, CRYPT_MODE_CBC, 8, 128}, {CALG_RC4, 128, 0, 0, 0, 0},
        {kAlgSsf33, 128, 128, CRYPT_MODE_ECB, 16, 0}, {kAlgToken2, 256, 128, CRYPT_MODE_CBC, 16, 0},
    };
    Keyset set("Defaults");
    ASSERT_NE(0u, set.prov);
    for (const Row& row : rows) {
        Result r = Gen(set.prov, row.alg, CRYPT_EXPORTABLE);
        ASSERT_TRUE(r.ok) << std::hex << row.alg << " " << r.error;
        EXPECT_EQ(row.alg, KeyU32(r.key, KP_ALGID));
        EXPECT_EQ(row.keyBits, KeyU32(r.key, KP_KEYLEN)) << std::hex << row.alg;
        EXPECT_EQ(row.blockBits, KeyU32(r.key, KP_BLOCKLEN)) << std::hex << row.alg;
        EXPECT_EQ(row.mode, KeyU32(r.key, KP_MODE)) << std::hex << row.alg;
        Bytes iv = KeyParam(r.key, KP_IV);
        EXPECT_EQ(Bytes(row.ivBytes, 0), iv) << std::hex << row.alg;
        Bytes effective = KeyParam(r.key, KP_EFFECTIVE_KEYLEN);
        EXPECT_EQ(row.effective != 0 ? 4u : 0u, effective.size()) << std::hex << row.alg;
        EXPECT_EQ(7u, KeyU32(r.key, KP_PERMISSIONS));
        // The key's own bytes, back through a plaintext blob.
        Bytes plain = Export(r.key, 0, PLAINTEXTKEYBLOB);
        ASSERT_EQ(12 + row.keyBits / 8, plain.size()) << std::hex << row.alg;
        Result back = Import(set.prov, plain, static_cast<DWORD>(plain.size()), 0, CRYPT_EXPORTABLE);
        ASSERT_TRUE(back.ok) << std::hex << back.error;
        EXPECT_EQ(plain, Export(back.key, 0, PLAINTEXTKEYBLOB));
        Bytes opaque = Export(r.key, 0, OPAQUEKEYBLOB);
        ASSERT_EQ(8 + row.keyBits / 8, opaque.size());
        EXPECT_TRUE(std::equal(opaque.begin() + 8, opaque.end(), plain.begin() + 12));
        EXPECT_TRUE(CryptDestroyKey(back.key));
        EXPECT_TRUE(CryptDestroyKey(r.key));
    }
    // Two keys are not the same key.
    Result a = Gen(set.prov, CALG_3DES, CRYPT_EXPORTABLE);
    Result b = Gen(set.prov, CALG_3DES, CRYPT_EXPORTABLE);
    EXPECT_NE(Export(a.key, 0, PLAINTEXTKEYBLOB), Export(b.key, 0, PLAINTEXTKEYBLOB));
    CryptDestroyKey(a.key);
    CryptDestroyKey(b.key);
    // Other ids and flags.
    struct Bad {
        ALG_ID alg;
        DWORD flags;
        DWORD error;
    } bad[] = {{CALG_AES_128, 0, kNteBadAlgid}, {CALG_DES, 0x8, kNteBadFlags}, {CALG_DES, 0x20, kNteBadFlags}};
    for (const Bad& row : bad) {
        Result r = Gen(set.prov, row.alg, row.flags);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(row.error, r.error) << std::hex << row.alg << " " << row.flags;
        EXPECT_EQ(0u, r.key);
    }
}

// The token ciphers need the token's capability bit and a PIN available
// (the "PIN available" answer, never the PIN).
TEST_F(ProvKeys, TokenCipherKeysNeedTheCapabilityAndAPin) {
    // No PIN given and none cached: a silent context gets SCARD_W_WRONG_CHV
    // after the capability check, DES needs no PIN.
    Tokens(1);
    Q().Fresh(0);
    Script("");
    Acquired bare = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(bare.ok) << std::hex << bare.error;
    const BYTE one = 1;
    EXPECT_TRUE(CryptSetProvParam(bare.prov, 1000, &one, 0)) << std::hex << GetLastError();
    Result noPin = Gen(bare.prov, kAlgSsf33, 0);
    EXPECT_FALSE(noPin.ok);
    EXPECT_EQ(0x8010006Bu, noPin.error);
    EXPECT_EQ(0u, noPin.key);
    Result des = Gen(bare.prov, CALG_DES, 0);
    EXPECT_TRUE(des.ok) << std::hex << des.error;
    CryptDestroyKey(des.key);
    EXPECT_EQ("", CallsLog());
    EXPECT_TRUE(CryptReleaseContext(bare.prov, 0));

    Keyset set("TokenCiphers");
    ASSERT_NE(0u, set.prov);
    Result ok = Gen(set.prov, kAlgSsf33, 0);
    EXPECT_TRUE(ok.ok) << std::hex << ok.error;
    CryptDestroyKey(ok.key);
    // Capability 0x2000 alone: the second cipher only.
    ASSERT_TRUE(Q().Ctl("capability 0 8192"));
    Result none = Gen(set.prov, kAlgSsf33, 0);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(kNteBadAlgid, none.error);
    Result second = Gen(set.prov, kAlgToken2, 0);
    EXPECT_TRUE(second.ok) << std::hex << second.error;
    CryptDestroyKey(second.key);
    ASSERT_TRUE(Q().Ctl("capability 0 0"));
    Result gone = Gen(set.prov, kAlgToken2, 0);
    EXPECT_EQ(kNteBadAlgid, gone.error);
    ASSERT_TRUE(Q().Ctl("capability 0 24576"));
}

// KP_MODE as the key set-up table gives it: the DES family takes every
// mode (the data path refuses OFB and CFB later), the token ciphers ECB
// and CBC only, RC4 and key pairs none.
TEST_F(ProvKeys, ModeTable) {
    struct Row {
        ALG_ID alg;
        DWORD mode;
        DWORD error;
        DWORD blockBits;
        size_t ivBytes;
    } rows[] = {
        {CALG_DES, CRYPT_MODE_ECB, 0, 64, 0},        {CALG_DES, CRYPT_MODE_CBC, 0, 64, 8},
        {CALG_DES, CRYPT_MODE_OFB, 0, 8, 8},         {CALG_3DES, CRYPT_MODE_CFB, 0, 8, 8},
        {CALG_RC2, CRYPT_MODE_ECB, 0, 64, 0},        {CALG_DES, 5, kNteFail, 64, 8},
        {kAlgSsf33, CRYPT_MODE_CBC, 0, 128, 16},     {kAlgSsf33, CRYPT_MODE_OFB, kNteBadFlags, 128, 16},
        {kAlgToken2, CRYPT_MODE_CFB, kNteBadFlags, 128, 16}, {kAlgToken2, CRYPT_MODE_ECB, 0, 128, 16},
        {kAlgToken2, 7, kNteBadFlags, 128, 16},      {CALG_RC4, CRYPT_MODE_CBC, kNteBadKey, 0, 0},
        {AT_SIGNATURE, CRYPT_MODE_CBC, kNteBadKey, 1024, 0},
    };
    Keyset set("Modes");
    ASSERT_NE(0u, set.prov);
    for (const Row& row : rows) {
        Result r = Gen(set.prov, row.alg, 0);
        ASSERT_TRUE(r.ok) << std::hex << row.alg << " " << r.error;
        SetLastError(0);
        const BOOL ok = CryptSetKeyParam(r.key, KP_MODE, reinterpret_cast<const BYTE*>(&row.mode), 0);
        EXPECT_EQ(row.error == 0, ok != FALSE) << std::hex << row.alg << " " << row.mode;
        if (!ok) {
            EXPECT_EQ(row.error, GetLastError()) << std::hex << row.alg << " " << row.mode;
        } else {
            EXPECT_EQ(row.mode, KeyU32(r.key, KP_MODE));
        }
        EXPECT_EQ(row.blockBits, KeyU32(r.key, KP_BLOCKLEN)) << std::hex << row.alg << " " << row.mode;
        EXPECT_EQ(row.ivBytes, KeyParam(r.key, KP_IV).size()) << std::hex << row.alg << " " << row.mode;
        EXPECT_TRUE(CryptDestroyKey(r.key));
    }
    // KP_IV takes the IV length's bytes.
    Result des = Gen(set.prov, CALG_DES, 0);
    const BYTE iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(CryptSetKeyParam(des.key, KP_IV, iv, 0));
    EXPECT_EQ(Bytes(iv, iv + 8), KeyParam(des.key, KP_IV));
    const DWORD bits = 8;
    EXPECT_TRUE(CryptSetKeyParam(des.key, KP_MODE_BITS, reinterpret_cast<const BYTE*>(&bits), 0));
    EXPECT_EQ(8u, KeyU32(des.key, KP_MODE_BITS));
    SetLastError(0);
    EXPECT_FALSE(CryptSetKeyParam(des.key, 77, iv, 0));
    EXPECT_EQ(kNteBadType, GetLastError());
    CryptDestroyKey(des.key);
}

// KP_EFFECTIVE_KEYLEN (RC2's four lengths, RC4's two) and the raw key
// parameter 2233 (a session key's bytes; a key pair has none to set).
TEST_F(ProvKeys, EffectiveLengthAndRawKey) {
    struct Row {
        ALG_ID alg;
        DWORD bits;
        DWORD error;
        DWORD keyBits;  // KP_KEYLEN after
    } rows[] = {
        {CALG_RC2, 40, 0, 40},           {CALG_RC2, 56, 0, 56},   {CALG_RC2, 128, 0, 128},
        {CALG_RC2, 72, kNteBadType, 128}, {CALG_RC4, 40, 0, 128},  {CALG_RC4, 64, kNteBadType, 128},
        {CALG_DES, 40, kNteBadType, 64},
    };
    Keyset set("Effective");
    ASSERT_NE(0u, set.prov);
    for (const Row& row : rows) {
        Result r = Gen(set.prov, row.alg, 0);
        ASSERT_TRUE(r.ok);
        SetLastError(0);
        const BOOL ok = CryptSetKeyParam(r.key, KP_EFFECTIVE_KEYLEN, reinterpret_cast<const BYTE*>(&row.bits), 0);
        EXPECT_EQ(row.error == 0, ok != FALSE) << std::hex << row.alg << " " << std::dec << row.bits;
        if (!ok) {
            EXPECT_EQ(row.error, GetLastError());
        }
        EXPECT_EQ(row.keyBits, KeyU32(r.key, KP_KEYLEN)) << std::hex << row.alg << " " << std::dec << row.bits;
        if (row.alg == CALG_RC2 && ok) {
            EXPECT_EQ(row.bits, KeyU32(r.key, KP_EFFECTIVE_KEYLEN));
        }
        CryptDestroyKey(r.key);
    }
    Result des = Gen(set.prov, CALG_DES, CRYPT_EXPORTABLE);
    const BYTE raw[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    EXPECT_TRUE(CryptSetKeyParam(des.key, 2233, raw, 0)) << std::hex << GetLastError();
    const Bytes plain = Export(des.key, 0, PLAINTEXTKEYBLOB);
    ASSERT_EQ(20u, plain.size());
    EXPECT_EQ(Bytes(raw, raw + 8), Bytes(plain.begin() + 12, plain.end()));
    CryptDestroyKey(des.key);
    Result pair = Gen(set.prov, AT_SIGNATURE, 0);
    ASSERT_TRUE(pair.ok);
    const Bytes before = Export(pair.key, 0, PUBLICKEYBLOB);
    SetLastError(0);
    EXPECT_FALSE(CryptSetKeyParam(pair.key, 2233, raw, 0));
    EXPECT_EQ(kNteBadKey, GetLastError());
    EXPECT_EQ(before, Export(pair.key, 0, PUBLICKEYBLOB));
    CryptDestroyKey(pair.key);
}

// ---- Blobs ----

// Every blob is taken at exactly its length and refused one byte short or
// one byte long, before anything is imported; a refused PRIVATEKEYBLOB
// leaves the container's pairs as they were.
TEST_F(ProvKeys, BlobLengthsExact) {
    Keyset set("Blobs");
    ASSERT_NE(0u, set.prov);
    Result exchange = Gen(set.prov, AT_KEYEXCHANGE, 0);
    ASSERT_TRUE(exchange.ok) << std::hex << exchange.error;
    Result des = Gen(set.prov, CALG_DES, CRYPT_EXPORTABLE);
    ASSERT_TRUE(des.ok) << std::hex << des.error;
    EVP_PKEY* ossl = EVP_RSA_gen(1024);
    ASSERT_NE(nullptr, ossl);
    const Bytes plain = Export(des.key, 0, PLAINTEXTKEYBLOB);
    struct Row {
        const char* what;
        Bytes blob;
        size_t length;
    } rows[] = {
        {"PLAINTEXTKEYBLOB", plain, 12 + 8},
        {"OPAQUEKEYBLOB", Export(des.key, 0, OPAQUEKEYBLOB), 8 + 8},
        {"PUBLICKEYBLOB", Export(exchange.key, 0, PUBLICKEYBLOB), 1024 / 8 + 20},
        {"SIMPLEBLOB", Export(des.key, 0, SIMPLEBLOB), 128 + 12},
        {"PRIVATEKEYBLOB", PrivateBlobOf(ossl, CALG_RSA_SIGN), 20 + 9 * 1024 / 16},
    };
    for (Row& row : rows) {
        ASSERT_EQ(row.length, row.blob.size()) << row.what;
        const DWORD n = static_cast<DWORD>(row.length);
        Result shorter = Import(set.prov, row.blob, n - 1);
        EXPECT_FALSE(shorter.ok) << row.what;
        EXPECT_EQ(kNteBadData, shorter.error) << row.what;
        EXPECT_EQ(0u, shorter.key);
        Bytes padded = row.blob;
        padded.push_back(0);
        Result longer = Import(set.prov, padded, n + 1);
        EXPECT_FALSE(longer.ok) << row.what;
        EXPECT_EQ(kNteBadData, longer.error) << row.what;
        if (std::string(row.what) == "PRIVATEKEYBLOB") {
            HCRYPTKEY none = 0;
            SetLastError(0);
            EXPECT_FALSE(CryptGetUserKey(set.prov, AT_SIGNATURE, &none));
            EXPECT_EQ(0x8009000Du, GetLastError());
        }
        Result exact = Import(set.prov, row.blob, n, 0, CRYPT_EXPORTABLE);
        EXPECT_TRUE(exact.ok) << row.what << std::hex << " " << exact.error;
        // CRYPT_EXPORTABLE gives CRYPT_EXPORT, except to an imported pair.
        EXPECT_EQ(std::string(row.what) == "PRIVATEKEYBLOB" ? 3u : 7u, KeyU32(exact.key, KP_PERMISSIONS)) << row.what;
        if (std::string(row.what) == "SIMPLEBLOB") {
            // The token deciphers the key the export enciphered.
            EXPECT_EQ(plain, Export(exact.key, 0, PLAINTEXTKEYBLOB));
        }
        CryptDestroyKey(exact.key);
    }
    // The imported pair is the OpenSSL key's.
    HCRYPTKEY sig = 0;
    ASSERT_TRUE(CryptGetUserKey(set.prov, AT_SIGNATURE, &sig)) << std::hex << GetLastError();
    Bytes pub = Export(sig, 0, PUBLICKEYBLOB);
    ASSERT_EQ(148u, pub.size());
    EXPECT_EQ(ModulusLe(ossl), Bytes(pub.begin() + 20, pub.end()));
    CryptDestroyKey(sig);
    // Other refusals: version, type, a PLAINTEXTKEYBLOB whose length field
    // is not the key's.
    Bytes badVersion = plain;
    badVersion[1] = 3;
    EXPECT_EQ(0x80090007u, Import(set.prov, badVersion, 20).error);  // NTE_BAD_VER
    Bytes badType = plain;
    badType[0] = 0x0C;
    EXPECT_EQ(kNteBadType, Import(set.prov, badType, 20).error);
    Bytes badField = plain;
    badField[8] = 7;
    EXPECT_EQ(kNteBadData, Import(set.prov, badField, 20).error);
    EVP_PKEY_free(ossl);
    CryptDestroyKey(des.key);
    CryptDestroyKey(exchange.key);
}

// A 2048-bit exchange key: a SIMPLEBLOB without an exchange key of the
// caller's is sized by the container's key (256 + 12), the export fits
// its size query, and the blob comes back in; the same with the pair as
// hPubKey (enciphered in software from its public key).
TEST_F(ProvKeys, SimpleBlobUnderA2048BitExchangeKey) {
    Keyset set("Simple2048");
    ASSERT_NE(0u, set.prov);
    Result exchange = Gen(set.prov, AT_KEYEXCHANGE, 2048 << 16);
    ASSERT_TRUE(exchange.ok) << std::hex << exchange.error;
    Result key = Gen(set.prov, CALG_3DES, CRYPT_EXPORTABLE);
    ASSERT_TRUE(key.ok);
    const Bytes plain = Export(key.key, 0, PLAINTEXTKEYBLOB);
    for (HCRYPTKEY pub : {static_cast<HCRYPTKEY>(0), exchange.key}) {
        DWORD size = 0;
        ASSERT_TRUE(CryptExportKey(key.key, pub, SIMPLEBLOB, 0, nullptr, &size)) << std::hex << GetLastError();
        EXPECT_EQ(256u + 12u, size);
        Bytes blob(size + 16, 0xEE);
        DWORD room = static_cast<DWORD>(blob.size());
        ASSERT_TRUE(CryptExportKey(key.key, pub, SIMPLEBLOB, 0, blob.data(), &room)) << std::hex << GetLastError();
        EXPECT_EQ(size, room);
        EXPECT_EQ(Bytes(16, 0xEE), Bytes(blob.begin() + size, blob.end()));
        blob.resize(size);
        Result back = Import(set.prov, blob, size, pub, CRYPT_EXPORTABLE);
        ASSERT_TRUE(back.ok) << std::hex << back.error;
        EXPECT_EQ(plain, Export(back.key, 0, PLAINTEXTKEYBLOB));
        CryptDestroyKey(back.key);
        // A buffer one byte short.
        room = size - 1;
        SetLastError(0);
        EXPECT_FALSE(CryptExportKey(key.key, pub, SIMPLEBLOB, 0, blob.data(), &room));
        EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    }
    // The pair's public key imported into a verify context enciphers a
    // SIMPLEBLOB in software that the token's pair deciphers; the verify
    // context itself has no pair to decipher with (NTE_FAIL).
    {
        Acquired verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
        ASSERT_TRUE(verify.ok) << std::hex << verify.error;
        const Bytes pubBlob = Export(exchange.key, 0, PUBLICKEYBLOB);
        Result pub = Import(verify.prov, pubBlob, static_cast<DWORD>(pubBlob.size()));
        ASSERT_TRUE(pub.ok) << std::hex << pub.error;
        EXPECT_EQ(2048u, KeyU32(pub.key, KP_BLOCKLEN));
        Result soft = Gen(verify.prov, CALG_3DES, CRYPT_EXPORTABLE);
        ASSERT_TRUE(soft.ok);
        const Bytes softPlain = Export(soft.key, 0, PLAINTEXTKEYBLOB);
        const Bytes blob = Export(soft.key, pub.key, SIMPLEBLOB);
        ASSERT_EQ(256u + 12u, blob.size());
        Result none = Import(verify.prov, blob, static_cast<DWORD>(blob.size()), pub.key);
        EXPECT_FALSE(none.ok);
        EXPECT_EQ(kNteFail, none.error);
        Result back = Import(set.prov, blob, static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE);
        ASSERT_TRUE(back.ok) << std::hex << back.error;
        EXPECT_EQ(softPlain, Export(back.key, 0, PLAINTEXTKEYBLOB));
        CryptDestroyKey(back.key);
        CryptDestroyKey(soft.key);
        CryptDestroyKey(pub.key);
        CryptReleaseContext(verify.prov, 0);
    }
    // A signature pair is no exchange key.
    Result sig = Gen(set.prov, AT_SIGNATURE, 0);
    ASSERT_TRUE(sig.ok);
    DWORD size = 0;
    SetLastError(0);
    EXPECT_FALSE(CryptExportKey(key.key, sig.key, SIMPLEBLOB, 0, nullptr, &size));
    EXPECT_EQ(kNteBadKey, GetLastError());
    CryptDestroyKey(sig.key);
    CryptDestroyKey(key.key);
    CryptDestroyKey(exchange.key);
}

// The PUBLICKEYBLOB of an OpenSSL RSA key.
Bytes PublicBlobOf(EVP_PKEY* key, ALG_ID alg) {
    const uint32_t bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
    Bytes blob(20, 0);
    blob[0] = PUBLICKEYBLOB;
    blob[1] = 2;
    memcpy(&blob[4], &alg, 4);
    memcpy(&blob[8], "RSA1", 4);
    memcpy(&blob[12], &bits, 4);
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    const uint32_t exponent = static_cast<uint32_t>(BN_get_word(e));
    BN_free(e);
    memcpy(&blob[16], &exponent, 4);
    Bytes modulus = ModulusLe(key);
    modulus.resize(bits / 8, 0);
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    return blob;
}

// OpenSSL's PKCS#1 v1.5 private operation: a SHA-1 signature of data, or
// the decryption of a big-endian cipher text. Empty on failure.
Bytes OpenSslPrivate(EVP_PKEY* key, bool sign, const Bytes& in) {
    Bytes out(EVP_PKEY_get_size(key));
    size_t n = out.size();
    bool ok = false;
    if (sign) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ok = EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, key) == 1 &&
             EVP_DigestSign(md, out.data(), &n, in.data(), in.size()) == 1;
        EVP_MD_CTX_free(md);
    } else {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
        ok = c != nullptr && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size()) == 1;
        EVP_PKEY_CTX_free(c);
    }
    out.resize(ok ? n : 0);
    return out;
}

// Every size a PUBLICKEYBLOB imports runs the software operations on the
// stored public key: an OpenSSL signature verifies (and a changed one
// does not), an encryption is one OpenSSL deciphers, and a SIMPLEBLOB
// under the key holds the session key for OpenSSL to unwrap.
TEST_F(ProvKeys, SoftwareRsaForEveryImportedSize) {
    Keyset set("SoftSizes");
    ASSERT_NE(0u, set.prov);
    const std::string data = "verified in software against an imported key";
    for (int bits : {1024, 2048, 3072, 4096}) {
        EVP_PKEY* ours = EVP_RSA_gen(static_cast<unsigned>(bits));
        ASSERT_NE(nullptr, ours) << bits;
        const size_t bytes = static_cast<size_t>(bits / 8);
        const Bytes blob = PublicBlobOf(ours, CALG_RSA_KEYX);
        Result pub = Import(set.prov, blob, static_cast<DWORD>(blob.size()));
        ASSERT_TRUE(pub.ok) << bits << " " << std::hex << pub.error;

        Bytes signature = OpenSslPrivate(ours, true, Bytes(data.begin(), data.end()));
        ASSERT_EQ(bytes, signature.size()) << bits;
        std::reverse(signature.begin(), signature.end());
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(set.prov, CALG_SHA1, 0, 0, &h));
        ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
        SetLastError(0);
        EXPECT_TRUE(CryptVerifySignatureA(h, signature.data(), static_cast<DWORD>(bytes), pub.key, nullptr, 0))
            << bits << " " << std::hex << GetLastError();
        signature[7] ^= 1;
        SetLastError(0);
        EXPECT_FALSE(CryptVerifySignatureA(h, signature.data(), static_cast<DWORD>(bytes), pub.key, nullptr, 0));
        EXPECT_EQ(0x80090006u, GetLastError()) << bits;
        CryptDestroyHash(h);

        const Bytes secret(bytes - 11, 0x5A);
        Bytes cipher(bytes, 0);
        memcpy(cipher.data(), secret.data(), secret.size());
        DWORD length = static_cast<DWORD>(secret.size());
        EXPECT_TRUE(CryptEncrypt(pub.key, 0, TRUE, 0, cipher.data(), &length, static_cast<DWORD>(cipher.size())))
            << bits << " " << std::hex << GetLastError();
        EXPECT_EQ(bytes, length) << bits;
        std::reverse(cipher.begin(), cipher.end());
        EXPECT_EQ(secret, OpenSslPrivate(ours, false, cipher)) << bits;

        Result session = Gen(set.prov, CALG_3DES, CRYPT_EXPORTABLE);
        ASSERT_TRUE(session.ok);
        const Bytes plain = Export(session.key, 0, PLAINTEXTKEYBLOB);
        ASSERT_EQ(12u + 24u, plain.size());
        DWORD error = 0;
        Bytes simple = Export(session.key, pub.key, SIMPLEBLOB, &error);
        ASSERT_EQ(bytes + 12, simple.size()) << bits << " " << std::hex << error;
        Bytes wrapped(simple.begin() + 12, simple.end());
        std::reverse(wrapped.begin(), wrapped.end());
        EXPECT_EQ(Bytes(plain.begin() + 12, plain.end()), OpenSslPrivate(ours, false, wrapped)) << bits;
        CryptDestroyKey(session.key);
        CryptDestroyKey(pub.key);
        EVP_PKEY_free(ours);
    }
}

// ---- Salt and permissions ----

// CRYPT_CREATE_SALT: a 40-bit key with an 11-byte salt, for DES (fewer key
// bytes than salt) as for 3DES.
TEST_F(ProvKeys, CreateSalt) {
    Keyset set("Salt");
    ASSERT_NE(0u, set.prov);
    // The salt is the last 11 of the generated key bytes: KP_MODE gives the
    // token ciphers their full key length back, so all their bytes show.
    for (ALG_ID alg : {kAlgSsf33, kAlgToken2}) {
        Result r = Gen(set.prov, alg, CRYPT_CREATE_SALT | CRYPT_EXPORTABLE);
        ASSERT_TRUE(r.ok) << std::hex << alg << " " << r.error;
        EXPECT_EQ(40u, KeyU32(r.key, KP_KEYLEN));
        const Bytes salt = KeyParam(r.key, KP_SALT);
        ASSERT_EQ(11u, salt.size());
        EXPECT_EQ(17u, Export(r.key, 0, PLAINTEXTKEYBLOB).size());
        const DWORD mode = CRYPT_MODE_CBC;
        ASSERT_TRUE(CryptSetKeyParam(r.key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
        const Bytes plain = Export(r.key, 0, PLAINTEXTKEYBLOB);
        ASSERT_EQ(12u + (alg == kAlgToken2 ? 32u : 16u), plain.size());
        EXPECT_EQ(salt, Bytes(plain.end() - 11, plain.end())) << std::hex << alg;
        CryptDestroyKey(r.key);
    }
    for (ALG_ID alg : {CALG_DES, CALG_3DES}) {
        Result a = Gen(set.prov, alg, CRYPT_CREATE_SALT);
        Result b = Gen(set.prov, alg, CRYPT_CREATE_SALT);
        ASSERT_TRUE(a.ok && b.ok) << std::hex << alg;
        EXPECT_EQ(40u, KeyU32(a.key, KP_KEYLEN));
        const Bytes salt = KeyParam(a.key, KP_SALT);
        EXPECT_EQ(11u, salt.size());
        EXPECT_NE(salt, KeyParam(b.key, KP_SALT));
        CryptDestroyKey(a.key);
        CryptDestroyKey(b.key);
        // Without it, no salt.
        Result plain = Gen(set.prov, alg, 0);
        EXPECT_EQ(0u, KeyParam(plain.key, KP_SALT).size());
        CryptDestroyKey(plain.key);
    }
}

// KP_SALT_EX: at most 11 bytes into the salt, and into the key from its
// sixth byte only what fits; nothing for a key without a salt.
TEST_F(ProvKeys, SaltExStaysInsideTheKey) {
    struct Row {
        ALG_ID alg;
        bool salted;
        DWORD dataBytes;
        size_t saltTaken;
        size_t keyTaken;
    } rows[] = {
        {CALG_DES, true, 11, 11, 3}, {CALG_DES, true, 20, 11, 3}, {CALG_DES, true, 2, 2, 2},
        {CALG_3DES, true, 11, 11, 11}, {CALG_DES, false, 11, 0, 0},
    };
    Keyset set("SaltEx");
    ASSERT_NE(0u, set.prov);
    BYTE data[20];
    for (int i = 0; i < 20; ++i) {
        data[i] = static_cast<BYTE>(0xA0 + i);
    }
    for (const Row& row : rows) {
        Result r = Gen(set.prov, row.alg, CRYPT_EXPORTABLE);
        ASSERT_TRUE(r.ok);
        const BYTE zeros[11] = {};
        if (row.salted) {
            ASSERT_TRUE(CryptSetKeyParam(r.key, KP_SALT, zeros, 0));
        }
        const Bytes before = Export(r.key, 0, PLAINTEXTKEYBLOB);
        CRYPT_DATA_BLOB blob = {row.dataBytes, data};
        EXPECT_TRUE(CryptSetKeyParam(r.key, KP_SALT_EX, reinterpret_cast<const BYTE*>(&blob), 0));
        const Bytes after = Export(r.key, 0, PLAINTEXTKEYBLOB);
        ASSERT_EQ(before.size(), after.size());
        Bytes want = before;
        for (size_t i = 0; i < row.keyTaken; ++i) {
            want[12 + 5 + i] = data[i];
        }
        EXPECT_EQ(want, after) << std::hex << row.alg << " " << row.dataBytes;
        if (row.salted) {
            Bytes salt(11, 0);
            std::copy(data, data + row.saltTaken, salt.begin());
            EXPECT_EQ(salt, KeyParam(r.key, KP_SALT));
        } else {
            EXPECT_EQ(0u, KeyParam(r.key, KP_SALT).size());
        }
        CryptDestroyKey(r.key);
    }
}

// KP_PERMISSIONS: a new key has CRYPT_ENCRYPT | CRYPT_DECRYPT; values from
// 64 up are refused; CRYPT_EXPORT set later lets the key out.
TEST_F(ProvKeys, Permissions) {
    Keyset set("Permissions");
    ASSERT_NE(0u, set.prov);
    Result r = Gen(set.prov, CALG_DES, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(3u, KeyU32(r.key, KP_PERMISSIONS));
    DWORD error = 0;
    for (DWORD type : {static_cast<DWORD>(PLAINTEXTKEYBLOB), static_cast<DWORD>(OPAQUEKEYBLOB),
                       static_cast<DWORD>(SIMPLEBLOB), static_cast<DWORD>(PRIVATEKEYBLOB)}) {
        EXPECT_TRUE(Export(r.key, 0, type, &error).empty());
        EXPECT_EQ(kNteBadKeyState, error) << type;
    }
    const DWORD tooLarge = 64;
    SetLastError(0);
    EXPECT_FALSE(CryptSetKeyParam(r.key, KP_PERMISSIONS, reinterpret_cast<const BYTE*>(&tooLarge), 0));
    EXPECT_EQ(kNteBadType, GetLastError());
    const DWORD exportable = CRYPT_EXPORT;
    EXPECT_TRUE(CryptSetKeyParam(r.key, KP_PERMISSIONS, reinterpret_cast<const BYTE*>(&exportable), 0));
    EXPECT_EQ(7u, KeyU32(r.key, KP_PERMISSIONS));
    EXPECT_EQ(20u, Export(r.key, 0, PLAINTEXTKEYBLOB).size());
    EXPECT_TRUE(Export(r.key, 0, PRIVATEKEYBLOB, &error).empty());
    EXPECT_EQ(kNteBadKeyState, error);
    EXPECT_TRUE(Export(r.key, 0, PUBLICKEYBLOB, &error).empty());
    EXPECT_EQ(kNteBadKey, error);
    EXPECT_TRUE(Export(r.key, 0, 5, &error).empty());
    EXPECT_EQ(kNteBadType, error);
    CryptDestroyKey(r.key);
}

// ---- Certificates ----

// KP_CERTIFICATE writes the pair's certificate into the container: it
// reads back through KP_CERTIFICATE and PP_USER_CERTSTORE, and one
// WM_DEVICECHANGE 0xFFFF broadcast reaches a top-level window; refused
// writes send none.
TEST_F(ProvKeys, CertificateWriteBroadcastsOnce) {
    Keyset set("Certified");
    ASSERT_NE(0u, set.prov);
    Result pair = Gen(set.prov, AT_KEYEXCHANGE, 0);
    ASSERT_TRUE(pair.ok) << std::hex << pair.error;
    const Bytes der = testpki::IssueUserCert(DerOfPublicBlob(Export(pair.key, 0, PUBLICKEYBLOB)));
    ASSERT_FALSE(der.empty());
    HWND window = CountingWindow();
    ASSERT_NE(nullptr, window);
    DWORD error = 0;
    EXPECT_TRUE(KeyParam(pair.key, KP_CERTIFICATE, &error).empty());
    EXPECT_EQ(kNteBadKey, error);

    // Refused writes: not a certificate, a session key.
    g_deviceChanges = 0;
    Bytes notDer = der;
    notDer[0] = 0x31;
    SetLastError(0);
    EXPECT_FALSE(CryptSetKeyParam(pair.key, KP_CERTIFICATE, notDer.data(), 0));
    EXPECT_EQ(kNteBadData, GetLastError());
    Result des = Gen(set.prov, CALG_DES, 0);
    SetLastError(0);
    EXPECT_FALSE(CryptSetKeyParam(des.key, KP_CERTIFICATE, der.data(), 0));
    EXPECT_EQ(kNteBadKey, GetLastError());
    EXPECT_TRUE(KeyParam(des.key, KP_CERTIFICATE, &error).empty());
    EXPECT_EQ(kNteBadKey, error);
    CryptDestroyKey(des.key);
    EXPECT_EQ(0, g_deviceChanges);

    SetLastError(0);
    ASSERT_TRUE(CryptSetKeyParam(pair.key, KP_CERTIFICATE, der.data(), 0)) << std::hex << GetLastError();
    // The sender is this thread: the window's procedure ran inside the call.
    EXPECT_EQ(1, g_deviceChanges);
    EXPECT_EQ(der, KeyParam(pair.key, KP_CERTIFICATE));
    HCRYPTKEY user = 0;
    ASSERT_TRUE(CryptGetUserKey(set.prov, AT_KEYEXCHANGE, &user));
    EXPECT_EQ(der, KeyParam(user, KP_CERTIFICATE));
    CryptDestroyKey(user);
    HCERTSTORE store = nullptr;
    DWORD size = sizeof(store);
    ASSERT_TRUE(CryptGetProvParam(set.prov, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &size, 0))
        << std::hex << GetLastError();
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(der, Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    DestroyWindow(window);
    CryptDestroyKey(pair.key);
}

// ---- With the hash side: rsaenh and OpenSSL as oracles ----

Bytes SignWith(HCRYPTPROV prov, ALG_ID alg, DWORD spec, const std::string& data) {
    HCRYPTHASH hash = 0;
    Bytes sig;
    if (!CryptCreateHash(prov, alg, 0, 0, &hash)) {
        ADD_FAILURE() << std::hex << GetLastError();
        return sig;
    }
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    DWORD size = 0;
    if (CryptSignHashA(hash, spec, nullptr, 0, nullptr, &size)) {
        sig.resize(size);
        if (!CryptSignHashA(hash, spec, nullptr, 0, sig.data(), &size)) {
            ADD_FAILURE() << std::hex << GetLastError();
            sig.clear();
        }
    } else {
        ADD_FAILURE() << std::hex << GetLastError();
    }
    CryptDestroyHash(hash);
    return sig;
}

// The PUBLICKEYBLOB of our pairs imported into rsaenh verifies our
// signatures there (1024 and 2048 bits).
TEST_F(ProvKeys, PublicBlobVerifiesOurSignatureInRsaenh) {
    Keyset set("Verified");
    ASSERT_NE(0u, set.prov);
    Result sig = Gen(set.prov, AT_SIGNATURE, 0);
    Result exch = Gen(set.prov, AT_KEYEXCHANGE, 2048 << 16);
    ASSERT_TRUE(sig.ok && exch.ok);
    HCRYPTPROV enh = 0;
    ASSERT_TRUE(CryptAcquireContextA(&enh, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    const std::string data = "signed by the token, verified by rsaenh";
    struct Row {
        HCRYPTKEY key;
        DWORD spec;
        size_t bytes;
    } rows[] = {{sig.key, AT_SIGNATURE, 128}, {exch.key, AT_KEYEXCHANGE, 256}};
    for (const Row& row : rows) {
        Bytes blob = Export(row.key, 0, PUBLICKEYBLOB);
        HCRYPTKEY theirs = 0;
        ASSERT_TRUE(CryptImportKey(enh, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &theirs));
        for (ALG_ID alg : {CALG_SHA1, CALG_MD5}) {
            Bytes s = SignWith(set.prov, alg, row.spec, data);
            ASSERT_EQ(row.bytes, s.size());
            HCRYPTHASH h = 0;
            ASSERT_TRUE(CryptCreateHash(enh, alg, 0, 0, &h));
            CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
            EXPECT_TRUE(CryptVerifySignatureA(h, s.data(), static_cast<DWORD>(s.size()), theirs, nullptr, 0))
                << std::hex << GetLastError();
            s[5] ^= 1;
            EXPECT_FALSE(CryptVerifySignatureA(h, s.data(), static_cast<DWORD>(s.size()), theirs, nullptr, 0));
            CryptDestroyHash(h);
        }
        CryptDestroyKey(theirs);
    }
    CryptReleaseContext(enh, 0);
    CryptDestroyKey(sig.key);
    CryptDestroyKey(exch.key);
}

// An OpenSSL key imported as a PRIVATEKEYBLOB signs on the token exactly
// as OpenSSL signs (PKCS#1 v1.5 is deterministic), 1024 and 2048 bits.
TEST_F(ProvKeys, PrivateBlobSignsAsOpenSsl) {
    for (int bits : {1024, 2048}) {
        Keyset set("Imported");
        ASSERT_NE(0u, set.prov);
        EVP_PKEY* ossl = EVP_RSA_gen(bits);
        ASSERT_NE(nullptr, ossl);
        Bytes blob = PrivateBlobOf(ossl, CALG_RSA_SIGN);
        ASSERT_EQ(20u + 9u * bits / 16, blob.size());
        Result r = Import(set.prov, blob, static_cast<DWORD>(blob.size()));
        ASSERT_TRUE(r.ok) << bits << std::hex << " " << r.error;
        EXPECT_EQ(static_cast<DWORD>(bits), KeyU32(r.key, KP_BLOCKLEN));
        DWORD error = 0;
        EXPECT_TRUE(Export(r.key, 0, PRIVATEKEYBLOB, &error).empty());
        EXPECT_EQ(kNteBadKeyState, error);
        const std::string data = "the same signature twice";
        Bytes ours = SignWith(set.prov, CALG_SHA1, AT_SIGNATURE, data);
        std::reverse(ours.begin(), ours.end());
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t size = 0;
        ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, ossl));
        ASSERT_EQ(1, EVP_DigestSign(md, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size()));
        Bytes theirs(size);
        ASSERT_EQ(1, EVP_DigestSign(md, theirs.data(), &size, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size()));
        EVP_MD_CTX_free(md);
        EXPECT_EQ(theirs, ours) << bits;
        CryptDestroyKey(r.key);
        EVP_PKEY_free(ossl);
    }
}

// CryptDeriveKey of DES and 3DES from SHA-1 and MD5 makes the key rsaenh
// makes: equal ciphertext of the same message. A hash that never took data
// derives nothing.
TEST_F(ProvKeys, DeriveKeyMatchesRsaenh) {
    Tokens(1);
    Acquired ours = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(ours.ok) << std::hex << ours.error;
    HCRYPTPROV enh = 0;
    ASSERT_TRUE(CryptAcquireContextA(&enh, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    const std::string secret = "derive me";
    auto derive = [&](HCRYPTPROV prov, ALG_ID hashAlg, ALG_ID keyAlg) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, hashAlg, 0, 0, &h));
        CryptHashData(h, reinterpret_cast<const BYTE*>(secret.data()), static_cast<DWORD>(secret.size()), 0);
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptDeriveKey(prov, keyAlg, h, 0, &k)) << std::hex << GetLastError();
        CryptDestroyHash(h);
        BYTE data[32] = "sixteen bytes and some more...";
        DWORD length = 30;
        EXPECT_TRUE(CryptEncrypt(k, 0, TRUE, 0, data, &length, sizeof(data))) << std::hex << GetLastError();
        CryptDestroyKey(k);
        return Bytes(data, data + length);
    };
    for (ALG_ID hashAlg : {CALG_SHA1, CALG_MD5}) {
        for (ALG_ID keyAlg : {CALG_DES, CALG_3DES}) {
            Bytes a = derive(ours.prov, hashAlg, keyAlg);
            EXPECT_EQ(32u, a.size());
            EXPECT_EQ(derive(enh, hashAlg, keyAlg), a) << std::hex << hashAlg << " " << keyAlg;
        }
    }
    HCRYPTHASH empty = 0;
    ASSERT_TRUE(CryptCreateHash(ours.prov, CALG_SHA1, 0, 0, &empty));
    HCRYPTKEY k = 0;
    SetLastError(0);
    EXPECT_FALSE(CryptDeriveKey(ours.prov, CALG_DES, empty, 0, &k));
    EXPECT_EQ(0x8009000Cu, GetLastError());  // NTE_BAD_HASH_STATE
    SetLastError(0);
    EXPECT_FALSE(CryptDeriveKey(ours.prov, CALG_RSA_SIGN, empty, 0, &k));
    EXPECT_EQ(kNteBadAlgid, GetLastError());
    CryptDestroyHash(empty);
    CryptReleaseContext(enh, 0);
    CryptReleaseContext(ours.prov, 0);
}

// The derived key's bytes, seen through an exportable key's plaintext
// blob: the first bytes of the hash value when the key fits in it, else
// the 0x36/0x5C expansion (3DES from either hash, the second token cipher's
// 32 bytes from SHA-1 and from MD5) computed here with OpenSSL. Without
// CRYPT_EXPORTABLE the key stays in; an algorithm without a key object is
// NTE_FAIL.
Bytes Expanded(const EVP_MD* md, const Bytes& value, size_t keyBytes) {
    Bytes out;
    for (uint8_t pad : {0x36, 0x5C}) {
        uint8_t buffer[64];
        memset(buffer, pad, sizeof(buffer));
        for (size_t i = 0; i < value.size(); ++i) {
            buffer[i] ^= value[i];
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(buffer, sizeof(buffer), digest, &n, md, nullptr);
        out.insert(out.end(), digest, digest + n);
    }
    out.resize(keyBytes);
    return out;
}

TEST_F(ProvKeys, DerivedKeyBytes) {
    Tokens(1);
    Acquired ours = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(ours.ok) << std::hex << ours.error;
    const std::string secret = "derive me";
    struct Row {
        ALG_ID hashAlg;
        ALG_ID keyAlg;
        size_t keyBytes;
        bool expanded;
    } rows[] = {
        {CALG_MD5, CALG_DES, 8, false},      {CALG_SHA1, CALG_RC4, 16, false},   {CALG_SHA1, CALG_3DES, 24, true},
        {CALG_MD5, CALG_3DES, 24, true},     {CALG_SHA1, kAlgToken2, 32, true},  {CALG_MD5, kAlgToken2, 32, true},
    };
    for (const Row& row : rows) {
        const EVP_MD* md = row.hashAlg == CALG_SHA1 ? EVP_sha1() : EVP_md5();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        ASSERT_EQ(1, EVP_Digest(secret.data(), secret.size(), digest, &n, md, nullptr));
        const Bytes value(digest, digest + n);
        const Bytes want = row.expanded ? Expanded(md, value, row.keyBytes)
                                        : Bytes(value.begin(), value.begin() + row.keyBytes);
        for (DWORD flags : {static_cast<DWORD>(CRYPT_EXPORTABLE), static_cast<DWORD>(0)}) {
            HCRYPTHASH h = 0;
            ASSERT_TRUE(CryptCreateHash(ours.prov, row.hashAlg, 0, 0, &h));
            ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(secret.data()),
                                      static_cast<DWORD>(secret.size()), 0));
            HCRYPTKEY k = 0;
            ASSERT_TRUE(CryptDeriveKey(ours.prov, row.keyAlg, h, flags, &k))
                << std::hex << row.hashAlg << " " << row.keyAlg << " " << GetLastError();
            CryptDestroyHash(h);
            DWORD error = 0;
            const Bytes plain = Export(k, 0, PLAINTEXTKEYBLOB, &error);
            if (flags == 0) {
                EXPECT_TRUE(plain.empty());
                EXPECT_EQ(kNteBadKeyState, error);
            } else {
                ASSERT_EQ(12 + row.keyBytes, plain.size()) << std::hex << row.hashAlg << " " << row.keyAlg;
                EXPECT_EQ(want, Bytes(plain.begin() + 12, plain.end())) << std::hex << row.hashAlg << " "
                                                                        << row.keyAlg;
            }
            CryptDestroyKey(k);
        }
    }
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(ours.prov, CALG_SHA1, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(secret.data()), static_cast<DWORD>(secret.size()), 0));
    HCRYPTKEY k = 0;
    SetLastError(0);
    EXPECT_FALSE(CryptDeriveKey(ours.prov, CALG_AES_128, h, 0, &k));
    EXPECT_EQ(kNteFail, GetLastError());
    CryptDestroyHash(h);
    CryptReleaseContext(ours.prov, 0);
}

// A message rsaenh enveloped (3DES content) for the certificate of our
// token's exchange key decrypts through our provider: crypt32 finds the
// key through the certificate's key-provider property ("name-EXC"),
// imports the enciphered content key with it and deciphers the content.
TEST_F(ProvKeys, EnvelopeFromRsaenhDecryptsThroughOurs) {
    Keyset set("Envelope");
    ASSERT_NE(0u, set.prov);
    Result pair = Gen(set.prov, AT_KEYEXCHANGE, 0);
    ASSERT_TRUE(pair.ok);
    const Bytes der = testpki::IssueUserCert(DerOfPublicBlob(Export(pair.key, 0, PUBLICKEYBLOB)));
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(CryptSetKeyParam(pair.key, KP_CERTIFICATE, der.data(), 0)) << std::hex << GetLastError();
    CryptDestroyKey(pair.key);

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT cert = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, &cert));
    WCHAR container[] = L"Envelope-EXC";
    WCHAR provName[] = L"Dalvern CSP for RVLT v1.0";
    CRYPT_KEY_PROV_INFO info = {container, provName, PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

    HCRYPTPROV enh = 0;
    ASSERT_TRUE(CryptAcquireContextA(&enh, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    CRYPT_ENCRYPT_MESSAGE_PARA para = {};
    para.cbSize = sizeof(para);
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.hCryptProv = enh;
    char oid[] = szOID_RSA_DES_EDE3_CBC;
    para.ContentEncryptionAlgorithm.pszObjId = oid;
    const std::string message = "for the token's eyes only: enveloped by rsaenh";
    DWORD size = 0;
    ASSERT_TRUE(CryptEncryptMessage(&para, 1, &cert, reinterpret_cast<const BYTE*>(message.data()),
                                    static_cast<DWORD>(message.size()), nullptr, &size));
    Bytes enveloped(size);
    ASSERT_TRUE(CryptEncryptMessage(&para, 1, &cert, reinterpret_cast<const BYTE*>(message.data()),
                                    static_cast<DWORD>(message.size()), enveloped.data(), &size))
        << std::hex << GetLastError();
    enveloped.resize(size);

    // Wine's crypt32 has no CryptDecryptMessage: its steps by hand, as
    // crypt32's message API gives them (the key through the certificate's
    // key-provider property, then the enveloped message's decryption).
    HCRYPTPROV keyProv = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &keyProv, &keySpec,
                                                  &mustFree))
        << std::hex << GetLastError();
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), keySpec);
    HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, msg);
    ASSERT_TRUE(CryptMsgUpdate(msg, enveloped.data(), static_cast<DWORD>(enveloped.size()), TRUE))
        << std::hex << GetLastError();
    CMSG_CTRL_DECRYPT_PARA dpara = {};
    dpara.cbSize = sizeof(dpara);
    dpara.hCryptProv = keyProv;
    dpara.dwKeySpec = keySpec;
    dpara.dwRecipientIndex = 0;
    ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &dpara)) << std::hex << GetLastError() << "\n"
                                                                      << CallsLog();
    DWORD plainSize = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &plainSize));
    Bytes plain(plainSize);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, plain.data(), &plainSize));
    EXPECT_EQ(message, std::string(plain.begin(), plain.begin() + plainSize));
    CryptMsgClose(msg);
    if (mustFree) {
        CryptReleaseContext(keyProv, 0);
    }
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    CryptReleaseContext(enh, 0);
}

// ---- Handles ----

// advapi32 wraps key handles, so forged and destroyed ones are tried on
// the X_ exports with a context of the provider's own.
TEST_F(ProvKeys, ForgedOrDestroyedKeyHandleRefused) {
    typedef BOOL(WINAPI * Acquire)(HCRYPTPROV*, LPSTR, DWORD, ProviderVTable*);
    typedef BOOL(WINAPI * Release)(HCRYPTPROV, DWORD);
    typedef BOOL(WINAPI * GenKey)(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*);
    typedef BOOL(WINAPI * DestroyKey)(HCRYPTPROV, HCRYPTKEY);
    typedef BOOL(WINAPI * GetKeyParam)(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD);
    typedef BOOL(WINAPI * SetKeyParam)(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD);
    typedef BOOL(WINAPI * ExportKey)(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*);
    typedef BOOL(WINAPI * ImportKey)(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*);
    typedef BOOL(WINAPI * GetUserKey)(HCRYPTPROV, DWORD, HCRYPTKEY*);
    typedef BOOL(WINAPI * DeriveKey)(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*);
    auto acquire = Q().Proc<Acquire>("X_CPAcquireContext");
    auto release = Q().Proc<Release>("X_CPReleaseContext");
    auto genKey = Q().Proc<GenKey>("X_CPGenKey");
    auto destroyKey = Q().Proc<DestroyKey>("X_CPDestroyKey");
    auto getKeyParam = Q().Proc<GetKeyParam>("X_CPGetKeyParam");
    auto setKeyParam = Q().Proc<SetKeyParam>("X_CPSetKeyParam");
    auto exportKey = Q().Proc<ExportKey>("X_CPExportKey");
    auto importKey = Q().Proc<ImportKey>("X_CPImportKey");
    auto getUserKey = Q().Proc<GetUserKey>("X_CPGetUserKey");
    auto deriveKey = Q().Proc<DeriveKey>("X_CPDeriveKey");
    ASSERT_TRUE(acquire && release && genKey && destroyKey && getKeyParam && setKeyParam && exportKey && importKey &&
                getUserKey && deriveKey);
    Tokens(1);
    char name[sizeof(kProvName)];
    memcpy(name, kProvName, sizeof(kProvName));
    ProviderVTable table = {3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, name};
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, &table)) << std::hex << GetLastError();

    HCRYPTKEY destroyed = 0;
    ASSERT_TRUE(genKey(prov, CALG_DES, 0, &destroyed)) << std::hex << GetLastError();
    EXPECT_TRUE(destroyKey(prov, destroyed));
    uint32_t forged[32] = {0x594B4344u};
    const HCRYPTKEY bad[] = {destroyed, reinterpret_cast<HCRYPTKEY>(forged), static_cast<HCRYPTKEY>(-1), 1};
    for (HCRYPTKEY h : bad) {
        BYTE buf[300];
        DWORD size = sizeof(buf);
        SetLastError(0);
        EXPECT_FALSE(getKeyParam(prov, h, KP_ALGID, buf, &size, 0));
        EXPECT_EQ(kNteBadKey, GetLastError());
        const DWORD mode = CRYPT_MODE_ECB;
        SetLastError(0);
        EXPECT_FALSE(setKeyParam(prov, h, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
        EXPECT_EQ(kNteBadKey, GetLastError());
        size = sizeof(buf);
        SetLastError(0);
        EXPECT_FALSE(exportKey(prov, h, 0, PUBLICKEYBLOB, 0, buf, &size));
        EXPECT_EQ(kNteBadKey, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(destroyKey(prov, h));
        EXPECT_EQ(kNteBadKey, GetLastError());
    }
    EXPECT_TRUE(destroyKey(prov, 0));

    // A failed creating call leaves the handle null.
    HCRYPTKEY out = 0x1234;
    EXPECT_FALSE(genKey(prov, CALG_AES_256, 0, &out));
    EXPECT_EQ(0u, out);
    out = 0x1234;
    EXPECT_FALSE(getUserKey(prov, AT_SIGNATURE, &out));  // a verify context has no pairs
    EXPECT_EQ(0u, out);
    out = 0x1234;
    const BYTE shortBlob[4] = {8, 2, 0, 0};
    EXPECT_FALSE(importKey(prov, shortBlob, sizeof(shortBlob), 0, 0, &out));
    EXPECT_EQ(kNteBadData, GetLastError());
    EXPECT_EQ(0u, out);
    out = 0x1234;
    EXPECT_FALSE(deriveKey(prov, CALG_RSA_SIGN, 0, 0, &out));
    EXPECT_EQ(kNteBadAlgid, GetLastError());
    EXPECT_EQ(0u, out);
    out = 0x1234;
    EXPECT_FALSE(deriveKey(prov, CALG_DES, reinterpret_cast<HCRYPTHASH>(forged), 0, &out));
    EXPECT_EQ(0x80090002u, GetLastError());  // NTE_BAD_HASH
    EXPECT_EQ(0u, out);
    // Null or -1 output pointers.
    SetLastError(0);
    EXPECT_FALSE(genKey(prov, CALG_DES, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(genKey(prov, CALG_DES, 0, reinterpret_cast<HCRYPTKEY*>(-1)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(release(prov, 0));
    // A released context's handle.
    out = 0x1234;
    SetLastError(0);
    EXPECT_FALSE(genKey(prov, CALG_DES, 0, &out));
    EXPECT_EQ(0x80090001u, GetLastError());  // NTE_BAD_UID
    EXPECT_EQ(0u, out);
}

}  // namespace

namespace {

// The token's storage refusals reach the caller as
// NTE_TOKEN_KEYSET_STORAGE_FULL: a new key set on a token that holds a
// certificate, and a certificate beyond the two the token API lets one
// process write.
TEST_F(ProvKeys, StorageRefusalsAreKeysetStorageFull) {
    constexpr DWORD kStorageFull = 0x80090023u;
    Keyset set("Full");
    ASSERT_NE(0u, set.prov);
    Result pair = Gen(set.prov, AT_KEYEXCHANGE, 0);
    ASSERT_TRUE(pair.ok) << std::hex << pair.error;
    const Bytes pub = DerOfPublicBlob(Export(pair.key, 0, PUBLICKEYBLOB));
    Bytes certs[3];
    for (int i = 0; i < 3; ++i) {
        testpki::UserCert what;
        what.serial = 0x3100 + i;
        certs[i] = testpki::IssueUserCert(pub, what);
        ASSERT_FALSE(certs[i].empty());
    }
    ASSERT_TRUE(CryptSetKeyParam(pair.key, KP_CERTIFICATE, certs[0].data(), 0)) << std::hex << GetLastError();
    ASSERT_TRUE(CryptSetKeyParam(pair.key, KP_CERTIFICATE, certs[1].data(), 0)) << std::hex << GetLastError();
    SetLastError(0);
    EXPECT_FALSE(CryptSetKeyParam(pair.key, KP_CERTIFICATE, certs[2].data(), 0));
    EXPECT_EQ(kStorageFull, GetLastError());
    Acquired more = Acquire("More", CRYPT_NEWKEYSET | CRYPT_SILENT);
    EXPECT_FALSE(more.ok);
    EXPECT_EQ(kStorageFull, more.error);
    CryptDestroyKey(pair.key);
}

// A card error at any of the token calls that change the token while a
// key pair is generated: CryptGenKey fails with NTE_FAIL and leaves no
// pair, or, where the module's own step shrugs the error off (it deletes
// left-over key files before it makes new ones, and a file that is not
// there needs no deleting), it succeeds with a whole pair that signs.
TEST_F(ProvKeys, ACardErrorDuringGenerationFailsOrLeavesAWholePair) {
    int failed = 0, whole = 0;
    for (int k = 1; k <= 24; ++k) {
        Keyset set("Faulty");
        ASSERT_NE(0u, set.prov);
        ASSERT_TRUE(Q().Ctl("fail 0 " + std::to_string(k) + " 0x80616581"));
        Result pair = Gen(set.prov, AT_KEYEXCHANGE, 0);
        ASSERT_TRUE(Q().Ctl("fail 0 0 0"));
        // What the token holds, seen by a context of its own.
        Acquired again = Acquire("Faulty", CRYPT_SILENT);
        ASSERT_TRUE(again.ok) << k << " " << std::hex << again.error;
        HCRYPTKEY user = 0;
        const BOOL held = CryptGetUserKey(again.prov, AT_KEYEXCHANGE, &user);
        if (!pair.ok) {
            ++failed;
            EXPECT_EQ(kNteFail, pair.error) << k;
            EXPECT_FALSE(held) << k << ": a pair is left after a failed generation";
        } else {
            ++whole;
            ASSERT_TRUE(held) << k;
            HCRYPTHASH h = 0;
            ASSERT_TRUE(CryptCreateHash(again.prov, CALG_SHA1, 0, 0, &h));
            ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("whole"), 5, 0));
            BYTE signature[128];
            DWORD n = sizeof(signature);
            EXPECT_TRUE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, signature, &n)) << k << " " << std::hex
                                                                                       << GetLastError();
            EXPECT_TRUE(CryptVerifySignatureA(h, signature, n, user, nullptr, 0)) << k;
            CryptDestroyHash(h);
            CryptDestroyKey(pair.key);
        }
        if (user != 0) {
            CryptDestroyKey(user);
        }
        CryptReleaseContext(again.prov, 0);
    }
    EXPECT_GT(failed, 8);
    EXPECT_GT(whole, 0);
}

}  // namespace
