// The token library of the older tokens: one process-wide table of token
// devices found through the token API, connected, locked and reconciled
// with insertions and removals, and the PKLib_* operations the PKCS#11
// layer calls (slot and token information, login, PIN change and reset,
// token initialisation, random bytes, on-token ciphers). A device is
// addressed by its 16-bit id, (kind << 8) | number, which the PKCS#11 layer
// uses as its slot id.
//
// The user PIN lives in this process only: it is never written to the
// shared cache, and every copy is wiped when dropped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "legacy/pklib/pklib_config.h"
#include "legacy/pklib/pklib_port.h"
#include "legacy/services/token_api.h"

enum : uint32_t {
    kPklibNoMemory = 0x80600D01u,
    kPklibBadArgument = 0x80600D02u,
    kPklibSelectFailed = 0x80600D05u,
    kPklibNoFreeEntry = 0x80600D07u,
    kPklibNotFound = 0x80600D08u,
    kPklibTableFull = 0x80600D09u,
    kPklibTooSmall = 0x80600D12u,
    kPklibFailed = 0x80600D13u,
    kPklibBadPinType = 0x80600D20u,
    kPklibNoMutex = 0x80600D21u,
    kPklibCacheLock = 0x80600D22u,
    kPklibNotInitialized = 0x80600D23u,
    kPklibAlreadyInitialized = 0x80600D24u,
    kPklibNotConnected = 0x80600D28u,
    kPklibBadHandle = 0x80600D29u,
    kPklibPinMismatch = 0x80600D2Du,
    kPklibBadFormatVersion = 0x80600D40u,
    kPklibNoEvent = 8,
    kPklibPinIncorrect = 160,  // CKR_PIN_INCORRECT
    kPklibPinLenRange = 161,   // CKR_PIN_LEN_RANGE
    kPklibPinLocked = 164,     // CKR_PIN_LOCKED
};

// Device kinds: the DEVICELIST bit of kind k is 1 << (k - 1).
enum : uint32_t {
    kKindSerial = 1,
    kKindEKey = 2,
    kKindUKey = 3,
    kKindEKeyReader = 5,
    kKindReader = 6,
    kKindHid = 7,
    kKindZadur = 8,
    kKindXbuKey = 9,
    kKindDerido = 10,
};

enum : uint32_t {
    kPklibDeviceCount = 32,
    kPklibNotifyCount = 8,
    kPklibDataFormatVersion = 5,
    kPklibHeaderFile = 0x4E01,
    kPklibDirectoryFile = 0x4E02,
    kPklibTempFile = 0x4E03,
    kPklibHeaderSize = 64,
    kPklibEntrySize = 18,
    kPklibMaxEntries = 64,
};

// Header flags: initialised (0x40D), user and SO PIN to be changed, no PIN.
enum : uint32_t {
    kHeaderFlagsBase = 0x40D,
    kHeaderFlagUserPinToChange = 0x80000,
    kHeaderFlagSoPinToChange = 0x800000,
    kHeaderFlagNoPin = 0x100,
};

enum : uint8_t { kEventNone = 0, kEventInserted = 1, kEventRemoved = 2 };
enum : uint8_t { kAppVersionCsp = 2, kAppVersionPkcs = 3 };

// One entry of the device table. A pointer to it is the device handle of
// the PKCS#11 layer.
struct TokenDeviceContext {
    uint8_t appVersion;
    uint8_t reserved;
    uint8_t eventState;
    uint16_t deviceId;
    char serial[32];
    TokenApiHandle handle;
    TokenCacheRef* cache;
    uint8_t trailing;
    // 1 while the token's PKCS directory has a data-format version other
    // than ours: the token is listed and described, and can be
    // initialised again, but its PINs and objects are refused
    // (kPklibBadFormatVersion).
    uint8_t foreignFormat;
};

struct PklibSlotInfo {
    char description[64];
    char manufacturer[32];
    uint32_t flags;
    uint8_t hardwareMajor, hardwareMinor, firmwareMajor, firmwareMinor;
};

struct PklibTokenInfo {
    char label[32];
    char manufacturer[32];
    char serial[16];
    uint32_t flags;
    uint8_t maxPinLength;
    uint8_t minPinLength;
    uint16_t hardwareVersion;
    uint16_t firmwareVersion;
    uint32_t cosVersion;
    uint32_t freeSpace;
};

