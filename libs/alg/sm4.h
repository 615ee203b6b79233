// SM4 (GB/T 32907) in ECB and CBC over whole blocks.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t { kSm4BlockBytes = 16, kSm4KeyBytes = 16 };

// Enciphers or deciphers inLen bytes from in into out with the 16-byte key.
// mode 1 is CBC with the 16-byte iv (null means zero), any other value ECB;
// decrypt 0 enciphers, non-zero deciphers. in and out may be the same
// buffer (but must not overlap otherwise). The iv is never written back.
// Returns 1 with *outLen = inLen when done; returns 0, writing nothing and
// leaving *outLen unchanged, for a null key, in, out or outLen, or an inLen
// that is 0 or not a multiple of 16.
uint32_t Sm4Cipher(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint32_t inLen, uint8_t* out,
                   uint32_t* outLen, uint32_t mode, uint32_t decrypt);

// The 32 round keys of the 16-byte key, in reverse order when decrypt is
// non-zero. The caller wipes rk when done.
void Sm4RoundKeys(const uint8_t key[kSm4KeyBytes], uint32_t decrypt, uint32_t rk[32]);

// One block through the 32 rounds with the given round keys (in may be out).
void Sm4Block(const uint32_t rk[32], const uint8_t in[kSm4BlockBytes], uint8_t out[kSm4BlockBytes]);
