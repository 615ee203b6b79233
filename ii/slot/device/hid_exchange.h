// One feature-frame exchange with an II token: send the command frame,
// poll for the reply, sit out busy and button status frames, and give up
// when the device stops answering, so the machine-wide device lock held
// around the exchange is never held forever.
//
// The exchange reaches the device through a HidLink: on Windows the two
// feature calls of the HID platform table on an open handle; in tests any
// peer that answers the same way (a card emulation wired straight in).
#ifndef II_SLOT_HID_EXCHANGE_H
#define II_SLOT_HID_EXCHANGE_H

#include <stdint.h>

#include "ii/slot/device/hid_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

// The device's two feature calls, with Windows results: 0 or the error
// (121 nothing ready yet, 31 device failure or gone, others).
typedef struct HidLink {
    void* context;
    uint32_t (*set_feature)(void* context, const uint8_t* frame, uint32_t length);
    // Reads one report of length bytes into buf (buf[0] holds the report id
    // asked for); at most length bytes are written.
    uint32_t (*get_feature)(void* context, uint8_t* buf, uint32_t length);
    // When not null, set to 1 by an exchange that gave up on the device
    // while it may still be working (the port then resets it first).
    uint8_t* abandoned;
} HidLink;

// Time of the exchange: a monotonic millisecond clock and a sleep. Tests
// install a simulated pair so waits cost nothing; null members restore
// the system's.
typedef struct HidClock {
    uint64_t (*now_ms)(void);
    void (*sleep_ms)(uint32_t ms);
} HidClock;
void HidSetClock(const HidClock* clock);

// The key's button prompt: open_notice gets each new prompt code (once per
// change of code), close_notice is called when an exchange that opened a
// notice ends. Null members: nothing is shown.
typedef struct HidWaitNotice {
    void (*open_notice)(uint8_t prompt_code);
    void (*close_notice)(void);
} HidWaitNotice;
void HidSetWaitNotice(const HidWaitNotice* notice);

enum : uint32_t {
    HID_POLL_STEP_MS = 10,
    HID_SEND_RETRIES = 3,
    // A device silent (no frame at all) for the card's button time-out plus
    // this margin (and never less than HID_MIN_DEADLINE_MS), counted from the
    // send or its last status frame, is given up with 0x8010006E; so is a
    // button wait that goes on that long after the prompt (the card ends its
    // own wait at the time-out). Busy frames are always waited out.
    HID_DEADLINE_MARGIN_MS = 30000,
    HID_MIN_DEADLINE_MS = 150000,
    HID_DEFAULT_BUTTON_TIMEOUT_S = 120,
};

// Sends type and payload[0..n) as one frame and waits for the reply frame,
// which lands in reply_frame (HID_FRAME_BUFFER bytes) and is checked and
// split into *reply. button_timeout_s is the card's button time-out (0 for
// the default) that bounds the wait. Giving up sets *link->abandoned.
// Returns 0, 4 for bad arguments, 0x80619FFB for a malformed reply,
// 0x8010006E when the device fails (error 31), is gone, or gives no answer
// within the deadline, or another Windows error of the feature calls.
// The status word in *reply is not judged here.
uint32_t HidFeature(const HidLink* link, uint8_t type, const uint8_t* payload, uint32_t n, uint8_t* reply_frame,
                    HidReply* reply, uint32_t button_timeout_s);

#ifdef __cplusplus
}
#endif

#endif
