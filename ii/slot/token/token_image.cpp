/*
 * Keeps one ImageSlot per slot: a view onto a memory section that mirrors the token's root file
 * (header, areas, bitmaps, chain table, public blocks), plus the device parameters and the
 * current-file state. CreateShareMemoryFile fills the section from the card or adopts one already
 * filled. AdoptImage then derives the geometry through TokenCheckHeader and marks the image ready;
 * RefreshFileCache revalidates it without the card, and ResetTokenImage drops it. RootRead and
 * RootWrite select the root or secret file only when the current-file mode does not already show
 * it, and retry once after a forced select on a card status error. ImageLoadBlocks fills public
 * blocks on demand and tracks them in loaded bits.
 */
#include "ii/slot/token/token_image.h"

#include <string.h>

#include <vector>

#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/card_build.h"
#include "ii/slot/card/hvk_apdu.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/device/slot_sharemem.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/token/token_internal.h"
#include "ii/slot/token/token_keys.h"

namespace ii_slot {

namespace {

// Indexed by slot - 1 through ImageOf; slots outside 1..HID_PORT_COUNT have no entry.
ImageSlot g_images[HID_PORT_COUNT];

constexpr uint32_t kSwNotFoundFile = 0x80616A82u;
constexpr uint32_t kSwNoFunction = 0x80616A81u;

// Card replies that the fill treats like a missing magic, that is, as an unformatted token.
bool NotFormattedStatus(uint32_t rc) { return rc == kSwNotFoundFile || rc == kSwNoFunction; }

// Clears the lowest set bit once per step. It turns a certificate block mask into a block count.
uint32_t Popcount(uint32_t v) {
    uint32_t n = 0;
    for (; v != 0; v &= v - 1) {
        ++n;
    }
    return n;
}


// The 16 device parameters: the 12 bytes of the device-information reply
// (tag and length included), then 4 zeros.
uint32_t ReadDeviceParams(uint32_t slot, uint8_t out[TOKEN_DEVICE_PARAMS]) {
    uint8_t cmd[32];
    uint32_t len = CosBuildDataObject(0xBB, 10, cmd);
    uint8_t r[32];
    uint32_t n = sizeof r;
    uint32_t rc = SendCommand(slot, cmd, len, 0, r, &n);
    if (rc != SLOT_OK) {
        return OwnBufferReply(rc);
    }
    // The reply must hold the 12 bytes that are kept and start with the requested tag. An adopting
    // process later counts params present only when byte 0 is that tag.
    if (n < 12 || r[0] != 0xBB) {
        return SLOT_E_MALFORMED;
    }
    memset(out, 0, TOKEN_DEVICE_PARAMS);
    memcpy(out, r, 12);
    return SLOT_OK;
}

uint32_t CardIo(uint32_t slot, bool write, uint32_t offset, uint8_t* buf, uint32_t len, uint32_t secure) {
    ImageSlot* s = ImageOf(slot);
    if (s == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Long-form transfers are used only when the params are known and byte 6 has its top bit set.
    // Then big-endian bytes 4..5 give the write limit and bytes 2..3 the read limit; otherwise the
    // limit stays 0.
    int long_form = s->have_params && s->params[6] >= 0x80 ? 1 : 0;
    uint32_t limit = 0;
    if (long_form != 0) {
        limit = write ? LoadBe16(s->params + 4) : LoadBe16(s->params + 2);
    }
    return write ? CosUpdateBinaryEx(slot, offset, len, buf, long_form, limit, secure)
                 : CosReadBinaryEx(slot, offset, len, buf, long_form, limit, secure);
}

// Neither bitmap marks a block past N.
bool BitmapsOk(const TokenGeometry& g, const uint8_t* main, const uint8_t* work) {
    // Bits from N to the end of bitmap_len bytes are padding. Example: 20 blocks with bitmap_len 3
    // means bits 20..23 must be clear in both copies.
    for (uint32_t i = g.blocks; i < g.bitmap_len * 8; ++i) {
        if (BitOf(work, i) || BitOf(main, i)) {
            return false;
        }
    }
    return true;
}

bool TablesOk(ImageSlot* s) { return BitmapsOk(s->g, s->view + s->g.bitmap, s->view + s->g.work); }

uint32_t OpenSection(uint32_t slot, ImageSlot* s, uint32_t memory) {
    // Without a view, Windows opens or reuses the device record's section, named by the 10-byte
    // serial, and attaches it; other platforms have no section to open.
    if (s->view == nullptr) {
#ifdef _WIN32
        DeviceRecord* rec = SlotRecord(slot);
        if (rec->share.view == nullptr) {
            char serial[10];
            memcpy(serial, rec->info.serial, 10);
            uint32_t rc = OpenShareMemory(&rec->share, memory, serial);
            if (rc != SLOT_OK) {
                SLOT_TRACE("CreateShareMemoryFile: section not opened(%u)", rc);
                return TOKEN_E_SECTION;
            }
        }
        return TokenImageAttach(slot, rec->share.view, rec->share.size, memory, rec->share.shared);
#else
        (void)slot;
        return TOKEN_E_SECTION;
#endif
    }
    // An attached view must hold memory plus SLOT_IMAGE_EXTRA bytes for this card's memory; the
    // sum is taken in 64 bits.
    if (static_cast<uint64_t>(s->size) < static_cast<uint64_t>(memory) + SLOT_IMAGE_EXTRA) {
        return TOKEN_E_SECTION;
    }
    s->memory = memory;
    return SLOT_OK;
}

// Steps 5 and 6 of filling: the geometry from the section, the device
// parameters, the repair of an unfinished bitmap write.
uint32_t AdoptImage(uint32_t slot, ImageSlot* s, bool params_read) {
    TokenGeometry g;
    // The geometry comes from the header copy in the section, so this works both after a fresh
    // fill and when adopting.
    uint32_t rc = TokenCheckHeader(Head(s)->root_header, s->memory, &g);
    if (rc != SLOT_OK) {
        return rc;
    }
    s->g = g;
    if (!TablesOk(s)) {
        return TOKEN_E_FORMAT;
    }
    // A fresh fill stores the params just read in the section. An adopting process takes them from
    // there, present only when they start with the device-information tag.
    if (params_read) {
        memcpy(Head(s)->area_b.params, s->params, TOKEN_DEVICE_PARAMS);
    } else {
        memcpy(s->params, Head(s)->area_b.params, TOKEN_DEVICE_PARAMS);
        s->have_params = s->params[0] == 0xBB ? 1 : 0;
    }
    // Ready is set before the bitmap repair and cleared again if the repair's card write fails.
    s->ready = 1;
    // The card may have lost its selected file since the state was set.
    TokenPut32(Current(s)->mode, TOKEN_MODE_UNKNOWN);
    uint8_t* main = s->view + g.bitmap;
    const uint8_t* work = s->view + g.work;
    // Unequal copies mean a write tore after the working copy, which is therefore the newer one.
    // It is written to the card's main bitmap and then to the image's.
    if (memcmp(main, work, g.bitmap_len) != 0) {
        SLOT_TRACE("CreateShareMemoryFile: completing an unfinished bitmap write");
        std::vector<uint8_t> copy(work, work + g.bitmap_len);
        rc = SelectRoot(slot, false, true);
        if (rc == SLOT_OK) {
            rc = RootWrite(slot, false, TOKEN_ROOT_BITMAP, copy.data(), g.bitmap_len);
        }
        if (rc != SLOT_OK) {
            s->ready = 0;
            return rc;
        }
        memcpy(main, copy.data(), g.bitmap_len);
    }
    return SLOT_OK;
}

}  // namespace

// Checks the header's certificate directory: byte 0 entry count, byte 1 block count, a 16-bit
// block size, a 32-bit used mask, then TOKEN_CERT_ENTRIES (mask, length) pairs. Every entry slot,
// counted or not, must use only used blocks and fit in them. Example: a 3-bit mask with block size
// 100 allows a length up to 300.
bool CertDirectoryOk(const uint8_t* d) {
    uint32_t count = d[0], blocks = d[1], bsize = TokenLe16(d + 2), used = TokenLe32(d + 4);
    if (count > TOKEN_CERT_ENTRIES || blocks > TOKEN_CERT_BLOCKS_MAX ||
        static_cast<uint64_t>(blocks) * bsize > TOKEN_CERT_BYTES) {
        return false;
    }
    // 32 blocks is handled apart because shifting 1u by 32 is undefined.
    uint32_t all = blocks == 32 ? 0xFFFFFFFFu : ((1u << blocks) - 1u);
    if ((used & ~all) != 0) {
        return false;
    }
    for (uint32_t e = 0; e < TOKEN_CERT_ENTRIES; ++e) {
        uint32_t mask = TokenLe32(d + 8 + 8 * e), len = TokenLe32(d + 12 + 8 * e);
        if ((mask & ~used) != 0 || static_cast<uint64_t>(len) > static_cast<uint64_t>(Popcount(mask)) * bsize) {
            return false;
        }
    }
    return true;
}

ImageSlot* ImageOf(uint32_t slot) { return slot >= 1 && slot <= HID_PORT_COUNT ? &g_images[slot - 1] : nullptr; }

ImageSlot* ReadyImage(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    // Ready requires both a view and a checked geometry. Callers read null as a blank or unfilled
    // token.
    return s != nullptr && s->ready && s->view != nullptr ? s : nullptr;
}

void ZeroSection(ImageSlot* s) {
    if (s->view == nullptr) {
        return;
    }
    // Only the marker survives in front of TOKEN_SEC_ROOT as cleared. Everything from
    // TOKEN_SEC_ROOT to the section's end is zeroed, including the caches past memory.
    s->view[TOKEN_SEC_MARKER] = 0;
    memset(s->view + TOKEN_SEC_ROOT, 0, s->size - TOKEN_SEC_ROOT);
    s->ready = 0;
}

// The current entry's mode word records which root the card has selected, and a select is skipped
// when it already matches secret unless force is set. The mode is set to unknown before the
// select, so a failure leaves no stale claim.
uint32_t SelectRoot(uint32_t slot, bool secret, bool force) {
    ImageSlot* s = ImageOf(slot);
    if (s == nullptr || s->view == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    TokenFileEntry* cur = Current(s);
    uint32_t mode = TokenLe32(cur->mode);
    bool have = mode != TOKEN_MODE_UNKNOWN && cur->mark == TOKEN_ENTRY_MARK &&
                ((mode & TOKEN_MODE_AREA_MASK) == TOKEN_MODE_SECRET) == secret;
    if (have && !force) {
        return SLOT_OK;
    }
    TokenPut32(cur->mode, TOKEN_MODE_UNKNOWN);
    uint32_t rc = CosSelectFile(slot, secret ? TOKEN_SECRET_FILE : TOKEN_ROOT_FILE);
    if (rc != SLOT_OK) {
        return rc;
    }
    // The mark is set too, so the mode counts even before any file is selected; the entry's other
    // fields keep their values.
    TokenPut32(cur->mode, secret ? static_cast<uint32_t>(TOKEN_MODE_SECRET) : 0u);
    cur->mark = TOKEN_ENTRY_MARK;
    return SLOT_OK;
}

uint32_t RootRead(uint32_t slot, bool secret, uint32_t offset, uint8_t* out, uint32_t len) {
    uint32_t rc = SelectRoot(slot, secret, false);
    if (rc == SLOT_OK) {
        rc = CardIo(slot, false, offset, out, len, secret ? 1 : 0);
    }
    // A card status error may mean the card no longer has the expected file selected. The root is
    // then selected again by force and the transfer retried once.
    if ((rc & 0xFFFF0000u) == SLOT_CARD_STATUS_BASE) {
        rc = SelectRoot(slot, secret, true);
        if (rc == SLOT_OK) {
            rc = CardIo(slot, false, offset, out, len, secret ? 1 : 0);
        }
    }
    return rc;
}

uint32_t RootWrite(uint32_t slot, bool secret, uint32_t offset, const uint8_t* data, uint32_t len) {
    uint8_t* buf = const_cast<uint8_t*>(data);  // the command builders only read it
    uint32_t rc = SelectRoot(slot, secret, false);
    if (rc == SLOT_OK) {
        rc = CardIo(slot, true, offset, buf, len, secret ? 1 : 0);
    }
    // Same forced-select retry as RootRead.
    if ((rc & 0xFFFF0000u) == SLOT_CARD_STATUS_BASE) {
        rc = SelectRoot(slot, secret, true);
        if (rc == SLOT_OK) {
            rc = CardIo(slot, true, offset, buf, len, secret ? 1 : 0);
        }
    }
    return rc;
}

}  // namespace ii_slot

using ii_slot::Head;
using ii_slot::ImageOf;
using ii_slot::ImageSlot;

extern "C" uint32_t TokenCheckHeader(const uint8_t* h, uint32_t memory, TokenGeometry* g) {
    if (h == nullptr || g == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (TokenLe16(h + TOKEN_HDR_MAGIC) != TOKEN_MAGIC) {
        return TOKEN_E_NOT_FORMATTED;
    }
    TokenGeometry t{};
    t.memory = memory;
    t.block = TokenLe16(h + TOKEN_HDR_BLOCK_SIZE);
    t.pub_size = TokenLe32(h + TOKEN_HDR_PUBLIC_SIZE);
    t.sec_size = TokenLe32(h + TOKEN_HDR_SECRET_SIZE);
    t.bitmap_len = h[TOKEN_HDR_BITMAP_LEN];
    t.chain_len = TokenLe16(h + TOKEN_HDR_CHAIN_LEN);
    t.key_count = h[TOKEN_HDR_KEY_COUNT];
    // Requires a known version, a block size within bounds, areas made of whole blocks, a
    // non-empty public area, and areas no larger than the card's memory.
    if (TokenLe16(h + TOKEN_HDR_VERSION) > TOKEN_LAYOUT_VERSION_MAX || t.block < TOKEN_BLOCK_MIN ||
        t.block > TOKEN_BLOCK_MAX || t.pub_size % t.block != 0 || t.sec_size % t.block != 0 ||
        t.pub_size == 0 || t.pub_size > memory || t.sec_size > memory) {
        return TOKEN_E_FORMAT;
    }
    t.pub_blocks = t.pub_size / t.block;
    t.blocks = t.pub_blocks + t.sec_size / t.block;
    // Block numbers stay below TOKEN_CHAIN_END so no chain value can equal the end marker. The
    // bitmap and chain table must cover every block, and key_count must be even.
    if (t.blocks >= TOKEN_CHAIN_END || t.bitmap_len < (t.blocks + 7) / 8 || t.chain_len < 2 * t.blocks ||
        t.key_count % 2 != 0 || t.key_count > TOKEN_KEY_INDEXES_MAX || !ii_slot::CertDirectoryOk(h + TOKEN_HDR_CERT_DIR)) {
        return TOKEN_E_FORMAT;
    }
    // Root file layout: main bitmap at TOKEN_ROOT_BITMAP, then the working bitmap, the chain table
    // and the public blocks. Example: bitmap_len 16 and chain_len 512 put the public blocks 544
    // bytes past TOKEN_ROOT_BITMAP. The section repeats this layout at TOKEN_SEC_ROOT, followed by
    // secret-sized space and one loaded bit per block.
    t.file_public = TOKEN_ROOT_BITMAP + 2 * t.bitmap_len + t.chain_len;
    t.bitmap = TOKEN_SEC_ROOT + TOKEN_ROOT_BITMAP;
    t.work = t.bitmap + t.bitmap_len;
    t.chain = t.work + t.bitmap_len;
    t.pub = TOKEN_SEC_ROOT + t.file_public;
    uint64_t sec = static_cast<uint64_t>(t.pub) + t.pub_size;
    uint64_t loaded = sec + t.sec_size;
    uint64_t end = loaded + (t.blocks + 7) / 8;
    // The whole image must end within memory plus TOKEN_IMAGE_LIMIT. This is checked in 64 bits
    // before the offsets are narrowed to 32.
    if (end > static_cast<uint64_t>(memory) + TOKEN_IMAGE_LIMIT) {
        return TOKEN_E_FORMAT;
    }
    t.sec = static_cast<uint32_t>(sec);
    t.loaded = static_cast<uint32_t>(loaded);
    t.end = static_cast<uint32_t>(end);
    *g = t;
    return SLOT_OK;
}

// Clears a slot's image state. The container scan's marker outlives the
// image: a connect or a disconnect does not make the containers be scanned
// again; a key change, personalisation or another process's change does.
static void ClearImageSlot(ImageSlot* s) {
    const uint16_t scan = s->scan_marker;
    *s = ImageSlot();
    s->scan_marker = scan;
}

extern "C" uint32_t TokenImageAttach(uint32_t slot, uint8_t* view, uint32_t size, uint32_t memory,
                                     uint32_t shared) {
    ImageSlot* s = ImageOf(slot);
    if (s == nullptr || view == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Attaching resets the slot, keeping only its scan marker, and leaves it not ready until a
    // fill.
    if (memory > SLOT_IMAGE_MEMORY_MAX || static_cast<uint64_t>(size) < static_cast<uint64_t>(memory) + SLOT_IMAGE_EXTRA) {
        return TOKEN_E_SECTION;
    }
    ClearImageSlot(s);
    s->view = view;
    s->size = size;
    s->memory = memory;
    s->shared = shared != 0 ? 1 : 0;
    return SLOT_OK;
}

extern "C" void TokenImageDetach(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    if (s != nullptr) {
        ClearImageSlot(s);
    }
}

extern "C" int TokenContainerScanDone(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    return s != nullptr && s->scan_marker == SLOT_SCAN_DONE ? 1 : 0;
}

extern "C" void TokenSetContainerScanDone(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    if (s != nullptr) {
        s->scan_marker = SLOT_SCAN_DONE;
    }
}

extern "C" void SlotForgetContainerScan(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    if (s != nullptr) {
        s->scan_marker = 0;
    }
}

extern "C" uint32_t CreateShareMemoryFile(uint32_t slot, uint8_t* params) {
    ImageSlot* s = ImageOf(slot);
    if (s == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    SLOT_TRACE("CreateShareMemoryFile");
    uint32_t memory = 0;
    uint32_t rc = CosGetVersionNumbers(slot, nullptr, &memory);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (memory > SLOT_IMAGE_MEMORY_MAX) {
        return TOKEN_E_SECTION;
    }
    rc = ii_slot::OpenSection(slot, s, memory);
    if (rc != SLOT_OK) {
        return rc;
    }
    s->ready = 0;
    // A section another process already filled is adopted without reading the card; a non-shared
    // section is always refilled.
    bool adopt = s->view[TOKEN_SEC_MARKER] == TOKEN_FILLED && s->shared;
    bool params_read = false;
    if (!adopt) {
        rc = ii_slot::ReadDeviceParams(slot, s->params);
        if (rc != SLOT_OK) {
            return rc;
        }
        s->have_params = 1;
        params_read = true;
        uint8_t header[TOKEN_ROOT_HEADER_LEN];
        rc = CosSelectFile(slot, TOKEN_ROOT_FILE);
        if (rc == SLOT_OK) {
            rc = ii_slot::CardIo(slot, false, 0, header, sizeof header, 0);
        }
        TokenGeometry g;
        if (rc == SLOT_OK) {
            rc = TokenCheckHeader(header, memory, &g);
        }
        std::vector<uint8_t> tables;
        if (rc == SLOT_OK) {
            // One read covers both areas, both bitmaps and the chain table, sized from the header
            // just checked.
            tables.resize(2 * (TOKEN_AREA_LEN + g.bitmap_len) + g.chain_len);
            rc = ii_slot::CardIo(slot, false, TOKEN_ROOT_AREA_A, tables.data(), static_cast<uint32_t>(tables.size()), 0);
        }
        // The tables buffer starts at TOKEN_ROOT_AREA_A, so bitmap offsets are rebased to it.
        const uint32_t at_bitmap = TOKEN_ROOT_BITMAP - TOKEN_ROOT_AREA_A;
        if (rc == SLOT_OK && !ii_slot::BitmapsOk(g, tables.data() + at_bitmap, tables.data() + at_bitmap + g.bitmap_len)) {
            rc = TOKEN_E_FORMAT;
        }
        // A missing magic or a not-formatted card status clears the section, so the image reads as
        // a blank token.
        if (rc == TOKEN_E_NOT_FORMATTED || ii_slot::NotFormattedStatus(rc)) {
            ii_slot::ZeroSection(s);
            return TOKEN_E_NOT_FORMATTED;
        }
        if (rc != SLOT_OK) {
            return rc;
        }
        // Only now is the section touched: header and tables, no block
        // loaded, the filled marker last.
        s->view[TOKEN_SEC_MARKER] = 0;
        memset(s->view + TOKEN_SEC_ROOT, 0, g.end - TOKEN_SEC_ROOT);
        // Cached key records and certificate blocks of an earlier fill may
        // no longer be the card's.
        memset(s->view + memory + TOKEN_KEY_CACHE, 0, sizeof(TokenKeyCache));
        memset(s->view + memory + TOKEN_CERT_CACHE, 0, sizeof(TokenCertCache));
        memcpy(s->view + TOKEN_SEC_ROOT, header, sizeof header);
        memcpy(s->view + TOKEN_SEC_ROOT + TOKEN_ROOT_AREA_A, tables.data(), tables.size());
        s->view[TOKEN_SEC_MARKER] = TOKEN_FILLED;
    }
    // Both paths end here, and the geometry is read back from the section's header copy.
    rc = ii_slot::AdoptImage(slot, s, params_read);
    if (ii_slot::NotFormattedStatus(rc)) {
        ii_slot::ZeroSection(s);
        return TOKEN_E_NOT_FORMATTED;
    }
    if (rc == SLOT_OK && params != nullptr) {
        memcpy(params, s->params, TOKEN_DEVICE_PARAMS);
    }
    if (rc == SLOT_OK) {
        // Key generation marks its files on the card; the image follows.
        HvkSetKeyFilesChangedHook(TokenKeyFilesChanged);
    }
    return rc;
}

extern "C" uint32_t TokenImageBeginOperation(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    if (s == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Only a non-shared section with a view is refilled here; a blank token is not an error for an
    // operation.
    if (s->view == nullptr || s->shared) {
        return SLOT_OK;
    }
    uint32_t rc = CreateShareMemoryFile(slot, nullptr);
    return rc == TOKEN_E_NOT_FORMATTED ? static_cast<uint32_t>(SLOT_OK) : rc;
}

extern "C" uint32_t RefreshFileCache(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    if (s == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (s->view == nullptr) {
        return TOKEN_E_SECTION;
    }
    // No card I/O: the geometry is re-derived from the section's header. An empty marker or a
    // missing magic just leaves the image not ready, with success.
    if (s->view[TOKEN_SEC_MARKER] != TOKEN_FILLED) {
        s->ready = 0;
        return SLOT_OK;
    }
    TokenGeometry g;
    uint32_t rc = TokenCheckHeader(Head(s)->root_header, s->memory, &g);
    if (rc == TOKEN_E_NOT_FORMATTED) {
        s->ready = 0;
        return SLOT_OK;
    }
    if (rc != SLOT_OK) {
        s->ready = 0;
        return rc;
    }
    s->g = g;
    if (!ii_slot::TablesOk(s)) {
        s->ready = 0;
        return TOKEN_E_FORMAT;
    }
    s->ready = 1;
    return SLOT_OK;
}

extern "C" uint32_t ResetTokenImage(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    if (s == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (s->view == nullptr) {
        return TOKEN_E_SECTION;
    }
    uint32_t memory = 0;
    if (CosGetVersionNumbers(slot, nullptr, &memory) == SLOT_OK && memory == s->memory) {
        s->memory = memory;
    }
    // Clearing the marker makes the next CreateShareMemoryFile read the card instead of adopting.
    // The key and certificate caches past memory are cleared as well.
    s->view[TOKEN_SEC_MARKER] = 0;
    s->ready = 0;
    memset(s->view + s->memory + TOKEN_KEY_CACHE, 0, TOKEN_CERT_CACHE - TOKEN_KEY_CACHE);
    memset(s->view + s->memory + TOKEN_CERT_CACHE, 0, sizeof(TokenCertCache));
    return SLOT_OK;
}

extern "C" const TokenGeometry* TokenImageGeometry(uint32_t slot) {
    ImageSlot* s = ii_slot::ReadyImage(slot);
    return s != nullptr ? &s->g : nullptr;
}

extern "C" uint8_t* TokenImageSection(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    return s != nullptr ? s->view : nullptr;
}

extern "C" const uint8_t* TokenDeviceParams(uint32_t slot) {
    ImageSlot* s = ImageOf(slot);
    return s != nullptr && s->have_params ? s->params : nullptr;
}

extern "C" uint32_t ReadTokenFile(uint32_t slot, uint8_t* buffer, uint32_t offset, uint32_t length) {
    // These four use whatever file the card has selected and leave the current-file state alone;
    // the plain forms pass secure 0.
    return ReadTokenFileEx(slot, buffer, offset, length, 0);
}

extern "C" uint32_t WriteTokenFile(uint32_t slot, const uint8_t* data, uint32_t offset, uint32_t length) {
    return WriteTokenFileEx(slot, data, offset, length, 0);
}

extern "C" uint32_t ReadTokenFileEx(uint32_t slot, uint8_t* buffer, uint32_t offset, uint32_t length,
                                    uint32_t secure) {
    return ii_slot::CardIo(slot, false, offset, buffer, length, secure);
}

extern "C" uint32_t WriteTokenFileEx(uint32_t slot, const uint8_t* data, uint32_t offset, uint32_t length,
                                     uint32_t secure) {
    return ii_slot::CardIo(slot, true, offset, const_cast<uint8_t*>(data), length, secure);
}

extern "C" uint32_t TokenSelectOther(uint32_t slot, uint16_t fid) {
    ImageSlot* s = ImageOf(slot);
    if (s == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (s->view != nullptr) {
        // Selecting another file makes the recorded root selection unknown, so the next RootRead
        // or RootWrite selects again.
        TokenPut32(ii_slot::Current(s)->mode, TOKEN_MODE_UNKNOWN);
    }
    return CosSelectFile(slot, fid);
}

extern "C" uint32_t ImageLoadBlocks(uint32_t slot, uint32_t block) {
    ImageSlot* s = ii_slot::ReadyImage(slot);
    if (s == nullptr) {
        return ImageOf(slot) == nullptr ? static_cast<uint32_t>(SLOT_E_BAD_ARGUMENT) : static_cast<uint32_t>(TOKEN_E_NOT_FOUND);
    }
    const TokenGeometry& g = s->g;
    // Only public blocks are mirrored in the image; secret blocks are read and written on the card
    // every time.
    if (block >= g.pub_blocks) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (ii_slot::Loaded(s, block)) {
        return SLOT_OK;
    }
    // A read covers as many whole blocks as fit in TOKEN_BLOCK_MAX bytes, clipped at the public
    // area's end. Example: with 4 blocks per run, block 8 of 10 public blocks reads blocks 8..9.
    uint32_t run = TOKEN_BLOCK_MAX / g.block;
    if (block + run > g.pub_blocks) {
        run = g.pub_blocks - block;
    }
    // The run is shortened from its end past loaded blocks; a loaded block
    // inside it is read again with the rest.
    uint32_t n = run;
    while (n > 1 && ii_slot::Loaded(s, block + n - 1)) {
        --n;
    }
    // The bits are cleared before the read, so after a failed read these blocks are read again the
    // next time they are needed.
    for (uint32_t i = 0; i < n; ++i) {
        ii_slot::SetLoaded(s, block + i, false);
    }
    std::vector<uint8_t> buf(n * g.block);
    uint32_t rc = ii_slot::RootRead(slot, false, g.file_public + block * g.block, buf.data(), n * g.block);
    if (rc != SLOT_OK) {
        return rc;
    }
    // One copy fills n image blocks onward from block, matching the single card read.
    memcpy(ii_slot::BlockAt(s, block), buf.data(), buf.size());
    for (uint32_t i = 0; i < n; ++i) {
        ii_slot::SetLoaded(s, block + i, true);
    }
    return SLOT_OK;
}
