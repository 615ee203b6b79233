// RSA and SM2 through the library's locked entry points against OpenSSL 3 on
// the same machine in the same run. Each pair is first checked to agree, then
// timed; key generation reports the median and the 90th percentile of many
// runs, since its time varies with where the primes fall.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "libs/alg/alg_cpu.h"
#include "libs/alg/alg_lib.h"
#include "libs/alg/sm3.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Prints the failing step and exits with status 1; callers use it for set-up failures and for
// disagreements.
void Die(const char* what) {
    fprintf(stderr, "bench_rsa_sm2: %s\n", what);
    exit(1);
}


// Median and 90th percentile in microseconds over `runs` calls.
void Percentiles(const std::function<void()>& fn, int runs, double* median, double* p90) {
    // Times each call separately on the steady clock and sorts the times. The median is t[size/2]
    // and the 90th percentile is t[size*9/10], clamped to the last entry. With 41 runs these are
    // t[20] and t[36]; with 21 runs, t[10] and t[18].
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        auto t0 = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e6);
    }
    std::sort(t.begin(), t.end());
    *median = t[t.size() / 2];
    *p90 = t[(t.size() * 9) / 10 < t.size() ? (t.size() * 9) / 10 : t.size() - 1];
}

// Times ours against theirs (medians of interleaved runs) and prints a row.
void Row(const std::string& op, const std::function<void()>& ours, const std::function<void()>& theirs) {
    benchtiming::Stats o, t;
    benchtiming::Compare(ours, theirs, 0.05, &o, &t);
    // The ratio is our median over OpenSSL's median: below 1 means ours is faster.
    printf("| %-44s | %-28s | %-28s | %6.2f |\n", op.c_str(), benchtiming::Cell(o).c_str(),
           benchtiming::Cell(t).c_str(), o.median / t.median);
    fflush(stdout);
}

// A row of figures measured elsewhere (percentiles of single runs).
void RowFigures(const std::string& op, double ours, double theirs) {
    // Takes single figures from Percentiles rather than the cells Compare produces.
    printf("| %-44s | %-28.1f | %-28.1f | %6.2f |\n", op.c_str(), ours, theirs, ours / theirs);
}

// Big-endian and left-padded with zeros to exactly len bytes, the fixed widths that our SM2 and
// RSA entry points take.
Bytes BnBytes(const BIGNUM* b, int len) {
    Bytes out(len);
    BN_bn2binpad(b, out.data(), len);
    return out;
}

