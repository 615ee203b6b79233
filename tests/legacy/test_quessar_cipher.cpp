// Quessar's ciphers as a client sees them: DES and triple DES against
// OpenSSL, the vendor ciphers against AES known answers, RSA encryption,
// secret-key generation, wrapping and unwrapping, and key digests, through
// the function list of the DLL over the stand-in token.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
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

// Vendor return codes outside the standard CKR range. The tests compare the module's answers
// against these values exactly as given. The wrap, digest and unwrap tests below show which call
// returns each one.
const CK_RV kKeyNotWrappable = 0x69;
const CK_RV kKeyIndigestible = 0x67;
const CK_RV kUnwrappingKeyTypeInconsistent = 0xF2;
const CK_RV kWrappingKeyHandleInvalid = 0x113;
const CK_RV kWrappedKeyInvalid = 0x110;
// Key types the vendor ciphers take. In these tests key A holds 16-byte values and key B holds
// 32-byte values. The mechanism the A key uses for single blocks refuses a B key with
// CKR_KEY_TYPE_INCONSISTENT.
const CK_KEY_TYPE kVendorKeyA = 0x80000001ul, kVendorKeyB = 0x80000002ul;


// Loaded once per suite in SetUpTestSuite. f caches its function list, and every test and helper
// below calls through that one pointer.
qtest::Module g_quessar;
CK_FUNCTION_LIST* f = nullptr;
// Begin passes this PIN to C_Login with a fixed length of 8.
const uint8_t kUser[] = DVSIM_USER_PIN;

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per output byte. The loop stops once fewer than two characters remain, so a
// trailing odd digit is dropped. For example, "0A1" gives the single byte 0x0A.
Bytes Hex(const char* s) {
    Bytes out;
    for (; s[0] != 0 && s[1] != 0; s += 2) {
        unsigned v = 0;
        sscanf(s, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Deterministic filler whose bytes step by 7 and wrap at 256. With seed 3 the bytes are 3, 10, 17,
// and so on; at i = 37 the value is 3 + 259 = 262, which truncates to 6. Tests seed it differently
// so that different inputs do not collide.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(seed + 7 * i);
    }
    return out;
}

// OpenSSL's answer for the same cipher, key, IV and padding.
Bytes OsslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad, bool encrypt) {
    // The steps are chained with &&, so the first failing OpenSSL call skips the rest. The output
    // is sized with 32 spare bytes because padding adds at most one block (8 for DES, 16 for AES).
    // On failure the EXPECT reports the cipher name and an empty vector is returned.
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    bool ok = c != nullptr && EVP_CipherInit_ex2(x, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(x, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(x);
    EVP_CIPHER_free(c);
    EXPECT_TRUE(ok) << name;
    // The result length is update output plus final output. For example, 13 bytes under padded
    // DES-CBC give n = 8 and m = 8, so 16.
    out.resize(ok ? n + m : 0);
    return out;
}

class QuessarCipher : public ::testing::Test {
protected:
    // Loading any provider explicitly stops OpenSSL 3 from loading the default one implicitly, so
    // both are named. The legacy provider holds single DES, which the DES-ECB and DES-CBC rows
    // fetch.
    static void SetUpTestSuite() {
        OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER_load(nullptr, "legacy");
        g_quessar.Load("quessarcipher");
        f = g_quessar.f;
    }
    static void TearDownTestSuite() { g_quessar.Unload(); }
    // One fixture token in port 0 (slot 0x700), the others unplugged.
    void SetUp() override {
        // Every test needs the module's function list. Without it the ASSERT stops the test before
        // any call through f.
        ASSERT_NE(nullptr, f);
        g_quessar.Tokens(1);
    }
    // Finalizing after every test lets the next test's Begin call C_Initialize again on a fresh
    // state. Under PKCS#11 this also closes the test's sessions.
    void TearDown() override { f->C_Finalize(nullptr); }
    // Initialised, one read-write session on the first token, logged in.
    CK_SESSION_HANDLE Begin() {
        // Begin returns a value, so it must use EXPECT rather than ASSERT. A failed step is
        // reported and the handle is still returned.
        EXPECT_EQ(CKR_OK, f->C_Initialize(nullptr));
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, f->C_OpenSession(0x700, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        EXPECT_EQ(CKR_OK, f->C_Login(h, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(kUser), 8));
        return h;
    }
};

// A session secret key with the value.
CK_OBJECT_HANDLE SecretKey(CK_SESSION_HANDLE h, CK_KEY_TYPE type, const Bytes& value) {
    // The class and key type are passed with length 4, which matches CK_ULONG on Windows. With no
    // CKA_TOKEN the key is a session object and goes away with C_Finalize.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, 4}, {CKA_KEY_TYPE, &type, 4},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())}};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(CKR_OK, f->C_CreateObject(h, t, 3, &key));
    return key;
}

// Uses the two-call PKCS#11 pattern. The first call with a null pValue learns the length, and the
// second call fills a vector of that size. *rv receives the first call's code. On any refusal the
// result is empty, so only rv separates an empty value from a refused one.
Bytes Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV r = f->C_GetAttributeValue(h, o, &a, 1);
    if (rv != nullptr) {
        *rv = r;
    }
    if (r != CKR_OK) {
        return {};
    }
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(CKR_OK, f->C_GetAttributeValue(h, o, &a, 1));
    return v;
}

// True only for a one-byte value that is not zero. A refused or missing attribute comes back empty
// and reads as false.
bool BoolAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    Bytes v = Attribute(h, o, type);
    return v.size() == 1 && v[0] != 0;
}

// Single-part, with a size query first.
CK_RV EncryptAll(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& in, Bytes* out,
                 bool encrypt = true) {
    // The encrypt flag picks the same direction for init, size query and data call. The first
    // non-OK code from any of them is returned unchanged, so callers cannot tell which step
    // refused.
    CK_RV rv = encrypt ? f->C_EncryptInit(h, m, key) : f->C_DecryptInit(h, m, key);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_ULONG n = 0;
    auto call = [&](CK_BYTE_PTR o, CK_ULONG_PTR len) {
        return encrypt ? f->C_Encrypt(h, const_cast<uint8_t*>(in.data()), static_cast<CK_ULONG>(in.size()), o, len)
                       : f->C_Decrypt(h, const_cast<uint8_t*>(in.data()), static_cast<CK_ULONG>(in.size()), o, len);
    };
    // The size query gives an upper bound. The second call may lower n, as padded decryption does
    // when 16 cipher bytes become 13 plain bytes.
    rv = call(nullptr, &n);
    if (rv != CKR_OK) {
        return rv;
    }
    Bytes buffer(n + 1);  // never a null pointer, even for an empty answer
    rv = call(buffer.data(), &n);
    buffer.resize(rv == CKR_OK ? n : 0);
    // *out is replaced only after both calls have read in. Tests can therefore pass the same
    // vector as input and output.
    out->swap(buffer);
    return rv;
}

// Multi-part in chunks of `chunk` bytes, each output sized by a query.
CK_RV CipherInParts(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& in, size_t chunk,
                    bool encrypt, Bytes* out) {
    // Encrypt or decrypt `in` piece by piece. Each update is first sized by a null-output query,
    // then performed, and its bytes are appended. Empty input skips the loop and goes straight to
    // the final, which is how a padded zero-length input still gets its one padding block. For
    // example, 13 bytes in chunks of 5 give updates of 5, 5 and 3 bytes.
    CK_RV rv = encrypt ? f->C_EncryptInit(h, m, key) : f->C_DecryptInit(h, m, key);
    if (rv != CKR_OK) {
        return rv;
    }
    Bytes result;
    for (size_t at = 0; at < in.size(); at += chunk) {
        CK_ULONG len = static_cast<CK_ULONG>(std::min(chunk, in.size() - at));
        CK_BYTE_PTR p = const_cast<uint8_t*>(in.data()) + at;
        CK_ULONG n = 0;
        rv = encrypt ? f->C_EncryptUpdate(h, p, len, nullptr, &n) : f->C_DecryptUpdate(h, p, len, nullptr, &n);
        if (rv != CKR_OK) {
            return rv;
        }
        // One byte extra, so the pointer passed is not null when an update writes nothing. The
        // second call's n says how many bytes were really written.
        Bytes part(n + 1);
        rv = encrypt ? f->C_EncryptUpdate(h, p, len, part.data(), &n) : f->C_DecryptUpdate(h, p, len, part.data(), &n);
        if (rv != CKR_OK) {
            return rv;
        }
        result.insert(result.end(), part.begin(), part.begin() + n);
    }
    // The final is not size-queried. Thirty-two bytes exceeds the one block (8 or 16 bytes) a
    // final can give back here.
    Bytes last(32);
    CK_ULONG n = static_cast<CK_ULONG>(last.size());
    rv = encrypt ? f->C_EncryptFinal(h, last.data(), &n) : f->C_DecryptFinal(h, last.data(), &n);
    if (rv == CKR_OK) {
        result.insert(result.end(), last.begin(), last.begin() + n);
    }
    // The update output collected so far is handed back even when the final fails; the return code
    // tells the caller whether it is complete.
    out->swap(result);
    return rv;
}

// Nine rows cover single, two-key and three-key DES, each in ECB, CBC and padded CBC. Every length
// is checked four ways against OpenSSL: single-part encrypt, encrypt in 5-byte parts, single-part
// decrypt, and decrypt in 3-, 8- and 16-byte parts.
TEST_F(QuessarCipher, DesAndTripleDesMatchOpenSsl) {
    CK_SESSION_HANDLE h = Begin();
    const Bytes iv = Hex("1234567890ABCDEF");
    const Bytes k8 = Hex("0123456789ABCDEF"), k16 = Hex("0123456789ABCDEFFEDCBA9876543210"),
                k24 = Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    Bytes k16as24 = k16;
    k16as24.insert(k16as24.end(), k8.begin(), k8.end());
    struct Row {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        const Bytes* key;
        const char* ossl;
        bool cbc, pad;
    } rows[] = {
        {CKM_DES_ECB, CKK_DES, &k8, "DES-ECB", false, false},
        {CKM_DES_CBC, CKK_DES, &k8, "DES-CBC", true, false},
        {CKM_DES_CBC_PAD, CKK_DES, &k8, "DES-CBC", true, true},
        {CKM_DES3_ECB, CKK_DES2, &k16, "DES-EDE-ECB", false, false},
        {CKM_DES3_CBC, CKK_DES2, &k16, "DES-EDE-CBC", true, false},
        {CKM_DES3_CBC_PAD, CKK_DES2, &k16, "DES-EDE-CBC", true, true},
        {CKM_DES3_ECB, CKK_DES3, &k24, "DES-EDE3-ECB", false, false},
        {CKM_DES3_CBC, CKK_DES3, &k24, "DES-EDE3-CBC", true, false},
        {CKM_DES3_CBC_PAD, CKK_DES3, &k24, "DES-EDE3-CBC", true, true},
    };
    for (const Row& r : rows) {
        CK_OBJECT_HANDLE key = SecretKey(h, r.keyType, *r.key);
        // The IV is given only for CBC modes. ECB takes a null parameter, since CipherEdgeRules
        // shows an IV on ECB refused with CKR_MECHANISM_PARAM_INVALID.
        CK_MECHANISM m = {r.mechanism, r.cbc ? const_cast<uint8_t*>(iv.data()) : nullptr,
                          r.cbc ? 8ul : 0ul};
        for (size_t length : {0, 8, 13, 40}) {
            // Unpadded modes need whole 8-byte blocks, so the 13-byte case runs only on padded
            // rows. Length 0 runs everywhere, and padded modes turn it into one full block.
            if (!r.pad && length % 8 != 0) {
                continue;
            }
            SCOPED_TRACE(std::string(r.ossl) + (r.pad ? " padded, " : ", ") + std::to_string(length) + " bytes");
            // The pattern is seeded with the length so that each case enciphers different bytes.
            Bytes data = Pattern(length, static_cast<uint8_t>(length));
            // The OpenSSL names with EDE take the 16- or 24-byte key as two- or three-key triple
            // DES, matching the CKK_DES2 and CKK_DES3 key objects.
            Bytes want = OsslCipher(r.ossl, *r.key, r.cbc ? iv : Bytes(), data, r.pad, true);
            Bytes got;
            ASSERT_EQ(CKR_OK, EncryptAll(h, &m, key, data, &got));
            EXPECT_EQ(want, got);
            ASSERT_EQ(CKR_OK, CipherInParts(h, &m, key, data, 5, true, &got));
            EXPECT_EQ(want, got);
            ASSERT_EQ(CKR_OK, EncryptAll(h, &m, key, want, &got, false));
            EXPECT_EQ(data, got);
            for (size_t chunk : {3, 8, 16}) {
                ASSERT_EQ(CKR_OK, CipherInParts(h, &m, key, want, chunk, false, &got));
                EXPECT_EQ(data, got) << "chunks of " << chunk;
            }
        }
    }
}

TEST_F(QuessarCipher, VendorCiphersAreAesOnTheToken) {
    CK_SESSION_HANDLE h = Begin();
    const Bytes k128 = Hex("000102030405060708090a0b0c0d0e0f");
    const Bytes k256 = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes plain = Hex("00112233445566778899aabbccddeeff");
    CK_OBJECT_HANDLE a = SecretKey(h, kVendorKeyA, k128);
    CK_OBJECT_HANDLE b = SecretKey(h, kVendorKeyB, k256);
    Bytes got;
    // FIPS-197 examples.
    CK_MECHANISM ecbA = {0x80000001ul, nullptr, 0};
    // Mechanism 0x80000001 with a 16-byte A key must give the AES-128 ECB answer. Mechanism
    // 0x80000005 with a 32-byte B key must give the AES-256 answer.
    ASSERT_EQ(CKR_OK, EncryptAll(h, &ecbA, a, plain, &got));
    EXPECT_EQ(Hex("69c4e0d86a7b0430d8cdb78070b4c55a"), got);
    CK_MECHANISM ecbB = {0x80000005ul, nullptr, 0};
    ASSERT_EQ(CKR_OK, EncryptAll(h, &ecbB, b, plain, &got));
    EXPECT_EQ(Hex("8ea2b7ca516745bfeafc49904b496089"), got);
    // got is both the input and the output. EncryptAll reads it before replacing it, so this
    // decrypts the previous ciphertext.
    ASSERT_EQ(CKR_OK, EncryptAll(h, &ecbB, b, got, &got, false));
    EXPECT_EQ(plain, got);
    // SP 800-38A, CBC-AES128 and CBC-AES256 first two blocks.
    const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    // Two blocks under the same 16-byte IV. Mechanisms 0x80000002 and 0x80000006 must chain like
    // AES-CBC with A and B keys of the given values.
    const Bytes p2 = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    CK_OBJECT_HANDLE a2 = SecretKey(h, kVendorKeyA, Hex("2b3f4c92420bce57e3989dce43c2c7c5"));
    CK_MECHANISM cbcA = {0x80000002ul, const_cast<uint8_t*>(iv.data()), 16};
    ASSERT_EQ(CKR_OK, EncryptAll(h, &cbcA, a2, p2, &got));
    EXPECT_EQ(Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"), got);
    ASSERT_EQ(CKR_OK, EncryptAll(h, &cbcA, a2, got, &got, false));
    EXPECT_EQ(p2, got);
    CK_OBJECT_HANDLE b2 = SecretKey(
        h, kVendorKeyB, Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
    CK_MECHANISM cbcB = {0x80000006ul, const_cast<uint8_t*>(iv.data()), 16};
    ASSERT_EQ(CKR_OK, EncryptAll(h, &cbcB, b2, p2, &got));
    EXPECT_EQ(Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"), got);
    // The padded modes against OpenSSL's AES.
    Bytes data = Pattern(21, 3);
    // Twenty-one bytes pad to 32 under AES. The padded mechanisms 0x80000003 and 0x80000007 must
    // match OpenSSL's PKCS#7-padded AES-CBC.
    CK_MECHANISM padA = {0x80000003ul, const_cast<uint8_t*>(iv.data()), 16};
    ASSERT_EQ(CKR_OK, EncryptAll(h, &padA, a, data, &got));
    EXPECT_EQ(OsslCipher("AES-128-CBC", k128, iv, data, true, true), got);
    CK_MECHANISM padB = {0x80000007ul, const_cast<uint8_t*>(iv.data()), 16};
    ASSERT_EQ(CKR_OK, EncryptAll(h, &padB, b, data, &got));
    EXPECT_EQ(OsslCipher("AES-256-CBC", k256, iv, data, true, true), got);
    // Padded decryption in 16-byte parts. The final strips the padding, which brings 32 bytes back
    // to 21.
    ASSERT_EQ(CKR_OK, CipherInParts(h, &padB, b, got, 16, false, &got));
    EXPECT_EQ(data, got);
    // Vendor cipher A in CBC, plain and padded, in parts of any size: the
    // bytes of one call and of OpenSSL's AES, and back.
    struct PartsRow {
        CK_MECHANISM_TYPE mechanism;
        bool pad;
        size_t length;
    } partsRows[] = {
        {0x80000002ul, false, 64}, {0x80000003ul, true, 0}, {0x80000003ul, true, 21}, {0x80000003ul, true, 48},
    };
    for (const PartsRow& r : partsRows) {
        CK_MECHANISM m = {r.mechanism, const_cast<uint8_t*>(iv.data()), 16};
        Bytes in = Pattern(r.length, 0x40);
        Bytes want = OsslCipher("AES-128-CBC", k128, iv, in, r.pad, true), whole;
        ASSERT_EQ(CKR_OK, EncryptAll(h, &m, a, in, &whole));
        EXPECT_EQ(want, whole);
        for (size_t chunk : {1, 5, 16, 17, 40}) {
            SCOPED_TRACE(std::string(r.pad ? "padded, " : "plain, ") + std::to_string(r.length) +
                         " bytes in chunks of " + std::to_string(chunk));
            ASSERT_EQ(CKR_OK, CipherInParts(h, &m, a, in, chunk, true, &got));
            EXPECT_EQ(want, got);
            ASSERT_EQ(CKR_OK, CipherInParts(h, &m, a, want, chunk, false, &got));
            EXPECT_EQ(in, got);
        }
    }
    // ECB with padding: updates and final only.
    CK_MECHANISM ecbPad = {0x8FFFFFFFul, nullptr, 0};
    // Multi-part encryption in 7-byte parts and decryption in 16-byte parts both work. Single-part
    // encryption is refused with CKR_MECHANISM_INVALID, which EncryptAll passes back.
    ASSERT_EQ(CKR_OK, CipherInParts(h, &ecbPad, a, data, 7, true, &got));
    EXPECT_EQ(OsslCipher("AES-128-ECB", k128, Bytes(), data, true, true), got);
    Bytes back;
    ASSERT_EQ(CKR_OK, CipherInParts(h, &ecbPad, a, got, 16, false, &back));
    EXPECT_EQ(data, back);
    EXPECT_EQ(CKR_MECHANISM_INVALID, EncryptAll(h, &ecbPad, a, data, &got));
    // Its single-part decryption checks the length before the mode; either
    // refusal ends the state.
    Bytes blocks = Pattern(32, 6), out(64);
    // Twenty bytes is not a multiple of 16, so the first row fails the length check. Thirty-two
    // bytes passes it and meets the mode refusal. In both rows the later final reports no
    // operation, proving the refusal cleared the state.
    struct Row {
        CK_ULONG length;
        CK_RV want;
    } singleDecrypt[] = {{20, CKR_ENCRYPTED_DATA_LEN_RANGE}, {32, CKR_MECHANISM_INVALID}};
    for (const Row& r : singleDecrypt) {
        ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &ecbPad, a)) << r.length;
        CK_ULONG n = static_cast<CK_ULONG>(out.size());
        EXPECT_EQ(r.want, f->C_Decrypt(h, blocks.data(), r.length, out.data(), &n)) << r.length;
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_DecryptFinal(h, out.data(), &n)) << r.length;
    }
}

TEST_F(QuessarCipher, CipherEdgeRules) {
    CK_SESSION_HANDLE h = Begin();
    const Bytes iv = Hex("0001020304050607");
    CK_OBJECT_HANDLE des = SecretKey(h, CKK_DES, Hex("0123456789ABCDEF"));
    CK_OBJECT_HANDLE vendor = SecretKey(h, kVendorKeyA, Pattern(16, 1));
    CK_MECHANISM ecb = {CKM_DES_ECB, nullptr, 0};
    CK_MECHANISM cbc = {CKM_DES_CBC, const_cast<uint8_t*>(iv.data()), 8};
    CK_MECHANISM pad = {CKM_DES_CBC_PAD, const_cast<uint8_t*>(iv.data()), 8};
    Bytes data = Pattern(24, 9), out(64);
    CK_ULONG n = 0;
    // Padded lengths and the size query.
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(h, &pad, des));
    // One whole 8-byte block padded needs 16 bytes, and an empty input still needs one padding
    // block of 8. A null-output query and CKR_BUFFER_TOO_SMALL both keep the operation and report
    // the needed size. The successful call at 0 bytes ends it, hence the last refusal.
    EXPECT_EQ(CKR_OK, f->C_Encrypt(h, data.data(), 8, nullptr, &n));
    EXPECT_EQ(16u, n);
    n = 15;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_Encrypt(h, data.data(), 8, out.data(), &n));
    EXPECT_EQ(16u, n);
    EXPECT_EQ(CKR_OK, f->C_Encrypt(h, data.data(), 0, nullptr, &n));
    EXPECT_EQ(8u, n);
    n = 64;
    EXPECT_EQ(CKR_OK, f->C_Encrypt(h, data.data(), 0, out.data(), &n));
    EXPECT_EQ(8u, n);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Encrypt(h, data.data(), 8, out.data(), &n));
    // Data length ranges; the error ends the state.
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(h, &ecb, des));
    // Twelve bytes is not a whole DES block. Encryption reports CKR_DATA_LEN_RANGE and decryption
    // reports CKR_ENCRYPTED_DATA_LEN_RANGE. Both refusals end the operation.
    n = 64;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, f->C_Encrypt(h, data.data(), 12, out.data(), &n));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_EncryptFinal(h, out.data(), &n));
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &ecb, des));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, f->C_Decrypt(h, data.data(), 12, out.data(), &n));
    // Unpadded final with a remainder.
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(h, &cbc, des));
    // An update of 12 bytes writes one 8-byte block and keeps 4. An unpadded final cannot finish
    // those 4 bytes.
    n = 64;
    EXPECT_EQ(CKR_OK, f->C_EncryptUpdate(h, data.data(), 12, out.data(), &n));
    EXPECT_EQ(8u, n);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, f->C_EncryptFinal(h, out.data(), &n));
    // IV length.
    CK_MECHANISM shortIv = {CKM_DES_CBC, const_cast<uint8_t*>(iv.data()), 7};
    // DES CBC needs exactly 8 IV bytes. ECB refuses any parameter at all.
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f->C_EncryptInit(h, &shortIv, des));
    CK_MECHANISM ecbWithIv = {CKM_DES_ECB, const_cast<uint8_t*>(iv.data()), 8};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f->C_EncryptInit(h, &ecbWithIv, des));
    // Key type, mechanism outside the table, argument order.
    CK_MECHANISM des3 = {CKM_DES3_ECB, nullptr, 0};
    // A DES3 mechanism with a single-DES key is refused. CDMF is not offered. Key handle 0 gives
    // different codes for encryption (KEY_HANDLE_INVALID) and decryption (ARGUMENTS_BAD).
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f->C_EncryptInit(h, &des3, des));
    CK_MECHANISM cdmf = {CKM_CDMF_ECB, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_EncryptInit(h, &cdmf, des));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_EncryptInit(0, &ecb, des));
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_EncryptInit(h, nullptr, des));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, f->C_EncryptInit(h, &ecb, 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_DecryptInit(h, &ecb, 0));
    // The calls run while the array is built, in list order, because braced initializers are
    // sequenced left to right. Encryption checks the session before the null data, while
    // decryption with session 0 gives CKR_ARGUMENTS_BAD. The last row shows that none of the
    // refused calls started an operation.
    struct SingleArgs {
        const char* what;
        CK_RV got, want;
    } singleArgs[] = {
        {"Encrypt session 0 first", f->C_Encrypt(0, nullptr, 8, out.data(), &n), CKR_SESSION_HANDLE_INVALID},
        {"Encrypt no data", f->C_Encrypt(h, nullptr, 8, out.data(), &n), CKR_ARGUMENTS_BAD},
        {"Encrypt no length", f->C_Encrypt(h, data.data(), 8, out.data(), nullptr), CKR_ARGUMENTS_BAD},
        {"Decrypt session 0", f->C_Decrypt(0, data.data(), 8, out.data(), &n), CKR_ARGUMENTS_BAD},
        {"Decrypt no data", f->C_Decrypt(h, nullptr, 8, out.data(), &n), CKR_ARGUMENTS_BAD},
        {"Decrypt no length", f->C_Decrypt(h, data.data(), 8, out.data(), nullptr), CKR_ARGUMENTS_BAD},
        {"Encrypt not started", f->C_Encrypt(h, data.data(), 8, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED},
    };
    for (const SingleArgs& r : singleArgs) {
        EXPECT_EQ(r.want, r.got) << r.what;
    }
    // Buffered padded decryption: one block is only kept.
    Bytes cipher;
    // Five bytes pad to one 8-byte block. The padded decrypt update writes nothing because that
    // block may hold padding, and the final strips it and returns the 5 bytes. An update fed 5
    // cipher bytes leaves a partial block, which the final refuses.
    ASSERT_EQ(CKR_OK, EncryptAll(h, &pad, des, Pattern(5, 1), &cipher));
    ASSERT_EQ(8u, cipher.size());
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &pad, des));
    n = 64;
    EXPECT_EQ(CKR_OK, f->C_DecryptUpdate(h, cipher.data(), 8, out.data(), &n));
    EXPECT_EQ(0u, n);
    n = 64;
    EXPECT_EQ(CKR_OK, f->C_DecryptFinal(h, out.data(), &n));
    EXPECT_EQ(Pattern(5, 1), Bytes(out.begin(), out.begin() + n));
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &pad, des));
    n = 64;
    EXPECT_EQ(CKR_OK, f->C_DecryptUpdate(h, cipher.data(), 5, out.data(), &n));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, f->C_DecryptFinal(h, out.data(), &n));
    // Short buffers keep the state and give the needed length.
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(h, &cbc, des));
    // Twenty bytes hold two whole blocks, so 16 are needed and 15 are too few. The refusal keeps
    // the state, and the retry with n now 16 writes them. The 4 kept bytes plus 4 more make the
    // third block, and the final has nothing left.
    n = 15;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_EncryptUpdate(h, data.data(), 20, out.data(), &n));
    EXPECT_EQ(16u, n);
    EXPECT_EQ(CKR_OK, f->C_EncryptUpdate(h, data.data(), 20, out.data(), &n));
    Bytes firstTwo(out.begin(), out.begin() + 16);
    n = 64;
    EXPECT_EQ(CKR_OK, f->C_EncryptUpdate(h, data.data() + 20, 4, out.data(), &n));
    EXPECT_EQ(8u, n);
    EXPECT_EQ(CKR_OK, f->C_EncryptFinal(h, out.data(), &n));
    EXPECT_EQ(0u, n);
    Bytes whole;
    ASSERT_EQ(CKR_OK, EncryptAll(h, &cbc, des, data, &whole));
    // Multi-part output must equal the start of the single-part ciphertext of the same 24 bytes.
    EXPECT_EQ(firstTwo, Bytes(whole.begin(), whole.begin() + 16));
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &cbc, des));
    // Decryption also reports the needed length, 24, on a short buffer and keeps the operation for
    // the retry.
    n = 23;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_Decrypt(h, whole.data(), 24, out.data(), &n));
    EXPECT_EQ(24u, n);
    EXPECT_EQ(CKR_OK, f->C_Decrypt(h, whole.data(), 24, out.data(), &n));
    EXPECT_EQ(data, Bytes(out.begin(), out.begin() + n));
    // Padded decryption into a buffer of the plaintext's length.
    ASSERT_EQ(CKR_OK, EncryptAll(h, &pad, des, Pattern(13, 2), &whole));
    // The padded ciphertext of 13 bytes is 16 bytes. The null-output query can only give the
    // 16-byte upper bound. A real buffer of 12 lets the token decipher and report the exact 13,
    // and the retry with n = 13 succeeds.
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &pad, des));
    n = 0;
    EXPECT_EQ(CKR_OK, f->C_Decrypt(h, whole.data(), 16, nullptr, &n));
    EXPECT_EQ(16u, n);
    n = 12;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_Decrypt(h, whole.data(), 16, out.data(), &n));
    EXPECT_EQ(13u, n);
    EXPECT_EQ(CKR_OK, f->C_Decrypt(h, whole.data(), 16, out.data(), &n));
    EXPECT_EQ(Pattern(13, 2), Bytes(out.begin(), out.begin() + n));
    // Phase rules.
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(h, &ecb, des));
    // While an encryption runs, a second init and a logout are both refused. After an update,
    // single-part C_Encrypt is refused as CKR_OPERATION_ACTIVE instead of mixing modes.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_EncryptInit(h, &ecb, des));
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_Logout(h));
    n = 64;
    EXPECT_EQ(CKR_OK, f->C_EncryptUpdate(h, data.data(), 8, out.data(), &n));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_Encrypt(h, data.data(), 8, out.data(), &n));
    n = 0;
    EXPECT_EQ(CKR_OK, f->C_EncryptFinal(h, nullptr, &n));  // nothing left: ends
    EXPECT_EQ(0u, n);
    // The final above ended the operation, so further updates find none.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_EncryptUpdate(h, data.data(), 8, out.data(), &n));
    // Vendor chaining updates write whole blocks and keep the rest, which
    // the final without padding refuses.
    CK_MECHANISM vcbc = {0x80000002ul, data.data(), 16};
    // The IV is the first 16 bytes of data. Twenty bytes produce one 16-byte block and leave 4
    // kept. The unpadded final refuses them and ends the operation, so the second final finds
    // none. Vendor chaining needs a 16-byte IV, and mechanism 0x80000001 refuses a B key.
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(h, &vcbc, vendor));
    n = 64;
    EXPECT_EQ(CKR_OK, f->C_EncryptUpdate(h, data.data(), 20, out.data(), &n));
    EXPECT_EQ(16u, n);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, f->C_EncryptFinal(h, out.data(), &n));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_EncryptFinal(h, out.data(), &n));
    CK_MECHANISM vShortIv = {0x80000002ul, data.data(), 8};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f->C_EncryptInit(h, &vShortIv, vendor));
    CK_OBJECT_HANDLE shortVendor = SecretKey(h, kVendorKeyB, Pattern(32, 1));
    CK_MECHANISM va = {0x80000001ul, nullptr, 0};
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f->C_EncryptInit(h, &va, shortVendor));
    // A key destroyed under a running operation ends it with the lookup's
    // result.
    CK_OBJECT_HANDLE gone = SecretKey(h, CKK_DES, Hex("0123456789ABCDEF"));
    // The destroyed key is looked up again on the next update. The lookup's
    // CKR_OBJECT_HANDLE_INVALID is returned and the operation is cleared.
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(h, &ecb, gone));
    ASSERT_EQ(CKR_OK, f->C_DestroyObject(h, gone));
    n = 64;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_EncryptUpdate(h, data.data(), 8, out.data(), &n));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_EncryptFinal(h, out.data(), &n));
    // Encryption and decryption do not ask the key's usage attributes.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    // The key is created with CKA_ENCRYPT and CKA_DECRYPT false. Both directions still succeed and
    // match OpenSSL DES-ECB.
    CK_KEY_TYPE desType = CKK_DES;
    CK_BBOOL no = CK_FALSE;
    Bytes value = Hex("0123456789ABCDEF");
    CK_ATTRIBUTE unmarked[] = {{CKA_CLASS, &cls, 4},    {CKA_KEY_TYPE, &desType, 4}, {CKA_VALUE, value.data(), 8},
                               {CKA_ENCRYPT, &no, 1}, {CKA_DECRYPT, &no, 1}};
    CK_OBJECT_HANDLE plainKey = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, unmarked, 5, &plainKey));
    Bytes sealed, opened;
    ASSERT_EQ(CKR_OK, EncryptAll(h, &ecb, plainKey, Pattern(16, 3), &sealed));
    EXPECT_EQ(OsslCipher("DES-ECB", value, Bytes(), Pattern(16, 3), false, true), sealed);
    ASSERT_EQ(CKR_OK, EncryptAll(h, &ecb, plainKey, sealed, &opened, false));
    EXPECT_EQ(Pattern(16, 3), opened);
}

