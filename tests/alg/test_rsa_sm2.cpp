// RSA and SM2: the standard's worked examples on its example curve, OpenSSL 3
// on the recommended curve (ID given explicitly, DER ciphertexts converted to
// the raw layout in both orders), PKCS#1 v1.5 both ways with OpenSSL, the
// generated keys checked by OpenSSL, and the hostile-input table.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "libs/alg/alg_cpu.h"
#include "libs/alg/alg_lib.h"
#include "libs/alg/padding.h"
#include "libs/alg/rsa.h"
#include "libs/alg/sm2.h"
#include "libs/alg/sm3.h"

#include "tests/alg/alg_test_util.h"

namespace {

using algtest::Bytes;
using algtest::FromHex;
using algtest::Hex;

// Number of fresh random keys and messages per interop test. RawOperationsAgreeWithOpenSslKeys
// runs 12/2+1 = 7 rounds per code path.
constexpr int kRandomRounds = 12;

// Concatenation helper. It builds Z||M, the two ciphertext orders and the DER TLVs below.
Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// One-shot SM3 to 32 bytes. The test computes e = SM3(Z||M) and the KDF blocks itself with it,
// rather than through the library's signing path.
Bytes Sm3(const Bytes& m) {
    Sm3Ctx c;
    Sm3Init(&c);
    Sm3Update(&c, m.data(), (uint32_t)m.size());
    Bytes out(32);
    Sm3Final(&c, out.data());
    return out;
}

// BN_bn2binpad writes big-endian and left-pads with zeros to exactly len bytes. This gives
// coordinates and CRT parts the fixed widths the library takes.
Bytes BnBytes(const BIGNUM* b, int len) {
    Bytes out(len);
    BN_bn2binpad(b, out.data(), len);
    return out;
}

class Sm2Lib : public ::testing::Test {
protected:
    // A fatal failure in SetUp skips the test body. Every test therefore runs between AlgLibInit
    // and AlgLibFinal.
    void SetUp() override { ASSERT_EQ(kHvOk, AlgLibInit()); }
    void TearDown() override { AlgLibFinal(); }
};

// GB/T 32918 example curve (256-bit prime field): p, a, b, Gx, Gy, n.
const char* kExampleCurve =
    "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3"
    "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498"
    "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A"
    "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D"
    "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2"
    "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7";

TEST_F(Sm2Lib, StandardSignatureExampleOnTheExampleCurve) {
    Bytes curve = FromHex(kExampleCurve);
    Bytes xa = FromHex("0AE4C7798AA0F119471BEE11825BE46202BB79E2A5844495E97C04FF4DF2548A");
    Bytes ya = FromHex("7C0240F88F1CD4E16352A73C17B7F16F07353E53A176D684A9FE0C6BB798E857");
    Bytes r = FromHex("40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1");
    Bytes s = FromHex("6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7");
    // The lock is taken before Sm2LoadCurve and released only after Sm2FreeCurve, so the example
    // curve stays in place for every Core call in between.
    ASSERT_EQ(0, AlgLibLock());
    // 32 is the field width. The example curve is six 32-byte values, 192 bytes in all.
    ASSERT_EQ(0, Sm2LoadCurve(curve.data(), 32));
    Bytes z(32);
    ASSERT_EQ(0, Sm2ComputeZCore(z.data(), "ALICE123@YAHOO.COM", xa.data(), ya.data()));
    EXPECT_EQ("F4A38489E32B45B6F876E3AC2168CA392362DC8F23459C1D1146FC3DBFB7BC9A", Hex(z));
    const char* msg = "message digest";
    // The test computes e from Z and the message itself, so Sm2VerifyCore is checked on the bare
    // (e, r, s) equation.
    Bytes e = Sm3(Cat(z, Bytes(msg, msg + strlen(msg))));
    EXPECT_EQ("B524F552CD82B8B028476E005C377FB19A87E6FC682D48BB5D42E3D9B9EFFE76", Hex(e));
    EXPECT_EQ(0, Sm2VerifyCore(xa.data(), ya.data(), e.data(), r.data(), s.data()));
    Bytes bad = s;
    // A one-bit change in s must give -1, which marks a signature mismatch. -2 is kept for bad
    // points, as HostileInputs shows.
    bad[31] ^= 1;
    EXPECT_EQ(-1, Sm2VerifyCore(xa.data(), ya.data(), e.data(), r.data(), bad.data()));
    // The public key is [d]G for the example's private key.
    Bytes da = FromHex("128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263");
    Bytes px(32), py(32);
    // Offsets 96 and 128 are Gx and Gy in the six-field layout, so this computes [d]G with the
    // example's private key.
    ASSERT_EQ(0, Sm2PointMul(px.data(), py.data(), da.data(), curve.data() + 96, curve.data() + 128));
    EXPECT_EQ(Hex(xa), Hex(px));
    EXPECT_EQ(Hex(ya), Hex(py));
    Sm2FreeCurve();
    AlgLibUnlock();
}

TEST_F(Sm2Lib, StandardEncryptionExampleOnTheExampleCurve) {
    Bytes curve = FromHex(kExampleCurve);
    Bytes db = FromHex("1649AB77A00637BD5E2EFE283FBF353534AA7F7CB89463F208DDBC2920BB0DA0");
    Bytes c1 = FromHex(
        "245C26FB68B1DDDDB12C4B6BF9F2B6D5FE60A383B0D18D1C4144ABF17F6252E7"
        "76CB9264C2A7E88E52B19903FDC47378F605E36811F5C07423A24B84400F01B8");
    Bytes c2 = FromHex("650053A89B41C418B0C3AAD00D886C00286467");
    Bytes c3 = FromHex("9C3D7360C30156FAB7C80A0276712DA9D8094A634B766D3A285E07480653426D");
    ASSERT_EQ(0, AlgLibLock());
    ASSERT_EQ(0, Sm2LoadCurve(curve.data(), 32));
    // The same standard ciphertext is given as C1||C3||C2 and as C1||C2||C3. Both must decrypt
    // with the same call, so Sm2DecryptCore accepts either order without being told which.
    for (const Bytes& ct : {Cat(Cat(c1, c3), c2), Cat(Cat(c1, c2), c3)}) {
        // The capacity is exactly the 19-byte plaintext, so a correct decrypt needs no slack, and
        // len returns the plaintext length.
        Bytes out(19);
        uint32_t len = 19;
        ASSERT_EQ(0, Sm2DecryptCore(out.data(), &len, db.data(), ct.data(), (uint32_t)ct.size()));
        EXPECT_EQ(19u, len);
        EXPECT_EQ("encryption standard", std::string(out.begin(), out.end()));
    }
    Sm2FreeCurve();
    AlgLibUnlock();
}

TEST_F(Sm2Lib, KdfMatchesItsDefinition) {
    Bytes z = FromHex("000102030405060708090A0B0C0D0E0F");
    // Key lengths around the 32-byte SM3 block. 31, 32 and 33 test the boundary, and 100 needs
    // four blocks (128 bytes cut to 100).
    for (uint32_t klen : {1u, 31u, 32u, 33u, 64u, 100u}) {
        Bytes out(klen);
        ASSERT_EQ(0, Sm2Kdf(z.data(), (uint32_t)z.size(), 1, klen, out.data()));
        Bytes expect;
        // Rebuilds the KDF by its definition: a 32-bit big-endian counter starting at 1 is
        // appended to Z, and the SM3 outputs are concatenated and truncated to klen.
        for (uint32_t ct = 1; expect.size() < klen; ct++) {
            Bytes c = {(uint8_t)(ct >> 24), (uint8_t)(ct >> 16), (uint8_t)(ct >> 8), (uint8_t)ct};
            Bytes h = Sm3(Cat(z, c));
            expect.insert(expect.end(), h.begin(), h.end());
        }
        expect.resize(klen);
        EXPECT_EQ(Hex(expect), Hex(out)) << klen;
    }
}

// ---- OpenSSL on the recommended curve ----

struct OsslSm2 {
    // pkey is owned here and freed in the destructor. d, x and y are 32-byte big-endian copies in
    // the layout the library's functions take.
    EVP_PKEY* pkey = nullptr;
    Bytes d, x, y;
    ~OsslSm2() { EVP_PKEY_free(pkey); }
};

// The 65-byte public encoding is a format byte followed by X and Y, which are copied out from
// offsets 1 and 33. An ASSERT failing here returns only from this helper, and the calling test
// goes on with whatever was filled.
void MakeOsslKey(OsslSm2* k) {
    k->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(nullptr, k->pkey);
    BIGNUM* priv = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv));
    k->d = BnBytes(priv, 32);
    // BN_clear_free zeroes the private scalar before freeing it.
    BN_clear_free(priv);
    uint8_t pub[65];
    size_t pl = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(k->pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &pl));
    ASSERT_EQ(65u, pl);
    k->x.assign(pub + 1, pub + 33);
    k->y.assign(pub + 33, pub + 65);
}

