// The stand-in for the token maker's DVTokenAPI_rvlt: a smart-card model of
// the older token over the shared device store. Behaviour, codes and
// layouts are recorded in TOKEN.md.
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "legacy/services/token_api.h"
#include "tests/dvtoken/dv_crypto.h"
#include "tests/dvtoken/dv_image.h"
#include "tests/dvtoken/dv_store.h"

using namespace dvsim;

namespace {

// Bits of HandleState::sec. User and SO verification are tracked separately, so a handle can hold
// either, both or neither.
enum : uint8_t { kSecUser = 1, kSecSo = 2 };
// Decides what the next EncryptData or DecryptData call on this handle does. SelectKey sets RSA,
// the two Init calls set a direction, and DropKey resets it to kOpNone.
enum OpMode : uint8_t { kOpNone = 0, kOpRsa = 1, kOpSymEncrypt = 2, kOpSymDecrypt = 3 };

// Per-handle view of one device, kept only in this process. Selection, verified PINs and the
// loaded key live here, not in the shared image, so two handles on one device select and log in
// independently.
struct HandleState {
    uint32_t device = 0;
    // Slot generation seen at connect. A different value later means the slot changed since then,
    // and each Call on the handle answers kTokenApiDeviceAbsent.
    uint32_t generation = 0;
    bool connected = false;
    int app = -1;
    // The image's wipeCount when this handle last caught up. When it moves on, another handle
    // recreated an application or wiped the device, and Call drops this handle's selection.
    uint32_t appWipe = 0;
    bool hasFile = false;
    uint16_t fileId = 0;
    // kSecUser and kSecSo bits won through CheckPin; AccessGranted tests file rights against them.
    uint8_t sec = 0;
    bool hasKey = false;
    uint16_t keyFileId = 0;
    // Key size word given to SelectKey; DataOp derives the RSA input and output length from it.
    uint32_t keyWord = 0;
    uint8_t op = kOpNone;
    uint32_t symAlg = 0;
    uint8_t symMode = 0;
    uint8_t symKey[32] = {};
    uint32_t symKeyLength = 0;
    uint8_t iv[16] = {};

    // Zeroes the symmetric key and IV before forgetting them, so key bytes do not stay in the
    // handle after a new init or a change of selection.
    void DropKey() {
        memset(symKey, 0, sizeof(symKey));
        symKeyLength = 0;
        memset(iv, 0, sizeof(iv));
        op = kOpNone;
        hasKey = false;
    }
    // Leaving an application also loses PIN verification and any loaded key, since both belong to
    // the application that was selected.
    void ClearSelection() {
        app = -1;
        hasFile = false;
        sec = 0;
        DropKey();
    }
};

// Everything this process has mapped of one store.
struct Session {
    // Store directory the mappings came from; CurrentSession compares it with StoreDir() on each
    // lookup.
    std::string dir;
    MappedFile topoFile;
    NamedMutex topoMutex;
    // Device images and their two mutexes are opened lazily by Device, one index at a time.
    // mutexOpen records which mutex pairs are open, while each MappedFile tracks its own open
    // state.
    MappedFile devFile[kMaxDevices];
    NamedMutex stateMutex[kMaxDevices];
    // Taken and released by TokenApiLock and TokenApiUnlock across any number of calls, apart from
    // stateMutex, which Call holds for a single call only.
    NamedMutex lockMutex[kMaxDevices];
    bool mutexOpen[kMaxDevices] = {};

