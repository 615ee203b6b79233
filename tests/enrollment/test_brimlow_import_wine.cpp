// A whole double-certificate enrolment on Wine's rsaenh providers, as a
// bank's page drives it: host scripts (tests/nphost) on the plug-in's test
// flavour make the double request, the test certification authority
// (bin/pki/test-ca.sh, run natively) issues the signing and encryption
// certificates and the encrypted key envelope, and the page imports them.
// Oracles: Wine's crypt32 ("MY" entries, their key provider information,
// the imported keys signing and deciphering through CryptoAPI) and
// OpenSSL's libcrypto (the signatures verified and the data enciphered
// with the issued certificates), the authority's own fixtures for the bad
// envelopes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <windows.h>

#include <wincrypt.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/enrollment/brimlow_page.h"
#include "tests/enrollment/container_keys.h"
#include "tests/enrollment/rsa_sign_check.h"
#include "tests/enrollment/test_ca_run.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Provider names go to the page's TARQ_SetCSPInfo, to CryptAcquireContextA and to container
// deletion, and ExpectBound compares the name stored in each "MY" entry with these exact strings.
const char kBase[] = "Microsoft Base Cryptographic Provider v1.0";
const char kEnhanced[] = "Microsoft Enhanced Cryptographic Provider v1.0";
// Subject distinguished name that each test passes to TARQ_PKCS10CertRequisition.
const char kSubject[] = "CN=Brimlow Import,OU=Enrolment,O=Test Bank,C=CN";

using brimlowtest::OutDir;
using brimlowtest::Page;
using brimlowtest::ReadFile;
using brimlowtest::Wide;

// Copies a file's contents byte for byte, so DER files and text files are read the same way; an
// empty file gives an empty vector.
Bytes ReadBytes(const std::string& path) {
    const std::string s = ReadFile(path);
    return Bytes(s.begin(), s.end());
}

// ---- "MY" ----

struct MyEntry {
    // Exact encoded certificate; entries are matched by comparing these bytes.
    Bytes der;
    std::wstring container, provider;
    DWORD provType = 0, keySpec = 0;
    // Stays false when the entry has no key provider information, and then container and provider
    // stay empty and provType and keySpec stay zero.
    bool hasInfo = false;
};

// Takes a fresh snapshot of the current user's "MY" store on each call; if the store cannot be
// opened the result is empty, so Count reports zero.
std::vector<MyEntry> MyEntries() {
    std::vector<MyEntry> out;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) return out;
    // CertEnumCertificatesInStore frees the context passed back to it, so the loop needs no
    // explicit free for each certificate.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store, c)) {
        MyEntry e;
        e.der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        DWORD n = 0;
        // The first call, with a null buffer, only reports the size of the property in n; the
        // second call fills a buffer of that size.
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
            Bytes info(n);
            if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &n)) {
                // The strings in CRYPT_KEY_PROV_INFO point into the info buffer, which is freed at
                // the end of this block, so they are copied into wstrings here.
                auto* p = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data());
                e.hasInfo = true;
                // A missing name becomes an empty string, so comparing it against an expected
                // container fails instead of crashing.
                e.container = p->pwszContainerName ? p->pwszContainerName : L"";
                e.provider = p->pwszProvName ? p->pwszProvName : L"";
                e.provType = p->dwProvType;
                e.keySpec = p->dwKeySpec;
            }
        }
        out.push_back(e);
    }
    CertCloseStore(store, 0);
    return out;
}

// Sorting makes two snapshots compare equal whatever the enumeration order; duplicates are kept,
// so an extra copy of an existing certificate still shows as a change.
std::vector<Bytes> MyEncodings() {
    std::vector<Bytes> all;
    for (const MyEntry& e : MyEntries()) all.push_back(e.der);
    std::sort(all.begin(), all.end());
    return all;
}

// Removes the "MY" entries bound to container.
void RemoveMyEntries(const std::string& container) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) return;
    const std::wstring wanted = Wide(container);
    // The loop advances by hand because a deleted certificate must not be handed back to the
    // enumerator.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;) {
        DWORD n = 0;
        bool ours = false;
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
            Bytes info(n);
            if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &n)) {
                auto* p = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data());
                // Entries with no provider information, or bound to another container, are left in
                // place.
                ours = p->pwszContainerName && wanted == p->pwszContainerName;
            }
        }
        if (ours) {
            // The enumerator frees c when it advances and CertDeleteCertificateFromStore frees its
            // argument, so a duplicate holds a reference that stays valid for the delete after c
            // has moved on.
            PCCERT_CONTEXT copy = CertDuplicateCertificateContext(c);
            c = CertEnumCertificatesInStore(store, c);
            CertDeleteCertificateFromStore(copy);
        } else {
            c = CertEnumCertificatesInStore(store, c);
        }
    }
    CertCloseStore(store, 0);
}

