// The enrolment plug-in's PKCS#10 builder, key pairs and request flow under
// Wine, 32- and 64-bit. Oracles: OpenSSL (the mingw libcrypto) reads every
// request (its own DER parser, X509_REQ_verify, the signature over the
// exact request-info bytes), the subject Names (d2i_X509_NAME) and the SM2
// points; Wine's rsaenh and the II provider on a profile-C virtual token
// hold the keys, and their exports and container lists are compared with
// what the requests carry.
#define II_HID_TEST_HOOKS 1
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ii/csp/csp_entry.h"
#include "plugins/enrollment/key_pairs.h"
#include "plugins/enrollment/pkcs10_builder.h"
#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_text.h"
#include "tests/csp/csp_test_util.h"
#include "tests/csp/csp_tokens.h"
#include "tests/enrollment/container_keys.h"
#include "tests/enrollment/pkcs10_check.h"
#include "tests/signing/probe_provider.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using p10check::Bytes;

// The HRESULT expected when a request names an unknown hash ALG_ID (the 0x8005 rows below). It is
// built from the plug-in's invalid-hash message through PluginError.
const HRESULT kBadHash = static_cast<HRESULT>(PluginError(kMsgInvalidHashAlgorithm));
const wchar_t kBase[] = L"Microsoft Base Cryptographic Provider v1.0";
const wchar_t kEnhanced[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const wchar_t kStrong[] = L"Microsoft Strong Cryptographic Provider";
// Concatenating L"" with the narrow macro literal makes the whole literal wide, so this is the II
// provider's name in the form the wide APIs take.
const wchar_t kII[] = L"" VANTREL_PROV_NAME;
// The SM2 curve OID. It is passed as the parameters OID and expected as the key parameters of
// every SM2 request.
const char kSm2Curve[] = "1.2.156.10197.1.301";

// Each wide character is cut to a char, so only ASCII text comes through unchanged. Its output
// only feeds failure messages.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

using enrolltest::BlobOf;
using enrolltest::RsaKeyOf;

// The container names a provider lists (PP_ENUMCONTAINERS).
std::set<std::string> Containers(const wchar_t* provider, HCRYPTPROV use = 0) {
    std::set<std::string> names;
    // The optional context lets a caller list through a handle it already holds; Pkcs10Sm2 passes
    // the one that keeps the token PIN cached.
    enrolltest::ListContainers(provider, &names, use);
    return names;
}

// The Name's RDNs as OpenSSL reads them, in encoded order.
std::vector<p10check::Rdn> NameOf(const Bytes& der) {
    std::vector<p10check::Rdn> rdns;
    const unsigned char* p = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    // A Name that fails to parse, or leaves trailing bytes, gives an empty vector. The callers'
    // size assertion then fails instead of comparing a partial Name.
    if (!name || p != der.data() + der.size()) {
        X509_NAME_free(name);
        return rdns;
    }
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        char oid[80];
        // The last argument 1 asks for the dotted numeric OID, never a short name, so entries
        // compare directly with the rows' OID strings.
        OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
        // The tag is the ASN.1 universal string type (0x0C UTF8String, 0x13 PrintableString, 0x16
        // IA5String). The value is the raw content bytes, so UTF-8 text compares byte for byte.
        rdns.push_back({oid, ASN1_STRING_type(s),
                        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s))});
    }
    X509_NAME_free(name);
    return rdns;
}

// The outcome of one successful request: the base64 text as handed back, its decoded DER, and the
// name of the container that holds the new keys.
struct Made {
    std::string text;
    Bytes der;
    std::wstring container;
};

// One request through the flow; the test deletes its container.
HRESULT Request(Made* made, const wchar_t* provider, const wchar_t* dn, DWORD certType, bool rsa, DWORD length,
                ALG_ID hash) {
    char* text = nullptr;
    wchar_t* container = nullptr;
    // The certificate type is passed twice. Both outputs are allocated by the flow and released
    // below with delete[].
    HRESULT hr = PKCS10CertRequisition(&text, &container, provider, dn, certType, certType, rsa, length, 0, hash);
    if (SUCCEEDED(hr)) {
        made->text = text;
        made->container = container;
        std::string why;
        // The text must decode to DER, and made->der receives it for the parsers. A decoding
        // failure is reported but does not change the returned HRESULT.
        EXPECT_TRUE(p10check::DecodeRequestText(made->text, &made->der, nullptr, &why)) << why;
    } else {
        // A failed request must not hand back text or a container name, so both outputs must still
        // be null.
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(container, nullptr);
    }
    delete[] text;
    delete[] container;
    return hr;
}

// A temporary key through the flow: its text and container.
HRESULT TempKey(const wchar_t* provider, bool rsa, std::string* text, std::wstring* name) {
    char* base64 = nullptr;
    wchar_t* container = nullptr;
    // On success, base64 and container are both set and are copied out before the delete[] below.
    HRESULT hr = CreateTempPublicKey(&base64, &container, provider, rsa);
    if (SUCCEEDED(hr)) {
        *text = base64;
        *name = container;
    }
    delete[] base64;
    delete[] container;
    return hr;
}

