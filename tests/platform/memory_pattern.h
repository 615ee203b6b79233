// The byte pattern test_thread_data_wine and its memory peer agree on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace memtest {

// <size> bytes that differ for every seed and at every offset.
inline std::vector<uint8_t> Pattern(uint32_t seed, size_t size) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

}  // namespace memtest
