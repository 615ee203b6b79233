// The transport on Windows against the virtual token, through the HID shim
// in place of hid.dll and setupapi: enumeration, connection and channel
// choice, plain exchanges, busy and malformed replies, unplugging during a
// poll, arrival and removal through the notification window, the device
// lock and the per-token section. Needs a running vtokend whose address is
// in VTOKEN_ADDR; skipped otherwise.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libs/config/builtin_keys.h"
#include "libs/alg/alg_lib.h"
#include "libs/alg/md5.h"
#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/card_pin.h"
#include "ii/slot/card/hex_util.h"
#include "ii/slot/card/hvk_apdu.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/device/dev_lock.h"
#include "libs/config/device_ids.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/device/hid_transport.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_ops.h"
#include "libs/oslayer/object_namespace.h"
#include "ii/slot/device/slot_names.h"
#include "ii/slot/device/slot_sharemem.h"
#include "ii/slot/slot_status.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

// Ends the library's services as the library's own unloading does: the
// logger's threads stop before the process exits, instead of being killed
// by the exit.
class StopServicesAtEnd : public ::testing::Environment {
public:
    // Runs once after every suite has finished; the initialised check means AlgLibFinal is called
    // only when something started the library, so a run where every test was skipped for lack of a
    // server finalises nothing.
    void TearDown() override {
        if (AlgLibIsInitialised()) {
            AlgLibFinal();
        }
    }
};
::testing::Environment* const g_stop_services = ::testing::AddGlobalTestEnvironment(new StopServicesAtEnd);

// One row of the server's token list: slot is the server's own numbering, serial the token's
// serial text, version the card version read as hex, and plugged whether the state column read
// exactly "plugged".
struct Token {
    int slot;
    std::string serial;
    uint16_t version;
    bool plugged;
};

// The server's tokens (decoys left out).
std::vector<Token> ListTokens() {
    // Each reply line must yield five whitespace-separated fields (slot, serial, id pair, version,
    // state) or it is skipped; the width limits keep the fields inside their arrays. Only ids
    // starting with "a5a5:" are kept, which is how decoys drop out. Example: "3 ABCD012345
    // a5a5:5a02 0201 plugged" gives slot 3, version 0x0201 and plugged true.
    std::vector<Token> out;
    std::istringstream in(Ctl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int slot = 0;
        char serial[32], ids[32], ver[16], state[16];
        if (sscanf(line.c_str(), "%d %31s %31s %15s %15s", &slot, serial, ids, ver, state) != 5) {
            continue;
        }
        if (strncmp(ids, "a5a5:", 5) != 0) {
            continue;
        }
        out.push_back({slot, serial, static_cast<uint16_t>(strtoul(ver, nullptr, 16)), strcmp(state, "plugged") == 0});
    }
    return out;
}

// Lowercases byte by byte through unsigned char, because tolower is undefined for negative char
// values; ConnectToken uses it to match a serial against enumerated paths in lower case.
std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Setup is done once for the whole suite and shared by every test, while each test starts with
// every port disconnected.
class SlotWine : public ::testing::Test {
protected:
    // Without a server nothing is installed, and each server test then skips through NEED_SERVER;
    // the tests that call no server still run.
    static void SetUpTestSuite() {
        if (!HaveServer()) {
            return;
        }
        // Installed before the first enumeration, so every HID call in these tests goes to the
        // shim and the virtual token.
        HidPlatformInstall(VtokenShimPlatform());
        // The virtual token's records are signed by the project's test maker.
        ASSERT_EQ(BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64), 0u);
        // Opened once for the suite and closed in TearDownTestSuite; ConnectToken and the lock
        // tests take the lock through it.
        ASSERT_EQ(OpenDevShareMutex(), 0u);
        // Three tokens of the three profiles, plugged.
        std::vector<Token> t = ListTokens();
        // ListTokens already leaves decoys out, so this counts real tokens only; each "add C"
        // creates one more and the list is read again.
        while (t.size() < 3) {
            Ctl("add C");
            t = ListTokens();
        }
        // Profiles follow list order, t[0] A, t[1] B, t[2] C, and the tests pick tokens by these
        // indexes, e.g. index 2 for the SM2-capable card.
        const char* profiles[3] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            Ctl("profile " + std::to_string(t[i].slot) + " " + profiles[i]);
            Ctl("plug " + std::to_string(t[i].slot));
            Ctl("policy " + std::to_string(t[i].slot) + " auto-ok 0");
        }
    }
    // Disconnects every port before the mutex is closed, and only when setup ran against a server.
    static void TearDownTestSuite() {
        if (HaveServer()) {
            for (uint32_t p = 0; p < HID_PORT_COUNT; ++p) {
                HidDisconnect(p);
            }
            CloseDevShareMutex();
        }
    }
    // No connection from an earlier test, even one that failed midway, is reused by the next.
    void SetUp() override {
        for (uint32_t p = 0; p < HID_PORT_COUNT; ++p) {
            HidDisconnect(p);
        }
    }

    // Enumerates and connects the port of the server's token `slot`;
    // returns the port or -1.
    int ConnectToken(int slot) {
        // Enumeration comes first so that ports and their paths are fresh before matching by
        // serial.
        HidEnumPort ports[HID_PORT_COUNT];
        if (HidEnum(ports) != 0) {
            return -1;
        }
        std::string serial;
        for (const Token& t : ListTokens()) {
            if (t.slot == slot) {
                serial = Lower(t.serial);
            }
        }
        for (uint32_t p = 0; p < HID_PORT_COUNT; ++p) {
            // A state of '1' marks a port that enumeration filled; the token is found by its
            // lowercased serial appearing in the port's path.
            if (ports[p].state == '1' && std::string(ports[p].path).find(serial) != std::string::npos) {
                // Connecting reads the card version: under the device
                // lock, as every caller does.
                if (qntDevLock() != 0) {
                    return -1;
                }
                uint32_t connected = HidConnect(p, ports[p].path);
                qntDevUnlock();
                if (connected != 0) {
                    return -1;
                }
                // Records are numbered from 1 and ports from 0: port p is slot p + 1, the number
                // every Cos call below passes. The record is rebuilt from zero, given the
                // transport ops, marked present and flagged open, so slot calls route through this
                // port.
                DeviceRecord* r = SlotRecord(p + 1);
                memset(r, 0, sizeof *r);
                GetTransportOps(1, &r->ops);
                r->info.state = SLOT_STATE_PRESENT;
                // The length plus one copies the terminator, so r->path stays a C string.
                memcpy(r->path, ports[p].path, strlen(ports[p].path) + 1);
                r->transport_open = 1;
                return static_cast<int>(p);
            }
        }
        return -1;
    }
};

