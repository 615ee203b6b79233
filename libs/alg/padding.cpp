/*
 * Adds and removes block padding: left zero fill; PKCS#1 types 1, 2 and 9 laid out as 00, type,
 * filler, 00, data; PKCS#5; and a 0x80 marker followed by zeros. Both directions work out the
 * result length first and share CheckRoom, so a null out only reports the length. Data is copied
 * with memmove before the padding is written, so in and out may be the same buffer.
 */
#include "libs/alg/padding.h"

#include <string.h>

#include "libs/alg/alg_util.h"

namespace {

// The capacity check shared by both directions; returns kHvOk when the
// result may be written (or only its length is asked for).
HvErrorCode CheckRoom(uint8_t* out, uint32_t* outLen, uint32_t need) {
    // Only a given out with a stated capacity can be too small; otherwise the needed length is
    // stored whenever outLen is given.
    if (out != nullptr && outLen != nullptr && *outLen < need) {
        *outLen = need;
        return kHvBufferTooSmall;
    }
    if (outLen != nullptr) {
        *outLen = need;
    }
    return kHvOk;
}

bool IsPkcs1Type(uint32_t type) {
    return type == kPadPkcs1Type1 || type == kPadPkcs1Type2 || type == kPadPkcs1Type9;
}

}  // namespace

HvErrorCode AddPadding(const uint8_t* in, uint32_t inLen, uint32_t type, uint32_t blockLen, uint8_t* out,
                       uint32_t* outLen) {
    if (in == nullptr && inLen > 0) {
        return kHvInvalidParameter;
    }
    if (type == kPadZeroLeft) {
        if (inLen > blockLen) {
            return kHvInvalidParameter;
        }
        HvErrorCode rc = CheckRoom(out, outLen, blockLen);
        if (rc != kHvOk || out == nullptr) {
            return rc;
        }
        if (inLen > 0) {
            // Worked: blockLen 8 and inLen 3 put the data in bytes 5..7 and zeros in 0..4; the
            // data moves before the zeros are written.
            memmove(out + (blockLen - inLen), in, inLen);
        }
        memset(out, 0, blockLen - inLen);
        return kHvOk;
    }
    if (IsPkcs1Type(type)) {
        // Empty data would put the separator in the last byte, which no
        // remover takes for one: refused here as it is there.
        if (blockLen < 3 + kPkcs1MinPadding || inLen == 0 || inLen > blockLen - 3 - kPkcs1MinPadding) {
            return kHvInvalidParameter;
        }
        HvErrorCode rc = CheckRoom(out, outLen, blockLen);
        if (rc != kHvOk || out == nullptr) {
            return rc;
        }
        // Worked: blockLen 64 and inLen 20 give ps 41: 00, type, 41 filler bytes, the 00 separator
        // at byte 43, and data from byte 44.
        uint32_t ps = blockLen - inLen - 3;
        if (inLen > 0) {
            memmove(out + blockLen - inLen, in, inLen);
        }
        out[0] = 0x00;
        out[1] = (uint8_t)type;
        out[2 + ps] = 0x00;
        // The remover ends type 2 filler at its first zero byte, so the filler must contain none.
        if (type == kPadPkcs1Type2) {
            rc = GenNonZeroRandom(out + 2, ps);
            if (rc != kHvOk) {
                memset(out, 0, blockLen);
                return rc;
            }
        } else {
            memset(out + 2, 0xFF, ps);
        }
        return kHvOk;
    }
    if (type == kPadPkcs5 || type == kPadIso80) {
        if (blockLen == 0 || (type == kPadPkcs5 && blockLen > 255)) {
            return kHvInvalidParameter;
        }
        uint32_t r = inLen % blockLen;
        // Worked: blockLen 8 and inLen 13 give r 5 and pad 3, so PKCS#5 appends three 0x03 bytes,
        // and aligned data gets eight 0x08. PKCS#5 needs blockLen up to 255 because pad is written
        // as one byte.
        uint32_t pad = blockLen - r;
        // Aligned data goes as it is, unless its tail would read as padding
        // (a last byte of 0x80 or 0x00): that gets a whole block, so the
        // remover gives back every byte.
        if (type == kPadIso80 && r == 0 && inLen > 0 && in[inLen - 1] != 0x80 && in[inLen - 1] != 0x00) {
            pad = 0;
        }
        // Guards inLen + pad against 32-bit wrap before it becomes the output length.
        if (inLen > UINT32_MAX - pad) {
            return kHvInvalidParameter;
        }
        HvErrorCode rc = CheckRoom(out, outLen, inLen + pad);
        if (rc != kHvOk || out == nullptr) {
            return rc;
        }
        if (inLen > 0) {
            memmove(out, in, inLen);
        }
        if (type == kPadPkcs5) {
            memset(out + inLen, (int)pad, pad);
        } else if (pad > 0) {
            out[inLen] = 0x80;
            memset(out + inLen + 1, 0, pad - 1);
        }
        return kHvOk;
    }
    return kHvInvalidParameter;
}

