// The token manager's settings dialog and the programs it launches, driven
// from outside: the tool runs as its own process in an install folder, the
// test presses its buttons and commands by window messages and reads what
// they left: the bank's settings file, the lines the recorder writes when
// it is started as the update launcher (Varrow.exe beside the tool) or as
// the browser (IEXPLORE.EXE in the Program Files folder of the tool's
// bitness, put in place of Wine's file for the test), and the message
// boxes the tool shows.
//
// The starts of the tool:
//   - a V2.0 key with an enterprise certificate and one with a personal
//     one: the settings button follows the selected key; the dialog shows
//     the file's flag, OK writes both flags, Cancel writes nothing, and a
//     settings file that cannot be located reads as "on" and is not
//     written;
//   - the dialog in each language (a start each): texts, banner and a
//     screenshot;
//   - no key: "Online update" launches Varrow.exe /NoAutorun from the tool's
//     folder once while it runs ("Online update is going on" for a second
//     click), again after it ended, and reports a launcher that cannot be
//     started; the bank's page opens in the browser with the quoted
//     address, whose host is the deployment setting when it is a plain
//     host and the default one otherwise.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/extui/remote_ui.h"
#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/pki/test_pki.h"
#include "tests/standins/standin_util.h"
#include "tests/tools/ostrel_harness.h"
#include "tests/tools/saved_settings.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

using ostreltest::InstallFolder;
using ostreltest::Tool;

