/*
 * Reads certificate fields (subject and issuer texts, serial number, key usage, subject key
 * identifier, validity dates and the private key provider's names) into new[] buffers, builds
 * information texts for one certificate or a whole store, lists the installed CSP names, and
 * filters lists of certificate contexts. ExtractCertificatesFromStore duplicates every context of
 * a store into a CertContextList. FilterCertificates then runs each context through the Check
 * functions, each of which passes when its filter field is unset, and duplicates the contexts that
 * pass into a second list. FreeCertContextList releases the references each list holds.
 * QueryCertContextInfo dispatches a query id to the field readers, and the caller owns every
 * buffer and list handed out.
 */
#include "plugins/framework/cert_query.h"

#include "plugins/framework/filter_text.h"

#include <string.h>
#include <wchar.h>

#include "plugins/framework/new_array.h"
#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_utf.h"

using plugin_framework::NewZeroedArray;

namespace {

const char kTraceSource[] = "CertQuery";

// The encoding type given to CryptDecodeObject for extension values: X.509 together with PKCS#7,
// the pairing crypt32 calls usually take.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The listing separator of the information texts and of the provider names.
const wchar_t kRecordSeparator[] = L"||";


// A copy of text (and its terminator) in a new[] buffer.
HRESULT CopyText(const std::wstring& text, wchar_t** out) {
    // The buffer is one character longer than the text, so the terminator has room even for an
    // empty text; the widening to 64 bits keeps the size from wrapping.
    wchar_t* buffer = NewZeroedArray<wchar_t>(static_cast<uint64_t>(text.size()) + 1);
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    // An empty text copies nothing, and the buffer then holds only the terminator.
    if (!text.empty()) {
        memcpy(buffer, text.data(), text.size() * sizeof(wchar_t));
    }
    *out = buffer;
    return S_OK;
}

// Name blob to text with the reverse-order and no-quoting flags. The
// conversion counts the terminator in its answer; an empty name gives 1.
//
// What Wine's crypt32 (8.0) writes, checked against a certificate with an
// e-mail address, a state, a UTF-8 common name and a value holding a comma,
// quotes and "+": components are separated by ", "; the X.500 form names
// the e-mail address "E" and the state or province "S"; UTF-8 values come
// out as their UTF-16 characters; and the no-quoting flag is not honoured:
// a value holding one of , + = < > # ; or a quote, or beginning with a
// blank, is still put in quotes, its quotes doubled (a trailing blank is
// not). Filters therefore match values that need no quoting as written,
// others with their quotes.
HRESULT NameToText(const CERT_NAME_BLOB* name, DWORD stringType, wchar_t** text, DWORD* chars) {
    // The caller's string type, for example CERT_X500_NAME_STR, is combined with the fixed flags,
    // so both conversion calls below use exactly the same form.
    const DWORD type = stringType | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
    // The first call has no buffer and asks for the size. Because an empty name already gives 1, a
    // 0 here can only mean that the conversion failed.
    DWORD needed = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(name), type, nullptr, 0);
    if (needed == 0) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertNameToStrW", "0 == dwSize", hr);
        return hr;
    }
    wchar_t* buffer = NewZeroedArray<wchar_t>(needed);
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The second call fills the buffer. written counts the terminator, so *chars does as well:
    // "CN=A" gives needed 5, written 5 and *chars 5.
    DWORD written = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(name), type, buffer, needed);
    if (written == 0) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertNameToStrW", "0 == dwSize", hr);
        delete[] buffer;
        return hr;
    }
    // This forces a terminator in the last slot, so the text is terminated even if the conversion
    // wrote less than it first asked for.
    buffer[needed - 1] = 0;
    *text = buffer;
    *chars = written;
    return S_OK;
}

