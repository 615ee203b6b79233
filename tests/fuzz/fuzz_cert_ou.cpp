// The subject walk that decides the PIN cache: the first organisational
// unit of a certificate read from the token. Byte 0 gives the room of the
// caller's text (1 to 65 bytes, the scan's is 65), the rest is the
// certificate, copied to a buffer of its exact size so that a read past
// its end is a finding. A found unit is NUL-terminated within the room
// and its bytes are bytes of the certificate.
#include <string.h>

#include <vector>

#include "ii/slot/slot_ops.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(cert_ou) {
    if (size < 1) {
        return 0;
    }
    const uint32_t cap = 1u + data[0] % 65u;
    std::vector<uint8_t> der(data + 1, data + size);
    std::vector<char> ou(cap, 'x');
    if (CertSubjectFirstOu(der.data(), static_cast<uint32_t>(der.size()), ou.data(), cap) == 0) {
        size_t len = strnlen(ou.data(), cap);
        if (len == cap) {
            __builtin_trap();
        }
        bool inside = len == 0;
        for (size_t at = 0; at + len <= der.size() && !inside; ++at) {
            inside = memcmp(der.data() + at, ou.data(), len) == 0;
        }
        if (!inside) {
            __builtin_trap();
        }
    }
    return 0;
}