namespace {

using ostreltest::ToolTextW;
using ostreltest::UiTextOf;
using standin::BrowserStandIn;
using standin::SamePath;
using standin::SplitCommand;
using toolstest::ReadWhole;
using toolstest::SavedFile;
using toolstest::SavedValue;
using toolstest::WriteWhole;

const char kShellFolders[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const char kIniFile[] = "C:\\users\\Public\\QEVeBank\\QEVeBank.ini";
const char kBankKey[] = "SOFTWARE\\HalvoQEV";
const char kHostValue[] = "BankWebHost";
const DWORD kWaitMs = 10000;

// The value of key in section [OPEN] of the file's text, read as text (the
// test's own profile cache never sees a stale file); "-" when absent.
std::string OpenKey(const std::string& key) {
    std::string text;
    if (!ReadWhole(kIniFile, &text)) {
        return "(no file)";
    }
    bool in_open = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line[0] == '[') {
            in_open = line == "[OPEN]";
        } else if (in_open && line.compare(0, key.size() + 1, key + "=") == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "-";
}

// ---- The recorder's lines -------------------------------------------------

struct Launch {
    std::string file;
    DWORD pid = 0;
    std::string cmd;
};

std::vector<Launch> Launches(const InstallFolder& folder, const char* file) {
    std::vector<Launch> out;
    for (const std::string& line : wintest::ReadLines(folder.StandinLog())) {
        Launch s;
        const size_t pid = line.find(" pid="), cmd = line.find(" cmd=");
        if (line.compare(0, 5, "file=") != 0 || pid == std::string::npos || cmd == std::string::npos) continue;
        s.file = line.substr(5, pid - 5);
        s.pid = strtoul(line.c_str() + pid + 5, nullptr, 10);
        s.cmd = line.substr(cmd + 5);
        while (!s.cmd.empty() && (s.cmd.back() == '\r' || s.cmd.back() == ' ')) s.cmd.pop_back();
        if (_stricmp(s.file.c_str(), file) == 0) out.push_back(s);
    }
    return out;
}

std::vector<Launch> WaitLaunches(const InstallFolder& folder, const char* file, size_t n) {
    std::vector<Launch> launches;
    remoteui::WaitUntil(
        [&] {
            launches = Launches(folder, file);
            return launches.size() >= n;
        },
        kWaitMs);
    return launches;
}

// Ends a recorder the tool started (they sleep so that they stay).
void EndRecorder(DWORD pid) {
    HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (p != nullptr) {
        TerminateProcess(p, 0);
        WaitForSingleObject(p, 5000);
        CloseHandle(p);
    }
}

// ---- Windows of the tool --------------------------------------------------

// A message box of the tool (its "#32770" window holding a child whose
// text is text), waited for.
HWND WaitMessageBox(DWORD pid, const std::wstring& text, std::wstring* seen) {
    HWND found = nullptr;
    remoteui::WaitUntil(
        [&] {
            HWND box = remoteui::FindProcessWindowByClass(pid, L"#32770");
            seen->clear();
            for (HWND child = box != nullptr ? GetWindow(box, GW_CHILD) : nullptr; child != nullptr;
                 child = GetWindow(child, GW_HWNDNEXT)) {
                const std::wstring t = remoteui::RemoteText(child);
                *seen += t + L"|";
                if (t == text) found = box;
            }
            return found != nullptr;
        },
        kWaitMs);
    return found;
}

bool Checked(HWND dlg, int id) {
    DWORD_PTR state = 0;
    SendMessageTimeoutW(GetDlgItem(dlg, id), BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &state);
    return state == BST_CHECKED;
}

// The control's rectangle in the window's own coordinates (a screenshot's).
RECT InWindow(HWND window, HWND control) {
    RECT w = {}, c = {};
    GetWindowRect(window, &w);
    GetWindowRect(control, &c);
    OffsetRect(&c, -w.left, -w.top);
    return c;
}

// The dialog's banner as drawn: every pixel of the program's bitmap
// resource id that is not white (the skin draws white as transparent) at
// (140, 10) of the client area of the screenshot. "" when all are there.
std::string CheckBanner(const std::string& program, UINT id, HWND dlg, const uishot::Image& img) {
    HMODULE file = LoadLibraryExA(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (file == nullptr) return "cannot load " + program;
    HBITMAP bitmap =
        static_cast<HBITMAP>(LoadImageW(file, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    BITMAP info = {};
    if (bitmap == nullptr || GetObjectW(bitmap, sizeof info, &info) == 0) {
        FreeLibrary(file);
        return "no bitmap " + std::to_string(id);
    }
    const int w = info.bmWidth, h = info.bmHeight;
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    HDC screen = GetDC(nullptr);
    const int rows = GetDIBits(screen, bitmap, 0, h, pixels.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    DeleteObject(bitmap);
    FreeLibrary(file);
    if (rows != h) return "cannot read bitmap " + std::to_string(id);
    POINT client = {0, 0};
    ClientToScreen(dlg, &client);
    RECT window = {};
    GetWindowRect(dlg, &window);
    const int left = client.x - window.left + 140, top = client.y - window.top + 10;
    int drawn = 0, wrong = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t p = pixels[static_cast<size_t>(y) * w + x] & 0xFFFFFF;
            if (p == 0xFFFFFF) continue;
            ++drawn;
            const int sx = left + x, sy = top + y;
            if (sx >= img.width || sy >= img.height || img.At(sx, sy) != p) ++wrong;
        }
    }
    if (drawn == 0) return "bitmap " + std::to_string(id) + " is blank";
    return wrong == 0 ? std::string()
                      : std::to_string(wrong) + " of " + std::to_string(drawn) + " pixels of bitmap " +
                            std::to_string(id) + " not drawn";
}

// ---- The fixture: one install folder for the program ---------------------

class OstrelSettings : public ostreltest::ToolTest {
protected:
    static void SetUpTestSuite() { MakeFolder("settings"); }

    void SetUp() override {
        ToolTest::SetUp();
        DeleteFileA(s_folder.StandinLog().c_str());
        DeleteFileA(Record().c_str());
    }
    void TearDown() override {
        ToolTest::TearDown();
        // The recorders sleep: every one of this test is ended.
        for (const char* file : {"Varrow.exe", "IEXPLORE.EXE", "DVReg_rvlt.exe"}) {
            for (const Launch& s : Launches(s_folder, file)) EndRecorder(s.pid);
        }
    }

    // Starts the tool with the recorders staying a minute, and shows its
    // main dialog; false when it did not come.
    bool Start() {
        if (ToolTest::Start({{"II_STANDIN_SLEEP_MS", "60000"}, {"OSTREL_TEST_RECORD", Record()}}) == nullptr) {
            return false;
        }
        ShowWindowAsync(m_main, SW_SHOWNORMAL);
        return remoteui::WaitUntil([&] { return IsWindowVisible(m_main) != FALSE; }, kWaitMs);
    }

    // The test build's record, and the key list's refreshes written to it
    // so far.
    static std::string Record() { return s_folder.Dir() + "record.txt"; }
    static size_t Refreshes() {
        size_t n = 0;
        for (const std::string& line : wintest::ReadLines(Record())) {
            if (line.compare(0, 6, "fresh ") == 0) ++n;
        }
        return n;
    }

};

TEST_F(OstrelSettings, SettingsButtonAndDialogWriteTheBankSettingsFile) {
    OSTREL_NEED_SERVER();
    // The prefix's common desktop (set-up sees to it): the file lies in
    // its parent folder.
    SavedValue desktop(kShellFolders, "Common Desktop");
    ASSERT_TRUE(desktop.Ok());
    ASSERT_EQ(_stricmp(desktop.Old().c_str(), "C:\\users\\Public\\Desktop"), 0) << desktop.Old();
    CreateDirectoryA("C:\\users\\Public\\QEVeBank", nullptr);
    SavedFile kept(kIniFile);

    const std::string pki = testpki::Dir();
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 1, "V2ENTERPRISE", "AutoRunKey", 0x400));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 1, 0, "V2-ENT", pki + "user-enterprise.der", ""));
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 2, "V2PERSONAL", "AutoRunKey", 0x400));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 2, 0, "V2-PER", pki + "user-personal.der", ""));
    ASSERT_TRUE(Start());
    const HWND tree = GetDlgItem(m_main, IDC_OSTREL_TREE);
    std::vector<remoteui::TreeItem> items;
    std::string error;
    ASSERT_TRUE(remoteui::WaitUntil(
        [&] { return remoteui::ReadTree(tree, &items, &error) && items.size() == 2 && !items[1].children.empty(); },
        15000))
        << error << remoteui::FormatTree(items);

    // The settings button: enabled only while the selected item belongs
    // to the key with the enterprise certificate.
    const struct {
        HTREEITEM item;
        bool enabled;
    } selections[] = {
        {items[0].handle, true},
        {items[1].handle, false},
        {items[0].children[0].handle, true},
        {items[1].children[0].handle, false},
    };
    auto select = [&](HTREEITEM item, bool enabled) {
        DWORD_PTR ignored = 0;
        return SendMessageTimeoutW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item),
                                   SMTO_ABORTIFHUNG, 5000, &ignored) != 0 &&
               remoteui::WaitUntil(
                   [&] { return (IsWindowEnabled(GetDlgItem(m_main, IDC_OSTREL_SETTINGS)) != FALSE) == enabled; },
                   2000);
    };
    for (const auto& sel : selections) {
        EXPECT_TRUE(select(sel.item, sel.enabled)) << "selection " << (&sel - selections);
    }

    // The dialog, one row per opening: the file before, what the dialog
    // shows, the choice, the button, and the file after.
    const char* const kBoth1 = "[OPEN]\r\nOpenFlag=1\r\nOpenFlag_Ent=1\r\n";
    const struct {
        const char* before;  // null: no file
        bool desktop;        // the common desktop value is there
        bool shows_on;
        int choose;  // 0: no change
        int button;
        const char* flag;  // after: "OpenFlag", "OpenFlag_Ent"
        const char* flag_ent;
    } rows[] = {
        {nullptr, true, false, IDC_OSTREL_POPUP_ON, IDC_OSTREL_SETTINGS_OK, "1", "1"},
        {kBoth1, true, true, IDC_OSTREL_POPUP_OFF, IDC_OSTREL_SETTINGS_CANCEL, "1", "1"},
        {kBoth1, true, true, IDC_OSTREL_POPUP_OFF, IDC_OSTREL_SETTINGS_OK, "0", "0"},
        {"[OPEN]\r\nOpenFlag=0\r\n", true, false, 0, IDC_OSTREL_SETTINGS_OK, "0", "0"},
        {"[OPEN]\r\nOpenFlag=10\r\n", true, true, 0, IDC_OSTREL_SETTINGS_OK, "1", "1"},
        // Not located: read as on, and nothing is written.
        {nullptr, false, true, IDC_OSTREL_POPUP_OFF, IDC_OSTREL_SETTINGS_OK, "(no file)", "(no file)"},
    };
    for (const auto& row : rows) {
        const size_t n = &row - rows;
        SCOPED_TRACE("row " + std::to_string(n));
        if (row.before != nullptr) {
            ASSERT_TRUE(WriteWhole(kIniFile, row.before));
        } else {
            DeleteFileA(kIniFile);
        }
        ASSERT_TRUE(desktop.Set(row.desktop ? desktop.Old().c_str() : nullptr));
        // The key list is read again after each dialog: its items are new.
        ASSERT_TRUE(remoteui::ReadTree(tree, &items, &error)) << error;
        ASSERT_EQ(items.size(), 2u);
        ASSERT_TRUE(select(items[0].handle, true));
        uirobot::PressButton(m_main, IDC_OSTREL_SETTINGS);
        HWND dlg = remoteui::WaitProcessWindow(m_tool.pid, IDC_OSTREL_POPUP_ON, true, kWaitMs);
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(remoteui::RemoteText(GetDlgItem(dlg, IDC_OSTREL_POPUP_ON)), ToolTextW(kTextPopupOn));
        EXPECT_EQ(remoteui::RemoteText(GetDlgItem(dlg, IDC_OSTREL_POPUP_OFF)), ToolTextW(kTextPopupOff));
        EXPECT_EQ(remoteui::RemoteText(GetDlgItem(dlg, IDC_OSTREL_SETTINGS_OK)), ToolTextW(kTextOk));
        EXPECT_EQ(remoteui::RemoteText(GetDlgItem(dlg, IDC_OSTREL_SETTINGS_CANCEL)), ToolTextW(kTextCancel));
        EXPECT_EQ(Checked(dlg, IDC_OSTREL_POPUP_ON), row.shows_on);
        EXPECT_EQ(Checked(dlg, IDC_OSTREL_POPUP_OFF), !row.shows_on);
        if (row.choose != 0) {
            PostMessageW(GetDlgItem(dlg, row.choose), BM_CLICK, 0, 0);
            EXPECT_TRUE(remoteui::WaitUntil([&] { return Checked(dlg, row.choose); }, kWaitMs));
        }
        const size_t refreshes = Refreshes();
        uirobot::PressButton(dlg, row.button);
        ASSERT_TRUE(remoteui::WaitUntil([&] { return !IsWindow(dlg); }, kWaitMs));
        // OK or Cancel, the key list is read again.
        EXPECT_TRUE(remoteui::WaitUntil([&] { return Refreshes() > refreshes; }, kWaitMs));
        ASSERT_TRUE(desktop.Set(desktop.Old().c_str()));
        EXPECT_EQ(OpenKey("OpenFlag"), row.flag);
        EXPECT_EQ(OpenKey("OpenFlag_Ent"), row.flag_ent);
        EXPECT_TRUE(remoteui::WaitUntil(
            [&] { return remoteui::ReadTree(tree, &items, &error) && items.size() == 2; }, kWaitMs));
    }
}

