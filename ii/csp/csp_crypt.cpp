// The provider's session keys and ciphers: key generation and derivation,
// key parameters, key import, encryption and decryption, and hashing of a
// session key. Key pairs on the token are made and imported by csp_keygen.
//
// Session keys live in process memory (their bytes come from the token's
// random numbers, a caller's blob, a hash or an unwrapped SIMPLEBLOB);
// DES and triple DES run on the host, the other block ciphers on the card
// through the token library's session-key context, RC4 on the host. Public
// keys a caller imports carry their own blob and work without a container,
// also in verification contexts. Nothing secret reaches a trace: key bytes,
// IVs, plaintexts and deciphered blocks are wiped on every road out.
#include <string.h>

#include <new>
#include <vector>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_lib.h"
#include "libs/alg/hash_api.h"
#include "libs/alg/padding.h"
#include "ii/csp/csp_blob.h"
#include "ii/csp/csp_internal.h"
#include "ii/csp/csp_keysetup.h"
#include "libs/oslayer/logger.h"
#include "ii/slot/token/container.h"
#include "ii/slot/dialogs/pin_ui.h"
#include "ii/slot/card/session_key.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/slot_status.h"
#include "libs/base/wiped.h"

namespace csp {

KeyObject::~KeyObject() {
    ii_alg::Wipe(key, sizeof key);
    ii_alg::Wipe(iv, sizeof iv);
    ii_alg::Wipe(&sym, sizeof sym);
    ii_alg::Wipe(&rc4, sizeof rc4);
}

}  // namespace csp

using namespace csp;

namespace {

using ii_slot::WipedBytes;

const BYTE* const kAllOnes = reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(-1));

bool IsSession(const KeyObject* k) { return k->spec == 0 && !k->imported; }

// A session key of alg with key_len bytes of key: the set-up of its
// algorithm, the permissions of its flags. Null when memory runs out.
KeyObject* NewSessionKey(const ProvObject* p, const CspKeySetup* s, const uint8_t* key, uint32_t key_len,
                         DWORD flags) {
    KeyObject* k = new (std::nothrow) KeyObject();
    if (k == nullptr) {
        return nullptr;
    }
    k->container = p->container;
    k->spec = 0;
    k->alg = s->algId;
    k->key_bits = key_len * 8;
    k->effective_bits = k->key_bits;
    k->block_bits = s->blockBits;
    k->iv_bits = s->ivBits;
    k->mode = s->mode;
    k->padding = s->padding;
    k->mode_bits = s->modeBits;
    k->flags = flags;
    k->permissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | ((flags & CRYPT_EXPORTABLE) ? CRYPT_EXPORT : 0);
    memcpy(k->key, key, key_len);
    k->key_len = key_len;
    return k;
}

// The key length asked for in the upper 16 bits of dwFlags (0: the
// algorithm's own; RC4 takes 40 to 128 bits): its byte count, or 0 when
// the algorithm does not take it.
uint32_t AskedKeyBytes(const CspKeySetup* s, DWORD flags) {
    uint32_t bits = flags >> 16;
    if (bits == 0 || bits == s->keyBits) {
        return s->keyBits / 8;
    }
    // The DES family is also named by its effective length (56, 112, 168).
    const bool des = s->algId == CALG_DES || s->algId == CALG_3DES || s->algId == CALG_3DES_112;
    if (des && bits == s->keyBits / 8 * 7) {
        return s->keyBits / 8;
    }
    if (bits % 8 != 0 || CspCheckSessionKeyLength(s->algId, bits / 8) != kCspOk) {
        return 0;
    }
    return bits / 8;
}

// Ends a session key's running cipher; the next call starts it again with
// the stored IV.
void StopCipher(KeyObject* k) {
    ii_alg::Wipe(&k->sym, sizeof k->sym);
    ii_alg::Wipe(&k->rc4, sizeof k->rc4);
    k->started = false;
}

// A CryptoAPI code for a failed session-key step of the token library.
DWORD CipherCode(uint32_t rc) {
    if ((rc & 0xFFFF0000u) == 0x80090000u || rc == ERROR_MORE_DATA) {
        return rc;
    }
    TRACE_ERROR("Call SymKey", rc);
    return static_cast<DWORD>(NTE_FAIL);
}

