// The older tokens' provider: its contexts, the provider parameters, the
// random generator and the choice of a token (the key records, the
// select-key dialog, the container search).
//
// Locking: the process-wide choice state (the key records, the use counts,
// the current key and its serial, the PP_ENUMALGS_EX cursor, the set of
// live contexts) is read and written under the provider lock. The lock is
// taken before any XC call (which takes the XC mutex itself) and released
// before any dialog: the select-key dialog and every call that may reach
// the PIN dialog run without it. An acquire carries its token choice in a
// local value into its new context.
//
// Handles are checked by membership: a provider handle is good only while
// its context is in the set of live contexts and carries the context tag.
#include <windows.h>
#include <wincrypt.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <set>
#include <vector>

#include "extui/ext_ui.h"
#include "libs/base/bytes.h"
#include "extui/client/ext_ui_binding.h"
#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_container_name.h"
#include "legacy/prov/prov_entry.h"
#include "legacy/prov/prov_objects.h"
#include "legacy/xc/xc_api.h"
#include "legacy/xc/xc_pin_path.h"
#include "legacy/xc/xc_state.h"
#include "legacy/services/token_api.h"

namespace {

// Positions, buffer sizes, and the XC, ekey, container and parameter ids this code passes on.
// CPGetProvParam reads the parameters 1001, 1002, 1004, 1005, 1006, 1009, 1014 and 0x80000001.
// CPSetProvParam writes the parameters 1000, 1003, 1007, 1008, 1010, 1011, 1012 and 0x80000004.
enum : uint32_t {
    // Key positions 0 to 7: each has one record, one use count and one device-state character.
    kKeyCount = 8,
    kContextTag = 0x58544344u,  // "DCTX"
    kCustomerMarkDone = 0x55AA,
    // The longest PIN taken from a caller, in bytes, without a terminator.
    kMaxPinLen = 20,
    kLabelSize = 64,
    kSerialSize = 32,
    kNameSize = kProvContainerTextMax + 1,
    // GetDefaultContainerName zeroes kNameSize bytes but offers XC only this many.
    kDefaultNameRoom = 100,
    // Serials that would push the list past this many bytes are left out of the answer.
    kSerialListMax = 800,
    // The select-key dialog lists at most this many tokens; more present tokens make the acquire
    // fail rather than cut the list.
    kSelectLines = 10,
    kAlgCount = 10,
    kCertRoom = 8192,
    kXcOpenDefaultContainer = 258,
    kXcCreateContainer = 1,
    kEkeyLabel = 1,
    kEkeySerial = 3,
    kEkeyInitState = 6,
    kEkeySlotCount = 7,
    kEkeyNoPinCache = 9,
    kEkeyVerifyPin = 10,
    kEkeyForgetPin = 11,
    kEkeyPinAvailable = 14,
    kContainerName = 1,
    kContainerFlags = 2,
    kContainerHasExchange = 4,
    kTokenReaderParam = 9,
    kPpClientHwnd = 1,
    kProvParamPinAvailable = 1001,
    kProvParamSerials = 1002,
    kProvParamSerial = 1004,
    kProvParamUserFiles = 1005,
    kProvParamUserFileInfo = 1006,
    kProvParamUserFileRead = 1009,
    kProvParamCertificate = 1014,
    // Parameter 1004 answers the serial with its NUL; this one answers it without.
    kProvParamSerialBare = 0x80000001u,
    kProvParamForgetPin = 1000,
    kProvParamSelectKey = 1003,
    kProvParamUserFileCreate = 1007,
    kProvParamUserFileDelete = 1008,
    kProvParamUserFileWrite = 1010,
    kProvParamVerifyPin = 1011,
    kProvParamChangePin = 1012,
    kProvParamPinRecord = 0x80000004u,
    kUserFileOpen = 8,
    // A create ORs this bit into the flags the caller gives.
    kUserFileCreate = 4,
    kXcPinKindProvVerify = 1,
};

// The record of parameters 1009 (read) and 1010 (write): a user file's
// number, the offset, the length (in; out: the bytes read) and the
// caller's buffer; 16 bytes on x86, 24 on x64.
struct UserFileRecord {
    uint32_t number;
    uint32_t offset;
    uint32_t length;
    uint8_t* buffer;
};
#ifdef _WIN64
// The record is copied straight from the caller's bytes, so its layout must match on each target.
// On x64 it is 4+4+4 bytes, 4 bytes of padding and an 8-byte pointer (24). On x86 it is 12 bytes
// plus a 4-byte pointer (16).
static_assert(sizeof(UserFileRecord) == 24, "user file record layout");
#else
static_assert(sizeof(UserFileRecord) == 16, "user file record layout");
#endif

// The record of parameter 0x80000004: the user PIN (not terminated) and its
// length; 8 bytes on x86, 16 on x64.
struct PinRecord {
    const uint8_t* pin;
    uint32_t length;
};
// The record of parameter 1012: the old and the new user PIN (not
// terminated), each with its length; 16 bytes on x86, 32 on x64.
struct PinChangeRecord {
    const uint8_t* oldPin;
    uint32_t oldLength;
    const uint8_t* newPin;
    uint32_t newLength;
};
#ifdef _WIN64
// x64: an 8-byte pointer, 4-byte length and 4 bytes of padding give 16, and the change record is
// twice that (32). On x86 it is 4+4 (8) and 16.
static_assert(sizeof(PinRecord) == 16, "PIN record layout");
static_assert(sizeof(PinChangeRecord) == 32, "PIN change record layout");
#else
static_assert(sizeof(PinRecord) == 8, "PIN record layout");
static_assert(sizeof(PinChangeRecord) == 16, "PIN change record layout");
#endif

// A PIN taken from a caller's record: a bounded copy, wiped when it goes.
class PinCopy {
public:
    // False for a null text or one longer than kMaxPinLen.
    bool Take(const uint8_t* pin, uint32_t length) {
        // A null pointer fails even with length 0. At most kMaxPinLen bytes are copied, which
        // fills bytes_ exactly.
        if (pin == nullptr || length > kMaxPinLen) {
            return false;
        }
        memcpy(bytes_, pin, length);
        length_ = length;
        return true;
    }
    // The destructor wipes on every return path of the callers, including the failures after a
    // successful Take.
    ~PinCopy() { ii_base::Wipe(bytes_, sizeof(bytes_)); }
    const uint8_t* bytes() const { return bytes_; }
    uint32_t length() const { return length_; }

private:
    // Not terminated: length_ is the only measure of the PIN.
    uint8_t bytes_[kMaxPinLen] = {};
    uint32_t length_ = 0;
};

// One record per key position.
struct CspKeyRecord {
    XcKeyHandle key;
    HANDLE heap;
    // label, serial and containerName come from the record's own heap at kLabelSize, kSerialSize
    // and kNameSize bytes. They are null if that heap could not be made.
    char* label;
    char* serial;
    char* containerName;
    // Parameter 1011 writes the XC result of a failed PIN check here.
    uint32_t lastPinResult;
    // kCustomerMarkDone once the certificates of the current connection were checked; 0 asks for a
    // new check.
    uint32_t customerMark;
    int32_t position;  // -1 while not connected
};

struct ProvState {
    CRITICAL_SECTION lock;
    CspKeyRecord records[kKeyCount];
    // Stays -1 until an acquire or a select-key sets a position.
    int32_t currentKeyPosition = -1;
    uint32_t keyUseCount[kKeyCount] = {};
    char currentKeySerial[kSerialSize] = {};
    // Shared by every context, unlike the per-context PP_ENUMALGS cursor, so PP_ENUMALGS_EX
    // enumerations from two contexts move each other on.
    uint32_t enumAlgsExCursor = 0;
    // Live context addresses: FindContext checks membership before reading a handle's memory, so a
    // released or unknown handle is never read.
    std::set<const void*> contexts;
};

// Built once, on first use, and kept for the life of the process: Quessar
// is not unloaded once its threads run, and the XC state its records name
// goes with the process.
ProvState& Prov() {
    // The function-local static runs this initialiser once, on the first call.
    static ProvState* state = [] {
        ProvState* s = new ProvState();
        InitializeCriticalSection(&s->lock);
        for (uint32_t i = 0; i < kKeyCount; ++i) {
            CspKeyRecord& r = s->records[i];
            memset(&r, 0, sizeof(r));
            r.heap = HeapCreate(0, 0, 0);
            // position -1 with key 0 (from the memset) is the disconnected state that Connected
            // tests.
            r.position = -1;
            if (r.heap != nullptr) {
                r.label = static_cast<char*>(HeapAlloc(r.heap, HEAP_ZERO_MEMORY, kLabelSize));
                r.serial = static_cast<char*>(HeapAlloc(r.heap, HEAP_ZERO_MEMORY, kSerialSize));
                r.containerName = static_cast<char*>(HeapAlloc(r.heap, HEAP_ZERO_MEMORY, kNameSize));
            }
        }
        return s;
    }();
    return *state;
}

// held_ lets callers Leave before a dialog or a PIN-capable XC call and Enter again later. The
// destructor releases the lock only if it is still held.
class ProvLock {
public:
    ProvLock() { Enter(); }
    ~ProvLock() {
        if (held_) {
            LeaveCriticalSection(&Prov().lock);
        }
    }
    void Enter() {
        EnterCriticalSection(&Prov().lock);
        held_ = true;
    }
    void Leave() {
        LeaveCriticalSection(&Prov().lock);
        held_ = false;
    }

private:
    bool held_ = false;
};


// Four bytes, under the output-buffer rule of ProvAnswer.
BOOL AnswerU32(uint32_t v, BYTE* out, DWORD* outLen) {
    return ProvAnswer(&v, sizeof(v), out, outLen);
}

// A record counts only with a key handle and its own position. A failed or ended connection resets
// both.
bool Connected(const CspKeyRecord& r, int32_t position) {
    return r.key != 0 && r.position == position;
}

// The buffer is zeroed and XC is offered one byte less than its size, so the last byte stays a NUL
// as long as XC writes no more than it was offered.
bool ReadEkeyText(XcKeyHandle key, uint32_t id, char* out, uint32_t size) {
    if (out == nullptr) {
        return false;
    }
    memset(out, 0, size);
    uint32_t length = size - 1;
    return XC_GetEkeyParam(key, id, out, &length, 0) == kXcOk;
}

// 0 on failure, so the slot loops that use it run zero times.
uint32_t SlotCount(XcKeyHandle key) {
    uint32_t count = 0;
    uint32_t length = sizeof(count);
    if (XC_GetEkeyParam(key, kEkeySlotCount, &count, &length, 0) != kXcOk) {
        return 0;
    }
    return count;
}

// A container's name (heap text), false when it cannot be read.
bool ContainerName(XcContainerHandle container, std::vector<char>* name) {
    // Two calls: a size query with no buffer, then the read. A zero length or one over 4096 is
    // refused. The vector holds length+1 zero bytes, so the name ends with a NUL even if XC gives
    // none.
    uint32_t length = 0;
    if (XC_GetContainerParam(container, kContainerName, nullptr, &length, 0) != kXcOk || length == 0 ||
        length > 4096) {
        return false;
    }
    name->assign(length + 1, 0);
    if (XC_GetContainerParam(container, kContainerName, name->data(), &length, 0) != kXcOk) {
        return false;
    }
    return true;
}

// ou starts zeroed, so a certificate without an OU compares as empty and is not a customer's. The
// OU is cut to 99 characters.
bool IsCustomerCertificate(const uint8_t* der, uint32_t length) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (cert == nullptr) {
        return false;
    }
    char ou[100] = {};
    CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_ORGANIZATIONAL_UNIT_NAME), ou,
                       sizeof(ou));
    CertFreeCertificateContext(cert);
    return strcmp(ou, "Customers") == 0;
}

