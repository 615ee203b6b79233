// The older tokens' provider's container strings, over the name a caller
// hands to CryptAcquireContext. Bytes 0-3 are the flags (little-endian),
// the rest is the text, copied with its terminator into a buffer of its
// exact size. Each part must come back terminated within its field, the
// container part without "-EXC" or "-SIG", and a request either refused or
// consistent.
#include <string.h>

#include <vector>

#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_container_name.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(prov_container_name) {
    if (size < 4) {
        return 0;
    }
    const uint32_t flags = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    std::vector<char> text(data + 4, data + size);
    text.push_back('\0');
    ProvContainerName name;
    const uint32_t rc = ParseContainerKeyName(text.data(), &name);
    const bool fits = strlen(text.data()) <= kProvContainerTextMax;
    if ((rc == kProvOk) != fits || memchr(name.reader, 0, sizeof(name.reader)) == nullptr ||
        memchr(name.container, 0, sizeof(name.container)) == nullptr || strstr(name.container, "-EXC") != nullptr ||
        strstr(name.container, "-SIG") != nullptr) {
        __builtin_trap();
    }
    ProvAcquireRequest request;
    if (ProvPrepareAcquire(text.data(), flags, &request) == kProvOk) {
        const bool named = request.name.container[0] != '\0';
        if ((flags & kProvAcquireBadFlags) != 0 ||
            (request.kind != kProvAcquireVerifyContext && request.name.reader[0] != '\0') ||
            (request.kind == kProvAcquireVerifyContext && named) ||
            (!named && (request.kind == kProvAcquireNewKeyset || request.kind == kProvAcquireDeleteKeyset)) ||
            memchr(request.name.container, 0, sizeof(request.name.container)) == nullptr) {
            __builtin_trap();
        }
    }
    return 0;
}
