// The token manager's start-up as its own process under Wine: a second
// start shows the first instance and leaves; a "/Restart" start waits for
// the instance that holds the mapping; the crash restart stops at its cap;
// the mapping's DACL; the tray's messages, the menus' texts and the about
// box in each language (the tool runs with LC_ALL and LANG set); the
// registration program started once per start. Every case runs the tool
// from a folder made by the test, with the libraries it loads beside it
// and the recording program as "DVReg_rvlt.exe".
//
// Where the runner says 32-bit code is emulated (II_X86_EMULATED=1), the
// 32-bit run keeps to the cases whose tool process stays on one thread: a
// start against a holder of the mapping (the request byte, the show
// command, the registration program, the caption of each language) and a
// "/Restart" start waiting for the holder.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/extui/screenshot.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/standins/standin_util.h"

namespace {

#ifdef _WIN64
const bool kX64 = true;
const char* const kLibraries[][2] = {
    {"Quessar_64.dll", "Quessar_64.dll"},         {"DVTokenAPI_rvlt_64.dll", "DVTokenAPI_rvlt_64.dll"},
    {"DVCSP_rvlt_64.dll", "DVCSP_rvlt_64.dll"},   {"Vantrel_64_shim.dll", "Vantrel_64.dll"},
    {"Fennow_64.dll", "Fennow_64.dll"},           {"OstrelTest.exe", "OstrelTest.exe"},
};
// The deliverable is 32-bit; the 64-bit run takes the test build.
const char kTool[] = "OstrelTest.exe";
#else
const bool kX64 = false;
const char* const kLibraries[][2] = {
    {"Quessar.dll", "Quessar.dll"},     {"DVTokenAPI_rvlt.dll", "DVTokenAPI_rvlt.dll"},
    {"DVCSP_rvlt.dll", "DVCSP_rvlt.dll"}, {"Vantrel_shim.dll", "Vantrel.dll"},
    {"Fennow.dll", "Fennow.dll"},       {"OstrelTest.exe", "OstrelTest.exe"},
    {"Ostrel.exe", "Ostrel.exe"},
};
const char kTool[] = "Ostrel.exe";
#endif
const char kTestTool[] = "OstrelTest.exe";
const char kMappingName[] = "DVKeyTool_ShemName_RVLT_v4";

const UINT kShow = 32771, kExit = 32772, kOpenPage = 32773, kAbout = 32774;
const UINT kTrayMessage = 0x550;

bool Emulated() {
    char value[8];
    DWORD n = GetEnvironmentVariableA("II_X86_EMULATED", value, sizeof(value));
    return !kX64 && n == 1 && value[0] == '1';
}

#define SKIP_WHEN_EMULATED()                                                                              \
    do {                                                                                                   \
        if (Emulated()) {                                                                                  \
            GTEST_SKIP() << "32-bit code is emulated here: the tool's threads cannot run long enough; "   \
                            "this case runs in the 64-bit run and where 32-bit code runs natively";        \
        }                                                                                                  \
    } while (0)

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
};

#define CAPTION_EN L"QEVebank Key Manager Tool - HV(DV)"
#define CAPTION_SC L"QEV银行Velmo管理工具-Halvoring(Dalvern)"
#define CAPTION_TC L"QEV銀行Velmo管理工具-Halvoring(Dalvern)"

const Language kLanguages[] = {
    {"en", "en_US.UTF-8", CAPTION_EN, L"Open\"" CAPTION_EN L"\"", L"Open\"QEVebank Personal Bank Page\"", L"Exit",
     L"&About", L"Key manager tool"},
    {"sc", "zh_CN.UTF-8", CAPTION_SC, L"打开\"" CAPTION_SC L"\"", L"打开\"QEV银行个人网银页面\"", L"退 出", L"关于",
     L"密钥管理工具"},
    {"tc", "zh_TW.UTF-8", CAPTION_TC, L"打開\"" CAPTION_TC L"\"", L"打開\"QEV銀行個人網銀頁面\"", L"退 出", L"關於",
     L"密鑰管理工具"},
};

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) {
        s += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return s;
}

