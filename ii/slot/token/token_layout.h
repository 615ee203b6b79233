// The layout of a token's shared section (TokenImageCache), fixed to the
// byte for every process of either bitness: offsets and fixed-width
// little-endian fields only, never a pointer. M is the card's data memory
// (the section is M + 23560 bytes):
//
//   0        'Z' once the image has been filled from the card
//   1        u32 PIN counter
//   5        u16 content counter
//   8        image of the root file 0x3C7A: header (225), area A (128),
//            area B (128), block bitmap, its working copy, chain table,
//            public area; then the secret area's place (always zero: secret
//            blocks never enter the section) and the "loaded" bitmap
//   M + 2048 key-record cache (TokenKeyCache)
//   M + 6144 shared text (1024 bytes)
//   M + 7168 certificate block cache (TokenCertCache), to the end
//
// Root-file offsets below are offsets in file 0x3C7A; the image holds file
// offset f at section offset 8 + f.
#ifndef II_SLOT_TOKEN_LAYOUT_H
#define II_SLOT_TOKEN_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
    TOKEN_SEC_MARKER = 0,
    TOKEN_SEC_PIN_COUNTER = 1,
    TOKEN_SEC_CONTENT_COUNTER = 5,
    TOKEN_SEC_ROOT = 8,
    TOKEN_FILLED = 0x5A,

    // Root file 0x3C7A.
    TOKEN_ROOT_FILE = 0x3C7A,
    TOKEN_SECRET_FILE = 0x1000,
    TOKEN_CERT_FILE = 0x5555,
    TOKEN_ROOT_HEADER_LEN = 225,
    TOKEN_ROOT_AREA_A = 225,
    TOKEN_ROOT_AREA_B = 353,
    TOKEN_ROOT_KEY_BITMAP = 353,
    TOKEN_ROOT_PARAMS = 368,
    TOKEN_ROOT_CURRENT = 385,
    TOKEN_ROOT_BITMAP = 481,
    TOKEN_AREA_LEN = 128,

    // Root header fields.
    TOKEN_HDR_VERSION = 0,
    TOKEN_HDR_DEVICE_ID = 8,
    TOKEN_HDR_NAME = 41,
    TOKEN_HDR_KEY_COUNT = 57,
    TOKEN_HDR_BITMAP_LEN = 58,
    TOKEN_HDR_CHAIN_LEN = 59,
    TOKEN_HDR_PUBLIC_SIZE = 61,
    TOKEN_HDR_SECRET_SIZE = 65,
    TOKEN_HDR_BLOCK_SIZE = 69,
    TOKEN_HDR_NAME2 = 73,
    TOKEN_HDR_MAGIC = 151,
    TOKEN_HDR_CERT_DIR = 153,
    TOKEN_MAGIC = 0x55AA,
    TOKEN_LAYOUT_VERSION_MAX = 1,

    // Limits of the geometry a header may give.
    TOKEN_BLOCK_MIN = 16,
    TOKEN_BLOCK_MAX = 255,
    TOKEN_KEY_INDEXES_MAX = 16,
    TOKEN_CERT_ENTRIES = 8,
    TOKEN_CERT_BLOCKS_MAX = 32,
    TOKEN_CERT_BYTES = 16384,

    // File entries and chains.
    TOKEN_ENTRY_LEN = 17,
    TOKEN_ENTRY_MARK = 0x5A,
    TOKEN_CHAIN_HEAD = 0x8000,
    TOKEN_CHAIN_NEXT = 0x3FFF,
    TOKEN_CHAIN_END = 0x3FFF,
    TOKEN_MODE_SECRET = 0x10,
    TOKEN_MODE_AREA_MASK = 0xF0,
    TOKEN_MODE_UNKNOWN = 0xFFFFFFFFu,

    // Regions relative to M.
    TOKEN_IMAGE_LIMIT = 2048,  // the image ends at or below M + 2048
    TOKEN_KEY_CACHE = 2048,
    TOKEN_SHARED_TEXT = 6144,
    TOKEN_SHARED_TEXT_LEN = 1024,
    TOKEN_CERT_CACHE = 7168,
    TOKEN_KEY_CACHE_SLOTS = 8,  // key indexes 0..7 are cached; higher ones are read each time
    TOKEN_KEY_SLOT_LEN = 500,
    TOKEN_KEY_RECORD_READ = 264,
    TOKEN_DEVICE_PARAMS = 16,
};

