/*
 * Converts single characters between 6-bit values and the standard base64 alphabet.
 */
#include "libs/base/base64.h"

namespace ii_base {

char Base64Digit(uint32_t v) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // v & 63 keeps the index inside the 64 characters, so any v yields a digit.
    return kAlphabet[v & 63];
}

int Base64DigitValue(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace ii_base
