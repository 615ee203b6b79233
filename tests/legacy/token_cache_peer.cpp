// Second process of the token cache test: opens the cache of a serial by
// name and either checks what the first process stored ("check": exit 0
// when all is there) or plants a record whose length exceeds its blocks
// ("plant").
//   token_cache_peer SERIAL check|plant
#include <string.h>

#include <string>

#include "legacy/pklib/token_cache.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    TokenCacheBinding b = {};
    if (OpenTokenSharedCache(&b, argv[1]) != 0) {
        return 3;
    }
    std::string mode = argv[2];
    int rc = 0;
    if (mode == "check") {
        uint8_t header[64], entry[18], value[1000];
        uint32_t loaded = 0, n = sizeof(value);
        uint8_t seen = 0;
        rc |= GetCachedHeader(&b, header) != 0 || header[0] != 0x40 || header[63] != 0x40 + 63 ? 4 : 0;
        rc |= GetCachedEntry(&b, 7, entry) != 0 || entry[1] != 1 || entry[7] != 0x50 ? 8 : 0;
        rc |= GetCachedEntry(&b, 6, entry) != kCacheEntryFree ? 16 : 0;
        rc |= ReadCachedValue(&b, 0x5000, value, &n) != 0 || n != 1000 || value[999] != static_cast<uint8_t>(7 + 999 * 13)
                  ? 32
                  : 0;
        rc |= GetCacheWord(&b, kCacheDirLoaded, &loaded) != 0 || loaded != 1 ? 64 : 0;
        rc |= GetLoginSeen(&b, &seen) != 0 || seen != 1 ? 128 : 0;
    } else if (mode == "plant") {
        LockTokenCache(&b);
        uint8_t* record = b.view + kCacheRecords;
        record[2] = 0xFF;  // 0x5000's length: 65,535 bytes in two blocks
        record[3] = 0xFF;
        UnlockTokenCache(&b);
    } else {
        rc = 2;
    }
    CloseSharedCache(&b);
    return rc;
}
