/*
 * Reads the enciphered configuration file and answers lookups on its text. CfgReadEncryptedFile
 * loads the raw bytes, and CfgDecodeFile checks the header's length and CRC before it deciphers
 * the body into a NUL-terminated copy. CfgOpen wraps that copy in a CfgStream, and CfgOpenText
 * does the same for plain text. Every getter rescans the stream's text from its start through
 * Lookup, so a stream can be queried in any order until CfgClose frees it. LoadPklibConfig and
 * LoadPkcs11Config fill the settings structures from [PKLIB1] and [PKCS11], and ParseTokenUsbIds
 * reads the vendor:product list without any stream.
 */
#include "legacy/pklib/pklib_config.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libs/alg/des.h"
#include "libs/alg/sym_helpers.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// The 256-entry table of the reflected CRC-32 polynomial. Entry i is i shifted right eight times,
// with 0xEDB88320 XOR-ed in whenever the bit shifted out is 1.
struct CrcTable {
    uint32_t v[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            v[i] = c;
        }
    }
};

// Built once, on first use, as a function-local static, and shared by every Crc32Update call.
const CrcTable& Table() {
    static const CrcTable t;
    return t;
}

const uint8_t* FileKey() {
    return reinterpret_cast<const uint8_t*>(PKLIB_CONFIG_FILE_KEY);
}

// Little-endian read: the bytes 10 00 00 00 give 16.
uint32_t Le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

// A null crc does nothing. A null data adds no bytes but still applies the start and finish steps.
// kCrcAdd continues from whatever *crc holds, so the calls of one CRC must share the pointer and
// begin with kCrcStart.
void Crc32Update(const uint8_t* data, uint32_t length, uint32_t* crc, uint32_t mode) {
    if (crc == nullptr) {
        return;
    }
    const CrcTable& t = Table();
    if (mode == kCrcStart) {
        *crc = 0xFFFFFFFFu;
    }
    uint32_t c = *crc;
    for (uint32_t i = 0; data != nullptr && i < length; ++i) {
        c = t.v[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    *crc = mode == kCrcFinish ? ~c : c;
}

uint32_t TripleDesEcbPadEncrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length,
                                uint8_t* out) {
    return Des3EcbEncryptPad(key, keyLength, data, length, out);
}

uint32_t TripleDesEcbPadDecrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length,
                                uint8_t* out) {
    return Des3EcbDecryptUnpad(key, keyLength, data, length, out);
}

uint32_t TripleDesCbcPadEncrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length,
                                uint8_t* out) {
    return TripleDesEcbPadEncrypt(key, keyLength, data, length, out);
}

uint32_t TripleDesCbcPadDecrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t length,
                                uint8_t* out) {
    return TripleDesEcbPadDecrypt(key, keyLength, data, length, out);
}

// The file is an 8-byte enciphered header holding P, the plaintext length, and a CRC, followed by
// the enciphered body. The checks run in order, so nothing of the body is deciphered before the
// CRC matches, and each early return leaves *out null.
int32_t CfgDecodeFile(const uint8_t* file, size_t size, char** out) {
    if (out == nullptr) {
        return kCfgFileCannotOpen;
    }
    *out = nullptr;
    if (file == nullptr || size < 8) {
        return kCfgFileShortHeader;
    }
    if (size > kCfgMaxFileSize) {
        return kCfgFileBadLength;
    }
    uint8_t header[8];
    uint32_t n = 0;
    // The header's 8 bytes go through DesCipher under the file key on their own; the body is
    // handled separately below.
    if (!DesCipher(FileKey(), kKindDes3Two, nullptr, file, 8, header, &n, 0, 1)) {
        return kCfgFileShortHeader;
    }
    uint32_t plainLength = Le32(header);
    uint32_t stored = Le32(header + 4);
    // size is between 8 and 1 MiB here, so the body length fits in 32 bits.
    uint32_t bodyLength = static_cast<uint32_t>(size - 8);
    // This bound also keeps the later memset inside the buffer, because P is at most the body
    // length, which is at most the padded length.
    if (plainLength > bodyLength) {
        return kCfgFileBadLength;
    }
    const uint8_t* body = file + 8;
    uint32_t crc = 0;
    // The CRC covers the body as stored (still enciphered), then the four bytes of P. It must
    // equal the header's second word.
    Crc32Update(body, bodyLength, &crc, kCrcStart);
    Crc32Update(header, 4, &crc, kCrcFinish);
    if (crc != stored) {
        return kCfgFileCrcMismatch;
    }
    // A body that is not whole blocks is completed with 0x80 and zeros; only
    // the first P bytes of the plaintext count.
    uint32_t padded = (bodyLength + 7) / 8 * 8;
    // One byte beyond the padded length, zeroed by calloc, so the text stays NUL-terminated even
    // when P equals the padded length.
    uint8_t* work = static_cast<uint8_t*>(calloc(padded + 1, 1));
    if (work == nullptr) {
        return kCfgFileNoMemory;
    }
    memcpy(work, body, bodyLength);
    // Example: a 13-byte body gives padded 16, so byte 13 becomes 0x80 and bytes 14 and 15 stay
    // zero from calloc. A 16-byte body gets no marker.
    if (padded > bodyLength) {
        work[bodyLength] = 0x80;
    }
    // Deciphered in place. An empty body (padded 0) skips the call and yields an empty string.
    if (padded > 0 && !DesCipher(FileKey(), kKindDes3Two, nullptr, work, padded, work, &n, 0, 1)) {
        free(work);
        return kCfgFileBadLength;
    }
    // Clears everything after the P plaintext bytes, the extra byte included. With P 10 and padded
    // 16, bytes 10 to 16 become zero, so the string is exactly P characters long.
    memset(work + plainLength, 0, padded + 1 - plainLength);
    *out = reinterpret_cast<char*>(work);
    // P fits in int32 because it is at most the body length, which is under 1 MiB.
    return static_cast<int32_t>(plainLength);
}