// The decoded structure of an extension value, in a new[] byte buffer.
HRESULT DecodeExtension(const CERT_EXTENSION* extension, LPCSTR structType, BYTE** out) {
    DWORD needed = 0;
    // This is the usual two-call pattern: the first call only reports the size of the decoded
    // structure in needed.
    if (!CryptDecodeObject(kEncoding, structType, extension->Value.pbData, extension->Value.cbData, 0, nullptr,
                           &needed)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptDecodeObject", "FALSE == bResult", hr);
        return hr;
    }
    BYTE* buffer = NewZeroedArray<BYTE>(needed);
    if (buffer == nullptr) {
        // A null buffer for a zero size is reported as E_FAIL, and only a failed allocation of a
        // real size is reported as E_OUTOFMEMORY.
        return needed == 0 ? E_FAIL : E_OUTOFMEMORY;
    }
    // The decoded structure holds pointers into the same buffer, so the buffer must outlive any
    // use of the fields read from it.
    if (!CryptDecodeObject(kEncoding, structType, extension->Value.pbData, extension->Value.cbData, 0, buffer,
                           &needed)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptDecodeObject", "FALSE == bResult", hr);
        delete[] buffer;
        return hr;
    }
    *out = buffer;
    return S_OK;
}

// The certificate's private key provider, acquired without flags. *free
// tells whether the caller must release the handle.
HRESULT AcquirePrivateKey(PCCERT_CONTEXT cert, HCRYPTPROV* provider, BOOL* free) {
    DWORD keySpec = 0;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    // With flags 0 no CNG key is accepted, so the handle is a CryptoAPI provider. keySpec is
    // required by the call but not used here.
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &handle, &keySpec, free)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptAcquireCertificatePrivateKey", "FALSE == bResult", hr);
        return hr;
    }
    *provider = static_cast<HCRYPTPROV>(handle);
    return S_OK;
}

// PP_NAME or PP_CONTAINER of the certificate's private key provider.
HRESULT ProviderText(PCCERT_CONTEXT cert, DWORD parameter, wchar_t** text, DWORD* chars) {
    // The out parameters are cleared before the certificate is checked, so a caller sees a null
    // text and 0 characters after any later failure.
    if (text == nullptr || chars == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    *chars = 0;
    if (cert == nullptr) {
        return E_INVALIDARG;
    }
    HCRYPTPROV provider = 0;
    BOOL free = FALSE;
    HRESULT hr = AcquirePrivateKey(cert, &provider, &free);
    if (FAILED(hr)) {
        return hr;
    }
    DWORD size = 0;
    BYTE* value = nullptr;
    hr = GetProviderInfo(&size, provider, parameter, &value);
    // The provider is released before hr is looked at, so the handle does not leak when
    // GetProviderInfo fails.
    if (free) {
        CryptReleaseContext(provider, 0);
    }
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetProviderInfo", "FAILED(hResult)", hr);
        return hr;
    }
    // The value is a zero-terminated narrow text; a provider that leaves the
    // terminator out still gives a terminated copy.
    char* narrow = NewZeroedArray<char>(static_cast<uint64_t>(size) + 1);
    if (narrow == nullptr) {
        delete[] value;
        return E_OUTOFMEMORY;
    }
    // Only size bytes are copied, and the extra zeroed byte stays as the terminator.
    memcpy(narrow, value, size);
    delete[] value;
    uint32_t length = 0;
    // The provider's narrow text is read as UTF-8. An ASCII name gives the same characters.
    hr = UTF8ToUTF16(narrow, text, &length);
    delete[] narrow;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("UTF8ToUTF16", "FAILED(hResult)", hr);
        return hr;
    }
    *chars = length;
    return S_OK;
}

// Certificate validity times are UTC FILETIMEs, and this conversion keeps them in UTC.
HRESULT FileTimeToUtc(const FILETIME* time, SYSTEMTIME* out) {
    if (!FileTimeToSystemTime(time, out)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("FileTimeToSystemTime", "FALSE == bResult", hr);
        // On failure the output is zeroed, so a caller that ignores the result never reads
        // uninitialised fields.
        memset(out, 0, sizeof(*out));
        return hr;
    }
    return S_OK;
}

// Lower case of text for comparisons without regard to case (the same
// mapping whatever the user's locale).
std::wstring LowerCase(const std::wstring& text) {
    // LCMapStringW rejects a source length of 0, so an empty text is returned before the call.
    if (text.empty()) {
        return text;
    }
    std::wstring lower(text);
    // The mapping writes into a copy of the same size. n is the number of characters written, or 0
    // on failure.
    int n = LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, text.c_str(), static_cast<int>(text.size()), &lower[0],
                         static_cast<int>(lower.size()));
    if (n != static_cast<int>(text.size())) {
        // Mapping never changes the length here; keep the text as it is
        // rather than compare a partial mapping.
        return text;
    }
    return lower;
}

