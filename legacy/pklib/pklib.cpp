/*
 * Keeps the process-wide table of token slots and this library's connections to them, over the
 * token API port and cache port given at initialisation. PKLib_OpenSlot connects an entry through
 * PklibConnectSlot, which selects the token's application and, for the PKCS application, opens a
 * cache block and loads the token's directory header and entries into it. PIN, label,
 * initialisation and cipher calls check the context, hold the device lock for their span, and keep
 * the cached header and this process's copy of the user PIN in step with the token.
 * PklibEventDetect and PklibListSlot compare a fresh enumeration with the table, and
 * PKLib_WaitSlotEvent hands out the insertions and removals recorded. Where both locks are held,
 * eventLock is taken before tableLock.
 */
#include "legacy/pklib/pklib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/os_random.h"
#include "legacy/pklib/pklib_internal.h"
#include "legacy/pklib/pklib_trace.h"
#include "legacy/pklib/token_cache.h"

using ii_alg::Wipe;

namespace {

// This process's copy of a token's user PIN.
struct ProcessPin {
    // Only the first length bytes are meaningful; Clear wipes the whole array, so after Put the
    // bytes past the PIN hold nothing of an earlier, longer PIN.
    uint8_t bytes[kTokenMaxPinLength];
    uint32_t length;
    // False after Clear, and Equals never matches while it is false, so an empty copy never passes
    // as a zero-length PIN.
    bool set;
    void Clear() {
        Wipe(bytes, sizeof(bytes));
        length = 0;
        set = false;
    }
    // Precondition: n is at most kTokenMaxPinLength, as nothing here bounds the copy; each caller
    // in this file passes a length that ValidPin has accepted.
    void Put(const uint8_t* pin, uint32_t n) {
        Clear();
        memcpy(bytes, pin, n);
        length = n;
        set = true;
    }
    // Every byte is compared and the differences ORed together rather than stopping at the first
    // mismatch, so the loop runs the same length wherever the PINs differ. Example: stored "1234"
    // against "1284" gives diff 0x33 ^ 0x38 = 0x0B, so false.
    bool Equals(const uint8_t* pin, uint32_t n) const {
        if (!set || n != length) {
            return false;
        }
        uint8_t diff = 0;
        for (uint32_t i = 0; i < n; ++i) {
            diff |= static_cast<uint8_t>(bytes[i] ^ pin[i]);
        }
        return diff == 0;
    }
};

// The configured cache port, and for a token whose cache it cannot open a
// block of this process instead: the token stays usable, its directory and
// object values cached for this process alone. Such a block starts empty
// at each connection, as nothing tells this process of changes that other
// processes made since it last held the token; and every change reads the
// token's directory again first (under the device lock), so that neither
// this process nor the sharers of the token's block take a slot or a file
// id that the other side took meanwhile. Reads may still see a stale copy.
class CachePorts : public TokenCachePort {
public:
    // Set by PKLib_InitializeWith before any Open; every call here goes to it first.
    TokenCachePort* shared = nullptr;
    // The shared port is tried first and LocalTokenCachePort only when it yields nullptr. Each
    // local reference is remembered in local_ with its serial, so Close can hand it back to the
    // port that opened it.
    TokenCacheRef* Open(const char* serial) override {
        TokenCacheRef* ref = shared->Open(serial);
        if (ref != nullptr) {
            return ref;
        }
        ref = LocalTokenCachePort()->Open(serial);
        if (ref != nullptr) {
            std::lock_guard<std::mutex> g(lock_);
            // The name is cut at 31 characters, the most the table's NUL-terminated 32-byte
            // serials hold.
            std::string name(serial, strnlen(serial, 31));
            bool held = false;
            // held is true when another local reference of this process is already open for the
            // same serial; then the block is not cleared, so a second open of a token does not
            // wipe what the first holder is using.
            for (const auto& l : local_) {
                held = held || l.second == name;
            }
            // Recorded after the scan, so the new reference is not counted as a holder of its own
            // serial.
            local_[ref] = name;
            // Zeroing the first local block of a serial also zeroes its directory-loaded word,
            // which makes PklibConnectSlot read the directory from the token afresh.
            uint8_t* block = held ? nullptr : ref->Lock();
            if (block != nullptr) {
                memset(block, 0, kCacheSize);
                ref->Unlock();
            }
        }
        // Traced both when the fallback worked and when it failed; a nullptr result makes
        // PklibConnectSlot and PklibEventDetect report kPklibNoMemory.
        PklibTrace("token cache of SN=%s cannot be opened, %s", serial,
                   ref != nullptr ? "a block of this process instead" : "none");
        return ref;
    }
    // The bookkeeping is changed under lock_, but the port's own Close runs after the lock is
    // released.
    void Close(TokenCacheRef* ref) override {
        bool local = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            local = local_.erase(ref) != 0;
        }
        (local ? LocalTokenCachePort() : shared)->Close(ref);
    }
    // PIN cache entries live only with the shared port, so this goes there whether or not the
    // token's block is local.
    void RemovePinCacheEntry(const char* serial) override { shared->RemovePinCacheEntry(serial); }

private:
    std::mutex lock_;
    std::map<TokenCacheRef*, std::string> local_;
};

// The single instance g holds all library state. tableLock guards table and pins; eventLock keeps
// each enumeration together with the table updates that follow it. cachePort points at ports, so
// every open passes through the local fallback.
struct LibraryState {
    bool initialized = false;
    PklibSettings settings = {};
    TokenApiPort* api = nullptr;
    CachePorts ports;
    TokenCachePort* cachePort = &ports;
    // Callers hold pointers to these entries as their contexts, and EntryIndex maps such a pointer
    // back to its index, so entries are only ever overwritten in place, never moved.
    TokenDeviceContext table[kPklibDeviceCount] = {};
    // Parallel to table: pins[i] is this process's user PIN for table[i], cleared whenever that
    // entry's connection changes.
    ProcessPin pins[kPklibDeviceCount] = {};
    std::recursive_mutex tableLock;
    std::recursive_mutex eventLock;
    // One value for the whole library, overwritten by each connection that reads the COS version,
    // so PKLib_GetTokenInfo reports the token connected last.
    uint32_t cosVersion = 0;
    // Registered notification ids, 0 marking a free place; guarded by g_notifyLock rather than the
    // table locks.
    uint32_t notify[kPklibNotifyCount] = {};
    // Read and written without the table locks, hence atomic; initialisation resets both counters.
    std::atomic<uint32_t> pendingChanges{0};
    // Set to 1 by a PklibEventDetect pass that found no change, and back to 0 only by
    // initialisation.
    std::atomic<uint32_t> settled{0};
};

LibraryState g;
std::mutex g_notifyLock;

// Little-endian: bytes 01 02 03 04 give 0x04030201; PutLe32 writes the same order back.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Only a pointer to one of the table's entries gives an index; any other pointer gives -1, which
// callers turn into kPklibBadArgument.
int EntryIndex(const TokenDeviceContext* context) {
    if (context < g.table || context >= g.table + kPklibDeviceCount) {
        return -1;
    }
    return static_cast<int>(context - g.table);
}

// The device lock of the token API for the length of an operation.
class DeviceLock {
public:
    // The destructor unlocks only when Lock returned 0, so a failed lock is never released;
    // callers must test rv() before touching the device.
    explicit DeviceLock(TokenApiHandle h) : h_(h) { rv_ = g.api->Lock(h, 0xFFFFFFFFu); }
    ~DeviceLock() {
        if (rv_ == 0) {
            g.api->Unlock(h_);
        }
    }
    uint32_t rv() const { return rv_; }

private:
    TokenApiHandle h_;
    uint32_t rv_;
};

// A nullptr ref and a block that cannot be locked both leave block() nullptr, and each helper
// below then does nothing, returns 0 or reports false.
class CacheLock {
public:
    explicit CacheLock(TokenCacheRef* ref) : ref_(ref), block_(ref != nullptr ? ref->Lock() : nullptr) {}
    ~CacheLock() {
        if (block_ != nullptr) {
            ref_->Unlock();
        }
    }
    uint8_t* block() const { return block_; }

private:
    TokenCacheRef* ref_;
    uint8_t* block_;
};

// A block that cannot be locked reads as 0, the same as a word never set, so callers cannot tell
// the two apart.
uint32_t CacheWord(TokenCacheRef* ref, uint32_t offset) {
    CacheLock c(ref);
    uint32_t v = 0;
    if (c.block() != nullptr) {
        TokenCacheGetWord(c.block(), offset, &v);
    }
    return v;
}

void SetCacheWordOf(TokenCacheRef* ref, uint32_t offset, uint32_t value) {
    CacheLock c(ref);
    if (c.block() != nullptr) {
        TokenCacheSetWord(c.block(), offset, value);
    }
}

void ClearCacheOf(TokenCacheRef* ref) {
    CacheLock c(ref);
    if (c.block() != nullptr) {
        memset(c.block(), 0, kCacheSize);
    }
}

// false only when the block cannot be locked; the header copied may still be all zero if no
// directory was loaded.
bool CachedHeader(TokenCacheRef* ref, uint8_t header[64]) {
    CacheLock c(ref);
    if (c.block() == nullptr) {
        return false;
    }
    memcpy(header, c.block() + kCacheHeader, kCacheHeaderSize);
    return true;
}

void PutCachedHeaderOf(TokenCacheRef* ref, const uint8_t header[64]) {
    CacheLock c(ref);
    if (c.block() != nullptr) {
        memcpy(c.block() + kCacheHeader, header, kCacheHeaderSize);
    }
}

// Lengths 1 to kTokenMaxPinLength; a null pointer or an empty PIN is refused before any token
// call.
bool ValidPin(const uint8_t* pin, uint32_t length) {
    return pin != nullptr && length > 0 && length <= kTokenMaxPinLength;
}

