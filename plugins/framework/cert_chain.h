// The certification authority's chains (Windows, both bitnesses): the chain
// documents a plug-in carries as resources, their import into the
// machine's stores, the chain check of the current user's view, and the
// removal of retired CA certificates.
//
// A chain document (resource type "CERTIFICATE", language 1033) is UTF-8
// XML: a declaration, comments, then the element "root" as the document's
// last child. "root" holds "RootCACertificate", one "Certificate" per root
// whose first three children, by position, are the registry path under
// HKEY_LOCAL_MACHINE, the root's SHA-1 thumbprint (40 upper-case hex
// characters, the subkey's name) and base64 of the "Blob" value; and
// "P7bContent", base64 of a PKCS#7 bag of the chain's certificates.
// Roots are written as registry "Blob" values (the form Windows keeps a
// registry-backed system store's certificates in), intermediates are added
// to the machine's "CA" store.
//
// Every function returns an HRESULT (0 success, negative failure) and
// traces its steps. Buffers handed out come from new[] and the caller frees
// them with delete[]. The XML functions need COM initialised on the calling
// thread (the installer's hook does not initialise it); without it they
// fail with the COM code, nothing else happens.
#ifndef PLUGINS_FRAMEWORK_CERT_CHAIN_H
#define PLUGINS_FRAMEWORK_CERT_CHAIN_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>
#include <msxml2.h>

#include "plugins/framework/cert_query.h"

// The registry path under HKEY_LOCAL_MACHINE that backs the machine's
// trusted root store.
#define CERT_CHAIN_ROOT_STORE_PATH L"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates"

// Resource id to data: resource id of type "CERTIFICATE" of module copied
// into a new zero-filled buffer of its size. A failing resource call gives
// the HRESULT of its error.
HRESULT LoadModuleResource(HMODULE module, UINT id, uint8_t** data, DWORD* size);

// LoadModuleResource(module, id), then ImportCertificateChainfromBlobData.
// The plug-in passes its own module handle.
HRESULT ImportCertificateChainfromResoure(HMODULE module, UINT id);

// The document in data[0..size): parsed, then imported (roots written,
// intermediates added) or checked against the current user's stores.
HRESULT ImportCertificateChainfromBlobData(const uint8_t* data, DWORD size);
HRESULT CheckCertChainfromBlobData(const uint8_t* data, DWORD size);

// An MSXML 6 document over the UTF-8 text data[0..size). Null data:
// E_INVALIDARG; a text that does not parse: 0xA0071402.
HRESULT LoadXMLDom(const uint8_t* data, DWORD size, IXMLDOMDocument** document);
// The document's last child node.
HRESULT GetXMLRootNode(IXMLDOMDocument* document, IXMLDOMNode** node);
// The first child of parent whose name contains name, in any case (a
// substring test). None: 0xA0071402. Null parent or name: E_INVALIDARG.
HRESULT FindChildNode(IXMLDOMNode** child, IXMLDOMNode* parent, const wchar_t* name);
// The text of the node and its descendants.
HRESULT GetNodeValue(IXMLDOMNode* node, wchar_t** text);

// The three texts of a "Certificate" element, taken by position.
struct RegisteredCertificateInfo {
    wchar_t* ImportPath;
    wchar_t* EntryPoint;
    wchar_t* Content;
};
void FreeRegisteredCertificateInfo(RegisteredCertificateInfo* info);
// Fewer than three child nodes: 0xA0071402.
HRESULT GetRegisteredCertificateInfoNode(IXMLDOMNode* certificateNode, RegisteredCertificateInfo* info);

// Whether blob[0..length) is a "Blob" value that may be written under the
// subkey entryPoint: property records (u32 id, u32 1, u32 length, bytes,
// little-endian) that fill the value exactly, one of them property 32, a
// certificate whose SHA-1 in upper-case hex is entryPoint. Else 0xA0071402.
HRESULT CheckRootBlob(const wchar_t* entryPoint, const uint8_t* blob, uint32_t length);
// content base64-decoded, checked with CheckRootBlob, then written as
// HKEY_LOCAL_MACHINE\importPath\entryPoint "Blob". importPath must be
// CERT_CHAIN_ROOT_STORE_PATH (in any letter case), else 0xA0071402 and
// nothing is written.
HRESULT WriteCertificatetoRegistry(const wchar_t* importPath, const wchar_t* entryPoint, const wchar_t* content);
// HKEY_LOCAL_MACHINE\path (opened, must exist), subkey created or opened,
// value "Blob" of type REG_BINARY set to data.
HRESULT RegWriteBinaryValue(const wchar_t* path, const wchar_t* subkey, const uint8_t* data, DWORD length);
// Deletes the subkey (a single name) of the registry backing of the
// machine's root store.
HRESULT DeleteRegistryKey(const wchar_t* subkey);

