// Signing and verification through Quessar's function list, as a client
// calls them: HMAC (RFC 2202) and the SSL 3.0 MAC (from OpenSSL digests)
// with generic secrets made by C_CreateObject; RSA verification of
// OpenSSL's signatures with imported public keys and of the token's own;
// signing and verification with recovery; the phase, ending and size-query
// rules of the operation states; a token key destroyed meanwhile.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "legacy/p11/pkcs11.h"
#include "legacy/pklib/pklib_config.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/legacy/config_encoder.h"
#include "tests/legacy/quessar_test_util.h"
#include "tests/oslayer/win_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests signing and verification through the module's function list against answers computed
// independently, with OpenSSL keys, digests and signatures on one side. The fixture starts the
// library and opens a read-write session on slot 0x700 in each test, logging in when asked, and
// makes generic secrets, imported RSA public keys or a token RSA pair. SignThrough and
// VerifyThrough run each operation whole or in two updates. They check the size query, the
// short-buffer answer and that the state has ended afterwards. RSA keys from OpenSSL are cached
// per size for the whole suite, so every test asking for a size gets the same key.
qtest::Module g_quessar;
// The module's function list, copied from g_quessar once per suite; SetUp asserts it before any
// test runs.
CK_FUNCTION_LIST* f = nullptr;

const uint8_t kUser[] = DVSIM_USER_PIN;
// The byte length of the user PIN passed to C_Login.
const CK_ULONG kPinLength = 8;

// Gives a byte vector's storage to the C interface, which takes non-const pointers; the functions
// here only read through it.
CK_BYTE_PTR B(const Bytes& b) {
    return const_cast<CK_BYTE_PTR>(b.data());
}
// Vector length as CK_ULONG, the type every length argument of the interface uses.
CK_ULONG L(const Bytes& b) {
    return static_cast<CK_ULONG>(b.size());
}
// The characters of s as bytes, without a terminating zero, as known-answer data.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// ---- OpenSSL's side ----

EVP_PKEY* NewRsaKey(int bits) {
    // Generates a fresh RSA key of the given size, returning null on any failure; the caller owns
    // the key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 ||
        EVP_PKEY_generate(ctx, &key) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// One RSA parameter as big-endian bytes with no leading zeros; empty if the key lacks it.
Bytes KeyPart(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        out.resize(BN_num_bytes(bn));
        BN_bn2bin(bn, out.data());
    }
    BN_clear_free(bn);
    return out;
}

// A PKCS#1 v1.5 signature with a digest (md) or over raw data (md null:
// type 1 padding around the data), or the raw private operation.
Bytes OpenSslSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, bool raw = false) {
    // Sized to the modulus, which is the length of every RSA signature and raw result here, for
    // example 128 bytes for 1024 bits.
    Bytes sig(EVP_PKEY_get_size(key));
    size_t n = sig.size();
    if (md != nullptr) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok ? sig : Bytes();
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Without a digest, PKCS#1 padding wraps the data itself, so the caller must supply any
    // DigestInfo. With raw set, no padding is added, and the data must be exactly the modulus
    // length and below the modulus.
    bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, sig.data(), &n, data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? sig : Bytes();
}

// The whole digest of data; a failure would leave n at 0 and give an empty result.
Bytes Digest(const EVP_MD* md, const Bytes& data) {
    uint8_t h[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), h, &n, md, nullptr);
    return Bytes(h, h + n);
}

// The SSL 3.0 MAC from OpenSSL's digests: H(K || pad2 || H(K || pad1 || data)).
Bytes Ssl3Mac(const EVP_MD* md, const Bytes& key, const Bytes& data, size_t length) {
    // The pad length depends on the digest size: 48 bytes for a 16-byte digest such as MD5, 40 for
    // a 20-byte one such as SHA-1.
    size_t pad = EVP_MD_get_size(md) == 16 ? 48 : 40;
    Bytes inner = key;
    inner.insert(inner.end(), pad, 0x36);
    inner.insert(inner.end(), data.begin(), data.end());
    Bytes outer = key;
    outer.insert(outer.end(), pad, 0x5C);
    // The inner hash over key, 0x36 pad and data is computed first and then appended to key and
    // 0x5C pad for the outer hash.
    Bytes h = Digest(md, inner);
    outer.insert(outer.end(), h.begin(), h.end());
    h = Digest(md, outer);
    // Cut to the requested MAC length, for example 4 of MD5's 16 bytes.
    h.resize(length);
    return h;
}

// Bytes put in front of a SHA-256 digest to form the block the CKM_RSA_PKCS cases sign and
// recover.
const uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