// Sets the key's no-PIN-cache flag when one of its certificates belongs to
// a customer (OU "Customers"); once per connection.
void MarkCustomerCertificates(CspKeyRecord& r) {
    // The mark is reset by a fresh or changed connection in ConnectKeyRecord, by
    // DisconnectKeyRecord and by ProvForgetCustomerCheck.
    if (r.customerMark == kCustomerMarkDone) {
        return;
    }
    const uint32_t count = SlotCount(r.key);
    std::vector<uint8_t> cert;
    for (uint32_t slot = 0; slot < count; ++slot) {
        XcContainerHandle container = 0;
        if (XC_SetCurContainer(r.key, slot, &container) != kXcOk) {
            continue;
        }
        // Specs 1 and 2 are the exchange and signature certificates, as AnswerUserCertStore uses
        // them.
        for (uint32_t spec = 1; spec <= 2; ++spec) {
            uint32_t length = 0;
            if (XC_ReadCert(container, nullptr, &length, spec) != kXcOk || length == 0) {
                continue;
            }
            cert.resize(length);
            // The second read is checked against the buffer before the bytes are parsed.
            if (XC_ReadCert(container, cert.data(), &length, spec) != kXcOk || length > cert.size()) {
                continue;
            }
            // One customer certificate on any slot is enough to set the flag; the loop still goes
            // on over the rest.
            if (IsCustomerCertificate(cert.data(), length)) {
                const uint32_t on = 1;
                XC_SetEkeyParam(r.key, kEkeyNoPinCache, &on, sizeof(on), 0);
            }
        }
    }
    // The mark is set after all slots, even when some slots or certificates could not be read.
    r.customerMark = kCustomerMarkDone;
}

// Connects the key at position (again when it is connected already).
bool ConnectKeyRecord(int32_t position) {
    // The bound matters because position indexes records and the use counts.
    if (position < 0 || position >= static_cast<int32_t>(kKeyCount)) {
        return false;
    }
    CspKeyRecord& r = Prov().records[position];
    // fresh is true when the record was disconnected or held another position before this call.
    const bool fresh = r.position != position;
    // The record is cleared before connecting, so a failed connect leaves it reading as
    // disconnected, even when contexts still count on it.
    r.key = 0;
    r.position = -1;
    XcKeyHandle key = 0;
    if (XC_ConnectEkey(static_cast<uint32_t>(position), &key) != kXcOk || key == 0) {
        return false;
    }
    r.key = key;
    r.position = position;
    // The certificates are checked again for a new connection, and for
    // another token at a position whose record stayed connected (while a
    // context held it, its token was replaced).
    char serial[kSerialSize];
    // Example: the record kept serial "A" and the token now reports "B": the mark is reset and the
    // certificates are checked again.
    const bool read = ReadEkeyText(key, kEkeySerial, serial, kSerialSize);
    if (fresh || !read || r.serial == nullptr || strcmp(serial, r.serial) != 0) {
        r.customerMark = 0;
    }
    // The stored serial changes only when the read worked, so a failed read keeps the old one for
    // the next comparison.
    if (read && r.serial != nullptr) {
        memcpy(r.serial, serial, kSerialSize);
    }
    MarkCustomerCertificates(r);
    return true;
}