HRESULT ParseCertificateNode(IXMLDOMNode* node);
// Every child of "RootCACertificate" through ParseCertificateNode, in
// order; the first failure stops.
HRESULT ParseRootCACertificateNode(IXMLDOMNode* node);
// The bag of "P7bContent" added to the machine's "CA" store. An empty bag:
// E_INVALIDARG.
HRESULT ParseP7bContentNode(IXMLDOMNode* node);
// Roots, then intermediates; the first failure stops (what was written
// stays).
HRESULT ImportCertChainfromXMLDOMDoc(IXMLDOMDocument* document);
// A read-only store over the PKCS#7 data. Null data or size 0: E_INVALIDARG.
HRESULT ImportP7bCertificatestoStore(const uint8_t* data, DWORD size, HCERTSTORE* store);
// Every certificate of the bag that is not self-signed added to the
// machine's "CA" store; one already there is not a failure.
HRESULT AddCACertficatetoStore(HCERTSTORE p7bStore);

// The bag of "P7bContent" checked with CheckCertificateChainIntegrity.
HRESULT CheckCertChainfromXMLDOMDoc(IXMLDOMDocument* document);
// Every certificate of the bag present in the current user's "Root"
// (self-signed) or "CA" store; on a system without SHA-256 support
// certificates signed with sha256WithRSAEncryption are not asked for.
HRESULT CheckCertificateChainIntegrity(const uint8_t* data, DWORD size);
// 0 when the same encoded certificate is in store, else the lookup's error
// (0x80092004).
HRESULT CertificatesisExistinStore(PCCERT_CONTEXT certificate, HCERTSTORE store);

// Deletes every certificate of the "CA" system store of location
// (CERT_SYSTEM_STORE_LOCAL_MACHINE or CERT_SYSTEM_STORE_CURRENT_USER, else
// E_INVALIDARG) that passes the filter. A certificate that cannot be
// deleted is traced and stays.
HRESULT DeleteCertificateFromStore(DWORD location, const CertificateFilter* filter);
// The same deletion in a store the caller opened for writing (and closes):
// every certificate that passes the filter, each failure traced, the
// deletions committed.
HRESULT DeleteFilteredCertificates(HCERTSTORE store, const CertificateFilter* filter);
// The filter of a retired row: the subject and issuer texts and the serial
// (hex, most significant byte first) in a new[] buffer *serial that the
// caller frees and the filter points into; nothing else set. A text that is
// not hex gives the conversion's error, an empty one E_INVALIDARG (no
// serial would match every certificate).
HRESULT RetiredRowFilter(const wchar_t* issuer, const wchar_t* serialHex, const wchar_t* subject, uint8_t** serial,
                         CertificateFilter* filter);
// The machine's "CA" certificates with that serial (hex, most significant
// byte first, compared exactly) whose subject contains subject and whose
// issuer contains issuer, in any case.
HRESULT DeleteIntermediateCert(const wchar_t* issuer, const wchar_t* serialHex, const wchar_t* subject);
// The same deletion, then the root's key thumbprint in the registry
// backing of the machine's root store.
HRESULT DeleteTrustedRootCert(const wchar_t* issuer, const wchar_t* thumbprint, const wchar_t* serialHex,
                              const wchar_t* subject);

// One row of a plug-in's table of retired CA certificates. Texts are
// UTF-8, as a deployment's data gives them; DNs as CertNameToStrW writes
// them with the reverse and no-quote flags ("CN=..., O=..., C=..").
enum RetiredCertKind { kRetiredIntermediate, kRetiredRoot };
struct RetiredCertRow {
    RetiredCertKind kind;
    const char* issuer;
    const char* serialHex;   // most significant byte first
    const char* subject;
    const char* thumbprint;  // roots: SHA-1, 40 upper-case hex characters
};
// Every row of the table in order through DeleteIntermediateCert or
// DeleteTrustedRootCert; each result is only traced (with the row's
// number). Returns 0.
HRESULT DeleteRetiredCertificates(const char* table, const RetiredCertRow* rows, size_t count);
// The same walk with a plug-in's own deletions of the two kinds of row.
struct RetiredCertDeleters {
    HRESULT (*intermediate)(const wchar_t* issuer, const wchar_t* serialHex, const wchar_t* subject);
    HRESULT (*root)(const wchar_t* issuer, const wchar_t* thumbprint, const wchar_t* serialHex,
                    const wchar_t* subject);
};
HRESULT DeleteRetiredCertificates(const char* table, const RetiredCertRow* rows, size_t count,
                                  const RetiredCertDeleters& deleters);

#endif