void Delete(const std::wstring& container, const wchar_t* provider) {
    // The container name and the hex error code go into the message, so a leftover container can
    // be found by name.
    EXPECT_TRUE(enrolltest::DeleteContainer(container.c_str(), provider))
        << Narrow(container) << " " << std::hex << GetLastError();
}

// ---- Builder pieces ----

TEST(Pkcs10Subject, NamesAreReversedWithTheirStringTypes) {
    // Each DN is given in string order and its RDNs are expected in reverse. For example,
    // "CN=Alice,OU=Unit,O=Org,C=CN" encodes C first, and only C takes PrintableString (0x13).
    // Keywords match without regard to case ("cn", "postalcode", "Postal Code"). E and Email both
    // map to emailAddress as IA5String (0x16), and S and ST both map to 2.5.4.8. In "postalcode =
    // 2" the spaces around the keyword go, but the value keeps its leading space, giving " 2".
    struct Row {
        const wchar_t* dn;
        HRESULT expected;
        std::vector<p10check::Rdn> rdns;  // in encoded order
    } rows[] = {
        {L"CN=Alice,OU=Unit,O=Org,C=CN", S_OK,
         {{"2.5.4.6", 0x13, "CN"}, {"2.5.4.10", 0x0C, "Org"}, {"2.5.4.11", 0x0C, "Unit"}, {"2.5.4.3", 0x0C, "Alice"}}},
        {L"E=a@b.example,Email=x@y.cn,cn=\u5f20\u4e09", S_OK,
         {{"2.5.4.3", 0x0C, "\xe5\xbc\xa0\xe4\xb8\x89"},
          {"1.2.840.113549.1.9.1", 0x16, "x@y.cn"},
          {"1.2.840.113549.1.9.1", 0x16, "a@b.example"}}},
        {L"Postal Code=100000, postalcode = 2", S_OK,
         {{"2.5.4.17", 0x0C, " 2"}, {"2.5.4.17", 0x0C, "100000"}}},
        {L"SERIALNUMBER=7,L=l,S=s,ST=st,STREET=w,businessCategory=b,"
         L"jurisdictionOfIncorporationLocalityName=a,jurisdictionOfIncorporationStateOrProvinceName=b,"
         L"jurisdictionOfIncorporationCountryName=c",
         S_OK,
         {{"1.3.6.1.4.1.311.60.2.1.3", 0x0C, "c"},
          {"1.3.6.1.4.1.311.60.2.1.2", 0x0C, "b"},
          {"1.3.6.1.4.1.311.60.2.1.1", 0x0C, "a"},
          {"2.5.4.15", 0x0C, "b"},
          {"2.5.4.9", 0x0C, "w"},
          {"2.5.4.8", 0x0C, "st"},
          {"2.5.4.8", 0x0C, "s"},
          {"2.5.4.7", 0x0C, "l"},
          {"2.5.4.5", 0x0C, "7"}}},
        {L"CN", NTE_BAD_DATA, {}},
        {L"", NTE_BAD_DATA, {}},
        {L"CN=a,,O=b", NTE_BAD_DATA, {}},
        {L"CN=a,", NTE_BAD_DATA, {}},
        {L"CN=a=b", NTE_BAD_DATA, {}},
        {L"CN=a,b", NTE_BAD_DATA, {}},
        {L"XX=a", NTE_BAD_DATA, {}},
        {L"CN=", E_FAIL, {}},
        {L"C=a@b", CRYPT_E_INVALID_PRINTABLE_STRING, {}},
        {L"E=\u00e9", CRYPT_E_INVALID_IA5_STRING, {}},
    };
    for (const Row& r : rows) {
        uint8_t* der = nullptr;
        DWORD len = 0;
        HRESULT hr = ComposeSubject(r.dn, &der, &len);
        EXPECT_EQ(r.expected, hr) << Narrow(r.dn) << std::hex << " 0x" << hr;
        // A failed composition must leave the output pointer null, so nothing is left to free.
        if (FAILED(hr)) {
            EXPECT_EQ(der, nullptr);
            continue;
        }
        // The DER is copied out and then released with delete[], which is the allocation rule the
        // builder's outputs follow.
        std::vector<p10check::Rdn> got = NameOf(Bytes(der, der + len));
        delete[] der;
        // ASSERT stops this test at the first row whose RDN count differs, so the per-entry
        // comparison never indexes past either vector.
        ASSERT_EQ(r.rdns.size(), got.size()) << Narrow(r.dn);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(r.rdns[i].oid, got[i].oid) << Narrow(r.dn) << " #" << i;
            EXPECT_EQ(r.rdns[i].tag, got[i].tag) << Narrow(r.dn) << " #" << i;
            EXPECT_EQ(r.rdns[i].value, got[i].value) << Narrow(r.dn) << " #" << i;
        }
    }
}

