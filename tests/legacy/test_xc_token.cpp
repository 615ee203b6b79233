// The XC token API's PIN and token exports through Quessar loaded by full
// path over the stand-in token: verifying both PINs, changing them (with
// the login of the other kind), unblocking, formatting and erasing, random
// bytes, and the handle and argument rules. The stand-in's try counters
// and PIN lengths (its dump) are the oracle of what reached the token; the
// PIN cache is read back in this process, as any process of the user can.
//
// One process, one Quessar: each test lays out a fresh token in port 0 and
// connects it as key 1.
#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "legacy/xc/xc_pin_cache.h"
#include "tests/legacy/xc_test_util.h"

namespace {

const uint8_t* kUser = qtest::kUserPin;
const uint8_t* kSo = qtest::kSoPin;
const uint32_t kLength = 8;
const uint8_t kWrong[] = "99999999";
// The longest PIN of the default rule (MAX_PIN_LEN 12).
const uint8_t kLong[] = "A1b2C3d4E5f6";
const uint32_t kLongLength = 12;
const uint32_t kFixtureTries = dvsim::kFixtureTries;
const uint32_t kIdPinAvailable = 14;

std::string LogPath() {
    static const std::string path = wintest::TempPath("xc_token.log");
    return path;
}

xctest::Quessar& Q() {
    static xctest::Quessar q;
    if (q.dll == nullptr) {
        q.Load("xc_token_store", xctest::ProgramFolder(),
               xctest::ConfigText(("LOGFILE = " + LogPath() + "\r\nLOGLEVEL = 2\r\n").c_str()));
    }
    return q;
}

// The PKCS application of token 0 as the stand-in's dump shows it.
struct App {
    bool present = false;
    uint32_t userTries = 0, userPinLength = 0, soTries = 0, soPinLength = 0;
    uint32_t userMax = 0, soMax = 0;
};

App PkcsApp() {
    App a;
    std::string dump = dvsim::Dump(Q().store, 0);
    size_t at = dump.find(" DalvernPKCSV3 ");
    if (at == std::string::npos) {
        return a;
    }
    a.present = sscanf(dump.c_str() + at, " DalvernPKCSV3 user %u/%u pin-length %u so %u/%u pin-length %u",
                       &a.userTries, &a.userMax, &a.userPinLength, &a.soTries, &a.soMax, &a.soPinLength) == 6;
    return a;
}

// The length of token 0's cached PIN; 0 when there is none.
uint32_t CachedLength() {
    return xctest::CachedPinLength(Q().store, 0);
}

// The 59-byte block of XC_FormatEkey.
struct InitBlock {
    uint8_t b[59] = {};
    InitBlock(const char* label, uint8_t labelLength, uint32_t soTries, uint32_t userTries, const std::string& so,
              const std::string& user) {
        memcpy(b, label, strnlen(label, 16));
        b[16] = labelLength;
        memcpy(b + 17, &soTries, 4);
        memcpy(b + 21, &userTries, 4);
        memcpy(b + 25, so.data(), std::min<size_t>(so.size(), 17));
        memcpy(b + 42, user.data(), std::min<size_t>(user.size(), 17));
    }
};

class XcToken : public ::testing::Test {
protected:
    // A fresh token in port 0 (full tries, the test PINs), connected as
    // key 1, with no cached PIN.
    void SetUp() override {
        xctest::Quessar& q = Q();
        ASSERT_NE(nullptr, q.dll);
        ASSERT_NO_FATAL_FAILURE(q.ConnectFresh(&key_));
        ASSERT_EQ(1u, key_);
        ASSERT_EQ(0u, CachedLength());
    }
    // The library's log (LOGLEVEL 2) holds no PIN of the test.
    void TearDown() override {
        EXPECT_EQ(0u, Q().api.XC_DisconnectEkey(key_));
        const std::vector<std::string> lines = wintest::ReadLines(LogPath());
        EXPECT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            for (const char* pin : {DVSIM_USER_PIN, DVSIM_SO_PIN, "99999999", "A1b2C3d4E5f6", "1234567890"}) {
                EXPECT_EQ(std::string::npos, line.find(pin)) << line;
            }
        }
        DeleteFileA(LogPath().c_str());
    }

