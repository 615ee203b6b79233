/*
 * Implements single and triple DES over 8-byte blocks in ECB or CBC. A constexpr Tables object
 * turns the initial and final permutations into byte-indexed lookups and merges each S-box with
 * the P permutation, so one round costs eight lookups. DesCipher expands each 8-byte key into
 * RoundKeys and gathers up to three of them in a Schedule. It runs each block through IP, one or
 * three passes of Rounds and FP, with CBC chaining around that. The schedule and the chaining
 * value are wiped before it returns.
 */
#include "libs/alg/des.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"

using namespace ii_alg;

namespace {

// The tables of FIPS 46-3; bit positions count from 1 at the most
// significant bit.
constexpr uint8_t kIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

// Permutes the 32-bit S-box output; read only while Tables builds sp.
constexpr uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

// The first 28 choices form C, the rest D; positions 8, 16, ..., 64 never appear, which is why
// parity bits do not matter.
constexpr uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35, 27,
    19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

constexpr uint8_t kPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

// Left rotations of C and D before each round; they add up to 28, so both halves are back at their
// start after round 16.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is 4 rows of 16 entries; the row comes from the outer two input bits, the column from
// the middle four, as Tables indexes it.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3, 7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0, 8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1, 4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7, 9,  5,  0,  15, 14, 2, 3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0, 12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9, 0,  3,  5,  6,  11},
};

// Positions count from 1 at the most significant bit: Bit64(1) is 2^63, Bit64(64) is 1.
constexpr uint64_t Bit64(int pos) {
    return 1ull << (64 - pos);
}

// Byte-sliced tables: a 64-bit permutation becomes eight lookups, and the
// S-boxes with P one lookup per six-bit group. Built at compile time.
struct Tables {
    uint64_t ip[8][256];
    uint64_t fp[8][256];
    uint32_t sp[8][64];

    // A bit permutation moves each bit on its own, so permuting a word equals ORing the
    // permutations of its eight bytes taken alone; ip[byte][v] and fp[byte][v] hold those partial
    // results.
    constexpr Tables() : ip(), fp(), sp() {
        uint8_t fpTab[64] = {};
        for (int i = 0; i < 64; ++i) {
            // fpTab inverts kIp: IP sends input bit kIp[i] to output i + 1, and FP sends it back.
            fpTab[kIp[i] - 1] = (uint8_t)(i + 1);
        }
        for (int byte = 0; byte < 8; ++byte) {
            for (int v = 0; v < 256; ++v) {
                uint64_t in = (uint64_t)v << (56 - 8 * byte);
                uint64_t a = 0, b = 0;
                for (int i = 0; i < 64; ++i) {
                    if (in & Bit64(kIp[i])) {
                        a |= Bit64(i + 1);
                    }
                    if (in & Bit64(fpTab[i])) {
                        b |= Bit64(i + 1);
                    }
                }
                ip[byte][v] = a;
                fp[byte][v] = b;
            }
        }
        for (int box = 0; box < 8; ++box) {
            for (int g = 0; g < 64; ++g) {
                // Example: g = 33 (100001) gives row 3 and column 0. The 4-bit result goes into
                // nibble box from the top (box 0 in bits 31..28) before P scatters it, so the
                // eight boxes' outputs occupy disjoint bits.
                int row = ((g >> 4) & 2) | (g & 1);
                int col = (g >> 1) & 15;
                uint32_t s = (uint32_t)kS[box][row * 16 + col] << (28 - 4 * box);
                uint32_t p = 0;
                for (int i = 0; i < 32; ++i) {
                    if (s & (1u << (32 - kP[i]))) {
                        p |= 1u << (31 - i);
                    }
                }
                sp[box][g] = p;
            }
        }
    }
};
constexpr Tables kTab;

// t is kTab.ip or kTab.fp; byte i of x, counted from the top, selects its partial permutation.
uint64_t Permute(const uint64_t (*t)[256], uint64_t x) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r |= t[i][(x >> (56 - 8 * i)) & 0xff];
    }
    return r;
}

// Sixteen round keys, each as eight six-bit groups.
struct RoundKeys {
    uint8_t k[16][8];
};

void DesRoundKeys(const uint8_t key[8], RoundKeys* rk) {
    uint64_t kbits = 0;
    for (int i = 0; i < 8; ++i) {
        kbits = kbits << 8 | key[i];
    }
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        // Shifting by 64 - pos reads table position pos counted from the top, matching the FIPS
        // numbering.
        c = c << 1 | (uint32_t)((kbits >> (64 - kPc1[i])) & 1);
        d = d << 1 | (uint32_t)((kbits >> (64 - kPc1[28 + i])) & 1);
    }
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < kShifts[r]; ++s) {
            // Each 28-bit half is rotated left by one, and the bit pushed past bit 27 is masked
            // off after wrapping to bit 0.
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        uint64_t cd = (uint64_t)c << 28 | d;  // 56 bits, bit 1 at position 55
        for (int g = 0; g < 8; ++g) {
            uint8_t v = 0;
            for (int j = 0; j < 6; ++j) {
                // kPc2 positions 1..56 map to bit 56 - pos of cd; six consecutive choices form one
                // group, most significant first, ready to meet an expansion group in Feistel.
                v = (uint8_t)(v << 1 | ((cd >> (56 - kPc2[6 * g + j])) & 1));
            }
            rk->k[r][g] = v;
        }
    }
    // Only the key-derived locals are cleared; the round keys in rk stay with the caller.
    Wipe(&kbits, sizeof(kbits));
    Wipe(&c, sizeof(c));
    Wipe(&d, sizeof(d));
}