    Topology* topo() const { return reinterpret_cast<Topology*>(topoFile.data()); }
};

std::mutex g_lock;  // guards the two below
std::unique_ptr<Session> g_session;
std::map<uint32_t, std::unique_ptr<HandleState>> g_handles;
// Connect hands out handle numbers under g_lock, counting up from this value. Numbers are never
// reused, so a stale number finds either no entry or a disconnected one.
uint32_t g_nextHandle = 0x1000;

// The session for the current DVSIM_STORE, opened anew when it changed.
Session* CurrentSession() {
    std::string dir = StoreDir();
    if (dir.empty()) {
        return nullptr;
    }
    // Callers hold g_lock. The session is reused as long as the store directory is unchanged.
    if (g_session != nullptr && g_session->dir == dir) {
        return g_session.get();
    }
    std::unique_ptr<Session> s(new Session);
    s->dir = dir;
    // The topology must map and carry its magic, and its mutex must open. On any failure null is
    // returned and any earlier session stays in g_session; only a fully opened store replaces and
    // frees it.
    if (!s->topoFile.Open(TopologyPath(dir), kTopologySize, false) || s->topo()->magic != kTopologyMagic ||
        !s->topoMutex.Open(dir, "topology")) {
        return nullptr;
    }
    g_session = std::move(s);
    return g_session.get();
}

// Maps device n of the session; null when it has no image.
DeviceImage* Device(Session* s, uint32_t n) {
    // Range is checked first because every per-device array in Session is sized kMaxDevices.
    if (n >= kMaxDevices) {
        return nullptr;
    }
    // Both named mutexes are opened once per device, named after the index in the store directory,
    // and kept open from then on.
    if (!s->mutexOpen[n]) {
        if (!s->stateMutex[n].Open(s->dir, "dev" + std::to_string(n)) ||
            !s->lockMutex[n].Open(s->dir, "lock" + std::to_string(n))) {
            return nullptr;
        }
        s->mutexOpen[n] = true;
    }
    // The file is mapped once, but the magic is checked on every call, so an image that is not yet
    // initialised keeps being refused rather than cached.
    if (!s->devFile[n].isOpen() && !s->devFile[n].Open(DevicePath(s->dir, n), kDeviceSize, false)) {
        return nullptr;
    }
    DeviceImage* d = reinterpret_cast<DeviceImage*>(s->devFile[n].data());
    return d->magic == kDeviceMagic ? d : nullptr;
}

// Presence is separate from having an image: Device maps a file whatever the slot says, so callers
// test both.
bool Plugged(const Topology* t, uint32_t n) {
    return n < kMaxDevices && t->devices[n].present == 1;
}

// Only these ordinals can trigger an injected fault in Call::PlayFault. The three PIN calls are
// among them because a wrong PIN changes the try counters in the image.
bool IsMutating(uint32_t ordinal) {
    switch (ordinal) {
        case kOrdCreateApplication:
        case kOrdFinishFile:
        case kOrdDeleteFile:
        case kOrdWriteBinary:
        case kOrdVerifyPin:
        case kOrdUnblockPin:
        case kOrdChangePin:
        case kOrdFormat:
        case kOrdBlank:
        case kOrdCreatePubKeyFile:
        case kOrdCreatePriKeyFile:
        case kOrdGenRsaKeyPair:
        case kOrdCreateFile:
            return true;
        default:
            return false;
    }
}

// One call on a handle: counts it, checks the handle against the
// topology, holds the device's state mutex, and plays any injected fault.
class Call {
public:
    // Every public function below makes one Call at its top and returns c.rv when it is nonzero.
    // The object must live for the whole function, because only the destructor releases the
    // device's state mutex.
    Call(TokenApiHandle h, uint32_t ordinal) {
        Session* s = nullptr;
        {
            // g_lock covers only the session lookup, handle lookup and mapping. It is released
            // before the device mutex is awaited, so a call blocked on one device does not stall
            // lookups for other handles.
            std::lock_guard<std::mutex> g(g_lock);
            s = CurrentSession();
            auto it = g_handles.find(h);
            if (s == nullptr || it == g_handles.end()) {
                // An unknown handle is still counted when a store exists, under the index
                // kMaxDevices instead of a device.
                if (s != nullptr) {
                    CountCall(s->topo(), kMaxDevices, ordinal);
                }
                rv = kTokenApiDeviceAbsent;
                return;
            }
            hs = it->second.get();
            session = s;
            if (hs->connected) {
                dev = Device(s, hs->device);
            }
        }
        topo = s->topo();
        CountCall(topo, hs->device, ordinal);
        // A disconnected handle is counted against the device it named and then refused.
        if (!hs->connected) {
            rv = kTokenApiDeviceAbsent;
            return;
        }
        // The state mutex is taken before the slot and image are read, so the presence, generation
        // and wipe checks below run while no other Call holder on this device is changing them.
        if (dev == nullptr || !s->stateMutex[hs->device].Lock(0xFFFFFFFFu)) {
            rv = kTokenApiDeviceAbsent;
            return;
        }
        // Recorded only after the lock succeeded, so the destructor unlocks exactly when this
        // constructor locked.
        locked_ = &s->stateMutex[hs->device];
        const DeviceSlot& slot = topo->devices[hs->device];
        // Once the generation differs from the one seen at connect, the handle clears its
        // selection and stays absent, even while the slot shows present again.
        if (slot.present != 1 || slot.generation != hs->generation) {
            hs->ClearSelection();
            rv = kTokenApiDeviceAbsent;
            return;
        }
        // Another handle's CreateApplication, Format or Blank moved wipeCount. This handle's
        // application index, file and PIN bits may point at data that is gone, so they are dropped
        // and the new count taken.
        if (dev->wipeCount != hs->appWipe) {
            hs->ClearSelection();
            hs->appWipe = dev->wipeCount;
        }
        // The fault comes last, after every check has passed, so only a call that would really
        // reach the device counts the fault down.
        if (IsMutating(ordinal)) {
            rv = PlayFault();
        }
    }
    ~Call() {
        if (locked_ != nullptr) {
            locked_->Unlock();
        }
    }

    uint32_t rv = 0;
    Session* session = nullptr;
    HandleState* hs = nullptr;
    Topology* topo = nullptr;
    DeviceImage* dev = nullptr;

    // Null when no application is selected; otherwise the index set by SelectApplication, valid
    // until wipeCount moves.
    AppRecord* app() { return hs->app >= 0 ? &dev->apps[hs->app] : nullptr; }

private:
    uint32_t PlayFault() {
        DeviceSlot& slot = topo->devices[hs->device];
        // A fault is armed only with both a kind and a nonzero count. The count drops by one per
        // mutating call and fires on the call that reaches zero: with faultAfter 2, the first call
        // leaves 1 and proceeds, and the second fires.
        if (slot.faultKind == kFaultNone || slot.faultAfter == 0) {
            return 0;
        }
        if (--slot.faultAfter != 0) {
            return 0;
        }
        uint32_t kind = slot.faultKind;
        // Clearing the kind makes each fault fire once.
        slot.faultKind = kFaultNone;
        if (kind == kFaultPull) {
            // A pull marks the slot empty and bumps its generation under the topology mutex. This
            // handle and every other handle holding the old generation then see the device as
            // absent, in Call and in TokenApiLock alike.
            MutexGuard tg(session->topoMutex);
            slot.present = 0;
            slot.generation++;
            hs->ClearSelection();
            return kTokenApiDeviceAbsent;
        }
        // Any other kind returns its stored code as this call's result, and the call then changes
        // nothing.
        return slot.faultCode;
    }

