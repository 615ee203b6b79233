// What the token manager reads of the certificates it lists: their texts
// in the tree, whether they are an enterprise's (the classification that
// enables the settings button), and a V1.0 certificate object's bytes.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "legacy/p11/pkcs11.h"
#include "tools/common/cert_registration.h"  // IsEnterprisesCert, shared with the registrar

// Texts of a certificate (CertGetNameStringA simple display names; dates
// "%Y-%m-%d" in local time).
struct CertTextRecord {
    char subject[1024];
    char issuer[1024];
    char valid_from[32];
    char valid_to[32];
};

// false (nothing written) when the bytes are no certificate; the dates
// stay empty when a full X.500 name cannot be formed.
bool GetCertificateText(const uint8_t* der, uint32_t length, CertTextRecord* out);

// Registers the certificate in the current user's "MY" store with the key
// provider (container, provider, key spec) and, when friendly_name is not
// null, that friendly name (RegisterCertificate). The store is always
// "MY": store_name is taken as the callers give it and not used. 0 or the
// error of the first step that failed.
uint32_t AddCertToStore(const uint8_t* der, uint32_t length, uint32_t key_spec, const char* container_name,
                        const char* provider_name, const char* friendly_name, const char* store_name);

// Per generation, the keys (their item data) with bit 0 a personal and
// bit 1 an enterprise certificate; at most 256 keys a generation.
class CertClassTable {
public:
    // A malformed certificate adds nothing.
    void Add(uint32_t key, const uint8_t* der, uint32_t length);
    bool HasEnterprise(uint32_t key) const;
    uint32_t Flags(uint32_t key) const;  // 0 when not recorded
    // Clears the generations of the mask (bit 0 V1.0, bit 1 V2.0, bit 2 II).
    void Clear(uint32_t generation_mask);

private:
    struct Table {
        uint32_t count = 0;
        uint32_t key[256] = {};
        uint32_t flags[256] = {};
    };
    Table& TableOf(uint32_t key);
    const Table& TableOf(uint32_t key) const;
    Table m_tables[3];
};

// Reads a V1.0 certificate object: its value into buffer (length in/out),
// its label (the container name) into name (size bytes), and the key spec
// (2 when the last byte of CKA_ID is '2', else 1: an empty id gives 1).
// Opens and closes its own session. The value is taken only when it fits
// the buffer and CKA_ID fits its 100 bytes; otherwise the result is the
// read's error, or CKR_BUFFER_TOO_SMALL (value or id longer than its
// buffer), with *length 0, the name empty and no key spec written.
CK_RV ReadCertV1(CK_SLOT_ID slot, CK_OBJECT_HANDLE object, uint8_t* buffer, uint32_t* length, char* name,
                 uint32_t name_size, uint32_t* key_spec);
