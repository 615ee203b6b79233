// The encryption import's key work under Wine, 32- and 64-bit, on Wine's
// rsaenh with OpenSSL (the mingw libcrypto) as the other side: OpenSSL
// makes the keys, enciphers the session key for the container's exchange
// key and the data under the session key, verifies the signatures of the
// imported keys and parses the provider package.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "plugins/enrollment/cert_import.h"
#include "plugins/enrollment/encrypt_import.h"
#include "plugins/framework/asn1_engine.h"
#include "tests/enrollment/container_keys.h"
#include "tests/enrollment/rsa_sign_check.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const wchar_t kEnhanced[] = L"Microsoft Enhanced Cryptographic Provider v1.0";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> Pkey;

Bytes Random(size_t n) {
    Bytes b(n);
    EXPECT_EQ(1, RAND_bytes(b.data(), static_cast<int>(n)));
    return b;
}

KeyBytes KeyOf(const Bytes& b) {
    KeyBytes k;
    EXPECT_TRUE(k.Assign(b.data(), b.size()));
    return k;
}

Pkey GenerateRsa(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    EXPECT_NE(nullptr, key);
    return Pkey(key);
}

// The eight numbers of a key: n e d p q dp dq qinv.
std::vector<BIGNUM*> NumbersOf(EVP_PKEY* key) {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::vector<BIGNUM*> numbers;
    for (const char* name : names) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(1, EVP_PKEY_get_bn_param(key, name, &bn)) << name;
        numbers.push_back(bn);
    }
    return numbers;
}

void FreeNumbers(std::vector<BIGNUM*>* numbers) {
    for (BIGNUM* bn : *numbers) BN_clear_free(bn);
    numbers->clear();
}

// DER of one element (short or long form length).
void PutElement(Bytes* out, uint8_t tag, const Bytes& value) {
    out->push_back(tag);
    size_t n = value.size();
    if (n < 0x80) {
        out->push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n));
        out->push_back(static_cast<uint8_t>(0x80 | len.size()));
        out->insert(out->end(), len.begin(), len.end());
    }
    out->insert(out->end(), value.begin(), value.end());
}

// PKCS#1 RSAPrivateKey DER of the numbers, written here so that a key's
// primes can be taken in either order.
Bytes Pkcs1Der(const std::vector<BIGNUM*>& numbers) {
    Bytes content = {0x02, 0x01, 0x00};
    for (const BIGNUM* bn : numbers) {
        Bytes value(BN_num_bytes(bn));
        BN_bn2bin(bn, value.data());
        if (value.empty() || (value[0] & 0x80)) value.insert(value.begin(), 0);
        PutElement(&content, 0x02, value);
    }
    Bytes der;
    PutElement(&der, 0x30, content);
    return der;
}

// The numbers of a key with the primes swapped: q p, dq dp, p^-1 mod q.
std::vector<BIGNUM*> Swapped(const std::vector<BIGNUM*>& k) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* inverse = BN_mod_inverse(nullptr, k[3], k[4], ctx);
    BN_CTX_free(ctx);
    return {BN_dup(k[0]), BN_dup(k[1]), BN_dup(k[2]), BN_dup(k[4]), BN_dup(k[3]), BN_dup(k[6]), BN_dup(k[5]),
            inverse};
}

// kAnyShort as the coefficient's width: a key where d, an exponent or the
// coefficient is a byte short (any of them).
const int kAnyShort = -1;

// True when every number has its full width for a key of bits: primes and
// their exponents bits/16 bytes, d bits/8, the coefficient coefficientBytes;
// for kAnyShort, when one of d, the exponents and the coefficient is short.
bool Widths(const std::vector<BIGNUM*>& k, int bits, int coefficientBytes) {
    if (coefficientBytes == kAnyShort) {
        return BN_num_bytes(k[2]) < bits / 8 || BN_num_bytes(k[5]) < bits / 16 || BN_num_bytes(k[6]) < bits / 16 ||
               BN_num_bytes(k[7]) < bits / 16;
    }
    return BN_num_bytes(k[0]) == bits / 8 && BN_num_bytes(k[2]) == bits / 8 && BN_num_bytes(k[3]) == bits / 16 &&
           BN_num_bytes(k[4]) == bits / 16 && BN_num_bytes(k[5]) == bits / 16 && BN_num_bytes(k[6]) == bits / 16 &&
           BN_num_bytes(k[7]) == coefficientBytes;
}

