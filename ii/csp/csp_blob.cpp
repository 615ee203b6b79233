/*
 * Turns the provider's key blobs into records and back. Parsers check a blob's eight-byte header
 * through ParseStart, then its exact length and fields, and reverse little-endian numbers into the
 * big-endian order of the records. Builders size their output through OutputRoom before
 * WriteHeader writes anything. The SIMPLEBLOB path is split: a caller can pad with
 * CspSimpleBlobPadKey, encipher elsewhere and finish with CspAssembleSimpleBlob, or let
 * CspBuildSimpleBlob do all three in software. CspEnvelopePrivateKey chains the DER encoder, 3DES
 * and an RSA public operation, and wipes its plain key bytes before return.
 */
#include "ii/csp/csp_blob.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_lib.h"
#include "libs/alg/alg_util.h"
#include "libs/alg/der.h"
#include "libs/alg/padding.h"
#include "libs/alg/sym_api.h"

using ii_alg::LoadLe32;
using ii_alg::StoreLe32;

namespace {

// The output rule of every builder: a size query, a short buffer, or room.
// Returns true when the caller goes on to write needed bytes.
bool OutputRoom(uint32_t needed, uint8_t* out, uint32_t* outLen, uint32_t* rc) {
    // A null out is a size query: the needed length comes back with kCspOk and nothing is written.
    if (out == nullptr) {
        *outLen = needed;
        *rc = kCspOk;
        return false;
    }
    // *outLen holds the capacity on entry and the needed length on every return, so a short buffer
    // tells the caller what to allocate.
    if (*outLen < needed) {
        *outLen = needed;
        *rc = kCspErrorMoreData;
        return false;
    }
    *outLen = needed;
    *rc = kCspOk;
    return true;
}

// Eight bytes: the type, version 2, a zero reserved field, and the algorithm id little-endian.
void WriteHeader(uint8_t* out, uint8_t type, uint32_t algId) {
    out[0] = type;
    out[1] = kCspBlobVersion;
    out[2] = 0;
    out[3] = 0;
    StoreLe32(out + 4, algId);
}

// Header of a blob that must be of the given type.
uint32_t HeaderOfType(const uint8_t* blob, uint32_t len, uint8_t type, CspBlobHeader* h) {
    uint32_t rc = CspParseBlobHeader(blob, len, h);
    if (rc != kCspOk) {
        return rc;
    }
    return h->type == type ? kCspOk : kNteBadType;
}

// The start of every parser: an output to fill, then the header of a blob
// of the type; with pairOnly, one of a key pair's algorithm.
uint32_t ParseStart(const void* out, const uint8_t* blob, uint32_t len, uint8_t type, bool pairOnly,
                    CspBlobHeader* h) {
    if (out == nullptr) {
        return kCspErrorInvalidParameter;
    }
    uint32_t rc = HeaderOfType(blob, len, type, h);
    if (rc != kCspOk) {
        return rc;
    }
    // pairOnly refuses a header whose algorithm is no key-pair algorithm before any key field is
    // read.
    return pairOnly && !CspIsPairAlg(h->algId) ? kNteBadAlgid : kCspOk;
}

bool IsRsaAlg(uint32_t algId) {
    return algId == kAlgRsaSign || algId == kAlgRsaKeyx;
}

// Public exponent as the RSA operation takes it: odd and at least 3.
bool UsableExponent(uint32_t e) {
    // Example: 65537 passes; 1 and every even value fail.
    return e >= 3 && (e & 1) != 0;
}

// One DER element of the expected tag at *p (remaining bytes *left): its
// contents. Advances past it. false when the tag differs, the length is
// malformed or runs past the bytes left.
bool NextElement(const uint8_t** p, uint32_t* left, uint8_t tag, const uint8_t** content, uint32_t* contentLen) {
    if (*left < 2 || (*p)[0] != tag) {
        return false;
    }
    uint32_t field = 0;
    // Going by the offsets below, total spans the tag, the length field and the contents, and
    // field is the length field's size. A total too small for the tag and field is refused.
    uint32_t total = DerGetLength(*p, *left, &field);
    if (total == 0 || total < 1 + field) {
        return false;
    }
    *content = *p + 1 + field;
    *contentLen = total - 1 - field;
    *p += total;
    *left -= total;
    return true;
}

}  // namespace

