// Kindel, the registry-configured provider shell (the x64 deliverable; the
// x86 build runs the same cases in its own registry view). It is
// registered under a test name whose "CSPName" names the recording provider
// (ShellRecorder.dll, tests/shells/RECORDER.md), and reached through
// advapi32 as applications reach it, or called directly where advapi32
// cannot make the call (an old provider table, a forged handle). Last, the
// real road: the II provider's own name registered to Kindel, its test
// flavour named by "CSPName", a signature on the virtual II token that
// OpenSSL verifies.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ii/csp/csp_entry.h"
#include "shells/shell_entry.h"
#include "tests/csp/csp_test_util.h"
#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"
#include "tests/shells/shell_test_util.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using shelltest::BinDir;
using shelltest::Narrow;
using shelltest::ProviderKey;
using shelltest::RecorderLog;

constexpr char kTestName[] = "Kindel Shell Test Provider";
constexpr wchar_t kKindelName[] = L"Kindel.dll";
// This build's registry view, and the II provider's test flavour in it.
#ifdef _WIN64
constexpr REGSAM kView = KEY_WOW64_64KEY;
constexpr wchar_t kIIShimName[] = L"Vantrel_64_shim.dll";
#else
constexpr REGSAM kView = KEY_WOW64_32KEY;
constexpr wchar_t kIIShimName[] = L"Vantrel_shim.dll";
#endif
// The static text of the system's message box.
constexpr int kMessageBoxText = 0xFFFF;

bool Loaded(const wchar_t* name) {
    return GetModuleHandleW(name) != nullptr;
}

// The handle values that name an object now (Wine answers 0 to
// GetProcessHandleCount; it hands out the lowest free values).
int HandleCount() {
    int n = 0;
    for (uintptr_t v = 4; v < 0x10000; v += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) {
            ++n;
        }
    }
    return n;
}

// path (X:\...) made n characters long with steps that name the same
// folder: ".\" after the drive, and one "x\..\" for an odd difference.
std::wstring Padded(const std::wstring& path, size_t n) {
    std::wstring steps;
    size_t missing = n > path.size() ? n - path.size() : 0;
    if (missing % 2 != 0 && missing >= 5) {
        steps += L"x\\..\\";
        missing -= 5;
    }
    while (missing >= 2) {
        steps += L".\\";
        missing -= 2;
    }
    return path.substr(0, 3) + steps + path.substr(3);
}

// Kindel registered under the test name with "CSPName" naming the
// recording provider by its absolute path; the recorder's log on.
class KindelWine : public ::testing::Test {
protected:
    KindelWine() : key_(kTestName, kView), log_(L"kindel") {}
    void SetUp() override {
        ASSERT_TRUE(key_.Register(BinDir() + kKindelName));
        ASSERT_TRUE(key_.SetText("CSPName", BinDir() + shelltest::kRecorderName));
        ASSERT_FALSE(Loaded(shelltest::kRecorderName));
        ASSERT_FALSE(Loaded(kKindelName));
    }
    // The acquire through advapi32: 0 and the handle, or the last error.
    static DWORD Acquire(const char* container, DWORD flags, HCRYPTPROV* prov) {
        *prov = 0;
        return CryptAcquireContextA(prov, container, kTestName, PROV_RSA_FULL, flags) ? 0u : GetLastError();
    }

    ProviderKey key_;
    RecorderLog log_;
};