// ---- OpenSSL on the issued certificates ----

EVP_PKEY* CertKey(const Bytes& der) {
    const unsigned char* p = der.data();
    // Returns nullptr for bad DER; otherwise the caller owns the returned key and must free it
    // with EVP_PKEY_free.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return nullptr;
    EVP_PKEY* key = X509_get_pubkey(x);
    X509_free(x);
    return key;
}

// RSA PKCS#1 v1.5 encryption with the certificate's public key; the first EVP_PKEY_encrypt call
// only sizes the output. Any failure returns an empty vector, which callers treat as fatal.
Bytes OpenSslEncipher(const Bytes& certDer, const Bytes& data) {
    EVP_PKEY* key = CertKey(certDer);
    if (key == nullptr) return {};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out;
    size_t n = 0;
    if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &n, data.data(), data.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_encrypt(ctx, out.data(), &n, data.data(), data.size()) == 1) {
            out.resize(n);
        } else {
            out.clear();
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

// The key a certificate's "MY" entry names, through
// CryptAcquireCertificatePrivateKey: signs a nonce with SHA-1 (OpenSSL
// verifies it with the certificate) and deciphers what OpenSSL enciphered
// for the certificate.
void KeyWorksForItsCertificate(const Bytes& certDer, DWORD expectedSpec, bool decipher) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_NE(store, nullptr);
    // A temporary context built from the DER is used only as the CERT_FIND_EXISTING search key,
    // and it is freed as soon as the stored entry is found.
    PCCERT_CONTEXT probe = CertCreateCertificateContext(X509_ASN_ENCODING, certDer.data(), (DWORD)certDer.size());
    ASSERT_NE(probe, nullptr);
    PCCERT_CONTEXT c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, probe, nullptr);
    CertFreeCertificateContext(probe);
    ASSERT_NE(c, nullptr) << "not in MY";
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    // With no flags, the key is located through the entry's key provider information, so this only
    // succeeds when the import bound the entry to a real container. mustFree decides whether the
    // provider is released at the end.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &prov, &spec, &mustFree)) << GetLastError();
    EXPECT_EQ(spec, expectedSpec);
    // A fresh random 32-byte nonce is both signed and enciphered.
    Bytes nonce(32);
    RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    EVP_PKEY* certKey = CertKey(certDer);
    EXPECT_TRUE(enrolltest::RsaSha1SignatureVerifies(prov, spec, certKey, nonce))
        << "OpenSSL refuses the key's signature";
    EVP_PKEY_free(certKey);
    if (decipher) {
        Bytes cipher = OpenSslEncipher(certDer, nonce);
        ASSERT_FALSE(cipher.empty());
        // OpenSSL writes the ciphertext big-endian while CryptDecrypt reads it little-endian, so
        // the bytes are reversed first.
        std::reverse(cipher.begin(), cipher.end());
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(prov, spec, &key));
        DWORD len = static_cast<DWORD>(cipher.size());
        // Decryption works in place with Final TRUE; len shrinks from the modulus size (128 bytes
        // for 1024 bits) to the plaintext length, 32 for the nonce.
        EXPECT_TRUE(CryptDecrypt(key, 0, TRUE, 0, cipher.data(), &len)) << GetLastError();
        cipher.resize(len);
        EXPECT_EQ(cipher, nonce) << "the imported key does not decipher what OpenSSL enciphered";
        CryptDestroyKey(key);
    }
    if (mustFree) CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
}

// The exchange key of a container, or empty.
Bytes ExchangeKey(const std::string& container, const char* provider) {
    HCRYPTPROV prov = 0;
    // Flags 0 opens an existing container only; any failure gives an empty key, and the fixture
    // loop compares these before and after each import.
    if (!CryptAcquireContextA(&prov, container.c_str(), provider, PROV_RSA_FULL, 0)) return {};
    Bytes key = enrolltest::RsaKeyOf(prov, AT_KEYEXCHANGE);
    CryptReleaseContext(prov, 0);
    return key;
}

