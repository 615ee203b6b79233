// The signing plug-in's PKCS#7 signed data under Wine. RSA: a key of
// Wine's rsaenh behind a certificate of the test PKI (its key provider
// information names the container); `openssl cms -verify` and Wine's
// CryptVerify*MessageSignature accept every signature, and the bytes show
// the shape (detached contentInfo, explicit NULLs, the signer info's
// algorithms, the signed bytes, the serial's leading zero). SM2: the II
// provider's test flavour over a profile-C virtual token, a new SM2
// signature pair carrying a certificate of the test PKI's SM2 CA; the
// test's own SM2 reader with OpenSSL's SM2 accepts every signature.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <oleauto.h>

#include <openssl/evp.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ii/csp/csp_entry.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/signing/signed_data.h"
#include "tests/csp/csp_test_util.h"
#include "tests/csp/csp_token_fixture.h"
#include "tests/enrollment/container_keys.h"
#include "tests/pki/test_pki.h"
#include "tests/signing/signature_check.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const Bytes kUtf16Abc = {0x61, 0x00, 0x62, 0x00, 0x63, 0x00};
const Bytes kUtf8Abc = {0x61, 0x62, 0x63};

std::string Narrow(BSTR text) {
    std::string out;
    for (UINT i = 0; text != nullptr && i < SysStringLen(text); ++i) out.push_back(static_cast<char>(text[i]));
    return out;
}

