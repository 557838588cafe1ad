// Random values and primality: GenRandomBits through a scripted generator
// (bit lengths, top bits, little-endian word filling), IsProbablePrime and
// RabinMillerTest on small values, Carmichael numbers and a strong
// pseudoprime to the first thirteen prime bases, the Wycheproof primality
// vectors, and GeneratePrime checked by openssl, also from four threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "bigint_test_util.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/crypto_library.h"
#include "crypto/crypto_test_util.h"
#include "crypto/random/kq_random.h"
#include "vector_files.h"

namespace tavrin {
namespace {

using testing::Big;
using testing::Hex;

// Replays a fixed byte pattern: byte k of the stream is pattern[k mod size].
class TScriptedRandom : public TInterfacedObject, public IKqRandom {
 public:
  // The position carries on from one request to the next, so a test can work out which bytes each
  // call gets. The pattern must not be empty, because its size is the divisor in Random.
  explicit TScriptedRandom(TBytes pattern) : pattern_(std::move(pattern)) {}
  void Seed(const TBytes&) override {}
  void RandomRange(TBytes& buffer, int offset, int count) override { Random(buffer.data() + offset, count); }
  void Random(void* buffer, int count) override {
    auto* p = static_cast<uint8_t*>(buffer);
    for (int i = 0; i < count; ++i) p[i] = pattern_[pos_++ % pattern_.size()];
  }

 private:
  TBytes pattern_;
  size_t pos_ = 0;
};

TEST(RandomBits, LengthsAndTopBits) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    // The first two patterns are all zeros and all ones: the zeros show that the top bits are set
    // by force, the ones that surplus bits are cut off.
    TBytes pattern = seed == 1 ? TBytes(8, 0x00) : seed == 2 ? TBytes(8, 0xFF) : testing::PseudoRandomBytes(64, seed);
    auto gen = MakeIntf<TScriptedRandom>(pattern);
    auto x = TBigInteger::Create();
    x->GenRandomBits(1, gen.get());
    EXPECT_EQ(Hex(*x), "1");
    x->GenRandomBits(31, gen.get());
    EXPECT_EQ(x->DataLength(), 1);
    // At 31 bits only the top bit, bit 30, is promised. At 32 bits the two highest are, hence the
    // bound 0xC0000000 below.
    EXPECT_GE(x->Data()[0], 1u << 30);
    EXPECT_LT(x->Data()[0], 1u << 31);
    x->GenRandomBits(32, gen.get());
    EXPECT_EQ(x->DataLength(), 1);
    EXPECT_GE(x->Data()[0], 0xC0000000u);
    x->GenRandomBits(33, gen.get());
    EXPECT_EQ(x->DataLength(), 2);
    // The 33rd bit is alone in the second word, so whatever the generator gave for the other 31
    // bits has to be gone.
    EXPECT_EQ(x->Data()[1], 1u);
    for (int bits : {2, 63, 64, 65, 500, 512}) {
      x->GenRandomBits(bits, gen.get());
      EXPECT_EQ(x->BitCount(), bits);
      EXPECT_CANONICAL(*x);
      if (bits % 32 == 0) {
        EXPECT_TRUE(x->TestBit(bits - 2));
      }
    }
  }
}

TEST(RandomBits, WordsFilledLittleEndianInMemoryOrder) {
  auto gen = MakeIntf<TScriptedRandom>(TBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C});
  auto x = TBigInteger::Create();
  x->GenRandomBits(64, gen.get());
  // The words are 0x04030201 and 0x08070605, lowest first. Setting the two top bits turns the
  // leading byte 08 into C8.
  EXPECT_EQ(Hex(*x), "C807060504030201");
  x->GenRandomBits(90, gen.get());  // bytes 09 0A 0B 0C 01 02 ...; top word keeps 26 bits
  // Ninety bits take three words, and the third is again 0x08070605. Its low 26 bits are
  // 0x00070605, and setting bit 25 gives 0x02070605. Only one top bit is set here, as 90 is not a
  // multiple of 32.
  EXPECT_EQ(Hex(*x), "2070605040302010C0B0A09");
}