// A PUBLICKEYBLOB of an OpenSSL SM2 key: header, a u32, then X and Y
// little-endian in the first halves of their 64-byte fields, the second
// halves a marker.
struct Sm2Blob {
    Bytes blob;
    Bytes point;  // OpenSSL's 04 X Y
};
// The blob is 140 bytes: 12 header bytes, then four 32-byte halves. In the header, bytes 4..5 hold
// aiKeyAlg 0xBE00 little-endian. X is reversed into 12..43 and Y into 76..107. The markers 0xA0+i
// and 0x10+i fill 44..75 and 108..139, so a check can tell whether they are carried through
// unchanged.
Sm2Blob MakeSm2Blob() {
    Sm2Blob out;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // If key generation fails, point stays empty, and the test's 65-byte assertion reports it.
    if (!key) return out;
    out.point.resize(65);
    size_t n = 0;
    // OpenSSL exports the uncompressed point: 0x04, then 32-byte X, then 32-byte Y, all
    // big-endian.
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.point.data(), out.point.size(), &n);
    EVP_PKEY_free(key);
    out.blob.assign(kSm2PublicBlobLength, 0);
    const uint8_t header[12] = {PUBLICKEYBLOB, 2, 0, 0, 0x00, 0xBE, 0, 0, 0x53, 0x4D, 0x32, 0x31};
    std::copy(header, header + 12, out.blob.begin());
    for (int i = 0; i < 32; ++i) {
        // blob[12] gets point[32], the last byte of X, and blob[43] gets point[1], its first. Y is
        // reversed the same way from point[64] down to point[33].
        out.blob[12 + i] = out.point[32 - i];
        out.blob[76 + i] = out.point[64 - i];
        out.blob[44 + i] = static_cast<uint8_t>(0xA0 + i);
        out.blob[108 + i] = static_cast<uint8_t>(0x10 + i);
    }
    return out;
}

