// The dialog layer the tools stand on: dialog objects bound to their
// windows, a modal loop of our own with a message pre-filter, modeless
// dialogs, answers to sent messages, subclassed controls with the parent's
// notifications reflected to them, a program shell with its message loop,
// and a worker thread.
//
// Binding: a dialog's object lives in the window's DWLP_USER slot; the
// window's GWLP_USERDATA is never touched and stays the program's (the
// registrar keeps its marker there for other programs to find).
//
// Message map: a dialog overrides OnMessage with a switch over the
// messages it handles (registered messages compared with their run-time
// ids), and hands what it does not handle to its base class's OnMessage.
// A handled message's result goes back to the sender through
// DWLP_MSGRESULT with TRUE from the dialog procedure (the few messages
// whose result the dialog procedure returns itself, WM_CTLCOLOR* and the
// like, are returned directly). An unhandled message gets the dialog
// manager's default handling.
//
// Everything here is for the thread that creates the window; only
// SkinMessageBox-style modal runs on other threads are expected (each
// thread runs its own dialogs).
#pragma once

#include <windows.h>

#include <stdint.h>

#include <functional>

// The module that holds the dialog templates and bitmaps (default: the
// program's own file).
HINSTANCE DlgResourceModule();
void SetDlgResourceModule(HINSTANCE module);

// A message registered by name (RegisterWindowMessageA) when the object is
// made; compare Id() with the message at run time.
class CRegisteredMessage {
public:
    explicit CRegisteredMessage(const char* name) : m_id(RegisterWindowMessageA(name)) {}
    UINT Id() const { return m_id; }

private:
    UINT m_id;
};

class CControl;

class CDialog {
public:
    // A dialog from template templateId of DlgResourceModule(); parent is
    // the owner window (its top-level window owns a modal run).
    CDialog(UINT templateId, HWND parent);
    // Destroys a window still open (without PostNcDestroy).
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Runs the dialog modally: disables the owner, creates the window,
    // shows it, and loops GetMessage -> PreTranslateMessage ->
    // IsDialogMessage -> TranslateMessage/DispatchMessage until EndDialog.
    // A WM_QUIT ends the run too: it is posted again (same exit code) after
    // the window is gone, so that the loop around ends as well, and the
    // result is -1. The owner is enabled again before the window is
    // destroyed. -1 also when the window cannot be created.
    INT_PTR DoModal();
    // Creates the dialog modeless (shown when its template says
    // WS_VISIBLE); false when the window cannot be created.
    bool Create();
    // Ends a modal run with result (the window goes when the loop sees
    // it), or destroys a modeless dialog.
    void EndDialog(INT_PTR result);

    HWND Handle() const { return m_hwnd; }
    HWND Parent() const { return m_parent; }
    UINT TemplateId() const { return m_templateId; }
    bool IsModal() const { return m_modal; }

    // The object bound to a window of this process, or null (not one of
    // ours, or gone).
    static CDialog* FromHandle(HWND hwnd);

    // The pre-filter: true when the message was handled and must not be
    // processed further. Called for every message of the modal and program
    // loops whose window is this dialog or one of its descendants.
    virtual bool PreTranslateMessage(MSG* msg);

protected:
    // WM_INITDIALOG: TRUE lets the dialog manager set the focus, FALSE
    // keeps the focus the dialog set (it is kept across activations).
    virtual BOOL OnInitDialog();
    virtual void OnOK();      // IDOK: EndDialog(IDOK)
    virtual void OnCancel();  // IDCANCEL (also the window's close): EndDialog(IDCANCEL)
    virtual void OnDestroy();  // WM_DESTROY
    // After the window is gone (WM_NCDESTROY); a modeless dialog that owns
    // itself may delete itself here.
    virtual void PostNcDestroy();

    // The message map; see the head of this file. The base handles
    // WM_COMMAND (OnCommand), WM_NOTIFY (OnNotify) and WM_DESTROY
    // (OnDestroy, then the default handling).
    virtual bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
    // WM_COMMAND not taken by a reflected control; the base turns IDOK and
    // IDCANCEL into OnOK and OnCancel.
    virtual bool OnCommand(WORD id, WORD code, HWND control);
    // WM_NOTIFY by idFrom and code; not handled by default.
    virtual bool OnNotify(const NMHDR* header, LRESULT* result);

