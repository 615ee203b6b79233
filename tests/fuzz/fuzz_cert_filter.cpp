// The certificate selection's filters from a page, against a certificate's
// fields, as far as they are pure code (plugins/framework/filter_text.h,
// which cert_query.cpp and cert_discovery.cpp run on Windows): a subject or
// issuer filter's "#" pieces against a name text, checked against a plain
// search written here (case folded the same way); and a filter's serial
// number against a certificate's, both least significant byte first,
// checked against OpenSSL's integers. Byte 0 picks the check and, for the
// serial, where the input splits; the rest is two UTF-16 texts (the filter,
// then the name, split at the first zero unit) or two byte strings.
#include <string.h>

#include <openssl/bn.h>

#include <string>
#include <vector>

#include "plugins/framework/filter_text.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// Lower case of the ASCII letters, as a stand-in for the system's mapping.
std::u16string Lower(const std::u16string& s) {
    std::u16string out(s);
    for (char16_t& c : out) {
        c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }
    return out;
}

void Pieces(const uint8_t* data, size_t size) {
    std::u16string filter, name;
    std::u16string* into = &filter;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0 && into == &filter) {
            into = &name;
        } else if (unit != 0) {
            into->push_back(unit);
        }
    }
    std::vector<std::u16string> pieces;
    SplitFilterPieces(filter.c_str(), &pieces);
    const bool got = FilterPiecesMatch(name, pieces, Lower);
    // A piece passes when it is empty or when, folded, it starts at some
    // position of the folded name.
    bool want = false;
    const std::u16string folded = Lower(name);
    for (const std::u16string& piece : pieces) {
        const std::u16string p = Lower(piece);
        for (size_t at = 0; !want && at + p.size() <= folded.size(); ++at) {
            want = folded.compare(at, p.size(), p) == 0;
        }
        want = want || p.empty();
    }
    if (got != want || FilterPiecesMatch(name, std::vector<std::u16string>(), Lower)) {
        __builtin_trap();
    }
}

void Serials(const uint8_t* data, size_t size, size_t split) {
    split = size == 0 ? 0 : split % (size + 1);
    const std::vector<uint8_t> a(data, data + split), b(data + split, data + size);
    BIGNUM* x = BN_lebin2bn(a.data(), static_cast<int>(a.size()), nullptr);
    BIGNUM* y = BN_lebin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    const bool same = x != nullptr && y != nullptr && BN_cmp(x, y) == 0;
    BN_free(x);
    BN_free(y);
    if (SerialNumbersMatch(a.data(), a.size(), b.data(), b.size()) != same ||
        SerialNumbersMatch(b.data(), b.size(), a.data(), a.size()) != same ||
        !SerialNumbersMatch(a.data(), a.size(), a.data(), a.size())) {
        __builtin_trap();
    }
}

}  // namespace

II_FUZZ_TARGET(cert_filter) {
    if (size < 1) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        Pieces(data + 1, size - 1);
    } else {
        Serials(data + 1, size - 1, data[0] >> 1);
    }
    return 0;
}
