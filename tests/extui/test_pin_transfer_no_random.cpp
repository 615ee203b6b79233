// The dialog side of the PIN transfer cipher when the system's generator
// fails. This program links a generator of its own, one that always fails,
// in place of the library's, so that the failure can be had at will.
#include <gtest/gtest.h>

#include <string.h>

#include "extui/pin_transfer.h"
#include "libs/alg/os_random.h"

HvErrorCode OsRandomBytes(uint8_t* buf, size_t len) {
    if (buf != nullptr && len > 0) {
        memset(buf, 0, len);
    }
    return kOsRandomFailed;
}

namespace {

TEST(PinTransferWithoutRandom, NoKeyIsMadeAndTheResultIsTheNoMemoryCode) {
    uint8_t caller[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t dialog[8];
    uint8_t key[16];
    memset(key, 0xA5, sizeof key);
    EXPECT_FALSE(MakeRandomNonZeroBytes(dialog));
    EXPECT_EQ(CreatePinTransferKey(caller, dialog, key), 0x12340001u);
    for (uint8_t b : key) {
        EXPECT_EQ(b, 0);  // no half-made key is left behind
    }
    // A null argument is still told apart.
    EXPECT_EQ(CreatePinTransferKey(nullptr, dialog, key), 0x12340002u);
}

}  // namespace
