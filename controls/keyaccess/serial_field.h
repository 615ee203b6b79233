// The serial copy rule for a serial number field of a fixed-size record,
// whose libraries do not promise the terminator.
#ifndef CONTROLS_KEYACCESS_SERIAL_FIELD_H
#define CONTROLS_KEYACCESS_SERIAL_FIELD_H

#include <stddef.h>
#include <string.h>

#include "controls/keyaccess/name_list.h"

// CopySerialText of the text of field: at most field_size characters (and
// at most 63), up to its first zero byte.
inline int CopySerialField(const char* field, size_t field_size, char* out, int len) {
    char text[64];
    const size_t n = strnlen(field, field_size < sizeof text ? field_size : sizeof text - 1);
    memcpy(text, field, n);
    text[n] = 0;
    return CopySerialText(text, out, len);
}

#endif
