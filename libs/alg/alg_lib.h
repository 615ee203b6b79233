// The algorithm library's life cycle and its locked RSA and SM2 entry
// points. The other parts of the interface have their own headers:
// hash_api.h, sym_api.h, rc4.h, padding.h, der.h, alg_util.h, and the
// identifiers in alg_types.h.
#pragma once

#include <stdint.h>

#include "libs/alg/alg_types.h"

// Starts the library: the arithmetic instance (512 digits of base 256), the
// library lock and, on Windows, the object namespace record and the logger.
// Only the first call does work; later calls return 0 at once. Returns 0, or
// the failing step's code (kHvOutOfMemory for the arithmetic, the system's
// error for the lock), with nothing left started.
HvErrorCode AlgLibInit(void);

// Stops what AlgLibInit started (loaded SM2 curve, logger, namespace,
// arithmetic, lock), waiting for an RSA or SM2 call in progress to end.
// A no-op when not started. Returns 0.
HvErrorCode AlgLibFinal(void);

// 1 between AlgLibInit and AlgLibFinal, else 0.
int AlgLibIsInitialised(void);

// Every function below holds the library lock, waited for without time-out,
// from before its first arithmetic step to after its last, and returns -1
// when the library is not started. Byte strings are big-endian.

// New RSA key with e = 65537 and a modulus of exactly `bits` bits (a
// multiple of 16 in 512..4096). n and d get bits/8 bytes, p, q, dP, dQ, qInv
// bits/16 bytes; e the four bytes 00 01 00 01. 0, or -1 (bad arguments,
// generator failure).
int RsaGenerateKeyPair(uint32_t bits, uint8_t* n, uint8_t* e, uint8_t* d, uint8_t* p, uint8_t* q, uint8_t* dP,
                       uint8_t* dQ, uint8_t* qInv);

// out = in^e mod n over modulusBytes bytes; e is eLen big-endian bytes of
// which at most the last four may be non-zero. 0, or -1 before any
// arithmetic for a modulus that is empty, above 512 bytes, even or below 3,
// an e that is even, below 3 or above 32 bits, in >= n, or null arguments.
int RsaPublicOp(uint16_t modulusBytes, const uint8_t* n, const uint8_t* e, uint32_t eLen, const uint8_t* in,
                uint8_t* out);

// CRT private operation; p, q, dP, dQ, qInv are modulusBytes/2 bytes, in and
// out modulusBytes. 0, or -1 before any arithmetic for out-of-range values
// (see RsaPrivateCore in rsa.h).
int RsaPrivateOp(uint16_t modulusBytes, const uint8_t* p, const uint8_t* q, const uint8_t* dP, const uint8_t* dQ,
                 const uint8_t* qInv, const uint8_t* in, uint8_t* out);

// The SM2 calls below work on the built-in recommended curve; results as
// the cores of sm2.h (32-byte values).
int Sm2GenerateKey(uint8_t* d, uint8_t* Px, uint8_t* Py);
int Sm2Verify(const uint8_t* Px, const uint8_t* Py, const uint8_t* e, const uint8_t* r, const uint8_t* s);
// *outLen on entry: out's capacity; on return len - 96 (also when -3 says it
// is too small).
int Sm2Decrypt(const uint8_t* d, const uint8_t* ciphertext, uint32_t len, uint8_t* out, uint32_t* outLen);
int Sm2ComputeZ(const char* id, const uint8_t* Px, const uint8_t* Py, uint8_t* z);
// C1 || C2 || C3 to the public key (Px, Py) with k from the operating
// system's generator (Sm2EncryptCore); *outLen on entry: out's capacity, on
// return len + 96 (also when -3 says it is too small). out must not overlap
// msg.
int Sm2Encrypt(const uint8_t* Px, const uint8_t* Py, const uint8_t* msg, uint32_t len, uint8_t* out,
               uint32_t* outLen);
// 0 when (Px, Py) is a point of the built-in curve, -2 when it is not, -1
// when the library is not started.
int Sm2CheckPublicKey(const uint8_t* Px, const uint8_t* Py);

// The identity the SM2 standard gives as default, "1234567812345678".
extern const char kSm2DefaultId[];

// Library-internal: take and release the library lock for code that calls
// the arithmetic cores directly (tests of other curves). AlgLibLock returns
// 0 when held, -1 when the library is not started.
int AlgLibLock(void);
void AlgLibUnlock(void);
