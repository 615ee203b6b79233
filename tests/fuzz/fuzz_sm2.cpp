// SM2 decryption and verification on the built-in curve against OpenSSL's
// own SM2. Byte 0: bit 0 picks the operation (1 decryption under a fixed
// private key, 0 verification); bit 1 makes the input well formed first
// (a ciphertext OpenSSL made of the rest, or OpenSSL's signature of the
// rest's first 32 bytes under the fixed key's public point), bit 2 then
// flips bit (byte 1 & 7) of the byte at byte 2's offset, bit 3 hands the
// ciphertext over as C1 || C2 || C3. Without bit 1 the rest is the input:
// C1 || C3 || C2, or public point, digest and signature (zero-filled when
// short). Our answer must be OpenSSL's: the same plaintext (from the first
// part order that deciphers) or a refusal; valid or not, with a point off
// the curve refused as such.
#include <string.h>

#include <vector>

#include "libs/alg/alg_lib.h"
#include "tests/fuzz/fuzz_bytes.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/vtoken/core/vt_crypto.h"
#include "tests/vtoken/oracle.h"

namespace {

using ii_fuzz::Flip;
using ii_fuzz::ToC1C2C3;
using ii_fuzz::ToC1C3C2;
using vtoken::Bytes;

const Bytes kD = {0x39, 0x45, 0x20, 0x8f, 0x7b, 0x21, 0x44, 0xb1, 0x3f, 0x36, 0xe3, 0x8a, 0xc6, 0xd3, 0x9f, 0x95,
                  0x88, 0x93, 0x93, 0x69, 0x28, 0x60, 0xb5, 0x1a, 0x42, 0xfb, 0x81, 0xef, 0x4d, 0xf7, 0xc5, 0xb8};

const Bytes& FixedPublic() {
    static const Bytes pub = [] {
        Bytes p;
        vtoken::Sm2PublicFromPrivate(kD, &p);
        return p;
    }();
    return pub;
}

void Decrypt(uint8_t mode, uint8_t bit, uint8_t at, const uint8_t* data, size_t size) {
    Bytes c(data, data + size);
    if ((mode & 2) != 0) {
        Bytes made;
        if (c.empty() || !vtoken::Sm2Encrypt(FixedPublic(), c, &made)) {
            return;
        }
        c = made;
        if ((mode & 8) != 0) {
            c = ToC1C2C3(c);
        }
        if ((mode & 4) != 0) {
            Flip(&c, bit, at);
        }
    }
    Bytes out(c.size() + 1, 0xEE);
    uint32_t len = static_cast<uint32_t>(out.size());
    const int rc = Sm2Decrypt(kD.data(), c.data(), static_cast<uint32_t>(c.size()), out.data(), &len);
    Bytes want;
    bool theirs = c.size() >= 97 && vtoken::OracleSm2Decrypt(kD, c, &want);
    if (!theirs && c.size() >= 97) {
        theirs = vtoken::OracleSm2Decrypt(kD, ToC1C3C2(c), &want);
    }
    if ((rc == 0) != theirs) {
        __builtin_trap();
    }
    if (rc == 0 && (len != c.size() - 96 || Bytes(out.begin(), out.begin() + len) != want)) {
        __builtin_trap();
    }
    if (rc == -2 && (c.size() < 97 || vtoken::Sm2OnCurve(Bytes(c.begin(), c.begin() + 64)))) {
        __builtin_trap();
    }
    if ((mode & 6) == 2 && rc != 0) {
        __builtin_trap();  // OpenSSL's own ciphertext, untouched
    }
}

void Verify(uint8_t mode, uint8_t bit, uint8_t at, const uint8_t* data, size_t size) {
    Bytes v(160, 0);
    if ((mode & 2) != 0) {
        // Point, digest and signature made here; the digest from the input.
        Bytes e(32, 0), rs;
        memcpy(e.data(), data, size < 32 ? size : 32);
        if (!vtoken::Sm2Sign(kD, e, &rs)) {
            return;
        }
        memcpy(v.data(), FixedPublic().data(), 64);
        memcpy(v.data() + 64, e.data(), 32);
        memcpy(v.data() + 96, rs.data(), 64);
        if ((mode & 4) != 0) {
            Flip(&v, bit, at);
        }
    } else {
        memcpy(v.data(), data, size < v.size() ? size : v.size());
    }
    const Bytes pub(v.begin(), v.begin() + 64), e(v.begin() + 64, v.begin() + 96), rs(v.begin() + 96, v.end());
    const int rc = Sm2Verify(v.data(), v.data() + 32, v.data() + 64, v.data() + 96, v.data() + 128);
    const bool on_curve = vtoken::Sm2OnCurve(pub);
    if ((rc == -2) != !on_curve) {
        __builtin_trap();
    }
    if (on_curve && (rc == 0) != vtoken::OracleSm2Verify(pub, e, rs)) {
        __builtin_trap();
    }
    if ((mode & 6) == 2 && rc != 0) {
        __builtin_trap();  // OpenSSL's own signature, untouched
    }
}

}  // namespace

II_FUZZ_TARGET(sm2) {
    static const bool started = AlgLibInit() == 0;
    if (!started || size < 3) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        Decrypt(data[0], data[1], data[2], data + 3, size - 3);
    } else {
        Verify(data[0], data[1], data[2], data + 3, size - 3);
    }
    return 0;
}
