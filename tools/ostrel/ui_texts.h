// The texts the token manager shows, in its three languages, and the
// choice of language. One table, filled once at start for the system's
// language: the Simplified Chinese texts are kept as GBK bytes (code page
// 936), the English ones as ASCII, and the Traditional Chinese ones are
// made at start from the Simplified (LCMapStringA to Traditional, then
// 936 -> UTF-16 -> 950). Where the system's mapping leaves the caption as
// it was (Wine does), a built-in table of the same texts already in code
// page 950 is taken instead.
//
// The caption is what a second start looks for to find the running
// window, so both compute it by this one code.
#pragma once

#include <stdint.h>

#include <string>

enum UiLanguage : uint8_t { kUiSimplified = 1, kUiEnglish = 2, kUiTraditional = 3 };

enum UiTextRole : int {
    kTextCaption,         // window title, tray tip, what a second start finds
    kTextUnrecognized,    // a key that is not initialised
    kTextChangePin,       // button 1002
    kTextSetting,         // button 1031
    kTextRegCert,         // button 1032
    kTextRefresh,         // button 1004
    kTextOnlineUpdate,    // button 1006
    kTextCertificate,     // label 1000 and the certificate items
    kTextTrayOpen,        // tray item 32771: "Open" + the caption in double quotes
    kTextTrayOpenPage,    // tray item 32773: "Open" + the bank page's name in double quotes
    kTextTrayExit,        // tray item 32772
    kTextAbout,           // about item 32774
    kTextOk,
    kTextCancel,
    kTextYes,
    kTextNo,
    kTextAbort,
    kTextRetry,
    kTextIgnore,
    kTextPinError,        // "%d" tries left
    kTextChangeFailedV1,
    kTextChangeSucceeded,
    kTextChangeFailed,    // V2.0 and II
    kTextPinLength,       // "%d-%d"
    kTextPinRuleV1V2,
    kTextPinRuleII,
    kTextPinLocked,
    kTextMessageCaption,  // "Key Tips"
    kTextWeakPin,
    kTextKeySn,           // the key item's serial label
    kTextNumber,          // the certificate name label
    kTextValidity,        // "[start]" and "[end]" replaced by the dates
    kTextPopupOn,         // settings radio 1033
    kTextPopupOff,        // settings radio 1034
    kTextRegistered,
    kTextRegisterFailed,
    kTextNoNeedRegister,  // SM2 certificates
    kTextUpdateRunning,
    kTextUpdateFailed,
    kTextMaker,           // the about box's maker line
    kTextRoleCount
};

// The language for a system language id: Chinese (PRC) 1; Chinese
// Taiwan, Hong Kong, Singapore and Macau 3; everything else 2.
uint8_t UiLanguageOf(uint16_t lang_id);

// One role's text as the built-in tables hold it: GBK bytes, ASCII, or the
// Traditional fallback's code page 950 bytes.
const char* SimplifiedText(int role);
const char* EnglishText(int role);
const char* TraditionalFallbackText(int role);

// Makes the Traditional form (code page 950) of a GBK text; false when it
// cannot. The program's converter is the system's; tests pass their own.
using TraditionalConverter = bool (*)(const std::string& gbk, std::string* cp950);

struct UiTexts {
    uint8_t language = kUiEnglish;
    unsigned code_page = 1252;  // of the texts: 936, 950 or 1252 (ASCII)
    bool traditional_fallback = false;  // the built-in 950 table was taken
    unsigned main_bitmap = 146;
    unsigned about_bitmap = 168;
    unsigned settings_bitmap = 161;
    std::string text[kTextRoleCount];
};

// Fills the table for a language (1 Simplified, 3 Traditional, anything
// else English). For Traditional every text goes through convert; when the
// converter fails on the caption or gives it back unchanged, the fallback
// table is taken for every text.
void FillUiTexts(uint8_t language, TraditionalConverter convert, UiTexts* out);

// The validity line: the table's text with "[start]" and "[end]" replaced.
std::string ValidityText(const UiTexts& texts, const std::string& start, const std::string& end);

#ifdef _WIN32
#include <windows.h>

// GetSystemDefaultLangID through UiLanguageOf.
uint8_t GetUiLanguage();

// LCMapStringA(2052, LCMAP_TRADITIONAL_CHINESE), then 936 -> UTF-16 -> 950.
bool ToTraditionalChinese(const std::string& gbk, std::string* cp950);

// Fills the process's table for the system language (or for `language`
// when it is 1 to 3) and hands the skins their texts; returns the
// language.
uint8_t LoadUiTexts(uint8_t language = 0);
const UiTexts& CurrentUiTexts();

// A text of the process's table as UTF-16 (decoded with the table's code
// page), for the windows.
std::wstring UiText(int role);
std::wstring UiValidityText(const std::string& start, const std::string& end);
#endif
