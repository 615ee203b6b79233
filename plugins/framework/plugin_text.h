// Text and DER helpers of the plug-ins: base64, hex text of CryptoAPI
// integers, byte-order reversal, DER length octets and TLVs, and the DER
// form of a raw SM2 signature. Pure code, built for every target.
//
// Every buffer handed out is allocated with new[] and freed by the caller
// with delete[]; lengths come back as separate outputs and texts are also
// zero-terminated. On failure the outputs are null (and 0). Sizes derived
// from the input are computed without overflow; one that cannot be
// allocated gives E_OUTOFMEMORY before any byte of the input is read.
#ifndef PLUGINS_FRAMEWORK_PLUGIN_TEXT_H
#define PLUGINS_FRAMEWORK_PLUGIN_TEXT_H

#include <stdint.h>

#include "plugins/framework/plugin_types.h"

enum : uint32_t {
    kBase64NoPadding = 1,    // no "=" after the last group
    kBase64NoLineBreaks = 2, // one line of any length
};

// Base64 (RFC 4648 alphabet) of data[0..length). Without kBase64NoLineBreaks
// every complete line of 76 characters (57 input bytes) is followed by CR LF,
// so an input whose complete 3-byte groups fill their last line exactly
// keeps that CR LF before the 2 or 3 characters of its 1 or 2 leftover
// bytes, or at the very end. *outLength = characters written (terminator
// not counted); length 0 gives "". Null out, outLength, or data with a
// non-zero length: E_POINTER.
HRESULT Base64EncodeEx(char** out, const uint8_t* data, uint32_t length, uint32_t* outLength,
                       uint32_t flags);

// Decodes text[0..length), stopping early at a zero byte. Characters outside
// the alphabet ("=", CR, LF, blanks, anything else) are skipped; every four
// alphabet characters give 3 bytes, a trailing 3 give 2 and 2 give 1 (a
// single one gives nothing). *out is a zero-filled buffer of length bytes,
// *outLength the bytes decoded. length <= 0: E_FAIL; null pointers:
// E_POINTER.
HRESULT Base64DecodeEx(int32_t length, const char* text, uint8_t** out, uint32_t* outLength);

// 2 x length lower-case hex digits of bytes, last byte first, so that a
// CryptoAPI integer (least significant byte first) reads most significant
// first. length 0 gives "". Null text, or bytes with a non-zero length:
// E_POINTER.
HRESULT ConvertBinaryDataToString(PluginWChar** text, uint32_t length, const uint8_t* bytes);

// The reverse: text (zero-terminated) must be hex digits of either case
// only, else E_INVALIDARG (a null text too). *length = digit count / 2 (an
// odd last digit is ignored) and the last digit pair becomes bytes[0].
// *bytes holds *length + 4 bytes, zero beyond the converted ones. Null
// length or bytes: E_POINTER.
HRESULT ConvertStringToBinaryData(uint32_t* length, const PluginWChar* text, uint8_t** bytes);

// Reverses buffer[0..length) in place; a null buffer is left alone.
void SwapByteOrder(uint8_t* buffer, uint32_t length);

// DER length octets of length: 1 to 127 in one byte, above that 0x80 | n
// and n big-endian bytes, n minimal. length 0: E_FAIL (no value here is
// ever empty); null pointers: E_POINTER.
HRESULT CalculateASNValueLength(uint32_t length, uint8_t** out, uint32_t* outLength);

// tag, DER length octets and value[0..length) in a new buffer; *outLength =
// 1 + length octets + length. Only the tags 02, 04, 06, 0C, 13, 16, 1E, 30,
// 31, 80 and A0 are written; any other: E_FAIL. length 0: E_FAIL. Null
// pointers: E_POINTER.
HRESULT ASN1Encode(uint8_t tag, const uint8_t* value, uint32_t length, uint8_t** out,
                   uint32_t* outLength);

// DER SEQUENCE { INTEGER r, INTEGER s } of a raw SM2 signature: r is
// raw[0..32), s is raw[32..64), each big-endian. Each INTEGER is minimal:
// leading zero bytes go while the next byte is below 0x80, one 0x00 goes in
// front of a byte with its top bit set, and zero is 02 01 00. rawLength
// other than 64: PLUGIN_E_INVALID_DATA; null pointers: E_POINTER.
HRESULT SM2EncodeRawSignature(uint32_t* outLength, const uint8_t* raw, uint32_t rawLength,
                              uint8_t** out);

#endif
