// The older tokens' provider's key objects: creation (generated, the
// container's key pairs, derived from a hash), destruction, the key
// parameters and the certificate write with its device-change broadcast.
// Key pairs stay on the token; their key object holds the DER public key
// and the key spec. Session keys are drawn from the token's
// random generator and live here.
#include "legacy/prov/prov_keys.h"

#include <dbt.h>
#include <string.h>

#include "legacy/prov/prov_entry.h"

namespace {

// Token parameter ids, capability bits and limits used by the key code below. Bit counts are in
// bits, and kCertMax is in bytes.
enum : uint32_t {
    kFlagsRefused = 0xFDE8,  // every CPGenKey flag bit but the allowed ones
    kEkeyPinAvailable = 14,
    kEkeyFeatures = 15,
    kFeatureSsf33 = 1u << 14,
    kFeatureToken2 = 1u << 13,
    kRsaDefaultBits = 1024,
    kRsaLongBits = 2048,
    kKpRawKey = 2233,
    kPermissionsLimit = 64,
    kCryptEncryptDecrypt = 3,  // CRYPT_ENCRYPT | CRYPT_DECRYPT
    kCertMax = 8192,
    kBroadcastTimeoutMs = 1,
    kDeviceChangeAll = 0xFFFF,
};

// One row per session algorithm, with every size in bits. keyBits sets the key buffer length as
// keyBits/8 bytes.
struct KeyDefaults {
    uint32_t algId;
    uint32_t blockBits;
    uint32_t ivBits;
    uint32_t mode;
    uint32_t modeBits;
    uint32_t keyBits;
    uint32_t padding;
    uint32_t effectiveBits;
};

// For example, the 3DES row gives a 24-byte key buffer. RC4 has no block, IV or mode, and only RC2
// carries an effective length, which is what KP_EFFECTIVE_KEYLEN answers.
const KeyDefaults kDefaults[] = {
    {kProvAlgDes, 64, 64, kProvModeCbc, 64, 64, 1, 0},
    {kProvAlgRc2, 64, 64, kProvModeCbc, 0, 128, 1, 128},
    {kProvAlg3Des, 64, 64, kProvModeCbc, 64, 192, 1, 0},
    {kProvAlgSsf33, 128, 128, kProvModeEcb, 0, 128, 1, 0},
    {kProvAlgSsf33Alias, 128, 128, kProvModeEcb, 0, 128, 1, 0},
    {kProvAlgToken2, 128, 128, kProvModeCbc, 0, 256, 1, 0},
    {kProvAlgRc4, 0, 0, 0, 0, 128, 0, 0},
};

bool IsTokenCipher(uint32_t algId) {
    return algId == kProvAlgSsf33 || algId == kProvAlgSsf33Alias || algId == kProvAlgToken2;
}

bool IsDesFamily(uint32_t algId) {
    return algId == kProvAlgDes || algId == kProvAlgRc2 || algId == kProvAlg3Des;
}

// The random bytes a session key is drawn from, wiped when done.
struct Wiped {
    // The destructor wipes the random bytes on every return path of GenSessionKey.
    uint8_t bytes[kProvKeyRandomBytes] = {};
    ~Wiped() { SecureZeroMemory(bytes, sizeof(bytes)); }
};

// A token cipher's key needs its bit in the token's capability word.
uint32_t CheckTokenCipher(XcKeyHandle token, uint32_t algId) {
    uint32_t word = 0;
    uint32_t length = sizeof(word);
    // The capability word must come back at exactly its size. Any failure reads as "not
    // supported".
    if (XC_GetEkeyParam(token, kEkeyFeatures, &word, &length, 0) != kXcOk || length != sizeof(word)) {
        return kProvNteBadAlgid;
    }
    // Token2 needs kFeatureToken2, and both SSF33 ids need kFeatureSsf33.
    const uint32_t needed = algId == kProvAlgToken2 ? kFeatureToken2 : kFeatureSsf33;
    return (word & needed) != 0 ? kProvOk : kProvNteBadAlgid;
}

uint32_t GenSessionKey(const ProvCallContext& ctx, ProvKey* key, DWORD dwFlags) {
    Wiped random;
    // Random is drawn from the token first, so a session key is never made without the token
    // answering.
    if (XC_GenRandom(ctx.key, random.bytes, sizeof(random.bytes)) != kXcOk) {
        return kProvNteFail;
    }
    // Only the token ciphers need the login step to succeed; the others do not.
    if (IsTokenCipher(key->algId) && ProvLoginStep(ctx.key) != kProvOk) {
        return kProvScardWrongChv;
    }
    // Copies as many random bytes as the key buffer holds, for example 24 for 3DES, and zeroes the
    // IV.
    const uint32_t n = static_cast<uint32_t>(key->keyBytes.size());
    memcpy(key->keyBytes.data(), random.bytes, n);
    memset(key->iv, 0, sizeof(key->iv));
    if ((dwFlags & kProvCryptCreateSalt) != 0) {
        // The salt comes from the random bytes the key was drawn from and
        // never from before the key: a key of fewer than 11 bytes takes
        // the bytes that follow it.
        const uint32_t rc = ProvSaltFromRandom(random.bytes, n, key->salt);
        if (rc != kProvOk) {
            return rc;
        }
        key->hasSalt = true;
        key->saltBits = kProvSaltBytes * 8;
        // A salted key reports kProvSaltedKeyBits as its key length from here on.
        key->keyBits = kProvSaltedKeyBits;
    }
    return kProvOk;
}

uint32_t GenKeyPair(const ProvCallContext& ctx, ProvKey* key, uint32_t algId, DWORD dwFlags) {
    // The upper 16 bits of the flags are the bit length, and 0 means 1024. For example, 0x08000000
    // asks for 2048 and 0x05000000 (1280) is accepted but yields 1024. 0x02000000 (512) is
    // refused.
    uint32_t bits = dwFlags >> 16;
    if (bits == 0) {
        bits = kRsaDefaultBits;
    }
    if (bits < kRsaDefaultBits || bits > kRsaLongBits) {
        return kProvErrorInvalidParameter;
    }
    // Only the token's two sizes exist: exactly 2048 gives 2048, every
    // other accepted size 1024.
    uint32_t type = ProvXcSpecOf(algId);
    if (bits == kRsaLongBits) {
        type |= kProvKeySpec2048;
        key->blockBits = kRsaLongBits;
    }
    // The login step's result is ignored; XC_GenRSAKey's result decides.
    ProvLoginStep(ctx.key);
    const uint32_t xc = XC_GenRSAKey(ctx.container, type);
    if (xc != kXcOk) {
        return ProvWriteFailure(xc);
    }
    key->xcSpec = type;
    key->container = ctx.container;
    // Reads back the newly made pair's DER public key. keyBits then holds its length in bytes.
    if (ProvReadKeyPair(ctx.container, type, &key->keyBytes) != kProvOk) {
        return kProvNteFail;
    }
    key->keyBits = static_cast<uint32_t>(key->keyBytes.size());
    return kProvOk;
}

// KP_MODE: the table of the DES family and the token ciphers.
uint32_t SetMode(ProvKey* key, uint32_t mode) {
    // For the DES family, CBC and ECB use a 64-bit block. OFB and CFB use 8-bit feedback with a
    // 64-bit IV, and ECB has no IV. An unknown mode leaves the key unchanged.
    if (IsDesFamily(key->algId)) {
        switch (mode) {
        case kProvModeCbc:
            key->ivBits = 64;
            key->blockBits = 64;
            key->modeBits = 64;
            break;
        case kProvModeEcb:
            key->ivBits = 0;
            key->blockBits = 64;
            key->modeBits = 64;
            break;
        case kProvModeOfb:
        case kProvModeCfb:
            key->ivBits = 64;
            key->blockBits = 8;
            key->modeBits = 8;
            break;
        default:
            return kProvNteFail;
        }
        key->mode = mode;
        return kProvOk;
    }
    if (IsTokenCipher(key->algId)) {
        // Token ciphers take only CBC or ECB. Either one resets IV, block and key length, so
        // keyBits returns to 256 or 128 even after salting.
        if (mode != kProvModeCbc && mode != kProvModeEcb) {
            return kProvNteBadFlags;
        }
        key->ivBits = 128;
        key->blockBits = 128;
        key->keyBits = key->algId == kProvAlgToken2 ? 256 : 128;
        key->mode = mode;
        return kProvOk;
    }
    // RC4 and key pairs have no mode.
    return kProvNteBadKey;
}

uint32_t SetEffectiveKeyLength(ProvKey* key, uint32_t bits) {
    // RC2 takes 40, 56, 64 or 128 and sets both lengths, which shortens the session key bytes, for
    // example to 5 for 40. RC4 accepts 40 or 128 without changing anything.
    if (key->algId == kProvAlgRc2 && (bits == 40 || bits == 56 || bits == 64 || bits == 128)) {
        key->effectiveBits = bits;
        key->keyBits = bits;
        return kProvOk;
    }
    if (key->algId == kProvAlgRc4 && (bits == 40 || bits == 128)) {
        return kProvOk;
    }
    return kProvNteBadType;
}

// The length a certificate's outer SEQUENCE gives, 0 when it gives none
// that could be a certificate.
uint32_t CertificateLength(const uint8_t* der) {
    // Reads a DER SEQUENCE header. The short form adds 2 header bytes (30 7F gives 129). The long
    // form takes one or two length bytes (30 82 04 00 gives 1024 + 4 = 1028). The indefinite form,
    // longer length fields and anything above kCertMax give 0.
    if (der[0] != 0x30) {
        return 0;
    }
    const uint8_t first = der[1];
    if (first < 0x80) {
        return first + 2u;
    }
    const uint32_t count = first & 0x7Fu;
    if (count == 0 || count > 2) {
        return 0;
    }
    uint32_t length = 0;
    for (uint32_t i = 0; i < count; ++i) {
        length = (length << 8) | der[2 + i];
    }
    length += count + 2;
    return length <= kCertMax ? length : 0;
}

// Sends WM_DEVICECHANGE to all top-level windows. The header's size covers only DEV_BROADCAST_HDR,
// and the 1 ms timeout limits how long each window can hold up the write.
void BroadcastDeviceChange() {
    struct {
        DEV_BROADCAST_HDR header;
        uint32_t zero;
    } message = {};
    message.header.dbch_size = sizeof(DEV_BROADCAST_HDR);
    message.header.dbch_devicetype = 0;
    SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, kDeviceChangeAll, reinterpret_cast<LPARAM>(&message),
                        SMTO_NORMAL, kBroadcastTimeoutMs, nullptr);
}

