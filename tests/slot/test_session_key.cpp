// Session-key contexts against OpenSSL EVP (PKCS#5 padding on): a table of
// ciphers and splits of the data across updates, run on the software path
// and on the card path (the card core through the loopback), the buffering
// edge cases, and the strict padding rules.
#include "tests/slot/loopback_fixture.h"

#include <openssl/evp.h>

#include <random>

#include "ii/slot/card/session_key.h"

namespace {

// EVP with its own padding. Single DES runs as two-key 3DES with equal
// halves, which is the same cipher and needs no legacy provider.
Bytes Evp(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    bool ok = c != nullptr && EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                                                 nullptr) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    EXPECT_TRUE(ok) << name;
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

struct CipherCase {
    const char* evp;
    uint32_t alg, mode, key_len;
    bool single;  // single DES: the oracle key is K || K
    bool card;    // the card runs it too
};
const CipherCase kCiphers[] = {
    {"DES-EDE-ECB", 0x6601, 2, 8, true, true},   {"DES-EDE-CBC", 0x6601, 1, 8, true, true},
    {"DES-EDE-ECB", 0x6609, 2, 16, false, true}, {"DES-EDE-CBC", 0x6609, 1, 16, false, true},
    {"DES-EDE3-CBC", 0x6603, 1, 24, false, false},
};

class SessionKeys : public Loopback {
protected:
    void SetUp() override {
        Open(vtoken::kVersionC);
    }

