// The older tokens' enciphered configuration file "dvpkcs11_rvlt.cfg" in the
// system directory: its reader, the INI grammar, CRC-32, the two-key
// triple-DES helpers with PKCS#5 padding, and the settings of [PKLIB1] and
// [PKCS11]. The file is public and untrusted: every length is checked before
// use, and a file that fails any check yields no settings at all.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PKLIB_CONFIG_FILE_NAME "dvpkcs11_rvlt.cfg"
// The format's fixed key (the installer writes files under it). The
// enciphering only hides the text; it is no secret and never logged.
#define PKLIB_CONFIG_FILE_KEY "QT_PX_LATTICEKEY"

enum : uint32_t {
    kCfgOk = 0,
    kCfgCannotOpen = 0x20010001u,
    kCfgNoStream = 0x20010002u,
    kCfgReadFailed = 0x20010003u,
    kCfgNoMemory = 0x20010004u,
    kCfgNotFound = 0x20010005u,
    kCfgBadValue = 0x20010006u,    // a line of 1,024 characters or more; a number too long
    kCfgTooSmall = 0x20010007u,    // the value does not fit (needed length returned)
    kCfgMissingArg = 0x20010008u,
    kCfgMaxFileSize = 1024 * 1024,
    kCfgMaxLine = 1024,
};

// Results of CfgReadEncryptedFile besides the plaintext length.
enum : int32_t {
    kCfgFileCannotOpen = -1,
    kCfgFileShortHeader = -2,
    kCfgFileBadLength = -3,    // P beyond the body, or a file over 1 MiB
    kCfgFileCrcMismatch = -4,
    kCfgFileNoMemory = -5,
};

// CRC-32 (reflected 0xEDB88320, initial 0xFFFFFFFF, final complement).
// mode 0 starts (*crc = 0xFFFFFFFF) and adds, 1 adds, 2 adds and finishes
// (*crc becomes the complement, the CRC).
enum : uint32_t { kCrcStart = 0, kCrcAdd = 1, kCrcFinish = 2 };
void Crc32Update(const uint8_t* data, uint32_t length, uint32_t* crc, uint32_t mode);

// Two-key triple DES (K1 = key bytes 0-7, K2 = 8-15) in ECB with PKCS#5
// padding, on the algorithm library. Encrypt: out holds (length / 8 + 1) x 8
// bytes; returns that length, 0 when keyLength is not 16, length is 0 or an
// argument is missing. Decrypt: out holds length bytes; returns the
// plaintext length, 0 for a bad key length, a length that is not a non-zero
// multiple of 8, or padding that does not check out (out is wiped then).
// The ...Cbc... names are the same functions (other callers know them so;
// the mode is ECB).
uint32_t TripleDesEcbPadEncrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length,
                                uint8_t* out);
uint32_t TripleDesEcbPadDecrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length,
                                uint8_t* out);
uint32_t TripleDesCbcPadEncrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length,
                                uint8_t* out);
uint32_t TripleDesCbcPadDecrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length,
                                uint8_t* out);

// Deciphers a whole configuration file held in memory. On success returns
// P and *out is a malloc'd, NUL-terminated copy of the P plaintext bytes
// (the caller frees it); otherwise a negative result and *out null.
int32_t CfgDecodeFile(const uint8_t* file, size_t size, char** out);
// The same for the file at path (-1 when it cannot be opened or read).
int32_t CfgReadEncryptedFile(const char* path, char** out);

#if defined(_WIN32)
// The system directory, "/" and the file name into buffer (260 bytes).
// 1, or 0 when the directory cannot be had or the whole does not fit.
int GetConfigFilePath(char* buffer);
#endif

struct CfgStream;

// Reads and deciphers the file. kCfgCannotOpen (no file), kCfgReadFailed
// (the reader refused it), kCfgNoMemory, kCfgMissingArg.
uint32_t CfgOpen(const char* path, CfgStream** out);
// A stream over plain INI text (the deciphered body), for the same readers.
uint32_t CfgOpenText(const char* text, size_t length, CfgStream** out);
uint32_t CfgClose(CfgStream* stream);

// The value of name in [section]. Found and not empty: the value; found and
// empty: def when given, else ""; missing: def when given, else
// kCfgNotFound. *length in: the buffer's room; out: the length written with
// its NUL, or needed (kCfgTooSmall). kCfgNoStream, kCfgMissingArg,
// kCfgBadValue (a line too long).
uint32_t CfgGetString(CfgStream* stream, const char* section, const char* name, const char* def, char* buffer,
                      uint32_t* length);
// An integer: "0x"/"0X" and at most 8 significant hexadecimal digits, else
// decimal (clamped to the int32 range). Empty: def. Missing: def. More than
// 8 hex digits: kCfgBadValue.
uint32_t CfgGetInt(CfgStream* stream, const char* section, const char* name, int32_t def, int32_t* value);

// [PKLIB1], read in the file's key order; the first failure ends the load.
struct PklibSettings {
    int32_t logLevel;
    char logFile[101];
    uint8_t transCode[8];
    uint8_t transCodeLength;   // 8, or 0 when the value is empty
    int32_t deviceList;
    uint8_t soPinErrCount, soPinErrCountNext;      // next bytes: fixed 0
    uint8_t pinErrCount, pinErrCountNext;
    uint8_t superPinErrCount, superPinErrCountNext;
    uint8_t createCondition;
    uint8_t deleteCondition;
    // Directory entries laid out at initialisation. 0, or a value above 64,
    // gives 64 (PklibEntryCount): a directory of no entries would make a
    // token that can hold no object at all.
    uint8_t objectNumMax;
    char defaultSuperPin[13];
    char defaultUserPin[13];
    char defaultAdminPin[13];
    uint8_t pinId, pinIdNext;          // next bytes: fixed 128
    uint8_t soPinId, soPinIdNext;
    uint8_t superPinId, superPinIdNext;
    uint8_t shareFlag0, shareFlag1;    // fixed 0 and 1
    int32_t needChangeSoPin;
    int32_t needChangeUserPin;
    int32_t detectMode;
    int32_t pcscReaderType;
    int32_t dontNeedPin;
    int32_t supportCspV2;
};

enum : uint32_t { kPklibShareRefused = 0x80600D06u };

// 0, a reader code, or kPklibShareRefused when SHAREPIN is not 0. On any
// failure *settings is left zeroed.
uint32_t LoadPklibConfig(CfgStream* stream, PklibSettings* settings);

struct Pkcs11Settings {
    char logFile[101];
    int32_t logLevel;
};
// LOGFILE is required; LOGLEVEL defaults to 0.
uint32_t LoadPkcs11Config(CfgStream* stream, Pkcs11Settings* settings);

// The older token's USB ids that the device monitor accepts. A deployment
// sets them in the REG_SZ value TOKEN_USB_IDS_SETTING (token_api.h): pairs
// "vvvv:pppp" of hexadecimal ids (1 to 4 digits each), separated by ';',
// ',' or blanks, at most kTokenUsbIdMax pairs, for example
// "a5a6:6b01;a5a6:6b02". Without the value, or with one that does not
// parse, kTokenUsbVendorId:kTokenUsbProductId.
struct TokenUsbId {
    uint16_t vendor;
    uint16_t product;
};
enum : uint32_t { kTokenUsbIdMax = 8 };
// True and *count pairs for such a list (an empty list is no list); false
// and *count 0 otherwise.
bool ParseTokenUsbIds(const char* text, TokenUsbId out[kTokenUsbIdMax], uint32_t* count);
