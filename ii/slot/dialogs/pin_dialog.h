// The PIN entry through the dialog library Fennow (Windows); the binding
// itself is ext_ui_binding.h.
#ifndef II_SLOT_PIN_DIALOG_H
#define II_SLOT_PIN_DIALOG_H

#include <windows.h>

#include <stdint.h>

#include "extui/ext_ui.h"
#include "extui/client/ext_ui_binding.h"

namespace ii_slot {

// BindExtUiLibrary (ext_ui_binding.h), and once bound the key-wait notice
// on the transport. 0 once the dialog library is bound; 1114 when it is
// missing from our folder, has no GetExtUIFunList or leaves an entry null
// (tried again on the next call).
uint32_t LoadExtUiLibrary();

// A message text by id in language (0, 1, 2; others English); "" for an
// id the table does not hold.
const wchar_t* GetMessageText(uint32_t id, uint8_t language);

// The process language (0, 1, 2) from the system default language.
uint8_t GetDefaultLanguage();

// The PIN entry dialog's loop: asks for the user PIN of the slot through
// the dialog and verifies it on the card, showing the wrong-PIN and
// blocked-PIN messages. 0 when verified; 4 for a slot outside 1..12; 1114
// without the dialog library; the dialog's result when it ends without a
// PIN; else the card's status. The caller holds the device lock. The
// registrar is asked first (bounded) for the dialog's style.
uint32_t VerifyUserPinWithDialog(uint32_t slot);
// The same loop in the style the caller asked the registrar for before it
// took its locks (H_IsUpdatingCert): with renewal the PIN dialog has its
// "Lost Pin" button and the wrong-PIN message its renewal form.
uint32_t VerifyUserPinWithDialog(uint32_t slot, bool renewal);

// The change-PIN dialog's loop: the old and new user PIN through the
// dialog, the change rules (a PIN that breaks them never reaches the
// card), the change on the card and the wrong-PIN and blocked-PIN
// messages. Results as VerifyUserPinWithDialog.
uint32_t ChangeUserPinWithDialog(uint32_t slot);

// The PIN dialog alone (normal style): the PIN that passed the rules is
// copied to pin (at most 20 bytes, not terminated; the caller's buffer
// must hold 20) with its length. 0; 87 for a null argument; 1114 without
// the dialog library; else the dialog's result.
uint32_t GetUserPinWithDialog(uint8_t* pin, uint32_t* len);

}  // namespace ii_slot

#endif