// Starts the block cipher of a session key when it is not running. The
// ciphers of the card need the token (device lock taken here). 0 or a code.
DWORD StartBlockCipher(CspEntry& e, const ProvObject* p, KeyObject* k) {
    if (k->started) {
        return 0;
    }
    const uint32_t bs = k->block_bits / 8;
    if (k->mode != kCspModeCbc && k->mode != kCspModeEcb) {
        return static_cast<DWORD>(NTE_BAD_ALGID);  // modes the cipher does not run
    }
    if (bs != 8 && bs != 16) {
        return static_cast<DWORD>(NTE_BAD_KEY);
    }
    const bool host = k->alg == CALG_DES || k->alg == CALG_3DES || k->alg == CALG_3DES_112;
    uint32_t slot = ProvSlot(p);
    uint32_t slot_id = 0;
    if (!host) {
        if (slot == kNoTokenEntry) {
            return static_cast<DWORD>(NTE_BAD_ALGID);  // the card runs it, and there is none
        }
        slot_id = g_entries[slot].slot_id;
        if (!e.TakeDevice(slot_id)) {
            return static_cast<DWORD>(NTE_FAIL);
        }
    }
    uint32_t rc = SymKeyInit(slot_id, 0, &k->sym, nullptr, k->alg, k->mode, bs, k->key, k->key_len, k->padding);
    if (rc == 0 && k->mode == kCspModeCbc) {
        rc = SymKeySetIv(&k->sym, k->iv, bs);
    }
    if (rc != 0) {
        StopCipher(k);
        return CipherCode(rc);
    }
    k->started = true;
    return 0;
}

// Feeds data into the hash of an encryption or decryption.
DWORD HashAlong(HashObject* h, const uint8_t* data, uint32_t len) {
    if (h == nullptr || len == 0) {
        return 0;
    }
    if (h->finished || h->alg == CALG_SSL3_SHAMD5) {
        return static_cast<DWORD>(NTE_BAD_HASH_STATE);
    }
    return DigestUpdate(&h->digest, data, len) == 0 ? 0 : static_cast<DWORD>(NTE_FAIL);
}

// The public key of a pair or an imported key, read from the token first
// when the key has no blob yet. 0 or a code.
DWORD PublicKeyOf(CspEntry& e, const ProvObject* p, KeyObject* k, CspPublicKey* out) {
    if (k->pub_blob_len == 0) {
        uint32_t slot = ProvSlot(p);
        if (slot == kNoTokenEntry || k->imported || !e.TakeDevice(g_entries[slot].slot_id)) {
            return static_cast<DWORD>(NTE_FAIL);
        }
        DWORD rc = ReadPublicBlob(slot, k);
        if (rc != 0) {
            return rc;
        }
    }
    uint32_t rc = CspParsePublicKeyBlob(k->pub_blob, k->pub_blob_len, out);
    if (rc != kCspOk) {
        TRACE_ERROR("Call CspParsePublicKeyBlob", rc);
        return static_cast<DWORD>(NTE_BAD_KEY);
    }
    return 0;
}

// Public-key encryption of len bytes of plain into out (the interface's
// byte order): RSA with PKCS#1 v1.5 type-2 padding, SM2 as C1 || C2 || C3,
// both in software with the key's public blob. Output rule of CryptEncrypt
// on *out_len (out null or buf_len too small: the needed length).
DWORD PublicEncrypt(CspEntry& e, const ProvObject* p, KeyObject* k, BOOL final, const uint8_t* plain, uint32_t len,
                    BYTE* out, DWORD* out_len, DWORD buf_len) {
    CspPublicKey pk;
    DWORD rc = PublicKeyOf(e, p, k, &pk);
    if (rc != 0) {
        return rc;
    }
    if (pk.sm2) {
        if (!final && len % (k->block_bits / 8) != 0) {
            return static_cast<DWORD>(NTE_BAD_LEN);
        }
        if (len == 0 || len > 0xFFFFFFFFu - 96) {
            return static_cast<DWORD>(NTE_BAD_LEN);
        }
        const uint32_t need = len + 96;
        if (out == nullptr || buf_len < need) {
            *out_len = need;
            return out == nullptr ? 0 : static_cast<DWORD>(ERROR_MORE_DATA);
        }
        WipedBytes cipher(need);
        uint32_t got = need;
        if (Sm2Encrypt(pk.x, pk.y, plain, len, cipher.data(), &got) != 0 || got != need) {
            TRACE_ERROR("Call Sm2Encrypt", static_cast<uint32_t>(NTE_FAIL));
            return static_cast<DWORD>(NTE_FAIL);
        }
        memcpy(out, cipher.data(), need);
        *out_len = need;
        return 0;
    }
    const uint32_t mod = pk.rsa.modulusBytes;
    if (len + 11 > mod) {
        return static_cast<DWORD>(ERROR_MORE_DATA);
    }
    if (out == nullptr || buf_len < mod) {
        *out_len = mod;
        return out == nullptr ? 0 : static_cast<DWORD>(ERROR_MORE_DATA);
    }
    uint8_t cipher[kCspRsaMaxBits / 8];
    uint32_t got = sizeof cipher;
    uint32_t erc = CspRsaEncryptPkcs1(&pk.rsa, plain, len, cipher, &got);
    if (erc != kCspOk || got != mod) {
        TRACE_ERROR("Call SoftRsaPubEncrypt", erc);
        return static_cast<DWORD>(NTE_FAIL);
    }
    CspReverseCopy(out, cipher, mod);
    *out_len = mod;
    return 0;
}

