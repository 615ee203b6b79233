// The provider's entry points. Every entry takes the provider lock, finds
// the context from its handle without ever reading through the handle value,
// does its work and hands back a BOOL with the cause in the thread's last
// error, which survives the lock's release.
//
// This file holds the entry layer, the first-acquire initialisation, the
// contexts (opening an existing container, verification contexts), the
// provider parameters and the random numbers; key pairs, hashes, signing
// and verification are in csp_keyhash.cpp, key sets and the token's key-
// pair work in csp_keygen.cpp, session keys, key import and the ciphers in
// csp_crypt.cpp.
#include "ii/csp/csp_entry.h"

#include <string.h>

#include <new>
#include <vector>

#include "libs/alg/alg_bytes.h"
#include "ii/csp/csp_config.h"
#include "ii/csp/csp_internal.h"
#include "ii/csp/vantrel_lib.h"
#include "libs/oslayer/logger.h"
#include "libs/oslayer/sync.h"
#include "ii/slot/token/container.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/slot_status.h"

const CspAlgRow kCspAlgTable[kCspAlgCount] = {
    {CALG_RSA_SIGN, 1024, 1024, 2048, 9, "RSA_SIGN"},
    {CALG_RSA_KEYX, 1024, 1024, 2048, 9, "RSA_KEYX"},
    {CALG_MD5, 128, 128, 128, 4, "MD5"},
    {CALG_SHA1, 160, 160, 160, 6, "SHA-1"},
    {CALG_SSL3_SHAMD5, 288, 288, 288, 12, "SSL3 SHAMD5"},
    {CALG_3DES, 168, 168, 168, 5, "3DES"},
    {CALG_DES, 56, 56, 56, 4, "DES"},
    {CALG_SSF33, 128, 128, 128, 6, "SSF33"},
    {CALG_SSF33_ALIAS, 128, 128, 128, 12, "SSF33 alias"},
    {CALG_SHA_256, 256, 256, 256, 8, "SHA-256"},
    {CALG_SHA_384, 384, 384, 384, 8, "SHA-384"},
    {CALG_SHA_512, 512, 512, 512, 8, "SHA-512"},
    // The short enumeration stores one less than the name with its zero.
    {CALG_SM2_SIGN, 256, 256, 256, 8, "SM2_SIGN"},
    {CALG_SM2_KEYX, 256, 256, 256, 8, "SM2_KEYX"},
};


namespace csp {

SlotEntry g_entries[kEntryCount];
uint32_t g_slot_count = 0;
HandleCounter g_key_counter;
HandleCounter g_hash_counter;

namespace {

HandleCounter g_prov_counter;
bool g_initialised = false;
// No context in the process (none yet, or the last one went): the device
// thread and the log threads were let go, and the next acquire lists the
// slots again to have them back.
bool g_idle = true;
// The polling thread (while the process holds contexts).
HvThread* g_poll = nullptr;

}  // namespace

CspEntry::CspEntry(const char* name) : name_(name) {
    TRACE_ENTER(name_);
    locked_ = CspLock() == 0;
}

CspEntry::~CspEntry() {
    DWORD err = GetLastError();
    if (device_) {
        SlotUnlock(device_slot_);
    }
    if (locked_) {
        CspUnlock();
    }
    SetLastError(err);
}

bool CspEntry::TakeDevice(uint32_t slot_id) {
    if (!locked_) {
        return false;
    }
    if (device_) {
        return true;
    }
    if (SlotLock(slot_id) != 0) {
        return false;
    }
    device_ = true;
    device_slot_ = slot_id;
    return true;
}

BOOL CspEntry::Fail(DWORD code) {
    TRACE_ERROR("The lasterror", code);
    SetLastError(code);
    TRACE_LEAVE_BOOL(name_, FALSE);
    return FALSE;
}

BOOL CspEntry::Ok() {
    SetLastError(0);
    TRACE_LEAVE_BOOL(name_, TRUE);
    return TRUE;
}

ProvObject* FindProv(HCRYPTPROV handle) {
    // The lists are read under the provider lock only.
    if (CspLockHolds() == 0) {
        return nullptr;
    }
    int slot = HandleSlot(static_cast<uint64_t>(handle));
    if (slot < 0) {
        return nullptr;
    }
    if (static_cast<uint32_t>(slot) != kNoTokenEntry && static_cast<uint32_t>(slot) >= g_slot_count) {
        return nullptr;
    }
    return g_entries[slot].provs.Find(static_cast<uint64_t>(handle));
}

KeyObject* FindKey(const ProvObject* p, HCRYPTKEY handle) {
    if (HandleSlot(static_cast<uint64_t>(handle)) != static_cast<int>(ProvSlot(p))) {
        return nullptr;
    }
    return g_entries[ProvSlot(p)].keys.Find(static_cast<uint64_t>(handle));
}

HashObject* FindHash(const ProvObject* p, HCRYPTHASH handle) {
    if (HandleSlot(static_cast<uint64_t>(handle)) != static_cast<int>(ProvSlot(p))) {
        return nullptr;
    }
    return g_entries[ProvSlot(p)].hashes.Find(static_cast<uint64_t>(handle));
}

}  // namespace csp

