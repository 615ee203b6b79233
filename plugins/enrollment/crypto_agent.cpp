// The enrolment agent: the page's choices, the last container and result,
// and the operations behind the enrolment script methods.
#include "plugins/enrollment/crypto_agent.h"

#include <objbase.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "plugins/enrollment/cert_import.h"
#include "plugins/enrollment/key_pairs.h"
#include "plugins/framework/cert_chain.h"
#include "plugins/framework/cert_query.h"
#include "plugins/framework/plugin_args.h"
#include "plugins/framework/plugin_error_text.h"
#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_utf.h"

namespace {

// Implements the enrolment script object CCryptoAgent, whose calls share state through its fields.
// TARQ_SetCSPInfo stores the provider name and key length, and TARQ_SetKeyAlgorithm stores the
// algorithm; the key, request and import methods read these, so they are meant to follow those
// calls. Where an algorithm is tested, an unset one fails with kInvalidKeyAlgorithm. The container
// of the last temporary key, request or encryption import is kept for TARQ_GetContainer. Every
// method except TARQ_GetVersion and GetLastErrorDesc records its HRESULT in m_hResult, which
// GetLastErrorDesc turns into text.
const char kTraceSource[] = "CryptoAgent";

const HRESULT kKeyLengthNotSupported = static_cast<HRESULT>(PluginError(kMsgKeyLengthNotSupported));
const HRESULT kInvalidKeyAlgorithm = static_cast<HRESULT>(PluginError(kMsgInvalidKeyAlgorithm));

// The chain documents the chain check reads: the production and the test
// RSA chains.
constexpr UINT kChainRsaProduction = 208;
constexpr UINT kChainRsaTest = 210;

// The provider of the permission probe.
const wchar_t kBaseProvider[] = L"Microsoft Base Cryptographic Provider v1.0";

// A page text: false when it is null or empty. *text receives it up to its
// first NUL (what the providers and encoders see); a text beyond the page
// cap gives E_INVALIDARG in *bad.
bool PageText(BSTR in, std::wstring* text, HRESULT* bad) {
    // The cap is tested on SysStringLen, the BSTR's stored length, so it applies even when an
    // embedded NUL shortens what is copied. *bad is written only on refusal.
    if (in == nullptr || in[0] == L'\0' || SysStringLen(in) > kMaxPageTextLength) {
        *bad = E_INVALIDARG;
        return false;
    }
    text->assign(in);
    return true;
}

// Removes U+0020 at both ends.
std::wstring Trim(const std::wstring& text) {
    // For example, "  RSA " gives first 2 and last non-space 4, so substr(2, 3) yields "RSA". A
    // text of spaces only returns empty.
    const size_t first = text.find_first_not_of(L' ');
    if (first == std::wstring::npos) {
        return std::wstring();
    }
    return text.substr(first, text.find_last_not_of(L' ') - first + 1);
}

// The comparison ignores case, so "rsa" and "Rsa" both match "RSA".
bool IsAlgorithm(const std::wstring& algorithm, const wchar_t* name) { return _wcsicmp(algorithm.c_str(), name) == 0; }

// The key length rule for provider names of the platform vendor.
bool KeyLengthAllowed(const std::wstring& name, long keyLength) {
    // Names without "Microsoft" (case-sensitive) accept any length. A name with both "Microsoft"
    // and "Base" refuses 2048, while one with "Microsoft" but not "Base" accepts 2048.
    if (name.find(L"Microsoft") == std::wstring::npos) {
        return true;
    }
    if (name.find(L"Base") != std::wstring::npos) {
        return keyLength == 512 || keyLength == 1024;
    }
    return keyLength == 512 || keyLength == 1024 || keyLength == 2048 || keyLength == 4096;
}

// A new BSTR of an ASCII text (base64).
BSTR AsciiBstr(const char* text) {
    const size_t length = strlen(text);
    // Each byte is widened to one UTF-16 unit, which is exact only for ASCII text such as base64.
    // A null result means the allocation failed.
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (out != nullptr) {
        for (size_t i = 0; i < length; ++i) {
            out[i] = static_cast<unsigned char>(text[i]);
        }
    }
    return out;
}

// Whether the "||"-joined list names the provider exactly.
bool ListHolds(const std::wstring& list, const wchar_t* name) {
    size_t start = 0;
    for (;;) {
        // For example, with list "A||B" and name "B", the first segment "A" differs, start moves
        // past "||" to 3, and the last segment runs to the end and equals "B". A name must match a
        // whole segment, never just a prefix.
        const size_t end = list.find(L"||", start);
        if (list.compare(start, end == std::wstring::npos ? std::wstring::npos : end - start, name) == 0) {
            return true;
        }
        if (end == std::wstring::npos) {
            return false;
        }
        start = end + 2;
    }
}

// A failure's out text: empty, never null (null when memory is short).
void EmptyText(BSTR* out) { *out = SysAllocString(L""); }

// Loads the chain document id of the module and checks it.
HRESULT CheckResourceChain(UINT id) {
    uint8_t* data = nullptr;
    DWORD size = 0;
    // The resource is read from AgentModule. The data is freed with delete[] right after the
    // check, whatever the check returns.
    HRESULT hr = LoadModuleResource(AgentModule(), id, &data, &size);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("LoadModuleResource", "FAILED(hResult)", hr);
        return hr;
    }
    hr = CheckCertChainfromBlobData(data, size);
    delete[] data;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("CheckCertChainfromBlobData", "FAILED(hResult)", hr);
    }
    return hr;
}

}  // namespace

