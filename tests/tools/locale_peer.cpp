// Writes the system's default language id as four hexadecimal digits into
// the file named on its command line: what Wine made of the Unix locale
// this process was started with.
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    FILE* f = fopen(argv[1], "wb");
    if (f == nullptr) {
        return 1;
    }
    fprintf(f, "%04x\n", static_cast<unsigned>(GetSystemDefaultLangID()));
    return fclose(f) == 0 ? 0 : 1;
}
