/*
 * Answers the PIN-dialog style messages over a per-version state. PinStyleEntryOf maps the low
 * four bits of wparam to one of three entries, and AnswerGetPinStatus either sets that entry's
 * flag or counts a query against it.
 */
#include "tools/seltra/pin_style.h"

#include <string.h>

namespace {

// A wparam above this is a set: 0x10000002 sets version 2's entry, while a wparam of 2 queries it.
const uint64_t kSetFormAbove = 0xFFFF;

}  // namespace

void ClearPinDialogStyle(PinDialogStyleState* state) {
    if (state != nullptr) {
        memset(state, 0, sizeof(*state));
    }
}

PinStyleEntry* PinStyleEntryOf(PinDialogStyleState* state, uint64_t wparam) {
    if (state == nullptr) {
        return nullptr;
    }
    switch (wparam & 0xF) {
        case 1:
            return &state->entries[0];
        case 2:
            return &state->entries[1];
        case 4:
            return &state->entries[2];
        default:
            return nullptr;
    }
}

int32_t AnswerGetPinStatus(PinDialogStyleState* state, uint64_t wparam, int64_t lparam) {
    PinStyleEntry* entry = PinStyleEntryOf(state, wparam);
    if (entry == nullptr) {
        return -1;
    }
    if (wparam > kSetFormAbove) {
        entry->flag = lparam != 0 ? 1 : 0;
        entry->queries = 0;
        entry->last_pid = 0;
        return 0;
    }
    if (entry->flag == 0) {
        return 0;
    }
    const uint32_t pid = static_cast<uint32_t>(lparam);
    ++entry->queries;
    // After a set, pid 5 gets 1 on its first six queries, and its seventh clears the entry and
    // gets 0; a pid 9 asking second clears it at once.
    if ((pid != entry->last_pid && entry->queries > 1) || entry->queries > kPinStyleMaxQueries) {
        entry->flag = 0;
        entry->queries = 0;
        entry->last_pid = 0;
    } else {
        entry->last_pid = pid;
    }
    return entry->flag;
}
