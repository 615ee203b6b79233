#include "tools/launcher/launcher_texts.h"

#include "tools/common/bank_page.h"
#include "tools/common/code_page_text.h"
#include "tools/dlgbase/skin.h"
#include "tools/launcher/launcher_system.h"

namespace {

LauncherTexts g_texts;

}  // namespace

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
    return DecodeCodePageText(g_texts.text[role], g_texts.code_page);
}
