// The reply-frame parser: any bytes the device may return.
#include <string.h>

#include <vector>

#include "ii/slot/device/hid_frame.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(frame) {
    // The poll buffer holds at most a reply frame; a copy of exactly the
    // bytes given lets the sanitizer see any read past them.
    size_t n = size < size_t{HID_REPLY_FRAME_MAX} ? size : size_t{HID_REPLY_FRAME_MAX};
    std::vector<uint8_t> buf(data, data + n);
    HidReply r;
    if (ParseFeatureResponse(buf.data(), static_cast<uint32_t>(n), &r) == 0) {
        if (r.data_len > n || (r.data_len > 0 && (r.data < buf.data() || r.data + r.data_len > buf.data() + n))) {
            __builtin_trap();
        }
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < r.data_len; ++i) {
            sink = sink ^ r.data[i];
        }
    }
    HidIsStatusFrame(buf.data(), static_cast<uint32_t>(n));
    return 0;
}
