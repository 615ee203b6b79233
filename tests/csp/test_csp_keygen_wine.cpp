// Key sets, key pairs and certificates through the II provider, reached by
// its name through advapi32 and crypt32: creating and deleting key sets,
// key-pair generation on the token, a pair's certificate, a self-signed
// certificate made by crypt32 with a new key set, and private-key import
// (plain, and the enrolment's SM2 ciphertext of a key for the container).
// OpenSSL (the mingw libcrypto) builds keys and certificates and verifies
// what the token signed; Wine's own provider checks certificate
// signatures. The token is the run's profile-C fixture with the unit
// "Units" (VTOKEN_FIXTURE_UNITS), so that the PIN given as a provider
// parameter is cached while a context stays open.
#define II_HID_TEST_HOOKS 1
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ii/csp/csp_entry.h"
#include "tests/csp/csp_key_blob_util.h"
#include "tests/csp/csp_sm2_check.h"
#include "tests/csp/csp_test_util.h"
#include "tests/csp/csp_tokens.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using csptest::PrivateBlob;
using csptest::RegisterProvider;
using Bytes = std::vector<uint8_t>;

constexpr DWORD kCancelled = 0x8010006Eu;  // SCARD_W_CANCELLED_BY_USER
constexpr char kPin[] = "12345678";

using csptest::CommandsSince;
using csptest::LastLogLine;
using csptest::Env;

using csptest::Tokens;

// The writes (UPDATE BINARY) the card of slot s served after the marker.
int WritesSince(const std::string& marker, int s) { return CommandsSince(marker, s, "D6"); }

// The visible top-level windows of this process (a silent call opens none).
int OwnWindows() {
    struct Count {
        int n;
        static BOOL CALLBACK One(HWND w, LPARAM lp) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId() && IsWindowVisible(w)) {
                ++reinterpret_cast<Count*>(lp)->n;
            }
            return TRUE;
        }
    } count = {0};
    EnumWindows(&Count::One, reinterpret_cast<LPARAM>(&count));
    return count.n;
}

// ---- The provider's dialogs, answered by the UI robot on this thread ----

using fennowtest::kIdCancel;
using fennowtest::kIdKeyList;
using fennowtest::kIdMbOk;
using fennowtest::kIdMsgText;
using fennowtest::kIdOk;
using fennowtest::kIdPinEdit;

constexpr DWORD kDialogMs = 30000;
constexpr wchar_t kNoKeyText[] = L"Please confirm to plug one USB-Key at least";

// What the robot saw of a message box.
struct Box {
    std::wstring text;
    std::string problems;
};

// Adds the robot's steps for a message box: its text read, a screenshot
// saved and checked (when a file is given), then OK.
void AnswerMessage(uirobot::Robot& robot, Box* box, const std::wstring& shot) {
    auto hwnd = std::make_shared<HWND>(nullptr);
    robot.WaitDialog(kIdMsgText, hwnd.get()).WaitMs(50).Do("read the message", [box, hwnd, shot] {
        box->text = uirobot::ControlText(*hwnd, kIdMsgText);
        uishot::Image img;
        if (!shot.empty() && uishot::Capture(*hwnd, &img)) {
            uishot::SaveBmp(img, shot);
            box->problems = uishot::CheckDialog(*hwnd, img);
        }
        uirobot::PressButton(*hwnd, kIdMbOk);
    });
}

// A new key set through advapi32: 0 and the context, or the error.
uint32_t NewKeyset(const char* name, HCRYPTPROV* prov) {
    *prov = 0;
    return CryptAcquireContextA(prov, name, VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_NEWKEYSET) ? 0u : GetLastError();
}

// The serial number the server lists for slot s.
std::string SerialOf(int s) {
    std::istringstream in(Ctl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int slot = 0;
        char serial[32];
        if (sscanf(line.c_str(), "%d %31s", &slot, serial) == 2 && slot == s) return serial;
    }
    return std::string();
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

HCRYPTPROV Acquire(const char* container, DWORD flags, DWORD* err) {
    HCRYPTPROV prov = 0;
    SetLastError(0);
    BOOL ok = CryptAcquireContextA(&prov, container, VANTREL_PROV_NAME, PROV_RSA_FULL, flags);
    *err = ok ? 0 : GetLastError();
    return ok ? prov : 0;
}

// A context on the fixture's container with the PIN given: the token
// library caches it while the context stays open.
HCRYPTPROV PinContext() {
    DWORD err = 0;
    HCRYPTPROV prov = Acquire("VT-RSA", 0, &err);
    if (prov != 0 && !CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0)) {
        CryptReleaseContext(prov, 0);
        prov = 0;
    }
    return prov;
}

DWORD DeleteKeyset(const char* name, DWORD flags = 0) {
    DWORD err = 0;
    HCRYPTPROV prov = Acquire(name, CRYPT_DELETEKEYSET | flags, &err);
    EXPECT_EQ(prov, 0u) << "a deleted key set leaves no context";
    return err;
}

Bytes ExportPublic(HCRYPTKEY key) {
    DWORD len = 0;
    if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &len)) return {};
    Bytes b(len);
    if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, b.data(), &len)) return {};
    b.resize(len);
    return b;
}

BIGNUM* LeBn(const uint8_t* p, size_t n) { return BN_lebin2bn(p, static_cast<int>(n), nullptr); }

// OpenSSL's key of an RSA PUBLICKEYBLOB (or of the SM2 blob of 140 bytes).
EVP_PKEY* KeyOfBlob(const Bytes& blob) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* key = nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    uint8_t point[65];
    if (blob.size() == 140) {
        point[0] = 4;
        for (int i = 0; i < 32; ++i) {
            point[1 + i] = blob[12 + 31 - i];
            point[33 + i] = blob[76 + 31 - i];
        }
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
        ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    } else if (blob.size() > 20) {
        uint32_t exp = 0;
        memcpy(&exp, blob.data() + 16, 4);
        n = LeBn(blob.data() + 20, blob.size() - 20);
        e = BN_new();
        BN_set_word(e, exp);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    if (ctx != nullptr && params != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    BN_free(n);
    BN_free(e);
    return key;
}

// The token's signature (reversed into big-endian) of SHA-1 over data.
Bytes SignSha1(HCRYPTPROV prov, DWORD spec, const Bytes& data) {
    HCRYPTHASH hash = 0;
    Bytes sig(512);
    DWORD len = static_cast<DWORD>(sig.size());
    bool ok = CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) &&
              CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) &&
              CryptSignHashA(hash, spec, nullptr, 0, sig.data(), &len);
    if (hash != 0) CryptDestroyHash(hash);
    if (!ok) return {};
    sig.resize(len);
    return Bytes(sig.rbegin(), sig.rend());
}

