// Certificate queries and filters over the test PKI's filter certificates
// (bin/pki/filters, tests/pki/make-test-pki.sh), under 32- and 64-bit
// Wine: one filter table over a memory store and over the user's "MY"
// store, the RSA certificates with their keys imported into rsaenh
// containers; the field queries against OpenSSL's reading of the same
// certificates; the information texts in the prefix's time zone; the
// provider names against the registry.
#include <gtest/gtest.h>

// CryptoAPI first: OpenSSL's headers take back the names wincrypt.h
// defines as macros (X509_NAME and others).
#include "plugins/framework/cert_query.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "plugins/framework/plugin_errors.h"
#include "tests/pki/test_pki.h"

namespace {

// Result codes compared with what the framework returns. The tests below expect kNoKeyUsage for a
// certificate without a key usage extension, and kNoKeyId for one without a subject key id. They
// expect kUnknownQuery for query ids 0 and 11, and kUsageOutside when the asked usage has a bit
// the certificate's usage lacks.
const HRESULT kNoKeyUsage = static_cast<HRESULT>(0xA0071020u);
const HRESULT kNoKeyId = static_cast<HRESULT>(0xA0071021u);
const HRESULT kUnknownQuery = static_cast<HRESULT>(0xA0071003u);
const HRESULT kUsageOutside = static_cast<HRESULT>(0xA0072021u);

// Reads two digits at a time, so a trailing odd digit is dropped: "abc" gives {0xab}, and "" gives
// an empty vector. A pair that does not start with a hex digit makes std::stoul throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Takes its argument by value and returns it reversed. Used to turn the manifest's
// most-significant-first serial into the least-significant-first order that CryptoAPI holds.
std::vector<uint8_t> Reversed(std::vector<uint8_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
}

std::wstring Wide(const std::string& utf8) {
    // The first call counts the wide characters including the terminator, because the length is
    // -1. The second call converts, and the resize drops the terminator. If the count fails, n is
    // 0, the buffer stays one L'\0' and the result is empty.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &out[0], n);
    out.resize(wcslen(out.c_str()));
    return out;
}

std::string Narrow(const std::wstring& text) {
    // Same two-call pattern as Wide, in the other direction. On failure the result is an empty
    // string.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(strlen(out.c_str()));
    return out;
}

// A name as CertNameToStrW writes it with the reverse-order flag: the last
// component first, ", " between them; the X.500 form with Windows' short
// attribute names (E for the e-mail address, S for the state). The test
// names hold nothing that would be quoted.
std::wstring NameText(const X509_NAME* name, bool x500) {
    std::wstring out;
    // Walks the entries from last to first, to match the reverse-order flag. C=CN, O=XC Test Bank,
    // OU=Filters, CN=Epsilon Plain … reads "CN=Epsilon Plain …, OU=Filters, O=XC Test Bank, C=CN".
    for (int i = X509_NAME_entry_count(name) - 1; i >= 0; i--) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        std::string attr = nid == NID_pkcs9_emailAddress       ? "E"
                           : nid == NID_stateOrProvinceName ? "S"
                                                            : OBJ_nid2sn(nid);
        unsigned char* utf8 = nullptr;
        // Returns the UTF-8 length, or a negative number on failure. In that case the value is
        // taken as empty.
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        std::string value(reinterpret_cast<char*>(utf8), n > 0 ? static_cast<size_t>(n) : 0);
        OPENSSL_free(utf8);
        if (!out.empty()) {
            out += L", ";
        }
        // The simple form (x500 false) joins the bare values with ", " and leaves out the
        // attribute names.
        out += Wide(x500 ? attr + "=" + value : value);
    }
    return out;
}

// The serial as CryptoAPI holds it: the DER INTEGER's content bytes (with
// a sign octet where DER has one), least significant first.
std::vector<uint8_t> HeldSerial(X509* x) {
    unsigned char* der = nullptr;
    // i2d writes the whole INTEGER: tag, length, content. Skipping two bytes assumes a one-byte
    // length, which holds for contents under 128 bytes. A serial 0x80 0x01 encodes as 02 03 00 80
    // 01 and is held as {0x01, 0x80, 0x00}.
    int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &der);
    std::vector<uint8_t> out(der + 2, der + n);  // short length form here
    OPENSSL_free(der);
    return Reversed(out);
}

SYSTEMTIME UtcOf(const ASN1_TIME* t) {
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 below. Milliseconds and
    // the day of week stay 0, and the conversion result is not checked.
    struct tm tm = {};
    ASN1_TIME_to_tm(t, &tm);
    SYSTEMTIME s = {};
    s.wYear = static_cast<WORD>(tm.tm_year + 1900);
    s.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    s.wDay = static_cast<WORD>(tm.tm_mday);
    s.wHour = static_cast<WORD>(tm.tm_hour);
    s.wMinute = static_cast<WORD>(tm.tm_min);
    s.wSecond = static_cast<WORD>(tm.tm_sec);
    return s;
}

