// The RSA public and CRT private operations with hostile keys and blocks:
// byte 0 picks the operation, byte 1 the modulus size (8 to 520 bytes, so
// sizes beyond the limit are tried too), the rest fills key and block
// (zero-filled when short). The operations refuse what is out of range
// before any arithmetic.
#include <string.h>

#include <vector>

#include "ii/alg/alg_lib.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(rsa) {
    static const bool started = AlgLibInit() == 0;
    if (!started || size < 2) {
        return 0;
    }
    uint16_t mb = static_cast<uint16_t>(8u * (1u + data[1] % 65u));
    std::vector<uint8_t> v(4u * mb + 8u, 0);
    memcpy(v.data(), data + 2, size - 2 < v.size() ? size - 2 : v.size());
    std::vector<uint8_t> out(mb);
    if ((data[0] & 1) != 0) {
        const uint8_t* n = v.data();
        const uint8_t* in = v.data() + mb;
        const uint8_t* e = v.data() + 2 * mb;
        RsaPublicOp(mb, n, e, 1u + data[0] % 8u, in, out.data());
        return 0;
    }
    uint16_t h = static_cast<uint16_t>(mb / 2);
    const uint8_t* p = v.data();
    RsaPrivateOp(mb, p, p + h, p + 2 * h, p + 3 * h, p + 4 * h, p + 5 * h, out.data());
    return 0;
}
