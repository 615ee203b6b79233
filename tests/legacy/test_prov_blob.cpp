// The provider's key blobs: the length of every blob type, the layouts
// against blobs put together here from OpenSSL keys (BLOBHEADER, RSAPUBKEY,
// little-endian numbers), every length one byte short and one byte long,
// and the header and body faults, each as a table. Every parser reads a
// copy of exactly its length, so that ASan sees any read past it.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "legacy/prov/prov_blob.h"
#include "legacy/prov/prov_codes.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v least significant byte first: 0x0000A400 becomes 00 A4 00 00, the algorithm bytes of
// the header used in ProvParseBlobHeader's table.
void PutLe32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Appends the 8-byte BLOBHEADER: type, version 2, two reserved zero bytes, then the algorithm id
// in little-endian. Every blob built in these tests starts this way.
void PutHeader(Bytes* b, uint8_t type, uint32_t alg) {
    b->push_back(type);
    b->push_back(2);
    b->push_back(0);
    b->push_back(0);
    PutLe32(b, alg);
}

// An OpenSSL key and its numbers, generated once per size.
struct OsslKey {
    uint32_t bits = 0;
    EVP_PKEY* pkey = nullptr;
    Bytes Big(const char* name) const {  // big-endian, no leading zeros
        BIGNUM* bn = nullptr;
        EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn));
        // The parsers' numbers are compared with this minimal big-endian form through Of, so the
        // tests expect the parsers to return the same form.
        Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_clear_free(bn);
        return out;
    }
    // Appends the number zero-padded to width bytes, least significant first, as CryptoAPI lays
    // out the fields. BN_bn2lebinpad returns -1 when the number needs more than width bytes, and
    // the EXPECT reports it.
    void Little(const char* name, uint32_t width, Bytes* b) const {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn));
        const size_t at = b->size();
        b->resize(at + width);
        EXPECT_EQ(static_cast<int>(width), BN_bn2lebinpad(bn, b->data() + at, static_cast<int>(width)));
        BN_clear_free(bn);
    }
};

// RSA generation is slow, so each size is generated once and kept for the rest of the run. Only
// 1024 and 2048 are requested; any other size shares the second slot, so later calls get whichever
// such size was generated first.
const OsslKey& KeyOf(uint32_t bits) {
    static OsslKey keys[2];
    OsslKey& k = keys[bits == 1024 ? 0 : 1];
    if (k.pkey == nullptr) {
        k.bits = bits;
        k.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    }
    return k;
}

// The blobs as CryptoAPI lays them out, from OpenSSL's numbers.
Bytes PublicBlobOf(const OsslKey& k, uint32_t alg) {
    // 8 header bytes of type 6, the 4-byte magic, the bit length, a 4-byte exponent and then the
    // modulus in bits/8 bytes. For 1024 bits that is 20 + 128 = 148, the length the length table
    // expects.
    Bytes b;
    PutHeader(&b, 6, alg);
    PutLe32(&b, 0x31415352u);
    PutLe32(&b, k.bits);
    k.Little(OSSL_PKEY_PARAM_RSA_E, 4, &b);
    k.Little(OSSL_PKEY_PARAM_RSA_N, k.bits / 8, &b);
    return b;
}

// Builds the same start as the public blob, with type 7 and the other magic, then p, q, dp, dq and
// the coefficient at bits/16 bytes each, and d at bits/8. That gives 20 + 2*bits/8 + 5*bits/16 =
// 20 + 9*bits/16, which is 596 bytes for 1024 bits.
Bytes PrivateBlobOf(const OsslKey& k, uint32_t alg) {
    Bytes b;
    PutHeader(&b, 7, alg);
    PutLe32(&b, 0x32415352u);
    PutLe32(&b, k.bits);
    k.Little(OSSL_PKEY_PARAM_RSA_E, 4, &b);
    k.Little(OSSL_PKEY_PARAM_RSA_N, k.bits / 8, &b);
    for (const char* half : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        k.Little(half, k.bits / 16, &b);
    }
    k.Little(OSSL_PKEY_PARAM_RSA_D, k.bits / 8, &b);
    return b;
}

