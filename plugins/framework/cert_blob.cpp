/*
 * Walks a registry certificate Blob value record by record, checking each 12-byte little-endian
 * header and that each record's bytes fit in what remains, and picks out the single certificate
 * property. The caller gets a pointer into its own buffer and a length, not a copy, so the buffer
 * must stay alive while they are used.
 */
#include "plugins/framework/cert_blob.h"

namespace {

uint32_t ReadU32(const uint8_t* p) {
    // Little-endian whatever the host order: bytes 20 00 00 00 give 32, the certificate property
    // id.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

HRESULT FindBlobCertificate(const uint8_t* blob, uint32_t length, const uint8_t** der, uint32_t* derLength) {
    if (der == nullptr || derLength == nullptr) {
        return E_INVALIDARG;
    }
    *der = nullptr;
    *derLength = 0;
    if (blob == nullptr || length == 0) {
        return E_INVALIDARG;
    }
    const uint8_t* found = nullptr;
    uint32_t foundLength = 0;
    int certificates = 0;
    uint32_t at = 0;
    while (at < length) {
        if (length - at < kBlobRecordHeader) {
            return E_INVALIDARG;
        }
        uint32_t id = ReadU32(blob + at);
        uint32_t reserved = ReadU32(blob + at + 4);
        uint32_t size = ReadU32(blob + at + 8);
        at += kBlobRecordHeader;
        // Comparing size with length - at rather than at + size with length keeps a size near
        // 0xFFFFFFFF from wrapping past the check.
        if (reserved != 1 || size > length - at) {
            return E_INVALIDARG;
        }
        if (id == kBlobCertificateProperty) {
            found = blob + at;
            foundLength = size;
            ++certificates;
        }
        at += size;
    }
    if (certificates != 1 || foundLength == 0) {
        return E_INVALIDARG;
    }
    *der = found;
    *derLength = foundLength;
    return S_OK;
}
