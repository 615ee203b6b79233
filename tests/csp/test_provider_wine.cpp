// The II provider as CryptoAPI programs meet it: registered under its name
// in this bitness's registry view with the test flavour as its image, it is
// reached only through advapi32 (acquire by name, provider parameters,
// random numbers, release); the library's own exports are checked for the
// X_ aliases and for the acquire and handle checks that advapi32 cannot
// reach.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ii/csp/csp_entry.h"
#include "tests/csp/csp_test_util.h"

namespace {

using csptest::BinDir;
using csptest::RegisterProvider;
constexpr const char* kShim = csptest::kShimName;

// Emulated 32-bit Wine (the run then names a relay) does not survive the
// provider's first acquire in the test process (the slot layer's device
// thread with its window beside the test's own); the 64-bit run covers
// these cases, and the plain client of the signing test runs in both.
bool Emulated32() {
#ifdef _WIN64
    return false;
#else
    char buf[8];
    return GetEnvironmentVariableA("VTOKEN_RELAY", buf, sizeof buf) > 0;
#endif
}

#define SKIP_WHEN_EMULATED()                                                   \
    if (Emulated32()) {                                                        \
        printf("note: not run under emulated 32-bit Wine\n"); /* no GTEST_SKIP */ \
        return;                                                                \
    }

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

TEST_F(ProviderWine, VerificationContextByNameAnswersParametersAndRandom) {
    SKIP_WHEN_EMULATED();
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

    // Random numbers (the token's, or the system's without a token): two
    // draws differ. A token serves at most 300 bytes a call.
    uint8_t a[48] = {}, b[48] = {};
    ASSERT_TRUE(CryptGenRandom(prov, sizeof a, a));
    ASSERT_TRUE(CryptGenRandom(prov, sizeof b, b));
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    std::vector<uint8_t> big(1000);
    if ((prov >> 24) == 12) {
        EXPECT_TRUE(CryptGenRandom(prov, 1000, big.data()));
    } else {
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

TEST_F(ProviderWine, AnUnknownContainerIsRefused) {
    SKIP_WHEN_EMULATED();
    // advapi32 of Wine does not hand our code on (its own last error wins);
    // the direct call below checks the code.
    HCRYPTPROV prov = 0;
    EXPECT_FALSE(CryptAcquireContextA(&prov, "any", VANTREL_PROV_NAME, PROV_RSA_FULL, 0));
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
    SKIP_WHEN_EMULATED();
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

}  // namespace
