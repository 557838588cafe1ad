// Points of a short Weierstrass curve y^2 = x^3 - 3x + b over a
// fixed-width Montgomery field (ec_fixed_field.h), in homogeneous projective
// coordinates (X:Y:Z) with x = X/Z, y = Y/Z and the point at infinity
// (0:1:0).
//
// The sum, the mixed sum (one affine operand) and the double are the
// complete formulas of Renes, Costello and Batina (2016) for a = -3: they
// hold for every pair of points, P + P, P + (-P) and P + infinity included.
// The scalar multiplications run in Jacobian coordinates, whose doubling has
// no exceptional case on a curve of prime order and costs much less, and
// whose sum (JacobianSum, JacobianMixedSum) is cheaper too but fails when
// both operands are the same point: Mul and MulFixed show where that cannot
// happen (every window but the last), catch infinity by mask, and convert to
// homogeneous coordinates for the complete formula in the last window. So a
// scalar multiplication never branches on what its intermediate points
// happen to be.
//
// Secret scalars are recoded into signed (Booth) digits of a fixed window,
// so a table holds only the multiples 1..2^(W-1) and a digit's sign is a
// masked negation. Every window does the same doublings, one scan of the
// whole table and one addition, whatever the digit; a zero digit still adds
// (a table entry) and then keeps the old sum by mask. The time and the
// memory accesses of Mul and MulFixed depend on the group order's length
// only. VerifySum is for public scalars only: it runs in variable time
// (width-w NAF digits, one shared chain of Jacobian doublings for
// u1·G + u2·Q, and sums that branch on their operands).
// Only the final conversion to affine coordinates (one Fermat inversion)
// depends on whether the result is infinity, and it reports that as a mask.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/ec/ec_fixed_field.h"

namespace tavrin::ecfixed {

template <size_t N>
struct TProjPoint {
  TLimbs<N> X{}, Y{}, Z{};
};

template <size_t N>
struct TAffinePoint {
  TLimbs<N> X{}, Y{};
};

template <typename FieldT>
class TFixedCurve {
 public:
  using Field = FieldT;
  static constexpr size_t N = Field::kLimbs;
  using Elem = typename Field::Elem;
  using Point = TProjPoint<N>;
  using Affine = TAffinePoint<N>;
  // The window of the variable-base multiplication: digits -16..16.
  static constexpr size_t kWindow = 5;
  static constexpr size_t kTable = (size_t{1} << (kWindow - 1)) + 1;  // 0·P..16·P
  // The window of the base-point table: wider for four limbs, where the
  // table stays small (43 rows of 32 affine points for P-256).
  static constexpr size_t kFixedWindow = N == 4 ? 6 : 5;
  static constexpr size_t kFixedTable = size_t{1} << (kFixedWindow - 1);  // 1·g..2^(W-1)·g

  // P, B: the curve's prime and constant; OrderBits: the bit length of the
  // group order, the length of every scalar. All public.
  TFixedCurve(const TBigInteger& P, const TBigInteger& B, int OrderBits)
      : f_(P), b_(f_.FromBig(B)), orderBits_(static_cast<size_t>(OrderBits)) {}

  const Field& F() const noexcept { return f_; }

  Point Infinity() const noexcept { return Point{Elem{}, f_.One(), Elem{}}; }
  // The point (x, y), both in Montgomery form.
  Point FromAffine(const Elem& x, const Elem& y) const noexcept { return Point{x, y, f_.One()}; }

  // r := p + q for any p and q; r may be p or q.
  void Add(Point& r, const Point& p, const Point& q) const {
    const Field& f = f_;
    Elem t0, t1, t2, t3, t4, x3, y3;
    f.Mul(t0, p.X, q.X);
    f.Mul(t1, p.Y, q.Y);
    f.Mul(t2, p.Z, q.Z);
    f.Add(t3, p.X, p.Y);
    f.Add(t4, q.X, q.Y);
    f.Mul(t3, t3, t4);
    f.Add(t4, t0, t1);
    f.Sub(t3, t3, t4);
    f.Add(t4, p.Y, p.Z);
    f.Add(x3, q.Y, q.Z);
    f.Mul(t4, t4, x3);
    f.Add(x3, t1, t2);
    f.Sub(t4, t4, x3);
    f.Add(x3, p.X, p.Z);
    f.Add(y3, q.X, q.Z);
    f.Mul(x3, x3, y3);
    f.Add(y3, t0, t2);
    f.Sub(y3, x3, y3);
    Finish(r, t0, t1, t2, t3, t4, y3);
  }

