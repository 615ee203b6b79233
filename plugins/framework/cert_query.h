// Certificate queries and filters of the plug-ins (Windows, both
// bitnesses): field readers over certificate contexts, the information
// texts of a store, the installed providers, and selection by a filter.
//
// Buffers handed out come from new[] and the caller frees them with
// delete[]; on failure the outputs are null (and 0). A failing Windows
// call gives its error as an HRESULT (CryptoAPI's own HRESULT codes pass
// unchanged, Win32 codes become HRESULT_FROM_WIN32); short memory gives
// E_OUTOFMEMORY. Serial numbers and key identifiers are bytes as CryptoAPI
// holds them (serials least significant byte first).
#ifndef PLUGINS_FRAMEWORK_CERT_QUERY_H
#define PLUGINS_FRAMEWORK_CERT_QUERY_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

// The ids of QueryCertContextInfo. The signing plug-in answers one more,
// its common name (11), through its own wrapper; here 11 is unknown.
enum CertQueryId : uint32_t {
    QUERYID_SUBJECT_FULL = 1,    // subject, X.500 form; chars with the terminator
    QUERYID_SUBJECT_SIMPLE = 2,  // subject, values only; chars with the terminator
    QUERYID_ISSUER = 3,          // issuer, X.500 form; chars with the terminator
    QUERYID_SERIALNUMBER = 4,    // serial bytes, least significant first; bytes
    QUERYID_CSPNAME = 5,         // the private key's provider; chars without the terminator
    QUERYID_TODATE = 6,          // not-after, SYSTEMTIME in UTC; 16
    QUERYID_FROMDATE = 7,        // not-before, SYSTEMTIME in UTC; 16
    QUERYID_SUBJECTKEYID = 8,    // subject key identifier bytes; bytes
    QUERYID_KEYUSAGE = 9,        // first byte of the key usage bits as an int; 4
    QUERYID_CONTAINERNAME = 10,  // the private key's container; chars without the terminator
};

// Selection criteria. A field that is null (or 0) is not tested; a null
// filter is a filter with every field empty. Serial numbers and key
// identifiers carry their length: a certificate passes only with the same
// value (serials compared as integers, so high-order zero bytes do not
// count; key identifiers byte for byte with the same length).
struct CertificateFilter {
    const wchar_t* subject;          // "#"-separated alternatives, any case
    const wchar_t* issuer;           // the same for the issuer
    const uint8_t* subjectKeyId;     // key identifier bytes
    uint32_t subjectKeyIdLength;
    const uint8_t* serialNumber;     // least significant byte first
    uint32_t serialNumberLength;
    int keyUsage;                    // key usage bits; one shared bit passes
    int privateKeyRequired;          // 1: the private key must be acquirable
    const char* signatureAlgorithm;  // OID prefix of the signature algorithm
    const FILETIME* validityTime;    // the signing plug-in's: must lie in the validity
};

// Certificate contexts, one reference each, in the order they were found.
typedef std::vector<PCCERT_CONTEXT> CertContextList;

// Frees every context of the list and empties it.
void FreeCertContextList(CertContextList* list);

// Field readers. Texts are UTF-16 with a terminator; *chars counts it.

// The subject through CertNameToStrW with stringType plus the reverse-order
// and no-quoting flags (the most specific component first, values not
// quoted).
HRESULT GetCertSubject(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars, DWORD stringType);
// The issuer in X.500 form with the same two flags.
HRESULT GetCertIssuer(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars);
// The first byte of the key usage bits (extension 2.5.29.15); without the
// extension 0xA0071020.
HRESULT GetCertKeyUsage(PCCERT_CONTEXT cert, int* usage);
// A copy of the serial number bytes.
HRESULT GetCertSerialNumber(PCCERT_CONTEXT cert, uint8_t** bytes, DWORD* length);
// The subject key identifier (extension 2.5.29.14); without it 0xA0071021.
// A null bytes only tests presence (then length may be null too).
HRESULT GetCertSubjectKeyID(PCCERT_CONTEXT cert, uint8_t** bytes, DWORD* length);
// The name (PP_NAME) or the container (PP_CONTAINER) of the provider that
// holds the certificate's private key, acquired without flags and released
// before returning; *chars without the terminator.
HRESULT GetCertProviderName(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars);
HRESULT GetCertContainerName(PCCERT_CONTEXT cert, wchar_t** text, DWORD* chars);
// Not-after and not-before as SYSTEMTIME in UTC.
HRESULT GetCertToDate(PCCERT_CONTEXT cert, SYSTEMTIME* time);
HRESULT GetCertFromDate(PCCERT_CONTEXT cert, SYSTEMTIME* time);

