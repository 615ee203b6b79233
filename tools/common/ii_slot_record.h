// What the tools keep of each II key (IISlotRecord): the slot and token
// information, the container table, the certificates read from it, and
// the key's registrations in the current user's "MY" store under the II
// provider's name. One record per II device slot: a table of 12 indexed
// by slot id - 1, so that a key plugged after start gets its record and
// no record is ever rebound to another slot.
//
// A key's certificates are registered only once its user PIN has been
// changed from its issued value, never for SM2 pairs, exchange pair before
// signature pair; a key that is gone, not initialised (token flag 0x400
// clear) or whose PIN change is due again has its registrations removed.
//
// The record is one piece of code for both programs that keep it: the
// token manager (kIIRecordTool) and the certificate registrar
// (kIIRecordRegistrar), which also sets the key's UI language to its own
// and notes whether a container's certificates are an enterprise's or a
// bank customer's.
//
// Threads: a record is refreshed by one thread at a time (the programs
// serialise on their key-tree lock); every refresh holds the II library's
// machine-wide device lock (IILock(0)) for its whole run.
#ifndef TOOLS_COMMON_II_SLOT_RECORD_H
#define TOOLS_COMMON_II_SLOT_RECORD_H

#include <stdint.h>

#include <vector>

#include "ii/slot/slot_api.h"
#include "tools/common/ii_slot_plan.h"

enum IIRecordVariant : uint32_t { kIIRecordTool = 0, kIIRecordRegistrar = 1 };

// Record states, set from slot events and consumed by the refresh.
enum : uint32_t { kIIStateNone = 0, kIIStateInserted = 1, kIIStateRemoved = 2, kIIStateChanged = 3 };

// PIN-change state before it was read.
enum : uint8_t { kIIPinStateUnread = 255 };

// One container's certificates: each pair's bytes as the key gave them
// (never more than its record's length), and, in the registrar's records,
// whether a certificate of the container is an enterprise's or a bank
// customer's. A certificate larger than kMaxCertificateBytes is never
// cached.
struct IICertCacheEntry {
    std::vector<uint8_t> sig_cert;
    std::vector<uint8_t> exch_cert;
    uint32_t enterprises;
    uint32_t customers;
    IIPairState exch_state;  // cached / registered by this record
    IIPairState sig_state;
};

struct IISlotRecord {
    char provider_name[96];        // II_PROVIDER_NAME, zero-filled
    uint32_t state;                // kIIState*
    SlotInfo slot_info;            // as the last event or refresh gave it
    uint32_t tables_rebuilt;       // register every allowed pair again (set by a caller, or by a
                                   // refresh that finds another container count)
    std::vector<ContainerInfo> containers;
    std::vector<IICertCacheEntry> cert_cache;  // one entry per container
    int32_t slot_id;               // 1..12; -1 unbound
    uint32_t initialised;          // token flags bit 0x400
    uint8_t pin_change_state;      // 1 changed, 0 first change due, 255 unread
    TokenInfo token_info;
    uint32_t container_count;
    uint32_t pin_cached;           // the II library holds a cached user PIN for the key
    uint8_t access_text[16];       // fixed text; nothing reads it
    char serial[33];
    // The key whose tables the record holds (device id), so that another
    // key in the same slot is never taken for it.
    char bound_device[33];
    uint32_t store_error;          // the last store error of the last refresh, 0 when none
    IIRecordVariant variant;
    uint8_t ui_language;           // registrar: 0 Simplified Chinese, 1 English, 2 Traditional Chinese
};

// Constructs a record: unbound, no tables, PIN-change state 255.
void InitSlotRecordII(IISlotRecord* record, IIRecordVariant variant, uint8_t ui_language);

// Binds the record to slot (1..12) and reads its slot information under
// the device lock; TRUE when that read returned 0. A slot of 0 returns TRUE
// without reading; other slots outside 1..12 FALSE.
bool BindSlotRecordII(IISlotRecord* record, int32_t slot);

// Refreshes the record from its key under the device lock: slot and token
// information, serial, PIN-change state, cached-PIN flag, container table,
// certificates, registrations (see the planner). A state of
// kIIStateInserted or kIIStateChanged, or the slot information's
// content-changed bit, makes it compare the certificates' bytes; another
// container count than the record holds registers every allowed pair
// again (its certificates read and compared first); the state
// is set to kIIStateNone after a refresh that worked, while one that failed
// leaves the record marked (kIIStateChanged when it had no state) for the
// next RefreshSlotTableII. A failing slot call stops the
// reading, keeps what was read (the certificates of other pairs are still
// handled) and makes the result FALSE; store errors are kept in
// store_error and do not, nor does a certificate the record refuses (a
// record length of 0 or above kMaxCertificateBytes, or a reply of 0 bytes
// or longer than the record): the key stays with its other certificates. FALSE at once for an unbound record.
bool ReadSlotRecordII(IISlotRecord* record);

// Reads the certificate of (container, key spec) into the cache entry,
// under the device lock. TRUE when read; FALSE (the entry empty) when the
// read failed, or the key's length is 0 or above kMaxCertificateBytes.
bool LoadContainerCertII(IISlotRecord* record, uint32_t container, uint32_t key_spec);

// Registers a certificate of an II key in "MY" under the II provider's
// name (RegisterCertificate with II_PROVIDER_NAME, no friendly name): 0 or
// the error of the first step that failed.
uint32_t AddCertToStoreII(const uint8_t* der, uint32_t length, uint32_t key_spec, const char* container_name);

// Deletes from "MY" every registration of the II provider for the
// container (null: any container) and key spec
// (DeleteProviderCertificates; entries without a provider name are other
// software's and stay). 0, or -1 when the store cannot be opened, a name
// is refused or a registration could not be deleted.
int32_t DeleteCertFromStoreII(uint32_t key_spec, const char* container_name);

// Forgets the key's content: flags cleared, PIN-change state 255, every
// registration of its containers deleted (both key specs), tables freed.
void ClearSlotRecordII(IISlotRecord* record);

// Frees the container table and the certificate cache.
void FreeContainerTablesII(IISlotRecord* record);

// The destructor's work: the tables and certificates freed.
void ReleaseSlotRecordII(IISlotRecord* record);

// The 12 records, one per II device slot.
struct IISlotTable {
    IISlotRecord records[SLOT_COUNT];
};

void InitSlotTableII(IISlotTable* table, IIRecordVariant variant, uint8_t ui_language);

// The record of a slot id (1..12), or null.
IISlotRecord* SlotRecordOfII(IISlotTable* table, uint32_t slot_id);

// Lists the slots (which starts the library's device watch), binds every
// record to its slot and gives kIIStateInserted to those whose slot holds
// a key. 0, the slot list's error, or 1 when a slot could not be read.
uint32_t BindSlotTableII(IISlotTable* table);

// Takes the records of a slot event (any number, any order; records with
// a slot id outside 1..12 are ignored) under the device lock: a record
// whose key came or went gets kIIStateInserted or kIIStateRemoved, one
// whose key reported a content change kIIStateChanged; the event's slot
// information is kept. Returns how many records got a state.
uint32_t ApplySlotEventII(IISlotTable* table, const SlotInfo* infos, uint32_t count);

// Refreshes every record that has a state (a record whose refresh failed
// keeps one, so each pass tries it again). 0 when each refresh worked,
// else the number that failed.
uint32_t RefreshSlotTableII(IISlotTable* table);

void ReleaseSlotTableII(IISlotTable* table);

#endif