size_t Count(const std::vector<MyEntry>& all, const Bytes& der) {
    // Counts the entries whose encoding matches exactly, so a duplicate import shows up as 2.
    return std::count_if(all.begin(), all.end(), [&](const MyEntry& e) { return e.der == der; });
}

void ExpectBound(const Bytes& der, const std::string& container, const char* provider, DWORD spec) {
    // Requires exactly one entry for der; its provider information must name container, provider,
    // PROV_RSA_FULL and spec. If no entry matches, only the count check fails.
    const std::vector<MyEntry> all = MyEntries();
    EXPECT_EQ(Count(all, der), 1u);
    for (const MyEntry& e : all) {
        if (e.der != der) continue;
        EXPECT_TRUE(e.hasInfo);
        EXPECT_EQ(e.container, Wide(container));
        EXPECT_EQ(e.provider, Wide(provider));
        EXPECT_EQ(e.provType, static_cast<DWORD>(PROV_RSA_FULL));
        EXPECT_EQ(e.keySpec, spec);
    }
}

// One enrolment: the double request in a page, the authority's run, the
// imports in the same page.
struct Enrolment {
    const char* provider;
    int bits;
    const char* name;
    // When set, the authority runs in "fixtures" mode and the test then replays its bad and odd
    // envelopes.
    bool fixtures;
};

class BrimlowImport : public ::testing::TestWithParam<Enrolment> {};