// [0] EXPLICIT OCTET STRING content of a short text: A0 L 04 n bytes.
Bytes Explicit0Octets(const Bytes& data) {
    Bytes out = {0xA0, static_cast<uint8_t>(data.size() + 2), 0x04, static_cast<uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool Contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

PCCERT_CONTEXT CertOf(const Bytes& der) {
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
}

// ---- Algorithm identifiers ----

// Dotted texts become { OID, NULL } as OpenSSL reads them back; texts that
// are no object identifier are refused.
TEST(SignedDataOids, AlgorithmIdentifiersReadBackInOpenSsl) {
    const char* good[] = {SIGNED_DATA_OID_SM3, SIGNED_DATA_OID_SM2_SIGN, "1.2.840.113549.1.1.11",
                          "2.16.840.1.101.3.4.2.3", "2.999.4294967295", "0.0"};
    for (const char* oid : good) {
        uint8_t* der = nullptr;
        DWORD length = 0;
        ASSERT_EQ(SM2EncodeOID(oid, &der, &length), S_OK) << oid;
        const unsigned char* p = der;
        X509_ALGOR* algor = d2i_X509_ALGOR(nullptr, &p, static_cast<long>(length));
        ASSERT_NE(algor, nullptr) << oid;
        EXPECT_EQ(p, der + length) << oid;
        const ASN1_OBJECT* object = nullptr;
        int parameterType = 0;
        X509_ALGOR_get0(&object, &parameterType, nullptr, algor);
        char text[80];
        OBJ_obj2txt(text, sizeof text, object, 1);
        EXPECT_STREQ(text, oid);
        EXPECT_EQ(parameterType, V_ASN1_NULL) << oid;
        X509_ALGOR_free(algor);
        delete[] der;
    }
    const char* bad[] = {"", "1", "3.1", "1.40", "1..2", "1.2.", "a.b", "1.2.4294967296", " 1.2"};
    for (const char* oid : bad) {
        uint8_t* der = reinterpret_cast<uint8_t*>(1);
        DWORD length = 1;
        EXPECT_EQ(SM2EncodeOID(oid, &der, &length), E_INVALIDARG) << "\"" << oid << "\"";
        EXPECT_EQ(der, nullptr);
        EXPECT_EQ(length, 0u);
    }
}

// ---- RSA on rsaenh ----

class SignedDataRsa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        container_ = L"caddock-signed-data-" + std::to_wstring(GetCurrentProcessId());
        HCRYPTPROV prov = 0;
        HCRYPTKEY key = 0;
        if (!CryptAcquireContextW(&prov, container_.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET) ||
            !CryptGenKey(prov, AT_SIGNATURE, (1024u << 16), &key)) {
            return;
        }
        CryptDestroyKey(key);
        EVP_PKEY* pub = testpki::RsaPublicKey(enrolltest::RsaKeyOf(prov, AT_SIGNATURE));
        CryptReleaseContext(prov, 0);
        testpki::CertSpec spec;
        spec.subject = "/C=CN/O=XC Test Bank/OU=Users/CN=Caddock RSA Signer";
        spec.serialHex = "9A7B01";  // top bit set: DER keeps a leading 00
        spec.keyUsage = "critical,digitalSignature,nonRepudiation";
        certDer_ = testpki::IssueCertFor(pub, spec);
        EVP_PKEY_free(pub);
        cert_ = certDer_.empty() ? nullptr : CertOf(certDer_);
        if (cert_ == nullptr) return;
        CRYPT_KEY_PROV_INFO info = {};
        info.pwszContainerName = const_cast<wchar_t*>(container_.c_str());
        info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
        info.dwProvType = PROV_RSA_AES;
        info.dwKeySpec = AT_SIGNATURE;
        if (!CertSetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            CertFreeCertificateContext(cert_);
            cert_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (cert_ != nullptr) CertFreeCertificateContext(cert_);
        cert_ = nullptr;
        enrolltest::DeleteContainer(container_.c_str(), MS_ENH_RSA_AES_PROV_W);
    }
    void SetUp() override { ASSERT_NE(cert_, nullptr) << "no rsaenh key or no certificate for it"; }

    static inline std::wstring container_;
    static inline Bytes certDer_;
    static inline PCCERT_CONTEXT cert_ = nullptr;
};

// SHA-1 and SHA-256, attached and detached, over UTF-16LE and UTF-8 "abc":
// both verifiers accept, and the bytes have the shape the plug-in's callers
// rely on.
TEST_F(SignedDataRsa, SignaturesVerifyAndHaveTheirShape) {
    const Bytes sha1Digest = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
    const Bytes sha256Digest = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
    const Bytes rsaEncryption = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    const Bytes sha256WithRsa = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    const Bytes detachedContentInfo = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes signedDataType = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    struct Case {
        const char* name;
        ALG_ID hash;
        bool withContent;
        const Bytes* data;
        const Bytes* digestAlgorithm;
        const Bytes* signatureAlgorithm;
    } cases[] = {
        {"sha1-attached-utf16", CALG_SHA1, true, &kUtf16Abc, &sha1Digest, &rsaEncryption},
        {"sha1-detached-utf16", CALG_SHA1, false, &kUtf16Abc, &sha1Digest, &rsaEncryption},
        {"sha1-attached-utf8", CALG_SHA1, true, &kUtf8Abc, &sha1Digest, &rsaEncryption},
        {"sha1-detached-utf8", CALG_SHA1, false, &kUtf8Abc, &sha1Digest, &rsaEncryption},
        {"sha256-attached-utf16", CALG_SHA_256, true, &kUtf16Abc, &sha256Digest, &sha256WithRsa},
        {"sha256-detached-utf16", CALG_SHA_256, false, &kUtf16Abc, &sha256Digest, &sha256WithRsa},
        {"sha256-attached-utf8", CALG_SHA_256, true, &kUtf8Abc, &sha256Digest, &sha256WithRsa},
        {"sha256-detached-utf8", CALG_SHA_256, false, &kUtf8Abc, &sha256Digest, &sha256WithRsa},
    };
    // The issuer's Name bytes as the certificate has them, and the serial
    // 9A 7B 01 as a DER INTEGER with its leading 00.
    const Bytes issuer(cert_->pCertInfo->Issuer.pbData,
                       cert_->pCertInfo->Issuer.pbData + cert_->pCertInfo->Issuer.cbData);
    const Bytes serial = {0x02, 0x04, 0x00, 0x9A, 0x7B, 0x01};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BSTR text = nullptr;
        ASSERT_EQ(SignBinaryData(c.data->data(), static_cast<DWORD>(c.data->size()), cert_, c.hash, c.withContent,
                                 &text),
                  S_OK);
        const std::string base64 = Narrow(text);
        SysFreeString(text);
        EXPECT_GT(base64.size(), 76u);
        EXPECT_EQ(base64.find_first_of("\r\n"), std::string::npos) << "one line";
        const Bytes der = sigcheck::FromBase64(base64);
        ASSERT_FALSE(der.empty());
        const Bytes* detached = c.withContent ? nullptr : c.data;
        EXPECT_EQ(sigcheck::OpenSslCmsVerify(der, detached, c.name), "");
        EXPECT_EQ(sigcheck::CryptoApiVerify(der, detached), "");
        if (detached != nullptr) {
            // The checks refuse other content.
            Bytes other = *detached;
            other.back() ^= 1;
            EXPECT_NE(sigcheck::CryptoApiVerify(der, &other), "");
            if (c.hash == CALG_SHA_256) {
                EXPECT_NE(sigcheck::OpenSslCmsVerify(der, &other, c.name), "");
            }
        }
        sigcheck::SignedDataPieces p;
        ASSERT_TRUE(sigcheck::SplitSignedData(der, &p));
        EXPECT_EQ(p.contentType, signedDataType);
        EXPECT_EQ(p.version, (Bytes{0x02, 0x01, 0x01}));
        Bytes digestSet = {0x31, static_cast<uint8_t>(c.digestAlgorithm->size())};
        digestSet.insert(digestSet.end(), c.digestAlgorithm->begin(), c.digestAlgorithm->end());
        EXPECT_EQ(p.digestAlgorithms, digestSet);
        if (c.withContent) {
            Bytes inner(detachedContentInfo.begin() + 2, detachedContentInfo.end());
            const Bytes octets = Explicit0Octets(*c.data);
            inner.insert(inner.end(), octets.begin(), octets.end());
            inner.insert(inner.begin(), {0x30, static_cast<uint8_t>(inner.size())});
            EXPECT_EQ(p.contentInfo, inner) << "the OCTET STRING holds exactly the signed bytes";
        } else {
            EXPECT_EQ(p.contentInfo, detachedContentInfo);
        }
        Bytes certificates = {0xA0, 0x82, static_cast<uint8_t>(certDer_.size() >> 8),
                              static_cast<uint8_t>(certDer_.size())};
        certificates.insert(certificates.end(), certDer_.begin(), certDer_.end());
        EXPECT_EQ(p.certificates, certificates);
        EXPECT_EQ(p.signerVersion, (Bytes{0x02, 0x01, 0x01}));
        EXPECT_TRUE(Contains(p.issuerAndSerial, issuer));
        EXPECT_EQ(Bytes(p.issuerAndSerial.end() - serial.size(), p.issuerAndSerial.end()), serial);
        EXPECT_EQ(p.digestAlgorithm, *c.digestAlgorithm);
        EXPECT_EQ(p.signatureAlgorithm, *c.signatureAlgorithm);
        // 1024-bit signature: 04 81 80 and the 128 bytes.
        EXPECT_EQ(p.encryptedDigest.size(), 3u + 128u);
    }
}