// Copies only length bytes, so whatever the integer's storage holds beyond length does not affect
// comparisons.
Bytes Of(const XcRsaInteger& v) {
    return Bytes(v.bytes, v.bytes + v.length);
}

uint32_t ParsePublic(const Bytes& blob, ProvRsaPublicBlob* out) {
    Bytes exact(blob);  // a heap block of exactly the blob's length
    // An empty vector may have no data pointer, so the empty literal is passed instead. The parser
    // then gets a non-null pointer with length 0 and must refuse it for its length.
    return ProvParsePublicKeyBlob(exact.empty() ? reinterpret_cast<const uint8_t*>("") : exact.data(),
                                  static_cast<uint32_t>(exact.size()), out);
}

// The private parser also reads from a heap copy of exactly the blob's length.
uint32_t ParsePrivate(const Bytes& blob, ProvRsaPrivateBlob* out) {
    Bytes exact(blob);
    const uint32_t rc = ProvParsePrivateKeyBlob(exact.empty() ? reinterpret_cast<const uint8_t*>("") : exact.data(),
                                                static_cast<uint32_t>(exact.size()), out);
    return rc;
}

TEST(ProvKeyBlobLength, Table) {
    struct Case {
        uint32_t type, size, rc, length;
    };
    // Plaintext adds 12 (header plus length field) and opaque adds 8. A public blob is 20 + bits/8
    // (1032 gives 149), a private blob 20 + 9*bits/16, and a simple blob 12 + size. Widths that
    // are not a multiple of 8 bits (16 for private), zero, 65 key bytes, and sizes near 2^32 where
    // the sum would wrap are all refused, with length left at 0.
    const Case cases[] = {
        {kProvPlaintextKeyBlob, 8, kProvOk, 20},
        {kProvPlaintextKeyBlob, 24, kProvOk, 36},
        {kProvPlaintextKeyBlob, 64, kProvOk, 76},
        {kProvPlaintextKeyBlob, 65, kProvNteBadData, 0},
        {kProvPlaintextKeyBlob, 0, kProvNteBadData, 0},
        {kProvOpaqueKeyBlob, 16, kProvOk, 24},
        {kProvOpaqueKeyBlob, 32, kProvOk, 40},
        {kProvPublicKeyBlob, 1024, kProvOk, 148},
        {kProvPublicKeyBlob, 2048, kProvOk, 276},
        {kProvPublicKeyBlob, 1032, kProvOk, 149},
        {kProvPublicKeyBlob, 1020, kProvNteBadData, 0},
        {kProvPublicKeyBlob, 0, kProvNteBadData, 0},
        {kProvPublicKeyBlob, 4104, kProvNteBadData, 0},
        {kProvPublicKeyBlob, 0xFFFFFFF8u, kProvNteBadData, 0},
        {kProvPrivateKeyBlob, 1024, kProvOk, 596},
        {kProvPrivateKeyBlob, 2048, kProvOk, 1172},
        {kProvPrivateKeyBlob, 4096, kProvOk, 2324},
        {kProvPrivateKeyBlob, 1032, kProvNteBadData, 0},
        {kProvPrivateKeyBlob, 0xFFFFFFF0u, kProvNteBadData, 0},
        {kProvSimpleBlob, 128, kProvOk, 140},
        {kProvSimpleBlob, 256, kProvOk, 268},
        {kProvSimpleBlob, 63, kProvNteBadData, 0},
        {kProvSimpleBlob, 513, kProvNteBadData, 0},
        {0, 16, kProvNteBadType, 0},
        {2, 16, kProvNteBadType, 0},
        {10, 16, kProvNteBadType, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.size));
        uint32_t length = 0;
        EXPECT_EQ(c.rc, ProvKeyBlobLength(c.type, c.size, &length));
        EXPECT_EQ(c.length, length);
    }
    // A null length pointer is refused before anything is computed into it.
    EXPECT_EQ(kProvErrorInvalidParameter, ProvKeyBlobLength(kProvOpaqueKeyBlob, 8, nullptr));
}

