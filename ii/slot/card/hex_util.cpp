/*
 * Thin C wrappers over the ii_base hex routines that add argument checks and the slot layer's
 * return codes.
 */
#include "ii/slot/card/hex_util.h"

#include <string.h>

#include "libs/base/hex.h"

extern "C" uint32_t BytesToHex(char* out, const uint8_t* bytes, uint32_t n, int lower) {
    if (out == nullptr || (bytes == nullptr && n > 0)) {
        return 4;
    }
    ii_base::HexWrite(out, bytes, n, lower != 0);
    return 0;
}

extern "C" uint32_t HexToBytes(uint8_t* out, const char* text, uint32_t n) {
    if (out == nullptr || text == nullptr) {
        return HEX_E_NULL_ARGUMENT;
    }
    if (n == 0) {
        // A count of 0 reads the whole NUL-terminated text.
        n = static_cast<uint32_t>(strlen(text));
    }
    // An odd length would silently drop a digit.
    if (n % 2 != 0 || !ii_base::HexRead(out, text, n)) {
        return 0xFFFFFFFFu;
    }
    return n / 2;
}
