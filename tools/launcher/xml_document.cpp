// The launcher's small XML reader.
//
// One pass of the tokenizer builds the element index: a vector of records
// (record 0 stands for the document), linked as parent, first child, next
// and previous sibling (the first child's previous link points to the last
// child). Every offset and length is a full-width size_t and every range
// handed out is checked against the text, so no document, however long its
// elements or end tags, gives a range outside the text.
//
// The text is stepped as multi-byte characters (MbCharLength), never past
// its end: a lead byte on the last byte of a range counts as one byte.
//
// End tags are matched against the open elements through a trie of their
// names, so that an end tag costs its own length whatever the nesting depth
// (a downloaded document of many open elements and stray end tags stays
// linear).
#include "tools/launcher/xml_document.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>

#ifdef _WIN32
#include <windows.h>
#include <mbctype.h>
#include <mbstring.h>
#endif

// On Windows the length comes from _mbclen under the C library's current multi-byte code page;
// elsewhere a byte from 0x81 through 0xFE counts as a two-byte lead byte and any other byte as
// one. Nothing here limits the step to a range: StepAt clamps it.
size_t MbCharLength(const unsigned char* p) {
#ifdef _WIN32
    return _mbclen(p);
#else
    return (*p >= 0x81 && *p <= 0xFE) ? 2 : 1;
#endif
}

namespace {

// Record flags (the nesting level is in the low 16 bits).
const uint32_t kFirstChild = 0x80000;
// kFirstChild is set by Append, kImplicitEnd by CloseImplicitly and kHasError by AddError on the
// failing record itself. AddError sets kIllFormedBelow on that record's ancestors, and on record 0
// it decides IsWellFormed.
const uint32_t kImplicitEnd = 0x100000;
const uint32_t kHasError = 0x200000;
const uint32_t kIllFormedBelow = 0x800000;
// Append stores the nesting depth here (the root element is 1) and stops at 0xFFFF, so a deeper
// element cannot spill into the flag bits above.
const uint32_t kLevelMask = 0xFFFF;

// Token kinds.
enum TokenKind : int {
    // ParseDocument acts only on start and end tags. Text collects text, white space and CDATA.
    // Every other kind is passed over by its length.
    kEndTag = 0,
    kStartTag = 1,
    kText = 2,
    kWhiteSpace = 4,
    kCData = 8,
    kProcessing = 16,
    kComment = 32,
    kDoctype = 64,
    kEndOfText = -2,
};

// This is the not-found result of the scanning helpers and the empty value in nodeTop; as the
// largest size_t it cannot equal a real offset or stack index.
const size_t kNone = static_cast<size_t>(-1);

// offset and length cover the whole token from its "<" or first text byte. An unterminated
// construct runs to the end of the range with terminated false, and ParseDocument then adds no
// element for it.
struct Token {
    int kind = kEndOfText;
    size_t offset = 0;
    size_t length = 0;
    size_t nameLength = 0;  // start and end tags
    bool empty = false;     // start tag ending in "/>"
    bool terminated = true;
};

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Any byte of 0x80 or above may start a name, so a multi-byte lead byte can begin a tag name.
bool IsNameStart(unsigned char c) { return c == ':' || c == '_' || IsLetter(c) || c >= 0x80; }
// Where a requested name may continue after the document's name.
bool IsNameTerminator(char c) { return c == ' ' || c == '=' || c == '/' || c == '[' || c == ']'; }
// Only ASCII letters are lowered; bytes above 0x7F, trail bytes included, pass unchanged, so a
// case-insensitive compare never alters multi-byte characters.
unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// The length of the character at s[i], never past end.
size_t StepAt(const char* s, size_t i, size_t end) {
    // With no byte left after s[i], the step is one byte whatever the lead byte says, and
    // MbCharLength is never asked to look at s[end].
    if (i + 1 >= end) {
        return 1;
    }
    size_t k = MbCharLength(reinterpret_cast<const unsigned char*>(s) + i);
    // A result below 1 is raised to 1, so every loop that advances by StepAt moves forward.
    if (k < 1) {
        k = 1;
    }
    // The step is cut to what remains: at i = end - 2 with a reported length of 3, the result is
    // 2.
    return k > end - i ? end - i : k;
}

bool StartsWith(const char* s, size_t i, size_t end, const char* prefix) {
    size_t n = strlen(prefix);
    // The length test runs first, so memcmp never reads past end; it relies on i <= end.
    return end - i >= n && memcmp(s + i, prefix, n) == 0;
}

// The first position at or after i (stepped by characters) where pattern
// starts, or kNone.
size_t FindStepped(const char* s, size_t i, size_t end, const char* pattern) {
    // Stepping by characters means a pattern is not found where it would start on a trail byte.
    // With the non-Windows rule, in "\x81?>" the 0x81 byte takes "?" as its second byte, so "?>"
    // is not found at offset 1.
    while (i < end) {
        if (StartsWith(s, i, end, pattern)) {
            return i;
        }
        i += StepAt(s, i, end);
    }
    return kNone;
}

// From i inside a tag or declaration: the position just after the ">" that
// ends it, quotes honoured, or kNone.
size_t SkipToTagEnd(const char* s, size_t i, size_t end) {
    // Inside a quoted value a ">" does not end the tag: for <a b=">"> the result lies after the
    // last ">". An unmatched quote swallows the rest of the range and yields kNone.
    char quote = 0;
    while (i < end) {
        const char c = s[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
        i += StepAt(s, i, end);
    }
    return kNone;
}

// From i just after the "[" of a document type's internal subset: the
// position after its "]", or kNone.
size_t SkipInternalSubset(const char* s, size_t i, size_t end) {
    // Comments, processing instructions, other declarations and quoted literals are each skipped
    // whole, so a "]" inside any of them does not end the subset.
    while (i < end) {
        const char c = s[i];
        if (c == ']') {
            return i + 1;
        }
        if (c == '<') {
            size_t next;
            if (StartsWith(s, i, end, "<!--")) {
                next = FindStepped(s, i + 4, end, "-->");
                next = next == kNone ? kNone : next + 3;
            } else if (StartsWith(s, i, end, "<?")) {
                next = FindStepped(s, i + 2, end, "?>");
                next = next == kNone ? kNone : next + 2;
            } else {
                // Any other "<" is skipped to its ">" with quotes honoured, so a ">" in a quoted
                // literal stays inside the declaration.
                next = SkipToTagEnd(s, i + 1, end);
            }
            if (next == kNone) {
                return kNone;
            }
            i = next;
            continue;
        }
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < end && s[j] != c) {
                j += StepAt(s, j, end);
            }
            if (j >= end) {
                return kNone;
            }
            i = j + 1;
            continue;
        }
        i += StepAt(s, i, end);
    }
    return kNone;
}

