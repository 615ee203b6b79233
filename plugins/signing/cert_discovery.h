// Where the signing plug-in finds certificates to offer: the current
// user's "MY" store (RSA certificates whose private key the platform
// finds) and the key containers of the token providers a page names (SM2
// certificates that sit on the token only, "unregistered": no store entry
// points to them). Windows, 32-bit (the plug-in's).
//
// Failures are HRESULTs: a failing Windows call by the plug-ins' rule
// (PluginLastErrorResult), short memory E_OUTOFMEMORY. Lists own what they
// hold.
#ifndef PLUGINS_SIGNING_CERT_DISCOVERY_H
#define PLUGINS_SIGNING_CERT_DISCOVERY_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "plugins/framework/cert_query.h"

// Provider and container names hold at most this many characters (the
// arrays keep one more for the terminator).
enum : size_t { kUnregisteredNameUnits = 260 };

// A certificate read from a provider's key container: where its key is,
// and an owned reference to a context over the container's certificate
// bytes. Allocated zeroed, freed with CertFreeUnregisteredCertContext.
struct UNREGISTERED_CERT_CONTEXT {
    wchar_t wszCSPName[kUnregisteredNameUnits];
    wchar_t wszContainerName[kUnregisteredNameUnits];
    DWORD dwKeySpec;  // AT_KEYEXCHANGE (1) or AT_SIGNATURE (2)
    PCCERT_CONTEXT pCertContext;
};
typedef UNREGISTERED_CERT_CONTEXT* PUNREGISTERED_CERT_CONTEXT;
typedef const UNREGISTERED_CERT_CONTEXT* PCUNREGISTERED_CERT_CONTEXT;

// Container records in the order they were found.
typedef std::vector<PUNREGISTERED_CERT_CONTEXT> UnregisteredCertList;

// Marks a container certificate whose key the platform already finds
// through a store entry (a registered certificate); never leaves the
// discovery.
enum : uint32_t { kCertAlreadyRegistered = 0xA0071009u };

// The record over a duplicate of cert. Null cert, an empty name, or a name
// of kUnregisteredNameUnits characters or more: E_INVALIDARG.
HRESULT CertCreateUnregisteredCertContext(const wchar_t* containerName, PCCERT_CONTEXT cert,
                                          const wchar_t* providerName, DWORD keySpec,
                                          PUNREGISTERED_CERT_CONTEXT* record);
// A new record with the same names and key spec and a new reference to the
// same certificate. Null record, no certificate or an empty name:
// E_INVALIDARG.
HRESULT CertDuplicateUnregisteredCertContext(PCUNREGISTERED_CERT_CONTEXT record,
                                             PUNREGISTERED_CERT_CONTEXT* copy);
// Releases the certificate, then the record; null is ignored.
void CertFreeUnregisteredCertContext(PUNREGISTERED_CERT_CONTEXT record);
void RemoveAllUnregisteredCertificates(UnregisteredCertList* list);

// The certificate of one key pair of a container (KP_CERTIFICATE), opened
// with flags 0. A certificate whose key CryptAcquireCertificatePrivateKey
// already finds: kCertAlreadyRegistered, no record. A provider that
// announces more than 1 MiB, or writes more than the buffer it was told
// of: NTE_BAD_LEN.
HRESULT GetUnregisteredCertfromContainer(const wchar_t* providerName, const wchar_t* containerName, DWORD keySpec,
                                         PUNREGISTERED_CERT_CONTEXT* record);
// S_OK when the container certificate passes every set criterion of the
// filter (subject, issuer, key usage, key identifier, serial, validity,
// signature algorithm prefix; not the private key), else E_FAIL. A null
// filter passes everything.
HRESULT CheckUnregisteredCertficate(PCCERT_CONTEXT cert, const CertificateFilter* filter);
// Appends the passing certificates of every container of one provider, key
// spec 1 then 2 of each. Failures of one container or key only skip it; a
// container name size above 64 KiB ends the search with NTE_BAD_LEN.
HRESULT FilterUnregisteredCertificatesfromSpecifiedCSP(const wchar_t* providerName, const CertificateFilter* filter,
                                                       UnregisteredCertList* list);
// The same over a "||"-joined provider list (null: every installed
// provider); names containing "Microsoft" are skipped.
HRESULT FilterUnregisteredCertificatesfromCSP(const wchar_t* providerNames, const CertificateFilter* filter,
                                              UnregisteredCertList* list);
// The pieces of text between "||" separators, in order, up to the first
// empty piece: "A||B||" gives A, B; "A||||B" gives A; "||A" nothing.
void SplitStrings(const wchar_t* text, std::vector<std::wstring>* pieces);

// The certificates of the current user's "MY" store (opened read-only),
// duplicated into list; on failure the list is freed.
HRESULT ExtractCertificatesFromLocalStore(CertContextList* list);
// The "MY" certificates that pass the filter, into output.
HRESULT FilterCertificatesfromLocalStore(const CertificateFilter* filter, CertContextList* output);

// The certificate's simple display name (CERT_NAME_SIMPLE_DISPLAY_TYPE) in
// a new[] buffer; *chars counts the terminator.
HRESULT GetCertCN(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars);
// The framework's query with one more id: 11, the simple display name
// (GetCertCN). Ids other than 1 to 11: 0xA0071003.
enum : DWORD { QUERYID_CERTCN = 11 };
HRESULT QueryCertContextInfoEx(DWORD* size, uint8_t** data, PCCERT_CONTEXT cert, DWORD id);
// Two lower-case hex digits a byte, last byte first when byteOrder is 1,
// else in stored order, in a new[] buffer.
HRESULT ConvertBinaryDataToString(uint32_t length, const uint8_t* bytes, int byteOrder, wchar_t** text);

#endif
