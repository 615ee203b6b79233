// The older tokens' provider "Dalvern CSP for RVLT v1.0": its export
// table, and its contexts and provider parameters reached through Wine's
// advapi32 by the registered name, over the stand-in token with the
// scripted dialog library. The test registers the copy of Quessar that
// sits beside the scripted dialog library (bin/scripted_ui/) in its own
// registry view, and puts back what the runner registered when it ends.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/legacy/prov_test_util.h"

namespace {

using namespace provtest;

class ProvContext : public ProvFixture {
protected:
    static void SetUpTestSuite() { Start("prov_ctx"); }
};

// ---- The export table ----

const char* const kEntryPoints[] = {
    "CPAcquireContext", "CPCreateHash",   "CPDecrypt",      "CPDeriveKey",      "CPDestroyHash",  "CPDestroyKey",
    "CPEncrypt",        "CPExportKey",    "CPGenKey",       "CPGenRandom",      "CPGetHashParam", "CPGetKeyParam",
    "CPGetProvParam",   "CPGetUserKey",   "CPHashData",     "CPHashSessionKey", "CPImportKey",    "CPReleaseContext",
    "CPSetHashParam",   "CPSetKeyParam",  "CPSetProvParam", "CPSignHash",       "CPVerifySignature",
};

TEST_F(ProvContext, EveryEntryPointByNameAndOrdinalTwice) {
    for (uint32_t i = 0; i < 23; ++i) {
        const std::string name = kEntryPoints[i];
        FARPROC byName = GetProcAddress(Q().dll, name.c_str());
        FARPROC byOrdinal = GetProcAddress(Q().dll, MAKEINTRESOURCEA(i + 1));
        FARPROC aliasByName = GetProcAddress(Q().dll, ("X_" + name).c_str());
        FARPROC aliasByOrdinal = GetProcAddress(Q().dll, MAKEINTRESOURCEA(149 + i));
        ASSERT_NE(nullptr, reinterpret_cast<void*>(byName)) << name;
        EXPECT_EQ(reinterpret_cast<void*>(byName), reinterpret_cast<void*>(byOrdinal)) << name;
        EXPECT_EQ(reinterpret_cast<void*>(byName), reinterpret_cast<void*>(aliasByName)) << name;
        EXPECT_EQ(reinterpret_cast<void*>(byName), reinterpret_cast<void*>(aliasByOrdinal)) << name;
    }
    // Nothing else in the provider's ordinal ranges.
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(Q().dll, MAKEINTRESOURCEA(148))));
    // No stdcall decoration leaks out on x86.
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(Q().dll, "CPAcquireContext@16")));
}

// advapi32 checks its own wrapper before a call reaches the provider, so a
// released or forged provider handle is tried here on the X_ exports, the
// way the provider shell calls them.
TEST_F(ProvContext, ReleasedOrForgedHandleRefused) {
    typedef BOOL(WINAPI * GetProv)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD);
    typedef BOOL(WINAPI * Release)(HCRYPTPROV, DWORD);
    typedef BOOL(WINAPI * GenRandom)(HCRYPTPROV, DWORD, BYTE*);
    auto getProv = Q().Proc<GetProv>("X_CPGetProvParam");
    auto release = Q().Proc<Release>("X_CPReleaseContext");
    auto genRandom = Q().Proc<GenRandom>("X_CPGenRandom");
    ASSERT_TRUE(getProv != nullptr && release != nullptr && genRandom != nullptr);
    Tokens(1);
    Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    uint32_t forged[16] = {};
    BYTE buf[64];
    DWORD size = sizeof(buf);
    const HCRYPTPROV bad[] = {0, reinterpret_cast<HCRYPTPROV>(forged), static_cast<HCRYPTPROV>(-1)};
    for (HCRYPTPROV h : bad) {
        SetLastError(0);
        EXPECT_FALSE(getProv(h, PP_VERSION, buf, &size, 0));
        EXPECT_EQ(0x80090001u, GetLastError());  // NTE_BAD_UID
        SetLastError(0);
        EXPECT_FALSE(genRandom(h, 8, buf));
        EXPECT_EQ(0x80090001u, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(release(h, 0));
        EXPECT_EQ(0x80090001u, GetLastError());
    }
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
}

// ---- Acquire and release ----

