// The token library's lifetime as a program that loads the module sees it
// (the test DLL around the library, started from the configuration file):
// finalising during an event storm ends the device monitor within a bound;
// FreeLibrary without finalising leaves the module loaded, its monitor still
// answering device messages; after finalising, the module unloads, closing
// the token cache's private namespace and its boundary.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "legacy/services/csp_services.h"
#include "legacy/pklib/pklib.h"
#include "legacy/pklib/pklib_config.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/legacy/config_encoder.h"
#include "tests/oslayer/win_test_util.h"

namespace {

const char kDll[] = "pklib_life.dll";
// Finalising waits for the monitor a few seconds at most; a thread still
// reconciling is left to finish. Room for a slow emulated machine.
const DWORD kFinaliseBoundMs = 8000;

std::string g_store;
std::string g_config;

bool Ctl(const std::string& args) {
    wintest::Process p;
    return p.Start("dvtokenctl.exe", args) && p.Wait(60000) == 0;
}

// ---- Substitute namespace functions, in this program so that they
// outlive the library's unload ----

std::vector<std::string> g_namespaceCalls;
HANDLE const kBoundary = reinterpret_cast<HANDLE>(0x1111);
HANDLE const kNamespace = reinterpret_cast<HANDLE>(0x2222);

HANDLE WINAPI FakeCreateBoundary(LPCSTR, ULONG) {
    g_namespaceCalls.push_back("boundary");
    return kBoundary;
}
VOID WINAPI FakeDeleteBoundary(HANDLE b) {
    g_namespaceCalls.push_back(b == kBoundary ? "delete boundary" : "delete unknown");
}
BOOL WINAPI FakeAddSid(HANDLE*, PSID) {
    return TRUE;
}
HANDLE WINAPI FakeCreateNamespace(LPSECURITY_ATTRIBUTES, LPVOID, LPCSTR) {
    g_namespaceCalls.push_back("create");
    return kNamespace;
}
HANDLE WINAPI FakeOpenNamespace(LPVOID, LPCSTR) {
    return nullptr;
}
BOOLEAN WINAPI FakeCloseNamespace(HANDLE ns, ULONG) {
    g_namespaceCalls.push_back(ns == kNamespace ? "close namespace" : "close unknown");
    return TRUE;
}
void FakeResolver(HMODULE, NamespaceApi* api) {
    api->CreateBoundaryDescriptorA = FakeCreateBoundary;
    api->DeleteBoundaryDescriptor = FakeDeleteBoundary;
    api->AddSIDToBoundaryDescriptor = FakeAddSid;
    api->CreatePrivateNamespaceA = FakeCreateNamespace;
    api->OpenPrivateNamespaceA = FakeOpenNamespace;
    api->ClosePrivateNamespace = FakeCloseNamespace;
}

struct Library {
    HMODULE module = nullptr;
    uint32_t (*initialize)() = nullptr;
    uint32_t (*finalize)() = nullptr;
    HWND (*window)() = nullptr;
    uint32_t (*pending)() = nullptr;
    uint32_t (*slotEvent)(uint16_t*, uint32_t*) = nullptr;
    void (*useNamespaceFunctions)(void (*)(HMODULE, NamespaceApi*)) = nullptr;
    int (*cacheMappingName)(const char*, char*, uint32_t) = nullptr;

    template <typename F>
    bool Bind(F* f, const char* name) {
        *f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        return *f != nullptr;
    }
    bool Load() {
        module = LoadLibraryA((wintest::ExeDir() + kDll).c_str());
        return module != nullptr && Bind(&initialize, "LifeInitialize") && Bind(&finalize, "LifeFinalize") &&
               Bind(&window, "LifeMonitorWindow") && Bind(&pending, "LifePendingChanges") &&
               Bind(&slotEvent, "LifeSlotEvent") && Bind(&useNamespaceFunctions, "LifeUseNamespaceFunctions") &&
               Bind(&cacheMappingName, "LifeCacheMappingName");
    }
};

bool Loaded() {
    return GetModuleHandleA(kDll) != nullptr;
}

// The monitor thread of a running library, opened for waiting.
HANDLE MonitorThread(const Library& lib) {
    HWND w = lib.window();
    DWORD tid = w != nullptr ? GetWindowThreadProcessId(w, nullptr) : 0;
    return tid != 0 ? OpenThread(SYNCHRONIZE, FALSE, tid) : nullptr;
}

class PklibLife : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_store = wintest::TempPath("pkliblife");
        SetEnvironmentVariableA("DVSIM_STORE", g_store.c_str());
        ASSERT_TRUE(dvsim::CreateStore(g_store));
        ASSERT_TRUE(dvsim::InitToken(g_store, 0, "pkcs", ""));
        ASSERT_TRUE(dvsim::InitToken(g_store, 1, "pkcs", ""));
        // The configuration in this process's system directory.
        char path[260];
        ASSERT_EQ(1, GetConfigFilePath(path));
        g_config = path;
        std::vector<uint8_t> file = cfgtest::EncodeConfig(
            "[PKLIB1]\r\nLOGLEVEL = 0\r\nLOGFILE = pklib.log\r\nTRANSCODE =\r\nDEVICELIST = 0x40\r\n"
            "SOPIN_ERR_COUNT = 6\r\nPIN_ERR_COUNT = 6\r\nSUPERPIN_ERR_COUNT = 6\r\nCREATECONDITION = 0\r\n"
            "DELETECONDITION = 1\r\nOBJECT_NUM_MAX = 32\r\nDEFAULTSUPERPIN = 24681357\r\n"
            "DEFAULTUSERPIN = 24681357\r\nDEFAULTADMINPIN = 24681357\r\nPINID = 1\r\nSOPINID = 2\r\n"
            "SUPERPINID = 3\r\nSHAREPIN = 0\r\n");
        ASSERT_TRUE(cfgtest::PlaceConfigFile(path, file));
    }
    static void TearDownTestSuite() {
        DeleteFileA(g_config.c_str());
        std::error_code ec;
        std::filesystem::remove_all(g_store, ec);
    }
    void SetUp() override { ASSERT_FALSE(Loaded()); }
};

