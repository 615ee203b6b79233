// Pallix.dll as an outside program uses it: loaded by full path from a
// folder of its own that holds the II provider's test flavour under the
// name Pallix loads (Vantrel_64.dll), over the lane's virtual tokens. The
// answers as one table (tokens plugged, init/final calls before, one
// query), the provider library missing (a second copy of Pallix.dll in a
// folder without it), the provider's failures and an empty slot list (a
// third copy beside a scripted provider), the export directory, and
// threads that init, query and final at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keyapi/pallix.h"
#include "tests/keyapi/slot_table_standin.h"
#include "tests/oslayer/module_exports.h"
#include "tests/tools/ostrel_harness.h"
#include "tools/common/ii_slot_client.h"

namespace {

const char kProviderFile[] = "Vantrel_64.dll";

std::string BinDir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A folder <temp>\iitest_<pid>_<name>\ with Pallix.dll and, unless
// provider is "", that file of the test programs' folder under the
// provider library's shipped name.
struct PallixFolder {
    std::string dir;
    std::vector<std::string> files;

    bool Make(const std::string& name, const std::string& provider, std::string* error) {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        dir = std::string(temp) + "iitest_" + std::to_string(GetCurrentProcessId()) + "_" + name + "\\";
        CreateDirectoryA(dir.c_str(), nullptr);
        std::vector<std::pair<std::string, std::string>> copies = {{"Pallix.dll", "Pallix.dll"}};
        if (!provider.empty()) {
            copies.push_back({provider, kProviderFile});
        }
        for (const auto& c : copies) {
            const std::string to = dir + c.second;
            if (!CopyFileA((BinDir() + c.first).c_str(), to.c_str(), FALSE)) {
                *error = "cannot copy " + c.first + " to " + to;
                return false;
            }
            files.push_back(to);
        }
        return true;
    }
    // The files of a loaded module may stay: best effort.
    void Remove() {
        for (const std::string& f : files) DeleteFileA(f.c_str());
        RemoveDirectoryA(dir.c_str());
    }
};

struct Api {
    HMODULE module = nullptr;
    PFN_DvLibInit init = nullptr;
    PFN_DvLibFinal final = nullptr;
    PFN_DvGetCurrentKeyNum num = nullptr;
    PFN_DvGetCurrentKeySn sn = nullptr;

    bool Bind(const std::string& path) {
        module = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module == nullptr) return false;
        init = reinterpret_cast<PFN_DvLibInit>(reinterpret_cast<void*>(GetProcAddress(module, "DvLibInit")));
        final = reinterpret_cast<PFN_DvLibFinal>(reinterpret_cast<void*>(GetProcAddress(module, "DvLibFinal")));
        num = reinterpret_cast<PFN_DvGetCurrentKeyNum>(
            reinterpret_cast<void*>(GetProcAddress(module, "DvGetCurrentKeyNum")));
        sn = reinterpret_cast<PFN_DvGetCurrentKeySn>(
            reinterpret_cast<void*>(GetProcAddress(module, "DvGetCurrentKeySn")));
        return init != nullptr && final != nullptr && num != nullptr && sn != nullptr;
    }
};

// The serial the server lists for its token (as the card carries it).
std::string ServerSerial(int slot) {
    std::istringstream in(ostreltest::IiCtl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int s = 0;
        char serial[64];
        if (sscanf(line.c_str(), "%d %63s", &s, serial) == 2 && s == slot) return serial;
    }
    return "";
}

class PallixTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_error.clear();
        if (!ostreltest::IiServer()) return;
        if (!s_folder.Make("pallix", "Vantrel_64_shim.dll", &s_error) || !s_bare.Make("pallix_bare", "", &s_error) ||
            !s_scripted.Make("pallix_scripted", "pallix_slot_standin.dll", &s_error)) {
            return;
        }
        if (!s_api.Bind(s_folder.dir + "Pallix.dll")) {
            s_error = "cannot load Pallix.dll from " + s_folder.dir;
            return;
        }
        // The test watches the provider through its own table bound to the
        // same module Pallix loads, to wait for plugs to arrive.
        if (LoadSlotFunctionListFrom(Wide(s_folder.dir + kProviderFile).c_str()) != 0) {
            s_error = "cannot bind the provider's slot table";
            return;
        }
        s_unplugged = ostreltest::IiUnplugAll();
        for (const char* names : {"PXA", "PXB"}) {
            const int slot = ostreltest::IiAddToken("-", names);
            if (slot <= 0) {
                s_error = "cannot add a virtual token";
                return;
            }
            s_tokens.push_back(slot);
        }
        s_plugged = 0;
        s_ready = true;
    }
    static void TearDownTestSuite() {
        for (int s : s_tokens) ostreltest::IiPlug(s, false);
        for (int s : s_unplugged) ostreltest::IiPlug(s, true);
        s_tokens.clear();
        s_unplugged.clear();
        s_folder.Remove();
        s_bare.Remove();
        s_scripted.Remove();
        s_ready = false;
    }
    void SetUp() override {
        if (!ostreltest::IiServer()) {
            GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server";
        }
        ASSERT_TRUE(s_ready) << s_error;
        DrainCount();
    }
    void TearDown() override {
        if (s_ready) DrainCount();
    }

    // Brings the count back to 0 whatever a failed row left: only a count
    // of 0 answers "not initialised".
    static void DrainCount() {
        uint32_t count = 0;
        for (int i = 0; i < 64 && s_api.num(&count) != kKeyApiNotInitialised; ++i) s_api.final();
        ASSERT_EQ(s_api.num(&count), static_cast<uint32_t>(kKeyApiNotInitialised));
    }

    // The first n of the suite's tokens plugged, the others not, and the
    // provider showing exactly n present (polled: a plug reaches it through
    // its device thread). The provider lists all its 12 slots, present or
    // not.
    static ::testing::AssertionResult PlugTokens(int n) {
        for (int i = 0; i < static_cast<int>(s_tokens.size()); ++i) {
            const bool want = i < n;
            if (want != (i < s_plugged) && !ostreltest::IiPlug(s_tokens[i], want)) {
                return ::testing::AssertionFailure() << "cannot plug or unplug server slot " << s_tokens[i];
            }
        }
        s_plugged = n;
        std::string seen;
        for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 15000; Sleep(20)) {
            uint32_t ids[SLOT_COUNT] = {};
            uint32_t count = 0;
            const uint32_t rc = IIGetSlotList(ids, &count);
            seen = "list " + std::to_string(rc) + " count " + std::to_string(count) + " states";
            int present = 0;
            for (uint32_t i = 0; rc == 0 && i < count && i < SLOT_COUNT; ++i) {
                SlotInfo info = {};
                const uint32_t info_rc = IIGetSlotInfo(ids[i], &info);
                seen += " " + std::to_string(ids[i]) + ":" + std::to_string(info_rc) + "/" + std::to_string(info.state);
                if (info_rc == 0 && info.state != 0) ++present;
            }
            if (rc == 0 && present == n) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << n << " tokens not seen by the provider: " << seen;
    }

    static PallixFolder s_folder, s_bare, s_scripted;
    static Api s_api;
    static std::vector<int> s_tokens, s_unplugged;
    static int s_plugged;
    static bool s_ready;
    static std::string s_error;
};

PallixFolder PallixTest::s_folder, PallixTest::s_bare, PallixTest::s_scripted;
Api PallixTest::s_api;
std::vector<int> PallixTest::s_tokens, PallixTest::s_unplugged;
int PallixTest::s_plugged = 0;
bool PallixTest::s_ready = false;
std::string PallixTest::s_error;

enum class Query { kNum, kSn };