// One field by its CertQueryId, in a new[] buffer of *size units as the
// id's comment above says (texts are wchar_t arrays, to be freed as such:
// delete[] reinterpret_cast<wchar_t*>(data); the others bytes).
// Any other id: 0xA0071003.
HRESULT QueryCertContextInfo(DWORD* size, uint8_t** data, PCCERT_CONTEXT cert, DWORD id);

// Information texts.

// The key provider information property (CRYPT_KEY_PROV_INFO) in a new[]
// buffer; absent: the lookup's error (0x80092004).
HRESULT GetCertificateContextProperty(DWORD* size, PCCERT_CONTEXT cert, uint8_t** data);
// "%04d-%02d-%02d %02d:%02d:%02d" of the time; null time: E_INVALIDARG.
HRESULT GetTimeString(const SYSTEMTIME* time, wchar_t** text);
// A UTC time to this system's local time, in place, through the local file
// time: the zone's bias in effect now applies whatever the date (a summer
// date converted in winter is an hour off daylight saving time).
HRESULT ConvertUTCtimetoLocalTime(SYSTEMTIME* time);
// One record "subject;serial;not-before;not-after;provider": the serial in
// lower-case hex, most significant byte first, the times in local time.
// Without key provider information (or a provider name in it) 0x80092004.
HRESULT GetCertificateInfo(wchar_t** text, PCCERT_CONTEXT cert);
// The records of every certificate of the store that has key provider
// information, in store order, joined by "||" ("" when there is none);
// null store: E_INVALIDARG.
HRESULT GetAllCertificatesInfoinStore(wchar_t** text, HCERTSTORE store);
// The names of the installed providers in enumeration order, joined by
// "||".
HRESULT GetAllCSPName(wchar_t** names);

// Filters.

// Appends the "#"-separated pieces of text to list, each cut to 255
// characters. A null text adds nothing, an empty one a single empty piece;
// consecutive and trailing "#" add empty pieces.
HRESULT ParseFilters(const wchar_t* text, std::vector<std::wstring>* list);

// Predicates: S_OK when the certificate passes, else a failure code.
// Subject and issuer: an empty list passes; else the certificate passes at
// the first piece that is empty or occurs in its text (any case), E_FAIL
// when none does.
HRESULT CheckCertSubjectName(PCCERT_CONTEXT cert, DWORD stringType, const std::vector<std::wstring>& pieces);
HRESULT CheckCertIssuer(PCCERT_CONTEXT cert, const std::vector<std::wstring>& pieces);
// usage 0 passes; else the bits must share one (0xA0072021 when they do
// not, 0xA0071020 without the extension).
HRESULT CheckCertKeyUsage(int usage, PCCERT_CONTEXT cert);
// A null value passes; else the certificate's must be the same value
// (0xA0071021 without a key identifier, E_FAIL when it differs).
HRESULT CheckCertSubjectKeyID(const uint8_t* bytes, uint32_t length, PCCERT_CONTEXT cert);
HRESULT CheckCertSerialNumber(const uint8_t* bytes, uint32_t length, PCCERT_CONTEXT cert);
// A null prefix passes; else the signature algorithm's OID must begin with
// it (E_FAIL).
HRESULT CheckCertSignatureAlg(const char* prefix, PCCERT_CONTEXT cert);
// A null time passes; else it must lie within the validity (E_FAIL).
HRESULT CheckCertTimeValidity(const FILETIME* time, PCCERT_CONTEXT cert);

// Appends a duplicate of every certificate of the store, in store order.
// Null store: E_INVALIDARG; a failing duplicate frees the list.
HRESULT ExtractCertificatesFromStore(HCERTSTORE store, CertContextList* list);
// Appends to output a duplicate of every certificate of input that passes
// the filter: subject, issuer, key usage, key identifier, serial, validity,
// signature algorithm, then the private key when it is required. A
// predicate's failure only drops the certificate; a failing duplicate
// frees output and is the result. input stays the caller's.
HRESULT FilterCertificates(const CertificateFilter* filter, CertContextList* output,
                           const CertContextList& input);

#endif
