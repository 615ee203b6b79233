// Native client of the virtual-token server (control tool and tests).
#ifndef VTOKEN_CLIENT_H
#define VTOKEN_CLIENT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/vtoken/server/wire.h"

namespace vtoken {

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to "127.0.0.1:port" (or a bare port) and says hello with pid.
    bool Connect(const std::string& address, uint32_t pid);
    // One request: opcode and arguments; returns the status, *reply gets the
    // results. A broken connection gives 0xFFFFFFFF.
    uint32_t Call(uint8_t op, const std::vector<uint8_t>& args, std::vector<uint8_t>* reply);
    // A control command and its text answer ("error: ..." on failure).
    std::string Control(const std::string& line);

private:
    int fd_ = -1;
};

}  // namespace vtoken

#endif
