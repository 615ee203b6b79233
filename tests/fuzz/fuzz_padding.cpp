// RemovePadding of every type and block length over hostile blocks.
#include <vector>

#include "ii/alg/padding.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(padding) {
    if (size < 2) {
        return 0;
    }
    static const uint32_t kTypes[] = {0, 1, 2, 5, 9, 128, 3};
    uint32_t type = kTypes[data[0] % 7];
    uint32_t block = data[1];
    std::vector<uint8_t> in(data + 2, data + size);
    std::vector<uint8_t> out(in.size() + 1);
    uint32_t len = static_cast<uint32_t>(out.size());
    if (RemovePadding(in.data(), static_cast<uint32_t>(in.size()), type, block, out.data(), &len) == kHvOk &&
        len > in.size()) {
        __builtin_trap();
    }
    len = 0;
    RemovePadding(in.data(), static_cast<uint32_t>(in.size()), type, block, nullptr, &len);
    return 0;
}