// Private-key decryption on the token of a pair key: the PIN step, then
// the card's raw RSA operation with the type-2 padding checked here, or
// the card's SM2 engine (C1 || C2 || C3; the other order is tried once
// when the card refuses the first). data holds len bytes in the
// interface's order; the plaintext goes to plain (*plain_len).
DWORD PrivateDecrypt(CspEntry& e, ProvObject* p, KeyObject* k, bool renewal, BOOL final, const BYTE* data, uint32_t len,
                     WipedBytes* plain, uint32_t* plain_len) {
    if (p->verify_only) {
        return static_cast<DWORD>(NTE_PERM);
    }
    if (p->silent) {
        return static_cast<DWORD>(NTE_SILENT_CONTEXT);
    }
    uint32_t slot = ProvSlot(p);
    if (slot == kNoTokenEntry || p->container == kNoContainer || !e.TakeDevice(g_entries[slot].slot_id)) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    const uint32_t id = g_entries[slot].slot_id;
    ContainerInfo info;
    uint32_t rc = ContainerGetInfo(id, p->container, &info);
    if (rc != 0) {
        TRACE_ERROR("Call ContainerGetInfo", rc);
        return static_cast<DWORD>(NTE_FAIL);
    }
    const bool present = k->spec == AT_SIGNATURE ? (info.sig_pri_flags & 1) != 0 : (info.exch_pri_flags & 1) != 0;
    if (!present) {
        return static_cast<DWORD>(NTE_NO_KEY);
    }
    const bool sm2 = CspIsSm2Alg(k->alg) != 0;
    if (sm2) {
        if (len < kCspEncKeySm2MinBytes || (!final && len % (k->block_bits / 8) != 0)) {
            return static_cast<DWORD>(NTE_BAD_LEN);
        }
    } else if (len != k->block_bits / 8 || len == 0 || len > 256) {
        return static_cast<DWORD>(NTE_BAD_LEN);
    }
    DWORD prc = AssureUserPinVerified(slot, p->silent, renewal);
    if (prc != 0) {
        return prc;
    }
    WipedBytes in(len);
    if (sm2) {
        memcpy(in.data(), data, len);
    } else {
        CspReverseCopy(in.data(), data, len);
    }
    WipedBytes out(len);
    uint32_t out_len = len;
    rc = ContainerAsymPriDecrypt(id, k->container, k->spec, in.data(), len, out.data(), &out_len);
    if (rc != 0 && sm2) {
        TRACE_ERROR("ContainerAsymPriDecryptEx return error", rc);
        WipedBytes other(len);
        if (CspSm2CipherReorder(in.data(), len, 1, other.data()) == kCspOk) {
            out_len = len;
            rc = ContainerAsymPriDecrypt(id, k->container, k->spec, other.data(), len, out.data(), &out_len);
        }
    }
    if (rc != 0 || out_len > len) {
        TRACE_ERROR("ContainerAsymPriDecryptEx return error", rc);
        return static_cast<DWORD>(NTE_BAD_DATA);
    }
    if (sm2) {
        memcpy(plain->data(), out.data(), out_len);
        *plain_len = out_len;
        return 0;
    }
    uint32_t n = len;
    if (out_len != len || RemovePadding(out.data(), len, 2, len, plain->data(), &n) != kHvOk) {
        return static_cast<DWORD>(NTE_BAD_DATA);
    }
    *plain_len = n;
    return 0;
}

