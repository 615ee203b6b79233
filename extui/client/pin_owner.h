// The owner window of the PIN dialogs, the Office check and the certificate
// registrar's answer about the PIN dialog's style (Windows). Only Win32
// beneath them, so every library that shows the PIN dialogs (the II token
// library, Quessar's token API) links this one rather than its own copy.
//
// Nothing here takes a lock. The registrar is only ever asked with a
// bounded send (about one second, no wait on a hung window): the caller may
// hold a machine-wide device lock, and the answer only picks the style of
// the PIN dialog.
#ifndef II_SLOT_PIN_OWNER_H
#define II_SLOT_PIN_OWNER_H

#include <windows.h>

#include <stdint.h>

#include "extui/client/office_host.h"

namespace ii_slot {

enum : uint32_t {
    kRegistrarWindowMarker = 0x4B9DEF83u,  // the registrar window's user data
    kRegistrarKeyVersion = 4,              // this token's key version
    kRegistrarClear = 0x10000000u,         // | key version: drop the flag
    kRegistrarWaitMs = 1000,               // bound of each send
};

enum : int {
    kOwnerFirstOfProcess = 0,
    kOwnerIi = 1,
    kOwnerXc = 2,
};

// The owner of a dialog. Mode kOwnerIi (and any mode but the two others):
// the active window of the calling thread, else that of the foreground
// thread, else the thread's active window when visible, else its last
// active pop-up when visible, else the foreground window (null when there
// is none). Mode kOwnerXc, the rule of Quessar's token API: the active
// window of the calling thread, else that of the foreground thread, else
// the last active pop-up of the thread's active window, else null; never
// another program's foreground window, whose input the dialog would join.
// Mode kOwnerFirstOfProcess: the first top-level window, in enumeration
// order, of this process.
HWND FindOwnerWindow(int mode);

// The window functions of the owner search, so that tests can stand in
// for the desktop.
struct OwnerWindowApi {
    BOOL(WINAPI* getGuiThreadInfo)(DWORD thread, PGUITHREADINFO info);
    HWND(WINAPI* getActiveWindow)();
    HWND(WINAPI* getLastActivePopup)(HWND window);
    BOOL(WINAPI* isWindowVisible)(HWND window);
    HWND(WINAPI* getForegroundWindow)();
};
// Replaces the table the searches use (null: the system's functions
// again). Not for use while another thread searches.
void SetOwnerWindowApi(const OwnerWindowApi* api);

// True when the main module is Word, PowerPoint or Excel ("WINWORD.EXE",
// "POWERPNT.EXE", "EXCEL.EXE", any case): IsOfficeHostPath of its path.
bool IsOfficeProcess();

// The first top-level window whose user data is the registrar's marker;
// null when there is none. Once found, the window is kept while it lives
// and keeps the marker (checked with one call each time); only then are
// the top-level windows walked again.
HWND FindRegistrarWindow();

// Asks the registrar whether it holds the PIN-dialog style flag for the key
// version (the II token's is 4): clears the process's flag, then sends the
// registered message "WM_MESSAGE_GETPIN_STATUS" (wParam the key version,
// lParam this process's id) to the marked window. 1 when it answers
// non-zero (the flag is set), 0 when it answers 0, there is no marked
// window, or it does not answer within the bound.
uint32_t QueryPinDialogStyle(uint32_t keyVersion);
// The flag the last query left (0 or 1).
uint32_t PinDialogStyleFlag();
// Tells the registrar to drop its flag for the key version (wParam
// 0x10000000 | version, lParam 0; bounded like the query; the answer is not
// used) and clears the process's flag.
void ResetPinDialogStyle(uint32_t keyVersion);

}  // namespace ii_slot

#endif