// The certificate time in the prefix's time zone as the local file time
// conversion gives it: UTC less the zone's bias in effect now (standard or
// daylight, whatever the date converted).
std::wstring LocalText(const ASN1_TIME* t) {
    SYSTEMTIME utc = UtcOf(t);
    TIME_ZONE_INFORMATION zone;
    // The returned id tells whether daylight or standard time is in effect now. That choice is
    // applied to every date, whatever season the date falls in.
    DWORD which = GetTimeZoneInformation(&zone);
    LONG bias = zone.Bias + (which == TIME_ZONE_ID_DAYLIGHT   ? zone.DaylightBias
                             : which == TIME_ZONE_ID_STANDARD ? zone.StandardBias
                                                              : 0);
    FILETIME f = {};
    SystemTimeToFileTime(&utc, &f);
    ULARGE_INTEGER v;
    v.LowPart = f.dwLowDateTime;
    v.HighPart = f.dwHighDateTime;
    // Local = UTC − bias. The bias in minutes times 60 times 10^7 gives 100-ns ticks. For a zone 8
    // hours east, the bias is −480, so the unsigned subtraction wraps into adding 8 hours:
    // 2025-01-01 00:00:00 UTC becomes 08:00:00.
    v.QuadPart -= static_cast<ULONGLONG>(static_cast<LONGLONG>(bias) * 60 * 10000000);
    f.dwLowDateTime = v.LowPart;
    f.dwHighDateTime = v.HighPart;
    SYSTEMTIME local = {};
    FileTimeToSystemTime(&f, &local);
    wchar_t text[64];
    // Same layout as GetTimeString's output, which is checked in RecordTexts, so the record texts
    // can be compared as strings.
    swprintf(text, 64, L"%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay, local.wHour,
             local.wMinute, local.wSecond);
    return text;
}

// Midnight UTC of the given date. For year 0 the conversion fails and f stays zero. RunFilterTable
// passes no validity time in that case, so the zero value is never used.
FILETIME FileTimeOf(WORD year, WORD month, WORD day) {
    SYSTEMTIME s = {};
    s.wYear = year;
    s.wMonth = month;
    s.wDay = day;
    FILETIME f = {};
    SystemTimeToFileTime(&s, &f);
    return f;
}

// One row of the filters manifest, with the parsed certificate and its two CryptoAPI contexts.
struct User {
    std::string stem;
    // Compared with the low byte of OpenSSL's key usage bits in QueriesMatchOpenSsl.
    int keyUsage = -1;             // -1: no extension
    std::vector<uint8_t> keyId;    // empty: none
    std::vector<uint8_t> serial;   // as held: least significant first, no sign octet
    bool sm2 = false;
    X509* x509 = nullptr;
    // Shared by every test and freed only in TearDownTestSuite.
    PCCERT_CONTEXT plain = nullptr;  // from the DER, no properties
    // Null for the SM2 row, which gets no key import. Its property points at the container that
    // ImportKeyed made.
    PCCERT_CONTEXT keyed = nullptr;  // from its PKCS#12 file: key provider information
};

// Allocated by SetUpTestSuite and deleted by TearDownTestSuite. Only the CertQuery fixture's tests
// and the helpers they call may dereference it.
std::vector<User>* g_users = nullptr;

// Returns a reference into g_users. An unknown stem records a failure and yields a static empty
// User, whose contexts and X509 are null.
const User& UserNamed(const std::string& stem) {
    for (const User& u : *g_users) {
        if (u.stem == stem) {
            return u;
        }
    }
    ADD_FAILURE() << "no user " << stem;
    static User none;
    return none;
}

PCCERT_CONTEXT ContextOfDer(const std::vector<uint8_t>& der) {
    // Null when the bytes do not decode. The caller frees the context.
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
}

// The certificate of a user with its RSA key imported into a new rsaenh
// container "ii-filters-<stem><suffix>" of the user's key sets (a fresh
// one replaces an old one of that name); the context carries the key
// provider information that points at it.
PCCERT_CONTEXT ImportKeyed(const std::string& stem, const wchar_t* suffix = L"") {
    std::vector<uint8_t> der = testpki::ReadFile("filters\\" + stem + ".der");
    PCCERT_CONTEXT cert = ContextOfDer(der);
    EVP_PKEY* key = testpki::LoadKey("filters\\" + stem + ".key");
    // Without a certificate or key, the context (possibly null) comes back without a key provider
    // property.
    if (cert == nullptr || key == nullptr) {
        ADD_FAILURE() << "no certificate or key " << stem;
        EVP_PKEY_free(key);
        return cert;
    }
    // PKCS#1 RSAPrivateKey to the provider's key blob by CryptoAPI's own
    // decoder.
    unsigned char* pkcs1 = nullptr;
    // For an RSA key this is the PKCS#1 RSAPrivateKey that PKS_RSA_PRIVATE_KEY decodes into a
    // private key blob.
    int n = i2d_PrivateKey(key, &pkcs1);
    EVP_PKEY_free(key);
    BYTE* blob = nullptr;
    DWORD blobSize = 0;
    // Short-circuits so that a failed i2d never reaches the decoder. The allocated blob is
    // released with LocalFree below.
    BOOL decoded = n > 0 && CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, pkcs1, static_cast<DWORD>(n),
                                                CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize);
    OPENSSL_free(pkcs1);
    std::wstring container = L"ii-filters-" + Wide(stem) + suffix;
    HCRYPTPROV prov = 0;
    // Deletes any container left under this name by an earlier run; the result is ignored. Without
    // this, CRYPT_NEWKEYSET would fail on a leftover container.
    CryptAcquireContextW(&prov, container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    HCRYPTKEY imported = 0;
    // The three steps run in order and stop at the first failure, so the import happens only into
    // a freshly made container.
    if (!decoded ||
        !CryptAcquireContextW(&prov, container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
        !CryptImportKey(prov, blob, blobSize, 0, 0, &imported)) {
        ADD_FAILURE() << "key import " << stem << ": " << std::hex << GetLastError();
    }
    if (imported != 0) {
        CryptDestroyKey(imported);
    }
    if (prov != 0) {
        CryptReleaseContext(prov, 0);
    }
    LocalFree(blob);
    CRYPT_KEY_PROV_INFO info = {};
    // The property names rsaenh, the container just filled, and the exchange key slot. The
    // filter's private-key check and the CSP-name and container-name queries read it back.
    info.pwszContainerName = &container[0];
    info.pwszProvName = const_cast<wchar_t*>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    EXPECT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    return cert;
}

std::vector<uint8_t> Property(PCCERT_CONTEXT cert) {
    // Two calls: the first gets the size, the second fills the buffer. An empty result means the
    // certificate has no key provider property.
    DWORD n = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
        return {};
    }
    std::vector<uint8_t> out(n);
    CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, out.data(), &n);
    return out;
}