TEST(RandomBits, MissingGeneratorAndBadLength) {
  auto x = TBigInteger::Create();
  for (auto call : {std::function<void()>([&] { x->GenRandomBits(64, nullptr); }),
                    std::function<void()>([] { TBigInteger::GeneratePrime(64, 10, nullptr); })}) {
    // The EKqError handler stands first so that such an error is told apart from the plain
    // exception wanted here.
    try {
      call();
      FAIL() << "no exception";
    } catch (const EKqError&) {
      FAIL() << "expected the plain exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Internal Error");
    }
  }
  auto gen = MakeIntf<TScriptedRandom>(TBytes{1});
  EXPECT_THROW(x->GenRandomBits(0, gen.get()), EKqError);
  EXPECT_THROW(TBigInteger::GeneratePrime(1, 10, gen.get()), EKqError);
}

struct PrimeCase {
  const char* value;
  bool prime;
};

// Negative entries are judged by their absolute value, so -2 is prime and -4 is not. 2^127 + 1 is
// divisible by 3, as is every 2^n + 1 with odd n.
const PrimeCase kPrimeCases[] = {
    {"0", false}, {"1", false}, {"4", false}, {"3996001", false},  // 1999²
    {"2", true}, {"3", true}, {"5", true}, {"1999", true}, {"2003", true}, {"4012009", false},  // 2003²
    {"4012013", true}, {"-2", true}, {"-1999", true}, {"-4", false}, {"-1", false},
    // Carmichael numbers and a composite with large factors.
    {"561", false}, {"41041", false}, {"3215031751", false}, {"1152271", false},
    // Strong pseudoprime to every prime base up to 41.
    {"3317044064679887385961981", false},
    {"170141183460469231731687303715884105727", true},   // 2^127 - 1
    {"170141183460469231731687303715884105729", false},  // 2^127 + 1
    // (2^61 - 1)(2^89 - 1): no small factor.
    {"1427247692705959880439315947500961989719490561", false},
};

TEST(Primality, TableOfValues) {
  for (const auto& c : kPrimeCases) {
    // The verdict must be the same at each setting, so even a confidence of 1 may not let a listed
    // composite through.
    for (int confidence : {1, 10, 64}) EXPECT_EQ(Big(c.value)->IsProbablePrime(confidence), c.prime) << c.value;
  }
}

TEST(Primality, RabinMillerWithoutRounds) {
  // With no rounds there is no witness to refute a number, so odd composites such as 9 and 561
  // pass. Even numbers above 2, as well as 0 and 1, must be turned away without any round.
  for (const char* odd : {"5", "9", "15", "561", "3317044064679887385961981", "-9"})
    EXPECT_TRUE(Big(odd)->RabinMillerTest(0)) << odd;
  for (const char* v : {"0", "1", "4", "1000000"}) EXPECT_FALSE(Big(v)->RabinMillerTest(0)) << v;
  EXPECT_TRUE(Big("2")->RabinMillerTest(0));
  EXPECT_TRUE(Big("3")->RabinMillerTest(5));
  // Small primes whose witness range is tiny.
  for (const char* p : {"5", "7", "11", "13"}) EXPECT_TRUE(Big(p)->RabinMillerTest(20)) << p;
  // The only strong liars of 9 are 1 and 8; a base from 2 to 7 exposes it at once.
  EXPECT_FALSE(Big("9")->RabinMillerTest(20));
  // Bases drawn only from the primes up to 41 would call this number prime.
  EXPECT_FALSE(Big("3317044064679887385961981")->RabinMillerTest(20));
}