bool VerifySha1(EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = key != nullptr && !sig.empty() && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

X509_NAME* Name(const char* cn, const char* o) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o), -1, -1, 0);
    return n;
}

// A certificate (DER) for key, with the subject and issuer given, signed
// with SHA-256 by signer.
Bytes MakeCert(EVP_PKEY* key, X509_NAME* subject, X509_NAME* issuer, EVP_PKEY* signer, long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_set_pubkey(x, key);
    Bytes out;
    if (X509_sign(x, signer, EVP_sha256()) > 0) {
        unsigned char* der = nullptr;
        int n = i2d_X509(x, &der);
        if (n > 0) out.assign(der, der + n);
        OPENSSL_free(der);
    }
    X509_free(x);
    return out;
}

class KeygenWine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveServer() || Env("VTOKEN_FIXTURE_UNITS").empty()) {
            GTEST_SKIP() << "no virtual token server or no fixture with the unit Units";
        }
        ASSERT_TRUE(RegisterProvider());
    }
};

TEST_F(KeygenWine, NewAndDeleteKeysetTable) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    const int slot = tokens.Main();
    DWORD err = 0;
    // "" names DefaultKeyset, written on the card; a second time it exists.
    std::string mark = LastLogLine();
    HCRYPTPROV prov = Acquire("", CRYPT_NEWKEYSET, &err);
    ASSERT_NE(prov, 0u) << std::hex << err;
    EXPECT_GT(WritesSince(mark, slot), 0);
    char name[80] = {};
    DWORD len = sizeof name;
    EXPECT_TRUE(CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0));
    EXPECT_STREQ(name, "DefaultKeyset");
    CryptReleaseContext(prov, 0);
    struct Row {
        const char* what;
        const char* container;
        DWORD flags;
        DWORD expected;  // 0: a context
    } rows[] = {
        {"again", "", CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_EXISTS)},
        {"again by name", "DefaultKeyset", CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET, static_cast<DWORD>(NTE_EXISTS)},
        {"the fixture's", "VT-RSA", CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_EXISTS)},
        // The fixture's token has four records: VT-RSA, VT-SM2, DefaultKeyset and one more.
        {"the last free record", "KG-One", CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET, 0},
        {"the token is full", "KG-Two", CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL)},
        {"both forms", "KG-Four", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"64 characters", "KG-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", CRYPT_NEWKEYSET,
         ERROR_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        prov = Acquire(r.container, r.flags, &err);
        EXPECT_EQ(r.expected, err) << r.what << " " << std::hex << err;
        if (prov != 0) CryptReleaseContext(prov, 0);
    }
    // Empty key sets go without a PIN and leave no context.
    for (const char* c : {"", "KG-One"}) {
        EXPECT_EQ(0u, DeleteKeyset(c, c[0] == 0 ? CRYPT_SILENT : CRYPT_MACHINE_KEYSET)) << c;
        EXPECT_EQ(0u, Acquire(c[0] == 0 ? "DefaultKeyset" : c, 0, &err)) << c;
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), err) << c;
    }
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), DeleteKeyset("KG-None"));
    // The default PIN unchanged: refused before any card write.
    ASSERT_EQ(Ctl("pin " + tokens.Slot() + " 1 12345678 unchanged"), "ok");
    mark = LastLogLine();
    EXPECT_EQ(0u, Acquire("KG-Perm", CRYPT_NEWKEYSET, &err));
    EXPECT_EQ(static_cast<DWORD>(NTE_PERM), err);
    EXPECT_EQ(0, WritesSince(mark, slot));
    ASSERT_EQ(Ctl("pin " + tokens.Slot() + " 1 12345678 changed"), "ok");
    // Two qualifying tokens in a silent context: no choice offered, no key set.
    ASSERT_TRUE(tokens.AddSecond());
    EXPECT_EQ(0u, Acquire("KG-Silent", CRYPT_NEWKEYSET | CRYPT_SILENT, &err));
    EXPECT_EQ(static_cast<DWORD>(NTE_FAIL), err);
    EXPECT_EQ(0, OwnWindows());
    EXPECT_EQ(0u, Acquire("KG-Silent", 0, &err));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), err);
    // No token at all: silent, no window either.
    ASSERT_EQ(Ctl("unplug " + tokens.Slot()), "ok");
    tokens.UnplugSecond();
    EXPECT_EQ(0u, Acquire("KG-None", CRYPT_NEWKEYSET | CRYPT_SILENT, &err));
    EXPECT_EQ(static_cast<DWORD>(NTE_FAIL), err);
    EXPECT_EQ(0, OwnWindows());
}

// Deleting a key set whose signature pair alone holds a key asks the PIN:
// silent without a cached PIN it is refused and nothing goes.
TEST_F(KeygenWine, DeletingAKeysetWithOnlyASignaturePairAsksThePin) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    HCRYPTPROV pin = PinContext();
    ASSERT_NE(pin, 0u);
    DWORD err = 0;
    HCRYPTPROV prov = Acquire("KG-Sig", CRYPT_NEWKEYSET, &err);
    ASSERT_NE(prov, 0u) << std::hex << err;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    // A wrong PIN costs one try and drops the cached PIN.
    EXPECT_FALSE(CryptSetProvParam(pin, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("87654321"), 0));
    EXPECT_EQ(kCancelled, DeleteKeyset("KG-Sig", CRYPT_SILENT));
    EXPECT_EQ(0, OwnWindows());
    prov = Acquire("KG-Sig", 0, &err);
    ASSERT_NE(prov, 0u) << "still there";
    EXPECT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    // With the PIN cached the key set goes.
    ASSERT_TRUE(CryptSetProvParam(pin, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    EXPECT_EQ(0u, DeleteKeyset("KG-Sig"));
    EXPECT_EQ(0u, Acquire("KG-Sig", 0, &err));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), err);
    CryptReleaseContext(pin, 0);
}