CspRsaPrivateKey::~CspRsaPrivateKey() {
    // Wipes the whole record, the lengths and exponent included, not just the secret arrays.
    ii_alg::Wipe(this, sizeof(*this));
}

uint32_t CspParseBlobHeader(const uint8_t* blob, uint32_t len, CspBlobHeader* out) {
    if (out == nullptr || (blob == nullptr && len > 0)) {
        return kCspErrorInvalidParameter;
    }
    if (len < kCspBlobHeaderBytes) {
        return kNteBadData;
    }
    // The fields are stored before the version and type checks, so a caller sees them even when
    // the header is refused.
    out->type = blob[0];
    out->version = blob[1];
    out->reserved = (uint16_t)(blob[2] | blob[3] << 8);
    out->algId = LoadLe32(blob + 4);
    if (out->version != kCspBlobVersion) {
        return kNteBadVer;
    }
    switch (out->type) {
        case kCspSimpleBlob:
        case kCspPublicKeyBlob:
        case kCspPrivateKeyBlob:
        case kCspPlaintextKeyBlob:
            return kCspOk;
        default:
            return kNteBadType;
    }
}

uint32_t CspParsePublicKeyBlob(const uint8_t* blob, uint32_t len, CspPublicKey* out) {
    CspBlobHeader h;
    uint32_t rc = ParseStart(out, blob, len, kCspPublicKeyBlob, true, &h);
    if (rc != kCspOk) {
        return rc;
    }
    memset(out, 0, sizeof(*out));
    out->algId = h.algId;
    if (CspIsSm2Alg(h.algId)) {
        // The SM2 form has one fixed size and a bit-length field of 256.
        if (len != kCspSm2PublicBlobBytes || LoadLe32(blob + 8) != 256) {
            return kNteBadData;
        }
        // Each coordinate sits in the low 32 bytes of its 64-byte little-endian field and is
        // reversed into big-endian; the upper 32 bytes are not read.
        CspReverseCopy(out->x, blob + 12, 32);
        CspReverseCopy(out->y, blob + 12 + kCspSm2BlobFieldBytes, 32);
        int check = Sm2CheckPublicKey(out->x, out->y);
        if (check != 0) {
            memset(out, 0, sizeof(*out));
            // The record is cleared so no half-checked point survives. A -2 from the check maps to
            // kNteBadData, and any other non-zero result to kNteFail.
            return check == -2 ? kNteBadData : kNteFail;
        }
        out->sm2 = 1;
        return kCspOk;
    }
    // The length is checked against the head before the magic, bit length and exponent at offsets
    // 8, 12 and 16 are read.
    if (len < kCspRsaPublicBlobHead || LoadLe32(blob + 8) != kCspRsaPubMagic) {
        return kNteBadData;
    }
    uint32_t bits = LoadLe32(blob + 12);
    uint32_t exponent = LoadLe32(blob + 16);
    // len is at least 20 here, so the subtraction cannot wrap. Example: 2048 bits give k = 256 and
    // need len = 276.
    if (bits % 8 != 0 || bits < kCspRsaMinBits || bits > kCspRsaMaxBits || len - kCspRsaPublicBlobHead != bits / 8 ||
        !UsableExponent(exponent)) {
        return kNteBadData;
    }
    uint32_t k = bits / 8;
    const uint8_t* modulus = blob + kCspRsaPublicBlobHead;  // little-endian
    // In little-endian order byte 0 is the lowest, so its low bit gives oddness. Byte k - 1 is the
    // top byte, which must be non-zero for the modulus to have its full bit length.
    if ((modulus[0] & 1) == 0 || modulus[k - 1] == 0) {
        return kNteBadData;
    }
    out->rsa.modulusBytes = k;
    out->rsa.exponent = exponent;
    CspReverseCopy(out->rsa.modulus, modulus, k);
    return kCspOk;
}