// ---- RSA ----

EVP_PKEY* NewRsa(int bits) {
    // k stays null if generation fails. Callers assert on that before use.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_CTX_set_rsa_keygen_bits(c, bits);
    EVP_PKEY_generate(c, &k);
    EVP_PKEY_CTX_free(c);
    return k;
}

// BN_bn2bin writes big-endian with no leading zero bytes. Token attributes are compared against
// these exact minimal-length encodings.
Bytes BnBytes(EVP_PKEY* k, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Every RSA component of an OpenSSL key, in PKCS#11 order: modulus, public and private exponents,
// both primes, both CRT exponents and the coefficient.
struct RsaParts {
    Bytes n, e, d, p, q, dp, dq, qinv;
    explicit RsaParts(EVP_PKEY* k)
        : n(BnBytes(k, OSSL_PKEY_PARAM_RSA_N)),
          e(BnBytes(k, OSSL_PKEY_PARAM_RSA_E)),
          d(BnBytes(k, OSSL_PKEY_PARAM_RSA_D)),
          p(BnBytes(k, OSSL_PKEY_PARAM_RSA_FACTOR1)),
          q(BnBytes(k, OSSL_PKEY_PARAM_RSA_FACTOR2)),
          dp(BnBytes(k, OSSL_PKEY_PARAM_RSA_EXPONENT1)),
          dq(BnBytes(k, OSSL_PKEY_PARAM_RSA_EXPONENT2)),
          qinv(BnBytes(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)) {}
};

// The attribute points into v, so v must live as long as the template is used. The non-const
// reference keeps temporaries out.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, Bytes& v) {
    return {t, v.data(), static_cast<CK_ULONG>(v.size())};
}

