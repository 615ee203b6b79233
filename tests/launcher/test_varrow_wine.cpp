// The update launcher Varrow.exe end to end, as its own process under
// Wine: the single instance, the quiet end in autorun mode, the window's
// place and its tips read from outside (the tip line, control 1000, by
// cross-process WM_GETTEXT; the window found by its user data 0xA5BAADEE).
//
// The cases share the launcher's mutex and run one at a time. Each case
// that shows the window closes it itself once it has seen what it checks,
// or lets the launcher close it where the close is what it checks.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/extui/remote_ui.h"
#include "tests/extui/screenshot.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/tools/saved_settings.h"

namespace {

const char kMutexName[] = "293597E5-201A-4946-9B55-FDBCBAD041BD";
const LONG_PTR kWindowMark = static_cast<LONG_PTR>(0xA5BAADEEu);
const int kTipId = 1000;
const int kProgressId = 1004;

const wchar_t kTipChecking[] = L"Checking for any available QEVebank Key Manager Tool...";
const wchar_t kTipDownloadFailed[] = L"Failed to download files, please check the network connection";
const wchar_t kTipManagerEdition[] = L"You have installed the manager version";

// The deliverable; the test build (the same code with the lock probe) is
// VarrowTest.exe.
const char kProgram[] = "Varrow.exe";

// A started launcher; ended (terminated if it must be) when the object
// goes.
class Launcher {
public:
    bool Start(const std::string& args, const char* program = kProgram) {
        std::string cmd = "\"" + wintest::ExeDir() + program + "\"" + (args.empty() ? "" : " " + args);
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back('\0');
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi)) {
            ADD_FAILURE() << "cannot start " << cmd << ": error " << GetLastError();
            return false;
        }
        CloseHandle(m_pi.hThread);
        m_pi.hThread = nullptr;
        return true;
    }
    ~Launcher() {
        if (m_pi.hProcess != nullptr) {
            if (WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(m_pi.hProcess, 99);
                WaitForSingleObject(m_pi.hProcess, 10000);
            }
            CloseHandle(m_pi.hProcess);
        }
    }
    DWORD Pid() const { return m_pi.dwProcessId; }
    // The exit code once it has ended within ms; -1 when it still runs.
    long WaitExit(DWORD ms) const {
        if (WaitForSingleObject(m_pi.hProcess, ms) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_pi.hProcess, &code);
        return static_cast<long>(code);
    }
    bool Running() const { return WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT; }

private:
    PROCESS_INFORMATION m_pi = {};
};