uint32_t CspBuildRsaPublicBlob(uint32_t algId, const CspRsaPublicKey* key, uint8_t* out, uint32_t* outLen) {
    if (key == nullptr || outLen == nullptr) {
        return kCspErrorInvalidParameter;
    }
    if (!IsRsaAlg(algId)) {
        return kNteBadKey;
    }
    uint32_t k = key->modulusBytes;
    // The record's modulus is big-endian, so modulus[0] is its top byte.
    if (k == 0 || k > sizeof(key->modulus) || key->modulus[0] == 0) {
        return kNteBadData;
    }
    uint32_t rc;
    // Every check that can fail comes before the output rule, so a size query also validates the
    // key.
    if (!OutputRoom(kCspRsaPublicBlobHead + k, out, outLen, &rc)) {
        return rc;
    }
    WriteHeader(out, kCspPublicKeyBlob, algId);
    StoreLe32(out + 8, kCspRsaPubMagic);
    StoreLe32(out + 12, k * 8);
    StoreLe32(out + 16, key->exponent);
    CspReverseCopy(out + kCspRsaPublicBlobHead, key->modulus, k);
    return kCspOk;
}

uint32_t CspBuildSm2PublicBlob(uint32_t algId, const uint8_t x[32], const uint8_t y[32], uint8_t* out,
                               uint32_t* outLen) {
    if (x == nullptr || y == nullptr || outLen == nullptr) {
        return kCspErrorInvalidParameter;
    }
    if (!CspIsSm2Alg(algId)) {
        return kNteBadKey;
    }
    uint32_t rc;
    if (!OutputRoom(kCspSm2PublicBlobBytes, out, outLen, &rc)) {
        return rc;
    }
    // Zeroing first leaves the unused upper half of each 64-byte field zero.
    memset(out, 0, kCspSm2PublicBlobBytes);
    WriteHeader(out, kCspPublicKeyBlob, algId);
    // 256 is the bit-length field of the SM2 form, the value the parser requires.
    StoreLe32(out + 8, 256);
    CspReverseCopy(out + 12, x, 32);
    CspReverseCopy(out + 12 + kCspSm2BlobFieldBytes, y, 32);
    return kCspOk;
}

uint32_t CspParseSimpleBlob(const uint8_t* blob, uint32_t len, CspSimpleBlob* out) {
    CspBlobHeader h;
    uint32_t rc = ParseStart(out, blob, len, kCspSimpleBlob, false, &h);
    if (rc != kCspOk) {
        return rc;
    }
    // At least one byte of enciphered key must follow the 12-byte head.
    if (len <= kCspSimpleBlobHead) {
        return kNteBadData;
    }
    if (CspFindSessionKeySetup(h.algId) == nullptr) {
        return kNteBadAlgid;
    }
    out->keyAlg = h.algId;
    out->wrapAlg = LoadLe32(blob + 8);
    // A view into the caller's blob, valid only as long as that blob is.
    out->wrapped = blob + kCspSimpleBlobHead;
    out->wrappedLen = len - kCspSimpleBlobHead;
    return kCspOk;
}

uint32_t CspCheckSimpleBlobForKey(const CspSimpleBlob* blob, uint32_t unwrapKeyAlg, uint32_t unwrapBlockBytes) {
    if (blob == nullptr) {
        return kCspErrorInvalidParameter;
    }
    // The wrapping algorithm named in the blob must match the key that will unwrap it.
    if (blob->wrapAlg != unwrapKeyAlg || !CspIsPairAlg(unwrapKeyAlg)) {
        return kNteBadKey;
    }
    return blob->wrappedLen == unwrapBlockBytes ? kCspOk : kNteBadData;
}

