// The signing plug-in's script object and agent as a bank's page drives
// them: host scripts (tests/nphost) on bin/Caddock.dll under 32-bit Wine,
// with certificates of the test PKI over Wine's rsaenh keys in the current
// user's "MY" store. Oracles: the system's message texts, Wine's crypt32
// (display names, CryptVerifyMessageSignature and
// CryptVerifyDetachedMessageSignature), `openssl cms -verify` with the test
// PKI's root.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <string>

#include "tests/signing/caddock_page.h"
#include "tests/signing/signature_check.h"

namespace {

using caddocktest::MyCertificates;
using caddocktest::Out;
using caddocktest::Page;
using caddocktest::SystemErrorText;

const char kNotReady[] = "\"Certificate is not ready.\\n(0xa0072001)\"";

TEST(CaddockScript, MethodTableArgumentRulesAndResultWriting) {
    Page page;
    std::string lines;
    for (const char* name :
         {"TARQ_SetSM2CSPName", "TARQ_InitCertAppContext", "TARQ_SelectUserCerts", "TARQ_GetCertCSPName",
          "TARQ_GetCertAlgorithm", "TARQ_SignDataDetached", "TARQ_U2_SignDataDetached", "TARQ_SignData",
          "TARQ_GetCertCN", "TARQ_U2_SignDataDetachedSM2", "TARQ_SignDataDetachedSM2", "TARQ_SignDataSM2",
          "TARQ_GetVersion", "TARQ_GetLastErrorDesc"}) {
        lines += std::string("hasmethod c ") + name + " -> true\n";
    }
    page.Run(lines +
             // Other letter case: not a method, the result untouched.
             "hasmethod c tarq_GetVersion -> false\n"
             "hasmethod c TARQ_GETCERTCN -> false\n"
             "invoke c TARQ_getversion -> false void\n"
             "hasproperty c TARQ_GetVersion -> false\n"
             "invoke c TARQ_GetVersion -> true \"3.4.0.9\"\n"
             "invoke c TARQ_GetLastErrorDesc -> true string any > '${OUT}\\fresh.txt'\n"
             // Refused argument lists never reach the agent (its last
             // result stays 0): Bool false for the provider list, Null for
             // the others.
             "invoke c TARQ_SetSM2CSPName -> false false\n"
             "invoke c TARQ_SetSM2CSPName 5 -> false false\n"
             "invoke c TARQ_SetSM2CSPName \"a\" \"b\" -> false false\n"
             "invoke c TARQ_InitCertAppContext \"x\" \"y\" -> false null\n"
             "invoke c TARQ_InitCertAppContext true -> false null\n"
             "invoke c TARQ_InitCertAppContext true 5 -> false null\n"
             "invoke c TARQ_SelectUserCerts \"true\" -> false null\n"
             "invoke c TARQ_SelectUserCerts -> false null\n"
             "invoke c TARQ_GetCertCSPName 1 -> false null\n"
             "invoke c TARQ_GetCertCN null -> false null\n"
             "invoke c TARQ_GetVersion 1 -> false null\n"
             "invoke c TARQ_GetLastErrorDesc \"x\" -> false null\n"
             "invoke c TARQ_SignDataDetached -> false null\n"
             "invoke c TARQ_SignData 7 -> false null\n"
             "invoke c TARQ_U2_SignDataDetached \"sha1\" -> false null\n"
             "invoke c TARQ_U2_SignDataDetached \"sha1\" 2 -> false null\n"
             "invoke c TARQ_U2_SignDataDetachedSM2 true -> false null\n"
             "invoke c TARQ_SignDataDetachedSM2 \"a\" \"b\" -> false null\n"
             "invoke c TARQ_SignDataSM2 -> false null\n"
             "invoke c TARQ_GetLastErrorDesc -> true string any > '${OUT}\\after_refusals.txt'\n"
             // The algorithm takes any arguments: with nothing chosen it
             // reaches the agent and fails there.
             "invoke c TARQ_GetCertAlgorithm 1 \"x\" true null -> false null\n"
             "invoke c TARQ_GetLastErrorDesc -> true " + kNotReady + "\n"
             // An argument failure leaves the previous result's text.
             "invoke c TARQ_SignData -> false null\n"
             "invoke c TARQ_GetLastErrorDesc -> true " + kNotReady + "\n"
             // Empty texts reach the agent; the choice is checked first.
             "invoke c TARQ_SignData \"\" -> false null\n"
             "invoke c TARQ_GetLastErrorDesc -> true " + kNotReady + "\n"
             // The provider list and the filter are always taken.
             "invoke c TARQ_SetSM2CSPName \"\" -> true true\n"
             "invoke c TARQ_InitCertAppContext false \"\" -> true true\n"
             "invoke c TARQ_GetLastErrorDesc -> true string any > '${OUT}\\after_set.txt'\n"
             "invoke c TARQ_GetVersion -> true \"3.4.0.9\"\n");
    const std::string fresh = SystemErrorText(0);
    EXPECT_EQ(Out("fresh.txt"), fresh);
    EXPECT_EQ(Out("after_refusals.txt"), fresh);
    EXPECT_EQ(Out("after_set.txt"), fresh);
}

// A text the browser cannot take (its NPN_MemAlloc answers null) makes a
// String method answer false with Null; the next call gives the text.
TEST(CaddockScript, StringMethodsAnswerFalseWhenTheBrowserHasNoMemory) {
    Page page;
    page.Run("noalloc\n"
             "invoke c TARQ_GetLastErrorDesc -> false null\n"
             "invoke c TARQ_GetLastErrorDesc -> true string any\n"
             "noalloc\n"
             "invoke c TARQ_GetVersion -> false null\n"
             "invoke c TARQ_GetVersion -> true \"3.4.0.9\"\n");
}

// The selection over "MY" with the placeholders' single-candidate rule:
// each filter below leaves at most one candidate, so no dialog is needed.
TEST(CaddockScript, SelectionFromMyAndTheStateTable) {
    MyCertificates my;
    testpki::CertSpec alpha;
    alpha.subject = "/C=CN/O=Caddock Bank/CN=Caddock Agent Alpha";
    alpha.serialHex = "C0A1";
    testpki::CertSpec expired = alpha;
    expired.subject = "/C=CN/O=Caddock Bank/CN=Caddock Agent Expired";
    expired.serialHex = "C0A2";
    expired.validFromDays = -40;
    expired.validDays = 10;
    testpki::CertSpec noSign = alpha;
    noSign.subject = "/C=CN/O=Caddock Bank/CN=Caddock Agent NoSign";
    noSign.serialHex = "C0A3";
    noSign.keyUsage = "critical,keyEncipherment";
    testpki::CertSpec noUsage = alpha;
    noUsage.subject = "/C=CN/O=Caddock Bank/CN=Caddock Agent NoUsage";
    noUsage.serialHex = "C0A4";
    noUsage.keyUsage = nullptr;
    testpki::CertSpec noKey = alpha;
    noKey.subject = "/C=CN/O=Caddock Bank/CN=Caddock Agent NoKey";
    noKey.serialHex = "C0A5";
    // No common name, unit, organisation or e-mail: the simple display
    // name is empty.
    testpki::CertSpec empty = alpha;
    empty.subject = "/C=CN/L=Caddock Agent Empty";
    empty.serialHex = "C0A6";
    ASSERT_FALSE(my.Add(L"caddock-agent-alpha", AT_SIGNATURE, alpha).empty());
    ASSERT_FALSE(my.Add(L"caddock-agent-expired", AT_KEYEXCHANGE, expired).empty());
    ASSERT_FALSE(my.Add(L"caddock-agent-nosign", AT_SIGNATURE, noSign).empty());
    ASSERT_FALSE(my.Add(L"caddock-agent-nousage", AT_SIGNATURE, noUsage).empty());
    ASSERT_FALSE(my.Add(L"caddock-agent-nokey", AT_SIGNATURE, noKey, false).empty());
    const caddocktest::Bytes emptyDer = my.Add(L"caddock-agent-empty", AT_SIGNATURE, empty);
    ASSERT_FALSE(emptyDer.empty());
    {
        // Wine's crypt32 agrees that this certificate has no display name.
        PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, emptyDer.data(),
                                                        static_cast<DWORD>(emptyDer.size()));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 1u);
        CertFreeCertificateContext(c);
    }

    Page page;
    page.Run(
        // No candidate at all; the ones without digitalSignature, without a
        // key usage or without a private key are never offered.
        "invoke c TARQ_InitCertAppContext true \"Caddock Agent Nothing\" -> true true\n"
        "invoke c TARQ_SelectUserCerts true -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true \"There is no available certificate in store.\\n(0xa0071001)\"\n"
        "invoke c TARQ_InitCertAppContext true \"Caddock Agent NoSign#Caddock Agent NoUsage#Caddock Agent NoKey\""
        " -> true true\n"
        "invoke c TARQ_SelectUserCerts false -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true \"There is no available certificate in store.\\n(0xa0071001)\"\n"
        // An expired certificate is offered; the subject filter ignores case.
        "invoke c TARQ_InitCertAppContext true \"caddock agent EXPIRED\" -> true true\n"
        "invoke c TARQ_SelectUserCerts true -> true void\n"
        "invoke c TARQ_GetCertCN -> true \"Caddock Agent Expired\"\n"
        // One candidate, chosen without a dialog: an RSA choice.
        "invoke c TARQ_InitCertAppContext true \"Caddock Agent Alpha\" -> true true\n"
        "invoke c TARQ_GetCertAlgorithm -> false null\n"
        "invoke c TARQ_SelectUserCerts true -> true void\n"
        "invoke c TARQ_GetLastErrorDesc -> true string any > '${OUT}\\selected.txt'\n"
        "invoke c TARQ_GetCertAlgorithm -> true \"RSA\"\n"
        "invoke c TARQ_GetCertCN -> true \"Caddock Agent Alpha\"\n"
        "invoke c TARQ_GetCertCSPName -> true \"Microsoft Enhanced RSA and AES Cryptographic Provider\"\n"
        // The SM2 operations see no container choice first.
        "invoke c TARQ_SignDataSM2 \"abc\" -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true " + std::string(kNotReady) + "\n"
        "invoke c TARQ_U2_SignDataDetachedSM2 \"abc\" -> false null\n"
        "invoke c TARQ_SignDataDetachedSM2 \"abc\" -> false null\n"
        // The signatures: SHA-1 over the UTF-16LE text, the U2 ones over
        // UTF-8 with the named hash (any letter case).
        "invoke c TARQ_SignData \"abc\" -> true string any > '${OUT}\\attached.b64'\n"
        "invoke c TARQ_SignDataDetached \"abc\" -> true string any > '${OUT}\\detached.b64'\n"
        "invoke c TARQ_U2_SignDataDetached \"sha1\" \"abc\" -> true string any > '${OUT}\\u2_sha1.b64'\n"
        "invoke c TARQ_U2_SignDataDetached \"SHA256\" \"abc\" -> true string any > '${OUT}\\u2_sha256.b64'\n"
        // Bad texts and hash names on an RSA choice.
        "invoke c TARQ_SignData \"\" -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true string any > '${OUT}\\empty_source.txt'\n"
        "invoke c TARQ_U2_SignDataDetached \"\" \"abc\" -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true string any > '${OUT}\\empty_hash.txt'\n"
        "invoke c TARQ_U2_SignDataDetached \"sha-256\" \"abc\" -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true string any > '${OUT}\\bad_hash.txt'\n"
        "invoke c TARQ_U2_SignDataDetached \"md5\" \"abc\" -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true string any > '${OUT}\\md5.txt'\n"
        // The filter call drops the store choice.
        "invoke c TARQ_InitCertAppContext true \"Caddock Agent Alpha\" -> true true\n"
        "invoke c TARQ_GetCertAlgorithm -> false null\n"
        "invoke c TARQ_GetCertCN -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true " + std::string(kNotReady) + "\n"
        // An empty display name.
        "invoke c TARQ_InitCertAppContext true \"Caddock Agent Empty\" -> true true\n"
        "invoke c TARQ_SelectUserCerts true -> true void\n"
        "invoke c TARQ_GetCertAlgorithm -> true \"RSA\"\n"
        "invoke c TARQ_GetCertCN -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true \"Query type is not supported.\\n(0xa0071003)\"\n");
    EXPECT_EQ(Out("selected.txt"), SystemErrorText(0));
    const sigcheck::Bytes utf16 = {0x61, 0x00, 0x62, 0x00, 0x63, 0x00};
    const sigcheck::Bytes utf8 = {0x61, 0x62, 0x63};
    const sigcheck::Bytes sha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    const struct {
        const char* file;
        const sigcheck::Bytes* detached;  // null: attached, over utf16
        bool sha256;
    } signatures[] = {
        {"attached", nullptr, false},
        {"detached", &utf16, false},
        {"u2_sha1", &utf8, false},
        {"u2_sha256", &utf8, true},
    };
    for (const auto& sig : signatures) {
        SCOPED_TRACE(sig.file);
        const std::string text = Out(std::string(sig.file) + ".b64");
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        const sigcheck::Bytes der = sigcheck::FromBase64(text);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(sigcheck::CryptoApiVerify(der, sig.detached), "");
        EXPECT_EQ(sigcheck::OpenSslCmsVerify(der, sig.detached, sig.file), "");
        EXPECT_EQ(std::search(der.begin(), der.end(), sha256Oid.begin(), sha256Oid.end()) != der.end(), sig.sha256);
        if (sig.detached == nullptr) {
            // The content is the text's UTF-16LE bytes.
            EXPECT_NE(std::search(der.begin(), der.end(), utf16.begin(), utf16.end()), der.end());
        }
    }
    EXPECT_EQ(Out("empty_source.txt"), SystemErrorText(E_INVALIDARG));
    EXPECT_EQ(Out("empty_hash.txt"), SystemErrorText(E_INVALIDARG));
    EXPECT_EQ(Out("bad_hash.txt"), SystemErrorText(NTE_BAD_ALGID));
    EXPECT_EQ(Out("md5.txt"), SystemErrorText(NTE_BAD_ALGID));
}

}  // namespace