HvErrorCode RemovePadding(const uint8_t* in, uint32_t inLen, uint32_t type, uint32_t blockLen, uint8_t* out,
                          uint32_t* outLen) {
    if (in == nullptr && inLen > 0) {
        return kHvInvalidParameter;
    }
    uint32_t start = 0;  // data is in[start .. start + len)
    uint32_t len = 0;
    if (type == kPadZeroLeft) {
        if (inLen != blockLen) {
            return kHvInvalidParameter;
        }
        // Every leading zero is stripped, including any that belonged to the data.
        while (start < inLen && in[start] == 0) {
            start++;
        }
        len = inLen - start;
    } else if (IsPkcs1Type(type)) {
        if (inLen != blockLen || blockLen < 3 + kPkcs1MinPadding) {
            return kHvInvalidParameter;
        }
        if (in[0] != 0x00 || in[1] != (uint8_t)type) {
            return kHvInvalidData;
        }
        uint32_t sep = 2;
        if (type == kPadPkcs1Type2) {
            // Type 2 filler may be any nonzero bytes, types 1 and 9 only 0xFF. Both scans stop
            // before the last byte, so at least one data byte remains.
            while (sep < inLen - 1 && in[sep] != 0x00) {
                sep++;
            }
        } else {
            while (sep < inLen - 1 && in[sep] == 0xFF) {
                sep++;
            }
        }
        // The separator must be zero and must have at least kPkcs1MinPadding filler bytes before
        // it.
        if (sep >= inLen - 1 || in[sep] != 0x00 || sep - 2 < kPkcs1MinPadding) {
            return kHvInvalidData;
        }
        start = sep + 1;
        len = inLen - start;
    } else if (type == kPadPkcs5) {
        if (blockLen == 0 || blockLen > 255 || inLen == 0 || inLen % blockLen != 0) {
            return kHvInvalidParameter;
        }
        uint32_t pad = in[inLen - 1];
        if (pad == 0 || pad > blockLen) {
            return kHvInvalidData;
        }
        // Every pad byte must equal the count: a tail of 02 02 removes two bytes, while 01 02 is
        // refused.
        for (uint32_t i = inLen - pad; i < inLen; i++) {
            if (in[i] != pad) {
                return kHvInvalidData;
            }
        }
        len = inLen - pad;
    } else if (type == kPadIso80) {
        if (blockLen == 0) {
            return kHvInvalidParameter;
        }
        uint32_t end = inLen;
        while (end > 0 && in[end - 1] == 0x00) {
            end--;
        }
        // More than a block of trailing zeros cannot be padding.
        if (inLen - end > blockLen) {
            return kHvInvalidData;
        }
        // Worked with blockLen 8: 41 42 43 80 00 00 00 00 loses four zeros and the marker, leaving
        // 3 bytes. Aligned data ending in 0x80 also reads as marked, which is why AddPadding pads
        // such data.
        if (end > 0 && in[end - 1] == 0x80 && inLen - end < blockLen) {
            len = end - 1;
        } else if (end == inLen && inLen % blockLen == 0) {
            len = inLen;  // aligned data carries no padding
        } else {
            return kHvInvalidData;
        }
    } else {
        return kHvInvalidParameter;
    }
    HvErrorCode rc = CheckRoom(out, outLen, len);
    if (rc != kHvOk || out == nullptr) {
        return rc;
    }
    if (len > 0) {
        memmove(out, in + start, len);
    }
    return kHvOk;
}
