/*
 * Holds the tool's texts in three built-in tables, one per language, indexed by text role, and
 * picks the language from a Windows language id. FillUiTexts copies one table, with its code page
 * and bitmap ids, into a UiTexts. For Traditional Chinese it first tries a caller-given converter
 * on the Simplified texts and otherwise uses the stored Traditional table. The Text accessors
 * return a single table entry, and ValidityText fills the two date placeholders of the validity
 * line.
 */
#include "tools/ostrel/ui_texts.h"

namespace {

// English, ASCII.
const char* const kEnglish[kTextRoleCount] = {
    "QEVebank Key Manager Tool - HV(DV)",
    "Unrecognized Velmo",
    "Change Pin",
    "Setting",
    "Reg. Cert",
    "Refresh",
    "Online update",
    "Certificate",
    "Open\"QEVebank Key Manager Tool - HV(DV)\"",
    "Open\"QEVebank Personal Bank Page\"",
    "Exit",
    "&About",
    "OK",
    "Cancel",
    "Yes",
    "No",
    "Abort",
    "Retry",
    "Ignore",
    "Pin error! Retry number:%d",
    "Change pin failed!",
    "Change pin succeed!",
    "Failed to change pin!",
    "Pin length-error(%d-%d characters)!",
    "Pin must be composed of numbers and(or) letters!",
    "Pin must be composed of letters and other visable character!",
    "Pin has been locked!",
    "Key Tips",
    "Pin is too weak,please change it!",
    "Key SN",
    "Number",
    "Valid date from [start] to [end]",
    "Turn on the Browser pop-up",
    "Turn off the Browser pop-up",
    "The certificate was registered successfully",
    "Failed to register the certificate, try again",
    "It is no need to register this type certificate",
    "Online update is going on",
    "Failed to start online update",
    "Key manager tool",
};

// Simplified Chinese, GBK (code page 936).
const char* const kSimplified[kTextRoleCount] = {
    "QEV\xD2\xF8\xD0\xD0Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF-Halvoring(Dalvern)",  // QEV银行Velmo管理工具-Halvoring(Dalvern)
    "\xCE\xB4\xB3\xF5\xCA\xBC\xBB\xAFVelmo",  // 未初始化Velmo
    "\xD0\xDE\xB8\xC4\xC3\xDC\xC2\xEB",  // 修改密码
    "\xC9\xE8\xD6\xC3",  // 设置
    "\xD7\xA2\xB2\xE1\xD6\xA4\xCA\xE9",  // 注册证书
    "\xCB\xA2\xD0\xC2",  // 刷新
    "\xD4\xDA\xCF\xDF\xC9\xFD\xBC\xB6",  // 在线升级
    "\xD6\xA4\xCA\xE9",  // 证书
    "\xB4\xF2\xBF\xAA\"QEV\xD2\xF8\xD0\xD0Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF-Halvoring(Dalvern)\"",  // 打开"QEV银行Velmo管理工具-Halvoring(Dalvern)"
    "\xB4\xF2\xBF\xAA\"QEV\xD2\xF8\xD0\xD0\xB8\xF6\xC8\xCB\xCD\xF8\xD2\xF8\xD2\xB3\xC3\xE6\"",  // 打开"QEV银行个人网银页面"
    "\xCD\xCB \xB3\xF6",  // 退 出
    "\xB9\xD8\xD3\xDA",  // 关于
    "\xC8\xB7\xB6\xA8",  // 确定
    "\xC8\xA1\xCF\xFB",  // 取消
    "\xCA\xC7",  // 是
    "\xB7\xF1",  // 否
    "\xD6\xD5\xD6\xB9",  // 终止
    "\xD6\xD8\xCA\xD4",  // 重试
    "\xBA\xF6\xC2\xD4",  // 忽略
    "\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3,\xCA\xA3\xD3\xE0\xB3\xA2\xCA\xD4\xB4\xCE\xCA\xFD\xCE\xAA%d\xB4\xCE!",  // 密码错误,剩余尝试次数为%d次!
    "\xD0\xDE\xB8\xC4\xC3\xDC\xC2\xEB\xCA\xA7\xB0\xDC!",  // 修改密码失败!
    "\xD0\xDE\xB8\xC4\xC3\xDC\xC2\xEB\xB3\xC9\xB9\xA6!",  // 修改密码成功!
    "\xD0\xDE\xB8\xC4\xC3\xDC\xC2\xEB\xCA\xA7\xB0\xDC!",  // 修改密码失败!
    "\xC3\xDC\xC2\xEB\xB3\xA4\xB6\xC8\xD3\xA6\xCE\xAA%d-%d\xB8\xF6\xD7\xD6\xB7\xFB!",  // 密码长度应为%d-%d个字符!
    "\xC3\xDC\xC2\xEB\xD3\xA6\xD3\xC9\xCA\xFD\xD7\xD6\xBA\xCD(\xBB\xF2)\xB4\xF3\xD0\xA1\xD0\xB4\xD3\xA2\xCE\xC4\xD7\xD6\xC4\xB8\xD7\xE9\xBA\xCF\xB6\xF8\xB3\xC9!",  // 密码应由数字和(或)大小写英文字母组合而成!
    "\xC3\xDC\xC2\xEB\xD3\xA6\xD3\xC9\xD7\xD6\xC4\xB8\xBA\xCD\xC6\xE4\xCB\xFC\xBF\xC9\xBC\xFB\xD7\xD6\xB7\xFB\xD7\xE9\xBA\xCF\xB6\xF8\xB3\xC9!",  // 密码应由字母和其它可见字符组合而成!
    "\xC3\xDC\xC2\xEB\xD2\xD1\xCB\xF8\xCB\xC0!",  // 密码已锁死!
    "Velmo\xCC\xE1\xCA\xBE",  // Velmo提示
    "\xC3\xDC\xC2\xEB\xB9\xFD\xD3\xDA\xBC\xF2\xB5\xA5,\xC7\xEB\xD6\xD8\xD0\xC2\xCA\xE4\xC8\xEB!",  // 密码过于简单,请重新输入!
    "Velmo\xD0\xF2\xC1\xD0\xBA\xC5",  // Velmo序列号
    "\xB1\xE0\xBA\xC5",  // 编号
    "\xD3\xD0\xD0\xA7\xC6\xF0\xCA\xBC\xC8\xD5\xC6\xDA [start] \xB5\xBD [end]",  // 有效起始日期 [start] 到 [end]
    "\xB4\xF2\xBF\xAA\xD7\xD4\xB6\xAF\xB5\xAF\xB3\xF6\xCD\xF8\xD2\xB3\xB9\xA6\xC4\xDC",  // 打开自动弹出网页功能
    "\xB9\xD8\xB1\xD5\xD7\xD4\xB6\xAF\xB5\xAF\xB3\xF6\xCD\xF8\xD2\xB3\xB9\xA6\xC4\xDC",  // 关闭自动弹出网页功能
    "\xD6\xA4\xCA\xE9\xD7\xA2\xB2\xE1\xB3\xC9\xB9\xA6",  // 证书注册成功
    "\xD6\xA4\xCA\xE9\xD7\xA2\xB2\xE1\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD6\xD8\xCA\xD4",  // 证书注册失败，请重试
    "\xB4\xCB\xD6\xA4\xCA\xE9\xCE\xDE\xD0\xEB\xD7\xA2\xB2\xE1",  // 此证书无须注册
    "\xD4\xDA\xCF\xDF\xC9\xFD\xBC\xB6\xD2\xD1\xBE\xAD\xD4\xDA\xBD\xF8\xD0\xD0",  // 在线升级已经在进行
    "\xC6\xF4\xB6\xAF\xD4\xDA\xCF\xDF\xC9\xFD\xBC\xB6\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD6\xD8\xD0\xC2\xB0\xB2\xD7\xB0",  // 启动在线升级失败，请重新安装
    "\xC3\xDC\xD4\xBF\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF",  // 密钥管理工具
};

// Traditional Chinese, code page 950: the same texts, for systems whose
// mapping to Traditional leaves the Simplified text as it was.
const char* const kTraditionalFallback[kTextRoleCount] = {
    "QEV\xBB\xC8\xA6\xE6Velmo\xBA\xDE\xB2z\xA4u\xA8\xE3-Halvoring(Dalvern)",  // QEV銀行Velmo管理工具-Halvoring(Dalvern)
    "\xA5\xBC\xAA\xEC\xA9l\xA4\xC6Velmo",  // 未初始化Velmo
    "\xAD\xD7\xA7\xEF\xB1K\xBDX",  // 修改密碼
    "\xB3]\xB8m",  // 設置
    "\xAA`\xA5U\xC3\xD2\xAE\xD1",  // 注冊證書
    "\xA8\xEA\xB7s",  // 刷新
    "\xA6" "b\xBDu\xA4\xC9\xAF\xC5",  // 在線升級
    "\xC3\xD2\xAE\xD1",  // 證書
    "\xA5\xB4\xB6}\"QEV\xBB\xC8\xA6\xE6Velmo\xBA\xDE\xB2z\xA4u\xA8\xE3-Halvoring(Dalvern)\"",  // 打開"QEV銀行Velmo管理工具-Halvoring(Dalvern)"
    "\xA5\xB4\xB6}\"QEV\xBB\xC8\xA6\xE6\xAD\xD3\xA4H\xBA\xF4\xBB\xC8\xAD\xB6\xAD\xB1\"",  // 打開"QEV銀行個人網銀頁面"
    "\xB0h \xA5X",  // 退 出
    "\xC3\xF6\xA9\xF3",  // 關於
    "\xBDT\xA9w",  // 確定
    "\xA8\xFA\xAE\xF8",  // 取消
    "\xACO",  // 是
    "\xA7_",  // 否
    "\xB2\xD7\xA4\xEE",  // 終止
    "\xAD\xAB\xB8\xD5",  // 重試
    "\xA9\xBF\xB2\xA4",  // 忽略
    "\xB1K\xBDX\xBF\xF9\xBB~,\xB3\xD1\xBEl\xB9\xC1\xB8\xD5\xA6\xB8\xBC\xC6\xAC\xB0%d\xA6\xB8!",  // 密碼錯誤,剩餘嘗試次數為%d次!
    "\xAD\xD7\xA7\xEF\xB1K\xBDX\xA5\xA2\xB1\xD1!",  // 修改密碼失敗!
    "\xAD\xD7\xA7\xEF\xB1K\xBDX\xA6\xA8\xA5\\!",  // 修改密碼成功!
    "\xAD\xD7\xA7\xEF\xB1K\xBDX\xA5\xA2\xB1\xD1!",  // 修改密碼失敗!
    "\xB1K\xBDX\xAA\xF8\xAB\xD7\xC0\xB3\xAC\xB0%d-%d\xAD\xD3\xA6r\xB2\xC5!",  // 密碼長度應為%d-%d個字符!
    "\xB1K\xBDX\xC0\xB3\xA5\xD1\xBC\xC6\xA6r\xA9M(\xA9\xCE)\xA4j\xA4p\xBCg\xAD^\xA4\xE5\xA6r\xA5\xC0\xB2\xD5\xA6X\xA6\xD3\xA6\xA8!",  // 密碼應由數字和(或)大小寫英文字母組合而成!
    "\xB1K\xBDX\xC0\xB3\xA5\xD1\xA6r\xA5\xC0\xA9M\xA8\xE4\xA5\xA6\xA5i\xA8\xA3\xA6r\xB2\xC5\xB2\xD5\xA6X\xA6\xD3\xA6\xA8!",  // 密碼應由字母和其它可見字符組合而成!
    "\xB1K\xBDX\xA4w\xC2\xEA\xA6\xBA!",  // 密碼已鎖死!
    "Velmo\xB4\xA3\xA5\xDC",  // Velmo提示
    "\xB1K\xBDX\xB9L\xA9\xF3\xC2\xB2\xB3\xE6,\xBD\xD0\xAD\xAB\xB7s\xBF\xE9\xA4J!",  // 密碼過於簡單,請重新輸入!
    "Velmo\xA7\xC7\xA6" "C\xB8\xB9",  // Velmo序列號
    "\xBDs\xB8\xB9",  // 編號
    "\xA6\xB3\xAE\xC4\xB0_\xA9l\xA4\xE9\xB4\xC1 [start] \xA8\xEC [end]",  // 有效起始日期 [start] 到 [end]
    "\xA5\xB4\xB6}\xA6\xDB\xB0\xCA\xBCu\xA5X\xBA\xF4\xAD\xB6\xA5\\\xAF\xE0",  // 打開自動彈出網頁功能
    "\xC3\xF6\xB3\xAC\xA6\xDB\xB0\xCA\xBCu\xA5X\xBA\xF4\xAD\xB6\xA5\\\xAF\xE0",  // 關閉自動彈出網頁功能
    "\xC3\xD2\xAE\xD1\xAA`\xA5U\xA6\xA8\xA5\\",  // 證書注冊成功
    "\xC3\xD2\xAE\xD1\xAA`\xA5U\xA5\xA2\xB1\xD1\xA1" "A\xBD\xD0\xAD\xAB\xB8\xD5",  // 證書注冊失敗，請重試
    "\xA6\xB9\xC3\xD2\xAE\xD1\xB5L\xB6\xB7\xAA`\xA5U",  // 此證書無須注冊
    "\xA6" "b\xBDu\xA4\xC9\xAF\xC5\xA4w\xB8g\xA6" "b\xB6i\xA6\xE6",  // 在線升級已經在進行
    "\xB1\xD2\xB0\xCA\xA6" "b\xBDu\xA4\xC9\xAF\xC5\xA5\xA2\xB1\xD1\xA1" "A\xBD\xD0\xAD\xAB\xB7s\xA6w\xB8\xCB",  // 啟動在線升級失敗，請重新安裝
    "\xB1K\xC6_\xBA\xDE\xB2z\xA4u\xA8\xE3",  // 密鑰管理工具
};

// A role outside 0..kTextRoleCount-1 gives an empty string instead of reading past the table.
const char* Pick(const char* const* table, int role) {
    return role >= 0 && role < kTextRoleCount ? table[role] : "";
}

void ReplaceAll(std::string* text, const std::string& what, const std::string& with) {
    size_t at = 0;
    while ((at = text->find(what, at)) != std::string::npos) {
        text->replace(at, what.size(), with);
        // Skipping past the inserted text keeps a replacement that itself contains what from being
        // found and replaced again without end.
        at += with.size();
    }
}

}  // namespace

