// The tray icon, the two menus and the commands they give.
#include "tools/ostrel/tray.h"

#include <shellapi.h>

#include <string>

#include "tools/ostrel/main_dialog.h"
#include "tools/ostrel/ostrel_app.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

namespace {

// The notification data of the shell's second version: 488 bytes in the
// 32-bit program, which is what the tool hands over.
const DWORD kTrayDataSize = NOTIFYICONDATAA_V2_SIZE;
#ifndef _WIN64
static_assert(NOTIFYICONDATAA_V2_SIZE == 488, "NOTIFYICONDATAA size of the 32-bit tool");
#endif

// Loads menu 134, relabels the items of pop-up `which`, makes `first` the
// default item and tracks it at the cursor for owner.
void TrackMenu(HWND owner, int which, const UINT* ids, const int* roles, int count, UINT flags) {
    HMENU menu = LoadMenuW(DlgResourceModule(), MAKEINTRESOURCEW(IDR_OSTREL_MENU));
    if (menu == nullptr) {
        return;
    }
    HMENU popup = GetSubMenu(menu, which);
    if (popup != nullptr) {
        for (int i = 0; i < count; ++i) {
            ModifyMenuW(popup, ids[i], MF_BYCOMMAND | MF_STRING, ids[i], UiText(roles[i]).c_str());
        }
        SetMenuDefaultItem(popup, ids[0], FALSE);
#ifdef OSTREL_TEST_BUILD
        // What the menu now says, read back from it, for the tests (a menu
        // cannot be read from another process under every system).
        for (int i = 0; i < count; ++i) {
            wchar_t text[256] = {};
            int n = GetMenuStringW(popup, ids[i], text, 256, MF_BYCOMMAND);
            char utf8[800] = {};
            WideCharToMultiByte(CP_UTF8, 0, text, n, utf8, sizeof(utf8) - 1, nullptr, nullptr);
            std::string line = "menu " + std::to_string(ids[i]) + "=" + utf8;
            OstrelTestMarker(line.c_str());
        }
#endif
        POINT at = {0, 0};
        GetCursorPos(&at);
        TrackPopupMenu(popup, flags, at.x, at.y, 0, owner, nullptr);
    }
    DestroyMenu(menu);
    PostMessageW(owner, WM_NULL, 0, 0);
}

}  // namespace

bool CTrayIcon::Add(UINT id, UINT icon_resource, const std::wstring& tip) {
    NOTIFYICONDATAA data = {};
    data.cbSize = kTrayDataSize;
    data.hWnd = m_owner;
    data.uID = id;
    data.uFlags = NIF_MESSAGE;
    data.uCallbackMessage = m_callback;
    data.hIcon = static_cast<HICON>(
        LoadImageW(DlgResourceModule(), MAKEINTRESOURCEW(icon_resource), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR));
    if (data.hIcon != nullptr) {
        data.uFlags |= NIF_ICON;
    }
    if (!tip.empty()) {
        data.uFlags |= NIF_TIP;
        WideCharToMultiByte(CP_ACP, 0, tip.c_str(), -1, data.szTip, sizeof(data.szTip) - 1, nullptr, nullptr);
    }
    return Shell_NotifyIconA(NIM_ADD, &data) != FALSE;
}

bool CTrayIcon::Delete(UINT id) {
    NOTIFYICONDATAA data = {};
    data.cbSize = kTrayDataSize;
    data.hWnd = m_owner;
    data.uID = id;
    return Shell_NotifyIconA(NIM_DELETE, &data) != FALSE;
}

void CTokenManagerDlg::OnTrayNotify(LPARAM mouse_message) {
    switch (static_cast<UINT>(mouse_message)) {
    case WM_LBUTTONDBLCLK:
        SendMessageW(Handle(), WM_COMMAND, ID_OSTREL_SHOW, 0);
        break;
    case WM_RBUTTONUP:
        SetForegroundWindow(Handle());
        ShowTrayMenu();
        break;
    default:
        break;
    }
}

void CTokenManagerDlg::ShowTrayMenu() {
    static const UINT ids[] = {ID_OSTREL_SHOW, ID_OSTREL_OPEN_PAGE, ID_OSTREL_EXIT};
    static const int roles[] = {kTextTrayOpen, kTextTrayOpenPage, kTextTrayExit};
    TrackMenu(Handle(), 0, ids, roles, 3, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN);
}

void CTokenManagerDlg::ShowAboutMenu() {
    static const UINT ids[] = {ID_OSTREL_ABOUT};
    static const int roles[] = {kTextAbout};
    TrackMenu(Handle(), 1, ids, roles, 1, TPM_RIGHTBUTTON);
}

void CTokenManagerDlg::OnShowCommand() {
    // Asked to show: the start in the notification area is over, so a
    // showing the start has not used up yet must not hide it again.
    SetHideAtStart(false);
    SetActiveWindow(Handle());
    SetForegroundWindow(Handle());
    ShowWindow(Handle(), SW_SHOWNORMAL);
    PostMessageW(Handle(), WM_PAINT, 0, 0);
}

void CTokenManagerDlg::OnExitCommand() {
    if (m_about != nullptr && m_about->Handle() != nullptr) {
        m_about->EndDialog(IDCANCEL);
    }
    EndDialog(IDOK);
}

void CTokenManagerDlg::OnAboutCommand() {
    if (m_about != nullptr) {
        SetForegroundWindow(m_about->Handle());
        return;
    }
    CAboutDialog about(Handle());
    m_about = &about;
    about.DoModal();
    m_about = nullptr;
}
