// The registrar's answers to "WM_MESSAGE_GETPIN_STATUS" over any sequence
// of messages from other processes, against a model of the state machine
// written here from the interface's own words: every answer and the state
// after it agree. The input is a run of messages of 9 bytes: wParam (4,
// little-endian), lParam (4, little-endian, sign-extended as a 32-bit
// LPARAM is), and a byte whose bit 0 widens wParam above 32 bits.
#include <string.h>

#include "tests/fuzz/fuzz_target.h"
#include "tools/seltra/pin_style.h"

namespace {

struct Model {
    PinStyleEntry entries[3] = {};
};

int Slot(uint64_t wparam) {
    switch (wparam & 0xF) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        default: return -1;
    }
}

int32_t Answer(Model* m, uint64_t wparam, int64_t lparam) {
    const int slot = Slot(wparam);
    if (slot < 0) {
        return -1;
    }
    PinStyleEntry& e = m->entries[slot];
    if (wparam > 0xFFFF) {
        e = {static_cast<uint8_t>(lparam != 0 ? 1 : 0), 0, 0};
        return 0;
    }
    if (e.flag == 0) {
        return 0;
    }
    const uint32_t pid = static_cast<uint32_t>(lparam);
    e.queries = static_cast<uint8_t>(e.queries + 1);
    if ((e.queries > 1 && pid != e.last_pid) || e.queries > kPinStyleMaxQueries) {
        e = {};
        return 0;
    }
    e.last_pid = pid;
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
        for (int i = 0; i < 3; ++i) {
            const PinStyleEntry& a = state.entries[i];
            const PinStyleEntry& b = model.entries[i];
            if (a.flag != b.flag || a.queries != b.queries || a.last_pid != b.last_pid) {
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
