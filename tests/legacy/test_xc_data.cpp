// The XC token API's session keys and user files, on Quessar over the
// stand-in token: the four ciphers in ECB and CBC against OpenSSL, whole
// and split over kind-1 and kind-2 calls; the argument tables; the vendor
// ciphers taken away by the token's capability word; user files made,
// read, written, listed and deleted with the stand-in's own files as the
// second view; a protected file read before any login (the login step's
// dialog through the scripted dialog library); and the fault sweep: every
// injected failure and pull between a marker and its file, each followed
// by a listing that repairs or frees the entry.
#define OPENSSL_SUPPRESS_DEPRECATED  // the DES primitives are the oracle of single DES
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdint.h>
#include <string.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "legacy/xc/xc_api.h"
#include "tests/legacy/xc_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kPkcsApp[] = "DalvernPKCSV3";
const uint16_t kDirId = 0x4E80;

xctest::Quessar& Q() {
    static xctest::Quessar q;
    return q;
}

XcKeyHandle g_key = 0;

Bytes Random(size_t n) {
    Bytes b(n);
    EXPECT_EQ(1, RAND_bytes(b.data(), static_cast<int>(n)));
    return b;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The scripted dialog library's script and its call log, in a folder of
// this process's own.
std::string ScriptFolder() {
    static const std::string folder = wintest::TempPath("xc_data_ui") + "\\";
    return folder;
}
std::string ScriptPath() {
    return ScriptFolder() + "script.txt";
}
std::string CallsLog() {
    return ScriptFolder() + "calls.log";
}
void Script(const std::string& lines) {
    std::ofstream(ScriptPath(), std::ios::binary) << lines;
    DeleteFileA(CallsLog().c_str());
}

// A user login of the module's token, made by a raw PKCS#11 client in this
// process (the XC session shares it) / ended again.
void RawLogin(bool in) {
    CK_SESSION_HANDLE s = 0;
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    ASSERT_EQ(CKR_OK, Q().f->C_GetSlotList(CK_TRUE, slots, &n));
    ASSERT_GE(n, 1u);
    ASSERT_EQ(CKR_OK, Q().f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    if (in) {
        CK_RV rv = Q().f->C_Login(s, CKU_USER, qtest::Pin(qtest::kUserPin), qtest::kPinLength);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    } else {
        Q().f->C_Logout(s);
    }
    Q().f->C_CloseSession(s);
}

void Connect() {
    ASSERT_EQ(0u, Q().api.XC_ConnectEkey(0, &g_key));
    ASSERT_EQ(1u, g_key);
}

class XcData : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Q().dll != nullptr) {
            return;
        }
        CreateDirectoryA(ScriptFolder().c_str(), nullptr);
        SetEnvironmentVariableA("XC_UI_SCRIPT", ScriptPath().c_str());
        Q().Load("xc_data_store", xctest::ScriptedUiFolder());
        if (Q().dll == nullptr) {
            return;
        }
        Q().Tokens(1);
        Script("");
        Connect();
        RawLogin(true);
    }

    void SetUp() override {
        ASSERT_NE(nullptr, Q().dll);
        ASSERT_NE(0u, g_key);
    }
};

// ---- Session keys ----

struct Cipher {
    uint32_t algorithm;
    uint32_t block;
    uint32_t keyLength;
};
const Cipher kCiphers[] = {{1, 8, 8}, {2, 8, 16}, {3, 16, 16}, {4, 16, 32}};

