// Multi-precision integers against OpenSSL's BIGNUM, the edge cases of the
// arithmetic's contract, and refusal of hostile sizes.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>

#include "libs/alg/alg_cpu.h"
#include "libs/alg/big_internal.h"
#include "libs/alg/big_mont.h"
#include "libs/alg/big_number.h"
#include "tests/alg/alg_test_util.h"
#include "tests/alg/bignum_oracle.h"

using namespace bignum_test;

namespace {

// Shared fixture for the BigNumber tests: it initialises the big-number system once for the whole
// suite and gives each test a fresh OpenSSL BN_CTX for the oracle's multiply, divide and modular
// calls.
class BigTest : public ::testing::Test {
protected:
    // Every BigTest allocation depends on this init succeeding. GeneratorSequenceIsFixed exits and
    // re-inits with these same arguments, so tests that run after it still see the same capacity.
    static void SetUpTestSuite() { ASSERT_EQ(kBigOk, BigSystemInit(512, 256)); }
    static void TearDownTestSuite() { BigSystemExit(); }

    // A new context per test means no oracle scratch state carries over from one test to the next.
    void SetUp() override { ctx_ = BN_CTX_new(); }
    void TearDown() override { BN_CTX_free(ctx_); }

    // The result rc/x must equal the oracle's value when it fits the
    // capacity, and be refused with kBigErrRange when it does not.
    static void ExpectResult(int rc, const BigNumber* x, const BIGNUM* want, const char* what, int iter) {
        // Capacity is 32 * kBigMaxWords bits. Any oracle result wider than that cannot be stored,
        // so the library must report kBigErrRange rather than a truncated value. For example, a
        // sum one bit longer than capacity lands here.
        if (BN_num_bits(want) > (int)(32 * kBigMaxWords)) {
            EXPECT_EQ(kBigErrRange, rc) << what << " #" << iter;
            return;
        }
        // An ASSERT inside this void helper only returns from the helper, so the calling loop goes
        // on to its next iteration.
        ASSERT_EQ(kBigOk, rc) << what << " #" << iter;
        // Hex renders both BIGNUM and BigNumber with a leading '-' for negatives, so this one
        // comparison checks sign and magnitude together.
        EXPECT_EQ(Hex(want), Hex(x)) << what << " #" << iter;
        // A zero carrying a stray sign would print the same as zero, so the length is checked
        // directly as well.
        if (BN_is_zero(want)) {
            EXPECT_EQ(0u, x->len) << "zero is never negative";
        }
    }

