// The certificate registrar's process under Wine: the marked window's
// "WM_MESSAGE_GETPIN_STATUS" answers as the probe's table, from probes of
// both bitnesses while this process holds the II device lock; the
// start-up wait of "Autorun" off the window thread; a second start; a
// "/Restart" start waiting for the instance mutex, and running after its
// last check; the crash restart and its cap. The test build records
// its steps and what reached its hooks in the file named by
// SELTRA_TEST_MARKER.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#define SLOT_API_NO_TABLE_EXPORT
#include "ii/slot/slot_api.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/tools/getpin_probe_run.h"
#include "tests/tools/registrar_window.h"

namespace {

#ifdef _WIN64
const bool kX64 = true;
const char kShim[] = "Vantrel_64_shim.dll";
#else
const bool kX64 = false;
const char kShim[] = "Vantrel_shim.dll";
#endif
const char kTestProgram[] = "SeltraTest.exe";
const char kDeliverable[] = "Seltra.exe";
const char kInstanceMutex[] = "Seltra_MutexName_rvlt_v4";
const char kPageMutex[] = "QEV_OPENQEVURL_MUTEX_NAME";
const char kDeviceMutex[] = "Global\\HlavoringQEVDevShareMutex";

std::string BinDir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

// The programs whose window the protocol runs against: the test build, and
// the deliverable in the 32-bit run.
std::vector<std::string> Programs() {
    std::vector<std::string> out = {kTestProgram};
    if (!kX64) {
        out.push_back(kDeliverable);
    }
    return out;
}

struct Process {
    HANDLE handle = nullptr;
    DWORD pid = 0;
};

// Starts "<path>" <args> (no window shown, inheriting the environment).
bool Start(const std::string& path, const std::string& args, Process* out, HANDLE out_pipe = nullptr) {
    std::string line = "\"" + path + "\"" + (args.empty() ? std::string() : " " + args);
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    if (out_pipe != nullptr) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out_pipe;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, out_pipe != nullptr, 0, nullptr, nullptr, &si,
                        &pi)) {
        return false;
    }
    CloseHandle(pi.hThread);
    out->handle = pi.hProcess;
    out->pid = pi.dwProcessId;
    return true;
}

using registrartest::MarkedWindow;

// Polls cond every 10 ms for up to ms; its last value.
template <typename Cond>
bool WaitUntil(Cond cond, DWORD ms) {
    DWORD start = GetTickCount();
    for (;;) {
        if (cond()) {
            return true;
        }
        if (GetTickCount() - start >= ms) {
            return cond();
        }
        Sleep(10);
    }
}

// A registrar started by the test, closed through its window (or ended)
// when the object goes.
class Registrar {
public:
    ~Registrar() { Stop(); }
    bool Start(const std::string& program, const std::string& args) {
        return ::Start(BinDir() + program, args, &m_process);
    }
    DWORD Pid() const { return m_process.pid; }
    HANDLE Handle() const { return m_process.handle; }
    HWND Window(DWORD wait_ms) const { return MarkedWindow(m_process.pid, wait_ms); }
    // The exit code once it ended within ms; -1 while it runs.
    long ExitWithin(DWORD ms) const {
        if (WaitForSingleObject(m_process.handle, ms) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_process.handle, &code);
        return static_cast<long>(code);
    }
    // Closes the window and waits for the end; true when it ended that way.
    bool Stop() {
        if (m_process.handle == nullptr) {
            return true;
        }
        HWND window = Window(0);
        if (window != nullptr) {
            PostMessageA(window, WM_CLOSE, 0, 0);
        }
        bool ended = WaitForSingleObject(m_process.handle, 10000) == WAIT_OBJECT_0;
        if (!ended) {
            TerminateProcess(m_process.handle, 1);
            WaitForSingleObject(m_process.handle, 5000);
        }
        CloseHandle(m_process.handle);
        m_process = Process();
        return ended;
    }

private:
    Process m_process;
};

using registrartest::ProbePath;
using registrartest::ProbeRun;
using registrartest::RunProbe;

