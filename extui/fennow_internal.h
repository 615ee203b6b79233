// Inside the dialog library: the module handle, the common dialog state and
// its modal run, the skin, the round button and the password edit wrapper,
// the secure-input context and the input-protection hook.
#pragma once

#include <stdint.h>

#include <windows.h>

#include "extui/ext_ui.h"
#include "extui/resource.h"
#include "extui/ui_text.h"

extern HINSTANCE g_fennowModule;

// The text of id in language as a Windows string (never null: "" for an
// unknown id).
const WCHAR* UiTextW(uint8_t language, uint32_t id);

// Debugger output of the dialogs (handles and results only, never a PIN).
void FennowTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Secure-input context (one per password edit) ----

typedef int(WINAPI* PFN_SecAngelInit)(HWND edit, uint32_t maxLen, const WCHAR* key);
typedef int(WINAPI* PFN_SecAngelFini)(HWND edit, const WCHAR* r, const WCHAR* t);
typedef void(WINAPI* PFN_SecBeginKey)(HWND edit);
typedef void(WINAPI* PFN_SecEndKey)(HWND edit, const WCHAR* r, const WCHAR* t);
typedef void(WINAPI* PFN_SecGetPin)(HWND edit, const WCHAR* r, const WCHAR* t, WCHAR* reply);
typedef void(WINAPI* PFN_SecClearEdit)(HWND edit);
typedef int(WINAPI* PFN_SecGetPinLen)(HWND edit);

enum : uint32_t { kSecureBufferBytes = 1024, kSecureKeyChars = 1024 };

struct SecureInputContext {
    uint32_t active;
    HMODULE module;
    PFN_SecAngelInit angelInit;
    PFN_SecAngelFini angelFini;
    PFN_SecBeginKey beginKey;
    PFN_SecEndKey endKey;
    PFN_SecGetPin getPin;
    PFN_SecClearEdit clearEdit;
    PFN_SecGetPinLen getPinLen;
    WCHAR key[kSecureKeyChars];
    HWND edit;
    char pin[kSecureBufferBytes];
    bool ended;
};

// Loads the secure-input library ("SecLogin.dll---" in the library's own
// folder, by full path only) and counts the load; null when absent.
HMODULE SecureInputLoadLibrary();
// Frees the library as often as it was loaded (process detach by
// FreeLibrary only).
void SecureInputUnloadAll();

// Starts the context on the edit: 0 when the secure-input library took the
// edit over, otherwise non-zero (the plain password edit is used).
int LoadSecureInput(SecureInputContext* ctx, HWND edit, uint32_t maxLen);
void SecureInputFocusGained(SecureInputContext* ctx);
void SecureInputFocusLost(SecureInputContext* ctx);
// Ends the context (EndKey, PFN_AngelFini, PFN_ClearEdit); once.
void SecureInputEnd(SecureInputContext* ctx);
// Reads the PIN through the library into out (ANSI, terminated). true when
// read; the context's buffers are wiped.
bool SecureInputReadPin(SecureInputContext* ctx, char* out, uint32_t outSize);
// Wipes the context's key, buffer and state.
void SecureInputWipe(SecureInputContext* ctx);

// ---- Skin ----

enum : uint32_t { kCloseBoxMarkerW = 0x677166, kCloseBoxMarkerL = 0x9910398 };

void SkinPaintBackground(HWND hwnd, HDC dc);
// The title band over the whole width (x1 < 0 or x1 >= x2) or from x1 to x2.
void SkinPaintTitleBand(HWND hwnd, HDC dc, int x1, int x2);
// Logo, title image (missing images are not drawn) and, unless closeOff,
// the close box; returns the close-box rectangle.
RECT SkinPaintTitle(HWND hwnd, HDC dc, int titleImage, POINT pointer, bool closeOff);
void SkinPaintCloseBox(HWND hwnd, HDC dc, POINT pointer, const RECT& closeRect);
RECT SkinCloseBoxRect(HWND hwnd);
void CenterTopmost(HWND hwnd);
void SetRoundRegion(HWND hwnd);
void GetScreenDpi(HWND hwnd, int* dpiX, int* dpiY);
// Lines (split at "\n"), widest line and line height of text in ctrl's font.
void TextExtent(HWND ctrl, const WCHAR* text, int len, int* lines, int* width, int* height);

