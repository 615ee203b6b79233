/*
 * Implements file create, delete, select, read, write and free-space queries over the slot's
 * image. Every entry point gets the ready image through Ready. FindHead scans the area's in-use
 * chain heads for a file's entry, and Walk follows its chain into an ordered block list. File byte
 * positions count from the head block's start, so data begins TOKEN_ENTRY_LEN bytes in, and
 * ForRuns cuts a byte range into runs of consecutive blocks, each moved in one transfer. Public
 * blocks pass through the image and its loaded bits, while secret blocks go straight to the card.
 * FileCreate or FileSelect sets the current-file entry that the read, write and size calls then
 * use.
 */
#include "ii/slot/token/token_fs.h"

#include <string.h>

#include <vector>

#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/token/token_internal.h"
#include "libs/base/wiped.h"

namespace {

using ii_slot::BitOf;
using ii_slot::ImageSlot;
using ii_slot::SetBit;

// A half-open block range of one area. Public is [0, pub_blocks) and secret is [pub_blocks,
// blocks), so a block number alone tells its area.
struct Area {
    bool secret;
    uint32_t lo, hi;  // blocks [lo, hi)
};

Area AreaOf(const ImageSlot* s, bool secret) {
    return secret ? Area{true, s->g.pub_blocks, s->g.blocks} : Area{false, 0, s->g.pub_blocks};
}

// Only the bits under TOKEN_MODE_AREA_MASK choose the area; the other mode bits are stored in the
// entry but ignored here.
bool SecretMode(uint32_t mode) { return (mode & TOKEN_MODE_AREA_MASK) == TOKEN_MODE_SECRET; }

// Blocks for size data bytes plus the head's entry, rounded up, in 64 bits so a size near 2^32
// cannot wrap. Example with a 17-byte entry and 256-byte blocks: size 500 gives (500+17+255)/256 =
// 3, and size 0 still takes 1 block.
uint64_t BlocksFor(const ImageSlot* s, uint64_t size) {
    return (size + TOKEN_ENTRY_LEN + s->g.block - 1) / s->g.block;
}

// The slot's ready image. A token without a formatted image has an empty
// file system: no file is found or current there (21) and no block is
// free (20), so a blank token reads as an empty one.
uint32_t Ready(uint32_t slot, ImageSlot** out, uint32_t empty = TOKEN_E_NOT_FOUND) {
    *out = ii_slot::ReadyImage(slot);
    if (*out != nullptr) {
        return SLOT_OK;
    }
    // A slot with no ImageSlot at all is a bad argument; a valid slot that is not ready returns
    // the caller's empty code.
    return ii_slot::ImageOf(slot) == nullptr ? static_cast<uint32_t>(SLOT_E_BAD_ARGUMENT) : empty;
}

// Card offset of byte `at` of block b (in 0x3C7A or 0x1000).
uint32_t CardOffset(const ImageSlot* s, uint32_t b, uint32_t at) {
    // Public blocks lie in the root file after its tables at file_public, and secret blocks start
    // at offset 0 of the secret file, rebased by pub_blocks. Example: block size 256, pub_blocks
    // 10, block 12 byte 5 gives 2*256+5 = 517.
    return b < s->g.pub_blocks ? s->g.file_public + b * s->g.block + at : (b - s->g.pub_blocks) * s->g.block + at;
}

// Reads only the head entry of block b. Public blocks go through the image after their run is
// loaded, and secret ones are read from the card with secure set. On failure e is left untouched.
uint32_t ReadEntry(uint32_t slot, ImageSlot* s, uint32_t b, TokenFileEntry* e) {
    if (b < s->g.pub_blocks) {
        uint32_t rc = ImageLoadBlocks(slot, b);
        if (rc == SLOT_OK) {
            memcpy(e, ii_slot::BlockAt(s, b), sizeof *e);
        }
        return rc;
    }
    return ii_slot::RootRead(slot, true, CardOffset(s, b, 0), reinterpret_cast<uint8_t*>(e), sizeof *e);
}

// The head block of file fid in the area: 0, 21, 1 (an entry naming
// another head or a size beyond its area), or a card error.
uint32_t FindHead(uint32_t slot, ImageSlot* s, uint16_t fid, const Area& a, uint32_t* head, TokenFileEntry* out) {
    // Only blocks that are both marked in use and flagged as heads get their entry read, so the
    // scan reads at most one entry per head.
    const uint8_t* map = s->view + s->g.bitmap;
    for (uint32_t b = a.lo; b < a.hi; ++b) {
        if (!BitOf(map, b) || (ii_slot::ChainAt(s, b) & TOKEN_CHAIN_HEAD) == 0) {
            continue;
        }
        TokenFileEntry e;
        uint32_t rc = ReadEntry(slot, s, b, &e);
        if (rc != SLOT_OK) {
            return rc;
        }
        // Unmarked entries and heads of other ids are skipped. The first match wins, so a second
        // head with the same id later in the area is never reached.
        if (e.mark != TOKEN_ENTRY_MARK || TokenLe16(e.id) != fid) {
            continue;
        }
        // A matching entry must name its own block as first and have a size that fits the area.
        // Otherwise the scan stops with 1 instead of trying further heads.
        if (TokenLe32(e.first) != b || BlocksFor(s, TokenLe32(e.size)) > a.hi - a.lo) {
            SLOT_TRACE("file %04X: entry does not fit its head or area", fid);
            return TOKEN_E_CHAIN;
        }
        *head = b;
        if (out != nullptr) {
            *out = e;
        }
        return SLOT_OK;
    }
    return TOKEN_E_NOT_FOUND;
}

// The chain from head, bounded by the area: every block inside the area,
// marked in use and met once; 0x3FFF ends it. 1 otherwise.
uint32_t Walk(ImageSlot* s, uint32_t head, const Area& a, std::vector<uint32_t>* blocks) {
    blocks->clear();
    // One bit per area block records visits. Because a revisit ends the walk, it takes at most
    // a.hi - a.lo steps even on a looping chain.
    std::vector<uint8_t> seen((a.hi - a.lo + 7) / 8, 0);
    const uint8_t* map = s->view + s->g.bitmap;
    uint32_t cur = head;
    for (;;) {
        if (cur < a.lo || cur >= a.hi || BitOf(seen.data(), cur - a.lo) || !BitOf(map, cur)) {
            return TOKEN_E_CHAIN;
        }
        SetBit(seen.data(), cur - a.lo, true);
        blocks->push_back(cur);
        // The next-field mask drops the head flag, so the head's chain value reads as its
        // successor like any other block.
        uint32_t next = ii_slot::ChainAt(s, cur) & TOKEN_CHAIN_NEXT;
        if (next == TOKEN_CHAIN_END) {
            return SLOT_OK;
        }
        cur = next;
    }
}

// Writes a new bitmap: working copy first, main copy second; each image
// copy follows its card write only once that succeeded.
uint32_t WriteBitmaps(uint32_t slot, ImageSlot* s, const uint8_t* bitmap) {
    const uint32_t len = s->g.bitmap_len;
    // The working copy sits right after the main bitmap. Writing it first means a tear leaves the
    // two copies unequal, and AdoptImage then completes the main copy from the working one.
    uint32_t rc = ii_slot::RootWrite(slot, false, TOKEN_ROOT_BITMAP + len, bitmap, len);
    if (rc != SLOT_OK) {
        return rc;
    }
    memcpy(s->view + s->g.work, bitmap, len);
    rc = ii_slot::RootWrite(slot, false, TOKEN_ROOT_BITMAP, bitmap, len);
    if (rc != SLOT_OK) {
        return rc;
    }
    memcpy(s->view + s->g.bitmap, bitmap, len);
    return SLOT_OK;
}

uint32_t WriteChainSpan(uint32_t slot, ImageSlot* s, uint32_t from, uint32_t to) {
    // Chain entries are 2 bytes per block, and the card offset is the section offset rebased by
    // TOKEN_SEC_ROOT. Example: from 4 to 6 writes 6 bytes starting 8 bytes into the table.
    uint32_t off = s->g.chain - TOKEN_SEC_ROOT + 2 * from;
    return ii_slot::RootWrite(slot, false, off, s->view + s->g.chain + 2 * from, 2 * (to - from + 1));
}

// Sets the current-file state to entry e, keeping the mode word (it tells
// which root the card has selected).
void SetCurrent(ImageSlot* s, const TokenFileEntry& e) {
    TokenFileEntry* cur = ii_slot::Current(s);
    uint8_t mode[4];
    memcpy(mode, cur->mode, 4);
    *cur = e;
    memcpy(cur->mode, mode, 4);
    cur->mark = TOKEN_ENTRY_MARK;
}

// The range [p0, p1) of chain bytes (entry included) over blocks, in runs
// of consecutive block numbers: fn(first chain index, last, p0, p1).
template <typename Fn>
uint32_t ForRuns(const ImageSlot* s, const std::vector<uint32_t>& blocks, uint32_t p0, uint32_t p1, Fn fn) {
    const uint32_t bs = s->g.block;
    // Byte p of the file, entry included, lies in blocks[p / bs]. Example with bs 256, p0 17, p1
    // 600 and blocks {5,6,9}: blocks 5 and 6 form the run k 0..1 covering [17,512), then k 2
    // covers [512,600). Callers must ensure p1 > p0 and that blocks reaches index (p1-1)/bs.
    uint32_t k = p0 / bs;
    const uint32_t k_last = (p1 - 1) / bs;
    while (k <= k_last) {
        uint32_t k1 = k;
        while (k1 < k_last && blocks[k1 + 1] == blocks[k1] + 1) {
            ++k1;
        }
        uint32_t r0 = p0 > k * bs ? p0 : k * bs;
        uint32_t r1 = p1 < (k1 + 1) * bs ? p1 : (k1 + 1) * bs;
        uint32_t rc = fn(k, k1, r0, r1);
        if (rc != SLOT_OK) {
            return rc;
        }
        k = k1 + 1;
    }
    return SLOT_OK;
}

// The current file: its head, area and size; 21 when none.
uint32_t CurrentFile(ImageSlot* s, uint32_t* head, Area* a, uint32_t* size) {
    const TokenFileEntry* cur = ii_slot::Current(s);
    if (cur->mark != TOKEN_ENTRY_MARK) {
        return TOKEN_E_NOT_FOUND;
    }
    uint32_t first = TokenLe32(cur->first);
    // Only the head's range is checked. The area follows from which side of pub_blocks the head
    // falls on.
    if (first >= s->g.blocks) {
        return TOKEN_E_CHAIN;
    }
    *head = first;
    *a = AreaOf(s, first >= s->g.pub_blocks);
    *size = TokenLe32(cur->size);
    return SLOT_OK;
}

}  // namespace

