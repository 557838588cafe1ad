// The fixed-width Montgomery field against TBigInteger's arithmetic, for
// the primes and group orders of the three NIST curves, with both product
// kernels: random values and the values at the ends of the range (0, 1,
// m-1, m-2, and inputs to ToMont up to 2^(64N)-1, which are not reduced).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/bigint/montgomery.h"
#include "crypto/crypto_test_util.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_fixed_test_cases.h"
#include "crypto/ec/ec_fixed_field.h"

namespace tavrin {
namespace {

using Int = std::unique_ptr<TBigInteger>;


template <typename C>
class FixedFieldTest : public ::testing::Test {};

TYPED_TEST_SUITE(FixedFieldTest, ec_fixed_testing::TCases);

// Random values below m, then the edge values.
std::vector<Int> Samples(const TBigInteger& m, size_t bytes, uint64_t seed) {
  std::vector<Int> v;
  for (int i = 0; i < 40; ++i)
    v.push_back(TBigInteger::CreateFromBytes(testing::PseudoRandomBytes(bytes, seed * 1000 + i))->Modulo(m));
  v.push_back(TBigInteger::CreateFromInt(0));
  v.push_back(TBigInteger::CreateFromInt(1));
  v.push_back(TBigInteger::CreateFromInt(2));
  v.push_back(m.SubtractInt(1));
  v.push_back(m.SubtractInt(2));
  return v;
}

// Every operation of the field type F modulo m against TBigInteger.
template <typename F>
void CheckField(const TBigInteger& m, uint64_t seed) {
  constexpr size_t N = F::kLimbs;
  const F f(m);
  const std::vector<Int> xs = Samples(m, 8 * N, seed);
  for (size_t i = 0; i < xs.size(); ++i) {
    const TBigInteger& a = *xs[i];
    const TBigInteger& b = *xs[(i * 7 + 3) % xs.size()];
    const auto ma = f.FromBig(a), mb = f.FromBig(b);
    SCOPED_TRACE(m.ToStringRadix(16) + " a=" + a.ToStringRadix(16) + " b=" + b.ToStringRadix(16));
    ASSERT_TRUE(f.ToBig(ma)->IsEqual(a));
    typename F::Elem r;
    f.Mul(r, ma, mb);
    EXPECT_TRUE(f.ToBig(r)->IsEqual(*a.Multiply(b)->Modulo(m)));
    f.Sqr(r, ma);
    EXPECT_TRUE(f.ToBig(r)->IsEqual(*a.Multiply(a)->Modulo(m)));
    f.Add(r, ma, mb);
    EXPECT_TRUE(f.ToBig(r)->IsEqual(*a.Add(b)->Modulo(m)));
    f.Sub(r, ma, mb);
    EXPECT_TRUE(f.ToBig(r)->IsEqual(*a.Subtract(b)->Add(m)->Modulo(m)));
    f.Neg(r, ma);
    EXPECT_TRUE(f.ToBig(r)->IsEqual(*m.Subtract(a)->Modulo(m)));
    f.Inverse(r, ma);
    if (a.IsZero())
      EXPECT_TRUE(f.ToBig(r)->IsZero());
    else
      EXPECT_TRUE(f.ToBig(r)->IsEqual(*a.ModInverse(m)));
    EXPECT_EQ(ecfixed::IsZeroMask<N>(ma) != 0, a.IsZero());
  }
  // ToMont reduces any N-limb input, up to 2^(64N) - 1.
  const Int top = TBigInteger::CreateFromInt(1)->ShiftLeft(static_cast<int>(64 * N))->SubtractInt(1);
  for (const Int& x : {top->Subtract(m), TBigInteger::CreateCopy(m), TBigInteger::CreateCopy(*top)}) {
    SCOPED_TRACE(x->ToStringRadix(16));
    EXPECT_TRUE(f.ToBig(f.FromBig(*x))->IsEqual(*x->Modulo(m)));
  }
}

// The prime's own field type, the generic one on the prime, and the
// generic one on the group order, each with both product kernels (MULX/ADX
// or not); for four limbs also the portable C forms that processors other
// than x86-64 run.
TYPED_TEST(FixedFieldTest, MatchesBigIntegerArithmetic) {
  constexpr size_t N = TypeParam::kLimbs;
  const TKqECParameters& row = KqECParameters(TypeParam::kCurve);
  const Int p = TBigInteger::CreateFromString(row.P, 16), n = TBigInteger::CreateFromString(row.N, 16);
  for (bool portable : {false, true}) {
    bigint_testing::ForcePortableMontgomery(portable);
    const uint64_t seed = portable ? 7 : 3;
    CheckField<typename TypeParam::PrimeField>(*p, seed);
    CheckField<ecfixed::TMontField<N>>(*p, seed + 1);
    CheckField<ecfixed::TMontField<N>>(*n, seed + 2);
    if constexpr (N == 4) {
      CheckField<ecfixed::TP256FieldPortable>(*p, seed + 3);
      CheckField<ecfixed::TMontField<4, ecfixed::TGenericPortableReduction>>(*n, seed + 4);
    }
  }
  bigint_testing::ForcePortableMontgomery(false);
}

// A field with a special reduction refuses any other modulus.
TEST(FixedField, P256FieldRefusesOtherModuli) {
  const Int n = TBigInteger::CreateFromString(KqECParameters(secp256r1).N, 16);
  EXPECT_THROW(ecfixed::TP256Field f(*n), std::invalid_argument);
}

}  // namespace
}  // namespace tavrin
