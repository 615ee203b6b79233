// The token image and its block file system against the virtual token's
// card core (loopback, no server), under the sanitizers of the native
// build: a randomized model test checked by the card-side walker, the edge
// cases of the file system, and corrupt images and cards refused with their
// codes.
#include "tests/slot/loopback_fixture.h"

#include <map>
#include <random>

#include "ii/slot/token/token_fs.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_keys.h"
#include "ii/slot/token/token_layer.h"
#include "ii/slot/token/token_objects.h"
#include "tests/vtoken/core/fs_walk.h"

namespace {

constexpr uint32_t kMemory = vtoken::kDataMemory;
constexpr uint32_t kSecret = TOKEN_MODE_SECRET;

class TokenFs : public Loopback {
protected:
    // A card of the version with the card's formatted image, and this
    // process's section attached to slot 1.
    void Start(uint16_t version) {
        Open(version);
        card_->Personalise();
        card_->LayOutImage();
        section_.assign(kMemory + SLOT_IMAGE_EXTRA, 0);
        ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, 1), 0u);
    }
    void TearDown() override {
        TokenImageDetach(1);
        Loopback::TearDown();
    }
    uint32_t Connect() { return CreateShareMemoryFile(1, params_); }

    Bytes& Ef(uint16_t fid) { return card_->files()[fid]; }
    vtoken::FsWalk Walk() { return vtoken::WalkFileSystem(card_->files()); }
    std::string WalkText() { return vtoken::FormatWalk(Walk()); }

    // Creates, selects and fills a file with a pattern.
    Bytes Put(uint16_t fid, uint32_t size, uint32_t mode, uint8_t seed) {
        Bytes data(size);
        for (uint32_t i = 0; i < size; ++i) {
            data[i] = static_cast<uint8_t>(seed + i * 7);
        }
        EXPECT_EQ(FileCreate(1, fid, size, mode), 0u);
        EXPECT_EQ(FileWriteBinary(1, data.data(), 0, static_cast<uint16_t>(size)), 0u);
        return data;
    }
    Bytes Get(uint16_t fid, uint32_t mode, uint32_t size, uint32_t* rc) {
        Bytes out(size);
        *rc = FileSelect(1, fid, mode);
        if (*rc == 0) {
            *rc = FileReadBinary(1, out.data(), 0, static_cast<uint16_t>(size));
        }
        return out;
    }

    // Every READ / UPDATE BINARY while file 0x1000 is the selected card file
    // went wrapped in secure messaging (only checkable on the SM2 channel,
    // whose wrapped commands the fixture records as 80 33 53 4D).
    void ExpectSecretAreaWrapped() {
        bool secret_selected = false;
        for (const Bytes& c : commands_) {
            if (c.size() >= 7 && c[0] == 0x00 && c[1] == 0xA4) {
                secret_selected = c[5] == 0x10 && c[6] == 0x00;
            } else if (c.size() >= 2 && (c[1] == 0xB0 || c[1] == 0xD6) && (c[0] == 0x00 || c[0] == 0x80)) {
                EXPECT_FALSE(secret_selected) << "plain access to the secret area";
            }
        }
    }

    std::vector<uint8_t> section_;
    uint8_t params_[16] = {};
};

TEST_F(TokenFs, ConnectFillsTheImageFromTheCard) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    const TokenGeometry* g = TokenImageGeometry(1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->block, 64u);
    EXPECT_EQ(g->pub_blocks, 224u);
    EXPECT_EQ(g->blocks, 272u);
    EXPECT_EQ(g->file_public, 1185u);
    EXPECT_LE(g->end, kMemory + 2048);
    EXPECT_EQ(section_[0], 'Z');
    // The root file's tables are in the image byte for byte.
    EXPECT_TRUE(std::equal(Ef(0x3C7A).begin(), Ef(0x3C7A).begin() + 353, section_.begin() + 8));
    EXPECT_TRUE(std::equal(Ef(0x3C7A).begin() + 481, Ef(0x3C7A).begin() + 1185, section_.begin() + 8 + 481));
    // The device parameters: the BB reply (12 bytes), then zeros; also at
    // root offset 368.
    const uint8_t want[16] = {0xBB, 0x0A, 0x08, 0x00, 0x08, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(params_, want, 16), 0);
    EXPECT_EQ(memcmp(section_.data() + 8 + 368, want, 16), 0);
    // The card's own token header reads back through the file system.
    uint32_t rc = 0;
    Bytes hdr = Get(0xF001, 0, 56, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(std::string(hdr.begin() + 4, hdr.begin() + 10), "VToken");
    // A second process adopts the filled section without reading the card.
    TokenImageDetach(1);
    ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, 1), 0u);
    card_->TakeLog();
    ASSERT_EQ(Connect(), 0u);
    hdr = Get(0xF001, 0, 56, &rc);
    ASSERT_EQ(rc, 0u);
    for (const vtoken::LogEntry& e : card_->TakeLog()) {
        EXPECT_NE(e.ins, 0xB0) << "a card read by the second process";
    }
}

