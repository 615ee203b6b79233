/*
 * Implements SignsThroughRegistration: it finds the certificate in the current user's "MY" store
 * by its DER bytes, acquires its private key through CryptoAPI, and checks the key spec and
 * provider name against the wanted ones. It then sets the PIN, signs a fixed message with SHA-1,
 * and has OpenSSL verify the result with the certificate's own public key. Each failing step
 * writes its reason into one AssertionResult, and the later steps are skipped.
 */
#include "tests/tools/registered_key_sign.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string.h>

#include <algorithm>
#include <string>

#include "tests/tools/store_entries.h"

namespace storetest {

namespace {

::testing::AssertionResult Failed(const char* step) {
    // GetLastError is read while the message is built, so Failed must be called right after the
    // failing API call, before any other call can overwrite the error.
    return ::testing::AssertionFailure() << step << " failed, error 0x" << std::hex << GetLastError();
}

// The signature of message through prov's key spec, big-endian (CryptoAPI
// gives it little-endian); empty with *result set on a failure.
std::vector<uint8_t> SignWith(HCRYPTPROV prov, DWORD spec, const char* message,
                              ::testing::AssertionResult* result) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) {
        *result = Failed("CryptCreateHash");
        return {};
    }
    // 512 bytes hold a signature from a key of up to 4096 bits; CryptSignHashA shrinks length to
    // the bytes it actually wrote.
    std::vector<uint8_t> signature(512);
    DWORD length = static_cast<DWORD>(signature.size());
    if (!CryptHashData(hash, reinterpret_cast<const BYTE*>(message), static_cast<DWORD>(strlen(message)), 0)) {
        *result = Failed("CryptHashData");
        signature.clear();
    } else if (!CryptSignHashA(hash, spec, nullptr, 0, signature.data(), &length)) {
        *result = Failed("CryptSignHash");
        signature.clear();
    } else {
        signature.resize(length);
        // For example, written bytes 01 02 03 become 03 02 01, the order EVP_DigestVerify expects.
        std::reverse(signature.begin(), signature.end());
    }
    CryptDestroyHash(hash);
    return signature;
}

bool OpenSslVerifies(const std::vector<uint8_t>& der, const std::vector<uint8_t>& signature, const char* message) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) {
        return false;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // EVP_DigestVerify hashes the message itself with SHA-1, the same algorithm CryptCreateHash
    // used, so both sides work on the same bytes; the key is taken from the certificate, not from
    // the provider.
    const bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(x)) == 1 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message), strlen(message)) == 1;
    EVP_MD_CTX_free(md);
    X509_free(x);
    return ok;
}

}  // namespace

::testing::AssertionResult SignsThroughRegistration(const std::vector<uint8_t>& der, const char* provider,
                                                    uint32_t spec, const char* pin) {
    const char message[] = "a registered certificate signs";
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) {
        return Failed("opening \"MY\"");
    }
    PCCERT_CONTEXT cert = storetest::FindEntry(store, der);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    HCRYPTPROV prov = 0;
    DWORD key_spec = 0;
    // free_prov tells whether this caller owns the provider handle; only then is the handle
    // released below.
    BOOL free_prov = FALSE;
    std::vector<uint8_t> signature;
    if (cert == nullptr) {
        result = ::testing::AssertionFailure() << "the certificate is not in \"MY\"";
    } else if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &key_spec, &free_prov)) {
        result = Failed("CryptAcquireCertificatePrivateKey");
    } else {
        // name starts empty so that the failure message below has a string to print.
        char name[128] = "";
        DWORD name_length = sizeof name;
        // The PIN parameter follows the spec the key was actually found under.
        const DWORD pin_param = key_spec == AT_KEYEXCHANGE ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN;
        if (key_spec != spec) {
            result = ::testing::AssertionFailure() << "key spec " << key_spec << ", wanted " << spec;
        } else if (!CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &name_length, 0) ||
                   strcmp(name, provider) != 0) {
            result = ::testing::AssertionFailure() << "reached provider \"" << name << "\", wanted \"" << provider
                                                   << "\"";
        } else if (!CryptSetProvParam(prov, pin_param, reinterpret_cast<const BYTE*>(pin), 0)) {
            result = Failed("CryptSetProvParam (PIN)");
        } else {
            signature = SignWith(prov, key_spec, message, &result);
        }
        if (free_prov) {
            CryptReleaseContext(prov, 0);
        }
    }
    if (cert != nullptr) {
        CertFreeCertificateContext(cert);
    }
    CertCloseStore(store, 0);
    // Verification runs only when every CryptoAPI step succeeded, so an empty signature from a
    // failed step never reaches OpenSSL; it runs after the store and the certificate context are
    // closed.
    if (result && !OpenSslVerifies(der, signature, message)) {
        result = ::testing::AssertionFailure() << "OpenSSL does not verify the signature";
    }
    return result;
}

}  // namespace storetest