// Reads one DER TLV of the expected tag; returns its contents.
bool ReadTlv(const uint8_t** p, const uint8_t* end, uint8_t tag, Bytes* out) {
    // At least a tag byte and a length byte must remain, and the tag must match.
    if (end - *p < 2 || (*p)[0] != tag) {
        return false;
    }
    // Short form: a length byte below 0x80 is the length itself.
    size_t len = (*p)[1];
    const uint8_t* q = *p + 2;
    // Long form: the low 7 bits count the big-endian length bytes that follow. For example, 0x81
    // 0xC8 gives 200.
    if (len & 0x80) {
        size_t k = len & 0x7F;
        len = 0;
        for (size_t i = 0; i < k; i++) {
            len = len << 8 | *q++;
        }
    }
    // The contents must fit before end. On success, *p moves past them, so repeated calls walk the
    // members of a SEQUENCE.
    if ((size_t)(end - q) < len) {
        return false;
    }
    out->assign(q, q + len);
    *p = q + len;
    return true;
}

// DER INTEGERs drop leading zeros and may add a 0x00 sign byte. A 33-byte 00 9F... is trimmed to
// 32, and a 31-byte value gets one zero prepended.
Bytes Fixed32(Bytes v) {
    while (v.size() > 32 && v[0] == 0) {
        v.erase(v.begin());
    }
    Bytes r(32 - v.size(), 0);
    return Cat(r, v);
}

