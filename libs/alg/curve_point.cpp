// Elliptic-curve point arithmetic in Jacobian coordinates over a prime field
// in Montgomery form: doubling (with the a = -3 shortcut), mixed and general
// addition, signed-window scalar multiplication and a fixed-base table.
#include <new>

#include "libs/alg/big_internal.h"
#include "libs/alg/curve_point.h"

using namespace ii_big;

namespace {

// Every coordinate array holds M words; only the first k of a curve are used, and CurveInit
// rejects moduli longer than M.
constexpr uint32_t M = kCurveMaxWords;

// A point as (X, Y, Z) in Montgomery form standing for the affine (X / Z^2, Y / Z^3); when inf is
// set the coordinates mean nothing.
struct Jac {
    Word x[M];
    Word y[M];
    Word z[M];
    bool inf;
};

// Affine coordinates with Z taken as one, the form NormalizeMany produces for tables.
struct Aff {
    Word x[M];
    Word y[M];
};

// Field operations of one curve.
struct Field {
    const Curve* c;
    const MontContext* m;
    uint32_t k;
    // Holds pointers into the curve, so a Field must not outlive it.
    explicit Field(const Curve* curve) : c(curve), m(&curve->mont), k(curve->k) {}
    void Mul(Word* r, const Word* a, const Word* b) const { MontMulK(r, a, b, m); }
    void Sqr(Word* r, const Word* a) const { MontSqrK(r, a, m); }
    void Add(Word* r, const Word* a, const Word* b) const { ModAddK(r, a, b, m); }
    void Sub(Word* r, const Word* a, const Word* b) const { ModSubK(r, a, b, m); }
    // Maps 0 to 0 rather than p, keeping every value in [0, p).
    void Neg(Word* r, const Word* a) const {
        if (Norm(a, k) == 0) {
            memset(r, 0, k * sizeof(Word));
        } else {
            ii_big::Sub(r, m->n, k, a, k);
        }
    }
    bool Zero(const Word* a) const { return Norm(a, k) == 0; }
    bool Eq(const Word* a, const Word* b) const { return CmpK(a, b, k) == 0; }
    void Copy(Word* r, const Word* a) const { memcpy(r, a, k * sizeof(Word)); }
};

void Double(const Field& f, const Jac& p, Jac& r) {
    // Y = 0 marks a point of order two, whose double is infinity.
    if (p.inf || f.Zero(p.y)) {
        r.inf = true;
        return;
    }
    const Curve* c = f.c;
    // Computes M = 3X^2 + aZ^4, S = 4XY^2, X3 = M^2 - 2S, Y3 = M(S - X3) - 8Y^4 and Z3 = 2YZ; each
    // input coordinate is read before the output word sharing it is written, so r may be p.
    Word yy[M], yyyy[M], s[M], mm[M], t[M], z3[M];
    f.Sqr(yy, p.y);
    f.Mul(s, p.x, yy);
    f.Add(s, s, s);
    f.Add(s, s, s);  // S = 4 X Y^2
    f.Sqr(yyyy, yy);
    if (!c->aIsLarge && c->aSmall == -3) {
        // 3X^2 - 3Z^4 = 3 (X - Z^2)(X + Z^2)
        Word zz[M];
        f.Sqr(zz, p.z);
        f.Sub(t, p.x, zz);
        f.Add(mm, p.x, zz);
        f.Mul(mm, mm, t);
        f.Add(t, mm, mm);
        f.Add(mm, t, mm);
    } else {
        Word xx[M];
        f.Sqr(xx, p.x);
        f.Add(mm, xx, xx);
        f.Add(mm, mm, xx);
        // a = 0 skips the Z^4 term; c->a is already in Montgomery form.
        if (c->aIsLarge || c->aSmall != 0) {
            Word zz[M];
            f.Sqr(zz, p.z);
            f.Sqr(zz, zz);
            f.Mul(zz, zz, c->a);
            f.Add(mm, mm, zz);
        }
    }
    f.Mul(z3, p.y, p.z);
    f.Add(z3, z3, z3);
    f.Sqr(r.x, mm);
    f.Sub(r.x, r.x, s);
    f.Sub(r.x, r.x, s);
    f.Sub(t, s, r.x);
    f.Mul(t, t, mm);
    f.Add(yyyy, yyyy, yyyy);
    f.Add(yyyy, yyyy, yyyy);
    f.Add(yyyy, yyyy, yyyy);
    f.Sub(r.y, t, yyyy);
    f.Copy(r.z, z3);
    r.inf = false;
}

// q += (x2, y2) affine. Returns 0 (infinity), 1 (added) or 2 (doubled).
int AddMixed(const Field& f, Jac& q, const Word* x2, const Word* y2) {
    // An infinite sum takes the affine point with Z set to the Montgomery one.
    if (q.inf) {
        f.Copy(q.x, x2);
        f.Copy(q.y, y2);
        f.Copy(q.z, f.m->one);
        q.inf = false;
        return 1;
    }
    Word z1z1[M], u2[M], s2[M], h[M], r[M], hh[M], hhh[M], v[M];
    // U2 = x2 Z1^2 and S2 = y2 Z1^3 bring the affine point to q's scale; H = U2 - X1 and R = S2 -
    // Y1.
    f.Sqr(z1z1, q.z);
    f.Mul(u2, x2, z1z1);
    f.Mul(s2, y2, q.z);
    f.Mul(s2, s2, z1z1);
    f.Sub(h, u2, q.x);
    f.Sub(r, s2, q.y);
    // H = 0 means equal x: equal y as well calls for doubling, otherwise the points are opposite
    // and sum to infinity.
    if (f.Zero(h)) {
        if (f.Zero(r)) {
            Double(f, q, q);
            return q.inf ? 0 : 2;
        }
        q.inf = true;
        return 0;
    }
    // X3 = R^2 - H^3 - 2 X1 H^2, Y3 = R (X1 H^2 - X3) - Y1 H^3, Z3 = Z1 H.
    f.Sqr(hh, h);
    f.Mul(hhh, h, hh);
    f.Mul(v, q.x, hh);
    f.Sqr(q.x, r);
    f.Sub(q.x, q.x, hhh);
    f.Sub(q.x, q.x, v);
    f.Sub(q.x, q.x, v);
    f.Sub(v, v, q.x);
    f.Mul(v, v, r);
    f.Mul(hhh, hhh, q.y);
    f.Sub(q.y, v, hhh);
    f.Mul(q.z, q.z, h);
    return 1;
}

// q += p, both Jacobian. Results as AddMixed.
int AddJac(const Field& f, Jac& q, const Jac& p) {
    if (p.inf) {
        return 1;
    }
    if (q.inf) {
        q = p;
        return 1;
    }
    Word z1z1[M], z2z2[M], u1[M], u2[M], s1[M], s2[M], h[M], r[M], hh[M], hhh[M], v[M];
    // As AddMixed, with both sides scaled: U1 = X1 Z2^2, U2 = X2 Z1^2, S1 = Y1 Z2^3, S2 = Y2 Z1^3,
    // and finally Z3 = Z1 Z2 H.
    f.Sqr(z1z1, q.z);
    f.Sqr(z2z2, p.z);
    f.Mul(u1, q.x, z2z2);
    f.Mul(u2, p.x, z1z1);
    f.Mul(s1, q.y, p.z);
    f.Mul(s1, s1, z2z2);
    f.Mul(s2, p.y, q.z);
    f.Mul(s2, s2, z1z1);
    f.Sub(h, u2, u1);
    f.Sub(r, s2, s1);
    if (f.Zero(h)) {
        if (f.Zero(r)) {
            Double(f, q, q);
            return q.inf ? 0 : 2;
        }
        q.inf = true;
        return 0;
    }
    f.Sqr(hh, h);
    f.Mul(hhh, h, hh);
    f.Mul(v, u1, hh);
    f.Sqr(q.x, r);
    f.Sub(q.x, q.x, hhh);
    f.Sub(q.x, q.x, v);
    f.Sub(q.x, q.x, v);
    f.Sub(v, v, q.x);
    f.Mul(v, v, r);
    f.Mul(hhh, hhh, s1);
    f.Sub(q.y, v, hhh);
    f.Mul(q.z, q.z, p.z);
    f.Mul(q.z, q.z, h);
    return 1;
}

// Affine forms of n finite points with one inversion; false when some point
// is infinity or its Z has no inverse. scratch holds n * k words.
bool NormalizeMany(const Field& f, const Jac* pts, uint32_t n, Aff* out, Word* scratch) {
    // Prefix products: scratch slot i holds z0 ... z(i-1), acc the product of all n Zs; a zero Z
    // makes acc zero and the inversion fail.
    uint32_t k = f.k;
    Word acc[M];
    f.Copy(acc, f.m->one);
    for (uint32_t i = 0; i < n; i++) {
        if (pts[i].inf) {
            return false;
        }
        f.Copy(scratch + i * k, acc);
        f.Mul(acc, acc, pts[i].z);
    }
    Word inv[M];
    if (!MontInvK(inv, acc, f.m)) {
        return false;
    }
    // Walking back, inv times slot i is 1 / z_i, and multiplying inv by z_i drops that factor for
    // the next step; for n = 3 the first step gives (1 / z0z1z2) z0z1 = 1 / z2.
    for (uint32_t i = n; i-- > 0;) {
        Word zi[M], zi2[M];
        f.Mul(zi, inv, scratch + i * k);
        f.Mul(inv, inv, pts[i].z);
        f.Sqr(zi2, zi);
        f.Mul(out[i].x, pts[i].x, zi2);
        f.Mul(zi2, zi2, zi);
        f.Mul(out[i].y, pts[i].y, zi2);
    }
    return true;
}

// On success Z becomes the Montgomery one and X, Y the affine values; infinity is left as it is.
bool ToAffine(const Field& f, Jac& p) {
    if (p.inf) {
        return true;
    }
    Word zi[M], zi2[M];
    if (!MontInvK(zi, p.z, f.m)) {
        return false;
    }
    f.Sqr(zi2, zi);
    f.Mul(p.x, p.x, zi2);
    f.Mul(zi2, zi2, zi);
    f.Mul(p.y, p.y, zi2);
    f.Copy(p.z, f.m->one);
    return true;
}

// Width-5 signed digits of the magnitude e: odd digits in [-15, 15], each
// followed by at least four zeros. Returns the digit count.
uint32_t Naf(const Word* e, uint32_t en, int8_t* digits) {
    // One word above e absorbs the carry when a negative digit is added back; en must not exceed
    // kBigMaxWords.
    Word k[kBigMaxWords + 1] = {};
    memcpy(k, e, en * sizeof(Word));
    uint32_t n = en + 1;
    uint32_t count = 0;
    while (Norm(k, n) != 0) {
        int d = 0;
        // An odd k takes the digit k mod 32 mapped into [-15, 15], and subtracting it clears the
        // low five bits. For e = 31 the digits, lowest first, are -1, 0, 0, 0, 0, 1: -1 + 32 = 31.
        if (k[0] & 1) {
            d = (int)(k[0] & 31);
            if (d >= 16) {
                d -= 32;
            }
            if (d > 0) {
                k[0] -= (Word)d;  // the low five bits were d: no borrow
            } else {
                Word add = (Word)(-d);
                for (uint32_t i = 0; i < n && add != 0; i++) {
                    Word before = k[i];
                    k[i] += add;
                    add = k[i] < before ? 1 : 0;
                }
            }
        }
        digits[count++] = (int8_t)d;
        for (uint32_t i = 0; i < n; i++) {
            k[i] = (k[i] >> 1) | (i + 1 < n ? k[i + 1] << 31 : 0);
        }
    }
    return count;
}

// r = e * p for the magnitude e, variable base.
void MulVar(const Field& f, const Word* e, uint32_t en, const Jac& p, Jac& r) {
    en = Norm(e, en);
    if (en == 0 || p.inf) {
        r.inf = true;
        return;
    }
    // t[i] holds (2i + 1) P, built from P by adding 2P seven times, so t covers P, 3P, ..., 15P.
    Jac t[8];
    t[0] = p;
    Jac p2;
    Double(f, p, p2);
    for (int i = 1; i < 8; i++) {
        t[i] = t[i - 1];
        AddJac(f, t[i], p2);
    }
    Aff a[8];
    Aff an[8];
    Word scratch[8 * M];
    // One common inversion makes the table affine for mixed additions, and an holds negated copies
    // so negative digits need no Neg inside the loop.
    bool affine = NormalizeMany(f, t, 8, a, scratch);
    if (affine) {
        for (int i = 0; i < 8; i++) {
            f.Copy(an[i].x, a[i].x);
            f.Neg(an[i].y, a[i].y);
        }
    }
    // The expansion has at most one digit more than the scalar has bits.
    int8_t digits[32 * kBigMaxWords + 2];
    uint32_t count = Naf(e, en, digits);
    Jac acc;
    acc.inf = true;
    // Digits run from the most significant: double, then add the table entry; digit -7 uses index
    // 3, the negated 7P.
    for (uint32_t i = count; i-- > 0;) {
        Double(f, acc, acc);
        int d = digits[i];
        if (d == 0) {
            continue;
        }
        uint32_t idx = (uint32_t)(d > 0 ? d : -d) >> 1;
        if (affine) {
            const Aff& q = d > 0 ? a[idx] : an[idx];
            AddMixed(f, acc, q.x, q.y);
        } else {
            // A multiple of small order reached infinity: no common inversion.
            Jac q = t[idx];
            if (d < 0 && !q.inf) {
                f.Neg(q.y, q.y);
            }
            AddJac(f, acc, q);
        }
    }
    r = acc;
}

uint32_t BitsOf(const Word* e, uint32_t en) {
    en = Norm(e, en);
    if (en == 0) {
        return 0;
    }
    // Example: en 2 with top word 5 gives 32 + 3 = 35 bits.
    uint32_t bits = 32 * (en - 1);
    for (Word top = e[en - 1]; top != 0; top >>= 1) {
        bits++;
    }
    return bits;
}

// r = e * G from the table; false when e is wider than the table.
bool MulBase(const Field& f, const Word* e, uint32_t en, Jac& r) {
    const Curve* c = f.c;
    // Each of the baseWindows windows covers four bits of e.
    if (BitsOf(e, en) > 4 * c->baseWindows) {
        return false;
    }
    uint32_t k = f.k;
    Jac acc;
    acc.inf = true;
    // Entry i * 15 + d - 1 holds d * 16^i * G as affine x then y, k words each, so the product
    // needs only additions; e = 0x2A adds entries 9 (10 G) and 16 (2 * 16 G). Windows past e's
    // last word are zero, hence the break.
    for (uint32_t i = 0; i < c->baseWindows; i++) {
        uint32_t word = i / 8;
        if (word >= en) {
            break;
        }
        uint32_t d = (e[word] >> (4 * (i % 8))) & 15;
        if (d != 0) {
            const uint32_t* entry = c->baseTable + (size_t)(i * 15 + d - 1) * 2 * k;
            AddMixed(f, acc, entry, entry + k);
        }
    }
    r = acc;
    return true;
}

// Loads a caller's point, checking the marker and that every coordinate is
// a field element.
int Read(const Field& f, const CurvePoint* P, Jac& j) {
    if (P == nullptr) {
        return kBigErrParam;
    }
    if (P->marker == kPointInfinity) {
        j.inf = true;
        return kBigOk;
    }
    // Coordinates are taken as Montgomery-form words already and must each be a non-negative value
    // below p.
    if (P->marker != kPointGeneral && P->marker != kPointNormal) {
        return kBigErrRange;
    }
    const BigNumber* src[3] = {P->X, P->Y, P->Z};
    Word* dst[3] = {j.x, j.y, j.z};
    for (int i = 0; i < 3; i++) {
        const BigNumber* v = src[i];
        int rc = CheckIn({v});
        if (rc != kBigOk) {
            return rc;
        }
        uint32_t n = Len(v);
        if (Neg(v) || Cmp(v->w, n, f.m->n, f.k) >= 0) {
            return kBigErrRange;
        }
        memset(dst[i], 0, M * sizeof(Word));
        memcpy(dst[i], v->w, n * sizeof(Word));
    }
    // A zero Z is read as infinity whatever the marker said.
    j.inf = f.Zero(j.z);
    return kBigOk;
}

int Write(const Field& f, const Jac& j, CurvePoint* P) {
    if (P == nullptr || P->X == nullptr || P->Y == nullptr || P->Z == nullptr) {
        return kBigErrParam;
    }
    // Capacities are checked before anything is written, so the Store calls below cannot fail and
    // a rejected P is left unchanged.
    if (P->X->cap < f.k || P->Y->cap < f.k || P->Z->cap < f.k) {
        return kBigErrRange;
    }
    if (j.inf) {
        BigZero(P->X);
        BigZero(P->Y);
        BigZero(P->Z);
        P->marker = kPointInfinity;
        return kBigOk;
    }
    Store(P->X, j.x, f.k, false);
    Store(P->Y, j.y, f.k, false);
    Store(P->Z, j.z, f.k, false);
    // Z equal to the Montgomery one marks the point as normalized.
    P->marker = f.Eq(j.z, f.m->one) ? kPointNormal : kPointGeneral;
    return kBigOk;
}

// Montgomery form of a plain value in [0, p); false when outside.
bool LoadPlain(const Field& f, const BigNumber* v, Word* out) {
    if (CheckIn({v}) != kBigOk) {
        return false;
    }
    uint32_t n = Len(v);
    if (Neg(v) || Cmp(v->w, n, f.m->n, f.k) >= 0) {
        return false;
    }
    ToMontK(out, v->w, n, f.m);
    return true;
}

// rhs = x^3 + ax + b for x in Montgomery form.
void CurveRhs(const Field& f, const Word* x, Word* rhs) {
    // Evaluated as (x^2 + a) x + b, all in Montgomery form.
    Word t[M];
    f.Sqr(t, x);
    f.Add(t, t, f.c->a);
    f.Mul(rhs, t, x);
    f.Add(rhs, rhs, f.c->b);
}

// Scalars of any sign up to the capacity of BigNew's numbers.
int CheckScalar(const BigNumber* e) {
    int rc = CheckIn({e});
    // The limit matches Naf's buffer of kBigMaxWords + 1 words.
    if (rc == kBigOk && Len(e) > kBigMaxWords) {
        rc = kBigErrRange;
    }
    return rc;
}

// A zeroed or CurveFree-wiped curve has k 0 and fails here; mont.k equals k only after CurveInit.
bool CurveUsable(const Curve* c) { return c != nullptr && c->k >= 1 && c->k <= M && c->mont.k == c->k; }

}  // namespace

