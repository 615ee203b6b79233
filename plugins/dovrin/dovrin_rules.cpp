/*
 * Describes the token plug-in's thirteen script methods and checks what passes between a page and
 * the control's operations. Each row of kMethods maps a page name to a control operation index,
 * its argument kinds and a result shape, and FindMethod or MethodByNumber find that row.
 * ReadArguments reads the page's values into an Arguments record, using ReadName (UTF-8 to UTF-16)
 * and ReadNumber. MeasureNames and MeasureSerial check the buffers an operation filled before they
 * are turned into page strings. Both conversions make two passes: the first validates and counts,
 * and the second writes only once the whole result and its terminator are known to fit.
 */
#include "plugins/dovrin/dovrin_rules.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace dovrin {

namespace {

// The methods in the order the page's names are compared; the numbers are
// the COM control's method order, the operations the control's indices.
const MethodSpec kMethods[] = {
    {"QEVGetVersion", 1, 1, 0, {Arg::kNone, Arg::kNone}, Shape::kIntOut, 0},
    {"DelCertificate", 2, 2, 1, {Arg::kName, Arg::kNone}, Shape::kIntCode, 0},
    {"DelCertificateEx", 3, 3, 2, {Arg::kName, Arg::kNumber}, Shape::kIntCode, 0},
    {"GetCertificateDN", 4, 4, 0, {Arg::kNone, Arg::kNone}, Shape::kNames, 0},
    {"GetCertificateDNEx", 5, 4, 0, {Arg::kNone, Arg::kNone}, Shape::kNames, 0},
    {"GetCertificateDNByKeyVersion", 6, 5, 1, {Arg::kNumber, Arg::kNone}, Shape::kNames, 0},
    {"GetKeyVersion", 7, 6, 0, {Arg::kNone, Arg::kNone}, Shape::kIntOut, 0},
    {"GetKeyVersionEx", 8, 6, 0, {Arg::kNone, Arg::kNone}, Shape::kIntOut, 0},
    {"SetPinDialogStyle", 9, 7, 2, {Arg::kNumber, Arg::kNumber}, Shape::kIntCode, 0},
    {"Get2GKeyNum", 10, 8, 0, {Arg::kNone, Arg::kNone}, Shape::kIntOut, 0},
    {"IsKeySupportSmAlg", 11, 9, 0, {Arg::kNone, Arg::kNone}, Shape::kIntOut, 0},
    {"GetSN", 12, 10, 0, {Arg::kNone, Arg::kNone}, Shape::kSerial, 3},
    {"GetSNEx", 13, 10, 0, {Arg::kNone, Arg::kNone}, Shape::kSerial, 4},
};
constexpr size_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);
static_assert(kMethodCount == 13, "thirteen script methods");

// One code point from UTF-8 at text[*at]; false for a malformed sequence.
bool DecodeUtf8(const uint8_t* text, size_t length, size_t* at, uint32_t* cp) {
    // Callers keep *at below length, so the lead byte is always in range.
    const uint8_t lead = text[*at];
    size_t extra = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        *cp = lead;
        *at += 1;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return false;
    }
    // The continuation bytes must lie within length. With length 3, at 1 and extra 2, the bytes at
    // 2 and 3 would be needed, so the sequence is refused.
    if (length - *at <= extra) {
        return false;
    }
    for (size_t i = 1; i <= extra; i++) {
        const uint8_t c = text[*at + i];
        if ((c & 0xC0) != 0x80) {
            return false;
        }
        value = (value << 6) | (c & 0x3F);
    }
    // least rejects overlong forms: E0 80 80 builds 0, which is below 0x800. An F4 lead can still
    // build values above 0x10FFFF, which are refused here.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
    }
    *cp = value;
    *at += extra + 1;
    return true;
}

// One code point from UTF-16 at text[*at]; false for an unpaired surrogate.
bool DecodeUtf16(const char16_t* text, size_t length, size_t* at, uint32_t* cp) {
    const uint32_t first = text[*at];
    if (first < 0xD800 || first > 0xDFFF) {
        *cp = first;
        *at += 1;
        return true;
    }
    // A lone low surrogate, or a high surrogate in the last unit, cannot form a pair.
    if (first > 0xDBFF || length - *at < 2) {
        return false;
    }
    const uint32_t second = text[*at + 1];
    if (second < 0xDC00 || second > 0xDFFF) {
        return false;
    }
    *cp = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    *at += 2;
    return true;
}