TEST_F(ProvContext, AcquireFlagTable) {
    Tokens(1);
    Script("");
    const std::string n259(259, 'c');
    const std::string n260(260, 'c');
    struct Row {
        const char* container;
        DWORD flags;
        DWORD error;  // 0: TRUE
    } rows[] = {
        {nullptr, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, 0},
        {nullptr, CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET, 0},
        {"\\\\.\\DVHID0\\", CRYPT_VERIFYCONTEXT, 0},
        {nullptr, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, 0x80090009u},
        {"name", CRYPT_VERIFYCONTEXT, 0x80090009u},
        {nullptr, 0x100, 0x80090009u},
        {"\\\\.\\DVHID0\\name", 0, 0x8010000Cu},
        {"\\\\.\\DVHID0\\name", CRYPT_NEWKEYSET, 0x8010000Cu},
        {"\\\\.\\DVHID0\\name", CRYPT_DELETEKEYSET, 0x8010000Cu},
        {"nowhere", 0, 0x8010001Cu},
        {n259.c_str(), 0, 0x8010001Cu},
        {n260.c_str(), 0, ERROR_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        Acquired a = Acquire(row.container, row.flags);
        const std::string what = std::string(row.container ? row.container : "(null)").substr(0, 24) + " flags " +
                                 std::to_string(row.flags);
        EXPECT_EQ(row.error == 0, a.ok != FALSE) << what;
        EXPECT_EQ(row.error, a.error) << what;
        if (a.ok) {
            EXPECT_TRUE(CryptReleaseContext(a.prov, 0)) << what;
        } else {
            EXPECT_EQ(0u, a.prov) << what;
        }
    }
    EXPECT_EQ("", CallsLog());
}

TEST_F(ProvContext, NewKeysetOpenAndDelete) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    // No default container yet: an open without a name has none.
    Acquired none = Acquire(nullptr, 0);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(0x80090019u, none.error);  // NTE_KEYSET_NOT_DEF

    const HCRYPTPROV login = LoggedIn();
    Acquired made = Acquire(nullptr, CRYPT_NEWKEYSET);
    ASSERT_TRUE(made.ok) << std::hex << made.error << "\n" << CallsLog();
    EXPECT_EQ("DefaultKeys", GetText(made.prov, PP_CONTAINER));
    EXPECT_EQ("DefaultKeys", GetText(made.prov, PP_UNIQUE_CONTAINER));
    Acquired again = Acquire(nullptr, CRYPT_NEWKEYSET);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(0x8009000Fu, again.error);  // NTE_EXISTS

    const char* opens[] = {nullptr, "DefaultKeys", "DefaultKeys-EXC", "DefaultKeys-SIG"};
    for (const char* name : opens) {
        Acquired a = Acquire(name, 0);
        ASSERT_TRUE(a.ok) << (name ? name : "(null)") << std::hex << " " << a.error;
        EXPECT_EQ("DefaultKeys", GetText(a.prov, PP_CONTAINER));
        EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
    }
    EXPECT_TRUE(CryptReleaseContext(made.prov, 0));

    HCRYPTPROV deleted = 0;
    SetLastError(0);
    EXPECT_TRUE(CryptAcquireContextA(&deleted, "DefaultKeys", kProvName, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
        << std::hex << GetLastError();
    EXPECT_EQ(0u, deleted);
    Acquired gone = Acquire("DefaultKeys", 0);
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(0x8010001Cu, gone.error);  // on no present key
    Acquired deleteAgain = Acquire("DefaultKeys", CRYPT_DELETEKEYSET);
    EXPECT_FALSE(deleteAgain.ok);
    EXPECT_EQ(0x8010001Cu, deleteAgain.error);
    EXPECT_TRUE(CryptReleaseContext(login, 0));
}

TEST_F(ProvContext, ReleaseWithFlagsFailsAndTheContextIsGone) {
    Tokens(1);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, kProvName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    SetLastError(0);
    EXPECT_FALSE(CryptReleaseContext(prov, 1));
    EXPECT_EQ(0x80090009u, GetLastError());  // NTE_BAD_FLAGS
    // advapi32 dropped its wrapper too: the handle is refused before us.
    DWORD size = 4;
    BYTE v[4];
    EXPECT_FALSE(CryptGetProvParam(prov, PP_VERSION, v, &size, 0));
}

// ---- Provider parameters ----

TEST_F(ProvContext, FixedParameters) {
    Tokens(1);
    Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    EXPECT_EQ(0x202u, GetU32(a.prov, PP_VERSION));
    EXPECT_EQ(11u, GetU32(a.prov, PP_IMPTYPE));
    EXPECT_EQ(kProvName, GetText(a.prov, PP_NAME));
    EXPECT_EQ(1u, GetU32(a.prov, PP_PROVTYPE));
    EXPECT_EQ(3u, GetU32(a.prov, PP_KEYSPEC));
    EXPECT_EQ("", GetText(a.prov, PP_CONTAINER));
    const std::string serial = dvsim::Serial(Q().store, 0);
    EXPECT_EQ(serial, GetText(a.prov, 1004));
    std::vector<uint8_t> bare = GetParam(a.prov, 0x80000001u);
    EXPECT_EQ(serial, std::string(bare.begin(), bare.end()));
    struct Bad {
        DWORD param;
        DWORD flags;
        DWORD error;
    } bad[] = {
        {PP_KEYSET_SEC_DESCR, 0, 0x8009000Au}, {12345, 0, 0x8009000Au}, {PP_VERSION, 8, 0x80090009u},
        {PP_VERSION, CRYPT_FIRST, 0x80090009u},
    };
    for (const Bad& b : bad) {
        DWORD error = 0;
        EXPECT_TRUE(GetParam(a.prov, b.param, b.flags, &error).empty());
        EXPECT_EQ(b.error, error) << b.param;
    }
    // A short buffer: ERROR_MORE_DATA with the size needed.
    BYTE small[4];
    DWORD size = sizeof(small);
    EXPECT_FALSE(CryptGetProvParam(a.prov, PP_NAME, small, &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(sizeof(kProvName), size);
    BYTE random[32] = {};
    BYTE zero[32] = {};
    EXPECT_TRUE(CryptGenRandom(a.prov, sizeof(random), random));
    EXPECT_NE(0, memcmp(random, zero, sizeof(random)));
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
}

TEST_F(ProvContext, EnumAlgsTenRecordsSizeQueryDoesNotSkip) {
    Tokens(1);
    Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(a.ok);
    const char* const names[] = {"RSA_SIGN", "RSA_KEYX", "MD5", "SHA-1", "3DES",
                                 "RC2",      "RC4",      "DES", "SSF33", "SSF33"};
    const ALG_ID ids[] = {0x2400, 0xA400, 0x8003, 0x8004, 0x6603, 0x6602, 0x6801, 0x6601, 0x6621, 0x6651};
    // Default, shortest and longest length of each, in bits.
    const DWORD lengths[10][3] = {{1024, 1024, 2048}, {1024, 1024, 2048}, {128, 128, 128}, {160, 160, 160},
                                  {168, 168, 168},    {128, 40, 128},     {128, 40, 128},  {56, 56, 56},
                                  {128, 128, 128},    {128, 128, 128}};
    DWORD flags = CRYPT_FIRST;
    for (uint32_t i = 0; i < 10; ++i) {
        DWORD size = 0;
        ASSERT_TRUE(CryptGetProvParam(a.prov, PP_ENUMALGS, nullptr, &size, flags)) << i;
        EXPECT_EQ(sizeof(PROV_ENUMALGS), size);
        PROV_ENUMALGS rec;
        size = sizeof(rec);
        ASSERT_TRUE(CryptGetProvParam(a.prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&rec), &size, flags)) << i;
        EXPECT_EQ(ids[i], rec.aiAlgid) << i;
        EXPECT_EQ(lengths[i][0], rec.dwBitLen) << i;
        EXPECT_STREQ(names[i], rec.szName) << i;
        EXPECT_EQ(strlen(names[i]) + 1, rec.dwNameLen) << i;
        flags = 0;
    }
    PROV_ENUMALGS rec;
    DWORD size = sizeof(rec);
    EXPECT_FALSE(CryptGetProvParam(a.prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&rec), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());

    // The extended records: the same ten with their ranges, then the end.
    flags = CRYPT_FIRST;
    for (uint32_t i = 0; i < 10; ++i) {
        PROV_ENUMALGS_EX ex;
        size = sizeof(ex);
        ASSERT_TRUE(CryptGetProvParam(a.prov, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&ex), &size, flags)) << i;
        EXPECT_EQ(ids[i], ex.aiAlgid) << i;
        EXPECT_EQ(lengths[i][0], ex.dwDefaultLen) << i;
        EXPECT_EQ(lengths[i][1], ex.dwMinLen) << i;
        EXPECT_EQ(lengths[i][2], ex.dwMaxLen) << i;
        EXPECT_EQ(0u, ex.dwProtocols) << i;
        EXPECT_STREQ(names[i], ex.szName) << i;
        EXPECT_EQ(strlen(names[i]) + 1, ex.dwNameLen) << i;
        EXPECT_STREQ(names[i], ex.szLongName) << i;
        EXPECT_EQ(strlen(names[i]) + 1, ex.dwLongNameLen) << i;
        flags = 0;
    }
    PROV_ENUMALGS_EX ex;
    size = sizeof(ex);
    EXPECT_FALSE(CryptGetProvParam(a.prov, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&ex), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
}

TEST_F(ProvContext, PinParameters) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    // 1000 forgets the cached PIN; then no PIN is available.
    const BYTE one = 1;
    EXPECT_TRUE(CryptSetProvParam(a.prov, 1000, &one, 0));
    DWORD error = 0;
    EXPECT_TRUE(GetParam(a.prov, 1001, 0, &error).empty());
    EXPECT_EQ(0x8010006Bu, error);  // SCARD_W_WRONG_CHV

    // A wrong PIN costs a try; a 21-character text is refused before the
    // token is asked (the next wrong PIN shows one try less, not two).
    const std::string wrong = "87654321";
    const std::string longPin(21, '1');
    SetLastError(0);
    EXPECT_FALSE(CryptSetProvParam(a.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(wrong.c_str()), 0));
    const DWORD first = GetLastError();
    EXPECT_EQ(0x10000u, first & 0xFFFF0000u) << std::hex << first;
    SetLastError(0);
    EXPECT_FALSE(CryptSetProvParam(a.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(longPin.c_str()), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(CryptSetProvParam(a.prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(wrong.c_str()), 0));
    EXPECT_EQ(first - 1, GetLastError());

    // The right PIN: a PIN is available now, and 1001 answers the empty
    // text, never the PIN's bytes.
    EXPECT_TRUE(CryptSetProvParam(a.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(DVSIM_USER_PIN), 0))
        << std::hex << GetLastError();
    std::vector<uint8_t> answer = GetParam(a.prov, 1001, 0, &error);
    EXPECT_EQ(0u, error);
    ASSERT_EQ(1u, answer.size());
    EXPECT_EQ(0, answer[0]);
    EXPECT_EQ("", CallsLog());
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
}

// 1011 verifies the security officer's PIN: the right one, a wrong one (the
// token API's code as the last error), a text too long.
TEST_F(ProvContext, SecurityOfficerPinThroughParameter1011) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    const std::string tooLong(21, '8');
    SetLastError(0);
    EXPECT_TRUE(CryptSetProvParam(a.prov, 1011, reinterpret_cast<const BYTE*>(DVSIM_SO_PIN), 0))
        << std::hex << GetLastError();
    SetLastError(0);
    EXPECT_FALSE(CryptSetProvParam(a.prov, 1011, reinterpret_cast<const BYTE*>("12345678"), 0));
    EXPECT_EQ(18u, GetLastError());  // the token API's "PIN failed", passed on
    SetLastError(0);
    EXPECT_FALSE(CryptSetProvParam(a.prov, 1011, reinterpret_cast<const BYTE*>(tooLong.c_str()), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(CryptSetProvParam(a.prov, 1011, reinterpret_cast<const BYTE*>(DVSIM_SO_PIN), 0))
        << std::hex << GetLastError();
    EXPECT_EQ("", CallsLog());
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
}

// The user PIN's tries left and length on the stand-in token in port n
// (its first application), read from the token's dump: the oracle of the
// PIN records.
struct UserPinState {
    unsigned tries;
    unsigned length;
};
UserPinState UserPinOf(uint32_t n) {
    const std::string dump = dvsim::Dump(Q().store, n);
    UserPinState st{0, 0};
    const size_t at = dump.find(" user ");
    unsigned max = 0;
    EXPECT_NE(std::string::npos, at) << dump;
    if (at != std::string::npos) {
        EXPECT_EQ(3, sscanf(dump.c_str() + at, " user %u/%u pin-length %u", &st.tries, &max, &st.length)) << dump;
    }
    return st;
}

// The records of parameters 0x80000004 (a user PIN to verify) and 1012 (a
// user PIN change): pointer and length pairs.
struct PinRecord {
    const char* pin;
    uint32_t length;
};
struct PinChangeRecord {
    const char* oldPin;
    uint32_t oldLength;
    const char* newPin;
    uint32_t newLength;
};

TEST_F(ProvContext, PinRecordsVerifyAndChange) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    const char* const right = DVSIM_USER_PIN;
    const char* const wrong = "87654321";
    const char* const other = "1357924680";
    const std::string tooLong(21, '1');
    const uint32_t kWrongPin = 1;  // 0x10000 | the tries left after the row
    struct Row {
        DWORD param;
        const char* oldPin;  // the PIN of a verify record
        uint32_t oldLength;
        const char* newPin;
        uint32_t newLength;
        DWORD error;  // 0: TRUE
        unsigned tries;
        unsigned length;
    };
    const Row rows[] = {
        {0x80000004, right, 8, nullptr, 0, 0, 14, 8},
        {0x80000004, wrong, 8, nullptr, 0, kWrongPin, 13, 8},
        // Too long or a null text: refused before the token is asked.
        {0x80000004, tooLong.c_str(), 21, nullptr, 0, ERROR_INVALID_PARAMETER, 13, 8},
        {0x80000004, nullptr, 8, nullptr, 0, ERROR_INVALID_PARAMETER, 13, 8},
        {0x80000004, right, 8, nullptr, 0, 0, 14, 8},
        {1012, right, 8, tooLong.c_str(), 21, ERROR_INVALID_PARAMETER, 14, 8},
        {1012, tooLong.c_str(), 21, other, 10, ERROR_INVALID_PARAMETER, 14, 8},
        {1012, nullptr, 8, other, 10, ERROR_INVALID_PARAMETER, 14, 8},
        {1012, right, 8, nullptr, 10, ERROR_INVALID_PARAMETER, 14, 8},
        // Changed: the old PIN costs a try, the new one verifies; then back.
        {1012, right, 8, other, 10, 0, 14, 10},
        {0x80000004, right, 8, nullptr, 0, kWrongPin, 13, 10},
        {0x80000004, other, 10, nullptr, 0, 0, 14, 10},
        {1012, other, 10, right, 8, 0, 14, 8},
        {0x80000004, right, 8, nullptr, 0, 0, 14, 8},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(i++);
        PinRecord verify{row.oldPin, row.oldLength};
        PinChangeRecord change{row.oldPin, row.oldLength, row.newPin, row.newLength};
        const BYTE* data =
            row.param == 1012 ? reinterpret_cast<const BYTE*>(&change) : reinterpret_cast<const BYTE*>(&verify);
        SetLastError(0);
        const BOOL ok = CryptSetProvParam(a.prov, row.param, data, 0);
        const DWORD error = GetLastError();
        const UserPinState st = UserPinOf(0);
        if (row.error == 0) {
            EXPECT_TRUE(ok) << std::hex << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(row.error == kWrongPin ? 0x10000u | row.tries : row.error, error) << std::hex << error;
        }
        EXPECT_EQ(row.tries, st.tries);
        EXPECT_EQ(row.length, st.length);
    }
    // A null record: 1012 refuses it, 0x80000004 forgets the cached PIN.
    SetLastError(0);
    EXPECT_FALSE(CryptSetProvParam(a.prov, 1012, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(8u, xctest::CachedPinLength(Q().store, 0));
    EXPECT_TRUE(CryptSetProvParam(a.prov, 0x80000004, nullptr, 0));
    EXPECT_EQ(0u, xctest::CachedPinLength(Q().store, 0));
    EXPECT_EQ(14u, UserPinOf(0).tries);
    EXPECT_EQ("", CallsLog());
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
}

// ---- Two tokens: the choice ----

TEST_F(ProvContext, TwoTokensChoiceSilentAndDialog) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    const HCRYPTPROV loginA = LoggedIn();
    Acquired first = Acquire("KeysOfA", CRYPT_NEWKEYSET);
    ASSERT_TRUE(first.ok) << std::hex << first.error;
    EXPECT_TRUE(CryptReleaseContext(first.prov, 0));

    Tokens(2);
    Q().Fresh(1);
    ASSERT_TRUE(Q().Ctl("label 1 DVToken changed"));
    const HCRYPTPROV loginB = LoggedIn(dvsim::Serial(Q().store, 1));
    // Silent: no dialog, NTE_FAIL.
    Script("");
    Acquired silent = Acquire("KeysOfB", CRYPT_NEWKEYSET | CRYPT_SILENT);
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(0x80090020u, silent.error);
    EXPECT_EQ("", CallsLog());

    // Not silent: the select-key dialog lists both tokens and the script
    // picks the second line.
    Script("line 1\n");
    Acquired chosen = Acquire("KeysOfB", CRYPT_NEWKEYSET);
    ASSERT_TRUE(chosen.ok) << std::hex << chosen.error << "\n" << CallsLog();
    const std::string s0 = dvsim::Serial(Q().store, 0);
    const std::string s1 = dvsim::Serial(Q().store, 1);
    ASSERT_GT(s0.size(), 7u);
    const std::string lines = SelectLog();
    EXPECT_NE(std::string::npos, lines.find(":" + s0.substr(7) + "|")) << lines;
    EXPECT_NE(std::string::npos, lines.find(":" + s1.substr(7) + "\n")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("DVToken")) << lines;
    // The whole lines: the token's label as it stands, except that the
    // label "DVToken" (the second token's) is shown as "QEVKey", ":", the
    // serial from its eighth character.
    EXPECT_EQ("DVSIM TOKEN:" + s0.substr(7) + "|QEVKey:" + s1.substr(7) + "\n", lines);
    EXPECT_EQ(s1, GetText(chosen.prov, 1004));
    EXPECT_EQ("KeysOfB", GetText(chosen.prov, PP_CONTAINER));
    EXPECT_TRUE(CryptReleaseContext(chosen.prov, 0));

    // The containers of both tokens, position 0 first.
    Acquired verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(verify.ok);
    std::vector<std::string> names = EnumContainers(verify.prov);
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ("KeysOfA", names[0]);
    EXPECT_EQ("KeysOfB", names[1]);
    // 1002: the serials of both connected tokens.
    std::vector<uint8_t> serials = GetParam(verify.prov, 1002);
    EXPECT_EQ(s0 + std::string(1, '\0') + s1 + std::string(1, '\0'), std::string(serials.begin(), serials.end()));
    // 1003 moves the context to the second token and its default container.
    EXPECT_TRUE(CryptSetProvParam(verify.prov, 1003, reinterpret_cast<const BYTE*>(s1.c_str()), 0))
        << std::hex << GetLastError();
    EXPECT_EQ(s1, GetText(verify.prov, 1004));
    EXPECT_EQ("KeysOfB", GetText(verify.prov, PP_CONTAINER));
    SetLastError(0);
    EXPECT_FALSE(CryptSetProvParam(verify.prov, 1003, reinterpret_cast<const BYTE*>("DVTK100000000000"), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(CryptReleaseContext(verify.prov, 0));

    // Opening by name finds the container on whichever token holds it.
    Acquired byName = Acquire("KeysOfB", 0);
    ASSERT_TRUE(byName.ok) << std::hex << byName.error;
    EXPECT_EQ(s1, GetText(byName.prov, 1004));
    EXPECT_TRUE(CryptReleaseContext(byName.prov, 0));
    EXPECT_TRUE(CryptReleaseContext(loginA, 0));
    EXPECT_TRUE(CryptReleaseContext(loginB, 0));
    Tokens(1);
}

}  // namespace

namespace {

// Two contexts on one token: releasing one leaves the other working; a
// context whose token was pulled fails cleanly, and its release still
// succeeds.
TEST_F(ProvContext, SharedTokenReleaseAndUnplug) {
    Tokens(1);
    Script("");
    Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    Acquired b = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(a.ok && b.ok);
    const std::string serial = dvsim::Serial(Q().store, 0);
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
    EXPECT_EQ(serial, GetText(b.prov, 1004));
    BYTE random[16];
    EXPECT_TRUE(CryptGenRandom(b.prov, sizeof(random), random)) << std::hex << GetLastError();
    EXPECT_EQ(0u, GetText(b.prov, PP_SMARTCARD_READER).find("DVHID")) << GetText(b.prov, PP_SMARTCARD_READER);
    // A short buffer learns the token library's length.
    BYTE reader[3];
    DWORD readerLength = sizeof(reader);
    SetLastError(0);
    EXPECT_FALSE(CryptGetProvParam(b.prov, PP_SMARTCARD_READER, reader, &readerLength, 0));
    EXPECT_EQ(0x80090020u, GetLastError());  // NTE_FAIL
    EXPECT_EQ(static_cast<DWORD>(GetText(b.prov, PP_SMARTCARD_READER).size() + 1), readerLength);

    ASSERT_TRUE(dvsim::Unplug(Q().store, 0));
    SetLastError(0);
    EXPECT_FALSE(CryptGenRandom(b.prov, sizeof(random), random));
    EXPECT_EQ(0x80090020u, GetLastError());  // NTE_FAIL
    EXPECT_TRUE(CryptReleaseContext(b.prov, 0));
    Acquired none = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(0x8010000Cu, none.error);  // SCARD_E_NO_SMARTCARD
    EXPECT_EQ("", CallsLog());
    Tokens(1);
}

// A token pulled while a context still holds it: a verify context then
// takes the token that is present, not the pulled one.
TEST_F(ProvContext, VerifyContextTakesAPresentTokenNotAPulledOneStillHeld) {
    Tokens(2);
    Script("");
    Acquired held = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(held.ok) << std::hex << held.error;
    EXPECT_EQ(dvsim::Serial(Q().store, 0), GetText(held.prov, 1004));
    ASSERT_TRUE(dvsim::Unplug(Q().store, 0));
    Acquired other = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    EXPECT_TRUE(other.ok) << std::hex << other.error;
    if (other.ok) {
        EXPECT_EQ(dvsim::Serial(Q().store, 1), GetText(other.prov, 1004));
        EXPECT_TRUE(CryptReleaseContext(other.prov, 0));
    }
    EXPECT_TRUE(CryptReleaseContext(held.prov, 0));
    EXPECT_EQ("", CallsLog());
    Tokens(1);
}

}  // namespace

namespace {

// User files through the provider: create (1007), list (1005), its size
// and flags (1006), write (1010) and read (1009), delete (1008, the number
// in the pointer's place).
TEST_F(ProvContext, UserFilesThroughTheProvider) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    const HCRYPTPROV prov = LoggedIn();
    const uint32_t create[3] = {5, 64, 0};
    ASSERT_TRUE(CryptSetProvParam(prov, 1007, reinterpret_cast<const BYTE*>(create), 0)) << std::hex << GetLastError();
    std::vector<uint8_t> list = GetParam(prov, 1005);
    ASSERT_EQ(4u, list.size());
    uint32_t number = 0;
    memcpy(&number, list.data(), 4);
    EXPECT_EQ(5u, number);
    uint32_t info[3] = {5, 0, 0};
    DWORD size = 12;
    EXPECT_TRUE(CryptGetProvParam(prov, 1006, reinterpret_cast<BYTE*>(info), &size, 0)) << std::hex << GetLastError();
    EXPECT_EQ(64u, info[1]);
    size = 11;
    SetLastError(0);
    EXPECT_FALSE(CryptGetProvParam(prov, 1006, reinterpret_cast<BYTE*>(info), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // 1010 writes at an offset, 1009 reads back (the record holds the
    // caller's buffer and, out, the length read).
    struct FileRecord {
        uint32_t number;
        uint32_t offset;
        uint32_t length;
        uint8_t* buffer;
    };
    uint8_t text[10] = {'p', 'r', 'o', 'v', 'i', 'd', 'e', 'r', '1', '0'};
    FileRecord write = {5, 4, sizeof(text), text};
    EXPECT_TRUE(CryptSetProvParam(prov, 1010, reinterpret_cast<const BYTE*>(&write), 0)) << std::hex << GetLastError();
    uint8_t back[10] = {};
    FileRecord read = {5, 4, sizeof(back), back};
    size = sizeof(read);
    EXPECT_TRUE(CryptGetProvParam(prov, 1009, reinterpret_cast<BYTE*>(&read), &size, 0)) << std::hex << GetLastError();
    EXPECT_EQ(sizeof(back), read.length);
    EXPECT_EQ(0, memcmp(text, back, sizeof(back)));
    size = sizeof(read) - 1;
    SetLastError(0);
    EXPECT_FALSE(CryptGetProvParam(prov, 1009, reinterpret_cast<BYTE*>(&read), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(CryptSetProvParam(prov, 1008, reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(5)), 0))
        << std::hex << GetLastError();
    EXPECT_TRUE(GetParam(prov, 1005).empty());
    // A parameter that needs its record refuses a null one.
    for (DWORD param : {1003u, 1007u, 1008u, 1010u, 1011u, 1012u}) {
        SetLastError(0);
        EXPECT_FALSE(CryptSetProvParam(prov, param, nullptr, 0)) << param;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << param;
    }
    EXPECT_EQ("", CallsLog());
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

// The user-file parameters log in like every token call of a context: with
// no PIN available, reading a file that needs the user PIN fails without a
// dialog in a CRYPT_SILENT context, while a context without it asks for the
// PIN (the script gives none). Silence is the context's own: the silent
// context stays silent after an asking one was acquired, and the asking
// one asks after the silent one was used.
TEST_F(ProvContext, UserFilesOfASilentContextShowNoDialog) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    const HCRYPTPROV login = LoggedIn();
    const uint32_t create[3] = {6, 16, 2};  // flag 2: reading and writing need the user PIN
    ASSERT_TRUE(CryptSetProvParam(login, 1007, reinterpret_cast<const BYTE*>(create), 0)) << std::hex << GetLastError();
    const BYTE one = 1;
    EXPECT_TRUE(CryptSetProvParam(login, 1000, &one, 0));
    // The last context on the token gone, the token is logged out.
    EXPECT_TRUE(CryptReleaseContext(login, 0));
    struct FileRecord {
        uint32_t number;
        uint32_t offset;
        uint32_t length;
        uint8_t* buffer;
    };
    uint8_t back[4] = {};
    FileRecord read = {6, 0, sizeof(back), back};
    DWORD size = sizeof(read);

    Acquired quiet = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(quiet.ok) << std::hex << quiet.error;
    Acquired asking = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(asking.ok) << std::hex << asking.error;
    SetLastError(0);
    EXPECT_FALSE(CryptGetProvParam(quiet.prov, 1009, reinterpret_cast<BYTE*>(&read), &size, 0));
    EXPECT_NE(0u, GetLastError());
    EXPECT_EQ("", CallsLog());

    size = sizeof(read);
    EXPECT_FALSE(CryptGetProvParam(asking.prov, 1009, reinterpret_cast<BYTE*>(&read), &size, 0));
    EXPECT_NE(std::string::npos, CallsLog().find("entry=2 ")) << CallsLog();
    EXPECT_TRUE(CryptReleaseContext(asking.prov, 0));
    EXPECT_TRUE(CryptReleaseContext(quiet.prov, 0));
}

// Two threads acquire at once, each by the name of a container on its own
// token: every context reaches the token its container is on, never the
// one the other thread's acquire chose.
TEST_F(ProvContext, ConcurrentAcquiresEachReachTheirOwnToken) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    const HCRYPTPROV login0 = LoggedIn();
    Acquired made0 = Acquire("OnZero", CRYPT_NEWKEYSET | CRYPT_SILENT);
    ASSERT_TRUE(made0.ok) << std::hex << made0.error;
    EXPECT_TRUE(CryptReleaseContext(made0.prov, 0));
    Tokens(2);
    Q().Fresh(1);
    const HCRYPTPROV login1 = LoggedIn(dvsim::Serial(Q().store, 1));
    Script("line 1\n");
    Acquired made1 = Acquire("OnOne", CRYPT_NEWKEYSET);
    ASSERT_TRUE(made1.ok) << std::hex << made1.error;
    EXPECT_TRUE(CryptReleaseContext(made1.prov, 0));
    Script("");
    const std::string serials[2] = {dvsim::Serial(Q().store, 0), dvsim::Serial(Q().store, 1)};
    const char* const names[2] = {"OnZero", "OnOne"};
    LONG wrong[2] = {0, 0}, failed[2] = {0, 0};
    auto loop = [&](int t) {
        for (int i = 0; i < 40; ++i) {
            HCRYPTPROV prov = 0;
            if (!CryptAcquireContextA(&prov, names[t], kProvName, PROV_RSA_FULL, CRYPT_SILENT)) {
                ++failed[t];
                continue;
            }
            if (GetText(prov, 1004) != serials[t] || GetText(prov, PP_CONTAINER) != names[t]) {
                ++wrong[t];
            }
            BYTE random[8];
            if (!CryptGenRandom(prov, sizeof(random), random)) {
                ++failed[t];
            }
            CryptReleaseContext(prov, 0);
        }
    };
    std::thread a(loop, 0), b(loop, 1);
    a.join();
    b.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(0, wrong[t]) << names[t];
        EXPECT_EQ(0, failed[t]) << names[t];
    }
    EXPECT_EQ("", CallsLog());
    EXPECT_TRUE(CryptReleaseContext(login0, 0));
    EXPECT_TRUE(CryptReleaseContext(login1, 0));
    Tokens(1);
}

// PP_USER_CERTSTORE answers a handle: a buffer too small for one gets
// ERROR_MORE_DATA with the size a handle needs, and nothing is written past
// it (the buffer ends where a page without access begins).
TEST_F(ProvContext, UserCertStoreNeedsRoomForAHandle) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    const HCRYPTPROV login = LoggedIn();
    Acquired a = Acquire("Stored", CRYPT_NEWKEYSET | CRYPT_SILENT);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const DWORD page = info.dwPageSize;
    BYTE* block = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(nullptr, block);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(block + page, page, PAGE_NOACCESS, &old));
    const DWORD room = sizeof(HCERTSTORE) / 2;
    BYTE* buffer = block + page - room;
    memset(buffer, 0xEE, room);
    DWORD size = room;
    SetLastError(0);
    EXPECT_FALSE(CryptGetProvParam(a.prov, PP_USER_CERTSTORE, buffer, &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(sizeof(HCERTSTORE)), size);
    EXPECT_EQ(std::vector<BYTE>(room, 0xEE), std::vector<BYTE>(buffer, buffer + room));
    VirtualFree(block, 0, MEM_RELEASE);
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
    EXPECT_TRUE(CryptReleaseContext(login, 0));
}

// CryptGenRandom of no bytes asks the token like any other length: with
// the token pulled it fails with NTE_FAIL.
TEST_F(ProvContext, GenRandomOfNoBytesAsksTheToken) {
    Tokens(1);
    Script("");
    Acquired a = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    BYTE random[8];
    EXPECT_TRUE(CryptGenRandom(a.prov, sizeof(random), random)) << std::hex << GetLastError();
    ASSERT_TRUE(dvsim::Unplug(Q().store, 0));
    SetLastError(0);
    EXPECT_FALSE(CryptGenRandom(a.prov, 0, random));
    EXPECT_EQ(0x80090020u, GetLastError());
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
    Tokens(1);
}

}  // namespace

namespace {

// PP_USER_CERTSTORE: a store with the container's certificate bound to
// this provider ("name-EXC", the provider's name, PROV_RSA_FULL), and
// crypt32 acquiring the certificate's key reaches the same container.
void CheckUserCertStore(HCRYPTPROV prov, const std::vector<uint8_t>& der) {
    HCERTSTORE store = nullptr;
    DWORD size = sizeof(store);
    ASSERT_TRUE(CryptGetProvParam(prov, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &size, 0))
        << std::hex << GetLastError();
    EXPECT_EQ(1u, size);
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(der, std::vector<uint8_t>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
    DWORD infoSize = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &infoSize));
    std::vector<uint8_t> infoBytes(infoSize);
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, infoBytes.data(), &infoSize));
    const CRYPT_KEY_PROV_INFO* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(infoBytes.data());
    EXPECT_EQ(std::wstring(L"Certified-EXC"), info->pwszContainerName);
    EXPECT_EQ(std::wstring(L"Dalvern CSP for RVLT v1.0"), info->pwszProvName);
    EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), info->dwProvType);
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), info->dwKeySpec);
    HCRYPTPROV keyProv = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &keyProv, &keySpec,
                                                  &mustFree))
        << std::hex << GetLastError();
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), keySpec);
    EXPECT_EQ("Certified", GetText(keyProv, PP_CONTAINER));
    if (mustFree) {
        EXPECT_TRUE(CryptReleaseContext(keyProv, 0));
    }
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
}

