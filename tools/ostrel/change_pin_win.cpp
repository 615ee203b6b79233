// The change-PIN command and the forced first change of a key whose PIN is
// still the issued one.
//
// A request (the button's, or the first-change request posted by the key
// tree) is checked on the main thread, which claims the key for it (the
// flow's number beside the key's PIN-window entry) and starts a worker
// thread; a second request for the same key finds it claimed and is
// dropped. The worker runs the dialog
// library's change-PIN dialog, deciphers both PINs, checks them against the
// tool's rules and sets the PIN through the key's generation; it shows the
// outcome with the skinned message box owned by the main dialog. It never
// touches the tree or the key tables: it carries the key's slot and
// generation in its request and asks the main thread for the refresh by a
// posted message. The PINs, the transfer key and the random bytes are
// wiped on every way out and never logged, recorded or shown.
#include "tools/ostrel/main_dialog.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>

#include "extui/ext_ui.h"
#include "extui/pin_transfer.h"
#include "tools/common/ii_slot_client.h"
#include "tools/ostrel/pin_policy.h"
#include "tools/ostrel/ui_texts.h"

namespace {

const uint32_t kFirstChange = 1;
const uint32_t kPinBufferBytes = 48;  // each enciphered PIN, in and out
const uint32_t kPinTextBytes = 32;    // a deciphered PIN with its terminator
const uint32_t kUserPin = 1;          // the user PIN of the V2.0 and II tables
const LONG_PTR kRegistrarWindowMarker = 0x4B9DEF83;
const CK_RV kTokenBusy = 0x80600D2Du;  // the token library asks for the call again
const int kSetPinRepeats = 3;
const DWORD kStopWaitMs = 3000;
const DWORD kStopRoundMs = 100;

#ifdef _WIN64
const wchar_t kExtUiFile[] = L"Fennow_64.dll";
#else
const wchar_t kExtUiFile[] = L"Fennow.dll";
#endif

// ---- The dialog library ----

bool TableComplete(const ExtUiFunctionTable& t) {
    return t.notSupported != nullptr && t.selectKey != nullptr && t.getPin != nullptr && t.changePin != nullptr &&
           t.changePinFirstUse != nullptr && t.messageBox != nullptr && t.signConfirm != nullptr &&
           t.checkInfo != nullptr && t.noOp8 != nullptr && t.noOp9 != nullptr;
}

// The library from one full path; false (nothing kept) when it is missing
// or its table is incomplete.
bool BindExtUiFrom(const wchar_t* path, ExtUiFunctionTable* out) {
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return false;
    }
    auto get_list =
        reinterpret_cast<PFN_GetExtUIFunList>(reinterpret_cast<void*>(GetProcAddress(module, "GetExtUIFunList")));
    ExtUiFunctionTable table;
    memset(&table, 0, sizeof table);
    table.version = kExtUiVersion;
    if (get_list == nullptr || get_list(&table) != 0 || !TableComplete(table)) {
        FreeLibrary(module);
        return false;
    }
    *out = table;
    return true;
}

// The dialog library's table, bound once per process by full path: from
// the tool's own folder, then from the system folder; never by bare name.
// Null while neither holds a complete library (tried again next time).
const ExtUiFunctionTable* ExtUiTable() {
    static SRWLOCK lock = SRWLOCK_INIT;
    static ExtUiFunctionTable table;
    static bool bound = false;
    AcquireSRWLockExclusive(&lock);
    if (!bound) {
        wchar_t path[MAX_PATH + 32] = {};
        const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        wchar_t* slash = n > 0 && n < MAX_PATH ? wcsrchr(path, L'\\') : nullptr;
        if (slash != nullptr) {
            wcscpy(slash + 1, kExtUiFile);
            bound = BindExtUiFrom(path, &table);
        }
        if (!bound) {
            const UINT len = GetSystemDirectoryW(path, MAX_PATH);
            if (len > 0 && len < MAX_PATH) {
                wcscat(path, L"\\");
                wcscat(path, kExtUiFile);
                bound = BindExtUiFrom(path, &table);
            }
        }
    }
    const ExtUiFunctionTable* out = bound ? &table : nullptr;
    ReleaseSRWLockExclusive(&lock);
    return out;
}

// ---- The flow ----