// Only the blocked case is rewritten to kPklibPinLocked; a wrong PIN and every other code pass
// through unchanged.
uint32_t MapPinResult(uint32_t rv) {
    return TokenApiIsBlocked(rv) ? static_cast<uint32_t>(kPklibPinLocked) : rv;
}

// Other processes are told first, then the in-process hook when one is set.
void SendChangeBroadcast() {
    PklibSendBroadcast();
    if (g_broadcastHook != nullptr) {
        g_broadcastHook();
    }
}

// The serial text of parameter 0x1003: at most 31 printable characters
// and a NUL; false when there is none or another byte comes first. A serial
// that cannot name the shared cache (a blank, a backslash) still gives a
// usable token, with a cache of this process.
bool ReadSerial(TokenApiHandle h, char serial[32]) {
    // 40 bytes, more than the 31 characters kept, and the reported length is clamped to the
    // buffer, so the scan below never reads past it.
    uint8_t buffer[40] = {};
    uint32_t length = sizeof(buffer);
    if (g.api->GetParam(h, kTokenParamSerial, buffer, &length) != 0) {
        return false;
    }
    if (length > sizeof(buffer)) {
        length = sizeof(buffer);
    }
    char text[32] = {};
    uint32_t n = 0;
    // The scan ends at the first NUL, at 31 characters or at the end of the reply; a control or
    // non-ASCII byte before that fails the whole read. Example: a reply "AB12" then NUL gives
    // serial "AB12".
    while (n < length && n < 31 && buffer[n] != 0) {
        char ch = static_cast<char>(buffer[n]);
        if (ch < 0x20 || ch > 0x7E) {
            return false;
        }
        text[n++] = ch;
    }
    if (n == 0) {
        return false;
    }
    // serial is written only on success, all 32 bytes, so the tail past the text is NUL.
    memcpy(serial, text, sizeof(text));
    return true;
}

// Selects the older CSP application (version 2) or the PKCS application
// (version 3); 0 when neither answers.
uint8_t SelectApplicationVersion(TokenApiHandle h, uint32_t* rv) {
    // The CSP application is tried first and the PKCS application only when that fails; *rv then
    // carries the PKCS selection's result.
    if (g.api->SelectApplication(h, TOKEN_CSP_APPLICATION) == 0) {
        *rv = 0;
        return kAppVersionCsp;
    }
    *rv = g.api->SelectApplication(h, TOKEN_PKCS_APPLICATION);
    return *rv == 0 ? kAppVersionPkcs : 0;
}

void ReleaseCache(TokenDeviceContext* e) {
    if (e->cache != nullptr) {
        g.cachePort->Close(e->cache);
        e->cache = nullptr;
    }
}

// Disconnects an entry's device and drops what this process knew of it,
// keeping its id.
void DropConnection(int index, bool clearCache) {
    TokenDeviceContext* e = &g.table[index];
    // Callers pass true when the token has left the port or been exchanged, false on close and
    // finalisation, where the block stays for other holders. A CSP token's block is never cleared
    // here.
    if (clearCache && e->cache != nullptr && e->appVersion != kAppVersionCsp) {
        ClearCacheOf(e->cache);
    }
    ReleaseCache(e);
    if (e->handle != 0) {
        TokenApiHandle h = e->handle;
        // Disconnect is given a copy, so the entry's handle field is not touched before the memset
        // below.
        g.api->Disconnect(&h);
    }
    // Everything except deviceId is zeroed, so the entry keeps its slot id and PKLib_OpenSlot can
    // connect it again.
    uint16_t id = e->deviceId;
    memset(e, 0, sizeof(*e));
    e->deviceId = id;
    g.pins[index].Clear();
}

bool ListedIn(const uint16_t* ids, uint32_t count, uint16_t id) {
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] == id) {
            return true;
        }
    }
    return false;
}

}  // namespace

PklibBroadcastHook g_broadcastHook = nullptr;

// ---- Pure helpers ----

uint32_t DeviceIdToKind(uint16_t deviceId, uint32_t* kindBit) {
    // The high byte is the kind (1 to 10), the low byte the device number. Kinds 2 to 10 map to
    // bit kind-1 and kind 1 to bit 0x001. Example: 0x0305 gives kind 3, bit 0x004; 0x0107 gives
    // 0x001. Ids outside 0x0100 to 0x0AFF give kPklibNotFound.
    if (kindBit == nullptr) {
        return kPklibBadArgument;
    }
    if (deviceId < 0x0100 || deviceId > 0x0AFF) {
        return kPklibNotFound;
    }
    uint32_t kind = deviceId >> 8;
    *kindBit = (kind >= 2 && kind <= 10) ? 1u << (kind - 1) : 1u;
    return 0;
}

// The id's kind picks the name pattern and its low byte the number, so a kKindSerial id with low
// byte 3 gives "COM3"; the reader pattern also depends on pcscReaderType. These names are the ones
// EnumTokenDevices parses back into ids.
uint32_t FormatDeviceName(uint16_t deviceId, uint32_t pcscReaderType, char* name, size_t size) {
    uint32_t bit = 0;
    uint32_t rv = DeviceIdToKind(deviceId, &bit);
    if (rv != 0) {
        return rv;
    }
    if (name == nullptr || size == 0) {
        return kPklibBadArgument;
    }
    unsigned n = deviceId & 0xFF;
    int written = -1;
    switch (deviceId >> 8) {
    case kKindSerial: written = snprintf(name, size, "COM%u", n); break;
    case kKindEKey: written = snprintf(name, size, "DVEKEY%u", n); break;
    case kKindUKey: written = snprintf(name, size, "DVUKEY%u", n); break;
    case kKindEKeyReader: written = snprintf(name, size, "Dalvern Ketil eKey %u", n); break;
    case kKindReader:
        written = snprintf(name, size, "%s%u", pcscReaderType != 0 ? "Dalvern Ketil Reader " : "Dalvern Orv Reader ", n);
        break;
    case kKindHid: written = snprintf(name, size, TOKEN_HID_NAME_PREFIX "%u", n); break;
    case kKindZadur: written = snprintf(name, size, "Zadur EZU Varur %u", n); break;
    case kKindXbuKey:
        // The low byte names a drive letter counted from C, so only 0 to 23 are allowed; n = 2
        // gives "DVXBUKEY(E:)".
        if (n > 'Z' - 'C') {
            return kPklibBadArgument;
        }
        written = snprintf(name, size, "DVXBUKEY(%c:)", static_cast<char>('C' + n));
        break;
    case kKindDerido: written = snprintf(name, size, "DVDERIDO %u", n); break;
    default: return kPklibBadArgument;
    }
    // A truncated name counts as a failure: written >= size means snprintf could not fit it.
    return (written < 0 || static_cast<size_t>(written) >= size) ? static_cast<uint32_t>(kPklibBadArgument) : 0u;
}

// The eight nibbles are read from the top as decimal digits, so 0x0123 gives 123.
uint32_t BcdToDecimal(uint32_t bcd) {
    uint32_t value = 0;
    for (int shift = 28; shift >= 0; shift -= 4) {
        value = value * 10 + ((bcd >> shift) & 0xF);
    }
    return value;
}

// The 64-byte header stored in kPklibHeaderFile and mirrored in the cache: entry count at byte 9,
// label at 10 to 41, flags little-endian at 42 to 45 and the data-format version at 48, which
// PKLib_OpenSlot compares. Both PIN-to-change flags start set; PKLib_SetPIN clears each one once
// that PIN has been changed.
void BuildDirectoryHeader(const PklibSettings& s, const char label[32], uint8_t h[64]) {
    memset(h, 0, kPklibHeaderSize);
    h[0] = 64;
    h[1] = 3;
    h[3] = s.pinId;
    h[5] = 128;
    h[6] = s.soPinId;
    h[8] = 128;
    h[9] = static_cast<uint8_t>(PklibEntryCount(s));
    memcpy(h + 10, label, 32);
    uint32_t flags = kHeaderFlagsBase | kHeaderFlagUserPinToChange | kHeaderFlagSoPinToChange;
    if (s.dontNeedPin != 0) {
        flags |= kHeaderFlagNoPin;
    }
    PutLe32(h + 42, flags);
    h[46] = 16;
    h[47] = 4;
    h[48] = kPklibDataFormatVersion;
}

// The 32-byte label is either plain text or an InitTokenRecord followed by zero bytes. It is taken
// as text when any byte past the record is non-zero or the first byte is 0x20 or above; otherwise
// the record supplies the label and both try counts.
uint32_t ReadInitTokenLabel(const uint8_t label[32], PklibInitParams* params) {
    bool padded = true;
    for (uint32_t i = sizeof(InitTokenRecord); i < kInitTokenLabelSize; ++i) {
        padded = padded && label[i] == 0;
    }
    memset(params->label, 0, sizeof(params->label));
    // Zero tries mean none given; InitTokenCommon then takes the counts from the settings.
    params->soTries = params->userTries = 0;
    if (!padded || label[0] >= 0x20) {
        memcpy(params->label, label, sizeof(params->label));
        return 0;
    }
    InitTokenRecord r;
    memcpy(&r, label, sizeof(r));
    if (r.soTries > kInitTokenMaxTries || r.userTries > kInitTokenMaxTries || r.labelLength > sizeof(r.label)) {
        return kPklibBadArgument;
    }
    // A labelLength of 0 means the record's label ends at its first NUL within the field.
    size_t n = r.labelLength != 0 ? r.labelLength : strnlen(r.label, sizeof(r.label));
    memcpy(params->label, r.label, n);
    params->soTries = static_cast<uint8_t>(r.soTries);
    params->userTries = static_cast<uint8_t>(r.userTries);
    return 0;
}

// objectNumMax 0, or above kPklibMaxEntries, gives kPklibMaxEntries; this count sizes both the
// header's entry count and the directory file.
uint32_t PklibEntryCount(const PklibSettings& s) {
    return (s.objectNumMax == 0 || s.objectNumMax > kPklibMaxEntries) ? static_cast<uint32_t>(kPklibMaxEntries)
                                                                        : static_cast<uint32_t>(s.objectNumMax);
}

