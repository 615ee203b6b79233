// The enrolment tests' check of an RSA key held by a provider: the key of
// spec signs SHA-1 over data through CryptoAPI, and OpenSSL verifies the
// signature (CryptoAPI writes it little-endian) with the public key it is
// given (the issued certificate's). Header-only, Windows tests with
// libcrypto.
#pragma once

#include <openssl/evp.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace enrolltest {

inline bool RsaSha1SignatureVerifies(HCRYPTPROV prov, DWORD spec, EVP_PKEY* publicKey,
                                     const std::vector<uint8_t>& data) {
    HCRYPTHASH hash = 0;
    if (publicKey == nullptr || !CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) return false;
    DWORD len = 0;
    bool ok = CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) &&
              CryptSignHashW(hash, spec, nullptr, 0, nullptr, &len);
    std::vector<uint8_t> signature(len);
    ok = ok && CryptSignHashW(hash, spec, nullptr, 0, signature.data(), &len);
    CryptDestroyHash(hash);
    if (!ok) return false;
    signature.resize(len);
    std::reverse(signature.begin(), signature.end());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, publicKey) == 1 &&
         EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

}  // namespace enrolltest
