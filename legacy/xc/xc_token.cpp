// The XC token API's PIN and token exports: verifying, changing and
// unblocking PINs, formatting and erasing a token, random bytes. All but
// XC_GenRandom run under the XC mutex; every PKCS#11 call goes through the
// module's own function list, C_BlankToken (a vendor extra) directly.
#include <string.h>

#include "libs/base/wiped.h"
#include "legacy/xc/xc_api.h"
#include "legacy/xc/xc_pin_path.h"
#include "legacy/xc/xc_state.h"
#include "legacy/p11/pkcs11.h"
#include "legacy/p11/quessar_services.h"

namespace {

enum : uint32_t {
    kWrongPinStatus = 0x806163C0,   // | tries left
    // The token library's repeat answer (a user PIN other than the one this
    // process last used: the next call reaches the token) is followed a
    // bounded number of times.
    kPinRepeatBound = 3,
    kInitBlockSize = 59,
    kInitBlockSoPin = 25,
    kInitBlockUserPin = 42,
    kInitBlockPinRoom = 17,         // each PIN text: up to its first zero, at most 17 bytes
    kInitBlockLabel = 0,
    kInitBlockLabelLength = 16,
    kInitBlockSoTries = 17,
    kInitBlockUserTries = 21,
};
static_assert(kInitBlockSoPin + kInitBlockPinRoom == kInitBlockUserPin &&
                  kInitBlockUserPin + kInitBlockPinRoom == kInitBlockSize,
              "XC_FormatEkey's init block");

bool IsWrongPinStatus(CK_RV rv) {
    return (rv & 0xFFFFFFF0u) == kWrongPinStatus;
}

// C_Login, made again (a bounded number of times) while the token library
// answers that the PIN differs from this process's; the result with the
// tries left.
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const uint8_t* pin, uint32_t length) {
    CK_RV rv = kXcLoginRepeat;
    for (uint32_t i = 0; i < kPinRepeatBound && rv == kXcLoginRepeat; ++i) {
        CK_RV login = Xc().p11->C_Login(session, who, const_cast<CK_UTF8CHAR_PTR>(pin), length);
        rv = MapPinErrorToDeviceCode(session, static_cast<uint32_t>(login));
    }
    return rv;
}

// A refused PIN as the exports answer it: 0x10000 | tries for the token's
// wrong-PIN status, 0x10000 for a blocked PIN when blocked counts, else 18.
uint32_t WrongPinResult(CK_RV rv, bool lockedCounts) {
    if (IsWrongPinStatus(rv)) {
        return kXcWrongPin | static_cast<uint32_t>(rv & 0xF);
    }
    if (lockedCounts && rv == CKR_PIN_LOCKED) {
        return kXcWrongPin;
    }
    return kXcPinFailed;
}

bool HasSerial(const XcKeyState& state) {
    for (CK_BYTE b : state.tokenInfo.serialNumber) {
        if (b != 0) {
            return true;
        }
    }
    return false;
}

// Reads the token information into the key state (a token of another
// format, CKR_TOKEN_NOT_RECOGNIZED, is described all the same).
CK_RV ReadTokenInfo(XcKeyState* state) {
    CK_TOKEN_INFO info;
    CK_RV rv = Xc().p11->C_GetTokenInfo(state->slotId, &info);
    if (rv == CKR_OK || rv == CKR_TOKEN_NOT_RECOGNIZED) {
        state->tokenInfo = info;
        return CKR_OK;
    }
    return rv;
}

void KeepSoPin(XcKeyState* state, const uint8_t* pin, uint32_t length) {
    XcWipeSoPin(state);
    memcpy(state->soPin, pin, length);
    state->soPinLength = length;
}

