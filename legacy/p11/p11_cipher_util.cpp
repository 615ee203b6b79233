/*
 * Implements the pure helpers declared in the header: block-length arithmetic for multi-part
 * ciphers, PKCS#5 padding and its check, the PKCS#1 type 2 block check, and a minimal DER writer
 * and reader. DerAppend and DerRead each handle exactly one tag-length-value element.
 * EncodeRsaPrivateKeyInfo nests DerAppend calls from the innermost element outwards.
 * DecodePrivateKeyInfo walks the elements with DerRead, advancing a pointer by each element's
 * total length, and hands lists of INTEGERs to ReadIntegers and SetInteger, which store them as
 * attributes of the P11Object. No state is kept between calls.
 */
#include "legacy/p11/p11_cipher_util.h"

#include <string.h>

namespace {

// Whole encoded elements, tag and length bytes included, compared against the start of the
// algorithm identifier's content, so a differing tag or length also fails the match.
const uint8_t kRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const uint8_t kDsaOid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
// A complete AlgorithmIdentifier SEQUENCE, copied byte for byte into the encoded key rather than
// built with DerAppend.
const uint8_t kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// The order is that of the RSAPrivateKey INTEGERs after the version. Encoding writes them in this
// order and decoding assigns them in this order, so both depend on it.
const CK_ATTRIBUTE_TYPE kRsaParts[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};

// Strips the leading zero bytes DER adds before a high-bit byte but keeps at least one byte: 00 C1
// 05 becomes C1 05, and 00 00 becomes 00.
void SetInteger(P11Object* out, CK_ATTRIBUTE_TYPE type, const uint8_t* p, size_t n) {
    while (n > 1 && *p == 0) {
        ++p;
        --n;
    }
    out->Set(type, p, n);
}

// Reads `count` INTEGERs from a content of `length` bytes into the types.
bool ReadIntegers(const uint8_t* p, size_t length, const CK_ATTRIBUTE_TYPE* types, size_t count, P11Object* out) {
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t start = 0, n = 0, total = 0;
        // The remaining length never underflows: each element's total was checked to fit in the
        // bytes left, so at stays at most length.
        if (!DerRead(p + at, length - at, 0x02, &start, &n, &total)) {
            return false;
        }
        // A null type list or a zero entry still checks the INTEGER and steps over it; the RSA
        // decode uses a leading zero to skip the version. Elements after the first count are not
        // looked at.
        if (types != nullptr && types[i] != 0) {
            SetInteger(out, types[i], p + at + start, n);
        }
        at += total;
    }
    return true;
}

}  // namespace

// With b = 16, buffered 5 and input 27 give total 32. Without keepLastBlock all 32 bytes are
// processed. With it, 16 are processed and the last block waits for the final. A total of 40 gives
// 32, and a total of 16 or less gives 0.
size_t BlockUpdateLength(size_t buffered, size_t input, size_t b, bool keepLastBlock) {
    size_t total = buffered + input;
    if (!keepLastBlock) {
        return total / b * b;
    }
    if (total <= b) {
        return 0;
    }
    size_t n = total / b * b;
    // An exact multiple would leave nothing for the final, so one whole block is held back.
    return n == total ? n - b : n;
}

std::vector<uint8_t> Pkcs5Pad(const uint8_t* data, size_t length, size_t b) {
    std::vector<uint8_t> out(data, data + length);
    // A whole multiple still gets a full block of padding. For length 20 and b = 16, twelve bytes
    // of 0x0C are added; for length 16, sixteen bytes of 0x10.
    uint8_t n = static_cast<uint8_t>(b - length % b);
    out.insert(out.end(), n, n);
    return out;
}

