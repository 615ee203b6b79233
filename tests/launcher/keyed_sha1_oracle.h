// OpenSSL's SHA-1 with its five chaining words replaced after SHA1_Init:
// an implementation of the keyed digest independent of ours. The low-level
// SHA_CTX interface is deprecated; the test files that include this define
// OPENSSL_SUPPRESS_DEPRECATED before any OpenSSL header.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#error "define OPENSSL_SUPPRESS_DEPRECATED before including this header"
#endif

#include <openssl/sha.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace keyed_oracle {

// The built-in words, written out here rather than taken from the code.
const uint32_t kBuiltInWords[5] = {0x6d2f8a41, 0xc03b97e5, 0x1e54d2a8, 0xf7906c3b, 0x428ab15d};

inline std::string UpperHex(const unsigned char* data, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), "%02X", data[i]);
        out += two;
    }
    return out;
}

inline std::string KeyedSha1Hex(const std::string& text, const uint32_t words[5] = kBuiltInWords) {
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    ctx.h0 = words[0];
    ctx.h1 = words[1];
    ctx.h2 = words[2];
    ctx.h3 = words[3];
    ctx.h4 = words[4];
    SHA1_Update(&ctx, text.data(), text.size());
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1_Final(digest, &ctx);
    return UpperHex(digest, sizeof(digest));
}

inline std::string Sha1Hex(const std::string& data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return UpperHex(digest, sizeof(digest));
}

}  // namespace keyed_oracle
