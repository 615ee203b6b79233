/*
 * Windows side of the PIN dialogs. It binds the dialog library, then fills hook tables with this
 * file's callbacks: random bytes, the dialog call, rule messages, the card verify or change, error
 * display and cancel handling. It hands those tables to the shared verify, change and get loops.
 * An EntryContext carries the slot and the renewal style to each callback through the void
 * pointer. Message boxes also go through the bound library, with texts from the message table in
 * the system default language.
 */
#include "ii/slot/dialogs/pin_dialog.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "extui/pin_transfer.h"
#include "ii/slot/dialogs/pin_entry.h"
#include "ii/slot/dialogs/pin_notice.h"
#include "ii/slot/dialogs/pin_ui.h"
#include "ii/slot/slot_ops.h"
#include "libs/oslayer/slot_trace.h"
#include "libs/base/wiped.h"

namespace ii_slot {
namespace {

// The dialog's language value is the process language plus one, so 0..2 becomes 1..3.
uint8_t UiLanguage() { return static_cast<uint8_t>(GetDefaultLanguage() + 1); }

// The owner of the PIN entry dialog: in Word, PowerPoint and Excel the
// calling thread's active window, elsewhere the usual owner.
HWND PinOwner() { return IsOfficeProcess() ? GetActiveWindow() : FindOwnerWindow(1); }

// Passed as ctx to every hook: slot is used only by the card hooks, and renewal picks the dialog
// and error-message style.
struct EntryContext {
    uint32_t slot;
    bool renewal;
};

bool CallerRandom(void*, uint8_t out[8]) { return MakeRandomNonZeroBytes(out); }

// Fills a zeroed parameter block and calls the bound getPin; the dialog's random is copied out
// before the block, which held both randoms, is wiped.
uint32_t AskPin(void* ctx, const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t* enc, uint8_t* encLen) {
    PinDlgParam p;
    memset(&p, 0, sizeof p);
    p.language = UiLanguage();
    p.pinKind = 4;
    // Flag 1 asks for the renewal style of the dialog, and 0 for the normal one.
    p.flag = static_cast<EntryContext*>(ctx)->renewal ? 1 : 0;
    p.owner = PinOwner();
    p.m_phWnd = nullptr;
    memcpy(p.callerRandom, callerRandom, 8);
    const uint32_t rc = BoundExtUiTable()->getPin(&p, enc, encLen);
    memcpy(dialogRandom, p.dialogRandom, 8);
    Wipe(&p, sizeof p);
    return rc;
}

// A cancel of the renewal dialog ("Lost Pin"): the user confirms leaving
// the renewal for the counter; No shows the dialog again.
bool EndOnCancel(void* ctx) {
    // Outside renewal, a cancel ends the loop at once.
    if (!static_cast<EntryContext*>(ctx)->renewal) return true;
    // In renewal, Yes ends the loop and resets the style that QueryPinDialogStyle reads, so later
    // calls without a style get the normal dialog.
    const uint32_t answer = ShowMessageById(FindOwnerWindow(1), 8, MB_YESNO | MB_ICONEXCLAMATION);  // 52
    if (answer == IDNO) return false;
    ResetPinDialogStyle(kRegistrarKeyVersion);
    return true;
}

void ShowRuleMessage(void*, uint32_t id) {
    // The length message has the minimum and maximum PIN lengths formatted into it; other rule
    // messages are shown as stored.
    if (id == kPinMsgLength) {
        ShowMessageFormatted(GetActiveWindow(), id, MB_ICONEXCLAMATION, 0);  // 48
    } else {
        ShowMessageById(GetActiveWindow(), id, MB_ICONEXCLAMATION);
    }
}

// The change-PIN counterpart of AskPin: always the normal style (flag 0), owned by
// FindOwnerWindow(1) rather than PinOwner.
uint32_t AskPins(void*, const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t* encOld, uint8_t* encOldLen,
                 uint8_t* encNew, uint8_t* encNewLen) {
    PinDlgParam p;
    memset(&p, 0, sizeof p);
    p.language = UiLanguage();
    p.pinKind = 4;
    p.flag = 0;
    p.owner = FindOwnerWindow(1);
    p.m_phWnd = nullptr;
    memcpy(p.callerRandom, callerRandom, 8);
    const uint32_t rc = BoundExtUiTable()->changePin(&p, encOld, encOldLen, encNew, encNewLen);
    memcpy(dialogRandom, p.dialogRandom, 8);
    Wipe(&p, sizeof p);
    return rc;
}

uint32_t ChangeOnCard(void* ctx, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen) {
    return SlotChangePin(static_cast<EntryContext*>(ctx)->slot, 1, oldPin, oldLen, newPin, newLen);
}

uint32_t VerifyOnCard(void* ctx, const uint8_t* pin, uint32_t len) {
    return SlotVerifyPin(static_cast<EntryContext*>(ctx)->slot, 1, pin, len);
}

// The renewal flag selects the renewal form of the wrong-PIN message.
uint32_t ShowPinError(void* ctx, uint32_t status) {
    return ShowPinErrorMessage(FindOwnerWindow(1), status, static_cast<EntryContext*>(ctx)->renewal);
}

// A silent call shows nothing and returns 0.
uint32_t StopMessage(uint32_t id, bool silent) {
    if (silent) return 0;
    return ShowMessageById(FindOwnerWindow(1), id, MB_ICONHAND);  // 16
}

}  // namespace

uint32_t LoadExtUiLibrary() {
    const uint32_t rc = BindExtUiLibrary();
    // A failed bind installs no notice and is tried again on the next call.
    if (rc == 0) InstallCardWaitNotice();  // once per process
    return rc;
}

// True when the registrar's stored dialog style is nonzero.
bool H_IsUpdatingCert() { return QueryPinDialogStyle(kRegistrarKeyVersion) != 0; }

uint8_t GetDefaultLanguage() { return LanguageFromLangId(GetSystemDefaultLangID()); }

uint32_t VerifyUserPinWithDialog(uint32_t slot) {
    // The slot is checked here as well as in the two-argument overload, which can be called
    // directly.
    if (slot == 0 || slot > 12) return 4;
    const uint32_t rc = LoadExtUiLibrary();
    if (rc != 0) return rc;
    // The style is read only after the library is bound.
    return VerifyUserPinWithDialog(slot, QueryPinDialogStyle(kRegistrarKeyVersion) != 0);
}

uint32_t VerifyUserPinWithDialog(uint32_t slot, bool renewal) {
    if (slot == 0 || slot > 12) return 4;
    const uint32_t rc = LoadExtUiLibrary();
    if (rc != 0) return rc;
    EntryContext ctx{slot, renewal};
    // No change hook is needed for verification; the last hook is left null.
    const PinEntryHooks hooks{&ctx, CallerRandom, AskPin, ShowRuleMessage, VerifyOnCard, ShowPinError, EndOnCancel,
                              nullptr};
    return VerifyPinThroughDialog(hooks);
}

const wchar_t* GetMessageText(uint32_t id, uint8_t language) { return MessageText(id, language); }

uint32_t ChangeUserPinWithDialog(uint32_t slot) {
    if (slot == 0 || slot > 12) return 4;
    const uint32_t rc = LoadExtUiLibrary();
    if (rc != 0) return rc;
    EntryContext ctx{slot, false};
    const PinChangeHooks hooks{&ctx, CallerRandom, AskPins, ShowRuleMessage, ChangeOnCard, ShowPinError, nullptr};
    return ChangePinThroughDialog(hooks);
}

// Always the normal style, with no renewal.
uint32_t GetUserPinWithDialog(uint8_t* pin, uint32_t* len) { return GetUserInputPin(pin, len, false); }

uint32_t GetUserInputPin(uint8_t* pin, uint32_t* len, bool renewal) {
    if (pin == nullptr || len == nullptr) return 87;
    const uint32_t rc = LoadExtUiLibrary();
    if (rc != 0) return rc;
    // Slot 0 and null verify and error hooks: the loop only collects a PIN that passes the rules
    // and never reaches a card.
    EntryContext ctx{0, renewal};
    const PinEntryHooks hooks{&ctx, CallerRandom, AskPin, ShowRuleMessage, nullptr, nullptr, EndOnCancel, nullptr};
    // The plaintext buffer is wiped on return; the PIN is copied out only when the loop succeeded.
    WipedBytes plain(kPinPlainBufBytes);
    uint32_t n = 0;
    const uint32_t got = GetPinThroughDialog(hooks, plain.data(), &n);
    if (got == 0) {
        memcpy(pin, plain.data(), n);  // the rules hold it to 20 bytes
        *len = n;
    }
    return got;
}

uint32_t ShowUiMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, uint32_t style) {
    (void)caption;  // the dialog shows its own caption
    if (text == nullptr) return 87;
    // Counting up to 514 is enough to tell an over-long text (more than 512) from a valid one
    // without reading further; an empty or over-long text returns 2.
    const size_t n = wcsnlen(text, 514);
    if (n == 0 || n > 512) return 2;
    const uint32_t rc = LoadExtUiLibrary();
    if (rc != 0) return rc;
    return ExtUiMessageBox(owner, text, n, UiLanguage(), style);
}