// A certificate whose subject has OU "Customers" keeps the token's PIN out
// of the cross-process cache once the provider has connected the token;
// any other OU leaves the cache as it is. The key pair and the certificate
// are put on the token through the XC token API (the provider's own key
// calls are not part of this test).
TEST_F(ProvContext, CustomerCertificateKeepsThePinOutOfTheCache) {
    struct Row {
        const char* unit;
        bool cached;
    } rows[] = {{"Users", true}, {"Customers", false}};
    // Key pairs waiting in the stand-in, so that generation is quick.
    ASSERT_TRUE(Q().Ctl("pool 1024 2"));
    for (const Row& row : rows) {
        Tokens(1);
        Q().Fresh(0);
        Script("");
        HCRYPTPROV login = LoggedIn();
        Acquired made = Acquire("Certified", CRYPT_NEWKEYSET | CRYPT_SILENT);
        ASSERT_TRUE(made.ok) << std::hex << made.error;
        EXPECT_TRUE(CryptReleaseContext(made.prov, 0));

        // Key generation logs in without a prompt: the user's login of the
        // token in this process, by a raw PKCS#11 session, serves it.
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(CKR_OK, Q().f->C_GetSlotList(CK_TRUE, slots, &count));
        ASSERT_GE(count, 1u);
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(CKR_OK, Q().f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
        CK_RV rv = Q().f->C_Login(s, CKU_USER, qtest::Pin(qtest::kUserPin), qtest::kPinLength);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
        XcKeyHandle key = 0;
        ASSERT_EQ(0u, Q().api.XC_ConnectEkey(0, &key));
        XcContainerHandle c = 0;
        ASSERT_EQ(0u, Q().api.XC_CreateContainer(key, "Certified", &c, 2));
        ASSERT_EQ(0u, Q().api.XC_GenRSAKey(c, 1));
        uint32_t n = 0;
        ASSERT_EQ(0u, Q().api.XC_ReadRSAPubKey(c, nullptr, &n, 1));
        std::vector<uint8_t> pub(n);
        ASSERT_EQ(0u, Q().api.XC_ReadRSAPubKey(c, pub.data(), &n, 1));
        pub.resize(n);
        testpki::UserCert what;
        what.unit = row.unit;
        std::vector<uint8_t> der = testpki::IssueUserCert(pub, what);
        ASSERT_FALSE(der.empty());
        ASSERT_EQ(0u, Q().api.XC_WriteCert(c, der.data(), static_cast<uint32_t>(der.size()), 1));
        Q().f->C_Logout(s);
        Q().f->C_CloseSession(s);
        // The last context on the token gone, the next one connects it anew.
        EXPECT_TRUE(CryptReleaseContext(login, 0));

        Acquired a = Acquire("Certified", CRYPT_SILENT);
        ASSERT_TRUE(a.ok) << std::hex << a.error;
        const BYTE one = 1;
        EXPECT_TRUE(CryptSetProvParam(a.prov, 1000, &one, 0));
        EXPECT_EQ(0u, xctest::CachedPinLength(Q().store, 0)) << row.unit;
        EXPECT_TRUE(CryptSetProvParam(a.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(DVSIM_USER_PIN), 0))
            << std::hex << GetLastError();
        EXPECT_EQ(row.cached, xctest::CachedPinLength(Q().store, 0) > 0) << row.unit;
        EXPECT_TRUE(CryptSetProvParam(a.prov, 1000, &one, 0));
        // 1014: the container's certificate, with the size rule.
        EXPECT_EQ(der, GetParam(a.prov, 1014));
        std::vector<BYTE> shortBuffer(der.size() - 1);
        DWORD size = static_cast<DWORD>(shortBuffer.size());
        SetLastError(0);
        EXPECT_FALSE(CryptGetProvParam(a.prov, 1014, shortBuffer.data(), &size, 0));
        EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
        EXPECT_EQ(der.size(), size);
        CheckUserCertStore(a.prov, der);
        EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
    }
    EXPECT_EQ("", CallsLog());
}

}  // namespace

