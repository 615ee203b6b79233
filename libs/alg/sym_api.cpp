/*
 * Maps a CipherAlgId to its engine kind and key size, checks the arguments every engine shares,
 * and passes the request to the SM4, AES, DES or RC4 routine. The four Sym*Ecb/Cbc wrappers only
 * fix useIv and direction before calling SymDispatch. RC4 branches to Rc4Dispatch, which keys a
 * fresh state on each call, so nothing is kept between calls.
 */
#include "libs/alg/sym_api.h"

#include "libs/alg/aes.h"
#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_platform.h"
#include "libs/alg/alg_util.h"
#include "libs/alg/des.h"
#include "libs/alg/sm4.h"

namespace {

struct CipherInfo {
    uint32_t kind;
    uint32_t keyBytes;
};

// Returns false for an unknown id and leaves info unset, so callers test the result before reading
// info.
bool Lookup(uint32_t id, CipherInfo* info) {
    switch (id) {
    case kCipherDes: *info = {kKindDes, 8}; return true;
    case kCipherDes3Two: *info = {kKindDes3Two, 16}; return true;
    case kCipherDes3Three: *info = {kKindDes3Three, 24}; return true;
    case kCipherAes128: *info = {kKindAes128, 16}; return true;
    case kCipherAes192: *info = {kKindAes192, 24}; return true;
    case kCipherAes256: *info = {kKindAes256, 32}; return true;
    case kCipherSm4: *info = {kKindSm4, 16}; return true;
    case kCipherRc4: *info = {kKindRc4, 256}; return true;
    default: return false;
    }
}

// Rc4Crypt is given only out, so the input reaches out through CopyOut before the keystream is
// applied there in place; that is how in and out may be one buffer.
uint32_t Rc4Dispatch(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t inLen, uint8_t* out,
                     uint32_t* outLen) {
    if (keyLen == 0 || keyLen > 256) {
        return kSymRefused;
    }
    HvErrorCode rc = CopyOut(in, inLen, out, outLen);
    if (rc != kHvOk) {
        AlgPlatformLog(1, __FILE__, __LINE__, "u4Result = %08X", rc);
        return rc;
    }
    if (out == nullptr) {
        return 0;
    }
    // A fresh keystream per call: callers that need a running stream keep
    // their own Rc4State.
    Rc4State s;
    rc = Rc4SetKey(&s, key, keyLen);
    if (rc == kHvOk) {
        rc = Rc4Crypt(&s, out, inLen);
    }
    // The state is wiped on both the success path and the key-failure path.
    ii_alg::Wipe(&s, sizeof(s));
    return rc;
}

}  // namespace

uint32_t SymKeyBytes(uint32_t id) {
    CipherInfo info;
    return Lookup(id, &info) ? info.keyBytes : 0;
}

uint32_t SymDispatch(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* iv, uint32_t useIv,
                     uint32_t direction, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
    CipherInfo info;
    // direction and useIv must be exactly 0 or 1, because both are passed on as engine flags.
    if (!Lookup(id, &info) || key == nullptr || outLen == nullptr || direction > 1 || useIv > 1) {
        return kSymRefused;
    }
    if (info.kind == kKindRc4) {
        if (iv != nullptr || useIv != 0) {
            return kSymRefused;
        }
        return Rc4Dispatch(key, keyLen, in, inLen, out, outLen);
    }
    // Block engines read exactly info.keyBytes from key, so any extra bytes are ignored.
    if (keyLen < info.keyBytes) {
        return kSymRefused;
    }
    uint32_t done;
    // useIv also serves as the engine mode (1 CBC, 0 ECB), and in ECB the iv is replaced by null.
    if (info.kind == kKindSm4) {
        done = Sm4Cipher(key, useIv ? iv : nullptr, in, inLen, out, outLen, useIv, direction);
    } else if (info.kind >= kKindAes128) {
        done = AesCipher(key, info.kind, useIv ? iv : nullptr, in, inLen, out, outLen, useIv, direction);
    } else {
        done = DesCipher(key, info.kind, useIv ? iv : nullptr, in, inLen, out, outLen, useIv, direction);
    }
    // Engines report 1 when done; any other result becomes kHvInvalidParameter.
    return done == 1 ? 0u : (uint32_t)kHvInvalidParameter;
}

uint32_t SymEncryptEcb(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t inLen,
                       uint8_t* out, uint32_t* outLen) {
    return SymDispatch(id, key, keyLen, nullptr, 0, 0, in, inLen, out, outLen);
}

uint32_t SymDecryptEcb(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t inLen,
                       uint8_t* out, uint32_t* outLen) {
    return SymDispatch(id, key, keyLen, nullptr, 0, 1, in, inLen, out, outLen);
}

uint32_t SymEncryptCbc(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* iv, const uint8_t* in,
                       uint32_t inLen, uint8_t* out, uint32_t* outLen) {
    return SymDispatch(id, key, keyLen, iv, 1, 0, in, inLen, out, outLen);
}

uint32_t SymDecryptCbc(uint32_t id, const uint8_t* key, uint32_t keyLen, const uint8_t* iv, const uint8_t* in,
                       uint32_t inLen, uint8_t* out, uint32_t* outLen) {
    return SymDispatch(id, key, keyLen, iv, 1, 1, in, inLen, out, outLen);
}
