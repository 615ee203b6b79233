// The token manager's texts and language choice: the language for a table
// of system language ids; the built-in tables' bytes against the texts
// written out here in UTF-8 and converted by the C library's iconv (GBK
// for Simplified Chinese, code page 950 for the Traditional fallback); and
// how the table is filled for Traditional Chinese with converters that
// fail, change nothing or convert.
#include <gtest/gtest.h>

#include <errno.h>
#include <iconv.h>

#include <string>

#include "tools/ostrel/ui_texts.h"

namespace {

// One row per text role: the English text as the built-in table holds it, and the two Chinese
// forms in UTF-8, which the tests convert to GBK or CP950 before comparing them with the built-in
// bytes.
struct Texts {
    int role;
    const char* english;
    const char* simplified;   // UTF-8
    const char* traditional;  // UTF-8
};

// The caption macros are joined into the tray-open row by string-literal concatenation, so that
// row always quotes the caption of its own language.
#define CAP_EN "QEVebank Key Manager Tool - HV(DV)"
#define CAP_SC "QEV银行Velmo管理工具-Halvoring(Dalvern)"
#define CAP_TC "QEV銀行Velmo管理工具-Halvoring(Dalvern)"

const Texts kTexts[] = {
    {kTextCaption, CAP_EN, CAP_SC, CAP_TC},
    {kTextUnrecognized, "Unrecognized Velmo", "未初始化Velmo", "未初始化Velmo"},
    {kTextChangePin, "Change Pin", "修改密码", "修改密碼"},
    {kTextSetting, "Setting", "设置", "設置"},
    {kTextRegCert, "Reg. Cert", "注册证书", "注冊證書"},
    {kTextRefresh, "Refresh", "刷新", "刷新"},
    {kTextOnlineUpdate, "Online update", "在线升级", "在線升級"},
    {kTextCertificate, "Certificate", "证书", "證書"},
    {kTextTrayOpen, "Open\"" CAP_EN "\"", "打开\"" CAP_SC "\"", "打開\"" CAP_TC "\""},
    {kTextTrayOpenPage, "Open\"QEVebank Personal Bank Page\"", "打开\"QEV银行个人网银页面\"", "打開\"QEV銀行個人網銀頁面\""},
    {kTextTrayExit, "Exit", "退 出", "退 出"},
    {kTextAbout, "&About", "关于", "關於"},
    {kTextOk, "OK", "确定", "確定"},
    {kTextCancel, "Cancel", "取消", "取消"},
    {kTextYes, "Yes", "是", "是"},
    {kTextNo, "No", "否", "否"},
    {kTextAbort, "Abort", "终止", "終止"},
    {kTextRetry, "Retry", "重试", "重試"},
    {kTextIgnore, "Ignore", "忽略", "忽略"},
    {kTextPinError, "Pin error! Retry number:%d", "密码错误,剩余尝试次数为%d次!", "密碼錯誤,剩餘嘗試次數為%d次!"},
    {kTextChangeFailedV1, "Change pin failed!", "修改密码失败!", "修改密碼失敗!"},
    {kTextChangeSucceeded, "Change pin succeed!", "修改密码成功!", "修改密碼成功!"},
    {kTextChangeFailed, "Failed to change pin!", "修改密码失败!", "修改密碼失敗!"},
    {kTextPinLength, "Pin length-error(%d-%d characters)!", "密码长度应为%d-%d个字符!", "密碼長度應為%d-%d個字符!"},
    {kTextPinRuleV1V2, "Pin must be composed of numbers and(or) letters!", "密码应由数字和(或)大小写英文字母组合而成!", "密碼應由數字和(或)大小寫英文字母組合而成!"},
    {kTextPinRuleII, "Pin must be composed of letters and other visable character!", "密码应由字母和其它可见字符组合而成!", "密碼應由字母和其它可見字符組合而成!"},
    {kTextPinLocked, "Pin has been locked!", "密码已锁死!", "密碼已鎖死!"},
    {kTextMessageCaption, "Key Tips", "Velmo提示", "Velmo提示"},
    {kTextWeakPin, "Pin is too weak,please change it!", "密码过于简单,请重新输入!", "密碼過於簡單,請重新輸入!"},
    {kTextKeySn, "Key SN", "Velmo序列号", "Velmo序列號"},
    {kTextNumber, "Number", "编号", "編號"},
    {kTextValidity, "Valid date from [start] to [end]", "有效起始日期 [start] 到 [end]", "有效起始日期 [start] 到 [end]"},
    {kTextPopupOn, "Turn on the Browser pop-up", "打开自动弹出网页功能", "打開自動彈出網頁功能"},
    {kTextPopupOff, "Turn off the Browser pop-up", "关闭自动弹出网页功能", "關閉自動彈出網頁功能"},
    {kTextRegistered, "The certificate was registered successfully", "证书注册成功", "證書注冊成功"},
    {kTextRegisterFailed, "Failed to register the certificate, try again", "证书注册失败，请重试", "證書注冊失敗，請重試"},
    {kTextNoNeedRegister, "It is no need to register this type certificate", "此证书无须注册", "此證書無須注冊"},
    {kTextUpdateRunning, "Online update is going on", "在线升级已经在进行", "在線升級已經在進行"},
    {kTextUpdateFailed, "Failed to start online update", "启动在线升级失败，请重新安装", "啟動在線升級失敗，請重新安裝"},
    {kTextMaker, "Key manager tool", "密钥管理工具", "密鑰管理工具"},
};
// A role without a row, or a row without a role, stops the build here instead of leaving a role
// unchecked.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == kTextRoleCount, "one row per role");

// iconv of a UTF-8 text into code page `to`; "" with a failure message
// when a character has no form there.
std::string Convert(const char* to, const std::string& utf8) {
    // iconv_open takes the target first and the source second; (iconv_t)-1 means the C library
    // does not know that code page name.
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert to " << to;
        return std::string();
    }
    // GBK and CP950 write at most two bytes per character, and each character takes at least one
    // UTF-8 byte, so four times the input plus four leaves ample room for one iconv call to
    // convert everything.
    std::string out(utf8.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* o = &out[0];
    size_t out_left = out.size();
    // iconv advances in and o and counts down both lengths; a character with no form in the target
    // stops it with (size_t)-1 and leaves in_left above zero, which the check below reports.
    size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    // The descriptor is closed before the result is checked, so the failure return does not leak
    // it.
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || in_left != 0) {
        ADD_FAILURE() << "iconv to " << to << " failed on " << utf8;
        return std::string();
    }
    // out_left is the unused tail: "设置" is 6 UTF-8 bytes, the buffer holds 28, GBK writes 4,
    // out_left is 24, and out shrinks to 4 bytes.
    out.resize(out.size() - out_left);
    return out;
}

