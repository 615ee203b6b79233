// Throughput of the library's digests and symmetric ciphers against
// OpenSSL 3 on the same machine in the same run. Every call does what a
// library call does: a digest starts from init and ends with final, a
// cipher call keys afresh (the engines expand the key on every call), so
// OpenSSL is re-keyed on each call too. Each figure is the median of several
// timed runs, ours and OpenSSL's taking turns, with the slowest and fastest
// run beside it: the machines are shared and noisy.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "libs/alg/aes.h"
#include "libs/alg/alg_cpu.h"
#include "libs/alg/des.h"
#include "libs/alg/md5.h"
#include "libs/alg/rc4.h"
#include "libs/alg/sha1.h"
#include "libs/alg/sha256.h"
#include "libs/alg/sha512.h"
#include "libs/alg/sm3.h"
#include "libs/alg/sm4.h"

namespace {

// Every timing folds the first output byte into this volatile, so the results count as used and
// the calls stay in the program.
volatile uint8_t g_sink;

using Fn = std::function<void(const uint8_t* in, uint8_t* out, size_t n)>;

constexpr int kRuns = benchtiming::kRuns;

// Throughput of kRuns timed runs, MB/s, sorted.
struct Runs {
    // Measure fills and sorts these, so v[0], v[kRuns/2] and v[kRuns-1] are the lowest, median and
    // highest throughput.
    double v[kRuns];
    double Median() const { return v[kRuns / 2]; }
    double Min() const { return v[0]; }
    double Max() const { return v[kRuns - 1]; }
};

struct Pair {
    Runs ours;
    Runs theirs;
};

// Runs fn for about 40 ms of this thread's CPU time; MB/s (10^6 bytes).
double TimeOnce(const Fn& fn, const uint8_t* in, uint8_t* out, size_t n) {
    // Calls fn in batches of 8 between clock reads until at least 40 ms of thread CPU time have
    // passed. Throughput is total bytes over elapsed seconds: for n = 1024, 80000 calls in 0.04 s
    // give 81,920,000 / 0.04 / 1e6 = 2048 MB/s.
    size_t iters = 0;
    double start = benchtiming::CpuSeconds();
    double elapsed = 0;
    do {
        for (int k = 0; k < 8; ++k) {
            fn(in, out, n);
        }
        iters += 8;
        elapsed = benchtiming::CpuSeconds() - start;
    } while (elapsed < 0.04);
    g_sink = (uint8_t)(g_sink ^ out[0]);
    return (double)iters * (double)n / elapsed / 1e6;
}

// kRuns runs each, ours and OpenSSL's taking turns so that a change in
// machine load hits both alike.
Pair Measure(const Fn& ours, const Fn& theirs, const uint8_t* in, uint8_t* out, size_t n) {
    // Each run times ours, then OpenSSL. The two arrays are sorted separately afterwards, so a min
    // or max on one side pairs with no particular run of the other.
    Pair p;
    for (int run = 0; run < kRuns; ++run) {
        p.ours.v[run] = TimeOnce(ours, in, out, n);
        p.theirs.v[run] = TimeOnce(theirs, in, out, n);
    }
    std::sort(p.ours.v, p.ours.v + kRuns);
    std::sort(p.theirs.v, p.theirs.v + kRuns);
    return p;
}

// The digest and its context are fetched once and captured by the closure. Each call
// re-initialises the context, so every timing covers init, update and final. A missing algorithm
// gives an empty Fn, which main prints as n/a.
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
    // Sets the cipher and direction once. With padding off, input of whole blocks passes through
    // EVP_CipherUpdate with no final call.
    EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return [ctx](const uint8_t* in, uint8_t* out, size_t n) {
        static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        static const uint8_t iv[16] = {9};
        int len = 0;
        // Each call sets key and IV again, with -1 keeping the direction, so OpenSSL pays for key
        // set-up just as ours does. The bytes match kKey and kIv, and the cipher reads as many key
        // bytes as its key length.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, -1);
        EVP_CipherUpdate(ctx, out, &len, in, (int)n);
    };
}

// Key and IV for every one of our calls; only the first 16 key bytes are set and the rest are
// zero.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {9};

template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const uint8_t*, uint32_t),
          void (*Final)(Ctx*, uint8_t*)>
Fn OurDigest() {
    // The context lives on the stack of each call, so nothing carries over between timed calls. n
    // fits in uint32_t because the largest size is 1 MiB.
    return [](const uint8_t* in, uint8_t* out, size_t n) {
        Ctx c;
        Init(&c);
        Update(&c, in, (uint32_t)n);
        Final(&c, out);
    };
}