uint32_t WriteCertificate(const ProvCallContext& ctx, const ProvKey& key, const uint8_t* der) {
    // Certificates belong to key pairs only.
    if (!ProvIsRsaAlg(key.algId)) {
        return kProvNteBadKey;
    }
    const uint32_t length = CertificateLength(der);
    if (length == 0) {
        return kProvNteBadData;
    }
    // Parsing exactly length bytes as an X.509 certificate is the only check; the context is freed
    // at once.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (cert == nullptr) {
        return kProvNteBadData;
    }
    CertFreeCertificateContext(cert);
    // A key object without a container, such as an imported public key, writes into the context's
    // container.
    const XcContainerHandle container = key.container != 0 ? key.container : ctx.container;
    ProvLoginStep(ctx.key);
    const uint32_t xc = XC_WriteCert(container, der, length, ProvXcSpecOf(key.algId) & 0xFF);
    if (xc != kXcOk) {
        return ProvWriteFailure(xc);
    }
    // After a successful write, the position's customer check is forgotten and windows are told
    // the device changed.
    ProvForgetCustomerCheck(ctx.position);
    BroadcastDeviceChange();
    return kProvOk;
}

BOOL ReadCertificate(const ProvCallContext& ctx, const ProvKey& key, BYTE* pbData, DWORD* pdwDataLen) {
    if (!ProvIsRsaAlg(key.algId)) {
        return ProvFail(kProvNteBadKey);
    }
    const XcContainerHandle container = key.container != 0 ? key.container : ctx.container;
    const uint32_t kind = ProvXcSpecOf(key.algId) & 0xFF;
    uint32_t length = 0;
    // Two-pass read: the size first, which must be 1 to kCertMax bytes, then the bytes themselves.
    // Every failure is NTE_BAD_KEY.
    if (XC_ReadCert(container, nullptr, &length, kind) != kXcOk || length == 0 || length > kCertMax) {
        return ProvFail(kProvNteBadKey);
    }
    std::vector<uint8_t> der(length);
    if (XC_ReadCert(container, der.data(), &length, kind) != kXcOk) {
        return ProvFail(kProvNteBadKey);
    }
    return ProvAnswer(der.data(), length, pbData, pdwDataLen);
}

}  // namespace