// Bad input gets its code and no text: hash ids without an entry before
// the key is touched, no certificate, a certificate whose key the platform
// does not find.
TEST_F(SignedDataRsa, BadInputGetsItsCode) {
    PCCERT_CONTEXT keyless = CertOf(certDer_);
    ASSERT_NE(keyless, nullptr);
    struct Case {
        const char* name;
        PCCERT_CONTEXT cert;
        ALG_ID hash;
        HRESULT expected;
    } cases[] = {
        {"MD2", cert_, CALG_MD2, NTE_BAD_ALGID},
        {"HMAC", cert_, CALG_HMAC, NTE_BAD_ALGID},
        {"id 0", cert_, 0, NTE_BAD_ALGID},
        {"no certificate", nullptr, CALG_SHA1, E_INVALIDARG},
        {"no key provider information", keyless, CALG_SHA_256, CRYPT_E_NO_KEY_PROPERTY},
    };
    for (const Case& c : cases) {
        BSTR text = reinterpret_cast<BSTR>(1);
        EXPECT_EQ(SignBinaryData(kUtf8Abc.data(), 3, c.cert, c.hash, true, &text), c.expected) << c.name;
        EXPECT_EQ(text, nullptr) << c.name;
    }
    CertFreeCertificateContext(keyless);
}

// ---- SM2 on the II provider over a virtual token ----

std::vector<std::string>* g_records = nullptr;
void Collect(uint32_t, const char* record, size_t length) {
    if (g_records != nullptr) g_records->emplace_back(record, length);
}

