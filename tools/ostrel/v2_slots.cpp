// The V2.0 slot list into the tool's entries (v2_slots.h).
#include "tools/ostrel/v2_slots.h"

#include <string.h>

#include <algorithm>

#include "tools/common/dvcsp_client.h"

namespace {

// How many count-then-list rounds run before the last listing's failure is returned.
const int kV2ListAttempts = 3;

}  // namespace

uint32_t ReadSlotsV2(const DvcspFunctionList& table, std::vector<V2KeyEntry>* keys, std::vector<uint32_t>* gone) {
    std::vector<uint32_t> ids;
    uint32_t count = 0;
    uint32_t rc = 0;
    for (int attempt = 0; attempt < kV2ListAttempts; ++attempt) {
        uint32_t listed = 0;
        rc = table.SlotList(nullptr, &listed);
        if (rc != 0) {
            return rc;
        }
        listed = std::min(listed, kDvcspMaxListedSlots);
        // At least one element, so the buffer exists when nothing is listed; with zero ids the
        // second call is skipped and rc stays 0.
        ids.assign(std::max<uint32_t>(listed, 1), 0);
        count = listed;
        rc = listed == 0 ? 0 : table.SlotList(ids.data(), &count);
        if (rc == 0) {
            // Never read past the room that was offered, even if the library reports more.
            count = std::min(count, listed);
            break;
        }
    }
    if (rc != 0) {
        return rc;
    }
    // Ids past kDvcspMaxSlots are neither read nor kept.
    count = std::min(count, kDvcspMaxSlots);
    // Everything is marked absent first, so a failing GetSlotInfo returns with the entries marked
    // absent and none dropped.
    for (V2KeyEntry& key : *keys) {
        key.record.present = 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        auto it =
            std::find_if(keys->begin(), keys->end(), [&](const V2KeyEntry& key) { return key.slot_id == ids[i]; });
        if (it == keys->end()) {
            V2KeyEntry fresh;
            fresh.slot_id = ids[i];
            it = keys->insert(keys->end(), fresh);
        }
        DvcspSlotInfo info;
        memset(&info, 0, sizeof info);
        const uint32_t info_rc = table.GetSlotInfo(ids[i], &info);
        if (info_rc != 0) {
            return info_rc;
        }
        it->record = info;
    }
    const auto followed = ids.begin() + count;
    // Entries whose id is among the followed ids move to the front in their order; the rest start
    // at unlisted.
    auto unlisted = std::stable_partition(keys->begin(), keys->end(), [&](const V2KeyEntry& key) {
        return std::find(ids.begin(), followed, key.slot_id) != followed;
    });
    for (auto it = unlisted; it != keys->end() && gone != nullptr; ++it) {
        gone->push_back(it->slot_id);
    }
    keys->erase(unlisted, keys->end());
    // Sorted by slot id: ids listed as 7 then 3 give entries 3, 7.
    std::stable_sort(keys->begin(), keys->end(),
                     [](const V2KeyEntry& a, const V2KeyEntry& b) { return a.slot_id < b.slot_id; });
    return 0;
}
