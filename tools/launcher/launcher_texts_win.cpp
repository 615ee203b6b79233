#include "tools/launcher/launcher_texts.h"

#include <vector>

#include "tools/common/bank_page.h"
#include "tools/dlgbase/skin.h"
#include "tools/launcher/launcher_system.h"

namespace {

LauncherTexts g_texts;

std::wstring Decode(const std::string& text, unsigned codePage) {
    if (text.empty()) {
        return std::wstring();
    }
    int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) {
        return std::wstring(text.begin(), text.end());
    }
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

}  // namespace

bool GbkTo950(const std::string& gbk, std::string* cp950) {
    if (cp950 == nullptr) {
        return false;
    }
    cp950->clear();
    if (gbk.empty()) {
        return true;
    }
    const int size = static_cast<int>(gbk.size());
    int wide = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), size, nullptr, 0);
    if (wide <= 0) {
        return false;
    }
    std::vector<wchar_t> utf16(static_cast<size_t>(wide));
    MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), size, utf16.data(), wide);
    BOOL defaulted = FALSE;
    int bytes = WideCharToMultiByte(950, 0, utf16.data(), wide, nullptr, 0, nullptr, &defaulted);
    if (bytes <= 0 || defaulted) {
        return false;
    }
    cp950->resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(950, 0, utf16.data(), wide, &(*cp950)[0], bytes, nullptr, nullptr);
    return true;
}

uint8_t InitLauncherTexts(uint8_t language) {
    if (language < kLauncherSimplified || language > kLauncherTraditional) {
        language = LauncherLanguageOf(GetSystemDefaultLangID());
    }
    // Tip 3 names the host the description comes from; a setting that is
    // not a plain host is refused by the fetch, and the tip then names the
    // placeholder rather than the refused text.
    bool plain = false;
    std::string host = UpdateHost(&plain);
    if (!plain || host.empty()) {
        host = kDefaultBankWebHost;
    }
    FillLauncherTexts(language, host, &GbkTo950, &g_texts);
    SkinTexts skin;
    skin.language = g_texts.language;
    skin.caption = LauncherText(kLauncherCaption);
    SetSkinTexts(skin);
    return g_texts.language;
}

const LauncherTexts& CurrentLauncherTexts() { return g_texts; }

std::wstring LauncherText(int role) {
    if (role < 0 || role >= kLauncherTextCount) {
        return std::wstring();
    }
    return Decode(g_texts.text[role], g_texts.code_page);
}
