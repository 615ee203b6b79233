/*
 * Turns PKCS#1 RSA key blobs and X.509 certificates into fixed-size records and back, using
 * OpenSSL libcrypto, and holds the small size, handle and name rules the RSA calls check. Decoding
 * goes through DecodeIntegers, which checks the SEQUENCE shape, then TakeInteger, which copies
 * each INTEGER into an XcRsaInteger. Encoding builds the SEQUENCE from BIGNUMs. The holder structs
 * free OpenSSL objects on every return path. Private-key bytes are cleansed both in the output
 * record and in the decoder's own copies.
 */
#include "legacy/xc/xc_rsa_blob.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <string.h>

#include <string>

namespace {

void WipeBytes(void* p, size_t n) {
    OPENSSL_cleanse(p, n);
}

// Frees the stack and each element in it when it leaves scope, so early returns in the decoders
// and the encoder leak nothing.
struct SequenceHolder {
    ASN1_SEQUENCE_ANY* seq = nullptr;
    ~SequenceHolder() {
        if (seq != nullptr) {
            sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        }
    }
};

// A SEQUENCE of count INTEGERs filling exactly length bytes.
bool DecodeIntegers(const uint8_t* der, uint32_t length, int count, SequenceHolder* out) {
    // The kXcRsaBlobMax bound keeps the cast to long below exact and keeps OpenSSL's input small.
    if (der == nullptr || length == 0 || length > kXcRsaBlobMax) {
        return false;
    }
    const unsigned char* p = der;
    out->seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(length));
    // Checking where p stopped rejects trailing bytes after the SEQUENCE, so the encoding must
    // fill exactly length bytes.
    if (out->seq == nullptr || p != der + length || sk_ASN1_TYPE_num(out->seq) != count) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        // A negative INTEGER keeps the element's type; its string tells.
        const ASN1_TYPE* t = sk_ASN1_TYPE_value(out->seq, i);
        if (ASN1_TYPE_get(t) != V_ASN1_INTEGER || ASN1_STRING_type(t->value.integer) != V_ASN1_INTEGER) {
            return false;
        }
    }
    return true;
}

bool TakeInteger(const ASN1_TYPE* t, XcRsaInteger* out) {
    const ASN1_INTEGER* v = t->value.integer;
    const uint8_t* data = ASN1_STRING_get0_data(v);
    int n = ASN1_STRING_length(v);
    if (n < 0 || (n > 0 && data == nullptr)) {
        return false;
    }
    // Drops DER's sign padding: a 129-byte modulus content starting 0x00 is kept as 128 bytes, and
    // zero becomes length 0.
    while (n > 0 && *data == 0) {
        ++data;
        --n;
    }
    // Measured after stripping, so a 512-byte integer with a sign byte still fits.
    if (static_cast<uint32_t>(n) > kXcRsaPartMax) {
        return false;
    }
    if (n > 0) {
        memcpy(out->bytes, data, static_cast<size_t>(n));
    }
    out->length = static_cast<uint32_t>(n);
    return true;
}

// The content length of a DER INTEGER element as it was read.
int EncodedContentLength(const ASN1_TYPE* t) {
    // Worked example: version 0 encodes as 02 01 00, total 3, giving 1. A 200-byte content needs a
    // long-form length and gives -1.
    int total = i2d_ASN1_INTEGER(t->value.integer, nullptr);
    // A tag and a one-byte length precede a content below 128 bytes.
    return total >= 2 && total < 130 ? total - 2 : -1;
}

struct BnHolder {
    BIGNUM* bn = nullptr;
    ~BnHolder() { BN_free(bn); }
};

