/*
 * Installs HID wait-notice hooks once per process; they forward the wait code to
 * SignConfirmKeyWaitCode, and closing does nothing.
 */
#include "ii/slot/pin_notice.h"

#include <windows.h>

#include "ii/slot/hid_exchange.h"
#include "ii/slot/slot_sign_ex.h"

namespace ii_slot {
namespace {

void OpenHook(uint8_t code) { CardWaitNotice(code); }
void CloseHook() { CloseCardWaitNotice(); }

INIT_ONCE g_installed = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK Install(PINIT_ONCE, PVOID, PVOID*) {
    // Static, so the pointer given to HidSetWaitNotice outlives Install.
    static const HidWaitNotice hook = {OpenHook, CloseHook};
    HidSetWaitNotice(&hook);
    return TRUE;
}

}  // namespace

void InstallCardWaitNotice() { InitOnceExecuteOnce(&g_installed, Install, nullptr, nullptr); }

void CardWaitNotice(uint8_t code) { SignConfirmKeyWaitCode(code); }

void CloseCardWaitNotice() {}

}  // namespace ii_slot
