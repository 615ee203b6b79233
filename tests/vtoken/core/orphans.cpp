/*
 * Cross-checks the container records in public file 0xF002 against the key bitmap, the key files,
 * the certificate directory and the blob files of a card image, given as a map from file id to
 * contents. FindOrphans walks the file system and reads the header (0xF001) and the record file
 * (0xF002) out of root file 0x3C7A through their block chains. It gathers every key index,
 * certificate entry and blob id that the records name, then compares each set in both directions
 * with what the card holds. FormatOrphans prints the findings. FreeKeyIndexes reads only the root
 * bitmap.
 */
#include "tests/vtoken/core/orphans.h"

#include <stdio.h>

#include <set>
#include <sstream>

#include "tests/vtoken/core/fs_walk.h"

namespace vtoken {

namespace {

// Reads an n-byte little-endian number at off, building it from the top byte down, so bytes 34 12
// with n = 2 give 0x1234; off + n must lie within b.
uint32_t Le(const Bytes& b, size_t off, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = v << 8 | b[off + static_cast<size_t>(i)];
    }
    return v;
}

// snprintf truncates output longer than 127 characters; b is passed even when the format uses only
// a.
std::string Fmt(const char* f, uint32_t a, uint32_t b = 0) {
    char t[128];
    snprintf(t, sizeof t, f, a, b);
    return t;
}

// The data of a public file as its chain holds it.
Bytes PublicData(const Bytes& root, const FsFile& f) {
    // The data area starts after 481 fixed bytes, plus twice the byte at 58, plus the 16-bit value
    // at 59. With blen 8 and clen 100 it begins at 597, and block 3 of 512-byte blocks then starts
    // at 597 + 1536 = 2133.
    uint32_t bs = Le(root, 69, 2), blen = root[58], clen = Le(root, 59, 2);
    size_t area = 481 + 2 * blen + clen;
    Bytes all;
    for (uint32_t b : f.blocks) {
        size_t at = area + static_cast<size_t>(b) * bs;
        // A block that runs past the root file makes the whole file read as empty, never partial.
        if (at + bs > root.size()) {
            return {};
        }
        all.insert(all.end(), root.begin() + static_cast<long>(at), root.begin() + static_cast<long>(at + bs));
    }
    // The chain carries 17 leading bytes before the data.
    if (all.size() < 17 + static_cast<size_t>(f.size)) {
        return {};
    }
    return Bytes(all.begin() + 17, all.begin() + 17 + f.size);
}

}  // namespace

