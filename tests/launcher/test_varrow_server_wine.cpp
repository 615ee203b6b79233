// Varrow.exe on demand against the loopback HTTPS server, as its own
// process: the description and the installer (the recording program)
// downloaded and checked, the installer started with exactly "/s" while
// the launcher holds its file (the test build's probe), the tips read from
// the tip line by cross-process WM_GETTEXT; the installer's failure report
// (message 0x4F0 with wParam 0) and a tampered description.
//
// Tips 1 and 2 last as long as the description's and the installer's
// downloads, which on the loopback may be shorter than the poll: the test
// asks that what it saw comes in the launcher's order and holds the tips
// that stay (4 while the installer runs, then 6, 5 or 7). The worker's own
// test records every tip the window is asked for.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/extui/remote_ui.h"
#include "tests/extui/screenshot.h"
#include "tests/launcher/loopback_server.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/standins/standin_util.h"

namespace {

const char kDescriptionUrlPath[] = "/perbank/file/download/upgrade_dv.xml";
const char kInstallerPath[] = "/perbank/file/download/QEVSetup.exe";
const LONG_PTR kWindowMark = static_cast<LONG_PTR>(0xA5BAADEEu);
const int kTipId = 1000;

// The tips in English (the run's language), in the order the launcher
// shows them.
const wchar_t* const kTips[] = {
    L"Downloading QEVebank Key Manager Tool, please wait a minute...",  // the caption at the first progress report
    L"Checking for any available QEVebank Key Manager Tool...",
    L"Start downloading QEVebank Key Manager Tool...",
    L"Failed to download files, please check the network connection",
    L"Installing QEVebank Key Manager Tool, please wait a minute...",
    L"Failed to install QEVebank Key Manager Tool, please try again",
    L"Install QEVebank Key Manager Tool successfully",
    L"No any available new QEVebank Key Manager Tool",
    L"You have installed the manager version",
};

// The number of a tip text (0 the caption), -1 for another text.
int TipNumber(const std::wstring& text) {
    for (int i = 0; i < 9; ++i) {
        if (text == kTips[i]) return i;
    }
    return -1;
}

struct FindMarked {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK FindMarkedProc(HWND hwnd, LPARAM lp) {
    FindMarked* f = reinterpret_cast<FindMarked*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == f->pid && GetWindowLongPtrW(hwnd, GWLP_USERDATA) == kWindowMark && IsWindowVisible(hwnd)) {
        f->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

class VarrowServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        s_folder = wintest::TempPath("varrow-www\\");
        CreateDirectoryA(s_folder.c_str(), nullptr);
        s_server = new loopback::Server(wintest::ExeDir() + "pki\\");
        s_root = new loopback::TrustedRoot(wintest::ExeDir() + "pki\\root.pem");
        s_started = s_server->Start(s_folder, &s_error);
        s_installer = loopback::ReadAll(wintest::ExeDir() + "standin_recorder.exe");
    }
    static void TearDownTestSuite() {
        delete s_server;  // stops the server
        delete s_root;
        loopback::SetBankWebHost("");
        loopback::SetValue("Software\\QEVebank", "QEVVersion", REG_DWORD, nullptr, 0);
    }

    void SetUp() override {
        ASSERT_TRUE(s_root->Added()) << "the test root did not go into the machine's Root store";
        ASSERT_TRUE(s_started) << s_error;
        ASSERT_FALSE(s_installer.empty());
        m_log = wintest::TempPath("varrow-standin.log");
        m_probe = wintest::TempPath("varrow-probe.log");
        DeleteFileA(m_log.c_str());
        DeleteFileA(m_probe.c_str());
        SetEnvironmentVariableA("II_STANDIN_LOG", m_log.c_str());
        SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", "1500");  // tip 4 stays while it runs
        SetEnvironmentVariableA("VARROW_TEST_PROBE", m_probe.c_str());
        ASSERT_TRUE(loopback::SetBankWebHost(s_server->Host()));
        ASSERT_TRUE(loopback::SetInstalledVersion(5000));
        ASSERT_TRUE(loopback::SetDescriptionKey(nullptr));
        ASSERT_TRUE(s_server->WriteServed(kInstallerPath, s_installer));
        m_description.url = s_server->Url(kInstallerPath);
        m_description.hash = loopback::Sha1Hex(s_installer, false);  // the case of the hash does not matter
    }
    void TearDown() override {
        for (const char* name : {"II_STANDIN_LOG", "II_STANDIN_SLEEP_MS", "II_STANDIN_SEND_4F0", "VARROW_TEST_PROBE"}) {
            SetEnvironmentVariableA(name, nullptr);
        }
        if (m_pi.hProcess != nullptr) {
            if (WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(m_pi.hProcess, 99);
            WaitForSingleObject(m_pi.hProcess, 10000);
            CloseHandle(m_pi.hProcess);
        }
        DeleteFileA(m_log.c_str());
        DeleteFileA(m_probe.c_str());
    }

    void Serve(const std::string& description) {
        ASSERT_TRUE(s_server->WriteServed(kDescriptionUrlPath, description));
    }

    // Starts the launcher on demand and follows its tip line until the tip
    // `last` shows (or the window goes); the tips seen, in order.
    std::vector<int> RunUntil(const char* program, int last, HWND* window) {
        std::string cmd = "\"" + wintest::ExeDir() + program + "\" /NoAutorun";
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back('\0');
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        std::vector<int> seen;
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi)) {
            ADD_FAILURE() << "cannot start " << cmd;
            return seen;
        }
        CloseHandle(m_pi.hThread);
        HWND found = nullptr;
        remoteui::WaitUntil(
            [&] {
                if (found == nullptr) {
                    FindMarked f = {m_pi.dwProcessId, nullptr};
                    EnumWindows(FindMarkedProc, reinterpret_cast<LPARAM>(&f));
                    found = f.found;
                    return found == nullptr && WaitForSingleObject(m_pi.hProcess, 0) == WAIT_OBJECT_0;
                }
                if (!IsWindow(found)) return true;
                const int tip = TipNumber(remoteui::RemoteText(GetDlgItem(found, kTipId)));
                if (tip >= 0 && (seen.empty() || seen.back() != tip)) seen.push_back(tip);
                return tip == last;
            },
            90000);
        *window = found;
        return seen;
    }

