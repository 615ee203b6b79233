// The token manager's own part of the change-PIN rules: the length range
// per generation, the visibility of old and new PINs, the message a pair
// of PINs gets, and what a set result means. The character and strength
// rules themselves are the dialog library's and have their tables in
// tests/extui; one weak row here only shows which message it gets.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "tools/ostrel/pin_policy.h"
#include "tools/ostrel/ui_texts.h"

namespace {

struct PairRow {
    uint32_t version;
    const char* old_pin;
    const char* new_pin;
    PinRuleVerdict verdict;
    int role;  // the message, -1 for none
    const char* what;
};

const PairRow kPairs[] = {
    // Visibility: a space in the old PIN is accepted, in the new one refused.
    {4, "old pin1", "Qw3rty9!", kPinRuleAccepted, -1, "II old PIN with a space"},
    {1, "abc 1234", "k3m9p2x7", kPinRuleAccepted, -1, "V1.0 old PIN with a space"},
    {2, "abc 1234", "k3m9p2x7", kPinRuleAccepted, -1, "V2.0 old PIN with a space"},
    {4, "Qw3rty9!", "Qw3 ty9!", kPinRuleCharset, kTextPinRuleII, "II new PIN with a space"},
    {1, "k3m9p2x7", "k3m9 2x7", kPinRuleCharset, kTextPinRuleV1V2, "V1.0 new PIN with a space"},
    {2, "k3m9p2x7", "k3m9 2x7", kPinRuleCharset, kTextPinRuleV1V2, "V2.0 new PIN with a space"},
    {4, "old\x7Fpin1", "Qw3rty9!", kPinRuleCharset, kTextPinRuleII, "II old PIN with DEL"},
    // II lengths: 6..20, for either PIN.
    {4, "Qw3rty9!", "a1b2c", kPinRuleLength, kTextPinLength, "II new PIN of 5"},
    {4, "Qw3rty9!", "a1b2c3", kPinRuleAccepted, -1, "II new PIN of 6"},
    {4, "Qw3rty9!", "a1b2c3d4e5f6g7h8i9j0", kPinRuleAccepted, -1, "II new PIN of 20"},
    {4, "Qw3rty9!", "a1b2c3d4e5f6g7h8i9j0k", kPinRuleLength, kTextPinLength, "II new PIN of 21"},
    {4, "a1b2c", "Qw3rty9!", kPinRuleLength, kTextPinLength, "II old PIN of 5"},
    {4, "a1b2c3d4e5f6g7h8i9j0k", "Qw3rty9!", kPinRuleLength, kTextPinLength, "II old PIN of 21"},
    // V1.0 and V2.0 lengths: 8..12.
    {1, "k3m9p2x7", "a1b2c3d", kPinRuleLength, kTextPinLength, "V1.0 new PIN of 7"},
    {1, "a1b2c3d4", "k3m9p2x7", kPinRuleAccepted, -1, "V1.0 new PIN of 8"},
    {1, "a1b2c3d4", "k3m9p2x7w4q8", kPinRuleAccepted, -1, "V1.0 new PIN of 12"},
    {1, "a1b2c3d4", "k3m9p2x7w4q8z", kPinRuleLength, kTextPinLength, "V1.0 new PIN of 13"},
    {2, "k3m9p2x7", "a1b2c3d", kPinRuleLength, kTextPinLength, "V2.0 new PIN of 7"},
    {2, "a1b2c3d4", "k3m9p2x7", kPinRuleAccepted, -1, "V2.0 new PIN of 8"},
    {2, "a1b2c3d4", "k3m9p2x7w4q8", kPinRuleAccepted, -1, "V2.0 new PIN of 12"},
    {2, "a1b2c3d4", "k3m9p2x7w4q8z", kPinRuleLength, kTextPinLength, "V2.0 new PIN of 13"},
    {2, "a1b2c3d", "k3m9p2x7", kPinRuleLength, kTextPinLength, "V2.0 old PIN of 7"},
    // Length before characters, characters before strength.
    {1, "k3m9p2x7", "k3m 2", kPinRuleLength, kTextPinLength, "V1.0 short PIN with a space"},
    {4, "Qw3rty9!", "abcdefgh", kPinRuleCharset, kTextPinRuleII, "II letters only"},
    {4, "Qw3rty9!", "xabcdef1", kPinRuleWeak, kTextWeakPin, "II weak PIN"},
    // No generation of the tool.
    {3, "a1b2c3d4", "k3m9p2x7", kPinRuleBadVersion, -1, "version 3"},
    {0, "a1b2c3d4", "k3m9p2x7", kPinRuleBadVersion, -1, "version 0"},
    {4, nullptr, "Qw3rty9!", kPinRuleLength, kTextPinLength, "no old PIN"},
};

TEST(OstrelPinPolicy, PairsGetTheirVerdictAndMessage) {
    for (const PairRow& row : kPairs) {
        EXPECT_EQ(row.verdict, CheckChangePinPair(row.version, row.old_pin, row.new_pin)) << row.what;
        EXPECT_EQ(row.role, PinRuleMessageRole(row.version, CheckChangePinPair(row.version, row.old_pin, row.new_pin)))
            << row.what;
    }
}

TEST(OstrelPinPolicy, LengthRanges) {
    const struct {
        uint32_t version;
        bool known;
        uint32_t min_len;
        uint32_t max_len;
    } kRows[] = {{1, true, 8, 12}, {2, true, 8, 12}, {4, true, 6, 20}, {0, false, 0, 0}, {3, false, 0, 0},
                 {8, false, 0, 0}};
    for (const auto& row : kRows) {
        PinLengthRange range = {0, 0};
        EXPECT_EQ(row.known, PinLengthRangeOf(row.version, &range)) << row.version;
        if (row.known) {
            EXPECT_EQ(row.min_len, range.min_len) << row.version;
            EXPECT_EQ(row.max_len, range.max_len) << row.version;
        }
    }
}

TEST(OstrelPinPolicy, SetResults) {
    struct Row {
        uint32_t result;
        PinSetOutcome outcome;
        uint32_t tries;
    };
    std::vector<Row> rows = {
        {0, kPinSetSucceeded, 0},          {0x806163C0u, kPinSetLocked, 0}, {0x80616983u, kPinSetLocked, 0},
        {0x806163BFu, kPinSetFailed, 0},   {0x806163D0u, kPinSetFailed, 0}, {0x80616982u, kPinSetFailed, 0},
        {0x80600D2Du, kPinSetFailed, 0},   {0x000000A0u, kPinSetFailed, 0}, {0x000000A4u, kPinSetFailed, 0},
        {0x906163C3u, kPinSetFailed, 0},   {1, kPinSetFailed, 0},           {0xFFFFFFFFu, kPinSetFailed, 0},
    };
    for (uint32_t n = 1; n <= 15; ++n) {
        rows.push_back({0x806163C0u | n, kPinSetRetry, n});
    }
    for (const Row& row : rows) {
        uint32_t tries = 99;
        EXPECT_EQ(row.outcome, MapPinSetResult(row.result, &tries)) << std::hex << row.result;
        EXPECT_EQ(row.tries, tries) << std::hex << row.result;
    }
}

}  // namespace