    BN_CTX* ctx_ = nullptr;
};

// ---- Edge cases of the contract ----

TEST_F(BigTest, BytesConversionEdges) {
    Big x = NewBig();
    // The input is big-endian, and its two leading zero bytes must be ignored: 0x0102 = 258.
    const uint8_t in[] = {0x00, 0x00, 0x01, 0x02};
    ASSERT_EQ(kBigOk, BigFromBytes(4, in, x.get()));
    EXPECT_EQ(258, BigSize(x.get()));
    // The 0xEE fill makes any byte the conversion fails to write visible in the comparisons below.
    uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // With the last argument 1 the output is left-padded to the full 4 bytes. With 0 (two lines
    // down) only the 2 significant bytes are written and counted.
    EXPECT_EQ(4, BigToBytes(4, x.get(), out, 1));
    EXPECT_EQ(0, memcmp(out, in, 4));
    EXPECT_EQ(2, BigToBytes(4, x.get(), out, 0));
    EXPECT_EQ(0x01, out[0]);
    EXPECT_EQ(0x02, out[1]);
    Big zero = NewBig();
    memset(out, 0xEE, sizeof(out));
    // Zero padded to 4 bytes is four zero bytes. Unpadded, zero has no significant bytes, so the
    // count is 0.
    EXPECT_EQ(4, BigToBytes(4, zero.get(), out, 1));
    EXPECT_EQ(0, memcmp(out, "\0\0\0\0", 4));
    EXPECT_EQ(0, BigToBytes(4, zero.get(), out, 0));
    // A zero-length input with a null buffer is accepted and gives zero.
    EXPECT_EQ(kBigOk, BigFromBytes(0, nullptr, x.get()));
    EXPECT_EQ(0u, x->len);
}

TEST_F(BigTest, TooLongValuesAreRefusedNotFatal) {
    Big x = NewBig(7);
    // Every byte is non-zero, so the value needs one byte more than capacity.
    std::vector<uint8_t> huge(4 * kBigMaxWords + 1, 0x5A);
    EXPECT_EQ(kBigErrRange, BigFromBytes((uint32_t)huge.size(), huge.data(), x.get()));
    EXPECT_EQ(7, BigSize(x.get())) << "a refused operation leaves its destination alone";
    // Leading zero bytes do not count against the capacity.
    std::vector<uint8_t> padded(4 * kBigMaxWords + 100, 0);
    padded.back() = 9;
    // Only significant bytes are measured against capacity. Here 4 * kBigMaxWords + 99 zero bytes
    // followed by 9 give just the value 9.
    EXPECT_EQ(kBigOk, BigFromBytes((uint32_t)padded.size(), padded.data(), x.get()));
    EXPECT_EQ(9, BigSize(x.get()));
    // A 33-byte value does not fit 32 bytes.
    std::vector<uint8_t> v33(33, 0xFF);
    // 33 bytes fit the number's own capacity. The refusal being tested is the 32-byte output
    // buffer, and it applies in both padded and unpadded mode.
    ASSERT_EQ(kBigOk, BigFromBytes(33, v33.data(), x.get()));
    uint8_t out[32];
    EXPECT_EQ(kBigErrRange, BigToBytes(32, x.get(), out, 1));
    EXPECT_EQ(kBigErrRange, BigToBytes(32, x.get(), out, 0));
}

// Hand-built number with length 1, capacity 1 and value 7. Its storage is static so the pointer
// stays valid for the whole run, and it is never passed to BigFree. It gives the length-check
// tests below an odd modulus that is otherwise well formed.
BigNumber* n7() {
    static uint32_t w = 7;
    static BigNumber n = {1, 1, &w};
    return &n;
}

TEST_F(BigTest, HostileSizesGiveErrors) {
    Big max = NewBig();
    // All ones at full capacity is the largest storable magnitude, so adding even 1 to it
    // overflows.
    std::vector<uint8_t> ones(4 * kBigMaxWords, 0xFF);
    ASSERT_EQ(kBigOk, BigFromBytes((uint32_t)ones.size(), ones.data(), max.get()));
    // r starts at 5. The checks of its value further down show that none of the refused calls
    // touched it.
    Big r = NewBig(5);
    Big one = NewBig(1);
    Big zero = NewBig(0);
    Big neg = NewBig(-3);
    Big even = NewBig(10);
    EXPECT_EQ(kBigErrRange, BigAdd(max.get(), one.get(), r.get()));
    EXPECT_EQ(kBigErrRange, BigIncr(max.get(), 1, r.get()));
    EXPECT_EQ(kBigErrRange, BigMul(max.get(), max.get(), r.get()));
    EXPECT_EQ(kBigErrRange, BigMulInt(max.get(), 2, r.get()));
    EXPECT_EQ(kBigErrRange, BigShiftWords(max.get(), 1, r.get()));
    // A shift of 0x7FFFFFFF words must be refused by its size alone, even for the value 1.
    EXPECT_EQ(kBigErrRange, BigShiftWords(one.get(), 0x7FFFFFFF, r.get()));
    // 2^(32 * kBigMaxWords) needs one bit more than capacity. Negative exponents are a parameter
    // error rather than a range error.
    EXPECT_EQ(kBigErrRange, BigPow2(32 * kBigMaxWords, r.get()));
    EXPECT_EQ(kBigErrParam, BigPow2(-1, r.get()));
    EXPECT_EQ(kBigErrRange, BigPowInt(3, 0x7FFFFFFF, r.get()));
    EXPECT_EQ(kBigErrParam, BigPowInt(3, -1, r.get()));
    EXPECT_EQ(5, BigSize(r.get()));
    EXPECT_EQ(kBigErrDivZero, BigDivide(r.get(), zero.get(), nullptr));
    // The dividend and divisor being the same object is refused. The quotient pointer may be null.
    EXPECT_EQ(kBigErrParam, BigDivide(r.get(), r.get(), nullptr));
    EXPECT_EQ(kBigErrDivZero, BigDivInt(r.get(), 0, r.get(), nullptr));
    int32_t rem;
    EXPECT_EQ(kBigErrDivZero, BigRemInt(r.get(), 0, &rem));
    EXPECT_EQ(kBigErrDivZero, BigMulAddDiv(r.get(), r.get(), nullptr, zero.get(), nullptr, one.get()));
    EXPECT_EQ(kBigErrParam, BigMulAddDiv(r.get(), r.get(), nullptr, one.get(), nullptr, one.get()));
    // Argument order is base, exponent, modulus, result. These three calls use a negative
    // exponent, a zero modulus, and a result that is the modulus object itself.
    EXPECT_EQ(kBigErrParam, BigPowMod(r.get(), neg.get(), even.get(), r.get()));
    EXPECT_EQ(kBigErrParam, BigPowMod(r.get(), one.get(), zero.get(), r.get()));
    EXPECT_EQ(kBigErrParam, BigPowMod(r.get(), one.get(), even.get(), even.get()));
    // A Montgomery modulus must be odd and greater than 1, so 10, 1 and 0 are all refused.
    EXPECT_EQ(kBigErrParam, MontPrepare(even.get(), nullptr));
    EXPECT_EQ(kBigErrParam, MontPrepare(one.get(), nullptr));
    EXPECT_EQ(kBigErrParam, MontPrepare(zero.get(), nullptr));
    // The base must lie in 2..256: 257 and 1 are parameter errors. A digit count too large to hold
    // is a range error instead.
    EXPECT_EQ(kBigErrParam, BigRandDigits(10, 257, r.get()));
    EXPECT_EQ(kBigErrParam, BigRandDigits(10, 1, r.get()));
    EXPECT_EQ(kBigErrRange, BigRandDigits(0x7FFFFFFF, 256, r.get()));
    // No non-negative value lies below zero.
    EXPECT_EQ(kBigErrRange, BigRandBelow(zero.get(), r.get()));
    EXPECT_EQ(kBigErrParam, BigSmallPrimes(1 << 30));
    int sym;
    // The Jacobi symbol is only defined for odd moduli.
    EXPECT_EQ(kBigErrParam, BigJacobi(r.get(), even.get(), &sym));
    EXPECT_EQ(kBigErrDivZero, BigInvMod(r.get(), zero.get(), r.get()));
    EXPECT_EQ(kBigErrParam, BigAdd(nullptr, one.get(), r.get()));
    EXPECT_EQ(kBigErrParam, BigToBytes(4, nullptr, nullptr, 1));
    // A number the caller made with a smaller capacity is respected too.
    uint32_t words[2] = {0, 0};
    // Caller-owned number with length 0 and capacity 2 words. Results must respect this smaller
    // capacity, not kBigMaxWords.
    BigNumber small = {0, 2, words};
    EXPECT_EQ(kBigErrRange, BigCopy(max.get(), &small));
    Big maxLess = NewBig();
    // max - 1 is below the odd modulus max, so the power is valid. Its result is max - 1 itself,
    // which needs far more than the 2 words that small holds.
    BigDecr(max.get(), 1, maxLess.get());
    EXPECT_EQ(kBigErrRange, BigPowMod(maxLess.get(), one.get(), max.get(), &small));
    // A length word that claims more than the number holds is refused
    // before anything is read through it.
    BigNumber liar = {1000, 2, words};
    EXPECT_EQ(kBigErrRange, BigAdd(&liar, one.get(), r.get()));
    EXPECT_EQ(kBigErrRange, BigMul(&liar, &liar, r.get()));
    EXPECT_EQ(kBigErrRange, BigDivide(r.get(), &liar, nullptr));
    EXPECT_EQ(kBigErrRange, BigPowMod(&liar, one.get(), n7(), r.get()));
    // The output buffer aliases the liar's own words. The refusal has to happen before anything is
    // written.
    EXPECT_EQ(kBigErrRange, BigToBytes(8, &liar, reinterpret_cast<uint8_t*>(words), 1));
    EXPECT_EQ(kBigErrRange, BigIsPrime(&liar));
    EXPECT_EQ(kBigErrRange, MontPrepare(&liar, nullptr));
    // BigBits has no error code, so a malformed number reports 0 bits.
    EXPECT_EQ(0u, BigBits(&liar));
    EXPECT_EQ(5, BigSize(r.get()));
    // Inputs outside [0, n) of the Montgomery operations.
    Big n = NewBig(1000003);
    // MontPrepare fixes the modulus that later Mont* calls, which take no modulus argument, work
    // against. It must come before them.
    ASSERT_EQ(kBigOk, MontPrepare(n.get(), nullptr));
    // n itself is not below n, and a negative operand is below 0. Both are refused.
    EXPECT_EQ(kBigErrRange, MontMul(n.get(), one.get(), r.get()));
    EXPECT_EQ(kBigErrRange, MontAdd(neg.get(), one.get(), r.get()));
}

TEST_F(BigTest, CompareSizeSignBits) {
    Big a = NewBig(-5), b = NewBig(0), c = NewBig(3);
    // BigCompare is signed: -5 < 0 < 3.
    EXPECT_EQ(-1, BigCompare(a.get(), b.get()));
    EXPECT_EQ(-1, BigCompare(b.get(), c.get()));
    EXPECT_EQ(1, BigCompare(c.get(), a.get()));
    EXPECT_EQ(0, BigCompare(c.get(), c.get()));
    Big p30 = NewBig(), p40 = NewBig();
    BigPow2(30, p30.get());
    // BigSize returns the value as an int. 2^30 fits, but 2^40 comes back as -(2^30) once negated,
    // not as a wrapped value.
    EXPECT_EQ(1 << 30, BigSize(p30.get()));
    BigPow2(40, p40.get());
    BigNegate(p40.get(), p40.get());
    EXPECT_EQ(-(1 << 30), BigSize(p40.get()));
    // A null number reads as 0.
    EXPECT_EQ(0, BigSize(nullptr));
    EXPECT_EQ(-1, BigSign(a.get()));
    // Zero counts as non-negative, so its sign is 1.
    EXPECT_EQ(1, BigSign(b.get()));
    EXPECT_EQ(41u, BigBits(p40.get()));
    EXPECT_EQ(0u, BigBits(b.get()));
    Big m = NewBig(INT32_MIN);
    // INT32_MIN converts with magnitude 2^31, which has no positive int32 counterpart.
    EXPECT_EQ("-80000000", Hex(m.get()));
    Big nz = NewBig();
    BigNegate(b.get(), nz.get());
    EXPECT_EQ(0u, nz->len) << "negating zero gives an unsigned zero";
}

TEST_F(BigTest, DivisionAliasingForms) {
    // BigDivide(x, y, y): remainder in x, y untouched.
    Big x = NewBig(1000), y = NewBig(7);
    // BigDivide leaves the remainder in x. Passing y as the quotient destination discards the
    // quotient, so y keeps its value: 1000 % 7 = 6 in x, 7 still in y.
    ASSERT_EQ(kBigOk, BigDivide(x.get(), y.get(), y.get()));
    EXPECT_EQ(1000 % 7, BigSize(x.get()));
    EXPECT_EQ(7, BigSize(y.get()));
    // BigMulAddDiv(x, y, y, w, w, r): r = x*y mod w, y not added.
    Big a = NewBig(123456), b = NewBig(654321), w = NewBig(1000003), r = NewBig();
    // Here z == y means y is not added, and q == w means the quotient is dropped, so w keeps its
    // value and r gets 123456 * 654321 mod 1000003.
    ASSERT_EQ(kBigOk, BigMulAddDiv(a.get(), b.get(), b.get(), w.get(), w.get(), r.get()));
    EXPECT_EQ((int32_t)((123456LL * 654321LL) % 1000003), BigSize(r.get()));
    EXPECT_EQ(1000003, BigSize(w.get()));
    // q and r the same object receive the quotient.
    Big c = NewBig(5), qr = NewBig();
    // When q and r are the same object, the quotient wins.
    ASSERT_EQ(kBigOk, BigMulAddDiv(a.get(), b.get(), c.get(), w.get(), qr.get(), qr.get()));
    EXPECT_EQ((int32_t)((123456LL * 654321LL + 5) / 1000003), BigSize(qr.get()));
    // Truncated division of negatives: quotient toward zero, remainder with x's sign.
    Big n = NewBig(-17), d = NewBig(5), q = NewBig();
    // -17 / 5 gives q = -3 and remainder -2, since -3 * 5 + (-2) = -17. The remainder overwrites
    // n.
    ASSERT_EQ(kBigOk, BigDivide(n.get(), d.get(), q.get()));
    EXPECT_EQ(-3, BigSize(q.get()));
    EXPECT_EQ(-2, BigSize(n.get()));
    int32_t rem = 0;
    Big m = NewBig(-17);
    // The quotient may overwrite the dividend. The int remainder keeps the dividend's sign.
    ASSERT_EQ(kBigOk, BigDivInt(m.get(), 5, m.get(), &rem));
    EXPECT_EQ(-3, BigSize(m.get()));
    EXPECT_EQ(-2, rem);
}

TEST_F(BigTest, XgcdInverseForm) {
    struct {
        int32_t x, y, inv;
    } cases[] = {{3, 7, 5}, {-3, 7, 2}, {10, 17, 12}, {1, 2, 1}, {4, 6, 0}};
    for (const auto& t : cases) {
        Big x = NewBig(t.x), y = NewBig(t.y), z = NewBig();
        // All three outputs are the same object. In that form z ends up holding the inverse of x
        // mod y, or 0 when none exists. The return value equals the gcd in each of these cases.
        int g = BigXgcd(x.get(), y.get(), z.get(), z.get(), z.get());
        EXPECT_EQ(t.inv == 0 ? 2 : 1, g) << t.x << " mod " << t.y;
        EXPECT_EQ(t.inv, BigSize(z.get())) << t.x << " mod " << t.y;
    }
}

TEST_F(BigTest, PowModEdges) {
    Big x = NewBig(12345), e = NewBig(0), n = NewBig(1000003), w = NewBig();
    // Any base to the exponent 0 gives 1 when the modulus is above 1.
    ASSERT_EQ(kBigOk, BigPowMod(x.get(), e.get(), n.get(), w.get()));
    EXPECT_EQ(1, BigSize(w.get()));
    Big zero = NewBig(0), e5 = NewBig(5);
    ASSERT_EQ(kBigOk, BigPowMod(zero.get(), e5.get(), n.get(), w.get()));
    EXPECT_EQ(0, BigSize(w.get()));
    // An even modulus gives what plain square-and-multiply gives.
    Big even = NewBig(1000000), e13 = NewBig(13);
    // Montgomery form needs an odd modulus, so an even one must still give exact results. The loop
    // below computes the same power one step at a time in 64-bit arithmetic.
    ASSERT_EQ(kBigOk, BigPowMod(x.get(), e13.get(), even.get(), w.get()));
    uint64_t want = 1;
    for (int i = 0; i < 13; i++) {
        want = want * 12345 % 1000000;
    }
    EXPECT_EQ((int32_t)want, BigSize(w.get()));
    Big one = NewBig(1);
    // Everything reduces to 0 modulo 1.
    ASSERT_EQ(kBigOk, BigPowMod(x.get(), e13.get(), one.get(), w.get()));
    EXPECT_EQ(0, BigSize(w.get()));
}

TEST_F(BigTest, GeneratorSequenceIsFixed) {
    // Unseeded, the test-base generator starts from its fixed state; the
    // first regeneration gives w[13] - w[0] as the first word.
    BigSystemExit();
    ASSERT_EQ(kBigOk, BigSystemInit(512, 256));
    uint32_t w[37];
    w[0] = 0x55555555u;
    w[1] = 305419896u;
    for (int i = 2; i < 37; i++) {
        w[i] = w[i - 1] + w[i - 2] + 0x1379BDF1u;
    }
    EXPECT_EQ(w[13] - w[0], BigRandWord());
    // Reseeding with the same value must replay the same 100 words. A seed one apart must change
    // at least the first word.
    BigRandSeed(0x12345678u);
    std::vector<uint32_t> first;
    for (int i = 0; i < 100; i++) {
        first.push_back(BigRandWord());
    }
    BigRandSeed(0x12345678u);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(first[i], BigRandWord());
    }
    BigRandSeed(0x12345679u);
    EXPECT_NE(first[0], BigRandWord());
}