class QuessarSign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_quessar.Load("quessarsign");
        f = g_quessar.f;
    }
    static void TearDownTestSuite() { g_quessar.Unload(); }
    // One fixture token in port 0 (slot 0x700), the others unplugged.
    void SetUp() override {
        ASSERT_NE(nullptr, f);
        // Runs before every test, giving one fixture token on slot 0x700.
        g_quessar.Tokens(1);
    }
    // Ignores the result, since some tests never initialise the library.
    void TearDown() override { f->C_Finalize(nullptr); }

    // The library started and a read-write session on slot 0x700.
    CK_SESSION_HANDLE Start(bool login = false) {
        // EXPECT rather than ASSERT so a handle can still be returned; the following calls then
        // fail on their own.
        EXPECT_EQ(CKR_OK, f->C_Initialize(nullptr));
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, f->C_OpenSession(0x700, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        if (login) {
            EXPECT_EQ(CKR_OK, f->C_Login(h, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(kUser), kPinLength));
        }
        return h;
    }

    // A generic secret for signing and verifying; a token object when asked.
    CK_OBJECT_HANDLE Secret(CK_SESSION_HANDLE h, const Bytes& value, bool token = false,
                            CK_KEY_TYPE type = CKK_GENERIC_SECRET, CK_BBOOL sign = CK_TRUE) {
        // The key always allows verification; only CKA_SIGN and CKA_TOKEN follow the arguments, so
        // one call can make a key that cannot sign.
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE, onToken = token ? CK_TRUE : CK_FALSE;
        // Six attributes, matching the count passed to C_CreateObject below.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_VALUE, B(value), L(value)}, {CKA_SIGN, &sign, 1},
                            {CKA_VERIFY, &yes, 1},           {CKA_TOKEN, &onToken, 1}};
        CK_OBJECT_HANDLE k = 0;
        EXPECT_EQ(CKR_OK, f->C_CreateObject(h, t, 6, &k));
        return k;
    }

    // An RSA public key from OpenSSL's key, as a session object.
    CK_OBJECT_HANDLE ImportPublic(CK_SESSION_HANDLE h, EVP_PKEY* key) {
        // The modulus and public exponent from OpenSSL's key become a session public key that may
        // verify; the key made by the module holds no private part.
        Bytes n = KeyPart(key, OSSL_PKEY_PARAM_RSA_N), e = KeyPart(key, OSSL_PKEY_PARAM_RSA_E);
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_MODULUS, B(n), L(n)},     {CKA_PUBLIC_EXPONENT, B(e), L(e)},
                            {CKA_VERIFY, &yes, 1}};
        CK_OBJECT_HANDLE k = 0;
        EXPECT_EQ(CKR_OK, f->C_CreateObject(h, t, 5, &k));
        return k;
    }

    // An RSA key pair made by the token (needs the user's login).
    void TokenPair(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri) {
        // 1024 bits, so every signature from this pair is 128 bytes, which the token tests rely
        // on.
        CK_ULONG bits = 1024;
        CK_BYTE exponent[3] = {1, 0, 1};
        CK_BBOOL yes = CK_TRUE;
        CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
        // Both halves are token objects; the private half is also private, so a login must be
        // active before the call.
        CK_ATTRIBUTE pubT[] = {{CKA_CLASS, &pubClass, 4}, {CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, 4},
                               {CKA_PUBLIC_EXPONENT, exponent, 3}, {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE priT[] = {{CKA_CLASS, &priClass, 4}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1},
                               {CKA_SIGN, &yes, 1}};
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(CKR_OK, f->C_GenerateKeyPair(h, &m, pubT, 5, priT, 4, pub, pri));
    }

    // Keys are made on first use and kept for the whole suite. Indexes 0 to 2 hold 512, 1024 and
    // 2048 bits, and index 3 holds any other size. Whichever other size is asked for first, 768
    // here, fills index 3, and later requests for other sizes return that key.
    static EVP_PKEY* Key(int bits) {
        static EVP_PKEY* keys[4] = {};
        int i = bits == 512 ? 0 : bits == 1024 ? 1 : bits == 2048 ? 2 : 3;
        if (keys[i] == nullptr) {
            keys[i] = NewRsaKey(bits);
        }
        return keys[i];
    }
};

// One MAC through C_Sign (with a size query and a short buffer first) or
// C_SignUpdate and C_SignFinal in parts.
Bytes SignThrough(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& data, bool parts,
                  CK_ULONG expectLength) {
    // Runs one sign operation and returns its output. The checks along the way: a size query
    // returns expectLength; a buffer one byte short gives CKR_BUFFER_TOO_SMALL and the length but
    // leaves the operation open; the last call with a 256-byte buffer completes it. After that,
    // C_SignFinal must report no operation.
    EXPECT_EQ(CKR_OK, f->C_SignInit(h, m, key));
    Bytes out(256);
    CK_ULONG n = 0;
    if (parts) {
        // Two updates, for example 4 and 4 bytes of "Hi There", or 38 and 39 of 77 bytes; with
        // empty data both updates carry nothing.
        size_t half = data.size() / 2;
        EXPECT_EQ(CKR_OK, f->C_SignUpdate(h, B(data), static_cast<CK_ULONG>(half)));
        EXPECT_EQ(CKR_OK, f->C_SignUpdate(h, B(data) + half, static_cast<CK_ULONG>(data.size() - half)));
        EXPECT_EQ(CKR_OK, f->C_SignFinal(h, nullptr, &n));
        EXPECT_EQ(expectLength, n);
        n = expectLength - 1;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_SignFinal(h, out.data(), &n));
        // The refused short call still reports the full length and does not end the state, which
        // is why the next call can finish.
        EXPECT_EQ(expectLength, n);
        n = L(out);
        EXPECT_EQ(CKR_OK, f->C_SignFinal(h, out.data(), &n));
    } else {
        EXPECT_EQ(CKR_OK, f->C_Sign(h, B(data), L(data), nullptr, &n));
        EXPECT_EQ(expectLength, n);
        n = expectLength - 1;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_Sign(h, B(data), L(data), out.data(), &n));
        EXPECT_EQ(expectLength, n);
        n = L(out);
        EXPECT_EQ(CKR_OK, f->C_Sign(h, B(data), L(data), out.data(), &n));
    }
    // The completed call ended the operation, so a further final has nothing to finish.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_SignFinal(h, nullptr, &n));
    out.resize(n);
    return out;
}

// A verification through C_Verify or C_VerifyUpdate and C_VerifyFinal; the
// state ends whatever the result.
CK_RV VerifyThrough(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& data,
                    const Bytes& signature, bool parts) {
    // An init failure is returned at once, with no state opened and none to check.
    CK_RV rv = f->C_VerifyInit(h, m, key);
    if (rv != CKR_OK) {
        return rv;
    }
    if (parts) {
        size_t half = data.size() / 2;
        EXPECT_EQ(CKR_OK, f->C_VerifyUpdate(h, B(data), static_cast<CK_ULONG>(half)));
        EXPECT_EQ(CKR_OK, f->C_VerifyUpdate(h, B(data) + half, static_cast<CK_ULONG>(data.size() - half)));
        // Whole or in two halves, like SignThrough, so both paths are held to the same result.
        rv = f->C_VerifyFinal(h, B(signature), L(signature));
    } else {
        rv = f->C_Verify(h, B(data), L(data), B(signature), L(signature));
    }
    CK_BYTE one = 0;
    // Whatever the verification returned, a success or a rejected signature, no operation may
    // remain; the one-byte signature only needs to be non-null.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_VerifyFinal(h, &one, 1));
    return rv;
}

