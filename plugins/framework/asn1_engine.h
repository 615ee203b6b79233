// The plug-ins' BER/DER reader: a memory buffer parsed into a tree of
// nodes (definite and indefinite lengths), and the fields of a PKCS#1 RSA
// private key in the little-endian order CryptoAPI key blobs use.
//
// The bytes come from web pages (envelope fields), so every read is
// bounded: each TLV's header and value lie within its parent's content and
// within the buffer, long-form lengths have at most 4 bytes, an indefinite
// length must find its end-of-contents before the buffer ends, and a tree
// has at most 255 nodes (which also bounds the recursion).
#ifndef PLUGINS_FRAMEWORK_ASN1_ENGINE_H
#define PLUGINS_FRAMEWORK_ASN1_ENGINE_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "plugins/framework/plugin_errors.h"

// Results. Callers test for non-zero: the first-header failure carries the
// customer bit and the message id only, without the severity bit, so it is
// not negative as an HRESULT.
enum : uint32_t {
    kAsn1Ok = 0,
    kAsn1Failed = 0xFFFFFFFFu,  // a nested TLV, or a header in a nested position
    kAsn1FirstHeaderFailed = kPluginCustomerBit | kMsgAsn1DecodeFailed,  // 0x20001041
    kAsn1OutOfMemory = 0x8007000Eu,                                      // E_OUTOFMEMORY
    kAsn1InvalidPrivateKey = PluginError(kMsgInvalidPrivateKey),         // 0xA0071401
    kAsn1MaxNodes = 255,
    kAsn1IndefiniteLength = 0xFFFFFFFFu,  // value length and total size until resolved
};

// One TLV. Offsets are positions in the whole input buffer, which the
// nodes share and do not own. Destroying a node destroys its children.
class ASN1Node {
public:
    ASN1Node() = default;
    ASN1Node(const ASN1Node&) = delete;
    ASN1Node& operator=(const ASN1Node&) = delete;
    virtual ~ASN1Node() = default;

    const uint8_t* buffer = nullptr;  // the whole input
    uint32_t bufferSize = 0;
    uint8_t tag = 0;                 // the identifier byte (no high tag numbers)
    uint32_t lengthOctets = 0;       // 1 (short and indefinite form) or 1 + n (long form)
    uint32_t valueLength = 0;        // kAsn1IndefiniteLength until resolved
    uint64_t valueStart = 0;         // position of the first content byte
    uint32_t totalSize = 0;          // 1 + lengthOctets + valueLength; kAsn1IndefiniteLength until resolved
    uint16_t indefinite = 0;         // 1 until the end-of-contents is found
    ASN1Node* parent = nullptr;      // null for the root
    std::vector<std::unique_ptr<ASN1Node>> children;
};

// Parses size bytes at data from position 0 into *tree. Returns:
// - kAsn1Ok: the tree of the first TLV (bytes after it are not looked at);
// - kAsn1FirstHeaderFailed: the first TLV's header cannot be read, its
//   length has more than 4 bytes or runs past the buffer, or the buffer
//   has fewer than 3 bytes (the header must leave a byte after it); *tree
//   is null;
// - kAsn1Failed: a nested TLV failed (header, length beyond its parent's
//   content or the buffer, a missing end-of-contents, the 256th node);
//   *tree holds what was parsed before, the failing child left out;
// - kAsn1OutOfMemory: a node could not be allocated; *tree as for
//   kAsn1Failed.
// A node with tag 0x20 or above, other than 0x80-0x8F, is read as
// constructed; in an indefinite node the end-of-contents is looked for
// after each child (so an indefinite node needs at least one child).
uint32_t DecodeASN1Memory(uint32_t size, std::unique_ptr<ASN1Node>* tree, const uint8_t* data);

// Traces the node's tag, value length and value start (nothing of its
// content).
void PrintNode(const ASN1Node* node);

// Resolves an indefinite node whose content is not parsed into children:
// scans from its value start to the end of its buffer for the first two
// zero bytes; the value length becomes the bytes scanned, both zeros
// included, and the flag is cleared. kAsn1Failed for a node not marked
// indefinite or without two zero bytes before the buffer's end.
uint32_t GetInfiniteLength(ASN1Node* node);

// A new buffer with the length content bytes in reverse order, one leading
// 0x00 dropped first (00 C1 02 gives 02 C1). *out is null when nothing is
// left. kAsn1OutOfMemory when no buffer can be had. The caller frees *out
// with FreePrivateKeyAttribute.
uint32_t CopyPrivateKeyAttribute(uint32_t length, const uint8_t* content, uint8_t** out, uint32_t* outLength);

// Wipes and frees a buffer of CopyPrivateKeyAttribute (null is fine).
void FreePrivateKeyAttribute(uint8_t* field, uint32_t length);

// The seven fields of an RSA private key, each little-endian with its
// length. They are key material: the destructor wipes and frees them.
struct PrivateKeyFields {
    enum Index { kModulus, kPrivateExponent, kPrime1, kPrime2, kExponent1, kExponent2, kCoefficient, kCount };
    uint8_t* field[kCount] = {};
    uint32_t length[kCount] = {};

    PrivateKeyFields() = default;
    PrivateKeyFields(const PrivateKeyFields&) = delete;
    PrivateKeyFields& operator=(const PrivateKeyFields&) = delete;
    ~PrivateKeyFields();
    void Clear();  // wipes and frees every field
};

// Decodes a DER PKCS#1 RSAPrivateKey of size bytes into *fields (cleared
// first): the elements 1 and 3 to 8 of its SEQUENCE (modulus, private
// exponent, primes, exponents, coefficient) through CopyPrivateKeyAttribute;
// version and public exponent are not returned. Results: the non-zero result
// of DecodeASN1Memory; kAsn1InvalidPrivateKey for fewer than nine elements;
// kAsn1Failed for an element whose value runs outside the key;
// kAsn1OutOfMemory. On failure *fields holds nothing.
uint32_t DecodePrivateKey(const uint8_t* data, uint32_t size, PrivateKeyFields* fields);

#endif
