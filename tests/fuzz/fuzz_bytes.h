// The fuzz targets' own models of byte changes they make or check: the two
// part orders of an SM2 ciphertext (C1 64 bytes, C3 32 bytes, C2 the rest),
// a bit flip and the public key a key generation reply lays out.
// Independent of the code under test; header only.
#ifndef TESTS_FUZZ_FUZZ_BYTES_H
#define TESTS_FUZZ_FUZZ_BYTES_H

#include <stddef.h>
#include <stdint.h>

#include <cstddef>

#include <vector>

namespace ii_fuzz {

// C1 || C3 || C2 as C1 || C2 || C3; c is at least 96 bytes long.
inline std::vector<uint8_t> ToC1C2C3(const std::vector<uint8_t>& c) {
    std::vector<uint8_t> out(c.begin(), c.begin() + 64);
    out.insert(out.end(), c.begin() + 96, c.end());
    out.insert(out.end(), c.begin() + 64, c.begin() + 96);
    return out;
}

// C1 || C2 || C3 as C1 || C3 || C2; c is at least 96 bytes long.
inline std::vector<uint8_t> ToC1C3C2(const std::vector<uint8_t>& c) {
    std::vector<uint8_t> out(c.begin(), c.begin() + 64);
    out.insert(out.end(), c.end() - 32, c.end());
    out.insert(out.end(), c.begin() + 64, c.end() - 32);
    return out;
}

// Flips bit (bit & 7) of the byte at (at % size); nothing when b is empty.
inline void Flip(std::vector<uint8_t>* b, uint8_t bit, uint8_t at) {
    if (!b->empty()) {
        (*b)[at % b->size()] ^= static_cast<uint8_t>(1u << (bit & 7));
    }
}

// The public key a key generation reply (data without SW) lays out for a
// pair of bits: SM2 (256) X and Y from byte 4 (64 bytes, no exponent);
// RSA the modulus length in bytes 1-2, which must be bits / 8, the modulus
// from byte 4, then 4 bytes of exponent, kept without leading zeros.
// False when the reply lays out none (too short for what it states,
// another modulus length, an exponent of zero).
inline bool GenKeyReplyKey(uint32_t bits, const std::vector<uint8_t>& r, std::vector<uint8_t>* key,
                           std::vector<uint8_t>* exponent) {
    exponent->clear();
    if (bits == 256) {
        if (r.size() < 4 + 64) {
            return false;
        }
        key->assign(r.begin() + 4, r.begin() + 4 + 64);
        return true;
    }
    if (r.size() < 4) {
        return false;
    }
    const size_t n = static_cast<size_t>(r[1] << 8 | r[2]);
    if (n != bits / 8 || r.size() < 4 + n + 4) {
        return false;
    }
    key->assign(r.begin() + 4, r.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    size_t e = 4 + n;
    while (e < 4 + n + 4 && r[e] == 0) {
        ++e;
    }
    exponent->assign(r.begin() + static_cast<std::ptrdiff_t>(e), r.begin() + static_cast<std::ptrdiff_t>(4 + n + 4));
    return !exponent->empty();
}

}  // namespace ii_fuzz

#endif