extern "C" uint32_t FileCreate(uint32_t slot, uint16_t fid, uint32_t size, uint32_t mode) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s, TOKEN_E_NO_SPACE);
    if (rc != SLOT_OK) {
        return rc;
    }
    const Area a = AreaOf(s, SecretMode(mode));
    uint32_t head = 0;
    // The id is looked up only in the area chosen by mode, so the same id can exist once in each
    // area.
    rc = FindHead(slot, s, fid, a, &head, nullptr);
    if (rc == SLOT_OK) {
        return TOKEN_E_EXISTS;
    }
    if (rc != TOKEN_E_NOT_FOUND) {
        return rc;
    }
    // n includes the entry's bytes. Comparing with the area's size first skips a scan when the
    // file can never fit.
    uint64_t n = BlocksFor(s, size);
    if (n > a.hi - a.lo) {
        return TOKEN_E_NO_SPACE;
    }
    // The work is done on a copy of the bitmap; the image's bitmap changes only inside
    // WriteBitmaps, after each card write succeeds.
    std::vector<uint8_t> bitmap(s->view + s->g.bitmap, s->view + s->g.bitmap + s->g.bitmap_len);
    std::vector<uint32_t> blocks;
    // First fit, lowest block numbers first, and the blocks need not be consecutive.
    for (uint32_t b = a.lo; b < a.hi && blocks.size() < n; ++b) {
        if (!BitOf(bitmap.data(), b)) {
            blocks.push_back(b);
        }
    }
    if (blocks.size() < n) {
        return TOKEN_E_NO_SPACE;
    }
    for (uint32_t b : blocks) {
        SetBit(bitmap.data(), b, true);
    }
    // The head block: entry, then zeros.
    TokenFileEntry e{};
    TokenPut32(e.mode, mode);
    TokenPut32(e.size, size);
    TokenPut16(e.id, fid);
    TokenPut32(e.first, blocks[0]);
    e.mark = TOKEN_ENTRY_MARK;
    // The whole head block is written, so any bytes left from an earlier file are zeroed.
    ii_slot::WipedBytes block(s->g.block);
    memcpy(block.data(), &e, sizeof e);
    if (a.secret) {
        rc = ii_slot::RootWrite(slot, true, CardOffset(s, blocks[0], 0), block.data(), s->g.block);
    } else {
        // The loaded bit is cleared before the card write and set only after the image copy. A
        // failed write therefore leaves the block to be reread from the card.
        ii_slot::SetLoaded(s, blocks[0], false);
        rc = ii_slot::RootWrite(slot, false, CardOffset(s, blocks[0], 0), block.data(), s->g.block);
        if (rc == SLOT_OK) {
            memcpy(ii_slot::BlockAt(s, blocks[0]), block.data(), s->g.block);
            ii_slot::SetLoaded(s, blocks[0], true);
        }
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Each block links to the next and the last one to TOKEN_CHAIN_END; only the first carries
        // the head flag.
        uint16_t next = i + 1 < blocks.size() ? static_cast<uint16_t>(blocks[i + 1]) : static_cast<uint16_t>(TOKEN_CHAIN_END);
        ii_slot::SetChain(s, blocks[i], static_cast<uint16_t>(next | (i == 0 ? static_cast<uint32_t>(TOKEN_CHAIN_HEAD) : 0u)));
    }
    // The span front..back also rewrites the unchanged image entries of blocks in between. The
    // head entry and the chain are written before the bitmap, so until the bitmap lands the blocks
    // still read as free and FindHead skips them.
    rc = WriteChainSpan(slot, s, blocks.front(), blocks.back());
    if (rc == SLOT_OK) {
        rc = WriteBitmaps(slot, s, bitmap.data());
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    // Success makes the new file current, so FileWriteBinary can fill it without a FileSelect.
    SetCurrent(s, e);
    return SLOT_OK;
}