// After personalisation the image is let go: one card command (the
// version numbers, read again), the filled marker and the geometry
// cleared, the key-record cache, the shared text and the certificate
// cache zeroed, the image's own bytes left; the next connect reads the
// card again.
TEST_F(TokenFs, ResetTokenImageLetsTheImageGoAndTheNextConnectRereads) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    const size_t caches = kMemory + TOKEN_KEY_CACHE;
    std::fill(section_.begin() + static_cast<long>(caches), section_.end(), 0x6B);
    const Bytes image(section_.begin() + 1, section_.begin() + static_cast<long>(caches));
    card_->TakeLog();
    commands_.clear();
    ASSERT_EQ(ResetTokenImage(1), 0u);
    const std::vector<vtoken::LogEntry> log = card_->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ((Bytes{log[0].cla, log[0].ins, log[0].p1, log[0].p2, log[0].tag}), (Bytes{0x80, 0x33, 0, 0, 0xB3}));
    EXPECT_EQ(section_[0], 0);
    EXPECT_EQ(TokenImageGeometry(1), nullptr);
    EXPECT_TRUE(
        std::all_of(section_.begin() + static_cast<long>(caches), section_.end(), [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(Bytes(section_.begin() + 1, section_.begin() + static_cast<long>(caches)), image);
    ASSERT_EQ(Connect(), 0u);
    bool reread = false;
    for (const vtoken::LogEntry& e : card_->TakeLog()) {
        reread = reread || e.ins == 0xB0;
    }
    EXPECT_TRUE(reread);
    EXPECT_EQ(section_[0], 'Z');
    EXPECT_NE(TokenImageGeometry(1), nullptr);
    TokenImageDetach(1);
    EXPECT_EQ(ResetTokenImage(1), TOKEN_E_SECTION);
    EXPECT_EQ(ResetTokenImage(13), SLOT_E_BAD_ARGUMENT);
}

TEST_F(TokenFs, UnformattedAndMissingRootGive16WithAnEmptyImage) {
    Start(vtoken::kVersionA);
    card_->Personalise();  // profile A: the root stays zero
    section_[100] = 0x77;
    EXPECT_EQ(Connect(), 16u);
    EXPECT_EQ(TokenImageGeometry(1), nullptr);
    EXPECT_EQ(section_[100], 0);
    // No formatted image: an empty file system, no file in it, and nothing
    // asked of the card.
    card_->TakeLog();
    EXPECT_EQ(FileSelect(1, 0xF001, 0), 21u);
    EXPECT_EQ(FileDelete(1, 0xF001, 0), 21u);
    uint8_t b[8];
    EXPECT_EQ(FileReadBinary(1, b, 0, 8), 21u);
    EXPECT_EQ(FileWriteBinary(1, b, 0, 8), 21u);
    EXPECT_EQ(FileCreate(1, 0x0101, 8, 0), 20u);
    uint32_t free_bytes = 7;
    EXPECT_EQ(TokenGetFreeSpace(1, 1, &free_bytes), 0u);
    EXPECT_EQ(free_bytes, 0u);
    uint8_t hdr[56];
    memset(hdr, 0x55, sizeof hdr);
    EXPECT_EQ(TokenReadHeader(1, hdr), 0u);
    EXPECT_TRUE(std::all_of(hdr, hdr + 56, [](uint8_t x) { return x == 0; }));
    EXPECT_TRUE(card_->TakeLog().empty());
    card_->files().erase(0x3C7A);
    EXPECT_EQ(Connect(), 16u);
}

// Loading a block reads a run of up to three blocks (255 / 64) from it in
// one card read, shortened from its end past loaded blocks only: a loaded
// block inside the run is read again with the rest.
TEST_F(TokenFs, ALoadReadsItsRunShortenedOnlyFromTheEnd) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    const TokenGeometry* g = TokenImageGeometry(1);
    ASSERT_NE(g, nullptr);
    auto loaded = [&](uint32_t b) { return (section_[g->loaded + (b >> 3)] >> (b & 7)) & 1; };
    auto unload = [&](uint32_t b) { section_[g->loaded + (b >> 3)] &= static_cast<uint8_t>(~(1u << (b & 7))); };
    auto last_read = [&](uint32_t* offset, uint32_t* length) {
        *offset = *length = 0;
        for (const Bytes& c : commands_) {
            if (c.size() == 7 && c[0] == 0x80 && c[1] == 0xB0) {  // long form, extended Le
                *offset = static_cast<uint32_t>(c[2] << 8 | c[3]);
                *length = static_cast<uint32_t>(c[5] << 8 | c[6]);
            }
        }
    };
    ASSERT_EQ(ImageLoadBlocks(1, 40), 0u);  // 40, 41, 42
    unload(42);
    commands_.clear();
    ASSERT_EQ(ImageLoadBlocks(1, 41), 0u);  // 41 is loaded: nothing
    EXPECT_TRUE(commands_.empty());
    // 39 unloaded, 40 and 41 loaded, 42 not: blocks 39 to 42 are three
    // from 39 (39, 40, 41), shortened past 41 and 40 to 39 alone.
    ASSERT_EQ(ImageLoadBlocks(1, 39), 0u);
    uint32_t offset = 0, length = 0;
    last_read(&offset, &length);
    EXPECT_EQ(offset, g->file_public + 39 * 64);
    EXPECT_EQ(length, 64u);
    // 40 unloaded, 41 loaded, 42 not: the whole run of three in one read.
    unload(40);
    commands_.clear();
    ASSERT_EQ(ImageLoadBlocks(1, 40), 0u);
    last_read(&offset, &length);
    EXPECT_EQ(offset, g->file_public + 40 * 64);
    EXPECT_EQ(length, 192u);
    EXPECT_TRUE(loaded(40) && loaded(41) && loaded(42));
    EXPECT_TRUE(std::equal(section_.begin() + g->pub + 40 * 64, section_.begin() + g->pub + 43 * 64,
                           Ef(0x3C7A).begin() + g->file_public + 40 * 64));
    // The run stops at the end of the public area.
    unload(223);
    commands_.clear();
    ASSERT_EQ(ImageLoadBlocks(1, 223), 0u);
    last_read(&offset, &length);
    EXPECT_EQ(length, 64u);
}

// Randomized create / write / read / delete in both areas with sizes that
// fragment free space, checked after every step against a map and against
// the card's own walk of its files.
TEST_F(TokenFs, RandomizedOperationsMatchTheModel) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    std::mt19937 rng(20261212);
    std::map<std::pair<int, uint16_t>, Bytes> model;
    auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t kSteps = 500;
    uint32_t creates = 0, full = 0;
    for (uint32_t step = 0; step < kSteps; ++step) {
        int area = pick(3) == 0 ? 1 : 0;
        uint32_t mode = area ? kSecret : 0;
        uint16_t fid = static_cast<uint16_t>(0x0100 + pick(24));
        auto key = std::make_pair(area, fid);
        auto it = model.find(key);
        uint32_t op = pick(10);
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " area " << area << " fid " << fid);
        if (it == model.end()) {
            // Sizes from tiny to several blocks: 0, 47, 48 and odd lengths.
            static const uint32_t kSizes[] = {0, 1, 47, 48, 111, 200, 333, 700};
            uint32_t size = area ? kSizes[pick(7)] : kSizes[pick(8)] + pick(3) * 64;
            uint32_t free_bytes = 0;
            ASSERT_EQ(TokenGetFreeSpace(1, area ? 2 : 1, &free_bytes), 0u);
            uint32_t need = (size + 17 + 63) / 64;
            uint32_t rc = FileCreate(1, fid, size, mode);
            if (need > free_bytes / 64) {
                ASSERT_EQ(rc, 20u);
                ++full;
            } else {
                ASSERT_EQ(rc, 0u);
                ++creates;
                Bytes data(size);
                for (uint8_t& b : data) {
                    b = static_cast<uint8_t>(rng());
                }
                ASSERT_EQ(FileWriteBinary(1, data.data(), 0, static_cast<uint16_t>(size)), 0u);
                model[key] = data;
            }
        } else if (op < 3) {
            ASSERT_EQ(FileDelete(1, fid, mode), 0u);
            model.erase(it);
        } else if (op < 4) {
            EXPECT_EQ(FileCreate(1, fid, 10, mode), 22u);
        } else {
            Bytes& data = it->second;
            uint32_t size = static_cast<uint32_t>(data.size());
            uint32_t off = size ? pick(size) : 0;
            uint32_t len = size - off ? pick(size - off + 1) : 0;
            ASSERT_EQ(FileSelect(1, fid, mode), 0u);
            if (op < 7) {
                for (uint32_t i = 0; i < len; ++i) {
                    data[off + i] = static_cast<uint8_t>(rng());
                }
                ASSERT_EQ(FileWriteBinary(1, data.data() + off, static_cast<uint16_t>(off), static_cast<uint16_t>(len)),
                          0u);
            } else {
                Bytes got(len + 1);
                ASSERT_EQ(FileReadBinary(1, got.data(), static_cast<uint16_t>(off), static_cast<uint16_t>(len)), 0u);
                ASSERT_TRUE(std::equal(data.begin() + off, data.begin() + off + len, got.begin()));
            }
            EXPECT_EQ(FileReadBinary(1, nullptr, static_cast<uint16_t>(size), 1), 20u);
        }
        vtoken::FsWalk w = Walk();
        ASSERT_TRUE(w.problems.empty()) << vtoken::FormatWalk(w);
        ASSERT_EQ(w.files.size(), model.size() + 5) << vtoken::FormatWalk(w);
        for (const vtoken::FsFile& f : w.files) {
            if (f.id >= 0xF000) {
                continue;
            }
            auto m = model.find(std::make_pair(f.area, f.id));
            ASSERT_TRUE(m != model.end()) << std::hex << f.id;
            ASSERT_EQ(f.size, m->second.size());
        }
        const TokenGeometry* g = TokenImageGeometry(1);
        ASSERT_TRUE(std::equal(Ef(0x3C7A).begin() + 481, Ef(0x3C7A).begin() + 1185, section_.begin() + g->bitmap));
    }
    EXPECT_GT(creates, 100u);
    EXPECT_GT(full, 0u);
    // Every file reads back whole, also after the image is rebuilt from
    // the card by a fresh section.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& f : model) {
            uint32_t rc = 0;
            Bytes got = Get(f.first.second, f.first.first ? kSecret : 0, static_cast<uint32_t>(f.second.size()), &rc);
            ASSERT_EQ(rc, 0u);
            ASSERT_EQ(got, f.second);
        }
        std::vector<uint8_t> fresh(section_.size(), 0);
        TokenImageDetach(1);
        section_.swap(fresh);
        ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, 1), 0u);
        ASSERT_EQ(Connect(), 0u);
    }
    // The secret area's bytes never entered the section.
    const TokenGeometry* g = TokenImageGeometry(1);
    EXPECT_TRUE(std::all_of(section_.begin() + g->sec, section_.begin() + g->loaded, [](uint8_t b) { return b == 0; }));
    ExpectSecretAreaWrapped();
}