// The first piece that is empty or occurs in text (any case) passes.
HRESULT MatchPieces(const wchar_t* text, const std::vector<std::wstring>& pieces) {
    // The result is an HRESULT, so the filter checks can chain it with FAILED just like their
    // other failures.
    return FilterPiecesMatch(std::wstring(text), pieces, LowerCase) ? S_OK : E_FAIL;
}

// Releases the private key provider when the probe says the caller must.
bool PrivateKeyAcquirable(PCCERT_CONTEXT cert) {
    // The acquired handle is only a probe: it is released at once when the acquisition says the
    // caller owns it.
    HCRYPTPROV provider = 0;
    BOOL free = FALSE;
    if (FAILED(AcquirePrivateKey(cert, &provider, &free))) {
        return false;
    }
    if (free) {
        CryptReleaseContext(provider, 0);
    }
    return true;
}

}  // namespace

// The function releases the reference each entry holds and skips null entries. Clearing the list
// afterwards means a second call frees nothing twice and the list can be refilled.
void FreeCertContextList(CertContextList* list) {
    TraceHelper trace("FreeCertContextList");
    if (list == nullptr) {
        return;
    }
    for (PCCERT_CONTEXT cert : *list) {
        if (cert != nullptr) {
            CertFreeCertificateContext(cert);
        }
    }
    list->clear();
}

// ---- Field readers ----------------------------------------------------------

HRESULT GetCertSubject(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars, DWORD stringType) {
    // *chars counts the terminator, as NameToText reports it. The caller frees *text with
    // delete[].
    TraceHelper trace("GetCertSubject");
    if (text == nullptr || chars == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    *chars = 0;
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    return NameToText(&cert->pCertInfo->Subject, stringType, text, chars);
}

HRESULT GetCertIssuer(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars) {
    TraceHelper trace("GetCertIssuer");
    if (text == nullptr || chars == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    *chars = 0;
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    // The issuer is always given in the X.500 form, whatever form the subject is asked for in.
    return NameToText(&cert->pCertInfo->Issuer, CERT_X500_NAME_STR, text, chars);
}

HRESULT GetCertKeyUsage(PCCERT_CONTEXT cert, int* usage) {
    TraceHelper trace("GetCertKeyUsage");
    if (usage == nullptr) {
        return E_POINTER;
    }
    *usage = 0;
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    // A certificate without the key usage extension is a failure with the plug-in's own error, not
    // a usage of 0.
    PCERT_EXTENSION extension =
        CertFindExtension(szOID_KEY_USAGE, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (extension == nullptr) {
        HRESULT hr = static_cast<HRESULT>(PluginError(kMsgNoKeyUsage));
        PLUGIN_TRACE_FAILURE("CertFindExtension", "NULL == pExtension", hr);
        return hr;
    }
    BYTE* decoded = nullptr;
    HRESULT hr = DecodeExtension(extension, X509_KEY_USAGE, &decoded);
    if (FAILED(hr)) {
        return hr;
    }
    // Only the first byte of the bit string is read; it holds the CERT_*_KEY_USAGE bits. A CA
    // marked keyCertSign (0x04) and cRLSign (0x02) gives 0x06, and a string with no bytes gives 0.
    const CRYPT_BIT_BLOB* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(decoded);
    *usage = bits->cbData > 0 ? bits->pbData[0] : 0;
    delete[] decoded;
    return S_OK;
}

HRESULT GetCertSerialNumber(PCCERT_CONTEXT cert, uint8_t** bytes, DWORD* length) {
    TraceHelper trace("GetCertSerialNumber");
    if (bytes == nullptr || length == nullptr) {
        return E_POINTER;
    }
    *bytes = nullptr;
    *length = 0;
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    // crypt32 keeps the serial least significant byte first, and the copy keeps that order.
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    // An empty serial gives E_FAIL with both outputs left null and 0.
    if (serial.cbData == 0) {
        return E_FAIL;
    }
    uint8_t* copy = NewZeroedArray<uint8_t>(serial.cbData);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    memcpy(copy, serial.pbData, serial.cbData);
    *bytes = copy;
    *length = serial.cbData;
    return S_OK;
}

HRESULT GetCertSubjectKeyID(PCCERT_CONTEXT cert, uint8_t** bytes, DWORD* length) {
    TraceHelper trace("GetCertSubjectKeyID");
    // Each output is cleared only when it is given, because a null bytes pointer is allowed below.
    if (bytes != nullptr) {
        *bytes = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, cert->pCertInfo->cExtension,
                                                  cert->pCertInfo->rgExtension);
    if (extension == nullptr) {
        HRESULT hr = static_cast<HRESULT>(PluginError(kMsgNoSubjectKeyId));
        PLUGIN_TRACE_FAILURE("CertFindExtension", "NULL == pExtension", hr);
        return hr;
    }
    // With no bytes pointer the call only probes: it returns S_OK when the extension is present,
    // without decoding it.
    if (bytes == nullptr) {
        return S_OK;
    }
    if (length == nullptr) {
        return E_POINTER;
    }
    BYTE* decoded = nullptr;
    HRESULT hr = DecodeExtension(extension, szOID_SUBJECT_KEY_IDENTIFIER, &decoded);
    if (FAILED(hr)) {
        return hr;
    }
    // The decoded blob points into the decode buffer, so its bytes are copied before that buffer
    // is freed below.
    const CRYPT_DATA_BLOB* id = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded);
    if (id->cbData == 0) {
        delete[] decoded;
        return E_FAIL;
    }
    uint8_t* copy = NewZeroedArray<uint8_t>(id->cbData);
    if (copy == nullptr) {
        delete[] decoded;
        return E_OUTOFMEMORY;
    }
    memcpy(copy, id->pbData, id->cbData);
    *bytes = copy;
    *length = id->cbData;
    delete[] decoded;
    return S_OK;
}

HRESULT GetCertProviderName(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars) {
    TraceHelper trace("GetCertProviderName");
    return ProviderText(cert, PP_NAME, text, chars);
}

HRESULT GetCertContainerName(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars) {
    TraceHelper trace("GetCertContainerName");
    return ProviderText(cert, PP_CONTAINER, text, chars);
}

HRESULT GetCertToDate(PCCERT_CONTEXT cert, SYSTEMTIME* time) {
    TraceHelper trace("GetCertToDate");
    if (time == nullptr) {
        return E_POINTER;
    }
    // The time is zeroed on a bad certificate, so the caller never reads a stale value; a null
    // time is reported as E_POINTER instead.
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        memset(time, 0, sizeof(*time));
        return E_INVALIDARG;
    }
    return FileTimeToUtc(&cert->pCertInfo->NotAfter, time);
}

HRESULT GetCertFromDate(PCCERT_CONTEXT cert, SYSTEMTIME* time) {
    TraceHelper trace("GetCertFromDate");
    if (time == nullptr) {
        return E_POINTER;
    }
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        memset(time, 0, sizeof(*time));
        return E_INVALIDARG;
    }
    return FileTimeToUtc(&cert->pCertInfo->NotBefore, time);
}

