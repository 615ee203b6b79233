// The older tokens' token API (DVTokenAPI_rvlt), bound by ordinal. This
// header is the one description of the library that both sides share: the
// module's token library calls these functions through the import library
// made from DVTokenAPI_rvlt.def, and the test stand-in exports them from the
// same file. Every value the two sides must agree on is defined here once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define DVAPI __stdcall
#else
#define DVAPI
#endif

// A device handle of ordinal 2: opaque, never 0, never reused in a process.
typedef uint32_t TokenApiHandle;

// ---- Ordinals ----
enum TokenApiOrdinal : uint32_t {
    kOrdEnumDevices = 1,
    kOrdConnect = 2,
    kOrdDisconnect = 3,
    kOrdGetParam = 4,
    kOrdCreateApplication = 5,
    kOrdSelectApplication = 6,
    kOrdCloseApplication = 7,
    kOrdFinishFile = 13,
    kOrdSelectFile = 14,
    kOrdDeleteFile = 15,
    kOrdReadBinary = 16,
    kOrdWriteBinary = 18,
    kOrdVerifyPin = 20,
    kOrdUnblockPin = 21,
    kOrdChangePin = 22,
    kOrdSelectKey = 27,
    kOrdLock = 32,
    kOrdUnlock = 33,
    kOrdGetCosVersion = 36,
    kOrdFormat = 37,
    kOrdBlank = 38,
    kOrdCreatePubKeyFile = 41,
    kOrdCreatePriKeyFile = 42,
    kOrdGenRsaKeyPair = 47,
    kOrdEncryptData = 50,
    kOrdDecryptData = 51,
    kOrdEncryptInit = 54,
    kOrdDecryptInit = 55,
    kOrdCreateFile = 56,
};
// Highest ordinal the library exports.
enum : uint32_t { kTokenApiMaxOrdinal = 56 };

// ---- Results: 0, or 0x80610000 | the card's status word ----
enum : uint32_t {
    kTokenApiOk = 0,
    kTokenApiWrongPinBase = 0x806163C0u,  // | tries left (0..15)
    kTokenApiPinBlocked = 0x80616983u,
    kTokenApiPinBlockedAlt = 0x80616980u,  // also read as "blocked" by callers
    kTokenApiNotAllowed = 0x80616982u,     // security status not satisfied
    kTokenApiConditions = 0x80616985u,     // nothing selected
    kTokenApiBadData = 0x80616A80u,
    kTokenApiAbsent = 0x80616A82u,         // file or application absent
    kTokenApiMemoryFull = 0x80616A84u,
    kTokenApiBadParam = 0x80616A86u,
    kTokenApiExists = 0x80616A89u,
    kTokenApiBeyondEnd = 0x80616B00u,
    kTokenApiWrongLength = 0x80616700u,    // also: output buffer too small
    kTokenApiNotSupported = 0x80616D00u,
    kTokenApiDeviceAbsent = 0x80616F00u,   // device removed; the handle is stale
    kTokenApiTimeout = 0x80616F01u,        // Lock did not get the device in time
    kTokenApiLegacyWrongPin = 160,         // CKR_PIN_INCORRECT, as older libraries answer
};

// True for every answer that means "wrong PIN" (the tries ride in the low
// nibble of the 0x806163Cx form).
inline bool TokenApiIsWrongPin(uint32_t rv) {
    return rv == kTokenApiLegacyWrongPin || (rv & 0xFFFFFFF0u) == kTokenApiWrongPinBase;
}
inline bool TokenApiIsBlocked(uint32_t rv) {
    return rv == kTokenApiPinBlocked || rv == kTokenApiPinBlockedAlt;
}

// ---- Device classes, names and connect codes (the USB HID kind) ----
enum : uint32_t {
    kTokenClassHid = 0x70000,
    kTokenConnectHid = 0x70002,
    kTokenMaxHidDevices = 10,  // the number is one character of "DVHID<n>"
};
#define TOKEN_HID_NAME_PREFIX "DVHID"

// The older token's USB ids, as they appear in its device-interface path
// "\\?\hid#vid_VVVV&pid_PPPP#...". Test values of this project, and the
// default of the deployment setting (REG_SZ TOKEN_USB_IDS_SETTING under
// HKLM "SOFTWARE\HalvoQEV", pairs "vvvv:pppp" as HidDeviceIds has them).
enum : uint16_t { kTokenUsbVendorId = 0xA5A6, kTokenUsbProductId = 0x6B01 };
#define TOKEN_USB_IDS_SETTING "DVTokenDeviceIds"