// ---- Curve set-up ----

int CurveInit(Curve* c, const BigNumber* a, const BigNumber* b, const BigNumber* p, int32_t type) {
    int check = CheckIn({a, b, p});
    if (check != kBigOk) {
        return check;
    }
    if (c == nullptr || (type != 0 && type != 2)) {
        return kBigErrParam;
    }
    uint32_t k = Len(p);
    if (k > M) {
        return kBigErrRange;
    }
    // The modulus must be positive, odd, and at least 5 when one word long.
    if (Neg(p) || k == 0 || (p->w[0] & 1) == 0 || (k == 1 && p->w[0] < 5)) {
        return kBigErrParam;
    }
    // Clearing the curve leaves baseTable null and aSmall 0 until set below.
    memset(c, 0, sizeof(*c));
    int rc = MontInit(&c->mont, p->w, k);
    if (rc != kBigOk) {
        return rc;
    }
    c->k = k;
    c->type = type;
    Word t[kBigMaxWords];
    ToMontK(t, a->w, Len(a), &c->mont);
    // A negative a is stored as p minus the Montgomery form of its magnitude; e.g. a = -3 yields
    // the Montgomery form of p - 3.
    if (Neg(a) && Norm(t, k) > 0) {
        ii_big::Sub(t, p->w, k, t, k);
    }
    memcpy(c->a, t, k * sizeof(Word));
    ToMontK(t, b->w, Len(b), &c->mont);
    if (Neg(b) && Norm(t, k) > 0) {
        ii_big::Sub(t, p->w, k, t, k);
    }
    memcpy(c->b, t, k * sizeof(Word));
    // Small form of a: the doubling formula picks its shortcut from it.
    Word ar[kBigMaxWords];
    FromMontK(ar, c->a, &c->mont);
    Word pa[kBigMaxWords];
    ii_big::Sub(pa, p->w, k, ar, k);
    const Word limit = 1u << 30;
    // a itself below 2^30 is kept as is; p - a below 2^30 gives a negative aSmall, so a = p - 3
    // yields -3 and Double's shortcut. Anything else sets aIsLarge.
    if (Norm(ar, k) <= 1 && ar[0] < limit) {
        c->aSmall = (int32_t)ar[0];
    } else if (Norm(pa, k) <= 1 && pa[0] < limit) {
        c->aSmall = -(int32_t)pa[0];
    } else {
        c->aIsLarge = 1;
    }
    return kBigOk;
}

