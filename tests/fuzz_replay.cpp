// Replays a fuzz target's seed corpus as a test (the corpus directory is
// compiled in), so that the ordinary test run feeds every seed through the
// target under the sanitizers.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzReplay, EverySeed) {
    size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(II_FUZZ_CORPUS)) {
        std::ifstream f(e.path(), std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(e.path().string());
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(data.data(), data.size()));
        ++count;
    }
    EXPECT_GT(count, 0u);
}
