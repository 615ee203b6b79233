// RSA with e = 65537: key generation, the raw public operation and the CRT
// private operation on big-endian blocks. No padding here (see padding.h).
// These cores use the process-wide arithmetic instance: callers hold the
// library lock (the locked wrappers of alg_lib.h do).
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

enum : uint32_t {
    kRsaPublicExponent = 65537,
    kRsaMinBits = 512,
    kRsaMaxBits = 4096,
    kRsaMaxModulusBytes = 512,
    kRsaBlobHeaderBytes = 20,
};

// The key generator's output, a CryptoAPI private-key blob: this header, then
// n (bits/8), p, q, dP, dQ, qInv (bits/16 each) and d (bits/8), each number
// little-endian and padded to its field.
#pragma pack(push, 1)
struct RsaKeyBlob {
    uint8_t type;       // 7
    uint8_t version;    // 2
    uint16_t reserved;  // 0
    uint32_t algId;     // 0x1234
    uint32_t magic;     // "RSA2" as bytes 52 53 41 32
    uint32_t bits;
    uint32_t pubExp;    // 65537
};
#pragma pack(pop)
static_assert(sizeof(RsaKeyBlob) == kRsaBlobHeaderBytes, "RsaKeyBlob header layout");

// Bytes of the whole blob for a modulus of `bits` bits.
inline uint32_t RsaBlobBytes(uint32_t bits) {
    return kRsaBlobHeaderBytes + bits / 8 * 2 + bits / 16 * 5;
}

// Generates a key of exactly `bits` bits (a multiple of 16 in 512..4096):
// p and q of bits/2 bits each, distinct, with p - 1 and q - 1 prime to
// 65537, all randomness from the operating system's generator. Writes the
// blob (blobCap bytes available, RsaBlobBytes(bits) needed).
// Returns 1; 0 for bad arguments, no arithmetic instance, or a failure of
// the generator (blob then zeroed as far as written).
int RsaGenerateKey(uint32_t bits, uint8_t* blob, uint32_t blobCap);

// Splits a generated blob into big-endian n, d (modulusBytes each) and p, q,
// dP, dQ, qInv (modulusBytes/2 each); *modulusBytes = bits/8. Returns 0, or
// -1 for a null argument, a blob shorter than its header says or a header
// this generator does not write.
int RsaBlobToComponents(const uint8_t* blob, uint32_t blobLen, uint32_t* modulusBytes, uint8_t* n, uint8_t* d,
                        uint8_t* p, uint8_t* q, uint8_t* dP, uint8_t* dQ, uint8_t* qInv);

// out = in^e mod n, modulusBytes long (leading zeros kept); in and n are
// modulusBytes big-endian bytes. Returns 0, or -1 without any arithmetic
// when modulusBytes is 0 or above 512, an argument is null, n is even or
// below 3, e is even or below 3, or in >= n; -1 also without an instance.
int RsaPublicCore(uint32_t e, const uint8_t* n, uint32_t modulusBytes, const uint8_t* in, uint8_t* out);

// CRT private operation (Garner): c = in (modulusBytes), p, q, dP, dQ, qInv
// modulusBytes/2 bytes each; out = c^d mod pq as modulusBytes bytes.
// Returns 0, or -1 without arithmetic when modulusBytes is odd, below 2 or
// above 512, an argument is null, p or q is even or below 3, dP or dQ is 0,
// qInv is 0 or not below p, or c >= p x q; -1 also without an instance.
int RsaPrivateCore(uint32_t modulusBytes, const uint8_t* p, const uint8_t* q, const uint8_t* dP, const uint8_t* dQ,
                   const uint8_t* qInv, const uint8_t* in, uint8_t* out);
