/*
 * Gets a PIN for a token key and logs the user in, choosing between the cross-process PIN cache
 * and the PIN dialog. LoginWithPin loops over GetPinForLogin, which tries the cache only on an
 * unforced first round and otherwise prompts through PromptForPin and AskPinOnce. Each user
 * C_Login goes through LoginOnce, which stores a PIN that worked in the cache.
 * VerifyPinWithPrompts wraps LoginWithPin with wrong-PIN and locked-PIN messages and forces every
 * round after the first. Key state lives in Xc().keys, indexed by a position below kXcKeyCount.
 */
#include "legacy/xc/xc_pin_path.h"

#include <string.h>
#include <wchar.h>

#include "extui/ext_ui.h"
#include "extui/pin_transfer.h"
#include "libs/base/bytes.h"
#include "extui/client/ext_ui_binding.h"
#include "extui/client/pin_owner.h"
#include "legacy/services/csp_services.h"
#include "legacy/xc/xc_pin_cache.h"
#include "legacy/xc/xc_pin_text.h"
#include "legacy/xc/xc_state.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the dialog library's texts are UTF-16");
static_assert(static_cast<uint32_t>(kXcPinTextSize) > static_cast<uint32_t>(kPinTransferMaxPin), "a PIN text holds the longest PIN and its zero");
static_assert(static_cast<uint32_t>(kXcSoPinMax) >= static_cast<uint32_t>(kXcPinTextSize), "the SO buffer holds a PIN text");

