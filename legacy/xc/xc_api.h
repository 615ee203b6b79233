// The XC token API of the older tokens: Quessar's own interface to its
// keys, exported from Quessar.dll (x86; Quessar_64.dll carries the same
// code for the tests) by these undecorated names. Programs call it
// directly or through the provider built on it.
//
// Every function returns an XcError (0 on success). A key is addressed by
// an XcKeyHandle (its position + 1, 1 to 8) that XC_ConnectEkey hands out;
// a handle above 8 is refused with kXcBadHandle before any key state is
// read. Buffers follow one rule: a null buffer asks for the length, a
// short one gives kXcBufferTooSmall, and either way *length holds the
// length needed.
#pragma once

#include <stdint.h>

#ifdef _WIN32
#define XC_API __stdcall
#else
#define XC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t XcError;
typedef uint32_t XcKeyHandle;          // key position + 1
typedef uint32_t XcContainerHandle;    // (key handle << 16) | (container slot + 1)
typedef uint32_t XcSessionKeyHandle;
typedef uint32_t XcUserFileHandle;

enum {
    kXcOk = 0,
    kXcFailed = 1,               // a PKCS#11 or token library call failed
    kXcNotInitialized = 2,       // start-up failed (configuration, module, slots)
    kXcConnectFailed = 4,
    kXcNotConnected = 5,         // also: no such container, no device handle
    kXcBadArgument = 6,
    kXcUnsupportedOption = 7,
    kXcBadIvLength = 8,
    kXcBadDataLength = 9,
    kXcLockFailed = 10,          // also: not found
    kXcContainerExists = 13,
    kXcBufferTooSmall = 14,
    kXcUnlockFailed = 15,
    kXcFileNotFound = 16,
    kXcFileExists = 17,
    kXcPinFailed = 18,           // wrong, cancelled, silent or no dialog
    kXcNoMemory = 19,
    kXcBadAlgorithm = 20,
    kXcKeyState = 22,
    kXcNotSupported = 23,
    kXcZeroKeyHandle = 24,
    kXcNoKeyHandle = 25,
    kXcBadHandle = 26,
    kXcDeleteObjectsFailed = 28,
    kXcWriteCertFailed = 32,
    kXcNoCertificate = 33,
    kXcKeyPairExists = 37,
    kXcTokenFull = 57,
    kXcKeySizeRange = 58,
    kXcTokenHasCertificate = 59,
    kXcWrongPin = 0x10000,       // | tries left; 0x10000 alone: blocked
};

// PIN kinds of XC_VerifyPin and XC_ChangePin.
enum { kXcPinSo = 1, kXcPinUser = 2 };

// Start-up, keys and the device.
XcError XC_API XC_ConnectEkey(uint32_t position, XcKeyHandle* key);
XcError XC_API XC_DisconnectEkey(XcKeyHandle key);
// Eight characters '1' or '0' (no terminating zero): which positions hold
// a token. *length becomes 8.
XcError XC_API XC_GetDevState(char* state, uint32_t* length);
// The token library's device handle of the key (legacy/services/token_api.h).
XcError XC_API XC_GetTokenAPIHandle(XcKeyHandle key, uint32_t* device);
XcError XC_API XC_Lock(XcKeyHandle key);
XcError XC_API XC_Unlock(XcKeyHandle key);
XcError XC_API XC_RegisterDevChange(uint32_t id, uint32_t flag);
// The last start-up step that began, at most 328 bytes with the zero.
XcError XC_API EX_XC_GetLastError(char* text);
XcError XC_API XC_GetKeyParam(uint32_t unused1, uint32_t unused2, void** instance);
// Not supported: each returns kXcNotSupported and touches none of its
// arguments. Their argument lists are those of their supported
// counterparts (XC_GetContainerParam, XC_ReadUserFileEx and
// XC_WriteUserFileEx), so that a 32-bit caller's stack comes back as it
// went: 20, 16 and 16 bytes.
XcError XC_API XC_SetContainerParam(XcContainerHandle container, uint32_t id, const void* value, uint32_t* length,
                                    uint32_t flag);