HMODULE AgentModule() {
    HMODULE module = nullptr;
    // Passing this function's own address finds the module that holds the agent code. The
    // reference count is left unchanged, so the handle needs no release; on failure the result is
    // null.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&AgentModule), &module)) {
        return nullptr;
    }
    return module;
}

// m_hResult starts as S_OK, so GetLastErrorDesc before any other call describes success. All
// string fields start empty.
CCryptoAgent::CCryptoAgent() : m_hResult(S_OK), m_lKeyLength(0) {}

CCryptoAgent::~CCryptoAgent() {}

HRESULT CCryptoAgent::TARQ_CheckCertificateChain(VARIANT_BOOL* result) {
    TraceHelper trace("CCryptoAgent::TARQ_CheckCertificateChain");
    *result = VARIANT_FALSE;
    // CoInitialize is paired with the CoUninitialize below, which runs whether or not the chains
    // pass.
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("CoInitialize", "FAILED(hResult)", hr);
        return m_hResult = hr;
    }
    // The test chain is checked only after the production chain passes. *result becomes true only
    // when both pass; otherwise the first failure's code is kept.
    HRESULT check = CheckResourceChain(kChainRsaProduction);
    if (SUCCEEDED(check)) {
        check = CheckResourceChain(kChainRsaTest);
    }
    CoUninitialize();
    if (FAILED(check)) {
        return m_hResult = check;
    }
    *result = VARIANT_TRUE;
    return m_hResult = S_OK;
}

HRESULT CCryptoAgent::TARQ_GetCSPInfo(BSTR* cspList) {
    TraceHelper trace("CCryptoAgent::TARQ_GetCSPInfo");
    wchar_t* names = nullptr;
    // The same list is read as "||"-joined by TARQ_HavePermissiontoGenerateKeyPair. It is copied
    // into the BSTR before being freed, and a null BSTR gives E_OUTOFMEMORY.
    HRESULT hr = GetAllCSPName(&names);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetAllCSPName", "FAILED(hResult)", hr);
        return m_hResult = hr;
    }
    *cspList = SysAllocString(names);
    delete[] names;
    return m_hResult = *cspList != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCryptoAgent::TARQ_SetCSPInfo(long keyLength, BSTR bstrCSPName, VARIANT_BOOL* result) {
    TraceHelper trace("CCryptoAgent::TARQ_SetCSPInfo");
    std::wstring name;
    HRESULT bad;
    if (!PageText(bstrCSPName, &name, &bad)) {
        PLUGIN_TRACE_FAILURE("check bstrCSPName", "null, empty or too long", bad);
        return m_hResult = bad;
    }
    // Trimming follows the page check, so "   " passes PageText and is refused here instead.
    name = Trim(name);
    if (name.empty()) {
        PLUGIN_TRACE_FAILURE("trim bstrCSPName", "only spaces", E_INVALIDARG);
        return m_hResult = E_INVALIDARG;
    }
    // The length rule runs on the trimmed name before any "&amp;" is replaced.
    if (!KeyLengthAllowed(name, keyLength)) {
        TraceText(kTraceError, "TARQ_SetCSPInfo: key length %ld not allowed for this provider", keyLength);
        return m_hResult = kKeyLengthNotSupported;
    }
    // Only the first "&amp;" becomes "&", so "A&amp;B" is stored as "A&B".
    const size_t escape = name.find(L"&amp;");
    if (escape != std::wstring::npos) {
        name.replace(escape, 5, L"&");
    }
    // The fields change only after every check has passed, so a refused call keeps the previous
    // provider and length.
    m_lKeyLength = keyLength;
    m_wstrCSPName = name;
    *result = VARIANT_TRUE;
    return m_hResult = S_OK;
}