TEST(Pkcs10Sm2Blob, PointAndCaFormAndRefusedBlobs) {
    Sm2Blob k = MakeSm2Blob();
    ASSERT_EQ(65u, k.point.size());
    ASSERT_EQ(0x04, k.point[0]);
    uint8_t point[kSm2PointLength];
    // Reversing the halves back must rebuild OpenSSL's 04 X Y exactly.
    ASSERT_EQ(S_OK, Sm2BlobToPoint(k.blob.data(), kSm2PublicBlobLength, point));
    EXPECT_EQ(k.point, Bytes(point, point + kSm2PointLength));

    Bytes ca = k.blob;
    DWORD len = kSm2PublicBlobLength;
    // The conversion works in place and shrinks the length from 140 to the CA form's length. The
    // checks below cover bytes 0..135: an 8-byte header, X big-endian, the first marker half
    // untouched, Y big-endian, then the second marker half.
    ASSERT_EQ(S_OK, ConvertSM2TmpPublicKeyStructtoCANeeded(ca.data(), &len));
    ASSERT_EQ(kSm2CaPublicKeyLength, len);
    const Bytes head = {0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(head, Bytes(ca.begin(), ca.begin() + 8));
    EXPECT_EQ(Bytes(k.point.begin() + 1, k.point.begin() + 33), Bytes(ca.begin() + 8, ca.begin() + 40));
    EXPECT_EQ(Bytes(k.blob.begin() + 44, k.blob.begin() + 76), Bytes(ca.begin() + 40, ca.begin() + 72));
    EXPECT_EQ(Bytes(k.point.begin() + 33, k.point.end()), Bytes(ca.begin() + 72, ca.begin() + 104));
    EXPECT_EQ(Bytes(k.blob.begin() + 108, k.blob.end()), Bytes(ca.begin() + 104, ca.begin() + 136));

    struct Bad {
        const char* what;
        size_t at;
        uint8_t value;
        DWORD length;
    } bad[] = {
        {"139 bytes", 0, PUBLICKEYBLOB, 139},
        {"141 bytes", 0, PUBLICKEYBLOB, 141},
        {"private blob type", 0, PRIVATEKEYBLOB, 140},
        {"version 1", 1, 1, 140},
        {"RSA algorithm", 5, 0xA4, 140},
    };
    for (const Bad& b : bad) {
        Bytes blob = k.blob;
        blob.resize(142);
        blob[b.at] = b.value;
        Bytes before = blob;
        DWORD n = b.length;
        EXPECT_EQ(NTE_BAD_DATA, Sm2BlobToPoint(blob.data(), n, point)) << b.what;
        // A refused conversion must leave both the length and the buffer as they were. This shows
        // the checks run before any bytes are reversed in place.
        EXPECT_EQ(NTE_BAD_DATA, ConvertSM2TmpPublicKeyStructtoCANeeded(blob.data(), &n)) << b.what;
        EXPECT_EQ(b.length, n) << b.what;
        EXPECT_EQ(before, blob) << b.what << ": nothing reversed";
        // The request builder gets the same refused blob with SM2 OIDs. It must fail with the same
        // code and leave requestText null.
        Pkcs10RequestParams params = {};
        params.subjectDN = L"CN=x";
        params.publicKeyOID = "1.2.840.10045.2.1";
        params.parametersOID = kSm2Curve;
        params.signatureOID = "1.2.156.10197.1.501";
        params.publicKey = blob.data();
        params.publicKeyLength = b.length;
        params.isSM2 = 1;
        EXPECT_EQ(NTE_BAD_DATA, PKCS10RequestBase64(&params, nullptr)) << b.what;
        EXPECT_EQ(nullptr, params.requestText);
    }
    // No buffer at all: an invalid argument, the length untouched.
    DWORD n = kSm2PublicBlobLength;
    EXPECT_EQ(E_INVALIDARG, ConvertSM2TmpPublicKeyStructtoCANeeded(nullptr, &n));
    EXPECT_EQ(kSm2PublicBlobLength, n);
}

// The line rule on the framework's base64 (CR LF after every 76
// characters): the breaks move to 64, none at the end, the bytes unchanged.
TEST(Pkcs10Lines, BrokenAgainAtSixtyFourWithNoFinalBreak) {
    struct Row {
        uint32_t bytes;
        std::vector<size_t> lines;
    } rows[] = {
        {1, {4}}, {48, {64}}, {49, {64, 4}}, {57, {64, 12}}, {96, {64, 64}}, {171, {64, 64, 64, 36}},
    };
    for (const Row& r : rows) {
        Bytes data(r.bytes);
        // The data is deterministic and not constant, so a reordering or a dropped byte shows up
        // as a data mismatch.
        for (uint32_t i = 0; i < r.bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        char* wide = nullptr;
        uint32_t wideLength = 0;
        ASSERT_EQ(S_OK, Base64EncodeEx(&wide, data.data(), r.bytes, &wideLength, 0));
        char* text = nullptr;
        uint32_t textLength = 0;
        ASSERT_EQ(S_OK, TransformBase64EncodedDatatoHoldCRLFPer64Chars(wide, wideLength, &text, &textLength));
        std::string out(text, textLength);
        // The returned length matches strlen, so the text is NUL-terminated and its length
        // excludes the NUL.
        EXPECT_EQ(strlen(text), textLength);
        delete[] wide;
        delete[] text;
        Bytes back;
        std::vector<size_t> lines;
        std::string why;
        ASSERT_TRUE(p10check::DecodeRequestText(out, &back, &lines, &why)) << r.bytes << ": " << why;
        EXPECT_EQ(r.lines, lines) << r.bytes;
        EXPECT_EQ(data, back) << r.bytes;
    }
}

TEST(Pkcs10Challenge, TheSettingOrTheBuiltInValue) {
    // The setting is read from this HKLM key. Each row writes or deletes it before asking for the
    // password.
    const char kKey[] = "SOFTWARE\\HalvoQEV";
    struct Row {
        const char* value;  // null: no value
        const char* expected;
    } rows[] = {
        {nullptr, "408215"},
        {"Zx 9'()+,-./:=?", "Zx 9'()+,-./:=?"},
        {"", "408215"},
        {"a@b", "408215"},
        {"0123456789012345678901234567890123456789012345678901234567890123",
         "0123456789012345678901234567890123456789012345678901234567890123"},
        {"01234567890123456789012345678901234567890123456789012345678901234", "408215"},
    };
    for (const Row& r : rows) {
        if (r.value) {
            // The REG_SZ size includes the terminating NUL.
            ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueA(HKEY_LOCAL_MACHINE, kKey, "CaChallengePassword", REG_SZ,
                                                     r.value, static_cast<DWORD>(strlen(r.value) + 1)));
        } else {
            RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kKey, "CaChallengePassword");
        }
        EXPECT_EQ(r.expected, RequestChallengePassword()) << (r.value ? r.value : "(none)");
    }
    // The value is removed at the end, so later tests that expect "408215" in double requests see
    // the built-in value.
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kKey, "CaChallengePassword");
}

// ---- RSA requests on Wine's rsaenh ----

