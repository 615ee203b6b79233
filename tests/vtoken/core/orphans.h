// Card-side orphan check of the container layer: parses the container
// records of file 0xF002 with code of its own (over the file-system
// walker) and lists what no record names, and what a record names that
// the card does not hold. Used by tests, natively and through the control
// command `orphans SLOT`.
#ifndef VTOKEN_ORPHANS_H
#define VTOKEN_ORPHANS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tests/vtoken/core/vt_crypto.h"

namespace vtoken {

// One line per finding: "key index K bits set", "key file XXXX not empty",
// "certificate block B used", "certificate entry E in use", "blob file
// XXXX", and the dangling ones "record C names key index K", "record C
// names certificate entry E", "record C names blob XXXX". Empty when the
// containers and the card agree (also for an unformatted card).
std::vector<std::string> FindOrphans(const std::map<uint16_t, Bytes>& files);

// "orphans N" then one line per finding.
std::string FormatOrphans(const std::vector<std::string>& found);

// "free" and then each key index (0 to 15) whose bits are clear in both
// halves of the key-file bitmap (root file offset 353), as " K"; "free"
// alone for a card without the root file's bitmap. Also the control
// command `keys SLOT`.
std::string FreeKeyIndexes(const std::map<uint16_t, Bytes>& files);

}  // namespace vtoken

#endif
