/*
 * Shows the update launcher's small skinned progress window and runs UpdateWorker on a worker
 * thread. The thread starts at the end of OnInitDialog, once m_context points at this dialog, the
 * install result, the callback and the configuration. The worker reaches the window through the
 * registered progress and tips messages and kInstallResultMessage, which this dialog's thread
 * handles in OnMessage. m_closing is a manual-reset event set on destroy and on join, so Pause
 * returns early. The destructor joins the worker before closing that event.
 */
#include "tools/launcher/launcher_dlg.h"

#include <algorithm>

#include "tools/launcher/launcher_res.h"
#include "tools/launcher/launcher_texts.h"

namespace {

// The progress bar's bands: first start and end, second start and end.
const COLORREF kBandLight = RGB(240, 253, 253);
const COLORREF kBandBlue = RGB(67, 141, 206);

}  // namespace

CUpdateLauncherDlg::CUpdateLauncherDlg(bool autorun, HWND parent)
    : CSkinDialog(IDD_VARROW, parent), m_autorun(autorun) {
    // Manual reset: once set, the event stays set and every later Pause returns at once. If
    // creation fails, Pause falls back to Sleep.
    m_closing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CUpdateLauncherDlg::~CUpdateLauncherDlg() {
    // Joined before the event is closed, since the worker may still be waiting on it.
    JoinWorker();
    if (m_closing != nullptr) {
        CloseHandle(m_closing);
    }
}

// Returns -1 when there is no worker to join, otherwise the worker's exit value.
int CUpdateLauncherDlg::JoinWorker() {
    if (!m_worker.Joinable()) {
        return -1;
    }
    if (m_closing != nullptr) {
        // Signalled first so that a worker waiting in Pause wakes and can finish.
        SetEvent(m_closing);
    }
    unsigned result = 0;
    // A message the worker sends to this thread is answered while waiting
    // (PeekMessage delivers sent messages), so the wait cannot lock up.
    while (!m_worker.Join(20, &result)) {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    return static_cast<int>(result);
}

BOOL CUpdateLauncherDlg::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SetLanguage(CurrentLauncherTexts().language);
    HWND hwnd = Handle();
    HINSTANCE module = DlgResourceModule();
    // LR_SHARED icons are owned by the system and are not destroyed here.
    m_icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(IDI_VARROW), IMAGE_ICON,
                                           GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_SHARED));
    m_smallIcon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(IDI_VARROW), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                LR_SHARED));
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_smallIcon));

    SetWindowLongPtrW(hwnd, GWL_STYLE, GetWindowLongPtrW(hwnd, GWL_STYLE) | WS_SYSMENU);
    const LONG_PTR noAppWindow = ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & noAppWindow);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, kLauncherWindowMark);
    Position();

    m_tip.SubclassDlgItem(IDC_VARROW_TIP, hwnd);
    m_tip.SetFontHeight(14);
    m_tip.SetText(LauncherText(kTipChecking));
    m_progress.SubclassDlgItem(IDC_VARROW_PROGRESS, hwnd);
    m_progress.SetColors(kBandLight, kBandBlue, kBandBlue, kBandLight);
    // The bar stays hidden until ShowProgressBar shows it.
    ShowWindow(m_progress.Handle(), SW_HIDE);

    m_callback.SetOwner(hwnd, m_setProgress.Id());
    m_context.view = this;
    m_context.autorun = m_autorun;
    m_context.install_result = &m_installResult;
    m_context.callback = &m_callback;
    m_context.config = &m_config;
    // Started last because the lambda reads m_context, so every field must be filled first.
    m_worker.Start([this]() -> unsigned { return static_cast<unsigned>(UpdateWorker(m_context)); });
    return TRUE;
}

// Bottom-right corner of the screen on demand, its middle in autorun
// mode; always on top, and a tool window (no taskbar button).
void CUpdateLauncherDlg::Position() {
    HWND hwnd = Handle();
    RECT wr;
    GetWindowRect(hwnd, &wr);
    // For example, a 1920 by 1040 full-screen area and a 300 by 120 window give (1620, 920), or
    // (810, 460) in autorun mode.
    int x = GetSystemMetrics(SM_CXFULLSCREEN) - (wr.right - wr.left);
    int y = GetSystemMetrics(SM_CYFULLSCREEN) - (wr.bottom - wr.top);
    if (m_autorun) {
        x /= 2;
        y /= 2;
    }
    // Kept within the work area, which the full-screen size does not
    // always respect (Wine reports a height larger than the screen).
    RECT work;
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
        x = std::max<int>(work.left, std::min<int>(x, work.right - (wr.right - wr.left)));
        y = std::max<int>(work.top, std::min<int>(y, work.bottom - (wr.bottom - wr.top)));
    }
    SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    ex = (ex & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW)) | WS_EX_TOOLWINDOW;
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ex);
    // SWP_FRAMECHANGED makes the system apply the changed extended style.
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void CUpdateLauncherDlg::OnDestroy() {
    if (m_closing != nullptr) {
        // Set before the base destroy, so a worker in Pause stops waiting as soon as the window
        // goes.
        SetEvent(m_closing);
    }
    CSkinDialog::OnDestroy();
}

