// Tolvane, the provider shell over Quessar, in both builds (Tolvane_64 over
// Quessar_64 in the 64-bit one). The tests copy it into a folder of their
// own, with the recording provider (tests/shells/RECORDER.md) beside it
// under Quessar's file name, while this program's folder holds the real
// Quessar of that name: Tolvane must take the one in its own folder. Alone
// in a folder it loads, and every entry point fails cleanly. Last, the real
// path: Tolvane beside the Quessar copy of the provider tests, and one
// client run through Tolvane and through the provider's own name.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "shells/shell_entry.h"
#include "tests/legacy/prov_test_util.h"
#include "tests/shells/shell_test_util.h"

namespace {

using shelltest::BinDir;
using shelltest::Narrow;
using shelltest::ProviderKey;
using shelltest::RecorderLog;

#ifdef _WIN64
constexpr wchar_t kTolvaneName[] = L"Tolvane_64.dll";
constexpr wchar_t kQuessarName[] = L"Quessar_64.dll";
constexpr REGSAM kView = KEY_WOW64_64KEY;
#else
constexpr wchar_t kTolvaneName[] = L"Tolvane.dll";
constexpr wchar_t kQuessarName[] = L"Quessar.dll";
constexpr REGSAM kView = KEY_WOW64_32KEY;
#endif
constexpr char kTestName[] = "Tolvane Shell Test Provider";
constexpr HCRYPTPROV kInnerProv = 0x5A000001u;  // the recorder's first context

// A folder of the test's own holding a copy of Tolvane and, when asked,
// the recording provider under Quessar's file name; removed at the end.
class ShellFolder {
public:
    ShellFolder(const wchar_t* tag, bool withInner) {
        dir_ = shelltest::TempDir() + tag + L"_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(dir_.c_str(), nullptr);
        ok_ = CopyFileW((shelltest::BinDir() + kTolvaneName).c_str(), Tolvane().c_str(), FALSE) &&
              (!withInner || CopyFileW((BinDir() + shelltest::kRecorderName).c_str(), Inner().c_str(), FALSE));
    }
    ~ShellFolder() {
        DeleteFileW(Tolvane().c_str());
        DeleteFileW(Inner().c_str());
        RemoveDirectoryW(dir_.c_str());
    }
    ShellFolder(const ShellFolder&) = delete;
    ShellFolder& operator=(const ShellFolder&) = delete;

