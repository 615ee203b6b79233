// The signing agent: the page's provider list and subject filter, the
// chosen certificate, the last result, and the operations behind the
// signing script methods.
#include "plugins/signing/crypto_agent.h"

#include <string.h>
#include <wchar.h>

#include <new>
#include <string>

#include "plugins/framework/cert_query.h"
#include "plugins/framework/plugin_error_text.h"
#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_shell.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_utf.h"
#include "plugins/signing/select_dialog.h"
#include "plugins/signing/signed_data.h"

namespace {

const char kTraceSource[] = "CryptoAgent";

// HRESULTs of the plug-in's own messages, returned by the operations below and kept as the last
// result. kNotReady means the needed choice is missing. kWrongAlgorithm means the operation does
// not fit the chosen kind, or the choice is neither SM2 nor RSA. kNoCertificate means the
// selection found no candidates. kNoDisplayName means the choice has no display name.
const HRESULT kNoCertificate = static_cast<HRESULT>(PluginError(kMsgNoCertificateInStore));
const HRESULT kNoDisplayName = static_cast<HRESULT>(PluginError(kMsgQueryTypeNotSupported));
const HRESULT kNotReady = static_cast<HRESULT>(PluginError(kMsgCertificateNotReady));
const HRESULT kWrongAlgorithm = static_cast<HRESULT>(PluginError(kMsgInvalidKeyAlgorithm));

// Signature-algorithm OID prefixes, given to the certificate filters and to CheckCertSignatureAlg
// to sort candidates and the choice into SM2 and RSA.
const char kSm2Prefix[] = "1.2.156.10197";
const char kRsaPrefix[] = "1.2.840.113549";

// A null BSTR counts as empty, as COM lets a null BSTR stand for an empty text.
bool Empty(BSTR text) { return text == nullptr || text[0] == L'\0'; }

// A BSTR output that ends without a value holds a new empty text.
void EmptyIfUnset(BSTR* out) {
    // Every BSTR output of the operations passes here last, so the page gets an empty text rather
    // than null unless this allocation fails too.
    if (*out == nullptr) {
        *out = SysAllocString(L"");
    }
}

// The text's UTF-16LE code units without the terminator.
void Utf16Bytes(BSTR text, const uint8_t** data, DWORD* length) {
    *data = reinterpret_cast<const uint8_t*>(text);
    *length = static_cast<DWORD>(wcslen(text) * sizeof(wchar_t));
}

// The last error as an HRESULT, a failure even when no error was left.
HRESULT LastFailure() {
    // When the failed call left no error, PluginLastErrorResult may give S_OK; E_FAIL replaces it
    // so the caller's FAILED checks still stop.
    const HRESULT hr = PluginLastErrorResult();
    return FAILED(hr) ? hr : E_FAIL;
}

// The provider's PP_NAME as UTF-16, converted by the length the provider
// gives: the page chooses the provider, which need not end the name with
// a NUL. A size of 0 fails as a failed call without an error does
// (E_FAIL); a name above 64 KiB is refused (NTE_BAD_LEN).
HRESULT ProviderName(HCRYPTPROV prov, wchar_t** name) {
    *name = nullptr;
    // The name's size comes from the provider, so it is bounded before a buffer is made of it.
    const DWORD kMaxNameBytes = 64 * 1024;
    DWORD size = 0;
    // The first call with a null buffer only asks for the size in bytes.
    if (!CryptGetProvParam(prov, PP_NAME, nullptr, &size, 0)) {
        const HRESULT hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CryptGetProvParam(PP_NAME)", "no size", hr);
        return hr;
    }
    if (size == 0) {
        PLUGIN_TRACE_FAILURE("CryptGetProvParam(PP_NAME)", "0 == dwSize", E_FAIL);
        return E_FAIL;
    }
    if (size > kMaxNameBytes) {
        PLUGIN_TRACE_FAILURE("CryptGetProvParam(PP_NAME)", "size above 64 KiB", NTE_BAD_LEN);
        return NTE_BAD_LEN;
    }
    // One byte more than the name, zero, and the provider told so.
    std::string bytes(size + 1, '\0');
    DWORD written = size + 1;
    if (!CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(&bytes[0]), &written, 0)) {
        const HRESULT hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CryptGetProvParam(PP_NAME)", "FALSE == bResult", hr);
        return hr;
    }
    // A provider that claims to have written more than the buffer it was given is refused rather
    // than trusted for the resize below.
    if (written > size + 1) {
        PLUGIN_TRACE_FAILURE("CryptGetProvParam(PP_NAME)", "more bytes than the buffer holds", NTE_BAD_LEN);
        return NTE_BAD_LEN;
    }
    bytes.resize(written);
    uint32_t length = 0;
    // The caller owns *name and frees it with delete[].
    return UTF8ToUTF16(bytes.c_str(), name, &length);
}

}  // namespace

