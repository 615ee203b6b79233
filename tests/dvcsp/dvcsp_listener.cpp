// dvcsp_listener LISTENER OUTFILE: a second process on a slot-event
// listener of the V2.0 stand-in. It takes what is pending, writes "ready",
// waits (blocking call) for the next change and writes
// "changed=<0|1> present=<one digit per slot>", then makes one more
// non-blocking call and writes "again=<0|1>". Exit 0 when every call
// answered 0.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tools/common/dvcsp_api.h"
#include "tools/common/dvcsp_client.h"

static void Line(const char* path, const std::string& text) {
    FILE* f = fopen(path, "ab");
    if (f != nullptr) {
        fprintf(f, "%s\n", text.c_str());
        fclose(f);
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: dvcsp_listener LISTENER OUTFILE\n");
        return 2;
    }
    uint32_t listener = static_cast<uint32_t>(strtoul(argv[1], nullptr, 10));
    DvcspFunctionList t = {};
    if (LoadDvcspFunctionList(&t) != 0) {
        return 1;
    }
    uint8_t changed = 0;
    DvcspSlotInfo rec[20];
    uint32_t count = 20;
    if (t.WaitSlotEvent(0, listener, &changed, rec, &count) != 0) {
        return 1;
    }
    Line(argv[2], "ready");
    count = 20;
    if (t.WaitSlotEvent(1, listener, &changed, rec, &count) != 0) {
        return 1;
    }
    std::string present;
    for (uint32_t i = 0; i < count && i < 20; ++i) {
        present += rec[i].present != 0 ? '1' : '0';
    }
    Line(argv[2], "changed=" + std::to_string(changed) + " present=" + present);
    count = 20;
    if (t.WaitSlotEvent(0, listener, &changed, rec, &count) != 0) {
        return 1;
    }
    Line(argv[2], "again=" + std::to_string(changed));
    return 0;
}