// Uses one OpenSSL SM2 key for both sides. It checks and times signature verification and
// decryption, then times key generation.
void BenchSm2() {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (pkey == nullptr) {
        Die("sm2 keygen");
    }
    BIGNUM* priv = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
    // The private scalar becomes a 32-byte big-endian string, and the BIGNUM is cleared as it is
    // freed.
    Bytes d = BnBytes(priv, 32);
    BN_clear_free(priv);
    uint8_t pub[65];
    size_t pl = 0;
    // The public key comes as a 65-byte uncompressed point: a one-byte format prefix, then x and y
    // of 32 bytes each, which are split out below.
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &pl);
    Bytes x(pub + 1, pub + 33), y(pub + 33, pub + 65);

    // Verification of a signature over a 32-byte value e.
    Bytes e(32, 0x5C);
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(sctx);
    uint8_t sig[80];
    size_t sl = sizeof(sig);
    // OpenSSL signs the 32 bytes of e as given. Its DER signature is then split into r and s, each
    // padded to 32 bytes for Sm2Verify.
    if (EVP_PKEY_sign(sctx, sig, &sl, e.data(), 32) != 1) {
        Die("sm2 sign");
    }
    EVP_PKEY_CTX_free(sctx);
    ECDSA_SIG* es = nullptr;
    const uint8_t* sp = sig;
    es = d2i_ECDSA_SIG(nullptr, &sp, (long)sl);
    Bytes r = BnBytes(ECDSA_SIG_get0_r(es), 32), s = BnBytes(ECDSA_SIG_get0_s(es), 32);
    ECDSA_SIG_free(es);
    // Sm2Verify returns 0 for a valid signature; OpenSSL's own signature must pass before any
    // timing.
    if (Sm2Verify(x.data(), y.data(), e.data(), r.data(), s.data()) != 0) {
        Die("sm2 verify disagrees");
    }
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(vctx);
    Row("SM2 verify (32-byte e)", [&] { Sm2Verify(x.data(), y.data(), e.data(), r.data(), s.data()); },
        [&] {
            // A verification failure on OpenSSL's side ends the run even inside the timed loop.
            if (EVP_PKEY_verify(vctx, sig, sl, e.data(), 32) != 1) {
                Die("openssl verify");
            }
        });
    EVP_PKEY_CTX_free(vctx);

    // Decryption of a 32-byte message (ours raw C1C3C2, OpenSSL DER).
    Bytes msg(32, 0xA7);
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_encrypt_init(ectx);
    size_t cl = 0;
    // The first call, with a null buffer, only reports the needed size in cl. The second writes
    // the ciphertext and sets cl to its real length.
    EVP_PKEY_encrypt(ectx, nullptr, &cl, msg.data(), msg.size());
    Bytes der(cl);
    EVP_PKEY_encrypt(ectx, der.data(), &cl, msg.data(), msg.size());
    der.resize(cl);
    EVP_PKEY_CTX_free(ectx);
    // DER SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
    Bytes fields[4];
    // Skips the outer SEQUENCE tag and length. A short length takes one byte, giving pos 2. A long
    // length is 0x80|count followed by count bytes, so der[1] = 0x81 gives pos 3.
    size_t pos = (der[1] & 0x80) ? 2 + (der[1] & 0x7F) : 2;
    for (int i = 0; i < 4; i++) {
        // Each field is read as tag, one length byte, then contents. A one-byte length holds here
        // because, with a 32-byte message, every field is at most 33 bytes.
        size_t len = der[pos + 1];
        fields[i].assign(der.begin() + pos + 2, der.begin() + pos + 2 + len);
        pos += 2 + len;
        // The coordinates are DER INTEGERs: a leading zero sign byte can make one 33 bytes, and a
        // small value can be shorter than 32. Each is trimmed from the front or left-padded to
        // exactly 32 bytes.
        if (i < 2) {
            while (fields[i].size() > 32) {
                fields[i].erase(fields[i].begin());
            }
            fields[i].insert(fields[i].begin(), 32 - fields[i].size(), 0);
        }
    }
    // raw is x || y || C3 || C2, which comes to 128 bytes for a 32-byte message.
    Bytes raw;
    for (int i = 0; i < 4; i++) {
        raw.insert(raw.end(), fields[i].begin(), fields[i].end());
    }
    Bytes out(32);
    uint32_t ol = 32;
    // ol goes in as the capacity of out. The call must return 0 and yield exactly the bytes of
    // msg.
    if (Sm2Decrypt(d.data(), raw.data(), (uint32_t)raw.size(), out.data(), &ol) != 0 || out != msg) {
        Die("sm2 decrypt disagrees");
    }
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_decrypt_init(dctx);
    Row(
        "SM2 decrypt (32-byte message)",
        [&] {
            // l is reset on each call, since Sm2Decrypt writes the output length into it.
            uint32_t l = 32;
            Sm2Decrypt(d.data(), raw.data(), (uint32_t)raw.size(), out.data(), &l);
        },
        [&] {
            // OpenSSL gets a fresh 64-byte buffer on each call, with l set to its capacity.
            Bytes o(64);
            size_t l = o.size();
            if (EVP_PKEY_decrypt(dctx, o.data(), &l, der.data(), der.size()) != 1) {
                Die("openssl decrypt");
            }
        });
    EVP_PKEY_CTX_free(dctx);

    Row(
        "SM2 key generation",
        [&] {
            uint8_t dd[32], px[32], py[32];
            // Our side writes the scalar and both coordinates into stack buffers. OpenSSL's side
            // builds and frees a whole EVP_PKEY per call.
            if (Sm2GenerateKey(dd, px, py) != 0) {
                Die("sm2 keygen");
            }
        },
        [&] { EVP_PKEY_free(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); });
    EVP_PKEY_free(pkey);
}

