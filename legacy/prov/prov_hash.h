// What the older tokens' provider's hash, signature and data-cipher entry
// points share among themselves: the token presence check, adding bytes
// to a hash object, and the small rules of their arguments.
#pragma once

#include <windows.h>

#include <stdint.h>

#include "legacy/prov/prov_objects.h"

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
