// Quessar's PKCS#11 interface: library lifetime, the slot table, sessions,
// login, the slot-event thread, the two-level lock (module mutex, then the
// slot's device lock) and the vendor extras. Everything that touches a
// token goes through the token library.
#define QUESSAR_BUILD
#include <openssl/crypto.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "libs/alg/alg_bytes.h"
#include "legacy/p11/p11_mechanisms.h"
#include "legacy/p11/p11_module.h"
#include "legacy/pklib/pklib_internal.h"
#include "legacy/pklib/pklib_objects.h"
#include "legacy/p11/quessar_services.h"

extern "C" {
// Vendor extensions with C linkage; they are defined in the extern "C" block below and take part
// in the same locking as the standard entry points.
CK_RV CK_CALL C_InitTokenEx(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
CK_RV CK_CALL C_BlankToken(CK_SLOT_ID slotID, CK_BYTE_PTR pData, CK_ULONG ulLen);
CK_RV CK_CALL C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG kind, CK_BYTE_PTR pData, CK_ULONG ulLen);
CK_RV CK_CALL C_GetStateInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pState, CK_ULONG flag, CK_ULONG reserved);
CK_RV CK_CALL C_GetDVTokenHandle(CK_SLOT_ID slotID, CK_ULONG_PTR pHandle);
CK_RV CK_CALL C_GetInstanceHandle(HINSTANCE* phInstance);
CK_RV CK_CALL C_RegisterDevNotification(CK_ULONG callerId, CK_ULONG remove);
CK_RV CK_CALL C_LockToken(CK_SESSION_HANDLE hSession);
CK_RV CK_CALL C_UnLockToken(CK_SESSION_HANDLE hSession);
CK_RV CK_CALL C_LockPKCS();
CK_RV CK_CALL C_UnLockPKCS();
CK_RV CK_CALL C_DestroyAllRVLTObject(CK_SESSION_HANDLE hSession);
}

// Only read in this file, by C_GetInstanceHandle, which hands it out as it stands.
HINSTANCE g_quessarInstance = nullptr;