// OpenSSL's bytes for the XC algorithm: DES and two-key DES-EDE through
// the DES primitives, the vendor ciphers as AES-128 and AES-256 (what the
// stand-in runs), no padding.
Bytes Oracle(uint32_t algorithm, bool cbc, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    Bytes out(in.size());
    if (algorithm <= 2) {
        DES_key_schedule k1, k2;
        DES_cblock c1, c2, chain;
        memcpy(c1, key.data(), 8);
        memcpy(c2, key.data() + (algorithm == 2 ? 8 : 0), 8);
        DES_set_key_unchecked(&c1, &k1);
        DES_set_key_unchecked(&c2, &k2);
        if (cbc) {
            memcpy(chain, iv.data(), 8);
        }
        const int enc = encrypt ? DES_ENCRYPT : DES_DECRYPT;
        for (size_t at = 0; at < in.size(); at += 8) {
            DES_cblock block;
            memcpy(block, in.data() + at, 8);
            if (cbc && encrypt) {
                for (int i = 0; i < 8; ++i) {
                    block[i] ^= chain[i];
                }
            }
            DES_cblock outBlock;
            if (algorithm == 1) {
                DES_ecb_encrypt(&block, &outBlock, &k1, enc);
            } else {
                DES_ecb3_encrypt(&block, &outBlock, &k1, &k2, &k1, enc);
            }
            if (cbc && !encrypt) {
                for (int i = 0; i < 8; ++i) {
                    outBlock[i] ^= chain[i];
                }
                memcpy(chain, in.data() + at, 8);
            } else if (cbc) {
                memcpy(chain, outBlock, 8);
            }
            memcpy(out.data() + at, outBlock, 8);
        }
        return out;
    }
    const EVP_CIPHER* c = algorithm == 3 ? (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                                         : (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, c, nullptr, key.data(), cbc ? iv.data() : nullptr, encrypt ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &m));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(in.size(), static_cast<size_t>(n + m));
    return out;
}

// A session key with its mode (1 ECB, 2 CBC) and IV set.
XcSessionKeyHandle MakeKey(uint32_t algorithm, const Bytes& key, uint32_t mode, const Bytes& iv) {
    const xctest::Api& a = Q().api;
    XcSessionKeyHandle h = 0;
    EXPECT_EQ(0u, a.XC_CreateKey(g_key, algorithm, key.data(), static_cast<uint32_t>(key.size()), 0, &h));
    EXPECT_EQ(g_key, h >> 16);
    uint32_t word = mode;
    uint32_t length = 4;
    EXPECT_EQ(0u, a.XC_SetKeyParam(h, 1, reinterpret_cast<const uint8_t*>(&word), &length, 0));
    if (mode == 2 && !iv.empty()) {
        length = static_cast<uint32_t>(iv.size());
        EXPECT_EQ(0u, a.XC_SetKeyParam(h, 3, iv.data(), &length, 0));
    }
    return h;
}

// The data in the given pieces (kind 1 for all but the last, kind 2 for
// it), in place (the output over the input) when inPlace.
Bytes RunPieces(bool encrypt, XcSessionKeyHandle h, const Bytes& in, const std::vector<size_t>& pieces,
                bool inPlace = false) {
    Bytes out, buffer = in;
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        Bytes part(pieces[i]);
        uint8_t* to = inPlace ? buffer.data() + at : part.data();
        uint32_t length = static_cast<uint32_t>(part.size());
        const uint32_t kind = i + 1 == pieces.size() ? 2 : 1;
        auto fn = encrypt ? Q().api.XC_Encrypt : Q().api.XC_Decrypt;
        EXPECT_EQ(0u, fn(h, kind, inPlace ? to : in.data() + at, static_cast<uint32_t>(pieces[i]), to, &length));
        EXPECT_EQ(pieces[i], length);
        out.insert(out.end(), to, to + pieces[i]);
        at += pieces[i];
    }
    return out;
}

TEST_F(XcData, SessionKeyCiphersMatchOpenSsl) {
    for (const Cipher& c : kCiphers) {
        for (uint32_t mode : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "algorithm " << c.algorithm << " mode " << mode);
            const bool cbc = mode == 2;
            const Bytes key = Random(c.keyLength), iv = Random(c.block), data = Random(c.block * 6);
            const Bytes want = Oracle(c.algorithm, cbc, key, iv, data, true);
            ASSERT_EQ(data, Oracle(c.algorithm, cbc, key, iv, want, false));
            // Whole: one kind-2 call; split: kind 1, kind 1, kind 2.
            const std::vector<size_t> whole = {data.size()};
            const std::vector<size_t> split = {c.block, c.block * 2, c.block * 3};
            for (const auto* pieces : {&whole, &split}) {
                XcSessionKeyHandle h = MakeKey(c.algorithm, key, mode, iv);
                EXPECT_EQ(want, RunPieces(true, h, data, *pieces));
                // After the last call the key is gone.
                Bytes out(c.block);
                uint32_t length = c.block;
                EXPECT_EQ(5u, Q().api.XC_Encrypt(h, 2, data.data(), c.block, out.data(), &length));
                h = MakeKey(c.algorithm, key, mode, iv);
                EXPECT_EQ(data, RunPieces(false, h, want, *pieces));
                EXPECT_EQ(5u, Q().api.XC_Decrypt(h, 1, want.data(), c.block, out.data(), &length));
                // In place, each piece's output over its input.
                h = MakeKey(c.algorithm, key, mode, iv);
                EXPECT_EQ(want, RunPieces(true, h, data, *pieces, true));
                h = MakeKey(c.algorithm, key, mode, iv);
                EXPECT_EQ(data, RunPieces(false, h, want, *pieces, true));
            }
        }
    }
}

