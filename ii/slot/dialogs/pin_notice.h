// The key-wait notice: what the library does when the key's status frames
// ask the user for its button (prompt codes, reported by the transport's
// wait-notice hook once per change of code, and closed when the exchange
// that opened one ends). Windows only.
#ifndef II_SLOT_PIN_NOTICE_H
#define II_SLOT_PIN_NOTICE_H

#include <stdint.h>

namespace ii_slot {

// Installs CardWaitNotice / CloseCardWaitNotice on the transport's hook
// (once; later calls do nothing).
void InstallCardWaitNotice();

// A new prompt code from the key. The codes of a confirmed signing (136
// and 137 restart its countdown, 138 says the key waits for the button)
// go to the signing; the others show nothing yet.
void CardWaitNotice(uint8_t code);
// The exchange that reported a code has ended.
void CloseCardWaitNotice();
// Library detach: gives back what the hook took. Every exchange has closed
// its notice by then.
void CardWaitNoticeDetach();

}  // namespace ii_slot

#endif
