// The provider's block engine: over a fake block function, every cut of a
// 40-byte message into three calls enciphers to the one-piece result and
// deciphers back (pieces of partial blocks refused with nothing changed),
// with the output checked against buffers of exactly the room given; over
// SoftDesCrypt, DES and triple DES against OpenSSL with padding, and the
// edge rows of the final calls; the ciphers the engine does not have.
#define OPENSSL_SUPPRESS_DEPRECATED  // single DES lives only in the low-level API of the default provider
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "legacy/prov/prov_block_engine.h"
#include "legacy/prov/prov_codes.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// An invertible stand-in cipher: each block is rotated by one byte and
// added to the key and the byte's position, in ECB or CBC like a real one.
uint32_t FakeBlock(void* user, const ProvCipherContext& ctx, uint8_t* data, uint32_t length, bool encrypt) {
    // When the caller passes a counter through user, each invocation is counted, which lets
    // OneBatchPerCall check how often the engine calls in; with nullptr, nothing is counted.
    int* calls = static_cast<int*>(user);
    if (calls != nullptr) {
        ++*calls;
    }
    const uint32_t b = ctx.blockBytes;
    // Any empty or partial batch marks the test as failed and returns nonzero. Nonzero is the same
    // kind of result as the failing lambda below, which the engine reports as NTE_FAIL.
    if (length == 0 || length % b != 0) {
        ADD_FAILURE() << "a partial block reached the block function";
        return 1;
    }
    // Every mode except ECB is chained. This matches the case where mode 0 is accepted and runs as
    // CBC.
    const bool cbc = ctx.mode != kProvModeEcb;
    uint8_t chain[kProvCipherBlockMax];
    // The chain restarts from ctx.iv on every call, so chaining across calls depends on what the
    // context holds in iv when the engine calls in.
    memcpy(chain, ctx.iv, b);
    for (uint32_t at = 0; at < length; at += b) {
        uint8_t* block = data + at;
        // x is the block before the byte rotation and y is the block after it; both are sized for
        // the largest block the engine allows.
        uint8_t x[kProvCipherBlockMax], y[kProvCipherBlockMax];
        if (encrypt) {
            for (uint32_t i = 0; i < b; ++i) {
                // In CBC mode the block is XORed with the previous ciphertext block, or with the
                // IV for the first block.
                x[i] = static_cast<uint8_t>(block[i] ^ (cbc ? chain[i] : 0));
            }
            for (uint32_t i = 0; i < b; ++i) {
                // Output byte i takes input byte (i+1) mod b, plus a key byte, plus 17*i, all mod
                // 256. For example, with b = 8 and i = 7, it takes x[0] and adds key[7] and 119.
                // Byte addition and rotation can both be undone, so decryption is exact.
                y[i] = static_cast<uint8_t>(x[(i + 1) % b] + ctx.key[i % ctx.keyBytes] + 17 * i);
            }
            memcpy(block, y, b);
            // CBC chains on the ciphertext just written.
            memcpy(chain, y, b);
        } else {
            // The ciphertext is saved first because the block is overwritten in place, while the
            // chain still needs the ciphertext.
            memcpy(y, block, b);
            for (uint32_t i = 0; i < b; ++i) {
                // Subtracting the same key byte and 17*i, and storing the result back at (i+1) mod
                // b, reverses the rotation.
                x[(i + 1) % b] = static_cast<uint8_t>(y[i] - ctx.key[i % ctx.keyBytes] - 17 * i);
            }
            for (uint32_t i = 0; i < b; ++i) {
                // Removing the XOR with the previous ciphertext block gives the plaintext in
                // place.
                block[i] = static_cast<uint8_t>(x[i] ^ (cbc ? chain[i] : 0));
            }
            // The saved ciphertext, not the plaintext, becomes the chain for the next block.
            memcpy(chain, y, b);
        }
    }
    return 0;
}

// The key has 24 bytes so that triple DES gets all three parts. The single DES oracle uses the
// first 8 bytes and two-key EDE uses the first 16.
const uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
// The IV has 16 bytes, enough for the 16-byte block runs. Start passes the block size as the IV
// length, so 8-byte runs read only the first 8 bytes.
const uint8_t kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The block size also serves as the IV length. An ASSERT here ends only this helper, not the
// calling test.
void Start(ProvCipherContext* ctx, uint32_t alg, uint32_t mode, uint32_t block, ProvBlockFunction run,
           void* user = nullptr, uint32_t keyBytes = 24) {
    ASSERT_EQ(kProvOk, ProvCipherStart(ctx, alg, mode, kKey, keyBytes, block, kIv, block, run, user));
}

