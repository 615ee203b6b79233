// The older tokens' provider's key-blob parsers, over what a caller hands
// to CryptImportKey. Byte 0 picks the parser, the rest is the blob, copied
// to a buffer of its exact size so that a read past its end is a finding.
//   0  PUBLICKEYBLOB: a parsed blob builds again to the same bytes
//   1  PRIVATEKEYBLOB: likewise
//   2  SIMPLEBLOB for the modulus its length implies, and its exchange id
//   3  PLAINTEXTKEYBLOB for the key length its length implies
//   4  OPAQUEKEYBLOB likewise
#include <string.h>

#include <vector>

#include "legacy/prov/prov_blob.h"
#include "legacy/prov/prov_codes.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// Bytes 2 and 3 of the header are reserved: a builder writes zero.
bool SameBlob(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && a.size() >= 8 && a[0] == b[0] && a[1] == b[1] &&
           memcmp(a.data() + 4, b.data() + 4, a.size() - 4) == 0;
}

void Public(const std::vector<uint8_t>& blob) {
    ProvRsaPublicBlob parsed;
    if (ProvParsePublicKeyBlob(blob.data(), static_cast<uint32_t>(blob.size()), &parsed) != kProvOk) {
        return;
    }
    if (blob.size() != kProvRsaBlobHead + parsed.bits / 8 || parsed.key.modulus.length > parsed.bits / 8) {
        __builtin_trap();
    }
    uint32_t length = static_cast<uint32_t>(blob.size());
    std::vector<uint8_t> again(length);
    const uint32_t rc = ProvEncodePublicKeyBlob(parsed.algId, parsed.bits, parsed.key, again.data(), &length);
    if (rc == kProvOk && !SameBlob(blob, again)) {
        __builtin_trap();
    }
    if (rc != kProvOk && rc != kProvNteFail) {  // a modulus with leading zeros is not a full one
        __builtin_trap();
    }
}

void Private(const std::vector<uint8_t>& blob) {
    ProvRsaPrivateBlob parsed;
    if (ProvParsePrivateKeyBlob(blob.data(), static_cast<uint32_t>(blob.size()), &parsed) != kProvOk) {
        return;
    }
    if (blob.size() != kProvRsaBlobHead + 9 * (parsed.bits / 16)) {
        __builtin_trap();
    }
    uint32_t length = static_cast<uint32_t>(blob.size());
    std::vector<uint8_t> again(length);
    const uint32_t rc = ProvEncodePrivateKeyBlob(parsed.algId, parsed.bits, parsed.key, again.data(), &length);
    XcWipeRsaPrivateKey(&parsed.key);
    if ((rc == kProvOk && !SameBlob(blob, again)) || (rc != kProvOk && rc != kProvNteFail)) {
        __builtin_trap();
    }
}

void Simple(const std::vector<uint8_t>& blob) {
    const uint32_t n = static_cast<uint32_t>(blob.size());
    uint32_t exchange = 0;
    ProvSimpleBlobExchangeAlg(blob.data(), n, &exchange);
    const uint32_t modulus = n >= kProvSimpleBlobHead ? n - kProvSimpleBlobHead : 0;
    std::vector<uint8_t> encrypted(modulus + 1);
    uint32_t alg = 0;
    if (ProvParseSimpleBlob(blob.data(), n, modulus, &alg, encrypted.data()) != kProvOk) {
        return;
    }
    uint32_t length = n;
    std::vector<uint8_t> again(length);
    if (ProvEncodeSimpleBlob(alg, encrypted.data(), modulus, again.data(), &length) != kProvOk ||
        memcmp(again.data() + kProvSimpleBlobHead, blob.data() + kProvSimpleBlobHead, modulus) != 0) {
        __builtin_trap();
    }
}

void Session(const std::vector<uint8_t>& blob, bool plaintext) {
    const uint32_t n = static_cast<uint32_t>(blob.size());
    const uint32_t head = plaintext ? kProvPlaintextBlobHead : kProvBlobHeaderBytes;
    const uint32_t keyBytes = n >= head ? n - head : 0;
    uint8_t key[kProvSessionKeyMax];
    uint32_t alg = 0;
    const uint32_t rc = plaintext ? ProvParsePlaintextKeyBlob(blob.data(), n, keyBytes, &alg, key)
                                  : ProvParseOpaqueKeyBlob(blob.data(), n, keyBytes, &alg, key);
    if (rc == kProvOk && (keyBytes == 0 || keyBytes > kProvSessionKeyMax ||
                          memcmp(key, blob.data() + head, keyBytes) != 0)) {
        __builtin_trap();
    }
}

}  // namespace

II_FUZZ_TARGET(prov_blobs) {
    if (size < 1) {
        return 0;
    }
    std::vector<uint8_t> input(data + 1, data + size);
    if (input.empty()) {
        ProvBlobHeader header;
        if (ProvParseBlobHeader(data, 0, &header) != kProvNteBadData) {
            __builtin_trap();
        }
        return 0;
    }
    switch (data[0] % 5) {
        case 0:
            Public(input);
            break;
        case 1:
            Private(input);
            break;
        case 2:
            Simple(input);
            break;
        case 3:
            Session(input, true);
            break;
        default:
            Session(input, false);
            break;
    }
    return 0;
}
