// The window layer: dialog procedure, subclassing and reflection.
#include "plugins/signing/window_layer.h"

#include <commctrl.h>

namespace wl {
namespace {

// The property that ties a subclassed window to its object.
const wchar_t kSubclassProperty[] = L"CaddockWindowLayerObject";

// The child a message is about, or null.
HWND ChildOfMessage(HWND parent, UINT msg, WPARAM wParam, LPARAM lParam) {
    HWND child = nullptr;
    switch (msg) {
    case WM_COMMAND:
        child = reinterpret_cast<HWND>(lParam);  // null for menus and accelerators
        break;
    case WM_NOTIFY:
        if (lParam != 0) child = reinterpret_cast<const NMHDR*>(lParam)->hwndFrom;
        break;
    case WM_DRAWITEM:
        if (wParam != 0 && lParam != 0) child = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem;
        break;
    case WM_MEASUREITEM:
        // No window in the structure: the control by its id (0 is a menu).
        if (wParam != 0 && lParam != 0)
            child = GetDlgItem(parent, static_cast<int>(reinterpret_cast<const MEASUREITEMSTRUCT*>(lParam)->CtlID));
        break;
    case WM_DELETEITEM:
        if (lParam != 0) child = reinterpret_cast<const DELETEITEMSTRUCT*>(lParam)->hwndItem;
        break;
    case WM_COMPAREITEM:
        if (lParam != 0) child = reinterpret_cast<const COMPAREITEMSTRUCT*>(lParam)->hwndItem;
        break;
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        child = reinterpret_cast<HWND>(lParam);
        break;
    default:
        break;
    }
    // Only real children: a tooltip or another popup owned by the window
    // notifies it too but is not one of its controls.
    if (child == nullptr || !IsWindow(child) || (GetWindowLongW(child, GWL_STYLE) & WS_CHILD) == 0 ||
        !IsChild(parent, child))
        return nullptr;
    return child;
}

// The messages whose dialog procedure answer is the value itself rather
// than TRUE with the value in DWLP_MSGRESULT.
bool AnswerIsReturned(UINT msg) {
    switch (msg) {
    case WM_INITDIALOG:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool ReflectNotifications(HWND parent, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    HWND child = ChildOfMessage(parent, msg, wParam, lParam);
    if (child == nullptr) return false;
    *result = SendMessageW(child, kReflectBase + msg, wParam, lParam);
    return true;
}

bool DefaultReflectionHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (msg <= kReflectBase || msg > kReflectBase + WM_CTLCOLORSTATIC) return false;
    *result = ::DefWindowProcW(hwnd, msg - kReflectBase, wParam, lParam);
    return true;
}

// ---- Dialog ----

Dialog::Dialog() : m_hWnd(nullptr) {}

Dialog::~Dialog() {}

INT_PTR Dialog::DoModal(HMODULE module, int id, HWND parent, LPARAM init) {
    Start start = {this, init};
    return DialogBoxParamW(module, MAKEINTRESOURCEW(id), parent, StartDialogProc, reinterpret_cast<LPARAM>(&start));
}

BOOL Dialog::EndDialog(INT_PTR result) { return m_hWnd != nullptr && ::EndDialog(m_hWnd, result); }

// The first procedure of every dialog: messages before WM_INITDIALOG (the
// font) get the dialog manager's defaults; WM_INITDIALOG brings the object,
// which then takes every message through DialogProc.
INT_PTR CALLBACK Dialog::StartDialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_INITDIALOG) return FALSE;
    const Start* start = reinterpret_cast<const Start*>(lParam);
    Dialog* self = start->self;
    self->m_hWnd = hwnd;
    SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    SetWindowLongPtrW(hwnd, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(DialogProc));
    return DialogProc(hwnd, msg, wParam, start->init);
}

INT_PTR CALLBACK Dialog::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Dialog* self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (self == nullptr) return FALSE;
    LRESULT result = 0;
    const bool handled = self->ProcessWindowMessage(hwnd, msg, wParam, lParam, &result);
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->m_hWnd = nullptr;
        self->OnFinalMessage(hwnd);
        return FALSE;
    }
    if (!handled) return FALSE;
    if (AnswerIsReturned(msg)) return static_cast<INT_PTR>(result);
    SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

// ---- SubclassedWindow ----

SubclassedWindow::SubclassedWindow() : m_hWnd(nullptr), m_original(nullptr) {}

SubclassedWindow::~SubclassedWindow() { UnsubclassWindow(); }

bool SubclassedWindow::SubclassWindow(HWND hwnd) {
    if (m_hWnd != nullptr || hwnd == nullptr || !IsWindow(hwnd) || GetPropW(hwnd, kSubclassProperty) != nullptr)
        return false;
    if (!SetPropW(hwnd, kSubclassProperty, this)) return false;
    m_hWnd = hwnd;
    m_original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc)));
    if (m_original == nullptr) {
        RemovePropW(hwnd, kSubclassProperty);
        m_hWnd = nullptr;
        return false;
    }
    return true;
}

HWND SubclassedWindow::UnsubclassWindow() {
    HWND hwnd = m_hWnd;
    if (hwnd == nullptr) return nullptr;
    if (IsWindow(hwnd)) {
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_original));
        RemovePropW(hwnd, kSubclassProperty);
    }
    m_hWnd = nullptr;
    m_original = nullptr;
    return hwnd;
}

LRESULT SubclassedWindow::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcW(m_original, m_hWnd, msg, wParam, lParam);
}

LRESULT CALLBACK SubclassedWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    SubclassedWindow* self = static_cast<SubclassedWindow*>(GetPropW(hwnd, kSubclassProperty));
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    LRESULT result = 0;
    if (msg != WM_NCDESTROY && self->ProcessWindowMessage(hwnd, msg, wParam, lParam, &result)) return result;
    WNDPROC original = self->m_original;
    if (msg == WM_NCDESTROY) {
        // The window goes: give it its procedure back first.
        self->UnsubclassWindow();
        result = CallWindowProcW(original, hwnd, msg, wParam, lParam);
        self->OnFinalMessage(hwnd);
        return result;
    }
    return CallWindowProcW(original, hwnd, msg, wParam, lParam);
}

}  // namespace wl