    uint32_t Verify(const uint8_t* pin, uint32_t length, uint32_t kind) {
        return Q().api.XC_VerifyPin(key_, pin, length, kind);
    }
    uint32_t Change(const uint8_t* from, uint32_t fromLength, const uint8_t* to, uint32_t toLength, uint32_t kind) {
        return Q().api.XC_ChangePin(key_, from, fromLength, to, toLength, kind);
    }
    // Whether a PIN is available from the cache alone (id 14, flag 2).
    uint32_t PinAvailable() {
        char text[4] = "x";
        uint32_t n = sizeof(text);
        return Q().api.XC_GetEkeyParam(key_, kIdPinAvailable, text, &n, 2);
    }

    XcKeyHandle key_ = 0;
};

// The handle rule first, then the arguments: nothing reaches the token.
TEST_F(XcToken, HandlesAndArgumentsAreRefusedBeforeTheToken) {
    xctest::Api& api = Q().api;
    ASSERT_TRUE(dvsim::ResetCallCounts(Q().store, 0));
    const App before = PkcsApp();
    InitBlock good("L", 0, 0, 0, "88776655", "11223344");
    uint8_t random[8];
    struct Row {
        const char* what;
        std::function<uint32_t(XcKeyHandle)> call;
        uint32_t zero;       // key 0
        uint32_t connected;  // key 1 with the arguments of the row; kSkip: not called
    };
    const uint32_t kSkip = 0xFFFFFFFFu;
    const Row rows[] = {
        {"VerifyPin", [&](XcKeyHandle k) { return api.XC_VerifyPin(k, nullptr, kLength, kXcPinUser); }, 5, 6},
        {"VerifyPin length 0", [&](XcKeyHandle k) { return api.XC_VerifyPin(k, kUser, 0, kXcPinUser); }, 5, 6},
        {"VerifyPin length 33", [&](XcKeyHandle k) { return api.XC_VerifyPin(k, kUser, 33, kXcPinSo); }, 5, 6},
        {"VerifyPin kind 0", [&](XcKeyHandle k) { return api.XC_VerifyPin(k, kUser, kLength, 0); }, 5, 7},
        {"VerifyPin kind 3", [&](XcKeyHandle k) { return api.XC_VerifyPin(k, kUser, kLength, 3); }, 5, 7},
        {"ChangePin", [&](XcKeyHandle k) { return api.XC_ChangePin(k, kUser, kLength, nullptr, 8, kXcPinUser); },
         5, 6},
        {"ChangePin kind 3", [&](XcKeyHandle k) { return api.XC_ChangePin(k, kUser, kLength, kLong, 12, 3); }, 5, 7},
        {"UnlockPin", [&](XcKeyHandle k) { return api.XC_UnlockPin(k, kSo, kLength, nullptr, kLength); }, 24, 6},
        {"FormatEkey", [&](XcKeyHandle k) { return api.XC_FormatEkey(k, nullptr); }, 6, 6},
        {"BlankEkey without an SO verification", [&](XcKeyHandle k) { return api.XC_BlankEkey(k); }, 24,
         CKR_PIN_INVALID},
        {"GenRandom", [&](XcKeyHandle k) { return api.XC_GenRandom(k, nullptr, 8); }, 6, 6},
        {"GenRandom length 0", [&](XcKeyHandle k) { return api.XC_GenRandom(k, random, 0); }, 6, 6},
        {"GenRandom, good arguments", [&](XcKeyHandle k) { return api.XC_GenRandom(k, random, 8); }, 5, 0},
        {"FormatEkey, good block", [&](XcKeyHandle k) { return api.XC_FormatEkey(k, good.b); }, 24, kSkip},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(26u, r.call(9)) << r.what;
        EXPECT_EQ(26u, r.call(0xFFFFFFFFu)) << r.what;
        EXPECT_EQ(r.zero, r.call(0)) << r.what;
        if (r.connected != kSkip) {
            EXPECT_EQ(r.connected, r.call(key_)) << r.what;
        }
    }
    // Key 2: a position without a token.
    EXPECT_EQ(5u, api.XC_VerifyPin(2, kUser, kLength, kXcPinUser));
    EXPECT_EQ(5u, api.XC_ChangePin(2, kUser, kLength, kLong, kLongLength, kXcPinUser));
    EXPECT_EQ(5u, api.XC_UnlockPin(2, kSo, kLength, kUser, kLength));
    EXPECT_EQ(5u, api.XC_FormatEkey(2, good.b));
    EXPECT_EQ(5u, api.XC_BlankEkey(2));
    EXPECT_EQ(5u, api.XC_GenRandom(2, random, 8));
    EXPECT_EQ(0u, dvsim::CallCount(Q().store, 0, 20));  // no PIN presented
    const App after = PkcsApp();
    ASSERT_TRUE(after.present);
    EXPECT_EQ(before.userTries, after.userTries);
    EXPECT_EQ(before.soTries, after.soTries);
}