    NamedMutex* locked_ = nullptr;
};

// Output-buffer rule of the token: null buffer = size query, short buffer =
// kTokenApiWrongLength; the needed length is always written back.
uint32_t CopyOut(const void* src, uint32_t n, uint8_t* out, uint32_t* outLength) {
    if (outLength == nullptr) {
        return kTokenApiBadParam;
    }
    // Example: with *outLength 4 and n 10, the length becomes 10 and the call returns
    // kTokenApiWrongLength with nothing copied. With a null out it returns 0 with 10 written back.
    uint32_t room = *outLength;
    *outLength = n;
    if (out == nullptr) {
        return 0;
    }
    if (room < n) {
        return kTokenApiWrongLength;
    }
    memcpy(out, src, n);
    return 0;
}

// An unknown access code grants nothing.
bool AccessGranted(uint8_t access, uint8_t sec) {
    switch (access) {
        case kTokenAccessAlways:
            return true;
        case kTokenAccessSo:
            return (sec & kSecSo) != 0;
        case kTokenAccessUser:
            return (sec & kSecUser) != 0;
        case kTokenAccessEither:
            return sec != 0;
        default:
            return false;
    }
}

// Returns the index of the used application with this name, or -1. The comparison is bounded by
// the name field's size.
int FindApp(DeviceImage* d, const char* name) {
    for (int i = 0; i < static_cast<int>(kMaxApps); ++i) {
        if (d->apps[i].used && strncmp(d->apps[i].name, name, sizeof(d->apps[i].name)) == 0) {
            return i;
        }
    }
    return -1;
}

// Example: 0 tries gives kTokenApiPinBlocked, 3 gives kTokenApiWrongPinBase|3, and 20 is capped to
// kTokenApiWrongPinBase|15.
uint32_t WrongPin(uint8_t tries) {
    return tries == 0 ? kTokenApiPinBlocked : kTokenApiWrongPinBase | (tries > 15 ? 15 : tries);
}

// Checks a PIN of the application as the card does: length 0 reads the
// tries, a blocked PIN stays blocked, a wrong one costs a try and the
// handle's verified bit, and is answered in the port's form (the status
// word, or 160 while a try is left).
uint32_t CheckPin(Call& c, AppRecord* a, uint8_t type, const uint8_t* pin, uint32_t length) {
    HandleState* hs = c.hs;
    bool so = type == kTokenPinSo;
    uint8_t& tries = so ? a->soTries : a->userTries;
    uint8_t max = so ? a->soMax : a->userMax;
    const uint8_t* ref = so ? a->soPin : a->userPin;
    uint8_t refLength = so ? a->soPinLength : a->userPinLength;
    uint8_t bit = so ? kSecSo : kSecUser;
    // A blocked PIN is answered before anything else, even a correct PIN or a length-0 query.
    if (tries == 0) {
        return kTokenApiPinBlocked;
    }
    // Length 0 only reports the tries left, without spending one or touching the verified bit.
    if (length == 0) {
        return WrongPin(tries);
    }
    if (pin == nullptr || length > kTokenMaxPinLength) {
        return kTokenApiBadParam;
    }
    // A match refills the tries to their maximum and sets the verified bit. A mismatch spends one
    // try and clears this handle's bit for that PIN type, even when it was set before.
    if (length == refLength && memcmp(pin, ref, length) == 0) {
        tries = max;
        hs->sec |= bit;
        return 0;
    }
    tries--;
    hs->sec &= static_cast<uint8_t>(~bit);
    // The legacy answer is chosen per device slot and only while tries remain. With 1 try left, a
    // wrong PIN brings tries to 0, and WrongPin answers kTokenApiPinBlocked whatever the slot
    // says.
    if (tries != 0 && c.topo->devices[hs->device].wrongPinAnswer == kWrongPinLegacy) {
        return kTokenApiLegacyWrongPin;
    }
    return WrongPin(tries);
}

}  // namespace

