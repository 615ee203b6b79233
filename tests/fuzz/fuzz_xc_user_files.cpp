// The XC token API's user files as callers name them, against a model of
// the user-file rules written here from their own account: the file
// handles a caller hands back, the arguments of a creation (both entries),
// the bounds of a write and of a read, the access bytes of a new file, and
// the entry bytes of the directory (decoded, classified and encoded back).
// The numbers are the rules' own (32 files, 0x7FFF bytes, the flag bits
// and markers), not the library's names for them. The input is read as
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

// XC_CreateUserFileEx's own checks: a number outside 1 to 32 is 6; without
// the open flag 0x08 the size must be 1 to 0x7FFF, else 6; with neither
// create 0x04 nor open 0x08, 7.
uint32_t CreateExRule(uint32_t n, uint32_t size, uint32_t flags) {
    if (n < 1 || n > 32) {
        return 6;
    }
    if ((flags & 0x08) == 0 && (size < 1 || size > 0x7FFF)) {
        return 6;
    }
    if ((flags & (0x04 | 0x08)) == 0) {
        return 7;
    }
    return 0;
}

// XC_CreateUserFile only validates: with a non-zero flag, a number up to 32
// and either the open flag or a size from 1 to 0x7FFF, 23 when create or
// open is set, else 7; anything else 6.
uint32_t LegacyCreateRule(uint32_t n, uint32_t size, uint32_t flags, uint32_t flag) {
    const bool valid = flag != 0 && n <= 32 && ((flags & 0x08) != 0 || (size >= 1 && size <= 0x7FFF));
    if (!valid) {
        return 6;
    }
    return (flags & (0x04 | 0x08)) != 0 ? 23 : 7;
}

// The token library's access byte of a new file for one operation: the
// user's (2) when the operation needs the user PIN (0x02, or its own bit:
// 0x40 read, 0x80 write), the SO's (1) with its SO bit (0x10 read, 0x20
// write), either (3) with both, always (0) with neither. The values are
// the token library's meaning of the byte (1 SO, 2 user).
uint8_t AccessRule(uint32_t flags, uint32_t own_user_bit, uint32_t so_bit) {
    const bool user = (flags & (0x02 | own_user_bit)) != 0, so = (flags & so_bit) != 0;
    return static_cast<uint8_t>((user ? 2 : 0) | (so ? 1 : 0));
}

}  // namespace

II_FUZZ_TARGET(xc_user_files) {
    const uint32_t handle = Word(data, size, 0), n = Word(data, size, 1), file_size = Word(data, size, 2);
    const uint32_t flags = Word(data, size, 3), legacy_flag = Word(data, size, 4), offset = Word(data, size, 5);
    const uint32_t length = Word(data, size, 6);

    // A handle is (key handle << 24) + n, the key handle 1 to 8 and n 1 to
    // 32; nothing is written for any other. The rule is the library's own
    // expression: held against it by the round trip through both ways.
    uint32_t key = 0xEEEEEEEE, number = 0xEEEEEEEE;
    bool good = false;
    for (uint32_t k = 1; k <= 8 && !good; ++k) {
        good = handle > (k << 24) && handle <= (k << 24) + 32;
    }
    const uint32_t rc = DecodeUserFileHandle(handle, &key, &number);
    if (rc != (good ? 0u : 26u) ||
        (good ? (key << 24) + number != handle || number < 1 || number > 32 || MakeUserFileHandle(key, number) != handle
              : key != 0xEEEEEEEE || number != 0xEEEEEEEE)) {
        __builtin_trap();
    }

    // A creation's arguments, by both entries.
    if (CheckCreateUserFileArgs(n, file_size, flags) != CreateExRule(n, file_size, flags) ||
        CheckLegacyCreateUserFile(n, file_size, flags, legacy_flag) !=
            LegacyCreateRule(n, file_size, flags, legacy_flag)) {
        __builtin_trap();
    }

    // A write of length 0 is 9, and so is one whose end passes the size;
    // a read whose offset is not below the size is 9, else its length is
    // cut to size - offset.
    const bool fits = length != 0 && static_cast<uint64_t>(offset) + length <= file_size;
    if (CheckUserFileWrite(file_size, offset, length) != (fits ? 0u : 9u)) {
        __builtin_trap();
    }
    uint32_t cut = length;
    const uint32_t read_rc = ClampUserFileRead(file_size, offset, &cut);
    if (offset >= file_size ? read_rc != 9
                            : read_rc != 0 || cut != (length < file_size - offset ? length : file_size - offset)) {
        __builtin_trap();
    }

    // Access bytes and the login each operation needs; the creation flags
    // 0x04 and 0x08 are cleared before the flags are stored.
    uint8_t read = 0xEE, write = 0xEE;
    XcUserFileAccessBytes(flags, &read, &write);
    if (read != AccessRule(flags, 0x40, 0x10) || write != AccessRule(flags, 0x80, 0x20) ||
        kTokenAccessSo != 1 || kTokenAccessUser != 2 ||
        XcUserFileReadNeedsLogin(flags) != ((flags & 0x42) != 0) ||
        XcUserFileWriteNeedsLogin(flags) != ((flags & 0x82) != 0) ||
        (XcStoredUserFileFlags(flags) & 0x0C) != 0 || (XcStoredUserFileFlags(flags) | (flags & 0x0C)) != flags) {
        __builtin_trap();
    }

    // The entry of file number n: 16 bytes at (n - 1) x 16 in the 512-byte
    // directory; u16 file id at byte 0, u16 size at byte 2, the flags word
    // at byte 8 (little-endian). The id says: 0 free, 0x4E80 + n the file,
    // 0xCEA1 a creation under way, 0xDEA1 a deletion under way; any other
    // is none of these. Encoded back, the other bytes are zero.
    uint8_t raw[16] = {};
    if (size > 28) {
        memcpy(raw, data + 28, size - 28 < sizeof raw ? size - 28 : sizeof raw);
    }
    XcUserFileEntry entry;
    DecodeUserFileEntry(raw, &entry);
    const uint32_t slot = 1 + n % 32;
    const uint32_t id = raw[0] | raw[1] << 8;
    const XcUserEntryKind kind = ClassifyUserFileEntry(entry, slot);
    const XcUserEntryKind model = id == 0                ? kXcUserEntryFree
                                  : id == 0x4E80 + slot ? kXcUserEntryFile
                                  : id == 0xCEA1        ? kXcUserEntryCreating
                                  : id == 0xDEA1        ? kXcUserEntryDeleting
                                                        : kXcUserEntryForeign;
    if (entry.id != id || entry.size != (raw[2] | raw[3] << 8) ||
        entry.flags != static_cast<uint32_t>(raw[8] | raw[9] << 8 | raw[10] << 16 | raw[11] << 24) || kind != model ||
        XcUserFileId(slot) != 0x4E80 + slot || XcUserEntryOffset(slot) != (slot - 1) * 16 ||
        XcUserEntryOffset(slot) + 16 > 512) {
        __builtin_trap();
    }
    uint8_t back[16];
    memset(back, 0xEE, sizeof back);
    EncodeUserFileEntry(entry, back);
    uint8_t expect[16] = {};
    memcpy(expect, raw, 4);
    memcpy(expect + 8, raw + 8, 4);
    if (memcmp(back, expect, sizeof back) != 0) {
        __builtin_trap();
    }
    return 0;
}
