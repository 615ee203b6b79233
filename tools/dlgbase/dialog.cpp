/*
 * Runs dialogs, subclassed controls, a program's message loop and worker threads on top of the
 * Win32 dialog manager. CDialog binds an object to its dialog window through both DWLP_USER and a
 * window property, then routes each message through Reflect, focus handling and the virtual
 * handlers in Dispatch. DoModal runs its own loop until EndDialog or the window's destruction.
 * CControl swaps a control's window procedure and receives notifications that its dialog reflects
 * to it. Both message loops hand each message to PreTranslateForDialogs first. The shared state is
 * the thread-local object under creation and the global running program.
 */
#include "tools/dlgbase/dialog.h"

#include <process.h>

#include <memory>
#include <utility>

namespace {

// The property that marks a window as one of our dialogs: it holds the
// same object pointer as DWLP_USER, so that a foreign dialog's DWLP_USER
// is never taken for an object.
const wchar_t kDialogProp[] = L"DlgBase.Dialog";
// This property marks a subclassed control; its value is the CControl object, and a control
// carries at most one.
const wchar_t kControlProp[] = L"DlgBase.Control";

// Null until SetDlgResourceModule or RunProgram sets it; DlgResourceModule then falls back to the
// executable's module.
HINSTANCE g_resourceModule = nullptr;
// This is set by RunProgram, which restores the previous value when it returns.
CProgram* g_program = nullptr;

// The dialog whose window this thread is creating: it is bound at the
// window's first message, so that messages before WM_INITDIALOG (WM_SIZE,
// WM_SETFONT) reach it too.
thread_local CDialog* t_creating = nullptr;

// Pointers are read from a window's property or DWLP_USER only when that window belongs to this
// process.
bool OfThisProcess(HWND hwnd) {
    DWORD pid = 0;
    return hwnd != nullptr && GetWindowThreadProcessId(hwnd, &pid) != 0 && pid == GetCurrentProcessId();
}

// Messages whose result the dialog procedure returns itself rather than
// through DWLP_MSGRESULT.
bool ReturnsDirectly(UINT msg) {
    switch (msg) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    // For WM_INITDIALOG the returned value tells the dialog manager whether to set the default
    // focus.
    case WM_INITDIALOG:
        return true;
    default:
        return false;
    }
}

// IsChild also accepts grandchildren, so a control nested at any depth counts; null on either side
// gives false.
bool IsDescendant(HWND parent, HWND hwnd) {
    return hwnd != nullptr && parent != nullptr && IsChild(parent, hwnd);
}

}  // namespace

HINSTANCE DlgResourceModule() {
    return g_resourceModule != nullptr ? g_resourceModule : GetModuleHandleW(nullptr);
}

void SetDlgResourceModule(HINSTANCE module) {
    g_resourceModule = module;
}

// ---- CDialog ----

CDialog::CDialog(UINT templateId, HWND parent) : m_templateId(templateId), m_parent(parent) {}

CDialog::~CDialog() {
    if (m_hwnd != nullptr && IsWindow(m_hwnd)) {
        HWND hwnd = m_hwnd;
        // The object is going: unbind first so that no message of the
        // destruction reaches a half-destroyed object.
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        RemovePropW(hwnd, kDialogProp);
        m_hwnd = nullptr;
        // Once DWLP_USER and the property are cleared, DialogProc no longer finds this object
        // through them while the window is destroyed.
        DestroyWindow(hwnd);
    }
}

CDialog* CDialog::FromHandle(HWND hwnd) {
    if (!OfThisProcess(hwnd)) {
        return nullptr;
    }
    void* marked = GetPropW(hwnd, kDialogProp);
    if (marked == nullptr) {
        return nullptr;
    }
    CDialog* bound = reinterpret_cast<CDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    // A window counts only when the property and DWLP_USER hold the same pointer, so a cleared or
    // foreign DWLP_USER fails.
    return bound == marked ? bound : nullptr;
}