// ---- Parameters of ordinal 4 ----
enum : uint32_t {
    kTokenParamReaderName = 9,      // text, NUL-terminated
    kTokenParamDeviceWord = 0x1002, // u32; the high half carries the versions
    kTokenParamSerial = 0x1003,     // 16 characters and a NUL
    kTokenParamFreeSpace = 0x1004,  // 4 bytes, big-endian
    kTokenParamCapability = 0x1005, // u32
};
// Capability bits: the token's vendor ciphers.
enum : uint32_t {
    kTokenCapAlg17 = 1u << 14,  // algorithm 17, argument 1 of ordinal 54/55
    kTokenCapAlg18 = 1u << 13,  // algorithm 18, argument 2
};
// The serial text: a fixed 7-character prefix and 9 digits.
enum : uint32_t { kTokenSerialLength = 16, kTokenSerialPrefixLength = 7 };

// ---- Applications and PINs ----
#define TOKEN_PKCS_APPLICATION "DalvernPKCSV3"
#define TOKEN_CSP_APPLICATION "DalvernCSPV2"
enum : uint8_t { kTokenPinUser = 1, kTokenPinSo = 2 };
enum : uint32_t { kTokenMaxPinLength = 32, kTokenAppBlockSize = 16 };
// Application block of ordinal 5: byte 4 = SO PIN tries, byte 5 = user
// PIN tries; the rest is reserved (0).
enum : uint32_t { kAppBlockSoTries = 4, kAppBlockUserTries = 5 };

// Access byte values of files: who may read, update or delete (and, for a
// key file's third byte, use the key).
enum : uint8_t {
    kTokenAccessAlways = 0,
    kTokenAccessSo = 1,
    kTokenAccessUser = 2,
    kTokenAccessEither = 3,
};

// ---- Symmetric operations (ordinals 54, 55, then 50, 51) ----
enum : uint32_t {
    kTokenSymDes3 = 0,    // token algorithm 16: 3DES-EDE, 16- or 24-byte key
    kTokenSymAlg17 = 1,   // token algorithm 17: AES-128
    kTokenSymAlg18 = 2,   // token algorithm 18: AES-256
};
enum : uint8_t { kTokenModeEcb = 0, kTokenModeCbc = 1 };

// The 172-byte key block of ordinals 54 and 55 (little-endian lengths).
#pragma pack(push, 1)
struct TokenKeyBlock {
    uint32_t keyLength;
    uint8_t key[32];     // zero-filled after the key
    uint32_t ivLength;   // 0 or the cipher's block size
    uint8_t iv[16];
    uint32_t reserved;   // 0
    uint8_t zero[112];
};
#pragma pack(pop)
static_assert(sizeof(TokenKeyBlock) == 172, "TokenKeyBlock layout");
static_assert(offsetof(TokenKeyBlock, ivLength) == 36, "TokenKeyBlock layout");
static_assert(offsetof(TokenKeyBlock, iv) == 40, "TokenKeyBlock layout");
static_assert(offsetof(TokenKeyBlock, reserved) == 56, "TokenKeyBlock layout");

// ---- Format blocks of ordinal 37: two of 996 bytes, last argument 9 ----
enum : uint32_t { kTokenFormatBlockSize = 996, kTokenFormatArg = 9, kTokenFormatMagic = 0x31465644 /* "DVF1" */ };
#pragma pack(push, 1)
struct TokenFormatBlock1 {
    uint32_t magic;
    uint8_t labelLength;
    char label[32];
    uint8_t soTries;
    uint8_t userTries;
    uint8_t zero[957];
};
#pragma pack(pop)
static_assert(sizeof(TokenFormatBlock1) == kTokenFormatBlockSize, "TokenFormatBlock1 layout");

// ---- Key files ----
// Key-size word w: 0 = 128 bytes (RSA-1024), else the modulus length in bytes.
inline uint32_t TokenKeyBytes(uint32_t keySizeWord) {
    return keySizeWord == 0 ? 128 : keySizeWord;
}
// Sizes of the key files that ordinals 41 and 42 create.
inline uint32_t TokenPubKeyFileSize(uint32_t keySizeWord) {
    return 4 + 2 * TokenKeyBytes(keySizeWord);
}
inline uint32_t TokenPriKeyFileSize(uint32_t keySizeWord) {
    uint32_t half = TokenKeyBytes(keySizeWord) / 2;
    return 7 + 5 * (half < 64 ? 64 : half);
}

