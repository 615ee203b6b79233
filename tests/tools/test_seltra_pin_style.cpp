// The registrar's answers to "WM_MESSAGE_GETPIN_STATUS" as tables of
// messages: each row starts from a cleared state and sends its messages in
// order, checking every answer.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "tools/seltra/pin_style.h"

namespace {

// Two different nonzero process ids; the tables send them as lParam of queries to tell one caller
// from another.
const uint32_t kA = 0x1234;
const uint32_t kB = 0x5678;

// One call to AnswerGetPinStatus and the answer it must give: 0 for a set, 1 or 0 for a query, -1
// for a rejected version or a null state.
struct Message {
    uint64_t wparam;
    int64_t lparam;
    int32_t answer;
};

struct Row {
    const char* what;
    std::vector<Message> messages;
};

// E.g. after a set of version 4 with lParam 1, six queries from kA answer 1 and the seventh
// answers 0, as the first row traces.
TEST(SeltraPinStyle, AnswersInOrder) {
    const Row rows[] = {
        {"set, then seven queries from one process",
         {{0x10000004, 1, 0}, {4, kA, 1}, {4, kA, 1}, {4, kA, 1}, {4, kA, 1}, {4, kA, 1}, {4, kA, 1}, {4, kA, 0},
          {4, kA, 0}}},
        {"set, query from A, then from B: cleared",
         {{0x10000004, 1, 0}, {4, kA, 1}, {4, kB, 0}, {4, kA, 0}}},
        {"the first query may come from any process",
         {{0x10000001, 1, 0}, {1, kB, 1}, {1, kB, 1}, {1, kA, 0}}},
        {"set with lParam 0: no style",
         {{0x10000004, 1, 0}, {0x10000004, 0, 0}, {4, kA, 0}, {4, kA, 0}}},
        {"a second set starts the count again",
         {{0x10000004, 1, 0}, {4, kA, 1}, {4, kA, 1}, {4, kA, 1}, {0x10000004, 7, 0}, {4, kB, 1}, {4, kB, 1},
          {4, kB, 1}, {4, kB, 1}, {4, kB, 1}, {4, kB, 1}, {4, kB, 0}}},
        {"query with pid 0 after a set",
         {{0x10000004, 1, 0}, {4, 0, 1}, {4, 0, 1}, {4, kA, 0}}},
        {"version 2 answers from its own entry",
         {{0x10000002, 1, 0}, {4, kA, 0}, {1, kA, 0}, {2, kA, 1}, {0x10000004, 1, 0}, {2, kB, 0}, {4, kB, 1}}},
        {"0x00000004 queries, 0x10000004 sets",
         {{0x00000004, 1, 0}, {4, kA, 0}, {0x10000004, 1, 0}, {4, kA, 1}}},
        {"any wParam above 0xFFFF sets",
         {{0x00010001, 1, 0}, {1, kA, 1}, {0x0000FFF1, kA, 1}}},
        {"versions other than 1, 2 and 4",
         {{0x10000004, 1, 0}, {3, kA, -1}, {0x10000003, 0, -1}, {0, kA, -1}, {0xF, kA, -1}, {0x10000008, 0, -1},
          {0x14, kA, 1}}},
        {"a 32-bit pid sign-extended compares by its low 32 bits",
         {{0x10000001, 1, 0}, {1, static_cast<int32_t>(0x80000010u), 1}, {1, 0x80000010ll, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PinDialogStyleState state;
        // Filling the state with 0xA5 first shows that ClearPinDialogStyle itself resets
        // everything the answers depend on, so no row passes by relying on zeroed memory.
        memset(&state, 0xA5, sizeof(state));
        ClearPinDialogStyle(&state);
        for (size_t i = 0; i < row.messages.size(); ++i) {
            const Message& m = row.messages[i];
            // Messages go in order on one state, so each answer depends on every message before it
            // in the row.
            EXPECT_EQ(AnswerGetPinStatus(&state, m.wparam, m.lparam), m.answer)
                << "message " << i << ": wParam 0x" << std::hex << m.wparam;
        }
    }
}

TEST(SeltraPinStyle, ClearedFlagCountsNothingAndBadVersionsChangeNothing) {
    PinDialogStyleState state;
    ClearPinDialogStyle(&state);
    // Version 4 is set on and queried once from kA, then version 1 is set with 0, so later checks
    // have one entry holding a count and one holding a cleared flag.
    ASSERT_EQ(AnswerGetPinStatus(&state, 0x10000004, 1), 0);
    ASSERT_EQ(AnswerGetPinStatus(&state, 4, kA), 1);
    ASSERT_EQ(AnswerGetPinStatus(&state, 0x10000001, 0), 0);
    PinDialogStyleState before;
    memcpy(&before, &state, sizeof(state));
    // Each rejected wParam, including one above 32 bits, must answer -1 and leave every byte of
    // the state unchanged.
    for (uint64_t wparam : {3ull, 0x10000003ull, 0ull, 0x10000000ull, 0xFFFFFFFFFFFFFFF8ull}) {
        EXPECT_EQ(AnswerGetPinStatus(&state, wparam, kB), -1);
        EXPECT_EQ(memcmp(&before, &state, sizeof(state)), 0) << std::hex << wparam;
    }
    EXPECT_EQ(AnswerGetPinStatus(nullptr, 4, kA), -1);
    // Version 1 holds a cleared flag: its queries leave it untouched.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(AnswerGetPinStatus(&state, 1, kB + i), 0);
    }
    EXPECT_EQ(memcmp(&before, &state, sizeof(state)), 0);
    // entries[2] is the entry the version-4 set and query changed: still flagged, one query, last
    // caller kA.
    const PinStyleEntry& ii = state.entries[2];
    EXPECT_EQ(ii.flag, 1);
    EXPECT_EQ(ii.queries, 1);
    EXPECT_EQ(ii.last_pid, kA);
}

}  // namespace