// One encrypt call of a piece in a heap buffer of exactly the room the
// output needs; first with one byte less (kProvErrorMoreData, the needed
// size, nothing changed).
Bytes EncryptPiece(ProvCipherContext* ctx, const Bytes& piece, bool final) {
    // The needed output depends on the block size, the bytes the context already holds from
    // earlier calls, the piece length, and whether this is the final call.
    const uint32_t needed = ProvEncryptOutputBytes(ctx->blockBytes, ctx->tailBytes,
                                                   static_cast<uint32_t>(piece.size()), final);
    // The buffer holds at least the piece. One spare byte is added when both the piece and the
    // output are empty, so data() still points into storage.
    Bytes buf(std::max<size_t>(needed, piece.size()) + (needed == 0 && piece.empty() ? 1 : 0));
    if (!piece.empty()) {
        memcpy(buf.data(), piece.data(), piece.size());
    }
    uint32_t len = static_cast<uint32_t>(piece.size());
    // Only a nonzero need can be offered one byte less. The refused call must report the needed
    // size in len and leave the context unchanged byte for byte.
    if (needed > 0) {
        const ProvCipherContext before = *ctx;
        EXPECT_EQ(kProvErrorMoreData, ProvCipherEncrypt(ctx, final, buf.data(), &len, needed - 1));
        EXPECT_EQ(needed, len);
        EXPECT_EQ(0, memcmp(&before, ctx, sizeof(before)));
        // The refused call overwrote len with the needed size, so it is reset to the input length.
        len = static_cast<uint32_t>(piece.size());
    }
    // A non-final piece can produce less output than its input, because the leftover bytes are
    // kept in the context. For example, with block 8 and nothing held, a 5-byte piece needs 0
    // bytes of output, but the buffer still holds all 5 bytes.
    Bytes exact(std::max<uint32_t>(needed, len));
    if (!piece.empty()) {
        memcpy(exact.data(), piece.data(), piece.size());
    }
    // An empty buffer goes in as nullptr, and the room given is exactly the needed size.
    EXPECT_EQ(kProvOk, ProvCipherEncrypt(ctx, final, exact.empty() ? nullptr : exact.data(), &len, needed));
    EXPECT_EQ(needed, len);
    // Trimming to len drops the input bytes that the engine kept back.
    exact.resize(len);
    return exact;
}

// Copies the half-open range [from, to).
Bytes Slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
}

// The one-piece result: PKCS#5 padding, then the block function once.
Bytes Reference(const Bytes& msg, uint32_t mode, uint32_t block) {
    Bytes padded = msg;
    // PKCS#5 always adds 1 to block bytes, each equal to the count. With 40 bytes, both block 8
    // (pad 8) and block 16 (40 mod 16 = 8, so pad 8) give 48 bytes.
    const uint8_t pad = static_cast<uint8_t>(block - msg.size() % block);
    padded.insert(padded.end(), pad, pad);
    ProvCipherContext ctx;
    // The context is used only to carry the key, IV and mode into FakeBlock, so its status is not
    // checked.
    ProvCipherStart(&ctx, kProvAlg3Des, mode, kKey, 24, block, kIv, block, FakeBlock, nullptr);
    // A single call over all padded blocks is the result that any split into pieces must
    // reproduce.
    EXPECT_EQ(0u, FakeBlock(nullptr, ctx, padded.data(), static_cast<uint32_t>(padded.size()), true));
    return padded;
}

