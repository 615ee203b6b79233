// The match of a certificate's public key with a pair over hostile key
// bits: the input's first bytes name the pair's key (an RSA modulus of the
// given length, or an SM2 point), the rest is the certificate's key. The
// matcher reads only the input, and a match means the key really holds
// those bytes.
#include <string.h>

#include <vector>

#include "ii/csp/csp_keypair.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(cert_key) {
    if (size < 2) {
        return 0;
    }
    const uint32_t modulus_len = data[0] % 130 + 1;
    if (size < 1 + modulus_len) {
        return 0;
    }
    std::vector<uint8_t> modulus(data + 1, data + 1 + modulus_len);
    // Exact-size copies: a read past either end is a finding.
    std::vector<uint8_t> key(data + 1 + modulus_len, data + size);
    uint32_t len = static_cast<uint32_t>(key.size());
    if (CspCertKeyIsRsaModulus(key.data(), len, modulus.data(), modulus_len) == 1) {
        if (modulus[0] == 0 || len < modulus_len) {
            __builtin_trap();
        }
        bool inside = false;
        for (uint32_t at = 0; at + modulus_len <= len && !inside; ++at) {
            inside = memcmp(key.data() + at, modulus.data(), modulus_len) == 0;
        }
        if (!inside) {
            __builtin_trap();
        }
    }
    uint8_t x[32] = {}, y[32] = {};
    if (len >= 65) {
        memcpy(x, key.data() + 1, 32);
        memcpy(y, key.data() + 33, 32);
    }
    if (CspCertKeyIsSm2Point(key.data(), len, x, y) == 1 && (len != 65 || key[0] != 4)) {
        __builtin_trap();
    }
    return 0;
}
