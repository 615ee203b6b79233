// Internal helpers of the card command modules (C++ only, never exported):
// command headers and length fields, the send path with its failure trace,
// and the output-buffer rule. Wiped buffers come from wiped.h.
#ifndef II_SLOT_CARD_BUILD_H
#define II_SLOT_CARD_BUILD_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "libs/base/bytes.h"
#include "libs/base/out_buffer.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "libs/base/wiped.h"

namespace ii_slot {

inline uint32_t PutHeader(uint8_t* out, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
    out[0] = cla;
    out[1] = ins;
    out[2] = p1;
    out[3] = p2;
    return 4;
}

// Lc: one byte up to 255 (unless force_ext), else 00 hi lo.
inline uint32_t PutLc(uint8_t* out, uint32_t lc, bool force_ext) {
    if (lc <= 255 && !force_ext) {
        out[0] = static_cast<uint8_t>(lc);
        return 1;
    }
    out[0] = 0;
    out[1] = static_cast<uint8_t>(lc >> 8);
    out[2] = static_cast<uint8_t>(lc);
    return 3;
}

inline uint32_t PutBe16(uint8_t* out, uint16_t v) {
    ii_base::StoreBe16(out, v);
    return 2;
}

using ii_base::LoadBe16;

// Sends through the slot's one path to the card. A failure is traced by
// the command's class and instruction only.
inline uint32_t SendCommand(uint32_t slot, const uint8_t* cmd, uint32_t len, uint32_t secure, uint8_t* reply,
                            uint32_t* reply_len) {
    uint32_t rc = SlotTransmitApdu(slot, reply, reply_len, cmd, len, secure);
    if (rc != SLOT_OK) {
        SLOT_TRACE("card command %02X %02X failed(0x%08x)", cmd[0], cmd[1], rc);
    }
    return rc;
}

// For replies read into a buffer of the command's own: a reply that does
// not fit it is not the caller's "too small" but a malformed reply.
inline uint32_t OwnBufferReply(uint32_t rc) { return rc == SLOT_E_BUFFER_TOO_SMALL ? SLOT_E_MALFORMED : rc; }

// The output-buffer rule: a null out asks for the size (*out_len = need,
// SLOT_OK, *go false); a capacity below need gives too_small with
// *out_len = need (*go false); otherwise *go is true.
inline uint32_t CheckOutput(const uint8_t* out, uint32_t* out_len, uint32_t need, uint32_t too_small, bool* go) {
    ii_base::OutBuffer r = ii_base::CheckOutBuffer(out, out_len, need);
    *go = r == ii_base::OutBuffer::kFits;
    return r == ii_base::OutBuffer::kTooSmall ? too_small : SLOT_OK;
}

}  // namespace ii_slot

#endif
