// Block and stream cipher primitives: standard vectors, OpenSSL EVP (padding
// off) as an independent oracle, and the edge decisions of the engines.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "libs/alg/aes.h"
#include "libs/alg/alg_cpu.h"
#include "libs/alg/des.h"
#include "libs/alg/rc4.h"
#include "libs/alg/sm4.h"
#include "tests/alg/alg_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

using algtest::FromHex;

// The known answers here are written in lower case.
std::string Hex(const Bytes& b) {
    // Passes true to algtest::Hex so that every comparison below can check a result string
    // directly against the hex literals in the tables.
    return algtest::Hex(b, true);
}

// Chooses which of the three entry points RunEngine calls. The AES and DES entry points take a
// kind, while the SM4 one takes none.
enum Engine { kAes, kDes, kSm4 };

// One row per cipher kind: which engine, key and block sizes, OpenSSL names.
struct CipherRow {
    const char* name;
    Engine engine;
    // Passed as the kind argument to AesCipher or DesCipher. RunEngine never passes it to
    // Sm4Cipher, so for SM4 it only records the row's identity.
    uint32_t kind;
    // Length of the random keys generated for this row. It also sets how much of a longer key
    // buffer the keying tests slice off for each DES variant.
    uint32_t keyBytes;
    // Block size in bytes. Random IVs and plaintexts are sized in multiples of it, so every
    // generated input is whole blocks.
    uint32_t block;
    // Names handed to EVP_CIPHER_fetch. Oracle picks the ECB one for mode 0 and the CBC one for
    // mode 1.
    const char* osslEcb;
    const char* osslCbc;
};

// Row looks up these entries by name, and the random, edge and null-argument tests walk all seven
// in order.
const CipherRow kCiphers[] = {
    {"DES", kDes, kKindDes, 8, 8, "DES-ECB", "DES-CBC"},
    {"3DES-2", kDes, kKindDes3Two, 16, 8, "DES-EDE-ECB", "DES-EDE-CBC"},
    {"3DES-3", kDes, kKindDes3Three, 24, 8, "DES-EDE3-ECB", "DES-EDE3-CBC"},
    {"SM4", kSm4, kKindSm4, 16, 16, "SM4-ECB", "SM4-CBC"},
    {"AES-128", kAes, kKindAes128, 16, 16, "AES-128-ECB", "AES-128-CBC"},
    {"AES-192", kAes, kKindAes192, 24, 16, "AES-192-ECB", "AES-192-CBC"},
    {"AES-256", kAes, kKindAes256, 32, 16, "AES-256-ECB", "AES-256-CBC"},
};

// Linear search by exact string match. An unknown or misspelled name throws, so the test stops
// with an exception instead of silently testing the wrong row.
const CipherRow& Row(const std::string& name) {
    for (const CipherRow& r : kCiphers) {
        if (name == r.name) {
            return r;
        }
    }
    throw std::runtime_error("no such cipher");
}

// Runs our engine; mode 0 ECB, 1 CBC. Returns the engine's result.
uint32_t RunEngine(const CipherRow& c, const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint32_t len,
             uint8_t* out, uint32_t* outLen, uint32_t mode, uint32_t decrypt) {
    switch (c.engine) {
        case kAes:
            return AesCipher(key, c.kind, iv, in, len, out, outLen, mode, decrypt);
        case kDes:
            return DesCipher(key, c.kind, iv, in, len, out, outLen, mode, decrypt);
        case kSm4:
            return Sm4Cipher(key, iv, in, len, out, outLen, mode, decrypt);
    }
    // Reached only if engine holds a value outside the three enumerators. Returning 0 then reads
    // as a refusal to every caller.
    return 0;
}

