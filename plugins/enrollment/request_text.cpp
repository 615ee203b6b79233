// The pure parts of the enrolment requests (see the header).
#include "plugins/enrollment/request_text.h"

#include <string.h>

#include <new>

#include "plugins/framework/plugin_trace.h"

namespace {

static const char kTraceSource[] = "CertificateRequisition";

// The base64 line width: a CR LF goes in before the 65th, 129th, ... character and never after the
// last.
const uint32_t kBase64LineLength = 64;
const uint8_t kPublicKeyBlobType = 6;  // PUBLICKEYBLOB
const uint8_t kBlobVersion = 2;
// The two algorithm values IsSm2PublicBlob accepts at offset 4 of the header, read little-endian.
const uint32_t kAlgSm2Exchange = 0xBE00;
const uint32_t kAlgSm2Signature = 0x3E00;

struct KeywordOid {
    const char* keyword;
    const char* oid;
};

// The DN keywords the authority takes, compared in any case.
const KeywordOid kSubjectKeywordTable[] = {
    {"CN", "2.5.4.3"},
    {"SERIALNUMBER", "2.5.4.5"},
    {"C", "2.5.4.6"},
    {"L", "2.5.4.7"},
    {"S", "2.5.4.8"},
    {"ST", "2.5.4.8"},
    {"STREET", "2.5.4.9"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"businessCategory", "2.5.4.15"},
    {"PostalCode", "2.5.4.17"},
    {"E", "1.2.840.113549.1.9.1"},
    {"Email", "1.2.840.113549.1.9.1"},
    {"jurisdictionOfIncorporationLocalityName", "1.3.6.1.4.1.311.60.2.1.1"},
    {"jurisdictionOfIncorporationStateOrProvinceName", "1.3.6.1.4.1.311.60.2.1.2"},
    {"jurisdictionOfIncorporationCountryName", "1.3.6.1.4.1.311.60.2.1.3"},
};

// Lower-cases ASCII A to Z only (adding 32 turns 'C' into 'c'); every other code unit stays as it
// is, so a keyword with non-ASCII letters never matches the table.
PluginWChar LowerAscii(PluginWChar c) { return c >= 'A' && c <= 'Z' ? static_cast<PluginWChar>(c + 32) : c; }

// The length test comes first, so "C" never matches "CN". Keyword bytes pass through unsigned char
// before widening so that no byte is sign-extended.
bool SameKeyword(const char* keyword, const PluginWString& text) {
    size_t n = strlen(keyword);
    if (text.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (LowerAscii(static_cast<PluginWChar>(static_cast<unsigned char>(keyword[i]))) != LowerAscii(text[i])) {
            return false;
        }
    }
    return true;
}

// Little-endian, as the blob header stores its algorithm: the bytes 00 BE 00 00 give 0xBE00.
uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Little-endian store, the inverse of ReadU32.
void WriteU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reverses n bytes of from into to.
void Reversed(const uint8_t* from, uint8_t* to, size_t n) {
    // from and to must not overlap, because a write to to[i] would clobber a byte still to be
    // read; this is why Sm2BlobToCaPublicKey builds into a local buffer.
    for (size_t i = 0; i < n; ++i) to[i] = from[n - 1 - i];
}

}  // namespace