// What a format or an erase leaves behind: no session keys, no containers,
// no kept SO PIN, the token information as it is now, and no cached user
// PIN. The information is read before the entry goes: a key that is not
// connected (disconnected while another stays) holds no serial number, and
// the entry is found by the serial.
void ForgetTokenContents(uint32_t position) {
    XcKeyState* state = &Xc().keys[position];
    XcFreeSessionKeys(state);
    state->containersLoaded = 0;
    memset(state->containers, 0, sizeof(state->containers));
    XcWipeSoPin(state);
    ReadTokenInfo(state);
    XcRemoveCachedPin(position);
}

// The kinds of a login, as the session's state tells them.
enum class LoggedIn { kNobody, kUser, kSo };

LoggedIn LoggedInAs(CK_STATE state) {
    if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS) {
        return LoggedIn::kUser;
    }
    return state == CKS_RW_SO_FUNCTIONS ? LoggedIn::kSo : LoggedIn::kNobody;
}

// A PIN argument: present and at most the room of a kept PIN.
bool PinArgument(const uint8_t* pin, uint32_t length) {
    return pin != nullptr && length != 0 && length <= kXcSoPinMax;
}

// The checks of XC_VerifyPin and XC_ChangePin before the mutex: the handle
// (key 0: not connected), the kind, the PINs (the second may be absent).
uint32_t CheckPinCall(XcKeyHandle key, uint32_t kind, const uint8_t* pin, uint32_t length, const uint8_t* second,
                      uint32_t secondLength, bool hasSecond) {
    uint32_t rv = XcCheckKeyHandle(key, kXcNotConnected);
    if (rv != 0) {
        return rv;
    }
    if (kind != kXcPinSo && kind != kXcPinUser) {
        return kXcUnsupportedOption;
    }
    if (!PinArgument(pin, length) || (hasSecond && !PinArgument(second, secondLength))) {
        return kXcBadArgument;
    }
    return 0;
}

}  // namespace

extern "C" {

XcError XC_API XC_VerifyPin(XcKeyHandle key, const uint8_t* pin, uint32_t length, uint32_t kind) {
    uint32_t checked = CheckPinCall(key, kind, pin, length, nullptr, 0, false);
    if (checked != 0) {
        return checked;
    }
    XcKeyScope scope(key, XcNeed::kSession);
    if (scope.rv() != 0) {
        return scope.rv();
    }
    uint32_t position = scope.position();
    XcKeyState* state = &scope.state();
    CK_SESSION_HANDLE session = state->session;
    if (!HasSerial(*state)) {
        ReadTokenInfo(state);
    }
    CK_FUNCTION_LIST* p11 = Xc().p11;
    if (kind == kXcPinUser) {
        p11->C_Logout(session);
        CK_RV rv = Login(session, CKU_USER, pin, length);
        if (rv != CKR_OK) {
            state->loggedIn = 0;
            XcRemoveCachedPin(position);
            XcLog(1, "XC_VerifyPin user: 0x%lX", static_cast<unsigned long>(rv));
            return WrongPinResult(rv, true);
        }
        state->loggedIn = 1;
        XcStoreCachedPin(position, pin, length);
    } else {
        CK_RV rv = p11->C_Logout(session);
        if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) {
            XcLog(1, "XC_VerifyPin SO: logout 0x%lX", static_cast<unsigned long>(rv));
            return kXcFailed;
        }
        rv = Login(session, CKU_SO, pin, length);
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            XcWipeSoPin(state);
            XcLog(1, "XC_VerifyPin SO: 0x%lX", static_cast<unsigned long>(rv));
            return kXcPinFailed;
        }
        KeepSoPin(state, pin, length);
    }
    if (!HasSerial(*state)) {
        ReadTokenInfo(state);
    }
    return kXcOk;
}

