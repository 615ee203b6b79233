/*
 * Maps payload sizes to report ids and back, in four bands whose frame lengths step by 8, 64, 128
 * and 256 bytes. It builds outgoing frames from them and checks incoming ones. HidBuildFrame takes
 * its id from HidReportIdFor and its length from HidFrameLength. ParseFeatureResponse bounds every
 * device byte with HidFrameLength and HidPadLimit.
 */
#include "ii/slot/device/hid_frame.h"

#include <string.h>

#include "ii/slot/slot_status.h"

// HidFrameLength(54) is 1040 + 256 * 12 = 4112, the command maximum.
static_assert(HID_COMMAND_FRAME_MAX == 1040 + 256 * (54 - 42), "largest command frame is report id 54");
static_assert(HID_REPLY_FRAME_MAX == 1040 + 256 * (46 - 42), "reply buffer holds report id 46");

extern "C" uint8_t HidReportIdFor(uint32_t n) {
    if (n > HID_COMMAND_PAYLOAD_MAX) {
        return 0;
    }
    uint32_t l = n + HID_FRAME_HEADER;
    // Example: n 10 gives l 13 and id (13 + 7) / 8 = 2, which is a 16-byte frame with 3 pad bytes.
    if (l <= 272) {
        return static_cast<uint8_t>((l + 7) / 8);
    }
    if (l <= 528) {
        return static_cast<uint8_t>(34 + (l - 272 + 63) / 64);
    }
    if (l <= 1040) {
        return static_cast<uint8_t>(38 + (l - 528 + 127) / 128);
    }
    // Example: n 4109 gives l 4112 and id 42 + 3327 / 256 = 54.
    return static_cast<uint8_t>(42 + (l - 1040 + 255) / 256);
}

extern "C" uint32_t HidFrameLength(uint8_t id) {
    if (id == 0) {
        return 0;
    }
    // Inverse of HidReportIdFor: the bands meet at ids 34, 38 and 42, with lengths 272, 528 and
    // 1040.
    if (id <= 34) {
        return 8u * id;
    }
    if (id <= 38) {
        return 272u + 64u * (id - 34u);
    }
    if (id <= 42) {
        return 528u + 128u * (id - 38u);
    }
    return 1040u + 256u * (id - 42u);
}

extern "C" uint32_t HidPadLimit(uint8_t id) {
    // One less than each band's step, the most that rounding up within that band can add.
    if (id < 35) {
        return 7;
    }
    if (id <= 38) {
        return 63;
    }
    if (id <= 42) {
        return 127;
    }
    return 255;
}

extern "C" uint32_t HidBuildFrame(uint8_t type, const uint8_t* payload, uint32_t n, uint8_t* out, uint32_t cap,
                                  uint32_t* frame_len) {
    if (out == nullptr || frame_len == nullptr || (payload == nullptr && n > 0) || n > HID_COMMAND_PAYLOAD_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t id = HidReportIdFor(n);
    uint32_t len = HidFrameLength(id);
    // The needed length is reported even on failure, so the caller can size its buffer.
    if (cap < len) {
        *frame_len = len;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    memset(out, 0, len);
    out[0] = id;
    out[1] = static_cast<uint8_t>(len - n - HID_FRAME_HEADER);
    out[2] = type;
    if (n > 0) {
        memcpy(out + HID_FRAME_HEADER, payload, n);
    }
    *frame_len = len;
    return SLOT_OK;
}

extern "C" int HidIsStatusFrame(const uint8_t* buf, uint32_t len) {
    return buf != nullptr && len >= HID_FRAME_HEADER && buf[0] != 0 && buf[2] == HID_FRAME_STATUS ? 1 : 0;
}

extern "C" uint32_t ParseFeatureResponse(const uint8_t* buf, uint32_t len, HidReply* reply) {
    if (buf == nullptr || reply == nullptr || len < HID_FRAME_HEADER) {
        return SLOT_E_MALFORMED;
    }
    uint8_t id = buf[0];
    uint32_t flen = HidFrameLength(id);
    // The report id is the device's word for how much to read: never beyond
    // what actually arrived.
    if (id == 0 || flen > len || flen > HID_REPLY_FRAME_MAX) {
        return SLOT_E_MALFORMED;
    }
    uint32_t pad = buf[1];
    // The second test keeps flen - 3 - pad from wrapping below zero.
    if (pad > HidPadLimit(id) || pad > flen - HID_FRAME_HEADER) {
        return SLOT_E_MALFORMED;
    }
    uint32_t d = flen - HID_FRAME_HEADER - pad;
    const uint8_t* p = buf + HID_FRAME_HEADER;
    reply->type = buf[2];
    reply->sw = 0x9000;
    switch (buf[2]) {
        case HID_FRAME_COMMAND:
        case HID_FRAME_RSA_KEY_EXCHANGE:
            // Example: type 4 with d 2 yields no data, and sw comes from the last two bytes.
            if (d < (buf[2] == HID_FRAME_COMMAND ? 2u : 131u)) {
                return SLOT_E_MALFORMED;
            }
            reply->data = p;
            reply->data_len = d - 2;
            reply->sw = static_cast<uint16_t>(p[d - 2] << 8 | p[d - 1]);
            return SLOT_OK;
        case HID_FRAME_RESET:
        case HID_FRAME_RSA_SECURE:
            // These types keep all d bytes as data and leave sw at 0x9000.
            if (d < (buf[2] == HID_FRAME_RESET ? 1u : 13u)) {
                return SLOT_E_MALFORMED;
            }
            reply->data = p;
            reply->data_len = d;
            return SLOT_OK;
        default:
            return SLOT_E_MALFORMED;
    }
}
