// The main road: a plain CryptoAPI program signs with the II provider on a
// virtual token, and OpenSSL, never our own code, verifies every result.
// The token is the run's profile-C fixture whose certificates carry the
// unit "Units" (VTOKEN_FIXTURE_UNITS, its CA in VTOKEN_FIXTURE_UNITS_CA),
// so the PIN given as a provider parameter is cached by the token library
// and each signature verifies it on the card again without a dialog.
#define II_HID_TEST_HOOKS 1
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ii/csp/csp_entry.h"
#include "tests/csp/csp_key_blob_util.h"
#include "tests/csp/csp_log_records.h"
#include "tests/csp/csp_sm2_check.h"
#include "tests/csp/csp_test_util.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/ui_robot.h"
#include "tests/slot/registrar_standin.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using csptest::OpenSslSm2Verify;
using csptest::Sm2Digest;

using namespace fennowtest;

using csptest::BinDir;
using csptest::RegisterProvider;

using csptest::Env;

// A host path as Wine's Z: drive shows it.
std::string WinePath(const std::string& host) {
    std::string s = "Z:" + host;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    fclose(f);
    return out;
}

// Runs a program of our folder with arguments; its exit code, or -1.
int RunProgram(const std::string& exe, const std::string& args) {
    return csptest::RunCommand("\"" + BinDir() + exe + "\" " + args, 240000);
}

// The names of the DLLs a PE file imports, upper-cased.
std::set<std::string> ImportedDlls(const std::vector<uint8_t>& pe) {
    std::set<std::string> out;
    auto u32 = [&](size_t at) -> uint32_t {
        uint32_t v = 0;
        if (at + 4 <= pe.size()) memcpy(&v, pe.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) -> uint16_t {
        uint16_t v = 0;
        if (at + 2 <= pe.size()) memcpy(&v, pe.data() + at, 2);
        return v;
    };
    size_t nt = u32(0x3C);
    if (u32(nt) != 0x00004550) return out;
    size_t file_header = nt + 4;
    uint16_t sections = u16(file_header + 2);
    uint16_t opt_size = u16(file_header + 16);
    size_t opt = file_header + 20;
    bool pe32plus = u16(opt) == 0x20B;
    size_t dir = opt + (pe32plus ? 112 : 96);
    uint32_t import_rva = u32(dir + 8);
    size_t sec = opt + opt_size;
    auto to_offset = [&](uint32_t rva) -> size_t {
        for (uint16_t i = 0; i < sections; ++i) {
            size_t s = sec + 40u * i;
            uint32_t va = u32(s + 12), size = u32(s + 8), raw = u32(s + 20);
            if (size == 0) size = u32(s + 16);
            if (rva >= va && rva < va + size) return raw + (rva - va);
        }
        return 0;
    };
    size_t desc = to_offset(import_rva);
    for (int i = 0; desc != 0 && i < 64; ++i, desc += 20) {
        uint32_t name_rva = u32(desc + 12);
        if (name_rva == 0) break;
        size_t at = to_offset(name_rva);
        std::string name;
        while (at < pe.size() && pe[at] != 0 && name.size() < 64) name += static_cast<char>(toupper(pe[at++]));
        out.insert(name);
    }
    return out;
}

TEST(CspSignWine, ThePlainClientImportsOnlySystemLibraries) {
    std::set<std::string> dlls = ImportedDlls(ReadFile(BinDir() + "csp_sign_client.exe"));
    ASSERT_FALSE(dlls.empty());
    const std::set<std::string> allowed = {"KERNEL32.DLL", "ADVAPI32.DLL", "CRYPT32.DLL", "MSVCRT.DLL"};
    for (const std::string& d : dlls) {
        EXPECT_TRUE(allowed.count(d) == 1) << d;
    }
    EXPECT_EQ(dlls.count("CRYPT32.DLL"), 1u);
    EXPECT_EQ(dlls.count("ADVAPI32.DLL"), 1u);
}

X509* LoadCert(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

bool VerifyRsa(X509* cert, const EVP_MD* md, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = key != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool VerifyCms(const std::vector<uint8_t>& p7, X509* ca) {
    const unsigned char* p = p7.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(p7.size()));
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    bool ok = cms != nullptr && CMS_verify(cms, nullptr, store, nullptr, nullptr, 0) == 1;
    CMS_ContentInfo_free(cms);
    X509_STORE_free(store);
    return ok;
}

// OpenSSL's SM2 check (SM3, default id) of a DER signature over data.
bool VerifySm2Der(EVP_PKEY* key, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    bool ok = key != nullptr && !sig.empty() && EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// Puts the fixture on a token of its own and unplugs the others for the
// test's run (one token must answer "VT-RSA"); puts everything back after.
class FixtureToken {
public:
    bool Set(const std::string& fixture) {
        csptest::UnplugTokens(&unplugged_);
        std::string id = Ctl("add C");
        token_ = atoi(id.c_str());
        if (token_ <= 0) return false;
        if (Ctl("unplug " + std::to_string(token_)) != "ok") return false;
        if (Ctl("load " + std::to_string(token_) + " " + fixture) != "ok") return false;
        Ctl("policy " + std::to_string(token_) + " auto-ok 0");
        return Ctl("plug " + std::to_string(token_)) == "ok";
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

TEST(CspSignWine, ThePlainClientSignsAndOpenSslVerifiesEverything) {
    NEED_SERVER();
    std::string fixture = Env("VTOKEN_FIXTURE_UNITS");
    std::string ca_path = Env("VTOKEN_FIXTURE_UNITS_CA");
    if (fixture.empty() || ca_path.empty()) {
        GTEST_SKIP() << "the run names no fixture with the unit Units";
    }
    ASSERT_TRUE(RegisterProvider());
    FixtureToken token;
    ASSERT_TRUE(token.Set(fixture));

    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    std::string dir = std::string(temp) + "csp_sign_" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(RunProgram("csp_sign_client.exe", "\"" + dir + "\" 12345678"), 0);

    std::vector<uint8_t> data = ReadFile(dir + "\\data.bin");
    ASSERT_FALSE(data.empty());
    X509* cert = LoadCert(ReadFile(dir + "\\rsa_cert.der"));
    ASSERT_NE(cert, nullptr);
    X509* ca = LoadCert(ReadFile(WinePath(ca_path)));
    ASSERT_NE(ca, nullptr);
    struct Row {
        const char* file;
        const EVP_MD* md;
    } rows[] = {{"rsa_sha1.sig", EVP_sha1()}, {"rsa_sha256.sig", EVP_sha256()}};
    for (const Row& r : rows) {
        std::vector<uint8_t> sig = ReadFile(dir + "\\" + r.file);
        EXPECT_EQ(sig.size(), 128u) << r.file;
        EXPECT_TRUE(VerifyRsa(cert, r.md, data, sig)) << r.file;
        // One changed byte no longer verifies.
        if (!sig.empty()) {
            sig[sig.size() / 2] ^= 1;
            EXPECT_FALSE(VerifyRsa(cert, r.md, data, sig)) << r.file;
        }
    }
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca)), 1) << "the token's certificate comes from the CA";
    EXPECT_TRUE(VerifyCms(ReadFile(dir + "\\rsa_sha1.p7s"), ca));
    // The transaction document, signed after the key's button, over the
    // whole document.
    std::vector<uint8_t> tx = ReadFile(dir + "\\tx.xml");
    ASSERT_FALSE(tx.empty());
    std::vector<uint8_t> tx_sig = ReadFile(dir + "\\rsa_tx_sha256.sig");
    EXPECT_EQ(tx_sig.size(), 128u);
    EXPECT_TRUE(VerifyRsa(cert, EVP_sha256(), tx, tx_sig));
    // SM3 data with the SM2 key (default id).
    X509* sm2_cert = LoadCert(ReadFile(dir + "\\sm2_cert.der"));
    ASSERT_NE(sm2_cert, nullptr);
    EXPECT_TRUE(VerifySm2Der(X509_get0_pubkey(sm2_cert), data, ReadFile(dir + "\\sm2_sm3.sig")));
    X509_free(sm2_cert);
    X509_free(cert);
    X509_free(ca);
    for (const char* f : {"data.bin", "rsa_cert.der", "rsa_sha1.sig", "rsa_sha256.sig", "rsa_sha1.p7s", "tx.xml",
                          "rsa_tx_sha256.sig", "sm2_cert.der", "sm2_sm3.sig"}) {
        DeleteFileA((dir + "\\" + f).c_str());
    }
    RemoveDirectoryA(dir.c_str());
}

// In an office program (the client copied as WINWORD.EXE) a container with
// both pairs and a signature certificate signs AT_SIGNATURE requests with
// the exchange pair: the signature has the RSA-2048 length and verifies
// with the exchange certificate's key.
TEST(CspSignWine, AnOfficeProgramSignsWithTheOtherPair) {
    NEED_SERVER();
    std::string fixture = Env("VTOKEN_FIXTURE_UNITS");
    if (fixture.empty()) {
        printf("note: needs the fixture\n");
        return;
    }
    ASSERT_TRUE(RegisterProvider());
    FixtureToken token;
    ASSERT_TRUE(token.Set(fixture));
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    std::string office = std::string(temp) + "office_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(office.c_str(), nullptr);
    std::string exe = office + "\\WINWORD.EXE";
    ASSERT_TRUE(CopyFileA((BinDir() + "csp_sign_client.exe").c_str(), exe.c_str(), FALSE));
    std::string out = office + "\\out";
    std::string line = "\"" + exe + "\" \"" + out + "\" 12345678";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back(0);
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 240000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::vector<uint8_t> sig = ReadFile(out + "\\rsa_sha1.sig");
    std::vector<uint8_t> data = ReadFile(out + "\\data.bin");
    EXPECT_EQ(sig.size(), 256u);
    // The exchange certificate, read through the provider in this process.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    BYTE cert_der[4096];
    DWORD cert_len = sizeof cert_der;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, cert_der, &cert_len, 0));
    X509* cert = LoadCert(std::vector<uint8_t>(cert_der, cert_der + cert_len));
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(VerifyRsa(cert, EVP_sha1(), data, sig));
    X509_free(cert);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    for (const char* f : {"data.bin", "rsa_cert.der", "rsa_sha1.sig", "rsa_sha256.sig", "rsa_sha1.p7s"}) {
        DeleteFileA((out + "\\" + f).c_str());
    }
    RemoveDirectoryA(out.c_str());
    DeleteFileA(exe.c_str());
    RemoveDirectoryA(office.c_str());
}

