// The user PIN shared between processes through the real path: a PIN
// verified with XC_VerifyPin in this process logs the same key in from a
// second process (this program run again as "peer") with no dialog and
// with the PIN's true length; with SHARE_PIN_ACROSS_PROCESS 0 the second
// process asks for the PIN, and under the key's no-PIN-cache flag nothing
// is stored. Both processes load Quessar from the scripted dialog
// library's folder; the library's call log, the stand-in's count of PIN
// presentations and its try counter are the oracle.
//
// The peer connects key 1, asks XC_GetEkeyParam id 14 with flag 0 (the
// login step) and exits with 2 * that result + 1 when its module then holds
// the user's login (a session of its own on the slot is a user session).
#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "legacy/xc/xc_pin_cache.h"
#include "tests/legacy/xc_test_util.h"

namespace {

const uint8_t kLong[] = "A1b2C3d4E5f6";  // the longest PIN of the default rule
const uint32_t kLongLength = 12;
const uint32_t kIdNoPinCache = 9, kIdRemoveCachedPin = 11, kIdPinAvailable = 14;
const CK_SLOT_ID kSlot0 = 0x700;

std::string LogPath() {
    static const std::string path = wintest::TempPath("xc_share.log");
    return path;
}

std::string Config(const char* extra = "") {
    return xctest::ConfigText(("LOGFILE = " + LogPath() + "\r\nLOGLEVEL = 2\r\n" + extra).c_str());
}

// The scripted dialog library's script and its call log, in a folder of
// this run; the peer finds the script through the inherited environment.
std::string ScriptFolder() {
    static const std::string folder = wintest::TempPath("xc_share_ui\\");
    return folder;
}

int Peer() {
    const std::string dir = xctest::ScriptedUiFolder();
    if (LoadLibraryExA((dir + qtest::TokenApiName()).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) {
        return 100;
    }
    HMODULE dll = LoadLibraryExA((dir + qtest::ModuleName()).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == nullptr) {
        return 101;
    }
    auto proc = [dll](const char* name) { return reinterpret_cast<void (*)()>(GetProcAddress(dll, name)); };
    auto connect = reinterpret_cast<decltype(&XC_ConnectEkey)>(proc("XC_ConnectEkey"));
    auto get = reinterpret_cast<decltype(&XC_GetEkeyParam)>(proc("XC_GetEkeyParam"));
    auto disconnect = reinterpret_cast<decltype(&XC_DisconnectEkey)>(proc("XC_DisconnectEkey"));
    auto list = reinterpret_cast<CK_C_GetFunctionList>(proc("C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    XcKeyHandle key = 0;
    if (connect == nullptr || get == nullptr || disconnect == nullptr || list == nullptr || list(&f) != CKR_OK ||
        connect(0, &key) != 0) {
        return 102;
    }
    char text[4] = "x";
    uint32_t length = sizeof(text);
    const uint32_t available = get(key, kIdPinAvailable, text, &length, 0);
    CK_SESSION_HANDLE h = 0;
    CK_SESSION_INFO info = {};
    bool user = f->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK &&
                f->C_GetSessionInfo(h, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS;
    f->C_CloseSession(h);
    disconnect(key);
    return static_cast<int>(2 * available + (user ? 1 : 0));
}

xctest::Quessar& Q() {
    static xctest::Quessar q;
    if (q.dll == nullptr) {
        CreateDirectoryA(ScriptFolder().c_str(), nullptr);
        SetEnvironmentVariableA("XC_UI_SCRIPT", (ScriptFolder() + "script.txt").c_str());
        q.Load("xc_share_store", xctest::ScriptedUiFolder(), Config());
    }
    return q;
}

struct PeerRun {
    long exit = -1;
    uint32_t dialogs = 0;      // PIN dialogs the peer showed
    uint32_t presented = 0;    // PINs presented to token 0 (ordinal 20)
};

// Runs the peer with the dialog script given; the stand-in's counters and
// the call log start from zero.
PeerRun RunPeer(const std::string& script) {
    PeerRun run;
    const std::string log = ScriptFolder() + "calls.log";
    DeleteFileA(log.c_str());
    FILE* out = fopen((ScriptFolder() + "script.txt").c_str(), "wb");
    EXPECT_NE(nullptr, out);
    if (out == nullptr) {
        return run;
    }
    fputs(script.c_str(), out);
    fclose(out);
    EXPECT_TRUE(dvsim::ResetCallCounts(Q().store, 0));
    wintest::Process p;
    EXPECT_TRUE(p.Start("test_xc_share.exe", "peer", true));
    run.exit = p.Wait(60000);
    for (const std::string& line : wintest::ReadLines(log)) {
        run.dialogs += line.find("entry=2 ") != std::string::npos ? 1 : 0;
    }
    run.presented = dvsim::CallCount(Q().store, 0, 20);
    return run;
}

uint32_t UserTries() {
    std::string dump = dvsim::Dump(Q().store, 0);
    size_t at = dump.find(" DalvernPKCSV3 user ");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(atoi(dump.c_str() + at + 20));
}

// The length of token 0's cached PIN, read in this process; 0 for none.
uint32_t CachedLength() {
    return xctest::CachedPinLength(Q().store, 0);
}

class XcShare : public ::testing::Test {
protected:
    // A fresh token in port 0 whose user PIN is the 12-character one, set
    // and then verified here: the cache holds it.
    void SetUp() override {
        xctest::Quessar& q = Q();
        ASSERT_NE(nullptr, q.dll);
        ASSERT_NO_FATAL_FAILURE(q.ConnectFresh(&key_));
        ASSERT_EQ(0u, q.api.XC_ChangePin(key_, qtest::kUserPin, qtest::kPinLength, kLong, kLongLength, kXcPinUser));
    }
    // The log of both processes (LOGLEVEL 2) holds neither PIN.
    void TearDown() override {
        Q().WriteConfig(Config());
        EXPECT_EQ(0u, Q().api.XC_DisconnectEkey(key_));
        const std::vector<std::string> lines = wintest::ReadLines(LogPath());
        EXPECT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            EXPECT_EQ(std::string::npos, line.find(reinterpret_cast<const char*>(kLong))) << line;
            EXPECT_EQ(std::string::npos, line.find(DVSIM_USER_PIN)) << line;
        }
        DeleteFileA(LogPath().c_str());
    }
    XcKeyHandle key_ = 0;
};

TEST_F(XcShare, AVerifiedPinLogsTheKeyInFromAnotherProcess) {
    ASSERT_EQ(0u, Q().api.XC_VerifyPin(key_, kLong, kLongLength, kXcPinUser));
    ASSERT_EQ(kLongLength, CachedLength());
    const PeerRun run = RunPeer("");
    EXPECT_EQ(1, run.exit);         // a PIN available, and the peer logged in
    EXPECT_EQ(0u, run.dialogs);
    EXPECT_EQ(1u, run.presented);   // one presentation: the right PIN, right length
    EXPECT_EQ(static_cast<uint32_t>(dvsim::kFixtureTries), UserTries());
}

TEST_F(XcShare, WithoutSharingTheOtherProcessAsks) {
    ASSERT_EQ(0u, Q().api.XC_VerifyPin(key_, kLong, kLongLength, kXcPinUser));
    ASSERT_EQ(kLongLength, CachedLength());
    Q().WriteConfig(Config("SHARE_PIN_ACROSS_PROCESS = 0\r\n"));
    const PeerRun run = RunPeer(std::string("pin ") + reinterpret_cast<const char*>(kLong) + "\n");
    EXPECT_EQ(1, run.exit);
    EXPECT_EQ(1u, run.dialogs);
    EXPECT_EQ(1u, run.presented);
    EXPECT_EQ(static_cast<uint32_t>(dvsim::kFixtureTries), UserTries());
}

TEST_F(XcShare, TheNoPinCacheFlagStoresNothing) {
    const uint32_t on = 1, off = 0;
    ASSERT_EQ(0u, Q().api.XC_SetEkeyParam(key_, kIdRemoveCachedPin, nullptr, 0, 0));
    ASSERT_EQ(0u, Q().api.XC_SetEkeyParam(key_, kIdNoPinCache, &on, sizeof(on), 0));
    EXPECT_EQ(0u, Q().api.XC_VerifyPin(key_, kLong, kLongLength, kXcPinUser));
    EXPECT_EQ(0u, Q().api.XC_ChangePin(key_, kLong, kLongLength, kLong, kLongLength, kXcPinUser));
    EXPECT_EQ(0u, CachedLength());
    const PeerRun run = RunPeer("cancel\n");
    EXPECT_EQ(2, run.exit);         // no PIN available, not logged in
    EXPECT_EQ(1u, run.dialogs);
    EXPECT_EQ(0u, run.presented);
    ASSERT_EQ(0u, Q().api.XC_SetEkeyParam(key_, kIdNoPinCache, &off, sizeof(off), 0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "peer") == 0) {
        return Peer();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