TEST_F(TokenFs, EdgeCases) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    auto blocks_of = [this](uint16_t fid, int area) -> size_t {
        for (const vtoken::FsFile& f : Walk().files) {
            if (f.id == fid && f.area == area) {
                return f.blocks.size();
            }
        }
        return 0;
    };
    // 47 bytes fill one block; 48 take two.
    Put(0x0201, 47, 0, 1);
    Put(0x0202, 48, 0, 2);
    EXPECT_EQ(blocks_of(0x0201, 0), 1u);
    EXPECT_EQ(blocks_of(0x0202, 0), 2u);
    // An existing id: 22 in its area, a new file in the other.
    Bytes before = Ef(0x3C7A);
    EXPECT_EQ(FileCreate(1, 0x0201, 5, 0), 22u);
    EXPECT_EQ(Ef(0x3C7A), before);
    Bytes secret = Put(0x0201, 100, kSecret, 3);
    EXPECT_EQ(blocks_of(0x0201, 1), 2u);
    // One byte past the size: 20 for reads and writes, nothing written.
    uint8_t buf[200] = {};
    ASSERT_EQ(FileSelect(1, 0x0201, kSecret), 0u);
    EXPECT_EQ(FileReadBinary(1, buf, 0, 101), 20u);
    EXPECT_EQ(FileReadBinary(1, buf, 100, 1), 20u);
    EXPECT_EQ(FileWriteBinary(1, buf, 1, 100), 20u);
    EXPECT_EQ(FileReadBinary(1, buf, 0, 100), 0u);
    EXPECT_EQ(Bytes(buf, buf + 100), secret);
    EXPECT_EQ(FileSelect(1, 0x0203, 0), 21u);
    EXPECT_EQ(FileDelete(1, 0x0203, 0), 21u);
    // Fill the secret area, then delete the last file and reuse its blocks.
    uint32_t free_bytes = 0;
    ASSERT_EQ(TokenGetFreeSpace(1, 2, &free_bytes), 0u);
    uint32_t rest = free_bytes - 17;
    Put(0x0210, rest, kSecret, 4);
    ASSERT_EQ(TokenGetFreeSpace(1, 2, &free_bytes), 0u);
    EXPECT_EQ(free_bytes, 0u);
    EXPECT_EQ(FileCreate(1, 0x0211, 0, kSecret), 20u);
    ASSERT_EQ(FileDelete(1, 0x0210, kSecret), 0u);
    EXPECT_TRUE(std::equal(Ef(0x3C7A).begin() + 481, Ef(0x3C7A).begin() + 545, Ef(0x3C7A).begin() + 545));
    Bytes again = Put(0x0211, rest, kSecret, 5);
    uint32_t rc = 0;
    EXPECT_EQ(Get(0x0211, kSecret, rest, &rc), again);
    EXPECT_EQ(rc, 0u);
    // A file chained across gaps reads back as written.
    ASSERT_EQ(FileDelete(1, 0x0201, 0), 0u);  // frees block 13, a gap before 0x0202
    Bytes gap = Put(0x0220, 300, 0, 6);
    EXPECT_EQ(Get(0x0220, 0, 300, &rc), gap);
    EXPECT_TRUE(Walk().problems.empty()) << WalkText();
    // Nothing is current after the current file is deleted.
    ASSERT_EQ(FileDelete(1, 0x0220, 0), 0u);
    EXPECT_EQ(FileReadBinary(1, buf, 0, 1), 21u);
    // Bad slots.
    EXPECT_EQ(FileSelect(0, 0xF001, 0), 4u);
    EXPECT_EQ(FileCreate(13, 0x0300, 1, 0), 4u);
    ExpectSecretAreaWrapped();
}

// Corrupt cards and images: each refused with its code, no out-of-bounds
// access (the sanitizers watch), nothing of the section touched where the
// check comes before filling.
TEST_F(TokenFs, CorruptCardsAreRefused) {
    auto put16 = [](Bytes& b, size_t off, uint16_t v) {
        b[off] = static_cast<uint8_t>(v);
        b[off + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&put16](Bytes& b, size_t off, uint32_t v) {
        put16(b, off, static_cast<uint16_t>(v));
        put16(b, off + 2, static_cast<uint16_t>(v >> 16));
    };
    const struct {
        const char* name;
        std::function<void(Bytes&)> corrupt;
        uint32_t code;
    } cases[] = {
        {"no magic", [&](Bytes& r) { put16(r, 151, 0); }, 16},
        {"version 2", [&](Bytes& r) { put16(r, 0, 2); }, 17},
        {"block size 48", [&](Bytes& r) { put16(r, 69, 48); }, 17},
        {"block size 8", [&](Bytes& r) { put16(r, 69, 8); }, 17},
        {"block size 1024", [&](Bytes& r) { put16(r, 69, 1024); }, 17},
        {"public area beyond the section", [&](Bytes& r) { put32(r, 61, 64 * 1100); }, 17},
        {"huge secret area", [&](Bytes& r) { put32(r, 65, 0x7FFFFFC0); }, 17},
        {"bitmap too short", [&](Bytes& r) { r[58] = 33; }, 17},
        {"chain too short", [&](Bytes& r) { put16(r, 59, 542); }, 17},
        {"K = 20", [&](Bytes& r) { r[57] = 20; }, 17},
        {"K odd", [&](Bytes& r) { r[57] = 7; }, 17},
        {"64 certificate blocks", [&](Bytes& r) { r[154] = 64; }, 17},
        {"certificate bytes beyond the cache", [&](Bytes& r) { put16(r, 155, 1024); }, 17},
        {"nine certificate entries", [&](Bytes& r) { r[153] = 9; }, 17},
        {"entry mask outside the used mask", [&](Bytes& r) { put32(r, 161, 1); }, 17},
        {"entry length beyond its blocks", [&](Bytes& r) { put32(r, 157, 1); put32(r, 161, 1); put32(r, 165, 513); }, 17},
        {"working copy marks a block past N", [&](Bytes& r) { r[545 + 63] = 0x80; }, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(vtoken::kVersionB);
        c.corrupt(Ef(0x3C7A));
        std::fill(section_.begin(), section_.end(), 0xEE);
        EXPECT_EQ(Connect(), c.code);
        EXPECT_EQ(TokenImageGeometry(1), nullptr);
        if (c.code == 17) {
            EXPECT_TRUE(std::all_of(section_.begin() + 8, section_.end(), [](uint8_t b) { return b == 0xEE; }))
                << "section touched";
        }
        TokenImageDetach(1);
        TearDown();
    }
    // The same damage in a filled section that another process left: the
    // section is checked as the card is.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("section: ") + c.name);
        Start(vtoken::kVersionB);
        ASSERT_EQ(Connect(), 0u);
        Bytes root(section_.begin() + 8, section_.begin() + 8 + 1185);
        c.corrupt(root);
        std::copy(root.begin(), root.end(), section_.begin() + 8);
        TokenImageDetach(1);
        ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, 1), 0u);
        EXPECT_EQ(Connect(), c.code);
        EXPECT_EQ(RefreshFileCache(1), c.code == 16 ? 0u : c.code);
        EXPECT_EQ(TokenImageGeometry(1), nullptr);
        EXPECT_EQ(FileSelect(1, 0xF001, 0), 21u);
        TokenImageDetach(1);
        TearDown();
    }
}

