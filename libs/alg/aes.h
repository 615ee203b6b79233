// AES-128/192/256 (FIPS-197) in ECB and CBC over whole blocks.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t { kAesBlockBytes = 16 };

// Enciphers or deciphers inLen bytes from in into out with the key of the
// kind (kKindAes128/192/256: 16, 24 or 32 key bytes). mode 1 is CBC with the
// 16-byte iv (null means zero), any other value ECB (iv ignored); decrypt 0
// enciphers, non-zero deciphers. in and out may be the same buffer (but
// must not overlap otherwise). The iv is never written back.
// Returns 1 with *outLen = inLen when done; returns 0, writing nothing and
// leaving *outLen unchanged, for another kind, a null key or outLen, a
// null in or out with inLen above 0, or an inLen that is not a multiple of
// 16: a partial block is refused rather than handed back as if it were
// ciphertext. inLen 0 is done at once.
uint32_t AesCipher(const uint8_t* key, uint32_t kind, const uint8_t* iv, const uint8_t* in, uint32_t inLen,
                   uint8_t* out, uint32_t* outLen, uint32_t mode, uint32_t decrypt);