TEST_F(BigTest, PrimalityEdges) {
    struct {
        int32_t v;
        int prime;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {561, 0}, {997, 1}, {1009, 1}, {1000003, 1},
                 {1000001, 0}, {-7, 0}, {2147483647, 1}, {2147483646, 0}};
    for (const auto& t : cases) {
        Big x = NewBig(t.v);
        EXPECT_EQ(t.prime, BigIsPrime(x.get())) << t.v;
    }
    Big y = NewBig();
    Big x1009 = NewBig(1009);
    // 1009 is settled by trial division alone, which returns 1 for it.
    EXPECT_EQ(1, BigTrialDivision(x1009.get(), y.get())) << "1009 decided by trial division alone";
    Big x12 = NewBig(12);
    // 12 has a small factor, so the call returns 0. Passing the same object in both positions
    // leaves it unchanged.
    EXPECT_EQ(0, BigTrialDivision(x12.get(), x12.get()));
    EXPECT_EQ(12, BigSize(x12.get()));

    Big w = NewBig(14), p = NewBig();
    // The next prime after 14 is 17, and after 1 it is 2.
    EXPECT_EQ(1, BigNextPrime(w.get(), p.get()));
    EXPECT_EQ(17, BigSize(p.get()));
    Big one = NewBig(1);
    EXPECT_EQ(1, BigNextPrime(one.get(), p.get()));
    EXPECT_EQ(2, BigSize(p.get()));
    // 1693182318746371 is followed by a gap of 1132: no prime within 102.
    Big gap = NewBig();
    FromBn(BnHex("603F0BAA61B03").get(), gap.get());
    // A return of 0 means no prime turned up in the search window.
    EXPECT_EQ(0, BigNextPrime(gap.get(), p.get()));
    // A 512-bit prime passes.
    Bn prime = NewBn();
    // A 512-bit prime reaches the full primality test rather than being settled by trial division.
    BN_generate_prime_ex(prime.get(), 512, 0, nullptr, nullptr, nullptr);
    Big bp = NewBig();
    FromBn(prime.get(), bp.get());
    EXPECT_EQ(1, BigIsPrime(bp.get()));
}

