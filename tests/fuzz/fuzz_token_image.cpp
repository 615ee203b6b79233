// The token image's root file, from a card or from a section that another
// process could have written: a root header either fails its check or gives
// a geometry inside the section, and re-checking a planted section never
// reads or writes outside it.
#include <string.h>

#include <algorithm>
#include <vector>

#include "ii/slot/token_image.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(token_image) {
    const uint32_t memory = 65536;
    uint8_t header[TOKEN_ROOT_HEADER_LEN] = {};
    memcpy(header, data, std::min(size, sizeof header));
    TokenGeometry g;
    if (TokenCheckHeader(header, memory, &g) == 0) {
        bool inside = g.block >= 16 && g.block <= 255 && g.key_count <= 16 && g.key_count % 2 == 0 &&
                      g.pub_blocks <= g.blocks && g.end <= memory + 2048 && g.bitmap_len * 8 >= g.blocks &&
                      g.chain_len >= 2 * g.blocks;
        if (!inside) {
            __builtin_trap();
        }
    }
    std::vector<uint8_t> section(memory + 23560, 0);
    section[0] = 'Z';
    memcpy(section.data() + 8, data, std::min(size, section.size() - 8));
    if (TokenImageAttach(1, section.data(), static_cast<uint32_t>(section.size()), memory, 1) == 0) {
        RefreshFileCache(1);
        TokenImageDetach(1);
    }
    return 0;
}
