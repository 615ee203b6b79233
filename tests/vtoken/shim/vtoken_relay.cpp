// Holds one test process's connection to the virtual-token server and
// trades its messages through the shared section that process created
// (see vtoken_pipe.h). Usage, from OpenRelayPipe only:
//   vtoken_relay <section> <request event> <reply event> <owner process>
// (inherited handle values). Ends when the owner ends or the server goes.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/vtoken/shim/vtoken_pipe.h"

namespace {

HANDLE Arg(char** argv, int i) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[i], nullptr, 10)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        return 2;
    }
    HANDLE map = Arg(argv, 1);
    HANDLE request = Arg(argv, 2);
    HANDLE reply = Arg(argv, 3);
    HANDLE owner = Arg(argv, 4);
    auto* block = static_cast<vtoken::RelayBlock*>(
        MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(vtoken::RelayBlock)));
    if (block == nullptr) {
        return 3;
    }
    std::unique_ptr<vtoken::Pipe> pipe = vtoken::OpenSocketPipe();
    block->ready = pipe ? 1 : 2;
    SetEvent(reply);
    if (!pipe) {
        return 4;
    }
    std::vector<uint8_t> msg;
    std::vector<uint8_t> body;
    for (;;) {
        HANDLE both[2] = {request, owner};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
            return 0;
        }
        uint32_t n = block->len;
        if (n > sizeof block->data) {
            n = 0;
        }
        msg.assign(block->data, block->data + n);
        bool ok = pipe->Exchange(msg, &body) && body.size() + 4 <= sizeof block->data;
        if (ok) {
            uint32_t len = static_cast<uint32_t>(body.size());
            block->data[0] = static_cast<uint8_t>(len >> 24);
            block->data[1] = static_cast<uint8_t>(len >> 16);
            block->data[2] = static_cast<uint8_t>(len >> 8);
            block->data[3] = static_cast<uint8_t>(len);
            std::memcpy(block->data + 4, body.data(), body.size());
            block->len = len + 4;
        } else {
            block->len = 0;
        }
        SetEvent(reply);
        if (!ok) {
            return 5;
        }
    }
}
