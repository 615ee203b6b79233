/*
 * Stores a card as a directory and reads it back. The directory holds state.bin from
 * Card::SaveState and one ef-XXXX.bin per elementary file. SaveCardDir compares against a
 * SavedCard cache so that only the changed state and files are rewritten and files the card no
 * longer has are deleted; each write goes to a temporary name and is then renamed over the target.
 * LoadCardDir starts from a default card, restores its state, then overlays file contents from
 * disk.
 */
#include "tests/vtoken/server/persist.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace vtoken {
namespace {

// A missing or unreadable file yields an empty vector rather than an error.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns false when the temporary file cannot be written or renamed; in that case the existing
// target file is left as it was.
bool WriteFile(const fs::path& p, const Bytes& b) {
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        if (!out) {
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);  // a reader never sees half a file
    return !ec;
}

// Four lower-case hex digits; for example, fid 0x00A1 gives ef-00a1.bin.
std::string EfName(uint16_t fid) {
    char name[16];
    std::snprintf(name, sizeof name, "ef-%04x.bin", fid);
    return name;
}

}  // namespace

bool SaveCardDir(Card& card, const std::string& dir, SavedCard* cache) {
    SavedCard local;
    // Without a caller's cache, an empty local one is used, so the state and every file are
    // written and nothing is deleted.
    SavedCard* c = cache != nullptr ? cache : &local;
    std::error_code ec;
    fs::create_directories(dir, ec);
    bool ok = true;
    Bytes state = card.SaveState();
    // The cache is updated only after a successful write, so a write that failed is attempted
    // again on the next save.
    if (state != c->state) {
        if (WriteFile(fs::path(dir) / "state.bin", state)) {
            c->state = state;
        } else {
            ok = false;
        }
    }
    for (const auto& f : card.files()) {
        auto it = c->files.find(f.first);
        if (it != c->files.end() && it->second == f.second) {
            continue;
        }
        if (WriteFile(fs::path(dir) / EfName(f.first), f.second)) {
            c->files[f.first] = f.second;
        } else {
            ok = false;
        }
    }
    // Cached files the card no longer holds are removed from disk and from the cache; a missing
    // file on disk is ignored through ec.
    for (auto it = c->files.begin(); it != c->files.end();) {
        if (card.files().count(it->first) == 0) {
            fs::remove(fs::path(dir) / EfName(it->first), ec);
            it = c->files.erase(it);
        } else {
            ++it;
        }
    }
    return ok;
}

std::unique_ptr<Card> LoadCardDir(const std::string& dir) {
    Bytes state = ReadFile(fs::path(dir) / "state.bin");
    auto card = std::make_unique<Card>(CardConfig());
    if (!card->LoadState(state)) {
        return nullptr;
    }
    // The list of files and their sizes comes from the card after LoadState; the disk only
    // supplies contents.
    auto& files = card->files();
    for (auto it = files.begin(); it != files.end();) {
        fs::path p = fs::path(dir) / EfName(it->first);
        if (!fs::exists(p)) {
            it = files.erase(it);
            continue;
        }
        Bytes b = ReadFile(p);
        // A disk file whose size differs from the card's is ignored and the card keeps its own
        // bytes, so loading never changes a file's size.
        if (b.size() == it->second.size()) {
            it->second = b;
        }
        ++it;
    }
    return card;
}

}  // namespace vtoken
