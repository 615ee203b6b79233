// What the enrolment tests read of a provider's containers through
// CryptoAPI: the names it lists and the public keys of a container's
// pairs.
#ifndef TESTS_ENROLLMENT_CONTAINER_KEYS_H
#define TESTS_ENROLLMENT_CONTAINER_KEYS_H

#include <windows.h>
#include <wincrypt.h>

#include <set>
#include <string>
#include <vector>

namespace enrolltest {

typedef std::vector<uint8_t> Bytes;

// The container names of provider (PP_ENUMCONTAINERS), through the
// context use when given, else a verify context of its own; false when no
// context opens.
inline bool ListContainers(const wchar_t* provider, std::set<std::string>* names, HCRYPTPROV use = 0) {
    names->clear();
    HCRYPTPROV prov = use;
    if (!prov && !CryptAcquireContextW(&prov, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
    char name[1024];
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        DWORD len = sizeof name;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags)) break;
        names->insert(name);
    }
    if (!use) CryptReleaseContext(prov, 0);
    return true;
}

// The RSAPublicKey the context's key of spec exports; empty when none.
inline Bytes RsaKeyOf(HCRYPTPROV prov, DWORD spec) {
    DWORD len = 0;
    if (!CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, nullptr, &len)) return {};
    Bytes info(len);
    auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
    if (!CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, spki, &len)) return {};
    return Bytes(spki->PublicKey.pbData, spki->PublicKey.pbData + spki->PublicKey.cbData);
}

// The PUBLICKEYBLOB of the context's key of spec; empty when none.
inline Bytes BlobOf(HCRYPTPROV prov, DWORD spec) {
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, spec, &key)) return {};
    DWORD len = 0;
    Bytes blob;
    if (CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &len)) {
        blob.resize(len);
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &len)) blob.clear();
    }
    CryptDestroyKey(key);
    return blob;
}

// Deletes a container; false (with the thread's last error) when the
// provider refuses. The handle a deletion writes is never used.
inline bool DeleteContainer(const wchar_t* container, const wchar_t* provider) {
    HCRYPTPROV unused = 0;
    return CryptAcquireContextW(&unused, container, provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET) != FALSE;
}

}  // namespace enrolltest

#endif
