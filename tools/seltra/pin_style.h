// The registrar's answers to "WM_MESSAGE_GETPIN_STATUS": a web page (through
// the certificate controls) asks that the next PIN dialog of a key
// generation take its special style, and the providers ask before each PIN
// dialog whether to use it. The state is kept per key version (1, 2, 4) and
// lets one process use the style for a few dialogs only.
//
// wParam = 0x10000000 | key version (any wParam above 0xFFFF) sets the flag
// from lParam (non-zero: set); wParam = key version queries it, lParam being
// the asking process's id. The answer is the message result: 1 special
// style, 0 normal, -1 for a key version other than 1, 2 or 4.
//
// Pure code: the window code holds its critical section around each call.
#ifndef TOOLS_SELTRA_PIN_STYLE_H
#define TOOLS_SELTRA_PIN_STYLE_H

#include <stdint.h>

// After a set, the one process that asks gets the special style for this
// many queries; its next query, or one from another process, clears it.
enum : uint8_t { kPinStyleMaxQueries = 6 };

struct PinStyleEntry {
    uint8_t flag;       // 1: the special style was asked for
    uint8_t queries;    // queries answered since the last set
    uint32_t last_pid;  // the process of the last query (0 after a set)
};

// One entry per key version: [0] version 1, [1] version 2, [2] version 4.
struct PinDialogStyleState {
    PinStyleEntry entries[3];
};

// Clears every entry (no style asked for).
void ClearPinDialogStyle(PinDialogStyleState* state);

// The entry of a key version (the low four bits of wParam), or null for a
// version other than 1, 2 or 4 or a null state.
PinStyleEntry* PinStyleEntryOf(PinDialogStyleState* state, uint64_t wparam);

// Answers one "WM_MESSAGE_GETPIN_STATUS" and updates the state:
// - version (wparam & 0xF) not 1, 2 or 4, or a null state: -1, nothing
//   changes;
// - set (wparam > 0xFFFF): flag = (lparam != 0), queries and last_pid 0;
//   answer 0;
// - query while the flag is set: queries + 1; when another process than
//   the last one asks after the first query, or queries pass
//   kPinStyleMaxQueries, the entry is cleared and the answer is 0; else
//   last_pid = the low 32 bits of lparam and the answer is 1;
// - query while the flag is clear: 0, nothing counted.
// wparam and lparam are the message's, widened (a 32-bit lParam sign-
// extended as LPARAM is).
int32_t AnswerGetPinStatus(PinDialogStyleState* state, uint64_t wparam, int64_t lparam);

#endif