// A PKCS#1 DER of bits whose fields have full width (the coefficient
// coefficientBytes), within a cap of tries; empty when none came.
Bytes KeyDerWithWidths(int bits, int coefficientBytes, int cap, Pkey* publicKey) {
    for (int i = 0; i < cap; ++i) {
        Pkey key = GenerateRsa(bits);
        std::vector<BIGNUM*> numbers = NumbersOf(key.get());
        for (int swap = 0; swap < 2; ++swap) {
            std::vector<BIGNUM*> use = swap ? Swapped(numbers) : NumbersOf(key.get());
            bool ok = Widths(use, bits, coefficientBytes);
            Bytes der = ok ? Pkcs1Der(use) : Bytes();
            FreeNumbers(&use);
            if (ok) {
                FreeNumbers(&numbers);
                *publicKey = std::move(key);
                return der;
            }
        }
        FreeNumbers(&numbers);
    }
    return {};
}

// A throw-away container of the Enhanced provider, deleted at the end.
struct TempContainer {
    std::wstring name;
    HCRYPTPROV prov = 0;
    explicit TempContainer(const wchar_t* base) : name(base) {
        name += std::to_wstring(GetCurrentProcessId());
        CryptAcquireContextW(&prov, name.c_str(), kEnhanced, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        prov = 0;
        EXPECT_TRUE(CryptAcquireContextW(&prov, name.c_str(), kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    }
    ~TempContainer() {
        if (prov) CryptReleaseContext(prov, 0);
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, name.c_str(), kEnhanced, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
};

// The OpenSSL public key of a context's key of spec.
Pkey PublicKeyOf(HCRYPTPROV prov, DWORD spec) {
    DWORD len = 0;
    if (!CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, nullptr, &len)) return nullptr;
    Bytes info(len);
    auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
    if (!CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, spki, &len)) return nullptr;
    DWORD derLen = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, spki, nullptr, &derLen)) return nullptr;
    Bytes der(derLen);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, spki, der.data(), &derLen)) return nullptr;
    const unsigned char* p = der.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(derLen)));
}

// A self-signed certificate of key (DER), as the authority would make it
// for the key it made.
Bytes CertificateOf(EVP_PKEY* key) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("encryption"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    Bytes out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

Bytes OpenSslEncipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr));
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n1 + n2);
    return out;
}

bool ContainerOpens(const wchar_t* container, const wchar_t* provider) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container, provider, PROV_RSA_FULL, 0)) return false;
    CryptReleaseContext(prov, 0);
    return true;
}

// The session key goes in through the exponent-of-one key; OpenSSL's
// des-ede3-ecb ciphertext (PKCS#5 padding) of any length deciphers.
TEST(EncryptImportSessionKey, OpenSslTripleDesDataDeciphersThroughTheExponentOneKey) {
    const Bytes sessionKey = Random(24);
    for (size_t length : {1u, 8u, 611u}) {
        SCOPED_TRACE(length);
        const Bytes plain = Random(length);
        const Bytes cipher = OpenSslEncipher(EVP_des_ede3_ecb(), sessionKey, plain);
        KeyBytes out;
        ASSERT_EQ(S_OK, DecryptPrivateKeywithSessionKey(KeyOf(cipher), CALG_3DES, KeyOf(sessionKey), &out));
        EXPECT_EQ(plain, Bytes(out.data(), out.data() + out.size()));
    }
    EXPECT_TRUE(ContainerOpens(kExponentOneContainer, kExponentOneProvider));
    // A session key longer than the algorithm's, or of an algorithm the
    // provider lacks, never reaches the data.
    KeyBytes out;
    const Bytes cipher = OpenSslEncipher(EVP_des_ede3_ecb(), sessionKey, Random(16));
    EXPECT_EQ(kEnvelopeFormatError, DecryptPrivateKeywithSessionKey(KeyOf(cipher), CALG_3DES, KeyOf(Random(32)), &out));
    EXPECT_EQ(kEnvelopeFormatError, DecryptPrivateKeywithSessionKey(KeyOf(cipher), 0x660F, KeyOf(sessionKey), &out));
    EXPECT_TRUE(out.empty());
}