struct Row {
    const char* name;
    int tokens;         // the suite's tokens plugged
    const char* steps;  // before the query: 'I' DvLibInit, 'F' DvLibFinal (each must answer 0)
    Query query;
    bool nullOut;
    uint32_t preset;    // kNum: *count before
    int lengthDelta;    // kSn: length = the serial's length + this
    uint32_t expect;
    uint32_t expectCount;  // kNum: *count after
};

const Row kRows[] = {
    // name                                    tok steps   query        null preset dL  expect                    count
    {"before init: count untouched",            1, "",     Query::kNum, false, 5,   0, kKeyApiNotInitialised,    5},
    {"before init: serial untouched",           1, "",     Query::kSn,  false, 0,   1, kKeyApiNotInitialised,    0},
    {"null count",                              1, "I",    Query::kNum, true,  0,   0, kKeyApiNullOutput,        0},
    {"null serial",                             1, "I",    Query::kSn,  true,  0,   1, kKeyApiNullOutput,        0},
    {"null count before init",                  1, "",     Query::kNum, true,  0,   0, kKeyApiNullOutput,        0},
    {"one token added to 0",                    1, "I",    Query::kNum, false, 0,   0, kKeyApiOk,                1},
    {"serial: length = its length",             1, "I",    Query::kSn,  false, 0,   0, kKeyApiBufferTooSmall,    0},
    {"serial: length = its length + 1",         1, "I",    Query::kSn,  false, 0,   1, kKeyApiOk,                0},
    {"serial: a larger buffer",                 1, "I",    Query::kSn,  false, 0,  20, kKeyApiOk,                0},
    {"init twice, final once: usable",          1, "IIF",  Query::kNum, false, 0,   0, kKeyApiOk,                1},
    {"init twice, final twice: not init",       1, "IIFF", Query::kNum, false, 5,   0, kKeyApiNotInitialised,    5},
    {"final at 0 leaves 0: one init suffices",  1, "FFI",  Query::kSn,  false, 0,   1, kKeyApiOk,                0},
    {"final at 0, init, final: not init",       1, "FIF",  Query::kSn,  false, 0,   1, kKeyApiNotInitialised,    0},
    {"two tokens added to 5",                   2, "I",    Query::kNum, false, 5,   0, kKeyApiOk,                7},
    {"two tokens: several, serial untouched",   2, "I",    Query::kSn,  false, 0,   1, kKeyApiSeveralKeys,       0},
    // The provider lists its 12 slots with or without tokens: none present
    // adds 0 and is "no key" (an empty list: see ProviderAnswers).
    {"no token: adds 0",                        0, "I",    Query::kNum, false, 5,   0, kKeyApiOk,                5},
    {"no token: no key, serial untouched",      0, "I",    Query::kSn,  false, 0,   1, kKeyApiNoKey,             0},
};

TEST_F(PallixTest, EdgeTable) {
    const std::string serial = ServerSerial(s_tokens[0]);
    ASSERT_FALSE(serial.empty());
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        DrainCount();
        ASSERT_TRUE(PlugTokens(r.tokens));
        for (const char* s = r.steps; *s != 0; ++s) {
            EXPECT_EQ(*s == 'I' ? s_api.init() : s_api.final(), 0u) << *s;
        }
        if (r.query == Query::kNum) {
            uint32_t count = r.preset;
            EXPECT_EQ(s_api.num(r.nullOut ? nullptr : &count), static_cast<uint32_t>(r.expect));
            EXPECT_EQ(count, r.expectCount);
            continue;
        }
        // A sentinel past the length given: nothing is written beyond it.
        char buffer[64];
        memset(buffer, 0x5A, sizeof buffer);
        const uint32_t length = static_cast<uint32_t>(static_cast<int>(serial.size()) + r.lengthDelta);
        EXPECT_EQ(s_api.sn(r.nullOut ? nullptr : buffer, length), static_cast<uint32_t>(r.expect));
        const size_t written = r.expect == kKeyApiOk ? serial.size() + 1 : 0;
        if (written > 0) {
            EXPECT_STREQ(buffer, serial.c_str());
        }
        for (size_t i = written; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 0x5A) << "byte " << i << " written";
        }
    }
    // The virtual token's serial is "VT" and 8 digits: the boundary rows
    // above ran at lengths 10 and 11.
    EXPECT_EQ(serial.size(), 10u) << serial;
}

