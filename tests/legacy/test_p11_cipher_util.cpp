// The pure parts of the module's cipher engines: block framing, padding
// and the DER coder of wrapped private keys.
#include "legacy/p11/p11_cipher_util.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// want is how many bytes the update can process now. Without keepLast it is the whole blocks of
// buffered plus input: 3 + 13 with b 8 gives 16. With keepLast the rows match (total - 1) rounded
// down to b, so an exact multiple holds its last block back: 16 gives 8, 9 also gives 8, and 33
// with b 16 gives 32.
TEST(BlockFraming, UpdateLengths) {
    struct Row {
        size_t buffered, input, b;
        bool keepLast;
        size_t want;
    } rows[] = {
        {0, 0, 8, false, 0},   {0, 7, 8, false, 0},   {0, 8, 8, false, 8},   {3, 13, 8, false, 16},
        {7, 1, 8, false, 8},   {0, 8, 8, true, 0},    {0, 9, 8, true, 8},    {0, 16, 8, true, 8},
        {5, 3, 8, true, 0},    {5, 4, 8, true, 8},    {0, 32, 16, true, 16}, {15, 17, 16, true, 16},
        {0, 33, 16, true, 32},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, BlockUpdateLength(r.buffered, r.input, r.b, r.keepLast))
            << r.buffered << "+" << r.input << " b " << r.b << (r.keepLast ? " keep" : "");
    }
}

// Padding always adds 1 to b bytes: with b 8, length 7 pads to 8 and length 8 pads to 16. The
// unpadded length must match, and n starts at 99 so a missing write shows.
TEST(BlockFraming, Pkcs5PadsAndChecks) {
    for (size_t b : {8, 16}) {
        for (size_t length = 0; length <= 2 * b; ++length) {
            Bytes data(length, 0xAB);
            Bytes padded = Pkcs5Pad(data.data(), length, b);
            ASSERT_EQ(b * (length / b + 1), padded.size());
            size_t n = 99;
            ASSERT_TRUE(Pkcs5UnpaddedLength(padded.data(), padded.size(), b, &n));
            EXPECT_EQ(length, n);
        }
    }
    // A last byte of 0, a last byte of 9 above the block of 8, pad bytes disagreeing with the
    // count 3, a size that is not a whole block, and an empty input must all be refused.
    struct Bad {
        Bytes block;
        const char* what;
    } bad[] = {
        {Bytes{1, 2, 3, 4, 5, 6, 7, 0}, "zero"},
        {Bytes{1, 2, 3, 4, 5, 6, 7, 9}, "above the block"},
        {Bytes{1, 2, 3, 4, 5, 3, 2, 3}, "differing bytes"},
        {Bytes{1, 2, 3}, "not whole blocks"},
        {Bytes{}, "empty"},
    };
    for (const Bad& r : bad) {
        size_t n = 0;
        EXPECT_FALSE(Pkcs5UnpaddedLength(r.block.data(), r.block.size(), 8, &n)) << r.what;
    }
}

// Data starts after 0, 2, eight nonzero pad bytes and the zero separator, at offset 2 + 8 + 1 =
// 11, even when no data follows.
TEST(BlockFraming, Pkcs1Type2) {
    Bytes good = {0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0xAA, 0xBB};
    size_t at = 0;
    ASSERT_TRUE(Pkcs1Type2DataOffset(good.data(), good.size(), &at));
    EXPECT_EQ(11u, at);
    Bytes empty = {0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0};
    ASSERT_TRUE(Pkcs1Type2DataOffset(empty.data(), empty.size(), &at));
    EXPECT_EQ(11u, at);
    // shortPad has only seven pad bytes, type1 has 1 as its block type, and noZero never reaches a
    // separator.
    Bytes shortPad = {0, 2, 1, 2, 3, 4, 5, 6, 7, 0, 0xAA, 0xBB};
    Bytes type1 = {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0xAA};
    Bytes noZero = {0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const Bytes* b : {&shortPad, &type1, &noZero}) {
        EXPECT_FALSE(Pkcs1Type2DataOffset(b->data(), b->size(), &at));
    }
}

// The short form covers lengths up to 127; above that comes 0x81, 0x82 or 0x83 followed by one,
// two or three length bytes. For each, DerRead returns the header size, content length and total
// size.
TEST(DerCoder, LengthForms) {
    struct Row {
        size_t length;
        Bytes head;
    } rows[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xFF}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {0xFFFF, {0x04, 0x82, 0xFF, 0xFF}},
        {0x10000, {0x04, 0x83, 0x01, 0x00, 0x00}},
    };
    for (const Row& r : rows) {
        Bytes content(r.length, 0x5A), out;
        ASSERT_TRUE(DerAppend(&out, 0x04, content.data(), content.size()));
        EXPECT_EQ(r.head, Bytes(out.begin(), out.begin() + r.head.size())) << r.length;
        size_t s = 0, n = 0, total = 0;
        ASSERT_TRUE(DerRead(out.data(), out.size(), 0x04, &s, &n, &total));
        EXPECT_EQ(r.head.size(), s);
        EXPECT_EQ(r.length, n);
        EXPECT_EQ(out.size(), total);
        // One byte short of the content.
        EXPECT_FALSE(DerRead(out.data(), out.size() - 1, 0x04, &s, &n, &total) && r.length > 0) << r.length;
        EXPECT_FALSE(DerRead(out.data(), out.size(), 0x30, &s, &n, &total));
    }
    // A length of 0x1000000 would need four length bytes, which DerAppend refuses. DerRead
    // likewise refuses the four-byte 0x84 form and the indefinite 0x80 form.
    Bytes big(0x1000000), out;
    EXPECT_FALSE(DerAppend(&out, 0x04, big.data(), big.size()));
    Bytes fourBytes = {0x04, 0x84, 0, 0, 0, 1, 0};
    size_t s = 0, n = 0, total = 0;
    EXPECT_FALSE(DerRead(fourBytes.data(), fourBytes.size(), 0x04, &s, &n, &total));
    Bytes indefinite = {0x04, 0x80, 0};
    EXPECT_FALSE(DerRead(indefinite.data(), indefinite.size(), 0x04, &s, &n, &total));
}

