// The complete a = -3 formulas and the fixed-window scalar multiplication
// of ec_fixed_curve.h against the generic TKqECCryptographyFp engine on the
// three NIST curves: k·P for random points and for the scalars at the
// edges (1, 2, N-1, N-2, long runs of zero or one bits), the fixed-base
// table against the variable-base path, and the special sums P + P,
// P + (-P) and P + infinity inside the formulas, and runs of Jacobian
// doublings from a scaled point and from infinity. The operation trace shows
// that the multiplication runs one sequence whatever the scalar. The
// python3-cryptography cases of ecdh_vectors.txt (d·G and d·peer) are the
// outside oracle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto_test_util.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_fixed_test_cases.h"
#include "crypto/ec/ec_fixed_curve.h"

namespace tavrin {
namespace {

using Int = std::unique_ptr<TBigInteger>;


template <typename C>
class FixedCurveTest : public ::testing::Test {
 protected:
  static constexpr size_t N = C::kLimbs;
  using Curve = typename C::Curve;
  using Point = typename Curve::Point;

  FixedCurveTest() {
    const TKqECParameters& row = KqECParameters(C::kCurve);
    std::unique_ptr<TKqCustomECCryptography> e = row.CryptographyClass->CreateWithParams(row);
    engine_.reset(static_cast<TKqECCryptographyBI*>(e.release()));
    curve_ = std::make_unique<Curve>(*engine_->P, *engine_->B, engine_->N->BitCount());
  }

  Point FromBI(const TKqECPointBI& p) const {
    return curve_->FromAffine(curve_->F().FromBig(*p.X), curve_->F().FromBig(*p.Y));
  }
  // The affine coordinates of p as hexadecimal text, "inf" for infinity.
  std::string Text(const Point& p) const {
    typename Curve::Elem x, y;
    if (curve_->ToAffine(x, y, p)) return "inf";
    return curve_->F().ToBig(x)->ToStringRadix(16) + "," + curve_->F().ToBig(y)->ToStringRadix(16);
  }
  std::string Text(TKqECPointBI& p) const {
    if (p.IsInfinity()) return "inf";
    engine_->ToAffine(p);
    return p.X->ToStringRadix(16) + "," + p.Y->ToStringRadix(16);
  }
  std::string GenericMul(const TKqECPointBI& p, const TBigInteger& k) const {
    Int r = k.Modulo(*engine_->N);
    if (r->IsZero()) return "inf";
    std::unique_ptr<TKqECPointBI> q = engine_->MulPointPublic(p, *r);
    return Text(*q);
  }
  std::vector<Int> Scalars() const {
    const TBigInteger& n = *engine_->N;
    const int bits = n.BitCount();
    std::vector<Int> v;
    for (int64_t s : {1, 2, 3, 15, 16, 17}) v.push_back(TBigInteger::CreateFromInt(s));
    v.push_back(n.SubtractInt(1));
    v.push_back(n.SubtractInt(2));
    // k = N + 2d with d the last window's digit (d ≡ -N mod 32 in -16..16):
    // the sum before the last addition is (k - d)·P = d·P, the addend
    // itself, the doubling case that only a complete formula survives.
    {
      int64_t d = (32 - static_cast<int64_t>(n.ToInt64() % 32)) % 32;
      if (d > 16) d -= 32;
      v.push_back(n.AddInt(2 * d));
    }
    v.push_back(TBigInteger::CreateFromInt(1)->ShiftLeft(bits - 1));                // one bit, then zeros
    v.push_back(TBigInteger::CreateFromInt(1)->ShiftLeft(bits - 8)->SubtractInt(1));  // a long run of ones
    v.push_back(TBigInteger::CreateFromInt(1)->ShiftLeft(bits - 2)->AddInt(1));       // zeros inside
    for (uint64_t seed = 1; seed <= 4; ++seed)
      v.push_back(TBigInteger::CreateFromBytes(testing::PseudoRandomBytes(8 * N, seed * 77))->Modulo(n));
    return v;
  }

