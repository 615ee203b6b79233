// Curve point arithmetic against OpenSSL's EC code, on the SM2 recommended
// curve (a = -3, the doubling shortcut) and on the example curve of the SM2
// standard (a general a), plus the point edge cases and malformed input.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "libs/alg/curve_point.h"
#include "tests/alg/bignum_oracle.h"

using namespace bignum_test;

namespace {

// The seven hex strings are parsed twice, into OpenSSL BIGNUMs by BnHex and into library Big
// values by BigHex, so the oracle and the library work on the same curve; SetUp passes the order n
// with cofactor one to the oracle group.
struct CurveParams {
    const char* name;
    const char* p;
    const char* a;
    const char* b;
    const char* gx;
    const char* gy;
    const char* n;
};

// Sm2MatchesNamedGroup compares these strings as text with Hex output from OpenSSL's SM2 group, so
// a change of letter case or padding here fails that test even when the value is unchanged.
const CurveParams kSm2 = {
    "SM2",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
    "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
    "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
    "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",
};

// The 256-bit prime-field curve of the standard's worked examples.
const CurveParams kExample = {
    "Example",
    "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3",
    "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498",
    "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A",
    "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D",
    "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2",
    "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7",
};

// Deleter that lets Point own a CurvePoint from PointNew and release it through PointFree on every
// exit path, including the early returns of failed ASSERTs.
struct PointFreer {
    void operator()(CurvePoint* p) const { PointFree(p); }
};
using Point = std::unique_ptr<CurvePoint, PointFreer>;

// Same ownership for oracle points, released with EC_POINT_free.
struct EcPointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using EcPoint = std::unique_ptr<EC_POINT, EcPointFree>;

#ifdef _WIN32
// Scalar gives fixed edge scalars for indices 0 to 5, so each randomized loop needs more than six
// iterations to reach random scalars at all.
constexpr int kCurveIterations = 150;
#else
constexpr int kCurveIterations = 1000;
#endif

// Each test runs once per CurveParams row. SetUp builds an OpenSSL group and a library Curve from
// the same strings, and both sides' results are compared through affine coordinates.
class CurveTest : public ::testing::TestWithParam<const CurveParams*> {
protected:
    // BigSystemInit runs once before all tests of the suite and BigSystemExit once after; the
    // CurveKnownAnswer tests outside the fixture make these calls themselves.
    static void SetUpTestSuite() { ASSERT_EQ(kBigOk, BigSystemInit(512, 256)); }
    static void TearDownTestSuite() { BigSystemExit(); }

    // The oracle group is built first (curve, then generator with order n_ and cofactor 1), then
    // the library curve with its base point. A failed ASSERT here ends the test before its body
    // runs.
    void SetUp() override {
        const CurveParams& c = *GetParam();
        ctx_ = BN_CTX_new();
        p_ = BnHex(c.p);
        n_ = BnHex(c.n);
        Bn a = BnHex(c.a), b = BnHex(c.b);
        group_ = EC_GROUP_new_curve_GFp(p_.get(), a.get(), b.get(), ctx_);
        ASSERT_NE(nullptr, group_);
        EcPoint g(EC_POINT_new(group_));
        ASSERT_EQ(1, EC_POINT_set_affine_coordinates(group_, g.get(), BnHex(c.gx).get(), BnHex(c.gy).get(), ctx_));
        Bn one = NewBn();
        BN_one(one.get());
        ASSERT_EQ(1, EC_GROUP_set_generator(group_, g.get(), n_.get(), one.get()));

        Big bp = BigHex(c.p), ba = BigHex(c.a), bb = BigHex(c.b);
        // The last CurveInit argument is 0 here; MalformedInputIsRefused shows 1 refused and 2
        // accepted.
        ASSERT_EQ(kBigOk, CurveInit(&curve_, ba.get(), bb.get(), bp.get(), 0));
        g_ = Point(PointNew());
        Big gx = BigHex(c.gx), gy = BigHex(c.gy);
        // PointSet returns 1 only for a point that satisfies the curve equation, so a wrong gx or
        // gy string stops here.
        ASSERT_EQ(1, PointSet(&curve_, gx.get(), gy.get(), 0, g_.get()));
        // PointMulBase needs a base point: on a curve without one it returns kBigErrParam, as
        // MalformedInputIsRefused checks.
        ASSERT_EQ(kBigOk, CurveSetBase(&curve_, g_.get()));
    }

