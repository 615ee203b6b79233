// Block buffering shared by the digest modules (not part of the library's
// interface).
#pragma once

#include <stdint.h>
#include <string.h>

namespace ii_alg {

// Feeds data through a B-byte block buffer: completes the waiting block,
// compresses whole blocks straight from the caller's data, keeps the rest.
// compress(const uint8_t* p, size_t blocks).
template <uint32_t B, typename Compress>
inline void AbsorbBlocks(uint8_t* buf, uint32_t* fill, const uint8_t* data, uint32_t len, Compress compress) {
    if (*fill != 0) {
        uint32_t take = B - *fill;
        if (take > len) {
            take = len;
        }
        memcpy(buf + *fill, data, take);
        *fill += take;
        data += take;
        len -= take;
        if (*fill < B) {
            return;
        }
        compress(buf, 1);
        *fill = 0;
    }
    if (len >= B) {
        compress(data, len / B);
        data += len - len % B;
        len %= B;
    }
    if (len != 0) {
        memcpy(buf, data, len);
        *fill = len;
    }
}

// Appends 0x80 and zeros so that exactly lenBytes remain free at the end
// of the last block, compressing a full block on the way when needed.
template <uint32_t B, typename Compress>
inline void PadBlock(uint8_t* buf, uint32_t fill, uint32_t lenBytes, Compress compress) {
    buf[fill++] = 0x80;
    if (fill > B - lenBytes) {
        memset(buf + fill, 0, B - fill);
        compress(buf, 1);
        fill = 0;
    }
    memset(buf + fill, 0, B - lenBytes - fill);
}

}  // namespace ii_alg