extern "C" {

uint32_t DVAPI TokenApiEnumDevices(char* buffer, uint32_t* length, uint32_t classCode, uint32_t reserved) {
    if (length == nullptr) {
        return kTokenApiBadParam;
    }
    std::string list;
    {
        std::lock_guard<std::mutex> g(g_lock);
        Session* s = CurrentSession();
        if (s != nullptr) {
            CountCall(s->topo(), kMaxDevices, kOrdEnumDevices);
            // Only the HID class lists devices; any other class code gets an empty list. A device
            // is listed only when its slot is present and its image maps.
            for (uint32_t n = 0; classCode == kTokenClassHid && n < kMaxDevices; ++n) {
                if (Plugged(s->topo(), n) && Device(s, n) != nullptr) {
                    list += TOKEN_HID_NAME_PREFIX + std::to_string(n);
                    list += '\0';
                }
            }
        }
    }
    // Each name ends with its own NUL, and the whole list ends with one more. Devices 0 and 2 give
    // name0 NUL name2 NUL NUL, while an empty list is a single NUL, even when no store opened.
    list += '\0';
    return CopyOut(list.data(), static_cast<uint32_t>(list.size()), reinterpret_cast<uint8_t*>(buffer), length);
}

uint32_t DVAPI TokenApiConnect(TokenApiHandle* handle, const char* name, uint32_t connectCode, uint32_t reserved) {
    if (handle == nullptr || name == nullptr) {
        return kTokenApiBadParam;
    }
    *handle = 0;
    size_t prefix = strlen(TOKEN_HID_NAME_PREFIX);
    // Only the prefix followed by exactly one digit is accepted, so names reach devices 0 to 9.
    // Anything else, or another connect code, gives kTokenApiBadParam.
    if (connectCode != kTokenConnectHid || strncmp(name, TOKEN_HID_NAME_PREFIX, prefix) != 0 ||
        name[prefix] < '0' || name[prefix] > '9' || name[prefix + 1] != '\0') {
        return kTokenApiBadParam;
    }
    uint32_t n = static_cast<uint32_t>(name[prefix] - '0');
    std::lock_guard<std::mutex> g(g_lock);
    Session* s = CurrentSession();
    if (s == nullptr) {
        return kTokenApiDeviceAbsent;
    }
    // Counted before the presence check, so failed connects are counted too.
    CountCall(s->topo(), n, kOrdConnect);
    DeviceImage* d = Device(s, n);
    if (d == nullptr || !Plugged(s->topo(), n)) {
        return kTokenApiDeviceAbsent;
    }
    std::unique_ptr<HandleState> hs(new HandleState);
    hs->device = n;
    // The generation and wipeCount snapshots let Call detect later pulls and wipes.
    hs->generation = s->topo()->devices[n].generation;
    hs->connected = true;
    hs->appWipe = d->wipeCount;
    // Each connect gets a new handle, even for a device already connected; handles share the image
    // but not selection or login.
    uint32_t id = g_nextHandle++;
    g_handles[id] = std::move(hs);
    *handle = id;
    return 0;
}

uint32_t DVAPI TokenApiDisconnect(TokenApiHandle* handle) {
    if (handle == nullptr) {
        return kTokenApiBadParam;
    }
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_handles.find(*handle);
    // Disconnecting twice, or with an unknown handle, gives kTokenApiDeviceAbsent. No state mutex
    // is taken, and g_session is used as it stands only to count the call.
    if (it == g_handles.end() || !it->second->connected) {
        return kTokenApiDeviceAbsent;
    }
    if (g_session != nullptr) {
        CountCall(g_session->topo(), it->second->device, kOrdDisconnect);
    }
    // The entry stays (without its state) so that Unlock still finds the
    // device; the number is never handed out again.
    it->second->ClearSelection();
    it->second->connected = false;
    *handle = 0;
    return 0;
}

uint32_t DVAPI TokenApiGetParam(TokenApiHandle h, uint32_t id, uint8_t* buffer, uint32_t* length) {
    Call c(h, kOrdGetParam);
    if (c.rv != 0) {
        return c.rv;
    }
    // Large enough for each fixed answer below; the needed length is reported through CopyOut.
    uint8_t v[64];
    uint32_t n = 0;
    switch (id) {
        case kTokenParamDeviceWord:
            // Device word and capability are stored little-endian, while free space below is
            // written most significant byte first.
            StoreLe32(v, c.dev->deviceWord);
            n = 4;
            break;
        case kTokenParamCapability:
            StoreLe32(v, c.dev->capability);
            n = 4;
            break;
        case kTokenParamSerial:
            // The serial is read up to one byte short of its field and always NUL-terminated, so
            // the field's last byte is never returned.
            n = static_cast<uint32_t>(strnlen(c.dev->serial, sizeof(c.dev->serial) - 1)) + 1;
            memcpy(v, c.dev->serial, n - 1);
            v[n - 1] = 0;
            break;
        case kTokenParamFreeSpace: {
            uint32_t f = FreeSpace(c.dev);
            v[0] = static_cast<uint8_t>(f >> 24);
            v[1] = static_cast<uint8_t>(f >> 16);
            v[2] = static_cast<uint8_t>(f >> 8);
            v[3] = static_cast<uint8_t>(f);
            n = 4;
            break;
        }
        case kTokenParamReaderName: {
            // Rebuilt from the device index in the same form EnumDevices lists.
            std::string r = TOKEN_HID_NAME_PREFIX + std::to_string(c.hs->device);
            memcpy(v, r.c_str(), r.size() + 1);
            n = static_cast<uint32_t>(r.size() + 1);
            break;
        }
        default:
            return kTokenApiBadParam;
    }
    return CopyOut(v, n, buffer, length);
}

uint32_t DVAPI TokenApiCreateApplication(TokenApiHandle h, const char* name, const uint8_t* userPin,
                                         uint32_t userPinLength, const uint8_t* soPin, uint32_t soPinLength,
                                         uint32_t reserved, const uint8_t* block) {
    Call c(h, kOrdCreateApplication);
    if (c.rv != 0) {
        return c.rv;
    }
    // The name must be 1 to 31 bytes with a NUL within 32, and both PINs must be 1 to
    // kTokenMaxPinLength bytes. Try counts in the block must be nonzero, since CheckPin treats
    // zero tries as blocked.
    if (name == nullptr || block == nullptr || strnlen(name, 32) == 0 || strnlen(name, 32) >= 32 ||
        userPinLength == 0 || userPinLength > kTokenMaxPinLength || soPinLength == 0 ||
        soPinLength > kTokenMaxPinLength || userPin == nullptr || soPin == nullptr || block[kAppBlockSoTries] == 0 ||
        block[kAppBlockUserTries] == 0) {
        return kTokenApiBadParam;
    }
    // An existing name is dropped and rebuilt in the same slot, so that index now names a fresh
    // application with the new PINs.
    int i = FindApp(c.dev, name);
    if (i >= 0) {
        DropApp(c.dev, i);
    } else {
        // Otherwise the first free slot is taken; the loop ends as soon as i is set.
        for (int k = 0; k < static_cast<int>(kMaxApps) && i < 0; ++k) {
            if (!c.dev->apps[k].used) {
                i = k;
            }
        }
        if (i < 0) {
            return kTokenApiMemoryFull;
        }
    }
    SetApp(c.dev, i, name, userPin, userPinLength, soPin, soPinLength, block[kAppBlockSoTries],
           block[kAppBlockUserTries]);
    // Moving wipeCount makes every other handle on this device drop its selection at its next
    // Call.
    c.dev->wipeCount++;
    c.hs->ClearSelection();
    // This handle catches up at once, so its own next Call does not clear again. It is left with
    // no application selected.
    c.hs->appWipe = c.dev->wipeCount;
    return 0;
}

uint32_t DVAPI TokenApiSelectApplication(TokenApiHandle h, const char* name) {
    Call c(h, kOrdSelectApplication);
    if (c.rv != 0) {
        return c.rv;
    }
    if (name == nullptr) {
        return kTokenApiBadParam;
    }
    int i = FindApp(c.dev, name);
    if (i < 0) {
        return kTokenApiAbsent;
    }
    // Reselecting the current application keeps the selected file, verified PINs and loaded key.
    if (i != c.hs->app) {
        c.hs->ClearSelection();
        c.hs->app = i;
    }
    return 0;
}

uint32_t DVAPI TokenApiCloseApplication(TokenApiHandle h) {
    Call c(h, kOrdCloseApplication);
    if (c.rv != 0) {
        return c.rv;
    }
    c.hs->ClearSelection();
    return 0;
}

uint32_t DVAPI TokenApiFinishFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId) {
    Call c(h, kOrdFinishFile);
    if (c.rv != 0) {
        return c.rv;
    }
    // An application must be selected. No access right is checked, and the finished flag is the
    // only change.
    if (c.hs->app < 0) {
        return kTokenApiConditions;
    }
    FileRecord* f = FindFile(c.dev, c.hs->app, fileId);
    if (f == nullptr) {
        return kTokenApiAbsent;
    }
    f->finished = 1;
    return 0;
}