TEST(Pkcs10Rsa, RequestsVerifyAndCarryTheContainersKeys) {
    struct Row {
        const wchar_t* provider;
        DWORD length;
        ALG_ID hash;
        DWORD certType;
        const char* signatureOid;
    } rows[] = {
        {kBase, 512, CALG_SHA1, 1, "1.2.840.113549.1.1.5"},
        {kBase, 1024, CALG_MD5, 1, "1.2.840.113549.1.1.4"},
        {kEnhanced, 2048, CALG_SHA1, 1, "1.2.840.113549.1.1.5"},
        {kStrong, 1024, CALG_MD5, 1, "1.2.840.113549.1.1.4"},
        {kEnhanced, 1024, CALG_SHA1, 2, "1.2.840.113549.1.1.5"},
        {kStrong, 2048, CALG_MD5, 2, "1.2.840.113549.1.1.4"},
        {kBase, 512, CALG_SHA1, 2, "1.2.840.113549.1.1.5"},
        {kEnhanced, 4096, CALG_SHA1, 1, "1.2.840.113549.1.1.5"},
        {kStrong, 4096, CALG_MD5, 2, "1.2.840.113549.1.1.4"},
    };
    const wchar_t dn[] = L"CN=Test User,OU=Unit,O=Bank,C=CN";
    for (const Row& r : rows) {
        std::string what = Narrow(r.provider) + " " + std::to_string(r.length) + " hash " + std::to_string(r.hash) +
                           " type " + std::to_string(r.certType);
        Made made;
        ASSERT_EQ(S_OK, Request(&made, r.provider, dn, r.certType, true, r.length, r.hash)) << what;
        // Each request's container name is 38 characters long.
        EXPECT_EQ(38u, made.container.size()) << what;
        p10check::Request req;
        std::string why;
        ASSERT_TRUE(p10check::ParseRequest(made.der, &req, &why)) << what << ": " << why;
        EXPECT_TRUE(p10check::VerifyRequestSignature(req, &why)) << what << ": " << why;
        // Only single requests also go through OpenSSL's X509_REQ_verify. Double requests are
        // checked by VerifyRequestSignature alone.
        if (r.certType == 1) {
            EXPECT_TRUE(p10check::OpenSslVerifiesRequest(made.der, &why)) << what << ": " << why;
        }
        // A single request carries 3 request-info elements. A double request carries one more, the
        // attributes that hold the challenge and the exchange key.
        EXPECT_EQ(r.certType == 1 ? 3 : 4, req.infoElements) << what;
        EXPECT_EQ(r.signatureOid, req.signatureOid) << what;
        EXPECT_TRUE(req.signatureAlgorithmHasNull) << what;
        EXPECT_EQ("1.2.840.113549.1.1.1", req.keyOid) << what;
        EXPECT_TRUE(req.keyAlgorithmHasNull) << what;
        ASSERT_EQ(4u, req.subject.size()) << what;
        // The subject is stored in reverse of the DN string, so C comes first and the CN "Test
        // User" is the fourth RDN.
        EXPECT_EQ("2.5.4.6", req.subject[0].oid) << what;
        EXPECT_EQ("Test User", req.subject[3].value) << what;

        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextW(&prov, made.container.c_str(), r.provider, PROV_RSA_FULL, 0)) << what;
        // certType doubles as the key spec here. With AT_KEYEXCHANGE = 1 and AT_SIGNATURE = 2, a
        // single request carries the exchange pair, and a double request carries the signature
        // pair plus the exchange key as an attribute.
        EXPECT_EQ(RsaKeyOf(prov, r.certType), req.publicKey) << what << ": the request key is the container's";
        if (r.certType == 2) {
            EXPECT_EQ(0x13, req.challengeTag) << what;
            EXPECT_EQ("408215", req.challengePassword) << what;
            Bytes exchange = RsaKeyOf(prov, AT_KEYEXCHANGE);
            EXPECT_FALSE(exchange.empty()) << what;
            EXPECT_EQ(exchange, req.exchangeKey) << what << ": the exchange key is the container's";
            // The two keys of a double request must be distinct pairs, not one key exported twice.
            EXPECT_NE(exchange, req.publicKey) << what;
        } else {
            EXPECT_FALSE(req.hasAttributes) << what;
        }
        CryptReleaseContext(prov, 0);
        Delete(made.container, r.provider);
    }
}

// A request of 300 DER bytes: 400 characters in lines of 64 (six) and 16,
// no final CR LF. RSA 512 keys and signatures have fixed sizes, so the
// subject's length sets the request's.
TEST(Pkcs10Rsa, ThreeHundredBytesGiveSevenLines) {
    // With RSA 512 and SHA-1 fixed, only the CN length moves the DER size. Each attempt adds the
    // shortfall to the CN. Since DER length fields can grow by a byte, up to three tries are
    // allowed.
    size_t cn = 150;
    Made made;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::wstring dn = L"CN=" + std::wstring(cn, L'a') + L",C=CN";
        made = Made();
        ASSERT_EQ(S_OK, Request(&made, kBase, dn.c_str(), 1, true, 512, CALG_SHA1));
        // Each attempt's container is deleted before its size is checked, so a retry leaves
        // nothing behind.
        Delete(made.container, kBase);
        if (made.der.size() == 300) break;
        cn += 300 - made.der.size();
    }
    ASSERT_EQ(300u, made.der.size());
    Bytes der;
    std::vector<size_t> lines;
    std::string why;
    ASSERT_TRUE(p10check::DecodeRequestText(made.text, &der, &lines, &why)) << why;
    // 300 bytes give 400 base64 characters: six full lines of 64 and one of 16. Six CR LF pairs
    // give 412 characters in all.
    EXPECT_EQ(std::vector<size_t>({64, 64, 64, 64, 64, 64, 16}), lines);
    EXPECT_EQ(400u + 6 * 2, made.text.size());
    EXPECT_NE('\n', made.text.back());
    EXPECT_TRUE(p10check::OpenSslVerifiesRequest(der, &why)) << why;
}

