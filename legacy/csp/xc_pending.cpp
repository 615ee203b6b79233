// Stand-ins for the PIN and token exports and the login step until their
// own files come: each answers "not supported" (the login step: PIN
// verification failed) and is removed, block by block, when its real
// function is added.
#include "legacy/csp/xc_state.h"

extern "C" {

XcError XC_API XC_VerifyPin(XcKeyHandle, const uint8_t*, uint32_t, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_ChangePin(XcKeyHandle, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_UnlockPin(XcKeyHandle, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_FormatEkey(XcKeyHandle, const uint8_t*) {
    return kXcNotSupported;
}

XcError XC_API XC_BlankEkey(XcKeyHandle) {
    return kXcNotSupported;
}

XcError XC_API XC_GenRandom(XcKeyHandle, uint8_t*, uint32_t) {
    return kXcNotSupported;
}

}  // extern "C"
