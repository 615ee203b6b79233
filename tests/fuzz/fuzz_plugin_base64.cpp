// Base64 text from a page: decoding reads no further than its length or a
// zero byte, gives at most three bytes for every four characters, and what
// it gives encodes (under any flags) and decodes back to the same bytes.
#include <string.h>

#include <vector>

#include "plugins/framework/plugin_text.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(plugin_base64) {
    if (size > INT32_MAX) {
        return 0;
    }
    // An exact-size copy: the sanitizer sees any read past the length.
    std::vector<char> text(data, data + size);
    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    HRESULT hr = Base64DecodeEx(static_cast<int32_t>(size), text.data(), &bytes, &n);
    if (size == 0) {
        if (hr != E_FAIL || bytes != nullptr) {
            __builtin_trap();
        }
        return 0;
    }
    if (hr != S_OK || bytes == nullptr || static_cast<uint64_t>(n) * 4 > static_cast<uint64_t>(size) * 3) {
        __builtin_trap();
    }
    if (n > 0) {
        char* again = nullptr;
        uint32_t chars = 0;
        if (Base64EncodeEx(&again, bytes, n, &chars, data[0] & 3) != S_OK || chars > INT32_MAX) {
            __builtin_trap();
        }
        uint8_t* back = nullptr;
        uint32_t m = 0;
        if (Base64DecodeEx(static_cast<int32_t>(chars), again, &back, &m) != S_OK || m != n ||
            memcmp(back, bytes, n) != 0) {
            __builtin_trap();
        }
        delete[] back;
        delete[] again;
    }
    delete[] bytes;
    return 0;
}