// All-zero and all-0xFF entries count as valid empty entries. Any other needs byte 0 at most 4,
// byte 1 from 1 to 4, and both little-endian file ids (bytes 6 to 7 and 8 to 9) each 0,
// kPklibTempFile or within 0x5000 to 0x50F5; 0x50F6 fails.
bool PklibEntryValid(const uint8_t e[18]) {
    bool allZero = true;
    bool allFf = true;
    for (int i = 0; i < 18; ++i) {
        allZero = allZero && e[i] == 0;
        allFf = allFf && e[i] == 0xFF;
    }
    if (allZero || allFf) {
        return true;
    }
    if (e[0] > 4 || e[1] < 1 || e[1] > 4) {
        return false;
    }
    uint16_t attr = static_cast<uint16_t>(e[6] | e[7] << 8);
    uint16_t key = static_cast<uint16_t>(e[8] | e[9] << 8);
    auto fileOk = [](uint16_t id) { return id == 0 || id == kPklibTempFile || (id >= 0x5000 && id <= 0x50F5); };
    return fileOk(attr) && fileOk(key);
}

// ---- Directory ----

uint32_t PklibLoadDirectory(TokenApiHandle h, TokenCacheRef* cache) {
    // Reads the header file, then count entries of the directory file, and only then copies both
    // into the cache block under one lock.
    uint8_t header[kPklibHeaderSize];
    uint32_t rv = g.api->SelectFile(h, kPklibHeaderFile);
    if (rv == 0) {
        rv = g.api->ReadBinary(h, header, 0, kPklibHeaderSize);
    }
    if (rv != 0) {
        return rv;
    }
    uint32_t count = header[9];
    // The count comes from the token; one above kPklibMaxEntries would read past the entries
    // buffer, so the load stops here.
    if (count > kPklibMaxEntries) {
        PklibTrace("PklibLoadDirectory bad entry count %u", count);
        return kPklibBadArgument;
    }
    // Entries past count, and invalid ones, are written to the cache as zero, so every cached
    // entry of an earlier directory in the block is overwritten.
    uint8_t entries[kPklibMaxEntries * kPklibEntrySize] = {};
    rv = g.api->SelectFile(h, kPklibDirectoryFile);
    // With a count of 0 the directory file is still selected, so a token lacking it still fails
    // the load.
    if (rv == 0 && count > 0) {
        rv = g.api->ReadBinary(h, entries, 0, count * kPklibEntrySize);
    }
    if (rv != 0) {
        return rv;
    }
    CacheLock c(cache);
    if (c.block() == nullptr) {
        return kPklibCacheLock;
    }
    memcpy(c.block() + kCacheHeader, header, kPklibHeaderSize);
    for (uint32_t i = 0; i < kPklibMaxEntries; ++i) {
        uint8_t* e = entries + i * kPklibEntrySize;
        if (i >= count || !PklibEntryValid(e)) {
            memset(e, 0, kPklibEntrySize);
        }
        TokenCachePutEntry(c.block(), i, e);
    }
    // kCacheDirLoaded is set last, after the header and every entry are in place; PklibConnectSlot
    // tests it to skip reading a directory another connection already loaded.
    TokenCacheSetWord(c.block(), kCachePkcsDir, 1);
    TokenCacheSetWord(c.block(), kCacheDirLoaded, 1);
    return 0;
}

// ---- Connection ----

uint32_t PklibConnectSlot(uint16_t deviceId, TokenDeviceContext* e) {
    // The connection's name is the one FormatDeviceName builds from the id, so it must match what
    // the token API enumerates.
    char name[64];
    uint32_t rv = FormatDeviceName(deviceId, static_cast<uint32_t>(g.settings.pcscReaderType), name, sizeof(name));
    if (rv != 0) {
        return rv;
    }
    uint32_t kindBit = 0;
    DeviceIdToKind(deviceId, &kindBit);
    // Example: kind bit 0x004 gives class 0x50000 and connect code 0x50002.
    uint32_t connectCode = PklibClassCode(kindBit) + 2;
    TokenApiHandle h = 0;
    // Up to 20 attempts 50 ms apart, about one second, before the last error is returned; the COS
    // read below retries the same way.
    for (int attempt = 0; attempt < 20; ++attempt) {
        rv = g.api->Connect(&h, name, connectCode);
        if (rv == 0) {
            break;
        }
        g.api->Pause(50);
    }
    if (rv != 0) {
        return rv;
    }
    // The device lock is held over the whole set-up, directory load included, and released on both
    // the failure and the success path.
    rv = g.api->Lock(h, 0xFFFFFFFFu);
    if (rv != 0) {
        g.api->Disconnect(&h);
        return rv;
    }
    // Results are gathered in fresh and copied to *e only on success, so a failure leaves the
    // caller's entry as it was.
    TokenDeviceContext fresh = {};
    uint8_t cos[16] = {};
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint32_t length = sizeof(cos);
        rv = g.api->GetCosVersion(h, cos, &length);
        if (rv == 0) {
            // Bytes 9 and 10 of the COS reply read as BCD: 0x01 0x23 gives 123.
            g.cosVersion = BcdToDecimal(static_cast<uint32_t>(cos[9]) << 8 | cos[10]);
            break;
        }
        g.api->Pause(50);
    }
    // A token whose serial cannot be read fails to connect, since the serial names its cache.
    if (rv == 0 && !ReadSerial(h, fresh.serial)) {
        rv = kPklibBadArgument;
    }
    if (rv == 0) {
        fresh.handle = h;
        fresh.appVersion = SelectApplicationVersion(h, &rv);
    }
    if (rv == 0 && fresh.appVersion == kAppVersionPkcs) {
        fresh.cache = g.cachePort->Open(fresh.serial);
        if (fresh.cache == nullptr) {
            rv = kPklibNoMemory;
        } else {
            CacheLock c(fresh.cache);
            uint32_t loaded = 0;
            if (c.block() == nullptr) {
                rv = kPklibCacheLock;
            } else if (TokenCacheGetWord(c.block(), kCacheDirLoaded, &loaded), loaded == 0) {
                rv = PklibLoadDirectory(h, fresh.cache);
            }
        }
    }
    // Unwinds in order: closes the cache reference, disconnects, then unlocks; Disconnect is given
    // &h, so the handle is first saved in old for the Unlock.
    if (rv != 0) {
        if (fresh.cache != nullptr) {
            g.cachePort->Close(fresh.cache);
        }
        TokenApiHandle old = h;
        g.api->Disconnect(&h);
        g.api->Unlock(old);
        return rv;
    }
    // A CSP token gets no cache reference; only the PKCS application opens one above.
    fresh.deviceId = deviceId;
    fresh.eventState = kEventNone;
    g.api->Unlock(h);
    *e = fresh;
    return 0;
}

// Bits 0x010, 0x020 and 0x080 share class 0x20000, which EnumTokenDevices lists once for all
// three; a bit not listed falls back to 0x30000.
uint32_t PklibClassCode(uint32_t kindBit) {
    switch (kindBit) {
    case 0x001: return 0x10000;
    case 0x002: return 0x30000;
    case 0x004: return 0x50000;
    case 0x010:
    case 0x020:
    case 0x080: return 0x20000;
    case 0x040: return kTokenClassHid;
    case 0x100: return 0x80000;
    case 0x200: return 0x90000;
    default: return 0x30000;
    }
}

// ---- Enumeration ----

namespace {

// Keeps the order in which ids are first added and drops duplicates; ids beyond 256 are dropped
// without notice.
struct IdList {
    uint16_t ids[256];
    uint32_t count = 0;
    void Add(uint32_t id) {
        if (count < 256 && !ListedIn(ids, count, static_cast<uint16_t>(id))) {
            ids[count++] = static_cast<uint16_t>(id);
        }
    }
};

// Names of a class into buffer (NUL-separated, an empty name last); false
// when the token API gives none.
bool ListClass(uint32_t classCode, char* buffer, uint32_t size) {
    // size-2 is given as the room, so the last two zeroed bytes are never written and the list
    // always ends with an empty name even when the API fills its room.
    memset(buffer, 0, size);
    uint32_t length = size - 2;
    return g.api->EnumDevices(buffer, &length, classCode) == 0;
}

// Every name of a list, with the device number taken at position pos
// (minus base), for names that start with prefix.
void NamesToIds(const char* list, uint32_t size, uint32_t kind, const char* prefix, size_t pos, char base,
                IdList* out) {
    // A single character at pos, less base, gives the number. Example: "DVEKEY3" with pos 6 and
    // base '0' gives 3; "DVXBUKEY(E:)" with pos 9 and base 'C' gives 2, the inverse of
    // FormatDeviceName.
    const char* p = list;
    while (p < list + size && *p != 0) {
        size_t len = strnlen(p, static_cast<size_t>(list + size - p));
        if (strncmp(p, prefix, strlen(prefix)) == 0 && len > pos) {
            int n = p[pos] - base;
            if (n >= 0 && n <= 0xFF) {
                out->Add(kind << 8 | static_cast<uint32_t>(n));
            }
        }
        p += len + 1;
    }
}

// The number is the decimal text after the prefix, so numbers past 9 work: the prefix followed by
// "12" gives 12. A name with no digits there, or a number above 255, is skipped.
void ReaderNamesToIds(const char* list, uint32_t size, uint32_t kind, const char* prefix, IdList* out) {
    const char* p = list;
    size_t plen = strlen(prefix);
    while (p < list + size && *p != 0) {
        size_t len = strnlen(p, static_cast<size_t>(list + size - p));
        if (len > plen && strncmp(p, prefix, plen) == 0) {
            char* end = nullptr;
            long n = strtol(p + plen, &end, 10);
            if (end != p + plen && n >= 0 && n <= 0xFF) {
                out->Add(kind << 8 | static_cast<uint32_t>(n));
            }
        }
        p += len + 1;
    }
}

}  // namespace

