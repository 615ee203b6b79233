// The token storage on Windows against the virtual token through the HID
// shim: personalisation of blank tokens (profiles A and C) through the
// token layer, files in both areas, a certificate and a data object; a
// second process (the 64-bit peer, so of the other bitness in the 32-bit
// run) that sees them through the shared section with no plain card read
// and no secret byte in the section; and a tear between the two bitmap
// writes repaired by the next connect. Needs a running vtokend
// (VTOKEN_ADDR); skipped otherwise.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "libs/config/builtin_keys.h"
#include "libs/alg/alg_lib.h"
#include "ii/slot/device/dev_lock.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/token/token_fs.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_keys.h"
#include "ii/slot/token/token_layer.h"
#include "ii/slot/token/token_objects.h"
#include "tests/slot/token_storage_wine.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"

using namespace storage_test;

namespace {

class StopServicesAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        if (AlgLibIsInitialised()) {
            AlgLibFinal();
        }
    }
};
::testing::Environment* const g_stop_services = ::testing::AddGlobalTestEnvironment(new StopServicesAtEnd);

struct Token {
    int slot;
    std::string serial;
};

std::vector<Token> ListTokens() {
    std::vector<Token> out;
    std::istringstream in(Ctl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int slot = 0;
        char serial[32], ids[32], ver[16], state[16];
        if (sscanf(line.c_str(), "%d %31s %31s %15s %15s", &slot, serial, ids, ver, state) == 5 &&
            strncmp(ids, "a5a5:", 5) == 0) {
            out.push_back({slot, serial});
        }
    }
    return out;
}

std::string PeerPath() {
    char dir[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("II_PEER_DIR", dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) {
        n = GetModuleFileNameA(nullptr, dir, sizeof dir);
        while (n > 0 && dir[n - 1] != '\\' && dir[n - 1] != '/') {
            --n;
        }
        dir[n > 0 ? n - 1 : 0] = 0;
    }
    return std::string(dir) + "\\token_peer.exe";
}

DWORD RunPeer(const std::string& args) {
    std::string cmd = "\"" + PeerPath() + "\" " + args;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return 998;
    }
    CloseHandle(pi.hThread);
    DWORD code = 999;
    if (WaitForSingleObject(pi.hProcess, 180000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    }
    CloseHandle(pi.hProcess);
    return code;
}

// The card log's lines of slot s served after the line `marker` (which
// must be among the last 75 lines: a control answer holds 8 KiB).
std::vector<std::string> LogSince(const std::string& marker, int s) {
    std::istringstream in(Ctl("log 75"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    auto it = std::find(lines.begin(), lines.end(), marker);
    EXPECT_TRUE(it != lines.end()) << "log marker not found: " << marker;
    std::vector<std::string> out;
    const std::string tag = " slot=" + std::to_string(s) + " ";
    for (auto i = it == lines.end() ? lines.begin() : it + 1; i != lines.end(); ++i) {
        if (i->find(tag) != std::string::npos) {
            out.push_back(*i);
        }
    }
    return out;
}

std::string LastLogLine() {
    std::string last = Ctl("log 1");
    while (!last.empty() && last.back() == '\n') {
        last.pop_back();
    }
    return last;
}

bool WalkClean(int s) { return Ctl("fswalk " + std::to_string(s)).find(" 0 problems") != std::string::npos; }

class TokenWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveServer()) {
            return;
        }
        HidPlatformInstall(VtokenShimPlatform());
        ASSERT_EQ(BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64), 0u);
        ASSERT_EQ(OpenDevShareMutex(), 0u);
        // Two blank tokens of this test's own: the lane's server keeps the
        // tokens that earlier programs added and changed.
        for (int i = 0; i < 2; ++i) {
            int id = atoi(Ctl("add C").c_str());
            for (const Token& t : ListTokens()) {
                if (t.slot == id) {
                    own_[i] = t;
                }
            }
            ASSERT_NE(own_[i].slot, 0) << "the server added no token";
        }
        // Profiles (they choose the product id in the device path) and
        // power are set before this process first enumerates the devices.
        Ctl("profile " + std::to_string(own_[0].slot) + " A");
        Ctl("profile " + std::to_string(own_[1].slot) + " C");
        Ctl("plug " + std::to_string(own_[0].slot));
        Ctl("plug " + std::to_string(own_[1].slot));
    }
    static Token own_[2];

    static void TearDownTestSuite() {
        if (HaveServer()) {
            for (uint32_t s = 1; s <= HID_PORT_COUNT; ++s) {
                if (SlotRecord(s)->ops != nullptr) {
                    SlotDisconnect(s);
                }
            }
            CloseDevShareMutex();
        }
    }

    // A blank token of the profile, connected and personalised through the
    // token layer; returns the slot (0 on failure).
    uint32_t Personalised(const Token& t, const char* profile) {
        const std::string s = std::to_string(t.slot);
        Ctl("profile " + s + " " + profile);
        Ctl("plug " + s);
        Ctl("policy " + s + " auto-ok 0");
        uint32_t rc = 0;
        uint32_t slot = ConnectSlot(t.serial, &rc);
        EXPECT_EQ(rc, 0u);
        if (slot == 0 || rc != 0) {
            return 0;
        }
        EXPECT_EQ(qntDevLock(), 0u);
        TokenInitBlock b{};
        b.label = reinterpret_cast<const uint8_t*>(kLabel);
        b.label_len = static_cast<uint32_t>(strlen(kLabel));
        b.pin = reinterpret_cast<const uint8_t*>(kPin);
        b.pin_len = static_cast<uint32_t>(strlen(kPin));
        b.value1 = b.value2 = b.value3 = vtoken::kObjectIndexCount;
        rc = TokenInit(slot, &b);
        if (rc == 0) {
            rc = TokenVerifyPin(slot, b.pin, b.pin_len, 1);
        }
        qntDevUnlock();
        EXPECT_EQ(rc, 0u);
        return rc == 0 ? slot : 0;
    }
};

