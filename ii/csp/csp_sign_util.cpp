/*
 * Maps hash ALG_IDs to value lengths and to the card's hash ids through switch tables, and flips
 * signature byte order between the card and the interface. SignatureByteOrder calls ReverseBytes
 * either once over the whole signature or once per SM2 half.
 */
#include "ii/csp/csp_sign_util.h"

#include <stddef.h>

namespace csp {

uint32_t HashValueLength(uint32_t alg) {
    switch (alg) {
        case kAlgMd5: return 16;
        case kAlgSha1: return 20;
        case kAlgSsl3ShaMd5: return 36;
        case kAlgSha256: return 32;
        case kAlgSha384: return 48;
        case kAlgSha512: return 64;
        case kAlgSm3: return 32;
        default: return 0;
    }
}

int CardHashId(uint32_t alg) {
    switch (alg) {
        case kAlgSha1: return 0;
        case kAlgSha256: return 1;
        case kAlgSha384: return 2;
        case kAlgSha512: return 3;
        case kAlgMd5: return 4;
        case kAlgSsl3ShaMd5: return 5;
        case kAlgSm3: return 6;
        default: return -1;
    }
}

void ReverseBytes(uint8_t* p, uint32_t n) {
    // Bytes are swapped from both ends toward the middle; with an odd n the middle byte stays
    // where it is.
    for (uint32_t i = 0; i < n / 2; ++i) {
        uint8_t t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}

void SignatureByteOrder(uint8_t* sig, uint32_t len, bool sm2) {
    // With sm2 set but a length other than 64, the whole signature is reversed as for RSA.
    if (sm2 && len == 64) {
        ReverseBytes(sig, 32);
        ReverseBytes(sig + 32, 32);
    } else {
        ReverseBytes(sig, len);
    }
}

}  // namespace csp
