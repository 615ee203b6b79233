// The result codes, ids and flags of the older tokens' provider by value,
// so that its pure modules need no wincrypt.h (they build natively too;
// the tests check the values against the platform's header on Windows),
// and the one output-buffer rule every answer of the provider follows.
#pragma once

#include <stdint.h>

#include "libs/base/crypt_codes.h"

// Last-error values the provider answers with: CryptoAPI's, from the
// shared table.
enum : uint32_t {
    kProvOk = 0,
    kProvErrorNotEnoughMemory = kWinErrorNotEnoughMemory,
    kProvErrorInvalidParameter = kWinErrorInvalidParameter,
    kProvErrorMoreData = kWinErrorMoreData,
    kProvNteBadUid = kNteBadUid,
    kProvNteBadHash = kNteBadHash,
    kProvNteBadKey = kNteBadKey,
    kProvNteBadLen = kNteBadLen,
    kProvNteBadData = kNteBadData,
    kProvNteBadSignature = kNteBadSignature,
    kProvNteBadVer = kNteBadVer,
    kProvNteBadAlgid = kNteBadAlgid,
    kProvNteBadFlags = kNteBadFlags,
    kProvNteBadType = kNteBadType,
    kProvNteBadKeyState = kNteBadKeyState,
    kProvNteBadHashState = kNteBadHashState,
    kProvNteNoKey = kNteNoKey,
    kProvNteExists = kNteExists,
    kProvNteBadKeyset = kNteBadKeyset,
    kProvNteKeysetNotDef = kNteKeysetNotDef,
    kProvNteFail = kNteFail,
    kProvNteTokenKeysetStorageFull = kNteTokenKeysetStorageFull,
    kProvScardNoSmartcard = kScardNoSmartcard,
    kProvScardCardUnsupported = kScardCardUnsupported,
    kProvScardWrongChv = kScardWrongChv,
};

// Algorithm ids (CryptoAPI's, and the token ciphers' own).
enum : uint32_t {
    kProvAlgRsaSign = 0x2400,
    kProvAlgRsaKeyx = 0xA400,
    kProvAlgDes = 0x6601,
    kProvAlgRc2 = 0x6602,
    kProvAlg3Des = 0x6603,
    kProvAlg3Des112 = 0x6609,
    kProvAlgSsf33 = 0x6621,
    kProvAlgSsf33Alias = 0x6651,
    kProvAlgToken2 = 0x6652,  // the token's second cipher
    kProvAlgRc4 = 0x6801,
    kProvAlgMd2 = 0x8001,
    kProvAlgMd5 = 0x8003,
    kProvAlgSha1 = 0x8004,
    kProvAlgSsl3ShaMd5 = 0x8008,
};

// Key specs, acquire flags and the key modes (KP_MODE values).
enum : uint32_t {
    kProvAtKeyExchange = 1,
    kProvAtSignature = 2,
    kProvCryptNewKeyset = 0x8,
    kProvCryptDeleteKeyset = 0x10,
    kProvCryptMachineKeyset = 0x20,
    kProvCryptSilent = 0x40,
    kProvCryptVerifyContext = 0xF0000000u,
    kProvModeCbc = 1,
    kProvModeEcb = 2,
    kProvModeOfb = 3,
    kProvModeCfb = 4,
};

// The output-buffer rule: *outLen becomes needed in every case; a null out
// asks the size (kProvOk, *write false); an *outLen below needed is
// kProvErrorMoreData; else kProvOk with *write true.
inline uint32_t ProvOutputRule(const void* out, uint32_t* outLen, uint32_t needed, bool* write) {
    const uint32_t have = *outLen;
    *outLen = needed;
    *write = false;
    if (out == nullptr) {
        return kProvOk;
    }
    if (have < needed) {
        return kProvErrorMoreData;
    }
    *write = true;
    return kProvOk;
}