uint32_t DVAPI TokenApiSelectFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId) {
    Call c(h, kOrdSelectFile);
    if (c.rv != 0) {
        return c.rv;
    }
    if (c.hs->app < 0) {
        return kTokenApiConditions;
    }
    if (FindFile(c.dev, c.hs->app, fileId) == nullptr) {
        return kTokenApiAbsent;
    }
    // Only the id is stored. ReadBinary and WriteBinary look the file up again each time, so a
    // file deleted since selection gives kTokenApiConditions.
    c.hs->hasFile = true;
    c.hs->fileId = static_cast<uint16_t>(fileId);
    return 0;
}

uint32_t DVAPI TokenApiDeleteFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId) {
    Call c(h, kOrdDeleteFile);
    if (c.rv != 0) {
        return c.rv;
    }
    if (c.hs->app < 0) {
        return kTokenApiConditions;
    }
    FileRecord* f = FindFile(c.dev, c.hs->app, fileId);
    if (f == nullptr) {
        return kTokenApiAbsent;
    }
    if (!AccessGranted(f->access[kAccDelete], c.hs->sec)) {
        return kTokenApiNotAllowed;
    }
    DropFile(c.dev, f);
    // The file selection is dropped only when it named the file just deleted.
    if (c.hs->hasFile && c.hs->fileId == fileId) {
        c.hs->hasFile = false;
    }
    return 0;
}

uint32_t DVAPI TokenApiReadBinary(TokenApiHandle h, uint8_t* buffer, uint32_t offset, uint32_t length) {
    Call c(h, kOrdReadBinary);
    if (c.rv != 0) {
        return c.rv;
    }
    FileRecord* f = c.hs->hasFile && c.hs->app >= 0 ? FindFile(c.dev, c.hs->app, c.hs->fileId) : nullptr;
    if (f == nullptr) {
        return kTokenApiConditions;
    }
    // Private key files are never readable, whatever their read right.
    if (f->kind == kFilePriKey || !AccessGranted(f->access[kAccRead], c.hs->sec)) {
        return kTokenApiNotAllowed;
    }
    // A null buffer is allowed only with length 0.
    if (buffer == nullptr && length > 0) {
        return kTokenApiBadParam;
    }
    // Written so that offset plus length is never computed and cannot wrap. With size 100, offset
    // 90 and length 20, 20 exceeds the 10 bytes left, so the call gives kTokenApiBeyondEnd.
    if (offset > f->size || length > f->size - offset) {
        return kTokenApiBeyondEnd;
    }
    memcpy(buffer, FileData(c.dev, f) + offset, length);
    return 0;
}

uint32_t DVAPI TokenApiWriteBinary(TokenApiHandle h, uint32_t offset, const uint8_t* data, uint32_t length) {
    Call c(h, kOrdWriteBinary);
    if (c.rv != 0) {
        return c.rv;
    }
    FileRecord* f = c.hs->hasFile && c.hs->app >= 0 ? FindFile(c.dev, c.hs->app, c.hs->fileId) : nullptr;
    if (f == nullptr) {
        return kTokenApiConditions;
    }
    // Only the update right is checked; key files of either kind can be written this way.
    if (!AccessGranted(f->access[kAccUpdate], c.hs->sec)) {
        return kTokenApiNotAllowed;
    }
    if (data == nullptr && length > 0) {
        return kTokenApiBadParam;
    }
    if (offset > f->size || length > f->size - offset) {
        return kTokenApiBeyondEnd;
    }
    memcpy(FileData(c.dev, f) + offset, data, length);
    return 0;
}

uint32_t DVAPI TokenApiVerifyPin(TokenApiHandle h, const uint8_t* pin, uint8_t length, uint8_t pinType) {
    Call c(h, kOrdVerifyPin);
    if (c.rv != 0) {
        return c.rv;
    }
    // PINs belong to the application, so one must be selected first. The length arrives as a byte,
    // so at most 255 can be passed in.
    if (c.app() == nullptr) {
        return kTokenApiConditions;
    }
    if (pinType != kTokenPinUser && pinType != kTokenPinSo) {
        return kTokenApiBadParam;
    }
    return CheckPin(c, c.app(), pinType, pin, length);
}

uint32_t DVAPI TokenApiUnblockPin(TokenApiHandle h, const uint8_t* soPin, uint32_t soPinLength,
                                  const uint8_t* userPin, uint32_t userPinLength) {
    Call c(h, kOrdUnblockPin);
    if (c.rv != 0) {
        return c.rv;
    }
    AppRecord* a = c.app();
    if (a == nullptr) {
        return kTokenApiConditions;
    }
    // The new user PIN is validated before the SO check, so a bad argument does not spend an SO
    // try.
    if (userPin == nullptr || userPinLength == 0 || userPinLength > kTokenMaxPinLength) {
        return kTokenApiBadParam;
    }
    // A wrong SO PIN costs an SO try. Length 0 only reads the SO tries and returns nonzero,
    // changing nothing. Success also sets the SO bit.
    uint32_t rv = CheckPin(c, a, kTokenPinSo, soPin, soPinLength);
    if (rv != 0) {
        return rv;
    }
    // The whole field is zeroed first so no tail of a longer old PIN survives. Tries are refilled,
    // while the user verified bit is left as it was.
    memset(a->userPin, 0, sizeof(a->userPin));
    memcpy(a->userPin, userPin, userPinLength);
    a->userPinLength = static_cast<uint8_t>(userPinLength);
    a->userTries = a->userMax;
    return 0;
}