// The common checks of CPEncrypt and CPDecrypt: the context, the flags,
// the length pointer, the hash and the key. 0 with *pp, *pk and *ph, or a
// code.
DWORD CipherArgs(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, DWORD dwFlags, const BYTE* pbData,
                 const DWORD* pdwDataLen, ProvObject** pp, KeyObject** pk, HashObject** ph) {
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return static_cast<DWORD>(NTE_BAD_UID);
    }
    if (dwFlags != 0) {
        return static_cast<DWORD>(NTE_BAD_FLAGS);
    }
    if (pdwDataLen == nullptr || *pdwDataLen == 0xFFFFFFFFu || pbData == kAllOnes) {
        return ERROR_INVALID_PARAMETER;
    }
    HashObject* h = nullptr;
    if (hHash != 0) {
        h = FindHash(p, hHash);
        if (h == nullptr) {
            return static_cast<DWORD>(NTE_BAD_HASH);
        }
    }
    KeyObject* k = FindKey(p, hKey);
    if (k == nullptr) {
        return static_cast<DWORD>(NTE_BAD_KEY);
    }
    *pp = p;
    *pk = k;
    *ph = h;
    return 0;
}

}  // namespace

namespace csp {

// Gives the new key object a handle of the context's slot and lists it.
BOOL ListKey(CspEntry& e, ProvObject* p, KeyObject* k, HCRYPTKEY* out) {
    uint32_t slot = ProvSlot(p);
    if (!ListNew(g_entries[slot].keys, g_key_counter, slot, k)) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    *out = static_cast<HCRYPTKEY>(k->handle);
    return e.Ok();
}


BOOL ExportSessionKey(CspEntry& e, ProvObject* p, KeyObject* k, HCRYPTKEY hExpKey, DWORD type, BYTE* out,
                      DWORD* out_len) {
    if (!IsSession(k)) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));  // only session keys leave this way
    }
    uint32_t len = *out_len;
    uint32_t rc = 0;
    if (type == PLAINTEXTKEYBLOB) {
        if (hExpKey != 0) {
            return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
        }
        if ((k->permissions & CRYPT_EXPORT) == 0) {
            return e.Fail(static_cast<DWORD>(NTE_BAD_KEY_STATE));
        }
        rc = CspBuildPlaintextKeyBlob(k->alg, k->key, k->key_len, out, &len);
    } else {
        KeyObject* wrap = FindKey(p, hExpKey);
        if (wrap == nullptr) {
            return e.Fail(static_cast<DWORD>(NTE_FAIL));
        }
        if (wrap->alg != CALG_RSA_KEYX && wrap->alg != AT_KEYEXCHANGE) {
            return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
        }
        if ((k->permissions & CRYPT_EXPORT) == 0) {
            return e.Fail(static_cast<DWORD>(NTE_BAD_KEY_STATE));
        }
        // A public operation: the wrapping runs in software with the
        // wrapping key's public blob, the token's own or an imported one.
        CspPublicKey pk;
        DWORD err = PublicKeyOf(e, p, wrap, &pk);
        if (err != 0) {
            return e.Fail(err);
        }
        if (pk.sm2) {
            return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
        }
        rc = CspBuildSimpleBlob(k->alg, CALG_RSA_KEYX, k->key, k->key_len, &pk.rsa, out, &len);
    }
    *out_len = len;
    return rc != kCspOk ? e.Fail(rc) : e.Ok();
}

}  // namespace csp

