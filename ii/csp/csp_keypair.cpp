// Key-pair rules of the provider (see csp_keypair.h).
#include "ii/csp/csp_keypair.h"

#include <string.h>

namespace {

// One DER element inside [*at, end): its tag, the start and length of its
// contents; *at moves past it. False for a truncated element or a length
// field the certificate's key cannot carry (indefinite, above 4 bytes).
bool DerNext(const uint8_t** at, const uint8_t* end, uint8_t* tag, const uint8_t** body, uint32_t* len) {
    const uint8_t* p = *at;
    if (end - p < 2) {
        return false;
    }
    *tag = p[0];
    // Short form: the second byte is the length itself. With its top bit set, the low seven bits
    // count the big-endian length bytes that follow, so 0x82 0x01 0x01 gives 257.
    uint32_t n = p[1];
    p += 2;
    if (n & 0x80) {
        uint32_t count = n & 0x7F;
        if (count == 0 || count > 4 || static_cast<uint32_t>(end - p) < count) {
            return false;
        }
        n = 0;
        for (uint32_t i = 0; i < count; ++i) {
            n = (n << 8) | p[i];
        }
        p += count;
    }
    // The remaining span is widened to 64 bits before it is compared with n, so the contents must
    // fit wholly before end.
    if (static_cast<uint64_t>(end - p) < n) {
        return false;
    }
    *body = p;
    *len = n;
    *at = p + n;
    return true;
}

}  // namespace

// Accepts both key specs and the four RSA and SM2 pair ids, which are exactly the ids
// CspPairRequestFor maps instead of rejecting.
int CspIsPairGenAlg(uint32_t algId) {
    return algId == kCspAtKeyExchange || algId == kCspAtSignature || algId == kAlgRsaSign || algId == kAlgRsaKeyx ||
           algId == kAlgSm2Sign || algId == kAlgSm2Keyx;
}

uint32_t CspPairRequestFor(uint32_t algId, uint32_t flags, CspPairRequest* out) {
    if (out == nullptr) {
        return kCspErrorInvalidParameter;
    }
    // Zeroing first keeps sm2 at 0 for the RSA cases and leaves out cleared when the id is
    // refused.
    memset(out, 0, sizeof *out);
    switch (algId) {
        case kCspAtSignature:
        case kAlgRsaSign:
            out->algId = kAlgRsaSign;
            out->spec = kCspAtSignature;
            break;
        case kCspAtKeyExchange:
        case kAlgRsaKeyx:
            out->algId = kAlgRsaKeyx;
            out->spec = kCspAtKeyExchange;
            break;
        case kAlgSm2Sign:
            out->algId = kAlgSm2Sign;
            out->spec = kCspAtSignature;
            out->sm2 = 1;
            break;
        case kAlgSm2Keyx:
            out->algId = kAlgSm2Keyx;
            out->spec = kCspAtKeyExchange;
            out->sm2 = 1;
            break;
        default:
            return kNteBadAlgid;
    }
    // The requested size sits in the upper 16 bits of flags, and zero asks for the default. For
    // example, flags 0x08000000 gives 2048.
    uint32_t bits = flags >> 16;
    if (out->sm2) {
        // SM2 has one fixed size, so only 0 or kCspPairSm2Bits is allowed.
        if (bits != 0 && bits != kCspPairSm2Bits) {
            return kCspErrorInvalidParameter;
        }
        out->bits = kCspPairSm2Bits;
    } else {
        if (bits != 0 && (bits < kCspPairRsaMinBits || bits > kCspPairRsaMaxBits)) {
            return kCspErrorInvalidParameter;
        }
        out->bits = bits != 0 ? bits : kCspPairRsaDefaultBits;
    }
    return kCspOk;
}

int CspCertKeyIsRsaModulus(const uint8_t* bits, uint32_t len, const uint8_t* modulus, uint32_t modulusBytes) {
    // The caller's modulus must have no leading zero byte, because only the certificate's integer
    // has one stripped below.
    if (bits == nullptr || modulus == nullptr || modulusBytes == 0 || modulus[0] == 0) {
        return 0;
    }
    const uint8_t* at = bits;
    const uint8_t* end = bits + len;
    uint8_t tag = 0;
    const uint8_t* seq = nullptr;
    uint32_t seq_len = 0;
    // bits must hold exactly one SEQUENCE (0x30) with nothing after it, laid out as RSAPublicKey:
    // modulus, then exponent.
    if (!DerNext(&at, end, &tag, &seq, &seq_len) || tag != 0x30 || at != end) {
        return 0;
    }
    const uint8_t* in = seq;
    const uint8_t* in_end = seq + seq_len;
    const uint8_t* n = nullptr;
    uint32_t n_len = 0;
    if (!DerNext(&in, in_end, &tag, &n, &n_len) || tag != 0x02 || n_len == 0) {
        return 0;
    }
    const uint8_t* e = nullptr;
    uint32_t e_len = 0;
    // The exponent is only checked to be a non-empty INTEGER that ends the sequence. Its value is
    // not compared.
    if (!DerNext(&in, in_end, &tag, &e, &e_len) || tag != 0x02 || e_len == 0 || in != in_end) {
        return 0;
    }
    // DER adds a zero byte when the modulus's top bit is set, so 00 C3 … of 257 bytes compares
    // with a 256-byte modulus.
    if (n_len > 1 && n[0] == 0) {
        ++n;
        --n_len;
    }
    return n_len == modulusBytes && memcmp(n, modulus, modulusBytes) == 0 ? 1 : 0;
}

int CspCertKeyIsSm2Point(const uint8_t* bits, uint32_t len, const uint8_t x[32], const uint8_t y[32]) {
    // Only the uncompressed form matches: 0x04, then 32-byte X and 32-byte Y, 65 bytes in all.
    if (bits == nullptr || x == nullptr || y == nullptr || len != 65 || bits[0] != 0x04) {
        return 0;
    }
    return memcmp(bits + 1, x, 32) == 0 && memcmp(bits + 33, y, 32) == 0 ? 1 : 0;
}