using namespace csp;

namespace {

constexpr DWORD kProvVersion = 514;  // 2.2
constexpr DWORD kImpType = CRYPT_IMPL_REMOVABLE | CRYPT_IMPL_MIXED;  // 11
constexpr DWORD kAcquireFlags =
    CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT | CRYPT_VERIFYCONTEXT;

// The rich-edit library that the dialogs need, from the system folder.
void LoadRichEdit() {
    static bool loaded = false;
    if (loaded || GetModuleHandleW(L"riched20.dll") != nullptr) {
        loaded = true;
        return;
    }
    wchar_t path[MAX_PATH];
    UINT n = GetSystemDirectoryW(path, MAX_PATH - 16);
    if (n == 0 || n >= MAX_PATH - 16) {
        return;
    }
    wcscat(path, L"\\riched20.dll");
    loaded = LoadLibraryW(path) != nullptr;
}

void ObserveSlot(uint32_t index, const SlotInfo& now, bool device_locked);

constexpr DWORD kPollMs = 500;
// How long a release waits for the polling thread: it ends within one card
// look once asked.
constexpr DWORD kPollStopWaitMs = 2000;

// The polling thread: every half second it asks the token library, without
// blocking, whether a device or a token's content changed.
DWORD WINAPI PollProc(void* param) {
    HvThread* self = static_cast<HvThread*>(param);
    while (WaitForSingleObject(self->stop, kPollMs) == WAIT_TIMEOUT) {
        uint8_t changed = 0;
        if (SlotWaitEvent(0, 0, &changed, nullptr, nullptr) != 0 || changed == 0) {
            continue;
        }
        if (CspLock() != 0) {
            continue;
        }
        if (HvThreadStopRequested(self) == 0) {
            PollSlots();
            TRACE_TEXT("CspEventProc");
        }
        CspUnlock();
    }
    return 0;
}

// A connect reads the token's serial and device id into the slot's state:
// the entry keeps them, so that the next look at the slot does not take the
// same token for a new one (and connect it again, dropping what the token
// library kept for it).
void KeepConnectedInfo(SlotEntry& e) {
    SlotInfo now{};
    if (e.connected && SlotGetInfo(e.slot_id, reinterpret_cast<uint8_t*>(&now)) == 0) {
        e.info = now;
    }
}

// Once per process, at the first acquire that passed the name check: the
// slots and their tokens. 0 or the error code.
DWORD CspInit() {
    if (g_initialised && !g_idle) {
        return 0;
    }
    // First use, or the first acquire after the threads were let go: the
    // token library looked at its devices afresh when its device thread came
    // back, so every present token is connected again.
    g_idle = false;
    LoadRichEdit();
    uint32_t ids[SLOT_COUNT] = {};
    uint32_t count = 0;
    uint32_t rc = SlotList(ids, &count);
    if (rc != 0) {
        TRACE_ERROR("Call SlotList", rc);
        return static_cast<DWORD>(NTE_BAD_UID);
    }
    g_slot_count = count > kSlotIndexCount ? kSlotIndexCount : count;
    for (uint32_t i = 0; i < g_slot_count; ++i) {
        SlotEntry& e = g_entries[i];
        e.slot_id = ids[i];
        e.connected = false;
        if (SlotGetInfo(e.slot_id, reinterpret_cast<uint8_t*>(&e.info)) != 0) {
            TRACE_ERROR("Call SlotGetInfo", e.slot_id);
            return static_cast<DWORD>(NTE_BAD_UID);
        }
        if ((e.info.state & 1) != 0 && SlotLock(e.slot_id) == 0) {
            e.connected = SlotConnect(e.slot_id, 0) == 0;
            KeepConnectedInfo(e);
            SlotUnlock(e.slot_id);
        }
    }
    if (g_poll == nullptr) {
        g_poll = HvThreadStart(PollProc, nullptr);
        if (g_poll == nullptr) {
            TRACE_ERROR("StartCspEventThread", GetLastError());
            return static_cast<DWORD>(NTE_FAIL);
        }
    }
    g_initialised = true;
    return 0;
}

// Takes the slot's new state (provider lock held). When a token came or
// went since the last look (the present bit, the serial or the device id
// differ: a token pulled and another pushed in between counts too) the old
// token's objects go, and nothing the token library kept for it (its
// cached PIN among them) may serve the new one: that is reset now when the
// device lock is held, else at the slot's next refresh, which comes before
// any new context can reach the token.
void ObserveSlot(uint32_t index, const SlotInfo& now, bool device_locked) {
    SlotEntry& e = g_entries[index];
    bool same = (now.state & 1) == (e.info.state & 1) && memcmp(now.serial, e.info.serial, sizeof now.serial) == 0 &&
                memcmp(now.device_id, e.info.device_id, sizeof now.device_id) == 0;
    if (!same) {
        e.connected = false;
        e.provs.Clear();
        e.keys.Clear();
        e.hashes.Clear();
        e.reset_pending = true;
    }
    if (device_locked && e.reset_pending) {
        SlotOpsReset(e.slot_id);
        e.reset_pending = false;
    }
    e.info = now;
}

// Reads the slot's state again (device lock held): a token that came or
// went since the last look is connected afresh. 0 when a token is present
// and connected; SLOT_E_NOT_PRESENT without one; else the status of the
// failed step (SlotConnect's 269 for a device that timed out among them).
uint32_t ConnectSlot(uint32_t index) {
    SlotEntry& e = g_entries[index];
    SlotInfo now{};
    uint32_t rc = SlotGetInfo(e.slot_id, reinterpret_cast<uint8_t*>(&now));
    if (rc != 0) {
        return rc;
    }
    ObserveSlot(index, now, true);
    if ((now.state & 1) == 0) {
        return SLOT_E_NOT_PRESENT;
    }
    if (!e.connected) {
        rc = SlotConnect(e.slot_id, 0);
        e.connected = rc == 0;
        KeepConnectedInfo(e);
        return rc;
    }
    return 0;
}

bool RefreshSlot(uint32_t index) { return ConnectSlot(index) == 0; }

// The probe of a chosen token: one random byte.
DWORD ProbeToken(uint32_t slot_id) {
    uint8_t b;
    uint32_t rc = SlotGenRand(slot_id, &b, 1);
    if (rc == 0) {
        return 0;
    }
    return IsDeviceTimeout(rc) ? ERROR_TIMEOUT : ERROR_DEV_NOT_EXIST;
}

struct Resolved {
    uint32_t slot_index;
    uint8_t container;
    char name[65];
};

// The container records of a slot (device lock held); false when they
// cannot be read.
bool ReadContainers(uint32_t slot_id, ContainerInfo* records, uint32_t* count) {
    *count = 0;
    return ContainerEnum(slot_id, records, count) == 0;
}

// The first record of the slot's list (device lock held) whose name equals
// name, case-sensitively, or with an empty name the first record with any
// name: its index and (found not null) its name, 65 bytes. 0,
// CONTAINER_E_NOT_FOUND, or the status of the failed read.
uint32_t FindInSlot(uint32_t slot_id, const char* name, uint8_t* index, char* found) {
    ContainerInfo records[CONTAINER_ENUM_MAX];
    uint32_t count = 0;
    uint32_t rc = ContainerEnum(slot_id, records, &count);
    if (rc != 0) {
        return rc;
    }
    for (uint32_t c = 0; c < count; ++c) {
        const char* have = records[c].name;
        size_t len = strnlen(have, sizeof records[c].name);
        if (len == 0 || len >= sizeof records[c].name) {
            continue;
        }
        if (name[0] == 0 || strcmp(have, name) == 0) {
            *index = static_cast<uint8_t>(c);
            if (found != nullptr) {
                memcpy(found, have, len);
                found[len] = 0;
            }
            return 0;
        }
    }
    return CONTAINER_E_NOT_FOUND;
}

// Finds the container of the parsed text, each slot under its device lock,
// and probes its token. The first token that holds it wins.
DWORD ResolveContainer(const ContainerText& t, Resolved* out) {
    memset(out, 0, sizeof *out);
    if (t.has_reader) {
        // A reader-qualified name means the first slot, whatever the
        // reader text says.
        if (g_slot_count == 0) {
            return static_cast<DWORD>(NTE_FAIL);
        }
        uint32_t id = g_entries[0].slot_id;
        if (SlotLock(id) != 0) {
            return static_cast<DWORD>(NTE_FAIL);
        }
        DWORD rc = 0;
        if (!RefreshSlot(0)) {
            rc = static_cast<DWORD>(NTE_FAIL);
        } else {
            uint32_t st = FindInSlot(id, t.name, &out->container, out->name);
            if (st != 0) {
                TRACE_ERROR("Call ContainerFind", st);
                rc = static_cast<DWORD>(t.name[0] != 0 ? NTE_BAD_KEYSET : NTE_KEYSET_NOT_DEF);
            } else {
                rc = ProbeToken(id);
            }
        }
        SlotUnlock(id);
        return rc;
    }
    uint32_t st = FindContainerInAllSlots(t.name, &out->slot_index, &out->container, out->name);
    if (st == CONTAINER_E_NOT_FOUND || (st == SLOT_E_CARD_TIMEOUT && t.name[0] == 0)) {
        return static_cast<DWORD>(t.name[0] != 0 ? NTE_BAD_KEYSET : NTE_KEYSET_NOT_DEF);
    }
    if (st == SLOT_E_CARD_TIMEOUT) {
        // A token that did not answer in time may hold it: the caller must
        // not take the key set for missing (and offer to create it).
        return ERROR_TIMEOUT;
    }
    if (st != 0) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    uint32_t id = g_entries[out->slot_index].slot_id;
    if (SlotLock(id) != 0) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    DWORD rc = ProbeToken(id);
    SlotUnlock(id);
    return rc;
}

// The first present token's slot index (connected), or kNoTokenEntry.
DWORD FirstPresentSlot(uint32_t* index) {
    *index = kNoTokenEntry;
    for (uint32_t i = 0; i < g_slot_count; ++i) {
        uint32_t id = g_entries[i].slot_id;
        if (SlotLock(id) != 0) {
            return static_cast<DWORD>(NTE_FAIL);
        }
        DWORD rc = 0;
        bool present = RefreshSlot(i);
        if (present) {
            rc = ProbeToken(id);
        }
        SlotUnlock(id);
        if (present) {
            *index = i;
            return rc;
        }
    }
    return 0;
}

void CopyText(char* out, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

// Copy-out through the pure rule with the interface's types.
DWORD CopyOutValue(BYTE* out, DWORD* out_len, const void* value, DWORD len) {
    uint32_t l = *out_len;
    uint32_t rc = csp::CopyOut(out, &l, value, len);
    *out_len = l;
    return rc;
}

void EnumRecord(const CspAlgRow& row, PROV_ENUMALGS* r) {
    memset(r, 0, sizeof *r);
    r->aiAlgid = row.alg;
    r->dwBitLen = row.bits;
    r->dwNameLen = row.name_len;
    CopyText(r->szName, sizeof r->szName, row.name);
}

void EnumRecordEx(const CspAlgRow& row, PROV_ENUMALGS_EX* r) {
    memset(r, 0, sizeof *r);
    DWORD len = static_cast<DWORD>(strlen(row.name)) + 1;
    r->aiAlgid = row.alg;
    r->dwDefaultLen = row.bits;
    r->dwMinLen = row.min_bits;
    r->dwMaxLen = row.max_bits;
    r->dwNameLen = len;
    CopyText(r->szName, sizeof r->szName, row.name);
    r->dwLongNameLen = len;
    CopyText(r->szLongName, sizeof r->szLongName, row.name);
}

// Steps an enumeration: CRYPT_FIRST restarts it; the cursor moves only
// when a record was copied out.
DWORD EnumStep(uint32_t* cursor, DWORD flags, BYTE* out, DWORD* out_len, bool extended) {
    if (flags & CRYPT_FIRST) {
        *cursor = 0;
    }
    if (*cursor >= kCspAlgCount) {
        return ERROR_NO_MORE_ITEMS;
    }
    DWORD err;
    if (extended) {
        PROV_ENUMALGS_EX r;
        EnumRecordEx(kCspAlgTable[*cursor], &r);
        err = CopyOutValue(out, out_len, &r, sizeof r);
    } else {
        PROV_ENUMALGS r;
        EnumRecord(kCspAlgTable[*cursor], &r);
        err = CopyOutValue(out, out_len, &r, sizeof r);
    }
    if (err == 0 && out != nullptr) {
        ++*cursor;
    }
    return err;
}

// PP_ENUMCONTAINERS: the next container name over every present token's
// non-empty records; the position restarts whenever the slot cursor
// advances, so no name of the next token is skipped. *out_len is 65 after
// every copy attempt.
DWORD EnumContainers(ProvObject* p, DWORD flags, BYTE* out, DWORD* out_len) {
    if (flags & CRYPT_FIRST) {
        p->enum_slot = 0;
        p->enum_pos = 0;
    }
    ContainerInfo records[CONTAINER_ENUM_MAX];
    while (p->enum_slot < g_slot_count) {
        uint32_t i = p->enum_slot;
        uint32_t id = g_entries[i].slot_id;
        uint32_t count = 0, seen = 0;
        bool read = false;
        if (SlotLock(id) == 0) {
            read = RefreshSlot(i) && ReadContainers(id, records, &count);
            SlotUnlock(id);
        }
        for (uint32_t c = 0; read && c < count; ++c) {
            size_t len = strnlen(records[c].name, sizeof records[c].name);
            if (len == 0 || len >= sizeof records[c].name) {
                continue;
            }
            if (seen++ == p->enum_pos) {
                DWORD err = 0;
                if (out != nullptr) {
                    if (*out_len < len + 1) {
                        err = ERROR_MORE_DATA;
                    } else {
                        memcpy(out, records[c].name, len + 1);
                        ++p->enum_pos;
                    }
                }
                *out_len = 65;
                return err;
            }
        }
        p->enum_slot = i + 1;
        p->enum_pos = 0;
    }
    return ERROR_NO_MORE_ITEMS;
}

// PP_USER_CERTSTORE: a new memory store holding the container's exchange
// certificate, else its signature certificate, with the key-provider
// property that leads back to this container. A size query opens nothing;
// the store is closed on every failure.
DWORD UserCertStore(CspEntry& e, ProvObject* p, BYTE* out, DWORD* out_len) {
    if (out == nullptr || *out_len < sizeof(HCERTSTORE)) {
        return CopyOutValue(out, out_len, nullptr, sizeof(HCERTSTORE));
    }
    uint32_t slot = ProvSlot(p);
    if (slot == kNoTokenEntry || p->container == kNoContainer) {
        return static_cast<DWORD>(NTE_NOT_FOUND);
    }
    uint32_t id = g_entries[slot].slot_id;
    if (!e.TakeDevice(id)) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    ContainerInfo info{};
    if (ContainerGetInfo(id, p->container, &info) != 0) {
        return static_cast<DWORD>(NTE_BAD_KEYSET);
    }
    DWORD spec = 0;
    uint32_t cert_len = 0;
    if (info.exch_cert_flags != 0) {
        spec = AT_KEYEXCHANGE;
        cert_len = info.exch_cert_len;
    } else if (info.sig_cert_flags != 0) {
        spec = AT_SIGNATURE;
        cert_len = info.sig_cert_len;
    } else {
        return static_cast<DWORD>(NTE_NOT_FOUND);
    }
    if (cert_len == 0 || cert_len > 0x10000) {
        return static_cast<DWORD>(NTE_BAD_UID);
    }
    std::vector<uint8_t> cert;
    try {
        cert.resize(cert_len);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    uint32_t got = cert_len;
    uint32_t rc = ContainerReadCert(id, p->container, spec, cert.data(), &got);
    if (rc != 0 || got == 0 || got > cert_len) {
        TRACE_ERROR("Call ContainerReadCert", rc);
        return static_cast<DWORD>(NTE_BAD_UID);
    }
    // The property's texts: the container name and the provider name as the
    // context carries them (at most 100 characters).
    wchar_t container[66] = {};
    wchar_t provider[101] = {};
    MultiByteToWideChar(CP_ACP, 0, p->container_name, -1, container, 65);
    size_t prov_len = strnlen(p->prov_name, 100);
    MultiByteToWideChar(CP_ACP, 0, p->prov_name, static_cast<int>(prov_len), provider, 100);
    CRYPT_KEY_PROV_INFO prov_info = {};
    prov_info.pwszContainerName = container;
    prov_info.pwszProvName = provider;
    prov_info.dwProvType = p->prov_type;
    prov_info.dwFlags = 0;
    prov_info.dwKeySpec = spec;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.data(), got);
    bool ok = ctx != nullptr && CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &prov_info) &&
              CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_ALWAYS, nullptr);
    if (ctx != nullptr) {
        CertFreeCertificateContext(ctx);
    }
    if (!ok) {
        CertCloseStore(store, 0);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD err = CopyOutValue(out, out_len, &store, sizeof store);
    if (err != 0) {
        CertCloseStore(store, 0);
    }
    return err;
}

// When the process holds no context any more (its last one was released,
// or an acquire failed or deleted a key set without leaving one), the
// polling thread, the device thread and the log threads are let go,
// outside the loader lock and after the entry's last trace (a trace would
// start the writer again), so that Wine's unload after the call really
// unmaps the library. Keeps the thread's last error.
void IdleWhenUnused() {
    DWORD error = GetLastError();
    if (CspLock() != 0) {
        SetLastError(error);
        return;
    }
    bool unused = !g_idle;
    for (const SlotEntry& entry : g_entries) {
        unused = unused && entry.provs.Count() == 0;
    }
    HvThread* poll = nullptr;
    if (unused) {
        g_idle = true;
        // Asked to end now, waited for once the lock is given back (it
        // takes the lock itself).
        poll = g_poll;
        g_poll = nullptr;
        HvThreadAsk(poll);
    }
    CspUnlock();
    if (unused) {
        if (poll != nullptr) {
            HvThreadStopAndJoin(poll, kPollStopWaitMs);
        }
        VantrelProviderIdle();
    }
    SetLastError(error);
}

// Runs IdleWhenUnused when an acquire ends, after the entry's own guard.
struct IdleAfterAcquire {
    IdleAfterAcquire() = default;
    IdleAfterAcquire(const IdleAfterAcquire&) = delete;
    IdleAfterAcquire& operator=(const IdleAfterAcquire&) = delete;
    ~IdleAfterAcquire() { IdleWhenUnused(); }
};

}  // namespace