TEST(Pkcs10Rsa, FailedRequestsLeaveNoContainer) {
    struct Row {
        const char* what;
        const wchar_t* dn;
        DWORD certType;
        DWORD length;
        ALG_ID hash;
        HRESULT expected;  // 0: any failure
    } rows[] = {
        {"double, request key refused", L"CN=x", 2, 333, CALG_SHA1, 0},
        {"single, key refused", L"CN=x", 1, 333, CALG_SHA1, 0},
        {"double, unknown hash", L"CN=x", 2, 1024, 0x8005, kBadHash},
        {"single, unknown hash", L"CN=x", 1, 512, 0x8005, kBadHash},
        {"single, unknown keyword", L"XX=x", 1, 512, CALG_SHA1, NTE_BAD_DATA},
        {"double, empty value", L"CN=", 2, 512, CALG_MD5, E_FAIL},
        {"double, bad country", L"C=a@b", 2, 512, CALG_MD5, CRYPT_E_INVALID_PRINTABLE_STRING},
    };
    for (const Row& r : rows) {
        // The enhanced provider's container list is taken before and after each failure, and the
        // two must be equal. So a container made before the failure, such as an exchange key's,
        // must be deleted again.
        std::set<std::string> before = Containers(kEnhanced);
        Made made;
        HRESULT hr = Request(&made, kEnhanced, r.dn, r.certType, true, r.length, r.hash);
        EXPECT_TRUE(FAILED(hr)) << r.what;
        if (r.expected) {
            EXPECT_EQ(r.expected, hr) << r.what << std::hex << " 0x" << hr;
        }
        EXPECT_EQ(before, Containers(kEnhanced)) << r.what;
    }
    char* text = nullptr;
    wchar_t* container = nullptr;
    // A null DN is refused with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, PKCS10CertRequisition(&text, &container, kEnhanced, nullptr, 1, 1, true, 512, 0,
                                                  CALG_SHA1));
}

TEST(Pkcs10Rsa, TemporaryKeyIsTheContainersExchangeKey) {
    std::string text;
    std::wstring name;
    ASSERT_EQ(S_OK, TempKey(kEnhanced, true, &text, &name));
    Bytes der;
    std::string why;
    ASSERT_TRUE(p10check::DecodeRequestText(text, &der, nullptr, &why)) << why;
    // The temporary key's text carries no CR, so it is not broken into lines.
    EXPECT_EQ(std::string::npos, text.find('\r'));
    const unsigned char* p = der.data();
    // d2i_PublicKey with EVP_PKEY_RSA reads a PKCS#1 RSAPublicKey, so the decoded text must be
    // that DER structure.
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(1024, EVP_PKEY_get_bits(key));
    EVP_PKEY_free(key);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, name.c_str(), kEnhanced, PROV_RSA_FULL, 0));
    EXPECT_EQ(RsaKeyOf(prov, AT_KEYEXCHANGE), der);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &k));
    DWORD len = 0;
    // The size query for a private export fails, so the exchange key was created without export
    // permission.
    EXPECT_FALSE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &len)) << "the key is not exportable";
    CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
    Delete(name, kEnhanced);
}

// ---- SM2 on the II provider (profile-C virtual token) ----
// These run in both bitnesses, also under the x86 emulator (checked: the
// provider loaded in process keeps up there).

// A provider whose data call reports more bytes than the buffer it was
// given (PROBE.md's long-* words) is refused with NTE_BAD_LEN before the
// plug-in rewrites the SM2 blob or swaps the signature by that length;
// the same provider without the word gives the 140-byte blob and the
// 64-byte signature.
TEST(Pkcs10Probe, DataCallsReportingMoreThanTheBufferAreRefused) {
    const wchar_t kProbe[] = L"Brimlow Probe Provider";
    probetest::ProbeProvider registered("Brimlow Probe Provider");
    // The script words choose how the probe provider behaves. Each row sets them before the call
    // under test.
    probetest::ProbeScript script("open");
    const struct {
        const char* script;
        HRESULT expected;
    } exports[] = {{"open,long-export", NTE_BAD_LEN}, {"open", S_OK}};
    for (const auto& row : exports) {
        SCOPED_TRACE(row.script);
        script.Set(row.script);
        wchar_t given[] = L"ProbeBox";
        wchar_t* container = given;
        uint8_t* key = nullptr;
        DWORD keyLength = 0;
        HCRYPTPROV provider = 0;
        EXPECT_EQ(row.expected,
                  CreatePublicKey(&container, &key, 256, kProbe, false, AT_SIGNATURE, false, &provider, &keyLength, 0));
        // On refusal, no length, no key buffer and no provider handle are handed back. On success,
        // the blob is 140 bytes.
        EXPECT_EQ(keyLength, row.expected == S_OK ? 140u : 0u);
        EXPECT_EQ(key != nullptr, row.expected == S_OK);
        EXPECT_EQ(provider != 0, row.expected == S_OK);
        delete[] key;
        if (provider) CryptReleaseContext(provider, 0);
    }
    HCRYPTPROV provider = 0;
    // "ProbeBox" must open in the probe provider after the successful row, and the signature rows
    // use it.
    ASSERT_TRUE(CryptAcquireContextW(&provider, L"ProbeBox", kProbe, PROV_RSA_FULL, 0)) << std::hex << GetLastError();
    const uint8_t data[] = {'a', 'b'};
    const struct {
        const char* script;
        HRESULT expected;
    } signatures[] = {{"open,long-signature", NTE_BAD_LEN}, {"open", S_OK}};
    for (const auto& row : signatures) {
        SCOPED_TRACE(row.script);
        script.Set(row.script);
        uint8_t* signature = nullptr;
        DWORD length = 0;
        // On the long-signature row the length must stay 0. Otherwise the plug-in gives 64
        // signature bytes.
        EXPECT_EQ(row.expected, PKCS10CalculateHashandSign(provider, "1.2.840.113549.1.1.1", data, sizeof data,
                                                           CALG_SHA1, AT_SIGNATURE, &signature, &length));
        EXPECT_EQ(length, row.expected == S_OK ? 64u : 0u);
        delete[] signature;
    }
    CryptReleaseContext(provider, 0);
}

