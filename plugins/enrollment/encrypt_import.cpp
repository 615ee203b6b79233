// The encryption certificate's import: the authority's enciphered private
// key into the page's provider, and the certificate bound to it
// (encrypt_import.h).
#include "plugins/enrollment/encrypt_import.h"

#include <string.h>
#include <wchar.h>

#include <new>

#include "libs/base/bytes.h"
#include "plugins/enrollment/cert_import.h"
#include "plugins/enrollment/pkcs10_builder.h"
#include "plugins/framework/asn1_engine.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"

static const char kTraceSource[] = "ImportEncryptCert";

// Container and provider of the exponent-one carrier key that CreatePrivateExponentOneKey makes;
// it opens the container or, failing that, creates it.
const wchar_t kExponentOneContainer[] = L"SGKEYCONTAINER";
const wchar_t kExponentOneProvider[] = L"Microsoft Enhanced Cryptographic Provider v1.0";

namespace {

// Identifiers placed, in this order, after the version number in the package that
// ComposeRSAEVPPrivateKey builds for the provider path.
const char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
const char kOidEnvelopedKey[] = "1.3.6.1.4.1.4929.1.7";

// A null pointer and the empty string both count as empty.
bool IsEmptyText(const wchar_t* text) { return text == nullptr || text[0] == 0; }

// E_INVALIDARG (traced) when one of the import's five texts is empty.
HRESULT CheckTexts(const wchar_t* certText, const wchar_t* providerName, const wchar_t* envelopeText,
                   const wchar_t* containerName, const wchar_t* keyAlgorithm) {
    if (IsEmptyText(envelopeText) || IsEmptyText(certText) || IsEmptyText(providerName) ||
        IsEmptyText(containerName) || IsEmptyText(keyAlgorithm)) {
        PLUGIN_TRACE_FAILURE("arguments", "empty text", E_INVALIDARG);
        return E_INVALIDARG;
    }
    return S_OK;
}

// Case-insensitive, so "rsa" and "RSA" both take the RSA paths; a null algorithm never does.
bool IsRsaAlgorithm(const wchar_t* keyAlgorithm) {
    return keyAlgorithm != nullptr && _wcsicmp(keyAlgorithm, L"RSA") == 0;
}

// Releases a context and destroys keys when the scope ends.
struct KeyScope {
    // Zero stands for no key, so a scope whose call failed before setting the handle destroys
    // nothing.
    HCRYPTKEY key = 0;
    ~KeyScope() {
        if (key) CryptDestroyKey(key);
    }
};

// Same rule for contexts: a holder that gives its handle away must set prov to 0 first, or the
// context is released at scope end.
struct ProvScope {
    HCRYPTPROV prov = 0;
    ~ProvScope() {
        if (prov) CryptReleaseContext(prov, 0);
    }
};

// A failed Windows call: its result, traced with the step.
HRESULT FailedCall(const char* step) {
    // Each caller invokes this right after the call that failed, so the result reported belongs to
    // that step.
    HRESULT hr = PluginLastErrorResult();
    PLUGIN_TRACE_FAILURE(step, "FALSE", hr);
    return hr;
}

// The certificate's DER and the envelope's enciphered keys.
HRESULT ReadCertificateAndEnvelope(const wchar_t* certText, const wchar_t* envelopeText, bool providerWay,
                                   std::vector<uint8_t>* certDer, EnvelopeKeys* keys) {
    // Decodes the certificate text to DER before the envelope is read; its failure code is passed
    // on unchanged.
    HRESULT hr = ParseEncryptCertPublicKeyCert(certText, certDer);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ParseEncryptCertPublicKeyCert", "FAILED(hResult)", hr);
        return hr;
    }
    // A text that decodes to nothing is refused here with the envelope's
    // format code, where nothing would be left for the later steps but to
    // fail on it.
    if (certDer->empty() || certDer->size() > 0xFFFFFFFFu) {
        PLUGIN_TRACE_FAILURE("ParseEncryptCertPublicKeyCert", "der.empty()", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    // Checked before any provider is opened: the key import would replace
    // the temporary key before the certificate is looked at.
    hr = CheckCertificateBytes(certDer->data(), certDer->size());
    if (FAILED(hr)) {
        return hr;
    }
    // providerWay picks the envelope reader: the Ex reader for the path where the provider
    // deciphers the keys, the plain reader where this file deciphers them.
    hr = providerWay ? ParseEncryptCertPrivateKeyDataEx(envelopeText, keys)
                     : ParseEncryptCertPrivateKeyData(envelopeText, keys);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE(providerWay ? "ParseEncryptCertPrivateKeyDataEx" : "ParseEncryptCertPrivateKeyData",
                             "FAILED(hResult)", hr);
    }
    return hr;
}

}  // namespace

