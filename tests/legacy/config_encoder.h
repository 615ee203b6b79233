// Test-only writer of the older tokens' enciphered configuration file, built
// on OpenSSL's DES-EDE (ECB, no padding) and a bit-at-a-time CRC-32, so
// that the module's reader (the algorithm library's DES and a table CRC) is
// checked against independent code.
#pragma once

#include <errno.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace cfgtest {

inline uint32_t ReferenceCrc32(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return crc;
}

inline std::vector<uint8_t> DesEde(const std::vector<uint8_t>& in, bool encrypt,
                                   const char* key = "QT_PX_LATTICEKEY") {
    std::vector<uint8_t> out(in.size() + 8);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_CipherInit_ex(c, EVP_des_ede_ecb(), nullptr, reinterpret_cast<const uint8_t*>(key), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

struct EncodeOptions {
    int64_t lengthDelta = 0;   // added to P in the header
    bool breakCrc = false;
};

// Body = text zero-filled to whole blocks, enciphered; header = {P, CRC of
// the stored body and P} enciphered as one block.
inline std::vector<uint8_t> EncodeConfig(const std::string& text, EncodeOptions o = {}) {
    std::vector<uint8_t> plain(text.begin(), text.end());
    plain.resize((plain.size() + 7) / 8 * 8, 0);
    std::vector<uint8_t> body = DesEde(plain, true);
    uint32_t p = static_cast<uint32_t>(static_cast<int64_t>(text.size()) + o.lengthDelta);
    uint8_t pl[4] = {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16),
                     static_cast<uint8_t>(p >> 24)};
    uint32_t crc = ~ReferenceCrc32(pl, 4, ReferenceCrc32(body.data(), body.size()));
    if (o.breakCrc) {
        crc ^= 1;
    }
    std::vector<uint8_t> header = {pl[0], pl[1], pl[2], pl[3], static_cast<uint8_t>(crc),
                                   static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                                   static_cast<uint8_t>(crc >> 24)};
    std::vector<uint8_t> file = DesEde(header, true);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Puts a file in place as a new file: the old one is removed first, never
// rewritten. The test runs' Wine prefixes share the files of the Windows
// folder (the configuration in the system directory among them) by hard
// links, and a rewrite in place would reach every program and every run
// linked to that file.
inline bool PlaceConfigFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (remove(path.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    bool written = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && written;
}

}  // namespace cfgtest
