/*
 * Maps signing mechanisms to an engine and a hash, checks their parameters, builds and unpacks RSA
 * blocks, and runs the digest and MAC contexts these engines use. ClassifySignMechanism comes
 * first, and its result feeds CheckSignParameter, SignContextStart and SignContextMac. A context
 * from SignContextStart takes any number of SignContextUpdate calls and then one SignContextDigest
 * or SignContextMac, which feeds the last part with the final flag. The RSA helpers work on k-byte
 * blocks, where k is the modulus length, and they wipe their scratch copies of the data.
 * P11StateStays decides from a call's kind and result whether the operation state survives.
 */
#include "legacy/p11/p11_sign_engine.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "legacy/p11/p11_object_model.h"

namespace {

// The largest digest any engine yields (SHA-1). It sizes every scratch digest buffer and is the
// output capacity given to the final digest call.
const size_t kMaxHash = 20;

// Bytes of pad1 and pad2 in the SSL 3.0 MAC.
size_t Ssl3PadLength(uint32_t hash) {
    // Only MD5 gets 48 bytes. Anything else gets 40, and for the SSL 3.0 MAC that means SHA-1.
    return hash == kSoftAlgMd5 ? 48 : 40;
}

// Whether a length fits the software contexts' 32-bit counts (two shifts,
// so that 32-bit builds shift by less than the width).
bool Fits32(size_t n) {
    // Example on a 64-bit build: n = 2^32 leaves 1 after both shifts and is refused, while 2^32 -
    // 1 leaves 0 and fits.
    return ((n >> 16) >> 16) == 0;
}

// Turns a software-context result into a PKCS#11 code. Success maps to CKR_OK, lack of memory to
// CKR_HOST_MEMORY, and any other failure to CKR_FUNCTION_FAILED.
CK_RV Fed(uint32_t rv) {
    if (rv == kSoftOk) {
        return CKR_OK;
    }
    return rv == kSoftNoMemory ? CKR_HOST_MEMORY : CKR_FUNCTION_FAILED;
}

}  // namespace

// Unlisted mechanisms reach the default case and keep the struct's defaults, including engine
// kNone, which the caller turns into CKR_MECHANISM_INVALID.
P11SignMechanism ClassifySignMechanism(CK_MECHANISM_TYPE mechanism) {
    P11SignMechanism s;
    switch (mechanism) {
        case CKM_RSA_PKCS:
        case CKM_RSA_X_509:
            // Plain RSA leaves hash and hashLength at 0, so no digest context is ever made for it.
            s.engine = P11SignEngine::kRsa;
            break;
        case CKM_MD2_RSA_PKCS:
            s = {P11SignEngine::kDigestRsa, kSoftAlgMd2, 16, false};
            break;
        case CKM_MD5_RSA_PKCS:
            s = {P11SignEngine::kDigestRsa, kSoftAlgMd5, 16, false};
            break;
        case CKM_SHA1_RSA_PKCS:
            s = {P11SignEngine::kDigestRsa, kSoftAlgSha1, 20, false};
            break;
        case CKM_MD2_HMAC:
        case CKM_MD2_HMAC_GENERAL:
            // general is set only for the _GENERAL variant, and this is what later makes
            // CheckSignParameter require a length parameter.
            s = {P11SignEngine::kHmac, kSoftAlgMd2, 16, mechanism == CKM_MD2_HMAC_GENERAL};
            break;
        case CKM_MD5_HMAC:
        case CKM_MD5_HMAC_GENERAL:
            s = {P11SignEngine::kHmac, kSoftAlgMd5, 16, mechanism == CKM_MD5_HMAC_GENERAL};
            break;
        case CKM_SHA_1_HMAC:
        case CKM_SHA_1_HMAC_GENERAL:
            s = {P11SignEngine::kHmac, kSoftAlgSha1, 20, mechanism == CKM_SHA_1_HMAC_GENERAL};
            break;
        case CKM_SSL3_MD5_MAC:
            s = {P11SignEngine::kSsl3Mac, kSoftAlgMd5, 16, false};
            break;
        case CKM_SSL3_SHA1_MAC:
            s = {P11SignEngine::kSsl3Mac, kSoftAlgSha1, 20, false};
            break;
        default:
            break;
    }
    return s;
}

CK_RV CheckSignParameter(const P11SignMechanism& s, const void* parameter, CK_ULONG length, CK_ULONG* macLength) {
    *macLength = 0;
    // Only the SSL 3.0 MAC and the general HMAC carry a parameter. It is an output length, which
    // must sit within the hash length.
    bool takesLength = s.engine == P11SignEngine::kSsl3Mac || (s.engine == P11SignEngine::kHmac && s.general);
    // Here the MAC length is implied: the full hash length for a plain HMAC, and 0 for the RSA
    // engines, whose output length comes from the modulus.
    if (!takesLength) {
        if (length != 0) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        *macLength = s.engine == P11SignEngine::kHmac ? s.hashLength : 0;
        return CKR_OK;
    }
    uint32_t n = 0;
    if (parameter == nullptr || length != sizeof n) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // memcpy reads the caller's bytes without assuming the pointer is aligned for a uint32_t.
    memcpy(&n, parameter, sizeof n);
    // Example: the SSL 3.0 MD5 MAC accepts 4 to 16 and the general SHA-1 HMAC accepts 1 to 20; a
    // value of 0 or 21 is refused by both.
    uint32_t least = s.engine == P11SignEngine::kSsl3Mac ? 4 : 1;
    if (n < least || n > s.hashLength) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    *macLength = n;
    return CKR_OK;
}

