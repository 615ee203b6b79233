// The launcher's worker against a loopback HTTPS server under 64-bit Wine:
// the description fetched, parsed and its keyed signature checked, the
// installer (the recording program) downloaded, hashed on a locked handle
// and started with "/s", and the tips the window is asked to show; and the
// download's progress callback against a window of its own.
#include <winsock2.h>
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <ctype.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/launcher/loopback_server.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/standins/standin_util.h"
#include "tools/dlgbase/dialog.h"
#include "tools/launcher/launcher_system.h"
#include "tools/launcher/update_worker.h"

namespace {

const char kInstallerPath[] = "/perbank/file/download/QEVSetup.exe";

// Records what the worker asks of the window; pauses are skipped. steps
// holds the tips ("tip N") and the progress bar's changes ("bar shown",
// "bar hidden") in their order.
class RecordingView : public UpdateView {
public:
    void ShowTip(int tip) override {
        tips.push_back(tip);
        steps.push_back("tip " + std::to_string(tip));
    }
    void ShowProgressBar(bool shown) override { steps.push_back(shown ? "bar shown" : "bar hidden"); }
    void SetTopmost(bool) override {}
    void Redraw() override {}
    void Pause(DWORD) override {}
    void Close() override { ++closes; }
    std::vector<int> tips;
    std::vector<std::string> steps;
    int closes = 0;
};

// The launcher's debug texts of a run.
std::string g_debugTexts;
void RecordDebugText(const char* text) { g_debugTexts += text; }

// The process's user.
std::string UserSidText() {
    HANDLE token = nullptr;
    std::string text;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return text;
    }
    BYTE buffer[256];
    DWORD size = sizeof(buffer);
    char* sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

// The folder of a path, with its final backslash.
std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('\\') + 1); }

// The SIDs of the ACEs of a file's DACL, an allowing one as its SID text,
// any other kind as "other ACE"; {"no DACL"} when there is none.
std::vector<std::string> DaclOf(const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return {"no DACL"};
    }
    std::vector<std::string> sids;
    if (dacl == nullptr) {
        sids.push_back("no DACL");
    }
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        char* sid = nullptr;
        if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            ConvertSidToStringSidA(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid)) {
            sids.push_back(sid);
            LocalFree(sid);
        } else {
            sids.push_back("other ACE");
        }
    }
    LocalFree(descriptor);
    return sids;
}

// What the hook saw between the check and the start.
struct HookRecord {
    std::string path;
    bool tryChanges = false;
    DWORD writeError = 0, renameError = 0;
    bool writeOpened = false, renamed = false;
    std::vector<std::string> folderDacl;
    std::string content;
};
HookRecord g_hook;

void RecordingHook(const char* path) {
    g_hook.path = path;
    g_hook.folderDacl = DaclOf(FolderOf(path));
    g_hook.content = loopback::ReadAll(path);
    if (!g_hook.tryChanges) return;
    HANDLE w = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    g_hook.writeError = GetLastError();
    g_hook.writeOpened = w != INVALID_HANDLE_VALUE;
    if (g_hook.writeOpened) CloseHandle(w);
    const std::string moved = std::string(path) + ".moved";
    g_hook.renamed = MoveFileA(path, moved.c_str()) != FALSE;
    g_hook.renameError = GetLastError();
    if (g_hook.renamed) MoveFileA(moved.c_str(), path);
}

// The window the recording program finds by its user data; 0x4F0 sets the
// run's install result from its wParam.
volatile LONG g_installResult = 0;

// The download's progress reports the window received (done, total).
const UINT kProgressMessage = WM_APP + 7;
std::vector<std::pair<WPARAM, LPARAM>> g_progress;