XcError XC_API XC_ChangePin(XcKeyHandle key, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                            uint32_t newLength, uint32_t kind) {
    uint32_t checked = CheckPinCall(key, kind, oldPin, oldLength, newPin, newLength, true);
    if (checked != 0) {
        return checked;
    }
    XcKeyScope scope(key, XcNeed::kSession);
    if (scope.rv() != 0) {
        return scope.rv();
    }
    uint32_t position = scope.position();
    XcKeyState* state = &scope.state();
    CK_SESSION_HANDLE session = state->session;
    CK_FUNCTION_LIST* p11 = Xc().p11;
    CK_SESSION_INFO info = {};
    if (p11->C_GetSessionInfo(session, &info) != CKR_OK) {
        return kXcNotConnected;
    }
    LoggedIn now = LoggedInAs(info.state);
    LoggedIn wanted = kind == kXcPinSo ? LoggedIn::kSo : LoggedIn::kUser;
    // The change is made by the kind it is for: whoever else is logged in
    // is logged out, and that kind logs in with the old PIN. Nobody logged
    // in needs a login for the SO only (the user's change is made from the
    // public session with the old PIN).
    bool login = (now != LoggedIn::kNobody && now != wanted) || (now == LoggedIn::kNobody && wanted == LoggedIn::kSo);
    if (login) {
        if (now != LoggedIn::kNobody && p11->C_Logout(session) != CKR_OK) {
            return kXcFailed;
        }
        CK_RV rv = Login(session, wanted == LoggedIn::kSo ? CKU_SO : CKU_USER, oldPin, oldLength);
        if (wanted == LoggedIn::kUser) {
            state->loggedIn = rv == CKR_OK ? 1 : 0;
        }
        if (rv != CKR_OK) {
            XcLog(1, "XC_ChangePin: login 0x%lX", static_cast<unsigned long>(rv));
            return WrongPinResult(rv, now == LoggedIn::kNobody);
        }
    }
    CK_RV rv = MapPinErrorToDeviceCode(session, p11->C_SetPIN(session, const_cast<CK_UTF8CHAR_PTR>(oldPin), oldLength,
                                                              const_cast<CK_UTF8CHAR_PTR>(newPin), newLength));
    if (rv != CKR_OK) {
        XcLog(1, "XC_ChangePin: 0x%lX", static_cast<unsigned long>(rv));
        return WrongPinResult(rv, false);
    }
    if (kind == kXcPinUser) {
        XcStoreCachedPin(position, newPin, newLength);
    } else {
        KeepSoPin(state, newPin, newLength);
    }
    return kXcOk;
}

XcError XC_API XC_UnlockPin(XcKeyHandle key, const uint8_t* soPin, uint32_t soLength, const uint8_t* userPin,
                            uint32_t userLength) {
    uint32_t handle = XcCheckKeyHandle(key);
    if (handle != 0) {
        return handle;
    }
    if (!PinArgument(soPin, soLength) || !PinArgument(userPin, userLength)) {
        return kXcBadArgument;
    }
    XcKeyScope scope(key, XcNeed::kSession);
    if (scope.rv() != 0) {
        return scope.rv();
    }
    CK_SESSION_HANDLE session = scope.state().session;
    CK_FUNCTION_LIST* p11 = Xc().p11;
    CK_RV rv = p11->C_Logout(session);
    if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) {
        return kXcUnlockFailed;
    }
    rv = Login(session, CKU_SO, soPin, soLength);
    if (rv != CKR_OK) {
        XcLog(1, "XC_UnlockPin: SO login 0x%lX", static_cast<unsigned long>(rv));
        return IsWrongPinStatus(rv) ? WrongPinResult(rv, false) : static_cast<uint32_t>(kXcUnlockFailed);
    }
    rv = p11->C_InitPIN(session, const_cast<CK_UTF8CHAR_PTR>(userPin), userLength);
    if (rv != CKR_OK) {
        XcLog(1, "XC_UnlockPin: 0x%lX", static_cast<unsigned long>(rv));
        return kXcUnlockFailed;
    }
    return kXcOk;
}