// ---- Differential against OpenSSL ----

TEST_F(BigTest, BytesRoundTripMatchesOracle) {
    // Each oracle test builds its Operands with its own argument.
    Operands ops(1);
    Big x = NewBig();
    for (int i = 0; i < kIterations; i++) {
        Bn a = ops.Value(kBigMaxWords);
        ASSERT_EQ(kBigOk, FromBn(a.get(), x.get()));
        EXPECT_EQ((uint32_t)BN_num_bits(a.get()), BigBits(x.get()));
        int len = BN_num_bytes(a.get());
        std::vector<uint8_t> ours(len + 3), theirs(len + 3);
        // Padding to three bytes past the minimal length forces leading zero bytes, which
        // BN_bn2binpad writes in the same places.
        ASSERT_EQ(len + 3, BigToBytes(len + 3, x.get(), ours.data(), 1));
        BN_bn2binpad(a.get(), theirs.data(), len + 3);
        EXPECT_EQ(theirs, ours) << i;
    }
}

TEST_F(BigTest, AddSubCompareMatchOracle) {
    Operands ops(2);
    Big x = NewBig(), y = NewBig(), z = NewBig();
    Bn want = NewBn();
    for (int i = 0; i < kIterations; i++) {
        Bn a = ops.Signed(kBigMaxWords), b = ops.Signed(kBigMaxWords);
        // Equal operands make the difference exactly zero, which exercises the unsigned-zero rule
        // in ExpectResult.
        if (i % 10 == 0) {
            BN_copy(b.get(), a.get());  // equal operands
        }
        FromBn(a.get(), x.get());
        FromBn(b.get(), y.get());
        EXPECT_EQ(BN_cmp(a.get(), b.get()), BigCompare(x.get(), y.get())) << i;
        BN_add(want.get(), a.get(), b.get());
        ExpectResult(BigAdd(x.get(), y.get(), z.get()), z.get(), want.get(), "add", i);
        BN_sub(want.get(), a.get(), b.get());
        ExpectResult(BigSub(x.get(), y.get(), z.get()), z.get(), want.get(), "sub", i);
        // In place: x = x - y.
        Big x2 = NewBig();
        // The in-place subtraction works on a copy so that x stays intact for the BigIncr and
        // BigDecr checks that follow.
        BigCopy(x.get(), x2.get());
        ExpectResult(BigSub(x2.get(), y.get(), x2.get()), x2.get(), want.get(), "sub in place", i);
        int32_t n = (int32_t)ops.Word();
        Bn nb = NewBn();
        // The magnitude is taken as 0u - (uint32_t)n because -n overflows for INT32_MIN. For n =
        // INT32_MIN this gives 0x80000000.
        BN_set_word(nb.get(), n < 0 ? 0u - (uint32_t)n : (uint32_t)n);
        BN_set_negative(nb.get(), n < 0);
        BN_add(want.get(), a.get(), nb.get());
        ExpectResult(BigIncr(x.get(), n, z.get()), z.get(), want.get(), "incr", i);
        BN_sub(want.get(), a.get(), nb.get());
        ExpectResult(BigDecr(x.get(), n, z.get()), z.get(), want.get(), "decr", i);
    }
}