// Chains and entries broken on the card: the walks stop with 1 (or 20 for
// an entry whose size runs past its chain), never loop or overrun.
TEST_F(TokenFs, BrokenChainsAreRefused) {
    const struct {
        const char* name;
        uint16_t link_from;  // chain index whose link is rewritten (blocks of 0x0200)
        uint16_t link_to;
        uint32_t size;       // 0: keep
        uint32_t read_code, delete_code;
    } cases[] = {
        {"cycle", 15, 13 | 0x8000, 0, TOKEN_E_CHAIN, TOKEN_E_CHAIN},
        {"next block outside the area", 14, 230, 0, TOKEN_E_CHAIN, TOKEN_E_CHAIN},
        {"next block unmarked", 14, 100, 0, TOKEN_E_CHAIN, TOKEN_E_CHAIN},
        {"entry size beyond its chain", 0, 0, 400, TOKEN_E_NO_SPACE, 0},
        {"entry size beyond its area", 0, 0, 0x00FFFFFF, TOKEN_E_CHAIN, TOKEN_E_CHAIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(vtoken::kVersionC);
        ASSERT_EQ(Connect(), 0u);
        Put(0x0200, 150, 0, 9);  // blocks 13, 14, 15
        Bytes& root = Ef(0x3C7A);
        if (c.link_from != 0) {
            root[609 + 2 * c.link_from] = static_cast<uint8_t>(c.link_to);
            root[609 + 2 * c.link_from + 1] = static_cast<uint8_t>(c.link_to >> 8);
        }
        if (c.size != 0) {
            size_t e = 1185 + 13 * 64 + 4;
            for (int i = 0; i < 4; ++i) {
                root[e + i] = static_cast<uint8_t>(c.size >> (8 * i));
            }
        }
        // A fresh section rebuilt from the corrupted card.
        std::fill(section_.begin(), section_.end(), 0);
        ASSERT_EQ(Connect(), 0u);
        uint8_t buf[512];
        uint32_t rc = FileSelect(1, 0x0200, 0);
        if (rc == 0) {
            rc = FileReadBinary(1, buf, 0, static_cast<uint16_t>(c.size != 0 && c.size < 512 ? c.size : 150));
        }
        EXPECT_EQ(rc, c.read_code);
        EXPECT_EQ(FileDelete(1, 0x0200, 0), c.delete_code);
        // The other files stay intact.
        rc = 0;
        Bytes hdr = Get(0xF001, 0, 56, &rc);
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(hdr[40], 4);
        TokenImageDetach(1);
        TearDown();
    }
}

// A tear between the two bitmap writes of a create: the working copy is on
// the card, the main bitmap is not. The next fill completes it.
TEST_F(TokenFs, TornBitmapWriteIsCompletedOnTheNextConnect) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    Bytes one = Put(0x0301, 100, 0, 1);
    Bytes two = Put(0x0302, 90, kSecret, 2);
    // Create writes the head block, the chain, the working copy, the main
    // bitmap: the fourth update finds the card without power.
    card_->faults().tear_at_update = 4;
    EXPECT_NE(FileCreate(1, 0x0303, 130, 0), 0u);
    EXPECT_TRUE(card_->Torn());
    card_->PowerCycle();
    vtoken::FsWalk w = Walk();
    ASSERT_FALSE(w.problems.empty());
    // Every process is gone: a fresh section is filled from the card.
    std::fill(section_.begin(), section_.end(), 0);
    ASSERT_EQ(Connect(), 0u);
    w = Walk();
    EXPECT_TRUE(w.problems.empty()) << vtoken::FormatWalk(w);
    uint32_t rc = 0;
    EXPECT_EQ(Get(0x0301, 0, 100, &rc), one);
    EXPECT_EQ(Get(0x0302, kSecret, 90, &rc), two);
    ASSERT_EQ(FileSelect(1, 0x0303, 0), 0u);
    Bytes three(130, 0x33);
    ASSERT_EQ(FileWriteBinary(1, three.data(), 0, 130), 0u);
    EXPECT_EQ(Get(0x0303, 0, 130, &rc), three);
    EXPECT_TRUE(Walk().problems.empty()) << WalkText();
}

TEST_F(TokenFs, ACardErrorOnAWriteIsRepeatedOnceAfterSelectingTheRootAgain) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    Bytes one = Put(0x0401, 100, 0, 1);
    // The card forgets its selected file (6986 on the next write).
    card_->faults().sw_at_command = 2;
    card_->faults().sw = 0x6986;
    card_->TakeLog();
    ASSERT_EQ(FileCreate(1, 0x0402, 10, 0), 0u);
    std::vector<vtoken::LogEntry> log = card_->TakeLog();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[1].sw, 0x6986);
    EXPECT_EQ(log[2].ins, 0xA4);  // the root selected again
    EXPECT_TRUE(Walk().problems.empty()) << WalkText();
    uint32_t rc = 0;
    EXPECT_EQ(Get(0x0401, 0, 100, &rc), one);
}

// ---------------------------------------------------------------------------
// Token layer: personalisation, PIN schemes, random numbers, counters.

TokenInitBlock InitBlock(const char* pin, const char* label) {
    TokenInitBlock b{};
    b.label = reinterpret_cast<const uint8_t*>(label);
    b.label_len = static_cast<uint32_t>(strlen(label));
    b.pin = reinterpret_cast<const uint8_t*>(pin);
    b.pin_len = static_cast<uint32_t>(strlen(pin));
    return b;
}

uint32_t Verify(const char* pin) {
    return TokenVerifyPin(1, reinterpret_cast<const uint8_t*>(pin), static_cast<uint32_t>(strlen(pin)), 1);
}

size_t CountIns(const std::vector<vtoken::LogEntry>& log, uint8_t ins) {
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [ins](const vtoken::LogEntry& e) { return e.ins == ins; }));
}