// The user PIN: its result carries the tries left, a success caches the
// PIN with its length and a failure removes the entry.
TEST_F(XcToken, VerifiesTheUserPinAndKeepsTheCacheInStep) {
    struct Row {
        const char* what;
        const uint8_t* pin;
        uint32_t setTries;  // tries set on the token first (0: none)
        uint32_t expected;
        uint32_t triesAfter;
        uint32_t cachedAfter;
        bool answer160 = false;  // the stand-in answers a wrong PIN with a bare 160
    };
    const Row rows[] = {
        {"right", kUser, 0, 0, kFixtureTries, kLength},
        {"wrong", kWrong, 0, 0x10000u | (kFixtureTries - 1), kFixtureTries - 1, 0},
        {"right again", kUser, 0, 0, kFixtureTries, kLength},
        // No tries told: a failed verification.
        {"wrong, answered 160", kWrong, 0, 18, kFixtureTries - 1, 0, true},
        {"wrong, one try left", kWrong, 1, 0x10000u, 0, 0},
        {"right, blocked", kUser, 0, 0x10000u, 0, 0},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(dvsim::SetWrongPinAnswer(Q().store, 0, r.answer160)) << r.what;
        if (r.setTries != 0) {
            ASSERT_TRUE(dvsim::SetTries(Q().store, 0, TOKEN_PKCS_APPLICATION, kTokenPinUser,
                                        static_cast<uint8_t>(r.setTries)));
        }
        EXPECT_EQ(r.expected, Verify(r.pin, kLength, kXcPinUser)) << r.what;
        EXPECT_EQ(r.triesAfter, PkcsApp().userTries) << r.what;
        EXPECT_EQ(r.cachedAfter, CachedLength()) << r.what;
        EXPECT_EQ(r.cachedAfter != 0 ? 0u : 1u, PinAvailable()) << r.what;
    }
}

// The SO PIN: kept for XC_BlankEkey after a success, wiped after a
// failure, so a blank needs a fresh SO verification.
TEST_F(XcToken, VerifiesTheSoPinAndKeepsItForTheBlankOnly) {
    ASSERT_EQ(0u, Verify(kUser, kLength, kXcPinUser));
    struct Row {
        const char* what;
        const uint8_t* pin;
        uint32_t expected;
        uint32_t soTriesAfter;
    };
    const Row rows[] = {
        {"wrong", kWrong, 18, kFixtureTries - 1},
        {"right", kSo, 0, kFixtureTries},
        {"wrong after a right one", kWrong, 18, kFixtureTries - 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.expected, Verify(r.pin, kLength, kXcPinSo)) << r.what;
        EXPECT_EQ(r.soTriesAfter, PkcsApp().soTries) << r.what;
    }
    // The failed verification left no SO PIN to blank with; the user's
    // cached PIN is untouched by SO verifications.
    EXPECT_EQ(CKR_PIN_INVALID, Q().api.XC_BlankEkey(key_));
    EXPECT_TRUE(PkcsApp().present);
    EXPECT_EQ(kLength, CachedLength());
    ASSERT_EQ(0u, Verify(kSo, kLength, kXcPinSo));
    ASSERT_EQ(0u, Q().api.XC_BlankEkey(key_));
    EXPECT_FALSE(PkcsApp().present);
    EXPECT_EQ(0u, CachedLength());
    // The kept SO PIN went with the blank.
    EXPECT_NE(0u, Q().api.XC_BlankEkey(key_));
}

