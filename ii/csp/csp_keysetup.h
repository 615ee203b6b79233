// The provider's algorithm knowledge that needs no token and no Windows
// header: the result codes it answers with, the set-up of each key
// algorithm, the key derivation of CryptDeriveKey, PKCS#1 DigestInfo
// blocks and the software RSA operations on imported keys, and the byte
// orders between the card (big-endian) and CryptoAPI (little-endian).
// Pure code: it builds natively (sanitizers, OpenSSL as the oracle) and
// for both Windows targets.
#ifndef II_CSP_CSP_KEYSETUP_H
#define II_CSP_CSP_KEYSETUP_H

#include <stddef.h>
#include <stdint.h>

#include "libs/base/crypt_codes.h"

// The result codes the provider answers with: CryptoAPI's, by value from
// the shared table (kNte*), so that this module needs no wincrypt.h (the
// Windows build checks them against the platform's header).
constexpr uint32_t kCspOk = 0;
constexpr uint32_t kCspErrorMoreData = kWinErrorMoreData;
constexpr uint32_t kCspErrorInvalidParameter = kWinErrorInvalidParameter;

// Algorithm ids the provider knows (CryptoAPI's and the token's own).
enum : uint32_t {
    kAlgRsaSign = 0x2400,
    kAlgRsaKeyx = 0xA400,
    kAlgSm2Sign = 0x3E00,
    kAlgSm2Keyx = 0xBE00,
    kAlgDes = 0x6601,
    kAlg3Des = 0x6603,
    kAlg3Des112 = 0x6609,
    kAlgSsf33 = 0x6621,
    kAlgSsf33Alias = 0x6651,
    kAlgSm4 = 0x6652,
    kAlgRc4 = 0x6801,
    kAlgMd5 = 0x8003,
    kAlgSha1 = 0x8004,
    kAlgSsl3ShaMd5 = 0x8008,
    kAlgSha256 = 0x800C,
    kAlgSha384 = 0x800D,
    kAlgSha512 = 0x800E,
    kAlgSm3 = 0x800F,
};

// Session-key modes and padding (KP_MODE, KP_PADDING values).
enum : uint32_t {
    kCspModeNone = 0,
    kCspModeCbc = 1,
    kCspModeEcb = 2,
    kCspPaddingNone = 0,
    kCspPaddingPkcs5 = 1,
};

// The largest session key, in bytes (the key object's key field).
enum : uint32_t { kCspMaxSessionKeyBytes = 32 };

// The set-up a new session key gets from its algorithm: lengths in bits as
// KP_KEYLEN, KP_BLOCKLEN and KP_IV report them (block 0: a stream cipher),
// and the key lengths in bytes that a key of this algorithm may have.
struct CspKeySetup {
    uint32_t algId;
    uint32_t keyBits;
    uint32_t blockBits;
    uint32_t ivBits;
    uint32_t mode;
    uint32_t padding;
    uint32_t modeBits;
    uint32_t minKeyBytes;
    uint32_t maxKeyBytes;
};

// The set-up of a session-key algorithm, or null for any other id (the
// caller's NTE_BAD_ALGID). Pair algorithms are not session keys.
const CspKeySetup* CspFindSessionKeySetup(uint32_t algId);

// kCspOk when a session key of algId may have keyBytes bytes; kNteBadAlgid
// for an id outside the set-up table; kNteBadData for another length (a
// block cipher takes exactly its key length, RC4 5 to 16 bytes).
uint32_t CspCheckSessionKeyLength(uint32_t algId, uint32_t keyBytes);

// Pair algorithms: 1 when algId is one of the four (RSA or SM2, signature
// or exchange), else 0; the SM2 test likewise for the two SM2 ids.
int CspIsPairAlg(uint32_t algId);
int CspIsSm2Alg(uint32_t algId);

// Hash value length of a hash algorithm the provider accepts (MD5 16,
// SHA-1 20, SSL3_SHAMD5 36, SHA-256 32, SHA-384 48, SHA-512 64, SM3 32), or
// 0 for any other id.
uint32_t CspHashValueBytes(uint32_t hashAlg);

