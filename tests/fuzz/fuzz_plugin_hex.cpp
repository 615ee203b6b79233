// Hex text of a serial number from a page: any UTF-16 text is either
// refused or read as pairs, and the bytes write back as the same digits in
// lower case.
#include <vector>

#include "plugins/framework/plugin_text.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

bool IsHexDigit(PluginWChar c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

PluginWChar Lower(PluginWChar c) {
    return (c >= 'A' && c <= 'F') ? static_cast<PluginWChar>(c - 'A' + 'a') : c;
}

}  // namespace

II_FUZZ_TARGET(plugin_hex) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest becomes UTF-16: one unit per byte
    // (digits are easy to reach) or one per byte pair (any unit).
    std::vector<PluginWChar> text;
    if ((data[0] & 1) == 0) {
        for (size_t i = 1; i < size; i++) {
            text.push_back(data[i]);
        }
    } else {
        for (size_t i = 1; i + 1 < size; i += 2) {
            text.push_back(static_cast<PluginWChar>(data[i] | data[i + 1] << 8));
        }
    }
    text.push_back(0);
    size_t digits = 0;
    bool valid = true;
    for (; text[digits] != 0; digits++) {
        valid = valid && IsHexDigit(text[digits]);
    }
    uint32_t n = 0;
    uint8_t* bytes = nullptr;
    HRESULT hr = ConvertStringToBinaryData(&n, text.data(), &bytes);
    if (!valid) {
        if (hr != E_INVALIDARG || bytes != nullptr) {
            __builtin_trap();
        }
        return 0;
    }
    if (hr != S_OK || n != digits / 2) {
        __builtin_trap();
    }
    for (uint32_t i = n; i < n + 4; i++) {
        if (bytes[i] != 0) {
            __builtin_trap();
        }
    }
    PluginWChar* again = nullptr;
    if (ConvertBinaryDataToString(&again, n, bytes) != S_OK) {
        __builtin_trap();
    }
    for (size_t i = 0; i < 2 * static_cast<size_t>(n); i++) {
        if (again[i] != Lower(text[i])) {
            __builtin_trap();
        }
    }
    if (again[2 * static_cast<size_t>(n)] != 0) {
        __builtin_trap();
    }
    delete[] again;
    delete[] bytes;
    return 0;
}