    // Runs data through a fresh context in pieces of splits (the rest in
    // one more update), then final. Returns the output or sets *rc.
    static Bytes Run(SymKeyContext* ctx, bool encrypt, const Bytes& data, const std::vector<uint32_t>& splits,
                     uint32_t* rc) {
        Bytes out;
        size_t at = 0;
        std::vector<uint32_t> parts = splits;
        size_t sum = 0;
        for (uint32_t s : splits) {
            sum += s;
        }
        if (sum < data.size()) {
            parts.push_back(static_cast<uint32_t>(data.size() - sum));
        }
        for (uint32_t s : parts) {
            uint32_t need = 0;
            *rc = encrypt ? SymKeyEncryptUpdate(ctx, data.data() + at, s, nullptr, &need)
                          : SymKeyDecryptUpdate(ctx, data.data() + at, s, nullptr, &need);
            if (*rc != 0) {
                return {};
            }
            Bytes piece(need + 1);
            uint32_t n = static_cast<uint32_t>(piece.size());
            *rc = encrypt ? SymKeyEncryptUpdate(ctx, data.data() + at, s, piece.data(), &n)
                          : SymKeyDecryptUpdate(ctx, data.data() + at, s, piece.data(), &n);
            if (*rc != 0) {
                return {};
            }
            out.insert(out.end(), piece.begin(), piece.begin() + n);
            at += s;
        }
        if (encrypt) {
            Bytes last(ctx->block_size);
            uint32_t n = ctx->block_size;
            *rc = SymKeyEncryptFinal(ctx, last.data(), &n);
            out.insert(out.end(), last.begin(), last.begin() + n);
            return out;
        }
        uint32_t n = static_cast<uint32_t>(out.size());
        *rc = SymKeyDecryptFinal(ctx, out.data(), &n);
        out.resize(n);
        return out;
    }
};

TEST_F(SessionKeys, EveryCipherAndSplitMatchesOpenSslOnBothPaths) {
    std::mt19937 rng(1213);
    std::vector<std::vector<uint32_t>> splits = {{4, 12}, {10}, {16}, {0, 1, 7, 8, 9}};
    for (int i = 0; i < 4; ++i) {
        std::vector<uint32_t> s;
        for (int j = 0; j < 5; ++j) {
            s.push_back(1 + rng() % 40);
        }
        splits.push_back(s);
    }
    for (const CipherCase& c : kCiphers) {
        for (int card = 0; card <= (c.card ? 1 : 0); ++card) {
            for (const auto& split : splits) {
                uint32_t total = 0;
                for (uint32_t s : split) {
                    total += s;
                }
                SCOPED_TRACE(testing::Message() << c.evp << " alg " << std::hex << c.alg << " card " << card
                                                << " total " << std::dec << total);
                Bytes key = vtoken::RandomBytes(c.key_len), iv = vtoken::RandomBytes(8);
                Bytes data = vtoken::RandomBytes(total);
                Bytes okey = key;
                if (c.single) {
                    okey.insert(okey.end(), key.begin(), key.end());
                }
                Bytes want = Evp(c.evp, okey, c.mode == 1 ? iv : Bytes(), data, true);
                SymKeyContext ctx;
                ASSERT_EQ(SymKeyInit(1, card ? 7 : 0, &ctx, nullptr, c.alg, c.mode, 8, key.data(), c.key_len, 1), 0u);
                if (c.mode == 1) {
                    ASSERT_EQ(SymKeySetIv(&ctx, iv.data(), 8), 0u);
                }
                uint32_t rc = 0;
                Bytes got = Run(&ctx, true, data, split, &rc);
                ASSERT_EQ(rc, 0u);
                EXPECT_EQ(got, want);
                ASSERT_EQ(SymKeyInit(1, card ? 7 : 0, &ctx, nullptr, c.alg, c.mode, 8, key.data(), c.key_len, 1), 0u);
                if (c.mode == 1) {
                    ASSERT_EQ(SymKeySetIv(&ctx, iv.data(), 8), 0u);
                }
                Bytes back = Run(&ctx, false, want, split, &rc);
                ASSERT_EQ(rc, 0u);
                EXPECT_EQ(back, data);
                std::vector<vtoken::LogEntry> log = card_->TakeLog();
                bool on_card = std::any_of(log.begin(), log.end(), [](const vtoken::LogEntry& e) { return e.ins == 0xF8; });
                EXPECT_EQ(on_card, card == 1);
                EXPECT_FALSE(TracesContain(Hex(key)));
            }
        }
    }
}

TEST_F(SessionKeys, CardOnlyAlgorithmsRoundTripAndTheOthersAreRefused) {
    for (uint32_t alg : {0x6621u, 0x6651u}) {
        for (uint32_t mode : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << std::hex << alg << " mode " << mode);
            Bytes key = vtoken::RandomBytes(16), data = vtoken::RandomBytes(45);
            SymKeyContext ctx;
            ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, alg, mode, 16, key.data(), 16, 1), 0u);
            uint32_t rc = 0;
            Bytes enc = Run(&ctx, true, data, {5, 20}, &rc);
            ASSERT_EQ(rc, 0u);
            EXPECT_EQ(enc.size(), 48u);
            ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, alg, mode, 16, key.data(), 16, 1), 0u);
            EXPECT_EQ(Run(&ctx, false, enc, {17}, &rc), data);
            EXPECT_EQ(rc, 0u);
        }
    }
    // No card key type: refused before anything is sent.
    SymKeyContext ctx;
    Bytes key(32, 1), data(16, 2), out(16);
    card_->TakeLog();
    EXPECT_EQ(SymKeyInit(1, 5, &ctx, nullptr, 0x6603, 1, 8, key.data(), 24, 1), SYMKEY_NTE_BAD_ALGID);
    EXPECT_EQ(SymKeyInit(1, 5, &ctx, nullptr, 0x6652, 1, 16, key.data(), 32, 1), SYMKEY_NTE_BAD_ALGID);
    ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6652, 1, 16, key.data(), 32, 1), 0u);
    uint32_t n = 16;
    EXPECT_EQ(SymKeyEncryptUpdate(&ctx, data.data(), 16, out.data(), &n), SYMKEY_NTE_BAD_ALGID);
    ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6801, 1, 8, key.data(), 16, 1), 0u);
    n = 16;
    EXPECT_EQ(SymKeyEncryptUpdate(&ctx, data.data(), 16, out.data(), &n), SYMKEY_NTE_BAD_ALGID);
    EXPECT_TRUE(card_->TakeLog().empty());
    // Bounds of the fields.
    EXPECT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6609, 1, 8, key.data(), 0, 1), SYMKEY_NTE_BAD_LEN);
    Bytes big(65, 1);
    EXPECT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6621, 1, 16, big.data(), 65, 1), SYMKEY_NTE_BAD_LEN);
    EXPECT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6609, 1, 32, key.data(), 16, 1), SYMKEY_NTE_BAD_LEN);
    EXPECT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6603, 1, 8, key.data(), 16, 1), SYMKEY_NTE_BAD_LEN);
    EXPECT_EQ(SymKeyInit(1, 256, &ctx, nullptr, 0x6609, 1, 8, key.data(), 16, 1), 4u);
    EXPECT_TRUE(card_->TakeLog().empty());
    // A mode is stored as given; the cipher refuses one it does not know.
    ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6609, 3, 8, key.data(), 16, 1), 0u);
    EXPECT_EQ(ctx.mode, 3u);
    n = 16;
    EXPECT_EQ(SymKeyEncryptUpdate(&ctx, data.data(), 16, out.data(), &n), 4u);
    // The card's cipher speaks only its own two modes.
    ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6621, 1, 16, key.data(), 16, 1), 0u);
    ASSERT_EQ(SymKeySetMode(&ctx, 4), 0u);
    n = 16;
    EXPECT_EQ(SymKeyEncryptUpdate(&ctx, data.data(), 16, out.data(), &n), 4u);
}

