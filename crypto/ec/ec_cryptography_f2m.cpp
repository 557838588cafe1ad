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

  Int Mul(const TBigInteger& a, const TBigInteger& b) const { return TBigInteger::PolyMultiply(a, b, poly_); }
  Int Sqr(const TBigInteger& a) const { return TBigInteger::PolySquare(a, poly_); }
  Int Reduce(const TBigInteger& a) const { return TBigInteger::PolyReduce(a, poly_); }
  static Int Add(const TBigInteger& a, const TBigInteger& b) { return a.BitwiseXor(b); }
  Int Inverse(const TBigInteger& a) const { return TBigInteger::PolyModInverseConstTime(a, poly_); }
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