struct FindMarked {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK FindMarkedProc(HWND hwnd, LPARAM lp) {
    FindMarked* f = reinterpret_cast<FindMarked*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == f->pid && GetWindowLongPtrW(hwnd, GWLP_USERDATA) == kWindowMark) {
        f->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// The launcher's window of process pid (by its user data), or null.
HWND MarkedWindow(DWORD pid) {
    FindMarked f = {pid, nullptr};
    EnumWindows(FindMarkedProc, reinterpret_cast<LPARAM>(&f));
    return f.found;
}

// Waits for the launcher's visible window while the process runs.
HWND WaitWindow(const Launcher& launcher, DWORD ms) {
    HWND found = nullptr;
    remoteui::WaitUntil(
        [&] {
            HWND w = MarkedWindow(launcher.Pid());
            if (w != nullptr && IsWindowVisible(w)) {
                found = w;
                return true;
            }
            return !launcher.Running();
        },
        ms);
    return found;
}

std::wstring TipOf(HWND window) { return remoteui::RemoteText(GetDlgItem(window, kTipId)); }

// Follows the tip line until want shows or the window goes; the distinct
// texts in their order.
std::vector<std::wstring> FollowTips(HWND window, const std::wstring& want, DWORD ms) {
    std::vector<std::wstring> seen;
    remoteui::WaitUntil(
        [&] {
            if (!IsWindow(window)) {
                return true;
            }
            std::wstring tip = TipOf(window);
            if (!tip.empty() && (seen.empty() || seen.back() != tip)) {
                seen.push_back(tip);
            }
            return tip == want;
        },
        ms);
    return seen;
}

std::string Join(const std::vector<std::wstring>& texts) {
    std::string out;
    for (const std::wstring& t : texts) {
        out += "[" + remoteui::Utf8(t) + "] ";
    }
    return out;
}

// Ends the process's run while watching that no window of it shows; the
// exit code, -1 when it did not end within ms.
long ExitWithoutWindow(const Launcher& launcher, DWORD ms, bool* windowSeen) {
    *windowSeen = false;
    remoteui::WaitUntil(
        [&] {
            HWND w = MarkedWindow(launcher.Pid());
            if (w != nullptr && IsWindowVisible(w)) {
                *windowSeen = true;
            }
            return !launcher.Running();
        },
        ms);
    return launcher.WaitExit(0);
}

void SaveShot(HWND window, const char* name) {
    uishot::Image img;
    if (remoteui::CaptureRemote(window, &img)) {
        std::string n = name;
        uishot::SaveBmp(img, uishot::ScreenshotFolder() + std::wstring(n.begin(), n.end()));
    }
}

// A DWORD value of HKLM subkey in the 32-bit view for the scope.
class DwordSetting {
public:
    DwordSetting(const char* subkey, const char* name, DWORD value) : m_saved(subkey, name) {
        HKEY key = nullptr;
        const REGSAM access = KEY_SET_VALUE | KEY_WOW64_32KEY;
        m_ok = m_saved.Ok() && RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, access, nullptr, &key,
                                               nullptr) == ERROR_SUCCESS;
        if (m_ok) {
            m_ok = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
                   ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    bool Ok() const { return m_ok; }

private:
    toolstest::SavedValue m_saved;
    bool m_ok = false;
};

// The manager edition's Run value, for the scope.
class ManagerEdition {
public:
    ManagerEdition() : m_run("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "DVReg_rvlt(man)") {
        m_ok = m_run.Ok() && m_run.Set("C:\\Program Files\\QEVeBank\\DVReg_rvlt.exe");
    }
    bool Ok() const { return m_ok; }

private:
    toolstest::SavedValue m_run;
    bool m_ok = false;
};

// The description's host pointed at a port nobody listens on: the fetch
// fails at once.
class HostDown {
public:
    HostDown() : m_host("SOFTWARE\\HalvoQEV", "BankWebHost") { m_ok = m_host.Ok() && m_host.Set("127.0.0.1:9"); }
    bool Ok() const { return m_ok; }

private:
    toolstest::SavedValue m_host;
    bool m_ok = false;
};

const DWORD kStartMs = 60000;

TEST(VarrowProgram, SecondInstanceEndsAtOnce) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kMutexName);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "a launcher is still running";
    Launcher second;
    ASSERT_TRUE(second.Start("/NoAutorun"));
    bool windowSeen = false;
    EXPECT_EQ(ExitWithoutWindow(second, kStartMs, &windowSeen), 0);
    EXPECT_FALSE(windowSeen);
    CloseHandle(mutex);
}

TEST(VarrowProgram, AutorunWithVersion5000EndsWithoutWindow) {
    DwordSetting version("Software\\QEVebank", "QEVVersion", 5000);
    ASSERT_TRUE(version.Ok());
    Launcher launcher;
    ASSERT_TRUE(launcher.Start(""));
    bool windowSeen = false;
    EXPECT_EQ(ExitWithoutWindow(launcher, kStartMs, &windowSeen), 0);
    EXPECT_FALSE(windowSeen);
}

// A manager edition: autorun mode ends quietly; on demand the window sits
// in the bottom-right corner and ends in tip 8 without a download.
TEST(VarrowProgram, ManagerEditionTipOnDemandNothingInAutorun) {
    ManagerEdition manager;
    ASSERT_TRUE(manager.Ok());
    {
        Launcher autorun;
        ASSERT_TRUE(autorun.Start(""));
        bool windowSeen = false;
        EXPECT_EQ(ExitWithoutWindow(autorun, kStartMs, &windowSeen), 0);
        EXPECT_FALSE(windowSeen);
    }
    Launcher onDemand;
    ASSERT_TRUE(onDemand.Start("/NoAutorun"));
    HWND window = WaitWindow(onDemand, kStartMs);
    ASSERT_NE(window, nullptr) << "no window";
    RECT wr;
    GetWindowRect(window, &wr);
    // The full-screen size, kept within the work area: Wine reports a
    // full-screen height above the screen's (1035 on a 1024-pixel screen).
    RECT work;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_EQ(wr.right, std::min<LONG>(GetSystemMetrics(SM_CXFULLSCREEN), work.right)) << "bottom-right on demand";
    EXPECT_EQ(wr.bottom, std::min<LONG>(GetSystemMetrics(SM_CYFULLSCREEN), work.bottom));
    EXPECT_NE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_NE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    std::vector<std::wstring> tips = FollowTips(window, kTipManagerEdition, 30000);
    ASSERT_FALSE(tips.empty());
    EXPECT_EQ(tips.back(), kTipManagerEdition) << Join(tips);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, kProgressId))) << "no download";
    SaveShot(window, "varrow_manager.bmp");
    PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(onDemand.WaitExit(30000), 0);
}

// Autorun mode with nothing installed and the server down: the window is
// centred, shows tips 1 and 3, and closes by itself.
TEST(VarrowProgram, AutorunCentredDownloadFailsAndCloses) {
    HostDown down;
    ASSERT_TRUE(down.Ok());
    DwordSetting version("Software\\QEVebank", "QEVVersion", 0);  // whatever an earlier test left
    ASSERT_TRUE(version.Ok());
    Launcher launcher;
    ASSERT_TRUE(launcher.Start(""));
    HWND window = WaitWindow(launcher, kStartMs);
    ASSERT_NE(window, nullptr) << "no window";
    RECT wr;
    GetWindowRect(window, &wr);
    const int w = wr.right - wr.left, h = wr.bottom - wr.top;
    EXPECT_EQ(wr.left, (GetSystemMetrics(SM_CXFULLSCREEN) - w) / 2) << "centred in autorun mode";
    EXPECT_EQ(wr.top, (GetSystemMetrics(SM_CYFULLSCREEN) - h) / 2);
    std::vector<std::wstring> tips = FollowTips(window, kTipDownloadFailed, 60000);
    ASSERT_FALSE(tips.empty());
    EXPECT_EQ(tips.front(), kTipChecking) << Join(tips);
    EXPECT_EQ(tips.back(), kTipDownloadFailed) << Join(tips);
    SaveShot(window, "varrow_download_failed.bmp");
    // The launcher closes its window six seconds after a failure.
    EXPECT_EQ(launcher.WaitExit(30000), 0);
}

}  // namespace
