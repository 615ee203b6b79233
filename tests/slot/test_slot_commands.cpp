// The asymmetric, symmetric and engine commands of the card command set
// and their forwarders: the command bytes as tables, then each command
// against the virtual token's card core, with OpenSSL (and the algorithm
// library's DES) as the independent oracle of the results.
#include "tests/slot/loopback_fixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "libs/alg/alg_types.h"
#include "libs/alg/des.h"
#include "ii/slot/card/card_engine.h"
#include "ii/slot/card/card_keys.h"
#include "ii/slot/card/card_sym.h"
#include "ii/slot/card/hvk_apdu.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers

Bytes H(const std::string& hex) {
    // Reads two hex digits per byte after dropping spaces. A trailing odd digit is ignored, and an
    // empty string gives no bytes.
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Deterministic filler. Since 31 is odd, i * 31 runs through all 256 byte values every 256 bytes,
// and the i >> 8 term shifts each later 256-byte stretch, so long patterns do not repeat.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    }
    return b;
}

// DER tag-length-value: lengths under 128 take one byte, then the 0x81 and 0x82 long forms, which
// reach 65535 content bytes.
Bytes Der(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    return Cat(out, content);
}

// Builds a minimal positive INTEGER. Leading zeros are stripped, and one 0x00 is added back when
// the top bit is set, so 0x80 encodes as 02 02 00 80; an empty value encodes as zero.
Bytes DerInt(Bytes v) {
    while (v.size() > 1 && v[0] == 0) {
        v.erase(v.begin());
    }
    if (v.empty() || (v[0] & 0x80) != 0) {
        v.insert(v.begin(), 0);
    }
    return Der(0x02, v);
}

// PKCS#1 RSAPrivateKey.
Bytes RsaPrivateDer(const vtoken::RsaKey& k) {
    // Version 0, then the eight key fields in PKCS#1 order.
    Bytes seq = DerInt({0});
    for (const Bytes* b : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
        seq = Cat(seq, DerInt(*b));
    }
    return Der(0x30, seq);
}

// PKCS#1 v1.5 block type 2 of data for a modulus of k bytes.
Bytes Pkcs1Type2(const Bytes& data, size_t k) {
    // The block is 00 02, then k - len - 3 non-zero random bytes, then 00, then the data. A
    // 24-byte key under a 128-byte modulus gets 101 random bytes; data.size() + 3 must not exceed
    // k.
    Bytes em{0x00, 0x02};
    em = Cat(em, vtoken::RandomNonZero(k - data.size() - 3));
    em.push_back(0x00);
    return Cat(em, data);
}

// Always adds between 1 and block bytes, each holding that count, so aligned input gains a whole
// extra block.
Bytes Pkcs5Pad(Bytes b, size_t block) {
    size_t n = block - b.size() % block;
    b.insert(b.end(), n, static_cast<uint8_t>(n));
    return b;
}

// SM2 through OpenSSL's own SM2 (EVP), independent of the card's code.
struct EvpKey {
    // Owns one EVP_PKEY and frees it when it leaves scope.
    EVP_PKEY* key = nullptr;
    ~EvpKey() { EVP_PKEY_free(key); }
};