// The agent starts with nothing chosen and a last result of S_OK.
CCryptoAgent::CCryptoAgent()
    : m_hLastResult(S_OK), m_bIsSM2SignCert(0), m_pCertContext(nullptr), m_pUnregisteredCertContext(nullptr) {}

// Both choices belong to the agent and go with it.
CCryptoAgent::~CCryptoAgent() {
    if (m_pCertContext != nullptr) {
        CertFreeCertificateContext(m_pCertContext);
    }
    CertFreeUnregisteredCertContext(m_pUnregisteredCertContext);
}

// An empty or null list clears the names, so the next selection skips the container search and
// offers store certificates only. The answer is always VARIANT_TRUE.
HRESULT CCryptoAgent::TARQ_SetSM2CSPName(BSTR names, VARIANT_BOOL* answer) {
    TraceHelper trace("CCryptoAgent::TARQ_SetSM2CSPName");
    m_wstrSM2CSPNames.clear();
    if (!Empty(names)) {
        m_wstrSM2CSPNames.assign(names);
    }
    if (answer != nullptr) {
        *answer = VARIANT_TRUE;
    }
    m_hLastResult = S_OK;
    return S_OK;
}

// The flag is not read. A null filter becomes an empty one, which is used by the next selection.
HRESULT CCryptoAgent::TARQ_InitCertAppContext(VARIANT_BOOL, BSTR filter, VARIANT_BOOL* answer) {
    TraceHelper trace("CCryptoAgent::TARQ_InitCertAppContext");
    m_wstrSubjectFilter.assign(filter != nullptr ? filter : L"");
    // Only the store choice goes: a container choice stays usable.
    if (m_pCertContext != nullptr) {
        CertFreeCertificateContext(m_pCertContext);
        m_pCertContext = nullptr;
    }
    if (answer != nullptr) {
        *answer = VARIANT_TRUE;
    }
    m_hLastResult = S_OK;
    return S_OK;
}

