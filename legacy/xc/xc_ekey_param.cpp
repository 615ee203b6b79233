// XC_GetEkeyParam and XC_SetEkeyParam: what a caller may read of a key
// and the switches of the PIN path. Id 14 tells whether a PIN is
// available; it never hands a PIN out.
#include <string.h>

#include "legacy/services/csp_services.h"
#include "legacy/xc/xc_pin_path.h"
#include "legacy/xc/xc_state.h"
#include "legacy/services/token_api.h"

namespace {

enum : uint32_t {
    kIdLabel = 1,
    kIdFreeMemory = 2,
    kIdSerial = 3,
    kIdManufacturer = 4,
    kIdDeviceInfo = 5,
    kIdInitialized = 6,
    kIdContainerRoom = 7,
    kIdContainersUsed = 8,
    kIdNoPinCache = 9,
    kIdVerifyPin = 10,
    kIdRemoveCachedPin = 11,
    kIdReserved12 = 12,
    kIdSilent = 13,
    kIdPinAvailable = 14,
    kIdFeatures = 15,
    kIdTriesLeft = 34,
    kDeviceInfoMax = 100,  // the most the token library may give for id 5
    kWaitForever = 0xFFFFFFFFu,
};

// Holds the token library's device lock of a device handle.
class DeviceHold {
public:
    explicit DeviceHold(TokenApiHandle device) : device_(device), rc_(TokenApiLock(device, kWaitForever)) {}
    ~DeviceHold() {
        if (rc_ == 0) {
            TokenApiUnlock(device_);
        }
    }
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;
    uint32_t rc() const { return rc_; }

private:
    TokenApiHandle device_;
    uint32_t rc_;
};

// The output rule: a null buffer asks for the length, a short one gives 14;
// *length is the length needed either way.
uint32_t Answer(const void* data, uint32_t n, void* out, uint32_t* length) {
    const uint32_t room = *length;
    *length = n;
    if (out == nullptr) {
        return kXcOk;
    }
    if (room < n) {
        return kXcBufferTooSmall;
    }
    memcpy(out, data, n);
    return kXcOk;
}

uint32_t AnswerU32(uint32_t value, void* out, uint32_t* length) {
    uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 24)};
    return Answer(le, sizeof(le), out, length);
}

// A fixed text field and its terminating zero.
uint32_t AnswerText(const CK_UTF8CHAR* field, uint32_t n, void* out, uint32_t* length) {
    char text[33];
    memcpy(text, field, n);
    text[n] = 0;
    return Answer(text, n + 1, out, length);
}

bool Device(CK_SLOT_ID slot, TokenApiHandle* device) {
    CK_ULONG h = 0;
    if (C_GetDVTokenHandle(slot, &h) != CKR_OK || h == 0) {
        return false;
    }
    *device = static_cast<TokenApiHandle>(h);
    return true;
}

bool SessionLoggedIn(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof(info));
    return session != 0 && Xc().p11->C_GetSessionInfo(session, &info) == CKR_OK &&
           (info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RO_USER_FUNCTIONS);
}

// A switch's value: a u32 when length is 4 or more, else its first length
// bytes (little-endian).
bool SwitchValue(const void* value, uint32_t length, uint32_t* out) {
    if (length == 0) {
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(value);
    uint32_t v = 0;
    for (uint32_t i = 0; i < length && i < 4; ++i) {
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    }
    *out = v;
    return true;
}

uint32_t DeviceInfo(CK_SLOT_ID slot, void* out, uint32_t* length) {
    TokenApiHandle device = 0;
    if (!Device(slot, &device)) {
        return kXcFailed;
    }
    uint8_t info[kDeviceInfoMax];
    uint32_t n = sizeof(info);
    {
        DeviceHold hold(device);
        if (hold.rc() != 0 || TokenApiGetCosVersion(device, info, &n) != 0) {
            return kXcFailed;
        }
    }
    if (n > sizeof(info)) {
        n = sizeof(info);
    }
    return Answer(info, n, out, length);
}

uint32_t Features(CK_SLOT_ID slot, void* out, uint32_t* length) {
    TokenApiHandle device = 0;
    uint8_t word[4] = {};
    uint32_t n = sizeof(word);
    if (!Device(slot, &device) || TokenApiGetParam(device, kTokenParamCapability, word, &n) != 0 || n != 4) {
        return kXcFailed;
    }
    return Answer(word, sizeof(word), out, length);
}

uint32_t TriesLeft(CK_SLOT_ID slot, void* out, uint32_t* length) {
    TokenApiHandle device = 0;
    if (!Device(slot, &device)) {
        return kXcFailed;
    }
    uint32_t status = 0;
    {
        DeviceHold hold(device);
        if (hold.rc() != 0) {
            return kXcFailed;
        }
        // The count is the application's: select it (a re-selection keeps
        // the module's security state), then a verification of length 0
        // reads the tries and counts nothing.
        SelectPkcsApplication(device);
        status = TokenApiVerifyPin(device, nullptr, 0, kTokenPinUser);
    }
    if (status == kTokenApiPinBlocked) {
        status = kTokenApiWrongPinBase;
    }
    if ((status & 0xFFFFFFF0u) != kTokenApiWrongPinBase) {
        return kXcFailed;
    }
    return AnswerU32(status & 0xF, out, length);
}

// Id 14: flags 0 and 1 run the login step (1 forced) first; then the
// answer is the empty text while a PIN is available, else 1. Flags 2 and 3
// look at the cache alone.
uint32_t PinAvailable(uint32_t position, uint32_t flag, void* out, uint32_t* length) {
    if (flag > 3) {
        return kXcBadArgument;
    }
    bool available = false;
    if (flag <= 1) {
        const CK_SESSION_HANDLE session = Xc().keys[position].session;
        if (session == 0) {
            return kXcNotConnected;
        }
        available = EnsureUserLogin(position, session, flag) == 0 &&
                    (SessionLoggedIn(session) || XcHasUsableCachedPin(position));
    } else {
        available = XcHasUsableCachedPin(position);
    }
    if (!available) {
        return kXcFailed;
    }
    const char empty = 0;
    return Answer(&empty, 1, out, length);
}

}  // namespace