uint32_t CspUnwrapSimpleBlobKey(const uint8_t* block, uint32_t len, uint32_t keyAlg, uint8_t* key,
                                uint32_t* keyLen) {
    if (key == nullptr || keyLen == nullptr || (block == nullptr && len > 0)) {
        return kCspErrorInvalidParameter;
    }
    if (CspFindSessionKeySetup(keyAlg) == nullptr) {
        return kNteBadAlgid;
    }
    // 11 bytes is the least a PKCS#1 v1.5 type-2 block takes (two marker bytes, eight padding
    // bytes and a separator). The upper bound is the size of data.
    if (len < 11 || len > kCspRsaMaxBits / 8) {
        return kNteBadData;
    }
    uint8_t data[kCspRsaMaxBits / 8];
    uint32_t dataLen = sizeof(data);
    uint32_t rc = kNteBadData;
    // The session key length is checked against keyAlg before anything reaches key, and data is
    // wiped on both paths.
    if (RemovePadding(block, len, kPadPkcs1Type2, len, data, &dataLen) == kHvOk &&
        CspCheckSessionKeyLength(keyAlg, dataLen) == kCspOk) {
        memcpy(key, data, dataLen);
        *keyLen = dataLen;
        rc = kCspOk;
    }
    ii_alg::Wipe(data, sizeof(data));
    return rc;
}

uint32_t CspSimpleBlobPadKey(const uint8_t* key, uint32_t keyLen, uint32_t modulusBytes, uint8_t* block) {
    // The lower bound is the 11 bytes of padding plus 8.
    if (key == nullptr || block == nullptr || modulusBytes < 11 + 8 || modulusBytes > kCspRsaMaxBits / 8) {
        return kCspErrorInvalidParameter;
    }
    if (keyLen == 0) {
        return kNteBadData;
    }
    // Example: a 128-byte modulus wraps at most 117 key bytes.
    if (keyLen > modulusBytes - 11) {
        return kCspErrorMoreData;
    }
    uint32_t blockLen = modulusBytes;
    // A block of any length other than the modulus is refused, and the partly written block is
    // wiped.
    if (AddPadding(key, keyLen, kPadPkcs1Type2, modulusBytes, block, &blockLen) != kHvOk ||
        blockLen != modulusBytes) {
        ii_alg::Wipe(block, modulusBytes);
        return kNteFail;
    }
    return kCspOk;
}

uint32_t CspAssembleSimpleBlob(uint32_t keyAlg, uint32_t wrapAlg, const uint8_t* cipher, uint32_t cipherLen,
                               uint8_t* out, uint32_t* outLen) {
    if (cipher == nullptr || outLen == nullptr || cipherLen == 0 || cipherLen > kCspRsaMaxBits / 8) {
        return kCspErrorInvalidParameter;
    }
    uint32_t rc;
    if (!OutputRoom(kCspSimpleBlobHead + cipherLen, out, outLen, &rc)) {
        return rc;
    }
    WriteHeader(out, kCspSimpleBlob, keyAlg);
    StoreLe32(out + 8, wrapAlg);
    // The cipher arrives big-endian and is stored reversed, in the blob's little-endian order.
    CspReverseCopy(out + kCspSimpleBlobHead, cipher, cipherLen);
    return kCspOk;
}

uint32_t CspBuildSimpleBlob(uint32_t keyAlg, uint32_t wrapAlg, const uint8_t* key, uint32_t keyLen,
                            const CspRsaPublicKey* wrapKey, uint8_t* out, uint32_t* outLen) {
    if (key == nullptr || wrapKey == nullptr || outLen == nullptr) {
        return kCspErrorInvalidParameter;
    }
    uint32_t k = wrapKey->modulusBytes;
    // The same bounds as CspSimpleBlobPadKey, checked on the wrapping key's modulus.
    if (k < 11 + 8 || k > sizeof(wrapKey->modulus)) {
        return kCspErrorInvalidParameter;
    }
    if (keyLen == 0) {
        return kNteBadData;
    }
    if (keyLen > k - 11) {
        return kCspErrorMoreData;
    }
    uint32_t rc;
    // The output rule runs before any RSA work, so a size query or a short buffer costs no public
    // operation.
    if (!OutputRoom(kCspSimpleBlobHead + k, out, outLen, &rc)) {
        return rc;
    }
    uint8_t cipher[kCspRsaMaxBits / 8];
    uint32_t cipherLen = sizeof(cipher);
    rc = CspRsaEncryptPkcs1(wrapKey, key, keyLen, cipher, &cipherLen);
    if (rc == kCspOk) {
        uint32_t total = *outLen;
        // *outLen now holds the needed 12 + k, the room already checked above, so the assembly's
        // own output rule passes.
        rc = CspAssembleSimpleBlob(keyAlg, wrapAlg, cipher, cipherLen, out, &total);
        *outLen = total;
    }
    return rc;
}