namespace csp {

bool IsDeviceTimeout(uint32_t status) {
    return status == SLOT_E_CARD_TIMEOUT || status == CardStatusFromSw(0x6FF2);
}

void PollSlots() {
    // Only the provider lock is held: the slot records are the process's
    // own copies, and waiting for the device lock here would hold every
    // entry of the process up while another process keeps the token (with
    // a PIN dialog open there, for one).
    for (uint32_t i = 0; i < g_slot_count; ++i) {
        SlotInfo now{};
        if (SlotGetInfo(g_entries[i].slot_id, reinterpret_cast<uint8_t*>(&now)) == 0) {
            ObserveSlot(i, now, false);
        }
    }
}

void CspEntryDetach() {
    // The polling thread held the module while it ran, so at an unload it is
    // done: only its record is given back.
    if (g_poll != nullptr) {
        HvThreadStop(g_poll, 0);
        g_poll = nullptr;
    }
}

bool RefreshSlotEntry(uint32_t index) { return RefreshSlot(index); }

DWORD ProbeSlotToken(uint32_t slot_id) { return ProbeToken(slot_id); }

uint32_t FindContainerInAllSlots(const char* name, uint32_t* slot_index, uint8_t* container, char* found) {
    bool timed_out = false;
    for (uint32_t i = 0; i < g_slot_count; ++i) {
        uint32_t id = g_entries[i].slot_id;
        uint32_t rc = SlotLock(id);
        if (rc != 0) {
            return rc;
        }
        rc = ConnectSlot(i);
        if (rc == 0) {
            rc = FindInSlot(id, name, container, found);
        }
        SlotUnlock(id);
        if (rc == 0) {
            *slot_index = i;
            return 0;
        }
        // A token that could not be connected or read is passed over; one
        // that timed out is remembered.
        timed_out = timed_out || IsDeviceTimeout(rc);
    }
    return timed_out ? static_cast<uint32_t>(SLOT_E_CARD_TIMEOUT) : static_cast<uint32_t>(CONTAINER_E_NOT_FOUND);
}

}  // namespace csp

