// The three curves of the fixed-width path as gtest type parameters: the
// limb count, the curve it serves and the field type of its prime.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "base/kq_base_utils.h"
#include "crypto/ec/ec_fixed_curve.h"

namespace tavrin::ec_fixed_testing {

template <typename Field, TKqECName Name>
struct TCase {
  static constexpr size_t kLimbs = Field::kLimbs;
  static constexpr TKqECName kCurve = Name;
  using PrimeField = Field;
  using Curve = ecfixed::TFixedCurve<Field>;
};

using TCases = ::testing::Types<TCase<ecfixed::TP256Field, secp256r1>, TCase<ecfixed::TMontField<6>, secp384r1>,
                                TCase<ecfixed::TMontField<9>, secp521r1>>;

}  // namespace tavrin::ec_fixed_testing
