// Helpers of the big-integer tests: values from text, and the check that a
// value is in the canonical form every operation must return.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/bigint/big_integer.h"

namespace tavrin::testing {

inline std::unique_ptr<TBigInteger> Big(const std::string& text, int radix = 10) {
  return TBigInteger::CreateFromString(text, radix);
}

inline std::string Hex(const TBigInteger& x) { return x.ToStringRadix(16); }

// Empty when x is canonical, else what is wrong.
inline std::string CanonicalFault(const TBigInteger& x) {
  const int n = x.DataLength();
  if (n < 1) return "no used word";
  if (x.DataCapacity() < static_cast<size_t>(n) + 1) return "no room for the sign word";
  const uint32_t sign = x.Data()[n];
  if (sign != 0 && sign != 0xFFFFFFFFu) return "sign word neither 0 nor all ones";
  for (size_t i = n; i < x.DataCapacity(); ++i)
    if (x.Data()[i] != sign) return "spare word differs from the sign word";
  const uint32_t top = x.Data()[n - 1];
  if (sign == 0) {
    if (n > 1 && top == 0) return "zero top word";
  } else {
    if (top == 0) return "negative with a zero top word";
    if (n > 1 && top == 0xFFFFFFFFu && x.Data()[n - 2] != 0) return "negative with a droppable top word";
  }
  return "";
}

#define EXPECT_CANONICAL(x) EXPECT_EQ(::tavrin::testing::CanonicalFault(x), "") << Hex(x)

}  // namespace tavrin::testing
