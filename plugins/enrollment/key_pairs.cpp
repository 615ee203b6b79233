// Key pairs of the enrolment plug-in: generation, the exported public-key
// forms and the request flow (see the header).
#include "plugins/enrollment/key_pairs.h"

#include <string.h>
#include <wchar.h>

#include "plugins/enrollment/pkcs10_builder.h"
#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"

namespace {

static const char kTraceSource[] = "CertificateRequisition";

const char kOidRsa[] = "1.2.840.113549.1.1.1";
const char kOidSha1Rsa[] = "1.2.840.113549.1.1.5";
const char kOidMd5Rsa[] = "1.2.840.113549.1.1.4";
const char kOidEcPublicKey[] = "1.2.840.10045.2.1";
const char kOidSm2Curve[] = "1.2.156.10197.1.301";
const char kOidSm2Sm3[] = "1.2.156.10197.1.501";
const DWORD kTempRsaLength = 1024;
const DWORD kTempSm2Length = 256;
// Encoding types passed to CryptExportPublicKeyInfo for the RSA export only; SM2 is exported with
// CryptExportKey instead.
const DWORD kPublicKeyInfoFlags = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Returns a new[] copy of text including its terminator, or nullptr when allocation fails; text
// must not be null. Callers turn nullptr into E_OUTOFMEMORY.
wchar_t* CopyText(const wchar_t* text) {
    size_t n = wcslen(text);
    wchar_t* copy = new (std::nothrow) wchar_t[n + 1];
    if (copy) memcpy(copy, text, (n + 1) * sizeof(wchar_t));
    return copy;
}

// The RSAPublicKey DER inside an exported CERT_PUBLIC_KEY_INFO (its bit
// string's content), where the export put it.
const CRYPT_BIT_BLOB& RsaPublicKeyOf(const uint8_t* info) {
    // The returned blob's pbData points into the same buffer as info, so it stays valid only while
    // that buffer lives; callers read it before deleting the export.
    return reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(info)->PublicKey;
}

}  // namespace