// The authority wraps 24 or 32 bytes with PKCS#1 v1.5 for the container's
// exchange key and sends them big-endian: the 3DES key comes back.
TEST(EncryptImportSessionKey, WrappedForTheTemporaryKeyGivesTwentyFourBytes) {
    TempContainer temp(L"encimport-temp-");
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGenKey(temp.prov, AT_KEYEXCHANGE, (1024u << 16), &exchange));
    CryptDestroyKey(exchange);
    // rsaenh stores the new pair when the context that made it goes.
    CryptReleaseContext(temp.prov, 0);
    ASSERT_TRUE(CryptAcquireContextW(&temp.prov, temp.name.c_str(), kEnhanced, PROV_RSA_FULL, 0));
    Pkey wrapKey = PublicKeyOf(temp.prov, AT_KEYEXCHANGE);
    ASSERT_TRUE(wrapKey);
    for (size_t length : {24u, 32u}) {
        SCOPED_TRACE(length);
        const Bytes plain = Random(length);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(wrapKey.get(), nullptr);
        ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
        size_t outLen = 0;
        ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &outLen, plain.data(), plain.size()));
        Bytes wrapped(outLen);
        ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, wrapped.data(), &outLen, plain.data(), plain.size()));
        EVP_PKEY_CTX_free(ctx);
        wrapped.resize(outLen);
        HCRYPTPROV prov = 0;
        KeyBytes sessionKey;
        EXPECT_EQ(S_OK, DecryptSessionKeywithTempKey(kEnhanced, temp.name.c_str(), L"RSA", KeyOf(wrapped), &prov,
                                                     &sessionKey));
        EXPECT_NE(0u, prov);
        if (prov) CryptReleaseContext(prov, 0);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 24),
                  Bytes(sessionKey.data(), sessionKey.data() + sessionKey.size()));
    }
}

// Signs sha1(message) with the context's exchange key; OpenSSL verifies.
bool SignatureVerifies(HCRYPTPROV prov, EVP_PKEY* publicKey) {
    return enrolltest::RsaSha1SignatureVerifies(prov, AT_KEYEXCHANGE, publicKey, Random(40));
}

struct BlobCase {
    int bits;
    int coefficientBytes;  // bits/16, one less, or kAnyShort
    int cap;
};

// OpenSSL's keys become PRIVATEKEYBLOBs that rsaenh imports and signs with;
// a coefficient one byte short is zero-extended, and so are a short private
// exponent and short exponents (a key in about 64 has one).
TEST(EncryptImportKeyBlob, OpenSslKeysImportAndSign) {
    const BlobCase cases[] = {{1024, 64, 50}, {2048, 128, 50}, {512, 31, 3000}, {512, kAnyShort, 3000}};
    for (const BlobCase& c : cases) {
        SCOPED_TRACE(c.bits);
        SCOPED_TRACE(c.coefficientBytes);
        Pkey key;
        const Bytes der = KeyDerWithWidths(c.bits, c.coefficientBytes, c.cap, &key);
        ASSERT_FALSE(der.empty());
        KeyBytes blob;
        ASSERT_EQ(S_OK, getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(der.data(), der.size(), c.bits, &blob));
        ASSERT_EQ(20u + 9u * c.bits / 16, blob.size());
        TempContainer target(L"encimport-blob-");
        HCRYPTKEY imported = 0;
        ASSERT_TRUE(CryptImportKey(target.prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported))
            << std::hex << GetLastError();
        CryptDestroyKey(imported);
        EXPECT_TRUE(SignatureVerifies(target.prov, key.get()));
    }
}

// A key of another length than the configured one is a format error.
TEST(EncryptImportKeyBlob, KeyOfAnotherLengthIsRefused) {
    const struct {
        int keyBits;
        long configured;
    } cases[] = {{1024, 2048}, {2048, 1024}, {1024, 1040}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        Pkey key;
        const Bytes der = KeyDerWithWidths(c.keyBits, c.keyBits / 16, 50, &key);
        ASSERT_FALSE(der.empty());
        KeyBytes blob;
        EXPECT_EQ(kEnvelopeFormatError,
                  getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(der.data(), der.size(), c.configured, &blob));
        EXPECT_TRUE(blob.empty());
    }
}

// Deletes the user's "MY" entry of the certificate der, if any.
void RemoveFromMy(const Bytes& der) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (!my) return;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (cert) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
        if (found) CertDeleteCertificateFromStore(found);
        CertFreeCertificateContext(cert);
    }
    CertCloseStore(my, 0);
}