TEST_F(BigTest, MulMatchesOracle) {
    Operands ops(3);
    Big x = NewBig(), y = NewBig(), z = NewBig();
    Bn want = NewBn();
    for (int i = 0; i < kIterations; i++) {
        uint32_t aw = 1 + ops.Below(kBigMaxWords);
        // Mostly products that fit, some that pass the capacity by a little.
        uint32_t bw = 1 + ops.Below(kBigMaxWords + 2 - aw);
        Bn a = ops.Signed(aw), b = ops.Signed(bw);
        FromBn(a.get(), x.get());
        FromBn(b.get(), y.get());
        BN_mul(want.get(), a.get(), b.get(), ctx_);
        ExpectResult(BigMul(x.get(), y.get(), z.get()), z.get(), want.get(), "mul", i);
        BN_sqr(want.get(), a.get(), ctx_);
        // Squaring keeps the same one-word slack: 2 * aw must be at most kBigMaxWords + 1.
        if (2 * aw <= kBigMaxWords + 1) {
            // x is passed as both operands to check squaring through aliased inputs.
            ExpectResult(BigMul(x.get(), x.get(), z.get()), z.get(), want.get(), "square", i);
        }
        int32_t n = (int32_t)ops.Word();
        Bn nb = NewBn();
        BN_set_word(nb.get(), n < 0 ? 0u - (uint32_t)n : (uint32_t)n);
        BN_set_negative(nb.get(), n < 0);
        BN_mul(want.get(), a.get(), nb.get(), ctx_);
        ExpectResult(BigMulInt(x.get(), n, z.get()), z.get(), want.get(), "mul int", i);
    }
}

TEST_F(BigTest, DivisionMatchesOracle) {
    Operands ops(4);
    Big x = NewBig(), y = NewBig(), q = NewBig(), r = NewBig(), t = NewBig();
    Bn wq = NewBn(), wr = NewBn();
    for (int i = 0; i < kIterations; i++) {
        Bn a = ops.Signed(kBigMaxWords), b = ops.Signed(1 + ops.Below(kBigMaxWords));
        // A zero divisor is replaced by 1 so the oracle and the library both divide.
        if (BN_is_zero(b.get())) {
            BN_one(b.get());
        }
        // Every 7th dividend equals the divisor, giving quotient 1 and remainder 0.
        if (i % 7 == 0) {
            BN_copy(a.get(), b.get());
        }
        FromBn(a.get(), x.get());
        FromBn(b.get(), y.get());
        BN_div(wq.get(), wr.get(), a.get(), b.get(), ctx_);
        // BigDivide overwrites x with the remainder, so x is reloaded from a before the int
        // division below.
        ASSERT_EQ(kBigOk, BigDivide(x.get(), y.get(), q.get())) << i;
        EXPECT_EQ(Hex(wq.get()), Hex(q.get())) << "quotient #" << i;
        EXPECT_EQ(Hex(wr.get()), Hex(x.get())) << "remainder #" << i;

        // (x*y + z) / w in double capacity.
        Bn c = ops.Signed(kBigMaxWords), d = ops.Signed(kBigMaxWords), e = ops.Signed(kBigMaxWords);
        Bn w = ops.Signed(1 + ops.Below(kBigMaxWords));
        if (BN_is_zero(w.get())) {
            BN_one(w.get());
        }
        Bn prod = NewBn();
        BN_mul(prod.get(), c.get(), d.get(), ctx_);
        BN_add(prod.get(), prod.get(), e.get());
        BN_div(wq.get(), wr.get(), prod.get(), w.get(), ctx_);
        Big xc = NewBig(), yd = NewBig(), ze = NewBig(), ww = NewBig();
        FromBn(c.get(), xc.get());
        FromBn(d.get(), yd.get());
        FromBn(e.get(), ze.get());
        FromBn(w.get(), ww.get());
        int rc = BigMulAddDiv(xc.get(), yd.get(), ze.get(), ww.get(), q.get(), r.get());
        if (BN_num_bits(wq.get()) > (int)(32 * kBigMaxWords)) {
            EXPECT_EQ(kBigErrRange, rc) << i;
        } else {
            ASSERT_EQ(kBigOk, rc) << i;
            EXPECT_EQ(Hex(wq.get()), Hex(q.get())) << "muladddiv q #" << i;
            EXPECT_EQ(Hex(wr.get()), Hex(r.get())) << "muladddiv r #" << i;
        }

        int32_t n = (int32_t)ops.Word();
        // Division by zero is avoided by using 1 instead.
        if (n == 0) {
            n = 1;
        }
        Bn nb = NewBn();
        BN_set_word(nb.get(), n < 0 ? 0u - (uint32_t)n : (uint32_t)n);
        BN_set_negative(nb.get(), n < 0);
        BN_div(wq.get(), wr.get(), a.get(), nb.get(), ctx_);
        int32_t rem = 0, rem2 = 0;
        FromBn(a.get(), x.get());
        ASSERT_EQ(kBigOk, BigDivInt(x.get(), n, t.get(), &rem));
        EXPECT_EQ(Hex(wq.get()), Hex(t.get())) << "div int #" << i;
        ASSERT_EQ(kBigOk, BigRemInt(x.get(), n, &rem2));
        Bn remb = NewBn();
        // The int remainder is turned into a BIGNUM the same way as n, so INT32_MIN-sized
        // magnitudes cannot overflow. BigDivInt and BigRemInt must agree exactly.
        BN_set_word(remb.get(), rem < 0 ? 0u - (uint32_t)rem : (uint32_t)rem);
        BN_set_negative(remb.get(), rem < 0);
        EXPECT_EQ(Hex(wr.get()), Hex(remb.get())) << "rem #" << i;
        EXPECT_EQ(rem, rem2);

        // s runs over negative and positive word counts. A negative s maps to a right shift of -32
        // * s bits, and left shifts past capacity go through ExpectResult's range rule.
        int32_t s = (int32_t)ops.Below(2 * kBigMaxWords) - (int32_t)kBigMaxWords;
        Bn shifted = NewBn();
        if (s >= 0) {
            BN_lshift(shifted.get(), a.get(), 32 * s);
        } else {
            BN_rshift(shifted.get(), a.get(), -32 * s);
        }
        ExpectResult(BigShiftWords(x.get(), s, t.get()), t.get(), shifted.get(), "shift", i);
    }
}