// *out is cleared first, so every failure, a null path included, leaves it null.
int32_t CfgReadEncryptedFile(const char* path, char** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (path == nullptr || out == nullptr) {
        return kCfgFileCannotOpen;
    }
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        return kCfgFileCannotOpen;
    }
    // Read at most one byte more than the cap, to see that it is exceeded.
    std::string data;
    char chunk[1024];
    size_t got;
    // Appending stops once the data exceeds the cap. CfgDecodeFile then rejects anything over
    // kCfgMaxFileSize with kCfgFileBadLength.
    while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0 && data.size() <= kCfgMaxFileSize) {
        data.append(chunk, got);
    }
    // A read error is reported as cannot-open, and no partial data is decoded.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        return kCfgFileCannotOpen;
    }
    return CfgDecodeFile(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
}

#if defined(_WIN32)
// need counts the directory, the slash, the name and the NUL. GetSystemDirectoryA returns 0 on
// failure, and the size it would need when MAX_PATH is too small; hence the n >= MAX_PATH test.
int GetConfigFilePath(char* buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    buffer[0] = '\0';
    char dir[MAX_PATH];
    UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    size_t need = static_cast<size_t>(n) + 1 + strlen(PKLIB_CONFIG_FILE_NAME) + 1;
    if (n == 0 || n >= MAX_PATH || need > MAX_PATH) {
        return 0;
    }
    snprintf(buffer, MAX_PATH, "%s/%s", dir, PKLIB_CONFIG_FILE_NAME);
    return 1;
}
#endif

// text is an owned, NUL-terminated copy, and length is its size up to the first NUL.
struct CfgStream {
    char* text;
    size_t length;
};

// text may be null only with length 0, which gives an empty stream. The copy always gets a
// trailing NUL, and strnlen cuts the length at any NUL inside the text, so lookups never see bytes
// past one.
uint32_t CfgOpenText(const char* text, size_t length, CfgStream** out) {
    if (out == nullptr || (text == nullptr && length > 0)) {
        return kCfgMissingArg;
    }
    *out = nullptr;
    CfgStream* s = static_cast<CfgStream*>(calloc(1, sizeof(CfgStream)));
    char* copy = static_cast<char*>(malloc(length + 1));
    if (s == nullptr || copy == nullptr) {
        free(s);
        free(copy);
        return kCfgNoMemory;
    }
    if (length > 0) {
        memcpy(copy, text, length);
    }
    copy[length] = '\0';
    s->text = copy;
    s->length = strnlen(copy, length);
    *out = s;
    return kCfgOk;
}

