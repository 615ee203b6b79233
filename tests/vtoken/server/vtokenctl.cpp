// vtokenctl: sends one control command to a running vtokend and prints the
// answer; exits 1 when the answer reports an error.
//
//   vtokenctl ADDRESS COMMAND...      (ADDRESS "127.0.0.1:port", or "-" for
//                                      the VTOKEN_ADDR environment variable)
// Commands: list | add [A|B|C] | plug S | unplug S [silent] | profile S V |
//   access S lenient|strict | info S ext flags rd wr (hex) | press S ok|cancel |
//   policy S auto-ok|auto-cancel|manual [ms] | fault S busy N SECS |
//   fault S notready N | fault S malformed 1..5 | fault S refuse SW |
//   fault S sw N SW [COUNT] | fault S tear N |
//   setfail S N CODE | sharing S N | openfail S N CODE | clock S FACTOR | drop-sessions S | zero-tags S on|off |
//   occupied-keys S overwrite|refuse|clear | pin S ID PIN [changed] |
//   tries S ID N | dump S | load S DIR | export S DIR | log [N] | violations |
//   save | shutdown
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/vtoken/server/client.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vtokenctl ADDRESS|- COMMAND...\n");
        return 2;
    }
    std::string addr = argv[1];
    if (addr == "-") {
        const char* env = std::getenv("VTOKEN_ADDR");
        addr = env != nullptr ? env : "";
    }
    std::string line;
    for (int i = 2; i < argc; ++i) {
        line += (i > 2 ? " " : "") + std::string(argv[i]);
    }
    vtoken::Client c;
    if (!c.Connect(addr, static_cast<uint32_t>(getpid()))) {
        std::fprintf(stderr, "vtokenctl: cannot reach %s\n", addr.c_str());
        return 1;
    }
    std::string answer = c.Control(line);
    std::printf("%s%s", answer.c_str(), !answer.empty() && answer.back() == '\n' ? "" : "\n");
    return answer.rfind("error", 0) == 0 ? 1 : 0;
}