HRESULT CCryptoAgent::TARQ_SetKeyAlgorithm(BSTR bstrKeyAlgorithm, VARIANT_BOOL* result) {
    TraceHelper trace("CCryptoAgent::TARQ_SetKeyAlgorithm");
    std::wstring algorithm;
    HRESULT bad;
    if (!PageText(bstrKeyAlgorithm, &algorithm, &bad)) {
        PLUGIN_TRACE_FAILURE("check bstrKeyAlgorithm", "null, empty or too long", bad);
        return m_hResult = bad;
    }
    // A text of spaces only reaches the comparison empty and is refused there.
    algorithm = Trim(algorithm);
    // Any case is accepted, e.g. "sm2". The text is stored as given, and later calls also compare
    // it ignoring case.
    if (!IsAlgorithm(algorithm, L"RSA") && !IsAlgorithm(algorithm, L"SM2")) {
        PLUGIN_TRACE_FAILURE("check bstrKeyAlgorithm", "neither RSA nor SM2", kInvalidKeyAlgorithm);
        return m_hResult = kInvalidKeyAlgorithm;
    }
    m_wstrKeyAlgorithm = algorithm;
    *result = VARIANT_TRUE;
    return m_hResult = S_OK;
}

HRESULT CCryptoAgent::TARQ_GetTempPublickey(BSTR* publicKey) {
    TraceHelper trace("CCryptoAgent::TARQ_GetTempPublickey");
    // This reads the algorithm stored by TARQ_SetKeyAlgorithm; before that call it is empty and
    // refused.
    const bool isRSA = IsAlgorithm(m_wstrKeyAlgorithm, L"RSA");
    if (!isRSA && !IsAlgorithm(m_wstrKeyAlgorithm, L"SM2")) {
        PLUGIN_TRACE_FAILURE("check m_wstrKeyAlgorithm", "neither RSA nor SM2", kInvalidKeyAlgorithm);
        EmptyText(publicKey);
        return m_hResult = kInvalidKeyAlgorithm;
    }
    char* base64 = nullptr;
    wchar_t* container = nullptr;
    HRESULT hr = CreateTempPublicKey(&base64, &container, m_wstrCSPName.c_str(), isRSA);
    // A success that leaves either output null is treated as E_FAIL. Both buffers are freed on
    // every path.
    if (FAILED(hr) || base64 == nullptr || container == nullptr) {
        hr = FAILED(hr) ? hr : E_FAIL;
        PLUGIN_TRACE_FAILURE("CreateTempPublicKey", "FAILED(hResult)", hr);
        delete[] base64;
        delete[] container;
        EmptyText(publicKey);
        return m_hResult = hr;
    }
    *publicKey = AsciiBstr(base64);
    // The container becomes the agent's current one only after the key text has been handed back,
    // so a failed call keeps the previous container.
    if (*publicKey == nullptr) {
        delete[] base64;
        delete[] container;
        EmptyText(publicKey);
        return m_hResult = E_OUTOFMEMORY;
    }
    m_wstrContainerName = container;
    wchar_t* path = nullptr;
    // The key text is written to a temporary file only so that its path can be traced, and
    // DiscardTempFile is then called on that path, which may be null.
    DumpDatatoTempFile(&path, reinterpret_cast<const uint8_t*>(base64), static_cast<uint32_t>(strlen(base64)));
    char* pathText = nullptr;
    uint32_t pathLength = 0;
    if (path != nullptr && SUCCEEDED(UTF16ToUTF8(path, &pathText, &pathLength))) {
        TraceText(kTraceInfo, "TARQ_GetTempPublickey: public key written to %s", pathText);
    }
    delete[] pathText;
    DiscardTempFile(path);
    delete[] base64;
    delete[] container;
    return m_hResult = S_OK;
}

