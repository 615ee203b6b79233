// The change planner of the II slot records: given the container table a
// record holds (and what it cached and registered of it) and the table the
// key reports now, which registrations to delete, which certificates to
// read and which to register. Pure code, no slot or store call, so that
// every case of the refresh is tested natively.
//
// A key pair is "the same" as before when its container keeps its name
// and the pair its certificate length, and the record holds the bytes.
// When the whole container record is unchanged and the key reported no
// content change, nothing is read or written. Otherwise a same-length
// certificate is read again and compared with the cached bytes first: a
// certificate renewed into the same container with an equal length is a
// different certificate.
#ifndef TOOLS_COMMON_II_SLOT_PLAN_H
#define TOOLS_COMMON_II_SLOT_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ii/slot/slot_api.h"

// Key specs of the two pairs of a container.
enum : uint32_t { kIIExchangeSpec = 1, kIISignatureSpec = 2 };

// The most containers a key reports (ContainerEnum writes at most 16).
enum : uint32_t { kIIMaxContainers = 16 };

// What the record knows of one key pair (index 2 * container + spec - 1).
struct IIPairState {
    uint8_t cached;      // the record holds the certificate's bytes
    uint8_t registered;  // the record registered them in the store
    uint8_t compared;    // 0 not compared; 1 the key's bytes equal the cache; 2 they differ
};

struct IIPlanInput {
    const ContainerInfo* old_rows;  // the record's table (may be null when old_count is 0)
    uint32_t old_count;
    const ContainerInfo* new_rows;  // the key's table now
    uint32_t new_count;
    // One entry per pair of max(old_count, new_count) containers; null
    // when the record caches nothing.
    const IIPairState* pairs;
    bool registering;       // the key's certificates belong in the store now
    bool content_changed;   // the key reported a content change (or a new key)
    bool reregister;        // register every allowed pair again (tables rebuilt)
};

enum IIPlanAction : uint8_t {
    kIIPlanCompare = 1,   // read the certificate and compare it with the cache
    kIIPlanDelete = 2,    // delete the registrations of the old row's name and this spec
    kIIPlanDrop = 3,      // free the cached certificate
    kIIPlanLoad = 4,      // read the certificate into the cache
    kIIPlanRegister = 5,  // register the cached certificate under the new row's name
};

struct IIPlanStep {
    uint8_t action;     // IIPlanAction
    uint8_t container;  // index into the rows
    uint8_t spec;       // kIIExchangeSpec or kIISignatureSpec
};

// The pairs of container i: flag, SM2 flag and certificate length of spec.
bool IIPairHasCert(const ContainerInfo& row, uint32_t spec);
bool IIPairIsSm2(const ContainerInfo& row, uint32_t spec);
uint32_t IIPairCertLength(const ContainerInfo& row, uint32_t spec);

// Fills *steps with the plan and returns true; or, when some same-length
// certificates must be compared first, fills it with their kIIPlanCompare
// steps only and returns false: the caller reads them, records the result
// in the pairs' `compared` and plans again. A complete plan lists every
// deletion, then every drop, then every load, then every registration,
// each in container order with the exchange pair before the signature
// pair. Counts above kIIMaxContainers are taken as kIIMaxContainers.
bool PlanSlotRecordChanges(const IIPlanInput& in, std::vector<IIPlanStep>* steps);

#endif
