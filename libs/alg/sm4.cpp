/*
 * SM4 block encryption and decryption with one key schedule, over single blocks or whole-block ECB
 * and CBC buffers. Compile-time tables fuse the S-box with the round transform. Sm4RoundKeys
 * expands the key, storing the keys in reverse order for decryption, so the same round code runs
 * both ways. Crypt, Crypt2 and Crypt4 run the 32 rounds on one, two or four blocks. Sm4Cipher uses
 * the widest batch that fits for ECB and CBC decryption, runs CBC encryption one block at a time,
 * and wipes its round keys and chaining bytes.
 */
#include "libs/alg/sm4.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"

using namespace ii_alg;

namespace {

// The S-box of GB/T 32907.
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr uint32_t kFk[4] = {0xa3b1bac6u, 0x56aa3350u, 0x677d9197u, 0xb27022dcu};

// The n == 0 case is split off because x >> 32 on a 32-bit value is undefined behaviour.
constexpr uint32_t Rol(uint32_t x, unsigned n) {
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// S-box and the linear transform L fused per byte position, so a round is
// four lookups; CK_i bytes are (4i + j) * 7 mod 256.
struct Tables {
    uint32_t t[4][256];
    uint32_t ck[32];

    // L commutes with rotation, so L(S(v) << (24 - 8k)) equals L(S(v) << 24) rotated left by 32 -
    // 8k. For k = 1 that is a rotate by 24, which moves the byte from bits 24..31 to bits 16..23.
    constexpr Tables() : t(), ck() {
        for (int v = 0; v < 256; ++v) {
            uint32_t b = (uint32_t)kSbox[v] << 24;
            uint32_t l = b ^ Rol(b, 2) ^ Rol(b, 10) ^ Rol(b, 18) ^ Rol(b, 24);
            for (int k = 0; k < 4; ++k) {
                t[k][v] = Rol(l, (32 - 8 * k) & 31);
            }
        }
        for (int i = 0; i < 32; ++i) {
            uint32_t w = 0;
            for (int j = 0; j < 4; ++j) {
                // Bytes are packed most significant first. For i = 0 they are 0, 7, 14 and 21,
                // giving 0x00070e15; for i = 1 they are 28, 35, 42 and 49, giving 0x1c232a31.
                w = w << 8 | (uint32_t)(((4 * i + j) * 7) & 0xff);
            }
            ck[i] = w;
        }
    }
};
constexpr Tables kTab;

inline uint32_t RoundT(uint32_t x) {
    return kTab.t[0][x >> 24] ^ kTab.t[1][(x >> 16) & 0xff] ^ kTab.t[2][(x >> 8) & 0xff] ^ kTab.t[3][x & 0xff];
}

// The key schedule uses its own linear transform, rotations by 13 and 23, so it cannot share the
// fused round tables.
inline uint32_t KeyT(uint32_t x) {
    uint32_t b = (uint32_t)kSbox[x >> 24] << 24 | (uint32_t)kSbox[(x >> 16) & 0xff] << 16 |
                 (uint32_t)kSbox[(x >> 8) & 0xff] << 8 | kSbox[x & 0xff];
    return b ^ Rotl32(b, 13) ^ Rotl32(b, 23);
}

// The word made in the previous round is XORed in last, so the rest of the
// round input is ready before it (this shortens the chain in CBC).
#define SM4_ROUNDS4(i)                              \
    x0 ^= RoundT((x1 ^ x2 ^ rk[(i)]) ^ x3);         \
    x1 ^= RoundT((x2 ^ x3 ^ rk[(i) + 1]) ^ x0);     \
    x2 ^= RoundT((x3 ^ x0 ^ rk[(i) + 2]) ^ x1);     \
    x3 ^= RoundT((x0 ^ x1 ^ rk[(i) + 3]) ^ x2);

// The round keys decide the direction; the function is identical for encryption and decryption.
inline void Crypt(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
    uint32_t x0 = LoadBe32(in), x1 = LoadBe32(in + 4), x2 = LoadBe32(in + 8), x3 = LoadBe32(in + 12);
    SM4_ROUNDS4(0)
    SM4_ROUNDS4(4)
    SM4_ROUNDS4(8)
    SM4_ROUNDS4(12)
    SM4_ROUNDS4(16)
    SM4_ROUNDS4(20)
    SM4_ROUNDS4(24)
    SM4_ROUNDS4(28)
    // Output X35, X34, X33, X32.
    StoreBe32(out, x3);
    StoreBe32(out + 4, x2);
    StoreBe32(out + 8, x1);
    StoreBe32(out + 12, x0);
}

// Two independent blocks interleaved, for ECB and CBC decryption.
inline void Crypt2(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
    uint32_t a0 = LoadBe32(in), a1 = LoadBe32(in + 4), a2 = LoadBe32(in + 8), a3 = LoadBe32(in + 12);
    uint32_t b0 = LoadBe32(in + 16), b1 = LoadBe32(in + 20), b2 = LoadBe32(in + 24), b3 = LoadBe32(in + 28);
    for (int i = 0; i < 32; i += 4) {
        a0 ^= RoundT(a1 ^ a2 ^ a3 ^ rk[i]);
        b0 ^= RoundT(b1 ^ b2 ^ b3 ^ rk[i]);
        a1 ^= RoundT(a2 ^ a3 ^ a0 ^ rk[i + 1]);
        b1 ^= RoundT(b2 ^ b3 ^ b0 ^ rk[i + 1]);
        a2 ^= RoundT(a3 ^ a0 ^ a1 ^ rk[i + 2]);
        b2 ^= RoundT(b3 ^ b0 ^ b1 ^ rk[i + 2]);
        a3 ^= RoundT(a0 ^ a1 ^ a2 ^ rk[i + 3]);
        b3 ^= RoundT(b0 ^ b1 ^ b2 ^ rk[i + 3]);
    }
    StoreBe32(out, a3);
    StoreBe32(out + 4, a2);
    StoreBe32(out + 8, a1);
    StoreBe32(out + 12, a0);
    StoreBe32(out + 16, b3);
    StoreBe32(out + 20, b2);
    StoreBe32(out + 24, b1);
    StoreBe32(out + 28, b0);
}

// Four independent blocks interleaved: the table lookups of one block's
// round wait on the round before, so more blocks in flight keep the load
// units busy.
inline void Crypt4(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
    // x[b][r] is word r of block b. Each round r updates that word in all four blocks before
    // moving on to the next round.
    uint32_t x[4][4];
    for (int b = 0; b < 4; ++b) {
        for (int w = 0; w < 4; ++w) {
            x[b][w] = LoadBe32(in + 16 * b + 4 * w);
        }
    }
    for (int i = 0; i < 32; i += 4) {
        for (int r = 0; r < 4; ++r) {
            #pragma GCC unroll 4
            for (int b = 0; b < 4; ++b) {
                x[b][r] ^= RoundT(x[b][(r + 1) & 3] ^ x[b][(r + 2) & 3] ^ x[b][(r + 3) & 3] ^ rk[i + r]);
            }
        }
    }
    for (int b = 0; b < 4; ++b) {
        for (int w = 0; w < 4; ++w) {
            // The words are written back in reverse, X35 first, as in Crypt.
            StoreBe32(out + 16 * b + 4 * w, x[b][3 - w]);
        }
    }
}

}  // namespace

void Sm4RoundKeys(const uint8_t key[kSm4KeyBytes], uint32_t decrypt, uint32_t rk[32]) {
    uint32_t k[4];
    // Each key word is XORed with its FK constant before expansion begins.
    for (int i = 0; i < 4; ++i) {
        k[i] = LoadBe32(key + 4 * i) ^ kFk[i];
    }
    for (int i = 0; i < 32; ++i) {
        // k is a window of four words. Slot i & 3 holds K_i and is overwritten with K_{i+4}, which
        // is also round key i.
        uint32_t n = k[i & 3] ^ KeyT(k[(i + 1) & 3] ^ k[(i + 2) & 3] ^ k[(i + 3) & 3] ^ kTab.ck[i]);
        k[i & 3] = n;
        // Reversing the order for decryption lets Crypt undo encryption with no other change.
        rk[decrypt ? 31 - i : i] = n;
    }
    Wipe(k, sizeof(k));
}

void Sm4Block(const uint32_t rk[32], const uint8_t in[kSm4BlockBytes], uint8_t out[kSm4BlockBytes]) {
    Crypt(rk, in, out);
}

uint32_t Sm4Cipher(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint32_t inLen, uint8_t* out,
                   uint32_t* outLen, uint32_t mode, uint32_t decrypt) {
    // Any rejected input returns 0 without writing out or *outLen. An input of 0 bytes, or one
    // that is not a multiple of 16, is rejected.
    if (key == nullptr || in == nullptr || out == nullptr || outLen == nullptr || inLen == 0 ||
        inLen % kSm4BlockBytes != 0) {
        return 0;
    }
    uint32_t rk[32];
    Sm4RoundKeys(key, decrypt, rk);
    uint8_t chain[16] = {};
    // Only mode 1 selects CBC; every other value runs ECB.
    const bool cbc = mode == 1;
    // In CBC mode a null iv leaves the chaining value at all zeros.
    if (cbc && iv != nullptr) {
        memcpy(chain, iv, 16);
    }
    uint32_t off = 0;
    if (!cbc) {
        // The widest batches go first. For inLen 112 this runs one Crypt4 (64 bytes), one Crypt2
        // (up to 96) and one Crypt (up to 112); at most one single block remains.
        for (; off + 64 <= inLen; off += 64) {
            Crypt4(rk, in + off, out + off);
        }
        for (; off + 32 <= inLen; off += 32) {
            Crypt2(rk, in + off, out + off);
        }
        if (off < inLen) {
            Crypt(rk, in + off, out + off);
        }
    } else if (decrypt == 0) {
        uint8_t block[16];
        for (; off < inLen; off += 16) {
            for (int i = 0; i < 16; ++i) {
                block[i] = in[off + i] ^ chain[i];
            }
            Crypt(rk, block, out + off);
            // The chaining value is read back from out after the write, so CBC encryption also
            // works when in and out are the same buffer.
            memcpy(chain, out + off, 16);
        }
        Wipe(block, sizeof(block));
    } else {
        // Keep the ciphertext blocks before out overwrites them (in == out).
        uint8_t saved[64];
        uint8_t plain[64];
        for (; off < inLen;) {
            uint32_t left = inLen - off;
            // For inLen 80 this gives a 64-byte batch followed by a 16-byte one.
            uint32_t n = left >= 64 ? 64 : left >= 32 ? 32 : 16;
            memcpy(saved, in + off, n);
            if (n == 64) {
                Crypt4(rk, saved, plain);
            } else if (n == 32) {
                Crypt2(rk, saved, plain);
            } else {
                Crypt(rk, saved, plain);
            }
            // Eight bytes at a time: the chaining value, then the ciphertext
            // blocks before each.
            for (uint32_t i = 0; i < n; i += 8) {
                uint64_t p, c;
                memcpy(&p, plain + i, 8);
                // The first block of a batch is XORed with the chaining value, and each later
                // block with the saved ciphertext block before it. With n 32 and i 16, that is
                // saved + 0.
                memcpy(&c, i < 16 ? chain + i : saved + i - 16, 8);
                p ^= c;
                memcpy(out + off + i, &p, 8);
            }
            // The last ciphertext block of this batch chains into the next batch.
            memcpy(chain, saved + n - 16, 16);
            off += n;
        }
        Wipe(plain, sizeof(plain));
    }
    *outLen = inLen;
    Wipe(rk, sizeof(rk));
    Wipe(chain, sizeof(chain));
    return 1;
}
