// Wiping for the token libraries' modules (not part of their interfaces):
// buffers that may hold keys, cryptograms, challenges or deciphered data
// are cleared on every path out, in a way the optimiser keeps.
#ifndef II_BASE_WIPED_H
#define II_BASE_WIPED_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "libs/base/bytes.h"

namespace ii_slot {

using ii_base::Wipe;

// A byte buffer of a size fixed when it is made, zero-filled at first and
// wiped when it goes. Its storage never moves or grows, so no copy of its
// content is ever left behind in freed memory.
class WipedBytes {
public:
    explicit WipedBytes(size_t n) : p_(new uint8_t[n > 0 ? n : 1]()), n_(n) {}
    ~WipedBytes() { Wipe(p_.get(), n_); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    uint8_t* data() { return p_.get(); }
    const uint8_t* data() const { return p_.get(); }
    size_t size() const { return n_; }
    uint8_t& operator[](size_t i) { return p_[i]; }
    uint8_t operator[](size_t i) const { return p_[i]; }

private:
    std::unique_ptr<uint8_t[]> p_;
    size_t n_;
};

}  // namespace ii_slot

#endif
