// Multi-precision and curve arithmetic against OpenSSL 3 on the same machine
// in the same run. Every pair is first checked for equal results, then timed;
// the table gives microseconds per operation (median, min and max of several
// interleaved runs) and the ratio ours/OpenSSL.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "libs/alg/alg_cpu.h"
#include "libs/alg/big_number.h"
#include "libs/alg/curve_point.h"

namespace {

using Clock = std::chrono::steady_clock;

// Deleters that let std::unique_ptr own an OpenSSL BIGNUM, one of our BigNumbers or a CurvePoint,
// so each temporary is released when its owner leaves scope. Die calls exit(), which skips these
// destructors.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BigFreer {
    void operator()(BigNumber* b) const { BigFree(b); }
};
using Big = std::unique_ptr<BigNumber, BigFreer>;
struct PointFreer {
    void operator()(CurvePoint* p) const { PointFree(p); }
};
using Point = std::unique_ptr<CurvePoint, PointFreer>;

// Prints the failing step to stderr and ends the process with status 1. Callers use it both for
// set-up failures and for disagreements between the two libraries.
void Die(const char* what) {
    fprintf(stderr, "bench_bignum: %s\n", what);
    exit(1);
}

// Every BigNumber in this file is made here, always with the same argument 0 to BigNew.
Big NewBig() { return Big(BigNew(0)); }

// Converts through big-endian bytes: BN_bn2bin writes BN_num_bytes(b) bytes and returns that
// count, which BigFromBytes reads back. The extra byte keeps the buffer non-empty when b is zero
// and BN_num_bytes gives 0. Any conversion failure ends the run.
Big ToBig(const BIGNUM* b) {
    Big x = NewBig();
    std::vector<uint8_t> buf((size_t)BN_num_bytes(b) + 1);
    int n = BN_bn2bin(b, buf.data());
    if (BigFromBytes((uint32_t)n, buf.data(), x.get()) != kBigOk) {
        Die("conversion");
    }
    return x;
}

// Reverse conversion: BigToBytes writes x into a buffer of four bytes per word of kBigMaxWords and
// returns the byte count n. BN_bin2bn then reads that many bytes as a big-endian magnitude into a
// new BIGNUM.
Bn ToBn(const BigNumber* x) {
    std::vector<uint8_t> buf(4 * kBigMaxWords);
    int n = BigToBytes((uint32_t)buf.size(), x, buf.data(), 0);
    return Bn(BN_bin2bn(buf.data(), n, nullptr));
}

// Compares by value: ours is converted to a temporary BIGNUM, freed at the end of the expression,
// and compared with BN_cmp. Any difference prints the step name and exits, so every timed pair
// that follows a Check starts from agreeing results.
void Check(const BigNumber* ours, const BIGNUM* theirs, const char* what) {
    if (BN_cmp(ToBn(ours).get(), theirs) != 0) {
        fprintf(stderr, "mismatch: %s\n", what);
        exit(1);
    }
}

// Times ours against theirs (medians of interleaved runs) and prints a row.
void Row(const std::string& op, const std::function<void()>& ours, const std::function<void()>& theirs,
         const char* note = "") {
    benchtiming::Stats o, t;
    // Compare fills o for ours and t for OpenSSL. The closures' results are not looked at here, so
    // agreement has to be checked before Row is called.
    benchtiming::Compare(ours, theirs, 0.05, &o, &t, 1 << 26);
    // The ratio divides the medians: 12.0 us for ours against 10.0 us prints 1.20, meaning ours is
    // slower.
    printf("| %-44s | %-28s | %-28s | %6.2f | %s\n", op.c_str(), benchtiming::Cell(o).c_str(),
           benchtiming::Cell(t).c_str(), o.median / t.median, note);
    // Flushing after each row shows results as they are measured, even when stdout is a pipe.
    fflush(stdout);
}

// A row of figures measured elsewhere (percentiles of single runs).
void RowFigures(const std::string& op, double ours, double theirs, const char* note = "") {
    // Uses the same column widths as Row but prints plain numbers to one decimal instead of median
    // cells. The ratio is again ours over theirs.
    printf("| %-44s | %-28.1f | %-28.1f | %6.2f | %s\n", op.c_str(), ours, theirs, ours / theirs, note);
}

// Holds OpenSSL's key: the eight components as owned BIGNUMs, plus the raw EVP_PKEY, which has no
// owner and is freed by hand at the end of BenchRsa.
struct RsaKey {
    Bn n, e, d, p, q, dp, dq, qinv;
    EVP_PKEY* pkey = nullptr;
};