TEST_P(BrimlowImport, DoubleEnrolmentLandsInMyAndTheKeysWorkForOpenSsl) {
    const Enrolment& e = GetParam();
    // Output files are named after the parameter, so the three runs do not overwrite each other's
    // requests or certificates.
    const std::string out = OutDir() + "\\" + e.name;
    const std::string ca = out + "-ca";
    Page page;
    // Each script line gives the expected results after "->", and "> 'file'" stores the returned
    // string in the file that is read back below.
    ASSERT_TRUE(page.Run(std::string("invoke b TARQ_SetCSPInfo ") + std::to_string(e.bits) + " \"" + e.provider +
                         "\" -> true true\n"
                         "invoke b TARQ_SetKeyAlgorithm \"RSA\" -> true true\n"
                         "invoke b TARQ_PKCS10CertRequisition \"" +
                         kSubject + "\" 2 0 -> true string any > '" + out +
                         ".b64'\n"
                         "invoke b TARQ_GetContainer -> true string any > '" +
                         out + ".box'\n"));
    const std::string container = ReadFile(out + ".box");
    // The container name must be exactly 38 characters; otherwise the test stops before the
    // cleanup object exists.
    ASSERT_EQ(container.size(), 38u);
    // Declared once the container name is known, so that on every later exit, including a failed
    // ASSERT, its destructor removes the "MY" entries bound to the container and deletes the
    // container.
    struct Cleanup {
        std::string container;
        const char* provider;
        ~Cleanup() {
            RemoveMyEntries(container);
            enrolltest::DeleteContainer(Wide(container).c_str(), Wide(provider).c_str());
        }
    } cleanup{container, e.provider};

    // The authority enciphers for the request's exchange key ("-"), the key
    // the plug-in deciphers with in that container.
    const testca::Result r = testca::Issue(e.fixtures ? "fixtures" : "issue", "rsa", e.bits, out + ".b64", "-", ca);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes signDer = ReadBytes(ca + "\\sign.der");
    const Bytes encDer = ReadBytes(ca + "\\enc.der");
    // The names defined here are substituted as ${NAME} in later scripts, and redefining ENVELOPE
    // and ENC below switches the inputs for each fixture.
    page.Define("BOX", container);
    page.Define("SIGN", ReadFile(ca + "\\sign.txt"));
    page.Define("ENC", ReadFile(ca + "\\enc.txt"));
    page.Define("ENVELOPE", ReadFile(ca + "\\envelope.txt"));
    // Both imports must report success, and the last error text must end with code 0x00000000.
    ASSERT_TRUE(
        page.Run("invoke b TARQ_ImportSignCert 2 \"${SIGN}\" \"${BOX}\" -> true true\n"
                 "invoke b TARQ_ImportEncryptCert \"${ENVELOPE}\" \"${ENC}\" \"${BOX}\" 0 "
                 "-> true true\n"
                 "invoke b GetLastErrorDesc -> true string ~ '\\(0x00000000\\)$'\n"));
    ExpectBound(signDer, container, e.provider, AT_SIGNATURE);
    ExpectBound(encDer, container, e.provider, AT_KEYEXCHANGE);
    // A second import replaces the entry.
    page.Run("invoke b TARQ_ImportSignCert 2 \"${SIGN}\" \"${BOX}\" -> true true\n");
    EXPECT_EQ(Count(MyEntries(), signDer), 1u);
    {
        SCOPED_TRACE("signing key");
        KeyWorksForItsCertificate(signDer, AT_SIGNATURE, false);
    }
    {
        SCOPED_TRACE("encryption key");
        KeyWorksForItsCertificate(encDer, AT_KEYEXCHANGE, true);
    }
    // Only the parameter with fixtures set goes on to the fixture pass.
    if (!e.fixtures) return;

    // The authority's fixtures: each bad one gives its code and changes
    // neither "MY" nor the container's exchange key; then the odd ones
    // that must import (a 32-byte session key, a short coefficient).
    std::istringstream lines(ReadFile(ca + "\\fixtures.txt"));
    std::string name, code, envelope, cert;
    std::vector<std::string> positives;
    int bad = 0;
    // Each line holds a name, an expected code, an envelope file and a certificate file. Code "0"
    // marks a fixture that must import; those are collected and run after every bad one.
    while (lines >> name >> code >> envelope >> cert) {
        if (code == "0") {
            positives.push_back(name + " " + envelope + " " + cert);
            continue;
        }
        SCOPED_TRACE(name);
        ++bad;
        // Lowercased because the message must end with the code in lowercase hex; for example, a
        // code of A0071403 must match "(0xa0071403)" at the end.
        std::string lower = code;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // Snapshots are taken again for each fixture, so each one is judged only against the state
        // it found.
        const std::vector<Bytes> myBefore = MyEncodings();
        const Bytes keyBefore = ExchangeKey(container, e.provider);
        page.Define("ENVELOPE", ReadFile(ca + "\\" + envelope));
        page.Define("ENC", ReadFile(ca + "\\" + cert));
        // The plug-in's own codes carry their English message first.
        std::string text;
        // Codes not listed leave text empty, and then the pattern checks only the code at the end.
        if (lower == "a0071403") text = "^Import encrypt certificate failed\\.";
        if (lower == "a0071404") text = "^Invalid device type of generating encrypt cert key\\.";
        if (lower == "a0071405") text = "^Invalid encrypt type used for encrypting private key\\.";
        if (lower == "a0071406") text = "^Invalid session key type used for encrypting private key\\.";
        page.Run("invoke b TARQ_ImportEncryptCert \"${ENVELOPE}\" \"${ENC}\" \"${BOX}\" 0 -> false false\n"
                 "invoke b GetLastErrorDesc -> true string ~ '" + text + "[\\s\\S]*\\(0x" + lower + "\\)$'\n");
        EXPECT_TRUE(MyEncodings() == myBefore) << "MY changed";
        EXPECT_EQ(ExchangeKey(container, e.provider), keyBefore) << "the container's exchange key changed";
    }
    // At least 14 bad fixtures and exactly 2 that import must be present, so a short or misread
    // fixtures.txt fails here.
    EXPECT_GE(bad, 14);
    ASSERT_EQ(positives.size(), 2u);
    for (const std::string& p : positives) {
        std::istringstream fields(p);
        fields >> name >> envelope >> cert;
        SCOPED_TRACE(name);
        page.Define("ENVELOPE", ReadFile(ca + "\\" + envelope));
        page.Define("ENC", ReadFile(ca + "\\" + cert));
        page.Run(
            "invoke b TARQ_ImportEncryptCert \"${ENVELOPE}\" \"${ENC}\" "
            "\"${BOX}\" 0 -> true true\n");
        // Drops the last four characters of the certificate's file name, e.g. "odd.txt" becomes
        // "odd", and reads the matching ".der".
        const Bytes der = ReadBytes(ca + "\\" + cert.substr(0, cert.size() - 4) + ".der");
        // Each positive fixture replaces the container's exchange key and its entry, so both the
        // binding and the new key are checked again.
        ExpectBound(der, container, e.provider, AT_KEYEXCHANGE);
        KeyWorksForItsCertificate(der, AT_KEYEXCHANGE, true);
    }
}

