// SM2 decryption and verification of hostile input on the built-in curve:
// byte 0 picks the operation; decryption takes the rest as C1 || C3 || C2
// under a fixed private key, verification takes public point, digest and
// signature from the rest (zero-filled when short).
#include <string.h>

#include <vector>

#include "ii/alg/alg_lib.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(sm2) {
    static const bool started = AlgLibInit() == 0;
    if (!started || size < 1) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        static const uint8_t d[32] = {0x39, 0x45, 0x20, 0x8f, 0x7b, 0x21, 0x44, 0xb1, 0x3f, 0x36, 0xe3,
                                      0x8a, 0xc6, 0xd3, 0x9f, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                                      0xb5, 0x1a, 0x42, 0xfb, 0x81, 0xef, 0x4d, 0xf7, 0xc5, 0xb8};
        std::vector<uint8_t> c(data + 1, data + size);
        std::vector<uint8_t> out(c.size() + 1);
        uint32_t len = static_cast<uint32_t>(out.size());
        if (Sm2Decrypt(d, c.data(), static_cast<uint32_t>(c.size()), out.data(), &len) == 0 && len > c.size()) {
            __builtin_trap();
        }
        return 0;
    }
    uint8_t v[160];
    memset(v, 0, sizeof v);
    memcpy(v, data + 1, size - 1 < sizeof v ? size - 1 : sizeof v);
    Sm2Verify(v, v + 32, v + 64, v + 96, v + 128);
    return 0;
}
