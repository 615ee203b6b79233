// Symmetric session-key contexts of the provider: a caller-owned
// SymKeyContext buffers input up to whole blocks, applies PKCS#5 padding,
// carries the IV from call to call, and runs each batch of whole blocks in
// software (DES and triple DES held by the host) or on the card with the
// key in a card key slot. Codes: 0, CardStatusCode values of the card, or
// the CryptoAPI codes below. The key, IV and partial block are secrets:
// never traced; callers wipe the context when done.
#ifndef II_SLOT_SESSION_KEY_H
#define II_SLOT_SESSION_KEY_H

#include <stddef.h>
#include <stdint.h>

#include "ii/slot/slot_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    SYMKEY_FIELD_MAX = 64,      // key, IV and partial-block fields
    SYMKEY_HOST_SLOT = 0xF0,    // card key slot for host keys the card runs
    SYMKEY_MODE_CBC = 1,        // CryptoAPI CRYPT_MODE_CBC
    SYMKEY_MODE_ECB = 2,        // CryptoAPI CRYPT_MODE_ECB
    SYMKEY_ERROR_MORE_DATA = 234,
    SYMKEY_NTE_BAD_DATA = 0x80090005u,
    SYMKEY_NTE_BAD_LEN = 0x80090004u,
    SYMKEY_NTE_BAD_ALGID = 0x80090008u,
    SYMKEY_NTE_NO_MEMORY = 0x8009000Eu,
};

// SymKeyContext (and its SymKeyTransformFn) is defined in slot_api.h.
static_assert(SYMKEY_FIELD_MAX == SLOT_SYMKEY_FIELD_MAX, "session-key fields");

// Card key type of an ALG_ID: 0x6609 -> 0, 0x6601 -> 1, 0x6621 and its
// alias 0x6651 -> 2. 0xFF for any other (0x6603 three-key 3DES and the
// 256-bit 0x6652 among them: key installation takes 8 or 16 bytes only).
uint8_t SymKeyCardType(uint32_t alg_id);

// Zeroes ctx and fills it; the IV starts as block_size zero bytes. With
// card_key_id not 0 the key is loaded into that card key slot at once
// (SymKeyLoadToToken) and its result returned; a key_len of 0 sends nothing
// and the context uses the key already in that slot. The mode is stored
// as given, as SymKeySetMode does: the cipher calls refuse an unknown one
// with 4. ignored is not used. Refused before anything is stored: a null
// ctx or key, a slot above 12 or a card key id outside 0..255 (a card key
// slot is one byte) with 4; with NTE_BAD_LEN a key above the 64-byte
// field, a block size other than 8 and 16 (the block of every cipher a
// context serves: another would chain CBC wrongly), and a key held by the
// host (card_key_id 0) that is empty or, for DES and 3DES, shorter than
// its algorithm's key (the cipher would run under zero bytes nobody gave).
uint32_t SymKeyInit(uint32_t slot, int32_t card_key_id, SymKeyContext* ctx, void* ignored, uint32_t alg_id,
                    uint32_t mode, uint32_t block_size, const uint8_t* key, uint32_t key_len, uint32_t padding);
// Loads the context's key into its card key slot (SYMKEY_HOST_SLOT when the
// host holds it) as a session key: 0 with nothing to do for key length 0,
// NTE_BAD_ALGID for an ALG_ID without card key type (nothing sent).
uint32_t SymKeyLoadToToken(SymKeyContext* ctx);
// The batch cipher: card key -> the card; host DES / 3DES -> software;
// other host keys -> loaded into SYMKEY_HOST_SLOT, then the card.
uint32_t SymKeyTransform(SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* out_len,
                         uint32_t encrypt);
uint32_t SymKeySetMode(SymKeyContext* ctx, uint32_t mode);
// length must equal the block size, else NTE_BAD_LEN.
uint32_t SymKeySetIv(SymKeyContext* ctx, const uint8_t* iv, uint32_t length);
// Enciphers the whole blocks of buffered + in. Output rule: null out gives
// the length and 0, a shorter one the length and 234, before anything is
// written. In CBC the last cipher block becomes the IV.
uint32_t SymKeyEncryptUpdate(SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* out_len);
// One padded block (a whole block of value block size when nothing is
// buffered); without padding, bytes still buffered give NTE_BAD_LEN.
uint32_t SymKeyEncryptFinal(SymKeyContext* ctx, uint8_t* out, uint32_t* out_len);
// Deciphers the whole blocks of buffered + in; out may equal in.
uint32_t SymKeyDecryptUpdate(SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* out_len);
// Strips the padding of the deciphered data handed back (null data: the
// length is the block size, 0; less than a block: 234 and the block size).
// The padding is checked whole, where a last byte alone would do: p must
// be 1..block size with all p pad bytes equal to p, else NTE_BAD_DATA, and
// cipher bytes still buffered (the cipher text was not whole blocks) give
// NTE_BAD_LEN; data deciphered under a wrong key, or cut short, is thus
// refused instead of being returned, shortened, as a success. Without
// padding: NTE_BAD_LEN for buffered bytes, else length 0.
uint32_t SymKeyDecryptFinal(SymKeyContext* ctx, uint8_t* data, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