// The host lays out a profile A card itself; the result must equal the
// image the card lays out on profiles B and C, field by field. The area A
// record goes into the image only: the card's area A stays zero.
TEST_F(TokenFs, PersonalisationOnProfileAMatchesTheCardsOwnLayout) {
    Start(vtoken::kVersionA);
    card_->Personalise();
    EXPECT_EQ(Connect(), 16u);
    TokenInitBlock b = InitBlock("12345678", "VToken");
    b.value1 = b.value2 = b.value3 = vtoken::kObjectIndexCount;
    ASSERT_EQ(TokenInit(1, &b), 0u);
    const Bytes host = Ef(0x3C7A);
    vtoken::CardConfig cfg;
    cfg.version = vtoken::kVersionC;
    vtoken::Card other(cfg, [] { return g_now; });
    other.LayOutImage();
    const Bytes card = other.files()[0x3C7A];
    ASSERT_EQ(host.size(), card.size());
    const struct {
        const char* field;
        size_t from, to;
    } fields[] = {{"root header", 0, 225},       {"area A", 225, 353},          {"area B", 353, 481},
                  {"bitmap", 481, 545},
                  {"working copy", 545, 609},     {"chain table", 609, 1185},    {"F001", 1185, 1185 + 128},
                  {"F002", 1185 + 128, 1185 + 640}, {"object index files", 1185 + 640, 1185 + 832},
                  {"public area", 1185 + 832, host.size()}};
    for (const auto& f : fields) {
        EXPECT_TRUE(std::equal(host.begin() + f.from, host.begin() + f.to, card.begin() + f.from)) << f.field;
    }
    // Area A in the image: 6A 80, the first 105 header bytes, SHA-1, 00;
    // never written to the card.
    EXPECT_TRUE(std::all_of(host.begin() + 225, host.begin() + 353, [](uint8_t x) { return x == 0; }));
    const uint8_t* area_a = section_.data() + 8 + 225;
    EXPECT_EQ(area_a[0], 0x6A);
    EXPECT_EQ(area_a[1], 0x80);
    EXPECT_TRUE(std::equal(host.begin(), host.begin() + 105, area_a + 2));
    EXPECT_FALSE(std::all_of(area_a + 107, area_a + 127, [](uint8_t x) { return x == 0; }));
    EXPECT_TRUE(Walk().problems.empty()) << WalkText();
    // The image follows the card, and the PIN is the caller's.
    const TokenGeometry* g = TokenImageGeometry(1);
    ASSERT_NE(g, nullptr);
    uint8_t hdr[56];
    ASSERT_EQ(TokenReadHeader(1, hdr), 0u);
    EXPECT_EQ(TokenLe32(hdr + 44), TOKEN_HEADER_FLAGS_DONE);
    EXPECT_EQ(Verify("12345678"), 0u);
    uint32_t memory = 0;
    ASSERT_EQ(TokenGetMemorySize(1, &memory), 0u);
    EXPECT_EQ(memory, 1185u + 14336u + 3072u + 16031u);
    uint32_t free_bytes = 0;
    ASSERT_EQ(TokenGetFreeSpace(1, 1, &free_bytes), 0u);
    EXPECT_EQ(free_bytes, (224u - 13u) * 64u);
}

TEST_F(TokenFs, InitBlockIsCheckedBeforeAnyCardCommand) {
    Start(vtoken::kVersionA);
    ASSERT_EQ(Connect(), 0u);
    const Bytes before = Ef(0x3C7A);
    std::vector<TokenInitBlock> bad;
    TokenInitBlock b = InitBlock("12345678", "VToken");
    b.pin = nullptr;
    bad.push_back(b);
    b = InitBlock("12345678", "VToken");
    b.value2 = 256;
    bad.push_back(b);
    b = InitBlock("12345678", "VToken");
    b.object_count = 101;
    bad.push_back(b);
    b = InitBlock("12345678", "a label of thirty-three characters");
    bad.push_back(b);
    card_->TakeLog();
    for (const TokenInitBlock& x : bad) {
        EXPECT_EQ(TokenInit(1, &x), 4u);
    }
    EXPECT_EQ(TokenInit(1, nullptr), 4u);
    EXPECT_TRUE(card_->TakeLog().empty());
    EXPECT_EQ(Ef(0x3C7A), before);
}

TEST_F(TokenFs, PinSchemesOnEveryProfile) {
    for (uint16_t v : {vtoken::kVersionA, vtoken::kVersionB, vtoken::kVersionC}) {
        SCOPED_TRACE(v);
        Start(v);
        card_->Personalise();
        Connect();
        TokenInitBlock b = InitBlock("12345678", "VToken");
        ASSERT_EQ(TokenInit(1, &b), 0u);
        ASSERT_NE(TokenImageGeometry(1), nullptr);
        EXPECT_EQ(Verify("87654321"), 0x806163C5u);
        EXPECT_EQ(card_->TriesLeft(1), 5);
        EXPECT_EQ(Verify("12345678"), 0u);
        EXPECT_EQ(card_->TriesLeft(1), 6);
        const uint8_t old_pin[] = "12345678", new_pin[] = "24681357";
        EXPECT_EQ(TokenChangePin(1, old_pin, 8, new_pin, 8, 3), 4u);
        ASSERT_EQ(TokenChangePin(1, old_pin, 8, new_pin, 8, 1), 0u);
        EXPECT_EQ(Verify("12345678"), 0x806163C5u);
        EXPECT_EQ(Verify("24681357"), 0u);
        EXPECT_EQ(TokenVerifyPin(1, old_pin, 8, 0), 4u);
        TokenImageDetach(1);
        TearDown();
    }
}

TEST_F(TokenFs, PersonalisingWithTheFactoryPinSkipsTheChange) {
    for (uint16_t v : {vtoken::kVersionA, vtoken::kVersionC}) {
        SCOPED_TRACE(v);
        Start(v);
        card_->Personalise();
        Connect();
        TokenInitBlock b = InitBlock("tarnwick", "VToken");
        card_->TakeLog();
        ASSERT_EQ(TokenInit(1, &b), 0u);
        EXPECT_EQ(CountIns(card_->TakeLog(), 0x24), 0u);
        uint8_t changed = 1;
        ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(Verify("tarnwick"), 0u);
        TokenImageDetach(1);
        TearDown();
    }
}

TEST_F(TokenFs, RandomNumbersTakeOneChallengePerEightBytes) {
    Start(vtoken::kVersionC);
    const struct {
        uint32_t len, code;
        size_t challenges;
    } cases[] = {{300, 0, 38}, {301, 10, 0}, {5, 0, 1}, {9, 0, 2}, {16, 0, 2}};
    for (const auto& c : cases) {
        Bytes out(c.len + 1, 0);
        card_->TakeLog();
        EXPECT_EQ(TokenGenRandom(1, out.data(), c.len), c.code) << c.len;
        EXPECT_EQ(CountIns(card_->TakeLog(), 0x84), c.challenges) << c.len;
        EXPECT_EQ(out[c.len], 0);
    }
    EXPECT_EQ(TokenGenRandom(0, nullptr, 0), 4u);
}

TEST_F(TokenFs, CountersAreComparedBySignedDifference) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    uint32_t pin_changed = 9;
    uint16_t content_changed = 9;
    ASSERT_EQ(TokenCheckPinCounter(1, &pin_changed), 0u);
    EXPECT_EQ(pin_changed, 0u);
    // Another process bumps: seen once, then no more.
    TokenPut16(section_.data() + 5, 1);
    ASSERT_EQ(TokenCheckContentCounter(1, &content_changed), 0u);
    EXPECT_EQ(content_changed, 1);
    ASSERT_EQ(TokenCheckContentCounter(1, &content_changed), 0u);
    EXPECT_EQ(content_changed, 0);
    // Wrapping around counts as ahead; behind does not.
    TokenPut32(section_.data() + 1, 0xFFFFFFFFu);
    ASSERT_EQ(TokenCheckPinCounter(1, &pin_changed), 0u);
    EXPECT_EQ(pin_changed, 0u);
    ASSERT_EQ(TokenBumpPinCounter(1), 0u);
    EXPECT_EQ(TokenLe32(section_.data() + 1), 0u);
    ASSERT_EQ(TokenCheckPinCounter(1, &pin_changed), 0u);
    EXPECT_EQ(pin_changed, 0u);
    TokenPut32(section_.data() + 1, 3);
    ASSERT_EQ(TokenCheckPinCounter(1, &pin_changed), 0u);
    EXPECT_EQ(pin_changed, 1u);
}