HRESULT QueryCertContextInfo(DWORD* size, uint8_t** data, PCCERT_CONTEXT cert, DWORD id) {
    TraceHelper trace("QueryCertContextInfo");
    if (size == nullptr || data == nullptr) {
        return E_POINTER;
    }
    *size = 0;
    *data = nullptr;
    // The id is checked against the range before the certificate is, so an unknown id is reported
    // with the plug-in's error even when the certificate is null.
    if (id < QUERYID_SUBJECT_FULL || id > QUERYID_CONTAINERNAME) {
        HRESULT hr = static_cast<HRESULT>(PluginError(kMsgQueryTypeNotSupported));
        PLUGIN_TRACE_FAILURE("QueryId", "unknown dwQueryId", hr);
        return hr;
    }
    if (cert == nullptr) {
        return E_INVALIDARG;
    }
    HRESULT hr = S_OK;
    wchar_t* text = nullptr;
    switch (id) {
    case QUERYID_SUBJECT_FULL:
        hr = GetCertSubject(cert, &text, size, CERT_X500_NAME_STR);
        break;
    case QUERYID_SUBJECT_SIMPLE:
        hr = GetCertSubject(cert, &text, size, CERT_SIMPLE_NAME_STR);
        break;
    case QUERYID_ISSUER:
        hr = GetCertIssuer(cert, &text, size);
        break;
    case QUERYID_SERIALNUMBER:
        // The serial is returned directly: *size is its byte count and the bytes are least
        // significant first.
        return GetCertSerialNumber(cert, data, size);
    case QUERYID_CSPNAME:
        hr = GetCertProviderName(cert, &text, size);
        break;
    case QUERYID_CONTAINERNAME:
        hr = GetCertContainerName(cert, &text, size);
        break;
    case QUERYID_TODATE:
    case QUERYID_FROMDATE: {
        SYSTEMTIME time;
        hr = id == QUERYID_TODATE ? GetCertToDate(cert, &time) : GetCertFromDate(cert, &time);
        if (FAILED(hr)) {
            return hr;
        }
        // Date queries return a copied SYSTEMTIME, so *size is its 16 bytes.
        uint8_t* out = NewZeroedArray<uint8_t>(sizeof(time));
        if (out == nullptr) {
            return E_OUTOFMEMORY;
        }
        memcpy(out, &time, sizeof(time));
        *data = out;
        *size = sizeof(time);
        return S_OK;
    }
    case QUERYID_SUBJECTKEYID:
        return GetCertSubjectKeyID(cert, data, size);
    case QUERYID_KEYUSAGE: {
        int usage = 0;
        hr = GetCertKeyUsage(cert, &usage);
        if (FAILED(hr)) {
            return hr;
        }
        // Key usage is returned as an int, which is 4 bytes on Windows, holding the first usage
        // byte.
        uint8_t* out = NewZeroedArray<uint8_t>(sizeof(usage));
        if (out == nullptr) {
            return E_OUTOFMEMORY;
        }
        memcpy(out, &usage, sizeof(usage));
        *data = out;
        *size = sizeof(usage);
        return S_OK;
    }
    }
    // On a failed text query *size is reset, because the reader may have set it before failing.
    if (FAILED(hr)) {
        *size = 0;
        return hr;
    }
    *data = reinterpret_cast<uint8_t*>(text);
    return S_OK;
}