// Every CryptoAPI call reaches the inner provider's twin of its entry
// point, with the inner provider's handle and every argument as given; the
// release unloads the inner library and advapi32 then unloads Kindel.
TEST_F(KindelWine, EveryCallReachesItsTwinWithTheInnerHandle) {
    HCRYPTPROV prov = 0;
    ASSERT_EQ(0u, Acquire("box", 0, &prov));
    const std::vector<std::string> first = log_.New();
    ASSERT_EQ(2u, first.size());
    EXPECT_EQ("load " + Narrow(BinDir() + shelltest::kRecorderName), first[0]);
    EXPECT_EQ(std::string("X_CPAcquireContext container=box flags=0 version=3 type=1 name=") + kTestName +
                  " -> 5a000001",
              first[1]);
    EXPECT_TRUE(Loaded(kKindelName));
    const std::string p = "prov=5a000001 ";
    HCRYPTKEY key = 0, derived = 0, imported = 0, user = 0;
    HCRYPTHASH hash = 0;
    BYTE buf[64] = {};
    DWORD len = 0;
    const BYTE data[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    struct Row {
        const char* what;
        std::function<BOOL()> call;
        std::string line;
    } rows[] = {
        {"CryptGenKey", [&] { return CryptGenKey(prov, CALG_RC4, 0x00800000u, &key); },
         "X_CPGenKey " + p + "alg=6801 flags=800000"},
        {"CryptCreateHash", [&] { return CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash); },
         "X_CPCreateHash " + p + "alg=8004 key=0 flags=0"},
        {"CryptHashData", [&] { return CryptHashData(hash, data, sizeof data, 0); },
         "X_CPHashData " + p + "hash=48008004 data=a1b2c3d4 len=4 flags=0"},
        {"CryptHashSessionKey", [&] { return CryptHashSessionKey(hash, key, 1); },
         "X_CPHashSessionKey " + p + "hash=48008004 key=4b006801 flags=1"},
        {"CryptSetHashParam", [&] { return CryptSetHashParam(hash, HP_HASHVAL, data, 0); },
         "X_CPSetHashParam " + p + "hash=48008004 param=2 data=a1b2c3d4 flags=0"},
        {"CryptGetHashParam",
         [&] {
             len = sizeof buf;
             return CryptGetHashParam(hash, HP_HASHVAL, buf, &len, 0) && len == 16 && buf[0] == 0x42;
         },
         "X_CPGetHashParam " + p + "hash=48008004 param=2 buffer=yes len=64 flags=0"},
        {"CryptSignHash",
         [&] {
             len = sizeof buf;
             return CryptSignHashW(hash, AT_SIGNATURE, L"doc", 0, buf, &len) && len == 16 && buf[0] == 0x82;
         },
         "X_CPSignHash " + p + "hash=48008004 spec=2 desc=doc flags=0 buffer=yes len=64"},
        {"CryptVerifySignature", [&] { return CryptVerifySignatureA(hash, data, sizeof data, key, nullptr, 0); },
         "X_CPVerifySignature " + p + "hash=48008004 sig=a1b2c3d4 len=4 pubkey=4b006801 desc=null flags=0"},
        {"CryptDeriveKey", [&] { return CryptDeriveKey(prov, CALG_3DES, hash, 0, &derived); },
         "X_CPDeriveKey " + p + "alg=6603 hash=48008004 flags=0"},
        {"CryptSetKeyParam", [&] { return CryptSetKeyParam(key, KP_IV, data, 0); },
         "X_CPSetKeyParam " + p + "key=4b006801 param=1 data=a1b2c3d4 flags=0"},
        {"CryptGetKeyParam",
         [&] {
             len = sizeof buf;
             return CryptGetKeyParam(key, KP_ALGID, buf, &len, 0) && len == 16 && buf[0] == KP_ALGID;
         },
         "X_CPGetKeyParam " + p + "key=4b006801 param=7 buffer=yes len=64 flags=0"},
        {"CryptExportKey",
         [&] {
             len = 0;
             return CryptExportKey(key, 0, SIMPLEBLOB, 0, nullptr, &len) && len == 16;
         },
         "X_CPExportKey " + p + "key=4b006801 pubkey=0 type=1 flags=0 buffer=null len=0"},
        {"CryptImportKey", [&] { return CryptImportKey(prov, data, sizeof data, key, 0, &imported); },
         "X_CPImportKey " + p + "data=a1b2c3d4 len=4 pubkey=4b006801 flags=0"},
        {"CryptEncrypt",
         [&] {
             memcpy(buf, data, sizeof data);
             len = sizeof data;
             return CryptEncrypt(key, 0, TRUE, 0, buf, &len, sizeof buf) && buf[0] == (0xA1 ^ 0x5A);
         },
         "X_CPEncrypt " + p + "key=4b006801 hash=0 final=1 flags=0 data=a1b2c3d4 len=4 buflen=64"},
        {"CryptDecrypt",
         [&] {
             memcpy(buf, data, sizeof data);
             len = sizeof data;
             return CryptDecrypt(key, hash, FALSE, 0, buf, &len) && buf[0] == (0xA1 ^ 0x5A);
         },
         "X_CPDecrypt " + p + "key=4b006801 hash=48008004 final=0 flags=0 data=a1b2c3d4 len=4"},
        {"CryptGenRandom", [&] { return CryptGenRandom(prov, 8, buf) && buf[1] == 8; },
         "X_CPGenRandom " + p + "len=8"},
        {"CryptGetUserKey", [&] { return CryptGetUserKey(prov, AT_KEYEXCHANGE, &user); },
         "X_CPGetUserKey " + p + "spec=1"},
        {"CryptSetProvParam", [&] { return CryptSetProvParam(prov, 0x80000004u, data, 0); },
         "X_CPSetProvParam " + p + "param=80000004 data=a1b2c3d4 flags=0"},
        {"CryptGetProvParam",
         [&] {
             len = sizeof buf;
             return CryptGetProvParam(prov, PP_NAME, buf, &len, 0) && len == 16 && buf[0] == PP_NAME;
         },
         "X_CPGetProvParam " + p + "param=4 buffer=yes len=64 flags=0"},
        {"CryptDestroyHash", [&] { return CryptDestroyHash(hash); }, "X_CPDestroyHash " + p + "hash=48008004"},
        {"CryptDestroyKey (derived)", [&] { return CryptDestroyKey(derived); },
         "X_CPDestroyKey " + p + "key=4b006603"},
        {"CryptDestroyKey (imported)", [&] { return CryptDestroyKey(imported); },
         "X_CPDestroyKey " + p + "key=4b100004"},
        {"CryptDestroyKey (user)", [&] { return CryptDestroyKey(user); }, "X_CPDestroyKey " + p + "key=4b200001"},
        {"CryptDestroyKey", [&] { return CryptDestroyKey(key); }, "X_CPDestroyKey " + p + "key=4b006801"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(r.call()) << std::hex << GetLastError();
        EXPECT_EQ(std::vector<std::string>{r.line}, log_.New());
    }
    EXPECT_TRUE(CryptReleaseContext(prov, 0)) << std::hex << GetLastError();
    EXPECT_EQ((std::vector<std::string>{"X_CPReleaseContext prov=5a000001 flags=0", "unload"}), log_.New());
    EXPECT_FALSE(Loaded(shelltest::kRecorderName));
    EXPECT_FALSE(Loaded(kKindelName));
}

// A failing inner call answers FALSE with the inner provider's last error;
// a failed acquire keeps neither a context nor the inner library.
TEST_F(KindelWine, AnInnerFailureKeepsItsLastError) {
    RecorderLog::Fail("X_CPGenKey=80090008;X_CPSignHash=80090016;X_CPGetProvParam=8009000a;X_CPHashData=80090020");
    HCRYPTPROV prov = 0;
    ASSERT_EQ(0u, Acquire(nullptr, CRYPT_VERIFYCONTEXT, &prov));
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_MD5, 0, 0, &hash));
    BYTE buf[64];
    DWORD len = sizeof buf;
    struct Row {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } rows[] = {
        {"CryptGenKey", [&] { return CryptGenKey(prov, CALG_RC2, 0, &key); }, 0x80090008u},
        {"CryptSignHash", [&] { return CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, buf, &len); }, 0x80090016u},
        {"CryptGetProvParam", [&] { return CryptGetProvParam(prov, PP_CONTAINER, buf, &len, 0); }, 0x8009000Au},
        {"CryptHashData", [&] { return CryptHashData(hash, buf, 1, 0); }, 0x80090020u},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetLastError(0);
        EXPECT_FALSE(r.call());
        EXPECT_EQ(r.error, GetLastError());
    }
    CryptDestroyHash(hash);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(Loaded(shelltest::kRecorderName));

    RecorderLog::Fail("X_CPAcquireContext=80090016");
    log_.New();
    EXPECT_EQ(0x80090016u, Acquire("none", 0, &prov));
    EXPECT_EQ(0u, prov);
    const std::vector<std::string> lines = log_.New();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("unload", lines[2]);
    EXPECT_FALSE(Loaded(shelltest::kRecorderName));
    EXPECT_FALSE(Loaded(kKindelName));
}

// A library without one of the twins (here the last bound,
// X_CPGetHashParam) fails the acquire with TYPE_E_DLLFUNCTIONNOTFOUND and
// is unloaded again before any of its entry points ran.
TEST_F(KindelWine, ALibraryWithoutATwinIsRefusedAndUnloaded) {
    ASSERT_TRUE(key_.SetText("CSPName", BinDir() + shelltest::kPartialRecorderName));
    HCRYPTPROV prov = 0;
    EXPECT_EQ(static_cast<DWORD>(TYPE_E_DLLFUNCTIONNOTFOUND), Acquire("box", 0, &prov));
    EXPECT_EQ(0u, prov);
    EXPECT_EQ((std::vector<std::string>{"load " + Narrow(BinDir() + shelltest::kPartialRecorderName), "unload"}),
              log_.New());
    EXPECT_FALSE(Loaded(shelltest::kPartialRecorderName));
}

// "CSPName" must be a string that fits, naming the library by an absolute
// path. A recording provider of the file name sits in this program's folder
// (the current folder too), where a search would find it: a refused value
// loads nothing, so the log stays empty. The accepted forms load it.
TEST_F(KindelWine, OnlyAnAbsolutePathInAStringThatFitsIsLoaded) {
    const std::wstring bin = BinDir();
    ASSERT_TRUE(SetCurrentDirectoryW(bin.c_str()));
    const std::wstring absolute = bin + shelltest::kRecorderName;
    ASSERT_EQ(L':', absolute[1]);
    SetEnvironmentVariableW(L"SHELL_TEST_BIN", bin.c_str());
    SetEnvironmentVariableW(L"SHELL_TEST_DEEP", Padded(bin, 250).c_str());
    const std::string narrow255 = Narrow(Padded(absolute, 255));
    const std::string narrow256 = Narrow(Padded(absolute, 256));
    ASSERT_EQ(255u, narrow255.size());
    ASSERT_EQ(256u, narrow256.size());
    const std::string narrow = Narrow(absolute);
    const DWORD refused = static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    // Wide values are written with their terminator; narrow ones, as the
    // narrow call writes them, with exactly the bytes given.
    struct Row {
        const char* what;
        DWORD type;
        std::wstring wide;
        std::string narrow;
        DWORD error;  // 0: loaded
    } rows[] = {
        {"bare file name", REG_SZ, shelltest::kRecorderName, "", refused},
        {"relative path", REG_SZ, std::wstring(L".\\") + shelltest::kRecorderName, "", refused},
        {"rooted without a drive", REG_SZ, absolute.substr(2), "", refused},
        {"drive-relative", REG_SZ, absolute.substr(0, 2) + shelltest::kRecorderName, "", refused},
        {"empty", REG_SZ, L"", "", refused},
        {"REG_BINARY", REG_BINARY, absolute, "", refused},
        {"REG_MULTI_SZ", REG_MULTI_SZ, absolute + L'\0', "", refused},
        {"256 bytes, unterminated", REG_SZ, L"", narrow256, refused},
        {"longer than the buffer", REG_SZ, Padded(absolute, 300), "", refused},
        {"expands beyond the buffer", REG_EXPAND_SZ, std::wstring(L"%SHELL_TEST_DEEP%") + shelltest::kRecorderName,
         "", refused},
        {"absolute", REG_SZ, absolute, "", 0},
        {"255 characters, terminated", REG_SZ, L"", narrow255 + '\0', 0},
        {"unterminated, shorter than the buffer", REG_SZ, L"", narrow, 0},
        {"REG_EXPAND_SZ", REG_EXPAND_SZ, std::wstring(L"%SHELL_TEST_BIN%") + shelltest::kRecorderName, "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.narrow.empty()) {
            ASSERT_TRUE(key_.Set("CSPName", r.type, r.narrow.data(), static_cast<DWORD>(r.narrow.size())));
        } else {
            ASSERT_TRUE(key_.SetText("CSPName", r.wide, r.type));
        }
        log_.New();
        HCRYPTPROV prov = 0;
        EXPECT_EQ(r.error, Acquire(nullptr, CRYPT_VERIFYCONTEXT, &prov));
        if (r.error != 0) {
            EXPECT_EQ(std::vector<std::string>{}, log_.New()) << "nothing is loaded";
            EXPECT_FALSE(Loaded(shelltest::kRecorderName));
        } else {
            const std::vector<std::string> lines = log_.New();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(0u, lines[0].rfind("load ", 0));
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
        }
    }
    SetEnvironmentVariableW(L"SHELL_TEST_BIN", nullptr);
    SetEnvironmentVariableW(L"SHELL_TEST_DEEP", nullptr);
}

// The registry's answers: a provider key or a "CSPName" that is missing.
TEST_F(KindelWine, AMissingKeyOrValueIsABadProviderEntry) {
    key_.Remove("CSPName");
    HCRYPTPROV prov = 0;
    EXPECT_EQ(static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD), Acquire(nullptr, CRYPT_VERIFYCONTEXT, &prov));
    HMODULE kindel = LoadLibraryW((BinDir() + kKindelName).c_str());
    ASSERT_NE(nullptr, kindel);
    ShellEntryTable t = {};
    ASSERT_TRUE(ShellBindEntryPoints(kindel, "CP", &t));
    ShellVTableProvStruc vt = shelltest::VTable("Kindel Shell Test Provider (not registered)");
    SetLastError(0);
    EXPECT_FALSE(t.AcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT, &vt));
    EXPECT_EQ(static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD), GetLastError());
    EXPECT_EQ(std::vector<std::string>{}, log_.New());
    FreeLibrary(kindel);
}

// Deleting a key set frees the context and the library at once: TRUE,
// a null handle, nothing loaded afterwards.
TEST_F(KindelWine, DeletingAKeySetLeavesNothingHeld) {
    HCRYPTPROV prov = 1;
    EXPECT_EQ(0u, Acquire("box", CRYPT_DELETEKEYSET, &prov));
    EXPECT_EQ(0u, prov);
    EXPECT_EQ((std::vector<std::string>{"load " + Narrow(BinDir() + shelltest::kRecorderName),
                                        std::string("X_CPAcquireContext container=box flags=10 version=3 type=1 name=") +
                                            kTestName + " -> 0",
                                        "unload"}),
              log_.New());
    EXPECT_FALSE(Loaded(shelltest::kRecorderName));
    EXPECT_FALSE(Loaded(kKindelName));
    // Called directly, the same.
    HMODULE kindel = LoadLibraryW((BinDir() + kKindelName).c_str());
    ASSERT_NE(nullptr, kindel);
    ShellEntryTable t = {};
    ASSERT_TRUE(ShellBindEntryPoints(kindel, "CP", &t));
    ShellVTableProvStruc vt = shelltest::VTable(kTestName);
    prov = 1;
    EXPECT_TRUE(t.AcquireContext(&prov, "box", CRYPT_DELETEKEYSET, &vt));
    EXPECT_EQ(0u, prov);
    EXPECT_FALSE(Loaded(shelltest::kRecorderName));
    FreeLibrary(kindel);
}

// A thousand acquire/release cycles through advapi32: after each release
// both libraries are gone (every reference taken was given back), and
// the process holds no more handles at the end than after the first.
TEST_F(KindelWine, AThousandCyclesLeaveReferencesAndHandlesFlat) {
    SetEnvironmentVariableW(L"SHELL_RECORDER_LOG", nullptr);  // the log is not what is measured
    HCRYPTPROV prov = 0;
    ASSERT_EQ(0u, Acquire(nullptr, CRYPT_VERIFYCONTEXT, &prov));
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    const int before = HandleCount();
    const DWORD t0 = GetTickCount();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(0u, Acquire(nullptr, CRYPT_VERIFYCONTEXT, &prov)) << "cycle " << i;
        BYTE b[4];
        ASSERT_TRUE(CryptGenRandom(prov, sizeof b, b));
        ASSERT_TRUE(CryptReleaseContext(prov, 0)) << "cycle " << i;
        ASSERT_FALSE(Loaded(shelltest::kRecorderName)) << "cycle " << i;
        ASSERT_FALSE(Loaded(kKindelName)) << "cycle " << i;
    }
    const int after = HandleCount();
    printf("1000 cycles in %lu ms; handles %d -> %d\n", static_cast<unsigned long>(GetTickCount() - t0), before,
           after);
    EXPECT_LE(after, before);
}

// Called directly (advapi32 checks these itself): bad arguments, a
// released or forged handle, an inner release that fails, and Test().
TEST_F(KindelWine, DirectCallsCheckTheirArgumentsAndHandles) {
    HMODULE kindel = LoadLibraryW((BinDir() + kKindelName).c_str());
    ASSERT_NE(nullptr, kindel);
    ShellEntryTable t = {};
    ASSERT_TRUE(ShellBindEntryPoints(kindel, "CP", &t));
    auto test = reinterpret_cast<DWORD(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(kindel, "Test")));
    ASSERT_NE(nullptr, test);
    EXPECT_EQ(0u, test());

    HCRYPTPROV prov = 0;
    ShellVTableProvStruc vt = shelltest::VTable(kTestName);
    ShellVTableProvStruc unnamed = shelltest::VTable(nullptr);
    const std::string long_name(256, 'k');
    ShellVTableProvStruc too_long = shelltest::VTable(long_name.c_str());
    struct Row {
        const char* what;
        HCRYPTPROV* out;
        ShellVTableProvStruc* table;
    } bad[] = {
        {"null table", &prov, nullptr},
        {"null handle pointer", nullptr, &vt},
        {"null provider name", &prov, &unnamed},
        {"key name too long", &prov, &too_long},
    };
    for (const Row& r : bad) {
        SCOPED_TRACE(r.what);
        SetLastError(0);
        EXPECT_FALSE(t.AcquireContext(r.out, nullptr, CRYPT_VERIFYCONTEXT, r.table));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    EXPECT_EQ(std::vector<std::string>{}, log_.New());

    // Every entry point refuses a handle that is not a live context: a
    // forged one, then one released.
    const std::vector<shelltest::EntryCall> calls = shelltest::EntryCalls(kTestName);
    BYTE forged[256] = {};
    ASSERT_TRUE(t.AcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT, &vt));
    ASSERT_TRUE(t.ReleaseContext(prov, 0));
    for (HCRYPTPROV handle : {reinterpret_cast<HCRYPTPROV>(forged), prov}) {
        log_.New();
        for (const shelltest::EntryCall& c : calls) {
            if (std::string(c.entry) == "X_CPAcquireContext") {
                continue;
            }
            SCOPED_TRACE(c.entry);
            SetLastError(shelltest::kSentinelError);
            const std::string outcome = c.call(t, handle);
            EXPECT_EQ(0u, outcome.rfind("ret=0 err=80090001", 0)) << outcome;
        }
        EXPECT_EQ(std::vector<std::string>{}, log_.New());
    }

    // An inner release that fails keeps the context and the library.
    ASSERT_TRUE(t.AcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT, &vt));
    RecorderLog::Fail("X_CPReleaseContext=80090009");
    EXPECT_FALSE(t.ReleaseContext(prov, 1));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    RecorderLog::Fail("");
    BYTE b[4];
    EXPECT_TRUE(t.GenRandom(prov, sizeof b, b));
    EXPECT_TRUE(Loaded(shelltest::kRecorderName));
    EXPECT_TRUE(t.ReleaseContext(prov, 0));
    EXPECT_FALSE(Loaded(shelltest::kRecorderName));
    FreeLibrary(kindel);
}

