#include "ii/csp/csp_objects.h"

#include <string.h>

namespace csp {

int HandleSlot(uint64_t handle) {
    if ((handle >> 32) != 0) {
        return -1;
    }
    uint32_t slot = static_cast<uint32_t>(handle) >> 24;
    if (slot > kNoTokenEntry || (handle & kCounterMax) == 0) {
        return -1;
    }
    return static_cast<int>(slot);
}

namespace {

// The length of text[0..len) up to the first occurrence of tag in it (len
// when there is none).
size_t CutAt(const char* text, size_t len, const char* tag) {
    const size_t tag_len = strlen(tag);
    for (size_t i = 0; i + tag_len <= len; ++i) {
        if (memcmp(text + i, tag, tag_len) == 0) {
            return i;
        }
    }
    return len;
}

}  // namespace

uint32_t ParseContainerText(const char* text, ContainerText* out) {
    memset(out, 0, sizeof *out);
    if (text == nullptr) {
        return 0;
    }
    const char* container = text;
    if (strncmp(text, "\\\\.\\", 4) == 0) {
        const char* reader = text + 4;
        const char* end = strchr(reader, '\\');
        size_t len = end != nullptr ? static_cast<size_t>(end - reader) : strlen(reader);
        if (len > kReaderTextMax) {
            return 87;
        }
        memcpy(out->reader, reader, len);
        out->reader[len] = 0;
        out->has_reader = true;
        container = end != nullptr ? end + 1 : reader + len;
    }
    // The cuts come first: a long text names a short container when one of
    // the tags ends it early enough.
    size_t len = strlen(container);
    len = CutAt(container, len, "-EXC");
    len = CutAt(container, len, "-SIG");
    if (len > kContainerNameMax) {
        return 87;
    }
    memcpy(out->name, container, len);
    out->name[len] = 0;
    return 0;
}

uint32_t CopyOut(uint8_t* out, uint32_t* out_len, const void* value, uint32_t len) {
    if (out == nullptr) {
        *out_len = len;
        return 0;
    }
    if (*out_len < len) {
        *out_len = len;
        return 234;
    }
    if (len > 0) {
        memcpy(out, value, len);
    }
    *out_len = len;
    return 0;
}

int BoundedLength(const char* text, uint32_t max_len) {
    for (uint32_t i = 0; i <= max_len; ++i) {
        if (text[i] == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace csp