// Nothing is cached in a fresh process: the real PIN dialog asks. The UI
// robot types a wrong PIN, sees the tries left, chooses Retry and types the
// right one; the signature then verifies in OpenSSL, and the log records
// hold neither PIN. Cancel gives SCARD_W_CANCELLED_BY_USER.
// The registrar is asked before the locks: while it reports a renewal the
// PIN dialog has "Lost Pin", whose question's Yes cancels and clears the
// registrar, for every entry that asks the PIN (signing, deleting a key
// set that holds keys, importing a private key); nothing is deleted or
// imported then. A registrar that does not answer costs about a second and
// leaves the normal dialog.
TEST(CspPinDialog, ARenewalInTheRegistrarGivesTheLostPinDialog) {
    NEED_SERVER();
    std::string fixture = Env("VTOKEN_FIXTURE_UNITS");
    if (fixture.empty()) {
        GTEST_SKIP() << "the run names no fixture";
    }
    ASSERT_TRUE(RegisterProvider());
    FixtureToken token;
    ASSERT_TRUE(token.Set(fixture));
    registrartest::Registrar registrar(1);
    ASSERT_NE(registrar.hwnd(), nullptr);
    HCRYPTPROV prov = 0, sm2 = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
    // VT-SM2 holds a signature pair and an empty exchange pair, which a
    // private key may fill.
    ASSERT_TRUE(CryptAcquireContextA(&sm2, "VT-SM2", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    ASSERT_NE(rsa, nullptr);
    const std::vector<uint8_t> blob = csptest::PrivateBlob(rsa, 1024);
    EVP_PKEY_free(rsa);
    auto sign = [&]() -> uint32_t {
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) ||
            !CryptHashData(hash, reinterpret_cast<const BYTE*>("r"), 1, 0)) {
            return GetLastError();
        }
        uint8_t sig[128];
        DWORD len = sizeof sig;
        BOOL ok = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len);
        DWORD err = ok ? 0 : GetLastError();
        CryptDestroyHash(hash);
        return err;
    };
    auto remove = []() -> uint32_t {
        HCRYPTPROV gone = 0;
        return CryptAcquireContextA(&gone, "VT-SM2", VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_DELETEKEYSET)
                   ? 0u
                   : GetLastError();
    };
    auto import = [&]() -> uint32_t {
        HCRYPTKEY key = 0;
        if (!CryptImportKey(sm2, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key)) {
            return GetLastError();
        }
        CryptDestroyKey(key);
        return 0;
    };
    struct Row {
        const char* what;
        std::function<uint32_t()> entry;
    } rows[] = {
        {"signing", sign},
        {"deleting a key set", remove},
        {"importing a private key", import},
    };
    std::wstring second;
    HWND dlg = nullptr, box = nullptr;
    LRESULT cleared = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        registrar.Send(registrartest::kPeerSetFlag, 1);
        std::wstring question;
        second.clear();
        uirobot::Robot robot;
        robot.WaitDialog(kIdPinEdit, &dlg)
            .Do("lost PIN", [&] {
                second = uirobot::ControlText(dlg, kIdCancel);
                uirobot::PressButton(dlg, kIdCancel);
            })
            .WaitDialog(kIdMsgText, &box)
            .Do("yes", [&] {
                question = uirobot::ControlText(box, kIdMsgText);
                uirobot::PressButton(box, kIdMbYes);
            });
        EXPECT_EQ(robot.Run(r.entry, 20000), 0x8010006Eu);
        EXPECT_EQ(robot.Verdict(), "");
        EXPECT_EQ(second, L"Lost Pin");
        EXPECT_NE(question.find(L"certificate renewal"), std::wstring::npos);
        EXPECT_EQ(registrar.Send(registrartest::kPeerSets), ++cleared);
        EXPECT_EQ(registrar.Send(registrartest::kPeerLastPid), static_cast<LRESULT>(GetCurrentProcessId()));
    }
    // The cancelled entries changed nothing: the key set is there and its
    // exchange pair still empty.
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGetUserKey(sm2, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    ASSERT_TRUE(CryptGetUserKey(sm2, AT_SIGNATURE, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(sm2, 0);
    registrar.Send(registrartest::kPeerSetFlag, 1);
    registrar.Send(registrartest::kPeerSetHang, 2500);
    {
        ULONGLONG shown = 0;
        uirobot::Robot robot;
        robot.WaitDialog(kIdPinEdit, &dlg).Do("cancel", [&] {
            shown = GetTickCount64();
            second = uirobot::ControlText(dlg, kIdCancel);
            uirobot::PressButton(dlg, kIdCancel);
        });
        const ULONGLONG t0 = GetTickCount64();
        EXPECT_EQ(robot.Run(sign, 20000), 0x8010006Eu);
        EXPECT_EQ(robot.Verdict(), "");
        EXPECT_GE(shown - t0, 800u);
        EXPECT_LT(shown - t0, 3000u);
    }
    EXPECT_EQ(second, L"Cancel");
    registrar.Send(registrartest::kPeerSetHang, 0);
    CryptReleaseContext(prov, 0);
}

// A PIN the token library cached that the card no longer takes (another
// process changed it on the card): the wrong-PIN message with the tries
// left comes first, and its Retry brings the PIN dialog, where the new PIN
// signs. Cancel on the message ends the step with NTE_PERM and no dialog.
TEST(CspPinDialog, ACachedPinTheCardRefusesBringsTheMessageThenTheDialog) {
    NEED_SERVER();
    std::string fixture = Env("VTOKEN_FIXTURE_UNITS");
    if (fixture.empty()) {
        GTEST_SKIP() << "the run names no fixture";
    }
    ASSERT_TRUE(RegisterProvider());
    FixtureToken token;
    ASSERT_TRUE(token.Set(fixture));
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    auto sign = [&]() -> uint32_t {
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) ||
            !CryptHashData(hash, reinterpret_cast<const BYTE*>("c"), 1, 0)) {
            return GetLastError();
        }
        uint8_t sig[128];
        DWORD len = sizeof sig;
        BOOL ok = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len);
        DWORD err = ok ? 0 : GetLastError();
        CryptDestroyHash(hash);
        return err;
    };
    ASSERT_EQ(sign(), 0u) << "the cached PIN signs without a dialog";
    const std::string slot = std::to_string(token.Slot());
    ASSERT_EQ(Ctl("pin " + slot + " 1 58203746 changed"), "ok");
    std::wstring message;
    HWND dlg = nullptr, box = nullptr;
    {
        uirobot::Robot robot;
        robot.WaitDialog(kIdMsgText, &box)
            .Do("read and retry", [&] {
                message = uirobot::ControlText(box, kIdMsgText);
                uirobot::PressButton(box, kIdMbRetry);
            })
            .WaitGone(&box)
            .WaitDialog(kIdPinEdit, &dlg)
            .Do("the new PIN", [&] {
                uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), "58203746");
                uirobot::PressButton(dlg, kIdOk);
            });
        EXPECT_EQ(robot.Run(sign, 60000), 0u);
        EXPECT_EQ(robot.Verdict(), "");
    }
    EXPECT_EQ(message, L"Pin error! Retry number:5");
    // Changed once more: Cancel on the message ends it.
    ASSERT_EQ(Ctl("pin " + slot + " 1 40617293 changed"), "ok");
    message.clear();
    {
        uirobot::Robot robot;
        robot.WaitDialog(kIdMsgText, &box).Do("read and cancel", [&] {
            message = uirobot::ControlText(box, kIdMsgText);
            uirobot::PressButton(box, kIdMbCancel);
        });
        EXPECT_EQ(robot.Run(sign, 30000), static_cast<uint32_t>(NTE_PERM));
        EXPECT_EQ(robot.Verdict(), "");
    }
    EXPECT_EQ(message, L"Pin error! Retry number:5");
    CryptReleaseContext(prov, 0);
}

