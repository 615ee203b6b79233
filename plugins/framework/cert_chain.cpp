// Chain documents: reading them through MSXML 6, writing the roots into the
// registry backing of the machine's root store, adding the intermediates to
// the machine's "CA" store, and the chain check of the current user's
// view.
//
// What the stores do under Wine (8.x), which the tests run on:
// - HKLM\SOFTWARE\Microsoft\SystemCertificates is one key for both registry
//   views, as on Windows: a 32-bit process's writes there are read by the
//   64-bit crypt32 too (and seen under Wow6432Node as the same key).
// - The root store reads HKLM ...\ROOT\Certificates\<key> "Blob" values and
//   drops an entry whose key name is not the certificate's SHA-1 in
//   upper-case hex, so a root is only ever written under its own
//   thumbprint (CheckRootBlob).
// - The current user's "Root" and "CA" views include the machine's entries,
//   which the chain check relies on.
// - A system store opened with encoding type 0 takes added certificates
//   without writing them to the registry; the stores written here are
//   opened with the X.509 and PKCS#7 encodings.
// - msxml6 answers DOMDocument60 and, with preserveWhiteSpace false (the
//   default), drops whitespace-only text nodes, so the indentation of a
//   document never counts as a child node. A text that does not parse
//   makes loadXML answer false and leaves an empty document.
#include "plugins/framework/cert_chain.h"

#include <oleauto.h>
#include <string.h>
#include <wchar.h>

#include "plugins/framework/cert_blob.h"
#include "plugins/framework/new_array.h"
#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_utf.h"

namespace {

const char kTraceSource[] = "CertificateChainOperate";

// The one result given for a document that does not parse or lacks an expected node or value, in
// place of whatever the failing call itself answered.
const HRESULT kXmlParseFailed = static_cast<HRESULT>(PluginError(kMsgXmlParseFailed));
// Both encodings, so the system stores opened below write added certificates to the registry and
// PKCS#7 bags can be opened.
const DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// MSXML 6's document class; mingw-w64's msxml2.h does not declare it.
const CLSID kClsidDomDocument60 = {0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};

// Registry calls return a Win32 code, not an HRESULT: ERROR_SUCCESS maps to S_OK and any other
// code to its HRESULT_FROM_WIN32 form, so ERROR_ACCESS_DENIED (5) becomes 0x80070005.
HRESULT RegResult(LONG error) { return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error); }

// Releases and nulls the pointer, so a second call or a null pointer does nothing; the error paths
// below lean on this to release whatever was obtained without tracking which step got how far.
template <typename T>
void ReleaseCom(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// The self-signed test of the chain code: the encoded issuer name equals
// the encoded subject name byte for byte.
bool IsSelfSigned(PCCERT_CONTEXT cert) {
    // Only the names are compared and no signature is verified, so any certificate whose issuer
    // name matches its subject counts as a root, both when adding to CA and when choosing the
    // store to search.
    const CERT_INFO* info = cert->pCertInfo;
    return info->Issuer.cbData == info->Subject.cbData &&
           memcmp(info->Issuer.pbData, info->Subject.pbData, info->Subject.cbData) == 0;
}

// The node's text in UTF-8, base64-decoded. An empty text gives no bytes
// (null and 0) and success.
HRESULT DecodeNodeText(IXMLDOMNode* node, uint8_t** bytes, uint32_t* length) {
    *bytes = nullptr;
    *length = 0;
    wchar_t* text = nullptr;
    // GetNodeValue hands back a new[] copy of the text, which is freed as soon as it is converted.
    HRESULT hr = GetNodeValue(node, &text);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetNodeValue", "FAILED(hResult)", hr);
        return hr;
    }
    char* utf8 = nullptr;
    uint32_t utf8Length = 0;
    hr = UTF16ToUTF8(text, &utf8, &utf8Length);
    delete[] text;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("UTF16ToUTF8", "FAILED(hResult)", hr);
        return hr;
    }
    // With no text, hr keeps the conversion's success and bytes stays null, so the caller sees
    // success with zero length; ParseP7bContentNode then fails in ImportP7bCertificatestoStore on
    // the zero size.
    if (utf8Length > 0) {
        // Base64DecodeEx takes a signed 32-bit length, so a longer text is refused rather than
        // cast to a negative count.
        if (utf8Length > 0x7FFFFFFFu) {
            hr = E_INVALIDARG;
        } else {
            hr = Base64DecodeEx(static_cast<int32_t>(utf8Length), utf8, bytes, length);
        }
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("Base64DecodeEx", "FAILED(hResult)", hr);
        }
    }
    delete[] utf8;
    return hr;
}

// A system store of location opened for writing (or read-only).
HRESULT OpenSystemStore(DWORD location, const wchar_t* name, bool readOnly, HCERTSTORE* store) {
    *store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncodings, 0,
                           location | (readOnly ? CERT_STORE_READONLY_FLAG : 0), name);
    // On failure *store is null and the result comes from the thread's last error.
    return *store != nullptr ? S_OK : PluginLastErrorResult();
}

}  // namespace

