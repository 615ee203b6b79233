#include "ii/slot/device/slot_device.h"

#include <string.h>

#include <vector>

#include "libs/base/out_buffer.h"
#include "ii/slot/device/hid_transport.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "libs/base/wiped.h"

namespace {

DeviceRecord g_records[HID_PORT_COUNT];

enum : uint32_t { kTransmitBuffer = 4096, kCardTimeout = 0x80616FF2u };

}  // namespace

extern "C" uint32_t GetTransportOps(uint32_t kind, const HidTransportOps** out) {
    if (out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    static const HidTransportOps kHid = {HidEnum, HidConnect, HidDisconnect, HidReset, HidSend};
    if (kind != SLOT_TRANSPORT_HID) {
        *out = nullptr;
        return SLOT_E_NOT_SUPPORTED;
    }
    *out = &kHid;
    return SLOT_OK;
}

extern "C" DeviceRecord* SlotRecord(uint32_t slot) {
    return slot >= 1 && slot <= HID_PORT_COUNT ? &g_records[slot - 1] : nullptr;
}

extern "C" uint32_t SlotTransmitApdu(uint32_t slot, uint8_t* reply, uint32_t* reply_len, const uint8_t* cmd,
                                     uint32_t len, uint32_t secure) {
    DeviceRecord* rec = SlotRecord(slot);
    if (rec == nullptr || reply_len == nullptr || cmd == nullptr || (reply == nullptr && *reply_len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (rec->ops == nullptr || rec->ops->send == nullptr) {
        return SLOT_E_NO_TRANSPORT;
    }
    std::vector<uint8_t> buf(kTransmitBuffer);
    uint32_t n = kTransmitBuffer;
    uint32_t rc = rec->ops->send(slot - 1, buf.data(), &n, cmd, len, static_cast<int32_t>(secure));
    if (rc == kCardTimeout) {
        rc = SLOT_E_CARD_TIMEOUT;
    }
    // The reply data comes with card statuses too (for example 63Cx has
    // none, but others may): copy whatever fits the caller's stated room.
    // A malformed reply shares the card-status range but is no card status:
    // it returns its code with nothing written and the length untouched.
    if (rc == SLOT_E_MALFORMED || rc == SLOT_E_BAD_SM4_REPLY) {
        ii_slot::Wipe(buf.data(), buf.size());
        return rc;
    }
    if (rc == SLOT_OK || IsCardStatus(rc) || rc == SLOT_E_CARD_TIMEOUT) {
        if (n > kTransmitBuffer) {
            n = kTransmitBuffer;
        }
        if (ii_base::CopyOutBuffer(buf.data(), n, reply, reply_len) != ii_base::OutBuffer::kFits && n > 0) {
            rc = rc == SLOT_OK ? SLOT_E_BUFFER_TOO_SMALL : rc;
        }
        *reply_len = n;
    } else if (rc == SLOT_E_BUFFER_TOO_SMALL) {
        *reply_len = n;
    } else {
        *reply_len = 0;
    }
    ii_slot::Wipe(buf.data(), buf.size());
    return rc;
}
