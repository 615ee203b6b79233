/*
 * Allocates, reads and frees values in a token's cache block. A value takes the first all-zero
 * record and the lowest free 512-byte data blocks. Their bits go into the record's own 16-byte map
 * and into the block's shared map. Read checks that every block a record names is marked in use
 * and that the length fits before it copies. Drop clears those bits and zeroes the record.
 * Directory entries and three header words are plain fixed-offset copies. None of these functions
 * locks, so callers hold the cache mutex.
 */
#include "legacy/pklib/token_cache.h"

#include <string.h>

namespace {

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Bit i is in byte i/8 at position i%8, least significant first; for example, block 10 is bit 2 of
// map byte 1.
bool BitSet(const uint8_t* map, uint32_t i) {
    return (map[i / 8] >> (i % 8)) & 1;
}

bool AllBytes(const uint8_t* p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != v) {
            return false;
        }
    }
    return true;
}

uint8_t* Record(uint8_t* block, uint32_t i) {
    return block + kCacheRecords + i * kCacheRecordSize;
}

// Id 0 marks a free record, so it never matches. The first record with the id wins, and store adds
// another record without checking for the same id.
const uint8_t* FindRecord(const uint8_t* block, uint16_t id) {
    if (id == 0) {
        return nullptr;
    }
    for (uint32_t i = 0; i < kCacheRecordCount; ++i) {
        const uint8_t* r = block + kCacheRecords + i * kCacheRecordSize;
        if (Le16(r) == id) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace

uint32_t TokenCacheStore(uint8_t* block, uint16_t id, const uint8_t* data, uint32_t length) {
    if (block == nullptr || (data == nullptr && length > 0)) {
        return kCacheBadArgument;
    }
    // Id 0 is refused here as well, since FindRecord could never find it again.
    if (length == 0 || id == 0) {
        return 0;
    }
    if (length > 0xFFFF) {
        return kCacheBadArgument;
    }
    uint8_t* record = nullptr;
    // A record counts as free only when all 20 bytes are zero, which is how drop leaves it.
    for (uint32_t i = 0; i < kCacheRecordCount && record == nullptr; ++i) {
        if (AllBytes(Record(block, i), kCacheRecordSize, 0)) {
            record = Record(block, i);
        }
    }
    // Rounds up, so 1,025 bytes need 3 blocks. Nothing is written until both a record and enough
    // blocks are found, so kCacheFull leaves the block unchanged.
    uint32_t need = (length + kCacheBlockSize - 1) / kCacheBlockSize;
    uint8_t chosen[16] = {};
    uint32_t found = 0;
    const uint8_t* map = block + kCacheBlockMap;
    for (uint32_t b = 0; b < kCacheBlockCount && found < need; ++b) {
        if (!BitSet(map, b)) {
            chosen[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
            ++found;
        }
    }
    if (record == nullptr || found < need) {
        return kCacheFull;
    }
    PutLe16(record, id);
    PutLe16(record + 2, static_cast<uint16_t>(length));
    memcpy(record + 4, chosen, 16);
    uint32_t done = 0;
    // Fills the chosen blocks in ascending order, the last one partly: 1,025 bytes put 512, 512
    // and 1 byte.
    for (uint32_t b = 0; b < kCacheBlockCount && done < length; ++b) {
        if (BitSet(chosen, b)) {
            uint32_t n = length - done < kCacheBlockSize ? length - done : kCacheBlockSize;
            memcpy(block + kCacheData + b * kCacheBlockSize, data + done, n);
            done += n;
        }
    }
    // The blocks are marked in use only after their data is written.
    for (int i = 0; i < 16; ++i) {
        block[kCacheBlockMap + i] |= chosen[i];
    }
    return 0;
}

uint32_t TokenCacheRead(const uint8_t* block, uint16_t id, uint8_t* buffer, uint32_t* length) {
    if (block == nullptr || length == nullptr) {
        return kCacheBadArgument;
    }
    const uint8_t* r = FindRecord(block, id);
    if (r == nullptr) {
        return kCacheNoValue;
    }
    uint32_t valueLength = Le16(r + 2);
    // The block is shared: a record must be consistent before it is used.
    uint32_t blocks = 0;
    // Each block the record names must also be set in the shared map, and the count bounds the
    // length checked below.
    for (uint32_t b = 0; b < kCacheBlockCount; ++b) {
        if (BitSet(r + 4, b)) {
            if (!BitSet(block + kCacheBlockMap, b)) {
                return kCacheBadArgument;
            }
            ++blocks;
        }
    }
    // A length of 0 is refused, as is one beyond its blocks; for example, 1,100 bytes over two
    // blocks (1,024) fails.
    if (valueLength == 0 || valueLength > blocks * kCacheBlockSize) {
        return kCacheBadArgument;
    }
    // The needed length is reported even when the buffer is null or too small, so a caller can
    // size it and call again.
    uint32_t room = *length;
    *length = valueLength;
    if (buffer == nullptr || room < valueLength) {
        return kCacheBadArgument;
    }
    uint32_t done = 0;
    for (uint32_t b = 0; b < kCacheBlockCount && done < valueLength; ++b) {
        if (BitSet(r + 4, b)) {
            uint32_t n = valueLength - done < kCacheBlockSize ? valueLength - done : kCacheBlockSize;
            memcpy(buffer + done, block + kCacheData + b * kCacheBlockSize, n);
            done += n;
        }
    }
    return 0;
}

uint32_t TokenCacheDrop(uint8_t* block, uint16_t id) {
    if (block == nullptr) {
        return kCacheBadArgument;
    }
    uint8_t* r = const_cast<uint8_t*>(FindRecord(block, id));
    if (r == nullptr) {
        return kCacheNoValue;
    }
    // Frees exactly the blocks in the record's own map, then zeroes the record so store can reuse
    // it. Only the first record with the id goes per call.
    for (int i = 0; i < 16; ++i) {
        block[kCacheBlockMap + i] &= static_cast<uint8_t>(~r[4 + i]);
    }
    memset(r, 0, kCacheRecordSize);
    return 0;
}

uint32_t TokenCacheGetEntry(const uint8_t* block, uint32_t index, uint8_t entry[18]) {
    if (block == nullptr || entry == nullptr || index >= kCacheEntryCount) {
        return kCacheBadArgument;
    }
    const uint8_t* e = block + kCacheEntries + index * kCacheEntrySize;
    memcpy(entry, e, kCacheEntrySize);
    if (AllBytes(e, kCacheEntrySize, 0) || AllBytes(e, kCacheEntrySize, 0xFF)) {
        return kCacheEntryFree;
    }
    return 0;
}

uint32_t TokenCachePutEntry(uint8_t* block, uint32_t index, const uint8_t entry[18]) {
    if (block == nullptr || entry == nullptr || index >= kCacheEntryCount) {
        return kCacheBadArgument;
    }
    memcpy(block + kCacheEntries + index * kCacheEntrySize, entry, kCacheEntrySize);
    return 0;
}

// Only the three header words can be reached, and the u32 is copied in host byte order.
uint32_t TokenCacheGetWord(const uint8_t* block, uint32_t offset, uint32_t* value) {
    if (block == nullptr || value == nullptr ||
        (offset != kCacheDirLoaded && offset != kCachePkcsDir && offset != kCacheFreeSpace)) {
        return kCacheBadArgument;
    }
    memcpy(value, block + offset, 4);
    return 0;
}

uint32_t TokenCacheSetWord(uint8_t* block, uint32_t offset, uint32_t value) {
    if (block == nullptr || (offset != kCacheDirLoaded && offset != kCachePkcsDir && offset != kCacheFreeSpace)) {
        return kCacheBadArgument;
    }
    memcpy(block + offset, &value, 4);
    return 0;
}
