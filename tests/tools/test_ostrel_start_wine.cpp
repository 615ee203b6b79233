// The token manager's start-up as its own process under Wine: a second
// start shows the first instance and leaves; a "/Restart" start waits for
// the instance that holds the mapping; the crash restart stops at its cap;
// the mapping's DACL; the tray's messages, the menus' texts and the about
// box in each language (the tool runs with LC_ALL and LANG set); the
// registration program started once per start. Every case runs the tool
// from a folder made by the test, with the libraries it loads beside it
// and the recording program as "DVReg_rvlt.exe".
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <tlhelp32.h>

#include "tests/extui/remote_ui.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/standins/standin_util.h"
#include "tests/tools/ostrel_harness.h"
#include "tools/dlgbase/dlgbase_res.h"

namespace {

#ifdef _WIN64
const bool kX64 = true;
// The deliverable is 32-bit; the 64-bit run takes the test build.
const char kTool[] = "OstrelTest.exe";
#else
const bool kX64 = false;
const char kTool[] = "Ostrel.exe";
#endif
const char kTestTool[] = "OstrelTest.exe";
const char kMappingName[] = "DVKeyTool_ShemName_RVLT_v4";

const UINT kShow = 32771, kExit = 32772, kOpenPage = 32773, kAbout = 32774;
const UINT kTrayMessage = 0x550;

// The texts of one language, as the windows show them.
struct Language {
    const char* name;
    const char* locale;
    const wchar_t* caption;
    const wchar_t* open;
    const wchar_t* open_page;
    const wchar_t* exit;
    const wchar_t* about;
    const wchar_t* maker;
    const wchar_t* face;  // the skin's font for the language
    int charset;
};

#define CAPTION_EN L"QEVebank Key Manager Tool - HV(DV)"
#define CAPTION_SC L"QEV银行Velmo管理工具-Halvoring(Dalvern)"
#define CAPTION_TC L"QEV銀行Velmo管理工具-Halvoring(Dalvern)"

const Language kLanguages[] = {
    {"en", "en_US.UTF-8", CAPTION_EN, L"Open\"" CAPTION_EN L"\"", L"Open\"QEVebank Personal Bank Page\"", L"Exit",
     L"&About", L"Key manager tool", L"Tahoma", DEFAULT_CHARSET},
    {"sc", "zh_CN.UTF-8", CAPTION_SC, L"打开\"" CAPTION_SC L"\"", L"打开\"QEV银行个人网银页面\"", L"退 出", L"关于",
     L"密钥管理工具", L"\x5B8B\x4F53", GB2312_CHARSET},
    {"tc", "zh_TW.UTF-8", CAPTION_TC, L"打開\"" CAPTION_TC L"\"", L"打開\"QEV銀行個人網銀頁面\"", L"退 出", L"關於",
     L"密鑰管理工具", L"\x5B8B\x4F53", GB2312_CHARSET},
};

// The tool's install folder (the harness's), removed at the end.
class Folder {
public:
    Folder(const std::string& name, const char* tool = kTool) {
        std::string error;
        m_ok = m_folder.Make(name, tool, &error);
        EXPECT_TRUE(m_ok) << error;
        m_tool = tool;
    }
    ~Folder() { m_folder.Remove(); }
    bool Ok() const { return m_ok; }
    const ostreltest::InstallFolder& Get() const { return m_folder; }
    std::string Path(const std::string& file) const { return m_folder.Dir() + file; }
    std::string ToolPath() const { return m_folder.ToolPath(); }
    // The recorder's starts of the registration program.
    size_t RegistrationStarts() const {
        size_t n = 0;
        for (const standin::Start& s : standin::ReadLog(m_folder.StandinLog())) {
            n += s.file == "DVReg_rvlt.exe" ? 1 : 0;
        }
        return n;
    }
    // Waits (bounded) until the recorder has at least n starts; their count.
    size_t WaitRegistrationStarts(size_t n, DWORD ms) const {
        remoteui::WaitUntil([&] { return RegistrationStarts() >= n; }, ms);
        return RegistrationStarts();
    }

private:
    ostreltest::InstallFolder m_folder;
    std::string m_tool;
    bool m_ok = false;
};

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The running processes of file path (full path).
std::vector<DWORD> ProcessesOf(const std::string& path) {
    std::vector<DWORD> out;
    std::wstring want = Wide(path);
    CharUpperW(&want[0]);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        return out;
    }
    PROCESSENTRY32W pe = {};
    pe.dwSize = sizeof(pe);
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
        if (h == nullptr) {
            continue;
        }
        wchar_t image[MAX_PATH * 2];
        DWORD n = MAX_PATH * 2;
        if (QueryFullProcessImageNameW(h, 0, image, &n)) {
            std::wstring got(image, n);
            CharUpperW(&got[0]);
            if (got == want) {
                out.push_back(pe.th32ProcessID);
            }
        }
        CloseHandle(h);
    }
    CloseHandle(snap);
    return out;
}