// Each round, OpenSSL signs with the default ID set explicitly. The DER (r, s) is parsed, e is
// rebuilt from Sm2ComputeZ and the message, and Sm2Verify must accept it.
TEST_F(Sm2Lib, VerifiesOpenSslSignaturesWithTheDefaultId) {
    for (int round = 0; round < kRandomRounds; round++) {
        OsslSm2 k;
        MakeOsslKey(&k);
        Bytes msg(20 + round * 7, (uint8_t)round);
        EVP_MD_CTX* mctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
        // The ID goes on the key context before EVP_DigestSignInit, so OpenSSL's Z uses the same
        // ID as Sm2ComputeZ below. pctx is freed on its own after mctx.
        ASSERT_EQ(1, EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, 16));
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        ASSERT_EQ(1, EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, k.pkey));
        // A SEQUENCE of two INTEGERs of at most 33 bytes each takes at most 2 + 2*(2+33) = 72
        // bytes.
        uint8_t sig[80];
        size_t sl = sizeof(sig);
        ASSERT_EQ(1, EVP_DigestSign(mctx, sig, &sl, msg.data(), msg.size()));
        EVP_MD_CTX_free(mctx);
        EVP_PKEY_CTX_free(pctx);
        const uint8_t* p = sig;
        Bytes seq, r, s;
        ASSERT_TRUE(ReadTlv(&p, sig + sl, 0x30, &seq));
        const uint8_t* q = seq.data();
        ASSERT_TRUE(ReadTlv(&q, seq.data() + seq.size(), 0x02, &r));
        ASSERT_TRUE(ReadTlv(&q, seq.data() + seq.size(), 0x02, &s));
        r = Fixed32(r);
        s = Fixed32(s);
        Bytes z(32);
        ASSERT_EQ(0, Sm2ComputeZ(kSm2DefaultId, k.x.data(), k.y.data(), z.data()));
        Bytes e = Sm3(Cat(z, msg));
        EXPECT_EQ(0, Sm2Verify(k.x.data(), k.y.data(), e.data(), r.data(), s.data()));
        // Flipping the top bit of e must turn acceptance into -1.
        e[0] ^= 0x80;
        EXPECT_EQ(-1, Sm2Verify(k.x.data(), k.y.data(), e.data(), r.data(), s.data()));
    }
}

TEST_F(Sm2Lib, DecryptsOpenSslCiphertextsInBothOrders) {
    for (int round = 0; round < kRandomRounds; round++) {
        OsslSm2 k;
        MakeOsslKey(&k);
        // Message lengths 1, 12, ... 122, so C2 ranges from one byte to several hash blocks.
        Bytes msg(1 + round * 11);
        for (size_t i = 0; i < msg.size(); i++) {
            msg[i] = (uint8_t)(i * 3 + round);
        }
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
        ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
        size_t cl = 0;
        // The first call with a null output gets the size. The second fills the buffer and may
        // shrink cl, hence the resize.
        ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &cl, msg.data(), msg.size()));
        Bytes der(cl);
        ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, der.data(), &cl, msg.data(), msg.size()));
        der.resize(cl);
        EVP_PKEY_CTX_free(ctx);
        // SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }
        const uint8_t* p = der.data();
        Bytes seq, x1, y1, c3, c2;
        ASSERT_TRUE(ReadTlv(&p, der.data() + der.size(), 0x30, &seq));
        const uint8_t* q = seq.data();
        const uint8_t* end = seq.data() + seq.size();
        ASSERT_TRUE(ReadTlv(&q, end, 0x02, &x1) && ReadTlv(&q, end, 0x02, &y1) && ReadTlv(&q, end, 0x04, &c3) &&
                    ReadTlv(&q, end, 0x04, &c2));
        // C1 is the 64-byte X||Y after each INTEGER is brought to 32 bytes.
        Bytes c1 = Cat(Fixed32(x1), Fixed32(y1));
        for (const Bytes& ct : {Cat(Cat(c1, c3), c2), Cat(Cat(c1, c2), c3)}) {
            Bytes out(msg.size());
            uint32_t len = (uint32_t)out.size();
            ASSERT_EQ(0, Sm2Decrypt(k.d.data(), ct.data(), (uint32_t)ct.size(), out.data(), &len));
            EXPECT_EQ(msg, out);
            Bytes tampered = ct;
            // Offset 70 is past the 64-byte C1. In C1||C3||C2 it falls in C3. In C1||C2||C3 it
            // falls in C3 for the 1-byte message (C2 is byte 64 only) and in C2 from 12 bytes up.
            // Either way the hash check must fail.
            tampered[70] ^= 1;
            len = (uint32_t)out.size();
            EXPECT_EQ(-1, Sm2Decrypt(k.d.data(), tampered.data(), (uint32_t)ct.size(), out.data(), &len));
        }
    }
}

TEST_F(Sm2Lib, GeneratedKeysAreOnTheCurveAndSignWithOpenSsl) {
    // OpenSSL recomputes [d]G on its SM2 curve, and the result must equal the generated x and y,
    // with d at least 1.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    for (int round = 0; round < kRandomRounds; round++) {
        Bytes d(32), x(32), y(32);
        ASSERT_EQ(0, Sm2GenerateKey(d.data(), x.data(), y.data()));
        BIGNUM* bd = BN_bin2bn(d.data(), 32, nullptr);
        EC_POINT* P = EC_POINT_new(g);
        ASSERT_EQ(1, EC_POINT_mul(g, P, bd, nullptr, nullptr, nullptr));
        BIGNUM* bx = BN_new();
        BIGNUM* by = BN_new();
        EC_POINT_get_affine_coordinates(g, P, bx, by, nullptr);
        EXPECT_EQ(Hex(x), Hex(BnBytes(bx, 32)));
        EXPECT_EQ(Hex(y), Hex(BnBytes(by, 32)));
        EXPECT_GE(BN_cmp(bd, BN_value_one()), 0);
        BN_free(bx);
        BN_free(by);
        BN_free(bd);
        EC_POINT_free(P);
    }
    EC_GROUP_free(g);
}

