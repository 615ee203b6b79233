// Second process of the Windows storage tests, usually of the other
// bitness. Usage: token_peer check <serial> <label>
// Connects the token, reads the token header, a public and a secret file,
// a certificate and a data object as the first process left them, and
// checks that the shared section holds no byte of the secret ones. Exit 0
// when everything matched; another code names the failing step.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "libs/config/builtin_keys.h"
#include "ii/slot/device/dev_lock.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/token/token_fs.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_keys.h"
#include "ii/slot/token/token_layer.h"
#include "ii/slot/token/token_objects.h"
#include "tests/slot/token_storage_wine.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/shim/hid_shim.h"

using namespace storage_test;

namespace {

int Check(uint32_t slot, const char* label) {
    uint8_t hdr[TOKEN_HEADER_LEN];
    uint32_t rc = TokenReadHeader(slot, hdr);
    if (rc != 0 || hdr[36] != strlen(label) || memcmp(hdr + 4, label, hdr[36]) != 0) {
        fprintf(stderr, "peer: header 0x%08x, image %s, marker %02X\n", rc,
                TokenImageGeometry(slot) != nullptr ? "ready" : "not ready",
                TokenImageSection(slot) != nullptr ? TokenImageSection(slot)[0] : 0);
        return 30;
    }
    std::vector<uint8_t> buf(kCertSize);
    if (FileSelect(slot, kPublicFile, 0) != 0 || FileReadBinary(slot, buf.data(), 0, kPublicSize) != 0 ||
        !std::equal(buf.begin(), buf.begin() + kPublicSize, Pattern(kPublicSize, 1).begin())) {
        return 31;
    }
    if (FileSelect(slot, kSecretFile, TOKEN_MODE_SECRET) != 0 || FileReadBinary(slot, buf.data(), 0, kSecretSize) != 0 ||
        !std::equal(buf.begin(), buf.begin() + kSecretSize, Pattern(kSecretSize, 2).begin())) {
        return 32;
    }
    if (ReadCertBlocks(slot, kCertEntry, buf.data(), kCertSize) != 0 || buf != Pattern(kCertSize, 3)) {
        return 33;
    }
    uint32_t len = static_cast<uint32_t>(buf.size());
    if (DataObjectRead(slot, kDataObject, buf.data(), &len) != 0 || len != kDataSize ||
        !std::equal(buf.begin(), buf.begin() + kDataSize, Pattern(kDataSize, 4).begin())) {
        return 34;
    }
    // The section never holds secret-area bytes.
    const uint8_t* view = TokenImageSection(slot);
    uint32_t size = SlotRecord(slot)->share.size;
    for (const std::vector<uint8_t>& secret : {Pattern(kDataSize, 4), Pattern(kSecretSize, 2)}) {
        if (std::search(view, view + size, secret.begin(), secret.begin() + 16) != view + size) {
            return 35;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || strcmp(argv[1], "check") != 0) {
        return 12;
    }
    HidPlatformInstall(VtokenShimPlatform());
    BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64);
    if (OpenDevShareMutex() != 0) {
        return 10;
    }
    uint32_t rc = 0;
    uint32_t slot = ConnectSlot(argv[2], &rc);
    if (slot == 0 || rc != 0) {
        fprintf(stderr, "peer: connect 0x%08x\n", rc);
        return 20;
    }
    if (qntDevLock() != 0) {
        return 15;
    }
    int result = Check(slot, argv[3]);
    qntDevUnlock();
    SlotDisconnect(slot);
    return result;
}