// What a worker is given: the request's fields, the key's slot, its
// PIN-window entry and the flow's number, which the key's claim holds
// while the flow has the key.
struct PinFlowStart {
    std::shared_ptr<CTokenManagerDlg::PinFlowShared> shared;
    ChangePinRequest request = {};
    uint32_t slot = 0;  // V1.0: the PKCS#11 slot id; V2.0, II: the slot id
    HWND* entry = nullptr;
    volatile LONG* epoch = nullptr;
    volatile LONG* claim = nullptr;
    LONG flow = 0;
    LONG claimed_epoch = 0;
    HWND owner = nullptr;
    DvcspFunctionList v2_table = {};
};

// Every secret of one flow in one place, wiped when it goes.
struct FlowSecrets {
    PinDlgParam param;
    uint8_t enc_old[kPinBufferBytes];
    uint8_t enc_new[kPinBufferBytes];
    uint8_t key[kPinTransferKeyBytes];
    char old_pin[kPinTextBytes];
    char new_pin[kPinTextBytes];
    FlowSecrets() { SecureZeroMemory(this, sizeof *this); }
    ~FlowSecrets() { Wipe(); }
    FlowSecrets(const FlowSecrets&) = delete;
    FlowSecrets& operator=(const FlowSecrets&) = delete;
    void Wipe() { SecureZeroMemory(this, sizeof *this); }
};

// The flow may go on: the tool is not ending and its key's entry was not
// let go since it was claimed.
bool FlowAlive(const PinFlowStart& start) {
    return !start.shared->closing.load() && InterlockedCompareExchange(start.epoch, 0, 0) == start.claimed_epoch;
}

bool HoldsClaim(const PinFlowStart& start) {
    return InterlockedCompareExchange(start.claim, start.flow, start.flow) == start.flow;
}

// The key still the flow's: checked before the dialog comes up, and again
// after the dialog library returned (the dialog wrote its window into the
// entry and cleared it again as it closed).
bool StillTheFlows(const PinFlowStart& start) { return FlowAlive(start) && HoldsClaim(start); }

// Lets the key go, only when it is still this flow's.
void ReleaseClaim(const PinFlowStart& start) { InterlockedCompareExchange(start.claim, 0, start.flow); }

void Record(const char* format, uint32_t version, const char* what, uint32_t value) {
#ifdef OSTREL_TEST_BUILD
    char line[96];
    snprintf(line, sizeof line, format, static_cast<unsigned>(version), what, static_cast<unsigned>(value));
    TestRecord(line);
#else
    (void)format;
    (void)version;
    (void)what;
    (void)value;
#endif
}

// A message of the flow: caption "Key Tips", the main dialog as owner.
// Nothing once the tool is ending.
void ShowFlowMessage(const PinFlowStart& start, const std::wstring& text, UINT icon) {
    if (start.shared->closing.load()) {
        return;
    }
    SkinMessageBox(text.c_str(), UiText(kTextMessageCaption).c_str(), icon, start.owner);
}

std::wstring FormatText(int role, int a, int b = 0) {
    wchar_t text[512] = {};
    _snwprintf(text, sizeof text / sizeof text[0] - 1, UiText(role).c_str(), a, b);
    return text;
}

// The V1.0 set: distinct outcomes for a session that cannot be opened, a
// set that failed, a blocked PIN and a wrong old PIN (with the tries left).
enum V1SetKind { kV1Set, kV1SessionFailed, kV1SetFailed, kV1Blocked, kV1WrongPin };
struct V1SetResult {
    V1SetKind kind;
    uint32_t tries;
    CK_RV rv;
};

V1SetResult SetPinV1(CK_SLOT_ID slot, const char* old_pin, const char* new_pin) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        return {kV1SessionFailed, 0, rv};
    }
    C_Logout(session);
    // The token library may ask for the call again; a few times at most.
    for (int attempt = 0; attempt <= kSetPinRepeats; ++attempt) {
        rv = C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(old_pin)),
                      static_cast<CK_ULONG>(strlen(old_pin)),
                      reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(new_pin)),
                      static_cast<CK_ULONG>(strlen(new_pin)));
        if (rv != kTokenBusy) {
            break;
        }
    }
    V1SetResult result = {kV1SetFailed, 0, rv};
    if (rv == CKR_OK) {
        result.kind = kV1Set;
    } else if (rv == CKR_PIN_LOCKED) {
        result.kind = kV1Blocked;
    } else if (rv == CKR_PIN_INCORRECT) {
        CK_SESSION_INFO info;
        memset(&info, 0, sizeof info);
        uint32_t tries = 0;
        if (C_GetSessionInfo(session, &info) == CKR_OK) {
            // The token's status word: 0x806163C0 | tries left.
            switch (MapPinSetResult(static_cast<uint32_t>(info.ulDeviceError), &tries)) {
            case kPinSetRetry:
                result = {kV1WrongPin, tries, rv};
                break;
            case kPinSetLocked:
                result.kind = kV1Blocked;
                break;
            default:
                break;
            }
        }
    }
    C_CloseSession(session);
    return result;
}