void CurveFree(Curve* c) {
    if (c == nullptr) {
        return;
    }
    // The wipe zeroes k, so CurveUsable rejects the curve afterwards.
    delete[] c->baseTable;
    Wipe(c, sizeof(*c));
}

int CurveSetBase(Curve* c, const CurvePoint* G) {
    if (!CurveUsable(c)) {
        return kBigErrParam;
    }
    Field f(c);
    Jac g;
    int rc = Read(f, G, g);
    if (rc != kBigOk) {
        return rc;
    }
    // G must be finite with an invertible Z; it is made affine once, for the table and for
    // PointMul's match.
    if (g.inf || !ToAffine(f, g)) {
        return kBigErrParam;
    }
    uint32_t k = c->k;
    uint32_t bits = BitsOf(c->mont.n, k) + 1;  // orders may pass p by a bit
    // A 256-bit p gives 257 bits, 65 windows and 975 table entries.
    uint32_t windows = (bits + 3) / 4;
    uint32_t count = windows * 15;
    Jac* pts = new (std::nothrow) Jac[count];
    Aff* aff = new (std::nothrow) Aff[count];
    Word* scratch = new (std::nothrow) Word[(size_t)count * k];
    uint32_t* table = new (std::nothrow) uint32_t[(size_t)count * 2 * k];
    bool ok = pts != nullptr && aff != nullptr && scratch != nullptr && table != nullptr;
    if (ok) {
        Jac base = g;
        // Window i holds 1 to 15 times base = 16^i G; four doublings then move base to the next
        // window.
        for (uint32_t i = 0; i < windows; i++) {
            pts[i * 15] = base;
            for (uint32_t j = 1; j < 15; j++) {
                pts[i * 15 + j] = pts[i * 15 + j - 1];
                AddJac(f, pts[i * 15 + j], base);
            }
            for (int d = 0; d < 4; d++) {
                Double(f, base, base);
            }
        }
        // All entries share one inversion; any infinite entry makes this fail with kBigErrParam.
        ok = NormalizeMany(f, pts, count, aff, scratch);
        if (ok) {
            for (uint32_t i = 0; i < count; i++) {
                memcpy(table + (size_t)i * 2 * k, aff[i].x, k * sizeof(Word));
                memcpy(table + (size_t)i * 2 * k + k, aff[i].y, k * sizeof(Word));
            }
        }
        rc = ok ? kBigOk : kBigErrParam;
    } else {
        rc = kBigErrNoMemory;
    }
    // The work arrays are freed on every path; the old table is replaced only after a full
    // success.
    delete[] pts;
    delete[] aff;
    delete[] scratch;
    if (rc != kBigOk) {
        delete[] table;
        return rc;
    }
    delete[] c->baseTable;
    c->baseTable = table;
    c->baseWindows = windows;
    memcpy(c->baseX, g.x, k * sizeof(Word));
    memcpy(c->baseY, g.y, k * sizeof(Word));
    return kBigOk;
}