// The test build's record file, one per test, named to the programs it
// starts through the environment.
class MarkerFile {
public:
    MarkerFile() {
        char dir[MAX_PATH], file[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        GetTempFileNameA(dir, "slt", 0, file);
        m_path = file;
        SetEnvironmentVariableA("SELTRA_TEST_MARKER", m_path.c_str());
    }
    ~MarkerFile() {
        SetEnvironmentVariableA("SELTRA_TEST_MARKER", nullptr);
        DeleteFileA(m_path.c_str());
    }
    std::string Text() const {
        std::string text;
        HANDLE f = CreateFileA(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
        if (f == INVALID_HANDLE_VALUE) {
            return text;
        }
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(f, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
            text.append(buffer, n);
        }
        CloseHandle(f);
        return text;
    }
        // The lines' records ("<what>" of "pid=<id> <what> cmd=<line>") and
    // command lines, in order.
    std::vector<std::pair<std::string, std::string>> Records() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream lines(Text());
        std::string line;
        while (std::getline(lines, line)) {
            size_t space = line.find(' ');
            size_t cmd = line.find(" cmd=");
            if (space != std::string::npos && cmd != std::string::npos && cmd > space) {
                out.emplace_back(line.substr(space + 1, cmd - space - 1), line.substr(cmd + 5));
            }
        }
        return out;
    }
    size_t CountAll(const std::string& what) const {
        size_t n = 0;
        for (const auto& record : Records()) {
            n += record.first == what ? 1 : 0;
        }
        return n;
    }
    // Lines of the process that contain what.
    size_t Count(DWORD pid, const std::string& what) const {
        std::istringstream lines(Text());
        std::string line, head = "pid=" + std::to_string(pid) + " " + what + " cmd=";
        size_t n = 0;
        while (std::getline(lines, line)) {
            n += line.compare(0, head.size(), head) == 0 ? 1 : 0;
        }
        return n;
    }

private:
    std::string m_path;
};

// Holds the II device lock through the II library's slot table, as a
// provider does around a PIN dialog.
class DeviceLock {
public:
    DeviceLock() {
        m_library = LoadLibraryA((BinDir() + kShim).c_str());
        PFN_GetSlotFunctionList get = nullptr;
        if (m_library != nullptr) {
            get = reinterpret_cast<PFN_GetSlotFunctionList>(
                reinterpret_cast<void*>(GetProcAddress(m_library, "GetSlotFunctionList")));
        }
        memset(&m_table, 0, sizeof(m_table));
        m_table.version = SLOT_TABLE_VERSION;
        m_held = get != nullptr && get(&m_table) == 0 && m_table.SlotLock(0) == 0;
    }
    ~DeviceLock() {
        if (m_held) {
            m_table.SlotUnlock(0);
        }
    }
    bool Held() const { return m_held; }

private:
    HMODULE m_library = nullptr;
    SlotFunctionList m_table;
    bool m_held = false;
};

DWORD WINAPI TryDeviceMutex(LPVOID) {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, kDeviceMutex);
    if (m == nullptr) {
        return 2;
    }
    DWORD w = WaitForSingleObject(m, 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
        ReleaseMutex(m);
    }
    CloseHandle(m);
    return w == WAIT_TIMEOUT ? 1 : 0;
}

// True when another thread cannot take the machine-wide device mutex.
bool DeviceMutexBusy() {
    HANDLE thread = CreateThread(nullptr, 0, &TryDeviceMutex, nullptr, 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    WaitForSingleObject(thread, 5000);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code == 1;
}

class SeltraApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MarkedWindow(0, 0), nullptr) << "a registrar is still running";
        HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, kInstanceMutex);
        if (m != nullptr) {
            CloseHandle(m);
        }
        ASSERT_EQ(m, nullptr) << "the instance mutex is still held";
    }
    MarkerFile marker_;
};

// One probe run: the probe (ours or the other bitness's), its rows and the
// answers they must get.
struct Step {
    bool other_bitness;
    const char* rows;
    std::vector<long> answers;
};
struct Case {
    const char* what;
    std::vector<Step> steps;
};

