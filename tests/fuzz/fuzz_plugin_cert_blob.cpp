// A registry "Blob" value from a chain document: any bytes are either
// refused with null outputs, or give a certificate inside the value whose
// record header, just before it, names property 32 with reserved 1 and its
// length.
#include <vector>

#include "plugins/framework/cert_blob.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

II_FUZZ_TARGET(plugin_cert_blob) {
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    // A copy of exactly the input's size, so that a read past it is seen.
    std::vector<uint8_t> blob(data, data + size);
    const uint8_t* der = reinterpret_cast<const uint8_t*>(1);
    uint32_t derLength = 7;
    HRESULT hr = FindBlobCertificate(blob.empty() ? nullptr : blob.data(), static_cast<uint32_t>(size), &der,
                                     &derLength);
    if (FAILED(hr)) {
        if (hr != E_INVALIDARG || der != nullptr || derLength != 0) {
            __builtin_trap();
        }
        return 0;
    }
    const uint8_t* begin = blob.data();
    if (hr != S_OK || derLength == 0 || der < begin + kBlobRecordHeader ||
        static_cast<size_t>(der - begin) + derLength > size) {
        __builtin_trap();
    }
    if (ReadU32(der - 12) != kBlobCertificateProperty || ReadU32(der - 8) != 1 || ReadU32(der - 4) != derLength) {
        __builtin_trap();
    }
    return 0;
}