// The side of the next test that runs in a copy of this program, beside a
// copy of the provider library and without the dialog library.
const char kNoDialogChild[] = "II_CSP_NO_DIALOG_CHILD";
const char kChildRan[] = "the copy ran its checks";

template <typename F>
F Entry(HMODULE lib, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

TEST(CspPinDialog, ChildWithoutTheDialogLibrary) {
    if (Env(kNoDialogChild).empty()) {
        printf("run by the test without the dialog library in a copy of this program\n");
        return;
    }
    // The copy of the provider beside this copy, called as advapi32 does.
    HMODULE lib = LoadLibraryA((BinDir() + csptest::kShimName).c_str());
    ASSERT_NE(lib, nullptr);
    using Acquire = BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, DWORD, CspVTableProvStruc*);
    using Release = BOOL(WINAPI*)(HCRYPTPROV, DWORD);
    using CreateHash = BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
    using HashData = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD);
    using SignHash = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*);
    using DestroyHash = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH);
    auto acquire = Entry<Acquire>(lib, "CPAcquireContext");
    auto release = Entry<Release>(lib, "CPReleaseContext");
    auto create = Entry<CreateHash>(lib, "CPCreateHash");
    auto hash_data = Entry<HashData>(lib, "CPHashData");
    auto sign = Entry<SignHash>(lib, "CPSignHash");
    auto destroy = Entry<DestroyHash>(lib, "CPDestroyHash");
    ASSERT_TRUE(acquire && release && create && hash_data && sign && destroy);
    char name[] = VANTREL_PROV_NAME;
    CspVTableProvStruc vt = {};
    vt.Version = 3;
    vt.dwProvType = PROV_RSA_FULL;
    vt.pszProvName = name;
    HCRYPTPROV h = 0;
    ASSERT_TRUE(acquire(&h, "VT-RSA", 0, &vt)) << std::hex << GetLastError();
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(create(h, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(hash_data(h, hash, reinterpret_cast<const BYTE*>("n"), 1, 0));
    BYTE sig[128];
    DWORD len = sizeof sig;
    EXPECT_FALSE(sign(h, hash, AT_SIGNATURE, nullptr, 0, sig, &len));
    EXPECT_EQ(GetLastError(), 0x8010006Eu);
    EXPECT_TRUE(destroy(h, hash));
    EXPECT_TRUE(release(h, 0));
    FreeLibrary(lib);
    printf("%s\n", kChildRan);
}

// No PIN is cached in a fresh process and the dialog library is missing
// beside the provider: the PIN step counts as cancelled
// (SCARD_W_CANCELLED_BY_USER), as when the user cancels the dialog.
TEST(CspPinDialog, WithoutTheDialogLibraryThePinStepIsCancelled) {
    NEED_SERVER();
    std::string fixture = Env("VTOKEN_FIXTURE_UNITS");
    if (fixture.empty()) {
        GTEST_SKIP() << "the run names no fixture";
    }
    FixtureToken token;
    ASSERT_TRUE(token.Set(fixture));
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    const std::string folder = std::string(temp) + "csp_no_dialog_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    const std::string exe = folder + "csp_no_dialog.exe", shim = folder + csptest::kShimName;
    ASSERT_TRUE(CopyFileA(self, exe.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA((BinDir() + csptest::kShimName).c_str(), shim.c_str(), FALSE));
    ASSERT_EQ(GetFileAttributesA((folder + "Fennow.dll").c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_EQ(GetFileAttributesA((folder + "Fennow_64.dll").c_str()), INVALID_FILE_ATTRIBUTES);
    // The copy finds what this program loads from its folder on its path
    // (the dialog library there is not taken: only the one beside the
    // provider is).
    std::string old_path(32768, '\0');
    old_path.resize(GetEnvironmentVariableA("PATH", &old_path[0], static_cast<DWORD>(old_path.size())));
    SetEnvironmentVariableA("PATH", (BinDir() + ";" + old_path).c_str());
    SetEnvironmentVariableA(kNoDialogChild, "1");
    const std::string log_path = folder + "child.log";
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE log = CreateFileA(log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = log;
    si.hStdError = log;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::string cmd = "\"" + exe + "\" --gtest_filter=CspPinDialog.ChildWithoutTheDialogLibrary";
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    const BOOL started =
        CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &si, &pi);
    if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
    SetEnvironmentVariableA(kNoDialogChild, nullptr);
    SetEnvironmentVariableA("PATH", old_path.c_str());
    ASSERT_TRUE(started);
    DWORD code = 1003;
    if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, 1);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    const std::vector<uint8_t> report_bytes = ReadFile(log_path);
    const std::string report(report_bytes.begin(), report_bytes.end());
    EXPECT_EQ(code, 0u) << report;
    EXPECT_NE(report.find(kChildRan), std::string::npos) << report;
    DeleteFileA(log_path.c_str());
    DeleteFileA(exe.c_str());
    DeleteFileA(shim.c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST(CspPinDialog, WrongPinRetryThenRightPinSigns) {
    NEED_SERVER();
    std::string fixture = Env("VTOKEN_FIXTURE_UNITS");
    if (fixture.empty()) {
        GTEST_SKIP() << "the run names no fixture";
    }
    // Our log server receives every record of the dialog's road: neither
    // the wrong nor the right PIN typed into the dialog may show there.
    csptest::LogWitness log;
    ASSERT_TRUE(log.Start("sign_dialog")) << "log server did not start";
    ASSERT_TRUE(RegisterProvider());
    FixtureToken token;
    ASSERT_TRUE(token.Set(fixture));
    const std::string right = "58203746", wrong = "40617293";
    ASSERT_EQ(Ctl("pin " + std::to_string(token.Slot()) + " 1 " + right + " changed"), "ok");
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
    const uint8_t data[] = "signed after the PIN dialog";
    std::vector<uint8_t> sig(128);
    DWORD len = 0;
    auto sign = [&]() -> uint32_t {
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) || !CryptHashData(hash, data, sizeof data - 1, 0)) {
            return GetLastError();
        }
        len = static_cast<DWORD>(sig.size());
        BOOL ok = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len);
        DWORD err = ok ? 0 : GetLastError();
        CryptDestroyHash(hash);
        return err;
    };
    {
        // Cancel: nothing reaches the card.
        HWND dlg = nullptr;
        uirobot::Robot robot;
        robot.WaitDialog(kIdPinEdit, &dlg).Do("cancel", [&] { uirobot::PressButton(dlg, kIdCancel); });
        EXPECT_EQ(robot.Run(sign, 20000), 0x8010006Eu);
        EXPECT_EQ(robot.Verdict(), "");
    }
    std::wstring message;
    HWND dlg = nullptr, box = nullptr;
    uirobot::Robot robot;
    robot.WaitDialog(kIdPinEdit, &dlg)
        .Do("wrong PIN", [&] {
            uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), wrong.c_str());
            uirobot::PressButton(dlg, kIdOk);
        })
        .WaitDialog(kIdMsgText, &box)
        .Do("read and retry", [&] {
            message = uirobot::ControlText(box, kIdMsgText);
            uirobot::PressButton(box, kIdMbRetry);
        })
        .WaitGone(&box)
        .WaitDialog(kIdPinEdit, &dlg)
        .Do("right PIN", [&] {
            uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), right.c_str());
            uirobot::PressButton(dlg, kIdOk);
        });
    EXPECT_EQ(robot.Run(sign, 60000), 0u);
    EXPECT_EQ(robot.Verdict(), "");
    EXPECT_NE(message.find(L"Retry"), std::wstring::npos) << std::string(message.begin(), message.end());
    ASSERT_EQ(len, 128u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    BYTE cert_der[4096];
    DWORD cert_len = sizeof cert_der;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, cert_der, &cert_len, 0));
    X509* cert = LoadCert(std::vector<uint8_t>(cert_der, cert_der + cert_len));
    ASSERT_NE(cert, nullptr);
    std::vector<uint8_t> be(sig.rbegin(), sig.rbegin() + len);
    EXPECT_TRUE(VerifyRsa(cert, EVP_sha1(), std::vector<uint8_t>(data, data + sizeof data - 1), be));
    X509_free(cert);
    CryptDestroyKey(key);
    ASSERT_TRUE(log.MarkAndWait(prov, 30000));
    CryptReleaseContext(prov, 0);
    log.Stop();
    const std::string text = log.Text();
    EXPECT_NE(text.find("X_CPSignHash"), std::string::npos);
    std::vector<std::string> needles = csptest::PinForms(right);
    for (const std::string& f : csptest::PinForms(wrong)) needles.push_back(f);
    EXPECT_EQ(csptest::Found(text, needles), "");
}