std::string OffsetText(size_t offset) { return std::to_string(offset); }

// For example Unterminated("Comment", 12) gives "Comment at offset 12 unterminated".
std::string Unterminated(const char* what, size_t offset) {
    return std::string(what) + " at offset " + OffsetText(offset) + " unterminated";
}

std::string Incorrect(const char* what, size_t offset) {
    return std::string("Incorrect ") + what + " at offset " + OffsetText(offset);
}

// A text token from i (a "<" that starts no markup, or plain text) up to
// the next "<" after it.
Token TextToken(const char* s, size_t i, size_t end, size_t from) {
    Token t;
    t.offset = i;
    bool white = true;
    size_t j = i;
    while (j < end && (j < from || s[j] != '<')) {
        if (!IsSpace(static_cast<unsigned char>(s[j]))) {
            white = false;
        }
        j += StepAt(s, j, end);
    }
    t.kind = white ? kWhiteSpace : kText;
    t.length = j - i;
    return t;
}

// The token at i (i < end). A problem sets *error (when given) to its text;
// an unterminated construct runs to the end of the range.
Token NextToken(const char* s, size_t i, size_t end, std::string* error) {
    Token t;
    t.offset = i;
    // Past the end the token is kEndOfText with length 0, which ends both the ParseDocument and
    // Text loops.
    if (i >= end) {
        return t;
    }
    if (s[i] != '<') {
        return TextToken(s, i, end, i);
    }
    // The token takes the rest of the range, so the caller's loop ends with it.
    auto unterminated = [&](int kind, const char* what) {
        t.kind = kind;
        t.length = end - i;
        t.terminated = false;
        if (error != nullptr) {
            *error = Unterminated(what, i);
        }
        return t;
    };
    // The "<" is kept as text and the error recorded; parsing resumes at the next "<".
    auto incorrect = [&](const char* what) {
        if (error != nullptr) {
            *error = Incorrect(what, i);
        }
        return TextToken(s, i, end, i + 1);
    };
    auto ending = [&](int kind, size_t after) {
        t.kind = kind;
        t.length = after - i;
        return t;
    };
    // A "<" on the last byte cannot start any markup.
    if (i + 1 >= end) {
        return incorrect("tag name character");
    }
    const unsigned char c = static_cast<unsigned char>(s[i + 1]);
    if (c == '/') {
        // The end tag's name runs to ">" or white space, so "</a/>" has the name "a/". EndTag
        // still matches an open "a", because "/" may follow a name.
        size_t j = i + 2;
        while (j < end && s[j] != '>' && !IsSpace(static_cast<unsigned char>(s[j]))) {
            j += StepAt(s, j, end);
        }
        t.nameLength = j - (i + 2);
        const size_t close = SkipToTagEnd(s, j, end);
        if (close == kNone) {
            return unterminated(kEndTag, "Element end tag");
        }
        return ending(kEndTag, close);
    }
    if (c == '?') {
        const size_t close = FindStepped(s, i + 2, end, "?>");
        if (close == kNone) {
            return unterminated(kProcessing, "Processing instruction");
        }
        return ending(kProcessing, close + 2);
    }
    if (c == '!') {
        if (StartsWith(s, i, end, "<!--")) {
            const size_t close = FindStepped(s, i + 4, end, "-->");
            if (close == kNone) {
                return unterminated(kComment, "Comment");
            }
            return ending(kComment, close + 3);
        }
        // "<!-" without a second "-" is an incorrect comment opening and becomes text.
        if (StartsWith(s, i, end, "<!-")) {
            return incorrect("comment tag");
        }
        if (StartsWith(s, i, end, "<![")) {
            if (!StartsWith(s, i, end, "<![CDATA[")) {
                return incorrect("tag");
            }
            // Nine bytes are skipped for "<![CDATA[" before looking for "]]>".
            const size_t close = FindStepped(s, i + 9, end, "]]>");
            if (close == kNone) {
                return unterminated(kCData, "CDATA Section");
            }
            return ending(kCData, close + 3);
        }
        // After the nine bytes of "<!DOCTYPE" quotes are honoured and an internal subset in
        // brackets is skipped whole, so ">" characters inside it do not end the declaration.
        if (StartsWith(s, i, end, "<!DOCTYPE")) {
            size_t j = i + 9;
            char quote = 0;
            while (j < end) {
                const char d = s[j];
                if (quote != 0) {
                    if (d == quote) {
                        quote = 0;
                    }
                } else if (d == '"' || d == '\'') {
                    quote = d;
                } else if (d == '[') {
                    j = SkipInternalSubset(s, j + 1, end);
                    // An unterminated internal subset makes the whole declaration unterminated.
                    if (j == kNone) {
                        break;
                    }
                    continue;
                } else if (d == '>') {
                    return ending(kDoctype, j + 1);
                }
                j += StepAt(s, j, end);
            }
            return unterminated(kDoctype, "Doctype");
        }
        // Any other "<!" followed by E, A or N is skipped to its ">" and given kind kDoctype, so
        // ParseDocument ignores it.
        if (i + 2 < end && (s[i + 2] == 'E' || s[i + 2] == 'A' || s[i + 2] == 'N')) {
            const size_t close = SkipToTagEnd(s, i + 2, end);
            if (close == kNone) {
                return unterminated(kDoctype, "tag");
            }
            return ending(kDoctype, close);
        }
        return incorrect("! tag");
    }
    // "< a>" or "<1>" is not a tag: it becomes text with an error.
    if (!IsNameStart(c)) {
        return incorrect("tag name character");
    }
    // The name stops at "/", ">" or white space, so "<a/>" has a name length of 1.
    size_t j = i + 1;
    while (j < end && s[j] != '/' && s[j] != '>' && !IsSpace(static_cast<unsigned char>(s[j]))) {
        j += StepAt(s, j, end);
    }
    t.nameLength = j - (i + 1);
    const size_t close = SkipToTagEnd(s, j, end);
    if (close == kNone) {
        return unterminated(kStartTag, "Element tag");
    }
    // The "/" must sit right before ">" and after the name. For "<a/>" at 0, close is 4, s[2] is
    // "/" and 2 > 1, so the element is empty. For <a b="/"> the byte before ">" is a quote, so it
    // is not empty.
    t.empty = close - i >= 2 && s[close - 2] == '/' && close - 2 > i + t.nameLength;
    return ending(kStartTag, close);
}