HRESULT CCryptoAgent::TARQ_ImportEncryptCert(BSTR bstrEncryptedPrivateKey, BSTR bstrP7Cert, BSTR bstrContainerName,
                                             long importFlags, VARIANT_BOOL* result) {
    TraceHelper trace("CCryptoAgent::TARQ_ImportEncryptCert");
    std::wstring envelope, cert, container;
    HRESULT bad;
    // Because of short-circuit evaluation, bad holds the code of the first of the three texts that
    // fails.
    if (!PageText(bstrEncryptedPrivateKey, &envelope, &bad) || !PageText(bstrP7Cert, &cert, &bad) ||
        !PageText(bstrContainerName, &container, &bad)) {
        PLUGIN_TRACE_FAILURE("check arguments", "null, empty or too long", bad);
        return m_hResult = bad;
    }
    // The container is stored before the import runs, so TARQ_GetContainer reports it even when
    // the import fails.
    m_wstrContainerName = Trim(container);
    HRESULT hr = ImportEncryptCertEx(Trim(cert).c_str(), m_wstrCSPName.c_str(), Trim(envelope).c_str(),
                                     m_wstrContainerName.c_str(), m_wstrKeyAlgorithm.c_str(), m_lKeyLength,
                                     importFlags);
    // Anything but S_OK counts as failure here, including success codes such as S_FALSE.
    if (hr != S_OK) {
        PLUGIN_TRACE_FAILURE("ImportEncryptCertEx", "hResult != 0", hr);
        return m_hResult = hr;
    }
    *result = VARIANT_TRUE;
    return m_hResult = S_OK;
}

HRESULT CCryptoAgent::TARQ_GetContainer(BSTR* containerName) {
    TraceHelper trace("CCryptoAgent::TARQ_GetContainer");
    *containerName = SysAllocString(m_wstrContainerName.c_str());
    return m_hResult = *containerName != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCryptoAgent::TARQ_ImportSignCert(long lCertType, BSTR bstrSignCert, BSTR bstrContainerName,
                                          VARIANT_BOOL* result) {
    TraceHelper trace("CCryptoAgent::TARQ_ImportSignCert");
    std::wstring cert, container;
    HRESULT bad;
    if (!PageText(bstrSignCert, &cert, &bad) || !PageText(bstrContainerName, &container, &bad)) {
        PLUGIN_TRACE_FAILURE("check arguments", "null, empty or too long", bad);
        return m_hResult = bad;
    }
    // Type 1 selects the exchange key, and any other value, not only 2, selects the signature key.
    const DWORD keySpec = lCertType == 1 ? AT_KEYEXCHANGE : AT_SIGNATURE;
    HRESULT hr = ImportSignCert(m_wstrCSPName.c_str(), m_wstrKeyAlgorithm.c_str(), keySpec, Trim(cert).c_str(),
                                Trim(container).c_str());
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ImportSignCert", "FAILED(hResult)", hr);
        return m_hResult = hr;
    }
    *result = VARIANT_TRUE;
    return m_hResult = S_OK;
}