    // The window's default handling of a message (DefWindowProc), for
    // handlers that add to it.
    LRESULT Default(UINT msg, WPARAM wp, LPARAM lp);

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    INT_PTR Dispatch(UINT msg, WPARAM wp, LPARAM lp);
    bool Reflect(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
    void Bind(HWND hwnd);
    HWND CreateWindowFromTemplate();

    UINT m_templateId;
    HWND m_parent;
    HWND m_hwnd = nullptr;
    bool m_modal = false;
    bool m_ending = false;
    INT_PTR m_result = -1;
    HWND m_focus = nullptr;  // the control to give the focus on activation
};

// A control whose window procedure is replaced by the object's, bound to
// its window by a window property. The parent dialog reflects to it
// WM_DRAWITEM, WM_CTLCOLOR* and WM_COMMAND notifications from it
// (OnChildNotify) before handling them itself.
class CControl {
public:
    CControl() = default;
    virtual ~CControl();  // restores the window procedure when still attached
    CControl(const CControl&) = delete;
    CControl& operator=(const CControl&) = delete;

    // Subclasses a control window (one object, one window); false when the
    // window is missing or this object already holds one.
    bool Subclass(HWND control);
    bool SubclassDlgItem(int id, HWND dialog) { return Subclass(GetDlgItem(dialog, id)); }
    // Gives the window its own procedure back.
    void Unsubclass();
    HWND Handle() const { return m_hwnd; }

    static CControl* FromHandle(HWND hwnd);

    // A message the parent reflects: true when handled, result is the
    // parent's answer (for WM_CTLCOLOR*, the brush).
    virtual bool OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);

protected:
    // The control's own messages; the default passes them to the original
    // procedure (CallDefault).
    virtual LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);
    LRESULT CallDefault(UINT msg, WPARAM wp, LPARAM lp);
    // Called after Subclass has bound the window.
    virtual void OnSubclassed() {}

private:
    static LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    HWND m_hwnd = nullptr;
    WNDPROC m_original = nullptr;
};

// Routes a message of a loop to the pre-filter and the dialog manager of
// the dialog it belongs to (its top-level window, when that is one of
// ours); true when it was taken and must not be dispatched.
bool PreTranslateForDialogs(MSG* msg);

// The program shell in place of the MFC application: WinMain calls
// RunProgram with the program object. InitInstance runs the program's
// start-up steps; when it returns true the program's message loop runs
// until GetMessage gives 0 (WM_QUIT) or -1; ExitInstance gives the exit
// code. When the main window is destroyed, WM_QUIT is posted.
class CProgram {
public:
    CProgram() = default;
    virtual ~CProgram() = default;
    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;

    virtual bool InitInstance() = 0;
    // code: the loop's WM_QUIT code, or 0 when InitInstance returned false.
    virtual int ExitInstance(int code) { return code; }

    HINSTANCE Instance() const { return m_instance; }
    const char* CommandLine() const { return m_commandLine; }
    void SetMainWindow(CDialog* dialog) { m_mainWindow = dialog; }
    CDialog* MainWindow() const { return m_mainWindow; }

    // The program RunProgram is running, or null.
    static CProgram* Current();

private:
    friend int RunProgram(CProgram& program, HINSTANCE instance, const char* commandLine);
    HINSTANCE m_instance = nullptr;
    const char* m_commandLine = "";
    CDialog* m_mainWindow = nullptr;
};

int RunProgram(CProgram& program, HINSTANCE instance, const char* commandLine);
// The program loop alone: GetMessage -> PreTranslateForDialogs ->
// translate and dispatch, until GetMessage gives 0 (returns the WM_QUIT
// code) or -1 (returns -1).
int RunMessageLoop();

// A thread in place of AfxBeginThread (_beginthreadex, so the C runtime
// is set up for it). It is either joined or detached; an object that ends
// while its thread is still joinable waits for the thread.
class CWorkerThread {
public:
    CWorkerThread() = default;
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // Starts body on a new thread; false when one was already started and
    // not joined, or the thread cannot be made.
    bool Start(std::function<unsigned()> body);
    // Waits up to timeoutMs for the thread; true (and the body's result)
    // when it ended; the object can then start another.
    bool Join(DWORD timeoutMs, unsigned* result);
    unsigned Join();
    // Lets the thread run on its own; its handle is closed.
    void Detach();
    bool Joinable() const { return m_thread != nullptr; }
    DWORD Id() const { return m_id; }
    HANDLE Handle() const { return m_thread; }

private:
    HANDLE m_thread = nullptr;
    unsigned m_id = 0;
};