namespace {

// Another token in a position whose record stayed connected (a context
// held it while the token was replaced) is checked for a customer's
// certificate like a token connected anew.
TEST_F(ProvContext, ATokenReplacedUnderAHeldRecordIsCheckedForCustomers) {
    ASSERT_TRUE(Q().Ctl("pool 1024 1"));
    Tokens(2);
    Q().Fresh(1);
    Script("");
    const std::string first = dvsim::Serial(Q().store, 1);
    Acquired held = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(held.ok) << std::hex << held.error;
    ASSERT_TRUE(CryptSetProvParam(held.prov, 1003, reinterpret_cast<const BYTE*>(first.c_str()), 0))
        << std::hex << GetLastError();

    // Another token in port 1, with a customer's certificate put there
    // through the token API and a raw PKCS#11 login.
    ASSERT_TRUE(dvsim::Unplug(Q().store, 1));
    CK_ULONG count = 0;
    Q().f->C_GetSlotList(CK_TRUE, nullptr, &count);
    ASSERT_TRUE(dvsim::InitToken(Q().store, 1, "pkcs", "DVTK100555555555"));
    const std::string second = dvsim::Serial(Q().store, 1);
    ASSERT_NE(first, second);
    CK_SLOT_ID slots[8];
    count = 8;
    ASSERT_EQ(CKR_OK, Q().f->C_GetSlotList(CK_TRUE, slots, &count));
    ASSERT_EQ(2u, count);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(CKR_OK, Q().f->C_OpenSession(slots[1], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    CK_RV rv = Q().f->C_Login(s, CKU_USER, qtest::Pin(qtest::kUserPin), qtest::kPinLength);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    XcKeyHandle key = 0;
    ASSERT_EQ(0u, Q().api.XC_ConnectEkey(1, &key));
    XcContainerHandle c = 0;
    ASSERT_EQ(0u, Q().api.XC_CreateContainer(key, "Customer", &c, 1));
    ASSERT_EQ(0u, Q().api.XC_GenRSAKey(c, 1));
    uint32_t n = 0;
    ASSERT_EQ(0u, Q().api.XC_ReadRSAPubKey(c, nullptr, &n, 1));
    std::vector<uint8_t> pub(n);
    ASSERT_EQ(0u, Q().api.XC_ReadRSAPubKey(c, pub.data(), &n, 1));
    pub.resize(n);
    testpki::UserCert what;
    what.unit = "Customers";
    const std::vector<uint8_t> der = testpki::IssueUserCert(pub, what);
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(0u, Q().api.XC_WriteCert(c, der.data(), static_cast<uint32_t>(der.size()), 1));
    Q().f->C_Logout(s);
    Q().f->C_CloseSession(s);

    Acquired a = Acquire("Customer", CRYPT_SILENT);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    EXPECT_EQ(second, GetText(a.prov, 1004));
    const BYTE one = 1;
    EXPECT_TRUE(CryptSetProvParam(a.prov, 1000, &one, 0));
    EXPECT_TRUE(CryptSetProvParam(a.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(DVSIM_USER_PIN), 0))
        << std::hex << GetLastError();
    EXPECT_EQ(0u, xctest::CachedPinLength(Q().store, 1));
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));
    EXPECT_TRUE(CryptReleaseContext(held.prov, 0));
    EXPECT_EQ("", CallsLog());
    Tokens(1);
}

}  // namespace