TEST_F(PklibLife, FinalisingDuringAnEventStormEndsTheMonitorInTime) {
    Library lib;
    ASSERT_TRUE(lib.Load());
    ASSERT_EQ(0u, lib.initialize());
    HANDLE thread = MonitorThread(lib);
    ASSERT_NE(nullptr, thread);

    wintest::Process storm;
    ASSERT_TRUE(storm.Start("dvtokenctl.exe", "storm 1 150"));
    // Finalise while the monitor is busy with the storm's messages.
    DWORD start = GetTickCount();
    while (lib.pending() < 6 && GetTickCount() - start < 60000) {
        Sleep(5);
    }
    EXPECT_GE(lib.pending(), 6u);
    start = GetTickCount();
    EXPECT_EQ(0u, lib.finalize());
    DWORD took = GetTickCount() - start;
    EXPECT_LT(took, kFinaliseBoundMs);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread, 2000));
    CloseHandle(thread);
    EXPECT_EQ(nullptr, lib.window());
    printf("finalised in %lu ms after %u device messages\n", static_cast<unsigned long>(took), lib.pending());
    // The rest of the storm finds no monitor and ends.
    EXPECT_EQ(0, storm.Wait(120000));

    FreeLibrary(lib.module);
    EXPECT_FALSE(Loaded());
}

TEST_F(PklibLife, WithoutFinalisingTheModuleStaysLoadedAndAnswers) {
    Library lib;
    ASSERT_TRUE(lib.Load());
    ASSERT_EQ(0u, lib.initialize());
    HWND window = lib.window();
    HANDLE thread = MonitorThread(lib);
    ASSERT_NE(nullptr, thread);

    // The monitor thread holds its own reference to the module.
    FreeLibrary(lib.module);
    ASSERT_TRUE(Loaded());
    EXPECT_TRUE(IsWindow(window));

    // A device message after the FreeLibrary is still handled.
    uint32_t before = lib.pending();
    ASSERT_TRUE(Ctl("unplug 1"));
    EXPECT_GT(lib.pending(), before);
    uint16_t id = 0;
    uint32_t present = 9;
    EXPECT_EQ(0u, lib.slotEvent(&id, &present));
    EXPECT_EQ(0x701, id);
    EXPECT_EQ(0u, present);
    ASSERT_TRUE(Ctl("plug 1"));

    // A caller finalises only through a reference of its own (the thread's
    // last one goes when it ends, which may be while finalising waits for
    // it): loaded again, it is the same module, still running.
    HMODULE again = LoadLibraryA((wintest::ExeDir() + kDll).c_str());
    ASSERT_EQ(lib.module, again);
    EXPECT_EQ(window, lib.window());
    EXPECT_EQ(0u, lib.finalize());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread, 5000));
    CloseHandle(thread);
    EXPECT_TRUE(Loaded());
    FreeLibrary(again);
    EXPECT_FALSE(Loaded());
}

TEST_F(PklibLife, AfterFinalisingTheModuleUnloads) {
    Library lib;
    ASSERT_TRUE(lib.Load());
    ASSERT_EQ(0u, lib.initialize());
    HANDLE thread = MonitorThread(lib);
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(0u, lib.finalize());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread, 5000));
    CloseHandle(thread);
    FreeLibrary(lib.module);
    EXPECT_FALSE(Loaded());
    // And loads and starts again.
    ASSERT_TRUE(lib.Load());
    ASSERT_EQ(0u, lib.initialize());
    thread = MonitorThread(lib);
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(0u, lib.finalize());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread, 5000));
    CloseHandle(thread);
    FreeLibrary(lib.module);
    EXPECT_FALSE(Loaded());
}

// Wine has no private namespaces; with the substitute functions the token
// cache's names lie in its namespace, and unloading the module (FreeLibrary)
// closes the namespace and then deletes its boundary.
TEST_F(PklibLife, UnloadClosesTheCachesNamespaceAndBoundary) {
    ASSERT_EQ(1, IsVistaOrLater()) << "the namespace is used from Vista on";
    for (bool used : {true, false}) {
        Library lib;
        ASSERT_TRUE(lib.Load());
        lib.useNamespaceFunctions(FakeResolver);
        g_namespaceCalls.clear();
        if (used) {
            char name[128];
            ASSERT_EQ(1, lib.cacheMappingName("DVTK100000000001", name, sizeof(name)));
            EXPECT_STREQ("DV_File_Namespace_rvlt\\DVTK100000000001Shmfile", name);
            EXPECT_EQ((std::vector<std::string>{"boundary", "create"}), g_namespaceCalls);
        }
        FreeLibrary(lib.module);
        ASSERT_FALSE(Loaded());
        if (used) {
            EXPECT_EQ((std::vector<std::string>{"boundary", "create", "close namespace", "delete boundary"}),
                      g_namespaceCalls);
        } else {
            EXPECT_TRUE(g_namespaceCalls.empty());  // nothing opened, nothing closed
        }
    }
}

}  // namespace