TEST_F(BigTest, GcdInverseJacobiMatchOracle) {
    Operands ops(5);
    Big x = NewBig(), y = NewBig(), xd = NewBig(), yd = NewBig(), z = NewBig();
    Bn g = NewBn(), t = NewBn(), u = NewBn();
    for (int i = 0; i < kIterations; i++) {
        // Mostly operands of up to 12 words, with every 4th full size, which keeps the extended
        // gcd loops short.
        uint32_t words = 1 + ops.Below(i % 4 == 0 ? (uint32_t)kBigMaxWords : 12u);
        Bn a = ops.Signed(words), b = ops.Signed(words);
        FromBn(a.get(), x.get());
        FromBn(b.get(), y.get());
        BN_gcd(g.get(), a.get(), b.get(), ctx_);
        int rc = BigXgcd(x.get(), y.get(), xd.get(), yd.get(), z.get());
        ASSERT_GE(rc, 0) << i;
        EXPECT_EQ(Hex(g.get()), Hex(z.get())) << "gcd #" << i;
        // x*xd + y*yd = gcd
        BN_mul(t.get(), a.get(), ToBn(xd.get()).get(), ctx_);
        BN_mul(u.get(), b.get(), ToBn(yd.get()).get(), ctx_);
        BN_add(t.get(), t.get(), u.get());
        EXPECT_EQ(Hex(g.get()), Hex(t.get())) << "Bezout #" << i;

        // BN_abs_is_word also matches -1, so both signs of 1 take this branch.
        if (BN_abs_is_word(b.get(), 1)) {
            // Everything is 0 modulo 1, and 0 * 0 = 1 there (OpenSSL refuses).
            EXPECT_EQ(1, BigInvMod(x.get(), y.get(), z.get()));
            EXPECT_EQ(0u, z->len);
        } else if (!BN_is_zero(b.get())) {
            Bn bm = NewBn();
            BN_copy(bm.get(), b.get());
            BN_set_negative(bm.get(), 0);
            Bn am = NewBn();
            // The oracle needs a non-negative base and modulus, so a is reduced into [0, |b|)
            // first. BigInvMod is given the signed originals.
            BN_nnmod(am.get(), a.get(), bm.get(), ctx_);
            // The mark and pop throw away the error OpenSSL queues when no inverse exists, so it
            // cannot leak into later checks.
            ERR_set_mark();
            BIGNUM* inv = BN_mod_inverse(nullptr, am.get(), bm.get(), ctx_);
            ERR_pop_to_mark();
            rc = BigInvMod(x.get(), y.get(), z.get());
            if (inv != nullptr) {
                EXPECT_EQ(1, rc) << i;
                EXPECT_EQ(Hex(inv), Hex(z.get())) << "inverse #" << i;
                BN_free(inv);
            } else {
                EXPECT_NE(1, rc) << i << " " << Hex(a.get()) << " mod " << Hex(b.get());
                EXPECT_EQ(0u, z->len);
            }
        }
        Bn n = ops.OddModulus(1 + ops.Below(words));
        Big bn = NewBig();
        FromBn(n.get(), bn.get());
        // 5 is not a possible symbol value, so an output that is never written would be caught.
        int sym = 5;
        ASSERT_EQ(kBigOk, BigJacobi(x.get(), bn.get(), &sym)) << i;
        // For an odd modulus the Kronecker symbol equals the Jacobi symbol.
        EXPECT_EQ(BN_kronecker(a.get(), n.get(), ctx_), sym) << "jacobi #" << i;
    }
}

TEST_F(BigTest, PowModMatchesOracle) {
    // Every Montgomery kernel this processor can run.
    algtest::ForEachCodePath(AlgCpuBigPath, [&] {
        Operands ops(6);
        Big x = NewBig(), e = NewBig(), n = NewBig(), w = NewBig();
        Bn want = NewBn();
        for (int i = 0; i < kIterations; i++) {
            // Moduli across all sizes; full-size exponents below 1024 bits and
            // short ones above, which keeps the sanitizer run short.
            // The sizes with kernels of their own first, then any size.
            uint32_t nw = i < 4 ? 8u << i : 1 + ops.Below(kBigMaxWords);
            // Every 5th modulus comes from Value and may be even, which exercises the
            // non-Montgomery route. A zero modulus is replaced by 2.
            Bn m = (i % 5 == 4) ? ops.Value(nw) : ops.OddModulus(nw);
            if (BN_is_zero(m.get())) {
                BN_set_word(m.get(), 2);
            }
            Bn a = ops.Signed(kBigMaxWords);
            if (i % 9 == 0) {
                // Every 9th base is n - 1, the largest reduced residue.
                BN_sub(a.get(), m.get(), BN_value_one());  // n - 1
            }
            // The exponent has as many words as the modulus up to 32 words (1024 bits), and 2
            // words beyond that.
            Bn ex = ops.Value(nw <= 32 ? nw : 2);
            FromBn(a.get(), x.get());
            FromBn(ex.get(), e.get());
            FromBn(m.get(), n.get());
            Bn am = NewBn();
            // The base may be negative or larger than the modulus. BigPowMod gets it raw, while
            // the oracle gets it reduced into [0, m).
            BN_nnmod(am.get(), a.get(), m.get(), ctx_);
            BN_mod_exp(want.get(), am.get(), ex.get(), m.get(), ctx_);
            ASSERT_EQ(kBigOk, BigPowMod(x.get(), e.get(), n.get(), w.get())) << i;
            EXPECT_EQ(Hex(want.get()), Hex(w.get())) << "powmod #" << i << " n=" << Hex(m.get());
        }
    });
}

