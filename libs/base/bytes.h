// Byte-order loads and stores and wiping: the one copy every layer uses
// (OS layer, configuration, algorithm library, token access library).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ii_base {

inline uint16_t LoadBe16(const uint8_t* p) {
    return (uint16_t)((uint16_t)p[0] << 8 | p[1]);
}
inline uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint32_t LoadLe32(const uint8_t* p) {
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
inline uint64_t LoadBe64(const uint8_t* p) {
    return (uint64_t)LoadBe32(p) << 32 | LoadBe32(p + 4);
}
inline void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
    StoreBe32(p, (uint32_t)(v >> 32));
    StoreBe32(p + 4, (uint32_t)v);
}

// Clears keys, PINs and intermediate values through volatile stores, which
// the optimiser may not drop even when the memory is freed right after.
inline void Wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) {
        *v++ = 0;
    }
}

}  // namespace ii_base