uint32_t CfgOpen(const char* path, CfgStream** out) {
    if (path == nullptr || out == nullptr) {
        return kCfgMissingArg;
    }
    *out = nullptr;
    char* text = nullptr;
    int32_t n = CfgReadEncryptedFile(path, &text);
    // Negative reader results map to stream codes: -1 to kCfgCannotOpen, -5 to kCfgNoMemory, and a
    // short header, bad length or CRC mismatch to kCfgReadFailed.
    if (n == kCfgFileCannotOpen) {
        return kCfgCannotOpen;
    }
    if (n == kCfgFileNoMemory) {
        return kCfgNoMemory;
    }
    if (n < 0) {
        return kCfgReadFailed;
    }
    // The stream keeps its own copy, so the decoded text is freed whether or not the open
    // succeeded.
    uint32_t rv = CfgOpenText(text, static_cast<size_t>(n), out);
    free(text);
    return rv;
}

// Frees the text and then the stream; the pointer must not be used afterwards.
uint32_t CfgClose(CfgStream* stream) {
    if (stream == nullptr) {
        return kCfgNoStream;
    }
    free(stream->text);
    free(stream);
    return kCfgOk;
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Trims spaces and tabs at the start and spaces, tabs, CR and LF at the end.
std::string Trim(const char* p, size_t n) {
    size_t b = 0;
    while (b < n && IsBlank(p[b])) {
        ++b;
    }
    size_t e = n;
    while (e > b && (IsBlank(p[e - 1]) || p[e - 1] == '\r' || p[e - 1] == '\n')) {
        --e;
    }
    return std::string(p + b, e - b);
}

// Case-insensitive ASCII comparison that also requires equal lengths, so "LOG" never matches
// "LOGFILE".
bool SameNoCase(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Finds name in [section]: 0 with *value, kCfgNotFound, or kCfgBadValue.
uint32_t Lookup(const CfgStream* s, const char* section, const char* name, std::string* value) {
    // Scans the whole text from its start on every call. The first line of the named section whose
    // trimmed key matches wins.
    const char* p = s->text;
    const char* end = s->text + s->length;
    bool inSection = false;
    while (p < end) {
        // Lines end at "\r\n" or "\r"; a lone "\n" does not end one.
        const char* cr = static_cast<const char*>(memchr(p, '\r', static_cast<size_t>(end - p)));
        const char* lineEnd = cr != nullptr ? cr : end;
        size_t lineLength = static_cast<size_t>(lineEnd - p);
        // The limit counts the whole line, comment included, and applies to every line before a
        // match, not only those in the section. A file whose lines end in a lone LF is one long
        // line, so it fails here once it reaches 1,024 characters.
        if (lineLength >= kCfgMaxLine) {
            return kCfgBadValue;
        }
        // Everything from the first ';' on is a comment, so a value can never contain ';'.
        const char* semi = static_cast<const char*>(memchr(p, ';', lineLength));
        std::string line = Trim(p, semi != nullptr ? static_cast<size_t>(semi - p) : lineLength);
        p = lineEnd;
        if (p < end && *p == '\r') {
            ++p;
            if (p < end && *p == '\n') {
                ++p;
            }
        }
        size_t open = line.find('[');
        size_t close = open == std::string::npos ? std::string::npos : line.find(']', open + 1);
        // A line with '[' and a later ']' is a section header, even with text around the brackets;
        // a '[' with no ']' is read as an ordinary line. Inside the wanted section, the next
        // header ends the search, so a repeat of that section further on is never read.
        if (close != std::string::npos) {
            if (inSection) {
                return kCfgNotFound;
            }
            std::string sec = Trim(line.data() + open + 1, close - open - 1);
            inSection = SameNoCase(sec, section);
            continue;
        }
        if (!inSection) {
            continue;
        }
        // Lines in the section without '=' are skipped. The key is the trimmed text before the
        // first '=', and the value is the trimmed rest, which may itself hold '='.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        if (SameNoCase(Trim(line.data(), eq), name)) {
            *value = Trim(line.data() + eq + 1, line.size() - eq - 1);
            return kCfgOk;
        }
    }
    return kCfgNotFound;
}

}  // namespace

