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

}  // namespace
