// The older tokens' provider's data ciphers: CPEncrypt and CPDecrypt.
// RSA key pairs encrypt in software with the stored public key (PKCS#1
// type 2) and decrypt on the token; session keys run through the block
// engine, whose block function is software DES and triple DES or one of
// the token's ciphers (0x6621 and 0x6651 on the token's cipher A, 0x6652
// on its cipher B), each batch on a token session key of its own.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <string.h>

#include <new>

#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_entry.h"
#include "legacy/prov/prov_hash.h"
#include "legacy/prov/prov_objects.h"

namespace {

enum : uint32_t {
    kRsaPkcs1Overhead = 11,
    kXcCipherA = 3,  // XC session-key algorithms of the token's ciphers
    kXcCipherB = 4,
    kXcKeyParamMode = 1,
    kXcKeyParamIv = 3,
    kXcModeEcb = 1,
    kXcModeCbc = 2,
    kXcLastCall = 2,
};

bool IsTokenCipher(uint32_t algId) {
    return algId == kProvAlgSsf33 || algId == kProvAlgSsf33Alias || algId == kProvAlgToken2;
}

// Ends a token session key that will not be used: a last call without data
// makes the XC API drop it.
void DropTokenKey(XcSessionKeyHandle session) {
    uint32_t length = 0;
    XC_Encrypt(session, kXcLastCall, nullptr, 0, nullptr, &length);
}

// The block function of the token's ciphers: one token session key per
// batch (created, set up, used once with a last call, which ends it).
// user is the context's XcKeyHandle.
uint32_t TokenBlock(void* user, const ProvCipherContext& ctx, uint8_t* data, uint32_t length, bool encrypt) {
    const XcKeyHandle key = static_cast<XcKeyHandle>(reinterpret_cast<uintptr_t>(user));
    const uint32_t algorithm = ctx.algId == kProvAlgToken2 ? kXcCipherB : kXcCipherA;
    XcSessionKeyHandle session = 0;
    if (XC_CreateKey(key, algorithm, ctx.key, ctx.keyBytes, 0, &session) != kXcOk) {
        return 1;
    }
    const bool ecb = ctx.mode == kProvModeEcb;
    uint8_t mode[4] = {static_cast<uint8_t>(ecb ? kXcModeEcb : kXcModeCbc), 0, 0, 0};
    uint32_t modeBytes = sizeof(mode);
    uint32_t ivBytes = ctx.blockBytes;
    if (XC_SetKeyParam(session, kXcKeyParamMode, mode, &modeBytes, 0) != kXcOk ||
        (!ecb && XC_SetKeyParam(session, kXcKeyParamIv, ctx.iv, &ivBytes, 0) != kXcOk)) {
        DropTokenKey(session);
        return 1;
    }
    uint32_t outBytes = length;
    const uint32_t rc = encrypt ? XC_Encrypt(session, kXcLastCall, data, length, data, &outBytes)
                                : XC_Decrypt(session, kXcLastCall, data, length, data, &outBytes);
    return rc == kXcOk && outBytes == length ? 0 : 1;
}

// The key's data-cipher context, started on the first call after a final
// call or an error. kProvOk, or the failing code (no context left).
uint32_t CipherFor(ProvKey* key, const ProvCallContext& call, ProvCipherContext** out) {
    if (key->cipher == nullptr) {
        key->cipher = new (std::nothrow) ProvCipherContext();
        if (key->cipher == nullptr) {
            return kProvErrorNotEnoughMemory;
        }
    }
    ProvCipherContext* ctx = key->cipher;
    if (!ctx->open) {
        uint32_t keyBytes = key->keyBits / 8;
        if (keyBytes > key->keyBytes.size()) {
            keyBytes = static_cast<uint32_t>(key->keyBytes.size());
        }
        const bool token = IsTokenCipher(key->algId);
        const uint32_t rc = ProvCipherStart(ctx, key->algId, key->mode, key->keyBytes.data(), keyBytes,
                                            key->blockBits / 8, key->iv, key->ivBits / 8,
                                            token ? TokenBlock : ProvSoftDesBlock, nullptr);
        if (rc != kProvOk) {
            ProvEndCipher(key);
            return rc;
        }
    }
    // The token cipher runs on the token of this call's context.
    ctx->user = reinterpret_cast<void*>(static_cast<uintptr_t>(call.key));
    *out = ctx;
    return kProvOk;
}

// The public-key size of an RSA key object in bytes, 0 when its stored key
// does not decode.
uint32_t RsaBytes(const ProvKey& key) {
    EVP_PKEY* pkey = ProvPublicKeyOf(key);
    if (pkey == nullptr) {
        return 0;
    }
    const int size = EVP_PKEY_get_size(pkey);
    EVP_PKEY_free(pkey);
    return size > 0 && size <= static_cast<int>(kProvSoftRsaMaxBytes) ? static_cast<uint32_t>(size) : 0;
}

// PKCS#1 type 2 encryption of length bytes with the key's stored public
// key into out (size bytes, big-endian). false on any failure.
bool RsaPublicEncrypt(const ProvKey& key, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t size) {
    return ProvSoftPublicEncrypt(key.keyBytes, in, length, out) == static_cast<int>(size);
}

// The size an encryption of length bytes announces (the size query, and
// the size a short buffer learns): a final call the whole blocks of the
// waiting tail and the input plus a block of padding (the tail counts, or
// the answer would be a block short of what the call writes); a non-final
// call its input rounded up to whole blocks, never less than the input its
// buffer holds. The call itself needs room only for what it produces
// (ProvEncryptOutputBytes), a more generous rule than the announced size.
uint32_t AnnouncedBytes(uint32_t blockBytes, uint32_t tailBytes, uint32_t length, bool final) {
    const uint32_t exact = ProvEncryptOutputBytes(blockBytes, tailBytes, length, final);
    if (final || blockBytes == 0) {
        return exact;
    }
    const uint64_t up = (static_cast<uint64_t>(length) + blockBytes - 1) / blockBytes * blockBytes;
    if (up > 0xFFFFFFFFu) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(up) > exact ? static_cast<uint32_t>(up) : exact;
}

// The objects of a data call: context, key and the optional hash.
uint32_t FindObjects(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, ProvCallContext* call, ProvKey** key,
                     ProvHash** hash) {
    uint32_t rc = ProvContextForCall(hProv, call);
    if (rc != kProvOk) {
        return rc;
    }
    *key = ProvFindKey(hKey);
    if (*key == nullptr) {
        return kProvNteBadKey;
    }
    *hash = nullptr;
    if (hHash != 0) {
        *hash = ProvFindHash(hHash);
        if (*hash == nullptr) {
            return kProvNteBadHash;
        }
    }
    return kProvOk;
}

// Adds the plaintext to the caller's hash, if one was given, and finishes
// the hash on a final call.
uint32_t HashPlaintext(ProvHash* hash, const uint8_t* data, uint32_t length, bool final) {
    if (hash == nullptr) {
        return kProvOk;
    }
    uint32_t rc = ProvHashAdd(hash, data, length);
    if (rc == kProvOk && final) {
        rc = ProvFinishHash(hash);
    }
    return rc;
}

}  // namespace

