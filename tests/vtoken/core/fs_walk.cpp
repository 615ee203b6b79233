/*
 * Checks the card's block file system image without trusting the host. Geometry comes from the
 * root header in file 0x3C7A; each block that is marked in the bitmap and flagged as a chain head
 * yields a file, whose 17-byte entry is read from the public area (inside 0x3C7A) or the secret
 * area (file 0x1000) and whose chain is then followed. One owner table shared by all chains finds
 * shared blocks, loops and marked blocks that no chain reaches. FormatWalk renders the result as
 * text.
 */
#include "tests/vtoken/core/fs_walk.h"

#include <stdio.h>

#include <sstream>

namespace vtoken {

namespace {

// Little-endian read of n bytes with no bounds check, so callers check the sizes first; bytes AA
// 55 give 0x55AA.
uint32_t Le(const Bytes& b, size_t off, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = v << 8 | b[off + static_cast<size_t>(i)];
    }
    return v;
}

// Bit i of the bitmap at base, lowest bit first in each byte: block 10 is bit 2 of byte base+1.
bool Bit(const Bytes& b, size_t base, uint32_t i) { return (b[base + i / 8] >> (i % 8)) & 1; }

// Formats up to two unsigned values; the output is cut at 127 characters.
std::string Fmt(const char* f, uint32_t a, uint32_t b = 0) {
    char t[128];
    snprintf(t, sizeof t, f, a, b);
    return t;
}

}  // namespace

FsWalk WalkFileSystem(const std::map<uint16_t, Bytes>& files) {
    FsWalk w;
    auto root_it = files.find(0x3C7A);
    // A missing or short root, or one without the marker, counts as unformatted with no problems.
    if (root_it == files.end() || root_it->second.size() < 225) {
        return w;
    }
    const Bytes& root = root_it->second;
    if (Le(root, 151, 2) != 0x55AA) {
        return w;
    }
    w.formatted = true;
    uint32_t bs = Le(root, 69, 2), pub = Le(root, 61, 4), sec = Le(root, 65, 4);
    uint32_t blen = root[58], clen = Le(root, 59, 2);
    if (bs == 0 || pub % bs != 0 || sec % bs != 0) {
        w.problems.push_back("geometry");
        return w;
    }
    // Public blocks are numbered first: with bs 512, pub 4096 and sec 2048, p is 8 and blocks 8 to
    // 11 are secret.
    uint32_t p = pub / bs, n = p + sec / bs;
    // After offset 481 come the bitmap, a copy of the same length, the chain table (2 bytes per
    // block) and the public area.
    size_t bitmap = 481, work = 481 + blen, chain = 481 + 2 * blen, area = 481 + 2 * blen + clen;
    auto sec_it = files.find(0x1000);
    // The bitmap must hold n bits, the chain table n entries, and the public area must fit in the
    // root; otherwise the walk stops.
    if (blen * 8 < n || clen < 2 * n || area + pub > root.size() || sec_it == files.end() ||
        sec_it->second.size() < sec) {
        w.problems.push_back("geometry");
        return w;
    }
    const Bytes& secret = sec_it->second;
    // Only the first differing byte is reported.
    for (uint32_t i = 0; i < blen; ++i) {
        if (root[bitmap + i] != root[work + i]) {
            w.problems.push_back(Fmt("bitmaps differ at byte %u", i));
            break;
        }
    }
    // For each block, the head block of the chain that last claimed it, or -1 when none has.
    std::vector<int> owner(n, -1);
    for (uint32_t b = 0; b < n; ++b) {
        uint32_t c = Le(root, chain + 2 * b, 2);
        // Chain entries with bit 15 set mark heads; other blocks are reached only by following
        // chains.
        if (!Bit(root, bitmap, b) || (c & 0x8000) == 0) {
            continue;
        }
        FsFile f;
        f.area = b < p ? 0 : 1;
        uint32_t lo = b < p ? 0 : p, hi = b < p ? p : n;
        const uint8_t* e = b < p ? &root[area + b * bs] : &secret[(b - p) * bs];
        // The entry holds mode (bytes 0-3), size (4-7), id (8-9), its own head block (10-13) and
        // 0x5A at byte 14.
        Bytes entry(e, e + 17);
        f.mode = Le(entry, 0, 4);
        f.size = Le(entry, 4, 4);
        f.id = static_cast<uint16_t>(Le(entry, 8, 2));
        if (entry[14] != 0x5A || Le(entry, 10, 4) != b) {
            w.problems.push_back(Fmt("entry at head %u names another head", b));
        }
        uint32_t cur = b;
        // The step bound ends the walk even if the owner check below were ever bypassed.
        for (uint32_t steps = 0;; ++steps) {
            if (cur < lo || cur >= hi) {
                w.problems.push_back(Fmt("file %04X leaves its area at %u", f.id, cur));
                break;
            }
            if (steps > hi - lo) {
                w.problems.push_back(Fmt("file %04X loops", f.id));
                break;
            }
            if (!Bit(root, bitmap, cur)) {
                w.problems.push_back(Fmt("file %04X runs through unmarked block %u", f.id, cur));
            }
            if (owner[cur] == static_cast<int>(b)) {
                w.problems.push_back(Fmt("file %04X loops", f.id));
                break;
            }
            if (owner[cur] >= 0) {
                w.problems.push_back(Fmt("block %u in two chains (%u)", cur, static_cast<uint32_t>(owner[cur])));
            }
            // A shared block is reported, then taken over by the later chain.
            owner[cur] = static_cast<int>(b);
            f.blocks.push_back(cur);
            // The low 14 bits name the next block; 0x3FFF ends the chain.
            uint32_t next = Le(root, chain + 2 * cur, 2) & 0x3FFF;
            if (next == 0x3FFF) {
                break;
            }
            cur = next;
        }
        // The entry takes up the start of the first block: with bs 512 and size 600,
        // (600+17+511)/512 gives 2 blocks. 64-bit arithmetic keeps the sum from overflowing.
        uint64_t need = (static_cast<uint64_t>(f.size) + 17 + bs - 1) / bs;
        if (need != f.blocks.size()) {
            w.problems.push_back(Fmt("file %04X size does not match its chain of %u blocks", f.id,
                                     static_cast<uint32_t>(f.blocks.size())));
        }
        w.files.push_back(f);
    }
    // Marked blocks that no chain claimed are reported.
    for (uint32_t b = 0; b < n; ++b) {
        if (Bit(root, bitmap, b) && owner[b] < 0) {
            w.problems.push_back(Fmt("block %u marked but in no chain", b));
        }
    }
    return w;
}

// A file line reads, for example, "file 0 F001 size 600 blocks 3,4", with no trailing comma.
std::string FormatWalk(const FsWalk& w) {
    std::ostringstream o;
    o << (w.formatted ? "formatted " : "unformatted ") << w.files.size() << " files " << w.problems.size()
      << " problems\n";
    for (const FsFile& f : w.files) {
        char t[64];
        snprintf(t, sizeof t, "file %d %04X size %u blocks ", f.area, f.id, f.size);
        o << t;
        for (size_t i = 0; i < f.blocks.size(); ++i) {
            o << (i ? "," : "") << f.blocks[i];
        }
        o << "\n";
    }
    for (const std::string& p : w.problems) {
        o << "problem " << p << "\n";
    }
    return o.str();
}

}  // namespace vtoken
