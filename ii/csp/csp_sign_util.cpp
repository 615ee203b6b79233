#include "ii/csp/csp_sign_util.h"

#include <stddef.h>

namespace csp {

namespace {

const uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                              0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

}  // namespace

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

const uint8_t* DigestInfoPrefix(uint32_t alg, uint32_t* len) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    switch (alg) {
        case kAlgMd5: p = kMd5Prefix; n = sizeof kMd5Prefix; break;
        case kAlgSha1: p = kSha1Prefix; n = sizeof kSha1Prefix; break;
        case kAlgSha256: p = kSha256Prefix; n = sizeof kSha256Prefix; break;
        case kAlgSha384: p = kSha384Prefix; n = sizeof kSha384Prefix; break;
        case kAlgSha512: p = kSha512Prefix; n = sizeof kSha512Prefix; break;
        default: break;
    }
    *len = static_cast<uint32_t>(n);
    return p;
}

void ReverseBytes(uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n / 2; ++i) {
        uint8_t t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}

void SignatureByteOrder(uint8_t* sig, uint32_t len, bool sm2) {
    if (sm2 && len == 64) {
        ReverseBytes(sig, 32);
        ReverseBytes(sig + 32, 32);
    } else {
        ReverseBytes(sig, len);
    }
}

}  // namespace csp
