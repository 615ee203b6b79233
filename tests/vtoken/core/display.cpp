/*
 * Turns data to be confirmed into the text the key displays. Input that starts with an XML
 * declaration or "<D>" is parsed into a tree of named nodes, and every TradeType or M child of the
 * chosen parts becomes one "caption: value" line; any other input comes back unchanged. Parse
 * builds the tree with a stack of open elements, Items writes one part's lines, and Trim strips
 * the whitespace around each caption and value.
 */
#include "tests/vtoken/core/display.h"

#include <memory>
#include <vector>

namespace vtoken {
namespace {

// Each node owns its children; text gathers all text and CDATA directly inside the element,
// including runs between its children.
struct Node {
    std::string name;
    std::string text;
    std::vector<std::unique_ptr<Node>> kids;
    // First child with that name, or nullptr when there is none.
    const Node* Kid(const std::string& n) const {
        for (const auto& k : kids) {
            if (k->name == n) {
                return k.get();
            }
        }
        return nullptr;
    }
};

// A forgiving reader for the small documents shown on the key: elements,
// text and CDATA; declarations, comments and attributes are skipped. It
// returns a synthetic root whose children are the top-level elements.
std::unique_ptr<Node> Parse(const std::string& s) {
    auto root = std::make_unique<Node>();
    std::vector<Node*> stack{root.get()};
    size_t i = 0;
    while (i < s.size()) {
        // CDATA is copied verbatim into the innermost open element; an unterminated section runs
        // to the end of the input, and i then passes s.size(), which ends the loop.
        if (s.compare(i, 9, "<![CDATA[") == 0) {
            size_t end = s.find("]]>", i + 9);
            end = end == std::string::npos ? s.size() : end;
            stack.back()->text += s.substr(i + 9, end - i - 9);
            i = end + 3;
        } else if (s.compare(i, 4, "<!--") == 0) {
            size_t end = s.find("-->", i + 4);
            i = end == std::string::npos ? s.size() : end + 3;
        } else if (s.compare(i, 2, "<?") == 0 || s.compare(i, 2, "<!") == 0) {
            size_t end = s.find('>', i);
            i = end == std::string::npos ? s.size() : end + 1;
        } else if (s[i] == '<') {
            size_t end = s.find('>', i);
            // An unclosed '<' stops parsing and keeps what was built so far.
            if (end == std::string::npos) {
                break;
            }
            std::string tag = s.substr(i + 1, end - i - 1);
            i = end + 1;
            bool closing = !tag.empty() && tag[0] == '/';
            bool empty = !tag.empty() && tag.back() == '/';
            std::string name = tag.substr(closing ? 1 : 0);
            // The name stops at whitespace or '/', so attributes and a self-closing slash drop
            // out: "M a=\"1\"" gives "M", and "br/" gives "br" with empty set.
            name = name.substr(0, name.find_first_of(" \t\r\n/"));
            if (closing) {
                // A closing tag pops only when it names the innermost open element, so stray or
                // mismatched closers are ignored and the synthetic root is never popped; in
                // "<a><b></a>", b stays open.
                if (stack.size() > 1 && stack.back()->name == name) {
                    stack.pop_back();
                }
                continue;
            }
            auto node = std::make_unique<Node>();
            node->name = name;
            Node* raw = node.get();
            stack.back()->kids.push_back(std::move(node));
            // Self-closing elements join the tree but are never pushed, so they get no text or
            // children.
            if (!empty) {
                stack.push_back(raw);
            }
        } else {
            size_t end = s.find('<', i);
            end = end == std::string::npos ? s.size() : end;
            stack.back()->text += s.substr(i, end - i);
            i = end;
        }
    }
    return root;
}

// Empty or all-whitespace input gives an empty string; " 12.50\n" gives "12.50".
std::string Trim(const std::string& t) {
    size_t a = t.find_first_not_of(" \t\r\n");
    size_t b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// Only direct children count; an M without c or v leaves that side empty, e.g. "Amount: ".
void Items(const Node* part, std::string* out) {
    for (const auto& k : part->kids) {
        if (k->name == "TradeType") {
            *out += "TradeType: " + Trim(k->text) + "\n";
        } else if (k->name == "M") {
            const Node* c = k->Kid("c");
            const Node* v = k->Kid("v");
            *out += Trim(c != nullptr ? c->text : "") + ": " + Trim(v != nullptr ? v->text : "") + "\n";
        }
    }
}

}  // namespace

std::string DisplayText(const std::string& data) {
    // Both prefixes must start at byte 0, so leading whitespace makes the data plain text.
    bool xml = data.compare(0, 5, "<?xml") == 0;
    bool fragment = data.compare(0, 3, "<D>") == 0;
    if (!xml && !fragment) {
        return data;
    }
    std::unique_ptr<Node> doc = Parse(data);
    std::string out;
    if (fragment) {
        // The "<D>" prefix makes D the first top-level element, so the lookup finds it.
        Items(doc->Kid("D"), &out);
        return out;
    }
    // XML whose top level has no R is shown as it is.
    const Node* r = doc->Kid("R");
    if (r == nullptr) {
        return data;
    }
    // Header lines come before detail lines; a missing part adds nothing, and if both are missing
    // the result is empty.
    if (const Node* h = r->Kid("H")) {
        Items(h, &out);
    }
    if (const Node* d = r->Kid("D")) {
        Items(d, &out);
    }
    return out;
}

}  // namespace vtoken
