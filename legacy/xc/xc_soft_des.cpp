/*
 * Maps the CALG-style algorithm ids to the DES library's kinds and checks arguments and block
 * alignment. It then hands the whole buffer to DesCipher in a single call.
 */
#include "libs/alg/des.h"
#include "legacy/xc/xc_shared.h"

namespace {

enum : uint32_t {
    kBadArgument = 6,
    kUnsupported = 7,
    kBadLength = 9,
};

}  // namespace

uint32_t SoftDesCrypt(const uint8_t* keys, uint32_t alg, const uint8_t* iv, const uint8_t* in, uint32_t length,
                      uint8_t* out, uint32_t* outLen, uint32_t mode, uint32_t encrypt) {
    uint32_t kind = 0;
    if (alg == kXcAlgDes) {
        kind = kKindDes;
    } else if (alg == kXcAlg3Des112) {
        kind = kKindDes3Two;
    } else if (alg == kXcAlg3Des) {
        kind = kKindDes3Three;
    } else {
        return kUnsupported;
    }
    // Every mode value other than kXcDesModeEcb, 0 included, selects CBC.
    const bool cbc = mode != kXcDesModeEcb;
    if (keys == nullptr || outLen == nullptr || (length != 0 && (in == nullptr || out == nullptr)) ||
        (cbc && iv == nullptr)) {
        return kBadArgument;
    }
    if (length % kDesBlockBytes != 0) {
        return kBadLength;
    }
    uint32_t n = 0;
    // The IV is passed only in CBC mode. The last argument is the inverse of encrypt: 0 when
    // enciphering and 1 when deciphering.
    if (DesCipher(keys, kind, cbc ? iv : nullptr, in, length, out, &n, cbc ? 1 : 0, encrypt != 0 ? 0 : 1) != 1) {
        return kBadArgument;  // not reached: every input is checked above
    }
    *outLen = n;
    return 0;
}
