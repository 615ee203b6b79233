// The slot operations that need the window system and the device lock:
// listing (which starts the device notification thread), locking and
// event waiting.
#include <windows.h>

#include <string.h>

#include "ii/slot/device/dev_lock.h"
#include "ii/slot/device/hid_transport.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/token/token_layer.h"

namespace {

enum : uint32_t {
    kLockRound = 500,   // ms a waiting round tries for the device lock
    kEventPause = 500,  // ms between two looks for news
    kListeners = 4,
};

volatile LONG g_listed = 0;
volatile LONG g_users = 0;  // SLOT_USER_* bits
HANDLE g_stop = nullptr;  // set when the library stops; ends blocking waits
INIT_ONCE g_stop_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK MakeStop(PINIT_ONCE, PVOID, PVOID*) {
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return TRUE;
}

HANDLE StopEvent() {
    InitOnceExecuteOnce(&g_stop_once, MakeStop, nullptr, nullptr);
    return g_stop;
}

// Waits the pause between two rounds; false when the library stops.
bool Pause() {
    HANDLE stop = StopEvent();
    if (stop == nullptr) {
        Sleep(kEventPause);
        return true;
    }
    return WaitForSingleObject(stop, kEventPause) == WAIT_TIMEOUT;
}

bool SamePath(const char* a, const char* b) {
    return _stricmp(a, b) == 0;
}

// While no notification thread ran, arrivals and removals went unseen:
// the records are brought in line with the tokens present now, as the
// thread would have done. A device present under a known path may have
// been pulled and pushed in again meanwhile (its old handle then answers
// nothing), so it is opened afresh like any arrival.
void CatchUpOnDevices() {
    HidEnumPort now[HID_PORT_COUNT];
    uint32_t n = 0;
    if (HidListPresent(now, &n) != SLOT_OK) {
        return;
    }
    char path[HID_PATH_MAX];
    for (uint32_t slot = 1; slot <= HID_PORT_COUNT; ++slot) {
        DeviceRecord* r = SlotRecord(slot);
        if (r->path[0] == 0) {
            continue;
        }
        bool present = false;
        for (uint32_t i = 0; i < n && !present; ++i) {
            present = SamePath(r->path, now[i].path);
        }
        if (!present) {
            memcpy(path, r->path, HID_PATH_MAX);
            path[HID_PATH_MAX - 1] = 0;
            SlotRemove(path, SLOT_TRANSPORT_HID);
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        SlotInsert(now[i].path, SLOT_TRANSPORT_HID);
    }
}

}  // namespace

extern "C" void SlotOpsStop(void) {
    HANDLE stop = StopEvent();
    if (stop != nullptr) {
        SetEvent(stop);
    }
}

extern "C" void SlotOpsClose(void) {
    if (g_stop != nullptr) {
        CloseHandle(g_stop);
        g_stop = nullptr;
    }
}

extern "C" uint32_t SlotList(uint32_t* ids, uint32_t* count) {
    return SlotListFor(SLOT_USER_PROVIDER, ids, count);
}

extern "C" uint32_t SlotUserRelease(uint32_t user, uint32_t wait_ms) {
    LONG left = InterlockedAnd(&g_users, ~static_cast<LONG>(user)) & ~static_cast<LONG>(user);
    if (left == 0) {
        StopDeviceWindowThread(wait_ms);
    }
    return static_cast<uint32_t>(left);
}

extern "C" uint32_t SlotListFor(uint32_t user, uint32_t* ids, uint32_t* count) {
    if (count == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *count = SLOT_COUNT;
    InterlockedOr(&g_users, static_cast<LONG>(user));
    bool restart = g_listed != 0 && DeviceWindowThreadRunning() == 0;
    if (InterlockedCompareExchange(&g_listed, 1, 0) == 0) {
        const HidTransportOps* ops = nullptr;
        GetTransportOps(SLOT_TRANSPORT_HID, &ops);
        HidEnumPort ports[HID_PORT_COUNT];
        memset(ports, 0, sizeof ports);
        uint32_t rc = ops->enumerate(ports);
        if (rc != SLOT_OK) {
            SLOT_TRACE("SlotList: enumeration failed(0x%08x)", rc);
            InterlockedExchange(&g_listed, 0);
            return rc;
        }
        uint32_t lock = qntDevLock();
        if (lock != SLOT_OK) {
            InterlockedExchange(&g_listed, 0);
            return lock;
        }
        for (uint32_t i = 0; i < HID_PORT_COUNT; ++i) {
            DeviceRecord* r = SlotRecord(i + 1);
            if (r->path[0] != 0) {
                continue;  // the notification thread of an earlier start filled it
            }
            r->info.slot_id = i + 1;
            r->info.transport = SLOT_TRANSPORT_HID;
            r->ops = ops;
            if (ports[i].state == '1') {
                r->info.state = SLOT_STATE_PRESENT;
                strncpy(r->path, ports[i].path, HID_PATH_MAX - 1);
                r->path[HID_PATH_MAX - 1] = 0;
            }
        }
        qntDevUnlock();
    }
    // Started with the first listing, and again by the first listing after
    // the last user let it go.
    if (StartDeviceWindowThread() == 0) {
        InterlockedExchange(&g_listed, 0);
        return SLOT_RC_NO_THREAD;
    }
    if (restart) {
        CatchUpOnDevices();
    }
    if (ids != nullptr) {
        for (uint32_t i = 0; i < SLOT_COUNT; ++i) {
            ids[i] = SlotRecord(i + 1)->info.slot_id;
        }
    }
    return SLOT_OK;
}

extern "C" uint32_t SlotLock(uint32_t slot) {
    if (slot > SLOT_COUNT) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return qntDevLock();
}

extern "C" uint32_t SlotUnlock(uint32_t slot) {
    if (slot > SLOT_COUNT) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return qntDevUnlock();
}

extern "C" uint32_t SlotWaitEvent(uint8_t block, uint8_t listener, uint8_t* changed, SlotInfo* infos,
                                  uint32_t* count) {
    if (changed == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *changed = 0;
    if (block > 1 || listener >= kListeners) {
        return SLOT_E_BAD_ARGUMENT;
    }
    for (;;) {
        if (qntDevLockTimeout(kLockRound) != SLOT_OK) {
            if (block == 0 || !Pause()) {
                return SLOT_RC_NO_EVENT;
            }
            continue;
        }
        for (uint32_t s = 1; s <= SLOT_COUNT; ++s) {
            DeviceRecord* r = SlotRecord(s);
            uint16_t moved = 0;
            if ((r->info.state & SLOT_STATE_PRESENT) != 0 && r->image_ready != 0 &&
                TokenCheckContentCounter(s, &moved) == SLOT_OK && moved != 0) {
                r->info.state |= SLOT_STATE_CHANGED;
                SlotRaiseListenerFlags();
            }
        }
        if (SlotTakeListenerFlag(listener) != 0) {
            break;
        }
        qntDevUnlock();
        if (block == 0 || !Pause()) {
            return SLOT_RC_NO_EVENT;
        }
    }
    *changed = 1;
    for (uint32_t s = 1; s <= SLOT_COUNT; ++s) {
        DeviceRecord* r = SlotRecord(s);
        if (infos != nullptr) {
            memcpy(&infos[s - 1], &r->info, sizeof(SlotInfo));
        }
        r->info.state &= static_cast<uint8_t>(~SLOT_STATE_CHANGED);
    }
    if (count != nullptr) {
        *count = SLOT_COUNT;
    }
    qntDevUnlock();
    return SLOT_OK;
}
