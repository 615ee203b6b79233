/*
 * Turns bytes into text and back, and builds DER encodings for the plug-ins. Base64 encoding packs
 * 3-byte groups through Base64Group, and decoding collects 6-bit values until four of them make
 * three bytes. The hex converters walk the bytes in reverse. WriteDerLength supplies the length
 * octets that CalculateASNValueLength and ASN1Encode use, and SM2EncodeRawSignature wraps two
 * WriteSm2Integer results in a SEQUENCE built on the stack. Each public function clears its
 * outputs, checks its inputs, and fills one zeroed NewZeroedArray buffer that it hands over only
 * on success.
 */
#include "plugins/framework/plugin_text.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "libs/base/base64.h"
#include "libs/base/hex.h"
#include "plugins/framework/new_array.h"
#include "plugins/framework/plugin_trace.h"

namespace {

using plugin_framework::NewZeroedArray;

const char kHexLower[] = "0123456789abcdef";

// 19 groups of 4 characters make a line of 76.
const uint32_t kGroupsPerLine = 19;

// Four characters of the three bytes in (missing bytes given as zero).
void Base64Group(const uint8_t in[3], char out[4]) {
    // The three bytes form one 24-bit number with the first byte highest; each shift below brings
    // the next 6-bit field, from the top down, to the bottom for Base64Digit.
    uint32_t v = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
    out[0] = ii_base::Base64Digit(v >> 18);
    out[1] = ii_base::Base64Digit(v >> 12);
    out[2] = ii_base::Base64Digit(v >> 6);
    out[3] = ii_base::Base64Digit(v);
}

int HexValue(PluginWChar c) {
    // Units at 0x80 and above are refused before the narrowing cast, which would otherwise turn
    // U+0130 into 0x30, the digit '0'.
    if (static_cast<uint32_t>(c) >= 0x80) {
        return -1;
    }
    return ii_base::HexDigitValue(static_cast<char>(c));
}

// DER length octets of length (above 0) into out; returns their count.
uint32_t WriteDerLength(uint32_t length, uint8_t out[5]) {
    if (length < 0x80) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    uint32_t n = 1;
    // n counts the bytes the length needs, up to 4: 200 gives n = 1 and the octets 81 C8, while
    // 0x12345 gives n = 3 and 83 01 23 45.
    while (n < 4 && (length >> (8 * n)) != 0) {
        n++;
    }
    out[0] = static_cast<uint8_t>(0x80 | n);
    for (uint32_t i = 0; i < n; i++) {
        out[1 + i] = static_cast<uint8_t>(length >> (8 * (n - 1 - i)));
    }
    return 1 + n;
}

bool IsEncodableTag(uint8_t tag) {
    static const uint8_t kTags[] = {0x02, 0x04, 0x06, 0x0C, 0x13, 0x16, 0x1E, 0x30, 0x31, 0x80, 0xA0};
    for (uint8_t t : kTags) {
        if (t == tag) {
            return true;
        }
    }
    return false;
}

// DER INTEGER of a 32-byte unsigned big-endian half into out; returns the
// bytes written (at most 35). Only the zeros that DER forbids are dropped,
// so the value keeps its sign and zero stays one byte.
uint32_t WriteSm2Integer(const uint8_t half[32], uint8_t out[35]) {
    uint32_t skip = 0;
    // A leading zero is dropped only while the byte after it has its top bit clear. For 00 00 85
    // the loop stops at skip = 1, keeping one zero so the value stays positive. All zeros stop at
    // skip = 31 and leave the single byte 00.
    while (skip < 31 && half[skip] == 0 && half[skip + 1] < 0x80) {
        skip++;
    }
    uint32_t n = 32 - skip;
    // After the skip, a first byte with its top bit set needs a 0x00 in front: a half starting
    // with 85 gives n = 32, pad = 1 and a content length of 33.
    uint32_t pad = (half[skip] & 0x80) != 0 ? 1 : 0;
    out[0] = 0x02;
    out[1] = static_cast<uint8_t>(n + pad);
    out[2] = 0;
    memcpy(out + 2 + pad, half + skip, n);
    return 2 + pad + n;
}

}  // namespace