extern "C" XcError XC_API XC_GetEkeyParam(XcKeyHandle key, uint32_t id, void* out, uint32_t* length, uint32_t flag) {
    // The handle's range first, before anything else is looked at; a zero
    // handle keeps its own answer after the argument checks.
    if (XcCheckKeyHandle(key) == kXcBadHandle) {
        return kXcBadHandle;
    }
    if (length == nullptr) {
        return kXcBadArgument;
    }
    if (flag != 0 && id != kIdPinAvailable) {
        return kXcUnsupportedOption;
    }
    if (key == 0) {
        return kXcNoKeyHandle;
    }
    XcKeyScope scope(key, XcNeed::kStarted);
    if (scope.rv() != 0) {
        return scope.rv();
    }
    const uint32_t position = scope.position();
    XcKeyState& state = scope.state();
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof(info));
    const CK_RV rv = Xc().p11->C_GetTokenInfo(state.slotId, &info);
    if (rv != CKR_OK) {
        return static_cast<uint32_t>(rv);
    }
    switch (id) {
    case kIdLabel: {
        // Trailing blanks go; a label of blanks keeps its first one.
        uint32_t n = sizeof(info.label);
        while (n > 1 && info.label[n - 1] == ' ') {
            --n;
        }
        return AnswerText(info.label, n, out, length);
    }
    case kIdFreeMemory:
        return AnswerU32(static_cast<uint32_t>(info.ulFreePublicMemory + info.ulFreePrivateMemory), out, length);
    case kIdSerial:
        return AnswerText(info.serialNumber, sizeof(info.serialNumber), out, length);
    case kIdManufacturer:
        return AnswerText(info.manufacturerID, sizeof(info.manufacturerID), out, length);
    case kIdDeviceInfo:
        return DeviceInfo(state.slotId, out, length);
    case kIdInitialized:
        return AnswerU32((info.flags & CKF_TOKEN_INITIALIZED) != 0 ? 6 : 7, out, length);
    case kIdContainerRoom:
        return AnswerU32(kXcContainerCount, out, length);
    case kIdContainersUsed: {
        uint32_t used = 0;
        for (const XcContainerEntry& e : state.containers) {
            if (e.name[0] != 0) {
                ++used;
            }
        }
        return AnswerU32(used, out, length);
    }
    case kIdReserved12:
        return AnswerU32(0, out, length);
    case kIdSilent:
        return AnswerU32(Xc().silent, out, length);
    case kIdPinAvailable:
        return PinAvailable(position, flag, out, length);
    case kIdFeatures:
        return Features(state.slotId, out, length);
    case kIdTriesLeft:
        return TriesLeft(state.slotId, out, length);
    default:
        return kXcBadArgument;
    }
}

extern "C" XcError XC_API XC_SetEkeyParam(XcKeyHandle key, uint32_t id, const void* value, uint32_t length,
                                          uint32_t flag) {
    const uint32_t rv = XcCheckKeyHandle(key);
    if (rv != 0) {
        return rv;
    }
    if (value == nullptr && id != kIdRemoveCachedPin) {
        return kXcBadArgument;
    }
    if (flag != 0) {
        return kXcUnsupportedOption;
    }
    XcKeyScope scope(key, XcNeed::kSession);
    if (scope.rv() != 0) {
        return scope.rv();
    }
    const uint32_t position = scope.position();
    XcKeyState& state = scope.state();
    uint32_t v = 0;
    switch (id) {
    case kIdVerifyPin:
        // The XC mutex is the calling thread's already; it is recursive.
        return XC_VerifyPin(key, static_cast<const uint8_t*>(value), length, kXcPinUser);
    case kIdRemoveCachedPin:
        XcRemoveCachedPin(position);
        return kXcOk;
    case kIdSilent:
        if (!SwitchValue(value, length, &v)) {
            return kXcBadArgument;
        }
        Xc().silent = v != 0 ? 1 : 0;
        return kXcOk;
    case kIdNoPinCache:
        if (!SwitchValue(value, length, &v)) {
            return kXcBadArgument;
        }
        state.noPinCache = v;
        return kXcOk;
    default:
        return kXcBadArgument;
    }
}