TEST_F(KeygenWine, KeyGenerationTable) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    HCRYPTPROV pin = PinContext();
    ASSERT_NE(pin, 0u);
    // Either pair takes its key index from the signature range (four
    // indexes, two of them the fixture's), and a pair's old keys go only
    // once its new ones exist, so a replacement needs a free index besides
    // the pair's own: the SM2 container goes first, leaving three.
    ASSERT_EQ(0u, DeleteKeyset("VT-SM2"));
    DWORD err = 0;
    HCRYPTPROV prov = Acquire("KG-Gen", CRYPT_NEWKEYSET, &err);
    ASSERT_NE(prov, 0u) << std::hex << err;
    const Bytes data = {'g', 'e', 'n', 'e', 'r', 'a', 't', 'e', 'd'};
    struct Row {
        const char* what;
        ALG_ID alg;
        DWORD flags;
        DWORD expected;
        DWORD bits;       // KP_KEYLEN
        size_t blob_len;  // exported PUBLICKEYBLOB
    } rows[] = {
        {"RSA-2048 signature pair", AT_SIGNATURE, 0x08000000, 0, 2048, 276},
        {"3072 bits", AT_SIGNATURE, 0x0C000000, ERROR_INVALID_PARAMETER, 0, 0},
        // 1025 bits pass the provider's range and reach the token library,
        // which generates only 1024 and 2048 bits.
        {"1025 bits", AT_KEYEXCHANGE, 0x04010000, static_cast<DWORD>(NTE_FAIL), 0, 0},
        {"RSA-1024 exchange pair, exportable", CALG_RSA_KEYX, 0x04000001, 0, 1024, 148},
        {"SM2 exchange pair", CALG_SM2_KEYX, 0x01000000, 0, 256, 140},
        {"SM2 of 512 bits", CALG_SM2_SIGN, 0x02000000, ERROR_INVALID_PARAMETER, 0, 0},
        {"SM2 signature pair", CALG_SM2_SIGN, 0, 0, 256, 140},
        {"a hash is no key", CALG_SHA1, 0, static_cast<DWORD>(NTE_BAD_ALGID), 0, 0},
    };
    for (const Row& r : rows) {
        HCRYPTKEY key = 0;
        SetLastError(0);
        BOOL ok = CryptGenKey(prov, r.alg, r.flags, &key);
        EXPECT_EQ(r.expected, ok ? 0u : GetLastError()) << r.what << " " << std::hex << GetLastError();
        if (!ok) continue;
        DWORD bits = 0, len = sizeof bits;
        EXPECT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0)) << r.what;
        EXPECT_EQ(r.bits, bits) << r.what;
        DWORD perms = 0;
        len = sizeof perms;
        EXPECT_TRUE(CryptGetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perms), &len, 0));
        EXPECT_EQ((r.flags & CRYPT_EXPORTABLE) != 0, (perms & CRYPT_EXPORT) != 0) << r.what;
        Bytes blob = ExportPublic(key);
        EXPECT_EQ(r.blob_len, blob.size()) << r.what;
        EVP_PKEY* pub = KeyOfBlob(blob);
        EXPECT_NE(pub, nullptr) << r.what << ": the exported key is a valid key";
        if (r.alg == AT_SIGNATURE) {
            // The exported modulus is the card's key: its signature verifies.
            Bytes sig = SignSha1(prov, AT_SIGNATURE, data);
            EXPECT_EQ(256u, sig.size());
            EXPECT_TRUE(VerifySha1(pub, data, sig)) << r.what;
        }
        EVP_PKEY_free(pub);
        CryptDestroyKey(key);
    }
    // A pair that has a certificate is not replaced.
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGenKey(pin, AT_SIGNATURE, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
    // Silent and verification contexts generate nothing.
    HCRYPTPROV silent = Acquire("KG-Gen", CRYPT_SILENT, &err);
    ASSERT_NE(silent, 0u);
    EXPECT_FALSE(CryptGenKey(silent, AT_KEYEXCHANGE, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), GetLastError());
    CryptReleaseContext(silent, 0);
    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT, &err);
    ASSERT_NE(verify, 0u);
    EXPECT_FALSE(CryptGenKey(verify, AT_KEYEXCHANGE, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_FAIL), GetLastError());
    CryptReleaseContext(verify, 0);
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(0u, DeleteKeyset("KG-Gen"));
    CryptReleaseContext(pin, 0);
}

// Generating a key pair asks for no PIN: whether the user PIN must be
// verified for it is the card's to say. A card that does not want it (the
// virtual token's lenient access) generates with no PIN sent and no dialog
// shown; one that does (strict) refuses, which gives NTE_PERM with nothing
// written, and generates once the PIN is verified.
TEST_F(KeygenWine, KeyGenerationAsksNoPin) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    const int slot = tokens.Main();
    DWORD err = 0;
    HCRYPTPROV prov = Acquire("KG-NoPin", CRYPT_NEWKEYSET, &err);
    ASSERT_NE(prov, 0u) << std::hex << err;
    struct Row {
        const char* access;
        bool pin_verified;  // presented first with PP_SIGNATURE_PIN
        DWORD spec;
        DWORD expected;
    } rows[] = {
        {"lenient", false, AT_SIGNATURE, 0},
        {"strict", false, AT_KEYEXCHANGE, static_cast<DWORD>(NTE_PERM)},
        {"strict", true, AT_KEYEXCHANGE, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.access) + (r.pin_verified ? ", PIN verified" : ""));
        ASSERT_EQ(Ctl("access " + tokens.Slot() + " " + r.access), "ok");
        if (r.pin_verified) {
            ASSERT_TRUE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
        }
        const std::string mark = LastLogLine();
        bool dialog = false;
        uirobot::Robot robot;
        robot.Step("no PIN dialog", [&] {
            HWND d = uirobot::FindThreadDialog(kIdPinEdit);
            if (d != nullptr) {
                dialog = true;
                uirobot::PressButton(d, kIdCancel);
            }
            return false;
        });
        HCRYPTKEY key = 0;
        EXPECT_EQ(r.expected, robot.Run([&] { return CryptGenKey(prov, r.spec, 0, &key) ? 0u : GetLastError(); },
                                        kDialogMs))
            << std::hex << r.expected;
        EXPECT_FALSE(dialog);
        EXPECT_EQ(0, CommandsSince(mark, slot, "82")) << "a PIN verification";
        EXPECT_EQ(1, CommandsSince(mark, slot, "46")) << "one generation";
        if (r.expected != 0) {
            EXPECT_EQ(0, WritesSince(mark, slot));
        } else {
            EXPECT_EQ(148u, ExportPublic(key).size()) << "an RSA-1024 public key";
        }
        if (key != 0) CryptDestroyKey(key);
    }
    ASSERT_EQ(Ctl("access " + tokens.Slot() + " lenient"), "ok");
    CryptReleaseContext(prov, 0);
    HCRYPTPROV pin = PinContext();
    ASSERT_NE(pin, 0u);
    EXPECT_EQ(0u, DeleteKeyset("KG-NoPin"));
    CryptReleaseContext(pin, 0);
}

