/*
 * Applies the capacity-in, length-out rule: CheckOutBuffer picks one of three outcomes, and
 * CopyOutBuffer writes bytes only on kFits.
 */
#include "libs/base/out_buffer.h"

#include <string.h>

namespace ii_base {

OutBuffer CheckOutBuffer(const void* out, uint32_t* outLen, uint32_t need) {
    if (out == nullptr) {
        *outLen = need;
        return OutBuffer::kSizeQuery;
    }
    if (*outLen < need) {
        *outLen = need;
        return OutBuffer::kTooSmall;
    }
    return OutBuffer::kFits;
}

OutBuffer CopyOutBuffer(const void* src, uint32_t n, void* out, uint32_t* outLen) {
    OutBuffer r = CheckOutBuffer(out, outLen, n);
    if (r == OutBuffer::kFits) {
        // With n 0 memmove is not called, so src may then be null.
        if (n > 0) {
            memmove(out, src, n);
        }
        *outLen = n;
    }
    return r;
}

}  // namespace ii_base
