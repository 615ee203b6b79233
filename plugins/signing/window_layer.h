// A small window layer for the selection dialog: a modal dialog class over a
// dialog procedure, a class that subclasses an existing control, and the
// reflection of the owner-draw messages (and the controls' notifications)
// from a dialog back to the control they are about. Each class writes its
// message map as one function, ProcessWindowMessage, that returns true for
// the messages it handled. Everything runs on the window's own thread; the
// layer makes no thread.
#ifndef PLUGINS_SIGNING_WINDOW_LAYER_H
#define PLUGINS_SIGNING_WINDOW_LAYER_H

#include <windows.h>

namespace wl {

// A reflected message arrives at the control as kReflectBase + the
// message the parent received (the usual "OCM_" numbering).
enum : UINT { kReflectBase = WM_USER + 0x1C00 };

// Sends the owner-draw messages (draw, measure, delete, compare item), the
// command and notification messages and the control colour messages that a
// window received back to the child they concern, as kReflectBase + msg.
// True when a child took it; *result is then its answer. Messages of no
// child (menus, accelerators) are left alone.
bool ReflectNotifications(HWND parent, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

// The default answer of a control to a reflected message it does not
// handle: the window procedure's default for the original message.
bool DefaultReflectionHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

// A modal dialog from a dialog template.
class Dialog {
public:
    Dialog();
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // DialogBoxParamW of template id in module under parent; init is the
    // WM_INITDIALOG lParam the message map sees. 1/2/... from EndDialog,
    // -1 when the dialog could not be created.
    INT_PTR DoModal(HMODULE module, int id, HWND parent, LPARAM init);
    BOOL EndDialog(INT_PTR result);
    HWND Hwnd() const { return m_hWnd; }

protected:
    // The message map: true when handled, *result the message's answer
    // (written to DWLP_MSGRESULT, or returned for the messages whose
    // dialog procedure answer is the value itself).
    virtual bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
    // After the last message (WM_NCDESTROY) the window is gone.
    virtual void OnFinalMessage(HWND) {}

private:
    struct Start {
        Dialog* self;
        LPARAM init;
    };
    static INT_PTR CALLBACK StartDialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd;
};

// A window created elsewhere (a dialog's control) whose window procedure
// this object takes over; what the message map leaves goes to the
// original procedure.
class SubclassedWindow {
public:
    SubclassedWindow();
    virtual ~SubclassedWindow();
    SubclassedWindow(const SubclassedWindow&) = delete;
    SubclassedWindow& operator=(const SubclassedWindow&) = delete;

    bool SubclassWindow(HWND hwnd);
    // Gives the window its procedure back; the window handle it had.
    HWND UnsubclassWindow();
    HWND Hwnd() const { return m_hWnd; }

protected:
    virtual bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
    virtual void OnFinalMessage(HWND) {}
    // The original procedure's answer.
    LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd;
    WNDPROC m_original;
};

}  // namespace wl

#endif