    bool Ok() const { return ok_; }
    std::wstring Tolvane() const { return dir_ + kTolvaneName; }
    std::wstring Inner() const { return dir_ + kQuessarName; }

private:
    std::wstring dir_;
    bool ok_ = false;
};

// The log lines other than the recorder's loads and unloads.
std::vector<std::string> Calls(const std::vector<std::string>& lines) {
    std::vector<std::string> calls;
    for (const std::string& l : lines) {
        if (l.rfind("load ", 0) != 0 && l != "unload") {
            calls.push_back(l);
        }
    }
    return calls;
}

// Each of the 23 entry points, called on Tolvane and on the recording
// provider directly with the same arguments, gives the same result, last
// error and output, and the recorder sees the same call. A second round
// scripts a failure for every entry. Tolvane binds the recorder in its
// own folder, not the Quessar of this program's folder, and keeps its
// reference when it is unloaded (no FreeLibrary under the loader lock).
TEST(TolvaneWine, EveryEntryPointAnswersAsTheInnerProvider) {
    ShellFolder folder(L"tolvane", true);
    ASSERT_TRUE(folder.Ok());
    RecorderLog log(L"tolvane");
    HMODULE recorder = LoadLibraryW((BinDir() + shelltest::kRecorderName).c_str());
    ASSERT_NE(nullptr, recorder);
    ShellEntryTable direct = {};
    ASSERT_TRUE(ShellBindEntryPoints(recorder, "X_CP", &direct));
    HMODULE tolvane = LoadLibraryW(folder.Tolvane().c_str());
    ASSERT_NE(nullptr, tolvane);
    ShellEntryTable shell = {};
    ASSERT_TRUE(ShellBindEntryPoints(tolvane, "CP", &shell));
    log.New();
    EXPECT_EQ(nullptr, GetModuleHandleW(folder.Inner().c_str())) << "bound at the first call";

    const std::vector<shelltest::EntryCall> calls = shelltest::EntryCalls(kTestName);
    std::string every_failure;
    for (size_t i = 0; i < calls.size(); ++i) {
        char one[64];
        snprintf(one, sizeof one, "%s%s=%lx", i == 0 ? "" : ";", calls[i].entry,
                 static_cast<unsigned long>(0x80090001u + i));
        every_failure += one;
    }
    std::vector<std::string> loads;
    for (const std::string& script : {std::string(), every_failure}) {
        RecorderLog::Fail(script.c_str());
        for (const shelltest::EntryCall& c : calls) {
            SCOPED_TRACE(std::string(c.entry) + (script.empty() ? "" : " (failing)"));
            SetLastError(shelltest::kSentinelError);
            const std::string expected = c.call(direct, kInnerProv);
            const std::vector<std::string> expected_lines = log.New();
            SetLastError(shelltest::kSentinelError);
            const std::string got = c.call(shell, kInnerProv);
            const std::vector<std::string> lines = log.New();
            EXPECT_EQ(expected, got);
            ASSERT_EQ(1u, expected_lines.size());
            EXPECT_EQ(0u, expected_lines[0].rfind(c.entry, 0)) << expected_lines[0];
            EXPECT_EQ(expected_lines, Calls(lines));
            for (const std::string& l : lines) {
                if (l.rfind("load ", 0) == 0) {
                    loads.push_back(l);
                }
            }
        }
    }
    EXPECT_EQ(std::vector<std::string>{"load " + Narrow(folder.Inner())}, loads);
    EXPECT_EQ(nullptr, GetModuleHandleW((BinDir() + kQuessarName).c_str())) << "the Quessar beside this program";
    EXPECT_TRUE(FreeLibrary(tolvane));
    EXPECT_EQ(std::vector<std::string>{}, log.New());
    const HMODULE kept = GetModuleHandleW(folder.Inner().c_str());
    ASSERT_NE(nullptr, kept) << "Tolvane's reference stays";
    EXPECT_TRUE(FreeLibrary(kept));
    EXPECT_EQ(std::vector<std::string>{"unload"}, log.New());
    FreeLibrary(recorder);
}

// Through advapi32 under a test name: the client's calls reach the inner
// provider unchanged, handles included, and its failure keeps its last
// error; after the release advapi32 unloads Tolvane, whose reference on
// the inner library stays.
TEST(TolvaneWine, ClientsReachTheInnerProviderThroughAdvapi) {
    ShellFolder folder(L"tolvane_client", true);
    ASSERT_TRUE(folder.Ok());
    RecorderLog log(L"tolvane_client");
    ProviderKey key(kTestName, kView);
    ASSERT_TRUE(key.Register(folder.Tolvane()));
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "box", kTestName, PROV_RSA_FULL, 0)) << std::hex << GetLastError();
    EXPECT_EQ((std::vector<std::string>{"load " + Narrow(folder.Inner()),
                                        std::string("X_CPAcquireContext container=box flags=0 version=3 type=1 name=") +
                                            kTestName + " -> 5a000001"}),
              log.New());
    HCRYPTHASH hash = 0;
    HCRYPTKEY pub = 0;
    BYTE sig[64] = {};
    DWORD sig_len = sizeof sig;
    const BYTE data[3] = {'a', 'b', 'c'};
    struct Row {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;  // 0: TRUE
        std::string line;
    } rows[] = {
        {"CryptCreateHash", [&] { return CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash); }, 0,
         "X_CPCreateHash prov=5a000001 alg=8004 key=0 flags=0"},
        {"CryptHashData", [&] { return CryptHashData(hash, data, sizeof data, 0); }, 0,
         "X_CPHashData prov=5a000001 hash=48008004 data=616263 len=3 flags=0"},
        {"CryptSignHash", [&] { return CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &sig_len); }, 0,
         "X_CPSignHash prov=5a000001 hash=48008004 spec=2 desc=null flags=0 buffer=yes len=64"},
        {"CryptGetUserKey", [&] { return CryptGetUserKey(prov, AT_SIGNATURE, &pub); }, 0,
         "X_CPGetUserKey prov=5a000001 spec=2"},
        {"CryptVerifySignature", [&] { return CryptVerifySignatureA(hash, sig, sig_len, pub, nullptr, 0); }, 0,
         "X_CPVerifySignature prov=5a000001 hash=48008004 sig=82838485868788898a8b8c8d8e8f9091 len=16 "
         "pubkey=4b200002 desc=null flags=0"},
        {"CryptSignHash, failing",
         [&] {
             RecorderLog::Fail("X_CPSignHash=80090016");
             sig_len = sizeof sig;
             const BOOL ok = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig, &sig_len);
             RecorderLog::Fail("");
             return ok;
         },
         0x80090016u, "X_CPSignHash prov=5a000001 hash=48008004 spec=1 desc=null flags=0 buffer=yes len=64"},
        {"CryptDestroyHash", [&] { return CryptDestroyHash(hash); }, 0, "X_CPDestroyHash prov=5a000001 hash=48008004"},
        {"CryptDestroyKey", [&] { return CryptDestroyKey(pub); }, 0, "X_CPDestroyKey prov=5a000001 key=4b200002"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetLastError(shelltest::kSentinelError);
        const BOOL ok = r.call();
        EXPECT_EQ(r.error == 0, ok != FALSE);
        EXPECT_EQ(r.error == 0 ? shelltest::kSentinelError : r.error, GetLastError());
        EXPECT_EQ(std::vector<std::string>{r.line}, log.New());
    }
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_EQ((std::vector<std::string>{"X_CPReleaseContext prov=5a000001 flags=0"}), log.New());
    EXPECT_EQ(nullptr, GetModuleHandleW(folder.Tolvane().c_str()));
    const HMODULE kept = GetModuleHandleW(folder.Inner().c_str());
    ASSERT_NE(nullptr, kept);
    EXPECT_TRUE(FreeLibrary(kept));
    EXPECT_EQ(std::vector<std::string>{"unload"}, log.New());
}

