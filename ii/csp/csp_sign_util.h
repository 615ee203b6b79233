// What signing needs besides the card: the card's hash id of an algorithm,
// the hash value lengths and the byte order of signatures (the DigestInfo
// blocks of a software RSA check are csp_keysetup's). Pure code.
#ifndef II_CSP_CSP_SIGN_UTIL_H
#define II_CSP_CSP_SIGN_UTIL_H

#include <stdint.h>

namespace csp {

enum : uint32_t {
    kAlgMd5 = 0x8003,
    kAlgSha1 = 0x8004,
    kAlgSsl3ShaMd5 = 0x8008,
    kAlgSha256 = 0x800C,
    kAlgSha384 = 0x800D,
    kAlgSha512 = 0x800E,
    kAlgSm3 = 0x800F,
    kCardNoOid = 0x80,
};

// The hash value length of a hash algorithm the provider accepts, or 0.
uint32_t HashValueLength(uint32_t alg);
// The card's hash id (SHA-1 0, SHA-256 1, SHA-384 2, SHA-512 3, MD5 4,
// the 36-byte SSL3 value 5, SM3 6), or -1 for another algorithm.
int CardHashId(uint32_t alg);
// Reverses n bytes in place.
void ReverseBytes(uint8_t* p, uint32_t n);
// The interface's order of a signature from the card's big-endian one (and
// back: the map is its own inverse): RSA reversed as a whole; SM2 (64
// bytes) r and s each reversed, r first.
void SignatureByteOrder(uint8_t* sig, uint32_t len, bool sm2);

}  // namespace csp

#endif