// Each bit of settings.deviceList enables one kind. Ids are merged in a fixed order of kinds, so
// they come out grouped by kind. With ids nullptr only the count is given; too little room gives
// kPklibTooSmall with *count set to the number needed.
uint32_t EnumTokenDevices(uint16_t* ids, uint32_t* count) {
    if (count == nullptr) {
        return kPklibBadArgument;
    }
    uint32_t bits = static_cast<uint32_t>(g.settings.deviceList);
    IdList serial, ekey, ukey, xbu, readers, hid, derido;
    char list[502];
    // Class 0x10000 answers with one character per port; each '1' at position i adds id
    // kKindSerial << 8 | i.
    if (bits & 0x001) {
        char flags[10] = {};
        uint32_t length = 8;
        if (g.api->EnumDevices(flags, &length, 0x10000) == 0) {
            for (uint32_t i = 0; i < 8; ++i) {
                if (flags[i] == '1') {
                    serial.Add(kKindSerial << 8 | i);
                }
            }
        }
    }
    if ((bits & 0x002) && ListClass(0x30000, list, 102)) {
        NamesToIds(list, 102, kKindEKey, "DVEKEY", 6, '0', &ekey);
    }
    if ((bits & 0x004) && ListClass(0x50000, list, 102)) {
        NamesToIds(list, 102, kKindUKey, "DVUKEY", 6, '0', &ukey);
    }
    if ((bits & 0x100) && ListClass(0x80000, list, 102)) {
        NamesToIds(list, 102, kKindXbuKey, "DVXBUKEY(", 9, 'C', &xbu);
    }
    // 0x0B0 is the union of the three reader bits, so one 502-byte listing of class 0x20000 serves
    // all three prefixes, each with its own kind.
    if ((bits & 0x0B0) && ListClass(0x20000, list, 502)) {
        if (bits & 0x010) {
            ReaderNamesToIds(list, 502, kKindEKeyReader, "Dalvern Ketil eKey ", &readers);
        }
        if (bits & 0x020) {
            ReaderNamesToIds(list, 502, kKindReader,
                             g.settings.pcscReaderType != 0 ? "Dalvern Ketil Reader " : "Dalvern Orv Reader ",
                             &readers);
        }
        if (bits & 0x080) {
            ReaderNamesToIds(list, 502, kKindZadur, "Zadur EZU Varur ", &readers);
        }
    }
    if ((bits & 0x040) && ListClass(kTokenClassHid, list, 102)) {
        NamesToIds(list, 102, kKindHid, TOKEN_HID_NAME_PREFIX, 5, '0', &hid);
    }
    if ((bits & 0x200) && ListClass(0x90000, list, 102)) {
        NamesToIds(list, 102, kKindDerido, "DVDERIDO ", 9, '0', &derido);
    }
    IdList all;
    for (const IdList* l : {&serial, &ekey, &ukey, &xbu, &readers, &hid, &derido}) {
        for (uint32_t i = 0; i < l->count; ++i) {
            all.Add(l->ids[i]);
        }
    }
    uint32_t room = *count;
    *count = all.count;
    if (ids == nullptr) {
        return 0;
    }
    if (room < all.count) {
        return kPklibTooSmall;
    }
    memcpy(ids, all.ids, all.count * sizeof(uint16_t));
    return 0;
}

// ---- Life cycle ----

uint32_t PKLib_InitializeWith(const PklibSettings* settings, TokenApiPort* api, TokenCachePort* cache) {
    // Both locks are taken so initialisation cannot overlap finalisation, enumeration or slot
    // opening; a second call while initialised gives kPklibAlreadyInitialized.
    if (settings == nullptr || api == nullptr) {
        return kPklibBadArgument;
    }
    std::lock_guard<std::recursive_mutex> ev(g.eventLock);
    std::lock_guard<std::recursive_mutex> tb(g.tableLock);
    if (g.initialized) {
        return kPklibAlreadyInitialized;
    }
    g.settings = *settings;
    g.api = api;
    // A null cache port selects DefaultTokenCachePort; the fallback to a block of this process
    // stays in place either way.
    g.ports.shared = cache != nullptr ? cache : DefaultTokenCachePort();
    PklibTraceConfigure(g.settings.logLevel, g.settings.logFile);
    memset(g.table, 0, sizeof(g.table));
    for (ProcessPin& p : g.pins) {
        p.Clear();
    }
    uint16_t ids[kPklibDeviceCount];
    uint32_t count = kPklibDeviceCount;
    // An enumeration failure is not fatal: the table starts empty and later enumerations fill it.
    if (EnumTokenDevices(ids, &count) != 0) {
        count = 0;
    }
    // Ids take entries from 0 on; none is connected until PKLib_OpenSlot.
    for (uint32_t i = 0; i < count && i < kPklibDeviceCount; ++i) {
        g.table[i].deviceId = ids[i];
    }
    g.pendingChanges = 0;
    g.settled = 0;
    // Set last, once the table and PIN copies are ready.
    g.initialized = true;
    return 0;
}

uint32_t PKLib_Finalize() {
#if defined(_WIN32)
    // Before the locks: the monitor's last pass may need them.
    StopEventMonitorThread();
#endif
    std::lock_guard<std::recursive_mutex> ev(g.eventLock);
    std::lock_guard<std::recursive_mutex> tb(g.tableLock);
    if (!g.initialized) {
        return kPklibNotInitialized;
    }
    for (int i = 0; i < static_cast<int>(kPklibDeviceCount); ++i) {
        TokenDeviceContext* e = &g.table[i];
        if (e->deviceId != 0 && e->handle != 0) {
            TokenApiHandle h = e->handle;
            // Each connected handle is locked before its entry is dropped, then Unlock is repeated
            // until it fails, at most 64 times; PKLib_CloseSlot does the same.
            g.api->Lock(h, 0xFFFFFFFFu);
            DropConnection(i, false);
            for (int n = 0; n < 64 && g.api->Unlock(h) == 0; ++n) {
            }
        }
    }
    // Zeroed after the loop, ids included, unlike DropConnection which keeps them.
    memset(g.table, 0, sizeof(g.table));
    for (ProcessPin& p : g.pins) {
        p.Clear();
    }
    g.initialized = false;
    return 0;
}

bool PklibInitialized() {
    return g.initialized;
}

uint32_t PklibPendingChanges() {
    return g.pendingChanges.load();
}
// Counted here and read or reset by callers; nothing in this file acts on the count.
void PklibNoteDeviceChange() {
    g.pendingChanges.fetch_add(1);
}
void PklibClearPendingChanges() {
    g.pendingChanges.store(0);
}
uint32_t PklibDevicesSettled() {
    return g.settled.load();
}

// ---- Slots ----

uint32_t PklibListSlot(uint16_t* ids, uint32_t* count) {
    // Unlike PklibEventDetect, no events are recorded: every eventState goes back to kEventNone,
    // entries whose id is no longer enumerated are disconnected with their cache cleared (keeping
    // the id), and new ids take free entries. The list returned is the enumeration itself.
    if (count == nullptr) {
        return kPklibBadArgument;
    }
    if (!g.initialized) {
        return kPklibNotInitialized;
    }
    std::lock_guard<std::recursive_mutex> ev(g.eventLock);
    uint16_t found[kPklibDeviceCount];
    uint32_t n = kPklibDeviceCount;
    uint32_t rv = EnumTokenDevices(found, &n);
    if (rv != 0) {
        return rv;
    }
    {
        std::lock_guard<std::recursive_mutex> tb(g.tableLock);
        for (int i = 0; i < static_cast<int>(kPklibDeviceCount); ++i) {
            TokenDeviceContext* e = &g.table[i];
            e->eventState = kEventNone;
            if (e->deviceId != 0 && !ListedIn(found, n, e->deviceId)) {
                PklibTrace("PklibListSlot remove slotid = %x,SN=%s", e->deviceId, e->serial);
                DropConnection(i, true);
            }
        }
        for (uint32_t k = 0; k < n; ++k) {
            bool held = false;
            for (const TokenDeviceContext& e : g.table) {
                held = held || e.deviceId == found[k];
            }
            // A found id that finds no free entry stays out of the table but is still returned
            // below.
            for (int i = 0; !held && i < static_cast<int>(kPklibDeviceCount); ++i) {
                if (g.table[i].deviceId == 0) {
                    g.table[i].deviceId = found[k];
                    held = true;
                }
            }
        }
    }
    // The same count protocol as EnumTokenDevices: nullptr ids asks for the count, too little room
    // gives kPklibTooSmall.
    uint32_t room = *count;
    *count = n;
    if (ids == nullptr) {
        return 0;
    }
    if (room < n) {
        return kPklibTooSmall;
    }
    memcpy(ids, found, n * sizeof(uint16_t));
    return 0;
}

