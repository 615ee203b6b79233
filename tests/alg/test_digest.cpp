// Digest primitives: standard vectors, OpenSSL as an independent oracle for
// whole messages and for finishing from an exported state.
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5_CTX and friends carry exported states
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libs/alg/alg_cpu.h"
#include "libs/alg/md5.h"
#include "libs/alg/sha1.h"
#include "libs/alg/sha256.h"
#include "libs/alg/sha512.h"
#include "libs/alg/sm3.h"
#include "tests/alg/alg_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The known answers here are written in lower case.
std::string Hex(const uint8_t* p, size_t n) {
    // The true argument gives lower-case hex, matching the known answers and Oracle output when
    // compared as strings.
    return algtest::Hex(p, n, true);
}
std::string Hex(const Bytes& b) {
    return algtest::Hex(b, true);
}

// One row per algorithm: our primitives behind a common shape, and the
// name OpenSSL knows it by.
struct Algo {
    // block is the compression block size in bytes, state the byte length of an exported chaining
    // value, and digest the output length; SHA-384 exports all eight words (64 bytes) but outputs
    // 48.
    const char* name;
    const char* ossl;
    uint32_t block, state, digest;
    // Each function pointer takes the untyped context and casts it to its concrete type through
    // CTX. SHA-384 shares Sha512Ctx with SHA-512 and uses Sha512Update and Sha512Export, but has
    // its own init, final and import.
    void (*init)(void*);
    void (*update)(void*, const uint8_t*, uint32_t);
    void (*final)(void*, uint8_t*);
    void (*exportState)(void*, uint8_t*, uint64_t*);
    void (*importState)(void*, const uint8_t*, uint64_t);
};

#define CTX(T) static_cast<T*>(c)
const Algo kAlgos[] = {
    {"MD5", "MD5", 64, 16, 16, [](void* c) { Md5Init(CTX(Md5Ctx)); },
     [](void* c, const uint8_t* d, uint32_t n) { Md5Update(CTX(Md5Ctx), d, n); },
     [](void* c, uint8_t* o) { Md5Final(CTX(Md5Ctx), o); },
     [](void* c, uint8_t* s, uint64_t* n) { Md5Export(CTX(Md5Ctx), s, n); },
     [](void* c, const uint8_t* s, uint64_t n) { Md5Import(CTX(Md5Ctx), s, n); }},
    {"SHA1", "SHA1", 64, 20, 20, [](void* c) { Sha1Init(CTX(Sha1Ctx)); },
     [](void* c, const uint8_t* d, uint32_t n) { Sha1Update(CTX(Sha1Ctx), d, n); },
     [](void* c, uint8_t* o) { Sha1Final(CTX(Sha1Ctx), o); },
     [](void* c, uint8_t* s, uint64_t* n) { Sha1Export(CTX(Sha1Ctx), s, n); },
     [](void* c, const uint8_t* s, uint64_t n) { Sha1Import(CTX(Sha1Ctx), s, n); }},
    {"SHA256", "SHA256", 64, 32, 32, [](void* c) { Sha256Init(CTX(Sha256Ctx)); },
     [](void* c, const uint8_t* d, uint32_t n) { Sha256Update(CTX(Sha256Ctx), d, n); },
     [](void* c, uint8_t* o) { Sha256Final(CTX(Sha256Ctx), o); },
     [](void* c, uint8_t* s, uint64_t* n) { Sha256Export(CTX(Sha256Ctx), s, n); },
     [](void* c, const uint8_t* s, uint64_t n) { Sha256Import(CTX(Sha256Ctx), s, n); }},
    {"SHA384", "SHA384", 128, 64, 48, [](void* c) { Sha384Init(CTX(Sha512Ctx)); },
     [](void* c, const uint8_t* d, uint32_t n) { Sha512Update(CTX(Sha512Ctx), d, n); },
     [](void* c, uint8_t* o) { Sha384Final(CTX(Sha512Ctx), o); },
     [](void* c, uint8_t* s, uint64_t* n) { Sha512Export(CTX(Sha512Ctx), s, n); },
     [](void* c, const uint8_t* s, uint64_t n) { Sha384Import(CTX(Sha512Ctx), s, n); }},
    {"SHA512", "SHA512", 128, 64, 64, [](void* c) { Sha512Init(CTX(Sha512Ctx)); },
     [](void* c, const uint8_t* d, uint32_t n) { Sha512Update(CTX(Sha512Ctx), d, n); },
     [](void* c, uint8_t* o) { Sha512Final(CTX(Sha512Ctx), o); },
     [](void* c, uint8_t* s, uint64_t* n) { Sha512Export(CTX(Sha512Ctx), s, n); },
     [](void* c, const uint8_t* s, uint64_t n) { Sha512Import(CTX(Sha512Ctx), s, n); }},
    {"SM3", "SM3", 64, 32, 32, [](void* c) { Sm3Init(CTX(Sm3Ctx)); },
     [](void* c, const uint8_t* d, uint32_t n) { Sm3Update(CTX(Sm3Ctx), d, n); },
     [](void* c, uint8_t* o) { Sm3Final(CTX(Sm3Ctx), o); },
     [](void* c, uint8_t* s, uint64_t* n) { Sm3Export(CTX(Sm3Ctx), s, n); },
     [](void* c, const uint8_t* s, uint64_t n) { Sm3Import(CTX(Sm3Ctx), s, n); }},
};
#undef CTX