// Builds an SM2 key for OpenSSL from raw X || Y, plus d when given. The 0x04 prefix makes the
// uncompressed point encoding; an empty d gives a public-only key.
bool Sm2EvpKey(const Bytes& d, const Bytes& pub, EvpKey* out) {
    Bytes point = Cat({0x04}, pub);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    if (bn != nullptr) {
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    // The fromdata selection must match what was pushed: a key pair only when d is present.
    bool ok = ctx != nullptr && params != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &out->key, bn != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // BN_clear_free wipes the private scalar before freeing it, and it accepts null.
    BN_clear_free(bn);
    return ok;
}

// Deciphers C1 || C2 || C3 (C1 = X || Y) with OpenSSL's SM2 decryption.
bool OpensslSm2Decrypt(const vtoken::Sm2Key& k, const Bytes& c1c2c3, Bytes* plain) {
    // The card emits raw C1 || C2 || C3, with 32-byte coordinates and a 32-byte C3, so 96 bytes of
    // overhead. OpenSSL's SM2 takes the DER form SEQUENCE { x, y, C3, C2 }, built below.
    if (c1c2c3.size() < 96) {
        return false;
    }
    Bytes x(c1c2c3.begin(), c1c2c3.begin() + 32), y(c1c2c3.begin() + 32, c1c2c3.begin() + 64);
    Bytes c3(c1c2c3.end() - 32, c1c2c3.end()), c2(c1c2c3.begin() + 64, c1c2c3.end() - 32);
    Bytes der = Der(0x30, Cat(Cat(DerInt(x), DerInt(y)), Cat(Der(0x04, c3), Der(0x04, c2))));
    EvpKey key;
    if (!Sm2EvpKey(k.d, k.pub, &key)) {
        return false;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.key, nullptr);
    size_t n = 0;
    // The first decrypt call, with a null output, only reports the size. The second writes the
    // plain text and may shrink n.
    bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_decrypt(ctx, nullptr, &n, der.data(), der.size()) == 1;
    if (ok) {
        plain->assign(n, 0);
        ok = EVP_PKEY_decrypt(ctx, plain->data(), &n, der.data(), der.size()) == 1;
        plain->resize(n);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Verifies r || s over the digest e as given (no Z) with OpenSSL's SM2.
bool OpensslSm2Verify(const Bytes& pub, const Bytes& e, const Bytes& rs) {
    // The card's signature is r || s, 32 bytes each. OpenSSL wants DER SEQUENCE { r, s }, and
    // EVP_PKEY_verify checks it against e directly, with no hashing step.
    if (rs.size() != 64) {
        return false;
    }
    Bytes sig = Der(0x30, Cat(DerInt(Bytes(rs.begin(), rs.begin() + 32)), DerInt(Bytes(rs.begin() + 32, rs.end()))));
    EvpKey key;
    if (!Sm2EvpKey({}, pub, &key)) {
        return false;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.key, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// An empty IV selects ECB (mode flag 0); otherwise CBC. The DesCipher result must be 1.
Bytes SoftDes(uint32_t kind, const Bytes& key, const Bytes& iv, const Bytes& in, bool decrypt) {
    Bytes out(in.size());
    uint32_t n = 0;
    EXPECT_EQ(DesCipher(key.data(), kind, iv.empty() ? nullptr : iv.data(), in.data(),
                        static_cast<uint32_t>(in.size()), out.data(), &n, iv.empty() ? 0 : 1, decrypt ? 1 : 0),
              1u);
    return out;
}

// One entry per hook call: the XOR of the two file ids, and a copy of the 4-byte bitmap, empty
// when the hook got null.
std::vector<std::pair<uint16_t, Bytes>> g_hook_calls;
void RecordHook(uint32_t slot, const uint8_t bitmap[4], uint16_t pub_fid, uint16_t pri_fid) {
    EXPECT_EQ(slot, 1u);
    g_hook_calls.emplace_back(static_cast<uint16_t>(pub_fid ^ pri_fid),
                              bitmap != nullptr ? Bytes(bitmap, bitmap + 4) : Bytes());
}

// ---------------------------------------------------------------------------
// Command bytes

TEST(CardCommandBytes, KeySizeCodes) {
    // The cases fit code = (bits - 512) / 32 from 1024 up to 8672: 1536 gives 32 = 0x20, and 8672
    // gives 0xFF. 256 has its own code, 0x01. Lengths of 8704 and up, below 1024, or off the
    // 32-bit step get 0.
    const struct {
        uint32_t bits;
        uint8_t code;
    } cases[] = {{256, 0x01}, {1024, 0x10}, {2048, 0x30}, {1536, 0x20}, {4096, 0x70}, {8672, 0xFF},
                 {8704, 0x00}, {512, 0x00}, {1000, 0x00}, {0, 0x00}, {255, 0x00}, {992, 0x00}};
    for (const auto& c : cases) {
        EXPECT_EQ(CosKeySizeCode(c.bits), c.code) << c.bits;
    }
}

// The command is 80 46, then P1 01 with Lc 4 and both file ids, or P1 03 with Lc 0 when either id
// is 0, with the size code in P2. An unknown size builds nothing.
TEST(CardCommandBytes, GenerateKeyPair) {
    const struct {
        uint32_t bits;
        uint16_t pub, pri;
        const char* bytes;
    } cases[] = {
        {2048, 0x8001, 0x9001, "80 46 01 30 04 80 01 90 01"},
        {1024, 0x8000, 0x9000, "80 46 01 10 04 80 00 90 00"},
        {256, 0x8002, 0x9002, "80 46 01 01 04 80 02 90 02"},
        {1024, 0, 0x9001, "80 46 03 10 00"},
        {256, 0x8001, 0, "80 46 03 01 00"},
        {2048, 0, 0, "80 46 03 30 00"},
        {777, 0x8001, 0x9001, ""},
    };
    for (const auto& c : cases) {
        uint8_t out[COS_GEN_KEY_COMMAND_MAX];
        uint32_t n = CosBuildGenKeyPair(c.bits, c.pub, c.pri, out);
        EXPECT_EQ(Bytes(out, out + n), H(c.bytes)) << c.bits << " " << std::hex << c.pub;
    }
    // A null output builds nothing.
    EXPECT_EQ(CosBuildGenKeyPair(1024, 1, 2, nullptr), 0u);
}

// SM2 replies are 03 01 00 01, then X and Y. RSA replies are 02, the modulus byte length in two
// bytes, a zero, the modulus, then a four-byte exponent, which is returned without its leading
// zeros.
TEST(CardCommandBytes, KeyPairReplies) {
    Bytes x = Pattern(32, 1), y = Pattern(32, 2), n1024 = Pattern(128, 3), n2048 = Pattern(256, 4);
    Bytes sm2 = Cat(Cat(H("03 01 00 01"), x), y);
    Bytes rsa = Cat(Cat(H("02 00 80 00"), n1024), H("00 01 00 01"));
    Bytes rsa2048 = Cat(Cat(H("02 01 00 00"), n2048), H("00 00 00 03"));
    const struct {
        const char* what;
        uint32_t bits;
        Bytes reply;
        uint32_t rc;
        Bytes key;
        Bytes exponent;
    } cases[] = {
        {"sm2", 256, sm2, 0, Cat(x, y), {}},
        {"sm2 with more", 256, Cat(sm2, H("00 00")), 0, Cat(x, y), {}},
        {"sm2 short", 256, Bytes(sm2.begin(), sm2.end() - 1), SLOT_E_MALFORMED, {}, {}},
        {"sm2 empty", 256, {}, SLOT_E_MALFORMED, {}, {}},
        {"rsa-1024", 1024, rsa, 0, n1024, H("01 00 01")},
        {"rsa-2048", 2048, rsa2048, 0, n2048, H("03")},
        {"rsa exponent cut", 1024, Bytes(rsa.begin(), rsa.end() - 1), SLOT_E_MALFORMED, {}, {}},
        {"rsa modulus cut", 1024, Bytes(rsa.begin(), rsa.begin() + 100), SLOT_E_MALFORMED, {}, {}},
        {"rsa header only", 1024, H("02 00 80"), SLOT_E_MALFORMED, {}, {}},
        {"rsa other size", 2048, rsa, SLOT_E_MALFORMED, {}, {}},
        {"rsa length beyond reply", 1024, Cat(H("02 FF FF 00"), n1024), SLOT_E_MALFORMED, {}, {}},
        {"rsa zero exponent", 1024, Cat(Cat(H("02 00 80 00"), n1024), H("00 00 00 00")), SLOT_E_MALFORMED, {}, {}},
        {"no size code", 1000, rsa, SLOT_E_BAD_ARGUMENT, {}, {}},
        {"too big for the record", 4096, rsa, SLOT_E_BAD_ARGUMENT, {}, {}},
    };
    for (const auto& c : cases) {
        CosPublicKey key;
        // Filled with 0xEE, so the zero check on the tail of key shows the parser clears the key
        // bytes it does not use.
        memset(&key, 0xEE, sizeof key);
        uint8_t dummy = 0;
        // The pointer is never null, even for the empty reply, so that case is decided by the
        // length alone.
        const uint8_t* reply = c.reply.empty() ? &dummy : c.reply.data();
        ASSERT_EQ(CosParseGenKeyReply(c.bits, reply, static_cast<uint32_t>(c.reply.size()), &key), c.rc) << c.what;
        if (c.rc != 0) {
            continue;
        }
        EXPECT_EQ(key.bits, c.bits) << c.what;
        EXPECT_EQ(key.sm2, c.bits == 256 ? 1u : 0u) << c.what;
        EXPECT_EQ(Bytes(key.key, key.key + key.key_len), c.key) << c.what;
        EXPECT_EQ(Bytes(key.exponent, key.exponent + key.exponent_len), c.exponent) << c.what;
        EXPECT_TRUE(std::all_of(key.key + key.key_len, key.key + sizeof key.key, [](uint8_t b) { return b == 0; }));
    }
}

// After 80 FA 00 02 and a three-byte Lc come 12 bytes ending in the wrapping, public and private
// file ids. Next comes C0 with a two-byte length and the wrapped key, present when flag bit 0 is
// set, then C1 with the wrapped private part. Here 12 + 6 + 5 = 23 = 0x17.
TEST(CardCommandBytes, EnvelopeImport) {
    Bytes c0 = H("AA BB CC"), c1 = H("11 22");
    CosEnvelopeRecord rec = {0x101, 0x80, c0.data(), 3, c1.data(), 2};
    uint8_t out[64];
    uint32_t n = 0;
    ASSERT_EQ(CosBuildEnvelopeImport(&rec, 0x9001, 0x8004, 0x9004, out, sizeof out, &n), 0u);
    EXPECT_EQ(Bytes(out, out + n),
              H("80 FA 00 02 00 00 17 01 00 00 00 01 80 90 01 80 04 90 04 C0 00 03 AA BB CC C1 00 02 11 22"));
    // Without the wrapped key part.
    rec.flags = 0x100;
    // Without C0: 12 + 5 = 17 = 0x11.
    ASSERT_EQ(CosBuildEnvelopeImport(&rec, 0, 0, 0x9005, out, sizeof out, &n), 0u);
    EXPECT_EQ(Bytes(out, out + n), H("80 FA 00 02 00 00 11 01 00 00 00 00 80 00 00 00 00 90 05 C1 00 02 11 22"));
    // A buffer too small reports the length; missing parts are refused.
    rec.flags = 1;
    EXPECT_EQ(CosBuildEnvelopeImport(&rec, 0, 0, 0x9005, out, 10, &n), SLOT_E_BUFFER_TOO_SMALL);
    // 7 + 23 = 30 bytes are reported, although only 10 bytes of room were given.
    EXPECT_EQ(n, 30u);
    rec.wrapped_key = nullptr;
    EXPECT_EQ(CosBuildEnvelopeImport(&rec, 0, 0, 0x9005, out, sizeof out, &n), SLOT_E_BAD_ARGUMENT);
    rec.wrapped_key = c0.data();
    // An empty private part is refused, and so is one of 4100 bytes below.
    rec.wrapped_private_len = 0;
    EXPECT_EQ(CosBuildEnvelopeImport(&rec, 0, 0, 0x9005, out, sizeof out, &n), SLOT_E_BAD_ARGUMENT);
    Bytes big(4100);
    rec.wrapped_private = big.data();
    rec.wrapped_private_len = 4100;
    EXPECT_EQ(CosBuildEnvelopeImport(&rec, 0, 0, 0x9005, out, sizeof out, &n), SLOT_E_BAD_ARGUMENT);
    EXPECT_EQ(CosBuildEnvelopeImport(nullptr, 0, 0, 0x9005, out, sizeof out, &n), SLOT_E_BAD_ARGUMENT);
}

// Sign is 80 3A 03 00, Lc = e + 2, then e and the private file id. Verify is 80 30 03 00, Lc = e +
// 64 + 2 = 0x62, then e, r || s and the public file id.
TEST(CardCommandBytes, Sm2SignAndVerify) {
    Bytes e = Pattern(32, 9), rs = Pattern(64, 7);
    uint8_t out[300];
    uint32_t n = CosBuildSm2Sign(0x9003, e.data(), 32, out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), Cat(Cat(H("80 3A 03 00 22"), e), H("90 03")));
    n = CosBuildSm2Verify(0x8003, e.data(), 32, rs.data(), 64, out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), Cat(Cat(Cat(H("80 30 03 00 62"), e), rs), H("80 03")));
    Bytes big(254);
    // 253 + 2 = 255 is the largest one-byte Lc, giving 5 + 255 = 260 bytes; 254 would need 256 and
    // builds nothing.
    EXPECT_EQ(CosBuildSm2Sign(0x9003, big.data(), 253, out, sizeof out), 260u);
    EXPECT_EQ(CosBuildSm2Sign(0x9003, big.data(), 254, out, sizeof out), 0u);
    EXPECT_EQ(CosBuildSm2Sign(0x9003, e.data(), 0, out, sizeof out), 0u);
    // 38 bytes is one short of the 39 this command needs.
    EXPECT_EQ(CosBuildSm2Sign(0x9003, e.data(), 32, out, 38), 0u);
    // 189 + 64 + 2 = 255, the same ceiling for verify.
    EXPECT_EQ(CosBuildSm2Verify(0x8003, big.data(), 189, rs.data(), 64, out, sizeof out), 260u);
    EXPECT_EQ(CosBuildSm2Verify(0x8003, big.data(), 190, rs.data(), 64, out, sizeof out), 0u);
    EXPECT_EQ(CosBuildSm2Verify(0x8003, e.data(), 32, nullptr, 64, out, sizeof out), 0u);
}

// P1 is 00 or 01 for the direction in ECB, and 0x42 or 0x43 with chaining, where the 8- or 16-byte
// IV goes before the data and counts in Lc. Lengths over 255 use the 00 hi lo form: 300 is 01 2C,
// and 8 + 300 is 01 34.
TEST(CardCommandBytes, SymmetricCipher) {
    Bytes d8 = Pattern(8, 1), iv8 = Pattern(8, 2), iv16 = Pattern(16, 3), d300 = Pattern(300, 4);
    const struct {
        uint8_t key, mode;
        uint32_t decrypt;
        Bytes iv, data;
        Bytes bytes;
    } cases[] = {
        {0xF0, 0, 0, {}, d8, Cat(H("80 F8 00 F0 08"), d8)},
        {0xF0, 0, 1, {}, d8, Cat(H("80 F8 01 F0 08"), d8)},
        {0x21, 0, 0, iv8, d8, Cat(H("80 F8 00 21 08"), d8)},  // no IV sent without chaining
        {0xF0, 2, 0, iv8, d8, Cat(Cat(H("80 F8 42 F0 10"), iv8), d8)},
        {0xF0, 2, 1, iv16, d8, Cat(Cat(H("80 F8 43 F0 18"), iv16), d8)},
        {0xF0, 0, 0, {}, d300, Cat(H("80 F8 00 F0 00 01 2C"), d300)},
        {0xF0, 2, 0, iv8, d300, Cat(Cat(H("80 F8 42 F0 00 01 34"), iv8), d300)},
        {0xF0, 1, 0, iv8, d8, {}},   // not a card mode
        {0xF0, 2, 0, {}, d8, {}},    // chaining without IV
        {0xF0, 0, 2, {}, d8, {}},    // no such direction
        {0xF0, 0, 0, {}, {}, {}},    // no data
    };
    for (const auto& c : cases) {
        uint8_t out[2048];
        uint32_t n = CosBuildSymCipher(c.key, c.mode, c.decrypt, c.iv.empty() ? nullptr : c.iv.data(),
                                       static_cast<uint32_t>(c.iv.size()), c.data.empty() ? nullptr : c.data.data(),
                                       static_cast<uint32_t>(c.data.size()), out, sizeof out);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << int(c.mode) << " " << c.decrypt << " " << c.data.size();
    }
    Bytes big(1025);
    uint8_t out[2048];
    // 1024 data bytes is the ceiling: 7 header bytes + 1024 = 1031. 1025 builds nothing.
    EXPECT_EQ(CosBuildSymCipher(0xF0, 0, 0, nullptr, 0, big.data(), 1024, out, sizeof out), 1031u);
    EXPECT_EQ(CosBuildSymCipher(0xF0, 0, 0, nullptr, 0, big.data(), 1025, out, sizeof out), 0u);
}

// Context mode 1 becomes card mode 2, and context mode 2 becomes card mode 0. Any other value
// returns 4 and leaves the output untouched.
TEST(CardCommandBytes, ContextModeToCardMode) {
    const struct {
        uint32_t context;
        uint32_t rc;
        uint8_t card;
    } cases[] = {{1, 0, 2}, {2, 0, 0}, {0, 4, 0x77}, {3, 4, 0x77}, {4, 4, 0x77}, {5, 4, 0x77}};
    for (const auto& c : cases) {
        uint8_t card = 0x77;
        EXPECT_EQ(CardCipherMode(c.context, &card), c.rc) << c.context;
        EXPECT_EQ(card, c.card) << c.context;
    }
    EXPECT_EQ(CardCipherMode(1, nullptr), SLOT_E_BAD_ARGUMENT);
}

// Results are 0, 10 for a length out of range, and 4 for an unknown phase or instruction. Some
// edges: public phase 3 takes 1 to 928 bytes; public phase 0 passes 64, 832 and 896 but not 65 or
// 960; private phase 3 takes up to 3072; private phase 2 needs at least 32.
TEST(CardCommandBytes, EngineLimits) {
    const uint8_t pub = COS_ENGINE_PUBLIC, pri = COS_ENGINE_PRIVATE;
    const struct {
        uint8_t ins, phase;
        uint32_t len, rc;
    } cases[] = {
        {pub, 0, 64, 0},     {pub, 0, 832, 0},   {pub, 0, 896, 0},  {pub, 0, 960, 10}, {pub, 0, 65, 10},
        {pub, 0, 0, 10},     {pub, 1, 32, 0},    {pub, 1, 96, 0},   {pub, 1, 64, 10},  {pub, 1, 31, 10},
        {pub, 1, 0, 10},     {pub, 2, 0, 0},     {pub, 2, 928, 0},  {pub, 2, 929, 10}, {pub, 3, 1, 0},
        {pub, 3, 928, 0},    {pub, 3, 929, 10},  {pri, 0, 64, 0},   {pri, 0, 4096, 0}, {pri, 0, 100, 10},
        {pri, 0, 0, 10},     {pri, 1, 32, 0},    {pri, 1, 1056, 0}, {pri, 1, 48, 10},  {pri, 2, 32, 0},
        {pri, 2, 31, 10},    {pri, 2, 5000, 0},  {pri, 3, 0, 0},    {pri, 3, 3072, 0}, {pri, 3, 3073, 10},
        {pri, 3, 1022, 0},   {pri, 3, 2046, 0},  {pri, 3, 1021, 0}, {pri, 3, 2047, 0},
        {pub, 4, 32, 4},     {0x33, 0, 64, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CosEngineCheck(c.ins, c.phase, c.len), c.rc)
            << std::hex << int(c.ins) << " phase " << int(c.phase) << " len " << std::dec << c.len;
    }
}

// Long inputs split into 1024-byte commands. In a phase-3 run the commands before the last go out
// as phase 1; in a phase-2 run they go out as phase 0. So only the last command carries the
// requested phase. 3000 bytes split as 1024, 1024, then 952 + 2 = 0x3BA.
TEST(CardCommandBytes, EngineChunks) {
    Bytes data = Pattern(3000, 5);
    const struct {
        uint8_t ins, phase;
        uint32_t len;
        std::vector<std::string> heads;  // header and Lc of each command
        std::vector<uint32_t> chunks;    // data bytes of each (without the id)
    } cases[] = {
        {0x32, 1, 32, {"80 32 01 00 22"}, {32}},
        {0x32, 0, 832, {"80 32 00 00 00 03 40"}, {832}},
        {0x32, 2, 40, {"80 32 02 00 28"}, {40}},
        {0x32, 3, 253, {"80 32 03 00 FF"}, {253}},
        {0x32, 3, 254, {"80 32 03 00 00 01 00"}, {254}},
        {0x34, 3, 0, {"80 34 03 00 02"}, {0}},
        {0x34, 3, 3000, {"80 34 01 00 00 04 00", "80 34 01 00 00 04 00", "80 34 03 00 00 03 BA"}, {1024, 1024, 952}},
        {0x34, 3, 2048, {"80 34 01 00 00 04 00", "80 34 03 00 00 04 02"}, {1024, 1024}},
        {0x34, 3, 2046, {"80 34 01 00 00 04 00", "80 34 03 00 00 04 00"}, {1024, 1022}},
        {0x34, 2, 2100, {"80 34 00 00 00 04 00", "80 34 00 00 00 04 00", "80 34 02 00 34"}, {1024, 1024, 52}},
        {0x34, 0, 2048, {"80 34 00 00 00 04 00", "80 34 00 00 00 04 00"}, {1024, 1024}},
        {0x34, 1, 1056, {"80 34 01 00 00 04 00", "80 34 01 00 22"}, {1024, 32}},
    };
    for (const auto& c : cases) {
        // One command per 1024 data bytes, and at least one even for no data.
        uint32_t count = CosEngineCommandCount(c.len);
        ASSERT_EQ(count, c.heads.size()) << c.len;
        uint32_t from = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t out[COS_ENGINE_COMMAND_MAX];
            uint32_t n = CosBuildEngineCommand(c.ins, c.phase, 0x8007, data.data(), c.len, i, out, sizeof out);
            Bytes head = H(c.heads[i]);
            // Only the last command of phase 1 or 3 carries the two-byte key file id, counted in
            // its Lc: 32 + 2 = 0x22 and 253 + 2 = 0xFF, while 254 + 2 forces the three-byte Lc.
            bool fid = i + 1 == count && (c.phase == 1 || c.phase == 3);
            Bytes want = Cat(Cat(head, Bytes(data.begin() + from, data.begin() + from + c.chunks[i])),
                             fid ? H("80 07") : Bytes());
            EXPECT_EQ(Bytes(out, out + n), want) << int(c.phase) << " " << c.len << " #" << i;
            from += c.chunks[i];
        }
        uint8_t out[COS_ENGINE_COMMAND_MAX];
        // An index equal to the count is out of range and builds nothing.
        EXPECT_EQ(CosBuildEngineCommand(c.ins, c.phase, 0x8007, data.data(), c.len, count, out, sizeof out), 0u);
    }
}

// The cases fit len plus 32 for a call that opens a run, plus 64 for a final call after earlier
// ones, and plus 96 for a run's only call. A length of 0x80000000 reports 0xFFFFFFFF instead.
TEST(CardCommandBytes, StreamOutputSizes) {
    const struct {
        uint32_t started, len, final_call, need;
    } cases[] = {
        {0, 1024, 0, 1056}, {1, 1024, 0, 1024}, {1, 952, 1, 1016}, {0, 952, 1, 1048},
        {0, 0, 1, 96},      {1, 0, 1, 64},      {0, 0, 0, 32},     {1, 0, 0, 0},
        {0, 0x80000000u, 0, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CosEngineStreamNeed(c.started, c.len, c.final_call), c.need) << c.started << " " << c.len;
    }
}

// Each step is a phase, an offset into the caller's data, and a length. In the first case, 32
// bytes open the run, 832 go in the middle, and 128 complete the 1024. Updates whose lengths are
// not multiples of 64 (10, 32, 40, 100) are refused with 10. The private engine (0x34) refuses a
// lone final call of 40 bytes but takes 96.
TEST(CardCommandBytes, StreamPlans) {
    struct Step {
        uint8_t phase;
        uint32_t offset, len;
    };
    const struct {
        uint8_t ins;
        uint32_t started, len, final_call, rc;
        std::vector<Step> steps;
    } cases[] = {
        // First update: 32 bytes first, the middle in 832s, 32 kept back.
        {0x32, 0, 1024, 0, 0, {{1, 0, 32}, {0, 32, 832}, {0, 864, 128}}},
        {0x32, 0, 64, 0, 0, {{1, 0, 32}}},
        // Later update: carry and 32 new bytes, then the rest.
        {0x32, 1, 1024, 0, 0, {{0, 0, 64}, {0, 64, 832}, {0, 896, 128}}},
        {0x32, 1, 64, 0, 0, {{0, 0, 64}}},
        {0x32, 1, 0, 0, 0, {}},
        {0x32, 0, 0, 0, 0, {}},
        // Final after updates: 32 to 95 bytes go last.
        {0x32, 1, 952, 1, 0, {{0, 0, 64}, {0, 64, 832}, {2, 896, 88}}},
        {0x34, 1, 1048, 1, 0, {{0, 0, 64}, {0, 64, 832}, {0, 896, 128}, {2, 1024, 56}}},
        {0x32, 1, 0, 1, 0, {{2, 0, 32}}},
        {0x32, 1, 10, 1, 0, {{2, 0, 42}}},
        {0x32, 1, 64, 1, 0, {{0, 0, 64}, {2, 64, 32}}},
        // Final as the only call.
        {0x32, 0, 32, 1, 0, {{3, 0, 32}}},
        {0x32, 0, 0, 1, 0, {{3, 0, 0}}},
        {0x32, 0, 40, 1, 0, {{1, 0, 32}, {2, 32, 8}}},
        {0x34, 0, 40, 1, 10, {}},
        {0x34, 0, 96, 1, 0, {{1, 0, 32}, {2, 32, 64}}},
        {0x34, 0, 300, 1, 0, {{1, 0, 32}, {0, 32, 192}, {2, 224, 76}}},
        // Updates that cannot keep whole blocks.
        {0x32, 0, 100, 0, 10, {}},
        {0x32, 1, 40, 0, 10, {}},
        {0x32, 0, 32, 0, 10, {}},
        {0x32, 0, 10, 0, 10, {}},
    };
    for (const auto& c : cases) {
        // Starting at 99 shows the count is reset to 0 on a refusal.
        uint32_t count = 99;
        ASSERT_EQ(CosEngineStreamPlan(c.ins, c.started, c.len, c.final_call, &count), c.rc)
            << c.started << " " << c.len << " " << c.final_call;
        if (c.rc != 0) {
            EXPECT_EQ(count, 0u);
            continue;
        }
        ASSERT_EQ(count, c.steps.size()) << c.started << " " << c.len << " " << c.final_call;
        for (uint32_t i = 0; i < count; ++i) {
            CosEngineStep s;
            ASSERT_EQ(CosEngineStreamStep(c.started, c.len, c.final_call, i, &s), 0u);
            EXPECT_EQ(s.phase, c.steps[i].phase) << c.len << " #" << i;
            EXPECT_EQ(s.offset, c.steps[i].offset) << c.len << " #" << i;
            EXPECT_EQ(s.len, c.steps[i].len) << c.len << " #" << i;
        }
        CosEngineStep s;
        // An index equal to the step count is out of range.
        EXPECT_EQ(CosEngineStreamStep(c.started, c.len, c.final_call, count, &s), SLOT_E_BAD_ARGUMENT);
    }
}

// Bytes 0 and 1 mark public key files; bytes 2 and 3 mark private ones. Index i sets bit i % 8 of
// byte i / 8 in its half: public 9 sets 0x02 in byte 1. Existing bits stay, and indexes of 16 or
// more change nothing.
TEST(CardCommandBytes, KeyFileBitmap) {
    const struct {
        uint32_t pub, pri;
        const char* before;
        const char* after;
    } cases[] = {
        {0, 0, "00 00 00 00", "01 00 01 00"},       {3, 3, "01 00 01 00", "09 00 09 00"},
        {9, 9, "00 00 00 00", "00 02 00 02"},       {15, 7, "00 00 00 00", "00 80 80 00"},
        {4, 12, "FF 03 FF 03", "FF 03 FF 13"},      {16, 17, "00 00 00 00", "00 00 00 00"},
    };
    for (const auto& c : cases) {
        Bytes b = H(c.before);
        HvkMarkKeyFiles(b.data(), c.pub, c.pri);
        EXPECT_EQ(b, H(c.after)) << c.pub << " " << c.pri;
    }
    EXPECT_EQ(HvkApduReserved(), 264u);
}

// ---------------------------------------------------------------------------
// Against the card

class Commands : public Loopback {
protected:
    // Opens the token, derives the PIN key from the 8-byte factory PIN and the 16-character device
    // id, then verifies it. It clears the card log and the traces so each test sees only its own
    // commands.
    void OpenVerified() {
        Open(vtoken::kVersionC);
        char id[17];
        ASSERT_EQ(CosGetDeviceId(1, id), 0u);
        uint8_t key[16];
        ASSERT_EQ(PinKeyDerive(reinterpret_cast<const uint8_t*>(vtoken::kFactoryPin), 8, id, key), 0u);
        ASSERT_EQ(CardPinVerify(1, 1, key), 0u);
        card_->TakeLog();
        g_traces.clear();
    }
    void TearDown() override {
        // Clears the hook so no later test calls RecordHook.
        HvkSetKeyFilesChangedHook(nullptr);
        Loopback::TearDown();
    }
    // Puts an SM2 pair whose private half the test knows into key index k.
    vtoken::Sm2Key InstallSm2(size_t k) {
        // Zeroes the key files 0x8000 + k and 0x9000 + k, then writes a four-byte record header
        // followed by X || Y or d, so the test knows the private scalar.
        vtoken::Sm2Key key = vtoken::Sm2Generate();
        Bytes pub = Cat(Bytes(vtoken::kSm2PublicRecord, vtoken::kSm2PublicRecord + 4), key.pub);
        Bytes pri = Cat(Bytes(vtoken::kSm2PrivateRecord, vtoken::kSm2PrivateRecord + 4), key.d);
        Bytes& fpub = card_->files()[static_cast<uint16_t>(0x8000 + k)];
        Bytes& fpri = card_->files()[static_cast<uint16_t>(0x9000 + k)];
        std::fill(fpub.begin(), fpub.end(), 0);
        std::fill(fpri.begin(), fpri.end(), 0);
        std::copy(pub.begin(), pub.end(), fpub.begin());
        std::copy(pri.begin(), pri.end(), fpri.begin());
        return key;
    }
    Bytes RsaPublic(uint16_t fid, const Bytes& in) {
        // Gives 512 bytes of room, then cuts the result to the length the card returned.
        Bytes out(512);
        uint32_t n = static_cast<uint32_t>(out.size());
        EXPECT_EQ(CosPublicKeyOp(1, fid, in.data(), static_cast<uint32_t>(in.size()), out.data(), &n), 0u);
        out.resize(n);
        return out;
    }
    Bytes RsaPrivate(uint16_t fid, const Bytes& in) {
        Bytes out(512);
        uint32_t n = static_cast<uint32_t>(out.size());
        EXPECT_EQ(CosPrivateKeyOp(1, fid, in.data(), static_cast<uint32_t>(in.size()), out.data(), &n), 0u);
        out.resize(n);
        return out;
    }
    // Only the first 8 bytes of the secret (16 hex digits) are searched for in the traces.
    static bool AnyTraceHas(const Bytes& secret) { return TracesContain(Hex(secret).substr(0, 16)); }
};

TEST_F(Commands, GeneratedKeyPairsMatchTheCardsFiles) {
    OpenVerified();
    const struct {
        uint32_t bits;
        uint16_t pub, pri;
    } cases[] = {{1024, 0x8001, 0x9001}, {2048, 0x8002, 0x9002}, {256, 0x8003, 0x9003}};
    for (const auto& c : cases) {
        CosPublicKey key;
        ASSERT_EQ(CosGenKeyPair(1, c.bits, c.pub, c.pri, &key), 0u) << c.bits;
        // A key file starts with a four-byte header before the key bytes.
        const Bytes& file = card_->files()[c.pub];
        if (c.bits == 256) {
            EXPECT_EQ(key.sm2, 1u);
            EXPECT_EQ(Bytes(key.key, key.key + 64), Bytes(file.begin() + 4, file.begin() + 68));
            EXPECT_TRUE(vtoken::Sm2OnCurve(Bytes(key.key, key.key + 64)));
            continue;
        }
        ASSERT_EQ(key.key_len, c.bits / 8);
        Bytes n(key.key, key.key + key.key_len), e(key.exponent, key.exponent + key.exponent_len);
        EXPECT_EQ(n, Bytes(file.begin() + 4, file.begin() + 4 + key.key_len));
        EXPECT_EQ(e, H("01 00 01"));
        // The private half answers for the public half the test now holds.
        Bytes m = Pattern(key.key_len, 0x42);
        m[0] = 0x01;
        Bytes s = RsaPrivate(c.pri, m), back;
        ASSERT_TRUE(vtoken::RsaPublic(n, e, s, &back));
        EXPECT_EQ(back, m);
    }
    // A pair kept only for the next import writes no key file.
    Bytes before = card_->files()[0x8004];
    CosPublicKey key;
    // With both file ids 0, the pair is kept for the next import, and file 0x8004 stays as it was.
    ASSERT_EQ(CosGenKeyPair(1, 1024, 0, 0, &key), 0u);
    EXPECT_EQ(key.key_len, 128u);
    EXPECT_EQ(card_->files()[0x8004], before);
    // 1000 bits has no size code, and 4096 bits does not fit the key record.
    EXPECT_EQ(CosGenKeyPair(1, 1000, 0x8001, 0x9001, &key), SLOT_E_BAD_ARGUMENT);
    EXPECT_EQ(CosGenKeyPair(1, 4096, 0x8001, 0x9001, &key), SLOT_E_BAD_ARGUMENT);
    // A public-range id given as the private file is refused by the card with 6A82.
    EXPECT_EQ(CosGenKeyPair(1, 1024, 0x8001, 0x8002, &key), 0x80616A82u);
    // Generation is traced in full; 80 46 01 10 is the 1024-bit command.
    EXPECT_TRUE(TracesContain("PLAINSEND=80460110"));
}

TEST_F(Commands, GenerationMarksBothKeyFilesInTheBitmap) {
    OpenVerified();
    HvkSetKeyFilesChangedHook(RecordHook);
    g_hook_calls.clear();
    // The key file bitmap sits at bytes 353 to 356 of the root file.
    Bytes& root = card_->files()[vtoken::kFidRoot];
    root[353] = 0x01;  // index 0 taken already
    root[355] = 0x01;
    // Index 3 joins index 0: 09 00 09 00.
    ASSERT_EQ(HvkGenKeyPair(1, 1024, 0x8003, 0x9003, nullptr), 0u);
    EXPECT_EQ(Bytes(root.begin() + 353, root.begin() + 357), H("09 00 09 00"));
    // Index 10 sets bit 2 of byte 1, giving 04 in each half.
    ASSERT_EQ(HvkGenKeyPair(1, 256, 0x800A, 0x900A, nullptr), 0u);
    EXPECT_EQ(Bytes(root.begin() + 353, root.begin() + 357), H("09 04 09 04"));
    ASSERT_EQ(g_hook_calls.size(), 2u);
    EXPECT_EQ(g_hook_calls[1].second, H("09 04 09 04"));
    // The hook hears the new bitmap and the XOR of the pair's ids.
    EXPECT_EQ(g_hook_calls[1].first, 0x800A ^ 0x900A);
    // Pairs that are not stored, or fail, leave the bitmap alone.
    ASSERT_EQ(HvkGenKeyPair(1, 1024, 0x8005, 0, nullptr), 0u);
    // A pair with no private file, a card refusal, and index 16 (beyond the 16 bits of each half)
    // all leave the bitmap and the hook untouched.
    EXPECT_EQ(HvkGenKeyPair(1, 1024, 0x8005, 0x8006, nullptr), 0x80616A82u);
    EXPECT_EQ(HvkGenKeyPair(1, 1024, 0x8010, 0x9010, nullptr), SLOT_E_BAD_ARGUMENT);
    EXPECT_EQ(Bytes(root.begin() + 353, root.begin() + 357), H("09 04 09 04"));
    EXPECT_EQ(g_hook_calls.size(), 2u);
    // Without a hook the card's bitmap is still written.
    HvkSetKeyFilesChangedHook(nullptr);
    // Index 1 adds 0x02: 0B 04 0B 04.
    ASSERT_EQ(HvkGenKeyPair(1, 1024, 0x8001, 0x9001, nullptr), 0u);
    EXPECT_EQ(Bytes(root.begin() + 353, root.begin() + 357), H("0B 04 0B 04"));
    // A bitmap step that fails is reported; the pair stays on the card, and
    // the hook hears of the new key files without a bitmap.
    HvkSetKeyFilesChangedHook(RecordHook);
    // With the root file gone, the bitmap step fails with 6A82. Yet the key file is written; its
    // first byte, 0x02, shows it.
    card_->files().erase(vtoken::kFidRoot);
    EXPECT_EQ(HvkGenKeyPair(1, 1024, 0x8002, 0x9002, nullptr), 0x80616A82u);
    EXPECT_EQ(card_->files()[0x8002][0], 0x02);
    ASSERT_EQ(g_hook_calls.size(), 3u);
    EXPECT_EQ(g_hook_calls[2].first, 0x8002 ^ 0x9002);
    EXPECT_TRUE(g_hook_calls[2].second.empty());
}

// Builds an envelope the card can open. A random non-zero 24-byte 3DES key enciphers the
// PKCS#5-padded PKCS#1 private key in ECB. That key is PKCS#1 type-2 padded and enciphered under
// the temporary pair's public key.
TEST_F(Commands, RsaKeyImportedUnderTheTemporaryPairDecryptsAndSigns) {
    OpenVerified();
    CosPublicKey wrap;
    ASSERT_EQ(CosGenKeyPair(1, 1024, 0, 0, &wrap), 0u);
    Bytes wn(wrap.key, wrap.key + wrap.key_len), we(wrap.exponent, wrap.exponent + wrap.exponent_len);

    vtoken::RsaKey imported = vtoken::RsaGenerate(1024);
    Bytes sym = vtoken::RandomNonZero(24), body, wrapped;
    ASSERT_TRUE(vtoken::Cipher("DES-EDE3-ECB", true, sym, {}, Pkcs5Pad(RsaPrivateDer(imported), 8), &body));
    ASSERT_TRUE(vtoken::RsaPublic(wn, we, Pkcs1Type2(sym, wn.size()), &wrapped));
    CosEnvelopeRecord rec = {1, 0, wrapped.data(), static_cast<uint32_t>(wrapped.size()), body.data(),
                             static_cast<uint32_t>(body.size())};
    // A wrapping file id of 0 selects the temporary pair made above.
    ASSERT_EQ(HvkEnvelopeImport(1, 0, 0x8004, 0x9004, &rec), 0u);

    Bytes m = Pattern(128, 0x11);
    // A leading zero keeps m below the modulus.
    m[0] = 0x00;
    Bytes want;
    ASSERT_TRUE(vtoken::RsaPrivateCrt(imported.p, imported.q, imported.dp, imported.dq, imported.qinv, m, &want));
    // The card's private operation must equal a CRT computation with the imported key, and the
    // card's public key must undo it.
    EXPECT_EQ(RsaPrivate(0x9004, m), want);
    EXPECT_EQ(RsaPublic(0x8004, want), m);
    // Neither the wrapped parts nor the key reach the trace.
    EXPECT_TRUE(TracesContain("PLAINSEND=80FA000200"));
    // The import command is traced by its header and first Lc byte only, so neither envelope part
    // reaches the trace.
    EXPECT_FALSE(AnyTraceHas(body));
    EXPECT_FALSE(AnyTraceHas(wrapped));
    EXPECT_FALSE(AnyTraceHas(imported.p));
}

// The same envelope under a stored 2048-bit pair, this time with a 16-byte two-key 3DES key and
// the record's second field set to 1.
TEST_F(Commands, RsaKeyImportedUnderAStoredKey) {
    OpenVerified();
    CosPublicKey wrap;
    ASSERT_EQ(CosGenKeyPair(1, 2048, 0x8001, 0x9001, &wrap), 0u);
    Bytes wn(wrap.key, wrap.key + wrap.key_len), we(wrap.exponent, wrap.exponent + wrap.exponent_len);
    vtoken::RsaKey imported = vtoken::RsaGenerate(2048);
    Bytes sym = vtoken::RandomNonZero(16), body, wrapped;
    ASSERT_TRUE(vtoken::Cipher("DES-EDE-ECB", true, sym, {}, Pkcs5Pad(RsaPrivateDer(imported), 8), &body));
    ASSERT_TRUE(vtoken::RsaPublic(wn, we, Pkcs1Type2(sym, wn.size()), &wrapped));
    CosEnvelopeRecord rec = {1, 1, wrapped.data(), static_cast<uint32_t>(wrapped.size()), body.data(),
                             static_cast<uint32_t>(body.size())};
    // Private key only: no public key file is written.
    Bytes before = card_->files()[0x8006];
    // A public file id of 0 imports the private half only.
    ASSERT_EQ(CosEnvelopeImport(1, 0x9001, 0, 0x9006, &rec), 0u);
    EXPECT_EQ(card_->files()[0x8006], before);
    Bytes m = Pattern(256, 0x21);
    m[0] = 0x00;
    Bytes want;
    ASSERT_TRUE(vtoken::RsaPrivateCrt(imported.p, imported.q, imported.dp, imported.dq, imported.qinv, m, &want));
    EXPECT_EQ(RsaPrivate(0x9006, m), want);
    // A damaged wrapped key is refused by the card.
    body[5] ^= 1;
    // rec points into body, so the flipped byte damages the wrapped private part the card
    // receives, and the card answers 6A80.
    EXPECT_EQ(CosEnvelopeImport(1, 0x9001, 0, 0x9006, &rec), 0x80616A80u);
}

// For SM2, the 32-byte private scalar d is SM4-ECB enciphered without padding, and the 16-byte SM4
// key is SM2-enciphered under the temporary pair.
TEST_F(Commands, Sm2KeyImportedUnderTheTemporaryPairSigns) {
    OpenVerified();
    CosPublicKey wrap;
    ASSERT_EQ(CosGenKeyPair(1, 256, 0, 0, &wrap), 0u);
    ASSERT_EQ(wrap.sm2, 1u);
    vtoken::Sm2Key imported = vtoken::Sm2Generate();
    Bytes sym = vtoken::RandomBytes(16), body, wrapped;
    ASSERT_TRUE(vtoken::Cipher("SM4-ECB", true, sym, {}, imported.d, &body));
    ASSERT_TRUE(vtoken::Sm2Encrypt(Bytes(wrap.key, wrap.key + 64), sym, &wrapped));
    CosEnvelopeRecord rec = {1, 128, wrapped.data(), static_cast<uint32_t>(wrapped.size()), body.data(),
                             static_cast<uint32_t>(body.size())};
    ASSERT_EQ(CosEnvelopeImport(1, 0, 0x8005, 0x9005, &rec), 0u);

    Bytes e = vtoken::Digest("SM3", Pattern(100, 3));
    uint8_t sig[64];
    uint32_t n = sizeof sig;
    // Mode 1 is the only mode the forwarders accept for signing; the next test shows modes 0 and 2
    // refused.
    ASSERT_EQ(HvkSm2Sign(1, 1, 0x9005, e.data(), 32, sig, &n), 0u);
    ASSERT_EQ(n, 64u);
    EXPECT_TRUE(OpensslSm2Verify(imported.pub, e, Bytes(sig, sig + 64)));
    // The card verifies its own signature under the imported public key.
    EXPECT_EQ(HvkSm2Verify(1, 1, 0x8005, e.data(), 32, sig, 64), 0u);
    // Without the wrapped key the part must be d's SM2 ciphertext itself;
    // an SM4 body is not one: 6A80.
    rec.flags = 0;
    EXPECT_EQ(CosEnvelopeImport(1, 0, 0x8005, 0x9005, &rec), 0x80616A80u);
    EXPECT_FALSE(AnyTraceHas(body));
}

TEST_F(Commands, Sm2SigningAndVerificationAgainstOpenssl) {
    OpenVerified();
    // Key index 6 is files 0x8006 and 0x9006.
    vtoken::Sm2Key key = InstallSm2(6);
    for (int round = 0; round < 3; ++round) {
        Bytes e = vtoken::RandomBytes(32);
        uint8_t sig[80];
        uint32_t n = sizeof sig;
        ASSERT_EQ(CosSm2Sign(1, 0x9006, e.data(), 32, sig, &n), 0u);
        ASSERT_EQ(n, 64u);
        EXPECT_TRUE(OpensslSm2Verify(key.pub, e, Bytes(sig, sig + 64)));
        // Byte 40 lies in s, so OpenSSL must reject the changed signature.
        sig[40] ^= 1;
        EXPECT_FALSE(OpensslSm2Verify(key.pub, e, Bytes(sig, sig + 64)));
        // OpenSSL's own signature verifies on the card; a changed one does not.
        Bytes theirs;
        // OpenSSL signs e directly with d, so the card is checked against an outside signer as
        // well.
        ASSERT_TRUE(vtoken::Sm2Sign(key.d, e, &theirs));
        EXPECT_EQ(CosSm2Verify(1, 0x8006, e.data(), 32, theirs.data(), 64), 0u);
        theirs[10] ^= 0x20;
        EXPECT_EQ(CosSm2Verify(1, 0x8006, e.data(), 32, theirs.data(), 64), 0x80616A80u);
        // Verification is plain and public, so traced whole.
        EXPECT_TRUE(TracesContain("PLAINSEND=8030030062" + Hex(e)));
    }
    // Output rule and the forwarders' modes.
    Bytes e = vtoken::RandomBytes(32);
    uint8_t sig[64];
    uint32_t n = 0;
    // A null output with a length pointer asks for the size: 64, with rc 0.
    EXPECT_EQ(CosSm2Sign(1, 0x9006, e.data(), 32, nullptr, &n), 0u);
    EXPECT_EQ(n, 64u);
    n = 63;
    EXPECT_EQ(CosSm2Sign(1, 0x9006, e.data(), 32, sig, &n), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 64u);
    n = 64;
    // Signing refuses modes 0 and 2 with different codes; verification refuses both with the same
    // code.
    EXPECT_EQ(HvkSm2Sign(1, 0, 0x9006, e.data(), 32, sig, &n), SLOT_E_NOT_SUPPORTED);
    EXPECT_EQ(HvkSm2Sign(1, 2, 0x9006, e.data(), 32, sig, &n), SLOT_E_NOT_SUPPORTED_ENTRY);
    EXPECT_EQ(HvkSm2Verify(1, 0, 0x8006, e.data(), 32, sig, 64), SLOT_E_NOT_SUPPORTED_ENTRY);
    EXPECT_EQ(HvkSm2Verify(1, 2, 0x8006, e.data(), 32, sig, 64), SLOT_E_NOT_SUPPORTED_ENTRY);
    // Signing is secure: header and length only.
    EXPECT_TRUE(TracesContain("PLAINSEND=803A030022 (39 BYTES, DATA NOT TRACED)"));
    // No PIN: the card refuses to sign.
    card_->PowerCycle();
    // The power cycle drops the verified PIN, and the port's session tag is cleared before the
    // next attempt.
    HidPortAt(0)->session.tag = 0;
    n = 64;
    // The card answers 6982 without the PIN.
    EXPECT_EQ(CosSm2Sign(1, 0x9006, e.data(), 32, sig, &n), 0x80616982u);
}

// Key operations return the card's reply whole. With less room, including none and a null buffer,
// they fail and report the 128 bytes needed.
TEST_F(Commands, KeyOperationsReturnTheReplyWholeWithinTheCallersRoom) {
    OpenVerified();
    CosPublicKey key;
    ASSERT_EQ(CosGenKeyPair(1, 1024, 0x8002, 0x9002, &key), 0u);
    Bytes m = Pattern(128, 0x33);
    m[0] = 0x00;
    uint8_t out[256];
    uint32_t n = 100;
    EXPECT_EQ(CosPrivateKeyOp(1, 0x9002, m.data(), 128, out, &n), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 128u);
    n = 0;
    // Unlike CosSymCipher's size query, a null buffer here returns SLOT_E_BUFFER_TOO_SMALL.
    EXPECT_EQ(CosPublicKeyOp(1, 0x8002, m.data(), 128, nullptr, &n), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 128u);
    n = sizeof out;
    ASSERT_EQ(HvkPrivateKeyOp(1, 0x9002, m.data(), 128, out, &n), 0u);
    ASSERT_EQ(n, 128u);
    Bytes s(out, out + n);
    n = sizeof out;
    ASSERT_EQ(HvkPublicKeyOp(1, 0x8002, s.data(), 128, out, &n), 0u);
    EXPECT_EQ(Bytes(out, out + n), m);
    EXPECT_FALSE(AnyTraceHas(m));
}

// Both context modes must match software DES: two-key 3DES in the default slot F0, and single DES
// in slot 0x21. The 3000- and 2056-byte cases span several 1024-byte commands.
TEST_F(Commands, SymmetricCipherMatchesSoftwareDesInBothContextModes) {
    OpenVerified();
    Bytes k16 = vtoken::RandomBytes(16), k8 = vtoken::RandomBytes(8), iv = vtoken::RandomBytes(8);
    ASSERT_EQ(CosLoadSessionKey(1, 0, 0, k16.data(), 16), 0u);       // 3DES into the host's slot F0
    ASSERT_EQ(HvkLoadSessionKey(1, 1, 0x21, k8.data(), 8), 0u);      // DES into slot 21
    const struct {
        uint8_t slot;
        uint32_t kind;
        const Bytes* key;
        uint32_t context_mode;
        size_t len;
    } cases[] = {
        {0xF0, kKindDes3Two, &k16, COS_CONTEXT_MODE_ECB, 48},  {0xF0, kKindDes3Two, &k16, COS_CONTEXT_MODE_CBC, 48},
        {0x21, kKindDes, &k8, COS_CONTEXT_MODE_ECB, 16},       {0x21, kKindDes, &k8, COS_CONTEXT_MODE_CBC, 8},
        {0xF0, kKindDes3Two, &k16, COS_CONTEXT_MODE_CBC, 3000}, {0xF0, kKindDes3Two, &k16, COS_CONTEXT_MODE_ECB, 2056},
    };
    for (const auto& c : cases) {
        uint8_t mode = 0xFF;
        // Turns the context mode into the card mode the command builder takes.
        ASSERT_EQ(CardCipherMode(c.context_mode, &mode), 0u);
        bool cbc = c.context_mode == COS_CONTEXT_MODE_CBC;
        Bytes plain = vtoken::RandomBytes(c.len);
        // The ECB reference gets no IV, although the card call passes one, because the builder
        // sends no IV without chaining.
        Bytes want = SoftDes(c.kind, *c.key, cbc ? iv : Bytes(), plain, false);
        Bytes got(c.len);
        uint32_t n = static_cast<uint32_t>(got.size());
        ASSERT_EQ(CosSymCipher(1, c.slot, mode, iv.data(), 8, plain.data(), static_cast<uint32_t>(c.len), got.data(),
                               &n, 0),
                  0u)
            << c.len;
        EXPECT_EQ(n, c.len);
        EXPECT_EQ(got, want) << "slot " << std::hex << int(c.slot) << " mode " << c.context_mode << " " << c.len;
        // Deciphered in place gives the plain text back.
        n = static_cast<uint32_t>(got.size());
        // Input and output are the same buffer.
        ASSERT_EQ(HvkSymCipher(1, c.slot, mode, iv.data(), 8, got.data(), static_cast<uint32_t>(c.len), got.data(),
                               &n, 1),
                  0u);
        EXPECT_EQ(got, plain);
        EXPECT_FALSE(AnyTraceHas(plain));
    }
    EXPECT_FALSE(AnyTraceHas(k16));
    EXPECT_FALSE(AnyTraceHas(k8));
}

// Kind 2 with a 16-byte key and 16-byte IV: both card modes must change 1600 bytes and round-trip
// them.
TEST_F(Commands, SymmetricCipherRoundTripsOnTheStandInCipher) {
    OpenVerified();
    Bytes key = vtoken::RandomBytes(16), iv = vtoken::RandomBytes(16), plain = vtoken::RandomBytes(1600);
    ASSERT_EQ(CosLoadSessionKey(1, 2, 0x22, key.data(), 16), 0u);
    for (uint8_t mode : {uint8_t{0}, uint8_t{2}}) {
        Bytes c(plain.size()), back(plain.size());
        uint32_t n = static_cast<uint32_t>(c.size());
        ASSERT_EQ(CosSymCipher(1, 0x22, mode, iv.data(), 16, plain.data(), 1600, c.data(), &n, 0), 0u);
        EXPECT_NE(c, plain);
        n = static_cast<uint32_t>(back.size());
        ASSERT_EQ(CosSymCipher(1, 0x22, mode, iv.data(), 16, c.data(), 1600, back.data(), &n, 1), 0u);
        EXPECT_EQ(back, plain) << int(mode);
    }
    // Chaining over several commands is one pass: its first 1024 bytes
    // agree with a one-command run, and the second command chains on.
    Bytes whole(1600), part(1024);
    uint32_t n = 1600;
    ASSERT_EQ(CosSymCipher(1, 0x22, 2, iv.data(), 16, plain.data(), 1600, whole.data(), &n, 0), 0u);
    n = 1024;
    ASSERT_EQ(CosSymCipher(1, 0x22, 2, iv.data(), 16, plain.data(), 1024, part.data(), &n, 0), 0u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
    Bytes rest(576);
    n = 576;
    ASSERT_EQ(CosSymCipher(1, 0x22, 2, part.data() + 1008, 16, plain.data() + 1024, 576, rest.data(), &n, 0), 0u);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + 1024));
}

TEST_F(Commands, SymmetricCipherRefusals) {
    OpenVerified();
    Bytes key = vtoken::RandomBytes(16), data = vtoken::RandomBytes(16), iv = vtoken::RandomBytes(8);
    // Slot 0x30 holds the key; 0x31 is left empty for the card refusal below.
    ASSERT_EQ(CosLoadSessionKey(1, 0, 0x30, key.data(), 16), 0u);
    uint8_t out[16];
    uint32_t n = sizeof out;
    // The context's modes are not card modes: CBC (1) is refused here...
    EXPECT_EQ(CosSymCipher(1, 0x30, 1, iv.data(), 8, data.data(), 16, out, &n, 0), SLOT_E_BAD_ARGUMENT);
    EXPECT_EQ(CosSymCipher(1, 0x30, 2, nullptr, 0, data.data(), 16, out, &n, 0), SLOT_E_BAD_ARGUMENT);
    EXPECT_EQ(CosSymCipher(1, 0x30, 0, nullptr, 0, data.data(), 16, out, &n, 2), SLOT_E_BAD_ARGUMENT);
    n = 8;
    // 8 bytes of room for 16 fails and reports 16.
    EXPECT_EQ(CosSymCipher(1, 0x30, 0, nullptr, 0, data.data(), 16, out, &n, 0), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    n = 0;
    // A null output with length 0 is a size query: rc 0 and n = 16.
    EXPECT_EQ(CosSymCipher(1, 0x30, 0, nullptr, 0, data.data(), 16, nullptr, &n, 0), 0u);
    EXPECT_EQ(n, 16u);
    // ...and the card's own refusals come back as its status words.
    n = sizeof out;
    // Slot 0x31 holds no key, so the card answers 6A88.
    EXPECT_EQ(CosSymCipher(1, 0x31, 0, nullptr, 0, data.data(), 16, out, &n, 0), 0x80616A88u);
    n = sizeof out;
    // 12 bytes is not a whole DES block, so the card answers 6700.
    EXPECT_EQ(CosSymCipher(1, 0x30, 0, nullptr, 0, data.data(), 12, out, &n, 0), 0x80616700u);
    // A 12-byte key is refused on the host. The load command's Lc 0x1C is 28, and 5 + 28 = 33
    // bytes.
    EXPECT_EQ(CosLoadSessionKey(1, 0, 0, key.data(), 12), SLOT_E_KEY_LENGTH);
    // The session key load goes to slot F0 by default, traced by header.
    EXPECT_TRUE(TracesContain("PLAINSEND=84D400001C (33 BYTES, DATA NOT TRACED)"));
}

// Enciphers 3000 bytes as updates of 1024 and 1024, then a final 952. The first update needs 1024
// + 32 = 1056, the second 1024, and the final 952 + 64 = 1016: 3096 = 3000 + 96 in all, laid out
// as C1 || C2 || C3.
TEST_F(Commands, LongSm2EncryptionThroughTheEnginesInSeveralCalls) {
    OpenVerified();
    vtoken::Sm2Key key = InstallSm2(7);
    Bytes plain = Pattern(3000, 0x5C);
    const uint32_t updates[] = {1024, 1024};
    CosEngineState st;
    memset(&st, 0, sizeof st);
    Bytes cipher;
    uint32_t at = 0;
    for (uint32_t len : updates) {
        uint32_t need = 0;
        // A null output asks only for the size.
        ASSERT_EQ(HvkPubKeyStream(1, 0x8007, &st, plain.data() + at, len, 0, nullptr, &need), 0u);
        Bytes out(need);
        uint32_t n = need - 1;
        // One byte short returns COS_ENGINE_TOO_SMALL with the size. The state does not advance,
        // since the same input then succeeds.
        ASSERT_EQ(CosPubKeyStream(1, 0x8007, &st, plain.data() + at, len, 0, out.data(), &n), COS_ENGINE_TOO_SMALL);
        EXPECT_EQ(n, need);
        ASSERT_EQ(CosPubKeyStream(1, 0x8007, &st, plain.data() + at, len, 0, out.data(), &n), 0u);
        EXPECT_EQ(n, need);
        cipher = Cat(cipher, out);
        at += len;
        EXPECT_EQ(st.started, 1u);
    }
    // 3000 - 2048 = 952 plain bytes plus the 64 the final call adds.
    Bytes out(3000 - at + 64);
    uint32_t n = static_cast<uint32_t>(out.size());
    ASSERT_EQ(CosPubKeyStream(1, 0x8007, &st, plain.data() + at, 3000 - at, 1, out.data(), &n), 0u);
    EXPECT_EQ(n, out.size());
    cipher = Cat(cipher, out);
    EXPECT_EQ(st.started, 0u);
    // The pieces joined in order form one whole cipher text that OpenSSL must accept.
    ASSERT_EQ(cipher.size(), 3096u);

    Bytes check;
    ASSERT_TRUE(OpensslSm2Decrypt(key, cipher, &check));
    EXPECT_EQ(check, plain);
    Bytes tampered = cipher;
    // Byte 2000 lies in C2, so the C3 check fails.
    tampered[2000] ^= 1;
    EXPECT_FALSE(OpensslSm2Decrypt(key, tampered, &check));

    // Back through the private engine in calls of other lengths.
    Bytes back;
    at = 0;
    // Updates of 64 + 1024 + 960 = 2048 bytes leave a final 1048. Each buffer is sized by the
    // cipher-text rule, larger than the plain text returned, so only n bytes are kept.
    for (uint32_t len : {64u, 1024u, 960u}) {
        Bytes o(CosEngineStreamNeed(st.started, len, 0));
        n = static_cast<uint32_t>(o.size());
        ASSERT_EQ(HvkPriKeyStream(1, 0x9007, &st, cipher.data() + at, len, 0, o.data(), &n), 0u) << at;
        back = Cat(back, Bytes(o.begin(), o.begin() + n));
        at += len;
    }
    uint32_t last = static_cast<uint32_t>(cipher.size()) - at;
    // The final step on 1048 bytes ends the run; the plan table shows it split as 64, 832, 128 and
    // a final 56.
    Bytes o(CosEngineStreamNeed(st.started, last, 1));
    n = static_cast<uint32_t>(o.size());
    ASSERT_EQ(CosPriKeyStream(1, 0x9007, &st, cipher.data() + at, last, 1, o.data(), &n), 0u);
    back = Cat(back, Bytes(o.begin(), o.begin() + n));
    EXPECT_EQ(back, plain);
    // The plain text never reaches the trace.
    EXPECT_FALSE(AnyTraceHas(Bytes(plain.begin() + 100, plain.begin() + 120)));
}

// Single calls whose last command, data and key file id, is exactly 1024
// bytes: the card tells it from the chunks before it by its phase.
TEST_F(Commands, SingleDecryptionsEndingInAFullCommand) {
    // With 1022 bytes, the file id makes one full 1024-byte command; 2046 splits into 1024 and
    // 1022 + 2. The chunk table above shows these Lc values.
    OpenVerified();
    vtoken::Sm2Key key = InstallSm2(6);
    for (uint32_t clen : {1022u, 2046u}) {
        // 96 bytes of each cipher text are SM2 overhead.
        Bytes plain = vtoken::RandomBytes(clen - 96);
        CosEngineState st;
        memset(&st, 0, sizeof st);
        Bytes cipher(clen);
        uint32_t n = clen;
        ASSERT_EQ(CosPubKeyStream(1, 0x8006, &st, plain.data(), clen - 96, 1, cipher.data(), &n), 0u) << clen;
        ASSERT_EQ(n, clen);
        Bytes back(clen);
        n = clen;
        // The single phase, sent in commands as the chunk table shows.
        ASSERT_EQ(CosPriKeyEngine(1, COS_ENGINE_SINGLE, 0x9006, cipher.data(), clen, back.data(), &n), 0u) << clen;
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n), plain) << clen;
    }
}