// Each separator ends a part: "a,,b" gives "a", "", "b", a trailing separator gives a final empty
// part, and empty text gives one empty part. ParseSubject rejects such DNs through these empty
// parts.
std::vector<PluginWString> SplidWstr(const PluginWString& text, PluginWChar separator) {
    std::vector<PluginWString> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == PluginWString::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Removes the character rather than replacing it: " C N " becomes "CN".
PluginWString ReplaceWchar(const PluginWString& text, PluginWChar character) {
    PluginWString out;
    out.reserve(text.size());
    for (PluginWChar c : text) {
        if (c != character) out.push_back(c);
    }
    return out;
}

// A linear search in which the first match wins; "S" and "ST", like "E" and "Email", share one
// OID.
const char* GetObjectID(const PluginWString& keyword) {
    for (const KeywordOid& k : kSubjectKeywordTable) {
        if (SameKeyword(k.keyword, keyword)) return k.oid;
    }
    return "";
}

HRESULT ParseSubject(const PluginWChar* subjectDN, std::vector<SubjectPart>* parts) {
    TraceHelper trace(__func__);
    if (!subjectDN || !parts) return E_INVALIDARG;
    parts->clear();
    // Example: "CN=x, O=y" splits into "CN=x" and " O=y"; the keyword " O" loses its space, while
    // each value keeps whatever follows "=".
    for (const PluginWString& piece : SplidWstr(subjectDN, ',')) {
        std::vector<PluginWString> halves = SplidWstr(piece, '=');
        // Exactly two halves means exactly one "=": "CN" alone gives one half, and "CN=a=b" gives
        // three.
        if (halves.size() != 2) {
            PLUGIN_TRACE_FAILURE("SplidWstr", "parts != 2", NTE_BAD_DATA);
            // Cleared on failure so that the caller never sees a partial list.
            parts->clear();
            return NTE_BAD_DATA;
        }
        SubjectPart part;
        part.oid = GetObjectID(ReplaceWchar(halves[0], ' '));
        if (part.oid.empty()) {
            // The encoder would take an empty OID for whatever it makes
            // of it; a keyword the authority does not know fails here.
            PLUGIN_TRACE_FAILURE("GetObjectID", "unknown keyword", NTE_BAD_DATA);
            parts->clear();
            return NTE_BAD_DATA;
        }
        part.value = halves[1];
        parts->push_back(part);
    }
    return S_OK;
}

HRESULT TransformBase64EncodedDatatoHoldCRLFPer64Chars(const char* text, uint32_t length, char** out,
                                                       uint32_t* outLength) {
    TraceHelper trace(__func__);
    if (out) *out = nullptr;
    if (outLength) *outLength = 0;
    if (!out || !outLength || (!text && length)) return E_POINTER;
    // Room for each input character, a CR LF per full 64 and the terminator: 130 characters need
    // 130 + 4 + 1 = 135, and 64, CR LF, 64, CR LF, 2 plus the zero use all of it. Dropped CR and
    // LF only shrink the need.
    uint64_t capacity = static_cast<uint64_t>(length) + 2 * (static_cast<uint64_t>(length) / kBase64LineLength) + 1;
    // Larger sizes fail as out of memory before any allocation.
    if (capacity > 0x7FFFFFFF) return E_OUTOFMEMORY;
    char* buffer = new (std::nothrow) char[capacity];
    if (!buffer) return E_OUTOFMEMORY;
    uint32_t at = 0, line = 0;
    for (uint32_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') continue;
        // The break goes in before the next character, not after the 64th, so text of exactly 128
        // characters ends without a CR LF.
        if (line == kBase64LineLength) {
            buffer[at++] = '\r';
            buffer[at++] = '\n';
            line = 0;
        }
        buffer[at++] = c;
        ++line;
    }
    // at is below capacity here, so the terminator fits; it is not counted in outLength.
    buffer[at] = 0;
    *out = buffer;
    *outLength = at;
    return S_OK;
}

// The form the II provider exports. Other SM2 providers must write the
// same header (a deployment requirement): the length alone would let a
// blob of another kind be read as a point.
bool IsSm2PublicBlob(const uint8_t* blob, uint32_t length) {
    // The length is tested first, so the header reads below never run past a shorter buffer.
    if (!blob || length != kSm2PublicBlobLength) return false;
    uint32_t alg = ReadU32(blob + 4);
    return blob[0] == kPublicKeyBlobType && blob[1] == kBlobVersion && (alg == kAlgSm2Exchange || alg == kAlgSm2Signature);
}

HRESULT Sm2BlobToPoint(const uint8_t* blob, uint32_t length, uint8_t point[kSm2PointLength]) {
    TraceHelper trace(__func__);
    if (!IsSm2PublicBlob(blob, length) || !point) return NTE_BAD_DATA;
    // The uncompressed-point marker; each coordinate follows big-endian, as the reversal of the
    // first 32 bytes of its 64-byte field.
    point[0] = 0x04;
    Reversed(blob + kSm2BlobXOffset, point + 1, 32);
    Reversed(blob + kSm2BlobYOffset, point + 33, 32);
    return S_OK;
}

HRESULT Sm2BlobToCaPublicKey(const uint8_t* blob, uint32_t length, uint8_t out[kSm2CaPublicKeyLength]) {
    TraceHelper trace(__func__);
    if (!IsSm2PublicBlob(blob, length) || !out) return NTE_BAD_DATA;
    // Built locally because out may alias blob: writing straight into it would overwrite X and Y
    // bytes before they are read.
    uint8_t ca[kSm2CaPublicKeyLength];
    // Layout: the two u32 values at 0 and 4, X big-endian at 8, the second 32 bytes of the X field
    // unchanged at 40, Y big-endian at 72, and the second half of the Y field at 104, for 136
    // bytes.
    WriteU32(ca, 0xB400);
    WriteU32(ca + 4, 256);
    Reversed(blob + kSm2BlobXOffset, ca + 8, 32);
    memcpy(ca + 40, blob + kSm2BlobXOffset + 32, 32);
    Reversed(blob + kSm2BlobYOffset, ca + 72, 32);
    memcpy(ca + 104, blob + kSm2BlobYOffset + 32, 32);
    memcpy(out, ca, sizeof ca);  // out may be the blob's own buffer
    return S_OK;
}

bool IsPrintableStringText(const std::string& text) {
    // The space and the punctuation PrintableString allows besides letters and digits.
    static const char kExtra[] = " '()+,-./:=?";
    for (unsigned char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              (c && strchr(kExtra, c)))) {
            return false;
        }
    }
    // Empty text also passes.
    return true;
}
