// What the older tokens' provider's hash, signature and data-cipher entry
// points share among themselves: the token presence check, adding bytes
// to a hash object, and the small rules of their arguments.
#pragma once

#include <windows.h>

#include <stdint.h>

#include "legacy/csp/prov_objects.h"

// Draws 8 random bytes from the context's token (and drops them): the
// check every data operation makes first. kProvOk, else kProvNteFail.
uint32_t ProvTokenPresent(const ProvCallContext& call);

// Adds length bytes to a hash object's digest, starting the digest first
// when it is missing. kProvNteBadHashState for a finished hash,
// kProvNteBadHash for a hash without a digest (SSL3_SHAMD5),
// kProvErrorNotEnoughMemory when no digest can be made.
uint32_t ProvHashAdd(ProvHash* hash, const uint8_t* data, uint32_t length);

// The RSA public key of a key object's stored DER RSAPublicKey (an
// EVP_PKEY the caller frees), or null when it does not decode.
struct evp_pkey_st;
evp_pkey_st* ProvPublicKeyOf(const ProvKey& key);

// Sets the last error and answers FALSE.
inline BOOL ProvFail(uint32_t code) {
    SetLastError(code);
    return FALSE;
}

// An output pointer the provider refuses: null or (pointer)-1.
inline bool ProvBadOut(const void* p) {
    return p == nullptr || p == reinterpret_cast<const void*>(static_cast<intptr_t>(-1));
}

// Reverses length bytes in place (RSA data crosses the provider's
// interface little-endian and the token big-endian).
inline void ProvReverse(uint8_t* data, uint32_t length) {
    for (uint32_t i = 0, j = length; i + 1 < j; ++i, --j) {
        const uint8_t t = data[i];
        data[i] = data[j - 1];
        data[j - 1] = t;
    }
}