TEST(ProvBlockEngine, EveryCutOfFortyBytesEnciphersAsOnePiece) {
    Bytes msg(40);
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    for (uint32_t block : {8u, 16u}) {
        for (uint32_t mode : {kProvModeCbc, kProvModeEcb}) {
            const Bytes want = Reference(msg, mode, block);
            // Every cut pair a ≤ b is tried, including empty pieces: 861 pairs for each block size
            // and mode.
            for (size_t a = 0; a <= msg.size(); ++a) {
                for (size_t b = a; b <= msg.size(); ++b) {
                    SCOPED_TRACE(std::to_string(block) + " mode " + std::to_string(mode) + " cuts " +
                                 std::to_string(a) + "," + std::to_string(b));
                    ProvCipherContext ctx;
                    Start(&ctx, kProvAlg3Des, mode, block, FakeBlock);
                    Bytes got = EncryptPiece(&ctx, Slice(msg, 0, a), false);
                    const Bytes second = EncryptPiece(&ctx, Slice(msg, a, b), false);
                    got.insert(got.end(), second.begin(), second.end());
                    // After the two non-final calls, the output covers only the whole blocks of
                    // the first b bytes, and the rest waits in tailBytes. For example, with block
                    // 16 and b = 37, there are 32 output bytes and 5 waiting.
                    EXPECT_EQ(b - b % block, got.size());
                    EXPECT_EQ(b % block, ctx.tailBytes);
                    const Bytes last = EncryptPiece(&ctx, Slice(msg, b, msg.size()), true);
                    got.insert(got.end(), last.begin(), last.end());
                    // The final call closes the context.
                    EXPECT_FALSE(ctx.open);
                    // ASSERT stops at the first mismatching cut, so one fault does not flood the
                    // log.
                    ASSERT_EQ(want, got);
                }
            }
        }
    }
}

// Pieces of whole blocks decipher to the message; a piece of a partial
// block is refused with nothing changed, and the call that follows with
// the rest of the data still gives the right plaintext.
TEST(ProvBlockEngine, EveryCutOfTheCiphertextDeciphers) {
    Bytes msg(40);
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>(0xF0 - i);
    }
    for (uint32_t block : {8u, 16u}) {
        for (uint32_t mode : {kProvModeCbc, kProvModeEcb}) {
            // The ciphertext is 48 bytes for both block sizes, so n is 48.
            const Bytes cipher = Reference(msg, mode, block);
            const size_t n = cipher.size();
            for (size_t a = 0; a <= n; ++a) {
                for (size_t b = a; b <= n; ++b) {
                    SCOPED_TRACE(std::to_string(block) + " mode " + std::to_string(mode) + " cuts " +
                                 std::to_string(a) + "," + std::to_string(b));
                    ProvCipherContext ctx;
                    Start(&ctx, kProvAlg3Des, mode, block, FakeBlock);
                    Bytes got;
                    size_t from = 0;
                    // Two non-final pieces end at a and then at b; from marks where the next piece
                    // starts.
                    for (size_t to : {a, b}) {
                        Bytes piece = Slice(cipher, from, to);
                        const Bytes copy = piece;
                        uint32_t len = static_cast<uint32_t>(piece.size());
                        const ProvCipherContext before = ctx;
                        uint8_t* at = piece.empty() ? nullptr : piece.data();
                        const uint32_t rc = ProvCipherDecrypt(&ctx, false, at, &len);
                        // With block 8, a = 5 and b = 16, the piece [0,5) is refused. The next
                        // piece is then [0,16), which covers whole blocks and is accepted.
                        if ((to - from) % block != 0) {
                            EXPECT_EQ(kProvNteBadData, rc);
                            EXPECT_EQ(copy, piece);
                            EXPECT_EQ(0, memcmp(&before, &ctx, sizeof(ctx)));
                            continue;  // from stays: the refused bytes come again
                        }
                        ASSERT_EQ(kProvOk, rc);
                        // A non-final decryption returns every byte of its whole blocks and holds
                        // nothing back.
                        EXPECT_EQ(to - from, len);
                        got.insert(got.end(), piece.begin(), piece.begin() + len);
                        from = to;
                    }
                    Bytes last = Slice(cipher, from, n);
                    uint32_t len = static_cast<uint32_t>(last.size());
                    // If everything was already deciphered without padding removed, got holds all
                    // 48 bytes and only its first 40 are compared with the message.
                    if (last.empty()) {
                        // Nothing left to unpad in the final call.
                        EXPECT_EQ(kProvNteBadData, ProvCipherDecrypt(&ctx, true, nullptr, &len));
                        EXPECT_FALSE(ctx.open);
                        EXPECT_EQ(cipher.size(), got.size());
                        EXPECT_EQ(msg, Slice(got, 0, msg.size()));
                        continue;
                    }
                    // The final call strips the padding, so len drops to the unpadded length.
                    ASSERT_EQ(kProvOk, ProvCipherDecrypt(&ctx, true, last.data(), &len));
                    got.insert(got.end(), last.begin(), last.begin() + len);
                    EXPECT_FALSE(ctx.open);
                    EXPECT_EQ(msg, got);
                }
            }
        }
    }
}

