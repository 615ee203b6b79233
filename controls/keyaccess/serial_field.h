// A serial number field of a fixed-size record as text: the record's
// libraries do not promise the terminator.
#ifndef CONTROLS_KEYACCESS_SERIAL_FIELD_H
#define CONTROLS_KEYACCESS_SERIAL_FIELD_H

#include <stddef.h>
#include <string.h>

// At most field_size characters of field, terminated, into out
// (out_size > 0 characters).
inline void TerminatedField(const char* field, size_t field_size, char* out, size_t out_size) {
    const size_t n = strnlen(field, field_size < out_size ? field_size : out_size - 1);
    memcpy(out, field, n);
    out[n] = 0;
}

#endif