const CRYPT_KEY_PROV_INFO* ProvInfo(const std::vector<uint8_t>& property) {
    // Views the start of the property bytes as the structure. The pointer is valid only while the
    // vector it came from lives.
    return reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(property.data());
}

void DeleteContainer(PCCERT_CONTEXT cert) {
    // Without a property there is nothing to delete. The property itself stays on the certificate,
    // now naming a container that no longer exists.
    std::vector<uint8_t> property = Property(cert);
    if (property.empty()) {
        return;
    }
    const CRYPT_KEY_PROV_INFO* info = ProvInfo(property);
    HCRYPTPROV prov = 0;
    // Passes the machine-keyset flag through from the property, so the deletion looks in the same
    // key set the property names.
    CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                         CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
}

class CertQuery : public ::testing::Test {
public:
    // Runs once before the fixture's tests. It fills g_users from the manifest and imports each
    // RSA key, so every test after it sees keyed contexts.
    static void SetUpTestSuite() {
        g_users = new std::vector<User>();
        std::vector<uint8_t> manifest = testpki::ReadFile("filters\\users.txt");
        std::istringstream lines(std::string(manifest.begin(), manifest.end()));
        std::string stem, ku, ski, serial, alg;
        // Each row has five blank-separated fields: stem, key usage in hex or "-", key id in hex
        // or "-", serial in hex with the most significant byte first, and algorithm. Reading stops
        // at the first incomplete row.
        while (lines >> stem >> ku >> ski >> serial >> alg) {
            User u;
            u.stem = stem;
            // "c0" becomes 192. "-" becomes −1 and stands for no extension.
            u.keyUsage = ku == "-" ? -1 : static_cast<int>(std::stoul(ku, nullptr, 16));
            u.keyId = ski == "-" ? std::vector<uint8_t>() : FromHex(ski);
            // The manifest's "ab01" becomes {0xab, 0x01}, reversed to {0x01, 0xab} as CryptoAPI
            // holds it.
            u.serial = Reversed(FromHex(serial));
            u.sm2 = alg == "sm2";
            std::vector<uint8_t> der = testpki::ReadFile("filters\\" + stem + ".der");
            const unsigned char* p = der.data();
            // d2i advances p and returns null on bad DER.
            u.x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            u.plain = ContextOfDer(der);
            u.keyed = u.sm2 ? nullptr : ImportKeyed(stem);
            // The User is copied into the vector. Its pointers stay shared with g_users and are
            // freed once, in TearDownTestSuite.
            g_users->push_back(u);
        }
    }

    static void TearDownTestSuite() {
        for (User& u : *g_users) {
            if (u.keyed != nullptr) {
                // The container is deleted first, while the keyed context and its property still
                // exist to name it.
                DeleteContainer(u.keyed);
                CertFreeCertificateContext(u.keyed);
            }
            CertFreeCertificateContext(u.plain);
            X509_free(u.x509);
        }
        delete g_users;
        g_users = nullptr;
    }

