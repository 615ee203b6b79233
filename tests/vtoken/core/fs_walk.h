// Card-side walker of the token's block file system: reads the card's own
// files 0x3C7A and 0x1000 (independently of the host's code) and lists the
// files with the invariants they break. Used by tests, natively and through
// the control command `fswalk SLOT`.
#ifndef VTOKEN_FS_WALK_H
#define VTOKEN_FS_WALK_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tests/vtoken/core/vt_crypto.h"

namespace vtoken {

struct FsFile {
    int area = 0;  // 0 public, 1 secret
    uint16_t id = 0;
    uint32_t mode = 0;
    uint32_t size = 0;
    std::vector<uint32_t> blocks;
};

struct FsWalk {
    bool formatted = false;
    std::vector<FsFile> files;
    // One line per broken invariant: the bitmaps differ; a chain leaves its
    // area, loops or runs through an unmarked block; a block in two chains;
    // an entry whose size does not match its chain, or names another head;
    // a marked block in no chain.
    std::vector<std::string> problems;
};

FsWalk WalkFileSystem(const std::map<uint16_t, Bytes>& files);

// "formatted N files M problems" then one line per file
// ("file AREA ID size S blocks b,b,...") and per problem ("problem ...").
std::string FormatWalk(const FsWalk& w);

}  // namespace vtoken

#endif
