// Fixed-shape cipher helpers of the token access library: single DES over
// bit arrays' interface, the two-key triple-DES ECB pair with PKCS#5 padding
// of the PIN transfer, one-shot MD5 and SHA-1, a cipher selector by CryptoAPI
// ALG_ID, the DES MACs of card commands, and SM4 with its CBC-MAC.
// Every helper keeps its state in the call (or in a context the caller
// owns) and may run on several threads at once.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t {
    kCalgDes = 0x6601,
    kCalgDes3Two = 0x6609,  // CALG_3DES_112
    kCalgDes3 = 0x6603,
    kCalgSm4 = 1024,        // the provider's own id, equal to CipherAlgId 1024
    kCryptModeCbc = 1,
    kCryptModeEcb = 2,
    kSymCipherRefused = 0xFFFFFFFFu,
};

// ---- Single DES (FIPS 46-3) in ECB ----

// DES-ECB of len bytes under the key: keyLen bytes of key, filled with zero
// bytes up to 8 (a longer key uses its first 8); a trailing partial block is
// filled with zero bytes. out holds the length rounded up to a multiple of 8.
// Returns that length; 0 for len 0, null arguments or no memory.
uint32_t BitDesEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len, uint8_t* out);
uint32_t BitDesDecrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len, uint8_t* out);

// The 16 round keys of the 8-byte key as 48-entry bit arrays (one bit, 0 or
// 1, per byte; most significant first): PC-1, the rotations, PC-2.
void BitDesRoundKeys(const uint8_t key[8], uint8_t roundKeys[16][48]);

// Unpacks count bytes into 8 x count bit entries, most significant first,
// and packs them back (count bytes from 8 x count entries).
void BitDesBytesToBits(const uint8_t* bytes, uint32_t count, uint8_t* bits);
void BitDesBitsToBytes(const uint8_t* bits, uint32_t count, uint8_t* bytes);

// ---- Two-key triple DES (K1 = key bytes 0-7, K2 = 8-15), ECB ----

// Pads len bytes with n bytes of value n (n = 8 - len mod 8, 1..8) and
// enciphers; out holds (len / 8 + 1) x 8 bytes. Returns that length; 0 when
// keyLen is not 16, len is 0, an argument is null or memory is short.
uint32_t Des3EcbEncryptPad(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len, uint8_t* out);

// Deciphers len bytes (a non-zero multiple of 8) into out (len bytes of room)
// and strips the padding. Returns len - n; 0 when keyLen is not 16, len is 0
// or not a multiple of 8, an argument is null, memory is short, or the
// padding does not check out (n outside 1..8 or pad bytes that differ): out
// is then wiped.
uint32_t Des3EcbDecryptUnpad(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len, uint8_t* out);

// ---- Digests ----

// SHA-1 (20 bytes) and MD5 (16 bytes) of len bytes of data. 0, or the first
// non-zero result of the hash interface (hash_api.h); the context is freed
// on every path.
int32_t Sha1Digest(uint8_t* out, const uint8_t* data, uint32_t len);
int32_t Md5Digest(uint8_t* out, const uint8_t* data, uint32_t len);

// ---- Cipher selector ----

// Runs the library cipher of algId (kCalgDes: 8 key bytes, kCalgDes3Two:
// 16, kCalgDes3: 24, kCalgSm4: 16) in mode (kCryptModeCbc with iv, null iv
// meaning zero; kCryptModeEcb) in the direction of encrypt (non-zero
// enciphers). No padding. Returns the cipher interface's result (sym_api.h:
// 0, or a refusal such as a length that is not whole blocks);
// kSymCipherRefused for any other algId or mode or a null argument.
uint32_t SymCipher(const uint8_t* key, uint32_t algId, const uint8_t* iv, const uint8_t* in, uint32_t length,
                   uint8_t* out, uint32_t* outLen, uint8_t mode, uint32_t encrypt);

// ---- DES MAC of card commands (ISO/IEC 9797-1, padding method 2) ----

// MacKeySpec: low 7 bits 16 = MAC algorithm 3 (retail MAC) with a 16-byte
// key; anything else = MAC algorithm 1 with the first 8 key bytes. Bit 7 set:
// the full 8-byte MAC, else its first 4 bytes.
enum : uint8_t { kMacKeyRetail = 16, kMacFullLength = 0x80 };

// Writes the MAC of length bytes of data with the 8-byte initial value iv
// (null: zero) into mac (4 or 8 bytes). Returns 0, or kSymCipherRefused for
// null mac, key or data (with length > 0).
uint32_t DesMac(uint8_t* mac, const uint8_t* data, uint16_t length, const uint8_t* iv, const uint8_t* key,
                uint8_t macKeySpec);

// ---- SM4 (GB/T 32907) helpers ----

// A caller-owned SM4 key context: nothing is shared between calls or
// threads. Wipe it (Sm4ClearKey) when done.
struct Sm4KeyCtx {
    uint8_t key[16];
    uint32_t rk[32];
    uint32_t rkDirection;  // 0 encrypt, 1 decrypt, 2 none expanded
};

// Loads a 16-byte key and clears the round keys. 1, or 0 for a null
// argument or keyLen other than 16.
int Sm4SetKey(Sm4KeyCtx* ctx, const uint8_t* key, uint32_t keyLen);
// Expands the round keys (direction 0 encrypt, non-zero decrypt).
void Sm4ExpandKey(Sm4KeyCtx* ctx, uint32_t direction);
// One block (in may be out) for direction 0 or 1; nothing for another
// direction or a null argument.
void Sm4CryptBlock(Sm4KeyCtx* ctx, uint8_t out[16], const uint8_t in[16], uint32_t direction);
// Wipes the context.
void Sm4ClearKey(Sm4KeyCtx* ctx);

// SM4-ECB encryption of length bytes (non-zero multiple of 16; in may be
// out). Sets *outLen = length; out null is a size query returning 1.
// 1 done; 0 for keyLen other than 16, a null key, in or outLen, a bad
// length, or no memory.
int Sm4EcbEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t length, uint8_t* out,
                  uint32_t* outLen);

// SM4 CBC-MAC over data || 80 00.. (up to the next multiple of 16, so a whole
// extra block for aligned data) from the 16-byte iv (null: zero); mac gets
// the first 8 bytes of the last block. 1 done; 0 for keyLen other than 16,
// length 0, or null arguments.
int Sm4Mac(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t length, uint8_t mac[8],
           const uint8_t* iv);