XcError XC_API XC_ReadUserFile(XcUserFileHandle file, uint8_t* out, uint32_t* length, uint32_t offset);
XcError XC_API XC_WriteUserFile(XcUserFileHandle file, const uint8_t* data, uint32_t length, uint32_t offset);

// PINs and the token. A PIN argument is 1 to 32 bytes (else
// kXcBadArgument); a key without a connection gives kXcNotConnected.
//
// Logs the key in anew as kind (kXcPinUser or kXcPinSo, else
// kXcUnsupportedOption). The user: a refused PIN gives kXcWrongPin | the
// tries left (kXcWrongPin alone: blocked), another failure kXcPinFailed,
// and either way the key's cached PIN is removed; a success caches the PIN
// for the user's other processes (unless the key's no-PIN-cache flag is
// set). The SO: a refused PIN gives kXcPinFailed; the PIN of a success is
// kept in this process's memory for XC_BlankEkey, and wiped by a failed SO
// verification, a format, an erase or the disconnect.
XcError XC_API XC_VerifyPin(XcKeyHandle key, const uint8_t* pin, uint32_t length, uint32_t kind);
// Changes the PIN of kind, logged in as that kind with the old PIN when
// another kind (or, for the SO, nobody) is logged in. A refused old PIN
// gives kXcWrongPin | the tries left (a blocked SO PIN with nobody logged in
// before: kXcWrongPin), another failure kXcPinFailed. The user's new PIN is
// cached, the SO's new PIN kept for XC_BlankEkey.
XcError XC_API XC_ChangePin(XcKeyHandle key, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                            uint32_t newLength, uint32_t kind);
// The SO sets a new user PIN (and its tries): kXcWrongPin | the tries left
// for a refused SO PIN, kXcUnlockFailed for another failure. The key stays
// logged in as the SO. Key 0: kXcZeroKeyHandle.
XcError XC_API XC_UnlockPin(XcKeyHandle key, const uint8_t* soPin, uint32_t soLength, const uint8_t* userPin,
                            uint32_t userLength);
// Id 14 never returns a PIN: with a PIN available (logged in, or a usable
// cache entry) the answer is the empty text (length 1), else result 1.
XcError XC_API XC_GetEkeyParam(XcKeyHandle key, uint32_t id, void* out, uint32_t* length, uint32_t flag);
// Ids 9 (no PIN cache for the key) and 13 (silent: no dialog, no message)
// take value as a u32 (its first length bytes when length is below 4;
// length 0 is refused); 10 verifies the user PIN in value (XC_VerifyPin);
// 11 removes the key's cached PIN and needs no value.
XcError XC_API XC_SetEkeyParam(XcKeyHandle key, uint32_t id, const void* value, uint32_t length, uint32_t flag);
// The 59-byte initialisation block: bytes 0-15, byte 16, u32 at 17, u32 at
// 21, the SO PIN text at 25 and the user PIN text at 42, each at most 17
// characters: it ends at its first zero or fills its 17 bytes, so a PIN of
// 17 characters needs no zero after it. Bytes 0-15 are
// the label and byte 16 its length (0: up to its zero); the u32s are the
// SO's and the user's tries (0: the configured ones; 1 to 15). The SO PIN
// must be the token's own unless the token is blank. The token is
// initialised, then its user PIN set; the first failing PKCS#11 result is
// returned. A success leaves no containers, session keys, kept SO PIN or
// cached PIN of the key. Key 0: kXcZeroKeyHandle.
XcError XC_API XC_FormatEkey(XcKeyHandle key, const uint8_t* init);
// Erases the token with the SO PIN kept by the last SO verification or
// change (none kept: the module's CKR_PIN_INVALID); the module's result.
// A success leaves the key as a format does. Key 0: kXcZeroKeyHandle.
XcError XC_API XC_BlankEkey(XcKeyHandle key);
// length random bytes of the token into out (kXcBadArgument for none):
// 0, or kXcFailed.
XcError XC_API XC_GenRandom(XcKeyHandle key, uint8_t* out, uint32_t length);