class SignedDataSm2 : public csptest::UnitsTokenTest {
protected:
    void SetUp() override {
        UnitsTokenTest::SetUp();
        if (!Ready()) return;
        // The token library's PIN cache for the process.
        ASSERT_NO_FATAL_FAILURE(pin_.Open());
        // A container of the test's own with a new SM2 signature pair: the
        // provider never replaces a pair's certificate, so the fixture's
        // "VT-SM2" (certificate of the fixture's RSA CA) cannot take the
        // SM2 CA's.
        enrolltest::DeleteContainer(kContainerW, wideProvider_.c_str());
        ASSERT_TRUE(CryptAcquireContextW(&prov_, kContainerW, wideProvider_.c_str(), PROV_RSA_FULL, CRYPT_NEWKEYSET))
            << std::hex << GetLastError();
        made_ = true;
        ASSERT_TRUE(CryptGenKey(prov_, CALG_SM2_SIGN, 0, &key_)) << std::hex << GetLastError();
        // The pair's point from its 140-byte blob (x and y least
        // significant byte first).
        BYTE blob[200];
        DWORD blobLength = sizeof blob;
        ASSERT_TRUE(CryptExportKey(key_, 0, PUBLICKEYBLOB, 0, blob, &blobLength));
        ASSERT_EQ(blobLength, 140u);
        uint8_t x[32], y[32];
        std::reverse_copy(blob + 12, blob + 44, x);
        std::reverse_copy(blob + 76, blob + 108, y);
        EVP_PKEY* pub = testpki::Sm2PublicKey(x, y);
        ASSERT_NE(pub, nullptr);
        testpki::CertSpec spec;
        spec.subject = "/C=CN/O=XC Test Bank/OU=Units/CN=Caddock SM2 Signer";
        spec.serialHex = "C0FFEE01";
        spec.sm2Issuer = true;
        certDer_ = testpki::IssueCertFor(pub, spec);
        EVP_PKEY_free(pub);
        ASSERT_FALSE(certDer_.empty());
        ASSERT_TRUE(CryptSetKeyParam(key_, KP_CERTIFICATE, certDer_.data(), 0)) << std::hex << GetLastError();
        // The container record as the discovery makes it.
        wcscpy(record_.wszCSPName, wideProvider_.c_str());
        wcscpy(record_.wszContainerName, kContainerW);
        record_.dwKeySpec = AT_SIGNATURE;
        record_.pCertContext = CertOf(certDer_);
        ASSERT_NE(record_.pCertContext, nullptr);
    }
    void TearDown() override {
        SetTraceSink(0, nullptr);
        g_records = nullptr;
        if (record_.pCertContext != nullptr) CertFreeCertificateContext(record_.pCertContext);
        if (key_ != 0) CryptDestroyKey(key_);
        if (prov_ != 0) CryptReleaseContext(prov_, 0);
        if (made_) {
            EXPECT_TRUE(enrolltest::DeleteContainer(kContainerW, wideProvider_.c_str()));
        }
    }

    // Signs data and runs the SM2 reader over the result.
    std::string SignAndCheck(const Bytes& data, bool withContent, sigcheck::Sm2Reading* reading, Bytes* der = nullptr) {
        BSTR text = nullptr;
        const HRESULT hr = SM2SignBinaryDatabyUnregisteredCert(&record_, data.data(), static_cast<DWORD>(data.size()),
                                                               withContent, SIGNED_DATA_OID_SM2_SIGN, &text);
        if (hr != S_OK) return "SM2SignBinaryDatabyUnregisteredCert: " + std::to_string(hr);
        const std::string base64 = Narrow(text);
        SysFreeString(text);
        if (base64.find_first_of("\r\n") != std::string::npos) return "line breaks in the result";
        const Bytes bytes = sigcheck::FromBase64(base64);
        if (der != nullptr) *der = bytes;
        return sigcheck::Sm2SignedDataCheck(bytes, withContent ? nullptr : &data, reading);
    }

    HCRYPTPROV prov_ = 0;
    HCRYPTKEY key_ = 0;
    static constexpr const wchar_t* kContainerW = L"Caddock-SM2";
    const std::wstring wideProvider_ = [] {
        const std::string provider = VANTREL_PROV_NAME;
        return std::wstring(provider.begin(), provider.end());
    }();
    Bytes certDer_;
    bool made_ = false;
    UNREGISTERED_CERT_CONTEXT record_ = {};
};