// Replacing a pair's keys with no PIN verified on a card that wants the
// PIN for erasing and not for generating (lenient access): the new pair is
// generated over the old one at the pair's own key index, no erase is
// sent, each new key signs (OpenSSL verifies), and the token's free key
// indexes stay as they were. No PIN verified: once since the token was
// plugged in, once after a wrong PIN.
TEST_F(KeygenWine, ReplacingAPairWithoutThePinKeepsItsKeyIndex) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    const int slot = tokens.Main();
    // The card's own word on its user PIN ("pin1 tries N verified B").
    auto pin_verified = [&] {
        std::string dump = Ctl("dump " + tokens.Slot());
        size_t at = dump.find("pin1 ");
        std::string line = at != std::string::npos ? dump.substr(at, dump.find('\n', at) - at) : "";
        return line.find("verified 1") != std::string::npos;
    };
    DWORD err = 0;
    HCRYPTPROV prov = 0;
    for (int i = 0; i < 60 && prov == 0; ++i) {
        prov = Acquire("KG-Again", CRYPT_NEWKEYSET, &err);
        if (prov == 0) Sleep(50);
    }
    ASSERT_NE(prov, 0u) << std::hex << err;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    Bytes last = ExportPublic(key);
    CryptDestroyKey(key);
    const std::string before = Ctl("keys " + tokens.Slot());
    ASSERT_EQ(0u, before.find("free")) << before;
    const Bytes data = {'a', 'g', 'a', 'i', 'n'};
    for (const char* how : {"since the token was plugged in", "after a wrong PIN"}) {
        SCOPED_TRACE(how);
        ASSERT_FALSE(pin_verified());
        const std::string mark = LastLogLine();
        SetLastError(0);
        ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
        EXPECT_EQ(1, CommandsSince(mark, slot, "46")) << "one generation";
        EXPECT_EQ(0, CommandsSince(mark, slot, "39")) << "an erase";
        EXPECT_EQ(before, Ctl("keys " + tokens.Slot()));
        EXPECT_EQ("orphans 0\n", Ctl("orphans " + tokens.Slot()));
        Bytes pub = ExportPublic(key);
        EXPECT_NE(last, pub);
        last = pub;
        CryptDestroyKey(key);
        EVP_PKEY* evp = KeyOfBlob(pub);
        ASSERT_NE(evp, nullptr);
        ASSERT_TRUE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
        EXPECT_TRUE(VerifySha1(evp, data, SignSha1(prov, AT_SIGNATURE, data)));
        EVP_PKEY_free(evp);
        ASSERT_TRUE(pin_verified());
        // A wrong PIN: the card's verified PIN is gone, and the provider
        // knows it.
        EXPECT_FALSE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("87654321"), 0));
    }
    // Put right for the tests after: the PIN's tries back, the key set gone.
    CryptReleaseContext(prov, 0);
    HCRYPTPROV pin = PinContext();
    ASSERT_NE(pin, 0u);
    EXPECT_EQ(0u, DeleteKeyset("KG-Again"));
    CryptReleaseContext(pin, 0);
}

// The older card (profile A) has no SM2: message 15, then NTE_BAD_ALGID,
// before any PIN step; a silent context is refused before it, with no
// window.
TEST_F(KeygenWine, NoSm2PairsOnTheOlderCard) {
    const std::wstring shots = uishot::ScreenshotFolder();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set("", "A"));
    DWORD err = 0;
    HCRYPTPROV prov = Acquire("VT-RSA", 0, &err);
    ASSERT_NE(prov, 0u) << std::hex << err;
    for (ALG_ID alg : {static_cast<ALG_ID>(CALG_SM2_SIGN), static_cast<ALG_ID>(CALG_SM2_KEYX)}) {
        Box box = {};
        uirobot::Robot robot;
        AnswerMessage(robot, &box, alg == CALG_SM2_SIGN ? shots + L"csp_no_sm2.bmp" : std::wstring());
        HCRYPTKEY key = 0;
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID),
                  robot.Run([&] { return CryptGenKey(prov, alg, 0, &key) ? 0u : GetLastError(); }, kDialogMs))
            << std::hex << alg;
        EXPECT_EQ("", robot.Verdict()) << std::hex << alg;
        EXPECT_EQ(std::wstring(L"The USB-Key doesn't support SM2 algorithm"), box.text);
        EXPECT_EQ("", box.problems);
    }
    CryptReleaseContext(prov, 0);
    HCRYPTPROV silent = Acquire("VT-RSA", CRYPT_SILENT, &err);
    ASSERT_NE(silent, 0u) << std::hex << err;
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGenKey(silent, CALG_SM2_SIGN, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), GetLastError());
    EXPECT_EQ(0, OwnWindows());
    CryptReleaseContext(silent, 0);
}

// The new-key-set form's dialogs, answered by the UI robot: with two
// qualifying tokens the key selection offers both (label, colon, serial
// number) and the key set goes on the token of the entry chosen; a cancel
// there, or no token at all, shows message 9 and fails with NTE_FAIL.
// (The silent forms of these rows, which show nothing, are in the table
// above.)
TEST_F(KeygenWine, NewKeysetDialogs) {
    const std::wstring shots = uishot::ScreenshotFolder();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    ASSERT_TRUE(tokens.AddSecond());
    const std::string serial[2] = {SerialOf(tokens.Main()), SerialOf(tokens.Second())};
    ASSERT_FALSE(serial[0].empty());
    ASSERT_FALSE(serial[1].empty());
    ASSERT_NE(serial[0], serial[1]);
    // The second entry chosen.
    std::vector<std::string> items;
    std::string problems = "not captured";
    HWND dlg = nullptr;
    uirobot::Robot pick;
    pick.WaitDialog(kIdKeyList, &dlg).WaitMs(50).Do("choose the second", [&] {
        uishot::Image img;
        if (uishot::Capture(dlg, &img)) {
            uishot::SaveBmp(img, shots + L"csp_select_key.bmp");
            problems = uishot::CheckDialog(dlg, img);
        }
        items = uirobot::ComboItems(dlg, kIdKeyList);
        SendDlgItemMessageW(dlg, kIdKeyList, CB_SETCURSEL, 1, 0);
        uirobot::PressButton(dlg, kIdOk);
    });
    std::string mark = LastLogLine();
    HCRYPTPROV prov = 0;
    EXPECT_EQ(0u, pick.Run([&] { return NewKeyset("KG-Pick", &prov); }, kDialogMs));
    EXPECT_EQ("", pick.Verdict());
    EXPECT_EQ("", problems);
    ASSERT_EQ(2u, items.size());
    // In slot order; the entry's text ends with its token's serial number.
    const int second = EndsWith(items[1], ":" + serial[1]) ? 1 : 0;
    EXPECT_TRUE(EndsWith(items[1], ":" + serial[second])) << items[1];
    EXPECT_TRUE(EndsWith(items[0], ":" + serial[1 - second])) << items[0];
    const int chosen_slot = second == 1 ? tokens.Second() : tokens.Main();
    const int other_slot = second == 1 ? tokens.Main() : tokens.Second();
    EXPECT_GT(WritesSince(mark, chosen_slot), 0);
    EXPECT_EQ(0, WritesSince(mark, other_slot));
    if (prov != 0) CryptReleaseContext(prov, 0);
    EXPECT_EQ(0u, DeleteKeyset("KG-Pick"));
    // The key selection closed: message 9, no key set.
    Box box = {};
    uirobot::Robot cancel;
    HWND dlg2 = nullptr;
    cancel.WaitDialog(kIdKeyList, &dlg2).Do("close", [&] { uirobot::ClickCloseBox(dlg2); });
    AnswerMessage(cancel, &box, std::wstring());
    mark = LastLogLine();
    EXPECT_EQ(static_cast<DWORD>(NTE_FAIL), cancel.Run([&] { return NewKeyset("KG-Cancel", &prov); }, kDialogMs));
    EXPECT_EQ("", cancel.Verdict());
    EXPECT_EQ(std::wstring(kNoKeyText), box.text);
    EXPECT_EQ(0, WritesSince(mark, tokens.Main()) + WritesSince(mark, tokens.Second()));
    // No token: message 9, then NTE_FAIL.
    ASSERT_EQ(Ctl("unplug " + tokens.Slot()), "ok");
    tokens.UnplugSecond();
    Box none = {};
    uirobot::Robot robot;
    AnswerMessage(robot, &none, shots + L"csp_no_key.bmp");
    EXPECT_EQ(static_cast<DWORD>(NTE_FAIL), robot.Run([&] { return NewKeyset("KG-None", &prov); }, kDialogMs));
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(std::wstring(kNoKeyText), none.text);
    EXPECT_EQ("", none.problems);
    EXPECT_EQ(0, OwnWindows());
}

