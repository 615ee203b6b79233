// The stand-in token's persistent device store: one file per virtual token
// and a topology file, in the directory named by DVSIM_STORE, mapped by
// every process that uses the stand-in. Fixed-width little-endian layout,
// the same for 32- and 64-bit processes (TOKEN.md has the whole picture).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "legacy/services/token_api.h"

namespace dvsim {

enum : uint32_t {
    kTopologyMagic = 0x50545644,  // "DVTP"
    kDeviceMagic = 0x4B545644,    // "DVTK"
    kPoolMagic = 0x4C505644,      // "DVPL"
    kLayoutVersion = 1,
    kMaxDevices = kTokenMaxHidDevices,
    kCounterRows = kMaxDevices + 1,  // the last row counts calls without a device
    kCounterColumns = 64,
    kTopologySize = 4096,
    kDeviceSize = 256 * 1024,
    kMaxApps = 4,
    kMaxFiles = 256,
    kDataOffset = 8192,
    kDataSize = kDeviceSize - kDataOffset,
    kFileOverhead = 16,           // bytes of free space each file costs beyond its size
    kDefaultCapacity = 64000,
    kPoolEntries = 16,
};

enum FaultKind : uint32_t { kFaultNone = 0, kFaultCode = 1, kFaultPull = 2 };
// How a wrong PIN is answered: the status word with the tries left, or the
// bare 160 some of the token maker's library versions give.
enum WrongPinAnswer : uint32_t { kWrongPinStatus = 0, kWrongPinLegacy = 1 };

struct DeviceSlot {
    uint32_t present;     // 1 = plugged
    uint32_t generation;  // + 1 at every plug, unplug and exchange
    uint32_t faultKind;   // FaultKind
    uint32_t faultAfter;  // the fault hits the faultAfter-th mutating call from now
    uint32_t faultCode;   // result of a kFaultCode fault
    uint32_t wrongPinAnswer;  // WrongPinAnswer of a wrong PIN
    uint32_t reserved[2];
};
static_assert(sizeof(DeviceSlot) == 32, "DeviceSlot layout");

struct Topology {
    uint32_t magic;
    uint32_t version;
    uint32_t nextSerial;  // serial digits handed out by exchange
    uint32_t reserved;
    DeviceSlot devices[kMaxDevices];
    uint32_t calls[kCounterRows][kCounterColumns];  // per device and ordinal
};
static_assert(offsetof(Topology, devices) == 16, "Topology layout");
static_assert(offsetof(Topology, calls) == 336, "Topology layout");
static_assert(sizeof(Topology) <= kTopologySize, "Topology layout");

struct AppRecord {
    uint8_t used;
    uint8_t userTries, userMax, soTries, soMax;
    uint8_t userPinLength, soPinLength;
    uint8_t reserved;
    char name[32];
    uint8_t userPin[32];
    uint8_t soPin[32];
};
static_assert(sizeof(AppRecord) == 104, "AppRecord layout");

enum FileKind : uint8_t { kFilePlain = 0, kFilePubKey = 1, kFilePriKey = 2 };
// Access byte positions. A key file's third byte is also its use access.
enum : uint32_t { kAccRead = 0, kAccUpdate = 1, kAccDelete = 2 };

struct FileRecord {
    uint8_t used;
    uint8_t app;       // index into apps
    uint8_t kind;      // FileKind
    uint8_t finished;
    uint16_t id;
    uint8_t access[3];
    uint8_t reserved;
    uint32_t size;
    uint32_t offset;   // from the start of the data area
    uint32_t keySizeWord;
};
static_assert(sizeof(FileRecord) == 24, "FileRecord layout");

struct DeviceImage {
    uint32_t magic;
    uint32_t version;
    char serial[32];        // 16 characters, NUL-terminated
    uint32_t deviceWord;    // parameter 0x1002
    uint32_t capability;    // parameter 0x1005
    uint32_t capacity;      // bytes of file space
    uint32_t wipeCount;     // + 1 whenever applications are wiped or replaced
    uint8_t cosInfo[16];    // ordinal 36; bytes 9-10 the BCD version
    AppRecord apps[kMaxApps];
    FileRecord files[kMaxFiles];
};
static_assert(offsetof(DeviceImage, apps) == 72, "DeviceImage layout");
static_assert(sizeof(DeviceImage) <= kDataOffset, "DeviceImage layout");

// A key pair waiting to be handed out by ordinal 47 (a test hook: RSA-2048
// generation is slow where 32-bit code is emulated). Numbers big-endian,
// right-aligned in their fields.
struct PoolEntry {
    uint32_t bits;
    uint32_t used;  // 1 = ready to hand out
    uint8_t n[256];
    uint8_t p[128], q[128], dp[128], dq[128], qinv[128];
};
static_assert(sizeof(PoolEntry) == 904, "PoolEntry layout");
struct KeyPool {
    uint32_t magic;
    uint32_t version;
    PoolEntry entries[kPoolEntries];
};

// ---- Platform: mapped files and named mutexes ----

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    // Maps `size` bytes of the file; create makes (and zero-extends) it.
    bool Open(const std::string& path, size_t size, bool create);
    void Close();
    uint8_t* data() const { return view_; }
    bool isOpen() const { return view_ != nullptr; }

private:
    uint8_t* view_ = nullptr;
    size_t size_ = 0;
    void* file_ = nullptr;
    void* mapping_ = nullptr;
    int fd_ = -1;
};

// A mutex shared by every process and recursive for the thread that holds
// it. Abandoned by a process that died holding it counts as acquired.
class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    bool Open(const std::string& storeDir, const std::string& kind);
    // true when acquired within timeoutMs (0xFFFFFFFF waits).
    bool Lock(uint32_t timeoutMs);
    // false when the calling thread does not hold it.
    bool Unlock();

private:
    void* impl_ = nullptr;
};

class MutexGuard {
public:
    explicit MutexGuard(NamedMutex& m) : m_(m) { locked_ = m_.Lock(0xFFFFFFFFu); }
    ~MutexGuard() {
        if (locked_) {
            m_.Unlock();
        }
    }
    bool locked() const { return locked_; }

private:
    NamedMutex& m_;
    bool locked_;
};

// The store directory of this process (DVSIM_STORE), "" when unset.
std::string StoreDir();
std::string TopologyPath(const std::string& dir);
std::string DevicePath(const std::string& dir, uint32_t n);
std::string PoolPath(const std::string& dir);
// A hash of the directory text: names the store's mutexes.
std::string StoreTag(const std::string& dir);

// Counts a call (atomic on the shared mapping).
void CountCall(Topology* topo, uint32_t row, uint32_t ordinal);

}  // namespace dvsim
