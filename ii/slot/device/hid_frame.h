// The feature-report frame of the II token, both directions:
//   byte 0 report id (fixes the frame length), byte 1 pad count (zero bytes
//   at the end), byte 2 frame type, then the payload and the pad.
// Pure code: no I/O.
#ifndef II_SLOT_HID_FRAME_H
#define II_SLOT_HID_FRAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : uint8_t {
    HID_FRAME_STATUS = 0,   // byte 2 of a status frame (busy, button)
    HID_FRAME_COMMAND = 4,  // command or reply
    HID_FRAME_RESET = 8,
    HID_FRAME_RSA_KEY_EXCHANGE = 0x20,
    HID_FRAME_RSA_SECURE = 0x24,
};

enum : uint32_t {
    HID_FRAME_HEADER = 3,
    HID_REPLY_FRAME_MAX = 2064,      // a reply is read as report 0x2E of this size
    HID_COMMAND_FRAME_MAX = 4112,    // report id 54, the largest the device takes
    HID_COMMAND_PAYLOAD_MAX = HID_COMMAND_FRAME_MAX - HID_FRAME_HEADER,
    HID_FRAME_BUFFER = 4112,
};

// Report id of a frame carrying a payload of n bytes (L = n + 3), or 0 when
// n exceeds HID_COMMAND_PAYLOAD_MAX.
uint8_t HidReportIdFor(uint32_t n);

// Frame length of a report id; 0 for id 0.
uint32_t HidFrameLength(uint8_t id);

// Largest pad count a reply of this report id may carry (7, 63, 127, else
// 255 for the large ids).
uint32_t HidPadLimit(uint8_t id);

// Builds a frame of the type around payload[0..n) into out (cap bytes).
// *frame_len gets the frame length. Returns 0, 4 for a null argument (null
// payload with n 0 is allowed) or a payload above HID_COMMAND_PAYLOAD_MAX,
// 0xE0600005 when cap is smaller than the frame.
uint32_t HidBuildFrame(uint8_t type, const uint8_t* payload, uint32_t n, uint8_t* out, uint32_t cap,
                       uint32_t* frame_len);

// 1 when buf (received bytes, len of them) is a status frame: report id
// not 0 and frame type 0.
int HidIsStatusFrame(const uint8_t* buf, uint32_t len);

// The parsed parts of a reply frame. data points into the caller's buffer.
typedef struct HidReply {
    uint8_t type;
    const uint8_t* data;  // type 4 and 0x20: reply data without SW; 8, 0x24: all d bytes
    uint32_t data_len;
    uint16_t sw;          // type 4 and 0x20 only, else 0x9000
} HidReply;

// Checks and splits a reply frame read into buf (len bytes were read, at
// most HID_REPLY_FRAME_MAX). Every field from the device is checked before
// use: report id 0 or a frame length beyond len, pad count beyond its
// limit or the frame, an unknown type, or fewer payload bytes than the type
// needs (4: 2, 0x20: 131, 8: 1, 0x24: 13) -> 0x80619FFB. Otherwise 0, with
// *reply filled (the status word is not judged here).
uint32_t ParseFeatureResponse(const uint8_t* buf, uint32_t len, HidReply* reply);

#ifdef __cplusplus
}
#endif

#endif
