// The one allocation of the framework's text helpers: a zeroed new[] array
// whose element count was computed in 64 bits from outside input.
#ifndef PLUGINS_FRAMEWORK_NEW_ARRAY_H
#define PLUGINS_FRAMEWORK_NEW_ARRAY_H

#include <stddef.h>
#include <stdint.h>

#include <new>

namespace plugin_framework {

// count elements, all zero, or null when count is 0 or the memory is not
// there. Outputs report their length in 32 bits, so no buffer is ever
// larger than that, whatever the platform's size_t allows.
template <typename T>
T* NewZeroedArray(uint64_t count) {
    if (count == 0 || count > UINT32_MAX || count > SIZE_MAX / sizeof(T)) {
        return nullptr;
    }
    return new (std::nothrow) T[static_cast<size_t>(count)]();
}

}  // namespace plugin_framework

#endif