// ---- Points ----

CurvePoint* PointNew(void) {
    CurvePoint* P = new (std::nothrow) CurvePoint();
    if (P == nullptr) {
        return nullptr;
    }
    // A new point is infinity with three zero coordinates.
    P->marker = kPointInfinity;
    P->X = BigNew(0);
    P->Y = BigNew(0);
    P->Z = BigNew(0);
    if (P->X == nullptr || P->Y == nullptr || P->Z == nullptr) {
        PointFree(P);
        return nullptr;
    }
    return P;
}

void PointFree(CurvePoint* P) {
    if (P == nullptr) {
        return;
    }
    BigFree(P->X);
    BigFree(P->Y);
    BigFree(P->Z);
    delete P;
}

int PointIsValidX(const Curve* c, const BigNumber* x) {
    if (!CurveUsable(c) || CheckIn({x}) != kBigOk) {
        return kBigErrParam;
    }
    Field f(c);
    // Returns 1 when x^3 + ax + b is zero or has Jacobi symbol 1 modulo p, 0 when not or when x is
    // outside [0, p).
    Word xm[M] = {}, rhs[M];
    if (!LoadPlain(f, x, xm)) {
        return 0;
    }
    CurveRhs(f, xm, rhs);
    FromMontK(rhs, rhs, f.m);
    // r and p are views over the rhs words and the modulus words, nothing copied; the symbol is
    // taken on plain values after FromMontK.
    BigNumber r = {Norm(rhs, f.k), M, rhs};
    BigNumber p = {f.k, f.k, const_cast<Word*>(f.m->n)};
    int symbol = 0;
    int rc = BigJacobi(&r, &p, &symbol);
    if (rc != kBigOk) {
        return rc;
    }
    return (Len(&r) == 0 || symbol == 1) ? 1 : 0;
}

