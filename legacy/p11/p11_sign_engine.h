// The engines behind the module's signing and verification: which engine
// serves a mechanism and what its parameter must be, the RSA block a
// signature carries, the data a verified block gives back, the public-key
// record of the software RSA context, the HMAC and SSL 3.0 MAC over the
// software contexts, and when an operation state ends. Pure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "legacy/p11/pkcs11.h"
#include "legacy/p11/soft_crypto.h"

enum class P11SignEngine : uint8_t {
    kNone,       // the mechanism signs nothing
    kRsa,        // CKM_RSA_PKCS, CKM_RSA_X_509
    kDigestRsa,  // MD2, MD5 or SHA-1 with RSA
    kHmac,       // the six HMAC mechanisms
    kSsl3Mac,    // CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC
};

struct P11SignMechanism {
    P11SignEngine engine = P11SignEngine::kNone;
    uint32_t hash = 0;        // software digest: kSoftAlgMd5, kSoftAlgSha1, kSoftAlgMd2; 0 for plain RSA
    uint32_t hashLength = 0;  // 16 or 20
    bool general = false;     // an HMAC whose parameter gives the output length
};

P11SignMechanism ClassifySignMechanism(CK_MECHANISM_TYPE mechanism);

// The parameter of a sign or verify mechanism. RSA, digest with RSA and the
// plain HMAC take none. The general HMAC takes a 4-byte output length of 1
// to the hash length; the SSL 3.0 MAC one of 4 to the hash length. Anything
// else is CKR_MECHANISM_PARAM_INVALID. macLength: the MAC's output length
// (the hash length for the plain HMAC, 0 for the RSA engines).
CK_RV CheckSignParameter(const P11SignMechanism& s, const void* parameter, CK_ULONG length, CK_ULONG* macLength);

// The k-byte block an RSA signature carries: CKM_RSA_X_509 the data
// right-aligned in zero bytes, CKM_RSA_PKCS the data in a PKCS#1 type 1
// block, digest with RSA the DigestInfo of `data` (the digest) in one.
// CKR_DATA_LEN_RANGE when it does not fit; CKR_GENERAL_ERROR for a digest
// without a DigestInfo (MD2).
CK_RV RsaSignatureBlock(CK_MECHANISM_TYPE mechanism, const uint8_t* data, size_t length, size_t k,
                        std::vector<uint8_t>* block);

// The data a verified k-byte block holds: the block itself for
// CKM_RSA_X_509, what follows the type 1 padding for CKM_RSA_PKCS (padding
// not of type 1: CKR_SIGNATURE_INVALID).
CK_RV RsaRecoveredData(CK_MECHANISM_TYPE mechanism, const uint8_t* block, size_t k, std::vector<uint8_t>* data);

// The public-key record of the software RSA context: C0 82, u16 exponent
// length, u16 modulus length (host order), exponent, modulus. Empty when a
// part is empty or longer than a u16 counts.
std::vector<uint8_t> RsaPublicKeyRecord(const std::vector<uint8_t>& exponent, const std::vector<uint8_t>& modulus);

// A running digest (digest with RSA) or MAC. Start makes the context:
// a digest of s.hash; an HMAC keyed with `key`; for the SSL 3.0 MAC the
// inner digest fed with key || pad1. CKR_GENERAL_ERROR when the context
// cannot be made (MD2 among them), CKR_HOST_MEMORY without memory.
CK_RV SignContextStart(const P11SignMechanism& s, const uint8_t* key, size_t keyLength, SoftCryptoContext** out);
// Feeds a part (null with length 0 allowed); CKR_FUNCTION_FAILED when the
// context fails.
CK_RV SignContextUpdate(SoftCryptoContext* ctx, const uint8_t* data, size_t length);
// Feeds the last part and gives the digest (hashLength bytes into `out`,
// which holds 20).
CK_RV SignContextDigest(SoftCryptoContext* ctx, const uint8_t* data, size_t length, uint8_t out[20]);
// Feeds the last part and gives the MAC truncated to macLength (at most
// the hash length) into `out`: HMAC as it is; the SSL 3.0 MAC as
// H(key || pad2 || inner digest), pad2 0x5C 48 times for MD5 and 40 for
// SHA-1. The context restarts afterwards.
CK_RV SignContextMac(const P11SignMechanism& s, SoftCryptoContext* ctx, const uint8_t* key, size_t keyLength,
                     const uint8_t* data, size_t length, CK_ULONG macLength, uint8_t out[20]);

// Equal bytes, compared in a time that does not depend on where they
// differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t length);

// Calls on an operation state, for the ending rules.
enum class P11OperationCall : uint8_t {
    kSingle,  // C_Sign, C_SignRecover, C_VerifyRecover and their kind
    kUpdate,  // C_SignUpdate, C_VerifyUpdate
    kFinal,   // C_SignFinal
    kVerify,  // C_Verify, C_VerifyFinal
};

// Whether the state stays active after a call that passed its phase check
// and ended with rv. A single-part call keeps it only after a size query
// and on CKR_BUFFER_TOO_SMALL; an update on success and
// CKR_BUFFER_TOO_SMALL; a final on CKR_BUFFER_TOO_SMALL and after a size
// query that leaves output to come; a verification never.
bool P11StateStays(P11OperationCall call, CK_RV rv, bool sizeQuery, CK_ULONG remaining);
