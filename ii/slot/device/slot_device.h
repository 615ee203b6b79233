// Device records of the twelve slots: the part that the transport and the
// card commands need (slot head, transport operations, device path, flags).
// The slot layer's records grow here: the PIN cache, the token image
// pointers, the device parameters and the container scan marker join the
// record as the slot operations that use them are built.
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

#ifdef _WIN32
// Arrival and removal of a device at path (transport kind), under the
// device lock. Insert (re)fills a record and raises the listener flags;
// remove closes the transport and resets the record but keeps slot id,
// transport kind and operations. Remove returns the transport's close
// result (0 when no record has the path).
uint32_t SlotInsert(const char* path, uint8_t kind);
uint32_t SlotRemove(const char* path, uint8_t kind);

// The four process-wide listener flags raised by every insertion and
// removal; TakeListenerFlag lowers flag n and says whether it was raised.
int SlotTakeListenerFlag(uint32_t n);
void SlotRaiseListenerFlags(void);

// Slot listing, the device lock and event waiting (slot_ops_win.cpp); see
// slot_api.h. SlotOpsStop ends blocking waits (library unload).
uint32_t SlotList(uint32_t* ids, uint32_t* count);

// Who uses the device notification thread: the provider (its direct
// SlotList calls) and the callers of the exported slot table (the table's
// SlotList). The thread runs while any of them does.
enum : uint32_t {
    SLOT_USER_PROVIDER = 1,
    SLOT_USER_TABLE = 2,
};
// SlotList on behalf of `user`, which it marks as a user; like every
// listing it starts the notification thread when none runs.
uint32_t SlotListFor(uint32_t user, uint32_t* ids, uint32_t* count);
// `user` is done for now. When no user is left the notification thread is
// asked to end and waited for up to wait_ms (outside the loader lock only;
// the thread holds its own module reference, so not waiting is safe too).
// Returns the users left. The next listing starts the thread again.
uint32_t SlotUserRelease(uint32_t user, uint32_t wait_ms);
uint32_t SlotLock(uint32_t slot);
uint32_t SlotUnlock(uint32_t slot);
uint32_t SlotWaitEvent(uint8_t block, uint8_t listener, uint8_t* changed, SlotInfo* infos, uint32_t* count);
void SlotOpsStop(void);
// Library unload, after SlotOpsStop: closes what the event waits used.
void SlotOpsClose(void);

// Connects the slot: opens the transport when it is not open (operation 1
// with the record's path), reads the current charset and language (the
// answer is not used) and, the first time, reads the serial, device id and
// card version into the record, closes an earlier section, reads the
// device-information flag, then opens the token's shared section (its size
// from the card's version numbers, read once) and fills the token image
// from the card or adopts another process's (CreateShareMemoryFile; a
// token without a formatted image connects with an empty one); later calls
// refresh the image (RefreshFileCache).
// Slot 0 or above 12 -> 4, not present -> 7, no operations -> 12. Then the
// token code check and the container scan (SlotConnectFinish).
uint32_t SlotConnect(uint32_t slot, uint16_t code);

// Closes the slot's section and its transport. 4 for a bad slot.
uint32_t SlotDisconnect(uint32_t slot);

// Starts the hidden device-notification window thread (1 when it runs
// already or has started, 0 when it cannot start), waiting up to 5 s until
// its window listens for arrivals. The thread holds its own reference on
// the module (see HvThread). Stop asks it to end and waits up to wait_ms
// until it has exited: 1 when it has (or none ran), 0 when it is still finishing
// (an insertion or removal, which holds the device lock, is never cut
// short; it ends by itself). Never terminated; never waited for from
// DllMain (wait_ms 0 there).
int StartDeviceWindowThread(void);
int StopDeviceWindowThread(uint32_t wait_ms);
// 1 while the thread runs and has not been asked to end.
int DeviceWindowThreadRunning(void);

// Library attach (reason 1) and detach (0): the device lock is opened at
// attach (0 returned when that fails, else 1); detach gives back the
// window thread's record without waiting (on an unload the thread, which
// holds the module, is done already), closes the lock and gives back the
// key-wait notice's thread slot.
int DeviceModuleInit(void* instance, uint32_t reason);
#endif

#ifdef __cplusplus
}
#endif

#endif