// The record that XC_FormatEkey hands C_InitToken (and C_InitTokenEx) in
// place of the label. The caller always passes a 32-byte buffer: the
// 25-byte record, then 7 zero bytes. The module takes the buffer for this
// record when those 7 bytes are zero and its first byte is below 0x20 (the
// low byte of a tries count of 0 to 15); an ordinary label is blank-padded
// text whose first byte is a printable character, and keeps its meaning.
// A record field out of range is CKR_ARGUMENTS_BAD and leaves the token as
// it was. The SO PIN is C_InitToken's own argument; the user PIN is set
// afterwards with C_InitPIN.
#pragma pack(push, 1)
struct InitTokenRecord {
    uint32_t soTries;     // SO PIN tries: 0 = the configured SOPIN_ERR_COUNT, else 1 to 15
    uint32_t userTries;   // user PIN tries: 0 = the configured PIN_ERR_COUNT, else 1 to 15
    char label[16];       // the token's label (space-padded to 32 on the token)
    uint8_t labelLength;  // 0: the label up to its first NUL; else 1 to 16 bytes of it
};
#pragma pack(pop)
static_assert(sizeof(InitTokenRecord) == 25, "InitTokenRecord layout");
static_assert(offsetof(InitTokenRecord, userTries) == 4, "InitTokenRecord layout");
static_assert(offsetof(InitTokenRecord, label) == 8, "InitTokenRecord layout");
static_assert(offsetof(InitTokenRecord, labelLength) == 24, "InitTokenRecord layout");
enum : uint32_t { kInitTokenLabelSize = 32, kInitTokenMaxTries = 15 };

// Token initialisation: the SO PIN is required; an empty user PIN takes the
// configured DEFAULTUSERPIN; the label is space-padded (NUL ends it); tries
// of 0 take the configured SOPIN_ERR_COUNT and PIN_ERR_COUNT.
struct PklibInitParams {
    const uint8_t* soPin;
    uint8_t soPinLength;
    const uint8_t* userPin;
    uint8_t userPinLength;
    char label[32];
    uint8_t soTries;
    uint8_t userTries;
};

// Starts the library with the configuration file and the linked token API
// (the module's way).
uint32_t PKLib_Initialize();
// Starts it with the given settings and ports (tests; null cache = the
// default). The ports must outlive PKLib_Finalize.
uint32_t PKLib_InitializeWith(const PklibSettings* settings, TokenApiPort* api, TokenCachePort* cache);
uint32_t PKLib_Finalize();

// Device ids of the present devices of the configured kinds; *count in: the
// room of ids (null ids: count only); out: the number found.
uint32_t EnumTokenDevices(uint16_t* ids, uint32_t* count);
uint32_t PklibListSlot(uint16_t* ids, uint32_t* count);
// 0 and the device's entry; for a token whose PKCS directory has another
// data-format version, kPklibBadFormatVersion with the entry all the same
// (connected and kept in the table: it is listed, its information read and
// it can be initialised again).
uint32_t PKLib_OpenSlot(TokenDeviceContext** context, uint16_t deviceId);
uint32_t PKLib_CloseSlot(TokenDeviceContext** context);
// mode 1: poll once (kPklibNoEvent when none); mode 0: wait for one.
uint32_t PKLib_WaitSlotEvent(uint32_t mode, uint16_t* deviceId, uint32_t* present);
uint32_t PKLib_LockSlot(uint16_t deviceId, uint32_t timeoutMs);
uint32_t PKLib_UnlockSlot(uint16_t deviceId);
uint32_t PKLib_GetSlotInfo(TokenDeviceContext* context, PklibSlotInfo* info);
// Fills *info; for a token of another data-format version the answer is
// kPklibBadFormatVersion with *info filled all the same. Hardware and
// firmware version are both the high half of the device word (parameter
// 0x1002), major in its high byte.
uint32_t PKLib_GetTokenInfo(TokenDeviceContext* context, PklibTokenInfo* info);
// who: 0 user, 1 SO.
uint32_t PKLib_Login(TokenDeviceContext* context, const uint8_t* pin, uint32_t length, uint32_t who);
// Ends the user's login on the token: this process's PIN of the token is
// forgotten and the card's verified state ends (the application is closed
// and selected again).
uint32_t PKLib_Logout(TokenDeviceContext* context);
// A new user PIN (InitPIN, or SetPIN with who 0) removes the token's entry
// from the provider's PIN cache (the cache port's RemovePinCacheEntry), so
// no process logs in with the replaced PIN; a failed call keeps it.
uint32_t PKLib_InitPIN(TokenDeviceContext* context, const uint8_t* soPin, uint32_t soLength, const uint8_t* userPin,
                       uint32_t userLength);