    long WaitExit(DWORD ms) {
        if (WaitForSingleObject(m_pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(m_pi.hProcess, &code);
        return static_cast<long>(code);
    }

    std::vector<standin::Start> Starts() const { return standin::ReadLog(m_log); }

    static std::string s_folder, s_error, s_installer;
    static loopback::Server* s_server;
    static loopback::TrustedRoot* s_root;
    static bool s_started;

    std::string m_log, m_probe;
    loopback::Description m_description;
    PROCESS_INFORMATION m_pi = {};
};

std::string VarrowServerTest::s_folder, VarrowServerTest::s_error, VarrowServerTest::s_installer;
loopback::Server* VarrowServerTest::s_server = nullptr;
loopback::TrustedRoot* VarrowServerTest::s_root = nullptr;
bool VarrowServerTest::s_started = false;

std::string Seen(const std::vector<int>& tips) {
    std::string out;
    for (int t : tips) out += (t == 0 ? std::string("caption") : std::to_string(t)) + " ";
    return out;
}

// What was seen is in the launcher's order: tip 1, tip 2, the caption,
// then the end tips given.
void ExpectOrder(const std::vector<int>& seen, const std::vector<int>& ends) {
    std::vector<int> order = {1, 2, 0};
    order.insert(order.end(), ends.begin(), ends.end());
    size_t at = 0;
    for (int t : seen) {
        while (at < order.size() && order[at] != t) ++at;
        EXPECT_LT(at, order.size()) << "out of order: " << Seen(seen);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 1) << Seen(seen);
    for (int end : ends) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), end), seen.end()) << "tip " << end << " not seen: " << Seen(seen);
    }
}

// The road through: the stand-in gets exactly the downloaded file and
// "/s" while the file cannot be opened for writing or renamed; tip 6; the
// window closes by itself.
TEST_F(VarrowServerTest, InstallsWithTheFileLockedAndCloses) {
    Serve(loopback::DescriptionText(m_description));
    HWND window = nullptr;
    std::vector<int> seen = RunUntil("VarrowTest.exe", 6, &window);
    printf("tips seen: %s\n", Seen(seen).c_str());
    ASSERT_NE(window, nullptr) << "no window";
    ExpectOrder(seen, {4, 6});
    uishot::Image img;
    if (remoteui::CaptureRemote(window, &img)) {
        uishot::SaveBmp(img, uishot::ScreenshotFolder() + L"varrow_installed.bmp");
    }
    EXPECT_EQ(WaitExit(60000), 0) << "the launcher closes three seconds after the run";
    const std::vector<standin::Start> starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    std::string program, rest;
    standin::SplitCommand(starts[0].cmd, &program, &rest);
    EXPECT_EQ(rest, "/s");
    // A temporary name of the launcher's ("QEV" and four hex digits, ".tmp"),
    // with ".exe" after it.
    const std::string base = program.substr(program.find_last_of("\\/") + 1);
    EXPECT_EQ(base.compare(0, 3, "QEV"), 0) << program;
    EXPECT_EQ(base.size() > 8 ? base.substr(base.size() - 8) : base, ".tmp.exe") << program;
    const std::vector<std::string> probe = wintest::ReadLines(m_probe);
    ASSERT_EQ(probe.size(), 1u) << "the probe ran once, between the check and the start";
    EXPECT_EQ(probe[0], "write=32 rename=32") << "both refused with a sharing violation";
}

// The installer reports failure (0x4F0, wParam 0) while it runs: tip 5.
TEST_F(VarrowServerTest, InstallerFailureReportGivesTip5) {
    Serve(loopback::DescriptionText(m_description));
    SetEnvironmentVariableA("II_STANDIN_SEND_4F0", "0");
    HWND window = nullptr;
    std::vector<int> seen = RunUntil("Varrow.exe", 5, &window);
    ASSERT_NE(window, nullptr) << "no window";
    ExpectOrder(seen, {4, 5});
    EXPECT_EQ(Starts().size(), 1u);
    PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitExit(30000), 0);
}

// Driver's text changed after signing: tip 7, nothing downloaded or
// started.
TEST_F(VarrowServerTest, TamperedDescriptionGivesTip7AndNoStart) {
    std::string text = loopback::DescriptionText(m_description);
    const size_t ver = text.find("5101");
    ASSERT_NE(ver, std::string::npos);
    text.replace(ver, 4, "5102");
    Serve(text);
    HWND window = nullptr;
    std::vector<int> seen = RunUntil("Varrow.exe", 7, &window);
    ASSERT_NE(window, nullptr) << "no window";
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 1) << Seen(seen);
    EXPECT_EQ(seen.back(), 7) << Seen(seen);
    uishot::Image img;
    if (remoteui::CaptureRemote(window, &img)) {
        uishot::SaveBmp(img, uishot::ScreenshotFolder() + L"varrow_nothing_new.bmp");
    }
    PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitExit(30000), 0);
    EXPECT_TRUE(Starts().empty());
}

}  // namespace
