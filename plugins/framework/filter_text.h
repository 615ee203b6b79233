// The page's list texts the certificate selection reads, as pure code over
// any character type (wchar_t on Windows, char16_t in the native fuzzing
// build): the "#"-separated alternatives of a subject or issuer filter and
// their match against a certificate's name, the "||"-joined provider names
// of the signing plug-in, and the filter's serial number against a
// certificate's.
#ifndef PLUGINS_FRAMEWORK_FILTER_TEXT_H
#define PLUGINS_FRAMEWORK_FILTER_TEXT_H

#include <stddef.h>

#include <algorithm>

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

// Whether a filter's subject or issuer pieces pass a certificate's name
// text: the first piece that is empty, or that occurs in the text with
// both in lower case by lower (a text to its lower case), passes; no
// pieces at all pass nothing.
template <typename Char, typename Lower>
bool FilterPiecesMatch(const std::basic_string<Char>& text, const std::vector<std::basic_string<Char>>& pieces,
                       Lower lower) {
    const std::basic_string<Char> low = lower(text);
    for (const std::basic_string<Char>& piece : pieces) {
        if (piece.empty() || low.find(lower(piece)) != std::basic_string<Char>::npos) {
            return true;
        }
    }
    return false;
}

// Whether a filter's serial number names a certificate's, both least
// significant byte first: the same integer, so that high-order zero bytes
// (DER's sign byte, a caller's padding) do not count.
inline size_t SignificantSerialLength(const unsigned char* bytes, size_t length) {
    while (length > 0 && bytes[length - 1] == 0) {
        length--;
    }
    return length;
}

inline bool SerialNumbersMatch(const unsigned char* a, size_t aLength, const unsigned char* b, size_t bLength) {
    aLength = SignificantSerialLength(a, aLength);
    return aLength == SignificantSerialLength(b, bLength) && std::equal(a, a + aLength, b);
}

#endif
