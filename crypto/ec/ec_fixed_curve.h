// Points of a short Weierstrass curve y^2 = x^3 - 3x + b over a
// fixed-width Montgomery field (ec_fixed_field.h), in homogeneous projective
// coordinates (X:Y:Z) with x = X/Z, y = Y/Z and the point at infinity
// (0:1:0).
//
// The sum and the double are the complete formulas of Renes, Costello and
// Batina (2016) for a = -3: they hold for every pair of points, P + P,
// P + (-P) and P + infinity included, so a scalar multiplication never
// branches on what its intermediate points happen to be. The scalar
// multiplication is a fixed window of four bits over as many bits as the
// group order has: every window does four doublings, one scan of the whole
// table and one addition, whatever the digit. Only the final conversion to
// affine coordinates (one Fermat inversion) depends on whether the result is
// infinity, and it reports that as a mask.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "crypto/ec/ec_fixed_field.h"

namespace tavrin::ecfixed {

template <size_t N>
struct TProjPoint {
  TLimbs<N> X{}, Y{}, Z{};
};

template <size_t N>
class TFixedCurve {
 public:
  using Field = TMontField<N>;
  using Elem = typename Field::Elem;
  using Point = TProjPoint<N>;
  static constexpr size_t kWindow = 4;
  static constexpr size_t kTable = size_t{1} << kWindow;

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
    Elem t0, t1, t2, t3, t4, x3, y3, z3;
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
  void Mul(Point& r, const TLimbs<N>& k, const Point& p) const {
    std::array<Point, kTable> table;
    table[0] = Infinity();
    table[1] = p;
    for (size_t i = 2; i < kTable; ++i) {
      if (i % 2 == 0)
        Double(table[i], table[i / 2]);
      else
        Add(table[i], table[i - 1], p);
    }
    Point acc = Infinity(), pick;
    for (size_t w = Windows(); w-- > 0;) {
      for (size_t d = 0; d < kWindow; ++d) Double(acc, acc);
      Lookup(pick, table.data(), Digit(k, w));
      Add(acc, acc, pick);
    }
    r = acc;
    SecureZero(table.data(), sizeof(table));
    SecureZero(&pick, sizeof(pick));
    SecureZero(&acc, sizeof(acc));
  }

  // A table for multiples of one fixed point g: entry [w][d] is
  // d · 16^w · g, so k · g is one scan and one addition per window, with no
  // doublings.
  class TFixedBaseTable {
   public:
    TFixedBaseTable(const TFixedCurve& c, const Point& g) : rows_(c.Windows()) {
      Point base = g;
      for (auto& row : rows_) {
        row[0] = c.Infinity();
        for (size_t d = 1; d < kTable; ++d) c.Add(row[d], row[d - 1], base);
        for (size_t d = 0; d < kWindow; ++d) c.Double(base, base);
      }
    }
    const std::vector<std::array<Point, kTable>>& Rows() const noexcept { return rows_; }

   private:
    std::vector<std::array<Point, kTable>> rows_;
  };

  // r := k · g for the g of the table; the same rules as Mul.
  void MulFixed(Point& r, const TLimbs<N>& k, const TFixedBaseTable& t) const {
    Point acc = Infinity(), pick;
    for (size_t w = 0; w < t.Rows().size(); ++w) {
      Lookup(pick, t.Rows()[w].data(), Digit(k, w));
      Add(acc, acc, pick);
    }
    r = acc;
    SecureZero(&pick, sizeof(pick));
    SecureZero(&acc, sizeof(acc));
  }

  size_t Windows() const noexcept { return (orderBits_ + kWindow - 1) / kWindow; }

 private:
  // Bits [4w, 4w + 4) of k; windows never straddle a limb (64 is a
  // multiple of 4).
  static size_t Digit(const TLimbs<N>& k, size_t w) noexcept {
    return static_cast<size_t>((k[(w * kWindow) / 64] >> ((w * kWindow) % 64)) & (kTable - 1));
  }
  static void Lookup(Point& out, const Point* table, size_t index) {
    ec_testing::RecordOp('L');
    static_assert(sizeof(Point) == 3 * N * sizeof(Limb));
    CtTableLookup64(reinterpret_cast<Limb*>(&out), reinterpret_cast<const Limb*>(table), kTable, 3 * N, index);
  }

  Field f_;
  Elem b_;
  size_t orderBits_;
};

}  // namespace tavrin::ecfixed
