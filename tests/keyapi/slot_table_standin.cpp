/*
 * Answers a slot table's entries from a script that SlotStandinSet copies in: GetSlotFunctionList
 * hands out the entry points, and each entry returns the scripted code. Unlocks are counted
 * atomically, and each new script resets the count.
 */
#include "tests/keyapi/slot_table_standin.h"

#include <string.h>

#include <atomic>

#include "ii/slot/slot_api.h"

namespace {

SlotStandinScript g_script = {};
std::atomic<uint32_t> g_unlocks{0};

uint32_t SLOT_CALL Lock(uint32_t) { return g_script.lock_rc; }

uint32_t SLOT_CALL Unlock(uint32_t) {
    ++g_unlocks;
    return 0;
}

uint32_t SLOT_CALL List(uint32_t* ids, uint32_t* count) {
    *count = g_script.list_count;
    // The count reports list_count as scripted, but ids are written only when the array is given
    // and only up to SLOT_COUNT; list_count 3 writes 1, 2, 3.
    for (uint32_t i = 0; ids != nullptr && i < g_script.list_count && i < SLOT_COUNT; ++i) {
        ids[i] = i + 1;
    }
    return g_script.list_rc;
}

uint32_t SLOT_CALL GetInfo(uint32_t slot, uint8_t* out) {
    SlotInfo info;
    memset(&info, 0, sizeof info);
    info.slot_id = slot;
    // A slot outside 1 to SLOT_COUNT gets state 0 instead of indexing past states.
    info.state = slot >= 1 && slot <= SLOT_COUNT ? g_script.states[slot - 1] : 0;
    memcpy(info.serial, g_script.serial, sizeof info.serial);
    memcpy(out, &info, sizeof info);
    return g_script.info_rc;
}

uint32_t SLOT_CALL Connect(uint32_t, uint16_t) { return g_script.connect_rc; }

}  // namespace

extern "C" __declspec(dllexport) uint32_t SLOT_CALL GetSlotFunctionList(SlotFunctionList* table) {
    if (table == nullptr) {
        // A null table gets 4 and nothing is written.
        return 4;
    }
    table->version = SLOT_TABLE_VERSION;
    table->SlotList = List;
    table->SlotConnect = Connect;
    table->SlotGetInfo = GetInfo;
    table->SlotLock = Lock;
    table->SlotUnlock = Unlock;
    return 0;
}

extern "C" __declspec(dllexport) void SlotStandinSet(const SlotStandinScript* script) {
    g_script = *script;
    g_unlocks = 0;
}

extern "C" __declspec(dllexport) uint32_t SlotStandinUnlocks(void) { return g_unlocks.load(); }