// What a set came to, for the flow.
enum FlowStep { kStepDone, kStepAgain, kStepEnd };

// Shows the outcome of a set and says how the flow goes on. A failed set
// asks again in a first change, which cannot be skipped by a failure.
FlowStep AfterSet(const PinFlowStart& start, PinSetOutcome outcome, uint32_t tries, int failed_role) {
    const bool first = start.request.kind == kFirstChange;
    switch (outcome) {
    case kPinSetSucceeded:
        ShowFlowMessage(start, UiText(kTextChangeSucceeded), MB_ICONINFORMATION);
        return kStepDone;
    case kPinSetLocked:
        ShowFlowMessage(start, UiText(kTextPinLocked), MB_ICONEXCLAMATION);
        return kStepEnd;
    case kPinSetRetry:
        ShowFlowMessage(start, FormatText(kTextPinError, static_cast<int>(tries)), MB_ICONEXCLAMATION);
        return kStepAgain;
    default:
        ShowFlowMessage(start, UiText(failed_role), MB_ICONEXCLAMATION);
        return first ? kStepAgain : kStepEnd;
    }
}

const char* OutcomeName(PinSetOutcome outcome) {
    switch (outcome) {
    case kPinSetSucceeded:
        return "changed";
    case kPinSetLocked:
        return "locked";
    case kPinSetRetry:
        return "retry";
    default:
        return "failed";
    }
}

// One set of the PIN through the key's generation; the outcome and the
// flow's next step.
FlowStep SetPin(const PinFlowStart& start, const FlowSecrets& secrets) {
    const uint32_t version = start.request.version;
    const auto* old_pin = reinterpret_cast<const uint8_t*>(secrets.old_pin);
    const auto* new_pin = reinterpret_cast<const uint8_t*>(secrets.new_pin);
    const uint32_t old_len = static_cast<uint32_t>(strlen(secrets.old_pin));
    const uint32_t new_len = static_cast<uint32_t>(strlen(secrets.new_pin));
    if (version == kGenV1) {
        const V1SetResult v1 = SetPinV1(start.slot, secrets.old_pin, secrets.new_pin);
        static const char* const kNames[] = {"changed", "session-failed", "failed", "locked", "retry"};
        Record("pinflow-set %u %s %X\n", version, kNames[v1.kind], static_cast<uint32_t>(v1.rv));
        const PinSetOutcome outcome = v1.kind == kV1Set       ? kPinSetSucceeded
                                      : v1.kind == kV1Blocked   ? kPinSetLocked
                                      : v1.kind == kV1WrongPin  ? kPinSetRetry
                                                                : kPinSetFailed;
        return AfterSet(start, outcome, v1.tries, kTextChangeFailedV1);
    }
    uint32_t rc = 0;
    if (version == kGenV2) {
        const DvcspFunctionList& table = start.v2_table;
        if (table.ChangePin == nullptr || table.Lock == nullptr || table.Unlock == nullptr || table.Lock(0) != 0) {
            rc = DVCSP_RC_NOT_SUPPORTED;
        } else {
            rc = table.ChangePin(start.slot, kUserPin, old_pin, old_len, new_pin, new_len, DVCSP_CHANGE_PIN_TAIL);
            table.Unlock(0);
        }
    } else {
        rc = IIChangePin(start.slot, static_cast<int32_t>(kUserPin), old_pin, old_len, new_pin, new_len);
    }
    uint32_t tries = 0;
    const PinSetOutcome outcome = MapPinSetResult(rc, &tries);
    Record("pinflow-set %u %s %X\n", version, OutcomeName(outcome), rc);
    return AfterSet(start, outcome, tries, kTextChangeFailed);
}

