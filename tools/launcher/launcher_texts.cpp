/*
 * Builds the launcher's table of texts for one language from three fixed byte tables, one per
 * language. LauncherLanguageOf maps a system language id to a language, LauncherTableText picks a
 * role's built-in bytes, and FillLauncherTexts assembles every role into a LauncherTexts. While
 * assembling, it adds the web host and tail to tip 3 for Chinese and passes each Traditional text
 * through the caller's converter. The result carries the code page its bytes are in, so a reader
 * can decode every entry the same way.
 */
#include "tools/launcher/launcher_texts.h"

namespace {

// Tip 3 is the stem, the host and the tail; the stem stands in the table.
const char kSimplifiedTail[] = ")\xCF\xC2\xD4\xD8";  // )下载
// Appended after the host to Traditional tip 3 before conversion, so these GBK bytes go through
// the converter with the rest of the text.
const char kTraditionalTail[] = ")\xCF\xC2\xDD""d";  // )下載

// Each of the three tables has kLauncherTextCount entries indexed by LauncherTextRole, so a role
// in range always finds a non-null text in any table.
const char* const kEnglish[kLauncherTextCount] = {
    "Downloading QEVebank Key Manager Tool, please wait a minute...",
    "Checking for any available QEVebank Key Manager Tool...",
    "Start downloading QEVebank Key Manager Tool...",
    "Failed to download files, please check the network connection",
    "Installing QEVebank Key Manager Tool, please wait a minute...",
    "Failed to install QEVebank Key Manager Tool, please try again",
    "Install QEVebank Key Manager Tool successfully",
    "No any available new QEVebank Key Manager Tool",
    "You have installed the manager version",
};

// GBK (code page 936).
const char* const kSimplified[kLauncherTextCount] = {
    // 正在下载Velmo管理工具软件包...
    "\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xC8\xED\xBC\xFE\xB0\xFC...",
    // 正在获取Velmo管理工具软件包信息，请稍候...
    "\xD5\xFD\xD4\xDA\xBB\xF1\xC8\xA1Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xC8\xED\xBC\xFE\xB0\xFC\xD0\xC5\xCF\xA2"
    "\xA3\xAC\xC7\xEB\xC9\xD4\xBA\xF2...",
    // 开始下载Velmo管理工具...
    "\xBF\xAA\xCA\xBC\xCF\xC2\xD4\xD8Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF...",
    // four spaces, 下载失败，请检查网络连接，或登录我行官方网站(
    "    \xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xBC\xEC\xB2\xE9\xCD\xF8\xC2\xE7\xC1\xAC\xBD\xD3"
    "\xA3\xAC\xBB\xF2\xB5\xC7\xC2\xBC\xCE\xD2\xD0\xD0\xB9\xD9\xB7\xBD\xCD\xF8\xD5\xBE(",
    // 正在安装Velmo管理工具，请稍候...
    "\xD5\xFD\xD4\xDA\xB0\xB2\xD7\xB0Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xA3\xAC\xC7\xEB\xC9\xD4\xBA\xF2...",
    // 安装Velmo管理工具失败，请重试
    "\xB0\xB2\xD7\xB0Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD6\xD8\xCA\xD4",
    // 安装Velmo管理工具成功
    "\xB0\xB2\xD7\xB0Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xB3\xC9\xB9\xA6",
    // 没有新版Velmo管理工具，程序将退出
    "\xC3\xBB\xD3\xD0\xD0\xC2\xB0\xE6Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF"
    "\xA3\xAC\xB3\xCC\xD0\xF2\xBD\xAB\xCD\xCB\xB3\xF6",
    // 当前系统已经安装了Velmo管理工具管理员版本
    "\xB5\xB1\xC7\xB0\xCF\xB5\xCD\xB3\xD2\xD1\xBE\xAD\xB0\xB2\xD7\xB0\xC1\xCBVelmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF"
    "\xB9\xDC\xC0\xED\xD4\xB1\xB0\xE6\xB1\xBE",
};

// The Traditional forms as GBK bytes of Traditional characters. Tips 1, 2,
// 3, 4, 7 and 8 start with four spaces; the caption, tips 5 and 6 do not.
const char* const kTraditional[kLauncherTextCount] = {
    // 正在下載Velmo管理工具軟件包...
    "\xD5\xFD\xD4\xDA\xCF\xC2\xDD""dVelmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xDC\x9B\xBC\xFE\xB0\xFC...",
    // 正在獲取Velmo管理工具軟件包信息，請稍候...
    "    \xD5\xFD\xD4\xDA\xAB@\xC8\xA1Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xDC\x9B\xBC\xFE\xB0\xFC\xD0\xC5\xCF\xA2"
    "\xA3\xAC\xD5\x88\xC9\xD4\xBA\xF2...",
    // 開始下載Velmo管理工具...
    "    \xE9_\xCA\xBC\xCF\xC2\xDD""dVelmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF...",
    // 下載失敗，請檢查網絡連接，或登錄我行官方網站(
    "    \xCF\xC2\xDD""d\xCA\xA7\x94\xA1\xA3\xAC\xD5\x88\x99z\xB2\xE9\xBEW\xBDj\xDF""B\xBD\xD3\xA3\xAC\xBB\xF2"
    "\xB5\xC7\xE4\x9B\xCE\xD2\xD0\xD0\xB9\xD9\xB7\xBD\xBEW\xD5\xBE(",
    // 正在安裝Velmo管理工具，請稍候...
    "    \xD5\xFD\xD4\xDA\xB0\xB2\xD1""bVelmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xA3\xAC\xD5\x88\xC9\xD4\xBA\xF2...",
    // 安裝Velmo管理工具失敗，請重試
    "\xB0\xB2\xD1""bVelmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xCA\xA7\x94\xA1\xA3\xAC\xD5\x88\xD6\xD8\xD4\x87",
    // 安裝Velmo管理工具成功
    "\xB0\xB2\xD1""bVelmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF\xB3\xC9\xB9\xA6",
    // 沒有新版Velmo管理工具，程序將退出
    "    \x9B]\xD3\xD0\xD0\xC2\xB0\xE6Velmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF"
    "\xA3\xAC\xB3\xCC\xD0\xF2\x8C\xA2\xCD\xCB\xB3\xF6",
    // 當前系統已經安裝了Velmo管理工具管理員版本
    "    \xAE\x94\xC7\xB0\xCF\xB5\xBDy\xD2\xD1\xBD\x9B\xB0\xB2\xD1""b\xC1\xCBVelmo\xB9\xDC\xC0\xED\xB9\xA4\xBE\xDF"
    "\xB9\xDC\xC0\xED\x86T\xB0\xE6\xB1\xBE",
};

}  // namespace

