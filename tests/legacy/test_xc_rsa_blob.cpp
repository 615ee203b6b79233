// The XC API's RSA blobs, certificate parts, container handles and size
// rules, against OpenSSL's own encodings.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>

#include <string>
#include <vector>

#include "legacy/xc/xc_rsa_blob.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A DER element of a tag and a content.
Bytes Der(uint8_t tag, const Bytes& content) {
    // Writes the tag, then the length in DER form: short form below 128, 0x81 and one byte below
    // 256, otherwise 0x82 and two big-endian bytes. For example, 132 content bytes give the header
    // 81 84 after the tag.
    Bytes out{tag};
    size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Joins the byte strings in order.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// Wraps the content as an INTEGER unchanged. A caller must add a leading 0 when the top bit is
// set, or the value reads as negative.
Bytes Int(const Bytes& content) {
    return Der(0x02, content);
}

// Keeps one generated key per size for the whole run, slot 1 for 2048 bits and slot 0 otherwise;
// the keys are never freed.
EVP_PKEY* Key(int bits) {
    static EVP_PKEY* keys[2] = {nullptr, nullptr};
    EVP_PKEY*& k = keys[bits == 2048 ? 1 : 0];
    if (k == nullptr) {
        k = EVP_RSA_gen(static_cast<unsigned>(bits));
    }
    return k;
}
// For an RSA key this gives the PKCS#1 RSAPublicKey, a SEQUENCE of modulus and exponent. The first
// call gives the length; the second writes the bytes and advances p.
Bytes PublicDer(EVP_PKEY* k) {
    int n = i2d_PublicKey(k, nullptr);
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PublicKey(k, &p);
    return out;
}
// The PKCS#1 RSAPrivateKey: a version followed by eight integers.
Bytes PrivateDer(EVP_PKEY* k) {
    int n = i2d_PrivateKey(k, nullptr);
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PrivateKey(k, &p);
    return out;
}
// Big-endian with no sign zero and no leading zeros; for example, an exponent of 65537 gives 01 00
// 01.
Bytes Param(EVP_PKEY* k, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &bn));
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}
// Copies the decoded integer's length bytes.
Bytes Of(const XcRsaInteger& v) {
    return Bytes(v.bytes, v.bytes + v.length);
}

TEST(XcRsaBlob, DecodesOpenSslKeysOfBothSizes) {
    for (int bits : {1024, 2048}) {
        EVP_PKEY* k = Key(bits);
        Bytes pub = PublicDer(k), pri = PrivateDer(k);
        XcRsaPublicKey p;
        ASSERT_EQ(1, XcDecodeRsaPublicBlob(pub.data(), static_cast<uint32_t>(pub.size()), &p)) << bits;
        // The decoder drops DER's leading sign zero, so it matches OpenSSL's minimal form.
        EXPECT_EQ(Param(k, "n"), Of(p.modulus));
        EXPECT_EQ(Param(k, "e"), Of(p.exponent));
        EXPECT_EQ(0u, XcRsaImportRule(p.modulus, p.exponent));
        XcRsaPrivateKey s;
        ASSERT_EQ(1, XcDecodeRsaPrivateBlob(pri.data(), static_cast<uint32_t>(pri.size()), &s)) << bits;
        EXPECT_EQ(Param(k, "n"), Of(s.modulus));
        EXPECT_EQ(Param(k, "e"), Of(s.publicExponent));
        EXPECT_EQ(Param(k, "d"), Of(s.privateExponent));
        EXPECT_EQ(Param(k, "rsa-factor1"), Of(s.prime1));
        EXPECT_EQ(Param(k, "rsa-factor2"), Of(s.prime2));
        EXPECT_EQ(Param(k, "rsa-exponent1"), Of(s.exponent1));
        EXPECT_EQ(Param(k, "rsa-exponent2"), Of(s.exponent2));
        EXPECT_EQ(Param(k, "rsa-coefficient1"), Of(s.coefficient));
        // The CRT values fit half the modulus, right-aligned.
        uint8_t field[128];
        // Half the modulus length in bytes: 64 for 1024 bits, 128 for 2048, which fills field
        // exactly.
        uint32_t half = static_cast<uint32_t>(bits / 16);
        ASSERT_EQ(1, XcRightAlign(s.prime1, field, half));
        // Only the tail is checked: the value's bytes must end at field[half - 1].
        EXPECT_EQ(Bytes(field + half - s.prime1.length, field + half), Of(s.prime1));
        // Wiping resets the lengths and clears the bytes.
        XcWipeRsaPrivateKey(&s);
        EXPECT_EQ(0u, s.modulus.length);
        EXPECT_EQ(0, s.prime1.bytes[0]);
    }
}