// Lowercase hex, two digits per byte, so results compare with the known answers as strings.
std::string Hex(const Bytes& b) {
    std::string s;
    char x[3];
    for (uint8_t c : b) {
        snprintf(x, sizeof x, "%02x", c);
        s += x;
    }
    return s;
}

// Flips the lowest bit of one byte, giving data or a signature that differs in just that place.
Bytes Altered(Bytes b, size_t at) {
    b[at] ^= 0x01;
    return b;
}

// Each RFC 2202 case creates a generic secret from the key, signs the data whole and in parts, and
// compares the MAC with the published value. The MAC must then verify, and must fail with a
// flipped last byte or a flipped first data byte. One byte more or less gives
// CKR_SIGNATURE_LEN_RANGE.
TEST_F(QuessarSign, HmacKnownAnswers) {
    CK_SESSION_HANDLE h = Start();
    // RFC 2202: test cases 1, 2, 3, 5 (the general forms, truncated to 96
    // bits) and 6 of each hash.
    const std::string larger = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct Row {
        CK_MECHANISM_TYPE mechanism;
        Bytes key, data;
        CK_ULONG length;
        const char* mac;
    } rows[] = {
        {CKM_MD5_HMAC, Bytes(16, 0x0b), Text("Hi There"), 16, "9294727a3638bb1c13f48ef8158bfc9d"},
        {CKM_MD5_HMAC, Text("Jefe"), Text("what do ya want for nothing?"), 16, "750c783e6ab0b503eaa86e310a5db738"},
        {CKM_MD5_HMAC, Bytes(16, 0xaa), Bytes(50, 0xdd), 16, "56be34521d144c88dbb8c733f0e8b3f6"},
        {CKM_MD5_HMAC_GENERAL, Bytes(16, 0x0c), Text("Test With Truncation"), 12, "56461ef2342edc00f9bab995"},
        {CKM_MD5_HMAC_GENERAL, Bytes(80, 0xaa), Text(larger), 16, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {CKM_SHA_1_HMAC, Bytes(20, 0x0b), Text("Hi There"), 20, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CKM_SHA_1_HMAC, Text("Jefe"), Text("what do ya want for nothing?"), 20,
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CKM_SHA_1_HMAC, Bytes(20, 0xaa), Bytes(50, 0xdd), 20, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {CKM_SHA_1_HMAC_GENERAL, Bytes(20, 0x0c), Text("Test With Truncation"), 12, "4c1a03424b55e07fe7f27be1"},
        {CKM_SHA_1_HMAC_GENERAL, Bytes(80, 0xaa), Text(larger), 20, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const Row& r : rows) {
        CK_OBJECT_HANDLE key = Secret(h, r.key);
        CK_ULONG length = r.length;
        bool general = r.mechanism == CKM_MD5_HMAC_GENERAL || r.mechanism == CKM_SHA_1_HMAC_GENERAL;
        // General mechanisms carry the output length as a 4-byte CK_ULONG parameter, for example
        // 12 for truncation; the others take none and give the full digest size.
        CK_MECHANISM m = {r.mechanism, general ? &length : nullptr, general ? static_cast<CK_ULONG>(4) : 0};
        for (bool parts : {false, true}) {
            Bytes mac = SignThrough(h, &m, key, r.data, parts, r.length);
            EXPECT_EQ(r.mac, Hex(mac)) << r.mac << (parts ? " in parts" : "");
            EXPECT_EQ(CKR_OK, VerifyThrough(h, &m, key, r.data, mac, parts)) << r.mac;
            // Flipping the last byte, at r.length - 1, tests the end of a truncated MAC too.
            EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyThrough(h, &m, key, r.data, Altered(mac, r.length - 1), parts));
            EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyThrough(h, &m, key, Altered(r.data, 0), mac, parts));
            Bytes longer = mac;
            longer.push_back(0);
            EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, VerifyThrough(h, &m, key, r.data, longer, parts));
            // Shortens mac itself; it is rebuilt by SignThrough on the next pass of the parts
            // loop.
            mac.pop_back();
            EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, VerifyThrough(h, &m, key, r.data, mac, parts));
        }
        EXPECT_EQ(CKR_OK, f->C_DestroyObject(h, key));
    }
}

// One random 48-byte secret and 77 random bytes of data are used for all rows, with the expected
// MAC computed by Ssl3Mac. Each length from 4 up to the digest size must match it whole and in
// parts, verify, and fail when flipped or a byte short.
TEST_F(QuessarSign, Ssl3MacOfEveryLength) {
    CK_SESSION_HANDLE h = Start();
    Bytes secret(48);
    RAND_bytes(secret.data(), 48);
    Bytes data(77);
    RAND_bytes(data.data(), 77);
    CK_OBJECT_HANDLE key = Secret(h, secret);
    struct Row {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
        CK_ULONG length;
    } rows[] = {
        {CKM_SSL3_MD5_MAC, EVP_md5(), 4},   {CKM_SSL3_MD5_MAC, EVP_md5(), 11},   {CKM_SSL3_MD5_MAC, EVP_md5(), 16},
        {CKM_SSL3_SHA1_MAC, EVP_sha1(), 4}, {CKM_SSL3_SHA1_MAC, EVP_sha1(), 16}, {CKM_SSL3_SHA1_MAC, EVP_sha1(), 20},
    };
    for (const Row& r : rows) {
        CK_ULONG length = r.length;
        // The SSL 3.0 MAC always takes its output length as a 4-byte parameter.
        CK_MECHANISM m = {r.mechanism, &length, 4};
        Bytes want = Ssl3Mac(r.md, secret, data, r.length);
        for (bool parts : {false, true}) {
            EXPECT_EQ(Hex(want), Hex(SignThrough(h, &m, key, data, parts, r.length))) << r.mechanism << " " << r.length;
            EXPECT_EQ(CKR_OK, VerifyThrough(h, &m, key, data, want, parts));
            EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyThrough(h, &m, key, data, Altered(want, 0), parts));
            Bytes shorter(want.begin(), want.end() - 1);
            EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, VerifyThrough(h, &m, key, data, shorter, parts));
        }
    }
}

