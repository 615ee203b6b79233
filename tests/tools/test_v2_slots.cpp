// The token manager's reading of the V2.0 slot list against a table of
// the test's own: a library whose slot ids change from one refresh to the
// next (a key moved to another reader, ids handed out afresh) leaves one
// entry per id it lists now, and the ids of the entries dropped are told.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tools/common/dvcsp_client.h"
#include "tools/ostrel/v2_slots.h"

namespace {

// The library's state: the ids its list gives, which of them hold a key,
// and a slot whose record read fails.
struct Library {
    std::vector<uint32_t> listed;
    std::vector<uint32_t> with_key;
    uint32_t failing_slot = 0;
};
Library g_library;

uint32_t DVCSP_CALL SlotList(uint32_t* ids, uint32_t* count) {
    const uint32_t n = static_cast<uint32_t>(g_library.listed.size());
    if (ids != nullptr) {
        if (*count < n) {
            *count = n;
            return DVCSP_RC_BUFFER_TOO_SMALL;
        }
        memcpy(ids, g_library.listed.data(), n * sizeof(uint32_t));
    }
    *count = n;
    return 0;
}

uint32_t DVCSP_CALL GetSlotInfo(uint32_t slot, DvcspSlotInfo* info) {
    if (slot == g_library.failing_slot) {
        return DVCSP_RC_BAD_SLOT;
    }
    memset(info, 0, sizeof *info);
    info->slot_id = slot;
    for (uint32_t id : g_library.with_key) {
        info->present = static_cast<uint8_t>(info->present | (id == slot ? 1 : 0));
    }
    return 0;
}

DvcspFunctionList Table() {
    DvcspFunctionList t;
    memset(&t, 0, sizeof t);
    t.SlotList = SlotList;
    t.GetSlotInfo = GetSlotInfo;
    return t;
}

// "<id>:<present>" of every entry, in order.
std::string Entries(const std::vector<V2KeyEntry>& keys) {
    std::string out;
    for (const V2KeyEntry& k : keys) {
        out += (out.empty() ? "" : " ") + std::to_string(k.slot_id) + ":" + std::to_string(k.record.present);
    }
    return out;
}

// One refresh after another, the library's list changing in between: the
// entries are those of the ids listed now, an entry kept for an id listed
// again (its containers with it), the others dropped and told.
TEST(V2Slots, EntriesFollowTheIdsListedNow) {
    const struct {
        std::vector<uint32_t> listed, with_key;
        const char* entries;
        std::vector<uint32_t> gone;
    } refreshes[] = {
        {{1}, {1}, "1:1", {}},
        {{2}, {2}, "2:1", {1}},
        {{3, 2}, {3}, "2:0 3:1", {}},
        {{5}, {5}, "5:1", {2, 3}},
        {{}, {}, "", {5}},
        {{4}, {4}, "4:1", {}},
    };
    const DvcspFunctionList table = Table();
    std::vector<V2KeyEntry> keys;
    g_library = Library();
    for (const auto& r : refreshes) {
        SCOPED_TRACE(r.entries);
        g_library.listed = r.listed;
        g_library.with_key = r.with_key;
        std::vector<uint32_t> gone;
        ASSERT_EQ(ReadSlotsV2(table, &keys, &gone), 0u);
        EXPECT_EQ(Entries(keys), r.entries);
        EXPECT_EQ(gone, r.gone);
        for (V2KeyEntry& k : keys) {
            if (k.containers.empty()) {
                k.containers.assign(sizeof(DvcspContainerInfo), static_cast<uint8_t>(k.slot_id));
            }
            EXPECT_EQ(k.containers.front(), static_cast<uint8_t>(k.slot_id)) << "not the entry kept for the id";
        }
    }
    // Ids beyond those the tool follows: their entries go as well.
    g_library.listed.clear();
    for (uint32_t id = 1; id <= kDvcspMaxSlots + 3; ++id) {
        g_library.listed.push_back(id);
    }
    std::vector<uint32_t> gone;
    ASSERT_EQ(ReadSlotsV2(table, &keys, &gone), 0u);
    EXPECT_EQ(keys.size(), kDvcspMaxSlots);
    EXPECT_EQ(keys.back().slot_id, kDvcspMaxSlots);
}

// A record read that fails ends the refresh with its code: the entries are
// marked absent and none is dropped, the next refresh decides.
TEST(V2Slots, AFailingReadDropsNothing) {
    const DvcspFunctionList table = Table();
    std::vector<V2KeyEntry> keys;
    g_library = Library();
    g_library.listed = {1, 2};
    g_library.with_key = {1, 2};
    ASSERT_EQ(ReadSlotsV2(table, &keys, nullptr), 0u);
    g_library.listed = {3};
    g_library.with_key = {3};
    g_library.failing_slot = 3;
    std::vector<uint32_t> gone;
    EXPECT_EQ(ReadSlotsV2(table, &keys, &gone), DVCSP_RC_BAD_SLOT);
    EXPECT_EQ(Entries(keys), "1:0 2:0 3:0");
    EXPECT_TRUE(gone.empty());
    g_library.failing_slot = 0;
    ASSERT_EQ(ReadSlotsV2(table, &keys, &gone), 0u);
    EXPECT_EQ(Entries(keys), "3:1");
    EXPECT_EQ(gone, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