HRESULT ImportEncryptCertEx(const wchar_t* certText, const wchar_t* providerName, const wchar_t* envelopeText,
                            const wchar_t* containerName, const wchar_t* keyAlgorithm, long keyLength,
                            long importFlags) {
    TraceHelper trace(__func__);
    if (CheckTexts(certText, providerName, envelopeText, containerName, keyAlgorithm) != S_OK) return E_INVALIDARG;
    // Chooses the import path. RSA keys in a Microsoft provider, and RSA keys of exactly 1024 bits
    // in any provider, are deciphered here in software. Every other case, such as SM2 or RSA of
    // another length in another provider, hands the envelope to the provider still enciphered.
    // Example: RSA, a non-Microsoft provider and keyLength 2048 go to
    // ImportEncryptCertByEncryptedFormat.
    if (IsRsaAlgorithm(keyAlgorithm) && (IsMicrosoftProvider(providerName) || keyLength == 1024)) {
        return ImportEncryptCert(certText, providerName, envelopeText, containerName, keyAlgorithm, keyLength,
                                 importFlags);
    }
    return ImportEncryptCertByEncryptedFormat(certText, providerName, envelopeText, containerName, keyAlgorithm,
                                              keyLength, importFlags);
}

// Software path. The page container's exchange key deciphers the session key, the session key
// deciphers the private key, and the private key and certificate then go into that same container
// handle.
HRESULT ImportEncryptCert(const wchar_t* certText, const wchar_t* providerName, const wchar_t* envelopeText,
                          const wchar_t* containerName, const wchar_t* keyAlgorithm, long keyLength,
                          long importFlags) {
    TraceHelper trace(__func__);
    if (CheckTexts(certText, providerName, envelopeText, containerName, keyAlgorithm) != S_OK) return E_INVALIDARG;
    std::vector<uint8_t> certDer;
    EnvelopeKeys keys;
    HRESULT hr = ReadCertificateAndEnvelope(certText, envelopeText, false, &certDer, &keys);
    if (FAILED(hr)) return hr;

    // temp owns the container handle opened by DecryptSessionKeywithTempKey; it stays open through
    // ImportEncryptCert_RSA and is released when this function returns.
    ProvScope temp;
    KeyBytes sessionKey;
    hr = DecryptSessionKeywithTempKey(providerName, containerName, keyAlgorithm, keys.sessionKey, &temp.prov,
                                      &sessionKey);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("DecryptSessionKeywithTempKey", "FAILED(hResult)", hr);
        return hr;
    }
    KeyBytes privateKeyDer;
    hr = DecryptPrivateKeywithSessionKey(keys.privateKey, keys.sessionKeyAlgorithm, sessionKey, &privateKeyDer);
    // The session key is not needed once the private key is deciphered, so it is cleared before
    // the result is checked, on success and failure alike.
    sessionKey.Clear();
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("DecryptPrivateKeywithSessionKey", "FAILED(hResult)", hr);
        return hr;
    }
    // ReadCertificateAndEnvelope has already limited the DER to 0xFFFFFFFF bytes, so the DWORD
    // cast keeps the whole length.
    hr = ImportEncryptCert_RSA(containerName, certDer.data(), static_cast<DWORD>(certDer.size()), providerName,
                               temp.prov, keyLength, privateKeyDer, importFlags);
    if (FAILED(hr)) PLUGIN_TRACE_FAILURE("ImportEncryptCert_RSA", "FAILED(hResult)", hr);
    return hr;
}