namespace {

// The registrar's key version of the older tokens.
const uint32_t kKeyVersion = 1;

// Styles are passed to ExtUiMessageBox through ShowUiMessage, and the button values are compared
// with its result.
enum : uint32_t {
    kStyleRetryCancel = 0x25,   // question, Retry and Cancel
    kStyleRuleBroken = 0x30,    // exclamation, OK
    kStyleConfirmCancel = 0x34, // exclamation, Yes and No
    kStyleInformation = 0x40,   // information, OK
    kButtonCancel = 2,
    kButtonRetry = 4,
    kButtonNo = 7,
    // Room for the dialog's enciphered PIN. It is passed in and updated as encryptedLength.
    kEncryptedPinRoom = 48,
};

// Wipes a buffer of secrets when it goes out of scope, whichever way.
class Wiped {
public:
    Wiped(void* p, size_t n) : p_(p), n_(n) {}
    ~Wiped() { ii_base::Wipe(p_, n_); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    void* p_;
    size_t n_;
};

CK_FUNCTION_LIST* P11() {
    return Xc().p11;
}

// A serial of all zero bytes counts as none. It decides both whether the token info must still be
// read and whether the cache, keyed by the 16-byte PKCS#11 serial, can be used.
bool HasSerial(const XcKeyState& state) {
    for (uint8_t b : state.tokenInfo.serialNumber) {
        if (b != 0) {
            return true;
        }
    }
    return false;
}

const wchar_t* Text(uint32_t message) {
    return reinterpret_cast<const wchar_t*>(XcMessageText(message, XcUiLanguage()));
}

bool IsDeviceWrongPin(uint32_t rv) {
    // True for any value equal to 0x806163C0 in all but its low four bits. VerifyPinWithPrompts
    // passes those bits on to XcFormatTriesLeft.
    return (rv & 0xFFFFFFF0u) == 0x806163C0u;
}

// A cached PIN that the token refused (or that met a blocked PIN) must
// never be sent again.
bool Refused(uint32_t rv) {
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED || IsDeviceWrongPin(rv);
}

// One C_Login of the user and what follows it for the key state and the
// cache.
CK_RV LoginOnce(uint32_t position, const uint8_t* pin, uint32_t length) {
    XcKeyState& state = Xc().keys[position];
    const CK_RV rv = P11()->C_Login(state.session, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(pin), length);
    // A PIN that logged in is written to the cache on every success, refreshing its entry. A
    // failed login clears loggedIn.
    if (rv == CKR_OK) {
        state.loggedIn = 1;
        XcStoreCachedPin(position, pin, length);
    } else {
        state.loggedIn = 0;
    }
    return rv;
}

// Only printable ASCII, 0x20 through 0x7E, passes. An empty PIN passes here and is left to the
// length rule.
bool PinTextAcceptable(const char* pin, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = static_cast<uint8_t>(pin[i]);
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// One round of the PIN dialog: 0 and the deciphered PIN in plain (its
// length in *length, possibly 0), or the dialog's result.
uint32_t AskPinOnce(HWND owner, uint32_t noCancel, char* plain, uint32_t plainSize, uint32_t* length) {
    *length = 0;
    PinDlgParam param;
    memset(&param, 0, sizeof(param));
    Wiped wipeParam(&param, sizeof(param));
    uint8_t encrypted[kEncryptedPinRoom];
    Wiped wipeEncrypted(encrypted, sizeof(encrypted));
    uint8_t key[kPinTransferKeyBytes];
    Wiped wipeKey(key, sizeof(key));

    // The caller's half comes from the system's generator, new for every
    // showing of the dialog (no round's transfer key serves another).
    if (!MakeRandomNonZeroBytes(param.callerRandom)) {
        return kXcDialogMissing;
    }
    param.language = static_cast<uint8_t>(XcUiLanguage() + 1);
    param.pinKind = kPinKindOlder1;
    param.flag = noCancel != 0 ? 1 : 0;
    param.owner = owner;
    param.m_phWnd = nullptr;
    uint8_t encryptedLength = kEncryptedPinRoom;
    const ExtUiFunctionTable* table = ii_slot::BoundExtUiTable();
    if (table == nullptr) {
        return kXcDialogMissing;
    }
    // A nonzero dialog result, such as a cancel, is returned unchanged with *length still 0.
    const uint32_t rc = table->getPin(&param, encrypted, &encryptedLength);
    if (rc != 0) {
        return rc;
    }
    // The transfer key is derived from both random halves, the caller's and the dialog's. It is
    // wiped with the enciphered bytes on return.
    if (!DerivePinTransferKey(param.callerRandom, param.dialogRandom, key)) {
        return kXcDialogMissing;
    }
    // A length of 0, above 24 or not a whole number of blocks gives the
    // empty PIN, which the length rule then refuses.
    *length = DecipherTransferredPin(key, encrypted, encryptedLength, plain, plainSize);
    return 0;
}

}  // namespace

uint32_t XcUiLanguage() {
    return XcUiLanguageIndex(GetSystemDefaultLangID());
}

HWND XcDialogOwner() {
    return IsOfficeHostProcess() ? GetActiveWindow() : ii_slot::FindOwnerWindow(ii_slot::kOwnerXc);
}

uint32_t ShowUiMessage(HWND owner, const wchar_t* text, uint32_t style) {
    if (text == nullptr) {
        return kXcBadPointer;
    }
    // wcsnlen stops at 513 so the test can catch an over-long text: 512 characters pass, while 513
    // or more and the empty text give kXcBadPointer.
    const size_t n = wcsnlen(text, 513);
    if (n == 0 || n > 512) {
        return kXcBadPointer;
    }
    return ii_slot::ExtUiMessageBox(owner, text, n, static_cast<uint8_t>(XcUiLanguage() + 1), style);
}

// Only CKR_PIN_INCORRECT is refined: when the session's device error matches IsDeviceWrongPin,
// that code replaces it. Any other value is returned as is.
uint32_t MapPinErrorToDeviceCode(CK_SESSION_HANDLE session, uint32_t rv) {
    if (rv != CKR_PIN_INCORRECT) {
        return rv;
    }
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof(info));
    if (P11()->C_GetSessionInfo(session, &info) == CKR_OK && IsDeviceWrongPin(info.ulDeviceError)) {
        return info.ulDeviceError;
    }
    return rv;
}

uint32_t PromptForPin(char* text, uint32_t noCancel) {
    if (text == nullptr) {
        return kXcBadPointer;
    }
    // text is left empty on every failure return, so callers never see a stale PIN.
    text[0] = 0;
    if (ii_slot::BindExtUiLibrary() != 0) {
        XcLog(1, "PIN dialog: the dialog library is missing");
        return kXcDialogMissing;
    }
    const HWND owner = XcDialogOwner();
    const XcSettings& settings = Xc().settings;
    char plain[kPinTransferMaxCipher + 8];
    Wiped wipePlain(plain, sizeof(plain));
    for (;;) {
        uint32_t length = 0;
        const uint32_t rc = AskPinOnce(owner, noCancel, plain, sizeof(plain), &length);
        // With noCancel a cancel must be confirmed: No shows the dialog again. Any other answer,
        // including a box that failed to show, resets the dialog style and cancels.
        if (rc == kXcPinCancelled && noCancel != 0) {
            if (ShowUiMessage(owner, Text(kXcMsgCancelConfirm), kStyleConfirmCancel) == kButtonNo) {
                continue;
            }
            ii_slot::ResetPinDialogStyle(kKeyVersion);
            XcLog(2, "PIN dialog: cancel confirmed");
            return kXcPinCancelled;
        }
        if (rc != 0) {
            XcLog(2, "PIN dialog: 0x%08X", rc);
            return rc;
        }
        // length < kXcPinTextSize keeps room for the zero written after the PIN. Example: with a
        // rule of 4..8, a 3-character PIN shows the length message, and a 6-character one
        // containing a tab shows the characters message.
        const bool lengthOk = length >= static_cast<uint32_t>(settings.minPinLen) &&
                              length <= static_cast<uint32_t>(settings.maxPinLen) && length < kXcPinTextSize;
        if (lengthOk && PinTextAcceptable(plain, length)) {
            memcpy(text, plain, length);
            text[length] = 0;
            return 0;
        }
        XcLog(2, "PIN dialog: a PIN of %u characters breaks the rule", length);
        ShowUiMessage(owner, Text(lengthOk ? kXcMsgPinCharacters : kXcMsgPinLength), kStyleRuleBroken);
    }
}

bool XcHasUsableCachedPin(uint32_t position) {
    if (position >= kXcKeyCount) {
        return false;
    }
    const XcKeyState& state = Xc().keys[position];
    const XcSettings& settings = Xc().settings;
    // Mirrors the cache step of GetPinForLogin (same conditions, length rule and sharing test)
    // without logging in.
    if (state.noPinCache != 0 || !HasSerial(state) || OpenPinCache() == 0) {
        return false;
    }
    uint8_t pin[kPinBlockMaxPin];
    Wiped wipePin(pin, sizeof(pin));
    uint32_t length = 0;
    if (PinCacheLoad(state.tokenInfo.serialNumber, pin, &length, static_cast<uint32_t>(settings.minPinLen),
                     static_cast<uint32_t>(settings.maxPinLen)) == 0 ||
        length == 0) {
        return false;
    }
    // A cached PIN is used across processes only when sharing is set to 1. Otherwise it is used
    // only once this key has logged in within this process.
    return settings.sharePinAcrossProcess == 1 || state.loggedIn != 0;
}

uint32_t GetPinForLogin(uint32_t position, uint32_t kind, uint8_t* pin, uint32_t* length, uint32_t* fromDialog,
                        uint32_t noCancel, uint32_t force) {
    if (position >= kXcKeyCount || pin == nullptr || length == nullptr || fromDialog == nullptr) {
        return kXcBadArgument;
    }
    *length = 0;
    XcKeyState& state = Xc().keys[position];
    const XcSettings& settings = Xc().settings;
    CK_TOKEN_INFO info;
    // Token info is read here only while the serial is still all zero. A token the module does not
    // recognise is accepted, and its info is stored as returned.
    if (!HasSerial(state)) {
        memset(&info, 0, sizeof(info));
        const CK_RV rv = P11()->C_GetTokenInfo(state.slotId, &info);
        if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED) {
            return kXcFailed;
        }
        state.tokenInfo = info;
    }
    // The SO PIN always comes from the dialog, without noCancel. The old SO PIN is wiped first,
    // and the new one is kept in the key state for the SO login.
    if (kind == kXcPinKindSo) {
        char text[kXcPinTextSize];
        Wiped wipeText(text, sizeof(text));
        XcWipeSoPin(&state);
        if (PromptForPin(text, 0) != 0) {
            return kXcPinFailed;
        }
        const uint32_t n = static_cast<uint32_t>(strlen(text));
        memcpy(state.soPin, text, n);
        state.soPinLength = n;
        *fromDialog = 1;
        return 0;
    }
    // Still no serial: *length stays 0 and the caller logs in without a PIN.
    if (!HasSerial(state)) {
        return 0;  // a login with no PIN
    }
    // A token of another format (CKR_TOKEN_NOT_RECOGNIZED) is described
    // all the same, as at the first read; it has no session to log in
    // anyway.
    memset(&info, 0, sizeof(info));
    const CK_RV rv = P11()->C_GetTokenInfo(state.slotId, &info);
    if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED) {
        return static_cast<uint32_t>(rv);
    }
    // A token that demands a new user PIN is refused before any PIN is asked for or sent.
    if ((info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0) {
        XcLog(2, "login: the token's user PIN must be changed first");
        return kXcFailed;
    }
    // A PIN of the cache only on the first round of an unforced login: a
    // forced login must reach the user, and a PIN the user has just typed
    // is never replaced by the cache.
    if (*fromDialog == 0 && force == 0 && state.noPinCache == 0 && OpenPinCache() != 0) {
        uint32_t cached = 0;
        if (PinCacheLoad(state.tokenInfo.serialNumber, pin, &cached, static_cast<uint32_t>(settings.minPinLen),
                         static_cast<uint32_t>(settings.maxPinLen)) != 0 &&
            cached != 0) {
            // A cached PIN that the sharing rule does not allow is wiped from pin, and the dialog
            // is used instead.
            if (settings.sharePinAcrossProcess == 1 || state.loggedIn != 0) {
                *length = cached;
                return 0;
            }
            ii_base::Wipe(pin, cached);
        }
    }
    // In silent mode the result is kXcPinFailed. With noPrompt set, it is 0 with *length 0.
    if (!XcSilentNow()) {
        if (Xc().noPrompt != 0) {
            return 0;
        }
        char text[kXcPinTextSize];
        Wiped wipeText(text, sizeof(text));
        const uint32_t rc = PromptForPin(text, noCancel);
        if (rc == 0) {
            const uint32_t n = static_cast<uint32_t>(strlen(text));
            *fromDialog = 1;
            if (n < static_cast<uint32_t>(settings.minPinLen) || n > static_cast<uint32_t>(settings.maxPinLen)) {
                return kXcPinLengthRule;
            }
            memcpy(pin, text, n);
            *length = n;
            return 0;
        }
    }
    return kXcPinFailed;
}