    // The stems of the certificates of list that are the test's own, in
    // list order (the user's store may hold others).
    static std::vector<std::string> Stems(const CertContextList& list) {
        // Compares each listed certificate with every test certificate. A store certificate that
        // matches none is skipped. The result is sorted, so it can be compared with the table's
        // sorted, blank-separated stems.
        std::vector<std::string> out;
        for (PCCERT_CONTEXT c : list) {
            for (const User& u : *g_users) {
                if (CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, u.plain->pCertInfo)) {
                    out.push_back(u.stem);
                }
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Every user certificate in a store: the RSA ones with their key provider
    // information, the SM2 one without.
    static void Fill(HCERTSTORE store) {
        // A failed assert returns from Fill only, not from the calling test.
        for (const User& u : *g_users) {
            ASSERT_TRUE(u.plain != nullptr) << u.stem;
            ASSERT_TRUE(u.sm2 || u.keyed != nullptr) << u.stem;
            // REPLACE_EXISTING lets the user store take a certificate left there by an earlier
            // run. RSA certificates go in keyed so that the private-key filter can find their
            // containers.
            ASSERT_TRUE(CertAddCertificateContextToStore(store, u.sm2 ? u.plain : u.keyed,
                                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
                << u.stem;
        }
    }
};

// ---- The filter table -------------------------------------------------------

struct FilterCase {
    const char* name;
    const wchar_t* subject;
    const wchar_t* issuer;
    const char* keyIdOf;       // a user's key id...
    // A cut of 19 leaves the first 19 bytes of the id.
    int keyIdCut;              // ...cut to this many bytes (0: whole), or
    const char* keyIdHex;      // a key id of its own
    const char* serialOf;      // a user's serial...
    // The zeros are appended to the least-significant-first bytes, so they are high-order and
    // leave the value unchanged.
    int serialZeros;           // ...with this many high-order zero bytes added
    // 0 sets no usage criterion.
    int keyUsage;
    int privateKey;
    // Matched as a prefix in this table: "1.2.840.113549" passes every RSA-signed certificate.
    const char* signature;
    int validYear;             // 0: no validity time; else 1 July of that year
    const char* passes;        // the stems that pass, sorted, blank-separated
};

// Stems sorted as std::sort orders them, because Stems sorts its output ("decoy-long" comes before
// "decoy-low" because 'n' < 'w').
const char kAll[] = "decoy-long decoy-low decoy-short enc-20 plain sign-c0 sm2-sign target";
// kAll without sm2-sign: the certificates with imported keys and RSA signatures.
const char kRsa[] = "decoy-long decoy-low decoy-short enc-20 plain sign-c0 target";

// Each row's expected stems follow from the manifest's certificates. A trailing "#" adds an empty
// piece, which passes everything. Key ids must match whole: cutting the target's id to 19 bytes
// passes nothing, and each decoy passes only for its own id. A serial matches even with added
// high-order zeros.
const FilterCase kFilterTable[] = {
    {"no filter", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0, kAll},
    {"subject alternatives, any case", L"Alpha#Beta", nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0,
     "sign-c0"},
    {"trailing # passes everything", L"nowhere#", nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0, kAll},
    {"no piece matches", L"nowhere#nobody", nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0, ""},
    {"e-mail attribute E=", L"e=ZETA@example.cn", nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0,
     "sm2-sign"},
    {"state attribute S=", L"S=Beijing Shi", nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0, "sign-c0"},
    {"reverse order, UTF-8 value", L"CN=Epsilon Plain \u5f20\u4e09, OU=Filters, O=XC Test Bank, C=CN", nullptr,
     nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0, "plain"},
    {"issuer", nullptr, L"CN=XC Test SM2 CA", nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0, "sm2-sign"},
    {"issuer alternatives", nullptr, L"SM2 CA#Issuing CA", nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0, kAll},
    {"key usage 0x80", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0x80, 0, nullptr, 0,
     "decoy-long decoy-low decoy-short sign-c0 sm2-sign target"},
    {"key usage 0x20", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0x20, 0, nullptr, 0, "enc-20"},
    {"key usage 0x40", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0x40, 0, nullptr, 0, "sign-c0 sm2-sign"},
    {"key id exact", nullptr, nullptr, "target", 0, nullptr, nullptr, 0, 0, 0, nullptr, 0, "target"},
    {"key id of the shorter decoy", nullptr, nullptr, "decoy-short", 0, nullptr, nullptr, 0, 0, 0, nullptr, 0,
     "decoy-short"},
    {"key id of the longer decoy", nullptr, nullptr, "decoy-long", 0, nullptr, nullptr, 0, 0, 0, nullptr, 0,
     "decoy-long"},
    {"key id of the same-prefix decoy", nullptr, nullptr, "decoy-low", 0, nullptr, nullptr, 0, 0, 0, nullptr, 0,
     "decoy-low"},
    {"key id cut short", nullptr, nullptr, "target", 19, nullptr, nullptr, 0, 0, 0, nullptr, 0, ""},
    {"key id of nobody", nullptr, nullptr, nullptr, 0, "0102", nullptr, 0, 0, 0, nullptr, 0, ""},
    {"serial exact", nullptr, nullptr, nullptr, 0, nullptr, "target", 0, 0, 0, nullptr, 0, "target"},
    {"serial with high-order zeros", nullptr, nullptr, nullptr, 0, nullptr, "target", 3, 0, 0, nullptr, 0, "target"},
    {"serial of the shorter decoy", nullptr, nullptr, nullptr, 0, nullptr, "decoy-short", 0, 0, 0, nullptr, 0,
     "decoy-short"},
    {"serial of the longer decoy", nullptr, nullptr, nullptr, 0, nullptr, "decoy-long", 0, 0, 0, nullptr, 0,
     "decoy-long"},
    {"serial of the low-order decoy", nullptr, nullptr, nullptr, 0, nullptr, "decoy-low", 0, 0, 0, nullptr, 0,
     "decoy-low"},
    {"serial with the top bit set", nullptr, nullptr, nullptr, 0, nullptr, "enc-20", 0, 0, 0, nullptr, 0, "enc-20"},
    {"serial of 17 bytes", nullptr, nullptr, nullptr, 0, nullptr, "plain", 1, 0, 0, nullptr, 0, "plain"},
    {"SM2 signatures", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, "1.2.156.10197", 0, "sm2-sign"},
    {"RSA signatures", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, "1.2.840.113549", 0, kRsa},
    {"private key", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 1, nullptr, 0, kRsa},
    {"valid in 2025", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 2025,
     "decoy-long decoy-low decoy-short plain sign-c0 sm2-sign target"},
    {"valid in 2035", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 2035, "enc-20"},
    {"valid in 2040", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, 2040, ""},
    {"the signing selection", L"Signer", nullptr, nullptr, 0, nullptr, nullptr, 0, 0x80, 1, "1.2.840.113549", 0,
     "sign-c0"},
};

// Blank-separated. An empty vector gives "", which matches the table's rows where nothing passes.
std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) {
        out += (out.empty() ? "" : " ") + s;
    }
    return out;
}

void RunFilterTable(HCERTSTORE store) {
    // Extracted once; every case filters the same list.
    CertContextList all;
    ASSERT_EQ(ExtractCertificatesFromStore(store, &all), S_OK);
    for (const FilterCase& c : kFilterTable) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> keyId;
        if (c.keyIdOf != nullptr) {
            keyId = UserNamed(c.keyIdOf).keyId;
            if (c.keyIdCut > 0) {
                keyId.resize(static_cast<size_t>(c.keyIdCut));
            }
        } else if (c.keyIdHex != nullptr) {
            keyId = FromHex(c.keyIdHex);
        }
        std::vector<uint8_t> serial;
        if (c.serialOf != nullptr) {
            serial = UserNamed(c.serialOf).serial;
            // For example, {0x01, 0xab} with 3 zeros becomes {0x01, 0xab, 0, 0, 0}, the same
            // number.
            serial.insert(serial.end(), static_cast<size_t>(c.serialZeros), 0);
        }
        FILETIME when = FileTimeOf(static_cast<WORD>(c.validYear), 7, 1);
        CertificateFilter filter = {};
        filter.subject = c.subject;
        filter.issuer = c.issuer;
        // The filter points into keyId and serial, so both vectors must live until
        // FilterCertificates returns. An empty vector passes null with length 0.
        filter.subjectKeyId = keyId.empty() ? nullptr : keyId.data();
        filter.subjectKeyIdLength = static_cast<uint32_t>(keyId.size());
        filter.serialNumber = serial.empty() ? nullptr : serial.data();
        filter.serialNumberLength = static_cast<uint32_t>(serial.size());
        filter.keyUsage = c.keyUsage;
        filter.privateKeyRequired = c.privateKey;
        filter.signatureAlgorithm = c.signature;
        filter.validityTime = c.validYear != 0 ? &when : nullptr;
        CertContextList out;
        ASSERT_EQ(FilterCertificates(&filter, &out, all), S_OK);
        EXPECT_EQ(Join(CertQuery::Stems(out)), c.passes);
        // Frees the contexts that the filter returned and empties the list, as the next line
        // checks.
        FreeCertContextList(&out);
        EXPECT_TRUE(out.empty());
    }
    FreeCertContextList(&all);
}

TEST_F(CertQuery, FilterTableOverMemoryStore) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(store != nullptr);
    Fill(store);
    RunFilterTable(store);
    CertCloseStore(store, 0);
}