// ---- The functions, by ordinal ----
#ifdef __cplusplus
extern "C" {
#endif

// 1: NUL-separated names of the present devices of the class, ended by an
// empty name. Null buffer or short *length: the needed length in *length
// (0, or kTokenApiWrongLength for a short buffer).
uint32_t DVAPI TokenApiEnumDevices(char* buffer, uint32_t* length, uint32_t classCode, uint32_t reserved);
uint32_t DVAPI TokenApiConnect(TokenApiHandle* handle, const char* name, uint32_t connectCode, uint32_t reserved);
uint32_t DVAPI TokenApiDisconnect(TokenApiHandle* handle);
uint32_t DVAPI TokenApiGetParam(TokenApiHandle h, uint32_t id, uint8_t* buffer, uint32_t* length);
uint32_t DVAPI TokenApiCreateApplication(TokenApiHandle h, const char* name, const uint8_t* userPin,
                                         uint32_t userPinLength, const uint8_t* soPin, uint32_t soPinLength,
                                         uint32_t reserved, const uint8_t* block);
uint32_t DVAPI TokenApiSelectApplication(TokenApiHandle h, const char* name);
uint32_t DVAPI TokenApiCloseApplication(TokenApiHandle h);
uint32_t DVAPI TokenApiFinishFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId);
uint32_t DVAPI TokenApiSelectFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId);
uint32_t DVAPI TokenApiDeleteFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId);
uint32_t DVAPI TokenApiReadBinary(TokenApiHandle h, uint8_t* buffer, uint32_t offset, uint32_t length);
uint32_t DVAPI TokenApiWriteBinary(TokenApiHandle h, uint32_t offset, const uint8_t* data, uint32_t length);
uint32_t DVAPI TokenApiVerifyPin(TokenApiHandle h, const uint8_t* pin, uint8_t length, uint8_t pinType);
uint32_t DVAPI TokenApiUnblockPin(TokenApiHandle h, const uint8_t* soPin, uint32_t soPinLength,
                                  const uint8_t* userPin, uint32_t userPinLength);
uint32_t DVAPI TokenApiChangePin(TokenApiHandle h, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                                 uint32_t newLength, uint8_t pinType);
uint32_t DVAPI TokenApiSelectKey(TokenApiHandle h, uint32_t reserved, uint32_t fileId, uint32_t keySizeWord);
// 32/33: the device lock, across processes and recursive per thread;
// timeout in ms, 0xFFFFFFFF waits.
uint32_t DVAPI TokenApiLock(TokenApiHandle h, uint32_t timeoutMs);
uint32_t DVAPI TokenApiUnlock(TokenApiHandle h);
uint32_t DVAPI TokenApiGetCosVersion(TokenApiHandle h, uint8_t* buffer, uint32_t* length);
uint32_t DVAPI TokenApiFormat(TokenApiHandle h, const uint8_t* block1, const uint8_t* block2, uint32_t nine);
uint32_t DVAPI TokenApiBlank(TokenApiHandle h);
uint32_t DVAPI TokenApiCreatePubKeyFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId, uint8_t updateAccess,
                                        uint8_t useAccess, uint32_t keySizeWord);
uint32_t DVAPI TokenApiCreatePriKeyFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId, uint32_t one,
                                        uint8_t updateAccess, uint8_t useAccess, uint32_t keySizeWord);
uint32_t DVAPI TokenApiGenRsaKeyPair(TokenApiHandle h, uint32_t reserved1, uint32_t reserved2, uint32_t pubFileId,
                                     uint32_t priFileId, uint32_t keySizeWord);
uint32_t DVAPI TokenApiEncryptData(TokenApiHandle h, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                                   uint32_t inLength, uint32_t reserved);
uint32_t DVAPI TokenApiDecryptData(TokenApiHandle h, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                                   uint32_t inLength, uint32_t reserved);
uint32_t DVAPI TokenApiEncryptInit(TokenApiHandle h, uint32_t algorithm, uint8_t mode, const uint8_t* keyBlock);
uint32_t DVAPI TokenApiDecryptInit(TokenApiHandle h, uint32_t algorithm, uint8_t mode, const uint8_t* keyBlock);
uint32_t DVAPI TokenApiCreateFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId, uint32_t size,
                                  uint8_t readAccess, uint8_t updateAccess, uint8_t deleteAccess);

#ifdef __cplusplus
}
#endif
