// Byte-order loads and stores (from the base layer), rotations and
// wiping for the algorithm library's own modules (not part of its
// interface).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libs/base/bytes.h"

namespace ii_alg {

using ii_base::LoadBe32;
using ii_base::LoadBe64;
using ii_base::LoadLe32;
using ii_base::StoreBe32;
using ii_base::StoreBe64;
using ii_base::StoreLe32;
using ii_base::Wipe;

// Callers pass constant counts in 1..31 (63); the compiler emits a rotate.
inline uint32_t Rotl32(uint32_t x, unsigned n) {
    return (x << n) | (x >> ((32 - n) & 31));
}
inline uint32_t Rotr32(uint32_t x, unsigned n) {
    return (x >> n) | (x << ((32 - n) & 31));
}
inline uint64_t Rotr64(uint64_t x, unsigned n) {
    return (x >> n) | (x << ((64 - n) & 63));
}

}  // namespace ii_alg