TEST_F(CertQuery, FilterTableOverUserStore) {
    // The current user's persistent "MY" store, so Fill's certificates outlast the process unless
    // removed.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_TRUE(store != nullptr);
    Fill(store);
    RunFilterTable(store);
    for (const User& u : *g_users) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, u.plain,
                                                          nullptr);
        if (found != nullptr) {
            // Removes the test certificates, so the user's store keeps only what it held before.
            // This call frees found, so no CertFreeCertificateContext follows.
            CertDeleteCertificateFromStore(found);
        }
    }
    CertCloseStore(store, 0);
}

// A null filter passes everything; the input stays the caller's.
TEST_F(CertQuery, NullFilterAndEmptyInput) {
    // These contexts belong to g_users and are not freed here; only out is.
    CertContextList input = {UserNamed("plain").plain, UserNamed("sm2-sign").plain};
    CertContextList out;
    ASSERT_EQ(FilterCertificates(nullptr, &out, input), S_OK);
    EXPECT_EQ(Join(Stems(out)), "plain sm2-sign");
    FreeCertContextList(&out);
    ASSERT_EQ(FilterCertificates(nullptr, &out, CertContextList()), S_OK);
    EXPECT_TRUE(out.empty());
    // A null output list is E_POINTER; a null store, below, is E_INVALIDARG.
    EXPECT_EQ(FilterCertificates(nullptr, nullptr, input), E_POINTER);
    CertContextList none;
    EXPECT_EQ(ExtractCertificatesFromStore(nullptr, &none), E_INVALIDARG);
}

// The private-key criterion asks the key's provider: a certificate whose
// rsaenh container was deleted no longer passes.
TEST_F(CertQuery, DeletedContainerDropsTheCertificate) {
    // The "-deleted" suffix gives this test its own container. Deleting it leaves the suite's
    // "ii-filters-target" container in place.
    PCCERT_CONTEXT cert = ImportKeyed("target", L"-deleted");
    ASSERT_TRUE(cert != nullptr);
    CertificateFilter filter = {};
    filter.privateKeyRequired = 1;
    CertContextList input = {cert};
    CertContextList out;
    ASSERT_EQ(FilterCertificates(&filter, &out, input), S_OK);
    EXPECT_EQ(out.size(), 1u);
    FreeCertContextList(&out);
    // The property still names the container, so the second filtering fails only because the
    // provider no longer has the key set.
    DeleteContainer(cert);
    ASSERT_EQ(FilterCertificates(&filter, &out, input), S_OK);
    EXPECT_TRUE(out.empty());
    CertFreeCertificateContext(cert);
}

// ---- Predicates and filter pieces -------------------------------------------