HRESULT LoadModuleResource(HMODULE module, UINT id, uint8_t** data, DWORD* size) {
    TraceHelper trace("LoadModuleResource");
    if (data == nullptr || size == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "data == NULL || size == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *data = nullptr;
    *size = 0;
    // Only a resource of type CERTIFICATE in US English is found; the same id in another language
    // is reported as missing.
    HRSRC info = FindResourceExW(module, L"CERTIFICATE", MAKEINTRESOURCEW(id),
                                 MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (info == nullptr) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("FindResource", "hResInfo == NULL", hr);
        return hr;
    }
    DWORD length = SizeofResource(module, info);
    // A zero-length resource skips LoadResource and falls into the same failure branch as a
    // resource that cannot be loaded or locked.
    HGLOBAL handle = length != 0 ? LoadResource(module, info) : nullptr;
    const void* bytes = handle != nullptr ? LockResource(handle) : nullptr;
    if (bytes == nullptr) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("LoadResource", "pResource == NULL", hr);
        return hr;
    }
    // The locked resource belongs to the module image and is not freed; the caller gets its own
    // copy to delete[], and gets nothing if the allocation fails.
    uint8_t* copy = plugin_framework::NewZeroedArray<uint8_t>(length);
    if (copy == nullptr) {
        PLUGIN_TRACE_FAILURE("new", "pData == NULL", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    memcpy(copy, bytes, length);
    *data = copy;
    *size = length;
    TraceText(kTraceInfo, "resource %u: %lu bytes", id, static_cast<unsigned long>(length));
    return S_OK;
}

HRESULT ImportCertificateChainfromResoure(HMODULE module, UINT id) {
    TraceHelper trace("ImportCertificateChainfromResoure");
    uint8_t* data = nullptr;
    DWORD size = 0;
    HRESULT hr = LoadModuleResource(module, id, &data, &size);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("LoadModuleResource", "FAILED(hResult)", hr);
        return hr;
    }
    hr = ImportCertificateChainfromBlobData(data, size);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ImportCertificateChainfromBlobData", "FAILED(hResult)", hr);
    }
    // The copy is freed whether or not the import succeeded.
    delete[] data;
    return hr;
}

namespace {

// The document in data[0..size) parsed, then handed to work (traced as
// step when it fails) and released.
HRESULT WithDocument(const uint8_t* data, DWORD size, HRESULT (*work)(IXMLDOMDocument*), const char* step) {
    IXMLDOMDocument* document = nullptr;
    HRESULT hr = LoadXMLDom(data, size, &document);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("LoadXMLDom", "FAILED(hResult)", hr);
        return hr;
    }
    // The document is released as soon as work returns, so work must not keep it beyond the call
    // without taking its own reference.
    hr = work(document);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE(step, "FAILED(hResult)", hr);
    }
    ReleaseCom(document);
    return hr;
}

}  // namespace

HRESULT ImportCertificateChainfromBlobData(const uint8_t* data, DWORD size) {
    TraceHelper trace("ImportCertificateChainfromBlobData");
    return WithDocument(data, size, ImportCertChainfromXMLDOMDoc, "ImportCertChainfromXMLDOMDoc");
}

// Parses the same document as the import but writes nothing; it only checks that the document's
// certificates are already visible to the current user.
HRESULT CheckCertChainfromBlobData(const uint8_t* data, DWORD size) {
    TraceHelper trace("CheckCertChainfromBlobData");
    return WithDocument(data, size, CheckCertChainfromXMLDOMDoc, "CheckCertChainfromXMLDOMDoc");
}