// Containers.
XcError XC_API XC_CreateContainer(XcKeyHandle key, const char* name, XcContainerHandle* container, uint32_t kind);
XcError XC_API XC_DeleteContainer(XcContainerHandle container);
XcError XC_API XC_SetCurContainer(XcKeyHandle key, uint32_t index, XcContainerHandle* container);
XcError XC_API XC_GetContainerParam(XcContainerHandle container, uint32_t id, void* out, uint32_t* length,
                                    uint32_t flag);

// RSA key pairs and certificates of a container.
XcError XC_API XC_GenRSAKey(XcContainerHandle container, uint32_t type);
XcError XC_API XC_WriteRSAKey(XcContainerHandle container, const uint8_t* publicBlob, uint32_t publicLength,
                              const uint8_t* privateBlob, uint32_t privateLength, uint32_t keySpec);
XcError XC_API XC_ReadRSAPubKey(XcContainerHandle container, uint8_t* out, uint32_t* length, uint32_t keySpec);
XcError XC_API XC_RSASign(XcContainerHandle container, const uint8_t* data, uint32_t length, uint8_t* out,
                          uint32_t* outLength, uint32_t flags);
XcError XC_API XC_RSAVerify(XcContainerHandle container, const uint8_t* data, uint32_t length,
                            const uint8_t* signature, uint32_t signatureLength, uint32_t flags);
XcError XC_API XC_RSAEncrypt(XcContainerHandle container, const uint8_t* data, uint32_t length, uint8_t* out,
                             uint32_t* outLength, uint32_t flags);
XcError XC_API XC_RSADecrypt(XcContainerHandle container, const uint8_t* data, uint32_t length, uint8_t* out,
                             uint32_t* outLength, uint32_t flags);
XcError XC_API XC_WriteCert(XcContainerHandle container, const uint8_t* der, uint32_t length, uint32_t keySpec);
XcError XC_API XC_ReadCert(XcContainerHandle container, uint8_t* out, uint32_t* length, uint32_t kind);

// Session keys.
XcError XC_API XC_CreateKey(XcKeyHandle key, uint32_t algorithm, const uint8_t* keyBytes, uint32_t length,
                            uint32_t flag, XcSessionKeyHandle* sessionKey);
XcError XC_API XC_SetKeyParam(XcSessionKeyHandle sessionKey, uint32_t parameter, const uint8_t* value,
                              uint32_t* length, uint32_t flag);
XcError XC_API XC_Encrypt(XcSessionKeyHandle sessionKey, uint32_t kind, const uint8_t* data, uint32_t length,
                          uint8_t* out, uint32_t* outLength);
XcError XC_API XC_Decrypt(XcSessionKeyHandle sessionKey, uint32_t kind, const uint8_t* data, uint32_t length,
                          uint8_t* out, uint32_t* outLength);

// User files.
XcError XC_API XC_CreateUserFile(uint32_t unused, uint32_t number, uint32_t size, uint32_t flags, uint32_t flag);
XcError XC_API XC_CreateUserFileEx(XcKeyHandle key, uint32_t number, uint32_t size, uint32_t flags,
                                   uint32_t reserved, XcUserFileHandle* file);
XcError XC_API XC_DeleteUserFile(XcUserFileHandle file);
XcError XC_API XC_DeleteUserFileEx(XcUserFileHandle file, uint32_t reserved);
XcError XC_API XC_WriteUserFileEx(XcUserFileHandle file, const uint8_t* data, uint32_t length, uint32_t offset);
XcError XC_API XC_ReadUserFileEx(XcUserFileHandle file, uint8_t* out, uint32_t* length, uint32_t offset);
XcError XC_API XC_GetUserFileInfo(XcUserFileHandle file, uint32_t* size, uint32_t* flags);
XcError XC_API XC_ListUserFile(XcKeyHandle key, uint32_t* numbers, uint32_t* count);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Not exported: the library's entry point calls it when the module leaves
// the process, and every SO PIN the XC token API keeps is wiped.
void XcProcessDetach();
#endif