uint32_t PKLib_OpenSlot(TokenDeviceContext** context, uint16_t deviceId) {
    if (context == nullptr) {
        return kPklibBadArgument;
    }
    if (!g.initialized) {
        return kPklibNotInitialized;
    }
    // Device numbers above 32 are refused before any lookup.
    if ((deviceId & 0xFF) > 32) {
        return kPklibBadArgument;
    }
    std::lock_guard<std::recursive_mutex> ev(g.eventLock);
    int index = -1;
    {
        std::lock_guard<std::recursive_mutex> tb(g.tableLock);
        for (int i = 0; i < static_cast<int>(kPklibDeviceCount) && index < 0; ++i) {
            if (g.table[i].deviceId == deviceId) {
                index = i;
            }
        }
        // An entry already connected is handed out again without a new connection, with
        // kPklibBadFormatVersion repeated for a foreign directory.
        if (index >= 0 && g.table[index].handle != 0) {
            *context = &g.table[index];
            return g.table[index].foreignFormat != 0 ? static_cast<uint32_t>(kPklibBadFormatVersion) : 0u;
        }
        // A removed entry stays refused until PKLib_WaitSlotEvent hands out the removal or
        // PklibEventDetect sees the id again.
        if (index >= 0 && g.table[index].eventState == kEventRemoved) {
            return kPklibNotFound;
        }
        // An id not in the table takes the first entry with neither id nor handle; the id is
        // written there only after the connection succeeds.
        for (int i = 0; i < static_cast<int>(kPklibDeviceCount) && index < 0; ++i) {
            if (g.table[i].deviceId == 0 && g.table[i].handle == 0) {
                index = i;
            }
        }
        if (index < 0) {
            return kPklibTableFull;
        }
    }
    // The connection, with its retries of up to about two seconds, runs with only eventLock held,
    // so table readers are not kept waiting.
    TokenDeviceContext fresh = {};
    uint32_t rv = PklibConnectSlot(deviceId, &fresh);
    if (rv != 0) {
        return rv;
    }
    // A directory of another data-format version keeps the token
    // connected: it is listed and described, and initialising it again
    // writes our format; its PINs and objects are refused.
    if (fresh.appVersion == kAppVersionPkcs && CacheWord(fresh.cache, kCachePkcsDir) != 0) {
        uint8_t header[kPklibHeaderSize];
        if (!CachedHeader(fresh.cache, header) || (header[48] | header[49] << 8) != kPklibDataFormatVersion) {
            fresh.foreignFormat = 1;
        }
    }
    // The entry is written under tableLock again, and this process's PIN copy is reset for the new
    // connection.
    std::lock_guard<std::recursive_mutex> tb(g.tableLock);
    g.table[index] = fresh;
    g.pins[index].Clear();
    *context = &g.table[index];
    return fresh.foreignFormat != 0 ? static_cast<uint32_t>(kPklibBadFormatVersion) : 0u;
}

// Unlike DropConnection alone, the entry is then zeroed fully, id included, and *context set to
// nullptr; the id reappears only when enumerated again.
uint32_t PKLib_CloseSlot(TokenDeviceContext** context) {
    if (context == nullptr || *context == nullptr) {
        return kPklibBadArgument;
    }
    std::lock_guard<std::recursive_mutex> tb(g.tableLock);
    int index = EntryIndex(*context);
    if (index < 0) {
        return kPklibBadArgument;
    }
    TokenApiHandle h = g.table[index].handle;
    if (h != 0) {
        g.api->Lock(h, 0xFFFFFFFFu);
    }
    DropConnection(index, false);
    if (h != 0) {
        for (int n = 0; n < 64 && g.api->Unlock(h) == 0; ++n) {
        }
    }
    memset(&g.table[index], 0, sizeof(TokenDeviceContext));
    *context = nullptr;
    return 0;
}

// Mode 0 polls every 30 ms until an event comes or the library is finalised; mode 1 returns
// kPklibNoEvent at once when none is pending.
uint32_t PKLib_WaitSlotEvent(uint32_t mode, uint16_t* deviceId, uint32_t* present) {
    if (deviceId == nullptr || present == nullptr || mode > 1) {
        return kPklibBadArgument;
    }
    if (!g.initialized) {
        return kPklibNotInitialized;
    }
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> tb(g.tableLock);
            // Events are taken in table order, one per call; each is reset to kEventNone as it is
            // handed out.
            for (int i = 0; i < static_cast<int>(kPklibDeviceCount); ++i) {
                TokenDeviceContext* e = &g.table[i];
                if (e->eventState == kEventInserted) {
                    *deviceId = e->deviceId;
                    *present = 1;
                    e->eventState = kEventNone;
                    return 0;
                }
                // A removal also clears the entry's id, freeing the entry for another device and
                // ending the refusal in PKLib_OpenSlot.
                if (e->eventState == kEventRemoved) {
                    *deviceId = e->deviceId;
                    *present = 0;
                    e->eventState = kEventNone;
                    e->deviceId = 0;
                    e->handle = 0;
                    return 0;
                }
            }
        }
        if (mode == 1 || !g.initialized) {
            return kPklibNoEvent;
        }
        g.api->Pause(30);
    }
}

namespace {

// Tests g.api rather than g.initialized. A known id without a handle gives kPklibBadHandle, an
// unknown id kPklibNotFound.
uint32_t FindConnected(uint16_t deviceId, TokenApiHandle* h) {
    if (deviceId == 0) {
        return kPklibBadArgument;
    }
    if (g.api == nullptr) {
        return kPklibNotInitialized;
    }
    std::lock_guard<std::recursive_mutex> tb(g.tableLock);
    for (const TokenDeviceContext& e : g.table) {
        if (e.deviceId == deviceId) {
            if (e.handle == 0) {
                return kPklibBadHandle;
            }
            *h = e.handle;
            return 0;
        }
    }
    return kPklibNotFound;
}

}  // namespace

// The same g.api->Lock that DeviceLock uses, taken on the caller's behalf with the caller's
// timeout; the caller pairs it with PKLib_UnlockSlot.
uint32_t PKLib_LockSlot(uint16_t deviceId, uint32_t timeoutMs) {
    TokenApiHandle h = 0;
    uint32_t rv = FindConnected(deviceId, &h);
    return rv != 0 ? rv : g.api->Lock(h, timeoutMs);
}

uint32_t PKLib_UnlockSlot(uint16_t deviceId) {
    TokenApiHandle h = 0;
    uint32_t rv = FindConnected(deviceId, &h);
    return rv != 0 ? rv : g.api->Unlock(h);
}

// ---- Information ----

namespace {

// The frame of an operation on a connected token.
uint32_t CheckContext(TokenDeviceContext* context, int* index) {
    // Both an unknown pointer and an entry without a handle give kPklibBadArgument.
    if (!g.initialized) {
        return kPklibNotInitialized;
    }
    *index = EntryIndex(context);
    if (*index < 0 || context->handle == 0) {
        return kPklibBadArgument;
    }
    return 0;
}

// The same for the calls on the PKCS application's PINs and header,
// which a token of another data-format version refuses.
uint32_t CheckPkcsContext(TokenDeviceContext* context, int* index) {
    uint32_t rv = CheckContext(context, index);
    if (rv == 0 && context->foreignFormat != 0) {
        rv = kPklibBadFormatVersion;
    }
    return rv;
}

// The result is space-padded and not NUL-terminated; longer text is cut. Example: size 8 and
// "DVQK" give "DVQK" and four spaces.
void Pad(char* dst, size_t size, const char* text) {
    memset(dst, ' ', size);
    size_t n = strnlen(text, size);
    memcpy(dst, text, n);
}

}  // namespace

// Fixed values apart from the description, which carries the id in four hex digits, such as "DV
// Slot 0305".
uint32_t PKLib_GetSlotInfo(TokenDeviceContext* context, PklibSlotInfo* info) {
    int index = 0;
    if (info == nullptr) {
        return kPklibBadArgument;
    }
    uint32_t rv = CheckContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    char text[65];
    snprintf(text, sizeof(text), "DV Slot %04X", context->deviceId);
    Pad(info->description, sizeof(info->description), text);
    Pad(info->manufacturer, sizeof(info->manufacturer), "DVQK");
    info->flags = 7;
    info->hardwareMajor = info->firmwareMajor = 0;
    info->hardwareMinor = info->firmwareMinor = 1;
    return 0;
}

uint32_t PKLib_GetTokenInfo(TokenDeviceContext* context, PklibTokenInfo* info) {
    int index = 0;
    if (info == nullptr) {
        return kPklibBadArgument;
    }
    uint32_t rv = CheckContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    // Label and flags come from the cached header only when the PKCS directory is loaded;
    // otherwise the label is 32 spaces and the flags 0.
    memset(info, 0, sizeof(*info));
    memset(info->label, ' ', sizeof(info->label));
    uint8_t header[kPklibHeaderSize];
    if (context->cache != nullptr && CacheWord(context->cache, kCachePkcsDir) != 0 &&
        CachedHeader(context->cache, header)) {
        info->flags = Le32(header + 42);
        memcpy(info->label, header + 10, 32);
    }
    Pad(info->manufacturer, sizeof(info->manufacturer), "DVQK");
    uint8_t serial[17] = {};
    uint32_t length = sizeof(serial);
    // At most 16 serial bytes are taken, and byte 16 is forced to NUL before padding.
    rv = g.api->GetParam(context->handle, kTokenParamSerial, serial, &length);
    if (rv != 0) {
        return rv;
    }
    serial[16] = 0;
    Pad(info->serial, sizeof(info->serial), reinterpret_cast<char*>(serial));
    info->maxPinLength = 16;
    info->minPinLength = 4;
    uint8_t word[4] = {};
    length = sizeof(word);
    if (g.api->GetParam(context->handle, kTokenParamDeviceWord, word, &length) == 0) {
        // The high 16 bits of the little-endian device word serve as both hardware and firmware
        // version; when the read fails both stay 0.
        uint16_t version = static_cast<uint16_t>(Le32(word) >> 16);
        info->hardwareVersion = version;
        info->firmwareVersion = version;
    }
    info->cosVersion = g.cosVersion;
    // Free space is kept in the cache block; 0 there means unknown and causes a read of the
    // big-endian parameter, whose value is stored for later calls. A token reporting 0 is asked
    // every time.
    uint32_t free = context->cache != nullptr ? CacheWord(context->cache, kCacheFreeSpace) : 0;
    if (free == 0) {
        uint8_t be[4] = {};
        length = sizeof(be);
        if (g.api->GetParam(context->handle, kTokenParamFreeSpace, be, &length) == 0) {
            free = static_cast<uint32_t>(be[0]) << 24 | static_cast<uint32_t>(be[1]) << 16 |
                   static_cast<uint32_t>(be[2]) << 8 | be[3];
            if (context->cache != nullptr) {
                SetCacheWordOf(context->cache, kCacheFreeSpace, free);
            }
        }
    }
    info->freeSpace = free;
    // A foreign-format token still gets its information, together with kPklibBadFormatVersion.
    return context->foreignFormat != 0 ? static_cast<uint32_t>(kPklibBadFormatVersion) : 0u;
}