uint32_t PKLib_SetPIN(TokenDeviceContext* context, uint32_t who, const uint8_t* oldPin, uint32_t oldLength,
                      const uint8_t* newPin, uint32_t newLength);
uint32_t PKLib_InitToken(TokenDeviceContext* context, const PklibInitParams* params);
// Formats the token first (the SO PIN is checked before).
uint32_t PKLib_InitTokenEx(TokenDeviceContext* context, const PklibInitParams* params);
uint32_t PKLib_SetTokenLabel(TokenDeviceContext* context, uint32_t field, const char* label, uint32_t length);
uint32_t PKLib_BlankToken(TokenDeviceContext* context, const uint8_t* soPin, uint32_t soLength);
uint32_t PKLib_GenerateRandom(TokenDeviceContext* context, uint8_t* buffer, uint32_t length);
// algorithm 16 (3DES), 17, 18; mode 0 ECB, 1 CBC; whole blocks.
uint32_t PKLib_SymEncrypt(TokenDeviceContext* context, uint32_t algorithm, uint8_t mode, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* iv, const uint8_t* in, uint32_t inLength, uint8_t* out,
                          uint32_t* outLength);
uint32_t PKLib_SymDecrypt(TokenDeviceContext* context, uint32_t algorithm, uint8_t mode, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* iv, const uint8_t* in, uint32_t inLength, uint8_t* out,
                          uint32_t* outLength);
uint32_t PKLib_GetDeviceHandle(TokenDeviceContext* context, TokenApiHandle* handle);
uint32_t PKLib_GetStateInfo(TokenDeviceContext* context, uint8_t* out, uint32_t a, uint32_t b);
// remove 0: add the id (-1 when full); 1: remove it (-1 when absent).
int32_t PKLib_RegisterNotify(uint32_t id, uint32_t remove);

// Thin wrappers of the token API for the provider's user files.
uint32_t LockDevice(TokenApiHandle h, uint32_t timeoutMs);
uint32_t UnlockDevice(TokenApiHandle h);
uint32_t SelectTokenFile(TokenApiHandle h, uint32_t fileId);
uint32_t ReadTokenFile(TokenApiHandle h, uint8_t* buffer, uint32_t offset, uint32_t length);
uint32_t WriteTokenFile(TokenApiHandle h, const uint8_t* data, uint32_t offset, uint32_t length);
uint32_t CreateTokenFile(TokenApiHandle h, uint32_t fileId, uint32_t size, uint8_t readAccess, uint8_t updateAccess,
                         uint8_t deleteAccess);
uint32_t DeleteTokenFile(TokenApiHandle h, uint32_t fileId);
uint32_t FinishTokenFile(TokenApiHandle h, uint32_t fileId);

// Helpers (pure).
uint32_t DeviceIdToKind(uint16_t deviceId, uint32_t* kindBit);
uint32_t FormatDeviceName(uint16_t deviceId, uint32_t pcscReaderType, char* name, size_t size);
uint32_t BcdToDecimal(uint32_t bcd);
// The 64-byte directory header of a new application.
void BuildDirectoryHeader(const PklibSettings& settings, const char label[32], uint8_t header[64]);
// The label argument of a token initialisation (32 bytes): an ordinary
// label, or the record that XC_FormatEkey passes in its place (see
// InitTokenRecord). Fills label and tries of *params; 0, or
// kPklibBadArgument for a record with a field out of range.
uint32_t ReadInitTokenLabel(const uint8_t label[32], PklibInitParams* params);