    // Library curve first, then the oracle group, then the BN_CTX the group was built with.
    void TearDown() override {
        CurveFree(&curve_);
        EC_GROUP_free(group_);
        BN_CTX_free(ctx_);
    }

    // Our point, read out affine, against the oracle's.
    void ExpectSame(CurvePoint* ours, const EC_POINT* theirs, const std::string& what) {
        Big x = NewBig(), y = NewBig();
        // PointGet returns a negative value on failure, otherwise the parity of the affine y
        // (checked against BN_is_odd below), and 0 for infinity.
        int odd = PointGet(&curve_, ours, x.get(), y.get());
        ASSERT_GE(odd, 0) << what;
        // Infinity has no affine coordinates on the oracle side, so only the library's infinity
        // flag and its 0 result are checked.
        if (EC_POINT_is_at_infinity(group_, theirs)) {
            EXPECT_EQ(1, PointIsInfinity(ours)) << what;
            EXPECT_EQ(0, odd) << what;
            return;
        }
        ASSERT_EQ(0, PointIsInfinity(ours)) << what;
        Bn tx = NewBn(), ty = NewBn();
        ASSERT_EQ(1, EC_POINT_get_affine_coordinates(group_, theirs, tx.get(), ty.get(), ctx_));
        // Both sides print through Hex, so the comparison also needs the BIGNUM and Big overloads
        // of Hex to format equal values identically.
        EXPECT_EQ(Hex(tx.get()), Hex(x.get())) << what;
        EXPECT_EQ(Hex(ty.get()), Hex(y.get())) << what;
        EXPECT_EQ(BN_is_odd(ty.get()) ? 1 : 0, odd) << what;
    }

    // Loads an oracle point into one of ours.
    Point FromEc(const EC_POINT* q) {
        // A fresh point from PointNew is left as it is for an oracle point at infinity; EdgeCases
        // relies on a new point reading as infinity.
        Point r(PointNew());
        if (EC_POINT_is_at_infinity(group_, q)) {
            return r;
        }
        Bn x = NewBn(), y = NewBn();
        EC_POINT_get_affine_coordinates(group_, q, x.get(), y.get(), ctx_);
        Big bx = NewBig(), by = NewBig();
        FromBn(x.get(), bx.get());
        FromBn(y.get(), by.get());
        EXPECT_EQ(1, PointSet(&curve_, bx.get(), by.get(), 0, r.get()));
        return r;
    }

    // Scalars: edges around 0 and the order, then random widths up to the
    // capacity, some negative.
    Bn Scalar(Operands& ops, int i) {
        Bn k = NewBn();
        switch (i) {
        // Cases 0 to 5 are 0, 1, n, n - 1, n + 1 and 2; at n the product is infinity, and n + 1
        // acts like 1 once reduced.
        case 0:
            BN_zero(k.get());
            return k;
        case 1:
            BN_one(k.get());
            return k;
        case 2:
            BN_copy(k.get(), n_.get());
            return k;
        case 3:
            BN_sub(k.get(), n_.get(), BN_value_one());
            return k;
        case 4:
            BN_add(k.get(), n_.get(), BN_value_one());
            return k;
        case 5:
            BN_set_word(k.get(), 2);
            return k;
        default:
            break;
        }
        // Ten equally likely picks: 0 gives a signed scalar of kBigMaxWords, 1 a signed one of 1
        // to 16 from ops.Signed, and 2 to 9 a value from ops.Value(8).
        uint32_t pick = ops.Below(10);
        if (pick == 0) {
            return ops.Signed(kBigMaxWords);
        }
        return pick == 1 ? ops.Signed(1 + ops.Below(16)) : ops.Value(8);
    }