// Opens the page's existing container with flags 0, so no container is created, and deciphers the
// session key with its key-exchange key. On success *prov stays open and the caller must release
// it.
HRESULT DecryptSessionKeywithTempKey(const wchar_t* providerName, const wchar_t* containerName, const wchar_t*,
                                     const KeyBytes& encryptedKey, HCRYPTPROV* prov, KeyBytes* sessionKey) {
    TraceHelper trace(__func__);
    if (!prov || !sessionKey) return E_POINTER;
    // The output is emptied first, so no failure leaves an earlier key in it.
    sessionKey->Clear();
    // The upper bound keeps the DWORD length handed to CryptDecrypt exact.
    if (encryptedKey.empty() || encryptedKey.size() > 0xFFFFFFFFu) {
        PLUGIN_TRACE_FAILURE("arguments", "encryptedKey.empty()", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    // On failure *prov is reset, so the caller's scope has nothing to release.
    if (!CryptAcquireContextW(prov, containerName, providerName, PROV_RSA_FULL, 0)) {
        *prov = 0;
        return FailedCall("CryptAcquireContextW");
    }
    // The authority writes the value big-endian; the provider reads it
    // little-endian.
    KeyBytes work;
    // work is a copy, so encryptedKey stays as given; the byte swap and the decryption both happen
    // in place in work.
    if (!work.Assign(encryptedKey.data(), encryptedKey.size())) return E_OUTOFMEMORY;
    SwapByteOrder(work.data(), static_cast<uint32_t>(work.size()));
    KeyScope exchange;
    if (!CryptGetUserKey(*prov, AT_KEYEXCHANGE, &exchange.key)) return FailedCall("CryptGetUserKey");
    DWORD length = static_cast<DWORD>(work.size());
    // Final is TRUE, so the provider removes the PKCS#1 padding and length shrinks from the
    // modulus size to the key's size.
    if (!CryptDecrypt(exchange.key, 0, TRUE, 0, work.data(), &length)) return FailedCall("CryptDecrypt");
    if (length == 32) length = 24;  // a 32-byte answer carries the 3DES key in its first 24 bytes
    if (length > work.size() || !sessionKey->Assign(work.data(), length)) return E_OUTOFMEMORY;
    TraceStep(__func__, "CryptDecrypt");
    return S_OK;
}

// Builds a key-exchange key whose public and private exponents are both 1, so its RSA operation
// leaves a block unchanged. A SIMPLEBLOB wrapped for it therefore carries the session key as plain
// padded bytes. It generates an exportable key in the fixed container, exports it, rewrites the
// exponents and imports the result. On success the caller owns both *prov and *key.
bool CreatePrivateExponentOneKey(HCRYPTPROV* prov, HCRYPTKEY* key) {
    TraceHelper trace(__func__);
    if (!prov || !key) return false;
    *prov = 0;
    *key = 0;
    ProvScope context;
    // Opens the fixed container, or creates it when opening fails; the context is left unset only
    // when both calls fail.
    if (!CryptAcquireContextW(&context.prov, kExponentOneContainer, kExponentOneProvider, PROV_RSA_FULL, 0) &&
        !CryptAcquireContextW(&context.prov, kExponentOneContainer, kExponentOneProvider, PROV_RSA_FULL,
                              CRYPT_NEWKEYSET)) {
        context.prov = 0;
        FailedCall("CryptAcquireContextW");
        return false;
    }
    KeyBytes blob;
    {
        KeyScope generated;
        // The generated key only supplies a valid modulus and primes; it is destroyed at the end
        // of this block, once exported.
        if (!CryptGenKey(context.prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &generated.key)) {
            FailedCall("CryptGenKey");
            return false;
        }
        DWORD length = 0;
        // The first call asks for the size and the second fills the resized buffer; the second may
        // report a smaller length.
        if (!CryptExportKey(generated.key, 0, PRIVATEKEYBLOB, 0, nullptr, &length)) {
            FailedCall("CryptExportKey");
            return false;
        }
        if (!blob.Resize(length)) return false;
        if (!CryptExportKey(generated.key, 0, PRIVATEKEYBLOB, 0, blob.data(), &length)) {
            FailedCall("CryptExportKey");
            return false;
        }
        if (length > blob.size()) return false;
    }
    // PUBLICKEYSTRUC, RSAPUBKEY {magic, bitlen, pubexp}, then the modulus
    // (k/8), primes, exponents and coefficient (k/16 each) and the private
    // exponent (k/8).
    if (blob.size() < 20) return false;
    // Example: a 1024-bit key gives half = 64, so the blob must hold 20 + 576 = 596 bytes.
    // Exponent1 then starts at 276, exponent2 at 340 and the private exponent at 468.
    const uint32_t bits = ii_base::LoadLe32(blob.data() + 12);
    const size_t half = bits / 16;
    // A bit length that is not a multiple of 16 would not split into whole half-length parts, so
    // it is refused.
    if (bits == 0 || bits % 16 != 0 || blob.size() < 20 + 9 * half) {
        PLUGIN_TRACE_FAILURE("CryptExportKey", "blob length", NTE_BAD_DATA);
        return false;
    }
    uint8_t* const p = blob.data();
    ii_base::StoreLe32(p + 16, 1);
    uint8_t* const exponent1 = p + 20 + 4 * half;
    uint8_t* const exponent2 = p + 20 + 5 * half;
    uint8_t* const privateExponent = p + 20 + 7 * half;
    // The fields are little-endian, so zeroing a field and then setting its first byte to 1 gives
    // the number 1.
    memset(exponent1, 0, half);
    exponent1[0] = 1;
    memset(exponent2, 0, half);
    exponent2[0] = 1;
    // The private exponent spans 2 * half bytes, the modulus length.
    memset(privateExponent, 0, 2 * half);
    privateExponent[0] = 1;
    HCRYPTKEY imported = 0;
    // Only the 20 + 9 * half bytes of the layout are imported, even if the export returned more.
    // The imported key uses the same context, which then passes to the caller.
    if (!CryptImportKey(context.prov, blob.data(), static_cast<DWORD>(20 + 9 * half), 0, 0, &imported)) {
        FailedCall("CryptImportKey");
        return false;
    }
    *prov = context.prov;
    // Zeroed after the handle moves to *prov, so the scope does not release the context being
    // returned.
    context.prov = 0;
    *key = imported;
    return true;
}

// Turns n plain key bytes into a session-key handle of the given algorithm. It wraps them in a
// SIMPLEBLOB that the exponent-one key unwraps unchanged. It first checks that the provider lists
// the algorithm and that the algorithm's key length can hold n bytes. Example: a 24-byte 3DES key
// with a 1024-bit carrier gives a 128-byte block, 101 padding bytes and a 140-byte blob.
bool ImportPlainSessionBlob(HCRYPTPROV prov, HCRYPTKEY exponentOneKey, ALG_ID algorithm, const uint8_t* keyBytes,
                            DWORD n, HCRYPTKEY* sessionKey) {
    TraceHelper trace(__func__);
    if (!sessionKey) return false;
    *sessionKey = 0;
    if (!prov || !exponentOneKey || (!keyBytes && n != 0)) return false;
    // The provider must know the algorithm and take keys of n bytes.
    PROV_ENUMALGS_EX entry;
    // Enumerates the provider's algorithms until one matches; the end of the list shows up as a
    // failed call, so an algorithm the provider does not list returns false here.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD length = sizeof entry;
        if (!CryptGetProvParam(prov, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&entry), &length, flags)) {
            FailedCall("CryptGetProvParam(PP_ENUMALGS_EX)");
            return false;
        }
        if (entry.aiAlgid == algorithm) break;
    }
    DWORD bits = 0;
    {
        KeyScope probe;
        DWORD length = sizeof bits;
        // A throwaway key of the algorithm reports its length in bits; n bytes must fit, so 24
        // bytes need at least 192 bits.
        if (!CryptGenKey(prov, algorithm, 0, &probe.key)) {
            FailedCall("CryptGenKey");
            return false;
        }
        if (!CryptGetKeyParam(probe.key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &length, 0)) {
            FailedCall("CryptGetKeyParam(KP_KEYLEN)");
            return false;
        }
    }
    if (bits < 8 * n) {
        PLUGIN_TRACE_FAILURE("CryptGetKeyParam(KP_KEYLEN)", "bits < 8 * n", NTE_BAD_LEN);
        return false;
    }
    ALG_ID carrierAlgorithm = 0;
    DWORD carrierBits = 0;
    DWORD length = sizeof carrierAlgorithm;
    if (!CryptGetKeyParam(exponentOneKey, KP_ALGID, reinterpret_cast<BYTE*>(&carrierAlgorithm), &length, 0)) {
        FailedCall("CryptGetKeyParam(KP_ALGID)");
        return false;
    }
    length = sizeof carrierBits;
    if (!CryptGetKeyParam(exponentOneKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&carrierBits), &length, 0)) {
        FailedCall("CryptGetKeyParam(KP_KEYLEN)");
        return false;
    }
    const size_t blockLength = carrierBits / 8;
    // Eleven bytes is the least PKCS#1 type 2 overhead: 00, 02, the 00 separator and eight padding
    // bytes.
    if (blockLength < static_cast<size_t>(n) + 11) {
        PLUGIN_TRACE_FAILURE("CryptGetKeyParam(KP_KEYLEN)", "block too short", NTE_BAD_LEN);
        return false;
    }
    // SIMPLEBLOB: header, the carrier's algorithm, then the PKCS#1 type 2
    // block 00 02 PS 00 key written little-endian.
    KeyBytes blob;
    if (!blob.Resize(blockLength + 12)) return false;
    uint8_t* const p = blob.data();
    // Bytes 0 to 7 hold the header and 8 to 11 the carrier's algorithm; the block starts at byte
    // 12.
    PutBlobHeader(p, SIMPLEBLOB, 0, algorithm);
    ii_base::StoreLe32(p + 8, carrierAlgorithm);
    uint8_t* block = p + 12;
    // Reading the block from its end backwards gives 00 02, the padding, 00, and then the key in
    // its original byte order.
    for (DWORD i = 0; i < n; ++i) block[i] = keyBytes[n - 1 - i];
    block[n] = 0;
    // The padding fills what the key, the separator and the 02 00 pair leave: blockLength - n - 3
    // bytes.
    const size_t padding = blockLength - n - 3;
    uint8_t* const random = block + n + 1;
    if (!CryptGenRandom(prov, static_cast<DWORD>(padding), random)) {
        FailedCall("CryptGenRandom");
        return false;
    }
    for (size_t i = 0; i < padding; ++i) {
        // PKCS#1 padding bytes must be nonzero, so any zero from the generator becomes 1.
        if (random[i] == 0) random[i] = 1;
    }
    block[blockLength - 2] = 2;
    block[blockLength - 1] = 0;
    // The exponent-one key is passed as the exchange key, so the provider's unwrap returns the
    // block as written, and the new session key holds keyBytes. It is imported as exportable.
    if (!CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), exponentOneKey, CRYPT_EXPORTABLE,
                        sessionKey)) {
        *sessionKey = 0;
        FailedCall("CryptImportKey(SIMPLEBLOB)");
        return false;
    }
    return true;
}