// Each row calls C_SignInit or C_VerifyInit with a mechanism, parameter and key. It checks which
// parameter lengths each MAC accepts (general HMAC up to the digest size, SSL 3.0 MAC from 4 up to
// it). It also checks that key types, missing CKA_SIGN and unsupported mechanisms are refused.
TEST_F(QuessarSign, RefusesBadMacParametersAndKeys) {
    CK_SESSION_HANDLE h = Start();
    CK_OBJECT_HANDLE secret = Secret(h, Bytes(20, 7));
    CK_OBJECT_HANDLE des3 = Secret(h, Bytes(24, 7), false, CKK_DES3);
    CK_OBJECT_HANDLE noSign = Secret(h, Bytes(20, 7), false, CKK_GENERIC_SECRET, CK_FALSE);
    // A 1024-bit imported public key, used for the key type mismatch and the parameter checks on
    // the RSA mechanisms.
    CK_OBJECT_HANDLE pub = ImportPublic(h, Key(1024));
    // The software RSA context takes moduli of 512, 1024 and 2048 bits; its
    // own code answers for others.
    CK_OBJECT_HANDLE odd = ImportPublic(h, Key(768));
    // Parameter values picked by each row's index; 3 and 17 sit just outside the accepted range of
    // the MD5 MACs, and 21 just outside that of the SHA-1 ones.
    CK_ULONG values[] = {0, 3, 4, 16, 17, 20, 21};
    struct Row {
        const char* what;
        bool verify;
        CK_MECHANISM_TYPE mechanism;
        int value;  // index into values; -1 no parameter, -2 two bytes
        CK_OBJECT_HANDLE* key;
        CK_RV want;
    } rows[] = {
        {"HMAC with a parameter", false, CKM_SHA_1_HMAC, 2, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"general HMAC without one", false, CKM_SHA_1_HMAC_GENERAL, -1, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"general HMAC of 2 bytes", false, CKM_MD5_HMAC_GENERAL, -2, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"general HMAC length 0", false, CKM_MD5_HMAC_GENERAL, 0, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"general MD5 HMAC length 17", true, CKM_MD5_HMAC_GENERAL, 4, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"general SHA-1 HMAC length 21", false, CKM_SHA_1_HMAC_GENERAL, 6, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"general SHA-1 HMAC length 20", false, CKM_SHA_1_HMAC_GENERAL, 5, &secret, CKR_OK},
        {"SSL3 MD5 MAC length 17", false, CKM_SSL3_MD5_MAC, 4, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"SSL3 MD5 MAC length 3", true, CKM_SSL3_MD5_MAC, 1, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"SSL3 SHA-1 MAC length 21", false, CKM_SSL3_SHA1_MAC, 6, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"SSL3 SHA-1 MAC length 20", false, CKM_SSL3_SHA1_MAC, 5, &secret, CKR_OK},
        {"SSL3 MAC without a length", false, CKM_SSL3_SHA1_MAC, -1, &secret, CKR_MECHANISM_PARAM_INVALID},
        {"HMAC with a DES3 key", false, CKM_SHA_1_HMAC, -1, &des3, CKR_KEY_TYPE_INCONSISTENT},
        {"SSL3 MAC with a DES3 key", false, CKM_SSL3_MD5_MAC, 2, &des3, CKR_KEY_TYPE_INCONSISTENT},
        {"HMAC with an RSA key", true, CKM_MD5_HMAC, -1, &pub, CKR_KEY_TYPE_INCONSISTENT},
        {"HMAC key without CKA_SIGN", false, CKM_MD5_HMAC, -1, &noSign, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"MD2 HMAC", false, CKM_MD2_HMAC, -1, &secret, CKR_GENERAL_ERROR},
        {"RSA with a secret key", true, CKM_RSA_PKCS, -1, &secret, CKR_KEY_TYPE_INCONSISTENT},
        {"RSA with a parameter", true, CKM_RSA_PKCS, 2, &pub, CKR_MECHANISM_PARAM_INVALID},
        {"SHA-1 with RSA with a parameter", true, CKM_SHA1_RSA_PKCS, 2, &pub, CKR_MECHANISM_PARAM_INVALID},
        {"RSA with a 768-bit key", true, CKM_RSA_X_509, -1, &odd, 0x80600D03},
        {"SHA-256 HMAC, not in the table", false, 0x251, -1, &secret, CKR_MECHANISM_INVALID},
        {"a digest", false, CKM_SHA_1, -1, &secret, CKR_MECHANISM_INVALID},
        {"a cipher", true, CKM_DES3_ECB, -1, &des3, CKR_MECHANISM_INVALID},
    };
    for (const Row& r : rows) {
        CK_MECHANISM m = {r.mechanism, nullptr, 0};
        if (r.value >= 0) {
            m.pParameter = &values[r.value];
            m.ulParameterLen = 4;
        } else if (r.value == -2) {
            // Points at values[2] but announces only 2 bytes, so the parameter is shorter than a
            // CK_ULONG.
            m.pParameter = &values[2];
            m.ulParameterLen = 2;
        }
        // Nothing follows a refused init, so a refused row leaves no state for the next one.
        CK_RV rv = r.verify ? f->C_VerifyInit(h, &m, *r.key) : f->C_SignInit(h, &m, *r.key);
        EXPECT_EQ(r.want, rv) << r.what;
        // Only sign rows expect CKR_OK, so this branch finishes a sign state. The size query must
        // give the length asked for, for example 20 for values[5], and the final call ends the
        // state before the next row's init.
        if (rv == CKR_OK) {
            CK_ULONG n = 0;
            EXPECT_EQ(CKR_OK, f->C_SignFinal(h, nullptr, &n)) << r.what;
            EXPECT_EQ(values[r.value], n) << r.what;
            Bytes out(n);
            EXPECT_EQ(CKR_OK, f->C_SignFinal(h, out.data(), &n)) << r.what;
        }
    }
}