bool CUpdateLauncherDlg::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    // Registered message ids are not constants, so they are checked before the switch.
    if (msg == m_setProgress.Id()) {
        OnSetProgress(wp, lp);
        *result = 0;
        return true;
    }
    if (msg == m_showTips.Id()) {
        OnShowTips(wp);
        *result = 0;
        return true;
    }
    switch (msg) {
    case kInstallResultMessage:
        // Stored atomically as 1 or 0 into the value that m_context.install_result points to.
        InterlockedExchange(&m_installResult, wp != 0 ? 1 : 0);
        *result = 0;
        return true;
    case WM_PAINT:
        if (IsIconic(Handle())) {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(Handle(), &ps);
            RECT rc;
            GetClientRect(Handle(), &rc);
            const int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
            // Centres the icon in the client area; the +1 rounds an odd leftover up.
            DrawIcon(dc, (rc.right - rc.left - cx + 1) / 2, (rc.bottom - rc.top - cy + 1) / 2, m_icon);
            EndPaint(Handle(), &ps);
            *result = 0;
            return true;
        }
        return CSkinDialog::OnMessage(msg, wp, lp, result);
    case WM_QUERYDRAGICON:
        *result = reinterpret_cast<LRESULT>(m_icon);
        return true;
    case WM_LBUTTONDOWN: {
        // Dragged by its body: the press becomes a caption press at the
        // same point (in screen coordinates, as non-client messages carry).
        POINT p = {static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
        ClientToScreen(Handle(), &p);
        ReleaseCapture();
        SendMessageW(Handle(), WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
        *result = 0;
        return true;
    }
    case WM_SIZE:
        // A minimised window is hidden, and the base handler then still rebuilds the window
        // region.
        if (wp == SIZE_MINIMIZED) {
            ShowWindow(Handle(), SW_HIDE);
        }
        return CSkinDialog::OnMessage(msg, wp, lp, result);
    default:
        return CSkinDialog::OnMessage(msg, wp, lp, result);
    }
}

void CUpdateLauncherDlg::OnSetProgress(WPARAM done, LPARAM total) {
    // Both values are cut to 32 bits and multiplied in 64 bits, so done * 100 cannot overflow. 50
    // of 200 gives 25, while a zero total or a done value beyond the total gives 0.
    const unsigned long long d = static_cast<ULONG>(done), t = static_cast<ULONG>(total);
    const int position = (t != 0 && t >= d) ? static_cast<int>(d * 100 / t) : 0;
    m_progress.SetPos(position);
    // The first progress report replaces the tip with the launcher caption, once only.
    if (!m_progressReported) {
        m_progressReported = true;
        m_tip.SetText(LauncherText(kLauncherCaption));
    }
}

void CUpdateLauncherDlg::OnShowTips(WPARAM tip) {
    // Tips outside 1..8 are ignored.
    if (tip >= 1 && tip <= 8) {
        m_tip.SetText(LauncherText(static_cast<int>(tip)));
    }
}

// SendMessage waits until the dialog's thread has handled the tip, which is why JoinWorker keeps
// delivering sent messages while it waits.
void CUpdateLauncherDlg::ShowTip(int tip) { SendMessageA(Handle(), m_showTips.Id(), static_cast<WPARAM>(tip), 0); }

void CUpdateLauncherDlg::ShowProgressBar(bool shown) { ShowWindow(m_progress.Handle(), shown ? SW_SHOW : SW_HIDE); }

void CUpdateLauncherDlg::SetTopmost(bool topmost) {
    SetWindowPos(Handle(), topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void CUpdateLauncherDlg::Redraw() {
    // RDW_ERASE makes WM_ERASEBKGND repaint the skin, and RDW_ALLCHILDREN redraws the controls
    // too.
    RedrawWindow(Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// Returns early once m_closing is set, so waits end as soon as the window is destroyed or the
// worker is joined.
void CUpdateLauncherDlg::Pause(DWORD ms) {
    if (m_closing != nullptr) {
        WaitForSingleObject(m_closing, ms);
    } else {
        Sleep(ms);
    }
}

// Returns an empty string when conversion fails. The length is passed, so no terminator is
// converted.
std::string CUpdateLauncherDlg::TipText(int tip) const {
    const std::wstring text = LauncherText(tip);
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    }
    return out;
}

// Posted rather than sent, so the caller does not wait for the window to close.
void CUpdateLauncherDlg::Close() { PostMessageA(Handle(), WM_CLOSE, 0, 0); }
