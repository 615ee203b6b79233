// The PIN dialogs' rules over the texts a user types (extui/pin_rules.cpp),
// against two oracles: a small model of each rule written here from the
// interface's own words, and, for the II token's kind 4, the token
// library's own copy of the same rules (CheckEntryPin and CheckChangePins
// in ii/slot), which must agree with the dialog's: a PIN the dialog lets
// through, the library takes, and the message ids correspond. Byte 0: the
// PIN kind (1, 2, 4 or another) and whether it is the change-PIN dialog;
// byte 1: its minimum and maximum length; the rest: the first, new and
// confirmation texts, each ended by a zero byte (a missing text is null).
#include <string.h>

#include <string>
#include <vector>

#include "extui/pin_rules.h"
#include "ii/slot/dialogs/pin_entry.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

bool Letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string Lower(std::string s) {
    for (char& c : s) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return s;
}

bool ModelCharset(const std::string& t, uint8_t kind) {
    if (kind == 4) {
        bool letter = false, other = false;
        for (unsigned char c : t) {
            if (c < 33 || c > 126) {
                return false;
            }
            (Letter(c) ? letter : other) = true;
        }
        return letter && other;
    }
    for (unsigned char c : t) {
        if (!Letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

bool ModelStrong(const std::string& t, uint8_t kind) {
    const size_t n = t.size();
    if (n <= 1) {
        return false;
    }
    auto step = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(t[i])) -
                                       static_cast<int>(static_cast<unsigned char>(t[i - 1])); };
    if (kind == 4) {
        for (size_t s = 0; s + 6 <= n; ++s) {
            int same = 0, up = 0, down = 0;
            for (size_t i = s + 1; i < s + 6; ++i) {
                same += step(i) == 0;
                up += step(i) == 1;
                down += step(i) == -1;
            }
            if (same == 5 || up == 5 || down == 5) {
                return false;
            }
        }
        return true;
    }
    if (Lower(t) == "marbleon" || Lower(t) == "quillstone") {
        return false;
    }
    size_t pairs = 0, steps = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            pairs += t[i] == t[j];
        }
        steps += i > 0 && (step(i) == 1 || step(i) == -1);
    }
    return pairs <= 6 && steps <= 6;
}

bool ModelRange(const std::string& t, uint8_t lo, uint8_t hi) {
    for (unsigned char c : t) {
        if (c < lo || c > hi) {
            return false;
        }
    }
    return true;
}

uint32_t ModelCheck(bool change, uint8_t lo, uint8_t hi, const std::string* first, const std::string* fresh,
                    const std::string* confirm) {
    if (lo == 0 || hi < lo) {
        return 0x12340000u;
    }
    if (first == nullptr) {
        return 0x12340004u;
    }
    auto outside = [&](const std::string& s) { return s.size() < lo || s.size() > hi; };
    if (outside(*first)) {
        return kPinCheckLength;
    }
    if (!change) {
        return kPinCheckAccepted;
    }
    if (fresh == nullptr || confirm == nullptr) {
        return 0x12340004u;
    }
    if (outside(*fresh) || outside(*confirm)) {
        return kPinCheckLength;
    }
    if (*fresh != *confirm) {
        return kPinCheckMismatch;
    }
    return *fresh == *first ? kPinCheckSameAsOld : kPinCheckAccepted;
}

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

II_FUZZ_TARGET(pin_rules) {
    if (size < 2) {
        return 0;
    }
    static const uint8_t kKinds[] = {1, 2, 4, 4, 3, 0};
    const uint8_t kind = kKinds[data[0] % 6];
    const bool change = (data[0] & 0x80) != 0;
    const uint8_t lo = data[1] & 0x0F, hi = static_cast<uint8_t>(data[1] >> 3);
    // The texts, each as its own exact heap block with its terminator.
    std::vector<std::string> texts;
    std::string current;
    for (size_t i = 2; i < size && texts.size() < 3; ++i) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    const std::string* t[3] = {texts.size() > 0 ? &texts[0] : nullptr, texts.size() > 1 ? &texts[1] : nullptr,
                               texts.size() > 2 ? &texts[2] : nullptr};
    std::vector<std::vector<char>> exact;
    for (const std::string& s : texts) {
        exact.emplace_back(s.begin(), s.end());
        exact.back().push_back(0);
    }
    const char* c[3] = {t[0] ? exact[0].data() : nullptr, t[1] ? exact[1].data() : nullptr,
                        t[2] ? exact[2].data() : nullptr};

    PinKindRules rules;
    const bool known = GetPinKindRules(kind, &rules);
    if (known != (kind == 1 || kind == 2 || kind == 4) ||
        (known && (kind == 4 ? rules.minLen != 6 || rules.maxLen != 20 || rules.charsetTextId != 16
                             : rules.minLen != 8 || rules.maxLen != 12 || rules.charsetTextId != 13))) {
        __builtin_trap();
    }
    if (PinCheckTexts(change, lo, hi, c[0], c[1], c[2]) != ModelCheck(change, lo, hi, t[0], t[1], t[2])) {
        __builtin_trap();
    }
    for (int i = 0; i < 3; ++i) {
        if (t[i] == nullptr) {
            continue;
        }
        if (IsPinCharsetValid(c[i], kind) != ModelCharset(*t[i], kind) ||
            IsPinStrongEnough(c[i], kind) != ModelStrong(*t[i], kind) ||
            IsPinInRange(c[i], lo, hi) != ModelRange(*t[i], lo, hi)) {
            __builtin_trap();
        }
    }
    if (t[0] == nullptr || t[1] == nullptr) {
        return 0;
    }
    const uint32_t message = ChangePinRuleMessage(c[0], c[1], kind);
    uint32_t want = 0;
    if (known) {
        if (!ModelRange(*t[0], 32, 126) || !ModelRange(*t[1], 33, 126) || !ModelCharset(*t[1], kind)) {
            want = rules.charsetTextId;
        } else if (!ModelStrong(*t[1], kind)) {
            want = 14;
        }
    }
    if (message != want) {
        __builtin_trap();
    }
    // Kind 4: the token library takes what the dialog passes, and refuses
    // with the corresponding message what it refuses.
    if (kind == 4) {
        const uint32_t lib = ii_slot::CheckChangePins(U(*t[0]), static_cast<uint32_t>(t[0]->size()), U(*t[1]),
                                                      static_cast<uint32_t>(t[1]->size()));
        const bool lengths = t[0]->size() >= 6 && t[0]->size() <= 20 && t[1]->size() >= 6 && t[1]->size() <= 20;
        uint32_t expect = 0;
        if (!lengths) {
            expect = ii_slot::kPinMsgLength;
        } else if (message == 16) {
            expect = ii_slot::kPinMsgCharacters;
        } else if (message == 14) {
            expect = ii_slot::kPinMsgWeak;
        }
        if (lib != expect) {
            __builtin_trap();
        }
        const uint32_t entry = ii_slot::CheckEntryPin(U(*t[0]), static_cast<uint32_t>(t[0]->size()));
        const bool dialog_takes = t[0]->size() >= 6 && t[0]->size() <= 20 && ModelRange(*t[0], 32, 126);
        if ((entry == 0) != dialog_takes) {
            __builtin_trap();
        }
    }
    return 0;
}