uint32_t LoginWithPin(uint32_t position, uint32_t kind, uint32_t force, uint32_t noCancel) {
    if (position >= kXcKeyCount) {
        return kXcBadArgument;
    }
    XcKeyState& state = Xc().keys[position];
    // With dontNeedPin set, the login goes straight to C_Login without a PIN, bypassing both the
    // cache and the dialog.
    if (Xc().settings.dontNeedPin != 0) {
        return static_cast<uint32_t>(P11()->C_Login(state.session, CKU_USER, nullptr, 0));
    }
    uint8_t pin[kXcPinTextSize];
    Wiped wipePin(pin, sizeof(pin));
    uint32_t fromDialog = 0;
    CK_RV rv = CKR_OK;
    for (;;) {
        // pin is wiped at the start of every round, so no PIN from an earlier round reaches the
        // next.
        ii_base::Wipe(pin, sizeof(pin));
        uint32_t length = 0;
        const uint32_t got = GetPinForLogin(position, kind, pin, &length, &fromDialog, noCancel, force);
        if (got != 0) {
            return got;
        }
        if (Xc().noPrompt != 0) {
            return 0;
        }
        // A forced login first logs the session out, so C_Login runs on a logged-out session.
        if (force != 0) {
            P11()->C_Logout(state.session);
        }
        if (kind == kXcPinKindSo) {
            // The login loop asks for the user only; were the SO asked, its
            // PIN is the dialog's, kept in the key state for the token's
            // blank, and the login is the SO's rather than a user login
            // without a PIN.
            return static_cast<uint32_t>(P11()->C_Login(state.session, CKU_SO, state.soPin, state.soPinLength));
        }
        rv = LoginOnce(position, pin, length);
        // A dialog PIN is tried at most twice, the second time only on kXcLoginRepeat. The loop
        // then ends whatever the result.
        if (fromDialog != 0) {
            if (rv == kXcLoginRepeat) {
                rv = LoginOnce(position, pin, length);
            }
            break;
        }
        // A cached PIN answered with kXcLoginRepeat is not retried. The next round goes to the
        // dialog.
        if (rv == kXcLoginRepeat) {
            fromDialog = 1;  // the dialog next, not the cache again
            continue;
        }
        break;
    }
    const uint32_t mapped = MapPinErrorToDeviceCode(state.session, static_cast<uint32_t>(rv));
    // Only a cached PIN is removed on refusal. A typed PIN that fails never entered the cache,
    // since LoginOnce stores only successes.
    if (fromDialog == 0 && Refused(mapped)) {
        XcLog(2, "login: the cached PIN was refused (0x%08X); its entry is removed", mapped);
        XcRemoveCachedPin(position);
    }
    return mapped;
}

