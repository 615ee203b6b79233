// The older tokens' provider's hash objects: MD2, MD5 and SHA-1 in
// software, and CALG_SSL3_SHAMD5 whose value is only ever set (HP_HASHVAL).
// Every consumer of a hash (a value read, a signature, a verification, a
// final encryption) finishes it; a finished hash takes no more data.
#include <windows.h>
#include <wincrypt.h>

#include <string.h>

#include <new>

#include "libs/alg/md2.h"
#include "libs/alg/md5.h"
#include "libs/alg/sha1.h"
#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_entry.h"
#include "legacy/prov/prov_hash.h"
#include "legacy/prov/prov_objects.h"

namespace {

enum : uint32_t {
    kPresenceBytes = 8,
    kHpAlgid = 1,
    kHpHashVal = 2,
    kHpHashSize = 4,
    kCryptUserData = 1,
};

// The running digest behind ProvHash::digest: the system's own MD2, MD5
// and SHA-1 (the same values as OpenSSL's; MD2 is in neither OpenSSL build).
struct DigestState {
    uint32_t algId;
    union {
        Md2Ctx md2;
        Md5Ctx md5;
        Sha1Ctx sha1;
    };
};

bool HasDigest(uint32_t algId) {
    return algId == kProvAlgMd2 || algId == kProvAlgMd5 || algId == kProvAlgSha1;
}

DigestState* StartDigest(uint32_t algId) {
    DigestState* d = new (std::nothrow) DigestState;
    if (d == nullptr) {
        return nullptr;
    }
    d->algId = algId;
    switch (algId) {
        case kProvAlgMd2:
            Md2Init(&d->md2);
            break;
        case kProvAlgMd5:
            Md5Init(&d->md5);
            break;
        default:
            Sha1Init(&d->sha1);
            break;
    }
    return d;
}

void Update(DigestState* d, const uint8_t* data, uint32_t length) {
    switch (d->algId) {
        case kProvAlgMd2:
            Md2Update(&d->md2, data, length);
            break;
        case kProvAlgMd5:
            Md5Update(&d->md5, data, length);
            break;
        default:
            Sha1Update(&d->sha1, data, length);
            break;
    }
}

void Final(DigestState* d, uint8_t* value) {
    switch (d->algId) {
        case kProvAlgMd2:
            Md2Final(&d->md2, value);
            break;
        case kProvAlgMd5:
            Md5Final(&d->md5, value);
            break;
        default:
            Sha1Final(&d->sha1, value);
            break;
    }
}

// The live hash of hHash for a live context of hProv; the failing code
// otherwise (NTE_BAD_UID before NTE_BAD_HASH).
uint32_t FindHashForCall(HCRYPTPROV hProv, HCRYPTHASH hHash, ProvCallContext* call, ProvHash** hash) {
    const uint32_t rc = ProvContextForCall(hProv, call);
    if (rc != kProvOk) {
        return rc;
    }
    *hash = ProvFindHash(hHash);
    return *hash == nullptr ? kProvNteBadHash : kProvOk;
}


}  // namespace

uint32_t ProvTokenPresent(const ProvCallContext& call) {
    uint8_t bytes[kPresenceBytes];
    ProvCallSilence silence(call.silent);
    const uint32_t rc = XC_GenRandom(call.key, bytes, sizeof(bytes));
    SecureZeroMemory(bytes, sizeof(bytes));
    return rc == kXcOk ? kProvOk : kProvNteFail;
}

uint32_t ProvHashAdd(ProvHash* hash, const uint8_t* data, uint32_t length) {
    if (hash->finished) {
        return kProvNteBadHashState;
    }
    if (!hash->hasDigest) {
        return kProvNteBadHash;
    }
    if (hash->digest == nullptr) {
        hash->digest = StartDigest(hash->algId);
        if (hash->digest == nullptr) {
            return kProvErrorNotEnoughMemory;
        }
    }
    if (length != 0) {
        Update(static_cast<DigestState*>(hash->digest), data, length);
    }
    hash->gotData = true;
    return kProvOk;
}

uint32_t ProvFinishHash(ProvHash* hash) {
    if (hash == nullptr) {
        return kProvNteBadHashState;
    }
    if (!hash->finished && hash->hasDigest) {
        // A hash whose digest could not be made at creation hashes nothing.
        if (hash->digest == nullptr) {
            hash->digest = StartDigest(hash->algId);
            if (hash->digest == nullptr) {
                return kProvNteBadHashState;
            }
        }
        Final(static_cast<DigestState*>(hash->digest), hash->value);
        ProvDropDigest(hash);
        hash->finished = true;
    }
    // An SSL3_SHAMD5 hash is finished only by its value being set.
    return hash->finished ? kProvOk : kProvNteBadHashState;
}

void ProvDropDigest(ProvHash* hash) {
    if (hash == nullptr || hash->digest == nullptr) {
        return;
    }
    DigestState* d = static_cast<DigestState*>(hash->digest);
    SecureZeroMemory(d, sizeof(*d));
    delete d;
    hash->digest = nullptr;
}