// ---------------------------------------------------------------------------
// Key files and certificate blocks.

RsaKeyRecord RsaKey(uint32_t bits, uint8_t seed) {
    RsaKeyRecord k{};
    k.bits = bits;
    for (uint32_t i = 0; i < bits / 8; ++i) {
        k.modulus[i] = static_cast<uint8_t>(seed + i);
    }
    k.modulus[0] |= 0x80;
    k.exponent_len = 3;
    k.exponent[0] = 1;
    k.exponent[2] = 1;
    for (int p = 0; p < 2; ++p) {
        for (uint32_t i = 0; i < bits / 16; ++i) {
            k.primes[p][i] = static_cast<uint8_t>(seed * 3 + i + p);
            k.prime_exponents[p][i] = static_cast<uint8_t>(seed * 5 + i + p);
        }
    }
    memset(k.coefficient, seed, bits / 16);
    return k;
}

TEST_F(TokenFs, KeyRecordsRoundTripAndTheCacheServesIndexesBelowEight) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    ASSERT_EQ(Verify("tarnwick"), 0u);
    uint8_t index = 0xFF;
    ASSERT_EQ(FindFreeKeyIndex(1, 2, &index), 0u);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(FindFreeKeyIndex(1, 1, &index), 0u);
    EXPECT_EQ(index, 4);
    RsaKeyRecord k2 = RsaKey(1024, 2), k9 = RsaKey(2048, 9), sm2{};
    sm2.bits = 256 | TOKEN_SM2_BITS_FLAG;
    for (int i = 0; i < 64; ++i) {
        sm2.modulus[4 + i] = static_cast<uint8_t>(0xA0 + i);
    }
    ASSERT_EQ(WriteKeyRecord(1, 0x8002, &k2), 0u);
    ASSERT_EQ(WriteKeyRecord(1, 0x8009, &k9), 0u);
    ASSERT_EQ(WriteKeyRecord(1, 0x8003, &sm2), 0u);
    ASSERT_EQ(WritePrivateKeyRecord(1, 0x9002, &k2), 0u);
    EXPECT_EQ(Bytes(Ef(0x3C7A).begin() + 353, Ef(0x3C7A).begin() + 357), (Bytes{0x0C, 0x02, 0x04, 0x00}));
    EXPECT_EQ(Bytes(section_.begin() + 8 + 353, section_.begin() + 8 + 357), (Bytes{0x0C, 0x02, 0x04, 0x00}));
    const Bytes& pri = Ef(0x9002);
    EXPECT_EQ(Bytes(pri.begin(), pri.begin() + 4), (Bytes{0x85, 0x00, 0x80, 0x00}));
    EXPECT_TRUE(std::equal(pri.begin() + 4, pri.begin() + 68, k2.primes[0]));
    for (int pass = 0; pass < 2; ++pass) {
        card_->TakeLog();
        RsaKeyRecord got{};
        ASSERT_EQ(ReadKeyRecord(1, 0x8002, &got), 0u);
        EXPECT_EQ(got.bits, 1024u);
        EXPECT_EQ(got.exponent_len, 3u);
        EXPECT_EQ(memcmp(got.modulus, k2.modulus, 128), 0);
        EXPECT_EQ(memcmp(got.exponent, k2.exponent, 3), 0);
        EXPECT_EQ(CountIns(card_->TakeLog(), 0xB0) > 0, pass == 0) << "pass " << pass;
        ASSERT_EQ(ReadKeyRecord(1, 0x8009, &got), 0u);
        EXPECT_EQ(got.bits, 2048u);
        EXPECT_EQ(memcmp(got.modulus, k9.modulus, 256), 0);
        EXPECT_GT(CountIns(card_->TakeLog(), 0xB0), 0u) << "index 9 is read each time";
        ASSERT_EQ(ReadKeyRecord(1, 0x8003, &got), 0u);
        EXPECT_EQ(got.bits, 256u | TOKEN_SM2_BITS_FLAG);
        EXPECT_EQ(memcmp(got.modulus + 4, sm2.modulus + 4, 64), 0);
    }
    // Writing a record drops its cached copy.
    RsaKeyRecord k2b = RsaKey(1024, 77), got{};
    ASSERT_EQ(WriteKeyRecord(1, 0x8002, &k2b), 0u);
    ASSERT_EQ(ReadKeyRecord(1, 0x8002, &got), 0u);
    EXPECT_EQ(memcmp(got.modulus, k2b.modulus, 128), 0);
    // Free indexes and bounds.
    EXPECT_EQ(ReadKeyRecord(1, 0x8005, &got), 21u);
    // A modulus length of 300 on the card is refused, never copied.
    ASSERT_EQ(WriteKeyRecord(1, 0x8006, &k2), 0u);
    Ef(0x8006)[1] = 0x01;
    Ef(0x8006)[2] = 0x2C;
    EXPECT_EQ(ReadKeyRecord(1, 0x8006, &got), SLOT_E_MALFORMED);
    ASSERT_EQ(DeleteKeyPair(1, 0x8002, 0x9002), 0u);
    EXPECT_EQ(ReadKeyRecord(1, 0x8002, &got), 21u);
    for (uint8_t k = 0; k < 4; ++k) {
        RsaKeyRecord r = RsaKey(1024, k);
        ASSERT_EQ(WriteKeyRecord(1, static_cast<uint16_t>(0x8000 + k), &r), 0u);
    }
    EXPECT_EQ(FindFreeKeyIndex(1, 2, &index), 24u);
    ExpectSecretAreaWrapped();
    // The private record went wrapped: no plain UPDATE BINARY after the
    // private file was selected.
    bool pri_selected = false;
    for (const Bytes& c : commands_) {
        if (c.size() >= 7 && c[1] == 0xA4) {
            pri_selected = c[5] == 0x90;
        } else if (c.size() >= 2 && c[1] == 0xD6) {
            EXPECT_FALSE(pri_selected);
        }
    }
}