// Encrypts or decrypts through RunEngine and returns a buffer the size of the input, since the
// block engines produce exactly inLen bytes. An empty IV becomes nullptr, which the IV tests rely
// on. Failures are recorded with EXPECT, so the buffer is still returned and compared afterwards.
Bytes Ours(const CipherRow& c, const Bytes& key, const Bytes& iv, const Bytes& in, uint32_t mode, uint32_t decrypt) {
    Bytes out(in.size());
    uint32_t outLen = 0;
    EXPECT_EQ(RunEngine(c, key.data(), iv.empty() ? nullptr : iv.data(), in.data(), (uint32_t)in.size(), out.data(),
                  &outLen, mode, decrypt),
              1u)
        << c.name;
    // A successful call must report exactly the input length. For example, 48 bytes of AES input
    // must give an outLen of 48.
    EXPECT_EQ(outLen, in.size());
    return out;
}

// Single DES lives in OpenSSL 3's legacy provider; where that cannot be
// loaded (a static build may have it built in, or not at all) the fetch
// decides, and DES is then checked against the standard vectors only.
struct Providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // In OpenSSL 3, once any provider is loaded explicitly the default provider is no longer
    // loaded on its own. It is therefore loaded here too, or AES and SM4 fetches would fail
    // whenever legacy loads.
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    // Unloads only the providers that actually loaded. This runs once, at static destruction.
    ~Providers() {
        if (legacy != nullptr) {
            OSSL_PROVIDER_unload(legacy);
        }
        if (base != nullptr) {
            OSSL_PROVIDER_unload(base);
        }
    }
};

EVP_CIPHER* Fetch(const char* name) {
    // A function-local static, so both providers are loaded on the first fetch and stay loaded
    // until the program exits.
    static Providers providers;
    // Returns nullptr when no loaded provider offers the name. On success the caller owns the
    // cipher and must release it with EVP_CIPHER_free.
    return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

// Runs OpenSSL over the same input with padding off. It returns false without recording a failure
// only when the cipher cannot be fetched; any later OpenSSL error is recorded through EXPECT_TRUE.
bool Oracle(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt, Bytes* out) {
    EVP_CIPHER* cipher = Fetch(name);
    if (cipher == nullptr) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Leaves 32 bytes of slack past the input for EVP to write into. With padding off and
    // whole-block input, Final adds nothing, so the slack is trimmed afterwards.
    out->assign(in.size() + 32, 0);
    int n1 = 0, n2 = 0;
    // The && chain stops at the first call that fails. n1 and n2 then keep whatever they held, so
    // a failure at init leaves both at 0 and out ends empty.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out->data(), &n1, in.data(), (int)in.size()) == 1 &&
              EVP_CipherFinal_ex(ctx, out->data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    // For 48 bytes of input, out grows to 80, n1 becomes 48 and n2 stays 0, so the result is
    // trimmed back to 48.
    out->resize((size_t)(n1 + n2));
    EXPECT_TRUE(ok) << name;
    return ok;
}

// Keeps the low 8 bits of each 32-bit mt19937 output. A fixed seed therefore always yields the
// same bytes, so a failing round can be reproduced.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) {
        x = (uint8_t)rng();
    }
    return b;
}

struct BlockKat {
    const char* cipher;
    // 0 selects ECB and 1 selects CBC, the same encoding RunEngine passes to the engines.
    uint32_t mode;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipherText;
};

