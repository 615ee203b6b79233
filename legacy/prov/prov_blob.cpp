/*
 * Converts between the provider's little-endian key blobs and the big-endian integers of the XC
 * RSA structures, and builds a DER RSAPrivateKey from those integers. Each parser gets the exact
 * length from ProvKeyBlobLength and checks the header through ProvParseBlobHeader before it reads
 * the body. Each builder first checks that every number fits its field, then lets ProvOutputRule
 * decide whether to write, and only then fills the header and body. The anonymous helpers do the
 * byte work: TakeLittleEndian and PutLittleEndian reverse and trim numbers, SignificantLength
 * measures them without leading zeros, and CheckRsaHead and the sized-blob helpers hold the checks
 * the public entry points share. No state is kept between calls.
 */
#include "legacy/prov/prov_blob.h"

#include <string.h>

#include "libs/base/bytes.h"
#include "legacy/prov/prov_codes.h"

using ii_base::LoadLe32;
using ii_base::StoreLe32;

namespace {

// True for the two RSA algorithm ids; the RSA parsers return kProvNteBadAlgid and the builders
// refuse any other id.
bool IsRsaAlg(uint32_t algId) {
    return algId == kProvAlgRsaKeyx || algId == kProvAlgRsaSign;
}

// A little-endian field of width bytes as a big-endian integer without
// leading zeros (width at most kXcRsaPartMax).
void TakeLittleEndian(const uint8_t* field, uint32_t width, XcRsaInteger* out) {
    // Trailing zero bytes of a little-endian field are its most significant ones, so they are
    // trimmed from the top before reversing. Example: field 01 00 01 00 (width 4) stops at top 3
    // and yields big-endian 01 00 01, length 3. An all-zero field yields length 0, which the
    // parsers treat as a missing number.
    uint32_t top = width;
    while (top > 0 && field[top - 1] == 0) {
        --top;
    }
    ProvReverseCopy(out->bytes, field, top);
    out->length = top;
}

// The integer right-aligned into a little-endian field of width bytes.
// False (field untouched) when it does not fit.
bool PutLittleEndian(const XcRsaInteger& value, uint8_t* field, uint32_t width) {
    // Leading zeros of the big-endian value are skipped first, so a value stored with padding
    // still fits a field as wide as its significant bytes. Example: 00 01 00 01 into a 4-byte
    // field becomes 01 00 01 00. A length above kXcRsaPartMax is refused before any byte is read.
    const uint8_t* p = value.bytes;
    uint32_t n = value.length;
    if (n > kXcRsaPartMax) {
        return false;
    }
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    if (n > width) {
        return false;
    }
    ProvReverseCopy(field, p, n);
    // The high-order bytes beyond the significant ones are zero-filled, so the whole field is
    // written whatever the buffer held before.
    memset(field + n, 0, width - n);
    return true;
}

// Counts the bytes after leading zeros, clamping a length above kXcRsaPartMax to kXcRsaPartMax
// first. The builders compare this count with the field widths before anything is written.
uint32_t SignificantLength(const XcRsaInteger& value) {
    uint32_t n = value.length > kXcRsaPartMax ? kXcRsaPartMax : value.length;
    const uint8_t* p = value.bytes;
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    return n;
}

// Writes the 8-byte BLOBHEADER: the type, the version, a zero reserved word, and the algorithm id
// little-endian at offset 4.
void PutHeader(uint8_t type, uint32_t algId, uint8_t* out) {
    out[0] = type;
    out[1] = kProvBlobVersion;
    out[2] = 0;
    out[3] = 0;
    StoreLe32(out + 4, algId);
}

// The header of a blob whose length was already checked, and its type.
uint32_t CheckHeader(const uint8_t* blob, uint32_t len, uint8_t type, ProvBlobHeader* header) {
    // ProvParseBlobHeader checks the version before the type is compared here, so a blob with both
    // wrong reports kProvNteBadVer.
    const uint32_t rc = ProvParseBlobHeader(blob, len, header);
    if (rc != kProvOk) {
        return rc;
    }
    return header->type == type ? kProvOk : kProvNteBadType;
}

// The length rule and the header of a blob whose size is the caller's
// (SIMPLEBLOB: the modulus; PLAINTEXT and OPAQUE: the key): the exact
// length is checked before any byte is read.
uint32_t OpenSizedBlob(const uint8_t* blob, uint32_t len, uint8_t type, uint32_t size, ProvBlobHeader* header) {
    // The size must be in range for the type before the length is compared. Example: a SIMPLEBLOB
    // for a 128-byte modulus needs len 140, and any other len stops here with kProvNteBadData.
    uint32_t needed = 0;
    const uint32_t rc = ProvKeyBlobLength(type, size, &needed);
    if (rc != kProvOk) {
        return rc;
    }
    if (len != needed) {
        return kProvNteBadData;
    }
    return CheckHeader(blob, len, type, header);
}

// The output rule of such a blob; when there is room to write (*write),
// its header is written.
uint32_t StartSizedBlob(uint8_t type, uint32_t size, uint32_t algId, uint8_t* out, uint32_t* outLen, bool* write) {
    *write = false;
    // A size out of range returns before ProvOutputRule is consulted, so *write stays false and
    // the caller writes nothing.
    uint32_t needed = 0;
    const uint32_t rc = ProvKeyBlobLength(type, size, &needed);
    if (rc != kProvOk) {
        return rc;
    }
    const uint32_t outRc = ProvOutputRule(out, outLen, needed, write);
    // Only the header is written here; the caller fills the body after testing the same *write.
    if (*write) {
        PutHeader(type, algId, out);
    }
    return outRc;
}

// Header, type, algorithm, magic and bit length of an RSA blob: the
// steps the public and the private parser share. *bits is the blob's.
uint32_t CheckRsaHead(const uint8_t* blob, uint32_t len, uint8_t type, uint32_t magic, uint32_t* algId,
                      uint32_t* bits, uint32_t* needed) {
    // Offsets 8, 12 and 16 are read below, so the 20-byte head must be present first. The exact
    // length is known only once the bit length at offset 12 has been read.
    if (len < kProvRsaBlobHead) {
        return kProvNteBadData;
    }
    ProvBlobHeader header;
    uint32_t rc = CheckHeader(blob, len, type, &header);
    if (rc != kProvOk) {
        return rc;
    }
    if (!IsRsaAlg(header.algId)) {
        return kProvNteBadAlgid;
    }
    // The magic at offset 8 tells a public blob from a private one; a mismatch is kProvNteBadData,
    // not a type error.
    if (LoadLe32(blob + 8) != magic) {
        return kProvNteBadData;
    }
    *algId = header.algId;
    *bits = LoadLe32(blob + 12);
    // The blob's own bit length sets the length it must have: 1024 bits gives 148 bytes for a
    // PUBLICKEYBLOB and 596 for a PRIVATEKEYBLOB. A bit length out of range, or not a multiple of
    // 8 (16 for private), fails here.
    rc = ProvKeyBlobLength(type, *bits, needed);
    if (rc != kProvOk) {
        return rc;
    }
    return len == *needed ? kProvOk : kProvNteBadData;
}

// The public exponent of an RSAPUBKEY as a big-endian integer.
void TakeExponent(uint32_t exponent, XcRsaInteger* out) {
    // The exponent field is a plain u32, so it is stored little-endian and trimmed like any other
    // field; an exponent of 0 gives length 0, which the parsers reject.
    uint8_t le[4];
    StoreLe32(le, exponent);
    TakeLittleEndian(le, sizeof(le), out);
}

}  // namespace

