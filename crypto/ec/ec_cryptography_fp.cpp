// Prime-field arithmetic of TKqECCryptographyFp: Jacobian coordinates
// (IEEE 1363 A.10.4 doubling, A.10.5 addition) over GF(P).
//
// Every field value handed between the steps is reduced into [0, P):
// products go through P's Barrett cache, small multiples are formed by shifts
// and additions and then reduced, and a difference that comes out negative
// gets P added once. The inversion of ToAffine is Fermat's, Z^(P-2): its
// squarings and multiplications follow the public P, where the extended
// Euclid of ModInverse would branch on the bits of Z, which derive from the
// scalar.
//
// The secp256r1, secp384r1 and secp521r1 parameters take the fixed-width
// constant-time path of ec_fixed_curve.h for secret scalars (MulPoint, key
// pairs, the signing nonce and the signature's arithmetic mod N): TBigInteger
// values have variable word lengths and Barrett reduction loops on the data.
// Which path runs depends only on public things: the parameters, the point,
// and the scalar's length against the curve's width.
#include <memory>
#include <type_traits>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_fixed_curve.h"

namespace tavrin {

namespace {

using Int = std::unique_ptr<TBigInteger>;

// The field GF(P) of one engine; P is prepared.
class PrimeField {
 public:
  explicit PrimeField(const TBigInteger& p) : p_(p) {}

  Int Mul(const TBigInteger& a, const TBigInteger& b) const {
    ec_testing::RecordOp('M');
    return a.MulMod(b, p_);
  }
  Int Sqr(const TBigInteger& a) const {
    ec_testing::RecordOp('S');
    return a.MulMod(a, p_);
  }
  Int Reduce(const TBigInteger& a) const {
    ec_testing::RecordOp('R');
    return a.BarrettReduce(p_);
  }
  // k · a for a small k, by shifts and additions.
  Int Times(const TBigInteger& a, int k) const {
    ec_testing::RecordOp('t');
    switch (k) {
      case 2: return Reduce(*a.ShiftLeft(1));
      case 3: return Reduce(*a.ShiftLeft(1)->Add(a));
      case 4: return Reduce(*a.ShiftLeft(2));
      default: return Reduce(*a.ShiftLeft(3));  // 8
    }
  }
  Int Add(const TBigInteger& a, const TBigInteger& b) const {
    ec_testing::RecordOp('a');
    Int s = a.Add(b);
    return s->GreaterOrEqual(p_) ? s->Subtract(p_) : std::move(s);
  }
  Int Sub(const TBigInteger& a, const TBigInteger& b) const {
    ec_testing::RecordOp('s');
    Int d = a.Subtract(b);
    return d->IsNegative() ? d->Add(p_) : std::move(d);
  }
  // a / 2: an odd value gets P added first.
  Int Half(const TBigInteger& a) const {
    ec_testing::RecordOp('h');
    Int h = a.IsOdd() ? a.Add(p_) : TBigInteger::CreateCopy(a);
    h->ShiftRightOne();
    return h;
  }
  Int Inverse(const TBigInteger& a) const {
    ec_testing::RecordOp('I');
    return a.ModPow(*p_.SubtractInt(2), p_);
  }

 private:
  const TBigInteger& p_;
};

// One curve's fixed-width data, built once per process: the point
// arithmetic over the field F, the scalar field mod N and the base-point
// table.
template <typename F>
struct TFixedEngine {
  static constexpr size_t L = F::kLimbs;
  using Curve = ecfixed::TFixedCurve<F>;

  explicit TFixedEngine(TKqECName Name)
      : row(KqECParameters(Name)),
        p(TBigInteger::CreateFromString(row.P, 16)),
        a(TBigInteger::CreateFromString(row.A, 16)),
        b(TBigInteger::CreateFromString(row.B, 16)),
        n(TBigInteger::CreateFromString(row.N, 16)),
        gx(TBigInteger::CreateFromString(row.Gx, 16)),
        gy(TBigInteger::CreateFromString(row.Gy, 16)),
        curve(*p, *b, n->BitCount()),
        order(*n),
        base(curve, curve.FromAffine(curve.F().FromBig(*gx), curve.F().FromBig(*gy))) {}