TEST_F(BigTest, MontgomeryMatchesOracle) {
    // Every Montgomery kernel this processor can run.
    algtest::ForEachCodePath(AlgCpuBigPath, [&] {
        Operands ops(7);
        Big x = NewBig(), y = NewBig(), z = NewBig(), mx = NewBig(), my = NewBig();
        Bn want = NewBn(), r = NewBn(), rinv = NewBn();
        for (int i = 0; i < kIterations; i++) {
            uint32_t k = i < 4 ? 8u << i : 1 + ops.Below(kBigMaxWords);
            Bn m = ops.OddModulus(k);
            Big n = NewBig();
            FromBn(m.get(), n.get());
            uint32_t ndash = 0;
            // MontPrepare also hands back n', which the next lines check: m * n' must be -1 mod
            // 2^32. For example, a modulus whose low word is 1 needs n' = 0xFFFFFFFF.
            ASSERT_EQ(kBigOk, MontPrepare(n.get(), &ndash));
            // R = 2^(32k) and the oracle's own Montgomery forms.
            BN_zero(r.get());
            BN_set_bit(r.get(), 32 * k);
            BN_mod_inverse(rinv.get(), r.get(), m.get(), ctx_);
            Bn nd = NewBn();
            BN_set_word(nd.get(), ndash);
            Bn chk = NewBn();
            BN_mul(chk.get(), m.get(), nd.get(), ctx_);
            BN_mask_bits(chk.get(), 32);
            EXPECT_EQ("FFFFFFFF", Hex(chk.get())) << "ndash #" << i;

            Bn a = ops.Value(k), b = ops.Value(k);
            // Montgomery inputs must lie in [0, n), so both operands are reduced. Every 8th a is
            // set to n - 1.
            BN_nnmod(a.get(), a.get(), m.get(), ctx_);
            BN_nnmod(b.get(), b.get(), m.get(), ctx_);
            if (i % 8 == 0) {
                BN_sub(a.get(), m.get(), BN_value_one());
            }
            FromBn(a.get(), x.get());
            FromBn(b.get(), y.get());
            ASSERT_EQ(kBigOk, MontToForm(x.get(), mx.get()));
            // In the form a value a is held as a*R mod m, and a Montgomery product of aR and bR is
            // abR. Each expected value below multiplies by R to match.
            BN_mod_mul(want.get(), a.get(), r.get(), m.get(), ctx_);
            EXPECT_EQ(Hex(want.get()), Hex(mx.get())) << "to form #" << i;
            ASSERT_EQ(kBigOk, MontToForm(y.get(), my.get()));
            ASSERT_EQ(kBigOk, MontMul(mx.get(), my.get(), z.get()));
            BN_mod_mul(want.get(), a.get(), b.get(), m.get(), ctx_);
            BN_mod_mul(want.get(), want.get(), r.get(), m.get(), ctx_);
            EXPECT_EQ(Hex(want.get()), Hex(z.get())) << "mont mul #" << i;
            ASSERT_EQ(kBigOk, MontMul(mx.get(), mx.get(), z.get()));
            BN_mod_mul(want.get(), a.get(), a.get(), m.get(), ctx_);
            BN_mod_mul(want.get(), want.get(), r.get(), m.get(), ctx_);
            EXPECT_EQ(Hex(want.get()), Hex(z.get())) << "mont square #" << i;
            ASSERT_EQ(kBigOk, MontFromForm(mx.get(), z.get()));
            EXPECT_EQ(Hex(a.get()), Hex(z.get())) << "from form #" << i;
            // Modular addition and subtraction give the same answer on plain and form values, so
            // plain ones are used here.
            ASSERT_EQ(kBigOk, MontAdd(x.get(), y.get(), z.get()));
            BN_mod_add(want.get(), a.get(), b.get(), m.get(), ctx_);
            EXPECT_EQ(Hex(want.get()), Hex(z.get())) << "mont add #" << i;
            ASSERT_EQ(kBigOk, MontSub(x.get(), y.get(), z.get()));
            BN_mod_sub(want.get(), a.get(), b.get(), m.get(), ctx_);
            EXPECT_EQ(Hex(want.get()), Hex(z.get())) << "mont sub #" << i;

            // x / y in the form: (a/b) R when b is invertible (the binary
            // inversion is slow under the sanitizers: large moduli now and then).
            if (k > 32 && i % 8 != 0) {
                continue;
            }
            // In the form, aR divided by bR must give (a/b)R and return 1. When b and m share a
            // factor the result must be zero and the return must not be 1.
            int rc = MontDiv(mx.get(), my.get(), z.get());
            Bn gb = NewBn();
            BN_gcd(gb.get(), b.get(), m.get(), ctx_);
            if (BN_is_one(gb.get())) {
                EXPECT_EQ(1, rc) << i;
                Bn binv = NewBn();
                BN_mod_inverse(binv.get(), b.get(), m.get(), ctx_);
                BN_mod_mul(want.get(), a.get(), binv.get(), m.get(), ctx_);
                BN_mod_mul(want.get(), want.get(), r.get(), m.get(), ctx_);
                EXPECT_EQ(Hex(want.get()), Hex(z.get())) << "mont div #" << i;
            } else {
                EXPECT_NE(1, rc) << i;
                EXPECT_EQ(0u, z->len);
            }
            // Exponentiation of the form value aR gives a^e R. Exponents have k words for small
            // moduli and 2 words otherwise, and large moduli are tried on every 16th iteration
            // only.
            if (k <= 16 || i % 16 == 0) {
                Bn ex = ops.Value(k <= 16 ? k : 2);
                Big e = NewBig();
                FromBn(ex.get(), e.get());
                ASSERT_EQ(kBigOk, MontPowMod(mx.get(), e.get(), z.get()));
                BN_mod_exp(want.get(), a.get(), ex.get(), m.get(), ctx_);
                BN_mod_mul(want.get(), want.get(), r.get(), m.get(), ctx_);
                EXPECT_EQ(Hex(want.get()), Hex(z.get())) << "mont pow #" << i;
            }
        }
    });
}

TEST_F(BigTest, MultiInverseMatchesOracle) {
    Operands ops(8);
    for (int i = 0; i < kIterations / 10; i++) {
        uint32_t k = 1 + ops.Below(kBigMaxWords);
        Bn pr = NewBn();
        // A prime modulus makes every non-zero value invertible.
        BN_generate_prime_ex(pr.get(), (int)(32 * (k < 8 ? k : 8)), 0, nullptr, nullptr, nullptr);
        Big n = NewBig();
        FromBn(pr.get(), n.get());
        // The inverses below use this prepared modulus.
        ASSERT_EQ(kBigOk, MontPrepare(n.get(), nullptr));
        const uint32_t count = 1 + ops.Below(8);
        std::vector<Big> vals, invs;
        std::vector<BigNumber*> vp, ip;
        std::vector<Bn> plain;
        for (uint32_t j = 0; j < count; j++) {
            Bn a = ops.Value(8);
            BN_nnmod(a.get(), a.get(), pr.get(), ctx_);
            // Zero has no inverse, so it is replaced by 1.
            if (BN_is_zero(a.get())) {
                BN_one(a.get());
            }
            Big v = NewBig();
            FromBn(a.get(), v.get());
            // Converted in place. vp and ip carry the pointers passed to MontMultiInverse, while
            // vals and invs keep their owners alive.
            MontToForm(v.get(), v.get());
            vp.push_back(v.get());
            vals.push_back(std::move(v));
            invs.push_back(NewBig());
            ip.push_back(invs.back().get());
            plain.push_back(std::move(a));
        }
        ASSERT_EQ(kBigOk, MontMultiInverse(count, vp.data(), ip.data()));
        for (uint32_t j = 0; j < count; j++) {
            Big back = NewBig();
            // Bringing the result out of the form and comparing it with a^-1 shows that
            // MontMultiInverse maps each aR to a^-1 R.
            MontFromForm(ip[j], back.get());
            Bn inv(BN_mod_inverse(nullptr, plain[j].get(), pr.get(), ctx_));
            EXPECT_EQ(Hex(inv.get()), Hex(back.get())) << i << "/" << j;
        }
    }
}

