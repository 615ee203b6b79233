// DES (FIPS 46-3) and triple DES EDE with two or three keys (SP 800-67),
// in ECB and CBC over whole blocks.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t { kDesBlockBytes = 8 };

// Enciphers or deciphers inLen bytes from in into out. kind kKindDes uses
// key bytes 0-7 (K1); kKindDes3Two K1, K2 = bytes 8-15 and K1 again;
// kKindDes3Three K1, K2 and K3 = bytes 16-23. Parity bits are ignored and
// weak keys are not refused. mode non-zero is CBC with the 8-byte iv (null
// means zero), 0 is ECB; decrypt 0 enciphers (E K1, D K2, E K3), non-zero
// deciphers (D K3, E K2, D K1). in and out may be the same buffer (but must
// not overlap otherwise). The iv is never written back.
// Returns 1 with *outLen = inLen when done; returns 0, writing nothing and
// leaving *outLen unchanged, for another kind, a null key or outLen, a
// null in or out with inLen above 0, or an inLen that is not a multiple of
// 8 (so nothing is written past out + inLen). inLen 0 is done at once.
uint32_t DesCipher(const uint8_t* key, uint32_t kind, const uint8_t* iv, const uint8_t* in, uint32_t inLen,
                   uint8_t* out, uint32_t* outLen, uint32_t mode, uint32_t decrypt);
