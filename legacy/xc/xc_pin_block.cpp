/*
 * Builds and checks the clear 32-byte PIN block. The encoder writes the mark, the length, the
 * folded token id and the zero-padded PIN. The decoder accepts a block only when all of these
 * match the id and the length rule.
 */
#include "legacy/xc/xc_pin_block.h"

#include <string.h>

namespace {

const uint8_t kMark[3] = {'X', 'C', 0x01};

// Folds the 16-byte id to 8 bytes by XOR of its halves. Equal ids give equal folds, though two ids
// can share one.
void Fold(const uint8_t tokenId[16], uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(tokenId[i] ^ tokenId[8 + i]);
    }
}

}  // namespace

int PinBlockEncode(const uint8_t tokenId[16], const uint8_t* pin, uint32_t length, uint8_t block[kPinBlockSize]) {
    if (block == nullptr) {
        return 0;
    }
    memset(block, 0, kPinBlockSize);
    if (tokenId == nullptr || pin == nullptr || length == 0 || length > kPinBlockMaxPin) {
        return 0;
    }
    memcpy(block, kMark, sizeof(kMark));
    block[kPinBlockLength] = static_cast<uint8_t>(length);
    Fold(tokenId, block + kPinBlockTokenId);
    memcpy(block + kPinBlockPin, pin, length);
    return 1;
}

int PinBlockDecode(const uint8_t block[kPinBlockSize], const uint8_t tokenId[16], uint32_t minLength,
                   uint32_t maxLength, uint8_t* pin, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (block == nullptr || tokenId == nullptr || pin == nullptr || length == nullptr) {
        return 0;
    }
    uint32_t n = block[kPinBlockLength];
    uint8_t fold[8];
    Fold(tokenId, fold);
    uint8_t padding = 0;
    // Padding is checked from the end of the claimed length. A length above kPinBlockMaxPin starts
    // the check at the PIN's first byte, and the range test below refuses that block anyway.
    for (uint32_t i = kPinBlockPin + (n <= kPinBlockMaxPin ? n : 0); i < kPinBlockSize; ++i) {
        padding |= block[i];
    }
    if (memcmp(block, kMark, sizeof(kMark)) != 0 || maxLength > kPinBlockMaxPin || n == 0 || n < minLength ||
        n > maxLength || memcmp(block + kPinBlockTokenId, fold, 8) != 0 || padding != 0) {
        return 0;
    }
    memcpy(pin, block + kPinBlockPin, n);
    *length = n;
    return 1;
}
