// The library's side of PIN entry, natively: the rules, the decipher of what
// the dialog hands back (through the dialog side of the same transfer
// cipher), the retry logic of the verification loop with a scripted dialog
// and card, and the traces, which must hold lengths only.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "extui/pin_rules.h"
#include "extui/pin_transfer.h"
#include "ii/slot/dialogs/pin_entry.h"
#include "libs/oslayer/slot_trace.h"

namespace {

using ii_slot::PinEntryHooks;

// One answer of the scripted dialog: a result other than 0, a PIN to
// encipher as the dialog would, or raw enciphered bytes of a given length.
struct Answer {
    uint32_t rc;
    std::string pin;
    int rawLen;  // >= 0: send rawLen bytes of 0x5A instead of the PIN
};

struct Script {
    std::deque<Answer> answers;
    std::deque<uint32_t> cardResults;
    std::deque<uint32_t> errorAnswers;
    std::vector<uint32_t> ruleMessages;
    std::vector<std::string> cardSaw;
    std::vector<uint32_t> errorsShown;
    int dialogs = 0;
};

// Fills the caller's random with non-zero bytes, the part of the transfer the library asks the
// hooks to supply.
bool Random(void*, uint8_t out[8]) { return MakeRandomNonZeroBytes(out); }

// Plays the PIN dialog. It takes the next scripted answer, derives the transfer key from both
// randoms with the dialog side's function, and hands back the PIN enciphered the way the dialog
// would, so the library's decipher is exercised end to end.
uint32_t Ask(void* ctx, const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t* enc, uint8_t* encLen) {
    Script* s = static_cast<Script*>(ctx);
    ++s->dialogs;
    // A script that runs out answers 0x12340003u, the result the cancel cases script, so the loop
    // stops instead of asking forever.
    if (s->answers.empty()) return 0x12340003u;
    Answer a = s->answers.front();
    s->answers.pop_front();
    // A non-zero result returns before key derivation, so enc and encLen are left untouched and
    // the library must not read them.
    if (a.rc != 0) return a.rc;
    uint8_t key[16];
    EXPECT_EQ(0u, CreatePinTransferKey(callerRandom, dialogRandom, key));
    // Raw answers skip the cipher: with rawLen 0 nothing is written and encLen is 0; with 7, 25 or
    // 32 the length cannot be whole padded blocks.
    if (a.rawLen >= 0) {
        memset(enc, 0x5A, a.rawLen);
        *encLen = static_cast<uint8_t>(a.rawLen);
    } else {
        *encLen = static_cast<uint8_t>(
            TripleDesEncryptPadded(key, reinterpret_cast<const uint8_t*>(a.pin.data()), a.pin.size(), enc));
    }
    // The enciphered length is the padded one, e.g. the 11-byte "Secret#Pin1" becomes 16 bytes,
    // which is the Enc length the trace test expects.
    return 0;
}

// Records each rule message id the library shows, in order, so tests can compare the whole
// sequence.
void Rule(void* ctx, uint32_t id) { static_cast<Script*>(ctx)->ruleMessages.push_back(id); }

// Plays the card for verification. It records the plain PIN it receives and returns the next
// scripted status, or 0 (verified) when none are left.
uint32_t Verify(void* ctx, const uint8_t* pin, uint32_t len) {
    Script* s = static_cast<Script*>(ctx);
    s->cardSaw.emplace_back(reinterpret_cast<const char*>(pin), len);
    // The library must hand the card a NUL-terminated buffer; reading pin[len] checks that one
    // byte past the length is 0.
    EXPECT_EQ(0, pin[len]);
    if (s->cardResults.empty()) return 0;
    uint32_t r = s->cardResults.front();
    s->cardResults.pop_front();
    return r;
}

// Plays the error message box. It records the card status shown and answers with the next scripted
// button.
uint32_t PinError(void* ctx, uint32_t status) {
    Script* s = static_cast<Script*>(ctx);
    s->errorsShown.push_back(status);
    // With no scripted button the box is cancelled, so the loop ends with the card's status.
    if (s->errorAnswers.empty()) return 2;  // IDCANCEL
    uint32_t r = s->errorAnswers.front();
    s->errorAnswers.pop_front();
    return r;
}

// Wires every hook to the script. The two trailing hooks start null; tests set endOnCancel or
// deriveKey on the returned copy.
PinEntryHooks HooksOf(Script* s) { return PinEntryHooks{s, Random, Ask, Rule, Verify, PinError, nullptr, nullptr}; }

// The change dialog's answer: both PINs enciphered as the dialog would.
uint32_t AskPins(void* ctx, const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t* encOld,
                 uint8_t* encOldLen, uint8_t* encNew, uint8_t* encNewLen) {
    // The change dialog always succeeds, with old "12345678" and new "Abc1.x9z", both 8 bytes, so
    // each padded cryptogram is 16 bytes.
    ++static_cast<Script*>(ctx)->dialogs;
    uint8_t key[16];
    EXPECT_EQ(0u, CreatePinTransferKey(callerRandom, dialogRandom, key));
    *encOldLen = static_cast<uint8_t>(TripleDesEncryptPadded(key, reinterpret_cast<const uint8_t*>("12345678"), 8,
                                                             encOld));
    *encNewLen = static_cast<uint8_t>(TripleDesEncryptPadded(key, reinterpret_cast<const uint8_t*>("Abc1.x9z"), 8,
                                                             encNew));
    return 0;
}

// Records the old PIN then the new one and always succeeds, so each change the card sees adds two
// entries to cardSaw.
uint32_t Change(void* ctx, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen) {
    Script* s = static_cast<Script*>(ctx);
    s->cardSaw.emplace_back(reinterpret_cast<const char*>(oldPin), oldLen);
    s->cardSaw.emplace_back(reinterpret_cast<const char*>(newPin), newLen);
    return 0;
}

// A key derivation that always fails, standing in for the case where no transfer key can be made.
bool NoTransferKey(void*, const uint8_t*, const uint8_t*, uint8_t*) { return false; }

TEST(PinEntry, EntryRulesAgreeWithTheDialogsKind4Rules) {
    PinKindRules kind4{};
    ASSERT_TRUE(GetPinKindRules(4, &kind4));
    const char* pins[] = {"",         "abcde",   "abc123",  "12345678901234567890", "123456789012345678901",
                          "with sp ", "tab\tabc", "~!@#$%^", "\x7f" "abcdef",       "abcdef\x80"};
    for (const char* p : pins) {
        const uint32_t len = static_cast<uint32_t>(strlen(p));
        // The dialog's kind 4 rules for entry: the length lies within minLen..maxLen and every
        // character is in 32..126. So "abcde" is too short and the 21-digit PIN too long.
        const bool dialogAccepts = len >= kind4.minLen && len <= kind4.maxLen && IsPinInRange(p, 32, 126);
        EXPECT_EQ(dialogAccepts, ii_slot::CheckEntryPin(reinterpret_cast<const uint8_t*>(p), len) == 0) << p;
    }
    // A null PIN yields the length message even though the length 6 given is acceptable.
    EXPECT_EQ(ii_slot::kPinMsgLength, ii_slot::CheckEntryPin(nullptr, 6));
    EXPECT_EQ(ii_slot::kPinMsgLength, ii_slot::CheckEntryPin(reinterpret_cast<const uint8_t*>("abcde"), 5));
    EXPECT_EQ(ii_slot::kPinMsgCharacters, ii_slot::CheckEntryPin(reinterpret_cast<const uint8_t*>("abc\tdef"), 7));
}

TEST(PinEntry, LanguageFromLangId) {
    struct {
        uint16_t langId;
        uint8_t language;
    } const cases[] = {{0x0804, 0}, {0x0404, 2}, {0x0C04, 2}, {0x1004, 2}, {0x1404, 2},
                       {0x0004, 1}, {0x1804, 1}, {0x0409, 1}, {0x0411, 1}, {0x0000, 1}};
    // Only 0x0804 maps to 0, and the four listed 0x?404 ids map to 2. Everything else maps to 1,
    // including 0x0004, 0x1804 and 0.
    for (const auto& c : cases) EXPECT_EQ(c.language, ii_slot::LanguageFromLangId(c.langId)) << c.langId;
}

TEST(PinEntry, FailureClasses) {
    uint32_t n = 99;
    // Two statuses mean blocked. Statuses of the 0x806163Cx family mean a wrong PIN with the tries
    // left taken from the last digit, e.g. ...C3 gives 3, and 0x80616300 gives 0.
    EXPECT_EQ(ii_slot::PinFailure::kBlocked, ii_slot::ClassifyPinFailure(0x80616983u, &n));
    EXPECT_EQ(ii_slot::PinFailure::kBlocked, ii_slot::ClassifyPinFailure(0x806163C0u, &n));
    EXPECT_EQ(ii_slot::PinFailure::kWrong, ii_slot::ClassifyPinFailure(0x806163C3u, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(ii_slot::PinFailure::kWrong, ii_slot::ClassifyPinFailure(0x80616300u, &n));
    EXPECT_EQ(0u, n);
    // Near misses such as 0x806163D0 and 0x80616982 fall into kOther, as does success (0).
    EXPECT_EQ(ii_slot::PinFailure::kOther, ii_slot::ClassifyPinFailure(0x806163D0u, &n));
    EXPECT_EQ(ii_slot::PinFailure::kOther, ii_slot::ClassifyPinFailure(0x80616982u, &n));
    EXPECT_EQ(ii_slot::PinFailure::kOther, ii_slot::ClassifyPinFailure(0, &n));
}

// Malformed cryptograms (lengths 0, 7, 32, 25), a short PIN and a PIN with a
// control character never reach the card: each gives its rule message and
// the dialog again, until a good PIN verifies.
TEST(PinEntry, MalformedAndRuleBreakingPinsNeverReachTheCard) {
    Script s;
    s.answers = {{0, "", 0},        {0, "", 7},          {0, "", 32},      {0, "", 25},
                 {0, "", 24},       {0, "abcde", -1},    {0, "abc\x01" "def", -1}, {0, "right-pin", -1}};
    EXPECT_EQ(0u, ii_slot::VerifyPinThroughDialog(HooksOf(&s)));
    // Each of the seven rejected answers reopens the dialog, so the eighth dialog brings the only
    // PIN the card sees.
    EXPECT_EQ(8, s.dialogs);
    // 24 bytes of 0x5A decipher to garbage whose padding fails: empty.
    EXPECT_EQ((std::vector<uint32_t>{4, 4, 4, 4, 4, 4, 5}), s.ruleMessages);
    EXPECT_EQ(std::vector<std::string>{"right-pin"}, s.cardSaw);
}

TEST(PinEntry, WrongThenRightWithRetry) {
    Script s;
    s.answers = {{0, "wrong-pin", -1}, {0, "12345678901234567890", -1}};
    // The first verify fails with 2 tries left; the scripted Retry opens the dialog again, and the
    // 20-character PIN, at the maximum length, is accepted.
    s.cardResults = {0x806163C2u, 0};
    s.errorAnswers = {ii_slot::kPinUiRetry};
    EXPECT_EQ(0u, ii_slot::VerifyPinThroughDialog(HooksOf(&s)));
    EXPECT_EQ((std::vector<std::string>{"wrong-pin", "12345678901234567890"}), s.cardSaw);
    EXPECT_EQ(std::vector<uint32_t>{0x806163C2u}, s.errorsShown);
}

TEST(PinEntry, LoopEndsWithTheCardsStatusOrTheDialogsResult) {
    {   // Cancel on the error message: the card's status.
        Script s;
        s.answers = {{0, "wrong-pin", -1}};
        // No scripted button, so PinError cancels and the card's own status is the result.
        s.cardResults = {0x806163C1u};
        EXPECT_EQ(0x806163C1u, ii_slot::VerifyPinThroughDialog(HooksOf(&s)));
        EXPECT_EQ(1u, s.cardSaw.size());
    }
    {   // Blocked: whatever the message box says, no retry.
        Script s;
        s.answers = {{0, "wrong-pin", -1}};
        s.cardResults = {0x806163C0u};
        s.errorAnswers = {2};
        EXPECT_EQ(0x806163C0u, ii_slot::VerifyPinThroughDialog(HooksOf(&s)));
    }
    {   // A cancelled or failed dialog never reaches the card.
        // Without an endOnCancel hook, every non-zero dialog result, cancel or failure, is
        // returned unchanged.
        for (uint32_t rc : {0x12340003u, 0xFFFFFFFFu, 0x12340007u}) {
            Script s;
            s.answers = {{rc, "", -1}};
            EXPECT_EQ(rc, ii_slot::VerifyPinThroughDialog(HooksOf(&s)));
            EXPECT_TRUE(s.cardSaw.empty());
        }
    }
    {   // Cancel after a wrong PIN and a retry.
        Script s;
        s.answers = {{0, "wrong-pin", -1}, {0x12340003u, "", -1}};
        s.cardResults = {0x806163C4u};
        s.errorAnswers = {ii_slot::kPinUiRetry};
        // The second dialog's cancel wins over the earlier card status.
        EXPECT_EQ(0x12340003u, ii_slot::VerifyPinThroughDialog(HooksOf(&s)));
        EXPECT_EQ(1u, s.cardSaw.size());
    }
}

// The renewal variant: a cancel asks the caller, who may show the dialog
// again (the user answered No) or end with the cancel; a failed dialog
// ends at once.
size_t Count(const std::wstring& s, const wchar_t* part) {
    size_t n = 0;
    // Searching again from at + 1 also counts overlapping matches. Comparing the "%d" and "%"
    // counts therefore shows that no other format specifier is present.
    for (size_t at = s.find(part); at != std::wstring::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

TEST(PinEntry, MessageTableInThreeLanguages) {
    for (uint8_t lang = 0; lang < 3; ++lang) {
        for (uint32_t id = 0; id <= 20; ++id) {
            const std::wstring text = ii_slot::MessageText(id, lang);
            // Ids 1 to 13 and 15 have text in all three languages; 0, 14 and 16 to 20 yield an
            // empty string.
            const bool known = (id >= 1 && id <= 13) || id == 15;
            EXPECT_EQ(known, !text.empty()) << id << " " << int(lang);
            // The placeholders the callers fill.
            const size_t formats = id == 4 ? 2 : (id == 3 || id == 7) ? 1 : 0;
            EXPECT_EQ(formats, Count(text, L"%d")) << id << " " << int(lang);
            EXPECT_EQ(formats, Count(text, L"%")) << id << " " << int(lang);
        }
    }
    EXPECT_EQ(std::wstring(L"Pin has been locked!"), ii_slot::MessageText(2, 1));
    EXPECT_EQ(std::wstring(L"Pin error! Retry number:%d"), ii_slot::MessageText(7, 1));
    EXPECT_EQ(std::wstring(L"Please confirm to plug one USB-Key at least"), ii_slot::MessageText(9, 1));
    EXPECT_EQ(std::wstring(L"Initialize DERIdo, please confirm on the USB-Key"), ii_slot::MessageText(12, 1));
    EXPECT_EQ(std::wstring(L"The USB-Key doesn't support SM2 algorithm"), ii_slot::MessageText(15, 1));
    EXPECT_EQ(std::wstring(L"QEV银行Velmo提示"), ii_slot::MessageText(1, 0));
    EXPECT_EQ(std::wstring(L"密碼已經鎖死!"), ii_slot::MessageText(2, 2));
    // Any language but 0 and 2 is English.
    EXPECT_EQ(std::wstring(ii_slot::MessageText(8, 1)), ii_slot::MessageText(8, 7));
}

std::deque<bool> g_endAnswers;
int g_cancelAsks = 0;
// Answers whether the loop should end on a cancel, taking the next scripted answer. An empty
// script means end.
bool EndOnCancel(void*) {
    ++g_cancelAsks;
    if (g_endAnswers.empty()) return true;
    const bool end = g_endAnswers.front();
    g_endAnswers.pop_front();
    return end;
}

// Only 0x12340003u triggers the question. A No reopens the dialog, so the third case reaches
// "right-pin" and returns 0; 0xFFFFFFFF and 0x12340007 end at once without asking.
TEST(PinEntry, CancelAsksTheCallerWhetherToEnd) {
    const struct {
        std::vector<uint32_t> dialog;  // results before the PIN "right-pin"
        std::deque<bool> ends;
        uint32_t expect;
        int asks;
        size_t cardSaw;
    } cases[] = {
        {{0x12340003u}, {true}, 0x12340003u, 1, 0},
        {{0x12340003u, 0x12340003u}, {false, true}, 0x12340003u, 2, 0},
        {{0x12340003u}, {false}, 0u, 1, 1},
        {{0xFFFFFFFFu}, {}, 0xFFFFFFFFu, 0, 0},
        {{0x12340007u}, {}, 0x12340007u, 0, 0},
    };
    for (const auto& c : cases) {
        Script s;
        // Each scripted result is followed by "right-pin", which the card sees only if some cancel
        // was answered No.
        for (uint32_t rc : c.dialog) s.answers.push_back({rc, "", -1});
        s.answers.push_back({0, "right-pin", -1});
        g_endAnswers = c.ends;
        g_cancelAsks = 0;
        PinEntryHooks hooks = HooksOf(&s);
        hooks.endOnCancel = EndOnCancel;
        EXPECT_EQ(c.expect, ii_slot::VerifyPinThroughDialog(hooks));
        EXPECT_EQ(c.asks, g_cancelAsks);
        EXPECT_EQ(c.cardSaw, s.cardSaw.size());
    }
}

// Without a transfer key no PIN can be read: both loops end with 1114 after
// the first dialog, no rule message is shown and the card sees nothing.
TEST(PinEntry, NoTransferKeyEndsTheLoopsWith1114) {
    for (bool derives : {true, false}) {
        SCOPED_TRACE(derives);
        Script s;
        s.answers = {{0, "right-pin", -1}, {0, "right-pin", -1}};
        PinEntryHooks hooks = HooksOf(&s);
        // A null deriveKey leaves the library's own derivation in use, so only the false case
        // removes the key.
        hooks.deriveKey = derives ? nullptr : NoTransferKey;
        EXPECT_EQ(derives ? 0u : ii_slot::kPinUiUnavailable, ii_slot::VerifyPinThroughDialog(hooks));
        EXPECT_EQ(1, s.dialogs);
        EXPECT_TRUE(s.ruleMessages.empty());
        // Both loops stop after one dialog, whose answer cannot be deciphered, so the rule checks
        // never run.
        EXPECT_EQ(derives ? 1u : 0u, s.cardSaw.size());

        Script c;
        const ii_slot::PinChangeHooks change{&c, Random, AskPins, Rule, Change, PinError,
                                             derives ? nullptr : NoTransferKey};
        EXPECT_EQ(derives ? 0u : ii_slot::kPinUiUnavailable, ii_slot::ChangePinThroughDialog(change));
        EXPECT_EQ(1, c.dialogs);
        EXPECT_TRUE(c.ruleMessages.empty());
        EXPECT_EQ(derives ? 2u : 0u, c.cardSaw.size());
    }
}

std::string g_traces;
// Appends each trace line to one string, so a single search covers every trace.
void Capture(const char* text) { g_traces += text; g_traces += '\n'; }

TEST(PinEntry, TracesHoldLengthsOnly) {
    g_traces.clear();
    SlotTraceSetObserver(Capture);
    Script s;
    s.answers = {{0, "Secret#Pin1", -1}, {0, "Other#Pin22", -1}};
    s.cardResults = {0x806163C5u, 0};
    s.errorAnswers = {ii_slot::kPinUiRetry};
    EXPECT_EQ(0u, ii_slot::VerifyPinThroughDialog(HooksOf(&s)));
    SlotTraceSetObserver(nullptr);
    // Both scripted PINs are 11 bytes and both reach the card, around a wrong-PIN status and
    // Retry. The plain length 11 pads to 16 enciphered bytes, and only these lengths may appear.
    EXPECT_NE(std::string::npos, g_traces.find("Enc u1PinLen=16")) << g_traces;
    EXPECT_NE(std::string::npos, g_traces.find("Plain u1PinLen=11")) << g_traces;
    EXPECT_EQ(std::string::npos, g_traces.find("Secret")) << g_traces;
    EXPECT_EQ(std::string::npos, g_traces.find("Other")) << g_traces;
}

}  // namespace

// Change rules are stricter for the new PIN than for the old one. The new PIN allows 33..126 (no
// space), must pass the kind 4 charset (so letters only or digits only fail) and the strength
// check, which rejects six rising, falling or equal characters but accepts five.
TEST(PinEntry, ChangeRulesAgreeWithTheDialogsKind4Rules) {
    const struct {
        const char* old_pin;
        const char* new_pin;
        uint32_t message;
    } rows[] = {
        {"12345678", "Abc1.x9z", 0},
        {"12345678", "Abc 1234", ii_slot::kPinMsgCharacters},  // a space
        {"12345678", "abcdef1", ii_slot::kPinMsgWeak},         // six rising letters and a digit
        {"12345678", "98765432", ii_slot::kPinMsgCharacters},  // digits only
        {"12345678", "fedcba1", ii_slot::kPinMsgWeak},         // six falling
        {"12345678", "1aaaaaa", ii_slot::kPinMsgWeak},         // six equal
        {"12345678", "1aaaaab", 0},                            // five equal
        {"12345678", "abcdeg12", 0},                           // five rising
        {"12345678", "a1b2c", ii_slot::kPinMsgLength},
        {"12345678", "a1b2c3d4e5f6g7h8i9j0k", ii_slot::kPinMsgLength},
        {"12345", "Abc1.x9z", ii_slot::kPinMsgLength},
        {"1234\t678", "Abc1.x9z", ii_slot::kPinMsgCharacters},
        {"1234 678", "Abc1.x9z", 0},  // a space is fine in the old PIN
        {"12345678", "abcdefgh", ii_slot::kPinMsgCharacters},  // letters only
        {"12345678", "Ab~!\x7f" "12", ii_slot::kPinMsgCharacters},
    };
    PinKindRules kind4{};
    ASSERT_TRUE(GetPinKindRules(4, &kind4));
    for (const auto& r : rows) {
        const uint32_t ol = static_cast<uint32_t>(strlen(r.old_pin)), nl = static_cast<uint32_t>(strlen(r.new_pin));
        EXPECT_EQ(ii_slot::CheckChangePins(reinterpret_cast<const uint8_t*>(r.old_pin), ol,
                                           reinterpret_cast<const uint8_t*>(r.new_pin), nl),
                  r.message)
            << r.new_pin;
        const bool lengths = ol >= kind4.minLen && ol <= kind4.maxLen && nl >= kind4.minLen && nl <= kind4.maxLen;
        // Mirrors the dialog's kind 4 checks so that the library and the dialog accept exactly the
        // same pairs; the old PIN checks only length and the 32..126 range.
        const bool dialogAccepts = lengths && IsPinInRange(r.old_pin, 32, 126) && IsPinInRange(r.new_pin, 33, 126) &&
                                   IsPinCharsetValid(r.new_pin, 4) && IsPinStrongEnough(r.new_pin, 4);
        EXPECT_EQ(dialogAccepts, r.message == 0) << r.new_pin;
    }
    // A null old PIN gives the length message even with a valid new PIN.
    EXPECT_EQ(ii_slot::CheckChangePins(nullptr, 8, reinterpret_cast<const uint8_t*>("Abc1.x9z"), 8),
              ii_slot::kPinMsgLength);
}
