// The tool's own part of the change-PIN rules: the length range of each
// key generation, which message a pair of PINs from the change-PIN dialog
// gets, and what a set result means to the user. The character and
// strength rules themselves are the dialog library's (extui/pin_rules.h);
// this module only calls them. Pure code: no window, no log.
#pragma once

#include <stdint.h>

// The length range of a generation's PINs (KeyVersion 1 and 2: 8..12;
// 4: 6..20); false for any other version.
struct PinLengthRange {
    uint32_t min_len;
    uint32_t max_len;
};
bool PinLengthRangeOf(uint32_t version, PinLengthRange* out);

// The rule a pair of PINs breaks first, in the order they are checked:
// the length of either PIN; the characters (an old PIN of visible
// characters with spaces allowed, a new PIN of visible characters without
// spaces that passes the generation's character rule); the strength of
// the new PIN.
enum PinRuleVerdict : uint32_t {
    kPinRuleAccepted = 0,
    kPinRuleLength,
    kPinRuleCharset,
    kPinRuleWeak,
    kPinRuleBadVersion,  // no generation of the tool
};
// Null PINs count as empty.
PinRuleVerdict CheckChangePinPair(uint32_t version, const char* old_pin, const char* new_pin);

// The UI text role (ui_texts.h) of a verdict for a generation: the length
// message (formatted with the range), the generation's character rule
// text, the weak-PIN message; -1 for kPinRuleAccepted and a bad version.
int PinRuleMessageRole(uint32_t version, PinRuleVerdict verdict);

// What a set result means: 0 succeeded; 0x806163C0 or 0x80616983 the PIN
// is locked; 0x806163C1..0x806163CF a wrong old PIN with the low 4 bits
// as the tries left; anything else a failure.
enum PinSetOutcome : uint32_t {
    kPinSetSucceeded = 0,
    kPinSetLocked,
    kPinSetRetry,
    kPinSetFailed,
};
PinSetOutcome MapPinSetResult(uint32_t result, uint32_t* tries_left);
