// The II provider library loaded and unloaded hundreds of times in one
// process, the two ways programs use it: through the slot table
// (LoadLibrary, GetSlotFunctionList, SlotList, which starts the device
// notification thread, ReleaseSlotFunctionList, FreeLibrary) and through
// advapi32 by the provider's registered name (acquire, one call, release,
// after which advapi32 frees the library). After every cycle the module
// must really be gone within a bounded time, and at the end the process
// holds no more threads and handles than before the first cycle.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>

#include "ii/csp/csp_entry.h"
#include "ii/csp/vantrel_lib.h"
#include "ii/slot/slot_api.h"
#include "tests/csp/csp_test_util.h"

namespace {

struct UNICODE_STRING_LIKE {
    USHORT length, maximum;
    PWSTR buffer;
};

constexpr int kCycles = 300;
constexpr DWORD kUnloadBoundMs = 5000;

int ThreadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int n = 0;
    THREADENTRY32 te = {};
    te.dwSize = sizeof te;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID == GetCurrentProcessId()) {
            ++n;
        }
    }
    CloseHandle(snap);
    return n;
}

// GetProcessHandleCount; where it reports none (Wine answers 0), the
// handle values that name an object are counted instead (Wine hands out
// the lowest free value, so they lie low and close together).
int HandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) {
        return static_cast<int>(n);
    }
    int found = 0;
    for (uintptr_t v = 4; v < 0x10000; v += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) {
            ++found;
        }
    }
    return found;
}

// The handle values that name an object now.
std::set<uintptr_t> HandleValues() {
    std::set<uintptr_t> values;
    for (uintptr_t v = 4; v < 0x10000; v += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) {
            values.insert(v);
        }
    }
    return values;
}

// "Type name" of a handle, from the system's object query.
std::string Describe(uintptr_t value) {
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    if (query == nullptr) {
        return "?";
    }
    std::string out;
    for (int cls : {2, 1}) {  // type, then name
        alignas(8) unsigned char buf[2048] = {};
        ULONG n = 0;
        if (query(reinterpret_cast<HANDLE>(value), cls, buf, sizeof buf - 2, &n) != 0) {
            out += cls == 2 ? "?" : "";
            continue;
        }
        auto* text = reinterpret_cast<UNICODE_STRING_LIKE*>(buf);
        if (text->buffer != nullptr && text->length != 0) {
            char narrow[512] = {};
            WideCharToMultiByte(CP_UTF8, 0, text->buffer, text->length / 2, narrow, sizeof narrow - 1, nullptr,
                                nullptr);
            out += (cls == 1 ? " " : "") + std::string(narrow);
        }
    }
    if (out == "Event") {
        using QueryEvent = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
        static auto qe = reinterpret_cast<QueryEvent>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryEvent")));
        struct {
            int type;
            LONG state;
        } info = {};
        if (qe != nullptr && qe(reinterpret_cast<HANDLE>(value), 0, &info, sizeof info, nullptr) == 0) {
            out += info.type == 0 ? " manual" : " auto";
            out += info.state != 0 ? " set" : " clear";
        }
    }
    return out;
}

// Milliseconds until the module was gone, or -1 past the bound. Polled in
// short steps: the unload follows the last thread's exit.
int WaitUnloaded(const char* name) {
    DWORD start = GetTickCount();
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        if (GetModuleHandleA(name) == nullptr) {
            return static_cast<int>(elapsed);
        }
        if (elapsed > kUnloadBoundMs) {
            return -1;
        }
        Sleep(1);
    }
}

// How many cycles this run makes, and whether the next one fits.
class CycleBudget {
public:
    CycleBudget() : start_(GetTickCount()) {}
    bool More(int done) const { return done < kCycles; }
    DWORD Elapsed() const { return GetTickCount() - start_; }

private:
    DWORD start_;
};

struct Counts {
    int threads, handles;
};

Counts Now() { return Counts{ThreadCount(), HandleCount()}; }

void Report(const char* what, int cycles, const CycleBudget& budget, long unload_ms, int worst_ms,
            const Counts& before, const Counts& after) {
    printf("%s: %d cycles in %lu ms (%.1f ms each, of which %.1f ms waiting for the unload, worst %d ms); "
           "threads %d -> %d, handles %d -> %d\n",
           what, cycles, static_cast<unsigned long>(budget.Elapsed()),
           cycles != 0 ? static_cast<double>(budget.Elapsed()) / cycles : 0.0,
           cycles != 0 ? static_cast<double>(unload_ms) / cycles : 0.0, worst_ms, before.threads, after.threads,
           before.handles, after.handles);
}

// One slot-table cycle: the device thread runs after SlotList and is gone
// after the release. Returns false on the first failure.
bool TableCycle(const std::string& path, bool first) {
    int threads = ThreadCount();
    HMODULE lib = LoadLibraryA(path.c_str());
    EXPECT_NE(lib, nullptr) << GetLastError();
    if (lib == nullptr) {
        return false;
    }
    auto get = reinterpret_cast<PFN_GetSlotFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(lib, "GetSlotFunctionList")));
    auto release = reinterpret_cast<PFN_ReleaseSlotFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(lib, "ReleaseSlotFunctionList")));
    bool ok = get != nullptr && release != nullptr;
    EXPECT_TRUE(ok);
    if (ok) {
        SlotFunctionList t = {};
        t.version = SLOT_TABLE_VERSION;
        uint32_t ids[SLOT_COUNT] = {}, count = SLOT_COUNT;
        ok = get(&t) == 0 && t.SlotList(ids, &count) == 0 && count == SLOT_COUNT;
            EXPECT_TRUE(ok);
        if (first) {
            EXPECT_GT(ThreadCount(), threads) << "SlotList starts the device thread";
        }
        EXPECT_EQ(release(), 0u);
        }
    FreeLibrary(lib);
    return ok;
}

