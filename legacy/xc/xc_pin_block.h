// The 32-byte block that carries a cached PIN in an entry of the PIN cache.
// Before it enters the shared mapping it is protected as a whole (by the
// logon session's memory protection, legacy/xc/xc_pin_cache.h); these
// functions build and check the clear form only. Pure code.
//
//   offset  size
//   0       3     format mark "XC" 0x01
//   3       1     the PIN's true length
//   4       8     the entry's token id folded: id[i] ^ id[8 + i]
//   12      20    the PIN, zero after its length
//
// The block has no room for a whole second copy of the 16-byte id beside a
// PIN of the longest length; the fold binds the block to all 16 bytes.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kPinBlockSize = 32,
    kPinBlockMaxPin = 20,  // extui/pin_transfer.h: kPinTransferMaxPin
    kPinBlockLength = 3,
    kPinBlockTokenId = 4,
    kPinBlockPin = 12,
};
static_assert(kPinBlockPin + kPinBlockMaxPin == kPinBlockSize, "pin block layout");

// Fills block with the clear form for the 16-byte token id and the PIN of
// length bytes. 1 on success; 0, with the block zeroed, for a null
// argument or a length outside 1..kPinBlockMaxPin.
int PinBlockEncode(const uint8_t tokenId[16], const uint8_t* pin, uint32_t length, uint8_t block[kPinBlockSize]);

// Checks a clear block against the entry's token id and the PIN length
// rule minLength..maxLength (maxLength at most kPinBlockMaxPin), and
// copies the PIN to pin (room for kPinBlockMaxPin bytes) and its length to
// *length. 1 when the mark, the length, the folded id and the zero padding
// all hold; 0 otherwise, with nothing copied and *length 0 (a block of
// another logon session, a planted or a torn one).
int PinBlockDecode(const uint8_t block[kPinBlockSize], const uint8_t tokenId[16], uint32_t minLength,
                   uint32_t maxLength, uint8_t* pin, uint32_t* length);