// The PIN parameter verifies on the card, but a token whose certificates
// lack the unit that permits the cache gets no cached PIN: the dialog still
// asks at signing.
TEST(CspPinDialog, TheParameterDoesNotSpareTheDialogWithoutTheUnit) {
    NEED_SERVER();
    std::string fixture = Env("VTOKEN_FIXTURE_PLAIN");
    if (fixture.empty()) {
        GTEST_SKIP() << "the run names no plain fixture";
    }
    ASSERT_TRUE(RegisterProvider());
    FixtureToken token;
    ASSERT_TRUE(token.Set(fixture));
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    uint8_t sig[128];
    DWORD len = sizeof sig;
    HWND dlg = nullptr;
    uirobot::Robot robot;
    robot.WaitDialog(kIdPinEdit, &dlg).Do("right PIN", [&] {
        uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), "12345678");
        uirobot::PressButton(dlg, kIdOk);
    });
    EXPECT_EQ(robot.Run(
                  [&]() -> uint32_t {
                      return CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len) ? 0 : GetLastError();
                  },
                  30000),
              0u);
    EXPECT_EQ(robot.Verdict(), "");
    EXPECT_EQ(len, 128u);
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
}

// One context on the fixture for the whole matrix: the provider library and
// the PIN the token library cached live only while a context does.
class SignMatrix : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveServer() || Env("VTOKEN_FIXTURE_UNITS").empty()) {
            return;
        }
        ASSERT_TRUE(RegisterProvider());
        token_ = new FixtureToken();
        ASSERT_TRUE(token_->Set(Env("VTOKEN_FIXTURE_UNITS")));
        ASSERT_TRUE(CryptAcquireContextA(&prov_, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0)) << std::hex
                                                                                                 << GetLastError();
        ASSERT_TRUE(CryptSetProvParam(prov_, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
        ASSERT_TRUE(CryptAcquireContextA(&wine_, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    }
    static void TearDownTestSuite() {
        if (wine_ != 0) CryptReleaseContext(wine_, 0);
        if (prov_ != 0) CryptReleaseContext(prov_, 0);
        wine_ = prov_ = 0;
        delete token_;
        token_ = nullptr;
    }
    void SetUp() override {
        if (prov_ == 0) {
            GTEST_SKIP() << "no virtual token server or no fixture with the unit Units";
        }
    }
    static FixtureToken* token_;
    static HCRYPTPROV prov_;
    static HCRYPTPROV wine_;
};
FixtureToken* SignMatrix::token_ = nullptr;
HCRYPTPROV SignMatrix::prov_ = 0;
HCRYPTPROV SignMatrix::wine_ = 0;

const uint8_t kMatrixData[] = "The quick brown fox signs over the lazy token";

// The value of alg over kMatrixData by OpenSSL (the SSL3 value: MD5 then SHA-1).
std::vector<uint8_t> OpenSslValue(ALG_ID alg) {
    auto digest = [](const EVP_MD* md) {
        std::vector<uint8_t> v(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        EVP_Digest(kMatrixData, sizeof kMatrixData - 1, v.data(), &n, md, nullptr);
        v.resize(n);
        return v;
    };
    switch (alg) {
        case CALG_MD5: return digest(EVP_md5());
        case CALG_SHA1: return digest(EVP_sha1());
        case CALG_SHA_256: return digest(EVP_sha256());
        case CALG_SHA_384: return digest(EVP_sha384());
        case CALG_SHA_512: return digest(EVP_sha512());
        case CALG_SSL3_SHAMD5: {
            std::vector<uint8_t> v = digest(EVP_md5()), s = digest(EVP_sha1());
            v.insert(v.end(), s.begin(), s.end());
            return v;
        }
        default: return {};
    }
}

const EVP_MD* OpenSslMd(ALG_ID alg) {
    switch (alg) {
        case CALG_MD5: return EVP_md5();
        case CALG_SHA1: return EVP_sha1();
        case CALG_SHA_256: return EVP_sha256();
        case CALG_SHA_384: return EVP_sha384();
        case CALG_SHA_512: return EVP_sha512();
        default: return nullptr;
    }
}

// OpenSSL's check of a big-endian PKCS#1 v1.5 signature over value: with
// the algorithm's DigestInfo, or (md null) over the bare value.
bool OpenSslVerifyValue(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& value,
                        const std::vector<uint8_t>& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), value.data(), value.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

TEST_F(SignMatrix, EverySignatureVerifiesInOpenSslOurProviderAndWines) {
    struct Pair {
        DWORD spec;
        DWORD bytes;
    } pairs[] = {{AT_SIGNATURE, 128}, {AT_KEYEXCHANGE, 256}};
    struct Row {
        ALG_ID alg;
        bool by_value;  // HP_HASHVAL instead of data
        DWORD flags;
    } rows[] = {
        {CALG_MD5, false, 0},          {CALG_SHA1, false, 0},     {CALG_SHA_384, false, 0},
        {CALG_SHA_512, false, 0},      {CALG_SHA_256, true, 0},   {CALG_SSL3_SHAMD5, true, 0},
        {CALG_SHA1, false, CRYPT_NOHASHOID},
    };
    for (const Pair& pair : pairs) {
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(prov_, pair.spec, &key)) << pair.spec;
        BYTE cert_der[4096];
        DWORD cert_len = sizeof cert_der;
        ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, cert_der, &cert_len, 0));
        X509* cert = LoadCert(std::vector<uint8_t>(cert_der, cert_der + cert_len));
        ASSERT_NE(cert, nullptr);
        EVP_PKEY* pub = X509_get0_pubkey(cert);
        // The exported public key is the certificate's.
        BYTE blob[600];
        DWORD blob_len = sizeof blob;
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob, &blob_len));
        ASSERT_EQ(blob_len, 20 + pair.bytes);
        BIGNUM* n = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "n", &n), 1);
        std::vector<uint8_t> mod(pair.bytes);
        BN_bn2lebinpad(n, mod.data(), static_cast<int>(mod.size()));
        BN_free(n);
        EXPECT_EQ(memcmp(blob + 20, mod.data(), pair.bytes), 0);
        // Wine's provider gets the key through the public-key information.
        BYTE info_buf[1024];
        DWORD info_len = sizeof info_buf;
        HCRYPTKEY wine_key = 0;
        ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, pair.spec, X509_ASN_ENCODING,
                                             reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info_buf), &info_len));
        ASSERT_TRUE(CryptImportPublicKeyInfo(wine_, X509_ASN_ENCODING,
                                             reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info_buf), &wine_key));
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << "spec " << pair.spec << " alg 0x" << std::hex << r.alg << " flags "
                                            << r.flags);
            std::vector<uint8_t> value = OpenSslValue(r.alg);
            HCRYPTHASH hash = 0, wine_hash = 0;
            ASSERT_TRUE(CryptCreateHash(prov_, r.alg, 0, 0, &hash));
            ASSERT_TRUE(CryptCreateHash(wine_, r.alg, 0, 0, &wine_hash));
            if (r.by_value) {
                ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, value.data(), 0));
                ASSERT_TRUE(CryptSetHashParam(wine_hash, HP_HASHVAL, value.data(), 0));
            } else {
                ASSERT_TRUE(CryptHashData(hash, kMatrixData, sizeof kMatrixData - 1, 0));
                ASSERT_TRUE(CryptHashData(wine_hash, kMatrixData, sizeof kMatrixData - 1, 0));
            }
            DWORD len = 0;
            ASSERT_TRUE(CryptSignHashA(hash, pair.spec, nullptr, r.flags, nullptr, &len));
            EXPECT_EQ(len, pair.bytes);
            // The size query finished the hash (SHA-256 data is classified
            // first: plain data is refused as such).
            EXPECT_FALSE(CryptHashData(hash, kMatrixData, 1, 0));
            EXPECT_EQ(GetLastError(),
                      static_cast<DWORD>(r.alg == CALG_SHA_256 ? NTE_BAD_DATA : NTE_BAD_HASH_STATE));
            std::vector<uint8_t> sig(pair.bytes);
            len = static_cast<DWORD>(sig.size());
            ASSERT_TRUE(CryptSignHashA(hash, pair.spec, nullptr, r.flags, sig.data(), &len)) << GetLastError();
            ASSERT_EQ(len, pair.bytes);
            EXPECT_TRUE(CryptVerifySignatureA(hash, sig.data(), len, key, nullptr, r.flags)) << GetLastError();
            EXPECT_TRUE(CryptVerifySignatureA(wine_hash, sig.data(), len, wine_key, nullptr, r.flags))
                << std::hex << GetLastError();
            std::vector<uint8_t> be(sig.rbegin(), sig.rend());
            const EVP_MD* md = (r.flags & CRYPT_NOHASHOID) ? nullptr : OpenSslMd(r.alg);
            EXPECT_TRUE(OpenSslVerifyValue(pub, md, value, be));
            // One changed byte fails everywhere.
            sig[5] ^= 0x40;
            EXPECT_FALSE(CryptVerifySignatureA(hash, sig.data(), len, key, nullptr, r.flags));
            std::vector<uint8_t> bad(sig.rbegin(), sig.rend());
            EXPECT_FALSE(OpenSslVerifyValue(pub, md, value, bad));
            // A signature of the wrong length is refused as a bad signature.
            EXPECT_FALSE(CryptVerifySignatureA(hash, sig.data(), len - 1, key, nullptr, r.flags));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
            CryptDestroyHash(hash);
            CryptDestroyHash(wine_hash);
        }
        CryptDestroyKey(wine_key);
        CryptDestroyKey(key);
        X509_free(cert);
    }
}

