// Binary-field arithmetic of TKqECCryptographyF2m over GF(2^m) with the
// reduction polynomial P: addition is XOR, products and squares are the GF(2)
// polynomial operations modulo P.
//
// Curves with a = 0 or a = 1 run in López–Dahab coordinates (x = X/Z,
// y = Y/Z^2) with a mixed addition whose second operand is affine; curves with
// any other a run affinely throughout. Every inversion uses the fixed-sequence
// PolyModInverseConstTime, as the values inverted derive from the scalar.
#include <memory>

#include "base/kq_errors.h"
#include "crypto/ec/ec_cryptography.h"

namespace tavrin {

namespace {

using Int = std::unique_ptr<TBigInteger>;

// GF(2^m) modulo one engine's prepared polynomial.
class BinaryField {
 public:
  explicit BinaryField(const TBigInteger& poly) : poly_(poly) {}

  Int Mul(const TBigInteger& a, const TBigInteger& b) const {
    ec_testing::RecordOp('M');
    return TBigInteger::PolyMultiply(a, b, poly_);
  }
  Int Sqr(const TBigInteger& a) const {
    ec_testing::RecordOp('S');
    return TBigInteger::PolySquare(a, poly_);
  }
  Int Reduce(const TBigInteger& a) const {
    ec_testing::RecordOp('R');
    return TBigInteger::PolyReduce(a, poly_);
  }
  static Int Add(const TBigInteger& a, const TBigInteger& b) {
    ec_testing::RecordOp('a');
    return a.BitwiseXor(b);
  }
  Int Inverse(const TBigInteger& a) const {
    ec_testing::RecordOp('I');
    return TBigInteger::PolyModInverseConstTime(a, poly_);
  }
  Int Div(const TBigInteger& a, const TBigInteger& b) const { return Mul(a, *Inverse(b)); }