// In a Microsoft provider the deciphered key is checked against the
// certificate before it is imported: a certificate for another key leaves
// the container's key as it was; the matching one replaces it.
TEST(EncryptImportKeyBlob, CertificateForAnotherKeyLeavesTheContainer) {
    TempContainer temp(L"encimport-check-");
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGenKey(temp.prov, AT_KEYEXCHANGE, (1024u << 16), &exchange));
    CryptDestroyKey(exchange);
    const Bytes before = enrolltest::RsaKeyOf(temp.prov, AT_KEYEXCHANGE);
    Pkey key, other;
    const Bytes der = KeyDerWithWidths(1024, 64, 50, &key);
    ASSERT_FALSE(der.empty());
    other = GenerateRsa(1024);
    const Bytes otherCert = CertificateOf(other.get());
    const Bytes cert = CertificateOf(key.get());

    EXPECT_EQ(NTE_BAD_PUBLIC_KEY, ImportEncryptCert_RSA(temp.name.c_str(), otherCert.data(),
                                                        static_cast<DWORD>(otherCert.size()), kEnhanced, temp.prov,
                                                        1024, KeyOf(der), 0));
    EXPECT_EQ(before, enrolltest::RsaKeyOf(temp.prov, AT_KEYEXCHANGE));

    // The matching certificate: the key replaces the temporary one and the
    // certificate enters "MY".
    EXPECT_EQ(S_OK, ImportEncryptCert_RSA(temp.name.c_str(), cert.data(), static_cast<DWORD>(cert.size()), kEnhanced,
                                          temp.prov, 1024, KeyOf(der), 0));
    EXPECT_NE(before, enrolltest::RsaKeyOf(temp.prov, AT_KEYEXCHANGE));
    EXPECT_TRUE(SignatureVerifies(temp.prov, key.get()));
    RemoveFromMy(cert);
}

// A deciphered key whose first header cannot be read (the reader's code
// is not negative) is refused with that code before anything else: the
// certificate is not even looked at, and the container keeps its key.
TEST(EncryptImportKeyBlob, AnUnreadableKeyIsRefusedWithTheReadersCode) {
    TempContainer temp(L"encimport-unreadable-");
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGenKey(temp.prov, AT_KEYEXCHANGE, (1024u << 16), &exchange));
    CryptDestroyKey(exchange);
    const Bytes before = enrolltest::RsaKeyOf(temp.prov, AT_KEYEXCHANGE);
    Pkey key;
    const Bytes der = KeyDerWithWidths(1024, 64, 50, &key);
    ASSERT_GT(der.size(), 100u);
    const Bytes cert = CertificateOf(key.get());
    const Bytes cut(der.begin(), der.begin() + 100);  // its length runs past the bytes
    EXPECT_EQ(static_cast<HRESULT>(kAsn1FirstHeaderFailed),
              ImportEncryptCert_RSA(temp.name.c_str(), cert.data(), static_cast<DWORD>(cert.size()), kEnhanced,
                                    temp.prov, 1024, KeyOf(cut), 0));
    EXPECT_EQ(before, enrolltest::RsaKeyOf(temp.prov, AT_KEYEXCHANGE));
}

// The provider package as OpenSSL's DER parser reads it.
TEST(EncryptImportPackage, FiveElementsInOrder) {
    for (size_t sessionLength : {16u, 128u, 256u}) {
        SCOPED_TRACE(sessionLength);
        const Bytes session = Random(sessionLength), privateKey = Random(656);
        std::vector<uint8_t> package;
        ASSERT_EQ(S_OK, ComposeRSAEVPPrivateKey(KeyOf(privateKey), KeyOf(session), &package));
        const unsigned char* p = package.data();
        ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(package.size()));
        ASSERT_NE(nullptr, seq);
        EXPECT_EQ(package.data() + package.size(), p);
        ASSERT_EQ(5, sk_ASN1_TYPE_num(seq));
        const ASN1_TYPE* version = sk_ASN1_TYPE_value(seq, 0);
        ASSERT_EQ(V_ASN1_INTEGER, version->type);
        EXPECT_EQ(1, ASN1_INTEGER_get(version->value.integer));
        const char* oids[] = {"1.2.840.113549.1.1.1", "1.3.6.1.4.1.4929.1.7"};
        for (int i = 0; i < 2; ++i) {
            const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, 1 + i);
            ASSERT_EQ(V_ASN1_OBJECT, t->type);
            char text[64];
            OBJ_obj2txt(text, sizeof text, t->value.object, 1);
            EXPECT_STREQ(oids[i], text);
        }
        const Bytes* values[] = {&session, &privateKey};
        for (int i = 0; i < 2; ++i) {
            const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, 3 + i);
            ASSERT_EQ(V_ASN1_OCTET_STRING, t->type);
            const ASN1_OCTET_STRING* s = t->value.octet_string;
            EXPECT_EQ(*values[i], Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s)));
        }
        sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        // The package starts 30 82 .. 02 01 01.
        EXPECT_EQ((Bytes{0x02, 0x01, 0x01}), Bytes(package.begin() + 4, package.begin() + 7));
    }
}

