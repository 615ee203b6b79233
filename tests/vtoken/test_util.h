// Helpers shared by the virtual-token tests.
#ifndef VTOKEN_TEST_UTIL_H
#define VTOKEN_TEST_UTIL_H

#include <memory>

#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/core/card.h"
#include "tests/vtoken/host_half.h"

namespace vtoken {

// A card and a host half wired straight together, with a clock the test
// moves by hand (each poll advances it by one millisecond).
struct Rig {
    explicit Rig(uint16_t version, ButtonPolicy policy = {ButtonMode::kAutoOk, 0}) {
        CardConfig cfg;
        cfg.version = version;
        card = std::make_unique<Card>(cfg, [this]() { return now; });
        card->SetButtonPolicy(policy);
        host = std::make_unique<HostHalf>(Io());
    }
    FeatureIo Io() {
        FeatureIo io;
        io.set = [this](const uint8_t* f, size_t n) { return card->SetFeature(f, n); };
        io.get = [this](uint8_t* b, size_t cap, size_t* n) {
            ++now;
            return card->GetFeature(b, cap, n);
        };
        return io;
    }
    Bytes Ok(const Bytes& apdu, bool secure) {
        Bytes data;
        uint16_t sw = 0;
        last_rc = host->Send(apdu, secure, &data, &sw);
        last_sw = sw;
        return data;
    }
    uint16_t SwOf(const Bytes& apdu, bool secure) {
        Ok(apdu, secure);
        return last_rc == 0 ? last_sw : 0;
    }
    uint64_t now = 1000;
    std::unique_ptr<Card> card;
    std::unique_ptr<HostHalf> host;
    uint32_t last_rc = 0;
    uint16_t last_sw = 0;
};

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace vtoken

#endif
