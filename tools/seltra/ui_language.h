// The registrar's language index, taken once at start from the system's
// default language id: 0 Simplified Chinese, 1 English, 2 Traditional
// Chinese.
//
// Pure code.
#ifndef TOOLS_SELTRA_UI_LANGUAGE_H
#define TOOLS_SELTRA_UI_LANGUAGE_H

#include <stdint.h>

enum : uint8_t { kRegistrarSimplified = 0, kRegistrarEnglish = 1, kRegistrarTraditional = 2 };

// A primary language other than Chinese: English. Chinese with sublanguage
// 2 (PRC): Simplified. Sublanguage 1 (Taiwan), or a language id from
// 0x0C00 to 0x17FF (Hong Kong, Singapore, Macau): Traditional. Any other
// Chinese: English.
uint8_t RegistrarLanguageIndex(uint16_t lang_id);

#endif