TEST(XcRsaBlob, RefusesMalformedBlobs) {
    // 0xC5 has its top bit set, so the modulus gets a leading 0 below to stay positive.
    Bytes n(128, 0xC5), e{1, 0, 1};
    Bytes nInt = Int(Cat({{0}, n})), eInt = Int(e);
    Bytes good = Der(0x30, Cat({nInt, eInt}));
    // One byte above the part limit.
    Bytes huge(kXcRsaPartMax + 1, 0x7F);
    struct Case {
        const char* what;
        Bytes der;
        // "sequence length past the data" declares 255 bytes while only 137 follow (132 for the
        // modulus INTEGER, 5 for the exponent). "above the blob bound" holds an integer of
        // kXcRsaBlobMax bytes, so the whole blob exceeds that bound. In "a negative exponent",
        // 0x81 has its top bit set.
        int ok;
    } cases[] = {
        {"valid", good, 1},
        {"truncated", Bytes(good.begin(), good.end() - 1), 0},
        {"a byte after the sequence", Cat({good, {0}}), 0},
        {"sequence length past the data", Cat({{0x30, 0x81, 0xFF}, nInt, eInt}), 0},
        {"one integer", Der(0x30, nInt), 0},
        {"three integers", Der(0x30, Cat({nInt, eInt, eInt})), 0},
        {"an octet string", Der(0x30, Cat({nInt, Der(0x04, e)})), 0},
        {"a negative exponent", Der(0x30, Cat({nInt, Int({0x81})})), 0},
        {"not a sequence", Der(0x31, Cat({nInt, eInt})), 0},
        {"an integer past the field", Der(0x30, Cat({Int(huge), eInt})), 0},
        {"empty", Bytes(), 0},
        {"above the blob bound", Der(0x30, Cat({Int(Bytes(kXcRsaBlobMax, 0x11)), eInt})), 0},
    };
    for (const Case& c : cases) {
        XcRsaPublicKey p;
        // Filled with 0xEE so the check below shows that a refused decode resets the modulus
        // length to 0.
        memset(&p, 0xEE, sizeof(p));
        EXPECT_EQ(c.ok, XcDecodeRsaPublicBlob(c.der.data(), static_cast<uint32_t>(c.der.size()), &p)) << c.what;
        if (c.ok == 0) {
            EXPECT_EQ(0u, p.modulus.length) << c.what;
        }
    }
    XcRsaPublicKey p;
    EXPECT_EQ(0, XcDecodeRsaPublicBlob(nullptr, 10, &p));
    EXPECT_EQ(0, XcDecodeRsaPublicBlob(good.data(), static_cast<uint32_t>(good.size()), nullptr));
}

TEST(XcRsaBlob, PrivateBlobNeedsAOneByteVersion) {
    Bytes pri = PrivateDer(Key(1024));
    // The OpenSSL blob's elements after its version (02 01 00).
    size_t header = pri[1] == 0x82 ? 4 : (pri[1] == 0x81 ? 3 : 2);
    // The version INTEGER 0 with one content byte.
    ASSERT_EQ(Bytes({2, 1, 0}), Bytes(pri.begin() + header, pri.begin() + header + 3));
    Bytes rest(pri.begin() + header + 3, pri.end());
    struct Case {
        const char* what;
        Bytes der;
        // Versions 0 and 1 pass; two content bytes, even 00 00, fail. A tenth integer after the
        // nine is refused.
        int ok;
    } cases[] = {
        {"version 0", Der(0x30, Cat({Int({0}), rest})), 1},
        {"version 1", Der(0x30, Cat({Int({1}), rest})), 1},
        {"version of two bytes", Der(0x30, Cat({Int({1, 0}), rest})), 0},
        {"version padded", Der(0x30, Cat({Int({0, 0}), rest})), 0},
        {"version missing", Der(0x30, rest), 0},
        {"a tenth integer", Der(0x30, Cat({Int({0}), rest, Int({5})})), 0},
        {"truncated", Bytes(pri.begin(), pri.end() - 2), 0},
        {"a byte after the sequence", Cat({pri, {0}}), 0},
    };
    for (const Case& c : cases) {
        XcRsaPrivateKey s;
        memset(&s, 0xEE, sizeof(s));
        EXPECT_EQ(c.ok, XcDecodeRsaPrivateBlob(c.der.data(), static_cast<uint32_t>(c.der.size()), &s)) << c.what;
        if (c.ok == 0) {
            // A refused decode leaves the whole structure zero, none of the 0xEE fill.
            EXPECT_EQ(Bytes(sizeof(s), 0), Bytes(reinterpret_cast<uint8_t*>(&s), reinterpret_cast<uint8_t*>(&s + 1)))
                << c.what;
        }
    }
}

