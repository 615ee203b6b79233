/*
 * Draws non-zero random bytes, writes hex text, reverses byte order and applies the output-buffer
 * rule of alg_util.h. The ii_base helpers do the size check and the copy, and these wrappers add
 * the null and overflow checks.
 */
#include "libs/alg/alg_util.h"

#include <string.h>

#include "libs/alg/os_random.h"
#include "libs/base/hex.h"
#include "libs/base/out_buffer.h"

HvErrorCode GenNonZeroRandom(uint8_t* out, uint32_t len) {
    if (out == nullptr && len > 0) {
        return kHvInvalidParameter;
    }
    HvErrorCode rc = OsRandomBytes(out, len);
    if (rc != kHvOk) {
        return rc;
    }
    // Replace zero bytes with fresh draws: rejection keeps every byte
    // uniform over 1..255.
    for (uint32_t i = 0; i < len; i++) {
        while (out[i] == 0) {
            rc = OsRandomBytes(&out[i], 1);
            if (rc != kHvOk) {
                // When a redraw fails, the partly filled buffer is zeroed, so no random bytes are
                // left behind with an error.
                memset(out, 0, len);
                return rc;
            }
        }
    }
    return kHvOk;
}

HvErrorCode HexEncode(const uint8_t* data, uint32_t len, char* out) {
    if (out == nullptr || (data == nullptr && len > 0)) {
        return kHvInvalidParameter;
    }
    ii_base::HexWrite(out, data, len, false);
    return kHvOk;
}

void ReverseBytes(uint8_t* buf, uint32_t len) {
    if (buf == nullptr) {
        return;
    }
    // The test i + 1 < j stops at the middle. len 0 or 1 swaps nothing, and for len 5 the swaps
    // are 0 with 4 and 1 with 3, leaving byte 2 in place.
    for (uint32_t i = 0, j = len; i + 1 < j; i++, j--) {
        uint8_t t = buf[i];
        buf[i] = buf[j - 1];
        buf[j - 1] = t;
    }
}

HvErrorCode CopyOut(const uint8_t* src, uint32_t count, uint8_t* dst, uint32_t* dstLen) {
    if (dstLen == nullptr || (src == nullptr && count > 0)) {
        return kHvInvalidParameter;
    }
    return ii_base::CopyOutBuffer(src, count, dst, dstLen) == ii_base::OutBuffer::kTooSmall ? kHvBufferTooSmall
                                                                                            : kHvOk;
}

HvErrorCode CopyOutArray(const void* src, uint32_t count, void* dst, uint32_t* dstCount, uint32_t elementSize) {
    // The overflow test comes before any copy, so memmove's byte count cannot wrap. For example,
    // with elementSize 8 the largest count accepted is 536870911.
    if (dstCount == nullptr || (src == nullptr && count > 0) || (elementSize != 0 && count > UINT32_MAX / elementSize)) {
        return kHvInvalidParameter;
    }
    if (ii_base::CheckOutBuffer(dst, dstCount, count) == ii_base::OutBuffer::kTooSmall) {
        return kHvBufferTooSmall;
    }
    if (dst != nullptr && count > 0 && elementSize > 0) {
        memmove(dst, src, (size_t)count * elementSize);
    }
    *dstCount = count;
    return kHvOk;
}