TEST_F(KeygenWine, CertificatesOfAPair) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    const int slot = tokens.Main();
    HCRYPTPROV pin = PinContext();
    ASSERT_NE(pin, 0u);
    // The fixture's certificate reads back, issued by the fixture's CA for
    // the pair's key.
    HCRYPTKEY fixture_key = 0;
    ASSERT_TRUE(CryptGetUserKey(pin, AT_SIGNATURE, &fixture_key));
    DWORD len = 0;
    ASSERT_TRUE(CryptGetKeyParam(fixture_key, KP_CERTIFICATE, nullptr, &len, 0));
    Bytes fixture_cert(len);
    ASSERT_TRUE(CryptGetKeyParam(fixture_key, KP_CERTIFICATE, fixture_cert.data(), &len, 0));
    {
        const unsigned char* p = fixture_cert.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
        ASSERT_NE(x, nullptr);
        EVP_PKEY* token_key = KeyOfBlob(ExportPublic(fixture_key));
        EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(x), token_key));
        EVP_PKEY_free(token_key);
        Bytes ca_der;
        FILE* f = fopen(("Z:" + Env("VTOKEN_FIXTURE_UNITS_CA")).c_str(), "rb");
        if (f != nullptr) {
            uint8_t buf[4096];
            size_t n = fread(buf, 1, sizeof buf, f);
            ca_der.assign(buf, buf + n);
            fclose(f);
        }
        const unsigned char* q = ca_der.data();
        X509* ca = d2i_X509(nullptr, &q, static_cast<long>(ca_der.size()));
        EXPECT_TRUE(ca != nullptr && X509_verify(x, X509_get0_pubkey(ca)) == 1) << "issued by the fixture's CA";
        X509_free(ca);
        X509_free(x);
    }
    CryptDestroyKey(fixture_key);

    DWORD err = 0;
    HCRYPTPROV prov = Acquire("KG-Cert", CRYPT_NEWKEYSET, &err);
    ASSERT_NE(prov, 0u) << std::hex << err;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    EVP_PKEY* token_key = KeyOfBlob(ExportPublic(key));
    ASSERT_NE(token_key, nullptr);
    EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    EVP_PKEY* other_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    X509_NAME* ca_name = Name("KG Same Name", "KG Test CA");
    X509_NAME* leaf_name = Name("KG Same Name", "KG Leaf");
    const Bytes issued = MakeCert(token_key, leaf_name, ca_name, ca_key, 2);
    const Bytes other = MakeCert(other_key, leaf_name, ca_name, ca_key, 3);
    const Bytes self_issued = MakeCert(token_key, ca_name, ca_name, ca_key, 4);
    const Bytes issued_again = MakeCert(token_key, leaf_name, ca_name, ca_key, 5);
    Bytes beyond_cap = {0x30, 0x84, 0x00, 0x01, 0x00, 0x00, 0x30, 0x00};
    Bytes not_a_cert = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
    Bytes set_tag = issued;
    set_tag[0] = 0x31;
    struct Row {
        const char* what;
        const Bytes* cert;
        DWORD expected;
        bool writes;
        bool stored;  // KP_CERTIFICATE then reads `issued`
    } rows[] = {
        {"not a sequence", &set_tag, static_cast<DWORD>(NTE_BAD_DATA), false, false},
        {"a length beyond the largest certificate", &beyond_cap, static_cast<DWORD>(NTE_BAD_DATA), false, false},
        {"no certificate", &not_a_cert, static_cast<DWORD>(NTE_BAD_DATA), false, false},
        {"another key's certificate", &other, static_cast<DWORD>(NTE_BAD_PUBLIC_KEY), false, false},
        {"self-issued", &self_issued, 0, false, false},
        {"CA-issued, subject CN equal to the issuer's", &issued, 0, true, true},
        {"the same again", &issued, 0, false, true},
        {"another certificate of the pair", &issued_again, static_cast<DWORD>(NTE_FAIL), false, true},
    };
    for (const Row& r : rows) {
        ASSERT_FALSE(r.cert->empty()) << r.what;
        std::string mark = LastLogLine();
        SetLastError(0);
        BOOL ok = CryptSetKeyParam(key, KP_CERTIFICATE, r.cert->data(), 0);
        EXPECT_EQ(r.expected, ok ? 0u : GetLastError()) << r.what << " " << std::hex << GetLastError();
        EXPECT_EQ(r.writes, WritesSince(mark, slot) > 0) << r.what;
        len = 0;
        BOOL has = CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0);
        EXPECT_EQ(r.stored, has != FALSE) << r.what;
        if (has) {
            Bytes back(len);
            EXPECT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, back.data(), &len, 0));
            EXPECT_TRUE(back == issued) << r.what;
        } else {
            EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError()) << r.what;
        }
    }
    CryptDestroyKey(key);
    // An SM2 pair takes the certificate of its own point only.
    ASSERT_TRUE(CryptGenKey(prov, CALG_SM2_KEYX, 0, &key)) << std::hex << GetLastError();
    EVP_PKEY* sm2_token = KeyOfBlob(ExportPublic(key));
    EVP_PKEY* sm2_other = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(sm2_token, nullptr);
    ASSERT_NE(sm2_other, nullptr);
    const Bytes sm2_issued = MakeCert(sm2_token, leaf_name, ca_name, ca_key, 6);
    const Bytes sm2_foreign = MakeCert(sm2_other, leaf_name, ca_name, ca_key, 7);
    std::string mark = LastLogLine();
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, sm2_foreign.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY), GetLastError());
    EXPECT_EQ(0, WritesSince(mark, slot));
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, issued.data(), 0)) << "an RSA certificate on an SM2 pair";
    EXPECT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, sm2_issued.data(), 0)) << std::hex << GetLastError();
    len = 0;
    EXPECT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0));
    EXPECT_EQ(sm2_issued.size(), len);
    CryptDestroyKey(key);
    EVP_PKEY_free(sm2_token);
    EVP_PKEY_free(sm2_other);
    X509_NAME_free(ca_name);
    X509_NAME_free(leaf_name);
    EVP_PKEY_free(token_key);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(other_key);
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(0u, DeleteKeyset("KG-Cert"));
    CryptReleaseContext(pin, 0);
}

