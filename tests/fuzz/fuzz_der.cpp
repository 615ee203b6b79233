// DER length fields: never a read past the bytes given, never a total
// beyond them.
#include <vector>

#include "ii/alg/der.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(der) {
    std::vector<uint8_t> in(data, data + size);
    uint32_t field = 0;
    uint32_t total = DerGetLength(in.data(), static_cast<uint32_t>(in.size()), &field);
    if (total > in.size() || (total != 0 && field == 0)) {
        __builtin_trap();
    }
    return 0;
}
