/*
 * Builds and uses the per-call PIN transfer key. The dialog side draws its random with
 * CreatePinTransferKey and enciphers the PIN with TripleDesEncryptPadded. The caller side rebuilds
 * the same key with DerivePinTransferKey from both randoms and recovers the PIN with
 * DecipherTransferredPin. Both sides share only DeriveKey, which wipes every work buffer on each
 * path.
 */
#include "extui/pin_transfer.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_util.h"
#include "libs/config/builtin_keys.h"
#include "libs/alg/sym_helpers.h"

namespace {

enum : uint32_t { kNoMemory = 0x12340001u, kBadParameter = 0x12340002u };

// x || ~x, padded and enciphered under the fixed key; ECB keeps the first
// two blocks independent of the padding block that is dropped.
bool DeriveKey(const uint8_t callerRandom[8], const uint8_t dialogRandom[8], uint8_t key[16]) {
    uint8_t fixed[kPinTransferKeyBytes];
    uint32_t fixedLen = sizeof(fixed);
    uint8_t block[16];
    uint8_t out[24];
    // The fixed key must come back at exactly 16 bytes; any other length makes derivation fail
    // instead of using it.
    bool ok = BuiltinKeyGet(kBuiltinPinTransferKey, fixed, &fixedLen) == kHvOk && fixedLen == sizeof(fixed);
    if (ok) {
        for (uint32_t i = 0; i < 8; i++) {
            block[i] = static_cast<uint8_t>(callerRandom[i] ^ dialogRandom[i]);
            block[i + 8] = static_cast<uint8_t>(~block[i]);
        }
        // A 16-byte block pads to 24 output bytes (16 / 8 * 8 + 8), so any other result length
        // means the cipher failed.
        ok = Des3EcbEncryptPad(fixed, sizeof(fixed), block, sizeof(block), out) == sizeof(out);
    }
    if (ok) {
        memcpy(key, out, kPinTransferKeyBytes);
    } else {
        // On failure the caller's key buffer is zeroed so no partial key is left.
        ii_alg::Wipe(key, kPinTransferKeyBytes);
    }
    ii_alg::Wipe(fixed, sizeof(fixed));
    ii_alg::Wipe(block, sizeof(block));
    ii_alg::Wipe(out, sizeof(out));
    return ok;
}

}  // namespace

bool MakeRandomNonZeroBytes(uint8_t out[8]) {
    if (out == nullptr) {
        return false;
    }
    return GenNonZeroRandom(out, kPinTransferRandomBytes) == kHvOk;
}

uint32_t CreatePinTransferKey(const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t key[16]) {
    if (callerRandom == nullptr || dialogRandom == nullptr || key == nullptr) {
        return kBadParameter;
    }
    // Whatever fails while the key is made (the random bytes, the work
    // buffers of the cipher) is the one failure callers know for this
    // step.
    if (!MakeRandomNonZeroBytes(dialogRandom)) {
        ii_alg::Wipe(key, kPinTransferKeyBytes);
        return kNoMemory;
    }
    // dialogRandom is written before derivation, so after a derivation failure the caller still
    // holds a random but a wiped key.
    return DeriveKey(callerRandom, dialogRandom, key) ? 0u : static_cast<uint32_t>(kNoMemory);
}

uint32_t TripleDesEncryptPadded(const uint8_t key[16], const uint8_t* data, uint32_t len, uint8_t* out) {
    if (key == nullptr || data == nullptr || out == nullptr || len == 0 || len > kPinTransferMaxPin) {
        return 0;
    }
    // Des3EcbEncryptPad pads in its own buffer and wipes it.
    return Des3EcbEncryptPad(key, kPinTransferKeyBytes, data, len, out);
}

bool DerivePinTransferKey(const uint8_t callerRandom[8], const uint8_t dialogRandom[8], uint8_t key[16]) {
    if (callerRandom == nullptr || dialogRandom == nullptr || key == nullptr) {
        return false;
    }
    return DeriveKey(callerRandom, dialogRandom, key);
}

uint32_t DecipherTransferredPin(const uint8_t key[16], const uint8_t* enc, uint32_t encLen, char* out,
                                uint32_t outSize) {
    // out is emptied before validation so that every failure, bad padding included, leaves an
    // empty string.
    if (out != nullptr && outSize > 0) {
        out[0] = 0;
    }
    // outSize must exceed 24 so that the longest unpadded text plus its terminator fits.
    if (key == nullptr || enc == nullptr || out == nullptr || outSize <= kPinTransferMaxCipher || encLen == 0 ||
        encLen > kPinTransferMaxCipher || encLen % 8 != 0) {
        return 0;
    }
    uint8_t plain[kPinTransferMaxCipher];
    // n is the unpadded length and is 0 when the padding is bad, which again leaves out empty.
    uint32_t n = Des3EcbDecryptUnpad(key, kPinTransferKeyBytes, enc, encLen, plain);
    memcpy(out, plain, n);
    out[n] = 0;
    ii_alg::Wipe(plain, sizeof(plain));
    return n;
}
