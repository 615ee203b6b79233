// The XC token API's parsers of what callers and the token hand it: the
// PKCS#1 key blobs of an import, the certificates it writes and reads back,
// and the user files' directory. Byte 0 picks the parser, the rest is the
// input, copied to a buffer of its exact size so that a read past its end
// is a finding.
//   0  RSAPublicKey: a decoded key encodes again and decodes to the same
//   1  RSAPrivateKey
//   2  X.509 certificate: every part fits its field
//   3  the 512-byte directory (short input zero-filled): each entry
//      decodes, classifies and encodes back to its id, size and flags
#include <string.h>

#include <vector>

#include "legacy/xc/xc_rsa_blob.h"
#include "legacy/xc/xc_user_file_dir.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void PublicRoundTrip(const std::vector<uint8_t>& der) {
    XcRsaPublicKey key;
    if (XcDecodeRsaPublicBlob(der.data(), static_cast<uint32_t>(der.size()), &key) != 1) {
        return;
    }
    if (key.modulus.length == 0 || key.exponent.length == 0) {
        return;  // the encoder takes no empty integer
    }
    uint32_t length = 0;
    if (XcEncodeRsaPublicBlob(key.modulus.bytes, key.modulus.length, key.exponent.bytes, key.exponent.length, nullptr,
                              &length) != 0) {
        __builtin_trap();
    }
    std::vector<uint8_t> again(length);
    if (XcEncodeRsaPublicBlob(key.modulus.bytes, key.modulus.length, key.exponent.bytes, key.exponent.length,
                              again.data(), &length) != 0) {
        __builtin_trap();
    }
    XcRsaPublicKey back;
    if (XcDecodeRsaPublicBlob(again.data(), length, &back) != 1 || back.modulus.length != key.modulus.length ||
        back.exponent.length != key.exponent.length ||
        memcmp(back.modulus.bytes, key.modulus.bytes, key.modulus.length) != 0 ||
        memcmp(back.exponent.bytes, key.exponent.bytes, key.exponent.length) != 0) {
        __builtin_trap();
    }
}

void Directory(const uint8_t* data, size_t size) {
    uint8_t dir[kXcUserDirSize] = {};
    if (size > 0) {
        memcpy(dir, data, size < sizeof(dir) ? size : sizeof(dir));
    }
    for (uint32_t n = 1; n <= kXcUserFileCount; ++n) {
        const uint8_t* raw = dir + XcUserEntryOffset(n);
        XcUserFileEntry entry;
        DecodeUserFileEntry(raw, &entry);
        if (ClassifyUserFileEntry(entry, n) > kXcUserEntryForeign) {
            __builtin_trap();
        }
        uint8_t bytes[kXcUserEntrySize];
        EncodeUserFileEntry(entry, bytes);
        if (memcmp(bytes, raw, 4) != 0 || memcmp(bytes + 8, raw + 8, 4) != 0) {
            __builtin_trap();
        }
    }
}

}  // namespace

II_FUZZ_TARGET(xc_blobs) {
    if (size < 1) {
        return 0;
    }
    std::vector<uint8_t> input(data + 1, data + size);
    switch (data[0] % 4) {
        case 0:
            PublicRoundTrip(input);
            break;
        case 1: {
            XcRsaPrivateKey key;
            if (XcDecodeRsaPrivateBlob(input.data(), static_cast<uint32_t>(input.size()), &key) == 1) {
                XcWipeRsaPrivateKey(&key);
            }
            break;
        }
        case 2: {
            XcCertInfo info;
            if (XcParseCertificate(input.data(), static_cast<uint32_t>(input.size()), &info) == 1 &&
                (info.serialLength > sizeof(info.serial) || info.issuerLength > sizeof(info.issuer) ||
                 info.subjectLength > sizeof(info.subject) || info.publicKeyLength > sizeof(info.publicKey) ||
                 info.modulus.length > sizeof(info.modulus.bytes))) {
                __builtin_trap();
            }
            break;
        }
        default:
            Directory(input.data(), input.size());
            break;
    }
    return 0;
}
