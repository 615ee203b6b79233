// The tests' certification hierarchy (tests/pki/make-test-pki.sh, made at
// build time into bin/pki beside the test programs): its files, and user
// certificates issued in-process by its intermediate CA for a public key
// the test holds (a token's, read back through the API under test).
// Header-only over the test's libcrypto; natively and under Wine.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace testpki {

#ifdef _WIN32
// A certificate time (OpenSSL's reading, UTC) as the date of this
// system's local time zone, "%Y-%m-%d" (as the tools show validity); "?"
// when it cannot be read.
inline std::string LocalDate(const ASN1_TIME* t) {
    struct tm utc = {};
    if (ASN1_TIME_to_tm(t, &utc) != 1) {
        return "?";
    }
    SYSTEMTIME s = {};
    s.wYear = static_cast<WORD>(utc.tm_year + 1900);
    s.wMonth = static_cast<WORD>(utc.tm_mon + 1);
    s.wDay = static_cast<WORD>(utc.tm_mday);
    s.wHour = static_cast<WORD>(utc.tm_hour);
    s.wMinute = static_cast<WORD>(utc.tm_min);
    s.wSecond = static_cast<WORD>(utc.tm_sec);
    SYSTEMTIME local = {};
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &s, &local)) {
        return "?";
    }
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02u", local.wYear, local.wMonth, local.wDay);
    return text;
}
#endif

// The folder "pki" beside the running program.
inline std::string Dir() {
#ifdef _WIN32
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    return p.substr(0, p.find_last_of("\\/") + 1) + "pki\\";
#else
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.find_last_of('/') + 1) + "pki/";
#endif
}

inline std::vector<uint8_t> ReadFile(const std::string& name) {
    std::vector<uint8_t> out;
    FILE* f = fopen((Dir() + name).c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    fclose(f);
    return out;
}

// A PEM key or certificate of the folder; null when missing.
inline EVP_PKEY* LoadKey(const std::string& name) {
    std::vector<uint8_t> pem = ReadFile(name);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return k;
}
inline X509* LoadCert(const std::string& name) {
    std::vector<uint8_t> pem = ReadFile(name);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return x;
}

inline std::vector<uint8_t> Der(X509* x) {
    int n = i2d_X509(x, nullptr);
    std::vector<uint8_t> out(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = out.data();
    if (n > 0) {
        i2d_X509(x, &p);
    }
    return out;
}

// The RSA modulus of a DER certificate's public key, big-endian without
// leading zeros (a token's CKA_MODULUS); empty when it is no RSA
// certificate.
inline std::vector<uint8_t> RsaModulus(const std::vector<uint8_t>& der) {
    std::vector<uint8_t> out;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* key = x != nullptr ? X509_get_pubkey(x) : nullptr;
    BIGNUM* n = nullptr;
    if (key != nullptr && EVP_PKEY_get_bn_param(key, "n", &n) == 1) {
        out.resize(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, out.data());
    }
    BN_free(n);
    EVP_PKEY_free(key);
    X509_free(x);
    return out;
}

// Sets a serial of its own: 8 random bytes, as the test CA's script
// gives them (test-ca.sh). Certificates of one issuer never share a serial,
// so that a store's lookup by issuer and serial (CERT_FIND_EXISTING) cannot
// take one for another, say one that a test program left in the lane's
// store. False when no random bytes or no integer could be had.
inline bool SetRandomSerial(X509* x) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return false;
    }
    bytes[sizeof(bytes) - 1] |= 1;  // never 0
    BIGNUM* n = BN_bin2bn(bytes, sizeof(bytes), nullptr);
    const bool ok = n != nullptr && BN_to_ASN1_INTEGER(n, X509_get_serialNumber(x)) != nullptr;
    BN_free(n);
    return ok;
}

// What a user certificate says.
struct UserCert {
    const char* commonName = "XC Test User";
    const char* unit = "Users";  // organisational unit; null: none
    long serial = 0;  // 0: a random serial of its own
    long validFromDays = -1;  // relative to now
    long validDays = 365;
};

// A DER user certificate issued by the intermediate CA ("issuing") for an
// RSA public key given as a DER RSAPublicKey. Empty when the key or the CA
// files cannot be read.
inline std::vector<uint8_t> IssueUserCert(const std::vector<uint8_t>& rsaPublicKey, const UserCert& what = UserCert()) {
    std::vector<uint8_t> out;
    const unsigned char* p = rsaPublicKey.data();
    EVP_PKEY* subjectKey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsaPublicKey.size()));
    EVP_PKEY* caKey = LoadKey("issuing.key");
    X509* ca = LoadCert("issuing.pem");
    X509* x = X509_new();
    if (subjectKey != nullptr && caKey != nullptr && ca != nullptr && x != nullptr &&
        (what.serial != 0 ? ASN1_INTEGER_set(X509_get_serialNumber(x), what.serial) == 1 : SetRandomSerial(x))) {
        X509_set_version(x, 2);
        X509_NAME* name = X509_NAME_new();
        const unsigned char* country = reinterpret_cast<const unsigned char*>("CN");
        const unsigned char* org = reinterpret_cast<const unsigned char*>("XC Test Bank");
        X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, country, -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0);
        if (what.unit != nullptr) {
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(what.unit), -1,
                                       -1, 0);
        }
        // OpenSSL holds a common name to the standard's 64 characters when it
        // chooses the string type itself; a longer one (a test of bounded name
        // lists) goes in as a UTF8String as it is.
        const int cnType = strlen(what.commonName) > 64 ? V_ASN1_UTF8STRING : MBSTRING_UTF8;
        X509_NAME_add_entry_by_txt(name, "CN", cnType, reinterpret_cast<const unsigned char*>(what.commonName), -1,
                                   -1, 0);
        X509_set_subject_name(x, name);
        X509_NAME_free(name);
        X509_set_issuer_name(x, X509_get_subject_name(ca));
        X509_gmtime_adj(X509_getm_notBefore(x), what.validFromDays * 86400L);
        X509_gmtime_adj(X509_getm_notAfter(x), (what.validFromDays + what.validDays) * 86400L);
        X509_set_pubkey(x, subjectKey);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, ca, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        if (ext != nullptr) {
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        if (X509_sign(x, caKey, EVP_sha256()) > 0) {
            out = Der(x);
        }
    }
    X509_free(x);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(subjectKey);
    return out;
}