TEST_F(CertQuery, PredicateResults) {
    const User& sign = UserNamed("sign-c0");
    const User& plain = UserNamed("plain");
    // sign-c0 passes 0x80 and 0x40 in the table but lacks 0x20. plain has no key usage extension
    // and no key id, yet usage 0 passes it.
    EXPECT_EQ(CheckCertKeyUsage(0x20, sign.plain), kUsageOutside);
    EXPECT_EQ(CheckCertKeyUsage(0x80, plain.plain), kNoKeyUsage);
    EXPECT_EQ(CheckCertKeyUsage(0, plain.plain), S_OK);
    uint8_t id[] = {1, 2};
    EXPECT_EQ(CheckCertSubjectKeyID(id, sizeof(id), plain.plain), kNoKeyId);
    EXPECT_EQ(CheckCertSubjectKeyID(id, sizeof(id), sign.plain), E_FAIL);
    EXPECT_EQ(CheckCertSerialNumber(id, sizeof(id), sign.plain), E_FAIL);
    // An empty name list passes. A list whose only name matches nothing fails.
    EXPECT_EQ(CheckCertSubjectName(sign.plain, CERT_X500_NAME_STR, {L"nobody"}), E_FAIL);
    EXPECT_EQ(CheckCertSubjectName(sign.plain, CERT_X500_NAME_STR, {}), S_OK);
    // Here the whole OID is compared: only the certificate's own algorithm passes.
    EXPECT_EQ(CheckCertSignatureAlg("1.2.840.113549.1.1.11", sign.plain), S_OK);
    EXPECT_EQ(CheckCertSignatureAlg("1.2.840.113549.1.1.5", sign.plain), E_FAIL);
}

TEST(CertQueryPieces, ParseFilters) {
    // A 300-character piece checks the 255-character cut, both alone and between two other pieces.
    std::wstring longPiece(300, L'x');
    std::wstring framed = L"y#" + longPiece + L"#z";
    struct {
        const wchar_t* text;
        std::vector<std::wstring> pieces;
    } cases[] = {
        {L"Alpha#Beta", {L"Alpha", L"Beta"}},
        {L"", {L""}},
        {L"a##b#", {L"a", L"", L"b", L""}},
        {L"#", {L"", L""}},
        {longPiece.c_str(), {std::wstring(255, L'x')}},
        {framed.c_str(), {L"y", std::wstring(255, L'x'), L"z"}},
    };
    for (const auto& c : cases) {
        // Starting from {"kept"} shows that ParseFilters appends and keeps what the list already
        // held.
        std::vector<std::wstring> list = {L"kept"};
        ASSERT_EQ(ParseFilters(c.text, &list), S_OK);
        std::vector<std::wstring> want = {L"kept"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        // Shows at most the first 20 characters of the case text, so the long cases stay readable
        // in failure output.
        EXPECT_EQ(list, want) << Narrow(std::wstring(c.text).substr(0, 20));
    }
    std::vector<std::wstring> list;
    // A null text adds nothing, while "" adds one empty piece.
    ASSERT_EQ(ParseFilters(nullptr, &list), S_OK);
    EXPECT_TRUE(list.empty());
}

// ---- Field queries against OpenSSL's reading --------------------------------

std::vector<uint8_t> Query(PCCERT_CONTEXT cert, DWORD id, HRESULT* hr, DWORD* size) {
    uint8_t* data = nullptr;
    *hr = QueryCertContextInfo(size, &data, cert, id);
    std::vector<uint8_t> out;
    if (data != nullptr) {
        // The name queries count wide characters including the terminator. The CSP and container
        // name queries leave the terminator out of their count, so one more character is copied to
        // include it. Every other query counts bytes.
        size_t bytes = (id == QUERYID_SUBJECT_FULL || id == QUERYID_SUBJECT_SIMPLE || id == QUERYID_ISSUER)
                           ? *size * sizeof(wchar_t)
                       : (id == QUERYID_CSPNAME || id == QUERYID_CONTAINERNAME) ? (*size + 1) * sizeof(wchar_t)
                                                                                : *size;
        out.assign(data, data + bytes);
        // The query's buffer is released with delete[], which is how this test frees every
        // returned buffer.
        delete[] data;
    }
    return out;
}

std::wstring TextOf(const std::vector<uint8_t>& bytes) {
    // Checks that the last wide character is the terminator, then cuts at the first null.
    std::wstring out(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), L'\0') << "terminator";
    out.resize(wcslen(out.c_str()));
    return out;
}