TEST_F(QuessarCipher, RsaEncryptionRoundTripsAndOpenSslDecrypts) {
    CK_SESSION_HANDLE h = Begin();
    // A token key pair: encrypt with the public key, decrypt on the token.
    CK_ULONG bits = 1024;
    // A 1024-bit key has a 128-byte modulus. PKCS#1 v1.5 takes at most 128 − 11 = 117 data bytes,
    // so 117 encrypts to 128 bytes and 118 is refused.
    CK_BYTE exponent[3] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, 4}, {CKA_PUBLIC_EXPONENT, exponent, 3},
                           {CKA_ENCRYPT, &yes, 1}};
    CK_ATTRIBUTE priT[] = {{CKA_DECRYPT, &yes, 1}};
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(CKR_OK, f->C_GenerateKeyPair(h, &gen, pubT, 3, priT, 1, &pub, &pri));
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Bytes data = Pattern(117, 5), cipher, back;
    ASSERT_EQ(CKR_OK, EncryptAll(h, &pkcs, pub, data, &cipher));
    EXPECT_EQ(128u, cipher.size());
    ASSERT_EQ(CKR_OK, EncryptAll(h, &pkcs, pri, cipher, &back, false));
    EXPECT_EQ(data, back);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, EncryptAll(h, &pkcs, pub, Pattern(118, 5), &cipher));
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(CKR_OK, EncryptAll(h, &raw, pub, Pattern(20, 1), &cipher));
    ASSERT_EQ(CKR_OK, EncryptAll(h, &raw, pri, cipher, &back, false));
    // Raw RSA decryption returns the whole 128-byte block. The 20 data bytes sit at its end after
    // 128 − 20 = 108 zero bytes.
    Bytes padded(108, 0);
    Bytes tail = Pattern(20, 1);
    padded.insert(padded.end(), tail.begin(), tail.end());
    EXPECT_EQ(padded, back);
    // Updates and finals have no RSA engine: the state ends.
    CK_ULONG n = 0;
    // Only single-part RSA works. An update or final is refused with CKR_MECHANISM_INVALID and
    // clears the operation, and a DES key under an RSA mechanism is refused at init.
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &pkcs, pri));
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_DecryptUpdate(h, cipher.data(), 128, nullptr, &n));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_DecryptFinal(h, nullptr, &n));
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(h, &pkcs, pub));
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_EncryptFinal(h, nullptr, &n));
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f->C_EncryptInit(h, &pkcs, SecretKey(h, CKK_DES, Pattern(8, 1))));

    // A secret key wrapped under the public key, unwrapped by the token.
    Bytes secret = Pattern(40, 0x66);
    // A 40-byte generic secret is wrapped under the public key; both mechanisms give 128 bytes.
    // The unwrap template asks for 16 bytes.
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_ULONG sixteen = 16;
    CK_ATTRIBUTE genericT[] = {{CKA_CLASS, &secretClass, 4}, {CKA_KEY_TYPE, &generic, 4},
                               Attr(CKA_VALUE, secret)};
    CK_OBJECT_HANDLE gk = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, genericT, 3, &gk));
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
        CK_MECHANISM wm = {type, nullptr, 0};
        n = 0;
        ASSERT_EQ(CKR_OK, f->C_WrapKey(h, &wm, pub, gk, nullptr, &n));
        ASSERT_EQ(128u, n);
        Bytes wrapped(n);
        ASSERT_EQ(CKR_OK, f->C_WrapKey(h, &wm, pub, gk, wrapped.data(), &n));
        CK_ATTRIBUTE ut[] = {{CKA_CLASS, &secretClass, 4}, {CKA_KEY_TYPE, &generic, 4}, {CKA_VALUE_LEN, &sixteen, 4}};
        CK_OBJECT_HANDLE back = 0;
        ASSERT_EQ(CKR_OK, f->C_UnwrapKey(h, &wm, pri, wrapped.data(), n, ut, 3, &back));
        // Sixteen bytes: from the end of the raw block, from the start of
        // the padded one's data.
        Bytes want = type == CKM_RSA_X_509 ? Bytes(secret.end() - 16, secret.end()) : Bytes(secret.begin(), secret.begin() + 16);
        EXPECT_EQ(want, Attribute(h, back, CKA_VALUE)) << type;
        Bytes len = Attribute(h, back, CKA_VALUE_LEN);
        ASSERT_EQ(4u, len.size());
        // Only the low byte of the 4-byte length is checked; on this little-endian host it comes
        // first.
        EXPECT_EQ(16, len[0]);
    }
    // Asking for 41 bytes when only 40 were recovered fails the unwrap.
    CK_ULONG tooLong = 41;
    CK_ATTRIBUTE longT[] = {{CKA_CLASS, &secretClass, 4}, {CKA_KEY_TYPE, &generic, 4}, {CKA_VALUE_LEN, &tooLong, 4}};
    CK_MECHANISM wrapPkcs = {CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped(128);
    n = 128;
    ASSERT_EQ(CKR_OK, f->C_WrapKey(h, &wrapPkcs, pub, gk, wrapped.data(), &n));
    CK_OBJECT_HANDLE none = 0;
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_UnwrapKey(h, &wrapPkcs, pri, wrapped.data(), n, longT, 3, &none));

    // A public key imported from OpenSSL: OpenSSL decrypts.
    EVP_PKEY* k = NewRsa(1024);
    // The token encrypts under an imported public key, and OpenSSL decrypts with the matching
    // private key. The 256-byte output buffer is more than the 117 data bytes need.
    ASSERT_NE(nullptr, k);
    RsaParts parts(k);
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE imp[] = {{CKA_CLASS, &cls, 4}, {CKA_KEY_TYPE, &rsa, 4}, Attr(CKA_MODULUS, parts.n),
                          Attr(CKA_PUBLIC_EXPONENT, parts.e)};
    CK_OBJECT_HANDLE imported = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, imp, 4, &imported));
    ASSERT_EQ(CKR_OK, EncryptAll(h, &pkcs, imported, data, &cipher));
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    size_t plainLength = 256;
    Bytes plain(plainLength);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(c));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING));
    ASSERT_EQ(1, EVP_PKEY_decrypt(c, plain.data(), &plainLength, cipher.data(), cipher.size()));
    plain.resize(plainLength);
    EXPECT_EQ(data, plain);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
}