// Called by DialogProc at the window's first message; both stores must match for FromHandle to
// accept the window.
void CDialog::Bind(HWND hwnd) {
    m_hwnd = hwnd;
    SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(this));
    SetPropW(hwnd, kDialogProp, this);
}

HWND CDialog::CreateWindowFromTemplate() {
    // The outer value is restored afterwards, so a dialog created from another one's early
    // messages does not lose it.
    CDialog* previous = t_creating;
    t_creating = this;
    // The object is also passed as the init parameter, so WM_INITDIALOG can bind it even after
    // t_creating has changed.
    HWND hwnd = CreateDialogParamW(DlgResourceModule(), MAKEINTRESOURCEW(m_templateId), m_parent,
                                   &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    t_creating = previous;
    if (hwnd == nullptr) {
        return nullptr;
    }
    // A window that ended during its initialisation is already gone.
    return IsWindow(hwnd) ? hwnd : nullptr;
}

INT_PTR CDialog::DoModal() {
    // A dialog that already has a window, whether modeless or still running, cannot run modally;
    // it gets -1.
    if (m_hwnd != nullptr) {
        return -1;
    }
    // The parent's root window is disabled, so a child-window parent still blocks its whole
    // top-level window. An owner that was already disabled is not enabled again afterwards.
    HWND owner = m_parent != nullptr ? GetAncestor(m_parent, GA_ROOT) : nullptr;
    bool ownerDisabled = false;
    if (owner != nullptr && IsWindowEnabled(owner)) {
        EnableWindow(owner, FALSE);
        ownerDisabled = true;
    }
    m_modal = true;
    m_ending = false;
    m_result = -1;
    HWND hwnd = CreateWindowFromTemplate();
    bool quit = false;
    WPARAM quitCode = 0;
    if (hwnd != nullptr) {
        // The template may lack WS_VISIBLE; a dialog that ended or was destroyed during
        // initialisation is not shown.
        if (!m_ending && m_hwnd != nullptr && !IsWindowVisible(m_hwnd)) {
            ShowWindow(m_hwnd, SW_SHOWNORMAL);
        }
        // The loop ends on EndDialog (m_ending) or on destruction, because WM_NCDESTROY in
        // DialogProc clears m_hwnd and sets m_ending.
        while (!m_ending && m_hwnd != nullptr) {
            MSG msg;
            BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            // WM_QUIT is consumed here and posted again once the dialog is gone, so the outer loop
            // ends with the same code.
            if (got == 0) {
                quit = true;
                quitCode = msg.wParam;
                break;
            }
            if (got == -1) {
                m_result = -1;
                break;
            }
            if (!PreTranslateForDialogs(&msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
    // A WM_QUIT or a failed creation gives -1, whatever m_result holds.
    INT_PTR result = quit || hwnd == nullptr ? -1 : m_result;
    // Hidden first, then the owner is enabled again while this window
    // still exists, so that the activation goes back to the owner and not
    // to another program's window.
    if (m_hwnd != nullptr) {
        SetWindowPos(m_hwnd, nullptr, 0, 0, 0, 0,
                     SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
    }
    if (ownerDisabled) {
        EnableWindow(owner, TRUE);
    }
    if (owner != nullptr && m_hwnd != nullptr && GetActiveWindow() == m_hwnd) {
        SetActiveWindow(owner);
    }
    if (m_hwnd != nullptr) {
        // Destruction sends WM_NCDESTROY, which clears m_hwnd and calls PostNcDestroy while
        // m_modal is still true.
        DestroyWindow(m_hwnd);
    }
    m_modal = false;
    m_ending = false;
    if (quit) {
        PostQuitMessage(static_cast<int>(quitCode));
    }
    return result;
}

bool CDialog::Create() {
    if (m_hwnd != nullptr) {
        return false;
    }
    m_modal = false;
    return CreateWindowFromTemplate() != nullptr;
}

void CDialog::EndDialog(INT_PTR result) {
    // A modal dialog is not destroyed here; DoModal's loop sees m_ending and tears the window down
    // in its own order. A modeless one is destroyed at once.
    if (m_modal) {
        m_result = result;
        m_ending = true;
        if (m_hwnd != nullptr) {
            // Wakes a loop that waits in GetMessage (EndDialog from a
            // message that was not dispatched by the loop itself).
            PostMessageW(m_hwnd, WM_NULL, 0, 0);
        }
    } else if (m_hwnd != nullptr) {
        DestroyWindow(m_hwnd);
    }
}

bool CDialog::PreTranslateMessage(MSG*) {
    return false;
}

BOOL CDialog::OnInitDialog() {
    return TRUE;
}

void CDialog::OnOK() {
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialog::OnDestroy() {}

void CDialog::PostNcDestroy() {}

bool CDialog::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    switch (msg) {
    case WM_COMMAND:
        // A handled WM_COMMAND results in 0.
        if (OnCommand(LOWORD(wp), HIWORD(wp), reinterpret_cast<HWND>(lp))) {
            *result = 0;
            return true;
        }
        return false;
    case WM_NOTIFY:
        return lp != 0 && OnNotify(reinterpret_cast<const NMHDR*>(lp), result);
    case WM_DESTROY:
        // WM_DESTROY stays unhandled after OnDestroy, so the default processing still runs.
        OnDestroy();
        return false;
    default:
        return false;
    }
}

bool CDialog::OnCommand(WORD id, WORD code, HWND) {
    // Enter and Esc arrive through IsDialogMessage as IDOK and IDCANCEL with code 0, which equals
    // BN_CLICKED, so they end the dialog too.
    if (code != BN_CLICKED) {
        return false;
    }
    if (id == IDOK) {
        OnOK();
        return true;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return true;
    }
    return false;
}

bool CDialog::OnNotify(const NMHDR*, LRESULT*) {
    return false;
}

LRESULT CDialog::Default(UINT msg, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(m_hwnd, msg, wp, lp);
}

bool CDialog::Reflect(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    HWND child = nullptr;
    // Finds the child window a notification concerns: for WM_DRAWITEM its item window (not for
    // menus), for the control-colour messages except the dialog's own, and for a control's
    // WM_COMMAND, the window in lp.
    if (msg == WM_DRAWITEM && lp != 0) {
        const DRAWITEMSTRUCT* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        if (item->CtlType != ODT_MENU) {
            child = item->hwndItem;
        }
    } else if (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC && msg != WM_CTLCOLORDLG) {
        child = reinterpret_cast<HWND>(lp);
    } else if (msg == WM_COMMAND && lp != 0) {
        child = reinterpret_cast<HWND>(lp);
    }
    // A message about the dialog itself, or about a child without a CControl, is left to the
    // dialog's own handlers.
    if (child == nullptr || child == m_hwnd) {
        return false;
    }
    CControl* control = CControl::FromHandle(child);
    return control != nullptr && control->OnChildNotify(msg, wp, lp, result);
}

INT_PTR CDialog::Dispatch(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        BOOL setFocus = OnInitDialog();
        // When OnInitDialog placed the focus itself and returned FALSE, that focus is remembered
        // for WM_ACTIVATE to restore.
        if (!setFocus && m_hwnd != nullptr) {
            HWND focus = GetFocus();
            m_focus = IsDescendant(m_hwnd, focus) ? focus : nullptr;
        }
        return setFocus;
    }
    LRESULT result = 0;
    bool handled = Reflect(msg, wp, lp, &result);
    if (!handled && msg == WM_ACTIVATE) {
        // The focus the dialog chose (at initialisation or when it was last
        // left) comes back with the activation; the dialog manager's own
        // memory of it predates the dialog's initialisation.
        if (LOWORD(wp) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (IsDescendant(m_hwnd, focus)) {
                m_focus = focus;
            }
        } else if (!HIWORD(wp) && m_focus != nullptr && IsWindow(m_focus) && IsWindowVisible(m_focus) &&
                   IsWindowEnabled(m_focus) && IsDescendant(m_hwnd, m_focus)) {
            SetFocus(m_focus);
            // Returning TRUE with a result of 0 keeps the dialog manager from moving the focus
            // again.
            SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, 0);
            return TRUE;
        }
    }
    if (!handled) {
        handled = OnMessage(msg, wp, lp, &result);
    }
    // m_hwnd is null when a handler destroyed the window, and DWLP_MSGRESULT is then not written.
    if (!handled || m_hwnd == nullptr) {
        return FALSE;
    }
    if (ReturnsDirectly(msg)) {
        return static_cast<INT_PTR>(result);
    }
    SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // This is null until the object is bound: the first message binds it from lp at WM_INITDIALOG,
    // or from t_creating otherwise.
    CDialog* self = reinterpret_cast<CDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (self == nullptr) {
        CDialog* pending = msg == WM_INITDIALOG ? reinterpret_cast<CDialog*>(lp) : t_creating;
        // An object already bound to a window is never bound to a second one.
        if (pending == nullptr || pending->m_hwnd != nullptr) {
            return FALSE;
        }
        self = pending;
        self->Bind(hwnd);
        // t_creating is cleared once used, so no other window created on this thread binds to the
        // same object.
        if (t_creating == self) {
            t_creating = nullptr;
        }
    }
    INT_PTR rc = self->Dispatch(msg, wp, lp);
    // After WM_NCDESTROY the object is unbound and reset so it can create a new window. A modal
    // loop is told to end, and losing the main window ends the program's loop.
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        RemovePropW(hwnd, kDialogProp);
        self->m_hwnd = nullptr;
        self->m_focus = nullptr;
        if (self->m_modal) {
            self->m_ending = true;
        }
        if (g_program != nullptr && g_program->MainWindow() == self) {
            g_program->SetMainWindow(nullptr);
            PostQuitMessage(0);
        }
        // Nothing after this call touches the object, so an override may delete it.
        self->PostNcDestroy();
    }
    return rc;
}

bool PreTranslateForDialogs(MSG* msg) {
    if (msg->hwnd == nullptr) {
        return false;
    }
    // Messages for any control go to its top-level window, so keyboard navigation works from every
    // control of a dialog.
    HWND root = GetAncestor(msg->hwnd, GA_ROOT);
    CDialog* dialog = CDialog::FromHandle(root);
    if (dialog == nullptr) {
        return false;
    }
    if (dialog->PreTranslateMessage(msg)) {
        return true;
    }
    // IsWindow is checked again because PreTranslateMessage may have destroyed the dialog.
    return IsWindow(root) && IsDialogMessageW(root, msg) != FALSE;
}

// ---- CControl ----

CControl::~CControl() {
    // Puts the control's original procedure back when the object goes before its window.
    Unsubclass();
}

CControl* CControl::FromHandle(HWND hwnd) {
    if (!OfThisProcess(hwnd)) {
        return nullptr;
    }
    return static_cast<CControl*>(GetPropW(hwnd, kControlProp));
}

bool CControl::Subclass(HWND control) {
    // A window already holding any CControl is refused, so one control has at most one object.
    if (control == nullptr || m_hwnd != nullptr || !IsWindow(control) || !OfThisProcess(control) ||
        GetPropW(control, kControlProp) != nullptr) {
        return false;
    }
    // The property is set before the procedure is swapped, so StaticProc finds the object from its
    // first message.
    if (!SetPropW(control, kControlProp, this)) {
        return false;
    }
    m_hwnd = control;
    m_original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CControl::StaticProc)));
    // SetWindowLongPtrW returns null when it fails, in which case the property is taken back.
    if (m_original == nullptr) {
        RemovePropW(control, kControlProp);
        m_hwnd = nullptr;
        return false;
    }
    OnSubclassed();
    return true;
}