  bool Serves(const TKqECCryptographyBI& e) const {
    return e.P && e.A && e.B && e.N && e.P->IsEqual(*p) && e.A->IsEqual(*a) && e.B->IsEqual(*b) && e.N->IsEqual(*n);
  }
  bool IsBase(const TKqECPointBI& pt) const { return pt.X->IsEqual(*gx) && pt.Y->IsEqual(*gy); }
  // out := pt (coordinates below P) on the fixed path when it lies on the
  // curve; false otherwise, and the generic formulas then give their answer
  // (the complete ones assume the curve's b).
  bool Affine(const TKqECPointBI& pt, typename Curve::Point& out) const {
    out = curve.FromAffine(curve.F().FromBig(*pt.X), curve.F().FromBig(*pt.Y));
    return curve.IsOnCurve(out.X, out.Y);
  }
  // v mod N as plain limbs, for any v of at most 64·L bits.
  ecfixed::TLimbs<L> Reduced(const TBigInteger& v) const {
    ecfixed::TLimbs<L> r;
    order.FromMont(r, order.FromBig(v));
    return r;
  }

  const TKqECParameters& row;
  Int p, a, b, n, gx, gy;
  Curve curve;
  ecfixed::TMontField<L> order;
  typename Curve::TFixedBaseTable base;
};

template <typename F>
const TFixedEngine<F>* FixedEngineFor(const TKqECCryptographyBI& e, TKqECName Name) {
  static const TFixedEngine<F> engine(Name);
  return engine.Serves(e) ? &engine : nullptr;
}

// Calls f with the fixed engine serving e's parameters; false when none.
template <typename Fn>
bool WithFixedEngine(const TKqECCryptographyBI& e, Fn&& f) {
  if (!e.P) return false;
  switch (e.P->BitCount()) {
    case 256:
      if (const auto* x = FixedEngineFor<ecfixed::TP256Field>(e, secp256r1)) return f(*x), true;
      return false;
    case 384:
      if (const auto* x = FixedEngineFor<ecfixed::TMontField<6>>(e, secp384r1)) return f(*x), true;
      return false;
    case 521:
      if (const auto* x = FixedEngineFor<ecfixed::TMontField<9>>(e, secp521r1)) return f(*x), true;
      return false;
    default:
      return false;
  }
}

template <size_t L>
bool FitsLimbs(const TBigInteger& v) {
  return !v.IsNegative() && v.BitCount() <= static_cast<int>(64 * L);
}

}  // namespace

std::unique_ptr<TKqECPointBI> TKqECCryptographyFp::FixedMulSecret(const TKqECPointBI& Point,
                                                                  const TBigInteger& Scalar) const {
  std::unique_ptr<TKqECPointBI> result;
  WithFixedEngine(*this, [&](const auto& fe) {
    using Eng = std::decay_t<decltype(fe)>;
    constexpr size_t L = Eng::L;
    const auto& c = fe.curve;
    const bool base = fe.IsBase(Point);
    typename Eng::Curve::Point p;
    if (!FitsLimbs<L>(Scalar) || (!base && (!IsFieldElement(*Point.X) || !IsFieldElement(*Point.Y) || !fe.Affine(Point, p)))) return;
    ecfixed::TLimbs<L> k = fe.Reduced(Scalar);
    typename Eng::Curve::Point q;
    if (base)
      c.MulFixed(q, k, fe.base);
    else
      c.Mul(q, k, p);
    SecureZero(k.data(), sizeof(k));
    typename Eng::Curve::Elem x, y;
    const uint64_t infinity = c.ToAffine(x, y, q);
    if (infinity) throw EKqError(sePointInfinitive);
    result = std::make_unique<TKqECPointBI>();
    SetCoordinates(*result, c.F().ToBig(x), c.F().ToBig(y), TBigInteger::CreateFromInt(1));
  });
  return result;
}

std::unique_ptr<TBigInteger> TKqECCryptographyFp::FixedSignatureS(const TBigInteger& K, const TBigInteger& D,
                                                                  const TBigInteger& R, const TBigInteger& E) const {
  std::unique_ptr<TBigInteger> s;
  WithFixedEngine(*this, [&](const auto& fe) {
    using Eng = std::decay_t<decltype(fe)>;
    constexpr size_t L = Eng::L;
    if (!FitsLimbs<L>(K) || !FitsLimbs<L>(D) || !FitsLimbs<L>(R) || !FitsLimbs<L>(E)) return;
    const auto& f = fe.order;
    auto k = f.FromBig(K), d = f.FromBig(D);
    const auto r = f.FromBig(R), e = f.FromBig(E);
    typename ecfixed::TMontField<L>::Elem t;
    f.Inverse(k, k);
    f.Mul(t, d, r);
    f.Add(t, t, e);
    f.Mul(t, t, k);
    s = f.ToBig(t);
    SecureZero(k.data(), sizeof(k));
    SecureZero(d.data(), sizeof(d));
    SecureZero(t.data(), sizeof(t));
  });
  return s;
}

std::unique_ptr<TKqECPointBI> TKqECCryptographyFp::FixedVerifySum(const TKqECPointBI& Q, const TBigInteger& E,
                                                                  const TBigInteger& R, const TBigInteger& S) const {
  std::unique_ptr<TKqECPointBI> result;
  WithFixedEngine(*this, [&](const auto& fe) {
    using Eng = std::decay_t<decltype(fe)>;
    constexpr size_t L = Eng::L;
    typename Eng::Curve::Point q;
    if (!FitsLimbs<L>(E) || !FitsLimbs<L>(R) || !FitsLimbs<L>(S) || !IsFieldElement(*Q.X) ||
        !IsFieldElement(*Q.Y) || !fe.Affine(Q, q))
      return;
    // w = S^-1 by Fermat in the order's field (S is public, but this is
    // also far quicker than the generic inversion).
    const auto& o = fe.order;
    typename ecfixed::TMontField<L>::Elem w, u1, u2;
    o.Inverse(w, o.FromBig(S));
    o.Mul(u1, o.FromBig(E), w);
    o.Mul(u2, o.FromBig(R), w);
    o.FromMont(u1, u1);
    o.FromMont(u2, u2);
    const auto& c = fe.curve;
    typename Eng::Curve::Point a;
    c.VerifySum(a, u1, u2, q, fe.base);
    typename Eng::Curve::Elem x, y;
    result = std::make_unique<TKqECPointBI>();
    if (c.ToAffine(x, y, a))
      SetInfinity(*result);
    else
      SetCoordinates(*result, c.F().ToBig(x), c.F().ToBig(y), TBigInteger::CreateFromInt(1));
  });
  return result;
}

void TKqECCryptographyFp::PrepareField() {
  if (!P) throw EKqError(seECCryptographyNotInitialized);
  P->PrepareBarrett();
}

void TKqECCryptographyFp::NegatePoint(TKqECPointBI& Point) const {
  if (Point.IsInfinity() || !Point.Y || Point.Y->IsZero()) return;
  if (!P) throw EKqError(seECCryptographyNotInitialized);
  Point.Y = P->Subtract(*Point.Y);
}

void TKqECCryptographyFp::DoublePoint(const TKqECPointBI& Pt, TKqECPointBI& R) const {
  if (Pt.IsInfinity()) {
    SetInfinity(R);
    return;
  }
  RequireXY(Pt);
  RequireCurve();
  const PrimeField f(*P);
  const TBigInteger &x = *Pt.X, &y = *Pt.Y, &z = *Pt.Z;
  const bool zOne = Pt.IsAffine();
  // M = 3X^2 + a·Z^4
  Int m = zOne ? f.Add(*f.Times(*f.Sqr(x), 3), *f.Reduce(*A))
               : f.Add(*f.Times(*f.Sqr(x), 3), *f.Mul(*A, *f.Sqr(*f.Sqr(z))));
  Int z3 = zOne ? f.Times(y, 2) : f.Times(*f.Mul(y, z), 2);
  Int yy = f.Sqr(y);
  Int s = f.Times(*f.Mul(x, *yy), 4);
  Int x3 = f.Sub(*f.Sqr(*m), *f.Times(*s, 2));
  Int t = f.Times(*f.Sqr(*yy), 8);
  Int y3 = f.Sub(*f.Mul(*m, *f.Sub(*s, *x3)), *t);
  SetCoordinates(R, std::move(x3), std::move(y3), std::move(z3));
}

void TKqECCryptographyFp::AddPoints(const TKqECPointBI& P1, const TKqECPointBI& P2, TKqECPointBI& R) const {
  if (&P1 == &P2 || P1.IsEqual(&P2)) {
    DoublePoint(P1, R);
    return;
  }
  if (SumWithInfinity(P1, P2, R)) return;
  const PrimeField f(*P);
  const bool z1One = P1.IsAffine(), z2One = P2.IsAffine();
  // U1 = X1·Z2^2, S1 = Y1·Z2^3, U2 = X2·Z1^2, S2 = Y2·Z1^3
  auto scaled = [&f](const TBigInteger& x, const TBigInteger& y, const TBigInteger& z, bool one, Int& u, Int& s) {
    if (one) {
      u = TBigInteger::CreateCopy(x);
      s = TBigInteger::CreateCopy(y);
      return;
    }
    Int zz = f.Sqr(z);
    u = f.Mul(x, *zz);
    s = f.Mul(y, *f.Mul(*zz, z));
  };
  Int u1, s1, u2, s2;
  scaled(*P1.X, *P1.Y, *P2.Z, z2One, u1, s1);
  scaled(*P2.X, *P2.Y, *P1.Z, z1One, u2, s2);
  Int h = f.Sub(*u1, *u2);
  Int r = f.Sub(*s1, *s2);
  if (h->IsZero()) {
    if (r->IsZero())
      DoublePoint(P1, R);
    else
      SetInfinity(R);
    return;
  }
  Int z3 = z1One ? TBigInteger::CreateCopy(*h) : f.Mul(*P1.Z, *h);
  if (!z2One) z3 = f.Mul(*z3, *P2.Z);
  Int hh = f.Sqr(*h);
  Int tHH = f.Mul(*f.Add(*u1, *u2), *hh);
  Int x3 = f.Sub(*f.Sqr(*r), *tHH);
  Int v = f.Sub(*tHH, *f.Times(*x3, 2));
  Int mHHH = f.Mul(*f.Add(*s1, *s2), *f.Mul(*h, *hh));
  Int y3 = f.Half(*f.Sub(*f.Mul(*v, *r), *mHHH));
  SetCoordinates(R, std::move(x3), std::move(y3), std::move(z3));
}

void TKqECCryptographyFp::ToAffine(TKqECPointBI& Pt) const {
  if (Pt.IsInfinity()) throw EKqError(sePointInfinitive);
  if (Pt.IsAffine()) return;
  RequireXY(Pt);
  if (!P) throw EKqError(seECCryptographyNotInitialized);
  const PrimeField f(*P);
  Int zi = f.Inverse(*Pt.Z);
  Int zi2 = f.Sqr(*zi);
  Int x = f.Mul(*Pt.X, *zi2);
  Int y = f.Mul(*Pt.Y, *f.Mul(*zi2, *zi));
  SetCoordinates(Pt, std::move(x), std::move(y), TBigInteger::CreateFromInt(1));
}

bool TKqECCryptographyFp::IsOnCurve(const TKqECPointBI& Pt) const {
  RequireCurve();
  RequireXY(Pt);
  const PrimeField f(*P);
  const TBigInteger &x = *Pt.X, &y = *Pt.Y;
  // y^2 = (x^2 + a)·x + b
  Int rhs = f.Add(*f.Mul(*f.Add(*f.Sqr(x), *f.Reduce(*A)), x), *f.Reduce(*B));
  return f.Sqr(y)->IsEqual(*rhs);
}

}  // namespace tavrin