// The block function runs once per call, over every whole block at once.
TEST(ProvBlockEngine, OneBatchPerCall) {
    int calls = 0;
    ProvCipherContext ctx;
    Start(&ctx, kProvAlgSsf33, kProvModeEcb, 16, FakeBlock, &calls);
    Bytes data(100, 0x11);
    // len is the input length and 100 is the room. Sixteen-byte ECB turns 40 bytes into 32 bytes
    // of output and keeps 8.
    uint32_t len = 40;
    ASSERT_EQ(kProvOk, ProvCipherEncrypt(&ctx, false, data.data(), &len, 100));
    EXPECT_EQ(32u, len);
    // Both whole blocks went through a single call.
    EXPECT_EQ(1, calls);
    len = 5;
    ASSERT_EQ(kProvOk, ProvCipherEncrypt(&ctx, false, data.data(), &len, 100));
    EXPECT_EQ(0u, len);
    // The 13 bytes held are still short of a block, so the block function is not called.
    EXPECT_EQ(1, calls);
    len = 50;
    ASSERT_EQ(kProvOk, ProvCipherEncrypt(&ctx, true, data.data(), &len, 100));
    EXPECT_EQ(64u, len);  // 13 waiting + 50 = 63: three blocks and the padded one
    // The final call adds one more invocation, covering all four blocks including the padding.
    EXPECT_EQ(2, calls);
}

// A failing block function ends the context with NTE_FAIL.
TEST(ProvBlockEngine, FailingBlockFunctionEndsTheContext) {
    // The block function rejects every batch.
    auto failing = [](void*, const ProvCipherContext&, uint8_t*, uint32_t, bool) -> uint32_t { return 1; };
    for (bool encrypt : {true, false}) {
        ProvCipherContext ctx;
        Start(&ctx, kProvAlgToken2, kProvModeCbc, 16, failing);
        Bytes data(32, 0);
        uint32_t len = 16;
        EXPECT_EQ(kProvNteFail, encrypt ? ProvCipherEncrypt(&ctx, false, data.data(), &len, 32)
                                        : ProvCipherDecrypt(&ctx, false, data.data(), &len));
        EXPECT_FALSE(ctx.open);
        // After the failure, the whole context is zeroed, not just marked closed.
        const ProvCipherContext zero = {};
        EXPECT_EQ(0, memcmp(&zero, &ctx, sizeof(ctx)));
        len = 16;
        // A zeroed context refuses further use with an invalid-parameter code instead of NTE_FAIL.
        EXPECT_EQ(kProvErrorInvalidParameter, ProvCipherEncrypt(&ctx, false, data.data(), &len, 32));
    }
}