void DeleteKeyContainer(const wchar_t* container, const wchar_t* providerName, bool isRSA) {
    TraceHelper trace(__func__);
    // A null container returns at once with nothing deleted.
    if (!container) return;
    // The handle a deletion writes is undefined: it goes into a local and
    // is never released.
    HCRYPTPROV unused = 0;
    // SM2 tries the provider-specific deletion flags first. Success ends the call, and only
    // NTE_BAD_FLAGS falls through to the standard deletion, so any other failure leaves the
    // container as it is.
    if (!isRSA) {
        if (CryptAcquireContextW(&unused, container, providerName, PROV_RSA_FULL, kSm2DeleteKeysetFlags)) {
            TraceStep(__func__, "CryptAcquireContextW(0xFFFF0002)");
            return;
        }
        HRESULT first = PluginLastErrorResult();
        TraceResult("CryptAcquireContextW(0xFFFF0002)", first);
        if (first != NTE_BAD_FLAGS) return;
    }
    // Cleared again before the standard deletion; RSA reaches this point directly.
    unused = 0;
    if (CryptAcquireContextW(&unused, container, providerName, PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
        TraceStep(__func__, "CryptAcquireContextW(CRYPT_DELETEKEYSET)");
    } else {
        TraceResult("CryptAcquireContextW(CRYPT_DELETEKEYSET)", PluginLastErrorResult());
    }
}

HRESULT CreatePublicKey(wchar_t** container, uint8_t** publicKey, DWORD keyLength, const wchar_t* providerName,
                        bool isRSA, DWORD keySpec, bool newKeySet, HCRYPTPROV* provider, DWORD* publicKeyLength,
                        DWORD keyFlags) {
    TraceHelper trace(__func__);
    // Only the pointers themselves are checked; *container may be null and *provider may be 0,
    // each choosing a mode described in the header.
    if (!container || !publicKey || !provider || !publicKeyLength) return E_POINTER;
    *publicKey = nullptr;
    *publicKeyLength = 0;
    TraceText(kTraceInfo, "CreatePublicKey - length %lu, rsa %d, spec %lu, new %d, flags 0x%lx",
              static_cast<unsigned long>(keyLength), isRSA ? 1 : 0, static_cast<unsigned long>(keySpec),
              newKeySet ? 1 : 0, static_cast<unsigned long>(keyFlags));

    wchar_t* name = *container;  // the caller's, used unchanged
    wchar_t* ownName = nullptr;
    HRESULT hr = S_OK;
    // Without a given name a GUID text names the container. ownName owns it and frees it at the
    // end, so a caller only ever receives the copy made below.
    if (!name) {
        hr = CreateGUIDStr(&ownName);
        // An empty or missing GUID text fails even if CreateGUIDStr reported success; in that case
        // the thread's last error supplies the code.
        if (!ownName || !ownName[0]) {
            if (SUCCEEDED(hr)) hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CreateGUIDStr", "empty", hr);
            delete[] ownName;
            return hr;
        }
        name = ownName;
    }

    // Records whether this call opened the context, so the cleanup below releases only a context
    // it opened and never one the caller passed in.
    const bool acquired = *provider == 0;
    bool made = false;
    HCRYPTKEY key = 0;
    uint8_t* exported = nullptr;
    DWORD exportedLength = 0;
    DWORD room = 0;
    // CryptGenKey takes the key length in the upper 16 bits. For example, keyLength 2048 (0x800)
    // with keyFlags 0x1 gives 0x08000001, so keyFlags must stay below 0x10000 to keep the length
    // intact.
    DWORD flags = keyFlags | (keyLength << 16);
    // For RSA, keySpec (AT_KEYEXCHANGE or AT_SIGNATURE) is itself the algorithm id. For SM2 it
    // only chooses between the two SM2 ids: any value other than AT_KEYEXCHANGE picks the
    // signature id.
    ALG_ID alg = isRSA ? keySpec : (keySpec == AT_KEYEXCHANGE ? kAlgSm2Exchange : kAlgSm2Signature);

    if (acquired) {
        if (!CryptAcquireContextW(provider, name, providerName, PROV_RSA_FULL, newKeySet ? CRYPT_NEWKEYSET : 0)) {
            hr = PluginLastErrorResult();
            *provider = 0;
            PLUGIN_TRACE_FAILURE("CryptAcquireContextW", "FALSE", hr);
            goto done;
        }
        // A container counts as made only when this call both acquired the context and asked for a
        // new keyset; only such a container is deleted on failure.
        made = newKeySet;
    }
    if (!CryptGenKey(*provider, alg, flags, &key)) {
        hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptGenKey", "FALSE", hr);
        goto done;
    }
    if (isRSA) {
        // RSA is exported by keySpec as a CERT_PUBLIC_KEY_INFO, in two calls: the first passes a
        // null buffer to get the size.
        if (!CryptExportPublicKeyInfo(*provider, keySpec, kPublicKeyInfoFlags, nullptr, &exportedLength)) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CryptExportPublicKeyInfo(size)", "FALSE", hr);
            goto done;
        }
        room = exportedLength;
        // A zero-initialised buffer of the queried size, at least one byte so that a zero size
        // still gives a non-null pointer.
        exported = new (std::nothrow) uint8_t[room ? room : 1]();
        if (!exported) {
            hr = E_OUTOFMEMORY;
            goto done;
        }
        if (!CryptExportPublicKeyInfo(*provider, keySpec, kPublicKeyInfoFlags,
                                      reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(exported), &exportedLength)) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CryptExportPublicKeyInfo", "FALSE", hr);
            goto done;
        }
    } else {
        // SM2 exports the generated key's PUBLICKEYBLOB from its handle, again querying the size
        // first.
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &exportedLength)) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CryptExportKey(size)", "FALSE", hr);
            goto done;
        }
        room = exportedLength;
        exported = new (std::nothrow) uint8_t[room ? room : 1]();
        if (!exported) {
            hr = E_OUTOFMEMORY;
            goto done;
        }
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, exported, &exportedLength)) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CryptExportKey", "FALSE", hr);
            goto done;
        }
    }
    // The SM2 blob is rewritten in place by its length afterwards.
    if (exportedLength > room) {
        hr = NTE_BAD_LEN;
        PLUGIN_TRACE_FAILURE("export", "more bytes than the buffer holds", hr);
        goto done;
    }
    // Only a new keyset hands back a name. The double-enrolment flow's second call reuses the
    // container and leaves *container untouched. A failed copy here still deletes the made
    // container.
    if (newKeySet) {
        wchar_t* copy = CopyText(name);
        if (!copy) {
            hr = E_OUTOFMEMORY;
            goto done;
        }
        *container = copy;
    }
    *publicKey = exported;
    *publicKeyLength = exportedLength;
    // Cleared so that the delete[] below does not free the buffer just handed to the caller.
    exported = nullptr;

