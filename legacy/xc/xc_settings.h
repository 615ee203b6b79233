// The XC token API's settings: section [ECLIB] of the older tokens'
// enciphered configuration file (legacy/pklib/pklib_config.h), read once at
// start-up. Pure code over the module's configuration reader.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kXcLogFileMax = 260,            // longest LOGFILE accepted
    kXcPinLenCeiling = 20,          // extui/pin_transfer.h: kPinTransferMaxPin
    kXcDefaultMinPinLen = 8,
    kXcDefaultMaxPinLen = 12,
    kXcSettingsUnreadable = 2,
};

struct XcSettings {
    char logFile[kXcLogFileMax + 1];    // LOGFILE (required)
    int32_t logLevel;                   // LOGLEVEL (required; empty: 0)
    int32_t verifyWhenCreateContainer;  // VERIFY_WHEN_CREATE_CONTAINER, 0
    int32_t verifyWhenRsaSign;          // VERIFY_WHEN_RSASIGN, 0
    int32_t dontNeedPin;                // DONT_NEED_PIN, 0; non-zero clears both verify flags
    int32_t maxPinLen;                  // MAX_PIN_LEN, 12
    int32_t findRsaKeyByModulus;        // FINDRSAKEYBYMODULUS, 0
    int32_t minPinLen;                  // MIN_PIN_LEN, 8
    int32_t overwriteKeypair;           // OVERWRITE_KEYPAIR, 0
    int32_t sharePinAcrossProcess;      // SHARE_PIN_ACROSS_PROCESS, 1
};

// The defaults of every key, with an empty LOGFILE and LOGLEVEL 0.
void XcDefaultSettings(XcSettings* out);

// Reads [ECLIB] of the enciphered configuration file at configPath (on
// Windows the caller takes the module's path, GetConfigFilePath). LOGFILE
// (at most kXcLogFileMax characters) and LOGLEVEL must be present; the other
// keys take their defaults when missing or empty; DONT_NEED_PIN non-zero
// forces both VERIFY_* to 0. The PIN lengths are bounded as read:
// 1 <= MIN_PIN_LEN <= MAX_PIN_LEN <= kXcPinLenCeiling (the longest PIN the
// dialog's transfer cipher carries); a value outside is clamped to the
// nearest bound (MIN_PIN_LEN above MAX_PIN_LEN comes down to it) and each
// clamp is traced once per read. The MAX_PIN_LEN default is 12, the upper
// end of the 8-to-12 rule the PIN dialogs and the manager tool state.
// Returns 0 and *out filled; kXcSettingsUnreadable (2) for a null argument,
// a file that cannot be opened or deciphered, a missing LOGFILE or LOGLEVEL,
// a LOGFILE that is too long or any value the reader refuses. On failure
// *out is left exactly as it was: nothing of a partial read is kept.
uint32_t ReadXcSettings(const char* configPath, XcSettings* out);
