// Certificate discovery of the signing plug-in: container records, the
// search of the named providers' key containers, and the "MY" store search.
#include "plugins/signing/cert_discovery.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <new>

#include "plugins/framework/filter_text.h"
#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_utf.h"

namespace {

const char kTraceSource[] = "CertDiscovery";

// The failure QueryCertContextInfoEx gives for an id outside 1 to QUERYID_CERTCN, built once from
// the plug-in's message code.
const HRESULT kQueryTypeNotSupported = static_cast<HRESULT>(PluginError(kMsgQueryTypeNotSupported));

// The most a provider may announce: a certificate (the token's own hold a
// few kilobytes) and a container name. More is a provider's fault, refused
// before anything is allocated for it.
const DWORD kMaxCertificateBytes = 1024 * 1024;
const DWORD kMaxContainerNameBytes = 64 * 1024;

// A name that fits a record: non-empty, fewer than kUnregisteredNameUnits
// characters.
bool NameFits(const wchar_t* name) {
    // wcsnlen reads at most kUnregisteredNameUnits units, so an overlong name is refused without
    // scanning past that bound; a name of kUnregisteredNameUnits - 1 characters is the longest
    // that passes, leaving room for the terminator.
    return name != nullptr && name[0] != L'\0' && wcsnlen(name, kUnregisteredNameUnits) < kUnregisteredNameUnits;
}

// Bounded copy into a record's name array (the name already fits).
void CopyName(wchar_t (&to)[kUnregisteredNameUnits], const wchar_t* from) {
    // Copies at most kUnregisteredNameUnits - 1 units and always writes the terminator after them,
    // so the array stays a terminated string.
    const size_t n = wcsnlen(from, kUnregisteredNameUnits - 1);
    memcpy(to, from, n * sizeof(wchar_t));
    to[n] = L'\0';
}

// The last error as an HRESULT; a failing call that left no error still
// counts as a failure.
HRESULT LastFailure() {
    // PluginLastErrorResult can report success when the failing call set no error code; mapping
    // that to E_FAIL keeps every caller's FAILED check true.
    const HRESULT hr = PluginLastErrorResult();
    return FAILED(hr) ? hr : E_FAIL;
}

// True when CryptAcquireCertificatePrivateKey finds the certificate's key.
// A context made from the container's bytes carries no key provider
// information of its own, so the same certificate's entry in the current
// user's "MY" store (where registration puts it) is asked as well.
bool KeyFoundByPlatform(PCCERT_CONTEXT cert) {
    HCRYPTPROV found = 0;
    DWORD foundSpec = 0;
    BOOL callerFree = FALSE;
    bool known = CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &found, &foundSpec, &callerFree) != FALSE;
    if (!known) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
        // CERT_FIND_EXISTING matches the store entry that is the same certificate as cert; a store
        // that did not open skips the search and counts as not found.
        PCCERT_CONTEXT entry = store == nullptr ? nullptr
                                                : CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                                             CERT_FIND_EXISTING, cert, nullptr);
        known = entry != nullptr &&
                CryptAcquireCertificatePrivateKey(entry, 0, nullptr, &found, &foundSpec, &callerFree) != FALSE;
        if (!known) {
            // Names the step that failed: either no matching store entry, or an entry whose key
            // could not be acquired.
            PLUGIN_TRACE_FAILURE(entry == nullptr ? "CertFindCertificateInStore(MY)"
                                                  : "CryptAcquireCertificatePrivateKey",
                                 "the key is not found", LastFailure());
        }
        if (entry != nullptr) CertFreeCertificateContext(entry);
        if (store != nullptr) CertCloseStore(store, 0);
    }
    // Both attempts share found and callerFree. The handle is released here only after a
    // successful acquire that set callerFree; otherwise it is not this function's to release.
    if (known && callerFree) {
        CryptReleaseContext(found, 0);
    }
    return known;
}

}  // namespace