extern "C" uint32_t FileDelete(uint32_t slot, uint16_t fid, uint32_t mode) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    const Area a = AreaOf(s, SecretMode(mode));
    uint32_t head = 0;
    rc = FindHead(slot, s, fid, a, &head, nullptr);
    if (rc != SLOT_OK) {
        return rc;
    }
    std::vector<uint32_t> blocks;
    // The chain is walked before any change, so a broken chain frees nothing.
    rc = Walk(s, head, a, &blocks);
    if (rc != SLOT_OK) {
        return rc;
    }
    std::vector<uint8_t> bitmap(s->view + s->g.bitmap, s->view + s->g.bitmap + s->g.bitmap_len);
    for (uint32_t b : blocks) {
        SetBit(bitmap.data(), b, false);
    }
    // Release first, then clear the head's chain entry: a tear in between
    // leaves an unmarked head, which no scan looks at.
    rc = WriteBitmaps(slot, s, bitmap.data());
    if (rc != SLOT_OK) {
        return rc;
    }
    ii_slot::SetChain(s, head, 0);
    rc = WriteChainSpan(slot, s, head, head);
    // If the deleted file was current, it is forgotten so that later reads give 21. This happens
    // even when the chain write failed.
    TokenFileEntry* cur = ii_slot::Current(s);
    if (cur->mark == TOKEN_ENTRY_MARK && TokenLe32(cur->first) == head) {
        cur->mark = 0;
        memset(cur->size, 0, sizeof cur->size);
    }
    return rc;
}

