/*
 * Reconciles a key's container table with the names read from the token. Entries whose names were
 * not loaded are zeroed, then each loaded name not yet kept is copied into the lowest free entry,
 * so surviving entries keep their slots. Example: kept [A, B, empty] and loaded [B, C] give [C, B,
 * empty].
 */
#include <string.h>

#include "legacy/xc/xc_state.h"

namespace {

bool HoldsName(const XcContainerEntry* table, const char* name) {
    for (uint32_t i = 0; i < kXcContainerCount; ++i) {
        if (table[i].name[0] != 0 && strncmp(table[i].name, name, kXcContainerNameSize) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void MergeContainerTable(XcContainerEntry* kept, const XcContainerEntry* loaded) {
    if (kept == nullptr || loaded == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < kXcContainerCount; ++i) {
        if (kept[i].name[0] != 0 && !HoldsName(loaded, kept[i].name)) {
            memset(&kept[i], 0, sizeof(kept[i]));
        }
    }
    uint32_t free = 0;
    for (uint32_t i = 0; i < kXcContainerCount; ++i) {
        if (loaded[i].name[0] == 0 || HoldsName(kept, loaded[i].name)) {
            continue;
        }
        while (free < kXcContainerCount && kept[free].name[0] != 0) {
            ++free;
        }
        // When no entry is free, the remaining loaded names are not added.
        if (free == kXcContainerCount) {
            return;
        }
        memset(&kept[free], 0, sizeof(kept[free]));
        memcpy(kept[free].name, loaded[i].name, kXcContainerNameSize);
    }
}