// Builds a heap record that holds its own reference to cert. On any failure *record stays null and
// nothing is left allocated; free a returned record with CertFreeUnregisteredCertContext.
HRESULT CertCreateUnregisteredCertContext(const wchar_t* containerName, PCCERT_CONTEXT cert,
                                          const wchar_t* providerName, DWORD keySpec,
                                          PUNREGISTERED_CERT_CONTEXT* record) {
    TraceHelper trace("CertCreateUnregisteredCertContext");
    if (record == nullptr) {
        return E_POINTER;
    }
    *record = nullptr;
    if (cert == nullptr || !NameFits(providerName) || !NameFits(containerName)) {
        PLUGIN_TRACE_FAILURE("check the arguments", "no certificate, or a name empty or too long", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // Value-initialised, so the name arrays start zeroed before the copies.
    PUNREGISTERED_CERT_CONTEXT made = new (std::nothrow) UNREGISTERED_CERT_CONTEXT();
    if (made == nullptr) {
        PLUGIN_TRACE_FAILURE("new UNREGISTERED_CERT_CONTEXT", "no memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    CopyName(made->wszCSPName, providerName);
    CopyName(made->wszContainerName, containerName);
    made->dwKeySpec = keySpec;
    // The record takes its own reference, so the caller still owns and must free cert.
    made->pCertContext = CertDuplicateCertificateContext(cert);
    if (made->pCertContext == nullptr) {
        const HRESULT hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CertDuplicateCertificateContext", "NULL == pCertContext", hr);
        // Deleting the record is enough here because it holds no certificate context yet.
        delete made;
        return hr;
    }
    *record = made;
    return S_OK;
}

// Makes an independent record with the same names and key spec and a new reference to the same
// certificate, so the original and the copy must each be freed.
HRESULT CertDuplicateUnregisteredCertContext(PCUNREGISTERED_CERT_CONTEXT record, PUNREGISTERED_CERT_CONTEXT* copy) {
    if (copy == nullptr) {
        return E_POINTER;
    }
    *copy = nullptr;
    if (record == nullptr || record->pCertContext == nullptr) {
        PLUGIN_TRACE_FAILURE("check the record", "no record or no certificate", E_INVALIDARG);
        return E_INVALIDARG;
    }
    return CertCreateUnregisteredCertContext(record->wszContainerName, record->pCertContext, record->wszCSPName,
                                             record->dwKeySpec, copy);
}

// Accepts null, and releases the record's certificate reference before deleting the record.
void CertFreeUnregisteredCertContext(PUNREGISTERED_CERT_CONTEXT record) {
    if (record == nullptr) {
        return;
    }
    if (record->pCertContext != nullptr) {
        CertFreeCertificateContext(record->pCertContext);
    }
    delete record;
}

void RemoveAllUnregisteredCertificates(UnregisteredCertList* list) {
    if (list == nullptr) {
        return;
    }
    for (PUNREGISTERED_CERT_CONTEXT record : *list) {
        CertFreeUnregisteredCertContext(record);
    }
    // Emptied after the frees, so the list keeps no pointers to freed records and can be filled
    // again.
    list->clear();
}

// Opens the named container, reads the certificate kept on its keySpec key, and returns a record
// only when no store entry already leads to that key. A registered certificate gives
// kCertAlreadyRegistered with *record null. Every handle and buffer is released at the end
// whatever the outcome.
HRESULT GetUnregisteredCertfromContainer(const wchar_t* providerName, const wchar_t* containerName, DWORD keySpec,
                                         PUNREGISTERED_CERT_CONTEXT* record) {
    TraceHelper trace("GetUnregisteredCertfromContainer");
    if (record == nullptr) {
        return E_POINTER;
    }
    *record = nullptr;
    if (providerName == nullptr || providerName[0] == L'\0' || containerName == nullptr ||
        containerName[0] == L'\0') {
        PLUGIN_TRACE_FAILURE("check the names", "empty provider or container name", E_INVALIDARG);
        return E_INVALIDARG;
    }
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    BYTE* bytes = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    HRESULT hr = S_OK;
    // PROV_RSA_FULL with flags 0 opens an existing container by name and does not create one.
    if (!CryptAcquireContextW(&prov, containerName, providerName, PROV_RSA_FULL, 0)) {
        hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CryptAcquireContextW", "FALSE == bResult", hr);
    } else if (!CryptGetUserKey(prov, keySpec, &key) || key == 0) {
        hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CryptGetUserKey", "FALSE == bResult", hr);
    } else {
        DWORD size = 0;
        // The first call, with a null buffer, asks only for the size; a size of zero is treated as
        // no certificate.
        if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) || size == 0) {
            hr = LastFailure();
            PLUGIN_TRACE_FAILURE("CryptGetKeyParam(KP_CERTIFICATE)", "no certificate size", hr);
        } else if (size > kMaxCertificateBytes) {
            hr = NTE_BAD_LEN;
            PLUGIN_TRACE_FAILURE("CryptGetKeyParam(KP_CERTIFICATE)", "size above 1 MiB", hr);
        } else {
            // One byte more than asked for, and the provider told so.
            const DWORD bufferSize = size + 1;
            // For example, a reported size of 1200 gives a zeroed buffer of 1201 bytes, and size
            // is reset to 1201 as the capacity. The second call overwrites size with the count
            // written, and any count above 1201 is refused.
            size = bufferSize;
            bytes = new (std::nothrow) BYTE[bufferSize]();
            if (bytes == nullptr) {
                hr = E_OUTOFMEMORY;
            } else if (!CryptGetKeyParam(key, KP_CERTIFICATE, bytes, &size, 0) || size == 0) {
                hr = LastFailure();
                PLUGIN_TRACE_FAILURE("CryptGetKeyParam(KP_CERTIFICATE)", "FALSE == bResult", hr);
            } else if (size > bufferSize) {
                hr = NTE_BAD_LEN;
                PLUGIN_TRACE_FAILURE("CryptGetKeyParam(KP_CERTIFICATE)", "more bytes than the buffer holds", hr);
            }
        }
        if (SUCCEEDED(hr)) {
            // size now holds the count the provider wrote, not the buffer's capacity.
            cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, bytes, size);
            if (cert == nullptr) {
                hr = LastFailure();
                PLUGIN_TRACE_FAILURE("CertCreateCertificateContext", "NULL == pCertContext", hr);
            }
        }
        if (SUCCEEDED(hr)) {
            if (KeyFoundByPlatform(cert)) {
                // A store entry already leads to the key: a registered
                // certificate, not one of the container's own.
                hr = static_cast<HRESULT>(kCertAlreadyRegistered);
                TraceText(kTraceInfo, "GetUnregisteredCertfromContainer: the certificate is registered");
            } else {
                hr = CertCreateUnregisteredCertContext(containerName, cert, providerName, keySpec, record);
            }
        }
    }
    // Released in reverse order of acquisition, and each release is guarded, so an early failure
    // frees only what was obtained. The record holds its own duplicated reference, so cert is
    // freed here on success too.
    if (cert != nullptr) CertFreeCertificateContext(cert);
    delete[] bytes;
    if (key != 0) CryptDestroyKey(key);
    if (prov != 0) CryptReleaseContext(prov, 0);
    return hr;
}

// A null filter accepts every certificate. Otherwise the subject and issuer texts are parsed into
// lists, and the checks run in order and stop at the first that fails. Any parse or check failure
// gives E_FAIL, so the underlying code is not passed on.
HRESULT CheckUnregisteredCertficate(PCCERT_CONTEXT cert, const CertificateFilter* filter) {
    if (cert == nullptr) {
        return E_INVALIDARG;
    }
    if (filter == nullptr) {
        return S_OK;
    }
    std::vector<std::wstring> subjects;
    std::vector<std::wstring> issuers;
    if (FAILED(ParseFilters(filter->subject, &subjects)) || FAILED(ParseFilters(filter->issuer, &issuers))) {
        return E_FAIL;
    }
    if (FAILED(CheckCertSubjectName(cert, CERT_X500_NAME_STR, subjects)) || FAILED(CheckCertIssuer(cert, issuers)) ||
        FAILED(CheckCertKeyUsage(filter->keyUsage, cert)) ||
        FAILED(CheckCertSubjectKeyID(filter->subjectKeyId, filter->subjectKeyIdLength, cert)) ||
        FAILED(CheckCertSerialNumber(filter->serialNumber, filter->serialNumberLength, cert)) ||
        FAILED(CheckCertTimeValidity(filter->validityTime, cert)) ||
        FAILED(CheckCertSignatureAlg(filter->signatureAlgorithm, cert))) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT FilterUnregisteredCertificatesfromSpecifiedCSP(const wchar_t* providerName, const CertificateFilter* filter,
                                                       UnregisteredCertList* list) {
    TraceHelper trace("FilterUnregisteredCertificatesfromSpecifiedCSP");
    if (providerName == nullptr || providerName[0] == L'\0' || list == nullptr) {
        PLUGIN_TRACE_FAILURE("check the provider name", "empty name", E_INVALIDARG);
        return E_INVALIDARG;
    }
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT opens the provider without a container, which is enough to enumerate
    // container names.
    if (!CryptAcquireContextW(&prov, nullptr, providerName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        const HRESULT hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CryptAcquireContextW(CRYPT_VERIFYCONTEXT)", "FALSE == bResult", hr);
        return hr;
    }
    DWORD capacity = 0;
    // With a null buffer and CRYPT_FIRST the provider reports a size. One buffer of that capacity
    // is then reused for every name in the enumeration.
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &capacity, CRYPT_FIRST)) {
        const HRESULT hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CryptGetProvParam(PP_ENUMCONTAINERS)", "no size", hr);
        CryptReleaseContext(prov, 0);
        return hr;
    }
    if (capacity > kMaxContainerNameBytes) {
        PLUGIN_TRACE_FAILURE("CryptGetProvParam(PP_ENUMCONTAINERS)", "size above 64 KiB", NTE_BAD_LEN);
        CryptReleaseContext(prov, 0);
        return NTE_BAD_LEN;
    }
    // One byte more than the provider asked for, so that every name the
    // buffer takes ends with a NUL.
    const DWORD bufferSize = capacity + 1;
    BYTE* name = new (std::nothrow) BYTE[bufferSize]();
    if (name == nullptr) {
        CryptReleaseContext(prov, 0);
        return E_OUTOFMEMORY;
    }
    DWORD size = bufferSize;
    BOOL fetched = CryptGetProvParam(prov, PP_ENUMCONTAINERS, name, &size, CRYPT_FIRST);
    while (fetched) {
        // The NUL goes after the bytes written, or on the spare last byte if the provider claims
        // the whole buffer. For example, capacity 40 gives bufferSize 41: a 12-byte answer puts
        // the NUL at index 12, and a 41-byte answer at index 40.
        name[size < bufferSize ? size : bufferSize - 1] = 0;
        wchar_t* container = nullptr;
        uint32_t length = 0;
        // A name that does not convert to UTF-16 is skipped without a trace.
        if (SUCCEEDED(UTF8ToUTF16(reinterpret_cast<const char*>(name), &container, &length))) {
            // Each container is tried with both key specs, so one container can add up to two
            // records.
            for (DWORD keySpec : {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
                PUNREGISTERED_CERT_CONTEXT record = nullptr;
                const HRESULT hr = GetUnregisteredCertfromContainer(providerName, container, keySpec, &record);
                // Only records that exist and pass the filter move into the list, which then owns
                // them. A registered certificate leaves record null, and
                // CertFreeUnregisteredCertContext ignores null.
                if (SUCCEEDED(hr) && record != nullptr &&
                    SUCCEEDED(CheckUnregisteredCertficate(record->pCertContext, filter))) {
                    list->push_back(record);
                } else {
                    CertFreeUnregisteredCertContext(record);
                }
            }
        }
        delete[] container;
        // The buffer is cleared and size reset to the full capacity before each CRYPT_NEXT,
        // because the previous call shrank size to that name's length.
        memset(name, 0, bufferSize);
        size = bufferSize;
        // The loop ends at the first FALSE, whether there are no more containers or an error
        // occurred. The function still answers S_OK, and records are appended to whatever the list
        // already held.
        fetched = CryptGetProvParam(prov, PP_ENUMCONTAINERS, name, &size, CRYPT_NEXT);
    }
    delete[] name;
    CryptReleaseContext(prov, 0);
    return S_OK;
}

// Delegates entirely to SplitProviderList.
void SplitStrings(const wchar_t* text, std::vector<std::wstring>* pieces) { SplitProviderList(text, pieces); }

HRESULT FilterUnregisteredCertificatesfromCSP(const wchar_t* providerNames, const CertificateFilter* filter,
                                              UnregisteredCertList* list) {
    TraceHelper trace("FilterUnregisteredCertificatesfromCSP");
    if (list == nullptr) {
        return E_POINTER;
    }
    wchar_t* all = nullptr;
    // With no names given, every installed provider is searched; if those names cannot be read,
    // the list is emptied and the error returned.
    if (providerNames == nullptr) {
        const HRESULT hr = GetAllCSPName(&all);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("GetAllCSPName", "FAILED(hResult)", hr);
            RemoveAllUnregisteredCertificates(list);
            return hr;
        }
        providerNames = all;
    }
    std::vector<std::wstring> names;
    SplitStrings(providerNames, &names);
    // The names are now copied into wide strings, so the GetAllCSPName buffer can be freed; it is
    // null when names were passed in.
    delete[] all;
    for (const std::wstring& name : names) {
        // The platform's own providers hold no token certificates.
        if (name.find(L"Microsoft") != std::wstring::npos) {
            continue;
        }
        // A provider's failure is only traced, and the search goes on; the call answers S_OK once
        // the names have been resolved.
        TraceResult("FilterUnregisteredCertificatesfromSpecifiedCSP",
                    FilterUnregisteredCertificatesfromSpecifiedCSP(name.c_str(), filter, list));
    }
    return S_OK;
}

HRESULT ExtractCertificatesFromLocalStore(CertContextList* list) {
    TraceHelper trace("ExtractCertificatesFromLocalStore");
    if (list == nullptr) {
        return E_POINTER;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
    if (store == nullptr) {
        const HRESULT hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CertOpenStore(MY)", "NULL == hCertStore", hr);
        // On failure the list is emptied, so a caller never receives a partial list.
        FreeCertContextList(list);
        return hr;
    }
    const HRESULT hr = ExtractCertificatesFromStore(store, list);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ExtractCertificatesFromStore", "FAILED(hResult)", hr);
        FreeCertContextList(list);
    }
    CertCloseStore(store, 0);
    return hr;
}

HRESULT FilterCertificatesfromLocalStore(const CertificateFilter* filter, CertContextList* output) {
    TraceHelper trace("FilterCertificatesfromLocalStore");
    if (output == nullptr) {
        return E_POINTER;
    }
    CertContextList all;
    HRESULT hr = ExtractCertificatesFromLocalStore(&all);
    if (SUCCEEDED(hr)) {
        // Filters from a private list of the store's contexts. That list is freed on every path,
        // and output is emptied on failure.
        hr = FilterCertificates(filter, output, all);
    }
    FreeCertContextList(&all);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("filter the store", "FAILED(hResult)", hr);
        FreeCertContextList(output);
    }
    return hr;
}