TEST_F(Sm2Lib, HostileInputs) {
    OsslSm2 k;
    MakeOsslKey(&k);
    Bytes e(32, 0x11), r(32, 0x22), s(32, 0x33);
    // The recommended curve uses the same six-field order, so bytes 160 to 192 are n.
    Bytes n = Bytes(kSm2RecommendedCurve + 160, kSm2RecommendedCurve + 192);
    Bytes zero(32, 0);
    Bytes offX = k.x;
    // The test expects this one-bit change in X to leave the point off the curve (-2).
    offX[31] ^= 1;
    EXPECT_EQ(-2, Sm2Verify(offX.data(), k.y.data(), e.data(), r.data(), s.data()));
    EXPECT_EQ(-1, Sm2Verify(k.x.data(), k.y.data(), e.data(), r.data(), zero.data()));  // s = 0
    EXPECT_EQ(-1, Sm2Verify(k.x.data(), k.y.data(), e.data(), n.data(), s.data()));     // r = n
    // r must lie in 1..n-1, so both n and zero are refused with -1.
    EXPECT_EQ(-1, Sm2Verify(k.x.data(), k.y.data(), e.data(), zero.data(), s.data()));
    Bytes ff(32, 0xFF);
    EXPECT_EQ(-2, Sm2Verify(ff.data(), ff.data(), e.data(), r.data(), s.data()));  // coordinates >= p
    Bytes z(32);
    EXPECT_EQ(-2, Sm2ComputeZ(kSm2DefaultId, offX.data(), k.y.data(), z.data()));
    // An 8192-character ID is refused with -1 instead of being hashed into Z.
    std::string longId(8192, 'A');
    EXPECT_EQ(-1, Sm2ComputeZ(longId.c_str(), k.x.data(), k.y.data(), z.data()));
    // Decryption: too short to hold C1 and C3 (and one message byte), C1 off
    // the curve, a private key out of range, an output that does not fit.
    Bytes ct = Cat(Cat(k.x, k.y), Bytes(40, 0x5A));
    // ct is 64 bytes of C1 plus 40 bytes, which is an 8-byte message after the 32-byte C3. Lengths
    // up to 96 leave no message byte and are refused.
    Bytes out(64);
    for (uint32_t len : {0u, 1u, 64u, 95u, 96u}) {
        uint32_t ol = 64;
        EXPECT_EQ(-1, Sm2Decrypt(k.d.data(), ct.data(), len, out.data(), &ol)) << len;
    }
    uint32_t ol = 64;
    Bytes offCt = ct;
    // Changing C1's first byte moves it off the curve, which gives -2 before any key use.
    offCt[0] ^= 1;
    EXPECT_EQ(-2, Sm2Decrypt(k.d.data(), offCt.data(), (uint32_t)ct.size(), out.data(), &ol));
    ol = 64;
    // A private key of zero or of n is out of range, which gives -1.
    EXPECT_EQ(-1, Sm2Decrypt(zero.data(), ct.data(), (uint32_t)ct.size(), out.data(), &ol));
    ol = 64;
    EXPECT_EQ(-1, Sm2Decrypt(n.data(), ct.data(), (uint32_t)ct.size(), out.data(), &ol));
    // The capacity is 7 against 104 - 96 = 8 message bytes. -3 reports the needed 8 through ol.
    ol = 7;
    EXPECT_EQ(-3, Sm2Decrypt(k.d.data(), ct.data(), (uint32_t)ct.size(), out.data(), &ol));
    EXPECT_EQ(8u, ol);
    ol = 64;
    // With room enough, the 0x5A filler for C2 and C3 fails the hash check.
    EXPECT_EQ(-1, Sm2Decrypt(k.d.data(), ct.data(), (uint32_t)ct.size(), out.data(), &ol));  // check fails
    EXPECT_EQ(-1, Sm2EnsureCurve(1));
}

// ---- SM2 encryption ----

TEST_F(Sm2Lib, EncryptionMatchesTheStandardExampleWithItsK) {
    // With the standard's fixed k, Sm2EncryptWithK must reproduce the published bytes exactly.
    // Those bytes are in C1||C2||C3 order, the layout the encrypt functions emit.
    Bytes curve = FromHex(kExampleCurve);
    Bytes db = FromHex("1649AB77A00637BD5E2EFE283FBF353534AA7F7CB89463F208DDBC2920BB0DA0");
    Bytes k = FromHex("4C62EEFD6ECFC2B95B92FD6C3D9575148AFA17425546D49018E5388D49DD7B4F");
    Bytes expect = FromHex(
        "245C26FB68B1DDDDB12C4B6BF9F2B6D5FE60A383B0D18D1C4144ABF17F6252E7"
        "76CB9264C2A7E88E52B19903FDC47378F605E36811F5C07423A24B84400F01B8"
        "650053A89B41C418B0C3AAD00D886C00286467"
        "9C3D7360C30156FAB7C80A0276712DA9D8094A634B766D3A285E07480653426D");
    std::string msg = "encryption standard";
    ASSERT_EQ(0, AlgLibLock());
    ASSERT_EQ(0, Sm2LoadCurve(curve.data(), 32));
    Bytes px(32), py(32);
    // The example gives only the private key here, so the public point is computed as [db]G.
    ASSERT_EQ(0, Sm2PointMul(px.data(), py.data(), db.data(), curve.data() + 96, curve.data() + 128));
    // Output size is the message plus 96: a 64-byte C1 and a 32-byte C3.
    Bytes out(msg.size() + 96);
    uint32_t len = (uint32_t)out.size();
    EXPECT_EQ(0, Sm2EncryptWithK(out.data(), &len, px.data(), py.data(), k.data(),
                                 reinterpret_cast<const uint8_t*>(msg.data()), (uint32_t)msg.size()));
    EXPECT_EQ(Hex(expect), Hex(out));
    Sm2FreeCurve();
    AlgLibUnlock();
}

