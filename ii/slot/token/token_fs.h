// The token's block file system over the image: files addressed by a
// 16-bit id in the public area (blocks on the card in file 0x3C7A, mirrored
// in the image and loaded lazily) or the secret area (mode & 0xF0 == 0x10;
// blocks on the card in file 0x1000, read from and written to the card
// under secure messaging every time, never kept in the section).
//
// A file's head block starts with its 17-byte entry; its data follows and
// continues through the chain table. Walks are bounded by the area's block
// count, every next block must lie inside the area and be marked in use;
// a cycle, an escape or an unmarked block gives 1.
//
// Allocation and release write the bitmap's working copy to the card
// first and the main bitmap second, so that a tear between the two is
// completed by the next fill of the image.
//
// All functions: slot 1..12 (else 4), under the device lock. A slot with
// no ready image (a blank token among them) has an empty file system: no
// file is found or current (21), no block is free (20 for a create, 0
// bytes of free space).
#ifndef II_SLOT_TOKEN_FS_H
#define II_SLOT_TOKEN_FS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates and selects a file of size data bytes. 22 when the id exists in
// the area, 20 when the area has too few free blocks.
uint32_t FileCreate(uint32_t slot, uint16_t fid, uint32_t size, uint32_t mode);
// Frees the file's blocks. 21 when absent, 1 for a broken chain.
uint32_t FileDelete(uint32_t slot, uint16_t fid, uint32_t mode);
// Makes the file current. 21 when absent.
uint32_t FileSelect(uint32_t slot, uint16_t fid, uint32_t mode);
// Read or write the current file. 21 when none is current, 20 when
// offset + length exceeds its size (or its chain for reads), 1 when the
// chain breaks before the end of a write.
uint32_t FileReadBinary(uint32_t slot, uint8_t* out, uint16_t offset, uint16_t length);
uint32_t FileWriteBinary(uint32_t slot, const uint8_t* data, uint16_t offset, uint16_t length);
// The size of the current file (21 when none).
uint32_t FileCurrentSize(uint32_t slot, uint32_t* size);

// Free bytes of the public (kind 1) or secret (kind 2) area: free blocks
// x block size. 4 for another kind.
uint32_t TokenGetFreeSpace(uint32_t slot, uint32_t kind, uint32_t* bytes);

#ifdef __cplusplus
}
#endif

#endif