TEST_F(SignMatrix, RefusalsOfTheHashAndSignSteps) {
    HCRYPTHASH hash = 0;
    // SHA-256 over ordinary data is refused by design.
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
    EXPECT_FALSE(CryptHashData(hash, kMatrixData, sizeof kMatrixData - 1, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    CryptDestroyHash(hash);
    // SM3 with an RSA pair.
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SM3, 0, 0, &hash));
    std::vector<uint8_t> v(32, 7);
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, v.data(), 0));
    DWORD len = 0;
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    CryptDestroyHash(hash);
    // The SSL3 value has no data form.
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SSL3_SHAMD5, 0, 0, &hash));
    EXPECT_FALSE(CryptHashData(hash, kMatrixData, 4, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
    DWORD size = 0, size_len = sizeof size;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &size_len, 0));
    EXPECT_EQ(size, 36u);
    CryptDestroyHash(hash);
    EXPECT_FALSE(CryptCreateHash(prov_, CALG_RC4, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    // PINs outside 6 to 20 characters never reach the card.
    const char* bad_pins[] = {"12345", "123456789012345678901"};
    for (const char* pin : bad_pins) {
        EXPECT_FALSE(CryptSetProvParam(prov_, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0)) << pin;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    }
    // The context's container.
    char name[80];
    DWORD name_len = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov_, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &name_len, 0));
    EXPECT_STREQ(name, "VT-RSA");
}