// The first window whose user data is the registrar's marker is told that
// a first change is done (wParam the key's generation).
BOOL CALLBACK NotifyPinChangedProc(HWND window, LPARAM version) {
    if (GetWindowLongPtrW(window, GWLP_USERDATA) != kRegistrarWindowMarker) {
        return TRUE;
    }
    PostMessageW(window, CTokenManagerDlg::PinChangedMessage(), static_cast<WPARAM>(version), 0);
    return FALSE;
}

// The flow: the dialog, the rules, the set, until done, cancelled or
// ended. True when a first change was set.
bool ChangePin(const PinFlowStart& start) {
    const ExtUiFunctionTable* ui = ExtUiTable();
    if (ui == nullptr) {
        Record("pinflow-end %u %s %u\n", start.request.version, "no-dialog-library", 0);
        return false;
    }
    const uint32_t version = start.request.version;
    const bool first = start.request.kind == kFirstChange;
    FlowSecrets secrets;
    for (;;) {
        secrets.Wipe();
        SetActiveWindow(start.owner);
        SetForegroundWindow(start.owner);
        ShowWindow(start.owner, SW_SHOWNORMAL);
        InvalidateRect(start.owner, nullptr, FALSE);
        if (!MakeRandomNonZeroBytes(secrets.param.callerRandom)) {
            Record("pinflow-end %u %s %u\n", version, "no-random", 0);
            return false;
        }
        secrets.param.language = CurrentUiTexts().language;
        secrets.param.pinKind = static_cast<uint8_t>(version);
        secrets.param.owner = start.owner;
        secrets.param.m_phWnd = start.entry;
        uint8_t old_len = kPinBufferBytes;
        uint8_t new_len = kPinBufferBytes;
        // Checked last before the dialog: bringing the main dialog to the
        // front waits for its thread, which may have let the key go
        // meanwhile (the dialog would otherwise come up for a key that is
        // gone).
        if (!StillTheFlows(start)) {
            Record("pinflow-end %u %s %u\n", version, "gone", 0);
            return false;
        }
        Record("pinflow-dialog %u %s %u\n", version, first ? "first" : "change", start.slot);
        const PFN_ExtUiChangePin entry = first ? ui->changePinFirstUse : ui->changePin;
        const uint32_t rc = entry(&secrets.param, secrets.enc_old, &old_len, secrets.enc_new, &new_len);
        if (!StillTheFlows(start)) {
            Record("pinflow-end %u %s %X\n", version, "gone", rc);
            return false;
        }
        if (rc != 0) {
            Record("pinflow-end %u %s %X\n", version, "cancelled", rc);
            return false;
        }
        if (!DerivePinTransferKey(secrets.param.callerRandom, secrets.param.dialogRandom, secrets.key) ||
            DecipherTransferredPin(secrets.key, secrets.enc_old, std::min<uint32_t>(old_len, kPinBufferBytes),
                                   secrets.old_pin, sizeof secrets.old_pin) == 0 ||
            DecipherTransferredPin(secrets.key, secrets.enc_new, std::min<uint32_t>(new_len, kPinBufferBytes),
                                   secrets.new_pin, sizeof secrets.new_pin) == 0) {
            Record("pinflow-end %u %s %u\n", version, "undeciphered", 0);
            return false;
        }
        const PinRuleVerdict verdict = CheckChangePinPair(version, secrets.old_pin, secrets.new_pin);
        if (verdict != kPinRuleAccepted) {
            secrets.Wipe();
            const int role = PinRuleMessageRole(version, verdict);
            Record("pinflow-rule %u %s %u\n", version, "verdict", static_cast<uint32_t>(verdict));
            if (role < 0) {
                return false;
            }
            PinLengthRange range = {0, 0};
            PinLengthRangeOf(version, &range);
            ShowFlowMessage(start,
                            role == kTextPinLength ? FormatText(role, static_cast<int>(range.min_len),
                                                                static_cast<int>(range.max_len))
                                                   : UiText(role),
                            MB_ICONEXCLAMATION);
            continue;
        }
        if (!FlowAlive(start)) {
            Record("pinflow-end %u %s %u\n", version, "gone", 0);
            return false;
        }
        const FlowStep step = SetPin(start, secrets);
        secrets.Wipe();
        if (step == kStepDone) {
            return first;
        }
        if (step == kStepEnd) {
            Record("pinflow-end %u %s %u\n", version, "ended", 0);
            return false;
        }
    }
}