// For each key size, four signatures made by OpenSSL must verify through the imported public key:
// SHA-1 and MD5 with RSA over the data, PKCS#1 over a SHA-256 DigestInfo, and raw over a random
// block. Each must fail with a flipped byte, altered data or a value above the modulus. A length
// one off in either direction gives CKR_SIGNATURE_LEN_RANGE. Recovery then returns what each raw
// or PKCS#1 signature signed.
TEST_F(QuessarSign, VerifiesOpenSslSignaturesWithImportedKeys) {
    CK_SESSION_HANDLE h = Start();
    Bytes data(100);
    RAND_bytes(data.data(), 100);
    for (int bits : {512, 1024, 2048}) {
        EVP_PKEY* key = Key(bits);
        ASSERT_NE(nullptr, key);
        CK_OBJECT_HANDLE pub = ImportPublic(h, key);
        // Signature length in bytes: 64, 128 or 256.
        size_t k = static_cast<size_t>(bits / 8);
        Bytes info(kSha256Info, kSha256Info + sizeof kSha256Info);
        Bytes sha256 = Digest(EVP_sha256(), data);
        // The DigestInfo, 19 prefix bytes plus the 32-byte digest, is what CKM_RSA_PKCS signs
        // here.
        info.insert(info.end(), sha256.begin(), sha256.end());
        Bytes block(k);
        RAND_bytes(block.data(), static_cast<int>(k));
        // A zero first byte keeps the random block below any modulus of this length, which the raw
        // private operation needs.
        block[0] = 0;
        struct Case {
            CK_MECHANISM_TYPE mechanism;
            const Bytes* signed_;
            Bytes signature;
        } cases[] = {
            {CKM_SHA1_RSA_PKCS, &data, OpenSslSign(key, EVP_sha1(), data)},
            {CKM_MD5_RSA_PKCS, &data, OpenSslSign(key, EVP_md5(), data)},
            {CKM_RSA_PKCS, &info, OpenSslSign(key, nullptr, info)},
            {CKM_RSA_X_509, &block, OpenSslSign(key, nullptr, block, true)},
        };
        for (const Case& c : cases) {
            ASSERT_EQ(k, c.signature.size()) << bits;
            CK_MECHANISM m = {c.mechanism, nullptr, 0};
            const Bytes& in = *c.signed_;
            // Only the digest mechanisms are run in parts; plain RSA refuses updates, as the phase
            // test shows.
            bool parts = c.mechanism == CKM_SHA1_RSA_PKCS || c.mechanism == CKM_MD5_RSA_PKCS;
            EXPECT_EQ(CKR_OK, VerifyThrough(h, &m, pub, in, c.signature, false)) << bits << " " << c.mechanism;
            if (parts) {
                EXPECT_EQ(CKR_OK, VerifyThrough(h, &m, pub, in, c.signature, true)) << bits << " " << c.mechanism;
            }
            EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyThrough(h, &m, pub, in, Altered(c.signature, k / 2), false));
            EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyThrough(h, &m, pub, Altered(in, in.size() - 1), c.signature, false));
            // A value above the modulus is no signature either.
            EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyThrough(h, &m, pub, in, Bytes(k, 0xFF), false));
            // Dropping the first byte gives a signature one byte shorter than the modulus.
            Bytes shorter(c.signature.begin() + 1, c.signature.end());
            EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, VerifyThrough(h, &m, pub, in, shorter, false));
            Bytes longer = c.signature;
            longer.push_back(0);
            EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, VerifyThrough(h, &m, pub, in, longer, false));
        }
        // Recovery gives the signed data back: the DigestInfo of the
        // PKCS#1 signature, the whole block of the raw one.
        for (const Case& c : {cases[2], cases[3]}) {
            CK_MECHANISM m = {c.mechanism, nullptr, 0};
            // A second init while one is open is refused and must not disturb the first.
            ASSERT_EQ(CKR_OK, f->C_VerifyRecoverInit(h, &m, pub));
            EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_VerifyRecoverInit(h, &m, pub));
            CK_ULONG n = 0;
            // The size query, the one-short call and the final call give the same length: 51 bytes
            // of DigestInfo for the PKCS#1 case, k for the raw block.
            ASSERT_EQ(CKR_OK, f->C_VerifyRecover(h, B(c.signature), L(c.signature), nullptr, &n));
            EXPECT_EQ(c.signed_->size(), n);
            Bytes out(n);
            n = L(out) - 1;
            ASSERT_EQ(CKR_BUFFER_TOO_SMALL, f->C_VerifyRecover(h, B(c.signature), L(c.signature), out.data(), &n));
            EXPECT_EQ(c.signed_->size(), n);
            ASSERT_EQ(CKR_OK, f->C_VerifyRecover(h, B(c.signature), L(c.signature), out.data(), &n));
            EXPECT_EQ(*c.signed_, out);
            EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                      f->C_VerifyRecover(h, B(c.signature), L(c.signature), out.data(), &n));
        }
        CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
        Bytes out(k);
        CK_ULONG n = L(out);
        ASSERT_EQ(CKR_OK, f->C_VerifyRecoverInit(h, &pkcs, pub));
        // The raw signature's recovered block has no type 1 padding, so recovery under
        // CKR_RSA_PKCS rejects it.
        EXPECT_EQ(CKR_SIGNATURE_INVALID, f->C_VerifyRecover(h, B(cases[3].signature), static_cast<CK_ULONG>(k),
                                                           out.data(), &n));
        ASSERT_EQ(CKR_OK, f->C_VerifyRecoverInit(h, &pkcs, pub));
        // A signature one byte short is refused, and the refusal ends the recovery, as the next
        // call shows.
        EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, f->C_VerifyRecover(h, B(cases[2].signature),
                                                             static_cast<CK_ULONG>(k - 1), out.data(), &n));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_VerifyRecover(h, B(cases[2].signature),
                                                                   static_cast<CK_ULONG>(k), out.data(), &n));
        // The digest-with-RSA mechanisms open a recovery and then refuse it.
        CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
        // These mechanisms pass the init but not the call, which refuses them and ends the state.
        ASSERT_EQ(CKR_OK, f->C_VerifyRecoverInit(h, &sha1, pub));
        EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_VerifyRecover(h, B(cases[0].signature), static_cast<CK_ULONG>(k),
                                                           out.data(), &n));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_VerifyRecover(h, B(cases[0].signature),
                                                                   static_cast<CK_ULONG>(k), out.data(), &n));
    }
}