class Pkcs10Sm2 : public ::testing::Test {
protected:
    void SetUp() override {
        // The SM2 tests need a reachable virtual token server and a fixture naming the units.
        // Without either, they are skipped, not failed.
        if (!HaveServer() || csptest::Env("VTOKEN_FIXTURE_UNITS").empty()) {
            GTEST_SKIP() << "no virtual token server (VTOKEN_ADDR) or no fixture with the unit Units "
                            "(VTOKEN_FIXTURE_UNITS)";
        }
        ASSERT_TRUE(csptest::RegisterProvider());
        // The token set comes from the fixture's unit list, and SetUp fails if it cannot be set.
        ASSERT_TRUE(tokens_.Set(csptest::Env("VTOKEN_FIXTURE_UNITS")));
        // The token library caches the PIN while this context stays open.
        ASSERT_TRUE(CryptAcquireContextA(&pin_, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0)) << std::hex
                                                                                                << GetLastError();
        // The PIN is set on the held context, so later acquisitions on the token in these tests
        // work while pin_ stays open.
        ASSERT_TRUE(CryptSetProvParam(pin_, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    }
    void TearDown() override {
        // Releasing pin_ ends the cached PIN, so TearDown must run after each test's token calls.
        if (pin_) CryptReleaseContext(pin_, 0);
    }
    std::set<std::string> List() { return Containers(kII, pin_); }

    csptest::Tokens tokens_;
    HCRYPTPROV pin_ = 0;
};

TEST_F(Pkcs10Sm2, TemporaryKeyInTheAuthoritysForm) {
    std::string text;
    std::wstring name;
    ASSERT_EQ(S_OK, TempKey(kII, false, &text, &name));
    // 136 bytes give 184 base64 characters. A length of exactly 184 shows the text holds no line
    // breaks.
    EXPECT_EQ(184u, text.size());
    Bytes ca;
    std::string why;
    ASSERT_TRUE(p10check::DecodeRequestText(text, &ca, nullptr, &why)) << why;
    ASSERT_EQ(kSm2CaPublicKeyLength, ca.size());
    EXPECT_EQ(Bytes({0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}), Bytes(ca.begin(), ca.begin() + 8));
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, name.c_str(), kII, PROV_RSA_FULL, 0));
    Bytes blob = BlobOf(prov, AT_KEYEXCHANGE);
    CryptReleaseContext(prov, 0);
    uint8_t point[kSm2PointLength];
    ASSERT_EQ(S_OK, Sm2BlobToPoint(blob.data(), static_cast<DWORD>(blob.size()), point));
    // X and Y in the CA form must match the container's exchange key, turned back into a point
    // from its exported blob.
    EXPECT_EQ(Bytes(point + 1, point + 33), Bytes(ca.begin() + 8, ca.begin() + 40)) << "X";
    EXPECT_EQ(Bytes(point + 33, point + 65), Bytes(ca.begin() + 72, ca.begin() + 104)) << "Y";
    Delete(name, kII);
}