// The secret-key objects of this process's sessions, as a raw PKCS#11
// client of the module sees them: {count, how many are token objects}.
std::pair<CK_ULONG, CK_ULONG> SecretKeys() {
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    EXPECT_EQ(CKR_OK, Q().f->C_GetSlotList(CK_TRUE, slots, &n));
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(CKR_OK, Q().f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    CK_OBJECT_HANDLE found[64];
    CK_ULONG count = 0, onToken = 0;
    EXPECT_EQ(CKR_OK, Q().f->C_FindObjectsInit(s, tmpl, 1));
    EXPECT_EQ(CKR_OK, Q().f->C_FindObjects(s, found, 64, &count));
    Q().f->C_FindObjectsFinal(s);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_BBOOL token = CK_TRUE;
        CK_ATTRIBUTE a = {CKA_TOKEN, &token, sizeof(token)};
        EXPECT_EQ(CKR_OK, Q().f->C_GetAttributeValue(s, found[i], &a, 1));
        onToken += token ? 1 : 0;
    }
    Q().f->C_CloseSession(s);
    return {count, onToken};
}

// A session key is a session object of the XC key's session: there from
// XC_CreateKey until the last call, never on the token; a failed call
// ends it too, and a disconnection ends them all.
TEST_F(XcData, SessionKeyObjectsLiveUntilTheLastCall) {
    const xctest::Api& a = Q().api;
    const CK_ULONG before = SecretKeys().first;
    const Bytes key = Random(16), data = Random(32);
    XcSessionKeyHandle h1 = MakeKey(2, key, 1, {});
    XcSessionKeyHandle h2 = MakeKey(3, key, 1, {});
    EXPECT_NE(h1, h2);
    EXPECT_EQ(std::make_pair(before + 2, CK_ULONG(0)), SecretKeys());
    Bytes out(32);
    uint32_t length = 32;
    EXPECT_EQ(0u, a.XC_Encrypt(h1, 1, data.data(), 32, out.data(), &length));
    EXPECT_EQ(before + 2, SecretKeys().first);
    EXPECT_EQ(0u, a.XC_Encrypt(h1, 2, data.data(), 32, out.data(), &length));
    EXPECT_EQ(before + 1, SecretKeys().first);
    EXPECT_EQ(9u, a.XC_Decrypt(h2, 1, data.data(), 8, out.data(), &length));
    EXPECT_EQ(before, SecretKeys().first);
    MakeKey(1, Bytes(key.begin(), key.begin() + 8), 1, {});
    MakeKey(4, Random(32), 2, Random(16));
    EXPECT_EQ(before + 2, SecretKeys().first);
    Connect();   // connecting again closes the old session and its keys
    EXPECT_EQ(before, SecretKeys().first);
    RawLogin(true);
}