CK_RV RsaSignatureBlock(CK_MECHANISM_TYPE mechanism, const uint8_t* data, size_t length, size_t k,
                        std::vector<uint8_t>* block) {
    block->clear();
    // Example: k = 128 with 20 bytes of data gives 108 zero bytes followed by the data. Data
    // longer than k cannot be right-aligned.
    if (mechanism == CKM_RSA_X_509) {
        if (length > k) {
            return CKR_DATA_LEN_RANGE;
        }
        block->assign(k - length, 0);
        block->insert(block->end(), data, data + length);
        return CKR_OK;
    }
    std::vector<uint8_t> input;
    if (mechanism == CKM_RSA_PKCS) {
        input.assign(data, data + length);
    } else {
        const uint8_t* prefix = nullptr;
        size_t prefixLength = 0;
        // Digest with RSA puts the mechanism's DigestInfo header in front of the digest. The whole
        // is then padded like plain CKM_RSA_PKCS data.
        if (!DigestInfoPrefix(mechanism, &prefix, &prefixLength)) {
            return CKR_GENERAL_ERROR;
        }
        input.assign(prefix, prefix + prefixLength);
        input.insert(input.end(), data, data + length);
    }
    // A false result means the input plus the type 1 padding does not fit in k bytes. The input
    // copy is wiped whatever the outcome.
    bool fits = PadPkcs1Type1(input.data(), input.size(), k, block);
    if (!input.empty()) {
        ii_alg::Wipe(input.data(), input.size());
    }
    return fits ? CKR_OK : CKR_DATA_LEN_RANGE;
}

