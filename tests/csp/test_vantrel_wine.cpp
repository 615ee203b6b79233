// The II provider library as other programs load it: the plain C client
// (vantrel_client.exe) is started for each case and loads the library by
// full path. The shipped library fills the table and, with the virtual
// token's server running, sees no token; the test flavour (the virtual
// token's HID shim in place of the system's HID libraries) runs the
// client's sequence against a personalised token with the fixture's
// containers, checking its certificates against the fixture's test CA, and
// two processes of different bitnesses see each other's changes. Every
// client gives the table back and unloads the library.
#define II_HID_TEST_HOOKS 1
#include <gtest/gtest.h>

#include <stdio.h>
#include <windows.h>


#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ii/slot/device/hid_platform.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/device/hid_transport.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/csp/csp_test_util.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using csptest::BinDir;

#ifdef _WIN64
const char kShipped[] = "Vantrel_64.dll";
const char kShim[] = "Vantrel_64_shim.dll";
const char kPeerShim[] = "Vantrel_shim.dll";
#else
const char kShipped[] = "Vantrel.dll";
const char kShim[] = "Vantrel_shim.dll";
const char kPeerShim[] = "Vantrel_64_shim.dll";
#endif

// The folder of the other bitness's programs when the run names one (the
// 32-bit tests' second process is then a 64-bit one), else ours.
std::string EnvDir(const char* name) {
    char dir[MAX_PATH];
    DWORD n = GetEnvironmentVariableA(name, dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) {
        return std::string();
    }
    std::string s(dir, n);
    return s.back() == '\\' ? s : s + "\\";
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The folder of the other bitness's programs when the run names one (the
// 32-bit tests' second process is then a 64-bit one), else ours.
std::string PeerDir() {
    std::string d = EnvDir("II_PEER_DIR");
    return d.empty() ? BinDir() : d;
}

// The folder of the second process of the two-process case: the other
// bitness's programs when the run has them (a 64-bit run names the 32-bit
// folder in II_X86_DIR, a 32-bit run the 64-bit one in II_PEER_DIR), else
// ours.
std::string OtherBitnessDir() {
#ifdef _WIN64
    std::string d = EnvDir("II_X86_DIR");
    if (!d.empty() && Exists(d + "vantrel_client.exe") && Exists(d + kPeerShim)) {
        return d;
    }
#endif
    return PeerDir();
}

// Runs the client (from dir) with the arguments; its exit code (failures),
// or -1.
int RunClient(const std::string& args, const std::string& dir = BinDir()) {
    return csptest::RunCommand("\"" + dir + "vantrel_client.exe\" " + args, 300000);
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(VantrelWine, ShippedLibraryExportsTheTableAndReachesNoVirtualToken) {
    std::string dll = BinDir() + kShipped;
    EXPECT_EQ(RunClient(Quoted(dll) + " table"), 0);
    // The server may be running: the shipped library still sees no token.
    EXPECT_EQ(RunClient(Quoted(dll) + " empty"), 0);
}

// The fixture's user PIN.
const char kPin[] = "12345678";

// Bytes of upper-case hexadecimal text; empty when it is not that.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    if (hex.size() % 2 != 0) {
        return out;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        if (sscanf(hex.c_str() + i, "%2X", &v) != 1) {
            return {};
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// The token of the sequence, kept for the two-process case.
std::string g_token_id, g_serial;
uint32_t g_slot = 0;

TEST(VantrelWine, TestFlavourRunsTheClientSequenceOnAPersonalisedToken) {
    std::string dll = BinDir() + kShim;
    EXPECT_EQ(RunClient(Quoted(dll) + " table"), 0);
    NEED_SERVER();
    std::string id = Ctl("add C");
    int server_slot = atoi(id.c_str());
    ASSERT_GT(server_slot, 0) << id;
    // Added plugged: out before the fixture replaces its card, so that no
    // handle on the blank card outlives it.
    ASSERT_FALSE(Ctl("unplug " + id).empty());
    ASSERT_EQ(Ctl("fixture " + id + " Units"), "ok");
    std::vector<uint8_t> ca = FromHex(Ctl("ca " + id));
    ASSERT_GT(ca.size(), 100u);
    Ctl("plug " + id);
    std::string serial;
    std::istringstream in(Ctl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int s = 0;
        char ser[32];
        if (sscanf(line.c_str(), "%d %31s", &s, ser) == 2 && s == server_slot) {
            serial = ser;
        }
    }
    ASSERT_FALSE(serial.empty());
    std::string lower = serial;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // The slot the library will give the token: its port in the shim's
    // enumeration, plus one.
    HidPlatformInstall(VtokenShimPlatform());
    HidEnumPort ports[HID_PORT_COUNT];
    ASSERT_EQ(HidEnum(ports), 0u);
    uint32_t slot = 0;
    for (uint32_t p = 0; p < HID_PORT_COUNT && slot == 0; ++p) {
        if (ports[p].state == '1' && std::string(ports[p].path).find(lower) != std::string::npos) {
            slot = p + 1;
        }
    }
    ASSERT_NE(slot, 0u);

    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    std::string ca_file = std::string(temp) + "vantrel_ca_" + std::to_string(GetCurrentProcessId()) + ".der";
    FILE* f = fopen(ca_file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(ca.data(), 1, ca.size(), f);
    fclose(f);
    EXPECT_EQ(RunClient(Quoted(dll) + " sequence " + std::to_string(slot) + " " + serial + " " + Quoted(ca_file) +
                        " " + kPin),
              0);
    DeleteFileA(ca_file.c_str());
    g_token_id = id;
    g_serial = serial;
    g_slot = slot;
}

// Drains listener l; the number of events it reported.
int Drain(const SlotFunctionList& t, uint8_t l) {
    int events = 0;
    uint8_t changed = 0;
    while (t.SlotWaitEvent(0, l, &changed, nullptr, nullptr) == 0 && events < 50) {
        ++events;
    }
    return events;
}

// Waits (blocking) on listener 0 until the token of serial is gone from
// slot (arrival 0) or present in some slot; that slot, or 0.
uint32_t WaitPresence(const SlotFunctionList& t, uint32_t slot, const std::string& serial, bool arrival) {
    for (int round = 0; round < 40; ++round) {
        uint8_t changed = 0;
        SlotInfo infos[12];
        uint32_t count = 0;
        if (t.SlotWaitEvent(1, 0, &changed, infos, &count) != 0) {
            return 0;
        }
        if (!arrival && (infos[slot - 1].state & 1) == 0) {
            return slot;
        }
        for (uint32_t i = 0; arrival && i < 12; ++i) {
            if ((infos[i].state & 1) != 0 && _strnicmp(infos[i].serial, serial.c_str(), 10) == 0) {
                return i + 1;
            }
        }
    }
    return 0;
}

TEST(VantrelWine, AnotherProcessChangesAreSeenOnceByEachListener) {
    NEED_SERVER();
    ASSERT_NE(g_slot, 0u) << "needs the token of the sequence";
    // This process is A: the test flavour loaded by full path, the table
    // only. B is the client, of the other bitness when the run has one.
    HMODULE lib = LoadLibraryA((BinDir() + kShim).c_str());
    ASSERT_NE(lib, nullptr);
    auto get = reinterpret_cast<PFN_GetSlotFunctionList>(reinterpret_cast<void*>(GetProcAddress(lib, "GetSlotFunctionList")));
    ASSERT_NE(get, nullptr);
    SlotFunctionList t{};
    t.version = SLOT_TABLE_VERSION;
    ASSERT_EQ(get(&t), 0u);
    const uint32_t slot = g_slot;
    uint32_t ids[12], count = 0;
    ASSERT_EQ(t.SlotList(ids, &count), 0u);
    ASSERT_EQ(t.SlotLock(slot), 0u);
    ASSERT_EQ(t.SlotConnect(slot, 0), 0u);
    // The token's certificate carries the unit "Units": the PIN is cached.
    const uint8_t* pin_bytes = reinterpret_cast<const uint8_t*>(kPin);
    ASSERT_EQ(t.SlotVerifyPin(slot, 1, pin_bytes, 8), 0u);
    uint32_t n = 0;
    EXPECT_EQ(t.SlotGetCachedPin(slot, nullptr, &n), 0u);
    EXPECT_EQ(n, 8u);
    uint8_t pin[16];
    n = sizeof pin;
    EXPECT_EQ(t.SlotGetCachedPin(slot, pin, &n), 0u);
    EXPECT_EQ(memcmp(pin, pin_bytes, 8), 0);
    ASSERT_EQ(t.SlotUnlock(slot), 0u);
    for (uint8_t l = 0; l < 4; ++l) {
        Drain(t, l);
    }
    uint8_t changed = 9;
    EXPECT_EQ(t.SlotWaitEvent(0, 4, &changed, nullptr, nullptr), 4u);

    const std::string peer = OtherBitnessDir();
    std::string dll = peer + (Exists(peer + kShim) ? kShim : kPeerShim);
    printf("the second process loads %s\n", dll.c_str());
    int b = RunClient(Quoted(dll) + " change " + std::to_string(slot) + " " + g_serial + " " + kPin, peer);
    ASSERT_EQ(b, 0);

    for (uint8_t l = 0; l < 4; ++l) {
        EXPECT_EQ(Drain(t, l), 1) << "listener " << int(l);
    }
    ASSERT_EQ(t.SlotLock(slot), 0u);
    ASSERT_EQ(t.SlotConnect(slot, 0), 0u);
    TokenInfo ti;
    ASSERT_EQ(t.SlotGetTokenInfo(slot, &ti), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ti.label), ti.label_len), "PeerLabel");
    EXPECT_EQ(ti.tries_left, 5);
    n = sizeof pin;
    EXPECT_EQ(t.SlotGetCachedPin(slot, pin, &n), 262u);  // B's PIN change
    ASSERT_EQ(t.SlotUnlock(slot), 0u);

    // Unplugged and plugged again: a removal, then an arrival.
    Ctl("unplug " + g_token_id);
    EXPECT_EQ(WaitPresence(t, slot, g_serial, false), slot);
    Ctl("plug " + g_token_id);
    uint32_t again = WaitPresence(t, slot, g_serial, true);
    ASSERT_NE(again, 0u);
    ASSERT_EQ(t.SlotLock(again), 0u);
    EXPECT_EQ(t.SlotConnect(again, 0), 0u);
    EXPECT_EQ(t.SlotGetTokenInfo(again, &ti), 0u);
    EXPECT_EQ(ti.label_len, 9u);
    ASSERT_EQ(t.SlotUnlock(again), 0u);
    // Done with the table: the threads end outside the loader lock and the
    // library really unloads.
    auto release = reinterpret_cast<uint32_t(SLOT_CALL*)(void)>(
        reinterpret_cast<void*>(GetProcAddress(lib, "ReleaseSlotFunctionList")));
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release(), 0u);
    FreeLibrary(lib);
    DWORD start = GetTickCount();
    while (GetModuleHandleA(kShim) != nullptr && GetTickCount() - start < 5000) {
        Sleep(1);
    }
    EXPECT_EQ(GetModuleHandleA(kShim), nullptr);
}

}  // namespace
