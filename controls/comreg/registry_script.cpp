/*
 * Parses a registry script into the RegistryScript tree that the COM server writes and removes. A
 * script is a list of root blocks (HKCR, HKLM, HKCU), each holding nested keys that may carry a
 * default string, a NoRemove or ForceRemove prefix, and "val" entries. Parser reads one token
 * ahead: Next fills token_, and each grammar method checks token_ and calls Next to move on, so
 * every method starts with its first token already read. %NAME% variables are replaced while
 * characters are read, so they may appear in bare names and in quoted text. The first error is
 * kept with its line, and ParseRegistryScript returns an empty script whenever parsing fails.
 */
#include "controls/comreg/registry_script.h"

#include <string.h>

namespace comreg {

namespace {

// kEnd is both the default and the end-of-text marker. line is the line on which the token starts,
// which Fail reports.
struct Token {
    enum Kind { kEnd, kOpen, kClose, kWord, kQuoted, kEquals } kind = kEnd;
    std::u16string text;
    int line = 1;
};

class Parser {
public:
    Parser(const std::string& text, const std::map<std::string, std::u16string>& variables)
        : text_(text), variables_(variables) {}

    // Reads the first token, then alternates between a root word and its braced block. Empty or
    // all-whitespace text gives zero roots and succeeds.
    bool Parse(RegistryScript* script) {
        if (!Next()) {
            return false;
        }
        while (token_.kind != Token::kEnd) {
            ScriptRootBlock block;
            if (token_.kind != Token::kWord || !RootOf(token_.text, &block.root)) {
                return Fail("a root key (HKCR, HKLM or HKCU) expected");
            }
            if (!Next() || !Expect(Token::kOpen, "'{' after the root key") || !Keys(&block.keys, 1)) {
                return false;
            }
            script->roots.push_back(std::move(block));
        }
        return true;
    }

    const std::string& error() const { return error_; }

private:
    // Accepts both the short and the long name for each of the three roots.
    static bool RootOf(const std::u16string& word, ScriptRoot* root) {
        if (word == u"HKCR" || word == u"HKEY_CLASSES_ROOT") {
            *root = ScriptRoot::kClassesRoot;
        } else if (word == u"HKLM" || word == u"HKEY_LOCAL_MACHINE") {
            *root = ScriptRoot::kLocalMachine;
        } else if (word == u"HKCU" || word == u"HKEY_CURRENT_USER") {
            *root = ScriptRoot::kCurrentUser;
        } else {
            return false;
        }
        return true;
    }

    // The keys and values of a block up to its '}' (consumed).
    bool Keys(std::vector<ScriptKey>* keys, int depth) {
        // The root's block is depth 1, and each nested '{' adds one. Checking the depth bounds the
        // recursion of Keys for deeply nested input.
        if (depth > kMaxScriptDepth) {
            return Fail("blocks nested too deeply");
        }
        for (;;) {
            if (token_.kind == Token::kClose) {
                return Next();
            }
            if (token_.kind == Token::kEnd) {
                return Fail("'}' missing");
            }
            ScriptKey key;
            // A prefix applies to the key that follows it. After a prefix, the word "val" is read
            // as an ordinary key name.
            if (token_.kind == Token::kWord && token_.text == u"NoRemove") {
                key.removal = KeyRemoval::kNoRemove;
                if (!Next()) {
                    return false;
                }
            } else if (token_.kind == Token::kWord && token_.text == u"ForceRemove") {
                key.removal = KeyRemoval::kForceRemove;
                if (!Next()) {
                    return false;
                }
            }
            // A value belongs to the key whose block is being read, through pendingValues_. At
            // depth 1 there is no such key and pendingValues_ is null, so the value is rejected
            // after it has been read.
            if (key.removal == KeyRemoval::kNormal && token_.kind == Token::kWord && token_.text == u"val") {
                ScriptValue value;
                if (!Next() || !Name(&value.name) || !Expect(Token::kEquals, "'=' after the value's name") ||
                    !Data(&value)) {
                    return false;
                }
                if (depth == 1) {
                    return Fail("a value directly under the root key");
                }
                pendingValues_->push_back(std::move(value));
                continue;
            }
            if (!Name(&key.name)) {
                return false;
            }
            // An optional "= s 'text'" sets the key's default. For example, Name = s 'Thing' gives
            // hasDefault with the text Thing, while = d 1 is refused.
            if (token_.kind == Token::kEquals) {
                ScriptValue value;
                if (!Next() || !Data(&value)) {
                    return false;
                }
                if (value.isDword) {
                    return Fail("a key's default value must be a string");
                }
                key.hasDefault = true;
                key.defaultText = std::move(value.text);
            }
            if (token_.kind == Token::kOpen) {
                // The outer target is saved and restored, so val lines inside this block attach to
                // this key, and those after its '}' attach to the outer key again.
                std::vector<ScriptValue>* outer = pendingValues_;
                pendingValues_ = &key.values;
                bool ok = Next() && Keys(&key.subkeys, depth + 1);
                pendingValues_ = outer;
                if (!ok) {
                    return false;
                }
            }
            keys->push_back(std::move(key));
        }
    }