extern "C" {

BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY /*hKey*/, DWORD dwFlags, HCRYPTHASH* phHash) {
    ProvCallContext call;
    const uint32_t rc = ProvContextForCall(hProv, &call);
    if (rc != kProvOk) {
        if (!ProvBadOut(phHash)) {
            *phHash = 0;
        }
        return ProvFail(rc);
    }
    if (!ProvBadOut(phHash)) {
        *phHash = 0;
    }
    if (dwFlags != 0) {
        return ProvFail(kProvNteBadFlags);
    }
    if (ProvBadOut(phHash)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    const uint32_t valueBytes = ProvHashValueBytes(Algid);
    if (valueBytes == 0) {
        return ProvFail(kProvNteBadAlgid);
    }
    // No keyed hashes: hKey is not used.
    ProvHash* hash = ProvNewHash();
    if (hash == nullptr) {
        return ProvFail(kProvErrorNotEnoughMemory);
    }
    hash->owner = hProv;
    hash->algId = Algid;
    hash->valueBytes = valueBytes;
    hash->hasDigest = HasDigest(Algid);
    if (hash->hasDigest) {
        hash->digest = StartDigest(Algid);
        if (hash->digest == nullptr) {
            ProvDeleteHash(hash);
            return ProvFail(kProvErrorNotEnoughMemory);
        }
    }
    *phHash = reinterpret_cast<HCRYPTHASH>(hash);
    return TRUE;
}

BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    ProvCallContext call;
    ProvHash* hash = nullptr;
    uint32_t rc = FindHashForCall(hProv, hHash, &call, &hash);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    if (dwDataLen == 0) {
        return TRUE;
    }
    if (pbData == nullptr) {
        return ProvFail(kProvNteBadData);
    }
    if (dwFlags == kCryptUserData) {
        return ProvFail(kProvNteBadLen);
    }
    if (dwFlags != 0) {
        return ProvFail(kProvNteBadFlags);
    }
    if (hash->finished) {
        return ProvFail(kProvNteBadHashState);
    }
    if (!hash->hasDigest) {
        return ProvFail(kProvNteBadHash);
    }
    rc = ProvTokenPresent(call);
    if (rc == kProvOk) {
        rc = ProvHashAdd(hash, pbData, dwDataLen);
    }
    return rc == kProvOk ? TRUE : ProvFail(rc);
}

BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD /*dwFlags*/) {
    ProvCallContext call;
    ProvHash* hash = nullptr;
    uint32_t rc = FindHashForCall(hProv, hHash, &call, &hash);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    ProvKey* key = ProvFindKey(hKey);
    if (key == nullptr) {
        return ProvFail(kProvNteBadKey);
    }
    if (hash->finished) {
        return ProvFail(kProvNteBadHashState);
    }
    if (!hash->hasDigest) {
        return ProvFail(kProvNteBadAlgid);
    }
    if (ProvIsRsaAlg(key->algId)) {
        return ProvFail(kProvNteBadKey);
    }
    rc = ProvTokenPresent(call);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    // The key's bytes, never more than the object holds.
    uint32_t length = key->keyBits / 8;
    if (length > key->keyBytes.size()) {
        length = static_cast<uint32_t>(key->keyBytes.size());
    }
    rc = ProvHashAdd(hash, key->keyBytes.data(), length);
    return rc == kProvOk ? TRUE : ProvFail(rc);
}

// A hash is freed through a live context even when the context's token was
// replaced and its key record disconnected: a long-lived host would
// otherwise keep every such hash until it ends. Only its own context frees
// it, so another context's handle cannot pull it from under its owner.
BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    if (!ProvContextLive(hProv)) {
        return ProvFail(kProvNteBadUid);
    }
    if (hHash == 0) {
        return TRUE;
    }
    ProvHash* hash = ProvFindHash(hHash);
    if (hash == nullptr || hash->owner != hProv) {
        return ProvFail(kProvNteBadHash);
    }
    ProvDeleteHash(hash);
    return TRUE;
}

BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    ProvCallContext call;
    ProvHash* hash = nullptr;
    const uint32_t rc = FindHashForCall(hProv, hHash, &call, &hash);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    if (ProvBadOut(pbData)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    if (dwFlags != 0) {
        return ProvFail(kProvNteBadFlags);
    }
    if (dwParam != kHpHashVal) {
        return ProvFail(kProvNteBadType);
    }
    ProvDropDigest(hash);
    hash->finished = true;
    hash->gotData = true;
    memcpy(hash->value, pbData, hash->valueBytes);
    return TRUE;
}

BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags) {
    ProvCallContext call;
    ProvHash* hash = nullptr;
    uint32_t rc = FindHashForCall(hProv, hHash, &call, &hash);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    if (ProvBadOut(pdwDataLen)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    if (dwFlags != 0) {
        return ProvFail(kProvNteBadFlags);
    }
    switch (dwParam) {
        case kHpAlgid:
            return ProvAnswer(&hash->algId, sizeof(uint32_t), pbData, pdwDataLen);
        case kHpHashSize:
            return ProvAnswer(&hash->valueBytes, sizeof(uint32_t), pbData, pdwDataLen);
        case kHpHashVal: {
            // The size query and a short buffer leave the hash running.
            if (pbData == nullptr || *pdwDataLen < hash->valueBytes) {
                return ProvAnswer(hash->value, hash->valueBytes, pbData, pdwDataLen);
            }
            rc = ProvFinishHash(hash);
            if (rc != kProvOk) {
                return ProvFail(rc);
            }
            return ProvAnswer(hash->value, hash->valueBytes, pbData, pdwDataLen);
        }
        default:
            return ProvFail(kProvNteBadType);
    }
}

}  // extern "C"