TEST_F(SeltraApp, AnswersTheProtocolAcrossProcessesWhileTheDeviceLockIsHeld) {
    const std::string other = ProbePath(true);
    if (other.empty()) {
        printf("note: the run names no folder of the other bitness; the other-bitness rows use this one's probe\n");
    }
    const Case cases[] = {
        {"set, then seven queries from one process", {{false, "", {0, 1, 1, 1, 1, 1, 1, 0}}}},
        {"set, A asks (1), then B (0: cleared), then A again",
         {{false, "10000004=1 4", {0, 1}}, {false, "4", {0}}, {false, "4", {0}}}},
        {"set with lParam 0: queries answer 0 and are not counted",
         {{false, "10000004=1 10000004=0 4 4 4 4 4 4 4", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
          {false, "10000004=1 4 4 4 4 4 4", {0, 1, 1, 1, 1, 1, 1}}}},
        {"key version 3 and 0: -1, nothing changes",
         {{false, "10000004=1 3 10000003=1 0 4", {0, -1, -1, -1, 1}}}},
        {"version 2 from its own entry",
         {{false, "10000004=0 10000001=0 10000002=1 4 1 2 2", {0, 0, 0, 0, 0, 1, 1}}}},
        {"a 32-bit and a 64-bit asker",
         {{true, "10000004=1 4 4", {0, 1, 1}}, {false, "4", {0}}, {false, "10000001=1 1", {0, 1}},
          {true, "1", {0}}}},
    };
    for (const std::string& program : Programs()) {
        SCOPED_TRACE(program);
        Registrar registrar;
        ASSERT_TRUE(registrar.Start(program, ""));
        ASSERT_NE(registrar.Window(10000), nullptr) << "no marked window";
        DeviceLock lock;
        ASSERT_TRUE(lock.Held()) << "the II device lock";
        ASSERT_TRUE(DeviceMutexBusy()) << "the lock is the machine-wide one";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            for (const Step& step : c.steps) {
                const std::string probe = step.other_bitness && !other.empty() ? other : ProbePath(false);
                ProbeRun run = RunProbe(probe, step.rows);
                EXPECT_EQ(run.exit_code, 0) << run.output;
                EXPECT_EQ(run.answers, step.answers) << step.rows << "\n" << run.output;
                for (unsigned long ms : run.ms) {
                    EXPECT_LT(ms, 500u) << "an answer waited: " << run.output;
                }
            }
        }
        // A second start leaves at once; the first one goes on answering.
        Registrar second;
        ASSERT_TRUE(second.Start(program, ""));
        EXPECT_EQ(second.ExitWithin(10000), 0);
        EXPECT_EQ(second.Window(0), nullptr);
        EXPECT_EQ(RunProbe(ProbePath(false), "10000004=1 4").answers, (std::vector<long>{0, 1}));
        EXPECT_TRUE(registrar.Stop());
        EXPECT_EQ(MarkedWindow(0, 0), nullptr);
    }
}

// The hooks of the window's messages: each message reaches its hook, the
// device changes other than 0xFFFF and 7 and the versions other than 1, 2
// and 4 reach nothing.
TEST_F(SeltraApp, PassesItsMessagesToTheHooks) {
    // The window's hooks only: the work behind them would add its own
    // lines (a PIN-change notice posts "OnDeviceChangeMsg" on).
    SetEnvironmentVariableA("SELTRA_TEST_HOOKS_ONLY", "1");
    Registrar registrar;
    const bool started = registrar.Start(kTestProgram, "");
    SetEnvironmentVariableA("SELTRA_TEST_HOOKS_ONLY", nullptr);
    ASSERT_TRUE(started);
    HWND window = registrar.Window(10000);
    ASSERT_NE(window, nullptr);
    const UINT pin_changed = RegisterWindowMessageA("WM_MESSAGE_DEFAULT_PIN_CHANGED");
    const UINT device_msg = RegisterWindowMessageA("OnDeviceChangeMsg");
    struct Row {
        UINT msg;
        WPARAM wp;
        const char* record;  // null: nothing recorded
    };
    const Row rows[] = {
        {pin_changed, 4, "pinchanged 4"},   {pin_changed, 1, "pinchanged 1"}, {pin_changed, 2, "pinchanged 2"},
        {pin_changed, 3, nullptr},          {WM_DEVICECHANGE, 0xFFFF, "devicechange 65535"},
        {WM_DEVICECHANGE, 7, "devicechange 7"}, {WM_DEVICECHANGE, 0x8000, nullptr},
        {device_msg, 0, "devicechangemsg"},
    };
    for (const Row& row : rows) {
        DWORD_PTR answer = 0;
        ASSERT_NE(SendMessageTimeoutA(window, row.msg, row.wp, 0, SMTO_ABORTIFHUNG, 2000, &answer), 0);
    }
    const std::string text = marker_.Text();
    for (const Row& row : rows) {
        if (row.record != nullptr) {
            EXPECT_EQ(marker_.Count(registrar.Pid(), row.record), 1u) << row.record << "\n" << text;
        }
    }
    EXPECT_EQ(marker_.Count(registrar.Pid(), "pinchanged 3"), 0u) << text;
    EXPECT_EQ(marker_.Count(registrar.Pid(), "devicechange 32768"), 0u) << text;
    // Whatever shows it, it hides again.
    ShowWindow(window, SW_SHOWNA);
    UpdateWindow(window);
    EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(window); }, 5000));
    const DWORD pid = registrar.Pid();
    EXPECT_TRUE(registrar.Stop());
    EXPECT_EQ(marker_.Count(pid, "destroy"), 1u) << marker_.Text();
}