// crypt32 makes a self-signed certificate with the provider named in the
// key-provider information: a new key set, a new signature pair and the
// signature by the token, which OpenSSL and Wine's own provider accept.
TEST_F(KeygenWine, SelfSignedCertificateThroughCrypt32) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    const int slot = tokens.Main();
    HCRYPTPROV pin = PinContext();
    ASSERT_NE(pin, 0u);
    BYTE name_buf[256];
    DWORD name_len = sizeof name_buf;
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, "CN=KG Self Signed", CERT_X500_NAME_STR, nullptr, name_buf,
                               &name_len, nullptr));
    CERT_NAME_BLOB subject = {name_len, name_buf};
    wchar_t container[] = L"KG-Self";
    wchar_t provider[] = L"" VANTREL_PROV_NAME;
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = container;
    info.pwszProvName = provider;
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    PCCERT_CONTEXT cert = CertCreateSelfSignCertificate(0, &subject, 0, &info, nullptr, nullptr, nullptr, nullptr);
    DWORD created_err = cert == nullptr ? GetLastError() : 0;
    if (cert == nullptr && created_err == static_cast<DWORD>(NTE_BAD_KEYSET)) {
        // This Wine does not create the key set itself: the test does, and
        // crypt32 makes the pair.
        printf("note: crypt32 answered NTE_BAD_KEYSET for a missing key set\n");
        DWORD err = 0;
        HCRYPTPROV made = Acquire("KG-Self", CRYPT_NEWKEYSET, &err);
        ASSERT_NE(made, 0u) << std::hex << err;
        CryptReleaseContext(made, 0);
        cert = CertCreateSelfSignCertificate(0, &subject, 0, &info, nullptr, nullptr, nullptr, nullptr);
        created_err = cert == nullptr ? GetLastError() : 0;
    }
    ASSERT_NE(cert, nullptr) << std::hex << created_err;
    const unsigned char* p = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(1, X509_verify(x, X509_get0_pubkey(x))) << "OpenSSL accepts the token's signature";
    X509_free(x);
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, cert->pbCertEncoded, cert->cbCertEncoded,
                                                &cert->pCertInfo->SubjectPublicKeyInfo))
        << std::hex << GetLastError();
    // The pair is on the token; its self-signed certificate is not stored.
    DWORD err = 0;
    HCRYPTPROV prov = Acquire("KG-Self", 0, &err);
    ASSERT_NE(prov, 0u) << std::hex << err;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    std::string mark = LastLogLine();
    EXPECT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, cert->pbCertEncoded, 0)) << std::hex << GetLastError();
    EXPECT_EQ(0, WritesSince(mark, slot));
    DWORD len = 0;
    EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(cert);
    EXPECT_EQ(0u, DeleteKeyset("KG-Self"));
    CryptReleaseContext(pin, 0);
}

