// How a Windows test process reaches the virtual-token server: one framed
// request out, one framed reply back. Two carriers:
//   - a loopback TCP connection to VTOKEN_ADDR (the default);
//   - a relay process (VTOKEN_RELAY names a 64-bit vtoken_relay.exe) that
//     holds the connection for us and trades messages through a shared
//     section. Emulated 32-bit Wine hangs or crashes in its own socket code
//     once a process has threads of its own; the relay keeps sockets out of
//     such processes altogether.
#pragma once

#include <winsock2.h>

#include <stdint.h>

#include <memory>
#include <vector>

namespace vtoken {

class Pipe {
public:
    virtual ~Pipe() = default;
    // Sends msg (already framed: 4-byte big-endian length, then the body)
    // and fills *body with the reply's body. False when the carrier failed;
    // the pipe is then unusable.
    virtual bool Exchange(const std::vector<uint8_t>& msg, std::vector<uint8_t>* body) = 0;
};

// A blocking loopback connection to the server named by VTOKEN_ADDR
// ("127.0.0.1:port"); null when there is none.
std::unique_ptr<Pipe> OpenSocketPipe();

// The relay named by VTOKEN_RELAY, started for this process; null when the
// variable is unset or the relay does not come up.
std::unique_ptr<Pipe> OpenRelayPipe();

// The shared section between a process and its relay. The request and the
// reply take turns in data[]; each is a framed message.
struct RelayBlock {
    volatile LONG ready;  // set by the relay: 1 connected, 2 failed
    uint32_t len;         // bytes in data, 0 after a carrier failure
    uint8_t data[(1u << 20) + 8];
};

}  // namespace vtoken
