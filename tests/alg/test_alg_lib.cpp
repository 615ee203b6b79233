// The library interface: padding and DER edge tables (X.690, OpenSSL as
// oracle), hex, non-zero random bytes, the output-buffer rule, the hash and
// cipher dispatch (RC4 against RFC 6229), the built-in keys, start and stop,
// and several threads through the locked wrappers.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "libs/alg/alg_lib.h"
#include "libs/alg/alg_util.h"
#include "libs/config/builtin_keys.h"
#include "libs/alg/der.h"
#include "libs/alg/hash_api.h"
#include "libs/alg/padding.h"
#include "libs/alg/sym_api.h"

#ifdef _WIN32
#include <windows.h>

#include "libs/oslayer/logger.h"
#endif

#include "tests/alg/alg_test_util.h"

namespace {

using algtest::Bytes;
using algtest::FromHex;
using algtest::Hex;
using algtest::RunThreads;

// Two-call protocol: a null output first learns the padded length, then a buffer of exactly that
// size is filled. On error rc holds the code and the result is empty.
Bytes Pad(const Bytes& in, uint32_t type, uint32_t block, HvErrorCode* rc) {
    uint32_t len = 0;
    *rc = AddPadding(in.data(), (uint32_t)in.size(), type, block, nullptr, &len);
    if (*rc != kHvOk) {
        return {};
    }
    Bytes out(len);
    *rc = AddPadding(in.data(), (uint32_t)in.size(), type, block, out.data(), &len);
    out.resize(len);
    return out;
}

Bytes Unpad(const Bytes& in, uint32_t type, uint32_t block, HvErrorCode* rc) {
    // One spare byte over the input length means a valid removal can never end in
    // kHvBufferTooSmall. On entry len is the capacity; on return it is the data length.
    Bytes out(in.size() + 1);
    uint32_t len = (uint32_t)out.size();
    *rc = RemovePadding(in.data(), (uint32_t)in.size(), type, block, out.data(), &len);
    if (*rc != kHvOk) {
        return {};
    }
    out.resize(len);
    return out;
}

// Worked rows: type 5 pads 3 bytes to block 8 with five 05 bytes, and adds a whole block of 0x10
// to 16 aligned bytes. Blocks 0 and 256 are refused, so the block must be 1 to 255. Type 0
// zero-fills on the left up to the block and refuses data longer than it. Types 1 and 9 build 00,
// type byte, FF bytes, 00, then data. Type 7 is refused.
TEST(AlgLibPadding, AddTable) {
    const struct {
        const char* in;
        uint32_t type;
        uint32_t block;
        HvErrorCode rc;
        const char* out;
    } rows[] = {
        {"00112233445566778899AABBCCDDEEFF", 5, 16, kHvOk,
         "00112233445566778899AABBCCDDEEFF10101010101010101010101010101010"},
        {"AABBCC", 5, 8, kHvOk, "AABBCC0505050505"},
        {"", 5, 8, kHvOk, "0808080808080808"},
        {"AABBCC", 5, 0, kHvInvalidParameter, ""},
        {"AABBCC", 5, 256, kHvInvalidParameter, ""},
        {"00112233445566778899AABBCCDDEEFF", 128, 8, kHvOk, "00112233445566778899AABBCCDDEEFF"},
        {"", 128, 8, kHvOk, "8000000000000000"},
        {"AABBCC", 128, 8, kHvOk, "AABBCC8000000000"},
        {"AABBCCDDEEFF0011", 128, 16, kHvOk, "AABBCCDDEEFF00118000000000000000"},
        {"AABB", 0, 6, kHvOk, "00000000AABB"},
        {"AABBCCDDEEFF00", 0, 6, kHvInvalidParameter, ""},
        {"AABB", 1, 16, kHvOk, "0001FFFFFFFFFFFFFFFFFFFFFF00AABB"},
        {"AABB", 9, 16, kHvOk, "0009FFFFFFFFFFFFFFFFFFFFFF00AABB"},
        {"AABBCCDDEE", 1, 16, kHvOk, "0001FFFFFFFFFFFFFFFF00AABBCCDDEE"},
        // Fewer than 8 padding bytes is refused on both sides.
        {"AABBCCDDEEFF", 1, 16, kHvInvalidParameter, ""},
        {"AABBCCDDEEFF", 2, 16, kHvInvalidParameter, ""},
        {"AABB", 7, 16, kHvInvalidParameter, ""},
    };
    for (const auto& r : rows) {
        HvErrorCode rc;
        // Rows that expect an error also expect empty output, because Pad returns nothing on
        // failure.
        Bytes out = Pad(FromHex(r.in), r.type, r.block, &rc);
        EXPECT_EQ(r.rc, rc) << r.in << " type " << r.type;
        EXPECT_EQ(r.out, Hex(out)) << r.in << " type " << r.type;
    }
}

TEST(AlgLibPadding, Type2IsRandomNonZeroAndRoundTrips) {
    Bytes data = FromHex("0102030405");
    HvErrorCode rc;
    // Type 2 layout checked on a 64-byte block with 5 data bytes: 00 02, then bytes 2 to 57 random
    // and non-zero, then the 00 separator at 58, then the data.
    Bytes a = Pad(data, 2, 64, &rc);
    ASSERT_EQ(kHvOk, rc);
    Bytes b = Pad(data, 2, 64, &rc);
    ASSERT_EQ(64u, a.size());
    EXPECT_EQ(0x00, a[0]);
    EXPECT_EQ(0x02, a[1]);
    for (size_t i = 2; i < 64 - 6; i++) {
        EXPECT_NE(0, a[i]) << i;
    }
    EXPECT_EQ(0x00, a[64 - 6]);
    EXPECT_NE(a, b);  // fresh random bytes each time
    EXPECT_EQ(data, Unpad(a, 2, 64, &rc));
    EXPECT_EQ(kHvOk, rc);
}

// Type 2 accepts any non-zero filler before the separator. Type 0 strips all leading zeros, so
// five zero bytes give empty data. Type 5 refuses a count above the block (0x11 with block 16) or
// zero, and refuses a length that is not a multiple of the block as a parameter error. Type 128
// leaves aligned data alone when its last byte is neither 0x80 nor part of a zero tail.
TEST(AlgLibPadding, RemoveTable) {
    const struct {
        const char* in;
        uint32_t type;
        uint32_t block;
        HvErrorCode rc;
        const char* out;
    } rows[] = {
        {"0001FFFFFFFFFFFFFFFFFFFFFF00AABB", 1, 16, kHvOk, "AABB"},
        {"0009FFFFFFFFFFFFFFFFFFFFFF00AABB", 9, 16, kHvOk, "AABB"},
        {"0002010203040506070809FF00AABBCC", 2, 16, kHvOk, "AABBCC"},
        {"0001FFFFFFFFFFFFFFFFFFFFFF00AABB", 9, 16, kHvInvalidData, ""},   // wrong type byte
        {"0101FFFFFFFFFFFFFFFFFFFFFF00AABB", 1, 16, kHvInvalidData, ""},   // first byte
        {"0001FFFFFFFFFFFFFFFFFFFFFF01AABB", 1, 16, kHvInvalidData, ""},   // separator not zero
        {"0001FFFFFFFFFFFFFF00AABBCCDDEEFF", 1, 16, kHvInvalidData, ""},   // 7 padding bytes
        {"0001FFFFFFFFFFFFFFFFFFFFFFFFFFFF", 1, 16, kHvInvalidData, ""},   // no separator
        {"0001FFFFFFFFFFFFFFFFFFFFFFFFFF00", 1, 16, kHvInvalidData, ""},   // separator last
        {"000201020304050600AABBCCDDEEFF11", 2, 16, kHvInvalidData, ""},   // 6 padding bytes
        {"00020102030405060708090A0B0C0D0E", 2, 16, kHvInvalidData, ""},   // no separator
        {"0001FFFFFFFFFFFFFFFFFFFFFF00AABB", 1, 15, kHvInvalidParameter, ""},
        {"000000AABB", 0, 5, kHvOk, "AABB"},
        {"0000000000", 0, 5, kHvOk, ""},
        {"0000000000", 0, 4, kHvInvalidParameter, ""},
        {"AABBCC0505050505", 5, 8, kHvOk, "AABBCC"},
        {"0808080808080808", 5, 8, kHvOk, ""},
        {"00112233445566778899AABBCCDDEE11", 5, 16, kHvInvalidData, ""},
        {"AABBCC0505050500", 5, 8, kHvInvalidData, ""},
        {"AABBCC0505040505", 5, 8, kHvInvalidData, ""},  // pad bytes must agree
        {"AABBCC05050505", 5, 8, kHvInvalidParameter, ""},
        {"AABBCC8000000000", 128, 8, kHvOk, "AABBCC"},
        {"8000000000000000", 128, 8, kHvOk, ""},
        {"AABBCCDDEEFF0011", 128, 8, kHvOk, "AABBCCDDEEFF0011"},
        {"AABBCC0000000000", 128, 8, kHvInvalidData, ""},
        {"AA800000000000000000", 128, 8, kHvInvalidData, ""},  // 0x80 outside the last block
        {"AABB", 3, 8, kHvInvalidParameter, ""},
    };
    // As in AddTable, rows with an error expect empty output from Unpad.
    for (const auto& r : rows) {
        HvErrorCode rc;
        Bytes out = Unpad(FromHex(r.in), r.type, r.block, &rc);
        EXPECT_EQ(r.rc, rc) << r.in << " type " << r.type;
        EXPECT_EQ(r.out, Hex(out)) << r.in << " type " << r.type;
    }
}

// Every type gives back what it padded, or refuses it when adding: data of
// 0 to 3 blocks whose last byte is 0x80, 0x00 or neither. Type 0 drops
// leading zero bytes by design (the caller knows the length), so its data
// starts with a non-zero byte.
TEST(AlgLibPadding, EveryTypeRoundTrips) {
    // The data runs from 0 to three blocks. The last byte is set to 0x80, 0x00 or 0x5C, the values
    // a trailing-marker scheme such as type 128 could confuse with its own padding.
    const uint32_t types[] = {0, 1, 2, 5, 9, 128};
    const uint8_t lasts[] = {0x80, 0x00, 0x5C};
    for (uint32_t type : types) {
        for (uint32_t block : {8u, 16u, 64u}) {
            for (uint32_t len = 0; len <= 3 * block; ++len) {
                for (uint8_t last : lasts) {
                    Bytes data(len);
                    for (uint32_t i = 0; i < len; ++i) {
                        data[i] = static_cast<uint8_t>(0xA1 + 7 * i);
                    }
                    if (len > 0) {
                        data[len - 1] = last;
                    }
                    // Type 0 loses leading zeros on removal, so the data is made to start with
                    // 0x11. A single zero byte cannot be given back at all and is skipped.
                    if (type == 0 && len > 1) {
                        data[0] = 0x11;
                    } else if (type == 0 && len == 1 && last == 0) {
                        continue;
                    }
                    HvErrorCode rc;
                    Bytes padded = Pad(data, type, block, &rc);
                    // Adding may refuse, for example when types 0, 1, 2 and 9 get more data than
                    // fits their block, but only as a parameter error. Anything that was padded
                    // must unpad to the same bytes.
                    if (rc != kHvOk) {
                        EXPECT_EQ(kHvInvalidParameter, rc) << type << "/" << block << "/" << len;
                        continue;
                    }
                    Bytes back = Unpad(padded, type, block, &rc);
                    EXPECT_EQ(kHvOk, rc) << type << "/" << block << "/" << len << "/" << int(last);
                    EXPECT_EQ(Hex(data), Hex(back)) << type << "/" << block << "/" << len << "/" << int(last);
                }
            }
        }
    }
    // The two cases that used to come back short or not at all.
    HvErrorCode rc;
    // Eight aligned bytes ending in 0x80 get a whole extra block of 80 00…00. Otherwise removal
    // would take the data's own 0x80 for the marker.
    EXPECT_EQ("AABBCCDDEEFF00808000000000000000", Hex(Pad(FromHex("AABBCCDDEEFF0080"), 128, 8, &rc)));
    // Empty data with type 1 and block 16 is refused.
    Pad(Bytes(), 1, 16, &rc);
    EXPECT_EQ(kHvInvalidParameter, rc);
}

TEST(AlgLibPadding, OutputBufferRuleAndAliasing) {
    Bytes data = FromHex("AABBCC");
    uint8_t out[8];
    uint32_t len = 4;
    // A capacity of 4 for an 8-byte result: the call refuses and reports the needed 8.
    EXPECT_EQ(kHvBufferTooSmall, AddPadding(data.data(), 3, 5, 8, out, &len));
    EXPECT_EQ(8u, len);
    uint8_t buf[8] = {0xAA, 0xBB, 0xCC};
    len = 8;
    // In place with type 0: the three bytes move to the end of the 8-byte block and five zeros
    // fill the front. Removal in the same buffer gives back length 3.
    ASSERT_EQ(kHvOk, AddPadding(buf, 3, 0, 8, buf, &len));
    EXPECT_EQ("0000000000AABBCC", Hex(Bytes(buf, buf + 8)));
    ASSERT_EQ(kHvOk, RemovePadding(buf, 8, 0, 8, buf, &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ("AABBCC", Hex(Bytes(buf, buf + 3)));
    // Null input with a non-zero length is refused.
    EXPECT_EQ(kHvInvalidParameter, AddPadding(nullptr, 3, 5, 8, nullptr, &len));
}

Bytes Der(uint32_t tag, const Bytes& data) {
    // The 16 spare bytes cover the tag and any length form up to the data sizes used here.
    // DerEncode returns the bytes written, or 0 on failure, so a failure leaves an empty result.
    Bytes out(data.size() + 16);
    uint32_t n = DerEncode(tag, data.data(), (uint32_t)data.size(), out.data(), (uint32_t)out.size());
    out.resize(n);
    return out;
}

// The text goes in as raw characters, and DerEncode with kDerOid parses it as dotted arcs.
Bytes DerText(const char* text) {
    return Der(kDerOid, Bytes(text, text + strlen(text)));
}

TEST(AlgLibDer, EncodeTable) {
    // Integers keep the minimal two's-complement form: leading zeros are dropped, but one 00 stays
    // when the next byte has its top bit set. So 000080 becomes 0080, 00007F becomes 7F, and empty
    // or all-zero input becomes 00.
    EXPECT_EQ("02020080", Hex(Der(2, FromHex("000080"))));
    EXPECT_EQ("02017F", Hex(Der(2, FromHex("00007F"))));
    EXPECT_EQ("020100", Hex(Der(2, FromHex("0000"))));
    EXPECT_EQ("020100", Hex(Der(2, Bytes())));
    // Tag 3 prepends the unused-bits byte 00, so even an empty bit string has one content byte.
    EXPECT_EQ("030200AB", Hex(Der(3, FromHex("AB"))));
    EXPECT_EQ("030100", Hex(Der(3, Bytes())));
    EXPECT_EQ("0403010203", Hex(Der(4, FromHex("010203"))));
    EXPECT_EQ("06062A864886F70D", Hex(DerText("1.2.840.113549")));
    EXPECT_EQ("06092A864886F70D010101", Hex(DerText("1.2.840.113549.1.1.1")));
    EXPECT_EQ("06082A811CCF5501822D", Hex(DerText("1.2.156.10197.1.301")));
    // The first two arcs combine as 40 × 2 + 999 = 1079. In base 128 that is 8 and 55, emitted as
    // 88 37.
    EXPECT_EQ("0603883703", Hex(DerText("2.999.3")));  // X.690 8.19.5 example
    // The largest 32-bit arc, 4294967295, needs five base-128 digits: 8F FF FF FF 7F.
    EXPECT_EQ("06062A8FFFFFFF7F", Hex(DerText("1.2.4294967295")));
    // Refused: fewer than two arcs, empty arcs, a first arc above 2, a second arc of 40 or more
    // under first arc 1, an arc beyond 32 bits, and non-digits.
    for (const char* bad : {"1", "", "1.", ".1.2", "1..2", "3.1", "1.40", "1.2.4294967296", "1.2a.3"}) {
        EXPECT_TRUE(DerText(bad).empty()) << bad;
    }
    // A null output is not a size query here; it returns 0.
    EXPECT_EQ(0u, DerEncode(2, FromHex("01").data(), 1, nullptr, 8));
    uint8_t small[3];
    // 0180 encodes as 02 02 01 80, four bytes, so a 3-byte buffer is refused.
    EXPECT_EQ(0u, DerEncode(2, FromHex("0180").data(), 2, small, 3));
}

// Long contents: short form, 81, 82 and the forms a fixed two-byte header
// could not carry (65536 bytes and more), all read back by OpenSSL.
TEST(AlgLibDer, LengthFormsAgreeWithOpenSsl) {
    // The lengths cross each header form: up to 127 one length byte, 128 to 255 use 81 nn, 256 to
    // 65535 use 82 nn nn, and 65536 and 70000 use 83 followed by three bytes. len + 8 bytes is
    // always enough.
    for (uint32_t len : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u, 70000u}) {
        Bytes data(len, 0x5A);
        Bytes out(len + 8);
        uint32_t n = DerEncode(4, data.data(), len, out.data(), (uint32_t)out.size());
        ASSERT_GT(n, 0u) << len;
        const unsigned char* p = out.data();
        // OpenSSL must parse the encoding and advance p by exactly n bytes.
        ASN1_OCTET_STRING* os = d2i_ASN1_OCTET_STRING(nullptr, &p, n);
        ASSERT_NE(nullptr, os) << len;
        EXPECT_EQ((int)len, ASN1_STRING_length(os));
        EXPECT_EQ(out.data() + n, p);
        ASN1_OCTET_STRING_free(os);
        uint32_t field = 0;
        EXPECT_EQ(n, DerGetLength(out.data(), n, &field)) << len;
        // field counts the header bytes after the tag, so total = 1 + field + len. For 70000 that
        // gives field 4 and n = 70005.
        EXPECT_EQ(n - len - 1, field);
    }
    // Integers and OIDs against OpenSSL's decoders.
    for (const char* hex : {"00", "7F", "80", "0080", "FF", "0100", "00000001", "8000000000000000"}) {
        Bytes d = Der(2, FromHex(hex));
        const unsigned char* p = d.data();
        ASN1_INTEGER* ai = d2i_ASN1_INTEGER(nullptr, &p, (long)d.size());
        ASSERT_NE(nullptr, ai) << hex;
        unsigned char* re = nullptr;
        int rl = i2d_ASN1_INTEGER(ai, &re);
        EXPECT_EQ(Hex(d), Hex(Bytes(re, re + rl))) << hex;
        OPENSSL_free(re);
        ASN1_INTEGER_free(ai);
    }
    for (const char* oid : {"1.2.840.113549.1.1.11", "1.2.156.10197.1.401", "2.5.4.3", "0.9.2342.19200300.100.1.25"}) {
        Bytes d = DerText(oid);
        // A second argument of 1 makes OBJ_txt2obj accept only numeric text, so the reference
        // encoding comes from the dotted arcs alone.
        ASN1_OBJECT* o = OBJ_txt2obj(oid, 1);
        ASSERT_NE(nullptr, o);
        unsigned char* re = nullptr;
        int rl = i2d_ASN1_OBJECT(o, &re);
        EXPECT_EQ(Hex(Bytes(re, re + rl)), Hex(d)) << oid;
        OPENSSL_free(re);
        ASN1_OBJECT_free(o);
    }
}

// Each row is a header with its total TLV length and its header-length field. A total of 0 means
// refusal: the input is too short for the header or the contents, there are more than four length
// bytes, or the total does not fit in 32 bits. The field is not checked on refusal.
TEST(AlgLibDer, GetLengthNeverReadsPastTheInput) {
    const struct {
        const char* tlv;
        uint32_t total;
        uint32_t field;
    } rows[] = {
        {"3003010203", 5, 1},
        {"30820100", 0, 0},  // needs 260 bytes, 4 given
        {"3080", 2, 1},
        {"308101AA", 4, 2},
        {"30810", 0, 0},
        {"3085FFFFFFFFFF", 0, 0},   // k = 5
        {"3084FFFFFFFF", 0, 0},     // 4 GiB of contents claimed
        {"30", 0, 0},
        {"3082", 0, 0},
    };
    for (const auto& r : rows) {
        Bytes b = FromHex(r.tlv);
        uint32_t field = 99;
        EXPECT_EQ(r.total, DerGetLength(b.data(), (uint32_t)b.size(), &field)) << r.tlv;
        if (r.total != 0) {
            EXPECT_EQ(r.field, field) << r.tlv;
        }
    }
    // 82 01 00 claims 256 content bytes, so 4 header bytes make 260. One byte less must be
    // refused.
    Bytes big(260, 0);
    big[0] = 0x30;
    big[1] = 0x82;
    big[2] = 0x01;
    big[3] = 0x00;
    uint32_t field = 0;
    EXPECT_EQ(260u, DerGetLength(big.data(), 260, &field));
    EXPECT_EQ(3u, field);
    EXPECT_EQ(0u, DerGetLength(big.data(), 259, &field));
    EXPECT_EQ(0u, DerGetLength(nullptr, 10, &field));
}

TEST(AlgLibUtil, HexReverseRandomCopyOut) {
    char text[9];
    Bytes b = FromHex("00A1FF7E");
    // HexEncode writes uppercase digits plus a terminating NUL, so 4 bytes need 9 chars.
    ASSERT_EQ(kHvOk, HexEncode(b.data(), 4, text));
    EXPECT_STREQ("00A1FF7E", text);
    ReverseBytes(b.data(), 4);
    EXPECT_EQ("7EFFA100", Hex(b));
    // Only the first 3 bytes are reversed: 7E FF A1 becomes A1 FF 7E, and 00 stays last.
    ReverseBytes(b.data(), 3);
    EXPECT_EQ("A1FF7E00", Hex(b));

    Bytes r(4096, 0);
    ASSERT_EQ(kHvOk, GenNonZeroRandom(r.data(), (uint32_t)r.size()));
    int counts[256] = {0};
    for (uint8_t v : r) {
        counts[v]++;
    }
    EXPECT_EQ(0, counts[0]);
    int seen = 0;
    for (int i = 1; i < 256; i++) {
        seen += counts[i] > 0;
    }
    EXPECT_GT(seen, 240);  // 4096 draws miss a value with probability ~1e-5 each
    Bytes r2(4096, 0);
    ASSERT_EQ(kHvOk, GenNonZeroRandom(r2.data(), (uint32_t)r2.size()));
    EXPECT_NE(r, r2);
    // A null buffer is refused when bytes are asked for, but accepted when the length is 0.
    EXPECT_EQ(kHvInvalidParameter, GenNonZeroRandom(nullptr, 1));
    EXPECT_EQ(kHvOk, GenNonZeroRandom(nullptr, 0));

    uint8_t dst[4] = {9, 9, 9, 9};
    uint32_t len = 0;
    // CopyOut follows the same rule as the padding calls: a null destination reports the size, and
    // a short one reports the size and writes nothing, so dst[0] keeps its 9.
    EXPECT_EQ(kHvOk, CopyOut(b.data(), 4, nullptr, &len));
    EXPECT_EQ(4u, len);
    len = 3;
    EXPECT_EQ(kHvBufferTooSmall, CopyOut(b.data(), 4, dst, &len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(9, dst[0]);
    EXPECT_EQ(kHvOk, CopyOut(b.data(), 4, dst, &len));
    EXPECT_EQ(Hex(b), Hex(Bytes(dst, dst + 4)));
    uint16_t words[3] = {1, 2, 3};
    uint16_t wout[3] = {0};
    uint32_t count = 2;
    // For CopyOutArray, count is in elements and the last argument is the element size in bytes.
    // 0x80000000 elements of 2 bytes would need 2^32 bytes, which a 32-bit count cannot hold, so
    // that call is refused.
    EXPECT_EQ(kHvBufferTooSmall, CopyOutArray(words, 3, wout, &count, 2));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(kHvOk, CopyOutArray(words, 3, wout, &count, 2));
    EXPECT_EQ(3, wout[2]);
    EXPECT_EQ(kHvInvalidParameter, CopyOutArray(words, 0x80000000u, wout, &count, 2));
}

TEST(AlgLibHash, DispatchMatchesOpenSsl) {
    const struct {
        uint32_t id;
        const char* name;
        uint32_t block, state, digest;
    } rows[] = {
        {kHashMd5, "MD5", 64, 16, 16},        {kHashSha1, "SHA1", 64, 20, 20},
        {kHashSha256, "SHA256", 64, 32, 32},  {kHashSha384, "SHA384", 128, 64, 48},
        {kHashSha512, "SHA512", 128, 64, 64}, {kHashSm3, "SM3", 64, 32, 32},
    };
    Bytes msg(1000);
    for (size_t i = 0; i < msg.size(); i++) {
        msg[i] = (uint8_t)(i * 7 + 3);
    }
    for (const auto& r : rows) {
        uint8_t expect[64];
        unsigned int el = 0;
        // The reference digest comes from OpenSSL's one-shot EVP_Digest over the same 1000 bytes.
        ASSERT_EQ(1, EVP_Digest(msg.data(), msg.size(), expect, &el, EVP_get_digestbyname(r.name), nullptr));
        HashCtx* h = nullptr;
        ASSERT_EQ(0, HashCreate(&h, nullptr, r.id));
        uint32_t block, state, digest;
        ASSERT_EQ(0, HashGetSizes(h, &block, &state, &digest));
        EXPECT_EQ(r.block, block);
        EXPECT_EQ(r.state, state);
        EXPECT_EQ(r.digest, digest);
        // Two blocks, export (the context goes on), then the rest.
        ASSERT_EQ(0, HashUpdate(h, msg.data(), 2 * block));
        uint8_t st[64];
        uint32_t count = 0;
        ASSERT_EQ(0, HashExportState(h, st, &count));
        EXPECT_EQ(2 * block, count);
        ASSERT_EQ(0, HashUpdate(h, msg.data() + 2 * block, (uint32_t)msg.size() - 2 * block));
        uint8_t got[64];
        ASSERT_EQ(0, HashFinal(h, got));
        EXPECT_EQ(Hex(Bytes(expect, expect + el)), Hex(Bytes(got, got + digest))) << r.name;
        // A finished context starts afresh.
        ASSERT_EQ(0, HashUpdate(h, msg.data(), (uint32_t)msg.size()));
        ASSERT_EQ(0, HashFinal(h, got));
        EXPECT_EQ(Hex(Bytes(expect, expect + el)), Hex(Bytes(got, got + digest))) << r.name;
        EXPECT_EQ(0, HashFree(h));
        // A state imported into a new context continues the same hash (the
        // count restarts at 0, so only the chaining value is compared).
        HashCtx* h2 = nullptr;
        // Passing an exported state to HashCreate seeds the new context with that chaining value.
        ASSERT_EQ(0, HashCreate(&h2, st, r.id));
        uint8_t st2[64];
        ASSERT_EQ(0, HashExportState(h2, st2, &count));
        EXPECT_EQ(Hex(Bytes(st, st + state)), Hex(Bytes(st2, st2 + state)));
        EXPECT_EQ(0u, count);
        HashFree(h2);
        uint8_t one[64];
        // HashOneShot returns the digest length on success.
        EXPECT_EQ(digest, HashOneShot(r.id, msg.data(), (uint32_t)msg.size(), one));
        EXPECT_EQ(Hex(Bytes(expect, expect + el)), Hex(Bytes(one, one + digest)));
    }
}

TEST(AlgLibHash, SizesOnlyIdsAndErrors) {
    HashCtx* h = nullptr;
    // The MD5+SHA-1 id only carries sizes: 36 = 16 + 20. Update and final return -2, and seeding
    // it with a state is refused with -2.
    ASSERT_EQ(0, HashCreate(&h, nullptr, kHashMd5Sha1));
    uint8_t buf[64];
    uint32_t block, state, digest;
    EXPECT_EQ(-2, HashUpdate(h, buf, 1));
    EXPECT_EQ(-2, HashFinal(h, buf));
    ASSERT_EQ(0, HashGetSizes(h, &block, &state, &digest));
    EXPECT_EQ(36u, digest);
    HashFree(h);
    EXPECT_EQ(-2, HashCreate(&h, buf, kHashMd5Sha1));
    // The raw id has no state. Its export reports count 0, it refuses updates, and its one-shot
    // returns 0 bytes.
    ASSERT_EQ(0, HashCreate(&h, buf, kHashRaw));
    ASSERT_EQ(0, HashGetSizes(h, &block, &state, &digest));
    EXPECT_EQ(0u, state);
    uint32_t count = 9;
    EXPECT_EQ(0, HashExportState(h, buf, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(-2, HashUpdate(h, buf, 1));
    HashFree(h);
    // The non-null marker proves a failed HashCreate leaves the caller's pointer untouched.
    HashCtx* none = reinterpret_cast<HashCtx*>(1);
    EXPECT_EQ(-2, HashCreate(&none, nullptr, 0x80000008u));
    EXPECT_EQ(reinterpret_cast<HashCtx*>(1), none);
    // Null contexts or null result pointers give -1, as opposed to -2 for an unsupported
    // operation.
    EXPECT_EQ(-1, HashCreate(nullptr, nullptr, kHashSha1));
    EXPECT_EQ(-1, HashUpdate(nullptr, buf, 1));
    EXPECT_EQ(-1, HashFree(nullptr));
    EXPECT_EQ(0u, HashOneShot(kHashRaw, buf, 1, buf));
}

TEST(AlgLibSym, Rc4AgainstRfc6229WithTheGivenKeyLength) {
    // 40-bit key: only five key bytes may be read.
    Bytes key = FromHex("0102030405");
    Bytes zero(32, 0);
    Bytes out(32);
    uint32_t len = 32;
    // RC4 over zero bytes gives the bare keystream, which must equal the RFC 6229 vector at offset
    // 0. With a 5-byte key length only those five key bytes are used.
    ASSERT_EQ(0u, SymDispatch(kCipherRc4, key.data(), 5, nullptr, 0, 0, zero.data(), 32, out.data(), &len));
    EXPECT_EQ("B2396305F03DC027CCC3524A0A1118A86982944F18FC82D589C403A47A0D0919", Hex(out));
    Bytes key16 = FromHex("0102030405060708090a0b0c0d0e0f10");
    ASSERT_EQ(0u, SymEncryptEcb(kCipherRc4, key16.data(), 16, zero.data(), 16, out.data(), &len));
    EXPECT_EQ("9AC7CC9A609D1EF7B2932899CDE41B97", Hex(Bytes(out.begin(), out.begin() + 16)));
    // Each call starts the keystream anew; a null output is a size query.
    ASSERT_EQ(0u, SymEncryptEcb(kCipherRc4, key16.data(), 16, zero.data(), 16, out.data(), &len));
    EXPECT_EQ("9AC7CC9A609D1EF7B2932899CDE41B97", Hex(Bytes(out.begin(), out.begin() + 16)));
    len = 0;
    EXPECT_EQ(0u, SymDispatch(kCipherRc4, key.data(), 5, nullptr, 0, 0, zero.data(), 32, nullptr, &len));
    EXPECT_EQ(32u, len);
    len = 31;
    EXPECT_EQ(kHvBufferTooSmall, SymDispatch(kCipherRc4, key.data(), 5, nullptr, 0, 0, zero.data(), 32, out.data(), &len));
    // RC4 takes no IV: a non-null one is refused, and so is a key length of 0.
    EXPECT_EQ(kSymRefused, SymDispatch(kCipherRc4, key.data(), 5, zero.data(), 0, 0, zero.data(), 32, out.data(), &len));
    EXPECT_EQ(kSymRefused, SymDispatch(kCipherRc4, key.data(), 0, nullptr, 0, 0, zero.data(), 32, out.data(), &len));
}

TEST(AlgLibSym, BlockCiphersMatchOpenSslAndPassRefusalsOn) {
    const struct {
        uint32_t id;
        const char* ecb;
        const char* cbc;
        uint32_t block;
    } rows[] = {
        {kCipherDes, "DES-ECB", "DES-CBC", 8},
        {kCipherDes3Two, "DES-EDE-ECB", "DES-EDE-CBC", 8},
        {kCipherDes3Three, "DES-EDE3-ECB", "DES-EDE3-CBC", 8},
        {kCipherAes128, "AES-128-ECB", "AES-128-CBC", 16},
        {kCipherAes192, "AES-192-ECB", "AES-192-CBC", 16},
        {kCipherAes256, "AES-256-ECB", "AES-256-CBC", 16},
        {kCipherSm4, "SM4-ECB", "SM4-CBC", 16},
    };
    Bytes key(32), iv(16), pt(64);
    for (size_t i = 0; i < 64; i++) {
        if (i < 32) {
            key[i] = (uint8_t)(0x11 * i + 5);
        }
        if (i < 16) {
            iv[i] = (uint8_t)(0xA0 + i);
        }
        pt[i] = (uint8_t)(i * 13);
    }
    for (const auto& r : rows) {
        for (int cbc = 0; cbc < 2; cbc++) {
            // The OpenSSL reference gets the same key and IV buffers and takes as many bytes as
            // each cipher needs. SymKeyBytes gives the matching length to the library.
            EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cbc ? r.cbc : r.ecb, nullptr);
            if (c == nullptr) {
                continue;  // DES may sit in the legacy provider only
            }
            Bytes expect(80);
            int l1 = 0, l2 = 0;
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.data());
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, expect.data(), &l1, pt.data(), 64);
            EVP_EncryptFinal_ex(ctx, expect.data() + l1, &l2);
            expect.resize(l1 + l2);
            EVP_CIPHER_CTX_free(ctx);
            EVP_CIPHER_free(c);
            Bytes out(64);
            uint32_t len = 0;
            uint32_t keyLen = SymKeyBytes(r.id);
            ASSERT_EQ(0u, cbc ? SymEncryptCbc(r.id, key.data(), keyLen, iv.data(), pt.data(), 64, out.data(), &len)
                              : SymEncryptEcb(r.id, key.data(), keyLen, pt.data(), 64, out.data(), &len));
            EXPECT_EQ(64u, len);
            EXPECT_EQ(Hex(expect), Hex(out)) << r.ecb << " cbc " << cbc;
            Bytes back(64);
            ASSERT_EQ(0u, cbc ? SymDecryptCbc(r.id, key.data(), keyLen, iv.data(), out.data(), 64, back.data(), &len)
                              : SymDecryptEcb(r.id, key.data(), keyLen, out.data(), 64, back.data(), &len));
            EXPECT_EQ(pt, back);
        }
        // An unaligned length is refused and reported, the output untouched.
        Bytes out(64, 0xEE);
        uint32_t len = 1234;
        EXPECT_EQ(kHvInvalidParameter, SymEncryptEcb(r.id, key.data(), 32, pt.data(), r.block + 1, out.data(), &len));
        EXPECT_EQ(1234u, len);
        EXPECT_EQ(0xEE, out[0]);
        // A key one byte shorter than the cipher's size is refused, not padded.
        EXPECT_EQ(kSymRefused, SymEncryptEcb(r.id, key.data(), SymKeyBytes(r.id) - 1, pt.data(), 16, out.data(), &len));
    }
    uint32_t len = 0;
    Bytes out(16);
    // The ids 256 and 512 are refused, as are the non-zero values in the two extra SymDispatch
    // arguments.
    EXPECT_EQ(kSymRefused, SymEncryptEcb(256, key.data(), 32, pt.data(), 16, out.data(), &len));
    EXPECT_EQ(kSymRefused, SymEncryptEcb(512, key.data(), 32, pt.data(), 16, out.data(), &len));
    EXPECT_EQ(kSymRefused, SymDispatch(kCipherSm4, key.data(), 16, nullptr, 0, 2, pt.data(), 16, out.data(), &len));
    EXPECT_EQ(kSymRefused, SymDispatch(kCipherSm4, key.data(), 16, nullptr, 2, 0, pt.data(), 16, out.data(), &len));
    // A zero-length input is a parameter error, not an empty result.
    EXPECT_EQ(kHvInvalidParameter, SymEncryptEcb(kCipherSm4, key.data(), 16, pt.data(), 0, out.data(), &len));
}

TEST(AlgLibKeys, BuiltInValuesAndOverrides) {
    const struct {
        uint32_t id;
        const char* value;
    } rows[] = {
        {kBuiltinPinTransferKey, "5E21B7C4A90F3D68C1724E9B0A5F83D2"},
        {kBuiltinCardDefaultAuthKey, "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"},
        {kBuiltinTransportKeySource, "4E9127C3580B6DF23A"},
    };
    // A 64-byte buffer holds every built-in key, and len comes back as the key's own length.
    for (const auto& r : rows) {
        uint8_t buf[64];
        uint32_t len = sizeof(buf);
        ASSERT_EQ(kHvOk, BuiltinKeyGet(r.id, buf, &len));
        EXPECT_EQ(r.value, Hex(Bytes(buf, buf + len)));
    }
    uint32_t len = 0;
    // A null buffer queries the size: 64 bytes here, so 63 is too small.
    EXPECT_EQ(kHvOk, BuiltinKeyGet(kBuiltinMakerPublicKey, nullptr, &len));
    EXPECT_EQ(64u, len);
    len = 63;
    uint8_t buf[64];
    EXPECT_EQ(kHvBufferTooSmall, BuiltinKeyGet(kBuiltinMakerPublicKey, buf, &len));
    EXPECT_EQ(kHvInvalidParameter, BuiltinKeyGet(99, buf, &len));

    Bytes mine(16, 0x42);
    // An override must have the key's own length, 16 here, so 15 is refused. Passing null with
    // length 0 removes the override and restores the built-in value.
    EXPECT_EQ(kHvInvalidParameter, BuiltinKeyOverride(kBuiltinPinTransferKey, mine.data(), 15));
    ASSERT_EQ(kHvOk, BuiltinKeyOverride(kBuiltinPinTransferKey, mine.data(), 16));
    len = 64;
    ASSERT_EQ(kHvOk, BuiltinKeyGet(kBuiltinPinTransferKey, buf, &len));
    EXPECT_EQ(Hex(mine), Hex(Bytes(buf, buf + len)));
    ASSERT_EQ(kHvOk, BuiltinKeyOverride(kBuiltinPinTransferKey, nullptr, 0));
    len = 64;
    ASSERT_EQ(kHvOk, BuiltinKeyGet(kBuiltinPinTransferKey, buf, &len));
    EXPECT_EQ("5E21B7C4A90F3D68C1724E9B0A5F83D2", Hex(Bytes(buf, buf + len)));
}

#ifdef _WIN32
// Configuration under the provider's key replaces a built-in value.
TEST(AlgLibKeys, RegistryValueReplacesTheBuiltIn) {
    HKEY key = nullptr;
    // Writing under HKEY_LOCAL_MACHINE needs rights a test run may lack, so the test skips rather
    // than fails.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\HalvoQEV", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        GTEST_SKIP() << "no write access to HKLM";
    }
    const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "PinCacheIv", 0, REG_BINARY, iv, 8));
    uint8_t buf[8];
    uint32_t len = 8;
    HvErrorCode rc = BuiltinKeyGet(kBuiltinPinCacheIv, buf, &len);
    // The value is deleted before any assertion, so a failing assertion cannot leave it in the
    // registry.
    RegDeleteValueA(key, "PinCacheIv");
    // A value of the wrong length is ignored.
    RegSetValueExA(key, "PinCacheIv", 0, REG_BINARY, iv, 7);
    uint8_t buf2[8];
    uint32_t len2 = 8;
    BuiltinKeyGet(kBuiltinPinCacheIv, buf2, &len2);
    RegDeleteValueA(key, "PinCacheIv");
    RegCloseKey(key);
    ASSERT_EQ(kHvOk, rc);
    EXPECT_EQ("0102030405060708", Hex(Bytes(buf, buf + 8)));
    EXPECT_NE("0102030405060708", Hex(Bytes(buf2, buf2 + 8)));
}
#endif

