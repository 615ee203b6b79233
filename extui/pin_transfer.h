// The PIN transfer cipher, both sides. A PIN crosses from the dialog library
// to its caller only enciphered under a per-call two-key triple-DES key
// (the PIN transfer key): x = caller random XOR dialog random (8 bytes
// each), key = the first 16 bytes of 3DES-EDE2-ECB of x || ~x || 08 x 8
// under the fixed transfer key (the built-in key "PinTransferKey"); the PIN
// is PKCS#5-padded and 3DES-EDE2-ECB enciphered under that key.
//
// The dialog library, the II token library, the older-token provider and
// the manager tool all link this one module. Pure code: no window, no log;
// nothing here ever logs a key or a PIN.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kPinTransferRandomBytes = 8,
    kPinTransferKeyBytes = 16,
    kPinTransferMaxPin = 20,        // longest PIN of any kind
    kPinTransferMaxCipher = 24,     // (20 / 8) * 8 + 8
};

// ---- Dialog side ----

// Eight bytes from the operating system's generator, none zero (zeros are
// drawn again). true, or false when the generator failed (out zeroed).
bool MakeRandomNonZeroBytes(uint8_t out[8]);

// Writes a fresh dialog random and derives the transfer key from it and the
// caller's random. 0; 0x12340002 for a null argument; 0x12340001 when the
// generator or the cipher failed (key wiped).
uint32_t CreatePinTransferKey(const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t key[16]);

// PKCS#5 padding and 3DES-EDE2-ECB of len bytes (1..20) under the 16-byte
// key into out (room for 24 bytes). Returns the output length
// (len / 8 * 8 + 8), or 0 for a null argument, len 0 or len above 20. The
// padded plaintext is wiped.
uint32_t TripleDesEncryptPadded(const uint8_t key[16], const uint8_t* data, uint32_t len, uint8_t* out);

// ---- Caller side ----

// The same transfer key as the dialog made. true, or false for a null
// argument or a cipher failure (key wiped).
bool DerivePinTransferKey(const uint8_t callerRandom[8], const uint8_t dialogRandom[8], uint8_t key[16]);

// Deciphers encLen bytes and removes the padding into out (outSize bytes,
// at least 25) with a terminating zero. Returns the PIN length; 0 (and an
// empty out) when encLen is 0, above 24 or not a multiple of 8, the padding
// is bad, or an argument is null.
uint32_t DecipherTransferredPin(const uint8_t key[16], const uint8_t* enc, uint32_t encLen, char* out,
                                uint32_t outSize);