size_t Utf8Size(uint32_t cp) {
    if (cp < 0x80) {
        return 1;
    }
    if (cp < 0x800) {
        return 2;
    }
    if (cp < 0x10000) {
        return 3;
    }
    return 4;
}

size_t EncodeUtf8(uint32_t cp, char* out) {
    const size_t n = Utf8Size(cp);
    if (n == 1) {
        out[0] = static_cast<char>(cp);
    } else {
        static const uint8_t kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        // The continuation bytes are filled from last to first, six bits each. For 0xE9: out[1] =
        // 0xA9, then cp = 3, so out[0] = 0xC3.
        for (size_t i = n - 1; i > 0; i--) {
            out[i] = static_cast<char>(0x80 | (cp & 0x3F));
            cp >>= 6;
        }
        out[0] = static_cast<char>(kLead[n] | cp);
    }
    return n;
}

}  // namespace

const MethodSpec* FindMethod(const char* name, size_t length) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const MethodSpec& spec : kMethods) {
        // The lengths are compared first, so memcmp reads within both names and the page's name
        // needs no terminator.
        if (strlen(spec.name) == length && memcmp(spec.name, name, length) == 0) {
            return &spec;
        }
    }
    return nullptr;
}

const MethodSpec* MethodByNumber(int32_t method) {
    for (const MethodSpec& spec : kMethods) {
        if (spec.method == method) {
            return &spec;
        }
    }
    return nullptr;
}

int32_t ReadNumber(const NPVariant& arg, int32_t* value) {
    // v starts at -1, so any type other than Int32, Double or String ends at the v < 0 check and
    // gives 7.
    int32_t v = -1;
    if (arg.type == NPVariantType_Int32) {
        v = arg.value.intValue;
    } else if (arg.type == NPVariantType_Double) {
        // NaN fails both comparisons; the truncated value must be an int32.
        const double d = trunc(arg.value.doubleValue);
        // -0.5 truncates to -0.0, which passes both comparisons and gives 0; 3.9 gives 3.
        if (!(d >= 0.0 && d <= 2147483647.0)) {
            return kCodeBadArgument;
        }
        v = static_cast<int32_t>(d);
    } else if (arg.type == NPVariantType_String) {
        const NPString& s = arg.value.stringValue;
        // Only one digit is read, so "12" is refused.
        if (s.UTF8Length != 1 || s.UTF8Characters == nullptr || s.UTF8Characters[0] < '0' ||
            s.UTF8Characters[0] > '9') {
            return kCodeBadArgument;
        }
        v = s.UTF8Characters[0] - '0';
    }
    if (v < 0) {
        return kCodeBadArgument;
    }
    *value = v;
    return kCodeOk;
}

int32_t ReadName(const NPVariant& arg, char16_t* out, size_t capacity) {
    if (arg.type != NPVariantType_String) {
        return kCodeBadArgument;
    }
    const NPString& s = arg.value.stringValue;
    // A zero byte would cut the name short, because the operations get it as a terminated wide
    // string.
    if (s.UTF8Length == 0 || s.UTF8Characters == nullptr ||
        memchr(s.UTF8Characters, 0, s.UTF8Length) != nullptr) {
        return kCodeBadArgument;
    }
    size_t units = 0;
    if (Utf8ToUtf16(s.UTF8Characters, s.UTF8Length, out, capacity, &units) != kUtfOk) {
        return kCodeBadArgument;
    }
    return kCodeOk;
}

int32_t ReadArguments(const MethodSpec& spec, const NPVariant* args, uint32_t argCount, Arguments* out) {
    // The count must match exactly, and args may be null only when no argument is expected.
    if (argCount != spec.argCount || (argCount > 0 && args == nullptr)) {
        return kCodeBadArgument;
    }
    // Methods without a name argument still pass an empty name. numberCount advances only on
    // number arguments, so DelCertificateEx's number lands in numbers[0].
    out->name[0] = 0;
    out->numberCount = 0;
    for (uint32_t i = 0; i < argCount; i++) {
        // The default of 7 refuses a kNone kind that lies inside argCount.
        int32_t rc = kCodeBadArgument;
        if (spec.args[i] == Arg::kName) {
            rc = ReadName(args[i], out->name, kNameUnits);
        } else if (spec.args[i] == Arg::kNumber) {
            rc = ReadNumber(args[i], &out->numbers[out->numberCount]);
            if (rc == kCodeOk) {
                out->numberCount++;
            }
        }
        if (rc != kCodeOk) {
            return rc;
        }
    }
    return kCodeOk;
}

