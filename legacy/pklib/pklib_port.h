// What the token library needs of the outside world, as two small
// interfaces: the token API (bound to DVTokenAPI_rvlt's ordinals in the
// module, to the stand-in's card model in native tests) and the per-serial
// token cache (the shared block of token_cache.h under Windows, a block of
// this process natively). The library's logic is written against these
// alone, so its flows and record formats also run natively.
#pragma once

#include <stdint.h>

#include "legacy/services/token_api.h"

class TokenApiPort {
public:
    virtual ~TokenApiPort() = default;
    virtual uint32_t EnumDevices(char* buffer, uint32_t* length, uint32_t classCode) = 0;
    virtual uint32_t Connect(TokenApiHandle* h, const char* name, uint32_t connectCode) = 0;
    virtual uint32_t Disconnect(TokenApiHandle* h) = 0;
    virtual uint32_t GetParam(TokenApiHandle h, uint32_t id, uint8_t* buffer, uint32_t* length) = 0;
    virtual uint32_t CreateApplication(TokenApiHandle h, const char* name, const uint8_t* userPin,
                                       uint32_t userPinLength, const uint8_t* soPin, uint32_t soPinLength,
                                       const uint8_t* block) = 0;
    virtual uint32_t SelectApplication(TokenApiHandle h, const char* name) = 0;
    virtual uint32_t CloseApplication(TokenApiHandle h) = 0;
    virtual uint32_t FinishFile(TokenApiHandle h, uint32_t fileId) = 0;
    virtual uint32_t SelectFile(TokenApiHandle h, uint32_t fileId) = 0;
    virtual uint32_t RemoveFile(TokenApiHandle h, uint32_t fileId) = 0;
    virtual uint32_t ReadBinary(TokenApiHandle h, uint8_t* buffer, uint32_t offset, uint32_t length) = 0;
    virtual uint32_t WriteBinary(TokenApiHandle h, uint32_t offset, const uint8_t* data, uint32_t length) = 0;
    virtual uint32_t VerifyPin(TokenApiHandle h, const uint8_t* pin, uint8_t length, uint8_t pinType) = 0;
    virtual uint32_t UnblockPin(TokenApiHandle h, const uint8_t* soPin, uint32_t soPinLength, const uint8_t* userPin,
                                uint32_t userPinLength) = 0;
    virtual uint32_t ChangePin(TokenApiHandle h, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                               uint32_t newLength, uint8_t pinType) = 0;
    virtual uint32_t Lock(TokenApiHandle h, uint32_t timeoutMs) = 0;
    virtual uint32_t Unlock(TokenApiHandle h) = 0;
    virtual uint32_t GetCosVersion(TokenApiHandle h, uint8_t* buffer, uint32_t* length) = 0;
    virtual uint32_t Format(TokenApiHandle h, const uint8_t* block1, const uint8_t* block2) = 0;
    virtual uint32_t Blank(TokenApiHandle h) = 0;
    virtual uint32_t CreatePlainFile(TokenApiHandle h, uint32_t fileId, uint32_t size, uint8_t readAccess,
                                uint8_t updateAccess, uint8_t deleteAccess) = 0;
    virtual uint32_t EncryptInit(TokenApiHandle h, uint32_t algorithm, uint8_t mode, const uint8_t* keyBlock) = 0;
    virtual uint32_t DecryptInit(TokenApiHandle h, uint32_t algorithm, uint8_t mode, const uint8_t* keyBlock) = 0;
    virtual uint32_t EncryptData(TokenApiHandle h, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                                 uint32_t inLength) = 0;
    virtual uint32_t DecryptData(TokenApiHandle h, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                                 uint32_t inLength) = 0;
    virtual uint32_t CreatePubKeyFile(TokenApiHandle h, uint32_t fileId, uint8_t updateAccess, uint8_t useAccess,
                                      uint32_t keySizeWord) = 0;
    virtual uint32_t CreatePriKeyFile(TokenApiHandle h, uint32_t fileId, uint8_t updateAccess, uint8_t useAccess,
                                      uint32_t keySizeWord) = 0;
    virtual uint32_t GenRsaKeyPair(TokenApiHandle h, uint32_t pubFileId, uint32_t priFileId,
                                   uint32_t keySizeWord) = 0;
    virtual uint32_t SelectKey(TokenApiHandle h, uint32_t fileId, uint32_t keySizeWord) = 0;
    // Waits between the retries of connect and of the OS version query.
    virtual void Pause(uint32_t ms) = 0;
};

// One token's cache block, found by serial. Lock gives the block's bytes
// (kCacheSize of them) and holds the cache's mutex until Unlock.
class TokenCacheRef {
public:
    virtual ~TokenCacheRef() = default;
    virtual uint8_t* Lock() = 0;
    virtual void Unlock() = 0;
};

class TokenCachePort {
public:
    virtual ~TokenCachePort() = default;
    // Null when the cache of the serial cannot be opened.
    virtual TokenCacheRef* Open(const char* serial) = 0;
    virtual void Close(TokenCacheRef* ref) = 0;
    // A token's entry in the provider's PIN cache (its id: the first 16
    // serial characters, blank-padded as the token information has them).
    virtual void RemovePinCacheEntry(const char* serial) = 0;
};

// The process's cache port: the shared blocks under Windows, blocks of
// this process natively.
TokenCachePort* DefaultTokenCachePort();
// Blocks of this process, one per serial. The library binds a token to one
// of these when its port cannot open the token's cache (a block of that
// name held by another user, a serial that cannot name a kernel object):
// the token then works without sharing its cache with other processes.
TokenCachePort* LocalTokenCachePort();