// ---- Information texts ------------------------------------------------------

HRESULT GetCertificateContextProperty(DWORD* size, PCCERT_CONTEXT cert, uint8_t** data) {
    TraceHelper trace("GetCertificateContextProperty");
    if (size == nullptr || data == nullptr) {
        return E_POINTER;
    }
    *size = 0;
    *data = nullptr;
    if (cert == nullptr) {
        return E_INVALIDARG;
    }
    DWORD needed = 0;
    // The function reads the certificate's key provider information; a certificate without it
    // fails here with the last error.
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &needed)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertGetCertificateContextProperty", "FALSE == bResult", hr);
        return hr;
    }
    uint8_t* buffer = NewZeroedArray<uint8_t>(needed);
    if (buffer == nullptr) {
        // A zero-sized property gives E_FAIL rather than an empty success.
        return needed == 0 ? E_FAIL : E_OUTOFMEMORY;
    }
    // needed is passed again as the buffer's size, and on return it holds the size actually
    // written.
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer, &needed)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertGetCertificateContextProperty", "FALSE == bResult", hr);
        delete[] buffer;
        return hr;
    }
    *size = needed;
    *data = buffer;
    return S_OK;
}

HRESULT GetTimeString(const SYSTEMTIME* time, wchar_t** text) {
    TraceHelper trace("GetTimeString");
    if (text == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    if (time == nullptr) {
        return E_INVALIDARG;
    }
    // Room for every WORD value in each field.
    const size_t kChars = 6 * 6 + 1;
    wchar_t* buffer = NewZeroedArray<wchar_t>(kChars);
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The usual text is 19 characters, "YYYY-MM-DD hh:mm:ss", and the fields are zero-padded to
    // those widths.
    swprintf(buffer, kChars, L"%04d-%02d-%02d %02d:%02d:%02d", time->wYear, time->wMonth, time->wDay, time->wHour,
             time->wMinute, time->wSecond);
    *text = buffer;
    return S_OK;
}

// The conversion goes through FILETIME so the zone bias can be applied. On any failure *time is
// left as it was given.
HRESULT ConvertUTCtimetoLocalTime(SYSTEMTIME* time) {
    TraceHelper trace("ConvertUTCtimetoLocalTime");
    if (time == nullptr) {
        return E_INVALIDARG;
    }
    FILETIME utc;
    FILETIME local;
    SYSTEMTIME result;
    // The three calls stop at the first one that fails, but the trace always names the first call.
    if (!SystemTimeToFileTime(time, &utc) || !FileTimeToLocalFileTime(&utc, &local) ||
        !FileTimeToSystemTime(&local, &result)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("SystemTimeToFileTime", "FALSE == bResult", hr);
        return hr;
    }
    *time = result;
    return S_OK;
}

// The record is built as subject (X.500 form);serial text;valid-from;valid-to;provider name, and
// both times are in local time.
HRESULT GetCertificateInfo(wchar_t** text, PCCERT_CONTEXT cert) {
    TraceHelper trace("GetCertificateInfo");
    if (text == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    std::wstring record;
    DWORD size = 0;
    uint8_t* data = nullptr;
    HRESULT hr = QueryCertContextInfo(&size, &data, cert, QUERYID_SUBJECT_FULL);
    if (FAILED(hr)) {
        return hr;
    }
    // The subject query returns a terminated wide text in data, which is freed right after it is
    // appended.
    record += reinterpret_cast<const wchar_t*>(data);
    record += L';';
    delete[] reinterpret_cast<wchar_t*>(data);

    wchar_t* serial = nullptr;
    hr = ConvertBinaryDataToString(&serial, cert->pCertInfo->SerialNumber.cbData, cert->pCertInfo->SerialNumber.pbData);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ConvertBinaryDataToString", "FAILED(hResult)", hr);
        return hr;
    }
    record += serial;
    record += L';';
    delete[] serial;

    // Pass 0 appends the start of validity and pass 1 the end, each converted to local time and
    // formatted.
    for (int which = 0; which < 2; which++) {
        SYSTEMTIME time;
        hr = which == 0 ? GetCertFromDate(cert, &time) : GetCertToDate(cert, &time);
        if (SUCCEEDED(hr)) {
            hr = ConvertUTCtimetoLocalTime(&time);
        }
        wchar_t* timeText = nullptr;
        if (SUCCEEDED(hr)) {
            hr = GetTimeString(&time, &timeText);
        }
        if (FAILED(hr)) {
            return hr;
        }
        record += timeText;
        record += L';';
        delete[] timeText;
    }

    hr = GetCertificateContextProperty(&size, cert, &data);
    if (FAILED(hr)) {
        return hr;
    }
    const CRYPT_KEY_PROV_INFO* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(data);
    // The size check keeps the structure from being read past the buffer. A missing or empty
    // provider name is reported as CRYPT_E_NOT_FOUND, which the store listing skips.
    if (size < sizeof(*info) || info->pwszProvName == nullptr || info->pwszProvName[0] == 0) {
        delete[] data;
        hr = CRYPT_E_NOT_FOUND;
        PLUGIN_TRACE_FAILURE("CRYPT_KEY_PROV_INFO", "NULL == pwszProvName", hr);
        return hr;
    }
    // The provider name points into the same property buffer, so it is appended before that buffer
    // is deleted.
    record += info->pwszProvName;
    delete[] data;
    return CopyText(record, text);
}

// Records are joined with "||" in enumeration order. A store that yields no records gives a text
// holding only the terminator.
HRESULT GetAllCertificatesInfoinStore(wchar_t** text, HCERTSTORE store) {
    TraceHelper trace("GetAllCertificatesInfoinStore");
    if (text == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    if (store == nullptr) {
        return E_INVALIDARG;
    }
    std::wstring listing;
    bool first = true;
    PCCERT_CONTEXT cert = nullptr;
    // Each enumeration call frees the context it is passed, so a skipped or finished certificate
    // needs no free. Only the early return below frees the current one itself.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        wchar_t* record = nullptr;
        HRESULT hr = GetCertificateInfo(&record, cert);
        // A certificate whose key provider information names no provider is left out of the
        // listing instead of failing it.
        if (hr == CRYPT_E_NOT_FOUND) {
            continue;
        }
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("GetCertificateInfo", "FAILED(hResult)", hr);
            CertFreeCertificateContext(cert);
            return hr;
        }
        if (!first) {
            listing += kRecordSeparator;
        }
        listing += record;
        first = false;
        delete[] record;
    }
    return CopyText(listing, text);
}

