// The comparison masks of crypto/kq_utils.h against plain comparisons, over
// the edges where a borrow or the top bit could go wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/kq_utils.h"

namespace tavrin {
namespace {

TEST(CtMasks, LessAndGreaterOrEqualMatchPlainComparisons) {
  const std::vector<uint64_t> values = {0,       1,          2,          255,         256,
                                        0x7FFF,  0x8000,     0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF,
                                        1ULL << 63, (1ULL << 63) + 1, ~0ULL - 1, ~0ULL};
  for (uint64_t a : values) {
    for (uint64_t b : values) {
      EXPECT_EQ(CtLtMask64(a, b), a < b ? ~0ULL : 0ULL) << a << " < " << b;
      EXPECT_EQ(CtGeMask64(a, b), a >= b ? ~0ULL : 0ULL) << a << " >= " << b;
      EXPECT_EQ(CtEqMask64(a, b), a == b ? ~0ULL : 0ULL) << a << " == " << b;
    }
  }
}

}  // namespace
}  // namespace tavrin
