// Fuzz target of the PKCS#11 module's token object records (read back from
// the token and its shared cache), against a small model of the format
// ({u32 type, u32 length, value} little-endian, back to back; a later entry
// of a type takes the earlier one's place): the parse gives the model's
// entries, the record written out again is the model's, and parsing that
// gives the same object (a round trip); the object's size and its own
// values match the template rules (and a changed byte does not).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>
#include <vector>

#include "legacy/p11/p11_object_model.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Entries = std::vector<std::pair<uint32_t, Bytes>>;

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool Model(const uint8_t* p, size_t n, Entries* out) {
    out->clear();
    size_t at = 0;
    while (at != n) {
        if (n - at < 8 || Le32(p + at + 4) > n - at - 8) {
            return false;
        }
        const uint32_t type = Le32(p + at), len = Le32(p + at + 4);
        Bytes value(p + at + 8, p + at + 8 + len);
        bool replaced = false;
        for (auto& e : *out) {
            if (e.first == type) {
                e.second = value;
                replaced = true;
            }
        }
        if (!replaced) {
            out->emplace_back(type, value);
        }
        at += 8 + len;
    }
    return true;
}

Bytes Written(const Entries& entries) {
    Bytes out;
    for (const auto& e : entries) {
        for (uint32_t v : {e.first, static_cast<uint32_t>(e.second.size())}) {
            for (int i = 0; i < 4; ++i) {
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        }
        out.insert(out.end(), e.second.begin(), e.second.end());
    }
    return out;
}

bool Same(const P11Object& o, const Entries& want) {
    if (o.entries().size() != want.size()) {
        return false;
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (o.entries()[i].type != want[i].first || o.entries()[i].value != want[i].second) {
            return false;
        }
    }
    return true;
}

}  // namespace

II_FUZZ_TARGET(object_record) {
    P11Object o;
    Entries want;
    const bool parsed = ParseObjectRecord(data, size, &o);
    if (parsed != Model(data, size, &want)) {
        __builtin_trap();
    }
    if (!parsed) {
        return 0;
    }
    if (!Same(o, want)) {
        __builtin_trap();
    }
    const Bytes record = ObjectRecord(o);
    P11Object again;
    if (record != Written(want) || !ParseObjectRecord(record.data(), record.size(), &again) || !Same(again, want) ||
        ObjectRecord(again) != record) {
        __builtin_trap();
    }
    uint32_t total = 0;
    for (const auto& e : want) {
        total += static_cast<uint32_t>(e.second.size()) + 12;
    }
    if (o.Size() != total) {
        __builtin_trap();
    }
    for (const P11Attribute& a : o.entries()) {
        AttributeHidden(o, a.type);
        Bytes value = a.value;
        CK_ATTRIBUTE t = {a.type, value.data(), static_cast<CK_ULONG>(value.size())};
        if (!MatchesTemplate(o, &t, 1)) {
            __builtin_trap();
        }
        if (!value.empty()) {
            value.back() ^= 1;
            if (MatchesTemplate(o, &t, 1)) {
                __builtin_trap();
            }
        }
    }
    CK_ATTRIBUTE serial = {CKA_SERIAL_NUMBER, const_cast<uint8_t*>(data), static_cast<CK_ULONG>(size)};
    MatchesTemplate(o, &serial, 1);
    return 0;
}