HRESULT GetAllCSPName(wchar_t** names) {
    TraceHelper trace("GetAllCSPName");
    if (names == nullptr) {
        return E_POINTER;
    }
    *names = nullptr;
    // The enumeration ends at ERROR_NO_MORE_ITEMS; an index whose size
    // cannot be read is skipped. The bound only guards against a registry
    // that never ends the enumeration.
    const DWORD kMaxIndex = 4096;
    std::wstring listing;
    bool first = true;
    for (DWORD index = 0; index < kMaxIndex; index++) {
        DWORD type = 0;
        DWORD bytes = 0;
        if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &bytes)) {
            DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_ITEMS) {
                break;
            }
            TraceText(kTraceError, "GetAllCSPName - index %lu skipped: 0x%08lx", static_cast<unsigned long>(index),
                      static_cast<unsigned long>(error));
            continue;
        }
        // bytes is the name's size in bytes. Dividing by sizeof(wchar_t) and adding one leaves
        // room for a terminator even if the name has none.
        wchar_t* name = NewZeroedArray<wchar_t>(static_cast<uint64_t>(bytes) / sizeof(wchar_t) + 1);
        if (name == nullptr) {
            return E_OUTOFMEMORY;
        }
        // A failure after the size was read ends the whole listing, unlike a failed size query,
        // which only skips that index.
        if (!CryptEnumProvidersW(index, nullptr, 0, &type, name, &bytes)) {
            HRESULT hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CryptEnumProvidersW", "FALSE == bResult", hr);
            delete[] name;
            return hr;
        }
        if (!first) {
            listing += kRecordSeparator;
        }
        listing += name;
        first = false;
        delete[] name;
    }
    return CopyText(listing, names);
}

