// Host half for tests of the virtual token, written directly on OpenSSL from
// the host protocol (framing, both secure channels, PIN cryptograms), so the
// card can be checked without the host library. Test code only.
#ifndef VTOKEN_HOST_HALF_H
#define VTOKEN_HOST_HALF_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/vtoken/core/vt_crypto.h"

namespace vtoken {

// The two feature calls of one device.
struct FeatureIo {
    std::function<uint32_t(const uint8_t*, size_t)> set;
    std::function<uint32_t(uint8_t*, size_t, size_t*)> get;
};

constexpr uint32_t kHostMalformed = 0x80619FFB;
constexpr uint32_t kHostBadSm4Reply = 0x8061FFFE;

class HostHalf {
public:
    explicit HostHalf(FeatureIo io) : io_(std::move(io)) {}

    // Reads the card version and picks the channel (as connecting does).
    // 0 or an error code.
    uint32_t Connect();
    // One command. secure: through the channel (negotiating first when no
    // session exists). On 0, *data holds the reply data and *sw the status.
    // Errors: transport codes, kHostMalformed, kHostBadSm4Reply, or the
    // negotiation's status as 0x80610000 | SW.
    uint32_t Send(const Bytes& apdu, bool secure, Bytes* data, uint16_t* sw);
    // Reset frame; *atr gets the answer.
    uint32_t Reset(Bytes* atr);
    // Raw frame exchange (framing and reply checks as the host does them).
    uint32_t Exchange(uint8_t type, const Bytes& payload, uint8_t* rtype, Bytes* rpayload);

    // PIN verification and change for the card's profile; returns the SW
    // (0 on a transport failure).
    uint16_t VerifyPin(uint8_t kind, const std::string& pin);
    uint16_t ChangePin(uint8_t kind, const std::string& old_pin, const std::string& new_pin);
    // Key installation (84 D4) of key under (id, kind, type).
    uint16_t InstallKey(uint8_t id, uint8_t kind, uint8_t type, const Bytes& key);

    uint16_t version() const { return version_; }
    uint32_t tag() const { return tag_; }
    void ForgetSession() { tag_ = 0; }
    // Prompt codes of button status frames seen, and busy frames seen.
    std::vector<uint8_t> prompts;
    int busy_frames = 0;
    Bytes maker_public;  // empty: the built-in one
    Bytes device_id;     // read by Connect

private:
    uint32_t Negotiate();
    FeatureIo io_;
    uint16_t version_ = 0;
    uint32_t tag_ = 0;
    Bytes key_;
};

}  // namespace vtoken

#endif