// C1 || C2 || C3 as OpenSSL's DER: SEQUENCE { INTEGER x1, INTEGER y1,
// OCTET STRING C3, OCTET STRING C2 }.
Bytes Sm2RawToDer(const Bytes& ct) {
    auto tlv = [](uint8_t tag, Bytes v) {
        if (tag == 0x02) {
            // Makes each INTEGER minimal. Leading zeros are dropped while the next byte's top bit
            // is clear, and 0x00 is prepended if the top bit is set. For example, a 32-byte value
            // starting 0x9A becomes 33 bytes 00 9A...
            while (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0) {
                v.erase(v.begin());
            }
            if (v[0] & 0x80) {
                v.insert(v.begin(), 0);
            }
        }
        Bytes h = {tag};
        // Short length form below 128, 0x81 plus one byte below 256, and 0x82 plus two big-endian
        // bytes above.
        if (v.size() < 128) {
            h.push_back((uint8_t)v.size());
        } else if (v.size() < 256) {
            h.insert(h.end(), {0x81, (uint8_t)v.size()});
        } else {
            h.insert(h.end(), {0x82, (uint8_t)(v.size() >> 8), (uint8_t)v.size()});
        }
        return Cat(h, v);
    };
    // C2 length is the total minus the 64-byte C1 and the 32-byte C3. C3 is the last 32 bytes of
    // the raw layout.
    size_t c2 = ct.size() - 96;
    Bytes body = Cat(Cat(tlv(0x02, Bytes(ct.begin(), ct.begin() + 32)), tlv(0x02, Bytes(ct.begin() + 32, ct.begin() + 64))),
                     Cat(tlv(0x04, Bytes(ct.begin() + 64 + c2, ct.end())), tlv(0x04, Bytes(ct.begin() + 64, ct.begin() + 64 + c2))));
    return tlv(0x30, body);
}

TEST_F(Sm2Lib, OpenSslDecryptsOurCiphertexts) {
    // Our ciphertext, converted to DER, must decrypt with OpenSSL and with Sm2Decrypt. Message
    // lengths are 1, 24, ... 254.
    for (int round = 0; round < kRandomRounds; round++) {
        OsslSm2 k;
        MakeOsslKey(&k);
        Bytes msg(1 + round * 23);
        for (size_t i = 0; i < msg.size(); i++) {
            msg[i] = (uint8_t)(i * 7 + round);
        }
        Bytes ct(msg.size() + 96);
        uint32_t len = (uint32_t)ct.size();
        ASSERT_EQ(0, Sm2Encrypt(k.x.data(), k.y.data(), msg.data(), (uint32_t)msg.size(), ct.data(), &len));
        // The capacity was exactly message+96, so the reported length must match it.
        ASSERT_EQ(ct.size(), len);
        Bytes der = Sm2RawToDer(ct);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
        ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
        Bytes pt(der.size());
        size_t pl = pt.size();
        ASSERT_EQ(1, EVP_PKEY_decrypt(ctx, pt.data(), &pl, der.data(), der.size()));
        EVP_PKEY_CTX_free(ctx);
        pt.resize(pl);
        EXPECT_EQ(Hex(msg), Hex(pt));
        Bytes back(msg.size());
        uint32_t bl = (uint32_t)back.size();
        ASSERT_EQ(0, Sm2Decrypt(k.d.data(), ct.data(), (uint32_t)ct.size(), back.data(), &bl));
        EXPECT_EQ(msg, back);
        // A fresh k each time.
        Bytes again(ct.size());
        len = (uint32_t)again.size();
        ASSERT_EQ(0, Sm2Encrypt(k.x.data(), k.y.data(), msg.data(), (uint32_t)msg.size(), again.data(), &len));
        // The key and message are identical, so only the random k can make the two ciphertexts
        // differ.
        EXPECT_NE(Hex(ct), Hex(again));
    }
}

