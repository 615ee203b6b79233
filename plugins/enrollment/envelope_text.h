// The certification authority's texts that come back to the enrolment
// plug-in: the base64 certificate text (commas anywhere in it) and the
// envelope that carries an encryption certificate's private key,
// enciphered for the plug-in's temporary key. Pure code, built for every
// target (natively for sanitizers and fuzzing).
//
// The envelope, positions in UTF-16 units:
//   0   16  device type, decimal (0, 1 or 2)
//   16  16  encrypt type, decimal (1 or 2)
//   32  16  session key type, decimal (306: 3DES; the second reader also
//           takes 0, no session key)
//   48  16  length m of field A, decimal
//   64  m   field A: base64 of the wrapped session key, ending in ","
//   64+m 16 length k of field B
//   80+m k  field B: base64 of the wrapped private key, ending in ","
// Each decimal field is read from its own 16 units as wcstol reads base 10
// (blanks, a sign, digits up to the first non-digit; no digits read 0).
// Every "," inside a field is removed before decoding; each field decodes
// to DER whose outer element has exactly two children, the second one's
// value being the key bytes. Anything after field B is ignored.
#ifndef PLUGINS_ENROLLMENT_ENVELOPE_TEXT_H
#define PLUGINS_ENROLLMENT_ENVELOPE_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_types.h"

typedef std::basic_string<PluginWChar> PluginWString;

enum : uint32_t {
    kEnvelopeHeaderChars = 48,
    kEnvelopeNumberChars = 16,
    kEnvelopeSessionKey3Des = 306,  // the envelope's number for 3DES
    kCalg3Des = 0x6603,             // CALG_3DES
};

// The envelope's failures (HRESULTs of the plug-in's string table).
constexpr HRESULT kEnvelopeFormatError = static_cast<HRESULT>(PluginError(kMsgImportEncryptCertFailed));  // 0xA0071403
constexpr HRESULT kEnvelopeDeviceType = static_cast<HRESULT>(PluginError(kMsgInvalidKeyDeviceType));       // 0xA0071404
constexpr HRESULT kEnvelopeEncryptType = static_cast<HRESULT>(PluginError(kMsgInvalidEncryptType));        // 0xA0071405
constexpr HRESULT kEnvelopeSessionKeyType = static_cast<HRESULT>(PluginError(kMsgInvalidSessionKeyType));  // 0xA0071406

// Overwrites n bytes so that the compiler cannot drop the writes.
void WipeBytes(void* data, size_t n);

// Bytes that may be key material: wiped before they are freed, never
// copied (move only), never reallocated after Assign.
class KeyBytes {
public:
    KeyBytes() = default;
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    KeyBytes(KeyBytes&& other) noexcept;
    KeyBytes& operator=(KeyBytes&& other) noexcept;
    ~KeyBytes() { Clear(); }

    // n zero bytes (the old content wiped first); false without memory.
    bool Resize(size_t n);
    // A copy of data[0..n); false without memory.
    bool Assign(const uint8_t* data, size_t n);
    void Clear();  // wipes and frees

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// What the readers give: the enciphered session key (empty when the
// envelope has none), its algorithm (kCalg3Des or 0) and the enciphered
// private key.
struct EnvelopeKeys {
    KeyBytes sessionKey;
    uint32_t sessionKeyAlgorithm = 0;
    KeyBytes privateKey;
};

// Removes every "," of *text in place.
void EraseCommaInWstr(PluginWString* text);

// base64 text[0..length) to bytes (characters outside the alphabet are
// skipped, as the framework's decoder does). An empty text: E_FAIL.
HRESULT DecodeBase64Key(const PluginWChar* text, size_t length, KeyBytes* out);

// The certificate text (commas anywhere) to its DER. Null or empty: E_FAIL
// from the decoder.
HRESULT ParseEncryptCertPublicKeyCert(const PluginWChar* certText, std::vector<uint8_t>* der);

// The total length (header and contents) that the outer element of
// der[0..length) announces: the length octet at der[1] in its short form,
// or in a long form of one to four octets (81 to 84), all present. 0 when
// there is no such header: fewer than two bytes, the indefinite form (80),
// a long form above four octets, or length octets cut short. The tag is
// not looked at, and the length may run past the bytes given: the caller
// compares it with what it holds.
uint64_t CertificateOuterLength(const uint8_t* der, size_t length);

// One length-prefixed field of text[0..length) from *position: the field's
// text with its commas removed (empty for a length of 0), and *position
// past it. Fewer than 16 units left, a negative length, a length past the
// end of the text, or a field whose last unit is not ",":
// kEnvelopeFormatError, *position and *field unchanged.
HRESULT GetBase64KeyFromEncryptedData(const PluginWChar* text, size_t length, size_t* position,
                                      PluginWString* field);

// The value bytes of the second child of the DER in der[0..length): it
// must decode and its outer element must have exactly two children, else
// kEnvelopeFormatError.
HRESULT GetSessionKeyorPrivateKeyFromASN1Obj(const uint8_t* der, size_t length, KeyBytes* value);

// Reader 1: header checks (device type, encrypt type, session key type
// 306 only), fields A and B read and base64-decoded: the two DER values
// and the algorithm. The first failing check decides; an envelope shorter
// than its 48-unit header is kEnvelopeFormatError before anything is read.
HRESULT GetSessionKeyandPrivateKeyASN1Obj(const PluginWChar* envelope, KeyBytes* sessionDer, uint32_t* algorithm,
                                          KeyBytes* privateDer);
// Reader 2: as reader 1, but a session key type of 0 is taken too; field
// A is then read (length and final "," checked) but not decoded, and
// *sessionDer stays empty.
HRESULT GetSessionKeyandPrivateKeyASN1ObjEx(const PluginWChar* envelope, KeyBytes* sessionDer, uint32_t* algorithm,
                                            KeyBytes* privateDer);

// The readers with the second children taken out: the enciphered keys.
// On failure *keys holds nothing.
HRESULT ParseEncryptCertPrivateKeyData(const PluginWChar* envelope, EnvelopeKeys* keys);
HRESULT ParseEncryptCertPrivateKeyDataEx(const PluginWChar* envelope, EnvelopeKeys* keys);

#endif
