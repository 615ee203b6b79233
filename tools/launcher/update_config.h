// The update description: its record, its parse, the keyed digest that
// signs it and the installer's plain SHA-1.
//
// The description is an XML document on the bank's web server:
//   <Config>
//     <Driver enable="true|false">
//       <Latest><ver>digits</ver><url>installer URL</url><hash>40 hex</hash></Latest>
//     </Driver>
//     <signature>40 upper-case hex</signature>
//   </Config>
// where signature is the keyed SHA-1 (SHA-1 whose five initial chaining
// words are replaced by the deployment's words) of Driver's raw inner text,
// and hash the plain SHA-1 of the installer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
#endif

// One run's record, zeroed before the fetch.
struct UpgradeConfig {
    uint8_t enabled;            // 1: Driver's enable is "true"; 0: "false"
    int32_t installed_version;  // ReadInstalledVersion at parse time
    int32_t latest_version;     // ver
    char url[1025];             // the installer's URL
    char hash[256];             // 40 hexadecimal characters
    char signature[259];        // 40 hexadecimal characters
};

// Results of the parse and the fetch.
enum : int {
    kConfigBadArguments = -0xFFFF,
    kConfigNotLoaded = -0xFFFE,
    kConfigFormat = -0xFFFD,
    kFetchDownloadFailed = -0xFFFC,
    kFetchDigestFailed = -0xFFFB,
    kFetchSignatureMismatch = -0xFFFA,
};

// The buffer ParseUpgradeConfig fills with Driver's inner text (a longer
// text is a format error).
enum : size_t { kDriverTextSize = 4096 };

// The built-in chaining words of the keyed digest (the deployment setting's
// default): 6d2f8a41 c03b97e5 1e54d2a8 f7906c3b 428ab15d.
extern const uint32_t kDefaultDescriptionKey[5];

// Loads file into the reader, deletes it whatever the outcome, and fills
// config and driverText (kDriverTextSize bytes). 0 or a code above; every
// failure leaves its debug text.
int ParseUpgradeConfig(const char* file, UpgradeConfig* config, char* driverText);

// 1 to 10 characters, all decimal digits: the value and true; otherwise
// value -1 and false.
bool ParseDecimalVersion(const char* text, int* value);

// The keyed digest of text (its bytes without the terminator) as 40
// upper-case hexadecimal characters and a terminator; words null takes
// kDefaultDescriptionKey. False for null or empty text or a null output.
bool KeyedSha1Hex(const char* text, char* hex, const uint32_t* words = nullptr);

// Upper-case hexadecimal of n bytes, terminated (2n + 1 bytes).
void HexEncodeUpper(const uint8_t* data, size_t n, char* hex);

// The plain SHA-1 of the whole file (opened for reading, shared read),
// read in chunks of at most 16 MiB, as 40 upper-case hexadecimal
// characters. False for an empty or unreadable file or a short read.
bool Sha1OfFile(const char* path, char* hex);
#ifdef _WIN32
// The same over an open handle, read from its start.
bool Sha1OfHandle(HANDLE file, char* hex);
#endif

// The launcher's debug texts (UTF-8): OutputDebugStringA in the ANSI code
// page under Windows; also handed to the sink a test sets (null: none).
void LauncherDebugText(const char* text);
void LauncherDebugTextF(const char* format, ...);
using DebugTextSink = void (*)(const char* text);
void SetDebugTextSink(DebugTextSink sink);