// Wraps an engine with AesCipher's and DesCipher's signature. kind picks the variant, and mode is
// 0 in the ECB rows and 1 in the CBC rows.
Fn OurBlock(uint32_t (*engine)(const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint8_t*,
                               uint32_t*, uint32_t, uint32_t),
            uint32_t kind, uint32_t mode, uint32_t decrypt) {
    return [=](const uint8_t* in, uint8_t* out, size_t n) {
        // outLen is written by the engine and not read here.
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

// Target: the highest time ratio ours / OpenSSL allowed at a size (0: none).
struct Target {
    // A limit applies only at 1 KiB and 1 MiB; a 0 turns the check off for that size, and 16-byte
    // runs never have one.
    double at1KiB;
    double at1MiB;
};

struct Row {
    std::string name;
    // Called for every printed row to label the path column.
    const char* (*path)();  // the code path that runs, or null
    Fn ours;
    Fn theirs;
    Target target;
};

// Label for primitives that have no processor-specific path here.
const char* Portable() {
    return "portable";
}

// OpenSSL encrypts when decrypt is 0. Targets apply only at 1 MiB: 1.3 for decryption and 1.1 for
// encryption.
Row AesRow(const char* name, uint32_t kind, uint32_t mode, uint32_t decrypt, const char* ossl) {
    return {name, AlgCpuAesPath, OurBlock(AesCipher, kind, mode, decrypt), OsslCipher(ossl, decrypt == 0),
            {0, decrypt ? 1.3 : 1.1}};
}

}  // namespace

// An optional argument keeps only the rows whose name contains it.
int main(int argc, char** argv) {
    // OpenSSL 3 keeps DES and RC4 in the legacy provider. Loading any provider explicitly turns
    // off the implicit default, so the default provider is loaded as well.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");

    const Target none = {0, 0};
    std::vector<Row> rows = {
        {"MD5", Portable, OurDigest<Md5Ctx, Md5Init, Md5Update, Md5Final>(), OsslDigest("MD5"), none},
        {"SHA-1", AlgCpuShaPath, OurDigest<Sha1Ctx, Sha1Init, Sha1Update, Sha1Final>(), OsslDigest("SHA1"),
         {1.1, 1.1}},
        {"SHA-256", AlgCpuShaPath, OurDigest<Sha256Ctx, Sha256Init, Sha256Update, Sha256Final>(),
         OsslDigest("SHA256"), {1.1, 1.1}},
        {"SHA-384", Portable, OurDigest<Sha512Ctx, Sha384Init, Sha512Update, Sha384Final>(), OsslDigest("SHA384"),
         none},
        {"SHA-512", Portable, OurDigest<Sha512Ctx, Sha512Init, Sha512Update, Sha512Final>(), OsslDigest("SHA512"),
         none},
        {"SM3", AlgCpuSm3Path, OurDigest<Sm3Ctx, Sm3Init, Sm3Update, Sm3Final>(), OsslDigest("SM3"), {0, 0.9}},
        {"DES-ECB enc", Portable, OurBlock(DesCipher, kKindDes, 0, 0), OsslCipher("DES-ECB", true), none},
        {"DES-CBC enc", Portable, OurBlock(DesCipher, kKindDes, 1, 0), OsslCipher("DES-CBC", true), none},
        {"3DES2-CBC enc", Portable, OurBlock(DesCipher, kKindDes3Two, 1, 0), OsslCipher("DES-EDE-CBC", true), none},
        {"3DES3-CBC enc", Portable, OurBlock(DesCipher, kKindDes3Three, 1, 0), OsslCipher("DES-EDE3-CBC", true),
         none},
        AesRow("AES-128-ECB enc", kKindAes128, 0, 0, "AES-128-ECB"),
        AesRow("AES-128-ECB dec", kKindAes128, 0, 1, "AES-128-ECB"),
        AesRow("AES-128-CBC enc", kKindAes128, 1, 0, "AES-128-CBC"),
        AesRow("AES-128-CBC dec", kKindAes128, 1, 1, "AES-128-CBC"),
        AesRow("AES-192-ECB enc", kKindAes192, 0, 0, "AES-192-ECB"),
        AesRow("AES-192-ECB dec", kKindAes192, 0, 1, "AES-192-ECB"),
        AesRow("AES-192-CBC enc", kKindAes192, 1, 0, "AES-192-CBC"),
        AesRow("AES-192-CBC dec", kKindAes192, 1, 1, "AES-192-CBC"),
        AesRow("AES-256-ECB enc", kKindAes256, 0, 0, "AES-256-ECB"),
        AesRow("AES-256-ECB dec", kKindAes256, 0, 1, "AES-256-ECB"),
        AesRow("AES-256-CBC enc", kKindAes256, 1, 0, "AES-256-CBC"),
        AesRow("AES-256-CBC dec", kKindAes256, 1, 1, "AES-256-CBC"),
        {"SM4-ECB enc", Portable, OurSm4(0, 0), OsslCipher("SM4-ECB", true), none},
        {"SM4-ECB dec", Portable, OurSm4(0, 1), OsslCipher("SM4-ECB", false), {0, 0.5}},
        {"SM4-CBC enc", Portable, OurSm4(1, 0), OsslCipher("SM4-CBC", true), none},
        {"SM4-CBC dec", Portable, OurSm4(1, 1), OsslCipher("SM4-CBC", false), {0, 0.5}},
        {"RC4 (16-byte key)", Portable,
         [](const uint8_t* in, uint8_t* out, size_t n) {
             // RC4 works in place, so the input is copied to out first. As in the other rows, key
             // set-up runs on every call.
             Rc4State st;
             Rc4SetKey(&st, kKey, 16);
             memcpy(out, in, n);
             Rc4Crypt(&st, out, (uint32_t)n);
         },
         OsslCipher("RC4", true), none},
    };

    // The sizes are 16 B, 1 KiB and 1 MiB; out has 64 spare bytes beyond the largest input.
    const size_t sizes[] = {16, 1024, 1 << 20};
    std::vector<uint8_t> in(1 << 20), out((1 << 20) + 64);
    for (size_t i = 0; i < in.size(); ++i) {
        // A fixed byte pattern gives both sides identical input on every run.
        in[i] = (uint8_t)(i * 131 + 7);
    }

    printf("Throughput in MB/s (10^6 bytes, thread CPU time): median of %d runs (min-max), ours and OpenSSL taking "
           "turns.\n",
           kRuns);
    printf("Ratio = time ours / time OpenSSL (below 1: ours faster), from the medians; OpenSSL %s.\n",
           OpenSSL_version(OPENSSL_VERSION));
    printf("Code paths on this processor: SHA: %s, AES: %s, SM3: %s\n", AlgCpuShaPath(), AlgCpuAesPath(),
           AlgCpuSm3Path());
    printf("| %-18s | %-8s | %5s | %-26s | %-26s | %6s | %-7s |\n", "primitive", "path", "size", "ours MB/s",
           "OpenSSL MB/s", "ratio", "target");
    printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(20, '-').c_str(), std::string(10, '-').c_str(),
           std::string(7, '-').c_str(), std::string(28, '-').c_str(), std::string(28, '-').c_str(),
           std::string(8, '-').c_str(), std::string(9, '-').c_str());
    int missed = 0, checked = 0;
    for (const Row& r : rows) {
        // With an argument, only rows whose name contains it as a substring are run; for example,
        // AES-256 keeps the four AES-256 rows.
        if (argc > 1 && r.name.find(argv[1]) == std::string::npos) {
            continue;
        }
        for (size_t n : sizes) {
            const char* label = n == 16 ? "16 B" : n == 1024 ? "1 KiB" : "1 MiB";
            // A row with a missing side prints n/a for every size and is never timed or counted.
            if (!r.ours || !r.theirs) {
                printf("| %-18s | %-8s | %5s | %-26s | %-26s | %6s | %-7s |\n", r.name.c_str(), r.path(), label,
                       "n/a", "n/a", "-", "-");
                continue;
            }
            Pair p = Measure(r.ours, r.theirs, in.data(), out.data(), n);
            // Throughput ratio theirs/ours equals time ours/time theirs: 500 MB/s for ours against
            // 600 MB/s for OpenSSL gives 1.20.
            double ratio = p.theirs.Median() / p.ours.Median();
            // Only 1 KiB and 1 MiB can have limits; 16 B gets 0, which is never checked.
            double limit = n == 1024 ? r.target.at1KiB : n == (1u << 20) ? r.target.at1MiB : 0;
            char ours[64], theirs[64], target[32] = "-";
            snprintf(ours, sizeof(ours), "%9.1f (%.1f-%.1f)", p.ours.Median(), p.ours.Min(), p.ours.Max());
            snprintf(theirs, sizeof(theirs), "%9.1f (%.1f-%.1f)", p.theirs.Median(), p.theirs.Min(), p.theirs.Max());
            // A ratio above the limit counts as a miss and is marked with !.
            if (limit > 0) {
                ++checked;
                bool ok = ratio <= limit;
                missed += ok ? 0 : 1;
                snprintf(target, sizeof(target), "<=%.1f%s", limit, ok ? "" : " !");
            }
            printf("| %-18s | %-8s | %5s | %-26s | %-26s | %6.2f | %-7s |\n", r.name.c_str(), r.path(), label, ours,
                   theirs, ratio, target);
            fflush(stdout);
        }
    }
    printf("Targets: %d of %d met%s\n", checked - missed, checked, missed ? " (misses marked !)" : "");
    // Unloads only the providers whose load returned a handle.
    if (legacy != nullptr) {
        OSSL_PROVIDER_unload(legacy);
    }
    if (base != nullptr) {
        OSSL_PROVIDER_unload(base);
    }
    return 0;
}