TEST_F(XcData, SessionKeyArgumentTables) {
    const xctest::Api& a = Q().api;
    const Bytes key = Random(64);
    struct Create {
        uint32_t algorithm, length, flag, rc;
    } creates[] = {
        {0, 8, 0, 20},  {5, 8, 0, 20},   {1, 16, 0, 9}, {2, 8, 0, 9},  // two-key 3DES with 8 bytes
        {2, 24, 0, 9},  {3, 32, 0, 9},   {4, 16, 0, 9}, {4, 65, 0, 9}, {1, 8, 1, 7},
    };
    for (const Create& c : creates) {
        XcSessionKeyHandle h = 0xEEEE;
        EXPECT_EQ(c.rc, a.XC_CreateKey(g_key, c.algorithm, key.data(), c.length, c.flag, &h))
            << c.algorithm << " " << c.length;
        EXPECT_EQ(0xEEEEu, h);
    }
    XcSessionKeyHandle h = 0;
    EXPECT_EQ(6u, a.XC_CreateKey(g_key, 1, nullptr, 8, 0, &h));
    EXPECT_EQ(6u, a.XC_CreateKey(g_key, 1, key.data(), 8, 0, nullptr));
    EXPECT_EQ(26u, a.XC_CreateKey(9, 1, key.data(), 8, 0, &h));
    EXPECT_EQ(24u, a.XC_CreateKey(0, 1, key.data(), 8, 0, &h));
    EXPECT_EQ(5u, a.XC_CreateKey(2, 1, key.data(), 8, 0, &h));   // position 1: no token, not connected

    // IV lengths by algorithm; the IV refused in ECB mode.
    struct Iv {
        uint32_t algorithm, mode, length, rc;
    } ivs[] = {
        {1, 2, 8, 0}, {1, 2, 16, 8}, {2, 2, 8, 0}, {2, 2, 16, 8}, {3, 2, 16, 0},
        {3, 2, 8, 8}, {4, 2, 16, 0}, {4, 2, 32, 8}, {1, 1, 8, 6}, {3, 1, 16, 6},
    };
    for (const Iv& c : ivs) {
        h = MakeKey(c.algorithm, Bytes(key.begin(), key.begin() + kCiphers[c.algorithm - 1].keyLength), c.mode, {});
        uint32_t length = c.length;
        EXPECT_EQ(c.rc, a.XC_SetKeyParam(h, 3, key.data(), &length, 0)) << c.algorithm << " " << c.length;
        Bytes out(16);
        length = 16;
        EXPECT_EQ(9u, a.XC_Encrypt(h, 2, key.data(), 7, out.data(), &length));   // not whole blocks: the key ends
        EXPECT_EQ(5u, a.XC_Encrypt(h, 2, key.data(), 8, out.data(), &length));
    }

    h = MakeKey(1, Bytes(key.begin(), key.begin() + 8), 1, {});
    uint32_t word = 3, length = 4;
    const uint8_t* w = reinterpret_cast<const uint8_t*>(&word);
    EXPECT_EQ(6u, a.XC_SetKeyParam(h, 1, w, &length, 0));   // mode 3
    word = 2;
    EXPECT_EQ(6u, a.XC_SetKeyParam(h, 2, w, &length, 0));   // padding must be 1
    word = 1;
    EXPECT_EQ(0u, a.XC_SetKeyParam(h, 2, w, &length, 0));
    EXPECT_EQ(6u, a.XC_SetKeyParam(h, 9, w, &length, 0));
    EXPECT_EQ(7u, a.XC_SetKeyParam(h, 1, w, &length, 1));
    EXPECT_EQ(6u, a.XC_SetKeyParam(h, 1, nullptr, &length, 0));
    EXPECT_EQ(5u, a.XC_SetKeyParam(0, 1, w, &length, 0));
    EXPECT_EQ(5u, a.XC_SetKeyParam(h + 1, 1, w, &length, 0));
    // A null buffer asks for the length, a short one is refused; neither ends the key.
    Bytes out(16);
    length = 0;
    EXPECT_EQ(0u, a.XC_Encrypt(h, 1, key.data(), 16, nullptr, &length));
    EXPECT_EQ(16u, length);
    length = 8;
    EXPECT_EQ(14u, a.XC_Encrypt(h, 1, key.data(), 16, out.data(), &length));
    EXPECT_EQ(16u, length);
    EXPECT_EQ(7u, a.XC_Encrypt(h, 3, key.data(), 16, out.data(), &length));
    EXPECT_EQ(0u, a.XC_Encrypt(h, 2, key.data(), 16, out.data(), &length));
    EXPECT_EQ(5u, a.XC_Encrypt(h, 2, key.data(), 16, out.data(), &length));
}