// Only DES, triple DES and the token ciphers, in ECB or CBC.
TEST(ProvBlockEngine, CiphersItHas) {
    struct Case {
        uint32_t alg, mode, rc;
    };
    const Case cases[] = {
        {kProvAlgDes, kProvModeCbc, kProvOk},
        {kProvAlgDes, kProvModeEcb, kProvOk},
        {kProvAlg3Des, kProvModeCbc, kProvOk},
        {kProvAlg3Des112, kProvModeEcb, kProvOk},
        {kProvAlgSsf33, kProvModeEcb, kProvOk},
        {kProvAlgSsf33Alias, kProvModeCbc, kProvOk},
        {kProvAlgToken2, kProvModeCbc, kProvOk},
        {kProvAlgDes, 0, kProvOk},  // any other mode runs as CBC
        {kProvAlgDes, kProvModeOfb, kProvNteBadAlgid},
        {kProvAlg3Des, kProvModeCfb, kProvNteBadAlgid},
        {kProvAlgToken2, kProvModeOfb, kProvNteBadAlgid},
        {kProvAlgRc2, kProvModeCbc, kProvNteBadAlgid},
        {kProvAlgRc2, kProvModeEcb, kProvNteBadAlgid},
        {kProvAlgRc4, 0, kProvNteBadAlgid},
        {kProvAlgRsaKeyx, 0, kProvNteBadAlgid},
        {0, kProvModeCbc, kProvNteBadAlgid},
    };
    // ProvCipherCheck and ProvCipherStart must agree on every pair, and the context is open only
    // when the start succeeded.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.alg) + "/" + std::to_string(c.mode));
        EXPECT_EQ(c.rc, ProvCipherCheck(c.alg, c.mode));
        ProvCipherContext ctx;
        EXPECT_EQ(c.rc, ProvCipherStart(&ctx, c.alg, c.mode, kKey, 24, 8, kIv, 8, FakeBlock, nullptr));
        EXPECT_EQ(c.rc == kProvOk, ctx.open);
    }
    ProvCipherContext ctx;
    // A block size of 0 or 65, or a key of 65 bytes, is refused with NTE_FAIL.
    EXPECT_EQ(kProvNteFail, ProvCipherStart(&ctx, kProvAlgDes, 1, kKey, 24, 0, kIv, 8, FakeBlock, nullptr));
    EXPECT_EQ(kProvNteFail, ProvCipherStart(&ctx, kProvAlgDes, 1, kKey, 24, 65, kIv, 8, FakeBlock, nullptr));
    EXPECT_EQ(kProvNteFail, ProvCipherStart(&ctx, kProvAlgDes, 1, kKey, 65, 8, kIv, 8, FakeBlock, nullptr));
    // A missing block function is reported as an invalid parameter, and the context is left
    // closed.
    EXPECT_EQ(kProvErrorInvalidParameter, ProvCipherStart(&ctx, kProvAlgDes, 1, kKey, 24, 8, kIv, 8, nullptr, nullptr));
    EXPECT_FALSE(ctx.open);
}