uint32_t Feistel(uint32_t r, const uint8_t k[8]) {
    uint32_t out = 0;
    // For the expansion, rotating left by 4g - 1 (mod 32) brings bit 4g to the top, and the top
    // six bits are kept: g = 0 rotates by 31 and yields bits 32, 1, 2, 3, 4, 5.
    for (int g = 0; g < 8; ++g) {
        // Expansion: group g takes bits 4g..4g+5 (bit 0 being bit 32).
        uint32_t e = (Rotl32(r, (4 * g + 31) & 31) >> 26) & 0x3f;
        // The key group is XORed in before the lookup through the merged S-box and P; since the
        // eight outputs use disjoint bits, XOR here acts as OR.
        out ^= kTab.sp[g][e ^ k[g]];
    }
    return out;
}

// One block through the 16 rounds, without IP and FP (so EDE chains skip
// the inner permutations, which cancel).
uint64_t Rounds(uint64_t x, const RoundKeys* rk, bool decrypt) {
    uint32_t l = (uint32_t)(x >> 32), r = (uint32_t)x;
    for (int i = 0; i < 16; ++i) {
        uint32_t t = r;
        // Decryption runs the same rounds with the round keys in reverse order.
        r = l ^ Feistel(r, rk->k[decrypt ? 15 - i : i]);
        l = t;
    }
    // The halves are swapped on output, undoing the last round's swap as the cipher requires.
    return (uint64_t)r << 32 | l;
}

struct Schedule {
    RoundKeys k[3];
    // When triple is false only k[0] is set and read.
    bool triple;
};

uint64_t EncryptBlock(const Schedule* s, uint64_t x) {
    x = Permute(kTab.ip, x);
    x = Rounds(x, &s->k[0], false);
    if (s->triple) {
        // Enciphering runs E K1, D K2, E K3; DecryptBlock runs the inverse order D K3, E K2, D K1.
        x = Rounds(x, &s->k[1], true);
        x = Rounds(x, &s->k[2], false);
    }
    return Permute(kTab.fp, x);
}

uint64_t DecryptBlock(const Schedule* s, uint64_t x) {
    x = Permute(kTab.ip, x);
    if (s->triple) {
        x = Rounds(x, &s->k[2], true);
        x = Rounds(x, &s->k[1], false);
    }
    x = Rounds(x, &s->k[0], true);
    return Permute(kTab.fp, x);
}

uint64_t Load64(const uint8_t* p) {
    return LoadBe64(p);
}

}  // namespace

uint32_t DesCipher(const uint8_t* key, uint32_t kind, const uint8_t* iv, const uint8_t* in, uint32_t inLen,
                   uint8_t* out, uint32_t* outLen, uint32_t mode, uint32_t decrypt) {
    if (kind != kKindDes && kind != kKindDes3Two && kind != kKindDes3Three) {
        return 0;
    }
    if (key == nullptr || outLen == nullptr || inLen % kDesBlockBytes != 0) {
        return 0;
    }
    if ((in == nullptr || out == nullptr) && inLen != 0) {
        return 0;
    }
    Schedule s;
    s.triple = kind != kKindDes;
    DesRoundKeys(key, &s.k[0]);
    if (s.triple) {
        DesRoundKeys(key + 8, &s.k[1]);
        if (kind == kKindDes3Three) {
            DesRoundKeys(key + 16, &s.k[2]);
        } else {
            // Two-key triple DES reuses K1 as the third key.
            s.k[2] = s.k[0];
        }
    }
    // In ECB chain is never used; in CBC a null iv starts from zero.
    uint64_t chain = (mode != 0 && iv != nullptr) ? Load64(iv) : 0;
    for (uint32_t off = 0; off < inLen; off += 8) {
        uint64_t x = Load64(in + off);
        uint64_t y;
        if (decrypt == 0) {
            // CBC XORs the plaintext with the previous ciphertext (or the iv) before enciphering,
            // and the new ciphertext chains on.
            y = EncryptBlock(&s, mode != 0 ? x ^ chain : x);
            chain = y;
        } else {
            // x was loaded into a local before out is written, so in == out still leaves the right
            // chaining value for the next block.
            y = DecryptBlock(&s, x);
            if (mode != 0) {
                y ^= chain;
                // Deciphering chains on the ciphertext input, not on the output.
                chain = x;
            }
        }
        StoreBe64(out + off, y);
    }
    *outLen = inLen;
    Wipe(&s, sizeof(s));
    Wipe(&chain, sizeof(chain));
    return 1;
}
