// The texts of the XC token API's PIN path: the language of its dialogs
// and its messages in the three languages of the dialog library (UTF-16).
// Pure code; the PIN path (legacy/xc/xc_pin_path.h) shows them through
// the dialog library's message box.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Language index of the PIN path; the dialog library is given index + 1.
enum : uint32_t {
    kXcLangSimplifiedChinese = 0,
    kXcLangEnglish = 1,
    kXcLangTraditionalChinese = 2,
};

enum XcUiMessage : uint32_t {
    kXcMsgWrongPin = 0,
    kXcMsgTriesLeft,        // holds "%d": XcFormatTriesLeft
    kXcMsgPinLocked,
    kXcMsgPinLength,
    kXcMsgPinCharacters,
    kXcMsgCancelConfirm,
    kXcMsgCount,
};

// The language index of a Windows language id (GetSystemDefaultLangID):
// 0 for 2052 (Chinese, PRC), 2 for any other id whose primary language is
// Chinese (0x04), 1 for everything else.
uint32_t XcUiLanguageIndex(uint16_t langId);

// The text of a message in a language index (an index above 2 counts as
// English); an empty text for an unknown message. Static, zero-terminated.
const char16_t* XcMessageText(uint32_t message, uint32_t language);

// The tries-left message with its "%d" replaced by the decimal tries into
// out (capacity characters with the terminating zero). The text's length,
// or 0 (out empty when capacity allows) when it does not fit.
size_t XcFormatTriesLeft(uint32_t language, uint32_t tries, char16_t* out, size_t capacity);
