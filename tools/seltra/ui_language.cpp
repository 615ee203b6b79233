/*
 * Picks the registrar's language index from a language id's primary language (low 10 bits) and
 * sublanguage (top 6 bits).
 */
#include "tools/seltra/ui_language.h"

uint8_t RegistrarLanguageIndex(uint16_t lang_id) {
    const uint16_t primary = lang_id & 0x3FF;
    const uint16_t sub = lang_id >> 10;
    if (primary != 0x04) {
        return kRegistrarEnglish;
    }
    if (sub == 2) {
        return kRegistrarSimplified;
    }
    // 0x0C04 gives sub 3, inside the range, so Traditional.
    if (sub == 1 || (lang_id >= 0x0C00 && lang_id <= 0x17FF)) {
        return kRegistrarTraditional;
    }
    return kRegistrarEnglish;
}