CK_RV RsaRecoveredData(CK_MECHANISM_TYPE mechanism, const uint8_t* block, size_t k, std::vector<uint8_t>* data) {
    if (mechanism == CKM_RSA_X_509) {
        data->assign(block, block + k);
        return CKR_OK;
    }
    data->clear();
    uint32_t n = 0;
    uint32_t bk = static_cast<uint32_t>(k);
    // Blocks over 4096 bytes are refused before k is narrowed to 32 bits. The first check passes
    // no output and only learns the recovered length n.
    if (k > 4096 || Pkcs1PadCheck(nullptr, &n, block, bk, bk, 9) != kSoftOk) {
        return CKR_SIGNATURE_INVALID;
    }
    data->resize(n);
    // The second call copies the n recovered bytes into the sized vector. With n = 0 it is
    // skipped, and the result is empty data with CKR_OK.
    if (n > 0 && Pkcs1PadCheck(data->data(), &n, block, bk, bk, 9) != kSoftOk) {
        data->clear();
        return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
}

std::vector<uint8_t> RsaPublicKeyRecord(const std::vector<uint8_t>& exponent, const std::vector<uint8_t>& modulus) {
    std::vector<uint8_t> r;
    // An empty record is the failure signal, because each length must fit its 16-bit header field.
    if (exponent.empty() || modulus.empty() || exponent.size() > 0xFFFF || modulus.size() > 0xFFFF) {
        return r;
    }
    uint16_t e = static_cast<uint16_t>(exponent.size());
    uint16_t n = static_cast<uint16_t>(modulus.size());
    r.resize(6);
    r[0] = 0xC0;
    r[1] = 0x82;
    memcpy(&r[2], &e, 2);
    memcpy(&r[4], &n, 2);
    r.insert(r.end(), exponent.begin(), exponent.end());
    r.insert(r.end(), modulus.begin(), modulus.end());
    return r;
}

CK_RV SignContextStart(const P11SignMechanism& s, const uint8_t* key, size_t keyLength, SoftCryptoContext** out) {
    *out = nullptr;
    if (s.hash != kSoftAlgMd5 && s.hash != kSoftAlgSha1) {
        return CKR_GENERAL_ERROR;  // MD2, which the software contexts refuse
    }
    // A null key is allowed only with length 0. A longer length could not be passed through the
    // 32-bit key-length argument.
    if ((key == nullptr && keyLength != 0) || !Fits32(keyLength)) {
        return CKR_GENERAL_ERROR;
    }
    SoftCryptoContext* ctx = nullptr;
    if (SoftCryptoCreate(&ctx) != kSoftOk) {
        return CKR_HOST_MEMORY;
    }
    bool hmac = s.engine == P11SignEngine::kHmac;
    // The HMAC engine initialises the HMAC algorithm over s.hash. Digest with RSA and the SSL 3.0
    // MAC initialise a plain digest.
    uint32_t rv = hmac ? SoftCryptoInit(ctx, kSoftAlgHmac, s.hash, 0, 0) : SoftCryptoInit(ctx, s.hash, 0, 0, 0);
    // An empty key is handed over as a one-byte dummy buffer with length 0, so the context never
    // receives a null pointer.
    if (rv == kSoftOk && hmac) {
        static const uint8_t kNoKey[1] = {0};
        rv = SoftCryptoSetKey(ctx, keyLength == 0 ? kNoKey : key, static_cast<uint32_t>(keyLength));
    }
    if (rv != kSoftOk) {
        SoftCryptoFree(ctx);
        return CKR_GENERAL_ERROR;
    }
    // For the SSL 3.0 MAC the inner hash H(key || pad1 || data) gets its prefix now, so later
    // updates append the data directly.
    if (s.engine == P11SignEngine::kSsl3Mac) {
        std::vector<uint8_t> pad1(Ssl3PadLength(s.hash), 0x36);
        uint32_t unused = 0;
        CK_RV fed = Fed(SoftCryptoDigest(ctx, nullptr, &unused, key, static_cast<uint32_t>(keyLength), kSoftMoreData));
        if (fed == CKR_OK) {
            fed = Fed(SoftCryptoDigest(ctx, nullptr, &unused, pad1.data(), static_cast<uint32_t>(pad1.size()),
                                       kSoftMoreData));
        }
        // On any failure the context is freed and *out stays null.
        if (fed != CKR_OK) {
            SoftCryptoFree(ctx);
            return fed;
        }
    }
    *out = ctx;
    return CKR_OK;
}

CK_RV SignContextUpdate(SoftCryptoContext* ctx, const uint8_t* data, size_t length) {
    if (!Fits32(length)) {
        return CKR_DATA_LEN_RANGE;
    }
    uint32_t unused = 0;
    // With kSoftMoreData nothing is emitted; the part is only absorbed, so the output arguments
    // are placeholders.
    return Fed(SoftCryptoDigest(ctx, nullptr, &unused, data, static_cast<uint32_t>(length), kSoftMoreData));
}

CK_RV SignContextDigest(SoftCryptoContext* ctx, const uint8_t* data, size_t length, uint8_t out[20]) {
    if (!Fits32(length)) {
        return CKR_DATA_LEN_RANGE;
    }
    // n starts at the buffer capacity of 20. Flag 0 marks the last part, so the digest is written
    // out.
    uint32_t n = kMaxHash;
    return Fed(SoftCryptoDigest(ctx, out, &n, data, static_cast<uint32_t>(length), 0));
}

CK_RV SignContextMac(const P11SignMechanism& s, SoftCryptoContext* ctx, const uint8_t* key, size_t keyLength,
                     const uint8_t* data, size_t length, CK_ULONG macLength, uint8_t out[20]) {
    // Example: an SSL 3.0 MD5 MAC asking for 20 bytes is refused, since its hashLength is 16.
    if (macLength > s.hashLength || (key == nullptr && keyLength != 0) || !Fits32(keyLength)) {
        return CKR_GENERAL_ERROR;
    }
    uint8_t full[kMaxHash];
    CK_RV rv = SignContextDigest(ctx, data, length, full);
    if (rv == CKR_OK && s.engine == P11SignEngine::kSsl3Mac) {
        // The outer digest over key || pad2 || inner: the context starts
        // afresh after its last part.
        std::vector<uint8_t> outer(key, key + keyLength);
        outer.insert(outer.end(), Ssl3PadLength(s.hash), 0x5C);
        // Only hashLength bytes of the inner digest go into the outer hash: 16 for MD5, even
        // though full holds 20.
        outer.insert(outer.end(), full, full + s.hashLength);
        rv = SignContextDigest(ctx, outer.data(), outer.size(), full);
        ii_alg::Wipe(outer.data(), outer.size());
    }
    // A macLength of 0 copies nothing yet still returns success.
    if (rv == CKR_OK && macLength > 0) {
        memcpy(out, full, macLength);
    }
    ii_alg::Wipe(full, sizeof full);
    return rv;
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t length) {
    // OR-accumulating through a volatile keeps the loop running over every byte, instead of
    // stopping at the first difference.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < length; ++i) {
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

// remaining matters only for a final call. After a successful size query, the state is kept only
// while output is still to come.
bool P11StateStays(P11OperationCall call, CK_RV rv, bool sizeQuery, CK_ULONG remaining) {
    switch (call) {
        case P11OperationCall::kSingle:
            return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && sizeQuery);
        case P11OperationCall::kUpdate:
            return rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL;
        case P11OperationCall::kFinal:
            return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && sizeQuery && remaining != 0);
        case P11OperationCall::kVerify:
            return false;
    }
    return false;
}