LRESULT CALLBACK MarkedWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == 0x4F0) {
        InterlockedExchange(&g_installResult, wparam != 0 ? 1 : 0);
        return 0;
    }
    if (message == kProgressMessage) {
        g_progress.emplace_back(wparam, lparam);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

class UpdateWorkerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_site = new loopback::Site(wintest::ExeDir(), wintest::TempPath("www\\"));
        WNDCLASSA wc = {};
        wc.lpfnWndProc = MarkedWindowProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "LauncherTestWindow";
        RegisterClassA(&wc);
        s_window = CreateWindowExA(0, wc.lpszClassName, "launcher", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                   wc.hInstance, nullptr);
        SetWindowLongPtrA(s_window, GWLP_USERDATA, static_cast<LONG_PTR>(0xA5BAADEEu));
    }
    static void TearDownTestSuite() {
        DestroyWindow(s_window);
        delete s_site;  // stops the server
    }

    void SetUp() override {
        const std::string fault = s_site->PrepareTest(kInstallerPath, true, &m_description);
        ASSERT_TRUE(fault.empty()) << fault;
        m_log = wintest::TempPath("standin.log");
        DeleteFileA(m_log.c_str());
        SetEnvironmentVariableA("II_STANDIN_LOG", m_log.c_str());
        SetEnvironmentVariableA("II_STANDIN_SEND_4F0", nullptr);
        g_hook = HookRecord();
        SetInstallerCheckedHook(RecordingHook);
        SetDebugTextSink(RecordDebugText);
    }
    void TearDown() override {
        SetInstallerCheckedHook(nullptr);
        SetDebugTextSink(nullptr);
        SetEnvironmentVariableA("II_STANDIN_LOG", nullptr);
        SetEnvironmentVariableA("II_STANDIN_SEND_4F0", nullptr);
        DeleteFileA(m_log.c_str());
    }

    void Serve(const loopback::Description& d, const uint32_t* words = loopback::kDefaultWords) {
        ASSERT_TRUE(s_site->server.WriteServed(kDescriptionPath, loopback::DescriptionText(d, words)));
    }

    // Runs the worker on a thread of its own while this thread pumps the
    // marked window's messages.
    int Run(bool autorun = false) {
        InterlockedExchange(&g_installResult, 0);
        m_context.view = &m_view;
        m_context.autorun = autorun;
        m_context.install_result = &g_installResult;
        m_context.config = &m_config;
        m_callback.SetOwner(s_window, kProgressMessage);
        m_context.callback = &m_callback;
        g_progress.clear();
        g_debugTexts.clear();
        int result = 1;
        CWorkerThread worker;
        EXPECT_TRUE(worker.Start([&]() -> unsigned {
            result = UpdateWorker(m_context);
            return 0;
        }));
        HANDLE thread = worker.Handle();
        for (DWORD start = GetTickCount(); GetTickCount() - start < 60000;) {
            if (MsgWaitForMultipleObjects(1, &thread, FALSE, 1000, QS_ALLINPUT) == WAIT_OBJECT_0) break;
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        }
        unsigned code = 0;
        EXPECT_TRUE(worker.Join(5000, &code)) << "the worker did not end within a minute";
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        EXPECT_EQ(m_view.closes, 1);
        return result;
    }

    std::vector<standin::Start> Starts() const { return standin::ReadLog(m_log); }

    static loopback::Site* s_site;
    static HWND s_window;

    std::string m_log;
    loopback::Description m_description;
    RecordingView m_view;
    CDownloadCallback m_callback{nullptr, kProgressMessage};
    UpgradeConfig m_config = {};
    WorkerContext m_context;
};

loopback::Site* UpdateWorkerTest::s_site = nullptr;
HWND UpdateWorkerTest::s_window = nullptr;

