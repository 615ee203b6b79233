// Looks roots up in the current user's "Root" store view by SHA-1 (the
// thumbprints as 40 hex characters on the command line) and prints one line
// "<thumbprint> found|absent" each; the exit code is the number absent.
// The chain tests start it from the other bitness's build.
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"Root");
    if (store == nullptr) {
        printf("Root store: error 0x%08lx\n", GetLastError());
        return 255;
    }
    int absent = 0;
    for (int i = 1; i < argc; ++i) {
        BYTE hash[20] = {};
        bool ok = strlen(argv[i]) == 40;
        for (int j = 0; ok && j < 20; ++j) {
            unsigned v = 0;
            ok = sscanf(argv[i] + 2 * j, "%2x", &v) == 1;
            hash[j] = static_cast<BYTE>(v);
        }
        CRYPT_HASH_BLOB blob = {sizeof(hash), hash};
        PCCERT_CONTEXT found =
            ok ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr) : nullptr;
        printf("%s %s\n", argv[i], found != nullptr ? "found" : "absent");
        if (found != nullptr) {
            CertFreeCertificateContext(found);
        } else {
            ++absent;
        }
    }
    CertCloseStore(store, 0);
    return absent;
}