// Attached and detached over UTF-8 and UTF-16LE; "ab" as UTF-16LE with its
// content gives the OCTET STRING 04 04 61 00 62 00; the detached inner
// contentInfo is the SM2 data type alone.
TEST_F(SignedDataSm2, SignaturesPassTheSm2Reader) {
    const Bytes utf16Ab = {0x61, 0x00, 0x62, 0x00};
    const Bytes detachedContentInfo = {0x30, 0x0C, 0x06, 0x0A, 0x2A, 0x81, 0x1C, 0xCF,
                                       0x55, 0x06, 0x01, 0x04, 0x02, 0x01};
    struct Case {
        const char* name;
        const Bytes* data;
        bool withContent;
    } cases[] = {
        {"utf16-attached", &utf16Ab, true},
        {"utf16-detached", &utf16Ab, false},
        {"utf8-attached", &kUtf8Abc, true},
        {"utf8-detached", &kUtf8Abc, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sigcheck::Sm2Reading reading;
        Bytes der;
        EXPECT_EQ(SignAndCheck(*c.data, c.withContent, &reading, &der), "");
        sigcheck::SignedDataPieces p;
        ASSERT_TRUE(sigcheck::SplitSignedData(der, &p));
        if (c.withContent) {
            EXPECT_EQ(reading.content, *c.data);
        } else {
            EXPECT_EQ(p.contentInfo, detachedContentInfo);
        }
    }
    Bytes der;
    sigcheck::Sm2Reading reading;
    ASSERT_EQ(SignAndCheck(kUtf8Abc, false, &reading, &der), "");
    const Bytes other = {'a', 'b', 'd'};
    EXPECT_NE(sigcheck::Sm2SignedDataCheck(der, &other), "") << "the reader refuses other content";
    ASSERT_EQ(SignAndCheck(utf16Ab, true, &reading, &der), "");
    EXPECT_TRUE(Contains(der, {0xA0, 0x06, 0x04, 0x04, 0x61, 0x00, 0x62, 0x00}));
}

// 16385 bytes reach the provider's hash as 16384 and 1 (the plug-in's
// information trace names each piece's length), and verify.
TEST_F(SignedDataSm2, LongDataIsHashedInPieces) {
    Bytes data(16385);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<std::string> records;
    g_records = &records;
    SetTraceSink(kTraceInfo, Collect);
    sigcheck::Sm2Reading reading;
    EXPECT_EQ(SignAndCheck(data, false, &reading), "");
    SetTraceSink(0, nullptr);
    g_records = nullptr;
    std::vector<std::string> pieces;
    for (const std::string& r : records) {
        const size_t at = r.find("CryptHashData: ");
        if (at != std::string::npos) pieces.push_back(r.substr(at + 15));
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"16384 bytes", "1 bytes"}));
}

// The provider's hash value is traced as it comes, first byte first: the
// SM3 digest of the data, as OpenSSL computes it.
TEST_F(SignedDataSm2, HashValueIsTracedInItsOwnOrder) {
    std::vector<std::string> records;
    g_records = &records;
    SetTraceSink(kTraceInfo, Collect);
    sigcheck::Sm2Reading reading;
    EXPECT_EQ(SignAndCheck(kUtf8Abc, false, &reading), "");
    SetTraceSink(0, nullptr);
    g_records = nullptr;
    std::vector<std::string> values;
    for (const std::string& r : records) {
        const size_t at = r.find("HP_HASHVAL: ");
        if (at != std::string::npos) {
            values.push_back(r.substr(at + 12));
        }
    }
    uint8_t digest[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(kUtf8Abc.data(), kUtf8Abc.size(), digest, &length, EVP_sm3(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    EXPECT_EQ(values, std::vector<std::string>{hex});
}

// Signatures until r or s begins with a 00 byte (about one in 128, some
// 16 signatures a second on the emulator): its INTEGER stays minimal DER
// (31 bytes, or 32 starting 00 before a byte with its top bit set) and the
// reader still verifies it. The card draws its nonces at random, so the
// loop has a cap (missing within it: about one run in a thousand, a skip).
TEST_F(SignedDataSm2, LeadingZeroHalfStaysMinimal) {
    const Bytes data = {'z', 'e', 'r', 'o'};
    const DWORD start = GetTickCount();
    int signatures = 0;
    bool met = false;
    while (!met && signatures < 2000 && GetTickCount() - start < 55000) {
        sigcheck::Sm2Reading reading;
        ASSERT_EQ(SignAndCheck(data, false, &reading), "") << "signature " << signatures;
        ++signatures;
        for (const Bytes* half : {&reading.r, &reading.s}) {
            if (half->size() < 32 || (half->size() == 32 && (*half)[0] == 0)) met = true;
        }
    }
    RecordProperty("signatures", signatures);
    if (!met) {
        GTEST_SKIP() << "no half with a leading zero in " << signatures << " signatures within 55 s";
    }
}

// A container that does not open gives the failing step's code (the hash
// cannot be made without it), a missing record E_INVALIDARG; neither gives
// text.
TEST_F(SignedDataSm2, BadInputGetsItsCode) {
    UNREGISTERED_CERT_CONTEXT missing = record_;
    wcscpy(missing.wszContainerName, L"Caddock-Missing");
    PCUNREGISTERED_CERT_CONTEXT records[] = {&missing, nullptr};
    for (PCUNREGISTERED_CERT_CONTEXT r : records) {
        BSTR text = reinterpret_cast<BSTR>(1);
        const HRESULT hr =
            SM2SignBinaryDatabyUnregisteredCert(r, kUtf8Abc.data(), 3, true, SIGNED_DATA_OID_SM2_SIGN, &text);
        if (r == nullptr) {
            EXPECT_EQ(hr, E_INVALIDARG);
        } else {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        }
        EXPECT_EQ(text, nullptr);
    }
}

}  // namespace