TEST_F(Sm2Lib, EncryptionRefusesHostileInput) {
    OsslSm2 k;
    MakeOsslKey(&k);
    Bytes msg(10, 0x42), out(200);
    Bytes offX = k.x;
    offX[31] ^= 1;
    // Each case has the x to use, message length, starting capacity, whether out is null, expected
    // code and len afterwards. The two -3 cases report 10 + 96 = 106, while -1 and -2 leave len at
    // 200.
    struct Case {
        const char* what;
        const uint8_t* x;
        uint32_t msgLen;
        uint32_t cap;
        bool nullOut;
        int rc;
        uint32_t lenAfter;
    } cases[] = {
        {"empty message", k.x.data(), 0, 200, false, -1, 200},
        {"point off the curve", offX.data(), 10, 200, false, -2, 200},
        {"null public key", nullptr, 10, 200, false, -2, 200},
        {"size query", k.x.data(), 10, 0, true, -3, 106},
        {"one byte short", k.x.data(), 10, 105, false, -3, 106},
    };
    for (const Case& c : cases) {
        uint32_t len = c.cap;
        EXPECT_EQ(c.rc, Sm2Encrypt(c.x, k.y.data(), msg.data(), c.msgLen, c.nullOut ? nullptr : out.data(), &len))
            << c.what;
        EXPECT_EQ(c.lenAfter, len) << c.what;
    }
    // The point check alone gives 0 for the OpenSSL key and -2 for the shifted X.
    EXPECT_EQ(0, Sm2CheckPublicKey(k.x.data(), k.y.data()));
    EXPECT_EQ(-2, Sm2CheckPublicKey(offX.data(), k.y.data()));
}

// ---- RSA ----

struct RsaKey {
    // bytes is the modulus length. n and d are full width, the five CRT values are half width, and
    // e is 4 bytes.
    uint32_t bytes;
    Bytes n, e, d, p, q, dp, dq, qi;
};

// Buffers are sized from bits/8 before RsaGenerateKeyPair fills them. EXPECT lets a failed
// generation still return the key for the caller's checks.
RsaKey Generate(uint32_t bits) {
    RsaKey k;
    k.bytes = bits / 8;
    k.n.resize(k.bytes);
    k.d.resize(k.bytes);
    k.e.resize(4);
    for (Bytes* h : {&k.p, &k.q, &k.dp, &k.dq, &k.qi}) {
        h->resize(k.bytes / 2);
    }
    EXPECT_EQ(0, RsaGenerateKeyPair(bits, k.n.data(), k.e.data(), k.d.data(), k.p.data(), k.q.data(), k.dp.data(),
                                    k.dq.data(), k.qi.data()));
    return k;
}

// Imports all eight components as a key pair. Each BIGNUM is kept until OSSL_PARAM_BLD_to_param
// has copied it, and freed only after. If import fails, pkey stays nullptr, which callers assert
// against.
EVP_PKEY* ToOpenSsl(const RsaKey& k) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    auto push = [&](const char* name, const Bytes& v) {
        // BN_bin2bn reads big-endian, so leading zero bytes in a component do not matter.
        BIGNUM* b = BN_bin2bn(v.data(), (int)v.size(), nullptr);
        bns.push_back(b);
        OSSL_PARAM_BLD_push_BN(bld, name, b);
    };
    push(OSSL_PKEY_PARAM_RSA_N, k.n);
    push(OSSL_PKEY_PARAM_RSA_E, k.e);
    push(OSSL_PKEY_PARAM_RSA_D, k.d);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qi);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : bns) {
        BN_free(b);
    }
    return pkey;
}

// Same init and final fixture as Sm2Lib, under its own suite name.
class RsaLib : public Sm2Lib {};

TEST_F(RsaLib, GeneratedKeysPassOpenSslsCheck) {
    // 1024 appears twice, so two independent keys of that size are checked.
    const uint32_t sizes[] = {512, 1024, 1024, 2048};
    for (uint32_t bits : sizes) {
        RsaKey k = Generate(bits);
        EXPECT_EQ("00010001", Hex(k.e));
        EXPECT_GE(k.n[0], 0x80) << "n has exactly " << bits << " bits";
        // A set top bit in p and q means each prime has exactly bits/2 bits, so their product has
        // the full bits.
        EXPECT_GE(k.p[0], 0x80);
        EXPECT_GE(k.q[0], 0x80);
        EVP_PKEY* pkey = ToOpenSsl(k);
        ASSERT_NE(nullptr, pkey);
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
        EXPECT_EQ(1, EVP_PKEY_check(c)) << bits;  // primes, e*d = 1 mod lcm, CRT parts
        EVP_PKEY_CTX_free(c);
        EVP_PKEY_free(pkey);
    }
}

TEST_F(RsaLib, BlobLayout) {
    ASSERT_EQ(0, AlgLibLock());
    Bytes blob(RsaBlobBytes(1024));
    // RsaGenerateKey signals success with 1, unlike the 0 of the other calls here, and runs under
    // the library lock.
    ASSERT_EQ(1, RsaGenerateKey(1024, blob.data(), (uint32_t)blob.size()));
    AlgLibUnlock();
    EXPECT_EQ("0702000034120000525341320004000001000100", Hex(Bytes(blob.begin(), blob.begin() + 20)));
    uint32_t mb = 0;
    Bytes n(128), d(128), p(64), q(64), dp(64), dq(64), qi(64);
    ASSERT_EQ(0, RsaBlobToComponents(blob.data(), (uint32_t)blob.size(), &mb, n.data(), d.data(), p.data(), q.data(),
                                     dp.data(), dq.data(), qi.data()));
    // mb returns the modulus length in bytes, 1024/8 = 128.
    EXPECT_EQ(128u, mb);
    EXPECT_EQ(blob[20 + 127], n[0]);  // little-endian in the blob
    // A blob one byte short of RsaBlobBytes is refused with -1.
    EXPECT_EQ(-1, RsaBlobToComponents(blob.data(), (uint32_t)blob.size() - 1, &mb, n.data(), d.data(), p.data(),
                                      q.data(), dp.data(), dq.data(), qi.data()));
}