TEST_F(SignMatrix, AVerificationContextAnswersTheSizeButDoesNotSign) {
    HCRYPTPROV verify = 0;
    ASSERT_TRUE(CryptAcquireContextA(&verify, nullptr, VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(verify, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, kMatrixData, 4, 0));
    DWORD len = 0;
    // No container: the key record cannot be read.
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &len));
    CryptDestroyHash(hash);
    CryptReleaseContext(verify, 0);
    // A verification context on the container answers the size, then NTE_PERM.
    ASSERT_TRUE(CryptAcquireContextA(&verify, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptCreateHash(verify, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, kMatrixData, 4, 0));
    EXPECT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &len));
    EXPECT_EQ(len, 128u);
    std::vector<uint8_t> sig(len);
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PERM));
    CryptDestroyHash(hash);
    CryptReleaseContext(verify, 0);
    // A silent context too, with its own code.
    HCRYPTPROV silent = 0;
    ASSERT_TRUE(CryptAcquireContextA(&silent, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_SILENT));
    ASSERT_TRUE(CryptCreateHash(silent, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, kMatrixData, 4, 0));
    len = static_cast<DWORD>(sig.size());
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    CryptDestroyHash(hash);
    CryptReleaseContext(silent, 0);
}

// The SM2 pair signs a value given with HP_HASHVAL (e computed by the
// caller; no confirmation on the key then): r and s come back each
// reversed, r first, and OpenSSL verifies them over the message with SM3
// and the default id; the exported 140-byte blob holds the certificate's
// point.
TEST_F(SignMatrix, Sm2SignatureOfAGivenValueVerifiesInOpenSsl) {
    HCRYPTPROV sm2 = 0;
    ASSERT_TRUE(CryptAcquireContextA(&sm2, "VT-SM2", VANTREL_PROV_NAME, PROV_RSA_FULL, 0)) << std::hex
                                                                                         << GetLastError();
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(sm2, AT_SIGNATURE, &key));
    DWORD alg = 0, alg_len = sizeof alg;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &alg_len, 0));
    EXPECT_EQ(alg, 0x3E00u);
    BYTE cert_der[4096];
    DWORD cert_len = sizeof cert_der;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, cert_der, &cert_len, 0));
    X509* cert = LoadCert(std::vector<uint8_t>(cert_der, cert_der + cert_len));
    ASSERT_NE(cert, nullptr);
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    uint8_t point[65];
    size_t point_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len), 1);
    BYTE blob[200];
    DWORD blob_len = sizeof blob;
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob, &blob_len));
    ASSERT_EQ(blob_len, 140u);
    uint32_t bits = 0;
    memcpy(&bits, blob + 8, 4);
    EXPECT_EQ(bits, 256u);
    std::vector<uint8_t> x(blob + 12, blob + 44), y(blob + 76, blob + 108);
    std::reverse(x.begin(), x.end());
    std::reverse(y.begin(), y.end());
    EXPECT_EQ(memcmp(x.data(), point + 1, 32), 0);
    EXPECT_EQ(memcmp(y.data(), point + 33, 32), 0);

    std::vector<uint8_t> message(kMatrixData, kMatrixData + sizeof kMatrixData - 1);
    std::vector<uint8_t> e = Sm2Digest(pub, message);
    ASSERT_EQ(e.size(), 32u);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(sm2, CALG_SM3, 0, 0, &hash));
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, e.data(), 0));
    DWORD len = 0;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &len));
    EXPECT_EQ(len, 64u);
    uint8_t sig[64];
    len = sizeof sig;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len)) << std::hex << GetLastError();
    ASSERT_EQ(len, 64u);
    EXPECT_TRUE(CryptVerifySignatureA(hash, sig, len, key, nullptr, 0)) << std::hex << GetLastError();
    EXPECT_FALSE(CryptVerifySignatureA(hash, sig, 63, key, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    uint8_t r[32], s[32];
    std::reverse_copy(sig, sig + 32, r);
    std::reverse_copy(sig + 32, sig + 64, s);
    EXPECT_TRUE(OpenSslSm2Verify(pub, message, r, s));
    s[0] ^= 1;
    EXPECT_FALSE(OpenSslSm2Verify(pub, message, r, s));
    CryptDestroyHash(hash);
    // SHA-1 with the SM2 pair.
    ASSERT_TRUE(CryptCreateHash(sm2, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, kMatrixData, 4, 0));
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    CryptDestroyHash(hash);
    X509_free(cert);
    CryptDestroyKey(key);
    CryptReleaseContext(sm2, 0);
}

const char kTransfer[] =
    "<?xml version=\"1.0\"?><R><H><M><c>Bank</c><v>QEV</v></M></H><D><TradeType>transfer</TradeType>"
    "<M><c>To</c><v>Bob</v></M><M><c>Amount</c><v>100.00</v></M></D></R>";

// Signs a hash over data given in the calls' pieces; the error of the
// first failing step (0 when signed) and the signature as returned.
DWORD SignPieces(HCRYPTPROV prov, ALG_ID alg, const std::vector<std::string>& pieces, std::vector<uint8_t>* sig) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, alg, 0, 0, &hash)) return GetLastError();
    DWORD err = 0;
    for (const std::string& p : pieces) {
        if (!CryptHashData(hash, reinterpret_cast<const BYTE*>(p.data()), static_cast<DWORD>(p.size()), 0)) {
            err = GetLastError();
            break;
        }
    }
    DWORD len = static_cast<DWORD>(sig->size());
    if (err == 0 && !CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig->data(), &len)) {
        err = GetLastError();
    }
    if (err == 0) sig->resize(len);
    CryptDestroyHash(hash);
    return err;
}