HRESULT CCryptoAgent::TARQ_SelectUserCerts(VARIANT_BOOL) {
    TraceHelper trace("CCryptoAgent::TARQ_SelectUserCerts");
    // Both choices go before anything else, so a failed selection leaves nothing chosen and the
    // operations answer kNotReady.
    if (m_pCertContext != nullptr) {
        CertFreeCertificateContext(m_pCertContext);
        m_pCertContext = nullptr;
    }
    CertFreeUnregisteredCertContext(m_pUnregisteredCertContext);
    m_pUnregisteredCertContext = nullptr;

    // Every search wants a certificate for digital signatures whose private key is present, under
    // the page's subject filter.
    CertificateFilter filter = {};
    filter.subject = m_wstrSubjectFilter.c_str();
    filter.keyUsage = CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    filter.privateKeyRequired = 1;

    UnregisteredCertList containers;
    CertContextList candidates;
    PCCERT_CONTEXT chosen = nullptr;
    HRESULT hr = S_OK;
    // Containers are searched only when providers were named. If that search fails, the store
    // search and every later step are skipped.
    if (!m_wstrSM2CSPNames.empty()) {
        filter.signatureAlgorithm = kSm2Prefix;
        hr = FilterUnregisteredCertificatesfromCSP(m_wstrSM2CSPNames.c_str(), &filter, &containers);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("FilterUnregisteredCertificatesfromCSP", "FAILED(hResult)", hr);
        }
    }
    if (SUCCEEDED(hr)) {
        // The store search runs with the same filter under the RSA prefix. Its results are the
        // first candidates.
        filter.signatureAlgorithm = kRsaPrefix;
        hr = FilterCertificatesfromLocalStore(&filter, &candidates);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("FilterCertificatesfromLocalStore", "FAILED(hResult)", hr);
        }
    }
    // Store certificates first, then the container certificates in the
    // order they were found.
    for (size_t i = 0; SUCCEEDED(hr) && i < containers.size(); ++i) {
        // candidates gets its own copy of each container certificate, so FreeCertContextList can
        // free every entry the same way while containers keeps its records.
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(containers[i]->pCertContext);
        if (copy == nullptr) {
            hr = LastFailure();
            PLUGIN_TRACE_FAILURE("CertDuplicateCertificateContext", "NULL == pCertContext", hr);
        } else {
            candidates.push_back(copy);
        }
    }
    // Example: no named providers and no matching store certificate leave candidates empty, so no
    // dialog is shown and the result is kNoCertificate.
    if (SUCCEEDED(hr) && candidates.empty()) {
        hr = kNoCertificate;
        PLUGIN_TRACE_FAILURE("collect the candidates", "vtrCertificateSet.empty()", hr);
    }
    if (SUCCEEDED(hr)) {
        // Version 0 with no owner window; the dialog's resources come from the plug-in's module.
        SelectCertificateParams params = {};
        params.dwVersion = 0;
        params.hResourceModule = PluginModule();
        params.v0.dwReserved = 0;
        params.v0.dwUseOwner = 0;
        params.v0.hwndOwner = nullptr;
        const CertContextList offered(candidates);
        hr = CustomCryptUIDlgSelectCertificate(&params, offered, &chosen);
        // A success without a certificate counts as a failure. Any context the dialog did give is
        // freed on failure.
        if (SUCCEEDED(hr) && chosen == nullptr) {
            hr = E_FAIL;
        }
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("CustomCryptUIDlgSelectCertificate", "FAILED(hResult)", hr);
            if (chosen != nullptr) CertFreeCertificateContext(chosen);
            chosen = nullptr;
        }
    }
    if (SUCCEEDED(hr)) {
        // The SM2 prefix is tried first, so a certificate matching both counts as SM2.
        if (SUCCEEDED(CheckCertSignatureAlg(kSm2Prefix, chosen))) {
            m_bIsSM2SignCert = 1;
        } else if (SUCCEEDED(CheckCertSignatureAlg(kRsaPrefix, chosen))) {
            m_bIsSM2SignCert = 0;
        } else {
            hr = kWrongAlgorithm;
            PLUGIN_TRACE_FAILURE("classify the choice", "neither SM2 nor RSA", hr);
            CertFreeCertificateContext(chosen);
            chosen = nullptr;
        }
    }
    // An SM2 choice is looked up among the container records by encoded bytes, comparing the
    // length first and then the content. A matching record is duplicated into
    // m_pUnregisteredCertContext and the dialog's context is freed. Without a match the context is
    // kept as m_pCertContext while m_bIsSM2SignCert stays 1.
    if (SUCCEEDED(hr) && m_bIsSM2SignCert == 1) {
        PCUNREGISTERED_CERT_CONTEXT match = nullptr;
        for (PCUNREGISTERED_CERT_CONTEXT record : containers) {
            const PCCERT_CONTEXT c = record->pCertContext;
            if (c->cbCertEncoded == chosen->cbCertEncoded &&
                memcmp(c->pbCertEncoded, chosen->pbCertEncoded, chosen->cbCertEncoded) == 0) {
                match = record;
                break;
            }
        }
        if (match != nullptr) {
            hr = CertDuplicateUnregisteredCertContext(match, &m_pUnregisteredCertContext);
            if (FAILED(hr)) {
                PLUGIN_TRACE_FAILURE("CertDuplicateUnregisteredCertContext", "FAILED(hResult)", hr);
            }
            CertFreeCertificateContext(chosen);
        } else {
            m_pCertContext = chosen;
        }
        // The context now belongs to the agent or is already freed, so nothing below frees it
        // again.
        chosen = nullptr;
    } else if (SUCCEEDED(hr)) {
        m_pCertContext = chosen;
        chosen = nullptr;
    }
    // The lists are freed on every path; the agent keeps only its own copies.
    FreeCertContextList(&candidates);
    RemoveAllUnregisteredCertificates(&containers);
    m_hLastResult = hr;
    return hr;
}