// When dst equals src the bytes are reversed in place by swapping the ends toward the middle;
// otherwise they are copied back to front, which needs the buffers not to overlap. Zero length
// returns before len - 1 could wrap.
void ProvReverseCopy(uint8_t* dst, const uint8_t* src, uint32_t len) {
    if (len == 0) {
        return;
    }
    if (dst == src) {
        for (uint32_t i = 0, j = len - 1; i < j; ++i, --j) {
            const uint8_t t = dst[i];
            dst[i] = dst[j];
            dst[j] = t;
        }
        return;
    }
    for (uint32_t i = 0; i < len; ++i) {
        dst[i] = src[len - 1 - i];
    }
}

// size means key bytes for PLAINTEXT and OPAQUE, bits for PUBLIC and PRIVATE, and modulus bytes
// for SIMPLE. Each length is a fixed head plus a body derived from that size.
uint32_t ProvKeyBlobLength(uint32_t blobType, uint32_t size, uint32_t* length) {
    if (length == nullptr) {
        return kProvErrorInvalidParameter;
    }
    const bool rsaBits = size >= kProvRsaMinBits && size <= kProvRsaMaxBits;
    switch (blobType) {
        case kProvPlaintextKeyBlob:
        case kProvOpaqueKeyBlob:
            if (size == 0 || size > kProvSessionKeyMax) {
                return kProvNteBadData;
            }
            *length = (blobType == kProvPlaintextKeyBlob ? kProvPlaintextBlobHead : kProvBlobHeaderBytes) + size;
            return kProvOk;
        case kProvPublicKeyBlob:
            if (!rsaBits || size % 8 != 0) {
                return kProvNteBadData;
            }
            *length = kProvRsaBlobHead + size / 8;
            return kProvOk;
        case kProvPrivateKeyBlob:
            if (!rsaBits || size % 16 != 0) {
                return kProvNteBadData;
            }
            *length = kProvRsaBlobHead + 9 * (size / 16);
            return kProvOk;
        case kProvSimpleBlob:
            // The modulus-byte range is the RSA bit range divided by 8, so kProvRsaMinBits / 8 is
            // the shortest SIMPLEBLOB body.
            if (size < kProvRsaMinBits / 8 || size > kProvRsaMaxBits / 8) {
                return kProvNteBadData;
            }
            *length = kProvSimpleBlobHead + size;
            return kProvOk;
        default:
            return kProvNteBadType;
    }
}