// ---- Shared with the blob entry points ----

bool ProvIsKeyPairId(uint32_t algId) {
    // The two key spec ids, or any RSA algorithm.
    return algId == kProvAtKeyExchange || algId == kProvAtSignature || ProvIsRsaAlg(algId);
}

uint32_t ProvXcSpecOf(uint32_t algId) {
    // AT_KEYEXCHANGE and the RSA key-exchange algorithm give the exchange spec. Every other id,
    // session algorithms included, gives the signature spec. The top byte of algId is kept, which
    // is why callers mask with 0xFF.
    const uint32_t low = (algId == kProvAtKeyExchange || algId == kProvAlgRsaKeyx) ? kProvKeySpecExchange
                                                                                    : kProvKeySpecSignature;
    return (algId & 0xFF000000u) | low;
}

uint32_t ProvSetKeyDefaults(ProvKey* key, uint32_t algId) {
    if (ProvIsKeyPairId(algId)) {
        // Key pair objects get the RSA algorithm of their spec and 1024 bits. Their key bytes stay
        // empty until they are read from the token.
        key->algId = ProvXcSpecOf(algId & 0xFFFF) == kProvKeySpecExchange ? kProvAlgRsaKeyx : kProvAlgRsaSign;
        key->blockBits = kRsaDefaultBits;
        key->xcSpec = ProvXcSpecOf(key->algId);
        return kProvOk;
    }
    for (const KeyDefaults& d : kDefaults) {
        if (d.algId != algId) {
            continue;
        }
        key->algId = algId;
        key->blockBits = d.blockBits;
        key->ivBits = d.ivBits;
        key->mode = d.mode;
        key->modeBits = d.modeBits;
        key->keyBits = d.keyBits;
        key->padding = d.padding;
        key->effectiveBits = d.effectiveBits;
        // Vector growth can throw, and an exception must not leave the C entry points, so it
        // becomes a memory error.
        try {
            key->keyBytes.assign(d.keyBits / 8, 0);
        } catch (...) {
            return kProvErrorNotEnoughMemory;
        }
        return kProvOk;
    }
    return kProvNteBadAlgid;
}

