// The token plug-in's texts: a page's name or number string, and what the
// control's name and serial operations leave in their buffers. Whatever
// the bytes, nothing is read or written out of bounds, and every accepted
// text survives the trip to the other encoding and back unchanged.
#include <string.h>

#include <vector>

#include "plugins/dovrin/dovrin_rules.h"
#include "tests/fuzz/fuzz_target.h"

using namespace dovrin;

II_FUZZ_TARGET(dovrin_text) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0] % 3;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    if (mode == 0) {
        // A page string as a name and as a number.
        NPVariant arg;
        STRINGN_TO_NPVARIANT(rest, n, arg);
        int32_t value = -1;
        if (ReadNumber(arg, &value) == kCodeOk && (n != 1 || value != rest[0] - '0')) {
            __builtin_trap();
        }
        std::vector<char16_t> name(kNameUnits);
        if (ReadName(arg, name.data(), kNameUnits) != kCodeOk) {
            return 0;
        }
        size_t units = 0;
        while (name[units] != 0) {
            units++;
        }
        std::vector<char> back(n + 1);
        size_t length = 0;
        if (Utf16ToUtf8(name.data(), units, back.data(), back.size(), &length) != kUtfOk || length != n ||
            memcmp(back.data(), rest, n) != 0) {
            __builtin_trap();
        }
    } else if (mode == 1) {
        // The name operation's buffer: units from byte pairs, the rest zero.
        std::vector<char16_t> names(kNameUnits, 0);
        for (size_t i = 0; i + 1 < n && i / 2 < kNameUnits; i += 2) {
            const unsigned low = static_cast<uint8_t>(rest[i]);
            const unsigned high = static_cast<uint8_t>(rest[i + 1]);
            names[i / 2] = static_cast<char16_t>(low | high << 8);
        }
        size_t length = 0;
        if (MeasureNames(names.data(), kNameUnits, &length) != kCodeOk) {
            return 0;
        }
        size_t units = 0;
        while (names[units] != 0) {
            units++;
        }
        std::vector<char> utf8(length + 1);
        size_t written = 0;
        if (Utf16ToUtf8(names.data(), units, utf8.data(), utf8.size(), &written) != kUtfOk || written != length) {
            __builtin_trap();
        }
        std::vector<char16_t> again(units + 1);
        if (Utf8ToUtf16(utf8.data(), written, again.data(), again.size(), &written) != kUtfOk || written != units ||
            memcmp(again.data(), names.data(), units * sizeof(char16_t)) != 0) {
            __builtin_trap();
        }
    } else {
        // The serial operation's 64 bytes.
        char serial[kSerialBytes];
        memset(serial, 0, sizeof serial);
        memcpy(serial, rest, n < sizeof serial ? n : sizeof serial);
        size_t length = 0;
        const int32_t rc = MeasureSerial(serial, sizeof serial, &length);
        if (rc == kCodeOk && (length == 0 || length >= sizeof serial || strlen(serial) != length)) {
            __builtin_trap();
        }
    }
    return 0;
}
