// Plain signing on the card with a container's private key: the sign
// command with the card hash id as given (bit 0x80 asks for no DigestInfo)
// and the slot operation that finds the key file from the container.
#ifndef II_SLOT_SLOT_SIGN_H
#define II_SLOT_SLOT_SIGN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    CARD_HASH_NO_OID = 0x80,   // sign the value as given, without DigestInfo
    CARD_HASH_ID_MAX = 6,      // 0 SHA-1 .. 6 SM3
};

// Sign 80 38 01 hid ext-Lc C0 02 fid C1 len hash (secure) with the card
// hash id hid (0..6, optionally | 0x80; else 4). hash of 1 to 64 bytes
// (else 4); the card checks that its length fits the hid. *sig_len is
// sig's capacity on entry and the signature length on return
// (0xE0600005 with the needed length when short).
uint32_t CosSignHashId(uint32_t slot, uint8_t hid, uint16_t fid, const uint8_t* hash, uint32_t hash_len,
                       uint8_t* sig, uint32_t* sig_len);

// Signs hash with the private key of container's pair: key_spec 2 the
// signature pair, any other the exchange pair; a pair without key index
// gives 21. flag is carried (0 from the container layer). Output rule: a
// null sig asks for the length (the card still signs: the length is its
// answer's), a short one gets 0xE0600005 and the length. Slot above 12,
// null hash or sig_len, a length of 0 or below, or an unknown hid give 4.
uint32_t SlotSignHash(uint32_t slot, uint8_t container, int32_t key_spec, uint8_t hid, const uint8_t* hash,
                      int32_t length, uint32_t flag, uint8_t* sig, uint32_t* sig_len);
// SlotSignHash once the container record is read: key_index is the pair's
// key index from the record (key index + 1; 0 gives 21), for a caller that
// holds the record under the same device lock.
uint32_t SlotSignHashKey(uint32_t slot, uint8_t key_index, uint8_t hid, const uint8_t* hash, int32_t length,
                         uint8_t* sig, uint32_t* sig_len);

#ifdef __cplusplus
}
#endif

#endif