HRESULT CCryptoAgent::Requisition(BSTR bstrSubjectDN, long lCertType, long keyFlags, ALG_ID hashAlgorithm,
                                  BSTR* request) {
    const bool isRSA = IsAlgorithm(m_wstrKeyAlgorithm, L"RSA");
    const bool isSM2 = IsAlgorithm(m_wstrKeyAlgorithm, L"SM2");
    HRESULT hr = S_OK;
    std::wstring subject;
    // RSA is accepted with either hash, but SM2 only with SHA-1, so the MD5 entry refuses SM2. The
    // checks run in order and stop at the first failure.
    if (!isRSA && !(isSM2 && hashAlgorithm == CALG_SHA1)) {
        hr = kInvalidKeyAlgorithm;
        PLUGIN_TRACE_FAILURE("check m_wstrKeyAlgorithm", "not an algorithm of this request", hr);
    } else if (!PageText(bstrSubjectDN, &subject, &hr)) {
        PLUGIN_TRACE_FAILURE("check bstrSubjectDN", "null, empty or too long", hr);
    } else if (lCertType != 1 && lCertType != 2) {
        hr = E_INVALIDARG;
        PLUGIN_TRACE_FAILURE("check lCertType", "neither 1 nor 2", hr);
    }
    if (FAILED(hr)) {
        EmptyText(request);
        return m_hResult = hr;
    }
    char* text = nullptr;
    wchar_t* container = nullptr;
    // lCertType is passed in two argument positions, and only after it has been checked to be 1 or
    // 2.
    hr = PKCS10CertRequisition(&text, &container, m_wstrCSPName.c_str(), subject.c_str(),
                               static_cast<DWORD>(lCertType), static_cast<DWORD>(lCertType), isRSA,
                               static_cast<DWORD>(m_lKeyLength), static_cast<DWORD>(keyFlags), hashAlgorithm);
    // A success that leaves either output null becomes E_FAIL, as in TARQ_GetTempPublickey.
    if (SUCCEEDED(hr) && (text == nullptr || container == nullptr)) {
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        *request = AsciiBstr(text);
        hr = *request != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // The container replaces the current one only when the request text was produced; otherwise
    // the out text is set empty.
    if (SUCCEEDED(hr)) {
        m_wstrContainerName = container;
    } else {
        PLUGIN_TRACE_FAILURE("PKCS10CertRequisition", "FAILED(hResult)", hr);
        EmptyText(request);
    }
    delete[] text;
    delete[] container;
    return m_hResult = hr;
}

HRESULT CCryptoAgent::TARQ_PKCS10CertRequisition(BSTR bstrSubjectDN, long lCertType, long keyFlags, BSTR* request) {
    TraceHelper trace("CCryptoAgent::TARQ_PKCS10CertRequisition");
    return Requisition(bstrSubjectDN, lCertType, keyFlags, CALG_SHA1, request);
}

HRESULT CCryptoAgent::TARQ_PKCS10CertRequisitionwithMD5(BSTR bstrSubjectDN, long lCertType, long keyFlags,
                                                        BSTR* request) {
    TraceHelper trace("CCryptoAgent::TARQ_PKCS10CertRequisitionwithMD5");
    return Requisition(bstrSubjectDN, lCertType, keyFlags, CALG_MD5, request);
}

HRESULT CCryptoAgent::TARQ_GetAllCertInfo(BSTR* certInfo) {
    TraceHelper trace("CCryptoAgent::TARQ_GetAllCertInfo");
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    if (store == nullptr) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertOpenStore", "store == NULL", hr);
        return m_hResult = hr;
    }
    wchar_t* text = nullptr;
    HRESULT hr = GetAllCertificatesInfoinStore(&text, store);
    // The store is closed as soon as the listing is built, before the BSTR is made.
    CertCloseStore(store, 0);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetAllCertificatesInfoinStore", "FAILED(hResult)", hr);
        return m_hResult = hr;
    }
    *certInfo = SysAllocString(text != nullptr ? text : L"");
    delete[] text;
    return m_hResult = *certInfo != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCryptoAgent::TARQ_HavePermissiontoGenerateKeyPair(VARIANT_BOOL* result) {
    TraceHelper trace("CCryptoAgent::TARQ_HavePermissiontoGenerateKeyPair");
    *result = VARIANT_FALSE;
    wchar_t* names = nullptr;
    HRESULT hr = GetAllCSPName(&names);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetAllCSPName", "FAILED(hResult)", hr);
        return m_hResult = hr;
    }
    // The base provider must appear under its exact name. Otherwise permission is refused with
    // E_ACCESSDENIED before any key is tried.
    const bool listed = ListHolds(names, kBaseProvider);
    delete[] names;
    if (!listed) {
        PLUGIN_TRACE_FAILURE("find the base provider", "not installed", E_ACCESSDENIED);
        return m_hResult = E_ACCESSDENIED;
    }
    wchar_t* container = nullptr;
    uint8_t* publicKey = nullptr;
    HCRYPTPROV provider = 0;
    DWORD publicKeyLength = 0;
    // The probe creates a key through CreatePublicKey under the base provider with AT_KEYEXCHANGE.
    // The provider handle and key bytes are released whether or not this succeeded.
    hr = CreatePublicKey(&container, &publicKey, 1024, kBaseProvider, true, AT_KEYEXCHANGE, true, &provider,
                         &publicKeyLength, 0);
    delete[] publicKey;
    if (provider != 0) {
        CryptReleaseContext(provider, 0);
    }
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("CreatePublicKey", "FAILED(hResult)", hr);
        // On failure the container name is freed without DeleteKeyContainer being called.
        delete[] container;
        return m_hResult = hr;
    }
    // The trial key has served: its container goes (the outcome is only
    // traced).
    DeleteKeyContainer(container, kBaseProvider, true);
    delete[] container;
    *result = VARIANT_TRUE;
    return m_hResult = S_OK;
}

HRESULT CCryptoAgent::TARQ_GetVersion(BSTR* version) {
    TraceHelper trace("CCryptoAgent::TARQ_GetVersion");
    *version = SysAllocString(kBrimlowVersion);
    return *version != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCryptoAgent::GetLastErrorDesc(BSTR* description) {
    TraceHelper trace("CCryptoAgent::GetLastErrorDesc");
    *description = PluginLastErrorBstr(AgentModule(), static_cast<uint32_t>(m_hResult));
    return *description != nullptr ? S_OK : E_OUTOFMEMORY;
}