HRESULT LoadXMLDom(const uint8_t* data, DWORD size, IXMLDOMDocument** document) {
    TraceHelper trace("LoadXMLDom");
    // size is not checked: a zero size gives an empty text, which does not parse, so the call ends
    // with kXmlParseFailed.
    if (data == nullptr || document == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pbData == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *document = nullptr;
    IXMLDOMDocument* doc = nullptr;
    // CoCreateInstance needs COM initialized on the calling thread; its failure is passed on
    // unchanged.
    HRESULT hr = CoCreateInstance(kClsidDomDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                  reinterpret_cast<void**>(&doc));
    // A success that hands back no interface is turned into E_NOINTERFACE, so S_OK from here comes
    // with a document.
    if (FAILED(hr) || doc == nullptr) {
        hr = FAILED(hr) ? hr : E_NOINTERFACE;
        PLUGIN_TRACE_FAILURE("CoCreateInstance(DOMDocument60)", "FAILED(hResult)", hr);
        return hr;
    }
    // The resource is not terminated: a copy with one zero byte more.
    char* text = plugin_framework::NewZeroedArray<char>(static_cast<uint64_t>(size) + 1);
    if (text == nullptr) {
        ReleaseCom(doc);
        PLUGIN_TRACE_FAILURE("new", "pText == NULL", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    memcpy(text, data, size);
    wchar_t* wide = nullptr;
    uint32_t wideLength = 0;
    // No input length is passed, so the converter finds the end at the added zero byte, and a zero
    // byte inside the data ends the text there.
    hr = UTF8ToUTF16(text, &wide, &wideLength);
    delete[] text;
    if (FAILED(hr)) {
        ReleaseCom(doc);
        PLUGIN_TRACE_FAILURE("UTF8ToUTF16", "FAILED(hResult)", hr);
        return hr;
    }
    // The converted length is passed, so the BSTR holds exactly those characters and does not
    // depend on a terminator.
    BSTR xml = SysAllocStringLen(wide, wideLength);
    delete[] wide;
    if (xml == nullptr) {
        ReleaseCom(doc);
        PLUGIN_TRACE_FAILURE("SysAllocString", "bstrXml == NULL", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    VARIANT_BOOL parsed = VARIANT_FALSE;
    hr = doc->loadXML(xml, &parsed);
    SysFreeString(xml);
    // A document that does not parse is the chain data's failure, whatever
    // loadXML itself answered (S_FALSE).
    if (FAILED(hr) || parsed != VARIANT_TRUE) {
        ReleaseCom(doc);
        PLUGIN_TRACE_FAILURE("loadXML", "bSuccess == VARIANT_FALSE", kXmlParseFailed);
        return kXmlParseFailed;
    }
    *document = doc;
    // From here the caller owns the document and must Release it, as WithDocument does.
    TraceStep("LoadXMLDom", "loadXML");
    return S_OK;
}

HRESULT GetXMLRootNode(IXMLDOMDocument* document, IXMLDOMNode** node) {
    TraceHelper trace("GetXMLRootNode");
    if (document == nullptr || node == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pXMLDoc == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *node = nullptr;
    IXMLDOMNode* last = nullptr;
    // The document's last child is taken as the root element: a leading XML declaration or comment
    // comes before it and is passed over, while a comment after the root element would be taken
    // instead, and the child search below would then find nothing.
    HRESULT hr = document->get_lastChild(&last);
    // hr is compared with S_OK rather than tested with FAILED because get_lastChild answers
    // S_FALSE with no node for an empty document.
    if (hr != S_OK || last == nullptr) {
        ReleaseCom(last);
        PLUGIN_TRACE_FAILURE("get_lastChild", "pRootNode == NULL", kXmlParseFailed);
        return kXmlParseFailed;
    }
    BSTR name = nullptr;
    // The name is only traced; failing to read or convert it does not fail the call.
    if (SUCCEEDED(last->get_nodeName(&name)) && name != nullptr) {
        char* utf8 = nullptr;
        uint32_t length = 0;
        if (SUCCEEDED(UTF16ToUTF8(name, &utf8, &length))) {
            TraceText(kTraceInfo, "root node: %s", utf8);
            delete[] utf8;
        }
        SysFreeString(name);
    }
    *node = last;
    // The reference taken by get_lastChild passes to the caller, who releases it (FindRootChild
    // does).
    return S_OK;
}

HRESULT FindChildNode(IXMLDOMNode** child, IXMLDOMNode* parent, const wchar_t* name) {
    TraceHelper trace("FindChildNode");
    if (child == nullptr || parent == nullptr || name == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pParentNode == NULL || pszNodeName == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *child = nullptr;
    IXMLDOMNodeList* list = nullptr;
    HRESULT hr = parent->get_childNodes(&list);
    long count = 0;
    // A list whose length cannot be read is treated like a missing list, and both count as a
    // malformed document.
    if (FAILED(hr) || list == nullptr || FAILED(list->get_length(&count))) {
        ReleaseCom(list);
        PLUGIN_TRACE_FAILURE("get_childNodes", "FAILED(hResult)", kXmlParseFailed);
        return kXmlParseFailed;
    }
    size_t nameLength = wcslen(name);
    // The search stops at the first child whose name matches, in document order, so later matching
    // children are never examined.
    for (long i = 0; i < count && *child == nullptr; ++i) {
        IXMLDOMNode* item = nullptr;
        // A child that cannot be fetched is skipped rather than ending the search.
        if (FAILED(list->get_item(i, &item)) || item == nullptr) {
            ReleaseCom(item);
            continue;
        }
        BSTR itemName = nullptr;
        if (SUCCEEDED(item->get_nodeName(&itemName)) && itemName != nullptr) {
            // Contains, in any case: a substring test, not equality.
            size_t itemLength = SysStringLen(itemName);
            // Example: the name RootCACertificate (17 characters) against a child named
            // ns:RootCACertificates (21) tries offsets 0 to 4 and matches at 3; a name longer than
            // the child's skips the loop at once.
            for (size_t at = 0; nameLength <= itemLength && at + nameLength <= itemLength; ++at) {
                if (_wcsnicmp(itemName + at, name, nameLength) == 0) {
                    *child = item;
                    // Ownership of the matching item moves to *child; nulling item keeps the
                    // ReleaseCom below from releasing it.
                    item = nullptr;
                    break;
                }
            }
            SysFreeString(itemName);
        }
        ReleaseCom(item);
    }
    ReleaseCom(list);
    if (*child == nullptr) {
        PLUGIN_TRACE_FAILURE("find child node", "pChildNode == NULL", kXmlParseFailed);
        return kXmlParseFailed;
    }
    return S_OK;
}

HRESULT GetNodeValue(IXMLDOMNode* node, wchar_t** text) {
    TraceHelper trace("GetNodeValue");
    if (node == nullptr || text == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pNode == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *text = nullptr;
    BSTR value = nullptr;
    // get_text gives the text of the node and of all its descendants joined together, so an
    // element with child elements yields their texts run together.
    HRESULT hr = node->get_text(&value);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("get_text", "FAILED(hResult)", hr);
        return hr;
    }
    // A null BSTR stands for an empty string and becomes a one-element buffer holding only the
    // terminator.
    uint32_t length = value != nullptr ? SysStringLen(value) : 0;
    // The +1 is done in 64 bits, so a length of 0xFFFFFFFF cannot wrap around to a zero-size
    // request.
    wchar_t* copy = plugin_framework::NewZeroedArray<wchar_t>(static_cast<uint64_t>(length) + 1);
    if (copy == nullptr) {
        SysFreeString(value);
        PLUGIN_TRACE_FAILURE("new", "pszValue == NULL", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    if (length > 0) {
        memcpy(copy, value, length * sizeof(wchar_t));
    }
    // The caller gets a new[] buffer rather than the BSTR and frees it with delete[].
    SysFreeString(value);
    *text = copy;
    return S_OK;
}

// A null info or one already freed is accepted: delete[] of null does nothing and the fields are
// reset to null afterwards.
void FreeRegisteredCertificateInfo(RegisteredCertificateInfo* info) {
    if (info == nullptr) {
        return;
    }
    delete[] info->ImportPath;
    delete[] info->EntryPoint;
    delete[] info->Content;
    info->ImportPath = info->EntryPoint = info->Content = nullptr;
}

HRESULT GetRegisteredCertificateInfoNode(IXMLDOMNode* certificateNode, RegisteredCertificateInfo* info) {
    TraceHelper trace("GetRegisteredCertificateInfoNode");
    if (certificateNode == nullptr || info == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pNode == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // The fields are nulled first, so a failure partway through can free the struct without
    // touching pointers the caller left uninitialized.
    info->ImportPath = info->EntryPoint = info->Content = nullptr;
    IXMLDOMNodeList* list = nullptr;
    long count = 0;
    HRESULT hr = certificateNode->get_childNodes(&list);
    // Fewer than three children is a malformed entry; any children after the third are ignored.
    if (FAILED(hr) || list == nullptr || FAILED(list->get_length(&count)) || count < 3) {
        ReleaseCom(list);
        PLUGIN_TRACE_FAILURE("get_childNodes", "lLength < 3", kXmlParseFailed);
        return kXmlParseFailed;
    }
    // Position, not name, decides which text is which.
    wchar_t** fields[3] = {&info->ImportPath, &info->EntryPoint, &info->Content};
    hr = S_OK;
    // The loop stops at the first failure; the texts read up to then are freed below, so on
    // failure all three fields come back null.
    for (long i = 0; i < 3 && SUCCEEDED(hr); ++i) {
        IXMLDOMNode* item = nullptr;
        hr = list->get_item(i, &item);
        if (hr != S_OK || item == nullptr) {
            hr = kXmlParseFailed;
        } else {
            hr = GetNodeValue(item, fields[i]);
        }
        ReleaseCom(item);
    }
    ReleaseCom(list);
    if (FAILED(hr)) {
        FreeRegisteredCertificateInfo(info);
        PLUGIN_TRACE_FAILURE("GetNodeValue", "FAILED(hResult)", hr);
    }
    return hr;
}

HRESULT CheckRootBlob(const wchar_t* entryPoint, const uint8_t* blob, uint32_t length) {
    TraceHelper trace("CheckRootBlob");
    // A missing thumbprint or empty value is reported as a document fault, kXmlParseFailed, rather
    // than E_INVALIDARG.
    if (entryPoint == nullptr || blob == nullptr || length == 0) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pbBlob == NULL", kXmlParseFailed);
        return kXmlParseFailed;
    }
    const uint8_t* der = nullptr;
    uint32_t derLength = 0;
    // Any framing fault in the value, or anything but exactly one non-empty certificate record,
    // becomes kXmlParseFailed.
    if (FAILED(FindBlobCertificate(blob, length, &der, &derLength))) {
        PLUGIN_TRACE_FAILURE("FindBlobCertificate", "records beyond the value or not one certificate", kXmlParseFailed);
        return kXmlParseFailed;
    }
    // Only the bytes of property 32 are parsed as a certificate; the other records are checked for
    // framing only, not content.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, derLength);
    if (cert == nullptr) {
        PLUGIN_TRACE_FAILURE("CertCreateCertificateContext", "pCertContext == NULL", kXmlParseFailed);
        return kXmlParseFailed;
    }
    BYTE hash[20];
    DWORD hashLength = sizeof(hash);
    // The context is freed before the result is checked, since only the 20 hash bytes are needed
    // afterwards.
    BOOL hashed = CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hashLength);
    CertFreeCertificateContext(cert);
    wchar_t hex[41];
    if (!hashed || hashLength != sizeof(hash)) {
        PLUGIN_TRACE_FAILURE("CertGetCertificateContextProperty", "SHA-1", kXmlParseFailed);
        return kXmlParseFailed;
    }
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    // Example: a hash byte 0x3A gives kDigits[3] and kDigits[10], the characters 3 and A; twenty
    // bytes fill hex[0..39] and hex[40] ends the string.
    for (int i = 0; i < 20; ++i) {
        hex[2 * i] = kDigits[hash[i] >> 4];
        hex[2 * i + 1] = kDigits[hash[i] & 15];
    }
    hex[40] = 0;
    // The store finds a root only under its own thumbprint (upper-case hex,
    // as Windows names the keys), and the retired-CA removal names the key
    // by it.
    if (wcscmp(hex, entryPoint) != 0) {
        // wcscmp is case-sensitive, so an EntryPoint holding the right thumbprint in lower-case
        // hex is refused.
        PLUGIN_TRACE_FAILURE("compare thumbprint", "SHA-1 != EntryPoint", kXmlParseFailed);
        return kXmlParseFailed;
    }
    return S_OK;
}

HRESULT WriteCertificatetoRegistry(const wchar_t* importPath, const wchar_t* entryPoint, const wchar_t* content) {
    TraceHelper trace("WriteCertificatetoRegistry");
    if (importPath == nullptr || entryPoint == nullptr || content == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "NULL parameter", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // Roots go to the registry backing of the machine's root store and
    // nowhere else: a document naming another key under HKLM would have the
    // installer write there.
    if (_wcsicmp(importPath, CERT_CHAIN_ROOT_STORE_PATH) != 0) {
        // The path is compared without regard to case, as registry key names are.
        PLUGIN_TRACE_FAILURE("check ImportPath", "not the root store's key", kXmlParseFailed);
        return kXmlParseFailed;
    }
    char* utf8 = nullptr;
    uint32_t utf8Length = 0;
    HRESULT hr = UTF16ToUTF8(content, &utf8, &utf8Length);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("UTF16ToUTF8", "FAILED(hResult)", hr);
        return hr;
    }
    uint8_t* blob = nullptr;
    uint32_t blobLength = 0;
    // An empty Content is refused, so no key is created for a root without a value, and an
    // over-long one cannot be passed as a signed length.
    if (utf8Length == 0 || utf8Length > 0x7FFFFFFFu) {
        hr = kXmlParseFailed;
    } else {
        hr = Base64DecodeEx(static_cast<int32_t>(utf8Length), utf8, &blob, &blobLength);
    }
    delete[] utf8;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("Base64DecodeEx", "FAILED(hResult)", hr);
        return hr;
    }
    // Nothing is written for a root whose value is not a well-formed Blob
    // of the certificate the key names.
    hr = CheckRootBlob(entryPoint, blob, blobLength);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("CheckRootBlob", "FAILED(hResult)", hr);
    } else {
        // Having passed CheckRootBlob, the key written is named by the certificate's own
        // thumbprint under the root store's path, and its Blob is the decoded value.
        hr = RegWriteBinaryValue(importPath, entryPoint, blob, blobLength);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("RegWriteBinaryValue", "FAILED(hResult)", hr);
        }
    }
    // The decoded value is freed whether the check and the write succeeded or not.
    delete[] blob;
    return hr;
}

HRESULT RegWriteBinaryValue(const wchar_t* path, const wchar_t* subkey, const uint8_t* data, DWORD length) {
    TraceHelper trace("RegWriteBinaryValue");
    // An empty subkey name is refused along with null pointers, but a zero length is allowed and
    // writes an empty Blob.
    if (path == nullptr || subkey == nullptr || subkey[0] == 0 || data == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "NULL parameter", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // SOFTWARE\Microsoft\SystemCertificates is shared by the 32- and 64-bit
    // registry views, so the 32-bit plug-in writes where 64-bit programs
    // read.
    HKEY parent = nullptr;
    // KEY_ALL_ACCESS under HKEY_LOCAL_MACHINE needs administrator rights; without them this step
    // fails, commonly with ERROR_ACCESS_DENIED, and nothing is created.
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &parent);
    if (error != ERROR_SUCCESS) {
        PLUGIN_TRACE_FAILURE("RegOpenKeyEx", "lResult != ERROR_SUCCESS", RegResult(error));
        return RegResult(error);
    }
    HKEY key = nullptr;
    // RegCreateKeyEx opens the key if it already exists, so importing the same root again
    // overwrites its Blob instead of failing.
    error = RegCreateKeyExW(parent, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                            &key, nullptr);
    // The parent is closed straight away whatever the result; only the new key's handle stays
    // open, for the value write.
    RegCloseKey(parent);
    if (error != ERROR_SUCCESS) {
        PLUGIN_TRACE_FAILURE("RegCreateKeyEx", "lResult != ERROR_SUCCESS", RegResult(error));
        return RegResult(error);
    }
    error = RegSetValueExW(key, L"Blob", 0, REG_BINARY, data, length);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) {
        PLUGIN_TRACE_FAILURE("RegSetValueEx", "lResult != ERROR_SUCCESS", RegResult(error));
        return RegResult(error);
    }
    TraceStep("RegWriteBinaryValue", "RegSetValueEx");
    return S_OK;
}

HRESULT DeleteRegistryKey(const wchar_t* subkey) {
    TraceHelper trace("DeleteRegistryKey");
    // An empty name would delete the store's own key, a path a key deeper
    // down: only a single name is taken.
    if (subkey == nullptr || subkey[0] == 0 || wcschr(subkey, L'\\') != nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pszSubKey", E_INVALIDARG);
        return E_INVALIDARG;
    }
    HKEY parent = nullptr;
    // The key is looked up only under the root store's path, so this removes root entries and
    // nothing elsewhere.
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CERT_CHAIN_ROOT_STORE_PATH, 0, KEY_ALL_ACCESS, &parent);
    if (error != ERROR_SUCCESS) {
        PLUGIN_TRACE_FAILURE("RegOpenKeyEx", "lResult != ERROR_SUCCESS", RegResult(error));
        return RegResult(error);
    }
    // RegDeleteKey removes only a key that has no subkeys; a missing key comes back as
    // ERROR_FILE_NOT_FOUND mapped through RegResult.
    error = RegDeleteKeyW(parent, subkey);
    RegCloseKey(parent);
    if (error != ERROR_SUCCESS) {
        PLUGIN_TRACE_FAILURE("RegDeleteKey", "lResult != ERROR_SUCCESS", RegResult(error));
        return RegResult(error);
    }
    return S_OK;
}

HRESULT ParseCertificateNode(IXMLDOMNode* node) {
    TraceHelper trace("ParseCertificateNode");
    RegisteredCertificateInfo info = {};
    // On success info owns three new[] texts; on failure GetRegisteredCertificateInfoNode has
    // already freed them.
    HRESULT hr = GetRegisteredCertificateInfoNode(node, &info);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetRegisteredCertificateInfoNode", "FAILED(hResult)", hr);
        return hr;
    }
    hr = WriteCertificatetoRegistry(info.ImportPath, info.EntryPoint, info.Content);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("WriteCertificatetoRegistry", "FAILED(hResult)", hr);
    }
    // Freed whether the registry write succeeded or not.
    FreeRegisteredCertificateInfo(&info);
    return hr;
}

HRESULT ParseRootCACertificateNode(IXMLDOMNode* node) {
    TraceHelper trace("ParseRootCACertificateNode");
    if (node == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pNode == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    IXMLDOMNodeList* list = nullptr;
    long count = 0;
    HRESULT hr = node->get_childNodes(&list);
    if (FAILED(hr) || list == nullptr || FAILED(list->get_length(&count))) {
        ReleaseCom(list);
        PLUGIN_TRACE_FAILURE("get_childNodes", "FAILED(hResult)", kXmlParseFailed);
        return kXmlParseFailed;
    }
    hr = S_OK;
    // Children are handled in document order and the first failure stops the walk, so roots before
    // the failing entry stay written; an element without children gives S_OK and writes nothing.
    for (long i = 0; i < count && SUCCEEDED(hr); ++i) {
        IXMLDOMNode* item = nullptr;
        hr = list->get_item(i, &item);
        if (hr != S_OK || item == nullptr) {
            hr = kXmlParseFailed;
        } else {
            hr = ParseCertificateNode(item);
        }
        ReleaseCom(item);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("ParseCertificateNode", "FAILED(hResult)", hr);
        }
    }
    ReleaseCom(list);
    return hr;
}

HRESULT ParseP7bContentNode(IXMLDOMNode* node) {
    TraceHelper trace("ParseP7bContentNode");
    if (node == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pNode == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    // An empty text gives zero bytes and success here; ImportP7bCertificatestoStore then refuses
    // the zero size.
    HRESULT hr = DecodeNodeText(node, &bytes, &length);
    if (FAILED(hr)) {
        return hr;
    }
    HCERTSTORE bag = nullptr;
    // bag is opened read-only over the PKCS#7 certificates, and the decoded bytes are freed right
    // after it is opened, before its certificates are added.
    hr = ImportP7bCertificatestoStore(bytes, length, &bag);
    delete[] bytes;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ImportP7bCertificatestoStore", "FAILED(hResult)", hr);
        return hr;
    }
    hr = AddCACertficatetoStore(bag);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("AddCACertficatetoStore", "FAILED(hResult)", hr);
    }
    CertCloseStore(bag, 0);
    return hr;
}

