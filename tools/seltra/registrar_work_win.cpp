#include "tools/seltra/registrar_work.h"

#include <windows.h>

#include <stdint.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "libs/oslayer/system_library.h"
#include "legacy/p11/pkcs11.h"
#include "tools/common/ii_slot_client.h"
#include "tools/common/ii_slot_record.h"
#include "tools/seltra/bank_page_open.h"
#include "tools/seltra/passes.h"
#include "tools/seltra/seltra_app.h"
#include "tools/seltra/seltra_marker.h"

extern "C" {
CK_RV CK_CALL C_Initialize(CK_VOID_PTR init_args);
CK_RV CK_CALL C_Finalize(CK_VOID_PTR reserved);
}

namespace {

const DWORD kPollMs = 500;
const DWORD kRecheckWaitMs = 1000;  // after a V1.0/V2.0 PIN-change notice
const DWORD kSettleMs = 200;        // before a V1.0 pass
const DWORD kSettleWow64Ms = 1000;  // the same in a 32-bit process on a 64-bit system
const DWORD kThreadStopMs = 1000;   // each thread's time to end at exit
const DWORD kStartupStopMs = 3000;  // the start-up work's time to end at exit
const uint8_t kIIListener = 3;      // the registrar's listener with the II library

typedef BOOL(WINAPI* PFN_IsWow64Process)(HANDLE process, PBOOL wow64);

bool RunsUnderWow64() {
    PFN_IsWow64Process is_wow64 = nullptr;
    BOOL wow64 = FALSE;
    return HvResolve(HvLoadSystemLibrary("kernel32.dll"), "IsWow64Process", &is_wow64) &&
           is_wow64(GetCurrentProcess(), &wow64) && wow64;
}

volatile LONG* StateOf(IISlotRecord& record) { return reinterpret_cast<volatile LONG*>(&record.state); }

#ifdef SELTRA_TEST_BUILD
// The test build's gates: with SELTRA_TEST_GATE naming a prefix, a V1.0
// pass (after its settling wait) and an II round with records to pass
// (after taking the slot events) record "gate v1" / "gate ii" and wait for
// the test's auto-reset event "<prefix>_v1" / "<prefix>_ii", or for the
// window's end: a test then knows what arrives while a pass is under way.
// False when the window is ending.
bool TestGate(HANDLE stop, const char* which) {
    char prefix[64];
    const DWORD n = GetEnvironmentVariableA("SELTRA_TEST_GATE", prefix, sizeof prefix);
    if (n == 0 || n >= sizeof prefix) {
        return true;
    }
    char name[96];
    snprintf(name, sizeof name, "%s_%s", prefix, which);
    HANDLE gate = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (gate == nullptr) {
        return true;
    }
    SeltraMarkerF("gate %s", which);
    HANDLE waits[2] = {stop, gate};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    CloseHandle(gate);
    return woke != WAIT_OBJECT_0;
}
#else
inline bool TestGate(HANDLE, const char*) { return true; }
#endif

class RegistrarWork : public PassHooks {
public:
    RegistrarWork();

    // The window's hooks.
    void Startup(HWND window);
    void PinChanged(HWND window, uint32_t key_version);
    void DeviceChange(WPARAM event);
    void DeviceChangeMsg();
    void Destroy();
    void End();

    // What the passes tell.
    void MoreKeys(RegistrarGeneration generation, uint32_t customers, uint32_t enterprises) override;
    void FewerKeys(RegistrarGeneration generation) override;

private:
    bool Stopping() const { return WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0; }
    void Fail(HWND window, const char* text);
    void StartThreads();
    unsigned RunII();
    unsigned RunV2();
    unsigned RunV1();
    void TakeIIEvents();
    void MarkIIKeysChanged();
    bool AnyIIState();
    void PassV1();