namespace {

// The thread state cycles Stopped, Starting (set by StartP11EventThread), Running (set by the
// thread), StopAsked (set by StopP11EventThread), then Starting and Stopped as the thread leaves.
// Starting counts as running, so a stop asked before the thread reaches its compare-exchange still
// ends the loop, because that exchange only moves Starting to Running.
enum : LONG { kThreadStarting = 0, kThreadStopAsked = 1, kThreadStopped = 2, kThreadRunning = 3 };

// How long C_Finalize waits for the slot-event thread, how long the thread
// waits for the module mutex at a time, and how long C_GetSlotList waits
// for pending device changes to be taken in.
const DWORD kThreadJoinMs = 5000;
const DWORD kEventMutexWaitMs = 100;
const DWORD kDevChangeWaitMs = 3000;

// The module's single global state. initialized is read without the mutex by every entry point;
// the slot table and sessions are changed only with the mutex held.
struct Module {
    volatile LONG initialized = 0;
    HANDLE mutex = nullptr;
    // A block is free when its slotId is 0. A session handle's upper 16 bits index this array, so
    // a block's position must not change while it has sessions.
    SlotBlock slots[kP11SlotCount];
    HANDLE thread = nullptr;
    volatile LONG threadState = kThreadStopped;
    CK_C_INITIALIZE_ARGS args = {};
    // Set only when the caller passed all four mutex callbacks without CKF_OS_LOCKING_OK; the
    // callbacks are stored but never called.
    bool argsRecorded = false;
    Pkcs11Settings settings = {};
};
Module g;

// The caller-id registry has its own std::mutex, so C_RegisterDevNotification works without
// C_Initialize and never touches the module mutex. A zero cell is free.
std::mutex g_registryLock;
uint32_t g_registry[8] = {};

bool Initialized() {
    return g.initialized != 0;
}

// ---- Module mutex ----

CK_RV TakeModuleMutex(DWORD timeoutMs = INFINITE) {
    if (g.mutex == nullptr) {
        return CKR_CANT_LOCK;
    }
    DWORD w = WaitForSingleObject(g.mutex, timeoutMs);
    // WAIT_ABANDONED counts as taken: the wait then gives ownership of a mutex whose holder thread
    // ended without releasing it.
    return (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV ReleaseModuleMutex() {
    // ReleaseMutex fails when the calling thread does not own the mutex, which becomes
    // CKR_MUTEX_BAD.
    return (g.mutex != nullptr && ReleaseMutex(g.mutex)) ? CKR_OK : CKR_MUTEX_BAD;
}

// ---- Slots and sessions ----

void DropPin(SlotBlock* b) {
    if (b->pin != nullptr) {
        // The PIN is wiped before the memory goes back to the heap, so freed blocks hold no PIN
        // bytes.
        ii_alg::Wipe(b->pin, b->pinLength);
        free(b->pin);
    }
    b->pin = nullptr;
    b->pinLength = 0;
}

CK_RV StorePin(SlotBlock* b, const uint8_t* pin, CK_ULONG length) {
    // Any old PIN goes first. A null or empty PIN then leaves none stored and still succeeds,
    // which is the path of a no-PIN user login.
    DropPin(b);
    if (pin == nullptr || length == 0) {
        return CKR_OK;
    }
    b->pin = static_cast<uint8_t*>(malloc(length));
    if (b->pin == nullptr) {
        return CKR_HOST_MEMORY;
    }
    memcpy(b->pin, pin, length);
    b->pinLength = static_cast<uint8_t>(length);
    return CKR_OK;
}

void FreeSession(SessionRecord* s) {
    delete s;
}

// Frees the stored PIN, the device context and every session of the slot,
// and zeroes the block.
void ResetSlot(SlotBlock* b) {
    DropPin(b);
    // The context is closed only while it still belongs to this slot's device; a context whose
    // device id has changed is only dropped from the block.
    if (b->context != nullptr && b->context->deviceId == b->slotId) {
        TokenDeviceContext* c = b->context;
        PKLib_CloseSlot(&c);
    }
    for (SessionRecord* s : b->sessions) {
        FreeSession(s);
    }
    b->sessions.clear();
    // With slotId back to 0 the block counts as free, so TakeSlotEvent or C_GetSlotList may give
    // it to another device.
    b->slotId = 0;
    b->context = nullptr;
    b->userType = 0;
    b->pendingEvent = kSlotEventNone;
}

// The same, keeping the block's slot id (the token may come back).
void ResetSlotKeepingId(SlotBlock* b) {
    uint32_t id = b->slotId;
    ResetSlot(b);
    b->slotId = id;
}

// A call found the token gone before the slot-event thread did. Releasing
// the device context also takes the token library's record of the change,
// so the slot keeps its id and the removal as its pending event: callers
// waiting for slot events still see it once.
void SlotGone(SlotBlock* b) {
    ResetSlotKeepingId(b);
    b->pendingEvent = kSlotEventRemoved;
}

SlotBlock* FindBlock(uint32_t slotId) {
    // Zero marks a free block, so it must never match one.
    if (slotId == 0) {
        return nullptr;
    }
    for (SlotBlock& b : g.slots) {
        if (b.slotId == slotId) {
            return &b;
        }
    }
    return nullptr;
}

// Slot resolution of the slot functions (module mutex held).
CK_RV ResolveSlot(CK_SLOT_ID slotID, SlotBlock** out) {
    // Slot ids are passed to the token library as 16-bit values, so anything wider is refused.
    if (slotID == 0 || slotID > 0xFFFF) {
        return CKR_SLOT_ID_INVALID;
    }
    SlotBlock* b = FindBlock(static_cast<uint32_t>(slotID));
    if (b == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    // The token went away since the context was opened.
    if (b->context != nullptr && b->context->deviceId != b->slotId) {
        ResetSlotKeepingId(b);
    } else if (b->context != nullptr && PklibCheckContext(b->context) == kPklibBadHandle) {
        SlotGone(b);
    }
    if (b->context == nullptr) {
        // A token of another data-format version is connected all the same:
        // its information is read and it can be initialised again.
        TokenDeviceContext* c = nullptr;
        // After any reset the context is reopened here on first use, so a reinserted token is
        // picked up by the next slot call.
        uint32_t rv = PKLib_OpenSlot(&c, static_cast<uint16_t>(slotID));
        if (rv != 0 && rv != kPklibBadFormatVersion) {
            return CKR_DEVICE_REMOVED;
        }
        b->context = c;
    }
    *out = b;
    return CKR_OK;
}

// sessGetInfoFromHandle.
CK_RV FindSession(CK_SESSION_HANDLE h, SlotBlock** slot, SessionRecord** session) {
    // Handles are (block index << 16) | session number: block 2 with session 5 is 0x20005. Number
    // 0 is never handed out. h >> 16 indexes g.slots directly, so kP11HandleLimit must keep that
    // index below kP11SlotCount.
    if (h >= kP11HandleLimit || (h & 0xFFFF) == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    SlotBlock* b = &g.slots[h >> 16];
    for (SessionRecord* s : b->sessions) {
        if (s->handle == h) {
            *slot = b;
            *session = s;
            return CKR_OK;
        }
    }
    return CKR_SESSION_HANDLE_INVALID;
}

bool AnyInState(const SlotBlock* b, CK_STATE a, CK_STATE c) {
    // Callers pass the same state twice to test for a single state.
    for (const SessionRecord* s : b->sessions) {
        if (s->state == a || s->state == c) {
            return true;
        }
    }
    return false;
}

bool OperationActive(const SessionRecord* s) {
    // Login and logout are refused while any of these is active on the calling session.
    return s->findActive || s->sign.active || s->encrypt.active || s->decrypt.active || s->digest.active ||
           s->verify.active || s->signRecover.active || s->verifyRecover.active;
}

// 0x80600D29 (the slot's device context is gone) resets the slot wherever
// it is met; the code itself is returned. A token of another data-format
// version answers CKR_TOKEN_NOT_RECOGNIZED.
CK_RV SlotResult(SlotBlock* b, uint32_t rv) {
    if (rv == kPklibBadHandle && b != nullptr) {
        ResetSlot(b);
    }
    if (rv == kPklibBadFormatVersion) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    return rv;
}

// Wrong-PIN results keep the card's status in the session and answer
// CKR_PIN_INCORRECT. A token API that answers a wrong PIN with a bare 160
// tells no tries: the session's device error becomes 0 rather than keep
// the status of an earlier attempt. Every other result passes unchanged,
// the token library's 0x80600D2D among them (another PIN than the one this
// process last verified; the token was not asked and the caller tries
// again).
CK_RV PinResult(SessionRecord* s, uint32_t rv) {
    // Each code in the 0x806163C0..0x806163CF range is stored whole as the session's device error,
    // which C_GetSessionInfo reports.
    if ((rv >= 0x806163C0u && rv <= 0x806163CFu) || rv == kTokenApiLegacyWrongPin) {
        if (s != nullptr) {
            s->deviceError = rv == kTokenApiLegacyWrongPin ? 0 : rv;
        }
        return CKR_PIN_INCORRECT;
    }
    return rv;
}

// ---- The two-level lock ----

struct Held {
    // A record of what LockPkcs actually took, so that P11_UnlockMutexes releases exactly that and
    // nothing more.
    bool mutex = false;
    bool device = false;
    uint32_t slotId = 0;
};

// LockPkcs: the module mutex, then (with a session) the slot's device lock.
CK_RV LockPkcs(bool withSession, CK_SESSION_HANDLE h, Held* held) {
    *held = Held();
    CK_RV rv = TakeModuleMutex();
    if (rv != CKR_OK) {
        return rv;
    }
    held->mutex = true;
    if (!withSession) {
        return CKR_OK;
    }
    SlotBlock* b = nullptr;
    SessionRecord* s = nullptr;
    rv = FindSession(h, &b, &s);
    if (rv == CKR_OK) {
        // The device lock is taken with the module mutex already held, and it is waited for
        // without limit. Every path takes the two locks in this order, so they cannot deadlock
        // against each other.
        rv = PKLib_LockSlot(static_cast<uint16_t>(b->slotId), 0xFFFFFFFFu);
        // The token is gone: its sessions end here.
        if (rv == kPklibBadHandle) {
            // A bad handle ends the slot's sessions and leaves a removal event. Not-found resets
            // the block quietly. In both cases the token library's code is returned and nothing
            // stays locked.
            SlotGone(b);
        } else if (rv == kPklibNotFound) {
            ResetSlotKeepingId(b);
        }
    }
    if (rv != CKR_OK) {
        ReleaseModuleMutex();
        held->mutex = false;
        return rv;
    }
    held->device = true;
    held->slotId = b->slotId;
    return CKR_OK;
}

// The device lock is released before the mutex. When the mutex was held, its release result is
// returned in place of the device unlock's.
CK_RV P11_UnlockMutexes(Held held) {
    CK_RV rv = CKR_OK;
    if (held.device) {
        rv = PKLib_UnlockSlot(static_cast<uint16_t>(held.slotId));
    }
    if (held.mutex) {
        return ReleaseModuleMutex();
    }
    return rv;
}

// The module mutex alone, for the slot functions.
class ModuleFrame {
public:
    // The destructor releases only what was taken, so every early return after a failed lock
    // leaves nothing locked.
    ModuleFrame() { rv_ = LockPkcs(false, 0, &held_); }
    ~ModuleFrame() { P11_UnlockMutexes(held_); }
    ModuleFrame(const ModuleFrame&) = delete;
    ModuleFrame& operator=(const ModuleFrame&) = delete;
    CK_RV rv() const { return rv_; }

private:
    Held held_;
    CK_RV rv_;
};

void PadText(CK_UTF8CHAR* dst, size_t size, const char* text) {
    // The field is blank-padded with no terminating NUL, and longer text is cut to the field size:
    // "DVQK" in a 32-byte field gives 4 characters and 28 spaces.
    memset(dst, ' ', size);
    memcpy(dst, text, std::min(size, strlen(text)));
}

// ---- Slot events ----

void TakeSlotEvent(uint16_t id, uint32_t present) {
    // Called by the event thread with the module mutex held. The device lock is tried only around
    // the reset, and the reset happens even if that lock fails.
    SlotBlock* b = FindBlock(id);
    if (b != nullptr) {
        bool locked = PKLib_LockSlot(id, 0xFFFFFFFFu) == 0;
        ResetSlot(b);
        if (locked) {
            PKLib_UnlockSlot(id);
        }
    }
    // An inserted token claims the first free block, which can be the one just reset. If the table
    // is full, the insertion is not recorded.
    if (present != 0) {
        for (SlotBlock& free : g.slots) {
            if (free.slotId == 0) {
                free.slotId = id;
                free.pendingEvent = kSlotEventInserted;
                break;
            }
        }
    } else if (b != nullptr) {
        // A removed token keeps its id in the block with a removal event, so a blocking
        // C_WaitForSlotEvent can report the slot.
        b->slotId = id;
        b->pendingEvent = kSlotEventRemoved;
    }
}

bool ThreadKeepsRunning() {
    LONG s = g.threadState;
    return s == kThreadStarting || s == kThreadRunning;
}

// P11EventProc ("PKCS EventProc"): takes the token library's slot events
// into the slot table every 100 ms. It never waits for the module mutex
// longer than 100 ms at a time, so C_Finalize can always stop it.
unsigned __stdcall P11EventProc(void*) {
    HMODULE self = nullptr;
    // GetModuleHandleEx without the unchanged-refcount flag adds a reference to this library. The
    // thread keeps the library loaded until FreeLibraryAndExitThread gives the reference back.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&P11EventProc), &self);
    // The exchange only moves Starting to Running; if a stop was already asked, the state stays
    // StopAsked and the loop below does not run.
    InterlockedCompareExchange(&g.threadState, kThreadRunning, kThreadStarting);
    while (ThreadKeepsRunning()) {
        uint16_t id = 0;
        uint32_t present = 0;
        // Zero means an event was delivered through id and present.
        if (PKLib_WaitSlotEvent(1, &id, &present) == 0) {
            bool taken = false;
            // The mutex is tried in 100 ms steps with a stop check after each one, because
            // C_Finalize stops this thread before taking the mutex. Any wait result other than a
            // timeout abandons the event.
            while (!taken && ThreadKeepsRunning()) {
                DWORD w = WaitForSingleObject(g.mutex, kEventMutexWaitMs);
                if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
                    taken = true;
                } else if (w != WAIT_TIMEOUT) {
                    break;
                }
            }
            if (taken) {
                TakeSlotEvent(id, present);
                ReleaseMutex(g.mutex);
            }
            // Pending changes are cleared even when the event was not applied, which releases any
            // C_GetSlotList waiting in WaitforDevChange.
            PklibClearPendingChanges();
            continue;
        }
        // Nothing pending: whatever the device monitor counted is taken in.
        PklibClearPendingChanges();
        // A 100 ms pause split into 10 ms steps, so a stop request is noticed within about 10 ms.
        for (int i = 0; i < 10 && ThreadKeepsRunning(); ++i) {
            Sleep(10);
        }
    }
    InterlockedExchange(&g.threadState, kThreadStarting);
    InterlockedExchange(&g.threadState, kThreadStopped);
    if (self != nullptr) {
        // FreeLibraryAndExitThread releases the reference taken at the start and does not return;
        // the return below runs only when no module handle was found.
        FreeLibraryAndExitThread(self, 0);
    }
    return 0;
}

uint32_t StartP11EventThread() {
    // Starting is set before the thread exists, so the thread's compare-exchange finds it and
    // moves it to Running.
    InterlockedExchange(&g.threadState, kThreadStarting);
    unsigned tid = 0;
    g.thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, P11EventProc, nullptr, 0, &tid));
    if (g.thread == nullptr) {
        InterlockedExchange(&g.threadState, kThreadStopped);
        return CKR_FUNCTION_FAILED;
    }
    // Waits at most about 50 ms for the thread to report Running, and succeeds whether or not it
    // did.
    for (int i = 0; i < 5 && g.threadState == kThreadStarting; ++i) {
        Sleep(10);
    }
    return CKR_OK;
}

// Asks the thread to stop and waits a bounded time, without the module
// mutex (the thread may be waiting for it). A thread that does not answer
// is left alone: it holds its own reference to the module.
void StopP11EventThread() {
    if (g.thread == nullptr) {
        return;
    }
    // StopAsked makes ThreadKeepsRunning false. After at most five seconds the handle is closed
    // and cleared whether or not the thread has ended.
    InterlockedExchange(&g.threadState, kThreadStopAsked);
    WaitForSingleObject(g.thread, kThreadJoinMs);
    CloseHandle(g.thread);
    g.thread = nullptr;
}

// ---- Library initialisation ----

CK_RV P11LibInit() {
    char path[260];
    if (!GetConfigFilePath(path)) {
        return CKR_GENERAL_ERROR;
    }
    CfgStream* stream = nullptr;
    if (CfgOpen(path, &stream) != 0) {
        return CKR_GENERAL_ERROR;
    }
    Pkcs11Settings settings = {};
    uint32_t rv = LoadPkcs11Config(stream, &settings);
    CfgClose(stream);
    if (rv != 0) {
        return CKR_GENERAL_ERROR;
    }
    // The settings are stored only after the whole configuration has loaded, and the slot table is
    // cleared before the token library starts.
    g.settings = settings;
    for (SlotBlock& b : g.slots) {
        b = SlotBlock();
    }
    if (PKLib_Initialize() != 0) {
        return CKR_GENERAL_ERROR;
    }
    uint16_t ids[kPklibDeviceCount];
    uint32_t count = kPklibDeviceCount;
    if (PklibListSlot(ids, &count) != 0) {
        PKLib_Finalize();
        return CKR_GENERAL_ERROR;
    }
    // Devices beyond the table's size are left out. These blocks get no pending event; only
    // devices that appear later are reported as inserted.
    for (uint32_t i = 0; i < count && i < kP11SlotCount; ++i) {
        g.slots[i].slotId = ids[i];
    }
    return CKR_OK;
}

void P11LibRelease() {
    // Each used block is reset under its device lock when that lock can be had, then the token
    // library is finalised. The callers in this file hold the module mutex.
    for (SlotBlock& b : g.slots) {
        if (b.slotId != 0) {
            uint16_t id = static_cast<uint16_t>(b.slotId);
            bool locked = PKLib_LockSlot(id, 0xFFFFFFFFu) == 0;
            ResetSlot(&b);
            if (locked) {
                PKLib_UnlockSlot(id);
            }
        }
    }
    PKLib_Finalize();
}

void WaitforDevChange() {
    // Runs before the module mutex is taken, because the event thread needs that mutex to apply
    // the changes. It gives up after three seconds, once nothing is pending, or when there is no
    // thread.
    for (DWORD waited = 0; PklibPendingChanges() != 0 && g.thread != nullptr && waited < kDevChangeWaitMs;
         waited += 30) {
        Sleep(30);
    }
}

CK_RV InitTokenCommon(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel, bool format) {
    // The argument checks come before the initialisation check. A missing label or an over-long
    // PIN is CKR_ARGUMENTS_BAD even before C_Initialize.
    if (pLabel == nullptr || ulPinLen > kP11MaxPinLength) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    // The empty-PIN check follows slot resolution, so an unknown slot reports CKR_SLOT_ID_INVALID
    // first.
    if (pPin == nullptr || ulPinLen == 0) {
        return CKR_P11_PIN_LENGTH;
    }
    // The label may be the record of XC_FormatEkey (InitTokenRecord, pklib.h).
    PklibInitParams params = {};
    // The label is parsed into the initialisation parameters; a parse failure is reported as
    // CKR_ARGUMENTS_BAD.
    if (ReadInitTokenLabel(pLabel, &params) != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    params.soPin = pPin;
    params.soPinLength = static_cast<uint8_t>(ulPinLen);
    // format selects the extended initialisation used by C_InitTokenEx; C_InitToken takes the
    // plain one.
    rv = format ? PKLib_InitTokenEx(b->context, &params) : PKLib_InitToken(b->context, &params);
    return SlotResult(b, rv);
}

}  // namespace

extern "C" {

// ---- Library ----

CK_RV CK_CALL C_Initialize(CK_VOID_PTR pInitArgs) {
    // OpenSSL is linked into this library: its exit handler must not be
    // left with the process, which may outlive the library (FreeLibrary).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // The mutex is created on first use. When two threads race here, the compare-exchange keeps
    // one handle and the loser closes its own. C_Finalize does not close it, so a later
    // C_Initialize reuses it.
    if (g.mutex == nullptr) {
        HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
        if (m == nullptr) {
            return CKR_MUTEX_BAD;
        }
        if (InterlockedCompareExchangePointer(&g.mutex, m, nullptr) != nullptr) {
            CloseHandle(m);
        }
    }
    if (TakeModuleMutex() != CKR_OK) {
        return CKR_CANT_LOCK;
    }
    CK_RV rv = CKR_OK;
    const CK_C_INITIALIZE_ARGS* a = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    int callbacks = 0;
    if (a != nullptr) {
        // The PKCS#11 rule is all four callbacks or none; any other count is CKR_ARGUMENTS_BAD.
        callbacks = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                    (a->UnlockMutex != nullptr);
    }
    if (Initialized()) {
        rv = CKR_CRYPTOKI_ALREADY_INITIALIZED;
    } else if (a != nullptr && (a->pReserved != nullptr || (callbacks != 0 && callbacks != 4))) {
        rv = CKR_ARGUMENTS_BAD;
    } else if (a != nullptr && (a->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0) {
        rv = CKR_NEED_TO_CREATE_THREADS;
    } else {
        // The module always locks with its own mutex; the callbacks are
        // only kept.
        g.argsRecorded = a != nullptr && callbacks == 4 && (a->flags & CKF_OS_LOCKING_OK) == 0;
        if (g.argsRecorded) {
            g.args = *a;
        }
        // The library is set up first, then the thread, and a thread failure undoes the setup.
        // initialized is set last, so other entry points never see a half-built module.
        if (P11LibInit() != CKR_OK) {
            rv = CKR_FUNCTION_FAILED;
        } else if (StartP11EventThread() != CKR_OK) {
            P11LibRelease();
            rv = CKR_FUNCTION_FAILED;
        } else {
            InterlockedExchange(&g.initialized, 1);
        }
    }
    ReleaseModuleMutex();
    return rv;
}

CK_RV CK_CALL C_Finalize(CK_VOID_PTR pReserved) {
    // This unlocked check is repeated under the mutex, since another C_Finalize may have finished
    // in between.
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pReserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The thread is stopped before the mutex is taken, because the thread itself takes the mutex
    // to apply slot events.
    StopP11EventThread();
    if (TakeModuleMutex() != CKR_OK) {
        return CKR_CANT_LOCK;
    }
    CK_RV rv = CKR_OK;
    if (!Initialized()) {
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    } else {
        P11LibRelease();
        InterlockedExchange(&g.initialized, 0);
    }
    ReleaseModuleMutex();
    return rv;
}

CK_RV CK_CALL C_GetInfo(CK_INFO* pInfo) {
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // The strings are blank-padded by PadText after the zeroing; flags stay 0.
    memset(pInfo, 0, sizeof(*pInfo));
    pInfo->cryptokiVersion.major = 2;
    pInfo->cryptokiVersion.minor = 1;
    PadText(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "Dalvern(QK) Technology Co.Ltd");
    pInfo->flags = 0;
    PadText(pInfo->libraryDescription, sizeof(pInfo->libraryDescription), "Dalvern(QK) XPKCS#11 Module");
    pInfo->libraryVersion.major = 3;
    pInfo->libraryVersion.minor = 0;
    return CKR_OK;
}

// ---- Slots and tokens ----

CK_RV CK_CALL C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    WaitforDevChange();
    if (pulCount == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    uint16_t found[kPklibDeviceCount];
    uint32_t n = kPklibDeviceCount;
    // A token library error is returned raw as the CK_RV.
    uint32_t rv = PklibListSlot(found, &n);
    if (rv != 0) {
        return rv;
    }
    uint16_t ids[kP11SlotCount];
    CK_ULONG count = 0;
    for (uint32_t i = 0; i < n && count < kP11SlotCount; ++i) {
        TokenDeviceContext* c = nullptr;
        // A device counts when it opens, including with the other data-format version. These
        // contexts are not stored in the slot blocks.
        uint32_t orv = PKLib_OpenSlot(&c, found[i]);
        if (orv == 0 || orv == kPklibBadFormatVersion) {
            ids[count++] = found[i];
        }
    }
    // The caller's capacity is read before the count is written. Both the length query and the
    // buffer-too-small case report the count, and return before the slot table is synchronised.
    CK_ULONG room = *pulCount;
    *pulCount = count;
    if (pSlotList == nullptr) {
        return CKR_OK;
    }
    if (room < count) {
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        pSlotList[i] = ids[i];
    }
    // Blocks whose device is no longer listed are reset to free with no event. Newly listed ids
    // then claim free blocks with an insertion event, so C_WaitForSlotEvent reports them.
    for (SlotBlock& b : g.slots) {
        if (b.slotId != 0 && std::find(ids, ids + count, b.slotId) == ids + count) {
            ResetSlot(&b);
        }
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        if (FindBlock(ids[i]) == nullptr) {
            for (SlotBlock& b : g.slots) {
                if (b.slotId == 0) {
                    b.slotId = ids[i];
                    b.pendingEvent = kSlotEventInserted;
                    break;
                }
            }
        }
    }
    return CKR_OK;
}

CK_RV CK_CALL C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    char text[16];
    // The low 16 bits of the id in four hex digits: slot 0x12 gives "0012". The whole text fits
    // the 16-byte buffer.
    snprintf(text, sizeof(text), "DV Slot %04X", static_cast<unsigned>(b->slotId & 0xFFFF));
    PadText(pInfo->slotDescription, sizeof(pInfo->slotDescription), text);
    PadText(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "DVQK");
    // A resolved slot always has a context, so the token is always reported present.
    pInfo->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    pInfo->hardwareVersion.major = pInfo->firmwareVersion.major = 1;
    pInfo->hardwareVersion.minor = pInfo->firmwareVersion.minor = 0;
    return CKR_OK;
}

CK_RV CK_CALL C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo) {
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    PklibTokenInfo ti = {};
    uint32_t trv = PKLib_GetTokenInfo(b->context, &ti);
    if (trv != 0 && trv != kPklibBadFormatVersion) {
        return SlotResult(b, trv);
    }
    // Blanking first leaves unset text fields space-padded; utcTime is overwritten below.
    memset(pInfo, ' ', sizeof(*pInfo));
    memcpy(pInfo->label, ti.label, sizeof(pInfo->label));
    memcpy(pInfo->manufacturerID, ti.manufacturer, sizeof(pInfo->manufacturerID));
    memcpy(pInfo->serialNumber, ti.serial, sizeof(pInfo->serialNumber));
    pInfo->flags = ti.flags;
    pInfo->ulMaxSessionCount = 0xFFFF;
    pInfo->ulMaxRwSessionCount = 0xFFFF;
    pInfo->ulSessionCount = static_cast<CK_ULONG>(b->sessions.size());
    CK_ULONG rw = 0;
    for (const SessionRecord* s : b->sessions) {
        // PKCS#11 numbers the read-write states from CKS_RW_PUBLIC_SESSION upwards, so this
        // comparison counts every read-write session.
        rw += s->state >= CKS_RW_PUBLIC_SESSION ? 1 : 0;
    }
    pInfo->ulRwSessionCount = rw;
    pInfo->ulMaxPinLen = ti.maxPinLength;
    pInfo->ulMinPinLen = ti.minPinLength;
    // The token library reports one memory figure, the free space; it
    // stands for the total as well.
    CK_ULONG total = ti.freeSpace;
    CK_ULONG free = ti.freeSpace;
    pInfo->ulTotalPublicMemory = total / 2;
    pInfo->ulTotalPrivateMemory = total - total / 2;
    pInfo->ulFreePublicMemory = free / 2;
    pInfo->ulFreePrivateMemory = free - free / 2;
    // The versions are packed with the major number in the high byte: 0x0102 reads as 1.2.
    pInfo->hardwareVersion.major = static_cast<CK_BYTE>(ti.hardwareVersion >> 8);
    pInfo->hardwareVersion.minor = static_cast<CK_BYTE>(ti.hardwareVersion & 0xFF);
    pInfo->firmwareVersion.major = static_cast<CK_BYTE>(ti.firmwareVersion >> 8);
    pInfo->firmwareVersion.minor = static_cast<CK_BYTE>(ti.firmwareVersion & 0xFF);
    time_t now = time(nullptr);
    char text[16] = {};
    const struct tm* local = localtime(&now);
    if (local != nullptr) {
        strftime(text, sizeof(text), "%X", local);
    }
    // At most 15 characters plus the NUL are copied, which is the 16 bytes of utcTime; the text is
    // the locale's time of day.
    size_t n = strnlen(text, sizeof(text) - 1);
    memcpy(pInfo->utcTime, text, n + 1);
    // A token of the other data-format version still gets its information filled in, then answers
    // CKR_TOKEN_NOT_RECOGNIZED.
    return trv == kPklibBadFormatVersion ? CKR_TOKEN_NOT_RECOGNIZED : CKR_OK;
}

CK_RV CK_CALL C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pulCount == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    // The same size-query pattern as C_GetSlotList. The list is identical for every slot, but the
    // slot must still resolve.
    CK_ULONG room = *pulCount;
    *pulCount = kP11MechanismCount;
    if (pMechanismList == nullptr) {
        return CKR_OK;
    }
    if (room < kP11MechanismCount) {
        return CKR_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; i < kP11MechanismCount; ++i) {
        pMechanismList[i] = kP11Mechanisms[i].type;
    }
    return CKR_OK;
}

CK_RV CK_CALL C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo) {
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    const P11Mechanism* m = FindP11Mechanism(type);
    if (m == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    pInfo->ulMinKeySize = m->minKeySize;
    pInfo->ulMaxKeySize = m->maxKeySize;
    pInfo->flags = m->flags;
    return CKR_OK;
}

// ---- Token and PIN initialisation ----

CK_RV CK_CALL C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
    return InitTokenCommon(slotID, pPin, ulPinLen, pLabel, false);
}