// Both kinds of change, each made by its own kind: whoever else is logged
// in is logged out first. The user's new PIN is cached with its length,
// the SO's new PIN is kept for the blank.
TEST_F(XcToken, ChangesBothPinsWithTheLoginOfTheirKind) {
    const uint8_t newSo[] = "1234567890";
    struct Row {
        const char* what;
        std::function<uint32_t()> before;  // the login state to start from
        const uint8_t* from;
        uint32_t fromLength;
        const uint8_t* to;
        uint32_t toLength;
        uint32_t kind;
        uint32_t userPinLength, soPinLength;  // on the token after
        uint32_t cached;
    };
    const Row rows[] = {
        {"user, nobody logged in", nullptr, kUser, kLength, kLong, kLongLength, kXcPinUser, 12, 8, 12},
        {"user, the SO logged in", [&] { return Verify(kSo, kLength, kXcPinSo); }, kLong, kLongLength, kUser, kLength,
         kXcPinUser, 8, 8, 8},
        {"SO, the user logged in", [&] { return Verify(kUser, kLength, kXcPinUser); }, kSo, kLength, newSo, 10,
         kXcPinSo, 8, 10, 8},
    };
    for (const Row& r : rows) {
        if (r.before) {
            ASSERT_EQ(0u, r.before()) << r.what;
        }
        EXPECT_EQ(0u, Change(r.from, r.fromLength, r.to, r.toLength, r.kind)) << r.what;
        const App app = PkcsApp();
        EXPECT_EQ(r.userPinLength, app.userPinLength) << r.what;
        EXPECT_EQ(r.soPinLength, app.soPinLength) << r.what;
        EXPECT_EQ(kFixtureTries, app.userTries) << r.what;
        EXPECT_EQ(kFixtureTries, app.soTries) << r.what;
        EXPECT_EQ(r.cached, CachedLength()) << r.what;
    }
    // The blank takes the SO PIN the change kept.
    EXPECT_EQ(0u, Q().api.XC_BlankEkey(key_));
    EXPECT_FALSE(PkcsApp().present);
}

// A refused old PIN: the tries left from the token; from nobody logged in
// a blocked SO PIN counts as no tries left.
TEST_F(XcToken, ARefusedOldPinGivesTheTriesLeft) {
    const uint32_t wrongOnce = 0x10000u | (kFixtureTries - 1);
    EXPECT_EQ(wrongOnce, Change(kWrong, kLength, kLong, kLongLength, kXcPinUser));
    EXPECT_EQ(kFixtureTries - 1, PkcsApp().userTries);
    EXPECT_EQ(wrongOnce, Change(kWrong, kLength, kLong, kLongLength, kXcPinSo));
    EXPECT_EQ(kFixtureTries - 1, PkcsApp().soTries);
    ASSERT_TRUE(dvsim::SetTries(Q().store, 0, TOKEN_PKCS_APPLICATION, kTokenPinSo, 0));
    EXPECT_EQ(0x10000u, Change(kSo, kLength, kLong, kLongLength, kXcPinSo));
    const App app = PkcsApp();
    EXPECT_EQ(8u, app.userPinLength);
    EXPECT_EQ(8u, app.soPinLength);
    EXPECT_EQ(0u, CachedLength());
}

// The SO unblocks the user PIN with a new one; the old entry leaves the
// cache with the module's C_InitPIN.
TEST_F(XcToken, UnblocksTheUserPinWithTheSoPin) {
    ASSERT_EQ(0u, Verify(kUser, kLength, kXcPinUser));
    ASSERT_EQ(kLength, CachedLength());
    ASSERT_TRUE(dvsim::SetTries(Q().store, 0, TOKEN_PKCS_APPLICATION, kTokenPinUser, 0));
    EXPECT_EQ(0x10000u | (kFixtureTries - 1), Q().api.XC_UnlockPin(key_, kWrong, kLength, kLong, kLongLength));
    EXPECT_EQ(kFixtureTries - 1, PkcsApp().soTries);
    EXPECT_EQ(kLength, CachedLength());
    EXPECT_EQ(0u, Q().api.XC_UnlockPin(key_, kSo, kLength, kLong, kLongLength));
    const App app = PkcsApp();
    EXPECT_EQ(kFixtureTries, app.userTries);
    EXPECT_EQ(kLongLength, app.userPinLength);
    EXPECT_EQ(0u, CachedLength());
    EXPECT_EQ(0u, Verify(kLong, kLongLength, kXcPinUser));
    EXPECT_EQ(kLongLength, CachedLength());
}