TEST(AlgLibLife, InitAndFinalTwiceAndWrappersNeedInit) {
    // Calling Final first puts the library in the stopped state whatever earlier tests left. The
    // wrappers and AlgLibLock then report -1.
    ASSERT_EQ(kHvOk, AlgLibFinal());
    uint8_t d[32], x[32], y[32];
    EXPECT_EQ(-1, Sm2GenerateKey(d, x, y));
    EXPECT_EQ(-1, AlgLibLock());
    ASSERT_EQ(kHvOk, AlgLibInit());
    // A second Init succeeds and changes nothing. The logger test shows a single Final after two
    // Inits already stops everything, so the calls are not counted.
    ASSERT_EQ(kHvOk, AlgLibInit());
    EXPECT_EQ(1, AlgLibIsInitialised());
    EXPECT_EQ(0, Sm2GenerateKey(d, x, y));
    ASSERT_EQ(kHvOk, AlgLibFinal());
    ASSERT_EQ(kHvOk, AlgLibFinal());
    EXPECT_EQ(0, AlgLibIsInitialised());
    EXPECT_EQ(-1, Sm2GenerateKey(d, x, y));
    ASSERT_EQ(kHvOk, AlgLibInit());
    EXPECT_EQ(0, Sm2GenerateKey(d, x, y));
    // Sm2ComputeZ returns 0 for a freshly generated point. The d buffer is reused here as the
    // 32-byte output.
    EXPECT_EQ(0, Sm2ComputeZ(kSm2DefaultId, x, y, d));
    ASSERT_EQ(kHvOk, AlgLibFinal());
}