UtfResult Utf8ToUtf16(const char* text, size_t length, char16_t* out, size_t capacity, size_t* outLength) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t units = 0;
    for (size_t at = 0; at < length;) {
        uint32_t cp = 0;
        if (!DecodeUtf8(bytes, length, &at, &cp)) {
            return kUtfMalformed;
        }
        // A code point of U+10000 or above takes two UTF-16 units.
        units += cp >= 0x10000 ? 2 : 1;
    }
    *outLength = units;
    // A null out with capacity 0 is a size query: only *outLength is set.
    if (out == nullptr && capacity == 0) {
        return kUtfOk;
    }
    // One unit is kept for the terminator, so a capacity of kNameUnits (1280) takes at most 1279
    // units.
    if (out == nullptr || units >= capacity) {
        return kUtfTooLong;
    }
    size_t w = 0;
    for (size_t at = 0; at < length;) {
        uint32_t cp = 0;
        // The first pass has already proved the input well-formed, so this decode cannot fail.
        DecodeUtf8(bytes, length, &at, &cp);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[w++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[w++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[w++] = static_cast<char16_t>(cp);
        }
    }
    out[w] = 0;
    return kUtfOk;
}

UtfResult Utf16ToUtf8(const char16_t* text, size_t length, char* out, size_t capacity, size_t* outLength) {
    size_t bytes = 0;
    for (size_t at = 0; at < length;) {
        uint32_t cp = 0;
        if (!DecodeUtf16(text, length, &at, &cp)) {
            return kUtfMalformed;
        }
        bytes += Utf8Size(cp);
    }
    *outLength = bytes;
    if (out == nullptr && capacity == 0) {
        return kUtfOk;
    }
    if (out == nullptr || bytes >= capacity) {
        // As in Utf8ToUtf16, the terminator needs one byte beyond the measured length.
        return kUtfTooLong;
    }
    size_t w = 0;
    for (size_t at = 0; at < length;) {
        uint32_t cp = 0;
        DecodeUtf16(text, length, &at, &cp);
        w += EncodeUtf8(cp, out + w);
    }
    out[w] = 0;
    return kUtfOk;
}

int32_t MeasureNames(const char16_t* names, size_t units, size_t* utf8Length) {
    size_t length = 0;
    // The scan stays within units, so a buffer the operation left unterminated is not read past
    // its end.
    while (length < units && names[length] != 0) {
        length++;
    }
    if (length == units) {
        return kCodeBadArgument;
    }
    if (length == 0) {
        return kCodeNoNames;
    }
    // This is a size query: *utf8Length becomes the byte count that SetStringResult's converter
    // must later match.
    return Utf16ToUtf8(names, length, nullptr, 0, utf8Length) == kUtfOk ? kCodeOk : kCodeBadArgument;
}

int32_t MeasureSerial(const char* serial, size_t bytes, size_t* length) {
    const void* end = memchr(serial, 0, bytes);
    if (end == nullptr) {
        return kCodeBadArgument;
    }
    const size_t n = static_cast<size_t>(static_cast<const char*>(end) - serial);
    if (n == 0) {
        return kCodeNoSerial;
    }
    size_t units = 0;
    // The UTF-16 count is discarded; the pass only proves the serial is valid UTF-8, and the page
    // gets the n bytes unchanged.
    if (Utf8ToUtf16(serial, n, nullptr, 0, &units) != kUtfOk) {
        return kCodeBadArgument;
    }
    *length = n;
    return kCodeOk;
}

// Sixteen bytes hold any int32 text, for example "-2147483648", which is eleven characters plus
// the terminator.
void CodeText(int32_t code, char (&text)[16]) { snprintf(text, sizeof text, "%d", static_cast<int>(code)); }

}  // namespace dovrin