uint32_t ProvSessionKeyBytes(const ProvKey& key) {
    // Capped at the buffer size. This keeps a salted key, whose keyBits exceeds its buffer, from
    // reading past it, and gives RC2 at 40 bits 5 of its 16 bytes.
    const uint32_t n = key.keyBits / 8;
    const uint32_t have = static_cast<uint32_t>(key.keyBytes.size());
    return n < have ? n : have;
}

uint32_t ProvReadKeyPair(XcContainerHandle container, uint32_t xcSpec, std::vector<uint8_t>* der) {
    ProvTokenRsa rsa(container, xcSpec);
    // NTE_NO_KEY when the token yields no readable public key for the spec.
    return rsa.ReadPublicKey(der) ? kProvOk : kProvNteNoKey;
}

uint32_t ProvLoginStep(XcKeyHandle token) {
    char answer[4] = {};
    uint32_t length = sizeof(answer);
    // Only whether the token answers the query counts; the answer's bytes are not used.
    return XC_GetEkeyParam(token, kEkeyPinAvailable, answer, &length, 0) == kXcOk ? kProvOk : kProvScardWrongChv;
}

uint32_t ProvWriteFailure(uint32_t xc) {
    return (xc == kProvXcTokenFull || xc == kProvXcTokenHasCertificate) ? kProvNteTokenKeysetStorageFull
                                                                        : kProvNteFail;
}


