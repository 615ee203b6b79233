// The dialogs' three-language text table. Pure code: texts are UTF-16
// (char16_t, the same units as the Windows WCHAR).
#pragma once

#include <stdint.h>

// The text of id in language (1 Simplified Chinese, 2 English, 3 Traditional
// Chinese). Another language gives the empty text; an id outside 0..20 and
// 31..39 gives null.
const char16_t* GetUiText(uint8_t language, uint32_t id);

// The slot size (characters, terminator included) of id, 0 for an unknown
// id. Every text fits its slot.
uint32_t GetUiTextSlot(uint32_t id);

// The language a dialog uses: 1 and 3 stay, anything else is 2 (English).
inline uint8_t NormaliseUiLanguage(uint8_t language) {
    return (language == 1 || language == 3) ? language : 2;
}