TEST(Primality, WycheproofVectors) {
  struct Vector {
    std::string id, value, result;
    bool got = false;
  };
  std::vector<Vector> vectors;
  // A row holds the id, the result and then the requested fields, so the value is row[2].
  for (const auto& row : testing::WycheproofTests("primality_test.json", {"int:value"}))
    vectors.push_back({row[0], row[2], row[1]});
  // Spread over threads: most vectors are 1024- to 2048-bit numbers.
  const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([w, workers, &vectors] {
      // Worker w takes the indices w, w + workers and so on. No index is shared and the vector
      // does not grow meanwhile, so got needs no lock.
      for (size_t i = w; i < vectors.size(); i += workers) vectors[i].got = Big(vectors[i].value)->IsProbablePrime(10);
    });
  for (auto& t : threads) t.join();
  int counts[3] = {0, 0, 0};
  for (const auto& v : vectors) {
    if (v.result == "valid") {
      EXPECT_TRUE(v.got) << "tcId " << v.id;
      ++counts[0];
    } else if (v.result == "invalid") {
      EXPECT_FALSE(v.got) << "tcId " << v.id;
      ++counts[1];
    } else {
      // Policy: a negative number is judged by its absolute value, so the
      // negatives of primes come out prime.
      EXPECT_TRUE(Big(v.value)->IsNegative()) << "tcId " << v.id;
      EXPECT_TRUE(v.got) << "tcId " << v.id;
      ++counts[2];
    }
  }
  // The three counts keep the test from passing on a file that gave no vectors of a kind.
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
  EXPECT_GT(counts[2], 0);
}

class GeneratePrimeTest : public ::testing::Test {
 protected:
  void SetUp() override { CryptoLibraryStart(); }
};

// With both top bits set p is at least 3 * 2^510, so the product of two such primes is at least 9
// * 2^1020 and has the full 1024 bits.
void ExpectStrong512(const TBigInteger& p) {
  EXPECT_EQ(p.BitCount(), 512);
  EXPECT_TRUE(p.TestBit(511));
  EXPECT_TRUE(p.TestBit(510));
  EXPECT_TRUE(p.IsOdd());
}

TEST_F(GeneratePrimeTest, Prime512AgreesWithOpenssl) {
  auto p = TBigInteger::GeneratePrime(512, 64, RequireRandomGenerator().get());
  ExpectStrong512(*p);
  const std::string out = testing::RunCommand("openssl prime " + p->ToString());
  EXPECT_NE(out.find("is prime"), std::string::npos) << out;
  // The words "is prime" do not occur in "is not prime", so the two checks together settle the
  // verdict.
  EXPECT_EQ(out.find("not prime"), std::string::npos) << out;
  // And a composite next to it.
  const std::string out2 = testing::RunCommand("openssl prime " + p->AddInt(2)->Multiply(*p)->ToString());
  // (p + 2) * p is composite whatever p + 2 turns out to be, and its factor p is far too large for
  // trial division to find.
  EXPECT_NE(out2.find("not prime"), std::string::npos);
  EXPECT_FALSE(p->AddInt(2)->Multiply(*p)->IsProbablePrime(64));
}

TEST_F(GeneratePrimeTest, FourThreadsAtOnce) {
  // The vector has its final size before the threads start, and each of them writes only its own
  // slot.
  std::vector<std::unique_ptr<TBigInteger>> primes(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &primes] {
      auto g = RandomGenerator();
      primes[t] = TBigInteger::GeneratePrime(512, 64, g.get());
    });
  for (auto& th : threads) th.join();
  std::string list;
  for (const auto& p : primes) {
    ASSERT_TRUE(p);
    ExpectStrong512(*p);
    list += " " + p->ToString();
  }
  // Equal primes would mean that two threads had been given the same random bytes.
  EXPECT_NE(Hex(*primes[0]), Hex(*primes[1]));
  for (const auto& line : testing::Lines(testing::RunCommand("for n in" + list + "; do openssl prime $n; done")))
    EXPECT_NE(line.find("is prime"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrin
