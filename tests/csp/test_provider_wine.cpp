// The II provider as CryptoAPI programs meet it: registered under its name
// in this bitness's registry view with the test flavour as its image, it is
// reached only through advapi32 and crypt32 (acquire by name, provider
// parameters over two tokens, the certificate store back to the container,
// random numbers, token removal, release); the library's own exports are
// checked for the X_ aliases and for the acquire and handle checks that
// advapi32 cannot reach (garbage, stale and foreign handles at every
// entry).
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ii/csp/csp_entry.h"
#include "ii/csp/vantrel_lib.h"
#include "ii/slot/slot_api.h"
#include "tests/csp/csp_test_util.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using csptest::BinDir;
using csptest::RegisterProvider;
constexpr const char* kShim = csptest::kShimName;

class ProviderWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(RegisterProvider()); }
};

// The algorithm records as callers must see them, written out byte by byte.
struct GoldenAlg {
    ALG_ID alg;
    DWORD bits, min_bits, max_bits;
    DWORD short_name_len;  // PP_ENUMALGS: the SM2 rows store 8
    const char* name;
};
const GoldenAlg kGolden[] = {
    {0x2400, 1024, 1024, 2048, 9, "RSA_SIGN"}, {0xA400, 1024, 1024, 2048, 9, "RSA_KEYX"},
    {0x8003, 128, 128, 128, 4, "MD5"},         {0x8004, 160, 160, 160, 6, "SHA-1"},
    {0x8008, 288, 288, 288, 12, "SSL3 SHAMD5"}, {0x6603, 168, 168, 168, 5, "3DES"},
    {0x6601, 56, 56, 56, 4, "DES"},            {0x6621, 128, 128, 128, 6, "SSF33"},
    {0x6651, 128, 128, 128, 12, "SSF33 alias"}, {0x800C, 256, 256, 256, 8, "SHA-256"},
    {0x800D, 384, 384, 384, 8, "SHA-384"},     {0x800E, 512, 512, 512, 8, "SHA-512"},
    {0x3E00, 256, 256, 256, 8, "SM2_SIGN"},    {0xBE00, 256, 256, 256, 8, "SM2_KEYX"},
};

void PutU32(std::vector<uint8_t>* v, size_t at, uint32_t x) { memcpy(v->data() + at, &x, 4); }

std::vector<uint8_t> GoldenShort(const GoldenAlg& g) {
    std::vector<uint8_t> v(32, 0);
    PutU32(&v, 0, g.alg);
    PutU32(&v, 4, g.bits);
    PutU32(&v, 8, g.short_name_len);
    memcpy(v.data() + 12, g.name, strlen(g.name));
    return v;
}

std::vector<uint8_t> GoldenEx(const GoldenAlg& g) {
    std::vector<uint8_t> v(88, 0);
    uint32_t len = static_cast<uint32_t>(strlen(g.name)) + 1;
    PutU32(&v, 0, g.alg);
    PutU32(&v, 4, g.bits);
    PutU32(&v, 8, g.min_bits);
    PutU32(&v, 12, g.max_bits);
    PutU32(&v, 16, 0);
    PutU32(&v, 20, len);
    memcpy(v.data() + 24, g.name, len - 1);
    PutU32(&v, 44, len);
    memcpy(v.data() + 48, g.name, len - 1);
    return v;
}

DWORD GetDword(HCRYPTPROV prov, DWORD param) {
    DWORD value = 0xDEADBEEF, len = sizeof value;
    EXPECT_TRUE(CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(&value), &len, 0)) << param;
    EXPECT_EQ(len, sizeof value);
    return value;
}

// Walks one algorithm enumeration to its end, comparing with the golden
// records; then CRYPT_FIRST restarts it.
void CheckEnumeration(HCRYPTPROV prov, DWORD param, size_t record) {
    for (size_t i = 0; i < sizeof kGolden / sizeof kGolden[0]; ++i) {
        std::vector<uint8_t> want = param == PP_ENUMALGS ? GoldenShort(kGolden[i]) : GoldenEx(kGolden[i]);
        std::vector<uint8_t> got(record + 8, 0xCC);
        DWORD len = static_cast<DWORD>(got.size());
        ASSERT_TRUE(CryptGetProvParam(prov, param, got.data(), &len, i == 0 ? CRYPT_FIRST : 0)) << i;
        ASSERT_EQ(len, record);
        got.resize(len);
        EXPECT_EQ(got, want) << "row " << i << " " << kGolden[i].name;
    }
    std::vector<uint8_t> got(record);
    DWORD len = static_cast<DWORD>(got.size());
    EXPECT_FALSE(CryptGetProvParam(prov, param, got.data(), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    // A size query and a short buffer neither fail the walk nor advance it.
    len = 0;
    ASSERT_TRUE(CryptGetProvParam(prov, param, nullptr, &len, CRYPT_FIRST));
    EXPECT_EQ(len, record);
    len = static_cast<DWORD>(record - 1);
    EXPECT_FALSE(CryptGetProvParam(prov, param, got.data(), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(len, record);
    len = static_cast<DWORD>(got.size());
    ASSERT_TRUE(CryptGetProvParam(prov, param, got.data(), &len, 0));
    EXPECT_EQ(got, param == PP_ENUMALGS ? GoldenShort(kGolden[0]) : GoldenEx(kGolden[0]));
}

// Whether the run's token server has an II token plugged in (decoys are
// not tokens).
bool TokenPlugged() {
    if (!HaveServer()) return false;
    std::istringstream in(Ctl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int slot = 0;
        char serial[32], ids[32], ver[16], state[16];
        if (sscanf(line.c_str(), "%d %31s %31s %15s %15s", &slot, serial, ids, ver, state) == 5 &&
            strncmp(ids, "a5a5:", 5) == 0 && strcmp(state, "plugged") == 0) {
            return true;
        }
    }
    return false;
}

TEST_F(ProviderWine, VerificationContextByNameAnswersParametersAndRandom) {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << GetLastError();

    char name[128] = {};
    DWORD len = 0;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_NAME, nullptr, &len, 0));
    EXPECT_EQ(len, sizeof VANTREL_PROV_NAME);
    len = 4;
    EXPECT_FALSE(CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(len, sizeof VANTREL_PROV_NAME);
    len = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0));
    EXPECT_STREQ(name, VANTREL_PROV_NAME);
    len = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0));
    EXPECT_EQ(len, 1u);
    EXPECT_STREQ(name, "");

    struct {
        DWORD param, value;
    } const dwords[] = {
        {PP_VERSION, 514},         {PP_IMPTYPE, 11},         {PP_PROVTYPE, 1}, {PP_KEYSTORAGE, 1},
        {PP_KEYSET_TYPE, 0},       {PP_SIG_KEYSIZE_INC, 1024}, {PP_KEYX_KEYSIZE_INC, 1024}, {PP_KEYSPEC, 3},
    };
    for (const auto& d : dwords) {
        EXPECT_EQ(GetDword(prov, d.param), d.value) << d.param;
    }
    const DWORD refused_params[] = {PP_KEYSET_SEC_DESCR, 9999};
    for (DWORD refused : refused_params) {
        len = sizeof name;
        EXPECT_FALSE(CryptGetProvParam(prov, refused, reinterpret_cast<BYTE*>(name), &len, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE)) << refused;
    }
    len = sizeof name;
    EXPECT_FALSE(CryptGetProvParam(prov, PP_VERSION, reinterpret_cast<BYTE*>(name), &len, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(CryptGetProvParam(prov, PP_VERSION, reinterpret_cast<BYTE*>(name), &len, 8));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));

    CheckEnumeration(prov, PP_ENUMALGS, sizeof(PROV_ENUMALGS));
    CheckEnumeration(prov, PP_ENUMALGS_EX, sizeof(PROV_ENUMALGS_EX));

    // Random numbers are the token's (a context without one has none): two
    // draws differ, and a token serves at most 300 bytes a call.
    uint8_t a[48] = {}, b[48] = {};
    std::vector<uint8_t> big(1000);
    if (!TokenPlugged()) {
        EXPECT_FALSE(CryptGenRandom(prov, sizeof a, a));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL));
    } else {
        ASSERT_TRUE(CryptGenRandom(prov, sizeof a, a));
        ASSERT_TRUE(CryptGenRandom(prov, sizeof b, b));
        EXPECT_NE(memcmp(a, b, sizeof a), 0);
        EXPECT_FALSE(CryptGenRandom(prov, 1000, big.data()));
        EXPECT_TRUE(CryptGenRandom(prov, 300, big.data()));
    }

    // Hashes work in a verification context; signing needs a container.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    EXPECT_TRUE(CryptHashData(hash, a, sizeof a, 0));
    DWORD sig_len = 0;
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &sig_len));
    EXPECT_TRUE(CryptDestroyHash(hash));

    EXPECT_TRUE(CryptReleaseContext(prov, 0)) << GetLastError();
}

const char* const kEntries[] = {
    "CPAcquireContext", "CPReleaseContext", "CPGenKey",       "CPDeriveKey",       "CPDestroyKey",
    "CPSetKeyParam",    "CPGetKeyParam",    "CPSetProvParam", "CPGetProvParam",    "CPSetHashParam",
    "CPGetHashParam",   "CPExportKey",      "CPImportKey",    "CPEncrypt",         "CPDecrypt",
    "CPCreateHash",     "CPHashData",       "CPHashSessionKey", "CPSignHash",      "CPDestroyHash",
    "CPVerifySignature", "CPGenRandom",     "CPGetUserKey",
};

template <typename F>
F Entry(HMODULE lib, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

TEST_F(ProviderWine, LibraryExportsEachEntryAndItsAliasAtOneAddress) {
    HMODULE lib = LoadLibraryA((BinDir() + kShim).c_str());
    ASSERT_NE(lib, nullptr);
    for (const char* name : kEntries) {
        FARPROC f = GetProcAddress(lib, name);
        EXPECT_NE(f, nullptr) << name;
        EXPECT_EQ(GetProcAddress(lib, ("X_" + std::string(name)).c_str()), f) << name;
    }
    EXPECT_EQ(GetProcAddress(lib, "CPDuplicateHash"), nullptr);

    using Acquire = BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, DWORD, CspVTableProvStruc*);
    using Release = BOOL(WINAPI*)(HCRYPTPROV, DWORD);
    using GetParam = BOOL(WINAPI*)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD);
    auto acquire = Entry<Acquire>(lib, "X_CPAcquireContext");
    auto release = Entry<Release>(lib, "X_CPReleaseContext");
    auto get = Entry<GetParam>(lib, "X_CPGetProvParam");
    ASSERT_TRUE(acquire && release && get);

    char right[] = VANTREL_PROV_NAME;
    char upper[] = "HALVORING PELLTOR CSP V1 FOR QEV";
    struct {
        DWORD version;
        char* name;
        bool ok;
    } const tables[] = {{3, right, true}, {2, right, false}, {3, upper, false}, {3, nullptr, false}};
    for (const auto& t : tables) {
        CspVTableProvStruc vt = {};
        vt.Version = t.version;
        vt.dwProvType = PROV_RSA_FULL;
        vt.pszProvName = t.name;
        HCRYPTPROV h = 0;
        BOOL got = acquire(&h, nullptr, CRYPT_VERIFYCONTEXT, &vt);
        EXPECT_EQ(got != FALSE, t.ok) << t.version << " " << (t.name ? t.name : "(null)");
        if (!got) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            continue;
        }
        EXPECT_LE(h >> 24, 12u);  // the first present token, or the no-token entry
        HCRYPTPROV other = 0;
        EXPECT_FALSE(acquire(&other, "any", 0, &vt));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
        EXPECT_FALSE(acquire(&other, nullptr, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, &vt));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
        EXPECT_FALSE(acquire(&other, nullptr, 0x100, &vt));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
        EXPECT_FALSE(acquire(&other, std::string(64, 'c').c_str(), CRYPT_VERIFYCONTEXT, &vt));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        DWORD v = 0, len = sizeof v;
        // Values that are not handles of ours: another entry, high bits set.
        HCRYPTPROV foreign[] = {h + 0x01000000, h ^ 0x0FF000000,
#ifdef _WIN64
                                static_cast<HCRYPTPROV>(h | 0x100000000ull),
#endif
                                0};
        for (HCRYPTPROV f : foreign) {
            EXPECT_FALSE(get(f, PP_VERSION, reinterpret_cast<BYTE*>(&v), &len, 0));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
        }
        EXPECT_FALSE(get(h, PP_VERSION, reinterpret_cast<BYTE*>(&v), nullptr, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(release(h, 1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
        EXPECT_TRUE(release(h, 0));
        EXPECT_FALSE(release(h, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
        EXPECT_FALSE(get(h, PP_VERSION, reinterpret_cast<BYTE*>(&v), &len, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
    }
    FreeLibrary(lib);
}

// ---- two tokens ----------------------------------------------------------

using csptest::Env;

// The tokens of one test: the run's plugged tokens are unplugged, the
// fixtures given go on tokens of their own; everything is put back after.
class Tokens {
public:
    // Tokens the server added for these tests, used again by later tests.
    static std::vector<int>& Pool() {
        static std::vector<int> pool;
        return pool;
    }
    // The next pooled token that this test does not use yet, with the
    // fixture loaded; 0 when none can be had.
    int Take(const std::string& fixture) {
        size_t i = ids_.size();
        if (i == Pool().size()) {
            int id = atoi(Ctl("add C").c_str());
            if (id <= 0) return 0;
            Pool().push_back(id);
        }
        int id = Pool()[i];
        ids_.push_back(id);
        if (Ctl("unplug " + std::to_string(id)) != "ok" || Ctl("load " + std::to_string(id) + " " + fixture) != "ok") {
            return 0;
        }
        return id;
    }
    bool Set(const std::vector<std::string>& fixtures) {
        csptest::UnplugTokens(&unplugged_);
        for (const std::string& f : fixtures) {
            int id = Take(f);
            if (id <= 0 || Ctl("plug " + std::to_string(id)) != "ok") return false;
        }
        return true;
    }
    int Id(size_t i) const { return ids_[i]; }
    ~Tokens() {
        for (int id : ids_) Ctl("unplug " + std::to_string(id));
        for (int s : unplugged_) Ctl("plug " + std::to_string(s));
    }

private:
    std::vector<int> ids_;
    std::vector<int> unplugged_;
};

// Waits (a bounded time) until no earlier test's copy of the library is
// still mapped: advapi32 frees it after the last release, and it goes once
// its threads have ended. A test then starts from a fresh load.
void WaitUnloaded() {
    for (int i = 0; i < 250 && GetModuleHandleA(kShim) != nullptr; ++i) Sleep(20);
    EXPECT_EQ(GetModuleHandleA(kShim), nullptr) << "the library stayed loaded";
}

// The two personalised fixtures of the run (containers VT-* and VT2-*).
#define NEED_TWO_FIXTURES()                                                        \
    NEED_SERVER();                                                                 \
    WaitUnloaded();                                                                \
    if (Env("VTOKEN_FIXTURE_UNITS").empty() || Env("VTOKEN_FIXTURE_SECOND").empty()) { \
        GTEST_SKIP() << "the run names no two fixtures";                           \
    }

// An acquire by name through advapi32; a token just plugged may take the
// device thread a moment to see, so this retries for a few seconds.
HCRYPTPROV AcquireSoon(const char* container, DWORD flags = 0) {
    HCRYPTPROV prov = 0;
    for (int i = 0; i < 60; ++i) {
        if (CryptAcquireContextA(&prov, container, VANTREL_PROV_NAME, PROV_RSA_FULL, flags)) {
            return prov;
        }
        Sleep(50);
    }
    ADD_FAILURE() << "acquire " << (container ? container : "(null)") << ": " << std::hex << GetLastError();
    return 0;
}

std::string GetText(HCRYPTPROV prov, DWORD param) {
    char text[300] = {};
    DWORD len = sizeof text;
    EXPECT_TRUE(CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(text), &len, 0)) << param;
    EXPECT_EQ(len, strlen(text) + 1) << param;
    return text;
}

// Every container name through PP_ENUMCONTAINERS, from CRYPT_FIRST on.
std::vector<std::string> EnumContainers(HCRYPTPROV prov) {
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
        char name[65] = {};
        DWORD len = sizeof name;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len,
                               i == 0 ? CRYPT_FIRST : CRYPT_NEXT)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        EXPECT_EQ(len, 65u);
        names.push_back(name);
    }
    return names;
}

// Card log lines of token id after the line `marker`.
std::vector<std::string> CardLogSince(const std::string& marker, int id) {
    std::istringstream in(Ctl("log 60"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    auto it = std::find(lines.begin(), lines.end(), marker);
    EXPECT_TRUE(it != lines.end()) << "log marker not found";
    std::vector<std::string> out;
    const std::string tag = " slot=" + std::to_string(id) + " ";
    for (auto i = it == lines.end() ? lines.begin() : it + 1; i != lines.end(); ++i) {
        if (i->find(tag) != std::string::npos) out.push_back(*i);
    }
    return out;
}

std::string LastLogLine() {
    std::string last = Ctl("log 1");
    while (!last.empty() && last.back() == '\n') last.pop_back();
    return last;
}

size_t CountVerify(const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const std::string& l : lines) {
        size_t at = l.find("apdu=");
        if (at != std::string::npos && l.compare(at + 7, 6, " 82 00") == 0) ++n;
    }
    return n;
}

// The certificate store of a context: its one certificate carries the
// key-provider property that leads back to the same container and pair.
void CheckCertStore(HCRYPTPROV prov, const wchar_t* container, DWORD spec) {
    DWORD len = 0;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_USER_CERTSTORE, nullptr, &len, 0));
    EXPECT_EQ(len, sizeof(HCERTSTORE));
    HCERTSTORE store = nullptr;
    len = sizeof(HCERTSTORE) - 1;
    EXPECT_FALSE(CryptGetProvParam(prov, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(len, sizeof(HCERTSTORE));
    len = sizeof store;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &len, 0))
        << std::hex << GetLastError();
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(cert, nullptr);
    DWORD info_len = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &info_len));
    std::vector<uint8_t> buf(info_len);
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &info_len));
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    EXPECT_STREQ(info->pwszContainerName, container);
    EXPECT_STREQ(info->pwszProvName, L"" VANTREL_PROV_NAME);
    EXPECT_EQ(info->dwProvType, static_cast<DWORD>(PROV_RSA_FULL));
    EXPECT_EQ(info->dwFlags, 0u);
    EXPECT_EQ(info->dwKeySpec, spec);
    // crypt32 goes back through the property to the provider.
    HCRYPTPROV back = 0;
    DWORD back_spec = 0;
    BOOL must_free = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &back, &back_spec, &must_free))
        << std::hex << GetLastError();
    EXPECT_EQ(back_spec, spec);
    char want[65] = {};
    WideCharToMultiByte(CP_ACP, 0, container, -1, want, sizeof want, nullptr, nullptr);
    EXPECT_EQ(GetText(back, PP_CONTAINER), want);
    if (must_free) CryptReleaseContext(back, 0);
    EXPECT_EQ(CertEnumCertificatesInStore(store, cert), nullptr);  // frees cert
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_F(ProviderWine, ParametersOverTwoTokens) {
    NEED_TWO_FIXTURES();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({Env("VTOKEN_FIXTURE_UNITS"), Env("VTOKEN_FIXTURE_SECOND")}));
    HCRYPTPROV a = AcquireSoon("VT-RSA");
    ASSERT_NE(a, 0u);
    HCRYPTPROV b = AcquireSoon("VT2-SM2");
    ASSERT_NE(b, 0u);
    HCRYPTPROV v = AcquireSoon(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(v, 0u);

    // Names: the provider's as the caller's table carried it, the
    // container's as resolved ("-SIG" and "-EXC" cut away).
    EXPECT_EQ(GetText(a, PP_NAME), VANTREL_PROV_NAME);
    EXPECT_EQ(GetText(a, PP_CONTAINER), "VT-RSA");
    EXPECT_EQ(GetText(a, PP_UNIQUE_CONTAINER), "VT-RSA");
    EXPECT_EQ(GetText(b, PP_CONTAINER), "VT2-SM2");
    HCRYPTPROV cut = AcquireSoon("VT2-RSA-SIG");
    EXPECT_EQ(GetText(cut, PP_CONTAINER), "VT2-RSA");
    CryptReleaseContext(cut, 0);
    DWORD len = 0;
    ASSERT_TRUE(CryptGetProvParam(a, PP_CONTAINER, nullptr, &len, 0));
    EXPECT_EQ(len, 7u);
    char text[8];
    len = 6;
    EXPECT_FALSE(CryptGetProvParam(a, PP_CONTAINER, reinterpret_cast<BYTE*>(text), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(len, 7u);
    len = 7;
    EXPECT_TRUE(CryptGetProvParam(a, PP_CONTAINER, reinterpret_cast<BYTE*>(text), &len, 0));

    // The DWORD rows: value, size query, one byte short.
    struct {
        DWORD param, value;
    } const dwords[] = {
        {PP_IMPTYPE, 11},        {PP_VERSION, 514},         {PP_PROVTYPE, 1}, {PP_KEYSTORAGE, 1},
        {PP_KEYSET_TYPE, 0},     {PP_SIG_KEYSIZE_INC, 1024}, {PP_KEYX_KEYSIZE_INC, 1024}, {PP_KEYSPEC, 3},
    };
    for (const auto& d : dwords) {
        EXPECT_EQ(GetDword(b, d.param), d.value) << d.param;
        len = 0;
        EXPECT_TRUE(CryptGetProvParam(b, d.param, nullptr, &len, 0));
        EXPECT_EQ(len, 4u);
        DWORD value = 0;
        len = 3;
        EXPECT_FALSE(CryptGetProvParam(b, d.param, reinterpret_cast<BYTE*>(&value), &len, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA)) << d.param;
        EXPECT_EQ(len, 4u);
    }
    len = 0xFFFFFFFFu;
    EXPECT_FALSE(CryptGetProvParam(a, PP_VERSION, reinterpret_cast<BYTE*>(text), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CheckEnumeration(b, PP_ENUMALGS, sizeof(PROV_ENUMALGS));
    CheckEnumeration(b, PP_ENUMALGS_EX, sizeof(PROV_ENUMALGS_EX));

    // Containers over both tokens, in slot order, then no more; a short
    // buffer answers 65 and does not move on.
    std::vector<std::string> names = EnumContainers(v);
    const std::vector<std::string> first = {"VT-RSA", "VT-SM2", "VT2-RSA", "VT2-SM2"};
    const std::vector<std::string> second = {"VT2-RSA", "VT2-SM2", "VT-RSA", "VT-SM2"};
    EXPECT_TRUE(names == first || names == second) << names.size();
    char name[65];
    len = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(a, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_FIRST));
    std::string one = name;
    len = 3;
    EXPECT_FALSE(CryptGetProvParam(a, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(len, 65u);
    len = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(a, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, 0));
    EXPECT_EQ(names.size() > 1 ? names[1] : "", name) << "after " << one;

    // The certificate store leads back to the container: the exchange
    // certificate where there is one, else the signature certificate.
    CheckCertStore(a, L"VT-RSA", AT_KEYEXCHANGE);
    CheckCertStore(b, L"VT2-SM2", AT_SIGNATURE);
    HCERTSTORE store = nullptr;
    len = sizeof store;
    EXPECT_FALSE(CryptGetProvParam(v, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NOT_FOUND));

    // PINs: one VERIFY on the card for a good one; nothing at all for one
    // that cannot be right.
    std::string marker = LastLogLine();
    EXPECT_TRUE(CryptSetProvParam(a, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0))
        << std::hex << GetLastError();
    EXPECT_EQ(CountVerify(CardLogSince(marker, tokens.Id(0))), 1u);
    marker = LastLogLine();
    const char bad_pins[][32] = {"12345", "", "123456789012345678901"};
    for (const char* pin : bad_pins) {
        EXPECT_FALSE(CryptSetProvParam(a, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA)) << pin;
    }
    char unterminated[40];
    memset(unterminated, '7', sizeof unterminated);
    EXPECT_FALSE(CryptSetProvParam(a, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(unterminated), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(CountVerify(CardLogSince(marker, tokens.Id(0))), 0u);
    // The other settable rows.
    struct {
        DWORD param;
        const BYTE* data;
        DWORD flags;
        DWORD code;
    } const sets[] = {
        {PP_USE_HARDWARE_RNG, nullptr, 0, static_cast<DWORD>(NTE_FAIL)},
        {PP_USE_HARDWARE_RNG, nullptr, 2, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {PP_USE_HARDWARE_RNG, reinterpret_cast<const BYTE*>(text), 0, ERROR_INVALID_PARAMETER},
        {PP_KEYSET_SEC_DESCR, reinterpret_cast<const BYTE*>(text), 0, static_cast<DWORD>(NTE_FAIL)},
        {9999, reinterpret_cast<const BYTE*>(text), 0, static_cast<DWORD>(NTE_BAD_TYPE)},
        {PP_SIGNATURE_PIN, nullptr, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& r : sets) {
        EXPECT_FALSE(CryptSetProvParam(a, r.param, r.data, r.flags)) << r.param;
        EXPECT_EQ(GetLastError(), r.code) << r.param << " flags " << r.flags;
    }

    EXPECT_TRUE(CryptReleaseContext(v, 0));
    EXPECT_TRUE(CryptReleaseContext(b, 0));
    EXPECT_TRUE(CryptReleaseContext(a, 0));
}

// Waits up to ms for call to fail with code; true when it did.
bool FailsWithin(DWORD ms, DWORD code, const std::function<BOOL()>& call) {
    DWORD start = GetTickCount();
    for (;;) {
        if (!call() && GetLastError() == code) return true;
        if (GetTickCount() - start > ms) return false;
        Sleep(20);
    }
}

TEST_F(ProviderWine, APulledTokenTakesItsHandlesWithIt) {
    NEED_TWO_FIXTURES();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({Env("VTOKEN_FIXTURE_UNITS"), Env("VTOKEN_FIXTURE_SECOND")}));
    HCRYPTPROV a = AcquireSoon("VT-RSA");
    HCRYPTPROV b = AcquireSoon("VT2-RSA");
    ASSERT_TRUE(a != 0 && b != 0);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(a, CALG_SHA1, 0, 0, &hash));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(a, AT_SIGNATURE, &key));
    DWORD value, len = sizeof value;
    auto version = [&](HCRYPTPROV p) {
        len = sizeof value;
        return CryptGetProvParam(p, PP_VERSION, reinterpret_cast<BYTE*>(&value), &len, 0);
    };
    ASSERT_TRUE(version(a));

    ASSERT_EQ(Ctl("unplug " + std::to_string(tokens.Id(0))), "ok");
    DWORD start = GetTickCount();
    EXPECT_TRUE(FailsWithin(1000, static_cast<DWORD>(NTE_BAD_UID), [&] { return version(a); }));
    printf("note: context gone %lu ms after the unplug\n", static_cast<unsigned long>(GetTickCount() - start));
    // The context is checked first, so its key and hash answer for it.
    BYTE data[4] = {1, 2, 3, 4};
    EXPECT_FALSE(CryptHashData(hash, data, sizeof data, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
    ALG_ID alg = 0;
    len = sizeof alg;
    EXPECT_FALSE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
    // advapi32 gives its wrappers up whatever we answer.
    CryptDestroyHash(hash);
    CryptDestroyKey(key);
    EXPECT_FALSE(CryptReleaseContext(a, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
    // The other token's context keeps working.
    EXPECT_TRUE(version(b)) << std::hex << GetLastError();
    BYTE random[16] = {};
    EXPECT_TRUE(CryptGenRandom(b, sizeof random, random));

    // Back in, the token is opened afresh; the old handles stay dead.
    ASSERT_EQ(Ctl("plug " + std::to_string(tokens.Id(0))), "ok");
    HCRYPTPROV again = AcquireSoon("VT-RSA");
    ASSERT_NE(again, 0u);
    EXPECT_TRUE(version(again));

    // Swapped: the token pulled and another pushed in at once. The new
    // token never inherits the old one's objects.
    int other = tokens.Take(Env("VTOKEN_FIXTURE_PLAIN"));
    ASSERT_GT(other, 0);
    ASSERT_EQ(Ctl("unplug " + std::to_string(tokens.Id(0))), "ok");
    ASSERT_EQ(Ctl("plug " + std::to_string(other)), "ok");
    EXPECT_TRUE(FailsWithin(1000, static_cast<DWORD>(NTE_BAD_UID), [&] { return version(again); }));
    HCRYPTPROV swapped = AcquireSoon("VT-RSA");
    ASSERT_NE(swapped, 0u);
    EXPECT_TRUE(version(swapped));
    EXPECT_TRUE(version(b));

    CryptReleaseContext(again, 0);
    CryptReleaseContext(swapped, 0);
    EXPECT_TRUE(CryptReleaseContext(b, 0));
}

// A failed acquire leaves no context, and nothing of the library keeps it
// loaded: advapi32's FreeLibrary after the failure unmaps it.
TEST_F(ProviderWine, AFailedAcquireLetsTheLibraryGo) {
    NEED_TWO_FIXTURES();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({Env("VTOKEN_FIXTURE_UNITS")}));
    HCRYPTPROV prov = 0;
    EXPECT_FALSE(CryptAcquireContextA(&prov, "no-such-container", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
    WaitUnloaded();
    // And the next acquire loads and starts it again.
    prov = AcquireSoon("VT-RSA");
    ASSERT_NE(prov, 0u);
    EXPECT_EQ(GetText(prov, PP_CONTAINER), "VT-RSA");
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    WaitUnloaded();
}

struct HammerArgs {
    HCRYPTPROV prov;
    int rounds;
    int failures;
};

DWORD WINAPI Hammer(void* param) {
    auto* h = static_cast<HammerArgs*>(param);
    for (int i = 0; i < h->rounds; ++i) {
        BYTE buf[65];
        DWORD len = sizeof buf;
        if (!CryptGenRandom(h->prov, 64, buf) ||
            !CryptGetProvParam(h->prov, PP_ENUMCONTAINERS, buf, &len, CRYPT_FIRST)) {
            ++h->failures;
        }
    }
    return 0;
}

TEST_F(ProviderWine, ThreadsAndAnotherProcessNeverInterleaveExchanges) {
    NEED_TWO_FIXTURES();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({Env("VTOKEN_FIXTURE_UNITS")}));
    HCRYPTPROV a = AcquireSoon("VT-RSA");
    ASSERT_NE(a, 0u);
    std::string before = Ctl("violations");
    constexpr int kRounds = 40;
    HammerArgs args[2] = {{a, kRounds, 0}, {a, kRounds, 0}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = CreateThread(nullptr, 0, Hammer, &args[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    std::string line = "\"" + BinDir() + "csp_entry_peer.exe\" VT-RSA " + std::to_string(kRounds);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back(0);
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 120000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(args[0].failures, 0);
    EXPECT_EQ(args[1].failures, 0);
    EXPECT_EQ(Ctl("violations"), before);
    EXPECT_TRUE(CryptReleaseContext(a, 0));
}

// ---- every export with handles that are not, or no longer, ours ----------

using PAcquire = BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, DWORD, CspVTableProvStruc*);
using PRelease = BOOL(WINAPI*)(HCRYPTPROV, DWORD);
using PGenKey = BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*);
using PDeriveKey = BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*);
using PDestroyKey = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY);
using PSetKeyParam = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD);
using PGetKeyParam = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD);
using PSetProvParam = BOOL(WINAPI*)(HCRYPTPROV, DWORD, const BYTE*, DWORD);
using PGetProvParam = BOOL(WINAPI*)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD);
using PSetHashParam = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD);
using PGetHashParam = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD);
using PExportKey = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*);
using PImportKey = BOOL(WINAPI*)(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*);
using PEncrypt = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD);
using PDecrypt = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*);
using PCreateHash = BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
using PHashData = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD);
using PHashSessionKey = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD);
using PSignHash = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*);
using PDestroyHash = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH);
using PVerifySignature = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD);
using PGenRandom = BOOL(WINAPI*)(HCRYPTPROV, DWORD, BYTE*);
using PGetUserKey = BOOL(WINAPI*)(HCRYPTPROV, DWORD, HCRYPTKEY*);

// Which argument of a row carries the handle under test.
enum class Arg { kProv, kKey, kHash };

struct Handles {
    HCRYPTPROV prov;
    HCRYPTKEY key;
    HCRYPTHASH hash;
};

struct EntryRow {
    const char* name;
    Arg arg;
    DWORD code;       // the answer to a handle that is not one of ours
    DWORD zero_code;  // the answer to 0 (0: the same; kValid: 0 is a valid value there)
    std::function<BOOL(const Handles&)> call;
};
constexpr DWORD kValid = 1;

TEST_F(ProviderWine, EveryExportRefusesHandlesThatAreNotOurs) {
    NEED_TWO_FIXTURES();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({Env("VTOKEN_FIXTURE_UNITS"), Env("VTOKEN_FIXTURE_SECOND")}));
    HMODULE lib = LoadLibraryA((BinDir() + kShim).c_str());
    ASSERT_NE(lib, nullptr);
#define EXPORT(T, n) auto n = Entry<T>(lib, "X_CP" #n)
    EXPORT(PAcquire, AcquireContext);
    EXPORT(PRelease, ReleaseContext);
    EXPORT(PGenKey, GenKey);
    EXPORT(PDeriveKey, DeriveKey);
    EXPORT(PDestroyKey, DestroyKey);
    EXPORT(PSetKeyParam, SetKeyParam);
    EXPORT(PGetKeyParam, GetKeyParam);
    EXPORT(PSetProvParam, SetProvParam);
    EXPORT(PGetProvParam, GetProvParam);
    EXPORT(PSetHashParam, SetHashParam);
    EXPORT(PGetHashParam, GetHashParam);
    EXPORT(PExportKey, ExportKey);
    EXPORT(PImportKey, ImportKey);
    EXPORT(PEncrypt, Encrypt);
    EXPORT(PDecrypt, Decrypt);
    EXPORT(PCreateHash, CreateHash);
    EXPORT(PHashData, HashData);
    EXPORT(PHashSessionKey, HashSessionKey);
    EXPORT(PSignHash, SignHash);
    EXPORT(PDestroyHash, DestroyHash);
    EXPORT(PVerifySignature, VerifySignature);
    EXPORT(PGenRandom, GenRandom);
    EXPORT(PGetUserKey, GetUserKey);
#undef EXPORT

    char prov_name[] = VANTREL_PROV_NAME;
    CspVTableProvStruc vt = {};
    vt.Version = 3;
    vt.dwProvType = PROV_RSA_FULL;
    vt.pszProvName = prov_name;
    auto acquire = [&](const char* container) {
        HCRYPTPROV h = 0;
        for (int i = 0; i < 60 && !AcquireContext(&h, container, 0, &vt); ++i) Sleep(50);
        EXPECT_NE(h, 0u) << container << ": " << std::hex << GetLastError();
        return h;
    };
    Handles a = {acquire("VT-RSA"), 0, 0};
    Handles b = {acquire("VT2-RSA"), 0, 0};
    ASSERT_TRUE(a.prov != 0 && b.prov != 0);
    ASSERT_NE(a.prov >> 24, b.prov >> 24);
    ASSERT_TRUE(GetUserKey(a.prov, AT_SIGNATURE, &a.key));
    ASSERT_TRUE(GetUserKey(b.prov, AT_SIGNATURE, &b.key));
    ASSERT_TRUE(CreateHash(b.prov, CALG_SHA1, 0, 0, &b.hash));
    // A's hash must not share its value with A's key or context (each kind
    // has a counter of its own); a hash that does is dropped again.
    for (int i = 0; i < 100; ++i) {
        HCRYPTHASH x = 0;
        ASSERT_TRUE(CreateHash(a.prov, CALG_SHA1, 0, 0, &x));
        if (x != a.key && x != a.prov) {
            a.hash = x;
            break;
        }
        ASSERT_TRUE(DestroyHash(a.prov, x));
    }
    ASSERT_NE(a.hash, 0u);
    // Stale ones: a released context, a destroyed key and hash.
    HCRYPTPROV released = acquire("VT-RSA");
    ASSERT_TRUE(ReleaseContext(released, 0));
    HCRYPTKEY dead_key = 0;
    ASSERT_TRUE(GetUserKey(a.prov, AT_KEYEXCHANGE, &dead_key));
    ASSERT_TRUE(DestroyKey(a.prov, dead_key));
    HCRYPTHASH dead_hash = 0;
    ASSERT_TRUE(CreateHash(a.prov, CALG_MD5, 0, 0, &dead_hash));
    ASSERT_TRUE(DestroyHash(a.prov, dead_hash));

    BYTE buf[600] = {};
    DWORD len = 0;
    const DWORD kBadUid = static_cast<DWORD>(NTE_BAD_UID), kBadKey = static_cast<DWORD>(NTE_BAD_KEY),
                kBadHash = static_cast<DWORD>(NTE_BAD_HASH);
    auto L = [&]() -> DWORD* { len = sizeof buf; return &len; };
    std::vector<EntryRow> rows = {
        {"ReleaseContext", Arg::kProv, kBadUid, ERROR_INVALID_PARAMETER,
         [&](const Handles& h) { return ReleaseContext(h.prov, 0); }},
        {"GenKey", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { HCRYPTKEY k = 0; return GenKey(h.prov, CALG_RC4, 0, &k); }},
        {"DeriveKey", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { HCRYPTKEY k = 0; return DeriveKey(h.prov, CALG_RC4, h.hash, 0, &k); }},
        {"DeriveKey", Arg::kHash, kBadHash, 0,
         [&](const Handles& h) { HCRYPTKEY k = 0; return DeriveKey(h.prov, CALG_RC4, h.hash, 0, &k); }},
        {"DestroyKey", Arg::kProv, kBadUid, 0, [&](const Handles& h) { return DestroyKey(h.prov, h.key); }},
        {"DestroyKey", Arg::kKey, kBadKey, 0, [&](const Handles& h) { return DestroyKey(h.prov, h.key); }},
        {"SetKeyParam", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return SetKeyParam(h.prov, h.key, KP_IV, buf, 0); }},
        {"SetKeyParam", Arg::kKey, static_cast<DWORD>(NTE_NO_KEY), 0,
         [&](const Handles& h) { return SetKeyParam(h.prov, h.key, KP_IV, buf, 0); }},
        {"GetKeyParam", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return GetKeyParam(h.prov, h.key, KP_ALGID, buf, L(), 0); }},
        {"GetKeyParam", Arg::kKey, static_cast<DWORD>(NTE_NO_KEY), 0,
         [&](const Handles& h) { return GetKeyParam(h.prov, h.key, KP_ALGID, buf, L(), 0); }},
        {"SetProvParam", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return SetProvParam(h.prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0); }},
        {"GetProvParam", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return GetProvParam(h.prov, PP_VERSION, buf, L(), 0); }},
        {"SetHashParam", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return SetHashParam(h.prov, h.hash, HP_HASHVAL, buf, 0); }},
        {"SetHashParam", Arg::kHash, kBadHash, 0,
         [&](const Handles& h) { return SetHashParam(h.prov, h.hash, HP_HASHVAL, buf, 0); }},
        {"GetHashParam", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return GetHashParam(h.prov, h.hash, HP_ALGID, buf, L(), 0); }},
        {"GetHashParam", Arg::kHash, kBadHash, 0,
         [&](const Handles& h) { return GetHashParam(h.prov, h.hash, HP_ALGID, buf, L(), 0); }},
        {"ExportKey", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return ExportKey(h.prov, h.key, 0, PUBLICKEYBLOB, 0, buf, L()); }},
        {"ExportKey", Arg::kKey, static_cast<DWORD>(NTE_FAIL), ERROR_INVALID_PARAMETER,
         [&](const Handles& h) { return ExportKey(h.prov, h.key, 0, PUBLICKEYBLOB, 0, buf, L()); }},
        {"ExportKey(exp)", Arg::kKey, kBadKey, kValid,
         [&](const Handles& h) { return ExportKey(h.prov, a.key, h.key, PUBLICKEYBLOB, 0, buf, L()); }},
        {"ImportKey", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { HCRYPTKEY k = 0; return ImportKey(h.prov, buf, 12, h.key, 0, &k); }},
        // A public-key blob's header: it takes no wrapping key, so any one given is refused.
        {"ImportKey", Arg::kKey, kBadKey, kValid,
         [&](const Handles& h) {
             // RSA-1024: header, "RSA1", bit length, exponent 65537, modulus.
             BYTE pub[8 + 12 + 128] = {6, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '1', 0x00, 0x04, 0, 0, 1, 0, 1, 0};
             memset(pub + 20, 0xA5, 128);
             HCRYPTKEY k = 0;
             return ImportKey(h.prov, pub, sizeof pub, h.key, 0, &k);
         }},
        {"Encrypt", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { len = 8; return Encrypt(h.prov, h.key, 0, TRUE, 0, buf, &len, sizeof buf); }},
        {"Encrypt", Arg::kKey, kBadKey, 0,
         [&](const Handles& h) { len = 8; return Encrypt(h.prov, h.key, 0, TRUE, 0, buf, &len, sizeof buf); }},
        {"Encrypt(hash)", Arg::kHash, kBadHash, kValid,
         [&](const Handles& h) { len = 8; return Encrypt(h.prov, a.key, h.hash, TRUE, 0, buf, &len, sizeof buf); }},
        {"Decrypt", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { len = 8; return Decrypt(h.prov, h.key, 0, TRUE, 0, buf, &len); }},
        {"Decrypt", Arg::kKey, kBadKey, 0,
         [&](const Handles& h) { len = 8; return Decrypt(h.prov, h.key, 0, TRUE, 0, buf, &len); }},
        {"Decrypt(hash)", Arg::kHash, kBadHash, kValid,
         [&](const Handles& h) { len = 8; return Decrypt(h.prov, a.key, h.hash, TRUE, 0, buf, &len); }},
        {"CreateHash", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { HCRYPTHASH x = 0; return CreateHash(h.prov, CALG_SHA1, 0, 0, &x); }},
        {"HashData", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return HashData(h.prov, h.hash, buf, 4, 0); }},
        {"HashData", Arg::kHash, kBadHash, 0, [&](const Handles& h) { return HashData(h.prov, h.hash, buf, 4, 0); }},
        {"HashSessionKey", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return HashSessionKey(h.prov, h.hash, h.key, 0); }},
        {"HashSessionKey", Arg::kHash, kBadHash, 0,
         [&](const Handles& h) { return HashSessionKey(h.prov, h.hash, a.key, 0); }},
        {"HashSessionKey(key)", Arg::kKey, kBadKey, 0,
         [&](const Handles& h) { return HashSessionKey(h.prov, a.hash, h.key, 0); }},
        {"SignHash", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { len = 0; return SignHash(h.prov, h.hash, AT_SIGNATURE, nullptr, 0, nullptr, &len); }},
        {"SignHash", Arg::kHash, kBadHash, 0,
         [&](const Handles& h) { len = 0; return SignHash(h.prov, h.hash, AT_SIGNATURE, nullptr, 0, nullptr, &len); }},
        {"DestroyHash", Arg::kProv, kBadUid, 0, [&](const Handles& h) { return DestroyHash(h.prov, h.hash); }},
        {"DestroyHash", Arg::kHash, kBadHash, 0, [&](const Handles& h) { return DestroyHash(h.prov, h.hash); }},
        {"VerifySignature", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { return VerifySignature(h.prov, h.hash, buf, 128, h.key, nullptr, 0); }},
        {"VerifySignature", Arg::kHash, kBadHash, 0,
         [&](const Handles& h) { return VerifySignature(h.prov, h.hash, buf, 128, a.key, nullptr, 0); }},
        {"VerifySignature(key)", Arg::kKey, kBadKey, 0,
         [&](const Handles& h) { return VerifySignature(h.prov, a.hash, buf, 128, h.key, nullptr, 0); }},
        {"GenRandom", Arg::kProv, kBadUid, 0, [&](const Handles& h) { return GenRandom(h.prov, 16, buf); }},
        {"GetUserKey", Arg::kProv, kBadUid, 0,
         [&](const Handles& h) { HCRYPTKEY k = 0; return GetUserKey(h.prov, AT_SIGNATURE, &k); }},
    };

    // The bad values of each kind: 0, all ones, slot indexes 13 and 0xFF,
    // stale, the other slot's, another kind's, and on x64 high bits set.
    const uint32_t other_slot = static_cast<uint32_t>(b.prov >> 24);
    struct Bad {
        const char* what;
        uint64_t prov, key, hash;
    };
    std::vector<Bad> bad = {
        {"zero", 0, 0, 0},
        {"all ones", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"slot 13", (13u << 24) | (a.prov & 0xFFFFFF), (13u << 24) | (a.key & 0xFFFFFF),
         (13u << 24) | (a.hash & 0xFFFFFF)},
        {"slot 0xFF", (0xFFull << 24) | (a.prov & 0xFFFFFF), (0xFFull << 24) | (a.key & 0xFFFFFF),
         (0xFFull << 24) | (a.hash & 0xFFFFFF)},
        {"stale", released, dead_key, dead_hash},
        {"other slot", (static_cast<uint64_t>(other_slot) << 24) | (a.prov & 0xFFFFFF), b.key, b.hash},
        {"other kind", a.hash, a.hash, a.key},
#ifdef _WIN64
        {"high bits", a.prov | 0x100000000ull, a.key | 0x100000000ull, a.hash | 0x100000000ull},
#endif
    };
    for (const EntryRow& r : rows) {
        for (const Bad& v : bad) {
            Handles h = a;
            uint64_t value = r.arg == Arg::kProv ? v.prov : r.arg == Arg::kKey ? v.key : v.hash;
            if (r.arg == Arg::kProv && (value == a.prov || value == b.prov)) continue;  // a live context
            DWORD want = r.code;
            if (value == 0 && r.zero_code == kValid) continue;
            if (value == 0 && r.zero_code != 0) want = r.zero_code;
            if (r.arg == Arg::kProv) h.prov = static_cast<HCRYPTPROV>(value);
            if (r.arg == Arg::kKey) h.key = static_cast<HCRYPTKEY>(value);
            if (r.arg == Arg::kHash) h.hash = static_cast<HCRYPTHASH>(value);
            SetLastError(0);
            BOOL ok = r.call(h);
            DWORD got = GetLastError();
            EXPECT_FALSE(ok) << r.name << " " << v.what;
            EXPECT_EQ(got, want) << r.name << " with " << v.what << " (0x" << std::hex << value << ")";
        }
    }
    // The live objects are all still there.
    len = sizeof buf;
    EXPECT_TRUE(GetHashParam(a.prov, a.hash, HP_ALGID, buf, &len, 0));
    len = sizeof buf;
    EXPECT_TRUE(GetKeyParam(a.prov, a.key, KP_ALGID, buf, &len, 0));
    // A failing entry keeps its own error across both locks' release.
    EXPECT_FALSE(GenRandom(a.prov, 301, buf));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL));
    EXPECT_TRUE(GenRandom(a.prov, 300, buf));

    DestroyHash(a.prov, a.hash);
    DestroyHash(b.prov, b.hash);
    DestroyKey(a.prov, a.key);
    DestroyKey(b.prov, b.key);
    EXPECT_TRUE(ReleaseContext(a.prov, 0));
    EXPECT_TRUE(ReleaseContext(b.prov, 0));
    FreeLibrary(lib);
}

// ---- answers advapi32 does not pass on, and the token's state ------------

// The library's own acquire and release, for the cases whose code advapi32
// would not hand on (Wine's gives a failed acquire its own last error).
class DirectProvider {
public:
    DirectProvider() : lib_(LoadLibraryA((BinDir() + kShim).c_str())) {
        vt_.Version = 3;
        vt_.dwProvType = PROV_RSA_FULL;
        vt_.pszProvName = name_;
        acquire_ = Entry<PAcquire>(lib_, "X_CPAcquireContext");
        release_ = Entry<PRelease>(lib_, "X_CPReleaseContext");
    }
    ~DirectProvider() {
        if (lib_ != nullptr) FreeLibrary(lib_);
    }
    bool Ready() const { return acquire_ != nullptr && release_ != nullptr; }
    HMODULE Lib() const { return lib_; }
    // One acquire: 0 with *out, or the error code.
    DWORD Acquire(const char* container, DWORD flags, HCRYPTPROV* out = nullptr) {
        HCRYPTPROV h = 0;
        BOOL ok = acquire_(out != nullptr ? out : &h, container, flags, &vt_);
        DWORD err = ok ? 0 : GetLastError();
        if (ok && out == nullptr && h != 0) release_(h, 0);
        return err;
    }
    // An acquire that may wait for a token just plugged in.
    HCRYPTPROV AcquireSoon(const char* container) {
        HCRYPTPROV h = 0;
        for (int i = 0; i < 60 && Acquire(container, 0, &h) != 0; ++i) Sleep(50);
        EXPECT_NE(h, 0u) << container << ": " << std::hex << GetLastError();
        return h;
    }
    CspVTableProvStruc* Table() { return &vt_; }
    BOOL Release(HCRYPTPROV h) { return release_(h, 0); }

private:
    HMODULE lib_;
    char name_[sizeof VANTREL_PROV_NAME] = VANTREL_PROV_NAME;
    CspVTableProvStruc vt_ = {};
    PAcquire acquire_ = nullptr;
    PRelease release_ = nullptr;
};

// The container lookup over a token that keeps timing out (every card
// command answers 6FF2 from the library's first look at it on) answers
// ERROR_TIMEOUT, never "no such key set", for opening and for deleting a
// key set: an application would offer to create a key set that the busy
// token may well hold. Once the token answers again it is connected on
// demand and the same name opens.
// A new process's first acquire connects its token once: the acquire
// keeps what the connect read (serial, device id) and does not take the
// same token for a new one, which would connect it again and drop what the
// token library kept for it. Every connect reads the charset first.
TEST_F(ProviderWine, AFirstAcquireConnectsTheTokenOnce) {
    NEED_TWO_FIXTURES();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({Env("VTOKEN_FIXTURE_UNITS")}));
    const std::string mark = csptest::LastLogLine();
    EXPECT_EQ(csptest::RunCommand("\"" + BinDir() + "csp_entry_peer.exe\" VT-RSA 1", 60000), 0);
    EXPECT_EQ(1, csptest::CommandsSince(mark, tokens.Id(0), "36"));
}

TEST_F(ProviderWine, AContainerLookupOnATimedOutTokenIsATimeOut) {
    NEED_TWO_FIXTURES();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({Env("VTOKEN_FIXTURE_UNITS")}));
    const std::string id = std::to_string(tokens.Id(0));
    ASSERT_EQ(Ctl("fault " + id + " sw 1 28658 100000"), "ok");
    DirectProvider d;
    ASSERT_TRUE(d.Ready());
    struct Row {
        const char* name;
        DWORD flags;
        bool busy;
        DWORD code;
    } const rows[] = {
        {"VT-RSA", 0, true, ERROR_TIMEOUT},
        {"no-such-container", 0, true, ERROR_TIMEOUT},
        {"VT-RSA", CRYPT_DELETEKEYSET, true, ERROR_TIMEOUT},
        {"no-such-container", 0, false, static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"VT-RSA", 0, false, 0},
    };
    for (const Row& r : rows) {
        if (!r.busy) Ctl("fault " + id + " sw 0 0");
        EXPECT_EQ(d.Acquire(r.name, r.flags), r.code) << r.name << " flags " << r.flags << (r.busy ? " busy" : "");
    }
    Ctl("fault " + id + " sw 0 0");
}

// A verification context acquired while no token is present (the no-token
// entry, slot index 12) has no random numbers: they are the token's. Its
// hashes still work.
TEST_F(ProviderWine, AContextWithoutATokenHasNoRandomNumbers) {
    NEED_SERVER();
    WaitUnloaded();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({}));
    DirectProvider d;
    ASSERT_TRUE(d.Ready());
    auto GenRandom = Entry<PGenRandom>(d.Lib(), "X_CPGenRandom");
    auto CreateHash = Entry<PCreateHash>(d.Lib(), "X_CPCreateHash");
    auto HashData = Entry<PHashData>(d.Lib(), "X_CPHashData");
    auto DestroyHash = Entry<PDestroyHash>(d.Lib(), "X_CPDestroyHash");
    ASSERT_TRUE(GenRandom && CreateHash && HashData && DestroyHash);
    HCRYPTPROV prov = 0;
    ASSERT_EQ(d.Acquire(nullptr, CRYPT_VERIFYCONTEXT, &prov), 0u);
    EXPECT_EQ(prov >> 24, 12u);
    BYTE buf[16] = {};
    EXPECT_FALSE(GenRandom(prov, sizeof buf, buf));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CreateHash(prov, CALG_SHA1, 0, 0, &hash));
    EXPECT_TRUE(HashData(prov, hash, buf, sizeof buf, 0));
    EXPECT_TRUE(DestroyHash(prov, hash));
    EXPECT_TRUE(d.Release(prov));
}

// Where one call breaks two rules, or meets a rule late, the order of the
// entry's checks decides the answer.
TEST_F(ProviderWine, EntryChecksComeInTheirOrder) {
    NEED_TWO_FIXTURES();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({Env("VTOKEN_FIXTURE_UNITS")}));
    DirectProvider d;
    ASSERT_TRUE(d.Ready());
    HMODULE lib = d.Lib();
    auto GetUserKey = Entry<PGetUserKey>(lib, "X_CPGetUserKey");
    auto GenKey = Entry<PGenKey>(lib, "X_CPGenKey");
    auto DestroyKey = Entry<PDestroyKey>(lib, "X_CPDestroyKey");
    auto GetKeyParam = Entry<PGetKeyParam>(lib, "X_CPGetKeyParam");
    auto CreateHash = Entry<PCreateHash>(lib, "X_CPCreateHash");
    auto HashData = Entry<PHashData>(lib, "X_CPHashData");
    auto GetHashParam = Entry<PGetHashParam>(lib, "X_CPGetHashParam");
    auto DestroyHash = Entry<PDestroyHash>(lib, "X_CPDestroyHash");
    ASSERT_TRUE(GetUserKey && GenKey && DestroyKey && GetKeyParam && CreateHash && HashData && GetHashParam &&
                DestroyHash);
    HCRYPTPROV prov = d.AcquireSoon("VT-RSA");
    ASSERT_NE(prov, 0u);
    HCRYPTKEY pair = 0, session = 0;
    ASSERT_TRUE(GetUserKey(prov, AT_SIGNATURE, &pair));
    ASSERT_TRUE(GenKey(prov, CALG_RC4, 0, &session)) << std::hex << GetLastError();
    // Two hashes whose value has been read, which finishes them.
    HCRYPTHASH sha256 = 0, sha1 = 0;
    BYTE value[64];
    DWORD len = sizeof value;
    ASSERT_TRUE(CreateHash(prov, CALG_SHA_256, 0, 0, &sha256));
    ASSERT_TRUE(GetHashParam(prov, sha256, HP_HASHVAL, value, &len, 0));
    len = sizeof value;
    ASSERT_TRUE(CreateHash(prov, CALG_SHA1, 0, 0, &sha1));
    ASSERT_TRUE(GetHashParam(prov, sha1, HP_HASHVAL, value, &len, 0));

    const std::string cut_to_known = "VT-RSA-SIG" + std::string(60, 'x');  // 70 characters
    const std::string too_long(64, 'n');
    const BYTE plain[] = "pay Bob 100.00";
    BYTE out[16];
    struct Row {
        const char* what;
        std::function<BOOL()> call;
        DWORD code;  // 0: succeeds
    } const rows[] = {
        // The name's length counts after the "-SIG" cut.
        {"a long text naming a known container", [&] { return d.Acquire(cut_to_known.c_str(), 0) == 0; }, 0},
        // The handle pointer and the flags are checked before the name.
        {"a long name with unknown flags",
         [&] { SetLastError(d.Acquire(too_long.c_str(), 0x100)); return FALSE; }, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"a long name and no handle pointer",
         [&] { return Entry<PAcquire>(lib, "X_CPAcquireContext")(nullptr, too_long.c_str(), 0x100, d.Table()); },
         ERROR_INVALID_PARAMETER},
        {"a long name alone", [&] { SetLastError(d.Acquire(too_long.c_str(), 0)); return FALSE; },
         ERROR_INVALID_PARAMETER},
        // A pair has no salt to answer.
        {"KP_SALT of a pair", [&] { len = sizeof out; return GetKeyParam(prov, pair, KP_SALT, out, &len, 0); },
         static_cast<DWORD>(NTE_BAD_TYPE)},
        {"KP_SALT of a session key",
         [&] { len = sizeof out; return GetKeyParam(prov, session, KP_SALT, out, &len, 0) && len == 0; }, 0},
        // The data is classified before the hash's state is looked at.
        {"plain data into a finished SHA-256 hash",
         [&] { return HashData(prov, sha256, plain, sizeof plain - 1, 0); }, static_cast<DWORD>(NTE_BAD_DATA)},
        {"data into a finished SHA-1 hash", [&] { return HashData(prov, sha1, plain, sizeof plain - 1, 0); },
         static_cast<DWORD>(NTE_BAD_HASH_STATE)},
    };
    for (const Row& r : rows) {
        SetLastError(0);
        BOOL ok = r.call();
        DWORD err = GetLastError();
        if (r.code == 0) {
            EXPECT_TRUE(ok) << r.what << ": 0x" << std::hex << err;
        } else {
            EXPECT_FALSE(ok) << r.what;
            EXPECT_EQ(err, r.code) << r.what;
        }
    }
    DestroyHash(prov, sha256);
    DestroyHash(prov, sha1);
    DestroyKey(prov, session);
    DestroyKey(prov, pair);
    EXPECT_TRUE(d.Release(prov));
}

// Verification with a pair's key reads the container record: once the
// pair's keys are gone from the token, a signature made before is met with
// NTE_NO_KEY, not checked against the public key the key object kept.
TEST_F(ProviderWine, VerifyingWithAPairWhoseKeysAreGoneIsNoKey) {
    NEED_TWO_FIXTURES();
    Tokens tokens;
    ASSERT_TRUE(tokens.Set({Env("VTOKEN_FIXTURE_UNITS")}));
    HCRYPTPROV prov = AcquireSoon("VT-RSA");
    ASSERT_NE(prov, 0u);
    ASSERT_TRUE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    const BYTE data[] = "a document signed before its key went";
    auto hash_of_data = [&] {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
        EXPECT_TRUE(CryptHashData(h, data, sizeof data - 1, 0));
        return h;
    };
    HCRYPTHASH hash = hash_of_data();
    BYTE sig[128];
    DWORD sig_len = sizeof sig;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &sig_len)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptVerifySignatureA(hash, sig, sig_len, key, nullptr, 0)) << std::hex << GetLastError();
    CryptDestroyHash(hash);

    // The signature pair's key files go, through the slot table of the same
    // library (the PIN is verified on the card).
    HMODULE lib = GetModuleHandleA(kShim);
    ASSERT_NE(lib, nullptr);
    auto get_table = reinterpret_cast<PFN_GetSlotFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(lib, "GetSlotFunctionList")));
    auto release_table = reinterpret_cast<PFN_ReleaseSlotFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(lib, "ReleaseSlotFunctionList")));
    ASSERT_TRUE(get_table != nullptr && release_table != nullptr);
    SlotFunctionList t = {};
    t.version = SLOT_TABLE_VERSION;
    ASSERT_EQ(get_table(&t), 0u);
    // The test's one token is the one present slot that holds the name.
    uint32_t slot = 0;
    uint8_t index = 0xFF;
    ASSERT_EQ(t.SlotLock(0), 0u);
    for (uint32_t s = 1; s <= 12 && slot == 0; ++s) {
        SlotInfo info{};
        if (t.SlotGetInfo(s, reinterpret_cast<uint8_t*>(&info)) == 0 && (info.state & 1) != 0 &&
            t.ContainerFind(s, "VT-RSA", &index) == 0) {
            slot = s;
        }
    }
    EXPECT_NE(slot, 0u);
    if (slot != 0) {
        EXPECT_EQ(t.ContainerDelete(slot, index, 0x12), 0u);  // signature pair, key files
    }
    t.SlotUnlock(0);
    release_table();

    hash = hash_of_data();
    EXPECT_FALSE(CryptVerifySignatureA(hash, sig, sig_len, key, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    CryptDestroyHash(hash);
    CryptDestroyKey(key);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

}  // namespace