// The character of a character reference in the multi-byte code page, or
// false when there is none.
bool CodeToText(uint32_t code, std::string* out) {
    // A false result makes DecodeEntities keep the reference text as it stands.
    if (code == 0) {
        return false;
    }
#ifdef _WIN32
    // The C library's multi-byte code page (the one _mbclen steps by),
    // else the ANSI code page.
    UINT page = static_cast<UINT>(_getmbcp());
    // _getmbcp returns 0 when a single-byte code page is in use.
    if (page == 0) {
        page = CP_ACP;
    }
    wchar_t wide[2];
    int count = 0;
    // Surrogate codes and codes above 0x10FFFF are refused. A supplementary code becomes a UTF-16
    // pair: 0x1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
    // 0xDE00.
    if (code < 0xD800 || (code >= 0xE000 && code <= 0xFFFF)) {
        wide[0] = static_cast<wchar_t>(code);
        count = 1;
    } else if (code >= 0x10000 && code <= 0x10FFFF) {
        wide[0] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
        wide[1] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        count = 2;
    } else {
        return false;
    }
    char bytes[16];
    BOOL usedDefault = FALSE;
    // For UTF-8 and UTF-7, WideCharToMultiByte takes no flags and no used-default pointer. Other
    // pages get WC_NO_BEST_FIT_CHARS and usedDefault, so a character the page lacks is refused
    // rather than replaced by a look-alike or the default character.
    const bool utf = page == CP_UTF8 || page == CP_UTF7;
    const int n = WideCharToMultiByte(page, utf ? 0 : WC_NO_BEST_FIT_CHARS, wide, count, bytes, sizeof(bytes),
                                      nullptr, utf ? nullptr : &usedDefault);
    // A conversion that starts with a NUL byte is refused as well.
    if (n <= 0 || usedDefault || bytes[0] == 0) {
        return false;
    }
    out->append(bytes, static_cast<size_t>(n));
    return true;
#else
    // Natively the text follows code page 936, whose single bytes above
    // 0x7F are lead bytes: only ASCII codes have a character of their own.
    if (code > 0x7F) {
        return false;
    }
    out->push_back(static_cast<char>(code));
    return true;
#endif
}

