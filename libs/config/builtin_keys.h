// The library's built-in constants that act as keys, read from this one
// place. Each has a built-in value; configuration replaces it (on Windows a
// REG_BINARY value of the same length under the provider's key HKLM
// "SOFTWARE\HalvoQEV", named as below), and a process may install its own
// value (tests against a virtual token with the project's test keys).
#pragma once

#include <stdint.h>

#include "libs/oslayer/hv_status.h"

enum BuiltinKeyId : uint32_t {
    // SM2 public key (X || Y) of the token maker, which signs each device's
    // key record in the SM2 secure-channel negotiation. "MakerPublicKey".
    kBuiltinMakerPublicKey = 1,
    // Two-key triple-DES key shared with the PIN dialog library for the
    // per-call PIN transfer key. "PinTransferKey".
    kBuiltinPinTransferKey = 2,
    // The card OS's default external-authentication key, the transport key
    // of key installation for key id 0 and kind 0. "CardDefaultAuthKey".
    kBuiltinCardDefaultAuthKey = 3,
    // The bytes whose MD5 is the transport key of key installation for every
    // other key. "TransportKeySource".
    kBuiltinTransportKeySource = 4,
    // The fixed constant enciphered under a device id into the PIN cache key,
    // and the PIN cache cipher's IV. "PinCacheKeyConstant", "PinCacheIv".
    kBuiltinPinCacheKeyConstant = 5,
    kBuiltinPinCacheIv = 6,
    // The two key texts (ASCII, no terminator) of the secure-input library's
    // handshake in the PIN dialogs: "SecureInputKeyA" enciphers the random
    // texts of each call, "SecureInputKeyB" makes the context key.
    kBuiltinSecureInputKeyA = 7,
    kBuiltinSecureInputKeyB = 8,
    // The user PIN a token leaves the factory and personalisation with (8
    // bytes of text); personalisation changes it to the caller's PIN.
    // "FactoryPin".
    kBuiltinFactoryPin = 9,
};

// Length in bytes of the key's value (0 for an unknown id).
uint32_t BuiltinKeySize(uint32_t id);

// The configuration value name of the key, or null for an unknown id.
const char* BuiltinKeyName(uint32_t id);

// The key's current value under the output-buffer rule (out null: size
// query; *outLen below the size: HV_E_BUFFER_TOO_SMALL; *outLen = the size).
// Precedence: the process's own value, then configuration, then the
// built-in value. HV_E_INVALID_PARAMETER for an unknown id or a null outLen.
HvErrorCode BuiltinKeyGet(uint32_t id, uint8_t* out, uint32_t* outLen);

// Installs value (exactly BuiltinKeySize(id) bytes) as this process's value
// of the key; a null value removes it again. HV_E_INVALID_PARAMETER for an
// unknown id or a wrong length. Thread-safe.
HvErrorCode BuiltinKeyOverride(uint32_t id, const uint8_t* value, uint32_t len);