void CControl::Unsubclass() {
    if (m_hwnd == nullptr) {
        return;
    }
    if (IsWindow(m_hwnd)) {
        // The original is restored only if our procedure is still current; a subclass installed on
        // top would otherwise be cut out of the chain.
        if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(m_hwnd, GWLP_WNDPROC)) == &CControl::StaticProc) {
            SetWindowLongPtrW(m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_original));
        }
        RemovePropW(m_hwnd, kControlProp);
    }
    m_hwnd = nullptr;
}

bool CControl::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) {
    return false;
}

LRESULT CControl::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    return CallDefault(msg, wp, lp);
}

LRESULT CControl::CallDefault(UINT msg, WPARAM wp, LPARAM lp) {
    return CallWindowProcW(m_original, m_hwnd, msg, wp, lp);
}

LRESULT CALLBACK CControl::StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    CControl* self = static_cast<CControl*>(GetPropW(hwnd, kControlProp));
    // A window whose property was removed or points to an object bound elsewhere falls to
    // DefWindowProcW.
    if (self == nullptr || self->m_hwnd != hwnd) {
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    if (msg == WM_NCDESTROY) {
        // The object is detached before the window's last message, which still goes to the saved
        // original procedure.
        WNDPROC original = self->m_original;
        self->Unsubclass();
        return CallWindowProcW(original, hwnd, msg, wp, lp);
    }
    return self->WindowProc(msg, wp, lp);
}

