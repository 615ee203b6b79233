// Internal helpers of the token image and the token layer (C++ only, never
// exported): the per-process state of each slot's image and small accessors
// of the section's tables. Every index into the section is bounded by a
// geometry that was checked against the section's size.
#ifndef II_SLOT_TOKEN_INTERNAL_H
#define II_SLOT_TOKEN_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_layout.h"

namespace ii_slot {

struct ImageSlot {
    uint8_t* view = nullptr;
    uint32_t size = 0;
    uint32_t memory = 0;
    uint8_t shared = 0;
    uint8_t ready = 0;        // g is valid
    uint8_t have_params = 0;
    TokenGeometry g{};
    uint8_t params[TOKEN_DEVICE_PARAMS]{};
    uint32_t seen_pin = 0;     // last PIN counter this process saw
    uint16_t seen_content = 0; // last content counter this process saw
    uint16_t scan_marker = 0;  // SLOT_SCAN_DONE once the container scan ran
};

// The state of slot (1..12), or null.
ImageSlot* ImageOf(uint32_t slot);
// The state of a slot whose image is ready, or null.
ImageSlot* ReadyImage(uint32_t slot);

inline TokenSectionHead* Head(ImageSlot* s) { return reinterpret_cast<TokenSectionHead*>(s->view); }
inline TokenFileEntry* Current(ImageSlot* s) { return &Head(s)->area_b.current; }

inline bool BitOf(const uint8_t* map, uint32_t i) { return (map[i >> 3] >> (i & 7)) & 1; }
inline void SetBit(uint8_t* map, uint32_t i, bool on) {
    if (on) {
        map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1u << (i & 7)));
    } else {
        map[i >> 3] = static_cast<uint8_t>(map[i >> 3] & ~(1u << (i & 7)));
    }
}

inline uint16_t ChainAt(ImageSlot* s, uint32_t i) { return TokenLe16(s->view + s->g.chain + 2 * i); }
inline void SetChain(ImageSlot* s, uint32_t i, uint16_t v) { TokenPut16(s->view + s->g.chain + 2 * i, v); }
inline bool Loaded(ImageSlot* s, uint32_t i) { return BitOf(s->view + s->g.loaded, i); }
inline void SetLoaded(ImageSlot* s, uint32_t i, bool on) { SetBit(s->view + s->g.loaded, i, on); }
inline uint8_t* BlockAt(ImageSlot* s, uint32_t i) { return s->view + s->g.pub + i * s->g.block; }

// The certificate directory d (TokenCertDirectory's 72 bytes) holds
// together: counts, sizes and masks within bounds, every entry's blocks
// among the used ones and its length within them.
bool CertDirectoryOk(const uint8_t* d);

// Selects the root of an area (0x1000 secret, 0x3C7A public) unless the
// current-file state says the card has it selected (force: always). Run
// just before a card read or write of a root file, so reads the image
// serves select nothing.
uint32_t SelectRoot(uint32_t slot, bool secret, bool force);
// Card file I/O at a root with one retry after a card error (the root is
// selected again first): secret data goes under secure messaging.
uint32_t RootRead(uint32_t slot, bool secret, uint32_t offset, uint8_t* out, uint32_t len);
uint32_t RootWrite(uint32_t slot, bool secret, uint32_t offset, const uint8_t* data, uint32_t len);

// Zeroes the section's image and caches (counters kept).
void ZeroSection(ImageSlot* s);

}  // namespace ii_slot

#endif