void DisconnectKeyRecord(int32_t position) {
    CspKeyRecord& r = Prov().records[position];
    if (r.key != 0) {
        XC_DisconnectEkey(r.key);
    }
    r.key = 0;
    r.position = -1;
    r.customerMark = 0;
}

// One character per position, where '1' is a position the code connects. It returns false when XC
// fails and also when no position shows '1'. Callers treat both cases as no smartcard.
bool ReadDevState(char state[kKeyCount]) {
    char text[16] = {};
    uint32_t length = sizeof(text);
    if (XC_GetDevState(text, &length) != kXcOk) {
        return false;
    }
    memcpy(state, text, kKeyCount);
    for (uint32_t i = 0; i < kKeyCount; ++i) {
        if (state[i] == '1') {
            return true;
        }
    }
    return false;
}

// A token counts when bit 0 of its init-state value is clear. A failed read counts as not
// initialised.
bool TokenInitialised(XcKeyHandle key) {
    uint32_t v = 0;
    uint32_t length = sizeof(v);
    if (XC_GetEkeyParam(key, kEkeyInitState, &v, &length, 0) != kXcOk) {
        return false;
    }
    return (v & 1) == 0;
}

// The text of one line of the select-key dialog: the label ("QEVKey" for
// the stand-in's "DVToken"), ":", the serial from its eighth character.
void SelectLine(CspKeyRecord& r, char* line, size_t size) {
    // Both texts are read again, so the line shows the token at the position now.
    ReadEkeyText(r.key, kEkeyLabel, r.label, kLabelSize);
    ReadEkeyText(r.key, kEkeySerial, r.serial, kSerialSize);
    const char* label = strcmp(r.label, "DVToken") == 0 ? "QEVKey" : r.label;
    // Seven characters are skipped: "12345678AB" shows "8AB". Serials of seven characters or fewer
    // show as empty.
    const char* serial = strlen(r.serial) > 7 ? r.serial + 7 : "";
    memset(line, 0, size);
    // snprintf cuts the line to the dialog's field size.
    snprintf(line, size, "%s:%s", label, serial);
}

// Picks the token of a new context: the one present, initialised token,
// or the user's choice among several (never under silent). *chosen is the
// position. Called with the lock held; the dialog runs without it.
uint32_t ChooseTokenForContext(const char* reader, bool silent, ProvLock& lock, int32_t* chosen) {
    // A reader part is never honoured: naming a reader fails the acquire.
    if (reader != nullptr && reader[0] != '\0') {
        return kProvScardNoSmartcard;
    }
    char state[kKeyCount];
    if (!ReadDevState(state)) {
        return kProvScardNoSmartcard;
    }
    int32_t candidates[kKeyCount];
    uint32_t count = 0;
    // Each present position is connected again, which refreshes the record and resets its customer
    // mark when the token changed.
    for (int32_t pos = 0; pos < static_cast<int32_t>(kKeyCount); ++pos) {
        if (state[pos] == '1' && ConnectKeyRecord(pos) && TokenInitialised(Prov().records[pos].key)) {
            candidates[count++] = pos;
        }
    }
    if (count == 0) {
        return kProvScardNoSmartcard;
    }
    int32_t position = candidates[0];
    if (count > 1) {
        // Silence forbids the dialog, and more than kSelectLines tokens cannot be listed. Both
        // cases fail instead of picking one.
        if (silent || count > kSelectLines) {
            return kProvNteFail;
        }
        SelectKeyParam param;
        memset(&param, 0, sizeof(param));
        param.count = static_cast<uint8_t>(count);
        for (uint32_t i = 0; i < count; ++i) {
            SelectLine(Prov().records[candidates[i]], param.name[i], sizeof(param.name[i]));
        }
        param.language = static_cast<uint8_t>(XcUiLanguage() + 1);
        // The lock is released before the dialog owner is asked and the dialog runs. Other threads
        // may change the records meanwhile, so the chosen position is connected again below.
        lock.Leave();
        param.owner = XcDialogOwner();
        // 0xFF fails the range check if the dialog reports success without setting an index.
        uint8_t index = 0xFF;
        uint32_t rc = kExtUiDialogFailed;
        if (ii_slot::BindExtUiLibrary() == 0 && ii_slot::BoundExtUiTable() != nullptr) {
            rc = ii_slot::BoundExtUiTable()->selectKey(&param, &index);
        }
        lock.Enter();
        // A failed bind, a failed dialog or an index outside the list all give kProvNteFail.
        if (rc != 0 || index >= count) {
            return kProvNteFail;
        }
        position = candidates[index];
    }
    if (!ConnectKeyRecord(position)) {
        return kProvScardCardUnsupported;
    }
    CspKeyRecord& r = Prov().records[position];
    ReadEkeyText(r.key, kEkeySerial, r.serial, kSerialSize);
    // All kSerialSize bytes are copied, NUL padding included.
    memcpy(Prov().currentKeySerial, r.serial, kSerialSize);
    Prov().currentKeyPosition = position;
    *chosen = position;
    return kProvOk;
}

// An exact, case-sensitive match over every slot of a connected record. *found is the handle
// XC_SetCurContainer gave for that slot.
bool FindContainerByName(int32_t position, const char* name, XcContainerHandle* found) {
    const CspKeyRecord& r = Prov().records[position];
    if (!Connected(r, position)) {
        return false;
    }
    const uint32_t count = SlotCount(r.key);
    std::vector<char> text;
    for (uint32_t slot = 0; slot < count; ++slot) {
        XcContainerHandle container = 0;
        if (XC_SetCurContainer(r.key, slot, &container) != kXcOk) {
            continue;
        }
        if (ContainerName(container, &text) && strcmp(text.data(), name) == 0) {
            *found = container;
            return true;
        }
    }
    return false;
}

// Positions are scanned from 0, connecting each present token. The first token that holds the name
// wins, so a name on two tokens resolves to the lower position.
uint32_t FindContainerOnAnyKey(const char* name, int32_t* position, XcContainerHandle* found) {
    char state[kKeyCount];
    if (!ReadDevState(state)) {
        return kProvScardNoSmartcard;
    }
    for (int32_t pos = 0; pos < static_cast<int32_t>(kKeyCount); ++pos) {
        if (state[pos] == '1' && ConnectKeyRecord(pos) && FindContainerByName(pos, name, found)) {
            Prov().currentKeyPosition = pos;
            *position = pos;
            return kProvOk;
        }
    }
    // Tokens present but none holding the name gives this code, not a key-set error.
    return kProvScardCardUnsupported;
}

// The default container's name on the key at position (out holds
// kNameSize bytes; at most kDefaultNameRoom are written).
bool GetDefaultContainerName(int32_t position, char* out) {
    const CspKeyRecord& r = Prov().records[position];
    memset(out, 0, kNameSize);
    XcContainerHandle container = 0;
    if (!Connected(r, position) ||
        XC_CreateContainer(r.key, nullptr, &container, kXcOpenDefaultContainer) != kXcOk) {
        return false;
    }
    uint32_t length = kDefaultNameRoom;
    // An empty name counts as no default container.
    return XC_GetContainerParam(container, kContainerName, out, &length, 0) == kXcOk && out[0] != '\0';
}

}  // namespace