// ---- The program shell ----

CProgram* CProgram::Current() {
    return g_program;
}

int RunMessageLoop() {
    MSG msg;
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // WM_QUIT's wParam is the code given to PostQuitMessage.
            return static_cast<int>(msg.wParam);
        }
        if (got == -1) {
            return -1;
        }
        if (!PreTranslateForDialogs(&msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

int RunProgram(CProgram& program, HINSTANCE instance, const char* commandLine) {
    CProgram* previous = g_program;
    g_program = &program;
    program.m_instance = instance;
    program.m_commandLine = commandLine != nullptr ? commandLine : "";
    // The instance becomes the resource module only when none was set before.
    if (g_resourceModule == nullptr) {
        g_resourceModule = instance;
    }
    int code = 0;
    if (program.InitInstance()) {
        code = RunMessageLoop();
    }
    // ExitInstance runs even when InitInstance failed, receiving 0 in that case or the loop's
    // code, and its return is the program's exit code.
    code = program.ExitInstance(code);
    program.m_mainWindow = nullptr;
    g_program = previous;
    return code;
}

// ---- CWorkerThread ----

namespace {

unsigned __stdcall ThreadStart(void* arg) {
    // The thread owns the heap copy of the body and frees it when the body returns.
    std::unique_ptr<std::function<unsigned()>> body(static_cast<std::function<unsigned()>*>(arg));
    return (*body)();
}

}  // namespace

CWorkerThread::~CWorkerThread() {
    if (m_thread != nullptr) {
        Join();
    }
}

bool CWorkerThread::Start(std::function<unsigned()> body) {
    // A thread not yet joined or detached, or an empty body, is refused.
    if (m_thread != nullptr || !body) {
        return false;
    }
    auto* heap = new std::function<unsigned()>(std::move(body));
    uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadStart, heap, 0, &m_id);
    if (handle == 0) {
        // The thread never started, so the body is still owned here and is freed.
        delete heap;
        m_id = 0;
        return false;
    }
    m_thread = reinterpret_cast<HANDLE>(handle);
    return true;
}

bool CWorkerThread::Join(DWORD timeoutMs, unsigned* result) {
    // On a timeout the handle is kept, so Join can be called again.
    if (m_thread == nullptr || WaitForSingleObject(m_thread, timeoutMs) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD code = 0;
    GetExitCodeThread(m_thread, &code);
    CloseHandle(m_thread);
    m_thread = nullptr;
    m_id = 0;
    if (result != nullptr) {
        *result = code;
    }
    return true;
}

// Waits without limit; the result is 0 when there is no thread.
unsigned CWorkerThread::Join() {
    unsigned result = 0;
    Join(INFINITE, &result);
    return result;
}

// The thread keeps running; only the handle is closed, so it can no longer be joined, and Start
// may be called again.
void CWorkerThread::Detach() {
    if (m_thread != nullptr) {
        CloseHandle(m_thread);
        m_thread = nullptr;
        m_id = 0;
    }
}
