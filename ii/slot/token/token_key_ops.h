// Key forwarders of the token layer that the container layer stands on:
// the card's public-key export, the envelope import that also marks the
// key files in the key-file bitmap, and the erase of a key pair. Slot
// 1..12 (else 4); callers hold the device lock.
#ifndef II_SLOT_TOKEN_KEY_OPS_H
#define II_SLOT_TOKEN_KEY_OPS_H

#include <stdint.h>

#include "ii/slot/card/card_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    TOKEN_PUBKEY_EXPORT_MAX = 512,
};

// Selects 0x8000 + index and sends 80 37 00 00 02 80 index: the public
// record trimmed (8 + modulus length for RSA, 68 for SM2; empty file
// 0x80616A88). *length is out's capacity on entry and the reply length on
// return (0xE0600005 with the needed length when short; out may be null
// with capacity 0). The current-file state becomes unknown.
uint32_t TokenReadPubKey(uint32_t slot, uint8_t index, uint8_t* out, uint32_t* length);

// The card's envelope import of rec into pri_fid (and pub_fid when not 0)
// with the wrapping private key file wrap_fid (0: the card's temporary
// pair); then the public key file's bit (when given) and the private key
// file's bit are set in the key-file bitmap of the root file and the
// image. Key indexes above 15 give 4 before anything is sent.
uint32_t EnvImportAsymKey(uint32_t slot, uint16_t wrap_fid, uint16_t pub_fid, uint16_t pri_fid,
                          const CosEnvelopeRecord* rec);

// Destroys key pair k on the card (80 39 00 00 04 80 k 90 k: both key
// files zeroed; the user PIN must be verified) and then clears both bits
// of k in the key-file bitmap. When the card refuses, nothing is cleared
// and its code is returned.
uint32_t TokenEraseKeyPair(uint32_t slot, uint8_t k);

#ifdef __cplusplus
}
#endif

#endif