TEST_F(Commands, SingleCallsOfTheEngines) {
    OpenVerified();
    vtoken::Sm2Key key = InstallSm2(8);
    // Lengths run from no data up past what one reply frame holds.
    for (size_t len : {size_t{0}, size_t{1}, size_t{32}, size_t{33}, size_t{100}, size_t{500}, size_t{1900},
                       size_t{2100}}) {
        Bytes plain = vtoken::RandomBytes(len);
        CosEngineState st;
        memset(&st, 0, sizeof st);
        Bytes cipher(len + 96);
        uint32_t n = static_cast<uint32_t>(cipher.size());
        ASSERT_EQ(CosPubKeyStream(1, 0x8008, &st, plain.data(), static_cast<uint32_t>(len), 1, cipher.data(), &n),
                  0u)
            << len;
        ASSERT_EQ(n, len + 96);
        Bytes check;
        ASSERT_TRUE(OpensslSm2Decrypt(key, cipher, &check)) << len;
        EXPECT_EQ(check, plain);
        // Back through the private engine: in one call of the driver, and
        // in the single phase while its one reply fits a reply frame (the
        // card answers 6700 beyond that).
        // The size rule asks for room as for cipher text, also here.
        Bytes back(CosEngineStreamNeed(0, static_cast<uint32_t>(cipher.size()), 1));
        // Room as for cipher text, cipher.size() + 96, though the plain text is 96 bytes shorter
        // than the input.
        n = static_cast<uint32_t>(back.size());
        ASSERT_EQ(CosPriKeyStream(1, 0x9008, &st, cipher.data(), static_cast<uint32_t>(cipher.size()), 1,
                                  back.data(), &n),
                  0u)
            << len;
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n), plain);
        n = static_cast<uint32_t>(back.size());
        // Up to 1900 bytes of plain text the single-phase reply fits; at 2100 the card answers
        // 6700.
        uint32_t want = len <= 1900 ? 0u : 0x80616700u;
        ASSERT_EQ(CosPriKeyEngine(1, COS_ENGINE_SINGLE, 0x9008, cipher.data(), static_cast<uint32_t>(cipher.size()),
                                  back.data(), &n),
                  want)
            << len;
        if (want == 0) {
            EXPECT_EQ(Bytes(back.begin(), back.begin() + n), plain);
        }
    }
    // The public engine's single phase, straight.
    Bytes plain = vtoken::RandomBytes(900), cipher(996), check;
    uint32_t n = static_cast<uint32_t>(cipher.size());
    // 900 + 96 = 996.
    ASSERT_EQ(HvkPubKeyEngine(1, COS_ENGINE_SINGLE, 0x8008, plain.data(), 900, cipher.data(), &n), 0u);
    ASSERT_EQ(n, 996u);
    ASSERT_TRUE(OpensslSm2Decrypt(key, cipher, &check));
    EXPECT_EQ(check, plain);
    // Too little room: the reply's length, nothing overrun.
    Bytes small(500);
    n = 500;
    // With 500 bytes of room the call fails and reports 996.
    EXPECT_EQ(CosPubKeyEngine(1, COS_ENGINE_SINGLE, 0x8008, plain.data(), 900, small.data(), &n),
              SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 996u);
    // Limits are checked before anything is sent.
    card_->TakeLog();
    // The card log was just emptied, so the empty check below shows none of the three refusals
    // reached the card.
    n = 996;
    // 929 is one over the public single-phase limit of 928. 100 is not a multiple of 64, so it is
    // refused for the private middle phase and for an opening update alike.
    EXPECT_EQ(CosPubKeyEngine(1, COS_ENGINE_SINGLE, 0x8008, plain.data(), 929, cipher.data(), &n), SLOT_E_LIMIT);
    EXPECT_EQ(HvkPriKeyEngine(1, COS_ENGINE_MIDDLE, 0x9008, plain.data(), 100, cipher.data(), &n), SLOT_E_LIMIT);
    CosEngineState st;
    memset(&st, 0, sizeof st);
    n = 996;
    EXPECT_EQ(CosPubKeyStream(1, 0x8008, &st, plain.data(), 100, 0, cipher.data(), &n), SLOT_E_LIMIT);
    EXPECT_TRUE(card_->TakeLog().empty());
    // A failing engine call clears the state: the run starts again.
    n = 996;
    // File 0x8009 holds no key, so the card answers 6A88 and the state returns to not started.
    ASSERT_EQ(CosPubKeyStream(1, 0x8009, &st, plain.data(), 64, 0, cipher.data(), &n), 0x80616A88u);
    EXPECT_EQ(st.started, 0u);
}