// Needs only enumeration: every known port must pass the path check, and their count must equal
// the plugged tokens, capped at 12 ports.
TEST_F(SlotWine, EnumerationFindsTheTokensOnly) {
    NEED_SERVER();
    HidEnumPort ports[HID_PORT_COUNT];
    ASSERT_EQ(HidEnum(ports), 0u);
    size_t plugged = 0;
    for (const Token& t : ListTokens()) {
        plugged += t.plugged ? 1 : 0;
    }
    size_t known = 0;
    for (const HidEnumPort& p : ports) {
        if (p.state == '1') {
            ++known;
            EXPECT_TRUE(IsSupportHidKey(p.path)) << p.path;
        }
    }
    EXPECT_EQ(known, plugged < 12 ? plugged : 12);
    // Known ports are reported again without a new search.
    HidEnumPort again[HID_PORT_COUNT];
    ASSERT_EQ(HidEnum(again), 0u);
    // The comparison covers the whole array byte for byte, unused entries included, so the second
    // call must write exactly the same bytes.
    EXPECT_EQ(memcmp(ports, again, sizeof ports), 0);
}

// Needs no server: vendor and product must both match a supported pair, and a path cut before the
// product id is refused. HidConnect refuses an unsupported path with SLOT_E_NOT_SUPPORTED, port 12
// as a bad argument, and a supported path that names no token with SLOT_E_OPEN_FAILED.
TEST_F(SlotWine, PathChecks) {
    EXPECT_TRUE(IsSupportHidKey("\\\\?\\hid#vid_a5a5&pid_5a02#7&x&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"));
    EXPECT_TRUE(IsSupportHidKey("\\\\?\\HID#VID_A5A5&PID_5A01#"));
    EXPECT_FALSE(IsSupportHidKey("\\\\?\\hid#vid_046d&pid_c52b#7&x&0&0000"));
    EXPECT_FALSE(IsSupportHidKey("\\\\?\\hid#vid_a5a5&pid_5a03#7&x&0&0000"));
    EXPECT_FALSE(IsSupportHidKey("\\\\?\\hid#vid_a5a5&pid"));
    EXPECT_EQ(HidConnect(0, "\\\\?\\hid#vid_046d&pid_c52b#7&x&0&0000"), SLOT_E_NOT_SUPPORTED);
    EXPECT_EQ(HidConnect(12, "x"), SLOT_E_BAD_ARGUMENT);
    EXPECT_EQ(HidConnect(0, "\\\\?\\hid#vid_a5a5&pid_5a01#7&nosuchtoken&0&0000"), SLOT_E_OPEN_FAILED);
}

