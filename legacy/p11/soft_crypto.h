// Software crypto contexts of the token library: DES and triple DES (ECB,
// CBC, OFB), SHA-1, MD5, HMAC and RSA over key records, with the padding
// schemes of the module's mechanisms. The primitives are OpenSSL's, fetched
// from a library context private to the module (default and legacy
// providers), so the process's own OpenSSL set-up is left alone.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kSoftOk = 0,
    kSoftNoPointer = 0x80600001u,
    kSoftNoMemory = 0x80600401u,
    kSoftOutputTooSmall = 0x80600402u,
    kSoftBadIv = 0x80600C01u,
    kSoftBadInputLength = 0x80600C02u,
    kSoftBadKeyLength = 0x80600C03u,
    kSoftBadMode = 0x80600C04u,
    kSoftBadKeyHeader = 0x80600C05u,
    kSoftNotInitialised = 0x80600C07u,
    kSoftNoKey = 0x80600C08u,
    kSoftBadAlgorithm = 0x80600C81u,
    kSoftSignatureMismatch = 0x80600C88u,
    kSoftBadPadding = 0x80600CFFu,
    kSoftNoContext = 0x80600D00u,
    kSoftPaddingRefused = 0x80600D01u,   // padding mode not allowed; padding failed
    kSoftBadArgument = 0x80600D02u,
    kSoftKeySizeUnsupported = 0x80600D03u,
    kSoftDataTooLong = 0x80600D04u,
    kSoftPaddingCheck = 0x80600D05u,
    kSoftRsaKeyFailed = 0xFFFFFFFFu,     // -1
    kSoftRsaOpFailed = 0xFFFFFFFEu,      // -2
};

enum : uint32_t {
    kSoftAlgRsa = 0,
    kSoftAlgDes = 16,
    kSoftAlgKeyOnly = 32,
    kSoftAlgHmac = 33,
    kSoftAlgSha1 = 48,
    kSoftAlgMd5 = 49,
    kSoftAlgDes3 = 283,
    kSoftAlgMd2 = 312,   // known, refused
};
enum : uint32_t { kSoftModeEcb = 0, kSoftModeCbc = 2, kSoftModeOfb = 3 };
enum : uint32_t { kSoftMoreData = 1 };   // flags bit 0: more parts follow

struct SoftCryptoContext;

uint32_t SoftCryptoCreate(SoftCryptoContext** out);
// Wipes the key, the IV and the cipher state, frees everything.
uint32_t SoftCryptoFree(SoftCryptoContext* ctx);
// Chooses the algorithm (see the table in soft_crypto.cpp); reserved must
// be 0 (else kSoftBadMode). Padding 0 takes the algorithm's default.
uint32_t SoftCryptoInit(SoftCryptoContext* ctx, uint32_t algorithm, uint32_t mode, uint32_t reserved,
                        uint32_t padding);
// The key, stored in memory sized to it (wiped when replaced or freed):
// DES family 8, 16 or 24 bytes (16 and 24 choose two- and three-key triple
// DES for ECB and CBC); key-only 8 or 16; HMAC any length; RSA a soft key
// record (public C0 82 for modes 3-5, private C0 05 for modes 0-2).
uint32_t SoftCryptoSetKey(SoftCryptoContext* ctx, const uint8_t* key, uint32_t length);
// 8-byte IV for DES, triple DES and key-only (null = zeros); ignored by
// digests; kSoftBadArgument for RSA.
uint32_t SoftCryptoSetIv(SoftCryptoContext* ctx, const uint8_t* iv, uint32_t length);

// Multi-part symmetric and RSA operations. flags kSoftMoreData: more parts
// follow. A null output asks for the length; a short one gives
// kSoftOutputTooSmall and the length needed.
uint32_t SoftCryptoEncrypt(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                           uint32_t inLength, uint32_t flags);
uint32_t SoftCryptoDecrypt(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                           uint32_t inLength, uint32_t flags);
// RSA with a public record: the signature and the data are both modulus
// length; the recovered block must equal the data (kSoftSignatureMismatch).
uint32_t SoftCryptoVerify(SoftCryptoContext* ctx, const uint8_t* signature, uint32_t signatureLength,
                          const uint8_t* data, uint32_t dataLength, uint32_t flags);
uint32_t SoftCryptoDigest(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* data,
                          uint32_t length, uint32_t flags);
// One whole DES or triple-DES operation without padding on whole blocks.
uint32_t SoftCryptoRawEncrypt(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                              uint32_t inLength);
uint32_t SoftCryptoRawDecrypt(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                              uint32_t inLength);

// Padding schemes for block length k (>= 4): 1 zeros, 2 and 5 0x80 and
// zeros, 6 PKCS#5, 8 right-aligned in k zero bytes, 9 and 10 PKCS#1 v1.5
// block types 1 and 2 (type 2 random bytes from the OS generator, never
// zero), 15 none (whole blocks). Modes 3 and 4: kSoftBadPadding. A null
// output asks for the length. ctx may be null.
uint32_t Pkcs1PadAdd(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t length,
                     uint32_t k, uint32_t mode);
uint32_t Pkcs1PadCheck(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t length, uint32_t k,
                       uint32_t mode);

// RSA keys from the soft key records: public C0 82, u16 exponent length,
// u16 modulus length (64, 128, 256), exponent (at most 4 significant
// bytes), modulus; private C0 05, five u16 part lengths (32, 64, 128, all
// equal), p, q, dp, dq, qinv (n = p q, no e). Results as SetKey.
struct SoftRsaKey;
uint32_t RsaFromPublicBlob(const uint8_t* blob, uint32_t length, SoftRsaKey** out);
uint32_t RsaFromPrivateBlob(const uint8_t* blob, uint32_t length, SoftRsaKey** out);
// Raw operation on k = modulus-length bytes below n.
uint32_t SoftRsaRaw(const SoftRsaKey* key, const uint8_t* in, uint32_t length, uint8_t* out);
uint32_t SoftRsaModulusLength(const SoftRsaKey* key);
void SoftRsaFree(SoftRsaKey* key);