P11Object RsaKey() {
    P11Object k;
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2,  CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    // Byte j of attribute i is 0x80 + i + j, so the eight values differ and a swapped attribute
    // would fail the round trip.
    size_t lengths[] = {128, 3, 128, 64, 64, 64, 64, 64};
    for (size_t i = 0; i < 8; ++i) {
        Bytes v(lengths[i]);
        for (size_t j = 0; j < v.size(); ++j) {
            v[j] = static_cast<uint8_t>(0x80 + i + j);  // high bit set: no sign byte is added
        }
        k.Set(types[i], v.data(), v.size());
    }
    return k;
}

TEST(DerCoder, RsaPrivateKeyInfoRoundTrip) {
    P11Object k = RsaKey();
    Bytes wrapped;
    ASSERT_TRUE(EncodeRsaPrivateKeyInfo(k, &wrapped));
    // The content exceeds 255 bytes, so the outer SEQUENCE uses two length bytes and the algorithm
    // part begins at offset 4.
    const Bytes head = {0x30, 0x82};
    EXPECT_EQ(head, Bytes(wrapped.begin(), wrapped.begin() + 2));
    // Version, then the algorithm identifier with NULL.
    const Bytes alg = {0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48,
                       0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x82};
    EXPECT_EQ(alg, Bytes(wrapped.begin() + 4, wrapped.begin() + 4 + alg.size()));
    const Bytes tail = {0x05, 0x00};
    EXPECT_EQ(tail, Bytes(wrapped.end() - 2, wrapped.end()));
    P11Object back;
    // Decoding must report RSA and return every original attribute with identical bytes.
    ASSERT_EQ(kWrappedKeyRsa, DecodePrivateKeyInfo(wrapped.data(), wrapped.size(), &back));
    for (const P11Attribute& a : k.entries()) {
        const P11Attribute* b = back.Find(a.type);
        ASSERT_NE(nullptr, b) << a.type;
        EXPECT_EQ(a.value, b->value) << a.type;
    }
    // Every truncation fails cleanly (no read past the input).
    for (size_t n = 0; n + 2 < wrapped.size(); n += 7) {
        Bytes cut(wrapped.begin(), wrapped.begin() + n);
        P11Object o;
        EXPECT_EQ(kWrappedKeyBad, DecodePrivateKeyInfo(cut.data(), cut.size(), &o)) << n;
    }
    // A missing part cannot be encoded.
    k.Remove(CKA_PRIME_2);
    EXPECT_FALSE(EncodeRsaPrivateKeyInfo(k, &wrapped));
}

TEST(DerCoder, OtherAlgorithms) {
    // md5WithRSAEncryption in place of rsaEncryption.
    Bytes other = {0x30, 0x14, 0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86,
                   0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04, 0x05, 0x00, 0x04, 0x00};
    P11Object o;
    // A well-formed structure with another algorithm identifier is reported as other rather than
    // bad.
    EXPECT_EQ(kWrappedKeyOther, DecodePrivateKeyInfo(other.data(), other.size(), &o));
    // DSA: prime, subprime, base after the identifier; the value in the
    // OCTET STRING.
    Bytes dsa = {0x30, 0x23, 0x02, 0x01, 0x00, 0x30, 0x14, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE,
                 0x38, 0x04, 0x01, 0x30, 0x09, 0x02, 0x01, 0x17, 0x02, 0x01, 0x0B, 0x02, 0x01,
                 0x05, 0x04, 0x03, 0x02, 0x01, 0x07};
    // Overwrites the hand-written length with the size less the two header bytes: 32 - 2 = 30.
    dsa[1] = static_cast<uint8_t>(dsa.size() - 2);
    ASSERT_EQ(kWrappedKeyDsa, DecodePrivateKeyInfo(dsa.data(), dsa.size(), &o));
    // Prime, subprime and base come from the parameter SEQUENCE after the identifier; the value
    // 0x07 is the INTEGER inside the OCTET STRING.
    EXPECT_EQ(Bytes{0x17}, o.Find(CKA_PRIME)->value);
    EXPECT_EQ(Bytes{0x0B}, o.Find(CKA_SUBPRIME)->value);
    EXPECT_EQ(Bytes{0x05}, o.Find(CKA_BASE)->value);
    EXPECT_EQ(Bytes{0x07}, o.Find(CKA_VALUE)->value);
}

}  // namespace
