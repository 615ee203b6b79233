// The settings dialog, the update launcher and the bank's page in the
// browser.
#include "tools/ostrel/main_dialog.h"

#include <shellapi.h>
#include <shlobj.h>

#include <string>

#include "tools/common/bank_page.h"
#include "tools/common/settings_file.h"
#include "tools/ostrel/ostrel_app.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

namespace {

const COLORREF kPopupOffBackground = RGB(0xF8, 0xFA, 0xF8);

// The settings dialog (template 153): whether the certificate registrar
// opens the bank's page when a key with an enterprise certificate comes,
// kept in the bank's settings file. OK writes the choice, Cancel and the
// close box leave the file as it is.
class CSettingsDlg : public CSkinDialog {
public:
    explicit CSettingsDlg(HWND parent) : CSkinDialog(IDD_OSTREL_SETTINGS, parent) {
        SetCloseBlocked(false);
        SetEscAllowed(true);
    }

protected:
    BOOL OnInitDialog() override {
        const UiTexts& texts = CurrentUiTexts();
        const std::wstring caption = UiText(kTextCaption);
        SetCaptionText(caption);
        CSkinDialog::OnInitDialog();
        SetBackgroundBitmap(texts.settings_bitmap);
        SetLanguage(texts.language);
        SetWindowTextW(Handle(), caption.c_str());
        SetDlgItemTextW(Handle(), IDC_OSTREL_POPUP_ON, UiText(kTextPopupOn).c_str());
        SetDlgItemTextW(Handle(), IDC_OSTREL_POPUP_OFF, UiText(kTextPopupOff).c_str());
        m_ok.SubclassDlgItem(IDC_OSTREL_SETTINGS_OK, Handle());
        m_ok.SetText(UiText(kTextOk));
        m_cancel.SubclassDlgItem(IDC_OSTREL_SETTINGS_CANCEL, Handle());
        m_cancel.SetText(UiText(kTextCancel));
        CheckRadioButton(Handle(), IDC_OSTREL_POPUP_ON, IDC_OSTREL_POPUP_OFF,
                         ReadOpenFlag() ? IDC_OSTREL_POPUP_ON : IDC_OSTREL_POPUP_OFF);
        return TRUE;
    }

    bool OnCommand(WORD id, WORD code, HWND control) override {
        switch (id) {
        case IDC_OSTREL_SETTINGS_OK:
            // A file that cannot be located is not written.
            WriteOpenFlag(IsDlgButtonChecked(Handle(), IDC_OSTREL_POPUP_ON) == BST_CHECKED ? 1 : 0);
            EndDialog(IDOK);
            return true;
        case IDC_OSTREL_SETTINGS_CANCEL:
            EndDialog(IDCANCEL);
            return true;
        default:
            return CSkinDialog::OnCommand(id, code, control);
        }
    }

    bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override {
        if (msg == WM_CTLCOLORBTN || msg == WM_CTLCOLORSTATIC) {
            const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lp));
            if (id == IDC_OSTREL_POPUP_ON || id == IDC_OSTREL_POPUP_OFF) {
                SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
                *result = reinterpret_cast<LRESULT>(id == IDC_OSTREL_POPUP_ON ? GetStockObject(WHITE_BRUSH)
                                                                               : m_offBrush.Get());
                return true;
            }
        }
        return CSkinDialog::OnMessage(msg, wp, lp, result);
    }

private:
    CGdiObject<HBRUSH> m_offBrush{CreateSolidBrush(kPopupOffBackground)};
    CSkinButton m_ok;
    CSkinButton m_cancel;
};

void ShowMessage(HWND owner, int role, UINT icon) {
    SkinMessageBox(UiText(role).c_str(), UiText(kTextMessageCaption).c_str(), icon, owner);
}

}  // namespace

void CTokenManagerDlg::OnSettings() {
    CSettingsDlg dialog(Handle());
    dialog.DoModal();
    RefreshKeyList();
}

void CTokenManagerDlg::StartOnlineUpdate() {
    // One launcher at a time: one started earlier that still runs is left
    // to finish.
    if (m_update_process.Valid() && WaitForSingleObject(m_update_process.Get(), 1) == WAIT_TIMEOUT) {
        ShowMessage(Handle(), kTextUpdateRunning, MB_ICONINFORMATION);
        return;
    }
    m_update_process.Reset();
    char dir[MAX_PATH + 1];
    if (!GetModuleDir(dir, sizeof(dir))) {
        ShowMessage(Handle(), kTextUpdateFailed, MB_ICONINFORMATION);
        return;
    }
    const std::string launcher = std::string(dir) + "\\Varrow.exe";
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpFile = launcher.c_str();
    info.lpParameters = "/NoAutorun";
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExA(&info)) {
        ShowMessage(Handle(), kTextUpdateFailed, MB_ICONINFORMATION);
        return;
    }
    m_update_process.Reset(info.hProcess);
}

void CTokenManagerDlg::OnOpenPageCommand() { OpenUrlInBrowser(BankPageUrlFromSettings(kPersonalPagePath)); }

void CTokenManagerDlg::OpenUrlInBrowser(const std::string& url) {
    if (url.empty()) {
        return;
    }
    // The address goes to the browser as one quoted argument: a quote or a
    // control character in it would end the argument or start another.
    for (char c : url) {
        if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return;
        }
    }
    char program_files[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathA(nullptr, program_files, CSIDL_PROGRAM_FILES, FALSE)) {
        return;
    }
    const std::string browser = std::string(program_files) + "\\Internet Explorer\\IEXPLORE.EXE";
    const std::string argument = "\"" + url + "\"";
    ShellExecuteA(nullptr, "open", browser.c_str(), argument.c_str(), "", SW_SHOWNORMAL);
}
