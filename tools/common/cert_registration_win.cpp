#include "tools/common/cert_registration.h"

#include <windows.h>
#include <wincrypt.h>

#include <string.h>
#include <wchar.h>

#include <vector>

namespace {

const int kMaxNameChars = 260;

// ANSI (the process code page) to UTF-16; false for null or over-long.
bool Widen(const char* in, wchar_t (&out)[kMaxNameChars + 1]) {
    if (in == nullptr || strlen(in) > static_cast<size_t>(kMaxNameChars)) {
        return false;
    }
    if (in[0] == 0) {
        out[0] = 0;
        return true;
    }
    const int n = MultiByteToWideChar(CP_ACP, 0, in, -1, out, kMaxNameChars + 1);
    return n > 0;
}

// One DER element of exactly length bytes (definite length form).
bool OneDerElement(const uint8_t* der, uint32_t length) {
    if (length < 2 || der[0] != 0x30) {
        return false;
    }
    uint32_t header = 2;
    uint32_t body = der[1];
    if ((der[1] & 0x80) != 0) {
        const uint32_t n = der[1] & 0x7F;
        if (n == 0 || n > 3 || length < 2 + n) {
            return false;
        }
        body = 0;
        for (uint32_t i = 0; i < n; ++i) {
            body = (body << 8) | der[2 + i];
        }
        header += n;
    }
    return header + body == length;
}

// Wine keeps a copy of "MY" per open handle and writes the whole copy back
// when a changed handle is closed: two handles of one process open at once
// (the registrar's passes run on three threads) would write back an entry
// the other one deleted. This process's changes of the store go one at a
// time, each from its open to its close.
SRWLOCK g_storeChange = SRWLOCK_INIT;

class StoreChange {
public:
    StoreChange() { AcquireSRWLockExclusive(&g_storeChange); }
    ~StoreChange() { ReleaseSRWLockExclusive(&g_storeChange); }
    StoreChange(const StoreChange&) = delete;
    StoreChange& operator=(const StoreChange&) = delete;
};

HCERTSTORE OpenMy(DWORD extra_flags) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | extra_flags, L"MY");
}

bool FirstOu(const uint8_t* der, uint32_t length, char* out, DWORD capacity) {
    out[0] = 0;
    if (der == nullptr || length == 0 || length > kMaxCertificateBytes) {
        return false;
    }
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (ctx == nullptr) {
        return false;
    }
    CertGetNameStringA(ctx, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_ORGANIZATIONAL_UNIT_NAME), out, capacity);
    CertFreeCertificateContext(ctx);
    return true;
}

}  // namespace

uint32_t RegisterCertificate(const uint8_t* der, uint32_t length, uint32_t key_spec, const char* container,
                             const char* provider, const char* friendly_name) {
    wchar_t w_container[kMaxNameChars + 1], w_provider[kMaxNameChars + 1], w_friendly[kMaxNameChars + 1];
    if (der == nullptr || length == 0 || length > kMaxCertificateBytes ||
        (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) || !Widen(container, w_container) ||
        !Widen(provider, w_provider) || w_provider[0] == 0 ||
        (friendly_name != nullptr && !Widen(friendly_name, w_friendly))) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!OneDerElement(der, length)) {
        return static_cast<uint32_t>(CRYPT_E_ASN1_BADTAG);
    }
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (ctx == nullptr) {
        return GetLastError();
    }
    uint32_t rc = 0;
    if (friendly_name != nullptr) {
        CRYPT_DATA_BLOB name;
        name.cbData = static_cast<DWORD>((wcslen(w_friendly) + 1) * sizeof(wchar_t));
        name.pbData = reinterpret_cast<BYTE*>(w_friendly);
        if (!CertSetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, 0, &name)) {
            rc = GetLastError();
        }
    }
    if (rc == 0) {
        CRYPT_KEY_PROV_INFO info;
        memset(&info, 0, sizeof info);
        info.pwszContainerName = w_container;
        info.pwszProvName = w_provider;
        info.dwProvType = PROV_RSA_FULL;
        info.dwFlags = 0;
        info.dwKeySpec = key_spec;
        if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            rc = GetLastError();
        }
    }
    if (rc == 0) {
        StoreChange one_at_a_time;
        HCERTSTORE store = OpenMy(0);
        if (store == nullptr) {
            rc = GetLastError();
        } else {
            if (!CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
                rc = GetLastError();
            }
            CertCloseStore(store, 0);
        }
    }
    CertFreeCertificateContext(ctx);
    return rc;
}

uint32_t DeleteProviderCertificates(uint32_t key_spec, const char* container, const char* provider) {
    wchar_t w_container[kMaxNameChars + 1], w_provider[kMaxNameChars + 1];
    if (!Widen(provider, w_provider) || w_provider[0] == 0 || (container != nullptr && !Widen(container, w_container))) {
        return ERROR_INVALID_PARAMETER;
    }
    StoreChange one_at_a_time;
    HCERTSTORE store = OpenMy(0);
    if (store == nullptr) {
        return GetLastError();
    }
    // A deletion ends the walk (the context it deleted is gone) and the
    // walk starts again from the first entry; each pass deletes one entry
    // or ends, so the passes are bounded by the store's size.
    std::vector<uint8_t> buf;
    uint32_t rc = 0;
    for (;;) {
        bool deleted = false;
        PCCERT_CONTEXT ctx = nullptr;
        while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
            DWORD len = 0;
            if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len) || len == 0) {
                continue;
            }
            buf.assign(len, 0);
            if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) {
                continue;
            }
            const CRYPT_KEY_PROV_INFO* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
            const bool provider_match = info->pwszProvName != nullptr && wcscmp(info->pwszProvName, w_provider) == 0;
            const bool container_match =
                container == nullptr ||
                (info->pwszContainerName != nullptr && wcscmp(info->pwszContainerName, w_container) == 0);
            if (provider_match && container_match && info->dwProvType == PROV_RSA_FULL &&
                info->dwKeySpec == key_spec) {
                if (CertDeleteCertificateFromStore(ctx)) {  // frees ctx
                    deleted = true;
                } else {
                    rc = GetLastError();
                }
                break;
            }
        }
        if (!deleted) {
            break;
        }
    }
    // Written out now: the store flushes on close only once no context of
    // it is left, and a deleted one may still be held.
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
    return rc;
}

bool IsWholeCertificate(const uint8_t* der, uint32_t length) {
    if (der == nullptr || length == 0 || length > kMaxCertificateBytes || !OneDerElement(der, length)) {
        return false;
    }
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (ctx == nullptr) {
        return false;
    }
    CertFreeCertificateContext(ctx);
    return true;
}

bool IsCustomersCert(const uint8_t* der, uint32_t length) {
    char ou[101];
    return FirstOu(der, length, ou, sizeof ou) && strcmp(ou, "Customers") == 0;
}

bool IsEnterprisesCert(const uint8_t* der, uint32_t length) {
    char ou[101];
    return FirstOu(der, length, ou, sizeof ou) && (strcmp(ou, "Enterprises") == 0 || strcmp(ou, "Units") == 0);
}