// The -1 result ends the digit loop in DecodeEntities.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Impl holds the text, the element index and the three-level cursor. The stack, nodeTop and
// trieEdges live only during ParseDocument and are released at its end.
struct CXmlDocument::Impl {
    struct Record {
        size_t start = 0;        // the start tag's "<"
        size_t length = 0;       // the whole element, end tag included
        size_t startTagLength = 0;
        size_t endTagLength = 0;  // 0 for empty and implicitly ended elements
        size_t nameLength = 0;
        uint32_t flags = 0;
        // Links are record indexes; 0 means no link, since record 0 is never a child or sibling.
        size_t parent = 0;
        size_t firstChild = 0;
        size_t nextSibling = 0;
        size_t previousSibling = 0;
    };
    // An element still open while the index is built, with the trie node
    // of its name and the next open element of the same name further out.
    struct Open {
        // sameNameBelow is the stack index of the next open element with the same trie node
        // further out, or kNone; Pop restores nodeTop from it.
        size_t record;
        size_t node;
        size_t sameNameBelow;
    };

    std::string text;
    std::vector<Record> records;
    // This is "<n> bytes", followed by the first error when there is one, or the failure text of a
    // load that read nothing.
    std::string result;
    std::string error;
    // Only the first message reaches error; later problems only flag records.
    bool hasError = false;
    bool wellFormed = false;
    // Only the kIgnoreCase bit is read, by Matches and AttributeValue.
    uint32_t options = 0;
    // Cursor: 0 is "none" (record 0 is the document, never a child).
    size_t parent = 0;
    size_t main = 0;
    size_t child = 0;

    // Index building.
    std::vector<Open> stack;
    std::vector<size_t> nodeTop;                      // per trie node: the innermost open element or kNone
    std::unordered_map<uint64_t, size_t> trieEdges;  // (node << 8 | byte) -> node

    void AddError(const std::string& message, size_t index);
    // The state of a load that read no document: no text, no element, the
    // error as the result text.
    void NotLoaded(const std::string& message) {
        text.clear();
        records.assign(1, Record());
        wellFormed = false;
        hasError = true;
        error = message;
        result = message;
    }
    // The innermost open element, or 0 for the document, is the parent that Append gives the next
    // element.
    size_t Current() const { return stack.empty() ? 0 : stack.back().record; }
    size_t Append(const Token& token);
    size_t TrieNode(size_t offset, size_t length);
    void Push(size_t index);
    void Pop();
    void CloseImplicitly(size_t index, size_t end);
    // The name is the bytes right after "<".
    std::string Name(size_t index) const { return text.substr(records[index].start + 1, records[index].nameLength); }
    void EndTag(const Token& token);
    bool Matches(size_t index, const char* name) const;
    bool ContentRange(size_t index, size_t* begin, size_t* end) const;
    std::string Text(size_t index) const;
};

// The first message is kept, and every later error only marks records.
void CXmlDocument::Impl::AddError(const std::string& message, size_t index) {
    if (!hasError) {
        hasError = true;
        error = message;
    }
    if (index != 0) {
        records[index].flags |= kHasError;
    }
    // Ancestors are marked up to the first one already marked (whose own
    // ancestors are then marked too).
    for (size_t i = index == 0 ? 0 : records[index].parent;; i = records[i].parent) {
        if ((records[i].flags & kIllFormedBelow) != 0 && i != 0) {
            break;
        }
        records[i].flags |= kIllFormedBelow;
        if (i == 0) {
            break;
        }
    }
}

// length and startTagLength both start as the start tag's length. They stay equal for an empty
// element, while EndTag or CloseImplicitly later extend length.
size_t CXmlDocument::Impl::Append(const Token& token) {
    const size_t parentIndex = Current();
    const size_t index = records.size();
    Record r;
    r.start = token.offset;
    r.length = token.length;
    r.startTagLength = token.length;
    r.nameLength = token.nameLength;
    const size_t level = stack.size() + 1;
    r.flags = static_cast<uint32_t>(level > kLevelMask ? kLevelMask : level);
    r.parent = parentIndex;
    Record& p = records[parentIndex];
    // A new child is appended in constant time through the first child's link to the last one.
    // With children 3 and 4, record 3's previous link is 4; appending 6 sets 6's previous to 4,
    // 4's next to 6 and 3's previous to 6. p is used only before push_back, which may reallocate
    // records.
    if (p.firstChild == 0) {
        p.firstChild = index;
        r.flags |= kFirstChild;
        r.previousSibling = index;
    } else {
        const size_t last = records[p.firstChild].previousSibling;
        r.previousSibling = last;
        records[last].nextSibling = index;
        records[p.firstChild].previousSibling = index;
    }
    records.push_back(r);
    return index;
}

