// Device records of the twelve slots: the part that the transport and the
// card commands need (slot head, transport operations, device path, flags).
#ifndef II_SLOT_SLOT_DEVICE_H
#define II_SLOT_SLOT_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#include "ii/slot/device/hid_port.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/device/slot_sharemem.h"

#ifdef __cplusplus
extern "C" {
#endif

// SlotInfo (the 72-byte head of each record) is declared with the
// other public records in slot_api.h.

enum : uint8_t {
    SLOT_STATE_PRESENT = 1,
    SLOT_STATE_CHANGED = 2,
    SLOT_EVENT_INSERTED = 1,
    SLOT_EVENT_REMOVED = 2,
    SLOT_TRANSPORT_HID = 1,
};

// What enumeration reports per port.
typedef struct HidEnumPort {
    uint8_t state;  // '1' known, '0' not
    char path[HID_PATH_MAX];
} HidEnumPort;

// Transport operations of transport kind 1, in this order.
typedef struct HidTransportOps {
    uint32_t (*enumerate)(HidEnumPort out[HID_PORT_COUNT]);
    uint32_t (*connect)(uint32_t port, const char* path);
    uint32_t (*disconnect)(uint32_t port);
    uint32_t (*reset)(uint32_t port, uint8_t* atr, uint32_t* len);
    uint32_t (*send)(uint32_t port, uint8_t* reply, uint32_t* reply_len, const uint8_t* cmd, uint32_t len,
                     int32_t secure);
} HidTransportOps;

// The operations of transport kind 1 into *out; 0, or 11 for another kind,
// 4 for a null out.
uint32_t GetTransportOps(uint32_t kind, const HidTransportOps** out);

typedef struct DeviceRecord {
    SlotInfo info;
    const HidTransportOps* ops;
    uint8_t last_event;
    uint8_t transport_open;
    uint8_t image_ready;
    char path[HID_PATH_MAX];
    uint16_t card_version;
    uint8_t info_flag;
    ShareMemoryHandle share;  // the token image section (Windows)
} DeviceRecord;

// The record of slot (1..12), or null.
DeviceRecord* SlotRecord(uint32_t slot);

// The slot layer's one path to the card: sends cmd over the slot's
// transport (port slot - 1) into a 4096-byte buffer and copies the reply
// to the caller. *reply_len is reply's capacity on entry and the reply
// length on return; a reply longer than the capacity gives 0xE0600005 with
// the needed length and nothing copied. reply may be null with capacity 0.
// Returns 0, 4 for a slot of 0 or above 12 or bad pointers, 2 when the
// record has no transport, 269 for card status 6FF2, or the transport's
// code.
uint32_t SlotTransmitApdu(uint32_t slot, uint8_t* reply, uint32_t* reply_len, const uint8_t* cmd, uint32_t len,
                          uint32_t secure);

#ifdef __cplusplus
}
#endif

#endif