// A provider table below version 3 (only a direct caller can pass one):
// the message, no registry or library touched, NTE_PROVIDER_DLL_FAIL;
// with CRYPT_SILENT no window at all.
TEST_F(KindelWine, AnOldProviderTableShowsTheMessageUnlessSilent) {
    HMODULE kindel = LoadLibraryW((BinDir() + kKindelName).c_str());
    ASSERT_NE(nullptr, kindel);
    ShellEntryTable t = {};
    ASSERT_TRUE(ShellBindEntryPoints(kindel, "CP", &t));
    ShellVTableProvStruc vt = shelltest::VTable(kTestName, 2);
    HCRYPTPROV prov = 0;
    std::wstring text, title;
    int dark = -1;
    HWND box = nullptr;
    uirobot::Robot robot;
    robot.WaitDialog(kMessageBoxText, &box).WaitMs(50).Do("read and close", [&] {
        text = uirobot::ControlText(box, kMessageBoxText);
        title = uirobot::WindowTextOf(box);
        uishot::Image img;
        if (uishot::Capture(box, &img)) {
            uishot::SaveBmp(img, uishot::ScreenshotFolder() + L"kindel_version_message.bmp");
            // The text is drawn: dark pixels in its control, in window
            // coordinates.
            RECT r = uirobot::ControlRect(box, kMessageBoxText);
            POINT origin = {0, 0};
            RECT window = {};
            ClientToScreen(box, &origin);
            GetWindowRect(box, &window);
            OffsetRect(&r, origin.x - window.left, origin.y - window.top);
            dark = uishot::DarkPixels(img, r);
        }
        uirobot::PressButton(box, IDOK);
    });
    EXPECT_EQ(static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL),
              robot.Run([&] { return t.AcquireContext(&prov, nullptr, 0, &vt) ? 0u : GetLastError(); }, 20000));
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(L"pVTable->Version must be at least 3", text);
    EXPECT_GT(dark, 0);
    EXPECT_EQ(L"Error", title) << "the system's caption for none";

    uirobot::Robot quiet;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL),
              quiet.Run([&] { return t.AcquireContext(&prov, nullptr, CRYPT_SILENT, &vt) ? 0u : GetLastError(); },
                        3000));
    EXPECT_LT(GetTickCount64() - start, 1000u);
    EXPECT_EQ(nullptr, uirobot::FindThreadDialog(kMessageBoxText));
    EXPECT_EQ(0u, prov);
    EXPECT_EQ(std::vector<std::string>{}, log_.New());
    FreeLibrary(kindel);
}

// ---- The real road: the II provider behind Kindel ----

X509* LoadCert(const std::vector<BYTE>& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::vector<BYTE> ReadFileBytes(const std::string& path) {
    std::vector<BYTE> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    BYTE buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    fclose(f);
    return out;
}

// The fixture with the unit "Units" on a token of its own, the others
// unplugged for the test; everything put back after.
class FixtureToken {
public:
    bool Set(const std::string& fixture) {
        csptest::UnplugTokens(&unplugged_);
        token_ = atoi(Ctl("add C").c_str());
        return token_ > 0 && Ctl("unplug " + std::to_string(token_)) == "ok" &&
               Ctl("load " + std::to_string(token_) + " " + fixture) == "ok" &&
               Ctl("plug " + std::to_string(token_)) == "ok";
    }
    ~FixtureToken() {
        if (token_ > 0) {
            Ctl("unplug " + std::to_string(token_));
        }
        for (int s : unplugged_) {
            Ctl("plug " + std::to_string(s));
        }
    }

private:
    int token_ = 0;
    std::vector<int> unplugged_;
};

// The II provider's registration in this build's view, as text: its image
// path and its "CSPName" ("-" when missing).
std::string RegistrationOf(const char* name) {
    const std::string path = std::string("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") + name;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | kView, &key) != ERROR_SUCCESS) {
        return "no key";
    }
    std::string out;
    for (const char* value : {"Image Path", "CSPName"}) {
        char data[1024] = {};
        DWORD size = sizeof data - 1;
        const bool found = RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) ==
                           ERROR_SUCCESS;
        out += std::string(value) + "=" + (found ? data : "-") + ";";
    }
    RegCloseKey(key);
    return out;
}