// OpenSSL's RSA keys as PRIVATEKEYBLOBs go onto the card (into the
// exchange pair); the card's signature verifies with OpenSSL's key.
TEST_F(KeygenWine, PrivateKeyImport) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    HCRYPTPROV pin = PinContext();
    ASSERT_NE(pin, 0u);
    DWORD err = 0;
    HCRYPTPROV prov = Acquire("KG-Imp", CRYPT_NEWKEYSET, &err);
    ASSERT_NE(prov, 0u) << std::hex << err;
    const Bytes data = {'i', 'm', 'p', 'o', 'r', 't', 'e', 'd'};
    for (uint32_t bits : {1024u, 2048u}) {
        EVP_PKEY* ossl = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
        ASSERT_NE(ossl, nullptr);
        Bytes blob = PrivateBlob(ossl, bits);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key))
            << bits << " " << std::hex << GetLastError();
        DWORD keylen = 0, len = sizeof keylen;
        EXPECT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&keylen), &len, 0));
        EXPECT_EQ(bits, keylen);
        ALG_ID alg = 0;
        len = sizeof alg;
        EXPECT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
        EXPECT_EQ(static_cast<ALG_ID>(CALG_RSA_KEYX), alg);
        EVP_PKEY* exported = KeyOfBlob(ExportPublic(key));
        EXPECT_EQ(1, EVP_PKEY_eq(exported, ossl)) << bits;
        EVP_PKEY_free(exported);
        Bytes sig = SignSha1(prov, AT_KEYEXCHANGE, data);
        EXPECT_EQ(bits / 8, sig.size());
        EXPECT_TRUE(VerifySha1(ossl, data, sig)) << bits;
        CryptDestroyKey(key);
        // Bad blobs of the same key: refused before the card.
        struct Bad {
            const char* what;
            size_t len;
            size_t at;
            uint8_t value;
        } bad[] = {
            {"one byte short", blob.size() - 1, 0, blob[0]},
            {"one byte long", blob.size() + 1, 0, blob[0]},
            {"magic RSA1", blob.size(), 8, '1'},
            {"1536 bits", blob.size(), 13, 0x06},
            {"version 3", blob.size(), 1, 3},
        };
        for (const Bad& b : bad) {
            Bytes copy = blob;
            copy.resize(b.len);
            copy[b.at] = b.value;
            if (b.at == 13) copy[12] = 0;
            SetLastError(0);
            EXPECT_FALSE(CryptImportKey(prov, copy.data(), static_cast<DWORD>(copy.size()), 0, 0, &key)) << b.what;
            DWORD want = b.at == 1 ? static_cast<DWORD>(NTE_BAD_VER) : static_cast<DWORD>(NTE_BAD_DATA);
            EXPECT_EQ(want, GetLastError()) << b.what;
        }
        EVP_PKEY_free(ossl);
    }
    // The enciphered form: an address in the caller's memory, read only by
    // the 32-bit build after checking it, never by the 64-bit one.
    Bytes enc(24, 0);
    enc[0] = PRIVATEKEYBLOB;
    enc[1] = CUR_BLOB_VERSION;
    enc[2] = 1;
    uint32_t fields[4] = {CALG_RSA_KEYX, 1024, 8 * 16, 0x10};  // an address nobody maps
    memcpy(&enc[4], &fields[0], 4);
    memcpy(&enc[8], fields, sizeof fields);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportKey(prov, enc.data(), static_cast<DWORD>(enc.size()), 0, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    // A pair under a certificate is not replaced.
    EVP_PKEY* ossl = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    Bytes blob = PrivateBlob(ossl, 1024);
    EXPECT_FALSE(CryptImportKey(pin, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
    EVP_PKEY_free(ossl);
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(0u, DeleteKeyset("KG-Imp"));
    CryptReleaseContext(pin, 0);
}

// The enrolment plug-in's SM2 record (20 bytes: header, 0xBE00, the
// ciphertext's length in bits, its address): OpenSSL enciphers a key's d
// for the container's exchange public key; the card deciphers it into the
// exchange pair, in either order, and when it refuses the first order once
// the provider's second try in the other order imports. As the plug-in
// does, the record goes in through a verification context named with the
// container, and the certificate is bound through it. The new pair signs
// for OpenSSL; a refused record leaves the old pair. The 64-bit build
// refuses every record.
TEST_F(KeygenWine, Sm2EncipheredKeyImport) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    const std::string slot = std::to_string(tokens.Main());
    HCRYPTPROV pin = PinContext();
    ASSERT_NE(pin, 0u);
    EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    X509_NAME* ca_name = Name("KG Sm2 CA", "KG Test CA");
    X509_NAME* leaf_name = Name("KG Sm2 Leaf", "KG Leaf");
    const DWORD bad = static_cast<DWORD>(NTE_BAD_DATA);
    struct Case {
        const char* what;
        int form;          // 0 C1 || C3 || C2, 1 C1 || C2 || C3, 2 a byte short, 3 only 96 bytes
        int refused;       // envelope imports the card refuses first (6A80)
        DWORD expected32;  // the 32-bit build's answer
    } cases[] = {
        {"C1 || C3 || C2", 0, 0, 0},
        {"C1 || C2 || C3", 1, 0, 0},
        {"the first order refused once", 0, 1, 0},
        {"both orders refused", 1, 2, bad},
        {"a byte short", 2, 0, bad},
        {"96 bytes", 3, 0, bad},
    };
    for (const Case& c : cases) {
        DWORD err = 0;
        HCRYPTPROV prov = Acquire("KG-Sm2Imp", CRYPT_NEWKEYSET, &err);
        ASSERT_NE(prov, 0u) << c.what << " " << std::hex << err;
        HCRYPTKEY temp = 0;
        ASSERT_TRUE(CryptGenKey(prov, CALG_SM2_KEYX, 0, &temp)) << c.what << " " << std::hex << GetLastError();
        const Bytes temp_pub = ExportPublic(temp);
        EVP_PKEY* wrap = KeyOfBlob(temp_pub);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        ASSERT_TRUE(wrap != nullptr && key != nullptr) << c.what;
        Bytes d = csptest::Sm2PrivateScalar(key);
        Bytes cipher = csptest::Sm2CipherC1C3C2(wrap, d);
        std::fill(d.begin(), d.end(), 0);
        ASSERT_EQ(cipher.size(), 128u) << c.what;
        if (c.form == 1) cipher = csptest::Sm2C1C2C3(cipher);
        if (c.form == 2) cipher.pop_back();
        if (c.form == 3) cipher.resize(96);
        Bytes blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 1, 0};
        const uint32_t fields[4] = {CALG_SM2_KEYX, CALG_SM2_KEYX, static_cast<uint32_t>(cipher.size() * 8),
                                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cipher.data()))};
        blob.resize(20);
        memcpy(&blob[4], fields, sizeof fields);
        if (c.refused > 0) {
            ASSERT_EQ(Ctl("fault " + slot + " sw 1 27264 " + std::to_string(c.refused) + " 250"), "ok");
        }
        // The plug-in opens an SM2 container as a verification context
        // named with the container, and imports and binds through it.
        HCRYPTPROV verify = Acquire("KG-Sm2Imp", CRYPT_VERIFYCONTEXT, &err);
        ASSERT_NE(verify, 0u) << c.what << " " << std::hex << err;
        HCRYPTKEY imported = 0;
        SetLastError(0);
        BOOL ok = CryptImportKey(verify, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported);
        const DWORD answer = ok ? 0u : GetLastError();
        Ctl("fault " + slot + " sw 0 0");
#ifdef _WIN64
        const DWORD expected = bad;
#else
        const DWORD expected = c.expected32;
#endif
        EXPECT_EQ(expected, answer) << c.what;
        HCRYPTKEY now = 0;
        ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &now)) << c.what;
        EVP_PKEY* held = KeyOfBlob(ExportPublic(now));
        if (ok) {
            ALG_ID alg = 0;
            DWORD len = sizeof alg;
            EXPECT_TRUE(CryptGetKeyParam(imported, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
            EXPECT_EQ(static_cast<ALG_ID>(CALG_SM2_KEYX), alg) << c.what;
            EXPECT_EQ(1, EVP_PKEY_eq(held, key)) << c.what << ": the exchange pair is the imported key";
            const Bytes nonce = {'n', 'o', 'n', 'c', 'e', static_cast<uint8_t>(c.form)};
            EXPECT_TRUE(csptest::TokenSm2SignatureVerifies(prov, AT_KEYEXCHANGE, key, nonce)) << c.what;
            const Bytes cert = MakeCert(key, leaf_name, ca_name, ca_key, 20 + c.form);
            HCRYPTKEY bound = 0;
            ASSERT_TRUE(CryptGetUserKey(verify, AT_KEYEXCHANGE, &bound)) << c.what << " " << std::hex << GetLastError();
            EXPECT_TRUE(CryptSetKeyParam(bound, KP_CERTIFICATE, cert.data(), 0)) << c.what << " " << std::hex
                                                                                 << GetLastError();
            CryptDestroyKey(bound);
            len = 0;
            EXPECT_TRUE(CryptGetKeyParam(now, KP_CERTIFICATE, nullptr, &len, 0));
            Bytes back(len);
            EXPECT_TRUE(CryptGetKeyParam(now, KP_CERTIFICATE, back.data(), &len, 0));
            EXPECT_TRUE(back == cert) << c.what;
            CryptDestroyKey(imported);
        } else {
            EXPECT_TRUE(ExportPublic(now) == temp_pub) << c.what << ": the container keeps its pair";
        }
        EVP_PKEY_free(held);
        CryptDestroyKey(now);
        CryptDestroyKey(temp);
        EVP_PKEY_free(wrap);
        EVP_PKEY_free(key);
        CryptReleaseContext(verify, 0);
        CryptReleaseContext(prov, 0);
        EXPECT_EQ(0u, DeleteKeyset("KG-Sm2Imp")) << c.what;
    }
    X509_NAME_free(ca_name);
    X509_NAME_free(leaf_name);
    EVP_PKEY_free(ca_key);
    CryptReleaseContext(pin, 0);
}