// 128 hex digits, that is 64 bytes or four 16-byte blocks, shared by the four SP 800-38A rows.
const char* kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Ciphertexts are compared as strings against Hex output, so every entry here must stay in
// lower-case hex.
const BlockKat kBlockKats[] = {
    // FIPS-197 appendix B and C.1-C.3
    {"AES-128", 0, "2b7e151628aed2a6abf7158809cf4f3c", "", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"AES-128", 0, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192", 0, "000102030405060708090a0b0c0d0e0f1011121314151617", "", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES-256", 0, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // NIST SP 800-38A F.1.1, F.1.3, F.1.5 (ECB) and F.2.1, F.2.5 (CBC)
    {"AES-128", 0, "2b7e151628aed2a6abf7158809cf4f3c", "", kSp80038aPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"AES-192", 0, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "", kSp80038aPlain,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"AES-256", 0, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "", kSp80038aPlain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"AES-128", 1, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES-256", 1, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // AESAVS known-answer rows (GFSbox, KeySbox, VarTxt, VarKey)
    {"AES-128", 0, "00000000000000000000000000000000", "", "f34481ec3cc627bacd5dc3fb08f273e6",
     "0336763e966d92595a567cc9ce537f5e"},
    {"AES-128", 0, "10a58869d74be5a374cf867cfb473859", "", "00000000000000000000000000000000",
     "6d251e6944b051e04eaa6fb4dbf78465"},
    {"AES-128", 0, "00000000000000000000000000000000", "", "80000000000000000000000000000000",
     "3ad78e726c1ec02b7ebfe92b23d9ec34"},
    {"AES-128", 0, "80000000000000000000000000000000", "", "00000000000000000000000000000000",
     "0edd33d3c621e546455bd8ba1418bec8"},
    {"AES-192", 0, "000000000000000000000000000000000000000000000000", "", "80000000000000000000000000000000",
     "6cd02513e8d4dc986b4afe087a60bd0c"},
    {"AES-256", 0, "0000000000000000000000000000000000000000000000000000000000000000", "",
     "80000000000000000000000000000000", "ddc6bf790c15760d8d9aeb6f9a75fd4e"},
    // DES: the classic worked example, and NIST SP 500-20 / SP 800-17 rows
    // (variable plaintext, variable key, permutation and substitution tests)
    {"DES", 0, "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
    {"DES", 0, "0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815"},
    {"DES", 0, "0101010101010101", "", "8000000000000000", "95f8a5e5dd31d900"},
    {"DES", 0, "0101010101010101", "", "4000000000000000", "dd7f121ca5015619"},
    {"DES", 0, "0101010101010101", "", "2000000000000000", "2e8653104f3834ea"},
    {"DES", 0, "8001010101010101", "", "0000000000000000", "95a8d72813daa94d"},
    {"DES", 0, "4001010101010101", "", "0000000000000000", "0eec1487dd8c26d5"},
    {"DES", 0, "1046913489980131", "", "0000000000000000", "88d55e54f54c97b4"},
    {"DES", 0, "7ca110454a1a6e57", "", "01a1d6d039776742", "690f5b0d9a26939b"},
    // Triple DES, keying option 1 (SP 800-67 example)
    {"3DES-3", 0, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    // SM4: GB/T 32907 appendix A.1
    {"SM4", 0, "0123456789abcdeffedcba9876543210", "", "0123456789abcdeffedcba9876543210",
     "681edf34d206965e86b3e94f536e4246"},
};

// For each row it checks encryption and decryption out of place against the table. It then does
// both in a single buffer, with the decrypt step reading the engine's own in-place ciphertext.
static void KnownAnswersBothDirectionsInAndOutOfPlaceOnePath() {
    for (const BlockKat& k : kBlockKats) {
        const CipherRow& c = Row(k.cipher);
        Bytes key = FromHex(k.key), iv = FromHex(k.iv), pt = FromHex(k.plain), ct = FromHex(k.cipherText);
        EXPECT_EQ(Hex(Ours(c, key, iv, pt, k.mode, 0)), k.cipherText) << k.cipher << " " << k.plain;
        EXPECT_EQ(Hex(Ours(c, key, iv, ct, k.mode, 1)), k.plain) << k.cipher << " " << k.cipherText;
        Bytes buf = pt;
        uint32_t outLen = 0;
        // ASSERT rather than EXPECT, so a refused call ends this pass instead of comparing a stale
        // buffer. In a void function it returns early, skipping the remaining rows.
        ASSERT_EQ(RunEngine(c, key.data(), iv.empty() ? nullptr : iv.data(), buf.data(), (uint32_t)buf.size(), buf.data(),
                      &outLen, k.mode, 0),
                  1u);
        EXPECT_EQ(Hex(buf), k.cipherText) << k.cipher << " in place";
        ASSERT_EQ(RunEngine(c, key.data(), iv.empty() ? nullptr : iv.data(), buf.data(), (uint32_t)buf.size(), buf.data(),
                      &outLen, k.mode, 1),
                  1u);
        EXPECT_EQ(Hex(buf), k.plain) << k.cipher << " in place";
    }
}

TEST(Cipher, KnownAnswersBothDirectionsInAndOutOfPlace) {
    // The checks live in a plain function so that algtest::ForEachCodePath can call them with
    // AlgCpuAesPath; the test body itself holds no assertions.
    algtest::ForEachCodePath(AlgCpuAesPath, KnownAnswersBothDirectionsInAndOutOfPlaceOnePath);
}

TEST(Cipher, Sm4MillionIterations) {
    // GB/T 32907 appendix A.2: the A.1 plaintext enciphered 10^6 times.
    Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    // The A.1 plaintext equals the key (see the SM4 row in kBlockKats), so the block starts as a
    // copy of the key.
    Bytes block = key;
    uint32_t rk[32];
    // Round keys are computed once outside the loop. Each pass then enciphers the block in place,
    // so the output of pass i is the input of pass i+1.
    Sm4RoundKeys(key.data(), 0, rk);
    for (int i = 0; i < 1000000; ++i) {
        Sm4Block(rk, block.data(), block.data());
    }
    EXPECT_EQ(Hex(block), "595298c7c6fd271f0402f804c33d3f66");
}

static void MatchesOpenSslRandomKeysAndLengthsOnePath() {
    // Fixed seed: every draw below depends on the order of the rng calls, so adding or moving a
    // draw changes all later keys and data.
    std::mt19937 rng(2026);
#ifdef _WIN32
    const int rounds = 40;
#else
    const int rounds = 200;
#endif
    for (const CipherRow& c : kCiphers) {
        int compared = 0;
        for (int i = 0; i < rounds; ++i) {
            uint32_t mode = (uint32_t)(i & 1);
            // Rounds 0 to 7 cover 0 to 7 blocks, including empty input; later rounds take 0 to 69
            // blocks. Mode alternates, so for example i=3 is CBC with 3 blocks, which is 48 bytes
            // for AES and 24 for DES.
            uint32_t blocks = i < 8 ? (uint32_t)i : rng() % 70;
            if (c.engine == kSm4 && blocks == 0) {
                blocks = 1;  // SM4 refuses empty input (see the edge table)
            }
            Bytes key = RandomBytes(rng, c.keyBytes);
            // ECB rounds get no IV, so both RunEngine and Oracle receive nullptr for it.
            Bytes iv = mode ? RandomBytes(rng, c.block) : Bytes();
            Bytes pt = RandomBytes(rng, (size_t)blocks * c.block);
            const char* name = mode ? c.osslCbc : c.osslEcb;

            Bytes ct = Ours(c, key, iv, pt, mode, 0);
            Bytes expect;
            // On Windows a cipher the local OpenSSL cannot fetch skips the comparison for that
            // round. Elsewhere FAIL stops the whole pass.
            if (!Oracle(name, key, iv, pt, true, &expect)) {
#ifdef _WIN32
                // The note is printed once per cipher, on round 0, since the fetch result does not
                // change between rounds.
                if (i == 0) {
                    printf("note: this OpenSSL has no %s; checked against the standard vectors only\n", name);
                }
                continue;
#else
                FAIL() << "OpenSSL lacks " << name;
#endif
            }
            ++compared;
            ASSERT_EQ(Hex(ct), Hex(expect)) << name << " blocks " << blocks;
            Bytes back;
            // Checks our ciphertext by decrypting it with OpenSSL and then with our engine; both
            // must give back the plaintext.
            ASSERT_TRUE(Oracle(name, key, iv, ct, false, &back));
            ASSERT_EQ(Hex(back), Hex(pt));
            ASSERT_EQ(Hex(Ours(c, key, iv, ct, mode, 1)), Hex(pt)) << name;

            // In place, both directions.
            Bytes buf = pt;
            uint32_t outLen = 0;
            ASSERT_EQ(RunEngine(c, key.data(), iv.empty() ? nullptr : iv.data(), buf.data(), (uint32_t)buf.size(),
                          buf.data(), &outLen, mode, 0),
                      1u);
            ASSERT_EQ(Hex(buf), Hex(expect)) << name << " in place";
            ASSERT_EQ(RunEngine(c, key.data(), iv.empty() ? nullptr : iv.data(), buf.data(), (uint32_t)buf.size(),
                          buf.data(), &outLen, mode, 1),
                      1u);
            ASSERT_EQ(Hex(buf), Hex(pt)) << name << " in place";

            // Out of place from and to unaligned addresses, and in place at one.
            size_t inOff = 1 + (size_t)i % 15, outOff = 1 + (size_t)(i * 7) % 15;
            Bytes src(pt.size() + 16), dst(pt.size() + 16);
            // Skipped for empty input: memcpy from an empty vector's data() may be given a null
            // pointer, which is undefined even for a length of zero.
            if (!pt.empty()) {
                memcpy(src.data() + inOff, pt.data(), pt.size());
            }
            ASSERT_EQ(RunEngine(c, key.data(), iv.empty() ? nullptr : iv.data(), src.data() + inOff,
                                (uint32_t)pt.size(), dst.data() + outOff, &outLen, mode, 0),
                      1u);
            ASSERT_EQ(Hex(Bytes(dst.begin() + outOff, dst.begin() + outOff + pt.size())), Hex(expect))
                << name << " unaligned";
            // Decrypts in place at the unaligned output address, reusing the ciphertext just
            // checked.
            ASSERT_EQ(RunEngine(c, key.data(), iv.empty() ? nullptr : iv.data(), dst.data() + outOff,
                                (uint32_t)pt.size(), dst.data() + outOff, &outLen, mode, 1),
                      1u);
            ASSERT_EQ(Hex(Bytes(dst.begin() + outOff, dst.begin() + outOff + pt.size())), Hex(pt))
                << name << " unaligned in place";
        }
#ifndef _WIN32
        // Every round must have been compared against OpenSSL. On Windows only single DES may fall
        // short, because its fetch may fail there.
        EXPECT_EQ(compared, rounds) << c.name;
#else
        if (c.engine != kDes || c.kind != kKindDes) {
            EXPECT_EQ(compared, rounds) << c.name;
        }
#endif
    }
}

TEST(Cipher, MatchesOpenSslRandomKeysAndLengths) {
    algtest::ForEachCodePath(AlgCpuAesPath, MatchesOpenSslRandomKeysAndLengthsOnePath);
}

// A refused request writes nothing and leaves *outLen as the caller set it.
static void EdgeTableOnePath() {
    const struct {
        const char* cipher;
        uint32_t len;
        uint32_t expect;  // engine result
    } rows[] = {
        // Whole blocks only: a partial block is never handed back as if
        // enciphered.
        {"AES-128", 0, 1},  {"AES-128", 1, 0},  {"AES-128", 15, 0}, {"AES-128", 16, 1},
        {"AES-192", 17, 0}, {"AES-256", 31, 0}, {"AES-256", 32, 1},
        // No write past an output of inLen bytes: DES refuses partial blocks.
        {"DES", 0, 1},      {"DES", 1, 0},      {"DES", 7, 0},      {"DES", 8, 1},
        {"3DES-2", 9, 0},   {"3DES-3", 15, 0},  {"3DES-3", 16, 1},
        {"SM4", 0, 0},      {"SM4", 15, 0},     {"SM4", 16, 1},     {"SM4", 17, 0},
    };
    // Large enough for the longest key (32 bytes) and the largest block (16 bytes) in kCiphers.
    // The same buffers are reused for every row.
    Bytes key(32, 0x42), iv(16, 0x24);
    // Each of the 18 rows runs in both modes and both directions, 72 calls in all. SM4 refuses
    // length 0 where AES and DES accept it.
    for (const auto& r : rows) {
        const CipherRow& c = Row(r.cipher);
        for (uint32_t mode = 0; mode < 2; ++mode) {
            for (uint32_t dec = 0; dec < 2; ++dec) {
                // The input has one more byte than len, so even len 0 has a valid pointer. The
                // output is prefilled with 0xcc and has 16 bytes of slack, so any stray write
                // shows up.
                Bytes in(r.len + 1, 0x5a);
                Bytes out(r.len + 16, 0xcc);
                // A sentinel value: a refusal must leave it exactly as set.
                uint32_t outLen = 0xdeadbeef;
                uint32_t res = RunEngine(c, key.data(), iv.data(), in.data(), r.len, out.data(), &outLen, mode, dec);
                EXPECT_EQ(res, r.expect) << r.cipher << " len " << r.len;
                if (res == 0) {
                    EXPECT_EQ(outLen, 0xdeadbeefu);
                    EXPECT_EQ(out, Bytes(r.len + 16, 0xcc)) << r.cipher << " wrote on refusal";
                } else {
                    EXPECT_EQ(outLen, r.len);
                    // On success every byte from len onward must still hold 0xcc. For len 0 that
                    // means all 16 spare bytes.
                    for (size_t i = r.len; i < out.size(); ++i) {
                        ASSERT_EQ(out[i], 0xcc) << r.cipher << " wrote past the output";
                    }
                }
            }
        }
    }
}

TEST(Cipher, EdgeTable) {
    algtest::ForEachCodePath(AlgCpuAesPath, EdgeTableOnePath);
}

// Mismatched kinds are refused: AES given the SM4 kind or 8, and DES given an AES kind or 0. Every
// row also refuses a null key, input, output or outLen. Mode 0 is used, so a missing IV is not
// what causes the refusal.
TEST(Cipher, RefusesBadKindsAndNullBuffers) {
    Bytes key(32, 1), in(16, 2), out(16, 3);
    uint32_t outLen = 7;
    EXPECT_EQ(AesCipher(key.data(), kKindSm4, nullptr, in.data(), 16, out.data(), &outLen, 0, 0), 0u);
    EXPECT_EQ(AesCipher(key.data(), 8, nullptr, in.data(), 16, out.data(), &outLen, 0, 0), 0u);
    EXPECT_EQ(DesCipher(key.data(), kKindAes128, nullptr, in.data(), 16, out.data(), &outLen, 0, 0), 0u);
    EXPECT_EQ(DesCipher(key.data(), 0, nullptr, in.data(), 16, out.data(), &outLen, 0, 0), 0u);
    for (const CipherRow& c : kCiphers) {
        EXPECT_EQ(RunEngine(c, nullptr, nullptr, in.data(), 16, out.data(), &outLen, 0, 0), 0u) << c.name;
        EXPECT_EQ(RunEngine(c, key.data(), nullptr, nullptr, 16, out.data(), &outLen, 0, 0), 0u) << c.name;
        EXPECT_EQ(RunEngine(c, key.data(), nullptr, in.data(), 16, nullptr, &outLen, 0, 0), 0u) << c.name;
        EXPECT_EQ(RunEngine(c, key.data(), nullptr, in.data(), 16, out.data(), nullptr, 0, 0), 0u) << c.name;
    }
    // Across all the refused calls above, neither outLen nor the output buffer was touched.
    EXPECT_EQ(outLen, 7u);
    EXPECT_EQ(out, Bytes(16, 3));
}

static void KeyingAndIvPropertiesOnePath() {
    std::mt19937 rng(8);
    Bytes k = RandomBytes(rng, 24);
    Bytes pt = RandomBytes(rng, 64);
    // Two-key triple DES is three-key with K3 = K1.
    Bytes k3(k.begin(), k.begin() + 16);
    k3.insert(k3.end(), k.begin(), k.begin() + 8);
    Bytes iv8 = RandomBytes(rng, 8);
    for (uint32_t mode = 0; mode < 2; ++mode) {
        // Checked in both ECB and CBC with the same IV.
        EXPECT_EQ(Ours(Row("3DES-2"), k, iv8, pt, mode, 0), Ours(Row("3DES-3"), k3, iv8, pt, mode, 0));
    }
    // Three equal keys give single DES.
    Bytes same(k.begin(), k.begin() + 8);
    Bytes triple = same;
    triple.insert(triple.end(), same.begin(), same.end());
    triple.insert(triple.end(), same.begin(), same.end());
    // Tested only in CBC, where chaining would expose any difference in the single-block transform
    // as well.
    EXPECT_EQ(Ours(Row("3DES-3"), triple, iv8, pt, 1, 0), Ours(Row("DES"), same, iv8, pt, 1, 0));
    // Parity bits (the low bit of each key byte) are ignored.
    Bytes flipped = k;
    for (auto& b : flipped) {
        b ^= 1;
    }
    for (const char* name : {"DES", "3DES-2", "3DES-3"}) {
        const CipherRow& c = Row(name);
        Bytes a(k.begin(), k.begin() + c.keyBytes), b(flipped.begin(), flipped.begin() + c.keyBytes);
        EXPECT_EQ(Ours(c, a, iv8, pt, 1, 0), Ours(c, b, iv8, pt, 1, 0)) << name;
    }
    // CBC without an IV uses zeros; ECB ignores an IV; the IV is not written.
    for (const CipherRow& c : kCiphers) {
        Bytes key = RandomBytes(rng, c.keyBytes);
        Bytes zero(c.block, 0), iv = RandomBytes(rng, c.block);
        Bytes ivCopy = iv;
        EXPECT_EQ(Ours(c, key, Bytes(), pt, 1, 0), Ours(c, key, zero, pt, 1, 0)) << c.name;
        EXPECT_EQ(Ours(c, key, iv, pt, 0, 0), Ours(c, key, Bytes(), pt, 0, 0)) << c.name;
        // The IV passed through Ours is compared with its copy, which checks that no engine wrote
        // to the IV buffer.
        EXPECT_EQ(iv, ivCopy);
    }
}

TEST(Cipher, KeyingAndIvProperties) {
    algtest::ForEachCodePath(AlgCpuAesPath, KeyingAndIvPropertiesOnePath);
}

TEST(Rc4, Rfc6229With128BitKey) {
    const struct {
        uint32_t offset;
        const char* stream;
    } rows[] = {
        {0, "9ac7cc9a609d1ef7b2932899cde41b97"},    {16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {240, "065902e4b620f6cc36c8589f66432f2b"},  {256, "d39d566bc6bce3010768151549f3873f"},
        {496, "b6d1e6c4a5e4771cad79538df295fb11"},  {512, "c68c1d5c559a974123df1dbc52a43b89"},
        {752, "c5ecf88de897fd57fed301701b82a259"},  {768, "eccbe13de1fcc91c11a0b26c0bc8fa4d"},
        {1008, "e7a72574f8782ae26aabcf9ebcd66065"}, {1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
        {1520, "b40110c4190b5622a96116b0017ed297"}, {1536, "ffa0b514647ec04f6306b892ae661181"},
        {2032, "d03d1bc03cd33d70dff9fa5d71963ebd"}, {2048, "8a44126411eaa78bd51e8d87a8879bf5"},
        {3056, "fabeb76028ade2d0e48722e46c4615a3"}, {3072, "c05d88abd50357f935a63c59ee537623"},
        {4080, "ff38265c1642c1abe8d3c2fe5e572bf8"}, {4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    Bytes key = FromHex("0102030405060708090a0b0c0d0e0f10");
    Rc4State st;
    ASSERT_EQ(Rc4SetKey(&st, key.data(), 16), kHvOk);
    // 4112 bytes is 4096 plus 16, so the last 16-byte window at offset 4096 fits. Encrypting zeros
    // in place leaves the raw keystream.
    Bytes stream(4112, 0);
    // Uneven pieces: i and j must carry across calls.
    uint32_t done = 0, piece = 1;
    while (done < stream.size()) {
        uint32_t n = std::min<uint32_t>(piece, (uint32_t)stream.size() - done);
        ASSERT_EQ(Rc4Crypt(&st, stream.data() + done, n), kHvOk);
        done += n;
        // The piece sizes run 1, 4, 13, 40, 24, 73 and so on; std::min shortens the final piece to
        // what remains.
        piece = piece * 3 % 97 + 1;
    }
    for (const auto& r : rows) {
        Bytes got(stream.begin() + r.offset, stream.begin() + r.offset + 16);
        EXPECT_EQ(Hex(got), r.stream) << "offset " << r.offset;
    }
}

TEST(Rc4, MatchesOpenSslAndRefusesBadArguments) {
    std::mt19937 rng(4);
    // Lengths range from 1 up to 256, the largest accepted (257 is refused below). The sizes in
    // between include an odd one and a common one.
    for (uint32_t keyLen : {1u, 5u, 16u, 256u}) {
        Bytes key = RandomBytes(rng, keyLen);
        Bytes data = RandomBytes(rng, 1000);
        Bytes ours = data;
        Rc4State st;
        ASSERT_EQ(Rc4SetKey(&st, key.data(), keyLen), kHvOk);
        ASSERT_EQ(Rc4Crypt(&st, ours.data(), (uint32_t)ours.size()), kHvOk);
        EVP_CIPHER* rc4 = Fetch("RC4");
        if (rc4 == nullptr) {
            // Without OpenSSL RC4 the comparison is skipped, but our own key setup and encryption
            // have still been asserted.
            continue;
        }
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // A three-step init: bind the cipher, change its key length, then supply the key. The key
        // has to come after the length change, or it would be read at the default length.
        ASSERT_EQ(EVP_CipherInit_ex(ctx, rc4, nullptr, nullptr, nullptr, 1), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, (int)keyLen), 1);
        ASSERT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, 1), 1);
        Bytes theirs(data.size());
        int n = 0;
        // A stream cipher emits every input byte from Update, so no Final call is needed before
        // comparing.
        ASSERT_EQ(EVP_CipherUpdate(ctx, theirs.data(), &n, data.data(), (int)data.size()), 1);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(rc4);
        EXPECT_EQ(Hex(ours), Hex(theirs)) << "key length " << keyLen;
    }
    Rc4State st;
    uint8_t key[1] = {1};
    EXPECT_EQ(Rc4SetKey(nullptr, key, 1), kHvInvalidParameter);
    EXPECT_EQ(Rc4SetKey(&st, nullptr, 1), kHvInvalidParameter);
    EXPECT_EQ(Rc4SetKey(&st, key, 0), kHvInvalidParameter);
    EXPECT_EQ(Rc4SetKey(&st, key, 257), kHvInvalidParameter);
    ASSERT_EQ(Rc4SetKey(&st, key, 1), kHvOk);
    EXPECT_EQ(Rc4Crypt(nullptr, key, 1), kHvInvalidParameter);
    EXPECT_EQ(Rc4Crypt(&st, nullptr, 1), kHvInvalidParameter);
    // A zero length with a null buffer is accepted as a no-op, whereas a null buffer with a
    // non-zero length is refused on the line above.
    EXPECT_EQ(Rc4Crypt(&st, nullptr, 0), kHvOk);
}

}  // namespace