    // BN_nnmod yields the residue in [0, n), so a negative k such as -1 becomes n - 1. Only the
    // oracle gets the reduced scalar; the library always receives the raw k and has to reduce it
    // and honour its sign itself.
    Bn Mod(const BIGNUM* k) {
        Bn r = NewBn();
        BN_nnmod(r.get(), k, n_.get(), ctx_);
        return r;
    }

    // ctx_ and group_ are owned raw and freed in TearDown; p_ and n_ are kept for reducing scalars
    // and coordinates in the tests.
    BN_CTX* ctx_ = nullptr;
    EC_GROUP* group_ = nullptr;
    Bn p_, n_;
    Curve curve_;
    Point g_;
};

TEST_P(CurveTest, EdgeCases) {
    const CurveParams& c = *GetParam();
    // The base point is on the curve; y + 1 is not.
    Big gx = BigHex(c.gx), gy = BigHex(c.gy);
    // q is reused as the output of every PointSet below; a refused set does not change which call
    // is checked next.
    Point q(PointNew());
    EXPECT_EQ(1, PointSet(&curve_, gx.get(), gy.get(), 0, q.get()));
    EXPECT_EQ(kPointNormal, q->marker);
    // gy now holds gy + 1, so the same x with this y is off the curve.
    BigIncr(gy.get(), 1, gy.get());
    EXPECT_EQ(0, PointSet(&curve_, gx.get(), gy.get(), 0, q.get()));
    EXPECT_EQ(1, PointIsValidX(&curve_, gx.get()));
    // x and y must be field elements: p + gx is refused, not reduced.
    Big px = NewBig(), bp = BigHex(c.p);
    // px = p + gx is congruent to gx but outside [0, p); gy is first restored by the decrement so
    // only x is wrong.
    BigAdd(bp.get(), gx.get(), px.get());
    BigDecr(gy.get(), 1, gy.get());
    EXPECT_EQ(0, PointSet(&curve_, px.get(), gy.get(), 0, q.get()));
    EXPECT_EQ(0, PointIsValidX(&curve_, px.get()));
    Big negx = NewBig();
    // A negative x is refused as well, again without reduction modulo p.
    BigNegate(gx.get(), negx.get());
    EXPECT_EQ(0, PointSet(&curve_, negx.get(), gy.get(), 0, q.get()));
    // n * G is infinity, (n - 1) * G = -G.
    Big n = BigHex(c.n);
    Point r(PointNew());
    // n * G must come out as infinity both from the generic multiply and from the base table.
    ASSERT_EQ(kBigOk, PointMul(&curve_, n.get(), g_.get(), r.get()));
    EXPECT_EQ(1, PointIsInfinity(r.get()));
    ASSERT_EQ(kBigOk, PointMulBase(&curve_, n.get(), r.get()));
    EXPECT_EQ(1, PointIsInfinity(r.get()));
    Point ng(PointNew());
    PointCopy(g_.get(), ng.get());
    // ng holds -G; (n - 1) * G is then compared with it coordinate by coordinate.
    PointNegate(&curve_, ng.get());
    BigDecr(n.get(), 1, n.get());
    ASSERT_EQ(kBigOk, PointMul(&curve_, n.get(), g_.get(), r.get()));
    Big x1 = NewBig(), y1 = NewBig(), x2 = NewBig(), y2 = NewBig();
    PointGet(&curve_, r.get(), x1.get(), y1.get());
    PointGet(&curve_, ng.get(), x2.get(), y2.get());
    EXPECT_EQ(0, BigCompare(x1.get(), x2.get()));
    EXPECT_EQ(0, BigCompare(y1.get(), y2.get()));
    // P + P doubles and returns 2; P + (-P) is infinity and returns 0.
    Point p2(PointNew());
    PointCopy(g_.get(), p2.get());
    // PointAdd adds its first point into the second, which is also the result; equal inputs take
    // the doubling branch and return 2.
    EXPECT_EQ(2, PointAdd(&curve_, g_.get(), p2.get()));
    Big two = NewBig(2);
    PointMul(&curve_, two.get(), g_.get(), r.get());
    PointGet(&curve_, r.get(), x1.get(), y1.get());
    PointGet(&curve_, p2.get(), x2.get(), y2.get());
    EXPECT_EQ(0, BigCompare(x1.get(), x2.get()));
    EXPECT_EQ(0, BigCompare(y1.get(), y2.get()));
    PointCopy(g_.get(), p2.get());
    // G + (-G): result 0, and p2 becomes infinity.
    EXPECT_EQ(0, PointAdd(&curve_, ng.get(), p2.get()));
    EXPECT_EQ(1, PointIsInfinity(p2.get()));
    // PointSub(curve, G, ng) leaves ng - G = -2G in ng, which passes through doubling, hence 2.
    EXPECT_EQ(2, PointSub(&curve_, g_.get(), ng.get())) << "-G - G doubles -G";
    // Infinity reads out as x = y = 0 with result 0; adding it changes nothing.
    Point inf(PointNew());
    // x1 and y1 are emptied (len 0), not left holding the previous coordinates.
    EXPECT_EQ(0, PointGet(&curve_, inf.get(), x1.get(), y1.get()));
    EXPECT_EQ(0u, x1->len);
    EXPECT_EQ(0u, y1->len);
    PointCopy(g_.get(), p2.get());
    // Adding infinity returns 1 and leaves p2 as G.
    EXPECT_EQ(1, PointAdd(&curve_, inf.get(), p2.get()));
    PointGet(&curve_, p2.get(), x1.get(), y1.get());
    Big gx2 = BigHex(c.gx);
    EXPECT_EQ(0, BigCompare(x1.get(), gx2.get()));
    // PointSet with null coordinates makes the point infinity and counts as success.
    EXPECT_EQ(1, PointSet(&curve_, nullptr, nullptr, 0, p2.get()));
    EXPECT_EQ(1, PointIsInfinity(p2.get()));
    Big zero = NewBig(0);
    ASSERT_EQ(kBigOk, PointMul(&curve_, zero.get(), g_.get(), r.get()));
    EXPECT_EQ(1, PointIsInfinity(r.get()));
}

TEST_P(CurveTest, MalformedInputIsRefused) {
    // The coefficients -3 and 7 are arbitrary; every check here is about the modulus, the last
    // CurveInit argument or malformed points.
    Big p = BigHex(GetParam()->p), a = NewBig(-3), b = NewBig(7), even = NewBig(), r = NewBig();
    Curve c2;
    // p is odd, so p + 1 is even and is refused as a modulus.
    BigIncr(p.get(), 1, even.get());
    EXPECT_EQ(kBigErrParam, CurveInit(&c2, a.get(), b.get(), even.get(), 0));
    EXPECT_EQ(kBigErrParam, CurveInit(&c2, a.get(), b.get(), p.get(), 1));
    Big huge = NewBig();
    // 2^(32 * kCurveMaxWords + 1) + 1 is wider than kCurveMaxWords 32-bit words, so it fails on
    // size (kBigErrRange), not on shape.
    BigPow2(32 * kCurveMaxWords + 1, huge.get());
    BigIncr(huge.get(), 1, huge.get());
    EXPECT_EQ(kBigErrRange, CurveInit(&c2, a.get(), b.get(), huge.get(), 0));
    Big three = NewBig(3);
    EXPECT_EQ(kBigErrParam, CurveInit(&c2, a.get(), b.get(), three.get(), 0));
    // Points whose fields the caller filled with junk.
    Point q(PointNew());
    PointCopy(g_.get(), q.get());
    // Overwriting X with p puts the coordinate outside [0, p); addition and multiplication both
    // detect this and return kBigErrRange.
    BigCopy(p.get(), q->X);
    Point s(PointNew());
    EXPECT_EQ(kBigErrRange, PointAdd(&curve_, q.get(), s.get()));
    EXPECT_EQ(kBigErrRange, PointMul(&curve_, three.get(), q.get(), s.get()));
    PointCopy(g_.get(), q.get());
    // The marker accepts only known values; 7 makes PointNormalize return kBigErrRange.
    q->marker = 7;
    EXPECT_EQ(kBigErrRange, PointNormalize(&curve_, q.get()));
    EXPECT_EQ(kBigErrParam, PointMul(&curve_, nullptr, g_.get(), s.get()));
    std::vector<uint32_t> wide(kBigMaxWords + 1, 1);
    // A scalar one word wider than kBigMaxWords is refused by both multiplications before any
    // arithmetic.
    BigNumber tooWide = {kBigMaxWords + 1, kBigMaxWords + 1, wide.data()};
    EXPECT_EQ(kBigErrRange, PointMul(&curve_, &tooWide, g_.get(), s.get()));
    EXPECT_EQ(kBigErrRange, PointMulBase(&curve_, &tooWide, s.get()));
    // No base table: the fixed-base operations refuse.
    Curve bare;
    ASSERT_EQ(kBigOk, CurveInit(&bare, a.get(), b.get(), p.get(), 2));
    EXPECT_EQ(kBigErrParam, PointMulBase(&bare, three.get(), s.get()));
    // s has been the output only of refused calls and still reads as infinity, which CurveSetBase
    // refuses as a base point.
    EXPECT_EQ(kBigErrParam, CurveSetBase(&bare, s.get())) << "infinity is no base point";
    CurveFree(&bare);
}

TEST_P(CurveTest, ScalarMultiplicationMatchesOracle) {
    // Each test seeds its own Operands (11, 12, 13), so the three loops draw different operand
    // streams.
    Operands ops(11);
    Point r(PointNew());
    EcPoint want(EC_POINT_new(group_));
    for (int i = 0; i < kCurveIterations; i++) {
        Bn k = Scalar(ops, i);
        Big bk = NewBig();
        FromBn(k.get(), bk.get());
        // The oracle takes km = k mod n; the library takes k itself, including 0, n, n + 1 and
        // negative scalars.
        Bn km = Mod(k.get());
        // Fixed base: table, and PointMul recognising the base point.
        ASSERT_EQ(1, EC_POINT_mul(group_, want.get(), km.get(), nullptr, nullptr, ctx_));
        ASSERT_EQ(kBigOk, PointMulBase(&curve_, bk.get(), r.get()));
        ExpectSame(r.get(), want.get(), "base #" + std::to_string(i));
        // Multiplying g_ itself goes through PointMul's recognition of the base point and must
        // match the table path.
        ASSERT_EQ(kBigOk, PointMul(&curve_, bk.get(), g_.get(), r.get()));
        ExpectSame(r.get(), want.get(), "mul G #" + std::to_string(i));
        // Variable base: a random point of the group.
        Bn j = ops.Value(8);
        EcPoint pt(EC_POINT_new(group_));
        EC_POINT_mul(group_, pt.get(), Mod(j.get()).get(), nullptr, nullptr, ctx_);
        Point ours = FromEc(pt.get());
        ASSERT_EQ(1, EC_POINT_mul(group_, want.get(), nullptr, pt.get(), km.get(), ctx_));
        ASSERT_EQ(kBigOk, PointMul(&curve_, bk.get(), ours.get(), r.get()));
        ExpectSame(r.get(), want.get(), "mul P #" + std::to_string(i));
        // Every fourth iteration, starting with i = 0 where k is zero, checks the two-scalar form
        // k*G + k2*P.
        if (i % 4 == 0) {
            // e1*G + e2*P, the verification shape.
            Bn k2 = Scalar(ops, 100);
            Big bk2 = NewBig();
            FromBn(k2.get(), bk2.get());
            // EC_POINT_mul with both a generator scalar and a point computes km * G + (k2 mod n) *
            // pt.
            ASSERT_EQ(1, EC_POINT_mul(group_, want.get(), km.get(), pt.get(), Mod(k2.get()).get(), ctx_));
            ASSERT_EQ(kBigOk, PointMul2(&curve_, bk.get(), bk2.get(), ours.get(), r.get()));
            ExpectSame(r.get(), want.get(), "mul2 #" + std::to_string(i));
        }
    }
}

TEST_P(CurveTest, AdditionMatchesOracle) {
    Operands ops(12);
    EcPoint want(EC_POINT_new(group_));
    for (int i = 0; i < kCurveIterations; i++) {
        Bn j1 = Mod(ops.Value(8).get()), j2 = Mod(ops.Value(8).get());
        // i % 5 == 0 makes the points equal (doubling) and i % 5 == 1 makes them opposite; the
        // other three of every five are unrelated points.
        switch (i % 5) {
        case 0:
            BN_copy(j2.get(), j1.get());  // equal points: doubling
            break;
        case 1:
            BN_sub(j2.get(), n_.get(), j1.get());  // opposite points
            break;
        default:
            break;
        }
        EcPoint p1(EC_POINT_new(group_)), p2(EC_POINT_new(group_));
        EC_POINT_mul(group_, p1.get(), j1.get(), nullptr, nullptr, ctx_);
        EC_POINT_mul(group_, p2.get(), j2.get(), nullptr, nullptr, ctx_);
        EC_POINT_add(group_, want.get(), p1.get(), p2.get(), ctx_);
        // Both as normalised points, and as Jacobian results of a multiply.
        Point a = FromEc(p1.get()), b = FromEc(p2.get());
        int rc = PointAdd(&curve_, a.get(), b.get());
        bool anyInf = EC_POINT_is_at_infinity(group_, p1.get()) || EC_POINT_is_at_infinity(group_, p2.get());
        // Expected PointAdd result: 0 when the sum is infinity, 1 when either input is infinity, 2
        // for equal scalars (doubling), 1 otherwise. With j1 = 0 in the opposite case, j2 = n, so
        // both inputs are infinity and the sum is too, giving 0.
        int expect = EC_POINT_is_at_infinity(group_, want.get()) ? 0
                     : anyInf                                   ? 1
                     : BN_cmp(j1.get(), j2.get()) == 0          ? 2
                                                                : 1;
        EXPECT_EQ(expect, rc) << i;
        ExpectSame(b.get(), want.get(), "add #" + std::to_string(i));
        Big bj1 = NewBig(), bj2 = NewBig();
        FromBn(j1.get(), bj1.get());
        FromBn(j2.get(), bj2.get());
        Point ja(PointNew()), jb(PointNew());
        // ours = j1 * G, so jb = j2 * (j1 * G) = (j1 * j2 mod n) * G, the point q the oracle
        // builds from prod.
        Point ours = FromEc(p1.get());
        // Results of multiplications stay Jacobian (Z != 1).
        PointMul(&curve_, bj1.get(), g_.get(), ja.get());
        PointMul(&curve_, bj2.get(), ours.get(), jb.get());  // j1*j2*G
        Bn prod = NewBn();
        BN_mod_mul(prod.get(), j1.get(), j2.get(), n_.get(), ctx_);
        EcPoint q(EC_POINT_new(group_));
        EC_POINT_mul(group_, q.get(), prod.get(), nullptr, nullptr, ctx_);
        EC_POINT_add(group_, want.get(), p1.get(), q.get(), ctx_);
        // ja = j1 * G and jb are both results of PointMul, so this adds two Jacobian points; want
        // = p1 + q.
        PointAdd(&curve_, ja.get(), jb.get());
        ExpectSame(jb.get(), want.get(), "jacobian add #" + std::to_string(i));
        // Subtraction: (j1*G) - (j1*G) is infinity.
        Point c = FromEc(p1.get());
        EXPECT_EQ(0, PointSub(&curve_, a.get(), c.get()));
        EXPECT_EQ(1, PointIsInfinity(c.get()));
    }
}

TEST_P(CurveTest, PointSetAndValidXMatchOracle) {
    Operands ops(13);
    for (int i = 0; i < kCurveIterations; i++) {
        Bn x = ops.Value(8), y = ops.Value(8);
        // Both coordinates are reduced into [0, p) so they count as field elements and only the
        // curve equation decides.
        BN_nnmod(x.get(), x.get(), p_.get(), ctx_);
        BN_nnmod(y.get(), y.get(), p_.get(), ctx_);
        EcPoint q(EC_POINT_new(group_));
        // Setting the compressed form with the even-y bit succeeds exactly when some point has
        // this x. ERR_clear_error removes the error the failed call leaves, so later OpenSSL
        // checks do not see it.
        bool valid = EC_POINT_set_compressed_coordinates(group_, q.get(), x.get(), 0, ctx_) == 1;
        ERR_clear_error();
        Big bx = NewBig(), by = NewBig();
        FromBn(x.get(), bx.get());
        FromBn(y.get(), by.get());
        EXPECT_EQ(valid ? 1 : 0, PointIsValidX(&curve_, bx.get())) << i;
        Point pt(PointNew());
        // Random y is always expected to be refused; a uniformly random y that happens to match x
        // is not allowed for.
        EXPECT_EQ(0, PointSet(&curve_, bx.get(), by.get(), 0, pt.get())) << "random y is off the curve #" << i;
        if (valid) {
            Bn cy = NewBn();
            // cy is the even root chosen above; PointSet must accept it with the same x.
            EC_POINT_get_affine_coordinates(group_, q.get(), nullptr, cy.get(), ctx_);
            FromBn(cy.get(), by.get());
            EXPECT_EQ(1, PointSet(&curve_, bx.get(), by.get(), 0, pt.get())) << i;
        }
    }
}

// The name function gives test names such as Curves/CurveTest.EdgeCases/SM2 and .../Example.
INSTANTIATE_TEST_SUITE_P(Curves, CurveTest, ::testing::Values(&kSm2, &kExample),
                         [](const ::testing::TestParamInfo<const CurveParams*>& info) {
                             return std::string(info.param->name);
                         });

// Known answers of the standard: the example curve's key pair, and its order.
TEST(CurveKnownAnswer, ExampleKeyPair) {
    // Outside the fixture the test starts and ends the Big system itself; the inner braces make
    // the Big and Point objects go out of scope while it is still initialised.
    ASSERT_EQ(kBigOk, BigSystemInit(512, 256));
    {
        Curve c;
        Big p = BigHex(kExample.p), a = BigHex(kExample.a), b = BigHex(kExample.b);
        ASSERT_EQ(kBigOk, CurveInit(&c, a.get(), b.get(), p.get(), 0));
        Point g(PointNew()), q(PointNew());
        Big gx = BigHex(kExample.gx), gy = BigHex(kExample.gy);
        ASSERT_EQ(1, PointSet(&c, gx.get(), gy.get(), 0, g.get()));
        Big d = BigHex("128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263");
        // q = d * G on the example curve, compared with the known public point.
        ASSERT_EQ(kBigOk, PointMul(&c, d.get(), g.get(), q.get()));
        Big x = NewBig(), y = NewBig();
        PointGet(&c, q.get(), x.get(), y.get());
        EXPECT_EQ("0AE4C7798AA0F119471BEE11825BE46202BB79E2A5844495E97C04FF4DF2548A", Hex(x.get()));
        EXPECT_EQ("7C0240F88F1CD4E16352A73C17B7F16F07353E53A176D684A9FE0C6BB798E857", Hex(y.get()));
        CurveFree(&c);
    }
    BigSystemExit();
}

// The built-in curve is the one OpenSSL knows as SM2.
TEST(CurveKnownAnswer, Sm2MatchesNamedGroup) {
    // EC_GROUP_get_curve is given no BN_CTX and its result is not checked; any difference shows up
    // in the string comparisons.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    ASSERT_NE(nullptr, g);
    Bn p = NewBn(), a = NewBn(), b = NewBn();
    EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), nullptr);
    EXPECT_EQ(kSm2.p, Hex(p.get()));
    EXPECT_EQ(kSm2.a, Hex(a.get()));
    EXPECT_EQ(kSm2.b, Hex(b.get()));
    EXPECT_EQ(kSm2.n, Hex(EC_GROUP_get0_order(g)));
    EC_GROUP_free(g);
}

}  // namespace
