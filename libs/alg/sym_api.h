// Symmetric cipher dispatch by CipherAlgId over the library's DES, triple
// DES, AES, SM4 and RC4. No padding is added or removed here (see
// AddPadding). Stateless: safe on several threads at once.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"
#include "libs/alg/rc4.h"

enum : uint32_t { kSymRefused = 0xFFFFFFFFu };  // -1: unknown id or bad argument

// Key bytes a CipherAlgId needs (RC4: the largest accepted, 256), or 0 for
// an unknown id.
uint32_t SymKeyBytes(uint32_t id);

// Enciphers (direction 0) or deciphers (1) inLen bytes of in into out.
// key holds keyLen bytes: at least the id's key bytes for the block ciphers
// (extra bytes are ignored); for RC4 exactly the keyLen bytes given (1..256)
// are the key. useIv 0 is ECB, 1 CBC with the 8-byte (DES, 3DES) or 16-byte
// (AES, SM4) iv (null means zero). in and out may be the same buffer.
// *outLen: for the block ciphers it becomes inLen when the request was done
// (left unchanged otherwise); for RC4 it is the output-buffer rule (on entry
// out's capacity; out null is a size query that enciphers nothing).
// Returns 0; kSymRefused for an unknown id, a short key, a null outLen,
// another direction or useIv, or an IV with RC4; kHvInvalidParameter when a
// block engine refuses the request (a length that is not a multiple of the
// block, or SM4 with length 0), so nothing is ever reported done that was
// not; kHvBufferTooSmall from RC4's copy.
uint32_t SymDispatch(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* iv, uint32_t useIv,
                     uint32_t direction, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);

// SymDispatch in ECB (no IV) and in CBC, each direction.
uint32_t SymEncryptEcb(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t inLen,
                       uint8_t* out, uint32_t* outLen);
uint32_t SymDecryptEcb(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t inLen,
                       uint8_t* out, uint32_t* outLen);
uint32_t SymEncryptCbc(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* iv, const uint8_t* in,
                       uint32_t inLen, uint8_t* out, uint32_t* outLen);
uint32_t SymDecryptCbc(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* iv, const uint8_t* in,
                       uint32_t inLen, uint8_t* out, uint32_t* outLen);