// A folder with the tool, its libraries and the recorder as the
// registration program; removed with its files at the end.
class InstallFolder {
public:
    explicit InstallFolder(const std::string& name) : m_dir(wintest::TempPath(name)) {
        CreateDirectoryA(m_dir.c_str(), nullptr);
        m_ok = true;
        for (const auto& file : kLibraries) {
            std::string from = wintest::ExeDir() + file[0];
            if (!CopyFileA(from.c_str(), Path(file[1]).c_str(), FALSE)) {
                ADD_FAILURE() << "cannot copy " << from;
                m_ok = false;
            }
        }
        if (!standin::Place(Path("DVReg_rvlt.exe"))) {
            ADD_FAILURE() << "cannot place the recorder";
            m_ok = false;
        }
    }
    ~InstallFolder() {
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((m_dir + "\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileA(Path(data.cFileName).c_str());
            } while (FindNextFileA(find, &data));
            FindClose(find);
        }
        RemoveDirectoryA(m_dir.c_str());
    }
    bool Ok() const { return m_ok; }
    std::string Path(const std::string& file) const { return m_dir + "\\" + file; }
    // The recorder's starts of the registration program.
    size_t RegistrationStarts() const {
        size_t n = 0;
        for (const standin::Start& s : standin::ReadLog(Path("standin.log"))) {
            n += s.file == "DVReg_rvlt.exe" ? 1 : 0;
        }
        return n;
    }
    // Waits (bounded) until the recorder has at least n starts; their count.
    size_t WaitRegistrationStarts(size_t n, DWORD ms) const {
        DWORD start = GetTickCount();
        size_t have = RegistrationStarts();
        while (have < n && GetTickCount() - start < ms) {
            Sleep(10);
            have = RegistrationStarts();
        }
        return have;
    }

private:
    std::string m_dir;
    bool m_ok = false;
};

// A process started with the language's locale and the test's variables
// in its environment.
class Process {
public:
    ~Process() { Stop(); }
    bool Start(const std::string& command, const char* locale, const std::vector<std::string>& extra) {
        std::vector<std::string> vars = {std::string("LC_ALL=") + locale, std::string("LANG=") + locale};
        vars.insert(vars.end(), extra.begin(), extra.end());
        std::string block;
        char* env = GetEnvironmentStringsA();
        for (const char* p = env; *p != '\0'; p += strlen(p) + 1) {
            std::string entry(p);
            bool replaced = false;
            for (const std::string& v : vars) {
                replaced = replaced || entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
            }
            if (!replaced) {
                block += entry + '\0';
            }
        }
        FreeEnvironmentStringsA(env);
        for (const std::string& v : vars) {
            block += v + '\0';
        }
        block += '\0';
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, &block[0], nullptr, &si, &pi)) {
            return false;
        }
        CloseHandle(pi.hThread);
        m_process = pi.hProcess;
        m_pid = pi.dwProcessId;
        return true;
    }
    DWORD Pid() const { return m_pid; }
    // The exit code, or -1 when it did not end within ms.
    long Wait(DWORD ms) {
        if (m_process == nullptr || WaitForSingleObject(m_process, ms) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        return static_cast<long>(code);
    }
    bool Running() const { return m_process != nullptr && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT; }
    void Stop() {
        if (m_process != nullptr) {
            if (Running()) {
                TerminateProcess(m_process, 1);
                WaitForSingleObject(m_process, 5000);
            }
            CloseHandle(m_process);
            m_process = nullptr;
        }
    }

private:
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
};

std::string ToolCommand(const InstallFolder& folder, const char* tool, const std::string& args = std::string()) {
    return "\"" + folder.Path(tool) + "\"" + (args.empty() ? "" : " " + args);
}

std::string LogVariable(const InstallFolder& folder) { return "II_STANDIN_LOG=" + folder.Path("standin.log"); }

// A top-level window of process pid: with a child of id child (0: any)
// and, when given, of class cls.
struct WindowSearch {
    DWORD pid;
    int child;
    const wchar_t* cls;
    HWND found;
};

BOOL CALLBACK MatchWindow(HWND hwnd, LPARAM lp) {
    WindowSearch* s = reinterpret_cast<WindowSearch*>(lp);
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner != s->pid) {
        return TRUE;
    }
    if (s->cls != nullptr) {
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (wcscmp(name, s->cls) != 0) {
            return TRUE;
        }
    }
    if (s->child != 0 && GetDlgItem(hwnd, s->child) == nullptr) {
        return TRUE;
    }
    s->found = hwnd;
    return FALSE;
}

