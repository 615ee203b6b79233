/*
 * Checks PIN text and runs PIN entry, change and verification through caller-supplied hooks. Each
 * dialog round gets a fresh caller random and an encrypted PIN from the dialog, then derives a
 * transfer key from both randoms and deciphers into a buffer that is wiped when the round ends. A
 * rule failure shows a message and asks again; a card failure goes to showPinError, and only
 * kPinUiRetry loops.
 */
#include "ii/slot/pin_entry.h"

#include "extui/pin_transfer.h"
#include "ii/slot/slot_trace.h"
#include "ii/slot/wiped.h"

namespace ii_slot {

// A null pointer or out-of-range length gives kPinMsgLength before any byte is read; every byte
// must then be printable ASCII 0x20..0x7E (space allowed), and 0 means the PIN passes.
uint32_t CheckEntryPin(const uint8_t* pin, uint32_t len) {
    if (pin == nullptr || len < kPinEntryMinLen || len > kPinEntryMaxLen) return kPinMsgLength;
    for (uint32_t i = 0; i < len; ++i) {
        if (pin[i] < 0x20 || pin[i] > 0x7E) return kPinMsgCharacters;
    }
    return 0;
}

// The low 10 bits are the primary language and the upper 6 the sublanguage: 0x0804 (primary 4, sub
// 2) returns 0, 0x0404 (sub 1) returns 2, and a non-Chinese id such as 0x0409 returns 1.
uint8_t LanguageFromLangId(uint16_t langId) {
    const uint16_t primary = langId & 0x3FF;
    const uint16_t sub = langId >> 10;
    if (primary != 0x04) return 1;  // LANG_CHINESE
    if (sub == 2) return 0;         // SUBLANG_CHINESE_SIMPLIFIED (PRC)
    if (sub == 1 || sub == 3 || sub == 4 || sub == 5) return 2;
    return 1;
}

// triesLeft is zeroed first, so it reads 0 for the other outcomes. For the wrong-PIN range the low
// four bits are the count: 0x806163C3 leaves 3, and 0x80616300 leaves 0.
PinFailure ClassifyPinFailure(uint32_t status, uint32_t* triesLeft) {
    if (triesLeft != nullptr) *triesLeft = 0;
    if (status == 0x80616983u || status == 0x806163C0u) return PinFailure::kBlocked;
    if ((status >= 0x806163C1u && status <= 0x806163CFu) || status == 0x80616300u) {
        if (triesLeft != nullptr) *triesLeft = status & 15;
        return PinFailure::kWrong;
    }
    return PinFailure::kOther;
}

// pin must hold kPinPlainBufBytes; it is wiped and len zeroed up front, so an early return leaves
// neither a PIN nor a length.
uint32_t GetPinThroughDialog(const PinEntryHooks& hooks, uint8_t* pin, uint32_t* len) {
    Wipe(pin, kPinPlainBufBytes);
    *len = 0;
    for (;;) {
        WipedBytes callerRandom(8);
        WipedBytes dialogRandom(8);
        WipedBytes enc(kPinEncBufBytes);
        WipedBytes key(kPinTransferKeyBytes);
        uint8_t encLen = 0;
        if (!hooks.callerRandom(hooks.ctx, callerRandom.data())) return 0x12340000u;
        const uint32_t rc = hooks.askPin(hooks.ctx, callerRandom.data(), dialogRandom.data(), enc.data(), &encLen);
        if (rc != 0) {
            SLOT_TRACE("PIN dialog ended: 0x%08X", rc);
            return rc;
        }
        SLOT_TRACE("Enc u1PinLen=%u", static_cast<unsigned>(encLen));
        uint32_t plainLen = 0;
        // If key derivation fails, plainLen stays 0, so CheckEntryPin reports kPinMsgLength and
        // the dialog is shown again rather than returning.
        if (DerivePinTransferKey(callerRandom.data(), dialogRandom.data(), key.data())) {
            plainLen = DecipherTransferredPin(key.data(), enc.data(), encLen, reinterpret_cast<char*>(pin),
                                              kPinPlainBufBytes);
        }
        SLOT_TRACE("Plain u1PinLen=%u g_ulMaxPinLen=%u g_ulMinPinLen=%u", plainLen,
                   static_cast<unsigned>(kPinEntryMaxLen), static_cast<unsigned>(kPinEntryMinLen));
        const uint32_t message = CheckEntryPin(pin, plainLen);
        if (message == 0) {
            *len = plainLen;
            return 0;
        }
        // The rejected plaintext is wiped before the message shows; the randoms, ciphertext and
        // key are wiped when their WipedBytes leave scope at the end of the iteration.
        Wipe(pin, kPinPlainBufBytes);
        hooks.showRuleMessage(hooks.ctx, message);
    }
}

namespace {
bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

// The old PIN only needs the entry rules. The new one excludes space (it starts at 0x21), needs at
// least one ASCII letter and one non-letter, and may not hold six bytes in a row that are equal or
// step by exactly +1 or -1.
uint32_t CheckChangePins(const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen) {
    if (oldPin == nullptr || newPin == nullptr || oldLen < kPinEntryMinLen || oldLen > kPinEntryMaxLen ||
        newLen < kPinEntryMinLen || newLen > kPinEntryMaxLen) {
        return kPinMsgLength;
    }
    for (uint32_t i = 0; i < oldLen; ++i) {
        if (oldPin[i] < 0x20 || oldPin[i] > 0x7E) return kPinMsgCharacters;
    }
    bool letter = false, other = false;
    for (uint32_t i = 0; i < newLen; ++i) {
        if (newPin[i] < 0x21 || newPin[i] > 0x7E) return kPinMsgCharacters;
        (IsLetter(newPin[i]) ? letter : other) = true;
    }
    if (!letter || !other) return kPinMsgCharacters;
    // Windows of six bytes, so for newLen 8 i runs from 0 to 2; differences are raw bytes, so
    // "a123456" is weak through "123456".
    for (uint32_t i = 0; i + 6 <= newLen; ++i) {
        bool same = true, up = true, down = true;
        for (uint32_t k = i + 1; k < i + 6; ++k) {
            const int d = static_cast<int>(newPin[k]) - static_cast<int>(newPin[k - 1]);
            same = same && d == 0;
            up = up && d == 1;
            down = down && d == -1;
        }
        if (same || up || down) return kPinMsgWeak;
    }
    return 0;
}

uint32_t ChangePinThroughDialog(const PinChangeHooks& hooks) {
    for (;;) {
        WipedBytes oldPin(kPinPlainBufBytes);
        WipedBytes newPin(kPinPlainBufBytes);
        uint32_t oldLen = 0, newLen = 0;
        {
            WipedBytes callerRandom(8);
            WipedBytes dialogRandom(8);
            WipedBytes encOld(kPinEncBufBytes);
            WipedBytes encNew(kPinEncBufBytes);
            WipedBytes key(kPinTransferKeyBytes);
            uint8_t encOldLen = 0, encNewLen = 0;
            if (!hooks.callerRandom(hooks.ctx, callerRandom.data())) return 0x12340000u;
            const uint32_t rc = hooks.askPins(hooks.ctx, callerRandom.data(), dialogRandom.data(), encOld.data(),
                                              &encOldLen, encNew.data(), &encNewLen);
            if (rc != 0) {
                SLOT_TRACE("change-PIN dialog ended: 0x%08X", rc);
                return rc;
            }
            SLOT_TRACE("Enc u1PinLen=%u Enc u1PinLen=%u", static_cast<unsigned>(encOldLen),
                       static_cast<unsigned>(encNewLen));
            if (DerivePinTransferKey(callerRandom.data(), dialogRandom.data(), key.data())) {
                oldLen = DecipherTransferredPin(key.data(), encOld.data(), encOldLen,
                                                reinterpret_cast<char*>(oldPin.data()), kPinPlainBufBytes);
                newLen = DecipherTransferredPin(key.data(), encNew.data(), encNewLen,
                                                reinterpret_cast<char*>(newPin.data()), kPinPlainBufBytes);
            }
        }
        SLOT_TRACE("Plain u1PinLen=%u Plain u1PinLen=%u", oldLen, newLen);
        const uint32_t message = CheckChangePins(oldPin.data(), oldLen, newPin.data(), newLen);
        if (message != 0) {
            hooks.showRuleMessage(hooks.ctx, message);
            continue;
        }
        const uint32_t status = hooks.change(hooks.ctx, oldPin.data(), oldLen, newPin.data(), newLen);
        if (status == 0) return 0;
        SLOT_TRACE("PIN change: 0x%08X", status);
        if (hooks.showPinError(hooks.ctx, status) != kPinUiRetry) return status;
    }
}

uint32_t VerifyPinThroughDialog(const PinEntryHooks& hooks) {
    for (;;) {
        WipedBytes pin(kPinPlainBufBytes);
        uint32_t len = 0;
        const uint32_t rc = GetPinThroughDialog(hooks, pin.data(), &len);
        if (rc != 0) return rc;
        const uint32_t status = hooks.verify(hooks.ctx, pin.data(), len);
        // The plaintext is wiped right after verify, so it is not held while the error dialog is
        // up.
        Wipe(pin.data(), kPinPlainBufBytes);
        if (status == 0) return 0;
        SLOT_TRACE("PIN verification: 0x%08X", status);
        if (hooks.showPinError(hooks.ctx, status) != kPinUiRetry) return status;
    }
}

}  // namespace ii_slot
