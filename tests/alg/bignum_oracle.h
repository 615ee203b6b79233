// Shared by the multi-precision and curve tests: conversion between our
// numbers and OpenSSL's BIGNUM (the independent oracle), and random operands.
#pragma once

#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libs/alg/big_number.h"

namespace bignum_test {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BigFreer {
    void operator()(BigNumber* b) const { BigFree(b); }
};
using Big = std::unique_ptr<BigNumber, BigFreer>;

inline Big NewBig(int32_t v = 0) { return Big(BigNew(v)); }

inline Bn NewBn() { return Bn(BN_new()); }

inline Bn ToBn(const BigNumber* x) {
    std::vector<uint8_t> buf(4 * kBigMaxWords + 4);
    int n = BigToBytes((uint32_t)buf.size(), x, buf.data(), 0);
    Bn b(BN_bin2bn(buf.data(), n, nullptr));
    BN_set_negative(b.get(), BigSign(x) < 0 && n > 0);
    return b;
}

// Loads a BIGNUM into x; returns BigFromBytes's result.
inline int FromBn(const BIGNUM* b, BigNumber* x) {
    std::vector<uint8_t> buf((size_t)BN_num_bytes(b) + 1);
    int n = BN_bn2bin(b, buf.data());
    int rc = BigFromBytes((uint32_t)n, buf.data(), x);
    if (rc == kBigOk && BN_is_negative(b)) {
        rc = BigNegate(x, x);
    }
    return rc;
}

inline std::string Hex(const BIGNUM* b) {
    char* s = BN_bn2hex(b);
    std::string r = s;
    OPENSSL_free(s);
    return r;
}

inline std::string Hex(const BigNumber* x) { return Hex(ToBn(x).get()); }

inline Bn BnHex(const char* hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}

inline Big BigHex(const char* hex) {
    Big x = NewBig();
    FromBn(BnHex(hex).get(), x.get());
    return x;
}

// Random operands biased towards the edges: lengths from one word to
// `maxWords`, and now and then zero, one, all-ones words, powers of two and
// sparse values, which are where carries and normalisation go wrong.
class Operands {
public:
    explicit Operands(uint64_t seed) : rng_(seed) {}

    uint32_t Word() { return (uint32_t)rng_(); }
    uint32_t Below(uint32_t n) { return (uint32_t)(rng_() % n); }

    // A non-negative BIGNUM of at most maxWords words.
    Bn Value(uint32_t maxWords) {
        uint32_t kind = Below(16);
        uint32_t words;
        uint32_t pick = Below(8);
        if (pick == 0) {
            words = 1;
        } else if (pick == 1) {
            words = maxWords;
        } else {
            words = 1 + Below(maxWords);
        }
        Bn b = NewBn();
        std::vector<uint8_t> bytes(4 * words);
        switch (kind) {
        case 0:
            BN_zero(b.get());
            return b;
        case 1:
            BN_one(b.get());
            return b;
        case 2:  // all ones
            std::fill(bytes.begin(), bytes.end(), 0xFF);
            break;
        case 3:  // a power of two
            BN_set_bit(b.get(), (int)Below(32 * words));
            return b;
        case 4:  // sparse words
            for (auto& v : bytes) {
                v = Below(6) == 0 ? (uint8_t)Word() : 0;
            }
            bytes[0] |= 0x80;
            break;
        case 5:  // top word small
            for (auto& v : bytes) {
                v = (uint8_t)Word();
            }
            std::fill(bytes.begin(), bytes.begin() + 3, 0);
            break;
        default:
            for (auto& v : bytes) {
                v = (uint8_t)Word();
            }
            break;
        }
        BN_bin2bn(bytes.data(), (int)bytes.size(), b.get());
        return b;
    }

    Bn Signed(uint32_t maxWords) {
        Bn b = Value(maxWords);
        if (Below(2) == 0) {
            BN_set_negative(b.get(), 1);
        }
        return b;
    }

    // An odd modulus of `words` words (>= 3).
    Bn OddModulus(uint32_t words) {
        for (;;) {
            Bn b = Value(words);
            if (BN_num_bits(b.get()) <= (int)(32 * (words - 1))) {
                BN_set_bit(b.get(), (int)(32 * (words - 1) + Below(32)));
            }
            BN_set_bit(b.get(), 0);
            if (BN_num_bits(b.get()) > 2) {
                return b;
            }
        }
    }

private:
    std::mt19937_64 rng_;
};

// Random iterations per operation: thousands natively, fewer under Wine so
// the Windows runs stay short.
#ifdef _WIN32
constexpr int kIterations = 400;
#else
constexpr int kIterations = 3000;
#endif

}  // namespace bignum_test