extern "C" {

BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD /*dwFlags*/,
                      BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen) {
    ProvCallContext call;
    ProvKey* key = nullptr;
    ProvHash* hash = nullptr;
    uint32_t rc = FindObjects(hProv, hKey, hHash, &call, &key, &hash);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    if (ProvBadOut(pdwDataLen) || pbData == reinterpret_cast<BYTE*>(static_cast<intptr_t>(-1))) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    if (hash != nullptr && hash->finished) {
        return ProvFail(kProvNteBadHashState);
    }
    const bool rsa = ProvIsRsaAlg(key->algId);
    const uint32_t length = *pdwDataLen;
    uint32_t rsaBytes = 0;
    if (rsa) {
        rsaBytes = RsaBytes(*key);
        if (rsaBytes == 0) {
            return ProvFail(kProvNteBadKey);
        }
        if (pbData == nullptr) {
            *pdwDataLen = rsaBytes;
            return TRUE;
        }
        if (length > rsaBytes - kRsaPkcs1Overhead) {
            return ProvFail(kProvNteBadData);
        }
        if (dwBufLen < rsaBytes) {
            *pdwDataLen = rsaBytes;
            return ProvFail(kProvErrorMoreData);
        }
    } else {
        // RC2, RC4, OFB and CFB have no engine: refused before anything
        // is produced.
        rc = ProvCipherCheck(key->algId, key->mode);
        if (rc != kProvOk) {
            return ProvFail(rc);
        }
        const uint32_t tail = key->cipher != nullptr && key->cipher->open ? key->cipher->tailBytes : 0;
        const uint32_t block = key->blockBits / 8;
        const uint32_t announced = AnnouncedBytes(block, tail, length, Final != FALSE);
        if (pbData == nullptr) {
            *pdwDataLen = announced;
            return TRUE;
        }
        if (ProvEncryptOutputBytes(block, tail, length, Final != FALSE) > dwBufLen) {
            *pdwDataLen = announced;
            return ProvFail(kProvErrorMoreData);
        }
    }
    rc = ProvTokenPresent(call);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    rc = HashPlaintext(hash, pbData, length, Final != FALSE);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    if (rsa) {
        uint8_t out[kProvSoftRsaMaxBytes];
        if (!RsaPublicEncrypt(*key, pbData, length, out, rsaBytes)) {
            return ProvFail(kProvNteFail);
        }
        ProvReverse(out, rsaBytes);
        memcpy(pbData, out, rsaBytes);
        *pdwDataLen = rsaBytes;
        return TRUE;
    }
    ProvCipherContext* ctx = nullptr;
    rc = CipherFor(key, call, &ctx);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    uint32_t dataLen = length;
    {
        ProvCallSilence silence(call.silent);
        rc = ProvCipherEncrypt(ctx, Final != FALSE, pbData, &dataLen, dwBufLen);
    }
    if (rc != kProvOk || Final) {
        ProvEndCipher(key);
    }
    if (rc != kProvOk) {
        if (rc == kProvErrorMoreData) {
            *pdwDataLen = dataLen;
        }
        return ProvFail(rc);
    }
    *pdwDataLen = dataLen;
    return TRUE;
}

BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD /*dwFlags*/,
                      BYTE* pbData, DWORD* pdwDataLen) {
    ProvCallContext call;
    ProvKey* key = nullptr;
    ProvHash* hash = nullptr;
    uint32_t rc = FindObjects(hProv, hKey, hHash, &call, &key, &hash);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    if (ProvBadOut(pdwDataLen)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    if (pbData == nullptr) {
        return ProvFail(kProvNteBadData);
    }
    const bool rsa = ProvIsRsaAlg(key->algId);
    if (!rsa) {
        // As for encryption: no engine, nothing produced.
        rc = ProvCipherCheck(key->algId, key->mode);
        if (rc != kProvOk) {
            return ProvFail(rc);
        }
    }
    rc = ProvTokenPresent(call);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    if (hash != nullptr && hash->finished) {
        return ProvFail(kProvNteBadHashState);
    }
    uint32_t dataLen = *pdwDataLen;
    if (rsa) {
        const uint32_t modulusBytes = key->blockBits / 8;
        if (modulusBytes == 0 || modulusBytes > kProvRsaMaxBytes || dataLen != modulusBytes) {
            return ProvFail(kProvNteBadData);
        }
        uint8_t in[kProvRsaMaxBytes];
        uint8_t out[kProvRsaMaxBytes];
        memcpy(in, pbData, dataLen);
        ProvReverse(in, dataLen);
        int produced = -1;
        {
            ProvCallSilence silence(call.silent);
            // A pair read from the token names its container; else the context's.
            const XcContainerHandle container = key->container != 0 ? key->container : call.container;
            produced = ProvTokenRsa(container, key->xcSpec).PrivateDecrypt(in, dataLen, out);
        }
        if (produced < 0 || static_cast<uint32_t>(produced) > dataLen) {
            SecureZeroMemory(out, sizeof(out));
            return ProvFail(kProvNteFail);
        }
        memcpy(pbData, out, static_cast<uint32_t>(produced));
        SecureZeroMemory(out, sizeof(out));
        dataLen = static_cast<uint32_t>(produced);
    } else {
        ProvCipherContext* ctx = nullptr;
        rc = CipherFor(key, call, &ctx);
        if (rc != kProvOk) {
            return ProvFail(rc);
        }
        {
            ProvCallSilence silence(call.silent);
            rc = ProvCipherDecrypt(ctx, Final != FALSE, pbData, &dataLen);
        }
        if (rc != kProvOk || Final) {
            ProvEndCipher(key);
        }
        if (rc != kProvOk) {
            return ProvFail(rc);
        }
    }
    *pdwDataLen = dataLen;
    rc = HashPlaintext(hash, pbData, dataLen, Final != FALSE);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    return TRUE;
}

}  // extern "C"