TEST(XcRsaBlob, ImportRuleTakesRealLengths) {
    struct Case {
        uint32_t modulus, exponent, result;
    } cases[] = {
        {128, 3, 0},
        {256, 3, 0},
        {128, 1, 0},
        {256, 4, kXcFailed},
        {128, 0, kXcFailed},
        {64, 3, kXcKeySizeRange},
        {127, 3, kXcKeySizeRange},
        {129, 3, kXcKeySizeRange},
        {192, 3, kXcKeySizeRange},
        {255, 3, kXcKeySizeRange},
        {512, 3, kXcKeySizeRange},
        {0, 3, kXcKeySizeRange},
    };
    for (const Case& c : cases) {
        // Only the lengths are set. By the rows, a modulus of exactly 128 or 256 bytes passes and
        // other sizes give kXcKeySizeRange; an exponent of 1 to 3 bytes passes, while 0 or 4 bytes
        // gives kXcFailed.
        XcRsaInteger n{}, e{};
        n.length = c.modulus;
        e.length = c.exponent;
        EXPECT_EQ(c.result, XcRsaImportRule(n, e)) << c.modulus << "/" << c.exponent;
    }
}

TEST(XcRsaBlob, EncodesPublicKeysAsOpenSslDoes) {
    for (int bits : {1024, 2048}) {
        EVP_PKEY* k = Key(bits);
        Bytes expect = PublicDer(k), n = Param(k, "n"), e = Param(k, "e");
        // A modulus with a leading zero byte encodes the same.
        Bytes padded = Cat({{0}, n});
        uint32_t length = 0;
        // With a null output, only the needed length is returned.
        ASSERT_EQ(0u, XcEncodeRsaPublicBlob(padded.data(), static_cast<uint32_t>(padded.size()), e.data(),
                                            static_cast<uint32_t>(e.size()), nullptr, &length));
        EXPECT_EQ(expect.size(), length);
        Bytes out(length);
        // One byte short: refused with kXcBufferTooSmall, and the needed length is written back.
        uint32_t shortLength = length - 1;
        EXPECT_EQ(kXcBufferTooSmall, XcEncodeRsaPublicBlob(n.data(), static_cast<uint32_t>(n.size()), e.data(),
                                                           static_cast<uint32_t>(e.size()), out.data(), &shortLength));
        EXPECT_EQ(length, shortLength);
        ASSERT_EQ(0u, XcEncodeRsaPublicBlob(n.data(), static_cast<uint32_t>(n.size()), e.data(),
                                            static_cast<uint32_t>(e.size()), out.data(), &length));
        EXPECT_EQ(expect, out);
    }
    uint8_t one = 1;
    uint32_t length = 10;
    // A null modulus, an empty modulus and a null length pointer are each refused.
    EXPECT_EQ(kXcBadArgument, XcEncodeRsaPublicBlob(nullptr, 1, &one, 1, nullptr, &length));
    EXPECT_EQ(kXcBadArgument, XcEncodeRsaPublicBlob(&one, 0, &one, 1, nullptr, &length));
    EXPECT_EQ(kXcBadArgument, XcEncodeRsaPublicBlob(&one, 1, &one, 1, nullptr, nullptr));
}