// Allocated zeroed with LPTR by the acquire. The provider handle is this struct's address.
struct CspProvContext {
    // Set at the acquire and cleared by FreeContext; FindContext needs both this tag and
    // membership in the live set.
    uint32_t tag;
    uint32_t provType;
    char* containerName;  // LocalAlloc copy, or null
    // The context holds one use count on this position. A select-key (1003) can move the position
    // and the count.
    int32_t position;     // the context's own key position
    // 0 for a verify context or a token without a default container; the certificate parameters
    // then fail.
    XcContainerHandle container;
    uint32_t enumContainerCursor;
    uint32_t enumKeyCursor;
    uint32_t enumAlgsCursor;
    // 1 under CRYPT_SILENT. Each call applies it to its thread through ProvCallSilence.
    uint32_t silent;
};

namespace {

// The live context of h, or null (the lock is held).
CspProvContext* FindContext(HCRYPTPROV h) {
    const void* p = reinterpret_cast<const void*>(h);
    // Membership is checked before the memory is touched, so only addresses this code inserted are
    // read.
    if (p == nullptr || Prov().contexts.count(p) == 0) {
        return nullptr;
    }
    CspProvContext* ctx = static_cast<CspProvContext*>(const_cast<void*>(p));
    return ctx->tag == kContextTag ? ctx : nullptr;
}

// The context's key record while it is still connected, else null (its
// record was disconnected: the calls fail with NTE_BAD_UID).
CspKeyRecord* ContextKey(const CspProvContext* ctx) {
    // Null also when the record was cleared by a failed reconnect from another acquire, while this
    // context still counts as a user.
    if (ctx->position < 0 || ctx->position >= static_cast<int32_t>(kKeyCount)) {
        return nullptr;
    }
    CspKeyRecord& r = Prov().records[ctx->position];
    return Connected(r, ctx->position) ? &r : nullptr;
}

// Callers erase the context from the live set first when it was inserted. Acquire failures free
// contexts never inserted.
void FreeContext(CspProvContext* ctx) {
    if (ctx->containerName != nullptr) {
        LocalFree(ctx->containerName);
    }
    ctx->tag = 0;
    LocalFree(ctx);
}

// LPTR memory with room for the NUL. Null on failure, which callers answer with
// kProvErrorNotEnoughMemory.
char* CopyName(const char* name) {
    const size_t n = strlen(name) + 1;
    char* copy = static_cast<char*>(LocalAlloc(LPTR, n));
    if (copy != nullptr) {
        memcpy(copy, name, n);
    }
    return copy;
}

// Lowers the use count of position; the last context gone disconnects it.
void ReleaseKeyUse(int32_t position) {
    // The zero guard keeps the count from wrapping. Example: two contexts on position 2 go from 2
    // to 1, which stays connected, then to 0, which disconnects.
    if (position < 0 || position >= static_cast<int32_t>(kKeyCount)) {
        return;
    }
    uint32_t& count = Prov().keyUseCount[position];
    if (count == 0) {
        return;
    }
    --count;
    if (count == 0) {
        DisconnectKeyRecord(position);
    }
}

struct AlgRow {
    uint32_t alg;
    uint32_t bits;
    uint32_t minBits;
    uint32_t maxBits;
    const char* name;
};

// The table order is the enumeration order. SSF33 appears under two ids.
const AlgRow kAlgTable[kAlgCount] = {
    {kProvAlgRsaSign, 1024, 1024, 2048, "RSA_SIGN"},
    {kProvAlgRsaKeyx, 1024, 1024, 2048, "RSA_KEYX"},
    {kProvAlgMd5, 128, 128, 128, "MD5"},
    {kProvAlgSha1, 160, 160, 160, "SHA-1"},
    {kProvAlg3Des, 168, 168, 168, "3DES"},
    {kProvAlgRc2, 128, 40, 128, "RC2"},
    {kProvAlgRc4, 128, 40, 128, "RC4"},
    {kProvAlgDes, 56, 56, 56, "DES"},
    {kProvAlgSsf33, 128, 128, 128, "SSF33"},
    {kProvAlgSsf33Alias, 128, 128, 128, "SSF33"},
};

// The cursor moves only when data was written, so a size query and then the real call answer the
// same row. A short buffer fails before the cursor moves.
BOOL AnswerEnumAlgs(uint32_t* cursor, bool first, BYTE* out, DWORD* outLen) {
    if (first) {
        *cursor = 0;
    }
    if (*cursor >= kAlgCount) {
        return ProvFail(ERROR_NO_MORE_ITEMS);
    }
    const AlgRow& row = kAlgTable[*cursor];
    PROV_ENUMALGS rec;
    memset(&rec, 0, sizeof(rec));
    rec.aiAlgid = row.alg;
    rec.dwBitLen = row.bits;
    // The length counts the NUL.
    rec.dwNameLen = static_cast<DWORD>(strlen(row.name) + 1);
    memcpy(rec.szName, row.name, rec.dwNameLen);
    if (!ProvAnswer(&rec, sizeof(rec), out, outLen)) {
        return FALSE;
    }
    if (out != nullptr) {
        ++*cursor;
    }
    return TRUE;
}

BOOL AnswerEnumAlgsEx(bool first, BYTE* out, DWORD* outLen) {
    // Read and moved under the provider lock, which the caller holds.
    uint32_t& cursor = Prov().enumAlgsExCursor;
    if (first) {
        cursor = 0;
    }
    if (cursor >= kAlgCount) {
        return ProvFail(ERROR_NO_MORE_ITEMS);
    }
    const AlgRow& row = kAlgTable[cursor];
    PROV_ENUMALGS_EX rec;
    memset(&rec, 0, sizeof(rec));
    rec.aiAlgid = row.alg;
    rec.dwDefaultLen = row.bits;
    rec.dwMinLen = row.minBits;
    rec.dwMaxLen = row.maxBits;
    rec.dwNameLen = static_cast<DWORD>(strlen(row.name) + 1);
    memcpy(rec.szName, row.name, rec.dwNameLen);
    // The long name is the short name.
    rec.dwLongNameLen = rec.dwNameLen;
    memcpy(rec.szLongName, row.name, rec.dwLongNameLen);
    if (!ProvAnswer(&rec, sizeof(rec), out, outLen)) {
        return FALSE;
    }
    if (out != nullptr) {
        ++cursor;
    }
    return TRUE;
}

// The key cursor is the outer loop and the slot cursor the inner one. Example: two slots at
// position 0 and one at position 3 answer three names, then ERROR_NO_MORE_ITEMS. A slot whose
// container or name cannot be read ends that position's listing.
BOOL AnswerEnumContainers(CspProvContext* ctx, bool first, BYTE* out, DWORD* outLen) {
    if (first) {
        ctx->enumKeyCursor = 0;
        ctx->enumContainerCursor = 0;
    }
    std::vector<char> name;
    while (ctx->enumKeyCursor < kKeyCount) {
        const int32_t pos = static_cast<int32_t>(ctx->enumKeyCursor);
        CspKeyRecord& r = Prov().records[pos];
        XcContainerHandle container = 0;
        if (Connected(r, pos) && ctx->enumContainerCursor < SlotCount(r.key) &&
            XC_SetCurContainer(r.key, ctx->enumContainerCursor, &container) == kXcOk &&
            ContainerName(container, &name)) {
            const uint32_t size = static_cast<uint32_t>(strlen(name.data()) + 1);
            // The name answered is also kept in the record's buffer when it fits.
            if (r.containerName != nullptr && size <= kNameSize) {
                memcpy(r.containerName, name.data(), size);
            }
            if (!ProvAnswer(name.data(), size, out, outLen)) {
                return FALSE;
            }
            if (out != nullptr) {
                ++ctx->enumContainerCursor;
            }
            return TRUE;
        }
        ++ctx->enumKeyCursor;
        ctx->enumContainerCursor = 0;
    }
    return ProvFail(ERROR_NO_MORE_ITEMS);
}

// PP_USER_CERTSTORE: a memory store with the context container's
// certificate, bound to this provider through its key-provider property.
BOOL AnswerUserCertStore(CspProvContext* ctx, BYTE* out, DWORD* outLen) {
    // A null out is an invalid parameter here: the size rule of ProvAnswer does not apply.
    if (out == nullptr || ctx->containerName == nullptr || ctx->container == 0) {
        return ProvFail(out == nullptr ? kProvErrorInvalidParameter : kProvNteFail);
    }
    // The answer is a handle written into the caller's buffer: it must fit.
    if (*outLen < sizeof(HCERTSTORE)) {
        *outLen = sizeof(HCERTSTORE);
        return ProvFail(kProvErrorMoreData);
    }
    uint32_t flags = 0;
    uint32_t length = sizeof(flags);
    // The exchange certificate is chosen when the container flags show an exchange key, else the
    // signature certificate.
    const bool exchange = XC_GetContainerParam(ctx->container, kContainerFlags, &flags, &length, 0) == kXcOk &&
                          (flags & kContainerHasExchange) != 0;
    // Read into room for the longest certificate the provider itself writes
    // (8192 bytes), not into a 2048-byte buffer: a valid certificate of
    // 2049 to 8192 bytes, as KP_CERTIFICATE stores them, would fail here.
    std::vector<uint8_t> cert(kCertRoom);
    length = kCertRoom;
    if (XC_ReadCert(ctx->container, cert.data(), &length, exchange ? 1 : 2) != kXcOk || length > kCertRoom) {
        return ProvFail(kProvNteFail);
    }
    // 100 converted characters with name[100] as the terminator, plus 4 for the suffix and its
    // NUL: 105.
    wchar_t name[100 + 5] = {};
    MultiByteToWideChar(CP_ACP, 0, ctx->containerName, -1, name, 100);
    name[100] = 0;
    // The suffix is what ParseContainerKeyName cuts off again when the key-provider info is later
    // used to acquire.
    wcscat(name, exchange ? L"-EXC" : L"-SIG");
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        return ProvFail(kProvNteFail);
    }
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, cert.data(), length);
    bool ok = context != nullptr;
    if (ok) {
        wchar_t provName[] = L"" DALVERN_PROV_NAME;
        CRYPT_KEY_PROV_INFO info;
        memset(&info, 0, sizeof(info));
        info.pwszContainerName = name;
        info.pwszProvName = provName;
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = exchange ? AT_KEYEXCHANGE : AT_SIGNATURE;
        ok = CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) &&
             CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        // Once added, the store holds its own context, so this one is freed in both cases.
        CertFreeCertificateContext(context);
    }
    if (!ok) {
        CertCloseStore(store, 0);
        return ProvFail(kProvNteFail);
    }
    // The open store handle goes to the caller.
    memcpy(out, &store, sizeof(store));
    *outLen = 1;
    return TRUE;
}