// The dialog in each language: its texts, its banner, a screenshot with
// every text drawn in real glyphs, each radio button on its own background.
TEST_F(OstrelSettings, DialogInEachLanguage) {
    OSTREL_NEED_SERVER();
    const struct {
        const char* name;
        const char* locale;
        uint8_t language;
        UINT banner;
        const wchar_t* face;
        int charset;
    } languages[] = {
        {"en", "en_US.UTF-8", kUiEnglish, 161, L"Tahoma", DEFAULT_CHARSET},
        {"sc", "zh_CN.UTF-8", kUiSimplified, 160, L"\x5B8B\x4F53", GB2312_CHARSET},
        {"tc", "zh_TW.UTF-8", kUiTraditional, 159, L"\x5B8B\x4F53", GB2312_CHARSET},
    };
    for (const auto& lang : languages) {
        SCOPED_TRACE(lang.name);
        UiTexts texts;
        FillUiTexts(lang.language, nullptr, &texts);  // Wine's own mapping leaves Traditional as it was
        std::string error;
        ASSERT_TRUE(ostreltest::StartTool(s_folder, "", ostreltest::LocaleEnv(lang.locale), &m_tool, &error))
            << error;
        m_main = ostreltest::ToolMainWindow(m_tool, 20000);
        ASSERT_NE(m_main, nullptr);
        // The command itself (no key is selected, the button is off).
        PostMessageW(m_main, WM_COMMAND, IDC_OSTREL_SETTINGS, 0);
        HWND dlg = remoteui::WaitProcessWindow(m_tool.pid, IDC_OSTREL_POPUP_ON, true, kWaitMs);
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(remoteui::RemoteText(dlg), UiTextOf(texts, kTextCaption));
        EXPECT_EQ(remoteui::RemoteText(GetDlgItem(dlg, IDC_OSTREL_POPUP_ON)), UiTextOf(texts, kTextPopupOn));
        EXPECT_EQ(remoteui::RemoteText(GetDlgItem(dlg, IDC_OSTREL_POPUP_OFF)), UiTextOf(texts, kTextPopupOff));
        EXPECT_EQ(remoteui::RemoteText(GetDlgItem(dlg, IDC_OSTREL_SETTINGS_OK)), UiTextOf(texts, kTextOk));
        EXPECT_EQ(remoteui::RemoteText(GetDlgItem(dlg, IDC_OSTREL_SETTINGS_CANCEL)), UiTextOf(texts, kTextCancel));
        uishot::Image img;
        ASSERT_TRUE(remoteui::CaptureRemote(dlg, &img));
        uishot::SaveBmp(img, uishot::ScreenshotFolder() + L"ostrel_settings_" +
                                 std::wstring(lang.name, lang.name + strlen(lang.name)) + L".bmp");
        EXPECT_EQ(remoteui::CheckRemoteWindow(dlg, img, lang.face, lang.charset), "");
        EXPECT_EQ(CheckBanner(s_folder.ToolPath(), lang.banner, dlg, img), "");
        EXPECT_TRUE(uishot::HasColour(img, 0xF8FAF8, InWindow(dlg, GetDlgItem(dlg, IDC_OSTREL_POPUP_OFF))));
        EXPECT_FALSE(uishot::HasColour(img, 0xF8FAF8, InWindow(dlg, GetDlgItem(dlg, IDC_OSTREL_POPUP_ON))));
        uirobot::PressButton(dlg, IDC_OSTREL_SETTINGS_CANCEL);
        ASSERT_TRUE(remoteui::WaitUntil([&] { return !IsWindow(dlg); }, kWaitMs));
        std::string note;
        ostreltest::EndTool(&m_tool, 5000, &note);
        EXPECT_EQ(note, "");
    }
}