uint32_t CfgGetString(CfgStream* stream, const char* section, const char* name, const char* def, char* buffer,
                      uint32_t* length) {
    if (stream == nullptr) {
        return kCfgNoStream;
    }
    if (section == nullptr || name == nullptr || buffer == nullptr || length == nullptr) {
        return kCfgMissingArg;
    }
    std::string v;
    uint32_t rv = Lookup(stream, section, name, &v);
    // A missing key or an empty value both give def when it is set. An empty value without def
    // gives "" (need 1). Any other failure, such as kCfgBadValue, is returned even when def is
    // set.
    if (rv == kCfgNotFound && def != nullptr) {
        v = def;
    } else if (rv != kCfgOk) {
        return rv;
    } else if (v.empty() && def != nullptr) {
        v = def;
    }
    uint32_t need = static_cast<uint32_t>(v.size() + 1);
    // Example: the value "abc" needs 4. A room of 3 sets *length to 4 and writes nothing.
    if (*length < need) {
        *length = need;
        return kCfgTooSmall;
    }
    memcpy(buffer, v.c_str(), need);
    *length = need;
    return kCfgOk;
}

namespace {

// Parses an integer value as the file format has it.
uint32_t ParseInt(const std::string& v, int32_t* out) {
    // Leading zeros after the prefix are skipped before digits are counted, so
    // "0x0000000012345678" passes with 8 digits. Parsing stops at the first non-hex character;
    // "0x" alone gives 0. Values above 0x7FFFFFFF wrap through the cast, so "0xFFFFFFFF" is -1.
    if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        size_t i = 2;
        while (i < v.size() && v[i] == '0') {
            ++i;
        }
        uint32_t value = 0;
        int digits = 0;
        for (; i < v.size() && isxdigit(static_cast<unsigned char>(v[i])); ++i) {
            if (++digits > 8) {
                return kCfgBadValue;
            }
            char c = static_cast<char>(tolower(static_cast<unsigned char>(v[i])));
            value = value << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        *out = static_cast<int32_t>(value);
        return kCfgOk;
    }
    // Decimal as the C library reads it: optional sign, digits, the rest
    // ignored; clamped instead of overflowing.
    size_t i = 0;
    while (i < v.size() && isspace(static_cast<unsigned char>(v[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
        negative = v[i] == '-';
        ++i;
    }
    // The running value is capped at 2147483648, so the int64 never overflows however many digits
    // follow. That cap is the magnitude of INT32_MIN: "-99999999999" gives -2147483648 and
    // "99999999999" gives 2147483647. Text with no digits, such as "abc", gives 0 without an
    // error.
    int64_t value = 0;
    for (; i < v.size() && isdigit(static_cast<unsigned char>(v[i])); ++i) {
        value = value * 10 + (v[i] - '0');
        if (value > 2147483648LL) {
            value = 2147483648LL;
        }
    }
    if (negative) {
        value = -value;
    } else if (value > 2147483647LL) {
        value = 2147483647LL;
    }
    *out = static_cast<int32_t>(value);
    return kCfgOk;
}

}  // namespace

uint32_t CfgGetInt(CfgStream* stream, const char* section, const char* name, int32_t def, int32_t* value) {
    if (stream == nullptr) {
        return kCfgNoStream;
    }
    if (section == nullptr || name == nullptr || value == nullptr) {
        return kCfgMissingArg;
    }
    std::string v;
    uint32_t rv = Lookup(stream, section, name, &v);
    // A value that is found but empty also falls back to def, unlike in CfgGetString.
    if (rv == kCfgNotFound || (rv == kCfgOk && v.empty())) {
        *value = def;
        return kCfgOk;
    }
    if (rv != kCfgOk) {
        return rv;
    }
    return ParseInt(v, value);
}

namespace {

// A required key: missing fails; empty takes the default.
uint32_t RequiredString(CfgStream* s, const char* section, const char* name, const char* def, char* out,
                        size_t room) {
    // A missing key fails the whole load with kCfgNotFound. Example: a LOGFILE value of 101
    // characters needs 102 bytes, so the 101-byte field fails with kCfgTooSmall.
    std::string v;
    uint32_t rv = Lookup(s, section, name, &v);
    if (rv != kCfgOk) {
        return rv;
    }
    if (v.empty() && def != nullptr) {
        v = def;
    }
    if (v.size() + 1 > room) {
        return kCfgTooSmall;
    }
    memcpy(out, v.c_str(), v.size() + 1);
    return kCfgOk;
}

uint32_t RequiredInt(CfgStream* s, const char* section, const char* name, int32_t def, int32_t* out) {
    std::string v;
    uint32_t rv = Lookup(s, section, name, &v);
    if (rv != kCfgOk) {
        return rv;
    }
    if (v.empty()) {
        *out = def;
        return kCfgOk;
    }
    return ParseInt(v, out);
}

// Keeps only the low eight bits of the parsed integer: 300 becomes 44 and -1 becomes 255.
uint32_t RequiredByte(CfgStream* s, const char* section, const char* name, int32_t def, uint8_t* out) {
    int32_t v = 0;
    uint32_t rv = RequiredInt(s, section, name, def, &v);
    if (rv == kCfgOk) {
        *out = static_cast<uint8_t>(v & 0xFF);
    }
    return rv;
}

// A missing key and an empty value both give 0; a hex value that is too long still fails.
uint32_t OptionalInt(CfgStream* s, const char* section, const char* name, int32_t* out) {
    uint32_t rv = RequiredInt(s, section, name, 0, out);
    if (rv == kCfgNotFound) {
        *out = 0;
        return kCfgOk;
    }
    return rv;
}

// Returns -1 for any character that is not a hexadecimal digit.
int HexNibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

uint32_t LoadPklib(CfgStream* s, PklibSettings* p) {
    static const char* kSec = "PKLIB1";
    uint32_t rv;
    if ((rv = RequiredInt(s, kSec, "LOGLEVEL", 0, &p->logLevel)) != 0 ||
        (rv = RequiredString(s, kSec, "LOGFILE", "PKLib_Log", p->logFile, sizeof(p->logFile))) != 0) {
        return rv;
    }
    std::string tc;
    // TRANSCODE must be present even when empty. Its raw value must be exactly 16 hex characters,
    // two per byte, and a wrong length is reported as kCfgTooSmall. An empty value leaves
    // transCodeLength at 0.
    if ((rv = Lookup(s, kSec, "TRANSCODE", &tc)) != 0) {
        return rv;
    }
    if (!tc.empty()) {
        if (tc.size() != 16) {
            return kCfgTooSmall;
        }
        for (int i = 0; i < 8; ++i) {
            int hi = HexNibble(tc[2 * i]), lo = HexNibble(tc[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                return kCfgBadValue;
            }
            p->transCode[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        p->transCodeLength = 8;
    }
    // Keys are read in this fixed order, and the chain stops at the first failure. A missing later
    // key therefore fails the load even when the earlier keys were fine.
    if ((rv = RequiredInt(s, kSec, "DEVICELIST", 1, &p->deviceList)) != 0 ||
        (rv = RequiredByte(s, kSec, "SOPIN_ERR_COUNT", 14, &p->soPinErrCount)) != 0 ||
        (rv = RequiredByte(s, kSec, "PIN_ERR_COUNT", 14, &p->pinErrCount)) != 0 ||
        (rv = RequiredByte(s, kSec, "SUPERPIN_ERR_COUNT", 14, &p->superPinErrCount)) != 0 ||
        (rv = RequiredByte(s, kSec, "CREATECONDITION", 0, &p->createCondition)) != 0 ||
        (rv = RequiredByte(s, kSec, "DELETECONDITION", 1, &p->deleteCondition)) != 0 ||
        (rv = RequiredByte(s, kSec, "OBJECT_NUM_MAX", 32, &p->objectNumMax)) != 0 ||
        (rv = RequiredString(s, kSec, "DEFAULTSUPERPIN", "7391", p->defaultSuperPin, sizeof(p->defaultSuperPin))) !=
            0 ||
        (rv = RequiredString(s, kSec, "DEFAULTUSERPIN", "7391", p->defaultUserPin, sizeof(p->defaultUserPin))) != 0 ||
        (rv = RequiredString(s, kSec, "DEFAULTADMINPIN", "7391", p->defaultAdminPin, sizeof(p->defaultAdminPin))) !=
            0 ||
        (rv = RequiredByte(s, kSec, "PINID", 0, &p->pinId)) != 0 ||
        (rv = RequiredByte(s, kSec, "SOPINID", 0, &p->soPinId)) != 0 ||
        (rv = RequiredByte(s, kSec, "SUPERPINID", 0, &p->superPinId)) != 0) {
        return rv;
    }
    uint8_t share = 0;
    // SHAREPIN must be present. Any low byte other than 0 refuses the whole configuration with
    // kPklibShareRefused.
    if ((rv = RequiredByte(s, kSec, "SHAREPIN", 0, &share)) != 0) {
        return rv;
    }
    if (share != 0) {
        return kPklibShareRefused;
    }
    if ((rv = OptionalInt(s, kSec, "NEED_CHANGE_SOPIN", &p->needChangeSoPin)) != 0 ||
        (rv = OptionalInt(s, kSec, "NEED_CHANGE_USERPIN", &p->needChangeUserPin)) != 0 ||
        (rv = OptionalInt(s, kSec, "DETECT_MODE", &p->detectMode)) != 0 ||
        (rv = OptionalInt(s, kSec, "PCSCREADER_TYPE", &p->pcscReaderType)) != 0 ||
        (rv = OptionalInt(s, kSec, "DONT_NEED_PIN", &p->dontNeedPin)) != 0 ||
        (rv = OptionalInt(s, kSec, "SUPPORT_CSPV2", &p->supportCspV2)) != 0) {
        return rv;
    }
    // The fixed companion bytes are set only after every key has loaded; a failed load never
    // reaches this point.
    p->pinIdNext = p->soPinIdNext = p->superPinIdNext = 128;
    p->soPinErrCountNext = p->pinErrCountNext = p->superPinErrCountNext = 0;
    p->shareFlag0 = 0;
    p->shareFlag1 = 1;
    return kCfgOk;
}

// Writes through a volatile pointer, so the zeroing of settings that hold the default PINs is not
// dropped as a dead store.
void WipeBytes(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) {
        *v++ = 0;
    }
}

}  // namespace

uint32_t LoadPklibConfig(CfgStream* stream, PklibSettings* settings) {
    if (stream == nullptr) {
        return kCfgNoStream;
    }
    if (settings == nullptr) {
        return kCfgMissingArg;
    }
    memset(settings, 0, sizeof(*settings));
    uint32_t rv = LoadPklib(stream, settings);
    // On failure the partly filled settings, which may already hold the default PINs and the
    // transcode, are wiped before returning.
    if (rv != kCfgOk) {
        WipeBytes(settings, sizeof(*settings));
    }
    return rv;
}

uint32_t LoadPkcs11Config(CfgStream* stream, Pkcs11Settings* settings) {
    if (stream == nullptr) {
        return kCfgNoStream;
    }
    if (settings == nullptr) {
        return kCfgMissingArg;
    }
    memset(settings, 0, sizeof(*settings));
    // LOGFILE has no default: a missing key fails, and an empty value leaves an empty string.
    // LOGLEVEL goes through CfgGetInt, so missing or empty gives 0.
    uint32_t rv = RequiredString(stream, "PKCS11", "LOGFILE", nullptr, settings->logFile, sizeof(settings->logFile));
    if (rv == kCfgOk) {
        rv = CfgGetInt(stream, "PKCS11", "LOGLEVEL", 0, &settings->logLevel);
    }
    if (rv != kCfgOk) {
        memset(settings, 0, sizeof(*settings));
    }
    return rv;
}

// *count is zeroed first and set only at the end, so any failure reports 0 pairs, although out may
// hold partial entries.
bool ParseTokenUsbIds(const char* text, TokenUsbId out[kTokenUsbIdMax], uint32_t* count) {
    *count = 0;
    if (text == nullptr) {
        return false;
    }
    uint32_t n = 0;
    const char* p = text;
    for (;;) {
        while (*p == ';' || *p == ',' || *p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p == 0) {
            break;
        }
        uint32_t ids[2] = {};
        for (int half = 0; half < 2; ++half) {
            int digits = 0;
            // Up to five digits are read so that a fifth one is seen and rejected instead of
            // starting a new id: "12345:1" fails.
            while (isxdigit(static_cast<unsigned char>(*p)) && digits < 5) {
                char c = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
                ids[half] = ids[half] * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
                ++digits;
                ++p;
            }
            // The first id must be followed directly by ':', which is consumed. After the second
            // id only a separator or the end may follow.
            if (digits == 0 || digits > 4 || (half == 0 && *p++ != ':')) {
                return false;
            }
        }
        // A ninth pair fails the whole list instead of being dropped. Example: "1:ff" gives vendor
        // 0x0001 and product 0x00FF.
        if (n == kTokenUsbIdMax || (*p != 0 && *p != ';' && *p != ',' && *p != ' ' && *p != '\t')) {
            return false;
        }
        out[n].vendor = static_cast<uint16_t>(ids[0]);
        out[n].product = static_cast<uint16_t>(ids[1]);
        ++n;
    }
    *count = n;
    // A string made only of separators gives false with a count of 0.
    return n != 0;
}