// A transaction document with SHA-256 is signed after the key's button
// (the card's policy presses OK) over the whole document; the user's
// Cancel on the key, no press in time, a document split over two calls and
// plain data give their codes.
TEST_F(SignMatrix, TransactionDocumentIsSignedAfterTheKeysButton) {
    const std::string slot = std::to_string(token_->Slot());
    const std::string doc = kTransfer;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov_, AT_SIGNATURE, &key));
    BYTE cert_der[4096];
    DWORD cert_len = sizeof cert_der;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, cert_der, &cert_len, 0));
    CryptDestroyKey(key);
    X509* cert = LoadCert(std::vector<uint8_t>(cert_der, cert_der + cert_len));
    ASSERT_NE(cert, nullptr);
    std::vector<uint8_t> sig(256);
    ASSERT_EQ(SignPieces(prov_, CALG_SHA_256, {doc}, &sig), 0u);
    ASSERT_EQ(sig.size(), 128u);
    std::vector<uint8_t> be(sig.rbegin(), sig.rend());
    const std::vector<uint8_t> doc_bytes(doc.begin(), doc.end());
    EXPECT_TRUE(VerifyRsa(cert, EVP_sha256(), doc_bytes, be));
    be[7] ^= 1;
    EXPECT_FALSE(VerifyRsa(cert, EVP_sha256(), doc_bytes, be));
    X509_free(cert);

    struct Row {
        const char* name;
        const char* policy;
        const char* clock;  // the card's clock speed
        std::vector<std::string> pieces;
        DWORD code;
    } rows[] = {
        {"cancel on the key", "auto-cancel", "1", {doc}, 0x8010006Eu},  // SCARD_W_CANCELLED_BY_USER
        // No press: the key's 120 s pass in 0.6 s.
        {"no press in time", "manual", "200", {doc}, 0x80100007u},  // SCARD_F_WAITED_TOO_LONG
        {"split over two calls", "auto-ok 0", "1", {doc.substr(0, 60), doc.substr(60)},
         static_cast<DWORD>(NTE_BAD_DATA)},
        {"plain data", "auto-ok 0", "1", {"pay Bob 100.00"}, static_cast<DWORD>(NTE_BAD_DATA)},
        {"empty D", "auto-ok 0", "1", {"<?xml version=\"1.0\"?><R><H></H><D></D></R>"},
         static_cast<DWORD>(NTE_BAD_DATA)},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(Ctl("policy " + slot + " " + r.policy), "ok") << r.name;
        ASSERT_EQ(Ctl("clock " + slot + " " + r.clock), "ok") << r.name;
        sig.assign(256, 0);
        EXPECT_EQ(SignPieces(prov_, CALG_SHA_256, r.pieces, &sig), r.code) << r.name;
    }
    ASSERT_EQ(Ctl("clock " + slot + " 1"), "ok");
    ASSERT_EQ(Ctl("policy " + slot + " auto-ok 0"), "ok");
}