TEST_F(Pkcs10Sm2, SingleAndDoubleRequestsVerify) {
    struct Row {
        DWORD certType;
        ALG_ID hash;
    } rows[] = {{1, CALG_SHA1}, {2, CALG_MD5}};
    for (const Row& r : rows) {
        std::string what = "type " + std::to_string(r.certType);
        Made made;
        ASSERT_EQ(S_OK, Request(&made, kII, L"CN=SM2 User,O=Bank,C=CN", r.certType, false, 256, r.hash)) << what;
        p10check::Request req;
        std::string why;
        ASSERT_TRUE(p10check::ParseRequest(made.der, &req, &why)) << what << ": " << why;
        EXPECT_TRUE(p10check::VerifyRequestSignature(req, &why)) << what << ": " << why;
        if (r.certType == 1) {
            EXPECT_TRUE(p10check::OpenSslVerifiesRequest(made.der, &why)) << what << ": " << why;
        }
        // The signature OID is SM3 with SM2 for both the SHA-1 and MD5 rows, so the hash argument
        // does not choose it.
        EXPECT_EQ("1.2.156.10197.1.501", req.signatureOid) << what << ": SM3 whatever the hash";
        EXPECT_TRUE(req.signatureAlgorithmHasNull) << what;
        EXPECT_EQ("1.2.840.10045.2.1", req.keyOid) << what;
        EXPECT_EQ(kSm2Curve, req.keyParamsOid) << what;
        // The EC key algorithm carries the curve OID as its parameters, not a NULL as the RSA
        // requests do.
        EXPECT_FALSE(req.keyAlgorithmHasNull) << what;
        ASSERT_EQ(65u, req.publicKey.size()) << what << ": BIT STRING of 66 bytes";
        EXPECT_EQ(0x04, req.publicKey[0]) << what;

        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextW(&prov, made.container.c_str(), kII, PROV_RSA_FULL, 0)) << what;
        Bytes exchange = BlobOf(prov, AT_KEYEXCHANGE);
        Bytes request = BlobOf(prov, r.certType);
        CryptReleaseContext(prov, 0);
        uint8_t point[kSm2PointLength];
        ASSERT_EQ(S_OK, Sm2BlobToPoint(request.data(), static_cast<DWORD>(request.size()), point)) << what;
        EXPECT_EQ(Bytes(point, point + kSm2PointLength), req.publicKey) << what;
        // The request key blob's aiKeyAlg is 0xBE00 for a single request and 0x3E00 for a double
        // one.
        EXPECT_EQ(r.certType == 1 ? 0xBE00u : 0x3E00u, reinterpret_cast<const BLOBHEADER*>(request.data())->aiKeyAlg)
            << what;
        if (r.certType == 2) {
            // A double request keeps the exchange pair in the same container as the request key.
            // Its 140-byte blob must match, in CA form, the key the request carries.
            ASSERT_EQ(kSm2PublicBlobLength, exchange.size()) << what << ": both pairs in one container";
            EXPECT_EQ(0xBE00u, reinterpret_cast<const BLOBHEADER*>(exchange.data())->aiKeyAlg) << what;
            uint8_t ca[kSm2CaPublicKeyLength];
            ASSERT_EQ(S_OK, Sm2BlobToCaPublicKey(exchange.data(), kSm2PublicBlobLength, ca)) << what;
            EXPECT_EQ(Bytes(ca, ca + kSm2CaPublicKeyLength), req.exchangeKey) << what;
            EXPECT_EQ("408215", req.challengePassword) << what;
        }
        Delete(made.container, kII);
    }
}

TEST_F(Pkcs10Sm2, FailedRequestsLeaveNoContainerOnAFullCard) {
    // Fill the card up to one free record.
    std::vector<std::string> fillers;
    // Containers are created until the card reports NTE_TOKEN_KEYSET_STORAGE_FULL, or eight are
    // made. Any other error fails the test.
    for (int i = 0; i < 8; ++i) {
        std::string name = "P10-Fill-" + std::to_string(i);
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextA(&prov, name.c_str(), VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            ASSERT_EQ(static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL), GetLastError());
            break;
        }
        CryptReleaseContext(prov, 0);
        fillers.push_back(name);
    }
    // At least one filler must exist, so deleting the last one frees exactly one record.
    ASSERT_FALSE(fillers.empty());
    HCRYPTPROV unused = 0;
    ASSERT_TRUE(CryptAcquireContextA(&unused, fillers.back().c_str(), VANTREL_PROV_NAME, PROV_RSA_FULL,
                                     CRYPT_DELETEKEYSET));
    fillers.pop_back();

    // The request key is refused (SM2 takes 256 bits only) after the exchange
    // key made the container: the container goes again.
    std::set<std::string> before = List();
    // The token's file walk is taken through the control channel before the request, so it can be
    // compared after the failure.
    const std::string files = Ctl("fswalk " + tokens_.Slot());
    Made made;
    // The 512-bit SM2 key is refused after the exchange key already used the free record.
    EXPECT_TRUE(FAILED(Request(&made, kII, L"CN=x", 2, false, 512, CALG_SHA1)));
    EXPECT_EQ(before, List());
    // The card's own view: the files are those of before, none broken.
    EXPECT_EQ(files, Ctl("fswalk " + tokens_.Slot()));
    EXPECT_NE(std::string::npos, files.find(" 0 problems")) << files;

    // The II provider refuses the first deletion's flags; the retry deletes.
    HCRYPTPROV prov = 0;
    // Creating a container in that record after the failed request shows the request gave it back.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "P10-Last", VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << "the last record is free again: " << std::hex << GetLastError();
    CryptReleaseContext(prov, 0);
    EXPECT_FALSE(CryptAcquireContextA(&unused, "P10-Last", VANTREL_PROV_NAME, PROV_RSA_FULL, kSm2DeleteKeysetFlags));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    EXPECT_EQ(1u, List().count("P10-Last"));
    // The plug-in's own deletion removes the container that the direct call with
    // kSm2DeleteKeysetFlags left in place.
    DeleteKeyContainer(L"P10-Last", kII, false);
    EXPECT_EQ(0u, List().count("P10-Last"));

    // The fillers are deleted last, so the card ends with the containers it had before this test.
    for (const std::string& name : fillers) {
        EXPECT_TRUE(CryptAcquireContextA(&unused, name.c_str(), VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
            << name;
    }
}

}  // namespace
