// RC4 keystream, as published; the caller owns the state between calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libs/alg/alg_types.h"

struct Rc4State {
    uint32_t i;
    uint32_t j;
    uint32_t S[256];  // each entry holds one byte value
};
static_assert(sizeof(Rc4State) == 1032, "Rc4State layout");
static_assert(offsetof(Rc4State, S) == 8, "Rc4State layout");

// Runs the key schedule over keyLen bytes of key and resets i and j.
// Returns 0, or kHvInvalidParameter (state untouched) for a null state or
// key or a keyLen of 0 or above 256.
HvErrorCode Rc4SetKey(Rc4State* state, const uint8_t* key, uint32_t keyLen);

// XORs len bytes of data in place with the keystream, carrying i and j on
// to the next call. Returns 0, or kHvInvalidParameter for a null state, or
// null data with len above 0.
HvErrorCode Rc4Crypt(Rc4State* state, uint8_t* data, uint32_t len);
