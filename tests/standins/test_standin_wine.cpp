// The recording program as the tools' tests use it: copied under an
// outside program's name, started with a command line, its line read back.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/oslayer/win_test_util.h"
#include "tests/standins/standin_util.h"

namespace {

struct Started {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

// The executable path is quoted so that a path with spaces stays one program; CreateProcessA gets
// a writable, NUL-terminated copy of the command line because it may modify that buffer.
Started StartProgram(const std::string& exe, const std::string& args) {
    std::string cmd = "\"" + exe + "\" " + args;
    std::vector<char> buf(cmd.begin(), cmd.end());
    buf.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    Started s;
    if (CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        // The thread handle is not needed, so it is closed here; only the process handle and id
        // are kept, for waiting, the exit code and matching the logged pid.
        CloseHandle(pi.hThread);
        s.process = pi.hProcess;
        s.pid = pi.dwProcessId;
    }
    return s;
}

// Returns 999 when the program never started or has not ended within 20 seconds; the handle is
// closed and cleared either way, so a second call also gives 999.
DWORD Finish(Started& s) {
    DWORD code = 999;
    if (s.process != nullptr && WaitForSingleObject(s.process, 20000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(s.process, &code);
    }
    CloseHandle(s.process);
    s.process = nullptr;
    return code;
}

// Each test gets a fresh folder holding the recorder under an outside program's name, with the log
// path exported through II_STANDIN_LOG and any sleep setting cleared, so started copies inherit
// exactly this environment.
class Standin : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = wintest::TempPath("standin");
        CreateDirectoryA(dir_.c_str(), nullptr);
        log_ = dir_ + "\\starts.log";
        // A log left over from an earlier test would add lines to the counts the tests assert.
        DeleteFileA(log_.c_str());
        SetEnvironmentVariableA("II_STANDIN_LOG", log_.c_str());
        SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", nullptr);
        exe_ = dir_ + "\\DVReg_rvlt.exe";
        ASSERT_TRUE(standin::Place(exe_));
    }
    void TearDown() override {
        DeleteFileA(exe_.c_str());
        DeleteFileA(log_.c_str());
        RemoveDirectoryA(dir_.c_str());
    }
    std::string dir_, log_, exe_;
};

// The logged command line must equal the one StartProgram built, quotes included; the time must be
// the 23-character YYYY-MM-DDTHH:MM:SS.mmm form, with 'T' at index 10 and '.' at index 19.
TEST_F(Standin, RecordsItsNameCommandLineProcessAndTime) {
    Started s = StartProgram(exe_, "/NoAutorun \"two words\"");
    ASSERT_NE(nullptr, s.process);
    DWORD pid = s.pid;
    EXPECT_EQ(0u, Finish(s));
    std::vector<standin::Start> starts = standin::ReadLog(log_);
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ("DVReg_rvlt.exe", starts[0].file);
    EXPECT_EQ(pid, starts[0].pid);
    EXPECT_EQ("\"" + exe_ + "\" /NoAutorun \"two words\"", starts[0].cmd);
    ASSERT_EQ(23u, starts[0].time.size()) << starts[0].time;
    EXPECT_EQ('T', starts[0].time[10]);
    EXPECT_EQ('.', starts[0].time[19]);
}

// Waiting for the first copy's log line proves it is running before the sleep variable is cleared,
// so the second copy does not sleep and exits while the first is still in its 3-second sleep,
// giving two different pids.
TEST_F(Standin, SleepingCopyIsStillRunningWhenTheSecondStarts) {
    SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", "3000");
    Started first = StartProgram(exe_, "first");
    ASSERT_EQ(1u, wintest::WaitForLines(log_, 1, 20000).size());
    SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", nullptr);
    Started second = StartProgram(exe_, "second");
    EXPECT_EQ(0u, Finish(second));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(first.process, 0));
    EXPECT_EQ(0u, Finish(first));
    std::vector<standin::Start> starts = standin::ReadLog(log_);
    ASSERT_EQ(2u, starts.size());
    EXPECT_NE(starts[0].pid, starts[1].pid);
    EXPECT_NE(std::string::npos, starts[1].cmd.find("second"));
}

