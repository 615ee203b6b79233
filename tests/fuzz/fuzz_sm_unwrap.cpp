// Secure-messaging unwrap of both channels under a fixed session: byte 0
// picks the channel and the output room, the rest is the reply payload.
#include <vector>

#include "ii/slot/device/secure_channel.h"
#include "ii/slot/slot_status.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(sm_unwrap) {
    if (size < 1) {
        return 0;
    }
    HidSession s = {0x01020304u, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                                  0xF0, 0x0F}};
    std::vector<uint8_t> payload(data + 1, data + size);
    uint32_t cap = data[0] & 0x80 ? 4096u : (data[0] & 0x7Fu);
    std::vector<uint8_t> out(cap);
    uint32_t len = cap;
    uint32_t rc = (data[0] & 1) != 0
                      ? ApduSmDecRsa(&s, payload.data(), static_cast<uint32_t>(payload.size()), out.data(), &len)
                      : ApduSmDecSm2(&s, payload.data(), static_cast<uint32_t>(payload.size()), out.data(), &len);
    if ((rc == SLOT_OK || IsCardStatus(rc)) && len > cap) {
        __builtin_trap();
    }
    return 0;
}
