// The enrolment requests' page and provider inputs: a subject DN text is
// either refused with NTE_BAD_DATA or read into one known (OID, value)
// pair per comma-separated part, whose values are the text between the
// "=" and the next ","; a blob is either refused or gives a point and the
// authority's form that agree; the request text's lines are 64 long but
// the last.
#include <string.h>

#include <vector>

#include "plugins/enrollment/request_text.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void CheckSubject(const uint8_t* data, size_t size, bool wide) {
    // One unit per byte (",", "=" and keywords are easy to reach) or one
    // per byte pair (any unit).
    PluginWString text;
    if (!wide) {
        for (size_t i = 0; i < size; i++) text.push_back(data[i]);
    } else {
        for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<PluginWChar>(data[i] | data[i + 1] << 8));
    }
    size_t nul = text.find(PluginWChar(0));
    if (nul != PluginWString::npos) text.resize(nul);
    std::vector<SubjectPart> parts;
    HRESULT hr = ParseSubject(text.c_str(), &parts);
    if (hr != S_OK) {
        if (hr != NTE_BAD_DATA || !parts.empty()) __builtin_trap();
        return;
    }
    size_t commas = 0;
    for (PluginWChar c : text) commas += c == ',';
    if (parts.size() != commas + 1) __builtin_trap();
    // Each value is the text between its part's "=" and the next ",".
    size_t from = 0;
    for (const SubjectPart& p : parts) {
        if (p.oid.empty()) __builtin_trap();
        size_t eq = text.find('=', from);
        size_t end = text.find(',', from);
        if (end == PluginWString::npos) end = text.size();
        if (eq == PluginWString::npos || eq >= end || text.compare(eq + 1, end - eq - 1, p.value) != 0) {
            __builtin_trap();
        }
        from = end + 1;
    }
}

void CheckBlob(const uint8_t* data, size_t size) {
    // One byte more than a blob, so that a longer input is seen as one.
    uint8_t blob[kSm2PublicBlobLength + 1] = {};
    uint32_t length = static_cast<uint32_t>(size < sizeof blob ? size : sizeof blob);
    memcpy(blob, data, length);
    uint8_t point[kSm2PointLength];
    uint8_t ca[kSm2CaPublicKeyLength];
    HRESULT a = Sm2BlobToPoint(blob, length, point);
    HRESULT b = Sm2BlobToCaPublicKey(blob, length, ca);
    if ((a == S_OK) != (b == S_OK) || (a == S_OK) != IsSm2PublicBlob(blob, length)) __builtin_trap();
    if (a != S_OK) {
        if (a != NTE_BAD_DATA || b != NTE_BAD_DATA) __builtin_trap();
        return;
    }
    if (point[0] != 4 || memcmp(point + 1, ca + 8, 32) != 0 || memcmp(point + 33, ca + 72, 32) != 0) __builtin_trap();
    // In place, as the temporary key is converted.
    uint8_t again[kSm2PublicBlobLength];
    memcpy(again, blob, sizeof again);
    if (Sm2BlobToCaPublicKey(again, kSm2PublicBlobLength, again) != S_OK || memcmp(again, ca, sizeof ca) != 0) {
        __builtin_trap();
    }
}

void CheckLines(const uint8_t* data, size_t size) {
    char* out = nullptr;
    uint32_t outLength = 0;
    if (TransformBase64EncodedDatatoHoldCRLFPer64Chars(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size),
                                                       &out, &outLength) != S_OK) {
        __builtin_trap();
    }
    size_t kept = 0;
    for (size_t i = 0; i < size; i++) kept += data[i] != '\r' && data[i] != '\n';
    size_t line = 0, seen = 0;
    for (uint32_t i = 0; i < outLength; i++) {
        if (out[i] == '\r') {
            if (i + 2 >= outLength || out[i + 1] != '\n' || line != 64) __builtin_trap();
            line = 0;
            i++;
            continue;
        }
        if (out[i] == '\n' || ++line > 64) __builtin_trap();
        seen++;
    }
    if (seen != kept || out[outLength] != 0) __builtin_trap();
    delete[] out;
}

}  // namespace

II_FUZZ_TARGET(plugin_request_text) {
    if (size == 0) return 0;
    const uint8_t* rest = data + 1;
    size_t n = size - 1;
    switch (data[0] % 4) {
        case 0: CheckSubject(rest, n, false); break;
        case 1: CheckSubject(rest, n, true); break;
        case 2: CheckBlob(rest, n); break;
        default: CheckLines(rest, n); break;
    }
    return 0;
}