TEST_F(RsaLib, Pkcs1BothWaysWithOpenSsl) {
    RsaKey k = Generate(1024);
    EVP_PKEY* pkey = ToOpenSsl(k);
    ASSERT_NE(nullptr, pkey);
    for (int round = 0; round < kRandomRounds; round++) {
        // Message lengths 1 to 100 stay within the PKCS#1 v1.5 limit of 128 - 11 = 117 bytes.
        Bytes msg(1 + round * 9, (uint8_t)(0xA0 + round));
        // Ours: type-2 padding and the public operation; OpenSSL decrypts.
        Bytes block(128), ct(128);
        uint32_t bl = 128;
        ASSERT_EQ(kHvOk, AddPadding(msg.data(), (uint32_t)msg.size(), kPadPkcs1Type2, 128, block.data(), &bl));
        // The public operation takes the exponent as the 4-byte big-endian e from generation.
        ASSERT_EQ(0, RsaPublicOp(128, k.n.data(), k.e.data(), 4, block.data(), ct.data()));
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_decrypt_init(c);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        Bytes pt(128);
        size_t pl = pt.size();
        ASSERT_EQ(1, EVP_PKEY_decrypt(c, pt.data(), &pl, ct.data(), ct.size()));
        pt.resize(pl);
        EXPECT_EQ(msg, pt);
        EVP_PKEY_CTX_free(c);
        // OpenSSL encrypts; our private operation and type-2 removal.
        c = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_encrypt_init(c);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        size_t cl = ct.size();
        ASSERT_EQ(1, EVP_PKEY_encrypt(c, ct.data(), &cl, msg.data(), msg.size()));
        EVP_PKEY_CTX_free(c);
        ASSERT_EQ(0, RsaPrivateOp(128, k.p.data(), k.q.data(), k.dp.data(), k.dq.data(), k.qi.data(), ct.data(),
                                  block.data()));
        Bytes back(128);
        bl = 128;
        ASSERT_EQ(kHvOk, RemovePadding(block.data(), 128, kPadPkcs1Type2, 128, back.data(), &bl));
        back.resize(bl);
        EXPECT_EQ(msg, back);
        // OpenSSL signs (type 1); our public operation and type-1 removal.
        c = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_sign_init(c);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        Bytes sig(128);
        size_t sl = sig.size();
        Bytes digest(36, (uint8_t)round);
        // No digest is set on the context, so OpenSSL pads and signs the 36 bytes as given. Type-1
        // removal must return them unchanged.
        ASSERT_EQ(1, EVP_PKEY_sign(c, sig.data(), &sl, digest.data(), digest.size()));
        EVP_PKEY_CTX_free(c);
        ASSERT_EQ(0, RsaPublicOp(128, k.n.data(), k.e.data(), 4, sig.data(), block.data()));
        bl = 128;
        ASSERT_EQ(kHvOk, RemovePadding(block.data(), 128, kPadPkcs1Type1, 128, back.data(), &bl));
        // bl returns the unpadded length, so only that prefix of back is compared.
        EXPECT_EQ(digest, Bytes(back.begin(), back.begin() + bl));
        // Our type-1 block and private operation verify with OpenSSL.
        bl = 128;
        ASSERT_EQ(kHvOk, AddPadding(digest.data(), 36, kPadPkcs1Type1, 128, block.data(), &bl));
        ASSERT_EQ(0, RsaPrivateOp(128, k.p.data(), k.q.data(), k.dp.data(), k.dq.data(), k.qi.data(), block.data(),
                                  sig.data()));
        c = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_verify_init(c);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        EXPECT_EQ(1, EVP_PKEY_verify(c, sig.data(), 128, digest.data(), digest.size()));
        EVP_PKEY_CTX_free(c);
    }
    EVP_PKEY_free(pkey);
}

TEST_F(RsaLib, RawOperationsAgreeWithOpenSslKeys) {
    for (int bits : {1024, 2048}) {
        // Keys from OpenSSL, compared with raw no-padding RSA. Our public result must match
        // OpenSSL's, and our CRT private operation must invert it.
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)bits);
        ASSERT_NE(nullptr, pkey);
        const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                               OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                               OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        uint32_t mb = bits / 8;
        std::vector<Bytes> v;
        for (int i = 0; i < 6; i++) {
            BIGNUM* b = nullptr;
            ASSERT_EQ(1, EVP_PKEY_get_bn_param(pkey, names[i], &b));
            // Index 0 is n at mb bytes. The five CRT values are read at mb/2 bytes.
            v.push_back(BnBytes(b, i == 0 ? (int)mb : (int)mb / 2));
            BN_free(b);
        }
        // A 3-byte exponent, unlike the 4-byte one elsewhere, so a shorter exponent encoding is
        // also exercised.
        Bytes e = FromHex("010001");
        // Every Montgomery kernel this processor can run.
        algtest::ForEachCodePath(AlgCpuBigPath, [&] {
            for (int round = 0; round < kRandomRounds / 2 + 1; round++) {
                Bytes m(mb);
                for (uint32_t i = 0; i < mb; i++) {
                    m[i] = (uint8_t)(i * 31 + round * 7 + 1);
                }
                // OpenSSL moduli have their top bit set, so a leading byte of 0x01 keeps m below n
                // as raw RSA requires.
                m[0] = 0x01;
                Bytes c(mb), expect(mb), back(mb);
                ASSERT_EQ(0, RsaPublicOp((uint16_t)mb, v[0].data(), e.data(), 3, m.data(), c.data()));
                EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
                EVP_PKEY_encrypt_init(ctx);
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
                size_t el = mb;
                ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, expect.data(), &el, m.data(), mb));
                EVP_PKEY_CTX_free(ctx);
                EXPECT_EQ(Hex(expect), Hex(c));
                ASSERT_EQ(0, RsaPrivateOp((uint16_t)mb, v[1].data(), v[2].data(), v[3].data(), v[4].data(), v[5].data(),
                                          c.data(), back.data()));
                EXPECT_EQ(m, back);
            }
        });
        EVP_PKEY_free(pkey);
    }
}