uint32_t ProvParseBlobHeader(const uint8_t* blob, uint32_t len, ProvBlobHeader* out) {
    if (blob == nullptr || out == nullptr) {
        return kProvErrorInvalidParameter;
    }
    if (len < kProvBlobHeaderBytes) {
        return kProvNteBadData;
    }
    out->type = blob[0];
    out->version = blob[1];
    // The reserved word is stored but never checked here; only the version decides the result.
    out->reserved = static_cast<uint16_t>(blob[2] | (blob[3] << 8));
    out->algId = LoadLe32(blob + 4);
    return out->version == kProvBlobVersion ? kProvOk : kProvNteBadVer;
}

uint32_t ProvParsePublicKeyBlob(const uint8_t* blob, uint32_t len, ProvRsaPublicBlob* out) {
    if (blob == nullptr || out == nullptr) {
        return kProvErrorInvalidParameter;
    }
    // *out is zeroed before any check, so every early return leaves it zeroed.
    memset(out, 0, sizeof(*out));
    uint32_t algId = 0, bits = 0, needed = 0;
    const uint32_t rc = CheckRsaHead(blob, len, kProvPublicKeyBlob, kProvRsa1Magic, &algId, &bits, &needed);
    if (rc != kProvOk) {
        return rc;
    }
    TakeExponent(LoadLe32(blob + 16), &out->key.exponent);
    // CheckRsaHead has fixed len at 20 + bits / 8, so the modulus field is exactly the rest of the
    // blob.
    TakeLittleEndian(blob + kProvRsaBlobHead, bits / 8, &out->key.modulus);
    // Both numbers have been trimmed of zeros, so length 0 means the field was all zero.
    if (out->key.exponent.length == 0 || out->key.modulus.length == 0) {
        memset(out, 0, sizeof(*out));
        return kProvNteBadData;
    }
    out->algId = algId;
    out->bits = bits;
    return kProvOk;
}