TEST(XcRsaRules, SizesMechanismsAndDataLengths) {
    struct Bits {
        uint32_t length, bits;
    } bitRows[] = {{64, 512},   {80, 640},   {81, 1024},  {127, 1024}, {128, 1024},
                   {129, 2048}, {255, 2048}, {256, 2048}, {0, 0}};
    // By the rows, 64 and 80 bytes give eight bits per byte, 81 to 128 give 1024, 129 to 256 give
    // 2048, and 0 gives 0.
    for (const Bits& b : bitRows) {
        EXPECT_EQ(b.bits, XcRsaBitsOfModulusLength(b.length)) << b.length;
    }
    struct Mech {
        uint32_t flags;
        int ok;
        CK_MECHANISM_TYPE m;
    } mechRows[] = {{1, 1, CKM_RSA_PKCS},      {255, 1, CKM_RSA_PKCS},  {256, 1, CKM_RSA_X_509},
                    {0x102, 1, CKM_RSA_X_509}, {511, 1, CKM_RSA_X_509}, {512, 0, 0},
                    {0xFFFFFFFF, 0, 0}};
    // Flags 1 to 255 pick CKM_RSA_PKCS, 256 to 511 (such as 0x102) pick CKM_RSA_X_509, and 512 or
    // more are refused.
    for (const Mech& m : mechRows) {
        CK_MECHANISM_TYPE got = 0xDEAD;
        EXPECT_EQ(m.ok, XcRsaMechanismOfFlags(m.flags, &got)) << m.flags;
        if (m.ok != 0) {
            EXPECT_EQ(m.m, got) << m.flags;
        }
    }
    struct Data {
        uint32_t bits;
        CK_MECHANISM_TYPE m;
        uint32_t length, result;
    } dataRows[] = {
        {1024, CKM_RSA_PKCS, 117, 0},  {1024, CKM_RSA_PKCS, 118, 9},  {1024, CKM_RSA_PKCS, 0, 0},
        {1024, CKM_RSA_X_509, 128, 0}, {1024, CKM_RSA_X_509, 127, 9}, {1024, CKM_RSA_X_509, 129, 9},
        {2048, CKM_RSA_PKCS, 245, 0},  {2048, CKM_RSA_PKCS, 246, 9},  {2048, CKM_RSA_X_509, 256, 0},
        {2048, CKM_RSA_X_509, 128, 9}, {0, CKM_RSA_PKCS, 0, 9},       {64, CKM_RSA_X_509, 8, 9},
    };
    // CKM_RSA_PKCS allows empty input up to the modulus bytes less 11 (117 for 1024 bits, 245 for
    // 2048). CKM_RSA_X_509 needs exactly the modulus length, 128 or 256. Bit sizes such as 0 or 64
    // are refused.
    for (const Data& d : dataRows) {
        EXPECT_EQ(d.result, XcRsaDataRule(d.bits, d.m, d.length)) << d.bits << " " << d.m << " " << d.length;
    }
}

TEST(XcRsaRules, ContainerHandlesAndNames) {
    struct Row {
        XcContainerHandle handle;
        uint32_t result, position, slot;
    } rows[] = {
        {0x00010001, 0, 0, 0}, {0x00080020, 0, 7, 31}, {0x00030006, 0, 2, 5}, {0, 5, 0, 0},
        {0x00010000, 5, 0, 0}, {0x00010021, 5, 0, 0},  {0x00090001, 5, 0, 0}, {0x00000001, 5, 0, 0},
        {0x01010001, 5, 0, 0}, {0xFFFFFFFF, 5, 0, 0},  {0x00011001, 5, 0, 0},
    };
    // By the rows, the high 16 bits hold position + 1 (1 to 8) and the low 16 bits hold slot + 1
    // (1 to 32), so 0x00080020 is position 7, slot 31. A zero half, 9, 0x21 or any larger half is
    // refused.
    for (const Row& r : rows) {
        uint32_t position = 99, slot = 99;
        EXPECT_EQ(r.result, XcSplitContainerHandle(r.handle, &position, &slot)) << std::hex << r.handle;
        if (r.result == 0) {
            EXPECT_EQ(r.position, position);
            EXPECT_EQ(r.slot, slot);
            // Making a handle from the split values gives back the same handle.
            EXPECT_EQ(r.handle, XcMakeContainerHandle(position, slot));
        } else {
            // A refused split leaves the outputs untouched.
            EXPECT_EQ(99u, position);
        }
    }
    // 63 bytes fit and 64 do not; an empty name and one with an embedded NUL are refused too.
    std::string n63(63, 'a'), n64(64, 'a');
    struct Name {
        std::string name;
        int fits;
    } names[] = {{"DefaultKeys", 1}, {n63, 1}, {n64, 0}, {"", 0}, {std::string("ab\0c", 4), 0}};
    for (const Name& n : names) {
        EXPECT_EQ(n.fits, XcContainerNameFits(reinterpret_cast<const uint8_t*>(n.name.data()),
                                              static_cast<uint32_t>(n.name.size())))
            << n.name.size();
    }
}