// Only the five listed Chinese ids give a Chinese language; a Chinese primary id with sub-language
// 0, 6 or 0x1F (0x0004, 0x1804, 0x7C04), other languages and 0 all give English.
TEST(OstrelTexts, LanguageForSystemLanguageIds) {
    const struct {
        uint16_t id;
        uint8_t language;
    } cases[] = {
        {0x0804, kUiSimplified},   // Chinese (PRC)
        {0x0404, kUiTraditional},  // Chinese (Taiwan)
        {0x0C04, kUiTraditional},  // Chinese (Hong Kong)
        {0x1004, kUiTraditional},  // Chinese (Singapore)
        {0x1404, kUiTraditional},  // Chinese (Macau)
        {0x0411, kUiEnglish},      // Japanese
        {0x0409, kUiEnglish},      // English (United States)
        {0x0809, kUiEnglish},      // English (United Kingdom)
        {0x0004, kUiEnglish},      // Chinese without a sub-language
        {0x1804, kUiEnglish},      // Chinese, sub-language 6
        {0x7C04, kUiEnglish},      // Chinese (Traditional, neutral)
        {0x0000, kUiEnglish},
    };
    for (const auto& c : cases) {
        // Printed in hex so a failing id reads as it is written in the table.
        EXPECT_EQ(UiLanguageOf(c.id), c.language) << std::hex << c.id;
    }
}

// English is compared byte for byte with the ASCII row; a failed conversion returns "" and reports
// its own failure, so the role is flagged even when the table matches nothing.
TEST(OstrelTexts, BuiltInTablesMatchTheTextsInTheirCodePages) {
    for (const Texts& t : kTexts) {
        EXPECT_EQ(std::string(EnglishText(t.role)), t.english) << t.role;
        EXPECT_EQ(std::string(SimplifiedText(t.role)), Convert("GBK", t.simplified)) << t.role;
        EXPECT_EQ(std::string(TraditionalFallbackText(t.role)), Convert("CP950", t.traditional)) << t.role;
    }
    // Roles out of range, below 0 or at kTextRoleCount, give an empty string rather than an entry
    // from past the end of the table.
    EXPECT_STREQ(EnglishText(-1), "");
    EXPECT_STREQ(SimplifiedText(kTextRoleCount), "");
    EXPECT_STREQ(TraditionalFallbackText(kTextRoleCount), "");
}