uint32_t ProvParsePrivateKeyBlob(const uint8_t* blob, uint32_t len, ProvRsaPrivateBlob* out) {
    if (blob == nullptr || out == nullptr) {
        return kProvErrorInvalidParameter;
    }
    // Zeroed first, so early returns leave no key material from an earlier use of *out.
    memset(out, 0, sizeof(*out));
    uint32_t algId = 0, bits = 0, needed = 0;
    const uint32_t rc = CheckRsaHead(blob, len, kProvPrivateKeyBlob, kProvRsa2Magic, &algId, &bits, &needed);
    if (rc != kProvOk) {
        return rc;
    }
    // Field widths follow the PRIVATEKEYBLOB layout: the modulus full, five half fields in the
    // order p, q, dP, dQ, qInv, then d full. For 1024 bits that is 128 + 5 x 64 + 128 bytes after
    // the 20-byte head, using all 596.
    const uint32_t full = bits / 8, half = bits / 16;
    const uint8_t* p = blob + kProvRsaBlobHead;
    XcRsaPrivateKey& key = out->key;
    TakeExponent(LoadLe32(blob + 16), &key.publicExponent);
    TakeLittleEndian(p, full, &key.modulus);
    p += full;
    XcRsaInteger* halves[] = {&key.prime1, &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient};
    for (XcRsaInteger* part : halves) {
        TakeLittleEndian(p, half, part);
        p += half;
    }
    TakeLittleEndian(p, full, &key.privateExponent);
    // dP, dQ and qInv may be zero; only the listed numbers must not be. On failure the parsed
    // numbers are wiped before the struct is zeroed.
    if (key.modulus.length == 0 || key.publicExponent.length == 0 || key.prime1.length == 0 ||
        key.prime2.length == 0 || key.privateExponent.length == 0) {
        XcWipeRsaPrivateKey(&key);
        memset(out, 0, sizeof(*out));
        return kProvNteBadData;
    }
    out->algId = algId;
    out->bits = bits;
    return kProvOk;
}

uint32_t ProvEncodePublicKeyBlob(uint32_t algId, uint32_t bits, const XcRsaPublicKey& key, uint8_t* out,
                                 uint32_t* outLen) {
    if (outLen == nullptr) {
        return kProvErrorInvalidParameter;
    }
    if (!IsRsaAlg(algId)) {
        return kProvNteBadAlgid;
    }
    uint32_t needed = 0;
    const uint32_t rc = ProvKeyBlobLength(kProvPublicKeyBlob, bits, &needed);
    if (rc != kProvOk) {
        return rc;
    }
    // The exponent must fit the u32 at offset 16, and the modulus must fill its field exactly, so
    // its top byte is non-zero. Both are checked before the output rule, so a key that cannot be
    // written fails even when no buffer is given.
    const uint32_t expLength = SignificantLength(key.exponent);
    if (SignificantLength(key.modulus) != bits / 8 || expLength == 0 || expLength > 4) {
        return kProvNteFail;
    }
    bool write = false;
    const uint32_t outRc = ProvOutputRule(out, outLen, needed, &write);
    // When ProvOutputRule reports nothing to write, its code is returned and out is left
    // untouched.
    if (!write) {
        return outRc;
    }
    PutHeader(kProvPublicKeyBlob, algId, out);
    StoreLe32(out + 8, kProvRsa1Magic);
    StoreLe32(out + 12, bits);
    // PutLittleEndian's result is not needed: the checks above guarantee that each number fits its
    // field.
    PutLittleEndian(key.exponent, out + 16, 4);
    PutLittleEndian(key.modulus, out + kProvRsaBlobHead, bits / 8);
    return kProvOk;
}

uint32_t ProvEncodePrivateKeyBlob(uint32_t algId, uint32_t bits, const XcRsaPrivateKey& key, uint8_t* out,
                                  uint32_t* outLen) {
    if (outLen == nullptr) {
        return kProvErrorInvalidParameter;
    }
    if (!IsRsaAlg(algId)) {
        return kProvNteBadAlgid;
    }
    uint32_t needed = 0;
    const uint32_t rc = ProvKeyBlobLength(kProvPrivateKeyBlob, bits, &needed);
    if (rc != kProvOk) {
        return rc;
    }
    const uint32_t full = bits / 8, half = bits / 16;
    const XcRsaInteger* halves[] = {&key.prime1, &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient};
    // Every field is checked before the output rule. The modulus must fill bits / 8 exactly; d and
    // the five half numbers may be shorter and are zero-padded by PutLittleEndian.
    const uint32_t expLength = SignificantLength(key.publicExponent);
    bool fits = SignificantLength(key.modulus) == full && expLength != 0 && expLength <= 4 &&
                SignificantLength(key.privateExponent) <= full;
    for (const XcRsaInteger* part : halves) {
        fits = fits && SignificantLength(*part) <= half;
    }
    if (!fits) {
        return kProvNteFail;
    }
    bool write = false;
    const uint32_t outRc = ProvOutputRule(out, outLen, needed, &write);
    if (!write) {
        return outRc;
    }
    PutHeader(kProvPrivateKeyBlob, algId, out);
    StoreLe32(out + 8, kProvRsa2Magic);
    StoreLe32(out + 12, bits);
    PutLittleEndian(key.publicExponent, out + 16, 4);
    uint8_t* p = out + kProvRsaBlobHead;
    PutLittleEndian(key.modulus, p, full);
    p += full;
    // The half fields are written in the order of halves, the same order the parser reads them.
    for (const XcRsaInteger* part : halves) {
        PutLittleEndian(*part, p, half);
        p += half;
    }
    PutLittleEndian(key.privateExponent, p, full);
    return kProvOk;
}

