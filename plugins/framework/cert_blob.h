// The "Blob" value in which Windows keeps a certificate of a
// registry-backed system store: a run of property records, each a u32
// property id, a u32 reserved value 1, a u32 length and that many bytes,
// all little-endian; property 32 holds the DER certificate. Pure code, built
// for every target (fuzzed natively).
#ifndef PLUGINS_FRAMEWORK_CERT_BLOB_H
#define PLUGINS_FRAMEWORK_CERT_BLOB_H

#include <stdint.h>

#include "plugins/framework/plugin_types.h"

enum : uint32_t {
    kBlobCertificateProperty = 32,
    kBlobRecordHeader = 12,
};

// Walks blob[0..length): records that fill the value exactly (a header or a
// record running past the end, or a reserved value other than 1, fails),
// exactly one of them property 32 with at least one byte. *der and
// *derLength then point into blob at that record's bytes. Any other value,
// an empty one or null pointers: E_INVALIDARG (outputs null and 0).
HRESULT FindBlobCertificate(const uint8_t* blob, uint32_t length, const uint8_t** der, uint32_t* derLength);

#endif
