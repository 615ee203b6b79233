// The launcher's window: a small skinned tool window with the tip line and
// the progress bar, driven by the worker through registered messages.
#pragma once

#include <windows.h>

#include "tools/dlgbase/dialog.h"
#include "tools/dlgbase/holders.h"
#include "tools/dlgbase/skin.h"
#include "tools/launcher/progress_ctrl.h"
#include "tools/launcher/skin_label.h"
#include "tools/launcher/update_fetch.h"
#include "tools/launcher/update_worker.h"

// The marker in GWLP_USERDATA by which an installer finds the window.
const LONG_PTR kLauncherWindowMark = static_cast<LONG_PTR>(0xA5BAADEEu);
// An installer's report: wParam 0 the installation failed, else it went.
const UINT kInstallResultMessage = WM_USER + 0xF0;

class CUpdateLauncherDlg : public CSkinDialog, private UpdateView {
public:
    CUpdateLauncherDlg(bool autorun, HWND parent = nullptr);
    ~CUpdateLauncherDlg() override;

    // The install-result flag as the worker and message 0x4F0 leave it.
    LONG InstallResult() const { return m_installResult; }
    // Waits for the worker after the window has gone (answering what it
    // still sends meanwhile); its result, or -1 when none ran.
    int JoinWorker();

protected:
    BOOL OnInitDialog() override;
    void OnDestroy() override;
    bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

private:
    void OnSetProgress(WPARAM done, LPARAM total);
    void OnShowTips(WPARAM tip);
    void Position();

    // UpdateView, called on the worker's thread: the tips go as the
    // registered message, the rest through the window functions, which
    // reach the window's thread on their own.
    void ShowTip(int tip) override;
    void ShowProgressBar(bool shown) override;
    void SetTopmost(bool topmost) override;
    void Redraw() override;
    void Pause(DWORD ms) override;
    void Close() override;
    std::string TipText(int tip) const override;

    bool m_autorun;
    HICON m_icon = nullptr;
    HICON m_smallIcon = nullptr;
    CSkinLabel m_tip;
    CProgressCtrlEx m_progress;
    CRegisteredMessage m_setProgress{"MSG_SETPROGRESS"};
    CRegisteredMessage m_showTips{"MSG_SHOWTIPS"};
    CDownloadCallback m_callback{nullptr, 0};
    UpgradeConfig m_config = {};
    volatile LONG m_installResult = 0;
    bool m_progressReported = false;
    // Set when the window goes: the worker's pauses end early then.
    HANDLE m_closing = nullptr;
    CWorkerThread m_worker;
    WorkerContext m_context;
};
