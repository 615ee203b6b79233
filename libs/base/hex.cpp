/*
 * Turns byte strings into hexadecimal text and back: HexWrite looks up each nibble in a digit
 * table, and HexRead rebuilds each byte from two HexDigitValue results.
 */
#include "libs/base/hex.h"

namespace ii_base {

void HexWrite(char* out, const uint8_t* data, size_t n, bool lower) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        // High nibble first, so 0x3A gives '3' then 'A' or 'a'.
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    out[2 * n] = 0;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool HexRead(uint8_t* out, const char* text, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        // One digit at a time, so a NUL inside the n characters stops the read.
        int hi = HexDigitValue(text[i]);
        if (hi < 0) {
            return false;
        }
        int lo = HexDigitValue(text[i + 1]);
        if (lo < 0) {
            return false;
        }
        // hi and lo are both 0 to 15 here, so 'f' then '0' gives 0xF0.
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace ii_base