// Converters for the Traditional table.
bool Fails(const std::string&, std::string*) { return false; }
// Succeeds without changing anything, so the output is indistinguishable from the GBK input.
bool LeavesUnchanged(const std::string& gbk, std::string* out) {
    *out = gbk;
    return true;
}
// Converts every text (marks it), except the weak-PIN text.
bool ConvertsAllButOne(const std::string& gbk, std::string* out) {
    // The converter is handed the GBK bytes, so the match is against SimplifiedText; every other
    // text gains a "tc:" prefix, which makes a converted text easy to tell from a fallback one.
    if (gbk == SimplifiedText(kTextWeakPin)) {
        return false;
    }
    *out = "tc:" + gbk;
    return true;
}

// Fails is passed throughout, so the Traditional request keeps its fallback table; 0 and 7 are not
// language values and end in English with the English table and bitmaps.
TEST(OstrelTexts, FillTakesTheLanguagesTableAndItsBitmaps) {
    const struct {
        uint8_t asked;
        uint8_t language;
        unsigned code_page, main_bitmap, about_bitmap, settings_bitmap;
        const char* (*table)(int);
    } cases[] = {
        {kUiSimplified, kUiSimplified, 936, 145, 167, 160, &SimplifiedText},
        {kUiEnglish, kUiEnglish, 1252, 146, 168, 161, &EnglishText},
        {0, kUiEnglish, 1252, 146, 168, 161, &EnglishText},
        {7, kUiEnglish, 1252, 146, 168, 161, &EnglishText},
        {kUiTraditional, kUiTraditional, 950, 147, 169, 159, &TraditionalFallbackText},
    };
    for (const auto& c : cases) {
        UiTexts t;
        FillUiTexts(c.asked, &Fails, &t);
        EXPECT_EQ(t.language, c.language) << int(c.asked);
        EXPECT_EQ(t.code_page, c.code_page) << int(c.asked);
        EXPECT_EQ(t.main_bitmap, c.main_bitmap) << int(c.asked);
        EXPECT_EQ(t.about_bitmap, c.about_bitmap) << int(c.asked);
        EXPECT_EQ(t.settings_bitmap, c.settings_bitmap) << int(c.asked);
        for (int role = 0; role < kTextRoleCount; ++role) {
            EXPECT_EQ(t.text[role], c.table(role)) << int(c.asked) << " " << role;
        }
    }
}

// A converter that fails, is null or gives the same bytes back leaves every role on the fallback
// table; one that converts is used for each role, and only the role it refuses takes the fallback
// text.
TEST(OstrelTexts, TraditionalFallsBackWhenTheCaptionIsNotConverted) {
    const struct {
        const char* what;
        TraditionalConverter convert;
        bool fallback;
    } cases[] = {
        {"fails", &Fails, true},
        {"no converter", nullptr, true},
        {"unchanged", &LeavesUnchanged, true},
        {"converts", &ConvertsAllButOne, false},
    };
    for (const auto& c : cases) {
        UiTexts t;
        FillUiTexts(kUiTraditional, c.convert, &t);
        EXPECT_EQ(t.traditional_fallback, c.fallback) << c.what;
        // The code page stays 950 whether or not the converter's texts are used.
        EXPECT_EQ(t.code_page, 950u) << c.what;
        for (int role = 0; role < kTextRoleCount; ++role) {
            std::string expected = TraditionalFallbackText(role);
            // Only with a working converter do the expected texts change, and the weak-PIN role,
            // which ConvertsAllButOne refuses, still expects the fallback.
            if (!c.fallback && role != kTextWeakPin) {
                expected = "tc:" + std::string(SimplifiedText(role));
            }
            EXPECT_EQ(t.text[role], expected) << c.what << " " << role;
        }
    }
}

// A null converter is enough for the English and Simplified tables, which never call it.
TEST(OstrelTexts, ValidityLineTakesTheDates) {
    UiTexts t;
    FillUiTexts(kUiEnglish, nullptr, &t);
    EXPECT_EQ(ValidityText(t, "2024-01-02", "2026-01-02"), "Valid date from 2024-01-02 to 2026-01-02");
    // A start date that itself reads "[end]" is not replaced again, so the substitution works on
    // the template and not on the text already filled in.
    EXPECT_EQ(ValidityText(t, "[end]", "x"), "Valid date from [end] to x");
    FillUiTexts(kUiSimplified, nullptr, &t);
    // The Simplified result stays in GBK, so the expected line is written in UTF-8 and converted
    // the same way.
    EXPECT_EQ(ValidityText(t, "A", "B"), Convert("GBK", "有效起始日期 A 到 B"));
}

}  // namespace
