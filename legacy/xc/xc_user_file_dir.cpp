/*
 * Turns the directory's 16-byte entries into XcUserFileEntry values and back, little-endian, and
 * classifies an entry's id against a file number; the token-side code in xc_user_file.cpp reads
 * and writes those bytes and acts on the kind. It also maps stored flags to the token library's
 * access bytes, packs and unpacks user-file handles, and checks the create, write and read ranges.
 * None of these functions calls the token.
 */
#include "legacy/xc/xc_user_file_dir.h"

#include <string.h>

#include "legacy/xc/xc_api.h"
#include "legacy/services/token_api.h"

namespace {

// Low byte first: bytes 0x34, 0x12 give 0x1234.
uint32_t Get16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

// Two 16-bit halves, the lower one at p.
uint32_t Get32(const uint8_t* p) {
    return Get16(p) | Get16(p + 2) << 16;
}

void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

// Both bits give the either-PIN byte; neither leaves the file open to all.
uint8_t AccessByte(bool so, bool user) {
    if (so && user) {
        return kTokenAccessEither;
    }
    if (so) {
        return kTokenAccessSo;
    }
    return user ? kTokenAccessUser : kTokenAccessAlways;
}

}  // namespace

void DecodeUserFileEntry(const uint8_t bytes[kXcUserEntrySize], XcUserFileEntry* entry) {
    entry->id = static_cast<uint16_t>(Get16(bytes));
    entry->size = static_cast<uint16_t>(Get16(bytes + 2));
    entry->flags = Get32(bytes + 8);
}

void EncodeUserFileEntry(const XcUserFileEntry& entry, uint8_t bytes[kXcUserEntrySize]) {
    memset(bytes, 0, kXcUserEntrySize);
    Put16(bytes, entry.id);
    Put16(bytes + 2, entry.size);
    Put32(bytes + 8, entry.flags);
}

XcUserEntryKind ClassifyUserFileEntry(const XcUserFileEntry& entry, uint32_t n) {
    if (entry.id == 0) {
        return kXcUserEntryFree;
    }
    // The range test keeps XcUserFileId from being asked about an out-of-range number; another
    // number's file id falls through to foreign.
    if (n >= 1 && n <= kXcUserFileCount && entry.id == XcUserFileId(n)) {
        return kXcUserEntryFile;
    }
    if (entry.id == kXcUserMarkerCreate) {
        return kXcUserEntryCreating;
    }
    if (entry.id == kXcUserMarkerDelete) {
        return kXcUserEntryDeleting;
    }
    return kXcUserEntryForeign;
}

void XcUserFileAccessBytes(uint32_t flags, uint8_t* readAccess, uint8_t* writeAccess) {
    *readAccess = AccessByte((flags & kXcUserFileSoRead) != 0, XcUserFileReadNeedsLogin(flags));
    *writeAccess = AccessByte((flags & kXcUserFileSoWrite) != 0, XcUserFileWriteNeedsLogin(flags));
}

uint32_t MakeUserFileHandle(uint32_t key, uint32_t n) {
    // Key 3 and number 5 give 0x03000005.
    return (key << 24) + n;
}

uint32_t DecodeUserFileHandle(uint32_t handle, uint32_t* key, uint32_t* n) {
    uint32_t k = handle >> 24;
    uint32_t number = handle & 0xFFFFFF;
    // Handle 0 fails here, because its number part is 0.
    if (k < 1 || k > 8 || number < 1 || number > kXcUserFileCount) {
        return kXcBadHandle;
    }
    *key = k;
    *n = number;
    return kXcOk;
}

uint32_t CheckCreateUserFileArgs(uint32_t n, uint32_t size, uint32_t flags) {
    if (n < 1 || n > kXcUserFileCount) {
        return kXcBadArgument;
    }
    // Any size passes when the open flag is set.
    if ((flags & kXcUserFileOpen) == 0 && (size < 1 || size > kXcUserFileMaxSize)) {
        return kXcBadArgument;
    }
    if ((flags & (kXcUserFileCreate | kXcUserFileOpen)) == 0) {
        return kXcUnsupportedOption;
    }
    return kXcOk;
}

uint32_t CheckLegacyCreateUserFile(uint32_t n, uint32_t size, uint32_t flags, uint32_t flag) {
    bool sized = (flags & kXcUserFileOpen) != 0 || (size >= 1 && size <= kXcUserFileMaxSize);
    if (flag == 0 || n > kXcUserFileCount || !sized) {
        return kXcBadArgument;
    }
    return (flags & (kXcUserFileCreate | kXcUserFileOpen)) != 0 ? kXcNotSupported : kXcUnsupportedOption;
}

uint32_t CheckUserFileWrite(uint32_t size, uint32_t offset, uint32_t length) {
    // Size 100, offset 90: length 10 passes and 11 fails; offset is tested first, so size - offset
    // cannot wrap.
    if (length == 0 || offset > size || length > size - offset) {
        return kXcBadDataLength;
    }
    return kXcOk;
}

uint32_t ClampUserFileRead(uint32_t size, uint32_t offset, uint32_t* length) {
    if (offset >= size) {
        return kXcBadDataLength;
    }
    // Size 100, offset 90, length 50 becomes 10.
    if (*length > size - offset) {
        *length = size - offset;
    }
    return kXcOk;
}
