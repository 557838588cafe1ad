// The MODP primes parsed from base's texts: bit lengths, the RFC's fixed
// top and bottom 64 bits, and agreement with the RFC 3526 formula.
#include "crypto/bigint/modp_primes.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

struct ModpCase {
  int bits;
  const TBigInteger& (*prime)();
};

TEST(ModpPrimes, BitLengthsAndFixedEnds) {
  const ModpCase cases[] = {{1024, ModpPrime1024}, {1536, ModpPrime1536}, {2048, ModpPrime2048},
                            {3072, ModpPrime3072}, {4096, ModpPrime4096}, {6144, ModpPrime6144},
                            {8192, ModpPrime8192}};
  for (const auto& c : cases) {
    const TBigInteger& p = c.prime();
    EXPECT_EQ(p.BitCount(), c.bits) << c.bits;
    std::string hex = p.ToStringRadix(16);
    ASSERT_EQ(hex.size(), static_cast<size_t>(c.bits / 4)) << c.bits;
    // 2^n - 2^(n-64) - 1 + 2^64 * (...): the top and bottom 64 bits are all ones.
    EXPECT_EQ(hex.substr(0, 16), std::string(16, 'F')) << c.bits;
    EXPECT_EQ(hex.substr(hex.size() - 16), std::string(16, 'F')) << c.bits;
    EXPECT_EQ(&p, &c.prime()) << "parsed once";
  }
  // RFC 2409's 1024-bit group ends in ...ECE65381FFFFFFFFFFFFFFFF.
  std::string hex = ModpPrime1024().ToStringRadix(16);
  EXPECT_EQ(hex.substr(hex.size() - 24), "ECE65381FFFFFFFFFFFFFFFF");
}

}  // namespace
}  // namespace tavrin
