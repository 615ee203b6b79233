// Small helpers of the algorithm library's interface: random bytes that are
// never zero, hex text, byte reversal and the output-buffer convention.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

// Fills out[0..len) with bytes from the operating system's cryptographic
// generator, drawing again for every byte that came out 0, so each byte is
// 1..255 and all are strong enough for padding and key material. Returns
// kHvOk, kHvInvalidParameter for a null out with len > 0, or the generator's
// failure code (out is then zero-filled). Thread-safe.
HvErrorCode GenNonZeroRandom(uint8_t* out, uint32_t len);

// Writes 2 x len upper-case hex digits and a terminating 0 to out (which
// holds 2 x len + 1 characters). Returns kHvOk, or kHvInvalidParameter for
// a null out, or null data with len > 0.
HvErrorCode HexEncode(const uint8_t* data, uint32_t len, char* out);

// Reverses buf[0..len) in place (big- to little-endian and back). A null buf
// is ignored.
void ReverseBytes(uint8_t* buf, uint32_t len);

// Output-buffer rule: *dstLen always becomes count. With dst null it is a
// size query (kHvOk); with *dstLen (on entry) below count, kHvBufferTooSmall
// and nothing is copied; else src is copied and kHvOk returned.
// kHvInvalidParameter for a null dstLen, or null src with count > 0.
HvErrorCode CopyOut(const uint8_t* src, uint32_t count, uint8_t* dst, uint32_t* dstLen);

// The same for count elements of elementSize bytes; dstCount is the
// destination's capacity in elements and receives count. kHvInvalidParameter
// also when count x elementSize overflows 32 bits.
HvErrorCode CopyOutArray(const void* src, uint32_t count, void* dst, uint32_t* dstCount, uint32_t elementSize);