// C1 (64) C3 (32) C2 (n - 96) and back, by pieces made apart.
TEST(EncryptImportSm2Order, ReorderAndRoundTrip) {
    for (size_t n : {96u, 97u, 200u}) {
        SCOPED_TRACE(n);
        const Bytes c1 = Random(64), c3 = Random(32), c2 = Random(n - 96);
        Bytes c1c3c2 = c1, c1c2c3 = c1;
        c1c3c2.insert(c1c3c2.end(), c3.begin(), c3.end());
        c1c3c2.insert(c1c3c2.end(), c2.begin(), c2.end());
        c1c2c3.insert(c1c2c3.end(), c2.begin(), c2.end());
        c1c2c3.insert(c1c2c3.end(), c3.begin(), c3.end());
        std::vector<uint8_t> out, back;
        ASSERT_EQ(S_OK, ConvertC1C3C2ToC1C2C3(c1c3c2.data(), n, &out));
        EXPECT_EQ(c1c2c3, out);
        ASSERT_EQ(S_OK, ConvertC1C2C3ToC1C3C2(out.data(), n, &back));
        EXPECT_EQ(c1c3c2, back);
    }
    // Under 96 bytes there is nothing to reorder, and nothing is read.
    const Bytes shortCipher = Random(95);
    std::vector<uint8_t> out = {1};
    EXPECT_EQ(E_INVALIDARG, ConvertC1C3C2ToC1C2C3(shortCipher.data(), shortCipher.size(), &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(E_INVALIDARG, ConvertC1C2C3ToC1C3C2(shortCipher.data(), shortCipher.size(), &out));
}

// The provider's own record carries a 32-bit address: a 64-bit build
// refuses to build it; rsaenh, which does not know the record, refuses it
// in a 32-bit build. The container keeps its key either way.
TEST(EncryptImportProviderRecord, RefusedRecordLeavesTheContainer) {
    TempContainer temp(L"encimport-record-");
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGenKey(temp.prov, AT_KEYEXCHANGE, (1024u << 16), &exchange));
    CryptDestroyKey(exchange);
    const Bytes before = enrolltest::RsaKeyOf(temp.prov, AT_KEYEXCHANGE);
    Pkey key = GenerateRsa(1024);
    const Bytes cert = CertificateOf(key.get());
    const Bytes cipher = Random(97);
    const HRESULT results[] = {
        ImportEncryptCertEx_RSA(cert.data(), static_cast<DWORD>(cert.size()), KeyOf(Random(128)), temp.prov, 2048,
                                KeyOf(Random(1224)), 0),
        ImportEncryptCertEx_SM2(cert.data(), static_cast<DWORD>(cert.size()), cipher.data(), cipher.size(), temp.prov,
                                0)};
    for (HRESULT hr : results) {
        if (sizeof(void*) == 8) {
            EXPECT_EQ(E_NOTIMPL, hr);
        } else {
            EXPECT_TRUE(FAILED(hr) && hr != E_NOTIMPL) << std::hex << hr;
        }
    }
    EXPECT_EQ(before, enrolltest::RsaKeyOf(temp.prov, AT_KEYEXCHANGE));
}

// Empty texts are refused before any provider is asked.
TEST(EncryptImportChoice, EmptyTextsAreInvalidArguments) {
    const wchar_t* full[] = {L"cert", kEnhanced, L"envelope", L"container", L"RSA"};
    for (int empty = 0; empty < 5; ++empty) {
        const wchar_t* a[5];
        for (int i = 0; i < 5; ++i) a[i] = i == empty ? L"" : full[i];
        EXPECT_EQ(E_INVALIDARG, ImportEncryptCertEx(a[0], a[1], a[2], a[3], a[4], 1024, 0)) << empty;
        a[empty] = nullptr;
        EXPECT_EQ(E_INVALIDARG, ImportEncryptCertEx(a[0], a[1], a[2], a[3], a[4], 1024, 0)) << empty;
    }
}

}  // namespace
