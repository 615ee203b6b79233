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

#include "tests/launcher/loopback_server.h"
#include "tests/launcher/varrow_harness.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/standins/standin_util.h"

namespace {

const char kDescriptionUrlPath[] = "/perbank/file/download/upgrade_dv.xml";
const char kInstallerPath[] = "/perbank/file/download/QEVSetup.exe";
const DWORD kRunMs = 90000;

using varrowtest::Launcher;
using varrowtest::SaveShot;
using varrowtest::TipNumber;

class VarrowServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_site = new loopback::Site(wintest::ExeDir(), wintest::TempPath("varrow-www\\")); }
    static void TearDownTestSuite() {
        delete s_site;  // stops the server
        loopback::SetValue("Software\\QEVebank", "QEVVersion", REG_DWORD, nullptr, 0);
    }

    void SetUp() override {
        // The case of the installer's hash does not matter.
        const std::string fault = s_site->PrepareTest(kInstallerPath, false, &m_description);
        ASSERT_TRUE(fault.empty()) << fault;
        m_log = wintest::TempPath("varrow-standin.log");
        m_probe = wintest::TempPath("varrow-probe.log");
        DeleteFileA(m_log.c_str());
        DeleteFileA(m_probe.c_str());
        SetEnvironmentVariableA("II_STANDIN_LOG", m_log.c_str());
        SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", "1500");  // tip 4 stays while it runs
        SetEnvironmentVariableA("VARROW_TEST_PROBE", m_probe.c_str());
    }
    void TearDown() override {
        for (const char* name : {"II_STANDIN_LOG", "II_STANDIN_SLEEP_MS", "II_STANDIN_SEND_4F0",
                                 "II_STANDIN_SEND_AFTER_MS", "VARROW_TEST_PROBE"}) {
            SetEnvironmentVariableA(name, nullptr);
        }
        m_launcher.End();
        DeleteFileA(m_log.c_str());
        DeleteFileA(m_probe.c_str());
    }

    void Serve(const std::string& description) {
        ASSERT_TRUE(s_site->server.WriteServed(kDescriptionUrlPath, description));
    }

    // Starts the launcher on demand and follows its tip line until the tip
    // `last` shows (or the window goes); the tips seen, in order.
    std::vector<int> RunUntil(const char* program, int last, HWND* window) {
        std::vector<int> seen;
        *window = nullptr;
        if (!m_launcher.Start("/NoAutorun", program)) return seen;
        const DWORD start = GetTickCount();
        *window = varrowtest::WaitWindow(m_launcher, kRunMs, true);
        if (*window == nullptr) return seen;
        const DWORD spent = GetTickCount() - start;
        const std::vector<std::wstring> texts =
            varrowtest::FollowTips(*window, varrowtest::kEnglishTips[last], spent < kRunMs ? kRunMs - spent : 0);
        for (const std::wstring& text : texts) {
            const int tip = TipNumber(text);
            if (tip >= 0 && (seen.empty() || seen.back() != tip)) seen.push_back(tip);
        }
        return seen;
    }

    long WaitExit(DWORD ms) { return m_launcher.WaitExit(ms); }

    std::vector<standin::Start> Starts() const { return standin::ReadLog(m_log); }

    static loopback::Site* s_site;

    std::string m_log, m_probe;
    loopback::Description m_description;
    Launcher m_launcher;
};

loopback::Site* VarrowServerTest::s_site = nullptr;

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
    SaveShot(window, L"varrow_installed.bmp");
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
    // The report comes while the installer runs, after tip 4 had time to
    // show: sent at once, it could replace the tip before a look saw it.
    SetEnvironmentVariableA("II_STANDIN_SEND_AFTER_MS", "1000");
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
    SaveShot(window, L"varrow_nothing_new.bmp");
    PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitExit(30000), 0);
    EXPECT_TRUE(Starts().empty());
}

}  // namespace