uint32_t CspParsePlaintextKeyBlob(const uint8_t* blob, uint32_t len, CspPlaintextKey* out) {
    CspBlobHeader h;
    uint32_t rc = ParseStart(out, blob, len, kCspPlaintextKeyBlob, false, &h);
    if (rc != kCspOk) {
        return rc;
    }
    // The length field must equal the bytes after the 12-byte head exactly. len is checked first,
    // so the subtraction cannot wrap.
    if (len < kCspPlaintextBlobHead || LoadLe32(blob + 8) != len - kCspPlaintextBlobHead) {
        return kNteBadData;
    }
    uint32_t keyLen = len - kCspPlaintextBlobHead;
    rc = CspCheckSessionKeyLength(h.algId, keyLen);
    if (rc != kCspOk) {
        return rc;
    }
    out->algId = h.algId;
    out->keyLen = keyLen;
    // A view into the blob. Unlike in a SIMPLEBLOB, the key bytes are taken in their stored order.
    out->key = blob + kCspPlaintextBlobHead;
    return kCspOk;
}

uint32_t CspBuildPlaintextKeyBlob(uint32_t algId, const uint8_t* key, uint32_t keyLen, uint8_t* out,
                                  uint32_t* outLen) {
    if (key == nullptr || outLen == nullptr) {
        return kCspErrorInvalidParameter;
    }
    if (keyLen == 0 || keyLen > kCspMaxSessionKeyBytes) {
        return kNteBadData;
    }
    uint32_t rc;
    if (!OutputRoom(kCspPlaintextBlobHead + keyLen, out, outLen, &rc)) {
        return rc;
    }
    WriteHeader(out, kCspPlaintextKeyBlob, algId);
    StoreLe32(out + 8, keyLen);
    // The key is copied in order, as the parser reads it back.
    memcpy(out + kCspPlaintextBlobHead, key, keyLen);
    return kCspOk;
}

uint32_t CspParseRsaPrivateKeyBlob(const uint8_t* blob, uint32_t len, CspRsaPrivateKey* out) {
    CspBlobHeader h;
    uint32_t rc = ParseStart(out, blob, len, kCspPrivateKeyBlob, true, &h);
    if (rc != kCspOk) {
        return rc;
    }
    // A non-zero reserved field marks the enciphered form that CspParseEncryptedKeyBlob reads, so
    // it is refused here.
    if (h.reserved != 0 || !IsRsaAlg(h.algId) || len < kCspRsaPublicBlobHead ||
        LoadLe32(blob + 8) != kCspRsaPrivMagic) {
        return kNteBadData;
    }
    uint32_t bits = LoadLe32(blob + 12);
    uint32_t exponent = LoadLe32(blob + 16);
    // The body holds n and d of k bytes each and five CRT parts of k / 2 bytes: 9k / 2 bytes,
    // which is 9 x bits / 16. Example: 2048 bits give 256 + 5 x 128 + 256 = 1152, so len must be
    // 1172.
    if ((bits != 1024 && bits != 2048) || len != kCspRsaPublicBlobHead + 9 * bits / 16 ||
        !UsableExponent(exponent)) {
        return kNteBadData;
    }
    uint32_t k = bits / 8;
    uint32_t half = k / 2;
    const uint8_t* p = blob + kCspRsaPublicBlobHead;
    if ((p[0] & 1) == 0 || p[k - 1] == 0) {
        return kNteBadData;  // an even modulus, or one shorter than its bit length
    }
    // Nothing is written to out until every check has passed.
    out->algId = h.algId;
    out->bits = bits;
    out->modulusBytes = k;
    out->exponent = exponent;
    struct Part {
        uint8_t* dst;
        uint32_t len;
    };
    // The order follows the blob's layout. Each part is reversed from little-endian into its
    // big-endian array as p walks forward.
    const Part parts[] = {{out->n, k},     {out->p, half},    {out->q, half}, {out->dp, half},
                          {out->dq, half}, {out->qinv, half}, {out->d, k}};
    for (const Part& part : parts) {
        CspReverseCopy(part.dst, p, part.len);
        p += part.len;
    }
    return kCspOk;
}