// The launcher's window as the recording program finds it: a top-level
// window with the user data 0xA5BAADEE; it keeps the wParam of each 0x4F0.
std::vector<WPARAM> g_launcherMessages;

// Keeps the wParam of each 0x4F0 and answers 0; every other message gets default handling.
LRESULT CALLBACK LauncherWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == 0x4F0) {
        g_launcherMessages.push_back(wparam);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// Waits for the program while answering the messages sent to this thread.
DWORD FinishPumping(Started& s) {
    // MsgWaitForMultipleObjects wakes on the process ending or on queued input; messages are
    // dispatched in between because the recorder's SendMessageTimeout is delivered to this thread
    // and would otherwise wait out its 10-second time-out, all within a 20-second cap.
    for (DWORD start = GetTickCount(); s.process != nullptr && GetTickCount() - start < 20000;) {
        if (MsgWaitForMultipleObjects(1, &s.process, FALSE, 1000, QS_ALLINPUT) == WAIT_OBJECT_0) break;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    return Finish(s);
}

// II_STANDIN_SEND_4F0 sends 0x4F0 with its wParam to the marked window;
// II_STANDIN_EXIT_CODE is the exit code.
TEST_F(Standin, SendsTheLauncherMessageAndEndsWithTheGivenCode) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = LauncherWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "StandinLauncherWindow";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, wc.lpszClassName, "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                  wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    // The marker the recorder compares against; without it the window is skipped and no message
    // arrives.
    SetWindowLongPtrA(window, GWLP_USERDATA, static_cast<LONG_PTR>(0xA5BAADEEu));
    // Each row gives the two variables (null clears one), the wParams expected and the exit code;
    // "-3" parses to -3, which the DWORD exit code reads back as 0xFFFFFFFD.
    const struct {
        const char* send;
        const char* exitCode;
        std::vector<WPARAM> messages;
        DWORD code;
    } cases[] = {
        {"1", "7", {1}, 7},
        {"0", nullptr, {0}, 0},
        {nullptr, "-3", {}, static_cast<DWORD>(-3)},
        {"2", nullptr, {}, 0},  // only 0 and 1 are sent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.send ? c.send : "-") + " " + (c.exitCode ? c.exitCode : "-"));
        g_launcherMessages.clear();
        SetEnvironmentVariableA("II_STANDIN_SEND_4F0", c.send);
        SetEnvironmentVariableA("II_STANDIN_EXIT_CODE", c.exitCode);
        Started s = StartProgram(exe_, "/s");
        ASSERT_NE(s.process, nullptr);
        EXPECT_EQ(FinishPumping(s), c.code);
        EXPECT_EQ(g_launcherMessages, c.messages);
    }
    SetEnvironmentVariableA("II_STANDIN_SEND_4F0", nullptr);
    SetEnvironmentVariableA("II_STANDIN_EXIT_CODE", nullptr);
    DestroyWindow(window);
}

// Place must delete the hard link and copy anew, so the linked original keeps its "cached" text
// while the started copy logs under its own name, IEXPLORE.EXE.
TEST_F(Standin, PlacingReplacesAHardLinkInsteadOfWritingThroughIt) {
    std::string original = dir_ + "\\original.exe";
    std::string link = dir_ + "\\IEXPLORE.EXE";
    FILE* f = fopen(original.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fputs("cached\n", f);
    fclose(f);
    ASSERT_TRUE(CreateHardLinkA(link.c_str(), original.c_str(), nullptr));
    ASSERT_TRUE(standin::Place(link));
    EXPECT_EQ(std::vector<std::string>{"cached"}, wintest::ReadLines(original));
    Started s = StartProgram(link, "http://bank.example/");
    EXPECT_EQ(0u, Finish(s));
    std::vector<standin::Start> starts = standin::ReadLog(log_);
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ("IEXPLORE.EXE", starts[0].file);
    DeleteFileA(link.c_str());
    DeleteFileA(original.c_str());
}

}  // namespace