// A certificate for key, named cn, signed by signer (itself when null).
Bytes MakeCert(EVP_PKEY* key, const char* cn, const char* issuerCn, EVP_PKEY* signer, long serial) {
    // Version value 2 is X.509 v3. The subject carries O and CN while the issuer carries CN only;
    // the certificate is valid for one hour and signed with SHA-256.
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bank"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(issuerCn), -1, -1, 0);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_sign(x, signer != nullptr ? signer : key, EVP_sha256());
    // Length first, then the encoding, with p advanced past it.
    int n = i2d_X509(x, nullptr);
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_free(x);
    return out;
}

TEST(XcCertInfo, TakesSerialNamesAndKeyAsOpenSslEncodesThem) {
    EVP_PKEY* user = Key(1024);
    EVP_PKEY* ca = Key(2048);
    struct Case {
        const char* what;
        const char* cn;
        const char* issuer;
        long serial;
        int selfNamed;
    } cases[] = {
        {"issued", "Alice", "Test CA", 0x1234567, 0},
        {"named as its issuer", "Test CA", "Test CA", 1, 1},
        {"a large serial", "Bob", "Test CA", 0x7FFFFFFF, 0},
    };
    // In "named as its issuer" the CNs match even though the subject also has O, so the encoded
    // names differ, yet selfNamed is expected.
    for (const Case& c : cases) {
        Bytes der = MakeCert(user, c.cn, c.issuer, ca, c.serial);
        XcCertInfo info;
        ASSERT_EQ(1, XcParseCertificate(der.data(), static_cast<uint32_t>(der.size()), &info)) << c.what;
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, x);
        unsigned char* enc = nullptr;
        int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &enc);
        // The serial is kept as its full DER INTEGER, tag and length included, as i2d_ASN1_INTEGER
        // writes it.
        EXPECT_EQ(Bytes(enc, enc + n), Bytes(info.serial, info.serial + info.serialLength)) << c.what;
        OPENSSL_free(enc);
        enc = nullptr;
        // The issuer and subject are compared as their DER Name encodings.
        n = i2d_X509_NAME(X509_get_issuer_name(x), &enc);
        EXPECT_EQ(Bytes(enc, enc + n), Bytes(info.issuer, info.issuer + info.issuerLength)) << c.what;
        OPENSSL_free(enc);
        enc = nullptr;
        n = i2d_X509_NAME(X509_get_subject_name(x), &enc);
        EXPECT_EQ(Bytes(enc, enc + n), Bytes(info.subject, info.subject + info.subjectLength)) << c.what;
        OPENSSL_free(enc);
        X509_free(x);
        EXPECT_EQ(c.selfNamed, info.selfNamed) << c.what;
        EXPECT_EQ(Param(user, "n"), Of(info.modulus)) << c.what;
        // The key part is the PKCS#1 public key, the same bytes PublicDer gives.
        EXPECT_EQ(PublicDer(user), Bytes(info.publicKey, info.publicKey + info.publicKeyLength)) << c.what;
    }
    Bytes der = MakeCert(user, "Alice", "Test CA", ca, 7);
    struct Bad {
        const char* what;
        Bytes der;
    } bad[] = {
        {"truncated", Bytes(der.begin(), der.end() - 1)}, {"a byte after it", Cat({der, {0}})},
        {"not a certificate", PublicDer(user)},           {"empty", Bytes()},
        {"above the bound", Bytes(kXcCertMax + 1, 0x30)},
    };
    for (const Bad& b : bad) {
        XcCertInfo info;
        EXPECT_EQ(0, XcParseCertificate(b.der.data(), static_cast<uint32_t>(b.der.size()), &info)) << b.what;
        // A refused parse leaves serialLength 0.
        EXPECT_EQ(0u, info.serialLength) << b.what;
    }
}

}  // namespace