// ---- Key generation ----

TEST_F(QuessarCipher, GeneratesSecretKeys) {
    // Each row generates one key. Successful rows check the key type, the value length and
    // CKA_LOCAL. A generic secret needs a CKA_VALUE_LEN from 1 to 256. Supplying CKA_VALUE or
    // CKA_LOCAL is read-only, and a class or type that conflicts with the mechanism is
    // inconsistent. The 2-byte version array is reused as a value for the "value given" row.
    CK_SESSION_HANDLE h = Begin();
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY, publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE des = CKK_DES;
    CK_ULONG len16 = 16, len0 = 0, len256 = 256, len257 = 257, len48 = 48;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE version[2] = {3, 0};
    struct Row {
        const char* what;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV want;
        CK_KEY_TYPE type;
        size_t length;
    } rows[] = {
        {"DES", CKM_DES_KEY_GEN, {}, CKR_OK, CKK_DES, 8},
        {"DES2", CKM_DES2_KEY_GEN, {{CKA_CLASS, &secret, 4}}, CKR_OK, CKK_DES2, 16},
        {"DES3", CKM_DES3_KEY_GEN, {}, CKR_OK, CKK_DES3, 24},
        {"generic 16", CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &len16, 4}}, CKR_OK, CKK_GENERIC_SECRET, 16},
        {"generic 256", CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &len256, 4}}, CKR_OK, CKK_GENERIC_SECRET, 256},
        {"vendor A", 0x80000004ul, {}, CKR_OK, kVendorKeyA, 16},
        {"vendor B", 0x80000008ul, {}, CKR_OK, kVendorKeyB, 32},
        {"generic without length", CKM_GENERIC_SECRET_KEY_GEN, {}, CKR_TEMPLATE_INCOMPLETE, 0, 0},
        {"generic length 0", CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &len0, 4}}, CKR_TEMPLATE_INCOMPLETE, 0, 0},
        {"generic 257", CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &len257, 4}}, CKR_ATTRIBUTE_VALUE_INVALID, 0,
         0},
        {"public class", CKM_DES_KEY_GEN, {{CKA_CLASS, &publicClass, 4}}, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"other key type", CKM_DES3_KEY_GEN, {{CKA_KEY_TYPE, &des, 4}}, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"length on DES", CKM_DES_KEY_GEN, {{CKA_VALUE_LEN, &len48, 4}}, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
        {"value given", CKM_DES_KEY_GEN, {{CKA_VALUE, version, 2}}, CKR_ATTRIBUTE_READ_ONLY, 0, 0},
        {"local given", CKM_DES_KEY_GEN, {{CKA_LOCAL, &yes, 1}}, CKR_ATTRIBUTE_READ_ONLY, 0, 0},
        {"not a key mechanism", CKM_DES_ECB, {}, CKR_MECHANISM_INVALID, 0, 0},
        {"key-pair mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, {}, CKR_MECHANISM_INVALID, 0, 0},
        {"not in the table", CKM_SHA256, {}, CKR_MECHANISM_INVALID, 0, 0},
    };
    for (Row& r : rows) {
        CK_MECHANISM m = {r.mechanism, nullptr, 0};
        CK_OBJECT_HANDLE key = 0;
        // An empty template is passed as a null pointer with count 0.
        EXPECT_EQ(r.want, f->C_GenerateKey(h, &m, r.tmpl.empty() ? nullptr : r.tmpl.data(),
                                           static_cast<CK_ULONG>(r.tmpl.size()), &key))
            << r.what;
        if (r.want != CKR_OK) {
            continue;
        }
        Bytes type = Attribute(h, key, CKA_KEY_TYPE);
        ASSERT_EQ(4u, type.size()) << r.what;
        CK_ULONG t = 0;
        // CK_ULONG is 4 bytes here, so the whole attribute copies into t.
        memcpy(&t, type.data(), 4);
        EXPECT_EQ(r.type, t) << r.what;
        EXPECT_EQ(r.length, Attribute(h, key, CKA_VALUE).size()) << r.what;
        EXPECT_TRUE(BoolAttribute(h, key, CKA_LOCAL)) << r.what;
    }
    // Two keys differ.
    CK_MECHANISM m = {CKM_DES3_KEY_GEN, nullptr, 0};
    // Two DES3 keys from the same template must have different values.
    CK_OBJECT_HANDLE k1 = 0, k2 = 0;
    ASSERT_EQ(CKR_OK, f->C_GenerateKey(h, &m, nullptr, 0, &k1));
    ASSERT_EQ(CKR_OK, f->C_GenerateKey(h, &m, nullptr, 0, &k2));
    EXPECT_NE(Attribute(h, k1, CKA_VALUE), Attribute(h, k2, CKA_VALUE));
    // SSL 3.0 pre-master secret: the version first.
    CK_MECHANISM pre = {CKM_SSL3_PRE_MASTER_KEY_GEN, version, 2};
    // The mechanism parameter is the 2-byte version. The 48-byte secret must start with it, and a
    // 3-byte parameter is refused. A null handle pointer is refused before anything is generated.
    ASSERT_EQ(CKR_OK, f->C_GenerateKey(h, &pre, nullptr, 0, &k1));
    Bytes v = Attribute(h, k1, CKA_VALUE);
    ASSERT_EQ(48u, v.size());
    EXPECT_EQ(3, v[0]);
    EXPECT_EQ(0, v[1]);
    pre.ulParameterLen = 3;
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f->C_GenerateKey(h, &pre, nullptr, 0, &k1));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GenerateKey(h, &m, nullptr, 0, nullptr));
    // A token key in a read-only session is refused and nothing is stored.
    CK_SESSION_HANDLE ro = 0;
    // The second session omits CKF_RW_SESSION, so asking for CKA_TOKEN true is refused.
    ASSERT_EQ(CKR_OK, f->C_OpenSession(0x700, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &yes, 1}};
    EXPECT_EQ(CKR_SESSION_READ_ONLY, f->C_GenerateKey(ro, &m, onToken, 1, &k1));
    // A token key: written once, found again.
    ASSERT_EQ(CKR_OK, f->C_GenerateKey(h, &m, onToken, 1, &k1));
    // The token key's handle must have the top bit clear.
    EXPECT_EQ(0u, k1 & 0x80000000ul);
    Bytes tokenValue = Attribute(h, k1, CKA_VALUE);
    ASSERT_EQ(24u, tokenValue.size());
    // The token key enciphers (read again from the token on every call).
    CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
    // Updates in 8-byte parts use the token key's 24 bytes as three-key DES.
    Bytes data = Pattern(16, 4), got;
    ASSERT_EQ(CKR_OK, CipherInParts(h, &ecb, k1, data, 8, true, &got));
    EXPECT_EQ(OsslCipher("DES-EDE3-ECB", tokenValue, Bytes(), data, false, true), got);
}