CK_RV CK_CALL C_InitTokenEx(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
    return InitTokenCommon(slotID, pPin, ulPinLen, pLabel, true);
}

CK_RV CK_CALL C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    if (ulPinLen > kP11MaxPinLength) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    // Setting the user PIN needs an SO session. The SO PIN stored at login is passed as the token
    // credential; the caller does not supply it again.
    if (f.session->state != CKS_RW_SO_FUNCTIONS) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (f.slot->userType != CKU_SO) {
        return CKR_USER_TYPE_INVALID;
    }
    if (pPin == nullptr || ulPinLen == 0) {
        return CKR_P11_PIN_LENGTH;
    }
    uint32_t rv = PKLib_InitPIN(f.slot->context, f.slot->pin, f.slot->pinLength, pPin, ulPinLen);
    return PinResult(f.session, SlotResult(f.slot, rv));
}

CK_RV CK_CALL C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                       CK_ULONG ulNewLen) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    if (f.session->state == CKS_RO_PUBLIC_SESSION || f.session->state == CKS_RO_USER_FUNCTIONS) {
        return CKR_SESSION_READ_ONLY;
    }
    if (ulOldLen > kP11MaxPinLength || ulNewLen > kP11MaxPinLength) {
        return CKR_ARGUMENTS_BAD;
    }
    if (pOldPin == nullptr || ulOldLen == 0 || pNewPin == nullptr || ulNewLen == 0) {
        return CKR_P11_PIN_LENGTH;
    }
    // An SO session changes the SO PIN (1); any read-write user or public session changes the user
    // PIN (0).
    uint32_t who = f.session->state == CKS_RW_SO_FUNCTIONS ? 1 : 0;
    uint32_t rv = PKLib_SetPIN(f.slot->context, who, pOldPin, ulOldLen, pNewPin, ulNewLen);
    SlotBlock* slot = f.slot;
    // The stored PIN is dropped whatever the outcome. Only success stores the new one, so after a
    // failure the slot holds no PIN.
    DropPin(slot);
    if (rv == 0) {
        rv = StorePin(slot, pNewPin, ulNewLen);
    }
    return PinResult(f.session, SlotResult(slot, rv));
}