extern "C" {

BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, CspVTableProvStruc* pVTable) {
    IdleAfterAcquire idle;  // ends after the entry's guard
    CspEntry e("X_CPAcquireContext");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("dwFlags", dwFlags);
    if (pVTable != nullptr) {
        if (pVTable->Version < 3 || pVTable->pszProvName == nullptr ||
            strcmp(pVTable->pszProvName, VANTREL_PROV_NAME) != 0) {
            return e.Fail(ERROR_INVALID_PARAMETER);
        }
    }
    DWORD rc = CspInit();
    if (rc != 0) {
        return e.Fail(rc);
    }
    if (phProv == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if ((dwFlags & ~kAcquireFlags) != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    ContainerText text;
    if (ParseContainerText(szContainer, &text) != 0) {
        return e.Fail(ERROR_INVALID_PARAMETER);  // a name or reader text too long
    }
    *phProv = 0;
    DWORD form = dwFlags & ~(CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
    Resolved where{};
    bool verify = false;
    if (form == 0) {
        rc = ResolveContainer(text, &where);
    } else if (form == CRYPT_VERIFYCONTEXT) {
        verify = true;
        if (szContainer != nullptr && (text.has_reader || text.name[0] != 0)) {
            rc = ResolveContainer(text, &where) != 0 ? static_cast<DWORD>(NTE_FAIL) : 0;
        } else {
            rc = FirstPresentSlot(&where.slot_index);
            where.container = kNoContainer;
        }
    } else if (form == CRYPT_NEWKEYSET) {
        rc = AcquireNewKeyset(text, (dwFlags & CRYPT_SILENT) != 0, &where.slot_index, &where.container, where.name,
                              sizeof where.name);
    } else if (form == CRYPT_DELETEKEYSET) {
        // A deleted key set leaves no context.
        rc = AcquireDeleteKeyset(text, (dwFlags & CRYPT_SILENT) != 0);
        return rc != 0 ? e.Fail(rc) : e.Ok();
    } else {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    if (rc != 0) {
        return e.Fail(rc);
    }
    ProvObject* p = new (std::nothrow) ProvObject{};
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    p->container = where.container;
    p->silent = (dwFlags & CRYPT_SILENT) != 0;
    p->verify_only = verify;
    p->prov_type = pVTable != nullptr ? pVTable->dwProvType : PROV_RSA_FULL;
    CopyText(p->prov_name, sizeof p->prov_name, pVTable != nullptr ? pVTable->pszProvName : VANTREL_PROV_NAME);
    CopyText(p->container_name, sizeof p->container_name, where.name);
    if (!ListNew(g_entries[where.slot_index].provs, g_prov_counter, where.slot_index, p)) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    *phProv = static_cast<HCRYPTPROV>(p->handle);
    TRACE_VALUE("hProv", static_cast<uint32_t>(p->handle));
    return e.Ok();
}

namespace {

BOOL ReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    CspEntry e("X_CPReleaseContext");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    if (dwFlags != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    if (hProv == 0) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    g_entries[ProvSlot(p)].provs.Remove(p->handle);
    return e.Ok();
}

}  // namespace

BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    BOOL ok = ReleaseContext(hProv, dwFlags);
    IdleWhenUnused();
    return ok;
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    CspEntry e("X_CPGetProvParam");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("dwParam", dwParam);
    TRACE_VALUE("dwFlags", dwFlags);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (pdwDataLen == nullptr || *pdwDataLen == 0xFFFFFFFFu) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags > 2 && dwFlags != 4) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    bool enumeration = dwParam == PP_ENUMALGS || dwParam == PP_ENUMALGS_EX || dwParam == PP_ENUMCONTAINERS;
    if ((dwFlags & (CRYPT_FIRST | CRYPT_NEXT)) != 0 && !enumeration) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD value = 0;
    bool is_dword = true;
    DWORD err = 0;
    switch (dwParam) {
        case PP_ENUMALGS:
            err = EnumStep(&p->alg_cursor, dwFlags, pbData, pdwDataLen, false);
            is_dword = false;
            break;
        case PP_ENUMALGS_EX:
            err = EnumStep(&p->alg_ex_cursor, dwFlags, pbData, pdwDataLen, true);
            is_dword = false;
            break;
        case PP_NAME:
            err = CopyOutValue(pbData, pdwDataLen, p->prov_name, static_cast<DWORD>(strlen(p->prov_name)) + 1);
            is_dword = false;
            break;
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER:
            err = CopyOutValue(pbData, pdwDataLen, p->container_name,
                               static_cast<DWORD>(strlen(p->container_name)) + 1);
            is_dword = false;
            break;
        case PP_ENUMCONTAINERS:
            err = EnumContainers(p, dwFlags, pbData, pdwDataLen);
            is_dword = false;
            break;
        case PP_USER_CERTSTORE:
            err = UserCertStore(e, p, pbData, pdwDataLen);
            is_dword = false;
            break;
        case PP_IMPTYPE:
            value = kImpType;
            break;
        case PP_VERSION:
            value = kProvVersion;
            break;
        case PP_PROVTYPE:
            value = PROV_RSA_FULL;
            break;
        case PP_KEYSTORAGE:
            value = 1;
            break;
        case PP_KEYSET_TYPE:
            value = 0;
            break;
        case PP_SIG_KEYSIZE_INC:
        case PP_KEYX_KEYSIZE_INC:
            value = 1024;
            break;
        case PP_KEYSPEC:
            value = AT_KEYEXCHANGE | AT_SIGNATURE;
            break;
        default:  // PP_KEYSET_SEC_DESCR among them
            return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    if (is_dword) {
        err = CopyOutValue(pbData, pdwDataLen, &value, sizeof value);
    }
    if (err != 0) {
        return e.Fail(err);
    }
    return e.Ok();
}

BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    CspEntry e("X_CPSetProvParam");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("dwParam", dwParam);
    TRACE_VALUE("dwFlags", dwFlags);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (dwParam == PP_USE_HARDWARE_RNG) {
        if (pbData != nullptr) {
            return e.Fail(ERROR_INVALID_PARAMETER);
        }
        return e.Fail(static_cast<DWORD>(dwFlags != 0 ? NTE_BAD_FLAGS : NTE_FAIL));
    }
    if (pbData == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwParam == PP_KEYSET_SEC_DESCR) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    if (dwParam != PP_KEYEXCHANGE_PIN && dwParam != PP_SIGNATURE_PIN) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    // A PIN that cannot be right costs the user no try: at most 21 bytes
    // are read, and only 6 to 20 characters go to the card.
    int len = BoundedLength(reinterpret_cast<const char*>(pbData), 20);
    if (len < 6) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    uint32_t slot = ProvSlot(p);
    if (slot == kNoTokenEntry) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    uint8_t pin[21];
    memcpy(pin, pbData, static_cast<size_t>(len));
    uint32_t rc = 1;
    if (e.TakeDevice(g_entries[slot].slot_id)) {
        rc = SlotVerifyPin(g_entries[slot].slot_id, 1, pin, static_cast<uint32_t>(len));
    }
    ii_alg::Wipe(pin, sizeof pin);
    if (rc != 0) {
        TRACE_ERROR("Call SlotVerifyPin", rc);
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    return e.Ok();
}

BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    CspEntry e("X_CPGenRandom");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("dwLen", dwLen);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (dwLen == 0) {
        return e.Ok();
    }
    if (pbBuffer == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    uint32_t slot = ProvSlot(p);
    if (slot == kNoTokenEntry) {
        // The random numbers are the token's: a context without one has none.
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    uint32_t id = g_entries[slot].slot_id;
    if (!e.TakeDevice(id) || SlotGenRand(id, pbBuffer, dwLen) != 0) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    return e.Ok();
}

}  // extern "C"