    // A key's or a value's name: a bare word or a quoted text.
    bool Name(std::u16string* name) {
        if (token_.kind != Token::kWord && token_.kind != Token::kQuoted) {
            return Fail("a name expected");
        }
        // A backslash would make one ScriptKey span several registry levels, so each name must be
        // a single path component.
        if (token_.text.empty() || token_.text.find(u'\\') != std::u16string::npos) {
            return Fail("a name is empty or holds a backslash");
        }
        *name = std::move(token_.text);
        return Next();
    }

    // "s 'text'" or "d number".
    bool Data(ScriptValue* value) {
        // s must be followed by a quoted text. d takes a number, given either as a bare word or as
        // a quoted text.
        if (token_.kind != Token::kWord || (token_.text != u"s" && token_.text != u"d")) {
            return Fail("a type ('s' or 'd') expected");
        }
        value->isDword = token_.text == u"d";
        if (!Next()) {
            return false;
        }
        if (!value->isDword) {
            if (token_.kind != Token::kQuoted) {
                return Fail("a quoted text expected");
            }
            value->text = std::move(token_.text);
            return Next();
        }
        if (token_.kind != Token::kWord && token_.kind != Token::kQuoted) {
            return Fail("a number expected");
        }
        if (!Number(token_.text, &value->dword)) {
            return Fail("a number in 0..4294967295 expected");
        }
        return Next();
    }

    // Decimal, or hex after a 0x or 0X prefix, with no sign. "0x" on its own is read as decimal
    // and fails at the x. Empty text fails. The 64-bit sum is checked after each digit, so
    // "4294967296" fails at its last digit, and "0x1F" gives 31.
    static bool Number(const std::u16string& text, uint32_t* out) {
        size_t at = 0;
        uint32_t base = 10;
        if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
            base = 16;
            at = 2;
        }
        if (at == text.size()) {
            return false;
        }
        uint64_t value = 0;
        for (; at < text.size(); ++at) {
            char16_t c = text[at];
            uint32_t digit;
            if (c >= u'0' && c <= u'9') {
                digit = static_cast<uint32_t>(c - u'0');
            } else if (base == 16 && c >= u'a' && c <= u'f') {
                digit = static_cast<uint32_t>(c - u'a' + 10);
            } else if (base == 16 && c >= u'A' && c <= u'F') {
                digit = static_cast<uint32_t>(c - u'A' + 10);
            } else {
                return false;
            }
            value = value * base + digit;
            if (value > 0xFFFFFFFFu) {
                return false;
            }
        }
        *out = static_cast<uint32_t>(value);
        return true;
    }

    bool Expect(Token::Kind kind, const char* what) {
        if (token_.kind != kind) {
            return Fail(std::string(what) + " expected");
        }
        return Next();
    }

    // Only the first error is kept. Fail always returns false, so callers can return its result
    // directly.
    bool Fail(const std::string& why) {
        if (error_.empty()) {
            error_ = "line " + std::to_string(token_.line) + ": " + why;
        }
        return false;
    }