uint32_t ShowMessageById(HWND owner, uint32_t id, uint32_t style) {
    // Message 1 is passed as the caption, but ShowUiMessageBox ignores it.
    return ShowUiMessageBox(owner, MessageText(id, GetDefaultLanguage()), MessageText(1, GetDefaultLanguage()),
                            style);
}

uint32_t ShowMessageFormatted(HWND owner, uint32_t id, uint32_t style, uint32_t value) {
    const wchar_t* format = MessageText(id, GetDefaultLanguage());
    // An id missing from the table yields "", which returns 2 before any formatting.
    if (format[0] == 0) return 2;
    // 513 wide characters hold the 512 that ShowUiMessageBox accepts plus the terminator.
    wchar_t text[513] = {};
    if (id == kPinMsgLength) {
        // The length message takes the minimum and maximum PIN lengths; value is ignored for it.
        swprintf(text, 513, format, static_cast<int>(kPinEntryMinLen), static_cast<int>(kPinEntryMaxLen));
    } else {
        swprintf(text, 513, format, static_cast<int>(value));
    }
    return ShowUiMessageBox(owner, text, MessageText(1, GetDefaultLanguage()), style);
}

uint32_t ShowPinErrorMessage(HWND owner, uint32_t status, bool renewal) {
    uint32_t tries = 0;
    // ClassifyPinFailure also fills tries, the count that the retry message shows.
    switch (ClassifyPinFailure(status, &tries)) {
    case PinFailure::kBlocked:
        // A blocked PIN ends renewal, so the style is reset before the locked message.
        if (renewal) ResetPinDialogStyle(kRegistrarKeyVersion);
        return ShowMessageById(owner, kPinMsgLocked, MB_ICONHAND);  // 16
    case PinFailure::kWrong:
        if (renewal) {
            // In renewal, the retry notice is informational and the loop is always told to retry,
            // whatever the box returns.
            ShowMessageFormatted(owner, kPinMsgRetry, MB_ICONASTERISK, tries);  // 64
            return kPinUiRetry;
        }
        // Otherwise the Retry or Cancel answer itself is returned for the loop to act on.
        return ShowMessageFormatted(owner, kPinMsgRetry, MB_RETRYCANCEL | MB_ICONQUESTION, tries);  // 37
    default:
        // Any other status gets no message and returns 1.
        return 1;
    }
}

uint32_t SelectKeyDialog(SelectKeyParam* param, uint8_t* chosenTag) {
    if (param == nullptr || chosenTag == nullptr) return 87;
    const uint32_t rc = LoadExtUiLibrary();
    if (rc != 0) return rc;
    param->owner = FindOwnerWindow(1);
    param->language = UiLanguage();
    // Starts at 0xFF, so a dialog that reports success without setting an index fails the range
    // check below.
    uint8_t index = 0xFF;
    const uint32_t got = BoundExtUiTable()->selectKey(param, &index);
    if (got != 0) return got;
    // The index must be below both the parameter's count and 10; otherwise the fixed error code is
    // returned and chosenTag is left untouched.
    if (index >= param->count || index >= 10) return 0x12340000u;
    *chosenTag = param->tag[index];
    return 0;
}

// Both stop messages use the hand icon and are skipped when silent.
uint32_t ShowNoKeyMessage(bool silent) { return StopMessage(kMsgNoKey, silent); }
uint32_t ShowNoSm2Message(bool silent) { return StopMessage(kMsgNoSm2, silent); }

}  // namespace ii_slot