HRESULT Base64EncodeEx(char** out, const uint8_t* data, uint32_t length, uint32_t* outLength,
                       uint32_t flags) {
    TraceHelper trace("Base64EncodeEx");
    if (out == nullptr || outLength == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    *outLength = 0;
    if (data == nullptr && length > 0) {
        return E_POINTER;
    }
    const bool pad = (flags & kBase64NoPadding) == 0;
    const bool breaks = (flags & kBase64NoLineBreaks) == 0;
    // groups and chars are 64-bit so that 4 * groups plus the line breaks cannot wrap for a length
    // near 2^32.
    const uint64_t groups = length / 3;
    const uint32_t rest = length % 3;
    uint64_t chars = groups * 4;
    if (breaks) {
        chars += groups / kGroupsPerLine * 2;
    }
    if (rest > 0) {
        // A partial group of rest bytes needs rest + 1 characters, or 4 with padding. For example,
        // 58 bytes give 19 groups and rest 1, so chars = 76 + 2 + 4 = 82.
        chars += pad ? 4 : rest + 1;
    }
    char* text = NewZeroedArray<char>(chars + 1);
    if (text == nullptr) {
        return E_OUTOFMEMORY;
    }
    size_t o = 0;
    for (uint64_t g = 0; g < groups; g++) {
        Base64Group(data + static_cast<size_t>(g) * 3, text + o);
        o += 4;
        if (breaks && (g + 1) % kGroupsPerLine == 0) {
            text[o++] = '\r';
            text[o++] = '\n';
        }
    }
    if (rest > 0) {
        // The leftover bytes go into a zeroed group so that Base64Group never reads past data.
        uint8_t last[3] = {0, 0, 0};
        memcpy(last, data + static_cast<size_t>(groups) * 3, rest);
        char four[4];
        Base64Group(last, four);
        uint32_t keep = pad ? 4 : rest + 1;
        for (uint32_t i = 0; i < keep; i++) {
            // Character i carries input bits while i <= rest, so rest 1 gives two characters and
            // rest 2 gives three; the remaining places are '=', and they exist only when padding
            // is on.
            text[o++] = i <= rest ? four[i] : '=';
        }
    }
    text[o] = 0;
    *out = text;
    *outLength = static_cast<uint32_t>(o);
    return S_OK;
}

HRESULT Base64DecodeEx(int32_t length, const char* text, uint8_t** out, uint32_t* outLength) {
    TraceHelper trace("Base64DecodeEx");
    if (out == nullptr || outLength == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    *outLength = 0;
    if (length <= 0) {
        return E_FAIL;
    }
    if (text == nullptr) {
        return E_POINTER;
    }
    // length bytes are always enough, since each four counted characters give three bytes and
    // characters outside the alphabet give none.
    uint8_t* bytes = NewZeroedArray<uint8_t>(static_cast<uint64_t>(length));
    if (bytes == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Four characters never make more than three bytes, so o stays below
    // length.
    uint32_t o = 0;
    uint32_t bits = 0;
    uint32_t count = 0;
    for (int32_t i = 0; i < length && text[i] != 0; i++) {
        int v = ii_base::Base64DigitValue(text[i]);
        if (v < 0) {
            continue;
        }
        bits = bits << 6 | static_cast<uint32_t>(v);
        if (++count == 4) {
            bytes[o++] = static_cast<uint8_t>(bits >> 16);
            bytes[o++] = static_cast<uint8_t>(bits >> 8);
            bytes[o++] = static_cast<uint8_t>(bits);
            bits = 0;
            count = 0;
        }
    }
    // Three leftover characters carry 18 bits: the top 16 become two bytes and the low 2 are
    // dropped. Two characters carry 12 bits, of which the top 8 make one byte. A single leftover
    // character is dropped.
    if (count == 3) {
        bytes[o++] = static_cast<uint8_t>(bits >> 10);
        bytes[o++] = static_cast<uint8_t>(bits >> 2);
    } else if (count == 2) {
        bytes[o++] = static_cast<uint8_t>(bits >> 4);
    }
    *out = bytes;
    *outLength = o;
    return S_OK;
}

HRESULT ConvertBinaryDataToString(PluginWChar** text, uint32_t length, const uint8_t* bytes) {
    TraceHelper trace("ConvertBinaryDataToString");
    if (text == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    if (bytes == nullptr && length > 0) {
        return E_POINTER;
    }
    // Computed in 64 bits so that 2 * length + 1 cannot wrap; the extra element holds the
    // terminator.
    PluginWChar* hex = NewZeroedArray<PluginWChar>(static_cast<uint64_t>(length) * 2 + 1);
    if (hex == nullptr) {
        return E_OUTOFMEMORY;
    }
    size_t o = 0;
    // i counts down from length, so bytes[length - 1] gives the first two digits: the bytes 01 02
    // give "0201".
    for (uint32_t i = length; i > 0; i--) {
        hex[o++] = static_cast<PluginWChar>(kHexLower[bytes[i - 1] >> 4]);
        hex[o++] = static_cast<PluginWChar>(kHexLower[bytes[i - 1] & 15]);
    }
    hex[o] = 0;
    *text = hex;
    return S_OK;
}

HRESULT ConvertStringToBinaryData(uint32_t* length, const PluginWChar* text, uint8_t** bytes) {
    TraceHelper trace("ConvertStringToBinaryData");
    if (length == nullptr || bytes == nullptr) {
        return E_POINTER;
    }
    *length = 0;
    *bytes = nullptr;
    if (text == nullptr) {
        return E_INVALIDARG;
    }
    size_t digits = 0;
    while (text[digits] != 0) {
        if (HexValue(text[digits]) < 0) {
            return E_INVALIDARG;
        }
        digits++;
    }
    const uint64_t pairs = digits / 2;
    uint8_t* out = NewZeroedArray<uint8_t>(pairs + 4);
    if (out == nullptr) {
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < pairs; i++) {
        // out[i] takes the pair that is i-th from the end: "0102" gives out[0] = 02 and out[1] =
        // 01. For "abc", pairs is 1, so out[0] comes from "ab".
        const PluginWChar* pair = text + 2 * (pairs - 1 - i);
        out[i] = static_cast<uint8_t>(HexValue(pair[0]) << 4 | HexValue(pair[1]));
    }
    *length = static_cast<uint32_t>(pairs);
    *bytes = out;
    return S_OK;
}

void SwapByteOrder(uint8_t* buffer, uint32_t length) {
    TraceHelper trace("SwapByteOrder");
    if (buffer != nullptr) {
        std::reverse(buffer, buffer + length);
    }
}

HRESULT CalculateASNValueLength(uint32_t length, uint8_t** out, uint32_t* outLength) {
    TraceHelper trace("CalculateASNValueLength");
    if (out == nullptr || outLength == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    *outLength = 0;
    if (length == 0) {
        return E_FAIL;
    }
    uint8_t octets[5];
    uint32_t n = WriteDerLength(length, octets);
    uint8_t* buffer = NewZeroedArray<uint8_t>(n);
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    memcpy(buffer, octets, n);
    *out = buffer;
    *outLength = n;
    return S_OK;
}

HRESULT ASN1Encode(uint8_t tag, const uint8_t* value, uint32_t length, uint8_t** out,
                   uint32_t* outLength) {
    TraceHelper trace("ASN1Encode");
    if (out == nullptr || outLength == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    *outLength = 0;
    // The tag and length are checked before value, so a bad tag fails with E_FAIL even when value
    // is null.
    if (!IsEncodableTag(tag) || length == 0) {
        return E_FAIL;
    }
    if (value == nullptr) {
        return E_POINTER;
    }
    uint8_t octets[5];
    uint32_t n = WriteDerLength(length, octets);
    const uint64_t total = 1 + static_cast<uint64_t>(n) + length;
    uint8_t* tlv = NewZeroedArray<uint8_t>(total);
    if (tlv == nullptr) {
        return E_OUTOFMEMORY;
    }
    tlv[0] = tag;
    memcpy(tlv + 1, octets, n);
    memcpy(tlv + 1 + n, value, length);
    *out = tlv;
    *outLength = static_cast<uint32_t>(total);
    return S_OK;
}

HRESULT SM2EncodeRawSignature(uint32_t* outLength, const uint8_t* raw, uint32_t rawLength,
                              uint8_t** out) {
    TraceHelper trace("SM2EncodeRawSignature");
    if (outLength == nullptr || out == nullptr) {
        return E_POINTER;
    }
    *outLength = 0;
    *out = nullptr;
    if (rawLength != 64) {
        return PLUGIN_E_INVALID_DATA;
    }
    if (raw == nullptr) {
        return E_POINTER;
    }
    // Two INTEGERs of at most 35 bytes each: the SEQUENCE's content stays
    // below 128 bytes, so its length is one byte.
    uint8_t der[2 + 35 + 35];
    // Both INTEGERs are written after the two SEQUENCE header bytes, and the header is filled in
    // afterwards with the content length n - 2.
    uint32_t n = 2;
    n += WriteSm2Integer(raw, der + n);
    n += WriteSm2Integer(raw + 32, der + n);
    der[0] = 0x30;
    der[1] = static_cast<uint8_t>(n - 2);
    uint8_t* buffer = NewZeroedArray<uint8_t>(n);
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    memcpy(buffer, der, n);
    *outLength = n;
    *out = buffer;
    return S_OK;
}