// For SM2, the name comes from the container record. For RSA, it comes from the provider of the
// certificate's private key.
HRESULT CCryptoAgent::TARQ_GetCertCSPName(BSTR* name) {
    TraceHelper trace("CCryptoAgent::TARQ_GetCertCSPName");
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    HRESULT hr = S_OK;
    if (m_bIsSM2SignCert != 0) {
        if (m_pUnregisteredCertContext == nullptr) {
            hr = kNotReady;
        } else if ((*name = SysAllocString(m_pUnregisteredCertContext->wszCSPName)) == nullptr) {
            hr = E_OUTOFMEMORY;
        }
    } else if (m_pCertContext == nullptr) {
        hr = kNotReady;
    } else {
        HCRYPTPROV prov = 0;
        DWORD keySpec = 0;
        BOOL callerFree = FALSE;
        // With flags 0, only a CryptoAPI provider handle is asked for. callerFree tells whether
        // this call must release it.
        if (!CryptAcquireCertificatePrivateKey(m_pCertContext, 0, nullptr, &prov, &keySpec, &callerFree)) {
            hr = LastFailure();
            PLUGIN_TRACE_FAILURE("CryptAcquireCertificatePrivateKey", "FALSE == bResult", hr);
        } else {
            wchar_t* wide = nullptr;
            hr = ProviderName(prov, &wide);
            if (SUCCEEDED(hr) && (*name = SysAllocString(wide)) == nullptr) {
                hr = E_OUTOFMEMORY;
            }
            delete[] wide;
            if (callerFree) CryptReleaseContext(prov, 0);
        }
    }
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("provider name of the choice", "FAILED(hResult)", hr);
    }
    // On failure *name is still null here, so the page gets an empty text.
    EmptyIfUnset(name);
    m_hLastResult = hr;
    return hr;
}

HRESULT CCryptoAgent::TARQ_GetCertAlgorithm(BSTR* algorithm) {
    TraceHelper trace("CCryptoAgent::TARQ_GetCertAlgorithm");
    if (algorithm == nullptr) return E_POINTER;
    *algorithm = nullptr;
    HRESULT hr = S_OK;
    const bool sm2 = m_bIsSM2SignCert == 1;
    // The choice that must be present depends on the kind recorded at selection.
    if (sm2 ? m_pUnregisteredCertContext == nullptr : m_pCertContext == nullptr) {
        hr = kNotReady;
        PLUGIN_TRACE_FAILURE("check the choice", "no certificate chosen", hr);
    } else if ((*algorithm = SysAllocString(sm2 ? L"SM2" : L"RSA")) == nullptr) {
        hr = E_OUTOFMEMORY;
    }
    EmptyIfUnset(algorithm);
    m_hLastResult = hr;
    return hr;
}