uint32_t CspEncodeRsaPrivateKeyDer(const CspRsaPrivateKey* key, uint8_t* out, uint32_t* outLen) {
    if (key == nullptr || outLen == nullptr) {
        return kCspErrorInvalidParameter;
    }
    uint32_t k = key->modulusBytes;
    uint32_t half = k / 2;
    // Only the 1024- and 2048-bit sizes that the private-blob parser accepts are encoded.
    if ((k != 128 && k != 256)) {
        return kNteBadData;
    }
    uint8_t e[4];
    // The exponent goes in as four big-endian bytes.
    ii_alg::StoreBe32(e, key->exponent);
    // A single zero byte encodes the version 0 INTEGER.
    const uint8_t zero = 0;
    struct Field {
        const uint8_t* v;
        uint32_t len;
    };
    const Field fields[] = {{&zero, 1},   {key->n, k},      {e, 4},          {key->d, k},         {key->p, half},
                            {key->q, half}, {key->dp, half}, {key->dq, half}, {key->qinv, half}};
    // kMaxBody allows 4 bytes of tag and length for each of the nine INTEGERs, plus the largest
    // contents with one spare byte for each of the seven key parts: 36 + 514 + 645 + 1 + 4 = 1200.
    enum : uint32_t { kMaxBody = 9 * 4 + 2 * (256 + 1) + 5 * (128 + 1) + 1 + 4 };
    uint8_t body[kMaxBody];
    uint32_t bodyLen = 0;
    for (const Field& f : fields) {
        uint32_t n = DerEncode(kDerInteger, f.v, f.len, body + bodyLen, kMaxBody - bodyLen);
        if (n == 0) {
            ii_alg::Wipe(body, sizeof(body));
            return kNteFail;
        }
        bodyLen += n;
    }
    uint8_t whole[kMaxBody + 8];
    // 0x30 wraps the nine INTEGERs in a SEQUENCE; the 8 extra bytes of whole leave room for its
    // tag and length.
    uint32_t wholeLen = DerEncode(0x30, body, bodyLen, whole, sizeof(whole));
    ii_alg::Wipe(body, sizeof(body));
    uint32_t rc = kNteFail;
    // rc stays kNteFail only when the SEQUENCE could not be encoded. Otherwise OutputRoom sets it,
    // to kCspOk for a size query too.
    if (wholeLen != 0 && OutputRoom(wholeLen, out, outLen, &rc)) {
        memcpy(out, whole, wholeLen);
    }
    ii_alg::Wipe(whole, sizeof(whole));
    return rc;
}

