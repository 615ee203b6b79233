// A provider library that answers Pallix's five slot-table entries as a
// test scripts them, for the answers the II provider's test flavour never
// gives: it always lists its 12 slots, and its lock, list and slot
// information do not fail on demand. Built as pallix_slot_standin.dll and
// copied under the provider's name into a folder beside a copy of
// Pallix.dll; the test binds the same file by the same path and scripts it
// through SlotStandinSet.
//   SlotLock(0)          lock_rc
//   SlotUnlock(0)        0, counted
//   SlotList(ids, &n)    n = list_count; ids 1..list_count (at most 12); list_rc
//   SlotGetInfo(s, out)  a zeroed record with slot id s, states[s - 1] and the
//                        33 serial bytes as given (no terminator added); info_rc
//   SlotConnect(s, 0)    connect_rc
// GetSlotFunctionList fills those five entries and version 4, and leaves
// the others as they were.
#ifndef TESTS_KEYAPI_SLOT_TABLE_STANDIN_H
#define TESTS_KEYAPI_SLOT_TABLE_STANDIN_H

#include <stdint.h>

struct SlotStandinScript {
    uint32_t lock_rc;
    uint32_t list_rc;
    uint32_t list_count;
    uint32_t info_rc;
    uint32_t connect_rc;
    uint8_t states[12];
    char serial[33];
};

typedef void (*PFN_SlotStandinSet)(const SlotStandinScript* script);
// The SlotUnlock calls since the last SlotStandinSet.
typedef uint32_t (*PFN_SlotStandinUnlocks)(void);

#endif
