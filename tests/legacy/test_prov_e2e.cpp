// The older tokens' provider "Dalvern CSP for RVLT v1.0" from end to end,
// as a plain CryptoAPI client meets it over the stand-in token: a new key
// set and an exchange key pair on the token, its public key in Wine's
// rsaenh where our signature verifies, a certificate from the test CA
// written to the token (the device broadcast seen), a PKCS#7 message
// signed through crypt32 with the certificate the provider's store gives
// back (OpenSSL's CMS check against the test CA), and a message rsaenh
// enciphers to that certificate deciphered through our provider.
//
// The signed message and the CA chain are left in the folder
// "prov_e2e_out" beside this program, where the demo has the openssl
// command check the message once more.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/legacy/prov_test_util.h"

namespace {

using namespace provtest;

class ProvE2e : public ProvFixture {
protected:
    static void SetUpTestSuite() {
        Start("prov_e2e");
        if (Q().dll != nullptr) {
            Q().Ctl("pool 1024 1");  // a key pair waiting in the stand-in: quick generation
        }
    }
};

// A top-level window of the test's thread that counts the broadcasts of
// WM_DEVICECHANGE with wParam 0xFFFF it receives.
class BroadcastCounter {
public:
    BroadcastCounter() {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "ProvE2eBroadcastCounter";
        RegisterClassA(&wc);
        hwnd_ = CreateWindowExA(0, wc.lpszClassName, "prov e2e", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                wc.hInstance, nullptr);
        Count() = 0;
    }
    ~BroadcastCounter() {
        if (hwnd_ != nullptr) {
            DestroyWindow(hwnd_);
        }
    }
    BroadcastCounter(const BroadcastCounter&) = delete;
    BroadcastCounter& operator=(const BroadcastCounter&) = delete;

    bool Ok() const { return hwnd_ != nullptr; }
    // Messages sent from other threads arrive while this thread pumps.
    static int Seen() {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&msg);
        }
        return Count();
    }

private:
    static int& Count() {
        static int count = 0;
        return count;
    }
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_DEVICECHANGE && wp == 0xFFFF) {
            ++Count();
            return TRUE;
        }
        return DefWindowProcA(hwnd, msg, wp, lp);
    }
    HWND hwnd_ = nullptr;
};

std::string OutFolder() {
    return xctest::ProgramFolder() + "prov_e2e_out\\";
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
    return ok && written == bytes.size();
}

// OpenSSL's CMS verification of a DER PKCS#7 message against the test
// CA's chain (root and issuing CA).
bool CmsVerifies(const std::vector<uint8_t>& p7) {
    const unsigned char* p = p7.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(p7.size()));
    X509_STORE* store = X509_STORE_new();
    X509* root = testpki::LoadCert("root.pem");
    X509* issuing = testpki::LoadCert("issuing.pem");
    X509_STORE_add_cert(store, root);
    X509_STORE_add_cert(store, issuing);
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    const bool ok = cms != nullptr && root != nullptr && issuing != nullptr &&
                    CMS_verify(cms, nullptr, store, nullptr, nullptr, 0) == 1;
    CMS_ContentInfo_free(cms);
    X509_free(root);
    X509_free(issuing);
    X509_STORE_free(store);
    return ok;
}