done:
    // The key handle is destroyed on every path; the key itself stays in the container unless the
    // container is deleted.
    if (key) CryptDestroyKey(key);
    delete[] exported;
    if (FAILED(hr)) {
        // The context this call acquired goes before its container does.
        if (acquired && *provider) {
            CryptReleaseContext(*provider, 0);
            *provider = 0;
        }
        // Deletion by name runs after the release above; the name is still alive because ownName
        // is freed only afterwards.
        if (made) DeleteKeyContainer(name, providerName, isRSA);
    }
    // The GUID text is always freed here; a caller that received a name holds the separate copy
    // made by CopyText.
    delete[] ownName;
    TraceResult("CreatePublicKey", hr);
    return hr;
}

HRESULT ConvertSM2TmpPublicKeyStructtoCANeeded(uint8_t* blob, DWORD* length) {
    TraceHelper trace(__func__);
    if (!blob) {
        return E_INVALIDARG;
    }
    if (!length) {
        return E_POINTER;
    }
    // Converts in place: source and destination are the same buffer, and the whole *length is
    // passed as the source size.
    HRESULT hr = Sm2BlobToCaPublicKey(blob, *length, blob);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("Sm2BlobToCaPublicKey", "blob", hr);
        return hr;
    }
    *length = kSm2CaPublicKeyLength;
    return S_OK;
}

HRESULT CreateTempPublicKey(char** base64, wchar_t** container, const wchar_t* providerName, bool isRSA) {
    TraceHelper trace(__func__);
    if (!base64 || !container) return E_POINTER;
    *base64 = nullptr;
    *container = nullptr;
    wchar_t* name = nullptr;
    uint8_t* key = nullptr;
    DWORD keyLength = 0;
    HCRYPTPROV provider = 0;
    // A null name, a zero provider and newKeySet together make CreatePublicKey open a fresh
    // GUID-named container and keep its context open; name receives the new[] name.
    HRESULT hr = CreatePublicKey(&name, &key, isRSA ? kTempRsaLength : kTempSm2Length, providerName, isRSA,
                                 AT_KEYEXCHANGE, true, &provider, &keyLength, 0);
    if (FAILED(hr)) return hr;
    // Only the generated key is needed, so the context is released at once; the key remains in the
    // container.
    CryptReleaseContext(provider, 0);
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (isRSA) {
        // bytes points into key, so key is deleted only after the encoding below.
        bytes = RsaPublicKeyOf(key).pbData;
        length = RsaPublicKeyOf(key).cbData;
    } else {
        // The SM2 blob is rewritten in place. A conversion failure skips the encoding and reaches
        // the cleanup with its own code.
        hr = ConvertSM2TmpPublicKeyStructtoCANeeded(key, &keyLength);
        bytes = key;
        length = keyLength;
    }
    uint32_t textLength = 0;
    if (SUCCEEDED(hr)) hr = Base64EncodeEx(base64, bytes, length, &textLength, kBase64NoLineBreaks);
    delete[] key;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("temporary key", "FAILED(hResult)", hr);
        // On any failure the just-made container is deleted and its name freed, so *container
        // stays null.
        DeleteKeyContainer(name, providerName, isRSA);
        delete[] name;
        return hr;
    }
    *container = name;
    return S_OK;
}

