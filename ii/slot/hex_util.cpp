/*
 * Converts bytes to hex text and back. BytesToHex writes two digits per byte and a closing NUL, so
 * out needs 2n + 1 characters; HexToBytes reads digit pairs and returns the byte count, or
 * 0xFFFFFFFF on bad input.
 */
#include "ii/slot/hex_util.h"

#include <string.h>

namespace {
int Nibble(char c) {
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
}  // namespace

// Returns 4 for a null output, or for null bytes when n > 0; with n 0 only the NUL is written.
extern "C" uint32_t BytesToHex(char* out, const uint8_t* bytes, uint32_t n, int lower) {
    if (out == nullptr || (bytes == nullptr && n > 0)) {
        return 4;
    }
    const char* digits = lower != 0 ? "0123456789abcdef" : "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * static_cast<size_t>(n)] = 0;
    return 0;
}

// n 0 means the whole NUL-terminated text. Example: "0aFF" gives 0x0A 0xFF and returns 2; a bad
// digit stops the loop with the earlier bytes already written.
extern "C" uint32_t HexToBytes(uint8_t* out, const char* text, uint32_t n) {
    if (out == nullptr || text == nullptr) {
        return HEX_E_NULL_ARGUMENT;
    }
    if (n == 0) {
        n = static_cast<uint32_t>(strlen(text));
    }
    // An odd length would silently drop a digit.
    if (n % 2 != 0) {
        return 0xFFFFFFFFu;
    }
    for (uint32_t i = 0; i < n; i += 2) {
        // Checked one at a time so a NUL inside the n characters stops the read.
        int hi = Nibble(text[i]);
        if (hi < 0) {
            return 0xFFFFFFFFu;
        }
        int lo = Nibble(text[i + 1]);
        if (lo < 0) {
            return 0xFFFFFFFFu;
        }
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return n / 2;
}