namespace {

// The child of the document's root element whose name contains name.
HRESULT FindRootChild(IXMLDOMDocument* document, const wchar_t* name, IXMLDOMNode** node) {
    IXMLDOMNode* root = nullptr;
    HRESULT hr = GetXMLRootNode(document, &root);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetXMLRootNode", "FAILED(hResult)", hr);
        return hr;
    }
    // The root is released after the search; the child found holds its own reference, which the
    // caller releases.
    hr = FindChildNode(node, root, name);
    ReleaseCom(root);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("FindChildNode", "FAILED(hResult)", hr);
    }
    return hr;
}

}  // namespace

HRESULT ImportCertChainfromXMLDOMDoc(IXMLDOMDocument* document) {
    TraceHelper trace("ImportCertChainfromXMLDOMDoc");
    IXMLDOMNode* node = nullptr;
    // Roots are written first and the intermediates added only if every root was written; a
    // document without a matching RootCACertificate child fails before P7bContent is looked for.
    HRESULT hr = FindRootChild(document, L"RootCACertificate", &node);
    if (SUCCEEDED(hr)) {
        hr = ParseRootCACertificateNode(node);
        ReleaseCom(node);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("ParseRootCACertificateNode", "FAILED(hResult)", hr);
        }
    }
    if (SUCCEEDED(hr)) {
        // node was released and nulled by ReleaseCom above, so it can be filled again by the
        // second search.
        hr = FindRootChild(document, L"P7bContent", &node);
    }
    if (SUCCEEDED(hr)) {
        hr = ParseP7bContentNode(node);
        ReleaseCom(node);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("ParseP7bContentNode", "FAILED(hResult)", hr);
        }
    }
    return hr;
}