uint32_t DVAPI TokenApiChangePin(TokenApiHandle h, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                                 uint32_t newLength, uint8_t pinType) {
    Call c(h, kOrdChangePin);
    if (c.rv != 0) {
        return c.rv;
    }
    AppRecord* a = c.app();
    if (a == nullptr) {
        return kTokenApiConditions;
    }
    // A zero oldLength is refused here, so CheckPin's length-0 query cannot be reached through
    // ChangePin.
    if ((pinType != kTokenPinUser && pinType != kTokenPinSo) || newPin == nullptr || newLength == 0 ||
        newLength > kTokenMaxPinLength || oldLength == 0) {
        return kTokenApiBadParam;
    }
    // A correct old PIN also sets this handle's verified bit for that type; a wrong one costs a
    // try.
    uint32_t rv = CheckPin(c, a, pinType, oldPin, oldLength);
    if (rv != 0) {
        return rv;
    }
    uint8_t* ref = pinType == kTokenPinSo ? a->soPin : a->userPin;
    memset(ref, 0, kTokenMaxPinLength);
    memcpy(ref, newPin, newLength);
    (pinType == kTokenPinSo ? a->soPinLength : a->userPinLength) = static_cast<uint8_t>(newLength);
    return 0;
}

uint32_t DVAPI TokenApiSelectKey(TokenApiHandle h, uint32_t reserved, uint32_t fileId, uint32_t keySizeWord) {
    Call c(h, kOrdSelectKey);
    if (c.rv != 0) {
        return c.rv;
    }
    if (c.hs->app < 0) {
        return kTokenApiConditions;
    }
    FileRecord* f = FindFile(c.dev, c.hs->app, fileId);
    if (f == nullptr) {
        return kTokenApiAbsent;
    }
    // Only private key files can be selected; any other kind gives kTokenApiBadData.
    if (f->kind != kFilePriKey) {
        return kTokenApiBadData;
    }
    // Symmetric state is dropped first, so DataOp takes the RSA path afterwards.
    c.hs->DropKey();
    c.hs->hasKey = true;
    c.hs->keyFileId = static_cast<uint16_t>(fileId);
    c.hs->keyWord = keySizeWord;
    c.hs->op = kOpRsa;
    return 0;
}

// Works outside Call: it takes no state mutex and plays no fault. Holding the device lock
// therefore blocks only other TokenApiLock callers, not ordinary calls.
uint32_t DVAPI TokenApiLock(TokenApiHandle h, uint32_t timeoutMs) {
    HandleState* hs = nullptr;
    Session* s = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        s = CurrentSession();
        auto it = g_handles.find(h);
        if (s == nullptr || it == g_handles.end() || !it->second->connected) {
            return kTokenApiDeviceAbsent;
        }
        hs = it->second.get();
        if (Device(s, hs->device) == nullptr) {
            return kTokenApiDeviceAbsent;
        }
    }
    // Presence and generation are read here without the state mutex.
    CountCall(s->topo(), hs->device, kOrdLock);
    const DeviceSlot& slot = s->topo()->devices[hs->device];
    if (slot.present != 1 || slot.generation != hs->generation) {
        return kTokenApiDeviceAbsent;
    }
    // A false result from the lock mutex within timeoutMs gives kTokenApiTimeout.
    return s->lockMutex[hs->device].Lock(timeoutMs) ? 0u : static_cast<uint32_t>(kTokenApiTimeout);
}

uint32_t DVAPI TokenApiUnlock(TokenApiHandle h) {
    HandleState* hs = nullptr;
    Session* s = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        s = CurrentSession();
        auto it = g_handles.find(h);
        // Needs only the device's mutexes to have been opened by Device, not a connected handle.
        if (s == nullptr || it == g_handles.end() || !s->mutexOpen[it->second->device]) {
            return kTokenApiDeviceAbsent;
        }
        hs = it->second.get();
    }
    // A disconnected handle still names its device, so a thread can give
    // back what it holds after closing.
    CountCall(s->topo(), hs->device, kOrdUnlock);
    // A false result from Unlock is answered kTokenApiConditions.
    return s->lockMutex[hs->device].Unlock() ? 0u : static_cast<uint32_t>(kTokenApiConditions);
}

uint32_t DVAPI TokenApiGetCosVersion(TokenApiHandle h, uint8_t* buffer, uint32_t* length) {
    Call c(h, kOrdGetCosVersion);
    if (c.rv != 0) {
        return c.rv;
    }
    // There is no size query here: a null buffer gives kTokenApiBadParam.
    if (buffer == nullptr || length == nullptr) {
        return kTokenApiBadParam;
    }
    // A buffer shorter than 11 bytes is refused, with the full info size written back. Otherwise
    // at most sizeof(cosInfo) bytes are copied and the length is set to the count copied.
    if (*length < 11) {
        *length = sizeof(c.dev->cosInfo);
        return kTokenApiWrongLength;
    }
    uint32_t n = *length < sizeof(c.dev->cosInfo) ? *length : static_cast<uint32_t>(sizeof(c.dev->cosInfo));
    memcpy(buffer, c.dev->cosInfo, n);
    *length = n;
    return 0;
}

uint32_t DVAPI TokenApiFormat(TokenApiHandle h, const uint8_t* block1, const uint8_t* block2, uint32_t nine) {
    Call c(h, kOrdFormat);
    if (c.rv != 0) {
        return c.rv;
    }
    // Both blocks are only checked for null; their contents are not read.
    if (block1 == nullptr || block2 == nullptr || nine != kTokenFormatArg) {
        return kTokenApiBadParam;
    }
    WipeDevice(c.dev);
    c.hs->ClearSelection();
    // Taking wipeCount after the wipe keeps this handle's next Call from clearing again, while
    // other handles clear if the count moved.
    c.hs->appWipe = c.dev->wipeCount;
    return 0;
}