// Generates a key of the given size with OpenSSL and copies out each component.
// EVP_PKEY_get_bn_param hands back a new BIGNUM, which the matching slot then owns.
RsaKey MakeRsa(int bits) {
    RsaKey k;
    k.pkey = EVP_RSA_gen((unsigned)bits);
    if (k.pkey == nullptr) {
        Die("rsa keygen");
    }
    // names and slots are parallel arrays: entry i of one must name the component stored by entry
    // i of the other, for example FACTOR1 into p and COEFFICIENT1 into qinv.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    Bn* slots[] = {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    for (int i = 0; i < 8; i++) {
        BIGNUM* b = nullptr;
        if (EVP_PKEY_get_bn_param(k.pkey, names[i], &b) != 1) {
            Die("rsa param");
        }
        slots[i]->reset(b);
    }
    return k;
}

// The CRT private operation from our primitives, as the RSA code does it.
struct OurCrt {
    // p through qinv are copies of the key components. m1, m2, h and t are scratch values made
    // once in the constructor and reused by every Run.
    Big p, q, dp, dq, qinv, m1, m2, h, t;
    explicit OurCrt(const RsaKey& k)
        : p(ToBig(k.p.get())), q(ToBig(k.q.get())), dp(ToBig(k.dp.get())), dq(ToBig(k.dq.get())),
          qinv(ToBig(k.qinv.get())), m1(NewBig()), m2(NewBig()), h(NewBig()), t(NewBig()) {}
    // Garner's recombination: m1 = c^dp mod p, m2 = c^dq mod q, t = (m1 - m2) * qinv modulo p,
    // then m = t*q + m2. Here c goes to BigPowMod unreduced, whereas TheirCrt reduces it by each
    // prime first.
    void Run(const BigNumber* c, BigNumber* m) {
        BigPowMod(c, dp.get(), p.get(), m1.get());
        BigPowMod(c, dq.get(), q.get(), m2.get());
        // h can be negative, since m1 and m2 are reduced by different moduli.
        BigSub(m1.get(), m2.get(), h.get());
        BigMulAddDiv(h.get(), qinv.get(), nullptr, p.get(), p.get(), t.get());
        // A negative t is lifted by adding p once, because the recombination needs t non-negative
        // for m to equal OpenSSL's result.
        if (BigSign(t.get()) < 0) {
            BigAdd(t.get(), p.get(), t.get());
        }
        BigMul(t.get(), q.get(), h.get());
        BigAdd(h.get(), m2.get(), m);
    }
};

// The same with OpenSSL's BIGNUM and cached Montgomery contexts.
struct TheirCrt {
    // k is a reference, so the RsaKey must outlive this object. BenchRsa keeps both in the same
    // scope.
    const RsaKey& k;
    BN_CTX* ctx;
    // Montgomery contexts for p and q are built once in the constructor, which keeps their set-up
    // out of the timed Run. The destructor frees them.
    BN_MONT_CTX* mp;
    BN_MONT_CTX* mq;
    Bn m1, m2, h;
    TheirCrt(const RsaKey& key, BN_CTX* c) : k(key), ctx(c), m1(BN_new()), m2(BN_new()), h(BN_new()) {
        mp = BN_MONT_CTX_new();
        mq = BN_MONT_CTX_new();
        BN_MONT_CTX_set(mp, k.p.get(), ctx);
        BN_MONT_CTX_set(mq, k.q.get(), ctx);
    }
    ~TheirCrt() {
        BN_MONT_CTX_free(mp);
        BN_MONT_CTX_free(mq);
    }
    // Follows the same steps as OurCrt::Run. c is first reduced mod p and mod q, and h holds each
    // reduced copy in turn.
    void Run(const BIGNUM* c, BIGNUM* m) {
        BN_mod(h.get(), c, k.p.get(), ctx);
        BN_mod_exp_mont(m1.get(), h.get(), k.dp.get(), k.p.get(), ctx, mp);
        BN_mod(h.get(), c, k.q.get(), ctx);
        BN_mod_exp_mont(m2.get(), h.get(), k.dq.get(), k.q.get(), ctx, mq);
        // BN_mod_sub keeps the difference in [0, p), so no sign fix-up is needed here.
        BN_mod_sub(h.get(), m1.get(), m2.get(), k.p.get(), ctx);
        BN_mod_mul(h.get(), h.get(), k.qinv.get(), k.p.get(), ctx);
        BN_mul(h.get(), h.get(), k.q.get(), ctx);
        BN_add(m, h.get(), m2.get());
    }
};

