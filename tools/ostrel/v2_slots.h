// The token manager's V2.0 keys as it keeps them, and their reading from
// the library's slot list: no window, so that the rules run natively under
// the sanitizers against a table of the test's own.
#pragma once

#include <stdint.h>

#include <vector>

#include "tools/common/dvcsp_api.h"

// A V2.0 key as the tool keeps it.
struct V2KeyEntry {
    uint32_t slot_id = 0;
    DvcspSlotInfo record = {};              // the library's slot record (present: byte 38)
    std::vector<uint8_t> containers;        // this key's container records, 112 bytes each
    uint32_t container_count = 0;
};

// The slots the library lists, read into *keys by slot id (a slot seen
// for the first time gets an entry), the entries in slot id order. The
// count first, then an array of that many ids, the library told its room;
// a second call that fails (a key plugged between the two calls makes the
// room too small; the library may fail for reasons of its own) is tried
// again from the count, a few times at most. Every id listed is read; the
// first kDvcspMaxSlots of them are followed. The entries of slots no
// longer followed are dropped once every read has succeeded, their slot
// ids appended to *gone (may be null), so that a library whose ids change
// does not add an entry at every refresh. The first failing call's result
// (the entries then marked absent, none dropped), else 0. Under the
// library's lock.
uint32_t ReadSlotsV2(const DvcspFunctionList& table, std::vector<V2KeyEntry>* keys, std::vector<uint32_t>* gone);