TEST(ProvParseBlobHeader, Table) {
    // Type 6, version 2, reserved 0, then the algorithm id 0x0000A400 in little-endian.
    const Bytes good = {6, 2, 0, 0, 0x00, 0xA4, 0, 0};
    ProvBlobHeader h;
    ASSERT_EQ(kProvOk, ProvParseBlobHeader(good.data(), 8, &h));
    EXPECT_EQ(6, h.type);
    EXPECT_EQ(2, h.version);
    EXPECT_EQ(kProvAlgRsaKeyx, h.algId);
    // Every length below 8 is refused. At length 0 the full array's pointer is passed, because an
    // empty copy may have no data pointer.
    for (uint32_t len = 0; len < 8; ++len) {
        Bytes exact(good.begin(), good.begin() + len);
        EXPECT_EQ(kProvNteBadData, ProvParseBlobHeader(len == 0 ? good.data() : exact.data(), len, &h)) << len;
    }
    // Versions 1 and 3 are both refused; only version 2 passes in these tests.
    const Bytes v1 = {6, 1, 0, 0, 0, 0xA4, 0, 0}, v3 = {1, 3, 0, 0, 1, 0x66, 0, 0};
    EXPECT_EQ(kProvNteBadVer, ProvParseBlobHeader(v1.data(), 8, &h));
    EXPECT_EQ(kProvNteBadVer, ProvParseBlobHeader(v3.data(), 8, &h));
    EXPECT_EQ(kProvErrorInvalidParameter, ProvParseBlobHeader(nullptr, 8, &h));
}

// PUBLICKEYBLOB and PRIVATEKEYBLOB of OpenSSL keys: ours parse them to
// OpenSSL's numbers and build the same bytes again.
TEST(ProvRsaBlobs, OpenSslKeysBothWays) {
    for (uint32_t bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        const OsslKey& k = KeyOf(bits);
        ASSERT_NE(nullptr, k.pkey);
        for (uint32_t alg : {kProvAlgRsaKeyx, kProvAlgRsaSign}) {
            const Bytes pub = PublicBlobOf(k, alg);
            // Header, magic, bit length and exponent take 20 bytes, and the modulus takes the
            // rest.
            ASSERT_EQ(bits / 8 + 20, pub.size());
            ProvRsaPublicBlob p;
            ASSERT_EQ(kProvOk, ParsePublic(pub, &p));
            EXPECT_EQ(alg, p.algId);
            EXPECT_EQ(bits, p.bits);
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_N), Of(p.key.modulus));
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_E), Of(p.key.exponent));
            uint32_t len = 0;
            // With a null output buffer the call only reports the length the blob needs.
            ASSERT_EQ(kProvOk, ProvEncodePublicKeyBlob(alg, bits, p.key, nullptr, &len));
            EXPECT_EQ(pub.size(), len);
            Bytes again(len);
            // One byte short gives kProvErrorMoreData and sets len back to the full size, so the
            // next call with that len succeeds.
            len -= 1;
            EXPECT_EQ(kProvErrorMoreData, ProvEncodePublicKeyBlob(alg, bits, p.key, again.data(), &len));
            EXPECT_EQ(pub.size(), len);
            ASSERT_EQ(kProvOk, ProvEncodePublicKeyBlob(alg, bits, p.key, again.data(), &len));
            EXPECT_EQ(pub, again);

            const Bytes priv = PrivateBlobOf(k, alg);
            // Checks the 20 + 9*bits/16 layout, for example 1172 bytes for 2048 bits.
            ASSERT_EQ(20 + 9 * bits / 16, priv.size());
            ProvRsaPrivateBlob s;
            ASSERT_EQ(kProvOk, ParsePrivate(priv, &s));
            EXPECT_EQ(alg, s.algId);
            EXPECT_EQ(bits, s.bits);
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_N), Of(s.key.modulus));
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_E), Of(s.key.publicExponent));
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_D), Of(s.key.privateExponent));
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_FACTOR1), Of(s.key.prime1));
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_FACTOR2), Of(s.key.prime2));
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_EXPONENT1), Of(s.key.exponent1));
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_EXPONENT2), Of(s.key.exponent2));
            EXPECT_EQ(k.Big(OSSL_PKEY_PARAM_RSA_COEFFICIENT1), Of(s.key.coefficient));
            len = static_cast<uint32_t>(priv.size());
            Bytes privAgain(len);
            ASSERT_EQ(kProvOk, ProvEncodePrivateKeyBlob(alg, bits, s.key, privAgain.data(), &len));
            EXPECT_EQ(priv, privAgain);
            // Clears the parsed private numbers before s leaves scope.
            XcWipeRsaPrivateKey(&s.key);
        }
    }
}

