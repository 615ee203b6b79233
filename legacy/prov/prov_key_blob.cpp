// The older tokens' provider's key blobs: CPExportKey and CPImportKey.
// Every blob's length is checked exactly (prov_blob.h) before a byte of
// its body is read, and an import that fails leaves no key object and the
// container's key pairs as they were. RSA data crosses the interface
// little-endian and the token big-endian; the blob code turns it.
// Public-key operations on a key object's stored public key run in
// software (OpenSSL), private ones on the token.
#include <string.h>

#include "legacy/prov/prov_blob.h"
#include "legacy/prov/prov_entry.h"
#include "legacy/prov/prov_keys.h"
#include "legacy/xc/xc_rsa_blob.h"

namespace {

// Decodes the stored DER RSAPublicKey and returns the length of its modulus in bytes. It returns 0
// when the DER is empty or does not decode, because only a result of 1 from XcDecodeRsaPublicBlob
// counts as decoded. Callers take 0 as "unknown" and then fall back or fail.
uint32_t ModulusBytesOf(const std::vector<uint8_t>& der) {
    XcRsaPublicKey pub;
    if (der.empty() || XcDecodeRsaPublicBlob(der.data(), static_cast<uint32_t>(der.size()), &pub) != 1) {
        return 0;
    }
    return pub.modulus.length;
}

// The modulus bytes of the context container's key pair of spec (the
// exchange key for a SIMPLEBLOB without an exchange key of the caller's),
// read from the token rather than assumed.
uint32_t ContainerModulusBytes(XcContainerHandle container, uint32_t spec) {
    // Bits are read into a 4-byte word, and the length is passed in and out. The result is bits /
    // 8, so a 2048-bit pair gives 256. A container handle of 0 gives 0 without asking the token.
    uint32_t bits = 0;
    uint32_t length = sizeof(bits);
    // Any spec other than the exchange spec reads the signature pair's bit count.
    const uint32_t id = spec == kProvKeySpecExchange ? kProvContainerExchangeBits : kProvContainerSignatureBits;
    if (container == 0 || XC_GetContainerParam(container, id, &bits, &length, 0) != kXcOk) {
        return 0;
    }
    return bits / 8;
}

// ---- Export ----

uint32_t ExportSimple(const ProvCallContext& ctx, const ProvKey& key, HCRYPTKEY hPubKey, BYTE* pbData,
                      uint32_t* length) {
    // A SIMPLEBLOB wraps a session key, so a key pair of the caller's cannot be exported as one.
    if (ProvIsRsaAlg(key.algId)) {
        return kProvNteBadKey;
    }
    const ProvKey* exchange = nullptr;
    uint32_t modulusBytes = 0;
    // When the caller names the wrapping key, it must be an RSA key-exchange key object. Its
    // modulus length comes from its stored DER. When that DER is empty or does not decode, the
    // length falls back to blockBits / 8, for example 1024 bits giving 128.
    if (hPubKey != 0) {
        exchange = ProvFindKey(hPubKey);
        if (exchange == nullptr || exchange->algId != kProvAlgRsaKeyx) {
            return kProvNteBadKey;
        }
        modulusBytes = ModulusBytesOf(exchange->keyBytes);
        if (modulusBytes == 0) {
            modulusBytes = exchange->blockBits / 8;
        }
    } else {
        // The container's exchange key as it is, 1024 or 2048 bits: the
        // size query and the blob agree with it.
        modulusBytes = ContainerModulusBytes(ctx.container, kProvKeySpecExchange);
        if (modulusBytes == 0) {
            return kProvNteNoKey;
        }
    }
    // The exact blob length for this modulus length. Any failure to compute it is reported as
    // NTE_FAIL.
    uint32_t needed = 0;
    uint32_t rc = ProvKeyBlobLength(kProvSimpleBlob, modulusBytes, &needed);
    if (rc != kProvOk) {
        return kProvNteFail;
    }
    // Zero-filled so that a size query hands the encoder defined bytes. No encryption has happened
    // at that point.
    uint8_t encrypted[kProvSoftRsaMaxBytes] = {};
    // Size query: a null buffer or one too short gets the encoder's answer directly, with no token
    // access and no encryption. CPExportKey copies the length back only for kProvOk or
    // kProvErrorMoreData.
    if (pbData == nullptr || *length < needed) {
        return ProvEncodeSimpleBlob(key.algId, encrypted, modulusBytes, pbData, length);
    }
    // The public operation runs in software on the exchange key's public
    // key: the caller's key object's, or the container's read from the token.
    std::vector<uint8_t> containerKey;
    // The caller's key object supplies the public key when it holds one. Otherwise the empty local
    // vector marks that the key must be read from the token.
    const std::vector<uint8_t>* der = exchange != nullptr ? &exchange->keyBytes : &containerKey;
    if (der->empty()) {
        // The exchange key object's own container is used when it has one, otherwise the
        // context's.
        const XcContainerHandle container =
            exchange != nullptr && exchange->container != 0 ? exchange->container : ctx.container;
        if (ProvReadKeyPair(container, kProvKeySpecExchange, &containerKey) != kProvOk) {
            return kProvNteFail;
        }
        der = &containerKey;
    }
    int n = -1;
    // Encryption runs only when the public key's modulus length equals the length the blob was
    // sized for. Otherwise n stays -1 and the export fails just below, so the blob length computed
    // above always matches the ciphertext.
    if (ModulusBytesOf(*der) == modulusBytes) {
        n = ProvSoftPublicEncrypt(*der, key.keyBytes.data(), ProvSessionKeyBytes(key), encrypted);
    }
    // A failed encryption is a failure, never a blob of undefined bytes.
    if (n != static_cast<int>(modulusBytes)) {
        return kProvNteFail;
    }
    rc = ProvEncodeSimpleBlob(key.algId, encrypted, modulusBytes, pbData, length);
    // Wiped after encoding, once the blob holds its own copy.
    SecureZeroMemory(encrypted, sizeof(encrypted));
    return rc;
}

// Only key pairs have a public key blob. The key object's DER is copied, or read from its
// container with its spec when empty. It is then split into modulus and exponent, and blockBits is
// given as the blob's bit length.
uint32_t ExportPublic(const ProvKey& key, BYTE* pbData, uint32_t* length) {
    if (!ProvIsRsaAlg(key.algId)) {
        return kProvNteBadKey;
    }
    std::vector<uint8_t> der = key.keyBytes;
    if (der.empty() && ProvReadKeyPair(key.container, key.xcSpec, &der) != kProvOk) {
        return kProvNteFail;
    }
    XcRsaPublicKey pub;
    if (XcDecodeRsaPublicBlob(der.data(), static_cast<uint32_t>(der.size()), &pub) != 1) {
        return kProvNteFail;
    }
    return ProvEncodePublicKeyBlob(key.algId, key.blockBits, pub, pbData, length);
}

// ---- Import ----

uint32_t ImportSimple(const ProvCallContext& ctx, ProvKey* key, const BYTE* pbData, uint32_t dwDataLen,
                      HCRYPTKEY hPubKey) {
    // A SIMPLEBLOB carries a session key, so an RSA algorithm in its header is refused.
    if (ProvIsRsaAlg(key->algId)) {
        return kProvNteBadAlgid;
    }
    uint32_t spec = kProvKeySpecExchange;
    uint32_t modulusBytes = 0;
    // With a wrapping key named, the spec comes from that key object's algorithm and the modulus
    // length from its blockBits. The private decryption still uses the context container's pair of
    // that spec, so the container must hold one.
    if (hPubKey != 0) {
        const ProvKey* exchange = ProvFindKey(hPubKey);
        if (exchange == nullptr || !ProvIsRsaAlg(exchange->algId)) {
            return kProvNteBadKey;
        }
        // ProvXcSpecOf keeps the algorithm's top byte. Masking with 0xFF leaves only the exchange
        // or signature spec.
        spec = ProvXcSpecOf(exchange->algId) & 0xFF;
        modulusBytes = exchange->blockBits / 8;
        // The token deciphers with the context container's pair of that
        // spec: without one there is nothing to decipher with.
        if (ContainerModulusBytes(ctx.container, spec) == 0) {
            return kProvNteFail;
        }
    } else {
        // Without a wrapping key, the blob's own exchange algorithm field chooses the spec. That
        // field must name an RSA algorithm, and the modulus length is read from the token.
        uint32_t exchangeAlg = 0;
        const uint32_t rc = ProvSimpleBlobExchangeAlg(pbData, dwDataLen, &exchangeAlg);
        if (rc != kProvOk) {
            return rc;
        }
        if (!ProvIsRsaAlg(exchangeAlg)) {
            return kProvNteBadData;
        }
        spec = ProvXcSpecOf(exchangeAlg) & 0xFF;
        modulusBytes = ContainerModulusBytes(ctx.container, spec);
        if (modulusBytes == 0) {
            return kProvNteFail;
        }
    }
    uint8_t encrypted[kProvRsaMaxBytes];
    uint32_t sessionAlg = 0;
    // Refused before parsing, so a modulus reported longer than the local buffer never reaches
    // ProvParseSimpleBlob.
    if (modulusBytes > sizeof(encrypted)) {
        return kProvNteBadData;
    }
    // Parses the blob against this exact modulus length and copies its ciphertext into encrypted.
    uint32_t rc = ProvParseSimpleBlob(pbData, dwDataLen, modulusBytes, &sessionAlg, encrypted);
    if (rc != kProvOk) {
        return rc;
    }
    uint8_t plain[kProvRsaMaxBytes];
    // The private operation runs on the token with the context container's pair of spec.
    ProvTokenRsa rsa(ctx.container, spec);
    const int n = rsa.PrivateDecrypt(encrypted, modulusBytes, plain);
    rc = kProvOk;
    // The recovered key must be exactly the session key's length, which is min(keyBits/8, buffer
    // size), for example 24 bytes for 3DES. A failed decryption or any other length is
    // kProvNteBadData, and the key bytes stay zero.
    if (n < 0 || static_cast<uint32_t>(n) != ProvSessionKeyBytes(*key)) {
        rc = kProvNteBadData;
    } else {
        memcpy(key->keyBytes.data(), plain, static_cast<uint32_t>(n));
    }
    // Plaintext is wiped on both the success path and the failure path.
    SecureZeroMemory(plain, sizeof(plain));
    return rc;
}

// A public-only import writes nothing to the token. The key object holds the DER and no container,
// so public operations on it run in software.
uint32_t ImportPublic(ProvKey* key, const BYTE* pbData, uint32_t dwDataLen) {
    ProvRsaPublicBlob blob;
    uint32_t rc = ProvParsePublicKeyBlob(pbData, dwDataLen, &blob);
    if (rc != kProvOk) {
        return rc;
    }
    uint32_t length = 0;
    const XcRsaInteger& n = blob.key.modulus;
    const XcRsaInteger& e = blob.key.exponent;
    // DER encoding takes two passes: a null output buffer asks for the length, then the second
    // call writes it. A length of 0 is treated as a failed encoding.
    if (XcEncodeRsaPublicBlob(n.bytes, n.length, e.bytes, e.length, nullptr, &length) != kXcOk || length == 0) {
        return kProvNteBadData;
    }
    key->keyBytes.assign(length, 0);
    if (XcEncodeRsaPublicBlob(n.bytes, n.length, e.bytes, e.length, key->keyBytes.data(), &length) != kXcOk) {
        return kProvNteBadData;
    }
    // Shrinks to the length the second pass actually wrote. Like other key pair objects, keyBits
    // holds the DER length in bytes.
    key->keyBytes.resize(length);
    key->keyBits = length;
    key->blockBits = blob.bits;
    return kProvOk;
}

// Every step after the parse is gated on rc instead of returning early. That way the parsed
// private key is wiped on each path before the function returns.
uint32_t ImportPrivate(const ProvCallContext& ctx, ProvKey* key, const BYTE* pbData, uint32_t dwDataLen) {
    ProvRsaPrivateBlob blob;
    uint32_t rc = ProvParsePrivateKeyBlob(pbData, dwDataLen, &blob);
    if (rc != kProvOk) {
        return rc;
    }
    std::vector<uint8_t> publicDer;
    std::vector<uint8_t> privateDer;
    uint32_t length = 0;
    const XcRsaInteger& n = blob.key.modulus;
    const XcRsaInteger& e = blob.key.publicExponent;
    rc = kProvOk;
    // Same two-pass DER encoding of the public half as in ImportPublic.
    if (XcEncodeRsaPublicBlob(n.bytes, n.length, e.bytes, e.length, nullptr, &length) != kXcOk || length == 0) {
        rc = kProvNteBadData;
    }
    if (rc == kProvOk) {
        publicDer.assign(length, 0);
        if (XcEncodeRsaPublicBlob(n.bytes, n.length, e.bytes, e.length, publicDer.data(), &length) != kXcOk) {
            rc = kProvNteBadData;
        }
        publicDer.resize(length);
    }
    if (rc == kProvOk) {
        ProvEncodePrivateKeyDer(blob.key, &privateDer);
        // The target pair's spec comes from the header's algorithm, so an exchange key lands in
        // the exchange slot.
        const uint32_t spec = ProvXcSpecOf(key->algId) & 0xFF;
        // The login step's result is not checked here; the token write's own result decides.
        ProvLoginStep(ctx.key);
        const uint32_t xc = XC_WriteRSAKey(ctx.container, publicDer.data(), static_cast<uint32_t>(publicDer.size()),
                                           privateDer.data(), static_cast<uint32_t>(privateDer.size()), spec);
        if (xc != kXcOk) {
            // A full token, or one already holding a certificate, becomes
            // NTE_TOKEN_KEYSET_STORAGE_FULL. Every other token error becomes NTE_FAIL.
            rc = ProvWriteFailure(xc);
        }
        // The private DER is wiped as soon as the write returns, whatever its result.
        SecureZeroMemory(privateDer.data(), privateDer.size());
    }
    XcWipeRsaPrivateKey(&blob.key);
    if (rc != kProvOk) {
        return rc;
    }
    // The key object keeps only the public DER; the private half stays on the token. The 2048 flag
    // is added to the spec only for a blob of exactly 2048 bits.
    key->keyBytes = publicDer;
    key->keyBits = static_cast<uint32_t>(publicDer.size());
    key->blockBits = blob.bits;
    key->container = ctx.container;
    key->xcSpec = ProvXcSpecOf(key->algId) | (blob.bits == 2048 ? static_cast<uint32_t>(kProvKeySpec2048) : 0u);
    return kProvOk;
}

}  // namespace

