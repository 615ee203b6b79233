// Throughput of the library's digests and symmetric ciphers against
// OpenSSL 3 on the same machine in the same run. Every call does what a
// library call does: a digest starts from init and ends with final, a
// cipher call keys afresh (the engines expand the key on every call), so
// OpenSSL is re-keyed on each call too.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ii/alg/aes.h"
#include "ii/alg/des.h"
#include "ii/alg/md5.h"
#include "ii/alg/rc4.h"
#include "ii/alg/sha1.h"
#include "ii/alg/sha256.h"
#include "ii/alg/sha512.h"
#include "ii/alg/sm3.h"
#include "ii/alg/sm4.h"

namespace {

volatile uint8_t g_sink;

using Fn = std::function<void(const uint8_t* in, uint8_t* out, size_t n)>;

struct Pair {
    double ours;
    double theirs;
};

// Runs fn for about 50 ms; MB/s (10^6 bytes).
double TimeOnce(const Fn& fn, const uint8_t* in, uint8_t* out, size_t n) {
    using Clock = std::chrono::steady_clock;
    size_t iters = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int k = 0; k < 8; ++k) {
            fn(in, out, n);
        }
        iters += 8;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 0.05);
    g_sink = (uint8_t)(g_sink ^ out[0]);
    return (double)iters * (double)n / elapsed / 1e6;
}

// Best of seven runs each, ours and OpenSSL's taking turns so that a change
// in machine load hits both alike.
Pair Measure(const Fn& ours, const Fn& theirs, const uint8_t* in, uint8_t* out, size_t n) {
    Pair best = {0, 0};
    for (int run = 0; run < 7; ++run) {
        double a = TimeOnce(ours, in, out, n);
        double b = TimeOnce(theirs, in, out, n);
        best.ours = a > best.ours ? a : best.ours;
        best.theirs = b > best.theirs ? b : best.theirs;
    }
    return best;
}

Fn OsslDigest(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (md == nullptr || ctx == nullptr) {
        fprintf(stderr, "OpenSSL lacks %s\n", name);
        return nullptr;
    }
    return [md, ctx](const uint8_t* in, uint8_t* out, size_t n) {
        unsigned int len = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in, n);
        EVP_DigestFinal_ex(ctx, out, &len);
    };
}

Fn OsslCipher(const char* name, bool encrypt) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (c == nullptr || ctx == nullptr) {
        fprintf(stderr, "OpenSSL lacks %s\n", name);
        return nullptr;
    }
    EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return [ctx](const uint8_t* in, uint8_t* out, size_t n) {
        static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        static const uint8_t iv[16] = {9};
        int len = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, -1);
        EVP_CipherUpdate(ctx, out, &len, in, (int)n);
    };
}

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {9};

template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const uint8_t*, uint32_t),
          void (*Final)(Ctx*, uint8_t*)>
Fn OurDigest() {
    return [](const uint8_t* in, uint8_t* out, size_t n) {
        Ctx c;
        Init(&c);
        Update(&c, in, (uint32_t)n);
        Final(&c, out);
    };
}

Fn OurBlock(uint32_t (*engine)(const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint8_t*,
                               uint32_t*, uint32_t, uint32_t),
            uint32_t kind, uint32_t mode, uint32_t decrypt) {
    return [=](const uint8_t* in, uint8_t* out, size_t n) {
        uint32_t outLen = 0;
        engine(kKey, kind, kIv, in, (uint32_t)n, out, &outLen, mode, decrypt);
    };
}

Fn OurSm4(uint32_t mode, uint32_t decrypt) {
    return [=](const uint8_t* in, uint8_t* out, size_t n) {
        uint32_t outLen = 0;
        Sm4Cipher(kKey, kIv, in, (uint32_t)n, out, &outLen, mode, decrypt);
    };
}

struct Row {
    std::string name;
    Fn ours;
    Fn theirs;
    bool target;  // ours must be at least as fast
};

}  // namespace

