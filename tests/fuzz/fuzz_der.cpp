// DER lengths and the DER writer, against OpenSSL. Byte 0 picks the way:
// even, the rest is a TLV from outside: DerGetLength never reads past it
// nor gives a total beyond it, and where OpenSSL's own header reader
// (ASN1_get_object) reads a definite length within the bytes, both agree
// on header and contents length. Odd, byte 1 is a tag and the rest the
// data: DerEncode's TLV is read back by DerGetLength whole, and by
// OpenSSL as the same INTEGER value, BIT STRING bytes or contents.
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <vector>

#include "libs/alg/der.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL's reading of the header: header and contents length, or false
// where it finds no definite length within the bytes (or a form our
// reader does not take: a tag number above 30, or more than four length
// bytes).
bool OpenSslHeader(const Bytes& in, long* header, long* contents) {
    if (in.size() < 2 || (in[0] & 0x1F) == 0x1F || in[1] == 0x80 || in[1] > 0x84) {
        return false;
    }
    const unsigned char* p = in.data();
    int tag = 0, cls = 0;
    const int rc = ASN1_get_object(&p, contents, &tag, &cls, static_cast<long>(in.size()));
    if ((rc & 0x80) != 0) {
        return false;
    }
    *header = static_cast<long>(p - in.data());
    return true;
}

void Read(const Bytes& in) {
    uint32_t field = 0;
    const uint32_t total = DerGetLength(in.data(), static_cast<uint32_t>(in.size()), &field);
    if (total > in.size() || (total != 0 && (field == 0 || field > 5 || 1 + field > total))) {
        __builtin_trap();
    }
    long header = 0, contents = 0;
    if (OpenSslHeader(in, &header, &contents)) {
        if (total != static_cast<uint64_t>(header + contents) || 1 + field != static_cast<uint64_t>(header)) {
            __builtin_trap();
        }
    } else if (total != 0 && in[1] != 0x80 && (in[0] & 0x1F) != 0x1F) {
        __builtin_trap();  // a length we read that OpenSSL does not
    }
}

void Write(uint8_t tag, const Bytes& data) {
    if (tag == kDerOid) {
        return;  // dotted text: the der_oid target
    }
    Bytes out(data.size() + 16);
    const uint32_t n = DerEncode(tag, data.data(), static_cast<uint32_t>(data.size()), out.data(),
                                 static_cast<uint32_t>(out.size()));
    if (n == 0 || n > out.size()) {
        __builtin_trap();
    }
    out.resize(n);
    // Read back with bytes behind it, as in a longer message.
    Bytes longer = out;
    longer.insert(longer.end(), {0x30, 0x00});
    uint32_t field = 0;
    if (DerGetLength(longer.data(), static_cast<uint32_t>(longer.size()), &field) != n) {
        __builtin_trap();
    }
    long header = 1 + field, contents = n - header;
    const bool read = (tag & 0x1F) == 0x1F || OpenSslHeader(out, &header, &contents);
    if (!read || header + contents != static_cast<long>(n) || static_cast<uint32_t>(header) != 1 + field) {
        __builtin_trap();
    }
    // The shortest length form.
    if ((contents < 0x80) != (field == 1) || (contents >= 0x80 && out[2] == 0)) {
        __builtin_trap();
    }
    const unsigned char* p = out.data();
    if (tag == kDerInteger) {
        ASN1_INTEGER* v = d2i_ASN1_INTEGER(nullptr, &p, n);
        BIGNUM* got = v != nullptr ? ASN1_INTEGER_to_BN(v, nullptr) : nullptr;
        BIGNUM* want = BN_bin2bn(data.data(), static_cast<int>(data.size()), nullptr);
        // DER: no 0x00 in front without need.
        const bool minimal = contents == 1 || out[header] != 0 || (out[header + 1] & 0x80) != 0;
        if (got == nullptr || want == nullptr || BN_cmp(got, want) != 0 || BN_is_negative(got) || !minimal) {
            __builtin_trap();
        }
        BN_free(got);
        BN_free(want);
        ASN1_INTEGER_free(v);
    } else if (tag == kDerBitString) {
        ASN1_BIT_STRING* v = d2i_ASN1_BIT_STRING(nullptr, &p, n);
        if (v == nullptr || static_cast<size_t>(ASN1_STRING_length(v)) != data.size() ||
            (!data.empty() && memcmp(ASN1_STRING_get0_data(v), data.data(), data.size()) != 0)) {
            __builtin_trap();
        }
        ASN1_BIT_STRING_free(v);
    } else if (static_cast<size_t>(contents) != data.size() ||
               (!data.empty() && memcmp(out.data() + header, data.data(), data.size()) != 0)) {
        __builtin_trap();
    }
}

}  // namespace

II_FUZZ_TARGET(der) {
    if (size < 1) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        Read(Bytes(data + 1, data + size));
    } else if (size >= 2) {
        Write(data[1], Bytes(data + 2, data + size));
    }
    return 0;
}