// The log-on start waits off the window thread: the window answers at once
// and the start-up work comes later; any other command line starts the
// work at once.
TEST_F(SeltraApp, AutorunWaitsOffTheWindowThread) {
    struct Row {
        const char* args;
        bool waits;
    };
    const Row rows[] = {{"Autorun", true}, {"Autorun x", false}, {"autorun", false}, {"", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        Registrar registrar;
        DWORD start = GetTickCount();
        ASSERT_TRUE(registrar.Start(kTestProgram, row.args));
        HWND window = registrar.Window(10000);
        ASSERT_NE(window, nullptr);
        const UINT status = RegisterWindowMessageA("WM_MESSAGE_GETPIN_STATUS");
        DWORD_PTR answer = 99;
        ASSERT_NE(SendMessageTimeoutA(window, status, 4, GetCurrentProcessId(), SMTO_ABORTIFHUNG, 1000, &answer), 0);
        DWORD answered = GetTickCount() - start;
        EXPECT_EQ(answer, 0u);
        if (row.waits) {
            // Seconds at most, with the process's start (a 32-bit one may be
            // emulated): long before the log-on wait of 15 s ends.
            EXPECT_LT(answered, 5000u) << "the window answers during the log-on wait";
            EXPECT_EQ(marker_.Count(registrar.Pid(), "startup"), 0u) << marker_.Text();
        } else {
            EXPECT_TRUE(WaitUntil([&] { return marker_.Count(registrar.Pid(), "startup") == 1; }, 5000))
                << marker_.Text();
        }
        // Closing during the wait ends the worker with the window.
        EXPECT_TRUE(registrar.Stop());
    }
}

// Runs where 32-bit code is emulated too: the program leaves before its
// window or waits before it.
TEST_F(SeltraApp, SecondStartLeaves) {
    HANDLE held = CreateMutexA(nullptr, FALSE, kInstanceMutex);
    ASSERT_NE(held, nullptr);
    std::vector<std::string> programs = {kTestProgram};
    if (!kX64) {
        programs.push_back(kDeliverable);
    }
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        Registrar second;
        ASSERT_TRUE(second.Start(program, ""));
        EXPECT_EQ(second.ExitWithin(30000), 0);
        EXPECT_EQ(second.Window(0), nullptr);
    }
    EXPECT_EQ(marker_.Text().find(" window "), std::string::npos) << marker_.Text();
    HANDLE page = OpenMutexA(SYNCHRONIZE, FALSE, kPageMutex);
    EXPECT_EQ(page, nullptr) << "a second start makes no page mutex";
    if (page != nullptr) {
        CloseHandle(page);
    }
    CloseHandle(held);
}