TEST_F(TokenFs, CertificateBlocksRoundTripAndEraseTheirKeyPair) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    ASSERT_EQ(Verify("tarnwick"), 0u);
    uint8_t entry = 0;
    ASSERT_EQ(FindFreeCertEntry(1, &entry), 0u);
    EXPECT_EQ(entry, 1);
    Bytes one(512), two(513);
    for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(WriteCertBlocks(1, 1, one.data(), 512), 0u);
    ASSERT_EQ(WriteCertBlocks(1, 2, two.data(), 513), 0u);
    EXPECT_EQ(WriteCertBlocks(1, 2, two.data(), 10), 22u);
    TokenCertDirectory dir;
    ASSERT_EQ(ReadCertDirectory(1, &dir), 0u);
    EXPECT_EQ(TokenLe32(dir.entry[0].mask), 1u);
    EXPECT_EQ(TokenLe32(dir.entry[1].mask), 6u);
    EXPECT_EQ(TokenLe32(dir.used), 7u);
    EXPECT_EQ(TokenLe32(dir.entry[1].length), 513u);
    EXPECT_TRUE(std::equal(Ef(0x3C7A).begin() + 153, Ef(0x3C7A).begin() + 225, reinterpret_cast<uint8_t*>(&dir)));
    EXPECT_TRUE(std::equal(two.begin(), two.end(), Ef(0x5555).begin() + 512));
    // Every written block is cached, the partial last one too: reading
    // them back asks nothing of the card.
    card_->TakeLog();
    Bytes got(513);
    ASSERT_EQ(ReadCertBlocks(1, 2, got.data(), 513), 0u);
    EXPECT_EQ(got, two);
    EXPECT_EQ(CountIns(card_->TakeLog(), 0xB0), 0u);
    // So does a second process on the same section.
    TokenImageDetach(1);
    ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, 1), 0u);
    ASSERT_EQ(Connect(), 0u);
    card_->TakeLog();
    ASSERT_EQ(ReadCertBlocks(1, 1, got.data(), 512), 0u);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), got.begin()));
    ASSERT_EQ(ReadCertBlocks(1, 2, got.data(), 513), 0u);
    EXPECT_EQ(got, two);
    EXPECT_EQ(CountIns(card_->TakeLog(), 0xB0), 0u);
    EXPECT_EQ(ReadCertBlocks(1, 2, got.data(), 514), TOKEN_NO_ENTRY);
    // Deleting entry 2 with key index 3 erases the key pair and the blocks.
    RsaKeyRecord k = RsaKey(1024, 3);
    ASSERT_EQ(WriteKeyRecord(1, 0x8003, &k), 0u);
    ASSERT_EQ(WritePrivateKeyRecord(1, 0x9003, &k), 0u);
    commands_.clear();
    ASSERT_EQ(DeleteCertBlocks(1, 2, 3), 0u);
    bool erase_seen = false;
    for (const Bytes& c : commands_) {
        if (c.size() >= 2 && c[0] == 0x80 && c[1] == 0x39) {
            EXPECT_EQ(c, (Bytes{0x80, 0x39, 0, 0, 12, 0x80, 3, 0x90, 3, 0x02, 0x00, 0x02, 0x00, 0x04, 0x00, 0x02, 0x00}));
            erase_seen = true;
        }
    }
    EXPECT_TRUE(erase_seen);
    EXPECT_TRUE(std::all_of(Ef(0x5555).begin() + 512, Ef(0x5555).begin() + 1536, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(Ef(0x8003).begin(), Ef(0x8003).end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(Ef(0x3C7A)[353], 0);
    EXPECT_EQ(Ef(0x3C7A)[355], 0);
    ASSERT_EQ(ReadCertDirectory(1, &dir), 0u);
    EXPECT_EQ(TokenLe32(dir.used), 1u);
    EXPECT_EQ(DeleteCertBlocks(1, 2, 255), TOKEN_NO_ENTRY);
    // The freed blocks are taken again first.
    ASSERT_EQ(WriteCertBlocks(1, 3, two.data(), 100), 0u);
    ASSERT_EQ(ReadCertDirectory(1, &dir), 0u);
    EXPECT_EQ(TokenLe32(dir.entry[2].mask), 2u);
    uint32_t size = 0;
    ASSERT_EQ(GetFreeMemory(1, &size), 0u);
    EXPECT_EQ(size, 1185u + 14336u + 3072u);
}

// ---------------------------------------------------------------------------
// Data and extension objects.

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed ^ (i * 13));
    }
    return b;
}

TEST_F(TokenFs, ObjectsWithAllCountsZeroListNothingAndRefuseTheRest) {
    Start(vtoken::kVersionA);
    card_->Personalise();
    Connect();
    TokenInitBlock b = InitBlock("12345678", "VToken");
    ASSERT_EQ(TokenInit(1, &b), 0u);
    uint32_t ids[8], count = 8, id = 0, len = 8;
    uint8_t buf[8] = {1};
    ASSERT_EQ(DataObjectList(1, ids, &count), 0u);
    EXPECT_EQ(count, 0u);
    count = 8;
    ASSERT_EQ(ExtObjectList(1, 3, ids, &count), 0u);
    EXPECT_EQ(count, 0u);
    const uint32_t codes[] = {DataObjectFindFree(1, &id),          DataObjectIsUsed(1, 1),
                              DataObjectRead(1, 1, buf, &len),     DataObjectWrite(1, 1, 0, 0, 0, buf, 1),
                              DataObjectDelete(1, 1),              ExtObjectFindFree(1, 3, &id),
                              ExtObjectIsUsed(1, 0x2301),          ExtObjectRead(1, 0x2401, buf, &len),
                              ExtObjectWrite(1, 0x2301, buf, 1),   ExtObjectDelete(1, 0x2401)};
    for (uint32_t c : codes) {
        EXPECT_EQ(c, 21u);
    }
}

TEST_F(TokenFs, ObjectsRoundTripAndChangeOnlyTheirIndexEntry) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    ASSERT_EQ(Verify("tarnwick"), 0u);
    auto index_bytes = [this](uint16_t fid) {
        for (const vtoken::FsFile& f : Walk().files) {
            if (f.id == fid) {
                const Bytes& root = Ef(0x3C7A);
                return Bytes(root.begin() + 1185 + f.blocks[0] * 64 + 17,
                             root.begin() + 1185 + f.blocks[0] * 64 + 17 + f.size);
            }
        }
        return Bytes();
    };
    const Bytes d3 = Pattern(300, 3), d1 = Pattern(20, 1), e1 = Pattern(70, 7), s1 = Pattern(40, 9);
    ASSERT_EQ(DataObjectWrite(1, 1, 0, 0, 0, d1.data(), 20), 0u);
    Bytes before = index_bytes(0xF009);
    ASSERT_EQ(before.size(), 32u);
    ASSERT_EQ(DataObjectWrite(1, 3, 0, 0, 0, d3.data(), 300), 0u);
    Bytes after = index_bytes(0xF009);
    for (size_t i = 0; i < 32; ++i) {
        if (i < 16 || i >= 24) {
            EXPECT_EQ(after[i], before[i]) << i;
        }
    }
    EXPECT_EQ(Bytes(after.begin() + 16, after.begin() + 24), (Bytes{0, 0, 0, 0, 0x2C, 0x01, 0, 0}));
    ASSERT_EQ(ExtObjectWrite(1, 0x2302, e1.data(), 70), 0u);
    ASSERT_EQ(ExtObjectWrite(1, 0x2401, s1.data(), 40), 0u);
    uint32_t ids[8], count = 8;
    ASSERT_EQ(DataObjectList(1, ids, &count), 0u);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{1, 3}));
    count = 8;
    ASSERT_EQ(ExtObjectList(1, 3, ids, &count), 0u);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{0x2302, 0x2401}));
    count = 8;
    ASSERT_EQ(ExtObjectList(1, 2, ids, &count), 0u);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{0x2401}));
    count = 1;
    EXPECT_EQ(DataObjectList(1, ids, &count), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(DataObjectIsUsed(1, 3), 0xFFFFFFFFu);
    EXPECT_EQ(DataObjectIsUsed(1, 2), 0u);
    EXPECT_EQ(ExtObjectIsUsed(1, 0x2302), 0xFFFFFFFFu);
    uint32_t id = 0;
    ASSERT_EQ(DataObjectFindFree(1, &id), 0u);
    EXPECT_EQ(id, 2u);
    // Reads: size query, short buffer, whole.
    Bytes got(400);
    uint32_t len = 0;
    ASSERT_EQ(DataObjectRead(1, 3, nullptr, &len), 0u);
    EXPECT_EQ(len, 300u);
    len = 299;
    EXPECT_EQ(DataObjectRead(1, 3, got.data(), &len), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 300u);
    len = 400;
    ASSERT_EQ(DataObjectRead(1, 3, got.data(), &len), 0u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + len), d3);
    len = 400;
    ASSERT_EQ(ExtObjectRead(1, 0x2302, got.data(), &len), 0u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + len), e1);
    len = 400;
    ASSERT_EQ(ExtObjectRead(1, 0x2401, got.data(), &len), 0u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + len), s1);
    // Rewriting with another length replaces the object.
    const Bytes d3b = Pattern(90, 33);
    ASSERT_EQ(DataObjectWrite(1, 3, 0, 0, 0, d3b.data(), 90), 0u);
    len = 400;
    ASSERT_EQ(DataObjectRead(1, 3, got.data(), &len), 0u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + len), d3b);
    // Ids outside 1..count, or outside the two families, are refused before
    // any card write.
    card_->TakeLog();
    EXPECT_EQ(DataObjectWrite(1, 0, 0, 0, 0, d1.data(), 20), 4u);
    EXPECT_EQ(DataObjectWrite(1, 5, 0, 0, 0, d1.data(), 20), 4u);
    EXPECT_EQ(DataObjectDelete(1, 5), 4u);
    EXPECT_EQ(DataObjectIsUsed(1, -1), 4u);
    EXPECT_EQ(ExtObjectWrite(1, 0x2300, e1.data(), 70), 4u);
    EXPECT_EQ(ExtObjectWrite(1, 0x2305, e1.data(), 70), 4u);
    EXPECT_EQ(ExtObjectWrite(1, 0x2201, e1.data(), 70), 4u);
    EXPECT_EQ(CountIns(card_->TakeLog(), 0xD6), 0u);
    // The secret objects' bytes are nowhere in the section.
    for (const Bytes* secret : {&d3b, &s1}) {
        EXPECT_TRUE(std::search(section_.begin(), section_.end(), secret->begin(), secret->begin() + 16) ==
                    section_.end());
    }
    // Deletes: a free entry gives 0xFFFFFFFF for data, 21 for extensions.
    ASSERT_EQ(DataObjectDelete(1, 3), 0u);
    EXPECT_EQ(DataObjectDelete(1, 3), 0xFFFFFFFFu);
    len = 400;
    EXPECT_EQ(DataObjectRead(1, 3, got.data(), &len), 0xFFFFFFFFu);
    ASSERT_EQ(ExtObjectDelete(1, 0x2401), 0u);
    EXPECT_EQ(ExtObjectDelete(1, 0x2401), 21u);
    EXPECT_TRUE(Walk().problems.empty()) << WalkText();
    // The objects persist: a section rebuilt from the card lists the same.
    std::fill(section_.begin(), section_.end(), 0);
    ASSERT_EQ(Connect(), 0u);
    count = 8;
    ASSERT_EQ(ExtObjectList(1, 3, ids, &count), 0u);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{0x2302}));
    ExpectSecretAreaWrapped();
}

