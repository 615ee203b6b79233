// The authority's certificate and envelope texts (see the header).
#include "plugins/enrollment/envelope_text.h"

#include <string.h>
#include <wctype.h>

#include <memory>
#include <new>
#include <utility>

#include "plugins/framework/asn1_engine.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"

// Counts n down to zero with one store per byte, so n of 0 writes nothing and data is then never
// dereferenced.
void WipeBytes(void* data, size_t n) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (n-- > 0) {
        *p++ = 0;
    }
}

// Takes the other's buffer as it is, without copying or wiping it, and leaves the source empty so
// that its destructor's Clear has nothing to free.
KeyBytes::KeyBytes(KeyBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

KeyBytes& KeyBytes::operator=(KeyBytes&& other) noexcept {
    if (this != &other) {
        // Clear wipes and frees this object's own buffer before it adopts the other's, so the old
        // bytes do not outlive the assignment; the self check keeps a self-move from wiping and
        // freeing the very buffer it would keep.
        Clear();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

bool KeyBytes::Resize(size_t n) {
    // Clear comes first, so a failed allocation leaves the object empty (null data, size 0) rather
    // than still holding the old bytes; the value-initialising () gives the zero bytes.
    Clear();
    if (n == 0) {
        return true;
    }
    data_ = new (std::nothrow) uint8_t[n]();
    if (data_ == nullptr) {
        return false;
    }
    size_ = n;
    return true;
}

bool KeyBytes::Assign(const uint8_t* data, size_t n) {
    // With n of 0, Resize leaves data_ null and memcpy is skipped, so data may be null for an
    // empty copy.
    if (!Resize(n)) {
        return false;
    }
    if (n > 0) {
        memcpy(data_, data, n);
    }
    return true;
}

void KeyBytes::Clear() {
    // Both fields are reset after the wipe, so a second Clear or the destructor after a Clear
    // frees nothing twice.
    if (data_ != nullptr) {
        WipeBytes(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

namespace {

static const char kTraceSource[] = "ImportEncryptCert";

// ReadNumberField clamps to these rather than to the host's long, so a build whose long has 64
// bits still gets the 32-bit results that Windows gives.
const long kLongMax = 2147483647L;  // a 32-bit long, as on Windows
const long kLongMin = -kLongMax - 1;

// White space as wcstol skips it: the C library's wide classification,
// which takes in the Unicode spaces (U+3000 among them) besides ASCII.
bool IsBlank(PluginWChar c) { return iswspace(static_cast<wint_t>(c)) != 0; }

// One decimal field of the envelope, read from its own 16 units only as
// wcstol(base 10) reads it: white space, an optional sign, digits up to
// the first other unit; no digits read 0; out of range clamps to the
// 32-bit limits.
long ReadNumberField(const PluginWChar* p) {
    // Reading stops at the field's sixteenth unit, so digits of the next field are never joined
    // on: with "48" followed by fourteen blanks, then the field text, the result is 48.
    const PluginWChar* end = p + kEnvelopeNumberChars;
    while (p < end && IsBlank(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // With sixteen 9s, value passes kLongMax after the tenth digit (9999999999), later digits no
    // longer multiply it, and 219 returns kLongMax.
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        // 16 digits fit in 64 bits; clamp once past the 32-bit range.
        if (value <= kLongMax) value = value * 10 + (*p - '0');
    }
    // "-2147483648" accumulates 2147483648, which negates to exactly kLongMin and is returned as
    // it is; "-0" reads 0.
    if (negative) value = -value;
    if (value > kLongMax) return kLongMax;
    if (value < kLongMin) return kLongMin;
    return static_cast<long>(value);
}

// Counts PluginWChar units up to the terminating 0 rather than using wcslen on wchar_t; the text
// must be terminated.
size_t TextLength(const PluginWChar* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

// One pass that copies each non-comma unit down to index kept, which never passes i, so writes
// never overtake reads: "ab,c," becomes "abc". A null text is ignored.
void EraseCommaInWstr(PluginWString* text) {
    if (text == nullptr) return;
    size_t kept = 0;
    for (size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] != ',') (*text)[kept++] = (*text)[i];
    }
    text->resize(kept);
}

HRESULT DecodeBase64Key(const PluginWChar* text, size_t length, KeyBytes* out) {
    TraceHelper trace("DecodeBase64Key");
    if (out == nullptr) return E_POINTER;
    out->Clear();
    // The upper bound is there because the length is cast to int32_t for Base64DecodeEx; a null or
    // empty text gives E_FAIL.
    if (text == nullptr || length == 0 || length > 0x7FFFFFFFu) {
        PLUGIN_TRACE_FAILURE("Base64DecodeEx", "empty or oversized text", E_FAIL);
        return E_FAIL;
    }
    // The decoder skips every byte outside its alphabet, so a unit beyond
    // ASCII becomes one such byte, as its UTF-8 bytes would be skipped.
    char* narrow = new (std::nothrow) char[length + 1];
    if (narrow == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < length; ++i) {
        narrow[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '\x80';
    }
    narrow[length] = 0;
    uint8_t* bytes = nullptr;
    uint32_t decoded = 0;
    HRESULT hr = Base64DecodeEx(static_cast<int32_t>(length), narrow, &bytes, &decoded);
    // The narrowed copy holds the key text, so it is wiped before it is freed.
    WipeBytes(narrow, length);
    delete[] narrow;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("Base64DecodeEx", "FAILED(hResult)", hr);
        return hr;
    }
    // If the copy fails, *out stays empty (it was cleared at the start) and E_OUTOFMEMORY is
    // returned after the decoder's buffer is released.
    bool copied = out->Assign(bytes, decoded);
    WipeBytes(bytes, length);
    delete[] bytes;
    if (!copied) return E_OUTOFMEMORY;
    TraceText(kTraceInfo, "DecodeBase64Key - decoded %u bytes", decoded);
    return S_OK;
}

// A null certText leaves text empty, which DecodeBase64Key answers with E_FAIL; commas are removed
// before decoding, so "MII,B" decodes as "MIIB".
HRESULT ParseEncryptCertPublicKeyCert(const PluginWChar* certText, std::vector<uint8_t>* der) {
    TraceHelper trace("ParseEncryptCertPublicKeyCert");
    if (der == nullptr) return E_POINTER;
    der->clear();
    PluginWString text;
    if (certText != nullptr) text.assign(certText);
    EraseCommaInWstr(&text);
    KeyBytes bytes;
    HRESULT hr = DecodeBase64Key(text.data(), text.size(), &bytes);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("DecodeBase64Key", "FAILED(hResult)", hr);
        return hr;
    }
    // The certificate goes into a plain vector rather than a KeyBytes.
    der->assign(bytes.data(), bytes.data() + bytes.size());
    TraceText(kTraceInfo, "ParseEncryptCertPublicKeyCert - certificate of %u bytes",
              static_cast<unsigned>(der->size()));
    return S_OK;
}

// Worked example: 30 82 04 D2 has two length octets holding 0x04D2 = 1234, giving 2 + 2 + 1234 =
// 1238; the short form 30 45 gives 2 + 0x45 = 71.
uint64_t CertificateOuterLength(const uint8_t* der, size_t length) {
    // Four octets cover any certificate a provider takes; the total cannot
    // overflow 64 bits from them.
    if (length < 2) {
        return 0;
    }
    if (der[1] < 0x80) {
        return 2u + der[1];
    }
    const size_t n = der[1] & 0x7Fu;
    // n of 0 is the indefinite form; more than four octets, or octets beyond the given bytes, also
    // yield 0.
    if (n == 0 || n > 4 || length < 2 + n) {
        return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        value = value << 8 | der[2 + i];
    }
    return 2 + n + value;
}

HRESULT GetBase64KeyFromEncryptedData(const PluginWChar* text, size_t length, size_t* position,
                                      PluginWString* field) {
    TraceHelper trace("GetBase64KeyFromEncryptedData");
    // Each check's failure is traced on its own line.
#define FormatFailure(condition) \
    (PLUGIN_TRACE_FAILURE("length-prefixed field", condition, kEnvelopeFormatError), kEnvelopeFormatError)
    if (text == nullptr || position == nullptr || field == nullptr) return E_POINTER;
    // *position > length is tested first, so length - *position cannot wrap around below zero.
    if (*position > length || length - *position < kEnvelopeNumberChars) {
        return FormatFailure("no length field");
    }
    // at is where the field's text begins, just after its 16-unit length.
    size_t at = *position + kEnvelopeNumberChars;
    long n = ReadNumberField(text + *position);
    if (n < 0) return FormatFailure("negative length");
    // n is known to be nonnegative here, so the cast is exact. For a 200-unit text with *position
    // 48, at is 64, and n may be at most 136.
    if (static_cast<unsigned long>(n) > length - at) {
        return FormatFailure("length past the text");
    }
    size_t count = static_cast<size_t>(n);
    // A count of 0 skips the comma test and yields an empty field; reader 2 with no session key
    // leaves such a field A undecoded, while DecodeBase64Key would answer an empty field with
    // E_FAIL.
    if (count > 0 && text[at + count - 1] != ',') {
        return FormatFailure("field not ending in \",\"");
    }
    // *field and *position are written only after every check has passed, which keeps both
    // unchanged on failure.
    field->assign(text + at, count);
    EraseCommaInWstr(field);
    *position = at + count;
#undef FormatFailure
    TraceText(kTraceInfo, "GetBase64KeyFromEncryptedData - field of %u units", static_cast<unsigned>(count));
    return S_OK;
}

HRESULT GetSessionKeyorPrivateKeyFromASN1Obj(const uint8_t* der, size_t length, KeyBytes* value) {
    TraceHelper trace("GetSessionKeyorPrivateKeyFromASN1Obj");
    if (value == nullptr) return E_POINTER;
    value->Clear();
    // The bound matches the uint32_t length that DecodeASN1Memory takes.
    if (der == nullptr || length > 0xFFFFFFFFu) {
        PLUGIN_TRACE_FAILURE("DecodeASN1Memory", "no data", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    std::unique_ptr<ASN1Node> tree;
    uint32_t result = DecodeASN1Memory(static_cast<uint32_t>(length), &tree, der);
    if (result != kAsn1Ok || !tree) {
        PLUGIN_TRACE_FAILURE("DecodeASN1Memory", "result != 0", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    if (tree->children.size() != 2) {
        PLUGIN_TRACE_FAILURE("DecodeASN1Memory", "children != 2", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    // valueStart and valueLength are offsets into der. The check below tests valueStart against
    // length before it subtracts, so the subtraction cannot wrap.
    const ASN1Node& key = *tree->children[1];
    // A key of no bytes is no key; an unresolved length cannot be copied.
    if (key.indefinite || key.valueLength == 0 || key.valueStart > length ||
        key.valueLength > length - key.valueStart) {
        PLUGIN_TRACE_FAILURE("DecodeASN1Memory", "second child's value", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    if (!value->Assign(der + key.valueStart, key.valueLength)) return E_OUTOFMEMORY;
    TraceText(kTraceInfo, "GetSessionKeyorPrivateKeyFromASN1Obj - value of %u bytes", key.valueLength);
    return S_OK;
}

namespace {

// Both readers: reader 2 (acceptNoSessionKey) also takes session key type
// 0, then reads field A without decoding it.
HRESULT ReadEnvelope(const char* function, const PluginWChar* envelope, bool acceptNoSessionKey,
                     KeyBytes* sessionDer, uint32_t* algorithm, KeyBytes* privateDer) {
    // Outputs are cleared up front, so every failure below leaves them empty with an algorithm of
    // 0.
    if (sessionDer == nullptr || algorithm == nullptr || privateDer == nullptr) return E_POINTER;
    sessionDer->Clear();
    privateDer->Clear();
    *algorithm = 0;
    if (envelope == nullptr) {
        TraceFailure(kTraceSource, __LINE__, function, "envelope", "null text", E_INVALIDARG);
        return E_INVALIDARG;
    }
    const size_t length = TextLength(envelope);
    TraceText(kTraceInfo, "%s - envelope of %u units", function, static_cast<unsigned>(length));
    if (length < kEnvelopeHeaderChars) {
        TraceFailure(kTraceSource, __LINE__, function, "header", "shorter than 48 units", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    // The three header numbers sit at units 0, 16 and 32, each read from its own 16 units.
    long deviceType = ReadNumberField(envelope);
    if (deviceType < 0 || deviceType > 2) {
        TraceFailure(kTraceSource, __LINE__, function, "device type", "not 0..2", kEnvelopeDeviceType);
        return kEnvelopeDeviceType;
    }
    long encryptType = ReadNumberField(envelope + 16);
    if (encryptType != 1 && encryptType != 2) {
        TraceFailure(kTraceSource, __LINE__, function, "encrypt type", "not 1 or 2", kEnvelopeEncryptType);
        return kEnvelopeEncryptType;
    }
    long sessionType = ReadNumberField(envelope + 32);
    uint32_t alg = 0;
    // Type 306 selects 3DES; type 0, which is taken only when acceptNoSessionKey is set, leaves
    // alg at 0, and any other type fails.
    if (sessionType == static_cast<long>(kEnvelopeSessionKey3Des)) {
        alg = kCalg3Des;
    } else if (!(acceptNoSessionKey && sessionType == 0)) {
        TraceFailure(kTraceSource, __LINE__, function, "session key type", "not a known type",
                     kEnvelopeSessionKeyType);
        return kEnvelopeSessionKeyType;
    }
    // Field A starts after the 48-unit header. Field B is read only if A's length and final comma
    // check out, even when A will not be decoded.
    size_t position = kEnvelopeHeaderChars;
    PluginWString fieldA, fieldB;
    HRESULT hr = GetBase64KeyFromEncryptedData(envelope, length, &position, &fieldA);
    if (SUCCEEDED(hr)) hr = GetBase64KeyFromEncryptedData(envelope, length, &position, &fieldB);
    if (FAILED(hr)) {
        TraceFailure(kTraceSource, __LINE__, function, "GetBase64KeyFromEncryptedData", "FAILED(hResult)", hr);
        return hr;
    }
    KeyBytes session, key;
    // Field A is decoded only for 3DES, so with session type 0 its base64 is never checked.
    if (alg == kCalg3Des) {
        hr = DecodeBase64Key(fieldA.data(), fieldA.size(), &session);
        if (FAILED(hr)) {
            TraceFailure(kTraceSource, __LINE__, function, "DecodeBase64Key(session key)", "FAILED(hResult)", hr);
            return hr;
        }
    }
    hr = DecodeBase64Key(fieldB.data(), fieldB.size(), &key);
    if (FAILED(hr)) {
        TraceFailure(kTraceSource, __LINE__, function, "DecodeBase64Key(private key)", "FAILED(hResult)", hr);
        return hr;
    }
    *sessionDer = std::move(session);
    *privateDer = std::move(key);
    *algorithm = alg;
    TraceStep(function, "envelope read");
    return S_OK;
}

// A failed read is passed through unchanged. The session DER is unwrapped only for 3DES, so reader
// 2 with type 0 yields an empty session key and algorithm 0.
HRESULT TakeKeys(const char* function, HRESULT read, const KeyBytes& sessionDer, uint32_t algorithm,
                 const KeyBytes& privateDer, EnvelopeKeys* keys) {
    if (FAILED(read)) return read;
    KeyBytes session, key;
    HRESULT hr = S_OK;
    if (algorithm == kCalg3Des) {
        hr = GetSessionKeyorPrivateKeyFromASN1Obj(sessionDer.data(), sessionDer.size(), &session);
    }
    if (SUCCEEDED(hr)) hr = GetSessionKeyorPrivateKeyFromASN1Obj(privateDer.data(), privateDer.size(), &key);
    if (FAILED(hr)) {
        TraceFailure(kTraceSource, __LINE__, function, "GetSessionKeyorPrivateKeyFromASN1Obj", "FAILED(hResult)", hr);
        return hr;
    }
    // *keys is filled only after both values are taken out, which keeps it empty on any failure.
    keys->sessionKey = std::move(session);
    keys->sessionKeyAlgorithm = algorithm;
    keys->privateKey = std::move(key);
    return S_OK;
}

// *keys is cleared before reading, so a failing read leaves it holding nothing; sessionDer and
// privateDer are wiped when they leave scope.
HRESULT ParseKeys(const char* function, const PluginWChar* envelope, bool acceptNoSessionKey, EnvelopeKeys* keys) {
    if (keys == nullptr) return E_POINTER;
    keys->sessionKey.Clear();
    keys->privateKey.Clear();
    keys->sessionKeyAlgorithm = 0;
    KeyBytes sessionDer, privateDer;
    uint32_t algorithm = 0;
    HRESULT hr = ReadEnvelope(function, envelope, acceptNoSessionKey, &sessionDer, &algorithm, &privateDer);
    return TakeKeys(function, hr, sessionDer, algorithm, privateDer, keys);
}

}  // namespace

HRESULT GetSessionKeyandPrivateKeyASN1Obj(const PluginWChar* envelope, KeyBytes* sessionDer, uint32_t* algorithm,
                                          KeyBytes* privateDer) {
    TraceHelper trace("GetSessionKeyandPrivateKeyASN1Obj");
    return ReadEnvelope(trace.Function(), envelope, false, sessionDer, algorithm, privateDer);
}

HRESULT GetSessionKeyandPrivateKeyASN1ObjEx(const PluginWChar* envelope, KeyBytes* sessionDer, uint32_t* algorithm,
                                            KeyBytes* privateDer) {
    TraceHelper trace("GetSessionKeyandPrivateKeyASN1ObjEx");
    return ReadEnvelope(trace.Function(), envelope, true, sessionDer, algorithm, privateDer);
}

HRESULT ParseEncryptCertPrivateKeyData(const PluginWChar* envelope, EnvelopeKeys* keys) {
    TraceHelper trace("ParseEncryptCertPrivateKeyData");
    return ParseKeys(trace.Function(), envelope, false, keys);
}

HRESULT ParseEncryptCertPrivateKeyDataEx(const PluginWChar* envelope, EnvelopeKeys* keys) {
    TraceHelper trace("ParseEncryptCertPrivateKeyDataEx");
    return ParseKeys(trace.Function(), envelope, true, keys);
}