HRESULT GetCertCN(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars) {
    if (text == nullptr || chars == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    *chars = 0;
    if (cert == nullptr) {
        return E_INVALIDARG;
    }
    // Called first with no buffer, it returns the length in characters including the terminating
    // NUL; zero means failure.
    DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (n == 0) {
        const HRESULT hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CertGetNameStringW", "0 == dwLength", hr);
        return hr;
    }
    wchar_t* name = new (std::nothrow) wchar_t[n]();
    if (name == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The second call fills the buffer. *chars takes its return value, which counts the
    // terminator, and the caller owns *text, allocated with new[].
    n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, n);
    if (n == 0) {
        const HRESULT hr = LastFailure();
        PLUGIN_TRACE_FAILURE("CertGetNameStringW", "0 == dwLength", hr);
        delete[] name;
        return hr;
    }
    *text = name;
    *chars = n;
    return S_OK;
}

HRESULT QueryCertContextInfoEx(DWORD* size, uint8_t** data, PCCERT_CONTEXT cert, DWORD id) {
    if (size == nullptr || data == nullptr) {
        return E_POINTER;
    }
    *size = 0;
    *data = nullptr;
    // The common-name id is answered here. For this id, *size is a count of wide characters
    // including the terminator, not of bytes, and *data holds a wide string.
    if (id == QUERYID_CERTCN) {
        wchar_t* text = nullptr;
        const HRESULT hr = GetCertCN(cert, &text, size);
        *data = reinterpret_cast<uint8_t*>(text);
        return hr;
    }
    // The other ids, from 1 to QUERYID_CERTCN - 1, go to QueryCertContextInfo; 0 and any larger id
    // are refused.
    if (id < 1 || id > QUERYID_CERTCN) {
        return kQueryTypeNotSupported;
    }
    return QueryCertContextInfo(size, data, cert, id);
}

HRESULT ConvertBinaryDataToString(uint32_t length, const uint8_t* bytes, int byteOrder, wchar_t** text) {
    if (text == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    // Null bytes are accepted only with a length of 0, which gives an empty string.
    if (bytes == nullptr && length != 0) {
        return E_INVALIDARG;
    }
    // Two hex digits per byte plus a terminator, zero-initialised.
    wchar_t* out = new (std::nothrow) wchar_t[static_cast<size_t>(length) * 2 + 1]();
    if (out == nullptr) {
        return E_OUTOFMEMORY;
    }
    for (uint32_t i = 0; i < length; ++i) {
        // byteOrder 1 reads the bytes from last to first, and any other value keeps their order.
        // For example, {0x01, 0xAB} gives "01ab", or "ab01" with byteOrder 1.
        const uint8_t b = byteOrder == 1 ? bytes[length - 1 - i] : bytes[i];
        // A count of 3 lets swprintf write two digits and its NUL. The next byte's digits
        // overwrite that NUL, and the last one written ends the string.
        swprintf(out + i * 2, 3, L"%02x", b);
    }
    *text = out;
    return S_OK;
}
