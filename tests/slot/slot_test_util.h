// Byte and hex helpers shared by the token library's tests.
#ifndef TESTS_SLOT_SLOT_TEST_UTIL_H
#define TESTS_SLOT_SLOT_TEST_UTIL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "ii/slot/card/hex_util.h"

namespace slottest {

using Bytes = std::vector<uint8_t>;

// Upper-case hex of b, as the library's traces write it.
inline std::string Hex(const Bytes& b) {
    std::string s(b.size() * 2 + 1, 0);
    BytesToHex(&s[0], b.data(), static_cast<uint32_t>(b.size()), 0);
    s.resize(b.size() * 2);
    return s;
}

}  // namespace slottest

#endif