    HANDLE m_stop;        // manual reset: the window is ending
    HANDLE m_startupEnd;  // manual reset: the start-up work is over (or never ran)
    HANDLE m_iiWake;      // auto reset: "OnDeviceChangeMsg"
    HANDLE m_v2Recheck;   // auto reset: a V1.0/V2.0 PIN-change notice
    HANDLE m_v1Wake;      // auto reset: a V1.0 pass is asked for
    std::atomic<long> m_iiPinChanged{0};
    std::atomic<bool> m_quessar{false};  // C_Initialize worked
    DWORD m_settleMs;
    RegistrarPasses m_passes;
    IISlotTable m_ii;
    std::vector<SlotInfo> m_iiPending;  // events taken from the library, not yet in the records
    CWorkerThread m_iiThread;
    CWorkerThread m_v2Thread;
    CWorkerThread m_v1Thread;
    bool m_threadsLeft = false;  // a thread did not end in time
};

RegistrarWork::RegistrarWork()
    : m_stop(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_startupEnd(CreateEventA(nullptr, TRUE, TRUE, nullptr)),
      m_iiWake(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_v2Recheck(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_v1Wake(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_settleMs(RunsUnderWow64() ? kSettleWow64Ms : kSettleMs),
      m_passes(this) {
    InitSlotTableII(&m_ii, kIIRecordRegistrar, RegistrarLanguage());
}

// The start-up failures end the program after the message box (no owner,
// the default style), as the window's close would.
void RegistrarWork::Fail(HWND window, const char* text) {
    SeltraMarkerF("startup failed %s", text);
    MessageBoxA(nullptr, text, "Seltra", MB_OK);
    PostMessageA(window, WM_CLOSE, 0, 0);
}

void RegistrarWork::Startup(HWND window) {
    ResetEvent(m_startupEnd);
    // The window may have begun to end before the reset: its stop is set
    // before it waits for this work.
    if (Stopping()) {
        SetEvent(m_startupEnd);
        return;
    }
    SeltraMarker("startup");
    SetBankPageStartingUp(true);
    // What an earlier session left: its keys may be gone.
    RemoveRegistrarRegistrations();
    if (m_passes.BindV2() != 0) {
        SetBankPageStartingUp(false);
        SetEvent(m_startupEnd);
        Fail(window, "Dll failed!!!");
        return;
    }
    const CK_RV init = C_Initialize(nullptr);
    m_quessar.store(init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // No II key plugged is normal: keys that come later are taken from
    // the slot events. A library that is not there, whose slot list
    // fails, or that cannot give the information of one of its twelve
    // slots (a library that broken would fail every later pass too), ends
    // the program.
    if (LoadSlotFunctionList() != 0 || BindSlotTableII(&m_ii) != 0) {
        SetBankPageStartingUp(false);
        SetEvent(m_startupEnd);
        Fail(window, "Dll Error!");
        return;
    }
    // The keys plugged before the start: registered, no page opened.
    if (!Stopping()) {
        m_passes.RunIIPass(&m_ii);
    }
    if (!Stopping()) {
        m_passes.RunV2Pass();
    }
    if (!Stopping()) {
        PassV1();
    }
    SetBankPageStartingUp(false);
    if (!Stopping()) {
        StartThreads();
        SeltraMarker("ready");
    }
    SetEvent(m_startupEnd);
}

void RegistrarWork::StartThreads() {
    m_iiThread.Start([this] { return RunII(); });
    m_v2Thread.Start([this] { return RunV2(); });
    m_v1Thread.Start([this] { return RunV1(); });
}

// ---- The window's hooks: events and flags only ----

void RegistrarWork::PinChanged(HWND window, uint32_t key_version) {
    SeltraMarkerF("pinchanged %u", static_cast<unsigned>(key_version));
    if (key_version == 4) {
        // The II worker marks the keys under the device lock, which the
        // window thread never takes.
        m_iiPinChanged.store(1);
        static const UINT changed = RegisterWindowMessageA("OnDeviceChangeMsg");
        PostMessageA(window, changed, 0, 0);
    } else {
        SetEvent(m_v2Recheck);
    }
}

void RegistrarWork::DeviceChange(WPARAM event) {
    SeltraMarkerF("devicechange %lu", static_cast<unsigned long>(event));
    // 0xFFFF: a V1.0 key came or went, or a certificate was written. The
    // devices' own broadcast (7) is taken and left: it says nothing of the
    // keys that the slot events do not say.
    if (event == 0xFFFF) {
        SetEvent(m_v1Wake);
    }
}

void RegistrarWork::DeviceChangeMsg() {
    SeltraMarker("devicechangemsg");
    SetEvent(m_iiWake);
}

// The window is being destroyed: the threads stop, then the registrar's
// entries go (after the passes, so that none registers again behind the
// removal).
void RegistrarWork::Destroy() {
    SeltraMarker("destroy");
    SetEvent(m_stop);
    if (WaitForSingleObject(m_startupEnd, kStartupStopMs) != WAIT_OBJECT_0) {
        m_threadsLeft = true;
    }
    for (CWorkerThread* thread : {&m_iiThread, &m_v2Thread, &m_v1Thread}) {
        if (thread->Joinable() && !thread->Join(kThreadStopMs, nullptr)) {
            // Inside a library, perhaps holding a lock other processes
            // share: it is left to end with the process.
            thread->Detach();
            m_threadsLeft = true;
        }
    }
    RemoveRegistrarRegistrations();
    SeltraMarker(m_threadsLeft ? "removed threads=left" : "removed");
}

void RegistrarWork::End() {
    if (m_threadsLeft) {
        return;
    }
    if (m_quessar.exchange(false)) {
        C_Finalize(nullptr);
    }
    ReleaseSlotTableII(&m_ii);
}

// ---- What the passes tell ----

void RegistrarWork::MoreKeys(RegistrarGeneration generation, uint32_t customers, uint32_t enterprises) {
    SeltraMarkerF("more %u %u %u", static_cast<unsigned>(generation), static_cast<unsigned>(customers),
                  static_cast<unsigned>(enterprises));
    const BankPageOutcome outcome = OpenBankPageIfWanted(static_cast<int>(customers), static_cast<int>(enterprises));
    SeltraMarkerF("page %u", static_cast<unsigned>(outcome));
    (void)outcome;
}

void RegistrarWork::FewerKeys(RegistrarGeneration generation) {
    SeltraMarkerF("fewer %u", static_cast<unsigned>(generation));
    const uint32_t rc = ClearSslCache();
    SeltraMarkerF("sslclear %u", static_cast<unsigned>(rc));
    (void)rc;
}

// ---- The threads ----

// The II library's slot events since the last look, into the records. The
// library hands an event out once: when the device lock cannot be had, the
// records wait for the next round.
void RegistrarWork::TakeIIEvents() {
    if (m_iiPending.empty()) {
        SlotInfo records[SLOT_COUNT];
        memset(records, 0, sizeof records);
        uint32_t count = SLOT_COUNT;
        uint8_t changed = 0;
        if (IIWaitSlotEvent(0, kIIListener, &changed, records, &count) != 0 || changed != 1) {
            return;
        }
        m_iiPending.assign(records, records + (count < SLOT_COUNT ? count : SLOT_COUNT));
    }
    // The lock is the library's recursive one: held here, ApplySlotEventII
    // takes it again and cannot fail on it.
    if (IILock(0) != 0) {
        return;
    }
    ApplySlotEventII(&m_ii, m_iiPending.data(), static_cast<uint32_t>(m_iiPending.size()));
    IIUnlock(0);
    m_iiPending.clear();
}

// After the tool's notice of an II key's first PIN change: every present
// key is read again with its registrations made anew. A key whose coming
// is not counted yet keeps that state (the pass reads it all the same).
void RegistrarWork::MarkIIKeysChanged() {
    if (IILock(0) != 0) {
        m_iiPinChanged.store(1);  // the next round tries again
        return;
    }
    for (IISlotRecord& r : m_ii.records) {
        if (r.slot_info.state != 0) {
            InterlockedCompareExchange(StateOf(r), static_cast<LONG>(kIIStateChanged),
                                       static_cast<LONG>(kIIStateNone));
            r.tables_rebuilt = 1;
        }
    }
    IIUnlock(0);
}

bool RegistrarWork::AnyIIState() {
    for (IISlotRecord& r : m_ii.records) {
        if (InterlockedCompareExchange(StateOf(r), 0, 0) != static_cast<LONG>(kIIStateNone)) {
            return true;
        }
    }
    return false;
}

unsigned RegistrarWork::RunII() {
    HANDLE waits[2] = {m_stop, m_iiWake};
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, kPollMs) == WAIT_OBJECT_0) {
            return 0;
        }
        TakeIIEvents();
        if (AnyIIState() && !TestGate(m_stop, "ii")) {
            return 0;
        }
        if (m_iiPinChanged.exchange(0) != 0) {
            MarkIIKeysChanged();
        }
        if (AnyIIState() && !Stopping()) {
            m_passes.RunIIPass(&m_ii);
        }
    }
}

unsigned RegistrarWork::RunV2() {
    HANDLE waits[2] = {m_stop, m_v2Recheck};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kPollMs);
        if (woke == WAIT_OBJECT_0) {
            return 0;
        }
        if (woke == WAIT_OBJECT_0 + 1) {
            // A V1.0 or V2.0 key's PIN was changed: the library is given a
            // second, then both generations are read again.
            if (WaitForSingleObject(m_stop, kRecheckWaitMs) == WAIT_OBJECT_0) {
                return 0;
            }
            m_passes.RunV2Pass();
            SetEvent(m_v1Wake);
            continue;
        }
        uint8_t changed = 0;
        if (m_passes.PollV2Event(&changed) == 0 && changed != 0 && !Stopping()) {
            m_passes.RunV2Pass();
        }
    }
}

void RegistrarWork::PassV1() {
    if (WaitForSingleObject(m_stop, m_settleMs) == WAIT_OBJECT_0 || !TestGate(m_stop, "v1")) {
        return;
    }
    const uint32_t rc = m_passes.RunV1Pass();
    SeltraMarkerF("v1pass %u", static_cast<unsigned>(rc));
    (void)rc;
}

unsigned RegistrarWork::RunV1() {
    HANDLE waits[2] = {m_stop, m_v1Wake};
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            return 0;
        }
        PassV1();
    }
}

// ---- The process's one object ----

RegistrarWork* Work() {
    static RegistrarWork* work = new RegistrarWork();  // lives to the process's end (threads may be left)
    return work;
}

void HookStartup(HWND window) { Work()->Startup(window); }
void HookPinChanged(HWND window, uint32_t key_version) { Work()->PinChanged(window, key_version); }
void HookDeviceChange(HWND, WPARAM event) { Work()->DeviceChange(event); }
void HookDeviceChangeMsg(HWND) { Work()->DeviceChangeMsg(); }
void HookDestroy(HWND) { Work()->Destroy(); }

}  // namespace

RegistrarHooks RegistrarWorkHooks() {
    Work();
    RegistrarHooks hooks = {HookStartup, HookPinChanged, HookDeviceChange, HookDeviceChangeMsg, HookDestroy};
    return hooks;
}

void EndRegistrarWork() { Work()->End(); }
