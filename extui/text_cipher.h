// The secure-input handshake's text helpers: base64 (RFC 4648), the AES text
// of a text under a key text, the random texts of each call, the decoding
// of the library's enciphered reply, and UTF-16 to UTF-8. Pure code; every
// work buffer that may hold a PIN is wiped.
#pragma once

#include <stdint.h>

// Standard alphabet, "=" padding, no line breaks. Writes the text and a
// terminator; returns its length, or 0 when out (outSize characters) is too
// small or an argument is null (len 0 gives "" and 0).
uint32_t Base64Encode(const uint8_t* in, uint32_t len, char* out, uint32_t outSize);

// Decodes len characters (a multiple of 4, "=" only at the end). Returns the
// byte count, or -1 for a bad character or length, or too little room.
int32_t Base64Decode(const char* in, uint32_t len, uint8_t* out, uint32_t outSize);

// UTF-16 (up to its terminator or maxUnits) to UTF-8 with a terminator. An
// unpaired surrogate becomes U+FFFD. Returns the byte length, or -1 when out
// is too small.
int32_t Utf16ToUtf8(const char16_t* in, uint32_t maxUnits, char* out, uint32_t outSize);

// base64 of AES-256-ECB of the text's bytes (zero-padded to a multiple of
// 16; nothing added when it is one) under the key text zero-padded to 32
// bytes (keyLen at most 32). Returns the base64 length (terminator written),
// or 0 on a null argument, keyLen above 32, a text above 1024 bytes or too
// little room.
uint32_t AesText(const char* text, const uint8_t* keyText, uint32_t keyLen, char* out, uint32_t outSize);

enum : uint32_t {
    kRandomTextMax = 255,        // characters, terminator not counted
    kSecureReplyMaxChars = 1024, // the reply buffer, terminator included
};

// A random text of 128 to 255 characters over
// "0123456789!@abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" from the
// operating system's generator; out holds kRandomTextMax + 1. false when the
// generator failed.
bool MakeRandomText(char out[kRandomTextMax + 1]);

// Decodes the secure-input library's reply: base64 text of at most 1024
// characters with its terminator inside them, decoding to a non-zero whole
// number of 8-byte blocks, 3DES-EDE2-ECB deciphered under the 16 key bytes;
// the plaintext up to its first zero is the UTF-8 PIN. Writes it with a
// terminator into out (outSize bytes). Returns its length, or -1 when the
// reply breaks any bound or out is too small (out is then empty).
int32_t DecodeSecureReply(const char16_t* reply, const uint8_t key[16], char* out, uint32_t outSize);
