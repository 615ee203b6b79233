/*
 * Keeps the process's one text table and its Windows side. LoadUiTexts fills it through
 * FillUiTexts with the system's Traditional converter, then hands the skin its message caption and
 * button texts, read back through UiText. UiText and UiValidityText decode the table's bytes to
 * UTF-16 with the code page the fill recorded. Until LoadUiTexts runs, every text is empty.
 */
#include "tools/ostrel/ui_texts.h"

#include "tools/common/code_page_text.h"
#include "tools/dlgbase/skin.h"

namespace {

UiTexts g_texts;

}  // namespace

uint8_t GetUiLanguage() { return UiLanguageOf(GetSystemDefaultLangID()); }

bool ToTraditionalChinese(const std::string& gbk, std::string* cp950) {
    if (cp950 == nullptr) {
        return false;
    }
    cp950->clear();
    if (gbk.empty()) {
        return true;
    }
    const LCID prc = MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT);
    // With no output buffer the call returns the size the mapping needs; the second call fills a
    // string of that size.
    int n = LCMapStringA(prc, LCMAP_TRADITIONAL_CHINESE, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0);
    if (n <= 0) {
        return false;
    }
    std::string mapped(static_cast<size_t>(n), '\0');
    n = LCMapStringA(prc, LCMAP_TRADITIONAL_CHINESE, gbk.data(), static_cast<int>(gbk.size()), &mapped[0], n);
    if (n <= 0) {
        return false;
    }
    // Keeps only the bytes the second call reported writing.
    mapped.resize(static_cast<size_t>(n));
    // A character without a form in code page 950 (a Simplified one the
    // mapping left alone) fails the conversion rather than becoming '?'.
    return GbkTo950(mapped, cp950);
}

uint8_t LoadUiTexts(uint8_t language) {
    // Zero, the default, and any other value outside 1 to 3 take the system's language.
    if (language < kUiSimplified || language > kUiTraditional) {
        language = GetUiLanguage();
    }
    FillUiTexts(language, &ToTraditionalChinese, &g_texts);
    SkinTexts skin;
    skin.language = g_texts.language;
    // These run after FillUiTexts because UiText reads g_texts.
    skin.caption = UiText(kTextMessageCaption);
    skin.ok = UiText(kTextOk);
    skin.cancel = UiText(kTextCancel);
    skin.yes = UiText(kTextYes);
    skin.no = UiText(kTextNo);
    skin.abort = UiText(kTextAbort);
    skin.retry = UiText(kTextRetry);
    skin.ignore = UiText(kTextIgnore);
    SetSkinTexts(skin);
    return g_texts.language;
}

const UiTexts& CurrentUiTexts() { return g_texts; }

std::wstring UiText(int role) {
    // A role outside the table gives an empty text.
    if (role < 0 || role >= kTextRoleCount) {
        return std::wstring();
    }
    return DecodeCodePageText(g_texts.text[role], g_texts.code_page);
}

std::wstring UiValidityText(const std::string& start, const std::string& end) {
    return DecodeCodePageText(ValidityText(g_texts, start, end), g_texts.code_page);
}