// ---- Entry points ----

extern "C" {

BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    if (ProvBadOut(phKey)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    *phKey = 0;
    ProvCallContext ctx;
    uint32_t rc = ProvContextForCall(hProv, &ctx);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    // Flags are checked before the token is touched.
    if ((dwFlags & kFlagsRefused) != 0) {
        return ProvFail(kProvNteBadFlags);
    }
    ProvCallSilence silence(ctx.silent);
    // Token ciphers are checked against the token's capabilities before any key object is made.
    if (IsTokenCipher(Algid)) {
        rc = CheckTokenCipher(ctx.key, Algid);
        if (rc != kProvOk) {
            return ProvFail(rc);
        }
    }
    ProvNewKeyHolder key;
    if (key.get() == nullptr) {
        return ProvFail(kProvErrorNotEnoughMemory);
    }
    rc = ProvSetKeyDefaults(key.get(), Algid);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    if ((dwFlags & kProvCryptExportable) != 0) {
        key->permissions |= kProvCryptExport;
    }
    // Key pair ids generate on the token; everything else draws a session key.
    rc = ProvIsKeyPairId(Algid) ? GenKeyPair(ctx, key.get(), Algid, dwFlags) : GenSessionKey(ctx, key.get(), dwFlags);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    *phKey = key.Release();
    return TRUE;
}

BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    if (ProvBadOut(phUserKey)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    *phUserKey = 0;
    ProvCallContext ctx;
    const uint32_t rc = ProvContextForCall(hProv, &ctx);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    // Only the two specs, or an RSA algorithm, name a user key.
    if (!ProvIsKeyPairId(dwKeySpec)) {
        return ProvFail(kProvNteBadKey);
    }
    ProvCallSilence silence(ctx.silent);
    const uint32_t spec = ProvXcSpecOf(dwKeySpec) & 0xFF;
    uint32_t flags = 0;
    uint32_t length = sizeof(flags);
    // The container's key flags must have the spec's bit set, so a container without that pair
    // answers NTE_NO_KEY.
    if (ctx.container == 0 ||
        XC_GetContainerParam(ctx.container, kProvContainerKeyFlags, &flags, &length, 0) != kXcOk ||
        (flags & spec) == 0) {
        return ProvFail(kProvNteNoKey);
    }
    ProvNewKeyHolder key;
    if (key.get() == nullptr) {
        return ProvFail(kProvErrorNotEnoughMemory);
    }
    // Cannot fail here, since dwKeySpec already passed ProvIsKeyPairId.
    ProvSetKeyDefaults(key.get(), dwKeySpec);
    uint32_t bits = 0;
    length = sizeof(bits);
    const uint32_t id = spec == kProvKeySpecExchange ? kProvContainerExchangeBits : kProvContainerSignatureBits;
    if (XC_GetContainerParam(ctx.container, id, &bits, &length, 0) != kXcOk || bits == 0) {
        return ProvFail(kProvNteNoKey);
    }
    key->blockBits = bits;
    // The 2048 flag goes into the spec only for exactly 2048 bits, so the public key read below
    // comes from the right pair.
    key->xcSpec = ProvXcSpecOf(dwKeySpec) | (bits == kRsaLongBits ? static_cast<uint32_t>(kProvKeySpec2048) : 0u);
    key->container = ctx.container;
    if (ProvReadKeyPair(ctx.container, key->xcSpec, &key->keyBytes) != kProvOk) {
        return ProvFail(kProvNteNoKey);
    }
    key->keyBits = static_cast<uint32_t>(key->keyBytes.size());
    *phUserKey = key.Release();
    return TRUE;
}

// A key object is not tied to its context, so it can be destroyed after
// the context that made it was released.
BOOL WINAPI CPDestroyKey(HCRYPTPROV, HCRYPTKEY hKey) {
    // A zero handle succeeds with nothing to destroy.
    if (hKey == 0) {
        return TRUE;
    }
    ProvKey* key = ProvFindKey(hKey);
    if (key == nullptr) {
        return ProvFail(kProvNteBadKey);
    }
    ProvDeleteKey(key);
    return TRUE;
}

BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD) {
    // Each parameter reads a fixed number of bytes from pbData; the length argument is not used.
    if (ProvBadOut(pbData)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    ProvCallContext ctx;
    uint32_t rc = ProvContextForCall(hProv, &ctx);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    ProvKey* key = ProvFindKey(hKey);
    if (key == nullptr) {
        return ProvFail(kProvNteBadKey);
    }
    uint32_t value = 0;
    switch (dwParam) {
    case KP_IV:
        // Copies ivBits/8 bytes: 8 for DES CBC, 16 for the token ciphers, 0 for DES ECB and RC4.
        // ProvEndCipher follows each change to the IV, mode, salted key or raw key bytes.
        memcpy(key->iv, pbData, key->ivBits / 8);
        ProvEndCipher(key);
        return TRUE;
    case KP_SALT:
        memcpy(key->salt, pbData, kProvSaltBytes);
        key->hasSalt = true;
        key->saltBits = kProvSaltBytes * 8;
        return TRUE;
    case KP_PADDING:
        // Padding is accepted and ignored; the key keeps its default.
        return TRUE;
    case KP_MODE:
        memcpy(&value, pbData, sizeof(value));
        rc = SetMode(key, value);
        if (rc != kProvOk) {
            return ProvFail(rc);
        }
        ProvEndCipher(key);
        return TRUE;
    case KP_MODE_BITS:
        memcpy(&key->modeBits, pbData, sizeof(key->modeBits));
        return TRUE;
    case KP_PERMISSIONS:
        memcpy(&value, pbData, sizeof(value));
        // Values of 64 or more are refused. Bits are only ever added, so permissions can grow but
        // never shrink.
        if (value >= kPermissionsLimit) {
            return ProvFail(kProvNteBadType);
        }
        key->permissions |= value;
        return TRUE;
    case KP_SALT_EX: {
        CRYPT_DATA_BLOB blob;
        memcpy(&blob, pbData, sizeof(blob));
        // A non-empty salt needs data. A key without a salt, or a key pair, accepts the call and
        // changes nothing.
        if (blob.cbData != 0 && blob.pbData == nullptr) {
            return ProvFail(kProvErrorInvalidParameter);
        }
        if (key->hasSalt && !ProvIsRsaAlg(key->algId)) {
            // At most 11 bytes into the salt and what fits into the key
            // after its fifth byte: nothing outside either buffer.
            ProvApplySaltEx(blob.pbData, blob.cbData, key->salt, key->keyBytes.data(),
                            static_cast<uint32_t>(key->keyBytes.size()), nullptr, nullptr);
            ProvEndCipher(key);
        }
        return TRUE;
    }
    case KP_EFFECTIVE_KEYLEN:
        memcpy(&value, pbData, sizeof(value));
        rc = SetEffectiveKeyLength(key, value);
        return rc == kProvOk ? TRUE : ProvFail(rc);
    case KP_CERTIFICATE: {
        ProvCallSilence silence(ctx.silent);
        rc = WriteCertificate(ctx, *key, pbData);
        return rc == kProvOk ? TRUE : ProvFail(rc);
    }
    case kKpRawKey:
        // A key pair's buffer is its DER public key, not key bytes.
        if (ProvIsRsaAlg(key->algId)) {
            return ProvFail(kProvNteBadKey);
        }
        // Writes exactly the session key's length of bytes from pbData.
        memcpy(key->keyBytes.data(), pbData, ProvSessionKeyBytes(*key));
        ProvEndCipher(key);
        return TRUE;
    default:
        return ProvFail(kProvNteBadType);
    }
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD) {
    // A data pointer of -1 is refused, alongside a bad length pointer.
    if (ProvBadOut(pdwDataLen) || pbData == reinterpret_cast<BYTE*>(static_cast<intptr_t>(-1))) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    ProvCallContext ctx;
    const uint32_t rc = ProvContextForCall(hProv, &ctx);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    ProvKey* key = ProvFindKey(hKey);
    if (key == nullptr) {
        return ProvFail(kProvNteBadKey);
    }
    switch (dwParam) {
    case KP_IV:
        return ProvAnswer(key->iv, key->ivBits / 8, pbData, pdwDataLen);
    case KP_SALT:
        // A key without a salt answers none (length 0).
        return ProvAnswer(key->salt, key->saltBits != 0 ? static_cast<uint32_t>(kProvSaltBytes) : 0u, pbData,
                          pdwDataLen);
    case KP_PADDING:
        return ProvAnswer(&key->padding, 4, pbData, pdwDataLen);
    case KP_MODE:
        return ProvAnswer(&key->mode, 4, pbData, pdwDataLen);
    case KP_MODE_BITS:
        return ProvAnswer(&key->modeBits, 4, pbData, pdwDataLen);
    case KP_PERMISSIONS:
        // Reading permissions also adds encrypt and decrypt to the key object for good.
        key->permissions |= kCryptEncryptDecrypt;
        return ProvAnswer(&key->permissions, 4, pbData, pdwDataLen);
    case KP_ALGID:
        return ProvAnswer(&key->algId, 4, pbData, pdwDataLen);
    case KP_BLOCKLEN:
        return ProvAnswer(&key->blockBits, 4, pbData, pdwDataLen);
    case KP_KEYLEN:
        return ProvAnswer(&key->keyBits, 4, pbData, pdwDataLen);
    case KP_EFFECTIVE_KEYLEN:
        // Only RC2 has an effective length; every other algorithm answers length 0.
        return ProvAnswer(&key->effectiveBits, key->algId == kProvAlgRc2 ? 4 : 0, pbData, pdwDataLen);
    case KP_CERTIFICATE: {
        ProvCallSilence silence(ctx.silent);
        return ReadCertificate(ctx, *key, pbData, pdwDataLen);
    }
    default:
        return ProvFail(kProvNteBadType);
    }
}

BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    if (ProvBadOut(phKey)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    *phKey = 0;
    ProvCallContext ctx;
    uint32_t rc = ProvContextForCall(hProv, &ctx);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    // Key pairs cannot be derived from a hash.
    if (ProvIsKeyPairId(Algid)) {
        return ProvFail(kProvNteBadAlgid);
    }
    ProvHash* hash = ProvFindHash(hBaseData);
    // A hash without a digest (SSL3_SHAMD5) cannot give key bytes.
    if (hash == nullptr || !hash->hasDigest) {
        return ProvFail(kProvNteBadHash);
    }
    ProvNewKeyHolder key;
    if (key.get() == nullptr) {
        return ProvFail(kProvNteFail);
    }
    // A key object that cannot be made, an unknown algorithm included, is
    // NTE_FAIL here.
    if (ProvSetKeyDefaults(key.get(), Algid) != kProvOk) {
        return ProvFail(kProvNteFail);
    }
    if ((dwFlags & kProvCryptExportable) != 0) {
        key->permissions |= kProvCryptExport;
    }
    // Checked only after the key object is made. A hash that has received no data is refused and
    // left unfinished.
    if (!hash->gotData) {
        return ProvFail(kProvNteBadHashState);
    }
    // The hash is finished here, so later ProvHashAdd calls on it fail with kProvNteBadHashState.
    rc = ProvFinishHash(hash);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    // Fills the whole key buffer from the finished hash value according to the hash's algorithm.
    rc = ProvDeriveKeyBytes(hash->algId, hash->value, hash->valueBytes, static_cast<uint32_t>(key->keyBytes.size()),
                            key->keyBytes.data());
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    *phKey = key.Release();
    return TRUE;
}

}  // extern "C"
