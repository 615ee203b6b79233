/*
 * Fills the about box from the current UI texts and the registry: the caption, the maker line and
 * the installed version, read from the uninstall key by GetInstalledVersion. Its icon control is
 * painted on white.
 */
#include "tools/ostrel/about_dialog.h"

#include <string>

#include "tools/common/registry_value.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

std::string GetInstalledVersion(const char* default_text) {
    RegistryQuery query = {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\UnInstall\\QEVeBank_V4",
                           "DisplayVersion", 0};
    // A text of up to 259 bytes is read; a longer one gives the default.
    uint8_t value[MAX_PATH] = {};
    uint32_t length = sizeof(value);
    // A failed read (the key or value absent, or a value longer than the buffer) gives the
    // default, or an empty text when the default is null.
    if (ReadRegistryValue(&query, value, &length) != 0) {
        return default_text != nullptr ? default_text : "";
    }
    // The reader ends what it copies with a zero inside the buffer; an
    // empty value is shown as it is.
    std::string version(reinterpret_cast<const char*>(value));
    for (char& c : version) {
        if (c == ',') {
            c = '.';
        }
    }
    return version;
}

CAboutDialog::CAboutDialog(HWND parent) : CSkinDialog(IDD_OSTREL_ABOUT, parent) {
    SetCloseBlocked(false);
    SetEscAllowed(true);
}

BOOL CAboutDialog::OnInitDialog() {
    const UiTexts& texts = CurrentUiTexts();
    const std::wstring caption = UiText(kTextCaption);
    SetCaptionText(caption);
    // The caption text goes to the skin before the base class's own initialisation runs.
    CSkinDialog::OnInitDialog();
    SetBackgroundBitmap(texts.about_bitmap);
    SetLanguage(texts.language);
    SetWindowTextW(Handle(), caption.c_str());
    SetDlgItemTextW(Handle(), IDC_OSTREL_ABOUT_CAPTION, caption.c_str());
    SetDlgItemTextW(Handle(), IDC_OSTREL_ABOUT_MAKER, UiText(kTextMaker).c_str());
    std::string version = GetInstalledVersion("5.5.0.1");
    SetDlgItemTextA(Handle(), IDC_OSTREL_ABOUT_VERSION, version.c_str());
    // LR_SHARED: the system owns the icon, so it is never destroyed here.
    HICON icon = static_cast<HICON>(
        LoadImageW(DlgResourceModule(), MAKEINTRESOURCEW(IDI_OSTREL), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR | LR_SHARED));
    if (icon != nullptr) {
        SendDlgItemMessageW(Handle(), IDC_OSTREL_ABOUT_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    }
    return TRUE;
}

bool CAboutDialog::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    // Only the icon control gets a white background; every other message goes to the skin dialog.
    if (msg == WM_CTLCOLORSTATIC && GetDlgCtrlID(reinterpret_cast<HWND>(lp)) == IDC_OSTREL_ABOUT_ICON) {
        SetBkColor(reinterpret_cast<HDC>(wp), RGB(255, 255, 255));
        *result = reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
        return true;
    }
    return CSkinDialog::OnMessage(msg, wp, lp, result);
}