// ---- Wrapping ----

TEST_F(QuessarCipher, WrapsAndUnwrapsKeys) {
    // A 24-byte DES3 key is wrapped and unwrapped under another DES3 key with CBC and the padded
    // CBC, and the results are checked against OpenSSL. Later sections check the refusals and how
    // many bytes each key type takes.
    CK_SESSION_HANDLE h = Begin();
    const Bytes iv = Hex("0102030405060708");
    Bytes kek = Pattern(24, 0x31);
    CK_OBJECT_HANDLE wrapping = SecretKey(h, CKK_DES3, kek);
    Bytes inner = Pattern(24, 0x52);
    CK_OBJECT_HANDLE key = SecretKey(h, CKK_DES3, inner);
    CK_MECHANISM cbc = {CKM_DES3_CBC, const_cast<uint8_t*>(iv.data()), 8};
    CK_MECHANISM pad = {CKM_DES3_CBC_PAD, const_cast<uint8_t*>(iv.data()), 8};

    // Wrap: size query, short buffer, the bytes OpenSSL gives.
    CK_ULONG n = 0;
    // A 24-byte key under unpadded CBC wraps to exactly 24 bytes. A 23-byte buffer is refused with
    // the needed size, and n is left at 24 for the later unwraps.
    ASSERT_EQ(CKR_OK, f->C_WrapKey(h, &cbc, wrapping, key, nullptr, &n));
    EXPECT_EQ(24u, n);
    Bytes wrapped(n);
    n = 23;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_WrapKey(h, &cbc, wrapping, key, wrapped.data(), &n));
    EXPECT_EQ(24u, n);
    ASSERT_EQ(CKR_OK, f->C_WrapKey(h, &cbc, wrapping, key, wrapped.data(), &n));
    EXPECT_EQ(OsslCipher("DES-EDE3-CBC", kek, iv, inner, false, true), wrapped);

    // Unwrap: the value comes back; sensitivity as the template says.
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE plainT[] = {{CKA_CLASS, &secret, 4}, {CKA_KEY_TYPE, &des3, 4}};
    CK_OBJECT_HANDLE back = 0;
    // With only class and type, the unwrapped key reads back its value, with CKA_SENSITIVE false,
    // CKA_EXTRACTABLE true and CKA_LOCAL false.
    ASSERT_EQ(CKR_OK, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), n, plainT, 2, &back));
    EXPECT_EQ(inner, Attribute(h, back, CKA_VALUE));
    EXPECT_FALSE(BoolAttribute(h, back, CKA_SENSITIVE));
    EXPECT_TRUE(BoolAttribute(h, back, CKA_EXTRACTABLE));
    EXPECT_FALSE(BoolAttribute(h, back, CKA_LOCAL));
    CK_ATTRIBUTE keptT[] = {{CKA_CLASS, &secret, 4}, {CKA_KEY_TYPE, &des3, 4}, {CKA_SENSITIVE, &yes, 1},
                            {CKA_EXTRACTABLE, &no, 1}};
    // With CKA_SENSITIVE true and CKA_EXTRACTABLE false, reading the value is refused and wrapping
    // the key gives kKeyNotWrappable.
    ASSERT_EQ(CKR_OK, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), n, keptT, 4, &back));
    CK_RV rv = CKR_OK;
    EXPECT_TRUE(Attribute(h, back, CKA_VALUE, &rv).empty());
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, rv);
    EXPECT_TRUE(BoolAttribute(h, back, CKA_SENSITIVE));
    EXPECT_FALSE(BoolAttribute(h, back, CKA_EXTRACTABLE));
    EXPECT_EQ(kKeyNotWrappable, f->C_WrapKey(h, &cbc, wrapping, back, nullptr, &n));

    // Refusals in their order.
    CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
    // Each call below breaks one thing with the earlier arguments valid. The order is: null
    // mechanism, null length, wrapping handle 0, key handle 0, a digest mechanism, a DES2 key
    // under ECB, a data object, and an operation already active.
    CK_MECHANISM sha = {CKM_SHA_1, nullptr, 0};
    CK_OBJECT_HANDLE des2 = SecretKey(h, CKK_DES2, Pattern(16, 1));
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE dataT[] = {{CKA_CLASS, &dataClass, 4}};
    CK_OBJECT_HANDLE dataObject = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, dataT, 1, &dataObject));
    n = 64;
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_WrapKey(h, nullptr, wrapping, key, nullptr, &n));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_WrapKey(h, &cbc, wrapping, key, nullptr, nullptr));
    EXPECT_EQ(kWrappingKeyHandleInvalid, f->C_WrapKey(h, &cbc, 0, key, nullptr, &n));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, f->C_WrapKey(h, &cbc, wrapping, 0, nullptr, &n));
    EXPECT_EQ(kKeyNotWrappable, f->C_WrapKey(h, &sha, wrapping, key, nullptr, &n));
    EXPECT_EQ(kKeyNotWrappable, f->C_WrapKey(h, &ecb, wrapping, des2, nullptr, &n));
    EXPECT_EQ(kKeyNotWrappable, f->C_WrapKey(h, &pad, wrapping, dataObject, nullptr, &n));
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(h, &ecb, wrapping));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_WrapKey(h, &cbc, wrapping, key, nullptr, &n));
    CK_ULONG m = 0;
    // Closes the encryption started above so the unwrap calls below are not blocked. With nothing
    // buffered the final writes no bytes.
    EXPECT_EQ(CKR_OK, f->C_EncryptFinal(h, nullptr, &m));
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE noClass[] = {{CKA_KEY_TYPE, &des3, 4}};
    CK_ATTRIBUTE noType[] = {{CKA_CLASS, &secret, 4}};
    CK_ATTRIBUTE priT[] = {{CKA_CLASS, &priClass, 4}};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    // Unwrapping with key 0 gives CKR_ARGUMENTS_BAD, not the wrap refusal's vendor code. A
    // template without class or key type is incomplete. A digest or RSA mechanism on the DES3 key
    // is refused with the vendor code. Twenty bytes, a failed padded decryption into a private
    // key, a data class, and a DES2 type for 24 bytes all give CKR_FUNCTION_FAILED.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_UnwrapKey(h, &cbc, 0, wrapped.data(), 24, plainT, 2, &back));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_UnwrapKey(h, &cbc, wrapping, nullptr, 24, plainT, 2, &back));
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 24, noClass, 1, &back));
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 24, noType, 1, &back));
    EXPECT_EQ(kUnwrappingKeyTypeInconsistent, f->C_UnwrapKey(h, &sha, wrapping, wrapped.data(), 24, plainT, 2, &back));
    EXPECT_EQ(kUnwrappingKeyTypeInconsistent, f->C_UnwrapKey(h, &rsa, wrapping, wrapped.data(), 24, priT, 1, &back));
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 20, plainT, 2, &back));
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_UnwrapKey(h, &pad, wrapping, wrapped.data(), 24, priT, 1, &back));
    CK_ATTRIBUTE asData[] = {{CKA_CLASS, &dataClass, 4}, {CKA_KEY_TYPE, &des3, 4}};
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 24, asData, 2, &back));
    CK_KEY_TYPE des2Type = CKK_DES2;
    CK_ATTRIBUTE asDes2[] = {{CKA_CLASS, &secret, 4}, {CKA_KEY_TYPE, &des2Type, 4}};
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 24, asDes2, 2, &back));
    // A generic secret takes all deciphered bytes without a length.
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    // Without CKA_VALUE_LEN a generic secret takes all 24 deciphered bytes and records 24 as its
    // length.
    CK_ATTRIBUTE asGeneric[] = {{CKA_CLASS, &secret, 4}, {CKA_KEY_TYPE, &generic, 4}};
    ASSERT_EQ(CKR_OK, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 24, asGeneric, 2, &back));
    EXPECT_EQ(inner, Attribute(h, back, CKA_VALUE));
    Bytes valueLen = Attribute(h, back, CKA_VALUE_LEN);
    ASSERT_EQ(4u, valueLen.size());
    EXPECT_EQ(24, valueLen[0]);

    // With CKA_VALUE_LEN it takes that many bytes from the start; more than
    // were deciphered stores nothing.
    auto objects = [&]() {
        // Counts every object the session can see, up to 64 handles. Failed unwraps are shown to
        // store nothing by an unchanged count.
        CK_OBJECT_HANDLE all[64];
        CK_ULONG count = 0;
        EXPECT_EQ(CKR_OK, f->C_FindObjectsInit(h, nullptr, 0));
        EXPECT_EQ(CKR_OK, f->C_FindObjects(h, all, 64, &count));
        EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
        return count;
    };
    // A length of 16 takes the first 16 deciphered bytes, unlike raw RSA, which takes the tail.
    // Twenty-five is more than the 24 deciphered bytes.
    CK_ULONG sixteen = 16, tooMany = 25;
    CK_ATTRIBUTE first16[] = {{CKA_CLASS, &secret, 4}, {CKA_KEY_TYPE, &generic, 4}, {CKA_VALUE_LEN, &sixteen, 4}};
    ASSERT_EQ(CKR_OK, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 24, first16, 3, &back));
    EXPECT_EQ(Bytes(inner.begin(), inner.begin() + 16), Attribute(h, back, CKA_VALUE));
    CK_ULONG before = objects();
    CK_ATTRIBUTE beyond[] = {{CKA_CLASS, &secret, 4}, {CKA_KEY_TYPE, &generic, 4}, {CKA_VALUE_LEN, &tooMany, 4}};
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 24, beyond, 3, &back));
    EXPECT_EQ(before, objects());

    // The other secret types without an engine take their bytes as a
    // generic secret does; a value longer than the type allows stores
    // nothing.
    struct SecretRow {
        // valueLen 0 passes only two attributes, which cuts CKA_VALUE_LEN from the template.
        // Otherwise that many leading bytes are taken; for example, CAST3 with 5 stores the first
        // 5. The last row, with no length, makes the CAST key 24 bytes long and is refused.
        const char* what;
        CK_KEY_TYPE type;
        CK_ULONG valueLen;  // 0: none in the template
        CK_RV want;
        size_t length;
    } secretRows[] = {
        {"RC2", 0x11, 0, CKR_OK, 24},          {"RC4", 0x12, 16, CKR_OK, 16},
        {"CAST", 0x16, 8, CKR_OK, 8},          {"CAST3", 0x17, 5, CKR_OK, 5},
        {"CAST128", 0x18, 16, CKR_OK, 16},     {"RC5", 0x19, 0, CKR_OK, 24},
        {"CAST of 24 bytes", 0x16, 0, CKR_FUNCTION_FAILED, 0},
    };
    for (const SecretRow& r : secretRows) {
        CK_KEY_TYPE type = r.type;
        CK_ULONG valueLen = r.valueLen;
        CK_ATTRIBUTE ut[] = {{CKA_CLASS, &secret, 4}, {CKA_KEY_TYPE, &type, 4}, {CKA_VALUE_LEN, &valueLen, 4}};
        CK_OBJECT_HANDLE k = 0;
        before = objects();
        ASSERT_EQ(r.want, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 24, ut, r.valueLen == 0 ? 2 : 3, &k))
            << r.what;
        if (r.want != CKR_OK) {
            EXPECT_EQ(before, objects()) << r.what;
            continue;
        }
        EXPECT_EQ(Bytes(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(r.length)),
                  Attribute(h, k, CKA_VALUE))
            << r.what;
        Bytes len = Attribute(h, k, CKA_VALUE_LEN);
        ASSERT_EQ(4u, len.size()) << r.what;
        // Lengths and key types are read from the low byte only, which holds all the values here.
        EXPECT_EQ(r.length, len[0]) << r.what;
        Bytes keyType = Attribute(h, k, CKA_KEY_TYPE);
        ASSERT_EQ(4u, keyType.size()) << r.what;
        EXPECT_EQ(r.type, keyType[0]) << r.what;
    }

    // A running decryption is a refusal of the wrapped key, and stays.
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &ecb, wrapping));
    // The running decryption makes the unwrap answer kWrappedKeyInvalid and leaves that decryption
    // in place. The final returns CKR_OK because the operation is still there. `before` is the
    // count from the last row above.
    EXPECT_EQ(kWrappedKeyInvalid, f->C_UnwrapKey(h, &cbc, wrapping, wrapped.data(), 24, plainT, 2, &back));
    EXPECT_EQ(before, objects());
    CK_ULONG rest = 0;
    EXPECT_EQ(CKR_OK, f->C_DecryptFinal(h, nullptr, &rest));

    // A private key's structure names its algorithm: DSA gives a DSA key
    // with its parts, another identifier is refused.
    struct PrivateRow {
        // Each structure is encrypted by OpenSSL with padding under the same key and IV, so the
        // token's padded unwrap deciphers exactly these bytes. The DSA row must yield a DSA key
        // whose prime, subprime and base are the one-byte values checked below.
        const char* what;
        Bytes info;
        CK_RV want;
    } privateRows[] = {
        {"DSA", Hex("301E020100301406072A8648CE380401300902011702010B0201050403020107"), CKR_OK},
        {"md5WithRSAEncryption", Hex("3014020100300D06092A864886F70D01010405000400"),
         kUnwrappingKeyTypeInconsistent},
    };
    for (const PrivateRow& r : privateRows) {
        Bytes w = OsslCipher("DES-EDE3-CBC", kek, iv, r.info, true, true);
        CK_OBJECT_HANDLE k = 0;
        EXPECT_EQ(r.want, f->C_UnwrapKey(h, &pad, wrapping, w.data(), static_cast<CK_ULONG>(w.size()), priT, 1, &k))
            << r.what;
        if (r.want == CKR_OK) {
            Bytes type = Attribute(h, k, CKA_KEY_TYPE);
            ASSERT_EQ(4u, type.size());
            EXPECT_EQ(CKK_DSA, type[0]);
            EXPECT_EQ(Bytes{0x17}, Attribute(h, k, CKA_PRIME));
            EXPECT_EQ(Bytes{0x0B}, Attribute(h, k, CKA_SUBPRIME));
            EXPECT_EQ(Bytes{0x05}, Attribute(h, k, CKA_BASE));
        }
    }
}