bool ProviderCycle(bool first) {
    HCRYPTPROV prov = 0;
    bool ok = CryptAcquireContextA(&prov, nullptr, VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) != FALSE;
    EXPECT_TRUE(ok) << GetLastError();
    if (!ok) {
        return false;
    }
    if (first) {
        EXPECT_NE(GetModuleHandleA(csptest::kShimName), nullptr);
    }
    uint8_t random[32] = {};
    ok = CryptGenRandom(prov, sizeof random, random) != FALSE;
    EXPECT_TRUE(ok) << GetLastError();
    EXPECT_TRUE(CryptReleaseContext(prov, 0)) << GetLastError();
    return ok;
}

// Runs cycles until the budget is spent; each must end with the module
// unloaded. The first cycle before the counts loads what the process keeps
// for good (the system libraries advapi32 and the window system bring in).
// Counted exactly, in both builds: no cycle may leave a handle behind (a
// record of the loading thread in the library's copy of the thread
// runtime, a thread handle and an event, once showed in the 32-bit build).
// The handles that are left are printed by type.
template <typename Cycle>
void RunCycles(const char* what, Cycle cycle) {
    ASSERT_EQ(GetModuleHandleA(csptest::kShimName), nullptr);
    ASSERT_TRUE(cycle(true));
    ASSERT_GE(WaitUnloaded(csptest::kShimName), 0) << "not unloaded after the warm-up cycle";
    Counts before = Now();
    std::set<uintptr_t> before_values = HandleValues();
    ASSERT_GT(before.threads, 0);
    ASSERT_GT(before.handles, 0);
    CycleBudget budget;
    long unload_total = 0;
    int worst = 0, done = 0;
    int at_50 = -1;
    while (budget.More(done)) {
        ASSERT_TRUE(cycle(false)) << "cycle " << done;
        int ms = WaitUnloaded(csptest::kShimName);
        ASSERT_GE(ms, 0) << "still loaded " << kUnloadBoundMs << " ms after cycle " << done;
        unload_total += ms;
        worst = ms > worst ? ms : worst;
        ++done;
        if (done == 50) {
            at_50 = HandleCount();
        }
    }
    // The thread that unloaded the library in the last cycle may still be
    // on its way out.
    DWORD settle = GetTickCount();
    while (ThreadCount() > before.threads && GetTickCount() - settle < kUnloadBoundMs) {
        Sleep(1);
    }
    Counts after = Now();
    Report(what, done, budget, unload_total, worst, before, after);
    std::map<std::string, int> left;
    for (uintptr_t v : HandleValues()) {
        if (before_values.count(v) == 0) {
            ++left[Describe(v)];
        }
    }
    for (const auto& kv : left) {
        printf("  left: %d x %s\n", kv.second, kv.first.c_str());
    }
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.handles, before.handles);
    if (at_50 >= 0) {
        // Nor does it grow once the process has settled.
        printf("%s: handles after 50 cycles %d, at the end %d\n", what, at_50, after.handles);
        EXPECT_LE(after.handles, at_50);
    }
}

TEST(LifecycleWine, SlotTableCyclesLeaveNothingBehind) {
    std::string path = csptest::BinDir() + csptest::kShimName;
    // The release waits until the device and log threads have exited, so
    // the unload runs on this thread (an unload on one of the library's own
    // threads left an event of its runtime behind).
    RunCycles("slot table", [&](bool first) { return TableCycle(path, first); });
}

// A program that never gives the table back keeps the library: its
// FreeLibrary leaves the library loaded while the device thread runs, until
// the release comes (here from a later load of the same program).
TEST(LifecycleWine, WithoutTheReleaseTheLibraryStaysLoaded) {
    const std::string path = csptest::BinDir() + csptest::kShimName;
    ASSERT_EQ(GetModuleHandleA(csptest::kShimName), nullptr);
    HMODULE lib = LoadLibraryA(path.c_str());
    ASSERT_NE(lib, nullptr) << GetLastError();
    auto get = reinterpret_cast<PFN_GetSlotFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(lib, "GetSlotFunctionList")));
    ASSERT_NE(get, nullptr);
    SlotFunctionList t = {};
    t.version = SLOT_TABLE_VERSION;
    uint32_t ids[SLOT_COUNT] = {}, count = 0;
    ASSERT_EQ(get(&t), 0u);
    ASSERT_EQ(t.SlotList(ids, &count), 0u);
    FreeLibrary(lib);
    Sleep(1500);
    EXPECT_EQ(GetModuleHandleA(csptest::kShimName), lib) << "unloaded without the release";
    HMODULE again = LoadLibraryA(path.c_str());
    ASSERT_EQ(again, lib);
    auto release = reinterpret_cast<PFN_ReleaseSlotFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(again, "ReleaseSlotFunctionList")));
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release(), 0u);
    FreeLibrary(again);
    EXPECT_GE(WaitUnloaded(csptest::kShimName), 0) << "still loaded after the release";
}

TEST(LifecycleWine, ProviderCyclesThroughAdvapiLeaveNothingBehind) {
    ASSERT_TRUE(csptest::RegisterProvider());
    RunCycles("provider", ProviderCycle);
}

}  // namespace
