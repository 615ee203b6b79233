// A whole double-certificate enrolment on the II provider's test flavour
// over a profile-C virtual token, driven as a bank's page drives it: host
// scripts (tests/nphost) on the plug-in's test flavour make the double
// request, the test CA (bin/pki/test-ca.sh) issues the signing and the
// encryption certificates and enciphers the encryption key for the
// request's exchange key, and the page imports both. RSA 1024 goes the
// plug-in's way (it deciphers, a PRIVATEKEYBLOB goes to the provider), RSA
// 2048 and SM2 the provider's (the record with the enciphered key); for
// SM2 the card also refuses the plug-in's first record (both of the
// provider's orders), so that its second try imports. Oracles: the token's
// certificates read back, OpenSSL checking the imported key's signature
// against the issued certificate.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <string>
#include <vector>

#include "plugins/framework/plugin_trace_win.h"
#include "tests/csp/csp_sm2_check.h"
#include "tests/csp/csp_test_util.h"
#include "tests/csp/csp_token_fixture.h"
#include "tests/enrollment/brimlow_page.h"
#include "tests/enrollment/container_keys.h"
#include "tests/enrollment/rsa_sign_check.h"
#include "tests/enrollment/test_ca_run.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

typedef std::vector<uint8_t> Bytes;

using brimlowtest::OutDir;
using brimlowtest::Out;
using brimlowtest::Page;
using brimlowtest::ReadFile;
using brimlowtest::Wide;

X509* LoadCert(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// The certificate of a container's pair, read back through the provider.
std::string TokenCertificate(HCRYPTPROV prov, DWORD spec) {
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, spec, &key)) return "";
    DWORD len = 0;
    std::string cert;
    if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0)) {
        cert.resize(len);
        if (!CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(&cert[0]), &len, 0)) cert.clear();
    }
    CryptDestroyKey(key);
    return cert;
}

class BrimlowTokenImport : public csptest::UnitsTokenTest {
protected:
    void SetUp() override {
        UnitsTokenTest::SetUp();
        if (!Ready()) return;
        // The token library's PIN cache for the process, open while the
        // page runs.
        ASSERT_NO_FATAL_FAILURE(pin_.Open());
    }
};