// The II provider's exact name registered to Kindel in this build's view,
// "CSPName" its test flavour by absolute path: a SHA-1 signature and a
// PKCS#7 message made on the virtual token verify in OpenSSL against the
// token's certificate and the test CA.
void SignBehindKindel(const std::string& fixture, const std::string& ca_path) {
    ProviderKey key(VANTREL_PROV_NAME, kView);
    ASSERT_TRUE(key.Register(BinDir() + kKindelName));
    const std::wstring inner = BinDir() + kIIShimName;
    ASSERT_TRUE(key.SetText("CSPName", inner));
    FixtureToken token;
    ASSERT_TRUE(token.Set(fixture));

    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0)) << std::hex
                                                                                             << GetLastError();
    EXPECT_TRUE(Loaded(kKindelName));
    EXPECT_TRUE(Loaded(kIIShimName));
    EXPECT_TRUE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0))
        << std::hex << GetLastError();
    HCRYPTKEY user = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &user)) << std::hex << GetLastError();
    BYTE cert_der[4096];
    DWORD cert_len = sizeof cert_der;
    ASSERT_TRUE(CryptGetKeyParam(user, KP_CERTIFICATE, cert_der, &cert_len, 0)) << std::hex << GetLastError();
    CryptDestroyKey(user);
    X509* cert = LoadCert(std::vector<BYTE>(cert_der, cert_der + cert_len));
    ASSERT_NE(nullptr, cert);
    std::string ca_file = "Z:" + ca_path;
    std::replace(ca_file.begin(), ca_file.end(), '/', '\\');
    X509* ca = LoadCert(ReadFileBytes(ca_file));
    ASSERT_NE(nullptr, ca);
    EXPECT_EQ(1, X509_verify(cert, X509_get0_pubkey(ca)));

    static const BYTE kData[] = "Payment order 7: 15.00, signed through the provider shell.";
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, kData, sizeof kData - 1, 0));
    BYTE sig[512];
    DWORD sig_len = sizeof sig;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &sig_len)) << std::hex << GetLastError();
    CryptDestroyHash(hash);
    std::reverse(sig, sig + sig_len);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EXPECT_EQ(1, EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(cert)));
    EXPECT_EQ(1, EVP_DigestVerify(md, sig, sig_len, kData, sizeof kData - 1)) << "the signature verifies";
    EVP_MD_CTX_free(md);

    // A PKCS#7 message: crypt32 acquires the key by the provider's name
    // again, through Kindel.
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert_der, cert_len);
    ASSERT_NE(nullptr, ctx);
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<LPWSTR>(L"VT-RSA");
    info.pwszProvName = const_cast<LPWSTR>(L"" VANTREL_PROV_NAME);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CRYPT_SIGN_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = ctx;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_OIWSEC_sha1);
    para.cMsgCert = 1;
    para.rgpMsgCert = &ctx;
    const BYTE* parts[1] = {kData};
    DWORD part_len[1] = {sizeof kData - 1};
    std::vector<BYTE> msg(8192);
    DWORD msg_len = static_cast<DWORD>(msg.size());
    EXPECT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, part_len, msg.data(), &msg_len)) << std::hex
                                                                                          << GetLastError();
    msg.resize(msg_len);
    CertFreeCertificateContext(ctx);
    const unsigned char* p = msg.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    EXPECT_NE(nullptr, cms);
    EXPECT_EQ(1, cms != nullptr ? CMS_verify(cms, nullptr, store, nullptr, nullptr, 0) : 0) << "OpenSSL's CMS check";
    CMS_ContentInfo_free(cms);
    X509_STORE_free(store);
    X509_free(ca);
    X509_free(cert);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

// Signing behind Kindel as above; afterwards the runner's registration of the
// name is back, whatever happened in between (a failed assertion included).
TEST(KindelRealPath, TheIIProviderSignsBehindKindel) {
    NEED_SERVER();
    const std::string fixture = csptest::Env("VTOKEN_FIXTURE_UNITS");
    const std::string ca_path = csptest::Env("VTOKEN_FIXTURE_UNITS_CA");
    if (fixture.empty() || ca_path.empty()) {
        GTEST_SKIP() << "the run names no fixture with the unit Units";
    }
    const std::string before = RegistrationOf(VANTREL_PROV_NAME);
    SignBehindKindel(fixture, ca_path);
    EXPECT_EQ(before, RegistrationOf(VANTREL_PROV_NAME));
    printf("registration kept: %s\n", before.c_str());
}

}  // namespace