// Reads only the header and the u32 at offset 8, so the exchange algorithm can be learned before
// the modulus size, and with it the exact length, is known.
uint32_t ProvSimpleBlobExchangeAlg(const uint8_t* blob, uint32_t len, uint32_t* exchangeAlg) {
    if (blob == nullptr || exchangeAlg == nullptr) {
        return kProvErrorInvalidParameter;
    }
    if (len < kProvSimpleBlobHead) {
        return kProvNteBadData;
    }
    ProvBlobHeader header;
    const uint32_t rc = CheckHeader(blob, len, kProvSimpleBlob, &header);
    if (rc != kProvOk) {
        return rc;
    }
    *exchangeAlg = LoadLe32(blob + 8);
    return kProvOk;
}

uint32_t ProvParseSimpleBlob(const uint8_t* blob, uint32_t len, uint32_t modulusBytes, uint32_t* sessionAlg,
                             uint8_t* encrypted) {
    if (blob == nullptr || sessionAlg == nullptr || encrypted == nullptr) {
        return kProvErrorInvalidParameter;
    }
    ProvBlobHeader header;
    const uint32_t rc = OpenSizedBlob(blob, len, kProvSimpleBlob, modulusBytes, &header);
    if (rc != kProvOk) {
        return rc;
    }
    *sessionAlg = header.algId;
    // The enciphered key is stored little-endian in the blob and handed back big-endian.
    // OpenSizedBlob has fixed len, so exactly modulusBytes bytes follow the 12-byte head.
    ProvReverseCopy(encrypted, blob + kProvSimpleBlobHead, modulusBytes);
    return kProvOk;
}

uint32_t ProvEncodeSimpleBlob(uint32_t sessionAlg, const uint8_t* encrypted, uint32_t modulusBytes, uint8_t* out,
                              uint32_t* outLen) {
    if (encrypted == nullptr || outLen == nullptr) {
        return kProvErrorInvalidParameter;
    }
    bool write = false;
    const uint32_t rc = StartSizedBlob(kProvSimpleBlob, modulusBytes, sessionAlg, out, outLen, &write);
    if (!write) {
        return rc;
    }
    // The exchange algorithm field is written as kProvAlgRsaKeyx whatever sessionAlg is.
    StoreLe32(out + 8, kProvAlgRsaKeyx);
    ProvReverseCopy(out + kProvSimpleBlobHead, encrypted, modulusBytes);
    return kProvOk;
}

uint32_t ProvParsePlaintextKeyBlob(const uint8_t* blob, uint32_t len, uint32_t keyBytes, uint32_t* algId,
                                   uint8_t* key) {
    if (blob == nullptr || algId == nullptr || key == nullptr) {
        return kProvErrorInvalidParameter;
    }
    ProvBlobHeader header;
    const uint32_t rc = OpenSizedBlob(blob, len, kProvPlaintextKeyBlob, keyBytes, &header);
    if (rc != kProvOk) {
        return rc;
    }
    // The embedded key length must also match keyBytes, so a blob whose length field disagrees
    // with its size is refused.
    if (LoadLe32(blob + 8) != keyBytes) {
        return kProvNteBadData;
    }
    *algId = header.algId;
    memcpy(key, blob + kProvPlaintextBlobHead, keyBytes);
    return kProvOk;
}

uint32_t ProvEncodePlaintextKeyBlob(uint32_t algId, const uint8_t* key, uint32_t keyBytes, uint8_t* out,
                                    uint32_t* outLen) {
    if (key == nullptr || outLen == nullptr) {
        return kProvErrorInvalidParameter;
    }
    bool write = false;
    const uint32_t rc = StartSizedBlob(kProvPlaintextKeyBlob, keyBytes, algId, out, outLen, &write);
    if (!write) {
        return rc;
    }
    // The key length goes at offset 8, the field ProvParsePlaintextKeyBlob checks against
    // keyBytes.
    StoreLe32(out + 8, keyBytes);
    memcpy(out + kProvPlaintextBlobHead, key, keyBytes);
    return kProvOk;
}