// A token key pair signs with each RSA mechanism, and the imported public half verifies the
// result. Raw recovery of an MD5 signature must show the type 1 block with the MD5 DigestInfo at
// its end. The pair is then used to sign with recovery and read the data back. Further checks
// cover the padding limit of 117 bytes and which half may do what. C_SignFinal with no update must
// sign empty data.
TEST_F(QuessarSign, TokenSignaturesVerifyAndRecover) {
    // Logged in, since the token pair's private half is a private object.
    CK_SESSION_HANDLE h = Start(true);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    TokenPair(h, &pub, &pri);
    Bytes data = Text("signed by the token, checked by the module");
    CK_MECHANISM_TYPE mechanisms[] = {CKM_SHA1_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_RSA_PKCS, CKM_RSA_X_509};
    for (CK_MECHANISM_TYPE mt : mechanisms) {
        CK_MECHANISM m = {mt, nullptr, 0};
        // Each signature is 128 bytes, the modulus of the 1024-bit pair.
        Bytes signature = SignThrough(h, &m, pri, data, false, 128);
        ASSERT_EQ(128u, signature.size());
        EXPECT_EQ(CKR_OK, VerifyThrough(h, &m, pub, data, signature, false)) << mt;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyThrough(h, &m, pub, data, Altered(signature, 5), false)) << mt;
        Bytes shorter(signature.begin(), signature.end() - 1);
        EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, VerifyThrough(h, &m, pub, data, shorter, false)) << mt;
    }

    // An MD5 signature carries the MD5 DigestInfo: raw recovery shows it.
    CK_MECHANISM md5 = {CKM_MD5_RSA_PKCS, nullptr, 0};
    Bytes signature = SignThrough(h, &md5, pri, data, true, 128);
    EXPECT_EQ(CKR_OK, VerifyThrough(h, &md5, pub, data, signature, true));
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_VerifyRecoverInit(h, &raw, pub));
    Bytes block(128);
    CK_ULONG n = 128;
    ASSERT_EQ(CKR_OK, f->C_VerifyRecover(h, B(signature), 128, block.data(), &n));
    ASSERT_EQ(128u, n);
    // The last 35 bytes of the block: the 19 bytes written in hex below followed by the 16-byte
    // MD5 digest.
    Bytes tail(block.end() - 35, block.end());
    EXPECT_EQ("003020300c06082a864886f70d020505000410" + Hex(Digest(EVP_md5(), data)), Hex(tail));
    // The second byte of the recovered block marks type 1 padding, the kind used for signatures.
    EXPECT_EQ(0x01, block[1]);

    // Signing with recovery: the data comes back from verification with
    // recovery.
    for (CK_MECHANISM_TYPE mt : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
        CK_MECHANISM m = {mt, nullptr, 0};
        ASSERT_EQ(CKR_OK, f->C_SignRecoverInit(h, &m, pri));
        EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_SignRecoverInit(h, &m, pri));
        Bytes out(128);
        n = 0;
        ASSERT_EQ(CKR_OK, f->C_SignRecover(h, B(data), L(data), nullptr, &n));
        EXPECT_EQ(128u, n);
        // 100 bytes is short of the 128 needed, so the call is refused with the full length and
        // stays open for the next call.
        n = 100;
        ASSERT_EQ(CKR_BUFFER_TOO_SMALL, f->C_SignRecover(h, B(data), L(data), out.data(), &n));
        EXPECT_EQ(128u, n);
        ASSERT_EQ(CKR_OK, f->C_SignRecover(h, B(data), L(data), out.data(), &n));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_SignRecover(h, B(data), L(data), out.data(), &n));
        ASSERT_EQ(CKR_OK, f->C_VerifyRecoverInit(h, &m, pub));
        Bytes back(128);
        n = 128;
        ASSERT_EQ(CKR_OK, f->C_VerifyRecover(h, out.data(), 128, back.data(), &n));
        back.resize(n);
        if (mt == CKM_RSA_PKCS) {
            // PKCS#1 recovery strips the padding and returns exactly the signed data.
            EXPECT_EQ(data, back);
        } else {
            // Raw recovery returns the whole 128-byte block: zeros, then the data at its end.
            EXPECT_EQ(Bytes(data.begin(), data.end()), Bytes(back.end() - data.size(), back.end()));
            EXPECT_EQ(Bytes(128 - data.size(), 0), Bytes(back.begin(), back.end() - data.size()));
        }
    }
    // Too long for the type 1 padding; a digest mechanism opens a
    // sign-recover state that its call then refuses; the public key cannot.
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    // Type 1 padding takes at least 11 bytes, so a 128-byte modulus leaves room for 117 bytes of
    // data; 118 is one too many.
    Bytes big(118, 1);
    Bytes out(128);
    n = 128;
    ASSERT_EQ(CKR_OK, f->C_SignRecoverInit(h, &pkcs, pri));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, f->C_SignRecover(h, B(big), 118, out.data(), &n));
    // The too-long data ended the state, so this call is refused even though its 117 bytes would
    // fit.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_SignRecover(h, B(big), 117, out.data(), &n));
    ASSERT_EQ(CKR_OK, f->C_SignRecoverInit(h, &pkcs, pri));
    EXPECT_EQ(CKR_OK, f->C_SignRecover(h, B(big), 117, out.data(), &n));
    CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_SignRecoverInit(h, &sha1, pri));
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_SignRecover(h, B(data), L(data), out.data(), &n));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_SignRecover(h, B(data), L(data), out.data(), &n));
    // A public key cannot sign with recovery, and a private key cannot verify by either path.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, f->C_SignRecoverInit(h, &pkcs, pub));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, f->C_VerifyInit(h, &pkcs, pri));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, f->C_VerifyRecoverInit(h, &pkcs, pri));

    // The final of a plain RSA signature signs empty data.
    ASSERT_EQ(CKR_OK, f->C_SignInit(h, &pkcs, pri));
    n = 128;
    ASSERT_EQ(CKR_OK, f->C_SignFinal(h, out.data(), &n));
    EXPECT_EQ(128u, n);
    EXPECT_EQ(CKR_OK, VerifyThrough(h, &pkcs, pub, Bytes(), out, false));
    ASSERT_EQ(CKR_OK, f->C_VerifyInit(h, &pkcs, pub));
    EXPECT_EQ(CKR_OK, f->C_VerifyFinal(h, out.data(), 128));
    EXPECT_EQ(CKR_OK, f->C_DestroyObject(h, pub));
    EXPECT_EQ(CKR_OK, f->C_DestroyObject(h, pri));
}

