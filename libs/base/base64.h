// The base64 alphabet (RFC 4648, standard): the one table behind the
// dialog library's secure-input texts and the plug-ins' base64.
#pragma once

#include <stdint.h>

namespace ii_base {

// The character of the low 6 bits of v.
char Base64Digit(uint32_t v);

// The 6-bit value of a character of the alphabet, or -1 for any other
// character ("=" included).
int Base64DigitValue(char c);

}  // namespace ii_base
