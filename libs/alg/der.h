// The few DER (X.690) encodings the library builds and the length of a
// TLV it receives.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t {
    kDerInteger = 0x02,
    kDerBitString = 0x03,
    kDerOid = 0x06,
    kDerMaxOidText = 255,
};

// Writes tag, length and contents to out (outCap bytes) and returns the
// bytes written, or 0 when refused (nothing useful in out):
// - tag 6: data is dotted decimal text of len characters (at most 255) with
//   at least two arcs, the first 0..2 and the second below 40 unless the
//   first is 2, each arc below 2^32, digits only; arcs go in base 128.
// - tag 2: data is an unsigned big-endian integer; leading zeros dropped (0
//   stays as one byte), a 0x00 put in front when the top bit is set.
// - tag 3: a 0x00 (no spare bits) is put in front of the data.
// - any other tag: the data as given.
// Lengths use the short form below 128, else the long form with as few
// bytes as needed (81 L, 82 LL, 83, 84). Also 0 for null out, null data with
// len > 0, a tag above 0xFF or a result longer than outCap.
uint32_t DerEncode(uint32_t tag, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t outCap);

// Total length (tag + length field + contents) of the TLV at tlv, of which
// tlvLen bytes are readable; *lengthFieldSize (optional) gets the length
// field's size (1, or k + 1 for the long form 0x8k). Returns 0, never
// reading past tlvLen, when fewer than 2 bytes are given, k > 4, the length
// field is cut off, or the total exceeds tlvLen. A long form with k = 0
// counts as contents length 0.
uint32_t DerGetLength(const uint8_t* tlv, uint32_t tlvLen, uint32_t* lengthFieldSize);