uint32_t VerifyPinWithPrompts(uint32_t position, uint32_t kind, uint32_t force) {
    const uint32_t noCancel = ii_slot::QueryPinDialogStyle(kKeyVersion);
    if (kind == kXcPinKindSo) {
        return 0;
    }
    uint32_t roundForce = force;
    // Every round after the first is forced, so the cache is not used again and the session is
    // logged out before each new PIN.
    for (;; roundForce = 1) {
        const uint32_t rv = LoginWithPin(position, kind, roundForce, noCancel);
        XcLog(2, "login: 0x%08X", rv);
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
            return 1;
        }
        if (XcSilentNow()) {
            return 0;
        }
        const HWND owner = XcDialogOwner();
        // A locked PIN ends the loop. With noCancel, the dialog style is reset before the message.
        if (rv == CKR_PIN_LOCKED) {
            if (noCancel != 0) {
                ii_slot::ResetPinDialogStyle(kKeyVersion);
            }
            ShowUiMessage(owner, Text(kXcMsgPinLocked), kStyleInformation);
            return 0;
        }
        wchar_t text[513];
        // Only the two wrong-PIN forms lead to another round. Every other error returns 0 without
        // a message.
        if (rv == CKR_PIN_INCORRECT) {
            wcscpy(text, Text(kXcMsgWrongPin));
        } else if (IsDeviceWrongPin(rv)) {
            XcFormatTriesLeft(XcUiLanguage(), rv & 0xF, reinterpret_cast<char16_t*>(text), 513);
        } else {
            return 0;
        }
        // With noCancel the message offers no way out, and the loop always asks again.
        if (noCancel != 0) {
            ShowUiMessage(owner, text, kStyleInformation);
            continue;
        }
        // Only Retry asks again: Cancel, and a box that could not be shown,
        // end the login.
        if (ShowUiMessage(owner, text, kStyleRetryCancel) != kButtonRetry) {
            return 0;
        }
    }
}

