// Hexadecimal text of byte strings: the one encoder and decoder behind the
// algorithm library's HexEncode, the token library's BytesToHex and
// HexToBytes, and the traces of the logger and the token library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ii_base {

// Writes 2 x n hexadecimal digits of data[0..n) and a NUL to out, which
// holds 2 x n + 1 characters: upper-case, or lower-case when lower is set.
// The caller checks its arguments; nothing here fails.
void HexWrite(char* out, const uint8_t* data, size_t n, bool lower);

// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// Reads n characters (even) of text, two per byte, into out (n / 2 bytes).
// Returns false at the first character that is no digit (a NUL included);
// out may then be partly written.
bool HexRead(uint8_t* out, const char* text, size_t n);

}  // namespace ii_base