#if defined(DVTOKEN_LINKED)
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif
// The token API as linked into this program: the import library of
// DVTokenAPI_rvlt (by ordinal) under Windows, the stand-in's card model
// natively. Only programs that link one of them define DVTOKEN_LINKED.
class LinkedTokenApi : public TokenApiPort {
public:
    uint32_t EnumDevices(char* b, uint32_t* l, uint32_t c) override { return TokenApiEnumDevices(b, l, c, 0); }
    uint32_t Connect(TokenApiHandle* h, const char* n, uint32_t c) override { return TokenApiConnect(h, n, c, 0); }
    uint32_t Disconnect(TokenApiHandle* h) override { return TokenApiDisconnect(h); }
    uint32_t GetParam(TokenApiHandle h, uint32_t id, uint8_t* b, uint32_t* l) override {
        return TokenApiGetParam(h, id, b, l);
    }
    uint32_t CreateApplication(TokenApiHandle h, const char* n, const uint8_t* u, uint32_t ul, const uint8_t* s,
                               uint32_t sl, const uint8_t* block) override {
        return TokenApiCreateApplication(h, n, u, ul, s, sl, 0, block);
    }
    uint32_t SelectApplication(TokenApiHandle h, const char* n) override { return TokenApiSelectApplication(h, n); }
    uint32_t CloseApplication(TokenApiHandle h) override { return TokenApiCloseApplication(h); }
    uint32_t FinishFile(TokenApiHandle h, uint32_t f) override { return TokenApiFinishFile(h, 0, f); }
    uint32_t SelectFile(TokenApiHandle h, uint32_t f) override { return TokenApiSelectFile(h, 0, f); }
    uint32_t RemoveFile(TokenApiHandle h, uint32_t f) override { return TokenApiDeleteFile(h, 0, f); }
    uint32_t ReadBinary(TokenApiHandle h, uint8_t* b, uint32_t o, uint32_t l) override {
        return TokenApiReadBinary(h, b, o, l);
    }
    uint32_t WriteBinary(TokenApiHandle h, uint32_t o, const uint8_t* d, uint32_t l) override {
        return TokenApiWriteBinary(h, o, d, l);
    }
    uint32_t VerifyPin(TokenApiHandle h, const uint8_t* p, uint8_t l, uint8_t t) override {
        return TokenApiVerifyPin(h, p, l, t);
    }
    uint32_t UnblockPin(TokenApiHandle h, const uint8_t* s, uint32_t sl, const uint8_t* u, uint32_t ul) override {
        return TokenApiUnblockPin(h, s, sl, u, ul);
    }
    uint32_t ChangePin(TokenApiHandle h, const uint8_t* o, uint32_t ol, const uint8_t* n, uint32_t nl,
                       uint8_t t) override {
        return TokenApiChangePin(h, o, ol, n, nl, t);
    }
    uint32_t Lock(TokenApiHandle h, uint32_t t) override { return TokenApiLock(h, t); }
    uint32_t Unlock(TokenApiHandle h) override { return TokenApiUnlock(h); }
    uint32_t GetCosVersion(TokenApiHandle h, uint8_t* b, uint32_t* l) override {
        return TokenApiGetCosVersion(h, b, l);
    }
    uint32_t Format(TokenApiHandle h, const uint8_t* b1, const uint8_t* b2) override {
        return TokenApiFormat(h, b1, b2, kTokenFormatArg);
    }
    uint32_t Blank(TokenApiHandle h) override { return TokenApiBlank(h); }
    uint32_t CreatePlainFile(TokenApiHandle h, uint32_t f, uint32_t s, uint8_t r, uint8_t u, uint8_t d) override {
        return TokenApiCreateFile(h, 0, f, s, r, u, d);
    }
    uint32_t EncryptInit(TokenApiHandle h, uint32_t a, uint8_t m, const uint8_t* k) override {
        return TokenApiEncryptInit(h, a, m, k);
    }
    uint32_t DecryptInit(TokenApiHandle h, uint32_t a, uint8_t m, const uint8_t* k) override {
        return TokenApiDecryptInit(h, a, m, k);
    }
    uint32_t EncryptData(TokenApiHandle h, uint8_t* o, uint32_t* ol, const uint8_t* i, uint32_t il) override {
        return TokenApiEncryptData(h, o, ol, i, il, 0);
    }
    uint32_t DecryptData(TokenApiHandle h, uint8_t* o, uint32_t* ol, const uint8_t* i, uint32_t il) override {
        return TokenApiDecryptData(h, o, ol, i, il, 0);
    }
    uint32_t CreatePubKeyFile(TokenApiHandle h, uint32_t f, uint8_t u, uint8_t k, uint32_t w) override {
        return TokenApiCreatePubKeyFile(h, 0, f, u, k, w);
    }
    uint32_t CreatePriKeyFile(TokenApiHandle h, uint32_t f, uint8_t u, uint8_t k, uint32_t w) override {
        return TokenApiCreatePriKeyFile(h, 0, f, 1, u, k, w);
    }
    uint32_t GenRsaKeyPair(TokenApiHandle h, uint32_t pub, uint32_t pri, uint32_t w) override {
        return TokenApiGenRsaKeyPair(h, 0, 0, pub, pri, w);
    }
    uint32_t SelectKey(TokenApiHandle h, uint32_t f, uint32_t w) override { return TokenApiSelectKey(h, 0, f, w); }
    void Pause(uint32_t ms) override {
#if defined(_WIN32)
        Sleep(ms);
#else
        usleep(ms * 1000u);
#endif
    }
};
#endif
