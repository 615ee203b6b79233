// The registrar's language index for system language ids, as a table.
#include <gtest/gtest.h>

#include "tools/seltra/ui_language.h"

namespace {

TEST(SeltraLanguage, IndexOfLanguageIds) {
    const struct {
        uint16_t lang_id;
        uint8_t index;
    } rows[] = {
        {0x0804, kRegistrarSimplified},   // Chinese, PRC
        {0x0404, kRegistrarTraditional},  // Chinese, Taiwan
        {0x0C04, kRegistrarTraditional},  // Chinese, Hong Kong
        {0x1004, kRegistrarTraditional},  // Chinese, Singapore: in the 0x0C00-0x17FF range
        {0x1404, kRegistrarTraditional},  // Chinese, Macau
        {0x0004, kRegistrarEnglish},      // Chinese, neutral
        {0x7C04, kRegistrarEnglish},      // Chinese, past the range
        {0x0409, kRegistrarEnglish},      // English, US
        {0x0C09, kRegistrarEnglish},      // English, Australia: in the range, not Chinese
        {0x0411, kRegistrarEnglish},      // Japanese
        {0x0000, kRegistrarEnglish},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RegistrarLanguageIndex(row.lang_id), row.index) << std::hex << row.lang_id;
    }
}

}  // namespace