// DER of one element: tag, length (short or long form), contents.
Bytes Der(uint8_t tag, const Bytes& contents) {
    Bytes out = {tag};
    const size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// The enrolment plug-in's RSA record (24 bytes: header, 0xA400, key bits,
// the package's length in bits, its address) over the authority's package
// {1, rsaEncryption, 1.3.6.1.4.1.4929.1.7, the 3DES key enciphered with
// PKCS#1 v1.5 for the container's exchange public key, the key's PKCS#1
// DER in 3DES-ECB}, made with OpenSSL: the card unwraps it into the
// exchange pair, which then signs for OpenSSL; a package wrapped for
// another key is bad data and leaves the pair. The 64-bit build refuses it.
TEST_F(KeygenWine, RsaEncipheredKeyImport) {
    Tokens tokens;
    ASSERT_TRUE(tokens.Set(Env("VTOKEN_FIXTURE_UNITS")));
    HCRYPTPROV pin = PinContext();
    ASSERT_NE(pin, 0u);
    const DWORD bad = static_cast<DWORD>(NTE_BAD_DATA);
    struct Case {
        const char* what;
        uint32_t bits;
        bool foreign;      // the 3DES key wrapped for another key
        DWORD expected32;  // the 32-bit build's answer
    } cases[] = {
        {"1024", 1024, false, 0},
        {"2048", 2048, false, 0},
        {"wrapped for another key", 1024, true, bad},
    };
    for (const Case& c : cases) {
        DWORD err = 0;
        HCRYPTPROV prov = Acquire("KG-RsaImp", CRYPT_NEWKEYSET, &err);
        ASSERT_NE(prov, 0u) << c.what << " " << std::hex << err;
        HCRYPTKEY temp = 0;
        ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, c.bits << 16, &temp)) << c.what << " " << std::hex
                                                                          << GetLastError();
        const Bytes temp_pub = ExportPublic(temp);
        EVP_PKEY* wrap = KeyOfBlob(temp_pub);
        EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(c.bits));
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(c.bits));
        ASSERT_TRUE(wrap != nullptr && other != nullptr && key != nullptr) << c.what;
        unsigned char* der = nullptr;
        const int der_len = i2d_PrivateKey(key, &der);
        ASSERT_GT(der_len, 0);
        Bytes des_key(24);
        ASSERT_EQ(1, RAND_bytes(des_key.data(), 24));
        Bytes body(static_cast<size_t>(der_len) + 8);
        int out1 = 0, out2 = 0;
        EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
        ASSERT_TRUE(EVP_EncryptInit_ex(cctx, EVP_des_ede3_ecb(), nullptr, des_key.data(), nullptr) == 1 &&
                    EVP_EncryptUpdate(cctx, body.data(), &out1, der, der_len) == 1 &&
                    EVP_EncryptFinal_ex(cctx, body.data() + out1, &out2) == 1);
        body.resize(static_cast<size_t>(out1 + out2));
        EVP_CIPHER_CTX_free(cctx);
        OPENSSL_clear_free(der, static_cast<size_t>(der_len));
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(c.foreign ? other : wrap, nullptr);
        Bytes wrapped(c.bits / 8);
        size_t wrapped_len = wrapped.size();
        ASSERT_TRUE(EVP_PKEY_encrypt_init(pctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(pctx, wrapped.data(), &wrapped_len, des_key.data(), des_key.size()) == 1);
        EVP_PKEY_CTX_free(pctx);
        std::fill(des_key.begin(), des_key.end(), 0);
        const Bytes rsa_oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
        const Bytes wrap_oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xA6, 0x41, 0x01, 0x07};
        Bytes fields = Der(0x02, {0x01});
        for (const Bytes& f : {Der(0x06, rsa_oid), Der(0x06, wrap_oid), Der(0x04, wrapped), Der(0x04, body)}) {
            fields.insert(fields.end(), f.begin(), f.end());
        }
        const Bytes package = Der(0x30, fields);
        Bytes blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 1, 0};
        const uint32_t words[5] = {CALG_RSA_KEYX, CALG_RSA_KEYX, c.bits, static_cast<uint32_t>(package.size() * 8),
                                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(package.data()))};
        blob.resize(24);
        memcpy(&blob[4], words, sizeof words);
        HCRYPTKEY imported = 0;
        SetLastError(0);
        BOOL ok = CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported);
        const DWORD answer = ok ? 0u : GetLastError();
#ifdef _WIN64
        EXPECT_EQ(bad, answer) << c.what;
#else
        EXPECT_EQ(c.expected32, answer) << c.what;
#endif
        HCRYPTKEY now = 0;
        ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &now)) << c.what;
        if (ok) {
            EVP_PKEY* held = KeyOfBlob(ExportPublic(now));
            EXPECT_EQ(1, EVP_PKEY_eq(held, key)) << c.what << ": the exchange pair is the imported key";
            EVP_PKEY_free(held);
            const Bytes nonce = {'n', 'o', 'n', 'c', 'e', static_cast<uint8_t>(c.bits >> 8)};
            EXPECT_TRUE(VerifySha1(key, nonce, SignSha1(prov, AT_KEYEXCHANGE, nonce))) << c.what;
            CryptDestroyKey(imported);
        } else {
            EXPECT_TRUE(ExportPublic(now) == temp_pub) << c.what << ": the container keeps its pair";
        }
        CryptDestroyKey(now);
        CryptDestroyKey(temp);
        EVP_PKEY_free(wrap);
        EVP_PKEY_free(other);
        EVP_PKEY_free(key);
        CryptReleaseContext(prov, 0);
        EXPECT_EQ(0u, DeleteKeyset("KG-RsaImp")) << c.what;
    }
    CryptReleaseContext(pin, 0);
}

}  // namespace