std::vector<std::string> FindOrphans(const std::map<uint16_t, Bytes>& files) {
    std::vector<std::string> out;
    FsWalk w = WalkFileSystem(files);
    if (!w.formatted) {
        return out;
    }
    // at() throws std::out_of_range if the root file is absent.
    const Bytes& root = files.at(0x3C7A);
    Bytes header, dir;
    std::set<std::pair<int, uint16_t>> present;
    for (const FsFile& f : w.files) {
        present.insert({f.area, f.id});
        if (f.area == 0 && f.id == 0xF001) {
            header = PublicData(root, f);
        } else if (f.area == 0 && f.id == 0xF002) {
            dir = PublicData(root, f);
        }
    }
    // The record count is header byte 40, taken as 0 for a short header and capped at 16.
    uint32_t count = header.size() > 40 ? header[40] : 0;
    if (count > 16) {
        count = 16;
    }
    // What the records name.
    std::set<uint32_t> keys, entries;
    std::set<std::pair<int, uint16_t>> blobs;
    // Records are 112 bytes each, and the loop stops at the first one that would overrun dir, so a
    // count of 5 over 300 bytes visits only records 0 and 1.
    for (uint32_t c = 0; c < count && (c + 1) * 112 <= dir.size(); ++c) {
        const uint8_t* r = &dir[c * 112];
        if (r[0] == 0) {
            continue;
        }
        // Both halves share one layout at different offsets: spec feeds the blob id, flags is the
        // offset of three flag bytes, and index and entry locate the key-index and
        // certificate-entry bytes.
        struct Half {
            uint32_t spec, flags, index, entry;
        } halves[2] = {{2, 64, 69, 70}, {1, 100, 105, 106}};
        for (const Half& h : halves) {
            // Key indexes are stored one-based, so 0 means none and 3 names index 2.
            uint32_t k1 = r[h.index], e = r[h.entry];
            if (k1 != 0) {
                keys.insert(k1 - 1);
            }
            if (e != 0 && (r[h.flags + 2] & 1)) {
                entries.insert(e);
            }
            // Bit 1 of flag byte i names the blob (base + spec) << 8 | c, which lives in area 1
            // for base 0x60. Record 5, half spec 2, flag byte 1 gives 0x6205.
            const uint32_t bases[3] = {0x50, 0x60, 0x70};
            for (int i = 0; i < 3; ++i) {
                if (r[h.flags + static_cast<uint32_t>(i)] & 2) {
                    int area = bases[i] == 0x60 ? 1 : 0;
                    uint16_t id = static_cast<uint16_t>(((bases[i] + h.spec) << 8) | c);
                    blobs.insert({area, id});
                    if (!present.count({area, id})) {
                        out.push_back(Fmt("record %u names blob %04X", c, id));
                    }
                }
            }
        }
    }
    // Key indexes: bitmap bits (root offset 353) and key files.
    for (uint32_t k = 0; k < 16; ++k) {
        // For k = 10 this reads bit 2 of bytes 354 and 356.
        bool pub_bit = (root[353 + (k >> 3)] >> (k & 7)) & 1;
        bool pri_bit = (root[355 + (k >> 3)] >> (k & 7)) & 1;
        bool named = keys.count(k) != 0;
        if ((pub_bit || pri_bit) && !named) {
            out.push_back(Fmt("key index %u bits set", k));
        }
        if (named && !pub_bit && !pri_bit) {
            out.push_back(Fmt("record names key index %u", k));
        }
        // Key files of an unnamed index must be all zero; the first nonzero byte reports the file
        // once.
        for (uint16_t base : {0x8000, 0x9000}) {
            auto it = files.find(static_cast<uint16_t>(base + k));
            if (named || it == files.end()) {
                continue;
            }
            for (uint8_t b : it->second) {
                if (b != 0) {
                    out.push_back(Fmt("key file %04X not empty", base + k));
                    break;
                }
            }
        }
    }
    // Certificate directory at root offset 153.
    uint32_t cert_count = root[153], blocks = root[154], used = Le(root, 157, 4), named_blocks = 0;
    // Entry e holds a 32-bit block mask and a length at 161 + 8(e - 1), so entry 3 sits at 177. At
    // most 8 entries are checked.
    for (uint32_t e = 1; e <= cert_count && e <= 8; ++e) {
        uint32_t mask = Le(root, 161 + (e - 1) * 8, 4), len = Le(root, 165 + (e - 1) * 8, 4);
        bool in_use = len != 0 || mask != 0;
        if (in_use && !entries.count(e)) {
            out.push_back(Fmt("certificate entry %u in use", e));
        }
        if (!in_use && entries.count(e)) {
            out.push_back(Fmt("record names certificate entry %u", e));
        }
        // Masks of named entries are merged so that used blocks owned by no named entry can be
        // reported next.
        if (entries.count(e)) {
            named_blocks |= mask;
        }
    }
    for (uint32_t b = 0; b < blocks && b < 32; ++b) {
        if (((used >> b) & 1) && !((named_blocks >> b) & 1)) {
            out.push_back(Fmt("certificate block %u used", b));
        }
    }
    // Blob files no record names.
    for (const FsFile& f : w.files) {
        // Blob files are recognised by their high byte alone, the six base-plus-spec values built
        // above.
        uint32_t hi = f.id >> 8;
        bool blob_id = hi == 0x51 || hi == 0x52 || hi == 0x61 || hi == 0x62 || hi == 0x71 || hi == 0x72;
        if (blob_id && !blobs.count({f.area, f.id})) {
            out.push_back(Fmt("blob file %04X", f.id));
        }
    }
    return out;
}

std::string FormatOrphans(const std::vector<std::string>& found) {
    std::ostringstream o;
    o << "orphans " << found.size() << "\n";
    for (const std::string& s : found) {
        o << s << "\n";
    }
    return o.str();
}

std::string FreeKeyIndexes(const std::map<uint16_t, Bytes>& files) {
    std::ostringstream o;
    o << "free";
    auto it = files.find(0x3C7A);
    // The bitmap ends at byte 356, so a missing or shorter root file yields bare "free".
    if (it == files.end() || it->second.size() < 357) {
        return o.str();
    }
    const Bytes& root = it->second;
    for (uint32_t k = 0; k < 16; ++k) {
        bool pub_bit = (root[353 + (k >> 3)] >> (k & 7)) & 1;
        bool pri_bit = (root[355 + (k >> 3)] >> (k & 7)) & 1;
        if (!pub_bit && !pri_bit) {
            o << " " << k;
        }
    }
    return o.str();
}

}  // namespace vtoken