    static bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // Reads the next token into token_; false (with the error) on a bad
    // character, an open quote or an unknown variable.
    bool Next() {
        // Counting newlines while skipping whitespace gives each token the line on which it
        // starts.
        while (at_ < text_.size() && Space(text_[at_])) {
            if (text_[at_] == '\n') {
                ++line_;
            }
            ++at_;
        }
        token_ = Token();
        token_.line = line_;
        if (at_ == text_.size()) {
            return true;
        }
        char c = text_[at_];
        // '{', '}' and '=' are tokens only when whitespace or the end of the text follows them.
        // "{x" and "a=" are read as bare words.
        bool alone = at_ + 1 == text_.size() || Space(text_[at_ + 1]);
        if ((c == '{' || c == '}') && alone) {
            token_.kind = c == '{' ? Token::kOpen : Token::kClose;
            ++at_;
            return true;
        }
        if (c == '=' && alone) {
            token_.kind = Token::kEquals;
            ++at_;
            return true;
        }
        // Inside quotes, two quotes in a row stand for one literal quote: 'it''s' reads as it's.
        // The text may hold spaces but no line breaks, since those are not printable ASCII.
        if (c == '\'') {
            token_.kind = Token::kQuoted;
            ++at_;
            for (;;) {
                if (at_ == text_.size()) {
                    return Fail("a quoted text is not closed");
                }
                char q = text_[at_];
                if (q == '\'') {
                    if (at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
                        token_.text += u'\'';
                        at_ += 2;
                        continue;
                    }
                    ++at_;
                    return true;
                }
                if (!Character(&token_.text)) {
                    return false;
                }
            }
        }
        // A bare word runs to the next whitespace and may contain braces and '='.
        token_.kind = Token::kWord;
        while (at_ < text_.size() && !Space(text_[at_])) {
            if (text_[at_] == '\'') {
                return Fail("a quote inside a bare word");
            }
            if (!Character(&token_.text)) {
                return false;
            }
        }
        return true;
    }

    // One character of a word or a quoted text at at_: printable ASCII, or
    // a variable.
    bool Character(std::u16string* out) {
        // The closing '%' is searched for anywhere ahead, even across spaces or lines. "%%" gives
        // a literal '%'. A substituted value is not checked for printable ASCII, so a module path
        // with other characters passes through unchanged.
        char c = text_[at_];
        if (c == '%') {
            size_t end = text_.find('%', at_ + 1);
            if (end == std::string::npos) {
                return Fail("a '%' without its closing '%'");
            }
            std::string name = text_.substr(at_ + 1, end - at_ - 1);
            if (name.empty()) {
                *out += u'%';
            } else {
                auto found = variables_.find(name);
                if (found == variables_.end()) {
                    return Fail("unknown variable %" + name + "%");
                }
                *out += found->second;
            }
            at_ = end + 1;
            return true;
        }
        // Every byte outside 0x20..0x7E is refused, including tabs inside quotes and any
        // multi-byte encoding.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            return Fail("a character outside printable ASCII");
        }
        *out += static_cast<char16_t>(c);
        ++at_;
        return true;
    }

    // text_ and variables_ are references, so a Parser must not outlive the strings it was given.
    // ParseRegistryScript keeps both alive for the whole parse.
    const std::string& text_;
    const std::map<std::string, std::u16string>& variables_;
    size_t at_ = 0;
    int line_ = 1;
    Token token_;
    // Null at depth 1. During a key's block, it points at that key's values.
    std::vector<ScriptValue>* pendingValues_ = nullptr;
    std::string error_;
};

}  // namespace

// The output is cleared first and cleared again on failure, so a caller never sees a half-filled
// script. The size cap is checked before any parsing starts.
bool ParseRegistryScript(const std::string& text, const std::map<std::string, std::u16string>& variables,
                         RegistryScript* script, std::string* error) {
    *script = RegistryScript();
    if (text.size() > kMaxScriptBytes) {
        *error = "the script is larger than " + std::to_string(kMaxScriptBytes) + " bytes";
        return false;
    }
    Parser parser(text, variables);
    if (!parser.Parse(script)) {
        *error = parser.error();
        *script = RegistryScript();
        return false;
    }
    // The error text is cleared on success, so a stale message from an earlier call does not
    // remain.
    error->clear();
    return true;
}

}  // namespace comreg