// Key generation is timed first, each side in single runs and not interleaved. An OpenSSL key of
// the same size then drives our raw CRT and public entry points.
void BenchRsa(uint32_t bits, int keygenRuns) {
    uint32_t mb = bits / 8;
    // Buffers are the modulus size mb = bits/8, or half of it for the CRT parts: 128 and 64 bytes
    // for RSA-1024.
    Bytes n(mb), e(4), d(mb), p(mb / 2), q(mb / 2), dp(mb / 2), dq(mb / 2), qi(mb / 2);
    double om, o90, tm, t90;
    Percentiles(
        [&] {
            if (RsaGenerateKeyPair(bits, n.data(), e.data(), d.data(), p.data(), q.data(), dp.data(), dq.data(),
                                   qi.data()) != 0) {
                Die("rsa keygen");
            }
        },
        keygenRuns, &om, &o90);
    Percentiles([&] { EVP_PKEY_free(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)bits)); }, keygenRuns, &tm,
                &t90);
    std::string name = "RSA-" + std::to_string(bits);
    RowFigures(name + " key generation, median (" + std::to_string(keygenRuns) + " runs)", om, tm);
    RowFigures(name + " key generation, 90th percentile", o90, t90);

    // OpenSSL's own key of the same size for the raw operations.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)bits);
    // Overwrites n and the CRT parts with OpenSSL's key, each padded to its full width. e and d
    // keep our last generated values; the operations below use e3 and the CRT parts instead.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    Bytes* slots[] = {&n, &p, &q, &dp, &dq, &qi};
    for (int i = 0; i < 6; i++) {
        BIGNUM* b = nullptr;
        EVP_PKEY_get_bn_param(pkey, names[i], &b);
        *slots[i] = BnBytes(b, i == 0 ? (int)mb : (int)mb / 2);
        BN_free(b);
    }
    // 65537 as three big-endian bytes, passed to RsaPublicOp with length 3.
    Bytes e3 = {0x01, 0x00, 0x01};
    Bytes m(mb), c(mb), back(mb), theirsC(mb);
    for (uint32_t i = 0; i < mb; i++) {
        m[i] = (uint8_t)(i * 7 + 3);
    }
    // A first byte of 1 keeps m below n, whose top byte is at least 0x80 for a modulus of exactly
    // bits bits.
    m[0] = 0x01;
    RsaPublicOp((uint16_t)mb, n.data(), e3.data(), 3, m.data(), c.data());
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_encrypt_init(ectx);
    EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_NO_PADDING);
    size_t tl = mb;
    EVP_PKEY_encrypt(ectx, theirsC.data(), &tl, m.data(), mb);
    RsaPrivateOp((uint16_t)mb, p.data(), q.data(), dp.data(), dq.data(), qi.data(), c.data(), back.data());
    // Our public result must match OpenSSL's raw encryption, and our private operation must turn
    // it back into m.
    if (c != theirsC || back != m) {
        Die("rsa operations disagree");
    }
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_decrypt_init(dctx);
    EVP_PKEY_CTX_set_rsa_padding(dctx, RSA_NO_PADDING);
    Row(
        name + " private operation (CRT)",
        [&] {
            RsaPrivateOp((uint16_t)mb, p.data(), q.data(), dp.data(), dq.data(), qi.data(), c.data(), back.data());
        },
        [&] {
            // l is the capacity of back and is reset on each call.
            size_t l = mb;
            EVP_PKEY_decrypt(dctx, back.data(), &l, c.data(), mb);
        });
    Row(
        name + " public operation (e = 65537)",
        [&] { RsaPublicOp((uint16_t)mb, n.data(), e3.data(), 3, m.data(), c.data()); },
        [&] {
            // Both public rows overwrite c; c is not read again after the private row.
            size_t l = mb;
            EVP_PKEY_encrypt(ectx, c.data(), &l, m.data(), mb);
        });
    EVP_PKEY_CTX_free(ectx);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(pkey);
}

}  // namespace

int main() {
    // AlgLibInit must return 0 before any entry point is called; AlgLibFinal ends the run.
    if (AlgLibInit() != 0) {
        Die("AlgLibInit");
    }
    printf("RSA and SM2 through the locked entry points: ours vs %s\n", OpenSSL_version(OPENSSL_VERSION));
    printf("Microseconds per operation (thread CPU time): median of %d runs (min-max), ours and OpenSSL taking "
           "turns.\n",
           benchtiming::kRuns);
    printf("Montgomery kernel on this processor: %s\n", AlgCpuBigPath());
    printf("| %-44s | %-28s | %-28s | %6s |\n", "operation", "ours us", "OpenSSL us", "ratio");
    printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(30, '-').c_str(),
           std::string(30, '-').c_str(), std::string(8, '-').c_str());
    BenchSm2();
    // With 41 and 21 key-generation runs, the medians come from t[20] and t[10].
    BenchRsa(1024, 41);
    BenchRsa(2048, 21);
    printf("Ratio = ours / OpenSSL (below 1: ours faster). OpenSSL's private operation includes its blinding.\n");
    AlgLibFinal();
    return 0;
}
