// The DER writer's OBJECT IDENTIFIER from dotted text, against OpenSSL's
// own encoder (OBJ_txt2obj with numbers only). The input is the text.
// What we encode, OpenSSL encodes to the same bytes (arcs read without
// their leading zeros); a text of digits and single dots that OpenSSL
// encodes with every arc below 2^32 and at most 255 characters, we encode
// too; everything else we refuse.
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/alg/der.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL's DER of the text, or empty when it refuses it.
Bytes OpenSslOid(const std::string& text) {
    Bytes out;
    ASN1_OBJECT* o = OBJ_txt2obj(text.c_str(), 1);
    if (o == nullptr) {
        return out;
    }
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_OBJECT(o, &der);
    if (n > 0) {
        out.assign(der, der + n);
    }
    OPENSSL_free(der);
    ASN1_OBJECT_free(o);
    return out;
}

// Digits and dots only, no empty arc, every arc below 2^32.
bool PlainArcs(const std::string& text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') {
        return false;
    }
    uint64_t arc = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            if (text[i - 1] == '.') {
                return false;
            }
            arc = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            arc = arc * 10 + static_cast<uint64_t>(text[i] - '0');
            if (arc > 0xFFFFFFFFu) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// The text with the leading zeros of every arc dropped ("01" reads as 1
// here; OpenSSL takes a first arc of one digit only).
std::string Canonical(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i <= text.size()) {
        size_t end = text.find('.', i);
        end = end == std::string::npos ? text.size() : end;
        size_t first = i;
        while (first + 1 < end && text[first] == '0') {
            ++first;
        }
        out += text.substr(first, end - first);
        if (end < text.size()) {
            out += '.';
        }
        i = end + 1;
    }
    return out;
}

}  // namespace

II_FUZZ_TARGET(der_oid) {
    if (size > 1024) {
        return 0;
    }
    // An exact-size copy: the sanitizer sees any read past the length.
    const Bytes text(data, data + size);
    Bytes out(kDerMaxOidText * 5 / 2 + 16);
    const uint32_t n = DerEncode(kDerOid, text.data(), static_cast<uint32_t>(text.size()), out.data(),
                                 static_cast<uint32_t>(out.size()));
    if (n > out.size()) {
        __builtin_trap();
    }
    out.resize(n);
    const std::string s(text.begin(), text.end());
    const bool nul_free = std::find(text.begin(), text.end(), 0) == text.end();
    const bool plain = nul_free && PlainArcs(s);
    const Bytes theirs = plain ? OpenSslOid(Canonical(s)) : Bytes();
    if (n != 0) {
        if (!plain || theirs != out) {
            __builtin_trap();
        }
    } else if (plain && size <= kDerMaxOidText && !theirs.empty()) {
        __builtin_trap();
    }
    return 0;
}