extern "C" uint32_t FileSelect(uint32_t slot, uint16_t fid, uint32_t mode) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint32_t head = 0;
    TokenFileEntry e;
    // The entry becomes current only on success; a failed select keeps the previous current file.
    rc = FindHead(slot, s, fid, AreaOf(s, SecretMode(mode)), &head, &e);
    if (rc == SLOT_OK) {
        SetCurrent(s, e);
    }
    return rc;
}

extern "C" uint32_t FileCurrentSize(uint32_t slot, uint32_t* size) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (size == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t head;
    Area a;
    return CurrentFile(s, &head, &a, size);
}

extern "C" uint32_t FileReadBinary(uint32_t slot, uint8_t* out, uint16_t offset, uint16_t length) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint32_t head, size;
    Area a;
    rc = CurrentFile(s, &head, &a, &size);
    if (rc != SLOT_OK) {
        return rc;
    }
    // The sum is taken in 32 bits, so offset + length up to 131070 cannot wrap before the size
    // check.
    const uint32_t end = static_cast<uint32_t>(offset) + length;
    if (end > size) {
        return TOKEN_E_NO_SPACE;
    }
    // A zero length succeeds without touching out or the card, even when out is null.
    if (length == 0) {
        return SLOT_OK;
    }
    if (out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    std::vector<uint32_t> blocks;
    rc = Walk(s, head, a, &blocks);
    if (rc != SLOT_OK) {
        return rc;
    }
    const uint32_t p0 = offset + TOKEN_ENTRY_LEN, p1 = end + TOKEN_ENTRY_LEN;
    // A chain shorter than the size promises gives 20 here.
    if ((p1 - 1) / s->g.block >= blocks.size()) {
        return TOKEN_E_NO_SPACE;
    }
    const uint32_t bs = s->g.block;
    return ForRuns(s, blocks, p0, p1, [&](uint32_t k0, uint32_t k1, uint32_t r0, uint32_t r1) -> uint32_t {
        uint8_t* dst = out + (r0 - p0);
        // A secret run is one secure card read, since consecutive blocks have contiguous
        // secret-file offsets.
        if (a.secret) {
            return ii_slot::RootRead(slot, true, CardOffset(s, blocks[k0], r0 - k0 * bs), dst, r1 - r0);
        }
        // Each public block of the run is loaded into the image, then the bytes are copied in one
        // memcpy from the run's first block.
        for (uint32_t k = k0; k <= k1; ++k) {
            uint32_t rc2 = ImageLoadBlocks(slot, blocks[k]);
            if (rc2 != SLOT_OK) {
                return rc2;
            }
        }
        memcpy(dst, ii_slot::BlockAt(s, blocks[k0]) + (r0 - k0 * bs), r1 - r0);
        return SLOT_OK;
    });
}

