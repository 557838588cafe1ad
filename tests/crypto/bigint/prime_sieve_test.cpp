// TPrimeSieve: the sizes and counts of the sieve the DSA prime search uses,
// its primes against an independent Python sieve for several limits (word
// boundaries and the smallest sieves included), and NextPrime at the edges.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypto/bigint/prime_sieve.h"
#include "scratch_dir.h"

namespace tavrin {
namespace {

// The primes up to Last by trial division in Python (no sieve, so the two
// cannot share a mistake).
std::vector<int> PythonPrimes(int Last) {
  const std::string script =
      "import sys\n"
      "n = int(sys.argv[1])\n"
      "print(' '.join(str(p) for p in range(2, n + 1) if all(p % d for d in range(2, int(p ** 0.5) + 1))))\n";
  std::istringstream out(testing::RunCommand("/usr/bin/python3 -c \"" + script + "\" " + std::to_string(Last)));
  std::vector<int> primes;
  for (int p; out >> p;) primes.push_back(p);
  return primes;
}

// 2, then NextPrime until it answers 0.
std::vector<int> SievePrimes(const TPrimeSieve& Sieve) {
  std::vector<int> primes;
  for (int p = 2; p != 0; p = Sieve.NextPrime(p)) primes.push_back(p);
  return primes;
}

TEST(PrimeSieve, TheDSASieveHas249WordsAnd1858Primes) {
  const TPrimeSieve sieve(16000);
  EXPECT_EQ(sieve.WordCount(), 249);
  EXPECT_EQ(sieve.BitCount(), 7968);
  EXPECT_EQ(sieve.GetCount(), 1859);
  const std::vector<int> primes = SievePrimes(sieve);
  EXPECT_EQ(primes.size(), 1858u);
  EXPECT_EQ(primes, PythonPrimes(15937));
}

TEST(PrimeSieve, PrimesEqualPythonsForOtherLimits) {
  // 67 is the first limit with a word; 131 and 195 cross word boundaries;
  // 16067 reaches one word past the DSA sieve.
  for (int limit : {67, 130, 131, 195, 1000, 5003, 16067}) {
    SCOPED_TRACE(limit);
    const TPrimeSieve sieve(limit);
    const int last = 2 * sieve.BitCount() + 1;
    const std::vector<int> expected = PythonPrimes(last);
    EXPECT_EQ(sieve.WordCount(), (limit - 3) / 64);
    EXPECT_EQ(SievePrimes(sieve), expected);
    EXPECT_EQ(sieve.GetCount(), static_cast<int>(expected.size()) + 1);
  }
}

TEST(PrimeSieve, NextPrimeAtTheEdges) {
  const TPrimeSieve sieve(16000);
  const struct {
    int N, Next;
  } cases[] = {{-5, 2}, {0, 2}, {1, 2}, {2, 3}, {3, 5}, {4, 5}, {7, 11}, {8, 11}, {9, 11},
               {15919, 15923}, {15923, 15937}, {15936, 15937}, {15937, 0}, {15938, 0}, {1 << 30, 0}};
  for (const auto& c : cases) EXPECT_EQ(sieve.NextPrime(c.N), c.Next) << "N = " << c.N;
}

TEST(PrimeSieve, LimitsBelowOneWordGiveAnEmptySieve) {
  for (int limit : {-1, 0, 3, 4, 66}) {
    const TPrimeSieve sieve(limit);
    EXPECT_EQ(sieve.WordCount(), 0) << limit;
    EXPECT_EQ(sieve.GetCount(), 2) << limit;
    EXPECT_EQ(sieve.NextPrime(3), 0) << limit;
    EXPECT_EQ(sieve.NextPrime(1), 2) << limit;
  }
}

}  // namespace
}  // namespace tavrin
