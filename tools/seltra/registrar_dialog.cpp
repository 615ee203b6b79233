#include "tools/seltra/registrar_dialog.h"

#include <string.h>

#include "libs/oslayer/system_library.h"
#include "extui/client/pin_owner.h"
#include "tools/seltra/seltra_res.h"

namespace {

// The start-up worker is waited for this long when the window ends; past
// it the worker is left to end with the process.
const DWORD kStartupJoinMs = 2000;

typedef BOOL(WINAPI* PFN_ChangeWindowMessageFilter)(UINT message, DWORD flag);

}  // namespace

CRegistrarDlg::CRegistrarDlg(const char* command_line, const RegistrarHooks& hooks)
    : CDialog(IDD_SELTRA, nullptr), m_commandLine(command_line != nullptr ? command_line : ""), m_hooks(hooks) {
    InitializeCriticalSection(&m_styleLock);
    ClearPinDialogStyle(&m_style);
    m_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

CRegistrarDlg::~CRegistrarDlg() {
    bool left = false;
    if (m_startup.Joinable()) {
        if (m_stop != nullptr) {
            SetEvent(m_stop);
        }
        if (!m_startup.Join(kStartupJoinMs, nullptr)) {
            m_startup.Detach();
            left = true;
        }
    }
    // A worker left running may still look at the event: it stays open.
    if (m_stop != nullptr && !left) {
        CloseHandle(m_stop);
    }
    DeleteCriticalSection(&m_styleLock);
}

LRESULT CRegistrarDlg::AnswerPinStatus(WPARAM wp, LPARAM lp) {
    EnterCriticalSection(&m_styleLock);
    int32_t answer = AnswerGetPinStatus(&m_style, static_cast<uint64_t>(wp), static_cast<int64_t>(lp));
    LeaveCriticalSection(&m_styleLock);
    return static_cast<LRESULT>(answer);
}

BOOL CRegistrarDlg::OnInitDialog() {
    // Findable and answering before anything else: senders that find the
    // marker get their answers from the first message the window takes.
    EnterCriticalSection(&m_styleLock);
    ClearPinDialogStyle(&m_style);
    LeaveCriticalSection(&m_styleLock);
    SetWindowLongPtrA(Handle(), GWLP_USERDATA, static_cast<LONG_PTR>(ii_slot::kRegistrarWindowMarker));

    char item[128] = {};
    HMENU menu = GetSystemMenu(Handle(), FALSE);
    if (menu != nullptr && LoadStringA(DlgResourceModule(), IDS_SELTRA_SYSMENU, item, sizeof(item)) > 0) {
        AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuA(menu, MF_STRING, IDM_SELTRA_SYSMENU, item);
    }
    m_icon = LoadIconA(DlgResourceModule(), MAKEINTRESOURCEA(IDI_SELTRA));
    m_smallIcon = static_cast<HICON>(LoadImageA(DlgResourceModule(), MAKEINTRESOURCEA(IDI_SELTRA), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    SendMessageA(Handle(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    SendMessageA(Handle(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_smallIcon));

    AllowLowerSenders();
    HWND window = Handle();
    if (m_stop != nullptr) {
        m_startup.Start([this, window]() -> unsigned { return StartupWork(window); });
    }
    return TRUE;
}

// Lower-integrity senders (a browser's controls) may send the registrar's
// messages. The function is looked up at run time: systems before it have
// no integrity levels to pass.
void CRegistrarDlg::AllowLowerSenders() {
    PFN_ChangeWindowMessageFilter allow = nullptr;
    if (!HvResolve(HvLoadSystemLibrary("user32.dll"), "ChangeWindowMessageFilter", &allow)) {
        return;
    }
    const DWORD kAdd = 1;  // MSGFLT_ADD
    allow(WM_DEVICECHANGE, kAdd);
    allow(m_getPinStatus.Id(), kAdd);
    allow(m_pinChanged.Id(), kAdd);
}

unsigned CRegistrarDlg::StartupWork(HWND window) {
    DWORD wait = strcmp(m_commandLine, SELTRA_AUTORUN) == 0 ? kAutorunWaitMs : 0;
    if (WaitForSingleObject(m_stop, wait) != WAIT_TIMEOUT) {
        return 1;  // the window ended during the wait
    }
    if (m_hooks.startup != nullptr) {
        m_hooks.startup(window);
    }
    return 0;
}

bool CRegistrarDlg::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    if (msg == m_getPinStatus.Id() && msg != 0) {
        *result = AnswerPinStatus(wp, lp);
        return true;
    }
    if (msg == m_pinChanged.Id() && msg != 0) {
        uint32_t version = static_cast<uint32_t>(wp);
        if ((version == 1 || version == 2 || version == 4) && m_hooks.pin_changed != nullptr) {
            m_hooks.pin_changed(Handle(), version);
        }
        *result = 0;
        return true;
    }
    if (msg == m_deviceChangeMsg.Id() && msg != 0) {
        if (m_hooks.device_change_msg != nullptr) {
            m_hooks.device_change_msg(Handle());
        }
        *result = 0;
        return true;
    }
    switch (msg) {
    case WM_SYSCOMMAND:
        // The registrar's own items (16 to 31) do nothing on a window that
        // is never shown; the rest is the system's.
        if ((wp & 0xFFF0) == IDM_SELTRA_SYSMENU) {
            *result = 0;
            return true;
        }
        return false;
    case WM_PAINT: {
        // Never shown: whatever made it visible, it hides again.
        PAINTSTRUCT paint;
        BeginPaint(Handle(), &paint);
        EndPaint(Handle(), &paint);
        ShowWindow(Handle(), SW_HIDE);
        *result = 0;
        return true;
    }
    case WM_QUERYDRAGICON:
        *result = reinterpret_cast<LRESULT>(m_icon);
        return true;
    case WM_DEVICECHANGE:
        if ((wp == 0xFFFF || wp == 7) && m_hooks.device_change != nullptr) {
            m_hooks.device_change(Handle(), wp);
        }
        *result = TRUE;
        return true;
    default:
        break;
    }
    return CDialog::OnMessage(msg, wp, lp, result);
}

void CRegistrarDlg::OnDestroy() {
    if (m_stop != nullptr) {
        SetEvent(m_stop);
    }
    if (m_hooks.destroy != nullptr) {
        m_hooks.destroy(Handle());
    }
    CDialog::OnDestroy();
}