// An optional argument keeps only the rows whose name contains it.
int main(int argc, char** argv) {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");

    std::vector<Row> rows = {
        {"MD5", OurDigest<Md5Ctx, Md5Init, Md5Update, Md5Final>(), OsslDigest("MD5"), false},
        {"SHA-1", OurDigest<Sha1Ctx, Sha1Init, Sha1Update, Sha1Final>(), OsslDigest("SHA1"), false},
        {"SHA-256", OurDigest<Sha256Ctx, Sha256Init, Sha256Update, Sha256Final>(), OsslDigest("SHA256"), false},
        {"SHA-384", OurDigest<Sha512Ctx, Sha384Init, Sha512Update, Sha384Final>(), OsslDigest("SHA384"), false},
        {"SHA-512", OurDigest<Sha512Ctx, Sha512Init, Sha512Update, Sha512Final>(), OsslDigest("SHA512"), false},
        {"SM3", OurDigest<Sm3Ctx, Sm3Init, Sm3Update, Sm3Final>(), OsslDigest("SM3"), true},
        {"DES-ECB enc", OurBlock(DesCipher, kKindDes, 0, 0), OsslCipher("DES-ECB", true), false},
        {"DES-CBC enc", OurBlock(DesCipher, kKindDes, 1, 0), OsslCipher("DES-CBC", true), false},
        {"3DES2-CBC enc", OurBlock(DesCipher, kKindDes3Two, 1, 0), OsslCipher("DES-EDE-CBC", true), false},
        {"3DES3-CBC enc", OurBlock(DesCipher, kKindDes3Three, 1, 0), OsslCipher("DES-EDE3-CBC", true), false},
        {"AES-128-ECB enc", OurBlock(AesCipher, kKindAes128, 0, 0), OsslCipher("AES-128-ECB", true), false},
        {"AES-128-CBC enc", OurBlock(AesCipher, kKindAes128, 1, 0), OsslCipher("AES-128-CBC", true), false},
        {"AES-128-CBC dec", OurBlock(AesCipher, kKindAes128, 1, 1), OsslCipher("AES-128-CBC", false), false},
        {"AES-192-CBC enc", OurBlock(AesCipher, kKindAes192, 1, 0), OsslCipher("AES-192-CBC", true), false},
        {"AES-256-CBC enc", OurBlock(AesCipher, kKindAes256, 1, 0), OsslCipher("AES-256-CBC", true), false},
        {"SM4-ECB enc", OurSm4(0, 0), OsslCipher("SM4-ECB", true), true},
        {"SM4-ECB dec", OurSm4(0, 1), OsslCipher("SM4-ECB", false), true},
        {"SM4-CBC enc", OurSm4(1, 0), OsslCipher("SM4-CBC", true), true},
        {"SM4-CBC dec", OurSm4(1, 1), OsslCipher("SM4-CBC", false), true},
        {"RC4 (16-byte key)",
         [](const uint8_t* in, uint8_t* out, size_t n) {
             Rc4State st;
             Rc4SetKey(&st, kKey, 16);
             memcpy(out, in, n);
             Rc4Crypt(&st, out, (uint32_t)n);
         },
         OsslCipher("RC4", true), false},
    };

    const size_t sizes[] = {16, 1024, 1 << 20};
    std::vector<uint8_t> in(1 << 20), out((1 << 20) + 64);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = (uint8_t)(i * 131 + 7);
    }

    printf("Throughput in MB/s (10^6 bytes), best of 7; ratio = ours / OpenSSL %s\n", OpenSSL_version(OPENSSL_VERSION));
    printf("%-18s", "primitive");
    for (size_t n : sizes) {
        std::string label = n == 16 ? "16 B" : n == 1024 ? "1 KiB" : "1 MiB";
        printf(" | %26s", (label + ": ours / OpenSSL = ratio").c_str());
    }
    printf("\n");
    bool missed = false;
    for (const Row& r : rows) {
        if (argc > 1 && r.name.find(argv[1]) == std::string::npos) {
            continue;
        }
        printf("%-18s", r.name.c_str());
        for (size_t n : sizes) {
            if (!r.ours || !r.theirs) {
                printf(" | %26s", "n/a");
                continue;
            }
            Pair p = Measure(r.ours, r.theirs, in.data(), out.data(), n);
            double a = p.ours, b = p.theirs;
            double ratio = a / b;
            char cell[64];
            snprintf(cell, sizeof(cell), "%8.1f / %8.1f = %5.2f%s", a, b, ratio, (r.target && ratio < 1.0) ? "!" : "");
            printf(" | %26s", cell);
            if (r.target && ratio < 1.0) {
                missed = true;
            }
        }
        printf("\n");
        fflush(stdout);
    }
    printf("Target (SM3 and SM4 at least as fast as OpenSSL): %s\n", missed ? "MISSED (marked !)" : "met");
    if (legacy != nullptr) {
        OSSL_PROVIDER_unload(legacy);
    }
    if (base != nullptr) {
        OSSL_PROVIDER_unload(base);
    }
    return 0;
}
