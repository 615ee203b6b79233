#include "tools/ostrel/cert_info.h"

#include <stdio.h>
#include <string.h>
#include <wincrypt.h>

#include "tools/ostrel/quessar_linked.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A decoded certificate, freed when done.
class CertContext {
public:
    CertContext(const uint8_t* der, uint32_t length) {
        if (der != nullptr && length != 0) {
            m_ctx = CertCreateCertificateContext(kEncoding, der, length);
        }
    }
    ~CertContext() {
        if (m_ctx != nullptr) {
            CertFreeCertificateContext(m_ctx);
        }
    }
    CertContext(const CertContext&) = delete;
    CertContext& operator=(const CertContext&) = delete;
    PCCERT_CONTEXT get() const { return m_ctx; }

private:
    PCCERT_CONTEXT m_ctx = nullptr;
};

bool LocalDate(const FILETIME& utc, char* out, size_t size) {
    FILETIME local;
    SYSTEMTIME t;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) {
        return false;
    }
    snprintf(out, size, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
    return true;
}

// The full X.500 text of a name can be formed: crypt32 answers a name it
// cannot decode with the terminator alone.
bool NameFormsText(CERT_NAME_BLOB* name) {
    char text[1024];
    return CertNameToStrA(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text, sizeof(text)) > 1;
}

}  // namespace

bool GetCertificateText(const uint8_t* der, uint32_t length, CertTextRecord* out) {
    if (out == nullptr) {
        return false;
    }
    CertContext cert(der, length);
    if (cert.get() == nullptr) {
        return false;
    }
    CertTextRecord r = {};
    CertGetNameStringA(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, r.subject, sizeof(r.subject));
    CertGetNameStringA(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, r.issuer,
                       sizeof(r.issuer));
    CERT_INFO* info = cert.get()->pCertInfo;
    if (NameFormsText(&info->Subject) && NameFormsText(&info->Issuer)) {
        if (!LocalDate(info->NotBefore, r.valid_from, sizeof(r.valid_from)) ||
            !LocalDate(info->NotAfter, r.valid_to, sizeof(r.valid_to))) {
            r.valid_from[0] = '\0';
            r.valid_to[0] = '\0';
        }
    }
    *out = r;
    return true;
}

CertClassTable::Table& CertClassTable::TableOf(uint32_t key) {
    return const_cast<Table&>(static_cast<const CertClassTable*>(this)->TableOf(key));
}

const CertClassTable::Table& CertClassTable::TableOf(uint32_t key) const {
    if ((key & 0x20000000u) != 0) {
        return m_tables[2];
    }
    if ((key & 0x40000000u) != 0) {
        return m_tables[1];
    }
    return m_tables[0];
}

void CertClassTable::Add(uint32_t key, const uint8_t* der, uint32_t length) {
    // A certificate that does not decode is neither personal nor an
    // enterprise's: it leaves the table as it was.
    {
        CertContext cert(der, length);
        if (cert.get() == nullptr) {
            return;
        }
    }
    uint32_t bit = IsEnterprisesCert(der, length) ? 2u : 1u;
    Table& t = TableOf(key);
    for (uint32_t i = 0; i < t.count; ++i) {
        if (t.key[i] == key) {
            t.flags[i] |= bit;
            return;
        }
    }
    if (t.count < 256) {
        t.key[t.count] = key;
        t.flags[t.count] = bit;
        ++t.count;
    }
}

uint32_t CertClassTable::Flags(uint32_t key) const {
    const Table& t = TableOf(key);
    for (uint32_t i = 0; i < t.count; ++i) {
        if (t.key[i] == key) {
            return t.flags[i];
        }
    }
    return 0;
}

bool CertClassTable::HasEnterprise(uint32_t key) const {
    return (Flags(key) & 2u) != 0;
}

void CertClassTable::Clear(uint32_t generation_mask) {
    for (uint32_t g = 0; g < 3; ++g) {
        if ((generation_mask & (1u << g)) != 0) {
            m_tables[g] = Table();
        }
    }
}

uint32_t AddCertToStore(const uint8_t* der, uint32_t length, uint32_t key_spec, const char* container_name,
                        const char* provider_name, const char* friendly_name, const char* store_name) {
    (void)store_name;
    return RegisterCertificate(der, length, key_spec, container_name, provider_name, friendly_name);
}

CK_RV ReadCertV1(CK_SLOT_ID slot, CK_OBJECT_HANDLE object, uint8_t* buffer, uint32_t* length, char* name,
                 uint32_t name_size, uint32_t* key_spec) {
    if (buffer == nullptr || length == nullptr || name == nullptr || name_size == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    uint32_t capacity = *length;
    *length = 0;
    name[0] = '\0';
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_OBJECT_CLASS object_class = 0;
    CK_BBOOL token = CK_FALSE;
    CK_BBOOL is_private = CK_FALSE;
    CK_CERTIFICATE_TYPE cert_type = 0;
    uint8_t id[100] = {};
    // The label is not terminated by the token: one byte stays for the NUL.
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &object_class, sizeof(object_class)},
        {CKA_TOKEN, &token, sizeof(token)},
        {CKA_LABEL, name, name_size - 1},
        {CKA_ID, id, sizeof(id)},
        {CKA_CERTIFICATE_TYPE, &cert_type, sizeof(cert_type)},
        {CKA_PRIVATE, &is_private, sizeof(is_private)},
        {CKA_VALUE, buffer, capacity},
    };
    CK_RV read = C_GetAttributeValue(session, object, t, sizeof(t) / sizeof(t[0]));
    if (read == CKR_OK || read == CKR_ATTRIBUTE_SENSITIVE || read == CKR_ATTRIBUTE_TYPE_INVALID ||
        read == CKR_BUFFER_TOO_SMALL) {
        const CK_ATTRIBUTE& value = t[6];
        const CK_ATTRIBUTE& key_id = t[3];
        if (value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > capacity) {
            // The value did not fit the caller's buffer (or the object has
            // none): no length is given that would run past the buffer.
            if (read == CKR_OK) {
                read = CKR_BUFFER_TOO_SMALL;
            }
        } else if (key_id.ulValueLen == CK_UNAVAILABLE_INFORMATION || key_id.ulValueLen > sizeof(id)) {
            // The key spec is the id's last byte: an id that could not be
            // read whole (longer than its buffer) gives none.
            if (read == CKR_OK) {
                read = CKR_BUFFER_TOO_SMALL;
            }
        } else {
            *length = static_cast<uint32_t>(value.ulValueLen);
            const CK_ATTRIBUTE& label = t[2];
            if (label.ulValueLen != CK_UNAVAILABLE_INFORMATION && label.ulValueLen < name_size) {
                name[label.ulValueLen] = '\0';
            } else {
                name[0] = '\0';
            }
            // An empty id has no '2' at its end: an exchange pair's.
            const bool signature = key_id.ulValueLen > 0 && id[key_id.ulValueLen - 1] == '2';
            if (key_spec != nullptr) {
                *key_spec = signature ? 2u : 1u;
            }
            read = CKR_OK;
        }
    }
    if (read != CKR_OK) {
        name[0] = '\0';
    }
    CK_RV closed = C_CloseSession(session);
    // A failed read is what the caller needs to know, whatever the close
    // answers.
    return read != CKR_OK ? read : closed;
}