// The three RSA operations. hashName null: SHA-1 over the UTF-16LE text;
// else the named hash over the UTF-8 text.
static HRESULT SignRsa(PCCERT_CONTEXT cert, int isSm2, BSTR hashName, bool u2, BSTR source, bool withContent,
                       BSTR* signature) {
    // Checks run in this order: choice present, kind matches, hash name given for U2, then
    // non-empty source.
    if (cert == nullptr) return kNotReady;
    if (isSm2 == 1) return kWrongAlgorithm;
    if (u2 && Empty(hashName)) return E_INVALIDARG;
    if (Empty(source)) return E_INVALIDARG;
    ALG_ID hash = CALG_SHA1;
    // Hash names match without case. Example: "SHA256" gives CALG_SHA_256, and "md5" gives
    // NTE_BAD_ALGID before any conversion.
    if (u2) {
        if (_wcsicmp(hashName, L"sha1") == 0) {
            hash = CALG_SHA1;
        } else if (_wcsicmp(hashName, L"sha256") == 0) {
            hash = CALG_SHA_256;
        } else {
            return NTE_BAD_ALGID;
        }
        // The UTF-8 buffer comes from UTF16ToUTF8 and is freed with delete[] on either outcome.
        char* utf8 = nullptr;
        uint32_t length = 0;
        HRESULT hr = UTF16ToUTF8(source, &utf8, &length);
        if (SUCCEEDED(hr)) {
            hr = SignBinaryData(reinterpret_cast<const uint8_t*>(utf8), length, cert, hash, withContent, signature);
        }
        delete[] utf8;
        return hr;
    }
    // Example: "ab" is signed as its 4 UTF-16LE bytes; the terminator is not included.
    const uint8_t* data = nullptr;
    DWORD length = 0;
    Utf16Bytes(source, &data, &length);
    return SignBinaryData(data, length, cert, hash, withContent, signature);
}

// The three SM2 operations: UTF-8 bytes when u2, else UTF-16LE.
static HRESULT SignSm2(PCUNREGISTERED_CERT_CONTEXT record, int isSm2, bool u2, BSTR source, bool withContent,
                       BSTR* signature) {
    // A store certificate with m_bIsSM2SignCert 1 has no record here, so it answers kNotReady.
    if (record == nullptr) return kNotReady;
    if (isSm2 == 0) return kWrongAlgorithm;
    if (Empty(source)) return E_INVALIDARG;
    if (u2) {
        char* utf8 = nullptr;
        uint32_t length = 0;
        HRESULT hr = UTF16ToUTF8(source, &utf8, &length);
        if (SUCCEEDED(hr)) {
            hr = SM2SignBinaryDatabyUnregisteredCert(record, reinterpret_cast<const uint8_t*>(utf8), length,
                                                     withContent, SIGNED_DATA_OID_SM2_SIGN, signature);
        }
        delete[] utf8;
        return hr;
    }
    const uint8_t* data = nullptr;
    DWORD length = 0;
    Utf16Bytes(source, &data, &length);
    return SM2SignBinaryDatabyUnregisteredCert(record, data, length, withContent, SIGNED_DATA_OID_SM2_SIGN,
                                               signature);
}

// A null output returns E_POINTER before m_hLastResult changes. On failure, any partial signature
// is freed so the page gets an empty text.
#define CADDOCK_SIGN_OPERATION(name, expression)                        \
    do {                                                                \
        TraceHelper trace("CCryptoAgent::" name);                       \
        if (signature == nullptr) return E_POINTER;                     \
        *signature = nullptr;                                           \
        const HRESULT hr = (expression);                                \
        if (FAILED(hr)) {                                               \
            PLUGIN_TRACE_FAILURE(name, "FAILED(hResult)", hr);          \
            SysFreeString(*signature);                                  \
            *signature = nullptr;                                       \
        }                                                               \
        EmptyIfUnset(signature);                                        \
        m_hLastResult = hr;                                             \
        return hr;                                                      \
    } while (0)

// A detached RSA signature with SHA-1 over UTF-16LE bytes.
HRESULT CCryptoAgent::TARQ_SignDataDetached(BSTR bstrSourceMsg, BSTR* signature) {
    CADDOCK_SIGN_OPERATION("TARQ_SignDataDetached",
                           SignRsa(m_pCertContext, m_bIsSM2SignCert, nullptr, false, bstrSourceMsg, false, signature));
}