// The serials of connected records, each ending with its NUL: "A1" and "B22" answer 7 bytes. With
// no token connected the answer has length 0.
BOOL AnswerSerials(BYTE* out, DWORD* outLen) {
    char list[kSerialListMax] = {};
    uint32_t used = 0;
    for (int32_t pos = 0; pos < static_cast<int32_t>(kKeyCount); ++pos) {
        CspKeyRecord& r = Prov().records[pos];
        if (!Connected(r, pos) || !ReadEkeyText(r.key, kEkeySerial, r.serial, kSerialSize)) {
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(strlen(r.serial) + 1);
        if (used + n > kSerialListMax) {
            break;
        }
        memcpy(list + used, r.serial, n);
        used += n;
    }
    return ProvAnswer(list, used, out, outLen);
}

// A user file of the context's key opened for the file calls.
uint32_t OpenUserFile(XcKeyHandle key, uint32_t number, XcUserFileHandle* file) {
    // Size 0 and kUserFileOpen open a file that exists; the create parameter passes its own flags.
    return XC_CreateUserFileEx(key, number, 0, kUserFileOpen, 0, file);
}

}  // namespace

extern "C" {

// The flags are checked and a zeroed context is made before the lock. Each kind then picks a
// position and a container, and only success commits: the name copy, the position, a use count and
// entry into the live set. Failures before that free the context with no count taken.
BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPSTR pszContainer, DWORD dwFlags, ProvVTable* pVTable) {
    if (ProvBadOut(phProv)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    *phProv = 0;
    if (pVTable == nullptr) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    ProvAcquireRequest req;
    uint32_t rc = ProvPrepareAcquire(pszContainer, dwFlags, &req);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    CspProvContext* ctx = static_cast<CspProvContext*>(LocalAlloc(LPTR, sizeof(CspProvContext)));
    if (ctx == nullptr) {
        return ProvFail(kProvErrorNotEnoughMemory);
    }
    ctx->tag = kContextTag;
    ctx->provType = pVTable->dwProvType;
    ctx->silent = req.silent ? 1 : 0;
    ctx->position = -1;
    // Silence is set before the lock, so the token calls and dialogs of the acquire obey
    // CRYPT_SILENT. The lock is released before silence is restored.
    ProvCallSilence silence(ctx->silent);
    ProvLock lock;
    int32_t position = -1;
    XcContainerHandle container = 0;
    const char* name = req.name.container;
    // name can point here until CopyName below, so the buffer lives at function scope.
    char defaultName[kNameSize];
    switch (req.kind) {
    case kProvAcquireOpen:
        if (name[0] != '\0') {
            // A named open searches every present token, not a chosen one.
            rc = FindContainerOnAnyKey(name, &position, &container);
            break;
        }
        rc = ChooseTokenForContext(req.name.reader, req.silent, lock, &position);
        if (rc != kProvOk) {
            break;
        }
        // An unnamed open takes the chosen token's default container: none gives KEYSET_NOT_DEF,
        // and a default not found by the slot scan gives BAD_KEYSET.
        if (!GetDefaultContainerName(position, defaultName)) {
            rc = kProvNteKeysetNotDef;
            break;
        }
        name = defaultName;
        if (!FindContainerByName(position, name, &container)) {
            rc = kProvNteBadKeyset;
        }
        break;
    case kProvAcquireNewKeyset: {
        rc = ChooseTokenForContext(req.name.reader, req.silent, lock, &position);
        if (rc != kProvOk) {
            break;
        }
        XcContainerHandle existing = 0;
        // name is the caller's container or "DefaultKeys"; the name must not be on the chosen
        // token already.
        if (FindContainerByName(position, name, &existing)) {
            rc = kProvNteExists;
            break;
        }
        const uint32_t xc = XC_CreateContainer(Prov().records[position].key, name, &container, kXcCreateContainer);
        // Both token-side refusals count as a full key-set store.
        if (xc == kXcTokenFull || xc == kXcTokenHasCertificate) {
            rc = kProvNteTokenKeysetStorageFull;
        } else if (xc != kXcOk) {
            rc = kProvNteFail;
        }
        break;
    }
    case kProvAcquireDeleteKeyset:
        rc = FindContainerOnAnyKey(name, &position, &container);
        if (rc == kProvOk) {
            // Deleting may ask for the PIN: without the provider lock.
            lock.Leave();
            if (XC_DeleteContainer(container) != kXcOk) {
                rc = kProvNteBadKeyset;
            }
        }
        if (rc == kProvOk) {
            FreeContext(ctx);
            return TRUE;
        }
        break;
    case kProvAcquireVerifyContext: {
        char state[kKeyCount];
        if (!ReadDevState(state)) {
            rc = kProvScardNoSmartcard;
            break;
        }
        for (int32_t pos = 0; pos < static_cast<int32_t>(kKeyCount); ++pos) {
            if (state[pos] == '1') {
                // Every present token is connected; a failed connect clears that record, so the
                // search below skips it.
                ConnectKeyRecord(pos);
            }
        }
        // The lowest position that is present now: a record still connected
        // to a token pulled meanwhile (a context holds it) is not chosen.
        for (int32_t pos = 0; pos < static_cast<int32_t>(kKeyCount) && position < 0; ++pos) {
            if (state[pos] == '1' && Connected(Prov().records[pos], pos)) {
                position = pos;
            }
        }
        if (position < 0 || !ConnectKeyRecord(position)) {
            rc = kProvScardCardUnsupported;
            break;
        }
        Prov().currentKeyPosition = position;
        // A verify context gets no container name and keeps container 0.
        name = "";
        break;
    }
    }
    if (rc != kProvOk) {
        FreeContext(ctx);
        return ProvFail(rc);
    }
    // name is the caller's part, the default name or the empty verify name.
    if (name[0] != '\0') {
        ctx->containerName = CopyName(name);
        if (ctx->containerName == nullptr) {
            FreeContext(ctx);
            return ProvFail(kProvErrorNotEnoughMemory);
        }
    }
    ctx->position = position;
    ctx->container = container;
    Prov().currentKeyPosition = position;
    // The use count holds the connection until the context's release or a select-key moves it.
    ++Prov().keyUseCount[position];
    // From here the handle passes FindContext.
    Prov().contexts.insert(ctx);
    *phProv = reinterpret_cast<HCRYPTPROV>(ctx);
    return TRUE;
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    ProvLock lock;
    CspProvContext* ctx = FindContext(hProv);
    if (ctx == nullptr) {
        return ProvFail(kProvNteBadUid);
    }
    // The context leaves the live set first, so the handle fails any later call; the last user of
    // its position disconnects it.
    Prov().contexts.erase(ctx);
    ReleaseKeyUse(ctx->position);
    FreeContext(ctx);
    // A nonzero flag is reported only after the context is released.
    if (dwFlags != 0) {
        return ProvFail(kProvNteBadFlags);
    }
    return TRUE;
}

BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    ProvLock lock;
    CspProvContext* ctx = FindContext(hProv);
    if (ctx == nullptr) {
        return ProvFail(kProvNteBadUid);
    }
    // A bad handle is reported before a bad buffer.
    if (ProvBadOut(pbBuffer)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    CspKeyRecord* r = ContextKey(ctx);
    if (r == nullptr) {
        return ProvFail(kProvNteBadUid);
    }
    // A length of 0 goes to the token API like any other, which refuses it:
    // the call fails with NTE_FAIL, never answers for a token it did not ask.
    ProvCallSilence silence(ctx->silent);
    if (XC_GenRandom(r->key, pbBuffer, dwLen) != kXcOk) {
        return ProvFail(kProvNteFail);
    }
    return TRUE;
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    ProvLock lock;
    CspProvContext* ctx = FindContext(hProv);
    if (ctx == nullptr) {
        return ProvFail(kProvNteBadUid);
    }
    if (ProvBadOut(pdwDataLen)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    // CRYPT_NEXT counts as no flag, so an enumeration goes on from its cursor.
    if (dwFlags == CRYPT_NEXT) {
        dwFlags = 0;
    }
    // Parameter 1001 skips these checks and passes dwFlags on to XC.
    if (dwParam != kProvParamPinAvailable) {
        if (dwFlags != 0 && dwFlags != CRYPT_FIRST && dwFlags != 4) {
            return ProvFail(kProvNteBadFlags);
        }
        // CRYPT_FIRST is accepted only for the three enumerations, where it resets their cursor.
        if (dwFlags == CRYPT_FIRST && dwParam != PP_ENUMALGS && dwParam != PP_ENUMCONTAINERS &&
            dwParam != PP_ENUMALGS_EX) {
            return ProvFail(kProvNteBadFlags);
        }
    }
    const bool first = dwFlags == CRYPT_FIRST;
    // These parameters are answered without the context's key; the rest need a connected record.
    switch (dwParam) {
    case PP_ENUMALGS:
        return AnswerEnumAlgs(&ctx->enumAlgsCursor, first, pbData, pdwDataLen);
    case PP_ENUMALGS_EX:
        return AnswerEnumAlgsEx(first, pbData, pdwDataLen);
    case PP_ENUMCONTAINERS:
        return AnswerEnumContainers(ctx, first, pbData, pdwDataLen);
    case PP_IMPTYPE:
        return AnswerU32(CRYPT_IMPL_REMOVABLE | CRYPT_IMPL_MIXED, pbData, pdwDataLen);
    case PP_NAME:
        return ProvAnswer(DALVERN_PROV_NAME, sizeof(DALVERN_PROV_NAME), pbData, pdwDataLen);
    case PP_VERSION:
        return AnswerU32(0x202, pbData, pdwDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        if (ctx->containerName == nullptr) {
            // No container name answers zero bytes.
            return ProvAnswer("", 0, pbData, pdwDataLen);
        }
        return ProvAnswer(ctx->containerName, static_cast<uint32_t>(strlen(ctx->containerName) + 1), pbData,
                      pdwDataLen);
    case PP_KEYSET_SEC_DESCR:
        return ProvFail(kProvNteBadType);
    case PP_PROVTYPE:
    case PP_KEYSTORAGE:
        return AnswerU32(1, pbData, pdwDataLen);
    case PP_KEYSET_TYPE:
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC:
        return AnswerU32(0, pbData, pdwDataLen);
    case PP_KEYSPEC:
        return AnswerU32(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pdwDataLen);
    case kProvParamSerials:
        return AnswerSerials(pbData, pdwDataLen);
    default:
        break;
    }
    // The rest work on the context's key.
    CspKeyRecord* r = ContextKey(ctx);
    if (r == nullptr) {
        return ProvFail(kProvNteBadUid);
    }
    const XcKeyHandle key = r->key;
    const uint32_t silent = ctx->silent;
    switch (dwParam) {
    case kProvParamSerial:
    case kProvParamSerialBare: {
        if (!ReadEkeyText(key, kEkeySerial, r->serial, kSerialSize) || r->serial[0] == '\0') {
            return ProvFail(kProvNteFail);
        }
        // Example: serial "ABC" answers 4 bytes for 1004 and 3 for 0x80000001.
        const uint32_t n = static_cast<uint32_t>(strlen(r->serial)) + (dwParam == kProvParamSerial ? 1 : 0);
        return ProvAnswer(r->serial, n, pbData, pdwDataLen);
    }
    case PP_SMARTCARD_READER: {
        uint32_t device = 0;
        // The caller's length goes in as the room of its buffer.
        uint32_t length = *pdwDataLen;
        // The token library is asked under the XC mutex, as the XC calls ask it.
        XcLockHolder xcLock;
        if (xcLock.rv() != 0 || XC_GetTokenAPIHandle(key, &device) != kXcOk) {
            return ProvFail(kProvNteFail);
        }
        // The library's length goes back on a failure too: after a short
        // buffer it is the length needed.
        const uint32_t rv = TokenApiGetParam(device, kTokenReaderParam, pbData, &length);
        *pdwDataLen = length;
        return rv == 0 ? TRUE : ProvFail(kProvNteFail);
    }
    case PP_USER_CERTSTORE:
        return AnswerUserCertStore(ctx, pbData, pdwDataLen);
    case kProvParamCertificate: {
        // A verify context or a token without a default has no container to read.
        if (ctx->container == 0) {
            return ProvFail(kProvNteFail);
        }
        // The size rule of every answer: a short buffer learns the size.
        uint32_t length = *pdwDataLen;
        const uint32_t xc = XC_ReadCert(ctx->container, pbData, &length, 3);
        if (xc == kXcBufferTooSmall) {
            *pdwDataLen = length;
            return ProvFail(kProvErrorMoreData);
        }
        if (xc != kXcOk) {
            return ProvFail(kProvNteFail);
        }
        *pdwDataLen = length;
        return TRUE;
    }
    case kProvParamUserFiles: {
        // The user-file calls may log in (the PIN dialog): without the
        // provider lock, under the context's silence.
        lock.Leave();
        ProvCallSilence silence(silent);
        // At most 32 numbers of 4 bytes each: a count of 5 answers 20 bytes.
        uint32_t numbers[32] = {};
        uint32_t count = 32;
        const uint32_t xc = XC_ListUserFile(key, numbers, &count);
        if (xc != kXcOk) {
            return ProvFail(xc);
        }
        return ProvAnswer(numbers, 4 * (count > 32 ? 32 : count), pbData, pdwDataLen);
    }
    case kProvParamUserFileInfo: {
        // The 12 bytes are the file number at 0 (in), and the size at 4 and the flags at 8 (out).
        // Size and flags are written whenever the file opened, as 0 if the info call failed.
        if (pbData == nullptr || *pdwDataLen != 12) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        uint32_t number = 0;
        memcpy(&number, pbData, 4);
        lock.Leave();
        ProvCallSilence silence(silent);
        XcUserFileHandle file = 0;
        uint32_t xc = OpenUserFile(key, number, &file);
        if (xc == kXcOk) {
            uint32_t fileSize = 0;
            uint32_t fileFlags = 0;
            xc = XC_GetUserFileInfo(file, &fileSize, &fileFlags);
            memcpy(pbData + 4, &fileSize, 4);
            memcpy(pbData + 8, &fileFlags, 4);
        }
        return xc == kXcOk ? TRUE : ProvFail(xc);
    }
    case kProvParamUserFileRead: {
        // The record is read from pbData and written back, so rec.length returns the bytes read;
        // the data goes to rec.buffer.
        if (pbData == nullptr || *pdwDataLen != sizeof(UserFileRecord)) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        UserFileRecord rec;
        memcpy(&rec, pbData, sizeof(rec));
        if (rec.buffer == nullptr) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        lock.Leave();
        ProvCallSilence silence(silent);
        XcUserFileHandle file = 0;
        uint32_t xc = OpenUserFile(key, rec.number, &file);
        if (xc == kXcOk) {
            xc = XC_ReadUserFileEx(file, rec.buffer, &rec.length, rec.offset);
        }
        if (xc != kXcOk) {
            return ProvFail(xc);
        }
        memcpy(pbData, &rec, sizeof(rec));
        return TRUE;
    }
    case kProvParamPinAvailable: {
        // Never the PIN itself: the empty text while a PIN is available.
        lock.Leave();
        ProvCallSilence silence(silent);
        char answer[4] = {};
        uint32_t length = sizeof(answer);
        // Any XC failure is reported as a wrong CHV.
        if (XC_GetEkeyParam(key, kEkeyPinAvailable, answer, &length, dwFlags) != kXcOk) {
            return ProvFail(kProvScardWrongChv);
        }
        // One byte: the empty text with its NUL.
        return ProvAnswer("", 1, pbData, pdwDataLen);
    }
    default:
        return ProvFail(kProvNteBadType);
    }
}

BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    ProvLock lock;
    CspProvContext* ctx = FindContext(hProv);
    if (ctx == nullptr) {
        return ProvFail(kProvNteBadUid);
    }
    // Two parameters are answered here, the listed ones need the context's key, and any other is a
    // bad type.
    switch (dwParam) {
    case PP_KEYSET_SEC_DESCR:
        return ProvFail(pbData != nullptr ? kProvNteFail : kProvErrorInvalidParameter);
    case PP_USE_HARDWARE_RNG:
        // Only null data and no flags are accepted, and nothing changes.
        if (pbData != nullptr) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        if (dwFlags != 0) {
            return ProvFail(kProvNteBadFlags);
        }
        return TRUE;
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
    case kProvParamForgetPin:
    case kProvParamSelectKey:
    case kProvParamUserFileCreate:
    case kProvParamUserFileDelete:
    case kProvParamUserFileWrite:
    case kProvParamVerifyPin:
    case kProvParamChangePin:
    case kProvParamPinRecord:
        break;
    default:
        return ProvFail(kProvNteBadType);
    }
    CspKeyRecord* r = ContextKey(ctx);
    if (r == nullptr) {
        return ProvFail(kProvNteBadUid);
    }
    const XcKeyHandle key = r->key;
    const uint32_t silent = ctx->silent;
    switch (dwParam) {
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
    case kProvParamPinRecord: {
        // Null data forgets the cached PIN and succeeds whatever XC answers.
        if (pbData == nullptr) {
            XC_SetEkeyParam(key, kEkeyForgetPin, nullptr, 0, 0);
            return TRUE;
        }
        if (dwParam == kProvParamPinRecord) {
            PinRecord rec;
            // The PIN is copied with a bound before the lock goes. PinCopy wipes it on every
            // return.
            memcpy(&rec, pbData, sizeof(rec));
            PinCopy pin;
            if (!pin.Take(rec.pin, rec.length)) {
                return ProvFail(kProvErrorInvalidParameter);
            }
            lock.Leave();
            ProvCallSilence silence(silent);
            const uint32_t xc = XC_VerifyPin(key, pin.bytes(), pin.length(), kXcPinUser);
            return xc == kXcOk ? TRUE : ProvFail(xc);
        }
        const char* text = reinterpret_cast<const char*>(pbData);
        // strnlen reads at most 21 bytes of the caller's text. The copy fits a zeroed buffer of 21
        // bytes, which is wiped after the call.
        const size_t n = strnlen(text, kMaxPinLen + 1);
        if (n > kMaxPinLen) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        char pin[kMaxPinLen + 1] = {};
        memcpy(pin, text, n);
        lock.Leave();
        ProvCallSilence silence(silent);
        const uint32_t xc = XC_SetEkeyParam(key, kEkeyVerifyPin, pin, static_cast<uint32_t>(n), 0);
        ii_base::Wipe(pin, sizeof(pin));
        return xc == kXcOk ? TRUE : ProvFail(xc);
    }
    case kProvParamForgetPin:
        if (pbData == nullptr) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        // The first data byte must be 1, then the flags must be 0.
        if (pbData[0] != 1) {
            return ProvFail(kProvNteBadType);
        }
        if (dwFlags != 0) {
            return ProvFail(kProvNteBadFlags);
        }
        XC_SetEkeyParam(key, kEkeyForgetPin, nullptr, 0, 0);
        return TRUE;
    default:
        break;
    }
    // Every remaining parameter needs data.
    if (pbData == nullptr) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    switch (dwParam) {
    case kProvParamSelectKey: {
        char serial[kSerialSize] = {};
        // At most 31 characters are copied into the zeroed buffer, so the serial keeps its NUL.
        strncpy(serial, reinterpret_cast<const char*>(pbData), kSerialSize - 1);
        char state[kKeyCount];
        int32_t match = -1;
        if (ReadDevState(state)) {
            for (int32_t pos = 0; pos < static_cast<int32_t>(kKeyCount) && match < 0; ++pos) {
                CspKeyRecord& cand = Prov().records[pos];
                // The context's own position keeps its connection; other present positions are
                // connected again before their serial is read. The comparison ignores case, and
                // the lowest match wins.
                if (state[pos] == '1' && (pos == ctx->position || ConnectKeyRecord(pos)) &&
                    ReadEkeyText(cand.key, kEkeySerial, cand.serial, kSerialSize) &&
                    _stricmp(cand.serial, serial) == 0) {
                    match = pos;
                }
            }
        }
        if (match < 0) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        if (match != ctx->position) {
            // The new position is counted before the old is released. The release disconnects the
            // old position when this was its last context.
            ++Prov().keyUseCount[match];
            ReleaseKeyUse(ctx->position);
            ctx->position = match;
        }
        Prov().currentKeyPosition = match;
        memcpy(Prov().currentKeySerial, Prov().records[match].serial, kSerialSize);
        // The context drops its container, then takes the new token's default. With no default it
        // succeeds without a container; a default not found by name fails after the move.
        if (ctx->containerName != nullptr) {
            LocalFree(ctx->containerName);
            ctx->containerName = nullptr;
        }
        ctx->container = 0;
        char name[kNameSize];
        if (GetDefaultContainerName(match, name)) {
            XcContainerHandle container = 0;
            if (!FindContainerByName(match, name, &container)) {
                return ProvFail(kProvNteExists);
            }
            ctx->containerName = CopyName(name);
            if (ctx->containerName == nullptr) {
                return ProvFail(kProvErrorNotEnoughMemory);
            }
            ctx->container = container;
        }
        ctx->enumAlgsCursor = 0;
        ctx->enumContainerCursor = 0;
        // The next PP_ENUMCONTAINERS without CRYPT_FIRST starts at the selected token's position.
        ctx->enumKeyCursor = static_cast<uint32_t>(match);
        return TRUE;
    }
    case kProvParamUserFileCreate: {
        // The three words are the number, the value passed where OpenUserFile passes 0, and the
        // flags, to which kUserFileCreate is added.
        uint32_t rec[3];
        memcpy(rec, pbData, sizeof(rec));
        // The user-file calls may log in (the PIN dialog): without the
        // provider lock, under the context's silence.
        lock.Leave();
        ProvCallSilence silence(silent);
        XcUserFileHandle file = 0;
        const uint32_t xc = XC_CreateUserFileEx(key, rec[0], rec[1], rec[2] | kUserFileCreate, 0, &file);
        return xc == kXcOk ? TRUE : ProvFail(xc);
    }
    case kProvParamUserFileDelete: {
        lock.Leave();
        ProvCallSilence silence(silent);
        XcUserFileHandle file = 0;
        // The file number is pbData's own value, not bytes it points to.
        uint32_t xc = OpenUserFile(key, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pbData)), &file);
        if (xc == kXcOk) {
            xc = XC_DeleteUserFileEx(file, 0);
        }
        return xc == kXcOk ? TRUE : ProvFail(xc);
    }
    case kProvParamUserFileWrite: {
        UserFileRecord rec;
        memcpy(&rec, pbData, sizeof(rec));
        if (rec.buffer == nullptr) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        lock.Leave();
        ProvCallSilence silence(silent);
        XcUserFileHandle file = 0;
        uint32_t xc = OpenUserFile(key, rec.number, &file);
        if (xc == kXcOk) {
            // rec.length bytes from rec.buffer go to the file at rec.offset.
            xc = XC_WriteUserFileEx(file, rec.buffer, rec.length, rec.offset);
        }
        return xc == kXcOk ? TRUE : ProvFail(xc);
    }
    case kProvParamVerifyPin: {
        const char* text = reinterpret_cast<const char*>(pbData);
        const uint32_t n = static_cast<uint32_t>(strnlen(text, kMaxPinLen + 1));
        if (n > kMaxPinLen) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        lock.Leave();
        ProvCallSilence silence(silent);
        const uint32_t xc = XC_VerifyPin(key, pbData, n, kXcPinKindProvVerify);
        if (xc != kXcOk) {
            // The lock is taken again only to store the result in the record. Records live as long
            // as the process, so r stays valid.
            ProvLock again;
            r->lastPinResult = xc;
            return ProvFail(xc);
        }
        return TRUE;
    }
    case kProvParamChangePin: {
        PinChangeRecord rec;
        memcpy(&rec, pbData, sizeof(rec));
        PinCopy oldPin;
        PinCopy newPin;
        // Both PINs are bounded to kMaxPinLen and wiped when the copies go.
        if (!oldPin.Take(rec.oldPin, rec.oldLength) || !newPin.Take(rec.newPin, rec.newLength)) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        lock.Leave();
        ProvCallSilence silence(silent);
        const uint32_t xc =
            XC_ChangePin(key, oldPin.bytes(), oldPin.length(), newPin.bytes(), newPin.length(), kXcPinUser);
        return xc == kXcOk ? TRUE : ProvFail(xc);
    }
    default:
        return ProvFail(kProvNteBadType);
    }
}

}  // extern "C"