uint8_t LauncherLanguageOf(uint16_t langId) {
    // The low 10 bits of a language id are the primary language and the high 6 bits the
    // sublanguage: 0x0804 gives primary 0x04, sub 2 (Simplified); 0x0404 gives sub 1 and 0x0C04
    // sub 3 (both Traditional).
    const unsigned primary = langId & 0x3FF, sub = langId >> 10;
    if (primary != 0x04) {
        return kLauncherEnglish;
    }
    if (sub == 2) {
        return kLauncherSimplified;
    }
    if (sub == 1 || (sub >= 3 && sub <= 5)) {
        return kLauncherTraditional;
    }
    // Chinese with a sublanguage outside 1 to 5 falls back to English, like any other language.
    return kLauncherEnglish;
}

const char* LauncherTableText(uint8_t language, int role) {
    // Guards the array index; callers in this file only pass roles from 0 to kLauncherTextCount -
    // 1.
    if (role < 0 || role >= kLauncherTextCount) {
        return nullptr;
    }
    switch (language) {
    case kLauncherSimplified:
        return kSimplified[role];
    case kLauncherTraditional:
        return kTraditional[role];
    // Any language value other than 1 or 3 reads the English table, matching FillLauncherTexts'
    // normalisation.
    default:
        return kEnglish[role];
    }
}

void FillLauncherTexts(uint8_t language, const std::string& host, Gbk950Converter convert, LauncherTexts* out) {
    if (out == nullptr) {
        return;
    }
    *out = LauncherTexts();
    if (language != kLauncherSimplified && language != kLauncherTraditional) {
        language = kLauncherEnglish;
    }
    out->language = language;
    // Traditional is 950 because its texts are converted below; the table bytes themselves are
    // GBK, and English is plain ASCII under 1252.
    out->code_page = language == kLauncherSimplified ? 936 : language == kLauncherTraditional ? 950 : 1252;
    for (int role = 0; role < kLauncherTextCount; ++role) {
        std::string text = LauncherTableText(language, role);
        // Only the Chinese tip 3 gets the host and tail; the English text of that role is used
        // exactly as in the table.
        if (role == kTipDownloadFailed && language != kLauncherEnglish) {
            text += host;
            text += language == kLauncherSimplified ? kSimplifiedTail : kTraditionalTail;
        }
        if (language == kLauncherTraditional) {
            std::string converted;
            // A null converter or a refused conversion leaves this role empty, so with no
            // converter every Traditional text is empty.
            if (convert == nullptr || !convert(text, &converted)) {
                converted.clear();
            }
            text = converted;
        }
        out->text[role] = text;
    }
}