int PointSet(const Curve* c, const BigNumber* x, const BigNumber* y, int cb, CurvePoint* P) {
    (void)cb;
    if (!CurveUsable(c) || P == nullptr) {
        return kBigErrParam;
    }
    Field f(c);
    Jac j;
    // A null x or y stores infinity and counts as success, returning 1.
    if (x == nullptr || y == nullptr) {
        j.inf = true;
        int rc = Write(f, j, P);
        return rc < 0 ? rc : 1;
    }
    Word xm[M] = {}, ym[M] = {}, rhs[M], lhs[M];
    // Returns 0 without touching P when a coordinate is outside [0, p) or y^2 differs from x^3 +
    // ax + b.
    if (!LoadPlain(f, x, xm) || !LoadPlain(f, y, ym)) {
        return 0;
    }
    CurveRhs(f, xm, rhs);
    f.Sqr(lhs, ym);
    if (!f.Eq(lhs, rhs)) {
        return 0;
    }
    f.Copy(j.x, xm);
    f.Copy(j.y, ym);
    f.Copy(j.z, f.m->one);
    j.inf = false;
    int rc = Write(f, j, P);
    return rc < 0 ? rc : 1;
}

int PointNormalize(const Curve* c, CurvePoint* P) {
    if (!CurveUsable(c)) {
        return kBigErrParam;
    }
    Field f(c);
    Jac j;
    int rc = Read(f, P, j);
    if (rc != kBigOk) {
        return rc;
    }
    // A Z with no inverse turns P into infinity before the error returns.
    if (!ToAffine(f, j)) {
        j.inf = true;
        Write(f, j, P);
        return kBigErrNoInverse;
    }
    return Write(f, j, P);
}