// A full RSA private key from OpenSSL is imported, wrapped with padded three-key DES CBC and
// unwrapped from a template that names only the class. The key type comes back as CKK_RSA, which
// is 0, and the modulus, private exponent and coefficient must match.
TEST_F(QuessarCipher, WrapsAndUnwrapsAnRsaPrivateKey) {
    CK_SESSION_HANDLE h = Begin();
    EVP_PKEY* k = NewRsa(1024);
    ASSERT_NE(nullptr, k);
    RsaParts p(k);
    EVP_PKEY_free(k);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, 4},         {CKA_KEY_TYPE, &rsa, 4},      Attr(CKA_MODULUS, p.n),
                        Attr(CKA_PUBLIC_EXPONENT, p.e), Attr(CKA_PRIVATE_EXPONENT, p.d), Attr(CKA_PRIME_1, p.p),
                        Attr(CKA_PRIME_2, p.q),        Attr(CKA_EXPONENT_1, p.dp),   Attr(CKA_EXPONENT_2, p.dq),
                        Attr(CKA_COEFFICIENT, p.qinv)};
    CK_OBJECT_HANDLE pri = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, t, 10, &pri));
    CK_OBJECT_HANDLE kek = SecretKey(h, CKK_DES3, Pattern(24, 0x44));
    const Bytes iv = Hex("A1A2A3A4A5A6A7A8");
    CK_MECHANISM pad = {CKM_DES3_CBC_PAD, const_cast<uint8_t*>(iv.data()), 8};
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f->C_WrapKey(h, &pad, kek, pri, nullptr, &n));
    EXPECT_GT(n, 256u);  // well beyond what a fixed 256-byte buffer held
    Bytes wrapped(n);
    ASSERT_EQ(CKR_OK, f->C_WrapKey(h, &pad, kek, pri, wrapped.data(), &n));
    wrapped.resize(n);
    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &cls, 4}};
    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(CKR_OK, f->C_UnwrapKey(h, &pad, kek, wrapped.data(), n, ut, 1, &back));
    EXPECT_EQ(p.n, Attribute(h, back, CKA_MODULUS));
    EXPECT_EQ(p.d, Attribute(h, back, CKA_PRIVATE_EXPONENT));
    EXPECT_EQ(p.qinv, Attribute(h, back, CKA_COEFFICIENT));
    Bytes type = Attribute(h, back, CKA_KEY_TYPE);
    ASSERT_EQ(4u, type.size());
    EXPECT_EQ(0, type[0]);
    // A damaged structure stores nothing.
    Bytes plain = OsslCipher("DES-EDE3-CBC", Pattern(24, 0x44), iv, wrapped, true, false);
    ASSERT_FALSE(plain.empty());
    plain[1] ^= 0x7F;  // outer length
    Bytes bad = OsslCipher("DES-EDE3-CBC", Pattern(24, 0x44), iv, plain, true, true);
    EXPECT_EQ(kUnwrappingKeyTypeInconsistent,
              f->C_UnwrapKey(h, &pad, kek, bad.data(), static_cast<CK_ULONG>(bad.size()), ut, 1, &back));
}

