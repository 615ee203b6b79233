/*
 * Simulates a slot library for tests. GetSlotFunctionList hands out a table whose entries report
 * slots, keys, containers, certificates, PIN changes and slot events, all read from one Store
 * image that ProcessStore maps once per process. Every entry first goes through Begin or BeginKey,
 * where CountAndFault counts the call in a row (the slot, or 0) and may return a pending fault as
 * the answer. Image access is guarded by StoreLock; listener progress is kept in g_seen, and the
 * device mutex is opened lazily. The exported helpers give test code direct reads and deletes
 * through ContainerRef, and Live checks each ref again by name.
 */
#include "tests/dvcsp/dvcsp_core.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace dvcsp {

namespace {

// Created lazily by ProcessStore under g_storeLock and never freed.
std::mutex g_storeLock;
Store* g_store = nullptr;

// Per process: the slots' change counters each listener last reported.
std::mutex g_listenerLock;
// Indexed [listener][slot - 1]. As a static it starts at zero, so a listener's first look reports
// any slot whose change counter is nonzero.
uint32_t g_seen[DVCSP_LISTENERS][kSlots];

// Guards the lazy creation of g_deviceLock in DeviceLock.
std::mutex g_deviceLockInit;
dvsim::NamedMutex* g_deviceLock = nullptr;

// A slot counts as holding a key only when both present and keyed are set.
bool Plugged(const DeviceRec& d) {
    return d.present != 0 && d.keyed != 0;
}

// Slots are 1-based, so slot 0 is invalid and a slot s maps to devices[s - 1].
bool ValidSlot(uint32_t slot) {
    return slot >= 1 && slot <= kSlots;
}

// The common start of an entry: counts the call in its row and takes a
// pending fault. *rc is the answer when the function returns null.
Store* Begin(uint32_t entry, uint32_t row, uint32_t* rc) {
    Store* s = ProcessStore();
    *rc = 0;
    if (s != nullptr) {
        *rc = CountAndFault(*s, row, entry);
    }
    // Three outcomes: a fault gives null with *rc nonzero; no store gives null with *rc 0;
    // otherwise the store with *rc 0.
    return *rc == 0 ? s : nullptr;
}

// Begin for an entry on a slot that must hold a key: the store locked, or
// null with *rc the answer (bad slot, fault, no key).
Store* BeginKey(uint32_t entry, uint32_t slot, uint32_t* rc) {
    // A bad slot is still counted, in row 0. The fault answer is discarded and BAD_SLOT is
    // returned.
    if (!ValidSlot(slot)) {
        if (Store* s = ProcessStore()) {
            CountAndFault(*s, 0, entry);
        }
        *rc = DVCSP_RC_BAD_SLOT;
        return nullptr;
    }
    Store* s = Begin(entry, slot, rc);
    if (*rc != 0) {
        return nullptr;
    }
    // A store that cannot be opened looks to the caller like a slot without a key.
    if (s == nullptr) {
        *rc = DVCSP_RC_NO_KEY;
        return nullptr;
    }
    return s;
}

// Reads at most inSize bytes, because the source may lack a terminator, and truncates to size - 1.
// For example, size 4 with "abcdef" gives n 6, cut to 3, so the result is "abc". size must be at
// least 1.
void CopyName(char* out, size_t size, const char* in, size_t inSize) {
    size_t n = strnlen(in, inSize);
    if (n >= size) {
        n = size - 1;
    }
    memcpy(out, in, n);
    out[n] = '\0';
}

// With a null image only the id and description are set, and present and changes stay 0.
void FillSlotInfo(const StoreImage* img, uint32_t slot, DvcspSlotInfo* info) {
    memset(info, 0, sizeof(*info));
    info->slot_id = slot;
    snprintf(info->description, sizeof(info->description), "DVCSP reader %u", slot);
    if (img != nullptr) {
        const DeviceRec& d = img->devices[slot - 1];
        info->present = Plugged(d) ? 1 : 0;
        info->changes = d.changes;
    }
}

// ---- The table's entries ----

uint32_t DVCSP_CALL SlotList(uint32_t* ids, uint32_t* count) {
    uint32_t rc;
    Store* s = Begin(0, 0, &rc);
    if (rc != 0) {
        return rc;
    }
    if (count == nullptr) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    // Holds every plugged slot plus at most kMaxReaders extra ids, the two bounds the loops below
    // keep.
    uint32_t found[kSlots + kMaxReaders];
    uint32_t n = 0;
    if (s != nullptr) {
        StoreLock lock(*s);
        StoreImage* img = s->image();
        // The fault fires only on the call that passes ids, not on the count query, and is cleared
        // so it fires once.
        if (ids != nullptr && img->listFault != 0) {
            rc = img->listFault;
            img->listFault = 0;
            return rc;
        }
        for (uint32_t i = 0; i < kSlots; ++i) {
            if (Plugged(img->devices[i])) {
                found[n++] = i + 1;
            }
        }
        // Readers without a key, as a library with many readers lists
        // them: after the plugged slots.
        for (uint32_t i = 0; i < img->extraReaders && i < kMaxReaders; ++i) {
            found[n++] = kFirstExtraReader + i;
        }
    }
    // With 2 plugged slots and 1 extra reader, n is 3; a caller offering *count 2 gets 3 back with
    // BUFFER_TOO_SMALL and nothing copied.
    if (ids != nullptr && *count < n) {
        *count = n;
        return DVCSP_RC_BUFFER_TOO_SMALL;
    }
    if (ids != nullptr) {
        memcpy(ids, found, n * sizeof(uint32_t));
    }
    *count = n;
    return 0;
}

uint32_t DVCSP_CALL Connect(uint32_t slot, uint32_t mode) {
    uint32_t rc;
    Store* s = BeginKey(1, slot, &rc);
    if (s == nullptr) {
        return rc;
    }
    if (mode != DVCSP_CONNECT_MODE) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    StoreLock lock(*s);
    // Connect keeps no state; it answers only whether the key is plugged now.
    return Plugged(s->image()->devices[slot - 1]) ? 0 : DVCSP_RC_NO_KEY;
}

// True for the id of one of the readers without a key the test added.
bool ExtraReader(Store* s, uint32_t slot) {
    StoreLock lock(*s);
    // The >= test comes first, so the unsigned subtraction cannot wrap.
    return slot >= kFirstExtraReader && slot - kFirstExtraReader < s->image()->extraReaders;
}

uint32_t DVCSP_CALL GetSlotInfo(uint32_t slot, DvcspSlotInfo* info) {
    // Ids outside 1..kSlots are counted in row 0; only the extra readers' ids are accepted, and
    // they get info with present 0.
    if (!ValidSlot(slot)) {
        Store* s = ProcessStore();
        if (s != nullptr) {
            CountAndFault(*s, 0, 2);
        }
        if (s == nullptr || !ExtraReader(s, slot)) {
            return DVCSP_RC_BAD_SLOT;
        }
        if (info == nullptr) {
            return DVCSP_RC_BAD_ARGUMENT;
        }
        FillSlotInfo(nullptr, slot, info);
        return 0;
    }
    uint32_t rc;
    Store* s = Begin(2, slot, &rc);
    if (rc != 0) {
        return rc;
    }
    if (info == nullptr) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    // With no store, a valid slot is described as empty rather than refused.
    if (s == nullptr) {
        FillSlotInfo(nullptr, slot, info);
        return 0;
    }
    StoreLock lock(*s);
    FillSlotInfo(s->image(), slot, info);
    return 0;
}

// On failure g_deviceLock stays null and nothing is cached, so the next call tries to open the
// mutex again.
dvsim::NamedMutex* DeviceLock() {
    std::lock_guard<std::mutex> g(g_deviceLockInit);
    if (g_deviceLock == nullptr) {
        std::string dir = StoreDir();
        auto* m = new dvsim::NamedMutex;
        if (dir.empty() || !m->Open(dir, DVCSP_DEVICE_LOCK_KIND)) {
            delete m;
            return nullptr;
        }
        g_deviceLock = m;  // lives for the process, like the lock it names
    }
    return g_deviceLock;
}

uint32_t DVCSP_CALL Lock(uint32_t zero) {
    uint32_t rc;
    // Only the count and the fault matter here; the store pointer is not used.
    Begin(4, 0, &rc);
    if (rc != 0) {
        return rc;
    }
    if (zero != 0) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    dvsim::NamedMutex* m = DeviceLock();
    // Without a store there is no device to guard.
    return m == nullptr || m->Lock(0xFFFFFFFFu) ? 0 : DVCSP_RC_NOT_HELD;
}

uint32_t DVCSP_CALL Unlock(uint32_t zero) {
    uint32_t rc;
    Begin(5, 0, &rc);
    if (rc != 0) {
        return rc;
    }
    if (zero != 0) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    dvsim::NamedMutex* m = DeviceLock();
    return m == nullptr || m->Unlock() ? 0 : DVCSP_RC_NOT_HELD;
}

uint32_t DVCSP_CALL ChangePin(uint32_t slot, uint32_t kind, const uint8_t* oldPin, uint32_t oldLen,
                              const uint8_t* newPin, uint32_t newLen, uint32_t tail) {
    uint32_t rc;
    Store* s = BeginKey(6, slot, &rc);
    if (s == nullptr) {
        return rc;
    }
    // Only user-PIN changes with the expected tail and PIN lengths of 1..DVCSP_MAX_PIN pass.
    if (kind != DVCSP_PIN_USER || tail != DVCSP_CHANGE_PIN_TAIL || oldPin == nullptr || newPin == nullptr ||
        oldLen < 1 || oldLen > DVCSP_MAX_PIN || newLen < 1 || newLen > DVCSP_MAX_PIN) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    StoreLock lock(*s);
    DeviceRec& d = s->image()->devices[slot - 1];
    if (!Plugged(d)) {
        return DVCSP_RC_NO_KEY;
    }
    // A blocked key refuses before comparing, so tries never drops below zero.
    if (d.tries == 0) {
        return DVCSP_RC_PIN_BLOCKED;
    }
    // Every byte is compared, so the time does not tell where a wrong PIN
    // first differs.
    uint8_t diff = static_cast<uint8_t>(oldLen != d.pinLen);
    for (uint32_t i = 0; i < DVCSP_MAX_PIN; ++i) {
        uint8_t given = i < oldLen ? oldPin[i] : 0;
        diff |= static_cast<uint8_t>(given ^ d.pin[i]);
    }
    if (diff != 0) {
        --d.tries;
        // For example, 3 tries and a wrong PIN leave 2 and return PIN_WRONG_BASE | 2; counts above
        // 15 are reported as 15.
        return DVCSP_RC_PIN_WRONG_BASE | (d.tries > 15 ? 15 : d.tries);
    }
    memset(d.pin, 0, sizeof(d.pin));
    memcpy(d.pin, newPin, newLen);
    d.pinLen = newLen;
    // Success restores the tries and clears the change-required flag. Bumping changes makes slot
    // listeners see an event.
    d.tries = d.maxTries;
    d.flags &= ~DVCSP_TOKEN_PIN_TO_BE_CHANGED;
    ++d.changes;
    return 0;
}

uint32_t DVCSP_CALL GetTokenInfo(uint32_t slot, uint8_t* record) {
    uint32_t rc;
    Store* s = BeginKey(8, slot, &rc);
    if (s == nullptr) {
        return rc;
    }
    if (record == nullptr) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    StoreLock lock(*s);
    const DeviceRec& d = s->image()->devices[slot - 1];
    if (!Plugged(d)) {
        return DVCSP_RC_NO_KEY;
    }
    TokenRecord info;
    memset(&info, 0, sizeof(info));
    info.versionMajor = 2;
    info.versionMinor = 0;
    CopyName(info.label, sizeof(info.label), d.label, sizeof(d.label));
    CopyName(info.serial, sizeof(info.serial), d.serial, sizeof(d.serial));
    info.flags = d.flags;
    info.pinTries = d.tries;
    info.pinMaxTries = d.maxTries;
    // The model text without its terminator exactly fills the field, so the copied field holds no
    // terminator.
    static_assert(sizeof(DVCSP_TOKEN_MODEL) - 1 == sizeof(info.model), "model text fills its field");
    memcpy(info.model, DVCSP_TOKEN_MODEL, sizeof(info.model));
    // Built in a local and copied, because record is only a byte pointer.
    memcpy(record, &info, sizeof(info));
    return 0;
}

uint32_t DVCSP_CALL EnumContainers(uint32_t slot, DvcspContainerInfo* records, uint32_t* count) {
    uint32_t rc;
    Store* s = BeginKey(9, slot, &rc);
    if (s == nullptr) {
        return rc;
    }
    if (count == nullptr) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    StoreLock lock(*s);
    const DeviceRec& d = s->image()->devices[slot - 1];
    if (!Plugged(d)) {
        return DVCSP_RC_NO_KEY;
    }
    // The counts a test may set: a key with more records than positions
    // (the others empty), or a library whose count grew between the query
    // and the call with an array, which then fills the room it was told
    // and answers the whole count.
    const uint32_t listed = d.rowsListed != 0 ? static_cast<uint32_t>(d.rowsListed) : uint32_t{kContainers};
    const uint32_t filled = d.rowsFilled != 0 ? static_cast<uint32_t>(d.rowsFilled) : listed;
    // Called without an array, this is the count query and reports the listed count.
    if (records == nullptr) {
        *count = listed;
        return 0;
    }
    uint32_t written = filled;
    // With listed = filled = 4 and *count 2, the answer is 4 with BUFFER_TOO_SMALL. With listed 4,
    // filled 6 and *count 4, it writes 4 records, sets *count to 6 and returns 0.
    if (*count < filled) {
        if (filled == listed) {
            *count = filled;
            return DVCSP_RC_BUFFER_TOO_SMALL;
        }
        written = *count;
    }
    *count = filled;
    for (uint32_t i = 0; i < written; ++i) {
        DvcspContainerInfo& r = records[i];
        memset(&r, 0, sizeof(r));
        // Byte 64 is the library's own: anything but the position.
        r.reserved64 = i < kContainers ? static_cast<uint8_t>(kContainers - 1 - i) : uint8_t{0xFF};
        if (i >= kContainers) {
            continue;
        }
        const ContainerRec& c = d.containers[i];
        CopyName(r.name, sizeof(r.name), c.name, sizeof(c.name));
        // Unnamed containers keep zero certificate fields.
        if (r.name[0] != '\0') {
            r.exch_cert = c.exchLen != 0 ? 1 : 0;
            r.exch_cert_len = c.exchLen;
            r.sig_cert = c.sigLen != 0 ? 1 : 0;
            r.sig_cert_len = c.sigLen;
        }
    }
    return 0;
}

uint32_t DVCSP_CALL ReadCert(uint32_t slot, uint32_t index, uint32_t keySpec, uint8_t* buffer, uint32_t* length) {
    uint32_t rc;
    Store* s = BeginKey(12, slot, &rc);
    if (s == nullptr) {
        return rc;
    }
    // keySpec 1 selects the exchange certificate and 2 the signature certificate.
    if (length == nullptr || (keySpec != 1 && keySpec != 2)) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    StoreLock lock(*s);
    // The length-query refusal is checked before whether the key is plugged.
    if (buffer == nullptr && s->image()->refuseLengthQuery != 0) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    const DeviceRec& d = s->image()->devices[slot - 1];
    if (!Plugged(d)) {
        return DVCSP_RC_NO_KEY;
    }
    const ContainerRec* c = index < kContainers ? &d.containers[index] : nullptr;
    uint32_t n = 0;
    if (c != nullptr && c->name[0] != '\0') {
        n = keySpec == 1 ? c->exchLen : c->sigLen;
    }
    // A missing or unnamed container, a zero length or one above kMaxCert all give NOT_FOUND with
    // *length 0.
    if (n == 0 || n > kMaxCert) {
        *length = 0;
        return DVCSP_RC_NOT_FOUND;
    }
    // A library that gave the length and then reads nothing.
    if (buffer != nullptr && s->image()->emptyReads[slot] != 0) {
        // The empty read fires once; the next read returns the certificate.
        s->image()->emptyReads[slot] = 0;
        *length = 0;
        return 0;
    }
    if (buffer != nullptr && *length < n) {
        *length = n;
        return DVCSP_RC_BUFFER_TOO_SMALL;
    }
    if (buffer != nullptr) {
        memcpy(buffer, keySpec == 1 ? c->exch : c->sig, n);
    }
    *length = n;
    return 0;
}

// One look at the store for a listener: true with the records when some
// slot changed since the listener's last report.
uint32_t TakeEvent(Store* s, uint32_t listener, uint8_t* changed, DvcspSlotInfo* records, uint32_t* count) {
    // Without a store there is no event, and *changed keeps the 0 that WaitSlotEvent set.
    if (s == nullptr) {
        return 0;
    }
    // Both locks are held, so the compare and the g_seen update see one image state.
    StoreLock lock(*s);
    std::lock_guard<std::mutex> g(g_listenerLock);
    const StoreImage* img = s->image();
    bool pending = false;
    for (uint32_t i = 0; i < kSlots; ++i) {
        pending = pending || img->devices[i].changes != g_seen[listener][i];
    }
    if (!pending) {
        return 0;
    }
    // Room for all kSlots records is required. g_seen is left unchanged, so the event stays
    // pending for the retry.
    if (*count < kSlots) {
        *count = kSlots;
        return DVCSP_RC_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        FillSlotInfo(img, i + 1, &records[i]);
        g_seen[listener][i] = img->devices[i].changes;
    }
    *count = kSlots;
    *changed = 1;
    return 0;
}

uint32_t DVCSP_CALL WaitSlotEvent(uint32_t block, uint32_t listener, uint8_t* changed, DvcspSlotInfo* records,
                                  uint32_t* count) {
    // Cleared before any check, so faults and bad arguments always leave 0.
    if (changed != nullptr) {
        *changed = 0;
    }
    uint32_t rc;
    Begin(13, 0, &rc);
    if (rc != 0) {
        return rc;
    }
    if (block > 1 || listener >= DVCSP_LISTENERS || changed == nullptr || records == nullptr || count == nullptr) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    for (;;) {
        // ProcessStore is asked on each round, so a store that opens later is picked up.
        rc = TakeEvent(ProcessStore(), listener, changed, records, count);
        // Returns on an error, on an event, or at once when not blocking.
        if (rc != 0 || *changed != 0 || block == 0) {
            return rc;
        }
        // The library has no thread of its own: a blocking call polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

uint32_t DVCSP_CALL ContainerName(uint32_t slot, uint32_t index, char* name) {
    uint32_t rc;
    Store* s = BeginKey(25, slot, &rc);
    if (s == nullptr) {
        return rc;
    }
    if (name == nullptr) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    StoreLock lock(*s);
    const DeviceRec& d = s->image()->devices[slot - 1];
    if (!Plugged(d)) {
        return DVCSP_RC_NO_KEY;
    }
    if (index >= kContainers || d.containers[index].name[0] == '\0') {
        return DVCSP_RC_NOT_FOUND;
    }
    // name must have room for DVCSP_NAME_BUFFER bytes.
    CopyName(name, DVCSP_NAME_BUFFER, d.containers[index].name, sizeof(d.containers[index].name));
    return 0;
}

uint32_t DVCSP_CALL Unsupported(void) {
    return DVCSP_RC_NOT_SUPPORTED;
}

}  // namespace

// A failed open is not cached, so the next call tries again.
Store* ProcessStore() {
    std::lock_guard<std::mutex> g(g_storeLock);
    if (g_store == nullptr) {
        auto* s = new Store;
        if (!s->Open(StoreDir())) {
            delete s;
            return nullptr;
        }
        g_store = s;  // mapped for the life of the process
    }
    return g_store;
}

bool AnyKeyPlugged() {
    Store* s = ProcessStore();
    if (s == nullptr) {
        return false;
    }
    StoreLock lock(*s);
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (Plugged(s->image()->devices[i])) {
            return true;
        }
    }
    return false;
}

std::vector<ContainerRef> PluggedContainers() {
    std::vector<ContainerRef> out;
    Store* s = ProcessStore();
    if (s == nullptr) {
        return out;
    }
    StoreLock lock(*s);
    for (uint32_t i = 0; i < kSlots; ++i) {
        const DeviceRec& d = s->image()->devices[i];
        if (!Plugged(d)) {
            continue;
        }
        for (uint32_t k = 0; k < kContainers; ++k) {
            const ContainerRec& c = d.containers[k];
            if (c.name[0] != '\0') {
                ContainerRef r;
                r.slot = i + 1;
                r.index = k;
                r.name.assign(c.name, strnlen(c.name, sizeof(c.name)));
                out.push_back(r);
            }
        }
    }
    return out;
}

bool WalkByOrdinal() {
    Store* s = ProcessStore();
    if (s == nullptr) {
        return false;
    }
    StoreLock lock(*s);
    return s->image()->walkByOrdinal != 0;
}

// An empty name matches the first plugged container, in slot and then index order.
bool FindContainer(const std::string& name, ContainerRef* out) {
    for (const ContainerRef& r : PluggedContainers()) {
        if (name.empty() || r.name == name) {
            *out = r;
            return true;
        }
    }
    return false;
}

namespace {

// The container's record while it still holds the name; the store is
// locked by the caller.
ContainerRec* Live(Store* s, const ContainerRef& c) {
    // A ref turns stale when its slot is unplugged or its container was cleared or renamed; the
    // exact name comparison below catches both.
    if (!ValidSlot(c.slot) || c.index >= kContainers) {
        return nullptr;
    }
    DeviceRec& d = s->image()->devices[c.slot - 1];
    ContainerRec& rec = d.containers[c.index];
    if (!Plugged(d) || strnlen(rec.name, sizeof(rec.name)) != c.name.size() ||
        memcmp(rec.name, c.name.data(), c.name.size()) != 0) {
        return nullptr;
    }
    return &rec;
}

}  // namespace

bool ReadContainerCert(const ContainerRef& c, uint32_t keySpec, std::vector<uint8_t>* out) {
    Store* s = ProcessStore();
    if (s == nullptr) {
        return false;
    }
    StoreLock lock(*s);
    ContainerRec* rec = Live(s, c);
    if (rec == nullptr) {
        return false;
    }
    // A keySpec other than 1 or 2 gives n 0 and so false.
    uint32_t n = keySpec == 1 ? rec->exchLen : keySpec == 2 ? rec->sigLen : 0;
    if (n == 0 || n > kMaxCert) {
        return false;
    }
    const uint8_t* p = keySpec == 1 ? rec->exch : rec->sig;
    out->assign(p, p + n);
    return true;
}

DeleteResult DeleteContainer(const ContainerRef& c) {
    Store* s = ProcessStore();
    if (s == nullptr) {
        return kDeleteGone;
    }
    StoreLock lock(*s);
    ContainerRec* rec = Live(s, c);
    if (rec == nullptr) {
        return kDeleteGone;
    }
    if (s->image()->refuseDelete != 0) {
        return kDeleteRefused;
    }
    // The whole record is cleared, which empties the name so Live refuses the ref afterwards.
    // Bumping changes lets WaitSlotEvent listeners see the deletion.
    memset(rec, 0, sizeof(*rec));
    ++s->image()->devices[c.slot - 1].changes;
    return kDeleted;
}

}  // namespace dvcsp

// Every entry is first set to Unsupported through entries. The named view is then copied out of
// the block, its known fields are set, and it is copied back, so entries it does not name stay
// Unsupported.
extern "C" uint32_t DVCSP_CALL GetSlotFunctionList(DvcspFunctionBlock* block) {
    using namespace dvcsp;
    if (block == nullptr) {
        return DVCSP_RC_BAD_ARGUMENT;
    }
    block->version = 0;
    for (uint32_t e = 0; e < kTableEntries; ++e) {
        block->entries[e] = Unsupported;
    }
    DvcspFunctionList table;
    memcpy(&table, block, sizeof(table));
    table.SlotList = SlotList;
    table.Connect = Connect;
    table.GetSlotInfo = GetSlotInfo;
    table.Lock = Lock;
    table.Unlock = Unlock;
    table.ChangePin = ChangePin;
    table.GetTokenInfo = GetTokenInfo;
    table.EnumContainers = EnumContainers;
    table.ReadCert = ReadCert;
    table.WaitSlotEvent = WaitSlotEvent;
    table.ContainerName = ContainerName;
    memcpy(block, &table, sizeof(table));
    return 0;
}
