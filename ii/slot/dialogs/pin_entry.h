// PIN entry through the dialog library, the library's side: the rules an
// entered PIN must pass, the decipher of the PIN the dialog hands back, and
// the verification loop. Pure code: the dialog, the message boxes and the
// card are reached through hooks, so the loop runs natively with fakes and
// under Windows with the real dialog library and SlotVerifyPin.
//
// Every plain and enciphered PIN buffer and every transfer key is wiped on
// every way out. Traces carry lengths only.
#ifndef II_SLOT_PIN_ENTRY_H
#define II_SLOT_PIN_ENTRY_H

#include <stdint.h>

namespace ii_slot {

enum : uint32_t {
    kPinEntryMinLen = 6,
    kPinEntryMaxLen = 20,
    kPinPlainBufBytes = 25,     // 20-byte PIN, padding slack, terminator
    kPinEncBufBytes = 256,      // the dialog reports a u8 length
    kPinMsgLength = 4,          // "PIN length ..." (formatted with 6 and 20)
    kPinMsgCharacters = 5,      // a character outside the allowed range
    kPinMsgLocked = 2,          // "Pin has been locked!"
    kPinMsgWeak = 6,            // "The pin strength is too weak, please retype!"
    kPinMsgRetry = 7,           // "Pin error! Retry number:%d"
    kPinUiUnavailable = 1114,   // the dialog library is missing or incomplete
    kPinUiRetry = 4,            // the message box's Retry (IDRETRY)
    kPinUiCancelled = 0x12340003u,  // the dialog's Cancel (or "Lost Pin")
};

// 0 when an entered PIN passes: 6 to 20 bytes, each 0x20..0x7E; else the
// message id to show (kPinMsgLength or kPinMsgCharacters). Null with a
// non-zero length counts as a length failure.
uint32_t CheckEntryPin(const uint8_t* pin, uint32_t len);

// Process language (0 Simplified Chinese, 1 English, 2 Traditional) from a
// Windows LANGID: non-Chinese 1; PRC 0; Chinese sublanguages 1, 3, 4, 5 give
// 2; any other 1. The dialog library takes it + 1.
uint8_t LanguageFromLangId(uint16_t langId);

// The user-visible message of id in language (0 Simplified Chinese, 1
// English, 2 Traditional Chinese; any other English): ids 1 to 13 and 15;
// "" for any other id. Texts 3 and 7 take one %d, text 4 two.
const wchar_t* MessageText(uint32_t id, uint8_t language);

// What a failed verification means to the loop.
enum class PinFailure { kBlocked, kWrong, kOther };
// 0x80616983 and 0x806163C0: blocked. 0x806163C1..CF and 0x80616300: wrong,
// *triesLeft = status & 15. Anything else: other.
PinFailure ClassifyPinFailure(uint32_t status, uint32_t* triesLeft);

struct PinEntryHooks {
    void* ctx;
    // Eight caller random bytes, none zero; false when the generator failed.
    bool (*callerRandom)(void* ctx, uint8_t out[8]);
    // Runs the PIN dialog with the caller random. On 0 the dialog's random
    // is in dialogRandom and the enciphered PIN in enc (kPinEncBufBytes
    // room), its length in *encLen. Any other result is the dialog's own
    // (cancel, failure) and ends the loop without reaching the card.
    uint32_t (*askPin)(void* ctx, const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t* enc,
                       uint8_t* encLen);
    // Shows a rule message (kPinMsgLength, kPinMsgCharacters); the dialog
    // shows again afterwards.
    void (*showRuleMessage)(void* ctx, uint32_t messageId);
    // Sends the PIN to the card.
    uint32_t (*verify)(void* ctx, const uint8_t* pin, uint32_t len);
    // After a failed verification: kPinUiRetry to ask again, anything else
    // ends the loop with the card's status.
    uint32_t (*showPinError)(void* ctx, uint32_t status);
    // The user cancelled the dialog (kPinUiCancelled): true ends the loop
    // with that result, false shows the dialog again. Null: always ends.
    bool (*endOnCancel)(void* ctx);
    // Derives the PIN transfer key from the two randoms. Null:
    // DerivePinTransferKey.
    bool (*deriveKey)(void* ctx, const uint8_t callerRandom[8], const uint8_t dialogRandom[8], uint8_t key[16]);
};

// Asks until the dialog returns a PIN that passes the rules. 0 with the PIN
// in pin (kPinPlainBufBytes room, zero-terminated) and *len; else the
// dialog's result (pin wiped), 0x12340000 when no random could be made, or
// 1114 when the transfer key cannot be derived (the dialog is not shown
// again). A cancel shows the dialog again while endOnCancel says so.
uint32_t GetPinThroughDialog(const PinEntryHooks& hooks, uint8_t* pin, uint32_t* len);

// The verification loop: dialog, card, and on a wrong PIN the error message
// and the dialog again while it answers Retry. 0 once the card accepts; the
// dialog's result when it ends without a PIN (the card never sees it); the
// card's status when the loop ends after a failed verification.
uint32_t VerifyPinThroughDialog(const PinEntryHooks& hooks);

// 0 when an old and a new PIN pass the change rules; else the message id
// of the first failing check, in this order: either length outside 6..20
// (kPinMsgLength); an old PIN byte outside 0x20..0x7E, a new PIN byte
// outside 0x21..0x7E, a new PIN without a letter or without a non-letter
// (kPinMsgCharacters); six neighbouring new PIN characters all equal, or
// rising or falling by exactly one each (kPinMsgWeak).
uint32_t CheckChangePins(const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen);

struct PinChangeHooks {
    void* ctx;
    bool (*callerRandom)(void* ctx, uint8_t out[8]);
    // Runs the change-PIN dialog; on 0 both enciphered PINs (kPinEncBufBytes
    // room each) with their lengths and the dialog's random.
    uint32_t (*askPins)(void* ctx, const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t* encOld,
                        uint8_t* encOldLen, uint8_t* encNew, uint8_t* encNewLen);
    void (*showRuleMessage)(void* ctx, uint32_t messageId);
    // Sends the change to the card.
    uint32_t (*change)(void* ctx, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen);
    uint32_t (*showPinError)(void* ctx, uint32_t status);
    // As PinEntryHooks::deriveKey.
    bool (*deriveKey)(void* ctx, const uint8_t callerRandom[8], const uint8_t dialogRandom[8], uint8_t key[16]);
};

// The change loop: dialog, rules (a failure shows its message and the
// dialog again, never reaching the card), the card, and after a failed
// change the error message and the dialog again while it answers Retry.
// 0 once the card took the new PIN; the dialog's result when it ends
// without PINs; 1114 when the transfer key cannot be derived; the card's
// status when the loop ends after a failure.
uint32_t ChangePinThroughDialog(const PinChangeHooks& hooks);

}  // namespace ii_slot

#endif
