// The user files of the XC token API without the token: the directory
// file's 16-byte entries and their marker rules, the XcUserFileHandle
// codec and the size rules of reads and writes. Pure code; the exports in
// xc_user_file.cpp put the token library's file calls around it.
//
// The directory is file 0x4E80 of the PKCS application, 512 bytes, one
// entry per file number n (1 to 32) at (n - 1) * 16:
//   bytes 0-1  id, little-endian: 0 free, 0x4E80 + n the file exists,
//              0xCEA1 a creation or 0xDEA1 a deletion was under way
//   bytes 2-3  the file's size (1 to 0x7FFF), little-endian
//   bytes 4-7  0
//   bytes 8-11 the access flags given at creation, without 0x04 and 0x08
//   bytes 12-15 0
#pragma once

#include <stdint.h>

enum : uint32_t {
    kXcUserDirId = 0x4E80,
    kXcUserDirSize = 512,
    kXcUserEntrySize = 16,
    kXcUserFileCount = 32,
    kXcUserFileMaxSize = 0x7FFF,
    kXcUserMarkerCreate = 0xCEA1,
    kXcUserMarkerDelete = 0xDEA1,
};

// Flags of XC_CreateUserFileEx and of a directory entry.
enum : uint32_t {
    kXcUserFileUserPin = 0x02,       // reading and writing need the user PIN
    kXcUserFileCreate = 0x04,        // create (never stored)
    kXcUserFileOpen = 0x08,          // open an existing file (never stored)
    kXcUserFileSoRead = 0x10,        // the SO may read
    kXcUserFileSoWrite = 0x20,       // the SO may write
    kXcUserFileUserPinRead = 0x40,   // reading needs the user PIN
    kXcUserFileUserPinWrite = 0x80,  // writing needs the user PIN
};

struct XcUserFileEntry {
    uint16_t id;
    uint16_t size;
    uint32_t flags;
};

// What an entry's id says about file number n.
enum XcUserEntryKind : uint32_t {
    kXcUserEntryFree = 0,        // id 0
    kXcUserEntryFile = 1,        // id 0x4E80 + n
    kXcUserEntryCreating = 2,    // marker 0xCEA1
    kXcUserEntryDeleting = 3,    // marker 0xDEA1
    kXcUserEntryForeign = 4,     // any other id: free for a listing, not found (16) for a read
};

// The file id of number n (1 to 32).
inline uint16_t XcUserFileId(uint32_t n) {
    return static_cast<uint16_t>(kXcUserDirId + n);
}

// The entry's offset in the directory; n must lie in 1 to 32, so the
// entry always ends within the 512 bytes.
inline uint32_t XcUserEntryOffset(uint32_t n) {
    return (n - 1) * kXcUserEntrySize;
}

// Reads / writes the 16 bytes of an entry (the reserved bytes are
// written as 0 and ignored when read).
void DecodeUserFileEntry(const uint8_t bytes[kXcUserEntrySize], XcUserFileEntry* entry);
void EncodeUserFileEntry(const XcUserFileEntry& entry, uint8_t bytes[kXcUserEntrySize]);

XcUserEntryKind ClassifyUserFileEntry(const XcUserFileEntry& entry, uint32_t n);

// The flags kept in an entry: the given ones without 0x04 and 0x08.
inline uint32_t XcStoredUserFileFlags(uint32_t flags) {
    return flags & ~(kXcUserFileCreate | kXcUserFileOpen);
}

// Whether reading / writing the file needs the user logged in first.
inline bool XcUserFileReadNeedsLogin(uint32_t flags) {
    return (flags & (kXcUserFileUserPin | kXcUserFileUserPinRead)) != 0;
}
inline bool XcUserFileWriteNeedsLogin(uint32_t flags) {
    return (flags & (kXcUserFileUserPin | kXcUserFileUserPinWrite)) != 0;
}

// The token library's read and update access bytes of a new file
// (legacy/services/token_api.h): the user-PIN bits of the operation give
// kTokenAccessUser, its SO bit (0x10 read, 0x20 write) kTokenAccessSo, both
// kTokenAccessEither, neither kTokenAccessAlways. The update byte also
// guards deletion. The bytes go by the token library's meaning (1 SO, 2
// user): a file whose entry asks for the user PIN is one the user's login
// opens, as the read and write calls expect when they log the user in.
void XcUserFileAccessBytes(uint32_t flags, uint8_t* readAccess, uint8_t* writeAccess);

// XcUserFileHandle = (key handle << 24) + n. Decoding gives 0, or
// kXcBadHandle (26) when the key part lies outside 1 to 8 or the number
// outside 1 to 32 (handle 0 included); nothing is written then.
uint32_t MakeUserFileHandle(uint32_t key, uint32_t n);
uint32_t DecodeUserFileHandle(uint32_t handle, uint32_t* key, uint32_t* n);

// The arguments of XC_CreateUserFileEx: 0, 6 (n outside 1 to 32, or a
// size outside 1 to 0x7FFF without the open flag) or 7 (neither create
// nor open).
uint32_t CheckCreateUserFileArgs(uint32_t n, uint32_t size, uint32_t flags);

// XC_CreateUserFile, which validates only: with a non-zero flag, a number
// up to 32 and either the open flag or a size of 1 to 0x7FFF, 23 when the
// create or open flag is set, else 7; otherwise 6.
uint32_t CheckLegacyCreateUserFile(uint32_t n, uint32_t size, uint32_t flags, uint32_t flag);

// A write of length bytes at offset into a file of size bytes: 0, or 9
// when length is 0 or the bytes do not fit (offset <= size and
// length <= size - offset, so no sum can wrap).
uint32_t CheckUserFileWrite(uint32_t size, uint32_t offset, uint32_t length);

// A read at offset: 9 when offset is not below size; else 0 and *length
// cut to size - offset when it is larger.
uint32_t ClampUserFileRead(uint32_t size, uint32_t offset, uint32_t* length);
