// Both negotiation replies through a fake HID link: byte 0 picks the
// channel and whether the rest is a whole reply frame or the payload of a
// well-formed one (type 0x20 for the RSA channel, type 4 for the SM2 one).
#include <string.h>

#include <vector>

#include "ii/alg/alg_lib.h"
#include "ii/slot/hid_exchange.h"
#include "ii/slot/hid_frame.h"
#include "ii/slot/secure_channel.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

struct Reply {
    std::vector<uint8_t> frame;
};

uint32_t Set(void*, const uint8_t*, uint32_t) { return 0; }

uint32_t Get(void* ctx, uint8_t* buf, uint32_t len) {
    const Reply* r = static_cast<const Reply*>(ctx);
    if (r->frame.empty()) {
        return 31;  // the device is gone: no endless polling
    }
    memcpy(buf, r->frame.data(), r->frame.size() < len ? r->frame.size() : len);
    return 0;
}

}  // namespace

II_FUZZ_TARGET(negotiation) {
    static const bool started = AlgLibInit() == 0;
    if (!started || size < 1) {
        return 0;
    }
    bool rsa = (data[0] & 1) != 0;
    Reply reply;
    if ((data[0] & 2) != 0) {
        reply.frame.assign(data + 1, data + size);
        if (reply.frame.size() > HID_REPLY_FRAME_MAX) {
            reply.frame.resize(HID_REPLY_FRAME_MAX);
        }
        // A status frame forever would be waited out: make it a reply.
        if (reply.frame.size() < 3) {
            reply.frame.resize(3);
        }
        if (reply.frame[2] == 0) {
            reply.frame[2] = 4;
        }
    } else {
        reply.frame.resize(HID_FRAME_BUFFER);
        uint32_t n = 0;
        if (HidBuildFrame(rsa ? 0x20 : 4, data + 1, static_cast<uint32_t>(size - 1), reply.frame.data(),
                          static_cast<uint32_t>(reply.frame.size()), &n) != 0 ||
            n > HID_REPLY_FRAME_MAX) {
            return 0;
        }
        reply.frame.resize(n);
    }
    HidLink link = {&reply, Set, Get, nullptr};
    HidSession s;
    memset(&s, 0xA5, sizeof s);
    uint32_t rc = rsa ? NegotiateKeyRsa(&link, 0, &s) : NegotiateKeySm2(&link, 0, &s);
    if (rc != 0) {
        // A failed negotiation leaves no half-made session.
        static const HidSession kEmpty = {};
        if (memcmp(&s, &kEmpty, sizeof s) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