// A file entry: the first 17 bytes of a file's head block, and the
// current-file state (area B + 32). In the current-file state the mode
// word also tells which root the card has selected: an area's mode (0x10
// secret, else public) for 0x1000 or 0x3C7A, TOKEN_MODE_UNKNOWN after any
// other card file was selected; the area of the current file itself follows
// from its first block.
typedef struct TokenFileEntry {
    uint8_t mode[4];
    uint8_t size[4];
    uint8_t id[2];
    uint8_t first[4];
    uint8_t mark;  // 0x5A
    uint8_t zero[2];
} TokenFileEntry;
static_assert(sizeof(TokenFileEntry) == 17, "file entry");

// Area B of the root file.
typedef struct TokenAreaB {
    uint8_t key_bitmap[4];  // bytes 0-1 public key files, 2-3 private
    uint8_t reserved1[11];
    uint8_t params[16];     // device parameters (BB reply, 12 bytes, then 4 zeros)
    uint8_t reserved2;
    TokenFileEntry current;
    uint8_t reserved3[79];
} TokenAreaB;
static_assert(sizeof(TokenAreaB) == 128, "area B");
static_assert(offsetof(TokenAreaB, params) == TOKEN_ROOT_PARAMS - TOKEN_ROOT_AREA_B, "params");
static_assert(offsetof(TokenAreaB, current) == TOKEN_ROOT_CURRENT - TOKEN_ROOT_AREA_B, "current file");

// The section's fixed head up to the block bitmap.
typedef struct TokenSectionHead {
    uint8_t marker;
    uint8_t pin_counter[4];
    uint8_t content_counter[2];
    uint8_t reserved;
    uint8_t root_header[TOKEN_ROOT_HEADER_LEN];
    uint8_t area_a[TOKEN_AREA_LEN];
    TokenAreaB area_b;
} TokenSectionHead;
static_assert(offsetof(TokenSectionHead, pin_counter) == TOKEN_SEC_PIN_COUNTER, "pin counter");
static_assert(offsetof(TokenSectionHead, content_counter) == TOKEN_SEC_CONTENT_COUNTER, "content counter");
static_assert(offsetof(TokenSectionHead, root_header) == TOKEN_SEC_ROOT, "root");
static_assert(offsetof(TokenSectionHead, area_b) == TOKEN_SEC_ROOT + TOKEN_ROOT_AREA_B, "area B");
static_assert(sizeof(TokenSectionHead) == TOKEN_SEC_ROOT + TOKEN_ROOT_BITMAP, "bitmap follows");

// The certificate block directory (root offset 153).
typedef struct TokenCertDirectory {
    uint8_t count;
    uint8_t blocks;
    uint8_t block_size[2];
    uint8_t used[4];
    struct {
        uint8_t mask[4];
        uint8_t length[4];
    } entry[TOKEN_CERT_ENTRIES];
} TokenCertDirectory;
static_assert(sizeof(TokenCertDirectory) == 72, "certificate directory");

// Key-record cache at M + 2048: one flag byte per key index (only indexes
// below TOKEN_KEY_CACHE_SLOTS are ever set), then one slot per cached index
// holding the record as read from the card: u16 length, record bytes.
typedef struct TokenKeyCache {
    uint8_t flags[16];
    struct {
        uint8_t length[2];
        uint8_t record[TOKEN_KEY_SLOT_LEN - 2];
    } slot[TOKEN_KEY_CACHE_SLOTS];
} TokenKeyCache;
static_assert(sizeof(TokenKeyCache) == 16 + 8 * 500, "key cache");
static_assert(TOKEN_KEY_CACHE + sizeof(TokenKeyCache) <= TOKEN_SHARED_TEXT, "key cache fits before the text");

// Certificate block cache at M + 7168: masks of cached blocks (blocks
// 0-31, 32-63), then the blocks at block x block size.
typedef struct TokenCertCache {
    uint8_t mask[2][4];
    uint8_t data[TOKEN_CERT_BYTES];
} TokenCertCache;
static_assert(sizeof(TokenCertCache) == 16392, "certificate cache");
static_assert(TOKEN_CERT_CACHE + sizeof(TokenCertCache) == 23560, "the cache ends the section");

static inline uint16_t TokenLe16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint32_t TokenLe32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void TokenPut16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void TokenPut32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

#endif
