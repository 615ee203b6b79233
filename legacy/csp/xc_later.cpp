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

XcError XC_API XC_CreateContainer(XcKeyHandle key, const char*, XcContainerHandle*, uint32_t) {
    return NotYet(key);
}

XcError XC_API XC_DeleteContainer(XcContainerHandle) {
    return kXcNotSupported;
}

XcError XC_API XC_SetCurContainer(XcKeyHandle key, uint32_t, XcContainerHandle*) {
    return NotYet(key);
}

XcError XC_API XC_GetContainerParam(XcContainerHandle, uint32_t, void*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_GenRSAKey(XcContainerHandle, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_WriteRSAKey(XcContainerHandle, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_ReadRSAPubKey(XcContainerHandle, uint8_t*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_RSASign(XcContainerHandle, const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_RSAVerify(XcContainerHandle, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_RSAEncrypt(XcContainerHandle, const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_RSADecrypt(XcContainerHandle, const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_WriteCert(XcContainerHandle, const uint8_t*, uint32_t, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_ReadCert(XcContainerHandle, uint8_t*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

}  // extern "C"