// CryptDeriveKey's key bytes from a finished hash value (valueLen bytes of
// hashAlg, at most 64): the first keyBytes of the value when it is long
// enough; otherwise 64 bytes of 0x36 and 64 bytes of 0x5C, each XORed with
// the value and hashed with hashAlg, give the two halves whose first
// keyBytes bytes are the key. out gets keyBytes (at most 2 x the digest
// length). kCspOk; kNteBadAlgid when hashAlg has no digest here and the
// value is too short (SSL3_SHAMD5); kNteBadLen for a keyBytes the two
// halves cannot fill or a valueLen above 64 or not the algorithm's;
// kCspErrorInvalidParameter for null pointers; kNteFail when a digest
// fails. Intermediate buffers are wiped.
uint32_t CspDeriveKeyBytes(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, uint32_t keyBytes,
                           uint8_t* out);

// The block a PKCS#1 v1.5 signature carries under its type-1 padding:
// DigestInfo of hashAlg and value (MD5, SHA-1, SHA-256, SHA-384, SHA-512),
// the bare 36 bytes of SSL3_SHAMD5, or the bare value when noHashOid.
// Output rule: out null answers *outLen = needed, kCspOk; a smaller *outLen
// gives kCspErrorMoreData and the needed length; else written.
// kNteBadAlgid for SM3 and other ids (without noHashOid); kNteBadLen when
// valueLen is not the algorithm's; kCspErrorInvalidParameter for null
// value or outLen.
uint32_t CspBuildDigestInfo(uint32_t hashAlg, const uint8_t* value, uint32_t valueLen, int noHashOid, uint8_t* out,
                            uint32_t* outLen);

// An RSA public key taken from a blob or the token: modulus big-endian,
// modulusBytes of it used, exponent as a number (odd, at least 3).
struct CspRsaPublicKey {
    uint32_t modulusBytes;
    uint32_t exponent;
    uint8_t modulus[512];
};

// Checks a PKCS#1 v1.5 signature (sigLen bytes, big-endian) over the block
// CspBuildDigestInfo gives for hashAlg, value and noHashOid, in software.
// kCspOk; kNteBadSignature when sigLen is not the modulus length, the
// signature is not below the modulus, or the block differs; kNteBadData for
// a block without type-1 padding; kNteBadLen when the signed block has
// another length; the DigestInfo errors; kNteFail when the algorithm
// library is not started.
uint32_t CspRsaVerifyPkcs1(const CspRsaPublicKey* key, uint32_t hashAlg, const uint8_t* value, uint32_t valueLen,
                           int noHashOid, const uint8_t* sig, uint32_t sigLen);

// RSA encryption with PKCS#1 v1.5 type-2 padding (non-zero random bytes
// from the operating system's generator) in software: out gets the
// modulusBytes-byte big-endian ciphertext. Output rule as above with the
// modulus length. kCspErrorMoreData also for data longer than the modulus
// less 11 bytes (as CryptEncrypt reports it), with *outLen unchanged;
// kNteBadData for empty data; kNteFail when the generator or the library
// fails; kCspErrorInvalidParameter for null pointers.
uint32_t CspRsaEncryptPkcs1(const CspRsaPublicKey* key, const uint8_t* data, uint32_t dataLen, uint8_t* out,
                            uint32_t* outLen);

// Byte orders. dst gets src[0..len) in reverse order (dst may equal src;
// other overlaps are not allowed).
void CspReverseCopy(uint8_t* dst, const uint8_t* src, size_t len);
// An SM2 signature r || s (32 bytes each) between the card's and
// CryptoAPI's order: each half reversed in place, r stays first. The same
// call converts both ways.
void CspSm2SignatureSwapOrder(uint8_t sig[64]);
// An SM2 ciphertext of len bytes (at least 97) from C1 || C2 || C3 to
// C1 || C3 || C2 (toC1C3C2 1) or back (0), into out (len bytes, not
// overlapping in). kCspOk, or kNteBadLen for len below 97 (nothing
// written), kCspErrorInvalidParameter for null pointers.
uint32_t CspSm2CipherReorder(const uint8_t* in, uint32_t len, int toC1C3C2, uint8_t* out);

#endif
