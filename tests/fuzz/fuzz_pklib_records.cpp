// The token library's attribute blobs and key records over hostile input.
// The bytes are taken three ways: as a blob handed straight to the token
// library (as a direct caller of its object functions may), as a PKCS#11
// template that the module turns into a blob first, and as a key record
// file read back from the token or its cache. Whatever the builders accept
// must pass their own record checks and carry the modulus size the blob
// asked for; a valid public record must rebuild into its two values.
#include <string.h>

#include <vector>

#include "legacy/p11/p11_object_model.h"
#include "legacy/pklib/pklib_objects.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

const BlobRecord* FindRecord(const std::vector<BlobRecord>& records, uint32_t type) {
    for (const BlobRecord& r : records) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

// The modulus-bits value in full; false when it does not fit 64 bits.
bool FullValue(const BlobRecord* r, uint64_t* value) {
    *value = 0;
    for (uint32_t i = 0; i < r->length; ++i) {
        if (i >= 8) {
            if (r->value[i] != 0) {
                return false;
            }
        } else {
            *value |= static_cast<uint64_t>(r->value[i]) << (8 * i);
        }
    }
    return true;
}

void CheckBuilders(const uint8_t* blob, size_t size) {
    std::vector<BlobRecord> records;
    if (!ParseAttributeBlob(blob, size, &records)) {
        return;
    }
    for (const BlobRecord& r : records) {
        if (r.value < blob || r.length > size || static_cast<size_t>(r.value - blob) > size - r.length) {
            __builtin_trap();
        }
    }
    const BlobRecord* bits = FindRecord(records, kAttrModulusBits);
    uint64_t bitsValue = 0;
    bool bitsFit = bits == nullptr || FullValue(bits, &bitsValue);

    std::vector<uint8_t> record;
    if (BuildPublicKeyRecord(records, &record) == 0) {
        if (!PublicKeyRecordValid(record.data(), record.size()) || !bitsFit) {
            __builtin_trap();
        }
        uint32_t n = record[2] != 0 ? record[2] : 256;
        if (bits != nullptr && bitsValue > 7 && n != bitsValue / 8) {
            __builtin_trap();
        }
        std::vector<uint8_t> back;
        if (!PublicKeyRecordToBlob(record.data(), record.size(), &back)) {
            __builtin_trap();
        }
    }
    record.clear();
    if (BuildPrivateKeyRecord(records, &record) == 0) {
        if (!PrivateKeyRecordValid(record.data(), record.size()) || !bitsFit ||
            (record.size() != 327 && record.size() != 647) || (bits != nullptr && bitsValue / 8 > 256)) {
            __builtin_trap();
        }
    }
    const uint32_t parts[] = {0x120, 0x122, 0x123, 0x124, 0x125, 0x126, 0x127, 0x128};
    std::vector<uint8_t> stripped = StripAttributes(records, parts, 8);
    std::vector<BlobRecord> left;
    if (!ParseAttributeBlob(stripped.data(), stripped.size(), &left)) {
        __builtin_trap();
    }
    for (const BlobRecord& r : left) {
        if (r.type >= 0x120 && r.type <= 0x128 && r.type != kAttrModulusBits) {
            __builtin_trap();
        }
    }
}

// The bytes as a caller's PKCS#11 template (create mode), then as the
// blob the module hands to the token library.
void CheckTemplate(const uint8_t* data, size_t size) {
    P11Object parsed;
    if (!ParseObjectRecord(data, size, &parsed)) {
        return;
    }
    std::vector<CK_ATTRIBUTE> tmpl;
    for (P11Attribute& a : parsed.entries()) {
        tmpl.push_back({a.type, a.value.data(), static_cast<CK_ULONG>(a.value.size())});
    }
    P11Object copied;
    if (CopyTemplate(tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &copied) != CKR_OK) {
        return;
    }
    P11Object built;
    if (BuildObject(copied, "fuzz", &built) != CKR_OK) {
        return;
    }
    std::vector<uint8_t> blob = ObjectRecord(built);
    CheckBuilders(blob.data(), blob.size());
}

void CheckKeyRecord(const uint8_t* data, size_t size) {
    if (PublicKeyRecordValid(data, size)) {
        std::vector<uint8_t> blob;
        if (!PublicKeyRecordToBlob(data, size, &blob) || blob.size() != 16 + size - 4) {
            __builtin_trap();
        }
    }
    if (PrivateKeyRecordValid(data, size) && (size <= 7 || data[0] != 0xC0 || data[1] != 0x05)) {
        __builtin_trap();
    }
}

}  // namespace

II_FUZZ_TARGET(pklib_records) {
    // Exact-size copies: a read past the end is a finding.
    std::vector<uint8_t> in(data, data + size);
    CheckBuilders(in.data(), in.size());
    CheckTemplate(in.data(), in.size());
    CheckKeyRecord(in.data(), in.size());
    return 0;
}
