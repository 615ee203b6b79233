// Block padding for RSA blocks (PKCS#1 v1.5 types 1, 2 and the type-9
// variant) and for block ciphers (zero fill, PKCS#5/7, ISO 7816-4 0x80).
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum PaddingType : uint32_t {
    kPadZeroLeft = 0,  // data right-aligned in the block, 0x00 on the left
    kPadPkcs1Type1 = 1,  // 00 01 FF..FF 00 data
    kPadPkcs1Type2 = 2,  // 00 02 non-zero random 00 data
    kPadPkcs5 = 5,       // n bytes of value n
    kPadPkcs1Type9 = 9,  // 00 09 FF..FF 00 data
    kPadIso80 = 128,     // 80 00..00 up to the block boundary
};

// Fewest padding bytes (FF or random) a PKCS#1-style block carries, both
// when adding and when removing: fewer would make type-2 blocks guessable
// and lets a forged block pass as type 1.
enum : uint32_t { kPkcs1MinPadding = 8 };

// Pads inLen bytes of in. Result length: blockLen for types 0, 1, 2, 9;
// inLen plus the pad for 5 and 128 (5 always adds 1..blockLen bytes; 128
// adds 80 00.. up to the boundary, a whole block for empty data and nothing
// for data that is a non-zero multiple of blockLen, unless its last byte is
// 0x80 or 0x00: then a whole block, so that RemovePadding gives it back).
// out may be null (only the length is computed into *outLen). When out and
// outLen are both given, *outLen on entry is out's capacity (too small:
// kHvBufferTooSmall, *outLen = the needed length, nothing written); with
// outLen null the caller guarantees the room. out may be in.
// Errors (nothing written): kHvInvalidParameter for null in with inLen > 0,
// an unknown type, type 0 with inLen > blockLen, types 1/2/9 with
// inLen 0 (RemovePadding refuses the block) or inLen > blockLen - 11 (at
// least 8 padding bytes), type 5 with blockLen
// outside 1..255, type 128 with blockLen 0, or a length overflow; the random
// generator's code when type 2 cannot get random bytes.
HvErrorCode AddPadding(const uint8_t* in, uint32_t inLen, uint32_t type, uint32_t blockLen, uint8_t* out,
                       uint32_t* outLen);

// Removes the padding of type from in and yields the data (out and outLen as
// for AddPadding; out may be in).
// kHvInvalidParameter: null in with inLen > 0, unknown type, types 0/1/2/9
// with inLen != blockLen, types 1/2/9 with blockLen < 11, type 5 with
// blockLen outside 1..255 or inLen not a non-zero multiple of it, type 128
// with blockLen 0.
// kHvInvalidData (the padding does not check out; nothing written):
// types 1/2/9 whose first two bytes are not 00 and the type, without a 0x00
// separator before the last byte, or with fewer than 8 padding bytes (types
// 1 and 9 also need every padding byte to be FF); type 5 with a pad byte of
// 0 or above blockLen, or pad bytes that differ; type 128 with more than
// blockLen trailing zero bytes, or trailing zeros that do not follow 0x80,
// or no padding on data whose length is not a multiple of blockLen.
// Type 0 strips leading 0x00 bytes (an all-zero block gives empty data).
HvErrorCode RemovePadding(const uint8_t* in, uint32_t inLen, uint32_t type, uint32_t blockLen, uint8_t* out,
                          uint32_t* outLen);
