// The clear form of a cached PIN's block: what is built and what a reader
// accepts (another logon session's, a planted or a torn block is refused).
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "legacy/xc/xc_pin_block.h"

namespace {

// Sixteen-byte token id with no terminating NUL; its two halves differ only in the last byte,
// which the decode test changes to make another token's id.
const uint8_t kId[16] = {'D', 'V', 'T', 'K', '1', '0', '0', '1', '0', '0', '0', '0', '0', '0', '0', '1'};

TEST(XcPinBlock, CarriesMarkTrueLengthFoldedIdAndPadding) {
    uint8_t block[kPinBlockSize];
    ASSERT_EQ(1, PinBlockEncode(kId, reinterpret_cast<const uint8_t*>("123456789012"), 12, block));
    // Expected layout: the mark "XC", format 1 and the PIN's true length (12). Then the id folded
    // to eight bytes, byte i XOR byte i+8, so the last is '1' ^ '1'. Then the PIN itself; the
    // initializer leaves every later byte zero, and those bytes are the padding.
    const uint8_t expect[kPinBlockSize] = {
        'X', 'C', 1, 12,
        'D' ^ '0', 'V' ^ '0', 'T' ^ '0', 'K' ^ '0', '1' ^ '0', '0' ^ '0', '0' ^ '0', '1' ^ '1',
        '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2'};
    EXPECT_EQ(0, memcmp(expect, block, kPinBlockSize));
    uint8_t pin[kPinBlockMaxPin];
    // Starts at 99 so the next check shows that decode writes the length.
    uint32_t n = 99;
    // 4 and 20 are the caller's bounds on the stored length; 12 lies between them.
    ASSERT_EQ(1, PinBlockDecode(block, kId, 4, 20, pin, &n));
    EXPECT_EQ(12u, n);
    EXPECT_EQ(0, memcmp(pin, "123456789012", 12));
}

TEST(XcPinBlock, EncodeRefusesWhatDoesNotFit) {
    // One byte more than the block holds, so the too-long case reads real memory.
    uint8_t pin[kPinBlockMaxPin + 1];
    memset(pin, '7', sizeof(pin));
    uint8_t block[kPinBlockSize];
    // Exactly kPinBlockMaxPin bytes still fits.
    EXPECT_EQ(1, PinBlockEncode(kId, pin, kPinBlockMaxPin, block));
    struct Case {
        const uint8_t* id;
        const uint8_t* pin;
        uint32_t length;
    } cases[] = {{kId, pin, kPinBlockMaxPin + 1}, {kId, pin, 0}, {nullptr, pin, 4}, {kId, nullptr, 4}};
    for (const Case& c : cases) {
        // Filled with 0xEE so the check below proves that a refused encode zeroes the whole block
        // rather than leaving it as it was.
        memset(block, 0xEE, sizeof(block));
        EXPECT_EQ(0, PinBlockEncode(c.id, c.pin, c.length, block)) << c.length;
        EXPECT_EQ(std::vector<uint8_t>(kPinBlockSize, 0), std::vector<uint8_t>(block, block + kPinBlockSize));
    }
    EXPECT_EQ(0, PinBlockEncode(kId, pin, 4, nullptr));
}

TEST(XcPinBlock, DecodeRefusesForeignPlantedAndTornBlocks) {
    uint8_t good[kPinBlockSize];
    ASSERT_EQ(1, PinBlockEncode(kId, reinterpret_cast<const uint8_t*>("246810"), 6, good));
    uint8_t otherId[16];
    memcpy(otherId, kId, 16);
    // Folded byte 7 now differs, so the good block no longer matches this id.
    otherId[15] = '2';
    struct Case {
        const char* what;
        int byte;  // -1: the block unchanged
        uint8_t value;
        const uint8_t* id;
        // The "valid" row sets both bounds to 6, so they are inclusive. The "length past the room"
        // row passes a maximum of 255, so the block's own room is checked apart from the caller's
        // maximum.
        uint32_t minLength, maxLength;
        int ok;
    } cases[] = {
        {"valid", -1, 0, kId, 6, 6, 1},
        {"another token's entry", -1, 0, otherId, 4, 20, 0},
        {"shorter than the minimum", -1, 0, kId, 7, 20, 0},
        {"longer than the maximum", -1, 0, kId, 4, 5, 0},
        {"maximum above the block's room", -1, 0, kId, 4, 21, 0},
        {"mark", 0, 'Y', kId, 4, 20, 0},
        {"format", 2, 2, kId, 4, 20, 0},
        {"length 0", 3, 0, kId, 0, 20, 0},
        {"length past the room", 3, 21, kId, 0, 255, 0},
        {"folded id", 11, 0x5A, kId, 4, 20, 0},
        {"padding", 31, 1, kId, 4, 20, 0},
        {"all zero (no block)", -2, 0, kId, 0, 20, 0},
    };
    for (const Case& c : cases) {
        uint8_t block[kPinBlockSize];
        memcpy(block, good, sizeof(block));
        if (c.byte >= 0) {
            block[c.byte] = c.value;
        } else if (c.byte == -2) {
            memset(block, 0, sizeof(block));
        }
        uint8_t pin[kPinBlockMaxPin];
        // 0xEE marks untouched bytes, so a refusal that copied any PIN byte shows at pin[0].
        memset(pin, 0xEE, sizeof(pin));
        uint32_t n = 99;
        EXPECT_EQ(c.ok, PinBlockDecode(block, c.id, c.minLength, c.maxLength, pin, &n)) << c.what;
        // A refused decode sets the length to 0 rather than leaving the 99.
        EXPECT_EQ(c.ok ? 6u : 0u, n) << c.what;
        if (!c.ok) {
            EXPECT_EQ(0xEE, pin[0]) << c.what;  // nothing copied
        }
    }
    uint8_t pin[kPinBlockMaxPin];
    uint32_t n = 99;
    // A null block, output buffer or length pointer is each refused.
    EXPECT_EQ(0, PinBlockDecode(nullptr, kId, 4, 20, pin, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, PinBlockDecode(good, kId, 4, 20, nullptr, &n));
    EXPECT_EQ(0, PinBlockDecode(good, kId, 4, 20, pin, nullptr));
}

}  // namespace