// A private key built from all eight RSA parts through C_CreateObject can start a signature and
// answer the size query with 128 bytes. The signature itself fails with CKR_GENERAL_ERROR, and the
// failure ends the state.
TEST_F(QuessarSign, ASessionPrivateKeyCannotSign) {
    CK_SESSION_HANDLE h = Start(true);
    EVP_PKEY* key = Key(1024);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,        OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,  OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                 CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    Bytes parts[8];
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    // Each OpenSSL parameter goes to the attribute at the same index in types.
    for (int i = 0; i < 8; ++i) {
        parts[i] = KeyPart(key, names[i]);
        t.push_back({types[i], B(parts[i]), L(parts[i])});
    }
    CK_OBJECT_HANDLE pri = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, t.data(), static_cast<CK_ULONG>(t.size()), &pri));
    CK_MECHANISM m = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_SignInit(h, &m, pri));
    Bytes out(128);
    CK_ULONG n = 0;
    // Three bytes of the zeroed output buffer serve as the data.
    EXPECT_EQ(CKR_OK, f->C_Sign(h, out.data(), 3, nullptr, &n));
    EXPECT_EQ(128u, n);
    EXPECT_EQ(CKR_GENERAL_ERROR, f->C_Sign(h, out.data(), 3, out.data(), &n));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Sign(h, out.data(), 3, out.data(), &n));
}

// Argument errors are checked first, then states that were never started. It also checks that a
// single-part call after an update is refused and ends nothing, and that sign and verify states
// are kept apart. Plain RSA refuses updates and ends on a wrong length. Closing a session ends its
// open states.
TEST_F(QuessarSign, FollowsThePhaseAndEndingRules) {
    CK_SESSION_HANDLE h = Start();
    CK_OBJECT_HANDLE secret = Secret(h, Bytes(16, 3));
    CK_OBJECT_HANDLE pub = ImportPublic(h, Key(1024));
    CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Bytes data(10, 9), mac(20), sig(128);
    CK_ULONG n = 20;
    CK_BYTE one = 1;

    // Arguments before the frame.
    struct Row {
        const char* what;
        // got holds the result of a call made while the array is built; a braced list runs its
        // calls in the order written, so the session is in the state each row expects.
        CK_RV got, want;
    } args[] = {
        {"SignInit session 0", f->C_SignInit(0, &hmac, secret), CKR_SESSION_HANDLE_INVALID},
        {"SignInit no mechanism", f->C_SignInit(h, nullptr, 0), CKR_MECHANISM_INVALID},
        {"SignInit key 0", f->C_SignInit(h, &hmac, 0), CKR_KEY_HANDLE_INVALID},
        {"VerifyInit key 0", f->C_VerifyInit(h, &hmac, 0), CKR_KEY_HANDLE_INVALID},
        {"VerifyInit session 0", f->C_VerifyInit(0, &hmac, secret), CKR_SESSION_HANDLE_INVALID},
        {"SignRecoverInit no mechanism", f->C_SignRecoverInit(h, nullptr, secret), CKR_MECHANISM_INVALID},
        {"VerifyRecoverInit key 0", f->C_VerifyRecoverInit(h, &pkcs, 0), CKR_KEY_HANDLE_INVALID},
        {"Sign no length", f->C_Sign(h, B(data), 10, B(mac), nullptr), CKR_ARGUMENTS_BAD},
        {"Sign session 0", f->C_Sign(0, B(data), 10, B(mac), &n), CKR_SESSION_HANDLE_INVALID},
        {"Sign session 0 after the arguments", f->C_Sign(0, B(data), 10, B(mac), nullptr), CKR_ARGUMENTS_BAD},
        {"SignRecover session 0", f->C_SignRecover(0, nullptr, 10, B(mac), &n), CKR_SESSION_HANDLE_INVALID},
        {"SignRecover no data", f->C_SignRecover(h, nullptr, 10, B(mac), &n), CKR_ARGUMENTS_BAD},
        {"VerifyRecover session 0", f->C_VerifyRecover(0, nullptr, 10, B(mac), &n), CKR_SESSION_HANDLE_INVALID},
        {"VerifyRecover no signature", f->C_VerifyRecover(h, nullptr, 10, B(mac), &n), CKR_ARGUMENTS_BAD},
        {"VerifyRecover no length", f->C_VerifyRecover(h, B(sig), 128, B(mac), nullptr), CKR_ARGUMENTS_BAD},
        {"Verify no signature", f->C_Verify(h, B(data), 10, nullptr, 20), CKR_ARGUMENTS_BAD},
        {"Verify no data", f->C_Verify(h, nullptr, 10, B(mac), 20), CKR_ARGUMENTS_BAD},
        {"VerifyUpdate no data", f->C_VerifyUpdate(h, nullptr, 10), CKR_ARGUMENTS_BAD},
        {"VerifyFinal no signature", f->C_VerifyFinal(h, nullptr, 20), CKR_ARGUMENTS_BAD},
        {"SignFinal no length", f->C_SignFinal(h, B(mac), nullptr), CKR_ARGUMENTS_BAD},
        {"Verify unknown session", f->C_Verify(0x00080001, B(data), 10, B(mac), 20), CKR_SESSION_HANDLE_INVALID},
        {"Verify not started", f->C_Verify(h, B(data), 10, B(mac), 20), CKR_OPERATION_NOT_INITIALIZED},
        {"VerifyUpdate not started", f->C_VerifyUpdate(h, B(data), 10), CKR_OPERATION_NOT_INITIALIZED},
        {"VerifyFinal not started", f->C_VerifyFinal(h, B(mac), 20), CKR_OPERATION_NOT_INITIALIZED},
        {"SignRecover not started", f->C_SignRecover(h, B(data), 10, B(mac), &n), CKR_OPERATION_NOT_INITIALIZED},
        {"VerifyRecover not started", f->C_VerifyRecover(h, B(sig), 128, B(mac), &n),
         CKR_OPERATION_NOT_INITIALIZED},
        {"VerifyInit unknown key", f->C_VerifyInit(h, &hmac, 0x80000999), CKR_OBJECT_HANDLE_INVALID},
    };
    for (const Row& r : args) {
        EXPECT_EQ(r.want, r.got) << r.what;
    }

    // A single-part call after an update is refused and ends nothing.
    ASSERT_EQ(CKR_OK, f->C_VerifyInit(h, &hmac, secret));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_VerifyInit(h, &hmac, secret));
    // The login is refused while a verify state is open.
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_Login(h, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(kUser), kPinLength));
    ASSERT_EQ(CKR_OK, f->C_VerifyUpdate(h, B(data), 10));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_Verify(h, B(data), 10, B(mac), 20));
    // mac is still all zeros here, so the HMAC over the updated data does not match, and this
    // final ends the state.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, f->C_VerifyFinal(h, B(mac), 20));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_VerifyFinal(h, B(mac), 20));
    ASSERT_EQ(CKR_OK, f->C_SignInit(h, &hmac, secret));
    ASSERT_EQ(CKR_OK, f->C_SignUpdate(h, B(data), 10));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_Sign(h, B(data), 10, B(mac), &n));
    n = 20;
    // The final writes the HMAC of data into mac, which the verification below then accepts.
    ASSERT_EQ(CKR_OK, f->C_SignFinal(h, B(mac), &n));
    // The sign and verify states are apart.
    ASSERT_EQ(CKR_OK, f->C_SignInit(h, &hmac, secret));
    // The sign state opened above is still open; opening a verify state beside it is allowed.
    ASSERT_EQ(CKR_OK, f->C_VerifyInit(h, &hmac, secret));
    EXPECT_EQ(CKR_OK, f->C_Verify(h, B(data), 10, B(mac), 20));
    n = 20;
    // The sign state stayed open through the verification and completes on its own.
    EXPECT_EQ(CKR_OK, f->C_Sign(h, B(data), 10, B(mac), &n));

    // Plain RSA takes no update: the state ends.
    ASSERT_EQ(CKR_OK, f->C_VerifyInit(h, &pkcs, pub));
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_VerifyUpdate(h, B(data), 10));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_VerifyFinal(h, B(sig), 128));
    // A verification with a signature of the wrong length ends the state.
    ASSERT_EQ(CKR_OK, f->C_VerifyInit(h, &pkcs, pub));
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, f->C_Verify(h, B(data), 10, &one, 1));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Verify(h, B(data), 10, &one, 1));
    // Too much data for a PKCS#1 block.
    ASSERT_EQ(CKR_OK, f->C_VerifyInit(h, &pkcs, pub));
    Bytes big(118, 1);
    // 118 bytes exceed the 117 a 128-byte PKCS#1 block holds.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, f->C_Verify(h, B(big), 118, B(sig), 128));
    // Closing the session ends its states.
    ASSERT_EQ(CKR_OK, f->C_VerifyRecoverInit(h, &pkcs, pub));
    ASSERT_EQ(CKR_OK, f->C_SignInit(h, &hmac, secret));
    // Both states opened just before are still open; closing the session succeeds regardless.
    EXPECT_EQ(CKR_OK, f->C_CloseSession(h));
}

