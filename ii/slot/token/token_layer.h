// The token layer over the block file system: the token header file
// 0xF001, personalisation of both card generations, the two change
// counters shared through the section, the PIN schemes chosen by card
// version, random numbers and the memory figures of the token information.
// Slot 1..12 (else 4); callers hold the device lock.
#ifndef II_SLOT_TOKEN_LAYER_H
#define II_SLOT_TOKEN_LAYER_H

#include <stddef.h>
#include <stdint.h>

#include "ii/slot/slot_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    TOKEN_HEADER_FILE = 0xF001,
    TOKEN_DIRECTORY_FILE = 0xF002,
    TOKEN_HEADER_LEN = 56,
    TOKEN_DIRECTORY_LEN = 448,
    TOKEN_HEADER_FLAGS_BUILDING = 0x0008040Du,
    TOKEN_HEADER_FLAGS_DONE = 0x0088040Du,
    TOKEN_LABEL_MAX = 32,
    TOKEN_RANDOM_MAX = 300,
    TOKEN_E_NO_MEMORY = 32,
    TOKEN_PIN_USER = 1,
    TOKEN_PIN_SO = 2,
    TOKEN_NEW_PINS_VERSION = 0x0200,
    TOKEN_OBJECT_COUNT_MAX = 100,
};

// TokenInitBlock, the personalisation block of SlotInitToken, is defined
// in slot_api.h.

// The 56-byte token header; a missing file reads as zeros and success.
uint32_t TokenReadHeader(uint32_t slot, uint8_t out[TOKEN_HEADER_LEN]);

// Builds 0xF001, 0xF002 and the object index files 0xF00A, 0xF00B and
// 0xF009 (value1, value2 and value3 zeroed 8-byte entries; none for 0) on
// a freshly laid-out image. Label over 32 bytes -> 4.
uint32_t TokenHeaderInit(uint32_t slot, const uint8_t* label, uint8_t label_len, uint16_t version, uint8_t value1,
                         uint8_t value2, uint8_t value3, uint8_t object_count);
// Lays out the root file of a card below version 0x0200 (personalisation
// instruction, factory PIN change, root header and tables, image reload).
uint32_t TokenCosStructInit(uint32_t slot, const uint8_t* pin, uint32_t pin_len);
// The personalisation instruction 80 E0 00 00 02 <param> (secure).
uint32_t TokenInitOneInstruction(uint32_t slot, uint16_t param);
// Personalises the token. Every field is checked before the first card
// command: null block or PIN, reserved not 0, values above 255, object
// count above 100 or label above 32 bytes -> 4.
uint32_t TokenInit(uint32_t slot, const TokenInitBlock* block);

// Change counters (image byte 1: u32 PIN counter; byte 5: u16 content
// counter), compared by signed difference with this process's copies.
// Without an image the checks report no change.
uint32_t TokenCheckPinCounter(uint32_t slot, uint32_t* changed);
uint32_t TokenBumpPinCounter(uint32_t slot);
// The content counter's bump also clears this process's cached content
// state of the slot (the container-scan marker), so that the next scan
// sees the new certificates.
uint32_t TokenCheckContentCounter(uint32_t slot, uint16_t* changed);
uint32_t TokenBumpContentCounter(uint32_t slot);

// PIN kind 1 (user) or 2, else 4. Below card version 0x0200 the MD5 of the
// PIN keys the external authentication (a change reloads MD5(new) under
// MD5(old)); from 0x0200 the PIN key of the device id (CardPinVerify,
// CardPinChange).
uint32_t TokenVerifyPin(uint32_t slot, const uint8_t* pin, uint32_t len, uint32_t kind);
uint32_t TokenChangePin(uint32_t slot, const uint8_t* old_pin, uint32_t old_len, const uint8_t* new_pin,
                        uint32_t new_len, uint32_t kind);
// 1 when the user PIN stands verified on the card as far as this process
// knows: its verification or change succeeded over the slot's present
// connection and secure session, and no failure of either,
// personalisation, reset frame, new session or refusal for want of a PIN
// (6982) came after. Another process's
// verification is not seen here (0 then), nor its clearing of the card's
// state by a failed verification or change, a reset frame or
// personalisation (1 then, until this process's next 6982). 0 for a bad
// slot.
int TokenUserPinVerified(uint32_t slot);

// len random bytes (at most 300, else 10) from 8-byte card challenges:
// ceil(len / 8) of them, one below 9 bytes.
uint32_t TokenGenRandom(uint32_t slot, uint8_t* out, uint32_t len);

// The image size up to the end of the public area plus the secret area,
// plus the card's free memory when that query succeeds; a token without a
// formatted image counts an image of 0 bytes. 7 when no token is present.
uint32_t TokenGetMemorySize(uint32_t slot, uint32_t* bytes);

// Device queries of the connect: the device id as 16 upper-case hex
// characters into the slot record (and out, 17 bytes, when given), the card
// version into the record, and bit 1 of byte 10 of the device information
// into the record.
uint32_t TokenGetDeviceId(uint32_t slot, char* out);
uint32_t TokenGetCosVersion(uint32_t slot, uint16_t* version);
uint32_t TokenGetDeviceFlag(uint32_t slot, uint8_t* flag);

// Closes the slot's shared image (disconnect and removal). 4 for a bad
// slot; 15 when a close failed (traced "HvkCloseShareMemory error!").
uint32_t TokenCloseImage(uint32_t slot);

// The card version the PIN scheme follows (the slot record's, else the
// transport's).
uint16_t TokenCardVersion(uint32_t slot);

#ifdef __cplusplus
}
#endif

#endif
