// vtokend: the virtual II token server. Listens on 127.0.0.1 at a port the
// system picks, prints "VTOKEN_ADDR=127.0.0.1:<port>" on standard output
// (and writes the address alone to --port-file), and serves until SIGTERM,
// SIGINT or a "shutdown" control command; the cards are saved on the way out.
//
//   vtokend --dir DIR [--tokens N] [--profile A|B|C|0xVVVV] [--decoys N]
//           [--port-file FILE]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/server/server.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    vtoken::ServerOptions opt;
    std::string port_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--dir") {
            opt.dir = v;
        } else if (k == "--tokens") {
            opt.tokens = std::atoi(v.c_str());
        } else if (k == "--decoys") {
            opt.decoys = std::atoi(v.c_str());
        } else if (k == "--profile") {
            opt.version = v == "A" ? vtoken::kVersionA : v == "B" ? vtoken::kVersionB : v == "C"
                              ? vtoken::kVersionC : static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 0));
        } else if (k == "--port-file") {
            port_file = v;
        } else {
            std::fprintf(stderr, "vtokend: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (opt.dir.empty() || opt.tokens < 0 || opt.tokens > 64 || opt.decoys < 0 || opt.decoys > 8) {
        std::fprintf(stderr, "usage: vtokend --dir DIR [--tokens N] [--profile A|B|C] [--decoys N] [--port-file F]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    vtoken::Server server(opt);
    uint16_t port = server.Start();
    if (port == 0) {
        std::fprintf(stderr, "vtokend: cannot listen on 127.0.0.1\n");
        return 1;
    }
    if (!port_file.empty()) {
        std::string tmp = port_file + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (f == nullptr) {
            return 1;
        }
        std::fprintf(f, "127.0.0.1:%u\n", port);
        std::fclose(f);
        std::rename(tmp.c_str(), port_file.c_str());
    }
    std::printf("VTOKEN_ADDR=127.0.0.1:%u\n", port);
    std::fflush(stdout);
    std::thread waiter([&server]() {
        server.Wait();
        g_stop = 1;
    });
    while (!g_stop) {
        usleep(100 * 1000);
    }
    server.Stop();
    waiter.join();
    return 0;
}