// The thread's setting is saved and restored by the destructor, so nested uses end with the outer
// value.
ProvCallSilence::ProvCallSilence(uint32_t silent) : saved_(XcThreadSilent()) {
    XcSetThreadSilent(silent);
}

ProvCallSilence::~ProvCallSilence() {
    XcSetThreadSilent(saved_);
}

// A copy of the handles, taken under the lock. The caller uses it after the lock is released.
uint32_t ProvContextForCall(HCRYPTPROV hProv, ProvCallContext* out) {
    ProvLock lock;
    CspProvContext* ctx = FindContext(hProv);
    if (ctx == nullptr || out == nullptr) {
        return kProvNteBadUid;
    }
    CspKeyRecord* r = ContextKey(ctx);
    if (r == nullptr) {
        return kProvNteBadUid;
    }
    out->key = r->key;
    out->container = ctx->container;
    out->position = ctx->position;
    out->silent = ctx->silent;
    return kProvOk;
}

bool ProvContextLive(HCRYPTPROV hProv) {
    ProvLock lock;
    return FindContext(hProv) != nullptr;
}

// The next ConnectKeyRecord of this position checks its certificates again.
void ProvForgetCustomerCheck(int32_t position) {
    if (position < 0 || position >= static_cast<int32_t>(kKeyCount)) {
        return;
    }
    ProvLock lock;
    Prov().records[position].customerMark = 0;
}