TEST_F(TokenFs, ExtObjectFindFreeFallsThroughToTheSecondFamily) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    const Bytes d = Pattern(10, 1);
    uint32_t id = 0;
    ASSERT_EQ(ExtObjectFindFree(1, 3, &id), 0u);
    EXPECT_EQ(id, 0x2301u);
    for (uint16_t n = 1; n <= vtoken::kObjectIndexCount; ++n) {
        ASSERT_EQ(ExtObjectWrite(1, static_cast<uint16_t>(0x2300 + n), d.data(), 10), 0u);
    }
    ASSERT_EQ(ExtObjectFindFree(1, 3, &id), 0u);
    EXPECT_EQ(id, 0x2401u);
    EXPECT_EQ(ExtObjectFindFree(1, 1, &id), 21u);
    // An index file shorter than its count is refused.
    uint8_t hdr[56];
    ASSERT_EQ(TokenReadHeader(1, hdr), 0u);
    hdr[42] = 200;
    ASSERT_EQ(FileSelect(1, 0xF001, 0), 0u);
    ASSERT_EQ(FileWriteBinary(1, hdr + 42, 42, 1), 0u);
    EXPECT_EQ(ExtObjectFindFree(1, 2, &id), 20u);
}

// Another process may write anything into the section: random damage to
// a filled image (header, tables, entries, blocks, caches) ends every
// operation with some code, never with an access outside the section or a
// walk that does not end (the sanitizers and the step bound watch).
TEST_F(TokenFs, RandomDamageToTheSectionNeverEscapes) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(Connect(), 0u);
    ASSERT_EQ(Verify("tarnwick"), 0u);
    Put(0x0701, 300, 0, 1);
    Put(0x0702, 90, kSecret, 2);
    Bytes d = Pattern(40, 3);
    ASSERT_EQ(DataObjectWrite(1, 2, 0, 0, 0, d.data(), 40), 0u);
    ASSERT_EQ(WriteCertBlocks(1, 1, d.data(), 40), 0u);
    RsaKeyRecord k = RsaKey(1024, 4);
    ASSERT_EQ(WriteKeyRecord(1, 0x8001, &k), 0u);
    RsaKeyRecord got{};
    ASSERT_EQ(ReadKeyRecord(1, 0x8001, &got), 0u);
    const std::vector<uint8_t> good = section_;
    const std::map<uint16_t, Bytes> card_files = card_->files();
    std::mt19937 rng(7);
    const uint32_t hot_end = 8 + 1185 + 20 * 64;
    for (int round = 0; round < 300; ++round) {
        section_ = good;
        card_->files() = card_files;
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) {
            uint32_t at = rng() % 4 == 0 ? 8 + rng() % (static_cast<uint32_t>(section_.size()) - 8)
                                         : 8 + rng() % (hot_end - 8);
            section_[at] = static_cast<uint8_t>(rng());
        }
        TokenImageDetach(1);
        ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, 1), 0u);
        Connect();
        uint8_t buf[400];
        uint32_t len = sizeof buf, ids[8], count = 8;
        for (uint32_t mode : {0u, kSecret}) {
            for (uint16_t fid : {0xF001, 0x0701, 0x0702}) {
                if (FileSelect(1, fid, mode) == 0) {
                    FileReadBinary(1, buf, 0, 40);
                    FileWriteBinary(1, buf, 10, 20);
                }
            }
            FileCreate(1, 0x0703, 200, mode);
            FileDelete(1, 0x0701, mode);
        }
        DataObjectList(1, ids, &count);
        DataObjectRead(1, 2, buf, &len);
        ReadCertBlocks(1, 1, buf, 40);
        ReadKeyRecord(1, 0x8001, &got);
        uint8_t index = 0;
        FindFreeKeyIndex(1, 1, &index);
        commands_.clear();
        card_->TakeLog();
    }
}

// A private image (no other process sees it) re-reads its tables at the
// first operation after each take of the lock; a shared one does not.
TEST_F(TokenFs, APrivateImageReReadsItsTablesAfterEachLockTake) {
    for (uint32_t shared : {1u, 0u}) {
        SCOPED_TRACE(shared);
        Start(vtoken::kVersionC);
        TokenImageDetach(1);
        ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, shared), 0u);
        ASSERT_EQ(Connect(), 0u);
        uint32_t rc = 0;
        Bytes hdr = Get(0xF001, 0, 56, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(hdr[4], 'V');
        // Meanwhile a process of another session renames the token.
        Ef(0x3C7A)[1185 + 17 + 4] = 'W';
        ASSERT_EQ(TokenImageBeginOperation(1), 0u);
        hdr = Get(0xF001, 0, 56, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(hdr[4], shared ? 'V' : 'W');
        TokenImageDetach(1);
        TearDown();
    }
}

}  // namespace
