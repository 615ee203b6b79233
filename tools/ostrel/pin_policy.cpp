/*
 * Checks a PIN change before it is sent and sorts the result that comes back. The length range
 * comes from the key version. The character and strength tests are handed to the pin_rules
 * library, and a set result falls into one of four outcomes.
 */
#include "tools/ostrel/pin_policy.h"

#include <string.h>

#include "extui/pin_rules.h"
#include "tools/ostrel/ui_texts.h"

namespace {

const uint32_t kCardPinBlocked = 0x806163C0u;  // tries left 0
const uint32_t kCardAuthBlocked = 0x80616983u;
// Clears the low 4 bits, so any result from 0x806163C0 to 0x806163CF matches kCardPinBlocked under
// the mask.
const uint32_t kWrongPinMask = 0xFFFFFFF0u;

// The visible characters of an old PIN (the space included) and of a new
// one (without).
const uint8_t kOldPinLow = 32;
const uint8_t kNewPinLow = 33;
const uint8_t kPinHigh = 126;

}  // namespace

bool PinLengthRangeOf(uint32_t version, PinLengthRange* out) {
    switch (version) {
    case 1:
    case 2:
        *out = {8, 12};
        return true;
    case 4:
        *out = {6, 20};
        return true;
    default:
        return false;
    }
}

PinRuleVerdict CheckChangePinPair(uint32_t version, const char* old_pin, const char* new_pin) {
    PinLengthRange range;
    if (!PinLengthRangeOf(version, &range)) {
        return kPinRuleBadVersion;
    }
    const char* old_text = old_pin != nullptr ? old_pin : "";
    const char* new_text = new_pin != nullptr ? new_pin : "";
    const size_t old_len = strlen(old_text);
    const size_t new_len = strlen(new_text);
    // Both lengths are checked before any character, so a too-short PIN that also holds a bad
    // character is reported as a length fault.
    if (old_len < range.min_len || old_len > range.max_len || new_len < range.min_len || new_len > range.max_len) {
        return kPinRuleLength;
    }
    // The narrowing loses nothing, because only versions 1, 2 and 4 get past PinLengthRangeOf.
    const uint8_t kind = static_cast<uint8_t>(version);
    if (!IsPinInRange(old_text, kOldPinLow, kPinHigh) || !IsPinInRange(new_text, kNewPinLow, kPinHigh) ||
        !IsPinCharsetValid(new_text, kind)) {
        return kPinRuleCharset;
    }
    if (!IsPinStrongEnough(new_text, kind)) {
        return kPinRuleWeak;
    }
    return kPinRuleAccepted;
}

int PinRuleMessageRole(uint32_t version, PinRuleVerdict verdict) {
    PinLengthRange range;
    // An unknown version yields -1 whatever the verdict.
    if (!PinLengthRangeOf(version, &range)) {
        return -1;
    }
    switch (verdict) {
    case kPinRuleLength:
        return kTextPinLength;
    case kPinRuleCharset:
        return version == 4 ? kTextPinRuleII : kTextPinRuleV1V2;
    case kPinRuleWeak:
        return kTextWeakPin;
    default:
        return -1;
    }
}

PinSetOutcome MapPinSetResult(uint32_t result, uint32_t* tries_left) {
    *tries_left = 0;
    if (result == 0) {
        return kPinSetSucceeded;
    }
    // The exact matches come before the masked test, so 0x806163C0 (which also matches under the
    // mask) counts as locked and not as a retry with 0 tries.
    if (result == kCardPinBlocked || result == kCardAuthBlocked) {
        return kPinSetLocked;
    }
    if ((result & kWrongPinMask) == kCardPinBlocked) {
        *tries_left = result & 0xFu;
        return kPinSetRetry;
    }
    return kPinSetFailed;
}