DWORD WINAPI ChangePinThread(void* parameter) {
    std::unique_ptr<PinFlowStart> start(static_cast<PinFlowStart*>(parameter));
    const bool first_changed = ChangePin(*start);
    ReleaseClaim(*start);
    CTokenManagerDlg::PinFlowShared* shared = start->shared.get();
    if (first_changed) {
        // The completion runs only after a set that succeeded. The key's
        // PIN is changed even when the tool is ending meanwhile (its
        // success message closed), so the registrar is told all the same.
        OutputDebugStringA("Change PIN ok, fresh devices now\n");
        Record("pinflow-notice %u %s %u\n", start->request.version, "sent", start->slot);
        EnumWindows(NotifyPinChangedProc, static_cast<LPARAM>(start->request.version));
    }
    if (!shared->closing.load()) {
        PostMessageW(start->owner, CTokenManagerDlg::kPinFlowEndMessage, first_changed ? 1 : 0, 0);
    }
    Record("pinflow-exit %u %s %u\n", start->request.version, first_changed ? "first-changed" : "over", start->slot);
    {
        CLock lock(shared->lock);
        auto& workers = shared->workers;
        workers.erase(std::remove(workers.begin(), workers.end(), GetCurrentThreadId()), workers.end());
    }
    return 0;
}

BOOL CALLBACK CloseFlowWindow(HWND window, LPARAM) {
    // The dialog library's dialogs take (1, 1) as their caller's cancel;
    // the message boxes end as if closed.
    PostMessageW(window, WM_CLOSE, 1, 1);
    return TRUE;
}

}  // namespace

// ---- The main thread's part ----

CTokenManagerDlg::PinSlot CTokenManagerDlg::PinEntry(PinFlowShared* shared, uint32_t generation, uint32_t index) {
    PinSlot slot;
    switch (generation) {
    case kGenV1:
        if (index < 8) {
            slot = {&shared->v1[index], &shared->v1_epoch[index], &shared->v1_claim[index]};
        }
        break;
    case kGenV2:
        if (index < DVCSP_SLOT_COUNT) {
            slot = {&shared->v2[index], &shared->v2_epoch[index], &shared->v2_claim[index]};
        }
        break;
    case kGenII:
        if (index < SLOT_COUNT) {
            slot = {&shared->ii[index], &shared->ii_epoch[index], &shared->ii_claim[index]};
        }
        break;
    default:
        break;
    }
    return slot;
}

void CTokenManagerDlg::DropPinWindow(uint32_t generation, uint32_t index) {
    const PinSlot slot = PinEntry(m_pin_flows.get(), generation, index);
    if (slot.window == nullptr) {
        return;
    }
    InterlockedIncrement(slot.epoch);
    ClosePinWindow(*slot.window);
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(slot.window), nullptr);
    InterlockedExchange(slot.claim, 0);
}

void CTokenManagerDlg::OnChangePinButton() {
    const uint32_t data = m_selection.key;
    ChangePinRequest request = {};
    request.data = data;
    request.version = GenerationOfKey(data);
    switch (request.version) {
    case kGenV1: {
        const uint32_t slot = SlotOfV1Item(data);
        const CK_SLOT_ID* begin = m_v1_slots;
        const CK_SLOT_ID* end = begin + std::min<uint32_t>(m_v1_count, 8);
        const CK_SLOT_ID* found = std::find(begin, end, static_cast<CK_SLOT_ID>(slot));
        if (found == end) {
            return;
        }
        request.index = static_cast<uint32_t>(found - begin);
        break;
    }
    case kGenV2:
        request.index = SlotOfV2Item(data) - 1;
        break;
    case kGenII:
        request.index = SlotOfIIItem(data) - 1;
        break;
    default:
        return;  // no key selected
    }
    OnChangePinMsg(&request);
    SetFocus(m_tree_view);
}

