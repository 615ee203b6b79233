// The provider's software checks of data from outside: a PKCS#1 v1.5
// signature under an imported RSA key, and the reordering of an SM2
// ciphertext between the card's and CryptoAPI's part order. Byte 0 picks
// the check. Signature: bytes 1-2 the modulus length (0 to 1023, so
// lengths beyond the key's room are tried), byte 3 the hash algorithm and
// bit 7 no DigestInfo, byte 4 the hash value's length, bytes 5-8 the
// exponent; then modulus, value and signature, each copied to a buffer of
// its exact size (the signature takes the rest). Reorder: the rest is the
// ciphertext; both directions are tried, and the one undoes the other.
#include <string.h>

#include <algorithm>
#include <vector>

#include "ii/alg/alg_lib.h"
#include "ii/csp/csp_keysetup.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void Verify(const uint8_t* data, size_t size) {
    if (size < 9) {
        return;
    }
    static const uint32_t kHashes[] = {kAlgMd5,    kAlgSha1,   kAlgSsl3ShaMd5, kAlgSha256,
                                       kAlgSha384, kAlgSha512, kAlgSm3,        kAlgDes};
    CspRsaPublicKey key;
    memset(&key, 0, sizeof key);
    key.modulusBytes = static_cast<uint32_t>((data[1] << 8 | data[2]) & 0x3FF);
    const uint32_t hash = kHashes[data[3] & 7];
    const int no_oid = (data[3] & 0x80) != 0 ? 1 : 0;
    const uint32_t value_len = data[4];
    key.exponent = static_cast<uint32_t>(data[5]) << 24 | static_cast<uint32_t>(data[6]) << 16 | data[7] << 8 | data[8];
    size_t at = 9;
    size_t n = std::min<size_t>({size - at, key.modulusBytes, sizeof key.modulus});
    memcpy(key.modulus, data + at, n);
    at += n;
    n = std::min<size_t>(size - at, value_len);
    std::vector<uint8_t> value(data + at, data + at + n);
    at += n;
    std::vector<uint8_t> sig(data + at, data + size);
    (void)CspRsaVerifyPkcs1(&key, hash, value.data(), static_cast<uint32_t>(value.size()), no_oid, sig.data(),
                            static_cast<uint32_t>(sig.size()));
}

void Reorder(const uint8_t* data, size_t size) {
    std::vector<uint8_t> in(data, data + size);
    const uint32_t len = static_cast<uint32_t>(in.size());
    std::vector<uint8_t> there(len), back(len);
    for (int to : {1, 0}) {
        uint32_t rc = CspSm2CipherReorder(in.data(), len, to, there.data());
        if (rc != kCspOk) {
            if (len >= 97) {
                __builtin_trap();
            }
            continue;
        }
        if (CspSm2CipherReorder(there.data(), len, 1 - to, back.data()) != kCspOk || back != in) {
            __builtin_trap();
        }
    }
}

}  // namespace

II_FUZZ_TARGET(csp_verify) {
    static const bool started = AlgLibInit() == 0;
    if (!started || size < 1) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        Reorder(data + 1, size - 1);
    } else {
        Verify(data, size);
    }
    return 0;
}