Token TokenWine::own_[2];

uint32_t PutFile(uint32_t slot, uint16_t fid, uint32_t mode, const std::vector<uint8_t>& data) {
    uint32_t rc = FileCreate(slot, fid, static_cast<uint32_t>(data.size()), mode);
    return rc != 0 ? rc : FileWriteBinary(slot, data.data(), 0, static_cast<uint16_t>(data.size()));
}

TEST_F(TokenWine, PersonaliseStoreAndShareWithASecondProcess) {
    NEED_SERVER();
    // Cards from version 0x0200 lay out their own header (label "VToken").
    const struct {
        const char* profile;
        Token token;
        const char* label;
    } cases[] = {{"A", own_[0], kLabel}, {"C", own_[1], vtoken::kCardLabel}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        uint32_t slot = Personalised(c.token, c.profile);
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(qntDevLock(), 0u);
        EXPECT_EQ(PutFile(slot, kPublicFile, 0, Pattern(kPublicSize, 1)), 0u);
        EXPECT_EQ(PutFile(slot, kSecretFile, TOKEN_MODE_SECRET, Pattern(kSecretSize, 2)), 0u);
        EXPECT_EQ(PutFile(slot, 0x0503, 0, Pattern(500, 5)), 0u);
        EXPECT_EQ(FileDelete(slot, 0x0503, 0), 0u);
        EXPECT_EQ(FileSelect(slot, 0x0503, 0), 21u);
        std::vector<uint8_t> cert = Pattern(kCertSize, 3), data = Pattern(kDataSize, 4);
        EXPECT_EQ(WriteCertBlocks(slot, kCertEntry, cert.data(), kCertSize), 0u);
        EXPECT_EQ(DataObjectWrite(slot, kDataObject, 0, 0, 0, data.data(), kDataSize), 0u);
        EXPECT_EQ(DataObjectWrite(slot, 1, 0, 0, 0, data.data(), 10), 0u);
        EXPECT_EQ(DataObjectDelete(slot, 1), 0u);
        // A private-key record goes to the card only (under secure messaging).
        RsaKeyRecord key{};
        key.bits = 1024;
        std::vector<uint8_t> prime = Pattern(64, 8);
        memcpy(key.primes[0], prime.data(), 64);
        EXPECT_EQ(WritePrivateKeyRecord(slot, 0x9005, &key), 0u);
        std::vector<uint8_t> got(kCertSize);
        EXPECT_EQ(ReadCertBlocks(slot, kCertEntry, got.data(), kCertSize), 0u);
        EXPECT_EQ(got, cert);
        uint32_t len = kCertSize;
        EXPECT_EQ(DataObjectRead(slot, kDataObject, got.data(), &len), 0u);
        EXPECT_EQ(len, kDataSize);
        ASSERT_EQ(qntDevUnlock(), 0u);
        EXPECT_TRUE(WalkClean(c.token.slot)) << Ctl("fswalk " + std::to_string(c.token.slot));
        // The second process: everything public comes from the section.
        std::string marker = LastLogLine();
        EXPECT_EQ(RunPeer("check " + c.token.serial + " " + c.label), 0u) << PeerPath();
        size_t secure_reads = 0;
        for (const std::string& l : LogSince(marker, c.token.slot)) {
            EXPECT_EQ(l.find("plain apdu=00 B0"), std::string::npos) << l;
            EXPECT_EQ(l.find("plain apdu=80 B0"), std::string::npos) << l;
            if (l.find("secure apdu=00 B0") != std::string::npos || l.find("secure apdu=80 B0") != std::string::npos) {
                ++secure_reads;
            }
        }
        EXPECT_GT(secure_reads, 0u) << "the data object comes from the card";
        // Nor does this process's section hold the secret bytes.
        const uint8_t* view = TokenImageSection(slot);
        ASSERT_NE(view, nullptr);
        const uint8_t* end = view + SlotRecord(slot)->share.size;
        EXPECT_EQ(std::search(view, end, data.begin(), data.begin() + 16), end);
        EXPECT_EQ(std::search(view, end, prime.begin(), prime.begin() + 16), end);
    }
}