// ---- Sessions ----

CK_RV CK_CALL C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                            CK_SESSION_HANDLE_PTR phSession) {
    // Only serial sessions are supported, and this is checked before initialisation.
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (phSession == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    // A token of the other data-format version answers slot and token queries but cannot open
    // sessions.
    if (PklibCheckContext(b->context) == kPklibBadFormatVersion) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    bool rwSession = (flags & CKF_RW_SESSION) != 0;
    // An SO session makes any new read-only session impossible, as PKCS#11 requires.
    if (!rwSession && AnyInState(b, CKS_RW_SO_FUNCTIONS, CKS_RW_SO_FUNCTIONS)) {
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    // Numbers grow from the highest open one; once that is the last
    // number, the first gap is taken.
    uint32_t number = 1;
    if (!b->sessions.empty()) {
        uint32_t highest = b->sessions.back()->handle & 0xFFFF;
        if (highest < kP11MaxSessionNumber) {
            number = highest + 1;
        } else {
            uint32_t gap = 0;
            for (size_t i = 0; i + 1 < b->sessions.size() && gap == 0; ++i) {
                uint32_t n = b->sessions[i]->handle & 0xFFFF;
                if ((b->sessions[i + 1]->handle & 0xFFFF) != n + 1) {
                    gap = n + 1;
                }
            }
            if (gap == 0) {
                return CKR_SESSION_COUNT;
            }
            number = gap;
        }
    }
    SessionRecord* s = new (std::nothrow) SessionRecord;
    if (s == nullptr) {
        return CKR_HOST_MEMORY;
    }
    // The block's index in the table becomes the handle's upper half, which FindSession reads
    // back.
    uint32_t index = static_cast<uint32_t>(b - g.slots);
    s->handle = (index << 16) | number;
    s->flags = flags;
    s->application = pApplication;
    s->notify = Notify;
    s->slot = b;
    // A new session joins the slot's current login. An SO login gives SO state, which here is
    // always read-write because read-only sessions were refused above.
    if (AnyInState(b, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS)) {
        s->state = rwSession ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    } else if (AnyInState(b, CKS_RW_SO_FUNCTIONS, CKS_RW_SO_FUNCTIONS)) {
        s->state = CKS_RW_SO_FUNCTIONS;
    } else {
        s->state = rwSession ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    // A sorted insert keeps the order that the numbering above relies on.
    auto at = std::lower_bound(b->sessions.begin(), b->sessions.end(), s,
                               [](const SessionRecord* x, const SessionRecord* y) { return x->handle < y->handle; });
    b->sessions.insert(at, s);
    *phSession = s->handle;
    return CKR_OK;
}

CK_RV CK_CALL C_CloseSession(CK_SESSION_HANDLE hSession) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    SessionRecord* s = nullptr;
    CK_RV rv = FindSession(hSession, &b, &s);
    if (rv != CKR_OK) {
        return rv;
    }
    b->sessions.erase(std::find(b->sessions.begin(), b->sessions.end(), s));
    FreeSession(s);
    // Closing the slot's last session also drops the stored PIN.
    if (b->sessions.empty()) {
        DropPin(b);
    }
    return CKR_OK;
}

CK_RV CK_CALL C_CloseAllSessions(CK_SLOT_ID slotID) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Slot 0 is refused before the lock, ahead of the same check in ResolveSlot.
    if (slotID == 0) {
        return CKR_SLOT_ID_INVALID;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    for (SessionRecord* s : b->sessions) {
        FreeSession(s);
    }
    b->sessions.clear();
    // The context stays open; only the sessions and the stored PIN go.
    DropPin(b);
    return CKR_OK;
}

CK_RV CK_CALL C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    pInfo->slotID = f.slot->slotId;
    pInfo->state = f.session->state;
    pInfo->flags = f.session->flags;
    // The device error is whatever PinResult last stored for this session.
    pInfo->ulDeviceError = f.session->deviceError;
    return CKR_OK;
}

CK_RV CK_CALL C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (userType != CKU_SO && userType != CKU_USER) {
        return CKR_USER_TYPE_INVALID;
    }
    if (ulPinLen > kP11MaxPinLength) {
        // An over-long PIN gets the module's PIN-length code here, not CKR_ARGUMENTS_BAD.
        return CKR_P11_PIN_LENGTH;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    SlotBlock* b = f.slot;
    if (OperationActive(f.session)) {
        return CKR_FUNCTION_FAILED;
    }
    // The login state is per slot, read from the states of any of its sessions.
    bool user = AnyInState(b, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS);
    bool so = AnyInState(b, CKS_RW_SO_FUNCTIONS, CKS_RW_SO_FUNCTIONS);
    if (userType == CKU_USER) {
        if (user) {
            return CKR_USER_ALREADY_LOGGED_IN;
        }
        if (so) {
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        }
    } else {
        if (user) {
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        }
        if (so) {
            return CKR_USER_ALREADY_LOGGED_IN;
        }
        // An SO login is refused while a read-only session exists, whether public or user.
        if (AnyInState(b, CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS)) {
            return CKR_SESSION_READ_ONLY_EXISTS;
        }
    }
    // An empty PIN reaches the token only for the user of a token in the
    // configured no-PIN mode (the token library presents its PIN then).
    bool empty = pPin == nullptr || ulPinLen == 0;
    if (empty && !(userType == CKU_USER && PklibCurrentSettings().dontNeedPin != 0)) {
        return CKR_P11_PIN_LENGTH;
    }
    // The old PIN is dropped before the token is asked, so a failed login leaves none stored.
    DropPin(b);
    uint32_t rv = PKLib_Login(b->context, pPin, ulPinLen, userType == CKU_SO ? 1 : 0);
    if (rv == 0) {
        rv = StorePin(b, pPin, ulPinLen);
    }
    if (rv == 0) {
        b->userType = userType;
        // Every session of the slot moves to the new login state, not only the calling one.
        for (SessionRecord* s : b->sessions) {
            if (userType == CKU_SO) {
                s->state = CKS_RW_SO_FUNCTIONS;
            } else if (s->state == CKS_RO_PUBLIC_SESSION) {
                s->state = CKS_RO_USER_FUNCTIONS;
            } else if (s->state == CKS_RW_PUBLIC_SESSION) {
                s->state = CKS_RW_USER_FUNCTIONS;
            }
        }
        return CKR_OK;
    }
    SessionRecord* session = f.session;
    // A bad handle resets the slot, which frees the calling session too, so it returns before
    // PinResult could touch that session.
    if (rv == kPklibBadHandle) {
        ResetSlot(b);
        return rv;
    }
    return PinResult(session, rv);
}

CK_RV CK_CALL C_Logout(CK_SESSION_HANDLE hSession) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    SlotBlock* b = f.slot;
    if (OperationActive(f.session)) {
        return CKR_FUNCTION_FAILED;
    }
    // Any public session means no one is logged in, because a login moves every session of the
    // slot.
    if (AnyInState(b, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION)) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    DropPin(b);
    bool so = b->userType == CKU_SO;
    for (SessionRecord* s : b->sessions) {
        // Private session objects go with the login.
        for (size_t i = s->objects.size(); i-- > 0;) {
            if (s->objects[i].object.IsTrue(CKA_PRIVATE)) {
                WipeObject(&s->objects[i].object);
                s->objects.erase(s->objects.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // After an SO logout, and for every read-write session, the state follows the session's
        // own read-write flag.
        if (so || s->state == CKS_RW_USER_FUNCTIONS || s->state == CKS_RW_SO_FUNCTIONS) {
            s->state = (s->flags & CKF_RW_SESSION) != 0 ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        } else if (s->state == CKS_RO_USER_FUNCTIONS) {
            s->state = CKS_RO_PUBLIC_SESSION;
        }
    }
    // Private objects must not stay readable through a remembered PIN or
    // the card's verified state.
    return SlotResult(b, PKLib_Logout(b->context));
}

// ---- Random numbers ----

CK_RV CK_CALL C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    // The seed is ignored and the session is not looked up; only handle 0 and an uninitialised
    // module are refused.
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return CKR_OK;
}

CK_RV CK_CALL C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (RandomData == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    uint32_t rv = PKLib_GenerateRandom(f.slot->context, RandomData, ulRandomLen);
    // The token library's general failure becomes CKR_FUNCTION_FAILED; every other code goes
    // through SlotResult.
    if (rv == kPklibFailed) {
        return CKR_FUNCTION_FAILED;
    }
    return SlotResult(f.slot, rv);
}

// ---- Slot events ----

CK_RV CK_CALL C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pSlot == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Without blocking, the first block with an event, in table order, is reported, and its event
    // is cleared once reported.
    if ((flags & CKF_DONT_BLOCK) != 0) {
        ModuleFrame frame;
        if (frame.rv() != CKR_OK) {
            return frame.rv();
        }
        for (SlotBlock& b : g.slots) {
            if (b.pendingEvent != kSlotEventNone) {
                *pSlot = b.slotId;
                b.pendingEvent = kSlotEventNone;
                return CKR_OK;
            }
        }
        return CKR_NO_EVENT;
    }
    // Blocks are polled without the lock, which is taken only when a block shows an event; the
    // event is checked again under the lock. A C_Finalize ends the wait with
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    for (;;) {
        Sleep(50);
        for (SlotBlock& b : g.slots) {
            if (!Initialized()) {
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            }
            if (b.pendingEvent == kSlotEventNone) {
                Sleep(10);
                continue;
            }
            ModuleFrame frame;
            if (frame.rv() != CKR_OK) {
                return frame.rv();
            }
            if (b.pendingEvent != kSlotEventNone) {
                *pSlot = b.slotId;
                b.pendingEvent = kSlotEventNone;
                return CKR_OK;
            }
        }
    }
}

CK_RV CK_CALL C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    // The session and arguments are checked, but derivation always ends in
    // CKR_FUNCTION_NOT_SUPPORTED.
    if (pMechanism == nullptr || FindP11Mechanism(pMechanism->mechanism) == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    if (pTemplate == nullptr && ulAttributeCount != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- Vendor extras ----

CK_RV CK_CALL C_BlankToken(CK_SLOT_ID slotID, CK_BYTE_PTR pData, CK_ULONG ulLen) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    // pData is the SO PIN: the token is erased only for its holder.
    if (pData == nullptr || ulLen == 0 || ulLen > kP11MaxPinLength) {
        return CKR_P11_PIN_LENGTH;
    }
    return SlotResult(b, PKLib_BlankToken(b->context, pData, ulLen));
}

CK_RV CK_CALL C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG kind, CK_BYTE_PTR pData, CK_ULONG ulLen) {
    // Only kind 1 is accepted. This function does not check initialisation itself, but it cannot
    // get past the lock until C_Initialize has created the mutex.
    if (kind != 1) {
        return CKR_ARGUMENTS_BAD;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    // Labels are limited to 32 bytes, and a null label with length 0 is passed as a one-byte empty
    // string.
    if (ulLen > 32 || (pData == nullptr && ulLen != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    const char empty = 0;
    const char* label = pData != nullptr ? reinterpret_cast<const char*>(pData) : &empty;
    return SlotResult(b, PKLib_SetTokenLabel(b->context, 1, label, ulLen));
}

CK_RV CK_CALL C_GetStateInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pState, CK_ULONG flag, CK_ULONG reserved) {
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    // A non-zero reserved value returns the token library's own argument code. A non-zero flag
    // succeeds without writing anything.
    if (reserved != 0) {
        return kPklibBadArgument;
    }
    if (flag != 0) {
        return CKR_OK;
    }
    if (pState == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return PKLib_GetStateInfo(b->context, pState, 0, 0);
}

CK_RV CK_CALL C_GetDVTokenHandle(CK_SLOT_ID slotID, CK_ULONG_PTR pHandle) {
    if (pHandle == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *pHandle = 0;
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return frame.rv();
    }
    SlotBlock* b = nullptr;
    CK_RV rv = ResolveSlot(slotID, &b);
    if (rv != CKR_OK) {
        return rv;
    }
    // The token library is checked only after the slot resolves; its not-initialised code is
    // returned raw.
    if (!PklibInitialized()) {
        return kPklibNotInitialized;
    }
    TokenApiHandle h = 0;
    rv = PKLib_GetDeviceHandle(b->context, &h);
    // The handle is written only on success; otherwise the 0 set at the start remains.
    if (rv == CKR_OK) {
        *pHandle = h;
    }
    return rv;
}

CK_RV CK_CALL C_GetInstanceHandle(HINSTANCE* phInstance) {
    if (phInstance == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *phInstance = g_quessarInstance;
    return CKR_OK;
}

// A registry of caller ids kept for the callers; nothing is sent from it.
// 0 or, as a CK_RV, -1 (not found, or no free cell).
CK_RV CK_CALL C_RegisterDevNotification(CK_ULONG callerId, CK_ULONG remove) {
    // A known id is cleared when remove is 1; any other remove value just succeeds. An unknown id
    // with remove set fails. Adding takes the first free cell of eight, and adding a known id
    // again keeps its single cell.
    std::lock_guard<std::mutex> lock(g_registryLock);
    for (uint32_t& cell : g_registry) {
        if (cell == callerId) {
            if (remove == 1) {
                cell = 0;
            }
            return CKR_OK;
        }
    }
    if (remove != 0) {
        return static_cast<CK_RV>(-1);
    }
    for (uint32_t& cell : g_registry) {
        if (cell == 0) {
            cell = static_cast<uint32_t>(callerId);
            return CKR_OK;
        }
    }
    return static_cast<CK_RV>(-1);
}

CK_RV CK_CALL C_LockToken(CK_SESSION_HANDLE hSession) {
    // Both locks stay held when this returns, since the Held record is discarded; C_UnLockToken
    // must release them on the same thread.
    Held held;
    return LockPkcs(true, hSession, &held);
}

CK_RV CK_CALL C_UnLockToken(CK_SESSION_HANDLE hSession) {
    Held held;
    // The module mutex is assumed to be held. The device lock is released only when the session is
    // still found.
    held.mutex = true;
    SlotBlock* b = nullptr;
    SessionRecord* s = nullptr;
    if (FindSession(hSession, &b, &s) == CKR_OK) {
        held.device = true;
        held.slotId = b->slotId;
    }
    return P11_UnlockMutexes(held);
}

CK_RV CK_CALL C_LockPKCS() {
    // The raw module mutex, paired with C_UnLockPKCS. A Windows mutex can be taken again by the
    // thread that owns it, so that thread can still call entry points while holding it.
    return TakeModuleMutex();
}

CK_RV CK_CALL C_UnLockPKCS() {
    return ReleaseModuleMutex();
}

CK_RV CK_CALL C_DestroyAllRVLTObject(CK_SESSION_HANDLE hSession) {
    if (hSession == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    if (f.session->state != CKS_RW_USER_FUNCTIONS) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    uint32_t handles[kPklibMaxEntries];
    uint32_t count = kPklibMaxEntries;
    uint32_t rv = PKLib_FindObjects(f.slot->context, handles, &count, -1, 0);
    for (uint32_t i = 0; rv == 0 && i < count && i < kPklibMaxEntries; ++i) {
        rv = PKLib_DestroyObject(f.slot->context, handles[i]);
    }
    if (rv != 0) {
        return SlotResult(f.slot, rv);
    }
    f.session->findActive = false;
    f.session->found.clear();
    f.session->findCursor = 0;
    return CKR_OK;
}

}  // extern "C"

bool P11Initialized() {
    return Initialized();
}

// LockPkcs already found the session; FindSession runs again because LockPkcs does not hand out
// the slot and session pointers.
P11SessionFrame::P11SessionFrame(CK_SESSION_HANDLE h) {
    Held held;
    rv_ = LockPkcs(true, h, &held);
    mutex_ = held.mutex;
    device_ = held.device;
    slotId_ = held.slotId;
    if (rv_ == CKR_OK) {
        rv_ = FindSession(h, &slot, &session);
    }
}

// Releases exactly what the constructor took, even when its lookup failed.
P11SessionFrame::~P11SessionFrame() {
    Held held;
    held.mutex = mutex_;
    held.device = device_;
    held.slotId = slotId_;
    P11_UnlockMutexes(held);
}

CK_RV P11SlotResult(SlotBlock* b, uint32_t rv) {
    return SlotResult(b, rv);
}

// Two token codes are mapped to CKR values; every other code passes unchanged.
CK_RV MapDeviceErrorToCkr(uint32_t rv) {
    if (rv == 0x80616A84u) {
        return CKR_DEVICE_MEMORY;
    }
    if (rv == 0x80600402u) {
        return CKR_KEY_SIZE_RANGE;
    }
    return rv;
}

// Always returns 0, even when the lock or the slot cannot be had.
uint32_t ResetTokenCacheState(uint32_t slotId) {
    ModuleFrame frame;
    if (frame.rv() != CKR_OK) {
        return 0;
    }
    SlotBlock* b = nullptr;
    if (ResolveSlot(slotId, &b) == CKR_OK) {
        PKLib_ResetCacheState(b->context);
    }
    return 0;
}
