// What the provider needs of the library's user side besides the PIN loops
// (Windows): the owner window of its dialogs, the certificate registrar's
// answer about a renewal, the key-selection dialog and the library's
// message boxes.
//
// Nothing here takes the device lock. The owner window, the Office check
// and the registrar's answer are in pin_owner.h.
#ifndef II_SLOT_PIN_UI_H
#define II_SLOT_PIN_UI_H

#include <windows.h>

#include <stdint.h>

#include "extui/ext_ui.h"
#include "extui/client/pin_owner.h"

namespace ii_slot {

enum : uint32_t {
    kMsgNoKey = 9,   // "Please confirm to plug one USB-Key at least"
    kMsgNoSm2 = 15,  // "The USB-Key doesn't support SM2 algorithm"
};

// The provider's renewal question, asked before it takes its locks: true
// while the registrar says a certificate renewal runs for this token. The
// answer selects the renewal variant of the PIN dialog ("Lost Pin") and of
// the wrong-PIN message (VerifyUserPinWithDialog's renewal argument).
bool H_IsUpdatingCert();

// The key-selection dialog: sets the block's owner (FindOwnerWindow(1))
// and language, and returns in *chosenTag the caller's tag of the entry
// the user chose. 0; 87 for a null argument; 1114 without the dialog
// library; 0x12340000 when the dialog reports an index outside the block's
// entries; else the dialog's result (0x12340003 when cancelled, 0x12340002
// for a count of 0 or above 10 or an empty name). Never call it in a
// silent context.
uint32_t SelectKeyDialog(SelectKeyParam* param, uint8_t* chosenTag);

// A message box of the dialog library with text (the caption argument is
// not passed on: the dialog shows its own). 87 for a null text; 2 for an
// empty text or one above 512 characters; 1114 without the dialog
// library; else the dialog's result (the button chosen, IDOK to IDNO).
uint32_t ShowUiMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, uint32_t style);
// The library's message id in the process language in a message box;
// ShowMessageFormatted formats it with value (ids 3 and 7). 2 for an id
// without text.
uint32_t ShowMessageById(HWND owner, uint32_t id, uint32_t style);
uint32_t ShowMessageFormatted(HWND owner, uint32_t id, uint32_t style, uint32_t value);

// The provider's stop messages (owner FindOwnerWindow(1), stop icon):
// message 9 when a new key set finds no token to put it on, message 15
// when the token has no SM2. In a silent context nothing is shown and 0
// returned; else the box's result.
uint32_t ShowNoKeyMessage(bool silent);
uint32_t ShowNoSm2Message(bool silent);

// After a failed PIN verification or change (owner: the dialog's owner):
// blocked (0x80616983, 0x806163C0): with renewal the registrar's flag is
// dropped first; "Pin has been locked!" (stop icon); the box's result.
// Wrong (0x806163C1..CF, 0x80616300): "Pin error! Retry number:%d" with
// the tries left, Retry/Cancel (4 = Retry: ask again), or with renewal an
// information box whose OK also asks again (4). Any other status: 1.
uint32_t ShowPinErrorMessage(HWND owner, uint32_t status, bool renewal);

// The PIN dialog in the given style (renewal: the "Lost Pin" button; a
// cancel then asks message 8, whose No shows the dialog again and any
// other answer drops the registrar's flag and returns 0x12340003). The
// checked PIN (6 to 20 bytes of 0x20..0x7E) is copied to pin, which must
// hold 20 bytes, with its length. 0; 87 for a null argument; 1114 without
// the dialog library; else the dialog's result. Owner: the active window
// in an Office program, else FindOwnerWindow(1).
uint32_t GetUserInputPin(uint8_t* pin, uint32_t* len, bool renewal);

}  // namespace ii_slot

#endif