TEST_F(XcData, VendorCiphersFollowTheCapabilityWord) {
    const Bytes key = Random(32);
    struct Case {
        const char* word;
        uint32_t rc3, rc4;
    } cases[] = {
        {"0", 20, 20},
        {"0x4000", 0, 20},
        {"0x2000", 20, 0},
        {"0x6000", 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Q().Ctl(std::string("capability 0 ") + c.word));
        XcSessionKeyHandle h = 0;
        EXPECT_EQ(c.rc3, Q().api.XC_CreateKey(g_key, 3, key.data(), 16, 0, &h)) << c.word;
        EXPECT_EQ(c.rc4, Q().api.XC_CreateKey(g_key, 4, key.data(), 32, 0, &h)) << c.word;
        // DES needs no capability.
        EXPECT_EQ(0u, Q().api.XC_CreateKey(g_key, 1, key.data(), 8, 0, &h)) << c.word;
    }
}

// ---- User files ----

Bytes TokenFile(uint16_t id) {
    Bytes b;
    if (!dvsim::ReadTokenFile(Q().store, 0, kPkcsApp, id, &b)) {
        b.clear();
    }
    return b;
}

bool TokenFileExists(uint16_t id) {
    Bytes b;
    return dvsim::ReadTokenFile(Q().store, 0, kPkcsApp, id, &b);
}

// The id word of directory entry n on the token (0 when there is no directory).
uint32_t EntryId(uint32_t n) {
    Bytes dir = TokenFile(kDirId);
    if (dir.size() < n * 16) {
        return 0;
    }
    return dir[(n - 1) * 16] | dir[(n - 1) * 16 + 1] << 8;
}

std::vector<uint32_t> List() {
    uint32_t numbers[32];
    uint32_t count = 32;
    EXPECT_EQ(0u, Q().api.XC_ListUserFile(g_key, numbers, &count));
    return std::vector<uint32_t>(numbers, numbers + count);
}

XcUserFileHandle FileHandle(uint32_t n) {
    return (g_key << 24) + n;
}

void DeleteAllFiles() {
    for (uint32_t n : List()) {
        EXPECT_EQ(0u, Q().api.XC_DeleteUserFileEx(FileHandle(n), 0)) << n;
    }
    EXPECT_TRUE(List().empty());
}