// A second copy of Pallix.dll in a folder without the provider library (and
// none in the system folder): DvLibInit fails and counts nothing.
TEST_F(PallixTest, ProviderLibraryMissing) {
    char system[MAX_PATH];
    const UINT n = GetSystemDirectoryA(system, MAX_PATH);
    const std::string inSystem = std::string(system, n) + "\\" + kProviderFile;
    if (GetFileAttributesA(inSystem.c_str()) != INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << inSystem << " exists: Pallix would take it from there";
    }
    Api bare;
    ASSERT_TRUE(bare.Bind(s_bare.dir + "Pallix.dll"));
    // A module of its own (its own count and slot table), not the first one
    // again.
    ASSERT_NE(bare.module, s_api.module);
    ASSERT_TRUE(PlugTokens(1));
    uint32_t count = 5;
    EXPECT_EQ(bare.init(), static_cast<uint32_t>(kKeyApiProviderFailure));
    EXPECT_EQ(bare.num(&count), static_cast<uint32_t>(kKeyApiNotInitialised));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(bare.final(), 0u);
    // The first copy is not disturbed.
    ASSERT_EQ(s_api.init(), 0u);
    EXPECT_EQ(s_api.num(&count), 0u);
    EXPECT_EQ(count, 6u);
    FreeLibrary(bare.module);
}

struct ScriptRow {
    const char* name;
    SlotStandinScript script;
    uint32_t expectNum;    // DvGetCurrentKeyNum on a count of 5
    uint32_t expectCount;  // the count after
    uint32_t length;       // DvGetCurrentKeySn's length (a 64-byte buffer)
    uint32_t expectSn;
    size_t serialChars;    // what a success writes before its terminator
    uint32_t unlocks;      // SlotUnlock calls of both queries
};

