// The token image's root file, from a card or from a section that another
// process could have written: a root header either fails its check or gives
// a geometry inside the section, and re-checking a planted section never
// reads or writes outside it. Over a planted section that checks out, the
// token layer reads its files from the section (loaded blocks) and no card
// (the slot has no transport): the token header, the container records and
// their certificates, as the container scan that decides the PIN cache
// does. A record's certificate length is never reported beyond the
// certificate file, so no caller allocates what a hostile record says.
#include <string.h>

#include <algorithm>
#include <vector>

#include "ii/slot/token/container.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_layer.h"
#include "ii/slot/token/token_layout.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// Slot 12: no other target binds a transport to it.
constexpr uint32_t kSlot = 12;

void DriveContainers() {
    uint8_t header[TOKEN_HEADER_LEN];
    (void)TokenReadHeader(kSlot, header);
    ContainerInfo list[CONTAINER_ENUM_MAX];
    uint32_t count = 0;
    if (ContainerEnum(kSlot, list, &count) == 0) {
        if (count > CONTAINER_ENUM_MAX) {
            __builtin_trap();
        }
        for (uint32_t i = 0; i < count; ++i) {
            for (uint32_t spec : {1u, 2u}) {
                uint32_t len = 0;
                if (ContainerReadCert(kSlot, static_cast<uint8_t>(i), spec, nullptr, &len) == 0 &&
                    len > TOKEN_CERT_BYTES) {
                    __builtin_trap();
                }
            }
        }
    }
    // The scan reads every listed certificate into a buffer of the
    // reported length.
    SlotOpsReset(kSlot);
    SlotScanContainers(kSlot);
    SlotOpsReset(kSlot);
}

}  // namespace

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
    if (TokenImageAttach(kSlot, section.data(), static_cast<uint32_t>(section.size()), memory, 1) == 0) {
        if (RefreshFileCache(kSlot) == 0 && TokenImageGeometry(kSlot) != nullptr) {
            DriveContainers();
        }
        TokenImageDetach(kSlot);
    }
    return 0;
}