// Profiles A and B must end on the RSA channel and C on SM2; the serial is 10 raw bytes with no
// terminator, so it is compared with an explicit length.
TEST_F(SlotWine, ConnectPicksTheChannelAndReadsTheToken) {
    NEED_SERVER();
    std::vector<Token> t = ListTokens();
    const uint32_t channel[3] = {HID_CHANNEL_RSA, HID_CHANNEL_RSA, HID_CHANNEL_SM2};
    for (int i = 0; i < 3; ++i) {
        int port = ConnectToken(t[i].slot);
        ASSERT_GE(port, 0) << t[i].slot;
        EXPECT_EQ(HidPortAt(port)->channel, channel[i]);
        uint8_t serial[10];
        ASSERT_EQ(CosGetSerial(port + 1, serial), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 10), t[i].serial);
        uint16_t version = 0;
        ASSERT_EQ(CosGetCardVersion(port + 1, &version), 0u);
        EXPECT_EQ(version, t[i].version);
    }
}

// Trace texts gathered by Collect while the observer is set; each is copied into a std::string.
std::vector<std::string> g_texts;
void Collect(const char* t) { g_texts.push_back(t); }

// Matching ignores case by uppercasing each trace, so needles must be given in upper case.
bool TextsContain(const std::string& needle) {
    for (const std::string& t : g_texts) {
        std::string up = t;
        for (char& c : up) {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        if (up.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Connects each profile, negotiates its channel, reads serial and version
// and verifies the PIN through the card command set; no secret is traced.
TEST_F(SlotWine, SecureChannelAndPinOnEveryProfile) {
    NEED_SERVER();
    std::vector<Token> t = ListTokens();
    g_texts.clear();
    SlotTraceSetObserver(Collect);
    std::vector<std::string> secrets;
    for (int i = 0; i < 3; ++i) {
        std::string s = std::to_string(t[i].slot);
        // PIN 1 is set and marked unchanged, which the change-state read below expects as 0; six
        // tries is what the dump check looks for.
        Ctl("pin " + s + " 1 tarnwick unchanged");
        Ctl("tries " + s + " 1 6");
        int port = ConnectToken(t[i].slot);
        ASSERT_GE(port, 0);
        uint8_t serial[10];
        ASSERT_EQ(CosGetSerial(port + 1, serial), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 10), t[i].serial);
        uint16_t version = 0;
        ASSERT_EQ(CosGetCardVersion(port + 1, &version), 0u);
        EXPECT_EQ(version, t[i].version);
        // Starts at 9 so that a call which writes nothing cannot pass as 0.
        uint8_t changed = 9;
        ASSERT_EQ(CosGetPinChangeState(port + 1, 1, &changed), 0u) << i;
        EXPECT_EQ(changed, 0);
        // A nonzero tag shows that a session was negotiated on this port by the time the calls
        // above finish.
        EXPECT_NE(HidPortAt(port)->session.tag, 0u);
        uint8_t key[16];
        // Cards below version 0x0200 take the MD5 of the PIN through external authentication;
        // later cards take a key derived from the PIN and the 16-character device id, whose array
        // holds the terminator as well.
        if (version < 0x0200) {
            Md5Ctx ctx;
            Md5Init(&ctx);
            Md5Update(&ctx, reinterpret_cast<const uint8_t*>("tarnwick"), 8);
            Md5Final(&ctx, key);
            ASSERT_EQ(CosExternalAuthenticateEx(port + 1, 1, key, 16), 0u);
        } else {
            char id[17];
            ASSERT_EQ(CosGetDeviceId(port + 1, id), 0u);
            ASSERT_EQ(PinKeyDerive(reinterpret_cast<const uint8_t*>("tarnwick"), 8, id, key), 0u);
            ASSERT_EQ(CardPinVerify(port + 1, 1, key), 0u);
        }
        // The server's own dump confirms that the card counted the PIN as verified with six tries
        // left.
        EXPECT_NE(Ctl("dump " + s).find("pin1 tries 6 verified 1"), std::string::npos);
        // Holds 32 hex digits and the terminator; the derived PIN key and then the session key are
        // both kept as secrets that must not appear in traces.
        char hex[33];
        BytesToHex(hex, key, 16, 0);
        secrets.push_back(hex);
        memcpy(&key, HidPortAt(port)->session.key, 16);
        BytesToHex(hex, key, 16, 0);
        secrets.push_back(hex);
    }
    SlotTraceSetObserver(nullptr);
    ASSERT_FALSE(g_texts.empty());
    EXPECT_FALSE(TextsContain("TARNWICK"));
    EXPECT_FALSE(TextsContain("7461726E7769636B"));  // the PIN as hex
    for (const std::string& s : secrets) {
        // Only the first eight hex digits are searched, so even a partial leak of any key fails
        // the test.
        EXPECT_FALSE(TextsContain(s.substr(0, 8))) << s;
    }
    // A positive check that plain sends are traced at all, so the absence of secrets above is not
    // just an empty trace.
    EXPECT_TRUE(TextsContain("PLAINSEND=8082000"));
}

TEST_F(SlotWine, KeyGenerationAndSm2SigningOverHid) {
    NEED_SERVER();
    // Index 2 is the profile C token; the PIN is verified first, as key generation and signing
    // follow it.
    Token tok = ListTokens()[2];  // an SM2-capable card
    std::string s = std::to_string(tok.slot);
    Ctl("pin " + s + " 1 tarnwick unchanged");
    Ctl("tries " + s + " 1 6");
    int port = ConnectToken(tok.slot);
    ASSERT_GE(port, 0);
    uint32_t slot = port + 1;
    char id[17];
    uint8_t key[16];
    ASSERT_EQ(CosGetDeviceId(slot, id), 0u);
    ASSERT_EQ(PinKeyDerive(reinterpret_cast<const uint8_t*>("tarnwick"), 8, id, key), 0u);
    ASSERT_EQ(CardPinVerify(slot, 1, key), 0u);

    CosPublicKey pub = {};
    // A 256-bit pair is written into files 0x8003 and 0x9003; the card must report an SM2 key
    // whose public part is 64 bytes.
    ASSERT_EQ(HvkGenKeyPair(slot, 256, 0x8003, 0x9003, &pub), 0u);
    EXPECT_EQ(pub.sm2, 1u);
    EXPECT_EQ(pub.key_len, 64u);
    // Both files are now marked in the card's key-file bitmap.
    uint8_t bitmap[4] = {};
    ASSERT_EQ(CosSelectFile(slot, HVK_ROOT_FILE), 0u);
    ASSERT_EQ(CosReadBinary(slot, HVK_KEY_BITMAP_OFFSET, 4, bitmap, 0, 0), 0u);
    EXPECT_EQ(bitmap[0] & 0x08, 0x08);
    EXPECT_EQ(bitmap[2] & 0x08, 0x08);

    // A random 32-byte value is signed with one of the new files and verified with the other.
    uint8_t e[32];
    ASSERT_EQ(HostRandomBytes(e, sizeof e), 0u);
    uint8_t sig[64];
    uint32_t sig_len = sizeof sig;
    ASSERT_EQ(HvkSm2Sign(slot, HVK_SM2_MODE_DIRECT, 0x9003, e, sizeof e, sig, &sig_len), 0u);
    ASSERT_EQ(sig_len, 64u);
    EXPECT_EQ(HvkSm2Verify(slot, HVK_SM2_MODE_DIRECT, 0x8003, e, sizeof e, sig, sig_len), 0u);
    // Flipping one bit of the signature must turn verification into that exact error code rather
    // than success.
    sig[5] ^= 1;
    EXPECT_EQ(HvkSm2Verify(slot, HVK_SM2_MODE_DIRECT, 0x8003, e, sizeof e, sig, sig_len), 0x80616A80u);
    // Mode 0 is refused with SLOT_E_NOT_SUPPORTED.
    EXPECT_EQ(HvkSm2Sign(slot, 0, 0x9003, e, sizeof e, sig, &sig_len), SLOT_E_NOT_SUPPORTED);
}

// One busy reply must still end in success, and the call must last at least 100 ms, so the
// transport waits before it asks again.
TEST_F(SlotWine, BusyAndMalformedReplies) {
    NEED_SERVER();
    int slot = ListTokens()[2].slot;
    int port = ConnectToken(slot);
    ASSERT_GE(port, 0);
    Ctl("fault " + std::to_string(slot) + " busy 1 0");
    ULONGLONG start = GetTickCount64();
    uint16_t v = 0;
    ASSERT_EQ(CosGetCardVersion(port + 1, &v), 0u);
    EXPECT_GE(GetTickCount64() - start, 100u);
    // A malformed reply must surface as SLOT_E_MALFORMED, not as success or a different error.
    Ctl("fault " + std::to_string(slot) + " malformed 2");
    EXPECT_EQ(CosGetCardVersion(port + 1, &v), SLOT_E_MALFORMED);
    // With this failure setting on the server, the exchange must still end in success.
    Ctl("setfail " + std::to_string(slot) + " 3 31");
    EXPECT_EQ(CosGetCardVersion(port + 1, &v), 0u);
}

// rc starts at 0xFFFFFFFF so that a thread which never writes a result cannot pass as success.
struct PollArgs {
    int port;
    uint32_t rc;
};

// Runs the exchange on its own thread, so the main thread can unplug the token while the exchange
// waits on the busy reply.
DWORD WINAPI PollThread(void* p) {
    auto* a = static_cast<PollArgs*>(p);
    uint16_t v = 0;
    a->rc = CosGetCardVersion(a->port + 1, &v);
    return 0;
}

TEST_F(SlotWine, UnplugDuringAPollEndsTheExchange) {
    NEED_SERVER();
    int slot = ListTokens()[1].slot;
    int port = ConnectToken(slot);
    ASSERT_GE(port, 0);
    // Busy for 5 s: the exchange sleeps, the key leaves meanwhile.
    Ctl("fault " + std::to_string(slot) + " busy 1 5");
    PollArgs args = {port, 0xFFFFFFFFu};
    HANDLE th = CreateThread(nullptr, 0, PollThread, &args, 0, nullptr);
    ASSERT_NE(th, nullptr);
    // 1.5 s lets the exchange reach its busy wait before the token leaves.
    Sleep(1500);
    Ctl("unplug " + std::to_string(slot));
    // Bounded at 60 s so a hung exchange fails the test instead of blocking the run.
    ASSERT_EQ(WaitForSingleObject(th, 60000), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_EQ(args.rc, SLOT_E_DEVICE_GONE);
    // Plugged back in so later tests still find three plugged tokens.
    Ctl("plug " + std::to_string(slot));
}

// Holds are counted: two locks give a count of 2, each unlock takes one away, and an unlock with
// no hold returns 0 and leaves the count at 0. A timed lock on a free lock succeeds at once.
TEST_F(SlotWine, DeviceLockCountsHolds) {
    NEED_SERVER();
    EXPECT_EQ(qntDevUnlock(), 0u);  // no hold: absorbed
    EXPECT_EQ(qntDevHoldCount(), 0);
    ASSERT_EQ(qntDevLock(), 0u);
    ASSERT_EQ(qntDevLock(), 0u);
    EXPECT_EQ(qntDevHoldCount(), 2);
    EXPECT_EQ(qntDevUnlock(), 0u);
    EXPECT_EQ(qntDevUnlock(), 0u);
    EXPECT_EQ(qntDevHoldCount(), 0);
    EXPECT_EQ(qntDevUnlock(), 0u);
    EXPECT_EQ(qntDevHoldCount(), 0);
    EXPECT_EQ(qntDevLockTimeout(100), 0u);
    EXPECT_EQ(qntDevUnlock(), 0u);
}

// Event waiting takes the device lock in bounded rounds: while another
// thread holds it, a look without blocking gives up after one round with
// 25 and no news; a blocking wait keeps looking and reports the news once
// the holder lets the lock go. The holder's own clock times its hold, so
// a late wake-up of this thread on a loaded machine takes no slack.
TEST_F(SlotWine, EventWaitingTakesTheLockInBoundedRounds) {
    NEED_SERVER();
    // let_go is set before the unlock, so a waiter that reports news while let_go reads 1 got the
    // lock only after the holder let it go.
    struct Holder {
        HANDLE taken;
        DWORD hold_ms;
        DWORD taken_at;
        volatile LONG let_go;
        static DWORD WINAPI Run(void* p) {
            Holder* h = static_cast<Holder*>(p);
            if (qntDevLock() != 0) {
                return 1;
            }
            h->taken_at = GetTickCount();
            SetEvent(h->taken);
            Sleep(h->hold_ms);  // the other holder's work
            InterlockedExchange(&h->let_go, 1);
            qntDevUnlock();
            return 0;
        }
    } holder = {CreateEventA(nullptr, TRUE, FALSE, nullptr), 2000, 0, 0};
    ASSERT_NE(holder.taken, nullptr);
    HANDLE th = CreateThread(nullptr, 0, &Holder::Run, &holder, 0, nullptr);
    ASSERT_NE(th, nullptr);
    // The rounds are timed only once the holder really has the lock.
    ASSERT_EQ(WaitForSingleObject(holder.taken, 10000), WAIT_OBJECT_0);
    const DWORD start = GetTickCount();
    // Clears any pending flag for listener 3, so the look without blocking finds no news.
    SlotTakeListenerFlag(3);
    uint8_t changed = 9;
    EXPECT_EQ(SlotWaitEvent(0, 3, &changed, nullptr, nullptr), SLOT_RC_NO_EVENT);
    const DWORD round = GetTickCount() - start;
    EXPECT_EQ(changed, 0);
    EXPECT_GE(round, 400u) << "a round tries for the lock";
    EXPECT_LT(round, 1500u) << "one round only";
    // Raises the flag, so the blocking wait has news to report once it wins the lock.
    SlotRaiseListenerFlags();
    EXPECT_EQ(SlotWaitEvent(1, 3, &changed, nullptr, nullptr), 0u);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(InterlockedCompareExchange(&holder.let_go, 0, 0), 1) << "news only under the lock";
    // 1900 rather than 2000 leaves room for tick resolution; both sides read the same tick
    // counter.
    EXPECT_GE(GetTickCount() - holder.taken_at, 1900u) << "news only under the lock";
    EXPECT_EQ(WaitForSingleObject(th, 10000), WAIT_OBJECT_0);
    CloseHandle(th);
    CloseHandle(holder.taken);
    // After the waits this thread must hold nothing: every round that took the lock released it.
    EXPECT_EQ(qntDevHoldCount(), 0);
}

// The peer program: from the 64-bit build when the runner names one (it
// starts faster), else beside this program.
std::string PeerPath() {
    // GetEnvironmentVariableA returns 0 when the variable is unset and the size needed when the
    // buffer is too small; either way the program's own folder is used. Example: a module path of
    // C:\t\tests.exe stops n after the last backslash, and the cut gives C:\t; a path with no
    // separator gives an empty folder.
    char dir[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("II_PEER_DIR", dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) {
        n = GetModuleFileNameA(nullptr, dir, sizeof dir);
        while (n > 0 && dir[n - 1] != '\\' && dir[n - 1] != '/') {
            --n;
        }
        dir[n > 0 ? n - 1 : 0] = 0;
    }
    return std::string(dir) + "\\slot_peer.exe";
}

HANDLE StartPeer(const std::string& args) {
    // The program path is quoted so a folder with spaces still parses; CreateProcessA may write to
    // its command-line buffer, so a writable buffer is passed.
    std::string cmd = "\"" + PeerPath() + "\" " + args;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return nullptr;
    }
    // The thread handle is not needed; the process handle goes back to the caller, who must hand
    // it to WaitPeer.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Returns 999 when the peer does not finish within 120 s; the handle is closed either way.
DWORD WaitPeer(HANDLE h) {
    DWORD code = 999;
    if (WaitForSingleObject(h, 120000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(h, &code);
    }
    CloseHandle(h);
    return code;
}

// The peer runs 20 rounds on the same token while this thread makes 20 exchanges under the lock;
// an unchanged violation count from the server means no exchange interleaved with another.
TEST_F(SlotWine, TwoProcessesInterleaveUnderTheLock) {
    NEED_SERVER();
    Token tok = ListTokens()[2];
    int port = ConnectToken(tok.slot);
    ASSERT_GE(port, 0);
    std::string before = Ctl("violations");
    HANDLE peer = StartPeer("run " + tok.serial + " 20");
    ASSERT_NE(peer, nullptr) << PeerPath();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(qntDevLock(), 0u);
        uint8_t changed = 0;
        EXPECT_EQ(CosGetPinChangeState(port + 1, 1, &changed), 0u);
        ASSERT_EQ(qntDevUnlock(), 0u);
        // The short sleep outside the lock gives the peer a chance to take it between rounds.
        Sleep(5);
    }
    EXPECT_EQ(WaitPeer(peer), 0u);
    EXPECT_EQ(Ctl("violations"), before);
    // A holder that dies leaves the mutex abandoned: taken all the same.
    peer = StartPeer("hold");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(WaitPeer(peer), 0u);
    EXPECT_EQ(qntDevLockTimeout(10000), 0u);
    EXPECT_EQ(qntDevUnlock(), 0u);
}

// The section is sized as requested plus SLOT_IMAGE_EXTRA; a second open of the same serial finds
// the existing section rather than creating one, and sees the byte written through the first view.
TEST_F(SlotWine, OneSectionPerSerial) {
    NEED_SERVER();
    ShareMemoryHandle a, b;
    ASSERT_EQ(OpenShareMemory(&a, 65536, "WINETEST01"), 0u);
    EXPECT_EQ(a.created, 1);
    EXPECT_EQ(a.size, 65536u + SLOT_IMAGE_EXTRA);
    a.view[100] = 'Z';
    ASSERT_EQ(OpenShareMemory(&b, 65536, "WINETEST01"), 0u);
    EXPECT_EQ(b.created, 0);
    EXPECT_EQ(b.view[100], 'Z');
    EXPECT_EQ(CloseShareMemory(&b), 0u);
    EXPECT_EQ(CloseShareMemory(&a), 0u);
    // A size near the 32-bit limit is refused with SLOT_E_IMAGE_SIZE.
    EXPECT_EQ(OpenShareMemory(&a, 0xFFFFFFF0u, "WINETEST02"), SLOT_E_IMAGE_SIZE);
    char name[SLOT_SECTION_NAME_MAX];
    ASSERT_EQ(GetShareMemoryNames("WINETEST01", name, sizeof name), 0u);
    EXPECT_NE(strstr(name, "\\HalvoTrivos_QEVIIWINETEST01"), nullptr) << name;
    // Wine has no private namespaces: the "Global" form.
    EXPECT_STREQ(name, "Global\\HalvoTrivos_QEVIIWINETEST01");
}

// The token's own namespace where the system has them (a stand-in for the
// namespace functions here), and the device lock's one name.
std::vector<std::string> g_ns_calls;
DWORD g_ns_thread = 0;  // the only thread the stand-in serves
// The namespace functions log each call in order and return fixed non-null handles, so the library
// sees success; opening always fails and adding a SID always succeeds.
HANDLE WINAPI NsCreateBoundary(LPCSTR name, ULONG) {
    g_ns_calls.push_back(std::string("boundary ") + name);
    return reinterpret_cast<HANDLE>(0x1234);
}
VOID WINAPI NsDeleteBoundary(HANDLE) { g_ns_calls.push_back("delete boundary"); }
BOOL WINAPI NsAddSid(HANDLE*, PSID) { return TRUE; }
HANDLE WINAPI NsCreate(LPSECURITY_ATTRIBUTES, LPVOID, LPCSTR alias) {
    g_ns_calls.push_back(std::string("create ") + alias);
    return reinterpret_cast<HANDLE>(0x5678);
}
HANDLE WINAPI NsOpen(LPVOID, LPCSTR) { return nullptr; }
BOOLEAN WINAPI NsClose(HANDLE, ULONG) {
    g_ns_calls.push_back("close");
    return TRUE;
}
// Other threads get 0, meaning no namespace, so only the test thread's calls reach the log.
int NsResolver(HMODULE, NamespaceApi* api) {
    // The resolver is the process's: the log client's thread names its
    // objects meanwhile, and finds no namespace, as Wine gives none.
    if (GetCurrentThreadId() != g_ns_thread) {
        return 0;
    }
    *api = {NsCreateBoundary, NsDeleteBoundary, NsAddSid, NsCreate, NsOpen, NsClose};
    return 1;
}

// Lines of the served-command log that contain needle, after the last one
// that contains since (the last 40 lines are looked at).
size_t CountSince(const std::string& since, const std::string& needle) {
    // The count restarts at each line containing since, so only needles after the last such line
    // count. Example: since, needle, needle, since, needle gives 1.
    std::istringstream in(Ctl("log 40"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(since) != std::string::npos) {
            n = 0;
        } else if (line.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

TEST_F(SlotWine, RefusedSecureCommandIsSentOnce) {
    NEED_SERVER();
    // Profiles A and C, one on each channel kind.
    for (int i : {0, 2}) {
        int slot = ListTokens()[i].slot;
        int port = ConnectToken(slot);
        ASSERT_GE(port, 0);
        // The card's button time-out is loaded at connection.
        EXPECT_EQ(HidPortAt(port)->button_timeout_s, vtoken::kDefaultButtonTimeoutS);
        uint8_t c[4];
        // The challenge comes first; its logged command is the since marker for CountSince below.
        ASSERT_EQ(CosGetChallenge(port + 1, 4, c), 0u);
        // A key installation whose MAC the card refuses from inside the
        // envelope: the answer is the command's, and it is never resent.
        uint8_t cmd[25] = {0x84, 0xD4, 0x00, 0x00, 0x14};
        uint8_t r[16];
        uint32_t n = sizeof r;
        EXPECT_EQ(SlotTransmitApdu(port + 1, r, &n, cmd, sizeof cmd, 1), 0x80616988u) << i;
        // Exactly one logged send after the challenge shows the refused command was not retried.
        EXPECT_EQ(CountSince("apdu=00 84", "apdu=84 D4"), 1u) << i;
    }
}

TEST_F(SlotWine, SessionsNumberedFromZero) {
    NEED_SERVER();
    for (int i : {0, 2}) {
        int slot = ListTokens()[i].slot;
        int port = ConnectToken(slot);
        ASSERT_GE(port, 0);
        // With zero tags on and the sessions dropped, the next exchange sets up a session whose
        // tag must be 0, and a second exchange on that session must still succeed.
        Ctl("zero-tags " + std::to_string(slot) + " on");
        Ctl("drop-sessions " + std::to_string(slot));
        uint8_t changed = 9;
        EXPECT_EQ(CosGetPinChangeState(port + 1, 1, &changed), 0u) << i;
        EXPECT_EQ(HidPortAt(port)->session.tag, 0u) << i;
        EXPECT_EQ(CosGetPinChangeState(port + 1, 1, &changed), 0u) << i;
        // Turned off so later tests get ordinary tags.
        Ctl("zero-tags " + std::to_string(slot) + " off");
    }
}

// Needs no server. The value is written with its terminator; two pairs in mixed case with spaces
// after the separator must both load.
TEST_F(SlotWine, DeviceIdsFromTheSettings) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\HalvoQEV", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const char list[] = "046d:C52B; a5a5:5a02";
    ASSERT_EQ(RegSetValueExA(key, "HidDeviceIds", 0, REG_SZ, reinterpret_cast<const BYTE*>(list), sizeof list),
              ERROR_SUCCESS);
    EXPECT_EQ(HidLoadSupportedIds(), 2u);
    EXPECT_EQ(IsSupportedHidAttributes(0x046D, 0xC52B), 1);
    EXPECT_EQ(IsSupportedHidAttributes(0xA5A5, 0x5A02), 1);
    EXPECT_EQ(IsSupportedHidAttributes(0xA5A5, 0x5A01), 0);
    EXPECT_EQ(IsSupportHidKey("\\\\?\\hid#vid_046d&pid_c52b#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"), 1);
    // A value that does not parse leaves the built-in ids.
    const char bad[] = "046d-c52b";
    ASSERT_EQ(RegSetValueExA(key, "HidDeviceIds", 0, REG_SZ, reinterpret_cast<const BYTE*>(bad), sizeof bad),
              ERROR_SUCCESS);
    EXPECT_EQ(HidLoadSupportedIds(), 2u);
    EXPECT_EQ(IsSupportedHidAttributes(0x046D, 0xC52B), 0);
    EXPECT_EQ(IsSupportedHidAttributes(0xA5A5, 0x5A01), 1);
    // With the value deleted, the built-in pair is loaded again, leaving the settings as the other
    // tests expect.
    RegDeleteValueA(key, "HidDeviceIds");
    RegCloseKey(key);
    EXPECT_EQ(HidLoadSupportedIds(), 2u);
    EXPECT_EQ(IsSupportedHidAttributes(II_HID_VENDOR_ID, II_HID_PRODUCT_ID_1), 1);
    EXPECT_EQ(IsSupportedHidAttributes(II_HID_VENDOR_ID, II_HID_PRODUCT_ID_2), 1);
}

// The resolver is set only around the one call; the expected log shows that the boundary and
// namespace are created, closed and deleted again within it.
TEST_F(SlotWine, KernelObjectNames) {
    g_ns_calls.clear();
    g_ns_thread = GetCurrentThreadId();
    HvSetNamespaceApiResolver(NsResolver);
    char name[SLOT_SECTION_NAME_MAX];
    uint32_t rc = GetShareMemoryNames("WINETEST03", name, sizeof name);
    HvSetNamespaceApiResolver(nullptr);
    ASSERT_EQ(rc, 0u);
    EXPECT_STREQ(name, "Halvoring_Pelltor_QEVII_Namespace_WINETEST03\\HalvoTrivos_QEVII");
    EXPECT_EQ(g_ns_calls, (std::vector<std::string>{"boundary Halvoring_Pelltor_QEVII_Boundary_WINETEST03",
                                                    "create Halvoring_Pelltor_QEVII_Namespace_WINETEST03", "close",
                                                    "delete boundary"}));
    // The device lock's mutex must be findable under its one Global name.
    ASSERT_EQ(OpenDevShareMutex(), 0u);
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\HlavoringQEVDevShareMutex");
    EXPECT_NE(m, nullptr);
    if (m != nullptr) {
        CloseHandle(m);
    }
}

TEST_F(SlotWine, ArrivalAndRemovalDriveTheRecords) {
    NEED_SERVER();
    int slot = ListTokens()[2].slot;
    std::string serial;
    for (const Token& t : ListTokens()) {
        if (t.slot == slot) {
            serial = t.serial;
        }
    }
    // Every record is zeroed, so a match below can only come from the notification thread.
    for (uint32_t i = 1; i <= HID_PORT_COUNT; ++i) {
        memset(SlotRecord(i), 0, sizeof(DeviceRecord));
    }
    ASSERT_EQ(StartDeviceWindowThread(), 1);
    struct StopAtEnd {
        // Stops the window thread on every way out of the test, including a failed ASSERT.
        ~StopAtEnd() { StopDeviceWindowThread(5000); }
    } stop_at_end;
 // The notifications report events from their registration on.
    Sleep(1000);
    // Clears listener 0's flag, so a flag seen later comes from this unplug and plug.
    SlotTakeListenerFlag(0);
    Ctl("unplug " + std::to_string(slot));
    Ctl("plug " + std::to_string(slot));
    // Under load the device thread may not have seen the removal yet when
    // the loop first looks, so the old record can still match: wait for the
    // listener's flag and the arrival, not for the first matching record.
    DeviceRecord* found = nullptr;
    bool flagged = false;
    // Up to 200 rounds of 50 ms, about 10 s; the flag is OR-ed in because taking it clears it.
    for (int i = 0; i < 200 && (found == nullptr || !flagged); ++i) {
        Sleep(50);
        flagged = SlotTakeListenerFlag(0) || flagged;
        found = nullptr;
        for (uint32_t s = 1; s <= HID_PORT_COUNT; ++s) {
            DeviceRecord* r = SlotRecord(s);
            if (r->image_ready != 0 && std::string(r->info.serial) == serial &&
                r->last_event == SLOT_EVENT_INSERTED) {
                found = r;
            }
        }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(flagged);
    EXPECT_EQ(found->info.state & SLOT_STATE_PRESENT, SLOT_STATE_PRESENT);
    EXPECT_EQ(found->last_event, SLOT_EVENT_INSERTED);
    EXPECT_EQ(strlen(found->info.device_id), 16u);
    // After the removal the same record must show REMOVED and lose PRESENT while keeping its ops.
    Ctl("unplug " + std::to_string(slot));
    bool removed = false;
    for (int i = 0; i < 200 && !removed; ++i) {
        Sleep(50);
        removed = found->last_event == SLOT_EVENT_REMOVED;
    }
    EXPECT_TRUE(removed);
    EXPECT_EQ(found->info.state & SLOT_STATE_PRESENT, 0);
    EXPECT_NE(found->ops, nullptr);
    // Plugged back in so the token is present for any later test.
    Ctl("plug " + std::to_string(slot));
}

}  // namespace