uint32_t CspEnvelopePrivateKey(const CspRsaPrivateKey* key, const CspRsaPublicKey* wrapKey, uint8_t* wrappedKey,
                               uint32_t* wrappedKeyLen, uint8_t* cipher, uint32_t* cipherLen) {
    enum : uint32_t { kDesKeyBytes = 24, kDesBlock = 8, kMaxDer = 1304 };
    if (key == nullptr || wrapKey == nullptr || wrappedKeyLen == nullptr || cipherLen == nullptr ||
        wrapKey->modulusBytes < kDesKeyBytes + 11 || wrapKey->modulusBytes > sizeof(wrapKey->modulus)) {
        return kCspErrorInvalidParameter;
    }
    uint8_t der[kMaxDer];
    // The DER's capacity stops 8 bytes short of der, so padding of up to one whole block still
    // fits behind it.
    uint32_t derLen = kMaxDer - kDesBlock;
    uint32_t rc = CspEncodeRsaPrivateKeyDer(key, der, &derLen);
    if (rc != kCspOk) {
        ii_alg::Wipe(der, sizeof(der));
        // der was sized for the largest key, so a short-buffer answer from the encoder becomes
        // kNteFail.
        return rc == kCspErrorMoreData ? kNteFail : rc;
    }
    // Padding always adds 1 to 8 bytes. A DER of 1190 bytes pads to 1192 with two bytes of value
    // 2; one of 1192 bytes pads to 1200 with eight bytes of value 8.
    uint32_t padded = (derLen / kDesBlock + 1) * kDesBlock;
    // Both lengths are answered together, so one retry with buffers of those sizes is enough.
    if (wrappedKey == nullptr || cipher == nullptr || *wrappedKeyLen < wrapKey->modulusBytes ||
        *cipherLen < padded) {
        *wrappedKeyLen = wrapKey->modulusBytes;
        *cipherLen = padded;
        ii_alg::Wipe(der, sizeof(der));
        return kCspErrorMoreData;
    }
    uint8_t pad = (uint8_t)(padded - derLen);
    memset(der + derLen, pad, pad);
    uint8_t desKey[kDesKeyBytes];
    uint32_t outLen = padded;
    uint32_t wrappedLen = *wrappedKeyLen;
    rc = kNteFail;
    // The RSA wrap runs only after the 3DES encryption produced exactly padded bytes.
    if (GenNonZeroRandom(desKey, kDesKeyBytes) == kHvOk &&
        SymEncryptEcb(kCipherDes3Three, desKey, kDesKeyBytes, der, padded, cipher, &outLen) == 0 &&
        outLen == padded) {
        rc = CspRsaEncryptPkcs1(wrapKey, desKey, kDesKeyBytes, wrappedKey, &wrappedLen);
    }
    ii_alg::Wipe(desKey, sizeof(desKey));
    ii_alg::Wipe(der, sizeof(der));
    if (rc != kCspOk) {
        // On failure the partial ciphertext is wiped. An inner short-buffer answer maps to
        // kNteFail, as the caller's sizes were already checked.
        ii_alg::Wipe(cipher, padded);
        return rc == kCspErrorMoreData ? kNteFail : rc;
    }
    *wrappedKeyLen = wrappedLen;
    *cipherLen = padded;
    return kCspOk;
}

uint32_t CspParseEncryptedKeyBlob(const uint8_t* blob, uint32_t len, CspEncryptedKeyBlob* out) {
    CspBlobHeader h;
    uint32_t rc = ParseStart(out, blob, len, kCspPrivateKeyBlob, true, &h);
    if (rc != kCspOk) {
        return rc;
    }
    // A zero reserved field marks the plain RSA form that CspParseRsaPrivateKeyBlob reads.
    if (h.reserved == 0) {
        return kNteBadData;
    }
    memset(out, 0, sizeof(*out));
    // Any pair algorithm that is not an RSA id takes the SM2 layout.
    bool rsa = IsRsaAlg(h.algId);
    // Whatever the header's id, the record's own algorithm field must be kAlgRsaKeyx or
    // kAlgSm2Keyx, according to its layout.
    if (len != (rsa ? kCspEncKeyBlobRsaBytes : kCspEncKeyBlobSm2Bytes) ||
        LoadLe32(blob + 8) != (rsa ? kAlgRsaKeyx : kAlgSm2Keyx)) {
        return kNteBadData;
    }
    if (rsa) {
        uint32_t keyBits = LoadLe32(blob + 12);
        uint32_t packageBits = LoadLe32(blob + 16);
        uint32_t address = LoadLe32(blob + 20);
        if ((keyBits != 1024 && keyBits != 2048) || packageBits % 8 != 0 || packageBits == 0 ||
            packageBits / 8 > kCspEncKeyPackageMaxBytes || address == 0) {
            return kNteBadData;
        }
        *out = {kAlgRsaKeyx, keyBits, packageBits / 8, address};
        return kCspOk;
    }
    uint32_t cipherBits = LoadLe32(blob + 12);
    uint32_t address = LoadLe32(blob + 16);
    if (cipherBits % 8 != 0 || cipherBits / 8 < kCspEncKeySm2MinBytes || cipherBits / 8 > kCspEncKeySm2MaxBytes ||
        address == 0) {
        return kNteBadData;
    }
    *out = {kAlgSm2Keyx, 256, cipherBits / 8, address};
    return kCspOk;
}