// ---- PINs ----

uint32_t PKLib_Login(TokenDeviceContext* context, const uint8_t* pin, uint32_t length, uint32_t who) {
    int index = 0;
    uint32_t rv = CheckPkcsContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    if (who > 1) {
        return kPklibBadArgument;
    }
    // With dontNeedPin set, an empty user PIN means the configured default user PIN.
    if (who == 0 && (pin == nullptr || length == 0) && g.settings.dontNeedPin != 0) {
        pin = reinterpret_cast<const uint8_t*>(g.settings.defaultUserPin);
        length = static_cast<uint32_t>(strnlen(g.settings.defaultUserPin, sizeof(g.settings.defaultUserPin)));
    }
    if (!ValidPin(pin, length)) {
        return kPklibPinLenRange;
    }
    ProcessPin& cached = g.pins[index];
    bool hadPin = false;
    // Once this process holds the user PIN, a login with a different one fails at once without
    // reaching the token and drops the copy; the same one goes to the token again.
    if (who == 0) {
        hadPin = cached.set;
        if (hadPin && !cached.Equals(pin, length)) {
            cached.Clear();
            return kPklibPinMismatch;
        }
        // Cleared before verifying, so a failed verification leaves no copy behind.
        cached.Clear();
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    rv = g.api->SelectApplication(context->handle, TOKEN_PKCS_APPLICATION);
    if (rv == 0) {
        rv = g.api->VerifyPin(context->handle, pin, static_cast<uint8_t>(length),
                              who == 1 ? kTokenPinSo : kTokenPinUser);
    }
    if (rv != 0) {
        return MapPinResult(rv);
    }
    if (who == 0) {
        cached.Put(pin, length);
        // kCacheLoginSeen in the block is set by the first user login of any of its holders;
        // RepairTokenDirectory runs only when this process held no PIN and the block had seen no
        // login.
        uint8_t seen = 0;
        if (context->cache != nullptr) {
            CacheLock c(context->cache);
            if (c.block() != nullptr) {
                seen = c.block()[kCacheLoginSeen];
                c.block()[kCacheLoginSeen] = 1;
            }
        }
        if (!hadPin && seen == 0 && context->appVersion == kAppVersionPkcs) {
            RepairTokenDirectory(context);
        }
    }
    return 0;
}

uint32_t PKLib_Logout(TokenDeviceContext* context) {
    int index = 0;
    uint32_t rv = CheckContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    // The copy is dropped before the lock is taken, so it is gone even when the lock fails.
    g.pins[index].Clear();
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    g.api->CloseApplication(context->handle);
    return g.api->SelectApplication(context->handle, TOKEN_PKCS_APPLICATION);
}

// UnblockPin with the SO PIN sets a new user PIN; on success that PIN becomes this process's copy.
uint32_t PKLib_InitPIN(TokenDeviceContext* context, const uint8_t* soPin, uint32_t soLength, const uint8_t* userPin,
                       uint32_t userLength) {
    int index = 0;
    uint32_t rv = CheckPkcsContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    if (!ValidPin(soPin, soLength) || !ValidPin(userPin, userLength)) {
        return kPklibPinLenRange;
    }
    g.pins[index].Clear();
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    rv = g.api->SelectApplication(context->handle, TOKEN_PKCS_APPLICATION);
    if (rv == 0) {
        rv = g.api->UnblockPin(context->handle, soPin, soLength, userPin, userLength);
    }
    if (rv != 0) {
        return MapPinResult(rv);
    }
    g.pins[index].Put(userPin, userLength);
    // The provider's processes must not log in with the PIN that was
    // replaced.
    g.cachePort->RemovePinCacheEntry(context->serial);
    return 0;
}

// who 1 is the SO PIN and 0 the user PIN; only a user change touches the process copy and the
// shared PIN cache.
uint32_t PKLib_SetPIN(TokenDeviceContext* context, uint32_t who, const uint8_t* oldPin, uint32_t oldLength,
                      const uint8_t* newPin, uint32_t newLength) {
    int index = 0;
    uint32_t rv = CheckPkcsContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    if (who > 1) {
        return kPklibBadPinType;
    }
    if (!ValidPin(oldPin, oldLength) || !ValidPin(newPin, newLength)) {
        return kPklibPinLenRange;
    }
    if (who == 0) {
        g.pins[index].Clear();
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    TokenApiHandle h = context->handle;
    rv = g.api->SelectApplication(h, TOKEN_PKCS_APPLICATION);
    if (rv == 0) {
        rv = g.api->ChangePin(h, oldPin, oldLength, newPin, newLength, who == 1 ? kTokenPinSo : kTokenPinUser);
    }
    if (rv != 0) {
        return MapPinResult(rv);
    }
    if (who == 0) {
        g.pins[index].Put(newPin, newLength);
        g.cachePort->RemovePinCacheEntry(context->serial);
    }
    // After the change, the matching PIN-to-change flag in header bytes 42 to 45 is cleared on the
    // token and then in the cached header. A failure here does not fail the call, as the PIN has
    // already changed.
    uint8_t flags[4] = {};
    if (g.api->SelectFile(h, kPklibHeaderFile) == 0 && g.api->ReadBinary(h, flags, 42, 4) == 0) {
        uint32_t bit = who == 1 ? kHeaderFlagSoPinToChange : kHeaderFlagUserPinToChange;
        uint32_t value = Le32(flags);
        if (value & bit) {
            PutLe32(flags, value & ~bit);
            if (g.api->WriteBinary(h, 42, flags, 4) == 0 && context->cache != nullptr) {
                uint8_t header[kPklibHeaderSize];
                if (CachedHeader(context->cache, header)) {
                    memcpy(header + 42, flags, 4);
                    PutCachedHeaderOf(context->cache, header);
                }
            }
        }
    }
    return 0;
}

// ---- Token initialisation ----

namespace {

// The SO PIN against the token's PKCS application (when there is one):
// 0 to go on, 160 wrong, 164 blocked, or the token API's code.
uint32_t CheckSoPin(TokenApiHandle h, const uint8_t* soPin, uint32_t soLength) {
    // A token without the PKCS application (kTokenApiAbsent) passes, so a blank token can be
    // initialised or blanked without an SO PIN check.
    uint32_t rv = g.api->SelectApplication(h, TOKEN_PKCS_APPLICATION);
    if (rv == kTokenApiAbsent) {
        return 0;
    }
    if (rv == 0) {
        rv = g.api->VerifyPin(h, soPin, static_cast<uint8_t>(soLength), kTokenPinSo);
    }
    if (TokenApiIsWrongPin(rv)) {
        return kPklibPinIncorrect;
    }
    if (TokenApiIsBlocked(rv)) {
        return kPklibPinLocked;
    }
    return rv;
}

// Create, select, write the whole size and finish, in that order; the first failure stops the
// chain and is returned.
uint32_t CreateAndWrite(TokenApiHandle h, uint32_t id, const uint8_t* data, uint32_t size, uint8_t r, uint8_t u,
                        uint8_t d) {
    uint32_t rv = g.api->CreatePlainFile(h, id, size, r, u, d);
    if (rv == 0) {
        rv = g.api->SelectFile(h, id);
    }
    if (rv == 0) {
        rv = g.api->WriteBinary(h, 0, data, size);
    }
    if (rv == 0) {
        rv = g.api->FinishFile(h, id);
    }
    return rv;
}

// Shared by PKLib_InitToken (format false) and PKLib_InitTokenEx (format true). After the SO PIN
// check: close the application, optionally format, clear the cache, create the PKCS application
// with both PINs, log both in, write a new header and an empty directory, then reload the cache
// from them. CheckContext is used, not CheckPkcsContext, so a foreign-format token can be
// initialised.
uint32_t InitTokenCommon(TokenDeviceContext* context, const PklibInitParams* params, bool format) {
    int index = 0;
    uint32_t rv = CheckContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    if (params == nullptr) {
        return kPklibBadArgument;
    }
    if (!ValidPin(params->soPin, params->soPinLength)) {
        return kPklibPinLenRange;
    }
    const uint8_t* userPin = params->userPin;
    uint32_t userLength = params->userPinLength;
    if (userPin == nullptr || userLength == 0) {
        userPin = reinterpret_cast<const uint8_t*>(g.settings.defaultUserPin);
        userLength = static_cast<uint32_t>(strnlen(g.settings.defaultUserPin, sizeof(g.settings.defaultUserPin)));
    }
    if (!ValidPin(userPin, userLength)) {
        return kPklibPinLenRange;
    }
    // Zero tries in params take the counts from the settings.
    uint8_t soTries = params->soTries != 0 ? params->soTries : g.settings.soPinErrCount;
    uint8_t userTries = params->userTries != 0 ? params->userTries : g.settings.pinErrCount;
    char label[32];
    // The label is padded with spaces to 32 bytes; labelLength keeps the unpadded length for the
    // format block.
    size_t labelLength = strnlen(params->label, sizeof(params->label));
    memset(label, ' ', sizeof(label));
    memcpy(label, params->label, labelLength);

    TokenApiHandle h = context->handle;
    DeviceLock lock(h);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    rv = CheckSoPin(h, params->soPin, params->soPinLength);
    if (rv != 0) {
        return rv;
    }
    // The PIN copy is dropped once the SO PIN has passed and before anything is written, since
    // both PINs are about to be replaced.
    g.api->CloseApplication(h);
    g.pins[index].Clear();
    if (format) {
        uint8_t block1[kTokenFormatBlockSize] = {};
        uint8_t block2[kTokenFormatBlockSize] = {};
        TokenFormatBlock1 b = {};
        b.magic = kTokenFormatMagic;
        b.labelLength = static_cast<uint8_t>(labelLength);
        memcpy(b.label, label, sizeof(b.label));
        b.soTries = soTries;
        b.userTries = userTries;
        memcpy(block1, &b, sizeof(b));
        rv = g.api->Format(h, block1, block2);
        if (rv != 0) {
            return rv;
        }
    }
    // Cleared before the new application is created, which also resets kCacheDirLoaded, so no
    // holder keeps trusting the old directory.
    if (context->cache != nullptr) {
        ClearCacheOf(context->cache);
    }
    uint8_t block[kTokenAppBlockSize] = {};
    block[kAppBlockSoTries] = soTries;
    block[kAppBlockUserTries] = userTries;
    rv = g.api->CreateApplication(h, TOKEN_PKCS_APPLICATION, userPin, userLength, params->soPin,
                                  params->soPinLength, block);
    if (rv == 0) {
        rv = g.api->SelectApplication(h, TOKEN_PKCS_APPLICATION);
    }
    if (rv != 0) {
        return rv;
    }
    g.api->VerifyPin(h, params->soPin, params->soPinLength, kTokenPinSo);
    g.api->VerifyPin(h, userPin, static_cast<uint8_t>(userLength), kTokenPinUser);
    uint8_t header[kPklibHeaderSize];
    BuildDirectoryHeader(g.settings, label, header);
    rv = CreateAndWrite(h, kPklibHeaderFile, header, kPklibHeaderSize, kTokenAccessAlways, kTokenAccessEither,
                        kTokenAccessUser);
    if (rv == 0) {
        // The directory file holds PklibEntryCount entries, all zero, which PklibEntryValid treats
        // as empty.
        uint8_t directory[kPklibMaxEntries * kPklibEntrySize] = {};
        rv = CreateAndWrite(h, kPklibDirectoryFile, directory, PklibEntryCount(g.settings) * kPklibEntrySize,
                            kTokenAccessAlways, kTokenAccessAlways, kTokenAccessUser);
    }
    if (rv != 0) {
        return rv;
    }
    context->appVersion = kAppVersionPkcs;
    // A token that had no PKCS application had no cache reference; one is opened now.
    if (context->cache == nullptr) {
        context->cache = g.cachePort->Open(context->serial);
    }
    if (context->cache != nullptr) {
        rv = PklibLoadDirectory(h, context->cache);
    }
    if (rv == 0) {
        context->foreignFormat = 0;
    }
    // Only PKLib_InitToken broadcasts the change; the formatting variant does not.
    if (rv == 0 && !format) {
        SendChangeBroadcast();
    }
    return rv;
}

}  // namespace

uint32_t PKLib_InitToken(TokenDeviceContext* context, const PklibInitParams* params) {
    return InitTokenCommon(context, params, false);
}

uint32_t PKLib_InitTokenEx(TokenDeviceContext* context, const PklibInitParams* params) {
    return InitTokenCommon(context, params, true);
}

// Only field 1 is accepted. label need not end in NUL: length bytes are copied and the rest of the
// 32 filled with spaces.
uint32_t PKLib_SetTokenLabel(TokenDeviceContext* context, uint32_t field, const char* label, uint32_t length) {
    int index = 0;
    uint32_t rv = CheckPkcsContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    if (field != 1 || label == nullptr || length > 32) {
        return kPklibBadArgument;
    }
    char padded[32];
    memset(padded, ' ', sizeof(padded));
    memcpy(padded, label, length);
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    TokenApiHandle h = context->handle;
    if (g.api->SelectApplication(h, TOKEN_PKCS_APPLICATION) != 0) {
        return kPklibSelectFailed;
    }
    // When the header file cannot be selected the call returns success with nothing written.
    if (g.api->SelectFile(h, kPklibHeaderFile) != 0) {
        return 0;
    }
    rv = g.api->WriteBinary(h, 10, reinterpret_cast<const uint8_t*>(padded), sizeof(padded));
    if (rv == 0 && context->cache != nullptr) {
        uint8_t header[kPklibHeaderSize];
        if (CachedHeader(context->cache, header)) {
            memcpy(header + 10, padded, sizeof(padded));
            PutCachedHeaderOf(context->cache, header);
        }
    }
    return rv;
}

// Erases the token after the SO PIN check; the cache block is zeroed so every holder reloads, and
// the entry no longer counts as foreign.
uint32_t PKLib_BlankToken(TokenDeviceContext* context, const uint8_t* soPin, uint32_t soLength) {
    int index = 0;
    uint32_t rv = CheckContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    if (!ValidPin(soPin, soLength)) {
        return kPklibPinLenRange;
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    rv = CheckSoPin(context->handle, soPin, soLength);
    if (rv != 0) {
        return rv;
    }
    if (g.api->Blank(context->handle) != 0) {
        return kPklibFailed;
    }
    g.pins[index].Clear();
    context->foreignFormat = 0;
    if (context->cache != nullptr) {
        ClearCacheOf(context->cache);
    }
    return 0;
}

// The bytes come from the OS generator, not from the token; the context is only checked. A nullptr
// buffer is allowed with length 0.
uint32_t PKLib_GenerateRandom(TokenDeviceContext* context, uint8_t* buffer, uint32_t length) {
    int index = 0;
    if (buffer == nullptr && length > 0) {
        return kPklibBadArgument;
    }
    uint32_t rv = CheckContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    return OsRandomBytes(buffer, length) == kHvOk ? 0 : static_cast<uint32_t>(kPklibFailed);
}

namespace {

// Algorithms 16 to 18 map to token algorithms 0 to 2. Algorithm 16 uses 8-byte blocks and 17 and
// 18 use 16, which is also the IV length copied for CBC.
uint32_t SymOperation(TokenDeviceContext* context, bool encrypt, uint32_t algorithm, uint8_t mode,
                      const uint8_t* key, uint32_t keyLength, const uint8_t* iv, const uint8_t* in,
                      uint32_t inLength, uint8_t* out, uint32_t* outLength) {
    int index = 0;
    uint32_t rv = CheckContext(context, &index);
    if (rv != 0) {
        return rv;
    }
    if (algorithm < 16 || algorithm > 18 || key == nullptr || keyLength > 32 || (in == nullptr && inLength > 0) ||
        outLength == nullptr || mode > kTokenModeCbc) {
        return kPklibBadArgument;
    }
    // Example: algorithm 17 in CBC copies 16 IV bytes from iv, which must hold that many.
    uint32_t blockSize = algorithm == 16 ? 8 : 16;
    TokenKeyBlock kb = {};
    kb.keyLength = keyLength;
    memcpy(kb.key, key, keyLength);
    if (mode == kTokenModeCbc) {
        if (iv == nullptr) {
            return kPklibBadArgument;
        }
        kb.ivLength = blockSize;
        memcpy(kb.iv, iv, blockSize);
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        // The key block is wiped when the lock fails and right after the init call, before the
        // data is processed.
        Wipe(&kb, sizeof(kb));
        return lock.rv();
    }
    uint32_t tokenAlg = algorithm - 16;
    const uint8_t* kbBytes = reinterpret_cast<const uint8_t*>(&kb);
    rv = encrypt ? g.api->EncryptInit(context->handle, tokenAlg, mode, kbBytes)
                 : g.api->DecryptInit(context->handle, tokenAlg, mode, kbBytes);
    Wipe(&kb, sizeof(kb));
    if (rv != 0) {
        // kTokenApiNotSupported from the init becomes kPklibFailed; other codes pass through.
        return rv == kTokenApiNotSupported ? static_cast<uint32_t>(kPklibFailed) : rv;
    }
    return encrypt ? g.api->EncryptData(context->handle, out, outLength, in, inLength)
                   : g.api->DecryptData(context->handle, out, outLength, in, inLength);
}

}  // namespace

uint32_t PKLib_SymEncrypt(TokenDeviceContext* context, uint32_t algorithm, uint8_t mode, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* iv, const uint8_t* in, uint32_t inLength, uint8_t* out,
                          uint32_t* outLength) {
    return SymOperation(context, true, algorithm, mode, key, keyLength, iv, in, inLength, out, outLength);
}

uint32_t PKLib_SymDecrypt(TokenDeviceContext* context, uint32_t algorithm, uint8_t mode, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* iv, const uint8_t* in, uint32_t inLength, uint8_t* out,
                          uint32_t* outLength) {
    return SymOperation(context, false, algorithm, mode, key, keyLength, iv, in, inLength, out, outLength);
}

// Gives the raw handle, which is 0 for an entry that is not connected.
uint32_t PKLib_GetDeviceHandle(TokenDeviceContext* context, TokenApiHandle* handle) {
    if (handle == nullptr || EntryIndex(context) < 0) {
        return kPklibBadArgument;
    }
    if (!g.initialized) {
        return kPklibNotInitialized;
    }
    *handle = context->handle;
    return 0;
}

// A non-zero a returns success without writing; b must be 0.
uint32_t PKLib_GetStateInfo(TokenDeviceContext* context, uint8_t* out, uint32_t a, uint32_t b) {
    if (out == nullptr || EntryIndex(context) < 0 || b != 0) {
        return kPklibBadArgument;
    }
    if (a != 0) {
        return 0;
    }
    out[0] = context->appVersion;
    out[1] = context->reserved;
    return 0;
}

// remove 0 adds id unless already present, -1 when all kPklibNotifyCount places are taken; remove
// 1 clears it, -1 when absent; any other value does nothing. An id of 0 matches the first free
// place and so counts as already present.
int32_t PKLib_RegisterNotify(uint32_t id, uint32_t remove) {
    std::lock_guard<std::mutex> l(g_notifyLock);
    if (remove == 0) {
        for (uint32_t v : g.notify) {
            if (v == id) {
                return 0;
            }
        }
        for (uint32_t& v : g.notify) {
            if (v == 0) {
                v = id;
                return 0;
            }
        }
        return -1;
    }
    if (remove == 1) {
        for (uint32_t& v : g.notify) {
            if (v == id) {
                v = 0;
                return 0;
            }
        }
        return -1;
    }
    return 0;
}

// ---- Events ----

uint32_t PklibEventDetect(bool* changed) {
    // Three passes: entries no longer enumerated are dropped and marked removed; connected entries
    // are checked for an exchanged token; new ids take free entries as inserted. Any change is
    // broadcast, a pass without one sets settled.
    bool change = false;
    uint32_t result = 0;
    if (!g.initialized) {
        return kPklibNotInitialized;
    }
    {
        std::lock_guard<std::recursive_mutex> ev(g.eventLock);
        uint16_t found[kPklibDeviceCount];
        uint32_t n = kPklibDeviceCount;
        result = EnumTokenDevices(found, &n);
        // On a failed enumeration n is 0, so the removal pass treats every known entry as gone,
        // while the two later passes are skipped because result is non-zero.
        if (result != 0) {
            n = 0;
        }
        std::unique_lock<std::recursive_mutex> tb(g.tableLock);
        // Removals.
        for (int i = 0; i < static_cast<int>(kPklibDeviceCount); ++i) {
            TokenDeviceContext* e = &g.table[i];
            if (e->deviceId == 0 || ListedIn(found, n, e->deviceId)) {
                continue;
            }
            // An entry already reported removed and disconnected is not reported twice.
            if (e->eventState == kEventRemoved && e->handle == 0) {
                continue;
            }
            PklibTrace("PklibEvent remove slotid = %x,SN=%s", e->deviceId, e->serial);
            // The shared PIN cache entry goes too, so no process logs in with the PIN of a token
            // that has left.
            if (e->serial[0] != 0) {
                g.cachePort->RemovePinCacheEntry(e->serial);
            }
            DropConnection(i, true);
            e->eventState = kEventRemoved;
            change = true;
        }
        // Connected entries: the token in the port may have been exchanged.
        for (int i = 0; i < static_cast<int>(kPklibDeviceCount) && result == 0; ++i) {
            TokenDeviceContext* e = &g.table[i];
            if (e->deviceId == 0 || e->handle == 0) {
                continue;
            }
            TokenApiHandle h = e->handle;
            char serial[32] = {};
            uint8_t version = 0;
            // The table lock is released while waiting for the device lock, which uses the longest
            // timeout, and while reading the serial, so table users are not held up by the device.
            tb.unlock();
            uint32_t rv = g.api->Lock(h, 0xFFFFFFFFu);
            if (rv == 0) {
                rv = ReadSerial(h, serial) ? 0 : static_cast<uint32_t>(kPklibBadArgument);
                if (rv == 0) {
                    version = SelectApplicationVersion(h, &rv);
                    PklibTrace("Version :: %d", version);
                }
                g.api->Unlock(h);
            }
            tb.lock();
            if (rv != 0) {
                // A stale handle: the device went and came back. Start over
                // with this entry as a fresh insertion.
                if (rv == kTokenApiDeviceAbsent) {
                    if (e->serial[0] != 0) {
                        g.cachePort->RemovePinCacheEntry(e->serial);
                    }
                    DropConnection(i, true);
                    e->eventState = kEventInserted;
                    change = true;
                    continue;
                }
                result = rv;
                break;
            }
            // Same serial, same token: nothing changes for this entry.
            if (strncmp(serial, e->serial, sizeof(serial)) == 0) {
                continue;
            }
            // The block is not cleared while another connected entry with the old serial still
            // uses it.
            bool shared = false;
            for (int k = 0; k < static_cast<int>(kPklibDeviceCount); ++k) {
                shared = shared || (k != i && g.table[k].handle != 0 &&
                                    strncmp(g.table[k].serial, e->serial, sizeof(e->serial)) == 0);
            }
            if (!shared && e->appVersion != kAppVersionCsp && e->cache != nullptr) {
                PklibTrace("PklibEvent slotid = %x,oldSN=%s ,newSN= %s ClearShm", e->deviceId, e->serial, serial);
                ClearCacheOf(e->cache);
            }
            // The old serial's reference is closed before the new serial's cache is opened.
            ReleaseCache(e);
            g.pins[i].Clear();
            memcpy(e->serial, serial, sizeof(serial));
            e->eventState = kEventInserted;
            e->appVersion = version;
            change = true;
            if (version == kAppVersionPkcs) {
                e->cache = g.cachePort->Open(e->serial);
                if (e->cache == nullptr) {
                    result = kPklibNoMemory;
                    break;
                }
                // kCacheDirLoaded is forced to 0 and the directory read from the new token, as the
                // block may hold another directory.
                SetCacheWordOf(e->cache, kCacheDirLoaded, 0);
                TokenCacheRef* cache = e->cache;
                tb.unlock();
                rv = g.api->Lock(h, 0xFFFFFFFFu);
                if (rv == 0) {
                    rv = g.api->SelectApplication(h, TOKEN_PKCS_APPLICATION);
                    if (rv == 0) {
                        rv = PklibLoadDirectory(h, cache);
                    }
                    g.api->Unlock(h);
                }
                tb.lock();
                if (rv != 0) {
                    result = rv;
                    break;
                }
            }
        }
        // Insertions.
        for (uint32_t k = 0; k < n && result == 0; ++k) {
            bool held = false;
            for (const TokenDeviceContext& e : g.table) {
                held = held || e.deviceId == found[k];
            }
            if (held) {
                // A removed entry that came back keeps its place.
                for (TokenDeviceContext& e : g.table) {
                    if (e.deviceId == found[k] && e.eventState == kEventRemoved && e.handle == 0) {
                        e.eventState = kEventInserted;
                        change = true;
                    }
                }
                continue;
            }
            int index = -1;
            for (int i = 0; i < static_cast<int>(kPklibDeviceCount) && index < 0; ++i) {
                if (g.table[i].deviceId == 0 && g.table[i].handle == 0) {
                    index = i;
                }
            }
            if (index < 0) {
                result = kPklibNoFreeEntry;
                break;
            }
            memset(&g.table[index], 0, sizeof(TokenDeviceContext));
            g.table[index].deviceId = found[k];
            g.table[index].eventState = kEventInserted;
            change = true;
            PklibTrace("PklibEvent insert slotid = %x", found[k]);
        }
    }
    // The broadcast happens after both locks have been released.
    if (change) {
        SendChangeBroadcast();
    } else {
        g.settled.store(1);
    }
    if (changed != nullptr) {
        *changed = change;
    }
    return result;
}

// ---- Thin wrappers of the token API ----

uint32_t LockDevice(TokenApiHandle h, uint32_t timeoutMs) {
    // Each wrapper gives kPklibNotInitialized only before the first initialisation; g.api stays
    // set after PKLib_Finalize.
    return g.api == nullptr ? static_cast<uint32_t>(kPklibNotInitialized) : g.api->Lock(h, timeoutMs);
}
uint32_t UnlockDevice(TokenApiHandle h) {
    return g.api == nullptr ? static_cast<uint32_t>(kPklibNotInitialized) : g.api->Unlock(h);
}
uint32_t SelectTokenFile(TokenApiHandle h, uint32_t fileId) {
    return g.api == nullptr ? static_cast<uint32_t>(kPklibNotInitialized) : g.api->SelectFile(h, fileId);
}
uint32_t ReadTokenFile(TokenApiHandle h, uint8_t* buffer, uint32_t offset, uint32_t length) {
    return g.api == nullptr ? static_cast<uint32_t>(kPklibNotInitialized) : g.api->ReadBinary(h, buffer, offset, length);
}
uint32_t WriteTokenFile(TokenApiHandle h, const uint8_t* data, uint32_t offset, uint32_t length) {
    // Argument order differs from the port: data before offset here, offset first on WriteBinary.
    return g.api == nullptr ? static_cast<uint32_t>(kPklibNotInitialized) : g.api->WriteBinary(h, offset, data, length);
}
uint32_t CreateTokenFile(TokenApiHandle h, uint32_t fileId, uint32_t size, uint8_t readAccess, uint8_t updateAccess,
                         uint8_t deleteAccess) {
    return g.api == nullptr ? static_cast<uint32_t>(kPklibNotInitialized)
                            : g.api->CreatePlainFile(h, fileId, size, readAccess, updateAccess, deleteAccess);
}
uint32_t DeleteTokenFile(TokenApiHandle h, uint32_t fileId) {
    return g.api == nullptr ? static_cast<uint32_t>(kPklibNotInitialized) : g.api->RemoveFile(h, fileId);
}
uint32_t FinishTokenFile(TokenApiHandle h, uint32_t fileId) {
    return g.api == nullptr ? static_cast<uint32_t>(kPklibNotInitialized) : g.api->FinishFile(h, fileId);
}

// ---- For the object layer ----

TokenApiPort* PklibApi() {
    // nullptr until the first PKLib_InitializeWith.
    return g.api;
}

const PklibSettings& PklibCurrentSettings() {
    return g.settings;
}

// Unlike CheckContext, a known entry without a handle gives kPklibBadHandle, and a foreign data
// format is refused.
uint32_t PklibCheckContext(TokenDeviceContext* context) {
    if (!g.initialized) {
        return kPklibNotInitialized;
    }
    if (EntryIndex(context) < 0) {
        return kPklibBadArgument;
    }
    if (context->handle == 0) {
        return kPklibBadHandle;
    }
    return context->foreignFormat != 0 ? static_cast<uint32_t>(kPklibBadFormatVersion) : 0u;
}

// The whole buffer is copied, wiped tail included; *length tells how many bytes are PIN. false
// when the entry holds no copy.
bool PklibProcessPin(TokenDeviceContext* context, uint8_t pin[32], uint32_t* length) {
    int index = EntryIndex(context);
    if (index < 0 || !g.pins[index].set) {
        return false;
    }
    memcpy(pin, g.pins[index].bytes, sizeof(g.pins[index].bytes));
    *length = g.pins[index].length;
    return true;
}

// A pointer outside the table is ignored.
void PklibForgetPin(TokenDeviceContext* context) {
    int index = EntryIndex(context);
    if (index >= 0) {
        g.pins[index].Clear();
    }
}