HRESULT ImportP7bCertificatestoStore(const uint8_t* data, DWORD size, HCERTSTORE* store) {
    TraceHelper trace("ImportP7bCertificatestoStore");
    // *store is nulled before the argument check, so on every failure a caller that passed
    // somewhere to write finds null there.
    if (store != nullptr) {
        *store = nullptr;
    }
    if (data == nullptr || size == 0 || store == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pbData == NULL || cbData == 0", E_INVALIDARG);
        return E_INVALIDARG;
    }
    CRYPT_DATA_BLOB blob = {size, const_cast<BYTE*>(data)};
    *store = CertOpenStore(CERT_STORE_PROV_PKCS7, kEncodings, 0, CERT_STORE_READONLY_FLAG, &blob);
    // Data that CertOpenStore cannot read as PKCS#7 fails here with the last error the call left.
    if (*store == nullptr) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertOpenStore(PKCS7)", "hCertStore == NULL", hr);
        return hr;
    }
    return S_OK;
}

HRESULT AddCACertficatetoStore(HCERTSTORE p7bStore) {
    TraceHelper trace("AddCACertficatetoStore");
    if (p7bStore == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "hP7bStore == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    HCERTSTORE ca = nullptr;
    // The machine's CA store is opened writable with both encodings, so the certificates added
    // below reach the registry.
    HRESULT hr = OpenSystemStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA", false, &ca);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("CertOpenStore(CA)", "hCertStore == NULL", hr);
        return hr;
    }
    PCCERT_CONTEXT cert = nullptr;
    // CertEnumCertificatesInStore frees the previous context at each step, so only a context still
    // held when the loop ends early needs freeing below.
    while (SUCCEEDED(hr) && (cert = CertEnumCertificatesInStore(p7bStore, cert)) != nullptr) {
        DWORD size = 0;
        uint8_t* subject = nullptr;
        // The subject is read only for the trace, yet failing to read it stops the whole import.
        hr = QueryCertContextInfo(&size, &subject, cert, QUERYID_SUBJECT_FULL);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("QueryCertContextInfo(QUERYID_SUBJECT_FULL)", "FAILED(hResult)", hr);
            break;
        }
        char* utf8 = nullptr;
        uint32_t utf8Length = 0;
        if (SUCCEEDED(UTF16ToUTF8(reinterpret_cast<const wchar_t*>(subject), &utf8, &utf8Length))) {
            TraceText(kTraceInfo, "certificate: %s", utf8);
            delete[] utf8;
        }
        delete[] subject;
        if (IsSelfSigned(cert)) {
            continue;  // roots go to the registry, never to "CA"
        }
        // CERT_STORE_ADD_NEW refuses a certificate already in the store with CRYPT_E_EXISTS, which
        // is ignored here, so importing the same chain twice succeeds.
        if (!CertAddCertificateContextToStore(ca, cert, CERT_STORE_ADD_NEW, nullptr)) {
            HRESULT add = PluginLastErrorResult();
            if (add != CRYPT_E_EXISTS) {
                hr = add;
                PLUGIN_TRACE_FAILURE("CertAddCertificateContextToStore", "FAILED(hResult)", hr);
            }
        }
    }
    if (cert != nullptr) {
        CertFreeCertificateContext(cert);
    }
    CertCloseStore(ca, 0);
    return hr;
}

