// The pure parts of the enrolment plug-in's requests, built for every
// target (natively too, for sanitizers and fuzzing): the subject DN text of
// the page read into (OID, value) pairs, the base64 request text broken
// into lines of 64, and the provider's SM2 public-key blob turned into the
// forms a request carries.
#ifndef PLUGINS_ENROLLMENT_REQUEST_TEXT_H
#define PLUGINS_ENROLLMENT_REQUEST_TEXT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "plugins/framework/plugin_types.h"

#ifndef NTE_BAD_DATA
#define NTE_BAD_DATA ((HRESULT)0x80090005u)
#endif

typedef std::basic_string<PluginWChar> PluginWString;

// The provider's SM2 PUBLICKEYBLOB: 8-byte header (type 6, version 2,
// algorithm 0xBE00 or 0x3E00), a u32, then the X and Y fields of 64 bytes,
// each coordinate little-endian in its first 32 bytes.
constexpr uint32_t kSm2PublicBlobLength = 140;
constexpr uint32_t kSm2BlobXOffset = 12;
constexpr uint32_t kSm2BlobYOffset = 76;
// The authority's form of an SM2 public key (Sm2CaPublicKey): u32 0xB400,
// u32 256, then the two fields with each coordinate big-endian.
constexpr uint32_t kSm2CaPublicKeyLength = 136;
// The uncompressed point 04 X Y of an SM2 request key.
constexpr uint32_t kSm2PointLength = 65;
// The raw SM2 signature r || s the provider gives.
constexpr uint32_t kSm2RawSignatureLength = 64;

// One (OID text, value) pair of a DN, in DN order.
struct SubjectPart {
    std::string oid;        // from the keyword table
    PluginWString value;    // exactly as written, spaces kept
};

// Splits at "," then "=" (no quoting or escaping): a part without exactly
// one "=" (an empty part, a trailing ",", a value holding "=") is
// NTE_BAD_DATA; spaces go from the keyword only, and a keyword outside
// the table is NTE_BAD_DATA as well. Values may be empty here (the
// encoder refuses them). Null text or parts: E_INVALIDARG.
HRESULT ParseSubject(const PluginWChar* subjectDN, std::vector<SubjectPart>* parts);
// The OID text of a keyword (spaces already removed; ASCII letters in any
// case); "" when the table has none.
const char* GetObjectID(const PluginWString& keyword);
// The parts of text between separators, empty ones included.
std::vector<PluginWString> SplidWstr(const PluginWString& text, PluginWChar separator);
// text without every occurrence of character.
PluginWString ReplaceWchar(const PluginWString& text, PluginWChar character);

// Drops every CR and LF and breaks the text into lines of 64 joined by
// CR LF, with none at the end; a new zero-terminated buffer (new[]).
HRESULT TransformBase64EncodedDatatoHoldCRLFPer64Chars(const char* text, uint32_t length, char** out,
                                                       uint32_t* outLength);

// True for a 140-byte SM2 PUBLICKEYBLOB with its header.
bool IsSm2PublicBlob(const uint8_t* blob, uint32_t length);
// The 65-byte point 04 X Y of a 140-byte SM2 blob; NTE_BAD_DATA for any
// other blob.
HRESULT Sm2BlobToPoint(const uint8_t* blob, uint32_t length, uint8_t point[kSm2PointLength]);
// Sm2CaPublicKey of a 140-byte SM2 blob into out (136 bytes, which may be
// the blob's own buffer); NTE_BAD_DATA for any other blob.
HRESULT Sm2BlobToCaPublicKey(const uint8_t* blob, uint32_t length, uint8_t out[kSm2CaPublicKeyLength]);

// Whether every character of text is one of PrintableString's.
bool IsPrintableStringText(const std::string& text);

#endif
