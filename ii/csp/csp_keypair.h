// Rules of the token's key pairs that need no token: which pair an ALG_ID
// of key generation names and the key length the upper half of the flags
// asks for, and whether the public key inside a certificate is a pair's
// key. Pure code (codes and ids in csp_keysetup.h).
#ifndef II_CSP_CSP_KEYPAIR_H
#define II_CSP_CSP_KEYPAIR_H

#include <stdint.h>

#include "ii/csp/csp_keysetup.h"

enum : uint32_t {
    kCspAtKeyExchange = 1,
    kCspAtSignature = 2,
    kCspPairRsaMinBits = 1024,
    kCspPairRsaMaxBits = 2048,
    kCspPairRsaDefaultBits = 1024,
    kCspPairSm2Bits = 256,
    kCspExportable = 1,  // CRYPT_EXPORTABLE in the lower half of the flags
};

// A requested key pair: its ALG_ID, which pair of the container
// (1 AT_KEYEXCHANGE, 2 AT_SIGNATURE), the key length and whether it is SM2.
struct CspPairRequest {
    uint32_t algId;
    uint32_t spec;
    uint32_t bits;
    int sm2;
};

// 1 for the ALG_IDs of the token's pairs (RSA and SM2, signature and
// exchange) and for AT_KEYEXCHANGE / AT_SIGNATURE, else 0.
int CspIsPairGenAlg(uint32_t algId);

// The pair that CryptGenKey(algId, flags) asks for: AT_SIGNATURE means the
// RSA signature pair, AT_KEYEXCHANGE the RSA exchange pair. The key length
// is the upper 16 bits of flags: for RSA 0 means 1024, else it must lie in
// 1024..2048; for SM2 0 or 256. kCspOk; kNteBadAlgid for an ALG_ID that is
// no pair; kCspErrorInvalidParameter for a length outside its range or a
// null out.
uint32_t CspPairRequestFor(uint32_t algId, uint32_t flags, CspPairRequest* out);

// Whether a certificate's subject public key (the contents of its BIT
// STRING after the unused-bits byte) holds the RSA key whose modulus is
// given (big-endian, modulusBytes bytes with a non-zero top byte): the
// DER RSAPublicKey { INTEGER n, INTEGER e } spans exactly len bytes and n,
// without its leading zero byte, equals the modulus. 1 or 0; never reads
// past len.
int CspCertKeyIsRsaModulus(const uint8_t* bits, uint32_t len, const uint8_t* modulus, uint32_t modulusBytes);

// Whether the subject public key is the SM2 point (x, y) (big-endian, 32
// bytes each): the uncompressed form 04 || x || y of exactly 65 bytes.
int CspCertKeyIsSm2Point(const uint8_t* bits, uint32_t len, const uint8_t x[32], const uint8_t y[32]);

#endif
