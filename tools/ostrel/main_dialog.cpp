/*
 * Runs the main dialog of the tool. OnInitDialog builds the skinned caption, buttons, tree view
 * and image list, then enumerates the V1.0, V2.0 and II key generations in that order; the first
 * generation that fails shows a message box and ends the message loop. After that it starts the
 * monitors, an activation timer and the tray icon. Provider notifications arrive as registered
 * messages or as WM_DEVICECHANGE, and they are merged into single refreshes, either through one
 * queued message or through a one-shot timer, both ending in RefreshKeyList. Closing only hides
 * the window. OnDestroy stops the monitors before it closes the instance's shared mutex handles.
 */
#include "tools/ostrel/main_dialog.h"

#include <commctrl.h>

#include "tools/ostrel/ostrel_app.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

namespace {

// Each message is registered once, on first use. Indexes 0 to 2 pick the first three messages, and
// any other value returns pin_changed.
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

// kActivationTimer repeats, while kRefreshTimer is killed when it fires, so it acts as a one-shot.
enum : UINT_PTR { kActivationTimer = 1, kRefreshTimer = 2 };
// Private to this window. RequestRefresh keeps at most one of these in the queue.
const UINT kQueuedRefreshMessage = WM_APP + 1;
const UINT kActivationMs = 200;
// The older-token provider broadcasts before its own state has settled; a
// 32-bit tool on 64-bit Windows waits longer, as its library does.
const UINT kRefreshMs = 200;
const UINT kRefreshWow64Ms = 1000;
// Also used as the mask colour of the image strip, so strip pixels of this colour show the tree's
// background.
const COLORREF kTreeBackground = RGB(0xDE, 0xE9, 0xEA);
const UINT kDeviceChangeMessage = 537;  // WM_DEVICECHANGE through the message filter
// Of all WM_DEVICECHANGE events, only this wParam leads to a refresh.
const WPARAM kUserDefinedBroadcast = 0xFFFF;

// IsWow64Process is looked up at run time. The result is true only if the function exists,
// succeeds and reports WOW64.
bool RunsUnderWow64() {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto is_wow64 =
        kernel != nullptr
            ? reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")))
            : nullptr;
    BOOL wow64 = FALSE;
    return is_wow64 != nullptr && is_wow64(GetCurrentProcess(), &wow64) && wow64;
}

// Lets the broadcast through to a window of higher integrity than the
// provider's process (Vista and later; absent before, a stub under Wine).
void AllowDeviceChangeMessage() {
    using ChangeWindowMessageFilterFn = BOOL(WINAPI*)(UINT, DWORD);
    HMODULE user = GetModuleHandleW(L"user32.dll");
    auto filter = user != nullptr ? reinterpret_cast<ChangeWindowMessageFilterFn>(
                                        reinterpret_cast<void*>(GetProcAddress(user, "ChangeWindowMessageFilter")))
                                  : nullptr;
    if (filter != nullptr) {
        filter(kDeviceChangeMessage, 1 /* MSGFLT_ADD */);
    }
}

// Nulls the handle, so a second call does nothing.
void CloseAndClear(HANDLE* handle) {
    if (*handle != nullptr) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
}

}  // namespace

// Ids come from the registered names, so every thread that registers the same name gets the same
// id.
UINT CTokenManagerDlg::UpdateMessage() { return Registered(0).Id(); }
UINT CTokenManagerDlg::ChangePinMessage() { return Registered(1).Id(); }
UINT CTokenManagerDlg::DeviceChangeIIMessage() { return Registered(2).Id(); }
UINT CTokenManagerDlg::PinChangedMessage() { return Registered(3).Id(); }

CTokenManagerDlg::CTokenManagerDlg(HWND parent) : CSkinDialog(IDD_OSTREL_MAIN, parent) {
    SetCloseBlocked(false);
    SetHideAtStart(true);
    // The II table must be initialised before OnInitDialog enumerates it.
    InitSlotTableII(&m_ii_table, kIIRecordTool, 0);
    // Made before any window exists, so every thread compares the same ids.
    UpdateMessage();
    ChangePinMessage();
    DeviceChangeIIMessage();
    PinChangedMessage();
}

CTokenManagerDlg::~CTokenManagerDlg() {
    // Monitors stop first, then posted blocks are freed, then the II table is released.
    StopMonitors();
    FreeBlocks();
    ReleaseSlotTableII(&m_ii_table);
    if (m_images != nullptr) {
        ImageList_Destroy(m_images);
    }
    if (m_icon != nullptr) {
        DestroyIcon(m_icon);
    }
}