// A card key given without bytes is the key already in its card key slot:
// nothing is loaded, and the cipher runs under the key an earlier context
// put there.
TEST_F(SessionKeys, ACardKeyOfLengthZeroUsesTheKeyInItsSlot) {
    Bytes key = vtoken::RandomBytes(16), data = vtoken::RandomBytes(24);
    SymKeyContext loaded, reused;
    ASSERT_EQ(SymKeyInit(1, 9, &loaded, nullptr, 0x6609, 2, 8, key.data(), 16, 0), 0u);
    uint32_t rc = 0;
    Bytes want = Run(&loaded, true, data, {}, &rc);
    ASSERT_EQ(rc, 0u);
    card_->TakeLog();
    ASSERT_EQ(SymKeyInit(1, 9, &reused, nullptr, 0x6609, 2, 8, key.data(), 0, 0), 0u);
    EXPECT_TRUE(card_->TakeLog().empty());
    EXPECT_EQ(Run(&reused, true, data, {}, &rc), want);
    EXPECT_EQ(rc, 0u);
    const Bytes oracle = Evp("DES-EDE-ECB", key, {}, data, true);  // padded: one block more
    ASSERT_EQ(oracle.size(), 32u);
    EXPECT_EQ(want, Bytes(oracle.begin(), oracle.begin() + 24));
    // A key the host holds cannot be empty.
    EXPECT_EQ(SymKeyInit(1, 0, &reused, nullptr, 0x6621, 2, 16, key.data(), 0, 0), SYMKEY_NTE_BAD_LEN);
}