TEST_F(OstrelSettings, UpdateLauncherOnceWhileItRunsAndTheBankPageInTheBrowser) {
    OSTREL_NEED_SERVER();
    BrowserStandIn browser;
    ASSERT_TRUE(browser.Ok()) << browser.Error();
#ifndef _WIN64
    // A 32-bit tool on a 64-bit system takes the browser of the 32-bit
    // programs' folder.
    BOOL wow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    if (wow64) {
        EXPECT_NE(browser.Path().find("\\Program Files (x86)\\Internet Explorer\\"), std::string::npos)
            << browser.Path();
    }
#endif
    SavedValue host(kBankKey, kHostValue);
    ASSERT_TRUE(host.Ok());
    ASSERT_TRUE(Start());
    const DWORD pid = m_tool.pid;

    // "Online update": the launcher from the tool's folder with
    // "/NoAutorun".
    uirobot::PressButton(m_main, IDC_OSTREL_UPDATE);
    std::vector<Launch> launches = WaitLaunches(s_folder, "Varrow.exe", 1);
    ASSERT_EQ(launches.size(), 1u);
    std::string program, rest;
    SplitCommand(launches[0].cmd, &program, &rest);
    EXPECT_TRUE(SamePath(program, s_folder.Dir() + "Varrow.exe")) << launches[0].cmd;
    EXPECT_EQ(rest, "/NoAutorun") << launches[0].cmd;

    // A second click while it runs: the message, no second launcher.
    uirobot::PressButton(m_main, IDC_OSTREL_UPDATE);
    std::wstring seen;
    HWND box = WaitMessageBox(pid, ToolTextW(kTextUpdateRunning), &seen);
    ASSERT_NE(box, nullptr) << remoteui::Utf8(seen);
    EXPECT_EQ(remoteui::RemoteText(box), ToolTextW(kTextMessageCaption));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(remoteui::WaitUntil([&] { return !IsWindow(box); }, kWaitMs));
    EXPECT_EQ(Launches(s_folder, "Varrow.exe").size(), 1u);

    // Once it ended, a click launches it again.
    EndRecorder(launches[0].pid);
    uirobot::PressButton(m_main, IDC_OSTREL_UPDATE);
    launches = WaitLaunches(s_folder, "Varrow.exe", 2);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].cmd, launches[0].cmd);

    // A launcher that cannot be started is reported.
    EndRecorder(launches[1].pid);
    ASSERT_TRUE(DeleteFileA((s_folder.Dir() + "Varrow.exe").c_str()));
    uirobot::PressButton(m_main, IDC_OSTREL_UPDATE);
    box = WaitMessageBox(pid, ToolTextW(kTextUpdateFailed), &seen);
    ASSERT_NE(box, nullptr) << remoteui::Utf8(seen);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(remoteui::WaitUntil([&] { return !IsWindow(box); }, kWaitMs));
    ASSERT_TRUE(CopyFileA((wintest::ExeDir() + "standin_recorder.exe").c_str(),
                          (s_folder.Dir() + "Varrow.exe").c_str(), FALSE));

    // The tray's bank page: the browser of the Program Files folder with
    // the quoted address, on the host the setting names when it is a plain
    // host.
    const struct {
        const char* setting;  // null: none
        const char* url;
    } pages[] = {
        {nullptr, "https://ebank.example.com/perbank"},
        {"bank.test:8443", "https://bank.test:8443/perbank"},
        {"evil.test/x?y=\" -nohome", "https://ebank.example.com/perbank"},
        {"bank.test:99999", "https://ebank.example.com/perbank"},
    };
    for (const auto& page : pages) {
        const size_t n = &page - pages;
        SCOPED_TRACE(page.setting != nullptr ? page.setting : "(none)");
        ASSERT_TRUE(host.Set(page.setting));
        PostMessageW(m_main, WM_COMMAND, ID_OSTREL_OPEN_PAGE, 0);
        launches = WaitLaunches(s_folder, "IEXPLORE.EXE", n + 1);
        ASSERT_EQ(launches.size(), n + 1);
        SplitCommand(launches[n].cmd, &program, &rest);
        EXPECT_TRUE(SamePath(program, browser.Path())) << launches[n].cmd;
        EXPECT_EQ(rest, std::string("\"") + page.url + "\"") << launches[n].cmd;
        EndRecorder(launches[n].pid);
    }
}

}  // namespace