// Checks and times one key size: exponentiation with d, the CRT private operation (against the
// same steps in BIGNUM and against EVP decryption), and the public operation. c is a random value
// below n and is shared by every step.
void BenchRsa(int bits, BN_CTX* ctx) {
    RsaKey k = MakeRsa(bits);
    Bn c(BN_new());
    BN_rand_range(c.get(), k.n.get());
    Big bc = ToBig(c.get()), bn = ToBig(k.n.get()), be = ToBig(k.e.get()), bd = ToBig(k.d.get());
    Big out = NewBig();
    Bn want(BN_new());

    // Modular exponentiation with a full-size exponent (the private exponent).
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    // One Montgomery context for n serves every BN_mod_exp_mont call below; it is freed at the
    // end.
    BN_MONT_CTX_set(mont, k.n.get(), ctx);
    // Each pair is computed once and compared before any timing starts.
    BN_mod_exp_mont(want.get(), c.get(), k.d.get(), k.n.get(), ctx, mont);
    BigPowMod(bc.get(), bd.get(), bn.get(), out.get());
    Check(out.get(), want.get(), "powmod");
    // The same closure is timed in both rows, so the two ratios differ only through OpenSSL's
    // side.
    auto ourPow = [&] { BigPowMod(bc.get(), bd.get(), bn.get(), out.get()); };
    std::string name = "modexp " + std::to_string(bits) + " (BN_mod_exp_mont)";
    Row(name, ourPow, [&] { BN_mod_exp_mont(want.get(), c.get(), k.d.get(), k.n.get(), ctx, mont); });
    name = "modexp " + std::to_string(bits) + " (BN_mod_exp_mont_consttime)";
    Row(name, ourPow, [&] { BN_mod_exp_mont_consttime(want.get(), c.get(), k.d.get(), k.n.get(), ctx, mont); },
        "reference");

    // CRT private operation.
    OurCrt oc(k);
    TheirCrt tc(k, ctx);
    // Both CRT results must match. out then still holds c^d mod n, which the EVP check below
    // compares against.
    oc.Run(bc.get(), out.get());
    tc.Run(c.get(), want.get());
    Check(out.get(), want.get(), "crt");
    auto ourCrt = [&] { oc.Run(bc.get(), out.get()); };
    name = "RSA-" + std::to_string(bits) + " private CRT (BN, same steps)";
    Row(name, ourCrt, [&] { tc.Run(c.get(), want.get()); });

    // in holds c left-padded to exactly bits/8 bytes, the modulus size that raw RSA input takes.
    // outb has 16 spare bytes.
    std::vector<uint8_t> in((size_t)bits / 8), outb((size_t)bits / 8 + 16);
    BN_bn2binpad(c.get(), in.data(), (int)in.size());
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_decrypt_init(pc);
    // RSA_NO_PADDING makes decryption the bare private operation c^d mod n, so its output can be
    // compared with our CRT result.
    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_NO_PADDING);
    size_t olen = outb.size();
    if (EVP_PKEY_decrypt(pc, outb.data(), &olen, in.data(), in.size()) != 1) {
        Die("evp decrypt");
    }
    // The EVP output is read back as a BIGNUM, so its leading zero padding drops out of the
    // comparison.
    Check(out.get(), Bn(BN_bin2bn(outb.data(), (int)olen, nullptr)).get(), "evp crt");
    name = "RSA-" + std::to_string(bits) + " private (EVP, blinded, const-time)";
    Row(name, ourCrt,
        [&] {
            // l is reset on each call because EVP_PKEY_decrypt overwrites it with the output
            // length.
            size_t l = outb.size();
            EVP_PKEY_decrypt(pc, outb.data(), &l, in.data(), in.size());
        },
        "reference");
    // pc is freed here, and the same variable then holds the encryption context below.
    EVP_PKEY_CTX_free(pc);

    // Public operation, e = 65537.
    BN_mod_exp_mont(want.get(), c.get(), k.e.get(), k.n.get(), ctx, mont);
    // e comes from OpenSSL's key. The row names assume it is 65537, OpenSSL's default public
    // exponent.
    BigPowMod(bc.get(), be.get(), bn.get(), out.get());
    Check(out.get(), want.get(), "public");
    auto ourPub = [&] { BigPowMod(bc.get(), be.get(), bn.get(), out.get()); };
    name = "RSA-" + std::to_string(bits) + " public e=65537 (BN)";
    Row(name, ourPub, [&] { BN_mod_exp_mont(want.get(), c.get(), k.e.get(), k.n.get(), ctx, mont); });
    // Raw public operation through EVP on the same padded bytes of c, timed against the same
    // ourPub closure.
    pc = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_encrypt_init(pc);
    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_NO_PADDING);
    name = "RSA-" + std::to_string(bits) + " public e=65537 (EVP)";
    Row(name, ourPub,
        [&] {
            size_t l = outb.size();
            EVP_PKEY_encrypt(pc, outb.data(), &l, in.data(), in.size());
        },
        "reference");
    EVP_PKEY_CTX_free(pc);
    // Frees the Montgomery context and the key, which are held by raw pointers; the Bn and Big
    // values free themselves.
    BN_MONT_CTX_free(mont);
    EVP_PKEY_free(k.pkey);
}