// A detached RSA signature; the hash is named by bstrAlgorithm and the bytes are UTF-8.
HRESULT CCryptoAgent::TARQ_U2_SignDataDetached(BSTR bstrAlgorithm, BSTR bstrSourceMsg, BSTR* signature) {
    CADDOCK_SIGN_OPERATION("TARQ_U2_SignDataDetached", SignRsa(m_pCertContext, m_bIsSM2SignCert, bstrAlgorithm, true,
                                                               bstrSourceMsg, false, signature));
}

// An RSA signature that carries the content, with SHA-1 over UTF-16LE bytes.
HRESULT CCryptoAgent::TARQ_SignData(BSTR bstrSourceMsg, BSTR* signature) {
    CADDOCK_SIGN_OPERATION("TARQ_SignData",
                           SignRsa(m_pCertContext, m_bIsSM2SignCert, nullptr, false, bstrSourceMsg, true, signature));
}

// A detached SM2 signature over UTF-8 bytes.
HRESULT CCryptoAgent::TARQ_U2_SignDataDetachedSM2(BSTR bstrSourceMsg, BSTR* signature) {
    CADDOCK_SIGN_OPERATION("TARQ_U2_SignDataDetachedSM2", SignSm2(m_pUnregisteredCertContext, m_bIsSM2SignCert, true,
                                                                  bstrSourceMsg, false, signature));
}

// A detached SM2 signature over UTF-16LE bytes.
HRESULT CCryptoAgent::TARQ_SignDataDetachedSM2(BSTR bstrSourceMsg, BSTR* signature) {
    CADDOCK_SIGN_OPERATION("TARQ_SignDataDetachedSM2", SignSm2(m_pUnregisteredCertContext, m_bIsSM2SignCert, false,
                                                               bstrSourceMsg, false, signature));
}

// An SM2 signature that carries the content, over UTF-16LE bytes.
HRESULT CCryptoAgent::TARQ_SignDataSM2(BSTR bstrSourceMsg, BSTR* signature) {
    CADDOCK_SIGN_OPERATION("TARQ_SignDataSM2", SignSm2(m_pUnregisteredCertContext, m_bIsSM2SignCert, false,
                                                       bstrSourceMsg, true, signature));
}

HRESULT CCryptoAgent::TARQ_GetCertCN(BSTR* name) {
    TraceHelper trace("CCryptoAgent::TARQ_GetCertCN");
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    // The certificate follows the recorded kind: the container record's certificate for SM2, the
    // store choice otherwise.
    PCCERT_CONTEXT cert = m_bIsSM2SignCert != 0
                              ? (m_pUnregisteredCertContext != nullptr ? m_pUnregisteredCertContext->pCertContext
                                                                       : nullptr)
                              : m_pCertContext;
    HRESULT hr = S_OK;
    if (cert == nullptr) {
        hr = kNotReady;
    } else {
        // The count includes the terminator, so 1 means an empty name. Example: "Alice" gives n =
        // 6 and a BSTR of length 5, whose own terminator receives the sixth character.
        DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
        if (n <= 1) {
            hr = kNoDisplayName;
        } else {
            BSTR text = SysAllocStringLen(nullptr, n - 1);
            if (text == nullptr) {
                hr = E_OUTOFMEMORY;
            } else if (CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text, n) <= 1) {
                SysFreeString(text);
                hr = kNoDisplayName;
            } else {
                *name = text;
            }
        }
    }
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("display name of the choice", "FAILED(hResult)", hr);
    }
    EmptyIfUnset(name);
    m_hLastResult = hr;
    return hr;
}

// Answers null with S_OK and leaves the last result as it was.
HRESULT CCryptoAgent::TARQ_GetVersion(BSTR* version) {
    if (version != nullptr) *version = nullptr;
    return S_OK;
}

HRESULT CCryptoAgent::TARQ_GetLastErrorDesc(BSTR* text) {
    TraceHelper trace("CCryptoAgent::TARQ_GetLastErrorDesc");
    if (text == nullptr) return E_POINTER;
    *text = PluginLastErrorBstr(PluginModule(), static_cast<uint32_t>(m_hLastResult));
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}