TEST_F(SessionKeys, BufferingEdgeCases) {
    Bytes key = vtoken::RandomBytes(16), data = vtoken::RandomBytes(16);
    SymKeyContext ctx;
    ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6609, 2, 8, key.data(), 16, 1), 0u);
    Bytes out(16);
    uint32_t n = 16;
    // 10 bytes: 8 out, then a final block ending in six 0x06.
    ASSERT_EQ(SymKeyEncryptUpdate(&ctx, data.data(), 10, out.data(), &n), 0u);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(ctx.buffered, 2u);
    n = 7;
    EXPECT_EQ(SymKeyEncryptFinal(&ctx, out.data(), &n), SYMKEY_ERROR_MORE_DATA);
    EXPECT_EQ(n, 8u);
    ASSERT_EQ(SymKeyEncryptFinal(&ctx, out.data(), &n), 0u);
    Bytes plain;
    ASSERT_TRUE(vtoken::Cipher("DES-EDE-ECB", false, key, {}, Bytes(out.begin(), out.begin() + 8), &plain));
    EXPECT_EQ(Bytes(plain.begin() + 2, plain.end()), Bytes(6, 0x06));
    // 16 bytes: final adds a whole block of 0x08.
    ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6609, 2, 8, key.data(), 16, 1), 0u);
    n = 16;
    ASSERT_EQ(SymKeyEncryptUpdate(&ctx, data.data(), 16, out.data(), &n), 0u);
    EXPECT_EQ(n, 16u);
    n = 8;
    ASSERT_EQ(SymKeyEncryptFinal(&ctx, out.data(), &n), 0u);
    ASSERT_TRUE(vtoken::Cipher("DES-EDE-ECB", false, key, {}, Bytes(out.begin(), out.begin() + 8), &plain));
    EXPECT_EQ(plain, Bytes(8, 0x08));
    // Short output of an update: 234 with the length, nothing consumed.
    n = 7;
    EXPECT_EQ(SymKeyEncryptUpdate(&ctx, data.data(), 8, out.data(), &n), SYMKEY_ERROR_MORE_DATA);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(ctx.buffered, 0u);
    // Decrypting 4 + 12 bytes: 16 bytes after the second update, nothing buffered.
    ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6609, 2, 8, key.data(), 16, 1), 0u);
    n = 16;
    ASSERT_EQ(SymKeyDecryptUpdate(&ctx, data.data(), 4, out.data(), &n), 0u);
    EXPECT_EQ(n, 0u);
    n = 16;
    ASSERT_EQ(SymKeyDecryptUpdate(&ctx, data.data() + 4, 12, out.data(), &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(ctx.buffered, 0u);
    // A 16-byte IV on an 8-byte block.
    EXPECT_EQ(SymKeySetIv(&ctx, data.data(), 16), SYMKEY_NTE_BAD_LEN);
    // A final without padding after 3 buffered bytes.
    ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6609, 2, 8, key.data(), 16, 0), 0u);
    n = 16;
    ASSERT_EQ(SymKeyEncryptUpdate(&ctx, data.data(), 3, out.data(), &n), 0u);
    n = 8;
    EXPECT_EQ(SymKeyEncryptFinal(&ctx, out.data(), &n), SYMKEY_NTE_BAD_LEN);
}

TEST_F(SessionKeys, PaddingIsCheckedStrictly) {
    const struct {
        Bytes tail;  // last bytes of the deciphered data
        uint32_t rc;
        uint32_t left;
    } rows[] = {
        {{1, 2, 3, 4, 5, 6, 7, 1}, 0, 15},
        {{8, 8, 8, 8, 8, 8, 8, 8}, 0, 8},
        {{1, 2, 3, 4, 5, 3, 3, 3}, 0, 13},
        {{1, 2, 3, 4, 5, 6, 7, 0}, SYMKEY_NTE_BAD_DATA, 16},  // p = 0
        {{9, 9, 9, 9, 9, 9, 9, 9}, SYMKEY_NTE_BAD_DATA, 16},  // p above the block
        {{1, 2, 3, 4, 5, 4, 3, 3}, SYMKEY_NTE_BAD_DATA, 16},  // pad bytes differ
        {{1, 2, 3, 4, 5, 6, 2, 255}, SYMKEY_NTE_BAD_DATA, 16},
    };
    Bytes key(16, 3);
    for (const auto& row : rows) {
        SymKeyContext ctx;
        ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6609, 2, 8, key.data(), 16, 1), 0u);
        Bytes data(8, 0xAA);
        data.insert(data.end(), row.tail.begin(), row.tail.end());
        uint32_t n = 16;
        EXPECT_EQ(SymKeyDecryptFinal(&ctx, data.data(), &n), row.rc);
        EXPECT_EQ(n, row.left);
    }
    // Cipher bytes left over at the end are refused.
    SymKeyContext ctx;
    ASSERT_EQ(SymKeyInit(1, 0, &ctx, nullptr, 0x6609, 2, 8, key.data(), 16, 1), 0u);
    Bytes in(11, 1), out(16);
    uint32_t n = 16;
    ASSERT_EQ(SymKeyDecryptUpdate(&ctx, in.data(), 11, out.data(), &n), 0u);
    n = 8;
    EXPECT_EQ(SymKeyDecryptFinal(&ctx, out.data(), &n), SYMKEY_NTE_BAD_LEN);
}

}  // namespace
