// Fuzz target of the PKCS#11 module's deciphered wrapped keys (outside
// data: any caller's wrapped bytes under a key it chose): the private-key
// information reader, and the padding checks the unwrapping runs first.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "legacy/p11/p11_cipher_util.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(wrapped_key) {
    std::vector<uint8_t> in(data, data + size);
    P11Object o;
    int kind = DecodePrivateKeyInfo(in.data(), in.size(), &o);
    if (kind == kWrappedKeyRsa) {
        std::vector<uint8_t> again;
        EncodeRsaPrivateKeyInfo(o, &again);
    }
    size_t n = 0;
    if (Pkcs5UnpaddedLength(in.data(), in.size(), 8, &n) && n > in.size()) {
        __builtin_trap();
    }
    if (Pkcs1Type2DataOffset(in.data(), in.size(), &n) && n > in.size()) {
        __builtin_trap();
    }
    return 0;
}
