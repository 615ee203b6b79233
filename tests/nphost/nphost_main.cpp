// nphost.exe <script> [NAME=value...]: runs one host script by hand; prints
// one line per failure and a summary; exits 0 exactly when every line
// passed.
#include "tests/nphost/nphost.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: nphost <script> [NAME=value...]\n");
        return 2;
    }
    nphost::Host host;
    for (int k = 2; k < argc; ++k) {
        const char* eq = strchr(argv[k], '=');
        if (eq == nullptr) {
            fprintf(stderr, "nphost: definitions read NAME=value: %s\n", argv[k]);
            return 2;
        }
        host.Define(std::string(argv[k], static_cast<size_t>(eq - argv[k])), eq + 1);
    }
    host.RunFile(argv[1]);
    host.Finish();
    fputs(host.FailureText().c_str(), stdout);
    size_t failed = host.Failures().size();
    printf("nphost: %s: %s (%u failure%s)\n", argv[1], failed == 0 ? "passed" : "FAILED",
           static_cast<unsigned>(failed), failed == 1 ? "" : "s");
    return failed == 0 ? 0 : 1;
}