extern "C" {

BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    CspEntry e("X_CPGenKey");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("Algid", Algid);
    TRACE_VALUE("dwFlags", dwFlags);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (phKey == nullptr || reinterpret_cast<uintptr_t>(phKey) == static_cast<uintptr_t>(-1)) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (Algid == AT_SIGNATURE || Algid == AT_KEYEXCHANGE || CspIsPairAlg(Algid)) {
        return GenKeyPair(e, p, Algid, dwFlags, phKey);
    }
    const CspKeySetup* s = CspFindSessionKeySetup(Algid);
    if (s == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    const uint32_t key_len = AskedKeyBytes(s, dwFlags);
    if (key_len == 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    // Key material from the token's random numbers, under the device lock;
    // a context without a token has none to give.
    uint8_t key[kCspMaxSessionKeyBytes];
    const uint32_t slot = ProvSlot(p);
    uint32_t rc = SLOT_E_NOT_PRESENT;
    if (slot != kNoTokenEntry && e.TakeDevice(g_entries[slot].slot_id)) {
        rc = SlotGenRand(g_entries[slot].slot_id, key, key_len);
    }
    if (rc != 0) {
        ii_alg::Wipe(key, sizeof key);
        TRACE_ERROR("Call SlotGenRand", rc);
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    KeyObject* k = NewSessionKey(p, s, key, key_len, dwFlags & 0xFFFFu);
    ii_alg::Wipe(key, sizeof key);
    if (k == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    return ListKey(e, p, k, phKey);
}

BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    CspEntry e("X_CPDeriveKey");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("Algid", Algid);
    TRACE_VALUE("dwFlags", dwFlags);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    HashObject* h = FindHash(p, hBaseData);
    if (h == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (phKey == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (Algid == AT_SIGNATURE || Algid == AT_KEYEXCHANGE || CspIsPairAlg(Algid)) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    if ((dwFlags & 0xFFFFu & ~0x0C15u) != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    const CspKeySetup* s = CspFindSessionKeySetup(Algid);
    if (s == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    const uint32_t key_len = AskedKeyBytes(s, dwFlags);
    if (key_len == 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    if (h->alg == CALG_SSL3_SHAMD5 && !h->value_set) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    }
    if (!FinishHash(h)) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    uint8_t key[kCspMaxSessionKeyBytes];
    uint32_t rc = CspDeriveKeyBytes(h->alg, h->value, h->value_len, key_len, key);
    if (rc != kCspOk) {
        ii_alg::Wipe(key, sizeof key);
        return e.Fail(rc == kNteBadLen ? static_cast<DWORD>(NTE_BAD_ALGID) : static_cast<DWORD>(rc));
    }
    KeyObject* k = NewSessionKey(p, s, key, key_len, dwFlags);
    ii_alg::Wipe(key, sizeof key);
    if (k == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    return ListKey(e, p, k, phKey);
}

BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    CspEntry e("X_CPSetKeyParam");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hKey", static_cast<uint32_t>(hKey));
    TRACE_VALUE("dwParam", dwParam);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (pbData == nullptr || pbData == kAllOnes) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    KeyObject* k = FindKey(p, hKey);
    if (k == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_KEY));
    }
    const bool session = IsSession(k);
    switch (dwParam) {
        case KP_IV:
        case KP_SALT:
        case KP_PADDING:
        case KP_MODE:
        case KP_MODE_BITS:
        case KP_SALT_EX:
        case KP_EFFECTIVE_KEYLEN:
            if (!session) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
            }
            break;
        case KP_CERTIFICATE:
            if (session) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
            }
            if (k->imported) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
            }
            return SetKeyCertificate(e, p, k, pbData);
        default:
            break;
    }
    // The parameters below but KP_IV take a DWORD.
    DWORD value = 0;
    if (dwParam == KP_PADDING || dwParam == KP_MODE || dwParam == KP_MODE_BITS || dwParam == KP_PERMISSIONS ||
        dwParam == KP_EFFECTIVE_KEYLEN) {
        memcpy(&value, pbData, sizeof value);
    }
    switch (dwParam) {
        case KP_IV:
            // A new IV starts the cipher over with it.
            memcpy(k->iv, pbData, k->iv_bits / 8);
            StopCipher(k);
            return e.Ok();
        case KP_PADDING:
            if (value > 3) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
            }
            return e.Ok();  // PKCS#5 stays
        case KP_MODE: {
            const bool des = k->alg == CALG_DES || k->alg == CALG_3DES || k->alg == CALG_3DES_112;
            const bool card = k->alg == CALG_SSF33 || k->alg == CALG_SSF33_ALIAS || k->alg == CALG_SM4;
            if (des) {
                if (value == CRYPT_MODE_CBC || value == CRYPT_MODE_ECB) {
                    k->iv_bits = value == CRYPT_MODE_CBC ? 64 : 0;
                    k->block_bits = 64;
                    k->mode_bits = 64;
                } else if (value == CRYPT_MODE_OFB || value == CRYPT_MODE_CFB) {
                    // Kept as asked; the cipher runs CBC and ECB only and
                    // refuses the others when it starts.
                    k->iv_bits = 64;
                    k->block_bits = 8;
                    k->mode_bits = 8;
                } else {
                    return e.Fail(static_cast<DWORD>(NTE_FAIL));
                }
            } else if (card) {
                if (value != CRYPT_MODE_CBC && value != CRYPT_MODE_ECB) {
                    return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
                }
            } else {
                return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
            }
            k->mode = value;
            StopCipher(k);
            return e.Ok();
        }
        case KP_MODE_BITS:
            k->mode_bits = value;
            return e.Ok();
        case KP_PERMISSIONS:
            if (value >= 64) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
            }
            // A key made without CRYPT_EXPORTABLE never becomes exportable.
            if ((value & CRYPT_EXPORT) != 0 && (k->permissions & CRYPT_EXPORT) == 0) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
            }
            k->permissions |= value;
            return e.Ok();
        case KP_EFFECTIVE_KEYLEN: {
            if (k->alg != CALG_RC4) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
            }
            if ((value != 40 && value != 128) || value / 8 > k->key_len) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
            }
            const uint32_t bytes = value / 8;
            ii_alg::Wipe(k->key + bytes, sizeof k->key - bytes);
            k->key_len = bytes;
            k->key_bits = value;
            k->effective_bits = value;
            StopCipher(k);
            return e.Ok();
        }
        default:  // KP_SALT, KP_SALT_EX, the read-only ones and the unknown
            return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                        HCRYPTKEY* phKey) {
    // Asked before any lock is taken: a renewal in the certificate registrar
    // gives the PIN dialog its "Lost Pin" form.
    const bool renewal = ii_slot::H_IsUpdatingCert();
    CspEntry e("X_CPImportKey");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("dwDataLen", dwDataLen);
    TRACE_VALUE("dwFlags", dwFlags);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (phKey == nullptr || reinterpret_cast<uintptr_t>(phKey) == static_cast<uintptr_t>(-1) ||
        pbData == nullptr || pbData == kAllOnes) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    CspBlobHeader head;
    uint32_t rc = CspParseBlobHeader(pbData, dwDataLen, &head);
    if (rc != kCspOk) {
        return e.Fail(rc);
    }
    switch (head.type) {
        case kCspPlaintextKeyBlob: {
            CspPlaintextKey plain;
            rc = CspParsePlaintextKeyBlob(pbData, dwDataLen, &plain);
            if (rc != kCspOk) {
                return e.Fail(rc);
            }
            if (hPubKey != 0) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
            }
            KeyObject* k = NewSessionKey(p, CspFindSessionKeySetup(plain.algId), plain.key, plain.keyLen, dwFlags);
            if (k == nullptr) {
                return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
            }
            return ListKey(e, p, k, phKey);
        }
        case kCspPublicKeyBlob: {
            CspPublicKey pub;
            rc = CspParsePublicKeyBlob(pbData, dwDataLen, &pub);
            if (rc != kCspOk) {
                return e.Fail(rc);
            }
            if (hPubKey != 0) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
            }
            if (dwDataLen > sizeof(KeyObject::pub_blob)) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
            }
            KeyObject* k = new (std::nothrow) KeyObject();
            if (k == nullptr) {
                return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
            }
            k->container = p->container;
            k->imported = true;
            k->alg = pub.algId;
            k->spec = pub.algId == CALG_RSA_SIGN || pub.algId == CALG_SM2_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
            k->key_bits = pub.sm2 ? 256 : pub.rsa.modulusBytes * 8;
            k->block_bits = pub.sm2 ? 512 : k->key_bits;
            k->flags = dwFlags;
            k->permissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | ((dwFlags & CRYPT_EXPORTABLE) ? CRYPT_EXPORT : 0);
            memcpy(k->pub_blob, pbData, dwDataLen);
            k->pub_blob_len = dwDataLen;
            return ListKey(e, p, k, phKey);
        }
        case kCspPrivateKeyBlob:
            if (hPubKey != 0) {
                return e.Fail(ERROR_INVALID_PARAMETER);
            }
            return ImportPrivateKeyBlob(e, p, pbData, dwDataLen, dwFlags, renewal, phKey);
        case kCspSimpleBlob:
            break;
        default:
            return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    // SIMPLEBLOB: unwrapped with the token's private key on the card.
    CspSimpleBlob simple;
    rc = CspParseSimpleBlob(pbData, dwDataLen, &simple);
    if (rc != kCspOk) {
        return e.Fail(rc);
    }
    KeyObject* wrap = FindKey(p, hPubKey);
    if (wrap == nullptr || IsSession(wrap) || wrap->imported || CspIsSm2Alg(wrap->alg)) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    rc = CspCheckSimpleBlobForKey(&simple, wrap->alg, wrap->block_bits / 8);
    if (rc != kCspOk) {
        return e.Fail(rc);
    }
    if (p->verify_only) {
        return e.Fail(static_cast<DWORD>(NTE_PERM));
    }
    uint32_t slot = ProvSlot(p);
    if (slot == kNoTokenEntry || p->container == kNoContainer || !e.TakeDevice(g_entries[slot].slot_id)) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    const uint32_t id = g_entries[slot].slot_id;
    ContainerInfo info;
    rc = ContainerGetInfo(id, p->container, &info);
    if (rc != 0) {
        TRACE_ERROR("Call ContainerGetInfo", rc);
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    DWORD prc = AssureUserPinVerified(slot, p->silent, renewal);
    if (prc != 0) {
        return e.Fail(prc);
    }
    const uint32_t len = simple.wrappedLen;
    WipedBytes in(len), block(len);
    CspReverseCopy(in.data(), simple.wrapped, len);
    uint32_t out_len = len;
    rc = ContainerAsymPriDecrypt(id, wrap->container, wrap->spec, in.data(), len, block.data(), &out_len);
    if (rc != 0) {
        TRACE_ERROR("Call ContainerAsymPriDecrypt", rc);
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    if (out_len != len) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    uint8_t key[kCspMaxSessionKeyBytes];
    uint32_t key_len = 0;
    rc = CspUnwrapSimpleBlobKey(block.data(), len, simple.keyAlg, key, &key_len);
    if (rc != kCspOk) {
        ii_alg::Wipe(key, sizeof key);
        return e.Fail(rc);
    }
    KeyObject* k = NewSessionKey(p, CspFindSessionKeySetup(simple.keyAlg), key, key_len, dwFlags);
    ii_alg::Wipe(key, sizeof key);
    if (k == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    return ListKey(e, p, k, phKey);
}

BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                      DWORD* pdwDataLen, DWORD dwBufLen) {
    CspEntry e("X_CPEncrypt");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hKey", static_cast<uint32_t>(hKey));
    TRACE_VALUE("Final", static_cast<uint32_t>(Final));
    ProvObject* p = nullptr;
    KeyObject* k = nullptr;
    HashObject* h = nullptr;
    DWORD err = CipherArgs(hProv, hKey, hHash, dwFlags, pbData, pdwDataLen, &p, &k, &h);
    if (err != 0) {
        return e.Fail(err);
    }
    const uint32_t len = *pdwDataLen;
    TRACE_VALUE("dwDataLen", len);
    if (pbData != nullptr && dwBufLen < len) {
        return e.Fail(ERROR_MORE_DATA);
    }
    if (h != nullptr && (h->finished || h->alg == CALG_SSL3_SHAMD5)) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    }
    if ((k->permissions & CRYPT_ENCRYPT) == 0) {
        return e.Fail(static_cast<DWORD>(NTE_PERM));
    }
    if (!IsSession(k)) {
        WipedBytes plain(len);
        if (pbData != nullptr && len > 0) {
            memcpy(plain.data(), pbData, len);
        }
        err = PublicEncrypt(e, p, k, Final, plain.data(), len, pbData, pdwDataLen, dwBufLen);
        if (err != 0) {
            return e.Fail(err);
        }
        if (pbData != nullptr) {
            err = HashAlong(h, plain.data(), len);
        }
        return err != 0 ? e.Fail(err) : e.Ok();
    }
    if (k->alg == CALG_RC4) {
        if (pbData == nullptr) {
            return e.Ok();  // the length stays
        }
        err = HashAlong(h, pbData, len);
        if (err != 0) {
            return e.Fail(err);
        }
        if (!k->started) {
            if (Rc4SetKey(&k->rc4, k->key, k->key_len) != kHvOk) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
            }
            k->started = true;
        }
        Rc4Crypt(&k->rc4, pbData, len);
        if (Final) {
            StopCipher(k);
        }
        return e.Ok();
    }
    const uint32_t bs = k->block_bits / 8;
    if (bs == 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    const uint32_t buffered = k->started ? k->sym.buffered : 0;
    if (len > 0xFFFFFFFFu - 2 * bs - buffered) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_LEN));
    }
    const uint32_t whole = (buffered + len) / bs * bs;
    const uint32_t need = Final ? whole + bs : whole;
    if (pbData == nullptr || dwBufLen < need) {
        *pdwDataLen = need;
        return pbData == nullptr ? e.Ok() : e.Fail(ERROR_MORE_DATA);
    }
    err = StartBlockCipher(e, p, k);
    if (err != 0) {
        return e.Fail(err);
    }
    WipedBytes plain(len);
    memcpy(plain.data(), pbData, len);
    uint32_t out = whole;
    uint32_t rc = SymKeyEncryptUpdate(&k->sym, plain.data(), len, pbData, &out);
    if (rc != 0) {
        StopCipher(k);
        return e.Fail(CipherCode(rc));
    }
    if (Final) {
        uint32_t tail = bs;
        rc = SymKeyEncryptFinal(&k->sym, pbData + out, &tail);
        StopCipher(k);
        if (rc != 0) {
            return e.Fail(CipherCode(rc));
        }
        out += tail;
    }
    *pdwDataLen = out;
    err = HashAlong(h, plain.data(), len);
    return err != 0 ? e.Fail(err) : e.Ok();
}

BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                      DWORD* pdwDataLen) {
    // Asked before any lock is taken: a renewal in the certificate registrar
    // gives the PIN dialog its "Lost Pin" form.
    const bool renewal = ii_slot::H_IsUpdatingCert();
    CspEntry e("X_CPDecrypt");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hKey", static_cast<uint32_t>(hKey));
    TRACE_VALUE("Final", static_cast<uint32_t>(Final));
    ProvObject* p = nullptr;
    KeyObject* k = nullptr;
    HashObject* h = nullptr;
    DWORD err = CipherArgs(hProv, hKey, hHash, dwFlags, pbData, pdwDataLen, &p, &k, &h);
    if (err != 0) {
        return e.Fail(err);
    }
    const uint32_t len = *pdwDataLen;
    TRACE_VALUE("dwDataLen", len);
    if (h != nullptr && (h->finished || h->alg == CALG_SSL3_SHAMD5)) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    }
    if ((k->permissions & CRYPT_DECRYPT) == 0) {
        return e.Fail(static_cast<DWORD>(NTE_PERM));
    }
    if (!IsSession(k)) {
        if (k->imported) {
            return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));  // no private key here
        }
        if (pbData == nullptr) {
            *pdwDataLen = CspIsSm2Alg(k->alg) ? len : k->block_bits / 8;
            return e.Ok();
        }
        WipedBytes plain(len > 0 ? len : 1);
        uint32_t plain_len = 0;
        err = PrivateDecrypt(e, p, k, renewal, Final, pbData, len, &plain, &plain_len);
        if (err != 0) {
            return e.Fail(err);
        }
        memcpy(pbData, plain.data(), plain_len);
        *pdwDataLen = plain_len;
        err = HashAlong(h, plain.data(), plain_len);
        return err != 0 ? e.Fail(err) : e.Ok();
    }
    if (pbData == nullptr) {
        return e.Ok();  // the length stays
    }
    if (k->alg == CALG_RC4) {
        if (!k->started) {
            if (Rc4SetKey(&k->rc4, k->key, k->key_len) != kHvOk) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
            }
            k->started = true;
        }
        Rc4Crypt(&k->rc4, pbData, len);
        if (Final) {
            StopCipher(k);
        }
        err = HashAlong(h, pbData, len);
        return err != 0 ? e.Fail(err) : e.Ok();
    }
    err = StartBlockCipher(e, p, k);
    if (err != 0) {
        return e.Fail(err);
    }
    uint32_t out = len;
    uint32_t rc = SymKeyDecryptUpdate(&k->sym, pbData, len, pbData, &out);
    if (rc != 0) {
        StopCipher(k);
        return e.Fail(CipherCode(rc));
    }
    if (Final) {
        if (k->sym.buffered != 0 || (k->padding == kCspPaddingPkcs5 && out < k->block_bits / 8)) {
            StopCipher(k);
            return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
        }
        rc = SymKeyDecryptFinal(&k->sym, pbData, &out);
        StopCipher(k);
        if (rc != 0) {
            return e.Fail(CipherCode(rc));
        }
    }
    *pdwDataLen = out;
    err = HashAlong(h, pbData, out);
    return err != 0 ? e.Fail(err) : e.Ok();
}

BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    CspEntry e("X_CPHashSessionKey");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hHash", static_cast<uint32_t>(hHash));
    TRACE_VALUE("hKey", static_cast<uint32_t>(hKey));
    TRACE_VALUE("dwFlags", dwFlags);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    HashObject* h = FindHash(p, hHash);
    if (h == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    // Only a session key has key bytes here. A pair's object holds none
    // (its private key never leaves the token), nor does an imported public
    // key: feeding their empty key field would hash zeros as if they were a
    // key, so they are refused.
    KeyObject* k = FindKey(p, hKey);
    if (k == nullptr || !IsSession(k)) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    // The key bytes as stored, whatever dwFlags says.
    DWORD err = HashAlong(h, k->key, k->key_len);
    return err != 0 ? e.Fail(err) : e.Ok();
}

}  // extern "C"