extern "C" uint32_t FileWriteBinary(uint32_t slot, const uint8_t* data, uint16_t offset, uint16_t length) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint32_t head, size;
    Area a;
    rc = CurrentFile(s, &head, &a, &size);
    if (rc != SLOT_OK) {
        return rc;
    }
    const uint32_t end = static_cast<uint32_t>(offset) + length;
    if (end > size) {
        return TOKEN_E_NO_SPACE;
    }
    if (length == 0) {
        return SLOT_OK;
    }
    if (data == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    std::vector<uint32_t> blocks;
    rc = Walk(s, head, a, &blocks);
    if (rc != SLOT_OK) {
        return rc;
    }
    const uint32_t p0 = offset + TOKEN_ENTRY_LEN, p1 = end + TOKEN_ENTRY_LEN;
    // A chain too short for the size gives 1 here, unlike the read's 20.
    if ((p1 - 1) / s->g.block >= blocks.size()) {
        return TOKEN_E_CHAIN;
    }
    const uint32_t bs = s->g.block;
    return ForRuns(s, blocks, p0, p1, [&](uint32_t k0, uint32_t k1, uint32_t r0, uint32_t r1) -> uint32_t {
        const uint8_t* src = data + (r0 - p0);
        // at is the card offset of the run's first byte; the whole run is sent in one write.
        uint32_t at = CardOffset(s, blocks[k0], r0 - k0 * bs);
        if (a.secret) {
            return ii_slot::RootWrite(slot, true, at, src, r1 - r0);
        }
        // Loaded bits are cleared for the write; afterwards a block is
        // current when the write covered it whole or it was current before.
        std::vector<uint8_t> was(k1 - k0 + 1);
        for (uint32_t k = k0; k <= k1; ++k) {
            was[k - k0] = ii_slot::Loaded(s, blocks[k]) ? 1 : 0;
            ii_slot::SetLoaded(s, blocks[k], false);
        }
        uint32_t rc2 = ii_slot::RootWrite(slot, false, at, src, r1 - r0);
        if (rc2 != SLOT_OK) {
            return rc2;
        }
        // The image copy follows only a successful write. On failure the loaded bits stay cleared,
        // so the blocks are read from the card later.
        memcpy(ii_slot::BlockAt(s, blocks[k0]) + (r0 - k0 * bs), src, r1 - r0);
        for (uint32_t k = k0; k <= k1; ++k) {
            // Example: bs 256 and run bytes [17,600) over k 0..2. Block k 1 is covered whole and
            // becomes loaded, while blocks 0 and 2 keep their earlier bits.
            bool whole = r0 <= k * bs && r1 >= (k + 1) * bs;
            ii_slot::SetLoaded(s, blocks[k], whole || was[k - k0] != 0);
        }
        // A block written only in part is loaded whole now, so that other
        // processes find it in the image.
        for (uint32_t k : {k0, k1}) {
            // Only the first and last blocks of a run can be partly covered, so only they are
            // checked.
            if (!ii_slot::Loaded(s, blocks[k])) {
                rc2 = ImageLoadBlocks(slot, blocks[k]);
                if (rc2 != SLOT_OK) {
                    return rc2;
                }
            }
        }
        return SLOT_OK;
    });
}

extern "C" uint32_t TokenGetFreeSpace(uint32_t slot, uint32_t kind, uint32_t* bytes) {
    // The arguments are checked before Ready, so a bad kind or a null bytes pointer gives 4 even
    // for a bad slot.
    if ((kind != 1 && kind != 2) || bytes == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ImageSlot* s;
    // With SLOT_OK as the empty code, an unformatted token reports 0 bytes with success, and s is
    // null in that case.
    uint32_t rc = Ready(slot, &s, SLOT_OK);
    if (rc != SLOT_OK || s == nullptr) {
        *bytes = 0;  // no formatted image: no free block
        return rc;
    }
    const Area a = AreaOf(s, kind == 2);
    uint32_t free_blocks = 0;
    for (uint32_t b = a.lo; b < a.hi; ++b) {
        if (!BitOf(s->view + s->g.bitmap, b)) {
            ++free_blocks;
        }
    }
    *bytes = free_blocks * s->g.block;
    return SLOT_OK;
}
