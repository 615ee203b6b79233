// The languages the tool's tests run in: a program started with LC_ALL
// (and LANG) set to a locale of set-up answers the matching system
// language id, which is what the tool reads its language from.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "tests/oslayer/win_test_util.h"
#include "tests/tools/ostrel_harness.h"

namespace {

TEST(LocaleWine, SystemLanguageFollowsTheLocale) {
    const struct {
        const char* locale;
        const char* langId;
    } cases[] = {
        {"zh_CN.UTF-8", "0804"}, {"zh_TW.UTF-8", "0404"}, {"zh_SG.UTF-8", "1004"},
        {"ja_JP.UTF-8", "0411"}, {"en_US.UTF-8", "0409"},
    };
    ostreltest::LocaleGuard fonts;
    const std::string file = wintest::TempPath("langid.txt");
    for (const auto& c : cases) {
        DeleteFileA(file.c_str());
        ostreltest::Tool peer;
        std::string error;
        ASSERT_TRUE(ostreltest::StartProgram(wintest::ExeDir() + "locale_peer.exe", "\"" + file + "\"",
                                             ostreltest::LocaleEnv(c.locale), "", &peer, &error))
            << error;
        EXPECT_EQ(ostreltest::WaitTool(&peer, 30000), 0) << c.locale;
        CloseHandle(peer.process);
        std::vector<std::string> lines = wintest::ReadLines(file);
        ASSERT_EQ(lines.size(), 1u) << c.locale;
        EXPECT_EQ(lines[0], c.langId) << c.locale << " (set-up makes the locale)";
    }
    DeleteFileA(file.c_str());
}

// A window program in another locale makes Wine set its fonts up again;
// the guard leaves the lane's font links and substitutes as they were for
// the programs that follow.
// A font setting of the prefix as text (a link list or a substitute).
std::wstring FontSetting(REGSAM view, const wchar_t* key, const wchar_t* name) {
    wchar_t data[2048] = {};
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &k) == ERROR_SUCCESS) {
        DWORD size = sizeof(data) - 4;
        RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
        RegCloseKey(k);
    }
    return data;
}

std::vector<std::wstring> FontSettings() {
    const wchar_t* nt = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\";
    std::vector<std::wstring> out;
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        out.push_back(FontSetting(view, (std::wstring(nt) + L"FontLink\\SystemLink").c_str(), L"Tahoma"));
        out.push_back(FontSetting(view, (std::wstring(nt) + L"FontSubstitutes").c_str(), L"MS Shell Dlg"));
    }
    return out;
}

void ShowAndClose(const ostreltest::Env& env) {
    ostreltest::Tool peer;
    std::string error;
    ASSERT_TRUE(ostreltest::StartProgram(wintest::ExeDir() + "remote_peer.exe", "--tree-id 1005", env, "", &peer,
                                         &error))
        << error;
    EXPECT_NE(ostreltest::ToolMainWindow(peer, 15000), nullptr);
    std::string note;
    EXPECT_EQ(ostreltest::EndTool(&peer, 5000, &note), 0) << note;
}

TEST(LocaleWine, FontLinksOutliveAnotherLocale) {
    const std::vector<std::wstring> before = FontSettings();
    {
        ostreltest::LocaleGuard fonts;
        ShowAndClose(ostreltest::LocaleEnv("zh_CN.UTF-8"));
    }
    ShowAndClose(ostreltest::Env());
    EXPECT_TRUE(FontSettings() == before);
}

}  // namespace