void CTokenManagerDlg::OnChangePinMsg(const ChangePinRequest* request) {
#ifdef OSTREL_TEST_BUILD
    {
        char line[96];
        snprintf(line, sizeof line, "changepin %u %u %08X %u\n", static_cast<unsigned>(request->version),
                 static_cast<unsigned>(request->kind), static_cast<unsigned>(request->data),
                 static_cast<unsigned>(request->index));
        TestRecord(line);
    }
#endif
    if (m_pin_flows->closing.load()) {
        return;
    }
    std::unique_ptr<PinFlowStart> start(new PinFlowStart());
    start->shared = m_pin_flows;
    start->request = *request;
    start->owner = Handle();
    // The request must name a key the tool lists, at its own index.
    const uint32_t index = request->index;
    bool known = false;
    switch (request->version) {
    case kGenV1:
        known = IsV1Item(request->data) && index < m_v1_count && index < 8 &&
                m_v1_slots[index] == static_cast<CK_SLOT_ID>(SlotOfV1Item(request->data));
        start->slot = known ? static_cast<uint32_t>(m_v1_slots[index]) : 0;
        break;
    case kGenV2: {
        const uint32_t slot = SlotOfV2Item(request->data);
        known = IsV2Item(request->data) && slot >= 1 && slot <= DVCSP_SLOT_COUNT && index == slot - 1 &&
                std::any_of(m_v2_keys.begin(), m_v2_keys.end(),
                            [&](const V2KeyEntry& key) { return key.slot_id == slot && key.record.present != 0; });
        start->slot = slot;
        start->v2_table = m_v2_table;
        break;
    }
    case kGenII: {
        const uint32_t slot = SlotOfIIItem(request->data);
        const IISlotRecord* record =
            slot >= 1 && slot <= SLOT_COUNT ? SlotRecordOfII(&m_ii_table, slot) : nullptr;
        // A request posted by a refresh may come after the key's removal
        // event: a key no longer present gets no dialog.
        known = IsIIItem(request->data) && record != nullptr && index == slot - 1 && record->slot_id > 0 &&
                (record->slot_info.state & 1) != 0;
        start->slot = slot;
        break;
    }
    default:
        break;
    }
    const PinSlot slot = known ? PinEntry(m_pin_flows.get(), request->version, index) : PinSlot();
    if (slot.window == nullptr) {
        Record("pinflow-drop %u %s %u\n", request->version, "unknown", index);
        return;
    }
    start->entry = slot.window;
    start->epoch = slot.epoch;
    start->claim = slot.claim;
    // A number of its own (never 0) for the flow's claim.
    do {
        start->flow = InterlockedIncrement(&m_pin_flows->last_flow);
    } while (start->flow == 0);
    // The key is this flow's from here; a second request for it finds it
    // taken.
    start->claimed_epoch = InterlockedCompareExchange(start->epoch, 0, 0);
    if (InterlockedCompareExchange(start->claim, start->flow, 0) != 0) {
        Record("pinflow-drop %u %s %u\n", request->version, "taken", index);
        return;
    }
    CLock lock(m_pin_flows->lock);
    DWORD thread_id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ChangePinThread, start.get(), 0, &thread_id);
    if (thread == nullptr) {
        ReleaseClaim(*start);
        return;
    }
    start.release();  // the worker's now
    m_pin_flows->workers.push_back(thread_id);
    CloseHandle(thread);
}

void CTokenManagerDlg::OnPinFlowEnd(WPARAM refresh) {
    if (m_pin_flows->closing.load()) {
        return;
    }
    if (refresh != 0) {
        RequestRefresh();
    }
    SetFocus(m_tree_view);
}

void CTokenManagerDlg::StopPinFlows() {
    m_pin_flows->closing.store(true);
    for (uint32_t i = 0; i < 8; ++i) {
        DropPinWindow(kGenV1, i);
    }
    for (uint32_t i = 0; i < DVCSP_SLOT_COUNT; ++i) {
        DropPinWindow(kGenV2, i);
    }
    for (uint32_t i = 0; i < SLOT_COUNT; ++i) {
        DropPinWindow(kGenII, i);
    }
    // The workers' windows (a dialog, a message box) are closed until
    // every worker has ended or the time is up. Meanwhile the messages
    // their windows send to this one are answered. A worker still running
    // then keeps the shared block and touches nothing else.
    const DWORD started = GetTickCount();
    for (;;) {
        std::vector<DWORD> workers;
        {
            CLock lock(m_pin_flows->lock);
            workers = m_pin_flows->workers;
        }
        if (workers.empty() || GetTickCount() - started > kStopWaitMs) {
            break;
        }
        for (DWORD id : workers) {
            EnumThreadWindows(id, CloseFlowWindow, 0);
        }
        const DWORD round_started = GetTickCount();
        while (GetTickCount() - round_started < kStopRoundMs) {
            if (MsgWaitForMultipleObjects(0, nullptr, FALSE, kStopRoundMs, QS_SENDMESSAGE) == WAIT_OBJECT_0) {
                MSG msg;
                PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            }
        }
    }
}