  // r := 2p for any p; r may be p.
  void Double(Point& r, const Point& p) const {
    const Field& f = f_;
    Elem t0, t1, t2, t3, x3, y3, z3;
    f.Sqr(t0, p.X);
    f.Sqr(t1, p.Y);
    f.Sqr(t2, p.Z);
    f.Mul(t3, p.X, p.Y);
    f.Add(t3, t3, t3);
    f.Mul(z3, p.X, p.Z);
    f.Add(z3, z3, z3);
    f.Mul(y3, b_, t2);
    f.Sub(y3, y3, z3);
    f.Add(x3, y3, y3);
    f.Add(y3, x3, y3);
    f.Sub(x3, t1, y3);
    f.Add(y3, t1, y3);
    f.Mul(y3, x3, y3);
    f.Mul(x3, x3, t3);
    f.Add(t3, t2, t2);
    f.Add(t2, t2, t3);
    f.Mul(z3, b_, z3);
    f.Sub(z3, z3, t2);
    f.Sub(z3, z3, t0);
    f.Add(t3, z3, z3);
    f.Add(z3, z3, t3);
    f.Add(t3, t0, t0);
    f.Add(t0, t3, t0);
    f.Sub(t0, t0, t2);
    f.Mul(t0, t0, z3);
    f.Add(y3, y3, t0);
    f.Mul(t0, p.Y, p.Z);
    f.Add(t0, t0, t0);
    f.Mul(z3, t0, z3);
    f.Sub(x3, x3, z3);
    f.Mul(z3, t0, t1);
    f.Add(z3, z3, z3);
    f.Add(z3, z3, z3);
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
  }

