// Hexadecimal text of byte strings, as the slot layer shows device ids and
// traces public data.
#ifndef II_SLOT_HEX_UTIL_H
#define II_SLOT_HEX_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes 2n hexadecimal characters of bytes[0..n) and a NUL into out (which
// holds at least 2n + 1 characters): upper-case, or lower-case when lower is
// not 0. Returns 0, or 4 for a null out (or null bytes with n above 0).
uint32_t BytesToHex(char* out, const uint8_t* bytes, uint32_t n, int lower);

// Reads n characters of text (its whole length when n is 0), two per byte,
// either case, into out (which holds n / 2 bytes). Returns the number of
// bytes written, 0xFFFFFFFF for a bad character or an odd length,
// HEX_E_NULL_ARGUMENT for a null argument (never a byte count: a count of 4
// is a valid result).
enum : uint32_t { HEX_E_NULL_ARGUMENT = 0xFFFFFFFEu };
uint32_t HexToBytes(uint8_t* out, const char* text, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
