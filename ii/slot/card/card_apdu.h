// The II token's card command set: builders of the command bytes and the
// senders that run them through SlotTransmitApdu (secure commands through
// the secure channel). Card status words other than 9000 come back as
// 0x80610000 | SW; local codes as in slot_status.h.
#ifndef II_SLOT_CARD_APDU_H
#define II_SLOT_CARD_APDU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    COS_APDU_MAX = 4096 + 16,      // largest command any builder makes
    COS_BLOCK_CLAMP = 2048,        // one reply frame holds at most 2059 data bytes
    COS_KEY_OP_DATA_MAX = 4073,    // data of 80 86 / 80 8A: a 4080-byte padded command, wrapped
    COS_SECURE_CHUNK = 1024,       // long READ / UPDATE BINARY chunk under secure messaging
};

// Data-object read 80 33 00 00 (n + 2) tag n <n zero bytes> into out
// (n + 7 bytes). Returns the command length, 0 when n is above 250 or out
// is null.
uint32_t CosBuildDataObject(uint8_t tag, uint8_t n, uint8_t* out);

// Chunk of a long READ / UPDATE BINARY: the largest of 4096, 2048, 1024,
// 512 and 256 that neither remaining nor limit undercuts, else the smaller
// of the two. limit 0 means 255; limits above COS_BLOCK_CLAMP are clamped.
uint32_t CosChunkSize(uint32_t remaining, uint32_t limit);

// Card hash id of a Windows hash ALG_ID (MD5 4, SHA-1 0, SHA-1+MD5 5,
// SHA-256 1, SHA-384 2, SHA-512 3, SM3 6); 0xFF for any other id.
uint8_t CardHashIdFromAlgId(uint32_t alg_id);

// Data objects. All plain.
uint32_t CosGetCardVersion(uint32_t slot, uint16_t* version);             // BD
uint32_t CosGetVersionNumbers(uint32_t slot, uint32_t* os_build, uint32_t* memory);  // B3 08
uint32_t CosGetMemoryFigure(uint32_t slot, uint16_t* figure);             // B3 04
uint32_t CosGetDeviceInfo(uint32_t slot, uint8_t info[9], uint8_t* flag); // BB: bytes 2-10, flag = bit 1 of byte 10
uint32_t CosGetDeviceId(uint32_t slot, char text[17]);                    // B6: 16 upper-case hex characters
uint32_t CosGetSerial(uint32_t slot, uint8_t serial[10]);                 // D1
uint32_t CosSetCustomData(uint32_t slot, const uint8_t data[24]);         // D2
uint32_t CosSetTimeout(uint32_t slot, uint16_t seconds);                  // D4, then reloaded into the port (D5)
uint32_t CosGetTimeout(uint32_t slot, uint16_t* seconds);                 // D5
// B9 04: user (1) or other (2) PIN: tries left and maximum.
uint32_t CosGetPinRetry(uint32_t slot, uint8_t pin_id, uint8_t* left, uint8_t* maximum);
// B9 05 (secure): 1 when the PIN was changed from its factory value.
uint32_t CosGetPinChangeState(uint32_t slot, uint8_t pin_id, uint8_t* changed);

// Charset and language (all plain). 80 36 03 03 00: the current charset
// (reply byte 0) and language (byte 1); a reply under 2 bytes -> 0x80619FFB.
uint32_t CosGetCharsetLanguage(uint32_t slot, uint8_t* charset, uint8_t* language);
// 80 36 03 01 00 (charsets) and 80 36 03 02 00 (languages): the card's
// list of values, one byte each, returned whole. *len is list's capacity on
// entry and the reply length on return; a longer reply gives 0xE0600005
// with its length and nothing copied (list may be null with *len 0).
uint32_t CosGetCharsetList(uint32_t slot, uint8_t* list, uint32_t* len);
uint32_t CosGetLanguageList(uint32_t slot, uint8_t* list, uint32_t* len);
// 80 36 02 01 01 value and 80 36 02 02 01 value.
uint32_t CosSetCharset(uint32_t slot, uint8_t value);
uint32_t CosSetLanguage(uint32_t slot, uint8_t value);