// Polls until the window's visibility is `visible`; true when it was
// reached within ms.
bool WaitVisible(HWND hwnd, bool visible, DWORD ms) {
    DWORD start = GetTickCount();
    while ((IsWindowVisible(hwnd) != FALSE) != visible) {
        if (GetTickCount() - start > ms) {
            return false;
        }
        Sleep(5);
    }
    return true;
}

std::wstring TextOf(HWND hwnd) { return remoteui::RemoteText(hwnd); }

// Whether a mutex of that name exists now (it opens).
bool MutexExists(const char* name) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (mutex == nullptr) {
        return false;
    }
    CloseHandle(mutex);
    return true;
}

// The main dialog's tree view (control 1005) marks the tool's main window.
const int kTreeId = 1005;

// A running first instance of the tool in a language.
struct RunningTool {
    ostreltest::Tool process;
    HWND window = nullptr;
    ~RunningTool() {
        if (process.process != nullptr) {
            std::string note;
            ostreltest::EndTool(&process, 5000, &note);
        }
    }
};

bool StartFirst(const Folder& folder, const Language& lang, RunningTool* tool, const std::string& args = "",
                const ostreltest::Env& extra = ostreltest::Env()) {
    std::string error;
    ostreltest::Env env = ostreltest::LocaleEnv(lang.locale);
    env.insert(env.end(), extra.begin(), extra.end());
    if (!ostreltest::StartTool(folder.Get(), args, env, &tool->process, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    tool->window = ostreltest::ToolMainWindow(tool->process, 20000);
    return tool->window != nullptr;
}

// Ends a tool through its exit command; its exit code (-1: it had to be
// terminated).
long EndTool(RunningTool* tool) {
    std::string note;
    long code = ostreltest::EndTool(&tool->process, 10000, &note);
    EXPECT_EQ(note, "");
    return code;
}

void CheckScreenshot(HWND window, const Language& lang, const std::string& what);

// Each case starts programs in other locales: the guard puts back what
// Wine rewrites in the prefix for them.
class OstrelStart : public ::testing::Test {
private:
    ostreltest::LocaleGuard m_guard;
};

// A start of the tool that is expected to leave by itself (a second
// instance); its exit code, or -1 when it did not start or end.
long StartAndWait(const Folder& folder, const char* locale, const ostreltest::Env& extra = ostreltest::Env()) {
    ostreltest::Env env = ostreltest::LocaleEnv(locale);
    env.insert(env.end(), extra.begin(), extra.end());
    ostreltest::Tool tool;
    std::string error;
    if (!ostreltest::StartTool(folder.Get(), "", env, &tool, &error)) {
        ADD_FAILURE() << error;
        return -1;
    }
    long code = ostreltest::WaitTool(&tool, 30000);
    CloseHandle(tool.process);
    return code;
}

// ---- A second start ----

TEST_F(OstrelStart, SecondStartShowsTheFirstAndLeavesInEachLanguage) {
    for (const Language& lang : kLanguages) {
        SCOPED_TRACE(lang.name);
        Folder folder(std::string("second_") + lang.name);
        ASSERT_TRUE(folder.Ok());
        RunningTool first;
        // The deliverable (the 32-bit run) has no test hooks: the test
        // build's crash and report variables change nothing in it.
        const std::string marker = folder.Path("marker.log");
        ostreltest::Env hooks;
        if (!kX64) {
            hooks = {{"OSTREL_TEST_CRASH", "1"}, {"OSTREL_TEST_MARKER", marker}};
        }
        ASSERT_TRUE(StartFirst(folder, lang, &first, "", hooks));
        EXPECT_EQ(TextOf(first.window), lang.caption);
        EXPECT_EQ(folder.WaitRegistrationStarts(1, 10000), 1u);
        ASSERT_TRUE(WaitVisible(first.window, false, 5000)) << "the tool starts in the notification area";

        // The second start leaves, and the first one's window shows within
        // 200 ms of that.
        EXPECT_EQ(StartAndWait(folder, lang.locale), 0);
        EXPECT_TRUE(WaitVisible(first.window, true, 200)) << "the first instance's window within 200 ms";
        EXPECT_EQ(folder.WaitRegistrationStarts(2, 10000), 2u);
        EXPECT_EQ(ProcessesOf(folder.ToolPath()), std::vector<DWORD>{first.process.pid});
        EXPECT_EQ(EndTool(&first), 0);
        EXPECT_EQ(folder.RegistrationStarts(), 2u) << "once per start";
        EXPECT_FALSE(wintest::FileExists(marker));
    }
}

// The mapping of the first instance grants Authenticated Users alone, and
// it ends with the tool although the registration program it started
// still runs (the handle is not inherited).
TEST_F(OstrelStart, MappingDaclGrantsAuthenticatedUsersOnly) {
    Folder folder("dacl");
    ASSERT_TRUE(folder.Ok());
    RunningTool tool;
    std::string error;
    ostreltest::Env env = ostreltest::LocaleEnv(kLanguages[0].locale);
    env.push_back({"II_STANDIN_SLEEP_MS", "3000"});
    ASSERT_TRUE(ostreltest::StartTool(folder.Get(), "", env, &tool.process, &error)) << error;
    tool.window = ostreltest::ToolMainWindow(tool.process, 20000);
    ASSERT_NE(tool.window, nullptr);
    const std::string registration = folder.Path("DVReg_rvlt.exe");
    ASSERT_TRUE(remoteui::WaitUntil([&] { return ProcessesOf(registration).size() == 1; }, 10000));
    HANDLE mapping = OpenFileMappingA(READ_CONTROL | FILE_MAP_READ, FALSE, kMappingName);
    ASSERT_NE(mapping, nullptr) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(mapping, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(allowed->Mask == GENERIC_ALL || (allowed->Mask & FILE_MAP_ALL_ACCESS) == FILE_MAP_ALL_ACCESS)
        << std::hex << allowed->Mask;
    char* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(&allowed->SidStart, &sid));
    EXPECT_STREQ(sid, "S-1-5-11");
    LocalFree(sid);
    LocalFree(descriptor);
    CloseHandle(mapping);
    EXPECT_EQ(EndTool(&tool), 0);
    EXPECT_EQ(ProcessesOf(registration).size(), 1u) << "the registration program outlives the tool here";
    HANDLE gone = OpenFileMappingA(FILE_MAP_READ, FALSE, kMappingName);
    EXPECT_EQ(gone, nullptr) << "the mapping ends with the tool";
    if (gone != nullptr) {
        CloseHandle(gone);
    }
    EXPECT_TRUE(remoteui::WaitUntil([&] { return ProcessesOf(registration).empty(); }, 10000));
}

// ---- Against a holder of the mapping (one thread in the tool) ----

struct Holder {
    HWND window = nullptr;
    std::string log;
    ~Holder() {
        if (window != nullptr && IsWindow(window)) {
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
    }
};

bool StartHolder(const Folder& folder, const Language& lang, Holder* holder, bool read_only = false) {
    holder->log = folder.Path("holder.log");
    // The caption travels as UTF-16 through the wide command line.
    std::wstring line = L"\"" + Wide(wintest::ExeDir()) + L"ostrel_holder.exe\" \"" + lang.caption + L"\" \"" +
                        Wide(holder->log) + L"\"" + (read_only ? L" readonly" : L"");
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::vector<std::string> lines = wintest::WaitForLines(holder->log, 1, 20000);
    if (lines.empty() || lines[0] != "ready") {
        return false;
    }
    holder->window = FindWindowW(L"OstrelHolder", lang.caption);
    return holder->window != nullptr;
}

size_t HolderCommands(const Holder& holder, const char* line) {
    size_t n = 0;
    for (const std::string& l : wintest::ReadLines(holder.log)) {
        n += l == line ? 1 : 0;
    }
    return n;
}

void EndHolder(Holder* holder) {
    DWORD pid = 0;
    GetWindowThreadProcessId(holder->window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    PostMessageW(holder->window, WM_CLOSE, 0, 0);
    if (process != nullptr) {
        EXPECT_EQ(WaitForSingleObject(process, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(process);
    }
    holder->window = nullptr;
}

// The tool's caption of each language finds the holder's window: the
// request byte is set when the show command arrives, the window is shown,
// the registration program is started once and the tool leaves.
TEST_F(OstrelStart, SecondStartAgainstAHolderAsksItToShowInEachLanguage) {
    for (const Language& lang : kLanguages) {
        SCOPED_TRACE(lang.name);
        Folder folder(std::string("holder_") + lang.name);
        ASSERT_TRUE(folder.Ok());
        Holder holder;
        ASSERT_TRUE(StartHolder(folder, lang, &holder));
        EXPECT_EQ(StartAndWait(folder, lang.locale), 0) << "the tool left";
        EXPECT_EQ(wintest::WaitForLines(holder.log, 2, 10000).size(), 2u);
        EXPECT_EQ(HolderCommands(holder, "command=32771 request=1"), 1u);
        EXPECT_TRUE(IsWindowVisible(holder.window));
        EXPECT_EQ(folder.WaitRegistrationStarts(1, 10000), 1u);
        EndHolder(&holder);
        EXPECT_EQ(folder.RegistrationStarts(), 1u);
        EXPECT_EQ(wintest::ReadLines(holder.log).size(), 2u) << "one request only";
    }
}

// A mapping that opens but cannot be mapped for writing: the "Init Error"
// box in the language's skin (its screenshot checked), then the show
// command all the same, and the tool leaves once the box is closed.
TEST_F(OstrelStart, InitErrorBoxWhenTheMappingCannotBeWritten) {
    const wchar_t* const captions[] = {L"Key Tips", L"Velmo提示", L"Velmo提示"};
    for (size_t i = 0; i < 3; ++i) {
        const Language& lang = kLanguages[i];
        SCOPED_TRACE(lang.name);
        Folder folder(std::string("init_error_") + lang.name);
        ASSERT_TRUE(folder.Ok());
        Holder holder;
        ASSERT_TRUE(StartHolder(folder, lang, &holder, true));
        ostreltest::Tool tool;
        std::string error;
        ASSERT_TRUE(ostreltest::StartTool(folder.Get(), "", ostreltest::LocaleEnv(lang.locale), &tool, &error))
            << error;
        HWND box = remoteui::WaitProcessWindow(tool.pid, IDC_SKIN_MB_TEXT, true, 20000);
        ASSERT_NE(box, nullptr) << "no message box";
        EXPECT_EQ(TextOf(GetDlgItem(box, IDC_SKIN_MB_TEXT)), L"Init Error");
        EXPECT_EQ(TextOf(box), captions[i]);
        EXPECT_EQ(HolderCommands(holder, "command=32771 request=0"), 0u) << "the box comes first";
        CheckScreenshot(box, lang, "init_error");
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDC_SKIN_MB_OK, BN_CLICKED), 0);
        EXPECT_EQ(ostreltest::WaitTool(&tool, 20000), 0);
        CloseHandle(tool.process);
        EXPECT_EQ(HolderCommands(holder, "command=32771 request=0"), 1u);
        EXPECT_EQ(folder.WaitRegistrationStarts(1, 10000), 1u);
        EndHolder(&holder);
    }
}

TEST_F(OstrelStart, RestartWaitsForTheHolderThenRuns) {
    const Language& lang = kLanguages[0];
    Folder folder("restart");
    ASSERT_TRUE(folder.Ok());
    Holder holder;
    ASSERT_TRUE(StartHolder(folder, lang, &holder));
    RunningTool tool;
    std::string error;
    ASSERT_TRUE(ostreltest::StartTool(folder.Get(), "/Restart", ostreltest::LocaleEnv(lang.locale), &tool.process,
                                      &error))
        << error;
    // Two checks seen by the holder: the tool is waiting, not gone.
    EXPECT_TRUE(remoteui::WaitUntil([&] { return HolderCommands(holder, "command=32771 request=1") >= 2; }, 20000));
    EXPECT_EQ(WaitForSingleObject(tool.process.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(remoteui::FindProcessWindow(tool.process.pid, kTreeId, false), nullptr);
    EndHolder(&holder);
    tool.window = ostreltest::ToolMainWindow(tool.process, 20000);
    ASSERT_NE(tool.window, nullptr) << "the tool runs once the holder has ended";
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, kMappingName);
    EXPECT_NE(mapping, nullptr) << "the tool holds the mapping now";
    if (mapping != nullptr) {
        CloseHandle(mapping);
    }
    EXPECT_EQ(folder.WaitRegistrationStarts(1, 10000), 1u);
    EXPECT_EQ(EndTool(&tool), 0);
    EXPECT_EQ(folder.RegistrationStarts(), 1u) << "once, however many checks it made";
}

// A holder that stays: after 51 checks, 100 ms apart, the "/Restart" start
// runs all the same, without the mapping but with the key-tree mutex.
TEST_F(OstrelStart, RestartRunsAfterTheLastCheckWithTheTreeMutex) {
    const Language& lang = kLanguages[0];
    Folder folder("restart_forced");
    ASSERT_TRUE(folder.Ok());
    Holder holder;
    ASSERT_TRUE(StartHolder(folder, lang, &holder));
    EXPECT_FALSE(MutexExists("g_hDevTreeLock lock~~")) << "no tree mutex while only the holder runs";
    RunningTool tool;
    ASSERT_TRUE(StartFirst(folder, lang, &tool, "/Restart"));
    remoteui::WaitUntil([&] { return HolderCommands(holder, "command=32771 request=1") >= 51; }, 5000);
    EXPECT_EQ(HolderCommands(holder, "command=32771 request=1"), 51u) << "one request per check";
    EXPECT_TRUE(MutexExists("g_hDevTreeLock lock~~")) << "the forced instance made the tree mutex";
    EXPECT_EQ(folder.WaitRegistrationStarts(1, 10000), 1u);
    EXPECT_EQ(EndTool(&tool), 0);
    EXPECT_EQ(folder.RegistrationStarts(), 1u) << "once, after the 51 checks";
    EndHolder(&holder);
}

// ---- The crash restart ----

// The test build's report lines ("pid=<id> <what> cmd=<command line>").
struct MarkerLine {
    unsigned long pid = 0;
    std::string what;
    std::string cmd;
};

std::vector<MarkerLine> ReadMarker(const std::string& path) {
    std::vector<MarkerLine> out;
    for (std::string line : wintest::ReadLines(path)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t cmd = line.find(" cmd=");
        size_t space = line.find(' ');
        if (line.compare(0, 4, "pid=") != 0 || cmd == std::string::npos || space >= cmd) {
            continue;
        }
        MarkerLine m;
        m.pid = strtoul(line.substr(4, space - 4).c_str(), nullptr, 10);
        m.what = line.substr(space + 1, cmd - space - 1);
        m.cmd = line.substr(cmd + 5);
        out.push_back(m);
    }
    return out;
}

size_t CountWhat(const std::vector<MarkerLine>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const MarkerLine& m : lines) {
        n += m.what.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

TEST_F(OstrelStart, CrashRestartsThreeTimesThenStops) {
    Folder folder("crash", kTestTool);
    ASSERT_TRUE(folder.Ok());
    const std::string marker = folder.Path("marker.log");
    ostreltest::Tool first;
    std::string error;
    ostreltest::Env env = ostreltest::LocaleEnv(kLanguages[0].locale);
    env.push_back({"OSTREL_TEST_CRASH", "1"});
    env.push_back({"OSTREL_TEST_MARKER", marker});
    ASSERT_TRUE(ostreltest::StartTool(folder.Get(), "", env, &first, &error)) << error;
    // The first start ends by its crash (the exception's code).
    EXPECT_EQ(ostreltest::WaitTool(&first, 20000), static_cast<long>(EXCEPTION_ACCESS_VIOLATION));
    CloseHandle(first.process);
    std::vector<MarkerLine> lines;
    remoteui::WaitUntil(
        [&] {
            lines = ReadMarker(marker);
            return CountWhat(lines, "crash restart=0") > 0;
        },
        50000);
    ASSERT_EQ(CountWhat(lines, "crash restart=0"), 1u) << "the chain did not end";
    // The last crash ends the chain: no process of the tool is left.
    EXPECT_TRUE(remoteui::WaitUntil([&] { return ProcessesOf(folder.ToolPath()).empty(); }, 20000));
    lines = ReadMarker(marker);
    ASSERT_EQ(CountWhat(lines, "start"), 4u);
    EXPECT_EQ(CountWhat(lines, "crash restart=1"), 3u);
    EXPECT_EQ(lines.back().what, "crash restart=0");
    // Each restart carries its count and the time of the first restart.
    std::vector<std::string> starts;
    for (const MarkerLine& m : lines) {
        if (m.what == "start") {
            starts.push_back(m.cmd);
        }
    }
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
    EXPECT_EQ(folder.WaitRegistrationStarts(4, 10000), 4u);
    HANDLE gone = OpenFileMappingA(FILE_MAP_READ, FALSE, kMappingName);
    EXPECT_EQ(gone, nullptr) << "no instance is left";
    if (gone != nullptr) {
        CloseHandle(gone);
    }
}

// ---- The log settings ----

// HKLM "SOFTWARE\QEVDerIdo" in the view the tool reads it (the 32-bit one,
// from either bitness), planted for a scope and taken away after it.
class PlantedLogKey {
public:
    PlantedLogKey(const BYTE* level, DWORD level_size, const char* path) {
        HKEY key = nullptr;
        m_made = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPath, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                                 &key, nullptr) == ERROR_SUCCESS;
        if (m_made) {
            m_made = RegSetValueExA(key, "LogLevel", 0, REG_DWORD, level, level_size) == ERROR_SUCCESS &&
                     RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                                    static_cast<DWORD>(strlen(path) + 1)) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    ~PlantedLogKey() { RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kPath, KEY_WOW64_32KEY, 0); }
    bool Made() const { return m_made; }

private:
    static constexpr const char* kPath = "SOFTWARE\\QEVDerIdo";
    bool m_made = false;
};

// The log settings are read at start (the level's low byte of the planted
// value; 0 and the registry's "not found" without the key), and the log
// mutex "log lock~~" is held while the tool runs and gone after it.
TEST_F(OstrelStart, LogSettingsAreReadAndTheLogMutexHeldWhileTheToolRuns) {
    const DWORD planted = 0x0203;
    const struct {
        bool plant;
        const char* marker;
    } rows[] = {
        {true, "log level=3 rc=0"},
        {false, "log level=0 rc=2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.marker);
        Folder folder("log", kTestTool);
        ASSERT_TRUE(folder.Ok());
        std::unique_ptr<PlantedLogKey> key;
        if (row.plant) {
            key.reset(new PlantedLogKey(reinterpret_cast<const BYTE*>(&planted), sizeof planted, "C:\\ostrel.log"));
            ASSERT_TRUE(key->Made());
        }
        const std::string marker = folder.Path("marker.log");
        EXPECT_FALSE(MutexExists("log lock~~")) << "no log mutex before the tool";
        RunningTool tool;
        ASSERT_TRUE(StartFirst(folder, kLanguages[0], &tool, "", {{"OSTREL_TEST_MARKER", marker}}));
        EXPECT_TRUE(MutexExists("log lock~~")) << "the running tool holds the log mutex";
        EXPECT_EQ(CountWhat(ReadMarker(marker), row.marker), 1u);
        EXPECT_EQ(EndTool(&tool), 0);
        EXPECT_FALSE(MutexExists("log lock~~")) << "the log mutex went with the tool";
    }
}

// ---- Tray, menus and the about box ----

// The texts of the menu the test build reported last for these commands
// ("menu <id>=<UTF-8 text>"): read back from the relabelled menu by the
// tool itself, as another process cannot read a menu under Wine.
std::vector<std::wstring> ReportedMenu(const std::string& marker, const std::vector<UINT>& ids) {
    std::vector<std::wstring> texts(ids.size());
    for (const MarkerLine& m : ReadMarker(marker)) {
        for (size_t i = 0; i < ids.size(); ++i) {
            std::string key = "menu " + std::to_string(ids[i]) + "=";
            if (m.what.compare(0, key.size(), key) == 0) {
                std::string utf8 = m.what.substr(key.size());
                wchar_t wide[256] = {};
                int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide, 255);
                texts[i].assign(wide, n > 0 ? n : 0);
            }
        }
    }
    return texts;
}

// Sets the installed version in the uninstall key of the 32-bit registry
// view (where the tool reads it, in either bitness) through the system's
// reg.exe; null removes the key.
void SetInstalledVersion(const char* version) {
    std::string line = "reg.exe ";
    const std::string key = "\"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QEVeBank_V4\"";
    line += version != nullptr ? "add " + key + " /v DisplayVersion /t REG_SZ /d \"" + version + "\" /f /reg:32"
                               : "delete " + key + " /f /reg:32";
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (version != nullptr) {
        EXPECT_EQ(code, 0u) << line;
    }
}

// A screenshot of a window of the tool, saved and checked.
void CheckScreenshot(HWND window, const Language& lang, const std::string& what) {
    uishot::Image img;
    ASSERT_TRUE(remoteui::CaptureRemote(window, &img)) << what;
    uishot::SaveBmp(img, uishot::ScreenshotFolder() + Wide("ostrel_" + what + "_" + lang.name + ".bmp"));
    EXPECT_EQ(remoteui::CheckRemoteWindow(window, img, lang.face, lang.charset), "") << what;
}

TEST_F(OstrelStart, TrayMenusAboutBoxAndScreenshotsInEachLanguage) {
    // The installed version, one row per language: none (the default), a
    // long one with commas, an empty one.
    std::string long_version;
    for (int i = 0; i < 50; ++i) {
        long_version += "1,2,";
    }
    std::wstring long_shown;
    for (int i = 0; i < 50; ++i) {
        long_shown += L"1.2.";
    }
    const struct {
        const char* value;  // null: no value
        std::wstring shown;
    } versions[] = {{nullptr, L"5.5.0.1"}, {long_version.c_str(), long_shown}, {"", L""}};
    static_assert(sizeof(versions) / sizeof(versions[0]) == sizeof(kLanguages) / sizeof(kLanguages[0]),
                  "a version row per language");
    for (size_t row = 0; row < sizeof(kLanguages) / sizeof(kLanguages[0]); ++row) {
        const Language& lang = kLanguages[row];
        SCOPED_TRACE(lang.name);
        SetInstalledVersion(versions[row].value);
        Folder folder(std::string("tray_") + lang.name, kTestTool);
        ASSERT_TRUE(folder.Ok());
        const std::string marker = folder.Path("marker.log");
        RunningTool tool;
        std::string error;
        ostreltest::Env env = ostreltest::LocaleEnv(lang.locale);
        env.push_back({"OSTREL_TEST_MARKER", marker});
        ASSERT_TRUE(ostreltest::StartTool(folder.Get(), "", env, &tool.process, &error)) << error;
        tool.window = ostreltest::ToolMainWindow(tool.process, 20000);
        ASSERT_NE(tool.window, nullptr);
        const DWORD pid = tool.process.pid;

        // A double click on the icon shows the hidden window.
        ASSERT_TRUE(WaitVisible(tool.window, false, 5000));
        PostMessageW(tool.window, kTrayMessage, 1, WM_LBUTTONDBLCLK);
        EXPECT_TRUE(WaitVisible(tool.window, true, 5000));
        CheckScreenshot(tool.window, lang, "main");

        // The tray menu: three items relabelled in the language.
        PostMessageW(tool.window, kTrayMessage, 1, WM_RBUTTONUP);
        EXPECT_TRUE(remoteui::WaitUntil([&] { return remoteui::MenuShown(pid); }, 10000));
        EXPECT_EQ(ReportedMenu(marker, {kShow, kOpenPage, kExit}),
                  (std::vector<std::wstring>{lang.open, lang.open_page, lang.exit}));
        EXPECT_TRUE(remoteui::CloseShownMenu(pid, 5000));

        // The about menu of a right click in the window.
        PostMessageW(tool.window, WM_RBUTTONUP, 0, MAKELPARAM(20, 60));
        EXPECT_TRUE(remoteui::WaitUntil([&] { return remoteui::MenuShown(pid); }, 10000));
        EXPECT_EQ(ReportedMenu(marker, {kAbout}), std::vector<std::wstring>{lang.about});
        EXPECT_TRUE(remoteui::CloseShownMenu(pid, 5000));

        // The about box: caption, maker line and the installed version.
        PostMessageW(tool.window, WM_COMMAND, kAbout, 0);
        HWND about = remoteui::WaitProcessWindow(pid, 1038, true, 10000);
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(TextOf(about), lang.caption);
        EXPECT_EQ(TextOf(GetDlgItem(about, 1037)), lang.caption);
        EXPECT_EQ(TextOf(GetDlgItem(about, 1036)), lang.maker);
        EXPECT_EQ(TextOf(GetDlgItem(about, 1038)), versions[row].shown);
        CheckScreenshot(about, lang, "about");

        // The exit command closes the about box and ends the tool.
        EXPECT_EQ(EndTool(&tool), 0);
    }
    SetInstalledVersion(nullptr);
}

}  // namespace