TEST_F(SeltraApp, RestartWaitsForTheInstanceMutexThenRuns) {
    HANDLE held = CreateMutexA(nullptr, FALSE, kInstanceMutex);
    ASSERT_NE(held, nullptr);
    Registrar registrar;
    ASSERT_TRUE(registrar.Start(kTestProgram, "/Restart 1 1700000000"));
    // Two checks failed: it waits, it has not gone.
    EXPECT_TRUE(WaitUntil([&] { return marker_.Count(registrar.Pid(), "instance wait") >= 2; }, 30000))
        << marker_.Text();
    EXPECT_EQ(registrar.ExitWithin(0), -1);
    EXPECT_EQ(registrar.Window(0), nullptr);
    CloseHandle(held);
    EXPECT_NE(registrar.Window(30000), nullptr) << "it runs once the mutex is gone\n" << marker_.Text();
    EXPECT_EQ(marker_.Count(registrar.Pid(), "instance forced"), 0u);
    HANDLE now = OpenMutexA(SYNCHRONIZE, FALSE, kInstanceMutex);
    EXPECT_NE(now, nullptr) << "it holds the instance mutex now";
    if (now != nullptr) {
        CloseHandle(now);
    }
    EXPECT_TRUE(registrar.Stop());
}

// A crash starts the program again with "/Restart <count> <first>"; the
// restart waits for the crashed instance's mutex to go; the third restart
// in five minutes is the last.
TEST_F(SeltraApp, CrashRestartsThreeTimesThenStops) {
    SetEnvironmentVariableA("SELTRA_TEST_CRASH", "1");
    Registrar first;
    bool started = first.Start(kTestProgram, "");
    SetEnvironmentVariableA("SELTRA_TEST_CRASH", nullptr);
    ASSERT_TRUE(started);
    EXPECT_EQ(first.ExitWithin(20000), static_cast<long>(EXCEPTION_ACCESS_VIOLATION));
    ASSERT_TRUE(WaitUntil([&] { return marker_.CountAll("crash restart=0") > 0; }, 40000)) << marker_.Text();
    // The last one has crashed and left: no window, no instance.
    EXPECT_TRUE(WaitUntil(
        [&] {
            HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, kInstanceMutex);
            if (m != nullptr) {
                CloseHandle(m);
            }
            return m == nullptr && MarkedWindow(0, 0) == nullptr;
        },
        20000));
    const auto records = marker_.Records();
    std::vector<std::string> starts;
    for (const auto& record : records) {
        if (record.first == "start") {
            starts.push_back(record.second);
        }
    }
    ASSERT_EQ(starts.size(), 4u) << marker_.Text();
    EXPECT_EQ(marker_.CountAll("window"), 4u) << "each restart ran once the crashed one was gone";
    EXPECT_EQ(marker_.CountAll("instance forced"), 0u);
    EXPECT_EQ(marker_.CountAll("crash restart=1"), 3u);
    EXPECT_EQ(records.back().first, "crash restart=0");
    EXPECT_EQ(starts[0].find("/Restart"), std::string::npos);
    std::string first_time;
    for (size_t i = 1; i < starts.size(); ++i) {
        size_t at = starts[i].find("/Restart ");
        ASSERT_NE(at, std::string::npos) << starts[i];
        std::string record = starts[i].substr(at + 9);
        EXPECT_EQ(record.substr(0, 2), std::to_string(i) + " ") << starts[i];
        if (i == 1) {
            first_time = record.substr(2);
        }
        EXPECT_EQ(record.substr(2), first_time) << starts[i];
    }
}

// A holder that stays: after 51 checks, 100 ms apart, the "/Restart" start
// runs all the same, with the page mutex.
TEST_F(SeltraApp, RestartRunsAfterTheLastCheck) {
    HANDLE held = CreateMutexA(nullptr, FALSE, kInstanceMutex);
    ASSERT_NE(held, nullptr);
    Registrar registrar;
    ASSERT_TRUE(registrar.Start(kTestProgram, "/Restart"));
    EXPECT_TRUE(WaitUntil([&] { return marker_.Count(registrar.Pid(), "instance forced") == 1; }, 40000))
        << marker_.Text();
    EXPECT_EQ(marker_.Count(registrar.Pid(), "instance wait"), 50u);
    EXPECT_NE(registrar.Window(30000), nullptr) << marker_.Text();
    HANDLE page = OpenMutexA(SYNCHRONIZE, FALSE, kPageMutex);
    EXPECT_NE(page, nullptr) << "the forced instance made the page mutex";
    if (page != nullptr) {
        CloseHandle(page);
    }
    EXPECT_TRUE(registrar.Stop());
    CloseHandle(held);
}

}  // namespace