// The stand-in got exactly the downloaded file and "/s"; the hand-off held
// the file: neither a write open nor a rename got through.
TEST_F(UpdateWorkerTest, InstallsTheCheckedInstallerWithItLocked) {
    Serve(m_description);
    g_hook.tryChanges = true;
    EXPECT_EQ(Run(), kWorkerInstallerRan);
    EXPECT_EQ(m_view.tips, (std::vector<int>{1, 2, 4, 6}));
    // The bar shows the download and goes before the installation's tip.
    EXPECT_EQ(m_view.steps,
              (std::vector<std::string>{"tip 1", "bar shown", "tip 2", "bar hidden", "tip 4", "tip 6"}));
    EXPECT_FALSE(g_hook.writeOpened);
    EXPECT_EQ(g_hook.writeError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(g_hook.renamed);
    EXPECT_EQ(g_hook.renameError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    const auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    std::string program, rest;
    standin::SplitCommand(starts[0].cmd, &program, &rest);
    EXPECT_TRUE(standin::SamePath(program, g_hook.path)) << program << " vs " << g_hook.path;
    EXPECT_EQ(rest, "/s");
    EXPECT_EQ(g_hook.content, s_site->installer);
    // The callback reported the download against the installer's size.
    ASSERT_FALSE(g_progress.empty());
    for (const auto& p : g_progress) {
        EXPECT_LE(p.first, static_cast<WPARAM>(p.second));
        EXPECT_EQ(p.second, static_cast<LPARAM>(s_site->installer.size()));
    }
    EXPECT_EQ(g_progress.back().first, static_cast<WPARAM>(s_site->installer.size()));
    // The success is also a debug text: tip 6's text in the view's language.
    EXPECT_NE(g_debugTexts.find("安装Velmo管理工具成功"), std::string::npos) << g_debugTexts;
}

// The installer lies in a new folder of the temporary folder kept from
// other users, started from there; the folder is gone after the run.
TEST_F(UpdateWorkerTest, InstallerRunsFromAFolderOfItsOwnRemovedAfterwards) {
    Serve(m_description);
    char tempPath[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathA(MAX_PATH, tempPath), 0u);
    const std::string temp = tempPath;
    std::vector<std::string> before;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((temp + "*").c_str(), &entry);
    for (bool more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileA(find, &entry)) {
        before.push_back(entry.cFileName);
    }
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
    }
    EXPECT_EQ(Run(), kWorkerInstallerRan);
    const std::string folder = FolderOf(g_hook.path);
    ASSERT_GT(folder.size(), temp.size());
    EXPECT_EQ(FolderOf(folder.substr(0, folder.size() - 1)), temp) << folder;
    const std::string name = folder.substr(temp.size(), folder.size() - temp.size() - 1);
    EXPECT_EQ(name.compare(0, 13, "QEV_DV_Setup."), 0) << name;
    EXPECT_EQ(std::count(before.begin(), before.end(), name), 0) << "the folder was there before the run";
    // No other user. Wine keeps no security descriptor of a file: it shows
    // one made from the Unix mode, the owner and SYSTEM (the shared
    // temporary folder shows Everyone there too); the descriptor the
    // launcher gives is checked in LauncherSystem's tests.
    const std::string user = UserSidText();
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(std::count(g_hook.folderDacl.begin(), g_hook.folderDacl.end(), user), 1);
    for (const std::string& sid : g_hook.folderDacl) {
        EXPECT_TRUE(sid == user || sid == "S-1-5-18") << sid;
    }
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << "the folder is still there";
    const auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    std::string program, rest;
    standin::SplitCommand(starts[0].cmd, &program, &rest);
    EXPECT_TRUE(standin::SamePath(FolderOf(program), folder)) << program;
}

// A description above 1 MiB (well formed and signed, padded after its
// root) is not loaded: tip 7, nothing fetched after it.
TEST_F(UpdateWorkerTest, DescriptionAboveOneMiBGivesTip7) {
    const std::string text = loopback::DescriptionText(m_description);
    ASSERT_TRUE(s_site->server.WriteServed(kDescriptionPath, text + std::string(1048577 - text.size(), ' ')));
    EXPECT_EQ(Run(), kWorkerNothingToInstall);
    EXPECT_EQ(m_view.tips, (std::vector<int>{1, 7}));
    EXPECT_NE(g_debugTexts.find("加载xml配置文件失败\r\n"), std::string::npos) << g_debugTexts;
    EXPECT_TRUE(Starts().empty());
}

// The installer's hash is compared without regard to letter case.
TEST_F(UpdateWorkerTest, LowerCaseInstallerHashIsAccepted) {
    m_description.hash = loopback::Sha1Hex(s_site->installer, false);
    Serve(m_description);
    EXPECT_EQ(Run(), kWorkerInstallerRan);
    EXPECT_EQ(m_view.tips, (std::vector<int>{1, 2, 4, 6}));
    EXPECT_EQ(Starts().size(), 1u);
}

// The installer reports failure through 0x4F0 with wParam 0 while it runs.
TEST_F(UpdateWorkerTest, FailureMessageDuringTheRunGivesTip5) {
    Serve(m_description);
    SetEnvironmentVariableA("II_STANDIN_SEND_4F0", "0");
    EXPECT_EQ(Run(), kWorkerInstallerRan);
    EXPECT_EQ(m_view.tips, (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_NE(g_debugTexts.find("运行软件包失败\r\n"), std::string::npos) << g_debugTexts;
}

// Every refused description or installer: tip 7, nothing started.
TEST_F(UpdateWorkerTest, RefusedDescriptionsGiveTip7AndNoStart) {
    struct Case {
        const char* name;
        void (*change)(loopback::Description*);
        bool tamper;  // Driver changed after signing
        std::vector<int> tips;
        const char* debugText;
    } cases[] = {
        {"tampered Driver", [](loopback::Description*) {}, true, {1, 7}, "签名值校对失败\r\n"},
        {"wrong hash", [](loopback::Description* d) { d->hash = loopback::Sha1Hex("another installer"); }, false,
         {1, 2, 7}, "文件校验SHA1值失败\r\n"},
        {"equal version", [](loopback::Description* d) { d->ver = "5000"; }, false, {1, 7},
         "系统上已经安装更新的版本\r\n"},
        {"not enabled", [](loopback::Description* d) { d->enable = "false"; }, false, {1, 7},
         "[更新配置]没有启用\r\n"},
        {"lower-case signature", [](loopback::Description* d) {
             std::string s = loopback::KeyedSha1(loopback::DriverInner(*d));
             for (char& c : s) c = static_cast<char>(tolower(c));
             d->signature = s;
         }, false, {1, 7}, "签名值校对失败\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Description d = m_description;
        c.change(&d);
        std::string text = loopback::DescriptionText(d);
        if (c.tamper) text.replace(text.find("<ver>5101"), 9, "<ver>5102");
        ASSERT_TRUE(s_site->server.WriteServed(kDescriptionPath, text));
        m_view = RecordingView();
        EXPECT_EQ(Run(), kWorkerNothingToInstall);
        EXPECT_EQ(m_view.tips, c.tips);
        EXPECT_NE(g_debugTexts.find(c.debugText), std::string::npos) << g_debugTexts;
        EXPECT_TRUE(Starts().empty());
    }
}

// The host setting is a plain host or nothing is fetched; a server that is
// down is a download failure too: tip 3.
TEST_F(UpdateWorkerTest, UnreachableOrRefusedHostGivesTip3) {
    Serve(m_description);
    const std::string host = s_site->server.Host();
    // The last one is plain, but nothing listens there.
    const std::string down = "localhost:" + std::to_string(loopback::FreePort());
    const std::string hosts[] = {"https://" + host, host + "/x", "user@" + host, "local host:1", " " + host, down};
    for (const std::string& h : hosts) {
        SCOPED_TRACE(h);
        ASSERT_TRUE(loopback::SetBankWebHost(h));
        m_view = RecordingView();
        EXPECT_EQ(Run(), kWorkerDownloadFailed);
        EXPECT_EQ(m_view.tips, (std::vector<int>{1, 3}));
        EXPECT_TRUE(Starts().empty());
        // A refused setting is never fetched; the server that is down is.
        EXPECT_EQ(g_debugTexts.find("https://") != std::string::npos, h == down) << g_debugTexts;
    }
}

// The deployment's DescriptionKey: a description signed with its words is
// taken, one signed with the built-in words refused.
TEST_F(UpdateWorkerTest, DescriptionKeySettingChoosesTheWords) {
    const uint32_t words[5] = {0x01234567u, 0x89abcdefu, 0xfedcba98u, 0x76543210u, 0x0f1e2d3cu};
    ASSERT_TRUE(loopback::SetDescriptionKey(words));
    Serve(m_description, loopback::kDefaultWords);
    EXPECT_EQ(Run(), kWorkerNothingToInstall);
    EXPECT_TRUE(Starts().empty());
    Serve(m_description, words);
    m_view = RecordingView();
    EXPECT_EQ(Run(), kWorkerInstallerRan);
    EXPECT_EQ(m_view.tips, (std::vector<int>{1, 2, 4, 6}));
    EXPECT_EQ(Starts().size(), 1u);
    loopback::SetDescriptionKey(nullptr);
}

// On demand with the manager edition installed: tip 8 and no download.
TEST_F(UpdateWorkerTest, ManagerEditionOnDemandGivesTip8) {
    Serve(m_description);
    const char kRun[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    const char marker[] = "x";
    ASSERT_TRUE(loopback::SetValue(kRun, "DVReg_rvlt(man)", REG_SZ, marker, sizeof marker));
    const int result = Run(false);
    loopback::SetValue(kRun, "DVReg_rvlt(man)", REG_SZ, nullptr, 0);
    EXPECT_EQ(result, kWorkerManagerEdition);
    EXPECT_EQ(m_view.tips, (std::vector<int>{8}));
    EXPECT_TRUE(g_hook.path.empty());
    EXPECT_TRUE(Starts().empty());
}

// The download's progress as the callback passes it on to a window, the
// callback called as the download calls it: a report with a total not
// smaller than the bytes done is posted as it came (wParam done, lParam
// total); one without a total (a response that gives no length) or with
// more done than the total posts nothing. Every call answers S_OK.
TEST(DownloadCallback, PostsOnlyReportsWithATotalNotSmallerThanTheBytesDone) {
    HWND window = CreateWindowExA(0, "STATIC", "progress", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    CDownloadCallback callback(window, kProgressMessage);
    const struct {
        ULONG done, total;
        bool posted;
    } rows[] = {
        {0, 0, false}, {4096, 0, false}, {0, 8192, true}, {4096, 8192, true}, {8192, 8192, true}, {8193, 8192, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.done) + " of " + std::to_string(row.total));
        EXPECT_EQ(callback.OnProgress(row.done, row.total, BINDSTATUS_DOWNLOADINGDATA, nullptr), S_OK);
        std::vector<std::pair<WPARAM, LPARAM>> posted;
        MSG msg;
        while (PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
            if (msg.message == kProgressMessage) {
                posted.emplace_back(msg.wParam, msg.lParam);
            }
        }
        if (row.posted) {
            EXPECT_EQ(posted, (std::vector<std::pair<WPARAM, LPARAM>>{{row.done, static_cast<LPARAM>(row.total)}}));
        } else {
            EXPECT_TRUE(posted.empty());
        }
    }
    DestroyWindow(window);
}

}  // namespace
