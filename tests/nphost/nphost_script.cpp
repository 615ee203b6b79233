// The test host's script runner and its C++ face: lines read into steps,
// each step a call into the plug-in and the checks of HOST.md after it.
#include "tests/nphost/nphost_state.h"

#include "tests/extui/ui_robot.h"

#include <objbase.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

namespace nphost {

namespace {

// Names the plug-in table's function slots in the order they follow `size` and `version` in
// NPPluginFuncs. RunLine passes an index into this array to `needEntry`, and "ptable" reads the
// slot at the same index. For example, index 0 is "newp", 1 is "destroy", 12 is "getvalue" and 13
// is "setvalue". Reordering the names would silently check the wrong slot.
const char* const kPluginEntryNames[] = {"newp",     "destroy",  "setwindow", "newstream",
                                         "destroystream", "asfile", "writeready", "write",
                                         "print",    "event",    "urlnotify", "javaClass",
                                         "getvalue", "setvalue", "gotfocus", "lostfocus",
                                         "urlredirectnotify", "clearsitedata", "getsiteswithdata",
                                         "didComposite"};
// Counts the pointer-sized slots from `newp` to the end of NPPluginFuncs and requires one name per
// slot. A change to the table's layout then fails the build instead of shifting every index.
static_assert(sizeof(kPluginEntryNames) / sizeof(kPluginEntryNames[0]) ==
                  (sizeof(NPPluginFuncs) - offsetof(NPPluginFuncs, newp)) / sizeof(void*),
              "one name per plug-in table entry");

const char* TypeName(NPVariantType t) {
    // Indexed by the variant type's value, so the order must follow NPVariantType from Void to
    // Object.
    static const char* const names[] = {"Void", "Null", "Bool", "Int32", "Double", "String", "Object"};
    // Any value outside the enum's range gives "bad type" rather than indexing past the array.
    return (t >= NPVariantType_Void && t <= NPVariantType_Object) ? names[t] : "bad type";
}

// Renders a byte string as a double-quoted literal for failure messages. Non-printable bytes stay
// visible and never break the one-line report. For example, a`"`b becomes "a\"b", and a tab byte
// becomes "\x09".
std::string Quote(const std::string& s) {
    std::string out = "\"";
    // Each byte is read as unsigned, so UTF-8 bytes at 0x80 and above land in the hex branch and
    // not in the `c < 0x20` test.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Gives a value's type and contents in one phrase, such as "Int32 7" or "String \"hi\"". Failure
// messages and `${NAME}` expansion of non-string variables use it.
std::string Describe(const Value& v) {
    switch (v.type) {
        case NPVariantType_Bool:
            return v.b ? "Bool true" : "Bool false";
        case NPVariantType_Int32:
            return "Int32 " + std::to_string(v.i);
        case NPVariantType_Double: {
            char buf[40];
            // %.17g prints enough digits to tell any two doubles apart. For example, 0.1 prints as
            // 0.10000000000000001, so a near miss is visible in the failure.
            snprintf(buf, sizeof buf, "Double %.17g", v.d);
            return buf;
        }
        case NPVariantType_String:
            return "String " + Quote(v.s);
        default:
            // Void, Null and Object print as their type name only; object pointers never appear in
            // messages.
            return TypeName(v.type);
    }
}

// Accepts a whole token as a signed 64-bit integer, with strtoll's base 0: "0x10" reads as 16,
// "010" as octal 8 and "-5" as -5. Trailing text, an empty token and overflow all make it return
// false with `*out` untouched.
bool ParseInt(const std::string& text, int64_t* out) {
    // strtoll on an empty string returns 0 with `end` at the terminator, which would pass the
    // checks below as a valid zero.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll reports overflow only through errno, so errno is cleared first so that a stale value
    // cannot reject a good number.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// Reads a Double only when the token has a '.', 'e' or 'E', so "5" stays for ParseInt and becomes
// Int32. Text starting with "0x" is refused so that hexadecimal text is never taken as a Double.
// "nan" has none of these characters and is handled by its own branch in ParseValue.
bool ParseDouble(const std::string& text, double* out) {
    if (text.find_first_of(".eE") == std::string::npos || text.compare(0, 2, "0x") == 0) {
        return false;
    }
    char* end = nullptr;
    // No errno test here, so a token such as "1e999" is accepted and becomes infinity.
    double v = strtod(text.c_str(), &end);
    if (*end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// Looks up an export by name; a missing export gives nullptr.
template <typename F>
F Proc(HMODULE module, const char* name) {
    // GetProcAddress returns a generic FARPROC, so it is cast to the wanted function pointer type
    // through void*.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Converts UTF-8 script text such as paths and file names to UTF-16 for the wide Windows calls.
std::wstring Wide(const std::string& s) {
    // With an explicit length the count excludes any terminator, so the returned wstring holds
    // exactly the converted characters. The first call measures and the second fills.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// Converts a NUL-terminated UTF-16 string to UTF-8 and gives an empty string when conversion
// fails.
std::string Utf8(const wchar_t* w) {
    // Passing -1 as the length makes the count include the terminating NUL.
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return "";
    }
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    // Drops the NUL that the -1 length wrote, so the string's size is the text length only.
    s.resize(static_cast<size_t>(n - 1));
    return s;
}


}  // namespace

// ---- script: tokens and values ----

bool HostState::Expand(const std::string& name, std::string* out) {
    // Lookup order is script or command-line definitions first, then captured variables, then the
    // process environment. A "set" name therefore hides a variable or environment variable of the
    // same name.
    auto d = defines.find(name);
    if (d != defines.end()) {
        *out = d->second;
        return true;
    }
    auto v = vars.find(name);
    // Captured objects cannot be expanded into text, so a name holding an Object falls through to
    // the environment or fails as undefined.
    if (v != vars.end() && v->second.type != NPVariantType_Object) {
        const Value& x = v->second;
        *out = x.type == NPVariantType_String ? x.s : x.type == NPVariantType_Int32 ? std::to_string(x.i)
                                                                                  : Describe(x);
        return true;
    }
    // Environment variable names go through getenv as they are, so case handling is the C
    // runtime's.
    const char* env = getenv(name.c_str());
    if (env != nullptr) {
        *out = env;
        return true;
    }
    return false;
}

// Splits one script line into tokens and appends them to `*out`. Unquoted tokens end at a space,
// tab or CR; quoted tokens end at their matching quote and keep spaces inside. `${NAME}` is
// expanded in every kind of token, including single-quoted ones, while backslash escapes apply
// only inside double quotes. On any error it returns false with a message, and the tokens already
// appended stay in `*out`.
bool HostState::Tokenize(const std::string& text, std::vector<Token>* out, std::string* error) {
    size_t k = 0;
    const size_t n = text.size();
    while (true) {
        while (k < n && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r')) {
            ++k;
        }
        // '#' starts a comment only where a token would begin; inside a token such as a#b it is an
        // ordinary character.
        if (k >= n || text[k] == '#') {
            return true;
        }
        // "..." takes escapes; '...' is raw (patterns, paths).
        const char quote = (text[k] == '"' || text[k] == '\'') ? text[k] : '\0';
        // The `quoted` flag decides later meaning: ParseValue always makes a quoted token a
        // String, and keywords such as "any" or "->" count only when unquoted.
        Token t{"", quote != '\0'};
        if (t.quoted) {
            ++k;
        }
        // Unquoted tokens count as closed from the start, since they need no closing character.
        bool closed = !t.quoted;
        while (k < n) {
            char c = text[k];
            // In an unquoted token a quote character in the middle is literal; only whitespace
            // ends the token.
            if (!t.quoted && (c == ' ' || c == '\t' || c == '\r')) {
                break;
            }
            // Only the same quote that opened the token closes it, so "it's" can hold a single
            // quote.
            if (t.quoted && c == quote) {
                ++k;
                closed = true;
                break;
            }
            // Expansion happens while tokenizing, so an expanded value is never split into tokens
            // or scanned for further `${...}`. A value containing spaces stays inside its token.
            if (c == '$' && k + 1 < n && text[k + 1] == '{') {
                // The name runs to the first '}', so names cannot contain '}'.
                size_t end = text.find('}', k + 2);
                if (end == std::string::npos) {
                    *error = "unterminated ${";
                    return false;
                }
                std::string name = text.substr(k + 2, end - k - 2);
                std::string value;
                // An undefined name stops the whole line rather than expanding to nothing.
                if (!Expand(name, &value)) {
                    *error = "undefined variable ${" + name + "}";
                    return false;
                }
                t.text += value;
                k = end + 1;
                continue;
            }
            // In single-quoted and unquoted tokens a backslash is kept as it is, which leaves
            // regex patterns and Windows paths untouched.
            if (quote == '"' && c == '\\') {
                if (k + 1 >= n) {
                    *error = "backslash at the end of the line";
                    return false;
                }
                // `k` is moved past both the backslash and the escape letter before the letter is
                // handled, so the `\x` branch below finds its hex digits at `k` and `k + 1`.
                char e = text[k + 1];
                k += 2;
                if (e == 'n') {
                    t.text += '\n';
                } else if (e == 'r') {
                    t.text += '\r';
                } else if (e == 't') {
                    t.text += '\t';
                } else if (e == '0') {
                    // `\0` appends a real NUL byte, so a String argument can carry embedded zero
                    // bytes; its length comes from the std::string, not from a terminator.
                    t.text += '\0';
                } else if (e == '"' || e == '\\' || e == '$') {
                    t.text += e;
                } else if (e == 'x' && k + 1 < n && isxdigit(static_cast<unsigned char>(text[k])) &&
                           isxdigit(static_cast<unsigned char>(text[k + 1]))) {
                    // `\x` must be followed by exactly two hex digits, which become one byte of
                    // that value. `\x` with fewer digits falls through to the "bad escape" error.
                    t.text += static_cast<char>(strtol(text.substr(k, 2).c_str(), nullptr, 16));
                    k += 2;
                } else {
                    *error = std::string("bad escape \\") + e;
                    return false;
                }
                continue;
            }
            // Characters outside quotes, escapes and expansions are copied one at a time.
            t.text += c;
            ++k;
        }
        // A line that ends inside quotes is rejected as a whole.
        if (!closed) {
            *error = "unterminated string";
            return false;
        }
        out->push_back(t);
    }
}

// Turns one token into a Value, trying the forms in a fixed order. A quoted token is always a
// String, so "true" in quotes is text. Otherwise it tries void, null, true/false, an integer, a
// double, nan, then @NAME for a captured value. The integer test comes before the double test so
// that 5 is Int32 and 5.0 is Double.
bool HostState::ParseValue(const Token& t, Value* out, std::string* error) {
    Value v;
    int64_t i = 0;
    // Quoted text is taken as it is, including text that looks like a number or keyword.
    if (t.quoted) {
        v.type = NPVariantType_String;
        v.s = t.text;
    } else if (t.text == "void") {
        v.type = NPVariantType_Void;
    } else if (t.text == "null") {
        v.type = NPVariantType_Null;
    } else if (t.text == "true" || t.text == "false") {
        v.type = NPVariantType_Bool;
        v.b = t.text == "true";
    } else if (ParseInt(t.text, &i)) {
        // Integers must fit Int32: 2147483647 is accepted, while 2147483648 is read by ParseInt
        // but then rejected here.
        if (i < INT32_MIN || i > INT32_MAX) {
            *error = "integer out of Int32 range: " + t.text;
            return false;
        }
        v.type = NPVariantType_Int32;
        v.i = static_cast<int32_t>(i);
    } else if (ParseDouble(t.text, &v.d)) {
        v.type = NPVariantType_Double;
    } else if (t.text == "nan") {
        v.type = NPVariantType_Double;
        v.d = std::numeric_limits<double>::quiet_NaN();
    } else if (t.text.size() > 1 && t.text[0] == '@') {
        auto it = vars.find(t.text.substr(1));
        if (it == vars.end()) {
            *error = "no captured value " + t.text;
            return false;
        }
        // The whole captured Value is copied, including an object pointer. Nothing here retains
        // the object, so the variable still owns the reference.
        v = it->second;
    } else {
        *error = "not a value: " + t.text;
        return false;
    }
    *out = v;
    return true;
}

// Parses what follows "->" on a line, starting at token `k`. The order is: the expected return (or
// "any"), an optional result, an optional "as NAME", then an optional "noexception" or "exception
// ...". For example, -> true "hi" as greeting exception any expects a true return, the String
// "hi", saves it as greeting and requires some exception. Any token left over is an error.
bool HostState::ParseExpect(const std::vector<Token>& t, size_t k, Expect* e, std::string* error) {
    if (k >= t.size()) {
        *error = "nothing after ->";
        return false;
    }
    if (t[k].quoted) {
        *error = "the expected return comes first";
        return false;
    }
    // "any" becomes the empty string, which every return check reads as "do not check".
    e->ret = t[k].text == "any" ? "" : t[k].text;
    ++k;
    // Keywords are matched only in unquoted tokens, so a quoted "as" or "any" can still be a
    // String value.
    auto word = [&](size_t j, const char* w) { return j < t.size() && !t[j].quoted && t[j].text == w; };
    // A result is present only if the next token is not one of the later clause keywords. `-> true
    // as x` therefore expects no result but still captures.
    if (k < t.size() && !word(k, "exception") && !word(k, "noexception") && !word(k, "as")) {
        e->hasResult = true;
        const Token& r = t[k];
        // "string any", "int any", "double any" and "bool any" accept any value of that type.
        // "string any" gets its own kind so it can take "> FILE" to save the text.
        if (!r.quoted && (r.text == "string" || r.text == "int" || r.text == "double" || r.text == "bool") &&
            word(k + 1, "any")) {
            e->kind = r.text == "string" ? Expect::kAnyText : Expect::kAnyOfType;
            e->exact.type = r.text == "string" ? NPVariantType_String
                            : r.text == "int"  ? NPVariantType_Int32
                            : r.text == "double" ? NPVariantType_Double
                                                 : NPVariantType_Bool;
            k += 2;
            // Only "string any" may be followed by "> FILE", and the file name may be quoted or
            // bare.
            if (e->kind == Expect::kAnyText && word(k, ">")) {
                if (k + 1 >= t.size()) {
                    *error = "no file after >";
                    return false;
                }
                // The file token's text is stored as it stands; CheckResult writes the String
                // result to it as raw bytes.
                e->outFile = t[k + 1].text;
                k += 2;
            }
        } else if (word(k, "string") && word(k + 1, "~")) {
            if (k + 2 >= t.size() || !t[k + 2].quoted) {
                *error = "a quoted pattern follows string ~";
                return false;
            }
            e->kind = Expect::kPattern;
            e->pattern = t[k + 2].text;
            // The pattern is compiled once here only to check it, so a bad expression is reported
            // when the line is read rather than when a result comes back.
            try {
                std::regex check(e->pattern, std::regex::ECMAScript);
            } catch (const std::regex_error&) {
                *error = "bad pattern " + Quote(e->pattern);
                return false;
            }
            k += 3;
        } else if (word(k, "object")) {
            e->kind = Expect::kAnyOfType;
            e->exact.type = NPVariantType_Object;
            ++k;
        } else if (word(k, "any")) {
            e->kind = Expect::kAnything;
            ++k;
        } else {
            // Exact results are literal values only; a captured value cannot stand in the expected
            // position.
            if (!r.quoted && r.text.size() > 1 && r.text[0] == '@') {
                *error = "a captured value cannot be an expected result";
                return false;
            }
            if (!ParseValue(r, &e->exact, error)) {
                return false;
            }
            e->kind = Expect::kExact;
            ++k;
        }
    }
    // The name after "as" must be unquoted; it becomes the variable name used by later `@NAME`,
    // "release" and object steps.
    if (word(k, "as")) {
        if (k + 1 >= t.size() || t[k + 1].quoted) {
            *error = "a name follows as";
            return false;
        }
        e->captureAs = t[k + 1].text;
        k += 2;
    }
    // "noexception" keeps the default, which already requires no exception, so it only makes that
    // default explicit.
    if (word(k, "noexception")) {
        ++k;
    } else if (word(k, "exception")) {
        // "exception" takes exactly one of: any, ~ followed by a quoted pattern, or a quoted exact
        // text. A bare word after it is an error.
        if (word(k + 1, "any")) {
            e->exc = Expect::kExcAny;
            k += 2;
        } else if (word(k + 1, "~") && k + 2 < t.size() && t[k + 2].quoted) {
            e->exc = Expect::kExcPattern;
            e->excText = t[k + 2].text;
            k += 3;
        } else if (k + 1 < t.size() && t[k + 1].quoted) {
            e->exc = Expect::kExcText;
            e->excText = t[k + 1].text;
            k += 2;
        } else {
            *error = "exception takes \"text\", ~ \"pattern\" or any";
            return false;
        }
    }
    // Anything after the last clause, such as a second "as", is rejected rather than ignored.
    if (k != t.size()) {
        *error = "unexpected " + t[k].text + " in the expectation";
        return false;
    }
    return true;
}

// ---- script: checks ----

void HostState::CallPlugin(const std::function<void()>& fn) {
    // Exceptions left from an earlier call are dropped so that CheckExceptions sees only what this
    // call set.
    exceptions.clear();
    // A robot armed by "robot" steps is taken and cleared here, so it drives only this one plug-in
    // call.
    std::shared_ptr<uirobot::Robot> robot = pendingRobot;
    pendingRobot.reset();
    if (!robot) {
        fn();
        return;
    }
    // Run calls `fn` within `robotDeadline`, while the robot's queued steps act on any dialog the
    // call shows.
    robot->Run(
        [&]() {
            fn();
            return 0u;
        },
        robotDeadline);
    // An empty verdict means the robot's steps all happened; anything else becomes one failure on
    // this line.
    std::string verdict = robot->Verdict();
    if (!verdict.empty()) {
        Fail("robot: " + verdict);
    }
}

// Compares a true/false return only when an expectation was given. An expected return other than
// the words true or false is reported as a script error.
void HostState::CheckReturnBool(const Expect& e, bool got) {
    // An empty expectation means "any", so nothing is checked.
    if (e.ret.empty()) {
        return;
    }
    if (e.ret != "true" && e.ret != "false") {
        Fail("expected return " + e.ret + " is not true or false");
    } else if ((e.ret == "true") != got) {
        Fail(std::string("expected return ") + e.ret + ", got " + (got ? "true" : "false"));
    }
}

// Compares an integer return, such as an NPError, HRESULT, count or reference count, with the
// expected number. `what` names the quantity in the message.
void HostState::CheckReturnInt(const Expect& e, int64_t got, const char* what) {
    if (e.ret.empty()) {
        return;
    }
    int64_t want = 0;
    // A match is either the same signed value or the same low 32 bits. For example, expecting
    // 0x80004005 (2147500037) matches an HRESULT stored as -2147467259, and -1 matches 4294967295.
    if (!ParseInt(e.ret, &want)) {
        Fail("expected return " + e.ret + " is not a number");
    } else if (want != got && static_cast<uint32_t>(want) != static_cast<uint32_t>(got)) {
        Fail("expected " + std::string(what) + " " + e.ret + ", got " + std::to_string(got));
    }
}

// Checks a result only when the expectation has one. The switch covers each kind: any value, a
// given type, any text, a pattern, or an exact value.
void HostState::CheckResult(const Expect& e, const Value& got) {
    if (!e.hasResult) {
        return;
    }
    switch (e.kind) {
        case Expect::kAnything:
            return;
        case Expect::kAnyOfType:
            if (got.type != e.exact.type) {
                Fail(std::string("expected a ") + TypeName(e.exact.type) + " result, got " + Describe(got));
            }
            return;
        case Expect::kAnyText:
        case Expect::kPattern:
            if (got.type != NPVariantType_String) {
                Fail("expected a String result, got " + Describe(got));
                return;
            }
            // regex_search accepts a match anywhere in the text; a pattern must use ^ and $ to
            // match the whole string.
            if (e.kind == Expect::kPattern &&
                !std::regex_search(got.s, std::regex(e.pattern, std::regex::ECMAScript))) {
                Fail("expected a String matching " + Quote(e.pattern) + ", got " + Describe(got));
            }
            // The text is written out whether or not the pattern matched; the file is truncated
            // first and written as raw bytes.
            if (!e.outFile.empty()) {
                // The path is converted to UTF-16 so that names outside the ANSI code page work.
                std::ofstream f(Wide(e.outFile).c_str(), std::ios::binary | std::ios::trunc);
                f.write(got.s.data(), static_cast<std::streamsize>(got.s.size()));
                if (!f) {
                    Fail("cannot write " + e.outFile);
                }
            }
            return;
        case Expect::kExact: {
            const Value& w = e.exact;
            // The types must match first, so Int32 1 never equals Double 1.0.
            bool same = w.type == got.type;
            if (same) {
                switch (w.type) {
                    case NPVariantType_Bool:
                        same = w.b == got.b;
                        break;
                    case NPVariantType_Int32:
                        same = w.i == got.i;
                        break;
                    case NPVariantType_Double:
                        // Doubles compare with ==, except that two NaNs count as equal, so `->
                        // true nan` can pass.
                        same = w.d == got.d || (std::isnan(w.d) && std::isnan(got.d));
                        break;
                    case NPVariantType_String:
                        same = w.s == got.s;
                        break;
                    // Void, Null and Object compare by type only. ParseExpect rejects captured
                    // values, so an exact Object is never compared by pointer.
                    default:
                        break;
                }
            }
            if (!same) {
                Fail("expected " + Describe(w) + ", got " + Describe(got));
            }
            return;
        }
    }
}

// Checks the exceptions recorded during the last call against the expectation. Only the most
// recent one is compared, so earlier ones during the same call are ignored for exact and pattern
// checks.
void HostState::CheckExceptions(const Expect& e) {
    // An empty string stands for "none" only in messages; every branch tests `exceptions.empty()`
    // before using `last`.
    std::string last = exceptions.empty() ? "" : exceptions.back();
    switch (e.exc) {
        case Expect::kNoException:
            if (!exceptions.empty()) {
                Fail("unexpected exception " + Quote(last));
            }
            break;
        case Expect::kExcAny:
            if (exceptions.empty()) {
                Fail("expected an exception, none set");
            }
            break;
        case Expect::kExcText:
            if (exceptions.empty() || last != e.excText) {
                Fail("expected exception " + Quote(e.excText) + ", got " +
                     (exceptions.empty() ? std::string("none") : Quote(last)));
            }
            break;
        case Expect::kExcPattern:
            if (exceptions.empty() || !std::regex_search(last, std::regex(e.excText, std::regex::ECMAScript))) {
                Fail("expected an exception matching " + Quote(e.excText) + ", got " +
                     (exceptions.empty() ? std::string("none") : Quote(last)));
            }
            break;
    }
    // Clearing afterwards means exceptions never carry over into the next line's check.
    exceptions.clear();
}

// Stores a value under a name, first releasing an object the name already held. The old object is
// released only if it is still in `objects`, so a stale pointer is never released.
void HostState::Capture(const std::string& name, Value v) {
    auto it = vars.find(name);
    // A name holding a non-object, or an object no longer tracked, is simply overwritten.
    if (it != vars.end() && it->second.type == NPVariantType_Object && objects.count(it->second.obj) != 0) {
        NPObject* old = it->second.obj;
        it->second = Value();
        Release(old);
    }
    // Objects are stored without an extra retain; the caller hands its reference to the variable.
    vars[name] = v;
}

// The browser's side of a call that filled an NPVariant: a false return
// leaves nothing to free; a true one hands over the result, which the host
// checks, captures or releases with NPN_ReleaseVariantValue.
void HostState::AfterVariantCall(const Expect& e, bool ok, NPVariant* result) {
    // The boolean return is checked first, so a wrong return is reported even when the result is
    // also wrong.
    CheckReturnBool(e, ok);
    // String results must sit in a block from the host allocator so they can be freed. Any other
    // string is voided here, so the later ReleaseVariant never frees memory the host did not
    // allocate.
    if (result->type == NPVariantType_String && result->value.stringValue.UTF8Characters != nullptr &&
        !IsHostBlock(result->value.stringValue.UTF8Characters, result->value.stringValue.UTF8Length)) {
        Fail("result string not allocated by NPN_MemAlloc (not freed)");
        VOID_TO_NPVARIANT(*result);
    }
    // On a false return the plug-in should leave nothing that needs freeing; a String or Object
    // left anyway is reported and released here.
    if (!ok) {
        if (result->type == NPVariantType_String || result->type == NPVariantType_Object) {
            Fail(std::string("returned false and left a ") + TypeName(result->type) + " in the result");
            ReleaseVariant(result, "released result");
        }
    }
    // `got` copies the result into a Value before the variant is released, so checks and captures
    // never read freed memory.
    Value got;
    got.type = result->type;
    switch (result->type) {
        case NPVariantType_Bool:
            got.b = result->value.boolValue;
            break;
        case NPVariantType_Int32:
            got.i = result->value.intValue;
            break;
        case NPVariantType_Double:
            got.d = result->value.doubleValue;
            break;
        case NPVariantType_String:
            if (result->value.stringValue.UTF8Characters != nullptr) {
                got.s.assign(result->value.stringValue.UTF8Characters, result->value.stringValue.UTF8Length);
            }
            break;
        case NPVariantType_Object:
            got.obj = result->value.objectValue;
            // An object that fails CheckObject is voided in the variant so ReleaseVariant does not
            // touch it, and `got` becomes Void for the result check.
            if (!CheckObject(got.obj, "object result")) {
                VOID_TO_NPVARIANT(*result);
                got = Value();
            }
            break;
        default:
            // Void and Null are valid and carry no value; any other type number is reported and
            // voided.
            if (result->type != NPVariantType_Void && result->type != NPVariantType_Null) {
                Fail("result of bad type " + std::to_string(static_cast<int>(result->type)));
                VOID_TO_NPVARIANT(*result);
                got = Value();
            }
            break;
    }
    CheckResult(e, got);
    // Only a true return is captured, since a false return has no result to keep.
    if (ok && !e.captureAs.empty()) {
        Capture(e.captureAs, got);
        if (got.type == NPVariantType_Object) {
            // Voiding moves the reference from the variant to the variable, so the ReleaseVariant
            // below does not drop it.
            VOID_TO_NPVARIANT(*result);  // the variable keeps the reference
        }
    }
    // Releasing here frees result strings and drops object references that were not captured.
    ReleaseVariant(result, "released result");
    // Exceptions are checked last, after the result has been released.
    CheckExceptions(e);
}

// ---- script: the lines ----

namespace {

// True when token `k` exists, is unquoted and equals `w`; quoted text never counts as a keyword.
bool Word(const std::vector<Token>& t, size_t k, const char* w) {
    return k < t.size() && !t[k].quoted && t[k].text == w;
}

}  // namespace

// Runs one script step: `call` holds the tokens before "->" with the verb first, and `e` is the
// parsed expectation (empty if there was none). Each verb checks its preconditions, calls into the
// plug-in through CallPlugin, then checks the return, result and exceptions. A precondition that
// fails records a failure and skips the call.
void HostState::RunLine(const std::vector<Token>& call, const Expect& e, bool hasExpect) {
    const std::string& verb = call[0].text;
    // `count` counts the whole call, verb included, so need(3, ...) asks for two arguments after
    // the verb.
    auto need = [&](size_t count, const char* usage) {
        if (call.size() < count) {
            Fail(std::string("usage: ") + usage);
            return false;
        }
        return true;
    };
    // Trailing "null-instance" passes a null NPP to an instance call.
    std::vector<Token> args(call.begin() + 1, call.end());
    // With null-instance, steps that need an instance accept the line even when none is live, and
    // TheNpp is asked for the null NPP.
    bool nullInstance = false;
    // Only the last token is tested, so null-instance must end the argument list.
    if (!args.empty() && Word(args, args.size() - 1, "null-instance")) {
        nullInstance = true;
        args.pop_back();
    }
    // Every step that calls the plug-in needs a successful "load" first.
    auto needPlugin = [&]() {
        if (!loaded) {
            Fail("no plug-in loaded");
            return false;
        }
        return true;
    };
    auto needInstance = [&]() {
        if (!needPlugin()) {
            return false;
        }
        if (!instanceLive && !nullInstance) {
            Fail("no live instance");
            return false;
        }
        return true;
    };
    // A table slot is usable only after "entrypoints" has run; the index selects the slot and its
    // name in kPluginEntryNames.
    auto needEntry = [&](size_t index) {
        if (!entryPointsCalled || !Entry(index, kPluginEntryNames[index])) {
            Fail(std::string("the plug-in table has no ") + kPluginEntryNames[index]);
            return false;
        }
        return true;
    };
    // Looks for NAME=N among the arguments and leaves the default when it is absent; when it
    // appears twice, the last one wins. N must be 0 to 65535 because it ends up in a 16-bit size
    // or version field.
    auto sizeOption = [&](const std::string& name, uint32_t def, uint32_t* out) {
        *out = def;
        for (const Token& t : args) {
            // The match includes the '=', so "size=" does not match an option named "sizes=".
            if (!t.quoted && t.text.compare(0, name.size() + 1, name + "=") == 0) {
                int64_t v = 0;
                if (!ParseInt(t.text.substr(name.size() + 1), &v) || v < 0 || v > 0xFFFF) {
                    Fail("bad " + t.text);
                    return false;
                }
                *out = static_cast<uint32_t>(v);
            }
        }
        return true;
    };

    // "set" changes `defines`, which Expand reads first, so lines after it see the new value in
    // `${NAME}`.
    if (verb == "set") {
        if (need(3, "set NAME value")) {
            // The value token is stored as text without ParseValue, so "set n 5" defines the text
            // 5, not an Int32.
            defines[args[0].text] = args[1].text;
        }
    } else if (verb == "allow") {
        // Every argument token is added to `allowed`, quoted or not.
        for (const Token& t : args) {
            allowed.insert(t.text);
        }
    } else if (verb == "nocreate") {
        if (need(1, "nocreate")) {
            // The flag is set now and takes effect at the next matching host call.
            failNextCreate = true;
        }
    } else if (verb == "noalloc") {
        if (need(1, "noalloc")) {
            failNextAlloc = true;
        }
    } else if (verb == "count") {
        if (need(2, "count NPN_Name -> N")) {
            // A name never called counts as 0, since map indexing creates the entry.
            CheckReturnInt(e, callCounts[args[0].text], "call count");
        }
    } else if (verb == "load") {
        if (!need(2, "load PATH|builtin")) {
            return;
        }
        if (loaded) {
            Fail("a plug-in is loaded already");
            return;
        }
        bool ok = false;
        // "builtin" must be unquoted; a quoted 'builtin' is taken as a file path.
        if (args[0].text == "builtin" && !args[0].quoted) {
            ok = builtinGetEntryPoints != nullptr && builtinInitialize != nullptr && builtinShutdown != nullptr;
            if (ok) {
                builtin = true;
                getEntryPoints = builtinGetEntryPoints;
                initialize = builtinInitialize;
                shutdown = builtinShutdown;
            } else {
                Fail("no builtin plug-in registered");
            }
        } else {
            // `path` is kept after loading because "verinfo" reads version resources from the same
            // file.
            path = Wide(args[0].text);
            // Only absolute paths are loaded: a drive letter (second character ':') or a UNC path
            // starting with two backslashes. For example, "C:\p.dll" passes and "p.dll" is
            // refused.
            if (path.size() < 3 || !(path[1] == L':' || (path[0] == L'\\' && path[1] == L'\\'))) {
                Fail("refusing a relative plug-in path " + args[0].text);
                return;
            }
            // LOAD_WITH_ALTERED_SEARCH_PATH makes the DLLs that the plug-in depends on be searched
            // starting from the plug-in's own directory.
            module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (module != nullptr) {
                getEntryPoints =
                    Proc<NP_GetEntryPointsFunc>(module, "NP_GetEntryPoints");
                initialize = Proc<NP_InitializeFunc>(module, "NP_Initialize");
                shutdown = Proc<NP_ShutdownFunc>(module, "NP_Shutdown");
                ok = getEntryPoints != nullptr && initialize != nullptr && shutdown != nullptr;
                if (!ok) {
                    Fail("the library lacks NP_GetEntryPoints, NP_Initialize or NP_Shutdown");
                    FreeLibrary(module);
                    module = nullptr;
                }
            }
        }
        // A new load always needs a fresh "entrypoints" step before any table slot can be used.
        loaded = ok;
        entryPointsCalled = false;
        // With "-> ok" or "-> fail" the outcome must match; with no expectation a failed load is
        // itself a failure. For example, "load C:\missing.dll -> fail" passes.
        if (!e.ret.empty() && e.ret != (ok ? "ok" : "fail")) {
            Fail("expected load " + e.ret + ", got " + (ok ? "ok" : "fail (error " + std::to_string(GetLastError()) + ")"));
        } else if (e.ret.empty() && !ok) {
            Fail("load failed");
        }
    } else if (verb == "entrypoints") {
        uint32_t size = 0;
        if (!needPlugin() || !sizeOption("size", sizeof(NPPluginFuncs), &size)) {
            return;
        }
        // The whole table is zeroed, then every slot is given a sentinel, so a slot the plug-in
        // leaves alone shows as "sentinel" in "ptable", one it clears shows as "null", and one it
        // fills shows as "set".
        memset(&ptable, 0, sizeof ptable);
        // The slots start at `newp`, after the size and version header.
        uintptr_t* slot = reinterpret_cast<uintptr_t*>(&ptable.t.newp);
        // `end` is the end of the whole `ptable` object, so every pointer-sized word past `t.newp`
        // to that end gets the sentinel.
        uintptr_t* end = reinterpret_cast<uintptr_t*>(&ptable + 1);
        for (; slot < end; ++slot) {
            *slot = kSentinel;
        }
        // `size` defaults to sizeof(NPPluginFuncs); a script can pass size=N to show the plug-in a
        // smaller or larger table.
        ptable.t.size = static_cast<uint16_t>(size);
        NPError rc = 0;
        // Calling NP_GetEntryPoints counts as done whatever it returns, so later steps can inspect
        // whatever the plug-in wrote.
        CallPlugin([&]() { rc = getEntryPoints(&ptable.t); });
        entryPointsCalled = true;
        CheckReturnInt(e, rc, "NPError");
        CheckExceptions(e);
    } else if (verb == "initialize") {
        uint32_t size = 0;
        uint32_t version = 0;
        // Version defaults to the compiled NPAPI major version in the high byte and minor in the
        // low byte; version=N overrides it.
        if (!needPlugin() || !sizeOption("size", sizeof(NPNetscapeFuncs), &size) ||
            !sizeOption("version", (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR, &version)) {
            return;
        }
        // Only size and version are set here; the rest of `btable` keeps the host's own browser
        // functions.
        btable.size = static_cast<uint16_t>(size);
        btable.version = static_cast<uint16_t>(version);
        NPError rc = 0;
        // The plug-in receives the host's own table, so any function pointers it copies stay valid
        // while the host lives.
        CallPlugin([&]() { rc = initialize(&btable); });
        CheckReturnInt(e, rc, "NPError");
        CheckExceptions(e);
    } else if (verb == "ptable") {
        if (!need(2, "ptable size|version|ENTRY -> value") || !needPlugin()) {
            return;
        }
        const std::string& f = args[0].text;
        // The header fields are compared as numbers; slot names are compared as the words null,
        // sentinel or set.
        if (f == "size" || f == "version") {
            CheckReturnInt(e, f == "size" ? ptable.t.size : ptable.t.version, f.c_str());
            return;
        }
        for (size_t k = 0; k < sizeof kPluginEntryNames / sizeof kPluginEntryNames[0]; ++k) {
            if (f == kPluginEntryNames[k]) {
                // Slot `k` is read as a raw pointer-sized word at offset `k` from `newp`, matching
                // the order of kPluginEntryNames.
                uintptr_t v = reinterpret_cast<const uintptr_t*>(&ptable.t.newp)[k];
                std::string got = v == 0 ? "null" : v == kSentinel ? "sentinel" : "set";
                if (!e.ret.empty() && e.ret != got) {
                    Fail("expected plug-in entry " + f + " " + e.ret + ", got " + got);
                }
                return;
            }
        }
        Fail("no plug-in table entry " + f);
    } else if (verb == "shutdown") {
        if (needPlugin()) {
            // DoShutdown first destroys a live instance and releases held objects, then calls
            // NP_Shutdown and unloads the library.
            DoShutdown(&e);
        }
    } else if (verb == "install") {
        if (!needPlugin()) {
            return;
        }
        // NP_Install is optional and is looked up only when needed; a builtin plug-in has no
        // module and so never has one.
        typedef HRESULT(WINAPI * InstallFunc)(void);
        InstallFunc install =
            module != nullptr ? Proc<InstallFunc>(module, "NP_Install") : nullptr;
        if (install == nullptr) {
            Fail("the plug-in exports no NP_Install");
            return;
        }
        // COM is started on this thread for the call. CoUninitialize runs only if CoInitialize
        // succeeded, which includes S_FALSE, so each successful start is balanced.
        HRESULT co = CoInitialize(nullptr);
        HRESULT hr = S_OK;
        CallPlugin([&]() { hr = install(); });
        if (SUCCEEDED(co)) {
            CoUninitialize();
        }
        // The HRESULT goes through int32 so the low-32-bit comparison lets "-> 0x80004005" match
        // failure codes.
        CheckReturnInt(e, static_cast<int32_t>(hr), "HRESULT");
        CheckExceptions(e);
    } else if (verb == "mimedescription" || verb == "verinfo") {
        if (!needPlugin()) {
            return;
        }
        Value got;
        if (verb == "mimedescription") {
            typedef const char*(__cdecl * MimeFunc)(void);
            MimeFunc mime =
                module != nullptr ? Proc<MimeFunc>(module, "NP_GetMIMEDescription") : nullptr;
            if (mime == nullptr) {
                Fail("the plug-in exports no NP_GetMIMEDescription");
                return;
            }
            const char* text = nullptr;
            CallPlugin([&]() { text = mime(); });
            // A null description becomes a Null result rather than an empty String.
            got.type = text != nullptr ? NPVariantType_String : NPVariantType_Null;
            got.s = text != nullptr ? text : "";
        } else {
            if (!need(2, "verinfo NAME -> any value")) {
                return;
            }
            // Version resources need a file on disk, which a builtin plug-in does not have.
            if (builtin) {
                Fail("verinfo needs a plug-in library");
                return;
            }
            DWORD handle = 0;
            // A file without version resources gives size 0 and, through the check below, a Null
            // result.
            DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
            std::vector<BYTE> block(size);
            struct Translation {
                WORD language;
                WORD codePage;
            }* tr = nullptr;
            UINT len = 0;
            // Only the first entry of the translation table is used to pick the string table.
            if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
                !VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr),
                                &len) ||
                len < sizeof *tr) {
                got.type = NPVariantType_Null;
            } else {
                wchar_t key[128];
                // The key takes the form \StringFileInfo\LLLLCCCC\NAME, with the language and code
                // page as four hex digits each, taken from the first translation.
                _snwprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", tr->language, tr->codePage,
                           Wide(args[0].text).c_str());
                // _snwprintf leaves no terminator when the text is cut at 128 characters, so the
                // last slot is set explicitly.
                key[127] = L'\0';
                wchar_t* value = nullptr;
                got.type = NPVariantType_Null;
                // A missing name gives a Null result, so "-> any null" checks that a field is
                // absent.
                if (VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &len) && value != nullptr) {
                    got.type = NPVariantType_String;
                    got.s = Utf8(value);
                }
            }
        }
        // These steps have no return value, so the expected text must come in the result position
        // after "any".
        if (!e.ret.empty()) {
            Fail("write the expected text after any: -> any \"text\"");
        }
        CheckResult(e, got);
        if (!e.captureAs.empty()) {
            Capture(e.captureAs, got);
        }
        CheckExceptions(e);
    } else if (verb == "new") {
        if (!need(2, "new MIME [name=value...]") || !needPlugin() || !needEntry(0)) {
            return;
        }
        // With null-instance a second "new" is allowed, since it does not replace the live
        // instance.
        if (instanceLive && !nullInstance) {
            Fail("an instance is live already");
            return;
        }
        std::string mime = args[0].text;
        std::vector<std::string> names;
        std::vector<std::string> values;
        // Each argument must be name=value; the text before the first '=' is the name, and the
        // value may itself contain '='.
        for (size_t k = 1; k < args.size(); ++k) {
            size_t eq = args[k].text.find('=');
            if (eq == std::string::npos) {
                Fail("instance arguments read name=value: " + args[k].text);
                return;
            }
            names.push_back(args[k].text.substr(0, eq));
            values.push_back(args[k].text.substr(eq + 1));
        }
        // The argn and argv arrays point into `names` and `values`, which stay unchanged until the
        // call returns. A null ends each array.
        std::vector<char*> argn;
        std::vector<char*> argv;
        for (size_t k = 0; k < names.size(); ++k) {
            argn.push_back(&names[k][0]);
            argv.push_back(&values[k][0]);
        }
        argn.push_back(nullptr);
        argv.push_back(nullptr);
        // Only a real instance has its NPP reset, with `ndata` pointing at this state so host
        // callbacks can find it.
        if (!nullInstance) {
            memset(&npp, 0, sizeof npp);
            npp.ndata = this;
        }
        NPError rc = 0;
        CallPlugin([&]() {
            rc = ptable.t.newp(&mime[0], TheNpp(nullInstance), NP_EMBED, static_cast<int16_t>(names.size()),
                               argn.data(), argv.data(), nullptr);
        });
        // The instance counts as live only when NPP_New returns NPERR_NO_ERROR; a failed "new"
        // leaves no instance to destroy.
        if (!nullInstance && rc == NPERR_NO_ERROR) {
            instanceLive = true;
        }
        CheckReturnInt(e, rc, "NPError");
        CheckExceptions(e);
    } else if (verb == "destroy") {
        if (needInstance() && needEntry(1)) {
            // DoDestroy also releases every captured object before NPP_Destroy.
            DoDestroy(&e, nullInstance);
        }
    } else if (verb == "getvalue") {
        if (!need(3, "getvalue VARIABLE object|string|bool|int|null") || !needInstance() || !needEntry(12)) {
            return;
        }
        // The variable number is passed as a raw integer, so any value, including an undefined
        // one, can be sent.
        int64_t variable = 0;
        const std::string& mode = args[1].text;
        if (!ParseInt(args[0].text, &variable) ||
            (mode != "object" && mode != "string" && mode != "bool" && mode != "int" && mode != "null")) {
            Fail("usage: getvalue VARIABLE object|string|bool|int|null");
            return;
        }
        // Null mode still checks the return and the exceptions, and compares the result
        // expectation against Void.
        if (mode == "null") {
            // A browser that hands no place for the value.
            NPError rc = 0;
            CallPlugin([&]() {
                rc = ptable.t.getvalue(TheNpp(nullInstance), static_cast<NPPVariable>(variable), nullptr);
            });
            CheckReturnInt(e, rc, "NPError");
            CheckResult(e, Value());
            CheckExceptions(e);
            return;
        }
        // The out slot is big enough for a pointer, an int32 or one byte, and it is zeroed so
        // bytes the plug-in does not write read as 0.
        union {
            void* p;
            int32_t i;
            unsigned char b;
        } out;
        // Zeroing also lets an object result that was never written read as null and become a Null
        // result.
        memset(&out, 0, sizeof out);
        NPError rc = 0;
        CallPlugin([&]() { rc = ptable.t.getvalue(TheNpp(nullInstance), static_cast<NPPVariable>(variable), &out); });
        CheckReturnInt(e, rc, "NPError");
        Value got;
        // After an error the slot is not read, so `got` stays Void for the result check.
        if (rc != NPERR_NO_ERROR) {
            // Nothing is read after an error; an object handed over anyway
            // would have no owner.
            if (mode == "object" && out.p != nullptr) {
                Fail("NPP_GetValue returned " + std::to_string(rc) + " and wrote an object (not released)");
            }
        } else if (mode == "object") {
            got.type = out.p != nullptr ? NPVariantType_Object : NPVariantType_Null;
            got.obj = static_cast<NPObject*>(out.p);
            if (got.obj != nullptr && !CheckObject(got.obj, "NPP_GetValue object")) {
                got = Value();
                got.type = NPVariantType_Null;
            }
        } else if (mode == "string") {
            got.type = out.p != nullptr ? NPVariantType_String : NPVariantType_Null;
            got.s = out.p != nullptr ? static_cast<const char*>(out.p) : "";
        } else if (mode == "bool") {
            got.type = NPVariantType_Bool;
            got.b = out.b != 0;
            // Only the first byte is read as the bool; any value other than 0 or 1 is reported but
            // still counts as true.
            if (out.b > 1) {
                Fail("the bool read is " + std::to_string(out.b) + ", neither 0 nor 1");
            }
        } else {
            got.type = NPVariantType_Int32;
            got.i = out.i;
        }
        CheckResult(e, got);
        // An object from NPP_GetValue is stored under the "as" name if there is one; otherwise it
        // is released at once, so each reference handed over is held or dropped.
        if (got.type == NPVariantType_Object) {
            if (!e.captureAs.empty()) {
                Capture(e.captureAs, got);
            } else {
                Release(got.obj);
            }
        } else if (!e.captureAs.empty()) {
            Capture(e.captureAs, got);
        }
        CheckExceptions(e);
    } else if (verb == "setvalue") {
        if (!need(3, "setvalue VARIABLE INT") || !needInstance() || !needEntry(13)) {
            return;
        }
        int64_t variable = 0;
        int64_t value = 0;
        if (!ParseInt(args[0].text, &variable) || !ParseInt(args[1].text, &value)) {
            Fail("usage: setvalue VARIABLE INT");
            return;
        }
        // The value is cut to int32 and passed by address, the form NPP_SetValue receives for
        // these variables.
        int32_t v = static_cast<int32_t>(value);
        NPError rc = 0;
        // The variable is cast to NPNVariable, the browser-side enum used by NPP_SetValue.
        CallPlugin([&]() { rc = ptable.t.setvalue(TheNpp(nullInstance), static_cast<NPNVariable>(variable), &v); });
        CheckReturnInt(e, rc, "NPError");
        CheckExceptions(e);
    } else if (verb == "setwindow") {
        if (!needInstance() || !needEntry(2)) {
            return;
        }
        // "setwindow null" passes a null NPWindow; any other argument is ignored.
        bool nullWindow = Word(args, 0, "null");
        NPWindow window;
        memset(&window, 0, sizeof window);
        // The window is zeroed apart from its type, so the plug-in receives no handle, position or
        // size.
        window.type = NPWindowTypeWindow;
        NPError rc = 0;
        CallPlugin([&]() { rc = ptable.t.setwindow(TheNpp(nullInstance), nullWindow ? nullptr : &window); });
        CheckReturnInt(e, rc, "NPError");
        CheckExceptions(e);
    } else if (verb == "newstream" || verb == "writeready" || verb == "write" || verb == "destroystream") {
        // Slot indexes follow kPluginEntryNames: newstream 3, destroystream 4, writeready 6, write
        // 7.
        size_t index = verb == "newstream" ? 3 : verb == "writeready" ? 6 : verb == "write" ? 7 : 4;
        if (!needInstance() || !needEntry(index)) {
            return;
        }
        int64_t rc = 0;
        if (verb == "newstream") {
            if (!need(2, "newstream MIME")) {
                return;
            }
            // "newstream" resets the one shared stream; writeready, write and destroystream then
            // reuse that same NPStream, so a script opens a stream before using it.
            memset(&stream, 0, sizeof stream);
            stream.ndata = this;
            // The stream URL is a fixed constant for every stream.
            stream.url = "about:blank";
            std::string mime = args[0].text;
            // The stream type the plug-in chooses comes back in `stype` and is checked as an Int32
            // result, so "-> 0 1" checks both the NPError and the chosen type.
            uint16_t stype = NP_NORMAL;
            CallPlugin([&]() { rc = ptable.t.newstream(TheNpp(nullInstance), &mime[0], &stream, 0, &stype); });
            Value got;
            got.type = NPVariantType_Int32;
            got.i = stype;
            CheckResult(e, got);
        } else if (verb == "writeready") {
            CallPlugin([&]() { rc = ptable.t.writeready(TheNpp(nullInstance), &stream); });
        } else if (verb == "write") {
            if (!need(2, "write \"data\" [offset]")) {
                return;
            }
            std::string data = args[0].text;
            int64_t offset = 0;
            // The optional second argument is the offset; without it the data is written at offset
            // 0.
            if (args.size() > 1 && !ParseInt(args[1].text, &offset)) {
                Fail("bad offset " + args[1].text);
                return;
            }
            CallPlugin([&]() {
                rc = ptable.t.write(TheNpp(nullInstance), &stream, static_cast<int32_t>(offset),
                                    static_cast<int32_t>(data.size()), &data[0]);
            });
        } else {
            // Without an argument the stream ends with NPRES_DONE; a number picks another reason.
            int64_t reason = NPRES_DONE;
            if (!args.empty() && !ParseInt(args[0].text, &reason)) {
                Fail("bad reason " + args[0].text);
                return;
            }
            CallPlugin([&]() {
                rc = ptable.t.destroystream(TheNpp(nullInstance), &stream, static_cast<NPReason>(reason));
            });
        }
        // NPP_WriteReady and NPP_Write return byte counts, so their messages say "count" rather
        // than "NPError".
        CheckReturnInt(e, rc, verb == "newstream" || verb == "destroystream" ? "NPError" : "count");
        CheckExceptions(e);
    } else if (verb == "release") {
        if (!need(2, "release NAME")) {
            return;
        }
        // Only a captured object can be released; a name holding any other type is rejected.
        auto it = vars.find(args[0].text);
        if (it == vars.end() || it->second.type != NPVariantType_Object) {
            Fail("no object in " + args[0].text);
            return;
        }
        NPObject* obj = it->second.obj;
        // The variable is erased before Release so that it never points at an object that may
        // already be freed.
        vars.erase(it);
        // Release runs inside CallPlugin because dropping the last reference can reach the
        // plug-in's deallocate, and the exceptions checked come from that call.
        if (CheckObject(obj, "release")) {
            CallPlugin([&]() { Release(obj); });
            CheckExceptions(e);
        }
    } else if (verb == "refcount") {
        auto it = need(2, "refcount NAME -> N") ? vars.find(args[0].text) : vars.end();
        if (it == vars.end() || it->second.type != NPVariantType_Object) {
            Fail("no object in " + (args.empty() ? std::string("?") : args[0].text));
            return;
        }
        // The count is read straight from the NPObject, so it shows every reference, including
        // those the plug-in holds.
        CheckReturnInt(e, it->second.obj->referenceCount, "reference count");
    } else if (verb == "hasmethod" || verb == "hasproperty" || verb == "invoke" || verb == "invokedefault" ||
               verb == "getproperty" || verb == "setproperty" || verb == "removeproperty" ||
               verb == "enumerate" || verb == "construct") {
        if (!need(2, "VERB OBJECT [NAME] [ARGS...]")) {
            return;
        }
        auto it = vars.find(args[0].text);
        // The object must still be tracked in `objects`, so a captured pointer whose object has
        // gone is refused before any class function is called.
        if (it == vars.end() || it->second.type != NPVariantType_Object || objects.count(it->second.obj) == 0) {
            Fail("no live object in " + args[0].text);
            return;
        }
        NPObject* obj = it->second.obj;
        NPClass* cls = obj->_class;
        // invokedefault, enumerate and construct take no name, so their values start at the second
        // argument rather than the third.
        bool named = verb != "invokedefault" && verb != "enumerate" && verb != "construct";
        NPIdentifier id = nullptr;
        size_t first = 1;
        if (named) {
            if (!need(3, "VERB OBJECT NAME [ARGS...]")) {
                return;
            }
            int64_t n = 0;
            // An unquoted integer gives an integer identifier and anything else a string
            // identifier, so 7 and '7' reach the plug-in as different identifiers.
            id = (!args[1].quoted && ParseInt(args[1].text, &n)) ? IntId(static_cast<int32_t>(n))
                                                                 : StringId(args[1].text.c_str());
            first = 2;
        }
        // Each remaining token is parsed with ParseValue, so @NAME passes a captured object or
        // value as an argument.
        std::vector<Value> values(args.size() - first);
        for (size_t k = first; k < args.size(); ++k) {
            std::string error;
            if (!ParseValue(args[k], &values[k - first], &error)) {
                Fail(error);
                return;
            }
        }
        // Argument strings live in the host's own memory for the call.
        std::vector<NPVariant> argv(values.size());
        // Argument variants are built from `values` without copying. Strings point into the
        // Value's std::string and objects are passed without a retain, so the plug-in must not
        // free or keep them past the call.
        for (size_t k = 0; k < values.size(); ++k) {
            const Value& v = values[k];
            NPVariant& a = argv[k];
            a.type = v.type;
            // The value union is cleared first so types without a payload, such as Void and Null,
            // carry no stale bits.
            a.value.objectValue = nullptr;
            if (v.type == NPVariantType_Bool) {
                a.value.boolValue = v.b;
            } else if (v.type == NPVariantType_Int32) {
                a.value.intValue = v.i;
            } else if (v.type == NPVariantType_Double) {
                a.value.doubleValue = v.d;
            } else if (v.type == NPVariantType_String) {
                a.value.stringValue.UTF8Characters = v.s.data();
                a.value.stringValue.UTF8Length = static_cast<uint32_t>(v.s.size());
            } else if (v.type == NPVariantType_Object) {
                a.value.objectValue = v.obj;
            }
        }
        // No arguments are passed as a null array with count 0 rather than a pointer to an empty
        // vector.
        const NPVariant* av = argv.empty() ? nullptr : argv.data();
        uint32_t ac = static_cast<uint32_t>(argv.size());
        NPVariant result;
        VOID_TO_NPVARIANT(result);
        bool ok = false;
        // `missing` covers an absent class function as well as a setproperty line without exactly
        // one value; both report a failure instead of calling.
        bool missing = false;
        if (verb == "hasmethod" || verb == "hasproperty" || verb == "removeproperty") {
            auto fn = verb == "hasmethod" ? cls->hasMethod : verb == "hasproperty" ? cls->hasProperty
                                                                                  : cls->removeProperty;
            missing = fn == nullptr;
            if (!missing) {
                CallPlugin([&]() { ok = fn(obj, id); });
            }
        } else if (verb == "invoke") {
            missing = cls->invoke == nullptr;
            if (!missing) {
                CallPlugin([&]() { ok = cls->invoke(obj, id, av, ac, &result); });
            }
        } else if (verb == "invokedefault") {
            missing = cls->invokeDefault == nullptr;
            if (!missing) {
                CallPlugin([&]() { ok = cls->invokeDefault(obj, av, ac, &result); });
            }
        } else if (verb == "construct") {
            // construct and enumerate exist only in newer NPClass versions, so the struct version
            // is checked before the field is read.
            missing = !NP_CLASS_STRUCT_VERSION_HAS_CTOR(cls) || cls->construct == nullptr;
            if (!missing) {
                CallPlugin([&]() { ok = cls->construct(obj, av, ac, &result); });
            }
        } else if (verb == "getproperty") {
            missing = cls->getProperty == nullptr;
            if (!missing) {
                CallPlugin([&]() { ok = cls->getProperty(obj, id, &result); });
            }
        } else if (verb == "setproperty") {
            // setproperty takes exactly one value; zero or several values count as missing, and
            // the message below says why.
            missing = cls->setProperty == nullptr || argv.size() != 1;
            if (!missing) {
                CallPlugin([&]() { ok = cls->setProperty(obj, id, &argv[0]); });
            }
        } else {
            missing = !NP_CLASS_STRUCT_VERSION_HAS_ENUM(cls) || cls->enumerate == nullptr;
            if (!missing) {
                NPIdentifier* ids = nullptr;
                uint32_t count = 0;
                CallPlugin([&]() { ok = cls->enumerate(obj, &ids, &count); });
                if (ok) {
                    // Seen as one String "a,b,7" (integer identifiers as numbers).
                    std::string names;
                    // Each identifier is checked through CheckId; an unknown one shows as "?" so
                    // the listing still shows how many there were.
                    for (uint32_t k = 0; ids != nullptr && k < count; ++k) {
                        Ident* i = CheckId(ids[k], "enumerate");
                        names += (k != 0 ? "," : "") + (i == nullptr ? std::string("?")
                                                       : i->isString ? i->name
                                                                     : std::to_string(i->value));
                    }
                    // The identifier array is freed through the host allocator, which reports it
                    // if it did not come from NPN_MemAlloc.
                    if (ids != nullptr) {
                        Free(ids, "enumerate's identifier array");
                    }
                    // The joined names are copied into a host allocation so AfterVariantCall can
                    // check and free them like any plug-in string.
                    char* copy = static_cast<char*>(Alloc(static_cast<uint32_t>(names.size())));
                    memcpy(copy, names.data(), names.size());
                    // STRINGN carries the length, so the copy needs no terminator; an empty
                    // listing is a String of length 0.
                    STRINGN_TO_NPVARIANT(copy, names.size(), result);
                }
            }
        }
        // The check runs after the call branches, and no call was made on this path.
        if (missing) {
            Fail(verb == "setproperty" && cls->setProperty != nullptr ? "setproperty takes one value"
                                                                      : "the object's class has no " + verb);
            return;
        }
        // These four calls return only a boolean; any result written after "->" is reported, since
        // there is none to compare.
        if (verb == "hasmethod" || verb == "hasproperty" || verb == "removeproperty" || verb == "setproperty") {
            CheckReturnBool(e, ok);
            if (e.hasResult) {
                Fail(verb + " has no result to expect");
            }
            CheckExceptions(e);
        } else {
            AfterVariantCall(e, ok, &result);
        }
    } else if (verb == "robot") {
        if (!need(2, "robot NAME | robot wait|type|press|cancel|deadline ...")) {
            return;
        }
        const std::string& what = args[0].text;
        // Creates one scripted robot and a shared dialog handle on first use and reuses them for
        // later steps. Steps accumulate until the next plug-in call takes them through CallPlugin.
        auto scripted = [&]() {
            if (!pendingRobot || !robotDialog) {
                pendingRobot = std::make_shared<uirobot::Robot>();
                robotDialog = std::make_shared<HWND>(nullptr);
            }
            return pendingRobot;
        };
        int64_t id = 0;
        // "robot deadline MS" sets how long later robot runs may take; it must be positive and
        // applies to every run after it.
        if (what == "deadline" && args.size() == 2 && ParseInt(args[1].text, &id) && id > 0) {
            robotDeadline = static_cast<DWORD>(id);
        } else if (what == "wait" && args.size() == 2 && ParseInt(args[1].text, &id)) {
            // WaitDialog gets the shared handle, so the dialog found while the call runs is seen
            // by the type, press and cancel steps queued after it.
            std::shared_ptr<uirobot::Robot> robot = scripted();
            robot->WaitDialog(static_cast<int>(id), robotDialog.get());
        } else if (what == "type" && args.size() == 3 && ParseInt(args[1].text, &id)) {
            std::shared_ptr<uirobot::Robot> robot = scripted();
            // Each queued step keeps its own reference to the handle and reads it only when it
            // runs, not when it is queued.
            std::shared_ptr<HWND> dlg = robotDialog;
            std::string text = args[2].text;
            int control = static_cast<int>(id);
            // The control id is given as a number, and "type" takes the text as its third
            // argument.
            robot->Do("type into " + args[1].text, [dlg, text, control]() {
                uirobot::TypeChars(GetDlgItem(*dlg, control), text.c_str());
            });
        } else if (what == "press" && args.size() == 2 && ParseInt(args[1].text, &id)) {
            std::shared_ptr<uirobot::Robot> robot = scripted();
            std::shared_ptr<HWND> dlg = robotDialog;
            int control = static_cast<int>(id);
            robot->Do("press " + args[1].text, [dlg, control]() { uirobot::PressButton(*dlg, control); });
        } else if (what == "cancel" && args.size() == 1) {
            std::shared_ptr<uirobot::Robot> robot = scripted();
            std::shared_ptr<HWND> dlg = robotDialog;
            robot->Do("caller cancel", [dlg]() { uirobot::CallerCancel(*dlg); });
        } else if (args.size() == 1 && robots.count(what) != 0) {
            // A robot registered through Host::RegisterRobot becomes the pending robot. Its entry
            // is erased, so each registered robot can be used only once.
            pendingRobot = robots[what];
            robotDialog.reset();
            // robotDialog is reset, so a later wait, type or press step starts a new scripted
            // robot rather than adding to the registered one.
            robots.erase(what);
        } else {
            Fail("unknown robot or robot step: " + what);
        }
    } else {
        Fail("unknown step " + verb);
    }
    (void)hasExpect;
}

// Calls NPP_Destroy and ends the instance whatever it returns. `e` is null when shutdown or the
// end of a script destroys the instance implicitly; then only a non-zero NPError is reported. It
// returns whether NPP_Destroy returned NPERR_NO_ERROR.
bool HostState::DoDestroy(const Expect* e, bool nullInstance) {
    // A null-instance destroy leaves the live instance and its captured objects alone.
    if (!nullInstance) {
        // The host gives back every object it holds before the instance goes.
        ReleaseVariables();
    }
    NPSavedData* saved = nullptr;
    NPError rc = 0;
    // `saved` starts null, so an untouched out pointer means there is nothing to free.
    CallPlugin([&]() { rc = ptable.t.destroy(TheNpp(nullInstance), &saved); });
    if (!nullInstance) {
        instanceLive = false;
    }
    // Saved data is freed through the host allocator, first the buffer and then the structure that
    // holds its pointer.
    if (saved != nullptr) {
        Free(saved->buf, "saved data");
        Free(saved, "saved data");
    }
    // With an explicit step the return goes through the expectation; an implicit destroy fails
    // only on an error.
    if (e != nullptr) {
        CheckReturnInt(*e, rc, "NPError");
        CheckExceptions(*e);
    } else if (rc != NPERR_NO_ERROR) {
        Fail("NPP_Destroy returned " + std::to_string(rc));
    }
    return rc == NPERR_NO_ERROR;
}

// Ends the plug-in in a fixed order: destroy the live instance, release held objects, call
// NP_Shutdown, report leaked allocations, then unload the library. Leaks are reported before
// FreeLibrary, and all flags are cleared so a later "load" starts fresh.
bool HostState::DoShutdown(const Expect* e) {
    // The instance is destroyed only if the table has a destroy slot to call; otherwise it is just
    // marked gone.
    if (instanceLive && entryPointsCalled && Entry(1, "destroy")) {
        DoDestroy(nullptr, false);
    }
    instanceLive = false;
    // Variables are released before NP_Shutdown so that no object reference outlives the plug-in.
    ReleaseVariables();
    NPError rc = 0;
    CallPlugin([&]() { rc = shutdown(); });
    if (e != nullptr) {
        CheckReturnInt(*e, rc, "NPError");
        CheckExceptions(*e);
    }
    // Any host allocation still live at this point is counted as a leak of this plug-in.
    ReportLeaks("at NP_Shutdown");
    // A builtin plug-in has no module, so it is never freed.
    if (module != nullptr) {
        FreeLibrary(module);
        module = nullptr;
    }
    // Clearing `entryPointsCalled` makes any table access after shutdown fail until the next
    // "entrypoints" step.
    loaded = false;
    builtin = false;
    entryPointsCalled = false;
    return rc == NPERR_NO_ERROR;
}

// Runs a script one line at a time, attaching failures to `sourceName` and the line number. It
// returns true only when no new failures were recorded, whatever state earlier scripts left. A
// line that cannot be read is reported and skipped, and the next line still runs.
bool HostState::RunText(const std::string& text, const std::string& sourceName) {
    size_t before = failures.size();
    source = sourceName;
    std::istringstream in(text);
    std::string raw;
    // Line numbers count from 1, including blank and comment lines, so they match the script file.
    line = 0;
    while (std::getline(in, raw)) {
        ++line;
        // `lineFailed` is reset for each line so a failure is tracked per line.
        lineFailed = false;
        std::vector<Token> tokens;
        std::string error;
        // A tokenizing error, such as an undefined ${NAME}, skips just this line.
        if (!Tokenize(raw, &tokens, &error)) {
            Fail("cannot read the line: " + error);
            continue;
        }
        if (tokens.empty()) {
            continue;
        }
        // The first unquoted "->" splits the call from the expectation; a quoted "->" is ordinary
        // text.
        size_t arrow = tokens.size();
        for (size_t k = 0; k < tokens.size(); ++k) {
            if (!tokens[k].quoted && tokens[k].text == "->") {
                arrow = k;
                break;
            }
        }
        Expect e;
        // The expectation is parsed before the verb is checked, so a bad expectation is reported
        // even on a line with an unknown step.
        if (arrow < tokens.size() && !ParseExpect(tokens, arrow + 1, &e, &error)) {
            Fail("cannot read the expectation: " + error);
            continue;
        }
        // A line that starts with "->" or with quoted text has no step name.
        if (arrow == 0 || tokens[0].quoted) {
            Fail("a line starts with a step name");
            continue;
        }
        // The call tokens stop before the arrow, so RunLine never sees the expectation's tokens.
        std::vector<Token> call(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(arrow));
        RunLine(call, e, arrow < tokens.size());
    }
    // Resetting to 0 makes later failures, such as those from Finish, show as "end" in
    // FailureText.
    line = 0;
    // The count is compared with the count at entry, so the result covers only this script.
    return failures.size() == before;
}

// Ends a run: drops an unused robot, shuts the plug-in down if one is loaded, and otherwise
// releases variables and reports leaks. It returns true when this step added no failures.
bool HostState::Finish() {
    size_t before = failures.size();
    line = 0;
    // An armed robot that no call took is dropped unused so it cannot act during shutdown.
    pendingRobot.reset();
    // A loaded plug-in is shut down through the same path as an explicit "shutdown" step, with no
    // expectation, so leaks are reported there.
    if (loaded) {
        DoShutdown(nullptr);
    } else {
        ReleaseVariables();
        ReportLeaks("at the end");
    }
    // Any entries left after the release, non-object values included, are cleared.
    vars.clear();
    return failures.size() == before;
}

// ---- Host ----

Host::Host() : m_state(new HostState) {
    // Only one Host per process may own `g_host`, since host callbacks reach the state through it.
    // A second Host records a failure and its runs are refused.
    if (g_host == nullptr) {
        g_host = m_state.get();
    } else {
        // The failure is kept in the second host's own list, so its FailureText shows why nothing
        // ran.
        m_state->Fail("another host is active in this process");
    }
}

Host::~Host() {
    // Only the active host finishes and clears `g_host`; a refused second host leaves the active
    // one untouched.
    if (g_host == m_state.get()) {
        m_state->Finish();
        g_host = nullptr;
    }
}

void Host::Define(const std::string& name, const std::string& value) {
    m_state->defines[name] = value;
}

void Host::RegisterRobot(const std::string& name, std::shared_ptr<uirobot::Robot> robot) {
    m_state->robots[name] = robot;
}

void Host::SetBuiltinPlugin(NP_GetEntryPointsFunc getEntryPoints, NP_InitializeFunc initialize,
                            NP_ShutdownFunc shutdown) {
    m_state->builtinGetEntryPoints = getEntryPoints;
    m_state->builtinInitialize = initialize;
    m_state->builtinShutdown = shutdown;
}

void Host::NameClass(const NPClass* npclass, const std::string& name) {
    m_state->classNames[npclass] = name;
}

bool Host::RunFile(const std::string& path) {
    // The path is converted to UTF-16 so script names outside the ANSI code page open.
    std::ifstream f(Wide(path).c_str(), std::ios::binary);
    if (!f) {
        // Source and line are set before Fail so the failure is labeled with this path rather than
        // a stale one.
        m_state->source = path;
        m_state->line = 0;
        m_state->Fail("cannot read the script " + path);
        return false;
    }
    std::stringstream text;
    text << f.rdbuf();
    return RunText(text.str(), path);
}

bool Host::RunText(const std::string& text, const std::string& sourceName) {
    // A host that is not the active one refuses to run and records why.
    if (g_host != m_state.get()) {
        m_state->Fail("another host is active in this process");
        return false;
    }
    return m_state->RunText(text, sourceName);
}

// An inactive host does nothing and returns false.
bool Host::Finish() {
    return g_host == m_state.get() && m_state->Finish();
}

const std::vector<Failure>& Host::Failures() const {
    return m_state->failures;
}

std::string Host::FailureText() const {
    std::string out;
    for (size_t k = 0; k < m_state->failures.size(); ++k) {
        const Failure& f = m_state->failures[k];
        // `failureSources` is indexed in step with `failures`, so both lists must grow together.
        out += m_state->failureSources[k] + ":" + (f.line == 0 ? std::string("end") : std::to_string(f.line)) +
               ": " + f.text + "\n";
    }
    return out;
}

// Returns the object stored under a variable, or nullptr when the name is unknown or holds another
// type. The object is not checked to be still alive.
NPObject* Host::Object(const std::string& variable) const {
    auto it = m_state->vars.find(variable);
    return it != m_state->vars.end() && it->second.type == NPVariantType_Object ? it->second.obj : nullptr;
}

// Gives nullptr when no instance is live, so embedding tests can tell whether "new" succeeded.
NPP Host::Instance() const {
    return m_state->instanceLive ? &m_state->npp : nullptr;
}

// The table is exposed only after "entrypoints" has run, so callers never read the sentinel-filled
// table before the plug-in saw it.
const NPPluginFuncs* Host::PluginTable() const {
    return m_state->entryPointsCalled ? &m_state->ptable.t : nullptr;
}

const NPNetscapeFuncs* Host::BrowserTable() const {
    return &m_state->btable;
}

// Counts host allocations that are still live, such as strings the plug-in has not freed yet.
size_t Host::LiveAllocations() const {
    return m_state->allocs.size();
}

}  // namespace nphost
