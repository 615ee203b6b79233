// The virtual-token server: several cards (and decoy HID devices) behind one
// loopback TCP port, shared by every process that connects, each card
// persisted to a directory of its own. Native Linux only.
#ifndef VTOKEN_SERVER_H
#define VTOKEN_SERVER_H

#include <stdint.h>

#include <memory>
#include <string>

namespace vtoken {

struct ServerOptions {
    std::string dir;        // state root; created when missing
    int tokens = 1;         // cards present at start when the root is new
    uint16_t version = 0x0202;
    int decoys = 1;         // HID devices of another vendor
};

class Server {
public:
    // Loads the cards found under dir (or makes options.tokens new ones).
    explicit Server(const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 on a port the system picks and starts serving on a
    // thread of its own. Returns the port, 0 on failure.
    uint16_t Start();
    // Stops serving, closes every connection and saves every card.
    void Stop();
    // Blocks until Stop or a "shutdown" control command.
    void Wait();

    // Runs one control command (the same text the control tool sends) and
    // returns its answer; answers starting with "error" report failure.
    std::string Control(const std::string& line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtoken

#endif