  std::unique_ptr<TKqECCryptographyBI> engine_;
  std::unique_ptr<Curve> curve_;
};

TYPED_TEST_SUITE(FixedCurveTest, ec_fixed_testing::TCases);

TYPED_TEST(FixedCurveTest, MultiplicationMatchesGenericEngine) {
  constexpr size_t N = TypeParam::kLimbs;
  const auto& c = *this->curve_;
  const TKqECPointBI& g = *this->engine_->G;
  // G and two random points r·G.
  std::vector<std::unique_ptr<TKqECPointBI>> points;
  points.push_back(this->engine_->MulPointPublic(g, *TBigInteger::CreateFromInt(1)));
  for (uint64_t seed : {5, 6}) {
    Int r = TBigInteger::CreateFromBytes(testing::PseudoRandomBytes(8 * N, seed))->Modulo(*this->engine_->N);
    points.push_back(this->engine_->MulPointPublic(g, *r));
    this->engine_->ToAffine(*points.back());
  }
  this->engine_->ToAffine(*points.front());
  const typename TypeParam::Curve::TFixedBaseTable table(c, this->FromBI(g));
  for (const Int& k : this->Scalars()) {
    SCOPED_TRACE("k=" + k->ToStringRadix(16));
    const ecfixed::TLimbs<N> kl = ecfixed::LimbsFromBig<N>(*k);
    for (const auto& p : points) {
      typename TypeParam::Curve::Point r;
      c.Mul(r, kl, this->FromBI(*p));
      EXPECT_EQ(this->Text(r), this->GenericMul(*p, *k));
    }
    typename TypeParam::Curve::Point r;
    c.MulFixed(r, kl, table);
    EXPECT_EQ(this->Text(r), this->GenericMul(g, *k));
  }
  // N·G is infinity in both forms.
  typename TypeParam::Curve::Point r;
  c.Mul(r, ecfixed::LimbsFromBig<N>(*this->engine_->N), this->FromBI(g));
  EXPECT_EQ(this->Text(r), "inf");
  c.MulFixed(r, ecfixed::LimbsFromBig<N>(*this->engine_->N), table);
  EXPECT_EQ(this->Text(r), "inf");
}

// u1·G + u2·Q in one chain (the public sum of verification) against the
// generic engine's (u1 + u2·k)·G for Q = k·G, with the cases where the chain
// meets itself: u1 = 0, u2 = 0, both zero, u1·G = u2·Q (a doubling) and
// u1·G = -u2·Q (infinity), plus random pairs and scalars at the top.
TYPED_TEST(FixedCurveTest, VerifySumMatchesGenericEngine) {
  constexpr size_t N = TypeParam::kLimbs;
  const auto& c = *this->curve_;
  auto& e = *this->engine_;
  const TBigInteger& n = *e.N;
  const typename TypeParam::Curve::TFixedBaseTable table(c, this->FromBI(*e.G));
  auto random = [&](uint64_t seed) {
    return TBigInteger::CreateFromBytes(testing::PseudoRandomBytes(8 * N, seed))->Modulo(n);
  };
  const Int k = random(31), zero = TBigInteger::CreateFromInt(0);
  std::unique_ptr<TKqECPointBI> q = e.MulPointPublic(*e.G, *k);
  e.ToAffine(*q);
  // u2·Q = u2·k·G, so u1 = u2·k is the doubling and u1 = -u2·k infinity.
  const Int u2 = random(32);
  const Int same = u2->Multiply(*k)->Modulo(n), opposite = n.Subtract(*same);
  std::vector<std::pair<Int, Int>> rows;
  auto add = [&rows](Int u1, Int u2) { rows.emplace_back(std::move(u1), std::move(u2)); };
  add(random(33), random(34));
  add(TBigInteger::CreateCopy(*zero), TBigInteger::CreateCopy(*u2));
  add(TBigInteger::CreateCopy(*u2), TBigInteger::CreateCopy(*zero));
  add(TBigInteger::CreateCopy(*zero), TBigInteger::CreateCopy(*zero));
  add(TBigInteger::CreateCopy(*same), TBigInteger::CreateCopy(*u2));
  add(TBigInteger::CreateCopy(*opposite), TBigInteger::CreateCopy(*u2));
  add(n.SubtractInt(1), n.SubtractInt(1));
  add(TBigInteger::CreateFromInt(1), TBigInteger::CreateFromInt(1));
  for (const auto& [u1p, u2p] : rows) {
    const TBigInteger &u1 = *u1p, &u2 = *u2p;
    SCOPED_TRACE("u1=" + u1.ToStringRadix(16) + " u2=" + u2.ToStringRadix(16));
    typename TypeParam::Curve::Point r;
    c.VerifySum(r, ecfixed::LimbsFromBig<N>(u1), ecfixed::LimbsFromBig<N>(u2), this->FromBI(*q), table);
    // Q = k·G, so the sum is (u1 + u2·k)·G.
    const std::string expect = this->GenericMul(*e.G, *u1.Add(*u2.Multiply(*k)));
    EXPECT_EQ(this->Text(r), expect);
  }
}

std::string Hex(const TBigInteger& v, size_t bytes) {
  return testing::ToHex(v.GetBytesFixed(static_cast<int>(bytes)));
}

TYPED_TEST(FixedCurveTest, MatchesPythonCryptographyVectors) {
  constexpr size_t N = TypeParam::kLimbs;
  const auto& c = *this->curve_;
  const size_t size = static_cast<size_t>(KqECParameters(TypeParam::kCurve).Size);
  const char* src = std::getenv("TAVRIN_SOURCE_DIR");
  const std::string path = std::string(src ? src : ".") + "/tests/crypto/ec/ecdh_vectors.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  const std::string name = TypeParam::kCurve == secp256r1 ? "secp256r1"
                           : TypeParam::kCurve == secp384r1 ? "secp384r1"
                                                            : "secp521r1";
  const typename TypeParam::Curve::TFixedBaseTable table(c, this->FromBI(*this->engine_->G));
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string curve, oracle, d, dg, peer, secret;
    if (!(fields >> curve >> oracle >> d >> dg >> peer >> secret) || curve != name) continue;
    SCOPED_TRACE(line);
    const ecfixed::TLimbs<N> k = ecfixed::LimbsFromBig<N>(*TBigInteger::CreateFromString(d, 16));
    auto affine = [&](const typename TypeParam::Curve::Point& p) {
      typename TypeParam::Curve::Elem x, y;
      EXPECT_EQ(c.ToAffine(x, y, p), 0u);
      return std::make_pair(Hex(*c.F().ToBig(x), size), Hex(*c.F().ToBig(y), size));
    };
    typename TypeParam::Curve::Point r;
    c.MulFixed(r, k, table);
    const auto [gx, gy] = affine(r);
    EXPECT_EQ("04" + gx + gy, dg);
    const Int px = TBigInteger::CreateFromString(peer.substr(2, 2 * size), 16);
    const Int py = TBigInteger::CreateFromString(peer.substr(2 + 2 * size), 16);
    c.Mul(r, k, c.FromAffine(c.F().FromBig(*px), c.F().FromBig(*py)));
    EXPECT_EQ(affine(r).first, secret);
    ++cases;
  }
  EXPECT_GT(cases, 0) << "no " << name << " cases in " << path;
}

TYPED_TEST(FixedCurveTest, SpecialSumsAreComplete) {
  using Point = typename TypeParam::Curve::Point;
  const auto& c = *this->curve_;
  const TKqECPointBI& g = *this->engine_->G;
  Int k = TBigInteger::CreateFromInt(12345);
  std::unique_ptr<TKqECPointBI> q = this->engine_->MulPointPublic(g, *k);
  this->engine_->ToAffine(*q);
  // A projective representative with Z != 1, to keep the formulas honest.
  Point p = this->FromBI(*q), scaled = p, neg = p;
  const auto z = c.F().FromBig(*TBigInteger::CreateFromInt(987654321));
  c.F().Mul(scaled.X, p.X, z);
  c.F().Mul(scaled.Y, p.Y, z);
  scaled.Z = z;
  c.F().Neg(neg.Y, p.Y);
  const Point inf = c.Infinity();
  const std::string twice = this->GenericMul(g, *k->MultiplyInt(2));
  const std::string once = this->Text(p);
  struct Row {
    const char* what;
    const Point &a, &b;
    std::string want;
  } rows[] = {
      {"P + P", p, p, twice},       {"P + sP", p, scaled, twice}, {"P + (-P)", p, neg, "inf"},
      {"P + inf", p, inf, once},    {"inf + P", inf, scaled, once}, {"inf + inf", inf, inf, "inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Point r;
    c.Add(r, row.a, row.b);
    EXPECT_EQ(this->Text(r), row.want);
  }
  // The Jacobian run of doublings between two sums, on a Z != 1
  // representative and on infinity, which must come out usable by the
  // complete sum (P + 32·inf = P).
  for (size_t count : {1, 5}) {
    SCOPED_TRACE("2^" + std::to_string(count));
    Point run = scaled;
    c.DoubleRepeated(run, count);
    EXPECT_EQ(this->Text(run), this->GenericMul(g, *k->ShiftLeft(static_cast<int>(count))));
    run = inf;
    c.DoubleRepeated(run, count);
    EXPECT_EQ(this->Text(run), "inf");
    c.Add(run, run, scaled);
    EXPECT_EQ(this->Text(run), once);
  }
  Point d;
  for (const auto& [in, want] : {std::pair<const Point&, std::string>{scaled, twice}, {inf, "inf"}, {neg, "inf"}}) {
    c.Double(d, in);
    if (&in == &neg) {
      // 2·(-P) = -(2P): compare against the sum of -P with itself.
      Point s;
      c.Add(s, neg, neg);
      EXPECT_EQ(this->Text(d), this->Text(s));
    } else {
      EXPECT_EQ(this->Text(d), want);
    }
  }
}

TYPED_TEST(FixedCurveTest, OperationSequenceIndependentOfScalar) {
  constexpr size_t N = TypeParam::kLimbs;
  const auto& c = *this->curve_;
  const auto g = this->FromBI(*this->engine_->G);
  const typename TypeParam::Curve::TFixedBaseTable table(c, g);
  const TBigInteger& n = *this->engine_->N;
  std::vector<Int> ks;
  ks.push_back(TBigInteger::CreateFromInt(1));
  ks.push_back(n.SubtractInt(1));
  ks.push_back(TBigInteger::CreateFromBytes(testing::PseudoRandomBytes(8 * N, 99))->Modulo(n));
  std::string first[2];
  for (size_t i = 0; i < ks.size(); ++i) {
    const ecfixed::TLimbs<N> kl = ecfixed::LimbsFromBig<N>(*ks[i]);
    std::string got[2];
    {
      ec_testing::TECOpTrace trace;
      ec_testing::TScopedOpTrace scope(trace);
      typename TypeParam::Curve::Point r;
      c.Mul(r, kl, g);
      got[0] = trace.Ops;
      trace.Ops.clear();
      c.MulFixed(r, kl, table);
      got[1] = trace.Ops;
    }
    for (int j = 0; j < 2; ++j) {
      EXPECT_FALSE(got[j].empty());
      if (i == 0)
        first[j] = got[j];
      else
        EXPECT_EQ(got[j], first[j]) << "scalar " << i << " path " << j;
    }
  }
}

}  // namespace
}  // namespace tavrin