TEST_F(BigTest, PrimesMatchOracle) {
    Operands ops(9);
    Big x = NewBig(), p = NewBig();
    int primes = 0;
    for (int i = 0; i < kIterations / 3; i++) {
        uint32_t words = 1 + ops.Below(i % 10 == 0 ? 16 : 4);
        Bn a = ops.Value(words);
        // Every 8th value is made prime so both verdicts occur. The count in primes must end above
        // zero.
        if (i % 8 == 0) {
            BN_generate_prime_ex(a.get(), (int)(32 * words), 0, nullptr, nullptr, nullptr);
        }
        FromBn(a.get(), x.get());
        int want = BN_check_prime(a.get(), ctx_, nullptr);
        int got = BigIsPrime(x.get());
        EXPECT_EQ(want, got) << "is prime " << Hex(a.get());
        primes += got;
        // The next prime: probable prime by the oracle, none skipped.
        int rc = BigNextPrime(x.get(), p.get());
        ASSERT_GE(rc, 0);
        if (rc == 1) {
            Bn q = ToBn(p.get());
            EXPECT_EQ(1, BN_check_prime(q.get(), ctx_, nullptr)) << Hex(a.get());
            Bn c = NewBn();
            BN_copy(c.get(), a.get());
            BN_add_word(c.get(), 1);
            // Every value strictly between a and the reported next prime must fail the oracle's
            // test, or a prime was skipped.
            for (; BN_cmp(c.get(), q.get()) < 0; BN_add_word(c.get(), 1)) {
                if (BN_check_prime(c.get(), ctx_, nullptr) == 1) {
                    ADD_FAILURE() << "skipped prime " << Hex(c.get());
                    break;
                }
            }
        } else {
            // 51 odd candidates without a prime.
            Bn c = NewBn();
            BN_copy(c.get(), a.get());
            // The 100 values following a are checked one by one.
            for (int j = 0; j < 100; j++) {
                BN_add_word(c.get(), 1);
                EXPECT_NE(1, BN_check_prime(c.get(), ctx_, nullptr)) << Hex(c.get());
            }
        }
    }
    EXPECT_GT(primes, 0);
}

TEST_F(BigTest, RandomBelowAndDigits) {
    Big w = NewBig(), x = NewBig();
    Operands ops(10);
    for (int i = 0; i < 200; i++) {
        Bn b = ops.Value(kBigMaxWords);
        if (BN_is_zero(b.get())) {
            BN_one(b.get());
        }
        FromBn(b.get(), w.get());
        // The result must land in [0, w) for bounds of every size, including w = 1, where only 0
        // qualifies.
        ASSERT_EQ(kBigOk, BigRandBelow(w.get(), x.get()));
        EXPECT_LT(BigCompare(x.get(), w.get()), 0);
        EXPECT_GE(BigSign(x.get()), 0);
    }
    for (int bits : {1, 2, 31, 32, 33, 256, 512, 1024, 4127}) {
        // Base 2 with b digits must give exactly b significant bits, so the top digit is never
        // zero. This is checked from 1 bit up to 4127.
        ASSERT_EQ(kBigOk, BigRandDigits(bits, 2, x.get())) << bits;
        EXPECT_EQ((uint32_t)bits, BigBits(x.get())) << bits;
    }
    EXPECT_EQ(kBigErrRange, BigRandDigits(32 * kBigMaxWords + 1, 2, x.get()));
    for (int i = 0; i < 50; i++) {
        // Three base-10 digits with a non-zero lead lie in 100..999.
        ASSERT_EQ(kBigOk, BigRandDigits(3, 10, x.get()));
        EXPECT_GE(BigSize(x.get()), 100);
        EXPECT_LT(BigSize(x.get()), 1000);
    }
    // Two draws of 256 bits agree only if the generator is broken.
    Big y = NewBig();
    BigRandDigits(256, 2, x.get());
    BigRandDigits(256, 2, y.get());
    EXPECT_NE(0, BigCompare(x.get(), y.get()));
}

#ifndef _WIN32
// Only a broken invariant reaches the fatal routine; when it runs, the exit
// status must not look like success.
TEST(BigFatal, ExitsWithFailureStatus) {
    // The death test runs Fatal in a child process and requires exit code 3. The test is skipped
    // on Windows.
    EXPECT_EXIT(ii_big::Fatal(), ::testing::ExitedWithCode(3), "");
}
#endif

// Plain TEST, outside the fixture, so this suite manages init and exit itself. It ends with the
// system shut down.
TEST(BigSystem, LifecycleAndRefusals) {
    BigSystemExit();
    // Before init, allocation fails with nullptr rather than crashing.
    EXPECT_EQ(nullptr, BigNew(1));
    // Second arguments of 10 and 1 are refused and 256 is accepted. A first argument of 2000 is
    // refused.
    EXPECT_EQ(kBigErrParam, BigSystemInit(512, 10));
    EXPECT_EQ(kBigErrParam, BigSystemInit(512, 1));
    EXPECT_EQ(kBigErrParam, BigSystemInit(2000, 256));
    ASSERT_EQ(kBigOk, BigSystemInit(512, 256));
    BigNumber* x = BigNew(-42);
    ASSERT_NE(nullptr, x);
    // Under a first argument of 512, a new number gets kBigMaxWords of capacity. Under 64, it gets
    // 17 words.
    EXPECT_EQ(kBigMaxWords, x->cap);
    EXPECT_EQ(-42, BigSize(x));
    BigFree(x);
    // Freeing null is accepted.
    BigFree(nullptr);
    BigSystemExit();
    ASSERT_EQ(kBigOk, BigSystemInit(64, 256));
    x = BigNew(1);
    EXPECT_EQ(17u, x->cap);
    BigFree(x);
    BigSystemExit();
}

}  // namespace