// GET CHALLENGE of n bytes (4, 8 or 16; else 4) into out. Nothing is sent
// for a token that is not present (7) or a slot without operations (12).
uint32_t CosGetChallenge(uint32_t slot, uint8_t n, uint8_t* out);
// SELECT FILE 00 A4 00 00 02 fid; 7 (nothing sent) when the token is not
// present.
uint32_t CosSelectFile(uint32_t slot, uint16_t fid);

// READ BINARY of len bytes at offset of the current file: short commands
// of at most 255 bytes (long 0: 00 B0) or long commands in chunks of
// CosChunkSize (long 1: 80 B0 with extended Le). A zero length does
// nothing; a chunk that fails ends the transfer with its code; offsets past
// 0xFFFF -> 4.
uint32_t CosReadBinary(uint32_t slot, uint32_t offset, uint32_t len, uint8_t* out, int long_form, uint32_t limit);
uint32_t CosUpdateBinary(uint32_t slot, uint32_t offset, uint32_t len, const uint8_t* data, int long_form,
                         uint32_t limit);
// The same with secure messaging when secure is set (secret data never
// crosses USB in plain): long-form chunks are then at most
// COS_SECURE_CHUNK bytes, which a wrapped reply of either channel carries.
uint32_t CosReadBinaryEx(uint32_t slot, uint32_t offset, uint32_t len, uint8_t* out, int long_form,
                         uint32_t limit, uint32_t secure);
uint32_t CosUpdateBinaryEx(uint32_t slot, uint32_t offset, uint32_t len, const uint8_t* data, int long_form,
                           uint32_t limit, uint32_t secure);

// Sign 80 38 01 hid ext-Lc C0 02 fid C1 len hash (secure). *sig_len is
// the capacity on entry. 4 for an unknown ALG_ID or a hash above 64 bytes.
uint32_t CosSign(uint32_t slot, uint32_t hash_alg_id, uint16_t fid, const uint8_t* hash, uint32_t hash_len,
                 uint8_t* sig, uint32_t* sig_len);
uint32_t CosSignControl(uint32_t slot, uint8_t p2);
uint32_t CosGetSignature(uint32_t slot, uint8_t* sig, uint32_t* sig_len);

// Public-key operation 80 86 fid: short Lc up to 255, extended above (so a
// 256-byte RSA-2048 block can be sent). Private-key operation 80 8A fid
// ext-Lc (secure). Data of 1 to COS_KEY_OP_DATA_MAX bytes (none or a null
// buffer -> 4, more -> 10): the largest whose wrapped command still fits one
// frame on both channels (SM2: 80 33 53 4D 00 hi lo, 8 bytes of head and
// the command padded to 16 must stay within 4109 payload bytes; no RSA key
// needs more than 512). The reply is returned
// whole: *out_len is out's capacity on entry and the reply length on
// return; a longer reply gives 0xE0600005 with its length and nothing
// copied (out may be null with capacity 0 to learn the length).
uint32_t CosPublicKeyOp(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                        uint32_t* out_len);
uint32_t CosPrivateKeyOp(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len);

// Key installation 84 D4 (secure): key of 8 or 16 bytes (else 13) under
// a transport key, MAC bound to a fresh 4-byte challenge.
uint32_t CosWriteKey(uint32_t slot, uint8_t key_id, uint8_t kind, uint8_t b3, uint8_t b5, uint8_t b6, uint8_t b7,
                     const uint8_t* key, uint32_t key_len);

// External authentication 80 82 00 key_id 08 with a 16-byte PIN-derived
// key (else 13) and a fresh 16-byte challenge (secure).
uint32_t CosExternalAuthenticateEx(uint32_t slot, uint8_t key_id, const uint8_t key[16], uint32_t key_len);

// PIN reload 80 24 00 key_id (secure): data (a multiple of 8 bytes, at most
// 232) enciphered and MACed under a session key from key and a fresh
// 8-byte challenge.
uint32_t CosReloadPin(uint32_t slot, uint8_t key_id, const uint8_t key[16], const uint8_t* data, uint32_t len);

// n random non-zero bytes from the operating system's generator (callers
// use them as padding and filler where a zero byte would end the field).
// 0, 4 for a null out, or the generator's error (out then zero-filled).
uint32_t HostRandomBytes(uint8_t* out, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