// Linear search by name; an unknown name throws, which gtest reports as a failure of the running
// test.
const Algo& Get(const std::string& name) {
    for (const Algo& a : kAlgos) {
        if (name == a.name) {
            return a;
        }
    }
    throw std::runtime_error("no such algorithm");
}

// Storage the size of a hash context's state area.
struct Ctx {
    // Every context in kAlgos is built in place in this buffer through the CTX cast, so each
    // context type has to fit in kHashStateCapacity bytes and need at most 8-byte alignment.
    alignas(8) uint8_t bytes[kHashStateCapacity];
};

// The whole message goes to a single update call; the split and bytewise tests cover buffering
// across calls.
Bytes Ours(const Algo& a, const Bytes& msg) {
    Ctx c;
    Bytes out(a.digest);
    a.init(c.bytes);
    a.update(c.bytes, msg.data(), (uint32_t)msg.size());
    a.final(c.bytes, out.data());
    return out;
}

// EVP_MD_fetch looks the digest up by name in the default library context. On a failed fetch the
// failure is recorded and n stays 0, so the result is empty and can never equal a real digest.
Bytes Oracle(const Algo& a, const Bytes& msg) {
    EVP_MD* md = EVP_MD_fetch(nullptr, a.ossl, nullptr);
    EXPECT_NE(md, nullptr) << a.ossl;
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (md != nullptr) {
        EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr), 1);
        EVP_MD_free(md);
    }
    out.resize(n);
    return out;
}

// Each byte is the low 8 bits of one mt19937 output, so a fixed seed gives the same bytes on every
// run.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) {
        x = (uint8_t)rng();
    }
    return b;
}