// The temporary key's route: the authority enciphers the encryption key
// for TARQ_GetTempPublickey's key (its text as the page has it), which
// lives in a container of its own; the signing certificate is for a single
// request's exchange key in another container.
TEST(BrimlowImportTemporaryKey, EncryptionKeyReplacesTheTemporaryKeyInItsContainer) {
    const std::string out = OutDir() + "\\temporary";
    const std::string ca = out + "-ca";
    Page page;
    // The temporary key is requested before the certificate request, and the container is queried
    // after each step, giving the temporary key's container and then the request's container.
    ASSERT_TRUE(page.Run(std::string("invoke b TARQ_SetCSPInfo 1024 \"") + kEnhanced +
                         "\" -> true true\n"
                         "invoke b TARQ_SetKeyAlgorithm \"RSA\" -> true true\n"
                         "invoke b TARQ_GetTempPublickey -> true string any > '" + out + ".tmp'\n"
                         "invoke b TARQ_GetContainer -> true string any > '" + out + ".tbox'\n"
                         "invoke b TARQ_PKCS10CertRequisition \"" + kSubject + "\" 1 0 -> true string any > '" +
                         out + ".b64'\n"
                         "invoke b TARQ_GetContainer -> true string any > '" + out + ".box'\n"));
    const std::string temporary = ReadFile(out + ".tbox");
    const std::string container = ReadFile(out + ".box");
    ASSERT_EQ(temporary.size(), 38u);
    ASSERT_EQ(container.size(), 38u);
    // The two containers must be distinct for the test to show that the encryption key goes into
    // the temporary one.
    ASSERT_NE(temporary, container);
    struct Cleanup {
        std::vector<std::string> containers;
        ~Cleanup() {
            for (const std::string& c : containers) {
                RemoveMyEntries(c);
                enrolltest::DeleteContainer(Wide(c).c_str(), Wide(kEnhanced).c_str());
            }
        }
    } cleanup{{temporary, container}};
    // The temporary exchange key is saved before the import so its replacement can be detected.
    const Bytes temporaryKey = ExchangeKey(temporary, kEnhanced);

    // The temporary public key's text is given to the authority in place of "-", so the envelope
    // is enciphered for that key and not for the request's key.
    const testca::Result r = testca::Issue("issue", "rsa", 1024, out + ".b64", out + ".tmp", ca);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes signDer = ReadBytes(ca + "\\sign.der");
    const Bytes encDer = ReadBytes(ca + "\\enc.der");
    page.Define("BOX", container);
    page.Define("TBOX", temporary);
    page.Define("SIGN", ReadFile(ca + "\\sign.txt"));
    page.Define("ENC", ReadFile(ca + "\\enc.txt"));
    page.Define("ENVELOPE", ReadFile(ca + "\\envelope.txt"));
    // The encryption certificate is imported into TBOX, and afterwards the container the page
    // reports must be TBOX.
    ASSERT_TRUE(page.Run("invoke b TARQ_ImportSignCert 1 \"${SIGN}\" \"${BOX}\" -> true true\n"
                         "invoke b TARQ_ImportEncryptCert \"${ENVELOPE}\" \"${ENC}\" \"${TBOX}\" 0 -> true true\n"
                         "invoke b TARQ_GetContainer -> true \"${TBOX}\"\n"));
    // The single request produced only an exchange key, so the signing certificate is bound with
    // AT_KEYEXCHANGE in the request's container.
    ExpectBound(signDer, container, kEnhanced, AT_KEYEXCHANGE);
    ExpectBound(encDer, temporary, kEnhanced, AT_KEYEXCHANGE);
    EXPECT_NE(ExchangeKey(temporary, kEnhanced), temporaryKey) << "the temporary key is still there";
    {
        SCOPED_TRACE("signing key");
        // Only the signature is checked for this key; deciphering is tested through the encryption
        // certificate.
        KeyWorksForItsCertificate(signDer, AT_KEYEXCHANGE, false);
    }
    {
        SCOPED_TRACE("encryption key");
        KeyWorksForItsCertificate(encDer, AT_KEYEXCHANGE, true);
    }
}

// The name field supplies each test-name suffix and output prefix; only enhanced1024 runs the
// fixture pass.
INSTANTIATE_TEST_SUITE_P(Providers, BrimlowImport,
                         ::testing::Values(Enrolment{kEnhanced, 1024, "enhanced1024", true},
                                           Enrolment{kEnhanced, 2048, "enhanced2048", false},
                                           Enrolment{kBase, 1024, "base1024", false}),
                         [](const ::testing::TestParamInfo<Enrolment>& i) { return std::string(i.param.name); });

}  // namespace
