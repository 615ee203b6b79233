// Base64 text from a page, against OpenSSL's decoder and encoder: decoding
// reads no further than its length or a zero byte and gives what OpenSSL's
// EVP_DecodeBlock gives for the alphabet characters before that point
// (everything else skipped, a last group of 3 or 2 characters giving 2 or
// 1 bytes, a single one nothing); what it gives encodes as OpenSSL encodes
// it (on one line, padded with "="), encodes under any flags, and decodes
// back to the same bytes.
#include <string.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "plugins/framework/plugin_text.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

bool InAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// OpenSSL's decoding of the alphabet characters of text before its first
// zero byte.
std::vector<uint8_t> OpenSslDecode(const uint8_t* text, size_t size) {
    std::string chars;
    for (size_t i = 0; i < size && text[i] != 0; ++i) {
        if (InAlphabet(static_cast<char>(text[i]))) {
            chars += static_cast<char>(text[i]);
        }
    }
    if (chars.size() % 4 == 1) {
        chars.pop_back();  // a single character carries no whole byte
    }
    size_t pad = (4 - chars.size() % 4) % 4;
    chars.append(pad, '=');
    std::vector<uint8_t> out(chars.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(chars.data()),
                                  static_cast<int>(chars.size()));
    out.resize(n >= static_cast<int>(pad) ? static_cast<size_t>(n) - pad : 0);
    return out;
}

}  // namespace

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
    const std::vector<uint8_t> want = OpenSslDecode(data, size);
    if (want.size() != n || (n > 0 && memcmp(want.data(), bytes, n) != 0)) {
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
        // One line, padded: OpenSSL's encoding.
        again = nullptr;
        if (Base64EncodeEx(&again, bytes, n, &chars, kBase64NoLineBreaks) != S_OK) {
            __builtin_trap();
        }
        std::vector<unsigned char> theirs((n + 2) / 3 * 4 + 1);
        const int t = EVP_EncodeBlock(theirs.data(), bytes, static_cast<int>(n));
        if (static_cast<uint32_t>(t) != chars || memcmp(theirs.data(), again, chars) != 0) {
            __builtin_trap();
        }
        delete[] again;
    }
    delete[] bytes;
    return 0;
}
