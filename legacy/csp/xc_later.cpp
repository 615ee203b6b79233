// The exports of containers, RSA key pairs, certificates, session keys and
// user files: not supported yet (23). Those that take a key handle refuse
// a handle above 8 first, as every export does.
#include "legacy/csp/xc_state.h"

namespace {

XcError NotYet(XcKeyHandle key) {
    uint32_t rv = XcCheckKeyHandle(key, kXcNotSupported);
    if (rv != 0) {
        return rv;
    }
    return kXcNotSupported;
}

}  // namespace

extern "C" {

XcError XC_API XC_CreateKey(XcKeyHandle key, uint32_t, const uint8_t*, uint32_t, uint32_t, XcSessionKeyHandle*) {
    return NotYet(key);
}

XcError XC_API XC_SetKeyParam(XcSessionKeyHandle, uint32_t, const uint8_t*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_Encrypt(XcSessionKeyHandle, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return kXcNotSupported;
}

XcError XC_API XC_Decrypt(XcSessionKeyHandle, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return kXcNotSupported;
}

XcError XC_API XC_CreateUserFile(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_CreateUserFileEx(XcKeyHandle key, uint32_t, uint32_t, uint32_t, uint32_t, XcUserFileHandle*) {
    return NotYet(key);
}

XcError XC_API XC_DeleteUserFile(XcUserFileHandle) {
    return kXcNotSupported;
}

XcError XC_API XC_DeleteUserFileEx(XcUserFileHandle, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_WriteUserFileEx(XcUserFileHandle, const uint8_t*, uint32_t, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_ReadUserFileEx(XcUserFileHandle, uint8_t*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_GetUserFileInfo(XcUserFileHandle, uint32_t*, uint32_t*) {
    return kXcNotSupported;
}

XcError XC_API XC_ListUserFile(XcKeyHandle key, uint32_t*, uint32_t*) {
    return NotYet(key);
}

}  // extern "C"
