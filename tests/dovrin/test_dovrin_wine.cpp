// The token plug-in npdovrin.dll in the NPAPI test host under 32-bit Wine:
// alone in its folder (every method 8), beside the fake control (the
// argument and result table of dovrin_fake.nps) with planted copies of the
// fake in the program's folder and the current folder, an entry the fake
// refuses, and the exports and entry points called directly.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "plugins/framework/npapi.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/module_exports.h"
#include "tests/oslayer/win_test_util.h"

namespace {

// The build puts the scripts beside the program and the folders under it
// (tests/dovrin/CMakeLists.txt).
std::string Here() { return wintest::ExeDir(); }
std::string Script(const char* name) { return Here() + name; }

void Prepare(nphost::Host& host, const char* folder) {
    host.Define("PLUGIN_DIR", Here() + folder);
    host.Define("LONG1279", std::string(1279, 'B'));
    host.Define("LONG1280", std::string(1280, 'B'));
}

bool RunScripts(nphost::Host& host, std::initializer_list<const char*> scripts) {
    bool ok = true;
    for (const char* s : scripts) {
        ok = host.RunFile(Script(s)) && ok;
    }
    return ok;
}

HMODULE Loaded(const std::string& path) { return GetModuleHandleA(path.c_str()); }

// The program's folder and the current folder hold the planted copies.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::string& dir) {
        GetCurrentDirectoryA(MAX_PATH, m_old);
        SetCurrentDirectoryA(dir.c_str());
    }
    ~CurrentFolder() { SetCurrentDirectoryA(m_old); }

private:
    char m_old[MAX_PATH] = {};
};

// Runs first: nothing has loaded a control into the process yet.
TEST(Dovrin, ExportsTheThreeEntryPointsAndLoadsNoControlUntilAsked) {
    const std::string plugin = Here() + "fake\\npdovrin.dll";
    const std::string fake = Here() + "fake\\Velmo.dll";
    const bool fresh = Loaded(fake) == nullptr;
    HMODULE module = LoadLibraryExA(plugin.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << plugin;
    if (fresh) {
        EXPECT_EQ(Loaded(fake), nullptr) << "the control was loaded while the plug-in attached";
    }

    wintest::ModuleExportTable table;
    ASSERT_TRUE(wintest::ReadModuleExports(module, &table));
    EXPECT_EQ(table.dllName, "npdovrin.dll");
    std::set<std::string> names;
    for (const auto& e : table.exports) {
        names.insert(e.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown"}));
    EXPECT_EQ(table.exports.size(), 3u);
    std::vector<std::string> imports;
    ASSERT_TRUE(wintest::ReadModuleImports(module, &imports));
    for (const std::string& name : imports) {
        EXPECT_EQ(name.find("velmo"), std::string::npos) << "a load-time import of " << name;
    }

    // Null tables are refused: the host cannot hand one over.
    auto getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(
        reinterpret_cast<void*>(GetProcAddress(module, "NP_GetEntryPoints")));
    auto initialize =
        reinterpret_cast<NP_InitializeFunc>(reinterpret_cast<void*>(GetProcAddress(module, "NP_Initialize")));
    auto shutdown = reinterpret_cast<NP_ShutdownFunc>(reinterpret_cast<void*>(GetProcAddress(module, "NP_Shutdown")));
    ASSERT_TRUE(getEntryPoints != nullptr && initialize != nullptr && shutdown != nullptr);
    EXPECT_EQ(getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
    if (fresh) {
        EXPECT_EQ(Loaded(fake), nullptr) << "a refused NP_Initialize loaded the control";
    }
    FreeLibrary(module);

    // The version resource's one translation: US English, code page 1252.
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(plugin.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(plugin.c_str(), 0, size, info.data()));
    WORD* translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04E4);
    VS_FIXEDFILEINFO* fixed = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00050005u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
}

TEST(Dovrin, AloneInItsFolderEveryMethodRaisesEight) {
    nphost::Host host;
    Prepare(host, "alone");
    CurrentFolder cwd(Here() + "cwd");
    EXPECT_TRUE(RunScripts(host, {"dovrin_open.nps", "dovrin_no_control.nps"})) << host.FailureText();
    EXPECT_TRUE(host.RunText("release dovrin\ndestroy -> 0\n", "destroy")) << host.FailureText();
    // The object was the only block the host had handed out.
    EXPECT_EQ(host.LiveAllocations(), 0u);
    EXPECT_TRUE(host.RunText("shutdown -> 0\n", "shutdown")) << host.FailureText();
    EXPECT_TRUE(host.Finish()) << host.FailureText();
    EXPECT_EQ(Loaded(Here() + "Velmo.dll"), nullptr) << "the copy in the program's folder was loaded";
    EXPECT_EQ(Loaded(Here() + "cwd\\Velmo.dll"), nullptr) << "the copy in the current folder was loaded";
}

TEST(Dovrin, BesideTheFakeControlTheArgumentTableHolds) {
    nphost::Host host;
    Prepare(host, "fake");
    CurrentFolder cwd(Here() + "cwd");
    const bool fresh = Loaded(Here() + "fake\\Velmo.dll") == nullptr;
    EXPECT_TRUE(RunScripts(host, {"dovrin_open.nps"})) << host.FailureText();
    if (fresh) {
        EXPECT_EQ(Loaded(Here() + "fake\\Velmo.dll"), nullptr) << "loaded before a page called a method";
    }
    EXPECT_TRUE(RunScripts(host, {"dovrin_fake.nps", "dovrin_close.nps"})) << host.FailureText();
    EXPECT_TRUE(host.Finish()) << host.FailureText();
    EXPECT_NE(Loaded(Here() + "fake\\Velmo.dll"), nullptr);
    EXPECT_EQ(Loaded(Here() + "Velmo.dll"), nullptr) << "the copy in the program's folder was loaded";
    EXPECT_EQ(Loaded(Here() + "cwd\\Velmo.dll"), nullptr) << "the copy in the current folder was loaded";
}

TEST(Dovrin, AnEntryTheControlRefusesGivesEightUntilItIsHandedOut) {
    for (const char* index : {"1", "10"}) {
        nphost::Host host;
        Prepare(host, "fake");
        SetEnvironmentVariableA("DOVRIN_FAKE_REFUSE", index);
        EXPECT_TRUE(RunScripts(host, {"dovrin_open.nps", "dovrin_no_control.nps"}))
            << index << "\n" << host.FailureText();
        // The table is taken again at the next call.
        SetEnvironmentVariableA("DOVRIN_FAKE_REFUSE", nullptr);
        EXPECT_TRUE(host.RunText("invoke dovrin QEVGetVersion -> true 5501 noexception\n"
                                 "invoke dovrin GetKeyVersion -> true 6 noexception\n",
                                 "refresh"))
            << host.FailureText();
        EXPECT_TRUE(host.RunFile(Script("dovrin_close.nps"))) << host.FailureText();
        EXPECT_TRUE(host.Finish()) << host.FailureText();
    }
}

}  // namespace
