#include "tools/ostrel/main_dialog.h"

#include <commctrl.h>

#include "tools/ostrel/ostrel_app.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

namespace {

const CRegisteredMessage& Registered(int which) {
    static const CRegisteredMessage update("DALVERN_UPDATE_RVLT_MAN_V4");
    static const CRegisteredMessage change_pin("nMSG_CHANGEPIN");
    static const CRegisteredMessage device_ii("nMsg_DeviceChange_II");
    static const CRegisteredMessage pin_changed("WM_MESSAGE_DEFAULT_PIN_CHANGED");
    switch (which) {
    case 0:
        return update;
    case 1:
        return change_pin;
    case 2:
        return device_ii;
    default:
        return pin_changed;
    }
}

}  // namespace

UINT CTokenManagerDlg::UpdateMessage() { return Registered(0).Id(); }
UINT CTokenManagerDlg::ChangePinMessage() { return Registered(1).Id(); }
UINT CTokenManagerDlg::DeviceChangeIIMessage() { return Registered(2).Id(); }
UINT CTokenManagerDlg::PinChangedMessage() { return Registered(3).Id(); }

CTokenManagerDlg::CTokenManagerDlg(HWND parent) : CSkinDialog(IDD_OSTREL_MAIN, parent) {
    SetCloseBlocked(false);
    SetHideAtStart(true);
    InitSlotTableII(&m_ii_table, kIIRecordTool, 0);
}

CTokenManagerDlg::~CTokenManagerDlg() { ReleaseSlotTableII(&m_ii_table); }

bool CTokenManagerDlg::PreTranslateMessage(MSG* msg) {
    if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) {
        return true;
    }
    return CSkinDialog::PreTranslateMessage(msg);
}

BOOL CTokenManagerDlg::OnInitDialog() {
    const UiTexts& texts = CurrentUiTexts();
    SetCaptionText(UiText(kTextCaption));
    CSkinDialog::OnInitDialog();
    SetBackgroundBitmap(texts.main_bitmap);
    SetLanguage(texts.language);
    SetWindowTextW(Handle(), UiText(kTextCaption).c_str());
    SetDlgItemTextW(Handle(), IDC_OSTREL_CERT_LABEL, UiText(kTextCertificate).c_str());
    SetDlgItemTextW(Handle(), IDC_OSTREL_CHANGE_PIN, UiText(kTextChangePin).c_str());
    SetDlgItemTextW(Handle(), IDC_OSTREL_SETTINGS, UiText(kTextSetting).c_str());
    SetDlgItemTextW(Handle(), IDC_OSTREL_REG_CERT, UiText(kTextRegCert).c_str());
    SetDlgItemTextW(Handle(), IDC_OSTREL_REFRESH, UiText(kTextRefresh).c_str());
    SetDlgItemTextW(Handle(), IDC_OSTREL_UPDATE, UiText(kTextOnlineUpdate).c_str());
    m_tree_view = GetDlgItem(Handle(), IDC_OSTREL_TREE);
    m_tray.reset(new CTrayIcon(Handle(), WM_OSTREL_TRAY));
    m_tray->Add(1, IDI_OSTREL, UiText(kTextCaption));
    SetCrashTrayIcon(Handle(), 1);
    return TRUE;
}

void CTokenManagerDlg::OnDestroy() {
    CSkinDialog::OnDestroy();
    if (m_tray) {
        m_tray->Delete(1);
        m_tray.reset();
    }
    SetCrashTrayIcon(nullptr, 0);
    ReleaseInstanceMapping();
}

bool CTokenManagerDlg::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    switch (msg) {
    case WM_CLOSE:
        ShowWindow(Handle(), SW_HIDE);
        *result = 0;
        return true;
    case WM_OSTREL_TRAY:
        OnTrayNotify(lp);
        *result = 0;
        return true;
    case WM_RBUTTONUP:
        ShowAboutMenu();
        *result = 0;
        return true;
    case WM_DEVICECHANGE:
        *result = TRUE;
        return true;
    default:
        break;
    }
    return CSkinDialog::OnMessage(msg, wp, lp, result);
}

bool CTokenManagerDlg::OnCommand(WORD id, WORD code, HWND control) {
    switch (id) {
    case ID_OSTREL_SHOW:
        OnShowCommand();
        return true;
    case ID_OSTREL_EXIT:
        OnExitCommand();
        return true;
    case ID_OSTREL_OPEN_PAGE:
        OnOpenPageCommand();
        return true;
    case ID_OSTREL_ABOUT:
        OnAboutCommand();
        return true;
    default:
        break;
    }
    return CSkinDialog::OnCommand(id, code, control);
}

bool CTokenManagerDlg::OnNotify(const NMHDR* header, LRESULT* result) {
    return CSkinDialog::OnNotify(header, result);
}