Bytes Repeat(const std::string& s, size_t times) {
    Bytes b;
    b.reserve(s.size() * times);
    for (size_t i = 0; i < times; ++i) {
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

const char* k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const char* k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// text is repeated repeat times to form the message; for example "a" with 1000000 gives a
// million-byte input.
struct Kat {
    const char* algo;
    const char* text;
    size_t repeat;
    const char* digest;
};

const Kat kKats[] = {
    // RFC 1321 appendix A.5
    {"MD5", "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5", "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5", "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180-4 examples
    {"SHA1", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1", k448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1", k896, 1, "a49b2446a02c645bf419f995b67091253a04a259"},
    {"SHA1", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA256", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256", k448, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA256", k896, 1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"SHA256", "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"SHA384", "abc", 1,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA384", k448, 1,
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
    {"SHA384", k896, 1,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"SHA384", "a", 1000000,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {"SHA512", "abc", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA512", k448, 1,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"SHA512", k896, 1,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"SHA512", "a", 1000000,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    // GB/T 32905 appendix A
    {"SM3", "abc", 1, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {"SM3", "abcd", 16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
};

// The code paths of the digests that have more than one: SHA-1 and SHA-256
// share one, SM3 has its own.
static const char* DigestPaths() {
    // The string is static because the returned pointer must outlive the call; each call rewrites
    // it, so a pointer from an earlier call shows the newest names.
    static std::string names;
    names = std::string("SHA ") + AlgCpuShaPath() + ", SM3 " + AlgCpuSm3Path();
    return names.c_str();
}

static void KnownAnswersOnePath() {
    for (const Kat& k : kKats) {
        const Algo& a = Get(k.algo);
        Bytes msg = Repeat(k.text, k.repeat);
        EXPECT_EQ(Hex(Ours(a, msg)), k.digest) << k.algo << " " << k.text << " x" << k.repeat;
        // Byte-at-a-time absorption takes the buffering paths.
        if (msg.size() < 1000) {
            Ctx c;
            Bytes out(a.digest);
            a.init(c.bytes);
            for (uint8_t b : msg) {
                a.update(c.bytes, &b, 1);
            }
            a.final(c.bytes, out.data());
            EXPECT_EQ(Hex(out), k.digest) << k.algo << " bytewise";
        }
    }
}

TEST(Digest, KnownAnswers) {
    // The body runs once per code path and is labelled with the names from DigestPaths.
    algtest::ForEachCodePath(DigestPaths, KnownAnswersOnePath);
}

// The exported state of a fresh context is the standard initial value in
// the export layout (MD5 little-endian words, the others big-endian, SHA-384
// with all eight words).
TEST(Digest, ExportAfterInitIsInitialValue) {
    const struct {
        const char* algo;
        const char* iv;
    } rows[] = {
        {"MD5", "0123456789abcdeffedcba9876543210"},
        {"SHA1", "67452301efcdab8998badcfe10325476c3d2e1f0"},
        {"SHA256", "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19"},
        {"SHA384",
         "cbbb9d5dc1059ed8629a292a367cd5079159015a3070dd17152fecd8f70e593967332667ffc00b318eb44a8768581511db0c2e0d64f98fa747b5481dbefa4fa4"},
        {"SHA512",
         "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1510e527fade682d19b05688c2b3e6c1f1f83d9abfb41bd6b5be0cd19137e2179"},
        {"SM3", "7380166f4914b2b9172442d7da8a0600a96f30bc163138aae38dee4db0fb0e4e"},
    };
    for (const auto& r : rows) {
        const Algo& a = Get(r.algo);
        Ctx c;
        a.init(c.bytes);
        Bytes st(a.state);
        // 99 is a sentinel: the check below passes only if export really writes a count of 0.
        uint64_t count = 99;
        a.exportState(c.bytes, st.data(), &count);
        EXPECT_EQ(Hex(st), r.iv) << r.algo;
        EXPECT_EQ(count, 0u) << r.algo;
    }
}

static void MatchesOpenSslOverLengthsAndSplitsOnePath() {
    std::mt19937 rng(1234);
    std::vector<size_t> lengths;
    // Every length from 0 to 300 places the message end at each offset within one and two blocks
    // of 64 and of 128 bytes; the list below adds lengths around 512 and 4096 bytes and one over
    // 64 KiB.
    for (size_t n = 0; n <= 300; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : {511, 512, 513, 1000, 4095, 4096, 4097, 65536 + 17}) {
        lengths.push_back(n);
    }
    for (const Algo& a : kAlgos) {
        for (size_t n : lengths) {
            Bytes msg = RandomBytes(rng, n);
            Bytes expect = Oracle(a, msg);
            // ASSERT stops the whole body at the first mismatch, so one broken length does not
            // flood the output.
            ASSERT_EQ(Hex(Ours(a, msg)), Hex(expect)) << a.name << " len " << n;
            // The same message in three pieces cut at random.
            size_t cut1 = n ? rng() % (n + 1) : 0;
            size_t cut2 = cut1 + (n - cut1 ? rng() % (n - cut1 + 1) : 0);
            Ctx c;
            Bytes out(a.digest);
            a.init(c.bytes);
            a.update(c.bytes, msg.data(), (uint32_t)cut1);
            a.update(c.bytes, msg.data() + cut1, (uint32_t)(cut2 - cut1));
            a.update(c.bytes, msg.data() + cut2, (uint32_t)(n - cut2));
            a.final(c.bytes, out.data());
            ASSERT_EQ(Hex(out), Hex(expect)) << a.name << " len " << n << " cuts " << cut1 << "," << cut2;
        }
    }
}

TEST(Digest, MatchesOpenSslOverLengthsAndSplits) {
    algtest::ForEachCodePath(DigestPaths, MatchesOpenSslOverLengthsAndSplitsOnePath);
}

// Hash k whole blocks, export, import into a fresh context with the count,
// finish with the rest: the digest of the whole message. Exporting also
// leaves the original context able to go on (export then re-import).
static void ExportImportRoundTripOnePath() {
    std::mt19937 rng(77);
    for (const Algo& a : kAlgos) {
        for (uint32_t k = 0; k <= 5; ++k) {
            // head is a whole number of blocks (k = 0 included), so the exported state carries no
            // pending bytes and count must equal head.
            size_t head = (size_t)k * a.block;
            size_t tail = rng() % 300;
            Bytes msg = RandomBytes(rng, head + tail);
            Bytes expect = Oracle(a, msg);

            Ctx c1, c2;
            a.init(c1.bytes);
            a.update(c1.bytes, msg.data(), (uint32_t)head);
            Bytes st(a.state);
            uint64_t count = 0;
            a.exportState(c1.bytes, st.data(), &count);
            // The count is in bytes; OpenSSL below is given count * 8 bits.
            EXPECT_EQ(count, head) << a.name;

            a.importState(c2.bytes, st.data(), count);
            a.update(c2.bytes, msg.data() + head, (uint32_t)tail);
            Bytes out(a.digest);
            a.final(c2.bytes, out.data());
            EXPECT_EQ(Hex(out), Hex(expect)) << a.name << " k=" << k;

            // c1 carries on after the export with the same tail and must reach the same digest, so
            // exporting must not disturb the context.
            a.update(c1.bytes, msg.data() + head, (uint32_t)tail);
            a.final(c1.bytes, out.data());
            EXPECT_EQ(Hex(out), Hex(expect)) << a.name << " continued, k=" << k;
        }
    }
}

TEST(Digest, ExportImportRoundTrip) {
    algtest::ForEachCodePath(DigestPaths, ExportImportRoundTripOnePath);
}

// What the token does with an exported state: finish it in another
// implementation. OpenSSL's low-level contexts take the chaining value and
// the bit count directly.
static void OpenSslFinishesExportedStateOnePath() {
    std::mt19937 rng(5);
    for (const Algo& a : kAlgos) {
        if (std::string(a.name) == "SM3") {
            continue;  // OpenSSL has no SM3 state interface; see the round trip
        }
        for (uint32_t k = 1; k <= 3; ++k) {
            // k starts at 1 and the rest is at least one byte, so OpenSSL always starts from a
            // non-initial state and still has input to absorb.
            size_t head = (size_t)k * a.block;
            Bytes msg = RandomBytes(rng, head + 1 + rng() % 200);
            Ctx c;
            a.init(c.bytes);
            a.update(c.bytes, msg.data(), (uint32_t)head);
            Bytes st(a.state);
            uint64_t count = 0;
            a.exportState(c.bytes, st.data(), &count);
            // OpenSSL's low-level contexts keep the message length in bits, split into a low part
            // Nl and a high part Nh.
            uint64_t bits = count * 8;
            const uint8_t* rest = msg.data() + head;
            size_t restLen = msg.size() - head;
            Bytes out(a.digest);
            std::string name = a.name;
            if (name == "MD5") {
                // The Init calls leave no buffered input, matching a head of whole blocks; only
                // the chaining words and the counts are overwritten.
                MD5_CTX o;
                MD5_Init(&o);
                // MD5 exports its four words little-endian, so byte 0 is the low byte of A.
                o.A = (MD5_LONG)(st[0] | st[1] << 8 | st[2] << 16 | (uint32_t)st[3] << 24);
                o.B = (MD5_LONG)(st[4] | st[5] << 8 | st[6] << 16 | (uint32_t)st[7] << 24);
                o.C = (MD5_LONG)(st[8] | st[9] << 8 | st[10] << 16 | (uint32_t)st[11] << 24);
                o.D = (MD5_LONG)(st[12] | st[13] << 8 | st[14] << 16 | (uint32_t)st[15] << 24);
                o.Nl = (MD5_LONG)bits;
                o.Nh = (MD5_LONG)(bits >> 32);
                MD5_Update(&o, rest, restLen);
                MD5_Final(out.data(), &o);
            } else if (name == "SHA1") {
                SHA_CTX o;
                SHA1_Init(&o);
                SHA_LONG* h[5] = {&o.h0, &o.h1, &o.h2, &o.h3, &o.h4};
                // SHA-1 and SHA-256 export 32-bit words big-endian.
                for (int i = 0; i < 5; ++i) {
                    *h[i] = (SHA_LONG)((uint32_t)st[4 * i] << 24 | st[4 * i + 1] << 16 | st[4 * i + 2] << 8 |
                                       st[4 * i + 3]);
                }
                o.Nl = (SHA_LONG)bits;
                o.Nh = (SHA_LONG)(bits >> 32);
                SHA1_Update(&o, rest, restLen);
                SHA1_Final(out.data(), &o);
            } else if (name == "SHA256") {
                SHA256_CTX o;
                SHA256_Init(&o);
                for (int i = 0; i < 8; ++i) {
                    o.h[i] = (SHA_LONG)((uint32_t)st[4 * i] << 24 | st[4 * i + 1] << 16 | st[4 * i + 2] << 8 |
                                        st[4 * i + 3]);
                }
                o.Nl = (SHA_LONG)bits;
                o.Nh = (SHA_LONG)(bits >> 32);
                SHA256_Update(&o, rest, restLen);
                SHA256_Final(out.data(), &o);
            } else {
                SHA512_CTX o;
                if (name == "SHA384") {
                    SHA384_Init(&o);
                } else {
                    SHA512_Init(&o);
                }
                for (int i = 0; i < 8; ++i) {
                    uint64_t w = 0;
                    for (int j = 0; j < 8; ++j) {
                        w = w << 8 | st[8 * i + j];
                    }
                    o.h[i] = w;
                }
                // SHA512_CTX counts are 64-bit, so the whole bit count fits in Nl and Nh stays 0.
                o.Nl = bits;
                o.Nh = 0;
                if (name == "SHA384") {
                    SHA384_Update(&o, rest, restLen);
                    SHA384_Final(out.data(), &o);
                } else {
                    SHA512_Update(&o, rest, restLen);
                    SHA512_Final(out.data(), &o);
                }
            }
            // The reference is a one-shot EVP digest of the whole message, independent of the
            // exported state.
            EXPECT_EQ(Hex(out), Hex(Oracle(a, msg))) << a.name << " k=" << k;
        }
    }
}

TEST(Digest, OpenSslFinishesExportedState) {
    algtest::ForEachCodePath(DigestPaths, OpenSslFinishesExportedStateOnePath);
}

// Counts beyond 32 bits survive export and import and reach the length
// field: OpenSSL, given the same state and count, must agree.
TEST(Digest, CountsAboveFourGiBDoNotWrap) {
    std::mt19937 rng(9);
    // 5 * 2^30 + 128 bytes is a multiple of both block sizes, and its bit count needs more than 32
    // bits, so a 32-bit count would lose its high part.
    const uint64_t big = (5ull << 30) + 128;  // 5 GiB and a bit, block aligned
    for (const Algo& a : kAlgos) {
        // The state is random: only the exact round trip of state bytes and count is checked, not
        // any meaning of the words.
        Bytes st = RandomBytes(rng, a.state);
        Ctx c;
        a.importState(c.bytes, st.data(), big);
        Bytes again(a.state);
        uint64_t count = 0;
        a.exportState(c.bytes, again.data(), &count);
        EXPECT_EQ(count, big) << a.name;
        EXPECT_EQ(Hex(again), Hex(st)) << a.name;
    }
    // SHA-256 with a 5 GiB prefix, finished by OpenSSL from the same state.
    const Algo& a = Get("SHA256");
    // Both sides start from the same random chaining value, so only the handling of the count and
    // the final padding can differ.
    Bytes st = RandomBytes(rng, 32);
    Bytes tail = RandomBytes(rng, 10);
    Ctx c;
    a.importState(c.bytes, st.data(), big);
    a.update(c.bytes, tail.data(), (uint32_t)tail.size());
    Bytes ours(32), theirs(32);
    a.final(c.bytes, ours.data());
    SHA256_CTX o;
    SHA256_Init(&o);
    for (int i = 0; i < 8; ++i) {
        o.h[i] = (SHA_LONG)((uint32_t)st[4 * i] << 24 | st[4 * i + 1] << 16 | st[4 * i + 2] << 8 | st[4 * i + 3]);
    }
    // The 64-bit bit count is split into the low 32 bits (Nl) and the high 32 bits (Nh).
    o.Nl = (SHA_LONG)(big * 8);
    o.Nh = (SHA_LONG)((big * 8) >> 32);
    SHA256_Update(&o, tail.data(), tail.size());
    SHA256_Final(theirs.data(), &o);
    EXPECT_EQ(Hex(ours), Hex(theirs));
}

// SM3 writes the standard's 64-bit bit count. From a state imported at
// 2^29 bytes (where a 32-bit count would wrap to 0) the final block must
// carry the bit count 2^32 in its last eight bytes.
TEST(Digest, Sm3LengthFieldIs64Bits) {
    std::mt19937 rng(11);
    // Each count is a multiple of 64 bytes, so after the import no bytes are pending and Sm3Final
    // emits a single padding block.
    for (uint64_t count : {0x20000000ull, 0x20000040ull, 0x123456780ull}) {
        Bytes st = RandomBytes(rng, 32);
        Sm3Ctx c;
        Sm3Import(&c, st.data(), count);
        uint8_t ours[32];
        Sm3Final(&c, ours);

        uint32_t v[8];
        for (int i = 0; i < 8; ++i) {
            v[i] = (uint32_t)st[4 * i] << 24 | st[4 * i + 1] << 16 | st[4 * i + 2] << 8 | st[4 * i + 3];
        }
        // The expected final block is 0x80, zeros, and the bit count big-endian in bytes 56 to 63;
        // for count 0x20000000 that field is 2^32, with every byte of the low four zero.
        uint8_t block[64] = {0x80};
        uint64_t bits = count * 8;
        for (int i = 0; i < 8; ++i) {
            block[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
        }
        // Compressing this one block from the imported chaining value gives the expected digest
        // words, serialised big-endian below.
        Sm3Compress(v, block, 1);
        uint8_t expect[32];
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 4; ++j) {
                expect[4 * i + j] = (uint8_t)(v[i] >> (24 - 8 * j));
            }
        }
        EXPECT_EQ(Hex(ours, 32), Hex(expect, 32)) << count;
    }
}

// SM3 has three code paths on a processor with AVX-512 (the vector message
// expansion, BMI rounds alone, portable code); the tests above run the
// fastest and the portable one. Here each path the processor offers hashes
// messages of up to forty blocks, read from unaligned addresses and fed in
// random pieces, against OpenSSL; and the compression function on block
// runs of every length up to forty gives each path's chaining value the
// same as the portable code's.
TEST(Digest, Sm3EveryPathMatchesOpenSsl) {
    // The destructor lifts the restriction again on every exit from the test, including a failed
    // ASSERT, so later tests see all code paths.
    struct Restore {
        ~Restore() { AlgCpuRestrict(~0u); }
    } restore;
    const Algo& sm3 = Get("SM3");
    std::mt19937 rng(2024);
    Bytes buf = RandomBytes(rng, 40 * 64 + 3);
    std::vector<std::string> ran;
    // The masks are all paths, only the kCpuPathSm3 path, and none (portable); a mask that yields
    // a path already run on this processor is skipped.
    for (uint32_t mask : {~0u, (uint32_t)kCpuPathSm3, 0u}) {
        AlgCpuRestrict(mask);
        std::string path = AlgCpuSm3Path();
        if (std::find(ran.begin(), ran.end(), path) != ran.end()) {
            continue;
        }
        ran.push_back(path);
        printf("[     path ] SM3 %s\n", path.c_str());
        SCOPED_TRACE("code path " + path);
        for (int round = 0; round < 60; ++round) {
            // n ranges over 0 to 2560 bytes (up to forty blocks); offset 1 to 3 makes the message
            // start off any 4-byte boundary relative to buf.
            size_t n = rng() % (40 * 64 + 1);
            size_t offset = 1 + rng() % 3;
            Bytes msg(buf.begin() + (long)offset, buf.begin() + (long)(offset + n));
            Bytes expect = Oracle(sm3, msg);
            Ctx c;
            Bytes out(32);
            sm3.init(c.bytes);
            for (size_t done = 0; done < n;) {
                // Each piece is 1 to n + 1 bytes, capped at what remains, so the loop always
                // advances and ends; for n = 0 it does not run.
                size_t take = std::min(n - done, (size_t)(rng() % (n + 1)) + 1);
                sm3.update(c.bytes, buf.data() + offset + done, (uint32_t)take);
                done += take;
            }
            sm3.final(c.bytes, out.data());
            ASSERT_EQ(Hex(out), Hex(expect)) << "len " << n << " offset " << offset;
        }
        for (uint32_t count = 1; count <= 40; ++count) {
            uint32_t ours[8], portable[8];
            for (int i = 0; i < 8; ++i) {
                ours[i] = portable[i] = (uint32_t)rng();
            }
            // count % 4 shifts the block start by 0 to 3 bytes. The portable reference is computed
            // with the restriction set to 0, then the mask under test is restored.
            Sm3Compress(ours, buf.data() + count % 4, count);
            AlgCpuRestrict(0);
            Sm3Compress(portable, buf.data() + count % 4, count);
            AlgCpuRestrict(mask);
            ASSERT_EQ(Hex((const uint8_t*)ours, 32), Hex((const uint8_t*)portable, 32)) << count << " blocks";
        }
    }
}

#ifndef _WIN32
// The whole message above 512 MiB against OpenSSL (native only: it hashes
// half a gigabyte twice).
TEST(Digest, Sm3HalfGigabyteMatchesOpenSsl) {
    // 512 MiB + 100 bytes makes the bit count exceed 2^32. The same 1 MiB chunk is fed repeatedly
    // to both sides, and the last piece is 100 bytes.
    const size_t n = (512u << 20) + 100;
    Bytes chunk(1 << 20);
    std::mt19937 rng(3);
    for (auto& x : chunk) {
        x = (uint8_t)rng();
    }
    Sm3Ctx c;
    Sm3Init(&c);
    EVP_MD_CTX* o = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(o, EVP_sm3(), nullptr), 1);
    size_t done = 0;
    while (done < n) {
        size_t take = n - done < chunk.size() ? n - done : chunk.size();
        Sm3Update(&c, chunk.data(), (uint32_t)take);
        EVP_DigestUpdate(o, chunk.data(), take);
        done += take;
    }
    uint8_t ours[32], theirs[32];
    unsigned int len = 0;
    Sm3Final(&c, ours);
    EVP_DigestFinal_ex(o, theirs, &len);
    EVP_MD_CTX_free(o);
    EXPECT_EQ(Hex(ours, 32), Hex(theirs, 32));
}
#endif

// After final the SHA functions start over by themselves; MD5 is zeroed
// (its export then shows zeros).
TEST(Digest, StateAfterFinal) {
    // The SHA contexts are reused after final without a new init and must still give the digest of
    // "abc" alone.
    Bytes abc = {'a', 'b', 'c'};
    for (const char* name : {"SHA1", "SHA256", "SHA384", "SHA512"}) {
        const Algo& a = Get(name);
        Ctx c;
        Bytes out(a.digest);
        a.init(c.bytes);
        a.update(c.bytes, abc.data(), 3);
        a.final(c.bytes, out.data());
        a.update(c.bytes, abc.data(), 3);
        a.final(c.bytes, out.data());
        EXPECT_EQ(Hex(out), Hex(Oracle(a, abc))) << name;
    }
    Md5Ctx m;
    Md5Init(&m);
    Md5Update(&m, abc.data(), 3);
    uint8_t d[16], st[16];
    Md5Final(&m, d);
    // 1 is a sentinel: the export after final must report a count of 0 along with an all-zero
    // state.
    uint64_t count = 1;
    Md5Export(&m, st, &count);
    EXPECT_EQ(Hex(st, 16), std::string(32, '0'));
    EXPECT_EQ(count, 0u);
}

}  // namespace