HRESULT CheckCertChainfromXMLDOMDoc(IXMLDOMDocument* document) {
    TraceHelper trace("CheckCertChainfromXMLDOMDoc");
    IXMLDOMNode* node = nullptr;
    // Only the P7bContent child is read, so a root is checked only when it is also among the
    // PKCS#7 certificates.
    HRESULT hr = FindRootChild(document, L"P7bContent", &node);
    if (FAILED(hr)) {
        return hr;
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    hr = DecodeNodeText(node, &bytes, &length);
    ReleaseCom(node);
    if (FAILED(hr)) {
        return hr;
    }
    hr = CheckCertificateChainIntegrity(bytes, length);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("CheckCertificateChainIntegrity", "FAILED(hResult)", hr);
    }
    delete[] bytes;
    return hr;
}

HRESULT CheckCertificateChainIntegrity(const uint8_t* data, DWORD size) {
    TraceHelper trace("CheckCertificateChainIntegrity");
    HCERTSTORE bag = nullptr;
    HRESULT hr = ImportP7bCertificatestoStore(data, size, &bag);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ImportP7bCertificatestoStore", "FAILED(hResult)", hr);
        return hr;
    }
    // Asked once, before the walk, and then applied to every certificate in the bag.
    const bool sha256 = CheckIsSystemSupportSHA256();
    TraceText(kTraceInfo, "SHA-256 supported: %d", sha256 ? 1 : 0);
    PCCERT_CONTEXT cert = nullptr;
    // Every certificate in the bag must be found; the first one missing, or any other failure,
    // ends the walk with that result.
    while (SUCCEEDED(hr) && (cert = CertEnumCertificatesInStore(bag, cert)) != nullptr) {
        const bool selfSigned = IsSelfSigned(cert);
        wchar_t* subject = nullptr;
        wchar_t* issuer = nullptr;
        DWORD chars = 0;
        // chars receives each name's length and is not used further.
        hr = GetCertSubject(cert, &subject, &chars, CERT_X500_NAME_STR);
        if (SUCCEEDED(hr)) {
            hr = GetCertIssuer(cert, &issuer, &chars);
        }
        if (FAILED(hr)) {
            delete[] subject;
            PLUGIN_TRACE_FAILURE("GetCertSubject/GetCertIssuer", "FAILED(hResult)", hr);
            break;
        }
        char* utf8 = nullptr;
        uint32_t utf8Length = 0;
        if (SUCCEEDED(UTF16ToUTF8(subject, &utf8, &utf8Length))) {
            TraceText(kTraceInfo, "certificate: %s", utf8);
            delete[] utf8;
        }
        delete[] subject;
        delete[] issuer;
        const char* algorithm = cert->pCertInfo->SignatureAlgorithm.pszObjId;
        // Without SHA-256 support, a certificate signed with sha256WithRSAEncryption is skipped
        // rather than looked up, and does not fail the check.
        if (!sha256 && algorithm != nullptr && strcmp(algorithm, szOID_RSA_SHA256RSA) == 0) {
            TraceText(kTraceInfo, "sha256WithRSAEncryption not checked on this system");
            continue;
        }
        HCERTSTORE store = nullptr;
        // A self-signed certificate is searched for in the user's Root view and any other in CA;
        // both views include the machine's entries, where the import wrote them.
        hr = OpenSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, selfSigned ? L"Root" : L"CA", true, &store);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("CertOpenStore", "hCertStore == NULL", hr);
            break;
        }
        hr = CertificatesisExistinStore(cert, store);
        CertCloseStore(store, 0);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("CertificatesisExistinStore", "FAILED(hResult)", hr);
        }
    }
    if (cert != nullptr) {
        CertFreeCertificateContext(cert);
    }
    CertCloseStore(bag, 0);
    return hr;
}

HRESULT CertificatesisExistinStore(PCCERT_CONTEXT certificate, HCERTSTORE store) {
    TraceHelper trace("CertificatesisExistinStore");
    if (certificate == nullptr || store == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "NULL parameter", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // CERT_FIND_EXISTING matches the same encoded certificate, not just equal names; when nothing
    // matches, the result comes from the last error, CRYPT_E_NOT_FOUND.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEncodings, 0, CERT_FIND_EXISTING, certificate, nullptr);
    if (found == nullptr) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertFindCertificateInStore", "pCertContext == NULL", hr);
        return hr;
    }
    // Only presence matters, so the context found is freed at once.
    CertFreeCertificateContext(found);
    return S_OK;
}
