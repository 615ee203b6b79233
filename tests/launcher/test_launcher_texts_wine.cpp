// The launcher's texts as the window shows them (UTF-16 from each text's
// code page), against the texts written here in UTF-16: Simplified from
// the GBK table, Traditional from the table converted to code page 950 by
// the system's converters, English as is; tip 3 with the host.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/launcher/varrow_harness.h"
#include "tools/launcher/launcher_texts.h"

namespace {

// Measures with MB_ERR_INVALID_CHARS so that bytes invalid in the code page give "<undecodable>",
// which then fails the comparison in view. The second call can drop the flag because the first
// call has already checked the bytes.
std::wstring Decode(const std::string& text, unsigned codePage) {
    int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) {
        return L"<undecodable>";
    }
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

// Both sides of each comparison go through UTF-8 so that a failing EXPECT_EQ prints readable text
// rather than wide characters. A failed conversion gives an empty string.
std::string Utf8(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
    }
    return out;
}

// Passed to FillLauncherTexts; text 3 of every table below expects this same host inside its
// brackets.
const char kHost[] = "ebank.bank.test";

// Indexed by role, 0 to kLauncherTextCount - 1, in the order FillLauncherTexts fills texts.text.
const wchar_t* const kSimplified[kLauncherTextCount] = {
    L"正在下载Velmo管理工具软件包...",
    L"正在获取Velmo管理工具软件包信息，请稍候...",
    L"开始下载Velmo管理工具...",
    L"    下载失败，请检查网络连接，或登录我行官方网站(ebank.bank.test)下载",
    L"正在安装Velmo管理工具，请稍候...",
    L"安装Velmo管理工具失败，请重试",
    L"安装Velmo管理工具成功",
    L"没有新版Velmo管理工具，程序将退出",
    L"当前系统已经安装了Velmo管理工具管理员版本",
};

const wchar_t* const kTraditional[kLauncherTextCount] = {
    L"正在下載Velmo管理工具軟件包...",
    L"    正在獲取Velmo管理工具軟件包信息，請稍候...",
    L"    開始下載Velmo管理工具...",
    L"    下載失敗，請檢查網絡連接，或登錄我行官方網站(ebank.bank.test)下載",
    L"    正在安裝Velmo管理工具，請稍候...",
    L"安裝Velmo管理工具失敗，請重試",
    L"安裝Velmo管理工具成功",
    L"    沒有新版Velmo管理工具，程序將退出",
    L"    當前系統已經安裝了Velmo管理工具管理員版本",
};

// English: the tips as the launcher's window shows them in the test runs.
static_assert(varrowtest::kTipCount == kLauncherTextCount, "one English text for each role");
const wchar_t* const* const kEnglish = varrowtest::kEnglishTips;

TEST(LauncherTexts, EachLanguageShowsItsTexts) {
    struct Case {
        uint8_t language;
        unsigned codePage;
        const wchar_t* const* want;
    } cases[] = {{kLauncherSimplified, 936, kSimplified}, {kLauncherTraditional, 950, kTraditional},
                 {kLauncherEnglish, 1252, kEnglish}};
    for (const Case& c : cases) {
        LauncherTexts texts;
        // GbkTo950 is the converter through which the Traditional texts come from the GBK table.
        FillLauncherTexts(c.language, kHost, &GbkTo950, &texts);
        EXPECT_EQ(texts.language, c.language);
        // ASSERT rather than EXPECT, because every decode below relies on this code page.
        ASSERT_EQ(texts.code_page, c.codePage);
        for (int role = 0; role < kLauncherTextCount; ++role) {
            EXPECT_EQ(Utf8(Decode(texts.text[role], texts.code_page)), Utf8(c.want[role]))
                << "language " << int(c.language) << " text " << role;
        }
    }
}

// Only the ids listed are checked: 0x0804 gives Simplified, 0x0404, 0x0C04, 0x1004 and 0x1404 give
// Traditional, and 0x1804, the bare 0x0004 and non-Chinese ids give English.
TEST(LauncherTexts, LanguageOfSystemLanguage) {
    const struct {
        uint16_t id;
        uint8_t want;
    } cases[] = {{0x0804, kLauncherSimplified}, {0x0404, kLauncherTraditional}, {0x0C04, kLauncherTraditional},
                 {0x1004, kLauncherTraditional}, {0x1404, kLauncherTraditional}, {0x1804, kLauncherEnglish},
                 {0x0004, kLauncherEnglish},     {0x0409, kLauncherEnglish},     {0x0411, kLauncherEnglish}};
    for (const auto& c : cases) {
        // std::hex makes a failure name the id as it is written in the table.
        EXPECT_EQ(LauncherLanguageOf(c.id), c.want) << std::hex << c.id;
    }
}

}  // namespace
