// The registrar's answers to "WM_MESSAGE_GETPIN_STATUS" over any sequence
// of messages from other processes, against a model written here from the
// protocol's own account of it: per key version, whether the last set asked
// for the style and the processes that queried since. Every answer and the
// state after it agree. The input is a run of messages of 9 bytes: wParam
// (4, little-endian), lParam (4, little-endian, sign-extended as a 32-bit
// LPARAM is), and a byte whose bit 0 widens wParam above 32 bits.
#include <string.h>

#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "tools/seltra/pin_style.h"

namespace {

// After a set that asks for the style, the first process that queries
// gets 1 for its first six queries; a seventh query, or a query from
// another process after the first, clears the state and gets 0. A query
// while no style is asked for counts nothing. The protocol's own expressions are taken as they stand:
// the entry is wParam & 0xF (1, 2 or 4, else the answer is -1 and nothing
// changes), a wParam above 0xFFFF sets (lParam non-zero: the style is
// asked for), and the process is the low 32 bits of lParam.
struct Entry {
    bool asked = false;
    std::vector<uint32_t> queries;  // the querying processes since the set
};

struct Model {
    Entry entries[3];
};

int Slot(uint64_t wparam) {
    const uint64_t k = wparam & 0xF;
    return k == 1 ? 0 : k == 2 ? 1 : k == 4 ? 2 : -1;
}

int32_t Answer(Model* m, uint64_t wparam, int64_t lparam) {
    const int slot = Slot(wparam);
    if (slot < 0) {
        return -1;
    }
    Entry& e = m->entries[slot];
    if (wparam > 0xFFFF) {
        e = Entry();
        e.asked = lparam != 0;
        return 0;
    }
    if (!e.asked) {
        return 0;
    }
    e.queries.push_back(static_cast<uint32_t>(lparam));
    if (e.queries.size() > 6 || e.queries.back() != e.queries.front()) {
        e = Entry();
        return 0;
    }
    return 1;
}

}  // namespace

II_FUZZ_TARGET(registrar_answers) {
    PinDialogStyleState state;
    memset(&state, 0x5A, sizeof state);
    ClearPinDialogStyle(&state);
    Model model;
    for (size_t at = 0; at + 9 <= size; at += 9) {
        const uint8_t* p = data + at;
        uint64_t wparam = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
        if ((p[8] & 1) != 0) {
            wparam |= static_cast<uint64_t>(p[8]) << 32;
        }
        const int64_t lparam = static_cast<int32_t>(p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24);
        const int32_t got = AnswerGetPinStatus(&state, wparam, lparam);
        if (got != Answer(&model, wparam, lparam)) {
            __builtin_trap();
        }
        // The stored entry: the flag, the number of queries since the set
        // and the last querying process (0 when none).
        for (int i = 0; i < 3; ++i) {
            const PinStyleEntry& a = state.entries[i];
            const Entry& b = model.entries[i];
            if (a.flag != (b.asked ? 1 : 0) || a.queries != b.queries.size() ||
                a.last_pid != (b.queries.empty() ? 0u : b.queries.back())) {
                __builtin_trap();
            }
        }
        static const uint64_t kVersions[3] = {1, 2, 4};
        for (int i = 0; i < 3; ++i) {
            if (PinStyleEntryOf(&state, kVersions[i] | (wparam & ~0xFull)) != &state.entries[i]) {
                __builtin_trap();
            }
        }
    }
    if (AnswerGetPinStatus(nullptr, 4, 1) != -1 || PinStyleEntryOf(nullptr, 4) != nullptr) {
        __builtin_trap();
    }
    return 0;
}
