// Symmetric keys on the II token's card: loading a session key into a card
// key slot and the card's symmetric cipher 80 F8. The session-key contexts
// speak CryptoAPI cipher modes (1 CBC, 2 ECB); the card speaks its own
// (0 ECB, 2 chained with the IV in front of the data): CardCipherMode is
// the one place that maps one onto the other.
#ifndef II_SLOT_CARD_SYM_H
#define II_SLOT_CARD_SYM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    COS_CIPHER_ECB = 0,        // card mode: each block alone
    COS_CIPHER_CHAINED = 2,    // card mode: chained, the IV precedes the data
    COS_CIPHER_IV_FLAG = 0x40, // P1 bit of a command that carries an IV
    COS_CIPHER_DECRYPT = 1,    // direction: P1 bit 0
    COS_CIPHER_CHUNK = 1024,   // data bytes per command
    COS_CIPHER_IV_MAX = 64,
    COS_CONTEXT_MODE_CBC = 1,  // CryptoAPI CRYPT_MODE_CBC
    COS_CONTEXT_MODE_ECB = 2,  // CryptoAPI CRYPT_MODE_ECB
    COS_SESSION_KEY_SLOT = 0xF0,
    COS_SESSION_KEY_KIND = 14,
};

// Card mode of a session-key context's cipher mode: CBC (1) -> 2, ECB (2)
// -> 0 into *card_mode. Returns 0, or 4 for any other mode or a null
// card_mode (*card_mode untouched).
uint32_t CardCipherMode(uint32_t context_mode, uint8_t* card_mode);

// One symmetric cipher command 80 F8 P1 key_id Lc [IV] data into out (cap
// bytes): P1 = card_mode | decrypt, with COS_CIPHER_IV_FLAG and the IV in
// front of the data for COS_CIPHER_CHAINED. Lc one byte up to 255, else
// extended. Returns the command length; 0 for a card mode other than 0 and
// 2, decrypt other than 0 and 1, a chained mode without IV (or an IV above
// COS_CIPHER_IV_MAX), no data, more than COS_CIPHER_CHUNK data bytes, or cap
// too small.
uint32_t CosBuildSymCipher(uint8_t key_id, uint8_t card_mode, uint32_t decrypt, const uint8_t* iv, uint32_t iv_len,
                           const uint8_t* data, uint32_t len, uint8_t* out, uint32_t cap);

// Runs len bytes of data through the card key in key slot key_id (plain
// command, as the card takes it) in card mode card_mode (0 or 2, else 4),
// direction decrypt (0 encipher, 1 decipher, else 4). A chained mode needs
// the IV (iv_len 1 to COS_CIPHER_IV_MAX, else 4). Data above
// COS_CIPHER_CHUNK bytes goes in several commands; in the chained mode each
// next command carries the last cipher block of the previous one as its IV,
// so the result is that of one pass. out may equal data. Output rule: a
// null out gives *out_len = len and 0; a capacity below len gives
// 0xE0600005 with len; else *out_len = len. Returns 0, 4, 0xE0600005,
// 0x80619FFB for a reply of another length than its data, or the card's
// code.
uint32_t CosSymCipher(uint32_t slot, uint8_t key_id, uint8_t card_mode, const uint8_t* iv, uint32_t iv_len,
                      const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len, uint32_t decrypt);

// Loads a session key into card key slot key_slot (0 means the host's
// session slot COS_SESSION_KEY_SLOT) as key kind COS_SESSION_KEY_KIND with
// the card key type key_type (0 two-key 3DES, 1 DES, 2 and 3 others): the
// key installation of CosWriteKey, under secure messaging. key_len 8 or 16,
// else 13. Returns CosWriteKey's codes.
uint32_t CosLoadSessionKey(uint32_t slot, uint8_t key_type, uint8_t key_slot, const uint8_t* key, uint32_t key_len);

#ifdef __cplusplus
}
#endif

#endif