TEST_F(XcData, UserFilesLifeCycle) {
    const xctest::Api& a = Q().api;
    DeleteAllFiles();
    XcUserFileHandle f = 0;
    EXPECT_EQ(16u, a.XC_CreateUserFileEx(g_key, 3, 0, 0x08, 0, &f));   // not there
    ASSERT_EQ(0u, a.XC_CreateUserFileEx(g_key, 3, 100, 0x04, 0, &f));
    EXPECT_EQ(FileHandle(3), f);
    EXPECT_EQ(17u, a.XC_CreateUserFileEx(g_key, 3, 100, 0x04, 0, &f));
    f = 0;
    EXPECT_EQ(0u, a.XC_CreateUserFileEx(g_key, 3, 100, 0x0C, 0, &f));
    EXPECT_EQ(FileHandle(3), f);
    f = 0;
    EXPECT_EQ(0u, a.XC_CreateUserFileEx(g_key, 3, 0, 0x08, 0, &f));
    EXPECT_EQ(FileHandle(3), f);
    // A file made through the XC API resets the module's view of the
    // token: its free memory is read from the token again.
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, Q().f->C_GetTokenInfo(0x700, &info));
    const CK_ULONG free_before = info.ulFreePublicMemory;
    ASSERT_EQ(0u, a.XC_CreateUserFileEx(g_key, 1, 20, 0x04 | 0x10, 0, &f));
    ASSERT_EQ(CKR_OK, Q().f->C_GetTokenInfo(0x700, &info));
    EXPECT_LT(info.ulFreePublicMemory, free_before);
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), List());
    uint32_t count = 1, numbers[2] = {};
    EXPECT_EQ(14u, a.XC_ListUserFile(g_key, numbers, &count));
    EXPECT_EQ(2u, count);
    count = 0;
    EXPECT_EQ(0u, a.XC_ListUserFile(g_key, nullptr, &count));
    EXPECT_EQ(2u, count);

    // Written through the XC API, seen in the stand-in's file.
    const Bytes data = Random(100);
    EXPECT_EQ(0u, a.XC_WriteUserFileEx(FileHandle(3), data.data(), 60, 0));
    EXPECT_EQ(0u, a.XC_WriteUserFileEx(FileHandle(3), data.data() + 60, 40, 60));
    EXPECT_EQ(data, TokenFile(0x4E83));
    EXPECT_EQ(0x4E83u, EntryId(3));
    Bytes back(100);
    uint32_t length = 100;
    EXPECT_EQ(0u, a.XC_ReadUserFileEx(FileHandle(3), back.data(), &length, 0));
    EXPECT_EQ(data, back);
    length = 0;
    EXPECT_EQ(0u, a.XC_ReadUserFileEx(FileHandle(3), nullptr, &length, 30));
    EXPECT_EQ(70u, length);
    length = 500;
    EXPECT_EQ(0u, a.XC_ReadUserFileEx(FileHandle(3), back.data(), &length, 90));
    EXPECT_EQ(10u, length);
    EXPECT_EQ(0, memcmp(data.data() + 90, back.data(), 10));
    uint32_t size = 0, flags = 0;
    EXPECT_EQ(0u, a.XC_GetUserFileInfo(FileHandle(3), &size, &flags));
    EXPECT_EQ(100u, size);
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(0u, a.XC_GetUserFileInfo(FileHandle(1), &size, &flags));
    EXPECT_EQ(20u, size);
    EXPECT_EQ(0x10u, flags);   // 0x04 is never stored

    EXPECT_EQ(0u, a.XC_DeleteUserFileEx(FileHandle(3), 0));
    EXPECT_FALSE(TokenFileExists(0x4E83));
    EXPECT_EQ(0u, EntryId(3));
    EXPECT_EQ((std::vector<uint32_t>{1}), List());
    EXPECT_EQ(16u, a.XC_ReadUserFileEx(FileHandle(3), back.data(), &length, 0));
    EXPECT_EQ(16u, a.XC_GetUserFileInfo(FileHandle(3), &size, &flags));
    EXPECT_EQ(16u, a.XC_DeleteUserFileEx(FileHandle(3), 0));
    EXPECT_EQ(6u, a.XC_DeleteUserFileEx(FileHandle(1), 1));
    EXPECT_EQ(0u, a.XC_DeleteUserFileEx(FileHandle(1), 0));
    EXPECT_TRUE(List().empty());
    // The old entry points: validation only, and deletion is not offered.
    EXPECT_EQ(23u, a.XC_CreateUserFile(0, 3, 100, 0x04, 1));
    EXPECT_EQ(7u, a.XC_CreateUserFile(0, 3, 100, 0x00, 1));
    EXPECT_EQ(6u, a.XC_CreateUserFile(0, 3, 100, 0x04, 0));
    EXPECT_EQ(23u, a.XC_DeleteUserFile(FileHandle(3)));
    EXPECT_EQ(26u, a.XC_DeleteUserFile(0));
}

TEST_F(XcData, UserFileBoundsAndHandles) {
    const xctest::Api& a = Q().api;
    DeleteAllFiles();
    XcUserFileHandle f = 0;
    ASSERT_EQ(0u, a.XC_CreateUserFileEx(g_key, 32, 0x7FFF, 0x04, 0, &f));
    const uint8_t one[2] = {0x5A, 0xA5};
    struct Write {
        uint32_t offset, length, rc;
    } writes[] = {
        {0x7FFE, 1, 0},          {0x7FFD, 2, 0},          {0x7FFE, 2, 9}, {0x7FFF, 1, 9},
        {1, 0xFFFFFFFF, 9},      // offset + length wraps to 0
        {0xFFFFFFFF, 1, 9},      {0, 0, 9},
    };
    for (const Write& w : writes) {
        EXPECT_EQ(w.rc, a.XC_WriteUserFileEx(f, one, w.length, w.offset)) << w.offset << " " << w.length;
    }
    struct Read {
        uint32_t offset, length, rc, out;
    } reads[] = {
        {0x7FFE, 0xFFFFFFFF, 0, 1},
        {0x7FFD, 2, 0, 2},
        {0x7FFF, 1, 9, 1},
        {0xFFFFFFFF, 1, 9, 1},
    };
    uint8_t buffer[2];
    for (const Read& r : reads) {
        uint32_t length = r.length;
        EXPECT_EQ(r.rc, a.XC_ReadUserFileEx(f, buffer, &length, r.offset)) << r.offset;
        EXPECT_EQ(r.out, length) << r.offset;
    }
    Bytes file = TokenFile(0x4E80 + 32);
    ASSERT_EQ(0x7FFFu, file.size());
    EXPECT_EQ(0x5A, file[0x7FFD]);
    EXPECT_EQ(0xA5, file[0x7FFE]);

    const uint32_t bad[] = {0, 0x09000001, 0x00000001, 0x01000000, 0x01000021, 0xFF000005, 0x01010005};
    for (uint32_t h : bad) {
        uint32_t length = 1, size = 0, flags = 0;
        EXPECT_EQ(26u, a.XC_WriteUserFileEx(h, one, 1, 0)) << std::hex << h;
        EXPECT_EQ(26u, a.XC_ReadUserFileEx(h, buffer, &length, 0)) << std::hex << h;
        EXPECT_EQ(26u, a.XC_GetUserFileInfo(h, &size, &flags)) << std::hex << h;
        EXPECT_EQ(26u, a.XC_DeleteUserFileEx(h, 0)) << std::hex << h;
    }
    uint32_t count = 0;
    EXPECT_EQ(26u, a.XC_ListUserFile(9, nullptr, &count));
    EXPECT_EQ(6u, a.XC_ListUserFile(g_key, nullptr, nullptr));
    EXPECT_EQ(6u, a.XC_CreateUserFileEx(g_key, 33, 10, 0x04, 0, &f));
    EXPECT_EQ(6u, a.XC_CreateUserFileEx(g_key, 2, 0x8000, 0x04, 0, &f));
    EXPECT_EQ(7u, a.XC_CreateUserFileEx(g_key, 2, 10, 0x02, 0, &f));
    EXPECT_EQ(0u, a.XC_DeleteUserFileEx(FileHandle(32), 0));
}

