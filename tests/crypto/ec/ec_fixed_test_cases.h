// The three curves of the fixed-width path as gtest type parameters: the
// limb count with the curve it serves.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "base/kq_base_utils.h"

namespace tavrin::ec_fixed_testing {

template <size_t N, TKqECName Curve>
struct TCase {
  static constexpr size_t kLimbs = N;
  static constexpr TKqECName kCurve = Curve;
};

using TCases = ::testing::Types<TCase<4, secp256r1>, TCase<6, secp384r1>, TCase<9, secp521r1>>;

}  // namespace tavrin::ec_fixed_testing
