// The operating system's generator: contract of OsRandomBytes and a coarse
// check that what it returns is not constant or patterned.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "libs/alg/os_random.h"

namespace {

TEST(OsRandom, Contract) {
    EXPECT_EQ(kHvOk, OsRandomBytes(nullptr, 0));
    EXPECT_EQ(kHvInvalidParameter, OsRandomBytes(nullptr, 1));
    uint8_t one = 0;
    EXPECT_EQ(kHvOk, OsRandomBytes(&one, 1));
}

TEST(OsRandom, DrawsDiffer) {
    std::set<std::vector<uint8_t>> seen;
    for (int i = 0; i < 64; i++) {
        std::vector<uint8_t> buf(32);
        ASSERT_EQ(kHvOk, OsRandomBytes(buf.data(), buf.size()));
        seen.insert(buf);
    }
    EXPECT_EQ(64u, seen.size());
}

TEST(OsRandom, LargeRequestIsFilledAndBalanced) {
    // 1 MiB: every byte value appears and the bit count is near one half
    // (the bound is over 20 standard deviations wide).
    std::vector<uint8_t> buf(1 << 20, 0);
    ASSERT_EQ(kHvOk, OsRandomBytes(buf.data(), buf.size()));
    std::array<uint32_t, 256> counts{};
    uint64_t bits = 0;
    for (uint8_t b : buf) {
        counts[b]++;
        bits += (uint64_t)__builtin_popcount(b);
    }
    for (uint32_t c : counts) {
        EXPECT_GT(c, 0u);
    }
    const uint64_t total = 8ull * buf.size();
    EXPECT_GT(bits, total / 2 - 30000);
    EXPECT_LT(bits, total / 2 + 30000);
}

}  // namespace