extern "C" {

BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD,
                        BYTE* pbData, DWORD* pdwDataLen) {
    // The length pointer is checked before the context is resolved.
    if (ProvBadOut(pdwDataLen)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    ProvCallContext ctx;
    uint32_t rc = ProvContextForCall(hProv, &ctx);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    // Keys are looked up by handle alone, not through the context.
    const ProvKey* key = ProvFindKey(hKey);
    if (key == nullptr) {
        return ProvFail(kProvNteBadKey);
    }
    // A public key blob needs no permission. Every other blob type needs the export bit, which
    // CRYPT_EXPORTABLE grants at creation, so even a private-key request is refused here for a
    // non-exportable key.
    if (dwBlobType != kProvPublicKeyBlob && (key->permissions & kProvCryptExport) == 0) {
        return ProvFail(kProvNteBadKeyState);
    }
    ProvCallSilence silence(ctx.silent);
    // The routines work on a local copy of the length. The caller's length changes only on success
    // or kProvErrorMoreData.
    uint32_t length = *pdwDataLen;
    switch (dwBlobType) {
    case kProvSimpleBlob:
        rc = ExportSimple(ctx, *key, hPubKey, pbData, &length);
        break;
    case kProvPublicKeyBlob:
        rc = ExportPublic(*key, pbData, &length);
        break;
    case kProvPrivateKeyBlob:
        // Key pairs never leave the token.
        return ProvFail(kProvNteBadKeyState);
    case kProvPlaintextKeyBlob:
    case kProvOpaqueKeyBlob:
        // Plaintext and opaque blobs carry session key bytes, never a key pair.
        if (ProvIsRsaAlg(key->algId)) {
            return ProvFail(kProvNteBadKey);
        }
        // Only ProvSessionKeyBytes bytes are exported, for example 5 of 16 for RC2 set to an
        // effective length of 40.
        rc = dwBlobType == kProvPlaintextKeyBlob
                 ? ProvEncodePlaintextKeyBlob(key->algId, key->keyBytes.data(), ProvSessionKeyBytes(*key), pbData,
                                              &length)
                 : ProvEncodeOpaqueKeyBlob(key->algId, key->keyBytes.data(), ProvSessionKeyBytes(*key), pbData,
                                           &length);
        break;
    default:
        return ProvFail(kProvNteBadType);
    }
    if (rc == kProvOk || rc == kProvErrorMoreData) {
        *pdwDataLen = length;
    }
    return rc == kProvOk ? TRUE : ProvFail(rc);
}

BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                        HCRYPTKEY* phKey) {
    if (ProvBadOut(phKey)) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    *phKey = 0;
    ProvCallContext ctx;
    uint32_t rc = ProvContextForCall(hProv, &ctx);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    // The blob pointer is checked only after the context resolves.
    if (pbData == nullptr) {
        return ProvFail(kProvErrorInvalidParameter);
    }
    ProvBlobHeader header;
    // The header supplies the blob type and the algorithm that the new key object is built for.
    rc = ProvParseBlobHeader(pbData, dwDataLen, &header);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    // The holder keeps the new object until Release, so no handle is handed out unless every step
    // succeeds.
    ProvNewKeyHolder key;
    if (key.get() == nullptr) {
        return ProvFail(kProvErrorNotEnoughMemory);
    }
    // Sets the sizes for the header's algorithm and, for session keys, a zeroed buffer of
    // keyBits/8 bytes that the parsers fill. An unknown algorithm fails here.
    rc = ProvSetKeyDefaults(key.get(), header.algId);
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    ProvCallSilence silence(ctx.silent);
    uint32_t algId = 0;
    ProvKey* k = key.get();
    switch (header.type) {
    case kProvSimpleBlob:
        rc = ImportSimple(ctx, k, pbData, dwDataLen, hPubKey);
        break;
    case kProvPublicKeyBlob:
        rc = ImportPublic(k, pbData, dwDataLen);
        break;
    case kProvPrivateKeyBlob:
        rc = ImportPrivate(ctx, k, pbData, dwDataLen);
        break;
    // Plaintext and opaque blobs must hold exactly the session key's length of bytes. The
    // algorithm they report is not used afterwards.
    case kProvPlaintextKeyBlob:
        rc = ProvIsRsaAlg(k->algId) ? kProvNteBadAlgid
                                    : ProvParsePlaintextKeyBlob(pbData, dwDataLen, ProvSessionKeyBytes(*k), &algId,
                                                                k->keyBytes.data());
        break;
    case kProvOpaqueKeyBlob:
        rc = ProvIsRsaAlg(k->algId) ? kProvNteBadAlgid
                                    : ProvParseOpaqueKeyBlob(pbData, dwDataLen, ProvSessionKeyBytes(*k), &algId,
                                                             k->keyBytes.data());
        break;
    default:
        rc = kProvNteBadType;
        break;
    }
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    // CRYPT_EXPORTABLE grants export for every imported type except a private key blob, whose pair
    // then lives on the token.
    if ((dwFlags & kProvCryptExportable) != 0 && header.type != kProvPrivateKeyBlob) {
        k->permissions |= kProvCryptExport;
    }
    *phKey = key.Release();
    return TRUE;
}

}  // extern "C"