// Takes v by value, so sorting leaves the caller's vector untouched. It then rounds q*(size-1) to
// the nearest index: with 101 runs, q = 0.5 gives 50.5, truncated to 50, and q = 0.9 gives 90.5,
// truncated to 90.
double Percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[i];
}

// Each of the 101 runs times ours until one 512-bit prime is found. OpenSSL's 101 runs follow, not
// interleaved, so only single-run percentiles are reported.
void BenchPrimes(BN_CTX* ctx) {
    // A 512-bit prime as the RSA key generator finds one: a random start of
    // exactly 512 bits from the OS generator, then the next prime, with a new
    // start when the 51 candidates hold none.
    const int runs = 101;
    std::vector<double> ours, theirs;
    Big start = NewBig(), p = NewBig();
    for (int i = 0; i < runs; i++) {
        auto t0 = Clock::now();
        for (;;) {
            BigRandDigits(512, 2, start.get());
            // Success needs both a prime from BigNextPrime (return 1) and exactly 512 bits. A
            // prime that comes out at any other length makes the loop draw a new start.
            if (BigNextPrime(start.get(), p.get()) == 1 && BigBits(p.get()) == 512) {
                break;
            }
        }
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e6);
        // Each prime found is confirmed by OpenSSL's test after the clock has stopped, so the
        // check is not counted in our time.
        if (BN_check_prime(ToBn(p.get()).get(), ctx, nullptr) != 1) {
            Die("our prime is composite");
        }
    }
    Bn q(BN_new());
    for (int i = 0; i < runs; i++) {
        auto t0 = Clock::now();
        // OpenSSL's prime is neither checked nor used; only the time counts.
        BN_generate_prime_ex(q.get(), 512, 0, nullptr, nullptr, nullptr);
        theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e6);
    }
    RowFigures("prime 512 median (BN_generate_prime_ex)", Percentile(ours, 0.5), Percentile(theirs, 0.5),
               "ours 2 MR rounds, OpenSSL 64");
    RowFigures("prime 512 90th percentile", Percentile(ours, 0.9), Percentile(theirs, 0.9));
}