int PointGet(const Curve* c, CurvePoint* P, BigNumber* x, BigNumber* y) {
    if (!CurveUsable(c)) {
        return kBigErrParam;
    }
    Field f(c);
    // Capacities are checked before PointNormalize rewrites P, so a range error leaves P
    // unchanged.
    if ((x != nullptr && x->cap < f.k) || (y != nullptr && y->cap < f.k)) {
        return kBigErrRange;
    }
    int rc = PointNormalize(c, P);
    if (rc != kBigOk) {
        return rc;
    }
    // Infinity returns 0, the same value as an even y; the marker tells them apart.
    if (P->marker == kPointInfinity) {
        if (x != nullptr) {
            BigZero(x);
        }
        if (y != nullptr) {
            BigZero(y);
        }
        return 0;
    }
    Word xa[M] = {}, ya[M] = {};
    memcpy(xa, P->X->w, Len(P->X) * sizeof(Word));
    memcpy(ya, P->Y->w, Len(P->Y) * sizeof(Word));
    FromMontK(xa, xa, f.m);
    FromMontK(ya, ya, f.m);
    if (x != nullptr) {
        Store(x, xa, f.k, false);
    }
    if (y != nullptr) {
        Store(y, ya, f.k, false);
    }
    // Returns y's low bit, 0 or 1, from the plain value.
    return (int)(ya[0] & 1);
}

