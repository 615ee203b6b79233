// The page's list texts the certificate selection reads, as pure code over
// any character type (wchar_t on Windows, char16_t in the native fuzzing
// build): the "#"-separated alternatives of a subject or issuer filter, and
// the "||"-joined provider names of the signing plug-in.
#ifndef PLUGINS_FRAMEWORK_FILTER_TEXT_H
#define PLUGINS_FRAMEWORK_FILTER_TEXT_H

#include <stddef.h>

#include <string>
#include <vector>

// A filter piece keeps at most this many characters.
enum : size_t { kFilterPieceMax = 255 };

// Appends the "#"-separated pieces of the zero-terminated text to list,
// each cut to kFilterPieceMax characters. A null text adds nothing, an
// empty one a single empty piece; consecutive and trailing "#" add empty
// pieces.
template <typename Char>
void SplitFilterPieces(const Char* text, std::vector<std::basic_string<Char>>* list) {
    if (text == nullptr || list == nullptr) {
        return;
    }
    const std::basic_string<Char> all(text);
    size_t at = 0;
    for (;;) {
        const size_t mark = all.find(static_cast<Char>('#'), at);
        const size_t length = (mark == std::basic_string<Char>::npos ? all.size() : mark) - at;
        list->emplace_back(all, at, length < kFilterPieceMax ? length : kFilterPieceMax);
        if (mark == std::basic_string<Char>::npos) {
            break;
        }
        at = mark + 1;
    }
}

// Appends the pieces of the zero-terminated text between "||" separators,
// in order, up to the first empty piece: "A||B||" gives A, B; "A||||B"
// gives A; "||A" nothing. A null text adds nothing.
template <typename Char>
void SplitProviderList(const Char* text, std::vector<std::basic_string<Char>>* pieces) {
    if (text == nullptr || pieces == nullptr) {
        return;
    }
    const std::basic_string<Char> all(text);
    const Char separator[] = {static_cast<Char>('|'), static_cast<Char>('|'), 0};
    size_t at = 0;
    while (at < all.size()) {
        const size_t next = all.find(separator, at);
        const size_t length = (next == std::basic_string<Char>::npos ? all.size() : next) - at;
        if (length == 0) {
            break;
        }
        pieces->emplace_back(all, at, length);
        if (next == std::basic_string<Char>::npos) {
            break;
        }
        at = next + 2;
    }
}

#endif