uint32_t ProvParseOpaqueKeyBlob(const uint8_t* blob, uint32_t len, uint32_t keyBytes, uint32_t* algId,
                                uint8_t* key) {
    if (blob == nullptr || algId == nullptr || key == nullptr) {
        return kProvErrorInvalidParameter;
    }
    ProvBlobHeader header;
    const uint32_t rc = OpenSizedBlob(blob, len, kProvOpaqueKeyBlob, keyBytes, &header);
    if (rc != kProvOk) {
        return rc;
    }
    *algId = header.algId;
    // The key follows the bare 8-byte header. Unlike a PLAINTEXTKEYBLOB, no length field is
    // carried, so len alone ties the blob to keyBytes.
    memcpy(key, blob + kProvBlobHeaderBytes, keyBytes);
    return kProvOk;
}

uint32_t ProvEncodeOpaqueKeyBlob(uint32_t algId, const uint8_t* key, uint32_t keyBytes, uint8_t* out,
                                 uint32_t* outLen) {
    if (key == nullptr || outLen == nullptr) {
        return kProvErrorInvalidParameter;
    }
    bool write = false;
    const uint32_t rc = StartSizedBlob(kProvOpaqueKeyBlob, keyBytes, algId, out, outLen, &write);
    if (!write) {
        return rc;
    }
    memcpy(out + kProvBlobHeaderBytes, key, keyBytes);
    return kProvOk;
}

namespace {

// DER definite length: short form under 128, otherwise 0x81 plus one byte, otherwise 0x82 plus two
// bytes. Example: 200 becomes 81 C8 and 300 becomes 82 01 2C.
void DerLength(std::vector<uint8_t>* out, size_t length) {
    if (length < 0x80) {
        out->push_back(static_cast<uint8_t>(length));
    } else if (length < 0x100) {
        out->push_back(0x81);
        out->push_back(static_cast<uint8_t>(length));
    } else {
        out->push_back(0x82);
        out->push_back(static_cast<uint8_t>(length >> 8));
        out->push_back(static_cast<uint8_t>(length));
    }
}

// Leading zeros are stripped, then a 0x00 is prepended when the top bit is set, so the INTEGER
// stays positive. An empty or all-zero number becomes 02 01 00, and the short-circuit skips
// reading bytes[0] in that case. Example: 80 01 becomes 02 03 00 80 01.
void DerInteger(std::vector<uint8_t>* out, const uint8_t* bytes, uint32_t length) {
    while (length > 0 && bytes[0] == 0) {
        ++bytes;
        --length;
    }
    const bool pad = length == 0 || (bytes[0] & 0x80) != 0;
    out->push_back(0x02);
    DerLength(out, length + (pad ? 1 : 0));
    if (pad) {
        out->push_back(0);
    }
    out->insert(out->end(), bytes, bytes + length);
}

}  // namespace

void ProvEncodePrivateKeyDer(const XcRsaPrivateKey& key, std::vector<uint8_t>* out) {
    std::vector<uint8_t> body;
    body.reserve(9 * (kXcRsaPartMax + 4));
    const uint8_t zero = 0;
    // The leading INTEGER 0 is the RSAPrivateKey version; the parts then follow in DER order,
    // which differs from the blob's field order.
    DerInteger(&body, &zero, 1);
    const XcRsaInteger* parts[] = {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1,
                                   &key.prime2,  &key.exponent1,      &key.exponent2,       &key.coefficient};
    for (const XcRsaInteger* part : parts) {
        DerInteger(&body, part->bytes, part->length);
    }
    // The body is built first because the SEQUENCE length prefix depends on its size. The copy in
    // body is then wiped, leaving the key material only in *out.
    out->clear();
    out->reserve(body.size() + 4);
    out->push_back(0x30);
    DerLength(out, body.size());
    out->insert(out->end(), body.begin(), body.end());
    ii_base::Wipe(body.data(), body.size());
}
