// What the key entry points of the older tokens' provider share between
// their files (prov_keys.cpp: creation, parameters, derivation and the
// certificate write; prov_key_blob.cpp: export and import): the key
// object's defaults per algorithm, the key spec the XC API takes,
// the token's public key of a key pair, and the answer conventions.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <stdint.h>

#include <vector>

#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_objects.h"

enum : uint32_t {
    kProvCryptExportable = 1,    // CRYPT_EXPORTABLE
    kProvCryptCreateSalt = 4,    // CRYPT_CREATE_SALT
    kProvContainerKeyFlags = 2,  // XC_GetContainerParam: the key-pair flags
    kProvContainerExchangeBits = 3,
    kProvContainerSignatureBits = 4,
    kProvXcTokenFull = 57,
    kProvXcTokenHasCertificate = 59,
};

// Fills a new key object with the defaults of algId: the key pairs
// (AT_KEYEXCHANGE and CALG_RSA_KEYX stored as 0xA400, AT_SIGNATURE and
// CALG_RSA_SIGN as 0x2400), DES, RC2, 3DES, the token ciphers 0x6621,
// 0x6651 and 0x6652, and RC4; a symmetric key's bytes are allocated
// (zero). kProvOk; kProvNteBadAlgid for any other id;
// kProvErrorNotEnoughMemory.
uint32_t ProvSetKeyDefaults(ProvKey* key, uint32_t algId);

// Whether algId names a key pair (the two key specs and the two
// RSA algorithms).
bool ProvIsKeyPairId(uint32_t algId);

// The XcKeySpec of a key pair id: 1 exchange, 2 signature, the top byte of
// the caller's value carried.
uint32_t ProvXcSpecOf(uint32_t algId);

// A session key's byte count as its blobs carry it: key bits / 8, bounded
// by the key buffer.
uint32_t ProvSessionKeyBytes(const ProvKey& key);

// The token's public key of a key pair of the container (DER
// RSAPublicKey) and its modulus bits: kProvOk, or kProvNteNoKey.
uint32_t ProvReadKeyPair(XcContainerHandle container, uint32_t xcSpec, std::vector<uint8_t>* der);

// The token's login step (the "PIN available" question, which logs the
// user in from the cached PIN, or by the dialog unless the context is
// silent) before a write that needs the user: the XC writes themselves
// never prompt and take only a login that is already there. kProvOk, or
// kProvScardWrongChv without a PIN.
uint32_t ProvLoginStep(XcKeyHandle token);

// The XC result of a write into the container as the provider answers it:
// 57 and 59 (token full, a certificate in the way) NTE_TOKEN_KEYSET_STORAGE_FULL,
// anything else NTE_FAIL.
uint32_t ProvWriteFailure(uint32_t xc);

// The key object a creating call makes: freed when the call fails, handed
// out by Release when it succeeds.
class ProvNewKeyHolder {
public:
    ProvNewKeyHolder() : key_(ProvNewKey()) {}
    ~ProvNewKeyHolder() { ProvDeleteKey(key_); }
    ProvNewKeyHolder(const ProvNewKeyHolder&) = delete;
    ProvNewKeyHolder& operator=(const ProvNewKeyHolder&) = delete;
    ProvKey* get() const { return key_; }
    ProvKey* operator->() const { return key_; }
    HCRYPTKEY Release() {
        ProvKey* k = key_;
        key_ = nullptr;
        return reinterpret_cast<HCRYPTKEY>(k);
    }

private:
    ProvKey* key_;
};
