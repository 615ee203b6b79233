// Key files and certificate blocks of the token image: the key-file bitmap
// (area B) with the allocation of free key indexes, the key records of the
// key files 0x8000 + k / 0x9000 + k with their cache in the section, and
// the certificate blocks of file 0x5555 with their directory (root offset
// 153) and block cache. Slot 1..12 (else 4); callers hold the device lock.
#ifndef II_SLOT_TOKEN_KEYS_H
#define II_SLOT_TOKEN_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include "ii/slot/token/token_layout.h"
#include "ii/slot/slot_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    TOKEN_SM2_BITS_FLAG = 0x80000000u,
    TOKEN_NO_ENTRY = 0xFFFFFFFFu,   // no free certificate entry, or no room
    TOKEN_NO_KEY_INDEX = 255,       // DeleteCertBlocks: no key pair to erase
};

// RsaKeyRecord, the key record the slot operations pass, is defined in
// slot_api.h.

// The lowest free key index: kind 2 searches 0 .. K/2 - 1, any other kind
// K/2 .. K - 1, in the public half of the bitmap. 24 when none.
uint32_t FindFreeKeyIndex(uint32_t slot, uint32_t kind, uint8_t* index);
// Writes the public record of key into file fid (0x8000 + k) and marks k
// in the public half of the bitmap; the cached record of k is dropped.
uint32_t WriteKeyRecord(uint32_t slot, uint16_t fid, const RsaKeyRecord* key);
// Writes the RSA private record (85 len 00 p q dP dQ qInv) into fid
// (0x9000 + k) under secure messaging and marks k in the private half.
uint32_t WritePrivateKeyRecord(uint32_t slot, uint16_t fid, const RsaKeyRecord* key);
// Reads the public record of fid: 21 when its bit is clear; key indexes
// 0..7 are served from the section's cache after their first read, higher
// ones are read from the card each time. Records are parsed with bounds
// (RSA modulus 128 or 256 bytes, exponent 1..4 bytes, SM2 256 bits); any
// other is malformed (0x80619FFB).
uint32_t ReadKeyRecord(uint32_t slot, uint16_t fid, RsaKeyRecord* out);
// Clears both files' bits, writes the bitmap back, drops the cached record.
uint32_t DeleteKeyPair(uint32_t slot, uint16_t pub_fid, uint16_t pri_fid);
// The size of the token image: root file up to the end of the public area
// plus the secret area.
uint32_t GetFreeMemory(uint32_t slot, uint32_t* bytes);

// The certificate directory (72 bytes) from the image, and written back to
// the card and the image (checked first: 17 when it breaks the limits).
uint32_t ReadCertDirectory(uint32_t slot, TokenCertDirectory* dir);
uint32_t WriteCertDirectory(uint32_t slot, const TokenCertDirectory* dir);
// The first free entry (1-based); none -> 0xFFFFFFFF.
uint32_t FindFreeCertEntry(uint32_t slot, uint8_t* entry);
// Certificate blocks of entry (1..count, else 4). Write: 22 when the entry
// is in use, 0xFFFFFFFF when the free blocks do not cover length. Read:
// length above the entry's -> 0xFFFFFFFF. Delete: an empty entry ->
// 0xFFFFFFFF; with key_index below 255 the card erases the key pair and
// the blocks (80 39) and both bits of the key index are cleared.
uint32_t WriteCertBlocks(uint32_t slot, uint32_t entry, const uint8_t* data, uint32_t length);
uint32_t ReadCertBlocks(uint32_t slot, uint32_t entry, uint8_t* out, uint32_t length);
uint32_t DeleteCertBlocks(uint32_t slot, uint32_t entry, uint32_t key_index);

// Keeps the image's key-file bitmap and key-record cache in step after the
// key-generation forwarder wrote the bitmap on the card (installed as its
// hook by the image fill). A null bitmap (the bitmap step failed) keeps
// the image's bitmap; the cached records of both files are dropped and the
// card's selected file is taken as unknown either way.
void TokenKeyFilesChanged(uint32_t slot, const uint8_t bitmap[4], uint16_t pub_fid, uint16_t pri_fid);

#ifdef __cplusplus
}
#endif

#endif
