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
#include <memory>

#include "base/kq_errors.h"
#include "crypto/ec/ec_cryptography.h"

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

}  // namespace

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