XcError XC_API XC_FormatEkey(XcKeyHandle key, const uint8_t* init) {
    if (key > kXcKeyCount) {
        return kXcBadHandle;
    }
    if (init == nullptr) {
        return kXcBadArgument;
    }
    if (key == 0) {
        return kXcZeroKeyHandle;
    }
    // A PIN fills its 17-byte field or ends at a zero within it: 17
    // characters are a PIN like any other.
    uint32_t soLength = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(init + kInitBlockSoPin),
                                                      kInitBlockPinRoom));
    uint32_t userLength = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(init + kInitBlockUserPin),
                                                        kInitBlockPinRoom));
    // The record in place of the label: the tries, then the label and its
    // length, in a 32-byte buffer whose last 7 bytes are zero.
    uint8_t label[kInitTokenLabelSize] = {};
    memcpy(label + offsetof(InitTokenRecord, soTries), init + kInitBlockSoTries, 4);
    memcpy(label + offsetof(InitTokenRecord, userTries), init + kInitBlockUserTries, 4);
    memcpy(label + offsetof(InitTokenRecord, label), init + kInitBlockLabel, 16);
    label[offsetof(InitTokenRecord, labelLength)] = init[kInitBlockLabelLength];
    // Copies of the PINs that must not outlive the call.
    ii_slot::WipedBytes so(kXcSoPinMax), user(kXcSoPinMax);
    memcpy(so.data(), init + kInitBlockSoPin, soLength);
    memcpy(user.data(), init + kInitBlockUserPin, userLength);

    XcKeyScope scope(key, XcNeed::kSlot);
    if (scope.rv() != 0) {
        return scope.rv();
    }
    uint32_t position = scope.position();
    CK_SLOT_ID slot = scope.state().slotId;
    CK_FUNCTION_LIST* p11 = Xc().p11;
    CK_RV rv = p11->C_InitToken(slot, so.data(), soLength, label);
    if (rv == CKR_OK) {
        CK_SESSION_HANDLE session = 0;
        rv = p11->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_OK) {
            // The module's login is the slot's: one left from before (the
            // user's, or the SO's with the PIN the token had before) ends
            // here, so that the SO PIN of the block is the one presented.
            p11->C_Logout(session);
            rv = p11->C_Login(session, CKU_SO, so.data(), soLength);
            if (rv == CKR_USER_ALREADY_LOGGED_IN) {
                rv = CKR_OK;
            }
            if (rv == CKR_OK) {
                rv = p11->C_InitPIN(session, user.data(), userLength);
            }
            CK_RV closed = p11->C_CloseSession(session);
            if (rv == CKR_OK) {
                rv = closed;
            }
        }
    }
    if (rv != CKR_OK) {
        XcLog(1, "XC_FormatEkey: 0x%lX", static_cast<unsigned long>(rv));
        return static_cast<XcError>(rv);
    }
    ForgetTokenContents(position);
    return kXcOk;
}

XcError XC_API XC_BlankEkey(XcKeyHandle key) {
    uint32_t handle = XcCheckKeyHandle(key);
    if (handle != 0) {
        return handle;
    }
    XcKeyScope scope(key, XcNeed::kSlot);
    if (scope.rv() != 0) {
        return scope.rv();
    }
    uint32_t position = scope.position();
    XcKeyState* state = &scope.state();
    CK_RV rv = C_BlankToken(state->slotId, state->soPin, state->soPinLength);
    if (rv != CKR_OK) {
        XcLog(1, "XC_BlankEkey: 0x%lX", static_cast<unsigned long>(rv));
        return static_cast<XcError>(rv);
    }
    ForgetTokenContents(position);
    return kXcOk;
}

XcError XC_API XC_GenRandom(XcKeyHandle key, uint8_t* out, uint32_t length) {
    if (key > kXcKeyCount) {
        return kXcBadHandle;
    }
    if (out == nullptr || length == 0) {
        return kXcBadArgument;
    }
    if (key == 0) {
        return kXcNotConnected;
    }
    if (Xc().initialized == 0) {
        return kXcNotConnected;
    }
    CK_SESSION_HANDLE session = GetKeySession(XcPosition(key));
    if (session == 0) {
        return kXcNotConnected;
    }
    return Xc().p11->C_GenerateRandom(session, out, length) == CKR_OK ? kXcOk : kXcFailed;
}

}  // extern "C"
