// dvcspctl: test control of the V2.0 stand-in over the device store in
// DVCSP_STORE (or --store DIR). Never used by a deliverable.
//
//   dvcspctl [--store DIR] COMMAND
//     create                                 make the store (an existing one is kept)
//     key N SERIAL LABEL FLAGS               lay out a key in slot N (1..8) and plug it
//     plug N | unplug N
//     container N INDEX NAME [exchange CERT.der] [signature CERT.der]
//                                            write container position INDEX (0..7)
//     container N INDEX -                    empty the position
//     pin N PIN TRIES                        set the user PIN and its tries
//     fail N ENTRY CODE                      the next call of ENTRY on slot N answers
//                                            CODE (N 0: the entries without a slot)
//     count N ENTRY                          print the calls of ENTRY seen on slot N
//     refuse-delete on|off                   make CRYPT_DELETEKEYSET fail
//     length-query on|off                    off: entry 12 refuses a null buffer
//     rows N LISTED [FILLED]                 entry 9's counts for slot N: LISTED for a
//                                            null array, FILLED (default LISTED) for a
//                                            call with one; rows N 0: the defaults
//     walk stable|ordinal                    PP_ENUMCONTAINERS' CRYPT_NEXT: after the
//                                            container last returned, or the next place
//                                            in the current list
//     readers M                              entry 0 lists M readers without a key
//                                            after the plugged slots (ids 9 on)
//     fail-list CODE                         the next entry-0 call with an array
//                                            answers CODE
//     empty-read N                           the next entry-12 call on slot N with a
//                                            buffer answers 0 with length 0
//
// Numbers take C notation (0x400). The exit code is 0 on success, 1 when
// the store refused the change, 2 for a bad command line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/dvcsp/dvcsp_store.h"

namespace {

int Usage() {
    fprintf(stderr, "usage: dvcspctl [--store DIR] COMMAND ... (see the source)\n");
    return 2;
}

bool Number(const char* text, uint32_t* out) {
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (end == text || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ReadFile(const char* path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    fclose(f);
    return !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string dir = dvcsp::StoreDir();
    if (args.size() >= 2 && args[0] == "--store") {
        dir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || dir.empty()) {
        return Usage();
    }
    const std::string& cmd = args[0];
    std::vector<uint32_t> n(args.size(), 0);
    auto num = [&](size_t i) { return i < args.size() && Number(args[i].c_str(), &n[i]); };
    bool ok = false;
    if (cmd == "create" && args.size() == 1) {
        ok = dvcsp::CreateStore(dir);
    } else if (cmd == "key" && args.size() == 5 && num(1) && num(4)) {
        ok = dvcsp::SetKey(dir, n[1], args[2], args[3], n[4]);
    } else if (cmd == "plug" && args.size() == 2 && num(1)) {
        ok = dvcsp::Plug(dir, n[1]);
    } else if (cmd == "unplug" && args.size() == 2 && num(1)) {
        ok = dvcsp::Unplug(dir, n[1]);
    } else if (cmd == "container" && args.size() >= 4 && num(1) && num(2)) {
        std::vector<uint8_t> exch, sig;
        std::string name = args[3] == "-" ? std::string() : args[3];
        size_t i = 4;
        for (; i + 1 < args.size(); i += 2) {
            std::vector<uint8_t>* into = args[i] == "exchange" ? &exch : args[i] == "signature" ? &sig : nullptr;
            if (into == nullptr || !into->empty() || !ReadFile(args[i + 1].c_str(), into)) {
                return Usage();
            }
        }
        if (i != args.size()) {
            return Usage();
        }
        ok = dvcsp::SetContainer(dir, n[1], n[2], name, exch, sig);
    } else if (cmd == "pin" && args.size() == 4 && num(1) && num(3)) {
        ok = dvcsp::SetPin(dir, n[1], args[2], n[3]);
    } else if (cmd == "fail" && args.size() == 4 && num(1) && num(2) && num(3)) {
        ok = dvcsp::SetFault(dir, n[1], n[2], n[3]);
    } else if (cmd == "count" && args.size() == 3 && num(1) && num(2)) {
        uint32_t c = dvcsp::CallCount(dir, n[1], n[2]);
        ok = c != ~0u;
        if (ok) {
            printf("%u\n", c);
        }
    } else if (cmd == "refuse-delete" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        ok = dvcsp::SetRefuseDelete(dir, args[1] == "on");
    } else if (cmd == "length-query" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        ok = dvcsp::SetLengthQuery(dir, args[1] == "on");
    } else if (cmd == "rows" && (args.size() == 3 || args.size() == 4) && num(1) && num(2) &&
               (args.size() == 3 || num(3))) {
        ok = dvcsp::SetRows(dir, n[1], n[2], args.size() == 4 ? n[3] : 0);
    } else if (cmd == "walk" && args.size() == 2 && (args[1] == "stable" || args[1] == "ordinal")) {
        ok = dvcsp::SetWalkByOrdinal(dir, args[1] == "ordinal");
    } else if (cmd == "readers" && args.size() == 2 && num(1)) {
        ok = dvcsp::SetExtraReaders(dir, n[1]);
    } else if (cmd == "fail-list" && args.size() == 2 && num(1)) {
        ok = dvcsp::SetListFault(dir, n[1]);
    } else if (cmd == "empty-read" && args.size() == 2 && num(1)) {
        ok = dvcsp::SetEmptyRead(dir, n[1]);
    } else {
        return Usage();
    }
    if (!ok) {
        fprintf(stderr, "dvcspctl: %s refused\n", cmd.c_str());
    }
    return ok ? 0 : 1;
}