// Builds our curve from the SM2 parameters in OpenSSL's group. It then checks and times
// fixed-base, variable-base and double-scalar multiplication against EC_POINT_mul with the same
// scalars and the same point.
void BenchSm2(BN_CTX* ctx) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    Bn p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.get(), gy.get(), ctx);
    const BIGNUM* order = EC_GROUP_get0_order(g);

    Curve curve;
    Big bp = ToBig(p.get()), ba = ToBig(a.get()), bb = ToBig(b.get());
    // Our curve is given a, b and p in that order, copied from OpenSSL's group, so both sides work
    // on the same curve.
    if (CurveInit(&curve, ba.get(), bb.get(), bp.get(), 0) != kBigOk) {
        Die("curve");
    }
    Point base(PointNew());
    PointSet(&curve, ToBig(gx.get()).get(), ToBig(gy.get()).get(), 0, base.get());
    // Only the fixed-base table set-up is timed here, once. It is printed as its own row at the
    // end.
    auto t0 = Clock::now();
    CurveSetBase(&curve, base.get());
    double setup = std::chrono::duration<double>(Clock::now() - t0).count() * 1e6;

    // k and k2 are random scalars below the group order. k2 also makes the variable base point pt
    // = k2*G, whose affine coordinates are copied into ours.
    Bn k(BN_new()), k2(BN_new());
    BN_rand_range(k.get(), order);
    BN_rand_range(k2.get(), order);
    Big bk = ToBig(k.get()), bk2 = ToBig(k2.get());
    EC_POINT* r = EC_POINT_new(g);
    EC_POINT* pt = EC_POINT_new(g);
    EC_POINT_mul(g, pt, k2.get(), nullptr, nullptr, ctx);
    Bn px(BN_new()), py(BN_new());
    EC_POINT_get_affine_coordinates(g, pt, px.get(), py.get(), ctx);
    Point ours(PointNew()), res(PointNew());
    PointSet(&curve, ToBig(px.get()).get(), ToBig(py.get()).get(), 0, ours.get());
    Big x = NewBig(), y = NewBig();
    Bn wx(BN_new()), wy(BN_new());

    // Compares res, our latest result, with r, OpenSSL's latest result, one affine coordinate at a
    // time.
    auto check = [&](const char* what) {
        PointGet(&curve, res.get(), x.get(), y.get());
        EC_POINT_get_affine_coordinates(g, r, wx.get(), wy.get(), ctx);
        Check(x.get(), wx.get(), what);
        Check(y.get(), wy.get(), what);
    };

    // EC_POINT_mul with only the first scalar computes k*G.
    EC_POINT_mul(g, r, k.get(), nullptr, nullptr, ctx);
    PointMulBase(&curve, bk.get(), res.get());
    check("sm2 fixed base");
    Row("SM2 k*G fixed base (EC_POINT_mul)", [&] { PointMulBase(&curve, bk.get(), res.get()); },
        [&] { EC_POINT_mul(g, r, k.get(), nullptr, nullptr, ctx); });

    // With a null first scalar it computes k*pt.
    EC_POINT_mul(g, r, nullptr, pt, k.get(), ctx);
    PointMul(&curve, bk.get(), ours.get(), res.get());
    check("sm2 variable base");
    Row("SM2 k*P variable base (EC_POINT_mul)", [&] { PointMul(&curve, bk.get(), ours.get(), res.get()); },
        [&] { EC_POINT_mul(g, r, nullptr, pt, k.get(), ctx); });

    // With both scalars it computes k*G + k2*pt, which PointMul2 is checked against.
    EC_POINT_mul(g, r, k.get(), pt, k2.get(), ctx);
    PointMul2(&curve, bk.get(), bk2.get(), ours.get(), res.get());
    check("sm2 double");
    Row("SM2 s*G + t*P (EC_POINT_mul)", [&] { PointMul2(&curve, bk.get(), bk2.get(), ours.get(), res.get()); },
        [&] { EC_POINT_mul(g, r, k.get(), pt, k2.get(), ctx); }, "verification shape");
    // Set-up gets its own row with dashes in place of OpenSSL's time and the ratio.
    printf("| %-44s | %-28.1f | %-28s | %6s | %s\n", "SM2 fixed-base table set-up (once)", setup, "-", "-",
           "per curve, not per operation");

    EC_POINT_free(r);
    EC_POINT_free(pt);
    CurveFree(&curve);
    EC_GROUP_free(g);
}

}  // namespace

int main() {
    // BigSystemInit must succeed before any BigNumber is made, and BigSystemExit is the last call.
    // One BN_CTX serves every OpenSSL call in the run.
    if (BigSystemInit(512, 256) != kBigOk) {
        Die("init");
    }
    BN_CTX* ctx = BN_CTX_new();
    printf("Multi-precision and curve arithmetic: ours vs %s\n", OpenSSL_version(OPENSSL_VERSION));
    printf("Microseconds per operation (thread CPU time): median of %d runs (min-max), ours and OpenSSL taking "
           "turns; ratio = ours / OpenSSL from the medians (below 1: ours faster).\n",
           benchtiming::kRuns);
    printf("Montgomery kernel on this processor: %s\n", AlgCpuBigPath());
    printf("| %-44s | %-28s | %-28s | %6s |\n", "operation", "ours us", "OpenSSL us", "ratio");
    // The dash widths 46, 30, 30 and 8 are the column widths 44, 28, 28 and 6 plus their
    // surrounding spaces.
    printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(30, '-').c_str(),
           std::string(30, '-').c_str(), std::string(8, '-').c_str());
    BenchRsa(1024, ctx);
    BenchRsa(2048, ctx);
    BenchPrimes(ctx);
    BenchSm2(ctx);
    BN_CTX_free(ctx);
    BigSystemExit();
    return 0;
}
