/*
 * Implements the two Pipe carriers to the server: a blocking loopback TCP socket, and a child
 * relay process that holds that socket on this process's behalf. For the relay, OpenRelayPipe
 * creates a shared RelayBlock and two auto-reset events as inheritable handles. It passes their
 * values, together with a waitable handle to this process, on the relay's command line, then waits
 * for the relay to set ready. After that, each Exchange writes the framed request into the block,
 * signals the request event and waits for the reply event. The relay process ending or the wait
 * timing out both count as failure.
 */
#include "tests/vtoken/shim/vtoken_pipe.h"

#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/vtoken/server/wire.h"

namespace vtoken {
namespace {

// Bounds every wait on the relay, including the first wait for it to report ready.
constexpr DWORD kRelayWaitMs = 60000;  // the server answers every call at once

class SocketPipe : public Pipe {
public:
    explicit SocketPipe(SOCKET s) : sock_(s) {}
    ~SocketPipe() override { closesocket(sock_); }
    // Sends the whole framed message, then reads a 4-byte big-endian length followed by exactly
    // that many body bytes.
    bool Exchange(const std::vector<uint8_t>& msg, std::vector<uint8_t>* body) override {
        uint8_t len[4];
        if (!Send(msg.data(), msg.size()) || !Recv(len, 4)) {
            return false;
        }
        // For example, the length bytes 00 00 01 02 give n = 258.
        size_t n = static_cast<size_t>(len[0]) << 24 | static_cast<size_t>(len[1]) << 16 |
                   static_cast<size_t>(len[2]) << 8 | len[3];
        // Lengths below 4 or above wire::kMaxMessage are rejected before the body buffer is sized.
        if (n < 4 || n > wire::kMaxMessage) {
            return false;
        }
        body->resize(n);
        return Recv(body->data(), n);
    }

private:
    // send and recv may move fewer bytes than asked for, so both helpers loop until all n bytes
    // are done. A return of 0 (peer closed) or below 0 counts as failure.
    bool Send(const uint8_t* p, size_t n) {
        while (n > 0) {
            int k = send(sock_, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
            if (k <= 0) {
                return false;
            }
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    bool Recv(uint8_t* p, size_t n) {
        while (n > 0) {
            int k = recv(sock_, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
            if (k <= 0) {
                return false;
            }
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    SOCKET sock_;
};

class RelayPipe : public Pipe {
public:
    RelayPipe(HANDLE map, RelayBlock* block, HANDLE request, HANDLE reply, HANDLE relay)
        : map_(map), block_(block), request_(request), reply_(reply), relay_(relay) {}
    // The relay is ended before the handles close. Unmapping the view before closing the mapping
    // handle keeps the usual order.
    ~RelayPipe() override {
        // The relay watches this process and ends with it; ending it here
        // frees the server connection at once.
        TerminateProcess(relay_, 0);
        CloseHandle(relay_);
        CloseHandle(request_);
        CloseHandle(reply_);
        UnmapViewOfFile(block_);
        CloseHandle(map_);
    }
    bool Exchange(const std::vector<uint8_t>& msg, std::vector<uint8_t>* body) override {
        // The request must fit in data[]; len tells the relay how many bytes to forward.
        if (msg.size() > sizeof block_->data) {
            return false;
        }
        std::memcpy(block_->data, msg.data(), msg.size());
        block_->len = static_cast<uint32_t>(msg.size());
        // Both len and data must be written before this signal, because the relay reads them as
        // soon as the auto-reset event wakes it.
        SetEvent(request_);
        if (!WaitReply()) {
            return false;
        }
        // The relay writes len as the body size plus 4, with a big-endian prefix in front of the
        // body, and writes len 0 after a carrier failure. The n < 8 check turns that 0 into
        // failure, and also rejects replies whose body is shorter than 4 bytes. For example, len
        // 12 yields an 8-byte body starting after the prefix.
        uint32_t n = block_->len;
        if (n < 8 || n > sizeof block_->data) {
            return false;
        }
        body->assign(block_->data + 4, block_->data + n);
        return true;
    }
    bool WaitReply() {
        // Only the reply event, index 0, counts as success; the relay process ending or the
        // timeout is failure. If both objects are signalled, the lowest index is reported, so a
        // reply that arrived still wins.
        HANDLE both[2] = {reply_, relay_};
        return WaitForMultipleObjects(2, both, FALSE, kRelayWaitMs) == WAIT_OBJECT_0;
    }
    // Meaningful only after the first successful WaitReply: 1 means the relay connected, 2 means
    // it did not.
    LONG Ready() const { return block_->ready; }

private:
    HANDLE map_;
    RelayBlock* block_;
    HANDLE request_;
    HANDLE reply_;
    HANDLE relay_;
};

}  // namespace

std::unique_ptr<Pipe> OpenSocketPipe() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return nullptr;
    }
    char addr[64] = {};
    DWORD n = GetEnvironmentVariableA("VTOKEN_ADDR", addr, sizeof addr);
    // GetEnvironmentVariableA returns the size needed when the buffer is too small, so a result of
    // n >= sizeof addr means the value did not fit.
    if (n == 0 || n >= sizeof addr) {
        return nullptr;
    }
    // Splits at the last colon; after the split, addr holds only the host text and colon + 1
    // points at the port.
    char* colon = std::strrchr(addr, ':');
    if (colon == nullptr) {
        return nullptr;
    }
    *colon = 0;
    // The host text is only compared, never resolved: the socket always connects to
    // INADDR_LOOPBACK.
    if (std::strcmp(addr, "127.0.0.1") != 0 && std::strcmp(addr, "localhost") != 0) {
        return nullptr;  // loopback only
    }
    int port = std::atoi(colon + 1);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return nullptr;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return nullptr;
    }
    BOOL one = TRUE;
    // Request frames are small and each waits for its reply, so Nagle's delay is turned off.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return std::unique_ptr<Pipe>(new SocketPipe(s));
}

std::unique_ptr<Pipe> OpenRelayPipe() {
    char exe[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("VTOKEN_RELAY", exe, sizeof exe);
    if (n == 0 || n >= sizeof exe) {
        return nullptr;
    }
    // Unnamed objects handed down by inheritance: nothing another process
    // could open by name.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    // A pagefile-backed section exactly one RelayBlock in size, shared with the relay through
    // inheritance.
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(RelayBlock), nullptr);
    if (map == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<RelayBlock*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(RelayBlock)));
    // Both events are auto-reset, so each SetEvent releases one wait and then clears itself.
    HANDLE request = CreateEventA(&sa, FALSE, FALSE, nullptr);
    HANDLE reply = CreateEventA(&sa, FALSE, FALSE, nullptr);
    HANDLE self = nullptr;
    // GetCurrentProcess is only a pseudo-handle. Duplicating it makes a real inheritable handle
    // with SYNCHRONIZE access, which the relay waits on to learn that this process ended.
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE, TRUE, 0);
    PROCESS_INFORMATION pi = {};
    bool started = false;
    if (block != nullptr && request != nullptr && reply != nullptr && self != nullptr) {
        char cmd[MAX_PATH + 128];
        // Inherited handles keep the same values in the child, so the decimal values printed here
        // are usable there. The relay parses them back with strtoull in the same order: section,
        // request, reply, owner.
        std::snprintf(cmd, sizeof cmd, "\"%s\" %llu %llu %llu %llu", exe,
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(map)),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(request)),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(reply)),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(self)));
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        started = CreateProcessA(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != FALSE;
    }
    // This process does not need its own handle to itself; the child holds an inherited copy once
    // started.
    if (self != nullptr) {
        CloseHandle(self);
    }
    // On failure, everything created so far is released, and null handles are skipped.
    if (!started) {
        if (block != nullptr) {
            UnmapViewOfFile(block);
        }
        for (HANDLE h : {request, reply, map}) {
            if (h != nullptr) {
                CloseHandle(h);
            }
        }
        return nullptr;
    }
    // The thread handle is not needed. The process handle is kept so the pipe can terminate the
    // relay and wait on it.
    CloseHandle(pi.hThread);
    std::unique_ptr<RelayPipe> pipe(new RelayPipe(map, block, request, reply, pi.hProcess));
    // The relay sets ready and signals reply once it has tried to connect. On ready 2, relay exit
    // or timeout, the unique_ptr's destructor terminates the relay and frees the section.
    if (!pipe->WaitReply() || pipe->Ready() != 1) {
        return nullptr;
    }
    return std::unique_ptr<Pipe>(pipe.release());
}

}  // namespace vtoken
