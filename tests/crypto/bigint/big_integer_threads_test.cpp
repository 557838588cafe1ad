// One modulus object shared by eight threads: they race to prepare its
// Barrett cache and then run ModPow and MulMod against it; every result must
// equal the one computed on a single thread with a private copy of the
// modulus. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bigint/big_integer.h"
#include "tests/crypto/crypto_test_util.h"

namespace tavrin::testing {
namespace {

using Value = std::unique_ptr<TBigInteger>;

Value RandomBelow(const TBigInteger& m, uint64_t seed) {
  return TBigInteger::CreateFromBytes(PseudoRandomBytes(m.GetBytes().size() + 8, seed))->Modulo(m);
}

TEST(BigIntegerThreads, SharedModulusGivesSingleThreadResults) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  TBytes modBytes = PseudoRandomBytes(128, 0xB16);  // 1024 bits, odd
  modBytes[0] |= 0x80;
  modBytes.back() |= 1;
  const Value shared = TBigInteger::CreateFromBytes(modBytes);
  const Value privateCopy = TBigInteger::CreateCopy(*shared);
  ASSERT_FALSE(shared->Prepared());

  struct Work {
    Value base, exponent, a, b;
    std::string powExpected, mulExpected;
    std::vector<std::string> pow, mul;
  };
  std::vector<Work> work(kThreads);
  privateCopy->PrepareBarrett();
  for (int t = 0; t < kThreads; ++t) {
    Work& w = work[t];
    w.base = RandomBelow(*privateCopy, 100 + t);
    w.exponent = TBigInteger::CreateFromBytes(PseudoRandomBytes(128, 200 + t));
    w.a = RandomBelow(*privateCopy, 300 + t);
    w.b = RandomBelow(*privateCopy, 400 + t);
    w.powExpected = w.base->ModPow(*w.exponent, *privateCopy)->ToStringRadix(16);
    w.mulExpected = w.a->MulMod(*w.b, *privateCopy)->ToStringRadix(16);
  }

  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Work& w = work[t];
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // Odd threads start with MulMod and so prepare the cache themselves.
        if (t % 2 == 1) shared->PrepareBarrett();
        if (t % 2 == 1) w.mul.push_back(w.a->MulMod(*w.b, *shared)->ToStringRadix(16));
        w.pow.push_back(w.base->ModPow(*w.exponent, *shared)->ToStringRadix(16));
        if (t % 2 == 0) w.mul.push_back(w.a->MulMod(*w.b, *shared)->ToStringRadix(16));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_TRUE(shared->Prepared());
  EXPECT_TRUE(shared->IsEqual(*privateCopy));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(work[t].pow.size(), static_cast<size_t>(kRounds));
    ASSERT_EQ(work[t].mul.size(), static_cast<size_t>(kRounds));
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_EQ(work[t].pow[r], work[t].powExpected) << "thread " << t << " round " << r;
      EXPECT_EQ(work[t].mul[r], work[t].mulExpected) << "thread " << t << " round " << r;
    }
  }
}

}  // namespace
}  // namespace tavrin::testing
