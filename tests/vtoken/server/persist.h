// A card on disk: a directory with state.bin (Card::SaveState) and one
// ef-XXXX.bin per file (lower-case hex id). A file missing from the
// directory is a file missing from the card (SELECT answers 6A82).
#ifndef VTOKEN_PERSIST_H
#define VTOKEN_PERSIST_H

#include <map>
#include <memory>
#include <string>

#include "tests/vtoken/core/card.h"

namespace vtoken {

// Writes the card into dir (created when missing). With cache, only what
// differs from *cache is written and *cache is brought up to date.
// Returns false when a write failed.
struct SavedCard {
    Bytes state;
    std::map<uint16_t, Bytes> files;
};
bool SaveCardDir(Card& card, const std::string& dir, SavedCard* cache);

// Reads a card from dir; null when dir holds no readable state.
std::unique_ptr<Card> LoadCardDir(const std::string& dir);

}  // namespace vtoken

#endif