HWND FindProcessWindow(DWORD pid, int child, const wchar_t* cls = nullptr) {
    WindowSearch search = {pid, child, cls, nullptr};
    EnumWindows(&MatchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitProcessWindow(DWORD pid, int child, DWORD ms, const wchar_t* cls = nullptr) {
    DWORD start = GetTickCount();
    HWND found = FindProcessWindow(pid, child, cls);
    while (found == nullptr && GetTickCount() - start < ms) {
        Sleep(10);
        found = FindProcessWindow(pid, child, cls);
    }
    return found;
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

std::wstring TextOf(HWND hwnd) {
    wchar_t text[512] = {};
    int n = GetWindowTextW(hwnd, text, 512);
    return std::wstring(text, n > 0 ? n : 0);
}

// The main dialog's tree view (control 1005) marks the tool's main window.
const int kTreeId = 1005;

// A running first instance of the tool in a language.
struct RunningTool {
    Process process;
    HWND window = nullptr;
};

bool StartFirst(const InstallFolder& folder, const Language& lang, RunningTool* tool,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> vars = {LogVariable(folder)};
    vars.insert(vars.end(), extra.begin(), extra.end());
    if (!tool->process.Start(ToolCommand(folder, kTool), lang.locale, vars)) {
        return false;
    }
    tool->window = WaitProcessWindow(tool->process.Pid(), kTreeId, 20000);
    return tool->window != nullptr;
}

// Ends a tool through its exit command; its exit code (-1: still running).
long EndTool(RunningTool* tool) {
    PostMessageW(tool->window, WM_COMMAND, kExit, 0);
    return tool->process.Wait(10000);
}

// ---- A second start ----

TEST(OstrelStart, SecondStartShowsTheFirstAndLeavesInEachLanguage) {
    SKIP_WHEN_EMULATED();
    for (const Language& lang : kLanguages) {
        SCOPED_TRACE(lang.name);
        InstallFolder folder(std::string("second_") + lang.name);
        ASSERT_TRUE(folder.Ok());
        RunningTool first;
        ASSERT_TRUE(StartFirst(folder, lang, &first));
        EXPECT_EQ(TextOf(first.window), lang.caption);
        EXPECT_EQ(folder.WaitRegistrationStarts(1, 10000), 1u);
        ASSERT_TRUE(WaitVisible(first.window, false, 5000)) << "the tool starts in the notification area";

        Process second;
        ASSERT_TRUE(second.Start(ToolCommand(folder, kTool), lang.locale, {LogVariable(folder)}));
        EXPECT_EQ(second.Wait(20000), 0);
        EXPECT_TRUE(WaitVisible(first.window, true, 200)) << "the first instance's window within 200 ms";
        EXPECT_EQ(folder.WaitRegistrationStarts(2, 10000), 2u);
        EXPECT_TRUE(first.process.Running());
        EXPECT_EQ(EndTool(&first), 0);
        EXPECT_EQ(folder.RegistrationStarts(), 2u) << "once per start";
    }
}

// The mapping of the first instance grants Authenticated Users alone.
TEST(OstrelStart, MappingDaclGrantsAuthenticatedUsersOnly) {
    SKIP_WHEN_EMULATED();
    InstallFolder folder("dacl");
    ASSERT_TRUE(folder.Ok());
    RunningTool tool;
    ASSERT_TRUE(StartFirst(folder, kLanguages[0], &tool));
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
    HANDLE gone = OpenFileMappingA(FILE_MAP_READ, FALSE, kMappingName);
    EXPECT_EQ(gone, nullptr) << "the mapping ends with the tool";
    if (gone != nullptr) {
        CloseHandle(gone);
    }
}

// ---- Against a holder of the mapping (one thread in the tool) ----

struct Holder {
    Process process;
    HWND window = nullptr;
    std::string log;
};

bool StartHolder(const InstallFolder& folder, const Language& lang, Holder* holder) {
    holder->log = folder.Path("holder.log");
    // The caption travels as UTF-16 through the wide command line.
    const std::string dir = wintest::ExeDir();
    std::wstring wide = L"\"" + std::wstring(dir.begin(), dir.end()) + L"ostrel_holder.exe\" \"" + lang.caption +
                        L"\" \"" + std::wstring(holder->log.begin(), holder->log.end()) + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> line(wide.begin(), wide.end());
    line.push_back(L'\0');
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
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
}

TEST(OstrelStart, SecondStartAgainstAHolderAsksItToShowInEachLanguage) {
    for (const Language& lang : kLanguages) {
        SCOPED_TRACE(lang.name);
        InstallFolder folder(std::string("holder_") + lang.name);
        ASSERT_TRUE(folder.Ok());
        Holder holder;
        ASSERT_TRUE(StartHolder(folder, lang, &holder));
        Process tool;
        ASSERT_TRUE(tool.Start(ToolCommand(folder, kTool), lang.locale, {LogVariable(folder)}));
        EXPECT_EQ(tool.Wait(30000), 0);
        // The caption of the language found the holder's window: the
        // request byte was set when the show command arrived.
        EXPECT_EQ(wintest::WaitForLines(holder.log, 2, 5000).size(), 2u);
        EXPECT_EQ(HolderCommands(holder, "command=32771 request=1"), 1u);
        EXPECT_EQ(folder.WaitRegistrationStarts(1, 10000), 1u);
        EXPECT_TRUE(IsWindowVisible(holder.window));
        EndHolder(&holder);
        EXPECT_EQ(folder.RegistrationStarts(), 1u);
    }
}

TEST(OstrelStart, RestartWaitsForTheHolderThenRuns) {
    const Language& lang = kLanguages[0];
    InstallFolder folder("restart");
    ASSERT_TRUE(folder.Ok());
    Holder holder;
    ASSERT_TRUE(StartHolder(folder, lang, &holder));
    RunningTool tool;
    ASSERT_TRUE(tool.process.Start(ToolCommand(folder, kTool, "/Restart"), lang.locale, {LogVariable(folder)}));
    // Two checks seen by the holder: the tool is waiting, not gone.
    DWORD start = GetTickCount();
    while (HolderCommands(holder, "command=32771 request=1") < 2 && GetTickCount() - start < 20000) {
        Sleep(10);
    }
    EXPECT_GE(HolderCommands(holder, "command=32771 request=1"), 2u);
    EXPECT_TRUE(tool.process.Running());
    EXPECT_EQ(FindProcessWindow(tool.process.Pid(), kTreeId), nullptr);
    EndHolder(&holder);
    tool.window = WaitProcessWindow(tool.process.Pid(), kTreeId, 20000);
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

// ---- The crash restart ----

struct MarkerLine {
    unsigned long pid = 0;
    std::string what;  // "start", "crash restart=1", "crash restart=0"
    std::string cmd;
};

std::vector<MarkerLine> ReadMarker(const std::string& path) {
    std::vector<MarkerLine> out;
    for (std::string line : wintest::ReadLines(path)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        MarkerLine m;
        size_t cmd = line.find(" cmd=");
        if (line.compare(0, 4, "pid=") != 0 || cmd == std::string::npos) {
            continue;
        }
        size_t space = line.find(' ');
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

TEST(OstrelStart, CrashRestartsThreeTimesThenStops) {
    SKIP_WHEN_EMULATED();
    InstallFolder folder("crash");
    ASSERT_TRUE(folder.Ok());
    std::string marker = folder.Path("marker.log");
    Process first;
    ASSERT_TRUE(first.Start(ToolCommand(folder, kTestTool), kLanguages[0].locale,
                            {LogVariable(folder), "OSTREL_TEST_CRASH=1", "OSTREL_TEST_MARKER=" + marker}));
    std::vector<MarkerLine> lines;
    DWORD start = GetTickCount();
    while (CountWhat(lines, "crash restart=0") == 0 && GetTickCount() - start < 50000) {
        Sleep(20);
        lines = ReadMarker(marker);
    }
    ASSERT_EQ(CountWhat(lines, "crash restart=0"), 1u) << "the chain did not end";
    // The last crash is the fourth: three restarts, each with the count
    // and the time of the first restart on its command line.
    const MarkerLine& last = lines.back();
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, last.pid);
    if (process != nullptr) {
        EXPECT_EQ(WaitForSingleObject(process, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(process);
    }
    lines = ReadMarker(marker);
    ASSERT_EQ(CountWhat(lines, "start"), 4u);
    EXPECT_EQ(CountWhat(lines, "crash restart=1"), 3u);
    std::vector<std::string> starts;
    for (const MarkerLine& m : lines) {
        if (m.what == "start") {
            starts.push_back(m.cmd);
        }
    }
    EXPECT_EQ(starts[0].find("/Restart"), std::string::npos);
    std::string first_time;
    for (int i = 1; i < 4; ++i) {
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

// ---- Tray, menus and the about box ----

// The popup menu window of process pid (class "#32768") and its items'
// texts by command.
bool ReadOpenMenu(DWORD pid, const std::vector<UINT>& ids, std::vector<std::wstring>* texts, HWND* window) {
    *window = WaitProcessWindow(pid, 0, 10000, L"#32768");
    if (*window == nullptr) {
        return false;
    }
    HMENU menu = reinterpret_cast<HMENU>(SendMessageW(*window, MN_GETHMENU, 0, 0));
    if (menu == nullptr) {
        return false;
    }
    texts->clear();
    for (UINT id : ids) {
        wchar_t text[256] = {};
        int n = GetMenuStringW(menu, id, text, 256, MF_BYCOMMAND);
        texts->push_back(std::wstring(text, n > 0 ? n : 0));
    }
    return true;
}

void CloseMenu(HWND menu_window) {
    PostMessageW(menu_window, WM_KEYDOWN, VK_ESCAPE, 0);
    WaitVisible(menu_window, false, 5000);
}

// Sets the installed version in the uninstall key (32-bit view); an empty
// text removes the key.
void SetInstalledVersion(const char* version) {
    const char key[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QEVeBank_V4";
    if (version == nullptr) {
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key, KEY_WOW64_32KEY, 0);
        return;
    }
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(h, "DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                   static_cast<DWORD>(strlen(version) + 1));
    RegCloseKey(h);
}

// Checks a screenshot of a window of the tool taken from the screen: the
// skin's white face and dark text pixels inside each text control.
void CheckScreenshot(HWND window, const std::wstring& name, const std::vector<int>& text_controls) {
    uishot::Image img;
    ASSERT_TRUE(uishot::Capture(window, &img)) << Narrow(name);
    uishot::SaveBmp(img, uishot::ScreenshotFolder() + name + L".bmp");
    RECT frame;
    GetWindowRect(window, &frame);
    EXPECT_TRUE(uishot::HasColour(img, 0xFFFFFF)) << Narrow(name) << ": no skin drawn";
    for (int id : text_controls) {
        HWND control = GetDlgItem(window, id);
        ASSERT_NE(control, nullptr) << id;
        RECT r;
        GetWindowRect(control, &r);
        OffsetRect(&r, -frame.left, -frame.top);
        EXPECT_GT(uishot::DarkPixels(img, r), 0) << Narrow(name) << ": control " << id << " shows no text";
    }
}

TEST(OstrelStart, TrayMenusAndAboutBoxCarryTheTextsOfEachLanguage) {
    SKIP_WHEN_EMULATED();
    SetInstalledVersion("1,2,3,4");
    for (const Language& lang : kLanguages) {
        SCOPED_TRACE(lang.name);
        InstallFolder folder(std::string("tray_") + lang.name);
        ASSERT_TRUE(folder.Ok());
        RunningTool tool;
        ASSERT_TRUE(StartFirst(folder, lang, &tool));
        const DWORD pid = tool.process.Pid();

        // A double click on the icon shows the hidden window; closing hides it.
        ASSERT_TRUE(WaitVisible(tool.window, false, 5000));
        PostMessageW(tool.window, kTrayMessage, 1, WM_LBUTTONDBLCLK);
        EXPECT_TRUE(WaitVisible(tool.window, true, 5000));
        CheckScreenshot(tool.window, L"ostrel_main_" + std::wstring(lang.name, lang.name + 2),
                        {1000, 1002, 1004, 1006, 1031, 1032});

        // The tray menu: three items relabelled, in the language.
        PostMessageW(tool.window, kTrayMessage, 1, WM_RBUTTONUP);
        std::vector<std::wstring> texts;
        HWND menu = nullptr;
        ASSERT_TRUE(ReadOpenMenu(pid, {kShow, kOpenPage, kExit}, &texts, &menu));
        EXPECT_EQ(texts, (std::vector<std::wstring>{lang.open, lang.open_page, lang.exit}));
        CloseMenu(menu);

        // The about menu of a right click in the window.
        PostMessageW(tool.window, WM_RBUTTONUP, 0, MAKELPARAM(20, 60));
        ASSERT_TRUE(ReadOpenMenu(pid, {kAbout}, &texts, &menu));
        EXPECT_EQ(texts, (std::vector<std::wstring>{lang.about}));
        CloseMenu(menu);

        // The about box: caption, maker line and the installed version.
        PostMessageW(tool.window, WM_COMMAND, kAbout, 0);
        HWND about = WaitProcessWindow(pid, 1038, 10000);
        ASSERT_NE(about, nullptr);
        EXPECT_TRUE(WaitVisible(about, true, 5000));
        EXPECT_EQ(TextOf(about), lang.caption);
        EXPECT_EQ(TextOf(GetDlgItem(about, 1037)), lang.caption);
        EXPECT_EQ(TextOf(GetDlgItem(about, 1036)), lang.maker);
        EXPECT_EQ(TextOf(GetDlgItem(about, 1038)), L"1.2.3.4");
        CheckScreenshot(about, L"ostrel_about_" + std::wstring(lang.name, lang.name + 2), {1036, 1037, 1038});

        // The exit command closes the about box and ends the tool.
        EXPECT_EQ(EndTool(&tool), 0);
    }
    SetInstalledVersion(nullptr);
}

}  // namespace