// The oracle: OpenSSL with PKCS#5 padding (single DES through its
// low-level functions, padded here).
Bytes OpenSslEncrypt(uint32_t alg, uint32_t mode, const Bytes& msg) {
    Bytes padded = msg;
    // Every cipher here has 8-byte blocks. An empty message gets one whole block of eights.
    const uint8_t pad = static_cast<uint8_t>(8 - msg.size() % 8);
    padded.insert(padded.end(), pad, pad);
    if (alg == kProvAlgDes) {
        DES_key_schedule ks;
        DES_cblock key;
        memcpy(key, kKey, 8);
        // The unchecked key setup uses the key bytes as given, with no parity check.
        DES_set_key_unchecked(&key, &ks);
        Bytes out(padded.size());
        if (mode == kProvModeEcb) {
            // The low-level ECB call works on one 8-byte block at a time.
            for (size_t i = 0; i < padded.size(); i += 8) {
                DES_cblock src, dst;
                memcpy(src, padded.data() + i, 8);
                DES_ecb_encrypt(&src, &dst, &ks, DES_ENCRYPT);
                memcpy(out.data() + i, dst, 8);
            }
        } else {
            DES_cblock iv;
            memcpy(iv, kIv, 8);
            // ncbc writes the last ciphertext block back into iv, so a local copy keeps kIv
            // unchanged.
            DES_ncbc_encrypt(padded.data(), out.data(), static_cast<long>(padded.size()), &ks, &iv, DES_ENCRYPT);
        }
        return out;
    }
    const EVP_CIPHER* cipher = nullptr;
    if (alg == kProvAlg3Des) {
        // Triple DES uses all 24 key bytes. Otherwise two-key EDE uses the first 16.
        cipher = mode == kProvModeEcb ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc();
    } else {
        cipher = mode == kProvModeEcb ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // EVP adds the padding itself, so the unpadded message goes in. Sixteen spare bytes cover the
    // at most 8 bytes of padding.
    Bytes out(msg.size() + 16);
    int n = 0, m = 0;
    // ECB takes no IV.
    EXPECT_EQ(1, EVP_EncryptInit_ex(c, cipher, nullptr, kKey, mode == kProvModeEcb ? nullptr : kIv));
    EXPECT_EQ(1, EVP_EncryptUpdate(c, out.data(), &n, msg.data(), static_cast<int>(msg.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(c, out.data() + n, &m));
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

TEST(ProvBlockEngine, SoftDesAgainstOpenSsl) {
    Bytes msg(40);
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>(i * 29 + 7);
    }
    for (uint32_t alg : {kProvAlgDes, kProvAlg3Des112, kProvAlg3Des}) {
        for (uint32_t mode : {kProvModeCbc, kProvModeEcb}) {
            // The lengths sit at and around block boundaries. Length 0 enciphers to a single
            // padding block.
            for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
                SCOPED_TRACE(std::to_string(alg) + " mode " + std::to_string(mode) + " length " + std::to_string(n));
                const Bytes plain = Slice(msg, 0, n);
                const Bytes want = OpenSslEncrypt(alg, mode, plain);
                ProvCipherContext ctx;
                Start(&ctx, alg, mode, 8, ProvSoftDesBlock);
                // The split is at n/2, so with n = 15 the pieces are 7 and 8 bytes long, and the
                // first leaves a partial block waiting.
                Bytes got = EncryptPiece(&ctx, Slice(plain, 0, n / 2), false);
                const Bytes last = EncryptPiece(&ctx, Slice(plain, n / 2, n), true);
                got.insert(got.end(), last.begin(), last.end());
                EXPECT_EQ(want, got);
                // A fresh start with the same key and IV deciphers the whole ciphertext in place
                // in one final call.
                Start(&ctx, alg, mode, 8, ProvSoftDesBlock);
                uint32_t len = static_cast<uint32_t>(got.size());
                ASSERT_EQ(kProvOk, ProvCipherDecrypt(&ctx, true, got.data(), &len));
                EXPECT_EQ(plain, Slice(got, 0, len));
            }
        }
    }
}

// The final calls' edge rows with 3DES-CBC: 16 bytes give 24, 15 give 16;
// a last deciphered byte of 9 is NTE_FAIL, 0 removes nothing, 8 a whole
// block; a final decryption without a block is NTE_BAD_DATA, a partial
// block NTE_BAD_DATA.
TEST(ProvBlockEngine, FinalEdgeRows) {
    for (uint32_t n : {16u, 15u}) {
        // Sixteen bytes already fill two blocks, so the final call adds a whole padding block and
        // gives 24 bytes. Fifteen bytes pad to 16.
        EXPECT_EQ(n == 16 ? 24u : 16u, ProvEncryptOutputBytes(8, 0, n, true));
        ProvCipherContext ctx;
        Start(&ctx, kProvAlg3Des, kProvModeCbc, 8, ProvSoftDesBlock);
        Bytes data(24, 0x42);
        uint32_t len = n;
        // With room one byte short, the call reports the size it needs.
        EXPECT_EQ(kProvErrorMoreData, ProvCipherEncrypt(&ctx, true, data.data(), &len, n == 16 ? 23 : 15));
        EXPECT_EQ(n == 16 ? 24u : 16u, len);
        len = n;
        ASSERT_EQ(kProvOk, ProvCipherEncrypt(&ctx, true, data.data(), &len, 24));
        EXPECT_EQ(n == 16 ? 24u : 16u, len);
    }
    struct Case {
        const char* name;
        uint8_t lastByte;
        uint32_t rc;
        uint32_t length;
    };
    // The last plaintext byte stands where the pad count would be. Counts above 8 fail, 0 removes
    // nothing, and 1 to 8 remove that many bytes.
    const Case cases[] = {
        {"9 is more than a block", 9, kProvNteFail, 0},
        {"255", 255, kProvNteFail, 0},
        {"0 removes nothing", 0, kProvOk, 16},
        {"1", 1, kProvOk, 15},
        {"8 removes the block", 8, kProvOk, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two blocks enciphered without padding: the second ends in lastByte.
        Bytes plain(16, 0x33);
        plain[15] = c.lastByte;
        ProvCipherContext ctx;
        Start(&ctx, kProvAlg3Des, kProvModeCbc, 8, ProvSoftDesBlock);
        uint32_t len = 16;
        // A non-final call over whole blocks adds no padding, so plain now holds exactly two
        // ciphertext blocks.
        ASSERT_EQ(kProvOk, ProvCipherEncrypt(&ctx, false, plain.data(), &len, 16));
        ASSERT_EQ(16u, len);
        Start(&ctx, kProvAlg3Des, kProvModeCbc, 8, ProvSoftDesBlock);
        EXPECT_EQ(c.rc, ProvCipherDecrypt(&ctx, true, plain.data(), &len));
        EXPECT_EQ(c.length, len);
        // The final call closes the context whether the unpadding succeeded or failed.
        EXPECT_FALSE(ctx.open);
    }
    ProvCipherContext ctx;
    Start(&ctx, kProvAlg3Des, kProvModeCbc, 8, ProvSoftDesBlock);
    uint32_t len = 0;
    // With no block at all, the final call has nothing to unpad, and the context is closed.
    EXPECT_EQ(kProvNteBadData, ProvCipherDecrypt(&ctx, true, nullptr, &len));
    EXPECT_FALSE(ctx.open);
    Start(&ctx, kProvAlg3Des, kProvModeCbc, 8, ProvSoftDesBlock);
    Bytes seven(7, 1);
    len = 7;
    // A partial block in the final call is refused with len unchanged, and unlike the empty case
    // the context stays open.
    EXPECT_EQ(kProvNteBadData, ProvCipherDecrypt(&ctx, true, seven.data(), &len));
    EXPECT_EQ(7u, len);
    EXPECT_TRUE(ctx.open);
    len = 0;
    // The context is still usable: an empty non-final call succeeds and leaves it open.
    EXPECT_EQ(kProvOk, ProvCipherDecrypt(&ctx, false, nullptr, &len));
    EXPECT_TRUE(ctx.open);
}

#ifdef _WIN32
// The platform's own provider enciphers every length from 0 to 40 bytes
// in one final call to the same bytes (3DES and DES, CBC and ECB).
TEST(ProvBlockEngine, SameAsTheEnhancedProvider) {
    // A verify-only context needs no key container.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << GetLastError();
    for (ALG_ID alg : {static_cast<ALG_ID>(CALG_3DES), static_cast<ALG_ID>(CALG_DES)}) {
        const uint32_t keyBytes = alg == CALG_3DES ? 24 : 8;
        // A plaintext key blob starts with the BLOBHEADER (type, version 2, two reserved bytes,
        // then the algorithm as a little-endian DWORD), followed by the key length as a DWORD and
        // then the key bytes.
        Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0};
        for (int i = 0; i < 4; ++i) {
            blob.push_back(static_cast<uint8_t>(alg >> (8 * i)));
        }
        blob.insert(blob.end(), {static_cast<uint8_t>(keyBytes), 0, 0, 0});
        blob.insert(blob.end(), kKey, kKey + keyBytes);
        for (DWORD mode : {static_cast<DWORD>(CRYPT_MODE_CBC), static_cast<DWORD>(CRYPT_MODE_ECB)}) {
            for (uint32_t n = 0; n <= 40; ++n) {
                SCOPED_TRACE(std::to_string(alg) + " mode " + std::to_string(mode) + " length " + std::to_string(n));
                HCRYPTKEY key = 0;
                ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key))
                    << GetLastError();
                // The key is imported anew for each length, so the mode and IV are set freshly and
                // no chain carries over from the previous run.
                ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
                ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, kIv, 0));
                // Forty-eight bytes of room hold 40 bytes plus a full padding block.
                Bytes theirs(48);
                for (uint32_t i = 0; i < n; ++i) {
                    theirs[i] = static_cast<uint8_t>(i * 13 + 5);
                }
                const Bytes plain(theirs.begin(), theirs.begin() + n);
                DWORD len = n;
                // A final encryption makes the platform apply its padding, and len comes back with
                // the padded size.
                ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, theirs.data(), &len, 48)) << GetLastError();
                theirs.resize(len);
                CryptDestroyKey(key);
                ProvCipherContext ctx;
                // The platform's algorithm and mode values are passed to Start unchanged, with the
                // key length that matches the algorithm.
                Start(&ctx, alg, mode, 8, ProvSoftDesBlock, nullptr, keyBytes);
                EXPECT_EQ(theirs, EncryptPiece(&ctx, plain, true));
            }
        }
    }
    // The provider handle is released once, after all algorithms, modes and lengths have run.
    CryptReleaseContext(prov, 0);
}
#endif

}  // namespace
