// Asymmetric key commands of the II token's card: key pair generation,
// envelope key import, SM2 signing and SM2 verification. Builders make the
// command bytes; senders run them through SlotTransmitApdu. Card status
// words other than 9000 come back as 0x80610000 | SW; local codes as in
// slot_status.h. Key file ids: public key of index n in 0x8000 + n, private
// key in 0x9000 + n.
#ifndef II_SLOT_CARD_KEYS_H
#define II_SLOT_CARD_KEYS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    COS_SM2_BITS = 256,          // key size that asks for an SM2 pair
    COS_SM2_POINT_BYTES = 64,    // X || Y
    COS_SM2_SIGNATURE_BYTES = 64,  // r || s
    COS_RSA_MAX_BITS = 2048,
    COS_GEN_KEY_COMMAND_MAX = 9,
    CARD_HASH_NO_OID = 0x80,   // sign the value as given, without DigestInfo
    CARD_HASH_ID_MAX = 6,      // 0 SHA-1 .. 6 SM3
};

// Public half of a key pair made by the card. RSA: key holds the modulus
// (key_len = bits / 8 bytes) and exponent the public exponent without its
// leading zero bytes (exponent_len 1 to 4). SM2: sm2 = 1, bits = 256, key
// holds X || Y (key_len 64), no exponent. Unused bytes are zero.
typedef struct CosPublicKey {
    uint32_t bits;
    uint32_t sm2;
    uint32_t key_len;
    uint8_t key[256];
    uint32_t exponent_len;
    uint8_t exponent[4];
} CosPublicKey;
static_assert(sizeof(CosPublicKey) == 276, "CosPublicKey layout");
static_assert(offsetof(CosPublicKey, key) == 12, "CosPublicKey layout");
static_assert(offsetof(CosPublicKey, exponent_len) == 268, "CosPublicKey layout");

// Size code of key generation: 0x01 for 256 bits (SM2), else
// (bits - 512) / 32 for RSA of 1024 bits or more in steps of 32 (0x10 for
// 1024, 0x30 for 2048); 0 for any size that has no code.
uint8_t CosKeySizeCode(uint32_t bits);

// Generate key pair 80 46: with both file ids non-zero 80 46 01 P2 04 pub
// pri, else (pair kept by the card for one envelope import) 80 46 03 P2 00.
// Writes at most COS_GEN_KEY_COMMAND_MAX bytes to out and returns the
// command length; 0 for a size without code or a null out.
uint32_t CosBuildGenKeyPair(uint32_t bits, uint16_t pub_fid, uint16_t pri_fid, uint8_t* out);

// Parses the reply of key generation for a pair of bits into *key. SM2: X
// from reply byte 4, Y from byte 36 (68 bytes needed). RSA: modulus length
// from bytes 1-2 (it must be bits / 8), modulus from byte 4, then the
// exponent in 4 bytes. Returns 0, 4 for null arguments or bits without a
// size code or above COS_RSA_MAX_BITS, 0x80619FFB for a reply too short
// for what it states, a modulus length other than the one asked for, or a
// zero exponent (*key then zeroed).
uint32_t CosParseGenKeyReply(uint32_t bits, const uint8_t* reply, uint32_t len, CosPublicKey* key);

// Generates a key pair of bits (256 SM2, else RSA up to 2048) on the card
// (secure) and returns its public half in *key (may be null). File ids as
// in CosBuildGenKeyPair. Returns 0, 4 for a size without code or above
// COS_RSA_MAX_BITS, 0x80619FFB for a malformed reply, or the card's code.
uint32_t CosGenKeyPair(uint32_t slot, uint32_t bits, uint16_t pub_fid, uint16_t pri_fid, CosPublicKey* key);

// What the caller hands over for an envelope key import. The parts are
// wrapped already (nothing here is plaintext key material), but they are
// still never traced.
//  flags: its low byte is sent as is and says whether the wrapped key
//         (the first part) is present: 0 = absent.
//  key_type: its low byte is sent as is: the kind of the imported key
//         (the card takes 0 RSA-1024, 1 RSA-2048, 128 SM2).
//  wrapped_key: the symmetric key wrapped for the card's private key.
//  wrapped_private: the private key enciphered under that symmetric key.
typedef struct CosEnvelopeRecord {
    uint32_t flags;
    uint32_t key_type;
    const uint8_t* wrapped_key;
    uint32_t wrapped_key_len;
    const uint8_t* wrapped_private;
    uint32_t wrapped_private_len;
} CosEnvelopeRecord;

// Envelope key import 80 FA 00 02 ext-Lc 01 00 00 00 k b f1 f2 f3
// [C0 len part1] C1 len part2, lengths and ids big-endian u16: f1 the
// wrapping private key file (0: the pair kept by the last generation with
// file ids 0), f2 the public key file to fill (0: none), f3 the private key
// file to fill. Writes into out (cap bytes) and sets *cmd_len. Returns 0,
// 4 for null arguments, a missing part, a part above 0xFFFF bytes or a
// command above the largest plain command, 0xE0600005 when cap is too
// small (*cmd_len the needed length).
uint32_t CosBuildEnvelopeImport(const CosEnvelopeRecord* rec, uint16_t f1, uint16_t f2, uint16_t f3, uint8_t* out,
                                uint32_t cap, uint32_t* cmd_len);

// Sends the envelope key import (plain, as the card takes it). Returns 0,
// the builder's codes, or the card's code.
uint32_t CosEnvelopeImport(uint32_t slot, uint16_t f1, uint16_t f2, uint16_t f3, const CosEnvelopeRecord* rec);

// SM2 signing 80 3A 03 00 Lc data fid (the private key file last). data
// of 1 to 253 bytes (the card signs a 32-byte digest). Returns the command
// length (data length + 7), 0 for bad arguments.
uint32_t CosBuildSm2Sign(uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t cap);

// Signs data with the SM2 private key in fid (secure). Output rule: a null
// sig gives *sig_len = 64 and 0; a capacity below 64 gives 0xE0600005 with
// 64; else the signature r || s and *sig_len = its length. Returns 0, 4,
// 0xE0600005, 0x80619FFB for a reply that is not 64 bytes, or the card's
// code.
uint32_t CosSm2Sign(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* sig, uint32_t* sig_len);

// SM2 verification 80 30 03 00 Lc data sig fid (the public key file
// last). data and sig together at most 253 bytes, each at least 1.
// Returns the command length, 0 for bad arguments.
uint32_t CosBuildSm2Verify(uint16_t fid, const uint8_t* data, uint32_t len, const uint8_t* sig, uint32_t sig_len,
                           uint8_t* out, uint32_t cap);

// Verifies sig over data with the SM2 public key in fid (plain: all of it
// is public). Returns 0 for a valid signature, the card's code otherwise
// (0x80616A80 for a signature that does not verify), 4 for bad arguments.
uint32_t CosSm2Verify(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, const uint8_t* sig,
                      uint32_t sig_len);

// Sign 80 38 01 hid ext-Lc C0 02 fid C1 len hash (secure) with the card
// hash id hid (0..6, optionally | 0x80 for no DigestInfo; else 4). hash of
// 1 to 64 bytes (else 4); the card checks that its length fits the hid.
// *sig_len is sig's capacity on entry and the signature length on return
// (0xE0600005 with the needed length when short).
uint32_t CosSignHashId(uint32_t slot, uint8_t hid, uint16_t fid, const uint8_t* hash, uint32_t hash_len,
                       uint8_t* sig, uint32_t* sig_len);

#ifdef __cplusplus
}
#endif

#endif