class CWin32Btn {
public:
    CWin32Btn();
    virtual ~CWin32Btn();
    bool Attach(HWND button);

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    void Paint();

    HWND m_hwnd;
    HWND m_parent;
    WNDPROC m_oldProc;
    HPEN m_outline;
    HPEN m_hoverPens[4];
    HPEN m_focusPens[4];
    HBRUSH m_face[2];
    bool m_focused;
    bool m_hover;
    bool m_tracking;
};

class CWin32Edit {
public:
    CWin32Edit();
    virtual ~CWin32Edit();
    bool Attach(HWND edit, SecureInputContext* ctx, uint32_t maxLen);
    HWND Window() const { return m_hwnd; }
    SecureInputContext* Context() const { return m_ctx; }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    SecureInputContext* m_ctx;
    HWND m_hwnd;
    HWND m_parent;
    WNDPROC m_oldProc;
};

// ---- Common dialog state and run ----

struct DlgBase {
    int dialogId = 0;
    int titleImage = 0;
    uint8_t language = 2;
    bool noCloseBox = false;
    HWND* phWnd = nullptr;
    HWND hwnd = nullptr;
    HWND usedOwner = nullptr;   // the owner the dialog was created with
    RECT closeRect = {0, 0, 0, 0};
    bool created = false;
    bool ended = false;
    uint32_t result = 0;
    uint32_t goneResult = 0;    // the end when the owner goes or the dialog
                                // is destroyed from outside
};

// Runs the template modally with owner, then the process's first top-level
// window, then no owner. -1 when none could be created; the dialog's own
// result when it ended itself; st->goneResult otherwise.
uint32_t RunDialog(DlgBase* st, HWND owner, DLGPROC proc);
// Ends the dialog with result (the first end counts).
void DlgEnd(DlgBase* st, uint32_t result);
// The part every dialog shares: skin painting, region, static colours,
// close box and dragging, owner watch, handle report and its clearing.
// Returns true when msg was handled (*ret holds the dialog result).
bool DlgCommonMessage(DlgBase* st, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, INT_PTR* ret);
// Called by each dialog at WM_INITDIALOG: stores the window, reports it
// through phWnd, starts the owner watch.
void DlgCommonInit(DlgBase* st, HWND hwnd);
void DlgTraceCallerCancel(DlgBase* st, uint32_t result);

// ---- Entries (WINAPI, through the table) ----

uint32_t WINAPI ExtUiNotSupported();
uint32_t WINAPI ExtUiNoOp();
uint32_t WINAPI ExtUiSelectKey(SelectKeyParam* param, uint8_t* chosenIndex);
uint32_t WINAPI ExtUiGetPin(PinDlgParam* param, uint8_t* encPin, uint8_t* encPinLen);
uint32_t WINAPI ExtUiChangePin(PinDlgParam* param, uint8_t* encOld, uint8_t* encOldLen, uint8_t* encNew,
                               uint8_t* encNewLen);
uint32_t WINAPI ExtUiChangePinFirstUse(PinDlgParam* param, uint8_t* encOld, uint8_t* encOldLen, uint8_t* encNew,
                                       uint8_t* encNewLen);
uint32_t WINAPI ExtUiMessageBox(MsgBoxParam* param);
uint32_t WINAPI ExtUiSignConfirm(SignConfirmParam* param);
uint32_t WINAPI ExtUiCheckInfo(MsgBoxParam* param);

// The message box behind entry 5, also used for the PIN rule messages.
uint32_t RunMessageBox(const WCHAR* text, uint8_t language, HWND owner, uint32_t style, HWND* phWnd);

// ---- Input-protection hook ----
bool SetForeignHookFilter(bool on);
bool ForeignHookFilterInstalled();
