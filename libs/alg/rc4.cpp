/*
 * Keys an RC4 permutation and XORs its keystream into caller buffers. Rc4SetKey must run before
 * Rc4Crypt, which keeps its position in the state's i and j, so a stream split over several calls
 * matches a single call.
 */
#include "libs/alg/rc4.h"

HvErrorCode Rc4SetKey(Rc4State* state, const uint8_t* key, uint32_t keyLen) {
    if (state == nullptr || key == nullptr || keyLen == 0 || keyLen > 256) {
        return kHvInvalidParameter;
    }
    for (uint32_t k = 0; k < 256; ++k) {
        state->S[k] = k;
    }
    uint32_t j = 0;
    // The key repeats over the 256 steps: with keyLen 5, k = 7 uses key[2]. Each step is a swap,
    // so S stays a permutation of 0..255.
    for (uint32_t k = 0; k < 256; ++k) {
        j = (j + state->S[k] + key[k % keyLen]) & 0xff;
        uint32_t t = state->S[k];
        state->S[k] = state->S[j];
        state->S[j] = t;
    }
    state->i = 0;
    state->j = 0;
    return kHvOk;
}

HvErrorCode Rc4Crypt(Rc4State* state, uint8_t* data, uint32_t len) {
    if (state == nullptr || (data == nullptr && len != 0)) {
        return kHvInvalidParameter;
    }
    uint32_t i = state->i & 0xff, j = state->j & 0xff;
    uint32_t* S = state->S;
    for (uint32_t n = 0; n < len; ++n) {
        i = (i + 1) & 0xff;
        uint32_t si = S[i] & 0xff;
        j = (j + si) & 0xff;
        uint32_t sj = S[j] & 0xff;
        S[i] = sj;
        S[j] = si;
        data[n] ^= (uint8_t)S[(si + sj) & 0xff];
    }
    state->i = i;
    state->j = j;
    return kHvOk;
}