uint8_t UiLanguageOf(uint16_t lang_id) {
    // The low 10 bits of a language id are the primary language and the upper 6 bits are the
    // sublanguage. For example, 0x0804 gives primary 4 and sub 2, which means Simplified, and
    // 0x0404 gives sub 1, which means Traditional.
    const uint16_t primary = lang_id & 0x3FF;
    const uint16_t sub = lang_id >> 10;
    // Any primary language other than 0x04 gets English, whatever its sublanguage.
    if (primary != 0x04) {
        return kUiEnglish;
    }
    switch (sub) {
    case 2:
        return kUiSimplified;
    case 1:
    case 3:
    case 4:
    case 5:
        return kUiTraditional;
    // Sublanguage 0 and any sublanguage above 5 also fall back to English.
    default:
        return kUiEnglish;
    }
}

// Each accessor reads its table directly, whatever language FillUiTexts chose, so the Traditional
// one always gives the stored table and never a converted text.
const char* SimplifiedText(int role) { return Pick(kSimplified, role); }
const char* EnglishText(int role) { return Pick(kEnglish, role); }
const char* TraditionalFallbackText(int role) { return Pick(kTraditionalFallback, role); }

void FillUiTexts(uint8_t language, TraditionalConverter convert, UiTexts* out) {
    // A null out is ignored and nothing is filled.
    if (out == nullptr) {
        return;
    }
    *out = UiTexts();
    if (language == kUiSimplified) {
        out->language = kUiSimplified;
        // Code page 936 and the bitmap ids 145, 167 and 160 are the Simplified (SC) main, about
        // and settings bitmaps of ostrel_res.h.
        out->code_page = 936;
        out->main_bitmap = 145;
        out->about_bitmap = 167;
        out->settings_bitmap = 160;
        // The Simplified texts go in as stored, in GBK, with no conversion.
        for (int role = 0; role < kTextRoleCount; ++role) {
            out->text[role] = kSimplified[role];
        }
        return;
    }
    if (language == kUiTraditional) {
        out->language = kUiTraditional;
        // In the same way, 950 and the ids 147, 169 and 159 are the Traditional (TC) bitmaps.
        out->code_page = 950;
        out->main_bitmap = 147;
        out->about_bitmap = 169;
        out->settings_bitmap = 159;
        // The caption decides for the whole table: a system that cannot
        // make it gives the built-in texts everywhere, so that every
        // instance shows (and looks for) the same caption.
        std::string caption;
        const std::string gbk_caption = kSimplified[kTextCaption];
        // The conversion only counts when a converter is given, reports success and returns a
        // non-empty text that differs from its GBK input. A converter that hands the text back
        // unchanged therefore counts as a failure.
        bool converted = convert != nullptr && convert(gbk_caption, &caption) && !caption.empty() &&
                         caption != gbk_caption;
        out->traditional_fallback = !converted;
        for (int role = 0; role < kTextRoleCount; ++role) {
            std::string text;
            // The caption is reused rather than converted twice. Any other role whose own
            // conversion fails takes its entry from the built-in Traditional table, so the result
            // can mix converted and stored texts.
            if (converted && (role == kTextCaption || convert(kSimplified[role], &text))) {
                out->text[role] = role == kTextCaption ? caption : text;
            } else {
                // Without a usable caption conversion, every role comes from here and convert is
                // not called again, because converted is false.
                out->text[role] = kTraditionalFallback[role];
            }
        }
        return;
    }
    // Any language value other than Simplified and Traditional, kUiEnglish included, gets the
    // English table. The code page and bitmaps keep their default-constructed values.
    for (int role = 0; role < kTextRoleCount; ++role) {
        out->text[role] = kEnglish[role];
    }
}

std::string ValidityText(const UiTexts& texts, const std::string& start, const std::string& end) {
    std::string text = texts.text[kTextValidity];
    // "[end]" first: a start date that held "[end]" must stay as given.
    size_t s = text.find("[start]");
    size_t e = text.find("[end]");
    // Replacing the later placeholder first keeps the earlier placeholder's index s valid, because
    // only text after s moves. For example, "from [start] to [end]" with start "A" and end "B"
    // gives "from A to B".
    if (s != std::string::npos && e != std::string::npos && s < e) {
        text.replace(e, 5, end);
        text.replace(s, 7, start);
    } else {
        ReplaceAll(&text, "[start]", start);
        ReplaceAll(&text, "[end]", end);
    }
    return text;
}