// One byte short and one byte long, and every header and body fault.
TEST(ProvRsaBlobs, FaultsTable) {
    const OsslKey& k = KeyOf(1024);
    ASSERT_NE(nullptr, k.pkey);
    // The public blob uses the exchange algorithm and the private blob the signature algorithm, so
    // each parser is tested with a different RSA id.
    const Bytes pub = PublicBlobOf(k, kProvAlgRsaKeyx), priv = PrivateBlobOf(k, kProvAlgRsaSign);
    // These lambdas take the blob by value, so each case gets its own changed copy and pub and
    // priv stay intact.
    auto with = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    auto withLe32 = [](Bytes b, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            b[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return b;
    };
    auto resized = [](Bytes b, size_t n) {
        // Growing pads with 0x11 and shrinking truncates, so the length checks see both
        // directions.
        b.resize(n, 0x11);
        return b;
    };
    Bytes zeroModulus = pub;
    // Offset 20 is where the modulus starts (8 header, 4 magic, 4 bit length, 4 exponent), and 128
    // bytes is the whole 1024-bit modulus.
    memset(zeroModulus.data() + 20, 0, 128);
    Bytes zeroPrime = priv;
    // Adding 128 skips the modulus and reaches the first prime, which is bits/16 = 64 bytes long.
    memset(zeroPrime.data() + 20 + 128, 0, 64);
    struct Case {
        const char* name;
        bool isPrivate;
        Bytes blob;
        uint32_t rc;
    };
    // Patched offsets: 0 type, 1 version, 4 algorithm, 8 magic, 12 bit length, 16 exponent. The
    // bit-length cases keep the true blob size, so 1016 and 2048 disagree with it. 1020 is not a
    // multiple of 8 and 1032 not of 16. The values near 2^32 would wrap the computed length.
    const Case cases[] = {
        {"public 147", false, resized(pub, 147), kProvNteBadData},
        {"public 149", false, resized(pub, 149), kProvNteBadData},
        {"public empty", false, Bytes(), kProvNteBadData},
        {"public 19", false, resized(pub, 19), kProvNteBadData},
        {"public 20", false, resized(pub, 20), kProvNteBadData},
        {"public version 1", false, with(pub, 1, 1), kProvNteBadVer},
        {"public as private type", false, with(pub, 0, 7), kProvNteBadType},
        {"public of a DES key", false, withLe32(pub, 4, kProvAlgDes), kProvNteBadAlgid},
        {"public with RSA2", false, withLe32(pub, 8, 0x32415352u), kProvNteBadData},
        {"public of 1020 bits", false, withLe32(pub, 12, 1020), kProvNteBadData},
        {"public of 1016 bits", false, withLe32(pub, 12, 1016), kProvNteBadData},
        {"public of 0 bits", false, withLe32(pub, 12, 0), kProvNteBadData},
        {"public of 2^32-8 bits", false, withLe32(pub, 12, 0xFFFFFFF8u), kProvNteBadData},
        {"public exponent 0", false, withLe32(pub, 16, 0), kProvNteBadData},
        {"public modulus 0", false, zeroModulus, kProvNteBadData},
        {"private 595", true, resized(priv, 595), kProvNteBadData},
        {"private 597", true, resized(priv, 597), kProvNteBadData},
        {"private 148", true, resized(priv, 148), kProvNteBadData},
        {"private 19", true, resized(priv, 19), kProvNteBadData},
        {"private version 3", true, with(priv, 1, 3), kProvNteBadVer},
        {"private as public type", true, with(priv, 0, 6), kProvNteBadType},
        {"private of an RC4 key", true, withLe32(priv, 4, kProvAlgRc4), kProvNteBadAlgid},
        {"private with RSA1", true, withLe32(priv, 8, 0x31415352u), kProvNteBadData},
        {"private of 1032 bits", true, withLe32(priv, 12, 1032), kProvNteBadData},
        {"private of 2048 bits", true, withLe32(priv, 12, 2048), kProvNteBadData},
        {"private of 2^32-16 bits", true, withLe32(priv, 12, 0xFFFFFFF0u), kProvNteBadData},
        {"private prime 0", true, zeroPrime, kProvNteBadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.isPrivate) {
            ProvRsaPrivateBlob out;
            EXPECT_EQ(c.rc, ParsePrivate(c.blob, &out));
            const ProvRsaPrivateBlob zero = {};
            // A failed private parse must leave the whole output zeroed, so no part of a key stays
            // behind.
            EXPECT_EQ(0, memcmp(&zero, &out, sizeof(out)));
        } else {
            ProvRsaPublicBlob out;
            EXPECT_EQ(c.rc, ParsePublic(c.blob, &out));
            // For public blobs only the modulus length is checked; it must be 0 after a refusal.
            EXPECT_EQ(0u, out.key.modulus.length);
        }
    }
}

TEST(ProvRsaBlobs, EncoderRefusals) {
    const OsslKey& k = KeyOf(1024);
    ASSERT_NE(nullptr, k.pkey);
    ProvRsaPublicBlob p;
    ASSERT_EQ(kProvOk, ParsePublic(PublicBlobOf(k, kProvAlgRsaKeyx), &p));
    XcRsaPublicKey bigExponent = p.key;
    // A length of 5 with a nonzero first byte means the exponent really needs 5 bytes, more than
    // the blob's 4-byte field holds.
    bigExponent.exponent.length = 5;
    bigExponent.exponent.bytes[0] = 1;
    uint32_t len = 0;
    // 2048 is stated for a key whose modulus has 1024 bits, so the encoder refuses it.
    EXPECT_EQ(kProvNteFail, ProvEncodePublicKeyBlob(kProvAlgRsaKeyx, 2048, p.key, nullptr, &len));
    EXPECT_EQ(kProvNteFail, ProvEncodePublicKeyBlob(kProvAlgRsaKeyx, 1024, bigExponent, nullptr, &len));
    EXPECT_EQ(kProvNteBadAlgid, ProvEncodePublicKeyBlob(kProvAlgDes, 1024, p.key, nullptr, &len));
    // 1020 is not a whole number of bytes, which gives kProvNteBadData rather than kProvNteFail.
    EXPECT_EQ(kProvNteBadData, ProvEncodePublicKeyBlob(kProvAlgRsaKeyx, 1020, p.key, nullptr, &len));
    EXPECT_EQ(kProvErrorInvalidParameter, ProvEncodePublicKeyBlob(kProvAlgRsaKeyx, 1024, p.key, nullptr, nullptr));
}

// SIMPLEBLOB, PLAINTEXTKEYBLOB and OPAQUEKEYBLOB: layout, then the length
// rows and faults.
TEST(ProvSessionKeyBlobs, LayoutsAndFaults) {
    Bytes encrypted(128);
    for (size_t i = 0; i < encrypted.size(); ++i) {
        encrypted[i] = static_cast<uint8_t>(i + 1);
    }
    // SIMPLEBLOB: a header of type 1 for the session algorithm, the exchange algorithm id, then
    // the 128 enciphered bytes reversed into little-endian order, 140 bytes in all.
    Bytes simple;
    PutHeader(&simple, 1, kProvAlg3Des);
    PutLe32(&simple, kProvAlgRsaKeyx);
    simple.insert(simple.end(), encrypted.rbegin(), encrypted.rend());
    uint32_t len = 0;
    ASSERT_EQ(kProvOk, ProvEncodeSimpleBlob(kProvAlg3Des, encrypted.data(), 128, nullptr, &len));
    ASSERT_EQ(140u, len);
    Bytes built(len);
    ASSERT_EQ(kProvOk, ProvEncodeSimpleBlob(kProvAlg3Des, encrypted.data(), 128, built.data(), &len));
    EXPECT_EQ(simple, built);

    const Bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    Bytes plain, opaque;
    // PLAINTEXTKEYBLOB is a type 8 header, a 32-bit little-endian key length and the key as is (36
    // bytes). OPAQUEKEYBLOB is a type 9 header followed directly by the key (32 bytes).
    PutHeader(&plain, 8, kProvAlg3Des);
    PutLe32(&plain, 24);
    plain.insert(plain.end(), key.begin(), key.end());
    PutHeader(&opaque, 9, kProvAlg3Des);
    opaque.insert(opaque.end(), key.begin(), key.end());
    len = 36;
    built.assign(36, 0);
    ASSERT_EQ(kProvOk, ProvEncodePlaintextKeyBlob(kProvAlg3Des, key.data(), 24, built.data(), &len));
    EXPECT_EQ(plain, built);
    len = 32;
    built.assign(32, 0);
    ASSERT_EQ(kProvOk, ProvEncodeOpaqueKeyBlob(kProvAlg3Des, key.data(), 24, built.data(), &len));
    EXPECT_EQ(opaque, built);
    // One byte short gives kProvErrorMoreData and reports the 32 bytes needed.
    len = 31;
    EXPECT_EQ(kProvErrorMoreData, ProvEncodeOpaqueKeyBlob(kProvAlg3Des, key.data(), 24, built.data(), &len));
    EXPECT_EQ(32u, len);

    auto resized = [](Bytes b, size_t n) {
        b.resize(n, 0x22);
        return b;
    };
    auto with = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    enum Kind { kSimple, kPlain, kOpaque };
    struct Case {
        const char* name;
        Kind kind;
        Bytes blob;
        uint32_t size;  // modulus bytes or key bytes the caller expects
        uint32_t rc;
    };
    // size is what the caller expects, so a correct 128-byte simple blob fails against 256 or 0.
    // Byte 11 is the top byte of the length field, so setting it to 1 makes the field 0x01000018.
    // 12 bytes keeps the field at 24 with no key behind it. 73 bytes is an 8-byte header plus 65
    // key bytes, which is refused.
    const Case cases[] = {
        {"simple", kSimple, simple, 128, kProvOk},
        {"simple 139", kSimple, resized(simple, 139), 128, kProvNteBadData},
        {"simple 141", kSimple, resized(simple, 141), 128, kProvNteBadData},
        {"simple for a 2048-bit key", kSimple, simple, 256, kProvNteBadData},
        {"simple version 1", kSimple, with(simple, 1, 1), 128, kProvNteBadVer},
        {"simple as plaintext type", kSimple, with(simple, 0, 8), 128, kProvNteBadType},
        {"simple for no modulus", kSimple, simple, 0, kProvNteBadData},
        {"plain", kPlain, plain, 24, kProvOk},
        {"plain 35", kPlain, resized(plain, 35), 24, kProvNteBadData},
        {"plain 37", kPlain, resized(plain, 37), 24, kProvNteBadData},
        {"plain for a DES key", kPlain, plain, 8, kProvNteBadData},
        {"plain length field 23", kPlain, with(plain, 8, 23), 24, kProvNteBadData},
        {"plain length field 2^24+24", kPlain, with(plain, 11, 1), 24, kProvNteBadData},
        {"plain 12 of 0 bytes", kPlain, resized(plain, 12), 0, kProvNteBadData},
        {"plain as opaque type", kPlain, with(plain, 0, 9), 24, kProvNteBadType},
        {"opaque", kOpaque, opaque, 24, kProvOk},
        {"opaque 31", kOpaque, resized(opaque, 31), 24, kProvNteBadData},
        {"opaque 33", kOpaque, resized(opaque, 33), 24, kProvNteBadData},
        {"opaque 8", kOpaque, resized(opaque, 8), 24, kProvNteBadData},
        {"opaque version 0", kOpaque, with(opaque, 1, 0), 24, kProvNteBadVer},
        {"opaque of 65 bytes", kOpaque, resized(opaque, 73), 65, kProvNteBadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes exact(c.blob);
        const uint32_t n = static_cast<uint32_t>(exact.size());
        // Filled with 0xEE so a refusal can be shown to write nothing. 512 bytes covers the
        // largest simple-blob size the length table accepts.
        Bytes out(c.kind == kSimple ? 512 : 64, 0xEE);
        uint32_t alg = 0;
        uint32_t rc = 0;
        if (c.kind == kSimple) {
            rc = ProvParseSimpleBlob(exact.data(), n, c.size, &alg, out.data());
        } else if (c.kind == kPlain) {
            rc = ProvParsePlaintextKeyBlob(exact.data(), n, c.size, &alg, out.data());
        } else {
            rc = ProvParseOpaqueKeyBlob(exact.data(), n, c.size, &alg, out.data());
        }
        EXPECT_EQ(c.rc, rc);
        if (rc == kProvOk) {
            EXPECT_EQ(kProvAlg3Des, alg);
            const Bytes& want = c.kind == kSimple ? encrypted : key;
            // A simple blob must come back in the order of encrypted, so the parser undoes the
            // reversal; plaintext and opaque blobs give the key as stored.
            EXPECT_EQ(want, Bytes(out.begin(), out.begin() + want.size()));
        } else {
            EXPECT_EQ(Bytes(out.size(), 0xEE), out);  // nothing written
        }
    }

    uint32_t exchange = 0;
    // The exchange algorithm is the 32-bit field that follows the header.
    EXPECT_EQ(kProvOk, ProvSimpleBlobExchangeAlg(simple.data(), 140, &exchange));
    EXPECT_EQ(kProvAlgRsaKeyx, exchange);
    // 0, 8 and 11 bytes all stop short of the 12 needed for the header and that field. At 0 the
    // full blob's pointer is passed.
    for (uint32_t n : {0u, 8u, 11u}) {
        Bytes exact(simple.begin(), simple.begin() + n);
        EXPECT_EQ(kProvNteBadData, ProvSimpleBlobExchangeAlg(n == 0 ? simple.data() : exact.data(), n, &exchange));
    }
    // The plaintext blob has type 8, so it is refused for its type even though 12 bytes are
    // present.
    EXPECT_EQ(kProvNteBadType, ProvSimpleBlobExchangeAlg(plain.data(), 12, &exchange));
}

TEST(ProvReverseCopy, InPlaceAndApart) {
    // 0 covers the empty range, 1 a single byte, and 7 an odd count whose middle byte stays put; 8
    // and 128 are even. inPlace passes one buffer as both source and destination, and the result
    // must still be fully reversed.
    for (uint32_t n : {0u, 1u, 2u, 7u, 8u, 128u}) {
        Bytes src(n);
        for (uint32_t i = 0; i < n; ++i) {
            src[i] = static_cast<uint8_t>(i * 3 + 1);
        }
        Bytes want(src.rbegin(), src.rend()), apart(n), inPlace(src);
        ProvReverseCopy(apart.data(), src.data(), n);
        ProvReverseCopy(inPlace.data(), inPlace.data(), n);
        EXPECT_EQ(want, apart) << n;
        EXPECT_EQ(want, inPlace) << n;
    }
}

#ifdef _WIN32
// The platform's own provider's blobs: ours parse its PRIVATEKEYBLOB and
// PUBLICKEYBLOB of one key to the same numbers (p x q = n), and build its
// bytes again; its import takes the public blob ours builds.
TEST(ProvRsaBlobs, SameAsTheEnhancedProvider) {
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT gives a context without a stored key container, so generated keys are
    // not persisted.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << GetLastError();
    for (DWORD bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        HCRYPTKEY key = 0;
        // The upper 16 bits of the flags carry the key length, and CRYPT_EXPORTABLE permits the
        // PRIVATEKEYBLOB export.
        ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, (bits << 16) | CRYPT_EXPORTABLE, &key)) << GetLastError();
        // These buffers are larger than either blob at 2048 bits; each export sets the true
        // length, and the vectors are trimmed to it.
        Bytes pub(2048), priv(4096);
        DWORD pubLen = static_cast<DWORD>(pub.size()), privLen = static_cast<DWORD>(priv.size());
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, pub.data(), &pubLen));
        ASSERT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, priv.data(), &privLen));
        pub.resize(pubLen);
        priv.resize(privLen);
        ProvRsaPublicBlob p;
        ProvRsaPrivateBlob s;
        ASSERT_EQ(kProvOk, ParsePublic(pub, &p));
        ASSERT_EQ(kProvOk, ParsePrivate(priv, &s));
        EXPECT_EQ(bits, p.bits);
        EXPECT_EQ(Of(p.key.modulus), Of(s.key.modulus));
        EXPECT_EQ(Of(p.key.exponent), Of(s.key.publicExponent));
        // BN_bin2bn reads big-endian, the form the parsers return, so p times q equals n only if
        // the parser reversed the little-endian fields correctly.
        BIGNUM* n = BN_bin2bn(s.key.modulus.bytes, static_cast<int>(s.key.modulus.length), nullptr);
        BIGNUM* pr = BN_bin2bn(s.key.prime1.bytes, static_cast<int>(s.key.prime1.length), nullptr);
        BIGNUM* q = BN_bin2bn(s.key.prime2.bytes, static_cast<int>(s.key.prime2.length), nullptr);
        BN_CTX* bctx = BN_CTX_new();
        // pr is overwritten with p times q, which is then compared with n.
        ASSERT_EQ(1, BN_mul(pr, pr, q, bctx));
        EXPECT_EQ(0, BN_cmp(pr, n));
        BN_CTX_free(bctx);
        BN_free(n);
        BN_clear_free(pr);
        BN_clear_free(q);
        uint32_t len = privLen;
        Bytes again(len);
        // The rebuilt private blob must match the platform's bytes exactly, reserved fields
        // included.
        ASSERT_EQ(kProvOk, ProvEncodePrivateKeyBlob(s.algId, s.bits, s.key, again.data(), &len));
        EXPECT_EQ(priv, again);
        XcWipeRsaPrivateKey(&s.key);
        len = pubLen;
        again.assign(len, 0);
        ASSERT_EQ(kProvOk, ProvEncodePublicKeyBlob(p.algId, p.bits, p.key, again.data(), &len));
        EXPECT_EQ(pub, again);
        HCRYPTKEY imported = 0;
        // The platform provider must import the public blob rebuilt here.
        EXPECT_TRUE(CryptImportKey(prov, again.data(), len, 0, 0, &imported)) << GetLastError();
        CryptDestroyKey(imported);
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
}
#endif

}  // namespace