// A file that needs the user PIN, read with nobody logged in: the login
// step runs first (its dialog answered by the script) and the token
// verifies the PIN once; a cancelled dialog leaves the file unread.
TEST_F(XcData, ProtectedFileLogsInFirst) {
    const xctest::Api& a = Q().api;
    DeleteAllFiles();
    XcUserFileHandle f = 0;
    ASSERT_EQ(0u, a.XC_CreateUserFileEx(g_key, 7, 16, 0x04 | 0x02, 0, &f));
    const Bytes data = Random(16);
    ASSERT_EQ(0u, a.XC_WriteUserFileEx(f, data.data(), 16, 0));
    RawLogin(false);

    Script("cancel\n");
    Bytes back(16);
    uint32_t length = 16;
    EXPECT_EQ(18u, a.XC_ReadUserFileEx(f, back.data(), &length, 0));
    EXPECT_EQ(1u, Count(ReadText(CallsLog()), "entry=2"));

    Script(std::string("pin ") + DVSIM_USER_PIN + "\n");
    const uint32_t verifies = Q().Calls(0, 20);
    EXPECT_EQ(0u, a.XC_ReadUserFileEx(f, back.data(), &length, 0));
    EXPECT_EQ(data, back);
    EXPECT_EQ(1u, Count(ReadText(CallsLog()), "entry=2"));
    EXPECT_EQ(verifies + 1, Q().Calls(0, 20));
    // Logged in now: no further dialog.
    Script("");
    EXPECT_EQ(0u, a.XC_ReadUserFileEx(f, back.data(), &length, 0));
    EXPECT_EQ(0u, Count(ReadText(CallsLog()), "entry="));

    // The silent flag: no dialog at all, the login fails (the PIN the
    // dialog gave is taken out of the PIN cache first).
    RawLogin(false);
    const uint32_t on = 1, off = 0;
    EXPECT_EQ(0u, a.XC_SetEkeyParam(g_key, 11, nullptr, 0, 0));
    EXPECT_EQ(0u, a.XC_SetEkeyParam(g_key, 13, &on, 4, 0));
    const uint32_t rc = a.XC_ReadUserFileEx(f, back.data(), &length, 0);
    EXPECT_TRUE(rc == 15 || rc == 18) << rc;
    EXPECT_EQ(0u, Count(ReadText(CallsLog()), "entry="));
    EXPECT_EQ(0u, a.XC_SetEkeyParam(g_key, 13, &off, 4, 0));
    RawLogin(true);
    EXPECT_EQ(0u, a.XC_DeleteUserFileEx(f, 0));
}

