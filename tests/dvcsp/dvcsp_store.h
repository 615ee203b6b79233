// The V2.0 stand-in's device store: one file, dvcsp.bin, in the directory
// named by DVCSP_STORE, mapped by every process that loads the stand-in
// and by dvcspctl. Fixed-width little-endian layout, the same for 32- and
// 64-bit processes (DVCSP.md has the whole picture). The mapped-file and
// named-mutex helpers are the older token stand-in's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/dvtoken/dv_store.h"
#include "tools/common/dvcsp_api.h"

namespace dvcsp {

enum : uint32_t {
    kStoreMagic = 0x53435644,  // "DVCS"
    kLayoutVersion = 1,
    kSlots = DVCSP_SLOT_COUNT,
    kContainers = DVCSP_CONTAINER_COUNT,
    kEntries = DVCSP_TABLE_ENTRIES,
    kRows = kSlots + 1,        // row 0: entries without a slot, and bad slot ids
    kMaxCert = 4096,
    kMaxName = 63,
    kMaxText = 36,             // label and serial characters
    kMaxRows = 4096,           // entry 9's counts as the test sets them
    kMaxReaders = 64,          // readers without a key a test may add
    kFirstExtraReader = kSlots + 1,
};

#define DVCSP_STORE_FILE "dvcsp.bin"
#define DVCSP_STORE_ENV "DVCSP_STORE"
// Defaults of a key made by `key` (test values, never a deliverable's).
#define DVCSP_TEST_PIN "11223344"
enum : uint32_t { kDefaultTries = 6 };

struct ContainerRec {
    char name[64];     // "" = the position is empty
    uint32_t exchLen;  // 0 = no exchange certificate
    uint32_t sigLen;   // 0 = no signature certificate
    uint8_t exch[kMaxCert];
    uint8_t sig[kMaxCert];
};
static_assert(sizeof(ContainerRec) == 8264, "ContainerRec layout");

struct DeviceRec {
    uint32_t present;   // 1 = plugged
    uint32_t keyed;     // 1 = a key was laid out (`key`)
    uint32_t changes;   // + 1 at every change of the slot or its key
    uint32_t flags;     // token flags (DVCSP_TOKEN_*)
    char label[36];     // NUL-padded (no NUL at 36 characters)
    char serial[36];    // NUL-padded (no NUL at 36 characters)
    uint8_t pin[DVCSP_MAX_PIN];
    uint32_t pinLen;
    uint32_t tries;
    uint32_t maxTries;
    // Entry 9's answers, 0 for the default (kContainers, the count rule):
    // the count a null array is given, and the count a call with an array
    // is given (records past the positions are empty).
    uint16_t rowsListed;
    uint16_t rowsFilled;
    ContainerRec containers[kContainers];
};
static_assert(offsetof(DeviceRec, label) == 16, "DeviceRec layout");
static_assert(sizeof(DeviceRec::label) == kMaxText && sizeof(DeviceRec::serial) == kMaxText, "DeviceRec layout");
static_assert(offsetof(DeviceRec, pin) == 88, "DeviceRec layout");
static_assert(offsetof(DeviceRec, rowsListed) == 132, "DeviceRec layout");
static_assert(offsetof(DeviceRec, containers) == 136, "DeviceRec layout");

struct StoreImage {
    uint32_t magic;
    uint32_t version;
    uint32_t refuseDelete;       // 1: CRYPT_DELETEKEYSET is refused
    uint32_t refuseLengthQuery;  // 1: entry 12 refuses a null buffer
    uint32_t calls[kRows][kEntries];   // calls seen, per slot row and entry
    uint32_t faults[kRows][kEntries];  // one-shot result of the next call; 0 = none
    DeviceRec devices[kSlots];
    // Switches added after the devices, so that nothing above moves (a
    // store made before is extended with zeros, their defaults):
    uint32_t walkByOrdinal;          // 1: PP_ENUMCONTAINERS' CRYPT_NEXT counts in the current list
    uint32_t extraReaders;           // readers without a key listed after the plugged slots
    uint32_t listFault;              // one-shot result of the next entry-0 call with an array
    uint32_t emptyReads[kRows];      // 1: the slot's next entry-12 call with a buffer answers length 0
};
static_assert(offsetof(StoreImage, calls) == 16, "StoreImage layout");
static_assert(offsetof(StoreImage, faults) == 16 + 4 * kRows * kEntries, "StoreImage layout");
static_assert(offsetof(StoreImage, devices) == 16 + 8 * kRows * kEntries, "StoreImage layout");
static_assert(offsetof(StoreImage, walkByOrdinal) == offsetof(StoreImage, devices) + kSlots * sizeof(DeviceRec),
              "StoreImage layout");
static_assert(offsetof(StoreImage, emptyReads) == offsetof(StoreImage, walkByOrdinal) + 12, "StoreImage layout");

// The store directory of this process (DVCSP_STORE), "" when unset.
std::string StoreDir();
std::string StorePath(const std::string& dir);

// An open store: the mapping and the mutex that every access takes
// (writes and multi-field reads alike, so no one sees half a change).
class Store {
public:
    // Opens an existing store; false when it is missing or not a store.
    bool Open(const std::string& dir);
    bool isOpen() const { return image_ != nullptr; }
    StoreImage* image() const { return image_; }
    dvsim::NamedMutex& mutex() { return mutex_; }

private:
    dvsim::MappedFile file_;
    dvsim::NamedMutex mutex_;
    StoreImage* image_ = nullptr;
};

// Takes the store's mutex for a scope.
class StoreLock {
public:
    explicit StoreLock(Store& s) : guard_(s.mutex()) {}
    bool locked() const { return guard_.locked(); }

private:
    dvsim::MutexGuard guard_;
};

// Name of the device lock of entries 4 and 5 (apart from the store mutex).
#define DVCSP_DEVICE_LOCK_KIND "dvcsp_device"

// Counts a call and takes a pending fault of (row, entry): the fault's
// code, or 0 when none was set.
uint32_t CountAndFault(Store& s, uint32_t row, uint32_t entry);

// ---- Test control: changes made to the store directly ----

// Creates the directory (when missing) and an empty store (an existing one
// is kept).
bool CreateStore(const std::string& dir);
// Lays out a key in slot 1..8 (label and serial up to 32 characters, the
// token flags), with no containers, the test PIN and its tries, and plugs it.
bool SetKey(const std::string& dir, uint32_t slot, const std::string& serial, const std::string& label,
            uint32_t flags);
bool Plug(const std::string& dir, uint32_t slot);
bool Unplug(const std::string& dir, uint32_t slot);
// Writes container position `index` (name up to 63 characters; "" empties
// it) with the DER certificates given (empty: none; at most kMaxCert bytes).
bool SetContainer(const std::string& dir, uint32_t slot, uint32_t index, const std::string& name,
                  const std::vector<uint8_t>& exch, const std::vector<uint8_t>& sig);
bool SetPin(const std::string& dir, uint32_t slot, const std::string& pin, uint32_t tries);
// The next call of `entry` for slot `slot` (0: the entries without a slot)
// answers `code` (0 clears).
bool SetFault(const std::string& dir, uint32_t slot, uint32_t entry, uint32_t code);
bool SetRefuseDelete(const std::string& dir, bool refuse);
// Entry 12 with a null buffer: answered with the length (on, the default)
// or refused with DVCSP_RC_BAD_ARGUMENT (off).
bool SetLengthQuery(const std::string& dir, bool answered);
// Entry 9's counts for the key in slot (see DeviceRec); listed 0 puts
// the defaults back, filled 0 means listed. At most 4096 each.
bool SetRows(const std::string& dir, uint32_t slot, uint32_t listed, uint32_t filled);
// PP_ENUMCONTAINERS' CRYPT_NEXT: after the container last returned (off,
// the default) or the next place in the list as it is now (on), so that a
// container deleted meanwhile makes the walk skip the one after it.
bool SetWalkByOrdinal(const std::string& dir, bool on);
// Entry 0 lists `count` (at most kMaxReaders) readers without a key after
// the plugged slots, ids kFirstExtraReader on; entry 2 answers their
// records (present 0). 0 takes them away.
bool SetExtraReaders(const std::string& dir, uint32_t count);
// The next call of entry 0 with an array answers `code`, once (0 clears).
bool SetListFault(const std::string& dir, uint32_t code);
// The next call of entry 12 on slot with a buffer answers 0 with a length
// of 0 and writes nothing, once.
bool SetEmptyRead(const std::string& dir, uint32_t slot);
// Calls of `entry` seen for slot `slot` (0: without a slot); ~0u on error.
uint32_t CallCount(const std::string& dir, uint32_t slot, uint32_t entry);

}  // namespace dvcsp
