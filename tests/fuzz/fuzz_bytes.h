// The fuzz targets' own models of byte changes they make or check: the two
// part orders of an SM2 ciphertext (C1 64 bytes, C3 32 bytes, C2 the rest)
// and a bit flip. Independent of the code under test; header only.
#ifndef TESTS_FUZZ_FUZZ_BYTES_H
#define TESTS_FUZZ_FUZZ_BYTES_H

#include <stdint.h>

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

}  // namespace ii_fuzz

#endif
