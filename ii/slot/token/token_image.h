// The token image: the copy of a token's file-system tables and public
// blocks in the token's shared section (layout in token_layout.h), its
// filling from the card with the repair of an interrupted bitmap write, and
// the card file access of the layers above (short or long commands, secure
// messaging for secret data). Platform-neutral: the section is a byte span
// in the slot's ShareMemoryHandle; only opening it by name is Windows code.
//
// Every function takes the slot (1..12; else 4) and must run under the
// device lock. Geometry from the card or from the section is checked before
// use; a failed check gives 17 and touches nothing.
#ifndef II_SLOT_TOKEN_IMAGE_H
#define II_SLOT_TOKEN_IMAGE_H

#include <stdint.h>

#include "ii/slot/token/token_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    TOKEN_E_CHAIN = 1,          // broken chain, or no memory
    TOKEN_E_SECTION = 14,       // the section cannot be opened
    TOKEN_E_NOT_FORMATTED = 16,
    TOKEN_E_FORMAT = 17,        // format version above 1, or bad geometry
    TOKEN_E_NO_SPACE = 20,      // no space, or a range beyond the file
    TOKEN_E_NOT_FOUND = 21,     // no such file, or none selected
    TOKEN_E_EXISTS = 22,
    TOKEN_E_NO_KEY_INDEX = 24,
    SLOT_SCAN_DONE = 0x55AA,
};

// The image geometry, derived from a checked root header. Section offsets
// are absolute in the section.
typedef struct TokenGeometry {
    uint32_t memory;        // M
    uint32_t block;         // B
    uint32_t pub_size, sec_size;
    uint32_t pub_blocks;    // P: blocks 0..P-1 public, P..N-1 secret
    uint32_t blocks;        // N
    uint32_t bitmap_len, chain_len, key_count;
    uint32_t file_public;   // offset of the public area in file 0x3C7A
    uint32_t bitmap, work, chain, pub, sec, loaded, end;
} TokenGeometry;

// Checks a root header against the section of a card with memory M:
// magic (16), version, block size 16..255, whole-block areas, bitmap and
// chain lengths, the image ending at or below M + 2048, K even and at most
// 16, the certificate directory (at most 8 entries and 32 blocks,
// blocks x block size at most 16384, entry masks inside the used mask,
// lengths that fit their blocks) (17). 0 and *g filled.
uint32_t TokenCheckHeader(const uint8_t header[TOKEN_ROOT_HEADER_LEN], uint32_t memory, TokenGeometry* g);

// For native tests and the Windows connect: gives the slot its section
// (size at least memory + 23560; else 14). shared 0 marks a private image.
uint32_t TokenImageAttach(uint32_t slot, uint8_t* view, uint32_t size, uint32_t memory, uint32_t shared);
// Forgets the slot's image state (the section itself is not closed).
void TokenImageDetach(uint32_t slot);

// The marker of the container scan that decides the PIN cache's permission
// (SlotScanContainers). It lives with the content counter this process saw,
// whose bump clears it; attaching or detaching the image keeps it, so that
// only a removal, an insertion, a token initialisation or a change of
// content asks for a new scan. 1 when the scan ran; slots outside 1..12
// give 0 and are ignored.
int TokenContainerScanDone(uint32_t slot);
void TokenSetContainerScanDone(uint32_t slot);
// Clears the slot's scan marker, so that the next caching scans again
// (called by the content counter's bump); the cache permission stays.
void SlotForgetContainerScan(uint32_t slot);

// Fills or adopts the image. params (16 bytes) receives the device
// parameters when given. 0; 14 no section; 16 not formatted (the image is
// then zeroed; card status 6A81/6A82 also gives 16); 17 bad format or
// geometry; or a card error.
uint32_t CreateShareMemoryFile(uint32_t slot, uint8_t* params);
// The first token operation after each take of the device lock calls
// this: a private image (the shared name was refused, so no other process
// keeps it current) re-reads its tables from the card; a shared one is
// left alone. 0, or CreateShareMemoryFile's codes.
uint32_t TokenImageBeginOperation(uint32_t slot);
// For an image already filled: re-checks it and recomputes the geometry.
// 17 for a bad format or geometry, 0 when the marker is missing.
uint32_t RefreshFileCache(uint32_t slot);
// After personalisation: clears the filled marker and the image's
// geometry, zeroes the key-record cache, the shared text and the
// certificate cache (never image bytes: with the marker clear nobody reads
// the block bitmaps before the image is filled from the card again, which
// writes them whole).
uint32_t ResetTokenImage(uint32_t slot);

// The slot's checked geometry, or null when the image is not ready.
const TokenGeometry* TokenImageGeometry(uint32_t slot);
// The slot's section (null when none) and its 16 device parameters.
uint8_t* TokenImageSection(uint32_t slot);
const uint8_t* TokenDeviceParams(uint32_t slot);

// Card file access at the current card file: long commands when the
// device parameters' byte 6 is 0x80 or above, else short ones; secure
// messaging when secure is set (then at most 1024 bytes a long chunk).
uint32_t ReadTokenFile(uint32_t slot, uint8_t* buffer, uint32_t offset, uint32_t length);
uint32_t WriteTokenFile(uint32_t slot, const uint8_t* data, uint32_t offset, uint32_t length);
uint32_t ReadTokenFileEx(uint32_t slot, uint8_t* buffer, uint32_t offset, uint32_t length, uint32_t secure);
uint32_t WriteTokenFileEx(uint32_t slot, const uint8_t* data, uint32_t offset, uint32_t length, uint32_t secure);

// Selects a card file other than a root: the current-file state's mode
// word becomes unknown, so that the next card read or write of a root file
// selects that root first (file operations the image serves send nothing).
uint32_t TokenSelectOther(uint32_t slot, uint16_t fid);

// Loads public block i, when not loaded, into the image with one card
// read of up to floor(255 / B) blocks from i, cut at the end of its area
// and shortened from its end past loaded blocks (a loaded block inside
// the run is read again). Secret blocks never load: 4.
uint32_t ImageLoadBlocks(uint32_t slot, uint32_t block);

#ifdef __cplusplus
}
#endif

#endif
