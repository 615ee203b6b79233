// The PIN rules of the PIN dialogs: lengths and characters per PIN kind,
// the strength rule, and the checks behind the OK button. Pure code.
#pragma once

#include <stdint.h>

struct PinKindRules {
    uint8_t minLen;
    uint8_t maxLen;
    uint32_t charsetTextId;   // rule message of the character rule
    uint32_t firstUseTextId;  // notice of the first-use change-PIN dialog
};

// Rules of a PIN kind (1 and 2: 8-12, texts 13 and 7; 4: 6-20, texts 16 and
// 15). false for any other kind.
bool GetPinKindRules(uint8_t kind, PinKindRules* out);

// Kind 4: non-empty, every character 33..126, at least one letter and one
// non-letter. Other kinds: every character a digit or an ASCII letter.
bool IsPinCharsetValid(const char* text, uint8_t kind);

// A text of 0 or 1 characters is weak. Kind 4: weak when any 6 neighbouring
// characters are equal, or ascend or descend by exactly one code per step.
// Other kinds: weak when it is "marbleon" or "quillstone" in any case, when
// more than 6 pairs of positions hold the same character, or when more than
// 6 neighbouring pairs differ by exactly one code.
bool IsPinStrongEnough(const char* text, uint8_t kind);

// true when every character lies in lo..hi (the loops' first test: 32..126
// for a PIN and an old PIN, 33..126 for a new PIN).
bool IsPinInRange(const char* text, uint8_t lo, uint8_t hi);

// Results of the OK button's check.
enum : uint32_t {
    kPinCheckAccepted = 0,
    kPinCheckLength = 1,
    kPinCheckMismatch = 2,
    kPinCheckSameAsOld = 3,
};

// The check behind OK on texts already read from the edits: first (the PIN,
// or the old PIN), and for the change-PIN dialog (changePin true) the new
// PIN and its confirmation. A null text is an unreadable edit (0x12340004);
// minLen 0 or maxLen below minLen gives 0x12340000. Otherwise 0, 1 (a length
// outside minLen..maxLen), 2 (new and confirmation differ) or 3 (new equals
// old, case-sensitive), in that order.
uint32_t PinCheckTexts(bool changePin, uint8_t minLen, uint8_t maxLen, const char* first, const char* newPin,
                       const char* confirm);

// The rule message (text id) of a PIN the change-PIN loop got back from its
// dialog, or 0 when the new PIN may go to the caller: characters (13 or 16),
// then strength (14).
uint32_t ChangePinRuleMessage(const char* oldPin, const char* newPin, uint8_t kind);
