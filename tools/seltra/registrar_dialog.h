// The registrar's hidden window: the marked window other programs find by
// its user data, answering "WM_MESSAGE_GETPIN_STATUS" from its first
// message on, taking "WM_MESSAGE_DEFAULT_PIN_CHANGED", the device-change
// broadcasts and its own "OnDeviceChangeMsg", and running the start-up
// work (the log-on wait, then the start-up hook) on a worker of its own.
//
// The window thread only answers messages: it never takes the II device
// lock, the V2.0 lock or a PKCS#11 call. Everything that does is the
// hooks' business on threads of their own.
#pragma once

#include <windows.h>

#include <stdint.h>

#include "tools/dlgbase/dialog.h"
#include "tools/seltra/pin_style.h"

// What the registration work adds to the window; a null entry does
// nothing. The window thread calls every entry but startup and must not be
// held up by them: they hand their work to threads and return.
struct RegistrarHooks {
    // On the start-up worker, after the log-on wait: the start-up
    // registrations and the event threads. It may post to the window, not
    // send (the window may be ending and waits for this worker a bounded
    // time only).
    void (*startup)(HWND window);
    // "WM_MESSAGE_DEFAULT_PIN_CHANGED" with the key version of the key
    // whose PIN was changed (1, 2 or 4; others are not passed on).
    void (*pin_changed)(HWND window, uint32_t key_version);
    // WM_DEVICECHANGE with wParam 0xFFFF (a key came, went or was written)
    // or 7 (the devices changed).
    void (*device_change)(HWND window, WPARAM event);
    // "OnDeviceChangeMsg": slot records have a state to handle.
    void (*device_change_msg)(HWND window);
    // The window is being destroyed: the registrar's store entries go.
    void (*destroy)(HWND window);
};

// The start-up wait at log-on: the whole command line is exactly this.
#define SELTRA_AUTORUN "Autorun"
const DWORD kAutorunWaitMs = 15000;

class CRegistrarDlg : public CDialog {
public:
    // command_line: the program's arguments (decides the log-on wait);
    // hooks are copied.
    CRegistrarDlg(const char* command_line, const RegistrarHooks& hooks);
    ~CRegistrarDlg() override;

    // One "WM_MESSAGE_GETPIN_STATUS" answered under the state's lock (the
    // window procedure's answer, callable from the tests of the window).
    LRESULT AnswerPinStatus(WPARAM wp, LPARAM lp);

protected:
    BOOL OnInitDialog() override;
    bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
    void OnDestroy() override;

private:
    void AllowLowerSenders();
    unsigned StartupWork(HWND window);

    const char* m_commandLine;
    RegistrarHooks m_hooks;
    CRegisteredMessage m_getPinStatus{"WM_MESSAGE_GETPIN_STATUS"};
    CRegisteredMessage m_pinChanged{"WM_MESSAGE_DEFAULT_PIN_CHANGED"};
    CRegisteredMessage m_deviceChangeMsg{"OnDeviceChangeMsg"};
    CRITICAL_SECTION m_styleLock;
    PinDialogStyleState m_style;
    HICON m_icon = nullptr;
    HICON m_smallIcon = nullptr;
    HANDLE m_stop = nullptr;  // manual-reset: the window is ending
    CWorkerThread m_startup;
};