// IssueUserCert for the public key of the DER certificate der: a
// certificate of its own for the same key. Empty when der cannot be read.
inline std::vector<uint8_t> IssueUserCertForKeyOf(const std::vector<uint8_t>& der, const UserCert& what) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* pub = x != nullptr ? X509_get0_pubkey(x) : nullptr;
    std::vector<uint8_t> key;
    const int n = pub != nullptr ? i2d_PublicKey(pub, nullptr) : 0;
    if (n > 0) {
        key.resize(static_cast<size_t>(n));
        unsigned char* q = key.data();
        i2d_PublicKey(pub, &q);
    }
    X509_free(x);
    return key.empty() ? key : IssueUserCert(key, what);
}

// What a certificate of IssueCertFor says. subject is OpenSSL's
// "/type=value/..." form, UTF-8, most general first ("" gives an empty
// subject); serialHex the serial's bytes, most significant first (a top
// bit set keeps its leading 00 as DER asks), "" for a random serial of its
// own; keyUsage an extension value in openssl.cnf form, null for no key
// usage extension at all.
struct CertSpec {
    std::string subject = "/C=CN/O=XC Test Bank/OU=Users/CN=XC Test User";
    std::string serialHex;
    long validFromDays = -1;  // relative to now
    long validDays = 365;
    const char* keyUsage = "critical,digitalSignature";
    // The issuing CA: false the RSA intermediate "issuing" (SHA-256), true
    // the SM2 test issuing CA ca/enroll-sm2 (SM3 with the default id).
    bool sm2Issuer = false;
};

// An EVP_PKEY for an SM2 public point x || y (32 bytes each); null on
// failure.
inline EVP_PKEY* Sm2PublicKey(const uint8_t* x, const uint8_t* y) {
    uint8_t point[65];
    point[0] = 0x04;
    memcpy(point + 1, x, 32);
    memcpy(point + 33, y, 32);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string("pub", point, sizeof(point)),
        OSSL_PARAM_construct_end(),
    };
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// An EVP_PKEY for a DER RSAPublicKey; null on failure.
inline EVP_PKEY* RsaPublicKey(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

// A DER certificate for subjectKey (RSA or SM2) as spec says; empty when a
// key or the CA files cannot be read.
inline std::vector<uint8_t> IssueCertFor(EVP_PKEY* subjectKey, const CertSpec& spec) {
    std::vector<uint8_t> out;
    EVP_PKEY* caKey = LoadKey(spec.sm2Issuer ? "ca/enroll-sm2.key" : "issuing.key");
    X509* ca = LoadCert(spec.sm2Issuer ? "ca/enroll-sm2.pem" : "issuing.pem");
    X509* x = X509_new();
    X509_NAME* name = X509_NAME_new();
    BIGNUM* serial = nullptr;
    bool ok = subjectKey != nullptr && caKey != nullptr && ca != nullptr && x != nullptr && name != nullptr &&
              (spec.serialHex.empty() ? SetRandomSerial(x) : BN_hex2bn(&serial, spec.serialHex.c_str()) > 0);
    // "/C=CN/O=.../CN=...": split at "/" (values here hold none).
    size_t at = 0;
    while (ok && at < spec.subject.size()) {
        size_t next = spec.subject.find('/', at + 1);
        const std::string part = spec.subject.substr(at + 1, next == std::string::npos ? std::string::npos
                                                                                        : next - at - 1);
        const size_t eq = part.find('=');
        ok = eq != std::string::npos &&
             X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1,
                                        0) == 1;
        at = next == std::string::npos ? spec.subject.size() : next;
    }
    if (ok) {
        X509_set_version(x, 2);
        if (serial != nullptr) {
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
        }
        X509_set_subject_name(x, name);
        X509_set_issuer_name(x, X509_get_subject_name(ca));
        X509_gmtime_adj(X509_getm_notBefore(x), spec.validFromDays * 86400L);
        X509_gmtime_adj(X509_getm_notAfter(x), (spec.validFromDays + spec.validDays) * 86400L);
        X509_set_pubkey(x, subjectKey);
        if (spec.keyUsage != nullptr) {
            X509V3_CTX ctx;
            X509V3_set_ctx(&ctx, ca, x, nullptr, nullptr, 0);
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, spec.keyUsage);
            ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
            X509_EXTENSION_free(ext);
        }
    }
    if (ok) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        ok = md != nullptr &&
             EVP_DigestSignInit(md, &pctx, spec.sm2Issuer ? EVP_sm3() : EVP_sha256(), nullptr, caKey) == 1;
        if (ok && spec.sm2Issuer) {
            ok = EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1;
        }
        ok = ok && X509_sign_ctx(x, md) > 0;
        EVP_MD_CTX_free(md);
    }
    if (ok) {
        out = Der(x);
    }
    BN_free(serial);
    X509_NAME_free(name);
    X509_free(x);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return out;
}

}  // namespace testpki