static int AddOrSub(const Curve* c, const CurvePoint* P, CurvePoint* Q, bool negate) {
    if (!CurveUsable(c)) {
        return kBigErrParam;
    }
    Field f(c);
    Jac p, q;
    // Both points are read into locals, so P and Q may be the same point.
    int rc = Read(f, P, p);
    if (rc == kBigOk) {
        rc = Read(f, Q, q);
    }
    if (rc != kBigOk) {
        return rc;
    }
    if (negate && !p.inf) {
        f.Neg(p.y, p.y);
    }
    int result;
    // A normalized P takes the cheaper mixed addition; results are 0 for infinity, 1 for a sum and
    // 2 for a doubling.
    if (!p.inf && !q.inf && f.Eq(p.z, f.m->one)) {
        result = AddMixed(f, q, p.x, p.y);
    } else {
        result = AddJac(f, q, p);
        if (q.inf) {
            result = 0;
        }
    }
    rc = Write(f, q, Q);
    return rc < 0 ? rc : result;
}

int PointAdd(const Curve* c, const CurvePoint* P, CurvePoint* Q) { return AddOrSub(c, P, Q, false); }

int PointSub(const Curve* c, const CurvePoint* P, CurvePoint* Q) { return AddOrSub(c, P, Q, true); }

int PointMul(const Curve* c, const BigNumber* e, const CurvePoint* P, CurvePoint* R) {
    if (!CurveUsable(c)) {
        return kBigErrParam;
    }
    int check = CheckScalar(e);
    if (check != kBigOk) {
        return check;
    }
    Field f(c);
    Jac p, r;
    int rc = Read(f, P, p);
    if (rc != kBigOk) {
        return rc;
    }
    bool done = false;
    // The table is used only when P equals the stored G exactly, with Z one; a scalar wider than
    // the table falls back to MulVar.
    if (c->baseTable != nullptr && !p.inf && f.Eq(p.z, f.m->one) && f.Eq(p.x, c->baseX) && f.Eq(p.y, c->baseY)) {
        done = MulBase(f, e->w, Len(e), r);
    }
    if (!done) {
        MulVar(f, e->w, Len(e), p, r);
    }
    // A negative scalar negates the product, since (-e) P = -(e P).
    if (Neg(e) && !r.inf) {
        f.Neg(r.y, r.y);
    }
    return Write(f, r, R);
}