// The digest covers the 5 data bytes followed by the key's 24 value bytes. It must equal OpenSSL's
// SHA-1 over their concatenation.
TEST_F(QuessarCipher, DigestsASecretKey) {
    CK_SESSION_HANDLE h = Begin();
    Bytes value = Pattern(24, 0x21);
    CK_OBJECT_HANDLE key = SecretKey(h, CKK_DES3, value);
    CK_MECHANISM sha = {CKM_SHA_1, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_DigestInit(h, &sha));
    Bytes prefix = Pattern(5, 1);
    ASSERT_EQ(CKR_OK, f->C_DigestUpdate(h, prefix.data(), 5));
    ASSERT_EQ(CKR_OK, f->C_DigestKey(h, key));
    Bytes out(20);
    CK_ULONG n = 20;
    ASSERT_EQ(CKR_OK, f->C_DigestFinal(h, out.data(), &n));
    Bytes all = prefix;
    all.insert(all.end(), value.begin(), value.end());
    Bytes want(20);
    unsigned int wl = 0;
    EVP_Digest(all.data(), all.size(), want.data(), &wl, EVP_sha1(), nullptr);
    EXPECT_EQ(want, out);
    // Not a secret key; no key; no operation.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE dataT[] = {{CKA_CLASS, &dataClass, 4}};
    CK_OBJECT_HANDLE dataObject = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, dataT, 1, &dataObject));
    // The final ended the digest, so digesting a key finds no operation. Key handle 0 is refused
    // as invalid even with no operation, so the handle is checked first. A data object is refused
    // with kKeyIndigestible, and that refusal ends the new digest, as the final shows.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestKey(h, key));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, f->C_DigestKey(h, 0));
    ASSERT_EQ(CKR_OK, f->C_DigestInit(h, &sha));
    EXPECT_EQ(kKeyIndigestible, f->C_DigestKey(h, dataObject));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestFinal(h, out.data(), &n));
}

}  // namespace
