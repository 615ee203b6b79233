// Fuzz target of the PKCS#11 module's signature blocks, against OpenSSL:
// a block that a caller's signature gives back (the data behind PKCS#1
// type 1 padding, which OpenSSL's own check must find the same, or the raw
// block), a caller's mechanism parameter (against the rule the interface
// states), and the block formed around a caller's data (OpenSSL's type 1
// padding of the data, or of OpenSSL's DigestInfo of it), which the
// recovery then gives back. Byte 0 picks the mechanism, the rest is the
// block or data; its first byte gives the block length.
#define OPENSSL_SUPPRESS_DEPRECATED  // the PKCS#1 padding functions have no EVP form
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "legacy/p11/p11_sign_engine.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL's DigestInfo of a digest (NULL parameters), or empty.
Bytes DigestInfo(int nid, const uint8_t* digest, size_t length) {
    Bytes out;
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_getm(sig, &alg, &value);
    unsigned char* der = nullptr;
    int n = 0;
    if (X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) == 1 &&
        ASN1_OCTET_STRING_set(value, digest, static_cast<int>(length)) == 1 && (n = i2d_X509_SIG(sig, &der)) > 0) {
        out.assign(der, der + n);
    }
    OPENSSL_free(der);
    X509_SIG_free(sig);
    return out;
}

// OpenSSL's type 1 block of data in k bytes, or empty when it does not fit.
Bytes Type1(const Bytes& data, size_t k) {
    Bytes block(k);
    if (k == 0 || RSA_padding_add_PKCS1_type_1(block.data(), static_cast<int>(k), data.data(),
                                               static_cast<int>(data.size())) != 1) {
        block.clear();
    }
    return block;
}

void Recovery(const Bytes& block) {
    Bytes out;
    if (RsaRecoveredData(CKM_RSA_X_509, block.data(), block.size(), &out) != CKR_OK || out != block) {
        __builtin_trap();
    }
    const CK_RV rv = RsaRecoveredData(CKM_RSA_PKCS, block.data(), block.size(), &out);
    Bytes theirs(block.size());
    const int n = block.empty() ? -1
                                : RSA_padding_check_PKCS1_type_1(theirs.data(), static_cast<int>(theirs.size()),
                                                                 block.data(), static_cast<int>(block.size()),
                                                                 static_cast<int>(block.size()));
    if ((rv == CKR_OK) != (n >= 0)) {
        __builtin_trap();
    }
    theirs.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (rv == CKR_OK && out != theirs) {
        __builtin_trap();
    }
}

void Parameter(CK_MECHANISM_TYPE m, const Bytes& rest) {
    const P11SignMechanism s = ClassifySignMechanism(m);
    CK_ULONG mac = 99;
    const CK_RV rv = CheckSignParameter(s, rest.data(), static_cast<CK_ULONG>(rest.size()), &mac);
    // The rule: RSA, digest with RSA and the plain HMAC take no parameter;
    // the general HMAC a 4-byte length of 1 to the hash length, the SSL
    // 3.0 MAC one of 4 to it.
    const bool takes = s.engine == P11SignEngine::kSsl3Mac || (s.engine == P11SignEngine::kHmac && s.general);
    CK_ULONG want = s.engine == P11SignEngine::kHmac && !s.general ? s.hashLength : 0;
    bool ok = rest.empty();
    if (takes) {
        uint32_t n = 0;
        ok = rest.size() == 4;
        if (ok) {
            memcpy(&n, rest.data(), 4);
            ok = n >= (s.engine == P11SignEngine::kSsl3Mac ? 4u : 1u) && n <= s.hashLength;
        }
        want = n;
    }
    if ((rv == CKR_OK) != ok || (ok && mac != want) || (!ok && rv != CKR_MECHANISM_PARAM_INVALID)) {
        __builtin_trap();
    }
}

void Formation(CK_MECHANISM_TYPE m, const Bytes& data, size_t k) {
    Bytes block;
    const CK_RV rv = RsaSignatureBlock(m, data.data(), data.size(), k, &block);
    Bytes want;
    bool fits = false;
    if (m == CKM_RSA_X_509) {
        fits = data.size() <= k;
        if (fits) {
            want.assign(k - data.size(), 0);
            want.insert(want.end(), data.begin(), data.end());
        }
    } else if (m == CKM_RSA_PKCS) {
        want = Type1(data, k);
    } else if (m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS) {
        // The digest's own length: the DigestInfo prefix is made for it.
        const size_t digest = m == CKM_MD5_RSA_PKCS ? 16 : 20;
        if (data.size() != digest) {
            return;
        }
        want = Type1(DigestInfo(m == CKM_MD5_RSA_PKCS ? NID_md5 : NID_sha1, data.data(), data.size()), k);
    } else {
        // No DigestInfo: MD2 and the MACs.
        if (rv != CKR_GENERAL_ERROR) {
            __builtin_trap();
        }
        return;
    }
    fits = fits || !want.empty();
    if (fits ? (rv != CKR_OK || block != want) : rv != CKR_DATA_LEN_RANGE) {
        __builtin_trap();
    }
    if (rv == CKR_OK && m != CKM_RSA_X_509) {
        Bytes back;
        if (RsaRecoveredData(CKM_RSA_PKCS, block.data(), block.size(), &back) != CKR_OK ||
            (m == CKM_RSA_PKCS && back != data)) {
            __builtin_trap();
        }
    }
}

}  // namespace

II_FUZZ_TARGET(sign_block) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    static const CK_MECHANISM_TYPE kMechanisms[] = {
        CKM_RSA_PKCS,     CKM_RSA_X_509,     CKM_MD5_RSA_PKCS,     CKM_SHA1_RSA_PKCS,
        CKM_MD5_HMAC,     CKM_SHA_1_HMAC,    CKM_MD5_HMAC_GENERAL, CKM_SHA_1_HMAC_GENERAL,
        CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC, CKM_MD2_RSA_PKCS,     CKM_SHA_1,
    };
    const CK_MECHANISM_TYPE m = kMechanisms[data[0] % (sizeof kMechanisms / sizeof kMechanisms[0])];
    const Bytes rest(data + 1, data + size);
    Recovery(rest);
    Parameter(m, rest);
    const size_t k = rest.empty() ? 0 : rest[0];
    Formation(m, rest, k);
    return 0;
}
