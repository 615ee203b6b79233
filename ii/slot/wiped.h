// Wiping for the token library's modules (not part of its interface):
// buffers that may hold keys, cryptograms, challenges or deciphered data
// are cleared on every path out, in a way the optimiser keeps.
#ifndef II_SLOT_WIPED_H
#define II_SLOT_WIPED_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ii/alg/alg_bytes.h"

namespace ii_slot {

using ii_alg::Wipe;

// A byte buffer, zero-filled at first, wiped when it goes.
struct WipedBytes {
    explicit WipedBytes(size_t n) : b(n, 0) {}
    ~WipedBytes() { Wipe(b.data(), b.size()); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    uint8_t* data() { return b.data(); }
    std::vector<uint8_t> b;
};

}  // namespace ii_slot

#endif
