/*
 * Client for the virtual-token server's TCP protocol. Each request is one frame with a 4-byte
 * big-endian length, an opcode byte and the arguments; each reply is a frame whose body starts
 * with a 32-bit status. Connect opens a loopback socket and sends the hello that registers the
 * caller's pid. Call does one blocking round trip, and Control wraps a text control command.
 * Copying is deleted so that only one object closes the socket.
 */
#include "tests/vtoken/server/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vtoken {

Client::~Client() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool Client::Connect(const std::string& address, uint32_t pid) {
    std::string port = address;
    size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
        if (address.substr(0, colon) != "127.0.0.1" && address.substr(0, colon) != "localhost") {
            return false;  // the server only ever listens on loopback
        }
        port = address.substr(colon + 1);
    }
    int p = std::atoi(port.c_str());
    if (p <= 0 || p > 65535) {
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return false;
    }
    // Without TCP_NODELAY, small request frames could be held back by Nagle's algorithm while the
    // client waits for the reply.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> r;
    wire::Writer w;
    w.U32(pid);
    // Framed puts a 4-byte length in front, and Call frames again on its own. So the first 4 bytes
    // are cut off here, and only the pid bytes travel as the hello's arguments.
    std::vector<uint8_t> args = w.Framed();
    return Call(wire::kHello, std::vector<uint8_t>(args.begin() + 4, args.end()), &r) == 0;
}

uint32_t Client::Call(uint8_t op, const std::vector<uint8_t>& args, std::vector<uint8_t>* reply) {
    wire::Writer w;
    w.U8(op);
    w.Raw(args.data(), args.size());
    std::vector<uint8_t> msg = w.Framed();
    // send may accept only part of the buffer, so the loop resumes at off. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    for (size_t off = 0; off < msg.size();) {
        ssize_t n = ::send(fd_, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return 0xFFFFFFFF;
        }
        off += static_cast<size_t>(n);
    }
    uint8_t len[4];
    auto read_all = [this](uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    };
    if (!read_all(len, 4)) {
        return 0xFFFFFFFF;
    }
    // This is the big-endian body length. It must be at least 4 because every reply begins with
    // its status, and at most kMaxMessage so that a corrupt length cannot demand a huge buffer.
    size_t n = static_cast<size_t>(len[0]) << 24 | static_cast<size_t>(len[1]) << 16 | static_cast<size_t>(len[2]) << 8 | len[3];
    if (n < 4 || n > wire::kMaxMessage) {
        return 0xFFFFFFFF;
    }
    std::vector<uint8_t> body(n);
    if (!read_all(body.data(), n)) {
        return 0xFFFFFFFF;
    }
    wire::Reader r(body.data(), n);
    uint32_t status = r.U32();
    *reply = r.Rest();
    return status;
}

// Whatever text the server returns is passed through, including its own "error: ..." answers; only
// a broken connection is turned into a message here.
std::string Client::Control(const std::string& line) {
    std::vector<uint8_t> reply;
    if (Call(wire::kControl, std::vector<uint8_t>(line.begin(), line.end()), &reply) == 0xFFFFFFFF) {
        return "error: connection";
    }
    return std::string(reply.begin(), reply.end());
}

}  // namespace vtoken