TEST_F(CertQuery, QueriesMatchOpenSsl) {
    for (const User& u : *g_users) {
        SCOPED_TRACE(u.stem);
        // RSA certificates are queried keyed so the CSP and container queries find a property. SM2
        // is queried plain, so those queries must fail.
        PCCERT_CONTEXT cert = u.sm2 ? u.plain : u.keyed;
        HRESULT hr;
        DWORD size;
        std::wstring subject = NameText(X509_get_subject_name(u.x509), true);
        std::vector<uint8_t> v = Query(cert, QUERYID_SUBJECT_FULL, &hr, &size);
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(TextOf(v), subject);
        EXPECT_EQ(size, subject.size() + 1);
        std::wstring simple = NameText(X509_get_subject_name(u.x509), false);
        v = Query(cert, QUERYID_SUBJECT_SIMPLE, &hr, &size);
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(TextOf(v), simple);
        EXPECT_EQ(size, simple.size() + 1);
        v = Query(cert, QUERYID_ISSUER, &hr, &size);
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(TextOf(v), NameText(X509_get_issuer_name(u.x509), true));

        v = Query(cert, QUERYID_SERIALNUMBER, &hr, &size);
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(v, HeldSerial(u.x509));
        EXPECT_EQ(size, v.size());

        for (DWORD id : {QUERYID_TODATE, QUERYID_FROMDATE}) {
            v = Query(cert, id, &hr, &size);
            ASSERT_EQ(hr, S_OK);
            // 16 is the size of a SYSTEMTIME: eight WORDs. Milliseconds and the day of week are
            // left out of the comparison.
            ASSERT_EQ(size, 16u);
            SYSTEMTIME got;
            memcpy(&got, v.data(), sizeof(got));
            SYSTEMTIME want = UtcOf(id == QUERYID_TODATE ? X509_get0_notAfter(u.x509) : X509_get0_notBefore(u.x509));
            EXPECT_EQ(std::make_tuple(got.wYear, got.wMonth, got.wDay, got.wHour, got.wMinute, got.wSecond),
                      std::make_tuple(want.wYear, want.wMonth, want.wDay, want.wHour, want.wMinute, want.wSecond));
        }

        v = Query(cert, QUERYID_SUBJECTKEYID, &hr, &size);
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(u.x509);
        if (ski == nullptr) {
            EXPECT_EQ(hr, kNoKeyId);
            EXPECT_TRUE(v.empty());
            EXPECT_TRUE(u.keyId.empty());
        } else {
            ASSERT_EQ(hr, S_OK);
            const uint8_t* id = ASN1_STRING_get0_data(ski);
            EXPECT_EQ(v, std::vector<uint8_t>(id, id + ASN1_STRING_length(ski)));
            EXPECT_EQ(v, u.keyId);
        }

        v = Query(cert, QUERYID_KEYUSAGE, &hr, &size);
        uint32_t usage = X509_get_key_usage(u.x509);
        // OpenSSL returns UINT32_MAX when the certificate has no key usage extension.
        if (usage == UINT32_MAX) {
            EXPECT_EQ(hr, kNoKeyUsage);
            EXPECT_EQ(u.keyUsage, -1);
        } else {
            ASSERT_EQ(hr, S_OK);
            ASSERT_EQ(size, 4u);
            int got;
            memcpy(&got, v.data(), sizeof(got));
            // Only the low byte is compared. OpenSSL's KU bits put the first byte of the bit
            // string there.
            EXPECT_EQ(got, static_cast<int>(usage & 0xFF));
            EXPECT_EQ(got, u.keyUsage);
        }

        std::vector<uint8_t> property = Property(cert);
        for (DWORD id : {QUERYID_CSPNAME, QUERYID_CONTAINERNAME}) {
            v = Query(cert, id, &hr, &size);
            if (property.empty()) {
                EXPECT_TRUE(FAILED(hr));
                EXPECT_TRUE(v.empty());
                continue;
            }
            ASSERT_EQ(hr, S_OK);
            std::wstring want =
                id == QUERYID_CSPNAME ? ProvInfo(property)->pwszProvName : ProvInfo(property)->pwszContainerName;
            EXPECT_EQ(TextOf(v), want);
            // The count excludes the terminator, unlike the name queries above.
            EXPECT_EQ(size, want.size());
        }

        // Neither id is a known query; each must leave no buffer and a size of 0.
        for (DWORD id : {0u, 11u}) {
            v = Query(cert, id, &hr, &size);
            EXPECT_EQ(hr, kUnknownQuery);
            EXPECT_TRUE(v.empty());
            EXPECT_EQ(size, 0u);
        }
    }
}

// ---- Information texts ------------------------------------------------------

std::wstring Record(const User& u) {
    // Written from the most significant byte. A sign octet, if held, shows as a leading "00". The
    // held bytes {0x01, 0xab} read "ab01".
    std::vector<uint8_t> held = HeldSerial(u.x509);
    std::wstring serial;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        wchar_t hex[3];
        swprintf(hex, 3, L"%02x", *it);
        serial += hex;
    }
    // Only for RSA users: u.keyed must carry the property, or ProvInfo reads an empty vector.
    std::vector<uint8_t> property = Property(u.keyed);
    // Fields joined by ";": X.500 subject, serial, local not-before, local not-after, provider
    // name.
    return NameText(X509_get_subject_name(u.x509), true) + L";" + serial + L";" +
           LocalText(X509_get0_notBefore(u.x509)) + L";" + LocalText(X509_get0_notAfter(u.x509)) + L";" +
           ProvInfo(property)->pwszProvName;
}

