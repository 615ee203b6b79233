// Arrival and removal of II tokens: the hidden notification window, and the
// record changes it makes under the device lock.
#include <windows.h>
#include <dbt.h>

#include <string.h>

#include "libs/oslayer/sync.h"
#include "ii/slot/card/card_apdu.h"
#include "ii/slot/device/dev_lock.h"
#include "libs/config/device_ids.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/device/hid_transport.h"
#include "ii/slot/dialogs/pin_notice.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/token/token_image.h"

namespace {

const char kWindowClass[] = "B8C541FB-F418-4954-900E-CD9084B0461Eqnt";
constexpr DWORD kReadyWaitMs = 5000;
const GUID kHidGuid = {II_HID_GUID_DATA1, II_HID_GUID_DATA2, II_HID_GUID_DATA3, II_HID_GUID_DATA4};

volatile LONG g_listener_flags[4] = {0, 0, 0, 0};
// The window thread's record; start and stop are serialised by g_life.
HvThread* g_thread = nullptr;
SRWLOCK g_life = SRWLOCK_INIT;
HANDLE g_ready = nullptr;  // set once the window listens (or could not); kept for later starts
volatile LONG g_stopping = 0;
HINSTANCE g_instance = nullptr;

// The device lock for an insertion or removal: bounded rounds, given up
// (WAIT_TIMEOUT) once the library stops, so that no thread stays inside
// the library after its unload.
uint32_t LockUnlessStopping() {
    for (;;) {
        uint32_t rc = qntDevLockTimeout(500);
        if (rc != WAIT_TIMEOUT || g_stopping != 0) {
            return rc;
        }
    }
}

void RaiseListeners() {
    for (volatile LONG& f : g_listener_flags) {
        InterlockedExchange(&f, 1);
    }
}

DeviceRecord* FindByPath(const char* path, uint32_t* index) {
    for (uint32_t i = 1; i <= HID_PORT_COUNT; ++i) {
        DeviceRecord* r = SlotRecord(i);
        if (r->path[0] != 0 && _stricmp(r->path, path) == 0) {
            *index = i - 1;
            return r;
        }
    }
    return nullptr;
}

void ResetRecord(DeviceRecord* r, uint32_t index, bool keep_transport) {
    const HidTransportOps* ops = r->ops;
    uint8_t transport = r->info.transport;
    memset(r, 0, sizeof *r);
    SlotOpsReset(index + 1);
    r->info.slot_id = index + 1;
    if (keep_transport) {
        r->ops = ops;
        r->info.transport = transport;
    }
}

// The path of a device-interface broadcast of the HID class, in the ANSI
// code page, when it names the II token.
bool TokenPathOf(LPARAM lp, char* path, int cap) {
    auto* hdr = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
    if (hdr == nullptr || hdr->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return false;
    }
    auto* di = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lp);
    if (!IsEqualGUID(di->dbcc_classguid, kHidGuid)) {
        return false;
    }
    if (WideCharToMultiByte(CP_ACP, 0, di->dbcc_name, -1, path, cap, nullptr, nullptr) == 0) {
        return false;
    }
    return IsSupportHidKey(path) != 0;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DEVICECHANGE && (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE)) {
        char path[HID_PATH_MAX];
        bool arrival = wp == DBT_DEVICEARRIVAL;
        SLOT_TRACE(arrival ? "DBT_DEVICEARRIVAL BEGIN" : "DBT_DEVICEREMOVECOMPLETE BEGINE");
        if (g_stopping == 0 && TokenPathOf(lp, path, sizeof path)) {
            if (arrival) {
                SlotInsert(path, SLOT_TRANSPORT_HID);
            } else {
                SlotRemove(path, SLOT_TRANSPORT_HID);
            }
        }
        SLOT_TRACE(arrival ? "DBT_DEVICEARRIVAL END" : "DBT_DEVICEREMOVECOMPLETE END");
        return TRUE;
    }
    if (msg == WM_CLOSE) {
        return 0;
    }
    if (msg == WM_DESTROY) {
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// The window, its class and its notification live and die on this thread;
// the class is unregistered at the end, because a class left behind would
// keep pointing at this module's window procedure after an unload.
DWORD WINAPI DeviceWindowThread(void* param) {
    auto* self = static_cast<HvThread*>(param);
    HANDLE ready = static_cast<HANDLE>(self->context);
    WNDCLASSA wc = {};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = g_instance;
    wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = kWindowClass;
    bool registered = RegisterClassA(&wc) != 0;
    HWND hwnd = CreateWindowA(kWindowClass, "", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr, g_instance,
                              nullptr);
    HDEVNOTIFY note = nullptr;
    const HidPlatform* hp = HidPlatformActive();
    if (hwnd != nullptr && hp != nullptr) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = kHidGuid;
        note = hp->RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    SetEvent(ready);
    // Messages until the thread is asked to end (or a WM_QUIT comes).
    bool quit = hwnd == nullptr;
    while (!quit && MsgWaitForMultipleObjects(1, &self->stop, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
        MSG m;
        while (!quit && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) {
                quit = true;
            } else {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
    }
    if (note != nullptr && hp != nullptr) {
        hp->UnregisterDeviceNotification(note);
    }
    if (hwnd != nullptr) {
        DestroyWindow(hwnd);
    }
    if (registered) {
        UnregisterClassA(kWindowClass, g_instance);
    }
    return 0;
}

}  // namespace

extern "C" int SlotTakeListenerFlag(uint32_t n) {
    if (n >= 4) {
        return 0;
    }
    return InterlockedExchange(&g_listener_flags[n], 0) != 0 ? 1 : 0;
}

extern "C" void SlotRaiseListenerFlags(void) { RaiseListeners(); }

extern "C" uint32_t SlotConnect(uint32_t slot, uint16_t code) {
    DeviceRecord* r = SlotRecord(slot);
    if (r == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    SLOT_TRACE("SlotConnect Enter! lSlot=%u", static_cast<unsigned>(slot));
    if ((r->info.state & SLOT_STATE_PRESENT) == 0) {
        return SLOT_E_NOT_PRESENT;
    }
    if (r->ops == nullptr) {
        return SLOT_E_NO_TRANSPORT_OPS;
    }
    if (r->transport_open == 0) {
        uint32_t rc = r->ops->connect(slot - 1, r->path);
        if (rc != SLOT_OK) {
            return rc;
        }
        r->transport_open = 1;
    }
    // The current charset and language; the answer is not used.
    uint8_t charset = 0, language = 0;
    uint32_t rc = CosGetCharsetLanguage(slot, &charset, &language);
    if (rc != SLOT_OK) {
        SLOT_TRACE("SlotConnect: charset(0x%08x)", rc);
    }
    if (r->image_ready != 0) {
        rc = RefreshFileCache(slot);
        return rc != SLOT_OK ? rc : SlotConnectFinish(slot, code);
    }
    uint8_t serial[10];
    char id[17];
    uint16_t version = 0;
    uint8_t flag = 0;
    rc = CosGetSerial(slot, serial);
    if (rc == SLOT_OK) {
        rc = CosGetDeviceId(slot, id);
    }
    if (rc == SLOT_OK) {
        rc = CosGetCardVersion(slot, &version);
    }
    if (rc == SLOT_OK) {
        memset(r->info.serial, 0, sizeof r->info.serial);
        memcpy(r->info.serial, serial, 10);
        memcpy(r->info.device_id, id, 17);
        r->card_version = version;
        TokenImageDetach(slot);
        CloseShareMemory(&r->share);
        rc = CosGetDeviceInfo(slot, nullptr, &flag);
    }
    if (rc != SLOT_OK) {
        SLOT_TRACE("SlotConnect: reading the token failed(0x%08x)", rc);
        return rc;
    }
    r->info_flag = flag;
    // The token image: the card's version numbers give the section's size;
    // the section is opened or created, then filled from the card or
    // adopted from another process. A token without a formatted image
    // connects with an empty one.
    rc = CreateShareMemoryFile(slot, nullptr);
    if (rc == TOKEN_E_NOT_FORMATTED) {
        rc = SLOT_OK;
    }
    if (rc != SLOT_OK) {
        SLOT_TRACE("SlotConnect: token image failed(0x%08x)", rc);
        return rc;
    }
    r->image_ready = 1;
    return SlotConnectFinish(slot, code);
}

extern "C" uint32_t SlotDisconnect(uint32_t slot) {
    DeviceRecord* r = SlotRecord(slot);
    if (r == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    TokenImageDetach(slot);
    uint32_t rc = CloseShareMemory(&r->share);
    if (rc != SLOT_OK) {
        return rc;
    }
    r->image_ready = 0;
    rc = r->ops != nullptr ? r->ops->disconnect(slot - 1) : SLOT_OK;
    r->transport_open = 0;
    return rc;
}

extern "C" uint32_t SlotInsert(const char* path, uint8_t kind) {
    if (path == nullptr || strlen(path) >= HID_PATH_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t lock = LockUnlessStopping();
    if (lock != 0) {
        return lock;
    }
    uint32_t index = 0;
    DeviceRecord* r = FindByPath(path, &index);
    if (r == nullptr) {
        for (uint32_t i = 1; i <= HID_PORT_COUNT && r == nullptr; ++i) {
            if (SlotRecord(i)->path[0] == 0) {
                r = SlotRecord(i);
                index = i - 1;
            }
        }
    }
    uint32_t rc = SLOT_OK;
    if (r != nullptr) {
        SLOT_TRACE("SlotInsert nIndex=%u", static_cast<unsigned>(index));
        TokenImageDetach(index + 1);
        CloseShareMemory(&r->share);
        ResetRecord(r, index, false);
        r->info.state = SLOT_STATE_PRESENT;
        r->info.transport = kind;
        GetTransportOps(kind, &r->ops);
        r->last_event = SLOT_EVENT_INSERTED;
        memcpy(r->path, path, strlen(path) + 1);
        rc = SlotConnect(index + 1, 0);
        SLOT_TRACE("SlotInsert SlotConnect(0x%08x) %s", rc, path);
    }
    RaiseListeners();
    qntDevUnlock();
    return rc;
}

extern "C" uint32_t SlotRemove(const char* path, uint8_t kind) {
    if (path == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t lock = LockUnlessStopping();
    if (lock != 0) {
        return lock;
    }
    uint32_t index = 0;
    DeviceRecord* r = FindByPath(path, &index);
    uint32_t rc = SLOT_OK;
    if (r != nullptr) {
        SLOT_TRACE("SlotRemove Remove nIndex=%u", static_cast<unsigned>(index));
        TokenImageDetach(index + 1);
        CloseShareMemory(&r->share);
        rc = r->ops != nullptr && r->ops->disconnect != nullptr ? r->ops->disconnect(index) : SLOT_OK;
        ResetRecord(r, index, true);
        r->last_event = SLOT_EVENT_REMOVED;
        RaiseListeners();
    }
    qntDevUnlock();
    return rc;
}

extern "C" int StartDeviceWindowThread(void) {
    AcquireSRWLockExclusive(&g_life);
    if (g_thread != nullptr && !HvThreadStopRequested(g_thread)) {
        ReleaseSRWLockExclusive(&g_life);
        return 1;
    }
    if (g_thread != nullptr) {
        HvThreadStop(g_thread, 0);  // asked before; it ends by itself
        g_thread = nullptr;
    }
    InterlockedExchange(&g_stopping, 0);
    if (g_ready == nullptr) {
        g_ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (g_ready == nullptr) {
            ReleaseSRWLockExclusive(&g_life);
            return 0;
        }
    }
    ResetEvent(g_ready);
    g_thread = HvThreadStart(DeviceWindowThread, g_ready);
    int started = g_thread != nullptr ? 1 : 0;
    if (started != 0) {
        // Until the window is registered, arrivals would go unseen; a slow
        // start (first use of the window system) gets a few seconds.
        HANDLE both[2] = {g_ready, g_thread->done};
        WaitForMultipleObjects(2, both, FALSE, kReadyWaitMs);
    }
    ReleaseSRWLockExclusive(&g_life);
    return started;
}

extern "C" int StopDeviceWindowThread(uint32_t wait_ms) {
    AcquireSRWLockExclusive(&g_life);
    HvThread* t = g_thread;
    g_thread = nullptr;
    if (t != nullptr) {
        // Insertions and removals waiting for the device lock give up.
        InterlockedExchange(&g_stopping, 1);
    }
    ReleaseSRWLockExclusive(&g_life);
    // Waited for until it has exited: an unload that follows then runs on
    // the caller's thread (see HvThreadStopAndJoin).
    return t == nullptr || HvThreadStopAndJoin(t, wait_ms) == HV_OK ? 1 : 0;
}

extern "C" int DeviceWindowThreadRunning(void) {
    AcquireSRWLockShared(&g_life);
    int running = g_thread != nullptr && !HvThreadStopRequested(g_thread) ? 1 : 0;
    ReleaseSRWLockShared(&g_life);
    return running;
}

extern "C" int DeviceModuleInit(void* instance, uint32_t reason) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = static_cast<HINSTANCE>(instance);
        HidLoadSupportedIds();
        return OpenDevShareMutex() == 0 ? 1 : 0;
    }
    if (reason == DLL_PROCESS_DETACH) {
        // The window thread holds its own reference on the module, so on an
        // unload it is done already: only its record is given back.
        StopDeviceWindowThread(0);
        // Connected tokens keep a device handle and a token image section:
        // given back, or every load and unload would leave them behind.
        for (uint32_t slot = 1; slot <= HID_PORT_COUNT; ++slot) {
            DeviceRecord* r = SlotRecord(slot);
            if (r->transport_open != 0 || r->image_ready != 0) {
                SlotDisconnect(slot);
            }
        }
        if (g_ready != nullptr) {
            CloseHandle(g_ready);
            g_ready = nullptr;
        }
        CloseDevShareMutex();
        ii_slot::CardWaitNoticeDetach();
    }
    return 1;
}
