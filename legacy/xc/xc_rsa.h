// The RSA side of the XC API's containers (Windows): the result codes of
// its key-pair calls and the key-pair search the provider shares.
#pragma once

#include <stdint.h>

#include "legacy/xc/xc_state.h"

enum : uint32_t {
    kXcRsaKeyMissing = 40,
    kXcRsaSignFailed = 41,
    kXcRsaVerifyFailed = 42,
    kXcBadPublicBlob = 51,
    kXcBadPrivateBlob = 52,
    kXcDeletePrivateFailed = 55,  // the old pair's private key: deleted first
    kXcDeletePublicFailed = 56,
    kXcBadCertificate = 8,
};

// The container's key pair of a key spec. Without FINDRSAKEYBYMODULUS, or
// when the token holds a data object labelled name whose value is name
// (not the "CONTAINER" record this library writes), or when the container
// has no certificate for the key spec (a pair generated or imported here
// before its certificate is written), the public and private key objects
// labelled name (0 where none is found; result 0). Otherwise the key
// objects whose modulus is that of the container's certificate for the key
// spec; kXcFailed (1) when the certificate cannot be read or neither key
// has its modulus.
uint32_t FindKeyPair(CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey, CK_SESSION_HANDLE session,
                     const char* name, uint32_t keySpec);
