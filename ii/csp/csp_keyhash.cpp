// The provider's key pairs, hashes and signatures: the key objects of the
// container's two pairs (the private keys stay on the token), their
// parameters and public-key export; the hash objects over the algorithm
// library's digests; signing on the token after the PIN step; verification
// with a pair's key on the token (RSA in software with its public key, SM2
// by the card) and with an imported public key in software.
#include <string.h>

#include <new>
#include <stdexcept>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_lib.h"
#include "libs/alg/hash_api.h"
#include "libs/alg/padding.h"
#include "ii/csp/csp_blob.h"
#include "ii/csp/csp_internal.h"
#include "ii/csp/csp_keysetup.h"
#include "ii/csp/csp_sign_util.h"
#include "libs/oslayer/logger.h"
#include "ii/slot/token/container.h"
#include "ii/slot/dialogs/pin_entry.h"
#include "ii/slot/dialogs/pin_ui.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/dialogs/slot_sign_ex.h"

namespace csp {

HashObject::~HashObject() {
    if (digest.hashCtx != nullptr) {
        HashFree(digest.hashCtx);
        digest.hashCtx = nullptr;
    }
    ii_alg::Wipe(value, sizeof value);
    if (!sign_data.empty()) {
        ii_alg::Wipe(sign_data.data(), sign_data.size());
    }
}

namespace {

constexpr uint32_t kRsa1Magic = 0x31415352;  // "RSA1"
constexpr DWORD kPinCancelled = 0x8010006Eu;  // SCARD_W_CANCELLED_BY_USER
constexpr DWORD kWaitedTooLong = 0x80100007u;  // SCARD_F_WAITED_TOO_LONG

void PutU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

DWORD ReadPublicBlob(uint32_t slot_index, KeyObject* k) {
    RsaKeyRecord rec;
    memset(&rec, 0, sizeof rec);
    uint32_t rc = ContainerReadPubKey(g_entries[slot_index].slot_id, k->container, k->spec, &rec);
    if (rc != 0) {
        TRACE_ERROR("Call ContainerReadPubKey", rc);
        return static_cast<DWORD>(NTE_FAIL);
    }
    uint8_t* b = k->pub_blob;
    memset(b, 0, sizeof k->pub_blob);
    b[0] = PUBLICKEYBLOB;
    b[1] = CUR_BLOB_VERSION;
    PutU32(b + 4, k->alg);
    if ((rec.bits & 0x80000000u) != 0) {
        // SM2: bit length 256, then x and y, each little-endian in the first
        // 32 bytes of a 64-byte field.
        PutU32(b + 8, 256);
        memcpy(b + 12, rec.modulus + 4, 32);
        ReverseBytes(b + 12, 32);
        memcpy(b + 76, rec.modulus + 36, 32);
        ReverseBytes(b + 76, 32);
        k->pub_blob_len = 140;
        return 0;
    }
    uint32_t bytes = rec.bits / 8;
    if ((bytes != 128 && bytes != 256) || rec.exponent_len == 0 || rec.exponent_len > 4) {
        return static_cast<DWORD>(NTE_BAD_DATA);
    }
    uint32_t e = 0;
    for (uint32_t i = 0; i < rec.exponent_len; ++i) {
        e = (e << 8) | rec.exponent[i];
    }
    PutU32(b + 8, kRsa1Magic);
    PutU32(b + 12, rec.bits);
    PutU32(b + 16, e);
    memcpy(b + 20, rec.modulus, bytes);
    ReverseBytes(b + 20, bytes);
    k->pub_blob_len = 20 + bytes;
    ii_alg::Wipe(&rec, sizeof rec);
    return 0;
}

bool FinishHash(HashObject* h) {
    if (h->finished || h->alg == CALG_SSL3_SHAMD5) {
        return h->finished;
    }
    uint32_t len = sizeof h->value;
    if (DigestFinal(&h->digest, h->value, &len) != 0) {
        return false;
    }
    h->value_len = len;
    h->finished = true;
    return true;
}

DWORD AssureUserPinVerified(uint32_t slot_index, bool silent, bool renewal) {
    uint32_t id = g_entries[slot_index].slot_id;
    uint8_t changed = 0;
    if (SlotGetUserPinChangeState(id, &changed) != 0 || changed == 0) {
        TRACE_ERROR("CheckDefaulPinIsChanged", static_cast<uint32_t>(NTE_PERM));
        return static_cast<DWORD>(NTE_PERM);
    }
    // A PIN the token library cached for this token is tried first, then
    // the PIN dialog asks. A PIN the card refuses brings the wrong-PIN
    // message with the tries left (or the blocked one); its Retry shows
    // the dialog again, never the cache. A silent context shows nothing.
    uint8_t pin[SLOT_PIN_CACHE_MAX + 1];
    uint32_t len = SLOT_PIN_CACHE_MAX;
    bool cached = SlotGetCachedPin(id, pin, &len) == 0;
    DWORD result = 0;
    for (;;) {
        if (!cached) {
            if (silent) {
                result = kPinCancelled;
                break;
            }
            // Any way the dialog ends without a PIN counts as a cancel:
            // the user's Cancel, and a dialog library that cannot be had.
            len = 0;
            uint32_t rc = ii_slot::GetUserInputPin(pin, &len, renewal);
            if (rc != 0) {
                TRACE_ERROR("Call GetUserInputPin", rc);
                result = kPinCancelled;
                break;
            }
        }
        cached = false;
        uint32_t rc = SlotVerifyPin(id, 1, pin, len);
        ii_alg::Wipe(pin, sizeof pin);
        if (rc == 0) {
            result = 0;
            break;
        }
        TRACE_ERROR("Call SlotVerifyPin", rc);
        if (silent) {
            result = static_cast<DWORD>(NTE_FAIL);
            break;
        }
        const uint32_t answer = ii_slot::ShowPinErrorMessage(ii_slot::FindOwnerWindow(1), rc, renewal);
        if (answer != ii_slot::kPinUiRetry) {
            result = static_cast<DWORD>(NTE_FAIL);
            break;
        }
    }
    ii_alg::Wipe(pin, sizeof pin);
    if (result == static_cast<DWORD>(NTE_FAIL)) {
        TRACE_ERROR("CspAssureUserPinVerified lResult=", result);
        return static_cast<DWORD>(NTE_PERM);
    }
    return result;
}

DWORD ReadContainerRecord(const ProvObject* p, ContainerInfo* info) {
    uint32_t slot = ProvSlot(p);
    if (slot == kNoTokenEntry || p->container == kNoContainer) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    uint32_t rc = ContainerGetInfo(g_entries[slot].slot_id, p->container, info);
    if (rc != 0) {
        TRACE_ERROR("Call ContainerGetInfo", rc);
        return static_cast<DWORD>(NTE_FAIL);
    }
    return 0;
}

}  // namespace csp

using namespace csp;

namespace {

struct PairView {
    bool private_present;
    bool has_cert;
    bool sm2;
    uint32_t units;
    uint32_t cert_len;
};

PairView Pair(const ContainerInfo& c, uint32_t spec) {
    PairView v{};
    if (spec == AT_SIGNATURE) {
        v.private_present = (c.sig_pri_flags & 1) != 0;
        v.has_cert = (c.sig_cert_flags & 1) != 0;
        v.sm2 = c.sig_sm2 != 0;
        v.units = c.sig_size;
        v.cert_len = c.sig_cert_len;
    } else {
        v.private_present = (c.exch_pri_flags & 1) != 0;
        v.has_cert = (c.exch_cert_flags & 1) != 0;
        v.sm2 = c.exch_sm2 != 0;
        v.units = c.exch_size;
        v.cert_len = c.exch_cert_len;
    }
    if (v.sm2) {
        v.units = 0;
    }
    return v;
}

bool IsHashAlg(ALG_ID alg) { return HashValueLength(alg) != 0; }

// How hashed data matters for signing: 1 plain data, 2 transaction data
// that the key shows for confirmation, 3 data refused for this algorithm;
// 0 with *err for a failed check. Only SHA-256, and SM3 on cards that
// confirm SM3 signatures (confirms_sm3), ask the token library; the check
// sees each call's data alone, so a document split over two calls is not
// transaction data (device lock held). For every other algorithm the
// answer is 1 whatever the data, so the token library is not asked: asking
// would read the card's character set and parse each chunk as a document
// on every call, and the parser's size bound would refuse a large SHA-1
// hash that has nothing to show on the key.
// CPHashData therefore takes the device lock only for this token work
// (SHA-256, SM3 on a token): other hashes never wait on another process's
// card work, and only the provider's own mutex guards them.
uint32_t ClassifyData(uint32_t slot, ALG_ID alg, bool confirms_sm3, const BYTE* data, DWORD len, DWORD* err) {
    if (alg != CALG_SHA_256 && !(alg == CALG_SM3 && confirms_sm3)) {
        return 1;
    }
    if (slot == kNoTokenEntry) {
        // No token to read the character set from: SHA-256 data cannot be
        // shown on a key, SM3 data is plain.
        return alg == CALG_SHA_256 ? 3 : 1;
    }
    uint32_t type = 0;
    uint32_t rc = SlotParseSignData(g_entries[slot].slot_id, alg, data, len, &type);
    if (rc != 0) {
        TRACE_ERROR("Call SlotParseSignData", rc);
        *err = static_cast<DWORD>(NTE_BAD_DATA);
        return 0;
    }
    if (type < 1 || type > 3) {
        *err = static_cast<DWORD>(NTE_BAD_TYPE);
        return 0;
    }
    if (alg == CALG_SHA_256 && type == 1) {
        return 3;
    }
    return type;
}

// Whether SM3 data on this slot's card goes the confirmed way (device lock
// held).
bool ConfirmsSm3(uint32_t slot) {
    return slot != kNoTokenEntry && Slot2GGetSignType(g_entries[slot].slot_id) == 0;
}

// Appends data to the kept sign data; false when the size would overflow
// or memory runs out (the kept data is then unchanged).
bool AppendSignData(HashObject* h, const BYTE* data, DWORD len) {
    const size_t have = h->sign_data.size();
    const size_t add = len;
    const size_t limit = h->sign_data.max_size();
    if (add > limit || have > limit - add) {
        return false;
    }
    try {
        if (h->sign_data.capacity() < have + add) {
            // Grow by hand so that no copy of the kept data stays behind in
            // freed memory.
            const size_t slack = 8192;
            size_t want = have + add;
            want = want <= limit - slack ? want + slack : limit;
            std::vector<uint8_t> bigger;
            bigger.reserve(want);
            bigger.assign(h->sign_data.begin(), h->sign_data.end());
            if (have != 0) {
                ii_alg::Wipe(h->sign_data.data(), have);
            }
            h->sign_data.swap(bigger);
        }
        h->sign_data.insert(h->sign_data.end(), data, data + len);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// Signing with confirmation on the key for kept transaction data: the
// token library shows the data and the card signs after the user pressed
// the key's button. The signature comes back in the interface's byte order
// like an ordinary one (device lock held, user PIN verified, buffer size
// checked).
DWORD SignConfirmed(uint32_t slot, uint8_t container, uint32_t spec, HashObject* h, BYTE* sig, DWORD* sig_len) {
#if SIZE_MAX > 0xFFFFFFFFu
    if (h->sign_data.size() > 0xFFFFFFFFu) {
        return static_cast<DWORD>(NTE_BAD_DATA);
    }
#endif
    uint32_t out_len = *sig_len;
    uint32_t rc = SlotSignHashEx(g_entries[slot].slot_id, container, spec, h->alg, h->sign_data.data(),
                                 static_cast<uint32_t>(h->sign_data.size()), sig, &out_len);
    if (rc != 0) {
        TRACE_ERROR("Call SlotSignHashEx", rc);
        switch (rc) {
            case kPinCancelled:  // rejected on the key
            case kWaitedTooLong:  // the key's time ran out
            case static_cast<uint32_t>(NTE_BAD_DATA):  // data the key cannot show
                return rc;
            default:
                return static_cast<DWORD>(NTE_FAIL);
        }
    }
    if (out_len > *sig_len) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    SignatureByteOrder(sig, out_len, h->alg == CALG_SM3);
    *sig_len = out_len;
    return 0;
}

// The SM2 message digest of verification: e = SM3(Z || message), Z from
// the user id the SM2 standard defines and the public point (x and y, 32
// bytes each, big-endian). false when the digest fails.
bool ComputeSm2Digest(const uint8_t x[32], const uint8_t y[32], const uint8_t* message, size_t len, uint8_t e[32]) {
    uint8_t z[32];
    DigestCtx d{};
    if (Sm2ComputeZ(kSm2DefaultId, x, y, z) != 0 || DigestInit(&d, CALG_SM3) != 0) {
        return false;
    }
    bool ok = DigestUpdate(&d, z, sizeof z) == 0;
    for (size_t done = 0; ok && done < len;) {
        uint32_t chunk = len - done > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(len - done);
        ok = DigestUpdate(&d, message + done, chunk) == 0;
        done += chunk;
    }
    uint32_t e_len = 32;
    ok = ok && DigestFinal(&d, e, &e_len) == 0 && e_len == 32;
    HashFree(d.hashCtx);
    return ok;
}

// SM2 verification of a signature in the interface's order (r then s, each
// little-endian). e is the hash value when it was set or no data was kept
// (signing then signs the value as it is), else the digest of the kept
// data. A pair key is verified by the card with the container's key file
// (device lock held), Z then from the pair's public key as the token holds
// it now; an imported key in software with its own point. 0 or the error
// code.
DWORD VerifySm2(uint32_t slot, uint8_t container, KeyObject* k, const HashObject* h, const BYTE* signature) {
    const bool on_card = !k->imported;
    const bool by_value = h->value_set || h->sign_data.empty();
    uint8_t rs[64];
    memcpy(rs, signature, sizeof rs);
    SignatureByteOrder(rs, sizeof rs, true);
    const uint8_t* e = h->value;
    uint32_t e_len = h->value_len;
    uint8_t x[32], y[32], digest[32];
    if (!by_value || !on_card) {
        if (on_card) {
            DWORD rc = ReadPublicBlob(slot, k);
            if (rc != 0) {
                return rc;
            }
        }
        if (k->pub_blob_len < 140) {
            return static_cast<DWORD>(NTE_BAD_KEY);
        }
        memcpy(x, k->pub_blob + 12, 32);
        ReverseBytes(x, 32);
        memcpy(y, k->pub_blob + 76, 32);
        ReverseBytes(y, 32);
    }
    if (!by_value) {
        if (!ComputeSm2Digest(x, y, h->sign_data.data(), h->sign_data.size(), digest)) {
            return static_cast<DWORD>(NTE_FAIL);
        }
        e = digest;
        e_len = sizeof digest;
    }
    if (on_card) {
        uint32_t rc = ContainerAsymVerify(g_entries[slot].slot_id, container, k->spec, e, e_len, rs, sizeof rs);
        if (rc != 0) {
            TRACE_ERROR("Call ContainerAsymVerify", rc);
            return static_cast<DWORD>(NTE_BAD_SIGNATURE);
        }
        return 0;
    }
    if (e_len != 32 || Sm2Verify(x, y, e, rs, rs + 32) != 0) {
        return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    }
    return 0;
}

}  // namespace

extern "C" {

BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    CspEntry e("X_CPGetUserKey");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("dwKeySpec", dwKeySpec);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    if (phUserKey == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    uint32_t slot = ProvSlot(p);
    ContainerInfo info;
    if (slot == kNoTokenEntry || !e.TakeDevice(g_entries[slot].slot_id) || ReadContainerRecord(p, &info) != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    PairView pair = Pair(info, dwKeySpec);
    if (!pair.private_present) {
        return e.Fail(static_cast<DWORD>(NTE_NO_KEY));
    }
    KeyObject* k = new (std::nothrow) KeyObject{};
    if (k == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    k->container = p->container;
    k->spec = dwKeySpec;
    if (dwKeySpec == AT_SIGNATURE) {
        k->alg = pair.sm2 ? CALG_SM2_SIGN : CALG_RSA_SIGN;
    } else {
        k->alg = pair.sm2 ? CALG_SM2_KEYX : CALG_RSA_KEYX;
    }
    k->key_bits = pair.units == 1 ? 1024 : pair.units == 2 ? 2048 : pair.units == 0 ? 256 : 0;
    k->block_bits = k->key_bits == 256 ? 512 : k->key_bits;
    k->permissions = CRYPT_ENCRYPT | CRYPT_DECRYPT;
    ReadPublicBlob(slot, k);  // a failure here is met again at first use
    return ListKey(e, p, k, phUserKey);
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    CspEntry e("X_CPDestroyKey");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hKey", static_cast<uint32_t>(hKey));
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (FindKey(p, hKey) == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    g_entries[ProvSlot(p)].keys.Remove(static_cast<uint64_t>(hKey));
    return e.Ok();
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwFlags) {
    CspEntry e("X_CPGetKeyParam");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hKey", static_cast<uint32_t>(hKey));
    TRACE_VALUE("dwParam", dwParam);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (pdwDataLen == nullptr || *pdwDataLen == 0xFFFFFFFFu ||
        pbData == reinterpret_cast<BYTE*>(static_cast<uintptr_t>(-1))) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    KeyObject* k = FindKey(p, hKey);
    if (k == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_KEY));
    }
    const bool session = k->spec == 0 && !k->imported;
    DWORD value = 0;
    DWORD err = 0;
    uint32_t len = *pdwDataLen;
    switch (dwParam) {
        case KP_ALGID:
            value = k->alg == AT_KEYEXCHANGE ? CALG_RSA_KEYX : k->alg == AT_SIGNATURE ? CALG_RSA_SIGN : k->alg;
            break;
        case KP_KEYLEN:
            value = k->key_bits;
            break;
        case KP_BLOCKLEN:
            value = k->block_bits;
            break;
        case KP_PERMISSIONS:
            value = k->permissions;
            break;
        case KP_SALT:
            // A session key has no salt; a pair refuses the parameter.
            if (!session) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
            }
            *pdwDataLen = 0;
            return e.Ok();
        case KP_IV:
        case KP_PADDING:
        case KP_MODE:
        case KP_MODE_BITS:
        case KP_EFFECTIVE_KEYLEN:
            // The cipher parameters belong to session keys.
            if (!session) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
            }
            if (dwParam == KP_IV) {
                err = csp::CopyOut(pbData, &len, k->iv, k->iv_bits / 8);
                *pdwDataLen = len;
                return err != 0 ? e.Fail(err) : e.Ok();
            }
            value = dwParam == KP_PADDING ? k->padding
                    : dwParam == KP_MODE ? k->mode
                    : dwParam == KP_MODE_BITS ? k->mode_bits
                                              : k->effective_bits;
            break;
        case KP_CERTIFICATE: {
            if (session || k->imported) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
            }
            uint32_t slot = ProvSlot(p);
            ContainerInfo info;
            if (!e.TakeDevice(g_entries[slot].slot_id) || ReadContainerRecord(p, &info) != 0) {
                return e.Fail(static_cast<DWORD>(NTE_FAIL));
            }
            PairView pair = Pair(info, k->spec);
            if (!pair.has_cert || pair.cert_len == 0) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
            }
            if (pbData == nullptr || len < pair.cert_len) {
                err = csp::CopyOut(nullptr, &len, nullptr, pair.cert_len);
                if (pbData != nullptr) {
                    err = ERROR_MORE_DATA;
                }
                *pdwDataLen = len;
                return err != 0 ? e.Fail(err) : e.Ok();
            }
            uint32_t got = len;
            uint32_t rc = ContainerReadCert(g_entries[slot].slot_id, k->container, k->spec, pbData, &got);
            if (rc != 0) {
                TRACE_ERROR("Call ContainerReadCert", rc);
                return e.Fail(static_cast<DWORD>(NTE_FAIL));
            }
            *pdwDataLen = got;
            return e.Ok();
        }
        default:
            return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    err = csp::CopyOut(pbData, &len, &value, sizeof value);
    *pdwDataLen = len;
    return err != 0 ? e.Fail(err) : e.Ok();
}

BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                        BYTE* pbData, DWORD* pdwDataLen) {
    CspEntry e("X_CPExportKey");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hKey", static_cast<uint32_t>(hKey));
    TRACE_VALUE("dwBlobType", dwBlobType);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (hKey == 0 || pdwDataLen == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    KeyObject* k = FindKey(p, hKey);
    if (k == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    switch (dwBlobType) {
        case PUBLICKEYBLOB: {
            if (hPubKey != 0 || (k->spec == 0 && !k->imported)) {
                return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
            }
            if (k->pub_blob_len == 0) {
                uint32_t slot = ProvSlot(p);
                if (!e.TakeDevice(g_entries[slot].slot_id)) {
                    return e.Fail(static_cast<DWORD>(NTE_FAIL));
                }
                DWORD rc = ReadPublicBlob(slot, k);
                if (rc != 0) {
                    return e.Fail(rc);
                }
            }
            uint32_t len = *pdwDataLen;
            DWORD err = csp::CopyOut(pbData, &len, k->pub_blob, k->pub_blob_len);
            *pdwDataLen = len;
            return err != 0 ? e.Fail(err) : e.Ok();
        }
        case PRIVATEKEYBLOB:
            return e.Fail(static_cast<DWORD>(NTE_BAD_KEY_STATE));
        case SIMPLEBLOB:
        case PLAINTEXTKEYBLOB:
            return ExportSessionKey(e, p, k, hPubKey, dwBlobType, pbData, pdwDataLen);
        default:
            return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    CspEntry e("X_CPCreateHash");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("Algid", Algid);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (!IsHashAlg(Algid)) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    if (dwFlags == 1) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    if (phHash == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    HashObject* h = new (std::nothrow) HashObject();
    if (h == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    h->alg = Algid;
    h->key = hKey;
    if (Algid == CALG_SSL3_SHAMD5) {
        h->value_len = 36;  // given with HP_HASHVAL only
    } else if (DigestInit(&h->digest, Algid) != 0) {
        delete h;
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    } else {
        h->value_len = HashValueLength(Algid);
    }
    uint32_t slot = ProvSlot(p);
    if (!ListNew(g_entries[slot].hashes, g_hash_counter, slot, h)) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    *phHash = static_cast<HCRYPTHASH>(h->handle);
    return e.Ok();
}

BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD) {
    CspEntry e("X_CPHashData");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hHash", static_cast<uint32_t>(hHash));
    TRACE_VALUE("dwDataLen", dwDataLen);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    HashObject* h = FindHash(p, hHash);
    if (h == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (pbData == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    // The data is classified (and kept or dropped) before the hash's own
    // state is looked at.
    uint32_t slot = ProvSlot(p);
    bool confirms_sm3 = false;
    if ((h->alg == CALG_SM3 || h->alg == CALG_SHA_256) && slot != kNoTokenEntry) {
        if (!e.TakeDevice(g_entries[slot].slot_id)) {
            return e.Fail(static_cast<DWORD>(NTE_FAIL));
        }
        confirms_sm3 = h->alg == CALG_SM3 && ConfirmsSm3(slot);
    }
    DWORD err = 0;
    uint32_t cls = ClassifyData(slot, h->alg, confirms_sm3, pbData, dwDataLen, &err);
    if (cls == 0) {
        return e.Fail(err);
    }
    if (cls == 3) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    if (cls == 2 || (cls == 1 && confirms_sm3)) {
        if (!AppendSignData(h, pbData, dwDataLen)) {
            return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
        }
    } else if (!h->sign_data.empty()) {
        ii_alg::Wipe(h->sign_data.data(), h->sign_data.size());
        h->sign_data.clear();
    }
    if (h->finished) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    }
    if (h->alg == CALG_SSL3_SHAMD5) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (DigestUpdate(&h->digest, pbData, dwDataLen) != 0) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    return e.Ok();
}

BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags) {
    CspEntry e("X_CPGetHashParam");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hHash", static_cast<uint32_t>(hHash));
    TRACE_VALUE("dwParam", dwParam);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    HashObject* h = FindHash(p, hHash);
    if (h == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (pdwDataLen == nullptr || *pdwDataLen == 0xFFFFFFFFu) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    uint32_t len = *pdwDataLen;
    DWORD err = 0;
    DWORD value = 0;
    switch (dwParam) {
        case HP_ALGID:
            value = h->alg;
            err = csp::CopyOut(pbData, &len, &value, sizeof value);
            break;
        case HP_HASHSIZE:
            value = h->value_len;
            err = csp::CopyOut(pbData, &len, &value, sizeof value);
            break;
        case HP_HASHVAL:
            if (pbData != nullptr && len >= h->value_len) {
                if (h->alg == CALG_SSL3_SHAMD5 && !h->value_set) {
                    return e.Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
                }
                if (!FinishHash(h)) {
                    return e.Fail(static_cast<DWORD>(NTE_FAIL));
                }
            }
            err = csp::CopyOut(pbData, &len, h->value, h->value_len);
            break;
        default:
            return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    *pdwDataLen = len;
    return err != 0 ? e.Fail(err) : e.Ok();
}

BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    CspEntry e("X_CPSetHashParam");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hHash", static_cast<uint32_t>(hHash));
    TRACE_VALUE("dwParam", dwParam);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    HashObject* h = FindHash(p, hHash);
    if (h == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (pbData == nullptr || pbData == reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(-1))) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    if (dwParam != HP_HASHVAL) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    // Transaction data the hash kept stays: signing still shows it on the
    // key and has the card sign it.
    memcpy(h->value, pbData, h->value_len);
    h->value_set = true;
    h->finished = true;
    return e.Ok();
}

BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    CspEntry e("X_CPDestroyHash");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hHash", static_cast<uint32_t>(hHash));
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (FindHash(p, hHash) == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    g_entries[ProvSlot(p)].hashes.Remove(static_cast<uint64_t>(hHash));
    return e.Ok();
}

BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags,
                       BYTE* pbSignature, DWORD* pdwSigLen) {
    // Asked before any lock is taken: a renewal in the certificate registrar
    // gives the PIN dialog its "Lost Pin" form.
    const bool renewal = ii_slot::H_IsUpdatingCert();
    CspEntry e("X_CPSignHash");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hHash", static_cast<uint32_t>(hHash));
    TRACE_VALUE("dwKeySpec", dwKeySpec);
    TRACE_VALUE("dwFlags", dwFlags);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (dwFlags > 7) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    HashObject* h = FindHash(p, hHash);
    if (h == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    if (pdwSigLen == nullptr || *pdwSigLen == 0xFFFFFFFFu) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    uint32_t slot = ProvSlot(p);
    ContainerInfo info;
    if (slot == kNoTokenEntry || !e.TakeDevice(g_entries[slot].slot_id) || ReadContainerRecord(p, &info) != 0) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    uint32_t id = g_entries[slot].slot_id;
    // Key choice from the two private-key flags.
    bool sig_present = (info.sig_pri_flags & 1) != 0;
    bool exch_present = (info.exch_pri_flags & 1) != 0;
    uint32_t spec = dwKeySpec;
    if (sig_present == exch_present) {
        if (ii_slot::IsOfficeProcess() && sig_present && (info.sig_cert_flags & 1) != 0) {
            spec = spec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
        }
    } else {
        spec = sig_present ? AT_SIGNATURE : AT_KEYEXCHANGE;
    }
    PairView pair = Pair(info, spec);
    if (!pair.private_present) {
        return e.Fail(static_cast<DWORD>(NTE_NO_KEY));
    }
    const bool sm2 = pair.units == 0;
    const uint32_t sig_len = sm2 ? 64 : pair.units * 128;
    if (!sm2 && sig_len == 0) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    if (h->alg == CALG_SSL3_SHAMD5 && !h->value_set) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    }
    if (!FinishHash(h)) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    if (sm2 != (h->alg == CALG_SM3)) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    if (sm2 && Slot2GGetSignType(id) != 0) {
        // The card of the older signing path has no SM2: message 15, but
        // not for a size query (the real call that follows says it) and
        // never in a silent context.
        ii_slot::ShowNoSm2Message(p->silent || pbSignature == nullptr);
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    if (pbSignature == nullptr || *pdwSigLen < sig_len) {
        bool query = pbSignature == nullptr;
        *pdwSigLen = sig_len;
        return query ? e.Ok() : e.Fail(ERROR_MORE_DATA);
    }
    if (p->verify_only) {
        return e.Fail(static_cast<DWORD>(NTE_PERM));
    }
    if (p->silent) {
        return e.Fail(static_cast<DWORD>(NTE_SILENT_CONTEXT));
    }
    DWORD rc = AssureUserPinVerified(slot, p->silent, renewal);
    if (rc != 0) {
        return e.Fail(rc);
    }
    if (!h->sign_data.empty()) {
        rc = SignConfirmed(slot, p->container, spec, h, pbSignature, pdwSigLen);
        if (rc != 0) {
            return e.Fail(rc);
        }
        return e.Ok();
    }
    int hid = CardHashId(h->alg);
    if (hid < 0) {
        TRACE_ERROR("Call _SlotGetCosHashAlg", h->alg);
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    uint8_t card_hid = static_cast<uint8_t>(hid);
    if (dwFlags & CRYPT_NOHASHOID) {
        card_hid |= kCardNoOid;
    }
    // The record read above, under the device lock still held, is the one
    // the card's key is taken from: it is not read again.
    uint32_t out_len = *pdwSigLen;
    uint32_t src = ContainerAsymSignRecord(id, &info, spec, sm2 ? 1 : 0, card_hid, h->value, h->value_len,
                                           pbSignature, &out_len);
    if (src != 0) {
        TRACE_ERROR("Call ContainerAsymSign", src);
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    SignatureByteOrder(pbSignature, out_len, sm2);
    *pdwSigLen = out_len;
    return e.Ok();
}

BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                              HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    CspEntry e("X_CPVerifySignature");
    if (!e.Locked()) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    TRACE_VALUE("hHash", static_cast<uint32_t>(hHash));
    TRACE_VALUE("dwSigLen", dwSigLen);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (szDescription != nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    }
    if (dwFlags > 7) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    HashObject* h = FindHash(p, hHash);
    if (h == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    KeyObject* k = FindKey(p, hPubKey);
    if (k == nullptr || (k->spec == 0 && !k->imported)) {  // a session key has no public half
        return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    // A pair key verifies with the pair the container holds now: the record
    // must still name its private key, and its size says whether it is SM2.
    // A public key the caller imported carries its own blob.
    const uint32_t slot = ProvSlot(p);
    const bool pair_key = !k->imported;
    bool sm2 = k->alg == CALG_SM2_SIGN || k->alg == CALG_SM2_KEYX;
    if (pair_key) {
        ContainerInfo info;
        if (slot == kNoTokenEntry || !e.TakeDevice(g_entries[slot].slot_id) || ReadContainerRecord(p, &info) != 0) {
            return e.Fail(static_cast<DWORD>(NTE_FAIL));
        }
        PairView pair = Pair(info, k->spec == AT_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE);
        if (!pair.private_present) {
            return e.Fail(static_cast<DWORD>(NTE_NO_KEY));
        }
        sm2 = pair.units == 0;
    }
    if (pbSignature == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
    if (sm2 && dwSigLen != 64) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
    if (h->alg == CALG_SSL3_SHAMD5 && !h->value_set) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    }
    if (!FinishHash(h)) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    if (sm2) {
        DWORD rc = VerifySm2(slot, p->container, k, h, pbSignature);
        return rc != 0 ? e.Fail(rc) : e.Ok();
    }
    // RSA in software with the key's public blob (the pair's, read from the
    // token at first need, or an imported one).
    if (k->pub_blob_len == 0) {
        DWORD rc = slot == kNoTokenEntry || !e.TakeDevice(g_entries[slot].slot_id) ? static_cast<DWORD>(NTE_FAIL)
                                                                                   : ReadPublicBlob(slot, k);
        if (rc != 0) {
            return e.Fail(rc);
        }
    }
    CspPublicKey pk;
    if (CspParsePublicKeyBlob(k->pub_blob, k->pub_blob_len, &pk) != kCspOk || pk.sm2) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    if (dwSigLen != pk.rsa.modulusBytes) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
    uint8_t sig[kCspRsaMaxBits / 8];
    CspReverseCopy(sig, pbSignature, dwSigLen);
    uint32_t rc = CspRsaVerifyPkcs1(&pk.rsa, h->alg, h->value, h->value_len, (dwFlags & CRYPT_NOHASHOID) ? 1 : 0,
                                    sig, dwSigLen);
    if (rc != kCspOk) {
        return e.Fail(rc == kNteFail ? static_cast<DWORD>(NTE_FAIL) : rc);
    }
    return e.Ok();
}

}  // extern "C"