  // p := 2^count · p for any p, count >= 1. The doublings run in Jacobian
  // coordinates (x = X/Z^2, y = Y/Z^3), 4M + 4S each against the complete
  // formula's 10M + 3S: their doubling has no exceptional case on these
  // curves, which have prime order (no point has y = 0, so only infinity
  // doubles to Z = 0, and it stays there). p enters as (X·Z : Y·Z^2 : Z)
  // and leaves as (X·Z : Y : Z^3). Infinity (0 : Y : 0) would enter as
  // (0 : 0 : 0), so its Y is set to 1 by mask, and it leaves as (0 : Y' : 0)
  // with Y' != 0, a valid infinity for the complete formulas.
  void DoubleRepeated(Point& p, size_t count) const {
    const Field& f = f_;
    Elem x, y, z, zz;
    f.Sqr(zz, p.Z);
    f.Mul(x, p.X, p.Z);
    f.Mul(y, p.Y, zz);
    z = p.Z;
    Select<N>(IsZeroMask<N>(z), y, f.One(), y);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) f.Sqr(zz, z);
      JacobianDouble(x, y, z, zz);
    }
    f.Sqr(zz, z);
    f.Mul(p.Z, zz, z);
    f.Mul(p.X, x, z);
    p.Y = y;
    SecureZero(&x, sizeof(x));
    SecureZero(&y, sizeof(y));
    SecureZero(&z, sizeof(z));
    SecureZero(&zz, sizeof(zz));
  }

  // r := p + q for any p and an affine q (never infinity): the sum with
  // q's Z fixed at 1, one product fewer. r may be p.
  void MixedAdd(Point& r, const Point& p, const Affine& q) const {
    const Field& f = f_;
    Elem t0, t1, t2, t3, t4, y3;
    f.Mul(t0, p.X, q.X);
    f.Mul(t1, p.Y, q.Y);
    t2 = p.Z;
    f.Add(t3, p.X, p.Y);
    f.Add(t4, q.X, q.Y);
    f.Mul(t3, t3, t4);
    f.Add(t4, t0, t1);
    f.Sub(t3, t3, t4);
    f.Mul(t4, q.Y, p.Z);
    f.Add(t4, t4, p.Y);
    f.Mul(y3, q.X, p.Z);
    f.Add(y3, y3, p.X);
    Finish(r, t0, t1, t2, t3, t4, y3);
  }

  // Whether (x, y), in Montgomery form, satisfies y^2 = x^3 - 3x + b. For
  // public points: the answer is a plain bool.
  bool IsOnCurve(const Elem& x, const Elem& y) const {
    Elem lhs, rhs, t;
    f_.Sqr(lhs, y);
    f_.Sqr(rhs, x);
    f_.Mul(rhs, rhs, x);
    f_.Add(t, x, x);
    f_.Add(t, t, x);
    f_.Sub(rhs, rhs, t);
    f_.Add(rhs, rhs, b_);
    f_.Sub(t, lhs, rhs);
    return IsZeroMask<N>(t) != 0;
  }

  // x, y := the affine coordinates of p (Montgomery form); returns an
  // all-ones mask when p is infinity (x and y are then zero).
  Limb ToAffine(Elem& x, Elem& y, const Point& p) const {
    Elem zi;
    f_.Inverse(zi, p.Z);
    f_.Mul(x, p.X, zi);
    f_.Mul(y, p.Y, zi);
    return IsZeroMask<N>(p.Z);
  }

  // r := k · p for a scalar k of N limbs below 2^OrderBits. The time and
  // the memory accesses depend on OrderBits only.
  //
  // The table (0·p..16·p) and the running sum stay in Jacobian coordinates,
  // and every window but the last adds with the Jacobian sum, which is not
  // complete: it fails only when both operands are the same point, and
  // gives garbage for an infinite operand. Infinity on either side is
  // caught by mask (Z = 0). The same point cannot meet itself before the
  // last window: there the sum is 32·P' + d with P' the value of the digits
  // above, |d| <= 16, and 32·P' stays below N/32 + 32 (P' is k / 2^(5(w+1))
  // rounded), so 32·P' ≡ ±d (mod N) holds only as 32·P' = d = 0, which is
  // infinity on both sides. The last window, where 32·P' comes near N (k =
  // N - 2|d|, say), converts to homogeneous coordinates and adds with the
  // complete formula.
  void Mul(Point& r, const TLimbs<N>& k, const Point& p) const {
    std::array<Point, kTable> table;  // Jacobian; entry 0 is infinity
    table[0] = Point{f_.One(), f_.One(), Elem{}};
    ToJacobian(table[1], p);
    for (size_t i = 2; i < kTable; ++i) {
      if (i % 2 == 0) {
        table[i] = table[i / 2];
        JacobianDoubleInPlace(table[i]);
      } else {
        JacobianSum(table[i], table[i - 1], table[1]);  // (i-1)·p != ±p for i >= 3
      }
    }
    const size_t windows = Windows(kWindow);
    Point acc, pick, sum;
    Limb digit, neg;
    Booth(k, windows - 1, kWindow, digit, neg);
    Lookup(acc, table.data(), kTable, digit);  // the top digit is never negative
    for (size_t w = windows - 1; w-- > 1;) {
      for (size_t i = 0; i < kWindow; ++i) JacobianDoubleInPlace(acc);
      Booth(k, w, kWindow, digit, neg);
      Lookup(pick, table.data(), kTable, digit);
      f_.CondNeg(pick.Y, pick.Y, neg);
      JacobianSum(sum, acc, pick);
      SelectPoint(IsZeroMask<N>(acc.Z), sum, pick, sum);
      SelectPoint(IsZeroMask<N>(pick.Z), acc, acc, sum);
    }
    for (size_t i = 0; i < kWindow; ++i) JacobianDoubleInPlace(acc);
    Booth(k, 0, kWindow, digit, neg);
    Lookup(pick, table.data(), kTable, digit);
    f_.CondNeg(pick.Y, pick.Y, neg);
    FromJacobian(acc, acc);
    FromJacobian(pick, pick);
    Add(acc, acc, pick);
    // An infinite p makes every entry infinity, which the masks above pass
    // through; its Jacobian form (0 : 0 : 0) is no point, so the answer is
    // set by mask too.
    SelectPoint(IsZeroMask<N>(p.Z), r, Infinity(), acc);
    SecureZero(table.data(), sizeof(table));
    SecureZero(&pick, sizeof(pick));
    SecureZero(&sum, sizeof(sum));
    SecureZero(&acc, sizeof(acc));
    digit = neg = 0;
  }

  // A table for multiples of one fixed point g, in affine form: entry
  // [w][d - 1] is d · 2^(W·w) · g for d = 1..2^(W-1), so k · g is one scan
  // and one mixed addition per window, with no doublings. Row 0 holds the
  // first multiples of g, which VerifySum uses as its odd multiples.
  class TFixedBaseTable {
   public:
    TFixedBaseTable(const TFixedCurve& c, const Point& g) : rows_(c.Windows(kFixedWindow)), entries_(rows_ * kFixedTable) {
      std::vector<Point> row(kFixedTable);
      Point base = g;
      for (size_t w = 0; w < rows_; ++w) {
        row[0] = base;
        for (size_t d = 1; d < kFixedTable; ++d) {
          if (d % 2 == 1)
            c.Double(row[d], row[d / 2]);
          else
            c.Add(row[d], row[d - 1], base);
        }
        c.BatchToAffine(entries_.data() + w * kFixedTable, row.data(), kFixedTable);
        c.Double(base, row[kFixedTable - 1]);
      }
    }
    size_t Rows() const noexcept { return rows_; }
    const Affine* Row(size_t w) const noexcept { return entries_.data() + w * kFixedTable; }

   private:
    size_t rows_;
    std::vector<Affine> entries_;
  };

  // r := k · g for the g of the table; the same rules as Mul. The sum runs
  // in Jacobian coordinates with the mixed Jacobian-affine sum up to the
  // last row, the complete mixed sum in the last one. Before row w the sum
  // holds S = the digits of rows below w, |S| < 2^(W·w), and row w adds
  // d · 2^(W·w) with 1 <= |d| <= 2^(W-1): S = ±d · 2^(W·w) (mod N) would
  // need N <= (2^(W-1) + 1) · 2^(W·w), which holds from the last row only
  // (P-256: 33 · 2^246 < N; P-384 and P-521 likewise with W = 5). An
  // infinite sum (at the start, or after S ≡ 0) is caught by mask.
  void MulFixed(Point& r, const TLimbs<N>& k, const TFixedBaseTable& t) const {
    Point acc{f_.One(), f_.One(), Elem{}}, sum;  // Jacobian infinity
    Affine pick;
    Limb digit, neg, zero;
    const size_t last = t.Rows() - 1;
    for (size_t w = 0; w < last; ++w) {
      Booth(k, w, kFixedWindow, digit, neg);
      zero = CtIsZeroMask64(digit);
      LookupAffine(pick, t.Row(w), (digit - 1) & ~zero);
      f_.CondNeg(pick.Y, pick.Y, neg);
      JacobianMixedSum(sum, acc, pick);
      const Limb accInfinite = IsZeroMask<N>(acc.Z);
      Select<N>(accInfinite, sum.X, pick.X, sum.X);
      Select<N>(accInfinite, sum.Y, pick.Y, sum.Y);
      Select<N>(accInfinite, sum.Z, f_.One(), sum.Z);
      SelectPoint(zero, acc, acc, sum);
    }
    FromJacobian(acc, acc);
    Booth(k, last, kFixedWindow, digit, neg);
    zero = CtIsZeroMask64(digit);
    LookupAffine(pick, t.Row(last), (digit - 1) & ~zero);
    f_.CondNeg(pick.Y, pick.Y, neg);
    MixedAdd(sum, acc, pick);
    SelectPoint(zero, acc, acc, sum);
    r = acc;
    SecureZero(&pick, sizeof(pick));
    SecureZero(&sum, sizeof(sum));
    SecureZero(&acc, sizeof(acc));
    digit = neg = zero = 0;
  }

  // r := u1 · g + u2 · q for public scalars below 2^OrderBits, g the point
  // of the table: one chain of Jacobian doublings, adding NAF digits of
  // both, with the usual (incomplete) Jacobian sums that branch on equal or
  // opposite operands. Not constant-time.
  void VerifySum(Point& r, const TLimbs<N>& u1, const TLimbs<N>& u2, const Point& q,
                 const TFixedBaseTable& t) const {
    constexpr int kWG = kFixedWindow;  // odd multiples up to 2^(W-1) - 1, from row 0
    constexpr int kWQ = 5;             // 1·q, 3·q, .., 15·q
    std::array<TJacobian, 8> qs;
    Elem zz;
    f_.Sqr(zz, q.Z);
    f_.Mul(qs[0].X, q.X, q.Z);
    f_.Mul(qs[0].Y, q.Y, zz);
    qs[0].Z = q.Z;
    qs[0].infinity = IsZeroMask<N>(q.Z) != 0;
    TJacobian twice = qs[0];
    PublicDouble(twice);
    for (size_t i = 1; i < qs.size(); ++i) {
      qs[i] = qs[i - 1];
      PublicAdd(qs[i], twice);
    }
    std::vector<int8_t> n1, n2;
    Naf(u1, kWG, n1);
    Naf(u2, kWQ, n2);
    TJacobian acc;
    for (size_t i = std::max(n1.size(), n2.size()); i-- > 0;) {
      PublicDouble(acc);
      if (const int d = i < n1.size() ? n1[i] : 0) {
        Affine a = t.Row(0)[static_cast<size_t>(d < 0 ? -d : d) - 1];
        if (d < 0) f_.Neg(a.Y, a.Y);
        PublicAddAffine(acc, a);
      }
      if (const int d = i < n2.size() ? n2[i] : 0) {
        TJacobian a = qs[static_cast<size_t>((d < 0 ? -d : d) / 2)];
        if (d < 0) f_.Neg(a.Y, a.Y);
        PublicAdd(acc, a);
      }
    }
    if (acc.infinity) {
      r = Infinity();
      return;
    }
    // (X·Z : Y : Z^3) in homogeneous coordinates.
    f_.Sqr(zz, acc.Z);
    f_.Mul(r.Z, zz, acc.Z);
    f_.Mul(r.X, acc.X, acc.Z);
    r.Y = acc.Y;
  }

  // Windows of `width` signed digits that cover a scalar below 2^OrderBits
  // (the top digit sees a zero above the scalar, so it is never negative).
  size_t Windows(size_t width) const noexcept { return (orderBits_ + 1 + width - 1) / width; }

 private:
  // (x : y : z) := 2 · (x : y : z) in Jacobian coordinates for a = -3
  // (3x^2 + a·z^4 = 3(x - z^2)(x + z^2)), zz = z^2 given. With y2 = 2y,
  // y2^2 = 4y^2 gives 4·x·y^2 in one product, y2·z the new z, and
  // (4y^2)^2 / 2 the 8y^4 of the new y: one halving in place of five
  // doublings by addition.
  void JacobianDouble(Elem& x, Elem& y, Elem& z, const Elem& zz) const {
    const Field& f = f_;
    // Ordered so that neighbouring products are independent where they
    // can be, for the out-of-order core to overlap them.
    Elem y2, g4, g16, b4, alpha, t;
    f.Sub(t, x, zz);
    f.Add(alpha, x, zz);
    f.Add(y2, y, y);
    f.Mul(alpha, alpha, t);
    f.Sqr(g4, y2);
    f.Mul(z, y2, z);
    f.Mul(b4, x, g4);
    f.Sqr(g16, g4);
    f.Add(t, alpha, alpha);
    f.Add(alpha, alpha, t);
    f.Sqr(x, alpha);
    f.Half(g16, g16);
    f.Sub(x, x, b4);
    f.Sub(x, x, b4);
    f.Sub(t, b4, x);
    f.Mul(y, alpha, t);
    f.Sub(y, y, g16);
  }

  void JacobianDoubleInPlace(Point& p) const {
    Elem zz;
    f_.Sqr(zz, p.Z);
    JacobianDouble(p.X, p.Y, p.Z, zz);
  }
  // j := p in Jacobian coordinates, (X·Z : Y·Z^2 : Z); infinity gives
  // (0 : 0 : 0), which only the masks of Mul may see.
  void ToJacobian(Point& j, const Point& p) const {
    Elem zz;
    f_.Sqr(zz, p.Z);
    f_.Mul(j.X, p.X, p.Z);
    f_.Mul(j.Y, p.Y, zz);
    j.Z = p.Z;
  }
  // p := the Jacobian j in homogeneous coordinates, (X·Z : Y : Z^3); an
  // infinite j (Z = 0) gets Y = 1 by mask, the infinity of the complete
  // formulas. p may be j.
  void FromJacobian(Point& p, const Point& j) const {
    Elem zz;
    const Limb infinite = IsZeroMask<N>(j.Z);
    Select<N>(infinite, p.Y, f_.One(), j.Y);
    f_.Sqr(zz, j.Z);
    f_.Mul(p.X, j.X, j.Z);
    f_.Mul(p.Z, zz, j.Z);
  }
  // r := p + q in Jacobian coordinates (12M + 4S) for p, q not infinity
  // and p != q; p = -q gives an infinity (Z = 0). Branch-free. r may be p
  // or q.
  void JacobianSum(Point& r, const Point& p, const Point& q) const {
    Elem z1z1, z2z2, z1z2, u1, u2, s1, s2, h, rr;
    f_.Sqr(z1z1, p.Z);
    f_.Sqr(z2z2, q.Z);
    f_.Mul(s1, p.Y, q.Z);
    f_.Mul(s2, q.Y, p.Z);
    f_.Mul(u1, p.X, z2z2);
    f_.Mul(u2, q.X, z1z1);
    f_.Mul(s1, s1, z2z2);
    f_.Mul(s2, s2, z1z1);
    f_.Mul(z1z2, p.Z, q.Z);
    f_.Sub(h, u2, u1);
    f_.Sub(rr, s2, s1);
    SumTail(r.X, r.Y, u1, s1, h, rr);
    f_.Mul(r.Z, z1z2, h);
  }
  // r := p + (a.X, a.Y) in Jacobian coordinates (8M + 3S), the same rules
  // with the affine a. r may be p.
  void JacobianMixedSum(Point& r, const Point& p, const Affine& a) const {
    Elem zz, u2, s2, h, rr;
    f_.Sqr(zz, p.Z);
    f_.Mul(s2, zz, p.Z);
    f_.Mul(u2, a.X, zz);
    f_.Mul(s2, s2, a.Y);
    f_.Sub(h, u2, p.X);
    f_.Sub(rr, s2, p.Y);
    f_.Mul(zz, p.Z, h);
    const Elem u1 = p.X, s1 = p.Y;
    SumTail(r.X, r.Y, u1, s1, h, rr);
    r.Z = zz;
  }
  // The rest of a Jacobian sum: U1 = X1·Z2^2, S1 = Y1·Z2^3, h = U2 - U1
  // and r = S2 - S1 give X and Y.
  void SumTail(Elem& x, Elem& y, const Elem& u1, const Elem& s1, const Elem& h, const Elem& r) const {
    Elem hh, hhh, v;
    f_.Sqr(hh, h);
    f_.Sqr(x, r);
    f_.Mul(hhh, hh, h);
    f_.Mul(v, u1, hh);
    f_.Sub(x, x, hhh);
    f_.Mul(hhh, hhh, s1);
    f_.Sub(x, x, v);
    f_.Sub(x, x, v);
    f_.Sub(v, v, x);
    f_.Mul(v, v, r);
    f_.Sub(y, v, hhh);
  }

  // A Jacobian point of the variable-time sums, infinity as a flag.
  struct TJacobian {
    Elem X{}, Y{}, Z{};
    bool infinity = true;
  };
  void PublicDouble(TJacobian& p) const {
    if (p.infinity) return;
    Elem zz;
    f_.Sqr(zz, p.Z);
    JacobianDouble(p.X, p.Y, p.Z, zz);
  }
  // p += (a.X, a.Y).
  void PublicAddAffine(TJacobian& p, const Affine& a) const {
    if (p.infinity) {
      p = TJacobian{a.X, a.Y, f_.One(), false};
      return;
    }
    Elem u2, s2, h, r;
    f_.Sqr(u2, p.Z);
    f_.Mul(s2, u2, p.Z);
    f_.Mul(u2, u2, a.X);
    f_.Mul(s2, s2, a.Y);
    f_.Sub(h, u2, p.X);
    f_.Sub(r, s2, p.Y);
    if (IsZeroMask<N>(h)) {
      if (IsZeroMask<N>(r))
        PublicDouble(p);
      else
        p.infinity = true;
      return;
    }
    f_.Mul(p.Z, p.Z, h);
    const Elem u1 = p.X, s1 = p.Y;
    SumTail(p.X, p.Y, u1, s1, h, r);
  }
  // p += q.
  void PublicAdd(TJacobian& p, const TJacobian& q) const {
    if (q.infinity) return;
    if (p.infinity) {
      p = q;
      return;
    }
    Elem z1z1, z2z2, u1, u2, s1, s2, h, r;
    f_.Sqr(z1z1, p.Z);
    f_.Sqr(z2z2, q.Z);
    f_.Mul(u1, p.X, z2z2);
    f_.Mul(u2, q.X, z1z1);
    f_.Mul(s1, p.Y, q.Z);
    f_.Mul(s1, s1, z2z2);
    f_.Mul(s2, q.Y, p.Z);
    f_.Mul(s2, s2, z1z1);
    f_.Sub(h, u2, u1);
    f_.Sub(r, s2, s1);
    if (IsZeroMask<N>(h)) {
      if (IsZeroMask<N>(r))
        PublicDouble(p);
      else
        p.infinity = true;
      return;
    }
    f_.Mul(p.Z, p.Z, q.Z);
    f_.Mul(p.Z, p.Z, h);
    SumTail(p.X, p.Y, u1, s1, h, r);
  }
  // The common second half of the sum and the mixed sum: t0 = X1·X2,
  // t1 = Y1·Y2, t2 = Z1·Z2, t3 = X1·Y2 + X2·Y1, t4 = Y1·Z2 + Y2·Z1 and
  // y3 = X1·Z2 + X2·Z1 give r. The inputs are scratch.
  void Finish(Point& r, Elem& t0, Elem& t1, Elem& t2, Elem& t3, Elem& t4, Elem& y3) const {
    const Field& f = f_;
    Elem x3, z3;
    f.Mul(z3, b_, t2);
    f.Sub(x3, y3, z3);
    f.Add(z3, x3, x3);
    f.Add(x3, x3, z3);
    f.Sub(z3, t1, x3);
    f.Add(x3, t1, x3);
    f.Mul(y3, b_, y3);
    f.Add(t1, t2, t2);
    f.Add(t2, t1, t2);
    f.Sub(y3, y3, t2);
    f.Sub(y3, y3, t0);
    f.Add(t1, y3, y3);
    f.Add(y3, t1, y3);
    f.Add(t1, t0, t0);
    f.Add(t0, t1, t0);
    f.Sub(t0, t0, t2);
    f.Mul(t1, t4, y3);
    f.Mul(t2, t0, y3);
    f.Mul(y3, x3, z3);
    f.Add(y3, y3, t2);
    f.Mul(x3, x3, t3);
    f.Sub(x3, x3, t1);
    f.Mul(z3, z3, t4);
    f.Mul(t1, t3, t0);
    f.Add(z3, z3, t1);
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
  }

  // out[i] := the affine form of in[i] for count points, none of them
  // infinity, with one inversion (Montgomery's trick). Public data only.
  void BatchToAffine(Affine* out, const Point* in, size_t count) const {
    std::vector<Elem> prefix(count);
    Elem acc = f_.One();
    for (size_t i = 0; i < count; ++i) {
      f_.Mul(acc, acc, in[i].Z);
      prefix[i] = acc;
    }
    Elem inv;
    f_.Inverse(inv, acc);
    for (size_t i = count; i-- > 0;) {
      Elem zi = inv;
      if (i > 0) {
        f_.Mul(zi, inv, prefix[i - 1]);
        f_.Mul(inv, inv, in[i].Z);
      }
      f_.Mul(out[i].X, in[i].X, zi);
      f_.Mul(out[i].Y, in[i].Y, zi);
    }
  }

  // Bits [pos, pos + count) of k, count <= 8, with zeros below bit 0 and
  // above the top limb. pos is public.
  static Limb BitsAt(const TLimbs<N>& k, ptrdiff_t pos, size_t count) noexcept {
    const Limb mask = (Limb{1} << count) - 1;
    if (pos < 0) return (k[0] << -pos) & mask;
    const size_t limb = static_cast<size_t>(pos) / 64, shift = static_cast<size_t>(pos) % 64;
    if (limb >= N) return 0;
    Limb v = k[limb] >> shift;
    if (shift + count > 64 && limb + 1 < N) v |= k[limb + 1] << (64 - shift);
    return v & mask;
  }
  // The signed digit of window w: magnitude 0..2^(width-1) and an all-ones
  // mask when negative, formed without branches.
  static void Booth(const TLimbs<N>& k, size_t w, size_t width, Limb& digit, Limb& neg) noexcept {
    const Limb v = BitsAt(k, static_cast<ptrdiff_t>(w * width) - 1, width + 1);
    const Limb s = CtValueBarrier64(0 - (v >> width));
    const Limb flipped = ((Limb{1} << (width + 1)) - 1 - v);
    const Limb d = CtSelect64(s, flipped, v);
    digit = (d >> 1) + (d & 1);
    neg = s;
  }
  // The width-w NAF of a public k: digits odd and below 2^(w-1) in
  // magnitude, or zero, least significant first.
  static void Naf(const TLimbs<N>& k, int w, std::vector<int8_t>& out) {
    std::array<Limb, N + 1> v{};
    for (size_t i = 0; i < N; ++i) v[i] = k[i];
    auto isZero = [&v] {
      for (Limb x : v)
        if (x) return false;
      return true;
    };
    const Limb window = Limb{1} << w;
    while (!isZero()) {
      int d = 0;
      if (v[0] & 1) {
        const Limb m = v[0] & (window - 1);
        if (m >= window / 2) {
          d = static_cast<int>(m) - static_cast<int>(window);
          // v += -d
          Limb carry = static_cast<Limb>(-d);
          for (size_t i = 0; i <= N && carry; ++i) {
            v[i] += carry;
            carry = v[i] < carry;
          }
        } else {
          d = static_cast<int>(m);
          v[0] -= m;  // v is odd with those low bits: no borrow
        }
      }
      out.push_back(static_cast<int8_t>(d));
      for (size_t i = 0; i < N; ++i) v[i] = v[i] >> 1 | v[i + 1] << 63;
      v[N] >>= 1;
    }
  }

  static void SelectPoint(Limb mask, Point& r, const Point& a, const Point& b) noexcept {
    Select<N>(mask, r.X, a.X, b.X);
    Select<N>(mask, r.Y, a.Y, b.Y);
    Select<N>(mask, r.Z, a.Z, b.Z);
  }
  static void Lookup(Point& out, const Point* table, size_t entries, size_t index) {
    ec_testing::RecordOp('L');
    static_assert(sizeof(Point) == 3 * N * sizeof(Limb));
    TableLookup<3 * N>(reinterpret_cast<Limb*>(&out), reinterpret_cast<const Limb*>(table), entries, index);
  }
  static void LookupAffine(Affine& out, const Affine* row, size_t index) {
    ec_testing::RecordOp('L');
    static_assert(sizeof(Affine) == 2 * N * sizeof(Limb));
    TableLookup<2 * N>(reinterpret_cast<Limb*>(&out), reinterpret_cast<const Limb*>(row), kFixedTable, index);
  }

  Field f_;
  Elem b_;
  size_t orderBits_;
};

}  // namespace tavrin::ecfixed