// A token whose application keeps no user files (the older CSP layout:
// C_GetStateInfo's first byte 2) refuses them all with 23.
TEST_F(XcData, TokenWithoutUserFiles) {
    const xctest::Api& a = Q().api;
    ASSERT_TRUE(dvsim::InitToken(Q().store, 1, "csp", ""));
    char state[8];
    uint32_t length = 8;
    ASSERT_EQ(0u, a.XC_GetDevState(state, &length));
    ASSERT_EQ('1', state[1]);
    XcKeyHandle other = 0;
    ASSERT_EQ(0u, a.XC_ConnectEkey(1, &other));
    uint32_t count = 0;
    XcUserFileHandle f = 0;
    EXPECT_EQ(23u, a.XC_ListUserFile(other, nullptr, &count));
    EXPECT_EQ(23u, a.XC_CreateUserFileEx(other, 1, 16, 0x04, 0, &f));
    uint32_t size = 0, flags = 0;
    EXPECT_EQ(23u, a.XC_GetUserFileInfo((other << 24) + 1, &size, &flags));
    EXPECT_EQ(0u, a.XC_DisconnectEkey(other));
    ASSERT_TRUE(dvsim::Unplug(Q().store, 1));
    length = 8;
    EXPECT_EQ(0u, a.XC_GetDevState(state, &length));
    EXPECT_EQ('0', state[1]);
}

// Every mutating call of a creation and of a deletion, failed with a card
// error or cut short by pulling the key; then a listing. The stand-in's
// own directory and files say what is left: never a marker, and the file
// exists exactly when the entry names it.
TEST_F(XcData, FaultSweepOfMarkers) {
    const xctest::Api& a = Q().api;
    const uint32_t n = 9;
    const uint16_t id = 0x4E80 + n;
    const uint32_t file = id, creating = 0xCEA1, deleting = 0xDEA1;
    struct Case {
        bool create;         // else delete
        uint32_t k;          // the k-th mutating call from the XC call on
        bool pull;
        uint32_t entryLeft;  // the entry's id word the failed call left
        bool fileLeft;       // and whether the file was there
        bool listed;         // the file after the listing
    } cases[] = {
        // Creation: marker, create, finish, entry. A failing card lets the
        // call undo its steps at once; a pull leaves the marker.
        {true, 1, false, 0, false, false},        {true, 2, false, 0, false, false},
        {true, 3, false, 0, false, false},        {true, 4, false, 0, false, false},
        {true, 1, true, 0, false, false},         {true, 2, true, creating, false, false},
        {true, 3, true, creating, true, false},   {true, 4, true, creating, true, false},
        // Deletion: marker, delete, cleared entry.
        {false, 1, false, file, true, true},      {false, 2, false, file, true, true},
        {false, 3, false, deleting, false, false},
        {false, 1, true, file, true, true},       {false, 2, true, deleting, true, true},
        {false, 3, true, deleting, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.create ? "create" : "delete") << " call " << c.k
                                        << (c.pull ? " pull" : " fail"));
        DeleteAllFiles();
        XcUserFileHandle f = 0;
        if (!c.create) {
            ASSERT_EQ(0u, a.XC_CreateUserFileEx(g_key, n, 40, 0x04, 0, &f));
        }
        ASSERT_TRUE(Q().Ctl("fail 0 " + std::to_string(c.k) + (c.pull ? " pull" : " 0x80616581")));
        const uint32_t rc = c.create ? a.XC_CreateUserFileEx(g_key, n, 40, 0x04, 0, &f)
                                     : a.XC_DeleteUserFileEx(FileHandle(n), 0);
        EXPECT_NE(0u, rc);
        ASSERT_TRUE(Q().Ctl("fail 0 0 0"));
        EXPECT_EQ(c.entryLeft, EntryId(n));
        EXPECT_EQ(c.fileLeft, TokenFileExists(id));
        if (c.pull) {
            ASSERT_TRUE(Q().Ctl("plug 0"));
            Connect();
            RawLogin(true);
        }
        EXPECT_EQ(c.listed ? std::vector<uint32_t>{n} : std::vector<uint32_t>{}, List());
        EXPECT_EQ(c.listed ? id : 0u, EntryId(n));
        EXPECT_EQ(c.listed, TokenFileExists(id));
    }
    DeleteAllFiles();
}

}  // namespace
