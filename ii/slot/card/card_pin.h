// The card side of PIN verification on tokens of card version 0x0200 and
// later: the PIN key and the SM4 challenge-response. (Older tokens verify
// with CosExternalAuthenticateEx.) The PIN dialogs and the PIN cache of the
// slot layer build on these.
#ifndef II_SLOT_CARD_PIN_H
#define II_SLOT_CARD_PIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// key = SM4-ECB of d[16..32) under d[0..16), d = SM3(PIN || device id),
// the device id being its 16-character hex text read as 8 bytes.
// Returns 0, 4 for null arguments or a device id that is not 16 hex
// characters. The caller wipes key.
uint32_t PinKeyDerive(const uint8_t* pin, uint32_t pin_len, const char* device_id, uint8_t key[16]);

// Verifies PIN pin_kind (1 user) with its PIN key: a fresh 16-byte
// challenge R1 || R2, K = SM4(R2 || ~R2) under the key, cryptogram =
// SM4(R1 || 0^8) under K, sent as 80 82 00 kind 10 with secure messaging.
// Returns 0, 0x806163Cx (wrong PIN, x tries left), 0x80616983 (blocked),
// or another code of the exchange.
uint32_t CardPinVerify(uint32_t slot, uint8_t pin_kind, const uint8_t key[16]);

// Changes PIN pin_kind from the old PIN key to the new one: an 8-byte
// challenge R, S = SM4(R || ~R) under the old key, E = SM4(new key) under
// S, MAC = first 4 bytes of Sm4Mac(E) under S with IV R || 0^8, sent as
// 80 24 00 kind 14 E MAC with secure messaging. Returns as CardPinVerify.
uint32_t CardPinChange(uint32_t slot, uint8_t pin_kind, const uint8_t old_key[16], const uint8_t new_key[16]);

#ifdef __cplusplus
}
#endif

#endif