HRESULT PKCS10CertRequisition(char** requestText, wchar_t** container, const wchar_t* providerName,
                              const wchar_t* subjectDN, DWORD certType, DWORD keySpec, bool isRSA, DWORD keyLength,
                              DWORD keyFlags, ALG_ID hashAlgorithm) {
    TraceHelper trace(__func__);
    if (!requestText || !container) return E_POINTER;
    *requestText = nullptr;
    *container = nullptr;
    if (!subjectDN) return E_INVALIDARG;
    TraceText(kTraceInfo, "PKCS10CertRequisition - type %lu, spec %lu, rsa %d, length %lu, hash 0x%x",
              static_cast<unsigned long>(certType), static_cast<unsigned long>(keySpec), isRSA ? 1 : 0,
              static_cast<unsigned long>(keyLength), hashAlgorithm);
    // Only certType 2 is a double enrolment; every other value takes the single path.
    const bool isDouble = certType == 2;
    HCRYPTPROV provider = 0;
    wchar_t* name = nullptr;
    uint8_t* exchangeInfo = nullptr;
    DWORD exchangeInfoLength = 0;
    uint8_t* requestInfo = nullptr;
    DWORD requestInfoLength = 0;
    const uint8_t* exchangeKey = nullptr;  // null for a single request
    HRESULT hr = S_OK;
    Pkcs10RequestParams params = {};

    if (isDouble) {
        // The exchange key's call makes the container and opens provider; name and provider then
        // carry over into the request key's call.
        hr = CreatePublicKey(&name, &exchangeInfo, isRSA ? kTempRsaLength : kTempSm2Length, providerName, isRSA,
                             AT_KEYEXCHANGE, true, &provider, &exchangeInfoLength, 0);
        if (FAILED(hr)) goto done;
    }
    // In a double request, name is set and provider is open, so this call generates the second key
    // in that container without a new keyset. In a single request both are empty, and this call
    // makes the container.
    hr = CreatePublicKey(&name, &requestInfo, keyLength, providerName, isRSA, keySpec, !isDouble, &provider,
                         &requestInfoLength, keyFlags);
    if (FAILED(hr)) goto done;

    // The builder takes RSA keys as their RSAPublicKey (inside the exported
    // infos) and SM2 keys as the exported blobs themselves.
    if (isRSA) {
        // RSA accepts only SHA-1 and MD5; any other hash fails with the plug-in's invalid-hash
        // error before anything is signed.
        if (hashAlgorithm == CALG_SHA1) {
            params.signatureOID = kOidSha1Rsa;
        } else if (hashAlgorithm == CALG_MD5) {
            params.signatureOID = kOidMd5Rsa;
        } else {
            hr = static_cast<HRESULT>(PluginError(kMsgInvalidHashAlgorithm));
            PLUGIN_TRACE_FAILURE("hash algorithm", "not SHA-1 or MD5", hr);
            goto done;
        }
        params.hashAlgorithm = hashAlgorithm;
        params.publicKeyOID = kOidRsa;
        // Empty for RSA: ComposeSignPublicKeyData reads parametersOID only for SM2 and gives RSA a
        // NULL parameter.
        params.parametersOID = "";
        // Both key pointers point into the export buffers, which live until done, after the
        // builder has finished.
        params.publicKey = RsaPublicKeyOf(requestInfo).pbData;
        params.publicKeyLength = RsaPublicKeyOf(requestInfo).cbData;
        if (exchangeInfo) {
            exchangeKey = RsaPublicKeyOf(exchangeInfo).pbData;
            params.exchangeKeyLength = RsaPublicKeyOf(exchangeInfo).cbData;
        }
    } else {
        params.signatureOID = kOidSm2Sm3;
        params.hashAlgorithm = kAlgSm3;
        params.publicKeyOID = kOidEcPublicKey;
        params.parametersOID = kOidSm2Curve;
        params.publicKey = requestInfo;
        params.publicKeyLength = requestInfoLength;
        exchangeKey = exchangeInfo;
        params.exchangeKeyLength = exchangeInfo ? exchangeInfoLength : 0;
    }
    params.keySpec = keySpec;
    params.provider = provider;
    params.subjectDN = subjectDN;
    // ComposeCertRequestInfo ignores attributeForm; the short attribute form is the only one it
    // writes.
    params.attributeForm = 0;
    params.isSM2 = isRSA ? 0 : 1;
    // A single request passes a null exchangeKey, which leaves the request without attributes.
    hr = PKCS10RequestBase64(&params, exchangeKey);

done:
    delete[] exchangeInfo;
    delete[] requestInfo;
    // The context is released on success as well; the keys stay in the container whose name goes
    // to the caller.
    if (provider) CryptReleaseContext(provider, 0);
    if (FAILED(hr)) {
        // A container this call made (name set) goes again, after its context.
        if (name) DeleteKeyContainer(name, providerName, isRSA);
        delete[] name;
        // params was zero-initialised and PKCS10RequestBase64 clears requestText first, so this is
        // either null or the builder's text.
        delete[] params.requestText;
    } else {
        *requestText = params.requestText;
        *container = name;
    }
    TraceResult("PKCS10CertRequisition", hr);
    return hr;
}