TEST_F(CertQuery, StoreListingSkipsCertificatesWithoutKeys) {
    // The test runner gives this program a zone east of UTC, so that the
    // texts show the conversion on any machine.
    TIME_ZONE_INFORMATION zone;
    GetTimeZoneInformation(&zone);
    // Printed so a failing comparison can be read against the zone in use.
    printf("local times: bias %ld minutes\n", static_cast<long>(zone.Bias));
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(store != nullptr);
    Fill(store);
    std::wstring want;
    PCCERT_CONTEXT c = nullptr;
    // Builds the expected text in the store's enumeration order, joined by "||". SM2 is skipped
    // because it has no key provider information.
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        for (const User& u : *g_users) {
            if (!u.sm2 && CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, u.plain->pCertInfo)) {
                want += (want.empty() ? L"" : L"||") + Record(u);
            }
        }
    }
    wchar_t* text = nullptr;
    ASSERT_EQ(GetAllCertificatesInfoinStore(&text, store), S_OK);
    EXPECT_EQ(Narrow(text), Narrow(want));
    delete[] text;
    CertCloseStore(store, 0);

    // Only certificates without key provider information: "" and S_OK.
    store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // A store with only property-less certificates must give "" and S_OK, not a null text or a
    // failure.
    ASSERT_TRUE(CertAddCertificateContextToStore(store, UserNamed("sm2-sign").plain, CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, UserNamed("plain").plain, CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_EQ(GetAllCertificatesInfoinStore(&text, store), S_OK);
    ASSERT_TRUE(text != nullptr);
    EXPECT_STREQ(text, L"");
    delete[] text;
    CertCloseStore(store, 0);
    EXPECT_EQ(GetAllCertificatesInfoinStore(&text, nullptr), E_INVALIDARG);
    // The failing call is expected to set the output to null.
    EXPECT_TRUE(text == nullptr);
}

TEST_F(CertQuery, RecordTexts) {
    wchar_t* text = nullptr;
    // plain has no key provider property, which gives CRYPT_E_NOT_FOUND and no text.
    EXPECT_EQ(GetCertificateInfo(&text, UserNamed("plain").plain), static_cast<HRESULT>(CRYPT_E_NOT_FOUND));
    EXPECT_TRUE(text == nullptr);
    EXPECT_EQ(GetCertificateInfo(&text, nullptr), E_INVALIDARG);

    // A serial held as 01 AB reads "ab01"; the record's provider is the key
    // provider information's.
    std::vector<uint8_t> der = testpki::ReadFile("filters\\serial-ab01.der");
    PCCERT_CONTEXT cert = ContextOfDer(der);
    ASSERT_TRUE(cert != nullptr);
    // The serial is held as 01 AB, least significant first, so its value is 0xAB01.
    ASSERT_EQ(cert->pCertInfo->SerialNumber.cbData, 2u);
    EXPECT_EQ(cert->pCertInfo->SerialNumber.pbData[0], 0x01);
    EXPECT_EQ(cert->pCertInfo->SerialNumber.pbData[1], 0xAB);
    CRYPT_KEY_PROV_INFO info = {};
    // The container does not exist. The record must still take its provider name straight from the
    // property.
    info.pwszContainerName = const_cast<wchar_t*>(L"no such container");
    info.pwszProvName = const_cast<wchar_t*>(L"Any Provider Name");
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    ASSERT_EQ(GetCertificateInfo(&text, cert), S_OK);
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    std::wstring want = L"CN=Serial AB01, OU=Filters, O=XC Test Bank, C=CN;ab01;" + LocalText(X509_get0_notBefore(x)) +
                        L";" + LocalText(X509_get0_notAfter(x)) + L";Any Provider Name";
    EXPECT_EQ(Narrow(text), Narrow(want));
    delete[] text;
    X509_free(x);
    CertFreeCertificateContext(cert);

    EXPECT_EQ(GetTimeString(nullptr, &text), E_INVALIDARG);
    SYSTEMTIME t = {};
    t.wYear = 2031;
    t.wMonth = 2;
    t.wDay = 3;
    t.wHour = 4;
    t.wMinute = 5;
    t.wSecond = 6;
    // The time is formatted as given, with no zone conversion.
    ASSERT_EQ(GetTimeString(&t, &text), S_OK);
    EXPECT_STREQ(text, L"2031-02-03 04:05:06");
    delete[] text;
}

// ---- Provider names ---------------------------------------------------------

TEST(CertQueryProviders, AllCspNamesAsRegistered) {
    wchar_t* names = nullptr;
    ASSERT_EQ(GetAllCSPName(&names), S_OK);
    std::wstring text = names;
    delete[] names;
    std::vector<std::wstring> listed;
    // Splits on "||". A text without a separator gives one element, and an empty text gives one
    // empty element.
    for (size_t start = 0;;) {
        size_t bar = text.find(L"||", start);
        listed.push_back(text.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start));
        if (bar == std::wstring::npos) {
            break;
        }
        start = bar + 2;
    }
    // Enumeration order.
    std::vector<std::wstring> enumerated;
    for (DWORD i = 0;; i++) {
        wchar_t name[512];
        DWORD type = 0;
        DWORD bytes = sizeof(name);
        // bytes is passed in as the buffer size and set to the name's size. Enumeration stops at
        // the first failure.
        if (!CryptEnumProvidersW(i, nullptr, 0, &type, name, &bytes)) {
            break;
        }
        enumerated.push_back(name);
    }
    EXPECT_EQ(listed, enumerated);
    // The registry's provider keys: the same set.
    std::set<std::wstring> registered;
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    for (DWORD i = 0;; i++) {
        wchar_t name[512];
        // Reset on every pass, because RegEnumKeyExW overwrites it with the name's length.
        DWORD chars = 512;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        registered.insert(name);
    }
    RegCloseKey(key);
    EXPECT_EQ(std::set<std::wstring>(listed.begin(), listed.end()), registered);
    // ImportKeyed's containers use this provider, so it must be registered in the prefix.
    EXPECT_TRUE(registered.count(L"Microsoft Enhanced Cryptographic Provider v1.0"));
}

}  // namespace
