// The launcher's texts: a progress caption and eight tips, in the
// system's language. Simplified Chinese is kept as GBK bytes (code page
// 936), English as ASCII; the Traditional Chinese texts are carried as the
// GBK bytes of their Traditional characters (what the system's mapping to
// Traditional gives on Windows; the table is fixed, so it is not asked at
// run time) and converted to code page 950 at start. Every text keeps its
// code page and reaches the window as UTF-16.
#pragma once

#include <stdint.h>

#include <string>

enum LauncherLanguage : uint8_t { kLauncherSimplified = 1, kLauncherEnglish = 2, kLauncherTraditional = 3 };

// What the label shows: the caption at the first progress report, tips 1
// to 8 as the worker asks.
enum LauncherTextRole : int {
    kLauncherCaption = 0,
    kTipChecking = 1,        // looking for a newer package
    kTipDownloading = 2,
    kTipDownloadFailed = 3,  // names the bank's web host
    kTipInstalling = 4,
    kTipInstallFailed = 5,
    kTipInstalled = 6,
    kTipNothingNew = 7,
    kTipManagerEdition = 8,
    kLauncherTextCount
};

// The language for a system language id: Chinese with sublanguage 2 ->
// Simplified; Chinese with sublanguage 1, 3, 4 or 5 -> Traditional;
// anything else English.
uint8_t LauncherLanguageOf(uint16_t langId);

// The built-in bytes of a text (tip 3 without its host): GBK for
// Simplified and Traditional (the latter still to be converted), ASCII for
// English; null for a role out of range.
const char* LauncherTableText(uint8_t language, int role);

// Converts GBK bytes to code page 950; false when a character has no form
// there. The program's converter is the system's.
using Gbk950Converter = bool (*)(const std::string& gbk, std::string* cp950);

struct LauncherTexts {
    uint8_t language = kLauncherEnglish;
    unsigned code_page = 1252;  // of the texts: 936, 950, or 1252 (ASCII)
    std::string text[kLauncherTextCount];  // [0] caption, [1..8] tips
};

// Fills the texts of a language (1 to 3; anything else English). Tip 3
// carries host in the Chinese texts. A Traditional text the converter
// refuses is left empty.
void FillLauncherTexts(uint8_t language, const std::string& host, Gbk950Converter convert, LauncherTexts* out);

#ifdef _WIN32
#include <windows.h>

// The program's converter is GbkTo950 (936 -> UTF-16 -> 950, refusing any
// character that 950 lacks).
#include "tools/common/code_page_text.h"

// Fills the process's texts for the system's language (or `language` when
// it is 1 to 3), with the bank's web host in tip 3, and hands the skins
// their language. Returns the language.
uint8_t InitLauncherTexts(uint8_t language = 0);
const LauncherTexts& CurrentLauncherTexts();
// A text of the process's table as UTF-16 (decoded with its code page);
// empty for a role out of range.
std::wstring LauncherText(int role);
#endif
