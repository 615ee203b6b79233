// The stand-in token's arithmetic, on OpenSSL: RSA key generation, the raw
// private operation by CRT from the five private parts, and the card's
// symmetric ciphers (3DES-EDE, AES-128, AES-256 in ECB and CBC, no padding).
#pragma once

#include <stdint.h>

#include <vector>

namespace dvsim {

// The five CRT parts, big-endian, each right-aligned in `half` bytes, and
// the modulus in 2 x half bytes.
struct RsaParts {
    uint32_t half = 0;
    std::vector<uint8_t> n, p, q, dp, dq, qinv;
};

// A fresh pair with e = 65537 (OpenSSL draws from the OS generator).
bool GenerateRsa(uint32_t bits, RsaParts* out);

// out (k bytes) = in^d mod n by CRT, n = p q; in is k bytes and must be
// below n. false for a number out of range or parts that do not work.
bool RsaPrivateCrt(const uint8_t* p, const uint8_t* q, const uint8_t* dp, const uint8_t* dq, const uint8_t* qinv,
                   uint32_t partLength, const uint8_t* in, uint32_t k, uint8_t* out);

// Card cipher: alg 0 (3DES-EDE, 16- or 24-byte key), 1 (AES-128), 2
// (AES-256); mode 0 ECB, 1 CBC with iv (block bytes). len whole blocks.
// In CBC, iv is updated to the last cipher block. false on any refusal.
bool CardCipher(uint32_t alg, uint8_t mode, bool encrypt, const uint8_t* key, uint32_t keyLength, uint8_t* iv,
                const uint8_t* in, uint32_t len, uint8_t* out);
uint32_t CardCipherBlock(uint32_t alg);

}  // namespace dvsim
