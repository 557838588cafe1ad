// One modulus object shared by eight threads: they race to prepare its
// cache and then run ModPow and MulMod against it, and the process-wide
// 2048-bit group prime serves their key-exchange exponentiations and
// constant-time inverses; every result must equal the one computed on a
// single thread with a private copy of the modulus. Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bigint/big_integer.h"
#include "crypto/bigint/modp_primes.h"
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

  const TBigInteger& group = ModpPrime2048();
  const Value groupCopy = TBigInteger::CreateCopy(group);
  const Value two = TBigInteger::CreateFromInt(2);

  struct Work {
    Value base, exponent, a, b, secret;
    std::string powExpected, mulExpected, dhExpected, invExpected;
    std::vector<std::string> pow, mul, dh, inv;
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
    w.secret = TBigInteger::CreateFromBytes(PseudoRandomBytes(32, 500 + t));
    w.dhExpected = two->ModPow(*w.secret, *groupCopy)->ToStringRadix(16);
    w.invExpected = w.secret->ModInverse(*groupCopy)->ToStringRadix(16);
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
        w.dh.push_back(two->ModPow(*w.secret, group)->ToStringRadix(16));
        w.inv.push_back(w.secret->ModInverseConstTime(group)->ToStringRadix(16));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_TRUE(shared->Prepared());
  EXPECT_TRUE(shared->IsEqual(*privateCopy));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(work[t].pow.size(), static_cast<size_t>(kRounds));
    ASSERT_EQ(work[t].mul.size(), static_cast<size_t>(kRounds));
    ASSERT_EQ(work[t].dh.size(), static_cast<size_t>(kRounds));
    ASSERT_EQ(work[t].inv.size(), static_cast<size_t>(kRounds));
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_EQ(work[t].pow[r], work[t].powExpected) << "thread " << t << " round " << r;
      EXPECT_EQ(work[t].mul[r], work[t].mulExpected) << "thread " << t << " round " << r;
      EXPECT_EQ(work[t].dh[r], work[t].dhExpected) << "thread " << t << " round " << r;
      EXPECT_EQ(work[t].inv[r], work[t].invExpected) << "thread " << t << " round " << r;
    }
  }
}

}  // namespace
}  // namespace tavrin::testing
