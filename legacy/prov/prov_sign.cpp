// The older tokens' provider's signatures: CPSignHash signs on the token
// with the context's key pair, CPVerifySignature checks in software with
// the public key a key object holds. The signed block is the hash value's
// DigestInfo, or the bare value (CRYPT_NOHASHOID, or a hash without a
// digest); signatures cross the interface little-endian.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>

#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_entry.h"
#include "legacy/prov/prov_hash.h"
#include "legacy/prov/prov_objects.h"

namespace {

enum : uint32_t {
    kContainerExchangeBits = 3,
    kContainerSignatureBits = 4,
};

// The XcKeySpec of a CPSignHash key spec, 0 for none.
uint32_t SignSpec(DWORD keySpec) {
    if (keySpec == AT_KEYEXCHANGE || keySpec == kProvAlgRsaKeyx) {
        return kProvKeySpecExchange;
    }
    if (keySpec == AT_SIGNATURE || keySpec == kProvAlgRsaSign) {
        return kProvKeySpecSignature;
    }
    return 0;
}

}  // namespace

// The RSA public key of a key object's DER RSAPublicKey, or null. Shared
// with the data path (public encryption).
EVP_PKEY* ProvPublicKeyOf(const ProvKey& key) {
    if (key.keyBytes.empty()) {
        return nullptr;
    }
    const unsigned char* p = key.keyBytes.data();
    const long length = static_cast<long>(key.keyBytes.size());
    EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length);
    if (pkey != nullptr && p != key.keyBytes.data() + length) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

extern "C" {

BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR /*sDescription*/,
                       DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
    ProvCallContext call;
    uint32_t rc = ProvContextForCall(hProv, &call);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    ProvHash* hash = ProvFindHash(hHash);
    if (hash == nullptr) {
        return ProvFail(kProvNteBadHash);
    }
    if (ProvBadOut(pdwSigLen)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    const uint32_t spec = SignSpec(dwKeySpec);
    if (spec == 0) {
        return ProvFail(kProvNteBadAlgid);
    }
    // An SSL3_SHAMD5 hash whose value was never set is not finished: it
    // fails here with NTE_BAD_HASH_STATE.
    rc = ProvFinishHash(hash);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    uint32_t bits = 0;
    uint32_t size = sizeof(bits);
    {
        ProvCallSilence silence(call.silent);
        const uint32_t id = spec == kProvKeySpecExchange ? kContainerExchangeBits : kContainerSignatureBits;
        if (call.container == 0 || XC_GetContainerParam(call.container, id, &bits, &size, 0) != kXcOk ||
            bits == 0 || bits / 8 > kProvRsaMaxBytes) {
            return ProvFail(kProvNteNoKey);
        }
    }
    const uint32_t sigBytes = bits / 8;
    if (pbSignature == nullptr) {
        *pdwSigLen = sigBytes;
        return TRUE;
    }
    if (*pdwSigLen < sigBytes) {
        *pdwSigLen = sigBytes;
        return ProvFail(kProvErrorMoreData);
    }
    uint8_t block[kProvDigestInfoMax];
    uint32_t blockBytes = sizeof(block);
    // CRYPT_NOHASHOID is a flag bit: other bits beside it do not bring the
    // DigestInfo back (and CPVerifySignature reads it the same way).
    const uint32_t flags = hash->hasDigest ? (dwFlags & kProvCryptNoHashOid) : static_cast<uint32_t>(kProvCryptNoHashOid);
    if (ProvBuildDigestInfo(hash->algId, hash->value, hash->valueBytes, flags, block, &blockBytes) != kProvOk) {
        return ProvFail(kProvNteFail);
    }
    uint8_t signature[kProvRsaMaxBytes];
    int produced = -1;
    {
        ProvCallSilence silence(call.silent);
        produced = ProvTokenRsa(call.container, spec).PrivateEncrypt(block, blockBytes, signature);
    }
    if (produced <= 0 || static_cast<uint32_t>(produced) > sigBytes) {
        return ProvFail(kProvNteFail);
    }
    ProvReverse(signature, static_cast<uint32_t>(produced));
    memcpy(pbSignature, signature, static_cast<uint32_t>(produced));
    *pdwSigLen = static_cast<uint32_t>(produced);
    return TRUE;
}

BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                              HCRYPTKEY hPubKey, LPCWSTR /*sDescription*/, DWORD dwFlags) {
    ProvCallContext call;
    uint32_t rc = ProvContextForCall(hProv, &call);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    ProvHash* hash = ProvFindHash(hHash);
    if (hash == nullptr) {
        return ProvFail(kProvNteBadHash);
    }
    rc = ProvFinishHash(hash);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    ProvKey* key = ProvFindKey(hPubKey);
    if (key == nullptr || !ProvIsRsaAlg(key->algId)) {
        return ProvFail(kProvNteBadKey);
    }
    if (pbSignature == nullptr || dwSigLen == 0) {
        return ProvFail(kProvNteBadSignature);
    }
    uint8_t expected[kProvDigestInfoMax];
    uint32_t expectedBytes = sizeof(expected);
    const uint32_t flags = hash->hasDigest ? (dwFlags & kProvCryptNoHashOid) : static_cast<uint32_t>(kProvCryptNoHashOid);
    if (ProvBuildDigestInfo(hash->algId, hash->value, hash->valueBytes, flags, expected, &expectedBytes) !=
        kProvOk) {
        return ProvFail(kProvNteFail);
    }
    EVP_PKEY* pkey = ProvPublicKeyOf(*key);
    if (pkey == nullptr) {
        return ProvFail(kProvNteFail);
    }
    const size_t modulusBytes = static_cast<size_t>(EVP_PKEY_get_size(pkey));
    if (dwSigLen != modulusBytes || modulusBytes > kProvSoftRsaMaxBytes) {
        EVP_PKEY_free(pkey);
        return ProvFail(kProvNteBadSignature);
    }
    uint8_t signature[kProvSoftRsaMaxBytes];
    memcpy(signature, pbSignature, dwSigLen);
    ProvReverse(signature, dwSigLen);
    uint8_t recovered[kProvSoftRsaMaxBytes];
    size_t recoveredBytes = sizeof(recovered);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    bool setUp = ctx != nullptr && EVP_PKEY_verify_recover_init(ctx) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    // A signature of the wrong length, or one whose recovered block is not
    // PKCS#1 type 1, is a bad signature, not a failure of the provider.
    bool recoveredOk = setUp && EVP_PKEY_verify_recover(ctx, recovered, &recoveredBytes, signature, dwSigLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!setUp) {
        return ProvFail(kProvNteFail);
    }
    if (!recoveredOk || recoveredBytes != expectedBytes || memcmp(recovered, expected, expectedBytes) != 0) {
        return ProvFail(kProvNteBadSignature);
    }
    SetLastError(0);
    return TRUE;
}

}  // extern "C"