const char k33[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";  // fills the serial field without a terminator

const ScriptRow kScriptRows[] = {
    // An empty list stays a provider failure, as outside callers know it.
    {"empty slot list", {0, 0, 0, 0, 0, {}, "VT1"}, kKeyApiProviderFailure, 5, 64, kKeyApiProviderFailure, 0, 2},
    {"lock refused: no unlock", {0x20, 0, 12, 0, 0, {1}, "VT1"}, kKeyApiProviderFailure, 5, 64,
     kKeyApiProviderFailure, 0, 0},
    {"slot list fails", {0, 265, 12, 0, 0, {1}, "VT1"}, kKeyApiProviderFailure, 5, 64, kKeyApiProviderFailure, 0, 2},
    // Before any present slot the serial query says "no key".
    {"slot information fails", {0, 0, 12, 4, 0, {1}, "VT1"}, kKeyApiProviderFailure, 5, 64, kKeyApiNoKey, 0, 2},
    {"connect fails", {0, 0, 12, 0, 7, {1}, "VT1"}, kKeyApiOk, 6, 64, kKeyApiProviderFailure, 0, 2},
    {"the third of three slots", {0, 0, 3, 0, 0, {0, 0, 2}, "VT3"}, kKeyApiOk, 6, 4, kKeyApiOk, 3, 2},
    {"serial filling its field: 33 too small", {0, 0, 12, 0, 0, {0, 1}, {}}, kKeyApiOk, 6, 33,
     kKeyApiBufferTooSmall, 0, 2},
    {"serial filling its field: 34", {0, 0, 12, 0, 0, {0, 1}, {}}, kKeyApiOk, 6, 34, kKeyApiOk, 33, 2},
};

// A third copy of Pallix.dll over the scripted provider: the answers the
// test flavour does not give.
TEST_F(PallixTest, ProviderAnswers) {
    const std::string standin = s_scripted.dir + kProviderFile;
    HMODULE lib = LoadLibraryExW(Wide(standin).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(lib, nullptr);
    const auto set =
        reinterpret_cast<PFN_SlotStandinSet>(reinterpret_cast<void*>(GetProcAddress(lib, "SlotStandinSet")));
    const auto unlocks =
        reinterpret_cast<PFN_SlotStandinUnlocks>(reinterpret_cast<void*>(GetProcAddress(lib, "SlotStandinUnlocks")));
    ASSERT_TRUE(set != nullptr && unlocks != nullptr);
    Api api;
    ASSERT_TRUE(api.Bind(s_scripted.dir + "Pallix.dll"));
    ASSERT_EQ(api.init(), 0u);
    for (const ScriptRow& r : kScriptRows) {
        SCOPED_TRACE(r.name);
        SlotStandinScript script = r.script;
        if (script.serial[0] == 0) {
            memcpy(script.serial, k33, sizeof script.serial);
        }
        set(&script);
        uint32_t count = 5;
        EXPECT_EQ(api.num(&count), r.expectNum);
        EXPECT_EQ(count, r.expectCount);
        char buffer[64];
        memset(buffer, 0x5A, sizeof buffer);
        EXPECT_EQ(api.sn(buffer, r.length), r.expectSn);
        const size_t written = r.expectSn == kKeyApiOk ? r.serialChars + 1 : 0;
        if (written > 0) {
            EXPECT_EQ(std::string(buffer), std::string(script.serial, r.serialChars));
        }
        for (size_t i = written; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 0x5A) << "byte " << i << " written";
        }
        EXPECT_EQ(unlocks(), r.unlocks);
    }
    EXPECT_EQ(api.final(), 0u);
    FreeLibrary(api.module);
    FreeLibrary(lib);
}

// The export directory as `objdump -p` shows it, read from the loaded
// module, and the ordinals bound like the names.
TEST_F(PallixTest, Exports) {
    wintest::ModuleExportTable table;
    ASSERT_TRUE(wintest::ReadModuleExports(s_api.module, &table));
    EXPECT_EQ(table.dllName, "Pallix.dll");
    EXPECT_EQ(table.ordinalBase, 1u);
    const char* const names[] = {"DvLibInit", "DvLibFinal", "DvGetCurrentKeyNum", "DvGetCurrentKeySn"};
    ASSERT_EQ(table.exports.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(table.exports[i].ordinal, i + 1);
        EXPECT_EQ(table.exports[i].name, names[i]);
        FARPROC byName = GetProcAddress(s_api.module, names[i]);
        EXPECT_NE(byName, nullptr);
        EXPECT_EQ(GetProcAddress(s_api.module, MAKEINTRESOURCEA(i + 1)), byName);
    }
    // The provider library is bound by full path at DvLibInit, never
    // imported.
    std::vector<std::string> imports;
    ASSERT_TRUE(wintest::ReadModuleImports(s_api.module, &imports));
    for (const std::string& name : imports) {
        EXPECT_EQ(name.find("vantrel"), std::string::npos) << name;
    }
}

// Threads that init, query and final at once: every answer right, and the
// count back at 0 at the end.
TEST_F(PallixTest, Threads) {
    ASSERT_TRUE(PlugTokens(1));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 25; ++i) {
                uint32_t count = 0;
                char serial[40];
                if (s_api.init() != 0 || s_api.num(&count) != 0 || count != 1 ||
                    s_api.sn(serial, sizeof serial) != 0 || s_api.final() != 0) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    uint32_t count = 0;
    EXPECT_EQ(s_api.num(&count), static_cast<uint32_t>(kKeyApiNotInitialised));
}

}  // namespace