// The simple display name of a certificate name: its common name, else
// its organisational unit, organisation or e-mail address, else the text
// of its first attribute.
std::string SimpleDisplayName(const X509_NAME* name) {
    // Tried in this order. The first attribute found wins, even if a later one in the order is
    // also present.
    const int order[] = {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress};
    int at = -1;
    for (int nid : order) {
        at = X509_NAME_get_index_by_NID(name, nid, -1);
        if (at >= 0) {
            break;
        }
    }
    if (at < 0) {
        if (X509_NAME_entry_count(name) == 0) {
            return std::string();
        }
        at = 0;
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) {
        return std::string("\x01unreadable", 11);
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

bool EncodeName(const X509_NAME* name, uint8_t* field, uint32_t* length) {
    // First pass only measures. The bound is checked before the second pass writes into the fixed
    // field.
    int n = i2d_X509_NAME(name, nullptr);
    if (n <= 0 || static_cast<uint32_t>(n) > kXcCertNameMax) {
        return false;
    }
    unsigned char* p = field;
    if (i2d_X509_NAME(name, &p) != n) {
        return false;
    }
    *length = static_cast<uint32_t>(n);
    return true;
}

struct X509Holder {
    X509* cert = nullptr;
    ~X509Holder() { X509_free(cert); }
};

}  // namespace

int XcDecodeRsaPublicBlob(const uint8_t* der, uint32_t length, XcRsaPublicKey* out) {
    if (out == nullptr) {
        return 0;
    }
    // Zeroed first, so any failure below leaves a zero record.
    memset(out, 0, sizeof(*out));
    SequenceHolder seq;
    if (!DecodeIntegers(der, length, 2, &seq) || !TakeInteger(sk_ASN1_TYPE_value(seq.seq, 0), &out->modulus) ||
        !TakeInteger(sk_ASN1_TYPE_value(seq.seq, 1), &out->exponent)) {
        // Zeroed again, because the modulus may already have been copied when the exponent fails.
        memset(out, 0, sizeof(*out));
        return 0;
    }
    return 1;
}

int XcDecodeRsaPrivateBlob(const uint8_t* der, uint32_t length, XcRsaPrivateKey* out) {
    if (out == nullptr) {
        return 0;
    }
    // Wiped at the start so that a failed decode never leaves old key material behind.
    XcWipeRsaPrivateKey(out);
    SequenceHolder seq;
    // The version must be a one-byte INTEGER; its value is not checked.
    bool ok = DecodeIntegers(der, length, 9, &seq) && EncodedContentLength(sk_ASN1_TYPE_value(seq.seq, 0)) == 1;
    XcRsaInteger* parts[] = {&out->modulus, &out->publicExponent, &out->privateExponent, &out->prime1,
                             &out->prime2,  &out->exponent1,      &out->exponent2,       &out->coefficient};
    for (int i = 0; ok && i < 8; ++i) {
        ok = TakeInteger(sk_ASN1_TYPE_value(seq.seq, i + 1), parts[i]);
    }
    // Runs on success and on failure, before SequenceHolder frees the stack, so no private integer
    // stays in freed heap memory.
    if (seq.seq != nullptr) {
        // The decoder's copies of the key integers.
        for (int i = 0; i < sk_ASN1_TYPE_num(seq.seq); ++i) {
            ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.seq, i);
            if (ASN1_TYPE_get(t) == V_ASN1_INTEGER || ASN1_TYPE_get(t) == V_ASN1_NEG_INTEGER) {
                ASN1_STRING* s = t->value.integer;
                if (ASN1_STRING_length(s) > 0) {
                    // ASN1_STRING_get0_data gives a const view, so the bytes are cast to writable
                    // to cleanse them in place.
                    WipeBytes(const_cast<uint8_t*>(ASN1_STRING_get0_data(s)),
                              static_cast<size_t>(ASN1_STRING_length(s)));
                }
            }
        }
    }
    if (!ok) {
        XcWipeRsaPrivateKey(out);
        return 0;
    }
    return 1;
}

void XcWipeRsaPrivateKey(XcRsaPrivateKey* key) {
    if (key != nullptr) {
        WipeBytes(key, sizeof(*key));
    }
}