uint32_t EnsureUserLogin(uint32_t position, CK_SESSION_HANDLE session, uint32_t force) {
    if (position >= kXcKeyCount) {
        return kXcBadArgument;
    }
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof(info));
    if (P11()->C_GetSessionInfo(session, &info) != CKR_OK) {
        return kXcNotConnected;
    }
    // Only a read-write user session counts as logged in. A read-only user session also goes
    // through the prompts.
    if (force == 0 && info.state == CKS_RW_USER_FUNCTIONS) {
        return 0;
    }
    return VerifyPinWithPrompts(position, kXcPinKindUser, force) != 0 ? 0 : kXcPinFailed;
}

void XcStoreCachedPin(uint32_t position, const uint8_t* pin, uint32_t length) {
    // LoginOnce calls this after each successful login. Storage failures are only logged, never
    // returned.
    if (position >= kXcKeyCount || pin == nullptr || length == 0) {
        return;
    }
    const XcKeyState& state = Xc().keys[position];
    if (state.noPinCache != 0 || !HasSerial(state) || OpenPinCache() == 0) {
        return;
    }
    const XcSettings& settings = Xc().settings;
    if (PinCacheStore(state.tokenInfo.serialNumber, pin, length, static_cast<uint32_t>(settings.minPinLen),
                      static_cast<uint32_t>(settings.maxPinLen)) == 0) {
        XcLog(2, "PIN cache: a PIN of %u characters was not stored", length);
    }
}

void XcRemoveCachedPin(uint32_t position) {
    if (position >= kXcKeyCount) {
        return;
    }
    const XcKeyState& state = Xc().keys[position];
    if (HasSerial(state)) {
        PinCacheRemove(state.tokenInfo.serialNumber);
    }
}
