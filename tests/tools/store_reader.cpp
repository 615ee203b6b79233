// Prints every entry of the current user's "MY" store, one line each:
// "<SHA-1> <key spec> <provider>|<container>|<subject>" (UTF-8; key spec 0
// and empty names for a certificate without key-provider information).
// Exit code 0, or 1 when the store cannot be opened.
#include <stdio.h>

#include "tests/tools/store_entries.h"

int main() {
    std::vector<storetest::StoreEntry> entries;
    if (!storetest::ReadMyStore(&entries)) {
        fprintf(stderr, "store_reader: \"MY\" cannot be opened\n");
        return 1;
    }
    for (const storetest::StoreEntry& e : entries) {
        printf("%s\n", storetest::FormatEntry(e).c_str());
    }
    return 0;
}