uint32_t XcEncodeRsaPublicBlob(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                               uint32_t exponentLength, uint8_t* out, uint32_t* outLength) {
    if (modulus == nullptr || exponent == nullptr || outLength == nullptr || modulusLength == 0 ||
        exponentLength == 0 || modulusLength > kXcRsaPartMax || exponentLength > kXcRsaPartMax) {
        return kXcBadArgument;
    }
    BnHolder n, e;
    // BN_bin2bn ignores leading zero bytes, and BN_to_ASN1_INTEGER adds a sign byte where the top
    // bit is set.
    n.bn = BN_bin2bn(modulus, static_cast<int>(modulusLength), nullptr);
    e.bn = BN_bin2bn(exponent, static_cast<int>(exponentLength), nullptr);
    if (n.bn == nullptr || e.bn == nullptr) {
        return kXcFailed;
    }
    SequenceHolder seq;
    seq.seq = sk_ASN1_TYPE_new_null();
    if (seq.seq == nullptr) {
        return kXcFailed;
    }
    for (BIGNUM* bn : {n.bn, e.bn}) {
        ASN1_INTEGER* v = BN_to_ASN1_INTEGER(bn, nullptr);
        // If v is null, t stays null, and ASN1_INTEGER_free then takes the null.
        ASN1_TYPE* t = v != nullptr ? ASN1_TYPE_new() : nullptr;
        if (t == nullptr) {
            ASN1_INTEGER_free(v);
            return kXcFailed;
        }
        // From here t owns v, and once pushed the stack owns t. On a failed push, freeing t also
        // frees v.
        ASN1_TYPE_set(t, V_ASN1_INTEGER, v);
        if (sk_ASN1_TYPE_push(seq.seq, t) <= 0) {
            ASN1_TYPE_free(t);
            return kXcFailed;
        }
    }
    // Worked example: a 128-byte modulus with its top bit set takes 132 bytes and exponent 65537
    // takes 5. That makes 137 content bytes, with a 3-byte header, so 140 in all.
    int need = i2d_ASN1_SEQUENCE_ANY(seq.seq, nullptr);
    if (need <= 0) {
        return kXcFailed;
    }
    // The room is read before *outLength is overwritten with the needed length, which both the
    // length query and the too-small case report.
    uint32_t room = *outLength;
    *outLength = static_cast<uint32_t>(need);
    if (out == nullptr) {
        return kXcOk;
    }
    if (room < static_cast<uint32_t>(need)) {
        return kXcBufferTooSmall;
    }
    unsigned char* p = out;
    return i2d_ASN1_SEQUENCE_ANY(seq.seq, &p) == need ? kXcOk : kXcFailed;
}

int XcRightAlign(const XcRsaInteger& value, uint8_t* field, uint32_t width) {
    if (field == nullptr || value.length > width) {
        return 0;
    }
    // Worked example: width 128 and a 127-byte integer give one zero byte, then the copy. When the
    // lengths are equal, nothing is zeroed.
    memset(field, 0, width - value.length);
    if (value.length > 0) {
        memcpy(field + (width - value.length), value.bytes, value.length);
    }
    return 1;
}

uint32_t XcRsaImportRule(const XcRsaInteger& modulus, const XcRsaInteger& exponent) {
    if (modulus.length != 128 && modulus.length != 256) {
        return kXcKeySizeRange;
    }
    // A 3-byte exponent such as 65537 (01 00 01) passes. A 4-byte one returns kXcFailed.
    return exponent.length >= 1 && exponent.length <= 3 ? kXcOk : kXcFailed;
}

uint32_t XcRsaBitsOfModulusLength(uint32_t length) {
    if (length >= 81 && length <= 127) {
        return 1024;
    }
    if (length >= 129 && length <= 255) {
        return 2048;
    }
    // The bound keeps length * 8 from overflowing 32 bits; longer lengths give 0. Worked example:
    // 100 bytes gives 1024, 200 gives 2048, and 384 gives 3072.
    return length <= 0x1FFFFFFFu ? length * 8 : 0;
}

int XcRsaMechanismOfFlags(uint32_t flags, CK_MECHANISM_TYPE* mechanism) {
    if (mechanism == nullptr || flags >= 512) {
        return 0;
    }
    *mechanism = flags >= 256 ? CKM_RSA_X_509 : CKM_RSA_PKCS;
    return 1;
}

uint32_t XcRsaDataRule(uint32_t bits, CK_MECHANISM_TYPE mechanism, uint32_t length) {
    uint32_t bytes = bits / 8;
    // Below 12 bytes, bytes - 11 would drop under 1. Requiring 12 keeps the subtraction below from
    // wrapping.
    if (bytes < 12) {
        return kXcBadDataLength;
    }
    if (mechanism == CKM_RSA_X_509) {
        return length == bytes ? kXcOk : kXcBadDataLength;
    }
    // Worked example: a 1024-bit key has 128 bytes, so PKCS#1 v1.5 takes up to 117 bytes and raw
    // RSA exactly 128.
    return length <= bytes - 11 ? kXcOk : kXcBadDataLength;
}