// ---- Filters ----------------------------------------------------------------

HRESULT ParseFilters(const wchar_t* text, std::vector<std::wstring>* list) {
    TraceHelper trace("ParseFilters");
    if (list == nullptr) {
        return E_POINTER;
    }
    // The function always succeeds once a list is given. The pieces come from SplitFilterPieces.
    SplitFilterPieces(text, list);
    return S_OK;
}

HRESULT CheckCertSubjectName(PCCERT_CONTEXT cert, DWORD stringType, const std::vector<std::wstring>& pieces) {
    TraceHelper trace("CheckCertSubjectName");
    // An empty piece list means no subject requirement, so the certificate passes without its
    // subject being read.
    if (pieces.empty()) {
        return S_OK;
    }
    wchar_t* subject = nullptr;
    DWORD chars = 0;
    HRESULT hr = GetCertSubject(cert, &subject, &chars, stringType);
    if (FAILED(hr)) {
        return hr;
    }
    hr = MatchPieces(subject, pieces);
    delete[] subject;
    return hr;
}

HRESULT CheckCertIssuer(PCCERT_CONTEXT cert, const std::vector<std::wstring>& pieces) {
    TraceHelper trace("CheckCertIssuer");
    if (pieces.empty()) {
        return S_OK;
    }
    wchar_t* issuer = nullptr;
    DWORD chars = 0;
    HRESULT hr = GetCertIssuer(cert, &issuer, &chars);
    if (FAILED(hr)) {
        return hr;
    }
    hr = MatchPieces(issuer, pieces);
    delete[] issuer;
    return hr;
}

HRESULT CheckCertKeyUsage(int usage, PCCERT_CONTEXT cert) {
    TraceHelper trace("CheckCertKeyUsage");
    // A usage of 0 means no requirement. Otherwise any shared bit passes: a requested 0x06 passes
    // a certificate with only 0x04. A certificate without the extension fails.
    if (usage == 0) {
        return S_OK;
    }
    int bits = 0;
    HRESULT hr = GetCertKeyUsage(cert, &bits);
    if (FAILED(hr)) {
        return hr;
    }
    if ((bits & usage) == 0) {
        return static_cast<HRESULT>(PluginError(kMsgInvalidCertificateUsage));
    }
    return S_OK;
}

HRESULT CheckCertSubjectKeyID(const uint8_t* bytes, uint32_t length, PCCERT_CONTEXT cert) {
    TraceHelper trace("CheckCertSubjectKeyID");
    // A null identifier means no requirement. Otherwise the identifier must have the same length
    // and the same bytes.
    if (bytes == nullptr) {
        return S_OK;
    }
    uint8_t* id = nullptr;
    DWORD idLength = 0;
    HRESULT hr = GetCertSubjectKeyID(cert, &id, &idLength);
    if (FAILED(hr)) {
        return hr;
    }
    bool same = idLength == length && memcmp(id, bytes, length) == 0;
    delete[] id;
    return same ? S_OK : E_FAIL;
}

