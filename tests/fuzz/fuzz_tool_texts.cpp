// The token manager's outside texts as far as they are pure code: the
// settings file's paths from the "Common Desktop" registry value and the
// "OpenFlag" value read from the file (tools/common), and its GBK texts
// with the certificate's dates put in and the Traditional table made by
// the system's converter (tools/ostrel). Byte 0 picks the piece. Each is
// checked against a model written here from the interface's own words:
// the parent folder is the value up to its last backslash; a flag says yes
// when it starts with '1'; the validity line is the table's text with the
// one "[start]" and the one "[end]" replaced, whatever the dates hold; the
// Traditional table is the converter's (the caption as converted) unless
// it fails on the caption or gives it back unchanged, then the built-in one.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "tools/common/settings_file.h"
#include "tools/ostrel/ui_texts.h"

namespace {

void Settings(const std::string& value) {
    std::string folder = "x", file = "x", bare = "x";
    const uint32_t rc = IniPathsFromDesktop(value, &folder, &file, &bare);
    const std::string text = value.substr(0, value.find('\0'));
    const size_t slash = text.rfind('\\');
    if (slash == std::string::npos) {
        if (rc != kIniNoParentFolder || folder != "x" || file != "x" || bare != "x") {
            __builtin_trap();
        }
    } else {
        const std::string parent = text.substr(0, slash + 1);
        if (rc != 0 || folder != parent + "QEVeBank" || file != parent + "QEVeBank\\QEVeBank.ini" ||
            bare != "QEVeBank.ini" || folder.find('\0') != std::string::npos) {
            __builtin_trap();
        }
    }
    if (IniPathsFromDesktop(value, nullptr, nullptr, nullptr) != rc) {
        __builtin_trap();
    }
    const std::vector<char> exact(value.begin(), value.end());
    std::vector<char> flag(exact);
    flag.push_back(0);
    if (OpenFlagSet(flag.data()) != (!value.empty() && value[0] == '1') || OpenFlagSet(nullptr)) {
        __builtin_trap();
    }
}

// The converter the fuzzer plays: 0 fails, 1 gives the text back, 2 puts
// the input's prefix (no brackets in it) in front of every text.
struct Converter {
    static inline int mode = 0;
    static inline std::string prefix;
    static bool Convert(const std::string& gbk, std::string* cp950) {
        if (mode == 0) {
            return false;
        }
        *cp950 = mode == 1 ? gbk : prefix + gbk;
        return true;
    }
};

std::string Validity(const std::string& table, const std::string& start, const std::string& end) {
    const size_t s = table.find("[start]"), e = table.find("[end]");
    const bool once = s != std::string::npos && e != std::string::npos && s < e &&
                      table.find("[start]", s + 1) == std::string::npos && table.find("[end]", e + 1) == std::string::npos;
    if (!once) {
        __builtin_trap();  // every table has one of each, in this order
    }
    return table.substr(0, s) + start + table.substr(s + 7, e - s - 7) + end + table.substr(e + 5);
}

void Texts(uint8_t pick, const std::string& rest) {
    static const uint8_t kLanguages[] = {kUiSimplified, kUiEnglish, kUiTraditional, 0, 7};
    const uint8_t language = kLanguages[pick % 5];
    Converter::mode = (pick >> 3) % 3;
    Converter::prefix.clear();
    size_t at = 0;
    while (at < rest.size() && rest[at] != '|') {
        if (rest[at] != '[' && rest[at] != ']') {
            Converter::prefix += rest[at];
        }
        ++at;
    }
    const std::string dates = at < rest.size() ? rest.substr(at + 1) : "";
    const size_t bar = dates.find('|');
    const std::string start = dates.substr(0, bar), end = bar == std::string::npos ? "" : dates.substr(bar + 1);

    UiTexts texts;
    FillUiTexts(language, &Converter::Convert, &texts);
    // A converter that gives the caption back unchanged counts as failing.
    const bool converted = Converter::mode == 2 && !Converter::prefix.empty();
    for (int role = 0; role < kTextRoleCount; ++role) {
        std::string want = language == kUiSimplified ? SimplifiedText(role) : EnglishText(role);
        if (language == kUiTraditional) {
            want = converted ? Converter::prefix + SimplifiedText(role) : TraditionalFallbackText(role);
        }
        if (texts.text[role] != want) {
            __builtin_trap();
        }
    }
    if (language == kUiTraditional && texts.traditional_fallback == converted) {
        __builtin_trap();
    }
    if (ValidityText(texts, start, end) != Validity(texts.text[kTextValidity], start, end)) {
        __builtin_trap();
    }
}

}  // namespace

II_FUZZ_TARGET(tool_texts) {
    if (size < 1) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        Settings(rest);
    } else {
        Texts(static_cast<uint8_t>(data[0] >> 1), rest);
    }
    return 0;
}