XcContainerHandle XcMakeContainerHandle(uint32_t position, uint32_t slot) {
    // No range check here; callers keep position below 8 and slot below 32. Worked example:
    // position 2, slot 5 gives 0x00030006.
    return ((position + 1) << 16) | (slot + 1);
}

uint32_t XcSplitContainerHandle(XcContainerHandle handle, uint32_t* position, uint32_t* slot) {
    uint32_t key = handle >> 16;
    uint32_t entry = handle & 0xFFFF;
    // Requiring the key part to be at most 8 also rejects any bit above bit 19.
    if (key < 1 || key > 8 || entry < 1 || entry > 32) {
        return kXcNotConnected;
    }
    if (position != nullptr) {
        *position = key - 1;
    }
    if (slot != nullptr) {
        *slot = entry - 1;
    }
    return kXcOk;
}

int XcContainerNameFits(const uint8_t* name, uint32_t length) {
    if (name == nullptr || length == 0 || length > kXcContainerNameMax) {
        return 0;
    }
    // A zero byte inside the name would cut it short once it is stored as a terminated string.
    return memchr(name, 0, length) == nullptr ? 1 : 0;
}

int XcParseCertificate(const uint8_t* der, uint32_t length, XcCertInfo* out) {
    if (out == nullptr) {
        return 0;
    }
    memset(out, 0, sizeof(*out));
    if (der == nullptr || length == 0 || length > kXcCertMax) {
        return 0;
    }
    const unsigned char* p = der;
    X509Holder x;
    x.cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (x.cert == nullptr || p != der + length) {
        return 0;
    }
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.cert);
    int n = i2d_ASN1_INTEGER(serial, nullptr);
    // The serial is kept as its full DER INTEGER, tag and length included, so the 64-byte bound
    // covers the header too.
    bool ok = n > 0 && static_cast<uint32_t>(n) <= kXcCertSerialMax;
    if (ok) {
        unsigned char* s = out->serial;
        ok = i2d_ASN1_INTEGER(serial, &s) == n;
        out->serialLength = static_cast<uint32_t>(n);
    }
    ok = ok && EncodeName(X509_get_issuer_name(x.cert), out->issuer, &out->issuerLength) &&
         EncodeName(X509_get_subject_name(x.cert), out->subject, &out->subjectLength);
    if (ok) {
        // Only the display names are compared, not the full encoded names, so different names with
        // the same common name count as self-named.
        out->selfNamed =
            SimpleDisplayName(X509_get_subject_name(x.cert)) == SimpleDisplayName(X509_get_issuer_name(x.cert)) ? 1 : 0;
    }
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    X509_ALGOR* alg = nullptr;
    // Gives the subject key BIT STRING's contents; for an RSA key, these are the DER RSAPublicKey.
    ok = ok && X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, &alg, X509_get_X509_PUBKEY(x.cert)) == 1 &&
         bitsLength > 0 && static_cast<uint32_t>(bitsLength) <= sizeof(out->publicKey);
    if (ok) {
        memcpy(out->publicKey, bits, static_cast<size_t>(bitsLength));
        out->publicKeyLength = static_cast<uint32_t>(bitsLength);
        // X509_get0_pubkey hands back the certificate's own key, which is not freed here. The
        // BIGNUM from EVP_PKEY_get_bn_param is allocated and is freed below.
        EVP_PKEY* key = X509_get0_pubkey(x.cert);
        BIGNUM* modulus = nullptr;
        // For a key that is not RSA, ok is unchanged and the modulus keeps length 0.
        if (key != nullptr && EVP_PKEY_is_a(key, "RSA") &&
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1) {
            int m = BN_num_bytes(modulus);
            ok = m > 0 && static_cast<uint32_t>(m) <= kXcRsaPartMax && BN_bn2bin(modulus, out->modulus.bytes) == m;
            out->modulus.length = ok ? static_cast<uint32_t>(m) : 0;
        }
        BN_free(modulus);
    }
    if (!ok) {
        memset(out, 0, sizeof(*out));
        return 0;
    }
    return 1;
}
