// The II provider library as other programs load it: the plain C client
// (vantrel_client.exe) is started for each case and loads the library by
// full path. The shipped library fills the table and, with the virtual
// token's server running, sees no token; the test flavour (the virtual
// token's HID shim in place of the system's HID libraries) runs the
// client's sequence against a freshly personalised token.
#define II_HID_TEST_HOOKS 1
#include <gtest/gtest.h>

#include <stdio.h>
#include <windows.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ii/slot/hid_platform.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/hid_transport.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

std::string BinDir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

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
std::string PeerDir() {
    char dir[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("II_PEER_DIR", dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) {
        return BinDir();
    }
    std::string s(dir, n);
    return s.back() == '\\' ? s : s + "\\";
}

// Emulated 32-bit Wine (the run then names a relay) keeps threads alive
// only in the test process itself.
bool Emulated32() {
#ifdef _WIN64
    return false;
#else
    char buf[8];
    return GetEnvironmentVariableA("VTOKEN_RELAY", buf, sizeof buf) > 0;
#endif
}

// Runs the client (from dir) with the arguments; its exit code (failures),
// or -1.
int RunClient(const std::string& args, const std::string& dir = BinDir()) {

    std::string line = "\"" + dir + "vantrel_client.exe\" " + args;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back(0);
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        return -1;
    }
    DWORD code = 0xFFFFFFFFu;
    if (WaitForSingleObject(pi.hProcess, 300000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, 99);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(VantrelWine, ShippedLibraryExportsTheTableAndReachesNoVirtualToken) {
    std::string dll = BinDir() + kShipped;
    EXPECT_EQ(RunClient(Quoted(dll) + " table"), 0);
    if (Emulated32()) {
        // The shipped library's device thread with the system's HID
        // libraries takes the emulator down; the 64-bit run checks it.
        // (No GTEST_SKIP: under the emulator it has taken the process down.)
        printf("note: not run under emulated 32-bit Wine\n");
        return;
    }
    // The server may be running: the shipped library still sees no token.
    EXPECT_EQ(RunClient(Quoted(dll) + " empty"), 0);
}

std::vector<uint8_t> SelfSignedCertificate() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 21);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Units"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// The token of the sequence, kept for the two-process case.
std::string g_token_id, g_serial;
uint32_t g_slot = 0;

TEST(VantrelWine, TestFlavourRunsTheClientSequenceOnAPersonalisedToken) {
    std::string dll = BinDir() + kShim;
    EXPECT_EQ(RunClient(Quoted(dll) + " table"), 0);
    NEED_SERVER();
    if (Emulated32()) {
        // The client passes its checks, but unloading the library ends its
        // threads with TerminateThread (inside DLL_PROCESS_DETACH they
        // cannot finish exiting), which the emulator does not survive; the
        // 32-bit table calls are covered by test_slot_table_wine, the 64-bit
        // run checks this sequence.
        // (No GTEST_SKIP: under the emulator it has taken the process down.)
        printf("note: not run under emulated 32-bit Wine\n");
        return;
    }
    std::string id = Ctl("add C");
    int server_slot = atoi(id.c_str());
    ASSERT_GT(server_slot, 0) << id;
    ASSERT_EQ(Ctl("personalise " + id), "ok");
    Ctl("policy " + id + " auto-ok 0");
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
    std::string cert_file = std::string(temp) + "vantrel_client_" + std::to_string(GetCurrentProcessId()) + ".der";
    std::vector<uint8_t> cert = SelfSignedCertificate();
    FILE* f = fopen(cert_file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(cert.data(), 1, cert.size(), f);
    fclose(f);
    EXPECT_EQ(RunClient(Quoted(dll) + " sequence " + std::to_string(slot) + " " + serial + " " + Quoted(cert_file)), 0);
    DeleteFileA(cert_file.c_str());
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

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(VantrelWine, AnotherProcessChangesAreSeenOnceByEachListener) {
    NEED_SERVER();
    if (Emulated32()) {
        // The checks pass, but unloading the library here takes the
        // emulator down (see above).
        // (No GTEST_SKIP: under the emulator it has taken the process down.)
        printf("note: not run under emulated 32-bit Wine\n");
        return;
    }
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
    const uint8_t factory[] = {'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k'};
    ASSERT_EQ(t.SlotVerifyPin(slot, 1, factory, 8), 0u);
    uint32_t n = 0;
    EXPECT_EQ(t.SlotGetCachedPin(slot, nullptr, &n), 0u);
    EXPECT_EQ(n, 8u);
    uint8_t pin[16];
    n = sizeof pin;
    EXPECT_EQ(t.SlotGetCachedPin(slot, pin, &n), 0u);
    EXPECT_EQ(memcmp(pin, factory, 8), 0);
    ASSERT_EQ(t.SlotUnlock(slot), 0u);
    for (uint8_t l = 0; l < 4; ++l) {
        Drain(t, l);
    }
    uint8_t changed = 9;
    EXPECT_EQ(t.SlotWaitEvent(0, 4, &changed, nullptr, nullptr), 4u);

    std::string dll = PeerDir() + (Exists(PeerDir() + kShim) ? kShim : kPeerShim);
    ASSERT_EQ(RunClient(Quoted(dll) + " change " + std::to_string(slot) + " " + g_serial, PeerDir()), 0);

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
    FreeLibrary(lib);
}

}  // namespace