uint32_t CspParseRsaKeyPackage(const uint8_t* der, uint32_t len, CspRsaKeyPackage* out) {
    static const uint8_t kVersion[] = {0x01};
    static const uint8_t kRsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    static const uint8_t kWrapOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xA6, 0x41, 0x01, 0x07};
    if (out == nullptr || (der == nullptr && len > 0)) {
        return kCspErrorInvalidParameter;
    }
    if (len > kCspEncKeyPackageMaxBytes) {
        return kNteBadData;
    }
    const uint8_t* p = der;
    uint32_t left = len;
    const uint8_t* seq = nullptr;
    uint32_t seqLen = 0;
    // The outer SEQUENCE must take every byte of the package; trailing bytes are refused.
    if (!NextElement(&p, &left, 0x30, &seq, &seqLen) || left != 0) {
        return kNteBadData;
    }
    struct Expect {
        uint8_t tag;
        const uint8_t* value;  // null: any non-empty contents
        uint32_t valueLen;
    };
    const Expect expect[5] = {{kDerInteger, kVersion, sizeof(kVersion)},
                              {kDerOid, kRsaOid, sizeof(kRsaOid)},
                              {kDerOid, kWrapOid, sizeof(kWrapOid)},
                              {0x04, nullptr, 0},
                              {0x04, nullptr, 0}};
    const uint8_t* content[5];
    uint32_t contentLen[5];
    p = seq;
    left = seqLen;
    // Each element must come in this exact order with non-empty contents; the version and the two
    // OIDs must also match byte for byte.
    for (int i = 0; i < 5; i++) {
        if (!NextElement(&p, &left, expect[i].tag, &content[i], &contentLen[i]) || contentLen[i] == 0) {
            return kNteBadData;
        }
        if (expect[i].value != nullptr &&
            (contentLen[i] != expect[i].valueLen || memcmp(content[i], expect[i].value, contentLen[i]) != 0)) {
            return kNteBadData;
        }
    }
    // Nothing may follow the second octet string inside the SEQUENCE.
    if (left != 0) {
        return kNteBadData;
    }
    *out = {content[3], contentLen[3], content[4], contentLen[4]};
    return kCspOk;
}

uint32_t CspCertificateLength(const uint8_t* cert, uint32_t cap, uint32_t* total) {
    if (cert == nullptr || total == nullptr) {
        return kCspErrorInvalidParameter;
    }
    if (cap < 2 || cert[0] != 0x30) {
        return kNteBadData;
    }
    // uint64_t keeps head + contents from wrapping when a four-byte length is near 2^32.
    uint64_t contents = cert[1];
    uint32_t head = 2;
    // Long form: the low seven bits count the length bytes that follow. Example: 30 82 04 D2 gives
    // k = 2, contents 1234, head 4 and a total of 1238.
    if (cert[1] & 0x80) {
        uint32_t k = cert[1] & 0x7F;
        // cap is checked before the length bytes are read.
        if (k == 0 || k > 4 || cap < 2 + k) {
            return kNteBadData;
        }
        contents = 0;
        for (uint32_t i = 0; i < k; i++) {
            contents = contents << 8 | cert[2 + i];
        }
        head += k;
    }
    if (contents == 0 || head + contents > cap) {
        return kNteBadData;
    }
    *total = (uint32_t)(head + contents);
    return kCspOk;
}