// A value set with HP_HASHVAL after a transaction document was hashed
// does not drop the document: signing still shows it on the key, and the
// card signs the document.
TEST_F(SignMatrix, AValueSetAfterADocumentStillShowsTheDocument) {
    const std::string slot = std::to_string(token_->Slot());
    ASSERT_EQ(Ctl("policy " + slot + " auto-ok 0"), "ok");
    Ctl("screens " + slot);  // the key's screens so far
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov_, AT_SIGNATURE, &key));
    BYTE cert_der[4096];
    DWORD cert_len = sizeof cert_der;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, cert_der, &cert_len, 0));
    CryptDestroyKey(key);
    X509* cert = LoadCert(std::vector<uint8_t>(cert_der, cert_der + cert_len));
    ASSERT_NE(cert, nullptr);
    const std::string doc = kTransfer;
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(doc.data()), static_cast<DWORD>(doc.size()), 0));
    std::vector<uint8_t> other(32, 0x5A);
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, other.data(), 0));
    std::vector<uint8_t> sig(128);
    DWORD len = static_cast<DWORD>(sig.size());
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex << GetLastError();
    ASSERT_EQ(len, 128u);
    CryptDestroyHash(hash);
    const std::string screens = Ctl("screens " + slot);
    EXPECT_NE(screens.find("To: Bob"), std::string::npos) << screens;
    EXPECT_NE(screens.find("Amount: 100.00"), std::string::npos) << screens;
    std::vector<uint8_t> be(sig.rbegin(), sig.rend());
    EXPECT_TRUE(VerifyRsa(cert, EVP_sha256(), std::vector<uint8_t>(doc.begin(), doc.end()), be));
    X509_free(cert);
}

// SM3 data with the SM2 key on a card that confirms SM3 signatures: the
// data is shown on the key and signed after its button; OpenSSL verifies
// r and s over the data with SM3 and the default id, and so does the
// provider (e from the kept data, checked by the card).
TEST_F(SignMatrix, Sm3DataIsSignedAfterTheKeysButton) {
    HCRYPTPROV sm2 = 0;
    ASSERT_TRUE(CryptAcquireContextA(&sm2, "VT-SM2", VANTREL_PROV_NAME, PROV_RSA_FULL, 0)) << std::hex
                                                                                         << GetLastError();
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(sm2, AT_SIGNATURE, &key));
    BYTE cert_der[4096];
    DWORD cert_len = sizeof cert_der;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, cert_der, &cert_len, 0));
    X509* cert = LoadCert(std::vector<uint8_t>(cert_der, cert_der + cert_len));
    ASSERT_NE(cert, nullptr);
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    // Plain data in two calls, and a transaction document in one.
    const std::string plain(kMatrixData, kMatrixData + sizeof kMatrixData - 1);
    const std::vector<std::vector<std::string>> inputs = {{plain.substr(0, 10), plain.substr(10)}, {kTransfer}};
    for (const std::vector<std::string>& pieces : inputs) {
        std::string whole;
        for (const std::string& p : pieces) whole += p;
        std::vector<uint8_t> sig(64);
        ASSERT_EQ(SignPieces(sm2, CALG_SM3, pieces, &sig), 0u) << whole;
        ASSERT_EQ(sig.size(), 64u);
        uint8_t r[32], s[32];
        std::reverse_copy(sig.begin(), sig.begin() + 32, r);
        std::reverse_copy(sig.begin() + 32, sig.end(), s);
        const std::vector<uint8_t> message(whole.begin(), whole.end());
        EXPECT_TRUE(OpenSslSm2Verify(pub, message, r, s)) << whole;
        r[3] ^= 1;
        EXPECT_FALSE(OpenSslSm2Verify(pub, message, r, s)) << whole;
        // The provider's verification over the same data, kept again.
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(sm2, CALG_SM3, 0, 0, &hash));
        for (const std::string& p : pieces) {
            ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(p.data()), static_cast<DWORD>(p.size()), 0));
        }
        EXPECT_TRUE(CryptVerifySignatureA(hash, sig.data(), 64, key, nullptr, 0)) << std::hex << GetLastError();
        sig[40] ^= 1;
        EXPECT_FALSE(CryptVerifySignatureA(hash, sig.data(), 64, key, nullptr, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
        CryptDestroyHash(hash);
    }
    X509_free(cert);
    CryptDestroyKey(key);
    CryptReleaseContext(sm2, 0);
}

TEST_F(SignMatrix, ContainersAreEnumeratedOverThePresentToken) {
    char name[80];
    DWORD len = 3;
    EXPECT_FALSE(CryptGetProvParam(prov_, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(len, 65u);
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        len = sizeof name;
        if (!CryptGetProvParam(prov_, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, 0)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        EXPECT_EQ(len, 65u);
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"VT-RSA", "VT-SM2"}));
}

// Runs last: the token's PIN is set back to the factory state.
TEST_F(SignMatrix, ZDefaultPinUnchangedRefusesBeforeAnyDialog) {
    const std::string slot = std::to_string(token_->Slot());
    ASSERT_EQ(Ctl("pin " + slot + " 1 12345678 unchanged"), "ok");
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, kMatrixData, 4, 0));
    std::vector<uint8_t> sig(128);
    DWORD len = static_cast<DWORD>(sig.size());
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PERM));
    CryptDestroyHash(hash);
    EXPECT_EQ(Ctl("pin " + slot + " 1 12345678 changed"), "ok");
}

}  // namespace
