/*
 * Builds the names of the library's kernel objects by joining a fixed prefix, at most ten
 * characters of the token serial and an optional suffix. A name that would not fit fails instead
 * of being cut short. The section and mutex builders choose between a form inside the token's
 * private namespace and a "Global\" form with the serial at the end.
 */
#include "ii/slot/device/slot_names.h"

#include <stdio.h>
#include <string.h>

#include "ii/slot/slot_status.h"

namespace {

// a + serial (up to 10 characters) + b into out.
uint32_t Join(const char* a, const char* serial, const char* b, char* out, uint32_t size) {
    if (serial == nullptr || out == nullptr || size == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The %.10s limit caps the serial at ten characters even when it is longer or unterminated; a
    // and b are always literals here, so only serial is checked.
    int n = snprintf(out, size, "%s%.10s%s", a, serial, b);
    // snprintf returns the length it wanted, so n >= size means the text was cut; for example, the
    // 33-character boundary prefix plus a 10-character serial needs 44 bytes, and a size of 40
    // fails and leaves out empty.
    if (n < 0 || static_cast<uint32_t>(n) >= size) {
        out[0] = 0;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    return SLOT_OK;
}

}  // namespace

extern "C" uint32_t SlotBoundaryName(const char* serial, char* out, uint32_t size) {
    return Join(II_SLOT_BOUNDARY_PREFIX, serial, "", out, size);
}

extern "C" uint32_t SlotNamespaceName(const char* serial, char* out, uint32_t size) {
    return Join(II_SLOT_NAMESPACE_PREFIX, serial, "", out, size);
}

extern "C" uint32_t SlotSectionName(const char* serial, int in_namespace, char* out, uint32_t size) {
    if (in_namespace != 0) {
        // The namespace form puts the serial before the base name, as namespace + serial + "\" +
        // base.
        return Join(II_SLOT_NAMESPACE_PREFIX, serial, "\\" II_SLOT_SECTION_BASE, out, size);
    }
    // Without a namespace the serial follows the base name directly, with no separator.
    return Join("Global\\" II_SLOT_SECTION_BASE, serial, "", out, size);
}

extern "C" uint32_t SlotSectionMutexName(const char* serial, int in_namespace, char* out, uint32_t size) {
    if (in_namespace != 0) {
        return Join(II_SLOT_NAMESPACE_PREFIX, serial, "\\" II_SLOT_SECTION_MUTEX_BASE, out, size);
    }
    return Join("Global\\" II_SLOT_SECTION_MUTEX_BASE, serial, "", out, size);
}