int PointMulBase(const Curve* c, const BigNumber* e, CurvePoint* R) {
    if (!CurveUsable(c) || c->baseTable == nullptr) {
        return kBigErrParam;
    }
    int check = CheckScalar(e);
    if (check != kBigOk) {
        return check;
    }
    Field f(c);
    Jac r;
    // Same fallback: a scalar wider than the table multiplies G through MulVar.
    if (!MulBase(f, e->w, Len(e), r)) {
        Jac g;
        f.Copy(g.x, c->baseX);
        f.Copy(g.y, c->baseY);
        f.Copy(g.z, f.m->one);
        g.inf = false;
        MulVar(f, e->w, Len(e), g, r);
    }
    if (Neg(e) && !r.inf) {
        f.Neg(r.y, r.y);
    }
    return Write(f, r, R);
}

int PointMul2(const Curve* c, const BigNumber* e1, const BigNumber* e2, const CurvePoint* P, CurvePoint* R) {
    if (!CurveUsable(c) || c->baseTable == nullptr) {
        return kBigErrParam;
    }
    int check = CheckScalar(e1);
    if (check == kBigOk) {
        check = CheckScalar(e2);
    }
    if (check != kBigOk) {
        return check;
    }
    Field f(c);
    Jac p, r1, r2;
    int rc = Read(f, P, p);
    if (rc != kBigOk) {
        return rc;
    }
    // R = e1 G + e2 P, the G part through the table when e1 fits it.
    if (!MulBase(f, e1->w, Len(e1), r1)) {
        Jac g;
        f.Copy(g.x, c->baseX);
        f.Copy(g.y, c->baseY);
        f.Copy(g.z, f.m->one);
        g.inf = false;
        MulVar(f, e1->w, Len(e1), g, r1);
    }
    if (Neg(e1) && !r1.inf) {
        f.Neg(r1.y, r1.y);
    }
    MulVar(f, e2->w, Len(e2), p, r2);
    if (Neg(e2) && !r2.inf) {
        f.Neg(r2.y, r2.y);
    }
    AddJac(f, r1, r2);
    return Write(f, r1, R);
}

int PointIsInfinity(const CurvePoint* P) { return (P != nullptr && P->marker == kPointInfinity) ? 1 : 0; }

int PointCopy(const CurvePoint* P, CurvePoint* Q) {
    if (P == nullptr || Q == nullptr || P->X == nullptr || Q->X == nullptr || P->Y == nullptr ||
        Q->Y == nullptr || P->Z == nullptr || Q->Z == nullptr) {
        return kBigErrParam;
    }
    if (P == Q) {
        return kBigOk;
    }
    // Capacities are checked before any copy, so a failing Q keeps its old value.
    if (Len(P->X) > Q->X->cap || Len(P->Y) > Q->Y->cap || Len(P->Z) > Q->Z->cap) {
        return kBigErrRange;
    }
    BigCopy(P->X, Q->X);
    BigCopy(P->Y, Q->Y);
    BigCopy(P->Z, Q->Z);
    Q->marker = P->marker;
    return kBigOk;
}

int PointNegate(const Curve* c, CurvePoint* P) {
    if (!CurveUsable(c)) {
        return kBigErrParam;
    }
    Field f(c);
    Jac j;
    int rc = Read(f, P, j);
    if (rc != kBigOk) {
        return rc;
    }
    if (!j.inf) {
        f.Neg(j.y, j.y);
    }
    return Write(f, j, P);
}
