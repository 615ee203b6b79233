/*
 * Pure text checks for the PIN dialogs: per-kind lengths and message ids, character-set and range
 * tests, a strength test, and the OK-button check. ChangePinRuleMessage chains several of them: it
 * fetches the kind's rules, then runs the range and charset tests, then the strength test, and
 * returns the first message id that applies. PinCheckTexts stands apart and checks only lengths
 * and equality of the texts. No state is shared, so the functions can be called in any order.
 */
#include "extui/pin_rules.h"

#include <string.h>

namespace {

// Error results of PinCheckTexts that lie outside the kPinCheck values; the header says which
// input faults give each.
enum : uint32_t { kInternal = 0x12340000u, kUnreadable = 0x12340004u };

bool IsLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Only ASCII A-Z is folded, so other bytes must match exactly; texts of different length differ
// because the loop stops at the first terminator and both must then be at their end.
bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return *a == 0 && *b == 0;
}

}  // namespace

bool GetPinKindRules(uint8_t kind, PinKindRules* out) {
    if (out == nullptr) {
        return false;
    }
    if (kind == 1 || kind == 2) {
        *out = {8, 12, 13, 7};
        return true;
    }
    if (kind == 4) {
        *out = {6, 20, 16, 15};
        return true;
    }
    return false;
}

bool IsPinCharsetValid(const char* text, uint8_t kind) {
    if (text == nullptr) {
        return false;
    }
    // Kind 4 allows any printable non-space ASCII but needs both a letter and a non-letter, so an
    // empty text, "abcdef" or "123456" fails while "abc12!" passes.
    if (kind == 4) {
        bool letter = false;
        bool other = false;
        for (const char* p = text; *p != 0; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 33 || c > 126) {
                return false;
            }
            if (IsLetter(c)) {
                letter = true;
            } else {
                other = true;
            }
        }
        return letter && other;
    }
    // For other kinds an empty text passes here; length is enforced by PinCheckTexts, not by this
    // test.
    for (const char* p = text; *p != 0; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!IsLetter(c) && !IsDigit(c)) {
            return false;
        }
    }
    return true;
}

bool IsPinStrongEnough(const char* text, uint8_t kind) {
    if (text == nullptr) {
        return false;
    }
    const size_t n = strlen(text);
    if (n <= 1) {
        return false;
    }
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    // Kind 4 slides a six-character window, so a text shorter than six has no window and passes.
    // In "xabcdefy" the window "abcdef" rises by one at each of its five steps, so the text is
    // weak.
    if (kind == 4) {
        const size_t run = 6;
        for (size_t s = 0; s + run <= n; s++) {
            bool same = true;
            bool up = true;
            bool down = true;
            for (size_t i = s + 1; i < s + run; i++) {
                int d = static_cast<int>(t[i]) - static_cast<int>(t[i - 1]);
                same = same && d == 0;
                up = up && d == 1;
                down = down && d == -1;
            }
            if (same || up || down) {
                return false;
            }
        }
        return true;
    }
    if (EqualsIgnoringCase(text, "marbleon") || EqualsIgnoringCase(text, "quillstone")) {
        return false;
    }
    // Every pair of positions holding the same byte is counted, not runs: "aaaa" has 6 pairs and
    // passes, "aaaaa" has 10 and fails.
    size_t equalPairs = 0;
    for (size_t i = 0; i < n; i++) {
        for (size_t j = i + 1; j < n; j++) {
            if (t[i] == t[j]) {
                equalPairs++;
            }
        }
    }
    if (equalPairs > 6) {
        return false;
    }
    // Steps of plus or minus one are counted anywhere in the text: "12345678" has 7 and fails,
    // while "1234abcd" has 3 + 3 = 6 and passes.
    size_t steps = 0;
    for (size_t i = 1; i < n; i++) {
        int d = static_cast<int>(t[i]) - static_cast<int>(t[i - 1]);
        if (d == 1 || d == -1) {
            steps++;
        }
    }
    return steps <= 6;
}

bool IsPinInRange(const char* text, uint8_t lo, uint8_t hi) {
    if (text == nullptr) {
        return false;
    }
    for (const char* p = text; *p != 0; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < lo || c > hi) {
            return false;
        }
    }
    return true;
}

uint32_t PinCheckTexts(bool changePin, uint8_t minLen, uint8_t maxLen, const char* first, const char* newPin,
                       const char* confirm) {
    // The bounds are checked before any text, so a bad minLen or maxLen wins over a null text.
    if (minLen == 0 || maxLen < minLen) {
        return kInternal;
    }
    if (first == nullptr) {
        return kUnreadable;
    }
    size_t len = strlen(first);
    if (len < minLen || len > maxLen) {
        return kPinCheckLength;
    }
    // Without changePin only the first text is checked; newPin and confirm are not read and may be
    // null.
    if (!changePin) {
        return kPinCheckAccepted;
    }
    if (newPin == nullptr || confirm == nullptr) {
        return kUnreadable;
    }
    size_t newLen = strlen(newPin);
    size_t confirmLen = strlen(confirm);
    if (newLen < minLen || newLen > maxLen || confirmLen < minLen || confirmLen > maxLen) {
        return kPinCheckLength;
    }
    // Mismatch is tested before same-as-old, so a new PIN equal to the old one but mistyped in the
    // confirmation reports a mismatch.
    if (newLen != confirmLen || strcmp(newPin, confirm) != 0) {
        return kPinCheckMismatch;
    }
    if (strcmp(newPin, first) == 0) {
        return kPinCheckSameAsOld;
    }
    return kPinCheckAccepted;
}

uint32_t ChangePinRuleMessage(const char* oldPin, const char* newPin, uint8_t kind) {
    PinKindRules rules;
    if (!GetPinKindRules(kind, &rules)) {
        // An unknown kind has no rules and yields 0, the same value as an accepted PIN.
        return 0;
    }
    // The old PIN may hold spaces (32) but the new one may not, since its range starts at 33. Any
    // failure here reports the kind's charset message, for example 13 for kinds 1 and 2.
    if (!IsPinInRange(oldPin, 32, 126) || !IsPinInRange(newPin, 33, 126) || !IsPinCharsetValid(newPin, kind)) {
        return rules.charsetTextId;
    }
    if (!IsPinStrongEnough(newPin, kind)) {
        return 14;
    }
    return 0;
}