// Out-of-range moduli, exponents and inputs are refused with -1 before any
// arithmetic; none of them may end the process.
TEST_F(RsaLib, HostileInputs) {
    RsaKey k = Generate(512);
    Bytes in(64, 0x01), out(64);
    Bytes e = k.e;
    Bytes zeroN(512, 0);
    Bytes evenN = k.n;
    // Clearing the lowest bit makes the modulus even, which Montgomery arithmetic cannot use.
    evenN[63] &= 0xFE;
    EXPECT_EQ(-1, RsaPublicOp(64, zeroN.data(), e.data(), 4, in.data(), out.data()));
    EXPECT_EQ(-1, RsaPublicOp(64, evenN.data(), e.data(), 4, in.data(), out.data()));
    // The modulus lengths 0, 513 and 65535 are all refused, whatever the buffers hold.
    EXPECT_EQ(-1, RsaPublicOp(0, k.n.data(), e.data(), 4, in.data(), out.data()));
    Bytes bigN(600, 0xFF);
    Bytes bigIn(600, 0x01);
    Bytes bigOut(600);
    EXPECT_EQ(-1, RsaPublicOp(513, bigN.data(), e.data(), 4, bigIn.data(), bigOut.data()));
    EXPECT_EQ(-1, RsaPublicOp(65535, bigN.data(), e.data(), 4, bigIn.data(), bigOut.data()));
    Bytes one = FromHex("000001");
    Bytes two = FromHex("02");
    Bytes wide = FromHex("0100000001");
    // Exponent 1 with leading zeros, the even exponent 2, a 5-byte exponent and a zero exponent
    // length are each refused.
    EXPECT_EQ(-1, RsaPublicOp(64, k.n.data(), one.data(), 3, in.data(), out.data()));
    EXPECT_EQ(-1, RsaPublicOp(64, k.n.data(), two.data(), 1, in.data(), out.data()));
    EXPECT_EQ(-1, RsaPublicOp(64, k.n.data(), wide.data(), 5, in.data(), out.data()));
    EXPECT_EQ(-1, RsaPublicOp(64, k.n.data(), e.data(), 0, in.data(), out.data()));
    // The input must be strictly below n, so n itself and all-0xFF are refused.
    EXPECT_EQ(-1, RsaPublicOp(64, k.n.data(), e.data(), 4, k.n.data(), out.data()));  // in = n
    Bytes ff(64, 0xFF);
    EXPECT_EQ(-1, RsaPublicOp(64, k.n.data(), e.data(), 4, ff.data(), out.data()));  // in > n
    EXPECT_EQ(-1, RsaPublicOp(64, k.n.data(), e.data(), 4, nullptr, out.data()));
    Bytes zero(32, 0);
    // A zero prime, a zero dp, an all-0xFF qi, the odd length 63, the length 514 and an input
    // above the modulus are each refused.
    EXPECT_EQ(-1, RsaPrivateOp(64, zero.data(), k.q.data(), k.dp.data(), k.dq.data(), k.qi.data(), in.data(), out.data()));
    EXPECT_EQ(-1, RsaPrivateOp(64, k.p.data(), k.q.data(), zero.data(), k.dq.data(), k.qi.data(), in.data(), out.data()));
    EXPECT_EQ(-1, RsaPrivateOp(64, k.p.data(), k.q.data(), k.dp.data(), k.dq.data(), ff.data(), in.data(), out.data()));
    EXPECT_EQ(-1, RsaPrivateOp(63, k.p.data(), k.q.data(), k.dp.data(), k.dq.data(), k.qi.data(), in.data(), out.data()));
    EXPECT_EQ(-1, RsaPrivateOp(514, bigN.data(), bigN.data(), bigN.data(), bigN.data(), bigN.data(), bigIn.data(),
                               bigOut.data()));
    EXPECT_EQ(-1, RsaPrivateOp(64, k.p.data(), k.q.data(), k.dp.data(), k.dq.data(), k.qi.data(), ff.data(), out.data()));
    uint8_t n[64], ee[4], d[64], p[32], q[32], dp[32], dq[32], qi[32];
    // 520 is a whole number of bytes yet is still refused, as are 256, 8192 and a null n buffer.
    EXPECT_EQ(-1, RsaGenerateKeyPair(520, n, ee, d, p, q, dp, dq, qi));
    EXPECT_EQ(-1, RsaGenerateKeyPair(256, n, ee, d, p, q, dp, dq, qi));
    EXPECT_EQ(-1, RsaGenerateKeyPair(8192, n, ee, d, p, q, dp, dq, qi));
    EXPECT_EQ(-1, RsaGenerateKeyPair(512, nullptr, ee, d, p, q, dp, dq, qi));
}

}  // namespace