// Example with b = 8: a 16-byte input ending in 03 03 03 gives 13. An input ending in 00, or in 09
// or more, fails.
bool Pkcs5UnpaddedLength(const uint8_t* data, size_t length, size_t b, size_t* out) {
    if (length == 0 || length % b != 0) {
        return false;
    }
    uint8_t n = data[length - 1];
    if (n == 0 || n > b) {
        return false;
    }
    // The pad bytes are checked from length - n, which is safe because n is at most b and length
    // is a non-zero multiple of b.
    for (size_t i = length - n; i < length; ++i) {
        if (data[i] != n) {
            return false;
        }
    }
    *out = length - n;
    return true;
}

bool Pkcs1Type2DataOffset(const uint8_t* block, size_t length, size_t* offset) {
    // Eleven bytes is the smallest block that can hold 00 02, eight padding bytes and the 00
    // separator.
    if (length < 11 || block[0] != 0 || block[1] != 2) {
        return false;
    }
    size_t zero = 2;
    while (zero < length && block[zero] != 0) {
        ++zero;
    }
    // Bytes 2 to 9 must all be non-zero, so the separator must sit at index 10 or later. A block
    // with no separator at all also fails. The data starts right after the separator.
    if (zero < 10 || zero >= length) {
        return false;
    }
    *offset = zero + 1;
    return true;
}

// The shortest length form is chosen: a length of 100 gives one byte 64, 200 gives 81 C8, and 300
// gives 82 01 2C. A failure happens before anything is appended, so out is left unchanged.
bool DerAppend(std::vector<uint8_t>* out, uint8_t tag, const uint8_t* content, size_t length) {
    if (length > 0xFFFFFF) {
        return false;
    }
    out->push_back(tag);
    if (length < 0x80) {
        out->push_back(static_cast<uint8_t>(length));
    } else if (length < 0x100) {
        out->push_back(0x81);
        out->push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out->push_back(0x82);
        out->push_back(static_cast<uint8_t>(length >> 8));
        out->push_back(static_cast<uint8_t>(length));
    } else {
        out->push_back(0x83);
        out->push_back(static_cast<uint8_t>(length >> 16));
        out->push_back(static_cast<uint8_t>(length >> 8));
        out->push_back(static_cast<uint8_t>(length));
    }
    // With a zero length the content pointer is never read, so it may be null.
    if (length != 0) {
        out->insert(out->end(), content, content + length);
    }
    return true;
}

bool DerRead(const uint8_t* p, size_t length, uint8_t tag, size_t* contentStart, size_t* contentLength,
             size_t* total) {
    // Only single-byte tags are recognised; the tag must equal the expected byte exactly.
    if (length < 2 || p[0] != tag) {
        return false;
    }
    size_t n = p[1];
    size_t head = 2;
    if (n >= 0x80) {
        size_t bytes = n & 0x7F;
        // The form 0x80 (indefinite length) has zero length bytes and is refused, as are more than
        // three length bytes, matching what DerAppend writes.
        if (bytes == 0 || bytes > 3 || length < 2 + bytes) {
            return false;
        }
        n = 0;
        for (size_t i = 0; i < bytes; ++i) {
            n = (n << 8) | p[2 + i];
        }
        head += bytes;
    }
    // head is at most length here, so the subtraction cannot wrap. Content that runs past the
    // input fails.
    if (n > length - head) {
        return false;
    }
    *contentStart = head;
    *contentLength = n;
    *total = head + n;
    return true;
}