TEST_F(BrimlowTokenImport, DoubleEnrolmentImportsBothCertificatesAndTheKey) {
    struct Case {
        const char* name;
        const char* alg;
        int bits;
        int refused;  // envelope imports the card refuses first
        int imports;  // envelope imports the card sees
        // The temporary key's route: the encryption key goes to the
        // container of TARQ_GetTempPublickey, enciphered for that key as
        // the page has it (the authority's SM2 form). The token has room
        // for one more container only, so this case makes no request of
        // its own: the authority issues from the previous case's.
        const char* requestOf;
    } cases[] = {
        {"rsa1024", "RSA", 1024, 0, 1, nullptr},
        {"rsa2048", "RSA", 2048, 0, 1, nullptr},
        {"sm2", "SM2", 256, 0, 1, nullptr},
        {"sm2-temporary-key", "SM2", 256, 0, 1, "sm2"},
        // The plug-in's first record in both of the provider's orders.
        {"sm2-second-try", "SM2", 256, 2, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const bool sm2 = std::string(c.alg) == "SM2";
        const bool temporary = c.requestOf != nullptr;
        const std::string issued = OutDir() + "\\" + name;
        {
            Page page;
            page.Run(std::string("invoke b TARQ_SetCSPInfo ") + std::to_string(c.bits) + " \"" VANTREL_PROV_NAME
                     "\" -> true true\n"
                     "invoke b TARQ_SetKeyAlgorithm \"" + c.alg + "\" -> true true\n" +
                     (temporary ? "invoke b TARQ_GetTempPublickey -> true string any > '${OUT}\\" + name + ".tmp'\n"
                                : "invoke b TARQ_PKCS10CertRequisition \"CN=Token Import " + name +
                                      ",O=Test Bank,C=CN\" 2 0 -> true string any > '${OUT}\\" + name + ".b64'\n") +
                     "invoke b TARQ_GetContainer -> true string any > '${OUT}\\" + name + ".box'\n");
            // "-": the request's own exchange key is the temporary key.
            testca::Result ca =
                testca::Issue("issue", sm2 ? "sm2" : "rsa", c.bits,
                              temporary ? OutDir() + "\\" + c.requestOf + ".b64" : issued + ".b64",
                              temporary ? issued + ".tmp" : "-", issued);
            ASSERT_EQ(ca.exitCode, 0) << ca.output;
            page.Define("SIGN", Out(name + "\\sign.txt"));
            page.Define("ENC", Out(name + "\\enc.txt"));
            page.Define("ENVELOPE", Out(name + "\\envelope.txt"));
            page.Define("BOX", Out(name + ".box"));
            if (c.refused > 0) {
                ASSERT_EQ(Ctl("fault " + std::to_string(tokens_.Main()) + " sw 1 27264 " +
                              std::to_string(c.refused) + " 250"),
                          "ok");
            }
            const std::string mark = csptest::LastLogLine();
            const char* signLine = "invoke b TARQ_ImportSignCert 2 \"${SIGN}\" \"${BOX}\" -> true true\n";
            page.Run(std::string(temporary ? "" : signLine) +
                     "invoke b TARQ_ImportEncryptCert \"${ENVELOPE}\" \"${ENC}\" \"${BOX}\" 0 -> true true\n");
            Ctl("fault " + std::to_string(tokens_.Main()) + " sw 0 0");
            EXPECT_EQ(c.imports, csptest::CommandsSince(mark, tokens_.Main(), "FA"));
        }
        const std::string container = Out(name + ".box");
        const std::string sign_der = Out(name + "\\sign.der");
        const std::string enc_der = Out(name + "\\enc.der");
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextA(&prov, container.c_str(), VANTREL_PROV_NAME, PROV_RSA_FULL, 0))
            << std::hex << GetLastError();
        if (!temporary) {
            EXPECT_TRUE(TokenCertificate(prov, AT_SIGNATURE) == sign_der) << "the signing certificate reads back";
        }
        EXPECT_TRUE(TokenCertificate(prov, AT_KEYEXCHANGE) == enc_der) << "the encryption certificate reads back";
        // The exchange pair is the issued key now (the temporary one is
        // gone), and it signs for OpenSSL.
        X509* enc = LoadCert(enc_der);
        ASSERT_NE(enc, nullptr);
        EVP_PKEY* pub = X509_get0_pubkey(enc);
        const Bytes nonce = {'n', 'o', 'n', 'c', 'e', static_cast<uint8_t>(c.bits >> 4)};
        if (sm2) {
            EXPECT_TRUE(csptest::TokenSm2SignatureVerifies(prov, AT_KEYEXCHANGE, pub, nonce));
        } else {
            EXPECT_TRUE(enrolltest::RsaSha1SignatureVerifies(prov, AT_KEYEXCHANGE, pub, nonce));
        }
        X509_free(enc);
        CryptReleaseContext(prov, 0);
        enrolltest::DeleteContainer(Wide(container).c_str(), Wide(VANTREL_PROV_NAME).c_str());
    }
}

// An SM2 envelope imported with a certificate of another key (the signing
// certificate of the same request): the card takes the key, the provider
// refuses the certificate, and that refusal is the page's answer; the
// plug-in sends no second order of the ciphertext after the card took one.
TEST_F(BrimlowTokenImport, Sm2CertificateOfAnotherKeyIsRefusedAfterOneImport) {
    const std::string name = "sm2-other-key";
    const std::string issued = OutDir() + "\\" + name;
    Page page;
    page.Run("invoke b TARQ_SetCSPInfo 256 \"" VANTREL_PROV_NAME "\" -> true true\n"
             "invoke b TARQ_SetKeyAlgorithm \"SM2\" -> true true\n"
             "invoke b TARQ_PKCS10CertRequisition \"CN=Token Import " + name +
             ",O=Test Bank,C=CN\" 2 0 -> true string any > '${OUT}\\" + name + ".b64'\n"
             "invoke b TARQ_GetContainer -> true string any > '${OUT}\\" + name + ".box'\n");
    const std::string container = Out(name + ".box");
    ASSERT_EQ(container.size(), 38u);
    testca::Result ca = testca::Issue("issue", "sm2", 256, issued + ".b64", "-", issued);
    ASSERT_EQ(ca.exitCode, 0) << ca.output;
    page.Define("SIGN", Out(name + "\\sign.txt"));
    page.Define("ENVELOPE", Out(name + "\\envelope.txt"));
    page.Define("BOX", container);
    const std::string mark = csptest::LastLogLine();
    page.Run("invoke b TARQ_ImportEncryptCert \"${ENVELOPE}\" \"${SIGN}\" \"${BOX}\" 0 -> false false\n"
             "invoke b GetLastErrorDesc -> true string ~ '\\(0x80090015\\)$'\n");
    EXPECT_EQ(1, csptest::CommandsSince(mark, tokens_.Main(), "FA"));
    enrolltest::DeleteContainer(Wide(container).c_str(), Wide(VANTREL_PROV_NAME).c_str());
}

}  // namespace