TEST_F(TokenWine, ATornBitmapWriteIsRepairedOnTheNextConnect) {
    NEED_SERVER();
    Token t = own_[1];
    const std::string s = std::to_string(t.slot);
    uint32_t slot = Personalised(t, "C");
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(qntDevLock(), 0u);
    EXPECT_EQ(PutFile(slot, kPublicFile, 0, Pattern(kPublicSize, 1)), 0u);
    EXPECT_EQ(PutFile(slot, kSecretFile, TOKEN_MODE_SECRET, Pattern(kSecretSize, 2)), 0u);
    // Create writes the head block, the chain, the working copy and then the
    // main bitmap: the fourth update finds the card without power.
    Ctl("fault " + s + " tear 4");
    EXPECT_NE(FileCreate(slot, 0x0601, 130, 0), 0u);
    ASSERT_EQ(qntDevUnlock(), 0u);
    std::string walk = Ctl("fswalk " + s);
    EXPECT_NE(walk.find("bitmaps differ"), std::string::npos) << walk;
    Ctl("unplug " + s);
    Ctl("plug " + s);
    uint32_t rc = 0;
    slot = ConnectSlot(t.serial, &rc);
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(WalkClean(t.slot)) << Ctl("fswalk " + s);
    ASSERT_EQ(qntDevLock(), 0u);
    std::vector<uint8_t> got(kPublicSize);
    EXPECT_EQ(FileSelect(slot, kPublicFile, 0), 0u);
    EXPECT_EQ(FileReadBinary(slot, got.data(), 0, kPublicSize), 0u);
    EXPECT_EQ(got, Pattern(kPublicSize, 1));
    EXPECT_EQ(TokenVerifyPin(slot, reinterpret_cast<const uint8_t*>(kPin), 8, 1), 0u);
    EXPECT_EQ(FileSelect(slot, kSecretFile, TOKEN_MODE_SECRET), 0u);
    EXPECT_EQ(FileReadBinary(slot, got.data(), 0, kSecretSize), 0u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + kSecretSize, Pattern(kSecretSize, 2).begin()));
    // The torn file exists whole: its blocks are marked and it takes data.
    EXPECT_EQ(FileSelect(slot, 0x0601, 0), 0u);
    std::vector<uint8_t> fresh = Pattern(130, 6);
    EXPECT_EQ(FileWriteBinary(slot, fresh.data(), 0, 130), 0u);
    EXPECT_EQ(FileReadBinary(slot, got.data(), 0, 130), 0u);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), got.begin()));
    ASSERT_EQ(qntDevUnlock(), 0u);
    EXPECT_TRUE(WalkClean(t.slot)) << Ctl("fswalk " + s);
}

}  // namespace