TEST_F(ProvE2e, NewKeyPairCertificateSignedAndEnvelopedMessages) {
    Tokens(1);
    Q().Fresh(0);
    Script("");
    // The user's PIN given once through a verify context: the provider's
    // login step takes it from the PIN cache for the calls below, so no
    // dialog is shown (the scripted dialog's log stays empty).
    const HCRYPTPROV login = LoggedIn();
    const char* const container = "E2E Keys";

    // A new key set and an exchange key pair in it.
    Acquired a = Acquire(container, CRYPT_NEWKEYSET);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(CryptGenKey(a.prov, AT_KEYEXCHANGE, 1024u << 16, &pair)) << std::hex << GetLastError();
    DWORD blobLen = 0;
    ASSERT_TRUE(CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, nullptr, &blobLen)) << std::hex << GetLastError();
    std::vector<BYTE> blob(blobLen);
    ASSERT_TRUE(CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, blob.data(), &blobLen)) << std::hex << GetLastError();
    blob.resize(blobLen);
    EXPECT_EQ(148u, blobLen);

    // The public key in rsaenh, where our signature verifies.
    HCRYPTPROV rsaenh = 0;
    ASSERT_TRUE(CryptAcquireContextA(&rsaenh, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(CryptImportKey(rsaenh, blob.data(), blobLen, 0, 0, &pub)) << std::hex << GetLastError();
    static const BYTE kData[] = "Transfer order 31: 250.00 to the account ending 0042.";
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(a.prov, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, kData, sizeof(kData) - 1, 0)) << std::hex << GetLastError();
    BYTE sig[256];
    DWORD sigLen = sizeof(sig);
    ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig, &sigLen)) << std::hex << GetLastError();
    EXPECT_EQ(128u, sigLen);
    CryptDestroyHash(hash);
    HCRYPTHASH theirs = 0;
    ASSERT_TRUE(CryptCreateHash(rsaenh, CALG_SHA1, 0, 0, &theirs));
    ASSERT_TRUE(CryptHashData(theirs, kData, sizeof(kData) - 1, 0));
    EXPECT_TRUE(CryptVerifySignatureA(theirs, sig, sigLen, pub, nullptr, 0)) << std::hex << GetLastError();
    CryptDestroyHash(theirs);

    // A certificate of the test CA for the public key (its DER
    // RSAPublicKey by crypt32's encoder), written to the token: one device
    // broadcast reaches the test's window.
    DWORD derLen = 0;
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), nullptr, &derLen));
    std::vector<uint8_t> rsaPublic(derLen);
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), rsaPublic.data(), &derLen));
    rsaPublic.resize(derLen);
    testpki::UserCert what;
    what.commonName = "XC Test E2E User";
    const std::vector<uint8_t> certDer = testpki::IssueUserCert(rsaPublic, what);
    ASSERT_FALSE(certDer.empty());
    {
        BroadcastCounter counter;
        ASSERT_TRUE(counter.Ok());
        ASSERT_TRUE(CryptSetKeyParam(pair, KP_CERTIFICATE, certDer.data(), 0)) << std::hex << GetLastError();
        EXPECT_EQ(1, BroadcastCounter::Seen());
    }
    CryptDestroyKey(pair);

    // The provider's store gives the certificate back, bound to our
    // provider and the container's exchange key.
    HCERTSTORE store = nullptr;
    DWORD storeLen = sizeof(store);
    ASSERT_TRUE(CryptGetProvParam(a.prov, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &storeLen, 0))
        << std::hex << GetLastError();
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(certDer, std::vector<uint8_t>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
    DWORD infoLen = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &infoLen));
    std::vector<BYTE> infoBytes(infoLen);
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, infoBytes.data(), &infoLen));
    const CRYPT_KEY_PROV_INFO* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(infoBytes.data());
    EXPECT_EQ(std::wstring(L"E2E Keys-EXC"), info->pwszContainerName);
    EXPECT_EQ(std::wstring(L"Dalvern CSP for RVLT v1.0"), info->pwszProvName);
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), info->dwKeySpec);
    EXPECT_TRUE(CryptReleaseContext(a.prov, 0));

    // A PKCS#7 message (SHA-1) signed through crypt32, which reaches our
    // provider by the certificate's key-provider property: OpenSSL's CMS
    // check accepts it against the test CA.
    CRYPT_SIGN_MESSAGE_PARA para = {};
    para.cbSize = sizeof(para);
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = cert;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_OIWSEC_sha1);
    para.cMsgCert = 1;
    para.rgpMsgCert = &cert;
    const BYTE* parts[1] = {kData};
    DWORD partLen[1] = {sizeof(kData) - 1};
    std::vector<BYTE> signedMsg(8192);
    DWORD signedLen = static_cast<DWORD>(signedMsg.size());
    ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, partLen, signedMsg.data(), &signedLen)) << std::hex
                                                                                                 << GetLastError();
    signedMsg.resize(signedLen);
    EXPECT_TRUE(CmsVerifies(signedMsg)) << "OpenSSL's CMS check";
    CreateDirectoryA(OutFolder().c_str(), nullptr);
    EXPECT_TRUE(WriteBytes(OutFolder() + "signed.p7s", signedMsg));
    EXPECT_TRUE(WriteBytes(OutFolder() + "chain.pem", testpki::ReadFile("chain.pem")));

    // A message rsaenh enciphers (3DES) to the certificate, deciphered
    // through our provider the way CryptDecryptMessage does it (which Wine's
    // crypt32 lacks): crypt32 reaches our key by the certificate's
    // key-provider property, and the message's decrypt control imports the
    // content key and deciphers with it there.
    CRYPT_ENCRYPT_MESSAGE_PARA enc = {};
    enc.cbSize = sizeof(enc);
    enc.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    enc.hCryptProv = rsaenh;
    enc.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_DES_EDE3_CBC);
    std::vector<BYTE> envelope(8192);
    DWORD envelopeLen = static_cast<DWORD>(envelope.size());
    ASSERT_TRUE(CryptEncryptMessage(&enc, 1, &cert, kData, sizeof(kData) - 1, envelope.data(), &envelopeLen))
        << std::hex << GetLastError();
    HCRYPTPROV recipient = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &recipient, &spec,
                                                  &mustFree))
        << std::hex << GetLastError();
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), spec);
    HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, msg);
    EXPECT_TRUE(CryptMsgUpdate(msg, envelope.data(), envelopeLen, TRUE)) << std::hex << GetLastError();
    CMSG_CTRL_DECRYPT_PARA dec = {};
    dec.cbSize = sizeof(dec);
    dec.hCryptProv = recipient;
    dec.dwKeySpec = spec;
    dec.dwRecipientIndex = 0;
    EXPECT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &dec)) << std::hex << GetLastError();
    BYTE plain[256] = {};
    DWORD plainLen = sizeof(plain);
    EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, plain, &plainLen)) << std::hex << GetLastError();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kData)),
              std::string(reinterpret_cast<const char*>(plain), plainLen));
    CryptMsgClose(msg);
    if (mustFree) {
        CryptReleaseContext(recipient, 0);
    }

    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    CryptDestroyKey(pub);
    CryptReleaseContext(rsaenh, 0);
    EXPECT_EQ("", CallsLog());
    EXPECT_TRUE(CryptReleaseContext(login, 0));
}

}  // namespace
