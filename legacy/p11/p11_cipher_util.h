// Pure parts of the module's cipher engines: block framing of multi-part
// operations, PKCS#5 and PKCS#1 type 2 padding, and the small DER coder of
// wrapped private keys. No token, no OpenSSL.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "legacy/p11/p11_object_model.h"

// How many of `buffered` + `input` bytes an update processes now (whole
// blocks of b). keepLastBlock (padded decryption): a last whole block stays
// buffered for the final, and up to one block is only buffered.
size_t BlockUpdateLength(size_t buffered, size_t input, size_t b, bool keepLastBlock);

// PKCS#5: 1 to b bytes of value n appended (always at least one).
std::vector<uint8_t> Pkcs5Pad(const uint8_t* data, size_t length, size_t b);
// The unpadded length of whole blocks; false when the padding is malformed
// (a last byte of 0 or above b, or pad bytes that differ).
bool Pkcs5UnpaddedLength(const uint8_t* data, size_t length, size_t b, size_t* out);

// PKCS#1 v1.5 type 2 block: 00 02, at least eight non-zero bytes, 00, the
// data. The offset of the data; false when the block is malformed.
bool Pkcs1Type2DataOffset(const uint8_t* block, size_t length, size_t* offset);

// DER length forms up to three length bytes (content below 0x1000000).
bool DerAppend(std::vector<uint8_t>* out, uint8_t tag, const uint8_t* content, size_t length);
// One element at `p` within `length` bytes: the tag must match and the
// content must lie within the input. The content's start and length and
// the element's whole length.
bool DerRead(const uint8_t* p, size_t length, uint8_t tag, size_t* contentStart, size_t* contentLength,
             size_t* total);

// The wrapped form of an RSA private key: SEQUENCE { INTEGER 0, the
// rsaEncryption identifier with NULL, OCTET STRING { RSAPrivateKey }, 05 00 }.
// Integers are written from the attribute bytes without a sign byte. False
// when one of the eight RSA parts is missing.
bool EncodeRsaPrivateKeyInfo(const P11Object& key, std::vector<uint8_t>* out);

enum : int { kWrappedKeyBad = 0, kWrappedKeyRsa = 1, kWrappedKeyDsa = 2, kWrappedKeyOther = 3 };
// Reads the private-key information: its algorithm and, for RSA, the eight
// parts (CKA_MODULUS .. CKA_COEFFICIENT, leading zeros removed) and for DSA
// the prime, subprime, base and value into `out`. Every element is checked
// against the bytes that remain. kWrappedKeyOther: a well-formed structure
// of another algorithm.
int DecodePrivateKeyInfo(const uint8_t* data, size_t length, P11Object* out);