// The format block: each PIN text is at most 17 characters, the zero after
// it only when it is shorter. A format leaves no cached PIN, no kept SO
// PIN, and the token as the block describes it.
TEST_F(XcToken, FormatsFromTheInitBlock) {
    const std::string so17 = "12345678901234567", user17 = "A1b2C3d4E5f6G7h8I", user12 = "A1b2C3d4E5f6";

    // An initialised token is formatted again with its own SO PIN.
    ASSERT_EQ(0u, Verify(kUser, kLength, kXcPinUser));
    ASSERT_EQ(0u, Verify(kSo, kLength, kXcPinSo));
    const std::string so8(reinterpret_cast<const char*>(kSo), kLength);
    InitBlock block("XC FORMATTED", 12, 5, 7, so8, user12);
    ASSERT_EQ(0u, Q().api.XC_FormatEkey(key_, block.b));
    App app = PkcsApp();
    ASSERT_TRUE(app.present);
    EXPECT_EQ(5u, app.soMax);
    EXPECT_EQ(7u, app.userMax);
    EXPECT_EQ(8u, app.soPinLength);
    EXPECT_EQ(12u, app.userPinLength);
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, Q().f->C_GetTokenInfo(0x700, &info));
    EXPECT_EQ("XC FORMATTED" + std::string(20, ' '), std::string(reinterpret_cast<char*>(info.label), 32));
    EXPECT_EQ(0u, CachedLength());
    // No SO PIN kept: the blank needs a new SO verification.
    EXPECT_EQ(CKR_PIN_INVALID, Q().api.XC_BlankEkey(key_));
    EXPECT_TRUE(PkcsApp().present);
    EXPECT_EQ(0u, Verify(reinterpret_cast<const uint8_t*>(user12.data()), 12, kXcPinUser));
    EXPECT_EQ(12u, CachedLength());
    ASSERT_EQ(0u, Verify(kSo, kLength, kXcPinSo));
    ASSERT_EQ(0u, Q().api.XC_BlankEkey(key_));
    EXPECT_FALSE(PkcsApp().present);

    // A blank token takes the SO PIN of the block: here the longest ones,
    // 17 characters that fill their fields; tries of 0 are the configured
    // ones.
    InitBlock again("XC AGAIN", 0, 0, 0, so17, user17);
    ASSERT_EQ(0u, Q().api.XC_FormatEkey(key_, again.b));
    app = PkcsApp();
    ASSERT_TRUE(app.present);
    EXPECT_EQ(17u, app.soPinLength);
    EXPECT_EQ(17u, app.userPinLength);
    EXPECT_EQ(6u, app.soMax);
    EXPECT_EQ(6u, app.userMax);
    EXPECT_EQ(0u, Verify(reinterpret_cast<const uint8_t*>(user17.data()), 17, kXcPinUser));
    EXPECT_EQ(0u, Verify(reinterpret_cast<const uint8_t*>(so17.data()), 17, kXcPinSo));
}

// A key is formatted through its slot, connected or not: disconnected
// while another key keeps the library running, it loses its cached PIN
// all the same, and connects again to the formatted token.
TEST_F(XcToken, AFormatOfAKeyNotConnectedRemovesItsCachedPin) {
    xctest::Quessar& q = Q();
    ASSERT_EQ(0u, Verify(kUser, kLength, kXcPinUser));
    ASSERT_EQ(kLength, CachedLength());
    q.Tokens(2);
    char state[8];
    uint32_t n = sizeof(state);
    ASSERT_EQ(0u, q.api.XC_GetDevState(state, &n));
    ASSERT_EQ("11000000", std::string(state, 8));
    XcKeyHandle other = 0;
    ASSERT_EQ(0u, q.api.XC_ConnectEkey(1, &other));
    ASSERT_EQ(0u, q.api.XC_DisconnectEkey(key_));
    const std::string so8(reinterpret_cast<const char*>(kSo), kLength);
    const std::string user8(reinterpret_cast<const char*>(kUser), kLength);
    InitBlock block("XC FORMATTED", 12, 0, 0, so8, user8);
    EXPECT_EQ(0u, q.api.XC_FormatEkey(key_, block.b));
    EXPECT_EQ(0u, CachedLength());
    EXPECT_EQ(0u, q.api.XC_ConnectEkey(0, &key_));
    EXPECT_EQ(0u, q.api.XC_DisconnectEkey(other));
}

TEST_F(XcToken, DrawsRandomBytesFromTheToken) {
    uint8_t a[32] = {}, b[32] = {};
    const uint8_t zero[32] = {};
    ASSERT_EQ(0u, Q().api.XC_GenRandom(key_, a, sizeof(a)));
    ASSERT_EQ(0u, Q().api.XC_GenRandom(key_, b, sizeof(b)));
    EXPECT_NE(0, memcmp(a, zero, sizeof(a)));
    EXPECT_NE(0, memcmp(a, b, sizeof(a)));
}

}  // namespace