uint32_t DVAPI TokenApiBlank(TokenApiHandle h) {
    Call c(h, kOrdBlank);
    if (c.rv != 0) {
        return c.rv;
    }
    // Same effect as Format, without argument checks.
    WipeDevice(c.dev);
    c.hs->ClearSelection();
    c.hs->appWipe = c.dev->wipeCount;
    return 0;
}

static uint32_t CreateAny(Call& c, uint32_t fileId, uint32_t size, uint8_t kind, const uint8_t access[3],
                          uint32_t keySizeWord) {
    if (c.hs->app < 0) {
        return kTokenApiConditions;
    }
    // Ids run from 1 to 0xFFFF so the cast to uint16_t loses nothing, and sizes from 1 to
    // kDataSize.
    if (fileId == 0 || fileId > 0xFFFF || size == 0 || size > kDataSize) {
        return kTokenApiBadParam;
    }
    // A duplicate id within the selected application gives kTokenApiExists.
    if (FindFile(c.dev, c.hs->app, fileId) != nullptr) {
        return kTokenApiExists;
    }
    // AddFile returning null is reported as kTokenApiMemoryFull.
    return AddFile(c.dev, c.hs->app, static_cast<uint16_t>(fileId), size, kind, access, keySizeWord) != nullptr
               ? 0u
               : static_cast<uint32_t>(kTokenApiMemoryFull);
}

static bool KeyWordValid(uint32_t w) {
    uint32_t k = TokenKeyBytes(w);
    // GenRsaKeyPair asks for 8*k bits, so these are 512, 1024 and 2048-bit keys.
    return k == 64 || k == 128 || k == 256;
}

uint32_t DVAPI TokenApiCreatePubKeyFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId, uint8_t updateAccess,
                                        uint8_t useAccess, uint32_t keySizeWord) {
    Call c(h, kOrdCreatePubKeyFile);
    if (c.rv != 0) {
        return c.rv;
    }
    if (!KeyWordValid(keySizeWord)) {
        return kTokenApiBadParam;
    }
    // Public key files are readable by anyone; the creator sets only the update and use rights.
    uint8_t access[3] = {kTokenAccessAlways, updateAccess, useAccess};
    return CreateAny(c, fileId, TokenPubKeyFileSize(keySizeWord), kFilePubKey, access, keySizeWord);
}

uint32_t DVAPI TokenApiCreatePriKeyFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId, uint32_t one,
                                        uint8_t updateAccess, uint8_t useAccess, uint32_t keySizeWord) {
    Call c(h, kOrdCreatePriKeyFile);
    if (c.rv != 0) {
        return c.rv;
    }
    if (!KeyWordValid(keySizeWord)) {
        return kTokenApiBadParam;
    }
    uint8_t access[3] = {0xFF, updateAccess, useAccess};
    return CreateAny(c, fileId, TokenPriKeyFileSize(keySizeWord), kFilePriKey, access, keySizeWord);
}

uint32_t DVAPI TokenApiCreateFile(TokenApiHandle h, uint32_t reserved, uint32_t fileId, uint32_t size,
                                  uint8_t readAccess, uint8_t updateAccess, uint8_t deleteAccess) {
    Call c(h, kOrdCreateFile);
    if (c.rv != 0) {
        return c.rv;
    }
    // Rights are passed in the order read, update, delete.
    uint8_t access[3] = {readAccess, updateAccess, deleteAccess};
    return CreateAny(c, fileId, size, kFilePlain, access, 0);
}

uint32_t DVAPI TokenApiGenRsaKeyPair(TokenApiHandle h, uint32_t reserved1, uint32_t reserved2, uint32_t pubFileId,
                                     uint32_t priFileId, uint32_t keySizeWord) {
    Call c(h, kOrdGenRsaKeyPair);
    if (c.rv != 0) {
        return c.rv;
    }
    if (c.hs->app < 0) {
        return kTokenApiConditions;
    }
    if (!KeyWordValid(keySizeWord)) {
        return kTokenApiBadParam;
    }
    FileRecord* pub = FindFile(c.dev, c.hs->app, pubFileId);
    FileRecord* pri = FindFile(c.dev, c.hs->app, priFileId);
    // Both files must exist in the selected application.
    if (pub == nullptr || pri == nullptr) {
        return kTokenApiAbsent;
    }
    uint32_t k = TokenKeyBytes(keySizeWord);
    // Kinds must match, and each file must hold at least the record size for the requested key
    // size.
    if (pub->kind != kFilePubKey || pri->kind != kFilePriKey || pub->size < TokenPubKeyFileSize(keySizeWord) ||
        pri->size < TokenPriKeyFileSize(keySizeWord)) {
        return kTokenApiBadData;
    }
    if (!AccessGranted(pub->access[kAccUpdate], c.hs->sec) || !AccessGranted(pri->access[kAccUpdate], c.hs->sec) ||
        !AccessGranted(pri->access[kAccDelete], c.hs->sec)) {
        return kTokenApiNotAllowed;
    }
    RsaParts parts;
    // A pooled key from the store is tried first, and a fresh key is generated only when none is
    // taken. With k 128 that means 1024 bits.
    if (!TakePooledKey(c.session->dir, 8 * k, &parts) && !GenerateRsa(8 * k, &parts)) {
        return kTokenApiBadData;
    }
    WritePubRecord(FileData(c.dev, pub), pub->size, parts);
    WritePriRecord(FileData(c.dev, pri), pri->size, parts);
    // The parts are wiped once both records are written.
    WipeParts(&parts);
    return 0;
}