 private:
  const TBigInteger& poly_;
};

}  // namespace

void TKqECCryptographyF2m::PrepareField() {
  if (!P || !A) throw EKqError(seECCryptographyNotInitialized);
  P->PreparePolynomial();
  ABitCount = A->BitCount();
}

void TKqECCryptographyF2m::NegatePoint(TKqECPointBI& Point) const {
  if (Point.IsInfinity()) return;
  RequireXY(Point);
  if (Point.IsAffine()) {
    Point.Y = BinaryField::Add(*Point.X, *Point.Y);
    return;
  }
  // -(X : Y : Z) = (X : X·Z + Y : Z), the projective form of (x, x + y):
  // no inversion inside the scalar multiplication.
  RequireCurve();
  const BinaryField f(*P);
  Point.Y = BinaryField::Add(*f.Mul(*Point.X, *Point.Z), *Point.Y);
}

void TKqECCryptographyF2m::DoublePoint(const TKqECPointBI& Pt, TKqECPointBI& R) const {
  if (!UsesLopezDahab()) {
    AddAffine(Pt, Pt, R);
    return;
  }
  if (Pt.IsInfinity()) {
    SetInfinity(R);
    return;
  }
  RequireXY(Pt);
  RequireCurve();
  const BinaryField f(*P);
  Int xx = f.Sqr(*Pt.X);
  Int zz = f.Sqr(*Pt.Z);
  Int z3 = f.Mul(*xx, *zz);
  Int bz4 = f.Mul(*f.Reduce(*B), *f.Sqr(*zz));
  Int x3 = BinaryField::Add(*f.Sqr(*xx), *bz4);
  Int inner = BinaryField::Add(*f.Sqr(*Pt.Y), *bz4);
  if (ABitCount == 1) inner = BinaryField::Add(*inner, *z3);
  Int y3 = BinaryField::Add(*f.Mul(*bz4, *z3), *f.Mul(*x3, *inner));
  SetCoordinates(R, std::move(x3), std::move(y3), std::move(z3));
}

void TKqECCryptographyF2m::AddPoints(const TKqECPointBI& P1, const TKqECPointBI& P2, TKqECPointBI& R) const {
  if (!UsesLopezDahab()) {
    AddAffine(P1, P2, R);
    return;
  }
  if (SumWithInfinity(P1, P2, R)) return;
  if (!P2.IsAffine()) throw EKqError(seInvalidInputArgs);
  const BinaryField f(*P);
  const TBigInteger &x2 = *P2.X, &y2 = *P2.Y, &z1 = *P1.Z;
  Int z1z1 = f.Sqr(z1);
  Int a = BinaryField::Add(*P1.Y, *f.Mul(*z1z1, y2));
  Int b = BinaryField::Add(*P1.X, *f.Mul(z1, x2));
  if (b->IsZero()) {
    if (a->IsZero())
      DoublePoint(P2, R);
    else
      SetInfinity(R);
    return;
  }
  Int c = f.Mul(z1, *b);
  Int z3 = f.Sqr(*c);
  Int e = f.Mul(*a, *c);
  Int d = f.Mul(*f.Sqr(*b), ABitCount == 1 ? *BinaryField::Add(*c, *z1z1) : *c);
  Int x3 = BinaryField::Add(*BinaryField::Add(*f.Sqr(*a), *d), *e);
  Int ff = BinaryField::Add(*x3, *f.Mul(x2, *z3));
  Int g = f.Mul(*BinaryField::Add(x2, y2), *f.Sqr(*z3));
  Int y3 = BinaryField::Add(*f.Mul(*BinaryField::Add(*e, *z3), *ff), *g);
  SetCoordinates(R, std::move(x3), std::move(y3), std::move(z3));
}

void TKqECCryptographyF2m::AddAffine(const TKqECPointBI& P1, const TKqECPointBI& P2, TKqECPointBI& R) const {
  if (SumWithInfinity(P1, P2, R)) return;
  const BinaryField f(*P);
  const TBigInteger &x1 = *P1.X, &y1 = *P1.Y, &x2 = *P2.X, &y2 = *P2.Y;
  Int aa = f.Reduce(*A);
  Int x3, y3;
  if (x1.IsEqual(x2)) {
    // P2 = -P1 (the other point with this x), or a point of order 2.
    if (!y1.IsEqual(y2) || x2.IsZero()) {
      SetInfinity(R);
      return;
    }
    Int lambda = BinaryField::Add(x1, *f.Div(y1, x1));
    x3 = BinaryField::Add(*BinaryField::Add(*f.Sqr(*lambda), *lambda), *aa);
    Int one = TBigInteger::CreateFromInt(1);
    y3 = BinaryField::Add(*f.Sqr(x1), *f.Mul(*BinaryField::Add(*lambda, *one), *x3));
  } else {
    Int sumX = BinaryField::Add(x1, x2);
    Int lambda = f.Div(*BinaryField::Add(y1, y2), *sumX);
    x3 = BinaryField::Add(*BinaryField::Add(*BinaryField::Add(*f.Sqr(*lambda), *lambda), *sumX), *aa);
    y3 = BinaryField::Add(*BinaryField::Add(*f.Mul(*lambda, *BinaryField::Add(x1, *x3)), *x3), y1);
  }
  SetCoordinates(R, std::move(x3), std::move(y3), TBigInteger::CreateFromInt(1));
}

void TKqECCryptographyF2m::ToAffine(TKqECPointBI& Pt) const {
  if (Pt.IsInfinity()) throw EKqError(sePointInfinitive);
  if (Pt.IsAffine()) return;
  RequireXY(Pt);
  if (!P) throw EKqError(seECCryptographyNotInitialized);
  const BinaryField f(*P);
  Int zi = f.Inverse(*Pt.Z);
  Int x = f.Mul(*Pt.X, *zi);
  Int y = f.Mul(*Pt.Y, *f.Sqr(*zi));
  SetCoordinates(Pt, std::move(x), std::move(y), TBigInteger::CreateFromInt(1));
}

// ---------------------------------------------------------------------------
// The x-only ladder (López and Dahab, "Fast multiplication on elliptic curves
// over GF(2^m) without precomputation"): a point is (X : Z) with x = X/Z; the
// sum of R0 and R1, whose difference is the base point, needs only the base
// point's x, and the doubling only b.

bool TKqECCryptographyF2m::LadderAccepts(const TKqECPointBI& Base) const { return !Base.X->IsZero(); }

void TKqECCryptographyF2m::LadderStart(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const {
  const BinaryField f(*P);
  const TBigInteger& x = *Base.X;
  Int xx = f.Sqr(x);
  Int x1 = BinaryField::Add(*f.Sqr(*xx), *f.Reduce(*B));
  SetCoordinates(R1, std::move(x1), nullptr, std::move(xx));
  SetCoordinates(R0, TBigInteger::CreateCopy(x), nullptr, TBigInteger::CreateFromInt(1));
}

void TKqECCryptographyF2m::LadderStep(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const {
  const BinaryField f(*P);
  // R1 := R0 + R1: Z = (X0·Z1 + X1·Z0)^2, X = x·Z + (X0·Z1)·(X1·Z0).
  Int t = f.Mul(*R0.X, *R1.Z);
  Int u = f.Mul(*R1.X, *R0.Z);
  Int z1 = f.Sqr(*BinaryField::Add(*t, *u));
  Int x1 = BinaryField::Add(*f.Mul(*Base.X, *z1), *f.Mul(*t, *u));
  // R0 := 2·R0: X = X0^4 + b·Z0^4, Z = X0^2·Z0^2.
  Int xx = f.Sqr(*R0.X);
  Int zz = f.Sqr(*R0.Z);
  Int x0 = BinaryField::Add(*f.Sqr(*xx), *f.Mul(*f.Reduce(*B), *f.Sqr(*zz)));
  Int z0 = f.Mul(*xx, *zz);
  SetCoordinates(R1, std::move(x1), nullptr, std::move(z1));
  SetCoordinates(R0, std::move(x0), nullptr, std::move(z0));
}

// y of R0 from x, y of the base point and the x-only R0 and R1 = R0 + Base:
// y0 = (x + x0)·((X0 + x·Z0)(X1 + x·Z1) + (x^2 + y)·Z0·Z1) / (x·Z0·Z1) + y.
void TKqECCryptographyF2m::LadderFinish(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const {
  if (R0.Z->IsZero()) throw EKqError(sePointInfinitive);
  const TBigInteger &x = *Base.X, &y = *Base.Y;
  if (R1.Z->IsZero()) {  // R0 = -Base
    SetCoordinates(R0, TBigInteger::CreateCopy(x), BinaryField::Add(x, y), TBigInteger::CreateFromInt(1));
    return;
  }
  const BinaryField f(*P);
  Int z0z1 = f.Mul(*R0.Z, *R1.Z);
  Int inv = f.Inverse(*f.Mul(x, *z0z1));
  Int x0 = f.Mul(*f.Mul(*R0.X, *f.Mul(x, *R1.Z)), *inv);
  Int left = f.Mul(*BinaryField::Add(*R0.X, *f.Mul(x, *R0.Z)), *BinaryField::Add(*R1.X, *f.Mul(x, *R1.Z)));
  Int right = f.Mul(*BinaryField::Add(*f.Sqr(x), y), *z0z1);
  Int y0 = BinaryField::Add(*f.Mul(*f.Mul(*BinaryField::Add(x, *x0), *BinaryField::Add(*left, *right)), *inv), y);
  SetCoordinates(R0, std::move(x0), std::move(y0), TBigInteger::CreateFromInt(1));
}

bool TKqECCryptographyF2m::IsOnCurve(const TKqECPointBI& Pt) const {
  RequireCurve();
  RequireXY(Pt);
  const BinaryField f(*P);
  const TBigInteger &x = *Pt.X, &y = *Pt.Y;
  // ((x + a)·x + y)·x + b + y^2 = 0
  Int lhs = f.Mul(*BinaryField::Add(*f.Mul(*BinaryField::Add(x, *A), x), y), x);
  lhs = BinaryField::Add(*BinaryField::Add(*lhs, *B), *f.Sqr(y));
  return f.Reduce(*lhs)->IsZero();
}

}  // namespace tavrin