// Deciphers the private key with the plain session key in ECB mode, through the carrier from
// CreatePrivateExponentOneKey. The carrier context and both keys are released at return.
HRESULT DecryptPrivateKeywithSessionKey(const KeyBytes& encryptedPrivateKey, ALG_ID algorithm,
                                        const KeyBytes& sessionKey, KeyBytes* privateKey) {
    TraceHelper trace(__func__);
    if (!privateKey) return E_POINTER;
    privateKey->Clear();
    // The caps keep every length exact in the DWORDs passed to the calls below.
    if (encryptedPrivateKey.empty() || encryptedPrivateKey.size() > 0xFFFFFFFFu || sessionKey.size() > 0xFFFF) {
        PLUGIN_TRACE_FAILURE("arguments", "length", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    ProvScope carrier;
    KeyScope exponentOne;
    // Failures of both helpers map to the envelope's format code rather than the provider's error;
    // the details appear only in the trace.
    if (!CreatePrivateExponentOneKey(&carrier.prov, &exponentOne.key)) {
        PLUGIN_TRACE_FAILURE("CreatePrivateExponentOneKey", "FALSE", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    KeyScope session;
    if (!ImportPlainSessionBlob(carrier.prov, exponentOne.key, algorithm, sessionKey.data(),
                                static_cast<DWORD>(sessionKey.size()), &session.key)) {
        PLUGIN_TRACE_FAILURE("ImportPlainSessionBlob", "FALSE", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    // ECB is set explicitly rather than left to the provider's default mode for the key.
    DWORD mode = CRYPT_MODE_ECB;
    if (!CryptSetKeyParam(session.key, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0)) {
        return FailedCall("CryptSetKeyParam(KP_MODE)");
    }
    KeyBytes work;
    if (!work.Assign(encryptedPrivateKey.data(), encryptedPrivateKey.size())) return E_OUTOFMEMORY;
    DWORD length = static_cast<DWORD>(work.size());
    // With Final TRUE the block padding is removed, and length gives the size of the plain DER.
    if (!CryptDecrypt(session.key, 0, TRUE, 0, work.data(), &length)) return FailedCall("CryptDecrypt");
    if (length > work.size() || !privateKey->Assign(work.data(), length)) return E_OUTOFMEMORY;
    TraceStep(__func__, "CryptDecrypt");
    return S_OK;
}

// Compares the bit length, modulus and public exponent of a private key blob with the
// certificate's public key, so a mismatched pair is refused before anything is imported. Example:
// for a 2048-bit blob, the 256-byte modulus at offset 20 of both blobs is compared.
HRESULT CheckPrivateKeyBlobMatchesCertificate(const uint8_t* certDer, DWORD certLength, const KeyBytes& blob) {
    TraceHelper trace(__func__);
    if (blob.size() < 20) return NTE_BAD_PUBLIC_KEY;
    const uint32_t bits = ii_base::LoadLe32(blob.data() + 12);
    const size_t modulusLength = bits / 8;
    if (blob.size() < 20 + modulusLength) return NTE_BAD_PUBLIC_KEY;
    // The certificate bytes may be in either encoding; the context is freed as soon as the public
    // key has been decoded.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, certDer, certLength);
    if (!cert) return FailedCall("CertCreateCertificateContext");
    BYTE* publicBlob = nullptr;
    DWORD publicLength = 0;
    const CRYPT_BIT_BLOB& key = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate publicBlob, which LocalFree releases
    // after both comparisons.
    BOOL decoded = CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, key.pbData, key.cbData,
                                       CRYPT_DECODE_ALLOC_FLAG, nullptr, &publicBlob, &publicLength);
    CertFreeCertificateContext(cert);
    if (!decoded) {
        PLUGIN_TRACE_FAILURE("CryptDecodeObjectEx(RSA_CSP_PUBLICKEYBLOB)", "FALSE", NTE_BAD_PUBLIC_KEY);
        return NTE_BAD_PUBLIC_KEY;
    }
    // PUBLICKEYBLOB: header, RSAPUBKEY {magic, bitlen, pubexp}, then the
    // modulus little-endian. The blob always carries 65537: a certificate
    // of another exponent would get a key whose public half is not its own.
    const bool same = publicLength >= 20 + modulusLength && ii_base::LoadLe32(publicBlob + 12) == bits &&
                      memcmp(publicBlob + 20, blob.data() + 20, modulusLength) == 0;
    const bool sameExponent = publicLength >= 20 && ii_base::LoadLe32(publicBlob + 16) == ii_base::LoadLe32(blob.data() + 16);
    // Both results are taken before publicBlob is freed; a modulus mismatch is reported ahead of
    // an exponent mismatch.
    LocalFree(publicBlob);
    if (!same) {
        PLUGIN_TRACE_FAILURE("CompareModulus", "the certificate is for another key", NTE_BAD_PUBLIC_KEY);
        return NTE_BAD_PUBLIC_KEY;
    }
    if (!sameExponent) {
        PLUGIN_TRACE_FAILURE("CompareExponent", "the certificate's exponent is not 65537", NTE_BAD_PUBLIC_KEY);
        return NTE_BAD_PUBLIC_KEY;
    }
    return S_OK;
}

// Converts the deciphered PKCS#1 key into a provider blob, checks it against the certificate and
// imports it into the container handle. It then binds the certificate: on the key itself for
// non-Microsoft providers, or through AddCertificateToSystemStore for Microsoft ones.
HRESULT ImportEncryptCert_RSA(const wchar_t* containerName, const uint8_t* certDer, DWORD certLength,
                              const wchar_t* providerName, HCRYPTPROV prov, long keyLength,
                              const KeyBytes& privateKeyDer, long importFlags) {
    TraceHelper trace(__func__);
    KeyBytes blob;
    HRESULT hr = getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(privateKeyDer.data(), privateKeyDer.size(), keyLength, &blob);
    // Any result but S_OK is a failure: the reader's code for a key whose
    // first header cannot be read is not negative.
    if (hr != S_OK) {
        PLUGIN_TRACE_FAILURE("getMicrosoftSoftPkcs1PrivateKeyBlob_RSA", "hResult != 0", hr);
        return hr;
    }
    // A certificate for another key would leave the container with a key
    // that nothing refers to: refused before the container changes.
    hr = CheckPrivateKeyBlobMatchesCertificate(certDer, certLength, blob);
    if (FAILED(hr)) return hr;
    KeyScope imported;
    // importFlags are passed straight to CryptImportKey as its flags.
    if (!CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, static_cast<DWORD>(importFlags),
                        &imported.key)) {
        return FailedCall("CryptImportKey");
    }
    // The plain private key blob is cleared as soon as the provider holds the key.
    blob.Clear();
    TraceStep(__func__, "CryptImportKey");
    if (!IsMicrosoftProvider(providerName)) {
        if (!CryptSetKeyParam(imported.key, KP_CERTIFICATE, const_cast<BYTE*>(certDer), 0)) {
            return FailedCall("CryptSetKeyParam(KP_CERTIFICATE)");
        }
        return S_OK;
    }
    hr = AddCertificateToSystemStore(containerName, providerName, prov, certDer, certLength, AT_KEYEXCHANGE);
    if (FAILED(hr)) PLUGIN_TRACE_FAILURE("AddCertificateToSystemStore", "FAILED(hResult)", hr);
    return hr;
}

// Provider path. The envelope goes to the provider still enciphered, inside a small record that
// holds the data's address. RSA makes one record; SM2 tries up to three orders of its cipher text.
HRESULT ImportEncryptCertByEncryptedFormat(const wchar_t* certText, const wchar_t* providerName,
                                           const wchar_t* envelopeText, const wchar_t* containerName,
                                           const wchar_t* keyAlgorithm, long keyLength, long importFlags) {
    TraceHelper trace(__func__);
    if (CheckTexts(certText, providerName, envelopeText, containerName, keyAlgorithm) != S_OK) return E_INVALIDARG;
    std::vector<uint8_t> certDer;
    EnvelopeKeys keys;
    HRESULT hr = ReadCertificateAndEnvelope(certText, envelopeText, true, &certDer, &keys);
    if (FAILED(hr)) return hr;
    ProvScope temp;
    // temp holds this handle until return, across every SM2 attempt.
    hr = GetCSPHandleofTempPublickey(containerName, providerName, keyAlgorithm, &temp.prov);
    if (FAILED(hr)) return hr;
    const DWORD certLength = static_cast<DWORD>(certDer.size());
    if (IsRsaAlgorithm(keyAlgorithm)) {
        hr = ImportEncryptCertEx_RSA(certDer.data(), certLength, keys.sessionKey, temp.prov, keyLength,
                                     keys.privateKey, importFlags);
        if (FAILED(hr)) PLUGIN_TRACE_FAILURE("ImportEncryptCertEx_RSA", "FAILED(hResult)", hr);
        return hr;
    }
    // SM2: the order the authority wrote is not known; the received one
    // first, then C1C2C3 and C1C3C2 made from it. Only a refused key import
    // is tried again: once the provider has taken the key, its certificate
    // step's answer is the result (another order would be deciphered by a
    // container that no longer holds the temporary key).
    const uint8_t* cipher = keys.privateKey.data();
    const size_t n = keys.privateKey.size();
    bool imported = false;
    hr = ImportEncryptCertEx_SM2(certDer.data(), certLength, cipher, n, temp.prov, importFlags, &imported);
    // Stops after the first try on success, when the provider took the key, or when the text is
    // shorter than kSm2CipherMinimum.
    if (SUCCEEDED(hr) || imported || n < kSm2CipherMinimum) {
        if (FAILED(hr)) PLUGIN_TRACE_FAILURE("ImportEncryptCertEx_SM2", "FAILED(hResult)", hr);
        return hr;
    }
    std::vector<uint8_t> reordered;
    // Each conversion writes a reordered copy, passed on with the same length n; a failed
    // conversion skips that import and moves on to the next order.
    hr = ConvertC1C3C2ToC1C2C3(cipher, n, &reordered);
    if (SUCCEEDED(hr)) {
        hr = ImportEncryptCertEx_SM2(certDer.data(), certLength, reordered.data(), n, temp.prov, importFlags,
                                     &imported);
    }
    if (SUCCEEDED(hr) || imported) {
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("ImportEncryptCertEx_SM2", "FAILED(hResult)", hr);
        }
        return hr;
    }
    // Last order: its result is returned, whether success or failure.
    hr = ConvertC1C2C3ToC1C3C2(cipher, n, &reordered);
    if (SUCCEEDED(hr)) {
        hr = ImportEncryptCertEx_SM2(certDer.data(), certLength, reordered.data(), n, temp.prov, importFlags,
                                     &imported);
    }
    if (FAILED(hr)) PLUGIN_TRACE_FAILURE("ImportEncryptCertEx_SM2", "FAILED(hResult)", hr);
    return hr;
}

HRESULT GetCSPHandleofTempPublickey(const wchar_t* containerName, const wchar_t* providerName,
                                    const wchar_t* keyAlgorithm, HCRYPTPROV* prov) {
    TraceHelper trace(__func__);
    if (!prov) return E_POINTER;
    // RSA opens the named container itself; other algorithms open the provider with
    // CRYPT_VERIFYCONTEXT.
    const DWORD flags = IsRsaAlgorithm(keyAlgorithm) ? 0 : CRYPT_VERIFYCONTEXT;
    if (!CryptAcquireContextW(prov, containerName, providerName, PROV_RSA_FULL, flags)) {
        *prov = 0;
        return FailedCall("CryptAcquireContextW");
    }
    return S_OK;
}

namespace {

// Imports a provider-deciphered record and binds the certificate to the
// new key. *keyImported (when given) tells whether the provider took the
// key, whatever the certificate step then answers.
HRESULT ImportProviderRecord(HCRYPTPROV prov, const uint8_t* record, DWORD length, const uint8_t* certDer,
                             long importFlags, bool* keyImported = nullptr) {
    // Cleared first, so an early failure reports that no key was taken.
    if (keyImported != nullptr) {
        *keyImported = false;
    }
    KeyScope imported;
    if (!CryptImportKey(prov, record, length, 0, static_cast<DWORD>(importFlags), &imported.key)) {
        return FailedCall("CryptImportKey");
    }
    if (keyImported != nullptr) {
        *keyImported = true;
    }
    TraceStep("ImportProviderRecord", "CryptImportKey");
    // KP_CERTIFICATE takes the DER bytes without a separate length; the length is read from the
    // encoding itself.
    if (!CryptSetKeyParam(imported.key, KP_CERTIFICATE, const_cast<BYTE*>(certDer), 0)) {
        return FailedCall("CryptSetKeyParam(KP_CERTIFICATE)");
    }
    return S_OK;
}

// The record's address field holds 32 bits: the 32-bit plug-in's own
// pointer. A 64-bit build cannot hand its data over this way.
HRESULT AddressOf(const void* data, uint32_t* address) {
#if defined(_WIN64)
    (void)data;
    *address = 0;
    PLUGIN_TRACE_FAILURE("AddressOf", "64-bit address", E_NOTIMPL);
    return E_NOTIMPL;
#else
    *address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
    return S_OK;
#endif
}

}  // namespace

// Wraps both enciphered keys in one DER package and gives the provider a record holding the key
// length, the package's size in bits and its address. package must stay alive until
// ImportProviderRecord returns, because the record holds only its address.
HRESULT ImportEncryptCertEx_RSA(const uint8_t* certDer, DWORD certLength, const KeyBytes& encryptedSessionKey,
                                HCRYPTPROV prov, long keyLength, const KeyBytes& encryptedPrivateKey,
                                long importFlags) {
    TraceHelper trace(__func__);
    (void)certLength;
    std::vector<uint8_t> package;
    HRESULT hr = ComposeRSAEVPPrivateKey(encryptedPrivateKey, encryptedSessionKey, &package);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ComposeRSAEVPPrivateKey", "FAILED(hResult)", hr);
        return hr;
    }
    // The cap keeps package.size() * 8 within 32 bits: 0x1FFFFFFF * 8 = 0xFFFFFFF8.
    if (package.size() > 0x1FFFFFFFu) return kEnvelopeFormatError;
    uint32_t address = 0;
    hr = AddressOf(package.data(), &address);
    if (FAILED(hr)) return hr;
    // Record layout: an 8-byte header, then the algorithm at offset 8, keyLength at 12, the
    // package's bit length at 16 and its address at 20.
    uint8_t record[kProviderBlobRsaLength];
    PutBlobHeader(record, PRIVATEKEYBLOB, 1, CALG_RSA_KEYX);
    ii_base::StoreLe32(record + 8, CALG_RSA_KEYX);
    ii_base::StoreLe32(record + 12, static_cast<uint32_t>(keyLength));
    ii_base::StoreLe32(record + 16, static_cast<uint32_t>(package.size() * 8));
    ii_base::StoreLe32(record + 20, address);
    return ImportProviderRecord(prov, record, sizeof record, certDer, importFlags);
}

// Same record scheme for SM2: the header, the algorithm at offset 8, the cipher's bit length at 12
// and its address at 16. *keyImported tells the caller whether trying another order is still
// possible.
HRESULT ImportEncryptCertEx_SM2(const uint8_t* certDer, DWORD certLength, const uint8_t* cipher, size_t n,
                                HCRYPTPROV prov, long importFlags, bool* keyImported) {
    TraceHelper trace(__func__);
    (void)certLength;
    if (keyImported != nullptr) {
        *keyImported = false;
    }
    if (!cipher || n == 0 || n > 0x1FFFFFFFu) return kEnvelopeFormatError;
    uint32_t address = 0;
    HRESULT hr = AddressOf(cipher, &address);
    if (FAILED(hr)) return hr;
    uint8_t record[kProviderBlobSm2Length];
    PutBlobHeader(record, PRIVATEKEYBLOB, 1, kSm2AlgId);
    ii_base::StoreLe32(record + 8, kSm2AlgId);
    ii_base::StoreLe32(record + 12, static_cast<uint32_t>(n * 8));
    ii_base::StoreLe32(record + 16, address);
    return ImportProviderRecord(prov, record, sizeof record, certDer, importFlags, keyImported);
}

// Takes the bare OBJECT IDENTIFIER element out of the AlgorithmIdentifier that
// ComposeSpecialAttribute builds with no parameters.
HRESULT ComposeObjectIdentifier(const char* oid, std::vector<uint8_t>* der) {
    TraceHelper trace(__func__);
    if (!oid || !der) return E_POINTER;
    der->clear();
    uint8_t* attribute = nullptr;
    DWORD length = 0;
    HRESULT hr = ComposeSpecialAttribute(oid, nullptr, 0, &attribute, &length);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ComposeSpecialAttribute", "FAILED(hResult)", hr);
        return hr;
    }
    // 30 L { 06 .. } 05 00: the identifier element lies between the
    // outer header and the NULL.
    if (length < 6 || attribute[1] >= 0x80 || attribute[2] != 0x06) {
        delete[] attribute;
        return E_FAIL;
    }
    // The check above allows only a short-form outer length, so the header is two bytes; those two
    // and the two-byte NULL are dropped. Example: a 15-byte result 30 0D 06 09 … 05 00 leaves the
    // 11-byte identifier element.
    der->assign(attribute + 2, attribute + length - 2);
    delete[] attribute;
    return S_OK;
}

// Builds one DER SEQUENCE in *package: INTEGER 1, the two identifiers, then OCTET STRINGs holding
// the session key and the private key, in that order.
HRESULT ComposeRSAEVPPrivateKey(const KeyBytes& encryptedPrivateKey, const KeyBytes& encryptedSessionKey,
                                std::vector<uint8_t>* package) {
    TraceHelper trace(__func__);
    if (!package) return E_POINTER;
    package->clear();
    // The caps keep each length well inside the DWORD given to ComposeAnyString.
    if (encryptedPrivateKey.size() > 0xFFFFFFu || encryptedSessionKey.size() > 0xFFFFFFu) return kEnvelopeFormatError;
    // 02 01 01 is the INTEGER 1 that opens the sequence.
    std::vector<uint8_t> content = {0x02, 0x01, 0x01};
    for (const char* oid : {kOidRsaEncryption, kOidEnvelopedKey}) {
        std::vector<uint8_t> element;
        HRESULT hr = ComposeObjectIdentifier(oid, &element);
        if (FAILED(hr)) return hr;
        content.insert(content.end(), element.begin(), element.end());
    }
    for (const KeyBytes* value : {&encryptedSessionKey, &encryptedPrivateKey}) {
        uint8_t* octets = nullptr;
        DWORD length = 0;
        HRESULT hr = ComposeAnyString(static_cast<DWORD>(value->size()), CERT_RDN_OCTET_STRING, value->data(),
                                      &octets, &length);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("ComposeAnyString", "FAILED(hResult)", hr);
            return hr;
        }
        content.insert(content.end(), octets, octets + length);
        delete[] octets;
    }
    uint8_t* sequence = nullptr;
    uint32_t length = 0;
    // Tag 0x30 wraps the concatenated elements in the outer SEQUENCE; its buffer is copied out and
    // then freed.
    HRESULT hr = ASN1Encode(0x30, content.data(), static_cast<uint32_t>(content.size()), &sequence, &length);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ASN1Encode", "FAILED(hResult)", hr);
        return hr;
    }
    package->assign(sequence, sequence + length);
    delete[] sequence;
    return S_OK;
}