// Alone in a folder Tolvane still loads; each entry point, called directly
// or through advapi32, fails with NTE_PROVIDER_DLL_FAIL, and no library
// of Quessar's name is taken from anywhere else.
TEST(TolvaneWine, AloneEveryEntryPointFailsAsAProviderLibraryFailure) {
    ShellFolder folder(L"tolvane_alone", false);
    ASSERT_TRUE(folder.Ok());
    RecorderLog log(L"tolvane_alone");
    HMODULE tolvane = LoadLibraryW(folder.Tolvane().c_str());
    ASSERT_NE(nullptr, tolvane) << GetLastError();
    ShellEntryTable shell = {};
    ASSERT_TRUE(ShellBindEntryPoints(tolvane, "CP", &shell));
    for (const shelltest::EntryCall& c : shelltest::EntryCalls(kTestName)) {
        SCOPED_TRACE(c.entry);
        SetLastError(shelltest::kSentinelError);
        const std::string outcome = c.call(shell, kInnerProv);
        EXPECT_EQ(0u, outcome.rfind("ret=0 err=8009001d", 0)) << outcome;
    }
    EXPECT_TRUE(FreeLibrary(tolvane));

    ProviderKey key(kTestName, kView);
    ASSERT_TRUE(key.Register(folder.Tolvane()));
    HCRYPTPROV prov = 0;
    SetLastError(0);
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, kTestName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL), GetLastError());
    EXPECT_EQ(nullptr, GetModuleHandleW(kQuessarName));
    EXPECT_EQ(std::vector<std::string>{}, log.New());
}

}  // namespace

// ---- The real path: Tolvane over Quessar ----