TEST_F(Commands, CharsetAndLanguage) {
    OpenVerified();
    // Records only the commands of this test.
    commands_.clear();
    uint8_t charset = 9, language = 9;
    ASSERT_EQ(HvkGetCharsetLanguage(1, &charset, &language), 0u);
    EXPECT_EQ(charset, vtoken::kDefaultCharset);
    EXPECT_EQ(language, vtoken::kDefaultLanguage);
    uint8_t list[8];
    uint32_t n = sizeof list;
    ASSERT_EQ(HvkGetCharsetList(1, list, &n), 0u);
    EXPECT_EQ(Bytes(list, list + n), H("00 01 02"));
    n = sizeof list;
    ASSERT_EQ(HvkGetLanguageList(1, list, &n), 0u);
    EXPECT_EQ(Bytes(list, list + n), H("00 01 02"));
    n = 2;
    // The command is still sent when the room is too small: the fourth entry below repeats the
    // language-list read, so room is checked against the reply.
    EXPECT_EQ(CosGetLanguageList(1, list, &n), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(HvkSetCharset(1, 2), 0u);
    ASSERT_EQ(HvkSetLanguage(1, 0), 0u);
    ASSERT_EQ(CosGetCharsetLanguage(1, &charset, &language), 0u);
    EXPECT_EQ(charset, 2);
    EXPECT_EQ(language, 0);
    // Language 3 is not in the card's list 00 01 02, so the card answers 6A80.
    EXPECT_EQ(CosSetLanguage(1, 3), 0x80616A80u);
    // Reads use P1 03 and writes P1 02. P2 selects 01 for the charset, 02 for the language and 03
    // for both, and writes carry one value byte.
    const char* sent[] = {"80 36 03 03 00", "80 36 03 01 00", "80 36 03 02 00", "80 36 03 02 00",
                          "80 36 02 01 01 02", "80 36 02 02 01 00", "80 36 03 03 00", "80 36 02 02 01 03"};
    ASSERT_EQ(commands_.size(), sizeof sent / sizeof sent[0]);
    for (size_t i = 0; i < commands_.size(); ++i) {
        EXPECT_EQ(commands_[i], H(sent[i])) << i;
    }
}

TEST_F(Commands, RepliesOfTheWrongLengthAreRefused) {
    OpenVerified();
    Bytes key = vtoken::RandomBytes(16), data = vtoken::RandomBytes(16);
    ASSERT_EQ(CosLoadSessionKey(1, 0, 0, key.data(), 16), 0u);
    const struct {
        const char* what;
        // mutate_next edits the next reply payload only.
        std::function<void(Bytes*)> mutate;
    } cases[] = {
        {"one byte short", [](Bytes* p) { p->erase(p->begin()); }},
        {"one byte more", [](Bytes* p) { p->insert(p->begin(), 0); }},
        {"far too long", [](Bytes* p) { p->insert(p->begin(), 2000, 0); }},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        uint32_t n = sizeof out;
        script_.mutate_next = c.mutate;
        // A cipher reply must hold exactly the 16 bytes sent; one byte more or less, or 2000
        // extra, is malformed.
        EXPECT_EQ(CosSymCipher(1, 0xF0, 0, nullptr, 0, data.data(), 16, out, &n, 0), SLOT_E_MALFORMED) << c.what;
    }
    uint8_t charset = 0, language = 0;
    script_.mutate_next = [](Bytes* p) { p->erase(p->begin()); };
    // The charset and language reply must also be exactly its size, shorter or longer.
    EXPECT_EQ(CosGetCharsetLanguage(1, &charset, &language), SLOT_E_MALFORMED);
    script_.mutate_next = [](Bytes* p) { p->insert(p->begin(), 40, 0); };
    EXPECT_EQ(CosGetCharsetLanguage(1, &charset, &language), SLOT_E_MALFORMED);
    // The mutation was used up by the call before, so this call succeeds.
    EXPECT_EQ(CosGetCharsetLanguage(1, &charset, &language), 0u);
}

}  // namespace
