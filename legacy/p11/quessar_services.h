// What the rest of Quessar (the XC token API and the older-token provider)
// calls inside the library besides the PKCS#11 function list: the
// configuration reader and its two-key triple-DES pair, the token library's
// device-lock and token-file wrappers, the shared cache's names and
// descriptors, and the module's cache reset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "legacy/pklib/pklib.h"
#include "legacy/pklib/pklib_config.h"
#include "legacy/pklib/token_cache.h"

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

// Marks the shared cache of the token in the slot as stale (the free space
// is read again), after its user files changed. An unknown or absent slot
// is ignored. Always 0.
uint32_t ResetTokenCacheState(uint32_t slotId);
