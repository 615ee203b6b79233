// The key enumeration API: how many II tokens are plugged in, and the
// serial number of the one plugged token, for programs outside the system.
// Four C functions exported by name from Pallix.dll (x64) at ordinals 1 to
// 4 in the order below; they run on the caller's thread, from any thread.
//
// The II provider library ("Vantrel_64.dll") is taken by full path, from
// Pallix.dll's own folder, else from the system folder, through the tools'
// slot-table client; it is never unloaded. Each query takes the provider's
// device lock around its enumeration.
#ifndef KEYAPI_PALLIX_H
#define KEYAPI_PALLIX_H

#include <stdint.h>

// The results of all four functions.
enum KeyApiResult : uint32_t {
    kKeyApiOk = 0,
    kKeyApiNullOutput = 0xD0601000,
    kKeyApiBufferTooSmall = 0xD0601001,  // the serial text with its NUL does not fit
    kKeyApiOutOfMemory = 0xD0601002,
    kKeyApiNotInitialised = 0xD0601003,  // DvLibInit not called, or the count back at 0
    kKeyApiSeveralKeys = 0xD0601004,     // more than one token present
    kKeyApiNoKey = 0xD0601005,           // no token present
    kKeyApiProviderFailure = 0xD060FFFF, // provider library: load, lock, slot list or slot information
};

extern "C" {

// Raises the process-wide reference count. A call that finds the count at
// 0 (re)binds the provider library's slot table first; when that fails
// (library or export missing, or the library's own failure) the result is
// kKeyApiProviderFailure and nothing is counted. Else 0.
uint32_t DvLibInit(void);

// Lowers the count by one when it is above 0; 0 always. Nothing is
// unloaded.
uint32_t DvLibFinal(void);

// Adds the number of present II tokens to *count (the caller sets it
// first); *count is changed only on success. kKeyApiNullOutput,
// kKeyApiNotInitialised, kKeyApiOutOfMemory, or kKeyApiProviderFailure for
// a failed lock, slot list or slot information, and also when the provider
// lists no slot at all (no token plugged: callers rely on that answer).
uint32_t DvGetCurrentKeyNum(uint32_t* count);

// The serial text of the only present II token, with its NUL, into serial
// when its length is below length (serial holds length bytes); nothing is
// written on any other result. kKeyApiNullOutput, kKeyApiNotInitialised,
// kKeyApiSeveralKeys, kKeyApiNoKey (also when the enumeration failed before
// any present token was seen), kKeyApiBufferTooSmall, kKeyApiOutOfMemory,
// kKeyApiProviderFailure as above (an empty slot list included).
uint32_t DvGetCurrentKeySn(char* serial, uint32_t length);

}  // extern "C"

// The exports as callers bind them with GetProcAddress.
typedef uint32_t (*PFN_DvLibInit)(void);
typedef uint32_t (*PFN_DvLibFinal)(void);
typedef uint32_t (*PFN_DvGetCurrentKeyNum)(uint32_t* count);
typedef uint32_t (*PFN_DvGetCurrentKeySn)(char* serial, uint32_t length);

#endif