HRESULT CheckCertSerialNumber(const uint8_t* bytes, uint32_t length, PCCERT_CONTEXT cert) {
    TraceHelper trace("CheckCertSerialNumber");
    if (bytes == nullptr) {
        return S_OK;
    }
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    // Both are integers, least significant byte first: the zero bytes at
    // the end (DER's sign octet, a caller's padding) carry no value.
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    return SerialNumbersMatch(serial.pbData, serial.cbData, bytes, length) ? S_OK : E_FAIL;
}

HRESULT CheckCertSignatureAlg(const char* prefix, PCCERT_CONTEXT cert) {
    TraceHelper trace("CheckCertSignatureAlg");
    // A null prefix means no requirement. The signature algorithm's OID text must start with the
    // prefix, so "1.2.840.113549.1.1" matches every PKCS#1 RSA signature, such as
    // "1.2.840.113549.1.1.11".
    if (prefix == nullptr) {
        return S_OK;
    }
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    const char* oid = cert->pCertInfo->SignatureAlgorithm.pszObjId;
    if (oid == nullptr || strncmp(oid, prefix, strlen(prefix)) != 0) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CheckCertTimeValidity(const FILETIME* time, PCCERT_CONTEXT cert) {
    TraceHelper trace("CheckCertTimeValidity");
    if (time == nullptr) {
        return S_OK;
    }
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    // CertVerifyTimeValidity returns -1 before NotBefore, 1 after NotAfter and 0 inside the
    // period, so only 0 passes.
    return CertVerifyTimeValidity(const_cast<FILETIME*>(time), cert->pCertInfo) == 0 ? S_OK : E_FAIL;
}

// Entries are appended to whatever the list already holds, each as a reference of its own. On
// failure the whole list is freed, including the caller's earlier entries.
HRESULT ExtractCertificatesFromStore(HCERTSTORE store, CertContextList* list) {
    TraceHelper trace("ExtractCertificatesFromStore");
    if (list == nullptr) {
        return E_POINTER;
    }
    if (store == nullptr) {
        return E_INVALIDARG;
    }
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(cert);
        if (copy == nullptr) {
            HRESULT hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CertDuplicateCertificateContext", "NULL == pCertContext", hr);
            CertFreeCertificateContext(cert);
            FreeCertContextList(list);
            return hr;
        }
        list->push_back(copy);
    }
    return S_OK;
}

// Contexts that pass are appended to output as new references, while input keeps its own. A null
// filter leaves every non-null context to pass.
HRESULT FilterCertificates(const CertificateFilter* filter, CertContextList* output, const CertContextList& input) {
    TraceHelper trace("FilterCertificates");
    if (output == nullptr) {
        return E_POINTER;
    }
    const CertificateFilter none = {};
    if (filter == nullptr) {
        filter = &none;
    }
    std::vector<std::wstring> subjects;
    std::vector<std::wstring> issuers;
    ParseFilters(filter->subject, &subjects);
    ParseFilters(filter->issuer, &issuers);
    for (PCCERT_CONTEXT cert : input) {
        if (cert == nullptr) {
            continue;
        }
        // Any failure, including a read error such as a missing extension, only leaves that
        // certificate out. The checks stop at the first one that fails.
        if (FAILED(CheckCertSubjectName(cert, CERT_X500_NAME_STR, subjects)) ||
            FAILED(CheckCertIssuer(cert, issuers)) || FAILED(CheckCertKeyUsage(filter->keyUsage, cert)) ||
            FAILED(CheckCertSubjectKeyID(filter->subjectKeyId, filter->subjectKeyIdLength, cert)) ||
            FAILED(CheckCertSerialNumber(filter->serialNumber, filter->serialNumberLength, cert)) ||
            FAILED(CheckCertTimeValidity(filter->validityTime, cert)) ||
            FAILED(CheckCertSignatureAlg(filter->signatureAlgorithm, cert))) {
            continue;
        }
        // The private key is probed only when privateKeyRequired is exactly 1, and after all the
        // other checks have passed.
        if (filter->privateKeyRequired == 1 && !PrivateKeyAcquirable(cert)) {
            continue;
        }
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(cert);
        if (copy == nullptr) {
            HRESULT hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CertDuplicateCertificateContext", "NULL == pCertContext", hr);
            // If a duplicate fails, output is freed, including the entries it held before the
            // call, and the error is returned.
            FreeCertContextList(output);
            return hr;
        }
        output->push_back(copy);
    }
    return S_OK;
}