bool CTokenManagerDlg::PreTranslateMessage(MSG* msg) {
    // Enter and Escape never reach CSkinDialog::PreTranslateMessage.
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
    static const struct {
        int id;
        int role;
    } kButtons[] = {{IDC_OSTREL_CHANGE_PIN, kTextChangePin},
                    {IDC_OSTREL_REG_CERT, kTextRegCert},
                    {IDC_OSTREL_SETTINGS, kTextSetting},
                    {IDC_OSTREL_REFRESH, kTextRefresh},
                    {IDC_OSTREL_UPDATE, kTextOnlineUpdate}};
    // Ties the button table to the size of m_buttons, so the loop cannot index past it.
    static_assert(sizeof(kButtons) / sizeof(kButtons[0]) == sizeof(m_buttons) / sizeof(m_buttons[0]), "buttons");
    for (size_t i = 0; i < sizeof(kButtons) / sizeof(kButtons[0]); ++i) {
        m_buttons[i].SubclassDlgItem(kButtons[i].id, Handle());
        m_buttons[i].SetText(UiText(kButtons[i].role));
    }
    SetWindowLongPtrW(Handle(), GWL_STYLE, GetWindowLongPtrW(Handle(), GWL_STYLE) | WS_SYSMENU);
    m_icon = static_cast<HICON>(
        LoadImageW(DlgResourceModule(), MAKEINTRESOURCEW(IDI_OSTREL), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    if (m_icon != nullptr) {
        SendMessageW(Handle(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
        SendMessageW(Handle(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
    }

    m_tree_view = GetDlgItem(Handle(), IDC_OSTREL_TREE);
    LONG_PTR style = GetWindowLongPtrW(m_tree_view, GWL_STYLE);
    // Tooltips and scrolling stay enabled, and lines and expand buttons are drawn from the roots
    // down.
    style &= ~static_cast<LONG_PTR>(TVS_NOTOOLTIPS | TVS_NOSCROLL);
    style |= TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT;
    SetWindowLongPtrW(m_tree_view, GWL_STYLE, style);
    m_images = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 13, 0);
    HBITMAP strip = static_cast<HBITMAP>(
        LoadImageW(DlgResourceModule(), MAKEINTRESOURCEW(IDB_OSTREL_TREE_IMAGES), IMAGE_BITMAP, 0, 0, 0));
    if (m_images != nullptr && strip != nullptr) {
        ImageList_AddMasked(m_images, strip, kTreeBackground);
    }
    if (strip != nullptr) {
        DeleteObject(strip);
    }
    SendMessageW(m_tree_view, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(m_images));
    SendMessageW(m_tree_view, TVM_SETBKCOLOR, 0, static_cast<LPARAM>(kTreeBackground));
    RECT client = {};
    GetClientRect(m_tree_view, &client);
    // Rounds the tree view's corners with a 12 by 12 ellipse.
    HRGN round = CreateRoundRectRgn(client.left, client.top, client.right, client.bottom, 12, 12);
    if (round != nullptr && SetWindowRgn(m_tree_view, round, TRUE) == 0) {
        DeleteObject(round);  // the window owns the region only when it took it
    }
    EnableWindow(GetDlgItem(Handle(), IDC_OSTREL_SETTINGS), FALSE);

    C_Initialize(nullptr);  // "already initialised" is as good as done
    const wchar_t* failure = nullptr;
    // The first generation that fails stops enumeration, so the later generations are never
    // loaded.
    if (EnumSlotsV1() != CKR_OK) {
        failure = L"Version 1.0 Dll Failed";
    } else if (EnumSlotsV2() != 0) {
        failure = L"Version 2.0 Dll Failed";
    } else if (EnumSlotsII() != 0) {
        failure = L"Version II Dll Failed";
    }
    if (failure != nullptr) {
        SkinMessageBox(failure, UiText(kTextMessageCaption).c_str(), MB_ICONINFORMATION, Handle());
        // WM_QUIT ends the message loop, and returning FALSE leaves focus unset.
        PostMessageW(Handle(), WM_QUIT, 0, 0);
        return FALSE;
    }
    SyncTreeView();

    StartMonitors();
    // The activation timer polls the shared view every kActivationMs.
    SetTimer(Handle(), kActivationTimer, kActivationMs, nullptr);
    AllowDeviceChangeMessage();
    if (m_tree.Empty()) {
        EnableWindow(GetDlgItem(Handle(), IDC_OSTREL_CHANGE_PIN), FALSE);
        EnableWindow(GetDlgItem(Handle(), IDC_OSTREL_REG_CERT), FALSE);
    }
    // The tray icon uses id 1, which OnDestroy deletes.
    m_tray.reset(new CTrayIcon(Handle(), WM_OSTREL_TRAY));
    m_tray->Add(1, IDI_OSTREL, UiText(kTextCaption));
    SetCrashTrayIcon(Handle(), 1);
    return TRUE;
}

void CTokenManagerDlg::OnDestroy() {
    // The monitors go first: nothing may post to the window or wait on the
    // tree mutex once its handle is closed.
    StopMonitors();
    KillTimer(Handle(), kActivationTimer);
    KillTimer(Handle(), kRefreshTimer);
    // PIN flows and shown certificates end after the timers, so no timer refresh runs while they
    // close.
    StopPinFlows();
    DeleteShownCertificates();
    CSkinDialog::OnDestroy();
    if (m_tray) {
        m_tray->Delete(1);
        m_tray.reset();
    }
    SetCrashTrayIcon(nullptr, 0);
    // The mutex handles close only after StopMonitors, as the comment above requires. FreeBlocks
    // releases anything still posted.
    CloseAndClear(&Instance().log_mutex);
    CloseAndClear(&Instance().tree_mutex);
    ReleaseInstanceMapping();
    FreeBlocks();
}

bool CTokenManagerDlg::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    switch (msg) {
    case WM_CLOSE:
        // Closing only hides the window. Leaving goes through the tray's exit command.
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
        OnDeviceChange(wp);
        *result = TRUE;
        return true;
    case WM_SYSCOMMAND:
        // The low four bits of a system command's wParam are masked off. The command matched here
        // is swallowed, and all others go to the base class.
        if ((wp & 0xFFF0) == 0x0010) {
            *result = 0;
            return true;
        }
        break;
    case WM_QUERYDRAGICON:
        *result = reinterpret_cast<LRESULT>(m_icon);
        return true;
    case WM_TIMER:
        if (wp == kActivationTimer) {
            // A first byte of 1 asks for the window to be shown. Resetting it to 0 makes each
            // request show the window once.
            volatile uint8_t* view = Instance().view;
            if (view != nullptr && view[0] == 1) {
                view[0] = 0;
                ShowWindow(Handle(), SW_SHOWNORMAL);
            }
            *result = 0;
            return true;
        }
        if (wp == kRefreshTimer) {
            // The timer is killed and the counter and pending flag are reset before the refresh,
            // so a broadcast arriving during the refresh starts a new timer.
            KillTimer(Handle(), kRefreshTimer);
            const uint32_t broadcasts = m_broadcasts;
            m_broadcasts = 0;
            m_refresh_pending = false;
            NoteBroadcastRefresh(broadcasts);
            RefreshKeyList();
            *result = 0;
            return true;
        }
        break;
    case kQueuedRefreshMessage:
        // The flag is cleared before refreshing, so an update that arrives during the refresh can
        // queue another one.
        m_refresh_queued = false;
        RefreshKeyList();
        *result = 0;
        return true;
    case kPinFlowEndMessage:
        OnPinFlowEnd(wp);
        *result = 0;
        return true;
    default:
        break;
    }
    // Registered ids are not constants, so they are compared after the switch.
    if (msg == UpdateMessage()) {
        OnV2UpdateMessage(lp);
        *result = 0;
        return true;
    }
    if (msg == DeviceChangeIIMessage()) {
        OnDeviceChangeIIMessage(lp);
        *result = 0;
        return true;
    }
    if (msg == ChangePinMessage()) {
        OnChangePinMessage(lp);
        *result = 0;
        return true;
    }
    return CSkinDialog::OnMessage(msg, wp, lp, result);
}

// If PostMessage fails, the flag stays false and the next request tries again.
void CTokenManagerDlg::RequestRefresh() {
    if (!m_refresh_queued) {
        m_refresh_queued = PostMessageW(Handle(), kQueuedRefreshMessage, 0, 0) != FALSE;
    }
}

void CTokenManagerDlg::OnDeviceChange(WPARAM event) {
    // Only the older-token provider's own broadcast asks for a refresh;
    // while one is pending, further broadcasts are part of it.
    if (event != kUserDefinedBroadcast) {
        return;
    }
    ++m_broadcasts;
    if (m_refresh_pending) {
        return;
    }
    m_refresh_pending = true;
    // The delay is kRefreshWow64Ms under WOW64 and kRefreshMs otherwise.
    SetTimer(Handle(), kRefreshTimer, RunsUnderWow64() ? kRefreshWow64Ms : kRefreshMs, nullptr);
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
    case IDC_OSTREL_CHANGE_PIN:
        OnChangePinButton();
        return true;
    case IDC_OSTREL_REG_CERT:
        OnRegisterCert();
        return true;
    case IDC_OSTREL_SETTINGS:
        OnSettings();
        return true;
    case IDC_OSTREL_REFRESH:
        RefreshKeyList();
        return true;
    case IDC_OSTREL_UPDATE:
        StartOnlineUpdate();
        return true;
    default:
        break;
    }
    return CSkinDialog::OnCommand(id, code, control);
}

bool CTokenManagerDlg::OnNotify(const NMHDR* header, LRESULT* result) {
    if (header->idFrom == IDC_OSTREL_TREE) {
        switch (header->code) {
        case TVN_SELCHANGEDA:
        case TVN_SELCHANGEDW:
            // Notifications raised while SyncTreeView rebuilds the control are ignored.
            if (!m_syncing) {
                OnTreeSelChanged();
            }
            *result = 0;
            return true;
        case NM_DBLCLK:
            // A double-click anywhere in the tree calls ShowCertificate.
            ShowCertificate();
            *result = 0;
            return true;
        default:
            break;
        }
    }
    return CSkinDialog::OnNotify(header, result);
}