static uint32_t DataOp(TokenApiHandle h, uint32_t ordinal, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                       uint32_t inLength) {
    Call c(h, ordinal);
    if (c.rv != 0) {
        return c.rv;
    }
    if (outLength == nullptr || (in == nullptr && inLength > 0)) {
        return kTokenApiBadParam;
    }
    HandleState* hs = c.hs;
    // The RSA path serves EncryptData and DecryptData alike, with the private key.
    if (hs->op == kOpRsa) {
        FileRecord* f = hs->app >= 0 ? FindFile(c.dev, hs->app, hs->keyFileId) : nullptr;
        if (f == nullptr || f->kind != kFilePriKey) {
            return kTokenApiAbsent;
        }
        if (!AccessGranted(f->access[kAccDelete], hs->sec)) {
            return kTokenApiNotAllowed;
        }
        uint32_t k = TokenKeyBytes(hs->keyWord);
        // Input must be exactly k bytes: 128 for a 1024-bit key.
        if (inLength != k) {
            return kTokenApiBadData;
        }
        // A null out gives 0 with k written back; a short buffer gives kTokenApiWrongLength with k
        // written back.
        if (out == nullptr || *outLength < k) {
            *outLength = k;
            return out == nullptr ? 0u : static_cast<uint32_t>(kTokenApiWrongLength);
        }
        if (!PrivateOperation(FileData(c.dev, f), f->size, in, k, out)) {
            return kTokenApiBadData;
        }
        *outLength = k;
        return 0;
    }
    bool encrypt = ordinal == kOrdEncryptData;
    // The direction must match the last Init; RSA and the other direction give
    // kTokenApiConditions.
    if (hs->op != (encrypt ? kOpSymEncrypt : kOpSymDecrypt)) {
        return kTokenApiConditions;
    }
    // Input must be whole cipher blocks: with a 16-byte block, 40 bytes gives
    // kTokenApiWrongLength. Output is as long as the input.
    if (inLength % CardCipherBlock(hs->symAlg) != 0) {
        return kTokenApiWrongLength;
    }
    if (out == nullptr || *outLength < inLength) {
        *outLength = inLength;
        return out == nullptr ? 0u : static_cast<uint32_t>(kTokenApiWrongLength);
    }
    if (!CardCipher(hs->symAlg, hs->symMode, encrypt, hs->symKey, hs->symKeyLength, hs->iv, in, inLength, out)) {
        return kTokenApiBadData;
    }
    *outLength = inLength;
    return 0;
}

uint32_t DVAPI TokenApiEncryptData(TokenApiHandle h, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                                   uint32_t inLength, uint32_t reserved) {
    return DataOp(h, kOrdEncryptData, out, outLength, in, inLength);
}

uint32_t DVAPI TokenApiDecryptData(TokenApiHandle h, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                                   uint32_t inLength, uint32_t reserved) {
    return DataOp(h, kOrdDecryptData, out, outLength, in, inLength);
}

static uint32_t SymInit(TokenApiHandle h, uint32_t ordinal, uint32_t algorithm, uint8_t mode,
                        const uint8_t* keyBlock) {
    Call c(h, ordinal);
    if (c.rv != 0) {
        return c.rv;
    }
    // The old key is dropped first, so a failed init leaves the handle with no operation at all.
    c.hs->DropKey();
    if (keyBlock == nullptr || algorithm > kTokenSymAlg18 || mode > kTokenModeCbc) {
        return kTokenApiBadParam;
    }
    // Two algorithms also require their capability bit in the image.
    if ((algorithm == kTokenSymAlg17 && (c.dev->capability & kTokenCapAlg17) == 0) ||
        (algorithm == kTokenSymAlg18 && (c.dev->capability & kTokenCapAlg18) == 0)) {
        return kTokenApiNotSupported;
    }
    TokenKeyBlock kb;
    memcpy(&kb, keyBlock, sizeof(kb));
    // The lengths are read little-endian from the caller's raw bytes by offset, not from the
    // copied struct's fields.
    uint32_t keyLength = LoadLe32(keyBlock + offsetof(TokenKeyBlock, keyLength));
    uint32_t ivLength = LoadLe32(keyBlock + offsetof(TokenKeyBlock, ivLength));
    uint32_t block = CardCipherBlock(algorithm);
    // Triple DES takes 16 or 24 key bytes, algorithm 17 takes 16, and the others take 32. No key
    // length above 32 gets through, so the copy fits symKey.
    bool keyOk = algorithm == kTokenSymDes3 ? (keyLength == 16 || keyLength == 24)
                                            : keyLength == (algorithm == kTokenSymAlg17 ? 16u : 32u);
    // ECB may leave out the IV or give a full block; every other mode needs exactly one block.
    bool ivOk = mode == kTokenModeEcb ? (ivLength == 0 || ivLength == block) : ivLength == block;
    if (!keyOk || !ivOk) {
        // The local copy of the key block is zeroed on both exits.
        memset(&kb, 0, sizeof(kb));
        return kTokenApiBadData;
    }
    memcpy(c.hs->symKey, kb.key, keyLength);
    c.hs->symKeyLength = keyLength;
    memcpy(c.hs->iv, kb.iv, ivLength);
    c.hs->symAlg = algorithm;
    c.hs->symMode = mode;
    c.hs->op = ordinal == kOrdEncryptInit ? kOpSymEncrypt : kOpSymDecrypt;
    memset(&kb, 0, sizeof(kb));
    return 0;
}

uint32_t DVAPI TokenApiEncryptInit(TokenApiHandle h, uint32_t algorithm, uint8_t mode, const uint8_t* keyBlock) {
    return SymInit(h, kOrdEncryptInit, algorithm, mode, keyBlock);
}

uint32_t DVAPI TokenApiDecryptInit(TokenApiHandle h, uint32_t algorithm, uint8_t mode, const uint8_t* keyBlock) {
    return SymInit(h, kOrdDecryptInit, algorithm, mode, keyBlock);
}

}  // extern "C"

#if defined(_WIN32)
#include <windows.h>

// The stand-in stays in the process once loaded: its OpenSSL registers an
// exit handler with the process, which must still find its code when a
// client (pkcs11-tool, say) has unloaded the module that brought it in.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE self = nullptr;
        // GET_MODULE_HANDLE_EX_FLAG_PIN keeps the module loaded until the process ends, whatever
        // FreeLibrary calls follow. The returned handle is not needed.
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCSTR>(instance), &self);
    }
    return TRUE;
}
#endif