// The walk starts at root node 0 and follows or creates one node per name byte, so within one
// parse the same name always yields the same node. New nodes enter nodeTop as kNone, and a key
// packs the node shifted left by 8 with the byte.
size_t CXmlDocument::Impl::TrieNode(size_t offset, size_t length) {
    size_t node = 0;
    for (size_t k = 0; k < length; ++k) {
        const uint64_t key = (static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(text[offset + k]);
        auto it = trieEdges.find(key);
        if (it == trieEdges.end()) {
            const size_t next = nodeTop.size();
            nodeTop.push_back(kNone);
            it = trieEdges.emplace(key, next).first;
        }
        node = it->second;
    }
    return node;
}

// Same-name open elements form a chain. With "a" at stack 0, "b" at 1 and "a" at 2, nodeTop for
// the "a" node is 2 and stack[2].sameNameBelow is 0.
void CXmlDocument::Impl::Push(size_t index) {
    const size_t node = TrieNode(records[index].start + 1, records[index].nameLength);
    stack.push_back(Open{index, node, nodeTop[node]});
    nodeTop[node] = stack.size() - 1;
}

// Pops must follow stack order, as EndTag and ParseDocument keep, or nodeTop would point at popped
// entries.
void CXmlDocument::Impl::Pop() {
    nodeTop[stack.back().node] = stack.back().sameNameBelow;
    stack.pop_back();
}

// The element ends at end, the offset of the end tag that closed an outer element or the end of
// the text, and its content runs up to there.
void CXmlDocument::Impl::CloseImplicitly(size_t index, size_t end) {
    Record& r = records[index];
    r.length = end - r.start;
    r.endTagLength = 0;
    r.flags |= kImplicitEnd;
}

void CXmlDocument::Impl::EndTag(const Token& token) {
    // The 2 skips "</".
    const size_t nameOffset = token.offset + 2;
    const std::string name = text.substr(nameOffset, token.nameLength);
    // The innermost open element whose name the end tag's name starts with,
    // continuing there with nothing or with one of " =/[]".
    size_t match = kNone;
    size_t node = 0;
    // At every name prefix followed by the name's end or a terminator, the innermost open element
    // with that name is a candidate, and the highest stack index wins. The cost is one step per
    // byte of the end tag's name.
    for (size_t k = 0;; ++k) {
        if ((k == token.nameLength || IsNameTerminator(text[nameOffset + k])) && nodeTop[node] != kNone &&
            (match == kNone || nodeTop[node] > match)) {
            match = nodeTop[node];
        }
        if (k == token.nameLength) {
            break;
        }
        const uint64_t key = (static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(text[nameOffset + k]);
        const auto it = trieEdges.find(key);
        // A missing edge means no name pushed in this parse has this prefix, so no longer prefix
        // can match.
        if (it == trieEdges.end()) {
            break;
        }
        node = it->second;
    }
    // The unmatched end tag is charged to the current element and closes nothing.
    if (match == kNone) {
        AddError("No start tag for end tag '" + name + "' at offset " + OffsetText(token.offset), Current());
        return;
    }
    // Elements opened after the match end here, implicitly.
    const size_t innermost = stack.size() - 1;
    // Elements opened after the match end at the end tag's offset. In "<a><b></a>", b gets
    // "Element 'b' at offset 3 not ended" and ends at 6, then a takes the end tag.
    for (size_t i = innermost; i > match; --i) {
        const size_t index = stack[i].record;
        if ((records[index].flags & kHasError) == 0) {
            AddError("Element '" + Name(index) + "' at offset " + OffsetText(records[index].start) + " not ended",
                     index);
        } else if (i == innermost) {
            AddError("End tag '" + name + "' at offset " + OffsetText(token.offset) + " does not match start tag '" +
                         Name(index) + "' at offset " + OffsetText(records[index].start),
                     index);
        }
        CloseImplicitly(index, token.offset);
        Pop();
    }
    // After those pops the top of the stack is the matched element.
    Record& r = records[stack.back().record];
    r.length = token.offset + token.length - r.start;
    r.endTagLength = token.length;
    Pop();
}

// A null name matches any element. The requested name may go on past the element's name with a
// terminator: element "a" matches "a", "a[1]" and "a=x", but not "ab".
bool CXmlDocument::Impl::Matches(size_t index, const char* name) const {
    if (name == nullptr) {
        return true;
    }
    const Record& r = records[index];
    const size_t wanted = strlen(name);
    if (wanted < r.nameLength) {
        return false;
    }
    const char* have = text.data() + r.start + 1;
    for (size_t k = 0; k < r.nameLength; ++k) {
        unsigned char a = static_cast<unsigned char>(have[k]);
        unsigned char b = static_cast<unsigned char>(name[k]);
        if ((options & kIgnoreCase) != 0) {
            a = Fold(a);
            b = Fold(b);
        }
        if (a != b) {
            return false;
        }
    }
    return wanted == r.nameLength || IsNameTerminator(name[r.nameLength]);
}

// The document record and indexes out of range are refused. The bounds checks keep begin <= end
// inside the text: "<a>hi</a>" at 0 gives begin 3 and end 5.
bool CXmlDocument::Impl::ContentRange(size_t index, size_t* begin, size_t* end) const {
    if (index == 0 || index >= records.size()) {
        return false;
    }
    const Record& r = records[index];
    const size_t n = text.size();
    if (r.start > n || r.length > n - r.start || r.startTagLength + r.endTagLength > r.length) {
        return false;
    }
    *begin = r.start + r.startTagLength;
    *end = r.start + r.length - r.endTagLength;
    return true;
}

// Only a leaf element has text: with any child the result is empty. Without "<" the content is
// decoded whole; otherwise comments and processing instructions are dropped, and CDATA content is
// copied undecoded.
std::string CXmlDocument::Impl::Text(size_t index) const {
    size_t begin, end;
    if (!ContentRange(index, &begin, &end) || records[index].firstChild != 0) {
        return std::string();
    }
    const char* s = text.data();
    if (memchr(s + begin, '<', end - begin) == nullptr) {
        return DecodeEntities(s + begin, end - begin);
    }
    std::string out;
    for (size_t p = begin; p < end;) {
        const Token t = NextToken(s, p, end, nullptr);
        // A zero-length token would loop forever, so it ends the walk.
        if (t.kind == kEndOfText || t.length == 0) {
            break;
        }
        if (t.kind == kText || t.kind == kWhiteSpace) {
            out += DecodeEntities(s + t.offset, t.length);
        } else if (t.kind == kCData) {
            // 9 bytes of "<![CDATA[" and, when terminated, 3 of "]]>" are removed: "<![CDATA[x]]>"
            // of length 13 leaves 1.
            const size_t inner = t.length - 9 - (t.terminated ? 3 : 0);
            out.append(s + t.offset + 9, inner);
        }
        p = t.offset + t.length;
    }
    return out;
}

// m_impl is owned by the object and deleted by the destructor.
CXmlDocument::CXmlDocument() : m_impl(new Impl) {}

CXmlDocument::~CXmlDocument() { delete m_impl; }

bool CXmlDocument::LoadFile(const char* path, size_t maxBytes) {
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        // A null path reports the strerror text of EINVAL; otherwise the errno left by fopen.
        m_impl->NotLoaded(strerror(path != nullptr ? errno : EINVAL));
        ResetPos();
        return false;
    }
    std::string bytes;
    char chunk[65536];
    bool tooLarge = false;
    for (size_t got; (got = fread(chunk, 1, sizeof(chunk), f)) > 0;) {
        // The test is written against the remaining room, so it cannot overflow. With maxBytes
        // 100000, after one 65536-byte chunk 34464 remain and the next full chunk fails; a file of
        // exactly maxBytes loads.
        if (got > maxBytes - bytes.size()) {
            tooLarge = true;
            break;
        }
        bytes.append(chunk, got);
    }
    fclose(f);
    if (tooLarge) {
        m_impl->NotLoaded("File larger than " + std::to_string(maxBytes) + " bytes");
        ResetPos();
        return false;
    }
    m_impl->text.swap(bytes);
    return ParseDocument();
}

// Null text loads as empty, which ParseDocument reports as "Empty document". length bytes are
// copied, NULs included.
bool CXmlDocument::LoadText(const char* text, size_t length) {
    if (text == nullptr) {
        length = 0;
    }
    m_impl->text.assign(text != nullptr ? text : "", length);
    return ParseDocument();
}

bool CXmlDocument::ParseDocument() {
    Impl& d = *m_impl;
    const std::string& t = d.text;
    const size_t n = t.size();
    d.records.clear();
    // The record reserve guesses one element per 64 bytes.
    d.records.reserve(n / 64 + 8);
    d.records.push_back(Impl::Record());
    d.records[0].length = n;
    d.hasError = false;
    d.error.clear();
    d.stack.clear();
    d.nodeTop.assign(1, kNone);
    d.trieEdges.clear();
    // Old record indexes mean nothing in a new index, so the cursor goes back to the document
    // level.
    ResetPos();
    if (n == 0) {
        d.AddError("Empty document", 0);
    } else {
        for (size_t pos = 0; pos < n;) {
            std::string problem;
            const Token token = NextToken(t.data(), pos, n, &problem);
            if (!problem.empty()) {
                // A token's problem is charged to the innermost open element.
                d.AddError(problem, d.Current());
            }
            if (token.kind == kEndOfText || token.length == 0) {
                break;
            }
            pos = token.offset + token.length;
            // Unterminated tags add no element. Empty elements are appended but never pushed, so
            // they get no children.
            if (token.kind == kStartTag && token.terminated) {
                const size_t index = d.Append(token);
                if (!token.empty) {
                    d.Push(index);
                }
            } else if (token.kind == kEndTag && token.terminated) {
                d.EndTag(token);
            }
        }
        // Elements still open end with the text.
        while (!d.stack.empty()) {
            const size_t index = d.stack.back().record;
            if ((d.records[index].flags & kHasError) == 0) {
                d.AddError("Element '" + d.Name(index) + "' at offset " + OffsetText(d.records[index].start) +
                               " not ended",
                           index);
            }
            d.CloseImplicitly(index, n);
            d.Pop();
        }
        const size_t root = d.records[0].firstChild;
        if (root == 0) {
            d.AddError("No root element", 0);
        } else if (d.records[root].nextSibling != 0) {
            d.AddError("Root element has sibling", d.records[root].nextSibling);
        }
    }
    // The build structures are freed here and are rebuilt by the next parse.
    d.stack.clear();
    d.stack.shrink_to_fit();
    d.nodeTop.clear();
    d.nodeTop.shrink_to_fit();
    d.trieEdges.clear();
    const size_t root = d.records[0].firstChild;
    d.wellFormed = d.records.size() > 1 && (d.records[0].flags & kIllFormedBelow) == 0 && root != 0 &&
                   d.records[root].nextSibling == 0;
    // For example "120 bytes, No root element".
    d.result = std::to_string(n) + " bytes";
    if (d.hasError) {
        d.result += ", " + d.error;
    }
    return d.wellFormed;
}

bool CXmlDocument::IsWellFormed() const { return m_impl->wellFormed; }

const std::string& CXmlDocument::ResultText() const { return m_impl->result; }

const std::string& CXmlDocument::ErrorText() const { return m_impl->error; }

void CXmlDocument::SetOptions(uint32_t options) { m_impl->options = options; }

// The search continues after main among its siblings, or from parent's first child when main is 0.
// Repeated calls visit matches in document order, and a miss leaves the cursor unchanged.
bool CXmlDocument::FindElement(const char* name) {
    Impl& d = *m_impl;
    size_t i = d.main != 0 ? d.records[d.main].nextSibling : d.records[d.parent].firstChild;
    for (; i != 0; i = d.records[i].nextSibling) {
        if (d.Matches(i, name)) {
            d.main = i;
            d.child = 0;
            return true;
        }
    }
    return false;
}

bool CXmlDocument::FindChildElement(const char* name) {
    Impl& d = *m_impl;
    // With no main selected, the first element at the current level is taken first.
    if (d.main == 0 && !FindElement(nullptr)) {
        return false;
    }
    size_t i = d.child != 0 ? d.records[d.child].nextSibling : d.records[d.main].firstChild;
    for (; i != 0; i = d.records[i].nextSibling) {
        if (d.Matches(i, name)) {
            d.child = i;
            return true;
        }
    }
    return false;
}

// main becomes parent and child becomes main; when child was 0, the next FindElement starts at the
// first child. For example, FindElement("a"), FindChildElement("b") and EnterElement leave parent
// at a and main at b.
bool CXmlDocument::EnterElement() {
    Impl& d = *m_impl;
    if (d.main == 0) {
        return false;
    }
    d.parent = d.main;
    d.main = d.child;
    d.child = 0;
    return true;
}

// The old main becomes child, so FindChildElement then continues after it.
bool CXmlDocument::LeaveElement() {
    Impl& d = *m_impl;
    if (d.parent == 0) {
        return false;
    }
    d.child = d.main;
    d.main = d.parent;
    d.parent = d.records[d.parent].parent;
    return true;
}

void CXmlDocument::ResetPos() {
    m_impl->parent = 0;
    m_impl->main = 0;
    m_impl->child = 0;
}

// The content comes back raw, with markup and entities as they are.
std::string CXmlDocument::ElementInnerText() const {
    size_t begin, end;
    if (!m_impl->ContentRange(m_impl->main, &begin, &end)) {
        return std::string();
    }
    return m_impl->text.substr(begin, end - begin);
}

std::string CXmlDocument::ElementText() const { return m_impl->Text(m_impl->main); }

std::string CXmlDocument::ChildElementText() const { return m_impl->Text(m_impl->child); }

// Only main's start tag is scanned. White space, "/" and "?" between attributes are skipped,
// unquoted values run to white space or ">", and an attribute without "=" has an empty value. In
// <a x='1' y=2>, asking for "y" gives "2".
std::string CXmlDocument::AttributeValue(const char* name) const {
    const Impl& d = *m_impl;
    if (d.main == 0 || name == nullptr) {
        return std::string();
    }
    const Impl::Record& r = d.records[d.main];
    const char* s = d.text.data();
    const size_t end = r.start + r.startTagLength;  // just after the ">"
    const size_t wanted = strlen(name);
    size_t p = r.start + 1 + r.nameLength;
    while (p < end) {
        const char c = s[p];
        if (IsSpace(static_cast<unsigned char>(c)) || c == '/' || c == '?') {
            ++p;
            continue;
        }
        if (c == '>') {
            break;
        }
        const size_t nameStart = p;
        while (p < end && s[p] != '=' && s[p] != '>' && s[p] != '/' && s[p] != '?' &&
               !IsSpace(static_cast<unsigned char>(s[p]))) {
            p += StepAt(s, p, end);
        }
        const size_t nameLength = p - nameStart;
        while (p < end && IsSpace(static_cast<unsigned char>(s[p]))) {
            ++p;
        }
        size_t valueStart = p, valueEnd = p;
        if (p < end && s[p] == '=') {
            ++p;
            while (p < end && IsSpace(static_cast<unsigned char>(s[p]))) {
                ++p;
            }
            if (p < end && (s[p] == '"' || s[p] == '\'')) {
                const char quote = s[p++];
                valueStart = p;
                while (p < end && s[p] != quote) {
                    p += StepAt(s, p, end);
                }
                valueEnd = p;
                if (p < end) {
                    ++p;
                }
            } else {
                valueStart = p;
                while (p < end && s[p] != '>' && !IsSpace(static_cast<unsigned char>(s[p]))) {
                    p += StepAt(s, p, end);
                }
                valueEnd = p;
            }
        }
        // The same naming rule as Matches: the requested name may continue past the attribute's
        // name with a terminator.
        bool same = wanted >= nameLength && (wanted == nameLength || IsNameTerminator(name[nameLength]));
        for (size_t k = 0; same && k < nameLength; ++k) {
            unsigned char a = static_cast<unsigned char>(s[nameStart + k]);
            unsigned char b = static_cast<unsigned char>(name[k]);
            if ((d.options & kIgnoreCase) != 0) {
                a = Fold(a);
                b = Fold(b);
            }
            same = a == b;
        }
        if (same && nameLength > 0) {
            return DecodeEntities(s + valueStart, valueEnd - valueStart);
        }
        if (p == nameStart) {
            ++p;  // a lone "=" or quote: step over it
        }
    }
    return std::string();
}

bool CXmlDocument::ElementRange(size_t* offset, size_t* length) const {
    const Impl& d = *m_impl;
    if (d.main == 0) {
        return false;
    }
    if (offset != nullptr) *offset = d.records[d.main].start;
    // For an implicitly ended element the length runs to where it was closed.
    if (length != nullptr) *length = d.records[d.main].length;
    return true;
}

// The five named entities and decimal or "&#x" references are decoded; any other "&" is kept.
std::string CXmlDocument::DecodeEntities(const char* text, size_t length) {
    static const struct {
        const char* name;
        char value;
    } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    if (text == nullptr) {
        return out;
    }
    out.reserve(length);
    for (size_t i = 0; i < length;) {
        if (text[i] != '&') {
            // Whole characters are copied, so a trail byte equal to "&" is never read as an entity
            // start.
            const size_t k = StepAt(text, i, length);
            out.append(text + i, k);
            i += k;
            continue;
        }
        bool done = false;
        for (const auto& e : kNamed) {
            if (StartsWith(text, i, length, e.name)) {
                out.push_back(e.value);
                i += strlen(e.name);
                done = true;
                break;
            }
        }
        if (done) {
            continue;
        }
        if (i + 1 < length && text[i + 1] == '#') {
            // "&#" decimal ";" or "&#x" hexadecimal ";", at most 6 digits.
            size_t j = i + 2;
            const bool hex = j < length && text[j] == 'x';
            if (hex) {
                ++j;
            }
            const size_t digits = j;
            uint32_t code = 0;
            // At most 7 digits are read, so code cannot overflow, and a seventh digit fails the
            // count test. "&#x41;" gives code 0x41; "&#;" has no digits.
            while (j < length && j - digits < 7) {
                const int v = hex ? HexValue(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
                if (v < 0) {
                    break;
                }
                code = code * (hex ? 16 : 10) + static_cast<uint32_t>(v);
                ++j;
            }
            const size_t count = j - digits;
            if (count >= 1 && count <= 6 && j < length && text[j] == ';' && CodeToText(code, &out)) {
                i = j + 1;
                continue;
            }
        }
        // After a failed reference only "&" is emitted; the rest of the reference is then copied
        // as plain text.
        out.push_back('&');
        ++i;
    }
    return out;
}
