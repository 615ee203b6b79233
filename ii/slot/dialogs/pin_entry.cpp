/*
 * Checks PINs typed into the dialog library and runs the enter, verify and change loops around it.
 * The dialog, message boxes, random source, key derivation and card are all reached only through
 * the hook tables, each called with the table's ctx. In each round the loops take a caller random,
 * let the dialog return its own random and the enciphered PIN(s), derive the transfer key from
 * both randoms and decipher the PIN. They then check it against the length and character rules and
 * hand it to the card. A rule failure shows its message and repeats the dialog without touching
 * the card. A card failure repeats only while showPinError answers kPinUiRetry.
 */
#include "ii/slot/dialogs/pin_entry.h"

#include "extui/pin_transfer.h"
#include "libs/oslayer/slot_trace.h"
#include "libs/base/wiped.h"

namespace ii_slot {

uint32_t CheckEntryPin(const uint8_t* pin, uint32_t len) {
    // Length is checked before content, so a null pin never reaches the loop; a 5-byte or 21-byte
    // PIN gives kPinMsgLength even if its characters are bad.
    if (pin == nullptr || len < kPinEntryMinLen || len > kPinEntryMaxLen) return kPinMsgLength;
    for (uint32_t i = 0; i < len; ++i) {
        if (pin[i] < 0x20 || pin[i] > 0x7E) return kPinMsgCharacters;
    }
    return 0;
}

namespace {

// One message in three languages, indexed by the language number that MessageText takes.
struct MessageRow {
    uint32_t id;
    const wchar_t* text[3];  // Simplified Chinese, English, Traditional Chinese
};

const MessageRow kMessages[] = {
    {1, {L"QEV银行Velmo提示", L"QEV USB-Key Tips", L"QEV銀行Velmo提示"}},
    {2, {L"密码已经锁死!", L"Pin has been locked!", L"密碼已經鎖死!"}},
    {3,
     {L"由于累计错误%d次，为保护密码，请在Velmo上按键确认",
      L"Due to the accumulated error %d times, in order to protect the pin, please confirm on the USB-Key",
      L"由於累計錯誤%d次，為保護密碼，請在Velmo上按鍵確認"}},
    {4, {L"密码长度应为%d-%d个字符!", L"Pin length-error(%d-%d characters)!", L"密碼長度應為%d-%d個字符!"}},
    {5,
     {L"密码应由字母和其它可见字符组合而成!", L"Pin must be composed of letters and other visable character!",
      L"密碼應由字母和其它可見字符組合而成!"}},
    {6, {L"密码过于简单,请重新输入!", L"The pin strength is too weak, please retype!", L"密碼過于簡單,請重新輸入!"}},
    {7, {L"Velmo密码错误，您还有%d次机会!", L"Pin error! Retry number:%d", L"Velmo密碼錯誤，您還有%d次機會!"}},
    {8,
     {L"请确认是否终止证书更新流程，并到柜台办理密码重置？证书将同步更新",
      L"Please confirm whether or not to terminate the certificate renewal process and go to the counter for "
      L"password-reset? The certificate will be updated synchronously",
      L"請確認是否終止證書更新流程，並到櫃檯辦理密碼重置？證書將同步更新"}},
    {9, {L"请确认您已经插入并选择了一个Velmo", L"Please confirm to plug one USB-Key at least",
         L"請確認您已經插入并選擇了一個Velmo"}},
    {10, {L"请按Velmo确认键后继续", L"Please confirm on the USB-Key", L"請按Velmo確認鍵后繼續"}},
    {11, {L"修改Velmo密码，请按键确认", L"Change user pin, please confirm on the USB-Key", L"修改Velmo密碼，請按鍵確認"}},
    {12, {L"初始化Velmo，请按键确认", L"Initialize DERIdo, please confirm on the USB-Key", L"初始化Velmo，請按鍵確認"}},
    {13, {L"删除证书，请按键确认", L"Delete the certificate, please confirm on the USB-Key", L"刪除證書，請按鍵確認"}},
    {15, {L"您使用的Velmo不支持SM2应用", L"The USB-Key doesn't support SM2 algorithm", L"您使用的Velmo不支持SM2應用"}},
};

}  // namespace

const wchar_t* MessageText(uint32_t id, uint8_t language) {
    // An out-of-range language falls back to English: language 7 returns text[1].
    if (language > 2) language = 1;
    for (const MessageRow& row : kMessages) {
        if (row.id == id) return row.text[language];
    }
    // An unknown id, such as 14, gives an empty string rather than null, so callers can test
    // text[0].
    return L"";
}

uint8_t LanguageFromLangId(uint16_t langId) {
    // A LANGID holds the primary language in its low 10 bits and the sublanguage in its high 6.
    // For example, 0x0804 gives primary 0x04 and sub 2, hence 0. 0x0404 gives sub 1, hence 2.
    // 0x0409 gives primary 0x09, hence 1.
    const uint16_t primary = langId & 0x3FF;
    const uint16_t sub = langId >> 10;
    if (primary != 0x04) return 1;  // LANG_CHINESE
    if (sub == 2) return 0;         // SUBLANG_CHINESE_SIMPLIFIED (PRC)
    if (sub == 1 || sub == 3 || sub == 4 || sub == 5) return 2;
    return 1;
}

PinFailure ClassifyPinFailure(uint32_t status, uint32_t* triesLeft) {
    // Cleared first so that blocked and other statuses report 0 tries.
    if (triesLeft != nullptr) *triesLeft = 0;
    if (status == 0x80616983u || status == 0x806163C0u) return PinFailure::kBlocked;
    if ((status >= 0x806163C1u && status <= 0x806163CFu) || status == 0x80616300u) {
        // The low nibble is the count: 0x806163C3 gives 3 tries, and 0x80616300 gives 0 while
        // still classed as wrong.
        if (triesLeft != nullptr) *triesLeft = status & 15;
        return PinFailure::kWrong;
    }
    return PinFailure::kOther;
}

namespace {
bool DeriveKey(bool (*derive)(void*, const uint8_t*, const uint8_t*, uint8_t*), void* ctx,
               const uint8_t* callerRandom, const uint8_t* dialogRandom, uint8_t* key) {
    // A null deriveKey hook falls back to the library's DerivePinTransferKey.
    return derive != nullptr ? derive(ctx, callerRandom, dialogRandom, key)
                             : DerivePinTransferKey(callerRandom, dialogRandom, key);
}
}  // namespace

uint32_t GetPinThroughDialog(const PinEntryHooks& hooks, uint8_t* pin, uint32_t* len) {
    // Cleared up front so that every early return leaves the caller with an empty buffer and a
    // zero length.
    Wipe(pin, kPinPlainBufBytes);
    *len = 0;
    for (;;) {
        // Declared inside the loop, so each round starts with fresh buffers and a new caller
        // random.
        WipedBytes callerRandom(8);
        WipedBytes dialogRandom(8);
        WipedBytes enc(kPinEncBufBytes);
        WipedBytes key(kPinTransferKeyBytes);
        uint8_t encLen = 0;
        if (!hooks.callerRandom(hooks.ctx, callerRandom.data())) return 0x12340000u;
        const uint32_t rc = hooks.askPin(hooks.ctx, callerRandom.data(), dialogRandom.data(), enc.data(), &encLen);
        // A cancel repeats the dialog only when endOnCancel exists and returns false. With a null
        // hook the cancel falls through to the rc != 0 return.
        if (rc == kPinUiCancelled && hooks.endOnCancel != nullptr && !hooks.endOnCancel(hooks.ctx)) {
            continue;
        }
        if (rc != 0) {
            SLOT_TRACE("PIN dialog ended: 0x%08X", rc);
            return rc;
        }
        SLOT_TRACE("Enc u1PinLen=%u", static_cast<unsigned>(encLen));
        if (!DeriveKey(hooks.deriveKey, hooks.ctx, callerRandom.data(), dialogRandom.data(), key.data())) {
            SLOT_TRACE("PIN transfer key not derived");
            return kPinUiUnavailable;
        }
        // Deciphers straight into the caller's buffer with its full 25-byte capacity; the length
        // returned is what the rules check.
        const uint32_t plainLen = DecipherTransferredPin(key.data(), enc.data(), encLen, reinterpret_cast<char*>(pin),
                                                         kPinPlainBufBytes);
        SLOT_TRACE("Plain u1PinLen=%u g_ulMaxPinLen=%u g_ulMinPinLen=%u", plainLen,
                   static_cast<unsigned>(kPinEntryMaxLen), static_cast<unsigned>(kPinEntryMinLen));
        const uint32_t message = CheckEntryPin(pin, plainLen);
        if (message == 0) {
            *len = plainLen;
            return 0;
        }
        // A rejected PIN is wiped before the message is shown, so it does not stay in the caller's
        // buffer while the dialog runs again.
        Wipe(pin, kPinPlainBufBytes);
        hooks.showRuleMessage(hooks.ctx, message);
    }
}

namespace {
bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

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
        // Unlike the old PIN, the new PIN may not contain a space (0x20).
        if (newPin[i] < 0x21 || newPin[i] > 0x7E) return kPinMsgCharacters;
        (IsLetter(newPin[i]) ? letter : other) = true;
    }
    // At least one letter and one non-letter are required: "abcdefg" and "123456" both fail here.
    if (!letter || !other) return kPinMsgCharacters;
    // Slides a six-character window over the new PIN, so a 6-byte PIN has exactly one window.
    // "abc123" passes because its differences are 1, 1, -50, 1, 1. "x123456" fails on the window
    // "123456".
    for (uint32_t i = 0; i + 6 <= newLen; ++i) {
        bool same = true, up = true, down = true;
        // Compares the five neighbouring pairs inside the window; a single difference that breaks
        // the pattern clears that flag.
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
            // There is no endOnCancel here, so a cancel ends the change loop like any other
            // non-zero dialog result.
            const uint32_t rc = hooks.askPins(hooks.ctx, callerRandom.data(), dialogRandom.data(), encOld.data(),
                                              &encOldLen, encNew.data(), &encNewLen);
            if (rc != 0) {
                SLOT_TRACE("change-PIN dialog ended: 0x%08X", rc);
                return rc;
            }
            SLOT_TRACE("Enc u1PinLen=%u Enc u1PinLen=%u", static_cast<unsigned>(encOldLen),
                       static_cast<unsigned>(encNewLen));
            if (!DeriveKey(hooks.deriveKey, hooks.ctx, callerRandom.data(), dialogRandom.data(), key.data())) {
                SLOT_TRACE("PIN transfer key not derived");
                return kPinUiUnavailable;
            }
            oldLen = DecipherTransferredPin(key.data(), encOld.data(), encOldLen,
                                            reinterpret_cast<char*>(oldPin.data()), kPinPlainBufBytes);
            newLen = DecipherTransferredPin(key.data(), encNew.data(), encNewLen,
                                            reinterpret_cast<char*>(newPin.data()), kPinPlainBufBytes);
        }
        SLOT_TRACE("Plain u1PinLen=%u Plain u1PinLen=%u", oldLen, newLen);
        const uint32_t message = CheckChangePins(oldPin.data(), oldLen, newPin.data(), newLen);
        if (message != 0) {
            hooks.showRuleMessage(hooks.ctx, message);
            // A rule failure repeats the whole round, including a new random and new dialog input
            // for both PINs.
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
        // Rule failures are already looped inside GetPinThroughDialog. Only a dialog result, a
        // failed random or a failed key derivation returns here.
        const uint32_t rc = GetPinThroughDialog(hooks, pin.data(), &len);
        if (rc != 0) return rc;
        const uint32_t status = hooks.verify(hooks.ctx, pin.data(), len);
        // The PIN is wiped as soon as the card has answered, before any error message can keep
        // this round open.
        Wipe(pin.data(), kPinPlainBufBytes);
        if (status == 0) return 0;
        SLOT_TRACE("PIN verification: 0x%08X", status);
        if (hooks.showPinError(hooks.ctx, status) != kPinUiRetry) return status;
    }
}

}  // namespace ii_slot
