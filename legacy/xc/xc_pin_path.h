// The XC token API's PIN path (Windows): where a user PIN comes from (the
// PIN cache or the dialog library's PIN dialog), the login with it, and
// the wrong-PIN and blocked-PIN messages in the user's language. The entry
// of the other parts is EnsureUserLogin (legacy/xc/xc_state.h); these are
// its steps. All of them are called with the XC mutex held; the dialog is
// modal on the caller's thread and the registrar is asked with a bounded
// send, so no call here waits on another process without a bound except
// for the user.
//
// A PIN never reaches a log: lengths and result codes only. Every PIN
// buffer, random half and transfer key here is wiped on every way out.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "legacy/p11/pkcs11.h"

enum : uint32_t {
    kXcPinKindSo = CKU_SO,       // 0
    kXcPinKindUser = CKU_USER,   // 1
    kXcPinTextSize = 24,         // room of a PIN text from the dialog, zero included
    kXcDialogMissing = 1114,
    kXcBadPointer = 87,
    kXcPinCancelled = 0x12340003u,
    kXcLoginRepeat = 0x80600D2Du,  // the token library asks for the call again
    kXcPinLengthRule = 0xFFFFFFFFu,
};

// The language index of this system (legacy/xc/xc_pin_text.h) from
// GetSystemDefaultLangID.
uint32_t XcUiLanguage();

// The login loop with its messages: asks the registrar for the no-Cancel
// style first. 1 when the key is logged in as the user, 0 otherwise (SO
// kind: always 0). force: the first login logs out first and never takes
// the cache; every later round is forced.
uint32_t VerifyPinWithPrompts(uint32_t position, uint32_t kind, uint32_t force);

// One login of the user with a PIN from GetPinForLogin (or with none under
// DONT_NEED_PIN). On success the key's logged-in flag is set and the PIN
// goes to the cache (XcStoreCachedPin); on failure the flag is cleared, and
// a cached PIN that the token refused leaves the cache at once. A repeat
// answer (0x80600D2D) is tried once more with a PIN from the dialog, or
// after a cached PIN, with the dialog. The result of the last C_Login,
// through MapPinErrorToDeviceCode, or GetPinForLogin's failure.
uint32_t LoginWithPin(uint32_t position, uint32_t kind, uint32_t force, uint32_t noCancel);

// The PIN for a login into pin (kXcPinTextSize bytes) and *length.
// *fromDialog (in/out): once 1, and with force 1, the cache is skipped.
// User kind: 1 (no PIN, no dialog) while the token wants its PIN changed;
// the cached PIN when there is a usable one; none in XcNoPromptMode; else
// the dialog (*fromDialog becomes 1); 18 when silent or the dialog ends
// without a PIN. SO kind: the dialog's PIN goes to the key state's SO
// buffer. 6 for a bad argument; a C_GetTokenInfo failure as it is.
uint32_t GetPinForLogin(uint32_t position, uint32_t kind, uint8_t* pin, uint32_t* length, uint32_t* fromDialog,
                        uint32_t noCancel, uint32_t force);

// rv 0xA0 (CKR_PIN_INCORRECT) becomes the token's status from the
// session's device error when that is 0x806163C0..CF (tries in the low
// nibble); every other value passes.
uint32_t MapPinErrorToDeviceCode(CK_SESSION_HANDLE session, uint32_t rv);

// The PIN dialog until it gives a PIN of MIN_PIN_LEN..MAX_PIN_LEN
// characters 0x20..0x7E (else the length or characters message and the
// dialog again) into text (kXcPinTextSize bytes, zero-terminated). With
// noCancel a cancel asks for confirmation: No shows the dialog again, any
// other answer resets the registrar's style and gives 0x12340003. 0; 87
// for a null text; 1114 without the dialog library or the transfer key;
// else the dialog's result.
uint32_t PromptForPin(char* text, uint32_t noCancel);

// A message box of the dialog library in this system's language: the
// button chosen; 87 for a null or empty text or one above 512 characters;
// 1114 without the dialog library.
uint32_t ShowUiMessage(HWND owner, const wchar_t* text, uint32_t style);

// The owner of the PIN path's dialogs: the active window in Word,
// PowerPoint and Excel, else the shared owner search in its XC mode
// (ii_slot::kOwnerXc), which ends with no owner rather than another
// program's foreground window.
HWND XcDialogOwner();

// True when the key has a cached PIN the login would take: the key's
// no-PIN-cache flag clear, a valid entry for its serial, and the PIN shared
// across processes or this process logged in to the key before.
bool XcHasUsableCachedPin(uint32_t position);