// A token HMAC key, with the top bit of its handle clear, first gives the RFC 2202 answer. A sign
// state with one update and a verify state are then opened on it, and the key is destroyed. The
// next call in each state fails with CKR_OBJECT_HANDLE_INVALID, and that failure ends the state.
TEST_F(QuessarSign, ATokenKeyDestroyedDuringAnOperationEndsIt) {
    // Logged in, since the session creates a token object.
    CK_SESSION_HANDLE h = Start(true);
    Bytes data = Text("Hi There");
    CK_MECHANISM hmac = {CKM_MD5_HMAC, nullptr, 0};
    CK_OBJECT_HANDLE key = Secret(h, Bytes(16, 0x0b), true);
    ASSERT_NE(0u, key);
    EXPECT_EQ(0u, key & 0x80000000u);
    // A token key works like a session key.
    EXPECT_EQ("9294727a3638bb1c13f48ef8158bfc9d", Hex(SignThrough(h, &hmac, key, data, true, 16)));
    ASSERT_EQ(CKR_OK, f->C_SignInit(h, &hmac, key));
    ASSERT_EQ(CKR_OK, f->C_SignUpdate(h, B(data), 4));
    ASSERT_EQ(CKR_OK, f->C_VerifyInit(h, &hmac, key));
    ASSERT_EQ(CKR_OK, f->C_DestroyObject(h, key));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_SignUpdate(h, B(data) + 4, 4));
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_SignFinal(h, nullptr, &n));
    Bytes mac(16);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_Verify(h, B(data), L(data), B(mac), 16));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Verify(h, B(data), L(data), B(mac), 16));
}

// The library is never initialised in this test, so every sign and verify call must return
// CKR_CRYPTOKI_NOT_INITIALIZED, whatever its handles or buffers. The handles of 1 name no session
// or key.
TEST_F(QuessarSign, AnswersBeforeInitialize) {
    CK_MECHANISM m = {CKM_SHA_1_HMAC, nullptr, 0};
    CK_BYTE b = 0;
    CK_ULONG n = 0;
    CK_RV got[] = {
        f->C_SignInit(1, &m, 1),          f->C_Sign(1, &b, 1, &b, &n),        f->C_SignUpdate(1, &b, 1),
        f->C_SignFinal(1, &b, &n),        f->C_SignRecoverInit(1, &m, 1),     f->C_SignRecover(1, &b, 1, &b, &n),
        f->C_VerifyInit(1, &m, 1),        f->C_Verify(1, &b, 1, &b, 1),       f->C_VerifyUpdate(1, &b, 1),
        f->C_VerifyFinal(1, &b, 1),       f->C_VerifyRecoverInit(1, &m, 1),   f->C_VerifyRecover(1, &b, 1, &b, &n),
    };
    for (CK_RV rv : got) {
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, rv);
    }
}

}  // namespace
