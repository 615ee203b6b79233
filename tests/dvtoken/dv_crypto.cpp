/*
 * Wraps OpenSSL for the token's arithmetic. GenerateRsa makes a key pair and uses PutBn to export
 * the modulus and the five CRT parts as fixed-width big-endian byte strings. RsaPrivateCrt takes
 * such parts back, rebuilds the numbers and runs the raw private operation. CardCipher picks a
 * 3DES or AES cipher from the algorithm and key length, runs it unpadded in ECB or CBC, and
 * carries the IV from one call to the next.
 */
#include "tests/dvtoken/dv_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <string.h>

namespace dvsim {

namespace {

// Writes the named key parameter big-endian, left-padded with zeros to exactly width bytes, and
// fails if the number needs more. For example, width 64 and a 63-byte p gives one leading zero
// byte. The number is cleared before it is freed.
bool PutBn(const EVP_PKEY* key, const char* name, uint32_t width, std::vector<uint8_t>* out) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &b) != 1) {
        return false;
    }
    out->assign(width, 0);
    bool ok = BN_num_bytes(b) <= static_cast<int>(width) && BN_bn2binpad(b, out->data(), width) == static_cast<int>(width);
    BN_clear_free(b);
    return ok;
}

}  // namespace

// Exports n in 2 x half bytes and each CRT part in half bytes. If generation fails, key stays null
// and the chain stops before PutBn is called.
bool GenerateRsa(uint32_t bits, RsaParts* out) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
    // This is the byte length of one prime. For example, 2048 bits gives 128 bytes per part and a
    // 256-byte modulus.
    uint32_t half = bits / 16;
    ok = ok && PutBn(key, OSSL_PKEY_PARAM_RSA_N, 2 * half, &out->n) &&
         PutBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1, half, &out->p) &&
         PutBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2, half, &out->q) &&
         PutBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half, &out->dp) &&
         PutBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half, &out->dq) &&
         PutBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half, &out->qinv);
    // half is written even on failure, and out may then hold only some of the parts.
    out->half = half;
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Each part is partLength bytes and the input is k bytes. The parts are checked before any
// exponentiation: p and q must be nonzero and odd, n = p q must fit in k bytes, and the input must
// be below n.
bool RsaPrivateCrt(const uint8_t* p8, const uint8_t* q8, const uint8_t* dp8, const uint8_t* dq8, const uint8_t* qinv8,
                   uint32_t partLength, const uint8_t* in, uint32_t k, uint8_t* out) {
    BN_CTX* bc = BN_CTX_new();
    if (bc == nullptr) {
        return false;
    }
    BN_CTX_start(bc);
    BIGNUM* p = BN_CTX_get(bc);
    BIGNUM* q = BN_CTX_get(bc);
    BIGNUM* dp = BN_CTX_get(bc);
    BIGNUM* dq = BN_CTX_get(bc);
    BIGNUM* qinv = BN_CTX_get(bc);
    BIGNUM* n = BN_CTX_get(bc);
    BIGNUM* c = BN_CTX_get(bc);
    BIGNUM* m1 = BN_CTX_get(bc);
    BIGNUM* m2 = BN_CTX_get(bc);
    BIGNUM* h = BN_CTX_get(bc);
    // A failed BN_CTX_get makes every later call fail too, so checking the last of the ten results
    // covers all of them.
    bool ok = h != nullptr && BN_bin2bn(p8, partLength, p) && BN_bin2bn(q8, partLength, q) &&
              BN_bin2bn(dp8, partLength, dp) && BN_bin2bn(dq8, partLength, dq) &&
              BN_bin2bn(qinv8, partLength, qinv) && BN_bin2bn(in, k, c) && !BN_is_zero(p) && !BN_is_zero(q) &&
              BN_is_odd(p) && BN_is_odd(q) && BN_mul(n, p, q, bc) && BN_num_bytes(n) <= static_cast<int>(k) &&
              BN_cmp(c, n) < 0;
    if (ok) {
        BN_set_flags(dp, BN_FLG_CONSTTIME);
        BN_set_flags(dq, BN_FLG_CONSTTIME);
        // m1 = c^dp mod p, m2 = c^dq mod q, h = qinv (m1 - m2) mod p, m = m2 + h q
        ok = BN_mod(m1, c, p, bc) && BN_mod_exp_mont_consttime(m1, m1, dp, p, bc, nullptr) && BN_mod(m2, c, q, bc) &&
             BN_mod_exp_mont_consttime(m2, m2, dq, q, bc, nullptr) && BN_mod_sub(h, m1, m2, p, bc) &&
             BN_mod_mul(h, h, qinv, p, bc) && BN_mul(h, h, q, bc) && BN_add(h, h, m2) &&
             BN_bn2binpad(h, out, static_cast<int>(k)) == static_cast<int>(k);
    }
    // The secret numbers are cleared before the context takes them back. n and c are not cleared.
    BN_clear(p);
    BN_clear(q);
    BN_clear(dp);
    BN_clear(dq);
    BN_clear(qinv);
    BN_clear(m1);
    BN_clear(m2);
    BN_clear(h);
    BN_CTX_end(bc);
    BN_CTX_free(bc);
    return ok;
}

// Gives 8 for alg 0 and 16 for every other value.
uint32_t CardCipherBlock(uint32_t alg) {
    return alg == 0 ? 8 : 16;
}

bool CardCipher(uint32_t alg, uint8_t mode, bool encrypt, const uint8_t* key, uint32_t keyLength, uint8_t* iv,
                const uint8_t* in, uint32_t len, uint8_t* out) {
    const EVP_CIPHER* c = nullptr;
    bool cbc = mode == 1;
    if (mode > 1) {
        return false;
    }
    // The key length must match the algorithm, or c stays null and the call is refused. For
    // example, alg 0 with a 16-byte key is two-key EDE, and alg 0 with an 8-byte key is refused.
    if (alg == 0 && keyLength == 16) {
        c = cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    } else if (alg == 0 && keyLength == 24) {
        c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    } else if (alg == 1 && keyLength == 16) {
        c = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    } else if (alg == 2 && keyLength == 32) {
        c = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    }
    uint32_t block = CardCipherBlock(alg);
    if (c == nullptr || len % block != 0) {
        return false;
    }
    // An empty input succeeds without touching out or iv.
    if (len == 0) {
        return true;
    }
    // When decrypting CBC, the next IV is the last input block. It is copied before the cipher
    // runs so that it survives when out overlaps in.
    uint8_t nextIv[16];
    if (cbc) {
        if (!encrypt) {
            memcpy(nextIv, in + len - block, block);
        }
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    // Padding is off, so output length must equal input length. The IV is passed only in CBC mode.
    bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, c, nullptr, key, cbc ? iv : nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) == 1 && outl == static_cast<int>(len);
    EVP_CIPHER_CTX_free(ctx);
    if (ok && cbc) {
        // Sets up chaining for the next call: after encryption the IV becomes the last output
        // block, after decryption the saved last input block. For example, decrypting 32 AES bytes
        // leaves iv equal to in[16..31].
        memcpy(iv, encrypt ? out + len - block : nextIv, block);
    }
    return ok;
}

}  // namespace dvsim
