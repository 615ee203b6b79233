// The block engine of the older tokens' provider: what CPEncrypt and
// CPDecrypt do with a session key of a block cipher. A stream of calls
// keeps the bytes that do not yet fill a block (the tail) and the chaining
// value between calls; a final encryption adds PKCS#5 padding, a final
// decryption removes it. The cipher itself is a block function: software
// DES and triple DES (ProvSoftDesBlock) or the token's ciphers.
// Only those exist: RC2 and RC4 keys and the OFB and CFB modes are refused
// before anything is produced. Decryption takes whole blocks only, so its
// output never exceeds its input (the caller's buffer is the input's);
// encryption checks its output against the caller's buffer size.
// Pure code.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kProvCipherBlockMax = 64,  // longest block, key and chaining value
};

struct ProvCipherContext;

// Runs the cipher over length bytes of data in place (length a multiple of
// the block size, at least one block) from the chaining value ctx.iv: ECB
// when ctx.mode is kProvModeEcb, else CBC. encrypt true enciphers. Returns
// 0, or non-zero when the cipher fails. It never changes ctx; the engine
// moves the chaining value on. user is the context's.
typedef uint32_t (*ProvBlockFunction)(void* user, const ProvCipherContext& ctx, uint8_t* data, uint32_t length,
                                      bool encrypt);

// A data-cipher context. It holds key material: ProvCipherEnd wipes it.
struct ProvCipherContext {
    bool open;  // false after a final call or a failure: start again
    uint32_t algId;
    uint32_t mode;
    uint8_t key[kProvCipherBlockMax];
    uint32_t keyBytes;
    uint32_t blockBytes;
    uint8_t iv[kProvCipherBlockMax];  // blockBytes bytes of chaining value
    uint8_t tail[kProvCipherBlockMax];
    uint32_t tailBytes;
    ProvBlockFunction run;
    void* user;
};

// Whether the engine has a cipher for a key of algId in mode: DES, triple
// DES (two and three keys) and the token ciphers 0x6621, 0x6651 and 0x6652,
// in ECB or CBC (any mode but OFB and CFB runs as CBC). kProvOk, else
// kProvNteBadAlgid (RC2, RC4, OFB, CFB and every other id).
uint32_t ProvCipherCheck(uint32_t algId, uint32_t mode);

// Starts a context for a key: ProvCipherCheck, then key material (keyBytes
// up to kProvCipherBlockMax), the block size (1 to kProvCipherBlockMax) and
// the key's IV, copied as the chaining value when its length is the block
// size and the mode is not ECB (else the chaining value is zero).
// kProvOk with ctx open; ProvCipherCheck's code; kProvNteFail for lengths
// out of range; kProvErrorInvalidParameter for null pointers. A failed
// start leaves ctx closed.
uint32_t ProvCipherStart(ProvCipherContext* ctx, uint32_t algId, uint32_t mode, const uint8_t* key,
                         uint32_t keyBytes, uint32_t blockBytes, const uint8_t* iv, uint32_t ivBytes,
                         ProvBlockFunction run, void* user);

// Wipes the context and leaves it closed.
void ProvCipherEnd(ProvCipherContext* ctx);

// Bytes an encryption of length input bytes produces with tailBytes waiting:
// every whole block of tail and input, and one block of padding when final
// (0xFFFFFFFF when that is 4 GiB or more).
uint32_t ProvEncryptOutputBytes(uint32_t blockBytes, uint32_t tailBytes, uint32_t length, bool final);

// Enciphers *dataLen bytes of data in place; the output (the whole blocks
// of tail and input, then on a final call the padded last block) replaces
// them and *dataLen becomes its length. The input bytes that do not fill a
// block wait in the tail. Output beyond bufLen: kProvErrorMoreData with
// *dataLen = the bytes needed, nothing changed. A failing block function:
// kProvNteFail, the context ended. A final call ends the context.
// kProvErrorInvalidParameter for a closed context or null pointers (data
// may be null only for length 0).
uint32_t ProvCipherEncrypt(ProvCipherContext* ctx, bool final, uint8_t* data, uint32_t* dataLen,
                           uint32_t bufLen);

// Deciphers *dataLen bytes in place: a length that is not a multiple of
// the block size is kProvNteBadData (nothing changed). A final call
// removes the padding of the last produced block: its last byte P (0 to
// the block size) shortens the output by P; a larger P is kProvNteFail; no
// block produced at all is kProvNteBadData. A final call, and a failing
// block function (kProvNteFail), end the context.
uint32_t ProvCipherDecrypt(ProvCipherContext* ctx, bool final, uint8_t* data, uint32_t* dataLen);

// The block function of DES, two-key and three-key triple DES over
// SoftDesCrypt (key material as SoftDesCrypt reads it; user unused).
uint32_t ProvSoftDesBlock(void* user, const ProvCipherContext& ctx, uint8_t* data, uint32_t length, bool encrypt);
