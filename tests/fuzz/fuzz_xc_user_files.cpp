// The XC token API's user files as callers name them, against a model of
// the rules written here from the interface's own words: the file handles
// a caller hands back (XcUserFileHandle = key handle << 24 + number), the
// arguments of a creation (both entries), the bounds of a write and of a
// read, the access bytes of a new file, and the entry bytes of the
// directory (decoded, classified and encoded back). The input is read as
// little-endian words: handle, number, size, flags, legacy flag, offset,
// length; then 16 bytes of a directory entry.
#include <string.h>

#include "legacy/xc/xc_api.h"
#include "legacy/xc/xc_user_file_dir.h"
#include "legacy/services/token_api.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

uint32_t Word(const uint8_t* data, size_t size, size_t i) {
    uint8_t b[4] = {};
    for (size_t k = 0; k < 4 && 4 * i + k < size; ++k) {
        b[k] = data[4 * i + k];
    }
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

II_FUZZ_TARGET(xc_user_files) {
    const uint32_t handle = Word(data, size, 0), n = Word(data, size, 1), file_size = Word(data, size, 2);
    const uint32_t flags = Word(data, size, 3), legacy_flag = Word(data, size, 4), offset = Word(data, size, 5);
    const uint32_t length = Word(data, size, 6);

    // Handles: key part 1 to 8, number 1 to 32; nothing written otherwise.
    uint32_t key = 0xEEEEEEEE, number = 0xEEEEEEEE;
    const uint32_t k = handle >> 24, m = handle & 0xFFFFFF;
    const bool good = k >= 1 && k <= 8 && m >= 1 && m <= kXcUserFileCount;
    const uint32_t rc = DecodeUserFileHandle(handle, &key, &number);
    if (rc != (good ? 0u : static_cast<uint32_t>(kXcBadHandle)) ||
        (good ? key != k || number != m || MakeUserFileHandle(key, number) != handle
              : key != 0xEEEEEEEE || number != 0xEEEEEEEE)) {
        __builtin_trap();
    }

    // A creation's arguments.
    const bool create = (flags & kXcUserFileCreate) != 0, open = (flags & kXcUserFileOpen) != 0;
    const bool sized = file_size >= 1 && file_size <= kXcUserFileMaxSize;
    uint32_t want = n < 1 || n > kXcUserFileCount || (!sized && !open) ? 6u : !create && !open ? 7u : 0u;
    if (CheckCreateUserFileArgs(n, file_size, flags) != want) {
        __builtin_trap();
    }
    want = legacy_flag == 0 || n > kXcUserFileCount || (!open && !sized) ? 6u : create || open ? 23u : 7u;
    if (CheckLegacyCreateUserFile(n, file_size, flags, legacy_flag) != want) {
        __builtin_trap();
    }

    // A write must fit; a read starts inside and is cut to the end.
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    want = length == 0 || end > file_size ? 9u : 0u;
    if (CheckUserFileWrite(file_size, offset, length) != want) {
        __builtin_trap();
    }
    uint32_t cut = length;
    want = offset >= file_size ? 9u : 0u;
    if (ClampUserFileRead(file_size, offset, &cut) != want ||
        (want == 0 && cut != (length > file_size - offset ? file_size - offset : length))) {
        __builtin_trap();
    }

    // Access bytes: user-PIN bits make it the user's, the SO bit the SO's,
    // both either, neither always.
    uint8_t read = 0xEE, write = 0xEE;
    XcUserFileAccessBytes(flags, &read, &write);
    auto access = [](bool user, bool so) {
        return user && so ? kTokenAccessEither : user ? kTokenAccessUser : so ? kTokenAccessSo : kTokenAccessAlways;
    };
    if (read != access(XcUserFileReadNeedsLogin(flags), (flags & kXcUserFileSoRead) != 0) ||
        write != access(XcUserFileWriteNeedsLogin(flags), (flags & kXcUserFileSoWrite) != 0) ||
        XcUserFileReadNeedsLogin(flags) != ((flags & (kXcUserFileUserPin | kXcUserFileUserPinRead)) != 0) ||
        XcUserFileWriteNeedsLogin(flags) != ((flags & (kXcUserFileUserPin | kXcUserFileUserPinWrite)) != 0) ||
        XcStoredUserFileFlags(flags) != (flags & ~0x0Cu)) {
        __builtin_trap();
    }

    // One directory entry: id, size, flags at bytes 0, 2 and 8; the kind
    // by the id; encoded back with its reserved bytes zero.
    uint8_t raw[kXcUserEntrySize] = {};
    if (size > 28) {
        memcpy(raw, data + 28, size - 28 < sizeof raw ? size - 28 : sizeof raw);
    }
    XcUserFileEntry entry;
    DecodeUserFileEntry(raw, &entry);
    const uint32_t slot = 1 + n % kXcUserFileCount;
    const uint16_t id = static_cast<uint16_t>(raw[0] | raw[1] << 8);
    const XcUserEntryKind kind = ClassifyUserFileEntry(entry, slot);
    const XcUserEntryKind model = id == 0                     ? kXcUserEntryFree
                                  : id == XcUserFileId(slot)  ? kXcUserEntryFile
                                  : id == kXcUserMarkerCreate ? kXcUserEntryCreating
                                  : id == kXcUserMarkerDelete ? kXcUserEntryDeleting
                                                              : kXcUserEntryForeign;
    if (entry.id != id || entry.size != (raw[2] | raw[3] << 8) ||
        entry.flags != static_cast<uint32_t>(raw[8] | raw[9] << 8 | raw[10] << 16 | raw[11] << 24) || kind != model) {
        __builtin_trap();
    }
    uint8_t back[kXcUserEntrySize];
    memset(back, 0xEE, sizeof back);
    EncodeUserFileEntry(entry, back);
    uint8_t expect[kXcUserEntrySize] = {};
    memcpy(expect, raw, 4);
    memcpy(expect + 8, raw + 8, 4);
    if (memcmp(back, expect, sizeof back) != 0 || XcUserEntryOffset(slot) + kXcUserEntrySize > kXcUserDirSize) {
        __builtin_trap();
    }
    return 0;
}