namespace real {

using namespace provtest;

constexpr char kRealTestName[] = "Tolvane Over Quessar Test Provider";
constexpr char kContainer[] = "Shell Keys";

// Tolvane copied beside the Quessar copy that sits with the scripted
// dialog library (the copy the provider tests register under the
// provider's name), and registered there under a test name; removed at
// the end.
class TolvaneBesideQuessar {
public:
    TolvaneBesideQuessar() : key_(kRealTestName, kView) {
        path_ = shelltest::BinDir() + L"scripted_ui\\" + kTolvaneName;
        ok_ = CopyFileW((shelltest::BinDir() + kTolvaneName).c_str(), path_.c_str(), FALSE) && key_.Register(path_);
    }
    ~TolvaneBesideQuessar() { DeleteFileW(path_.c_str()); }
    TolvaneBesideQuessar(const TolvaneBesideQuessar&) = delete;
    TolvaneBesideQuessar& operator=(const TolvaneBesideQuessar&) = delete;
    bool Ok() const { return ok_; }

private:
    shelltest::ProviderKey key_;
    std::wstring path_;
    bool ok_ = false;
};

// What one client run sees through a provider name: results and last
// errors of each step, the containers listed and the signature's bytes.
struct ClientRun {
    std::vector<std::string> steps;  // "what ok|error"
    std::vector<std::string> containers;
    std::vector<BYTE> signature;
};

std::string Step(const char* what, BOOL ok) {
    char line[96];
    snprintf(line, sizeof line, "%s %s", what, ok ? "ok" : "");
    std::string s = line;
    if (!ok) {
        char e[16];
        snprintf(e, sizeof e, "%08lx", static_cast<unsigned long>(GetLastError()));
        s += e;
    }
    return s;
}

// The same client for either name: acquire the container, list the
// containers, sign with SHA-1 and verify the signature (and a damaged
// copy), then a few failing calls.
ClientRun RunClient(const char* provName) {
    static const BYTE kData[] = "Standing order 12: 80.00 monthly, through a provider shell.";
    ClientRun run;
    HCRYPTPROV prov = 0;
    SetLastError(0);
    BOOL ok = CryptAcquireContextA(&prov, kContainer, provName, PROV_RSA_FULL, 0);
    run.steps.push_back(Step("acquire", ok));
    if (!ok) {
        return run;
    }
    HCRYPTPROV verify = 0;
    ok = CryptAcquireContextA(&verify, nullptr, provName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    run.steps.push_back(Step("acquire verify context", ok));
    if (ok) {
        run.containers = EnumContainers(verify);
        run.steps.push_back(Step("release verify context", CryptReleaseContext(verify, 0)));
    }
    HCRYPTHASH hash = 0;
    run.steps.push_back(Step("create hash", CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)));
    run.steps.push_back(Step("hash data", CryptHashData(hash, kData, sizeof kData - 1, 0)));
    BYTE sig[512];
    DWORD sigLen = sizeof sig;
    ok = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &sigLen);
    run.steps.push_back(Step("sign", ok));
    if (ok) {
        run.signature.assign(sig, sig + sigLen);
    }
    HCRYPTKEY pub = 0;
    run.steps.push_back(Step("signature key", CryptGetUserKey(prov, AT_SIGNATURE, &pub)));
    run.steps.push_back(Step("verify", CryptVerifySignatureA(hash, sig, sigLen, pub, nullptr, 0)));
    sig[sigLen / 2] ^= 0x01;
    run.steps.push_back(Step("verify damaged", CryptVerifySignatureA(hash, sig, sigLen, pub, nullptr, 0)));
    // Failure rows: no exchange key in the container, a signature with it,
    // a container on no token.
    HCRYPTKEY exchange = 0;
    run.steps.push_back(Step("exchange key", CryptGetUserKey(prov, AT_KEYEXCHANGE, &exchange)));
    sigLen = sizeof sig;
    run.steps.push_back(Step("sign with exchange key", CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig, &sigLen)));
    CryptDestroyKey(pub);
    CryptDestroyHash(hash);
    run.steps.push_back(Step("release", CryptReleaseContext(prov, 0)));
    HCRYPTPROV none = 0;
    run.steps.push_back(Step("acquire absent container",
                             CryptAcquireContextA(&none, "No Such Keys", provName, PROV_RSA_FULL, CRYPT_SILENT)));
    return run;
}

class TolvaneRealPath : public ProvFixture {
protected:
    static void SetUpTestSuite() {
        Start("tolvane_real");
        if (Q().dll != nullptr) {
            Q().Ctl("pool 1024 1");  // a key pair waiting in the stand-in: quick generation
        }
    }
};

// The same client through Tolvane and through the provider's own name:
// the same results, containers, signature bytes (PKCS#1 v1.5 is
// deterministic) and last errors.
TEST_F(TolvaneRealPath, TheClientSeesWhatQuessarGivesDirectly) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    const HCRYPTPROV login = LoggedIn();
    {
        Acquired made = Acquire(kContainer, CRYPT_NEWKEYSET);
        ASSERT_TRUE(made.ok) << std::hex << made.error;
        HCRYPTKEY pair = 0;
        ASSERT_TRUE(CryptGenKey(made.prov, AT_SIGNATURE, 1024u << 16, &pair)) << std::hex << GetLastError();
        CryptDestroyKey(pair);
        EXPECT_TRUE(CryptReleaseContext(made.prov, 0));
    }
    TolvaneBesideQuessar shell;
    ASSERT_TRUE(shell.Ok());

    const ClientRun direct = RunClient(kProvName);
    const ClientRun shelled = RunClient(kRealTestName);
    const std::vector<std::string> expected = {
        "acquire ok",
        "acquire verify context ok",
        "release verify context ok",
        "create hash ok",
        "hash data ok",
        "sign ok",
        "signature key ok",
        "verify ok",
        "verify damaged 80090006",         // NTE_BAD_SIGNATURE
        "exchange key 8009000d",           // NTE_NO_KEY
        "sign with exchange key 8009000d",
        "release ok",
        "acquire absent container 8010001c",  // SCARD_E_CARD_UNSUPPORTED
    };
    EXPECT_EQ(expected, direct.steps);
    EXPECT_EQ(direct.steps, shelled.steps);
    EXPECT_EQ(std::vector<std::string>{kContainer}, direct.containers);
    EXPECT_EQ(direct.containers, shelled.containers);
    EXPECT_EQ(128u, direct.signature.size());
    EXPECT_EQ(direct.signature, shelled.signature);
    EXPECT_EQ("", CallsLog());
    EXPECT_TRUE(CryptReleaseContext(login, 0));
}

}  // namespace real