bool EncodeRsaPrivateKeyInfo(const P11Object& key, std::vector<uint8_t>* out) {
    // Both the RSAPrivateKey version and the outer version are the single-byte INTEGER 0.
    const uint8_t zero = 0;
    std::vector<uint8_t> rsa;
    DerAppend(&rsa, 0x02, &zero, 1);
    for (CK_ATTRIBUTE_TYPE t : kRsaParts) {
        const P11Attribute* a = key.Find(t);
        // A missing or empty part returns before out is touched, so the caller's vector keeps its
        // old contents in that case.
        if (a == nullptr || a->value.empty() || !DerAppend(&rsa, 0x02, a->value.data(), a->value.size())) {
            return false;
        }
    }
    std::vector<uint8_t> rsaSeq;
    std::vector<uint8_t> inner;
    // rsaSeq becomes the content of the OCTET STRING, and inner collects the outer SEQUENCE's
    // elements in order.
    bool ok = DerAppend(&rsaSeq, 0x30, rsa.data(), rsa.size()) && DerAppend(&inner, 0x02, &zero, 1);
    if (ok) {
        inner.insert(inner.end(), kRsaAlgorithm, kRsaAlgorithm + sizeof(kRsaAlgorithm));
        ok = DerAppend(&inner, 0x04, rsaSeq.data(), rsaSeq.size());
        inner.push_back(0x05);
        inner.push_back(0x00);
    }
    // On failure out ends up empty, because the final append is skipped after the clear.
    out->clear();
    ok = ok && DerAppend(out, 0x30, inner.data(), inner.size());
    // The intermediate buffers hold private key parts and are zeroed before the vectors release
    // them; out is the only copy that remains.
    memset(rsa.data(), 0, rsa.size());
    memset(rsaSeq.data(), 0, rsaSeq.size());
    memset(inner.data(), 0, inner.size());
    return ok;
}

// The decoder walks the outer SEQUENCE, the version, the AlgorithmIdentifier and the OCTET STRING,
// each time narrowing left by the previous element's total. Bytes after the OCTET STRING are not
// read.
int DecodePrivateKeyInfo(const uint8_t* data, size_t length, P11Object* out) {
    size_t s = 0, n = 0, total = 0;
    if (!DerRead(data, length, 0x30, &s, &n, &total)) {
        return kWrappedKeyBad;
    }
    const uint8_t* p = data + s;
    size_t left = n;
    // Version.
    if (!DerRead(p, left, 0x02, &s, &n, &total)) {
        return kWrappedKeyBad;
    }
    p += total;
    left -= total;
    // Algorithm identifier.
    if (!DerRead(p, left, 0x30, &s, &n, &total)) {
        return kWrappedKeyBad;
    }
    const uint8_t* alg = p + s;
    size_t algLength = n;
    p += total;
    left -= total;
    size_t os = 0, on = 0, ot = 0;
    if (!DerRead(p, left, 0x04, &os, &on, &ot)) {
        return kWrappedKeyBad;
    }
    const uint8_t* octets = p + os;
    // The length check keeps memcmp within the identifier's content. The comparison only tests a
    // prefix; what follows the identifier is used only for DSA.
    if (algLength >= sizeof(kRsaOid) && memcmp(alg, kRsaOid, sizeof(kRsaOid)) == 0) {
        if (!DerRead(octets, on, 0x30, &s, &n, &total)) {
            return kWrappedKeyBad;
        }
        // Nine types: a zero for the version, which is checked but not stored, then the eight RSA
        // parts.
        CK_ATTRIBUTE_TYPE types[9] = {0};
        memcpy(types + 1, kRsaParts, sizeof(kRsaParts));
        return ReadIntegers(octets + s, n, types, 9, out) ? kWrappedKeyRsa : kWrappedKeyBad;
    }
    if (algLength >= sizeof(kDsaOid) && memcmp(alg, kDsaOid, sizeof(kDsaOid)) == 0) {
        // For DSA the parameters SEQUENCE follows the identifier inside the AlgorithmIdentifier,
        // and the OCTET STRING holds the private value as one bare INTEGER.
        const uint8_t* q = alg + sizeof(kDsaOid);
        if (!DerRead(q, algLength - sizeof(kDsaOid), 0x30, &s, &n, &total)) {
            return kWrappedKeyBad;
        }
        const CK_ATTRIBUTE_TYPE domain[3] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE};
        const CK_ATTRIBUTE_TYPE value[1] = {CKA_VALUE};
        return ReadIntegers(q + s, n, domain, 3, out) && ReadIntegers(octets, on, value, 1, out) ? kWrappedKeyDsa
                                                                                                    : kWrappedKeyBad;
    }
    // Nothing is stored into out for another algorithm.
    return kWrappedKeyOther;
}