#ifdef _WIN32
// The logger of the OS layer lives exactly between start and stop.
TEST(AlgLibLife, StartsAndStopsTheLogger) {
    ASSERT_EQ(kHvOk, AlgLibFinal());
    EXPECT_EQ(nullptr, LoggerInstance());
    ASSERT_EQ(kHvOk, AlgLibInit());
    EXPECT_NE(nullptr, LoggerInstance());
    ASSERT_EQ(kHvOk, AlgLibInit());
    EXPECT_NE(nullptr, LoggerInstance());
    ASSERT_EQ(kHvOk, AlgLibFinal());
    EXPECT_EQ(nullptr, LoggerInstance());
    ASSERT_EQ(kHvOk, AlgLibFinal());
}
#endif

// Several threads through the RSA and SM2 wrappers at once: every result
// must be right (a shared instance used without the lock would mix them up).
TEST(AlgLibLife, ThreadsThroughTheLockedWrappers) {
    ASSERT_EQ(kHvOk, AlgLibInit());
    const int kThreads = 8, kRounds = 6;
    const uint32_t kBits = 512;
    uint8_t n[64], e[4], dd[64], p[32], q[32], dp[32], dq[32], qi[32];
    // A 512-bit key gives a 64-byte modulus and 32-byte primes and CRT values, matching the buffer
    // sizes.
    ASSERT_EQ(0, RsaGenerateKeyPair(kBits, n, e, dd, p, q, dp, dq, qi));
    std::vector<int> failures(kThreads, 0);
    RunThreads(kThreads, [&](int t) {
        for (int i = 0; i < kRounds; i++) {
            // m[0] stays zero while a 512-bit modulus has its top bit set, so m is always below n.
            // Bytes 5 and 63 make each thread's and round's message different.
            uint8_t m[64] = {0}, c[64], back[64];
            m[5] = (uint8_t)(t * 31 + i);
            m[63] = (uint8_t)i;
            if (RsaPublicOp(64, n, e, 4, m, c) != 0 || RsaPrivateOp(64, p, q, dp, dq, qi, c, back) != 0 ||
                memcmp(m, back, 64) != 0) {
                failures[t]++;
            }
            uint8_t d[32], x[32], y[32], z[32];
            if (Sm2GenerateKey(d, x, y) != 0 || Sm2ComputeZ(kSm2DefaultId, x, y, z) != 0) {
                failures[t]++;
            }
            // A corrupted public key must be refused even under contention.
            x[0] ^= 1;
            if (Sm2ComputeZ(kSm2DefaultId, x, y, z) != -2) {
                failures[t]++;
            }
        }
    });
    // Each thread counted only its own failures, so every count must be 0 once all threads have
    // joined.
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(0, failures[t]) << "thread " << t;
    }
    ASSERT_EQ(kHvOk, AlgLibFinal());
}

}  // namespace
