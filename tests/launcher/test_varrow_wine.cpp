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
#include "tests/launcher/varrow_harness.h"
#include "tests/tools/saved_settings.h"

namespace {

using varrowtest::FollowTips;
using varrowtest::kEnglishTips;
using varrowtest::Launcher;
using varrowtest::MarkedWindow;
using varrowtest::SaveShot;

const char kMutexName[] = "293597E5-201A-4946-9B55-FDBCBAD041BD";
const int kProgressId = 1004;

const wchar_t* const kTipChecking = kEnglishTips[1];
const wchar_t* const kTipDownloadFailed = kEnglishTips[3];
const wchar_t* const kTipManagerEdition = kEnglishTips[8];

// Waits for the launcher's visible window while the process runs (the
// first marked window of the process, once it shows).
HWND WaitWindow(const Launcher& launcher, DWORD ms) { return varrowtest::WaitWindow(launcher, ms, false); }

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
            HWND w = MarkedWindow(launcher.Pid(), false);
            if (w != nullptr && IsWindowVisible(w)) {
                *windowSeen = true;
            }
            return !launcher.Running();
        },
        ms);
    return launcher.WaitExit(0);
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
    SaveShot(window, L"varrow_manager.bmp");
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
    SaveShot(window, L"varrow_download_failed.bmp");
    // The launcher closes its window six seconds after a failure.
    EXPECT_EQ(launcher.WaitExit(30000), 0);
}

}  // namespace
